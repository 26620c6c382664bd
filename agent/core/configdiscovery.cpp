// The configuration discovery group and its element parser.
#include "configdiscovery.h"

#include "configmap.h"
#include "metadata.h"
#include "metric.h"
#include "regexpattern.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "subnodemanager.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"
#include "zrbstring.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// Constructing this object during static initialisation registers it for "config_discovery"
// elements, so no other code here has to set it up.
ConfigDiscoveryXMLConfigParser configDiscoveryXMLParser;

namespace {

// Constructing a std::string from a null pointer is undefined, so an absent text becomes "".
std::string textOr(const char *text) { return text ? text : ""; }

// ${NAME} references of the directory replaced, twice: a reference inside a replaced value
// is resolved too.
std::string substituteTwice(const char *text) {
    // If A holds "${B}" and B holds "/opt", "${A}/x" becomes "${B}/x" and then "/opt/x". A third
    // level would remain unresolved.
    if (!text) return {};
    char *once = Utilities::substituteEnvVars(text, nullptr, nullptr, true);
    char *twice = once ? Utilities::substituteEnvVars(once, nullptr, nullptr, true) : nullptr;
    // Falls back to the last result there is: the second pass, else the first, else the text as
    // given. The copy is made before both heap strings are freed.
    std::string out = twice ? twice : (once ? once : text);
    free(once);
    free(twice);
    // Substitution ends every line with "\n".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The caller receives a cell made with new and passes it on to the row; a null text gives an empty
// cell.
ResultMetric *utf8Cell(const Metric *metric, const char *text) {
    auto value = std::make_unique<UTF8String>();
    value->initFromUTF8String(text ? text : "");
    return new ResultMetric(metric, std::move(value));
}

} // namespace

// Optional arguments may be null and are stored as "". hasConfigVariable_ records whether the
// variable was given at all, which the stored text can no longer show. An empty directory or
// pattern later switches file discovery off.
ConfigDiscoveryQueryClass::ConfigDiscoveryQueryClass(const char *app, const char *ag, const char *subnodeType,
                                                     const char *affinity, const char *fileDiscoveryDirectory,
                                                     const char *fileDiscoveryPattern, const char *configFileVariable)
    : ResultsManager(app, ag, VY_CONFIG_DISCOVERY), subnodeType_(textOr(subnodeType)), affinity_(textOr(affinity)),
      groupName_(textOr(ag)), directory_(substituteTwice(fileDiscoveryDirectory)),
      pattern_(textOr(fileDiscoveryPattern)), configVariable_(textOr(configFileVariable)),
      hasConfigVariable_(configFileVariable != nullptr) {
    TRC1_SCOPE();
    // Without a product code the object is still built: the problem is traced and the validation
    // switch is not read.
    if (const char *pc = SVC1_GetEnv("ZRB_PRODUCT_CODE", nullptr)) {
        productCode_ = pc;
        const char *validate = SVC1_GetEnv("VEV_DP_VALIDATE_SUBNODE_DATA_COLLECTION", "FALSE");
        // "true" in any case turns validation on; "1" or "yes" does not.
        validate_ = strcasecmp(validate, "TRUE") == 0;
    } else {
        TRC1(TRC1_ERROR, "ZRB_PRODUCT_CODE not set in environment-- unable to collect subnode discovery data from config");
    }
}

// The labels are plain heap memory that no member releases by itself, so they are freed here.
ConfigDiscoveryQueryClass::~ConfigDiscoveryQueryClass() {
    freeSubnodeLabels(subnodeKeys_, subnodeCount_);
    subnodeKeys_ = nullptr;
    clearResultSet();
}

// Both the labels and the array holding them must come from malloc, and count must be the one
// delivered with the array.
void ConfigDiscoveryQueryClass::freeSubnodeLabels(char **labels, int count) {
    if (!labels) return;
    for (int i = 0; i < count; ++i) free(labels[i]);
    free(labels);
}

void ConfigDiscoveryQueryClass::printResults() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Instances and Values for ConfigDiscovery class");
    printResultInstances();
}

// The pointer refers to groupName_ and is good only as long as this object lives.
const char *ConfigDiscoveryQueryClass::getPerfObjectName() { return groupName_.c_str(); }

PERF_OBJECT_STATUS ConfigDiscoveryQueryClass::getPerfObjectStatus() { return getObjectStatus(); }

PERF_OBJECT_ERROR_CODE ConfigDiscoveryQueryClass::getPerfErrorCode() { return getErrorCode(); }

// Replaces the key list at each collection: the old labels go first, then the files are searched
// if a directory and a pattern are set, then the keys are read anew. The found files serve only
// the trace in this method; the keys come from getSubnodeKeys().
void ConfigDiscoveryQueryClass::refreshSnodesFromConfig() {
    TRC1_SCOPE();
    freeSubnodeLabels(subnodeKeys_, subnodeCount_);
    // Pointer and count are reset together, so that they never describe freed labels.
    subnodeKeys_ = nullptr;
    subnodeCount_ = 0;
    if (!directory_.empty() && !pattern_.empty()) {
        TRC1(TRC1_DETAIL, "File discovery in %s for files matching %s", directory_.c_str(), pattern_.c_str());
        RegExPattern pattern{ZRB::String(pattern_.c_str())};
        List found;
        // The last argument is null, not "", when no configuration variable was given.
        const int rc = Utilities::findMatchingFilesInDirectoryTree(
            directory_.c_str(), &pattern, &found, true, subnodeType_.c_str(),
            hasConfigVariable_ ? configVariable_.c_str() : nullptr);
        if (rc != 0) {
            // Tells a new failure from a repeated one: once 5 is remembered, another 5 gets the
            // WARNING text, while a 7 gets the ERROR text and is remembered instead.
            if (rc != lastFileDiscoveryError_) {
                TRC1(TRC1_ERROR, "ERROR: file discovery in dir %s failed: %d", directory_.c_str(), rc);
                lastFileDiscoveryError_ = rc;
            } else {
                TRC1(TRC1_ERROR, "WARNING: file discovery in dir %s failed again: %d", directory_.c_str(), rc);
            }
        } else {
            TRC1(TRC1_DETAIL, "Found the following profiles in %s", directory_.c_str());
            for (int i = 0; i < found.getCount(); ++i)
                TRC1(TRC1_DETAIL, "    %s", static_cast<ZRB::String *>(found.get(i))->c_str());
        }
        // The strings are deleted one by one through their real type, after a failed search as
        // well, since it may have added some before it stopped.
        for (int i = 0; i < found.getCount(); ++i) delete static_cast<ZRB::String *>(found.get(i));
    }
    // Runs whatever the file search returned, so subnodes known in other ways still get rows when
    // the directory cannot be read. The array belongs to this object until the next refresh or the
    // destructor.
    subnodeKeys_ = getSubnodeKeys(subnodeType_.c_str(), &subnodeCount_);
}

// Builds one row for each subnode key and one cell for each metric of the group, choosing the
// cell's text by the metric's name. The key list is refreshed first, so a row reflects the
// configuration at the time of collection.
void ConfigDiscoveryQueryClass::internalCollectData(const char *) {
    TRC1_SCOPE();
    refreshSnodesFromConfig();
    // Having no subnodes is reported through the error code, and no row is built.
    if (subnodeCount_ == 0) {
        setErrorCode(NO_INSTANCES_RETURNED);
        return;
    }
    setErrorCode(OBJECT_ACTIVE);
    AttributeGroupMeta *meta = getAttributeGroupMeta();
    // The name from the group's metadata comes first; the object's own application name is used
    // when there is no metadata or it names none.
    const char *appl = meta && meta->applName() ? meta->applName() : getApplicationName();
    // Counts the whole metric list, whatever the types; each row is measured against this number
    // before it is added.
    int expected = 0;
    for (Metric *m = getMetricList(); m; m = static_cast<Metric *>(m->getNextElement())) ++expected;

    for (int i = 0; i < subnodeCount_; ++i) {
        const char *key = subnodeKeys_[i];
        // The unique_ptr destroys a row that is not handed over at the end of the turn.
        auto row = std::make_unique<ResultInstance>("", expected);
        // Starts as an empty string, so the trace and the name cell read terminated text even if
        // no name is written.
        char msn[64] = "";
        SubnodeManager *manager = SubnodeManager::getSubnodeManager();
        manager->generateSubnodeManagedSystemName(appl, key, subnodeType_.c_str(), msn);
        // Without validation a node counts as online and the manager is not asked.
        bool online = true;
        if (validate_) {
            // The lock covers only the query; the answer is copied to online, and tracing happens
            // after the release.
            SubnodeManager::acquireLock();
            online = manager->subnodeIsActive(msn);
            SubnodeManager::releaseLock();
            // Despite the wording of the trace, the row is kept; the node appears with status
            // "OFFLINE".
            if (!online) TRC1(TRC1_ERROR, "Removing %s node, no valid data collection.", msn);
        }
        for (Metric *m = getMetricList(); m; m = static_cast<Metric *>(m->getNextElement())) {
            // A metric without a name is treated as "", matches none of the names below and gets
            // an empty cell.
            const char *name = m->getPortrexMetricName() ? m->getPortrexMetricName() : "";
            // No cell is made here although the metric was counted as expected. A row is complete
            // only when the whole list is STRING_DATA: with 9 metrics and one numeric, 8 cells
            // face 9 expected and the row is skipped.
            if (m->getRawMetricType() != STRING_DATA) {
                TRC1(TRC1_DETAIL, "Ignoring non-STRING_DATA metric %s found in Config Discovery class", name);
                continue;
            }
            ResultMetric *cell = nullptr;
            if (strcmp(name, SUBNODE_AFFINITY_PORTREX_NAME) == 0) {
                cell = utf8Cell(m, affinity_.c_str());
            } else if (strcmp(name, SUBNODE_TYPE_PORTREX_NAME) == 0) {
                cell = utf8Cell(m, subnodeType_.c_str());
            } else if (strcmp(name, SUBNODE_RESOURCE_PORTREX_NAME) == 0) {
                cell = new ResultMetric(m, key);
            } else if (strcmp(name, SUBNODE_VERSION_PORTREX_NAME) == 0) {
                cell = utf8Cell(m, agentVersion.c_str());
            } else if (strcmp(name, SUBNODE_KEY_PORTREX_NAME) == 0) {
                cell = utf8Cell(m, key);
            } else if (strcmp(name, SUBNODE_MSN_PORTREX_NAME) == 0) {
                cell = utf8Cell(m, msn);
            } else if (strcmp(name, SUBNODE_STATUS_PORTREX_NAME) == 0) {
                cell = utf8Cell(m, online ? "ONLINE" : "OFFLINE");
            } else if (strcmp(name, "Subnode_Config_File") == 0 || strcmp(name, "Subnode_Description") == 0) {
                // Looked up only for the two metrics that need it. Without a configuration
                // variable the path is null, and the cells become "Unknown" and "none".
                char *path = hasConfigVariable_
                                 ? getSubnodeConfigurationProperty(configVariable_.c_str(), subnodeType_.c_str(), key,
                                                                   false)
                                 : nullptr;
                if (strcmp(name, "Subnode_Config_File") == 0) {
                    cell = utf8Cell(m, path ? path : "Unknown");
                } else {
                    // The description is read from the subnode's own configuration file, so
                    // without a path there is nothing to search.
                    char *description = path ? Utilities::findKeyValueInFile("SubnodeDescription", path) : nullptr;
                    cell = utf8Cell(m, description ? description : "none");
                    free(description);
                }
                // Path and description are heap strings owned by this block, freed once the cell
                // has been built from them.
                free(path);
            } else {
                // An unfamiliar metric name still gets a cell, so the row keeps its full count.
                cell = new ResultMetric(m, "");
            }
            row->addMetric(cell);
        }
        // Only a complete row is added; release() then passes its ownership to the result set.
        if (static_cast<int>(row->getActualMetricCount()) == row->getExpectedMetricCount()) {
            addResultInstance(row.release());
        } else {
            TRC1(TRC1_ERROR, "Missing metrics. Skipping row. expected %d tokens, parsed %d.",
                 row->getExpectedMetricCount(), static_cast<int>(row->getActualMetricCount()));
        }
    }
}

// ---- the element parser

ConfigDiscoveryXMLConfigParser::ConfigDiscoveryXMLConfigParser() {
    // Its "metric" children reach it through the element's delegation.
    registerXMLConfigParser("config_discovery", this);
}

ConfigDiscoveryXMLConfigParser::~ConfigDiscoveryXMLConfigParser() = default;

// current_ carries the state between calls: a "config_discovery" tag creates the query class, the
// "metric" tags that follow add to it, and endElement() hands it on.
void ConfigDiscoveryXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "config_discovery") == 0) {
        const char *app = attributeOf(attributes, "app");
        const char *ag = attributeOf(attributes, "ag");
        const char *type = attributeOf(attributes, "subnode_type");
        const char *affinity = attributeOf(attributes, "subnode_affinity_value");
        // Replacing current_ here would destroy the outer element's query class together with the
        // metrics read so far.
        if (current_) {
            TRC1(TRC1_ERROR, "A config_discovery element inside config_discovery element %s is ignored",
                 current_->getAttributeGroup());
            return;
        }
        // app, ag and subnode_type must have text, while subnode_affinity_value only has to be
        // present: "" is accepted.
        if (!app || !*app || !ag || !*ag || !type || !*type || !affinity) {
            TRC1(TRC1_ERROR, "A config_discovery element needs app, ag, subnode_type and subnode_affinity_value: "
                             "element ignored");
            return;
        }
        // The three file discovery attributes are optional and go in as null when absent.
        current_ = std::make_unique<ConfigDiscoveryQueryClass>(
            app, ag, type, affinity, attributeOf(attributes, "file_discovery_dir"),
            attributeOf(attributes, "file_discovery_regex"), attributeOf(attributes, "file_discovery_conf_var"));
    } else if (strcmp(name, "metric") == 0) {
        // Also the case for the metrics of an element rejected above, since no query class was
        // created for them.
        if (!current_) {
            TRC1(TRC1_ERROR, "A metric element outside a config_discovery element is ignored");
            return;
        }
        auto *metric = new Metric();
        // The metric is filled from its attributes before it joins the query class, which holds it
        // from then on.
        XMLConfigParser::initializeMetric(metric, attributes);
        current_->addMetricObject(metric);
    }
}

// Only the end of an accepted element does anything; "metric" end tags and the end of a rejected
// element return at once.
void ConfigDiscoveryXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    if (strcmp(name, "config_discovery") != 0 || !current_) return;
    // current_ has to be empty after this, or the next config_discovery element would be ignored
    // as a nested one.
    addToGlobalQueryClassList(std::move(current_), "configuration discovery", trc1_fn_);
}
