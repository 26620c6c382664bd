/*
 * Holds the take-action definitions and turns an action's text into a command line. The XML parser
 * creates a TaskElement for each valid task and appends the param and rc elements inside it to
 * that element's chains. buildCommand then cuts one value per parameter out of the action text, in
 * chain order, quotes it for the receiver and puts it in place of the parameter's name in the
 * template. TaskResult carries the outcome with its text lists, which need an explicit release.
 */
#include "taskelement.h"

#include "cstringhelpers.h"
#include "tasklibrary.h"
#include "utilities.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>

namespace {

// Written as a parameter's default, this text means an empty default.
const char kEmptyString[] = "<EMPTY_STRING>";
const char kFourQuotes[] = "\"\"\"\"";

// ${NAME} references of the agent's installation paths replaced, as the shell road needs.
std::string substituted(const std::string &text) {
    if (text.find("${") == std::string::npos) return text;
    // The returned buffer has to be freed here; a null result leaves the text as it was.
    char *out = Utilities::substituteEnvVars(text.c_str(), nullptr, nullptr, false);
    if (!out) return text;
    std::string result = out;
    free(out);
    return result;
}

template <typename T> void deleteChain(T *head) {
    while (head) {
        // The link is read before the delete, as it lives inside the element being deleted.
        T *next = static_cast<T *>(head->getNextElement());
        delete head;
        head = next;
    }
}

} // namespace

// ---- TaskParameter ---------------------------------------------------------------------------

TaskParameter::TaskParameter(const char *name, const char *defaultText, const char *quoteType,
                             const char *startDelimiter, const char *endDelimiter,
                             const char *overlapText)
    : name_(textOf(name)), start_(textOf(startDelimiter)), end_(textOf(endDelimiter)),
      overlap_(!(overlapText && strcmp(overlapText, "false") == 0)) {
    if (quoteType) quoteType_ = quoteType;
    // A missing quote type, "true" and "doublequote" turn quoting on; any other text, such as
    // "false", turns it off.
    quotes_ = !quoteType || strcmp(quoteType, "true") == 0 || strcmp(quoteType, "doublequote") == 0;
    std::string text = defaultText && strcmp(defaultText, kEmptyString) != 0 ? defaultText : "";
    // The default is stored with its quotes already on, so buildCommand places it without calling
    // quoteValue.
    default_ = quotes_ ? "\"" + text + "\"" : text;
}

TaskParameter::~TaskParameter() = default;

std::string TaskParameter::quoteValue(const std::string &value, QuoteFor receiver) const {
    if (!quotes_) return value;
    // Decides how backslashes fare for a handler: C:\x stays "C:\x" with a missing type or "true",
    // but becomes "C:\\x" with "doublequote". For the shell both kinds give "C:\\x", and a$b
    // becomes "a\$b".
    const bool plainQuote = !quoteType_ || *quoteType_ == "true";
    std::string escaped;
    if (plainQuote && value == "\"\"") {
        // Two double quotes stand for an empty value.
    } else if (receiver == QuoteFor::Shell) {
        // Inside double quotes the shell still gives $, `, \ and " a meaning.
        for (char c : value) {
            if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
            escaped += c;
        }
    } else {
        for (char c : value) {
            if (c == '"' || (!plainQuote && c == '\\')) escaped += '\\';
            escaped += c;
        }
    }
    return "\"" + escaped + "\"";
}

std::string TaskParameter::placeValue(const std::string &text, const std::string &value) const {
    // An empty name would match at every position without moving forward, and the loop below would
    // not end.
    if (name_.empty()) return text;
    // A quoted default whose text is two double quotes is stored as four; it is replaced by
    // nothing at all, without even a pair of quotes.
    const std::string replacement = value == kFourQuotes ? "" : value;
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(name_, from);
        if (at == std::string::npos) break;
        out.append(text, from, at - from);
        out += replacement;
        // The search goes on behind the match in the original text, so a value that contains the
        // parameter's own name is not replaced again.
        from = at + name_.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

void TaskParameter::setCurrentValue(const char *value) {
    std::lock_guard<std::mutex> guard(currentMutex_);
    // Stored already quoted for a handler, and returned by getParameterValue until reset.
    // buildCommand keeps its values to itself and does not touch this one.
    current_ = quoteValue(textOf(value), QuoteFor::Handler);
}

void TaskParameter::reset() {
    std::lock_guard<std::mutex> guard(currentMutex_);
    current_.reset();
}

std::string TaskParameter::getParameterValue() const {
    std::lock_guard<std::mutex> guard(currentMutex_);
    return current_ ? *current_ : default_;
}

// ---- TaskElement -----------------------------------------------------------------------------

TaskElement::TaskElement(const char *friendlyName, const char *taskName, const char *commandTemplate)
    : taskName_(textOf(taskName)), template_(textOf(commandTemplate)), friendlyName_(textOf(friendlyName)) {
    TRC1_SCOPE();
    TRC1(TRC1_DETAIL, "taskFriendlyName=%s taskName=%s taskCommand=%s", friendlyName_.c_str(), taskName_.c_str(),
         template_.c_str());
}

// The element owns everything appended to its two chains.
TaskElement::~TaskElement() {
    deleteChain(rcHead_);
    deleteChain(paramHead_);
}

void TaskElement::addReturnCode(ReturnCodeListElement *element) {
    if (element) chainAppend(rcHead_, rcTail_, element);
}

void TaskElement::addTaskParameter(TaskParameter *parameter) {
    if (parameter) chainAppend(paramHead_, paramTail_, parameter);
}

// Works in two passes: first a value for each parameter, then the replacements. A missing start
// delimiter gives nullopt, and a template without parameters ignores the action text.
std::optional<std::string> TaskElement::buildCommand(const char *actionText, QuoteFor receiver) const {
    TRC1_SCOPE();
    const bool shell = receiver == QuoteFor::Shell;
    // ${NAME} references are replaced in the template and the defaults before values are placed,
    // so such text inside an action's value is not expanded here.
    std::string line = shell ? substituted(template_) : template_;
    if (!paramHead_) return line;

    const std::string text = textOf(actionText);
    // The values of this call: nullopt where the default applies.
    std::vector<std::optional<std::string>> values;
    size_t position = 0;
    size_t previousEndLength = 0;
    for (TaskParameter *p = paramHead_; p; p = static_cast<TaskParameter *>(p->getNextElement())) {
        const std::string start = p->getStartDelimiter();
        const std::string end = p->getEndDelimiter();
        // position rests on the previous end delimiter, so by default that character can also
        // start the next value: with commas on both sides, ",x,y," gives x and y. Without overlap
        // the search starts behind it, which suits ",x,,y,". The limit matters after an unclosed
        // value, where position is already the end of the text.
        if (!p->canOverlapPreviousDelimiter()) position = std::min(position + previousEndLength, text.size());
        size_t found = text.find(start, position);
        if (found == std::string::npos) {
            TRC1_ALWAYS("MALFORMED TASK COMMAND OF '%s' expected more parameters.", text.c_str());
            return std::nullopt;
        }
        const size_t valueStart = found + start.size();
        // Two different one-character delimiters (brackets, say) nest.
        const bool nests = start.size() == 1 && end.size() == 1 && start != end;
        // Counts inner pairs so that the matching bracket ends the value: in [a[1]] the first ]
        // takes depth from 1 to 0 and the second one ends the value a[1].
        int depth = 0;
        size_t i = valueStart;
        bool ended = false;
        while (i < text.size()) {
            if (nests && text[i] == start[0]) {
                ++depth;
            } else if (text.compare(i, end.size(), end) == 0) {
                if (!nests || depth == 0) {
                    ended = true;
                    break;
                }
                --depth;
            }
            ++i;
        }
        // An unclosed value is traced but accepted: it runs to the end of the text.
        if (!ended) {
            TRC1_ALWAYS("Task parameter delimiter %s not found in '%s'", end.c_str(), text.c_str());
            i = text.size();
        }
        std::string value = text.substr(valueStart, i - valueStart);
        position = i;
        previousEndLength = end.size();
        // Nothing between the delimiters selects the default. To pass an empty value to a
        // parameter with plain quoting, the text must hold two double quotes, which quoteValue
        // turns into an empty quoted string.
        if (value.empty())
            values.emplace_back(std::nullopt);
        else
            values.emplace_back(p->quoteValue(value, receiver));
        TRC1(TRC1_STATE, "TASK PARAMETER '%s' has a value of: %s.", p->getParameterName(),
             values.back() ? values.back()->c_str() : p->getDefaultValue().c_str());
    }
    // values has one entry per parameter in chain order, so index and p must advance together.
    size_t index = 0;
    for (TaskParameter *p = paramHead_; p; p = static_cast<TaskParameter *>(p->getNextElement()), ++index) {
        std::string value = values[index] ? *values[index] : (shell ? substituted(p->getDefaultValue())
                                                                    : p->getDefaultValue());
        line = p->placeValue(line, value);
        TRC1(TRC1_DETAIL, "Task::copyOfCommandString '%s'.", line.c_str());
    }
    return line;
}

// The caller frees the result, which is null when the action text lacks a start delimiter.
char *TaskElement::getTaskCommand(const char *actionText) const {
    std::optional<std::string> line = buildCommand(actionText, QuoteFor::Handler);
    return line ? strdup(line->c_str()) : nullptr;
}

// ---- TaskRequest and TaskResult ----------------------------------------------------------------

TaskRequest::TaskRequest(const char *taskName, const char *command, const ListCursor *returnCodes, const char *user)
    : taskName_(textOf(taskName)), command_(textOf(command)),
      returnCodes_(returnCodes ? *returnCodes : ListCursor(nullptr)) {
    if (user) user_ = user;
}

TaskRequest::~TaskRequest() = default;

TaskResult::TaskResult(const char *taskName, const char *message, RETURN_CODE returnCode, int applicationReturnCode)
    : TaskResult(taskName, message, returnCode, applicationReturnCode, nullptr, nullptr) {}

TaskResult::TaskResult(const char *taskName, const char *message, RETURN_CODE returnCode, int applicationReturnCode,
                       List *instances, List *output)
    : taskName_(textOf(taskName)), message_(textOf(message)), returnCode_(returnCode),
      applicationReturnCode_(applicationReturnCode), instances_(instances), output_(output) {}

// Leaves both lists alone; freeTaskLists has to be called to release them.
TaskResult::~TaskResult() = default;

// The entries must come from malloc or strdup, since they are released with free before the list
// itself.
void freeTextList(List *list) {
    if (!list) return;
    for (int i = 0; i < list->getCount(); ++i) free(list->get(i));
    delete list;
}

void TaskResult::freeTaskLists() {
    freeTextList(instances_);
    freeTextList(output_);
    // Clearing the pointers makes a second call harmless.
    instances_ = nullptr;
    output_ = nullptr;
}

// ---- the "task" element ----------------------------------------------------------------------

namespace {

TaskXMLConfigParser taskXMLParser;

} // namespace

TaskXMLConfigParser::TaskXMLConfigParser() { registerXMLConfigParser("task", this); }

TaskXMLConfigParser::~TaskXMLConfigParser() = default;

void TaskXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "task") == 0) {
        // Cleared before the checks, so that the param and rc elements inside a rejected task are
        // skipped and do not land on the task before it.
        current_ = nullptr;
        const char *friendly = attributeOf(attributes, "name");
        const char *key = attributeOf(attributes, "key");
        const char *command = attributeOf(attributes, "command");
        if (!friendly || !key || !command || !*key) {
            TRC1(TRC1_ERROR, "A task element needs name, key and command; task %s is ignored", key ? key : "");
            return;
        }
        if (!taskLibrary) {
            TRC1(TRC1_ERROR, "No task library for task %s", key);
            return;
        }
        current_ = new TaskElement(friendly, key, command);
        // The library gets the task while it is still empty; its parameters and return codes are
        // added to the same object as the parser reads on.
        taskLibrary->addTaskElement(current_);
        return;
    }
    if (!current_) return;
    if (strcmp(name, "param") == 0) {
        const char *paramName = attributeOf(attributes, "name");
        const char *dflt = attributeOf(attributes, "default");
        const char *start = attributeOf(attributes, "startDelim");
        const char *end = attributeOf(attributes, "endDelim");
        if (!paramName || !*paramName || !dflt || !start || !end) {
            TRC1(TRC1_ERROR, "A param element of task %s needs name, default, startDelim and endDelim; it is ignored",
                 current_->getTaskName());
            return;
        }
        // quote and overlapDelim are optional: left out, the value is quoted and may share its
        // delimiter with the previous one.
        current_->addTaskParameter(new TaskParameter(paramName, dflt, attributeOf(attributes, "quote"), start, end,
                                                     attributeOf(attributes, "overlapDelim")));
    } else if (strcmp(name, "rc") == 0) {
        const char *rc = attributeOf(attributes, "rc");
        const char *msg = attributeOf(attributes, "msg");
        const char *type = attributeOf(attributes, "type");
        if (!rc || !msg || !type) {
            TRC1(TRC1_ERROR, "An rc element of task %s needs rc, msg and type; it is ignored",
                 current_->getTaskName());
            return;
        }
        current_->addReturnCode(new ReturnCodeListElement(rc, msg, type));
    }
}

void TaskXMLConfigParser::endElement(const char *name) {
    // The end of a param or rc element leaves the task open for more of them.
    if (strcmp(name, "task") == 0) current_ = nullptr;
}
