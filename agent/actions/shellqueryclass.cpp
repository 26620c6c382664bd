/*
 * Collects rows of metrics by running a command, locally or over SSH, and cutting each line of its
 * output into one value per metric. The XML parser at the end builds a group from a script
 * element, adds its metrics and files, and hands it to the global list when the element closes. On
 * collection, internalCollectData runs the command under a time limit and feeds its lines to
 * parseLine, which stores complete rows. Commands that exceed the limit are parked in
 * outstanding_, which limits further runs and delays clean-up when the group is deleted. Subnode
 * copies repeat this with the command and settings of their own subnode.
 */
#include "shellqueryclass.h"

#include "commandwithtimeout.h"
#include "configmap.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "sshconnector.h"
#include "startup.h"
#include "stringtokenizer.h"
#include "threadstart.h"
#include "utf8string.h"
#include "utilities.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <thread>

// Its constructor registers it for the "script" element, so this one object has to exist before
// configuration is parsed.
ScriptXMLConfigParser scriptXMLConfigParser;

namespace {

const char *const kSshPropertyNames[] = {
    "SSH_USERID",      "SSH_PASSWORD",           "SSH_HOSTNAME",        "SSH_PORT",
    "SSH_AUTH_TYPE",   "SSH_PUB_KEYFILE",        "SSH_PRIV_KEYFILE",    "SSH_DISCONNECT_SESSION",
    "SSH_DELETE_FILE", "VEV_SSH_TEMP_DIRECTORY", "VEV_SSH_DEL_COMMAND", "VEV_DP_SCRIPT_USE_CONSOLE_CODEPAGE",
    "SSH_KNOWN_HOSTS_FILE"};

// The longest line of a script's output that is read whole as one row.
constexpr int kScriptLineLimit = 10240;

// Gives null both for a null group name and for a group that metaMap does not hold; callers pass
// that null on as "no type".
const char *subnodeTypeOfGroup(const char *group) {
    AttributeGroupMeta *meta = group != nullptr ? static_cast<AttributeGroupMeta *>(metaMap.get(group)) : nullptr;
    return meta != nullptr ? meta->subnodeType() : nullptr;
}

// Seconds a command may run: 30 when the variable is unset, otherwise at least 10. Text without a
// leading number reads as 0 in atoi and so gives 10, while "45" gives 45.
int readScriptTimeout() {
    TRC1_FUNCTION();
    const char *value = SVC1_GetEnv("VEV_DP_SCRIPT_TIMEOUT", nullptr);
    if (value == nullptr) {
        TRC1(TRC1_STATE, "script timeout not set, setting to default %d\n", 30);
        return 30;
    }
    const int seconds = atoi(value);
    if (seconds < 11) {
        TRC1(TRC1_STATE, "script timeout set to minimum %d\n", 10);
        return 10;
    }
    TRC1(TRC1_STATE, "script timeout for actions set to %d\n", seconds);
    return seconds;
}

// "TAB" stands for a tab character.
std::string delimiterText(const char *text) { return strcmp(text, "TAB") == 0 ? "\t" : text; }

// Deletes parked commands once they have all ended, then what they used (the connector of an
// SSH group); runs on a thread of its own so that a deleted group never waits for a hung command.
// Without a thread both are left as they are: a command still running may use them.
void reapLater(CommandWithTimeoutList *list, std::unique_ptr<SshConnector> connector) {
    TRC1_FUNCTION();
    // Ownership is given up before the thread is started. If the start fails, returning from here
    // then does not delete a connector that a running command may still use.
    SshConnector *used = connector.release();
    std::thread reaper = startThreadOrTrace("the thread that deletes a deleted group's parked commands", [list, used] {
        pthread_setname_np(pthread_self(), "cdp-reaper");
        while (list->reapAndCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The list goes before the connector, because its commands may refer to the connector.
        delete list;
        delete used;
    });
    if (reaper.joinable())
        reaper.detach();
    else
        TRC1(TRC1_ERROR, "The parked commands of a deleted group and what they use are left in memory");
}

} // namespace

// Releases with free(), so text held with this deleter must come from malloc or a relative such as
// strdup.
void ShellQueryClass::FreeText::operator()(char *p) const { free(p); }

// Removes at most two trailing line-end characters, enough for "\r\n"; "a\n\n\n" keeps one of its
// three. The text is shortened in place, and null is accepted.
void stripNewLine(char *line) {
    if (line == nullptr) return;
    size_t n = strlen(line);
    for (int i = 0; i < 2 && n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'); ++i) line[--n] = '\0';
}

// Builds the group as configured. rawCommand_ keeps the command before substitution, since each
// subnode copy substitutes it again with its own type and key; command_ is what this object runs.
ShellQueryClass::ShellQueryClass(const char *application, const char *attributeGroup, const char *command,
                                 const char *separator, const char *perfObjectName, bool utf8Input, bool ssh,
                                 bool multipleSpaceSeparator)
    : ResultsManager(application, attributeGroup, static_cast<VY_CLIENT_CLASS_TYPE>(ssh ? 20 : 5)),
      rawCommand_(command != nullptr ? command : ""), utf8Input_(utf8Input), ssh_(ssh),
      multipleSpaceSeparator_(multipleSpaceSeparator), perfObjectName_(perfObjectName != nullptr ? perfObjectName : ""),
      separator_(separator != nullptr ? separator : "") {
    TRC1_FUNCTION();
    runOnceInit();
    char *substituted = Utilities::substituteEnvVars(rawCommand_.c_str(), nullptr, nullptr, false);
    command_ = substituted != nullptr ? substituted : "";
    free(substituted);
    if (multipleSpaceSeparator_)
        TRC1(TRC1_ERROR, "attribute group %s parsing command <%s> treating multiple spaces as one.", attributeGroup,
             rawCommand_.c_str());
    scriptTimeout_ = readScriptTimeout();
    if (ssh_) {
        // Connectors are created under the process-wide sshLock, which addCommandFile takes as
        // well. A connector that failed is kept, because internalCollectData reads its error code
        // to report the cause.
        SVC1_GetLock(&sshLock);
        connector_ = std::make_unique<SshConnector>(this);
        SVC1_ReleaseLock(&sshLock);
        if (connector_->isFailed()) TRC1(TRC1_ERROR, "Error initializing SSH Connector class\n");
    }
    // Only the presence of the variable counts; its value is not looked at.
    if (SVC1_GetEnv("VEV_DP_SCRIPT_ALLOW_BLANK_VALUES", nullptr) != nullptr) {
        allowBlankValues_ = true;
        TRC1(TRC1_STATE, "Running script data collection in test mode which allows omitted elements.\n");
    }
}

// Makes the copy for one subnode. Settings and time-out come from the master, but command,
// connector and environment are made anew from the subnode's type and key. Parked commands are not
// taken over.
ShellQueryClass::ShellQueryClass(const ShellQueryClass *master, const char *subnodeKey)
    : ResultsManager(master, subnodeKey), rawCommand_(master->rawCommand_), utf8Input_(master->utf8Input_),
      ssh_(master->ssh_), multipleSpaceSeparator_(master->multipleSpaceSeparator_),
      perfObjectName_(master->perfObjectName_), separator_(master->separator_), scriptTimeout_(master->scriptTimeout_) {
    TRC1_FUNCTION();
    const char *type = subnodeTypeOfGroup(getAttributeGroup());
    char *substituted = Utilities::substituteEnvVars(rawCommand_.c_str(), type, subnodeKey, false);
    command_ = substituted != nullptr ? substituted : "";
    free(substituted);
    if (ssh_) {
        SVC1_GetLock(&sshLock);
        connector_ = std::make_unique<SshConnector>(this, type, subnodeKey);
        if (connector_->isFailed())
            TRC1(TRC1_ERROR, "Error initializing SSH Connector class\n");
        else if (master->connector_)
            connector_->addCommandFileList(*master->connector_);
        SVC1_ReleaseLock(&sshLock);
    } else {
        // Builds environmentText_ from the subnode's configuration, so that it is there before the
        // first command runs. The SSH branch passes type and key to the connector instead.
        reset();
    }
    allowBlankValues_ = SVC1_GetEnv("VEV_DP_SCRIPT_ALLOW_BLANK_VALUES", nullptr) != nullptr;
}

ShellQueryClass::~ShellQueryClass() {
    TRC1_FUNCTION();
    // With commands still running, list and connector move together to the reaper thread.
    // outstanding_ is then cleared and connector_ is empty, which turns the deletions below into
    // no-ops.
    if (outstanding_ != nullptr && outstanding_->reapAndCount() > 0) {
        // Commands that outlived their time-out may still use the connector.
        reapLater(outstanding_, std::move(connector_));
        outstanding_ = nullptr;
    }
    // Commands are deleted ahead of the connector they may refer to.
    delete outstanding_;
    connector_.reset();
    if (propertyNames_ != nullptr) {
        // The names were made with strdup in getPropertyNames, so each is freed here before the
        // list itself.
        for (int i = 0; i < propertyNames_->getCount(); ++i) free(propertyNames_->get(i));
        delete propertyNames_;
    }
    clearResultSet();
}

void ShellQueryClass::printResults() {
    TRC1_FUNCTION();
    if (TRC1_ON(TRC1_STATE)) {
        TRC1(TRC1_STATE, "Instances and Values for Shell class");
        printResultInstances();
    }
}

VYClientClass *ShellQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    return new ShellQueryClass(this, subnodeKey);
}

// Zero until a first command has timed out, since the list is created only then. Asking also
// reaps, so the call is more than a plain read.
int ShellQueryClass::getOutstandingCount() const {
    return outstanding_ != nullptr ? outstanding_->reapAndCount() : 0;
}

void ShellQueryClass::setPerfObjectStatus(PERF_OBJECT_STATUS status) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Object status being set to: %s", status == PERF_OBJECT_ACTIVE ? "PERF_OBJECT_ACTIVE"
                                                                                   : "PERF_OBJECT_INACTIVE");
    setObjectStatus(status);
}

void ShellQueryClass::setPerfErrorCode(PERF_OBJECT_ERROR_CODE code) {
    TRC1_FUNCTION();
    // The range test guards the index into the string table; a code outside it is traced as
    // UNKNOWN but still set.
    TRC1(TRC1_DETAIL, "Errror code being set to: %s",
         code >= 0 && code < PERF_OBJECT_ERROR_CODE_COUNT ? PERF_OBJECT_ERROR_CODE_STRING[code] : "UNKNOWN");
    setErrorCode(code);
}

void ShellQueryClass::addCommandFile(const char *name) {
    SVC1_GetLock(&sshLock);
    // Does nothing for a group without SSH or with a failed connector, so the parser can call it
    // for every File element.
    if (connector_ && !connector_->isFailed()) connector_->addCommandFile(name);
    SVC1_ReleaseLock(&sshLock);
}

// Refreshes what depends on the configuration: the environment text of a local subnode copy, or
// the settings of the SSH connector. A local master has neither, so only the base class part
// applies to it.
void ShellQueryClass::reset() {
    TRC1_FUNCTION();
    ResultsManager::reset();
    const char *type = subnodeTypeOfGroup(getAttributeGroup());
    const char *key = getSubnodeKey();
    if (!ssh_ && isSubnodeCopy()) {
        // The view is a clone made for this one call and is freed at once; the text built from it
        // is kept for later runs.
        HashMap *view = cloneConfigMap(key, type, false);
        environmentText_.reset(CommandWithTimeout::buildEnvString(view));
        freeConfigMapClone(view);
    } else if (ssh_ && connector_) {
        // An SSH copy whose group has no subnode type is reset like a master, with neither type
        // nor key.
        if (isSubnodeCopy() && type != nullptr) {
            char *index = ::getSubnodeIndex(SVC1_GetEnv("ZRB_PRODUCT_CODE", ""), key, type);
            connector_->resetConfig(type, key, index, true);
            free(index);
        } else {
            connector_->resetConfig(nullptr, nullptr, nullptr, true);
        }
    }
}

// Builds the list on the first call and returns the same one afterwards, so names that enter the
// configuration later do not appear. The object keeps ownership and callers must not free it. The
// mutex covers both the test and the assignment, so two threads cannot each build a list.
List *ShellQueryClass::getPropertyNames() {
    std::lock_guard<std::mutex> guard(propertyNamesMutex_);
    if (propertyNames_ != nullptr) return propertyNames_;
    List *names = new List();
    List *base = ResultsManager::getPropertyNames();
    // Base names are copied, not shared, because the destructor frees every entry of the list.
    for (int i = 0; base != nullptr && i < base->getCount(); ++i)
        names->add(strdup(static_cast<const char *>(base->get(i))));
    if (!ssh_ && isSubnodeCopy()) {
        HashMap *view = cloneConfigMap(getSubnodeKey(), subnodeTypeOfGroup(getAttributeGroup()), false);
        HashMapIterator it = view->iterator();
        while (it.hasNext()) {
            it.next();
            names->add(strdup(it.getKey()));
        }
        freeConfigMapClone(view);
    }
    if (ssh_)
        for (const char *n : kSshPropertyNames) names->add(strdup(n));
    propertyNames_ = names;
    return propertyNames_;
}

// Turns one line into a row and returns true when the row was stored. The metrics are visited in
// their configured order and each takes the next piece of the line, so their order must match the
// output. The line is changed in place and must not be null.
bool ShellQueryClass::parseLine(char *line) {
    TRC1_FUNCTION();
    stripNewLine(line);
    if (*line == '\0') {
        TRC1(TRC1_DETAIL, "the line is blank, skipping");
        return false;
    }
    StringTokenizer tokens(line, separator_.c_str(), true);
    const int expected = getMetricCount();
    auto *row = new ResultInstance("", expected);
    ListCursor cursor = getMetricCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *metric = static_cast<Metric *>(cursor.getCurrentElement());
        const char *value;
        // The first rule that fits decides: the whole remainder, then text up to the metric's own
        // end delimiter, then text up to the group separator, and last a fixed number of
        // characters. A size limit of 1 or more therefore overrides an end delimiter.
        if (metric->isRestOfRecord()) {
            value = tokens.c_str();
        } else if (metric->getSizeLimit() < 1 && metric->getEndDelimiter() != nullptr) {
            const std::string end = delimiterText(metric->getEndDelimiter());
            if (metric->getBeginDelimiter() != nullptr) {
                const std::string begin = delimiterText(metric->getBeginDelimiter());
                value = tokens.next(begin.c_str(), end.c_str());
            } else {
                value = tokens.next(end.c_str());
            }
        } else if (metric->getSizeLimit() < 1) {
            value = tokens.next();
        } else {
            value = tokens.next(static_cast<unsigned long>(metric->getSizeLimit()));
        }
        // Empty tokens between adjoining separators are passed over, so "a   b" with a blank as
        // separator fills two metrics. The replacement token is cut at the group separator, even
        // for a metric with a delimiter of its own.
        if (multipleSpaceSeparator_) {
            while (value != nullptr && *value == '\0') {
                TRC1(TRC1_DETAIL, "metric %s - parsing multi-space as space", metric->getPortrexMetricName());
                value = tokens.next();
            }
        }
        bool stop = false;
        // A missing token becomes an empty value. Normally the row ends there: with 4 metrics, 3
        // tokens plus one empty value make 4 and the row is kept, but 2 tokens plus one make 3 and
        // it is dropped. With allowBlankValues_ the loop goes on and fills all the rest.
        if (value == nullptr) {
            if (allowBlankValues_) {
                TRC1(TRC1_DETAIL, "Token was NULL, allowing infinite trailing values");
            } else {
                TRC1(TRC1_DETAIL, "Token was NULL, allowing one trailing value");
                stop = true;
            }
            value = "";
        }
        if (TRC1_ON(TRC1_DETAIL)) {
            TRC1(TRC1_DETAIL, "Token is: %s", value);
            TRC1_DUMP_BYTES("token", value, strlen(value));
        }
        const RAW_METRIC_TYPE type = metric->getRawMetricType();
        ResultMetric *cell;
        // These three types are kept as text, read as UTF-8 or ASCII according to utf8Input_; all
        // others go through parseNumericString.
        if (type == STRING_DATA || type == VALUE_CHANGED || type == PREVIOUS_STRING_DATA) {
            TRC1(TRC1_DETAIL, "metric %s is STRING_DATA/PREVIOUS_STRING_DATA/VALUE_CHANGED",
                 metric->getPortrexMetricName());
            auto text = std::make_unique<UTF8String>();
            if (utf8Input_)
                text->initFromUTF8String(value);
            else
                text->initFromASCIIString(value);
            cell = new ResultMetric(metric, std::move(text));
        } else {
            TRC1(TRC1_DETAIL, "metric %s is %s", metric->getPortrexMetricName(),
                 type == RATE_DATA ? "RATE_DATA" : "NUMERIC_DATA or PREVIOUS_NUMERIC_DATA");
            cell = parseNumericString(metric, value);
        }
        row->addMetric(cell);
        if (stop) break;
    }
    // Only a row with a cell for each metric is stored. addResultInstance then takes the row over,
    // while an incomplete one is deleted here.
    if (int(row->getActualMetricCount()) == expected) {
        addResultInstance(row);
        return true;
    }
    TRC1(TRC1_ERROR,
         "Missing metrics. Skipping row. Attribute group %s expected %d tokens, parsed %d. Input:<%s>, separator:<%s>",
         getAttributeGroup(), expected, int(row->getActualMetricCount()), line, separator_.c_str());
    delete row;
    return false;
}

// Runs the command once and stores its rows. Every path ends by parking the command or deleting
// it, except the early return for too many parked commands, which comes before one is created and
// leaves status and error code as they were.
void ShellQueryClass::internalCollectData(const char *) {
    TRC1_FUNCTION();
    if (outstanding_ != nullptr) {
        // Counting afresh each time lets collection resume by itself once enough parked commands
        // have ended.
        const int running = outstanding_->reapAndCount();
        if (running >= CommandWithTimeoutList::maxOutstanding) {
            TRC1(TRC1_ERROR,
                 "There are %d outstanding invocations of command \"%s\" which have not returned.  Disabling data "
                 "collection for this instance.  Collection will resume if these commands eventually complete.",
                 running, command_.c_str());
            return;
        }
    }
    SshConnector *connector = ssh_ ? connector_.get() : nullptr;
    auto *command = connector != nullptr
                        ? new CommandWithTimeout(connector, command_.c_str(), scriptTimeout_, environmentText_.get(), false)
                        : new CommandWithTimeout(command_.c_str(), scriptTimeout_, environmentText_.get());
    // Starts as a failure, so a command that is not run because of its connector reaches the error
    // branch below and reports the connector's code.
    int rc = -1;
    const int connectorCode = connector != nullptr ? connector->getErrorCode() : 0;
    // Only these three errors keep the command from running. After any other connector failure it
    // is still tried, so a later collection can succeed.
    const bool unusable = connector != nullptr && connector->isFailed() &&
                          (connectorCode == MISSING_LIBRARY || connectorCode == CALLBACK_REGISTRATION_ERROR ||
                           connectorCode == SUBNODE_NOT_FOUND_IN_CONFIG);
    if (!unusable) rc = command->runCommand();
    // A result of 1 means the time-out passed. The command may still be running, so it is parked
    // rather than deleted.
    if (rc == 1) {
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        setPerfErrorCode(TIMEOUT);
        if (outstanding_ == nullptr) outstanding_ = new CommandWithTimeoutList();
        outstanding_->park(command);
        return;
    }
    if (rc != 0) {
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        // Over SSH the cause is taken from the connector; for a local command it is derived from
        // the command's own status.
        if (connector != nullptr) {
            setPerfErrorCode(static_cast<PERF_OBJECT_ERROR_CODE>(connector->getErrorCode()));
        } else {
            TRC1(TRC1_ERROR, "popen FAILED!!!!!");
            switch (command->getStatus()) {
            case CWT_NOT_FOUND: setPerfErrorCode(SCRIPT_NOT_FOUND); break;
            case CWT_ACCESS_DENIED: setPerfErrorCode(ACCESS_DENIED); break;
            case CWT_LAUNCH_FAILED: setPerfErrorCode(SCRIPT_LAUNCH_ERROR); break;
            default: setPerfErrorCode(GENERIC_ERROR); break;
            }
        }
        delete command;
        return;
    }
    setPerfObjectStatus(PERF_OBJECT_ACTIVE);
    int rows = 0;
    // One buffer serves all lines, as parseLine is finished with a line before the next is read.
    // It is one byte longer than the length passed to the reader.
    std::string buffer(kScriptLineLimit + 1, '\0');
    while (command->getNextLineFromStdout(buffer.data(), kScriptLineLimit) != nullptr)
        if (parseLine(buffer.data())) ++rows;
    // Read after the output has been taken to its end and before the command is deleted.
    const int returnCode = command->getRC();
    delete command;
    if (connector != nullptr)
        setPerfErrorCode(static_cast<PERF_OBJECT_ERROR_CODE>(connector->getErrorCode()));
    else if (returnCode != 0)
        setPerfErrorCode(SCRIPT_NONZERO_RETURN);
    else
        setPerfErrorCode(rows == 0 ? NO_INSTANCES_RETURNED : OBJECT_ACTIVE);
}

// ---- the script element --------------------------------------------------------------------

ScriptXMLConfigParser::ScriptXMLConfigParser() { registerXMLConfigParser("script", this); }

// Frees a metric whose end element never came; a finished one belongs to its group and metric_ is
// null.
ScriptXMLConfigParser::~ScriptXMLConfigParser() { delete metric_; }

// Builds the group step by step: script creates current_, metric creates metric_, and the
// delimiter elements change that open metric. endElement passes both on.
void ScriptXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (strcmp(name, "script") == 0) {
        if (current_) {
            TRC1(TRC1_ERROR, "A script element inside script element %s is ignored", current_->getAttributeGroup());
            return;
        }
        // All five must be present, though an empty value passes. When one is missing current_
        // stays empty, so the elements inside this script are skipped as well.
        static const char *const required[] = {"app", "ag", "command", "separator", "name"};
        for (const char *r : required) {
            if (attributeOf(attributes, r) == nullptr) {
                TRC1(TRC1_ERROR, "A script element without its %s attribute is ignored (group %s)", r,
                     attributeOf(attributes, "ag") != nullptr ? attributeOf(attributes, "ag") : "");
                return;
            }
        }
        current_ = std::make_unique<ShellQueryClass>(
            attributeOf(attributes, "app"), attributeOf(attributes, "ag"), attributeOf(attributes, "command"),
            attributeOf(attributes, "separator"), attributeOf(attributes, "name"), getBoolean(attributes, "utf8_input"),
            getBoolean(attributes, "ssh"), getBoolean(attributes, "multipleSpaceSeparator"));
        return;
    }
    if (!current_) return;
    if (strcmp(name, "metric") == 0) {
        // Drops a metric that was opened but not closed, which would otherwise leak.
        delete metric_;
        metric_ = new Metric();
        initializeMetric(metric_, attributes);
    } else if (strcmp(name, "delimSpecial") == 0) {
        // metric_ is set only between the start and end of a metric element, so a delimiter
        // elsewhere has no effect.
        if (metric_ == nullptr) return;
        const char *value = attributeOf(attributes, "value");
        if (value != nullptr) metric_->setDelimiter(value);
        const int maxChars = getInteger(attributes, "maxChars");
        // Anything below 1 is stored as -1, which parseLine takes as no limit; 8 makes the metric
        // take 8 characters.
        metric_->setSizeLimit(maxChars < 1 ? -1 : maxChars);
        if (getBoolean(attributes, "isLast")) metric_->setRestOfRecord(true);
    } else if (strcmp(name, "delimString") == 0) {
        if (metric_ == nullptr) return;
        const char *begin = attributeOf(attributes, "begin");
        const char *end = attributeOf(attributes, "end");
        // An end delimiter is required, as parseLine looks at the begin delimiter only when there
        // is an end.
        if (end == nullptr) return;
        if (begin != nullptr)
            metric_->setDelimiter(begin, end);
        else
            metric_->setDelimiter(end);
    } else if (strcmp(name, "File") == 0) {
        const char *file = attributeOf(attributes, "Name");
        if (file != nullptr) current_->addCommandFile(file);
    }
}

void ScriptXMLConfigParser::endElement(const char *name) {
    TRC1_FUNCTION();
    if (!current_) return;
    if (strcmp(name, "metric") == 0 && metric_ != nullptr) {
        TRC1(TRC1_STATE, "Name:%s, len:%d, bdelim:%s, edelim:%s, limit:%d, isRest:%s\n", metric_->getPortrexMetricName(),
             int(metric_->getSize()), metric_->getBeginDelimiter() ? metric_->getBeginDelimiter() : "(null)",
             metric_->getEndDelimiter() ? metric_->getEndDelimiter() : "(null)", int(metric_->getSizeLimit()),
             metric_->isRestOfRecord() ? "true" : "false");
        // The group owns the metric from here on. Clearing metric_ keeps the next metric element
        // and the destructor from deleting it.
        current_->addMetricObject(metric_);
        metric_ = nullptr;
    } else if (strcmp(name, "script") == 0) {
        // The group is handed over only now, with all its metrics and files in place. current_ has
        // to be empty afterwards, or the next script element would be taken for a nested one.
        addToGlobalQueryClassList(std::move(current_), "script", trc1_fn_);
    }
}
