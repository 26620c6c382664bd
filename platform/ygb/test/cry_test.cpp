// Tests of the crypto service: published AES-256-GCM vectors, the key file rules, round
// trips, tamper detection, and an independent implementation decrypting our texts and
// writing texts we decrypt.
#include "cry.h"
#include "cry_internal.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Checks encryption to prefixed Base64 text and back, from the cipher itself up to the calls that
// read their key from a file. Each fixture test gets a directory of its own with two keys and
// starts with key A; tests switch keys by changing the setting. The helpers encrypt and decrypt
// check the buffer rules on the way, while body and withBody turn a text into raw bytes and back,
// so that single bytes can be changed. One test exchanges texts with a Python program in both
// directions and is skipped where that cannot run.
extern char **environ;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes fromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

const std::string kHexKeyA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kHexKeyB = "f0e0d0c0b0a090807060504030201000ffeeddccbbaa99887766554433221100";

class CryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cry_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        keyA_ = writeFile("keyA", kHexKeyA + "\n");
        keyB_ = writeFile("keyB", kHexKeyB);
        // The starting key of every test in the fixture; a later change of the setting takes
        // effect with the next call.
        useKey(keyA_);
    }
    void TearDown() override {
        unsetenv("CRY_KEY_FILE");
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string writeFile(const std::string &name, const std::string &content) {
        std::string path = dir_ + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f << content;
        return path;
    }
    static std::string readFile(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    static void useKey(const std::string &path) { setenv("CRY_KEY_FILE", path.c_str(), 1); }

    // Copies the result into out and frees the library's buffer. On failure out keeps its former
    // content, so callers look at the returned code first.
    static int encrypt(const std::string &plain, std::string &out) {
        char *buf = nullptr;
        int len = -1;
        int rc = CRY_Encrypt(plain.data(), static_cast<int>(plain.size()), &buf, &len, "AES256", "keyfile");
        if (rc == CRY_OK) {
            EXPECT_NE(buf, nullptr);
            EXPECT_EQ(buf[len], '\0');
            out.assign(buf, static_cast<size_t>(len));
        }
        CRY_Free(buf);
        return rc;
    }
    static int decrypt(const std::string &text, std::string &out) {
        char *buf = nullptr;
        int len = -1;
        int rc = CRY_Decrypt(text.data(), static_cast<int>(text.size()), &buf, &len);
        if (rc == CRY_OK) {
            EXPECT_NE(buf, nullptr);
            // The NUL is not counted in the length. A clear text may hold NUL bytes itself, so the
            // copy below goes by len.
            EXPECT_EQ(buf[len], '\0');
            out.assign(buf, static_cast<size_t>(len));
        } else {
            // A failed call must not hand out a buffer, so no clear text that failed its check can
            // reach the caller.
            EXPECT_EQ(buf, nullptr);
        }
        CRY_Free(buf);
        return rc;
    }

    std::string dir_;
    std::string keyA_;
    std::string keyB_;
};

// Encrypted text body (after the prefix) as raw bytes, and back.
Bytes body(const std::string &text) {
    std::string b64 = text.substr(strlen(CRY_ENCRYPTED_PREFIX));
    size_t n = 0;
    unsigned char *raw = SVC1_Decode64(b64.c_str(), &n);
    Bytes out(raw, raw + n);
    free(raw);
    return out;
}
std::string withBody(const Bytes &raw) {
    char *b64 = SVC1_Encode64(raw.data(), raw.size());
    std::string out = std::string(CRY_ENCRYPTED_PREFIX) + b64;
    free(b64);
    return out;
}

// The published GCM test cases with a 256-bit key and no additional data
// (cases 13, 14 and 15).
TEST(CryGcm, PublishedVectors) {
    // The values are in hexadecimal. Cases 13 and 14 share key and IV and differ in the plain
    // text: none, and one block of 16 bytes; case 15 has 64 bytes.
    struct Case {
        const char *name, *key, *iv, *plain, *cipher, *tag;
    } cases[] = {
        {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("case ") + c.name);
        Bytes key = fromHex(c.key), iv = fromHex(c.iv), plain = fromHex(c.plain);
        // The extra byte gives case 13, which has no plain text, a buffer with a valid address;
        // the comparisons use plain.size() and leave it out.
        Bytes cipher(plain.size() + 1), tag(CRY_TAG_LEN);
        ASSERT_EQ(cryGcmSeal(key.data(), iv.data(), plain.data(), plain.size(), cipher.data(), tag.data()), CRY_OK);
        EXPECT_EQ(toHex(cipher.data(), plain.size()), c.cipher);
        EXPECT_EQ(toHex(tag.data(), tag.size()), c.tag);

        Bytes opened(plain.size() + 1);
        ASSERT_EQ(cryGcmOpen(key.data(), iv.data(), cipher.data(), plain.size(), tag.data(), opened.data()), CRY_OK);
        EXPECT_EQ(toHex(opened.data(), plain.size()), c.plain);

        tag[CRY_TAG_LEN - 1] ^= 1;
        EXPECT_EQ(cryGcmOpen(key.data(), iv.data(), cipher.data(), plain.size(), tag.data(), opened.data()),
                  CRY_ERR_AUTH);
        // The failed open leaves no clear text behind.
        EXPECT_EQ(std::string(plain.size(), '\0'), std::string(opened.begin(), opened.begin() + plain.size()));
    }
}

TEST_F(CryTest, KeyFileRules) {
    std::string raw32;
    // Bytes from 200 to 231 are no hexadecimal digits, and the line end at index 5 is part of the
    // key: a raw file must be taken as it is, without trimming.
    for (int i = 0; i < 32; ++i) raw32 += static_cast<char>(i == 5 ? '\n' : 200 + (i % 50));
    std::string rawHex = toHex(reinterpret_cast<const unsigned char *>(raw32.data()), 32);
    std::string upper = kHexKeyB;
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The accepted forms are 32 raw bytes, or 64 hexadecimal digits with at most one line end, LF
    // or CRLF. The row short-hex has 63 digits and a line end, which also makes 64 bytes, yet it
    // is refused for its size; two line ends make 66 bytes as CRLF does and are refused too.
    struct Case {
        const char *name;
        std::string content;
        std::string key;      // expected key in hex; empty: the file is refused
        const char *problem;  // part of the message for a refused file
    } cases[] = {
        {"raw", raw32, rawHex, ""},
        {"hex", kHexKeyA, kHexKeyA, ""},
        {"hex-newline", kHexKeyA + "\n", kHexKeyA, ""},
        {"hex-crlf", kHexKeyA + "\r\n", kHexKeyA, ""},
        {"hex-upper", upper, kHexKeyB, ""},
        {"empty", "", "", "holds 0 bytes"},
        {"short-raw", raw32.substr(0, 31), "", "holds 31 bytes"},
        {"long-raw", raw32 + "x", "", "holds 33 bytes"},
        {"short-hex", kHexKeyA.substr(0, 63) + "\n", "", "holds 64 bytes"},
        {"hex-two-newlines", kHexKeyA + "\n\n", "", "holds 66 bytes"},
        {"hex-and-more", kHexKeyA + kHexKeyA, "", "holds 128 bytes"},
        {"not-hex", "g" + kHexKeyA.substr(1), "", "not all hexadecimal"},
        {"blank-in-hex", kHexKeyA.substr(0, 30) + " " + kHexKeyA.substr(31), "", "not all hexadecimal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = writeFile(c.name, c.content);
        unsigned char key[CRY_KEY_LEN];
        std::string error;
        int rc = cryLoadKeyFile(path.c_str(), key, error);
        if (!c.key.empty()) {
            ASSERT_EQ(rc, CRY_OK) << error;
            EXPECT_EQ(toHex(key, CRY_KEY_LEN), c.key);
            continue;
        }
        EXPECT_EQ(rc, CRY_ERR_NO_KEY);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        // The service refuses both ways with the same message.
        useKey(path);
        std::string out;
        EXPECT_EQ(encrypt("x", out), CRY_ERR_NO_KEY);
        EXPECT_NE(std::string(CRY_LastError()).find(path), std::string::npos);
        // 40 bytes are enough for an IV, a tag and 12 bytes of cipher text, so the text is well
        // formed and the key is what the call fails on.
        EXPECT_EQ(decrypt(withBody(Bytes(40, 1)), out), CRY_ERR_NO_KEY);
        EXPECT_NE(std::string(CRY_LastError()).find(c.problem), std::string::npos);
    }
}

TEST_F(CryTest, MissingKeyFileOrSetting) {
    std::string out;
    // An empty setting counts as not set. /tmp exists but is a directory, which has a message of
    // its own.
    struct Case {
        const char *setting;  // null: unset
        const char *problem;
    } cases[] = {
        {nullptr, "CRY_KEY_FILE is not set"},
        {"", "CRY_KEY_FILE is not set"},
        {"/nonexistent/cry/key", "/nonexistent/cry/key cannot be opened"},
        {"/tmp", "/tmp is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        if (c.setting)
            setenv("CRY_KEY_FILE", c.setting, 1);
        else
            unsetenv("CRY_KEY_FILE");
        EXPECT_EQ(encrypt("secret", out), CRY_ERR_NO_KEY);
        EXPECT_NE(std::string(CRY_LastError()).find(c.problem), std::string::npos) << CRY_LastError();
        EXPECT_EQ(decrypt(withBody(Bytes(40, 1)), out), CRY_ERR_NO_KEY);
        EXPECT_NE(std::string(CRY_LastError()).find(c.problem), std::string::npos) << CRY_LastError();
    }
}

TEST_F(CryTest, RoundTrips) {
    std::string binary("a\0b\n\xff\x01", 6);
    std::string big(100000, 'z');
    // As 7 is odd, the bytes run through all 256 values before they repeat, so the large text
    // holds NUL and bytes above 127: index 0 gives 3, index 36 gives 255 and index 37 gives 6.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    // 15, 16 and 17 bytes lie around the 16-byte block of AES, where padding would show in the
    // length.
    for (const std::string &plain : {std::string(), std::string("p"), std::string(15, 'q'), std::string(16, 'r'),
                                     std::string(17, 's'), binary, std::string("p\xc3\xa4ssw\xc3\xb6rd"), big}) {
        SCOPED_TRACE(plain.size());
        std::string text, again, back;
        ASSERT_EQ(encrypt(plain, text), CRY_OK) << CRY_LastError();
        EXPECT_EQ(text.rfind(CRY_ENCRYPTED_PREFIX, 0), 0u);
        // GCM adds no padding: 17 bytes of clear text give 12 + 17 + 16 = 45 bytes.
        EXPECT_EQ(body(text).size(), CRY_IV_LEN + plain.size() + CRY_TAG_LEN);
        ASSERT_EQ(decrypt(text, back), CRY_OK) << CRY_LastError();
        EXPECT_EQ(back, plain);
        // A fresh IV each time: the same clear text never gives the same text twice.
        ASSERT_EQ(encrypt(plain, again), CRY_OK);
        EXPECT_NE(again, text);
        Bytes first = body(text), second = body(again);
        // Compares the IVs themselves, since GCM needs a different IV for each text under one key.
        EXPECT_NE(Bytes(first.begin(), first.begin() + CRY_IV_LEN), Bytes(second.begin(), second.begin() + CRY_IV_LEN));
    }
}

TEST_F(CryTest, EveryChangedByteIsDetected) {
    std::string plain = "the quick brown secret";
    std::string text, out;
    ASSERT_EQ(encrypt(plain, text), CRY_OK);
    const Bytes raw = body(text);
    // Flip one bit in every byte of the IV, the cipher text and the tag in turn.
    for (size_t i = 0; i < raw.size(); ++i) {
        // Tries the lowest and the highest bit: with 22 bytes of clear text the body has 50 bytes,
        // which makes 100 changed texts.
        for (unsigned char bit : {0x01, 0x80}) {
            Bytes changed = raw;
            changed[i] ^= bit;
            SCOPED_TRACE(i < CRY_IV_LEN ? "iv" : i < CRY_IV_LEN + plain.size() ? "cipher text" : "tag");
            EXPECT_EQ(decrypt(withBody(changed), out), CRY_ERR_AUTH) << "byte " << i;
        }
    }
    // Cut off or lengthened texts whose Base64 still reads.
    for (size_t keep : {raw.size() - 1, raw.size() - 16, size_t(CRY_IV_LEN + CRY_TAG_LEN), size_t(27), size_t(0)}) {
        // The lengths tried are 49, 34, 28, 27 and 0. With 28 bytes there is room for an IV and a
        // tag but no cipher text, with 27 not even for those, and still the answer is the
        // authentication error and not the format error.
        SCOPED_TRACE(keep);
        EXPECT_EQ(decrypt(withBody(Bytes(raw.begin(), raw.begin() + static_cast<long>(keep))), out), CRY_ERR_AUTH);
    }
    Bytes longer = raw;
    longer.push_back(0);
    EXPECT_EQ(decrypt(withBody(longer), out), CRY_ERR_AUTH);
    EXPECT_NE(std::string(CRY_LastError()).find("changed"), std::string::npos);
    // The unchanged text still opens.
    ASSERT_EQ(decrypt(text, out), CRY_OK);
    EXPECT_EQ(out, plain);
}

TEST_F(CryTest, WrongKeyFailsAuthentication) {
    std::string text, out;
    ASSERT_EQ(encrypt("for key A only", text), CRY_OK);
    // Key B is well formed, so the failure is an authentication error and not CRY_ERR_NO_KEY.
    useKey(keyB_);
    EXPECT_EQ(decrypt(text, out), CRY_ERR_AUTH);
    // The same key written raw instead of in hexadecimal opens it.
    Bytes a = fromHex(kHexKeyA);
    useKey(writeFile("keyA.raw", std::string(a.begin(), a.end())));
    ASSERT_EQ(decrypt(text, out), CRY_OK);
    EXPECT_EQ(out, "for key A only");
}

TEST_F(CryTest, MalformedTextsAndArguments) {
    std::string text, out;
    ASSERT_EQ(encrypt("value", text), CRY_OK);
    std::string b64 = text.substr(strlen(CRY_ENCRYPTED_PREFIX));
    // These are refused for their form, whatever the key: none is the prefix followed by whole
    // Base64 groups and nothing else. The cut by one character leaves an incomplete group, the NUL
    // stands within the given length and must not end the reading early, and a line end has to be
    // removed by the caller.
    struct Case {
        const char *name;
        std::string text;
    } formats[] = {
        {"no prefix", b64},
        {"empty", ""},
        {"other prefix", "{AES128:keyfile:a}" + b64},
        {"prefix cut", std::string(CRY_ENCRYPTED_PREFIX).substr(0, 10)},
        {"Base64 cut mid-group", text.substr(0, text.size() - 1)},
        {"bad Base64 character", text.substr(0, text.size() - 4) + "!!!!"},
        {"NUL inside", text.substr(0, text.size() - 4) + std::string("AA\0A", 4)},
        {"line end after", text + "\n"},
    };
    for (const Case &c : formats) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decrypt(c.text, out), CRY_ERR_FORMAT);
        EXPECT_STRNE(CRY_LastError(), "");
    }
    char *buf = nullptr;
    int len = 0;
    EXPECT_EQ(CRY_Encrypt(nullptr, 3, &buf, &len, "AES256", "keyfile"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Encrypt("abc", -1, &buf, &len, "AES256", "keyfile"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Encrypt("abc", 3, nullptr, &len, "AES256", "keyfile"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Encrypt("abc", 3, &buf, nullptr, "AES256", "keyfile"), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Decrypt(nullptr, 3, &buf, &len), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Decrypt(text.c_str(), -1, &buf, &len), CRY_ERR_ARGUMENT);
    EXPECT_EQ(CRY_Decrypt(text.c_str(), static_cast<int>(text.size()), &buf, nullptr), CRY_ERR_ARGUMENT);
    // A null text of length zero is the empty clear text.
    ASSERT_EQ(CRY_Encrypt(nullptr, 0, &buf, &len, nullptr, nullptr), CRY_OK);
    // The call above also passes null for its last two arguments, and its text has to decrypt all
    // the same.
    char *clear = nullptr;
    int clearLen = -1;
    ASSERT_EQ(CRY_Decrypt(buf, len, &clear, &clearLen), CRY_OK);
    EXPECT_EQ(clearLen, 0);
    EXPECT_EQ(clear[0], '\0');
    CRY_Free(buf);
    CRY_Free(clear);
    // Freeing null has to be harmless, as the helper decrypt does it after each failed call.
    CRY_Free(nullptr);
}

TEST_F(CryTest, LastErrorBelongsToItsThread) {
    std::string out;
    EXPECT_EQ(decrypt("plain text", out), CRY_ERR_FORMAT);
    std::string mine = CRY_LastError();
    std::string theirs = "unset";
    std::thread t([&] {
        unsetenv("CRY_KEY_FILE");
        // Read before this thread makes a call: it must start empty, without the message of the
        // main thread.
        theirs = CRY_LastError();
        std::string o;
        EXPECT_EQ(encrypt("x", o), CRY_ERR_NO_KEY);
    });
    t.join();
    EXPECT_EQ(theirs, "");
    EXPECT_EQ(std::string(CRY_LastError()), mine);
}

// Runs /usr/bin/python3 with the arguments; its exit status, or -1 when it cannot run.
int runPython(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    std::string exe = "/usr/bin/python3";
    argv.push_back(exe.data());
    // posix_spawn takes pointers to writable characters, so the arguments are copied. The copies
    // are complete before a pointer to one is taken, as a growing vector could move its strings.
    std::vector<std::string> copies(args);
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The result is an error number when the child cannot be started, and there is then nothing to
    // wait for.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The independent implementation our encrypted texts are checked against.
const char *kPythonTool = PROJECT_SOURCE_DIR "/tests/data/aes_keyfile_oracle.py";

TEST_F(CryTest, IndependentImplementationReadsAndWritesOurTexts) {
    // The file check comes first, so Python is started only if it is there; it then has to import
    // the cryptography module and end with status 0, or the test is skipped.
    if (access("/usr/bin/python3", X_OK) != 0 ||
        runPython({"-c", "import cryptography.hazmat.primitives.ciphers.aead"}) != 0)
        GTEST_SKIP() << "/usr/bin/python3 cannot import cryptography (install python3-cryptography)";
    std::string tool = kPythonTool;
    for (const std::string &plain : {std::string(), std::string("p\xc3\xa4ss w0rd {}:=\n"), std::string(1000, 'k')}) {
        SCOPED_TRACE(plain.size());
        std::string text;
        ASSERT_EQ(encrypt(plain, text), CRY_OK);
        std::string in = writeFile("ours.txt", text);
        std::string clear = dir_ + "/clear.bin";
        ASSERT_EQ(runPython({tool, "decrypt", keyA_, in, clear}), 0);
        EXPECT_EQ(readFile(clear), plain);

        // The other direction shows that decrypt accepts texts the library did not write itself.
        std::string src = writeFile("plain.bin", plain);
        std::string theirs = dir_ + "/theirs.txt";
        ASSERT_EQ(runPython({tool, "encrypt", keyA_, src, theirs}), 0);
        std::string back;
        ASSERT_EQ(decrypt(readFile(theirs), back), CRY_OK) << CRY_LastError();
        EXPECT_EQ(back, plain);
    }
}

} // namespace

TEST(CryRand, NonNegativeAndVaried) {
    std::set<int> seen;
    for (int i = 0; i < 64; ++i) {
        int r = CRY_RAND();
        EXPECT_GE(r, 0);
        seen.insert(r);
    }
    // At least 61 of the 64 numbers must differ, which leaves room for three chance repeats while
    // a generator stuck on a few values fails.
    EXPECT_GT(seen.size(), 60u);
}
