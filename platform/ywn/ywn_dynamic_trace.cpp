// The dynamic trace settings (TRC1_SetDynamicTrace and its kin): eight names, each with its
// start value and its current one; YWN_TRC1 and YRP_DEBUG take effect here.
#include "ywn_trace_internal.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <strings.h>

using namespace ywn;

namespace {

// The dynamic trace settings: eight names, each with its value at process start (from the
// environment) and its current value.  Texts handed out stay valid until the process ends.
const char *const kDynamicNames[] = {"YWN_TRC1",  "YRP_DEBUG", "YDX_DEBUG", "YHT_DEBUG",
                                     "YJT_DEBUG", "YFM_DEBUG", "YUW_DEBUG", "QVX_DEBUG"};
// Must match the length of kDynamicNames: it sizes the settings array and bounds both loops over
// the names.
constexpr int kDynamicCount = 8;

// Both pointers refer to texts held by dynamicTexts(). A set or a restore changes only current;
// start keeps its first value, so a restore can be repeated.
struct DynamicSetting {
    const char *start = nullptr;
    const char *current = nullptr;
};

// Guards the settings, their first filling and the text store. Callers release it before
// applyDynamic takes the trace mutex, so the two are not nested here.
std::mutex &dynamicMutex() {
    static std::mutex m;
    return m;
}
// A deque leaves its elements in place when it grows at the end, so earlier c_str() pointers stay
// valid; a vector would move its strings. Call with dynamicMutex() held.
std::deque<std::string> &dynamicTexts() {
    static auto *texts = new std::deque<std::string>; // never freed: handed-out texts live on
    return *texts;
}
// Call with dynamicMutex() held: filled is a plain flag. The environment is read once, on the
// first call, so later changes to a variable do not alter its start value. An unset variable
// starts as "".
DynamicSetting *dynamicSettings() {
    static DynamicSetting settings[kDynamicCount];
    static bool filled = false;
    if (!filled) {
        for (int i = 0; i < kDynamicCount; ++i) {
            const char *v = SVC1_GetEnv(kDynamicNames[i], "");
            dynamicTexts().emplace_back(v ? v : "");
            settings[i].start = settings[i].current = dynamicTexts().back().c_str();
        }
        filled = true;
    }
    return settings;
}

// The position found also tells applyDynamic what to do, so the order of kDynamicNames matters. A
// null or unknown name gives -1.
int dynamicIndex(const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < kDynamicCount; ++i)
        if (strcasecmp(name, kDynamicNames[i]) == 0) return i;
    return -1;
}

// A trace specification as the facility's grammar has it: class words, "(UNIT:prefix CLASS
// ...)" terms and an optional "> path".
bool specWellFormed(const std::string &raw) {
    std::string spec = raw;
    size_t gt = spec.find('>');
    // The first '>' ends the terms wherever it stands: "(UNIT:a>b)" is cut to "(UNIT:a" and then
    // fails for want of ')'.
    if (gt != std::string::npos) {
        if (trim(spec.substr(gt + 1)).empty()) return false;
        spec.erase(gt);
    }
    size_t i = 0;
    auto classes = [](const std::string &text) {
        size_t j = 0;
        while (j < text.size()) {
            while (j < text.size() && isspace(static_cast<unsigned char>(text[j]))) ++j;
            size_t k = j;
            while (k < text.size() && !isspace(static_cast<unsigned char>(text[k]))) ++k;
            // A result of 0 from classOf counts as an unknown word, so "none" is let through by
            // name.
            if (k > j && classOf(text.substr(j, k - j)) == 0 && lower(text.substr(j, k - j)) != "none") return false;
            j = k;
        }
        return true;
    };
    while (i < spec.size()) {
        while (i < spec.size() && isspace(static_cast<unsigned char>(spec[i]))) ++i;
        if (i >= spec.size()) break;
        if (spec[i] == '(') {
            size_t close = spec.find(')', i);
            if (close == std::string::npos) return false;
            std::string body = spec.substr(i + 1, close - i - 1);
            i = close + 1;
            size_t colon = body.find(':');
            if (colon == std::string::npos || lower(trim(body.substr(0, colon))) != "unit") return false;
            std::string rest = body.substr(colon + 1);
            size_t sp = rest.find_first_of(" \t");
            // A prefix must follow the colon directly: "UNIT:" and "UNIT: FLOW" (sp is 0) fail,
            // while "UNIT:ab" without classes passes.
            if (sp == 0 || rest.empty()) return false;
            if (sp != std::string::npos && !classes(rest.substr(sp))) return false;
        } else {
            // A word also ends at '(', so "ERROR(UNIT:ab FLOW)" reads as the word at 0 to 4 and a
            // term starting at 5.
            size_t k = i;
            while (k < spec.size() && !isspace(static_cast<unsigned char>(spec[k])) && spec[k] != '(') ++k;
            if (!classes(spec.substr(i, k - i))) return false;
            i = k;
        }
    }
    // An empty or blank specification reaches this point and is accepted.
    return true;
}

// Applies the value of setting i where it has an effect in this library.
void applyDynamic(int i, const char *value) {
    if (i == 0) {
        std::lock_guard<std::mutex> g(traceMutex());
        configureLocked(value);
    } else if (i == 1) {
        ensureConfigured();
        std::lock_guard<std::mutex> g(traceMutex());
        runtimeDebugFlags() = runtimeDebugOf(value);
        // Descriptors compare their generation with the facility's; without a new one they would
        // keep their cached flags.
        bumpGeneration();
    }
}

} // namespace

extern "C" {

int TRC1_SetDynamicTrace(const char *name, const char *value, const char *desc, int flags) {
    (void)desc;
    (void)flags;
    int i = dynamicIndex(name);
    if (i < 0) return 1;
    if (value == nullptr) return 2;
    // Checked before anything is stored, so a malformed specification leaves the current setting
    // as it was.
    if (i == 0 && !specWellFormed(value)) return 3;
    {
        std::lock_guard<std::mutex> g(dynamicMutex());
        DynamicSetting *s = dynamicSettings();
        // Stores a copy, so the caller's text is not needed afterwards. Every set adds one, even
        // for an equal value.
        dynamicTexts().emplace_back(value);
        s[i].current = dynamicTexts().back().c_str();
    }
    applyDynamic(i, value);
    return 0;
}

int TRC1_RestoreOriginalTrace(const char *name) {
    int i = dynamicIndex(name);
    if (i < 0) return 1;
    const char *start;
    {
        std::lock_guard<std::mutex> g(dynamicMutex());
        DynamicSetting *s = dynamicSettings();
        s[i].current = s[i].start;
        start = s[i].start;
    }
    applyDynamic(i, start);
    return 0;
}

int TRC1_QueryDynamicTrace(const char *name, int size, void *record) {
    int i = dynamicIndex(name);
    if (i < 0) return 1;
    if (record == nullptr || size < 32) return 2;
    std::lock_guard<std::mutex> g(dynamicMutex());
    DynamicSetting *s = dynamicSettings();
    auto *bytes = static_cast<unsigned char *>(record);
    // Copies the pointer itself, not the text; memcpy needs no alignment of the record. Bytes 0 to
    // 15 are left untouched.
    std::memcpy(bytes + 16, &s[i].start, sizeof(const char *));
    std::memcpy(bytes + 24, &s[i].current, sizeof(const char *));
    return 0;
}

} // extern "C"
