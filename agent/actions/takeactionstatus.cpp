/*
 * Turns the result of a take action into event rows. sendTaskEvent splits a result by its output
 * entries, and sendTaskEventWithOutput builds one row for each by walking the group's metrics and
 * choosing the value by metric name. The column table and that chain of names have to agree, since
 * the constructor creates the attributes from the table. Rows leave through sendEventData, and a
 * collection request adds none.
 */
#include "takeactionstatus.h"

#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "taskelement.h"
#include "utf8string.h"
#include "ywn.h"

#include <cstring>
#include <memory>

// A new column needs an entry here and a branch with exactly the same name in
// sendTaskEventWithOutput; without the branch its cell is left out of the row.
const StatusColumn TakeActionStatus::TS_METRICS[] = {
    {"Action_Name", "TSKNAME", STRING_DATA, 256},
    {"Action_Status", "TSKSTAT", NUMERIC_DATA, 4},
    {"Action_App_Return_Code", "TSKAPRC", NUMERIC_DATA, 4},
    {"Action_Message", "TSKMSGE", STRING_DATA, 256},
    {"Action_Instance", "TSKINST", STRING_DATA, 1024},
    {"Action_Results", "TSKOUTP", STRING_DATA, 1024},
    {"Action_Command", "TSKCMND", STRING_DATA, 512},
    {"Action_Node", "TSKORGN", STRING_DATA, 32},
    {"Action_Subnode", "TSKSBND", STRING_DATA, 28},
    {"Action_ID", "TSKID", NUMERIC_DATA, 4},
    {"Action_Type", "TSKTYPE", NUMERIC_DATA, 4},
    {"Action_Owner", "TSKOWNR", STRING_DATA, 256},
};
// The header declares the array without a size, so the count has to be worked out here, where the
// entries are known: twelve at present.
const int TakeActionStatus::TS_METRIC_COUNT = sizeof TS_METRICS / sizeof TS_METRICS[0];

namespace {

// Keeps null apart from the empty string: null makes a cell without a value, "" makes a cell with
// an empty text.
ResultMetric *textCell(const Metric *metric, const char *text) {
    if (!text) return new ResultMetric(metric, static_cast<const char *>(nullptr)); // "No value"
    auto value = std::make_unique<UTF8String>();
    value->initFromUTF8String(text);
    return new ResultMetric(metric, std::move(value));
}

} // namespace

TakeActionStatus::TakeActionStatus(const char *applicationName, const char *groupName, AttributeGroupMeta *meta)
    : AgentStatusGroup(applicationName, groupName, VY_INTERNAL) {
    TRC1_SCOPE();
    // The attributes come first and the event flag after them, so the flag set here is the one
    // that holds when the constructor ends.
    addStatusAttributes(this, TS_METRICS, TS_METRIC_COUNT, meta, false);
    setPureEventBased(true);
    setThreadPoolEligible(false);
}

TakeActionStatus::~TakeActionStatus() = default;

void TakeActionStatus::start() {
    // The base class starts first so that the flag set afterwards overrides whatever that start
    // made of it.
    ResultsManager::start();
    setPureEventBased(true);
}

void TakeActionStatus::printResults() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Instances and Values for Task query class");
    printResultInstances();
}

void TakeActionStatus::internalCollectData(const char * /*requestId*/) {
    TRC1_FUNCTION();
    if (isPureEventBased())
        TRC1(TRC1_DETAIL, "internalCollectData was called for event table %s.", getAttributeGroup());
}

// Pairs outputs and instances by position. Three output lines with two instances give three
// events, the last with an empty instance; no output gives one event with both texts empty. A null
// result sends nothing. The lists still belong to the result afterwards.
void TakeActionStatus::sendTaskEvent(const char *command, TaskResult *result, int taskId, const char *targetName,
                                     const char *subnodeKey, const char *owner) {
    TRC1_SCOPE();
    if (!result) return;
    List *output = result->getTaskOutput();
    List *instances = result->getTaskInstances();
    if (output && output->getCount() > 0) {
        for (int i = 0; i < output->getCount(); ++i) {
            const char *instance =
                instances && i < instances->getCount() ? static_cast<const char *>(instances->get(i)) : "";
            sendTaskEventWithOutput(command, result, instance, static_cast<const char *>(output->get(i)), taskId,
                                    targetName, subnodeKey, owner);
        }
    } else {
        sendTaskEventWithOutput(command, result, "", "", taskId, targetName, subnodeKey, owner);
    }
}

void TakeActionStatus::sendTaskEventWithOutput(const char *command, TaskResult *result, const char *instanceName,
                                               const char *output, int taskId, const char *targetName,
                                               const char *subnodeKey, const char *owner) {
    TRC1_SCOPE();
    auto *row = new ResultInstance("", getMetricCount());
    ListCursor cursor = getMetricCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *metric = static_cast<Metric *>(cursor.getCurrentElement());
        const char *name = metric->getPortrexMetricName();
        TRC1(TRC1_DETAIL, "Dealing with metric %s", name ? name : "");
        if (!name) continue;
        // Stays null for a metric whose name matches no branch, and such a metric adds no cell.
        // Among the texts passed in, subnodeKey alone goes through without a fallback to "", so a
        // target that is no subnode shows no value there. Action_Type is 1 in every row.
        ResultMetric *cell = nullptr;
        if (strcmp(name, "Action_Name") == 0) cell = textCell(metric, result->getTaskName());
        else if (strcmp(name, "Action_Status") == 0)
            cell = new ResultMetric(metric, static_cast<int32_t>(result->getTaskReturnCode()));
        else if (strcmp(name, "Action_App_Return_Code") == 0)
            cell = new ResultMetric(metric, static_cast<int32_t>(result->getApplicationReturnCode()));
        else if (strcmp(name, "Action_Message") == 0) cell = textCell(metric, result->getTaskMessage());
        else if (strcmp(name, "Action_Instance") == 0) cell = textCell(metric, instanceName ? instanceName : "");
        else if (strcmp(name, "Action_Results") == 0) cell = textCell(metric, output ? output : "");
        else if (strcmp(name, "Action_Command") == 0) cell = textCell(metric, command ? command : "");
        else if (strcmp(name, "Action_Node") == 0) cell = textCell(metric, targetName ? targetName : "");
        else if (strcmp(name, "Action_Subnode") == 0) cell = textCell(metric, subnodeKey);
        else if (strcmp(name, "Action_ID") == 0) cell = new ResultMetric(metric, static_cast<int32_t>(taskId));
        else if (strcmp(name, "Action_Type") == 0) cell = new ResultMetric(metric, static_cast<int32_t>(1));
        else if (strcmp(name, "Action_Owner") == 0) cell = textCell(metric, owner ? owner : "");
        if (cell) row->addMetric(cell);
    }
    // The event road owns the row from here on.
    sendEventData(row, true, static_cast<StorageBehavior>(0));
}
