/*
 * Take-action task definitions: the "task" element with its "param" and "rc" children, the
 * task model (TaskElement, TaskParameter) that builds a command line from the text of a take
 * action, and the two records of one take action (TaskRequest, TaskResult).
 *
 *   <task name="Restart" key="RESTART" command="restart.sh $SVC$">
 *     <param name="$SVC$" default="web" startDelim=" " endDelim=" " quote="false"/>
 *     <rc rc="1" msg="Service not found" type="WARNING"/>
 *   </task>
 *
 * A parameter's value is cut out of the action text between its delimiters and replaces the
 * placeholder in the command template.  Values are kept per call, so take actions of one task
 * running side by side never see each other's values.
 *
 * Quoting: a quoting parameter puts its value in double quotes.  When the line is handed to
 * a shell (QuoteFor::Shell) a quoted value reaches the command as the very text it was: $,
 * backtick, backslash and double quote are escaped inside the quotes, and ${NAME} references
 * are replaced in the task's own template and defaults only, never in values.  Handlers that
 * do not run a shell (QuoteFor::Handler) get the value with only its double quotes escaped
 * (and, for quote="doublequote", its backslashes).  Unquoted values go in as they are.
 */
#ifndef AGENT_ACTIONS_TASKELEMENT_H
#define AGENT_ACTIONS_TASKELEMENT_H

#include "list.h"
#include "returncode.h"
#include "xmlconfigparser.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Who receives the command line built from a task.
enum class QuoteFor {
    Handler, // a handler that does not run a shell
    Shell,   // /bin/sh (the default handler, remote shells)
};

class TaskParameter : public ListElement {
public:
    // quoteType: null, "true" or "doublequote" quote; any other text does not.
    // overlapText: "false" makes the start-delimiter search begin after the previous end
    // delimiter.  defaultText "<EMPTY_STRING>" is an empty text.
    TaskParameter(const char *name, const char *defaultText, const char *quoteType,
                  const char *startDelimiter, const char *endDelimiter, const char *overlapText);
    ~TaskParameter() override;

    const char *getParameterName() const { return name_.c_str(); }
    const char *getStartDelimiter() const { return start_.c_str(); }
    const char *getEndDelimiter() const { return end_.c_str(); }
    bool canOverlapPreviousDelimiter() const { return overlap_; }
    bool quotes() const { return quotes_; }
    // The default as it goes into a command line (in double quotes when the parameter quotes).
    const std::string &getDefaultValue() const { return default_; }

    // The stored form of a value taken from an action text: quoted and escaped for the
    // receiver, or the value itself for a parameter that does not quote.
    std::string quoteValue(const std::string &value, QuoteFor receiver) const;
    // Replaces every occurrence of the placeholder in text by value ("" for a value of four
    // double quotes, the quoted empty default); the search goes on after the inserted value.
    std::string placeValue(const std::string &text, const std::string &value) const;

    // A current value, for callers that keep one on the parameter (null: the default
    // applies).  getTaskCommand does not use it.
    void setCurrentValue(const char *value);
    void reset();
    std::string getParameterValue() const;

private:
    std::string name_;
    std::string start_;
    std::string end_;
    bool overlap_;
    std::string default_;
    std::optional<std::string> quoteType_;
    bool quotes_;
    mutable std::mutex currentMutex_;
    std::optional<std::string> current_;
};

class TaskElement : public ListElement {
public:
    TaskElement(const char *friendlyName, const char *taskName, const char *commandTemplate);
    ~TaskElement() override;

    TaskElement(const TaskElement &) = delete;
    TaskElement &operator=(const TaskElement &) = delete;

    const char *getTaskName() const { return taskName_.c_str(); }
    const char *getTaskFriendlyName() const { return friendlyName_.c_str(); }
    const char *getTaskTemplate() const { return template_.c_str(); }
    ListCursor getReturnCodeList() const { return ListCursor(rcHead_); }
    ListCursor getParameterList() const { return ListCursor(paramHead_); }
    // The element becomes the task's.
    void addReturnCode(ReturnCodeListElement *element);
    void addTaskParameter(TaskParameter *parameter);

    // The command line for the action text (the whole take-action command), or nullopt when
    // a parameter's start delimiter is missing.  For the shell, ${NAME} references of the
    // template and of defaults are replaced (the agent's installation paths only).
    std::optional<std::string> buildCommand(const char *actionText, QuoteFor receiver) const;
    // buildCommand for a handler as a malloc'd text, or null.
    char *getTaskCommand(const char *actionText) const;

private:
    std::string taskName_;
    std::string template_;
    std::string friendlyName_;
    ReturnCodeListElement *rcHead_ = nullptr;
    ReturnCodeListElement *rcTail_ = nullptr;
    TaskParameter *paramHead_ = nullptr;
    TaskParameter *paramTail_ = nullptr;
};

// One resolved take action.
class TaskRequest : public ListElement {
public:
    // returnCodes: the task's return-code chain (copied cursor), or null for none.
    TaskRequest(const char *taskName, const char *command, const ListCursor *returnCodes,
                const char *user);
    ~TaskRequest() override;

    const char *getTaskName() const { return taskName_.c_str(); }
    const char *getTaskCommand() const { return command_.c_str(); }
    const char *getTaskUser() const { return user_ ? user_->c_str() : nullptr; }
    ListCursor getReturnCodeList() const { return returnCodes_; }

private:
    std::string taskName_;
    std::string command_;
    ListCursor returnCodes_;
    std::optional<std::string> user_;
};

// The result of one take action.  The two lists (malloc'd texts; the i-th output belongs to
// the i-th instance) stay their creator's: freeTaskLists releases them and their texts.
class TaskResult : public ListElement {
public:
    TaskResult(const char *taskName, const char *message, RETURN_CODE returnCode,
               int applicationReturnCode);
    TaskResult(const char *taskName, const char *message, RETURN_CODE returnCode,
               int applicationReturnCode, List *instances, List *output);
    ~TaskResult() override;

    const char *getTaskName() const { return taskName_.c_str(); }
    const char *getTaskMessage() const { return message_.c_str(); }
    RETURN_CODE getTaskReturnCode() const { return returnCode_; }
    int getApplicationReturnCode() const { return applicationReturnCode_; }
    List *getTaskInstances() const { return instances_; }
    List *getTaskOutput() const { return output_; }

    // Frees every text of both lists and the lists themselves.
    void freeTaskLists();

private:
    std::string taskName_;
    std::string message_;
    RETURN_CODE returnCode_;
    int applicationReturnCode_;
    List *instances_ = nullptr;
    List *output_ = nullptr;
};

// Frees the texts of the list and the list (null is ignored).
void freeTextList(List *list);

// The "task" element parser (with its "param" and "rc" children).  Tasks go to the global
// task library.
class TaskXMLConfigParser : public XMLConfigParser {
public:
    TaskXMLConfigParser();
    ~TaskXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    TaskElement *current_ = nullptr;
};

#endif // AGENT_ACTIONS_TASKELEMENT_H
