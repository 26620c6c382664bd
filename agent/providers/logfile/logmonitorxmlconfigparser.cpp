/*
 * Builds one LogMonitorQueryClass from each log_monitor element while the XML reader calls back.
 * startElement only saves the attributes, because the object also needs the text inside
 * mdl_stream, which arrives later through characters. Metrics that follow are attached to the
 * object, and endElement passes it on to the global query class list. The callbacks share member
 * state, so one element is handled at a time.
 */
#include "logmonitorqueryclass.h"

#include "configmap.h"
#include "cstringhelpers.h"
#include "logengine.h"
#include "metadata.h"
#include "metric.h"
#include "nvqemitter.h"
#include "resultmetric.h"
#include "rwgconfig.h"
#include "rwgformat.h"
#include "threadstart.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>


// ---- the "log_monitor" element ------------------------------------------------------------

LogMonitorXMLConfigParser::LogMonitorXMLConfigParser() { registerXMLConfigParser("log_monitor", this); }

LogMonitorXMLConfigParser::~LogMonitorXMLConfigParser() = default;

void LogMonitorXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "log_monitor") == 0) {
        current_.reset();
        inLogMonitor_ = true;
        inMdlStream_ = false;
        const char *application = attributeOf(attributes, "app");
        const char *group = attributeOf(attributes, "ag");
        // Presence is kept apart from the text, since characters refuses to build the object when
        // either attribute was missing.
        hasApplication_ = application != nullptr;
        hasGroup_ = group != nullptr;
        application_ = orEmpty(application);
        group_ = orEmpty(group);
        rwg_ = sameText(attributeOf(attributes, "use_rwg"), "true");
        sourceMapAttribute_ = hasGroup_ ? textOf(attributeOf(attributes, "sourceMapAttr")) : "";
        sourceDescMapAttribute_ = hasGroup_ ? textOf(attributeOf(attributes, "sourceDescMapAttr")) : "";
        faultlstCommand_ = textOf(attributeOf(attributes, "faultlst_command"));
        return;
    }
    if (!inLogMonitor_) return;
    if (strcmp(name, "mdl_stream") == 0) {
        inMdlStream_ = true;
    } else if (strcmp(name, "metric") == 0 && current_) {
        // A metric that comes before the mdl_stream text is skipped, because there is no object
        // yet to take it.
        auto *metric = new Metric();
        XMLConfigParser::initializeMetric(metric, attributes);
        current_->addMetricObject(metric);
    }
}

void LogMonitorXMLConfigParser::characters(const char *text) {
    TRC1_SCOPE();
    // The first usable piece of text creates the object and later pieces are ignored. A piece
    // rejected below leaves current_ null, so a later one can still create it.
    if (!inMdlStream_ || current_) return;
    if (!hasApplication_ || !hasGroup_ || !hasText(text)) {
        TRC1(TRC1_ERROR, "Do not have all the needed information to create the Log Monitor Class.");
        return;
    }
    current_ = std::make_unique<LogMonitorQueryClass>(application_.c_str(), group_.c_str(), text,
                                                      sourceMapAttribute_.c_str(), sourceDescMapAttribute_.c_str(),
                                                      rwg_, faultlstCommand_.c_str());
}

void LogMonitorXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    if (strcmp(name, "mdl_stream") == 0) {
        inMdlStream_ = false;
        return;
    }
    if (strcmp(name, "log_monitor") != 0) return;
    inLogMonitor_ = false;
    // Ownership moves to the list here. An element that never got usable stream text registers
    // nothing.
    if (current_) addToGlobalQueryClassList(std::move(current_), "log_monitor", trc1_fn_);
}
