// The request bridge and the table managers: the "_FILTER" text and the request information
// a provider receives, single-column predicate checks over every column kind, the column
// description, samples of demand requests and situations, the interval map, the event
// fan-out to the active requests of a table, and registration for the life of a manager.
#include "bridge_fixture.h"

#include "afx.h"
#include "threadpool.h"

#include <gtest/gtest.h>

#include <optional>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bridgetest {

namespace {

// One predicate of a golden case; integers use int4 unless int8 is set, texts are character
// data.
struct P {
    // The members stand in the order in which the cases write them, so a case can stop early:
    // {"NAME", INTF_EQ, "x"} leaves AND as connective, no function and no flags.
    const char *column;
    _IntfOper oper = INTF_EQ;
    std::variant<int32_t, int64_t, const char *> value = int32_t{0};
    // Joins this predicate to the one after it, so the connective of the last predicate joins
    // nothing.
    _IntfOper connective = INTF_AND;
    int32_t function = FLT1_FUNCTION_NONE;
    int16_t kind = 0;
    // Together with replacement this serves the PARMA cases: with 0x40 set, the predicate counts
    // for the column named in replacement.
    int16_t flags = 0;
    const char *replacement = "";
};

// Predicates as the framework hands them over, with their values kept alive.
class Predicates {
public:
    // Copies each value into values_ and builds a filter entry that points at the copy, with type
    // and length chosen by the variant's alternative.
    explicit Predicates(const std::vector<P> &specs) {
        for (const P &s : specs) {
            Value &v = values_.emplace_back();
            FLT1_FILTERINFO f{};
            f.kind = s.kind;
            f.connective = static_cast<int16_t>(s.connective);
            f.oper = static_cast<int16_t>(s.oper);
            f.function = s.function;
            f.column = s.column;
            f.flags = s.flags;
            f.replacement = s.replacement;
            if (auto *i4 = std::get_if<int32_t>(&s.value)) {
                v.int4 = *i4;
                f.valueType = FLT1_VALUE_INT4;
                f.valueLength = 4;
                f.value = &v.int4;
            } else if (auto *i8 = std::get_if<int64_t>(&s.value)) {
                v.int8 = *i8;
                f.valueType = FLT1_VALUE_INT8;
                f.valueLength = 8;
                f.value = &v.int8;
            } else {
                v.text = std::get<const char *>(s.value);
                f.valueType = FLT1_VALUE_CHAR;
                // The length leaves out the terminator: "err" gives 3.
                f.valueLength = static_cast<int16_t>(v.text.size());
                f.value = v.text.c_str();
            }
            list_.push_back(f);
        }
    }
    // The entries point into this object, so it has to outlive every use of the list.
    const std::vector<FLT1_FILTERINFO> &list() const { return list_; }

private:
    // One member is used per predicate, the one that matches the entry's value type; the others
    // keep their defaults.
    struct Value {
        int32_t int4 = 0;
        int64_t int8 = 0;
        std::string text;
    };
    // A deque does not move its elements when it grows at the end. In a vector, growth would leave
    // earlier entries pointing at freed memory, short texts stored inside the string object
    // included.
    std::deque<Value> values_;
    std::vector<FLT1_FILTERINFO> list_;
};

constexpr int32_t SCAN = FLT1_FUNCTION_STRSCAN;
constexpr int32_t SUB = FLT1_FUNCTION_SUBSTR;

// AND keeps terms in one pair of parentheses and OR closes the group and opens the next. A scan
// takes the following integer predicate as its result, where 1 reads as EQ and 0 as NE, and also
// takes over its connective. In the second case the four predicates therefore give three terms:
// CPU and NAME in one group, then the scan on MSG alone. The quoting cases check that a value
// stays inside its quotes whatever characters it holds.
TEST(FilterText, SerializesPredicateListsInOrder) {
    struct Case {
        const char *what;
        std::vector<P> predicates;
        const char *expected;
    } cases[] = {
        {"single text predicate", {{"NAME", INTF_EQ, "x"}}, "((NAME EQ 'x'))"},
        {"AND then OR then a scan",
         {{"CPU", INTF_GT, int32_t{90}, INTF_AND},
          {"NAME", INTF_EQ, "db", INTF_OR},
          {"MSG", INTF_EQ, "err", INTF_AND, SCAN},
          {"MSG", INTF_EQ, int32_t{1}}},
         "((CPU GT 90) AND (NAME EQ 'db')) OR ((SCAN(MSG) EQ 'err'))"},
        {"a scan whose result is 0 is NE",
         {{"MSG", INTF_EQ, "warn", INTF_AND, SCAN}, {"MSG", INTF_EQ, int32_t{0}}},
         "((SCAN(MSG) NE 'warn'))"},
        {"the scan's result predicate joins the pair with its own connective",
         {{"MSG", INTF_EQ, "a", INTF_AND, SCAN}, {"MSG", INTF_EQ, int32_t{1}, INTF_OR}, {"CPU", INTF_LT, int32_t{5}}},
         "((SCAN(MSG) EQ 'a')) OR ((CPU LT 5))"},
        {"a scan without its result predicate reads as EQ", {{"MSG", INTF_NE, "x", INTF_AND, SCAN}},
         "((SCAN(MSG) EQ 'x'))"},
        {"a scan whose result is not an integer reads as EQ",
         {{"MSG", INTF_NE, "x", INTF_AND, SCAN}, {"MSG", INTF_EQ, "1"}}, "((SCAN(MSG) EQ 'x'))"},
        {"substring", {{"NAME", INTF_EQ, "ab", INTF_AND, SUB}, {"CPU", INTF_GE, int32_t{-3}}},
         "((SUBSTR(NAME) EQ 'ab') AND (CPU GE -3))"},
        {"8-byte integer", {{"BIG", INTF_LE, int64_t{5000000000}}}, "((BIG LE 5000000000))"},
        {"PARMA predicates are left out",
         {{"PARMA", INTF_EQ, "p", INTF_AND, FLT1_FUNCTION_NONE, 300, 0x40, "Name"}, {"CPU", INTF_NE, int32_t{1}}},
         "((CPU NE 1))"},
        {"a quote inside a value is escaped", {{"NAME", INTF_EQ, "O'Brien"}}, "((NAME EQ 'O\\'Brien'))"},
        {"a value cannot end its quotes and add a predicate", {{"NAME", INTF_EQ, "x') OR (CPU GT '0"}},
         "((NAME EQ 'x\\') OR (CPU GT \\'0'))"},
        {"a backslash inside a value is escaped", {{"PATH", INTF_EQ, "C:\\tmp\\"}}, "((PATH EQ 'C:\\\\tmp\\\\'))"},
        {"codes above 9 are illegal",
         {{"NAME", INTF_LIKE, "a*", static_cast<_IntfOper>(12)}, {"CPU", INTF_GT, int32_t{1}}},
         "((NAME illegal 'a*') illegal (CPU GT 1))"},
        {"OR groups", {{"A", INTF_EQ, int32_t{1}, INTF_OR}, {"B", INTF_EQ, int32_t{2}, INTF_OR}, {"C", INTF_EQ, int32_t{3}}},
         "((A EQ 1)) OR ((B EQ 2)) OR ((C EQ 3))"},
        {"no predicates", {}, "()"},
    };
    for (const Case &c : cases) {
        Predicates predicates(c.predicates);
        EXPECT_EQ(GenericAgent::serializeFilter(predicates.list()), c.expected) << c.what;
    }
}

// The items of a request-information list as "name=value op conn" texts.
std::vector<std::string> itemTexts(const List *items) {
    std::vector<std::string> texts;
    // A null list gives no texts, just like an empty one, so tests that need to tell them apart
    // compare the pointer itself.
    if (!items) return texts;
    for (int i = 0; i < items->getCount(); ++i) {
        const auto *item = static_cast<const RequestInfoItem *>(items->get(i));
        // A null member is shown as "(null)", which keeps it distinct from an empty text and
        // avoids building a std::string from null.
        auto show = [](const char *t) { return std::string(t ? t : "(null)"); };
        texts.push_back(show(item->name) + "=" + show(item->value) + " " + show(item->oper) + " " +
                        show(item->connective));
    }
    return texts;
}

// Lets a unique_ptr free a list through deleteRequestInfoList() instead of a plain delete.
struct ListDeleter {
    void operator()(List *items) const { deleteRequestInfoList(items); }
};
using InfoList = std::unique_ptr<List, ListDeleter>;

TEST(RequestInformation, NamesTheRequestTypeTheFilterAndTheWantedPredicates) {
    HashMap wanted;
    // The map's keys select the items: a predicate on a column that is not in it gives no item of
    // its own.
    for (const char *name : {"_REQ_TYPE", "_FILTER", "Name", "Count", "Msg"}) wanted.put(name, name);
    // CPU is not wanted, so it has no item, yet it appears in _FILTER, which renders the whole
    // list except PARMA predicates. Count gets its 7 from the PARMA predicate with flag 0x40; the
    // later one with value 5 lacks the flag and is ignored. The scan on Msg has result 0, which
    // makes it NE, and takes OR from its result predicate.
    Predicates predicates({
        {"Name", INTF_EQ, "db", INTF_OR},
        {"CPU", INTF_GT, int32_t{90}}, // not wanted
        {"PARMA", INTF_NE, int32_t{7}, INTF_AND, FLT1_FUNCTION_NONE, 300, 0x40, "Count"},
        {"Msg", INTF_EQ, "err", INTF_AND, SCAN},
        {"Msg", INTF_EQ, int32_t{0}, INTF_OR},
        {"PARMA", INTF_EQ, int64_t{5}, INTF_AND, FLT1_FUNCTION_NONE, 300, 0x00, "Count"}, // no flag
    });
    InfoList items(GenericAgent::buildRequestInfo(predicates.list(), ZVAFX_SAMPLE_EXCEPTION, 0, &wanted));
    EXPECT_EQ(itemTexts(items.get()),
              (std::vector<std::string>{
                  "_REQ_TYPE=NON_HISTORICAL_SITUATION (null) (null)",
                  "_FILTER=((Name EQ 'db')) OR ((CPU GT 90) AND (SCAN(Msg) NE 'err')) (null) (null)",
                  "Name=db EQ OR",
                  "Count=7 NE AND",
                  "Msg=err NE OR",
              }));

    // The request type depends on both the sample type and the history kind. Any nonzero kind in
    // the table turns an exception or event sample into a historical situation, while a demand
    // sample stays DEMAND.
    struct TypeCase {
        int sampleType;
        int history;
        const char *expected;
    } types[] = {
        {ZVAFX_SAMPLE_DEMAND, 0, "DEMAND"},
        {ZVAFX_SAMPLE_DEMAND, 1, "DEMAND"},
        {ZVAFX_SAMPLE_EXCEPTION, 1, "HISTORICAL_SITUATION"},
        {ZVAFX_SAMPLE_EVENT, 2, "HISTORICAL_SITUATION"},
        {ZVAFX_SAMPLE_EVENT, 0, "NON_HISTORICAL_SITUATION"},
        {ZVAFX_SAMPLE_INTERVAL, 0, "DEMAND"},
    };
    HashMap typeOnly;
    typeOnly.put("_REQ_TYPE", "_REQ_TYPE");
    for (const TypeCase &t : types) {
        // No predicates are needed for this: _REQ_TYPE comes from the sample type and history kind
        // alone.
        InfoList list(GenericAgent::buildRequestInfo({}, t.sampleType, t.history, &typeOnly));
        EXPECT_EQ(itemTexts(list.get()), std::vector<std::string>{std::string("_REQ_TYPE=") + t.expected +
                                                                  " (null) (null)"})
            << t.sampleType << "/" << t.history;
    }

    // A wanted name no predicate mentions gives no item; no item at all gives no list.
    HashMap other;
    other.put("Other", "Other");
    // The result is a null pointer and not an empty list, so a caller has to check for null before
    // walking it.
    EXPECT_EQ(GenericAgent::buildRequestInfo(predicates.list(), ZVAFX_SAMPLE_DEMAND, 0, &other), nullptr);
    EXPECT_EQ(GenericAgent::buildRequestInfo(predicates.list(), ZVAFX_SAMPLE_DEMAND, 0, nullptr), nullptr);

    // A scan at the end has no result predicate: EQ, and its own connective.
    Predicates lone({{"Msg", INTF_NE, "x", INTF_OR, SCAN}});
    HashMap msg;
    msg.put("Msg", "Msg");
    InfoList scan(GenericAgent::buildRequestInfo(lone.list(), ZVAFX_SAMPLE_DEMAND, 0, &msg));
    EXPECT_EQ(itemTexts(scan.get()), std::vector<std::string>{"Msg=x EQ OR"});
}

// ---- predicate checks on single columns --------------------------------------------------

class ColumnChecks : public BridgeTest {};

// Stores one value per column kind and compares it through ColumnIsException() with thresholds
// given as text. The values are chosen so that a wrong width changes the answer: 5000000000 cut to
// 32 bits would read as 705032704, and clamped as 2147483647, so both "GT 3000000000" and "EQ
// 2147483647" on L7 would come out differently.
TEST_F(ColumnChecks, EveryTypeCodeAndWidthIsReadInItsOwnWidth) {
    AttributeGroupMeta *meta = group("Column_Kinds");
    ASSERT_NE(meta, nullptr);
    GenericAgentManager *manager = newGenericAgent(meta->applName(), meta->tableName(), meta);
    ASSERT_NE(manager, nullptr);
    RequestDetail detail;
    detail.sampleType = ZVAFX_SAMPLE_EXCEPTION;
    GenericAgent request(&detail, nullptr, manager);

    // The row lives on the heap with exactly the row's size, so that a read past its end is
    // caught by AddressSanitizer.
    const int rowSize = meta->rowSize();
    // Ties the row's end to the last column, so that a read of Last wider than its two bytes would
    // leave the allocation.
    ASSERT_EQ(meta->findColumn("Last")->rowOffset() + 2, rowSize) << "the 2-byte column ends the row";
    auto row = std::make_unique<char[]>(static_cast<size_t>(rowSize));
    // Columns that are not set below hold zero bytes rather than leftovers of the heap.
    memset(row.get(), 0, static_cast<size_t>(rowSize));
    auto col = [&](const char *name) { return meta->findColumn(name); };
    VYClientClass::putInt(row.get(), col("I0"), -7);
    VYClientClass::putInt(row.get(), col("I3"), 300);
    VYClientClass::putInt64(row.get(), col("I4"), 5000000000); // a 32-bit kind: clamped
    VYClientClass::putInt(row.get(), col("I5"), 123456);
    VYClientClass::putString(row.get(), col("S1"), "alpha", false);
    VYClientClass::putString(row.get(), col("S2"), "beta", false);
    VYClientClass::putInt64(row.get(), col("L6"), -5000000000);
    VYClientClass::putInt64(row.get(), col("L7"), 5000000000);
    // 70000 does not fit into 16 bits, so reading this column too narrowly would give another
    // number.
    VYClientClass::putInt64(row.get(), col("L8"), 70000);
    VYClientClass::putInt64(row.get(), col("L9"), -2);
    VYClientClass::putInt(row.get(), col("U"), 1);
    // A negative value in the 2-byte column also checks sign extension: read as unsigned it would
    // be 53191, and "GT 0" would hold.
    VYClientClass::putInt(row.get(), col("Last"), -12345);

    struct Case {
        const char *column;
        _IntfOper oper;
        const char *threshold;
        bool expected;
    } cases[] = {
        {"I0", INTF_EQ, "-7", true},
        {"I0", INTF_LT, "-8", false},
        {"I3", INTF_EQ, "300", true},
        {"I3", INTF_GT, "299", true},
        {"I4", INTF_EQ, "2147483647", true},
        {"I4", INTF_GT, "3000000000", false}, // a 32-bit kind compares as 32 bits
        {"I5", INTF_GE, "123456", true},
        {"I5", INTF_LIKE, "123*", true},
        {"S1", INTF_EQ, "alpha", true},
        {"S1", INTF_LIKE, "al*", true},
        {"S1", INTF_NE, "alpha", false},
        {"S2", INTF_EQ, "beta", true},
        {"S2", INTF_LT, "c", true},
        {"L6", INTF_LT, "-4000000000", true},
        {"L6", INTF_EQ, "-5000000000", true},
        {"L7", INTF_GT, "3000000000", true}, // compared as 64 bits
        {"L7", INTF_GT, "100", true},
        {"L7", INTF_EQ, "2147483647", false},
        {"L7", INTF_EQ, "5000000000", true},
        {"L8", INTF_EQ, "70000", true},
        {"L9", INTF_EQ, "-2", true},
        {"U", INTF_EQ, "1", false}, // an unknown type is never an exception
        {"Last", INTF_EQ, "-12345", true},
        {"Last", INTF_GT, "0", false},
        {"Missing", INTF_EQ, "0", false},
    };
    // The method answers with an int, so each result is reduced to true or false before it is
    // compared.
    for (const Case &c : cases)
        EXPECT_EQ(request.ColumnIsException(row.get(), c.column, c.oper, c.threshold) != 0, c.expected)
            << c.column << " op " << c.oper << " " << c.threshold;
    // A null column name is answered with 0, like a name that is not in the table.
    EXPECT_EQ(request.ColumnIsException(row.get(), nullptr, INTF_EQ, "0"), 0);

    // Without a manager or without metadata nothing is an exception.
    GenericAgent orphan(&detail, nullptr, nullptr);
    EXPECT_EQ(orphan.ColumnIsException(row.get(), "I0", INTF_EQ, "-7"), 0);
    // This manager exists but has null metadata, the second way in which a request has no columns
    // to look up.
    GenericAgentManager bare("K07", "KNONE", nullptr);
    GenericAgent unlinked(&detail, nullptr, &bare);
    EXPECT_EQ(unlinked.ColumnIsException(row.get(), "I0", INTF_EQ, "-7"), 0);
}

TEST_F(ColumnChecks, ColumnsAreDescribedInOrderWithTheFrameworksTypes) {
    AttributeGroupMeta *meta = group("Disk_Usage");
    ASSERT_NE(meta, nullptr);
    GenericAgentManager *manager = newGenericAgent(meta->applName(), meta->tableName(), meta);
    // The description of the columns comes from the manager's metadata, so neither request detail
    // nor context is needed.
    GenericAgent request(nullptr, nullptr, manager);
    EXPECT_EQ(request.RowSize(), meta->rowSize());
    EXPECT_EQ(request.AllocationDefault(), 10);

    // The columns follow each other without padding, so each offset is the previous offset plus
    // length: Total at 64 with 4 bytes puts Big at 68. An 8-byte column may therefore start at an
    // offset that is not a multiple of 8, and code that reads a row must not assume alignment.
    struct Expected {
        const char *name;
        int16_t type, offset, length;
    } expected[] = {
        {"ORIGINNODE", ZVAFX_COLUMN_TEXT9, 0, 32}, {"Timestamp", ZVAFX_COLUMN_TEXT, 32, 16},
        {"Name", ZVAFX_COLUMN_TEXT, 48, 12},       {"Count", ZVAFX_COLUMN_INT4, 60, 4},
        {"Total", ZVAFX_COLUMN_INT4, 64, 4},       {"Big", ZVAFX_COLUMN_INT8, 68, 8},
        {"Mac", ZVAFX_COLUMN_TEXT, 76, 20},        {"Ratio", ZVAFX_COLUMN_INT8, 96, 8},
        {"Fine", ZVAFX_COLUMN_INT8, 104, 8},       {"Label", ZVAFX_COLUMN_TEXT9, 112, 10},
        {"Small", ZVAFX_COLUMN_INT2, 122, 2},
    };
    ASSERT_EQ(request.NumColumns(), static_cast<int>(std::size(expected))) << "the hidden attribute is no column";
    for (int n = 0; n < request.NumColumns(); ++n) {
        // Cleared in every round, so a member that was not filled in cannot pass with the value of
        // the column before.
        ColumnInfo info{};
        ASSERT_EQ(request.GetColumnInfo(&info, n), 0) << n;
        EXPECT_STREQ(info.name, expected[n].name) << n;
        EXPECT_EQ(info.type, expected[n].type) << n;
        EXPECT_EQ(info.offset, expected[n].offset) << n;
        EXPECT_EQ(info.length, expected[n].length) << n;
    }
    ColumnInfo info{};
    // Valid numbers run from 0 to NumColumns() - 1. The number just past the end and -1 get the
    // same error code.
    EXPECT_EQ(request.GetColumnInfo(&info, request.NumColumns()), 554041351);
    EXPECT_EQ(request.GetColumnInfo(&info, -1), 554041351);

    // Without metadata the request still answers: no columns, row size 0 and an allocation default
    // of 1 instead of 10.
    GenericAgentManager bare("K07", "KNONE", nullptr);
    GenericAgent unlinked(nullptr, nullptr, &bare);
    EXPECT_EQ(unlinked.NumColumns(), 0);
    EXPECT_EQ(unlinked.GetColumnInfo(&info, 0), 554041351);
    EXPECT_EQ(unlinked.RowSize(), 0);
    EXPECT_EQ(unlinked.AllocationDefault(), 1);
}

// ---- samples ------------------------------------------------------------------------------

class Samples : public BridgeTest {
protected:
    // Params: Name (text), Count (32-bit).
    TestProvider provider_{"Params", {{"Name", STRING_DATA}, {"Count"}}};
};

TEST_F(Samples, ADemandRequestGetsEveryRowASituationOnlyThoseItsPredicatesPass) {
    GenericAgentManager *manager = link(provider_);
    ASSERT_NE(manager, nullptr);
    // Called once per collection, and it must build new rows each time because addResultInstance()
    // receives them.
    provider_.rows = [](const TestProvider &p) {
        return std::vector<ResultInstance *>{p.makeRow({"db1", int32_t{3}}), p.makeRow({"db2", int32_t{9}}),
                                             p.makeRow({"web", int32_t{12}})};
    };
    const std::string origin = AFX_GetOriginnode();

    TestRequest demand(manager, ZVAFX_SAMPLE_DEMAND, [](RequestDetail &d) {
        d.addPredicate("Count", INTF_GT, int32_t{100}); // a demand request ignores predicates
    });
    // The predicates mean (Count > 5 AND Name LIKE db*) OR Name = web. The row db1 with 3 fails
    // both groups, db2 with 9 passes the first, and web with 12 fails the first by its name but
    // passes the second.
    TestRequest situation(manager, ZVAFX_SAMPLE_EXCEPTION, [](RequestDetail &d) {
        d.addPredicate("Count", INTF_GT, int32_t{5}, INTF_AND);
        d.addPredicate("Name", INTF_LIKE, std::string_view("db*"), INTF_OR);
        d.addPredicate("Name", INTF_EQ, std::string_view("web"));
    });
    TestRequest nobody(manager, ZVAFX_SAMPLE_EXCEPTION, [](RequestDetail &d) {
        d.addPredicate("Count", INTF_LT, int32_t{0});
    });

    demand.agent().TakeSample();
    EXPECT_EQ(provider_.collections, 1);
    // Sixteen characters, the width of the Timestamp column, and a terminator.
    char stamp[17];
    // Read after the sample, because it is the collection that sets the stamp shared by all of its
    // rows.
    provider_.getTimeStamp(stamp);
    const std::string prefix = origin + "\t" + stamp + "\t";
    EXPECT_EQ(demand.header(), "ORIGINNODE\tTimestamp\tName\tCount");
    EXPECT_EQ(demand.dispatched(),
              (std::vector<std::string>{prefix + "db1\t3", prefix + "db2\t9", prefix + "web\t12"}));

    situation.agent().TakeSample();
    EXPECT_EQ(situation.dispatched(), (std::vector<std::string>{prefix + "db2\t9", prefix + "web\t12"}));
    // This request shares the table and its current rows with the others, yet each request filters
    // and keeps rows for itself.
    nobody.agent().TakeSample();
    EXPECT_TRUE(nobody.dispatched().empty());
    // The first sample's rows were still current: no collection for the others.
    EXPECT_EQ(provider_.collections, 1);

    // AddData's own statuses: inserted, or 2 for a row that did not pass.
    std::string row(static_cast<size_t>(group("Params")->rowSize()), '\0');
    // In a row of zero bytes Count is 0, and 0 < 0 is false, so the predicate turns it away. The
    // demand request below takes the same row.
    EXPECT_EQ(nobody.agent().AddData(row.data(), static_cast<int>(row.size())), 2);
    EXPECT_EQ(demand.agent().AddData(row.data(), static_cast<int>(row.size())), ZVAFX_OK);
}

TEST_F(Samples, AProviderWithoutRowsSendsNothing) {
    GenericAgentManager *manager = link(provider_);
    TestRequest demand(manager, ZVAFX_SAMPLE_DEMAND);
    demand.agent().TakeSample();
    // The provider has no rows function, but the collection itself still runs and is counted.
    EXPECT_EQ(provider_.collections, 1);
    EXPECT_TRUE(demand.dispatched().empty());

    // A request made without a table manager samples nothing.
    GenericAgent orphan(nullptr, nullptr, nullptr);
    orphan.TakeSample();
    EXPECT_EQ(provider_.collections, 1);
    EXPECT_EQ(orphan.RowCount(), 0);
}

// Follows one request from start to end. While it lives, the provider's table of outstanding
// requests and the group's interval map both know it by its ID; once it is destroyed neither may
// still hold an entry.
TEST_F(Samples, RequestInformationLivesAsLongAsTheRequest) {
    GenericAgentManager *manager = link(provider_);
    std::string id;
    {
        TestRequest request(manager, ZVAFX_SAMPLE_EVENT, [](RequestDetail &d) {
            // A nonzero history kind on an event sample is what makes the request type
            // HISTORICAL_SITUATION below.
            d.historyKind = 1;
            d.intervalSeconds = 60;
            d.addPredicate("Name", INTF_EQ, std::string_view("it's"), INTF_AND);
            d.addPredicate("Count", INTF_GE, int32_t{2});
        });
        id = request.agent().getRequestStartedID();
        EXPECT_LE(id.size(), 16u);
        EXPECT_EQ(id.substr(0, 2), "0x");

        // The table of outstanding requests is shared with other threads that start or end
        // requests, so it is read under its lock.
        provider_.lockOutstandingRequestHash();
        HashMap *outstanding = provider_.getOutstandingRequests();
        ASSERT_NE(outstanding, nullptr);
        auto *items = static_cast<List *>(outstanding->get(id.c_str()));
        provider_.unlockOutstandingRequestHash();
        // The table holds the request's own list and not a copy. The entry therefore has to be
        // gone before the request frees the list.
        EXPECT_EQ(items, request.agent().getRequestInfo());
        // The quote in "it's" is escaped inside _FILTER but left as it is in the Name item, which
        // holds the plain value. Count is part of the filter without having an item of its own.
        EXPECT_EQ(itemTexts(items), (std::vector<std::string>{
                                        "_REQ_TYPE=HISTORICAL_SITUATION (null) (null)",
                                        "_FILTER=((Name EQ 'it\\'s') AND (Count GE 2)) (null) (null)",
                                        "Name=it's EQ AND",
                                    }));

        bool found = false;
        // The interval is given in seconds and kept in milliseconds: 60 becomes 60000.
        EXPECT_EQ(GenericAgent::getRequestInterval(group("Params"), id.c_str(), &found), 60000);
        EXPECT_TRUE(found);
    }
    provider_.lockOutstandingRequestHash();
    EXPECT_FALSE(provider_.getOutstandingRequests()->contains(id.c_str()));
    provider_.unlockOutstandingRequestHash();
    // Starts as true, so that false afterwards proves the call wrote it. The returned 0 alone
    // would not tell a missing entry from a zero interval.
    bool found = true;
    EXPECT_EQ(GenericAgent::getRequestInterval(group("Params"), id.c_str(), &found), 0);
    EXPECT_FALSE(found);

    // Without an interval the map is left alone.
    const int before = group("Params")->getIntervalMap()->getCount();
    TestRequest demand(manager, ZVAFX_SAMPLE_DEMAND);
    EXPECT_EQ(group("Params")->getIntervalMap()->getCount(), before);
}

TEST_F(Samples, AGroupWithSubnodesServesOnlyManagedSubnodes) {
    GenericAgentManager *manager = link(provider_);
    // The subnode type is what turns Params into a group with subnodes, whose samples go to copies
    // and not to the linked provider.
    group("Params")->setSubnodeType(strdup("DB"));
    provider_.rows = [](const TestProvider &p) { return std::vector<ResultInstance *>{p.makeRow({"x", int32_t{1}})}; };
    TestRequest request(manager, ZVAFX_SAMPLE_DEMAND, [](RequestDetail &d) { d.subnodes = {"K7:unknown:DB"}; });
    request.agent().TakeSample();
    EXPECT_EQ(provider_.collections, 0) << "no subnode is managed, so no copy is collected";
    EXPECT_TRUE(request.dispatched().empty());
    // Asks for all subnodes instead of naming one. No subnode is managed, so this leads to no
    // collection either.
    TestRequest history(manager, ZVAFX_SAMPLE_EXCEPTION, [](RequestDetail &d) {
        d.historyKind = 2;
        d.state = ZVAFX_STATE_ALL_SUBNODES;
    });
    history.agent().TakeSample();
    EXPECT_EQ(provider_.collections, 0);
}

// With impatient collection on, eligible classes are collected through the pool; a class
// already queued is not queued again, and once the time-out has passed its older rows go out.
class PoolSamples : public Samples {
protected:
    // The description is loaded first. Then the pool is published through the global pointer, and
    // a nonzero time-out switches impatient collection on.
    void SetUp() override {
        Samples::SetUp();
        pool_ = std::make_unique<ThreadPool>(1);
        threadPool = pool_.get();
        impatientCollectorTimeout = 1;
    }
    // Undoes SetUp in reverse: impatient collection goes off and the global pointer is cleared
    // before the pool is destroyed, so nothing can reach a destroyed pool. The base class frees
    // the metadata last, when the worker is gone.
    void TearDown() override {
        impatientCollectorTimeout = 0;
        threadPool = nullptr;
        pool_.reset();
        Samples::TearDown();
    }
    // Owns the pool; the global threadPool merely borrows it.
    std::unique_ptr<ThreadPool> pool_;
};

TEST_F(PoolSamples, EligibleClassesAreCollectedThroughThePool) {
    GenericAgentManager *manager = link(provider_);
    provider_.rows = [](const TestProvider &p) { return std::vector<ResultInstance *>{p.makeRow({"fresh", int32_t{1}})}; };
    TestRequest demand(manager, ZVAFX_SAMPLE_DEMAND);
    demand.agent().TakeSample();
    // Already 1 when TakeSample() returns, so the request waited for the job instead of leaving it
    // to run later.
    EXPECT_EQ(provider_.collections, 1);
    // The worker clears the flag right after the collection it ran.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The flag may be cleared slightly after TakeSample() returns, so the test polls every 5
    // milliseconds and gives up after 10 seconds instead of hanging.
    while (provider_.isOnQueue() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(provider_.isOnQueue()) << "the job cleared the flag after it ran";
    ASSERT_EQ(demand.dispatched().size(), 1u);
}

TEST_F(PoolSamples, AClassStillQueuedAnswersWithItsOlderRowsAfterTheTimeOut) {
    GenericAgentManager *manager = link(provider_);
    // publish() makes the row current without going through a collection, so the collection
    // counter stays at 0.
    provider_.publish({provider_.makeRow({"older", int32_t{2}})}); // never collected: expired
    provider_.rows = [](const TestProvider &p) { return std::vector<ResultInstance *>{p.makeRow({"fresh", int32_t{1}})}; };
    // Set by hand with no job behind it, so nothing will clear the flag and the request has to run
    // into its time-out.
    provider_.setOnQueue(true); // a job of the refresh thread is pending
    TestRequest demand(manager, ZVAFX_SAMPLE_DEMAND);
    demand.agent().TakeSample();
    EXPECT_EQ(provider_.collections, 0) << "no second job for a queued class";
    std::vector<std::string> lines = demand.dispatched();
    ASSERT_EQ(lines.size(), 1u);
    // The older row is expected, not "fresh", which a collection would have produced.
    EXPECT_NE(lines[0].find("\tolder\t2"), std::string::npos);
    provider_.setOnQueue(false);

    // An aggregating or pure-event class is collected on the requesting thread.
    TestProvider alerts("Alerts", {{"Message", STRING_DATA}, {"Level"}});
    GenericAgentManager *alertManager = link(alerts);
    // The flag is set here as a probe: a job for this class would clear it after running, so
    // finding it still set shows that no job was made.
    alerts.setOnQueue(true);
    TestRequest events(alertManager, ZVAFX_SAMPLE_DEMAND);
    events.agent().TakeSample();
    EXPECT_TRUE(alerts.isOnQueue()) << "no job was made for the pure-event class";
    alerts.setOnQueue(false);
}

// ---- table managers and the event fan-out -------------------------------------------------

class Managers : public BridgeTest {};

// Three requests share one table: one without predicates, one for levels from 5 and one for
// messages beginning with "disk". The event with level 7 passes all three, and the one with level
// 2 reaches the first alone. The second half checks which status comes back when a consumer is
// gone, when there is no metadata and when the registry is closed.
TEST_F(Managers, EventsReachEveryActiveRequestThatTakesThem) {
    TestProvider alerts("Alerts", {{"Message", STRING_DATA}, {"Level"}});
    GenericAgentManager *manager = link(alerts);
    ASSERT_NE(manager, nullptr);
    // A fixed clock makes the arrival stamp predictable, so whole lines can be compared. TearDown
    // takes the clock out again.
    FixedWallClock clock(1700000000);
    setQueryClock(&clock);
    char stamp[17];
    VYClientClass::formatTimeStamp(1700000000, stamp, sizeof stamp);
    const std::string prefix = std::string(AFX_GetOriginnode()) + "\t" + stamp + "\t";

    TestRequest demand(manager, ZVAFX_SAMPLE_DEMAND);
    TestRequest severe(manager, ZVAFX_SAMPLE_EVENT, [](RequestDetail &d) { d.addPredicate("Level", INTF_GE, int32_t{5}); });
    TestRequest disk(manager, ZVAFX_SAMPLE_EVENT,
                     [](RequestDetail &d) { d.addPredicate("Message", INTF_LIKE, std::string_view("disk*")); });

    // The rows are sent with false as second argument, so they stay with the test and the
    // unique_ptr frees them.
    std::unique_ptr<ResultInstance> full(alerts.makeRow({"disk full", int32_t{7}}));
    std::unique_ptr<ResultInstance> late(alerts.makeRow({"link late", int32_t{2}}));
    EXPECT_TRUE(alerts.sendEventDataToAFX(full.get(), false));
    EXPECT_TRUE(alerts.sendEventDataToAFX(late.get(), false));
    EXPECT_STREQ(full->getTimestamp(), stamp) << "an event row carries its arrival time";

    EXPECT_EQ(demand.received(), (std::vector<std::string>{prefix + "disk full\t7", prefix + "link late\t2"}));
    EXPECT_EQ(severe.received(), std::vector<std::string>{prefix + "disk full\t7"});
    EXPECT_EQ(disk.received(), std::vector<std::string>{prefix + "disk full\t7"});
    EXPECT_EQ(demand.agent().RowCount(), 0) << "each request's rows are cleared after the dispatch";

    // A request whose consumer went away fails its dispatch; the others still get the row,
    // and the last failure is the result.
    const int rowSize = group("Alerts")->rowSize();
    // A row of blanks: its Level bytes read as a large positive number, so it passes "Level >= 5"
    // and the dispatch meets the closed sink. Its Message does not begin with "disk", so the third
    // request takes nothing.
    std::string row(static_cast<size_t>(rowSize), ' ');
    severe.closeSink();
    // The status reports a failure although another request received the row, so it must not be
    // read as "nothing was delivered".
    EXPECT_EQ(manager->EventArrived(row.data(), rowSize), ZVAFX_NO_CONSUMER);
    EXPECT_EQ(demand.received().size(), 1u);
    EXPECT_EQ(disk.received().size(), 0u);

    // No metadata: 1; a closed registry: 1; nothing delivered.
    GenericAgentManager bare("K07", "KALERT", nullptr);
    EXPECT_EQ(bare.EventArrived(row.data(), rowSize), 1);
    RemoteManager::instance().close();
    EXPECT_EQ(manager->EventArrived(row.data(), rowSize), 1);
    // The registry belongs to the whole process, so it is opened again for what follows.
    RemoteManager::instance().open();
    EXPECT_TRUE(demand.received().empty());
}

// A batch's rows go to the requests active when it flushes: together, each request's in their
// order and through its predicates; one that starts during the batch gets the rest, the
// rows still waiting in the batch included, none twice.
TEST_F(Managers, ABatchsEventsGoOnTogetherInTheirOrderAndARequestJoiningMidBatchGetsTheRest) {
    TestProvider alerts("Alerts", {{"Message", STRING_DATA}, {"Level"}});
    GenericAgentManager *manager = link(alerts);
    ASSERT_NE(manager, nullptr);
    TestRequest all(manager, ZVAFX_SAMPLE_EVENT);
    TestRequest severe(manager, ZVAFX_SAMPLE_EVENT, [](RequestDetail &d) { d.addPredicate("Level", INTF_GE, int32_t{5}); });
    // Kept outside the batch's block in an optional, so that it can start in the middle of the
    // loop and still be read after the batch has ended.
    std::optional<TestRequest> late;
    // Two full batches and 88 further rows, so the test sees both ways in which rows go on: a
    // batch that fills up and a batch that ends.
    const int kEvents = static_cast<int>(EventBatch::kRows) * 2 + 88;
    // When the late request starts, the second batch holds 44 rows. It gets these too, so its
    // first event is number kRows and not kRows + 44.
    const int kJoinAfter = static_cast<int>(EventBatch::kRows) + 44; // while the second batch fills
    std::vector<std::string> allSeen;
    {
        // The batch is the current one until the end of this block, where its destruction sends
        // the 88 rows still waiting.
        EventBatch batch;
        EXPECT_EQ(EventBatch::current(), &batch);
        for (int i = 0; i < kEvents; ++i) {
            std::unique_ptr<ResultInstance> event(alerts.makeRow({("e" + std::to_string(i)).c_str(), int32_t{i % 10}}));
            EXPECT_TRUE(alerts.sendEventDataToAFX(event.get(), false));
            if (i == 0) {
                EXPECT_TRUE(all.received().empty()) << "a row waits in the batch";
            }
            if (i + 1 == kJoinAfter) late.emplace(manager, ZVAFX_SAMPLE_EVENT);
        }
        // Full batches went on already; the rest waits for the batch's end.
        const std::vector<std::string> before = all.received();
        EXPECT_EQ(before.size(), 2 * EventBatch::kRows);
        allSeen = before;
    }
    EXPECT_EQ(EventBatch::current(), nullptr);
    for (const std::string &line : all.received()) allSeen.push_back(line);
    // Takes the event number out of a line by finding the last tab and then the "\te" before it:
    // in "...\te17\t7" atoi starts behind the "e" and stops at the first character that is no
    // digit, giving 17. A line of another form gives -1, which matches no expected number.
    auto numbers = [](const std::vector<std::string> &lines) {
        std::vector<int> found;
        for (const std::string &line : lines) { // ... \te<number>\t<level>
            const size_t level = line.rfind('\t');
            const size_t at = level == std::string::npos ? std::string::npos : line.rfind("\te", level - 1);
            found.push_back(at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 2));
        }
        return found;
    };
    std::vector<int> expected(static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(numbers(allSeen), expected);
    std::vector<int> expectedSevere;
    // Level is i % 10, so numbers ending in 5 to 9 pass, in the order of sending.
    for (int i = 0; i < kEvents; ++i)
        if (i % 10 >= 5) expectedSevere.push_back(i);
    EXPECT_EQ(numbers(severe.received()), expectedSevere);
    // The late request: every row from the first the batch still held when it joined.
    const std::vector<int> lateSeen = numbers(late->received());
    std::vector<int> tail;
    for (int i = static_cast<int>(EventBatch::kRows); i < kEvents; ++i) tail.push_back(i);
    // Comparing the full sequence shows order, completeness and the absence of duplicates at once.
    EXPECT_EQ(lateSeen, tail);

    // Without a batch open a row goes on at once.
    std::unique_ptr<ResultInstance> lone(alerts.makeRow({"lone", int32_t{1}}));
    EXPECT_TRUE(alerts.sendEventDataToAFX(lone.get(), false));
    EXPECT_EQ(all.received().size(), 1u);
}

// Rows packed into strings a consumer handed back are, byte for byte, the rows packed into
// new strings: nothing of a string's earlier, longer text shows through.
TEST_F(Managers, RowsPackedIntoHandedBackStringsAreTheRowsPackedIntoNewOnes) {
    TestProvider alerts("Alerts", {{"Message", STRING_DATA}, {"Level"}});
    GenericAgentManager *manager = link(alerts);
    ASSERT_NE(manager, nullptr);
    // Both batches must carry the same time stamp, or their rows would differ for a reason that
    // has nothing to do with the strings.
    FixedWallClock clock(1700000000);
    setQueryClock(&clock);
    TestRequest all(manager, ZVAFX_SAMPLE_EVENT);
    // Each batch on a thread of its own: a thread keeps the strings it took for its next rows.
    auto sendBatch = [&] {
        // The batch lives and ends on this thread, and the join makes sure that its rows are with
        // the request before the lambda returns.
        std::thread([&] {
            EventBatch batch;
            for (int i = 0; i < 3; ++i) {
                std::unique_ptr<ResultInstance> event(alerts.makeRow({("e" + std::to_string(i)).c_str(), int32_t{i}}));
                EXPECT_TRUE(alerts.sendEventDataToAFX(event.get(), false));
            }
        }).join();
    };
    std::vector<std::string> earlier;
    while (agf::RowPool::take(earlier, SIZE_MAX) > 0) { // the pool starts empty
    }
    sendBatch();
    const std::vector<std::string> fresh = all.receivedRows();
    ASSERT_EQ(fresh.size(), 3u);

    const size_t rowSize = static_cast<size_t>(group("Alerts")->rowSize());
    // Longer than a row by 40 bytes and filled with a byte the rows do not use, so a string that
    // is not cut or not fully overwritten shows up in the comparison. At this length the text lies
    // on the heap, and moving the string keeps its address.
    std::vector<std::string> handedBack(8, std::string(rowSize + 40, '\x7f'));
    std::vector<const void *> buffers;
    // The addresses are noted before the strings are given away, since they are the one way to
    // recognise the buffers later.
    for (const std::string &row : handedBack) buffers.push_back(row.data());
    agf::RowPool::giveBack(handedBack);
    sendBatch();
    std::vector<std::string> reused = all.receivedRows();
    EXPECT_EQ(reused, fresh);
    // Equal text alone could come from new strings. Finding each address among the noted ones
    // proves the reuse.
    for (const std::string &row : reused)
        EXPECT_NE(std::find(buffers.begin(), buffers.end(), row.data()), buffers.end()) << "a new string";
    // Eight strings were handed back and three rows sent, so the thread took more than it needed
    // and the pool is left empty.
    EXPECT_EQ(agf::RowPool::kept(), 0u) << "the batch took the pool's strings";
    while (agf::RowPool::take(earlier, SIZE_MAX) > 0) {
    }
}

TEST_F(Managers, AnEventWithoutActiveRequestsIsDropped) {
    TestProvider alerts("Alerts", {{"Message", STRING_DATA}, {"Level"}});
    GenericAgentManager *manager = link(alerts);
    std::unique_ptr<ResultInstance> event(alerts.makeRow({"x", int32_t{1}}));
    // Having no receiver is not a failure: the call answers true, and EventArrived() below answers
    // 0.
    EXPECT_TRUE(alerts.sendEventDataToAFX(event.get(), false));
    std::string row(static_cast<size_t>(group("Alerts")->rowSize()), ' ');
    EXPECT_EQ(manager->EventArrived(row.data(), static_cast<int>(row.size())), 0);
}

TEST_F(Managers, AManagerIsRegisteredUntilItIsDeleted) {
    AttributeGroupMeta *meta = group("Params");
    // A null application name and an empty table name are both refused, and the metadata is left
    // without a manager.
    EXPECT_EQ(newGenericAgent(nullptr, "KPARM", meta), nullptr);
    EXPECT_EQ(newGenericAgent("K07", "", meta), nullptr);
    EXPECT_EQ(meta->getManager(), nullptr);

    GenericAgentManager *manager = newGenericAgent("K07", "KPARM", meta);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(meta->getManager(), manager);
    EXPECT_EQ(manager->attributeGroupMeta(), meta);
    EXPECT_EQ(manager->Owner(), &RemoteManager::instance());
    EXPECT_EQ(RemoteManager::instance().FindTableManager("K07", "KPARM"), manager);

    // Without metadata the manager is registered and kept nowhere: its maker deletes it.
    std::unique_ptr<GenericAgentManager> loose(newGenericAgent("K07", "KLOOSE", nullptr));
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(RemoteManager::instance().FindTableManager("K07", "KLOOSE"), loose.get());
    loose.reset();
    EXPECT_EQ(RemoteManager::instance().FindTableManager("K07", "KLOOSE"), nullptr);

    // The framework makes requests through the manager.
    RequestDetail detail;
    // The caller owns the request that the manager makes, and the detail passed to it is declared
    // first so that it outlives the request.
    std::unique_ptr<zvafx> request(manager->CreateZvafx(&detail, nullptr));
    ASSERT_NE(dynamic_cast<GenericAgent *>(request.get()), nullptr);
    EXPECT_EQ(dynamic_cast<GenericAgent *>(request.get())->tableMgr(), manager);
    // The request refers to its manager, so it has to go before the metadata is deleted and the
    // manager with it.
    request.reset();

    // Deleting the metadata deletes the manager, which leaves the registry first.
    deleteAllAttributeGroupMeta();
    EXPECT_EQ(RemoteManager::instance().FindTableManager("K07", "KPARM"), nullptr);

    // At shutdown the framework forgets every manager before the agent deletes them.
    ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/bridge/agent.xml"));
    GenericAgentManager *second = newGenericAgent("K07", "KPARM", group("Params"));
    ASSERT_NE(second, nullptr);
    RemoteManager::instance().close();
    // Closing clears the manager's owner while the manager itself still exists, so deleting it
    // afterwards has no registry to go back to.
    EXPECT_EQ(second->Owner(), nullptr);
    EXPECT_TRUE(RemoteManager::instance().tables().empty());
    deleteAllAttributeGroupMeta();
    RemoteManager::instance().open();
    // A manager made while the registry is closed is not registered.
    ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/bridge/agent.xml"));
    RemoteManager::instance().close();
    // The manager is still made and returned while the registry is closed; what it lacks is an
    // owner.
    GenericAgentManager *closed = newGenericAgent("K07", "KPARM", group("Params"));
    EXPECT_EQ(closed->Owner(), nullptr);
    RemoteManager::instance().open();
    // Opening the registry does not add managers made while it was closed, so the lookup still
    // finds nothing.
    EXPECT_EQ(RemoteManager::instance().FindTableManager("K07", "KPARM"), nullptr);
}

} // namespace

} // namespace bridgetest
