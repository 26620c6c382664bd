// The configuration map against the real process environment, the real crypto service
// (with a key file in a temporary folder) and the real trace file.
#include "configmap.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "childenv.h"
#include "cry.h"
#include "config_test_helper.h"
#include "environment_keeper.h"
#include "ywn.h"

extern char **environ;

namespace {

using testutil::contents;
using testutil::environmentEntries;
using testutil::freeText;
using testutil::Props;
using testutil::putEnv;
using testutil::readFile;

// The test home, with the key file that CRY_KEY_FILE points at from the first call on.
const std::string &keyDir() {
    // The variable is set once per process; later calls just return the folder and leave
    // CRY_KEY_FILE as it is.
    static bool made = false;
    if (!made) {
        made = true;
        putEnv("CRY_KEY_FILE=" + testutil::home() + "/agent.key");
    }
    return testutil::home();
}

std::string encryptWithKeyDir(const std::string &clear) {
    // encrypt() relies on CRY_KEY_FILE, so the key file has to be in place first, also for a
    // caller outside the fixture.
    keyDir();
    return testutil::encrypt(clear);
}


// Each test gets a new, still empty ConfigMapAgent, which is also the global configMap because the
// free functions under test work on that. The product code is not set here: tests that need
// subnode names call withProductCode().
class ConfigMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the keeper is made: keyDir() sets CRY_KEY_FILE just once per process, so
        // the setting must not belong to the span of a single test.
        keyDir();
        environment_.emplace();
        configMap = new ConfigMapAgent();
        map = configMap;
    }
    void TearDown() override {
        // Deletes through the global pointer and not through map, so a test that replaces the
        // global map must point map at the new one as well.
        delete configMap;
        configMap = nullptr;
        environment_.reset();
    }
    std::optional<testutil::EnvironmentKeeper> environment_;
    // A map with the product code K07, as after start-up.
    void withProductCode() { map->setEnvProperty("ZRB_PRODUCT_CODE", "K07", true, false); }
    // The stored text without decryption; nullopt stands for an absent name and for a null value
    // alike.
    std::optional<std::string> raw(const char *name) {
        const char *v = map->get(name);
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    // "<unset>" keeps a variable that does not exist apart from one that is empty, which is how a
    // property without a value is exported.
    std::string env(const char *name) { return SVC1_GetEnv(name, "<unset>"); }

    ConfigMapAgent *map = nullptr;
};

// Characters that do not pass are dropped, not replaced: "db-1 (prod)" loses the space and both
// brackets and becomes "db-1prod". If nothing passes, the result is an empty string, while null
// stays null. The result is the caller's to free.
TEST(ValidCharFilter, KeepsAlphanumericsAndThreeMarks) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"db-1 (prod)", "db-1prod"}, {"a_b.c-d", "a_b.c-d"}, {"()[] !", ""}, {"", ""}, {"Host:1521/x", "Host1521x"},
    };
    for (const Case &c : cases) EXPECT_EQ(freeText(validCharFilter(c.in)), c.out) << c.in;
    EXPECT_EQ(validCharFilter(nullptr), nullptr);
}

// An untouched map answers from the process environment. The first store switches it to its own
// entries for good, as far as this test follows it: a variable that was readable a moment before
// then gives null.
TEST_F(ConfigMapTest, ReadsTheEnvironmentOnlyUntilTheFirstStore) {
    putEnv("CFGTEST_FROM_ENV=outside");
    EXPECT_FALSE(map->usingLocalMap());
    EXPECT_EQ(freeText(getConfigurationProperty("CFGTEST_FROM_ENV")), "outside");
    map->setConfigurationProperty("CFGTEST_STORED", "inside");
    EXPECT_TRUE(map->usingLocalMap());
    EXPECT_EQ(getConfigurationProperty("CFGTEST_FROM_ENV"), nullptr) << "the environment is no longer consulted";
    EXPECT_EQ(freeText(getConfigurationProperty("CFGTEST_STORED")), "inside");
    EXPECT_EQ(env("CFGTEST_STORED"), "<unset>") << "setConfigurationProperty does not export";
}

// Runs setEnvProperty through its two switches. inMap false exports without storing; mask true
// adds a second property, the name with _ZRB_TRACE and the value "xxx", which getTraceableValue
// then returns in place of the value.
TEST_F(ConfigMapTest, SetEnvPropertyStoresExportsAndMasks) {
    struct Case {
        const char *name;
        const char *value;
        bool inMap;
        bool mask;
        std::optional<std::string> stored; // nullopt: no value (or absent when !inMap)
        std::string exported;
    };
    const Case cases[] = {
        {"CFGTEST_PLAIN", "v1", true, false, "v1", "v1"},
        {"CFGTEST_NOVALUE", nullptr, true, false, std::nullopt, ""},
        {"CFGTEST_ENVONLY", "e1", false, false, std::nullopt, "e1"},
        {"CFGTEST_SECRET", "s3cr3t", true, true, "s3cr3t", "s3cr3t"},
    };
    // A first store ends the reading from the environment, so raw() in the loop tells what the map
    // holds and not what has been exported.
    map->setConfigurationProperty("CFGTEST_FIRST", "x");
    for (const Case &c : cases) {
        map->setEnvProperty(c.name, c.value, c.inMap, c.mask);
        EXPECT_EQ(raw(c.name), c.stored) << c.name;
        EXPECT_EQ(env(c.name), c.exported) << c.name;
        const std::string maskName = std::string(c.name) + "_ZRB_TRACE";
        if (c.mask) {
            EXPECT_EQ(raw(maskName.c_str()), "xxx");
            EXPECT_EQ(env(maskName.c_str()), "xxx");
            EXPECT_STREQ(map->getTraceableValue(c.name, c.value), "xxx");
        } else {
            EXPECT_FALSE(raw(maskName.c_str()).has_value());
            EXPECT_STREQ(map->getTraceableValue(c.name, "shown"), "shown");
        }
    }
    // raw() cannot tell a null value from an absent name, so the clone is used to see that
    // CFGTEST_NOVALUE is present and CFGTEST_ENVONLY is not.
    HashMap *clone = cloneConfigMap();
    const Props all = contents(clone);
    freeConfigMapClone(clone);
    ASSERT_TRUE(all.count("CFGTEST_NOVALUE"));
    EXPECT_FALSE(all.at("CFGTEST_NOVALUE").has_value()) << "a property set to no value keeps its name";
    EXPECT_FALSE(all.count("CFGTEST_ENVONLY"));

    // One call sets two properties: the plain name and the name with the section and two
    // underscores in front.
    map->setEnvPropertyWithSection("MAIN", "CFGTEST_SECT", "sv", true, false);
    EXPECT_EQ(raw("CFGTEST_SECT"), "sv");
    EXPECT_EQ(raw("MAIN__CFGTEST_SECT"), "sv");
    EXPECT_EQ(env("MAIN__CFGTEST_SECT"), "sv");

    map->remove("CFGTEST_PLAIN");
    EXPECT_FALSE(raw("CFGTEST_PLAIN").has_value());
    EXPECT_EQ(env("CFGTEST_PLAIN"), "v1") << "removing from the map leaves the environment alone";
}

// A reader may keep the pointer SVC1_GetEnv gave it while the property changes; the text
// must stay readable (the address sanitizer build turns a freed text into a failure).
TEST_F(ConfigMapTest, ExportedTextsOutliveLaterSettings) {
    map->setEnvProperty("CFGTEST_CHANGING", "first", true, false);
    // A pointer into the environment, not a copy. It must still show "first" after two further
    // settings, although a new look-up already gives "third".
    const char *held = SVC1_GetEnv("CFGTEST_CHANGING", nullptr);
    ASSERT_STREQ(held, "first");
    map->setEnvProperty("CFGTEST_CHANGING", "second", true, false);
    map->setEnvProperty("CFGTEST_CHANGING", "third", true, false);
    EXPECT_STREQ(held, "first");
    EXPECT_EQ(env("CFGTEST_CHANGING"), "third");

    // The second half repeats this under load: one thread keeps reading the text while the main
    // thread replaces it 2000 times. The reader takes no lock, as code that calls SVC1_GetEnv
    // would not.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const char *v = SVC1_GetEnv("CFGTEST_RACING", "");
            // volatile keeps the compiler from dropping a strlen whose result is not used; the
            // read of each character is the point of the loop.
            volatile size_t n = strlen(v);
            (void)n;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        map->lock();
        map->setEnvProperty("CFGTEST_RACING", std::to_string(i).c_str(), true, false);
        map->unlock();
    }
    // Must come before the join, because the reader's loop has no other way to end.
    stop = true;
    reader.join();
    EXPECT_EQ(env("CFGTEST_RACING"), "1999");
}

// The exported text must not belong to the map that exported it. A new map then has to be able to
// replace a variable it did not set itself.
TEST_F(ConfigMapTest, EnvironmentStaysReadableAfterTheMapIsDeleted) {
    map->setEnvProperty("CFGTEST_AFTER_DELETE", "still here", true, false);
    delete configMap;
    configMap = new ConfigMapAgent();
    // The fixture's pointer still holds the deleted map and has to follow the global one.
    map = configMap;
    EXPECT_EQ(env("CFGTEST_AFTER_DELETE"), "still here");
    map->setEnvProperty("CFGTEST_AFTER_DELETE", "replaced", true, false);
    EXPECT_EQ(env("CFGTEST_AFTER_DELETE"), "replaced");
}

// addSection returns the new index when it adds an instance. 0 means that a known repeatable type
// came without an ID and so stands for the defaults; -1, that the type is not repeatable and has
// no ID; -3, that nothing of the ID passed the filter.
TEST_F(ConfigMapTest, AddSectionNamingAndResults) {
    withProductCode();
    // The declaration makes the difference between 0 and -1 for a section without an ID: DB gives
    // 0, MAIN and OTHER give -1. An ID makes a type repeatable without it, as WEB shows.
    map->setHighestSubnodeIndex("DB", 0); // declared repeatable
    struct Case {
        const char *type;
        const char *id;
        int result;
        Props expected; // properties that must hold these values afterwards
        std::vector<std::string> absent;
    };
    // The cases share one map, so the counts carry over from case to case. SECTIONID is stored
    // when the filtered ID differs from the one given: "db-1 (prod)" has one and "plain" has none.
    const Case cases[] = {
        {"DB", "db-1 (prod)", 1,
         {{"K07_DB_IDLABEL_1", "db-1prod"}, {"K07_DB_SECTIONID_1", "db-1 (prod)"}, {"K07_DB_COUNT", "1"}}, {}},
        {"DB", "plain", 2, {{"K07_DB_IDLABEL_2", "plain"}, {"K07_DB_COUNT", "2"}}, {"K07_DB_SECTIONID_2"}},
        {"DB", nullptr, 0, {{"K07_DB_COUNT", "2"}}, {}},
        {"DB", "", 0, {{"K07_DB_COUNT", "2"}}, {}},
        {"DB", "()", -3, {{"K07_DB_COUNT", "2"}}, {"K07_DB_IDLABEL_3"}},
        {"WEB", "w1", 1, {{"K07_WEB_IDLABEL_1", "w1"}, {"K07_WEB_COUNT", "1"}}, {}},
        {"MAIN", nullptr, -1, {}, {"K07_MAIN_COUNT"}},
        {"OTHER", "", -1, {}, {"K07_OTHER_COUNT"}},
    };
    for (const Case &c : cases) {
        const std::string label = std::string(c.type) + ":" + (c.id ? c.id : "(null)");
        EXPECT_EQ(map->addSection(c.type, c.id), c.result) << label;
        for (const auto &[name, value] : c.expected) EXPECT_EQ(raw(name.c_str()), value) << label << " " << name;
        for (const std::string &name : c.absent) EXPECT_FALSE(map->get(name.c_str())) << label << " " << name;
    }
    EXPECT_EQ(env("K07_DB_IDLABEL_1"), "db-1prod");
    // The key asked for is filtered too: "db-1 prod" is not the configured ID, but it also comes
    // down to "db-1prod" and so finds index 1.
    EXPECT_EQ(freeText(getSubnodeIndex("K07", "db-1 prod", "DB")), "1");
    EXPECT_EQ(freeText(getSubnodeIndex("K07", "plain", "DB")), "2");
    EXPECT_EQ(getSubnodeIndex("K07", "nobody", "DB"), nullptr);
    EXPECT_EQ(getSubnodeIndex("K07", "w1", "NOTYPE"), nullptr);
    EXPECT_EQ(getSubnodeIndex("K07", nullptr, "DB"), nullptr);
    // This text is not the caller's to free, unlike the result of getSubnodeKey below. It gives
    // the ID as configured, whereas getSubnodeKey gives the filtered key.
    EXPECT_STREQ(map->getSectionID("DB", 1), "db-1 (prod)");
    EXPECT_STREQ(map->getSectionID("DB", 2), "plain") << "without SECTIONID the key is the ID";
    EXPECT_EQ(freeText(getSubnodeKey("K07", "DB", 1)), "db-1prod");
    EXPECT_EQ(getSubnodeKey("K07", "DB", 7), nullptr);
    // -1 tells an unknown type from one that is declared but has no instances, which gives 0.
    EXPECT_EQ(map->getHighestSubnodeIndex("NOTYPE"), -1);

    // Takes away the label and the section ID only. The count stays at 2, since instance 2 still
    // exists.
    map->removeSection("DB", "db-1 (prod)");
    EXPECT_FALSE(raw("K07_DB_IDLABEL_1"));
    EXPECT_FALSE(raw("K07_DB_SECTIONID_1"));
    EXPECT_EQ(raw("K07_DB_COUNT"), "2");
}

// A look-up tries the instance's own value, then the type's default, then the plain property of
// that name. An empty or null value does not end the search: PORT of "two" is "" and gives the
// default 5000.
TEST_F(ConfigMapTest, SubnodeLookUpFallsBackToDefaultThenPlain) {
    withProductCode();
    map->addSection("DB", "one");
    map->addSection("DB", "two");
    map->setSubnodeProperty("DB", 1, "PORT", "1111", false);
    map->setSubnodeProperty("DB", 2, "PORT", "", false);
    // Index 0 stands for the defaults of the type; the name then ends in _DEFAULT instead of a
    // number.
    map->setSubnodeProperty("DB", 0, "PORT", "5000", false);
    map->setSubnodeProperty("DB", 2, "USER", nullptr, false);
    map->setEnvProperty("USER", "plainuser", true, false);
    EXPECT_EQ(raw("K07_DB_PORT_DEFAULT"), "5000");
    EXPECT_EQ(env("K07_DB_PORT_1"), "1111");

    struct Case {
        const char *name;
        const char *key;
        bool fallback;
        std::string expected;
    };
    // An unknown key has no instance value, so PORT goes straight to the default and USER, which
    // has no default, to the plain property. With fallback off the plain property is not used, and
    // USER of "two" gives null.
    const Case cases[] = {
        {"PORT", "one", true, "1111"},     {"PORT", "two", true, "5000"},       {"PORT", "unknown", true, "5000"},
        {"USER", "two", true, "plainuser"}, {"USER", "two", false, "<null>"},    {"NOSUCH", "one", true, "<null>"},
        {"USER", "unknown", true, "plainuser"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(freeText(getSubnodeConfigurationProperty(c.name, "DB", c.key, c.fallback)), c.expected)
            << c.name << "@" << c.key << (c.fallback ? " with fallback" : " without fallback");
    }
    EXPECT_STREQ(getSubnodeConfigurationPropertyInternal("PORT", "DB", "two"), "5000");
    // Takes the index as text instead of a key; a null index asks for the default directly.
    EXPECT_EQ(freeText(getSubnodeConfigurationVariable("K07", "DB", "PORT", "1")), "1111");
    EXPECT_EQ(freeText(getSubnodeConfigurationVariable("K07", "DB", "PORT", nullptr)), "5000");
}


TEST_F(ConfigMapTest, RemovedInstancesLeaveHolesThatTheNextInstanceFills) {
    withProductCode();
    for (const char *id : {"a", "b", "c"}) map->addSection("DB", id);
    map->setSubnodeProperty("DB", 2, "PORT", "2", true);
    // Removing an instance takes two calls, one for its identity and one for the rest of its
    // properties. The lock around both keeps other users of the lock from seeing it half removed.
    map->lock();
    map->removeSection("DB", "b");
    map->removeSubnodeProperties("DB", 2);
    map->unlock();

    int count = -1;
    char **keys = getSubnodeKeys("DB", &count);
    // ASSERT, because the lines below index the array and must not run with fewer keys.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(keys[0], "a");
    // The list has no gap although index 2 is free: position 1 holds the key of instance 3. A
    // position in this list is therefore not a subnode index.
    EXPECT_STREQ(keys[1], "c");
    for (int i = 0; i < count; ++i) free(keys[i]);
    free(keys);
    EXPECT_EQ(map->getHighestSubnodeIndex("DB"), 3);
    for (const char *name : {"K07_DB_PORT_2", "K07_DB_PORT_2_ZRB_TRACE", "K07_DB_IDLABEL_2"}) {
        EXPECT_FALSE(raw(name)) << name;
        EXPECT_EQ(env(name), "<unset>") << name << ": the variables of a removed instance leave the environment";
    }
    // The lowest free index is taken, not the count plus one, so the count stays 3.
    EXPECT_EQ(map->addSection("DB", "d"), 2) << "the free index is given out again";
    EXPECT_EQ(map->getHighestSubnodeIndex("DB"), 3);
    EXPECT_EQ(freeText(getSubnodeIndex("K07", "d", "DB")), "2");
    // Index 2 had a PORT when "b" held it. If that had stayed, "d" would now read the old
    // instance's value.
    EXPECT_EQ(map->getSubnodeConfigurationVariable("K07", "DB", "PORT", "2", false), nullptr)
        << "the new instance inherits nothing of the old one";

    // Removing the highest instance lowers the count to the highest one left.
    map->removeSubnodeProperties("DB", 3);
    EXPECT_EQ(map->getHighestSubnodeIndex("DB"), 2);
    map->removeSubnodeProperties("DB", 1);
    EXPECT_EQ(map->getHighestSubnodeIndex("DB"), 2) << "instance 2 still holds it";
    // With 3 and 1 already gone, removing 2 leaves no instance, so the count drops from 2 straight
    // to 0 and the next section starts again at 1.
    map->removeSubnodeProperties("DB", 2);
    EXPECT_EQ(map->getHighestSubnodeIndex("DB"), 0);
    EXPECT_EQ(map->addSection("DB", "e"), 1);

    map->setHighestSubnodeIndex("EMPTY", 0);
    // A declared type without instances and a type nobody declared give the same answer: a count
    // of 0 and an array that holds just the closing null. The array still has to be freed.
    for (const char *type : {"EMPTY", "UNDECLARED"}) {
        count = -1;
        keys = getSubnodeKeys(type, &count);
        ASSERT_NE(keys, nullptr) << type;
        EXPECT_EQ(count, 0) << type;
        EXPECT_EQ(keys[0], nullptr) << type;
        free(keys);
    }
}

// Adding and removing a subnode, many times, leaves the map and the environment as they
// were; the count's texts, which come back, are taken again rather than made anew.
TEST_F(ConfigMapTest, AddingAndRemovingASubnodeLeavesEverythingAsItWas) {
    withProductCode();
    map->addSection("DB", "kept");
    map->setSubnodeProperty("DB", 1, "PORT", "1", false);
    // Three states are kept for the comparison at the end: the properties, the environment's
    // entries and the number of texts the map holds for the environment.
    HashMap *before = cloneConfigMap();
    const Props propertiesBefore = contents(before);
    freeConfigMapClone(before);
    const std::vector<std::string> environmentBefore = environmentEntries();
    const size_t textsBefore = map->envTextCountForTest();
    const char *countText = nullptr;
    for (int cycle = 0; cycle < 50; ++cycle) {
        const std::string id = "cycle " + std::to_string(cycle); // a section ID that differs from its key
        map->lock();
        const int index = map->addSection("DB", id.c_str());
        // Index 2 each time: "kept" holds 1, and the index freed by the cycle before is given out
        // again.
        ASSERT_EQ(index, 2) << cycle;
        // The letter changes with the cycle, so a value differs from the one the cycle before gave
        // the same name. The first item is masked as well, so its _ZRB_TRACE companion is created
        // and removed along with it.
        for (int item = 0; item < 20; ++item)
            map->setSubnodeProperty("DB", index, ("ITEM" + std::to_string(item)).c_str(),
                                    std::string(100, static_cast<char>('a' + cycle % 26)).c_str(), item == 0);
        // A default belongs to the type and not to the instance, so it outlives the removal below.
        // That is why SHARED needs its own clean-up at the end.
        map->setSubnodeProperty("DB", 0, "SHARED", "default", false);
        map->removeSection("DB", id.c_str());
        map->removeSubnodeProperties("DB", index);
        map->unlock();
        if (cycle == 0) {
            countText = SVC1_GetEnv("K07_DB_COUNT", nullptr);
            continue;
        }
        // Compares the addresses and not the characters: the count goes up and down in each cycle,
        // and its text must be the very one seen after the first cycle.
        EXPECT_EQ(SVC1_GetEnv("K07_DB_COUNT", nullptr), countText) << cycle;
    }
    // The texts of the removed variables are freed once their grace has passed.
    EXPECT_GT(map->envTextCountForTest(), textsBefore);
    sleep(2);
    // One more store, made after the wait, comes before the count of the texts. It sets the value
    // that is already there and so changes no property.
    map->setSubnodeProperty("DB", 0, "SHARED", "default", false);
    EXPECT_EQ(map->envTextCountForTest(), textsBefore + 2) << "the default's text and the count's other value";
    map->remove("K07_DB_SHARED_DEFAULT");
    HashMap *after = cloneConfigMap();
    EXPECT_EQ(contents(after), propertiesBefore);
    freeConfigMapClone(after);
    std::vector<std::string> environmentAfter = environmentEntries();
    // remove() takes the property out of the map only, so the exported variable is still there and
    // is left out of the comparison by hand.
    std::erase(environmentAfter, "K07_DB_SHARED_DEFAULT=default");
    EXPECT_EQ(environmentAfter, environmentBefore);
}

// Values no child process could be started with are refused: the property keeps its value in
// the map and the environment, and the error trace names it.
TEST_F(ConfigMapTest, ValuesAChildCouldNotStartWithAreRefused) {
    withProductCode();
    const std::string tracePath = keyDir() + "/refusal-trace.log";
    ASSERT_EQ(TRC1_Set(("ERROR > " + tracePath).c_str()), 0);
    map->addSection("DB", "big");
    map->setSubnodeProperty("DB", 1, "HUGE", "small", false);
    // "K07_DB_HUGE_1=" and the value with its NUL: 131072 bytes at most.
    const size_t longest = kChildEnvironmentEntryLimit - strlen("K07_DB_HUGE_1=") - 1;
    EXPECT_TRUE(map->setSubnodeProperty("DB", 1, "HUGE", std::string(longest, 'x').c_str(), false));
    EXPECT_EQ(env("K07_DB_HUGE_1").size(), longest);
    EXPECT_FALSE(map->setSubnodeProperty("DB", 1, "HUGE", std::string(longest + 1, 'y').c_str(), false));
    EXPECT_EQ(raw("K07_DB_HUGE_1")->size(), longest) << "the value before stays";
    EXPECT_EQ(env("K07_DB_HUGE_1").size(), longest);
    // Neither of the two names may be left behind when the value is refused.
    EXPECT_FALSE(map->setEnvPropertyWithSection("MAIN", "CFGTEST_HUGE", std::string(200000, 'z').c_str(), true, false));
    EXPECT_FALSE(raw("CFGTEST_HUGE"));
    EXPECT_FALSE(raw("MAIN__CFGTEST_HUGE"));
    EXPECT_EQ(env("CFGTEST_HUGE"), "<unset>");

    // The environment as a whole: values of 100 kB until the next would pass the bound.
    const size_t bound = childEnvironmentBound();
    int taken = 0;
    // The ASSERT does the counting as well as stopping a loop that never meets the bound. After
    // the loop, taken is the number of the first refused property: if FILL0 to FILL4 were stored,
    // it is 5 and FILL5 is the refused one.
    while (map->setSubnodeProperty("DB", 1, ("FILL" + std::to_string(taken)).c_str(),
                                   std::string(100000, 'f').c_str(), false))
        ASSERT_LT(++taken, 1000);
    EXPECT_GT(taken, 0);
    EXPECT_LE(SVC1_EnvironmentSize(), bound);
    EXPECT_GT(SVC1_EnvironmentSize() + 100000, bound);
    const std::string refusedName = "K07_DB_FILL" + std::to_string(taken) + "_1";
    EXPECT_FALSE(raw(refusedName.c_str()));
    EXPECT_EQ(env(refusedName.c_str()), "<unset>");
    // Right at the bound: a section whose key no longer fits is not added at all.
    const size_t room = bound - SVC1_EnvironmentSize();
    const std::string fillerName = "K07_DB_LAST_1";
    // What an entry costs besides its value: the name, '=' and the NUL, and one pointer in the
    // environment's array. For the 13 characters of K07_DB_LAST_1 and 8-byte pointers that is 13 +
    // 2 + 8 = 23.
    const size_t fillerCost = fillerName.size() + 2 + sizeof(char *);
    // The sizes are unsigned, so without this test a small room would make the subtraction wrap
    // around. With a room of 1000 the value gets 1000 - 23 - 8 = 969 characters, and 8 bytes stay
    // free, too few for another entry.
    if (room > fillerCost + 8) {
        ASSERT_TRUE(map->setSubnodeProperty("DB", 1, "LAST", std::string(room - fillerCost - 8, 'l').c_str(), false));
    }
    // The result for an environment without room. The section must not be half added, so the
    // label, the count and the exported variable are each checked.
    EXPECT_EQ(map->addSection("DB", "no-room"), -4);
    EXPECT_FALSE(raw("K07_DB_IDLABEL_2"));
    EXPECT_EQ(map->getHighestSubnodeIndex("DB"), 1);
    EXPECT_EQ(env("K07_DB_IDLABEL_2"), "<unset>");
    EXPECT_FALSE(map->setSubnodeProperty("DB", 1, "SMALL", "a value", false));
    // A change that shrinks the environment is always taken, and makes room.
    EXPECT_TRUE(map->setSubnodeProperty("DB", 1, "FILL0", "short now", false));
    EXPECT_TRUE(map->setSubnodeProperty("DB", 1, "SMALL", "a value", false));

    // Removing the subnode makes room again.
    map->removeSubnodeProperties("DB", 1);
    // The removal also freed the index, so the new section is number 1 again.
    EXPECT_EQ(map->addSection("DB", "room"), 1);
    TRC1_Restore();
    const std::string trace = readFile(tracePath);
    for (const std::string &named :
         {std::string("Configuration property K07_DB_HUGE_1 is not set: its text"),
          std::string("Configuration property CFGTEST_HUGE is not set: its text"),
          "Configuration property " + refusedName + " is not set: the environment would grow",
          std::string("Section DB ID no-room is not added: the environment would grow")})
        EXPECT_NE(trace.find(named), std::string::npos) << named << "\n" << trace.substr(0, 4000);
}

// Types whose names share a beginning: removing or viewing one never touches the other.
TEST_F(ConfigMapTest, SubnodePropertiesBelongToTheLongestMatchingType) {
    withProductCode();
    map->addSection("DB", "d1");
    map->addSection("DB_X", "x1");
    map->addSection("WEB", "w1");
    map->setSubnodeProperty("DB", 1, "PORT", "db1", true);
    // No section has index 11; the property is there because its name begins like that of instance
    // 1. A removal or view that compared only the start of the index would catch it too.
    map->setSubnodeProperty("DB", 11, "PORT", "db11", false);
    map->setSubnodeProperty("DB", 0, "PORT", "dbdefault", false);
    map->setSubnodeProperty("DB_X", 1, "PORT", "x1", true);
    map->setSubnodeProperty("DB_X", 0, "HOST", "xdefault", false);
    map->setSubnodeProperty("WEB", 1, "PORT", "web1", true);
    map->setEnvProperty("PLAIN", "p", true, false);

    // The per-subnode views.
    HashMap *dbView = cloneConfigMap("d1", "DB", false);
    EXPECT_EQ(contents(dbView), (Props{{"PORT", "db1"}, {"IDLABEL", "d1"}}));
    freeConfigMapClone(dbView);
    HashMap *xView = cloneConfigMap("x1", "DB_X", false);
    // HOST has no value of its own in instance 1 and comes from the type's default.
    EXPECT_EQ(contents(xView), (Props{{"PORT", "x1"}, {"IDLABEL", "x1"}, {"HOST", "xdefault"}}));
    freeConfigMapClone(xView);
    // A key that matches no instance still gets the type's defaults, but no IDLABEL.
    HashMap *unknown = cloneConfigMap("nobody", "DB", false);
    EXPECT_EQ(contents(unknown), (Props{{"PORT", "dbdefault"}}));
    freeConfigMapClone(unknown);

    // With the last argument true the rest of the map is included, and the subnode's properties
    // are laid over it under their short names.
    HashMap *all = cloneConfigMap("d1", "DB", true);
    const Props view = contents(all);
    freeConfigMapClone(all);
    EXPECT_EQ(view.at("PORT"), "db1");
    EXPECT_EQ(view.at("PLAIN"), "p");
    EXPECT_EQ(view.at("K07_DB_X_PORT_1"), "x1") << "another type's property keeps its full name";
    EXPECT_EQ(view.at("K07_WEB_PORT_1"), "web1");
    EXPECT_FALSE(view.count("X_PORT")) << "DB_X's properties are not DB's";
    EXPECT_FALSE(view.count("K07_DB_PORT_11")) << "another instance of the type stays out";
    EXPECT_FALSE(view.count("K07_DB_PORT_1"));

    // Removing instance 1 of DB.
    map->lock();
    map->removeSubnodeProperties("DB", 1);
    map->unlock();
    // What goes is the property of instance 1 with its mask and its label. The default and the
    // count belong to the type and stay, as do instance 11 and the names of DB_X, which also begin
    // with K07_DB_.
    const struct {
        const char *name;
        bool kept;
    } expectations[] = {
        {"K07_DB_PORT_1", false},       {"K07_DB_PORT_1_ZRB_TRACE", false}, {"K07_DB_IDLABEL_1", false},
        {"K07_DB_PORT_11", true},       {"K07_DB_PORT_DEFAULT", true},      {"K07_DB_COUNT", true},
        {"K07_DB_X_PORT_1", true},      {"K07_DB_X_PORT_1_ZRB_TRACE", true}, {"K07_DB_X_IDLABEL_1", true},
        {"K07_WEB_PORT_1", true},       {"K07_WEB_PORT_1_ZRB_TRACE", true},  {"PLAIN", true},
    };
    for (const auto &e : expectations) EXPECT_EQ(map->get(e.name) != nullptr, e.kept) << e.name;

    // And the other way round.
    map->lock();
    // The longer name is the one removed this time; DB's own properties must not go with it.
    map->removeSubnodeProperties("DB_X", 1);
    map->unlock();
    EXPECT_FALSE(raw("K07_DB_X_PORT_1"));
    EXPECT_FALSE(raw("K07_DB_X_IDLABEL_1"));
    EXPECT_TRUE(raw("K07_DB_PORT_11"));
}

// Without a declared DB_X type, K07_DB_X_PORT_1 is DB's property X_PORT of instance 1.
TEST_F(ConfigMapTest, UndeclaredLongerNamesBelongToTheShorterType) {
    withProductCode();
    map->addSection("DB", "d1");
    // The stored name is the same as in the test before, K07_DB_X_PORT_1. What decides its owner
    // is whether a type DB_X is known, not the name itself.
    map->setSubnodeProperty("DB", 1, "X_PORT", "7", false);
    HashMap *view = cloneConfigMap("d1", "DB", false);
    EXPECT_EQ(contents(view).at("X_PORT"), "7");
    freeConfigMapClone(view);
    map->removeSubnodeProperties("DB", 1);
    EXPECT_FALSE(raw("K07_DB_X_PORT_1"));
}

// The map holds the encrypted text throughout; a reader gets a decrypted copy. Traces have to stay
// free of the secret both when it is stored and when it is read.
TEST_F(ConfigMapTest, EncryptedValuesAreDecryptedOnEveryReadAndNeverTraced) {
    withProductCode();
    const std::string secret = "Pa55-w0rd-never-in-trace";
    const std::string stored = encryptWithKeyDir(secret);
    ASSERT_EQ(stored.rfind(ENCRYPTED_PREFIX, 0), 0u);
    EXPECT_TRUE(map->isEncryptedValue(stored.c_str()));
    EXPECT_FALSE(map->isEncryptedValue("plain"));

    const std::string tracePath = keyDir() + "/map-trace.log";
    ASSERT_EQ(TRC1_Set(("ALL > " + tracePath).c_str()), 0);
    map->setEnvProperty("CFGTEST_PASSWORD", stored.c_str(), true, true);
    map->addSection("DB", "d1");
    map->setSubnodeProperty("DB", 1, "PASSWORD", stored.c_str(), true);
    // Carries the prefix that marks an encrypted value, but what follows cannot be decrypted.
    map->setSubnodeProperty("DB", 1, "BROKEN", (std::string(ENCRYPTED_PREFIX) + "bm90IGEgY2lwaGVy").c_str(), false);
    // Read twice, to show that the first read has not changed the stored value or kept the second
    // from working.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(freeText(getConfigurationProperty("CFGTEST_PASSWORD")), secret);
        EXPECT_EQ(freeText(getSubnodeConfigurationProperty("PASSWORD", "DB", "d1")), secret);
    }
    EXPECT_EQ(getSubnodeConfigurationProperty("BROKEN", "DB", "d1"), nullptr) << "an undecryptable value reads as null";
    EXPECT_EQ(raw("K07_DB_BROKEN_1"), std::string(ENCRYPTED_PREFIX) + "bm90IGEgY2lwaGVy") << "and stays stored";
    EXPECT_EQ(raw("CFGTEST_PASSWORD"), stored) << "the map keeps the encrypted form";
    // Writes out the map while tracing is still on, so the checks below cover this listing as well
    // as the single stores and reads.
    map->trace();
    TRC1_Restore();

    const std::string trace = readFile(tracePath);
    EXPECT_NE(trace.find("CFGTEST_PASSWORD=xxx"), std::string::npos);
    EXPECT_NE(trace.find("ERROR: Could not decrypt"), std::string::npos);
    EXPECT_EQ(trace.find(secret), std::string::npos) << "the clear secret reached the trace";
}

// Password and community settings stored in clear (a subnode's too) are masked in traces;
// readers still get them.
TEST_F(ConfigMapTest, PasswordsAndCommunitiesStoredInClearAreNeverTraced) {
    withProductCode();
    const std::string tracePath = keyDir() + "/clear-trace.log";
    ASSERT_EQ(TRC1_Set(("ALL > " + tracePath).c_str()), 0);
    // These are stored with the mask switched off, so the masking seen below comes from the
    // property's name and not from a flag the caller has to remember.
    map->setEnvProperty("SNMP_AUTH_PASSWORD", "clear-pass-1", true, false);
    map->setEnvProperty("SNMP_COMMUNITY", "clear-community-2", true, false);
    map->addSection("DEV", "d1");
    map->setSubnodeProperty("DEV", 1, "SNMP_PRIV_PASSWORD", "clear-pass-3", false);
    map->setSubnodeProperty("DEV", 1, "SNMP_HOST", "host-4", false);
    EXPECT_EQ(freeText(getSubnodeConfigurationVariable("K07", "DEV", "SNMP_PRIV_PASSWORD", "1")), "clear-pass-3");
    // Instance 1 has no community of its own, so the look-up goes on to the plain property; that
    // path must not trace the clear value either.
    EXPECT_EQ(freeText(getSubnodeConfigurationVariable("K07", "DEV", "SNMP_COMMUNITY", "1")), "clear-community-2");
    EXPECT_EQ(freeText(getConfigurationProperty("SNMP_AUTH_PASSWORD")), "clear-pass-1");
    map->trace();
    TRC1_Restore();
    const std::string trace = readFile(tracePath);
    EXPECT_NE(trace.find("SNMP_PRIV_PASSWORD_1=xxx"), std::string::npos) << trace;
    EXPECT_NE(trace.find("host-4"), std::string::npos) << "other values are traced";
    for (const char *secret : {"clear-pass-1", "clear-community-2", "clear-pass-3"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

TEST_F(ConfigMapTest, PlainConfigMapHandsOutStoredText) {
    // The plain ConfigMap gives back a copy of the text as it is, even with the prefix of an
    // encrypted value. Decrypting is what ConfigMapAgent adds; both give null for null.
    ConfigMap plain;
    const std::string stored = std::string(ENCRYPTED_PREFIX) + "abc";
    EXPECT_EQ(freeText(plain.getExternalValue(stored.c_str())), stored);
    EXPECT_EQ(plain.getExternalValue(nullptr), nullptr);
    EXPECT_EQ(map->getExternalValue(nullptr), nullptr);
    EXPECT_EQ(freeText(map->getExternalValue("clear")), "clear");
}

TEST_F(ConfigMapTest, LoadAgentEnvironmentVariable) {
    withProductCode();
    putEnv("CFGTEST_IMPORTED=from outside");
    // The map already holds the product code and no longer looks into the environment, so a value
    // found below must have been copied in by this call. A variable that is not set leaves no
    // entry.
    loadAgentEnvironmentVariable("CFGTEST_IMPORTED");
    EXPECT_EQ(raw("CFGTEST_IMPORTED"), "from outside");
    loadAgentEnvironmentVariable("CFGTEST_NEVER_SET_ANYWHERE");
    EXPECT_FALSE(map->get("CFGTEST_NEVER_SET_ANYWHERE"));
    loadAgentEnvironmentVariable("CFGTEST_IMPORTED"); // again: reads the text the map exported
    EXPECT_EQ(raw("CFGTEST_IMPORTED"), "from outside");
}

TEST(ConfigMapAbsent, AccessorsGiveNullWithoutAMap) {
    // Uses no fixture, since the subject is the time before a map exists. It relies on the
    // fixtures' TearDown having put the global pointer back to null.
    ASSERT_EQ(configMap, nullptr);
    EXPECT_EQ(getConfigurationProperty("X"), nullptr);
    EXPECT_EQ(getSubnodeConfigurationProperty("X", "DB", "k"), nullptr);
    // Starts at 5 so that the 0 below must have been written by the call. Even without a map the
    // caller gets an array to free, and cloneConfigMap gives an empty map, not null.
    int count = 5;
    char **keys = getSubnodeKeys("DB", &count);
    EXPECT_EQ(count, 0);
    free(keys);
    HashMap *clone = cloneConfigMap();
    EXPECT_EQ(clone->getCount(), 0);
    freeConfigMapClone(clone);
}

} // namespace
