// SVC1_PutEnv and SVC1_GetEnv against the real process environment: getenv, a child's
// environment, and changes made by setenv, unsetenv or an assignment to environ in between.
#include "ywn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// Texts handed to SVC1_PutEnv: the environment keeps them, so they live as long as the test
// program.
char *keptText(const std::string &text) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<char[]>> texts;
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(std::move(copy));
    return texts.back().get();
}

int put(const std::string &text) { return SVC1_PutEnv(keptText(text)); }

// The value getenv sees, "<unset>" without one.
std::string valueOf(const std::string &name) {
    const char *value = SVC1_GetEnv(name.c_str(), nullptr);
    return value != nullptr ? value : "<unset>";
}

// How many entries of environ carry the name.
int entriesNamed(const std::string &name) {
    std::shared_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
    int found = 0;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') ++found;
    return found;
}

// The entries of the environment a child started from environ sees (what env prints).
std::set<std::string> childEnvironment() {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char *argv[] = {"/usr/bin/env", nullptr};
    pid_t pid = -1;
    int rc;
    {
        std::shared_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
        rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::set<std::string> entries;
    for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        entries.insert(text.substr(from, end - from));
    return entries;
}

TEST(Environment, LatestValueWinsAndNamesSharingAPrefixStayApart) {
    struct Case {
        const char *text;
        const char *name;
        const char *value;
    } cases[] = {
        {"YWN_ENV_A=one", "YWN_ENV_A", "one"},
        {"YWN_ENV_AB=longer name", "YWN_ENV_AB", "longer name"},
        {"YWN_ENV_A=two", "YWN_ENV_A", "two"},
        {"YWN_ENV_A=a=b=c", "YWN_ENV_A", "a=b=c"},  // the first '=' ends the name
        {"YWN_ENV_A=", "YWN_ENV_A", ""},            // empty, yet set
        {"YWN_ENV_EMPTY=", "YWN_ENV_EMPTY", ""},
        {"YWN_ENV_EMPTY==", "YWN_ENV_EMPTY", "="},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(put(c.text), 0) << c.text;
        EXPECT_EQ(valueOf(c.name), c.value) << c.text;
        EXPECT_STREQ(getenv(c.name), c.value) << c.text;
        EXPECT_EQ(entriesNamed(c.name), 1) << c.text;
    }
    EXPECT_EQ(valueOf("YWN_ENV_AB"), "longer name");
    EXPECT_EQ(valueOf("YWN_ENV"), "<unset>");
}

TEST(Environment, TextWithoutNameOrEqualsIsRefused) {
    for (const char *text : {"YWN_ENV_NO_EQUALS", ""}) EXPECT_EQ(put(text), -1) << text;
    EXPECT_EQ(SVC1_PutEnv(nullptr), -1);
    EXPECT_EQ(valueOf("YWN_ENV_NO_EQUALS"), "<unset>");
}

TEST(Environment, TheCallersTextBecomesPartOfTheEnvironment) {
    char *text = keptText("YWN_ENV_OWNED=before");
    ASSERT_EQ(SVC1_PutEnv(text), 0);
    std::strcpy(text + std::strlen("YWN_ENV_OWNED="), "after!");
    EXPECT_EQ(valueOf("YWN_ENV_OWNED"), "after!");
}

TEST(Environment, ManyNamesReachGetenvAndAChild) {
    constexpr int kNames = 50000;
    auto entry = [](int i) { return "YWN_MANY_" + std::to_string(i) + "=value " + std::to_string(i); };
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(put(entry(i)), 0) << i;
    for (int i = 0; i < kNames; i += 997)
        EXPECT_EQ(valueOf("YWN_MANY_" + std::to_string(i)), "value " + std::to_string(i));
    // Half of them again with a new value: replaced, not added.
    for (int i = 0; i < kNames; i += 2) ASSERT_EQ(put("YWN_MANY_" + std::to_string(i) + "=again"), 0);
    EXPECT_EQ(valueOf("YWN_MANY_0"), "again");
    EXPECT_EQ(valueOf("YWN_MANY_1"), "value 1");
    EXPECT_EQ(entriesNamed("YWN_MANY_0"), 1);

    const std::set<std::string> child = childEnvironment();
    int seen = 0;
    for (int i = 0; i < kNames; ++i) {
        const std::string expected = i % 2 == 0 ? "YWN_MANY_" + std::to_string(i) + "=again" : entry(i);
        if (child.count(expected) != 0) ++seen;
    }
    EXPECT_EQ(seen, kNames);
    EXPECT_EQ(child.count("YWN_MANY_0=value 0"), 0u);
}

// Outside code may change the environment without SVC1_PutEnv; what it did stays, and later
// exports still replace rather than add.
TEST(Environment, ChangesMadeElsewhereInBetweenAreRespected) {
    ASSERT_EQ(put("YWN_OUT_KEPT=kept"), 0);
    ASSERT_EQ(put("YWN_OUT_SET=ours"), 0);
    ASSERT_EQ(put("YWN_OUT_GONE=ours"), 0);

    ASSERT_EQ(setenv("YWN_OUT_SET", "theirs", 1), 0);
    EXPECT_EQ(valueOf("YWN_OUT_SET"), "theirs");
    ASSERT_EQ(put("YWN_OUT_SET=ours again"), 0);
    EXPECT_EQ(valueOf("YWN_OUT_SET"), "ours again");
    EXPECT_EQ(entriesNamed("YWN_OUT_SET"), 1);

    // A name setenv added, then one of ours replaced.
    ASSERT_EQ(setenv("YWN_OUT_NEW", "theirs", 1), 0);
    ASSERT_EQ(put("YWN_OUT_NEW=ours"), 0);
    EXPECT_EQ(valueOf("YWN_OUT_NEW"), "ours");
    EXPECT_EQ(entriesNamed("YWN_OUT_NEW"), 1);

    // unsetenv removes in place, moving the later entries down.
    ASSERT_EQ(unsetenv("YWN_OUT_GONE"), 0);
    ASSERT_EQ(put("YWN_OUT_SET=after unset"), 0);
    ASSERT_EQ(put("YWN_OUT_AFTER=added"), 0);
    EXPECT_EQ(valueOf("YWN_OUT_GONE"), "<unset>");
    EXPECT_EQ(valueOf("YWN_OUT_SET"), "after unset");
    EXPECT_EQ(valueOf("YWN_OUT_AFTER"), "added");
    EXPECT_EQ(valueOf("YWN_OUT_KEPT"), "kept");
    EXPECT_EQ(entriesNamed("YWN_OUT_SET"), 1);
    ASSERT_EQ(put("YWN_OUT_GONE=back"), 0);
    EXPECT_EQ(valueOf("YWN_OUT_GONE"), "back");

    // An array of the program's own, assigned to environ; the old one back afterwards.
    std::vector<char *> saved;
    for (char **e = environ; *e != nullptr; ++e) saved.push_back(*e);
    saved.push_back(nullptr);
    char own[] = "YWN_OUT_OWN=own";
    char *array[] = {own, nullptr};
    {
        std::unique_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
        environ = array;
    }
    ASSERT_EQ(put("YWN_OUT_OWN=replaced"), 0);
    ASSERT_EQ(put("YWN_OUT_KEPT=changed"), 0);
    EXPECT_EQ(valueOf("YWN_OUT_OWN"), "replaced");
    EXPECT_EQ(valueOf("YWN_OUT_KEPT"), "changed");
    EXPECT_EQ(valueOf("YWN_OUT_SET"), "<unset>");
    EXPECT_STREQ(array[0], "YWN_OUT_OWN=own"); // the program's array is copied, not written
    {
        std::unique_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
        environ = saved.data();
    }
    ASSERT_EQ(put("YWN_OUT_KEPT=restored"), 0);
    EXPECT_EQ(valueOf("YWN_OUT_KEPT"), "restored");
    EXPECT_EQ(valueOf("YWN_OUT_SET"), "after unset");
    EXPECT_EQ(valueOf("YWN_OUT_OWN"), "<unset>");
    EXPECT_EQ(entriesNamed("YWN_OUT_KEPT"), 1);
}

// What a child's exec counts for the environment: each text, its NUL and a pointer.
size_t countedSize() {
    std::shared_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
    size_t bytes = 0;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) bytes += std::strlen(*e) + 1 + sizeof(char *);
    return bytes;
}

// SVC1_UnsetEnv takes a name out (getenv, a child and the size all see it gone), leaves the
// other names where getenv finds them, and a later export of the name adds it again.
TEST(Environment, UnsetRemovesTheNameAndKeepsTheOthers) {
    constexpr int kNames = 200;
    auto name = [](int i) { return "YWN_UNSET_" + std::to_string(i); };
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(put(name(i) + "=v" + std::to_string(i)), 0);
    const size_t full = SVC1_EnvironmentSize();
    EXPECT_EQ(full, countedSize());
    // Every third name, the first and the last among them, so that the moved entries are
    // found again too.
    for (int i = 0; i < kNames; i += 3) ASSERT_EQ(SVC1_UnsetEnv(name(i).c_str()), 0) << i;
    ASSERT_EQ(SVC1_UnsetEnv(name(kNames - 1).c_str()), 0);
    EXPECT_EQ(SVC1_UnsetEnv(name(0).c_str()), 0) << "a name that is not set";
    EXPECT_EQ(SVC1_UnsetEnv("YWN_UNSET_NEVER"), 0);
    for (const char *bad : {"", "A=B"}) EXPECT_EQ(SVC1_UnsetEnv(bad), -1) << bad;
    EXPECT_EQ(SVC1_UnsetEnv(nullptr), -1);

    auto gone = [&](int i) { return i % 3 == 0 || i == kNames - 1; };
    const std::set<std::string> child = childEnvironment();
    for (int i = 0; i < kNames; ++i) {
        const std::string expected = gone(i) ? "<unset>" : "v" + std::to_string(i);
        EXPECT_EQ(valueOf(name(i)), expected) << i;
        EXPECT_EQ(getenv(name(i).c_str()) == nullptr, gone(i)) << i;
        EXPECT_EQ(child.count(name(i) + "=v" + std::to_string(i)), gone(i) ? 0u : 1u) << i;
    }
    EXPECT_EQ(SVC1_EnvironmentSize(), countedSize());
    EXPECT_LT(SVC1_EnvironmentSize(), full);

    // Replaced, added again and removed again, through the moved slots.
    ASSERT_EQ(put(name(1) + "=replaced"), 0);
    ASSERT_EQ(put(name(0) + "=back"), 0);
    EXPECT_EQ(valueOf(name(1)), "replaced");
    EXPECT_EQ(valueOf(name(0)), "back");
    EXPECT_EQ(entriesNamed(name(0)), 1);
    EXPECT_EQ(entriesNamed(name(1)), 1);
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(SVC1_UnsetEnv(name(i).c_str()), 0);
    for (int i = 0; i < kNames; ++i) EXPECT_EQ(entriesNamed(name(i)), 0) << i;
    EXPECT_EQ(SVC1_EnvironmentSize(), countedSize());
}

// A name the environment held twice before the agent's first export (an environment built by
// hand): both entries go, since getenv would find the second once the first has gone.
TEST(Environment, UnsetRemovesEveryEntryOfTheName) {
    std::vector<char *> saved;
    for (char **e = environ; *e != nullptr; ++e) saved.push_back(*e);
    saved.push_back(nullptr);
    char first[] = "YWN_TWICE=first", other[] = "YWN_OTHER=o", second[] = "YWN_TWICE=second";
    char *array[] = {first, other, second, nullptr};
    {
        std::unique_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
        environ = array;
    }
    EXPECT_EQ(SVC1_EnvironmentSize(), countedSize());
    ASSERT_EQ(SVC1_UnsetEnv("YWN_TWICE"), 0);
    EXPECT_EQ(valueOf("YWN_TWICE"), "<unset>");
    EXPECT_EQ(entriesNamed("YWN_TWICE"), 0);
    EXPECT_EQ(valueOf("YWN_OTHER"), "o");
    EXPECT_EQ(SVC1_EnvironmentSize(), countedSize());
    {
        std::unique_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
        environ = saved.data();
    }
    EXPECT_EQ(SVC1_EnvironmentSize(), countedSize());
}

// The size follows every change: exports, replacements, removals and changes made elsewhere.
TEST(Environment, SizeFollowsEveryChange) {
    const size_t before = SVC1_EnvironmentSize();
    EXPECT_EQ(before, countedSize());
    ASSERT_EQ(put("YWN_SIZE=12345"), 0);
    EXPECT_EQ(SVC1_EnvironmentSize(), before + std::strlen("YWN_SIZE=12345") + 1 + sizeof(char *));
    ASSERT_EQ(put("YWN_SIZE=1"), 0);
    EXPECT_EQ(SVC1_EnvironmentSize(), before + std::strlen("YWN_SIZE=1") + 1 + sizeof(char *));
    ASSERT_EQ(setenv("YWN_SIZE_OUTSIDE", "abc", 1), 0);
    EXPECT_EQ(SVC1_EnvironmentSize(), countedSize());
    ASSERT_EQ(unsetenv("YWN_SIZE_OUTSIDE"), 0);
    ASSERT_EQ(SVC1_UnsetEnv("YWN_SIZE"), 0);
    EXPECT_EQ(SVC1_EnvironmentSize(), before);
}

// Writers and readers at once: every reader sees either no value or one a writer set, and a
// walk of environ under the shared lock meets whole entries only.
// SVC1_SetEnv takes a name and a value by length, keeps copies of its own, and refuses what
// would set another name than the one given.
TEST(Environment, SetEnvCopiesTheNameAndValueItIsGiven) {
    std::string name = "CDP_SETENV_XYZ", value = "hub1,hub2";
    EXPECT_EQ(SVC1_SetEnv(name.data(), static_cast<int>(name.size()), value.data(), static_cast<int>(value.size())), 1);
    const char *first = SVC1_GetEnv("CDP_SETENV_XYZ", nullptr);
    name.assign("overwritten");
    value.assign("gone");
    EXPECT_EQ(valueOf("CDP_SETENV_XYZ"), "hub1,hub2") << "the environment holds copies";
    // The lengths decide, not terminators; an empty value is a value.
    EXPECT_EQ(SVC1_SetEnv("CDP_SETENV_XYZ_AND_MORE", 14, "abcdef", 3), 1);
    EXPECT_EQ(valueOf("CDP_SETENV_XYZ"), "abc");
    EXPECT_STREQ(first, "hub1,hub2") << "a value handed out earlier stays valid";
    EXPECT_EQ(SVC1_SetEnv("CDP_SETENV_XYZ", 14, "", 0), 1);
    EXPECT_EQ(valueOf("CDP_SETENV_XYZ"), "");
    EXPECT_EQ(entriesNamed("CDP_SETENV_XYZ"), 1);
    struct {
        const char *name;
        int nameLength;
        const char *value;
        int valueLength;
    } refused[] = {{nullptr, 3, "v", 1}, {"", 0, "v", 1},         {"A=B", 3, "v", 1}, {"AB\0C", 4, "v", 1},
                   {"AB", 2, "v", -1},   {"AB", 2, nullptr, 1},    {"AB", 2, "v\0w", 3}};
    for (const auto &r : refused)
        EXPECT_EQ(SVC1_SetEnv(r.name, r.nameLength, r.value, r.valueLength), 0) << (r.name ? r.name : "(null)");
    EXPECT_EQ(valueOf("A"), "<unset>");
    EXPECT_EQ(valueOf("AB"), "<unset>");
}

TEST(Environment, ConcurrentWritersAndReaders) {
    constexpr int kWriters = 3;
    constexpr int kReaders = 3;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([w] {
            for (int i = 0; i < kRounds; ++i) {
                // A name of the writer's own (appended) and one all share (replaced).
                put("YWN_CONC_" + std::to_string(w) + "_" + std::to_string(i) + "=" + std::to_string(i));
                put("YWN_CONC_SHARED=" + std::to_string(w) + ":" + std::to_string(i));
            }
        });
    // And one that adds names and takes them out again.
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            put("YWN_CONC_GONE_" + std::to_string(i) + "=" + std::to_string(i));
            SVC1_UnsetEnv(("YWN_CONC_GONE_" + std::to_string(i)).c_str());
        }
    });
    std::atomic<int> bad{0};
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&bad] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string shared = valueOf("YWN_CONC_SHARED");
                if (shared != "<unset>" && shared.find(':') == std::string::npos) ++bad;
                if (i % 50 != 0) continue; // a walk is long after the test of many names
                std::shared_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
                for (char **e = environ; *e != nullptr; ++e)
                    if (std::strchr(*e, '=') == nullptr && std::strncmp(*e, "YWN_CONC_", 9) == 0) ++bad;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kRounds; i += 101)
            EXPECT_EQ(valueOf("YWN_CONC_" + std::to_string(w) + "_" + std::to_string(i)), std::to_string(i));
    EXPECT_EQ(entriesNamed("YWN_CONC_SHARED"), 1);
    for (int i = 0; i < kRounds; i += 101) EXPECT_EQ(valueOf("YWN_CONC_GONE_" + std::to_string(i)), "<unset>");
    EXPECT_EQ(SVC1_EnvironmentSize(), countedSize());
}

} // namespace
