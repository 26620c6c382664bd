/*
 * Gives the configuration tests a process that looks like a running agent. home() builds a
 * temporary folder once. startAgentOf() points the environment at it and fills the global product
 * codes, instance name and repeatable sections; clearRepeatableSections() frees those sections
 * again. encrypt() and decrypt() need CRY_KEY_FILE set beforehand, which startAgentOf() does.
 */
#include "config_test_helper.h"

#include "cry.h"
#include "hashmap.h"
#include "startup.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace testutil {

void putEnv(const std::string &text) {
    // Each text has its own heap string, so growth of the vector moves the pointers and not the
    // characters whose address went to SVC1_PutEnv.
    static std::vector<std::unique_ptr<std::string>> kept;
    kept.push_back(std::make_unique<std::string>(text));
    SVC1_PutEnv(kept.back()->data());
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string freeText(char *text) {
    std::string out = text != nullptr ? text : "<null>";
    free(text);
    return out;
}

Props contents(const HashMap *map) {
    Props out;
    HashMapIterator it = map->iterator();
    while (it.hasNext()) {
        it.next();
        const char *v = static_cast<const char *>(it.getData());
        out[it.getKey()] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    return out;
}

namespace {

class Home {
public:
    Home() {
        // mkdtemp writes the folder's name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/cfgtest-XXXXXX";
        path_ = mkdtemp(pattern);
        mkdir((path_ + "/config").c_str(), 0700);
        const std::string key = path_ + "/agent.key";
        std::ofstream(key) << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
        chmod(key.c_str(), 0600);
    }
    ~Home() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace

const std::string &home() {
    // Built at the first call and destroyed at normal process exit, which is when the folder goes.
    static const Home dir;
    return dir.path();
}

void startAgentOf(const char *shortCode, const char *instance) {
    putEnv("BRENLOWHOME=" + home());
    putEnv("CRY_KEY_FILE=" + home() + "/agent.key");
    snprintf(shortProductCode, sizeof shortProductCode, "%s", shortCode);
    // Built from the short code as stored: "QX" gives "KQX".
    snprintf(longProductCode, sizeof longProductCode, "K%s", shortProductCode);
    instanceName.copy(instance);
    repeatableSections.add(strdup("DB"));
}

void clearRepeatableSections() {
    // The names come from strdup, so they go back through free before the list drops its pointers.
    for (int i = 0; i < repeatableSections.getCount(); ++i) free(repeatableSections.get(i));
    repeatableSections.clear();
}

std::string encrypt(const std::string &clear) {
    char *out = nullptr;
    int length = 0;
    EXPECT_EQ(CRY_Encrypt(clear.c_str(), static_cast<int>(clear.size()), &out, &length, "AES256", "keyfile"), CRY_OK)
        << CRY_LastError();
    std::string text(out, static_cast<size_t>(length));
    CRY_Free(out);
    return text;
}

std::string decrypt(const std::string &stored) {
    char *out = nullptr;
    int length = 0;
    if (CRY_Decrypt(stored.c_str(), static_cast<int>(stored.size()), &out, &length) != CRY_OK) return "<failed>";
    std::string text(out, static_cast<size_t>(length));
    CRY_Free(out);
    return text;
}

} // namespace testutil
