// A client's 10,000-row dataResponse line parsed into its record (the decoding parser and
// CPCDataResponseXMLHandler, as the socket server does, copy of the line included), beside
// expat on the same line with a handler that keeps the same rows as strings.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string.h>

#include <string>
#include <vector>

#include "cpcxmlhandler.h"

namespace {

const std::string &responseLine() {
    static const std::string line = [] {
        std::string text = "<dataResponse id=\"7\"><attrGroup name=\"Group_1\"/>";
        for (int r = 0; r < 10000; ++r) {
            text += "<in><a v=\"host" + std::to_string(r) + "\"/><a v=\"" + std::to_string(r * 37) +
                    "\"/><a v=\"caf&#233; &amp; &lt;bar&gt;\"/><a v=\"/var/log/app" + std::to_string(r % 50) +
                    ".log\"/><a v=\"" + std::to_string(r % 7) + "\"/></in>";
        }
        text += "</dataResponse>";
        return text;
    }();
    return line;
}

void BM_AgentRecord(benchmark::State &state) {
    const std::string &line = responseLine();
    std::string buffer;
    for (auto _ : state) {
        buffer = line;
        CPCDataResponseXMLHandler record;
        DecodingParser parser(&record);
        if (!parser.parse(buffer.data())) state.SkipWithError("parse failed");
        if (record.getInstanceList()->getCount() != 10000) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(record.getInstanceList());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_AgentRecord)->Unit(benchmark::kMillisecond);

struct ExpatRows {
    std::vector<std::vector<std::string>> rows;
    bool inRow = false;
};

void XMLCALL expatStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto *rows = static_cast<ExpatRows *>(data);
    if (strcmp(name, "in") == 0) {
        rows->rows.emplace_back();
        rows->inRow = true;
    } else if (strcmp(name, "a") == 0 && rows->inRow) {
        for (int i = 0; attributes[i] != nullptr; i += 2)
            if (strcmp(attributes[i], "v") == 0) rows->rows.back().emplace_back(attributes[i + 1]);
    }
}

void XMLCALL expatEnd(void *data, const XML_Char *name) {
    if (strcmp(name, "in") == 0) static_cast<ExpatRows *>(data)->inRow = false;
}

void BM_Expat(benchmark::State &state) {
    const std::string &line = responseLine();
    for (auto _ : state) {
        ExpatRows rows;
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, &rows);
        XML_SetElementHandler(parser, expatStart, expatEnd);
        if (XML_Parse(parser, line.data(), static_cast<int>(line.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
        XML_ParserFree(parser);
        if (rows.rows.size() != 10000) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(rows.rows.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_Expat)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
