// The agent's XML parser against expat on a large agent description: many attribute groups
// ("ag") of "metric" elements with attributes, filter texts and references.  Both handlers
// do the same work: they see every element, every attribute and every text.
// BM_OwnBesideExpat runs the two in interleaved rounds (bench_interleaved.h) and fails when
// the two saw different elements or attributes.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_interleaved.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "hashmap.h"
#include "metadata.h"
#include "startup.h"
#include "xmlparser.h"
#include "ywn.h"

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

// ---- The agent description loaded through the agent's loader, beside expat over the same file

// The example description's head (up to its metadata) and its metadata groups copies times,
// each copy's groups and tables renamed with the copy's number, so that every group is a group
// of its own.  Written to a file, which both sides read.
std::string writeCopies(int copies) {
    std::ifstream in(PROJECT_SOURCE_DIR "/examples/agent.xml", std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string example = whole.str();
    const size_t open = example.find("<metadata>");
    const size_t close = example.find("</metadata>");
    if (open == std::string::npos || close == std::string::npos) return {};
    const std::string head = example.substr(0, open + strlen("<metadata>"));
    const std::string groups = example.substr(open + strlen("<metadata>"), close - open - strlen("<metadata>"));
    std::string doc = head;
    for (int copy = 0; copy < copies; ++copy) {
        const std::string suffix = "_" + std::to_string(copy);
        size_t from = 0;
        for (size_t at; (at = groups.find("<ag ", from)) != std::string::npos;) {
            const size_t end = groups.find('>', at);
            std::string tag = groups.substr(at, end - at);
            for (const char *attribute : {"name=\"", "table=\""}) {
                const size_t value = tag.find(attribute);
                if (value == std::string::npos) continue;
                tag.insert(tag.find('"', value + strlen(attribute)), suffix);
            }
            doc.append(groups, from, at - from);
            doc += tag;
            from = end;
        }
        doc.append(groups, from, std::string::npos);
    }
    doc += "</metadata>\n</agent>\n";
    char pattern[] = "/tmp/xmlparser_bench_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return {};
    ::close(fd);
    std::ofstream(pattern, std::ios::binary | std::ios::trunc) << doc;
    return pattern;
}

std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    return whole.str();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One load through initFromFile (read, parse, dispatch, the "appl" element's configuration
// and every group's metadata), in ns per group, or 0 when a group is missing; the groups are
// freed again outside the time.
double loadOnce(const std::string &path, int groups, const std::string &lastGroup) {
    const auto start = std::chrono::steady_clock::now();
    const bool read = initFromFile(path.c_str());
    const double seconds = secondsSince(start);
    const bool whole = read && metaMap.getCount() == groups && metaMap.get(lastGroup.c_str()) != nullptr;
    deleteAllAttributeGroupMeta();
    delete configMap;
    configMap = nullptr;
    // The allocator merges the freed small chunks at its next large request: that work is the
    // freeing's, asked for here (a large request of our own) so that it does not land in the
    // next load's time.  The memory stays the process's, as it would for a second load.
    void *volatile large = malloc(64 * 1024);
    free(large);
    return whole ? seconds * 1e9 / groups : 0;
}

// expat over the same file, read whole: every element, attribute and text seen, nothing kept.
double expatOnce(const std::string &path, int groups, long elements) {
    const auto start = std::chrono::steady_clock::now();
    const std::string doc = readWhole(path);
    Tally tally;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &tally);
    XML_SetElementHandler(parser, expatStart, expatEnd);
    XML_SetCharacterDataHandler(parser, expatText);
    const bool parsed = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    const double seconds = secondsSince(start);
    benchmark::DoNotOptimize(tally);
    return parsed && tally.elements == elements ? seconds * 1e9 / groups : 0;
}

// The argument is the number of copies of the example's 24 groups; the time per group must be
// the same at both sizes (linear), and the load no slower than expat's parse alone (ratio <= 1).
void BM_DescriptionLoadBesideExpat(benchmark::State &state) {
    const int copies = static_cast<int>(state.range(0));
    static const std::string home = [] {
        char pattern[] = "/tmp/xmlparser_bench_home_XXXXXX";
        const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
        mkdir((dir + "/config").c_str(), 0700);
        setenv("BRENLOWHOME", dir.c_str(), 1);
        return dir;
    }();
    TRC1_Set("ERROR > /dev/null");
    const std::string path = writeCopies(copies);
    if (path.empty()) {
        state.SkipWithError("the example description cannot be read");
        return;
    }
    // What both must see: the elements of the file (expat counts them once, outside the time).
    long elements = 0;
    {
        const std::string doc = readWhole(path);
        Tally tally;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &tally);
        XML_SetElementHandler(parser, expatStart, expatEnd);
        XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
        XML_ParserFree(parser);
        elements = tally.elements;
    }
    int perCopy = 0;
    {
        const std::string doc = readWhole(PROJECT_SOURCE_DIR "/examples/agent.xml");
        const size_t close = doc.find("</metadata>");
        for (size_t at = doc.find("<ag "); at < close; at = doc.find("<ag ", at + 1)) ++perCopy;
    }
    const int groups = perCopy * copies;
    // The last copy's first group.
    const std::string lastGroup = [&] {
        const std::string doc = readWhole(PROJECT_SOURCE_DIR "/examples/agent.xml");
        const size_t name = doc.find("name=\"", doc.find("<ag ")) + 6;
        return doc.substr(name, doc.find('"', name) - name) + "_" + std::to_string(copies - 1);
    }();
    bench::Interleaved result;
    int failed = 0;
    for (auto _ : state) {
        result = bench::interleave(
            bench::kInterleavedRounds,
            [&] {
                const double ns = loadOnce(path, groups, lastGroup);
                if (ns <= 0) ++failed;
                return ns;
            },
            [&] {
                const double ns = expatOnce(path, groups, elements);
                if (ns <= 0) ++failed;
                return ns;
            });
    }
    unlink(path.c_str());
    TRC1_Restore();
    bench::report(state, result, "ns_per_group", "expat_ns_per_group",
                  static_cast<size_t>(bench::kInterleavedRounds - failed));
    state.counters["groups"] = groups;
    state.counters["elements"] = static_cast<double>(elements);
    if (failed > 0) state.SkipWithError("a load missed groups or expat saw other elements");
}
BENCHMARK(BM_DescriptionLoadBesideExpat)->Arg(50)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
