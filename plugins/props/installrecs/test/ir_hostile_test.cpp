// Hostile types, versions, id versions and a hostile server name through the three commands:
// each value stays inside its literal, so each statement finds, shows, changes or deletes
// exactly the record that holds it.
#include "ir_test_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace irtest {
namespace {

const std::vector<std::string> &irHostileValues() {
    // At most 8 bytes (the version column's width), none beginning with "-".
    static const std::vector<std::string> values = {
        "'", "\"", "a'\"b", "*%_;", "<&>", "]]>", "$D", "é✓", "x\" OR \"1", "?1",
    };
    return values;
}

std::string irUpper(const std::string &v) {
    std::string u = v;
    for (char &c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

class InstallRecordHostile : public InstallRecordHub {
protected:
    // One record per value on the hostile server: type, version, id version and status the value.
    static std::vector<Record> hostileRecords(const std::string &seedOf = "") {
        std::vector<Record> records;
        for (const std::string &v : irHostileValues())
            records.push_back({"5655", irUpper(v), v, "HVS", v, v == seedOf ? "M" : "I", "ME", v});
        return records;
    }
    std::vector<std::string> hostileRows(const std::vector<Record> &records) {
        std::vector<std::string> rows;
        for (const Record &r : records) rows.push_back(rowText(r));
        return rows;
    }
};

TEST_F(InstallRecordHostile, ValuesStayInsideTheirLiterals) {
    const std::string server = kHostileServer;
    for (const std::string &v : irHostileValues()) {
        SCOPED_TRACE(v);
        seedRecords(server, hostileRecords());
        hub_->clearStatements();
        // The reset declined: its check, replayed by sqlite3, selects this record alone.
        CtlRun r = ctl({"wipeappprimestate", "-t", v, "-v", v, "-i", v, "-n", server}, "n\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("  " + v + "\n"), std::string::npos) << r.out;
        // The type as the display shows it: one of three characters without its first.
        std::string shown = irUpper(v).size() == 3 ? irUpper(v).substr(1) : irUpper(v);
        EXPECT_NE(r.out.find("\n  " + server + "   " + shown + " "), std::string::npos) << r.out;
        std::vector<dptest::LoggedStatement> logged = commandLogged();
        ASSERT_EQ(logged.size(), 3u);
        EXPECT_EQ(logged[0].bound, (std::vector<std::string>{server, "HS", "Y"}));
        EXPECT_EQ(hub_->replay(logged[0]), server + "\n");
        EXPECT_EQ(logged[1].at, (std::vector<std::string>{server}));
        EXPECT_EQ(hub_->replay(logged[1], dptest::serverDbFile(server)), irUpper(v) + "|" + v + "\n");
        EXPECT_EQ(rowsOf(server), hostileRows(hostileRecords()));
        // Forced: this record alone is reset.
        r = ctl({"wipeappprimestate", "-t", v, "-v", v, "-i", v, "-n", server, "-f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rowsOf(server), hostileRows(hostileRecords(v)));
        // Listed: this record alone.
        r = ctl({"showappsetuprecs", "-t", v, "-v", v, "-n", server});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("  " + v + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
        // Deleted: this record alone.
        r = ctl({"dropappsetuprecs", "-t", v, "-v", v, "-n", server, "-f"});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        std::vector<Record> left;
        for (const Record &rec : hostileRecords(v))
            if (rec.status != v) left.push_back(rec);
        EXPECT_EQ(rowsOf(server), hostileRows(left));
    }
    expectRecords(*this, {{server, rowsOf(server)}}); // the other servers untouched
}

} // namespace
} // namespace irtest
