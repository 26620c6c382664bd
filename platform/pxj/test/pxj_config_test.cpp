// Tests of the configuration classes: the model, the stream form and the instance
// configuration file on a real folder.
#include "pxj_config.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using PXJ::AgentConfig;
using PXJ::ConfigParser;
using PXJ::ConfigSection;
using PXJ::ConfigWriter;
using PXJ::InstanceConfig;

using Flat = std::vector<std::vector<std::string>>;

// Every instance, section and entry in order, for whole-model comparisons.
Flat flatten(const AgentConfig &config) {
    // Each row starts with its kind, so an instance, a section and an entry cannot compare equal
    // by accident. The instance row holds both the name it is listed under and the one it reports,
    // so a difference between them shows.
    Flat out;
    for (const std::string &name : config.getInstanceNames()) {
        const InstanceConfig *instance = config.getInstance(name);
        out.push_back({"instance", name, instance->getName()});
        for (int i = 0; i < instance->getNumSections(); ++i) {
            const ConfigSection *s = instance->getSection(i);
            out.push_back({"section", s->getName(), s->getID()});
            for (const std::string &key : s->getEntryNames()) {
                std::string value;
                // This check has to be a non-fatal one, because ASSERT returns without a value and
                // so fits only functions that return void.
                EXPECT_TRUE(s->getEntryValue(key, value));
                out.push_back({"entry", key, value});
            }
        }
    }
    return out;
}

// Gives "NAME:ID" for each section in its stored order; without an ID the text ends in the colon,
// as in "AGENT:".
std::vector<std::string> sectionIds(const InstanceConfig &instance) {
    std::vector<std::string> out;
    for (int i = 0; i < instance.getNumSections(); ++i)
        out.push_back(instance.getSection(i)->getName() + ":" + instance.getSection(i)->getID());
    return out;
}

// A file that cannot be opened gives an empty text, so a trace that was never written reads as
// empty. Binary mode leaves line ends as they are.
std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::set<std::string> listDir(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Works out the host part of the file names apart from the library, so a wrong name there shows up
// as a missing file. A host name without a dot is kept whole, because find then gives npos.
std::string shortHost() {
    char buf[300] = {};
    gethostname(buf, sizeof buf - 1);
    std::string host(buf);
    return host.substr(0, host.find('.'));
}

// Texts that every escape rule has to carry through.
const std::vector<std::string> kAwkward = {
    "plain",
    "",
    "back\\slash",
    "colon:here",
    "braces{in}side",
    "brackets[in]side",
    "equals=sign==",
    "ends with backslash\\",
    "line\nbreak\r\nand more\n",
    " leading and trailing blanks ",
    "\ttabs\t",
    " ",
    "\\x5b not an escape \\n",
    std::string("nul\0byte", 8),
    "utf-8 \xc3\xa4\xe2\x82\xac",
    "{AES256:keyfile:a}QUJDRA==",
    "]}{[:=\\",
};

// A small section is looked through and a larger one indexed: across the change (at the
// eighth entry, or by a reservation before or after entries) every entry keeps its place and
// value, a rewrite replaces in place and a missing name stays missing.
TEST(PxjModel, EntriesKeepPlaceAndValueAcrossTheIndex) {
    // reserveBefore is applied to the empty section, reserveAfter once entries exist, and 0 means
    // no reservation. The entry counts stand on both sides of the change to an index.
    struct Case {
        const char *name;
        size_t reserveBefore, reserveAfter, entries;
    } cases[] = {
        {"7, looked through", 0, 0, 7},     {"8, indexed at the last", 0, 0, 8},
        {"40, grown index", 0, 0, 40},      {"reserved 3 then 12", 3, 0, 12},
        {"reserved 64 first", 64, 0, 20},   {"reserve 30 after 5", 0, 30, 5},
        {"reserve 1000 after 9", 0, 1000, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigSection section("S");
        if (c.reserveBefore) section.reserve(c.reserveBefore);
        std::vector<std::string> names;
        // With a later reservation all entries come before it and the second loop adds none: 5 are
        // written, then 30 reserved. Otherwise the entries are split in two parts, 7 into 3 and 4.
        const size_t half = c.reserveAfter ? c.entries : c.entries / 2;
        for (size_t i = 0; i < half; ++i) {
            names.push_back("k" + std::to_string(i));
            ASSERT_TRUE(section.writeEntry(names.back(), "v" + std::to_string(i)));
        }
        if (c.reserveAfter) section.reserve(c.reserveAfter);
        for (size_t i = half; i < c.entries; ++i) {
            names.push_back("k" + std::to_string(i));
            ASSERT_TRUE(section.writeEntry(names.back(), "v" + std::to_string(i)));
        }
        // Rewrites the even-numbered names, so "k2" ends with "w2" while "k1" keeps "v1". The name
        // list must still be the one gathered while adding.
        for (size_t i = 0; i < c.entries; i += 2) ASSERT_TRUE(section.writeEntry(names[i], "w" + std::to_string(i)));
        EXPECT_EQ(section.getEntryNames(), names);
        for (size_t i = 0; i < c.entries; ++i) {
            std::string value;
            ASSERT_TRUE(section.getEntryValue(names[i], value)) << names[i];
            EXPECT_EQ(value, (i % 2 ? "v" : "w") + std::to_string(i));
        }
        std::string value = "untouched";
        // Names start at k0, so the one numbered c.entries was never written. The preset text
        // shows that a failed lookup leaves the output alone.
        EXPECT_FALSE(section.getEntryValue("k" + std::to_string(c.entries), value));
        EXPECT_EQ(value, "untouched");
    }
}

// Builds one instance with repeated section names and takes it apart by name and ID, checking what
// is left after each removal. Section pointers are used after further sections were added, so
// addSection must not invalidate earlier ones.
TEST(PxjModel, SectionsEntriesAndRemoval) {
    InstanceConfig instance("inst");
    ConfigSection *agent = instance.addSection("AGENT");
    ConfigSection *dbA = instance.addSection("DB");
    dbA->setID("A");
    ConfigSection *dbB = instance.addSection("DB");
    dbB->setID("B");
    ConfigSection *dbA2 = instance.addSection("DB");
    dbA2->setID("A");
    instance.addSection("DB"); // the type's defaults, no ID

    EXPECT_TRUE(agent->writeEntry("HOST", "h1"));
    EXPECT_TRUE(agent->writeEntry("PORT", "1"));
    EXPECT_TRUE(agent->writeEntry("HOST", "h2")); // replaced in place, order kept
    EXPECT_FALSE(agent->writeEntry("", "x"));
    EXPECT_EQ(agent->getEntryNames(), (std::vector<std::string>{"HOST", "PORT"}));
    std::string value = "untouched";
    EXPECT_FALSE(agent->getEntryValue("MISSING", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(agent->getEntryValue("HOST", value));
    EXPECT_EQ(value, "h2");

    // Five sections make 4 the last index; a position outside the range gives null.
    EXPECT_EQ(instance.getSection(-1), nullptr);
    EXPECT_EQ(instance.getSection(5), nullptr);
    EXPECT_EQ(sectionIds(instance), (std::vector<std::string>{"AGENT:", "DB:A", "DB:B", "DB:A", "DB:"}));

    // The cases share one instance and run in order, so each left list is the starting point of
    // the next. The lower-case "db" shows that names are matched by case, and the last case
    // repeats the removal before it and must find nothing.
    struct Case {
        const char *name, *id;
        bool removed;
        std::vector<std::string> left;
    } cases[] = {
        {"DB", "C", false, {"AGENT:", "DB:A", "DB:B", "DB:A", "DB:"}},
        {"db", "A", false, {"AGENT:", "DB:A", "DB:B", "DB:A", "DB:"}},
        {"DB", "A", true, {"AGENT:", "DB:B", "DB:"}}, // a repeated section goes whole
        {"DB", "", true, {"AGENT:", "DB:B"}},
        {"DB", "B", true, {"AGENT:"}},
        {"DB", "B", false, {"AGENT:"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ":" + c.id);
        EXPECT_EQ(instance.removeSection(c.name, c.id), c.removed);
        EXPECT_EQ(sectionIds(instance), c.left);
    }
    // An empty ID is no ID.
    agent->setID("X");
    agent->setID("");
    EXPECT_TRUE(instance.removeSection("AGENT", ""));
    EXPECT_EQ(instance.getNumSections(), 0);

    AgentConfig config;
    InstanceConfig *first = config.addInstance("one");
    // Adding a known name hands back the existing instance and makes no second one. The empty text
    // is a valid name as well; the file tests use it for a file without an instance part.
    EXPECT_EQ(config.addInstance("one"), first);
    config.addInstance("");
    EXPECT_EQ(config.getInstanceNames(), (std::vector<std::string>{"one", ""}));
    EXPECT_EQ(config.getInstance("two"), nullptr);
}

TEST(PxjStream, KnownConfigurationGivesTheDocumentedText) {
    AgentConfig config;
    InstanceConfig *instance = config.addInstance("inst1");
    ConfigSection *a = instance->addSection("A");
    a->writeEntry("host", "alpha");
    a->writeEntry("port", "beta");
    ConfigSection *b = instance->addSection("B");
    b->setID("1");
    b->writeEntry("user", "gamma");
    instance->addSection("EMPTY");
    // In names "[" becomes \x5b and not a backslash with the bracket, so the first raw "[" of a
    // line is the one that opens its block. "]" and ":" take a plain backslash: N[1]:x is written
    // N\x5b1\]\:x.
    ConfigSection *odd = instance->addSection("N[1]:x");
    odd->setID("id:[2]");
    // Blanks at the ends of the value are written with a backslash in front, since the reader
    // could otherwise not tell them from layout blanks by eye or rule; the line end becomes \n,
    // which keeps the section on one line.
    odd->writeEntry("k=[v]", " a}b\nc ");
    std::string out = "stale";
    // The old content of out must be replaced, not added to; the empty configuration further down
    // has to clear it in the same way.
    ASSERT_TRUE(ConfigWriter(true).writeStream(&config, out));
    EXPECT_EQ(out,
              "instance=inst1[\n"
              "section=A[{host=alpha}{port=beta}]\n"
              "section=B:1[{user=gamma}]\n"
              "section=EMPTY[]\n"
              "section=N\\x5b1\\]\\:x:id\\:\\x5b2\\][{k\\=[v\\]=\\ a\\}b\\nc\\ }]\n"
              "]\n");

    AgentConfig empty;
    ASSERT_TRUE(ConfigWriter(false).writeStream(&empty, out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(ConfigWriter().writeStream(nullptr, out));
}

// Puts each awkward text in each position where it can stand: section name, section ID, key and
// value. The model must survive a write and a read, and writing the result must give the same
// bytes again.
TEST(PxjStream, EveryTextRoundTrips) {
    AgentConfig config;
    for (const std::string &instanceName : {std::string("main"), std::string("odd [name]: {x}=\n")}) {
        InstanceConfig *instance = config.addInstance(instanceName);
        for (const std::string &name : kAwkward) {
            for (const std::string &id : {std::string(), std::string("ID"), name}) {
                ConfigSection *s = instance->addSection(name);
                s->setID(id);
                for (const std::string &text : kAwkward) {
                    // An empty key is refused, so that text is tried as a value only; the "v"
                    // prefix makes the second key valid for each text.
                    if (!text.empty()) s->writeEntry(text, text);
                    s->writeEntry("v" + text, text);
                }
            }
        }
    }
    std::string stream;
    ASSERT_TRUE(ConfigWriter().writeStream(&config, stream));

    // One block per line, and no header holds a raw "[" before its own.
    size_t lines = 0;
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = stream.substr(start, end - start);
        if (line != "]") {
            size_t eq = line.find('=');
            size_t open = line.find('[');
            ASSERT_NE(open, std::string::npos) << line;
            EXPECT_TRUE(line.rfind("instance=", 0) == 0 || line.rfind("section=", 0) == 0) << line;
            EXPECT_LT(eq, open) << line;
            // The first "[" of a line opens its block: groups or the end follow it.
            EXPECT_TRUE(open + 1 == line.size() || line[open + 1] == '{' || line[open + 1] == ']') << line;
        }
        ++lines;
        start = end + 1;
    }
    // Two instances with 17 names and three IDs each make 102 sections of one line. Each instance
    // adds its header line and its closing "]", so 106 lines are expected; an unescaped line end
    // in a text would raise the count.
    size_t sections = 2 * kAwkward.size() * 3;
    EXPECT_EQ(lines, sections + 2 * 2);

    AgentConfig back;
    std::string error;
    ASSERT_TRUE(ConfigParser::parseConfigFromStream(stream, &back, &error)) << error;
    EXPECT_EQ(flatten(back), flatten(config));
    std::string again;
    ASSERT_TRUE(ConfigWriter().writeStream(&back, again));
    EXPECT_EQ(again, stream);
}

// The reader takes more layouts than the writer makes: blanks and empty lines around blocks, CRLF
// line ends and groups spread over lines. A raw "[" inside a value is accepted too, so {c=x[y}
// gives x[y.
TEST(PxjStream, ReadsWhatAPersonMayWrite) {
    const std::string text = "\r\n  instance=i[\r\n"
                             "section=S:7[ {a=1}\t{b=}\n  {c=x[y} ]\n"
                             "\n"
                             "section=T[\n]\r\n"
                             "]  \n\n"
                             "instance=j[]\n";
    AgentConfig config;
    std::string error;
    ASSERT_TRUE(ConfigParser::parseConfigFromStream(text, &config, &error)) << error;
    EXPECT_EQ(flatten(config), (Flat{{"instance", "i", "i"},
                                     {"section", "S", "7"},
                                     {"entry", "a", "1"},
                                     {"entry", "b", ""},
                                     {"entry", "c", "x[y"},
                                     {"section", "T", ""},
                                     {"instance", "j", "j"}}));
    // A later read replaces the instance of the same name and keeps the others.
    ASSERT_TRUE(ConfigParser::parseConfigFromStream("instance=i[section=U[]]", &config));
    // Instance i stays in front of j although it was replaced, and its old sections S and T are
    // gone. The text just read has no line ends at all, so they are optional between blocks.
    EXPECT_EQ(flatten(config), (Flat{{"instance", "i", "i"}, {"section", "U", ""}, {"instance", "j", "j"}}));
    for (const std::string &nothing : {std::string(), std::string(" \n\t\r\n")}) {
        AgentConfig none;
        EXPECT_TRUE(ConfigParser::parseConfigFromStream(nothing, &none));
        EXPECT_TRUE(none.getInstanceNames().empty());
    }
    EXPECT_FALSE(ConfigParser::parseConfigFromStream("", nullptr));
}

TEST(PxjStream, MalformedStreamsFailWithTheirLine) {
    struct Case {
        const char *name;
        std::string text;
        const char *where; // "line N" expected at the start of the error
        const char *what;  // part of the error
    } cases[] = {
        {"text before", "garbage\ninstance=i[]", "line 1", "expected \"instance=\""},
        {"header cut", "instance=i", "line 1", "ends inside the instance name"},
        {"no instance close", "instance=i[\nsection=A[{k=v}]\n", "line 3", "instance \"]\" is missing"},
        {"no section close", "instance=i[\nsection=A[{k=v}\n", "line 3", "section \"]\" is missing"},
        {"wrong block word", "instance=i[\nsection=A[]\nsektion=B[]\n]", "line 3", "expected \"section=\""},
        {"group without =", "instance=i[\nsection=A[{kv}]\n]", "line 2", "unescaped \"}\" in the key"},
        {"group without }", "instance=i[\nsection=A[{k=v]\n]", "line 2", "unescaped \"]\" in the value"},
        {"empty key", "instance=i[\n\nsection=A[{=v}]\n]", "line 3", "empty key"},
        {"text between groups", "instance=i[\nsection=A[{k=v}x{a=b}]\n]", "line 2", "expected \"{\" or \"]\""},
        {"raw line end in value", "instance=i[\nsection=A[{k=v\nw}]\n]", "line 2", "a line ends inside the value"},
        {"dangling backslash", "instance=i[\nsection=A[{k=v\\", "line 2", "ends the stream in the value"},
        {"backslash line end", "instance=i[\nsection=A[{k=v\\\n}]]", "line 2", "ends the line in the value"},
        {"bad hex escape", "instance=i[\nsection=A[{k=\\x4g}]\n]", "line 2", "two hexadecimal digits"},
        {"short hex escape", "instance=i[section=A[{k=\\x4", "line 1", "two hexadecimal digits"},
        {"raw colon in id", "instance=i[\nsection=A:1:2[]\n]", "line 2", "unescaped \":\" in the section ID"},
        {"raw brace in name", "instance=i[\nsection=A{[]\n]", "line 2", "unescaped \"{\" in the section name"},
        {"raw = in value", "instance=i[\nsection=A[{k=a=b}]\n]", "line 2", "unescaped \"=\" in the value"},
        {"text after", "instance=i[]\n]", "line 2", "expected \"instance=\""},
        {"cut in header", "instance=i[\nsection=A:", "line 2", "ends inside the section ID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config;
        // The kept section sits in instance i, the name the texts use too, so a partly applied
        // read would replace it and show.
        config.addInstance("i")->addSection("KEPT");
        std::string error;
        EXPECT_FALSE(ConfigParser::parseConfigFromStream(c.text, &config, &error));
        // A backward search that starts at 0 can match only at position 0, which makes this a
        // prefix test.
        EXPECT_EQ(error.rfind(std::string(c.where) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
        // Nothing of a faulty stream reaches the model.
        EXPECT_EQ(flatten(config), (Flat{{"instance", "i", "i"}, {"section", "KEPT", ""}}));
    }
}

// Gives each file test its own installation home under /tmp with a config folder, points
// BRENLOWHOME at it and sends error traces to a file there. cfgPath names the expected file, trace
// returns what was logged and fill supplies a sample instance. The environment variable belongs to
// the whole process, so two of these tests must not run in one process at the same time.
class PxjFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/pxj_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        configDir_ = home_ + "/config";
        ASSERT_EQ(mkdir(configDir_.c_str(), 0755), 0);
        setenv("BRENLOWHOME", home_.c_str(), 1);
        trace_ = home_ + "/trace.log";
        std::string traceSetting = "ERROR > " + trace_;
        TRC1_Set(traceSetting.c_str());
    }
    void TearDown() override {
        TRC1_Restore();
        unsetenv("BRENLOWHOME");
        // A test may stop while the folder is read-only, and without write permission there rm
        // could not remove the files in it.
        chmod(configDir_.c_str(), 0755);
        std::string cmd = "rm -rf '" + home_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // With host h, ("xy", "inst1") gives h_xy_inst1.cfg; an empty instance drops its underscore
    // too and gives h_xy.cfg.
    std::string cfgPath(const std::string &pc, const std::string &inst) const {
        return configDir_ + "/" + shortHost() + "_" + pc + (inst.empty() ? "" : "_" + inst) + ".cfg";
    }
    std::string trace() const { return readFile(trace_); }

    // Covers a plain section, two of one name told apart by ID and one of that name without an ID.
    // The note holds a line end and marks of the stream form, and the last port is empty, so these
    // cases pass through a file as well.
    static void fill(InstanceConfig &instance) {
        ConfigSection *agent = instance.addSection("AGENT");
        agent->writeEntry("HOST", "db.example");
        agent->writeEntry("PASSWORD", "{AES256:keyfile:a}c2VjcmV0");
        for (const char *id : {"A", "B"}) {
            ConfigSection *db = instance.addSection("DB");
            db->setID(id);
            db->writeEntry("PORT", std::string("5") + id);
            db->writeEntry("NOTE", "multi\nline: {x}=[y]");
        }
        instance.addSection("DB")->writeEntry("PORT", "");
    }

    std::string home_;
    std::string configDir_;
    std::string trace_;
};

// Writes and reads back three forms of name, one without an instance and one with a blank in it,
// then edits a saved file through the model. The second part depends on the file that the first
// case wrote.
TEST_F(PxjFileTest, WriteThenParseKeepsEverythingInOrder) {
    struct Case {
        const char *pc, *inst;
    } cases[] = {{"xy", "inst1"}, {"xy", ""}, {"zz", "with space"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pc) + "/" + c.inst);
        AgentConfig config;
        fill(*config.addInstance(c.inst));
        ASSERT_TRUE(ConfigWriter(false).writeConfig(&config, c.pc, c.inst)) << trace();
        std::string path = cfgPath(c.pc, c.inst);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        // A file that did not exist before is created for its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string expectedPath;
        ASSERT_TRUE(PXJ::getConfigFilePath(c.pc, c.inst, expectedPath));
        EXPECT_EQ(expectedPath, path);

        AgentConfig back;
        ASSERT_TRUE(ConfigParser::parseConfig(c.pc, c.inst, &back)) << trace();
        EXPECT_EQ(back.getInstanceNames(), std::vector<std::string>{c.inst});
        EXPECT_EQ(flatten(back), flatten(config));
    }
    // The agent's add and remove, saved and read again: order stays that of the file.
    AgentConfig config;
    ASSERT_TRUE(ConfigParser::parseConfig("xy", "inst1", &config));
    InstanceConfig *instance = config.getInstance(config.getInstanceNames()[0]);
    ConfigSection *added = instance->addSection("DB");
    added->setID("C");
    added->writeEntry("PORT", "5C");
    // The file holds AGENT, DB:A, DB:B and a DB without an ID. The added DB:C goes to the end and
    // DB:A drops out, which gives the order expected below.
    EXPECT_TRUE(instance->removeSection("DB", "A"));
    ASSERT_TRUE(ConfigWriter(false).writeConfig(&config, "xy", "inst1"));
    AgentConfig back;
    ASSERT_TRUE(ConfigParser::parseConfig("xy", "inst1", &back));
    EXPECT_EQ(sectionIds(*back.getInstance("inst1")), (std::vector<std::string>{"AGENT:", "DB:B", "DB:", "DB:C"}));
    // Only the files themselves are left: no temporary file behind.
    EXPECT_EQ(listDir(configDir_), (std::set<std::string>{shortHost() + "_xy_inst1.cfg", shortHost() + "_xy.cfg",
                                                          shortHost() + "_zz_with space.cfg"}));
    // The values never reach the trace.
    EXPECT_EQ(trace().find("c2VjcmV0"), std::string::npos);
}

// A file of many keys, some of them written twice, and a section name that repeats: a key
// keeps the place of its first appearance and takes its last value; sections stay as they
// stand, in their order.  Writing back gives the file without the repeated keys, and that
// file reads and writes back unchanged.
TEST_F(PxjFileTest, AFileOfManyKeysReadsAndWritesBackInItsOrder) {
    constexpr int kKeys = 20000;
    std::vector<std::pair<std::string, std::string>> written; // as the file holds them
    for (int i = 0; i < kKeys; ++i) {
        // Neither sorted nor in hash order: the place of each key is the file's.
        const int k = static_cast<int>((static_cast<long long>(i) * 7919) % kKeys);
        // 7919 shares no factor with 20000, so each key number comes up exactly once here: i = 1,
        // 2, 3 give 7919, 15838, 3757.
        written.emplace_back("KEY_" + std::to_string(k), "value " + std::to_string(i));
        // Both orders of a repeat occur. At i = 999, k is 11081 and the extra key is KEY_13243,
        // whose own turn comes later at i = 2997, so "value 2997" is its last value. At i = 6999
        // it is KEY_15243, whose turn was at 997, so "again 6999" is the last.
        if (i % 1000 == 999) written.emplace_back("KEY_" + std::to_string((k * 3) % kKeys), "again " + std::to_string(i));
    }
    std::vector<std::pair<std::string, std::string>> kept; // first place, last value
    std::map<std::string, size_t> place;
    for (const auto &[key, value] : written) {
        // The map remembers each key's slot in kept. kept.size() is the slot about to be filled,
        // so a new key is appended and a known one has its value replaced where it stands.
        auto [at, added] = place.try_emplace(key, kept.size());
        if (added)
            kept.emplace_back(key, value);
        else
            kept[at->second].second = value;
    }
    // The 20 extra writes make 20020 entries for 20000 keys.
    ASSERT_LT(kept.size(), written.size()) << "the file repeats some keys";
    // Joins the groups without escaping, which works because these keys and values hold no marks
    // of the stream form and no blanks at their ends.
    auto block = [](const std::vector<std::pair<std::string, std::string>> &entries) {
        std::string text;
        for (const auto &[key, value] : entries) text += "{" + key + "=" + value + "}";
        return text;
    };
    // KEY_1 stands in all three sections and the last one repeats the name AGENT: equal keys and
    // equal section names must not be merged across blocks.
    const std::string tail = "section=DB:A[{PORT=1}{KEY_1=db}]\nsection=AGENT[{KEY_1=second}]\n]\n";
    writeFile(cfgPath("xy", "i"), "instance=i[\nsection=AGENT[" + block(written) + "]\n" + tail);

    AgentConfig config;
    ASSERT_TRUE(ConfigParser::parseConfig("xy", "i", &config)) << trace();
    const InstanceConfig *instance = config.getInstance("i");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(sectionIds(*instance), (std::vector<std::string>{"AGENT:", "DB:A", "AGENT:"}));
    EXPECT_EQ(instance->getSection(0)->getEntries(), kept);
    std::string value;
    EXPECT_TRUE(instance->getSection(0)->getEntryValue(kept.back().first, value));
    EXPECT_EQ(value, kept.back().second);
    EXPECT_TRUE(instance->getSection(2)->getEntryValue("KEY_1", value));
    EXPECT_EQ(value, "second");

    // The expected output is the input with each repeated key reduced to one group; the sections
    // in tail come back byte for byte. Reading and writing that text once more must change
    // nothing.
    const std::string canonical = "instance=i[\nsection=AGENT[" + block(kept) + "]\n" + tail;
    ASSERT_TRUE(ConfigWriter(false).writeConfig(&config, "xy", "i")) << trace();
    EXPECT_EQ(readFile(cfgPath("xy", "i")), canonical);
    AgentConfig again;
    ASSERT_TRUE(ConfigParser::parseConfig("xy", "i", &again)) << trace();
    EXPECT_EQ(flatten(again), flatten(config));
    ASSERT_TRUE(ConfigWriter(false).writeConfig(&again, "xy", "i")) << trace();
    EXPECT_EQ(readFile(cfgPath("xy", "i")), canonical);
}

TEST_F(PxjFileTest, ReplacingKeepsTheFilesPermissions) {
    AgentConfig config;
    fill(*config.addInstance("i"));
    ASSERT_TRUE(ConfigWriter().writeConfig(&config, "xy", "i"));
    // 0640 differs from the 0600 a new file gets, so the check below can tell kept permissions
    // from default ones.
    ASSERT_EQ(chmod(cfgPath("xy", "i").c_str(), 0640), 0);
    config.getInstance("i")->addSection("MORE");
    ASSERT_TRUE(ConfigWriter().writeConfig(&config, "xy", "i"));
    struct stat st {};
    ASSERT_EQ(stat(cfgPath("xy", "i").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(readFile(cfgPath("xy", "i")).find("section=MORE[]"), std::string::npos);
}

TEST_F(PxjFileTest, FileContentsAsTheyStand) {
    // model is the whole expected state afterwards. An empty file is a valid instance without
    // sections, a file's instance takes the name asked for whatever name it carries, and a refused
    // file leaves the earlier model with its KEPT section.
    struct Case {
        const char *name;
        std::string content;
        bool ok;
        Flat model;
    } cases[] = {
        {"empty file", "", true, {{"instance", "i", "i"}}},
        {"other instance name", "instance=old[section=S[]]", true, {{"instance", "i", "i"}, {"section", "S", ""}}},
        {"two instances", "instance=i[]\ninstance=j[]\n", false, {{"instance", "i", "i"}, {"section", "KEPT", ""}}},
        {"malformed", "instance=i[\nsection=S[{k=v}]\nsection=T[{k}]\n]\n", false,
         {{"instance", "i", "i"}, {"section", "KEPT", ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(cfgPath("xy", "i"), c.content);
        writeFile(trace_, "");
        AgentConfig config;
        config.addInstance("i")->addSection("KEPT");
        EXPECT_EQ(ConfigParser::parseConfig("xy", "i", &config), c.ok);
        EXPECT_EQ(flatten(config), c.model);
        if (!c.ok) {
            EXPECT_NE(trace().find(cfgPath("xy", "i")), std::string::npos) << trace();
        }
    }
    // The malformed file's trace names its line, and not the values around it.
    EXPECT_NE(trace().find(cfgPath("xy", "i") + ", line 3: "), std::string::npos) << trace();
}

// Walks through ways in which a read or a write can fail and requires false each time, with the
// model untouched and no temporary file left. The steps share one folder, so each has to put back
// what the next one relies on.
TEST_F(PxjFileTest, FailuresAreCleanAndTraced) {
    AgentConfig config;
    fill(*config.addInstance("i"));

    // No file yet.
    AgentConfig none;
    EXPECT_FALSE(ConfigParser::parseConfig("xy", "i", &none));
    EXPECT_TRUE(none.getInstanceNames().empty());
    EXPECT_NE(trace().find("cannot read configuration file " + cfgPath("xy", "i")), std::string::npos);

    // Arguments that cannot name a file.
    for (const std::string &pc : {std::string(), std::string("../x"), std::string("a\0b", 3)}) {
        std::string path;
        EXPECT_FALSE(PXJ::getConfigFilePath(pc, "i", path));
        EXPECT_FALSE(ConfigParser::parseConfig(pc, "i", &none));
    }
    // The instance exists under this name, so the write has to fail over the path and not over a
    // missing instance, which the next call tries.
    config.addInstance("../../etc/x");
    EXPECT_FALSE(ConfigWriter().writeConfig(&config, "xy", "../../etc/x"));
    EXPECT_FALSE(ConfigWriter().writeConfig(&config, "xy", "unknown-instance"));
    EXPECT_FALSE(ConfigWriter().writeConfig(nullptr, "xy", "i"));
    EXPECT_FALSE(ConfigParser::parseConfig("xy", "i", nullptr));

    // The target is a folder: the rename fails and the temporary file goes.
    ASSERT_EQ(mkdir(cfgPath("xy", "i").c_str(), 0755), 0);
    // A file cannot be renamed onto a folder, even an empty one. The listing below must then show
    // just that folder.
    EXPECT_FALSE(ConfigWriter().writeConfig(&config, "xy", "i"));
    EXPECT_NE(trace().find("cannot write configuration file " + cfgPath("xy", "i")), std::string::npos);
    EXPECT_EQ(listDir(configDir_), std::set<std::string>{shortHost() + "_xy_i.cfg"});
    rmdir(cfgPath("xy", "i").c_str());

    // An unwritable folder (permissions do not hold for root) and a missing one.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(configDir_.c_str(), 0555), 0);
        EXPECT_FALSE(ConfigWriter().writeConfig(&config, "xy", "i"));
        EXPECT_TRUE(listDir(configDir_).empty());
        ASSERT_EQ(chmod(configDir_.c_str(), 0755), 0);
    }
    // The home is set but does not exist, so a path can be formed and the failure comes from
    // creating the file.
    setenv("BRENLOWHOME", (home_ + "/missing").c_str(), 1);
    EXPECT_FALSE(ConfigWriter().writeConfig(&config, "xy", "i"));
    EXPECT_NE(trace().find("cannot write configuration file " + home_ + "/missing/config/"), std::string::npos);
    EXPECT_NE(trace().find("No such file or directory"), std::string::npos);

    // Without the installation home nothing can be found.
    unsetenv("BRENLOWHOME");
    // Clears earlier messages, so the text found below comes from the two calls that follow.
    writeFile(trace_, "");
    EXPECT_FALSE(ConfigParser::parseConfig("xy", "i", &none));
    EXPECT_FALSE(ConfigWriter().writeConfig(&config, "xy", "i"));
    EXPECT_NE(trace().find("BRENLOWHOME is not set"), std::string::npos) << trace();
    EXPECT_TRUE(none.getInstanceNames().empty());
}

} // namespace

// A section of many entries, names written twice among them, through every growth of its
// index: each name keeps its first place and takes its last value, every one is found, and
// names never written are not.
TEST(PxjConfigSection, ManyEntriesKeepTheirPlacesAndLastValues) {
    PXJ::ConfigSection section("AGENT");
    constexpr int kNames = 50000;
    for (int i = 0; i < kNames; ++i) {
        // 7919 has no factor in common with 50000, so each of the 50000 names is written once by
        // this line's number, in a scattered order.
        const int k = static_cast<int>((static_cast<long long>(i) * 7919) % kNames);
        ASSERT_TRUE(section.writeEntry("KEY_" + std::to_string(k), "first " + std::to_string(i)));
        // Every third step also writes the name with half the number. At i = 3, k is 23757, so
        // KEY_23757 gets "first 3" and KEY_11878 gets "again 3", whether or not that name was
        // written before.
        if (i % 3 == 0) {
            ASSERT_TRUE(section.writeEntry("KEY_" + std::to_string(k / 2), "again " + std::to_string(i)));
        }
    }
    std::map<std::string, std::string> expected; // the last value of each name
    std::vector<std::string> order;               // names in the order first written
    // Replays the writes in the same order on a plain map and list, with the halved name second;
    // that name is skipped at the steps where the loop above did not write it.
    for (int i = 0; i < kNames; ++i) {
        const int k = static_cast<int>((static_cast<long long>(i) * 7919) % kNames);
        for (const std::string &name : {"KEY_" + std::to_string(k), "KEY_" + std::to_string(k / 2)}) {
            if (name != "KEY_" + std::to_string(k) && i % 3 != 0) continue;
            if (!expected.count(name)) order.push_back(name);
            expected[name] = (name == "KEY_" + std::to_string(k) ? "first " : "again ") + std::to_string(i);
        }
    }
    ASSERT_EQ(section.getNumEntries(), static_cast<int>(order.size()));
    const auto &entries = section.getEntries();
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(entries[i].first, order[i]) << i;
        ASSERT_EQ(entries[i].second, expected[order[i]]) << order[i];
        std::string value;
        // Looks each name up as well, because the stored list can be right while the index leads
        // to a wrong entry.
        ASSERT_TRUE(section.getEntryValue(order[i], value)) << order[i];
        ASSERT_EQ(value, expected[order[i]]);
    }
    std::string untouched = "kept";
    // Numbers stop at 49999, so KEY_50000 was never written. "key_1" shows that lookup is
    // case-sensitive, and an empty name is simply not found.
    EXPECT_FALSE(section.getEntryValue("KEY_" + std::to_string(kNames), untouched));
    EXPECT_FALSE(section.getEntryValue("key_1", untouched));
    EXPECT_FALSE(section.getEntryValue("", untouched));
    EXPECT_EQ(untouched, "kept");
    PXJ::ConfigSection empty("E");
    EXPECT_FALSE(empty.getEntryValue("A", untouched));
}
