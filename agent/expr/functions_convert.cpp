/*
 * The conversion, text, time and address functions of the expression language: text to
 * numbers and back (decimal, hexadecimal, Roman), configuration properties, fields of a
 * text, the row's instance name, the agent's 16-character time stamps from seconds, free
 * texts and log formats, host names and addresses through the system resolver, and
 * regular-expression replacement and search.
 *
 * Every routine checks its argument count and types first and answers its default (an
 * empty text, 0, 0.0 or false) with a state trace when they do not fit.  None keeps state
 * between evaluations.
 */
#include "functions.h"

#include "configmap.h"
#include "datetime.h"
#include "expression.h"
#include "list.h"
#include "metadata.h"
#include "numconv.h"
#include "regexpattern.h"
#include "resultinstance.h"
#include "resultsmanager.h"
#include "utilities.h"
#include "ywn.h"
#include "zrbstring.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// itor writes one M per thousand; above this value the numeral would only be a row of Ms
// no reader can count, so the answer is the empty text.
constexpr int64_t kMaximumRomanValue = 100000;

// The suffix of the configuration property that marks a property for masking in traces.
constexpr const char kTraceMaskSuffix[] = "_ZRB_TRACE";

// The time stamp of a time that cannot be broken down.
constexpr const char kZeroTimestamp[] = "0000000000000000";

bool isStringArgument(const Expression *argument) {
    return argument != nullptr && argument->getType() == EXPRESSION_TYPE_STRING;
}

// The one text argument of a function, or null after the state trace that says what is
// wrong (the wrong count, or an argument that is not a text).
const Expression *singleStringArgument(TRC1_Descriptor &trc1_fn_, List *arguments, const char *countMessage,
                                       const char *typeMessage) {
    if (functionArgumentCount(arguments) != 1) {
        TRC1(TRC1_STATE, "%s", countMessage);
        return nullptr;
    }
    const Expression *argument = functionArgument(arguments, 0);
    if (!isStringArgument(argument)) {
        TRC1(TRC1_STATE, "%s", typeMessage);
        return nullptr;
    }
    return argument;
}

// Every argument of the list is a string node.
bool allStringArguments(const List *arguments) {
    for (int i = 0; i < functionArgumentCount(arguments); ++i)
        if (!isStringArgument(functionArgument(arguments, i))) return false;
    return true;
}

// The argument as the 64-bit signed number itoa and itor work on: an int sign-extended,
// an int64 or uint64 by its 64 bits, a double truncated toward zero by the agent's one
// double conversion.  False for any other type.
bool readWholeNumber(const Expression *argument, int64_t &number) {
    switch (argument->getType()) {
    case EXPRESSION_TYPE_INT:
    case EXPRESSION_TYPE_INT64:
    case EXPRESSION_TYPE_UINT64:
        number = argument->getInt64();
        return true;
    case EXPRESSION_TYPE_DOUBLE:
        number = doubleToInt64(argument->getDouble());
        return true;
    default:
        return false;
    }
}

// Seconds since 1970 of the time functions: integer types only.
bool readSeconds(const Expression *argument, int64_t &seconds) {
    switch (argument->getType()) {
    case EXPRESSION_TYPE_INT:
    case EXPRESSION_TYPE_INT64:
    case EXPRESSION_TYPE_UINT64:
        seconds = argument->getInt64();
        return true;
    default:
        return false;
    }
}

// Broken-down time in the local zone (TZ re-read, as localtime does) or in UTC.  False when
// the seconds cannot be broken down, or when the year lies outside what the three year
// places of a time stamp hold (1900 to 2899), so that every stamp keeps its 16 characters.
bool breakDown(int64_t seconds, bool local, struct tm &broken) {
    if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) return false;
    const time_t t = static_cast<time_t>(seconds);
    if (local) {
        tzset();
        if (localtime_r(&t, &broken) == nullptr) return false;
    } else if (gmtime_r(&t, &broken) == nullptr) {
        return false;
    }
    return broken.tm_year >= 0 && broken.tm_year <= 999;
}

// A time stamp of a broken-down time with the given milliseconds; a leap second reads 00
// when asked.
std::string timestampOf(const struct tm &broken, int milliseconds, bool leapSecondAsZero) {
    char stamp[128];
    const int second = leapSecondAsZero && broken.tm_sec >= 60 ? 0 : broken.tm_sec;
    snprintf(stamp, sizeof stamp, "%3.3d%2.2d%2.2d%2.2d%2.2d%2.2d%3.3d", broken.tm_year, broken.tm_mon + 1,
             broken.tm_mday, broken.tm_hour, broken.tm_min, second, milliseconds);
    return stamp;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At most width hexadecimal digits from position on; reading stops at the first other
// character or at the end of the text.  0 when there is none.
uint32_t hexField(std::string_view text, size_t position, size_t width) {
    uint32_t value = 0;
    for (size_t i = position; i < text.size() && i < position + width; ++i) {
        const int digit = hexDigitValue(text[i]);
        if (digit < 0) break;
        value = value * 16u + static_cast<uint32_t>(digit);
    }
    return value;
}

// Whether the text (after optional white space) holds no character: what sscanf reports
// as the end of input.
bool blankText(const char *text) {
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
    return *text == '\0';
}

// The leading integer of the text, decimal or hexadecimal (an optional 0x), as sscanf's
// "%lld" and "%llx" read it: leading white space and a sign accepted, a value beyond 64
// bits held at the limit the reading stops at.  False when no digit was read.
bool leadingInteger(const char *text, bool hexadecimal, int64_t &value) {
    char *end = nullptr;
    if (hexadecimal) {
        // Unsigned reading taken as its 64 bits, as "%llx" stores it.
        const unsigned long long read = strtoull(text, &end, 16);
        value = static_cast<int64_t>(read);
    } else {
        value = strtoll(text, &end, 10);
    }
    return end != text;
}

// The length of the UTF-8 sequence at text[0], or 1 for a byte that begins none, so that
// a text that is not valid UTF-8 is still walked byte by byte.
size_t utf8UnitLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length > text.size()) return 1;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
    return length;
}

// One character of a text as a key of the delimiter set: its bytes and their count.
uint64_t unitKey(std::string_view unit) {
    uint64_t key = unit.size();
    for (char c : unit) key = (key << 8) | static_cast<unsigned char>(c);
    return key;
}

// The fields of a text split at every character of a delimiter set, runs of delimiters
// counting as one, so that no field is empty.  Characters are whole UTF-8 sequences: a
// delimiter never cuts a character of the text in two.
class FieldSplitter {
public:
    FieldSplitter(std::string_view text, std::string_view delimiters) : text_(text) {
        for (size_t i = 0; i < delimiters.size();) {
            const size_t length = utf8UnitLength(delimiters.substr(i));
            delimiters_.insert(unitKey(delimiters.substr(i, length)));
            i += length;
        }
    }

    // The next field, false at the end of the text.
    bool next(std::string_view &field) {
        size_t length = 0;
        while (position_ < text_.size() && isDelimiter(position_, length)) position_ += length;
        if (position_ >= text_.size()) return false;
        const size_t start = position_;
        while (position_ < text_.size() && !isDelimiter(position_, length)) position_ += length;
        field = text_.substr(start, position_ - start);
        return true;
    }

private:
    bool isDelimiter(size_t position, size_t &length) const {
        length = utf8UnitLength(text_.substr(position));
        return delimiters_.count(unitKey(text_.substr(position, length))) != 0;
    }

    std::string_view text_;
    size_t position_ = 0;
    std::unordered_set<uint64_t> delimiters_;
};

// The digit of number at the place value, appended in Roman letters; returns the rest.
int64_t DecPosToRoman(int64_t number, int64_t placeValue, char one, char five, char ten, ZRB::String &text) {
    const int64_t digit = number / placeValue;
    if (digit == 9) {
        text.append(one);
        text.append(ten);
    } else if (digit == 4) {
        text.append(one);
        text.append(five);
    } else {
        if (digit >= 5) text.append(five);
        for (int64_t i = 0; i < digit % 5; ++i) text.append(one);
    }
    return number % placeValue;
}

// Whether the trace must hide the value of the property name: when the configuration marks
// it for masking (<name>_ZRB_TRACE, also on the subnode's own or default property that a
// subnode reads) or keeps it encrypted.
bool isMaskedProperty(const char *name, const char *subnodeType, const char *subnodeKey) {
    std::vector<std::string> properties{name};
    if (SVC1_GetEnv((properties[0] + kTraceMaskSuffix).c_str(), nullptr) != nullptr) return true;
    if (configMap == nullptr) return false;
    configMap->lock();
    if (subnodeType != nullptr && subnodeKey != nullptr) {
        const char *productCode = configMap->get("ZRB_PRODUCT_CODE");
        const std::string prefix =
            std::string(productCode != nullptr ? productCode : "") + "_" + subnodeType + "_" + name + "_";
        std::unique_ptr<char, FreeDeleter> index(configMap->getSubnodeIndex(productCode, subnodeKey, subnodeType));
        if (index) properties.push_back(prefix + index.get());
        properties.push_back(prefix + "DEFAULT");
    }
    bool masked = false;
    for (const std::string &property : properties) {
        const char *raw = configMap->get(property.c_str());
        if ((raw != nullptr && configMap->isEncryptedValue(raw)) ||
            configMap->getTraceableValue(property.c_str(), raw) != raw)
            masked = true;
    }
    configMap->unlock();
    return masked;
}

enum class Replacement { All, First, AllOrClear, FirstOrClear };

void replaceRoutine(FunctionResult &result, List *arguments, Replacement how, const char *functionName) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    if (functionArgumentCount(arguments) != 3) {
        TRC1(TRC1_STATE, "Wrong number of arguments for %s() function", functionName);
        return;
    }
    if (!allStringArguments(arguments)) {
        TRC1(TRC1_STATE, "Non-String argument is not supported");
        return;
    }
    RegExPattern pattern{ZRB::String(functionArgument(arguments, 1)->getString())};
    std::unique_ptr<RegExMatcher> matcher = pattern.matcher(ZRB::String(functionArgument(arguments, 0)->getString()));
    const ZRB::String replacement(functionArgument(arguments, 2)->getString());
    std::unique_ptr<ZRB::String> replaced;
    switch (how) {
    case Replacement::All:
        replaced = matcher->replaceAll(replacement, 0);
        break;
    case Replacement::First:
        replaced = matcher->replaceFirst(replacement, 0);
        break;
    case Replacement::AllOrClear:
        replaced = matcher->replaceAllOrClear(replacement, 0);
        break;
    case Replacement::FirstOrClear:
        replaced = matcher->replaceFirstOrClear(replacement, 0);
        break;
    }
    if (replaced) result.text.copy(replaced->c_str());
}

void textToIntegerRoutine(FunctionResult &result, List *arguments, bool hexadecimal) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_INTEGER;
    result.integerValue = 0;
    const Expression *argument = singleStringArgument(
        trc1_fn_, arguments, "Wrong number of arguments for string to number conversion function",
        "Non-String result is not supported");
    if (!argument) return;
    const char *text = argument->getString();
    const char *format = hexadecimal ? "%llx" : "%lld";
    if (blankText(text)) {
        TRC1(TRC1_DETAIL, "ntoi() failed:  number %s converted to %" PRId64, text, result.integerValue);
        return;
    }
    int64_t value = 0;
    if (leadingInteger(text, hexadecimal, value)) result.integerValue = value;
    TRC1(TRC1_DETAIL, "ntoi result = %" PRId64 " using format <%s>", result.integerValue, format);
}

void secondsToTimestampRoutine(FunctionResult &result, List *arguments, bool local) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    if (functionArgumentCount(arguments) != 1) {
        TRC1(TRC1_STATE, local ? "Wrong number of arguments for UTCtoLocalTimeFunction() function"
                               : "Wrong number of arguments for UTCtoGMTFunction() function");
        return;
    }
    int64_t seconds = 0;
    if (!readSeconds(functionArgument(arguments, 0), seconds)) {
        TRC1(TRC1_STATE, "Non Integer input value is not supported");
        return;
    }
    struct tm broken {};
    if (!breakDown(seconds, local, broken)) {
        if (local) TRC1(TRC1_ERROR, "Input value to the localtime system call is invalid: %" PRId64 "\n", seconds);
        result.text.copy(kZeroTimestamp);
    } else {
        result.text.copy(timestampOf(broken, 0, false).c_str());
    }
    TRC1(TRC1_DETAIL, "Output timestamp %s\n", result.text.c_str());
}

} // namespace

// ---- text to number

void atofFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_DOUBLE;
    result.doubleValue = 0.0;
    const Expression *argument = singleStringArgument(
        trc1_fn_, arguments, "Wrong number of arguments for atof() function",
        "Non-String result is not supported");
    if (!argument) return;
    const char *text = argument->getString();
    double value = 0.0;
    const int converted = sscanf(text, "%lf", &value);
    if (converted == EOF) {
        TRC1(TRC1_DETAIL, "atof() failed:  number %s converted to %g", text, result.doubleValue);
        return;
    }
    if (converted == 1) result.doubleValue = value;
    TRC1(TRC1_DETAIL, "atof = %g", result.doubleValue);
}

void atoiFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    textToIntegerRoutine(result, arguments, false);
}

void htoiFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    textToIntegerRoutine(result, arguments, true);
}

// ---- number to text

namespace {

// The one whole-number argument of itoa and itor, or false after the state trace that says
// what is wrong (the wrong count, or an argument that is no number).
bool singleWholeNumber(TRC1_Descriptor &trc1_fn_, List *arguments, const char *countMessage, int64_t &number) {
    if (functionArgumentCount(arguments) != 1) {
        TRC1(TRC1_STATE, "%s", countMessage);
        return false;
    }
    if (!readWholeNumber(functionArgument(arguments, 0), number)) {
        TRC1(TRC1_STATE, "Non Integer input value is not supported");
        return false;
    }
    return true;
}

} // namespace

void itoaFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    int64_t number = 0;
    if (!singleWholeNumber(trc1_fn_, arguments, "Wrong number of arguments for itoa() function", number)) return;
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, number);
    result.text.copy(text);
    TRC1(TRC1_DETAIL, "itoa = %s", text);
}

void itorFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    int64_t number = 0;
    if (!singleWholeNumber(trc1_fn_, arguments, "Wrong number of arguments for itor() function", number)) return;
    // Roman numerals have no negative numbers; a very large one would be nothing but Ms.
    if (number < 0 || number > kMaximumRomanValue) {
        TRC1(TRC1_STATE, "itor() input %" PRId64 " is outside 0 to %" PRId64 ", no numeral written", number,
             kMaximumRomanValue);
        return;
    }
    for (int64_t thousands = number / 1000; thousands > 0; --thousands) result.text.append('M');
    number %= 1000;
    number = DecPosToRoman(number, 100, 'C', 'D', 'M', result.text);
    number = DecPosToRoman(number, 10, 'X', 'L', 'C', result.text);
    DecPosToRoman(number, 1, 'I', 'V', 'X', result.text);
    TRC1(TRC1_DETAIL, "itor = %s", result.text.c_str());
}

// ---- configuration

void getenvFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *context) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    const Expression *argument = singleStringArgument(
        trc1_fn_, arguments, "Wrong number of arguments for getenv() function",
        "Non-String result is not supported");
    if (!argument) return;
    const char *name = argument->getString();
    // The name becomes a ${NAME} reference: braces, dollars or line ends in it would make
    // it some other reference, or several.
    if (*name == '\0' || strpbrk(name, "${}\r\n") != nullptr) {
        TRC1(TRC1_STATE, "Invalid property name <%s> for getenv() function", name);
        return;
    }
    const char *subnodeType = nullptr;
    const char *subnodeKey = nullptr;
    if (context != nullptr && context->queryClass != nullptr) {
        const AttributeGroupMeta *meta = context->queryClass->getAttributeGroupMeta();
        subnodeType = meta != nullptr ? meta->subnodeType() : nullptr;
        subnodeKey = context->queryClass->getSubnodeKey();
    }
    const std::string reference = std::string("${") + name + "}";
    std::unique_ptr<char, FreeDeleter> substituted(
        Utilities::substituteEnvVars(reference.c_str(), subnodeType, subnodeKey, true));
    if (substituted && *substituted.get() != '\0')
        result.text.copy(substituted.get());
    else
        result.text.copy(SVC1_GetEnv(name, ""));
    TRC1(TRC1_DETAIL, "getenv = %s",
         !result.text.empty() && isMaskedProperty(name, subnodeType, subnodeKey) ? "xxx" : result.text.c_str());
}

// ---- text

void tokenizeFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    if (functionArgumentCount(arguments) != 3) {
        TRC1(TRC1_STATE,
             "Wrong number of arguments for Tokenize() function-- requires String, token character, field number");
        return;
    }
    const Expression *text = functionArgument(arguments, 0);
    const Expression *delimiters = functionArgument(arguments, 1);
    const Expression *field = functionArgument(arguments, 2);
    const bool fieldUsable = field->getType() == EXPRESSION_TYPE_INT || isStringArgument(field);
    if (!isStringArgument(text) || !isStringArgument(delimiters) || !fieldUsable) {
        TRC1(TRC1_STATE,
             "Wrong argument types for Tokenize() function-- requires String, token character, field number");
        return;
    }
    bool last = false;
    int32_t wanted = 0;
    if (field->getType() == EXPRESSION_TYPE_INT) {
        wanted = field->getInt() < 0 ? 0 : field->getInt();
    } else if (strcmp(field->getString(), "LAST") == 0) {
        last = true;
    } else {
        TRC1(TRC1_ERROR, "Invalid field argument %s: Must be a number or the literal LAST, using 0",
             field->getString());
    }

    FieldSplitter splitter(text->getString(), delimiters->getString());
    std::string_view current;
    int32_t index = -1;
    bool found = false;
    std::string_view kept;
    while (splitter.next(current)) {
        ++index;
        kept = current;
        if (!last && index == wanted) {
            found = true;
            break;
        }
    }
    if (last && index >= 0) {
        result.text.copy(std::string(kept).c_str());
        TRC1(TRC1_DETAIL, "Using last field %d in string %s with tok %s", index, text->getString(),
             delimiters->getString());
    } else if (found) {
        result.text.copy(std::string(kept).c_str());
        TRC1(TRC1_DETAIL, "Found field %d = %s in string %s with tok %s", wanted, result.text.c_str(),
             text->getString(), delimiters->getString());
    } else {
        TRC1(TRC1_DETAIL, "No field %d in string %s with tok %s", wanted, text->getString(), delimiters->getString());
    }
}

void instanceNameFunction(FunctionResult &result, List *, ResultInstance *row, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    const char *name = row != nullptr ? row->getInstanceName() : nullptr;
    if (name == nullptr) {
        TRC1(TRC1_DETAIL, "Derived function instanceName() called in an instance which has no name");
        return;
    }
    result.text.copy(name);
}

void QVXhostAddressFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    if (functionArgumentCount(arguments) != 3) {
        TRC1(TRC1_STATE, "Wrong number of arguments for BuildQVXHostAddress() function");
        return;
    }
    if (!allStringArguments(arguments)) {
        TRC1(TRC1_STATE, "Wrong argument types for BuildQVXHostAddress() function-- requires protocol (string), "
                         "address (string), hostname  (string)");
        return;
    }
    result.text.copy(functionArgument(arguments, 0)->getString());
    result.text.append("#");
    result.text.append(functionArgument(arguments, 1)->getString());
    result.text.append("<NM>");
    result.text.append(functionArgument(arguments, 2)->getString());
    result.text.append("</NM>");
}

// ---- time stamps

void UTCtoLocalTimeFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    secondsToTimestampRoutine(result, arguments, true);
}

void UTCtoGMTFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    secondsToTimestampRoutine(result, arguments, false);
}

void StringToVantrelTimestampFunction(FunctionResult &result, List *arguments, ResultInstance *, void *,
                                      ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    const int count = functionArgumentCount(arguments);
    if (count != 1 && count != 2) {
        TRC1(TRC1_STATE, "Wrong number of arguments for VantrelTimeStampFunction() function");
        return;
    }
    if (!allStringArguments(arguments)) {
        TRC1(TRC1_STATE, "Non-String result is not supported");
        return;
    }
    const char *text = functionArgument(arguments, 0)->getString();
    if (count == 1) {
        std::unique_ptr<char[]> stamp(DateTimeText::ConvertStringToBrenlowTime(text));
        if (stamp) result.text.copy(stamp.get());
        TRC1(TRC1_DETAIL, "convert time string <%s> to TimeStamp <%s>\n", text, result.text.c_str());
    } else {
        const char *format = functionArgument(arguments, 1)->getString();
        std::unique_ptr<char[]> stamp(DateTimeText::ConvertFormattedStringToBrenlowTime(text, format));
        if (stamp) result.text.copy(stamp.get());
        TRC1(TRC1_DETAIL, "Used format <%s> to convert time string <%s> to TimeStamp <%s> \n", format, text,
             result.text.c_str());
    }
}

void VantrelLogTimeToVantrelTimestampFunction(FunctionResult &result, List *arguments, ResultInstance *, void *,
                                              ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    const Expression *argument = singleStringArgument(
        trc1_fn_, arguments, "Wrong number of arguments for VantrelLogTimeToVantrelTimestamp() function",
        "Non-String result is not supported");
    if (!argument) return;
    const std::string_view text = argument->getString();
    const bool leading = !text.empty() && (text[0] == '(' || text[0] == '+');
    const size_t start = leading ? 1 : 0;
    const uint32_t seconds = hexField(text, start, 8);
    uint32_t milliseconds = 0;
    if (text.size() > 9) {
        // Digits beyond the first that passes 999 cannot bring the value back under it.
        for (size_t i = start + 9; i < text.size() && hexDigitValue(text[i]) >= 0 && milliseconds <= 999; ++i)
            milliseconds = milliseconds * 16u + static_cast<uint32_t>(hexDigitValue(text[i]));
        if (milliseconds > 999) milliseconds = 999;
    }
    TRC1(TRC1_DETAIL, "Calculated tTime %ld for <%s>\n", static_cast<long>(seconds), argument->getString());
    struct tm broken {};
    if (!breakDown(seconds, true, broken)) {
        TRC1(TRC1_ERROR, "Input value to the localtime system call is invalid: %d\n", static_cast<int>(seconds));
        result.text.copy(kZeroTimestamp);
        return;
    }
    result.text.copy(timestampOf(broken, static_cast<int>(milliseconds), true).c_str());
    TRC1(TRC1_DETAIL, "NOW->%s", result.text.c_str());
}

void NetWareTimeToVantrelTimestampFunction(FunctionResult &result, List *arguments, ResultInstance *, void *,
                                           ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    const Expression *argument = singleStringArgument(
        trc1_fn_, arguments, "Wrong number of arguments for NovellTimeToTextFunction() function",
        "Non-String result is not supported");
    if (!argument) return;
    const std::string_view text = argument->getString();
    uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, tenth = 0;
    uint32_t zoneHours = 0, zoneMinutes = 0;
    char zone = ' ';
    if (text.size() > 7) {
        year = hexField(text, 0, 4);
        month = hexField(text, 4, 2);
        day = hexField(text, 6, 2);
    }
    if (text.size() > 13) {
        hour = hexField(text, 8, 2);
        minute = hexField(text, 10, 2);
        second = hexField(text, 12, 2);
        tenth = hexField(text, 14, 2);
    }
    if (text.size() > 16) {
        // Only a real sign makes a zone: any other character code would end up in the text.
        const uint32_t sign = hexField(text, 16, 2);
        if (sign == '+' || sign == '-') zone = static_cast<char>(sign);
        zoneHours = hexField(text, 18, 2);
        zoneMinutes = hexField(text, 20, 2);
    }
    char formatted[128];
    if (zone == ' ') {
        TRC1(TRC1_STATE, "Input Time Year %d Month %d Day %d Hour %d Minute %d Second %d Tenth %d\n",
             static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
             static_cast<int>(minute), static_cast<int>(second), static_cast<int>(tenth));
        if (hour == 0 && minute == 0 && second == 0)
            snprintf(formatted, sizeof formatted, "%4.4d/%2.2d/%2.2d", static_cast<int>(year), static_cast<int>(month),
                     static_cast<int>(day));
        else
            snprintf(formatted, sizeof formatted, "%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d", static_cast<int>(year),
                     static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                     static_cast<int>(minute), static_cast<int>(second));
    } else {
        TRC1(TRC1_STATE,
             "Input Time Year %d Month %d Day %d Hour %d Minute %d Second %d Tenth %d Zoom %c DiffHour %d "
             "DiffMinute %d\n",
             static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
             static_cast<int>(minute), static_cast<int>(second), static_cast<int>(tenth), zone,
             static_cast<int>(zoneHours), static_cast<int>(zoneMinutes));
        snprintf(formatted, sizeof formatted, "%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d %c%d", static_cast<int>(year),
                 static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour), static_cast<int>(minute),
                 static_cast<int>(second), zone, static_cast<int>(zoneHours));
    }
    TRC1(TRC1_STATE, "Output NetWare Time %s Length %d\n", formatted, static_cast<int>(strlen(formatted)));
    std::unique_ptr<char[]> stamp(DateTimeText::ConvertStringToBrenlowTime(formatted));
    if (stamp) result.text.copy(stamp.get());
}

// ---- addresses

namespace {
struct AddrinfoDeleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;
} // namespace

void ipAddressToNameFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    const Expression *argument = singleStringArgument(
        trc1_fn_, arguments, "Wrong number of arguments for ConvertIPaddrToNameFunction() function",
        "Non-String argument is not supported");
    if (!argument) return;
    const char *address = argument->getString();
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(address, nullptr, nullptr, &found);
    AddrinfoList addresses(found);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "error in getaddrinfo: %s returning input string\n", gai_strerror(rc));
        result.text.copy(address);
        return;
    }
    for (const addrinfo *entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        char host[1025] = "";
        const int nameRc = getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof host, nullptr, 0, 0);
        if (nameRc != 0) {
            TRC1(TRC1_ERROR, "error in getnameinfo: %s\n", gai_strerror(nameRc));
            continue;
        }
        if (host[0] != '\0') {
            TRC1(TRC1_DETAIL, "hostname: %s\n", host);
            result.text.copy(host);
            return;
        }
    }
}

void nameToIpAddressFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_STRING;
    const Expression *argument = singleStringArgument(
        trc1_fn_, arguments, "Wrong number of arguments for ConvertNameToIPaddrFunction() function",
        "Non-String argument is not supported");
    if (!argument) return;
    const char *name = argument->getString();
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(name, nullptr, nullptr, &found);
    AddrinfoList addresses(found);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "error code returned from getaddrinfo %d message: %s returning input string %s\n", rc,
             gai_strerror(rc), name);
        result.text.copy(name);
        return;
    }
    for (const addrinfo *entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        TRC1(TRC1_DETAIL, "addr for host in getnameinfo: %s, len %d\n", name, static_cast<int>(entry->ai_addrlen));
        char text[64];
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address;
            memcpy(&address, entry->ai_addr, sizeof address);
            unsigned char bytes[4];
            memcpy(bytes, &address.sin_addr, sizeof bytes);
            snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address;
            memcpy(&address, entry->ai_addr, sizeof address);
            size_t used = 0;
            for (int i = 0; i < 16; ++i)
                used += static_cast<size_t>(snprintf(text + used, sizeof text - used, i == 0 ? "%02x" : ":%02x",
                                                     address.sin6_addr.s6_addr[i]));
        } else {
            // Written whatever the trace flags: an address family the agent cannot show.
            TRC1_Printf(&trc1_fn_, __LINE__, "unknown address family %d", entry->ai_family);
            continue;
        }
        result.text.copy(text);
    }
}

// ---- regular expressions

void replaceAllFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    replaceRoutine(result, arguments, Replacement::All, "replaceAll");
}

void replaceFirstFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    replaceRoutine(result, arguments, Replacement::First, "replaceFirst");
}

void replaceAllOrClearFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    replaceRoutine(result, arguments, Replacement::AllOrClear, "replaceAllOrClear");
}

void replaceFirstOrClearFunction(FunctionResult &result, List *arguments, ResultInstance *, void *,
                                 ExpressionData *) {
    replaceRoutine(result, arguments, Replacement::FirstOrClear, "replaceFirstOrClear");
}

void matchesFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    result.kind = FunctionResult::KIND_BOOLEAN;
    result.flag = false;
    if (functionArgumentCount(arguments) != 2) {
        TRC1(TRC1_STATE, "Wrong number of arguments for MatchesFunction() function");
        return;
    }
    if (!allStringArguments(arguments)) {
        TRC1(TRC1_STATE, "Non-String argument is not supported");
        return;
    }
    result.flag = RegExMatcher::matches(ZRB::String(functionArgument(arguments, 1)->getString()),
                                        ZRB::String(functionArgument(arguments, 0)->getString()));
}
