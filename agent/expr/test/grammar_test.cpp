// The expression scanner and grammar: the trees that texts parse into (precedence,
// associativity, literals, calls), the conditional's laziness, the syntax-error messages
// with the caret of the agent's trace, the parser's stack limit, and parses that follow a
// failed one or run on several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "expression_fixture.h"

namespace {

using exprtest::render;
using exprtest::Row;
using exprtest::TraceCapture;

TEST(GrammarTest, PrecedenceAndAssociativity) {
    struct Case {
        const char *text;
        const char *tree;
    };
    const Case cases[] = {
        // arithmetic: * / % above + -, all left-associative
        {"Disk_Free * 100 / Disk_Size", "(/ (* Disk_Free 100) Disk_Size)"},
        {"a - b - c", "(- (- a b) c)"},
        {"a + b - c", "(- (+ a b) c)"},
        {"a - b + c", "(+ (- a b) c)"},
        {"a + b * c", "(+ a (* b c))"},
        {"a * b + c", "(+ (* a b) c)"},
        {"a - b / c", "(- a (/ b c))"},
        {"a % b - c", "(- (% a b) c)"},
        {"a / b % c * d", "(* (% (/ a b) c) d)"},
        // comparisons below arithmetic, equality below comparisons
        {"a < b + c", "(< a (+ b c))"},
        {"a * b >= c", "(>= (* a b) c)"},
        {"a < b <= c", "(<= (< a b) c)"},
        {"a > b >= c < d", "(< (>= (> a b) c) d)"},
        {"a == b < c", "(== a (< b c))"},
        {"a <= b != c", "(!= (<= a b) c)"},
        {"a == b != c", "(!= (== a b) c)"},
        {"a != b == c", "(== (!= a b) c)"},
        // && below equality, || below &&
        {"a && b == c", "(&& a (== b c))"},
        {"a == b && c", "(&& (== a b) c)"},
        {"a && b && c", "(&& (&& a b) c)"},
        {"a || b && c", "(|| a (&& b c))"},
        {"a && b || c", "(|| (&& a b) c)"},
        {"a || b || c", "(|| (|| a b) c)"},
        // the conditional is lowest and groups to the right
        {"a ? b : c ? d : e", "(?: a b (?: c d e))"},
        {"a ? b ? c : d : e", "(?: a (?: b c d) e)"},
        {"a || b ? c : d", "(?: (|| a b) c d)"},
        {"a ? b : c || d", "(?: a b (|| c d))"},
        {"a ? b + 1 : c * 2", "(?: a (+ b 1) (* c 2))"},
        // prefix operators bind tightest
        {"-a * b", "(* neg(a) b)"},
        {"- - a", "neg(neg(a))"},
        {"-5", "neg(5)"},
        {"5 - -5", "(- 5 neg(5))"},
        {"5--5", "(- 5 neg(5))"},
        {"!a == b", "(== !(a) b)"},
        {"~a + b", "(+ ~(a) b)"},
        {"!~-a", "!(~(neg(a)))"},
        {"-a % b", "(% neg(a) b)"},
        // parentheses build nothing
        {"(a + b) * c", "(* (+ a b) c)"},
        {"a * (b + c)", "(* a (+ b c))"},
        {"-(a - b)", "neg((- a b))"},
        // two-character operators are one token
        {"a<=b", "(<= a b)"},
        {"a>=b", "(>= a b)"},
        {"a!=b", "(!= a b)"},
        {"a==b", "(== a b)"},
        {"a&&b||c", "(|| (&& a b) c)"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Expression> tree = exprtest::parse(c.text);
        ASSERT_NE(tree, nullptr) << c.text;
        EXPECT_EQ(render(tree.get()), c.tree) << c.text;
        EXPECT_EQ(tree->getClass(), EXPRESSION_CLASS_OPERATOR) << c.text;
    }
}

TEST(GrammarTest, LiteralsNamesAndCalls) {
    struct Case {
        const char *text;
        const char *tree;
        ExpressionClass rootClass;
    };
    const Case cases[] = {
        {"007", "7", EXPRESSION_CLASS_NUMBER},
        {"2147483647", "2147483647", EXPRESSION_CLASS_NUMBER},
        {"99999999999", "2147483647", EXPRESSION_CLASS_NUMBER}, // kept at the 32-bit limit
        {"1.5e3", "1500d", EXPRESSION_CLASS_NUMBER},
        {"2.5E-1", "0.25d", EXPRESSION_CLASS_NUMBER},
        {"0.5", "0.5d", EXPRESSION_CLASS_NUMBER},
        {"_Disk_2", "_Disk_2", EXPRESSION_CLASS_ATTRIBUTE},
        {"((a))", "a", EXPRESSION_CLASS_ATTRIBUTE},
        {"\"ab\"", "\"ab\"", EXPRESSION_CLASS_STRING},
        {"\"\"", "\"\"", EXPRESSION_CLASS_STRING},
        {"\"a\\\"b\"", "\"a\"b\"", EXPRESSION_CLASS_STRING},
        {"\"a\\qb\\\\\"", "\"aqb\\\"", EXPRESSION_CLASS_STRING},
        {"\"tab\\tnl\\ncr\\r\"", "\"tab\tnl\ncr\r\"", EXPRESSION_CLASS_STRING},
        {"\"line1\nline2\"", "\"line1\nline2\"", EXPRESSION_CLASS_STRING},
        {"\"cr\rinside\"", "\"cr\rinside\"", EXPRESSION_CLASS_STRING},
        {"\"x\" + Name", "(+ \"x\" Name)", EXPRESSION_CLASS_OPERATOR},
        {"\"a\" + \"b\"", "(+ \"a\" \"b\")", EXPRESSION_CLASS_OPERATOR},
        {" \t\n a \n", "a", EXPRESSION_CLASS_ATTRIBUTE},
        {"max(a, b, c)", "max(a, b, c)", EXPRESSION_CLASS_FUNCTION},
        {"count()", "count()", EXPRESSION_CLASS_FUNCTION},
        {"average(last(Queue_Depth, 5))", "average(last(Queue_Depth, 5))", EXPRESSION_CLASS_FUNCTION},
        {"min(a + 1, -b, (c))", "min((+ a 1), neg(b), c)", EXPRESSION_CLASS_FUNCTION},
        {"sum(a) * 2", "(* sum(a) 2)", EXPRESSION_CLASS_OPERATOR},
        {"NoSuchFunction(1)", "?(1)", EXPRESSION_CLASS_FUNCTION}, // a call whatever the name
    };
    for (const Case &c : cases) {
        std::unique_ptr<Expression> tree = exprtest::parse(c.text);
        ASSERT_NE(tree, nullptr) << c.text;
        EXPECT_EQ(render(tree.get()), c.tree) << c.text;
        EXPECT_EQ(tree->getClass(), c.rootClass) << c.text;
    }
}

// Tokens longer than the scanner's first buffer of 16384 characters grow it.
TEST(GrammarTest, TokensLongerThanTheScannerBuffer) {
    const std::string name(40000, 'n');
    const std::string text(70000, 't');
    const std::string formula = name + " + \"" + text + "\" + " + name;
    std::unique_ptr<Expression> tree = exprtest::parse(formula.c_str());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(render(tree.get()), "(+ (+ " + name + " \"" + text + "\") " + name + ")");
    EXPECT_EQ(expressionColumn, static_cast<int32_t>(formula.size() + 1));
}

TEST(GrammarTest, RealLiteralsIgnoreTheProcessLocale) {
    const char *previous = setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // A locale with a decimal comma, when the system has one.
    const bool switched = setlocale(LC_NUMERIC, "de_DE.UTF-8") || setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    std::unique_ptr<Expression> tree = exprtest::parse("2.75");
    setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->getType(), EXPRESSION_TYPE_DOUBLE);
    EXPECT_DOUBLE_EQ(tree->getDouble(), 2.75) << (switched ? "decimal-comma locale" : "C locale only");
}

// Only the chosen branch is calculated; && and || always calculate both operands.
TEST(GrammarTest, TheConditionalCalculatesOnlyItsChosenBranch) {
    struct Case {
        int32_t condition;
        const char *result;
        bool thenCalculated;
        bool elseCalculated;
    };
    const Case cases[] = {{1, "int64 3", true, false}, {0, "int64 6", false, true}};
    for (const Case &c : cases) {
        Row row;
        row.add("c", c.condition).add("a", 2).add("b", 3);
        std::unique_ptr<Expression> tree = exprtest::evaluate("c ? a + 1 : b * 2", row);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(exprtest::valueOf(*tree), c.result);
        auto *conditional = dynamic_cast<IfExpression *>(tree.get());
        ASSERT_NE(conditional, nullptr);
        EXPECT_EQ(conditional->getThen()->getType() != EXPRESSION_TYPE_UNSET, c.thenCalculated) << c.condition;
        EXPECT_EQ(conditional->getElse()->getType() != EXPRESSION_TYPE_UNSET, c.elseCalculated) << c.condition;
        // Nor are the operands of the branch left out.
        auto *elseNode = dynamic_cast<BinaryExpression *>(conditional->getElse());
        ASSERT_NE(elseNode, nullptr);
        EXPECT_EQ(elseNode->getLeft()->getType() != EXPRESSION_TYPE_UNSET, c.elseCalculated);
    }

    Row row;
    row.add("a", 2);
    for (const char *text : {"0 && (a + 1)", "1 || (a + 1)"}) {
        std::unique_ptr<Expression> tree = exprtest::evaluate(text, row);
        ASSERT_NE(tree, nullptr);
        auto *logical = dynamic_cast<BinaryExpression *>(tree.get());
        ASSERT_NE(logical, nullptr);
        EXPECT_EQ(exprtest::valueOf(*logical->getRight()), "int64 3") << text;
    }
}

// The message that reaches the error hook and the caret that the agent's trace puts under
// the column the scanner had reached: it reads one character past every token it returns
// (to know the token ends there), so the caret stands just after the failing token.
TEST(GrammarTest, SyntaxErrorsNameTheExpectedTokensAndTheColumn) {
    struct Case {
        const char *text;
        const char *message;
        size_t caret; // blanks before the "^"
    };
    const Case cases[] = {
        {"", "parse error", 0},
        {"a b", "parse error, expecting `$'", 3},
        {"1 2", "parse error, expecting `$'", 3},
        {"f(a b)", "parse error, expecting `')''", 5},
        {"f(a", "parse error, expecting `')''", 3},
        {"a + * b", "parse error", 5},
        {"a +", "parse error", 3},
        {"-", "parse error", 1},
        {"a.b", "parse error, expecting `$'", 2},
        {"Disk.Name", "parse error, expecting `$'", 5},
        {"Disk-Name$x", "parse error, expecting `$'", 10},
        {"a = b", "parse error, expecting `$'", 3},
        {"a & b", "parse error, expecting `$'", 3},
        {"a | b", "parse error, expecting `$'", 3},
        {"a < = b", "parse error", 5},
        {"a\r", "parse error, expecting `$'", 2},
        {"a \xc3\xa9", "parse error, expecting `$'", 3},
        {"\"abc", "parse error", 4},
        {"1e3", "parse error, expecting `$'", 3},
        {"3.14e", "parse error, expecting `$'", 5},
        {"5.", "parse error, expecting `$'", 2},
        {".5", "parse error", 1},
        {"f(a,)", "parse error", 5},
        {"f(,a)", "parse error", 3},
        {"(a", "parse error", 2},
        {"a)", "parse error, expecting `$'", 2},
        {"a ? b", "parse error", 5},
        {"a ? b : ", "parse error", 8},
        {"a + +b", "parse error", 5},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        EXPECT_EQ(exprtest::parse(c.text), nullptr) << c.text;
        const std::vector<std::string> messages = trace.messages("Error found: ");
        ASSERT_EQ(messages.size(), 1u) << c.text << "\n" << trace.text();
        EXPECT_EQ(messages[0], c.message) << c.text;
        const std::string marker = std::string(c.caret, ' ') + "^\n";
        EXPECT_TRUE(trace.contains(std::string("Error parsing expression:\n") + c.text + "\n" + marker))
            << c.text << "\n" << trace.text();
    }
}

// The column counts every character read, the terminating NUL included.
TEST(GrammarTest, ColumnCountsTheCharactersRead) {
    struct Case {
        const char *text;
        int result;
        int32_t column;
    };
    const Case cases[] = {
        {"x + 1", 0, 6}, {"f()", 0, 4}, {"\"s\"", 0, 4}, {"a b c d", 1, 4}, {"(", 1, 2},
    };
    for (const Case &c : cases) {
        expression = c.text;
        expressionColumn = 0;
        EXPECT_EQ(yyparse(), c.result) << c.text;
        EXPECT_EQ(expressionColumn, c.column) << c.text;
        delete expressionResult;
        expressionResult = nullptr;
        expr_clean_buffer();
    }
}

// Long names, numbers, blank runs and string literals are read in pieces, yet the column
// counts exactly the characters the scanner looked at: stretching a token by n characters
// moves the column by n, whether the parse fails right after the token, inside it or later,
// or succeeds.
TEST(GrammarTest, ColumnIsTheSameForTokensReadInPieces) {
    struct Case {
        const char *text; // "@" stands for a run of `fill`
        char fill;
        int result;
    };
    const Case cases[] = {
        {"a@ b c d", 'a', 1},        {"a@ + 1", 'b', 0},          {"a@) + 1 + 2", '_', 1},
        {"1@ 2 3 4", '7', 1},        {"1@.5e + 1", '0', 1},       {"1.5@ x y", '9', 1},
        {"1.5e1@ ) + 2", '2', 1},    {"1@. + 2", '3', 1},         {"\"@\" 2 3 4", 's', 1},
        {"\"@", 'u', 1},             {"\"x\\\"@\" ) + 1", 'q', 1}, {"\"@\\", 'e', 1},
        {"a @b c d", ' ', 1},         {"f(@)", ' ', 0},            {"(a +@) ) + 1", ' ', 1},
        {"\"\\n@\" + a@", 'z', 0}, {"a@ ? b@ : c@", 'c', 0},    {"f(a@, \"@\")( + 1", 'x', 1},
        // The stretched token is the one the parse fails at.
        {"1 a@ b c", 'a', 1},        {"a \"@\" b c", 's', 1},     {"a 1@ b c", '5', 1},
        {"a 1.5@ b c", '5', 1},      {"a 1.5e1@ b", '0', 1},
    };
    auto columnOf = [](const std::string &text, int expected) {
        expression = text.c_str();
        expressionColumn = 0;
        const int result = yyparse();
        delete expressionResult;
        expressionResult = nullptr;
        expr_clean_buffer();
        EXPECT_EQ(result, expected) << text.substr(0, 40);
        return expressionColumn;
    };
    for (const Case &c : cases) {
        auto stretched = [&](size_t n) {
            std::string text;
            for (const char *p = c.text; *p; ++p) text += *p == '@' ? std::string(n, c.fill) : std::string(1, *p);
            return text;
        };
        // Without the run every token is shorter than two characters and read one at a time.
        const int32_t base = columnOf(stretched(0), c.result);
        size_t runs = 0;
        for (const char *p = c.text; *p; ++p) runs += *p == '@';
        for (size_t n : {size_t{1}, size_t{2}, size_t{9}, size_t{20000}}) {
            EXPECT_EQ(columnOf(stretched(n), c.result) - base, static_cast<int32_t>(runs * n))
                << c.text << " stretched by " << n;
        }
    }
}

// A failed parse leaves nothing for the next one to read: the next text parses as if it
// were the first, and the column starts over.
TEST(GrammarTest, AFailedParseLeavesNothingBehind) {
    const char *const failing[] = {"a b c d e f", "f(a, b c", "\"unterminated", "1 2 3 4"};
    for (const char *bad : failing) {
        expression = bad;
        expressionColumn = 0;
        EXPECT_EQ(yyparse(), 1) << bad;
        EXPECT_EQ(expressionResult, nullptr) << bad;

        expression = "y * 2";
        expressionColumn = 0;
        ASSERT_EQ(yyparse(), 0) << bad;
        std::unique_ptr<Expression> tree(expressionResult);
        expressionResult = nullptr;
        EXPECT_EQ(render(tree.get()), "(* y 2)") << bad;
        EXPECT_EQ(expressionColumn, 6) << bad;
    }
    // And through the agent's entry, alternating bad and good texts.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exprtest::parse("a +* b"), nullptr);
        std::unique_ptr<Expression> tree = exprtest::parse("b - 1");
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(render(tree.get()), "(- b 1)");
    }
}

// Nesting beyond the parser's stack of 10000 entries is refused with its own message and
// result, and so is a tree deeper than EXPRESSION_MAX_DEPTH (a minus is a level, a
// parenthesis is none); a deep text within the limits parses.
TEST(GrammarTest, DeepNestingHitsTheStackLimit) {
    struct Case {
        int depth;
        int parenResult;
        int minusResult;
    };
    const Case cases[] = {{EXPRESSION_MAX_DEPTH - 1, 0, 0}, {EXPRESSION_MAX_DEPTH, 0, 2}, {9990, 0, 2},
                          {10001, 2, 2},                    {50000, 2, 2}};
    for (const Case &c : cases) {
        for (const char *shape : {"paren", "minus"}) {
            const int result = std::string(shape) == "paren" ? c.parenResult : c.minusResult;
            std::string text;
            if (std::string(shape) == "paren")
                text = std::string(static_cast<size_t>(c.depth), '(') + "1" + std::string(static_cast<size_t>(c.depth), ')');
            else
                text = std::string(static_cast<size_t>(c.depth), '-') + "1";
            TraceCapture trace;
            expression = text.c_str();
            expressionColumn = 0;
            EXPECT_EQ(yyparse(), result) << shape << " " << c.depth;
            std::unique_ptr<Expression> tree(expressionResult);
            expressionResult = nullptr;
            if (result == 0) {
                ASSERT_NE(tree, nullptr);
                ExpressionData data;
                tree->calculate(nullptr, nullptr, nullptr, &data);
                EXPECT_EQ(exprtest::valueOf(*tree), std::string(shape) == "minus" && c.depth % 2 ? "int -1" : "int 1");
            } else {
                EXPECT_EQ(tree, nullptr);
                EXPECT_EQ(trace.messages("Error found: "), std::vector<std::string>{"parser stack overflow"});
            }
        }
    }
}

// Parses from several threads at once each get their own tree.
TEST(GrammarTest, ConcurrentParsesNeverMix) {
    TraceCapture quiet("NONE");
    constexpr int threads = 4;
    constexpr int parses = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            for (int i = 0; i < parses; ++i) {
                const std::string name = "Attr" + std::to_string(t) + "_" + std::to_string(i);
                const std::string text = name + " * " + std::to_string(i) + " + max(" + name + ", 7)";
                if (i % 5 == 0) {
                    std::unique_ptr<Expression> bad = exprtest::parse((text + " " + name).c_str());
                    if (bad) ++wrong;
                }
                std::unique_ptr<Expression> tree = exprtest::parse(text.c_str());
                const std::string expected = "(+ (* " + name + " " + std::to_string(i) + ") max(" + name + ", 7))";
                if (!tree || render(tree.get()) != expected) ++wrong;
            }
        });
    }
    for (std::thread &worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The parser's step trace goes to standard error while the detail class is on.
TEST(GrammarTest, DetailTraceTurnsOnTheParserTrace) {
    TraceCapture trace("ERROR DETAIL");
    testing::internal::CaptureStderr();
    std::unique_ptr<Expression> tree = exprtest::parse("a + 1");
    const std::string steps = testing::internal::GetCapturedStderr();
    ASSERT_NE(tree, nullptr);
    EXPECT_NE(steps.find("Starting parse"), std::string::npos) << steps;
    EXPECT_NE(steps.find("Reducing stack by rule"), std::string::npos) << steps;
    EXPECT_EQ(yydebug, 0);
    testing::internal::CaptureStderr();
    tree = nullptr;
    {
        TraceCapture quiet("ERROR");
        tree = exprtest::parse("a + 1");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
