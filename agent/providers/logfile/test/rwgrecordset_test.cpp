// Records of several lines, from the .fmt to the log engine: the metafile RWGConfig generates
// for formats with %n, loaded into the build's engine (libzrbudp.so, by dlopen as the agent
// loads it), must deliver the records pcre2grep -M finds with the generated expressions in the
// same file.  Each filter's template is made "<format>:$0" (the whole match, which for the
// anchored generated expressions is the whole record); the expressions and the //RECORDSET
// line stay as generated.
#include "nvqemitter.h"
#include "nvqemitter_test_util.h"
#include "rwgconfig.h"
#include "startup.h"
#include "wpap.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Engine {
    decltype(&WPAP_StartCommonProvider) start = nullptr;
    decltype(&WPAP_StopCommonProvider) stop = nullptr;
    decltype(&WPAP_RegisterDataCallback) registerData = nullptr;
    decltype(&WPAP_LoadMetafile) loadMetafile = nullptr;
    decltype(&WPAP_ForgetTablePositions) forget = nullptr;
    Engine() {
        // Never closed: the agent never unloads it either.
        void *library = dlopen(PROJECT_BINARY_DIR "/lib/libzrbudp.so", RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library, nullptr) << dlerror();
        if (!library) return;
        start = reinterpret_cast<decltype(start)>(dlsym(library, "WPAP_StartCommonProvider"));
        stop = reinterpret_cast<decltype(stop)>(dlsym(library, "WPAP_StopCommonProvider"));
        registerData = reinterpret_cast<decltype(registerData)>(dlsym(library, "WPAP_RegisterDataCallback"));
        loadMetafile = reinterpret_cast<decltype(loadMetafile)>(dlsym(library, "WPAP_LoadMetafile"));
        forget = reinterpret_cast<decltype(forget)>(dlsym(library, "WPAP_ForgetTablePositions"));
    }
};

// The table a metafile names (its //NAME line's first word).
std::string recordSetTableOf(const std::string &metafile) {
    const size_t at = metafile.find("//NAME ");
    if (at == std::string::npos) return "";
    const size_t start = at + 7;
    return metafile.substr(start, metafile.find_first_of(" \n", start) - start);
}

// What the data callback saw: the first value of each record.  Never destroyed: an engine
// thread may still call while the program ends.
std::mutex &seenMutex = *new std::mutex;
std::condition_variable &seenChanged = *new std::condition_variable;
std::vector<std::string> &seen = *new std::vector<std::string>;

int recordValue(const char *, const char *, const char *, const char *, const WPAP_Pair *pairs, int count) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.emplace_back(count > 0 && pairs[0].value ? pairs[0].value : "");
    seenChanged.notify_all();
    return 0;
}

std::string shellQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string commandOutput(const std::string &command) {
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// One filter of the generated NVQEvent line: its keyword and expression.
struct Filter {
    std::string kind; // "ScanRegEx" or "MatchRegEx"
    std::string regex;
};

// The filters of the generated metafile's NVQEvent line, in order (the generated expressions
// hold no " OR ").
std::vector<Filter> filtersOf(const std::string &metafile) {
    std::vector<Filter> filters;
    const size_t open = metafile.find("NVQEvent Z ");
    const size_t from = metafile.find("+FILTER={", open) + 9;
    const size_t to = metafile.find("} @Generated", from);
    const std::string list = metafile.substr(from, to - from);
    for (size_t at = 0; at < list.size();) {
        const size_t comma = list.find(",", at);
        const size_t replace = list.find("),REPLACEFIRST(", comma);
        filters.push_back({list.substr(at, list.find('(', at) - at), list.substr(comma + 1, replace - comma - 1)});
        const size_t next = list.find(" OR ", replace);
        at = next == std::string::npos ? list.size() : next + 4;
    }
    return filters;
}

class RWGRecordSet : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = (folder_.path() / "logs").string();
        std::filesystem::create_directory(logPath_);
        setenv("ZVAFX_LOG_PATH", logPath_.c_str(), 1);
        savedInstanceName_ = instanceName;
        instanceName = ZRB::String("inst1");
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.clear();
        }
    }
    void TearDown() override {
        unsetenv("ZVAFX_LOG_PATH");
        instanceName = savedInstanceName_;
    }
    // The metafile RWGConfig generates over the log file (read from its top) and the formats.
    std::string generate(const std::string &logFile, const std::string &fmt) {
        const std::string confPath =
            folder_.write("app.conf", "LogSources=" + logFile + "\nNO_UTF8_CONVERSION=YES\n");
        const std::string fmtPath = folder_.write("app.fmt", fmt);
        NVQEmitter emitter(confPath.c_str());
        RWGConfig config(&emitter, confPath.c_str(), fmtPath.c_str(), "42", "AppLog", -1);
        EXPECT_EQ(config.getError(), 0);
        char *text = config.mdlStream();
        std::string copy = text ? text : "";
        free(text);
        return copy;
    }
    // What the engine delivers for the metafile, each value and LF, once count values came.
    std::string deliver(const std::string &metafile, size_t count) {
        static Engine engine;
        void *handle = nullptr;
        if (!engine.start || engine.start(&handle, 2) != 0 || engine.registerData(handle, recordValue) != 0)
            return "<no engine>";
        EXPECT_EQ(engine.loadMetafile(handle, metafile.c_str(), static_cast<int>(metafile.size() + 1)), 0) << metafile;
        std::string out;
        {
            std::unique_lock<std::mutex> lock(seenMutex);
            seenChanged.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
            // A record more than expected would come with the same read.
            seenChanged.wait_for(lock, std::chrono::milliseconds(300), [&] { return seen.size() > count; });
            for (const std::string &value : seen) out += value + "\n";
            seen.clear();
        }
        engine.stop(handle);
        // Each metafile is a first load: the table loaded again would read on where it stood.
        if (engine.forget) engine.forget(recordSetTableOf(metafile).c_str());
        return out;
    }

    nvqtest::ConfFolder folder_;
    std::string logPath_;
    ZRB::String savedInstanceName_;
};

// Two-line, three-line and single-line formats, and a regular expression over two lines.
const std::string kFormats = "FORMAT Line\nWARN %s\nmsg $1\nEND\n\n"
                             "FORMAT Blk\nBEGIN%n%s\nmsg $1\nEND\n\n"
                             "FORMAT Trace\n%s ERROR:%n%s*%n%s*\nwho $1\nfirst $2\nsecond $3\nEND\n\n"
                             "REGEX At\n^at (\\S+)\\n  line (\\d+)$\nwhere $1\nline $2\nEND\n";

// Lines that take each format, lines that begin a record nothing completes, records whose lines
// another format would also take, back to back.
const std::string kLog = "WARN disk\n"
                         "BEGIN\nw1\n"
                         "plain line\n"
                         "x ERROR:\nBEGIN\nw2\n"
                         "BEGIN\nBEGIN\nw3\n"
                         "at Foo.bar\n  line 12\n"
                         "at Foo.baz\n  line x\n"
                         "WARN   spaced  \n"
                         "y ERROR:\none\ntwo\n"
                         "BEGIN\nnot one\n"
                         "  BEGIN\nend\n"
                         "WARN last\n";

std::string withCrLf(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

TEST_F(RWGRecordSet, TheEngineDeliversTheRecordsPcre2grepFindsWithTheGeneratedExpressions) {
    if (access("/usr/bin/pcre2grep", X_OK) != 0) GTEST_SKIP() << "pcre2grep is not installed (scripts/deps.sh)";
    struct Case {
        const char *name;
        std::string log;
    } cases[] = {{"LF", kLog}, {"CR LF", withCrLf(kLog)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logFile = folder_.write("app.log", c.log);
        // pcre2grep reads the LF file: the engine's record text joins lines by LF.
        const std::string oracleFile = folder_.write("oracle.log", kLog);
        const std::string generated = generate(logFile, kFormats);
        ASSERT_NE(generated.find("//RECORDSET 3 END(0,regex,(?m)"), std::string::npos) << generated;
        const std::vector<Filter> filters = filtersOf(generated);
        ASSERT_EQ(filters.size(), 4u) << generated;

        // The oracle: the generated expressions as one alternation, in the filters' order.
        std::string alternation;
        for (const Filter &f : filters) alternation += (alternation.empty() ? "(?:" : "|(?:") + f.regex + ")";
        const std::string expected =
            commandOutput("pcre2grep -u -M -o -e " + shellQuote(alternation) + " " + shellQuote(oracleFile));
        ASSERT_NE(expected.find("BEGIN\nw1\n"), std::string::npos) << "pcre2grep -M found no record of two lines";

        // The generated metafile with each template showing the whole match.
        std::string shown = generated.substr(0, generated.find("NVQEvent Z "));
        shown += "NVQEvent Z 16384 +FILTER={";
        for (size_t i = 0; i < filters.size(); ++i)
            shown += (i ? " OR " : "") + filters[i].kind + "(0," + filters[i].regex + "),REPLACEFIRST($0)";
        shown += "} @Generated Evrex Event\n";
        EXPECT_EQ(deliver(shown, 9), expected) << shown;

        // As generated: one event per record, of the format that took it.
        const std::string events = deliver(generated, 9);
        std::vector<std::string> classes;
        for (size_t at = 0; at < events.size();) {
            const size_t hash = events.find('#', at);
            const size_t end = events.find('\x03', hash);
            classes.push_back(events.substr(hash + 1, end - hash - 1));
            at = events.find('\n', end) + 1;
        }
        EXPECT_EQ(classes, (std::vector<std::string>{"Line", "Blk", "Trace", "Blk", "At", "Line", "Trace", "Blk",
                                                     "Line"}))
            << events;
    }
}

} // namespace
