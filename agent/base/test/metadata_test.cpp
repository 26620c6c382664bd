// The "metadata" element read from real description files: group settings, hidden
// attributes, request information, groups described twice, ownership, and the
// description errors that end the agent.
#include "applparsers.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "genericagent.h"
#include "metadata.h"
#include "startup.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

// The element parsers register themselves before main; naming them here links them in.
XMLConfigParser *metadataTestParsers[] = {&applicationXMLConfigParser, &metadataXMLConfigParser};

namespace {

// Tests put this before their metadata, because a "metadata" element ahead of the "appl" element
// ends the agent.
const char APPL[] = "<appl name=\"K07\" nodeType=\"K07\" affinity=\"x\" version=\"01.00.00\" "
                    "internalAgentVersion=\"1\"/>";

// A scratch directory for description files, removed at the end of the test.
class ScratchDir {
public:
    // mkdtemp replaces the X characters in the buffer itself, so it needs a writable string. If it
    // fails, path_ stays empty.
    ScratchDir() {
        std::string pattern = std::string(SVC1_GetEnv("TMPDIR", "/tmp")) + "/metadata_test.XXXXXX";
        char *made = mkdtemp(pattern.data());
        if (made) path_ = made;
    }
    // The files go first because rmdir removes only an empty directory. Anything else a test
    // creates in here has to be deleted by the test itself.
    ~ScratchDir() {
        for (const std::string &f : files_) unlink(f.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // Writes "<agent>" + body + "</agent>" into a new file and returns its path.
    std::string description(const std::string &body) {
        // The number of files written so far makes the name unique: agent0.xml, agent1.xml and so
        // on.
        std::string file = path_ + "/agent" + std::to_string(files_.size()) + ".xml";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the path is returned.
        std::ofstream(file) << "<agent>" << body << "</agent>\n";
        files_.insert(file);
        return file;
    }

private:
    std::string path_;
    std::set<std::string> files_;
};

// The map holds untyped pointers, so the cast relies on metaMap storing AttributeGroupMeta objects
// under their group names. An unknown name gives null.
AttributeGroupMeta *group(const char *name) { return static_cast<AttributeGroupMeta *>(metaMap.get(name)); }

// For tests that load descriptions in this process. Loading fills the global metaMap and
// configMap, so both are emptied after each test; otherwise groups from one test would show up in
// the next.
class Metadata : public ::testing::Test {
protected:
    void TearDown() override {
        deleteAllAttributeGroupMeta();
        delete configMap;
        // Reset so that no later code sees or deletes the freed map.
        configMap = nullptr;
    }
    ScratchDir dir_;
};

TEST_F(Metadata, GroupSettingsComeFromTheAgElement) {
    ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/metadata/groups.xml"));
    AttributeGroupMeta *disk = group("Disk_Usage");
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(disk->applName(), "K07");
    EXPECT_STREQ(disk->tableName(), "KDISK");
    EXPECT_FALSE(disk->pureEventBased()) << "pure=\"TRUE\" is not \"true\"";
    EXPECT_TRUE(disk->isDiscoveryAttributeGroup());
    EXPECT_STREQ(disk->subnodeType(), "DB");
    EXPECT_STREQ(disk->getFilterExpression(), "Free LT 10");
    EXPECT_STREQ(disk->getFilterGrammar(), "SQL-like");
    EXPECT_STREQ(disk->evtFloodThreshold(), "send_first");
    EXPECT_STREQ(disk->evtSummaryInterval(), "$K07_SUMMARY$");
    // The interval map exists even with no entries, so callers can put into it directly. The
    // request map differs: it is null for Events_Only below, which has no request information.
    ASSERT_NE(disk->getIntervalMap(), nullptr);
    EXPECT_EQ(disk->getIntervalMap()->getCount(), 0);

    AttributeGroupMeta *events = group("Events_Only");
    ASSERT_NE(events, nullptr);
    EXPECT_TRUE(events->pureEventBased());
    EXPECT_FALSE(events->isDiscoveryAttributeGroup());
    EXPECT_EQ(events->subnodeType(), nullptr);
    EXPECT_EQ(events->getFilterExpression(), nullptr);
    // A grammar is reported even though this group has no filter expression, so its presence does
    // not show that a filter exists.
    EXPECT_STREQ(events->getFilterGrammar(), "C-like");
    EXPECT_EQ(events->evtFloodThreshold(), nullptr);
    EXPECT_EQ(events->evtSummaryInterval(), nullptr);
    EXPECT_EQ(events->getRequestInfoMap(), nullptr);
    // No attr: ORIGINNODE alone, row size 32.
    ASSERT_EQ(events->noOfAttributes(), 1);
    ASSERT_EQ(events->noOfColumns(), 1);
    EXPECT_EQ(events->rowSize(), 32);
}

TEST_F(Metadata, AttributesHiddenAttributesAndRequestInformation) {
    ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/metadata/groups.xml"));
    AttributeGroupMeta *disk = group("Disk_Usage");
    ASSERT_NE(disk, nullptr);
    // Attributes include hidden ones, columns do not. The four are ORIGINNODE, Timestamp, Secret
    // and Mount; Secret is hidden, which leaves three columns.
    ASSERT_EQ(disk->noOfAttributes(), 4);
    ASSERT_EQ(disk->noOfColumns(), 3);
    // ORIGINNODE is placed at index 0 ahead of the described attributes, so the first described
    // column starts at byte 32.
    const AttributeMeta *origin = disk->attrInfo(0);
    EXPECT_STREQ(origin->name(), "ORIGINNODE");
    EXPECT_EQ(origin->type(), 1);
    EXPECT_EQ(origin->size(), 32);
    EXPECT_EQ(origin->rowOffset(), 0);
    EXPECT_EQ(origin->hint(), nullptr);

    AttributeMeta *secret = disk->findAttribute("Secret", true);
    ASSERT_NE(secret, nullptr);
    // A hidden attribute keeps its place in the attribute order, here index 2, although it has no
    // column.
    EXPECT_EQ(secret, disk->attrInfo(2));
    EXPECT_EQ(secret->type(), 2);
    EXPECT_EQ(secret->size(), 8);
    EXPECT_STREQ(secret->hint(), "%s");
    // An offset of -1 marks an attribute without room in the row, so it must not be used to
    // address row data.
    EXPECT_EQ(secret->rowOffset(), -1);
    EXPECT_EQ(disk->findColumn("Secret"), nullptr);
    // The leading dash in a description marks an attribute as hidden and is not part of its name,
    // so a search that includes it finds nothing.
    EXPECT_EQ(disk->findAttribute("-Secret", false), nullptr);

    // The hidden attribute takes no room: Mount follows Timestamp directly.
    int offset = 0, size = 0, type = 0;
    disk->columnInfo("Mount", &offset, &size, &type);
    // 32 bytes of ORIGINNODE and 16 of Timestamp put Mount at 48. Its 64 bytes then end the row at
    // 112.
    EXPECT_EQ(offset, 48);
    EXPECT_EQ(size, 64);
    EXPECT_EQ(type, 1);
    EXPECT_STREQ(disk->findColumn("Mount")->hint(), "path");
    EXPECT_EQ(disk->rowSize(), 112);

    // A missing column leaves the outputs untouched.
    offset = size = type = 99;
    disk->columnInfo("Nothing", &offset, &size, &type);
    // The three values start at 99 each, so an untouched set adds up to 297. Callers that need to
    // detect a missing column have to preset the outputs.
    EXPECT_EQ(offset + size + type, 3 * 99);
    EXPECT_EQ(disk->findAttribute("Nothing", true), nullptr);
    EXPECT_EQ(disk->findAttribute(nullptr, true), nullptr);

    HashMap *requestInfo = disk->getRequestInfoMap();
    ASSERT_NE(requestInfo, nullptr);
    EXPECT_EQ(requestInfo->getCount(), 2);
    // Request names are stored as both key and value, so the map works as a set.
    EXPECT_STREQ(static_cast<const char *>(requestInfo->get("_REQ_TYPE")), "_REQ_TYPE");
    EXPECT_TRUE(requestInfo->contains("_FILTER"));
}

TEST_F(Metadata, ALaterGroupOfTheSameNameReplacesTheEarlier) {
    const std::string first = dir_.description(std::string(APPL) +
                                               "<metadata><ag name=\"Twice\" table=\"T1\"><attr name=\"A\" type=\"0\" "
                                               "size=\"4\"/></ag><ag name=\"Twice\" table=\"T2\"></ag></metadata>");
    ASSERT_TRUE(initFromFile(first.c_str()));
    ASSERT_NE(group("Twice"), nullptr);
    // The second element wins as a whole, including its table name, and the count of 1 shows that
    // the first is no longer registered.
    EXPECT_STREQ(group("Twice")->tableName(), "T2");
    EXPECT_EQ(metaMap.getCount(), 1);
}

TEST_F(Metadata, AReplacedGroupStaysAliveWhileAQueryClassRefersToIt) {
    const std::string first =
        dir_.description(std::string(APPL) + "<metadata><ag name=\"Status\" table=\"T1\" pure=\"true\"></ag></metadata>");
    const std::string second =
        dir_.description(std::string(APPL) + "<metadata><ag name=\"Status\" table=\"T2\"></ag></metadata>");
    ASSERT_TRUE(initFromFile(first.c_str()));
    AttributeGroupMeta *old = group("Status");
    ASSERT_NE(old, nullptr);
    VYClientClass query("K07", "Status", VY_INTERNAL);
    // The link runs both ways, and each side is set by its own call. setQuery also copies the
    // group's pure flag, which is why the query reports true although nothing set it there
    // directly.
    old->setQuery(&query);
    query.setAttributeGroupMeta(old);
    EXPECT_TRUE(query.isPureEventBased());

    ASSERT_TRUE(initFromFile(second.c_str()));
    EXPECT_STREQ(group("Status")->tableName(), "T2");
    // The query class's link still reaches a live group (AddressSanitizer checks the read).
    EXPECT_STREQ(query.getAttributeGroupMeta()->tableName(), "T1");
    EXPECT_EQ(query.getAttributeGroupMeta()->query(), &query);
}

// The appl element exports the instance name; a later description's name replaces it, and
// the value read before stays readable (AddressSanitizer checks the read, LeakSanitizer that
// no replaced text is lost).
TEST_F(Metadata, TheInstanceNameIsExportedAndAnEarlierValueStaysReadable) {
    // instanceName is global to the process, so its text is saved here and put back at the end.
    const std::string saved = instanceName.c_str();
    const std::string description = dir_.description(APPL);
    instanceName.copy("first");
    ASSERT_TRUE(initFromFile(description.c_str()));
    // Keeps the raw pointer instead of a copy, because the test is about whether this memory
    // survives later exports.
    const char *before = SVC1_GetEnv("ZVAFX_SUBSYSTEM_ID", nullptr);
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before, "first");
    // The service name is the instance name with an underscore in front.
    EXPECT_STREQ(agentInfo.serviceName, "_first");

    // The first pass exports the same text again, the second a different one. The pointer read
    // earlier has to stay readable through both.
    for (const char *name : {"first", "second"}) {
        delete configMap;
        configMap = nullptr;
        instanceName.copy(name);
        ASSERT_TRUE(initFromFile(description.c_str()));
        EXPECT_STREQ(SVC1_GetEnv("ZVAFX_SUBSYSTEM_ID", nullptr), name);
    }
    EXPECT_STREQ(before, "first");
    // Clears the exported variable so that it does not reach tests that run later in this process.
    SVC1_UnsetEnv("ZVAFX_SUBSYSTEM_ID");
    instanceName.copy(saved.c_str());
}

// Counts its own destructions through a pointer to the test's counter, which has to outlive the
// manager.
class CountingManager : public GenericAgentManager {
public:
    CountingManager(AttributeGroupMeta *meta, int *deleted) : GenericAgentManager("K07", "T", meta), deleted_(deleted) {}
    ~CountingManager() override { ++*deleted_; }

private:
    int *deleted_;
};

TEST(AttributeGroupMetaObject, OwnsItsManagerAndLinksItsQueryClass) {
    int deleted = 0;
    {
        // The inner scope ends the group's life before the last check, so the count can be read
        // after its destructor has run.
        AttributeGroupMeta meta("K07", "KTAB");
        auto *manager = new CountingManager(&meta, &deleted);
        // Ownership passes to the group here, so the test does not delete the manager. The counter
        // stays 0 inside the scope and must be exactly 1 afterwards, which rules out both a leak
        // and a second delete.
        meta.setTableManager(manager);
        EXPECT_EQ(meta.getManager(), manager);

        GenericAgent request(manager);
        // The group is reached from the request through its manager. A request without a manager
        // and a null request both give null.
        EXPECT_EQ(VYClientClass::getAttrGroupMeta(&request), &meta);
        GenericAgent orphan(nullptr);
        EXPECT_EQ(VYClientClass::getAttrGroupMeta(&orphan), nullptr);
        EXPECT_EQ(VYClientClass::getAttrGroupMeta(nullptr), nullptr);

        VYClientClass query("K07", "G", VY_PROCESS);
        // Starts as true, so the false seen after setQuery proves that the flag was overwritten
        // and not just left at a default.
        query.setPureEventBased(true);
        meta.setQuery(&query);
        EXPECT_EQ(meta.query(), &query);
        EXPECT_FALSE(query.isPureEventBased()) << "setQuery copies the group's flag";
        meta.setPureEventBased(true);
        // The flag is copied at the moment of the call, so setQuery runs again here to hand over
        // the group's new value.
        meta.setQuery(&query);
        EXPECT_TRUE(query.isPureEventBased());

        meta.setRequestInfo("_FILTER");
        // Setting the same name twice keeps one entry, so three calls give a count of 2.
        meta.setRequestInfo("_FILTER");
        meta.setRequestInfo("Name");
        EXPECT_EQ(meta.getRequestInfoMap()->getCount(), 2);
        // Static, because the map keeps the key pointer and the group is destroyed after the
        // locals declared below it.
        static char id[] = "0x1234";
        // The interval is stored in the pointer value itself, not behind it, so nothing is
        // allocated, and the map's data must not be dereferenced or freed.
        meta.getIntervalMap()->put(id, reinterpret_cast<void *>(static_cast<intptr_t>(60000)));
        EXPECT_EQ(reinterpret_cast<intptr_t>(meta.getIntervalMap()->get("0x1234")), 60000);
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

// ---- description errors ---------------------------------------------------------------

struct BadMetadata {
    // Becomes the test's name in the suite, so it has to be unique and use only letters, digits
    // and underscores.
    const char *label;
    const char *body; // inside <metadata>
    // A regular expression searched for in the error output. The dots on either side of a name
    // part each match one character, which avoids escaping.
    const char *message;
};
// Found by the test framework through its name; it prints the label in place of the raw bytes of
// the struct.
void PrintTo(const BadMetadata &m, std::ostream *os) { *os << m.label; }

class MetadataErrors : public ::testing::TestWithParam<BadMetadata> {};

TEST_P(MetadataErrors, EndTheAgentNamingTheElement) {
    ScratchDir dir;
    const std::string file = dir.description(std::string(APPL) + "<metadata>" + GetParam().body + "</metadata>");
    // The load runs in a child process, which must die from SIGTERM. The globals of this process
    // stay unchanged, so no cleanup of metaMap or configMap is needed, and the scratch directory
    // is removed here by its destructor.
    EXPECT_EXIT(initFromFile(file.c_str()), ::testing::KilledBySignal(SIGTERM), GetParam().message);
}

// Each entry breaks one rule in an otherwise acceptable description. Row limits count the 32 bytes
// of ORIGINNODE: one column of 32767 would end at 32 + 32767 = 32799, and columns of 32000, 4 and
// 800 end at 32836. A size beyond 32 bits is read as 2147483647 before it is compared with the
// limit.
const BadMetadata BAD_METADATA[] = {
    {"agWithoutName", "<ag table=\"T\"></ag>", "element \"ag\" has no \"name\" attribute"},
    {"agWithEmptyName", "<ag name=\"\" table=\"T\"></ag>", "element \"ag\" has no \"name\" attribute"},
    {"agWithoutTable", "<ag name=\"G\"></ag>", "element \"ag\" .name \"G\". has no \"table\" attribute"},
    {"agInsideAg", "<ag name=\"Outer\" table=\"T\"><ag name=\"Inner\" table=\"U\"></ag></ag>",
     "element \"ag\" .name \"Inner\". stands inside the \"ag\" element \"Outer\""},
    {"attrOutsideAg", "<attr name=\"Loose\" type=\"0\" size=\"4\"/>",
     "element \"attr\" .name \"Loose\". stands outside an \"ag\" element"},
    {"receiveReqOutsideAg", "<receive_req name=\"_FILTER\"/>",
     "element \"receive_req\" .name \"_FILTER\". stands outside an \"ag\" element"},
    {"attrWithoutName", "<ag name=\"G\" table=\"T\"><attr type=\"0\" size=\"4\"/></ag>",
     "element \"attr\" in group \"G\" has no \"name\" attribute"},
    {"hiddenAttrWithoutName", "<ag name=\"G\" table=\"T\"><attr name=\"-\" type=\"0\" size=\"4\"/></ag>",
     "element \"attr\" in group \"G\" has no \"name\" attribute"},
    {"attrWithoutType", "<ag name=\"G\" table=\"T\"><attr name=\"A\" size=\"4\"/></ag>",
     "element \"attr\" .name \"A\". in group \"G\" has no \"type\" attribute"},
    {"sizeZero", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"0\" size=\"0\"/></ag>",
     "size \"0\" is not a positive byte count"},
    {"sizeNegative", "<ag name=\"G\" table=\"T\"><attr name=\"-A\" type=\"1\" size=\"-8\"/></ag>",
     "element \"attr\" .name \"-A\". in group \"G\": size \"-8\" is not a positive byte count"},
    {"sizeNotANumber", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"1\" size=\"abc\"/></ag>",
     "size \"abc\" is not a positive byte count"},
    {"sizeMissing", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"1\"/></ag>",
     "size \"\" is not a positive byte count"},
    {"sizeWiderThanARow", "<ag name=\"G\" table=\"T\"><attr name=\"-A\" type=\"1\" size=\"99999999999\"/></ag>",
     "size 2147483647 is wider than the 32767 bytes a row can hold"},
    {"columnPastTheLimit", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"1\" size=\"32767\"/></ag>",
     "the column would end at byte 32799, past the 32767 bytes a row can hold"},
    {"columnsAddUpPastTheLimit",
     "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"1\" size=\"32000\"/><attr name=\"B\" type=\"0\" "
     "size=\"4\"/><attr name=\"C\" type=\"1\" size=\"800\"/></ag>",
     "element \"attr\" .name \"C\". in group \"G\": the column would end at byte 32836"},
    // A type must be a decimal code: atoi would read "text" as 0, a number of the written width.
    {"typeText", "<ag name=\"G\" table=\"T\"><attr name=\"Name\" type=\"text\" size=\"128\"/></ag>",
     "element \"attr\" .name \"Name\". in group \"G\": type \"text\" is not a decimal type code"},
    {"typeEmpty", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"\" size=\"4\"/></ag>",
     "type \"\" is not a decimal type code"},
    {"typeTrailingText", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"1x\" size=\"4\"/></ag>",
     "type \"1x\" is not a decimal type code"},
    {"typeNegative", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"-1\" size=\"4\"/></ag>",
     "type \"-1\" is not a decimal type code"},
    // Numbers reach clients as integers of their width: other widths cannot be read back.
    {"numberOfThreeBytes", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"0\" size=\"3\"/></ag>",
     "a numeric column of type 0 is 3 bytes wide; numbers take 2, 4 or 8 bytes"},
    {"number64OfFiveBytes", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"9\" size=\"5\"/></ag>",
     "a numeric column of type 9 is 5 bytes wide"},
    {"numberOf128Bytes", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"0\" size=\"128\"/></ag>",
     "a numeric column of type 0 is 128 bytes wide"},
    {"unknownTypeOf16Bytes", "<ag name=\"G\" table=\"T\"><attr name=\"A\" type=\"42\" size=\"16\"/></ag>",
     "a non-text column of type 42 is 16 bytes wide"},
    {"nameNotUtf8", "<ag name=\"G\" table=\"T\"><attr name=\"A\xe9\" \"B\" type=\"0\" size=\"4\"/></ag>",
     "element \"attr\" in group \"G\": its name .* is not UTF-8 text"},
    {"groupNameNotUtf8", "<ag name=\"G\xff\" table=\"T\"></ag>", "element \"ag\": its name .* is not UTF-8 text"},
    {"tableNameWithControl", "<ag name=\"G\" table=\"T&#1;\"></ag>",
     "element \"ag\" .name \"G\".: its table \"T.x01\" holds a control character"},
};

INSTANTIATE_TEST_SUITE_P(Description, MetadataErrors, ::testing::ValuesIn(BAD_METADATA),
                         [](const ::testing::TestParamInfo<BadMetadata> &info) { return info.param.label; });

// Names reach every client in the table list and in 128-byte column name fields: a longer one
// is refused, whatever element holds it; one byte less is accepted.
TEST(MetadataLimits, NamesLongerThan127BytesEndTheAgent) {
    // 127 bytes is the longest name accepted, since a 128-byte field also needs the terminating
    // zero.
    const std::string longest(127, 'N');
    const std::string tooLong(128, 'N');
    // Two million characters test the message as well as the limit: the expected text shows the
    // name cut short and followed by three dots.
    const std::string huge(2000000, 'H');
    struct Case {
        std::string body, message;
    } cases[] = {
        {"<ag name=\"G\" table=\"T\"><attr name=\"" + tooLong + "\" type=\"0\" size=\"4\"/></ag>",
         "element \"attr\" in group \"G\": its name \"N+\\.\\.\\.\" is longer than 127 bytes"},
        {"<ag name=\"G\" table=\"T\"><attr name=\"-" + tooLong + "\" type=\"0\" size=\"4\"/></ag>",
         "is longer than 127 bytes"},
        {"<ag name=\"" + tooLong + "\" table=\"T\"></ag>", "element \"ag\": its name \"N+\\.\\.\\.\" is longer than 127 bytes"},
        {"<ag name=\"G\" table=\"" + huge + "\"></ag>", "its table \"H+\\.\\.\\.\" is longer than 127 bytes"},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        const std::string file = dir.description(std::string(APPL) + "<metadata>" + c.body + "</metadata>");
        // Runs in a child process, so the failed loads leave nothing behind for the accepted
        // description that this process reads next.
        EXPECT_EXIT(initFromFile(file.c_str()), ::testing::KilledBySignal(SIGTERM), c.message) << c.message;
    }
    ScratchDir dir;
    // One description uses the longest name for group, table and column together, which shows that
    // the limit itself is allowed in each place.
    const std::string file = dir.description(std::string(APPL) + "<metadata><ag name=\"" + longest + "\" table=\"" +
                                             longest + "\"><attr name=\"" + longest +
                                             "\" type=\"0\" size=\"4\"/></ag></metadata>");
    ASSERT_TRUE(initFromFile(file.c_str()));
    ASSERT_NE(group(longest.c_str()), nullptr);
    EXPECT_NE(group(longest.c_str())->findColumn(longest.c_str()), nullptr);
    // Not part of the Metadata fixture, so the globals filled by this load are cleared by hand.
    deleteAllAttributeGroupMeta();
    delete configMap;
    configMap = nullptr;
}

// Every error of the description says FILE:LINE:COLUMN: the XML parser's, the metadata
// element's and the map's.
TEST(MetadataPositions, ErrorsNameTheFileLineAndColumn) {
    struct Case {
        const char *label;
        std::string metadata; // the lines after "<metadata>\n"
        // Both count from 1. The column is where the faulty item begins: the second "table" starts
        // at 32, the "&" of the entity at 18, and an element at its "<".
        int line, column;
        const char *message;
    } cases[] = {
        {"duplicate attribute", "  <ag name=\"G\" table=\"K07LGEV\" table=\"X\">\n  </ag>\n", 4, 32,
         "Fatal XML error: Attribute table appears twice in element ag"},
        {"mismatched end tag", "  <ag name=\"G\" table=\"T\">\n\n    </attr>\n", 6, 5,
         "Fatal XML error: Mismatched end tag found: attr != ag"},
        {"unknown entity", "  <ag name=\"G\" table=\"T\">\n    <attr name=\"A&bogus;\" type=\"1\" size=\"4\"/>\n", 5, 18,
         "Fatal XML error: Unrecognized entity: bogus"},
        {"forgotten end tag", "  <ag name=\"G\" table=\"T\">\n", 5, 1, "Fatal XML error: Mismatched end tag found: metadata != ag"},
        {"bad type", "  <ag name=\"G\" table=\"T\">\n      <attr name=\"Name\" type=\"text\" size=\"128\"/>\n  </ag>\n", 5,
         7, "Agent description error: element \"attr\" .name \"Name\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        // "<agent>" stands before the body on line 1.
        const std::string file =
            dir.description(std::string("\n") + APPL + "\n<metadata>\n" + c.metadata + "</metadata>");
        // The whole position is part of the expected pattern, so an error reported at a
        // neighbouring column fails the test.
        const std::string expected =
            file + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": " + c.message;
        EXPECT_EXIT(initFromFile(file.c_str()), ::testing::KilledBySignal(SIGTERM), expected) << expected;
    }
}

TEST(MetadataOrder, MetadataBeforeApplEndsTheAgent) {
    ScratchDir dir;
    const std::string file = dir.description("<metadata><ag name=\"G\" table=\"T\"></ag></metadata>" + std::string(APPL));
    // The child drops any configMap it inherited, so the result does not depend on what an earlier
    // test loaded. This happens in the child only; the parent's pointer stays as it was.
    EXPECT_EXIT(
        {
            delete configMap;
            configMap = nullptr;
            initFromFile(file.c_str());
        },
        ::testing::KilledBySignal(SIGTERM), "element \"metadata\" comes before the \"appl\" element");
}

TEST(MetadataLimits, AColumnEndingAtTheLastAddressableByteIsAccepted) {
    ScratchDir dir;
    // The visible column ends at 32 + 32735 = 32767, exactly the limit. The hidden one is as wide
    // as a full row and still passes, because its size is checked by itself and adds nothing to
    // the row.
    const std::string file = dir.description(
        std::string(APPL) + "<metadata><ag name=\"Wide\" table=\"T\"><attr name=\"A\" type=\"1\" size=\"32735\"/>"
                            "<attr name=\"-B\" type=\"1\" size=\"32767\"/></ag></metadata>");
    ASSERT_TRUE(initFromFile(file.c_str()));
    ASSERT_NE(group("Wide"), nullptr);
    EXPECT_EQ(group("Wide")->rowSize(), 32767);
    deleteAllAttributeGroupMeta();
    delete configMap;
    configMap = nullptr;
}

// The agent writes each row's time stamp into the first column after ORIGINNODE: a group that
// does not begin with the 16-byte string Timestamp is named in an error trace when it is read.
TEST(MetadataTimestampColumn, AGroupNotBeginningWithTheTimestampIsTraced) {
    struct Case {
        const char *group, *attrs;
        // Tells whether the group must be named in the trace. The name may be in upper case, and
        // types 1 and 2 both pass with 16 bytes. Hidden attributes are skipped when looking for
        // the first column, and a group without described columns is not reported.
        bool traced;
    } cases[] = {
        {"Stamped", "<attr name=\"Timestamp\" type=\"1\" size=\"16\"/><attr name=\"A\" type=\"0\" size=\"4\"/>", false},
        {"HiddenFirst", "<attr name=\"-H\" type=\"0\" size=\"4\"/><attr name=\"TIMESTAMP\" type=\"2\" size=\"16\"/>",
         false},
        {"NoColumns", "", false},
        {"Unstamped", "<attr name=\"ATTRGRP\" type=\"1\" size=\"64\"/><attr name=\"A\" type=\"0\" size=\"4\"/>", true},
        {"Narrow", "<attr name=\"Timestamp\" type=\"1\" size=\"12\"/>", true},
        {"Numeric", "<attr name=\"Timestamp\" type=\"0\" size=\"4\"/>", true},
    };
    // All groups go into one description, so a single load produces one trace holding the reports
    // to be checked.
    std::string body = std::string(APPL) + "<metadata>";
    for (const Case &c : cases) body += std::string("<ag name=\"") + c.group + "\" table=\"T\">" + c.attrs + "</ag>";
    ScratchDir dir;
    const std::string file = dir.description(body + "</metadata>");
    // The trace file lies in the scratch directory but is not on its list, so it has to be
    // unlinked before the directory can be removed.
    const std::string trace = file + ".trace";
    TRC1_Set(("ERROR > " + trace).c_str());
    const bool read = initFromFile(file.c_str());
    // Restores tracing and removes the file before the assertion on the load, since a failed
    // ASSERT leaves the test at once.
    TRC1_Restore();
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(trace.c_str());
    ASSERT_TRUE(read);
    for (const Case &c : cases)
        EXPECT_EQ(text.find(std::string("Attribute group ") + c.group + ":") != std::string::npos, c.traced)
            << c.group << "\n" << text;
    // The message gives the name, type and width that were found, so a reader can see which of the
    // three conditions failed.
    EXPECT_NE(text.find("Attribute group Unstamped: its first column is ATTRGRP (type 1, 64 bytes), not the 16-byte "
                        "string Timestamp"),
              std::string::npos)
        << text;
    deleteAllAttributeGroupMeta();
    delete configMap;
    configMap = nullptr;
}

} // namespace
