// The attributes of a "metric" element as initializeMetric applies them to a Metric, and
// the formula parser's error report.
#include "expression.h"
#include "hashmap.h"
#include "metric.h"
#include "xmlconfigparser.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using MetricAttributes = std::vector<std::pair<const char *, const char *>>;

// An attribute map like the XML parser hands over (keys and values borrowed).
class AttributeMap {
public:
    // The map stores the pointers only. That holds up even when the attribute vector is a
    // temporary, because its elements point to string literals and not to text owned by the
    // vector.
    explicit AttributeMap(const MetricAttributes &attributes) {
        for (const auto &[name, value] : attributes) map_.put(name, value);
    }
    HashMap *get() { return &map_; }

private:
    HashMap map_;
};

// Turns null into a visible marker, so a missing string gives a readable mismatch instead of a
// null pointer reaching std::string.
std::string textOf(const char *text) { return text ? text : "<null>"; }

// One element description and the state it must produce. The label is put into the scoped trace,
// so a failure inside the shared loop names its case.
struct MetricCase {
    const char *label;
    MetricAttributes attributes;
    std::function<void(const Metric &)> check;
};

TEST(InitializeMetric, AppliesEveryAttributeOfTheElement) {
    const MetricCase cases[] = {
        {"nothing given",
         {},
         [](const Metric &m) {
             // These are the results for an empty attribute map. They mix the fallback values of
             // absent attributes with the three values the loop sets beforehand, which must
             // survive.
             EXPECT_EQ(m.getRawMetricType(), NUMERIC_DATA);
             EXPECT_FALSE(m.getIsKey());
             EXPECT_TRUE(m.getIsHidden());
             EXPECT_FALSE(m.isCounter());
             EXPECT_EQ(m.getSize(), 4);
             EXPECT_EQ(textOf(m.getPortrexMetricName()), "Unknown Portrex Name");
             EXPECT_EQ(textOf(m.getMetricName()), "Unknown Metric Name");
             EXPECT_EQ(m.getMapSourceData(), nullptr);
             EXPECT_EQ(m.operand1_, nullptr);
             EXPECT_EQ(m.operand2_, nullptr);
             EXPECT_EQ(m.operator_, 0);
             EXPECT_EQ(m.getExpression(), nullptr);
             EXPECT_EQ(m.getExpressionFormula(), nullptr);
             EXPECT_FALSE(m.isDerived());
             // scale and precision absent: the values set before stay.
             EXPECT_EQ(m.getScale(), 7);
             EXPECT_EQ(m.getPrecision(), 5);
             EXPECT_TRUE(m.getScaleTransparent());
             EXPECT_FALSE(m.isIntervalBased());
         }},
        {"flags exactly true",
         {{"key", "true"}, {"visible", "true"}, {"counter", "true"}, {"intervalBased", "true"}},
         [](const Metric &m) {
             // "visible" is stored inverted: true there means getIsHidden() is false, and an
             // element without the attribute is hidden.
             EXPECT_TRUE(m.getIsKey());
             EXPECT_FALSE(m.getIsHidden());
             EXPECT_TRUE(m.isCounter());
             EXPECT_TRUE(m.isIntervalBased());
         }},
        {"flags in other spellings",
         {{"key", "TRUE"}, {"visible", "TRUE"}, {"counter", "yes"}, {"intervalBased", "1"}},
         [](const Metric &m) {
             // Only the exact lower-case text "true" switches a flag on. "TRUE", "yes" and "1"
             // count as false, so a visible="TRUE" attribute stays hidden.
             EXPECT_FALSE(m.getIsKey());
             EXPECT_TRUE(m.getIsHidden());
             EXPECT_FALSE(m.isCounter());
             EXPECT_FALSE(m.isIntervalBased());
         }},
        {"names", {{"name", "Free_MB"}, {"metricName", "free"}},
         [](const Metric &m) {
             // The two name attributes go to different fields: "name" fills the Portrex name and
             // "metricName" fills the metric name. Swapping them would still compile, hence the
             // distinct texts.
             EXPECT_EQ(textOf(m.getPortrexMetricName()), "Free_MB");
             EXPECT_EQ(textOf(m.getMetricName()), "free");
         }},
        {"size abc", {{"size", "abc"}}, [](const Metric &m) { EXPECT_EQ(m.getSize(), 0); }},
        {"size with trailing text", {{"size", " 12px"}}, [](const Metric &m) { EXPECT_EQ(m.getSize(), 12); }},
        {"size negative", {{"size", "-3"}}, [](const Metric &m) { EXPECT_EQ(m.getSize(), -3); }},
        {"size past 32 bits", {{"size", "99999999999"}}, [](const Metric &m) { EXPECT_EQ(m.getSize(), INT32_MAX); }},
        {"scale, precision and transparency", {{"scale", "2"}, {"precision", "-1"}, {"scaleTransparent", "TRUE"}},
         [](const Metric &m) {
             // The loop presets transparency to true, so the false here shows that "TRUE" was read
             // as a present but false flag. An absent attribute would have left the preset alone.
             // A precision of -1 is stored without clamping.
             EXPECT_EQ(m.getScale(), 2);
             EXPECT_EQ(m.getPrecision(), -1);
             EXPECT_FALSE(m.getScaleTransparent());
         }},
        {"scale not a number", {{"scale", "x"}}, [](const Metric &m) { EXPECT_EQ(m.getScale(), 0); }},
        {"arg1, arg2 and op", {{"arg1", "Used"}, {"arg2", "100"}, {"op", "/x"}},
         [](const Metric &m) {
             // The operator is the first character of "op", so "/x" yields '/' and the rest is
             // ignored. Operands stay text: "100" is kept as a string and not converted to a
             // number.
             EXPECT_EQ(textOf(m.operand1_.get()), "Used");
             EXPECT_EQ(textOf(m.operand2_.get()), "100");
             EXPECT_EQ(m.operator_, '/');
             EXPECT_TRUE(m.isDerived());
         }},
        {"arg1 without op", {{"arg1", "Used"}, {"arg2", "Free"}},
         [](const Metric &m) {
             // Both operands are kept although no operator is given; operator_ then stays 0.
             EXPECT_EQ(textOf(m.operand1_.get()), "Used");
             EXPECT_EQ(textOf(m.operand2_.get()), "Free");
             EXPECT_EQ(m.operator_, 0);
         }},
        {"arg1 alone with an empty op", {{"arg1", "Used"}, {"op", ""}},
         [](const Metric &m) {
             // An empty "op" ends up the same as an absent one, because its first character is the
             // terminating zero.
             EXPECT_EQ(textOf(m.operand1_.get()), "Used");
             EXPECT_EQ(m.operand2_, nullptr);
             EXPECT_EQ(m.operator_, 0);
         }},
        {"arg2 without arg1", {{"arg2", "Free"}, {"op", "+"}},
         [](const Metric &m) {
             // "arg1" is the gate for the whole group. Without it, "arg2" and "op" are dropped,
             // and the metric does not count as derived.
             EXPECT_EQ(m.operand1_, nullptr);
             EXPECT_EQ(m.operand2_, nullptr);
             EXPECT_EQ(m.operator_, 0);
             EXPECT_FALSE(m.isDerived());
         }},
        {"formula that does not parse", {{"name", "Ratio"}, {"formula", "Used / ("}},
         [](const Metric &m) {
             // A formula that fails to parse is replaced by the integer expression -1, and its
             // stored text changes to "-1" too. The metric therefore still counts as derived and
             // still has an expression to evaluate.
             ASSERT_NE(m.getExpression(), nullptr);
             EXPECT_EQ(m.getExpression()->getType(), EXPRESSION_TYPE_INT);
             EXPECT_EQ(m.getExpression()->getInt(), -1);
             EXPECT_EQ(textOf(m.getExpressionFormula()), "-1");
             EXPECT_TRUE(m.isDerived());
         }},
        {"map on a numeric attribute", {{"map", "0 0 5 1"}},
         [](const Metric &m) { EXPECT_EQ(textOf(m.getMapSourceData()), "0 0 5 1"); }},
    };
    for (const MetricCase &c : cases) {
        SCOPED_TRACE(c.label);
        Metric metric;
        // Scale, precision and transparency get values unlike what parsing would give for missing
        // text. An untouched field (7, 5, true) can then be told from one that was overwritten,
        // such as the 0 that scale="x" produces.
        metric.setScale(7);
        metric.setPrecision(5);
        metric.setScaleTransparent(true);
        // Built anew for each case, so no attribute carries over from the case before.
        AttributeMap attributes(c.attributes);
        XMLConfigParser::initializeMetric(&metric, attributes.get());
        c.check(metric);
    }
}

TEST(InitializeMetric, TypeNamesCompareExactly) {
    // A type name has to match in full and in case. A lower-case spelling, a trailing space, a
    // number or an empty text falls back to NUMERIC_DATA without an error.
    const std::pair<const char *, RAW_METRIC_TYPE> cases[] = {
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
        {"NUMERIC_DATA", NUMERIC_DATA},
        {"string_data", NUMERIC_DATA},
        {"STRING_DATA ", NUMERIC_DATA},
        {"8", NUMERIC_DATA},
        {"", NUMERIC_DATA},
    };
    for (const auto &[text, type] : cases) {
        Metric metric;
        AttributeMap attributes(MetricAttributes{{"type", text}});
        XMLConfigParser::initializeMetric(&metric, attributes.get());
        EXPECT_EQ(metric.getRawMetricType(), type) << "type \"" << text << "\"";
    }
}

TEST(InitializeMetric, AMapOnANonNumericAttributeIsNotKept) {
    Metric metric;
    // The same map text is kept on a numeric attribute in the case table above, so the type alone
    // makes the difference here.
    AttributeMap attributes(MetricAttributes{{"type", "STRING_DATA"}, {"map", "0 0 5 1"}});
    XMLConfigParser::initializeMetric(&metric, attributes.get());
    EXPECT_EQ(metric.getMapSourceData(), nullptr);
}

TEST(InitializeMetric, ABadFormulaIsTracedWithAMarker) {
    char pattern[] = "/tmp/initializemetric_trace.XXXXXX";
    // mkstemp creates the file and fills in the pattern. The descriptor is closed at once because
    // the trace opens the file by its name.
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string spec = std::string("ERROR > ") + pattern;
    // Sends error traces to the scratch file until TRC1_Restore() is called. An assertion that
    // returned in between would leave later tests tracing into this file, so the steps up to the
    // restore use none.
    ASSERT_EQ(TRC1_Set(spec.c_str()), 0);
    {
        Metric metric;
        AttributeMap attributes(MetricAttributes{{"name", "Busy"}, {"formula", "a + * b"}});
        XMLConfigParser::initializeMetric(&metric, attributes.get());
    }
    // A null formula gives a null expression, unlike bad text, which initializeMetric turns into
    // -1.
    EXPECT_EQ(XMLConfigParser::parseExpression(nullptr), nullptr);
    // Tracing is restored before the file is read, and the file is unlinked before the first check
    // on its text.
    TRC1_Restore();
    std::ifstream in(pattern);
    std::stringstream trace;
    trace << in.rdbuf();
    unlink(pattern);
    // The report repeats the formula on a line of its own, and the caret is looked for separately,
    // so its column is not checked here.
    EXPECT_NE(trace.str().find("Error parsing expression:\na + * b\n"), std::string::npos) << trace.str();
    EXPECT_NE(trace.str().find("^"), std::string::npos);
    EXPECT_NE(trace.str().find("Due to the expression parsing error, the value of metric Busy will be set to -1."),
              std::string::npos)
        << trace.str();
}

TEST(InitializeMetric, NullArgumentsAreHarmless) {
    AttributeMap attributes(MetricAttributes{{"size", "8"}});
    XMLConfigParser::initializeMetric(nullptr, attributes.get());
    Metric metric;
    XMLConfigParser::initializeMetric(&metric, nullptr);
    // A null map gives the same size and hidden state as an empty one. The call with a null metric
    // only has to return.
    EXPECT_EQ(metric.getSize(), 4);
    EXPECT_TRUE(metric.getIsHidden());
}

TEST(XMLConfigParserHelpers, BooleanAndInteger) {
    // Integers follow the leading digits: "-42abc" gives -42, and a value below the 32-bit range
    // stops at INT32_MIN. Absent names give false and 0.
    AttributeMap attributes(MetricAttributes{{"yes", "true"}, {"caps", "True"}, {"n", "-42abc"}, {"big", "-99999999999"}});
    EXPECT_TRUE(XMLConfigParser::getBoolean(attributes.get(), "yes"));
    EXPECT_FALSE(XMLConfigParser::getBoolean(attributes.get(), "caps"));
    EXPECT_FALSE(XMLConfigParser::getBoolean(attributes.get(), "absent"));
    EXPECT_EQ(XMLConfigParser::getInteger(attributes.get(), "n"), -42);
    EXPECT_EQ(XMLConfigParser::getInteger(attributes.get(), "big"), INT32_MIN);
    EXPECT_EQ(XMLConfigParser::getInteger(attributes.get(), "absent"), 0);
}

} // namespace
