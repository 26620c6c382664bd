// The configuration tool's silent run without its file writes: reading a response file of N
// instances of a repeatable section ("SITE_URL.sI=..."), merging them with the description's
// defaults into the instance configuration, checking the values as the console would, and
// the stream form the store writes; and the -g reader that turns that stream back into
// response-file lines.  Both must grow linearly with N: the complexity fits say so.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "pxj_config.h"
#include "xc_builder.h"
#include "xc_model.h"
#include "xc_rsp.h"
#include "xc_stream.h"
#include "ywn.h"

namespace {

const char kDescription[] =
    "<agent><id>07</id><productName>P</productName>"
    "<section name='WM'><property name='WM_PORT' type='numeric' defaultValue='1920'/>"
    "<property name='WM_LEVEL' type='restricted' defaultValue='info'><values><value name='info'><label>Info</label></value>"
    "<value name='debug'><label>Debug</label></value></values></property></section>"
    "<section name='SITE'><repeatable><sectionLabel>Sites</sectionLabel><idLabel>Site</idLabel></repeatable>"
    "<property name='SITE_URL' type='string' required='true'/>"
    "<property name='SITE_WAIT' type='numeric' defaultValue='30'/></section></agent>";

// A private folder for the program's run, removed at exit.
const std::string &benchDir() {
    static const std::string *dir = [] {
        char pattern[] = "/tmp/silentmerge_bench_XXXXXX";
        auto *d = new std::string(mkdtemp(pattern) ? pattern : "/tmp");
        std::atexit([] { std::system(("rm -rf '" + benchDir() + "'").c_str()); });
        return d;
    }();
    return *dir;
}

// Writes the description and a response file of n instances of the repeatable section;
// gives the description's path and sets rsp to the response file's.
std::string writeInputs(int n, const char *rspName, std::string &rsp) {
    const std::string description = benchDir() + "/desc.xml";
    rsp = benchDir() + "/" + rspName;
    std::ofstream(description, std::ios::trunc) << kDescription;
    std::ofstream out(rsp, std::ios::trunc);
    out << "WM_PORT=1921\n";
    for (int i = 0; i < n; ++i) out << "SITE_URL.s" << i << "=http://site" << i << ".example:8080/\n";
    return description;
}

void BM_SilentMergeOfRepeatableInstances(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::string rsp;
    const std::string description = writeInputs(n, "merge.rsp", rsp);
    TRC1_Set("ERROR > /dev/null");
    ExtendedAgent agent;
    if (buildXCXmlData(PXJ::String(description.c_str()), &agent, true) != 0) {
        state.SkipWithError("the description did not build");
        return;
    }
    for (auto _ : state) {
        ConfigRspMetaDataList list;
        PXJ::AgentConfig config;
        std::string problem, stream;
        if (getResFileData(rsp.c_str(), &list, "07", false) != 0 ||
            compareXCAgentCfgData(&agent, PXJ::String("inst"), &config, &list) != 0 ||
            !checkSilentValues(&agent, config.getInstance("inst"), "", problem)) {
            state.SkipWithError("the merge failed");
            break;
        }
        PXJ::ConfigWriter().writeStream(&config, stream);
        if (config.getInstance("inst")->getNumSections() != n + 1) {
            state.SkipWithError("the merge lost instances");
            break;
        }
        benchmark::DoNotOptimize(stream.data());
    }
    TRC1_Restore();
    state.SetComplexityN(n);
}
BENCHMARK(BM_SilentMergeOfRepeatableInstances)
    ->Arg(500)
    ->Arg(5000)
    ->Arg(50000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The -g reader over the stream of N instances that a silent merge stored.
void BM_StreamReaderOfRepeatableInstances(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::string rsp;
    const std::string description = writeInputs(n, "reader.rsp", rsp);
    TRC1_Set("ERROR > /dev/null");
    ExtendedAgent agent;
    ConfigRspMetaDataList list;
    PXJ::AgentConfig config;
    std::string stream;
    if (buildXCXmlData(PXJ::String(description.c_str()), &agent, true) != 0 ||
        getResFileData(rsp.c_str(), &list, "07", false) != 0 ||
        compareXCAgentCfgData(&agent, PXJ::String("inst"), &config, &list) != 0 ||
        !PXJ::ConfigWriter().writeStream(&config, stream)) {
        state.SkipWithError("the stream was not made");
        TRC1_Restore();
        return;
    }
    const PXJ::String text = PXJ::String::fromUTF8(stream);
    for (auto _ : state) {
        PXJ::String lines = transformStr(text);
        // Every instance gives its ".id=" line and its two values.
        if (lines.length() < 40 * n) {
            state.SkipWithError("the reader lost instances");
            break;
        }
        benchmark::DoNotOptimize(lines.length());
    }
    TRC1_Restore();
    state.SetComplexityN(n);
}
BENCHMARK(BM_StreamReaderOfRepeatableInstances)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
