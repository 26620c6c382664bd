/*
 * Turns the text attributes of an element into typed settings on a Metric, builds expression trees
 * from formulas, and keeps the lookup from element name to parser. Attribute reads go through
 * attributeOf, so an absent attribute map behaves like one without entries. initializeMetric reads
 * the flags and sizes, hands a formula to parseExpression and stores the resulting tree with its
 * text. The generated parser works on globals, so a parse and the clearing of the scanner's buffer
 * both run under one mutex. The registry has no lock of its own and relies on registrations being
 * finished before lookups start on other threads.
 */
#include "xmlconfigparser.h"

#include "expression.h"
#include "metric.h"
#include "rowlayout.h"
#include "ywn.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
// Made by the first registration, which runs during static initialisation; never freed.
HashMap *registry = nullptr;

// The expression scanner and parser keep their input, column and result in globals.
std::mutex &expressionParserMutex() {
    // A function-local static is built on first call, and C++11 makes that thread-safe, so the
    // mutex is ready even for a caller that runs during static initialisation.
    static std::mutex mutex;
    return mutex;
}

struct RawTypeName {
    const char *text;
    RAW_METRIC_TYPE type;
};

// Names compare exactly; any other text, and no "type", gives NUMERIC_DATA.
constexpr RawTypeName RAW_TYPE_NAMES[] = {
    {"STRING_DATA", STRING_DATA},
    {"DELTA_DATA", DELTA_DATA},
    {"RATE_DATA", RATE_DATA},
    {"PERCENT_DELTA_DATA", PERCENT_DELTA_DATA},
    {"VALUE_CHANGED", VALUE_CHANGED},
    {"PREVIOUS_STRING_DATA", PREVIOUS_STRING_DATA},
    {"PREVIOUS_NUMERIC_DATA", PREVIOUS_NUMERIC_DATA},
    {"NUMERIC_64BIT_DATA", NUMERIC_64BIT_DATA},
    {"DELTA_64BIT_DATA", DELTA_64BIT_DATA},
    {"RATE_64BIT_DATA", RATE_64BIT_DATA},
    {"PERCENT_DELTA_64BIT_DATA", PERCENT_DELTA_64BIT_DATA},
};

// The text "NUMERIC_DATA" has no table entry and reaches its value through the final return.
RAW_METRIC_TYPE rawTypeOf(const char *text) {
    if (!text) return NUMERIC_DATA;
    for (const RawTypeName &entry : RAW_TYPE_NAMES)
        if (strcmp(text, entry.text) == 0) return entry.type;
    return NUMERIC_DATA;
}
} // namespace

int decimalValue(const char *text) {
    // strtol itself clamps to the range of long; the two checks then narrow that to int. With a
    // 64-bit long, "5000000000" comes back as 2147483647; "12abc" gives 12.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

XMLConfigParser::~XMLConfigParser() = default;

bool XMLConfigParser::getBoolean(HashMap *attributes, const char *name) {
    const char *value = attributeOf(attributes, name);
    return value && strcmp(value, "true") == 0;
}

int XMLConfigParser::getInteger(HashMap *attributes, const char *name) {
    const char *value = attributeOf(attributes, name);
    return value ? decimalValue(value) : 0;
}

void XMLConfigParser::initializeMetric(Metric *metric, HashMap *attributes) {
    TRC1_SCOPE();
    if (!metric) return;
    const RAW_METRIC_TYPE rawType = rawTypeOf(attributeOf(attributes, "type"));
    const bool key = getBoolean(attributes, "key");
    const bool visible = getBoolean(attributes, "visible");
    const bool counter = getBoolean(attributes, "counter");
    // Presence is tested apart from the value, because getInteger gives 0 for both an absent
    // attribute and "0": size="0" stays 0, and only a missing size becomes 4.
    const int size = attributeOf(attributes, "size") ? getInteger(attributes, "size") : 4;

    metric->setPortrexName(attributeOf(attributes, "name"));
    metric->setMetricName(attributeOf(attributes, "metricName"));
    metric->setRawMetricType(rawType);
    metric->setIsKey(key);
    metric->setIsHidden(!visible);
    metric->setSize(size);
    metric->setIsCounter(counter);

    if (const char *map = attributeOf(attributes, "map")) metric->setMapSourceData(map);

    // arg1 alone decides whether the operands and operator are set; arg2 or op without it has no
    // effect. Only the first character of op is kept, and a missing or empty op gives 0.
    if (const char *arg1 = attributeOf(attributes, "arg1")) {
        metric->operand1_ = Metric::copyText(arg1);
        metric->operand2_ = Metric::copyText(attributeOf(attributes, "arg2"));
        const char *op = attributeOf(attributes, "op");
        metric->operator_ = op ? op[0] : 0;
        RowLayout::changed(); // the attribute is derived now
    }

    if (const char *formula = attributeOf(attributes, "formula")) {
        Expression *tree = parseExpression(formula);
        const char *formulaText = formula;
        // Tree and text are replaced together, so the stored formula always describes the stored
        // tree.
        if (!tree) {
            TRC1(TRC1_ERROR, "Due to the expression parsing error, the value of metric %s will be set to -1.",
                 metric->getPortrexMetricName());
            tree = new NumberExpression("-1");
            formulaText = "-1";
        }
        metric->setExpression(tree);
        metric->setExpressionFormula(formulaText);
        // parseExpression has released the mutex by now, so it is taken again for the scanner's
        // buffer. It is not recursive: holding it across the call to parseExpression would
        // deadlock.
        std::lock_guard<std::mutex> guard(expressionParserMutex());
        expr_clean_buffer();
    }

    // An absent scale, scaleTransparent or precision leaves the metric's present value alone,
    // whereas intervalBased is written every time and becomes false when absent.
    if (attributeOf(attributes, "scale")) metric->setScale(getInteger(attributes, "scale"));
    if (const char *transparent = attributeOf(attributes, "scaleTransparent"))
        metric->setScaleTransparent(strcmp(transparent, "true") == 0);
    if (attributeOf(attributes, "precision")) metric->setPrecision(getInteger(attributes, "precision"));
    metric->setIntervalBased(getBoolean(attributes, "intervalBased"));
}

Expression *XMLConfigParser::parseExpression(const char *text) {
    TRC1_SCOPE();
    if (!text) {
        TRC1(TRC1_ERROR, "Error parsing expression: no text");
        return nullptr;
    }
    TRC1(TRC1_DETAIL, "%s", text);
    // Parses happen at run time too (resets, subnode copies, filters): one at a time, so
    // that the parser's globals never mix two texts.
    std::lock_guard<std::mutex> guard(expressionParserMutex());
    // The globals are reset under the lock before yyparse, so neither the column nor the result of
    // an earlier parse can show up in this one.
    expressionColumn = 0;
    expression = text;
    expressionResult = nullptr;
    yydebug = TRC1_ON(TRC1_DETAIL) ? 1 : 0;
    const int result = yyparse();
    yydebug = 0;
    // A result counts only when yyparse returns 0; a tree left in the global by a failed parse is
    // not handed out. The global is then cleared, since the caller owns the tree from here on.
    Expression *tree = result == 0 ? expressionResult : nullptr;
    expressionResult = nullptr;
    // A failed parse leaves characters read past its last token in the scanner's buffer:
    // the next parse starts with an empty one.
    expr_clean_buffer();
    if (tree) return tree;
    if (TRC1_ON(TRC1_ERROR)) {
        // The marker stands under the failing column, never further out than the text.
        size_t column = expressionColumn > 0 ? static_cast<size_t>(expressionColumn) - 1 : 0;
        column = std::min(column, strlen(text));
        // Column 3 gives two blanks and a caret under the third character. For a text of 4
        // characters and column 9, the offset 8 is cut to 4, so the caret stands just past the
        // end.
        const std::string marker = std::string(column, ' ') + "^";
        TRC1_Printf(&trc1_fn_, __LINE__, "Error parsing expression:\n%s\n%s", text, marker.c_str());
        // The caret stands where the parser gave up, which says nothing of why for a text
        // deeper than the bound.
        if (result == 2)
            TRC1_Printf(&trc1_fn_, __LINE__,
                        "The expression nests deeper than %d levels (brackets, or operands in one chain): split it "
                        "into derived attributes of fewer levels",
                        static_cast<int>(EXPRESSION_MAX_DEPTH));
    }
    return nullptr;
}

const char *attributeOf(HashMap *attributes, const char *name) {
    return attributes ? static_cast<const char *>(attributes->get(name)) : nullptr;
}

// The descriptor parameter bears the name trc1_fn_ that the trace macros work with, so the
// messages appear under the caller. An empty ag is refused like a missing one, and the returned
// text is the attribute map's own pointer, not a copy.
const char *newGroupName(HashMap *attributes, const char *element, const char *openGroup, TRC1_Descriptor &trc1_fn_) {
    if (openGroup) {
        TRC1(TRC1_ERROR, "A %s element inside %s element %s is ignored", element, element, openGroup);
        return nullptr;
    }
    const char *group = attributeOf(attributes, "ag");
    if (!group || !*group) {
        TRC1(TRC1_ERROR, "A %s element without an ag attribute is ignored", element);
        return nullptr;
    }
    return group;
}

void registerXMLConfigParser(const char *elementName, XMLConfigParser *parser) {
    // The pointer is constant-initialised to null before any constructor runs, so the first
    // registration may come from any source file, whatever the order of static initialisation.
    if (!registry) registry = new HashMap();
    registry->put(elementName, parser);
}

XMLConfigParser *findXMLConfigParser(const char *elementName) {
    // A lookup made before any registration, or with a null name, gives null instead of touching
    // the map.
    return registry && elementName ? static_cast<XMLConfigParser *>(registry->get(elementName)) : nullptr;
}
