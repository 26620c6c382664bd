// The property manager and its domains in process, over a host that answers each hub request
// from a script: the final message specs, the messages shown and the requests sent, for the
// answers a live hub does not give at will (a mirror's rejection while rows are read or saved,
// per-server failures, answers too long for the host's buffer).
#include "props_domains.h"
#include "props_manager.h"

#include <gtest/gtest.h>

#include <deque>

namespace propsmgr {

// Answers the requests in order; what is shown is kept as "ID[p1|p2]" lines, tables and
// texts as they are printed.
class ScriptHost : public PropsHost {
public:
    // The status stands for the outcome of the request, the response for its text. A fault is
    // scripted with status 0, because the request itself succeeded and the failure is in the XML.
    struct Answer {
        int status;
        std::string response;
    };
    std::deque<Answer> answers;
    // A request is recorded before the script is consulted, so one that finds no answer is counted
    // too.
    std::vector<std::string> requests;
    std::string shown;
    bool login = true;
    std::string version = "06.30.00";
    // The reply to every prompt; with 'y' a command goes on to save.
    char answer = 'y';

    std::optional<std::string> displayMsg(const std::string &id, const std::vector<std::string> &parameters,
                                          const std::string &, bool print, bool) override {
        std::string text = id + "[";
        for (size_t i = 0; i < parameters.size(); ++i) text += (i ? "|" : "") + parameters[i];
        text += "]";
        // Four-character ids ending in U stay bare, without brackets or parameters, which keeps
        // table headings short: 010U rather than 010U[].
        if (id.size() == 4 && id[3] == 'U') text = id;
        // The text is returned in either case, but only printed messages reach shown.
        if (print) shown += text + "\n";
        return text;
    }
    void printText(std::string_view text) override { shown.append(text); }
    int request(const std::string &sql, std::string &response) override {
        requests.push_back(sql);
        // A script that has run out acts as a hub that does not answer: status 4, with the
        // response left untouched.
        if (answers.empty()) return 4;
        Answer a = answers.front();
        answers.pop_front();
        response = a.response;
        return a.status;
    }
    char prompt(const std::string &, const std::string &id) override {
        shown += id + "?\n";
        return answer;
    }
    bool loggedIn() override { return login; }
    int hubVersion(std::string &v, bool &given) override {
        // An empty version plays a hub that reports none: given is false although the call returns
        // 0.
        given = !version.empty();
        v = version;
        return 0;
    }
};

// Cells are matched to names by position, so a row must not be longer than names. Values are
// inserted without escaping; a test value with < or & would have to be escaped by the caller.
std::string tableOf(const std::vector<std::vector<std::string>> &rows, const std::vector<std::string> &names) {
    std::string t = "<SOAP-ENV:Envelope><SOAP-ENV:Body><TABLE>";
    for (const auto &row : rows) {
        t += "<ROW>";
        for (size_t i = 0; i < row.size(); ++i) t += "<" + names[i] + ">" + row[i] + "</" + names[i] + ">";
        t += "</ROW>";
    }
    return t + "</TABLE></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
std::string propRows(const std::vector<std::vector<std::string>> &rows) {
    return tableOf(rows, {"PRODUCT", "ID", "CONFIG"});
}
// A valid answer with no rows, as opposed to a fault or to no answer at all.
const std::string kEmptyTable = "<SOAP-ENV:Envelope><SOAP-ENV:Body><TABLE></TABLE></SOAP-ENV:Body></SOAP-ENV:Envelope>";
// Differs from kOtherFault only in its faultstring. On a read that text alone decides between
// status 17 with 098E and status 7 with 097E.
const std::string kMirrorFault =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-ENV:Fault><faultstring>Request to HSB Mirror rejected</faultstring>"
    "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
const std::string kOtherFault =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-ENV:Fault><faultstring>no such table</faultstring></SOAP-ENV:Fault>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// One command: the manager's stages as the entries run them.
struct MgrRun {
    int status;
    std::string spec;
};
// The constructor already checks keyword, login and version, so the stages run only if it left the
// status good. The spec is built afterwards and has to fit in capacity.
MgrRun runManager(ScriptHost &host, const std::vector<std::string> &args,
                  const std::function<void(PropertyManager &)> &stages, size_t capacity = 65536) {
    PropertyManager m(host, args);
    if (m.statusOK()) stages(m);
    return {m.status(), m.getStatusMessage(capacity)};
}
void listStage(PropertyManager &m) { m.listDomain(); }
void alterStage(PropertyManager &m) {
    int s = m.loadProperties();
    // Finding no rows is no reason to stop, since the options may create the row. Any other
    // failure ends the command before it changes anything.
    if (s != 0 && s != PROPS_NO_ROWS) return;
    if (s == 0) m.displayProperties();
    // A refused option returns before the prompt, so nothing is confirmed or saved.
    if (m.addOptions() != 0) return;
    m.displayProperties();
    if (m.actionConfirmed("ycxaltermfxprefsErr.xml", "002I")) m.save();
}

// A spec reads id, letter, parameter count, then the parameters, all separated by @. An @ inside a
// parameter is doubled, so type a@b, upper-cased, appears as A@@B. Counting the parameters of 252I
// gives three: the type list, the keyword and a single blank.
TEST(PropsManager, FinalMessageSpecs) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<ScriptHost::Answer> answers;
        bool alter;
        int status;
        std::string spec;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"a keyword outside the version table", {"qvxctl", "showmfxfoo"}, {}, false, 8, "099E@C@2@showmfxfoo@ ", 0},
        {"a mirror rejects the read", {"qvxctl", "showmfxprefs"}, {{0, kMirrorFault}}, false, 17, "098E@C", 1},
        {"another fault on the read", {"qvxctl", "showmfxprefs"}, {{0, kOtherFault}}, false, 7, "097E@C@2@showmfxprefs@ ", 1},
        {"no answer", {"qvxctl", "showmfxprefs"}, {}, false, 4, "014E@C", 1},
        {"an answer the splitter refuses", {"qvxctl", "showmfxprefs"}, {{0, "<TABLE><ROW><PRODUCT>x</PRODUCT></ROW>"}}, false,
         8, "099E@C@2@showmfxprefs@ ", 1},
        {"types with @ found nowhere", {"qvxctl", "showmfxprefs", "-t", "a@b", "@C"}, {{0, kEmptyTable}}, false, 9,
         "252I@C@3@A@@B, @@C@showmfxprefs@ ", 1},
        {"a load of types with @", {"qvxctl", "altermfxprefs", "-t", "X@", "-o", "INSTALL_SEED=NEW"},
         {{0, kEmptyTable}, {0, kEmptyTable}, {0, kEmptyTable}}, true, 0, "150I@S", 3},
        {"a mirror rejects the save", {"qvxctl", "altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=NONE"},
         {{0, propRows({{"LZ", "SEEDDIST", "INSTALL=NEW;"}})}, {0, kMirrorFault}}, true, 17, "151E@S", 2},
        {"a group key and its option", {"qvxctl", "altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=NEW", "SEEDING=ALL"},
         {{0, propRows({{"LZ", "SEEDDIST", "INSTALL=ALL;"}})}}, true, 6, "303E@S@2@SEEDING@INSTALL_SEED", 1},
        {"a value set through the group key, with @", {"qvxctl", "altermfxprefs", "-t", "T@1", "-o", "UPGRADE_SEED=A@B"},
         {{0, propRows({{"T@1", "SEEDDIST", "UPGRADE=X@Y;"}})}}, true, 6,
         "304E@S@9@X@@Y@A@@B@UPGRADE_SEED@T@@1@SEEDING@ @ @ @ ", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptHost host;
        host.answers.assign(c.answers.begin(), c.answers.end());
        MgrRun r = runManager(host, c.args, c.alter ? alterStage : listStage);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.spec, c.spec);
        // The number of requests shows how far a command got. Zero means it stopped before
        // reading; one in an alter case means the rows were read but nothing was saved.
        EXPECT_EQ(host.requests.size(), c.requests);
    }
}

TEST(PropsManager, LoginAndVersionGates) {
    ScriptHost host;
    host.login = false;
    MgrRun r = runManager(host, {"qvxctl", "showmfxstate"}, listStage);
    EXPECT_EQ(r.spec, "220E@C@2@showmfxstate@ ");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(host.requests.empty());

    // The spec names the keyword, the hub's version and the version the keyword needs. The gate
    // closes before any request is sent.
    ScriptHost old;
    old.version = "06.23.05";
    r = runManager(old, {"qvxctl", "pausemfx", "-f"}, listStage);
    EXPECT_EQ(r.spec, "106E@C@5@pausemfx@06.23.05@06.30.00@ @ ");
    EXPECT_TRUE(old.requests.empty());

    // A hub that gives no version passes the gate.
    ScriptHost none;
    none.version.clear();
    none.answers = {{0, propRows({{"*", "SEEDDIST", "INSTALL=NONE;"}})}};
    r = runManager(none, {"qvxctl", "showmfxprefs"}, listStage);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.spec, "");
    // The type stored as "*" is displayed as DEFAULT.
    EXPECT_NE(none.shown.find("DEFAULT"), std::string::npos) << none.shown;
}

TEST(PropsManager, LongSpecsAreCutToTheBuffer) {
    // 3,000 types of 32 characters: the list keeps the types that fit, whole.
    std::vector<std::string> args{"qvxctl", "showmfxprefs", "-t"};
    // Each type is 28 letters and four digits, 32 characters. Joined with ", " the 3,000 types
    // need 3000 * 34 - 2 = 101,998 characters, well over the buffer.
    for (int i = 0; i < 3000; ++i) args.push_back(std::string(28, 'T') + std::to_string(1000 + i));
    ScriptHost host;
    host.answers = {{0, kEmptyTable}};
    MgrRun r = runManager(host, args, listStage, 65536);
    ASSERT_LT(r.spec.size(), 65536u);
    // A search with rfind from position 0 can match only at the start, so this is a prefix test;
    // args[3] is the first type.
    EXPECT_EQ(r.spec.rfind("252I@C@3@" + args[3] + ", ", 0), 0u);
    std::string tail = "@showmfxprefs@ ";
    ASSERT_GT(r.spec.size(), tail.size());
    EXPECT_EQ(r.spec.substr(r.spec.size() - tail.size()), tail);
    // The 9 is the length of "252I@C@3@".
    std::string list = r.spec.substr(9, r.spec.size() - 9 - tail.size());
    // A list of n whole types has 34n - 2 characters, for example 66 for two, so adding 2 must
    // give a multiple of 34.
    EXPECT_EQ((list.size() + 2) % 34, 0u) << "a type was cut";

    // A stored value of 70,000 characters in message 304 is cut, the spec still whole.
    ScriptHost big;
    // Here one parameter alone exceeds the buffer, so there are no list items to drop and the
    // value itself is shortened. It keeps its two-byte first character, and the parameters behind
    // it stay complete.
    std::string value = "\xC3\xA9" + std::string(70000, 'V');
    big.answers = {{0, propRows({{"LZ", "SEEDDIST", "INSTALL=" + value + ";"}})}};
    r = runManager(big, {"qvxctl", "altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=NEW"}, alterStage, 65536);
    ASSERT_LT(r.spec.size(), 65536u);
    EXPECT_EQ(r.spec.rfind("304E@S@9@\xC3\xA9VVV", 0), 0u);
    const std::string end = "VVVV@NEW@INSTALL_SEED@LZ@SEEDING@ @ @ @ ";
    EXPECT_EQ(r.spec.substr(r.spec.size() - end.size()), end);
}

TEST(PropsDomains, ServersFailingOneByOne) {
    // Three servers asked for: the hub reads, RT1 answers a fault, RT2 a mirror's rejection,
    // RT3 holds no row.
    ScriptHost host;
    std::string nodes = tableOf({{"HUB", "Y", "06.30.00", "HUB"}, {"RT1", "Y", "06.30.00", "HUB"},
                                 {"RT2", "Y", "06.30.00", "HUB"}, {"RT3", "Y", "06.30.00", "HUB"}},
                                {"NODE", "JQONLINE", "VERSION", "THRUNODE"});
    // The answers must follow the order in which the domain asks: the node table comes first,
    // then, from the third answer on, the hub, RT1, RT2 and RT3. The -n arguments name them in
    // reverse, so the reads do not follow the command line.
    host.answers = {{0, nodes},
                    {0, kEmptyTable},
                    {0, propRows({{"HUBREX", "MFX_STAT", "MFX_STATE=RUN;MFX_STATUS=0;"}})},
                    {0, kOtherFault},
                    {0, kMirrorFault},
                    {0, kEmptyTable}};
    MgrRun r = runManager(host, {"qvxctl", "showmfxstate", "-n", "RT3", "RT2", "RT1", "*HUB"}, listStage);
    // Failures of single servers are shown as messages and leave the command's status at 0.
    EXPECT_EQ(r.status, 0);
    // A fault gives 261E, a mirror's rejection 098E and a missing row 260E, all ahead of the
    // table. Cells are padded to the four-character headings, so only the hub's line appears, as
    // "HUB ", "RUN " and "0   ".
    EXPECT_EQ(host.shown, "261E[RT1]\n098E[RT2]\n260E[RT3]\n\n"
                          "010U 002U 003U\nHUB  RUN  0   \n");
    ASSERT_EQ(host.requests.size(), 6u);
    EXPECT_NE(host.requests[5].find("AT (\"RT3\")"), std::string::npos);
}

TEST(PropsDomains, InstallEditTablesOfCases) {
    // Each edit of LZ (versions R1, R3) and its stored CONFIG afterwards.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string config;
    };
    // A pair R1/R2 replaces R1 by R2 in VER and I_VER alike. Replacing R9, which LZ lacks, gives
    // 12; replacing R1 by R3, which it already holds, gives 18. An empty config means that no
    // update is pending.
    const std::vector<Case> cases = {
        {{"-v", "R1/R2"}, 0, "MFX_INSTALL=YES;VER=R2,R3;I_VER=R2-R2,R3-R3;"},
        {{"-v", "R1/R2", "R3/R4"}, 0, "MFX_INSTALL=YES;VER=R2,R4;I_VER=R2-R2,R4-R4;"},
        // A malformed replacement is skipped; the install value goes to both lists, and LZ
        // does not hold NO to remove.
        {{"-v", "R1/", "-i", "NO"}, 12, ""},
        {{"-v", "R1/R2", "-i", "YES"}, 0, "MFX_INSTALL=YES;VER=R2,R3;I_VER=R2-R2,R3-R3;"},
        {{"-v", "R9/R2"}, 12, ""},
        {{"-v", "R1/R3"}, 18, ""},
        {{"-v", "R1/R2,R5"}, 6, ""},
    };
    for (const Case &c : cases) {
        ScriptHost host;
        std::vector<std::string> t, kv, args{"qvxctl", "altermfxsetupprefs", "-t", "LZ"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        MFXInstallPropertyDomain d(host, t, kv, false, "altermfxsetupprefs", "06.30.00");
        // The type and the edits reach the domain only here, since t and kv are passed in empty;
        // loading has to come after it.
        ASSERT_EQ(d.checkArguments(args), 0);
        // The load takes three answers. The first two hold no rows, yet the result is 0 because
        // the third supplies LZ.
        host.answers = {{0, kEmptyTable},
                        {0, kEmptyTable},
                        {0, propRows({{"LZ", "INSTALL", "MFX_INSTALL=YES;VER=R1,R3;I_VER=R1-R1,R3-R3;"}})}};
        ASSERT_EQ(d.loadProperties(), 0);
        PropertyChange change;
        EXPECT_EQ(d.replacePropertyValues(change), c.status);
        std::string config;
        const PropertySet &row = d.locatorList().front().getPropertySetList().front();
        // The stored text is taken only for a pending update, so a refused edit leaves config
        // empty rather than showing the old values.
        if (row.getPropertyGroup().getOperationPending() == PropertyGroup::op_update)
            row.getPropertyGroup().getValueString(config);
        EXPECT_EQ(config, c.config);
    }
}


// The limit is 32 bytes, not characters, and a character that would straddle it is dropped whole.
// For a16, one byte and sixteen pairs make 33 bytes; the cut falls inside the last pair, leaving
// 31. The two-byte letter is not upper-cased, unlike the ASCII ones.
TEST(PropsDomains, OptionWordsUpperCasedAndCutWhole) {
    const std::string e = "\xC3\xA9"; // two bytes
    std::string sixteen, a16 = "a";
    for (int i = 0; i < 16; ++i) sixteen += e;
    for (int i = 0; i < 16; ++i) a16 += e;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"install_seed=new", "INSTALL_SEED=NEW"},
        {std::string(40, 'k'), std::string(32, 'K')},
        {sixteen + "x", sixteen},                       // 33 bytes: the 32 are whole characters
        {a16, "A" + a16.substr(1, 30)},                 // a cut inside the last character backs off
        {"\xF0\x9F\x98\x80" + std::string(29, 'b') + "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" + std::string(28, 'B')},
    };
    for (const auto &c : cases) EXPECT_EQ(propsUpperCut(c.first), c.second) << c.first;
}

} // namespace propsmgr
