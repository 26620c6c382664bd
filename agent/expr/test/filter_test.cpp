/*
 * Parses SQL-like filter texts into expression trees, evaluates them against hand-built rows and
 * checks verdict, error code and traced messages together. Messages are captured by pointing the
 * trace at a temporary file, so a capture has to exist before the filter whose messages it should
 * hold, and reading it ends it. The verdict and malformed-tree tests share one fixture row with
 * text, UTF-8, integer and double cells, while the others build a row of their own or need none.
 * Some trees come from the parser and some are assembled node by node, to reach states the parser
 * does not produce. The last tests stress very long chains on a small stack and parsing on several
 * threads.
 */
#include "filterexpression.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expression_fixture.h"
#include "metric.h"
#include "resultinstance.h"
#include "utf8string.h"
#include "ywn.h"

namespace {

// Sends the trace of the enclosing scope to a file of its own and hands back its messages
// (the text after each line's "function:line " prefix).
class FilterTraceCapture {
public:
    // The trace setting is built as "classes > path", for example "ERROR >
    // /tmp/filter_trace_ab12cd". mkstemp creates the file and replaces the X characters in the
    // array itself, so path_ can be copied from pattern only afterwards. The descriptor is closed
    // at once because the trace is told the file by name.
    explicit FilterTraceCapture(const std::string &classes) {
        char pattern[] = "/tmp/filter_trace_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path_ = pattern;
        TRC1_Set((classes + " > " + path_).c_str());
    }
    ~FilterTraceCapture() {
        // Restoring comes before unlink, so the trace setting no longer points at the file when
        // its name disappears.
        stop();
        unlink(path_.c_str());
    }
    // Ends the capture before reading, so whatever is traced after the first call is missing from
    // the result. A second call reads the same file again.
    std::vector<std::string> messages() {
        stop();
        std::ifstream in(path_);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) {
            // The message starts after the first space that follows the first "] ". From "[x]
            // parse:12 ERROR: bad" this keeps "ERROR: bad". Just one space is cut, so a dump line
            // such as "[x] dump:9   EQ" keeps its two spaces of indentation, which the tree tests
            // compare. Lines without this shape are dropped.
            size_t bracket = line.find("] ");
            size_t space = bracket == std::string::npos ? std::string::npos : line.find(' ', bracket + 2);
            if (space != std::string::npos) result.push_back(line.substr(space + 1));
        }
        return result;
    }
    // Joins the messages for substring searches. It goes through messages(), so it ends the
    // capture too.
    std::string text() {
        std::string all;
        for (const std::string &message : messages()) all += message + "\n";
        return all;
    }

private:
    // Runs from messages() and again from the destructor; the flag keeps it to one TRC1_Restore
    // for the one TRC1_Set of the constructor.
    void stop() {
        if (!stopped_) TRC1_Restore();
        stopped_ = true;
    }
    std::string path_;
    bool stopped_ = false;
};

// One row with a cell of every kind the filter resolves.
class FilterRow : public ::testing::Test {
protected:
    FilterRow() : row_("row1", 0) {
        row_.addMetric(new ResultMetric("Name", "name", STRING_DATA, "abc"));
        row_.addMetric(new ResultMetric("Empty", "empty", STRING_DATA, ""));
        // The C++ literal is three characters long and ends in a single backslash, the hard case
        // for finding the closing quote of a filter text.
        row_.addMetric(new ResultMetric("Path", "path", STRING_DATA, "C:\\"));
        // This text sits in a UTF8String instead of a plain character string, so comparisons with
        // Title cover the second way a text cell can be stored.
        auto title = std::make_unique<UTF8String>();
        title->initFromUTF8String("it's");
        row_.addMetric(new ResultMetric("Title", "title", STRING_DATA, std::move(title)));
        row_.addMetric(new ResultMetric(metric("Size"), int32_t{150}));
        row_.addMetric(new ResultMetric(metric("Count"), int32_t{-3}));
        row_.addMetric(new ResultMetric(metric("Big"), int64_t{5000000000}));
        // The value is 2^63 + 5. Read as a signed 64-bit number it is -9223372036854775803, which
        // is why the cases below expect Huge to be less than 0 and equal to that number.
        row_.addMetric(new ResultMetric(metric("Huge"), uint64_t{0x8000000000000005ULL}));
        row_.addMetric(new ResultMetric(metric("Ratio"), 2.5));
        row_.addMetric(new ResultMetric(metric("Nan"), std::numeric_limits<double>::quiet_NaN()));
    }

    // Creates a metric with the same text for both names. The vector holds pointers to the
    // metrics, so an address returned earlier stays valid when a later call makes the vector grow.
    const Metric *metric(const char *name) {
        metrics_.push_back(std::make_unique<Metric>());
        metrics_.back()->setPortrexName(name);
        metrics_.back()->setMetricName(name);
        return metrics_.back().get();
    }

    // Declared before row_ so that it is destroyed after it: the metrics exist for as long as the
    // cells that were created from them.
    std::vector<std::unique_ptr<Metric>> metrics_;
    ResultInstance row_;
};

TEST(FilterGrammar, Name) { EXPECT_STREQ(FilterExpression::GRAMMAR, "SQL-like"); }

struct VerdictCase {
    const char *filter;
    bool verdict;
    PERF_OBJECT_ERROR_CODE code;
    // The value RowCount() stands for in this evaluation; 0 where the filter calls no function.
    int32_t rowCount;
    const char *traced; // an error message the evaluation must trace; null: none when the code is 0
};

TEST_F(FilterRow, VerdictsAndErrorCodes) {
    const PERF_OBJECT_ERROR_CODE ok = OBJECT_ACTIVE, bad = FILTER_SYNTAX_ERROR;
    // Grouping from the right decides several verdicts. "Size EQ 1 AND Size EQ 2 OR Size EQ 150"
    // is read as 1 AND (2 OR 150) and fails on its first comparison, whereas binding AND tighter
    // than OR would make it true. Evaluation stops once the result is known: "Size EQ 1 AND
    // Missing EQ 1" ends with an ok code because the missing metric is not looked up.
    const VerdictCase cases[] = {
        // Integers, every operator, both outcomes; 64-bit and unsigned cells.
        {"Size EQ 150", true, ok, 0, nullptr},
        {"Size EQ 151", false, ok, 0, nullptr},
        {"Size NE 151", true, ok, 0, nullptr},
        {"Size NE 150", false, ok, 0, nullptr},
        {"Size GT 149", true, ok, 0, nullptr},
        {"Size GT 150", false, ok, 0, nullptr},
        {"Size GE 150", true, ok, 0, nullptr},
        {"Size GE 151", false, ok, 0, nullptr},
        {"Size LT 151", true, ok, 0, nullptr},
        {"Size LT 150", false, ok, 0, nullptr},
        {"Size LE 150", true, ok, 0, nullptr},
        {"Size LE 149", false, ok, 0, nullptr},
        {"Count GT -5", true, ok, 0, nullptr},
        {"Count EQ -3", true, ok, 0, nullptr},
        {"Big EQ 5000000000", true, ok, 0, nullptr},
        {"Big GT 4999999999", true, ok, 0, nullptr},
        {"Huge LT 0", true, ok, 0, nullptr},
        {"Huge EQ -9223372036854775803", true, ok, 0, nullptr},
        {"Size EQ 150abc", true, ok, 0,
         "Invalid characters abc found getting numeric value from 150abc, returning 150"},
        {"1 LT 2", true, ok, 0, nullptr},
        {"Size GT100", true, ok, 0, nullptr},
        // Doubles: IEEE comparisons, NaN unordered.
        {"Ratio EQ 2.5", true, ok, 0, nullptr},
        {"Ratio EQ 25e-1", true, ok, 0, nullptr},
        {"Ratio GT .5", true, ok, 0, nullptr},
        {"Ratio LE 2.4", false, ok, 0, nullptr},
        {"Ratio NE 2.5", false, ok, 0, nullptr},
        {"Nan EQ Nan", false, ok, 0, nullptr},
        {"Nan NE Nan", true, ok, 0, nullptr},
        {"Nan LT 1.0", false, ok, 0, nullptr},
        {"Nan GE 1.0", false, ok, 0, nullptr},
        // No conversion between integers and doubles.
        {"Ratio GT 100", false, bad, 0, "ERROR: comparing incompatible types: 5 != 4"},
        {"Ratio GT 100.0", false, ok, 0, nullptr},
        {"Size EQ 1e3", false, bad, 0, "ERROR: comparing incompatible types: 4 != 5"},
        {"Size EQ 'abc'", false, bad, 0, "ERROR: comparing incompatible types: 4 != 3"},
        // Texts: byte-wise EQ and NE only; UTF-8 cells; escapes.
        {"Name EQ 'abc'", true, ok, 0, nullptr},
        {"Name EQ 'ABC'", false, ok, 0, nullptr},
        {"Name NE 'abd'", true, ok, 0, nullptr},
        {"'abc' EQ Name", true, ok, 0, nullptr},
        {"Empty EQ ''", true, ok, 0, nullptr},
        {"Name EQ ''", false, ok, 0, nullptr},
        {"Name EQ 'abc", true, ok, 0, nullptr},
        {"Title EQ 'it\\'s'", true, ok, 0, nullptr},
        {"Path EQ 'C:\\\\'", true, ok, 0, nullptr},
        {"Path EQ 'C:\\\\' AND Size EQ 150", true, ok, 0, nullptr},
        {"Name GT 'a'", false, ok, 0,
         "Invalid operator 2 in string comparison.  Only EQ and NE are supported for strings"},
        // RowCount() and other functions.
        {"RowCount() GT 10", true, ok, 11, nullptr},
        {"RowCount() GT 10", false, ok, 10, nullptr},
        {"RowCount() EQ -1", true, ok, -1, nullptr},
        {"RowCount() EQ 'x'", false, bad, 5, "ERROR: comparing incompatible types: 4 != 3"},
        {"Rowcount() EQ 1", false, bad, 1, "Unknown function Rowcount"},
        {"Missing EQ 'abc'", false, bad, 0, "ERROR: metric Missing not found in result instance row1"},
        // Same-rank boolean operators, grouped from the right, evaluated left to right.
        {"Size EQ 1 AND Size EQ 2 OR Size EQ 150", false, ok, 0, nullptr},
        {"Size EQ 150 OR Size EQ 1 AND Size EQ 2", true, ok, 0, nullptr},
        {"Name EQ 'abc' AND Size GT 100 OR Size LT 5", true, ok, 0, nullptr},
        {"Name EQ 'x' AND Size GT 100 OR Size LT 5", false, ok, 0, nullptr},
        {"Name EQ 'abc'AND Size EQ 150", true, ok, 0, nullptr},
        {"Name EQ 'abc' ANDSize GT 1", true, ok, 0, nullptr},
        // The code is the one the last evaluated comparison left.
        {"Missing EQ 1 OR Size EQ 150", true, ok, 0, "ERROR: comparing incompatible types: 3 != 4"},
        {"Missing EQ 1 OR Size EQ 2", false, ok, 0, "ERROR: metric Missing not found in result instance row1"},
        {"Size EQ 150 AND Missing EQ 1", false, bad, 0, nullptr},
        {"Size EQ 1 AND Missing EQ 1", false, ok, 0, nullptr},
        {"Size EQ 150 OR Missing EQ 1", true, ok, 0, nullptr},
        {"Missing EQ 1 AND Size EQ 150", false, bad, 0, nullptr},
    };
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(c.filter);
        // Created before the filter, so messages from parsing and from evaluation both land in it.
        FilterTraceCapture trace("ERROR");
        FilterExpression filter(c.filter);
        ASSERT_TRUE(filter.isValid());
        // Starts with a code that no case expects, so a match proves that evaluate() stored one.
        PERF_OBJECT_ERROR_CODE code = GENERIC_ERROR;
        EXPECT_EQ(filter.evaluate(&row_, &code, c.rowCount), c.verdict);
        EXPECT_EQ(code, c.code);
        std::string traced = trace.text();
        // An expected message has to appear whatever the code is: "150abc" is reported and still
        // ends with an ok code. Without one, an ok code demands an empty trace. A bad code without
        // a listed message leaves the trace unchecked.
        if (c.traced) {
            EXPECT_NE(traced.find(c.traced), std::string::npos) << traced;
        } else if (c.code == ok) {
            EXPECT_EQ(traced, "");
        }
    }
}

// Texts escaped as the query core escapes quoted values (\' and \\) read back unchanged.
TEST(FilterEscapes, EscapedValuesReadBack) {
    // Written as C++ literals, so "\\'" is a backslash and a quote, and "x\\\\'y" is x, two
    // backslashes, a quote and y.
    const char *values[] = {"plain", "it's", "C:\\", "a\\b", "\\'", "''", "x\\\\'y", "\\n stays", ""};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        std::string escaped;
        // Puts a backslash before each backslash and quote: it's becomes it\'s, and a value ending
        // in one backslash ends in two.
        for (const char *p = value; *p; ++p) {
            if (*p == '\\' || *p == '\'') escaped += '\\';
            escaped += *p;
        }
        ResultInstance row("r", 0);
        row.addMetric(new ResultMetric("V", "v", STRING_DATA, value));
        // W is the value plus "!", so it differs from V for every value, and the same literal must
        // match V and fail on W.
        row.addMetric(new ResultMetric("W", "w", STRING_DATA, (std::string(value) + "!").c_str()));
        for (const char *suffix : {"", " AND W NE 'z'"}) {
            FilterExpression filter(("V EQ '" + escaped + "'" + suffix).c_str());
            ASSERT_TRUE(filter.isValid());
            PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
            EXPECT_TRUE(filter.evaluate(&row, &code, 1));
            EXPECT_EQ(code, OBJECT_ACTIVE);
            FilterExpression other(("W EQ '" + escaped + "'" + suffix).c_str());
            EXPECT_FALSE(other.evaluate(&row, &code, 1));
        }
    }
    // A backslash before any other character stays.
    ResultInstance row("r", 0);
    // Four characters: a, a backslash, n and b. Turning \n into a line break would make the
    // comparison below fail.
    row.addMetric(new ResultMetric("V", "v", STRING_DATA, "a\\nb"));
    PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
    EXPECT_TRUE(FilterExpression("V EQ 'a\\nb'").evaluate(&row, &code, 0));
}

struct SyntaxCase {
    const char *filter;
    // Leaves out the closing "parse() method returned NULL" message, which the test appends for
    // every case.
    std::vector<std::string> errors; // the error messages, in order
};

TEST(FilterSyntax, InvalidTextsGiveInvalidFilters) {
    const std::string empty = "ERROR: Empty subexpression string";
    const std::string invalid = "parse() method returned NULL-- invalid expression.";
    const std::string expected = "ERROR: failed to parse expected boolean operator";
    const std::string rightSide = "ERROR: right side of boolean expression missing";
    // Failures deeper in the text are reported first: "Size EQ 5 AND" gives the empty
    // subexpression and then the missing right side. Keywords are case-sensitive. Parentheses and
    // NOT have no meaning of their own: "(Name" is read as an operand, so the complaint is about
    // the ")" left over after 'x', and NOT is taken as the left operand, which leaves "b" where a
    // comparison operator belongs.
    const SyntaxCase cases[] = {
        {"", {empty}},
        {" \t\n ", {empty}},
        {"Size", {empty}},
        {"Size EQ", {empty}},
        {"Size XX 5", {"ERROR: invalid comparison operator in expression: XX 5"}},
        {"Size eq 5", {"ERROR: invalid comparison operator in expression: eq 5"}},
        {"RowCount () GT 10", {"ERROR: invalid comparison operator in expression: () GT 10"}},
        {"Size EQ 5 XOR Size EQ 1",
         {"ERROR: invalid boolean operator in expression, expected AND or OR, got: XOR Size EQ 1", expected}},
        {"Size EQ 5 and Size EQ 1",
         {"ERROR: invalid boolean operator in expression, expected AND or OR, got: and Size EQ 1", expected}},
        {"Size EQ 5 AND", {empty, rightSide}},
        {"Size EQ 5 AND (Name EQ 'x')",
         {"ERROR: invalid boolean operator in expression, expected AND or OR, got: )", expected, rightSide}},
        {"a EQ 1 AND b EQ 2 OR c", {empty, rightSide}},
        {"a EQ 1 OR NOT b EQ 2", {"ERROR: invalid comparison operator in expression: b EQ 2", rightSide}},
    };
    ResultInstance row("r", 0);
    // The row has a Size cell, so a false verdict for the Size filters cannot be put down to a
    // missing metric.
    row.addMetric(new ResultMetric("Size", "size", STRING_DATA, "5"));
    for (const SyntaxCase &c : cases) {
        SCOPED_TRACE(c.filter);
        FilterTraceCapture trace("ERROR");
        FilterExpression filter(c.filter);
        std::vector<std::string> errors = c.errors;
        errors.push_back(invalid);
        // Compares the whole list, so an extra, missing or reordered message fails as well. The
        // call also ends the capture, which keeps the evaluation below out of it.
        EXPECT_EQ(trace.messages(), errors);
        EXPECT_FALSE(filter.isValid());
        PERF_OBJECT_ERROR_CODE code = GENERIC_ERROR;
        EXPECT_FALSE(filter.evaluate(&row, &code, 1));
        EXPECT_EQ(code, GENERIC_ERROR) << "an invalid filter leaves the code alone";
    }
    // A null text is accepted by the constructor and gives an invalid filter, as an empty one
    // does.
    EXPECT_FALSE(FilterExpression(nullptr).isValid());
}

TEST(FilterSyntax, InvalidFilterIsReportedWithTracingOff) {
    // With tracing on, this text also reports an empty subexpression, as the case table above
    // shows. With "NONE" that message is gone and the closing one must still arrive.
    FilterTraceCapture trace("NONE");
    FilterExpression filter("Size EQ");
    EXPECT_EQ(trace.messages(), std::vector<std::string>{"parse() method returned NULL-- invalid expression."});
}

TEST(FilterTree, DetailTraceShowsTheTree) {
    struct Case {
        const char *filter;
        std::vector<std::string> lines;
    };
    // A node is printed before its children, two spaces deeper per level. The first case shows the
    // right-hand grouping, with OR below AND. The second shows that doubles are printed in
    // exponent form, that a string constant is printed without its escapes, and that a metric
    // named %d comes out literally instead of being treated as a format.
    const Case cases[] = {
        {"Name EQ 'abc' AND Size GT 100 OR Size LT 5",
         {"AND", "  EQ", "    Name", "    'abc'", "  OR", "    GT", "      Size", "      100", "    LT",
          "      Size", "      5"}},
        {"RowCount() GE .25 OR %d NE 'a\\'b'",
         {"OR", "  GE", "    RowCount()", "    2.500000e-01", "  NE", "    %d", "    'a'b'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        FilterTraceCapture trace("(UNIT:filterexpression DETAIL)");
        FilterExpression filter(c.filter);
        ASSERT_TRUE(filter.isValid());
        std::vector<std::string> lines;
        // The DETAIL setting also yields progress messages while the tree is being built; dropping
        // those that contain "Creating" or "Found" leaves the dump.
        for (const std::string &message : trace.messages())
            if (message.find("Creating") == std::string::npos && message.find("Found") == std::string::npos)
                lines.push_back(message);
        EXPECT_EQ(lines, c.lines);
    }
}

// Each link of a chain is a level of the dump: below level 32 the lines keep that
// indentation and start with their level, so the dump of a long chain is not quadratic.
TEST(FilterTree, DumpOfALongChainKeepsItsLinesShort) {
    const int links = 2000;
    std::string chain;
    for (int i = 0; i < links; ++i) chain += "Size EQ 7 AND ";
    chain += "Size EQ 8";
    FilterTraceCapture trace("(UNIT:filterexpression DETAIL)");
    ASSERT_TRUE(FilterExpression(chain.c_str()).isValid());
    std::vector<std::string> dump;
    for (const std::string &message : trace.messages())
        if (message.find("Creating") == std::string::npos && message.find("Found") == std::string::npos)
            dump.push_back(message);
    // Per link AND, EQ, Size, 7; then the last EQ, Size, 8.
    ASSERT_EQ(dump.size(), static_cast<size_t>(links) * 4 + 3);
    // 64 spaces are the indentation of level 32 at two spaces per level, the deepest that is
    // printed in full.
    const std::string deepest(64, ' ');
    EXPECT_EQ(dump[0], "AND");
    EXPECT_EQ(dump[1], "  EQ");
    EXPECT_EQ(dump[4 * 32], deepest + "AND");
    EXPECT_EQ(dump[4 * 32 + 1], deepest + "[33] EQ");
    EXPECT_EQ(dump[4 * 40], deepest + "[40] AND");
    // The last comparison is on level 2000 and its operands are one deeper, hence "[2001] 8".
    EXPECT_EQ(dump.back(), deepest + "[" + std::to_string(links + 1) + "] 8");
    size_t longest = 0;
    for (const std::string &line : dump) longest = std::max(longest, line.size());
    // The longest line is expected at the end: 64 spaces plus "[2001] Size" make 75 characters,
    // within the limit of 80.
    EXPECT_LE(longest, deepest.size() + 16);
}

// Trees built by hand that the parser never builds are reported, not trusted.
TEST_F(FilterRow, MalformedTreesReportSyntaxErrors) {
    using Node = FilterExpressionNode;
    // Builds "name EQ value" by hand. The integer node takes its value as text, so the number is
    // converted first.
    auto comparison = [](const char *name, int64_t value) {
        auto node = std::make_unique<Node>(FILTER_EQ);
        node->setFirstChild(std::make_unique<Node>(FILTER_NODE_METRIC, name));
        node->setSecondChild(std::make_unique<Node>(FILTER_NODE_INTEGER, std::to_string(value).c_str()));
        return node;
    };
    // Holding a unique_ptr makes the struct move-only, so the cases are pushed one by one; an
    // initializer list would have to copy them.
    struct Case {
        const char *name;
        std::unique_ptr<Node> tree;
        const char *traced;
    };
    std::vector<Case> cases;
    cases.push_back({"constant alone", std::make_unique<Node>(FILTER_NODE_INTEGER, "1"),
                     "ERROR: Can't evaluate metric or constant"});
    auto andWithOperand = std::make_unique<Node>(FILTER_AND);
    // Size is 150, so this side is true and AND has to go on to its second child. A false first
    // side would settle the result and hide the bad child.
    andWithOperand->setFirstChild(comparison("Size", 150));
    andWithOperand->setSecondChild(std::make_unique<Node>(FILTER_NODE_STRING, "x"));
    cases.push_back({"boolean with an operand child", std::move(andWithOperand),
                     "ERROR: boolean operator has a non-boolean, non-comparison child"});
    auto orMissingChild = std::make_unique<Node>(FILTER_OR);
    // The reverse of the AND case: the first side must be false, or OR would be settled before the
    // absent child is reached.
    orMissingChild->setFirstChild(comparison("Size", 1));
    cases.push_back({"boolean without a second child", std::move(orMissingChild),
                     "ERROR: boolean operator has a non-boolean, non-comparison child"});
    auto nested = std::make_unique<Node>(FILTER_GT);
    // Here an operand is itself a comparison, which has a verdict but no value that GT could
    // compare.
    nested->setFirstChild(comparison("Size", 150));
    nested->setSecondChild(std::make_unique<Node>(FILTER_NODE_INTEGER, "0"));
    cases.push_back({"comparison of a comparison", std::move(nested),
                     "ERROR: comparison operator has a child which is not a metric, constant or function"});

    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterTraceCapture trace("ERROR");
        // Starts as the success code, so the syntax error seen below must have been stored by
        // evaluate().
        PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
        EXPECT_FALSE(c.tree->evaluate(&row_, &code, 0));
        EXPECT_EQ(code, FILTER_SYNTAX_ERROR);
        std::string traced = trace.text();
        EXPECT_NE(traced.find(c.traced), std::string::npos) << traced;
    }
}

TEST(FilterNode, ConstructorsAndAccessors) {
    struct Case {
        FilterExpressionNodeType type;
        const char *text;
        int64_t integer;
        double real;
        // What getMetric() returns: the text of metric, string and function nodes, or null for
        // numeric nodes, which are checked through resolveToConstant() instead.
        const char *kept;
        bool constant;
    };
    // Numbers are read as far as they go: "12abc" gives 12, "-.5x" gives -0.5 and a lone "-" gives
    // 0. A number too large for 64 bits stops at INT64_MAX. A null string constant becomes an
    // empty text.
    const Case cases[] = {
        {FILTER_NODE_METRIC, "Size", 0, 0, "Size", false},
        {FILTER_NODE_STRING, "it's", 0, 0, "it's", true},
        {FILTER_NODE_STRING, nullptr, 0, 0, "", true},
        {FILTER_NODE_FUNCTION, "RowCount", 0, 0, "RowCount", false},
        {FILTER_NODE_INTEGER, "-42", -42, 0, nullptr, true},
        {FILTER_NODE_INTEGER, "12abc", 12, 0, nullptr, true},
        {FILTER_NODE_INTEGER, "-", 0, 0, nullptr, true},
        {FILTER_NODE_INTEGER, "99999999999999999999", INT64_MAX, 0, nullptr, true},
        {FILTER_NODE_DOUBLE, "1e3", 0, 1000.0, nullptr, true},
        {FILTER_NODE_DOUBLE, "-.5x", 0, -0.5, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        FilterExpressionNode node(c.type, c.text);
        EXPECT_EQ(node.getType(), c.type);
        EXPECT_EQ(node.isConstant(), c.constant);
        if (c.kept) {
            EXPECT_STREQ(node.getMetric(), c.kept);
        } else {
            EXPECT_EQ(node.getMetric(), nullptr);
            // No case has this type, so a match shows that resolveToConstant() filled it in. The
            // null row is allowed here because a constant needs no cell.
            FilterExpressionNodeType resolved = FILTER_NODE_BOOLEAN;
            FilterExpressionValue value = node.resolveToConstant(nullptr, &resolved, 0);
            EXPECT_EQ(resolved, c.type);
            if (c.type == FILTER_NODE_INTEGER) {
                EXPECT_EQ(value.integer, c.integer);
            } else {
                EXPECT_EQ(value.real, c.real);
            }
        }
    }
    FilterExpressionNode node(FILTER_NODE_METRIC, "a");
    // A metric node keeps its name and a string constant in the same place as far as this check
    // goes: after the call the getter returns "b".
    node.setStringConstant("b");
    EXPECT_STREQ(node.getStringConstant(), "b");
    // Given just an operator, the constructor derives the node type from it: boolean for
    // FILTER_OR, comparison for FILTER_LE below.
    FilterExpressionNode op(FILTER_OR);
    EXPECT_EQ(op.getType(), FILTER_NODE_BOOLEAN);
    EXPECT_EQ(op.getBooleanOp(), FILTER_OR);
    op.setBooleanOp(FILTER_AND);
    EXPECT_EQ(op.getBooleanOp(), FILTER_AND);
    FilterExpressionNode compare(FILTER_LE);
    EXPECT_EQ(compare.getType(), FILTER_NODE_COMPARISON);
    EXPECT_EQ(compare.getComparisonOp(), FILTER_LE);
}

TEST(FilterRows, MissingRowAndEveryCellKind) {
    FilterExpression filter("Size EQ 1");
    PERF_OBJECT_ERROR_CODE code = GENERIC_ERROR;
    // Without a row the verdict is false and the caller's code is left as it was, unlike a missing
    // metric, which stores a syntax error.
    EXPECT_FALSE(filter.evaluate(nullptr, &code, 0));
    EXPECT_EQ(code, GENERIC_ERROR);

    // A UTF-8 cell that was never given a value has no text: an error, not a match.
    ResultInstance row("r", 0);
    row.addMetric(new ResultMetric("U", "u", STRING_DATA, std::make_unique<UTF8String>()));
    code = OBJECT_ACTIVE;
    EXPECT_FALSE(FilterExpression("U EQ ''").evaluate(&row, &code, 0));
    EXPECT_EQ(code, FILTER_SYNTAX_ERROR);
}

// Chains of many thousand comparisons parse, evaluate, show in the detail trace and are
// freed without one stack frame per link: on a stack far too small for that.
TEST(FilterChains, LongChainsDoNotRecurse) {
    // The body run on the small stack just records its findings, and the expectations follow after
    // it returns. The defaults are the opposite of what is expected, so a step that did not run
    // shows up as a failure.
    struct Result {
        bool anyOfValid = false, anyOf = false, allOfValid = false, allOf = true, brokenValid = true;
        bool tracedValid = false;
        PERF_OBJECT_ERROR_CODE code = GENERIC_ERROR;
        size_t errors = 0;
    } result;
    // 256 KiB shared by 20000 links is about 13 bytes per link, too little for a stack frame each,
    // so recursion along the chain would overflow in parsing, evaluation, dumping or destruction.
    exprtest::runOnStack(256 * 1024, [&result] {
        Result *r = &result;
        ResultInstance row("r", 0);
        Metric size;
        size.setPortrexName("Size");
        row.addMetric(new ResultMetric(&size, int32_t{7}));
        const int length = 20000;
        std::string orChain, andChain;
        for (int i = 0; i < length; ++i) {
            // The bounds run from 100 to 20099 and Size is 7, so no comparison matches before the
            // last one. The AND chain is the mirror image: every link holds until the final "Size
            // EQ 8". Both force a walk over the whole chain.
            orChain += "Size EQ " + std::to_string(i + 100) + " OR ";
            andChain += "Size EQ 7 AND ";
        }
        orChain += "Size EQ 7";
        andChain += "Size EQ 8";
        FilterTraceCapture trace("ERROR");
        FilterExpression anyOf(orChain.c_str());
        r->anyOfValid = anyOf.isValid();
        r->anyOf = anyOf.evaluate(&row, &r->code, 0);
        FilterExpression allOf(andChain.c_str());
        r->allOfValid = allOf.isValid();
        r->allOf = allOf.evaluate(&row, &r->code, 0);
        // A trailing AND makes the parse fail at the far end, when the chain before it has already
        // been read.
        r->brokenValid = FilterExpression((andChain + " AND").c_str()).isValid();
        // The three messages are the empty subexpression, the missing right side and the closing
        // parse message; the two complete chains add none. Reading them also ends this capture
        // before the next one starts.
        r->errors = trace.messages().size();
        FilterTraceCapture detail("(UNIT:filterexpression DETAIL)");
        r->tracedValid = FilterExpression(andChain.c_str()).isValid();
    });
    EXPECT_TRUE(result.anyOfValid);
    EXPECT_TRUE(result.anyOf);
    EXPECT_TRUE(result.allOfValid);
    EXPECT_FALSE(result.allOf);
    EXPECT_EQ(result.code, OBJECT_ACTIVE);
    EXPECT_FALSE(result.brokenValid);
    EXPECT_EQ(result.errors, 3u) << "one report of the failure, not one per operator";
    EXPECT_TRUE(result.tracedValid);
}

// Parses on many threads at once never mix their trees.
TEST(FilterThreads, ConcurrentParsesStayApart) {
    ResultInstance row("r", 0);
    Metric size;
    size.setPortrexName("Size");
    row.addMetric(new ResultMetric(&size, int32_t{50}));
    std::vector<std::thread> threads;
    // One counter per thread, so the threads write to different elements and need no lock. The
    // totals are read after the joins.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &row, &wrong] {
            for (int i = 0; i < 300; ++i) {
                // Thread t uses the bounds 10t to 10t + 9. Size is 50, so the bracket formed by
                // the OR is true and the verdict is 50 > bound: true for threads 0 to 4, false for
                // 5 to 7. A tree swapped between those two sets gives the wrong answer.
                int bound = t * 10 + i % 10;
                std::string text = "Size GT " + std::to_string(bound) + " AND Size LT 1000 OR Size EQ -1";
                FilterExpression filter(text.c_str());
                PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
                if (!filter.isValid() || filter.evaluate(&row, &code, 0) != (50 > bound)) ++wrong[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
