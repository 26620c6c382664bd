// The take-action callback with the real task library and status group: targets, subnodes,
// owners, the shutdown and configuration commands, the replies and the events they send,
// and the conversion of commands to the code page of system commands.
#include "actioncallback.h"

#include "afx_capsule.h"
#include "applparsers.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "list.h"
#include "metadata.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "utf8string.h"
#include "takeactionstatus.h"
#include "tasklibrary.h"
#include "zvafx.h"

#include "../../core/test/querytest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

// The element parsers register themselves before main; naming them here links them in.
XMLConfigParser *actionTestParsers[] = {&applicationXMLConfigParser, &metadataXMLConfigParser};

namespace {

using Cells = std::vector<std::pair<std::string, std::string>>;

// Keeps the events the group sends instead of packing them.
class RecordingStatus : public TakeActionStatus {
public:
    using TakeActionStatus::TakeActionStatus;
    // Flattens the row into name and text pairs, in the order of its metric list, so a test can
    // compare an event without touching the row again. Returning true reports the event as sent.
    bool sendEventDataToAFX(ResultInstance *row, bool) override {
        Cells cells;
        ListCursor cursor = row->getResultMetricList();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *cell = static_cast<ResultMetric *>(cursor.getCurrentElement());
            cells.emplace_back(cell->getMetricName(), querytest::cellText(cell));
        }
        events.push_back(cells);
        return true;
    }
    // One entry per event, in the order sent. There is no lock: in the two-thread test the gate
    // lets the slow action send its event only after both quick ones have sent theirs.
    std::vector<Cells> events;
};

// Gives the text of the first cell with that name. The "<missing>" fallback keeps a column the
// event lacks apart from one that is there but empty, which the shutdown test expects as "".
std::string cell(const Cells &cells, const std::string &name) {
    for (const auto &[n, v] : cells)
        if (n == name) return v;
    return "<missing>";
}

// A request with an ORIGINNODE column, as a situation's request on a table has.
class FakeRequest : public zvafx {
public:
    // An empty origin leaves the request without a row, as the remote cases need. Otherwise the
    // name is written over 40 blanks from offset 4: "host:K07" fills bytes 4 to 11, and the row
    // keeps the length that InsertRow is told.
    FakeRequest(RequestDetail *detail, ContextInfo *context, const std::string &origin)
        : zvafx(detail, context, nullptr) {
        if (origin.empty()) return;
        std::string row(40, ' ');
        row.replace(4, origin.size(), origin);
        SetRowSize(40);
        InsertRow(row.data(), 40);
    }
    void TakeSample() override {}
    int NumColumns() override { return 2; }
    // The offsets must agree with the row the constructor builds: COUNT takes bytes 0 to 3,
    // ORIGINNODE the 32 bytes from 4 on. A column number other than 0 or 1 is answered with 1 and
    // leaves info untouched.
    int GetColumnInfo(ColumnInfo *info, int column) override {
        if (column < 0 || column > 1) return 1;
        *info = ColumnInfo{};
        strcpy(info->name, column == 0 ? "COUNT" : "ORIGINNODE");
        info->offset = column == 0 ? 0 : 4;
        info->length = column == 0 ? 4 : 32;
        info->type = column == 0 ? ZVAFX_COLUMN_INT4 : ZVAFX_COLUMN_TEXT9;
        return 0;
    }
    int ColumnIsException(const char *, const char *, _IntfOper, const char *) override { return 0; }
    int AddData(const char *, int) override { return 0; }
    // Counting, rather than setting a flag, lets a test see that a command was reported complete
    // exactly once.
    int CommandCompleted(ZvafxAutomationCapsule *) override {
        ++completed;
        return 0;
    }
    int completed = 0;
};

class RecordingHandler : public TaskHandler {
public:
    // The request's texts are valid during the call only, so they are copied into strings. An
    // optional text that is null is stored as "<null>", which lets the case table expect it like
    // any other value.
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override {
        ++calls;
        command = info.command;
        target = info.targetName ? info.targetName : "<null>";
        key = info.subnodeKey ? info.subnodeKey : "<null>";
        type = info.subnodeType ? info.subnodeType : "<null>";
        // The lists take malloc'd texts, hence strdup. These two come back as the event's
        // Action_Instance and Action_Results.
        instances->add(strdup("1"));
        output->add(strdup("handled"));
        return 0;
    }
    int calls = 0;
    std::string command, target, key, type;
};

// Holds each command whose text starts with "CBSLOW" until released; every command's id as
// its handler saw it.
class GatedHandler : public TaskHandler {
public:
    // The id is noted before any waiting. Waiting on changed_ gives up mutex_, so the quick
    // commands can pass through this same handler while the slow one is held.
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override {
        std::unique_lock<std::mutex> lock(mutex_);
        idOf[info.command] = info.taskId;
        if (strncmp(info.command, "CBSLOW", 6) == 0) {
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        instances->add(strdup("1"));
        output->add(strdup(info.command));
        return 0;
    }
    // Waits on the count and not on the notification alone, so it returns at once when a command
    // was already held before the call.
    void waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_ > 0; });
    }
    // released_ is never set back: one call lets go of every held command, and later ones do not
    // wait.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::map<std::string, int> idOf; // under mutex_ while commands run

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

// Accepts names that begin with "K07:db": "K07:db1:DBT" passes, "host:K07" and "K07:s2:DBT" do
// not.
bool managedSubnodes(const char *name) { return strncmp(name, "K07:db", 6) == 0; }

class ActionCallback : public ::testing::Test {
protected:
    // The order matters. The description must be read before the status group is made, because the
    // group takes its columns from metaMap. The time-out variable must be gone before the library
    // is made, because its constructor reads it; unset gives 20 seconds.
    void SetUp() override {
        queryClassList = new VYClientClassList();
        ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/actions/agent.xml"));
        unsetenv("VEV_DP_ACTION_TIMEOUT");
        taskLibrary = new TaskLibrary("AFX");
        status_ = std::make_unique<RecordingStatus>(
            "YZF", "Take_Action_Status",
            static_cast<AttributeGroupMeta *>(metaMap.get("Take_Action_Status")));
        // The library keeps a plain pointer; the fixture's unique_ptr stays the owner.
        taskLibrary->setTakeActionStatus(status_.get());
        registerTaskHandler("CBTEST", &handler_);
    }
    // The handler registry outlives the fixture, so the entry for handler_ must go before that
    // member does. The library is deleted ahead of the status group it points to, and the group
    // ahead of the descriptions it was made from.
    void TearDown() override {
        registerTaskHandler("CBTEST", nullptr);
        setManagedSubnodeCheck(nullptr);
        delete taskLibrary;
        taskLibrary = nullptr;
        status_.reset();
        delete queryClassList;
        queryClassList = nullptr;
        deleteAllAttributeGroupMeta();
        // The description's application element made the process's configuration map.
        delete configMap;
        configMap = nullptr;
    }

    // Runs one command; the reply as "code<TAB>message".
    std::string send(const char *command, const char *user, zvafx *request) {
        ZvafxAutomationCapsule capsule(command, user, request, 0);
        // The callback returns 0 even when the command fails; the outcome is in the capsule.
        // ADDCONFIG without arguments, for example, still returns 0 here while the capsule's code
        // is 38.
        EXPECT_EQ(actionCallback(&capsule), 0);
        return std::to_string(capsule.Results()) + "\t" + capsule.Message();
    }

    RecordingHandler handler_;
    std::unique_ptr<RecordingStatus> status_;
};

// On K07PROC the target is the row's ORIGINNODE and the owner is the situation, even when user
// "alice" is given. On CLACTRMT the situation name is not used: the owner is the user, or
// "_POLNAME_" without one, and the target is the destination node or, when that is empty, the
// first listed subnode.
TEST_F(ActionCallback, TargetsSubnodesAndOwners) {
    // "K07:s2:DBT" does not pass this check, yet the last case expects it split into "s2" and
    // "DBT": the subnode of a remote action does not depend on the check.
    setManagedSubnodeCheck(&managedSubnodes);
    struct Case {
        const char *label;
        const char *table;
        const char *situation;
        const char *destination;
        std::vector<std::string> subnodes;
        const char *origin;
        const char *user;
        const char *target, *key, *type, *owner, *subnodeCell;
    } cases[] = {
        {"own node", "K07PROC", "Sit_Own", "", {}, "host:K07", "alice", "host:K07", "<null>", "<null>", "Sit_Own",
         "No value"},
        {"managed subnode", "K07PROC", "Sit_Sub", "", {}, "K07:db1:DBT", nullptr, "K07:db1:DBT", "db1", "DBT",
         "Sit_Sub", "db1"},
        {"remote action to a node", "CLACTRMT", "ignored", "Node:host:K07", {}, "", nullptr, "Node:host:K07",
         "<null>", "<null>", "_POLNAME_", "No value"},
        {"remote action by a user", "CLACTRMT", "ignored", "Node:host:K07", {}, "", "bob", "Node:host:K07",
         "<null>", "<null>", "bob", "No value"},
        {"remote action to a subnode", "CLACTRMT", "", "", {"K07:s2:DBT", "K07:s3:DBT"}, "", nullptr, "K07:s2:DBT",
         "s2", "DBT", "_POLNAME_", "s2"},
    };
    for (const Case &c : cases) {
        RequestDetail detail;
        detail.tableName = c.table;
        detail.subnodes = c.subnodes;
        ContextInfo context;
        context.name = c.situation;
        context.destinationNode = c.destination;
        FakeRequest request(&detail, &context, c.origin);
        // The status group is shared by the cases, so its events are cleared for each one. The
        // request is new each time, so its completed count starts at 0.
        status_->events.clear();
        EXPECT_EQ(send("CBTEST one two", c.user, &request), "0\t") << c.label;
        EXPECT_EQ(handler_.target, c.target) << c.label;
        EXPECT_EQ(handler_.key, c.key) << c.label;
        EXPECT_EQ(handler_.type, c.type) << c.label;
        EXPECT_EQ(request.completed, 1) << c.label;
        ASSERT_EQ(status_->events.size(), 1u) << c.label;
        const Cells &e = status_->events[0];
        EXPECT_EQ(cell(e, "Action_Owner"), c.owner) << c.label;
        EXPECT_EQ(cell(e, "Action_Subnode"), c.subnodeCell) << c.label;
        EXPECT_EQ(cell(e, "Action_Node"), c.target) << c.label;
        EXPECT_EQ(cell(e, "Action_Instance"), "1");
        EXPECT_EQ(cell(e, "Action_Results"), "handled");
        EXPECT_EQ(cell(e, "Action_Command"), "CBTEST one two");
        EXPECT_EQ(cell(e, "Action_Type"), "1");
    }
    // Five cases give five calls although the last one lists two subnodes: only the first of them
    // gets the command.
    EXPECT_EQ(handler_.calls, 5);
}

TEST_F(ActionCallback, ShutdownConfigurationAndTheTaskIds) {
    // This handler lives on the test's stack, so its registration is removed below, before any
    // ASSERT can leave the test early.
    RecordingHandler shutdownHandler;
    // Registered so that "SHUTDOWN now" (which is no shutdown command) runs nothing real.
    registerTaskHandler("SHUTDOWN", &shutdownHandler);
    RequestDetail detail;
    ContextInfo context;
    FakeRequest request(&detail, &context, "host:K07");
    EXPECT_EQ(send("SHUTDOWN now", nullptr, &request), "0\t");
    EXPECT_EQ(shutdownHandler.calls, 1);
    // The bare word is the shutdown command in any case of letters. The handler's count staying at
    // 1 shows that the registered handler was passed over.
    EXPECT_EQ(send("ShutDown", nullptr, &request), "0\tShutting down...");
    EXPECT_EQ(shutdownHandler.calls, 1);
    EXPECT_EQ(send("ADDCONFIG", "alice", &request), "38\tNo command arguments were specified.");
    registerTaskHandler("SHUTDOWN", nullptr);

    ASSERT_EQ(status_->events.size(), 3u);
    const Cells &down = status_->events[1];
    EXPECT_EQ(cell(down, "Action_Message"), "Shutting down...");
    EXPECT_EQ(cell(down, "Action_Status"), "0");
    EXPECT_EQ(cell(down, "Action_App_Return_Code"), "0");
    // A result without output entries still sends one event, whose instance and results cells are
    // empty.
    EXPECT_EQ(cell(down, "Action_Instance"), "");
    EXPECT_EQ(cell(down, "Action_Results"), "");
    const Cells &config = status_->events[2];
    // The two codes are separate cells: Action_Status stays 0 while Action_App_Return_Code carries
    // the 38 that the reply shows.
    EXPECT_EQ(cell(config, "Action_Status"), "0");
    EXPECT_EQ(cell(config, "Action_App_Return_Code"), "38");
    // Every command has its own, growing id.
    int first = std::stoi(cell(status_->events[0], "Action_ID"));
    // The id counter is a static of TaskLibrary, so the first id depends on the tests run before;
    // only the distances are checked.
    EXPECT_EQ(std::stoi(cell(down, "Action_ID")), first + 1);
    EXPECT_EQ(std::stoi(cell(config, "Action_ID")), first + 2);
}

// A slow action started before two quick ones: every event carries the id its own action was
// given, not the id of the action started last.
TEST_F(ActionCallback, EveryEventCarriesTheIdOfItsOwnAction) {
    GatedHandler gated;
    registerTaskHandler("CBSLOW", &gated);
    registerTaskHandler("CBFAST", &gated);
    RequestDetail detail;
    ContextInfo context;
    // Each thread gets its own request, because CommandCompleted counts without a lock.
    FakeRequest slowRequest(&detail, &context, "host:K07");
    FakeRequest fastRequest(&detail, &context, "host:K07");
    std::thread slow([&] { send("CBSLOW x", nullptr, &slowRequest); });
    // Without this wait a quick command could start first and take the lower id.
    gated.waitUntilHeld();
    EXPECT_EQ(send("CBFAST one", nullptr, &fastRequest), "0\t");
    EXPECT_EQ(send("CBFAST two", nullptr, &fastRequest), "0\t");
    gated.release();
    // The slow action's event is sent on that thread, so the join must come before the events are
    // read.
    slow.join();
    registerTaskHandler("CBSLOW", nullptr);
    registerTaskHandler("CBFAST", nullptr);

    ASSERT_EQ(status_->events.size(), 3u);
    std::map<std::string, int> eventId;
    // The handler returns the command text as its output, so Action_Results tells which action an
    // event belongs to.
    for (const Cells &e : status_->events) eventId[cell(e, "Action_Results")] = std::stoi(cell(e, "Action_ID"));
    const int first = gated.idOf["CBSLOW x"];
    EXPECT_EQ(gated.idOf["CBFAST one"], first + 1);
    EXPECT_EQ(gated.idOf["CBFAST two"], first + 2);
    EXPECT_EQ(eventId, (std::map<std::string, int>{{"CBSLOW x", first}, {"CBFAST one", first + 1},
                                                   {"CBFAST two", first + 2}}));
}

TEST_F(ActionCallback, WithoutTaskLibraryTheReplyIsNotAvailable) {
    TaskLibrary *library = taskLibrary;
    // Only the global pointer is cleared. It is put back at the end so that TearDown deletes the
    // library.
    taskLibrary = nullptr;
    RequestDetail detail;
    ContextInfo context;
    FakeRequest request(&detail, &context, "host:K07");
    EXPECT_EQ(send("CBTEST x", nullptr, &request), "-1\tN/A");
    EXPECT_EQ(handler_.calls, 0);
    EXPECT_TRUE(status_->events.empty());
    taskLibrary = library;
}

TEST_F(ActionCallback, GroupsWithSomeColumnsSendOnlyThoseInTableOrder) {
    RecordingStatus partial("YZF", "Partial_Action_Status",
                            static_cast<AttributeGroupMeta *>(metaMap.get("Partial_Action_Status")));
    TaskResult result("Task", "message", SUCCESS, 0);
    // The group is called directly, without the callback. The id 7, the node and the owner are
    // given, but the event is expected to hold only the two columns the table has.
    partial.sendTaskEvent("cmd", &result, 7, "host:K07", nullptr, "owner");
    ASSERT_EQ(partial.events.size(), 1u);
    EXPECT_EQ(partial.events[0], (Cells{{"Action_Name", "Task"}, {"Action_Results", ""}}));
}

TEST(CommandCodePage, BracketBytesAreReplacedOnlyInSingleByteAsciiPages) {
    struct Case {
        const char *label;
        std::string utf8;
        int codepage;
        std::string expected;
    } cases[] = {
        // Cyrillic к and л hold the bytes 0xBA and 0xBB in UTF-8.
        {"UTF-8 keeps its letters", "echo \xD0\xBA\xD0\xBB [x]", 1208, "echo \xD0\xBA\xD0\xBB [x]"},
        {"Latin-1 ordinal and guillemet become brackets", "echo \xC2\xBAx\xC2\xBB", 819, "echo [x]"},
        // In EBCDIC 0xBA and 0xBB are the brackets themselves and stay so.
        {"EBCDIC keeps its bytes", "[x]", 37, "\xBA\xA7\xBB"},
        // Half-width katakana KO and SA are 0xBA and 0xBB in Shift-JIS.
        {"Shift-JIS keeps its letters", "\xEF\xBD\xBA\xEF\xBD\xBB", 943, "\xBA\xBB"},
    };
    for (const Case &c : cases) {
        // The result is malloc'd and freed by the caller; null means the text could not be
        // converted. For Latin-1, the UTF-8 pair C2 BA becomes the single byte BA and then "[".
        char *converted = convertCommandToCodepage(c.utf8.c_str(), c.codepage);
        ASSERT_NE(converted, nullptr) << c.label;
        EXPECT_EQ(std::string(converted), c.expected) << c.label;
        free(converted);
    }
    // A text that is no UTF-8 is used as it is.
    EXPECT_EQ(convertCommandToCodepage("bad \xFF\xFE", 819), nullptr);
}

// The product ends at the first colon and the type starts after the last one, so the key "db:one"
// keeps its own colon. A name with fewer than two colons is refused.
TEST(SubnodeName, Split) {
    // The buffers have equal sizes because one size is passed for all three.
    char product[33], key[33], type[33];
    ASSERT_TRUE(splitSubnodeName("K07:db:one:DBT", product, key, type, sizeof key));
    EXPECT_STREQ(product, "K07");
    EXPECT_STREQ(key, "db:one");
    EXPECT_STREQ(type, "DBT");
    EXPECT_FALSE(splitSubnodeName("K07:db", product, key, type, sizeof key));
    EXPECT_FALSE(splitSubnodeName("plain", product, key, type, sizeof key));
}

} // namespace
