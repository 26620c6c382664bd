// The request class on its own: comparisons, the predicate check, the request's cursors,
// its rows and references.
#include "agf_framework.h"
#include "agf_requests.h"
#include "testtable_helper.h"
#include "zvafx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using agftest::packRow;
using agftest::TestRequest;
using agftest::TestRow;
using agftest::TestTable;

TEST(IsException, IntegersCompareAsNumbersAndLikeAsDecimalText) {
    struct Case {
        _IntfOper oper;
        int64_t value;
        const char *threshold;
        int expected;
    } cases[] = {
        {INTF_EQ, 5, "5", 1},
        {INTF_EQ, 5, "6", 0},
        {INTF_NE, 5, "6", 1},
        {INTF_NE, 5, "5", 0},
        {INTF_GE, 5, "5", 1},
        {INTF_GE, 4, "5", 0},
        {INTF_LE, 5, "5", 1},
        {INTF_LE, 6, "5", 0},
        {INTF_LT, -3, "-2", 1},
        {INTF_LT, 5, "5", 0},
        {INTF_GT, 6, "5", 1},
        {INTF_GT, 5, "5", 0},
        // 64-bit values stay 64-bit.
        {INTF_GT, 5000000000, "3000000000", 1},
        {INTF_LT, 5000000000, "3000000000", 0},
        {INTF_EQ, INT64_MIN, "-9223372036854775808", 1},
        {INTF_GT, INT64_MAX, "9223372036854775806", 1},
        // Thresholds that are no integer match nothing.
        {INTF_EQ, 5, "abc", 0},
        {INTF_NE, 5, "abc", 0},
        {INTF_EQ, 5, "", 0},
        {INTF_EQ, 5, "5x", 0},
        {INTF_LT, 5, "99999999999999999999", 0},
        {INTF_LIKE, 12345, "12*", 1},
        {INTF_LIKE, 12345, "*45", 1},
        {INTF_LIKE, 12345, "1*3*5", 1},
        {INTF_LIKE, 12345, "12345", 1},
        {INTF_LIKE, 12345, "2*", 0},
        {INTF_LIKE, -7, "-*", 1},
        // Operators that are no comparison.
        {INTF_NONE, 5, "5", 0},
        {INTF_OR, 5, "5", 0},
        {INTF_AND, 5, "5", 0},
        {INTF_NOT, 5, "5", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.oper) + " " + std::to_string(c.value) + " " + c.threshold);
        EXPECT_EQ(zvafx::IsException(c.oper, c.value, c.threshold), c.expected);
        if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
            EXPECT_EQ(zvafx::IsException(c.oper, static_cast<int32_t>(c.value), c.threshold), c.expected);
        }
    }
    // The 32-bit form does not clamp the threshold.
    EXPECT_EQ(zvafx::IsException(INTF_GT, int32_t{INT32_MAX}, "3000000000"), 0);
    EXPECT_EQ(zvafx::IsException(INTF_LT, int32_t{-5}, "3000000000"), 1);
    EXPECT_EQ(zvafx::IsException(INTF_EQ, int64_t{5}, nullptr), 0);
    // The unsigned form compares above the signed range, and lies above every negative threshold.
    EXPECT_EQ(zvafx::IsException(INTF_EQ, UINT64_MAX, "18446744073709551615"), 1);
    EXPECT_EQ(zvafx::IsException(INTF_GT, UINT64_MAX, "9223372036854775807"), 1);
    EXPECT_EQ(zvafx::IsException(INTF_LT, uint64_t{0}, "-1"), 0);
    EXPECT_EQ(zvafx::IsException(INTF_GT, uint64_t{0}, "-1"), 1);
    EXPECT_EQ(zvafx::IsException(INTF_LIKE, UINT64_MAX, "1844*"), 1);
    EXPECT_EQ(zvafx::IsException(INTF_EQ, uint64_t{5}, "x"), 0);
}

TEST(IsException, TextsCompareWithoutTheirPadding) {
    struct Case {
        _IntfOper oper;
        std::string text; // the column's bytes
        const char *threshold;
        int expected;
    } cases[] = {
        {INTF_EQ, "abc     ", "abc", 1},
        {INTF_EQ, "abc     ", "abc ", 0},
        {INTF_EQ, "  x     ", "x", 0}, // leading blanks are data
        {INTF_NE, "abc     ", "abd", 1},
        {INTF_LT, "abc     ", "abd", 1},
        {INTF_GT, "abc     ", "abb", 1},
        {INTF_GE, "abc     ", "abc", 1},
        {INTF_LE, "abc     ", "ab", 0},
        {INTF_GT, "\xc3\xa9       ", "z", 1}, // bytes compare unsigned
        {INTF_EQ, std::string("ab\0zz   ", 8), "ab", 1}, // a NUL ends the text
        {INTF_LIKE, "abc     ", "a*", 1},
        {INTF_LIKE, "abc     ", "*c", 1},
        {INTF_LIKE, "abc     ", "*b*", 1},
        {INTF_LIKE, "abc     ", "*", 1},
        {INTF_LIKE, "abc     ", "a**c", 1},
        {INTF_LIKE, "abc     ", "abc", 1},
        {INTF_LIKE, "abc     ", "ab", 0},
        {INTF_LIKE, "abc     ", "b*", 0},
        {INTF_LIKE, "abc     ", "*a", 0},
        {INTF_LIKE, "abc     ", "a*b*c*d", 0},
        {INTF_LIKE, "abcabc  ", "*bc", 1},     // the last piece must end the text
        {INTF_LIKE, "abcab   ", "a*b*ab", 1},
        {INTF_LIKE, "aXbXc   ", "a*c*c", 0},
        {INTF_LIKE, "        ", "", 1},
        {INTF_LIKE, "        ", "*", 1},
        {INTF_EQ, "        ", "", 1},
        {INTF_AND, "abc     ", "abc", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.oper) + " '" + c.text + "' " + c.threshold);
        EXPECT_EQ(zvafx::IsException(c.oper, c.text.data(), c.threshold,
                                     static_cast<int>(c.text.size())),
                  c.expected);
    }
    // Only width bytes are read: the next column is not part of the text.
    EXPECT_EQ(zvafx::IsException(INTF_EQ, "abcdef", "abc", 3), 1);
    EXPECT_EQ(zvafx::IsException(INTF_EQ, nullptr, "", 0), 1);
    EXPECT_EQ(zvafx::IsException(INTF_EQ, "abc", nullptr, 3), 0);
    EXPECT_EQ(zvafx::IsException(INTF_EQ, "abc", "abc", -1), 0);
}

class RequestTest : public ::testing::Test {
protected:
    TestTable table_{"LZ", "Process_Table"};
};

TEST_F(RequestTest, PredicatesJoinedByAndFormGroupsJoinedByOr) {
    std::string row = packRow({"node", "1240101123456000", "sshd", 40, 5000000000, -2});
    struct Case {
        const char *name;
        std::vector<bool> predicates; // true: a predicate the row meets
        std::vector<_IntfOper> connectives;
        int expected;
    } cases[] = {
        {"none", {}, {}, 1},
        {"one met", {true}, {INTF_AND}, 1},
        {"one failed", {false}, {INTF_AND}, 0},
        {"and", {true, true}, {INTF_AND, INTF_AND}, 1},
        {"and failed", {true, false}, {INTF_AND, INTF_AND}, 0},
        {"or", {false, true}, {INTF_OR, INTF_AND}, 1},
        {"a and b or c: c met", {true, false, true}, {INTF_AND, INTF_OR, INTF_AND}, 1},
        {"a and b or c: a met", {true, false, false}, {INTF_AND, INTF_OR, INTF_AND}, 0},
        {"a or b and c: a met", {true, false, false}, {INTF_OR, INTF_AND, INTF_AND}, 1},
        {"a or b and c: b met", {false, true, false}, {INTF_OR, INTF_AND, INTF_AND}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestDetail detail;
        detail.sampleType = ZVAFX_SAMPLE_EXCEPTION;
        for (size_t i = 0; i < c.predicates.size(); ++i) {
            // Each kind of column in turn, met or not.
            switch (i % 3) {
            case 0: detail.addPredicate("Big", INTF_GT, int64_t{c.predicates[i] ? 3000000000 : 6000000000}, c.connectives[i]); break;
            case 1: detail.addPredicate("Name", c.predicates[i] ? INTF_LIKE : INTF_EQ, std::string_view("s*"), c.connectives[i]); break;
            case 2: detail.addPredicate("Small", INTF_EQ, int32_t{c.predicates[i] ? -2 : 2}, c.connectives[i]); break;
            }
        }
        TestRequest request(&detail, nullptr, &table_);
        EXPECT_EQ(request.CheckForException(row.data()), c.expected);
        // A situation keeps the row only when it passes; a demand request always.
        request.AddData(row.data(), static_cast<int>(row.size()));
        EXPECT_EQ(request.RowCount(), c.expected);
    }
}

TEST_F(RequestTest, FilterAndSubnodeCursorsRestart) {
    RequestDetail detail;
    detail.applicationName = "LZ";
    detail.tableName = "Process_Table";
    detail.sampleType = ZVAFX_SAMPLE_INTERVAL;
    detail.intervalSeconds = 60;
    detail.historyKind = 2;
    detail.state = ZVAFX_STATE_ALL_SUBNODES;
    detail.subnodes = {"LZ:a:SUB", "LZ:b:SUB"};
    detail.addPredicate("Count", INTF_GT, int32_t{90}, INTF_OR);
    detail.addPredicate("Big", INTF_LE, int64_t{5000000000});
    detail.addPredicate("Name", INTF_EQ, std::string_view("db"));
    TestRequest request(&detail, nullptr, &table_);
    EXPECT_STREQ(request.ApplicationName(), "LZ");
    EXPECT_STREQ(request.TableName(), "Process_Table");
    EXPECT_EQ(request._get_sampletype(), ZVAFX_SAMPLE_INTERVAL);
    EXPECT_EQ(request.Interval(), 60);
    EXPECT_EQ(request._get_interval(), 60000);
    EXPECT_EQ(request.IsHistoryRequest(), 2);
    EXPECT_EQ(request.QueryState() & ZVAFX_STATE_ALL_SUBNODES, ZVAFX_STATE_ALL_SUBNODES);
    EXPECT_EQ(request.Manager(), &table_);

    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> seen;
        for (const char *s = request.GetSubnode(); *s; s = request.GetSubnode()) seen.emplace_back(s);
        EXPECT_EQ(seen, detail.subnodes);
        EXPECT_STREQ(request.GetSubnode(), ""); // stays at the end
        request.ResetGetSubnode();

        FLT1_FILTERINFO f{};
        ASSERT_EQ(request.GetFilterInfo(&f), 0);
        EXPECT_STREQ(f.column, "Count");
        EXPECT_EQ(f.oper, INTF_GT);
        EXPECT_EQ(f.connective, INTF_OR);
        EXPECT_EQ(f.valueType, FLT1_VALUE_INT4);
        EXPECT_EQ(*static_cast<const int32_t *>(f.value), 90);
        ASSERT_EQ(request.GetFilterInfo(&f), 0);
        EXPECT_EQ(f.valueType, FLT1_VALUE_INT8);
        EXPECT_EQ(*static_cast<const int64_t *>(f.value), 5000000000);
        ASSERT_EQ(request.GetFilterInfo(&f), 0);
        EXPECT_EQ(f.valueType, FLT1_VALUE_CHAR);
        EXPECT_EQ(std::string(static_cast<const char *>(f.value), static_cast<size_t>(f.valueLength)), "db");
        EXPECT_STREQ(f.replacement, "");
        EXPECT_EQ(request.GetFilterInfo(&f), 1);
        EXPECT_EQ(request.GetFilterInfo(nullptr), 1);
        request.ResetFilterIndex();
    }

    // Without a detail the request reads as an empty demand request.
    TestRequest empty(nullptr, nullptr, &table_);
    EXPECT_EQ(empty._get_sampletype(), ZVAFX_SAMPLE_DEMAND);
    EXPECT_STREQ(empty.TableName(), "");
    EXPECT_STREQ(empty.GetSubnode(), "");
    EXPECT_EQ(empty.CheckForException("x"), 1);
}

// The event hand-over in one hold does what InsertRow, Dispatch and ClearCount do in turn:
// rows kept and not yet sent go first, sent ones never again, and nothing stays kept.
TEST_F(RequestTest, DispatchAndClearSendsWhatInsertDispatchAndClearWould) {
    agf::RowSink sink(agf::Framework::instance());
    ContextInfo context;
    context.sink = &sink;
    RequestDetail detail;
    TestRequest request(&detail, &context, &table_);

    EXPECT_EQ(request.DispatchAndClear("one", true), ZVAFX_OK);
    EXPECT_EQ(request.RowCount(), 0);
    EXPECT_EQ(request.DispatchAndClear("skipped", false), ZVAFX_OK);
    EXPECT_EQ(sink.takeAll(), std::vector<std::string>{"one"});

    EXPECT_EQ(request.InsertRow("sent", 4), ZVAFX_OK);
    EXPECT_EQ(request.Dispatch(), ZVAFX_OK);
    EXPECT_EQ(request.InsertRow("waiting", 7), ZVAFX_OK);
    EXPECT_EQ(request.DispatchAndClear("two", true), ZVAFX_OK);
    EXPECT_EQ(sink.takeAll(), (std::vector<std::string>{"sent", "waiting", "two"}));
    EXPECT_EQ(request.RowCount(), 0);

    // A row the request refuses is not sent; what waits still goes.
    EXPECT_EQ(request.InsertRow("left", 4), ZVAFX_OK);
    EXPECT_EQ(request.DispatchAndClear("", true), ZVAFX_OK);
    EXPECT_EQ(request.DispatchAndClear(std::string(40000, 'x'), true), ZVAFX_OK);
    EXPECT_EQ(sink.takeAll(), std::vector<std::string>{"left"});

    sink.close(); // the consumer went away: the rows are forgotten all the same
    EXPECT_EQ(request.DispatchAndClear("late", true), ZVAFX_NO_CONSUMER);
    EXPECT_EQ(request.RowCount(), 0);
    TestRequest nowhere(&detail, nullptr, &table_);
    EXPECT_EQ(nowhere.InsertRow("x", 1), ZVAFX_OK);
    EXPECT_EQ(nowhere.DispatchAndClear("y", true), ZVAFX_NO_CONSUMER);
    EXPECT_EQ(nowhere.RowCount(), 0);
}

TEST_F(RequestTest, RowsAreKeptDispatchedOnceAndCleared) {
    agf::RowSink sink(agf::Framework::instance());
    ContextInfo context;
    context.sink = &sink;
    RequestDetail detail;
    TestRequest request(&detail, &context, &table_);
    std::string row = packRow({"node", "t", "a", 1, 2, 3});

    struct Insert {
        const char *row;
        int length;
        int status;
    } inserts[] = {
        {row.data(), static_cast<int>(row.size()), ZVAFX_OK},
        {nullptr, 10, ZVAFX_BAD_ROW},
        {row.data(), 0, ZVAFX_BAD_ROW},
        {row.data(), -1, ZVAFX_BAD_ROW},
        {row.data(), 40000, ZVAFX_BAD_ROW},
        {"xy", 2, ZVAFX_OK},
    };
    for (const Insert &i : inserts) EXPECT_EQ(request.InsertRow(i.row, i.length), i.status) << i.length;
    EXPECT_EQ(request.InsertRow(row.data()), ZVAFX_BAD_ROW); // no row size yet
    request.SetRowSize(4);
    EXPECT_EQ(request.RowSize(), 4);
    EXPECT_EQ(request.InsertRow("abcdefgh"), ZVAFX_OK);
    EXPECT_EQ(request.RowCount(), 3);

    EXPECT_EQ(request.Dispatch(), ZVAFX_OK);
    EXPECT_EQ(request.Dispatch(), ZVAFX_OK); // nothing new to send
    EXPECT_EQ(sink.takeAll(), (std::vector<std::string>{row, "xy", "abcd"}));
    EXPECT_EQ(request.InsertRow("late", 4), ZVAFX_OK);
    EXPECT_EQ(request.Dispatch(), ZVAFX_OK);
    EXPECT_EQ(sink.takeAll(), std::vector<std::string>{"late"});
    request.ClearCount();
    EXPECT_EQ(request.RowCount(), 0);
    EXPECT_EQ(request.InsertRow("next", 4), ZVAFX_OK);
    sink.close(); // the consumer went away
    EXPECT_EQ(request.Dispatch(), ZVAFX_NO_CONSUMER);

    TestRequest nowhere(&detail, nullptr, &table_);
    EXPECT_EQ(nowhere.InsertRow("x", 1), ZVAFX_OK);
    EXPECT_EQ(nowhere.Dispatch(), ZVAFX_NO_CONSUMER);
    EXPECT_EQ(nowhere.RowCount(), 1);
    EXPECT_EQ(nowhere.RunRemote(), ZVAFX_NOT_SUPPORTED);
    EXPECT_EQ(nowhere.CommandCompleted(nullptr), ZVAFX_OK);
    nowhere.SetAllocationDefault(10);
    EXPECT_EQ(nowhere.AllocationDefault(), 10);
}

TEST_F(RequestTest, HandlesFindOnlyLiveRequests) {
    RequestDetail detail;
    auto request = std::make_unique<TestRequest>(&detail, nullptr, &table_);
    agf::ZvafxHandle handle = request->Handle();
    zvafx *used = zvafx::UseHandle(handle);
    EXPECT_EQ(used, request.get());
    used->Drop();
    request->Drop(); // without a reference: ignored
    EXPECT_EQ(RES1_Drop(nullptr), -1);
    used = zvafx::UseHandle(handle);
    EXPECT_EQ(RES1_Drop(used), 0);
    request.reset();
    EXPECT_EQ(zvafx::UseHandle(handle), nullptr); // a stale handle finds nothing
    EXPECT_EQ(zvafx::UseHandle(0), nullptr);
    // The registry's handle names no request, and the lookup keeps no reference on it.
    EXPECT_EQ(zvafx::UseHandle(RemoteManager::instance().Handle()), nullptr);
    RemoteManager *registry = RemoteManager::GetManager();
    ASSERT_NE(registry, nullptr);
    registry->Drop();
}

// The row pool is the process's own: each test starts from an empty one.
std::vector<std::string> emptyRowPool() {
    std::vector<std::string> left;
    while (agf::RowPool::take(left, SIZE_MAX) > 0) {
    }
    EXPECT_EQ(agf::RowPool::kept(), 0u);
    return left;
}

std::vector<std::string> rowsOf(size_t count, size_t size, char fill) {
    return std::vector<std::string>(count, std::string(size, fill));
}

// Buffers handed back come out again as they went in, a batch at a time, until the pool is
// empty; a string held in place or with a large buffer is not kept.
TEST(RowPool, HandsBackTheBuffersItWasGiven) {
    emptyRowPool();
    std::vector<std::string> rows = rowsOf(5, 300, 'a');
    rows.push_back("short");
    rows.emplace_back(agf::RowPool::kMaxRowBytes + 1, 'b');
    std::vector<const char *> buffers;
    for (size_t i = 0; i < 5; ++i) buffers.push_back(rows[i].data());
    agf::RowPool::giveBack(rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(agf::RowPool::kept(), 5u);

    std::vector<std::string> out{"kept"};
    EXPECT_EQ(agf::RowPool::take(out, 2), 2u); // a part of the batch; the rest stays
    EXPECT_EQ(agf::RowPool::kept(), 3u);
    EXPECT_EQ(agf::RowPool::take(out, 10), 3u);
    EXPECT_EQ(agf::RowPool::take(out, 10), 0u);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "kept");
    std::vector<const char *> returned;
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_GE(out[i].capacity(), 300u);
        returned.push_back(out[i].data());
    }
    std::sort(buffers.begin(), buffers.end());
    std::sort(returned.begin(), returned.end());
    EXPECT_EQ(returned, buffers);
    agf::RowPool::giveBack(out);
    emptyRowPool();
}

// The pool keeps at most so many strings and so many bytes: a batch that does not fit is freed.
TEST(RowPool, KeepsNoMoreThanItsBounds) {
    emptyRowPool();
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> rows = rowsOf(256, 300, 'x');
        agf::RowPool::giveBack(rows);
        EXPECT_TRUE(rows.empty());
    }
    EXPECT_LE(agf::RowPool::kept(), agf::RowPool::kMaxRows);
    EXPECT_GE(agf::RowPool::kept(), agf::RowPool::kMaxRows - 256);
    emptyRowPool();

    const size_t large = agf::RowPool::kMaxRowBytes - 100;
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> rows = rowsOf(4, large, 'y');
        agf::RowPool::giveBack(rows);
    }
    std::vector<std::string> left = emptyRowPool();
    size_t bytes = 0;
    for (const std::string &row : left) bytes += row.capacity();
    EXPECT_FALSE(left.empty());
    EXPECT_LE(bytes, agf::RowPool::kMaxBytes);

    // A batch's own array counts: one row in an array of many places is not kept.
    std::vector<std::string> roomy;
    roomy.reserve(agf::RowPool::kMaxBytes / sizeof(std::string) + 1);
    roomy.emplace_back(300, 'z');
    agf::RowPool::giveBack(roomy);
    EXPECT_TRUE(roomy.empty());
    EXPECT_EQ(agf::RowPool::kept(), 0u);
}

// Consumers hand rows back while producers take and fill them, each thread its own strings
// (the sanitizers check that no buffer is shared or used once handed on).
TEST(RowPool, ThreadsHandBuffersAround) {
    emptyRowPool();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::string> mine;
            for (int round = 0; round < 2000; ++round) {
                if (mine.empty() && agf::RowPool::take(mine, 64) == 0) mine = rowsOf(64, 200, 'n');
                const char fill = static_cast<char>('a' + t);
                for (std::string &row : mine) row.assign(200, fill);
                for (const std::string &row : mine) ASSERT_EQ(row, std::string(200, fill));
                agf::RowPool::giveBack(mine);
                ASSERT_TRUE(mine.empty());
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_LE(agf::RowPool::kept(), agf::RowPool::kMaxRows);
    emptyRowPool();
}

TEST(LinkedList, IteratesInOrderWhatIsLeft) {
    int a = 1, b = 2, c = 3;
    LinkedList list;
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    EXPECT_TRUE(list.Remove(&b));
    EXPECT_FALSE(list.Remove(&b));
    EXPECT_TRUE(list.Contains(&c));
    EXPECT_EQ(list.Count(), 2);
    LinkedListIter it(&list);
    EXPECT_EQ(it.Next(), &a);
    EXPECT_EQ(it.Next(), &c);
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_EQ(it.Next(), nullptr);
    LinkedListIter none(nullptr);
    EXPECT_EQ(none.Next(), nullptr);
}

} // namespace
