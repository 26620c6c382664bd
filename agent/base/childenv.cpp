#include "childenv.h"

#include "ywn.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

std::string trc1_current_value;
std::string trc1_log_current_value;
std::string trc1_current_prefix_value = "$";
std::string trc1_path_name;
std::string trc1_base_name;
std::string trc1_path_separator = "/";
std::string trc1_limit = "1";
std::string trc1_count = "03";
std::string trc1_maxfiles = "10";

namespace {

const char kBlanks[] = " \t\r\n";

// The texts handed to the environment.  The environment points into them, so they live as
// long as the process; the container is never destroyed, not even at exit.
std::vector<std::unique_ptr<char[]>> &keptEnvTexts() {
    static auto *texts = new std::vector<std::unique_ptr<char[]>>;
    return *texts;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reduces a base name of the agent's own log form (host_code_program_start) to the part the
// child's log shares with it: the start and program tokens are cut and "_" appended.
void reduceBaseName() {
    TRC1_FUNCTION();
    std::string &base = trc1_base_name;
    size_t last = base.rfind('_');
    if (last == std::string::npos) {
        base.clear();
        TRC1(TRC1_DETAIL, "No '_' found, resetting base name.\n");
        return;
    }
    base.erase(last);
    size_t second = base.rfind('_');
    if (second == std::string::npos) {
        base.clear();
        TRC1(TRC1_DETAIL, "No second '_' found, resetting base name.\n");
        return;
    }
    std::string token = base.substr(second + 1);
    base.erase(second);
    if (base.find("_" + token + "_") != std::string::npos) base.erase(base.rfind('_'));
    base += "_";
}

// A task name or time stamp as part of a file name: path separators become "_", and so does
// every dot of a "..", so the name can never climb out of the log folder.
std::string fileNamePart(const char *text) {
    std::string part = text ? text : "";
    for (char &c : part)
        if (c == '/' || c == '\\') c = '_';
    for (size_t at = part.find(".."); at != std::string::npos; at = part.find("..", at))
        part.replace(at, 2, "__");
    return part;
}

// The agent's trace specification without its "> path": that file is the agent's own trace
// log, and a child must write its own log (YWN_TRC1_LOG) instead.
std::string childTraceSpecification(const std::string &spec) {
    size_t gt = spec.find('>');
    if (gt == std::string::npos) return spec;
    return trim_right(spec.substr(0, gt), kBlanks);
}

void readVariable(const char *name, std::string &into) {
    if (const char *v = SVC1_GetEnv(name, nullptr)) into = v;
}

} // namespace

std::recursive_mutex &childEnvLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::string trim_left(const std::string &text, const char *set) {
    size_t b = text.find_first_not_of(set);
    return b == std::string::npos ? std::string() : text.substr(b);
}

std::string trim_right(const std::string &text, const char *set) {
    size_t e = text.find_last_not_of(set);
    return e == std::string::npos ? std::string() : text.substr(0, e + 1);
}

std::string parseValue(const std::string &spec, const char *name) {
    const size_t len = name ? std::strlen(name) : 0;
    if (len == 0) return "";
    bool quoted = false;
    for (size_t i = 0; i < spec.size(); ++i) {
        if (spec[i] == '"') quoted = !quoted;
        if (quoted || (i > 0 && !isBlank(spec[i - 1])) || i + len > spec.size()) continue;
        if (strncasecmp(spec.c_str() + i, name, len) != 0) continue;
        size_t j = i + len;
        while (j < spec.size() && isBlank(spec[j])) ++j;
        if (j >= spec.size() || spec[j] != '=') continue;
        while (j < spec.size() && (isBlank(spec[j]) || spec[j] == '=')) ++j;
        size_t end = j;
        while (end < spec.size() && !isBlank(spec[end])) ++end;
        return spec.substr(j, end - j);
    }
    return "";
}

std::string substituteVariableDelimiter(const std::string &text) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t open = text.find('|', pos);
        size_t close = open == std::string::npos ? open : text.find('|', open + 1);
        if (close == std::string::npos) break;
        out.append(text, pos, open - pos);
        std::string name = text.substr(open + 1, close - open - 1);
        const char *value = name.empty() ? nullptr : SVC1_GetEnv(name.c_str(), nullptr);
        if (value)
            out += value;
        else
            out.append(text, open, close - open + 1);
        pos = close + 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

void setVar(const char *name, const std::string &value) {
    TRC1_FUNCTION();
    if (!name || !*name || std::strchr(name, '=')) {
        TRC1(TRC1_ERROR, "Invalid environment variable name \"%s\"", name ? name : "(null)");
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    // The same value again needs no new text: the environment keeps every text for good.
    const char *current = SVC1_GetEnv(name, nullptr);
    if (current && value == current) return;
    std::string text = std::string(name) + "=" + value;
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    if (SVC1_PutEnv(copy.get()) != 0) {
        TRC1(TRC1_ERROR, "Could not set environment variable %s", name);
        return;
    }
    keptEnvTexts().push_back(std::move(copy));
    TRC1(TRC1_DETAIL, "Set %s", text.c_str());
}

std::string getLogPath() {
    TRC1_FUNCTION();
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    if (!trc1_log_current_value.empty()) {
        std::string v = trc1_log_current_value;
        size_t dash = v.find("-.");
        if (dash == std::string::npos) {
            TRC1(TRC1_DETAIL, "No '-' found, resetting path name.\n");
            trc1_path_name.clear();
            return trc1_path_name;
        }
        v.erase(dash);
        size_t sep = v.find_last_of("/\\");
        if (sep != std::string::npos) {
            trc1_path_name = v.substr(0, sep);
            trc1_base_name = v.substr(sep + 1);
            trc1_path_separator = std::string(1, v[sep]);
        } else {
            trc1_base_name = v;
        }
        reduceBaseName();
        // The settings are keys of the log specification in any case; the value itself is kept
        // as it is, so the path never changes case.
        if (std::string s = parseValue(trc1_log_current_value, "LIMIT"); !s.empty()) trc1_limit = s;
        if (std::string s = parseValue(trc1_log_current_value, "MAXFILES"); !s.empty())
            trc1_maxfiles = s;
        if (std::string s = parseValue(trc1_log_current_value, "COUNT"); !s.empty()) trc1_count = s;
        return trc1_path_name;
    }

    size_t gt = trc1_current_value.find('>');
    if (gt == std::string::npos) return SVC1_GetEnv("ZVAFX_LOG_PATH", "");
    // "> path": the folder of that file.  Blanks around the path are not part of it, and a
    // bare file name lies in the current folder, which has no folder text to give.
    std::string file = trim_left(trim_right(trc1_current_value.substr(gt + 1), kBlanks), kBlanks);
    file = substituteVariableDelimiter(file);
    size_t sep = file.find_last_of("/\\");
    if (sep == std::string::npos) return "";
    trc1_path_separator = std::string(1, file[sep]);
    return file.substr(0, sep);
}

void setTaskLogEnvVariables() {
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    const std::string dir = getLogPath();
    const std::string &p = trc1_current_prefix_value;
    const std::string base = trc1_base_name + p + "(systask)";
    const std::string log = base + "_" + p + "(sysutcstart)-.log";
    const std::string inventory = base + ".inv";
    std::string spec;
    if (dir.empty()) {
        spec = log + " INVENTORY=" + inventory;
    } else {
        const char *quote = dir[0] == '"' ? "\"" : "";
        spec = dir + trc1_path_separator + log + quote + " INVENTORY=" + dir +
               trc1_path_separator + inventory + quote + " COUNT=" + trc1_count +
               " PRESERVE=0 LIMIT=" + trc1_limit + " MAXFILES=" + trc1_maxfiles;
    }
    setVar(YWN_VAR_NAME, childTraceSpecification(trc1_current_value));
    setVar(YWN_PREFIX_NAME, p);
    setVar(YWN_VAR_LOG_NAME, spec);
}

void setYwnTrc1EnvironmentVariable(const char * /*unused*/) {
    TRC1_SCOPE();
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    readVariable(YWN_VAR_NAME, trc1_current_value);
    readVariable(YWN_VAR_LOG_NAME, trc1_log_current_value);
    // An empty prefix means the facility's default, as the facility itself reads it.
    if (const char *prefix = SVC1_GetEnv(YWN_PREFIX_NAME, nullptr); prefix && *prefix)
        trc1_current_prefix_value = prefix;
    setTaskLogEnvVariables();
}

std::string setTaskLogEnvVarsForBat(const char *taskName, const char *timeStamp) {
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    const std::string dir = getLogPath();
    std::string name = trc1_base_name + fileNamePart(taskName);
    const std::string append = SVC1_GetEnv("VEV_ACTION_LOG_APPEND_TIMESTAMP", "");
    if (append == "YES" || append == "yes" || append == "Y" || append == "y")
        name += "_" + fileNamePart(timeStamp);
    name += ".log";
    return dir.empty() ? name : dir + trc1_path_separator + name;
}

void setEnvVarForBat(const char *variableName, const char *taskName, const char *timeStamp) {
    TRC1_SCOPE();
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    readVariable(YWN_VAR_LOG_NAME, trc1_log_current_value);
    const std::string path = setTaskLogEnvVarsForBat(taskName, timeStamp);
    TRC1(TRC1_DETAIL, "Action log for task %s is %s", taskName ? taskName : "", path.c_str());
    setVar(variableName, path);
}

size_t childEnvironmentBound() {
    static const size_t bound = [] {
        // The kernel takes at most three quarters of its 8 MiB default stack limit for the
        // arguments and environment, however large the stack limit is.
        constexpr size_t kKernelCeiling = 6 * 1024 * 1024;
        const long reported = sysconf(_SC_ARG_MAX);
        size_t argMax = reported > 0 ? static_cast<size_t>(reported) : kChildEnvironmentEntryLimit;
        argMax = std::max(std::min(argMax, kKernelCeiling), kChildEnvironmentEntryLimit);
        return argMax / 4 * 3;
    }();
    return bound;
}

bool childEnvironmentTakes(const std::vector<EnvironmentEntry> &entries, std::string &why) {
    size_t now = 0;
    size_t after = 0;
    for (const EnvironmentEntry &e : entries) {
        // The text, "NAME=value" and its NUL, as the kernel measures it.
        const size_t text = e.name.size() + 1 + e.valueLength + 1;
        if (text > kChildEnvironmentEntryLimit) {
            why = "its text " + std::string(e.name) + "=... takes " + std::to_string(text) +
                  " bytes, more than the " + std::to_string(kChildEnvironmentEntryLimit) +
                  " a child process is started with";
            return false;
        }
        after += text + sizeof(char *);
        const std::string name(e.name);
        if (const char *current = SVC1_GetEnv(name.c_str(), nullptr))
            now += name.size() + 1 + std::strlen(current) + 1 + sizeof(char *);
    }
    if (after <= now) return true;
    const size_t size = SVC1_EnvironmentSize();
    const size_t bound = childEnvironmentBound();
    const size_t grown = size + (after - now);
    if (grown <= bound) return true;
    why = "the environment would grow to " + std::to_string(grown) + " bytes, past its bound of " +
          std::to_string(bound) + " bytes for child processes";
    return false;
}

namespace {

// Whole names, upper case.  Each makes a shell, the loader, libc or a run-time read code, a
// library, a module path or options that load code from where the value says.
constexpr std::string_view kCodeNames[] = {
    // the path commands are found on
    "PATH",
    // shells: start-up files, options, prompts expanded on trace, word splitting, function paths
    "ENV", "SHELLOPTS", "IFS", "PS0", "PS1", "PS2", "PS3", "PS4", "PROMPT_COMMAND", "CDPATH", "EXECIGNORE", "FPATH", "ZDOTDIR", "INPUTRC", "SHELL", "HOME", "BASHOPTS",
    // glibc: character-set modules, locale files, resolver and message catalogues, getconf's
    // programs, the allocator's settings
    "GCONV_PATH", "LOCPATH", "HOSTALIASES", "NLSPATH", "GLIBC_TUNABLES", "GETCONF_DIR", "RESOLV_HOST_CONF",
    // other loaders
    "LIBPATH", "SHLIB_PATH",
    // the JVM and its launchers
    "CLASSPATH", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS",
    // TLS library configuration, which loads engines and providers
    "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES",
    // programs that commands start through a variable
    "EDITOR", "VISUAL", "PAGER", "MANPAGER", "BROWSER", "LESSOPEN", "LESSCLOSE", "SSH_ASKPASS",
    // Tcl, Lua, PHP
    "TCLLIBPATH", "LUA_INIT", "LUA_PATH", "LUA_CPATH", "PHPRC", "PHP_INI_SCAN_DIR",
    // the security toolkit whose build of the SSH library the agent loads
    "ZKRRTE_DIR", "VLXLIB",
};

// Name families, upper case: every name that begins with one of these.
constexpr std::string_view kCodePrefixes[] = {
    "LD_",         // the dynamic loader (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...)
    "DYLD_",       // the same on other systems
    "MALLOC_",     // the allocator's checks and hooks
    "BASH_",       // BASH_ENV, BASH_FUNC_name%% (exported functions), BASH_LOADABLES_PATH, ...
    "PYTHON",      // PYTHONPATH, PYTHONSTARTUP, PYTHONHOME, PYTHONUSERBASE, ...
    "PERL",        // PERL5LIB, PERL5OPT, PERL5DB, PERLLIB, PERLIO, ...
    "RUBY",        // RUBYOPT, RUBYLIB, ...
    "GEM_",        // which gems Ruby loads
    "BUNDLE_",     //
    "NODE_",       // NODE_OPTIONS, NODE_PATH, ...
    "NPM_CONFIG_", // npm's settings, among them the shell it runs scripts with
    "JAVA_",       // JAVA_TOOL_OPTIONS, JAVA_OPTS, JAVA_HOME (which java a launcher runs)
    "JDK_",        //
    "JRE_",        //
    "GIT_",        // GIT_SSH_COMMAND, GIT_EXEC_PATH, GIT_CONFIG_*, ...
    "XDG_",        // where programs read their configuration
};

std::string upperName(std::string_view name) {
    std::string upper(name);
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

} // namespace

std::string childCodeVariableWhy(std::string_view name) {
    if (name.empty()) return "the name is empty";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '=') return "the name holds \"=\", so it would set another variable";
        if (u < ' ' || u == 0x7f) return "the name holds a control byte";
    }
    const std::string upper = upperName(name);
    for (std::string_view whole : kCodeNames)
        if (upper == whole) return "the variable chooses the code or the settings of the programs the agent's children run";
    for (std::string_view prefix : kCodePrefixes)
        if (upper.compare(0, prefix.size(), prefix) == 0)
            return "the variable chooses the code or the settings of the programs the agent's children run";
    return "";
}

bool choosesChildCode(std::string_view name) { return !childCodeVariableWhy(name).empty(); }

void resetChildEnvForTest() {
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    trc1_current_value.clear();
    trc1_log_current_value.clear();
    trc1_current_prefix_value = "$";
    trc1_path_name.clear();
    trc1_base_name.clear();
    trc1_path_separator = "/";
    trc1_limit = "1";
    trc1_count = "03";
    trc1_maxfiles = "10";
}
