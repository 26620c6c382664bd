/*
 * Publishes one row per listed node by copying what the file workers stored, and derives the
 * group's status from how many device-list files are loaded. The reset method probes for ICMP
 * sockets, finds the configuration file name and keeps, replaces or drops the PingConfigFile.
 * Collection and the status count then read that object under configLock_ and the nested map
 * locks. The stored error code steers the flow: a missing library ends reset early, and a socket
 * failure leaves no file object, so collection adds no rows. The parser at the end builds these
 * objects from the agent description and hands them to the global list.
 */
#include "pingqueryclass.h"

#include "configmap.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "vyclientclass.h"
#include "vyhelper.h"
#include "ywn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

PingXMLConfigParser pingXMLParser;

namespace {

const char kConfigFileProperty[] = "ZRB_NETMAN_HOTLIST_CONFIG_FILE";
// A source-side name equal to this text counts as not set.
const char kUnknownMetricName[] = "Unknown Metric Name";

// The name a ping attribute is recognised by: its source-side name when set, else its
// attribute name.
const char *recognisedName(const Metric *metric) {
    const char *source = metric->getMetricName();
    if (source && *source && strcmp(source, kUnknownMetricName) != 0) return source;
    return metric->getPortrexMetricName();
}

// Text holds malloc'd strings such as those from strdup, so they must go back through free, not
// delete.
struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

} // namespace

PingQueryClass::PingQueryClass(const char *application, const char *attributeGroup)
    : ResultsManager(application, attributeGroup, VY_PING), applicationName_(application ? application : ""),
      perfObjectName_(attributeGroup ? attributeGroup : "") {
    TRC1_SCOPE();
    // Recorded before reset runs, because reset returns early on MISSING_LIBRARY and so opens no
    // file and starts no worker.
    if (VYHelper::isVYLibraryRegistered(applicationName_.c_str()) == -1) {
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(MISSING_LIBRARY);
    }
    reset();
}

// Takes only the names from the master. The file object is not shared: reset finds the subnode key
// and looks up this copy's own file.
PingQueryClass::PingQueryClass(const PingQueryClass *master, const char *subnodeKey)
    : ResultsManager(master, subnodeKey), applicationName_(master->applicationName_),
      perfObjectName_(master->perfObjectName_) {
    TRC1_SCOPE();
    if (VYHelper::isVYLibraryRegistered(applicationName_.c_str()) == -1) {
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(MISSING_LIBRARY);
    }
    reset();
}

PingQueryClass::~PingQueryClass() {
    TRC1_SCOPE();
    {
        // Destroys the file object, which stops its worker, while this object is still whole.
        // Leaving it to member destruction would destroy configLock_ first, as it is declared
        // after pingConfig_.
        std::lock_guard<std::mutex> guard(configLock_);
        pingConfig_.reset();
    }
    acquireResultsLock();
    clearResultSet();
    releaseResultsLock();
}

void PingQueryClass::printResults() {
    TRC1_SCOPE();
    if (TRC1_ON(TRC1_STATE)) {
        TRC1_ALWAYS("Instances and Values for Ping class");
        printResultInstances();
    }
}

VYClientClass *PingQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    TRC1_SCOPE();
    return new PingQueryClass(this, subnodeKey);
}

void PingQueryClass::reset() {
    TRC1_SCOPE();
    ResultsManager::reset();
    if (VYHelper::getLoadStatus() != 1 || getErrorCode() == MISSING_LIBRARY) return;

    {
        // Whether raw sockets open at all: the agent needs root or CAP_NET_RAW.
        Ping probe;
        // Both families are tried before judging, so each failure gets its own trace line. One
        // working family is enough to go on.
        const bool v4 = probe.initV4() == 1;
        const bool v6 = probe.initV6() == 1;
        if (!v4) TRC1_ALWAYS("Failed to open IP V4 ICMP socket.");
        if (!v6) TRC1_ALWAYS("Failed to open IP V6 ICMP socket.");
        if (v4 || v6) {
            // Lifts only an earlier socket failure. Without this the code would stick, since
            // setPerformanceObjectStatus returns at once on it. Other codes are left for that
            // method to work out again.
            if (getErrorCode() == ICMP_SOCKETS_FAILED) {
                setObjectStatus(PERF_OBJECT_ACTIVE);
                setErrorCode(OBJECT_ACTIVE);
            }
        } else {
            setObjectStatus(PERF_OBJECT_INACTIVE);
            setErrorCode(ICMP_SOCKETS_FAILED);
        }
    }

    // Stays null when no name is found, and PingConfigFile then chooses its default file.
    Text name;
    const char *subnodeKey = getSubnodeKey();
    if (!subnodeKey) {
        // The environment value is duplicated because Text frees what it holds.
        if (configMap) name.reset(getConfigurationProperty(kConfigFileProperty));
        else if (const char *value = SVC1_GetEnv(kConfigFileProperty, nullptr)) name.reset(strdup(value));
    } else {
        Text productCode(getConfigurationProperty("ZRB_PRODUCT_CODE"));
        AttributeGroupMeta *meta = getAttributeGroupMeta();
        const char *type = meta ? meta->subnodeType() : nullptr;
        // Without a product code or a subnode type there is nothing to look up, so the subnode
        // uses the default file.
        if (productCode && type) {
            Text index(getSubnodeIndex(productCode.get(), subnodeKey, type));
            name.reset(getSubnodeConfigurationVariable(productCode.get(), type, kConfigFileProperty, index.get()));
        }
    }

    {
        std::lock_guard<std::mutex> guard(configLock_);
        // A null name never replaces an existing file object; the one in use stays.
        if (pingConfig_ && name) {
            const char *input = pingConfig_->getInputFileName();
            const char *full = pingConfig_->getFullFileName();
            // Compares with the name as it was given, so an unchanged relative name does not cause
            // a reload. Only when no input name is kept is the full name compared.
            const bool changed = input ? strcmp(input, name.get()) != 0 : (!full || strcmp(full, name.get()) != 0);
            if (changed) {
                TRC1(TRC1_STATE, "Ping configuration file changes to %s", name.get());
                pingConfig_.reset();
            }
        }
        if (getErrorCode() != ICMP_SOCKETS_FAILED) {
            if (!pingConfig_) {
                pingConfig_ = std::make_unique<PingConfigFile>(name.get());
                pingConfig_->start();
            }
            pingConfig_->reset();
            // Read after the file's own reset, which loads the settings, so a changed interval
            // takes effect in the same pass.
            setRefreshInterval(pingConfig_->getRefreshInterval());
        } else {
            // Without a socket the file object goes too, which ends its workers.
            pingConfig_.reset();
        }
    }
    // Must stay outside the block above: this call locks configLock_ itself, and a std::mutex
    // locked twice by one thread can deadlock.
    setPerformanceObjectStatus();
}

void PingQueryClass::setPerformanceObjectStatus() {
    TRC1_SCOPE();
    // These two codes are decided elsewhere and must not be overwritten by a file count.
    if (getErrorCode() == ICMP_SOCKETS_FAILED || getErrorCode() == MISSING_LIBRARY) return;
    // The configuration lock keeps a reset on another thread from deleting the file while it
    // is counted.
    std::lock_guard<std::mutex> guard(configLock_);
    PingConfigFile *config = pingConfig_.get();
    if (!config) return;
    std::lock_guard<std::recursive_mutex> mapGuard(config->getMapUpdateLock());
    const PingConfigFile::EntryMap *files = config->getEntryMap();
    if (!files) {
        const int error = errno;
        TRC1(TRC1_DETAIL, "Note: Managed Node List configuration file %s open failed, ErrorText <%s>",
             config->getInputFileName() ? config->getInputFileName() : "", strerror(error));
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(PING_FILE_DOES_NOT_EXIST);
        return;
    }
    // With three files listed and two loaded, the group is active with
    // PING_DEVICE_LIST_FILE_MISSING; with three loaded it is OBJECT_ACTIVE. A configuration file
    // that lists nothing gives 0 of 0 and ends as NO_PING_DEVICE_FILES. A loaded file without
    // nodes still counts as read, because its map exists.
    int listed = 0, read = 0;
    for (const auto &[entry, file] : *files) {
        ++listed;
        std::lock_guard<std::recursive_mutex> fileGuard(file->getMapUpdateLock());
        if (file->hasEntryMap()) ++read;
    }
    if (read == 0) {
        TRC1(TRC1_DETAIL, "No device listing files were loaded");
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(NO_PING_DEVICE_FILES);
        return;
    }
    setObjectStatus(PERF_OBJECT_ACTIVE);
    setErrorCode(read == listed ? OBJECT_ACTIVE : PING_DEVICE_LIST_FILE_MISSING);
    TRC1(TRC1_STATE, "Loaded %d of %d device listing files", read, listed);
}

void PingQueryClass::internalCollectData(const char *) {
    TRC1_SCOPE();
    {
        std::lock_guard<std::mutex> guard(configLock_);
        PingConfigFile *config = pingConfig_.get();
        // Leaves status and error code as reset set them.
        if (!config) return;
        // Held for the whole walk, so the worker cannot remove a device-list file while its rows
        // are copied.
        std::lock_guard<std::recursive_mutex> mapGuard(config->getMapUpdateLock());
        if (const PingConfigFile::EntryMap *files = config->getEntryMap()) {
            for (const auto &[entryText, file] : *files) {
                // Released at the end of each turn, so only one device-list file is locked at a
                // time.
                std::lock_guard<std::recursive_mutex> fileGuard(file->getMapUpdateLock());
                const PingDeviceFile::EntryMap *nodes = file->getEntryMap();
                if (!nodes) continue;
                std::string description;
                if (const char *label = file->getLabel()) {
                    description = label;
                } else {
                    const char *input = file->getInputFileName();
                    description = input ? input : "";
                    // Cuts at the first dot, not the last: "site.a.txt" becomes "site".
                    const size_t dot = description.find('.');
                    if (dot != std::string::npos) description.resize(dot);
                }
                for (const auto &[nodeName, node] : *nodes) {
                    if (!node) continue;
                    auto row = std::make_unique<ResultInstance>("", getMetricCount());
                    ListCursor metrics = getMetricCursor();
                    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
                        auto *metric = static_cast<Metric *>(metrics.getCurrentElement());
                        if (metric->getMetricType() != 0) continue;
                        const char *name = recognisedName(metric);
                        ResultMetric *cell = nullptr;
                        // The address and host name are null while unresolved, and that null is
                        // passed to the cell. The casts below fix the integer width: 64 bits for
                        // the response time, 32 for the status.
                        if (strcmp(name, "Address") == 0)
                            cell = new ResultMetric(metric, node->getAddrString());
                        else if (strcmp(name, "Device_Entry") == 0)
                            cell = new ResultMetric(metric, nodeName.c_str());
                        else if (strcmp(name, "Current_Response_Time") == 0)
                            cell = new ResultMetric(metric, static_cast<int64_t>(node->getCurrRespTime()));
                        else if (strcmp(name, "Name") == 0)
                            cell = new ResultMetric(metric, node->getHostName());
                        else if (strcmp(name, "Node_Description") == 0)
                            cell = new ResultMetric(metric, description.c_str());
                        else if (strcmp(name, "Node_Status") == 0)
                            cell = new ResultMetric(metric, static_cast<int32_t>(node->getStatus()));
                        else if (strcmp(name, "Node_Type") == 0)
                            cell = new ResultMetric(metric, int32_t{1});
                        else if (strcmp(name, "Status_Timestamp") == 0)
                            cell = new ResultMetric(metric, node->getTimeStamp());
                        if (cell) row->addMetric(cell);
                    }
                    // The row belongs to the unique_ptr until this point and is then handed over.
                    addResultInstance(row.release());
                }
            }
        }
    }
    // Called after configLock_ is released, as in reset. Counting again here shows files lost or
    // regained since the last reset.
    setPerformanceObjectStatus();
}

List *PingQueryClass::getPropertyNames() {
    TRC1_SCOPE();
    List *names = ResultsManager::getPropertyNames();
    if (!names) return names;
    // The flag is per object, so repeated calls do not append the names again. A null list returns
    // before the flag is used, which leaves a later call free to add them.
    std::call_once(propertyNamesOnce_, [names] {
        for (const char *name :
             {kConfigFileProperty, "VEV_ICMP_PING_TIMEOUT", "VEV_ICMP_PING_ASYNC", "VEV_ICMP_PING_BURST",
              "VEV_ICMP_PING_BURST_DELAY", "VEV_ICMP_PING_REFRESH_INTERVAL", "VEV_ICMP_PING_MIN_INTERVAL_DELAY"})
            names->add(strdup(name));
    });
    return names;
}

// ---- the "ping" element -------------------------------------------------------------------

PingXMLConfigParser::PingXMLConfigParser() { registerXMLConfigParser("ping", this); }

PingXMLConfigParser::~PingXMLConfigParser() = default;

void PingXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "ping") == 0) {
        const char *group =
            newGroupName(attributes, "ping", current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        // Without a group name no object is started, and current_ keeps its value.
        if (!group) return;
        // The constructor runs reset, so the configuration file may be read and its worker started
        // before the first metric is added.
        current_ = std::make_unique<PingQueryClass>(attributeOf(attributes, "app"), group);
        return;
    }
    // A metric element counts only while a ping element is open.
    if (strcmp(name, "metric") == 0 && current_) {
        auto *metric = new Metric();
        XMLConfigParser::initializeMetric(metric, attributes);
        current_->addMetricObject(metric);
    }
}

void PingXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    // End tags of nested elements must not finish the object; only the closing ping tag hands it
    // over.
    if (strcmp(name, "ping") != 0 || !current_) return;
    addToGlobalQueryClassList(std::move(current_), "ping", trc1_fn_);
}
