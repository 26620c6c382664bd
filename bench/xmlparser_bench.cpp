// The agent's XML parser against expat on a large agent description: many attribute groups
// ("ag") of "metric" elements with attributes, filter texts and references.  Both handlers
// do the same work: they see every element, every attribute and every text.
// BM_OwnBesideExpat runs the two in interleaved rounds (bench_interleaved.h) and fails when
// the two saw different elements or attributes.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_interleaved.h"
#include "hashmap.h"
#include "xmlparser.h"

namespace {

// About 4 MB: 2000 groups of 20 attributes each.
std::string makeDescription(int groups, int metricsPerGroup) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<agent>\n";
    doc += "  <repeatable_section name=\"SERVERS\"/>\n";
    doc += "  <appl name=\"KYZ\" nodeType=\"YZ\" hostName=\"host01\" version=\"06.30.00\" service=\"Sample agent\"/>\n";
    doc += "  <metadata>\n";
    for (int g = 0; g < groups; ++g) {
        const std::string group = "Group_" + std::to_string(g);
        doc += "    <!-- group " + std::to_string(g) + " -->\n";
        doc += "    <ag name=\"" + group + "\" help=\"Rows of " + group +
               " &amp; their owners\" objectType=\"" + std::to_string(g % 23) + "\" filterGrammar=\"SQL-like\">\n";
        for (int m = 0; m < metricsPerGroup; ++m) {
            const std::string metric = "Metric_" + std::to_string(m);
            doc += "      <metric name=\"" + metric + "\" type=\"" + (m % 3 == 0 ? "string" : "integer") +
                   "\" length=\"" + std::to_string(8 + m) + "\" key=\"" + (m == 0 ? "true" : "false") +
                   "\" scale=\"" + std::to_string(m % 4) + "\" help=\"The &quot;" + metric + "&quot; value &lt;" +
                   std::to_string(m) + "&gt;\"/>\n";
        }
        doc += "      <filter>Metric_1 &gt; 0 AND Metric_0 != &quot;idle&quot; AND Metric_2 &lt; " +
               std::to_string(g) + "</filter>\n";
        doc += "    </ag>\n";
    }
    doc += "  </metadata>\n</agent>\n";
    return doc;
}

const std::string &description() {
    static const std::string doc = makeDescription(2000, 20);
    return doc;
}

struct Tally {
    long elements = 0;
    long attributes = 0;
    long textBytes = 0;
    long touched = 0; // first bytes of names and values, so that nothing is skipped
};

// Shown beside the times, so that both sides are seen to do the same work.
void reportWork(benchmark::State &state, const Tally &tally) {
    state.counters["elements"] = static_cast<double>(tally.elements);
    state.counters["attributes"] = static_cast<double>(tally.attributes);
    state.counters["text_bytes"] = static_cast<double>(tally.textBytes);
}

class OwnHandler : public XMLHandler {
public:
    void startElement(const char *name, HashMap *attributes) override {
        ++tally.elements;
        tally.touched += name[0];
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            ++tally.attributes;
            tally.touched += it.getKey()[0] + static_cast<const char *>(it.getData())[0];
        }
    }
    void endElement(const char *name) override { tally.touched += name[0]; }
    void characters(const char *text) override { tally.textBytes += static_cast<long>(strlen(text)); }

    Tally tally;
};

void BM_OwnParser(benchmark::State &state) {
    const std::string &doc = description();
    std::vector<char> buffer(doc.size() + 1);
    for (auto _ : state) {
        // The parser works in place: each round parses a fresh copy, as the agent parses a
        // buffer it has just read.
        memcpy(buffer.data(), doc.c_str(), doc.size() + 1);
        OwnHandler handler;
        Parser parser(&handler);
        if (!parser.parse(buffer.data())) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(handler.tally);
        reportWork(state, handler.tally);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_OwnParser)->Unit(benchmark::kMillisecond);

void XMLCALL expatStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    Tally &tally = *static_cast<Tally *>(data);
    ++tally.elements;
    tally.touched += name[0];
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        ++tally.attributes;
        tally.touched += attributes[i][0] + attributes[i + 1][0];
    }
}

void XMLCALL expatEnd(void *data, const XML_Char *name) { static_cast<Tally *>(data)->touched += name[0]; }

void XMLCALL expatText(void *data, const XML_Char *, int length) { static_cast<Tally *>(data)->textBytes += length; }

void BM_Expat(benchmark::State &state) {
    const std::string &doc = description();
    for (auto _ : state) {
        Tally tally;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &tally);
        XML_SetElementHandler(parser, expatStart, expatEnd);
        XML_SetCharacterDataHandler(parser, expatText);
        if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
            state.SkipWithError("expat parse failed");
        }
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(tally);
        reportWork(state, tally);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Expat)->Unit(benchmark::kMillisecond);

double threadMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// One parse by the agent's parser of a fresh copy of the document: milliseconds of the
// thread's CPU time (the copy included, as the agent copies what it has read), 0 on failure.
double ownParse(const std::string &doc, std::vector<char> &buffer, Tally &tally) {
    const double start = threadMilliseconds();
    memcpy(buffer.data(), doc.c_str(), doc.size() + 1);
    OwnHandler handler;
    Parser parser(&handler);
    const bool ok = parser.parse(buffer.data());
    const double took = threadMilliseconds() - start;
    tally = handler.tally;
    return ok ? took : 0;
}

double expatParse(const std::string &doc, Tally &tally) {
    const double start = threadMilliseconds();
    tally = Tally();
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &tally);
    XML_SetElementHandler(parser, expatStart, expatEnd);
    XML_SetCharacterDataHandler(parser, expatText);
    const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok ? threadMilliseconds() - start : 0;
}

// Both side by side, one parse each a round, in the thread's CPU time: counters own_ms and
// expat_ms (medians with their least and greatest) and ratio, the median of the rounds'
// own / expat (goal <= 1: at least expat's speed).  Each round checks that both saw the same
// number of elements and attributes and the same first bytes of names and values.
void BM_OwnBesideExpat(benchmark::State &state) {
    const std::string &doc = description();
    std::vector<char> buffer(doc.size() + 1);
    constexpr int kRounds = 11;
    bench::Rounds rounds;
    Tally own, expat;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            double x, y;
            if (bench::oursFirst(round)) {
                x = ownParse(doc, buffer, own);
                y = expatParse(doc, expat);
            } else {
                y = expatParse(doc, expat);
                x = ownParse(doc, buffer, own);
            }
            if (x <= 0 || y <= 0) {
                state.SkipWithError(x <= 0 ? "parse failed" : "expat parse failed");
                return;
            }
            if (own.elements != expat.elements || own.attributes != expat.attributes || own.touched != expat.touched) {
                auto seen = [](const Tally &t) {
                    return std::to_string(t.elements) + " elements, " + std::to_string(t.attributes) +
                           " attributes, first bytes summing to " + std::to_string(t.touched);
                };
                state.SkipWithError(("the parsers saw different documents: " + seen(own) + " against " + seen(expat))
                                        .c_str());
                return;
            }
            rounds.add(x, y);
        }
    }
    bench::report(state, rounds.result(), "own_ms", "expat_ms", kRounds);
    reportWork(state, own);
    state.counters["expat_text_bytes"] = static_cast<double>(expat.textBytes);
}
BENCHMARK(BM_OwnBesideExpat)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
