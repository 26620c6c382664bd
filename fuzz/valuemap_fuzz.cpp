// Value maps of attribute definitions, read from the agent description, with arbitrary token
// bytes.  A malformed map ends the agent by design, so the input only fills the tokens of a
// well-formed map (a valid operator code with any suffix, any operand and value texts, runs
// of spaces between them); the parsed entries are checked against an independent reading,
// and a row is keyed by the raw texts to exercise instance-name growth and deep copy.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "metric.h"
#include "resultinstance.h"

namespace {

// Sign, then the longest digit run, clamped into 32 bits; anything else is 0.
int32_t expectedInteger(const std::string &token) {
    size_t start = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        start = 1;
    }
    size_t end = start;
    while (end < token.size() && token[end] >= '0' && token[end] <= '9') ++end;
    if (end == start) return 0;
    size_t digitsStart = start;
    while (digitsStart + 1 < end && token[digitsStart] == '0') ++digitsStart;
    if (end - digitsStart > 11) return negative ? INT32_MIN : INT32_MAX;
    int64_t magnitude = 0;
    std::from_chars(token.data() + digitsStart, token.data() + end, magnitude);
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Up to 24 bytes without spaces or NULs.
    std::string token() {
        std::string text;
        size_t length = byte() % 25;
        for (size_t i = 0; i < length && size > 0; ++i) {
            char c = static_cast<char>(byte());
            if (c != ' ' && c != '\0') text += c;
        }
        return text;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    auto spaces = [&in]() { return std::string(1 + in.byte() % 3, ' '); };

    std::vector<std::string> tokens;
    std::string defaultToken = in.token();
    if (defaultToken.empty()) defaultToken = "0";
    std::string text = spaces() + defaultToken;
    tokens.push_back(defaultToken);

    struct Entry {
        int32_t op, operand, value;
    };
    std::vector<Entry> entries;
    while (in.size > 0 && entries.size() < 64) {
        std::string op(1, static_cast<char>('0' + in.byte() % 6));
        std::string suffix = in.token();
        if (!suffix.empty() && suffix[0] >= '0' && suffix[0] <= '9') suffix[0] = 'x';
        op += suffix;
        std::string operand = in.token(), value = in.token();
        if (operand.empty()) operand = "0";
        if (value.empty()) value = "0";
        text += spaces() + op + spaces() + operand + spaces() + value;
        entries.push_back({op[0] - '0', expectedInteger(operand), expectedInteger(value)});
        tokens.push_back(operand);
    }
    text += spaces();

    Metric metric;
    metric.setPortrexName("Mapped");
    metric.setMapSourceData(text.c_str());
    if (metric.getDefaultMappedValue() != expectedInteger(defaultToken)) abort();
    if (metric.getMappedValueCount() != static_cast<int32_t>(entries.size())) abort();
    for (size_t i = 0; i < entries.size(); ++i) {
        const map_value &parsed = metric.getMappedValue(static_cast<int32_t>(i));
        if (parsed.op != entries[i].op || parsed.operand != entries[i].operand || parsed.value != entries[i].value)
            abort();
        (void)metric.findMappedValue(parsed.operand);
    }

    Metric key;
    key.setPortrexName("Key");
    key.setIsKey(true);
    ResultInstance row("fuzz", static_cast<int32_t>(tokens.size()));
    std::string expectedName;
    for (size_t i = 0; i < tokens.size(); ++i) {
        row.addMetric(new ResultMetric(&key, tokens[i].c_str()));
        expectedName += (i == 0 ? "" : "|") + tokens[i];
    }
    std::unique_ptr<ResultInstance> copy(row.getDeepCopy());
    if (expectedName != row.getInstanceName() || expectedName != copy->getInstanceName()) abort();
    return 0;
}
