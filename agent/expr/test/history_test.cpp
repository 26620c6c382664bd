// Function calls and their history records: the table, the call node's evaluation and
// typing, history kept per call site and shared by rows of one instance name, and the
// release of the records through the query core's storage deletion.
#include "history.h"
#include "stats_fixture.h"
#include "xmlconfigparser.h"

#include <set>

namespace fixture {

namespace {

// Finds the history entry that a storage map keeps under an instance name. The kind tag is tested
// before the second downcast, because static_cast would not notice a record of another type. A
// missing name and a record of another kind both give null, so callers assert on the result before
// using it. The map keeps the record; callers only look at it.
RowHistory *rowEntry(HashMap *storage, const char *instance) {
    auto *record = static_cast<ExpressionStorageRecord *>(storage->get(instance));
    if (!record || record->kind != HISTORY_ROW)
        return nullptr;
    return static_cast<RowHistory *>(record);
}

TEST(FunctionTableTest, NamesAndLookUp) {
    // Checked by position, so reordering the table breaks this test as surely as renaming an entry
    // does. The call test further down also relies on it, with index 5 being "last".
    const char *const expected[FUNCTION_TABLE_SIZE] = {"min",
                                                       "max",
                                                       "average",
                                                       "stddev",
                                                       "stddev100",
                                                       "last",
                                                       "round",
                                                       "floor",
                                                       "delta",
                                                       "rate",
                                                       "ceiling",
                                                       "trend",
                                                       "sum",
                                                       "abs",
                                                       "sqrt",
                                                       "atof",
                                                       "atoi",
                                                       "htoi",
                                                       "itoa",
                                                       "itor",
                                                       "getenv",
                                                       "tokenize",
                                                       "count",
                                                       "instanceName",
                                                       "UTCtoLocalTime",
                                                       "UTCtoGMT",
                                                       "StringToVantrelTimestamp",
                                                       "VantrelLogTimeToVantrelTimestamp",
                                                       "NetWareTimeToVantrelTimestamp",
                                                       "ipAddressToName",
                                                       "nameToIpAddress",
                                                       "replaceAll",
                                                       "replaceFirst",
                                                       "replaceAllOrClear",
                                                       "replaceFirstOrClear",
                                                       "occurrenceCount",
                                                       "isSummaryEvent",
                                                       "cumulativeSum",
                                                       "summaryInterval",
                                                       "eventThreshold",
                                                       "QVXhostAddress",
                                                       "matches"};
    // A set drops duplicates, so its size reaches the table size only when no two names share a
    // routine. A row pasted with its neighbour's routine would pass the name checks but fail this
    // one.
    std::set<FunctionRoutine> routines;
    for (int i = 0; i < FUNCTION_TABLE_SIZE; ++i) {
        EXPECT_STREQ(functions[i].name, expected[i]) << i;
        ASSERT_NE(functions[i].routine, nullptr) << expected[i];
        routines.insert(functions[i].routine);
        // isFunction answers the table's own text, not a copy.
        EXPECT_EQ(FunctionExpression::isFunction(expected[i]), functions[i].name);
    }
    EXPECT_EQ(routines.size(), static_cast<size_t>(FUNCTION_TABLE_SIZE));
    // The match is exact: wrong case ("Last", "MIN"), a longer text ("lastx") and a mere prefix
    // ("las") all miss.
    for (const char *name : {"Last", "MIN", "lastx", "", "las"})
        EXPECT_EQ(FunctionExpression::isFunction(name), nullptr) << name;
    EXPECT_EQ(FunctionExpression::isFunction(nullptr), nullptr);

    std::unique_ptr<Expression> known(call("last", {attr("x"), num(2)}));
    EXPECT_EQ(known->getClass(), EXPRESSION_CLASS_FUNCTION);
    // Both sides are char pointers, so EXPECT_EQ compares addresses. The node must hold the
    // table's own text, which equal characters elsewhere would not satisfy.
    EXPECT_EQ(static_cast<FunctionExpression *>(known.get())->getName(), functions[5].name);
}

TEST(FunctionCallTest, UnknownNameBuildsANodeWithoutValue) {
    // Opened before the formula is built, because the message is expected from building the node
    // and is looked for before anything is evaluated.
    TraceCapture trace;
    RowFactory rows;
    Formula formula(call("Min", {num(1), num(2)}));
    EXPECT_NE(trace.text().find("Unknown function Min"), std::string::npos);
    // An unknown name leaves a node in the tree whose name is null, so code that prints or
    // compares getName() has to allow for that.
    EXPECT_EQ(static_cast<FunctionExpression *>(formula.tree())->getName(), nullptr);
    std::unique_ptr<ResultInstance> row(rows.make("r", {}));
    EXPECT_EQ(formula.eval(row.get())->getType(), EXPRESSION_TYPE_UNSET);
}

// Each answer kind becomes the node type of its own.
TEST(FunctionCallTest, ResultKindsBecomeNodeTypes) {
    RowFactory rows;
    std::unique_ptr<ResultInstance> row(rows.make("instance-one", {{"x", 2.5}}));
    struct Case {
        const char *name;
        Expression *tree;
        ExpressionType type;
    };
    // The answer's type does not depend on the argument types alone: two integer literals still
    // sum to a double, and min without arguments is typed as double rather than left unset. The
    // list case asks for 3 samples but sees one row, so a partly filled history is already a list.
    const Case cases[] = {
        {"double", call("sum", {num(1), num(2)}), EXPRESSION_TYPE_DOUBLE},
        {"integer", call("count"), EXPRESSION_TYPE_INT64},
        {"list", call("last", {attr("x"), num(3)}), EXPRESSION_TYPE_LIST},
        {"string", call("instanceName"), EXPRESSION_TYPE_STRING},
        {"boolean", call("matches", {text("abc"), text("b")}), EXPRESSION_TYPE_BOOLEAN},
        {"no arguments", call("min"), EXPRESSION_TYPE_DOUBLE},
    };
    for (const Case &c : cases) {
        Formula formula(c.tree);
        EXPECT_EQ(formula.eval(row.get())->getType(), c.type) << c.name;
    }
    Formula name(call("instanceName"));
    EXPECT_STREQ(name.eval(row.get())->getString(), "instance-one");
}

// A text answer is copied into the node's buffer, which only grows.
TEST(FunctionCallTest, TextAnswerReusesTheBuffer) {
    RowFactory rows;
    Formula formula(call("instanceName"));
    // The long name must be evaluated first. Its 20 characters and the terminating NUL need 21
    // bytes, and the 10-character name then fits without a new allocation. In the other order the
    // buffer would have to grow.
    std::unique_ptr<ResultInstance> longRow(rows.make("twenty-characters-xx", {}));
    std::unique_ptr<ResultInstance> shortRow(rows.make("ten-chars!", {}));
    Expression *node = formula.eval(longRow.get());
    const char *buffer = node->getString();
    EXPECT_EQ(node->getStringCapacity(), 21);
    node = formula.eval(shortRow.get());
    EXPECT_STREQ(node->getString(), "ten-chars!");
    // An address comparison: the second answer was written over the first. A pointer kept from
    // getString() therefore shows the new text after the next evaluation.
    EXPECT_EQ(node->getString(), buffer);
    EXPECT_EQ(node->getStringCapacity(), 21);
}

// Arguments are evaluated before the routine, also when it then refuses them.
TEST(FunctionCallTest, RefusedCallsStillAdvanceNestedHistory) {
    RowFactory rows;
    Formula refused(call("round", {call("last", {attr("x"), num(5)}), call("count")}));
    // Evaluation leaves each argument's value in its own node, so holding the two argument nodes
    // lets the test read what they computed although the outer call answers only 0.
    auto *arguments = static_cast<FunctionExpression *>(refused.tree())->getArguments();
    auto *history = static_cast<Expression *>(arguments->get(0));
    auto *counter = static_cast<Expression *>(arguments->get(1));
    for (double v : {4.0, 5.0, 6.0}) {
        std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", v}}));
        EXPECT_EQ(refused.eval(row.get())->getDouble(), 0.0); // two arguments: refused
    }
    // All three rows were recorded under the refusing call: last has room for 5 and holds 4, 5, 6,
    // and count has reached 3. Had the refusal come before the arguments were evaluated, both
    // histories would be empty.
    EXPECT_EQ(samplesOf(history), (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(counter->getInt64(), 3);

    // Here the argument count is right but the argument is a list. Only the inner history is
    // checked.
    Formula listRefused(call("round", {call("last", {attr("x"), num(5)})}));
    for (double v : {1.0, 2.0}) {
        std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", v}}));
        listRefused.eval(row.get());
    }
    auto *inner =
        static_cast<Expression *>(static_cast<FunctionExpression *>(listRefused.tree())->getArguments()->get(0));
    EXPECT_EQ(samplesOf(inner), (std::vector<double>{1, 2}));
}

// Several history-keeping calls of one formula keep apart.
TEST(HistoryPerCallSiteTest, CallsOfOneFormulaKeepTheirOwnRecords) {
    RowFactory rows;
    TestGroup group("PerCallSite");
    // The interval equals the 60-second step between the collections below, so the rates in the
    // cases divide by 60.
    group.setRefreshInterval(60);
    struct Case {
        const char *name;
        Expression *tree;
        std::vector<std::pair<double, double>> samples; // a, b per collection
        double expected;
        int records; // records in the row's entry
    };
    // Only last, count and cumulativeSum add a record; rate, average and sum add none, which is
    // why the first case has five calls but 2 records. Its answer is (25-10)/60 + (160-100)/60 =
    // 1.25. With two capacities, the last two samples 4, 5 average 4.5 and the last four 2, 3, 4,
    // 5 average 3.5. Three counters over two collections give 2+2+2 = 6.
    const Case cases[] = {
        {"rate(last(a,2)) + rate(last(b,2))",
         call("sum",
              {call("rate", {call("last", {attr("a"), num(2)})}), call("rate", {call("last", {attr("b"), num(2)})})}),
         {{10, 100}, {25, 160}},
         (15.0 + 60.0) / 60.0,
         2},
        {"last beside count",
         call("sum", {call("last", {attr("a"), num(3)}), call("count")}),
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}},
         2 + 3 + 4 + 4.0,
         2},
        {"last beside cumulativeSum",
         call("sum", {call("last", {attr("a"), num(2)}), call("cumulativeSum", {attr("b")})}),
         {{1, 10}, {2, 20}, {3, 30}},
         2 + 3 + 60.0,
         2},
        {"two capacities of one attribute",
         call("sum", {call("average", {call("last", {attr("a"), num(2)})}),
                      call("average", {call("last", {attr("a"), num(4)})})}),
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}},
         4.5 + 3.5,
         2},
        {"three counters", call("sum", {call("count"), call("count"), call("count")}), {{0, 0}, {0, 0}}, 6.0, 3},
    };
    for (const Case &c : cases) {
        // A new formula for each case brings its own storage, so no samples carry over from the
        // case before.
        Formula formula(c.tree, &group);
        double answer = 0;
        int64_t time = 1000;
        // Sample times run 1060, 1120 and so on, as the time is advanced before it is passed. Only
        // the answer of the last collection is kept and compared.
        for (const auto &[a, b] : c.samples) {
            std::unique_ptr<ResultInstance> row(rows.make("disk", {{"a", a}, {"b", b}}));
            answer = formula.eval(row.get(), STORAGE_COLLECTION, time += 60)->getDouble();
        }
        EXPECT_DOUBLE_EQ(answer, c.expected) << c.name;
        // The storage has two levels: one entry per instance name, here just "disk", and inside it
        // one record per history-keeping call.
        EXPECT_EQ(formula.storage()->getCount(), 1) << c.name;
        RowHistory *entry = rowEntry(formula.storage(), "disk");
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->size(), c.records) << c.name;
    }
}

// The same through the agent's parser: formulas as a description writes them.
TEST(HistoryPerCallSiteTest, ParsedFormulasKeepTheirCallsApart) {
    RowFactory rows;
    TestGroup group("ParsedCallSites");
    group.setRefreshInterval(60);
    struct Case {
        const char *formula;
        std::vector<std::pair<double, double>> samples; // a, b per collection
        double expected;
    };
    // The second formula ends with a at 25, 26 and b at 160, 170, so 1 - 10 = -9. In the third,
    // four collections give 4*100 plus the last three samples 2+3+4, which is 409. The fourth is
    // 1+2+3 plus the average of 20 and 40, which is 36. Samples mixed between calls would change
    // these sums.
    const Case cases[] = {
        {"rate(last(a,2))+rate(last(b,2))", {{10, 100}, {25, 160}}, (15.0 + 60.0) / 60.0},
        {"delta(last(a,2))-delta(last(b,2))", {{10, 100}, {25, 160}, {26, 170}}, 1.0 - 10.0},
        {"count()*100+sum(last(a,3))", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, 400 + 2 + 3 + 4.0},
        {"cumulativeSum(a)+average(last(b,2))", {{1, 10}, {2, 20}, {3, 40}}, 6 + 30.0},
    };
    for (const Case &c : cases) {
        Expression *tree = XMLConfigParser::parseExpression(c.formula);
        // A text that fails to parse gives null, so the test stops here before a formula is built
        // on it.
        ASSERT_NE(tree, nullptr) << c.formula;
        Formula formula(tree, &group);
        double answer = 0;
        int64_t time = 1000;
        for (const auto &[a, b] : c.samples) {
            std::unique_ptr<ResultInstance> row(rows.make("disk", {{"a", a}, {"b", b}}));
            answer = formula.eval(row.get(), STORAGE_COLLECTION, time += 60)->getDouble();
        }
        EXPECT_DOUBLE_EQ(answer, c.expected) << c.formula;
    }
}

// Rows with one instance name share their history; other names keep their own.
TEST(HistoryPerCallSiteTest, RowsOfOneInstanceNameShare) {
    RowFactory rows;
    Formula history(call("last", {attr("x"), num(5)}));
    Formula counter(call("count"));
    std::vector<double> shared;
    int64_t sharedCount = 0;
    // Over the two passes "cpu|0" receives 1, 2, 11, 12, twice in each pass, while "cpu|1"
    // receives 7 in between. A 7 among the shared samples would mean the instances were mixed.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto &[instance, value] : std::vector<std::pair<const char *, double>>{
                 {"cpu|0", 1 + pass * 10.0}, {"cpu|1", 7}, {"cpu|0", 2 + pass * 10.0}}) {
            std::unique_ptr<ResultInstance> row(rows.make(instance, {{"x", value}}));
            const std::vector<double> samples = samplesOf(history.eval(row.get()));
            const int64_t count = counter.eval(row.get())->getInt64();
            if (std::string(instance) == "cpu|0") {
                shared = samples;
                sharedCount = count;
            }
        }
    }
    // Four samples fit the capacity of 5, so nothing has been pushed out yet and the list runs
    // from oldest to newest.
    EXPECT_EQ(shared, (std::vector<double>{1, 2, 11, 12}));
    EXPECT_EQ(sharedCount, 4);
    EXPECT_EQ(history.storage()->getCount(), 2);

    // A row without an instance name is kept under the empty name.
    std::unique_ptr<ResultInstance> unnamed(new ResultInstance());
    EXPECT_EQ(counter.eval(unnamed.get())->getInt64(), 1);
    // The answer 2 shows that the second evaluation found the record made by the first instead of
    // starting a new one.
    EXPECT_EQ(counter.eval(unnamed.get())->getInt64(), 2);
    EXPECT_NE(rowEntry(counter.storage(), ""), nullptr);
}

// The release paths: the cleanup hook changes nothing; deleting the map through the query
// core releases every key, record and list (LeakSanitizer watches the sanitizer build).
TEST(HistoryReleaseTest, CleanupKeepsAndDeletionReleasesEverything) {
    RowFactory rows;
    auto *tree = call(
        "sum", {call("max", {call("last", {attr("x"), num(4)}), call("count")}), call("cumulativeSum", {attr("x")})});
    // The test drives the tree directly and owns both the tree and this map. The tree only borrows
    // the map during calculate, so the two are released separately at the end.
    auto *storage = new HashMap();
    ExpressionData data;
    // Each instance sees x = 0 to 5, six collections in all, which leaves its count at 6 and its
    // running sum at 15.
    for (int k = 0; k < 6; ++k) {
        for (const char *instance : {"a", "b", "c"}) {
            std::unique_ptr<ResultInstance> row(rows.make(instance, {{"x", static_cast<double>(k)}}));
            data.sampleTime = 100 + k;
            tree->calculate(nullptr, row.get(), storage, &data);
        }
    }
    EXPECT_EQ(storage->getCount(), 3);
    for (const char *instance : {"a", "b", "c"})
        EXPECT_EQ(rowEntry(storage, instance)->size(), 3);

    std::unique_ptr<ResultInstance> row(rows.make("a", {{"x", 6.0}}));
    // Called between two evaluations of instance "a", so that the next answer shows whether its
    // history survived. With the history dropped, the result would be max(6, 1) + 6 = 12 instead
    // of 28.
    static_cast<FunctionExpression *>(tree)->cleanup(nullptr, row.get());
    EXPECT_EQ(storage->getCount(), 3);
    tree->calculate(nullptr, row.get(), storage, &data);
    // max(last 3..6, count 7) + cumulativeSum 0+..+6
    EXPECT_DOUBLE_EQ(tree->getDouble(), 7.0 + 21.0);

    // The storage goes through the query core's function because that path also frees the records
    // held in the map.
    ResultsManager::deleteMetricStorage(storage);
    delete tree;
}

TEST(HistoryRecordTest, RingAndEntry) {
    LastHistory ring(3);
    // -1 means no sample yet, so callers must test for it before using the slot as an index.
    EXPECT_EQ(ring.newestSlot(), -1);
    for (int i = 1; i <= 3; ++i)
        ring.addSample(i * 10, i);
    // next is the slot to be written next and wraps to 0 after the third sample; the newest sample
    // sits just before it, in slot 2.
    EXPECT_EQ(ring.next, 0);
    EXPECT_EQ(ring.newestSlot(), 2);
    // The ring is full, so the fourth sample overwrites slot 0, which held the oldest one, and
    // next moves on to 1.
    ring.addSample(40, 4);
    EXPECT_EQ(ring.next, 1);
    EXPECT_EQ(ring.newestSlot(), 0);
    EXPECT_EQ(ring.list.getCount(), 3);
    // The list is read in order of age, not by slot: index 0 is now 2, the oldest survivor,
    // although slot 0 holds the new 4.
    EXPECT_EQ(*static_cast<double *>(ring.list.get(0)), 2.0);
    ring.restart();
    EXPECT_EQ(ring.list.getCount(), 0);
    EXPECT_EQ(ring.newestSlot(), -1);

    // Capacities outside the valid range are clamped, never allocated as asked.
    EXPECT_EQ(LastHistory(0).capacity, 1);
    EXPECT_EQ(LastHistory(LAST_MAX_SAMPLES + 1).capacity, LAST_MAX_SAMPLES);

    // The entry takes ownership of its records through unique_ptr and files them by an integer
    // key. Putting under a used key replaces the record even when its kind differs, so the size
    // stays 2, and an unknown key finds null.
    RowHistory entry;
    entry.put(1, std::make_unique<CountHistory>());
    entry.put(2, std::make_unique<LastHistory>(2));
    entry.put(1, std::make_unique<CumulativeSumHistory>()); // replaces the count record
    EXPECT_EQ(entry.size(), 2);
    EXPECT_EQ(entry.find(1)->kind, HISTORY_CUMULATIVE_SUM);
    EXPECT_EQ(entry.find(3), nullptr);
}

} // namespace

} // namespace fixture
