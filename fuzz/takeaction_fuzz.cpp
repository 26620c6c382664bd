// Take-action command texts come from the hub (and, through situations, from monitored
// data).  Each input is one action text: every test task builds its command line from it for
// a handler and for the shell, and the configuration commands split and mask it.  In the
// shell form every quoted value must stay inside its double quotes: no unescaped ", $, ` or
// \ may stand between them.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "configupdates.h"
#include "taskelement.h"
#include "ywn.h"

namespace {

struct Tasks {
    Tasks() {
        auto *brackets = new TaskElement("Brackets", "KEY", "run <$A$> <$B$>");
        brackets->addTaskParameter(new TaskParameter("$A$", "<EMPTY_STRING>", nullptr, "[", "]", nullptr));
        brackets->addTaskParameter(new TaskParameter("$B$", "\"\"", "doublequote", "[", "]", nullptr));
        all.emplace_back(brackets);
        auto *blanks = new TaskElement("Blanks", "KEY", "$X$/$Y$/$Z$");
        blanks->addTaskParameter(new TaskParameter("$X$", "x", "false", " ", " ", nullptr));
        blanks->addTaskParameter(new TaskParameter("$Y$", "y", "true", " ", " ", "false"));
        blanks->addTaskParameter(new TaskParameter("$Z$", "z", nullptr, "::", "", nullptr));
        all.emplace_back(blanks);
        auto *words = new TaskElement("Words", "KEY", "$P$$P$");
        words->addTaskParameter(new TaskParameter("$P$", "<EMPTY_STRING>", nullptr, "from=", ";;", nullptr));
        all.emplace_back(words);
    }
    std::vector<std::unique_ptr<TaskElement>> all;
};

// The line "run <QUOTED> <QUOTED>" of the bracket task: each value, after its "<", is a
// double-quoted text in which the shell's special characters are escaped.
void checkShellQuoting(const std::string &line) {
    size_t at = line.find('<');
    for (int value = 0; value < 2 && at != std::string::npos; ++value) {
        size_t i = at + 1;
        if (i >= line.size() || line[i] != '"') return; // an unquoted default: nothing to check
        ++i;
        for (; i < line.size() && line[i] != '"'; ++i) {
            const char c = line[i];
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '$' || c == '`') abort();
        }
        if (i >= line.size()) abort(); // the value left its quotes
        at = line.find('<', i);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Tasks tasks;
    static bool traced = [] {
        TRC1_Set("ALL > /dev/null");
        return true;
    }();
    (void)traced;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    for (const auto &task : tasks.all) {
        std::optional<std::string> forHandler = task->buildCommand(text.c_str(), QuoteFor::Handler);
        std::optional<std::string> forShell = task->buildCommand(text.c_str(), QuoteFor::Shell);
        if (forHandler.has_value() != forShell.has_value()) abort();
        if (forShell && task.get() == tasks.all[0].get()) checkShellQuoting(*forShell);
    }
    ConfigCommandArguments args = parseConfigArguments(text.c_str());
    if (args.count < static_cast<int>(args.items.size())) abort();
    std::string shown = maskConfigCommand(("ADDCONFIG " + text).c_str());
    (void)shown;
    return 0;
}
