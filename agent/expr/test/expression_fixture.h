/*
 * Test support for the expression language: rows of typed cells, parsing through the
 * agent's own entry (XMLConfigParser::parseExpression), a rendering of trees as prefix
 * text, and a capture of the trace file.
 */
#ifndef AGENT_EXPR_TEST_EXPRESSION_FIXTURE_H
#define AGENT_EXPR_TEST_EXPRESSION_FIXTURE_H

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "expression.h"
#include "metric.h"
#include "operators.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "utf8string.h"
#include "xmlconfigparser.h"
#include "ywn.h"

namespace exprtest {

// Counts destructions, so that a test sees who destroyed a tree and when.
class CountingExpression : public Expression {
public:
    explicit CountingExpression(int *destroyed) : destroyed_(destroyed) {}
    ~CountingExpression() override { ++*destroyed_; }

private:
    // Borrowed, not owned: the counter must outlive the node, because the destructor still writes
    // through this pointer.
    int *destroyed_;
};

// A row whose cells belong to attributes the row keeps alive.
class Row {
public:
    Row() : row_(std::make_unique<ResultInstance>("row1", 0)) {}

    // The overload picks the cell's type, so the argument's C++ type matters: a plain 4 makes an
    // int32 cell and 2.5 a double cell. A test that wants a 64-bit cell casts its value.
    Row &add(const char *name, int32_t value) { return addCell(name, [&](Metric *m) { return new ResultMetric(m, value); }); }
    Row &add(const char *name, int64_t value) { return addCell(name, [&](Metric *m) { return new ResultMetric(m, value); }); }
    Row &add(const char *name, uint64_t value) { return addCell(name, [&](Metric *m) { return new ResultMetric(m, value); }); }
    Row &add(const char *name, double value) { return addCell(name, [&](Metric *m) { return new ResultMetric(m, value); }); }
    // A text in the process code page.
    Row &add(const char *name, const char *text) {
        return addCell(name, [&](Metric *m) { return new ResultMetric(m, text); });
    }
    // A UTF-8 text.
    Row &addUTF8(const char *name, const char *text) {
        return addCell(name, [&](Metric *m) {
            auto value = std::make_unique<UTF8String>();
            value->initFromUTF8String(text);
            return new ResultMetric(m, std::move(value));
        });
    }

    // Hands out the instance while the row keeps ownership. Tests use it to evaluate over the row,
    // and also to add derived cells or change a value between passes.
    ResultInstance *get() const { return row_.get(); }

private:
    template <typename Make>
    Row &addCell(const char *name, Make make) {
        // The attribute gets its name before make runs, since the cell is built from this
        // attribute. Moving the unique_ptr into metrics_ afterwards leaves the Metric at the same
        // address, so a pointer taken by the cell stays valid.
        auto metric = std::make_unique<Metric>();
        metric->setPortrexName(name);
        row_->addMetric(make(metric.get()));
        metrics_.push_back(std::move(metric));
        return *this;
    }

    // Declared before row_ on purpose: members are destroyed in reverse order, so the row goes
    // first, while the attributes its cells were built from still exist.
    std::vector<std::unique_ptr<Metric>> metrics_;
    std::unique_ptr<ResultInstance> row_;
};

// A derived attribute of a raw type, the metric argument of an evaluation.
inline std::unique_ptr<Metric> attributeOfType(RAW_METRIC_TYPE type) {
    auto metric = std::make_unique<Metric>();
    metric->setPortrexName("Derived");
    metric->setRawMetricType(type);
    return metric;
}

inline std::unique_ptr<Expression> parse(const char *text) {
    // The caller owns the tree; a text that does not parse gives an empty pointer, which tests
    // check before they use the tree.
    return std::unique_ptr<Expression>(XMLConfigParser::parseExpression(text));
}

// Parses and evaluates once; null when the text does not parse.
inline std::unique_ptr<Expression> evaluate(const char *text, const Row &row, Metric *metric = nullptr) {
    std::unique_ptr<Expression> tree = parse(text);
    if (tree) {
        // The data object lives for this one pass. The result stays in the tree's root node, so
        // valueOf can read it after the return.
        ExpressionData data;
        tree->calculate(metric, row.get(), nullptr, &data);
    }
    return tree;
}

inline std::string typeName(ExpressionType type) {
    // Indexed by the enum value, so the names must keep the order of ExpressionType. A value
    // outside 0 to 7 gives a text such as "type 9" instead of reading past the table.
    static const char *const names[] = {"unset", "int", "int64", "uint64", "string", "double", "list", "boolean"};
    return type >= 0 && type <= 7 ? names[type] : "type " + std::to_string(type);
}

// The node's type and value, e.g. "int64 9", "boolean true", "string 'ab'".
inline std::string valueOf(const Expression &node) {
    // Doubles print with the stream's default six significant digits: 2.5 stays "2.5", while
    // 1234567.0 becomes "1.23457e+06". As results are compared as texts, a NaN can match another
    // NaN, which a comparison of the numbers would never do.
    std::ostringstream out;
    out << typeName(node.getType());
    switch (node.getType()) {
    case EXPRESSION_TYPE_INT:
        out << ' ' << node.getInt();
        break;
    case EXPRESSION_TYPE_INT64:
        out << ' ' << node.getInt64();
        break;
    case EXPRESSION_TYPE_UINT64:
        out << ' ' << node.getUInt64();
        break;
    case EXPRESSION_TYPE_DOUBLE:
        out << ' ' << node.getDouble();
        break;
    case EXPRESSION_TYPE_BOOLEAN:
        out << (node.getBoolean() ? " true" : " false");
        break;
    case EXPRESSION_TYPE_STRING:
        out << " '" << node.getString() << "'";
        break;
    // A list or an unset node has no value text, so the type name alone is the result.
    default:
        break;
    }
    return out.str();
}

// Prefix rendering of a tree: (+ a 1), (?: c a b), neg(x), f(a, b), "text".
inline std::string render(const Expression *node) {
    if (!node) return "null";
    // Pairs a symbol with a test for one node class; the first entry whose test accepts the node
    // supplies the symbol.
    struct Binary {
        const char *symbol;
        bool (*is)(const Expression *);
    };
// The lambda captures nothing, so it converts to the plain function pointer the table holds. The
// macro is undefined again after both tables.
#define EXPR_IS(T) [](const Expression *e) { return dynamic_cast<const T *>(e) != nullptr; }
    static const Binary binaries[] = {
        {"+", EXPR_IS(AddExpression)},          {"-", EXPR_IS(SubtractExpression)},
        {"*", EXPR_IS(MultiplyExpression)},     {"/", EXPR_IS(DivideExpression)},
        {"%", EXPR_IS(PercentageExpression)},   {"<", EXPR_IS(LessThanExpression)},
        {"<=", EXPR_IS(LessThanEqualExpression)}, {">", EXPR_IS(GreaterThanExpression)},
        {">=", EXPR_IS(GreaterThanEqualExpression)}, {"==", EXPR_IS(EqualsExpression)},
        {"!=", EXPR_IS(NotEqualsExpression)},   {"&&", EXPR_IS(AndExpression)},
        {"||", EXPR_IS(OrExpression)},
    };
    static const Binary unaries[] = {
        {"neg", EXPR_IS(NegateExpression)}, {"~", EXPR_IS(ComplementExpression)}, {"!", EXPR_IS(NotExpression)}};
#undef EXPR_IS
    if (auto *binary = dynamic_cast<const BinaryExpression *>(node)) {
        for (const Binary &b : binaries)
            if (b.is(node))
                return std::string("(") + b.symbol + " " + render(binary->getLeft()) + " " +
                       render(binary->getRight()) + ")";
        // Reached by a binary node whose class is not in the table; a new operator needs an entry
        // there to be rendered by its symbol.
        return "(binary?)";
    }
    if (auto *unary = dynamic_cast<const UnaryExpression *>(node)) {
        for (const Binary &u : unaries)
            if (u.is(node)) return std::string(u.symbol) + "(" + render(unary->getOperand()) + ")";
        return "unary?";
    }
    if (auto *conditional = dynamic_cast<const IfExpression *>(node))
        return "(?: " + render(conditional->getCondition()) + " " + render(conditional->getThen()) + " " +
               render(conditional->getElse()) + ")";
    if (auto *attribute = dynamic_cast<const AttributeExpression *>(node)) return attribute->getName();
    if (auto *call = dynamic_cast<const FunctionExpression *>(node)) {
        std::string out = std::string(call->getName() ? call->getName() : "?") + "(";
        List *arguments = call->getArguments();
        // A call without an argument list is treated like one with an empty list and renders as
        // "f()". The separator goes before every argument but the first.
        for (int i = 0; arguments && i < arguments->getCount(); ++i)
            out += (i ? ", " : "") + render(static_cast<const Expression *>(arguments->get(i)));
        return out + ")";
    }
    // Literals are told apart by their class tag, not by a cast. The text is the decoded one and
    // is not escaped again, so a quote inside it appears bare.
    if (node->getClass() == EXPRESSION_CLASS_STRING) return std::string("\"") + node->getString() + "\"";
    if (node->getClass() == EXPRESSION_CLASS_NUMBER) {
        std::ostringstream out;
        // The suffix keeps a double apart from an int of the same value: 2.0 renders as "2d", the
        // integer as "2".
        if (node->getType() == EXPRESSION_TYPE_DOUBLE)
            out << node->getDouble() << 'd';
        else
            out << node->getInt();
        return out.str();
    }
    return "?";
}

// Sends the trace of the given classes to a file of its own while it lives.
class TraceCapture {
public:
    explicit TraceCapture(const char *classes = "ERROR") {
        // mkstemp replaces the X characters in place, so this must be a writable array. It also
        // creates the file; the descriptor is closed at once because the trace is addressed by
        // path.
        char pattern[] = "/tmp/expression_trace.XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path_ = pattern;
        TRC1_Set((std::string(classes) + " > " + path_).c_str());
    }
    ~TraceCapture() {
        // The trace setting is restored before the file is unlinked, so the file is removed only
        // after the trace was told to leave it.
        TRC1_Restore();
        unlink(path_.c_str());
    }
    // A copy would restore the trace and unlink the same path a second time.
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    // Reads the file afresh on each call, so a test can look at the trace while the capture is
    // still active. An empty file gives an empty string.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    // Every message of the trace that starts with the prefix, the prefix removed.
    std::vector<std::string> messages(const std::string &prefix) const {
        std::vector<std::string> found;
        const std::string all = text();
        // The prefix is found wherever it stands in the text, and the search resumes one character
        // after each hit. With prefix "Error", the line "Error in x" yields " in x".
        for (size_t at = all.find(prefix); at != std::string::npos; at = all.find(prefix, at + 1)) {
            const size_t end = all.find('\n', at);
            // A last line without a newline is taken up to the end of the text.
            found.push_back(all.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size()));
        }
        return found;
    }
    bool contains(const std::string &text) const { return this->text().find(text) != std::string::npos; }

private:
    std::string path_;
};

// Runs the work on a thread of its own whose stack has the given size, and waits for it.
inline void runOnStack(size_t bytes, const std::function<void()> &work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    // The thread receives only the address of work. That is enough because the caller waits in
    // pthread_join, which keeps the function object alive until the thread is done.
    auto entry = [](void *p) -> void * {
        (*static_cast<const std::function<void()> *>(p))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, entry, const_cast<std::function<void()> *>(&work));
    pthread_attr_destroy(&attributes);
    // Aborts instead of returning, since a test that went on would look as if the work had run.
    if (created != 0) {
        fprintf(stderr, "no thread with a stack of %zu bytes\n", bytes);
        abort();
    }
    pthread_join(thread, nullptr);
}

} // namespace exprtest

#endif
