// The conversion, text, time and address functions, evaluated through function nodes over
// fixture rows.  Time stamps are checked against GNU date under several zones, host names
// and addresses against getent on loopback names, so the expected answers come from
// programs that share no code with the agent.
#include "functions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "configmap.h"
#include "../../base/test/configmap_fixture.h"
#include "datetime.h"
#include "expression.h"
#include "list.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "resultsmanager.h"
#include "utf8string.h"
#include "ywn.h"

namespace {

// ---- fixtures ----------------------------------------------------------------------------

// A row with typed cells; the attribute definitions live as long as the row.
class FixtureRow {
public:
    // A null name builds the row through ResultInstance's default constructor, which is how the
    // instanceName test gets a row without a name. Any other text becomes the row's name as given.
    explicit FixtureRow(const char *instanceName = "row-1")
        : row_(instanceName ? new ResultInstance(instanceName, 0) : new ResultInstance()) {}

    // The four number overloads differ just in the raw type they declare: 32-bit integers and
    // doubles go in as NUMERIC_DATA, both 64-bit forms as NUMERIC_64BIT_DATA. The C++ type of the
    // argument picks the overload, so a test that needs a 64-bit cell has to write int64_t{...} or
    // uint64_t{...}, since a bare 42 gives a 32-bit one.
    FixtureRow &add(const char *name, int32_t value) { return put(name, NUMERIC_DATA, value); }
    FixtureRow &add(const char *name, int64_t value) { return put(name, NUMERIC_64BIT_DATA, value); }
    FixtureRow &add(const char *name, uint64_t value) { return put(name, NUMERIC_64BIT_DATA, value); }
    FixtureRow &add(const char *name, double value) { return put(name, NUMERIC_DATA, value); }
    // A UTF-8 text cell.
    FixtureRow &add(const char *name, const std::string &text) {
        // The length handed over is a count of bytes, not characters, so a cell such as "größe"
        // passes a larger number than the letters one sees.
        auto value = std::make_unique<UTF8String>();
        value->initFromUTF8String(text.data(), static_cast<int>(text.size()));
        row_->addMetric(new ResultMetric(define(name, STRING_DATA), std::move(value)));
        return *this;
    }

    // The pointer is borrowed: it is good while the FixtureRow lives, so a test keeps the fixture
    // in a variable for as long as it evaluates over the row.
    ResultInstance *row() { return row_.get(); }

private:
    // Each definition is a separate heap object behind a unique_ptr, so the pointer returned here
    // stays valid when a later add() makes the vector grow. Holding Metric values directly in the
    // vector would move them and leave earlier cells pointing at freed memory.
    Metric *define(const char *name, RAW_METRIC_TYPE type) {
        metrics_.push_back(std::make_unique<Metric>());
        metrics_.back()->setPortrexName(name);
        metrics_.back()->setRawMetricType(type);
        return metrics_.back().get();
    }
    // Being a template, it passes the value on in its own type, so overload resolution on
    // ResultMetric's constructor sees an int32_t, int64_t, uint64_t or double and not one widened
    // common type.
    template <typename T> FixtureRow &put(const char *name, RAW_METRIC_TYPE type, T value) {
        row_->addMetric(new ResultMetric(define(name, type), value));
        return *this;
    }

    std::vector<std::unique_ptr<Metric>> metrics_; // outlive the row's cells
    // Declared after metrics_, hence destroyed before it, because members go in reverse order of
    // declaration. Swapping the two would free the definitions while the cells that refer to them
    // still exist.
    std::unique_ptr<ResultInstance> row_;
};

// One argument as a formula writes it: "@Name" reads the row's cell Name, a text in double
// quotes is a string literal, "d:2.5" a double literal, anything else an int literal.
Expression *argument(const std::string &written) {
    // The size check leaves a lone "@" to the last branch. The name is copied to the heap, since
    // the text it comes from belongs to the caller's argument list.
    if (written.size() > 1 && written[0] == '@') return new AttributeExpression(strdup(written.c_str() + 1));
    // The quotes go in with the text, and escapes inside are resolved by the expression and not by
    // this helper: literal(" \\t") hands over a backslash and a t, and the tokenize test relies on
    // that splitting at a tab.
    if (!written.empty() && written[0] == '"') return new StringExpression(written.c_str());
    // rfind with start position 0 can match at the front alone, so this is a prefix test. "d:-2.9"
    // becomes the double -2.9, passed as a number, while the integer branch below passes its text;
    // the constructor chosen decides the type of the literal.
    if (written.rfind("d:", 0) == 0) return new NumberExpression(strtod(written.c_str() + 2, nullptr));
    return new NumberExpression(written.c_str());
}

// A string literal of the text (no quote or backslash in it).
std::string literal(const std::string &text) { return "\"" + text + "\""; }

// Holds the result type and the value read through four getters, whatever the type is. A test
// compares the member that fits the type it expects, and may also check that the others stayed at
// their defaults.
struct Answer {
    ExpressionType type = EXPRESSION_TYPE_UNSET;
    std::string text;
    int64_t integer = 0;
    double real = 0.0;
    bool flag = false;
};

// Builds the call node, evaluates it over the row and reads its value.
Answer evaluate(const char *function, const std::vector<std::string> &arguments, ResultInstance *row,
                ExpressionData *context = nullptr) {
    // The argument list and the name copy are heap objects handed to the node; this function frees
    // neither. The order of the arguments vector is the order of the call's arguments.
    auto *list = new List();
    for (const std::string &written : arguments) list->add(argument(written));
    FunctionExpression node(strdup(function), list);
    // A misspelt function name would otherwise show up as a puzzling default value in the
    // comparison. This is EXPECT and not ASSERT because the fatal form can be used just in
    // functions that return void.
    EXPECT_NE(node.getName(), nullptr) << function << " is not in the table";
    // Stands in when the caller has no context. The subnode test passes its own, with queryClass
    // set, to choose the group the formula runs for.
    ExpressionData defaults;
    node.calculate(nullptr, row, nullptr, context ? context : &defaults);
    // The getters are read after calculate() has run, and the text is copied into the answer
    // because the node ends with this function.
    Answer answer;
    answer.type = node.getType();
    answer.text = node.getString();
    answer.integer = node.getInt64();
    answer.real = node.getDouble();
    answer.flag = node.getBoolean();
    return answer;
}

// For calls whose arguments are literals: the row has a name but no cells, so an "@Name" argument
// would find nothing to read here.
Answer evaluate(const char *function, const std::vector<std::string> &arguments) {
    FixtureRow row;
    return evaluate(function, arguments, row.row());
}

// Standard output of a shell command, and its exit status.
std::string run(const std::string &command, int *status = nullptr) {
    // Output is collected until end of file, and bytes are appended by count, so the length of the
    // command's output does not matter.
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    // When the pipe cannot be opened, *status is left as it was. Callers that look at it start it
    // at -1, so this case does not pass for exit status 0.
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for the command to end, so files it works on are finished with when run()
    // returns. It comes after the reading loop because a command with much to print would block on
    // a full pipe.
    const int rc = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1, which differs from all real
    // exit codes, 0 to 255.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// A newline at the very end adds no empty last line: "a\nb\n" gives two entries, which lets
// callers compare the count with the number of inputs.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique name over the six X characters, so the pattern must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/functions_convert_XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~TempDir() { run("rm -rf '" + path_ + "'"); }
    // Joins the path and nothing more; the file exists once somebody writes to it.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty text, so a test looking for a message fails and
// prints nothing after it.
std::string traceFileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The trace of the enclosing scope, every class, in a file of its own.
class ConvertTraceCapture {
public:
    // Tracing is redirected from here on, so calls whose messages matter must come after the
    // capture is built. What a test sets up earlier stays out of the text.
    ConvertTraceCapture() : path_(dir_ / "trace.log") { TRC1_Set(("ALL > " + path_).c_str()); }
    // The trace is restored in the destructor's body, which runs before the members are destroyed,
    // so tracing has left the file by the time dir_ removes it.
    ~ConvertTraceCapture() { stop(); }
    // Ends the capture before reading, so the file is no longer being written. Calls made after
    // text() are not in the result, and asking again returns the same file.
    std::string text() {
        stop();
        return traceFileText(path_);
    }

private:
    void stop() {
        // TRC1_Restore must pair with the one TRC1_Set. The flag keeps it to one call when a test
        // reads text() and the destructor then stops the capture again.
        if (!stopped_) TRC1_Restore();
        stopped_ = true;
    }
    // Must stay above path_: members are initialised in declaration order, and path_ is built from
    // this directory's name.
    TempDir dir_;
    std::string path_;
    bool stopped_ = false;
};

// Sets TZ for the scope (localtime reads it anew) and restores the one before.
class ZoneScope {
public:
    explicit ZoneScope(const std::string &zone) {
        // getenv returns a pointer into the environment, which setenv may replace, so the value is
        // copied before TZ is changed. The flag tells an unset TZ from an empty one, which the
        // time functions treat differently.
        const char *before = getenv("TZ");
        had_ = before != nullptr;
        if (had_) before_ = before;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ZoneScope() {
        // An unset TZ is put back by removing it, not by setting an empty text. tzset then makes
        // the C library take up the restored zone, so later tests are not left in this one's.
        if (had_)
            setenv("TZ", before_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string before_;
};

// Zones with daylight saving in either hemisphere, half- and three-quarter-hour offsets, as
// POSIX rules (no time-zone data needed) and as zone names.
const std::vector<std::string> &zones() {
    // Runs once, at the first call, and later calls return the same list.
    static const std::vector<std::string> all = [] {
        // POSIX offsets count what is added to local time to reach UTC, so places east of
        // Greenwich have a minus: "IST-5:30" is five and a half hours ahead of UTC, and "EST5EDT"
        // is five behind in winter. The angle brackets allow digits and a sign in the zone's
        // abbreviation.
        std::vector<std::string> list = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "<+1245>-12:45"};
        for (const char *name : {"America/New_York", "Europe/Berlin", "Asia/Kolkata", "Australia/Lord_Howe",
                                 "Pacific/Chatham", "America/St_Johns"})
            if (access((std::string("/usr/share/zoneinfo/") + name).c_str(), R_OK) == 0) list.push_back(name);
        return list;
    }();
    return all;
}

// The agent's time stamp of each second count as GNU date breaks it down in the zone, with
// the given millisecond digits: years since 1900 in three places, so a year outside 1900 to
// 2899 has no stamp and reads as sixteen zeros.
std::vector<std::string> dateStamps(const std::string &zone, const std::vector<int64_t> &seconds,
                                    const std::string &milliseconds) {
    TempDir dir;
    const std::string input = dir / "seconds";
    {
        // The stream lives in a block of its own so that it is closed, and its buffer written out,
        // before date opens the file.
        std::ofstream out(input);
        // The @ makes date take the number as seconds since the epoch, negative ones included.
        // With one file for the whole list, a single date process answers for a zone.
        for (int64_t s : seconds) out << "@" << s << "\n";
    }
    int status = -1;
    // TZ is set for the command alone and leaves this process's zone untouched. The space after %Y
    // marks where the year ends, since a year need not have four digits.
    const std::string output =
        run("TZ='" + zone + "' date -f '" + input + "' '+%Y %m%d%H%M%S' 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << "date under " << zone;
    std::vector<std::string> stamps;
    for (const std::string &line : lines(output)) {
        // strtol stops at the space. For second 0 in UTC the line is "1970 0101000000": the year
        // gives "070", the rest is taken from behind the space, and with "000" the stamp is
        // "0700101000000000".
        const long year = strtol(line.c_str(), nullptr, 10);
        char years[32];
        snprintf(years, sizeof years, "%03ld", year - 1900);
        if (year < 1900 || year > 2899)
            stamps.push_back("0000000000000000");
        else
            stamps.push_back(years + line.substr(line.find(' ') + 1) + milliseconds);
    }
    // A line date could not read would shift the answers after it. The callers assert the size
    // again before they index, because this check does not stop the test.
    EXPECT_EQ(stamps.size(), seconds.size()) << output;
    return stamps;
}

// ---- text to number and back -------------------------------------------------------------

TEST(ConvertFunctions, TextToNumber) {
    // Cells stand in for texts too long or too awkward for a literal, and one of them is a number.
    // Conversion starts at the front and does not search: "3.5kg" gives 3.5, but "αβγ 12" gives 0
    // although a number follows.
    FixtureRow fixture;
    fixture.add("Weight", std::string("3.5kg"))
        .add("Counter", std::string("0x1F"))
        .add("Blank", std::string("   "))
        .add("Greek", std::string("αβγ 12"))
        .add("Huge", "1" + std::string(100000, '0'))
        .add("Number", int32_t{42});
    const double inf = std::numeric_limits<double>::infinity();
    // The function name decides which expected column counts; the other holds an unused 0. A
    // sixteen-digit row of f and a seventeen-digit one both give -1: the first is all 64 bits set,
    // the second is limited to that same value, and both read as -1 when signed.
    struct Case {
        const char *function;
        std::string argument;
        double real;      // for atof
        int64_t integer;  // for atoi and htoi
    } cases[] = {
        {"atof", "@Weight", 3.5, 0},
        {"atof", literal("abc"), 0.0, 0},
        {"atof", literal(""), 0.0, 0},
        {"atof", "@Blank", 0.0, 0},
        {"atof", literal("  -2.25e2 rest"), -225.0, 0},
        {"atof", literal("1e400"), inf, 0},
        {"atof", "@Huge", inf, 0},
        {"atof", "@Greek", 0.0, 0},
        {"atof", "@Number", 0.0, 0}, // a number is not a text
        {"atoi", literal("-12abc"), 0, -12},
        {"atoi", literal("  42"), 0, 42},
        {"atoi", "@Counter", 0, 0}, // decimal: the 0 before the x
        {"atoi", literal("99999999999999999999"), 0, INT64_MAX},
        {"atoi", literal("-99999999999999999999"), 0, INT64_MIN},
        {"atoi", "@Huge", 0, INT64_MAX},
        {"atoi", literal(""), 0, 0},
        {"atoi", "@Greek", 0, 0},
        {"atoi", "@Number", 0, 0},
        {"htoi", literal("1F"), 0, 31},
        {"htoi", "@Counter", 0, 31},
        {"htoi", literal("ffffffffffffffff"), 0, -1},
        {"htoi", literal("1ffffffffffffffff"), 0, -1}, // held at the 64-bit limit
        {"htoi", literal("7fffffffffffffff"), 0, INT64_MAX},
        {"htoi", literal("zz"), 0, 0},
        {"htoi", "@Blank", 0, 0},
    };
    for (const Case &c : cases) {
        const Answer a = evaluate(c.function, {c.argument}, fixture.row());
        // Doubles are compared exactly. That works because the expected values, such as 3.5 and
        // -225, have exact binary forms and infinity equals itself.
        if (strcmp(c.function, "atof") == 0) {
            EXPECT_EQ(a.type, EXPRESSION_TYPE_DOUBLE) << c.function << "(" << c.argument.substr(0, 40) << ")";
            EXPECT_EQ(a.real, c.real) << c.function << "(" << c.argument.substr(0, 40) << ")";
        } else {
            EXPECT_EQ(a.type, EXPRESSION_TYPE_INT64) << c.function << "(" << c.argument.substr(0, 40) << ")";
            EXPECT_EQ(a.integer, c.integer) << c.function << "(" << c.argument.substr(0, 40) << ")";
        }
    }
}

TEST(ConvertFunctions, NumberToText) {
    // The cells carry values a formula's int literal is not used for here: the ends of the 64-bit
    // range, a NaN, a huge double and a text of digits.
    FixtureRow fixture;
    fixture.add("AllOnes", uint64_t{UINT64_MAX})
        .add("Negative", int32_t{-12})
        .add("Lowest", int64_t{INT64_MIN})
        .add("Big", int64_t{1000000000000})
        .add("NotANumber", std::nan(""))
        .add("Far", 1e300)
        .add("Text", std::string("5"));
    // Both functions get the same argument, so a row also shows where they part: 0 is "0" in
    // decimal but has no numeral, and negative values have none either. Doubles are cut toward
    // zero, so 2.9 gives "2" and "II", and -2.9 gives "-2".
    struct Case {
        std::string argument;
        const char *decimal; // itoa
        const char *roman;   // itor
    } cases[] = {
        {"d:2.9", "2", "II"},
        {"d:-2.9", "-2", ""},
        {"@AllOnes", "-1", ""},
        {"@Negative", "-12", ""},
        {"@Lowest", "-9223372036854775808", ""},
        {"@Big", "1000000000000", ""},
        // A double no 64-bit integer holds reads as the most negative one.
        {"@NotANumber", "-9223372036854775808", ""},
        {"@Far", "-9223372036854775808", ""},
        {"0", "0", ""},
        {"4", "4", "IV"},
        {"9", "9", "IX"},
        {"14", "14", "XIV"},
        {"40", "40", "XL"},
        {"90", "90", "XC"},
        {"400", "400", "CD"},
        {"1994", "1994", "MCMXCIV"},
        {"2024", "2024", "MMXXIV"},
        {"3000", "3000", "MMM"},
        {"3999", "3999", "MMMCMXCIX"},
        {"100001", "100001", ""}, // above the numeral's bound
        {"@Text", "", ""},        // a text is no number
        {literal("12"), "", ""},
    };
    for (const Case &c : cases) {
        const Answer decimal = evaluate("itoa", {c.argument}, fixture.row());
        EXPECT_EQ(decimal.type, EXPRESSION_TYPE_STRING) << c.argument;
        EXPECT_EQ(decimal.text, c.decimal) << "itoa(" << c.argument << ")";
        const Answer roman = evaluate("itor", {c.argument}, fixture.row());
        EXPECT_EQ(roman.type, EXPRESSION_TYPE_STRING) << c.argument;
        EXPECT_EQ(roman.text, c.roman) << "itor(" << c.argument << ")";
    }
    // The bound itself still writes one M per thousand.
    EXPECT_EQ(evaluate("itor", {"100000"}).text, std::string(100, 'M'));
    // 99999 is 99 thousands and 999: ninety-nine M, then CM for 900, XC for 90 and IX for 9. There
    // is no larger sign than M, so the length grows with the thousands.
    EXPECT_EQ(evaluate("itor", {"99999"}).text, std::string(99, 'M') + "CMXCIX");
}

// ---- arguments that do not fit -------------------------------------------------------------

TEST(ConvertFunctions, WrongArgumentsGiveTheDefault) {
    // A row is wrong in the number of arguments or in the type of one of them. The type column is
    // still the function's usual result type: a failed call keeps its type and gives that type's
    // default value.
    struct Case {
        const char *function;
        std::vector<std::string> arguments;
        ExpressionType type;
    } cases[] = {
        {"atof", {}, EXPRESSION_TYPE_DOUBLE},
        {"atof", {"5"}, EXPRESSION_TYPE_DOUBLE},
        {"atoi", {literal("1"), literal("2")}, EXPRESSION_TYPE_INT64},
        {"htoi", {"d:1.5"}, EXPRESSION_TYPE_INT64},
        {"itoa", {}, EXPRESSION_TYPE_STRING},
        {"itoa", {"1", "2"}, EXPRESSION_TYPE_STRING},
        {"itor", {literal("5")}, EXPRESSION_TYPE_STRING},
        {"getenv", {"5"}, EXPRESSION_TYPE_STRING},
        {"getenv", {}, EXPRESSION_TYPE_STRING},
        {"tokenize", {literal("a,b"), literal(",")}, EXPRESSION_TYPE_STRING},
        {"tokenize", {literal("a,b"), literal(","), "d:1.0"}, EXPRESSION_TYPE_STRING},
        {"tokenize", {"5", literal(","), "0"}, EXPRESSION_TYPE_STRING},
        {"tokenize", {literal("a,b"), "44", "0"}, EXPRESSION_TYPE_STRING},
        {"QVXhostAddress", {literal("tcp"), "7", literal("host1")}, EXPRESSION_TYPE_STRING},
        {"QVXhostAddress", {literal("tcp"), literal("a")}, EXPRESSION_TYPE_STRING},
        {"UTCtoGMT", {"d:2.5"}, EXPRESSION_TYPE_STRING},
        {"UTCtoGMT", {literal("0")}, EXPRESSION_TYPE_STRING},
        {"UTCtoLocalTime", {}, EXPRESSION_TYPE_STRING},
        {"UTCtoLocalTime", {"d:0.0"}, EXPRESSION_TYPE_STRING},
        {"StringToVantrelTimestamp", {}, EXPRESSION_TYPE_STRING},
        {"StringToVantrelTimestamp", {literal("a"), literal("b"), literal("c")}, EXPRESSION_TYPE_STRING},
        {"StringToVantrelTimestamp", {"20240305"}, EXPRESSION_TYPE_STRING},
        {"VantrelLogTimeToVantrelTimestamp", {"0"}, EXPRESSION_TYPE_STRING},
        {"VantrelLogTimeToVantrelTimestamp", {}, EXPRESSION_TYPE_STRING},
        {"NetWareTimeToVantrelTimestamp", {"2024"}, EXPRESSION_TYPE_STRING},
        {"ipAddressToName", {"127"}, EXPRESSION_TYPE_STRING},
        {"ipAddressToName", {}, EXPRESSION_TYPE_STRING},
        {"nameToIpAddress", {literal("localhost"), literal("x")}, EXPRESSION_TYPE_STRING},
        {"replaceAll", {literal("a"), literal("a")}, EXPRESSION_TYPE_STRING},
        {"replaceFirst", {literal("a"), literal("a"), "1"}, EXPRESSION_TYPE_STRING},
        {"replaceAllOrClear", {"1", literal("1"), literal("2")}, EXPRESSION_TYPE_STRING},
        {"replaceFirstOrClear", {}, EXPRESSION_TYPE_STRING},
        {"matches", {literal("a")}, EXPRESSION_TYPE_BOOLEAN},
        {"matches", {"1", literal("1")}, EXPRESSION_TYPE_BOOLEAN},
    };
    for (const Case &c : cases) {
        // Spells out the call for the failure messages, since many rows share a function name.
        std::string call = std::string(c.function) + "(";
        for (const std::string &a : c.arguments) call += a + " ";
        call += ")";
        // Text, double and flag are all compared whatever the type, so a failed numeric call must
        // not leave a text behind, nor a failed text call a number.
        const Answer a = evaluate(c.function, c.arguments);
        EXPECT_EQ(a.type, c.type) << call;
        EXPECT_EQ(a.text, "") << call;
        EXPECT_EQ(a.real, 0.0) << call;
        EXPECT_FALSE(a.flag) << call;
    }
}

TEST(ConvertFunctions, ArgumentErrorsAreTraced) {
    ConvertTraceCapture trace;
    // The six calls have one fault each and match the six messages below in order. The tokenize
    // call differs from the others: the lower-case "last" is not the LAST keyword, so it is
    // reported and field 0 is used.
    evaluate("atoi", {"5"});
    evaluate("itoa", {});
    evaluate("UTCtoGMT", {"d:2.5"});
    evaluate("tokenize", {literal("a,,b,c"), literal(","), literal("last")});
    evaluate("matches", {literal("a")});
    evaluate("QVXhostAddress", {literal("tcp"), "7", literal("h")});
    // Must follow the last call, because reading the text ends the capture.
    const std::string text = trace.text();
    for (const char *message :
         {"Non-String result is not supported", "Wrong number of arguments for itoa() function",
          "Non Integer input value is not supported",
          "Invalid field argument last: Must be a number or the literal LAST, using 0",
          "Wrong number of arguments for MatchesFunction() function",
          "Wrong argument types for BuildQVXHostAddress() function-- requires protocol (string), address (string), "
          "hostname  (string)"})
        EXPECT_NE(text.find(message), std::string::npos) << message << "\n" << text;
}

// ---- text ---------------------------------------------------------------------------------

TEST(TextFunctions, Tokenize) {
    // Field i reads "f" and its own number, so the expected answer follows from the index: field
    // 99999 is "f99999" and 100000 is one past the end. The first field gets no comma in front,
    // which keeps the fields and numbers in step.
    std::string manyFields;
    for (int i = 0; i < 100000; ++i) manyFields += (i ? "," : "") + std::string("f") + std::to_string(i);
    // One field of 1048576 characters, so that a limit on the length of a single field would show.
    const std::string longField(1 << 20, 'x');
    FixtureRow fixture;
    fixture.add("Csv", std::string("a,,b,c"))
        .add("Arrows", std::string("α→β→γ"))
        .add("Words", std::string("naïve café"))
        // ä and é share their first byte: a delimiter é must not cut ä in two.
        .add("Umlaut", std::string("äé"))
        .add("Many", manyFields)
        .add("Long", longField + ";" + "tail")
        .add("Field", int32_t{2});
    // Fields count from 0, and a run of delimiters counts as one: "a,,b,c" has the fields a, b and
    // c, so field 1 is b. The delimiter text is a set of characters, as the space and tab row
    // shows. A field past the end is empty, a negative one means the first, and an empty delimiter
    // set returns the whole text.
    struct Case {
        std::string text, delimiters, field;
        std::string answer;
    } cases[] = {
        {"@Csv", literal(","), "1", "b"},
        {"@Csv", literal(","), "0", "a"},
        {"@Csv", literal(","), "2", "c"},
        {"@Csv", literal(","), "3", ""},
        {"@Csv", literal(","), literal("LAST"), "c"},
        {"@Csv", literal(","), literal("last"), "a"},
        {"@Csv", literal(","), "-1", "a"},
        {"@Csv", literal(","), "@Field", "c"},
        {"@Csv", literal(""), "0", "a,,b,c"},
        {literal(",,,"), literal(","), "0", ""},
        {literal(",,,"), literal(","), literal("LAST"), ""},
        {literal(""), literal(","), "0", ""},
        {literal("a b\tc"), literal(" \\t"), "2", "c"},
        {"@Arrows", literal("→"), "2", "γ"},
        {"@Arrows", literal("→"), literal("LAST"), "γ"},
        {"@Words", literal(" "), literal("LAST"), "café"},
        {"@Words", literal("ï"), "1", "ve café"},
        {"@Umlaut", literal("é"), "0", "ä"},
        {"@Umlaut", literal("é"), "1", ""},
        {"@Many", literal(","), "99999", "f99999"},
        {"@Many", literal(","), literal("LAST"), "f99999"},
        {"@Many", literal(","), "100000", ""},
        {"@Many", literal(","), "2147483647", ""},
        {"@Long", literal(";"), "0", longField},
        {"@Long", literal(";"), "1", "tail"},
    };
    for (const Case &c : cases) {
        const Answer a = evaluate("tokenize", {c.text, c.delimiters, c.field}, fixture.row());
        EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING);
        // Compared through EXPECT_TRUE with a shortened text, because EXPECT_EQ would print the
        // megabyte-long field in full when it fails.
        EXPECT_TRUE(a.text == c.answer) << "tokenize(" << c.text << ", " << c.delimiters << ", " << c.field
                                        << ") gave [" << a.text.substr(0, 60) << "]";
    }
}

TEST(TextFunctions, HostAddressAndInstanceName) {
    // 70000 characters are more than a 16-bit length can count, so a result built with a short
    // length or a fixed 64 KB buffer would come out wrong.
    const std::string longHost(70000, 'h');
    FixtureRow fixture("db01|east");
    fixture.add("Host", std::string("hôte-1")).add("LongHost", longHost);
    // The answer is the protocol, a #, the address, and the host name between the NM tags. The
    // parts go in unchanged: three empty texts still give the frame "#<NM></NM>", and the colons
    // of "::1" are kept.
    struct Case {
        std::vector<std::string> arguments;
        std::string answer;
    } cases[] = {
        {{literal("tcp"), literal("192.0.2.7"), literal("host1")}, "tcp#192.0.2.7<NM>host1</NM>"},
        {{literal("ip.pipe"), literal("::1"), "@Host"}, "ip.pipe#::1<NM>hôte-1</NM>"},
        {{literal(""), literal(""), literal("")}, "#<NM></NM>"},
        {{literal("tcp"), literal("a"), "@LongHost"}, "tcp#a<NM>" + longHost + "</NM>"},
    };
    for (const Case &c : cases) {
        const Answer a = evaluate("QVXhostAddress", c.arguments, fixture.row());
        EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING);
        EXPECT_TRUE(a.text == c.answer) << a.text.substr(0, 80);
    }

    EXPECT_EQ(evaluate("instanceName", {}, fixture.row()).text, "db01|east");
    FixtureRow utf8("Größe→1");
    EXPECT_EQ(evaluate("instanceName", {}, utf8.row()).text, "Größe→1");
    // Three cases without a usable name follow one another: here a row with no name, and below no
    // row at all. Both give an empty text of string type.
    FixtureRow unnamed(nullptr);
    const Answer none = evaluate("instanceName", {}, unnamed.row());
    EXPECT_EQ(none.type, EXPRESSION_TYPE_STRING);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(evaluate("instanceName", {}, nullptr).text, "");
    // Arguments are evaluated and not read.
    EXPECT_EQ(evaluate("instanceName", {"1", literal("x")}, fixture.row()).text, "db01|east");
}

TEST(TextFunctions, ReplaceAndMatch) {
    // "Size" mixes multi-byte letters with digits, so a replacement must not cut a character in
    // two. "Big" makes one match 200000 characters long.
    FixtureRow fixture;
    fixture.add("Size", std::string("größe 12 m² 345"))
        .add("Big", std::string(200000, 'a') + "7")
        .add("Status", std::string("error 42"));
    // The OrClear forms differ from the plain ones just when nothing matches or the pattern does
    // not compile: then they give an empty text, where the plain ones return the input. In the \w
    // row, four backslashes in C++ are two in the formula, and the formula's string literal turns
    // those into the one the pattern needs. $1 and $2 stand for the matched groups.
    struct Case {
        const char *function;
        std::vector<std::string> arguments;
        std::string answer;
    } cases[] = {
        {"replaceAll", {literal("a1b22"), literal("[0-9]+"), literal("#")}, "a#b#"},
        {"replaceFirst", {literal("a1b22"), literal("[0-9]+"), literal("#")}, "a#b22"},
        {"replaceAllOrClear", {literal("a1b22"), literal("[0-9]+"), literal("#")}, "a#b#"},
        {"replaceFirstOrClear", {literal("a1b22"), literal("[0-9]+"), literal("#")}, "a#b22"},
        {"replaceFirstOrClear", {literal("abc"), literal("x"), literal("y")}, ""},
        {"replaceAllOrClear", {literal("abc"), literal("x"), literal("y")}, ""},
        {"replaceFirst", {literal("abc"), literal("x"), literal("y")}, "abc"},
        {"replaceAll", {literal("abc"), literal("x"), literal("y")}, "abc"},
        {"replaceAll", {"@Size", literal("[0-9]+"), literal("#")}, "größe # m² #"},
        {"replaceAll", {"@Size", literal("ö"), literal("oe")}, "groeße 12 m² 345"},
        {"replaceFirst", {literal("key=value"), literal("(\\\\w+)=(\\\\w+)"), literal("$2=$1")}, "value=key"},
        {"replaceAll", {literal("abc"), literal("(["), literal("y")}, "abc"}, // does not compile
        {"replaceAllOrClear", {literal("abc"), literal("(["), literal("y")}, ""},
        {"replaceAll", {literal(""), literal("x"), literal("y")}, ""},
        {"replaceAll", {"@Big", literal("a+"), literal("-")}, "-7"},
    };
    for (const Case &c : cases) {
        const Answer a = evaluate(c.function, c.arguments, fixture.row());
        EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING) << c.function;
        EXPECT_EQ(a.text, c.answer) << c.function << "(" << c.arguments[0] << ", " << c.arguments[1] << ")";
    }

    // The pattern may match anywhere in the text, so "[0-9]+" is found in "error 42". To test the
    // whole text, a formula has to anchor it: "^[0-9]+$" is not found there.
    struct Match {
        std::string text, pattern;
        bool found;
    } matches[] = {
        {"@Status", literal("[0-9]+"), true}, {"@Status", literal("^[0-9]+$"), false},
        {literal("error"), literal("[0-9]+"), false}, {literal(""), literal("x"), false},
        {literal("abc"), literal("(["), false},       {"@Size", literal("m²"), true},
        {"@Size", literal("^grö"), true},            {"@Big", literal("a7$"), true},
    };
    for (const Match &m : matches) {
        const Answer a = evaluate("matches", {m.text, m.pattern}, fixture.row());
        EXPECT_EQ(a.type, EXPRESSION_TYPE_BOOLEAN);
        EXPECT_EQ(a.flag, m.found) << "matches(" << m.text << ", " << m.pattern << ")";
    }
}

// ---- configuration ------------------------------------------------------------------------

class GetenvFunction : public LocalConfigMapTest {};

TEST_F(GetenvFunction, PropertyThenEnvironment) {
    // The last argument marks a value to be masked in the trace; it is false here because this
    // test looks at the values alone.
    configMap->setEnvProperty("E3_DB_HOST", "db.local", true, false);
    configMap->setEnvProperty("E3_GREETING", "grüß dich", true, false);
    // Set in the process environment and not in the configuration, so the answer shows that the
    // lookup goes on to the environment when no property has the name.
    setenv("E3_ONLY_IN_ENVIRONMENT", "from-env", 1);
    struct Case {
        std::string name;
        const char *answer;
    } cases[] = {
        {literal("E3_DB_HOST"), "db.local"},
        {literal("E3_GREETING"), "grüß dich"},
        {literal("E3_ONLY_IN_ENVIRONMENT"), "from-env"},
        {literal("E3_NOT_SET_ANYWHERE"), ""},
        {literal(""), ""},
        // Not a property name: it would become other references.
        {literal("E3_DB_HOST}${E3_GREETING"), ""},
        {literal("E3_DB_HOST}"), ""},
    };
    for (const Case &c : cases) {
        const Answer a = evaluate("getenv", {c.name});
        EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING);
        EXPECT_EQ(a.text, c.answer) << "getenv(" << c.name << ")";
    }
    // The environment is shared by the whole test program, so the variable is taken out again. The
    // checks above do not end the test early, so this line is reached after a mismatch too.
    unsetenv("E3_ONLY_IN_ENVIRONMENT");
}

TEST_F(GetenvFunction, SecretsAreMaskedInTheTrace) {
    // Both properties are set before the capture starts, so the text searched below comes from the
    // lookups and not from the setting.
    configMap->setEnvProperty("E3_API_TOKEN", "s3cret-map", true, true);
    configMap->setEnvProperty("E3_DB_USER", "visible-user", true, false);
    // Declared outside the block so that it outlasts the capture. The checks, and any trace output
    // of their own, come after tracing is restored.
    std::string trace;
    {
        ConvertTraceCapture capture;
        // The formula gets the secret in full; masking concerns the trace alone.
        EXPECT_EQ(evaluate("getenv", {literal("E3_API_TOKEN")}).text, "s3cret-map");
        EXPECT_EQ(evaluate("getenv", {literal("E3_DB_USER")}).text, "visible-user");
        trace = capture.text();
    }
    EXPECT_NE(trace.find("getenv = xxx"), std::string::npos) << trace;
    EXPECT_NE(trace.find("getenv = visible-user"), std::string::npos) << trace;
    // Searches for the first part of the secret rather than all of it, so a value traced in
    // shortened form would be found as well. The unmasked user name checked before shows that
    // masking is not applied to every lookup.
    EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
}

// A query class that collects nothing: the group whose subnode a formula runs for.
class ProbeGroup : public ResultsManager {
public:
    ProbeGroup() : ResultsManager("K07", "E3_PROBE", VY_CUSTOM) {}
    // Makes the group for one subnode: the master stands for the whole query class, the key names
    // the subnode. getSubnodeKey() tells them apart in the failure message below.
    ProbeGroup(const ProbeGroup *master, const char *key) : ResultsManager(master, key) {}
    void printResults() override {}
    void internalCollectData(const char *) override {}
    const char *getPerfObjectName() override { return "E3_PROBE"; }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return OBJECT_ACTIVE; }
};

TEST_F(GetenvFunction, SubnodeSettingWins) {
    // The numbers returned are those the settings below are stored under, so the test stops here
    // if they differ.
    ASSERT_EQ(configMap->addSection("DB", "db01"), 1);
    ASSERT_EQ(configMap->addSection("DB", "db02"), 2);
    configMap->setSubnodeProperty("DB", 1, "E3_PORT", "5001", false);
    // Number 0 is no subnode but the default for the type DB, used by a subnode without a value of
    // its own.
    configMap->setSubnodeProperty("DB", 0, "E3_PORT", "5000", false);
    configMap->setEnvProperty("E3_PORT", "80", true, false);
    // A password set for one subnode only, masked under the subnode's own property name.
    configMap->setSubnodeProperty("DB", 2, "E3_PASSWORD", "s3cret-sub", true);

    AttributeGroupMeta meta("K07", "E3_PROBE");
    // The type must be the one the sections were added under, since subnode settings are stored by
    // type and number. The keys "db01" and "db02" then lead to numbers 1 and 2.
    meta.setSubnodeType(strdup("DB"));
    ProbeGroup master;
    master.setAttributeGroupMeta(&meta);
    ProbeGroup db01(&master, "db01");
    ProbeGroup db02(&master, "db02");
    FixtureRow fixture;
    // The rows go down the order of lookup for one name: 5001 from the subnode, 5000 from the
    // type, 80 from the agent. The password belongs to db02, so db01 gets an empty text and not
    // another subnode's secret.
    struct Case {
        ProbeGroup *group;
        const char *name;
        const char *answer;
    } cases[] = {
        {&db01, "E3_PORT", "5001"}, // the subnode's own value
        {&db02, "E3_PORT", "5000"}, // the type's default
        {&master, "E3_PORT", "80"}, // no subnode: the agent's value
        {&db02, "E3_PASSWORD", "s3cret-sub"},
        {&db01, "E3_PASSWORD", ""},
    };
    std::string trace;
    {
        ConvertTraceCapture capture;
        for (const Case &c : cases) {
            // A fresh context for each row, so nothing carries over from the group before.
            // queryClass is the one member set, and it is how the function learns which subnode it
            // runs for.
            ExpressionData context;
            context.queryClass = c.group;
            EXPECT_EQ(evaluate("getenv", {literal(c.name)}, fixture.row(), &context).text, c.answer)
                << c.name << " of " << (c.group->getSubnodeKey() ? c.group->getSubnodeKey() : "the master");
        }
        trace = capture.text();
    }
    // This function's own lines (the substitution traces its result itself).
    std::string own;
    for (const std::string &line : lines(trace))
        if (line.find(" getenvFunction:") != std::string::npos) own += line + "\n";
    // Finding 5001 also proves that the filter kept some lines. Without it, the check that the
    // secret is absent would pass on an empty text.
    EXPECT_NE(own.find("getenv = 5001"), std::string::npos) << own;
    EXPECT_NE(own.find("getenv = xxx"), std::string::npos) << own;
    EXPECT_EQ(own.find("s3cret"), std::string::npos) << own;
    // The meta is a local object of this test and not the group's to keep, so the master lets go
    // of it before both are destroyed.
    master.setAttributeGroupMeta(nullptr);
}

TEST(GetenvWithoutConfiguration, EnvironmentSecretsAreMasked) {
    // The precondition of this test, which for that reason does not use the configuration fixture:
    // with a map present, the lookup would take the other path.
    ASSERT_EQ(configMap, nullptr);
    setenv("E3_PLAIN_SECRET", "s3cret-env", 1);
    // The companion variable, the first one's name with _ZRB_TRACE added, takes the place of the
    // property's masking flag when there is no configuration. It changes what is traced and not
    // what the formula gets.
    setenv("E3_PLAIN_SECRET_ZRB_TRACE", "xxx", 1);
    std::string trace;
    {
        ConvertTraceCapture capture;
        EXPECT_EQ(evaluate("getenv", {literal("E3_PLAIN_SECRET")}).text, "s3cret-env");
        trace = capture.text();
    }
    EXPECT_NE(trace.find("getenv = xxx"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
    // Both variables are removed so that later tests in the same process do not find them.
    unsetenv("E3_PLAIN_SECRET");
    unsetenv("E3_PLAIN_SECRET_ZRB_TRACE");
}

// ---- time stamps --------------------------------------------------------------------------

// Second counts around the epoch, leap days, daylight-saving changes of both hemispheres,
// 2^31, and the first and last seconds a stamp's three year places can hold.
const std::vector<int64_t> kSeconds = {0,          86399,       -1,          951782400,  1710053999, 1710054000,
                                       1730613599, 1730613600,  1711846800,  1712415600, 2147483647, 2147483648LL,
                                       4102444800LL, -2208988800LL, -2208988801LL, 29348006399LL, 29348006400LL};

TEST(TimeFunctions, SecondsAgainstDate) {
    // The counts go in as int64_t cells named S0, S1 and so on, because several lie outside the
    // 32-bit range. The index ties a cell to the expected stamp at the same position.
    FixtureRow fixture;
    for (size_t i = 0; i < kSeconds.size(); ++i) {
        const std::string name = "S" + std::to_string(i);
        fixture.add(name.c_str(), int64_t{kSeconds[i]});
    }
    const std::vector<std::string> utc = dateStamps("UTC0", kSeconds, "000");
    // Stops before the loop when date gave fewer lines, since utc[i] would then read past the end.
    ASSERT_EQ(utc.size(), kSeconds.size());
    for (size_t i = 0; i < kSeconds.size(); ++i) {
        const Answer a = evaluate("UTCtoGMT", {"@S" + std::to_string(i)}, fixture.row());
        EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING);
        EXPECT_EQ(a.text, utc[i]) << "UTCtoGMT(" << kSeconds[i] << ")";
    }
    for (const std::string &zone : zones()) {
        // The limits of the year places depend on the zone. -2208988800 is the first second of
        // 1900 in UTC, but still 1899 five hours west, where it has no stamp; 29348006400 is
        // already 2900 in UTC, yet the evening of 2899 there, and does have one.
        const std::vector<std::string> expected = dateStamps(zone, kSeconds, "000");
        ASSERT_EQ(expected.size(), kSeconds.size());
        // The zone is changed per round and restored at the end of it, so the next zone starts
        // from the original setting.
        ZoneScope scope(zone);
        for (size_t i = 0; i < kSeconds.size(); ++i) {
            EXPECT_EQ(evaluate("UTCtoLocalTime", {"@S" + std::to_string(i)}, fixture.row()).text, expected[i])
                << "UTCtoLocalTime(" << kSeconds[i] << ") in " << zone;
            // The zone never changes the UTC form.
            EXPECT_EQ(evaluate("UTCtoGMT", {"@S" + std::to_string(i)}, fixture.row()).text, utc[i]) << zone;
        }
    }
}

TEST(TimeFunctions, SecondsOfEveryIntegerType) {
    FixtureRow fixture;
    fixture.add("Unsigned", uint64_t{86399}).add("Lowest", int64_t{INT64_MIN}).add("AllOnes", uint64_t{UINT64_MAX});
    // Reads as 070 for 1970, 0101 for the day, 000000 for the time and 000 for the milliseconds.
    // These answers are written out by hand, so they hold without the date command.
    EXPECT_EQ(evaluate("UTCtoGMT", {"0"}).text, "0700101000000000");
    EXPECT_EQ(evaluate("UTCtoGMT", {"86399"}).text, "0700101235959000");
    EXPECT_EQ(evaluate("UTCtoGMT", {"@Unsigned"}, fixture.row()).text, "0700101235959000");
    // Beyond what the system can break down, and the uint64 of all ones read as -1.
    EXPECT_EQ(evaluate("UTCtoGMT", {"@Lowest"}, fixture.row()).text, "0000000000000000");
    EXPECT_EQ(evaluate("UTCtoLocalTime", {"@Lowest"}, fixture.row()).text, "0000000000000000");
    EXPECT_EQ(evaluate("UTCtoGMT", {"@AllOnes"}, fixture.row()).text, "0691231235959000");
}

TEST(TimeFunctions, LogTimeAgainstDate) {
    // The text holds up to eight hexadecimal digits of seconds, with an opening ( or + passed
    // over, then one separator and the milliseconds, also hexadecimal. In "(65F1A2B3,1F4" the last
    // part is 1F4, which is 500. Values above 999 are held at 999, so 3E8, which is 1000, gives
    // "999" and does not carry into the seconds.
    struct Case {
        std::string text;
        int64_t seconds;
        const char *milliseconds;
    } cases[] = {
        {"(00000000", 0, "000"},
        {"(00000000,3E8", 0, "999"}, // 1000 ms
        {"(65F1A2B3,1F4", 0x65F1A2B3, "500"},
        {"+65f1a2b3.0a", 0x65F1A2B3, "010"},
        {"65F1A2B3:2A", 0x65F1A2B3, "042"},
        {"65F1A2B3", 0x65F1A2B3, "000"},
        {"65F1A2B3X", 0x65F1A2B3, "000"},     // nine characters: no milliseconds
        {"(65F1A2B3X", 0x65F1A2B3, "000"},    // a separator and nothing after it
        {"65F1A2B3 FFFFFFFFFFFFFFFFFFFF", 0x65F1A2B3, "999"},
        {"FFFFFFFF-0", 0xFFFFFFFFLL, "000"},
        {"12", 0x12, "000"},                  // reading stops at the end
        {"00000zzz,1", 0, "001"},             // and at the first other character
        {"(", 0, "000"},
        {"", 0, "000"},
    };
    FixtureRow fixture;
    for (const std::string &zone : zones()) {
        std::vector<int64_t> seconds;
        for (const Case &c : cases) seconds.push_back(c.seconds);
        // Asked for with empty milliseconds, so a stamp ends after the seconds and each row adds
        // its own three digits. The second counts lie between 1969 and 2106 in all the zones, so
        // the sixteen zeros of a year out of range cannot come up here.
        const std::vector<std::string> stamps = dateStamps(zone, seconds, "");
        ASSERT_EQ(stamps.size(), seconds.size());
        ZoneScope scope(zone);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Answer a = evaluate("VantrelLogTimeToVantrelTimestamp", {literal(cases[i].text)}, fixture.row());
            EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING);
            EXPECT_EQ(a.text, stamps[i] + cases[i].milliseconds) << cases[i].text << " in " << zone;
        }
    }
}

TEST(TimeFunctions, NetWareTime) {
    // The converter returns an array the caller has to free, which the unique_ptr does, and a null
    // result becomes an empty text. Rows that use this helper test which text is handed to the
    // converter, not the conversion itself.
    const auto converted = [](const char *text) {
        std::unique_ptr<char[]> stamp(DateTimeText::ConvertStringToBrenlowTime(text));
        return std::string(stamp ? stamp.get() : "");
    };
    // The input is a year of four hexadecimal digits and then two digits for each part. 07E8 is
    // 2024, 03 and 05 are month and day, and 0A141E is 10:20:30, giving 124, 0305 and 102030. The
    // tenths are not carried into the stamp, whose milliseconds stay 000. Input that is too short
    // or not hexadecimal is converted like the date 0000/00/00.
    struct Case {
        const char *input;
        std::string answer;
    } cases[] = {
        {"07E80305", "1240305000000000"},
        {"07e80305", "1240305000000000"},
        {"07E803050A141E05", "1240305102030000"},
        {"07E803050A141E", "1240305102030000"}, // fourteen characters: no tenths
        {"07E803050A141", "1240305000000000"},  // thirteen: no time of day
        {"07CF0C1F173B3B", "0991231235959000"},
        // The sign field is the character code of + or -: the zone goes into the text.
        {"07E803050A141E052B0500", converted("2024/03/05 10:20:30 +5")},
        {"07E803050A141E052D0300", converted("2024/03/05 10:20:30 -3")},
        // Any other character code is no zone.
        {"07E803050A141E05410500", "1240305102030000"},
        {"07E803050A141E05000500", "1240305102030000"},
        {"07E8030", converted("0000/00/00")},
        {"", converted("0000/00/00")},
        {"zzzzzzzz", converted("0000/00/00")},
    };
    for (const Case &c : cases) {
        const Answer a = evaluate("NetWareTimeToVantrelTimestamp", {literal(c.input)});
        EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING);
        EXPECT_EQ(a.text, c.answer) << c.input;
    }
}

TEST(TimeFunctions, DateAndTimeTexts) {
    FixtureRow fixture;
    // One text is given alone and one serves as the format, so both positions are also tested with
    // cells in place of literals.
    fixture.add("Logged", std::string("12/25/2010 10:20:30")).add("Format", std::string("yyyy-MM-dd HH:mm:ss"));
    // With one argument the function recognises the layout of the date itself; a second argument
    // is the pattern to read it by. Parts the text lacks become zeros: "23:01" without seconds
    // gives 230100, and a date alone gives midnight.
    struct Case {
        std::vector<std::string> arguments;
        std::string answer;
    } cases[] = {
        {{literal("2010-05-12")}, "1100512000000000"},
        {{"@Logged"}, "1101225102030000"},
        {{literal("2024-03-05 07:08:09"), "@Format"}, "1240305070809000"},
        {{literal("05.03.2024 23:01"), literal("dd.MM.yyyy HH:mm")}, "1240305230100000"},
    };
    for (const Case &c : cases) {
        const Answer a = evaluate("StringToVantrelTimestamp", c.arguments, fixture.row());
        EXPECT_EQ(a.type, EXPRESSION_TYPE_STRING);
        EXPECT_EQ(a.text, c.answer) << c.arguments[0];
    }
}

// ---- addresses ----------------------------------------------------------------------------

// The resolver test runs in a network namespace of its own, so that a name that is not in
// the hosts file fails at once instead of reaching a name server.  Without the privilege
// only names the hosts file answers are looked up.
class ResolverIsolation : public ::testing::Environment {
public:
    // Runs once, before the first test. Child processes inherit the namespace, so the getent
    // commands see the same network as the agent's functions, and the two can be compared. A
    // failed call leaves the network as it was and is recorded, not treated as an error.
    void SetUp() override { isolated = unshare(CLONE_NEWNET) == 0; }
    // Static, so that tests can ask without holding the environment object.
    static bool isolated;
};
bool ResolverIsolation::isolated = false;
// Initialising this variable registers the environment before the tests start. The test framework
// takes ownership of the object and deletes it, so it must not be freed here.
[[maybe_unused]] ::testing::Environment *const resolverIsolation =
    ::testing::AddGlobalTestEnvironment(new ResolverIsolation);

// The addresses getent lists for the name, in the resolver's order, one per address.
std::vector<std::string> getentAddresses(const std::string &name, int *status) {
    std::vector<std::string> addresses;
    // getent ahosts prints an address once for each socket type, so "localhost" can fill several
    // lines with the same one. Equal neighbours are dropped and the order is kept, because the
    // test depends on which address comes first and which last.
    for (const std::string &line : lines(run("getent ahosts '" + name + "'", status))) {
        const std::string address = line.substr(0, line.find_first_of(" \t"));
        if (addresses.empty() || addresses.back() != address) addresses.push_back(address);
    }
    return addresses;
}

// The agent's text of an address: IPv4 dotted, IPv6 as sixteen two-digit hexadecimal bytes.
std::string addressText(const std::string &address) {
    // Sixteen bytes hold an IPv6 address and more than enough for IPv4. An IPv4 text is returned
    // as it stands once it parses.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return address;
    // The question mark makes an address that fits neither family differ from what the function
    // returns, so it cannot match by accident.
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return "?" + address;
    std::string text;
    // Room for exactly a colon, two digits and the terminator. The first byte has no colon in
    // front, and zeros are not shortened, so "::1" becomes fifteen times 00 and then 01.
    char hex[4];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", bytes[i]);
        text += hex;
    }
    return text;
}

TEST(AddressFunctions, AgainstGetent) {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "127.1"};
    if (ResolverIsolation::isolated)
        names.insert(names.end(), {"::1", "127.0.0.2", "no-such-host.invalid", ""});
    else
        std::cerr << "no network namespace (needs root): names outside the hosts file are not looked up\n";
    for (const std::string &name : names) {
        // Starts at -1 so that a getent that could not be run counts as a name that does not
        // resolve.
        int status = -1;
        const std::vector<std::string> addresses = getentAddresses(name, &status);
        // nameToIpAddress: the last address, or the name itself when it does not resolve.
        const std::string lastAddress = status == 0 && !addresses.empty() ? addressText(addresses.back()) : name;
        const Answer address = evaluate("nameToIpAddress", {literal(name)});
        EXPECT_EQ(address.type, EXPRESSION_TYPE_STRING);
        EXPECT_EQ(address.text, lastAddress) << "nameToIpAddress(" << name << ")";

        // ipAddressToName: the first name an address has; an address without one, cut off
        // from name servers, gives none.
        std::string hostName = status == 0 ? "" : name;
        // The search takes the first address that has a name, while nameToIpAddress above takes
        // the last address. If none has one, hostName stays empty for a name that resolved.
        for (const std::string &each : addresses) {
            int found = -1;
            const std::vector<std::string> hosts = lines(run("getent hosts '" + each + "'", &found));
            if (found == 0 && !hosts.empty()) {
                // A line of getent hosts is the address, the main name and then any aliases. The
                // second field is the one wanted.
                std::istringstream fields(hosts[0]);
                std::string ignored;
                fields >> ignored >> hostName;
                break;
            }
        }
        const Answer host = evaluate("ipAddressToName", {literal(name)});
        EXPECT_EQ(host.type, EXPRESSION_TYPE_STRING);
        EXPECT_EQ(host.text, hostName) << "ipAddressToName(" << name << ")";
    }
    // The text forms themselves, on the two loopback addresses.
    EXPECT_EQ(evaluate("nameToIpAddress", {literal("127.0.0.1")}).text, "127.0.0.1");
    // A numeric address needs no lookup, so this holds without the isolation as well, and the
    // expected texts here do not come from addressText().
    EXPECT_EQ(evaluate("nameToIpAddress", {literal("::1")}).text, "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01");
}

TEST(AddressFunctions, FailuresAnswerTheInput) {
    // On an ordinary network the unknown name would go to a name server and the test would hang on
    // its answer and its timeouts. The test is reported as skipped, not as passed.
    if (!ResolverIsolation::isolated) GTEST_SKIP() << "needs a network namespace of its own (root)";
    ConvertTraceCapture trace;
    // A failed lookup returns the input text and not an empty one, so a formula cannot tell from
    // the result alone that it failed. The trace is where the failure shows, which the two
    // searches below check.
    EXPECT_EQ(evaluate("nameToIpAddress", {literal("no-such-host.invalid")}).text, "no-such-host.invalid");
    EXPECT_EQ(evaluate("ipAddressToName", {literal("no-such-host.invalid")}).text, "no-such-host.invalid");
    const std::string text = trace.text();
    EXPECT_NE(text.find("error code returned from getaddrinfo"), std::string::npos) << text;
    EXPECT_NE(text.find("error in getaddrinfo: "), std::string::npos) << text;
}

} // namespace
