// What the install-record commands' tests share: one real hub (qvxhub with its remote
// monitoring servers, admin logged in by qvxctl) per suite, the commands run through qvxctl,
// the servers' install records reset and read back with the sqlite3 program.
#ifndef IR_TEST_HELPER_H
#define IR_TEST_HELPER_H

#include "dp_test_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irtest {

/* One install record as the tests seed and read it. */
struct Record {
    std::string grpid, product, prodver, id, idver, seedstate, state, status;
};

/* The monitoring servers of the fixture hub: the hub HUB, RT1 and RT2 online, RT622 online
 * at 06.22.00, RTOFF offline, and one whose name holds both quotes (not in *ALL_HBX). */
extern const char *const kHostileServer;

/* The records each server holds before a test. */
std::vector<Record> standardRecords(const std::string &server);
/* The fixture's servers. */
const std::vector<std::string> &fixtureServers();

/* A qvxctl run. */
struct CtlRun {
    int status = -1;
    std::string out, err, trace;
};

class InstallRecordHub : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    /* Before each test: the hub at 06.23.00, the standard records on every server
     * (standardRecords), the statement log empty. */
    void SetUp() override;

    /* Replaces every record of the server with these. */
    void seedRecords(const std::string &server, const std::vector<Record> &records);
    /* The server's records as `sqlite3` prints them: GRPID|PRODUCT|PRODVER|ID|IDVER|SEEDSTATE|STATE|STATUS,
     * fixed-width columns trimmed, in the order they were written. */
    std::vector<std::string> rowsOf(const std::string &server);
    void setHubVersion(const std::string &version);
    /* `qvxctl args...` with input on its standard input; trace: the run's error trace; env:
     * assignments for the shell to put before the program. */
    CtlRun ctl(const std::vector<std::string> &args, const std::string &input = "", bool trace = false,
               const std::string &env = "");
    /* `qvxhub ctl --home HOME words...` */
    void hubCtl(const std::string &words);
    /* The statements the commands sent (the host's own look-ups of the hub's name, version
     * and server list left out). */
    std::vector<std::string> commandStatements();
    std::vector<dptest::LoggedStatement> commandLogged();
    friend void expectRecords(InstallRecordHub &h,
                              const std::vector<std::pair<std::string, std::vector<std::string>>> &changed);

    static inline dptest::SqlHub *hub_ = nullptr;
    static inline bool hubVersionChanged_ = false, injected_ = false;
};

/* The hub dialect's "..." literal of value. */
std::string dq(const std::string &value);
/* The validation statement of the named servers (in order, those of at most 32 characters). */
std::string validationSql(const std::vector<std::string> &names);
/* Every server's records equal the standard ones, but those given. */
void expectRecords(InstallRecordHub &h, const std::vector<std::pair<std::string, std::vector<std::string>>> &changed);
/* A standard record as rowsOf prints it. */
std::string rowText(const Record &r);

/* value enclosed for /bin/sh. */
std::string shQuote(const std::string &value);

} // namespace irtest

#endif
