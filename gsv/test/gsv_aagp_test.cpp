/*
 * Tests the AAGP policy profile: reading its XML, checking users against it, writing it back,
 * replacing it and keeping it enciphered in a local file. readInto() hands a text straight to the
 * reader, while processAccessAuthorizationBuffer() is the path of a replacement, which must leave
 * the profile as it was when it fails. unitsOf(), comparable() and listOf() flatten a profile into
 * text, so that two policies, or two moments of one, can be compared. Both fixtures work on
 * process-wide state, the profile pointer and for the file tests also environment variables, so
 * tests must not run side by side in one process.
 */
#include "cry.h"
#include "gsv.h"
#include "gsv_aagp.h"
#include "gsv_aagpxml.h"
#include "scratch_dir.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A profile that loads becomes the process's profile, as the one-time start's does (and its
// end clears the anchor): the process's own profile comes back after each test, so that the
// tests of the interface that run after these in the same process still have it.
class KeepsTheProcessProfile : public ::testing::Test {
protected:
    void SetUp() override { saved_ = GSV_AAGP_Profile.load(); }
    void TearDown() override { GSV_AAGP_Profile.store(saved_); }

private:
    AccessAuthorizationGroupProfile *saved_ = nullptr;
};

class GsvPolicy : public KeepsTheProcessProfile {};

// Every unit as "type|key|name|detail".
std::vector<std::string> unitsOf(AccessAuthorizationGroupProfile &p) {
    // Types in the expected texts are 1 group, 2 user, 3 category and 4 service. The detail is the
    // two-letter code for a group, the assignment for a user and the defining group for a
    // category. A key chains its parents with #: service AttrList of group Viewer is
    // 4|VI#SIAPI#ATTRLIST|AttrList|-. Units come in walk order, which some tests compare too.
    std::vector<std::string> out;
    p.walkUnits([&](const AAGP_Unit_t &u) {
        out.push_back(std::to_string(u.type) + "|" + u.key + "|" + u.name + "|" + (u.detail ? u.detail : "-"));
    });
    return out;
}

// Calls the reader directly, without the restore and file steps of
// processAccessAuthorizationBuffer(), so a failed read may leave the profile changed. The default
// requester is the one whose local attribute is honoured. The request only points into xml, which
// must outlive the call.
int readInto(AccessAuthorizationGroupProfile &p, const std::string &xml, const char *requester = GSV_AAGP_OWN_LOAD) {
    auto req = std::make_unique<GSV_XMLreq_t>();
    memset(req.get(), 0, sizeof(GSV_XMLreq_t));
    req->xmlText = xml.data();
    req->xmlLength = static_cast<int>(xml.size());
    req->requester = requester;
    req->profile = &p;
    return GSV_AccessAuthorizationGroupPolicyProcessor(req.get());
}

// A profile constructed with nullptr already holds the default policy, so the table and the
// default user are both cleared; a text read next is then the only source of units.
std::unique_ptr<AccessAuthorizationGroupProfile> emptyProfile() {
    auto p = std::make_unique<AccessAuthorizationGroupProfile>(nullptr);
    p->clearAADB();
    p->resetDefaultUser();
    return p;
}

std::string listOf(AccessAuthorizationGroupProfile &p) {
    char *text = nullptr;
    int length = 0;
    // 1000 is the writer's success status. EXPECT is used because gtest's ASSERT returns without a
    // value and so works only in void functions. The text is taken by its length and is the
    // caller's to free.
    EXPECT_EQ(p.outputAADB(&text, &length), 1000);
    std::string s(text, static_cast<size_t>(length));
    free(text);
    return s;
}

// Units with the default user's generated id replaced by "default", and without the detail
// of categories (the group that first defined them: written lists have no INCLUDE).
std::vector<std::string> comparable(AccessAuthorizationGroupProfile &p) {
    std::vector<std::string> units;
    p.walkUnits([&](const AAGP_Unit_t &u) {
        units.push_back(std::to_string(u.type) + "|" + u.key + "|" + u.name + "|" +
                        (u.type == AAGP_CATEGORY ? "*" : u.detail ? u.detail : "-"));
    });
    char *id = nullptr;
    // The id occurs in both key and name, hence the inner loop. It ends because the generated id
    // starts with GSV and so cannot occur in the replacement. Without a default user nothing is
    // replaced.
    if (p.getDefaultUser(&id) > 0)
        for (std::string &u : units)
            for (size_t at; (at = u.find(id)) != std::string::npos;) u.replace(at, strlen(id), "default");
    return units;
}

// The 69 units are 14 for Restricted (1 group, 2 categories, 11 services), 26 for Operation (1, 4,
// 21), 28 for Administrative (1, 4, 23) and the default user. A change to the default policy must
// change the length, the lists and this sum together.
TEST_F(GsvPolicy, DefaultPolicyReadsIntoTheSixtyNineUnits) {
    EXPECT_EQ(strlen(GSV_DEFAULT_AAGP), 872u);
    auto p = emptyProfile();
    ASSERT_EQ(readInto(*p, GSV_DEFAULT_AAGP), 0);
    const std::vector<std::string> re = {"AgentInfo", "AttrList", "ReadAttr", "ListSubnode", "TableSit",
                                         "ListTable", "SitStats", "SitSummary", "HistRead",   "Report"};
    const std::vector<std::string> op = {"PvtControl", "CnfgControl", "CnfgCommand", "ConfigurationArtifact",
                                         "PrivateConfiguration", "Overrides", "XMSClientSpec", "ListAAGP"};
    std::set<std::string> expected;
    auto upper = [](std::string s) {
        for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // A category keeps the group that defined it first; INCLUDE copies it as it is.
    auto grant = [&](const std::string &code, const std::string &, const std::string &cat, const std::string &svc) {
        // The category alone tells its definer. For code OP, category SIAPI and service Report
        // this inserts 3|OP#SIAPI|SIAPI|Restricted and 4|OP#SIAPI#REPORT|Report|-. The category
        // text is inserted again for each service, and the set keeps one.
        std::string definer = cat == "SIAPI" || cat == "REFLEXAUTO" ? "Restricted" : "Operation";
        expected.insert("3|" + code + "#" + cat + "|" + cat + "|" + definer);
        expected.insert("4|" + code + "#" + cat + "#" + upper(svc) + "|" + svc + "|-");
    };
    // Copies made by INCLUDE keep the detail of the group they came from.
    for (const auto &[code, name] : {std::pair<std::string, std::string>{"RE", "Restricted"}, {"OP", "Operation"},
                                     {"AD", "Administrative"}}) {
        expected.insert("1|" + code + "#|" + name + "|" + code);
        for (const auto &s : re) grant(code, "Restricted", "SIAPI", s);
        grant(code, "Restricted", "REFLEXAUTO", "ExecAction");
        if (code == "RE") continue;
        for (const auto &s : op) grant(code, "Operation", "SIAPI", s);
        grant(code, "Operation", "CLI", "ExecCommand");
        grant(code, "Operation", "TAKEACTION", "ExecAction");
        if (code == "AD") grant(code, "Operation", "SIAPI", "FileObj"), grant(code, "Operation", "SIAPI", "AAGP");
    }
    expected.insert("2|#default|default|OP");
    std::vector<std::string> got = unitsOf(*p);
    char *generated = nullptr;
    p->getDefaultUser(&generated);
    for (std::string &u : got)
        if (u.find(generated) != std::string::npos) u = "2|#default|default|OP";
    // The count is taken on the vector, since the set comparison alone would hide a unit that
    // occurs twice.
    EXPECT_EQ(got.size(), 69u);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    char *id = nullptr;
    ASSERT_GT(p->getDefaultUser(&id), 0);
    EXPECT_EQ(std::string(id).substr(0, 3), "GSV");
    EXPECT_EQ(std::string(id).substr(strlen(id) - 2), "DU");
    EXPECT_EQ(p->GetGroupCount(), 3u);
}

TEST_F(GsvPolicy, LowerCaseElementsReadTheSame) {
    std::string lower = GSV_DEFAULT_AAGP;
    for (const char *tag : {"AAGP", "AAGROUP", "GROUPNAME", "INCLUDE", "SIAPI", "REFLEXAUTO", "CLI", "TAKEACTION",
                            "AAUSER", "ID", "ASSIGN"}) {
        std::string t = tag, l = tag;
        for (char &c : l) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // Only whole tags are replaced, brackets included, so a service that is itself called AAGP
        // keeps its upper case in the text.
        for (const std::string &from : {"<" + t + ">", "</" + t + ">"}) {
            std::string to = from;
            to.replace(to.find(t), t.size(), l);
            for (size_t at; (at = lower.find(from)) != std::string::npos;) lower.replace(at, from.size(), to);
        }
    }
    auto a = emptyProfile(), b = emptyProfile();
    ASSERT_EQ(readInto(*a, GSV_DEFAULT_AAGP), 0);
    ASSERT_EQ(readInto(*b, lower), 0);
    std::vector<std::string> ua = comparable(*a), ub = comparable(*b);
    ASSERT_EQ(ua.size(), ub.size());
    // Only the category names keep the case of the text that first defined them.
    for (size_t i = 0; i < ua.size(); ++i)
        EXPECT_EQ(strcasecmp(ua[i].c_str(), ub[i].c_str()), 0) << ua[i] << " / " << ub[i];
}

TEST_F(GsvPolicy, ChecksAgainstTheDefaultPolicy) {
    AccessAuthorizationGroupProfile p(nullptr);
    ASSERT_TRUE(p.loaded());
    // 0 allows and 7 refuses. A user the policy does not name gets what Restricted offers: for
    // nobody AttrList passes, PvtControl and the CLI do not. Category and service match in either
    // case, and an empty service is refused.
    struct Case {
        const char *user, *category, *service;
        int expected;
    } cases[] = {
        {"nobody", "SIAPI", "AttrList", 0},     {"nobody", "REFLEXAUTO", "ExecAction", 0},
        {"nobody", "SIAPI", "PvtControl", 7},   {"root", "SIAPI", "FileObj", 0},
        {"nobody", "siapi", "attrlist", 0},     {"root", "SIAPI", "AAGP", 0},
        {"nobody", "CLI", "ExecCommand", 7},    {"root", "CLI", "ExecCommand", 0},
        {"nobody", "SIAPI", "", 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p.checkAccessAuthorization(c.user, static_cast<int>(strlen(c.user)), c.category,
                                             static_cast<int>(strlen(c.category)), c.service,
                                             static_cast<int>(strlen(c.service))),
                  c.expected)
            << c.user << " " << c.category << " " << c.service;
    // A key built with lengths other than the texts' cannot match.
    EXPECT_EQ(p.checkAccessAuthorization("root", 4, "SIAPI", 6, "FileObj", 7), 7);
    EXPECT_EQ(p.isAdministrativeUser("root"), 1);
    EXPECT_EQ(p.isAdministrativeUser("nobody"), 0);
    EXPECT_EQ(p.isAdministrativeUser(nullptr), 0);
    EXPECT_EQ(p.isAdministrativeUser(GSV_AAGP_OWN_LOAD), 1);
    EXPECT_EQ(p.isAdministrativeUser(""), 0);
}

// Adding a user returns 0 when added, 3 when already there, 2 for an unknown group and 7 for an
// unusable argument. Opera is accepted because only its first two letters count and OP exists;
// Viewer would need VI, which the default policy lacks.
TEST_F(GsvPolicy, UsersAreCaseSensitiveAndGroupsGoByTwoLetters) {
    AccessAuthorizationGroupProfile p(nullptr);
    EXPECT_EQ(p.addUserToAADB("User1", 5, "OP"), 0);
    EXPECT_EQ(p.addUserToAADB("User1", 5, "OP"), 3);
    EXPECT_EQ(p.addUserToAADB("user2", 5, "Opera"), 0);
    EXPECT_EQ(p.addUserToAADB("user3", 5, "Viewer"), 2);
    EXPECT_EQ(p.addUserToAADB("default", 7, "RE"), 3); // the default user exists
    EXPECT_EQ(p.addUserToAADB(nullptr, 5, "RE"), 7);
    EXPECT_EQ(p.checkAccessAuthorization("User1", 5, "CLI", 3, "ExecCommand", 11), 0);
    EXPECT_EQ(p.checkAccessAuthorization("user1", 5, "CLI", 3, "ExecCommand", 11), 7);
    EXPECT_EQ(p.checkAccessAuthorization("user2", 5, "CLI", 3, "ExecCommand", 11), 0);
    // A user without an entry is reported with the full name Restricted, while an entry gives back
    // its two-letter code, as RE does in later tests. That is how the tests tell a stored user
    // from the fallback.
    EXPECT_STREQ(p.locateAADBuserGroup("user1", 5), "Restricted");
}

// The reader drops leading blanks but keeps a trailing one, as TextTrimmingOfServices shows for
// services, so an id with a blank in front would come back as another id. The byte 0xff cannot
// occur in UTF-8, while 0xc3 0xa9 is one valid character of two bytes. Markup characters pass,
// because the writer escapes them.
TEST_F(GsvPolicy, IdsThatWouldNotReadBackAreRefused) {
    AccessAuthorizationGroupProfile p(nullptr);
    struct Case {
        std::string id;
        int expected;
    } cases[] = {
        {"tab\there", 7}, {"line\nfeed", 7}, {" lead", 7}, {"bad\xff utf8", 7}, {"ok & fine", 0},
        {"a<b>c", 0},     {"x]]>y", 0},      {"trail ", 0}, {"caf\xc3\xa9", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p.addUserToAADB(c.id.c_str(), static_cast<int>(c.id.size()), "RE"), c.expected) << c.id;
}

TEST_F(GsvPolicy, WriterEscapesAndReadsBackToTheSameUnits) {
    AccessAuthorizationGroupProfile p(nullptr);
    // Written unescaped, the last name would close its own element and assign a user y to AD. It
    // must come back as one user with RE, and no user x may appear.
    const std::vector<std::string> names = {"amp&", "lt<", "gt>", "quote\"", "apos'", "cdata]]>", "x</ID><ASSIGN>AD</ASSIGN></AAUSER><AAUSER><ID>y"};
    for (const std::string &n : names) ASSERT_EQ(p.addUserToAADB(n.c_str(), static_cast<int>(n.size()), "RE"), 0) << n;
    std::string text = listOf(p);
    EXPECT_EQ(text.find("cdata]]>"), std::string::npos);
    EXPECT_NE(text.find("<ID>cdata]]&gt;</ID>"), std::string::npos) << text;
    EXPECT_NE(text.find("<ID>quote\"</ID>"), std::string::npos);
    auto q = emptyProfile();
    ASSERT_EQ(readInto(*q, text), 0) << text;
    EXPECT_EQ(comparable(p), comparable(*q));
    EXPECT_STREQ(q->locateAADBuserGroup("x", 1), "Restricted");
    std::string markup = names.back();
    EXPECT_STREQ(q->locateAADBuserGroup(markup.c_str(), static_cast<int>(markup.size())), "RE");
}

// What the reader accepts, the writer writes as a text that reads back to the same units and
// is written again as the same text; a text that leaves no usable policy is refused.
TEST_F(GsvPolicy, WrittenPoliciesReadBackToTheSameUnitsAndText) {
    // The group stays open so that each row adds its services and closes it. A line break in plain
    // text comes back as a blank, while tabs inside CDATA stay, so the expected unit is not just a
    // copy of the input. A bare group without AAGP around it is accepted, a bare user is refused.
    const std::string group = "<AAGROUP><GROUPNAME>Ab</GROUPNAME>";
    struct Case {
        std::string xml;
        int status;
        std::string unit; // a unit the policy must hold, or empty
    } cases[] = {
        {"<ID/>", 7, ""},
        {"<AAUSER><ID>u</ID><ASSIGN>RE</ASSIGN></AAUSER>", 7, ""},
        {group + "<SIAPI>x</SIAPI></AAGROUP>", 0, "4|AB#SIAPI#X|x|-"},
        {"<AAGP>" + group + "<SIAPI>a\n\n&amp;\n\n  b</SIAPI></AAGROUP></AAGP>", 0, "4|AB#SIAPI#A  &   B|a  &   b|-"},
        {"<AAGP>" + group + "<SIAPI><![CDATA[a\t\t&\tb]]></SIAPI></AAGROUP></AAGP>", 0,
         "4|AB#SIAPI#A\t\t&\tB|a\t\t&\tb|-"},
        {"<AAGP>" + group + "<SIAPI>Report\t&#32;&#32;</SIAPI></AAGROUP></AAGP>", 0,
         "4|AB#SIAPI#REPORT\t  |Report\t  |-"},
        {"<AAGP>" + group + "<SIAPI>x ]]&gt; y</SIAPI><CLI>p&lt;\nq</CLI></AAGROUP></AAGP>", 0,
         "4|AB#SIAPI#X ]]> Y|x ]]> y|-"},
        {"<AAGP><AAGROUP><GROUPNAME>Ab &amp;\n Cd  </GROUPNAME><CLI>c&amp;&amp;</CLI></AAGROUP></AAGP>", 0,
         "1|AB#|Ab &  Cd |AB"},
        {"<AAGP>" + group + "<CLI>c</CLI></AAGROUP><AAUSER><ID><![CDATA[u  &  v]]></ID><ASSIGN>AB</ASSIGN></AAUSER></AAGP>",
         0, "2|#u  &  v|u  &  v|AB"},
    };
    for (const Case &c : cases) {
        auto p = emptyProfile();
        ASSERT_EQ(readInto(*p, c.xml), c.status) << c.xml;
        if (c.status != 0) continue;
        std::vector<std::string> units = unitsOf(*p);
        EXPECT_NE(std::find(units.begin(), units.end(), c.unit), units.end()) << c.xml;
        std::string written = listOf(*p);
        auto q = emptyProfile();
        ASSERT_EQ(readInto(*q, written), 0) << written;
        EXPECT_EQ(comparable(*p), comparable(*q)) << written;
        // Written once more, the text must not change; otherwise a stored policy would drift with
        // each load and save.
        EXPECT_EQ(listOf(*q), written);
    }
}

// The lock is written as an attribute of the root element even when there are no units. The
// comparison is exact, down to the blank before the closing bracket.
TEST_F(GsvPolicy, WriterOpeningLinesForEmptyAndLockedProfiles) {
    auto p = emptyProfile();
    EXPECT_EQ(listOf(*p), "<AAGP>\n</AAGP>\n");
    p->setLocalLock();
    EXPECT_EQ(listOf(*p), "<AAGP local=\"LOCK\" >\n</AAGP>\n");
}

// A faulty element is dropped and the read still returns 0, so the trace is where the rejection
// shows. In the last row a second ID replaces the first: the first element defines v, and the next
// one is then the duplicate.
TEST_F(GsvPolicy, ReaderCasesAndTheirMessages) {
    const testsupport::ScratchDir dir(::testing::TempDir() + "gsv_reader_trace_");
    const std::string trace = dir / "trace.log";
    struct Case {
        std::string body;
        const char *message; // expected in the trace
    } cases[] = {
        {"<AAUSER><ID>u</ID></AAUSER>", "User ID u rejected. No assignment specified"},
        {"<AAUSER><ASSIGN>RE</ASSIGN></AAUSER>", "Assignment RE without ID specification"},
        {"<AAUSER></AAUSER>", "<AAUSER> rejected. No user ID and assignment"},
        {"<AAUSER><ID>u</ID><ASSIGN>ZZ</ASSIGN></AAUSER>", "user u definition rejected. Unknown assignment ZZ group"},
        {"<INCLUDE>Restricted</INCLUDE>", "out-of-order INCLUDE group Restricted rejected"},
        {"<AAGROUP><GROUPNAME>New</GROUPNAME><INCLUDE>Later</INCLUDE></AAGROUP>", "INCLUDE rejected. Group Later undefined"},
        {"<AAGROUP><GROUPNAME>New2</GROUPNAME><INCLUDE></INCLUDE></AAGROUP>", "INCLUDE without group specification"},
        {"abc def<AAGROUP></AAGROUP>", "abc unrecognized or misspelled XML element, input"},
        {"<BOGUS/>", "XML begin tag BOGUS unrecognized"},
        {"<AAGROUP x='1'></AAGROUP>", "x unrecognized or misspelled XML element parameter"},
        {"<AAUSER><ID>u</ID><ID>v</ID><ASSIGN>RE</ASSIGN></AAUSER><AAUSER><ID>v</ID><ASSIGN>RE</ASSIGN></AAUSER>",
         "duplicate user v assignment RE definition rejected"},
    };
    for (const Case &c : cases) {
        // Each row gets a fresh profile and a fresh trace file, so neither a unit nor a message of
        // an earlier row can satisfy it.
        AccessAuthorizationGroupProfile p(nullptr);
        std::remove(trace.c_str());
        ASSERT_EQ(TRC1_Set(("ERROR > " + trace).c_str()), 0);
        int rc = readInto(p, "<AAGP>" + c.body + "</AAGP>");
        // The trace setting is put back before the result is judged, so a failing row does not
        // leave the trace redirected.
        TRC1_Restore();
        EXPECT_EQ(rc, 0) << c.body;
        std::ifstream in(trace);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_NE(s.str().find(c.message), std::string::npos) << c.body << "\n" << s.str();
    }
}

TEST_F(GsvPolicy, TextTrimmingOfServices) {
    auto p = emptyProfile();
    ASSERT_EQ(readInto(*p, "<AAGP><AAGROUP><GROUPNAME>Viewer</GROUPNAME><SIAPI> AttrList</SIAPI>"
                           "<SIAPI>Report </SIAPI><SIAPI>Attr&amp;List</SIAPI></AAGROUP></AAGP>"),
              0);
    std::vector<std::string> units = unitsOf(*p);
    // The leading blank is gone, the trailing one is kept in both key and name, and the entity is
    // decoded. The order is that of the keys: ATTR&LIST comes before ATTRLIST because & sorts
    // below L.
    EXPECT_EQ(units, (std::vector<std::string>{"1|VI#|Viewer|VI", "3|VI#SIAPI|SIAPI|Viewer",
                                               "4|VI#SIAPI#ATTR&LIST|Attr&List|-", "4|VI#SIAPI#ATTRLIST|AttrList|-",
                                               "4|VI#SIAPI#REPORT |Report |-"}));
}

// The inner AAGP with refresh empties the table while Viewer is still being defined. Services b
// and c then have no group to belong to and must not be filed under the one that is gone; with no
// unit left the read returns 7.
TEST_F(GsvPolicy, RefreshInsideAGroupForgetsTheCurrentUnits) {
    auto p = emptyProfile();
    EXPECT_EQ(readInto(*p, "<AAGP><AAGROUP><GROUPNAME>Viewer</GROUPNAME><SIAPI>a</SIAPI><AAGP refresh='y'>"
                           "<SIAPI>b</SIAPI><SIAPI>c</SIAPI></AAGP></AAGROUP></AAGP>"),
              7);
    EXPECT_EQ(p->GetUnitCount(), 0);
}

// An id and its assignment share one limit: 251 + 2 characters pass, 252 + 2 do not, nor does an
// id of 250 with an assignment of 4000. The last check asks for 252 times u, to show that the
// 4000-character id was not stored cut to that length.
TEST_F(GsvPolicy, LongUserTextsAreRefusedNeverCut) {
    auto p = emptyProfile();
    std::string longId(4000, 'u');
    std::string xml = "<AAGP><AAGROUP><GROUPNAME>Restricted</GROUPNAME><SIAPI>A</SIAPI></AAGROUP>"
                      "<AAUSER><ID>" + longId + "</ID><ASSIGN>RE</ASSIGN></AAUSER>"
                      "<AAUSER><ID>" + std::string(250, 'v') + "</ID><ASSIGN>" + std::string(4000, 'R') + "</ASSIGN></AAUSER>"
                      "<AAUSER><ID>" + std::string(251, 'w') + "</ID><ASSIGN>RE</ASSIGN></AAUSER>"
                      "<AAUSER><ID>" + std::string(252, 'z') + "</ID><ASSIGN>RE</ASSIGN></AAUSER></AAGP>";
    ASSERT_EQ(readInto(*p, xml), 0);
    EXPECT_EQ(p->GetUserCount(), 1u); // only the 251-character id fits with "RE"
    EXPECT_STREQ(p->locateAADBuserGroup(std::string(251, 'w').c_str(), 251), "RE");
    EXPECT_STREQ(p->locateAADBuserGroup(std::string(252, 'z').c_str(), 252), "Restricted");
    EXPECT_STREQ(p->locateAADBuserGroup(std::string(252, 'u').c_str(), 252), "Restricted");
}

TEST_F(GsvPolicy, ReplacementsRestoreOnFailureAndMergeOtherwise) {
    AccessAuthorizationGroupProfile p(nullptr);
    char before[32], text[64];
    p.copyLastUpdateTime(before, sizeof before, text, sizeof text);
    EXPECT_STREQ(before, "20100101000000GMT");
    EXPECT_STREQ(text, "Fri, 01 Jan 2010 00:00:00 GMT");
    std::vector<std::string> units = unitsOf(p);
    // Unclosed, empty after a refresh, wrongly nested: each must leave the units and the update
    // time as they were, even where refresh asks for the table to be emptied first.
    for (const std::string &bad : {std::string("<AAGP><AAGROUP>"), std::string("<AAGP refresh='Y'></AAGP>"),
                                   std::string("<AAGP refresh='Y'><AAGROUP></AAGP>")}) {
        EXPECT_NE(p.processAccessAuthorizationBuffer(bad.data(), static_cast<int>(bad.size()), "root"), 0) << bad;
        EXPECT_EQ(unitsOf(p), units) << bad;
        char now[32];
        p.copyLastUpdateTime(now, sizeof now, text, sizeof text);
        EXPECT_STREQ(now, before);
    }
    EXPECT_EQ(p.processAccessAuthorizationBuffer("x", 0, "root"), 7);
    // Redefining an existing group adds nothing to it.
    std::string again = "<AAGP><AAGROUP><GROUPNAME>Restricted</GROUPNAME><SIAPI>NewOne</SIAPI></AAGROUP></AAGP>";
    EXPECT_EQ(p.processAccessAuthorizationBuffer(again.data(), static_cast<int>(again.size()), "root"), 0);
    EXPECT_EQ(unitsOf(p), units);
    EXPECT_EQ(p.checkAccessAuthorization("nobody", 6, "SIAPI", 5, "NewOne", 6), 7);
    // refresh "no" keeps the table.
    std::string keep = "<AAGP refresh='no'><AAGROUP><GROUPNAME>Viewer</GROUPNAME><SIAPI>AgentInfo</SIAPI></AAGROUP></AAGP>";
    EXPECT_EQ(p.processAccessAuthorizationBuffer(keep.data(), static_cast<int>(keep.size()), "root"), 0);
    EXPECT_EQ(unitsOf(p).size(), units.size() + 3);
    // A refresh to one group without AD: root is no more.
    std::string viewer = "<AAGP refresh='Y'><AAGROUP><GROUPNAME>Viewer</GROUPNAME><SIAPI>AgentInfo</SIAPI></AAGROUP></AAGP>";
    EXPECT_EQ(p.processAccessAuthorizationBuffer(viewer.data(), static_cast<int>(viewer.size()), "root"), 0);
    EXPECT_EQ(unitsOf(p), (std::vector<std::string>{"1|VI#|Viewer|VI", "3|VI#SIAPI|SIAPI|Viewer",
                                                   "4|VI#SIAPI#AGENTINFO|AgentInfo|-"}));
    EXPECT_EQ(p.checkAccessAuthorization("root", 4, "SIAPI", 5, "AgentInfo", 9), 7);
    EXPECT_EQ(p.isAdministrativeUser("root"), 0);
    // The refreshed policy names no default user, so 0 is returned; a null pointer may be passed
    // when only the return value is wanted.
    EXPECT_EQ(p.getDefaultUser(nullptr), 0);
    char after[32];
    p.copyLastUpdateTime(after, sizeof after, text, sizeof text);
    EXPECT_STRNE(after, before);
}

TEST_F(GsvPolicy, LockHonouredOnlyForTheTrustedRequester) {
    AccessAuthorizationGroupProfile p(nullptr);
    // The first six characters of the default policy are its own opening tag, which the one with
    // the attribute replaces.
    std::string lock = std::string("<AAGP local='LOCK'>") + (GSV_DEFAULT_AAGP + 6);
    // The text from root is accepted, but its lock attribute is passed over without an error. Once
    // the own-load requester has set the lock, a replacement by root is refused with 1014.
    EXPECT_EQ(p.processAccessAuthorizationBuffer(lock.data(), static_cast<int>(lock.size()), "root"), 0);
    EXPECT_EQ(p.isLockedLocal(), 0);
    EXPECT_EQ(readInto(p, lock, GSV_AAGP_OWN_LOAD), 0);
    EXPECT_EQ(p.isLockedLocal(), 1);
    std::vector<std::string> units = unitsOf(p);
    std::string refresh = "<AAGP refresh='Y'><AAGROUP><GROUPNAME>Viewer</GROUPNAME><SIAPI>A</SIAPI></AAGROUP></AAGP>";
    EXPECT_EQ(p.processAccessAuthorizationBuffer(refresh.data(), static_cast<int>(refresh.size()), "root"), 1014);
    EXPECT_EQ(unitsOf(p), units);
    // The attribute takes effect as the opening tag is read, before the nesting error ends the
    // read. readInto() has no restore step; a failed replacement through
    // processAccessAuthorizationBuffer() leaves the lock alone.
    std::string unlock = "<AAGP local='unlock'><AAGROUP></AAGP>";
    EXPECT_EQ(readInto(p, unlock, GSV_AAGP_OWN_LOAD), 1100);
    EXPECT_EQ(p.isLockedLocal(), 0); // the unlock stands though the rest failed
}

// The threads count failures in wrong, which is tested after the joins. The replacements have no
// refresh and so add to the table. G1x and G10x to G19x share the code G1, so twenty texts define
// ten groups, and redefining one still returns 0. user99 must outlive all of them.
TEST_F(GsvPolicy, ConcurrentChecksAdditionsReplacementsAndListings) {
    AccessAuthorizationGroupProfile p(nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i)
                if (p.checkAccessAuthorization("nobody", 6, "SIAPI", 5, "AttrList", 8) != 0) ++wrong;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            std::string id = "user" + std::to_string(i);
            if (p.addUserToAADB(id.c_str(), static_cast<int>(id.size()), "OP") != 0) ++wrong;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            std::string xml = "<AAGP><AAGROUP><GROUPNAME>G" + std::to_string(i) +
                              "x</GROUPNAME><SIAPI>S</SIAPI></AAGROUP></AAGP>";
            if (p.processAccessAuthorizationBuffer(xml.data(), static_cast<int>(xml.size()), "root") != 0) ++wrong;
            char *text = nullptr;
            int n = 0;
            if (p.outputAADB(&text, &n) != 1000) ++wrong;
            free(text);
        }
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(p.checkAccessAuthorization("user99", 6, "CLI", 3, "ExecCommand", 11), 0);
}

} // namespace

namespace {

// Gives a named profile a home folder and a key, so that its replacements are written to a file.
// The environment is set before the test body constructs its profile, and the process id in the
// path keeps test processes apart that run at the same time.
class GsvLocalFile : public KeepsTheProcessProfile {
protected:
    void SetUp() override {
        KeepsTheProcessProfile::SetUp();
        home_ = ::testing::TempDir() + "gsv_home_" + std::to_string(getpid());
        std::string folder = home_ + "/localconfig/racer";
        ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
        std::ofstream(home_ + "/key.hex") << std::string(64, 'a');
        setenv("BRENLOWHOME", home_.c_str(), 1);
        setenv("CRY_KEY_FILE", (home_ + "/key.hex").c_str(), 1);
        file_ = folder + "/racer_aagpcnfg.txt";
    }
    // The base comes last, as it came first in SetUp(). The profiles of the test body are gone by
    // then, so their end cannot clear the pointer that is put back here.
    void TearDown() override {
        unsetenv("BRENLOWHOME");
        unsetenv("CRY_KEY_FILE");
        (void)system(("rm -rf " + home_).c_str());
        KeepsTheProcessProfile::TearDown();
    }
    // The file starts with six characters of length, which are skipped and not checked; the rest
    // is enciphered. A missing, short or undecipherable file gives an empty text, which is why a
    // baseline is first asserted not to be empty.
    std::string deciphered() {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        std::string content = s.str();
        if (content.size() < 6) return "";
        char *plain = nullptr;
        int n = 0;
        if (CRY_Decrypt(content.data() + 6, static_cast<int>(content.size() - 6), &plain, &n) != 0) return "";
        std::string text(plain, static_cast<size_t>(n));
        CRY_Free(plain);
        return text;
    }
    std::string home_, file_;
};

// The six-digit length cannot name a longer file: such a policy is refused before it is in
// force, so that this process and the next one run the same policy.
TEST_F(GsvLocalFile, AnEncipheredPolicyAboveSixDigitsIsRefusedBeforeItIsInForce) {
    AccessAuthorizationGroupProfile p("racer");
    const char small[] = "<AAGP><AAGROUP><GROUPNAME>Small</GROUPNAME><CLI>C</CLI></AAGROUP></AAGP>";
    ASSERT_EQ(p.processAccessAuthorizationBuffer(small, static_cast<int>(strlen(small)), "root"), 0);
    std::string before = deciphered();
    ASSERT_FALSE(before.empty());
    std::string big = "<AAGP><AAGROUP><GROUPNAME>Big</GROUPNAME>";
    // Each element has 4005 characters (4 digits, 3990 times s, 11 of tags), so the 200 make
    // 801,000. That is still below a million, and the limit is passed only by the enciphered form.
    for (int i = 0; i < 200; ++i) big += "<CLI>" + std::to_string(1000 + i) + std::string(3990, 's') + "</CLI>";
    big += "</AAGROUP><AAUSER><ID>big1</ID><ASSIGN>BI</ASSIGN></AAUSER></AAGP>";
    int changed = 0;
    EXPECT_EQ(p.processAccessAuthorizationBuffer(big.data(), static_cast<int>(big.size()), "root", &changed), 1100);
    EXPECT_EQ(changed, 0);
    // The service asked for is the first one of the refused text, 4 + 3990 = 3994 characters,
    // which big1 would hold through the code BI had the policy come into force.
    EXPECT_EQ(p.checkAccessAuthorization("big1", 4, "CLI", 3, ("1000" + std::string(3990, 's')).c_str(), 3994), 7);
    EXPECT_EQ(deciphered(), before);
    EXPECT_EQ(deciphered(), listOf(p));
}

// A replacement the file cannot take changes nothing: with the key gone (nothing to encipher
// with) or the caller's folder turned into a file (nothing to write into) the policy in force,
// its lock and the file stay as they were; once mended, the same replacement is stored and in
// force.
TEST_F(GsvLocalFile, AReplacementThatCannotBeStoredChangesNothing) {
    AccessAuthorizationGroupProfile p("racer");
    const char small[] = "<AAGP><AAGROUP><GROUPNAME>Small</GROUPNAME><CLI>C</CLI></AAGROUP></AAGP>";
    ASSERT_EQ(p.processAccessAuthorizationBuffer(small, static_cast<int>(strlen(small)), "root"), 0);
    const std::string before = deciphered();
    ASSERT_FALSE(before.empty());
    const std::vector<std::string> units = unitsOf(p);
    // The trusted requester locks the policy and grants big1 a service.
    const std::string locking = "<AAGP local='LOCK'><AAGROUP><GROUPNAME>Other</GROUPNAME><CLI>D</CLI></AAGROUP>"
                                "<AAUSER><ID>big1</ID><ASSIGN>OT</ASSIGN></AAUSER></AAGP>";
    const std::string folder = home_ + "/localconfig/racer", key = home_ + "/key.hex";
    struct Case {
        const char *name;
        std::string breakIt, mendIt;
    } cases[] = {
        {"no key", "mv " + key + " " + key + ".away", "mv " + key + ".away " + key},
        {"the folder is a file", "mv " + folder + " " + folder + ".away && touch " + folder,
         "rm " + folder + " && mv " + folder + ".away " + folder},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(c.breakIt.c_str()), 0);
        // Starts at -1, so that the 0 expected below must have been written by the call.
        int changed = -1;
        EXPECT_NE(p.processAccessAuthorizationBuffer(locking.data(), static_cast<int>(locking.size()),
                                                     GSV_AAGP_OWN_LOAD, &changed),
                  0);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(unitsOf(p), units);
        // This requester may lock, so 0 means that the lock was withheld with the rest, not that
        // the attribute was passed over.
        EXPECT_EQ(p.isLockedLocal(), 0);
        EXPECT_EQ(p.checkAccessAuthorization("big1", 4, "CLI", 3, "D", 1), 7);
        ASSERT_EQ(system(c.mendIt.c_str()), 0);
        EXPECT_EQ(deciphered(), before);
    }
    int changed = 0;
    EXPECT_EQ(p.processAccessAuthorizationBuffer(locking.data(), static_cast<int>(locking.size()), GSV_AAGP_OWN_LOAD,
                                                 &changed),
              0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(p.isLockedLocal(), 1);
    EXPECT_EQ(p.checkAccessAuthorization("big1", 4, "CLI", 3, "D", 1), 0);
    EXPECT_EQ(deciphered(), listOf(p));
}

// Checks go on while a replacement writes its file, and a user added meanwhile is in the
// table that is put in force (additions wait for the write; checks never do).
TEST_F(GsvLocalFile, ChecksAndAdditionsBesideReplacementsLoseNothing) {
    AccessAuthorizationGroupProfile p("racer");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread replacer([&] {
        for (int i = 0; i < 20; ++i) {
            const std::string xml = "<AAGP><AAGROUP><GROUPNAME>R" + std::to_string(i) +
                                    "</GROUPNAME><CLI>C</CLI></AAGROUP></AAGP>";
            if (p.processAccessAuthorizationBuffer(xml.data(), static_cast<int>(xml.size()), "root") != 0) ++wrong;
        }
        done = true;
    });
    std::thread checker([&] {
        while (!done)
            if (p.checkAccessAuthorization("root", 4, "SIAPI", 5, "FileObj", 7) != 0) ++wrong;
    });
    std::vector<std::string> added;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "u" + std::to_string(i);
        // Taken so that the addition waits for a replacement in progress; added in between, the
        // user could be missing from the table that is put in force.
        p.lockChanges();
        if (p.addUserToAADB(id.c_str(), static_cast<int>(id.size()), "OP") != 0) ++wrong;
        p.unlockChanges();
        added.push_back(id);
    }
    replacer.join();
    checker.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const std::string &id : added)
        EXPECT_EQ(p.checkAccessAuthorization(id.c_str(), static_cast<int>(id.size()), "CLI", 3, "ExecCommand", 11), 0)
            << id;
}

TEST_F(GsvLocalFile, RacingReplacementsLeaveTheLatestPolicyInTheFile) {
    // The name is given as Racer and the file is still racer/racer_aagpcnfg.txt, so the path uses
    // the name in lower case.
    AccessAuthorizationGroupProfile p("Racer");
    ASSERT_STREQ(p.getAAGPconfigFileName(), file_.c_str());
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Groups go by two letters, so T0x0 to T0x4 are all T0: each thread defines one
                // group, and its other four texts are accepted without adding units.
                std::string xml = "<AAGP><AAGROUP><GROUPNAME>T" + std::to_string(t) + "x" + std::to_string(i) +
                                  "</GROUPNAME><CLI>C</CLI></AAGROUP></AAGP>";
                if (p.processAccessAuthorizationBuffer(xml.data(), static_cast<int>(xml.size()), "root") != 0) ++failed;
                (void)p.checkAccessAuthorization("root", 4, "CLI", 3, "C", 1);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Whichever replacement came last, the file must hold the list in force; writing the files in
    // another order than the policies took effect could show here.
    EXPECT_EQ(deciphered(), listOf(p));
}

} // namespace
