// Rows for the hub's node tables, as the transfer tests seed them for the readiness checks.
#pragma once

#include <string>

namespace hubseed {

// Affinities of a remote monitoring server, of an agent that offers everything, and of none.
inline const std::string kServerAffinities = "0000000080000000000000000000000000000100000";
inline const std::string kAllAffinities = "0000000000000000000000000000000000000300002";
inline const std::string kNoAffinities = "0000000000000000000000000000000000000000000";

// SQL text adding INODESTS and TNODELST rows, one call a row.
struct NodeSeed {
    std::string sql;
    void node(const std::string &name, const std::string &thru, const std::string &affinities,
              const std::string &version, const std::string &online) {
        sql += "INSERT OR REPLACE INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE)"
               " VALUES ('" + name + "', '" + thru + "', 'V', 'K07', '" + version + "', '" + affinities + "', '" +
               online + "');";
    }
    void list(const std::string &name, const std::string &nodelist) {
        sql += "INSERT OR REPLACE INTO TNODELST (NODE, NODETYPE, NODELIST, AFFINITIES) VALUES ('" + name + "', 'M', '" +
               nodelist + "', '');";
    }
    // The three remote servers (RTEMS1 and RTEMS3 in *ALL_HBX, RTEMS3 without the transfer
    // feature) and the agents both readiness tables share: old1 at 06.23.01, nostd without the
    // transfer standard, std without remote commands, norc with them but not transfers, and
    // behind2 and behind3 behind the other two servers.
    void readinessRows() {
        node("RTEMS1", "HUB", kServerAffinities, "06.30.00", "Y");
        node("RTEMS2", "HUB", kServerAffinities, "06.30.00", "Y");
        node("RTEMS3", "HUB", "0000000080000000000000000000000000000000000", "06.30.00", "Y");
        list("RTEMS1", "*ALL_HBX");
        list("RTEMS2", "OTHER");
        list("RTEMS3", "*ALL_HBX");
        node("old1", "RTEMS1", kAllAffinities, "06.23.01", "Y");
        node("nostd", "RTEMS1", kNoAffinities, "06.23.02", "Y");
        node("std", "RTEMS1", "0000000000000000000000000000000000000000002", "06.23.02", "Y");
        node("norc", "RTEMS1", "0000000000000000000000000000000000000100002", "06.23.02", "Y");
        node("behind2", "RTEMS2", kAllAffinities, "06.23.02", "Y");
        node("behind3", "RTEMS3", kAllAffinities, "06.23.02", "Y");
    }
};

} // namespace hubseed
