// Reading an instance configuration file of many keys in one section, as the agent does at
// start-up (parse the file, then every entry's name and value), loading it into the agent's
// configuration map with every entry exported to the environment, and writing its stream
// form back.  All should grow linearly with the number of keys: the complexity fit says so.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <shared_mutex>

#include "childprocess.h"
#include "configfile.h"
#include "configmap.h"
#include "pxj_config.h"
#include "startup.h"
#include "ywn.h"

extern char **environ;

namespace {

constexpr const char kProduct[] = "bx";
constexpr const char kInstance[] = "bench";

// A private $BRENLOWHOME for the program's run, removed at exit.  Never destroyed: the exit
// handler, registered while it is made, runs after the destructors of such statics.
const std::string &benchHome() {
    static const std::string *home = [] {
        char pattern[] = "/tmp/instancefile_bench_XXXXXX";
        auto *dir = new std::string(mkdtemp(pattern) ? pattern : "/tmp");
        mkdir((*dir + "/config").c_str(), 0700);
        setenv("BRENLOWHOME", dir->c_str(), 1);
        std::atexit([] { std::system(("rm -rf '" + benchHome() + "'").c_str()); });
        return dir;
    }();
    return *home;
}

// The instance file with keys entries in its AGENT section (and two small sections around
// it), in an order that is neither sorted nor the hash order.
void writeInstanceFile(int keys) {
    benchHome();
    std::string text = "instance=bench[\nsection=DB:first[{PORT=1}]\nsection=AGENT[";
    for (int i = 0; i < keys; ++i) {
        const long long k = (static_cast<long long>(i) * 7919) % keys;
        text += "{KEY_" + std::to_string(k) + "=value number " + std::to_string(i) + "}";
    }
    text += "]\nsection=DB:last[{PORT=2}]\n]\n";
    std::string path;
    if (!PXJ::getConfigFilePath(kProduct, kInstance, path)) std::abort();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void BM_ReadInstanceFile(benchmark::State &state) {
    const int keys = static_cast<int>(state.range(0));
    writeInstanceFile(keys);
    for (auto _ : state) {
        PXJ::AgentConfig config;
        if (!PXJ::ConfigParser::parseConfig(kProduct, kInstance, &config)) {
            state.SkipWithError("the instance file did not parse");
            break;
        }
        // What the agent's load asks of every section: its entries in order, each name and value.
        const PXJ::InstanceConfig *instance = config.getInstance(kInstance);
        size_t bytes = 0;
        for (int s = 0; s < instance->getNumSections(); ++s) {
            const PXJ::ConfigSection *section = instance->getSection(s);
            for (const auto &[name, value] : section->getEntries()) bytes += name.size() + value.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetComplexityN(keys);
}
BENCHMARK(BM_ReadInstanceFile)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The agent's start-up load: a fresh configuration map filled from the file, each entry
// exported to the environment under its name and its section-qualified name.  Every
// iteration starts from the environment the program started with, as the agent does.  Past
// the bound of the environment (three quarters of ARG_MAX) the entries are refused one by one, each
// with its trace, which the larger files measure too.
void BM_LoadInstanceFileIntoConfigMap(benchmark::State &state) {
    const int keys = static_cast<int>(state.range(0));
    writeInstanceFile(keys);
    snprintf(shortProductCode, sizeof shortProductCode, "%s", "BX");
    snprintf(longProductCode, sizeof longProductCode, "K%s", shortProductCode);
    instanceName.copy(kInstance);
    // The load traces a line per entry at the default class; the agent writes them to its log.
    TRC1_Set("ERROR > /dev/null");
    // A copy for the program's run (putenv may reallocate the array environ points to now),
    // never destroyed: environ points to it when the exit handler starts a shell.
    static const std::vector<char *> &startEnvironment = *[] {
        auto *entries = new std::vector<char *>();
        for (char **e = environ; *e != nullptr; ++e) entries->push_back(*e);
        entries->push_back(nullptr);
        return entries;
    }();
    for (auto _ : state) {
        configMap = new ConfigMapAgent();
        loadAgentConfig();
        state.PauseTiming();
        const bool loaded = configMap->get("KEY_0") != nullptr && getenv("AGENT__KEY_0") != nullptr;
        delete configMap;
        configMap = nullptr;
        {
            std::unique_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
            environ = const_cast<char **>(startEnvironment.data());
        }
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the instance file's entries did not reach the map and the environment");
            break;
        }
    }
    TRC1_Restore();
    state.SetComplexityN(keys);
}
BENCHMARK(BM_LoadInstanceFileIntoConfigMap)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_WriteInstanceStream(benchmark::State &state) {
    const int keys = static_cast<int>(state.range(0));
    writeInstanceFile(keys);
    PXJ::AgentConfig config;
    if (!PXJ::ConfigParser::parseConfig(kProduct, kInstance, &config)) {
        state.SkipWithError("the instance file did not parse");
        return;
    }
    PXJ::ConfigWriter writer(false);
    std::string out;
    for (auto _ : state) {
        writer.writeStream(&config, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetComplexityN(keys);
}
BENCHMARK(BM_WriteInstanceStream)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A command started after the given number of cycles in which a subnode section of 60 values
// of 1,000 bytes was added to the configuration and removed again: the environment the
// command inherits is the same after any number of cycles, so its start takes the same time.
void BM_CommandAfterSectionCycles(benchmark::State &state) {
    const int cycles = static_cast<int>(state.range(0));
    TRC1_Set("ERROR > /dev/null");
    configMap = new ConfigMapAgent();
    {
        std::lock_guard<ConfigMap> guard(*configMap);
        configMap->setEnvProperty("ZRB_PRODUCT_CODE", "KBX", true, false);
        configMap->setHighestSubnodeIndex("DB", 0);
        const std::string value(1000, 'v');
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const std::string id = "g" + std::to_string(cycle);
            const int index = configMap->addSection("DB", id.c_str());
            for (int item = 0; item < 60; ++item)
                configMap->setSubnodeProperty("DB", index, ("ITEM" + std::to_string(item)).c_str(), value.c_str(),
                                              false);
            configMap->removeSection("DB", id.c_str());
            configMap->removeSubnodeProperties("DB", index);
        }
    }
    SpawnOptions options;
    options.shellCommand = "true";
    for (auto _ : state) {
        SpawnResult child = ChildProcess::spawn(options);
        if (!child.ok()) {
            state.SkipWithError(("the command did not start: " + child.errorText).c_str());
            break;
        }
        ChildProcess::wait(child.pid);
    }
    state.counters["environment_bytes"] = static_cast<double>(SVC1_EnvironmentSize());
    delete configMap;
    configMap = nullptr;
    TRC1_Restore();
}
BENCHMARK(BM_CommandAfterSectionCycles)->Arg(0)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
