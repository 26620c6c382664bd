// Feeds arbitrary bytes, as a CIM server's answer or an exported indication, to the CIM-XML
// reader with a cursor over attributes of every kind, and checks what the provider relies
// on: the parse ends, each row has one cell per attribute, and the error description and
// instance name are NUL-terminated texts.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cimxmlhandler.h"
#include "metric.h"
#include "resultinstance.h"

namespace {

[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "cimxml_fuzz: %s\n", what);
    abort();
}

struct Attributes {
    Attributes() {
        const std::pair<const char *, RAW_METRIC_TYPE> list[] = {
            {"Name", STRING_DATA}, {"Count", NUMERIC_DATA}, {"Big", NUMERIC_64BIT_DATA}, {"When", STRING_DATA},
            {"Up", STRING_DATA},   {"Rate", RATE_DATA}};
        for (const auto &entry : list) {
            auto *metric = new Metric();
            metric->setPortrexName(entry.first);
            metric->setMetricName(entry.first);
            metric->setRawMetricType(entry.second);
            if (!metrics.empty()) {
                metrics.back()->setNextElement(metric);
                metric->setPrevElement(metrics.back().get());
            }
            metrics.emplace_back(metric);
        }
    }
    std::vector<std::unique_ptr<Metric>> metrics;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Attributes attributes;
    ListCursor cursor(attributes.metrics.front().get());
    const int count = static_cast<int>(attributes.metrics.size());
    CIMXMLHandler handler(&cursor, count);
    parseCIMXML(reinterpret_cast<const char *>(data), size, &handler);
    if (strlen(handler.getInstanceName()) > size + 64) broken("instance name longer than the input allows");
    (void)strlen(handler.getErrorDescription());
    for (ResultInstance *row : handler.takeInstances()) {
        if (row->getActualMetricCount() != static_cast<uint32_t>(count)) broken("a row without one cell per attribute");
        delete row;
    }
    // Without a cursor no rows are made.
    CIMXMLHandler bare(nullptr, 0);
    parseCIMXML(reinterpret_cast<const char *>(data), size, &bare);
    if (bare.getInstanceCount() != 0) broken("rows without a cursor");
    return 0;
}
