/*
 * Takes the text of an ADDCONFIG or REMOVECONFIG command apart and passes the pieces on to add or
 * remove a section of the instance configuration. splitArguments does the bracket work for running
 * a command, for masking it and for parseConfigArguments, so the three agree on where an argument
 * starts and ends. The first argument names the section and may carry an id; the later ones are
 * property items. Nothing is kept between calls.
 */
#include "configupdates.h"

#include "configfile.h"
#include "ywn.h"

#include <cstring>
#include <optional>
#include <vector>

const char ADD_CONFIG_TASK_NAME[] = "ADDCONFIG";
const char REMOVE_CONFIG_TASK_NAME[] = "REMOVECONFIG";

namespace {

// Strips blanks only, so tabs and line ends stay. Once a non-blank has been found from the front,
// the search from the back must succeed too.
std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

struct ConfigArguments {
    int count = 0; // bracketed arguments opened at depth 0
    bool haveSection = false;
    std::string sectionName;
    // Unset for "[KEY]" and "[KEY:]", but set and empty for "[KEY: ]": only a bracket right after
    // the colon means that there is no id.
    std::optional<std::string> sectionId;
    std::string sectionText; // the first argument as written, trimmed
    std::vector<std::string> items;
};

// Splits the bracketed arguments after the command name.
ConfigArguments splitArguments(const char *rest) {
    ConfigArguments args;
    bool inArgument = false;
    bool first = false;
    bool colonSeen = false;
    bool idAbsent = false;
    int depth = 0;
    std::string current, name, raw;
    for (const char *p = rest; *p;) {
        if (!inArgument) {
            p = strchr(p, '[');
            if (!p) break;
            ++p;
            inArgument = true;
            depth = 1;
            first = args.count == 0;
            // Counted at the opening bracket, so "[A] [B" counts 2 although only the first
            // argument is stored.
            ++args.count;
            colonSeen = idAbsent = false;
            current.clear();
            raw.clear();
            continue;
        }
        // Values of kilobytes go in as runs up to the next bracket or colon.
        const size_t plain = strcspn(p, "[]:");
        if (plain > 0) {
            raw.append(p, plain);
            current.append(p, plain);
            p += plain;
            continue;
        }
        const char c = *p;
        // Every closing bracket lowers the depth, but only the one that brings it to 0 ends the
        // argument; an inner one falls through and is kept as text.
        if (c == ']' && --depth == 0) {
            inArgument = false;
            ++p;
            if (first) {
                args.haveSection = true;
                args.sectionText = trimmed(raw);
                if (colonSeen) {
                    args.sectionName = trimmed(name);
                    if (!idAbsent) args.sectionId = trimmed(current);
                } else {
                    args.sectionName = trimmed(current);
                }
            } else {
                args.items.push_back(trimmed(current));
            }
            continue;
        }
        if (c == '[') ++depth;
        raw += c;
        // Only the first colon outside inner brackets divides name and id: "[A[x:y]:b:c]" gives
        // the name "A[x:y]" and the id "b:c".
        if (first && !colonSeen && c == ':' && depth == 1) {
            colonSeen = true;
            name = current;
            current.clear();
            idAbsent = p[1] == ']';
            ++p;
            continue;
        }
        current += c;
        ++p;
    }
    // An argument still open at the end of the text is dropped.
    return args;
}

// Returns the constant itself, not a copy, which lets handleConfigUpdates tell the two commands
// apart by comparing pointers.
const char *configCommandName(const char *command) {
    if (commandNameIs(command, ADD_CONFIG_TASK_NAME)) return ADD_CONFIG_TASK_NAME;
    if (commandNameIs(command, REMOVE_CONFIG_TASK_NAME)) return REMOVE_CONFIG_TASK_NAME;
    return nullptr;
}

} // namespace

ConfigCommandArguments parseConfigArguments(const char *textAfterName) {
    ConfigArguments args = splitArguments(textAfterName ? textAfterName : "");
    ConfigCommandArguments out;
    out.count = args.count;
    out.sectionName = args.sectionName;
    out.hasSectionId = args.sectionId.has_value();
    out.sectionId = args.sectionId.value_or("");
    out.items = args.items;
    return out;
}

bool commandNameIs(const char *command, const char *name) {
    // After an equal strncmp the command has at least n characters, so command[n] is at worst its
    // terminator. "ADDCONFIGS" is refused there because of the S.
    if (!command || !name) return false;
    size_t n = strlen(name);
    if (strncmp(command, name, n) != 0) return false;
    char next = command[n];
    return next == '\0' || next == ' ' || next == '[';
}

bool isConfigCommand(const char *command) { return configCommandName(command) != nullptr; }

// Builds the text anew from the split arguments, so anything between them and an unclosed argument
// do not appear. "[PORT=22]" becomes "[PORT=****]"; an item without an equals sign is hidden whole
// as "[****]".
std::string maskConfigCommand(const char *command) {
    const char *name = configCommandName(command);
    if (!name) return command ? command : "";
    ConfigArguments args = splitArguments(command + strlen(name));
    std::string shown = name;
    if (args.haveSection) shown += " [" + args.sectionText + "]";
    for (const std::string &item : args.items) {
        size_t equals = item.find('=');
        shown += " [" + (equals == std::string::npos ? std::string() : item.substr(0, equals + 1)) + "****]";
    }
    return shown;
}

ConfigOpStatus *handleConfigUpdates(const char *command) {
    TRC1_SCOPE();
    const char *name = configCommandName(command);
    if (!name) return nullptr;
    TRC1(TRC1_DETAIL, "Parsing args - %s", maskConfigCommand(command).c_str());
    ConfigArguments args = splitArguments(command + strlen(name));
    TRC1(TRC1_DETAIL, "Counted args - count = %d", args.count);
    if (args.count == 0) return new ConfigOpStatus(CONFIG_TASK_NO_ARGUMENTS, "No command arguments were specified.");
    const char *id = args.sectionId ? args.sectionId->c_str() : nullptr;
    if (name == REMOVE_CONFIG_TASK_NAME) return removeAgentConfigSection(args.sectionName.c_str(), id);
    // The pointers borrow from args.items, which must stay unchanged until the call returns. The
    // null entry marks the end, also when there are no items.
    std::vector<const char *> items;
    for (const std::string &item : args.items) items.push_back(item.c_str());
    items.push_back(nullptr);
    return addAgentConfigSection(args.sectionName.c_str(), id, items.data());
}
