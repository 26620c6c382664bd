// The expression parser and evaluator on arbitrary formula texts: every text is parsed
// through the agent's entry (a failed parse must free what it built), and a tree that
// results is evaluated on a fixture row of every cell kind, for a numeric, a text and a
// rate attribute and for a filter, over the three storage behaviours, with the history of
// the interval functions kept in a storage map and released at the end.
//
// Functions that reach the resolver are parsed but never evaluated: a fuzzer stays off
// the network.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "expression.h"
#include "hashmap.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "resultsmanager.h"
#include "utf8string.h"
#include "xmlconfigparser.h"
#include "ywn.h"

namespace {

struct Fixture {
    Fixture() : row("inst|1", 9) {
        names[0] = "a";
        names[1] = "b";
        names[2] = "big";
        names[3] = "u";
        names[4] = "d";
        names[5] = "nan";
        names[6] = "s";
        names[7] = "w";
        names[8] = "neg";
        for (int i = 0; i < 9; ++i) metrics[i].setPortrexName(names[i]);
        row.addMetric(new ResultMetric(&metrics[0], int32_t{7}));
        row.addMetric(new ResultMetric(&metrics[1], int32_t{INT32_MIN}));
        row.addMetric(new ResultMetric(&metrics[2], int64_t{INT64_MAX}));
        row.addMetric(new ResultMetric(&metrics[3], uint64_t{UINT64_MAX}));
        row.addMetric(new ResultMetric(&metrics[4], 1e300));
        row.addMetric(new ResultMetric(&metrics[5], std::nan("")));
        row.addMetric(new ResultMetric(&metrics[6], "text 12"));
        auto utf8 = std::make_unique<UTF8String>();
        utf8->initFromUTF8String("gr\xc3\xbc\xc3\x9f");
        row.addMetric(new ResultMetric(&metrics[7], std::move(utf8)));
        row.addMetric(new ResultMetric(&metrics[8], -2.5));
        numeric.setRawMetricType(NUMERIC_DATA);
        text.setRawMetricType(STRING_DATA);
        rate.setRawMetricType(RATE_DATA);
        numeric.setPortrexName("N");
        text.setPortrexName("T");
        rate.setPortrexName("R");
    }
    const char *names[9];
    Metric metrics[9];
    ResultInstance row;
    Metric numeric, text, rate;
};

bool reachesTheNetwork(const std::string &text) {
    return text.find("ipAddressToName") != std::string::npos || text.find("nameToIpAddress") != std::string::npos ||
           text.find("QVXhostAddress") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("ERROR > /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char *>(data), size); // stops at a NUL, as the scanner does
    std::unique_ptr<Expression> tree(XMLConfigParser::parseExpression(text.c_str()));
    if (!tree || reachesTheNetwork(text)) return 0;
    Metric *attributes[] = {nullptr, &fixture.numeric, &fixture.text, &fixture.rate};
    for (Metric *attribute : attributes) {
        auto *storage = new HashMap();
        for (int behaviour : {0, 0, 1, 2, 0}) {
            ExpressionData context;
            context.sampleTime = 1000 + behaviour;
            context.storageBehavior = static_cast<StorageBehavior>(behaviour);
            tree->calculate(attribute, &fixture.row, storage, &context);
            // Every getter reads every type.
            (void)tree->getInt();
            (void)tree->getInt64();
            (void)tree->getUInt64();
            (void)tree->getDouble();
            (void)tree->getBoolean();
            if (strlen(tree->getString()) > static_cast<size_t>(INT32_MAX)) abort();
            (void)tree->getList();
        }
        ResultsManager::deleteMetricStorage(storage);
    }
    return 0;
}
