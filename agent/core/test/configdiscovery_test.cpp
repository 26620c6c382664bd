// The configuration discovery group: rows from the configured sections of its subnode type,
// file discovery, validation, and what the subnode manager makes of the rows.
#include "configdiscovery.h"

#include "applparsers.h"
#include "configfile.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "metadata.h"
#include "queryclasses.h"
#include "startup.h"
#include "subnodemanager.h"
#include "subnodetest.h"

#include "agf_subnodes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// Runs a configuration discovery group through real collections and checks its rows, its error
// codes and what the subnode manager and registry make of them. A test calls load() to read the
// agent description, changes the shared configuration map or the profile directory, collects, and
// reads the result back through rows() or keys(). The map, the metadata, the query class list, the
// subnode manager and the registry belong to the whole process, so SetUp and TearDown clean them
// around each test and two tests must not run at the same time in one process.
XMLConfigParser *configDiscoveryTestParsers[] = {&applicationXMLConfigParser, &metadataXMLConfigParser,
                                                 &agentEnvironmentXMLConfigParser, &configDiscoveryXMLParser};

using querytest::Cell;
using querytest::ScopedEnv;
using subnodetest::SubnodeTestProvider;

namespace {

using Row = std::map<std::string, std::string>;

class ConfigDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique suffix over the X characters in place, so the template has to
        // be a writable array and not a string literal.
        char pattern[] = "/tmp/cdp-discovery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The registry is a singleton: an entry left by an earlier test would satisfy a contains()
        // check here.
        agf::SubnodeRegistry::instance().clear();
        queryClassList = new VYClientClassList();
        // The process's manager, with the initial node state up whatever a test sets later.
        ScopedEnv up("VEV_DP_INITIAL_CONFIG_DISCOVERY_NODE_STATE", nullptr);
        SubnodeManager::getSubnodeManager();
    }
    void load() {
        // The directory itself is not created here. writeProfile() makes it on first use, which
        // lets a test collect while it is still missing.
        ScopedEnv where("CDP_DISCOVERY_DIR", (dir_ + "/profiles").c_str());
        ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/configdiscovery/agent.xml"));
        // dynamic_cast passes a null pointer through, so the one check below covers both a group
        // that is not in the list and one of another class.
        group_ = dynamic_cast<ConfigDiscoveryQueryClass *>(queryClassList->getClientClass("Config_Discovery"));
        ASSERT_NE(group_, nullptr);
        link(group_);
    }
    // Takes the shared state down from its users to what they use: subnodes first, then the query
    // classes, their metadata, and the configuration map last.
    void TearDown() override {
        if (SubnodeManager *m = SubnodeManager::existingSubnodeManager()) m->releaseAllSubnodes();
        agf::SubnodeRegistry::instance().clear();
        deleteAllQueryClasses();
        deleteAllAttributeGroupMeta();
        delete configMap;
        configMap = nullptr;
        // The entries were allocated one by one, so they are freed before clear() drops the
        // pointers to them.
        for (int i = 0; i < repeatableSections.getCount(); ++i) free(repeatableSections.get(i));
        repeatableSections.clear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Ties a query class and its metadata together in both directions. The group must be in the
    // loaded description, because the looked-up pointer is used at once.
    static void link(VYClientClass *object) {
        auto *meta = static_cast<AttributeGroupMeta *>(metaMap.get(object->getAttributeGroup()));
        meta->setQuery(object);
        object->setAttributeGroupMeta(meta);
    }
    // Adds a DB section under one hold of the map's lock, so that another user of the lock sees
    // the section together with its profile. Without a profile the PROFILE property stays unset
    // and the row reports "Unknown" as its file.
    static void configure(const char *key, const char *profile = nullptr) {
        configMap->lock();
        const int index = configMap->addSection("DB", key);
        if (profile) configMap->setSubnodeProperty("DB", index, "PROFILE", profile, false);
        configMap->unlock();
    }
    // The result of mkdir is ignored because later calls find the directory already there. The
    // stream closes on return, so the next collection reads a complete file.
    void writeProfile(const std::string &name, const std::string &description) {
        mkdir((dir_ + "/profiles").c_str(), 0700);
        std::ofstream out(dir_ + "/profiles/" + name);
        out << "SubnodeDescription=" << description << "\n";
    }
    // Copies the current rows into maps from attribute name to text, holding the results lock for
    // the whole walk so that no collection replaces the rows under the cursor.
    std::vector<Row> rows() {
        std::vector<Row> out;
        group_->acquireResultsLock();
        ListCursor c = group_->getResultInstanceListCursor();
        for (c.setToFirst(); c.hasMoreElements(); c.setToNext()) {
            Row row;
            auto *r = static_cast<ResultInstance *>(c.getCurrentElement());
            ListCursor cells = r->getResultMetricList();
            for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
                auto *cell = static_cast<ResultMetric *>(cells.getCurrentElement());
                UTF8String *text = cell->toUTF8String();
                // A cell without text becomes an empty string, since building a std::string from a
                // null pointer is undefined.
                row[cell->getPortrexMetricName()] = text && text->getUTF8Value() ? text->getUTF8Value() : "";
                // The conversion may return the cell's own string or a new one. Comparing the
                // pointers tells them apart, and just the new one is deleted here.
                if (text != cell->getUTF8StringData()) delete text;
            }
            out.push_back(row);
        }
        group_->releaseResultsLock();
        return out;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        // operator[] needs a non-const row and yields an empty key if the column is absent, so a
        // missing Subnode_Key shows up as "" in the comparison.
        for (Row &r : rows()) out.push_back(r["Subnode_Key"]);
        return out;
    }

    std::string dir_;
    ConfigDiscoveryQueryClass *group_ = nullptr;
};

TEST_F(ConfigDiscovery, OneRowPerConfiguredSubnodeInSectionOrder) {
    load();
    EXPECT_EQ(group_->getObjectType(), VY_CONFIG_DISCOVERY);
    group_->collectData("r1");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(group_->getPerfErrorCode(), NO_INSTANCES_RETURNED);

    // This file adds no row of its own: three sections give three rows. It is read because db1
    // names its path.
    writeProfile("spare.txt", "not a profile");
    // The keys are added out of alphabetical order, so that the expected db3, db1, db2 can come
    // from section order but not from sorting.
    configure("db3");
    configure("db1", (dir_ + "/profiles/spare.txt").c_str());
    configure("db2", (dir_ + "/profiles/missing").c_str());
    group_->collectData("r2");
    const std::vector<Row> r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"db3", "db1", "db2"}));
    const Row expected = {{"Subnode_Key", "db3"},         {"Subnode_Type", "DB"},
                          {"Subnode_Affinity", "%K07.DYNAMIC"}, {"Subnode_Version", "02.03.00"},
                          {"Subnode_Status", "ONLINE"},   {"Subnode_MSN", "07:db3:DB"},
                          {"Subnode_Resource_Name", "db3"}, {"Subnode_Config_File", "Unknown"},
                          {"Subnode_Description", "none"}};
    // Whole maps are compared, so an attribute too many or too few fails as well as a wrong value.
    EXPECT_EQ(r[0], expected);
    EXPECT_EQ(r[1].at("Subnode_Config_File"), dir_ + "/profiles/spare.txt");
    EXPECT_EQ(r[1].at("Subnode_Description"), "not a profile");
    EXPECT_EQ(r[2].at("Subnode_Description"), "none") << "an unreadable file";
    EXPECT_EQ(group_->getPerfErrorCode(), OBJECT_ACTIVE);
}

TEST_F(ConfigDiscovery, AFileDroppedIntoTheDirectoryAddsASubnodeInTheSameCollection) {
    load();
    configure("db1");
    group_->collectData("r1");
    EXPECT_EQ(keys(), std::vector<std::string>{"db1"});
    EXPECT_NE(group_->getLastFileDiscoveryError(), 0) << "the directory does not exist yet";
    const int firstError = group_->getLastFileDiscoveryError();
    group_->collectData("r2");
    EXPECT_EQ(group_->getLastFileDiscoveryError(), firstError) << "a repeated failure keeps its code";

    writeProfile("sales.prof", "Sales database");
    writeProfile("notes.txt", "no match");
    group_->collectData("r3");
    EXPECT_EQ(keys(), (std::vector<std::string>{"db1", "sales"}));
    const Row sales = rows()[1];
    EXPECT_EQ(sales.at("Subnode_Config_File"), dir_ + "/profiles/sales.prof");
    EXPECT_EQ(sales.at("Subnode_Description"), "Sales database");

    // File discovery only adds: the subnode stays when its file goes.
    remove((dir_ + "/profiles/sales.prof").c_str());
    group_->collectData("r4");
    EXPECT_EQ(keys(), (std::vector<std::string>{"db1", "sales"}));

    // The configuration knows the discovered subnode although the instance file does not:
    // adding a section with its key is refused instead of making a second instance.
    // An instance file the action can read, without the discovered subnode.
    mkdir((dir_ + "/config").c_str(), 0700);
    char host[256] = {};
    // The length passed is one less than the zeroed buffer, which keeps a terminator even when the
    // host name is cut.
    gethostname(host, sizeof host - 1);
    std::string shortHost = host;
    // Without a dot, find returns npos and substr keeps the whole name.
    shortHost = shortHost.substr(0, shortHost.find('.'));
    std::string pc = shortProductCode;
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char &ch : pc) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    {
        // The inner block closes the stream, so the file is fully written before
        // addAgentConfigSection() looks for it.
        std::ofstream cfg(dir_ + "/config/" + shortHost + "_" + pc + ".cfg");
        cfg << "instance=test[\nsection=AGENT[{SITE=lab}]\n]\n";
    }
    ScopedEnv home("BRENLOWHOME", dir_.c_str());
    const char *items[] = {"PORT=1", nullptr};
    std::unique_ptr<ConfigOpStatus> status(addAgentConfigSection("DB", "sales", items));
    EXPECT_EQ(status->code, CONFIG_TASK_SECTION_EXISTS) << status->message;
    int count = 0;
    char **all = getSubnodeKeys("DB", &count);
    // Still db1 and sales: the refused section left no second entry.
    EXPECT_EQ(count, 2);
    ConfigDiscoveryQueryClass::freeSubnodeLabels(all, count);
}

TEST_F(ConfigDiscovery, WithValidationANewSubnodeIsOfflineUntilItsCopyCollected) {
    ScopedEnv validate("VEV_DP_VALIDATE_SUBNODE_DATA_COLLECTION", "true");
    load();
    auto *tablespace = new SubnodeTestProvider("Tablespace");
    tablespace->addAttribute("Name", STRING_DATA);
    tablespace->addAttribute("Used");
    // The copy for a subnode yields one row that carries the subnode's own key.
    tablespace->setRows([](const std::string &key) {
        return std::vector<SubnodeTestProvider::Row>{{key, {Cell::str(key.c_str()), Cell::i32(1)}}};
    });
    link(tablespace);
    queryClassList->addClientClass(tablespace);

    configure("db1");
    group_->collectData("r1");
    // No copy yet: the subnode is unmanaged, and the process's manager answers "up".
    EXPECT_EQ(rows().at(0).at("Subnode_Status"), "ONLINE");

    SubnodeManager *manager = SubnodeManager::getSubnodeManager();
    SubnodeManager::acquireLock();
    manager->addSubnode("07:db1:DB", "db1", "DB", "%K07.DYNAMIC", "02.03.00", group_, false, false, nullptr,
                        nullptr, nullptr);
    SubnodeManager::releaseLock();
    group_->collectData("r2");
    EXPECT_EQ(rows().at(0).at("Subnode_Status"), "ONLINE")
        << "an eligible copy with no collection yet: the initial state (up) of the process's manager";

    // Its copy fails: no copy with an accepted error code, so the row says offline and the
    // diff keeps the subnode unregistered.
    SubnodeManager::acquireLock();
    // This is the copy made for db1, not the tablespace object above, so the error code set on it
    // affects this subnode alone.
    auto *copy = static_cast<SubnodeTestProvider *>(manager->getSubnodeQueryClass(
        "07:db1:DB", static_cast<AttributeGroupMeta *>(metaMap.get("Tablespace"))));
    SubnodeManager::releaseLock();
    ASSERT_NE(copy, nullptr);
    copy->setErrorCode(SUBNODE_UNAVAILABLE);
    group_->collectData("r3");
    EXPECT_EQ(rows().at(0).at("Subnode_Status"), "OFFLINE");
    SubnodeManager::acquireLock();
    // Collecting changes the status in the row; registration follows when the manager compares the
    // group's rows, so this call is needed before isRegistered() is asked.
    manager->discoveryAttributeGroupWasUpdated(group_);
    EXPECT_FALSE(manager->isRegistered("07:db1:DB"));
    SubnodeManager::releaseLock();

    // The copy needs both an accepted error code and a finished collection before the next
    // discovery row is checked.
    copy->setErrorCode(OBJECT_ACTIVE);
    copy->collectData("c1");
    group_->collectData("r4");
    EXPECT_EQ(rows().at(0).at("Subnode_Status"), "ONLINE");
    SubnodeManager::acquireLock();
    manager->discoveryAttributeGroupWasUpdated(group_);
    EXPECT_TRUE(manager->isRegistered("07:db1:DB"));
    SubnodeManager::releaseLock();
    EXPECT_TRUE(agf::SubnodeRegistry::instance().contains("07:db1:DB"));
}

TEST_F(ConfigDiscovery, TakeActionsRefreshTheSubnodesThroughTheDiscoveryGroups) {
    load();
    configure("db1");
    updateSubnodes();
    EXPECT_TRUE(agf::SubnodeRegistry::instance().contains("07:db1:DB"));
    // A removal from the map (the instance file is not there: the action answers 37 but the
    // map road is what matters here).
    configMap->lock();
    // The properties are stored by index, so the index is looked up while the section still
    // exists. The returned string belongs to the caller and is freed below.
    char *index = configMap->getSubnodeIndex(configMap->get("ZRB_PRODUCT_CODE"), "db1", "DB");
    ASSERT_NE(index, nullptr);
    configMap->removeSection("DB", "db1");
    configMap->removeSubnodeProperties("DB", atoi(index));
    free(index);
    configMap->unlock();
    updateSubnodes();
    EXPECT_FALSE(agf::SubnodeRegistry::instance().contains("07:db1:DB"));
}

} // namespace
