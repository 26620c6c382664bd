// Shared pieces of the configuration tool's tests: a scratch folder, files, a key file and
// an independent AES-GCM implementation (Python's cryptography) for the crypto texts.
#ifndef XC_TEST_SUPPORT_H
#define XC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. Passing environ to a child hands on what the tests
// changed with setenv.
extern char **environ;

namespace xctest {

// A file that cannot be opened reads as "", the same as an empty one; check existence separately
// where that matters.
inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program with the arguments (no shell); its exit status, or -1.
inline int run(const std::vector<std::string> &args) {
    // argv needs writable char pointers, and they point into these copies, so the vector must not
    // change until the spawn is done.
    std::vector<std::string> copies(args);
    std::vector<char *> argv;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A name without a slash, such as "mkdir", is looked up in PATH.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and gives -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool havePythonCrypto() {
    return access("/usr/bin/python3", X_OK) == 0 &&
           run({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"}) == 0;
}

// The independent implementation our encrypted texts are checked against.
constexpr const char *kPythonCrypto = PROJECT_SOURCE_DIR "/tests/data/aes_keyfile_oracle.py";

class ScratchDir : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/xctestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        keyFile_ = write("key.hex", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
        // Saved before the setenv below. BRENLOWHOME is only saved here, so that a derived fixture
        // may set it freely.
        saveEnv("CRY_KEY_FILE");
        saveEnv("BRENLOWHOME");
        setenv("CRY_KEY_FILE", keyFile_.c_str(), 1);
    }
    void TearDown() override {
        // Restores in the order saved, so if a name was saved twice the later value wins: save a
        // variable once, before its first change.
        for (auto &[name, value] : saved_) {
            if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void saveEnv(const char *name) {
        const char *v = getenv(name);
        // The flag tells an unset variable from an empty one; the first is unset again, the second
        // set to "".
        saved_.push_back({name, {v != nullptr, v ? v : ""}});
    }
    // Replaces an existing file; a folder within name must already exist.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Decrypts one of our texts with Python; false when it cannot.
    bool pythonDecrypt(const std::string &cipher, std::string &plain) {
        std::string tool = kPythonCrypto;
        std::string in = write("cipher.txt", cipher);
        std::string out = dir_ + "/plain.bin";
        // On failure plain keeps its former value, so test the result before using it.
        if (run({"/usr/bin/python3", tool, "decrypt", keyFile_, in, out}) != 0) return false;
        plain = readFile(out);
        return true;
    }
    bool pythonEncrypt(const std::string &plain, std::string &cipher) {
        std::string tool = kPythonCrypto;
        std::string in = write("plainin.bin", plain);
        std::string out = dir_ + "/cipherout.txt";
        if (run({"/usr/bin/python3", tool, "encrypt", keyFile_, in, out}) != 0) return false;
        cipher = readFile(out);
        return true;
    }

    std::string dir_, keyFile_;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

} // namespace xctest

#endif
