// The hub's deployment tables in DIR/pxj.db (attached as PXJ):
//   PXJDYST   the deployments the hub took: one row per accepted request, under a new
//             GTRANSID (decimal, one above the highest so far, from 100001), STATUS "3"
//             (queued), the request's COMMAND and each of its conditions in the column of
//             that name (TARGETMSN, NODEID, PRODUCT, VERSION, CONTEXT, CMDOPTIONS, NODELIST,
//             BUNDLEGRP, SYSTEM), and USERID the logged-in user.
//   PXJSCRIPT the answers a test scripts (COMMAND, NODE, RETVAL, RETMSGID, RETMSGPARM,
//             CONTEXT, CMDOPTIONS), seeded; no statement of the SOAP service reads it.
//   PXJDPLY   a virtual table: the equalities of a query with COMMAND form one deployment
//             request, answered as one row (GTRANSID, RETVAL, RETMSGID, RETMSGPARM and the
//             conditions).  Only a user with the admin right asks (else the statement fails);
//             one request per statement.  The script's row of the command and the node
//             (NODEID, else NODELIST) gives the answer; without one the request is accepted
//             (RETVAL "0").  Only accepted requests are recorded; a refused one answers an
//             empty GTRANSID.  COMMAND "ROLLOUTRETRY" records nothing: the rows of STATUS "1"
//             that every other equality (GTRANSID among them) matches become "3", answered
//             one row per entry (RETVAL "0", RETMSGPARM its GTRANSID; no row when none).
//   PXJNOX    a virtual table: with DEPLOYGRP and COMMAND, one row per member of that group
//             (PXJ.TGROUPI, in insert order): NODEID the member, SYSTEM the host name of its
//             JQSRV.INODESTS row's HOSTADDR, PLATFORM the OS field of its RESERVED, PRODUCT,
//             VERSION, HBXNAME (its THRUNODE) from that row; RETVAL ("0" by default),
//             RETMSGID, RETMSGPARM, CONTEXT and CMDOPTIONS from the script's row of the
//             command and the member.
#pragma once

#include <sqlite3.h>

#include <string>

namespace hub {

struct QueryContext;

// Creates the tables in the hub's own connection (PXJ attached).
bool createDeployTables(sqlite3 *db, std::string &error);

struct DeployShared;

// Registers the virtual tables' modules for a statements' connection, which then connects them
// (before its authorizer is set): the part its tables share (the connection frees it when it
// closes), nullptr with the error.
DeployShared *connectDeployTables(sqlite3 *db, const std::string &home, std::string &error);

// Gives that part the statement that runs next on the connection: its context (nullptr between
// statements) and no deployment request yet.
void beginDeployStatement(DeployShared *shared, const QueryContext *ctx);

} // namespace hub
