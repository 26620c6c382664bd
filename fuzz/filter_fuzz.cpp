// Group filters in the "SQL-like" language come from the agent description (after ${NAME}
// substitution) and from filter groups.  Each input is parsed as one filter text and, when it
// parses, evaluated on a fixture row with a cell of every kind the language resolves; every
// trace class is on (into /dev/null), so that the traced texts and the tree dump run too.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "filterexpression.h"
#include "metric.h"
#include "resultinstance.h"
#include "utf8string.h"
#include "ywn.h"

namespace {

struct Fixture {
    Fixture() : row("row1", 0) {
        row.addMetric(new ResultMetric("Name", "name", STRING_DATA, "abc"));
        row.addMetric(new ResultMetric("Path", "path", STRING_DATA, "C:\\"));
        auto title = std::make_unique<UTF8String>();
        title->initFromUTF8String("it's");
        row.addMetric(new ResultMetric("Title", "title", STRING_DATA, std::move(title)));
        row.addMetric(new ResultMetric("Unset", "unset", STRING_DATA, std::make_unique<UTF8String>()));
        row.addMetric(new ResultMetric(metric(0, "Size"), int32_t{150}));
        row.addMetric(new ResultMetric(metric(1, "Big"), int64_t{5000000000}));
        row.addMetric(new ResultMetric(metric(2, "Huge"), uint64_t{0x8000000000000005ULL}));
        row.addMetric(new ResultMetric(metric(3, "Ratio"), 2.5));
        row.addMetric(new ResultMetric(metric(4, "Nan"), std::numeric_limits<double>::quiet_NaN()));
    }
    const Metric *metric(int index, const char *name) {
        metrics[index].setPortrexName(name);
        metrics[index].setMetricName(name);
        return &metrics[index];
    }
    Metric metrics[5];
    ResultInstance row;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("ALL > /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char *>(data), size);
    FilterExpression filter(text.c_str());
    const int32_t rowCount = static_cast<int32_t>(size) - 100;

    PERF_OBJECT_ERROR_CODE code = GENERIC_ERROR;
    const bool verdict = filter.evaluate(&fixture.row, &code, rowCount);
    if (!filter.isValid()) {
        // An invalid filter has no tree: it rejects the row and leaves the code alone.
        if (verdict || code != GENERIC_ERROR) abort();
        return 0;
    }
    if (code != OBJECT_ACTIVE && code != FILTER_SYNTAX_ERROR) abort();

    // Evaluation writes nothing into the tree: a second evaluation gives the same answer.
    PERF_OBJECT_ERROR_CODE again = GENERIC_ERROR;
    if (filter.evaluate(&fixture.row, &again, rowCount) != verdict || again != code) abort();
    if (filter.evaluate(nullptr, &again, rowCount)) abort();
    return 0;
}
