// Run-time configuration updates against a real instance file in a temporary $BRENLOWHOME,
// the real crypto service and the real trace: a table of update messages applied and saved,
// then the file read again as a restarted agent reads it.
#include "configupdate.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_test_helper.h"
#include "configfile.h"
#include "configmap.h"
#include "cry.h"
#include "pxj_config.h"
#include "metadata.h"
#include "resultsmanager.h"
#include "subnodemanager.h"
#include "startup.h"
#include "ywn.h"

namespace {

using testutil::decrypt;
using testutil::freeText;
using testutil::home;
using testutil::putEnv;
using testutil::readFile;
using Settings = std::map<std::string, std::string>;

// A group whose flood or filter texts reference the given properties; counts its resets.
class Provider : public ResultsManager {
public:
    // The property names are kept twice: as strings in properties_, from which a subnode copy is
    // built, and as strdup copies in names_, the form getPropertyNames() has to hand out.
    Provider(const char *group, std::vector<std::string> properties, VY_CLIENT_CLASS_TYPE type = VY_PROCESS)
        : ResultsManager("K07", group, type), properties_(std::move(properties)) {
        for (const std::string &p : properties_) names_.add(strdup(p.c_str()));
    }
    // A subnode copy with the master's property names.
    Provider(const Provider *master, const char *subnodeKey)
        : ResultsManager(master, subnodeKey), properties_(master->properties_) {
        for (const std::string &p : properties_) names_.add(strdup(p.c_str()));
    }
    // The strings in names_ came from strdup, so they are given back with free, one by one; master
    // and copy each made their own set, so neither releases the other's.
    ~Provider() override {
        for (int i = 0; i < names_.getCount(); ++i) free(names_.get(i));
    }
    // This list is what ties a group to an update: a test names a property here and then looks at
    // whether changing that property reset the group.
    List *getPropertyNames() override { return &names_; }
    // Counts first, then runs the base class's reset, so the real behaviour stays in place while
    // the tests read the counter.
    void reset() override {
        ++resets;
        ResultsManager::reset();
    }
    void internalCollectData(const char *) override {}
    void printResults() override {}
    const char *getPerfObjectName() override { return getAttributeGroup(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return OBJECT_ACTIVE; }
    int resets = 0;

private:
    std::vector<std::string> properties_;
    List names_;
};

// One line of an update message, with defaults so that a test spells out just the fields it needs.
// Designated initialisers must follow the declaration order, so reordering the fields breaks the
// tables below. The pointers are borrowed: the strings behind them have to live until apply() has
// built its entries.
struct Entry {
    const char *key = nullptr;
    const char *value = nullptr;
    const char *section = nullptr;
    const char *subnode = nullptr;
    const char *type = nullptr;
    bool remove = false;
    bool password = false;
};

// Gives each test the same starting point: an instance file holding AGENT with SITE=lab and DB:db1
// with PORT=1, a configMap loaded from it and an empty queryClassList. Both pointers are globals
// shared with the code under test, which is why TearDown deletes and clears them.
class ConfigUpdates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Decryption is on for the exact value "true". The setting is process-wide, so a test that
        // changes it has to put this value back.
        putEnv("VEV_DECRYPT_PASSWORD=true");
        testutil::startAgentOf("QU", "upd1");
    }
    static void TearDownTestSuite() { testutil::clearRepeatableSections(); }
    // The file has to be written before start(), because start() fills the map from it.
    void SetUp() override {
        ASSERT_TRUE(PXJ::getConfigFilePath("qu", "upd1", path_));
        PXJ::AgentConfig config;
        PXJ::InstanceConfig *instance = config.addInstance("upd1");
        instance->addSection("AGENT")->writeEntry("SITE", "lab");
        PXJ::ConfigSection *db = instance->addSection("DB");
        // The ID makes this the subnode "db1"; file() lists the section as "DB:db1", while AGENT,
        // which has no ID, is listed by its bare name.
        db->setID("db1");
        db->writeEntry("PORT", "1");
        PXJ::ConfigWriter writer(false);
        ASSERT_TRUE(writer.writeConfig(&config, "qu", "upd1"));
        start();
        queryClassList = new VYClientClassList();
    }
    void TearDown() override {
        ListCursor cursor = queryClassList->getClassListCursor();
        cursor.setToFirst();
        while (cursor.hasMoreElements()) {
            auto *object = static_cast<VYClientClass *>(cursor.getCurrentElement());
            // The cursor moves on before the element is removed, so it is not left standing on an
            // entry that has gone from the list.
            cursor.setToNext();
            queryClassList->removeClientClass(object);
        }
        delete queryClassList;
        queryClassList = nullptr;
        delete configMap;
        // Cleared because the next test's start() deletes configMap again; on a null pointer that
        // does nothing.
        configMap = nullptr;
        unlink(path_.c_str());
    }
    // A fresh map loaded from the file, as a (re)started agent loads it.
    void start() {
        // Throwing the old map away is what makes this a restart: a change that was applied but
        // not saved goes with it, and what remains readable has to come from the file.
        delete configMap;
        configMap = new ConfigMapAgent();
        loadAgentConfig();
    }
    // Sends one message through a fresh ConfigUpdate: the table rows become update entries, vars
    // becomes the map of environment variables, and save decides whether the file is to be written
    // as well as the running configuration. No result is returned, so the tests judge an update by
    // the map, the file, the environment and the trace.
    void apply(const std::vector<Entry> &message, bool save, const std::map<std::string, std::string> &vars = {}) {
        List entries;
        for (const Entry &e : message)
            entries.add(newConfigUpdateEntry(e.key, e.value, e.section, e.subnode, e.type, e.remove, e.password));
        HashMap variables;
        for (const auto &[k, v] : vars) variables.put(k.c_str(), v.c_str());
        ConfigUpdate update;
        update.setNewConfigurationProperties(&entries);
        update.setNewEnvironmentVariables(&variables);
        // The entries are freed before the update is applied, so an update that still read the
        // caller's entries at that point would be touching freed memory.
        for (int i = 0; i < entries.getCount(); ++i) freeConfigUpdateEntry(static_cast<ConfigUpdateEntry *>(entries.get(i)));
        update.applyConfigurationChanges(save);
    }
    // Keeps "not set" (nullopt) apart from "set but empty" (an empty string), a difference the
    // tests depend on after a removal. The value returned by getConfigurationProperty belongs to
    // the caller and is freed here.
    static std::optional<std::string> property(const char *name) {
        char *v = getConfigurationProperty(name);
        if (!v) return std::nullopt;
        std::string s = v;
        free(v);
        return s;
    }
    // Same contract as property(), for one subnode of type DB: key is the subnode's ID, such as
    // "db1".
    static std::optional<std::string> subnodeProperty(const char *name, const char *key) {
        char *v = getSubnodeConfigurationProperty(name, "DB", key, false);
        if (!v) return std::nullopt;
        std::string s = v;
        free(v);
        return s;
    }
    // A subnode counts as configured when an index is found for its ID among the DB subnodes; a
    // null index means there is none.
    static bool configured(const char *key) {
        char *index = getSubnodeIndex("KQU", key, "DB");
        free(index);
        return index != nullptr;
    }
    // The sections of the file: "NAME" or "NAME:ID" to entries.
    std::map<std::string, Settings> file() {
        // Parsed anew on each call, so the result shows what is on disk and not what the running
        // map holds. It is returned by value: operator[] on it gives "" for an entry that does not
        // exist and adds it to that copy alone, so steps that must tell a missing entry from an
        // empty one use count().
        PXJ::AgentConfig config;
        EXPECT_TRUE(PXJ::ConfigParser::parseConfig("qu", "upd1", &config));
        std::map<std::string, Settings> out;
        const PXJ::InstanceConfig *instance = config.getInstance("upd1");
        // A missing instance ends the loop at once and gives an empty map.
        for (int i = 0; instance && i < instance->getNumSections(); ++i) {
            const PXJ::ConfigSection *s = instance->getSection(i);
            Settings entries;
            for (const std::string &k : s->getEntryNames()) {
                std::string v;
                s->getEntryValue(k, v);
                entries[k] = v;
            }
            out[s->getID().empty() ? s->getName() : s->getName() + ":" + s->getID()] = entries;
        }
        return out;
    }

    // Full path of the instance file, filled in by SetUp; used for reading the raw bytes and for
    // deleting the file afterwards.
    std::string path_;
};

// The steps build on each other and have to stay in this order: db2 is created by one step, given
// a password by a later one and loses its PORT in another, and the final restart checks the sum of
// them all.
TEST_F(ConfigUpdates, MessagesChangeTheMapAndTheFileAndSurviveARestart) {
    const std::string tracePath = home() + "/update-trace.log";
    unlink(tracePath.c_str());
    // Everything is traced, so that a secret written at any trace level would be found in the file
    // below.
    ASSERT_EQ(TRC1_Set(("ALL > " + tracePath).c_str()), 0);

    struct Step {
        const char *what;
        std::vector<Entry> message;
        bool save;
        std::map<std::string, std::string> vars;
        // Runs right after the step's update. An ASSERT inside one of these lambdas leaves that
        // lambda only; the loop goes on with the next step.
        std::function<void()> check;
    } steps[] = {
        {"a plain set with its section", {{.key = "SITE", .value = "hall", .section = "AGENT"}}, true, {},
         [&] {
             EXPECT_EQ(property("SITE"), "hall");
             EXPECT_EQ(file()["AGENT"]["SITE"], "hall");
         }},
        {"a plain set without a section changes the map only", {{.key = "MODE", .value = "fast"}}, true, {},
         [&] {
             // Without a section there is no place in the file for the entry, so MODE is also gone
             // after the restart at the end of the test.
             EXPECT_EQ(property("MODE"), "fast");
             EXPECT_EQ(file()["AGENT"].count("MODE"), 0u);
         }},
        {"a plain remove", {{.key = "SITE", .section = "AGENT", .remove = true}}, true, {},
         [&] {
             EXPECT_EQ(property("SITE"), std::nullopt);
             // Stops the check here if the variable is missing, since comparing a null pointer as
             // a string would report less clearly what went wrong.
             ASSERT_NE(getenv("SITE"), nullptr);
             EXPECT_STREQ(getenv("SITE"), "") << "the variable stays defined, empty";
             EXPECT_EQ(file()["AGENT"]["SITE"], "");
         }},
        {"a subnode set", {{.key = "PORT", .value = "2", .subnode = "db1", .type = "DB"}}, true, {},
         [&] {
             EXPECT_EQ(subnodeProperty("PORT", "db1"), "2");
             EXPECT_EQ(file()["DB:db1"]["PORT"], "2");
         }},
        {"a subnode set for a new subnode creates it", {{.key = "PORT", .value = "3", .subnode = "db2", .type = "DB"}},
         true, {},
         [&] {
             EXPECT_TRUE(configured("db2"));
             EXPECT_EQ(subnodeProperty("PORT", "db2"), "3");
             EXPECT_EQ(file()["DB:db2"]["PORT"], "3");
         }},
        {"a keyless subnode set creates the instance without a property", {{.value = "x", .subnode = "db3", .type = "DB"}},
         true, {},
         [&] {
             EXPECT_TRUE(configured("db3"));
             EXPECT_EQ(file().count("DB:db3"), 1u);
             EXPECT_TRUE(file()["DB:db3"].empty());
         }},
        {"a keyless plain set is skipped", {{.value = "lost", .section = "AGENT"}}, true, {},
         [&] { EXPECT_EQ(file()["AGENT"].count(""), 0u); }},
        {"a password entry", {{.key = "PASS", .value = "s3cret-pw", .subnode = "db2", .type = "DB", .password = true}},
         true, {},
         [&] {
             // The same password in two forms: readers get clear text, while the file holds a
             // value that starts with the encryption prefix and decrypts to the original.
             EXPECT_EQ(subnodeProperty("PASS", "db2"), "s3cret-pw");
             const std::string stored = file()["DB:db2"]["PASS"];
             EXPECT_EQ(stored.rfind("{AES256:keyfile:a}", 0), 0u) << stored;
             EXPECT_EQ(decrypt(stored), "s3cret-pw");
         }},
        {"a subnode property remove", {{.key = "PORT", .subnode = "db2", .type = "DB", .remove = true}}, true, {},
         [&] {
             // Removal differs by place: the running configuration no longer has the property,
             // while the file keeps the entry with an empty value.
             EXPECT_EQ(subnodeProperty("PORT", "db2"), std::nullopt);
             EXPECT_EQ(file()["DB:db2"]["PORT"], "");
         }},
        {"a keyless subnode remove removes the instance", {{.subnode = "db1", .type = "DB", .remove = true}}, true, {},
         [&] {
             EXPECT_FALSE(configured("db1"));
             EXPECT_EQ(file().count("DB:db1"), 0u);
             // The number at the end is the subnode's index, and db1 held 1 as the first DB
             // section. Both names must be undefined, not just empty, and neither may be taken
             // over by db2 or db3, which are still configured.
             for (const char *name : {"KQU_DB_IDLABEL_1", "KQU_DB_PORT_1"})
                 EXPECT_EQ(getenv(name), nullptr) << name << " left the environment";
         }},
        {"without save only the map changes", {{.key = "SITE", .value = "roof", .section = "AGENT"}}, false, {},
         [&] {
             EXPECT_EQ(property("SITE"), "roof");
             // Still empty from the earlier "plain remove" step, although the map now says "roof".
             EXPECT_EQ(file()["AGENT"]["SITE"], "");
         }},
        {"variables", {}, true, {{"CDP_UPDATE_TOKEN", "tok-value-9"}},
         [&] {
             // A variable from an update can be read in both ways, as a property and from the
             // process environment.
             EXPECT_EQ(property("CDP_UPDATE_TOKEN"), "tok-value-9");
             EXPECT_STREQ(getenv("CDP_UPDATE_TOKEN"), "tok-value-9");
         }},
    };
    for (Step &s : steps) {
        SCOPED_TRACE(s.what);
        // The scoped trace puts the step's description into the failure messages of both the
        // update and its check.
        apply(s.message, s.save, s.vars);
        s.check();
    }
    // Tracing to this file ends before it is read and before the restart, so the searches below
    // cover the updates alone.
    TRC1_Restore();
    const std::string trace = readFile(tracePath);
    EXPECT_EQ(trace.find("s3cret-pw"), std::string::npos) << "the password never reaches the trace";
    EXPECT_EQ(trace.find("tok-value-9"), std::string::npos) << "nor does a variable's value";
    EXPECT_EQ(getenv("CDP_UPDATE_TOKEN_ZRB_TRACE"), nullptr) << "masking exports nothing";
    // Also shows that the trace file was really written; on an empty file the searches for the
    // secrets would pass without proving anything.
    EXPECT_NE(trace.find("a property without a name is not set"), std::string::npos);

    // A restarted agent reads what was saved.
    start();
    EXPECT_FALSE(configured("db1"));
    EXPECT_TRUE(configured("db2"));
    EXPECT_TRUE(configured("db3"));
    EXPECT_EQ(subnodeProperty("PASS", "db2"), "s3cret-pw");
    // An empty saved entry reads back differently by kind: as no value for a subnode property
    // here, but as an empty string for the plain property SITE on the next line.
    EXPECT_EQ(subnodeProperty("PORT", "db2"), std::nullopt) << "saved empty";
    EXPECT_EQ(property("SITE"), "") << "the unsaved change is gone; the saved removal left the entry empty";
    EXPECT_EQ(property("MODE"), std::nullopt);
}

// An update to be saved that the file cannot take (over the file size limit, as on a full
// disk) changes neither the file nor the running configuration; with room again the same
// update is saved and applied.
TEST_F(ConfigUpdates, AnUpdateTheFileCannotTakeChangesNothing) {
    // Reads raw bytes instead of going through the parser, so that a truncated or partly rewritten
    // file would show as a difference.
    auto contents = [&] {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = contents();
    // Far more than the 100 spare bytes allowed below: replacing "lab" with 4096 characters adds
    // 4093 bytes to the file.
    const std::string site(4096, 's');
    const std::vector<Entry> message = {{.key = "SITE", .value = site.c_str(), .section = "AGENT"},
                                        {.key = "PORT", .value = "2", .subnode = "db1", .type = "DB"}};
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit keeps its old value, which is what lets the
    // process raise the soft limit again afterwards.
    small.rlim_cur = before.size() + 100;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN); // a write past the limit fails, not the process
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    apply(message, true);
    // The limit applies to each file this process writes, so it is lifted before anything else
    // happens. The signal handler comes back after that, when a write can no longer run into the
    // lowered limit.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, previous);
    // Both entries must be untouched. PORT=2 alone would have fitted, so this shows that the
    // update is applied as a whole or not at all.
    EXPECT_EQ(property("SITE"), "lab");
    EXPECT_EQ(subnodeProperty("PORT", "db1"), "1");
    EXPECT_EQ(contents(), before);

    apply(message, true);
    EXPECT_EQ(property("SITE"), site);
    EXPECT_EQ(subnodeProperty("PORT", "db1"), "2");
    EXPECT_EQ(file()["AGENT"]["SITE"], site);
    EXPECT_EQ(file()["DB:db1"]["PORT"], "2");
}

TEST_F(ConfigUpdates, WithDecryptionOffAPasswordIsKeptEncryptedInTheMap) {
    putEnv("VEV_DECRYPT_PASSWORD=TRUE"); // not exactly "true": off
    apply({{.key = "SECRET", .value = "clear-pw", .section = "AGENT", .password = true}}, false);
    // Read straight from the map to see the stored form; property() further down goes through the
    // reader that decrypts.
    const char *raw = configMap->get("SECRET");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw).rfind("{AES256:keyfile:a}", 0), 0u);
    EXPECT_EQ(property("SECRET"), "clear-pw") << "readers get clear text";
    const std::string already = raw;
    apply({{.key = "SECRET2", .value = already.c_str(), .section = "AGENT", .password = true}}, false);
    // Identical text means the value was recognised as encrypted already and was not encrypted a
    // second time.
    EXPECT_STREQ(configMap->get("SECRET2"), already.c_str()) << "an encrypted value is stored as it came";
    // Put back for the other tests, which run in the same process.
    putEnv("VEV_DECRYPT_PASSWORD=true");
}

TEST_F(ConfigUpdates, ProvidersAreResetWhenTheirPropertiesChange) {
    // One group for each case: its property is in the message, its property is in no message, or
    // its name matches a variable and not a property.
    Provider uses("Uses_Site", {"SITE"});
    Provider other("Other", {"ELSEWHERE"});
    Provider env("Uses_Var", {"CDP_RESET_VAR"});
    for (Provider *p : {&uses, &other, &env}) queryClassList->addClientClass(p);
    apply({{.key = "SITE", .value = "x", .section = "AGENT"}}, false);
    EXPECT_EQ(uses.resets, 1);
    EXPECT_EQ(other.resets, 0);
    EXPECT_EQ(env.resets, 0);
    // Only variables: no save, the groups that name one are reset.
    apply({}, true, {{"CDP_RESET_VAR", "1"}});
    EXPECT_EQ(env.resets, 1);
    EXPECT_EQ(uses.resets, 1);
    // Saving an update that holds only variables does not carry earlier unsaved changes along:
    // SITE is "x" in the map since the first update, and the file still says "lab".
    EXPECT_EQ(file()["AGENT"]["SITE"], "lab");
    // The list holds pointers to these local objects, so they have to be taken out before the test
    // returns and TearDown walks the list.
    for (Provider *p : {&uses, &other, &env}) queryClassList->removeClientClass(p);
}

// Socket-client groups: those of the client "javaClient" (or "BuilderJavaClient") are reset
// once per update, by its first group, whatever their properties; other clients' never.
TEST_F(ConfigUpdates, OnlyTheJavaClientsGroupsAreResetOncePerUpdate) {
    // Static because the lambda below captures nothing and so cannot reach an ordinary local
    // variable.
    static std::map<ResultsManager *, const char *> clients;
    // java1 and java2 share one client, builder has a client of its own, other belongs to a client
    // that is not restarted, and plain has no client and follows the usual rule of matching
    // properties.
    Provider java1("Java_One", {"SITE"}, VY_CUSTOM);
    Provider java2("Java_Two", {}, VY_CUSTOM);
    Provider builder("Builder_One", {}, VY_CUSTOM);
    Provider other("Other_Client", {"SITE"}, VY_CUSTOM);
    Provider plain("Plain", {"SITE"});
    clients = {{&java1, "javaClient"}, {&java2, "javaClient"}, {&builder, "BuilderJavaClient"}, {&other, "rows"}};
    setClientNameReader([](ResultsManager *provider) -> const char * {
        auto it = clients.find(provider);
        return it == clients.end() ? nullptr : it->second;
    });
    for (Provider *p : {&java1, &java2, &builder, &other, &plain}) queryClassList->addClientClass(p);
    apply({{.key = "SITE", .value = "x", .section = "AGENT"}}, false);
    // The sum is compared because the two groups share one reset per update: one after this
    // update, two after the next, whichever of them receives it.
    EXPECT_EQ(java1.resets + java2.resets, 1);
    EXPECT_EQ(builder.resets, 1);
    EXPECT_EQ(other.resets, 0) << "names a changed property, but its client is not restarted";
    EXPECT_EQ(plain.resets, 1);
    // A property none of them names: the Java clients still reset once each, in a new update.
    apply({{.key = "UNNAMED", .value = "y", .section = "AGENT"}}, false);
    EXPECT_EQ(java1.resets + java2.resets, 2);
    EXPECT_EQ(builder.resets, 2);
    EXPECT_EQ(other.resets, 0);
    EXPECT_EQ(plain.resets, 1);
    for (Provider *p : {&java1, &java2, &builder, &other, &plain}) queryClassList->removeClientClass(p);
    // The reader is process-wide and its table points to locals of this test, so it must not stay
    // installed.
    setClientNameReader(nullptr);
}

// The master names SITE, and so do its two copies. The file configures db1 but not dbX, so a
// change of SITE may reach just the copy for db1.
TEST_F(ConfigUpdates, SubnodeGroupsResetTheCopiesOfConfiguredSubnodesOnly) {
    AttributeGroupMeta meta("K07", "Sessions");
    meta.setSubnodeType(strdup("DB"));
    Provider master("Sessions", {"SITE"});
    master.setAttributeGroupMeta(&meta);
    queryClassList->addClientClass(&master);
    Provider live(&master, "db1");
    Provider gone(&master, "dbX");
    SubnodeManager *manager = SubnodeManager::getSubnodeManager();
    // The manager's table is changed under its lock, here and when the copies are taken out again;
    // the lock is not held while the update is applied.
    SubnodeManager::acquireLock();
    manager->addAGToQueriesEntry("Sessions", &live);
    manager->addAGToQueriesEntry("Sessions", &gone);
    SubnodeManager::releaseLock();
    apply({{.key = "SITE", .value = "x", .section = "AGENT"}}, false);
    EXPECT_EQ(live.resets, 1);
    EXPECT_EQ(gone.resets, 0) << "its subnode is no longer configured";
    EXPECT_EQ(master.resets, 0) << "the master of a subnode group is not reset";
    SubnodeManager::acquireLock();
    // The table refers to local objects, so both copies are removed before they go out of scope.
    manager->removeAGToQueriesEntry("Sessions", &live);
    manager->removeAGToQueriesEntry("Sessions", &gone);
    SubnodeManager::releaseLock();
    queryClassList->removeClientClass(&master);
}

TEST_F(ConfigUpdates, UpdatesAndConfigurationActionsNeverLoseEachOthersChanges) {
    // Each parses, changes and writes the whole file: unserialised, one write would drop
    // the other's change.
    const int rounds = 15;
    // Adds the sections DB:new0 to DB:new14, while the main thread saves K0 to K14 into AGENT of
    // the same file.
    std::thread actions([&] {
        for (int i = 0; i < rounds; ++i) {
            const std::string id = "new" + std::to_string(i);
            // The item list ends with a null pointer.
            const char *items[] = {"PORT=9", nullptr};
            // The caller owns the returned result; it is dropped here because the file is examined
            // at the end instead.
            delete addAgentConfigSection("DB", id.c_str(), items);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        const std::string key = "K" + std::to_string(i);
        apply({{.key = key.c_str(), .value = "v", .section = "AGENT"}}, true);
    }
    // Joined before the file is read, so that the snapshot holds the last write of both threads.
    actions.join();
    std::map<std::string, Settings> saved = file();
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(saved.count("DB:new" + std::to_string(i)), 1u) << i;
        EXPECT_EQ(saved["AGENT"]["K" + std::to_string(i)], "v") << i;
    }
}

} // namespace

// A name that is empty or holds "=" would be exported as A=B=value, setting A: such entries
// are skipped with an error trace naming them, and the rest of the update applies.
TEST_F(ConfigUpdates, NamesHoldingAnEqualsSignAreRefusedAndTheRestApplies) {
    const std::string tracePath = home() + "/equals-trace.log";
    unlink(tracePath.c_str());
    ASSERT_EQ(TRC1_Set(("ERROR > " + tracePath).c_str()), 0);
    // Cleared first, so that a value found later can only have come from the updates below.
    unsetenv("EQA");
    unsetenv("EQV");
    // If exported as it stands, the first entry would become "EQA=B=planted" and set EQA to
    // "B=planted". The good entry and the good variable come after refused ones, which shows that
    // a refusal does not end the update.
    apply({{.key = "EQA=B", .value = "planted"}, {.key = "EQGOOD", .value = "kept"}}, false,
          {{"EQV=W", "planted"}, {"", "empty"}, {"EQENV", "set"}});
    EXPECT_EQ(getenv("EQA"), nullptr);
    EXPECT_EQ(getenv("EQV"), nullptr);
    EXPECT_STREQ(getenv("EQGOOD"), "kept");
    EXPECT_STREQ(getenv("EQENV"), "set");
    EXPECT_EQ(property("EQGOOD"), "kept");
    // A removal leaves its variable defined but empty, so this name would be exported as
    // "EQGOOD=X=" and change EQGOOD to "X=". The value from the first update must survive.
    apply({{.key = "EQGOOD=X", .remove = true}}, false);
    EXPECT_STREQ(getenv("EQGOOD"), "kept");
    // Saved, the refused name stays out of the file too (read back, it would be set).
    apply({{.key = "EQS=B", .value = "planted", .section = "AGENT"}, {.key = "EQSAVED", .value = "kept", .section = "AGENT"}},
          true);
    std::map<std::string, Settings> saved = file();
    EXPECT_EQ(saved["AGENT"]["EQSAVED"], "kept");
    EXPECT_EQ(saved["AGENT"].count("EQS=B"), 0u);
    // Looks for the refused entry in its read-back form as well: a line "EQS=B=planted" split at
    // its first equals sign would show up as the key EQS.
    for (const auto &[key, value] : saved["AGENT"]) EXPECT_TRUE(key != "EQS" && key.find('=') == std::string::npos) << key << "=" << value;
    TRC1_Restore();
    const std::string trace = readFile(tracePath);
    // Each refusal is traced with the full name and the operation that was skipped: set, removed
    // or saved.
    EXPECT_NE(trace.find("'EQA=B' is not set"), std::string::npos) << trace;
    EXPECT_NE(trace.find("'EQV=W' is not set"), std::string::npos) << trace;
    EXPECT_NE(trace.find("'EQGOOD=X' is not removed"), std::string::npos) << trace;
    EXPECT_NE(trace.find("'EQS=B' is not saved"), std::string::npos) << trace;
}
