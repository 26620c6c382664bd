// The instance configuration file against real files in a temporary $BRENLOWHOME, the real
// crypto service with a key file, and the real trace file.
#include "configfile.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configmap.h"
#include "cry.h"
#include "pxj_config.h"
#include "startup.h"
#include "config_test_helper.h"
#include "ywn.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// One section of the instance file as the tests write and compare it. The entries are a vector,
// not a map, so their order in the file takes part in each comparison.
struct Section {
    std::string name;
    std::string id;
    Entries entries;
};

using testutil::contents;
using testutil::decrypt;
using testutil::encrypt;
using testutil::freeText;
using testutil::home;
using testutil::Props;
using testutil::putEnv;
using testutil::readFile;

// The configuration map as plain strings. They are copied out before the clone is freed, so a
// snapshot can be held across a later start() and compared with the new map.
Props snapshot() {
    HashMap *clone = cloneConfigMap();
    Props out = contents(clone);
    freeConfigMapClone(clone);
    return out;
}

// The agent's identity is set once for the suite, because each startAgentOf call adds another "DB"
// to the repeatable sections. The file and the map, by contrast, belong to a single test: SetUp
// begins without a file, and TearDown deletes both.
class ConfigFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testutil::startAgentOf("QX", "inst1");
    }
    static void TearDownTestSuite() { testutil::clearRepeatableSections(); }
    void SetUp() override {
        // The path can be asked for here because SetUpTestSuite has already put the test home in
        // the environment.
        ASSERT_TRUE(PXJ::getConfigFilePath("qx", "inst1", path_));
        unlink(path_.c_str());
        // Set again for each test, since the decryption test below changes it.
        putEnv("VEV_DECRYPT_PASSWORD=true");
    }
    void TearDown() override {
        delete configMap;
        // start() deletes whatever configMap points at, so the pointer must not be left dangling
        // for the next test.
        configMap = nullptr;
        unlink(path_.c_str());
    }

    // Writes the sections through the library in the order given, duplicates and sections without
    // an ID included. Values go in as they stand: a test that wants an encrypted entry has to pass
    // the result of encrypt().
    void writeInstanceFile(const std::vector<Section> &sections) {
        PXJ::AgentConfig config;
        PXJ::InstanceConfig *instance = config.addInstance("inst1");
        for (const Section &s : sections) {
            PXJ::ConfigSection *section = instance->addSection(s.name);
            section->setID(s.id);
            for (const auto &[k, v] : s.entries) section->writeEntry(k, v);
        }
        PXJ::ConfigWriter writer(false);
        ASSERT_TRUE(writer.writeConfig(&config, "qx", "inst1"));
    }
    // A fresh map loaded from the file, as at start-up.
    void start() {
        // At a test's first call this deletes null, which does nothing. A second call in the same
        // test plays a restart: the map is new, but the process environment is not reset here.
        delete configMap;
        configMap = new ConfigMapAgent();
        loadAgentConfig();
    }
    // The sections of the file as it stands now, read back through the library.
    std::vector<Section> fileSections() {
        PXJ::AgentConfig config;
        // EXPECT and not ASSERT, because a gtest ASSERT can stand only in a function that returns
        // void. Without the instance the loop below does not run and the result is empty.
        EXPECT_TRUE(PXJ::ConfigParser::parseConfig("qx", "inst1", &config));
        std::vector<Section> out;
        const PXJ::InstanceConfig *instance = config.getInstance("inst1");
        for (int i = 0; instance != nullptr && i < instance->getNumSections(); ++i) {
            const PXJ::ConfigSection *s = instance->getSection(i);
            Section section{s->getName(), s->getID(), {}};
            for (const std::string &k : s->getEntryNames()) {
                std::string v;
                s->getEntryValue(k, v);
                section.entries.emplace_back(k, v);
            }
            out.push_back(section);
        }
        return out;
    }
    // The result points into the vector passed in, so the caller must keep that vector in a
    // variable for as long as it uses the pointer. The first match wins; null means there is none.
    const Section *fileSection(const std::vector<Section> &sections, const std::string &name, const std::string &id) {
        for (const Section &s : sections)
            if (s.name == name && s.id == id) return &s;
        return nullptr;
    }
    // The value as the map stores it, without decryption. An absent name and a name stored with
    // null both give nullopt; where the difference matters, use snapshot().
    std::optional<std::string> raw(const std::string &name) {
        const char *v = configMap->get(name.c_str());
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }

    std::string path_;
};

// Lets EXPECT_EQ compare sections and whole vectors of them; the same entries in another order
// count as different.
bool operator==(const Section &a, const Section &b) {
    return a.name == b.name && a.id == b.id && a.entries == b.entries;
}

// Compares the whole map and not single names, so a property too many fails the test just as a
// missing one does.
TEST_F(ConfigFileTest, LoadFillsTheMapFromTheFile) {
    const std::string secret = "load-time-secret-42";
    writeInstanceFile({
        {"MAIN",
         "",
         {{"PORT", "1521"}, {"PASSWORD", encrypt(secret)}, {"BAD", std::string(ENCRYPTED_PREFIX) + "AAAA"}}},
        {"DB", "", {{"PORT", "5000"}}},
        {"DB", "A", {{"HOST", "ha"}}},
        {"DB", "B", {{"HOST", "hb"}}},
        {"DB", "A", {{"HOST", "duplicate"}}},
        {"DB", "", {{"USER", "u"}}},
        {"DB", "()", {{"HOST", "invalid"}}},
        {"WEB", "w 1", {{"PORT", "80"}}},
    });
    // The trace is switched on for the load alone and restored straight after it, so that the
    // searches at the end look at what loading wrote.
    const std::string tracePath = home() + "/load-trace.log";
    unlink(tracePath.c_str());
    ASSERT_EQ(TRC1_Set(("ALL > " + tracePath).c_str()), 0);
    start();
    TRC1_Restore();

    // MAIN's entries appear twice, as PORT and as MAIN__PORT. DB sections with an ID get indexes
    // in file order, A 1 and B 2; the second A and "()" take none, so the count is 2. DB sections
    // without an ID give the _DEFAULT values, from both such sections. "w 1" is filtered to "w1",
    // and because the two differ the ID as written is kept in SECTIONID; A and B need no such
    // entry. BAD is missing altogether, as it could not be decrypted.
    const Props expected = {
        {"ZRB_PRODUCT_CODE", "KQX"},
        {"KQX_INSTANCE_NAME", "inst1"},
        {"PORT", "1521"},
        {"MAIN__PORT", "1521"},
        {"PASSWORD", secret},
        {"PASSWORD_ZRB_TRACE", "xxx"},
        {"MAIN__PASSWORD", secret},
        {"MAIN__PASSWORD_ZRB_TRACE", "xxx"},
        {"KQX_DB_COUNT", "2"},
        {"KQX_DB_PORT_DEFAULT", "5000"},
        {"KQX_DB_USER_DEFAULT", "u"},
        {"KQX_DB_IDLABEL_1", "A"},
        {"KQX_DB_HOST_1", "ha"},
        {"KQX_DB_IDLABEL_2", "B"},
        {"KQX_DB_HOST_2", "hb"},
        {"KQX_WEB_COUNT", "1"},
        {"KQX_WEB_IDLABEL_1", "w1"},
        {"KQX_WEB_SECTIONID_1", "w 1"},
        {"KQX_WEB_PORT_1", "80"},
    };
    EXPECT_EQ(snapshot(), expected);
    EXPECT_STREQ(SVC1_GetEnv("KQX_DB_HOST_2", nullptr), "hb") << "children inherit the configuration";
    // Returns a copy that the caller must free, which freeText does.
    EXPECT_EQ(freeText(getConfigurationProperty("PASSWORD")), secret);

    const std::string trace = readFile(tracePath);
    EXPECT_NE(trace.find("section DB ID A is a duplicate, skipping"), std::string::npos);
    EXPECT_NE(trace.find("section ID () is not valid, skipping"), std::string::npos);
    EXPECT_NE(trace.find("ERROR: could not decrypt BAD="), std::string::npos);
    EXPECT_NE(trace.find("PASSWORD=xxx"), std::string::npos);
    EXPECT_EQ(trace.find(secret), std::string::npos) << "the clear secret reached the trace";
}

// A count entry of a subnode type in the file neither gives the next section its index nor
// bounds the look-ups of the type's subnodes: the sections count, and a stored count that
// disagrees with them is traced.  (A stored 100,000,000 made every look-up walk that far.)
TEST_F(ConfigFileTest, TheSectionsGiveTheCountOfASubnodeTypeNotAStoredEntry) {
    // Three kinds of stored count: one that disagrees with its sections, one that agrees, and one
    // whose type has no sections here. LATE repeats the disagreement after the DB sections, so
    // both orders are covered.
    writeInstanceFile({
        {"MAIN", "", {{"KQX_DB_COUNT", "100000000"}, {"KQX_WEB_COUNT", "1"}, {"KQX_OTHER_COUNT", "4"}}},
        {"DB", "A", {{"HOST", "ha"}}},
        {"DB", "B", {{"HOST", "hb"}}},
        {"WEB", "w", {{"PORT", "80"}}},
        {"LATE", "", {{"KQX_DB_COUNT", "7"}}},
    });
    const std::string tracePath = home() + "/count-trace.log";
    unlink(tracePath.c_str());
    ASSERT_EQ(TRC1_Set(("ERROR > " + tracePath).c_str()), 0);
    start();
    TRC1_Restore();

    EXPECT_EQ(raw("KQX_DB_COUNT"), "2");
    EXPECT_EQ(raw("KQX_DB_IDLABEL_1"), "A");
    EXPECT_EQ(raw("KQX_DB_IDLABEL_2"), "B");
    EXPECT_EQ(raw("KQX_WEB_COUNT"), "1");
    EXPECT_EQ(raw("MAIN__KQX_DB_COUNT"), std::nullopt);
    // A count of no subnode type of this agent stays a plain property.
    EXPECT_EQ(raw("KQX_OTHER_COUNT"), "4");
    EXPECT_EQ(raw("MAIN__KQX_OTHER_COUNT"), "4");
    // The index comes back as text. The look-up of "nowhere" has to try the possible indexes
    // before it gives up, and with the count taken from the sections there are two of them.
    EXPECT_EQ(freeText(getSubnodeIndex("KQX", "B", "DB")), "2");
    EXPECT_EQ(freeText(getSubnodeIndex("KQX", "nowhere", "DB")), "<null>");

    const std::string trace = readFile(tracePath);
    // MAIN stands before the DB sections in the file, yet the message already names their final
    // number, 2.
    EXPECT_NE(trace.find("The instance file's entry KQX_DB_COUNT=100000000 in section MAIN is ignored: the count of "
                         "DB subnodes comes from their sections, which give 2"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("KQX_DB_COUNT=7 in section LATE is ignored"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("KQX_WEB_COUNT=1"), std::string::npos) << "a count that agrees is no fault\n" << trace;

    // ADDCONFIG numbers the next subnode after the sections.
    const char *items[] = {"HOST=hc", nullptr};
    // The status belongs to the caller, here through unique_ptr; other tests delete it by hand.
    std::unique_ptr<ConfigOpStatus> added(addAgentConfigSection("DB", "C", items));
    EXPECT_EQ(added->code, CONFIG_TASK_SUCCESS) << added->message;
    EXPECT_EQ(raw("KQX_DB_IDLABEL_3"), "C");
    EXPECT_EQ(raw("KQX_DB_COUNT"), "3");
}

// Decryption at load needs the exact text "true". With another setting the map and the environment
// keep the encrypted form, and getConfigurationProperty decrypts at the time of reading.
TEST_F(ConfigFileTest, DecryptionAtLoadIsOnOnlyForExactlyTrue) {
    const std::string secret = "kept-encrypted";
    const std::string stored = encrypt(secret);
    writeInstanceFile({{"MAIN", "", {{"PASSWORD", stored}}}});
    // Each setting gets a fresh map from the same file, so a value decrypted in one round cannot
    // show up in the next.
    for (const char *setting : {"TRUE", "false", "1", ""}) {
        putEnv(std::string("VEV_DECRYPT_PASSWORD=") + setting);
        start();
        EXPECT_EQ(raw("PASSWORD"), stored) << setting;
        EXPECT_FALSE(raw("PASSWORD_ZRB_TRACE")) << setting;
        EXPECT_EQ(std::string(SVC1_GetEnv("PASSWORD", "")), stored) << "children see the encrypted form";
        EXPECT_EQ(freeText(getConfigurationProperty("PASSWORD")), secret) << "readers still see clear text";
    }
    putEnv("VEV_DECRYPT_PASSWORD=true");
    start();
    EXPECT_EQ(raw("PASSWORD"), secret);
}

// SetUp has removed the file and this test writes none. The exact comparison of the snapshot shows
// that AGENT_REF_FILE went to the environment without entering the map.
TEST_F(ConfigFileTest, WithoutAFileOnlyTheProductCodeIsSet) {
    putEnv("AGENT_REF_FILE=" + home() + "/ref.xml");
    start();
    EXPECT_EQ(snapshot(), (Props{{"ZRB_PRODUCT_CODE", "KQX"}}));
    EXPECT_EQ(std::string(SVC1_GetEnv("AGENT_REF_FILE", "")), home() + "/ref.xml") << "exported, not in the map";
    // Emptied so that the tests after this one do not load with the reference file set.
    putEnv("AGENT_REF_FILE=");

    const char *items[] = {"PORT=1", nullptr};
    // Both calls run, add before remove, before the loop body starts; the body then checks and
    // frees each status.
    for (ConfigOpStatus *status : {addAgentConfigSection("DB", "x", items), removeAgentConfigSection("DB", "x")}) {
        EXPECT_EQ(status->code, CONFIG_TASK_FILE_NOT_OPENED);
        EXPECT_STREQ(status->message, "Configuration file could not be opened.");
        delete status;
    }
    // access() gives 0 when the file exists, so a nonzero result is the wanted one.
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "no file is created";
}

// The cases run in order on one map and one file, and some rely on an earlier one: DB:C succeeds
// first and is then refused as existing. Moving a case changes what the later ones should return.
TEST_F(ConfigFileTest, AddConfigStatusesItemsAndReload) {
    writeInstanceFile({
        {"MAIN", "", {{"PORT", "1521"}}},
        {"DB", "", {{"PORT", "5000"}}},
        {"DB", "A", {{"HOST", "ha"}}},
        {"DB", "B", {{"HOST", "hb"}}},
    });
    start();
    // 300 characters is more than a status message can hold, so these IDs also test the cut.
    // "Section ID " and "Section DB:" are 11 characters each, which leaves room for 188 of the ID
    // in the 199 kept.
    const std::string longValid(300, 'a');
    const std::string longInvalid(300, '#');
    const char *none[] = {nullptr};
    const char *dbItems[] = {"PORT=  5", "NAME", "EMPTY=", "X = 1", "=7", nullptr};
    const char *plainItems[] = {"PORT=9", "FRESH=f", nullptr};
    struct Case {
        const char *type;
        const char *id;
        const char *const *items;
        CONFIG_TASK_RETURN_CODE code;
        std::string message;
    };
    // IDs are compared in their filtered form: "A ()" becomes "A", which exists already. An ID of
    // which nothing remains, such as "()" or the 300 '#', is invalid, and the message then quotes
    // it as it was given.
    const Case cases[] = {
        {nullptr, "x", none, CONFIG_TASK_NO_SECTION_NAME, "Section name was not specified."},
        {"", "x", none, CONFIG_TASK_NO_SECTION_NAME, "Section name was not specified."},
        {"DB", "()", none, CONFIG_TASK_INVALID_SECTION_ID, "Section ID () is not valid."},
        {"DB", longInvalid.c_str(), none, CONFIG_TASK_INVALID_SECTION_ID,
         ("Section ID " + longInvalid).substr(0, 199)},
        {"DB", "A ()", none, CONFIG_TASK_SECTION_EXISTS, "Section DB:A already exists."},
        {"MAIN", nullptr, none, CONFIG_TASK_SECTION_EXISTS, "Section MAIN already exists."},
        {"DB", "C", dbItems, CONFIG_TASK_SUCCESS, "Section successfully added."},
        {"DB", "C", dbItems, CONFIG_TASK_SECTION_EXISTS, "Section DB:C already exists."},
        {"NEWSEC", "", plainItems, CONFIG_TASK_SUCCESS, "Section successfully added."},
        {"DB", longValid.c_str(), none, CONFIG_TASK_SUCCESS, "Section successfully added."},
        {"DB", longValid.c_str(), none, CONFIG_TASK_SECTION_EXISTS,
         ("Section DB:" + longValid).substr(0, 199)},
    };
    for (const Case &c : cases) {
        const std::string label =
            std::string(c.type ? c.type : "(null)") + ":" + std::string(c.id ? c.id : "(null)").substr(0, 20);
        ConfigOpStatus *status = addAgentConfigSection(c.type, c.id, c.items);
        EXPECT_EQ(status->code, c.code) << label;
        EXPECT_EQ(std::string(status->message), c.message) << label;
        EXPECT_LE(strlen(status->message), 199u);
        delete status;
    }

    // The DB:C items: "PORT=  5" gives 5, "X = 1" a property named "X " with 1; the others
    // are skipped.
    EXPECT_EQ(raw("KQX_DB_IDLABEL_3"), "C");
    EXPECT_EQ(raw("KQX_DB_PORT_3"), "5");
    EXPECT_EQ(raw("KQX_DB_X _3"), "1");
    EXPECT_FALSE(raw("KQX_DB_NAME_3"));
    EXPECT_FALSE(raw("KQX_DB_EMPTY_3"));
    // A, B, C and the long ID make 4; the refused calls have taken no index.
    EXPECT_EQ(raw("KQX_DB_COUNT"), "4");
    // NEWSEC is no subnode section: PORT exists already and is not overwritten.
    EXPECT_EQ(raw("PORT"), "1521");
    EXPECT_FALSE(raw("NEWSEC__PORT"));
    EXPECT_EQ(raw("FRESH"), "f");
    EXPECT_EQ(raw("NEWSEC__FRESH"), "f");

    const std::vector<Section> sections = fileSections();
    // Four sections from the start and three added. A refused call leaves no section behind, and
    // new ones are put at the end, which is why positions 4 to 6 can be checked directly.
    ASSERT_EQ(sections.size(), 7u);
    EXPECT_EQ(sections[4], (Section{"DB", "C", {{"PORT", "5"}, {"X ", "1"}}}));
    EXPECT_EQ(sections[5], (Section{"NEWSEC", "", {{"FRESH", "f"}}}));
    EXPECT_EQ(sections[6], (Section{"DB", longValid, {}}));

    // A restart reads back the same configuration.
    const Props live = snapshot();
    start();
    EXPECT_EQ(snapshot(), live);
}

// ADDCONFIG items and instance-file entries become variables of the agent's children (under
// their name and the section's, or in a subnode script's environment): one that would choose
// their code is left out of the map, the environment and the file, with status 41 naming it.
// ADDCONFIG, which outside callers drive, leaves out a property that would choose the code of
// the agent's children.  The instance file as the operator wrote it is loaded whole: whoever
// writes it configures the agent's commands anyway.
TEST_F(ConfigFileTest, AVariableThatChoosesChildCodeIsNotAddedButTheOperatorsFileIsLoaded) {
    // BASH_ENV is a name of the same kind as those refused below, but it comes from the file and
    // is therefore loaded.
    writeInstanceFile({
        {"MAIN", "", {{"PORT", "1521"}, {"BASH_ENV", "/opt/site/profile.sh"}}},
        {"DB", "A", {{"HOST", "ha"}}},
    });
    start();
    EXPECT_EQ(raw("PORT"), "1521");
    EXPECT_EQ(raw("KQX_DB_HOST_1"), "ha");
    EXPECT_EQ(raw("BASH_ENV"), "/opt/site/profile.sh");

    // Two of these items are refused in one call. The message names the first of them, and the one
    // acceptable item is still stored.
    const char *plainItems[] = {"FRESH=f", "JAVA_TOOL_OPTIONS=-javaagent:/tmp/a.jar", "GCONV_PATH=/tmp", nullptr};
    const char *subnodeItems[] = {"HOST=hc", "PERL5OPT=-Mevil", nullptr};
    ConfigOpStatus *status = addAgentConfigSection("NEWSEC", nullptr, plainItems);
    // This status does not mean that the section is missing: it has been added without the refused
    // properties, as the checks on the map and the file below show.
    EXPECT_EQ(status->code, CONFIG_TASK_VALUE_REFUSED);
    EXPECT_STREQ(status->message, "Section added without property JAVA_TOOL_OPTIONS: the variable would choose the "
                                  "code that the agent's child processes run.");
    delete status;
    status = addAgentConfigSection("DB", "C", subnodeItems);
    EXPECT_EQ(status->code, CONFIG_TASK_VALUE_REFUSED);
    EXPECT_NE(std::string(status->message).find("PERL5OPT"), std::string::npos) << status->message;
    delete status;
    EXPECT_EQ(raw("FRESH"), "f");
    EXPECT_EQ(raw("KQX_DB_HOST_2"), "hc");
    // A property can surface under its plain name, its section's name or its subnode's name, so
    // each form in use here is looked for in both the map and the environment.
    for (const char *name : {"JAVA_TOOL_OPTIONS", "NEWSEC__JAVA_TOOL_OPTIONS", "GCONV_PATH", "KQX_DB_PERL5OPT_2"}) {
        EXPECT_FALSE(raw(name)) << name;
        EXPECT_EQ(SVC1_GetEnv(name, nullptr), nullptr) << name;
    }
    const std::vector<Section> sections = fileSections();
    // The two sections from the file and the two added ones.
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[2], (Section{"NEWSEC", "", {{"FRESH", "f"}}}));
    EXPECT_EQ(sections[3], (Section{"DB", "C", {{"HOST", "hc"}}}));
}

// In the map the added password is clear, with the _ZRB_TRACE entry that masks it in traces; in
// the file it is encrypted. HOST, added in the same call, stays plain in both and gets no mask.
TEST_F(ConfigFileTest, AddConfigEncryptsWhatTheFileKeepsEncrypted) {
    writeInstanceFile({
        {"MAIN", "", {{"PASSWORD", encrypt("main-secret")}}},
        {"DB", "A", {{"HOST", "ha"}}},
    });
    start();
    const std::string tracePath = home() + "/add-trace.log";
    unlink(tracePath.c_str());
    ASSERT_EQ(TRC1_Set(("ALL > " + tracePath).c_str()), 0);
    const char *items[] = {"PASSWORD=added-secret-77", "HOST=hb", nullptr};
    ConfigOpStatus *status = addAgentConfigSection("DB", "B", items);
    TRC1_Restore();
    EXPECT_EQ(status->code, CONFIG_TASK_SUCCESS) << status->message;
    delete status;

    EXPECT_EQ(raw("KQX_DB_PASSWORD_2"), "added-secret-77") << "the map holds the clear value";
    EXPECT_EQ(raw("KQX_DB_PASSWORD_2_ZRB_TRACE"), "xxx");
    EXPECT_FALSE(raw("KQX_DB_HOST_2_ZRB_TRACE"));
    const std::vector<Section> sections = fileSections();
    // Points into sections, which therefore has to be a named variable and not a temporary.
    const Section *b = fileSection(sections, "DB", "B");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->entries.size(), 2u);
    EXPECT_EQ(b->entries[0].first, "PASSWORD");
    // rfind with start position 0 can match at the beginning only, so a result of 0 means "starts
    // with the prefix".
    EXPECT_EQ(b->entries[0].second.rfind(ENCRYPTED_PREFIX, 0), 0u);
    EXPECT_EQ(decrypt(b->entries[0].second), "added-secret-77");
    EXPECT_EQ(b->entries[1], (std::pair<std::string, std::string>{"HOST", "hb"}));
    EXPECT_EQ(readFile(path_).find("added-secret-77"), std::string::npos) << "the file holds no clear secret";
    EXPECT_EQ(readFile(tracePath).find("added-secret-77"), std::string::npos) << "the trace holds no clear secret";

    // When the secret cannot be encrypted, nothing changes anywhere.
    const std::string before = readFile(path_);
    const Props mapBefore = snapshot();
    // Without a key file the encryption fails. HOST=hc stands before the password in the list, so
    // the comparisons below also show that an item already handled is not kept when a later one
    // fails.
    putEnv("CRY_KEY_FILE=" + home() + "/no-such.key");
    const char *more[] = {"HOST=hc", "PASSWORD=cannot-encrypt", nullptr};
    status = addAgentConfigSection("DB", "C", more);
    // Put back at once, since the later tests share this process and its environment.
    putEnv("CRY_KEY_FILE=" + home() + "/agent.key");
    EXPECT_EQ(status->code, CONFIG_TASK_ENCRYPT_FAILED);
    EXPECT_STREQ(status->message, "Value of property PASSWORD could not be encrypted.");
    delete status;
    EXPECT_EQ(readFile(path_), before);
    EXPECT_EQ(snapshot(), mapBefore);
}

// The cases again build on each other. "ab" is the filtered form of "a b" and removes that
// section, after which "a b" is no longer found. "WEB" with "c" fails although DB has a "c",
// because the type must match too.
TEST_F(ConfigFileTest, RemoveConfigStatusesAndEffects) {
    writeInstanceFile({
        {"DB", "", {{"PORT", "5000"}}},
        {"DB", "a b", {{"PORT", "1"}}},
        {"DB", "c", {{"PORT", "3"}}},
    });
    start();
    EXPECT_EQ(raw("KQX_DB_SECTIONID_1"), "a b");
    struct Case {
        const char *type;
        const char *id;
        CONFIG_TASK_RETURN_CODE code;
        const char *message;
    };
    const Case cases[] = {
        {"DB", nullptr, CONFIG_TASK_NO_SECTION_ID, "Section ID not specified."},
        {"DB", "", CONFIG_TASK_NO_SECTION_ID, "Section ID not specified."},
        {"DB", "zzz", CONFIG_TASK_SECTION_NOT_FOUND, "Section DB:zzz not found."},
        {"WEB", "c", CONFIG_TASK_SECTION_NOT_FOUND, "Section WEB:c not found."},
        {"DB", "ab", CONFIG_TASK_SUCCESS, "Section successfully removed."},
        {"DB", "a b", CONFIG_TASK_SECTION_NOT_FOUND, "Section DB:a b not found."},
    };
    for (const Case &c : cases) {
        ConfigOpStatus *status = removeAgentConfigSection(c.type, c.id);
        EXPECT_EQ(status->code, c.code) << (c.id ? c.id : "(null)");
        EXPECT_STREQ(status->message, c.message);
        delete status;
    }
    // Index 1 is now a hole. The section "c" keeps index 2 while the agent runs, so its property
    // names stay valid, and the count must stay 2 to cover it.
    EXPECT_FALSE(raw("KQX_DB_IDLABEL_1"));
    EXPECT_FALSE(raw("KQX_DB_SECTIONID_1"));
    EXPECT_FALSE(raw("KQX_DB_PORT_1"));
    EXPECT_EQ(raw("KQX_DB_PORT_2"), "3");
    EXPECT_EQ(raw("KQX_DB_COUNT"), "2") << "the count is not lowered while instance 2 holds it";
    for (const char *name : {"KQX_DB_IDLABEL_1", "KQX_DB_SECTIONID_1", "KQX_DB_PORT_1"})
        EXPECT_EQ(SVC1_GetEnv(name, nullptr), nullptr) << name << " left the environment";
    EXPECT_STREQ(SVC1_GetEnv("KQX_DB_PORT_2", nullptr), "3");
    EXPECT_EQ(fileSections(), (std::vector<Section>{{"DB", "", {{"PORT", "5000"}}}, {"DB", "c", {{"PORT", "3"}}}}))
        << "the section goes by the ID as configured";
    // A restart numbers the sections anew in file order, so "c" moves from index 2 to index 1.
    start();
    EXPECT_EQ(raw("KQX_DB_IDLABEL_1"), "c");
}

// A value no child process could be started with is refused wherever it comes from: at load
// it is left out with the rest of its section loaded; from ADDCONFIG it is left out of the map,
// the environment and the file, and the status names it.
TEST_F(ConfigFileTest, ValuesTooLongForAChildAreLeftOut) {
    // Longer than the 131072 bytes that one environment entry may take, name and final NUL
    // included.
    const std::string huge(140000, 'h');
    // NARROW follows the refused WIDE in the same section, to show that loading goes on after a
    // refusal.
    writeInstanceFile({{"DB", "A", {{"HOST", "ha"}, {"HUGE", huge}}}, {"MAIN", "", {{"WIDE", huge}, {"NARROW", "n"}}}});
    start();
    EXPECT_EQ(raw("KQX_DB_HOST_1"), "ha");
    EXPECT_FALSE(raw("KQX_DB_HUGE_1"));
    EXPECT_EQ(SVC1_GetEnv("KQX_DB_HUGE_1", nullptr), nullptr);
    EXPECT_FALSE(raw("WIDE"));
    EXPECT_FALSE(raw("MAIN__WIDE"));
    EXPECT_EQ(raw("NARROW"), "n");

    const std::string item = "HUGE=" + huge;
    // The refused item stands between two good ones, so both the items before it and those after
    // it are seen to survive. The array holds pointers only; item must outlive the call.
    const char *items[] = {"SMALL=s", item.c_str(), "AFTER=a", nullptr};
    std::unique_ptr<ConfigOpStatus> status(addAgentConfigSection("DB", "B", items));
    EXPECT_EQ(status->code, CONFIG_TASK_VALUE_REFUSED);
    EXPECT_STREQ(status->message,
                 "Section added without property HUGE: the environment of child processes has no room for it.");
    EXPECT_EQ(raw("KQX_DB_SMALL_2"), "s");
    EXPECT_EQ(raw("KQX_DB_AFTER_2"), "a");
    EXPECT_FALSE(raw("KQX_DB_HUGE_2"));
    EXPECT_EQ(SVC1_GetEnv("KQX_DB_HUGE_2", nullptr), nullptr);
    const std::vector<Section> sections = fileSections();
    const Section *b = fileSection(sections, "DB", "B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->entries, (Entries{{"SMALL", "s"}, {"AFTER", "a"}}));
    const Section *a = fileSection(sections, "DB", "A");
    ASSERT_NE(a, nullptr);
    // Adding DB:B changed the file, yet A still has both HOST and HUGE: a value refused at load is
    // kept out of the map but is not dropped from the file.
    EXPECT_EQ(a->entries.size(), 2u) << "what the file held stays in it";
}

// Two take actions at the same moment: each change lands, none overwrites the other.
TEST_F(ConfigFileTest, ConcurrentChangesAllReachTheFile) {
    writeInstanceFile({{"DB", "", {}}});
    start();
    constexpr int kPerThread = 8;
    // The thread number is part of each ID, as in "t1_0" and "t2_0", so no two calls ask for the
    // same section and each one must succeed.
    auto adder = [](int thread) {
        for (int k = 0; k < kPerThread; ++k) {
            const std::string id = "t" + std::to_string(thread) + "_" + std::to_string(k);
            const std::string item = "OWNER=" + id;
            const char *items[] = {item.c_str(), nullptr};
            ConfigOpStatus *status = addAgentConfigSection("DB", id.c_str(), items);
            EXPECT_EQ(status->code, CONFIG_TASK_SUCCESS) << status->message;
            delete status;
        }
    };
    std::thread first(adder, 1);
    std::thread second(adder, 2);
    // Both threads must be finished before the file is read, or the counts below could be taken
    // too early.
    first.join();
    second.join();
    const std::vector<Section> sections = fileSections();
    // The default DB section from the start plus 2 times 8 added ones: 17 in the file. The default
    // section has no index, so the count in the map is 16.
    EXPECT_EQ(sections.size(), 1u + 2 * kPerThread);
    for (int thread = 1; thread <= 2; ++thread)
        for (int k = 0; k < kPerThread; ++k) {
            const std::string id = "t" + std::to_string(thread) + "_" + std::to_string(k);
            EXPECT_NE(fileSection(sections, "DB", id), nullptr) << id;
        }
    EXPECT_EQ(raw("KQX_DB_COUNT"), std::to_string(2 * kPerThread));
}

// The message is cut without a change to the code, and a null text becomes an empty message, so
// readers can use the message without a null check.
TEST(ConfigOpStatus, KeepsAtMost199Characters) {
    const std::string text(250, 'm');
    ConfigOpStatus cut(CONFIG_TASK_SECTION_EXISTS, text.c_str());
    EXPECT_EQ(strlen(cut.message), 199u);
    ConfigOpStatus empty(CONFIG_TASK_NO_ARGUMENTS, nullptr);
    EXPECT_STREQ(empty.message, "");
    EXPECT_EQ(empty.code, CONFIG_TASK_NO_ARGUMENTS);
}

} // namespace
