// Tests of digests, GMAC and HMAC credentials and RSA signatures, with the openssl
// command and the coreutils digest programs as independent judges.
#include "cry.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the credential, digest and signature calls on keys and data in a temporary directory and
// compares their results with what command line programs compute from the same files. The suite
// makes the directory, two symmetric keys and one RSA key pair once; the two environment settings
// that name the symmetric key files are set before each test and cleared after it, because some
// tests change them. The length arguments of the creating calls go both ways: capacity in, length
// of the text out. Two tests repeat the calls on eight threads.
const std::string kGmacKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMacKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary);
    // The stream is closed when the function returns, so a program started afterwards finds the
    // whole content in the file.
    f << content;
}

std::string toHex(const std::string &raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would give a negative index into digits; the byte 0xc3
    // becomes "c3".
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string lowerCase(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string decode64(const std::string &text) {
    size_t n = 0;
    unsigned char *raw = SVC1_Decode64(text.c_str(), &n);
    if (!raw) return {};
    // Built with the length, as the decoded bytes may contain NUL; the copy is made before the
    // buffer is freed.
    std::string out(reinterpret_cast<char *>(raw), n);
    free(raw);
    return out;
}

// The Base64 lines of a PEM file, marker lines dropped.
std::string pemBody(const std::string &pem) {
    std::string out;
    size_t at = 0;
    while (at < pem.size()) {
        size_t end = pem.find('\n', at);
        // A last line without a line end runs to the end of the text; at then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) end = pem.size();
        std::string line = pem.substr(at, end - at);
        // With position 0 rfind matches only at the start of the line, so it tests for a prefix.
        // Each kept line gets its line end back, which matters where the result is compared with
        // the library's text.
        if (line.rfind("-----", 0) != 0) out += line + "\n";
        at = end + 1;
    }
    return out;
}

// Shares one directory of key files between the tests through the static dir_, which lives from
// SetUpTestSuite to TearDownTestSuite. Tests add files of their own, and one with a common name,
// such as data, is overwritten by the next test that writes it.
class CrySign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A local array, because mkdtemp writes the final name over the X characters.
        char tmpl[] = "/tmp/cry_sign_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = new std::string(tmpl);
        // One key file ends with a line end and the other does not, so both forms are read
        // throughout the suite.
        writeFile(*dir_ + "/gmac.key", kGmacKey + "\n");
        writeFile(*dir_ + "/mac.key", kMacKey);
        // One key pair for the suite: generating RSA keys is slow.
        run("openssl genrsa -traditional -out " + *dir_ + "/rsa.pem 2048 2>/dev/null");
        // The bare RSAPublicKey structure, which the library's public key text must equal.
        run("openssl rsa -in " + *dir_ + "/rsa.pem -RSAPublicKey_out -out " + *dir_ + "/pub.pem 2>/dev/null");
        // The same public key wrapped in a SubjectPublicKeyInfo, which openssl dgst reads for
        // -verify; it also serves as a text that is no private key.
        run("openssl rsa -in " + *dir_ + "/rsa.pem -pubout -out " + *dir_ + "/spki.pem 2>/dev/null");
    }
    static void TearDownTestSuite() {
        ASSERT_EQ(system(("rm -rf '" + *dir_ + "'").c_str()), 0);
        delete dir_;
    }
    void SetUp() override {
        setenv("CRY_GMAC_KEY_FILE", (*dir_ + "/gmac.key").c_str(), 1);
        setenv("CRY_MAC_KEY_FILE", (*dir_ + "/mac.key").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CRY_GMAC_KEY_FILE");
        unsetenv("CRY_MAC_KEY_FILE");
    }
    static std::string path(const std::string &name) { return *dir_ + "/" + name; }
    static std::string keyText() { return pemBody(readFile(path("rsa.pem"))); }

    static std::string *dir_;
};
std::string *CrySign::dir_ = nullptr;

TEST_F(CrySign, RandxFillsTheBufferAndRefusesBadArguments) {
    unsigned char a[32] = {}, b[32] = {};
    EXPECT_EQ(CRY_RANDX(a, sizeof a), a);
    EXPECT_EQ(CRY_RANDX(b, sizeof b), b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(CRY_RANDX(nullptr, 8), nullptr);
    EXPECT_EQ(CRY_RANDX(a, 0), nullptr);
}

TEST_F(CrySign, DigestsEqualTheCoreutilsProgramsForEveryName) {
    const std::string data = "digest me\nwith two lines and \xc3\xa9";
    writeFile(path("data"), data);
    for (const char *name : {"SHA224", "SHA256", "SHA384", "SHA512"}) {
        char out[513];
        int len = 512;
        ASSERT_EQ(CRY_CreateMessageDigest(data.data(), static_cast<int>(data.size()), name, out, &len), 0) << name;
        // Skips the three letters SHA: SHA384 gives sha384sum.
        std::string tool = std::string("sha") + (name + 3) + "sum";
        std::string expected = run(tool + " " + path("data"));
        expected = expected.substr(0, expected.find(' ')) + "\n";
        EXPECT_EQ(std::string(out, static_cast<size_t>(len)), expected) << name;
        EXPECT_EQ(out[len], '\0');
    }
    char out[513];
    int len = 512;
    EXPECT_EQ(CRY_CreateMessageDigest("", 0, "SHA256", out, &len), 0);
    EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
    // Unknown names (case matters), null arguments and a buffer one byte short.
    for (const char *bad : {"sha256", "MD5", "SHA1", ""}) {
        len = 512;
        EXPECT_NE(CRY_CreateMessageDigest("x", 1, bad, out, &len), 0) << bad;
    }
    len = 512;
    EXPECT_NE(CRY_CreateMessageDigest("x", 1, nullptr, out, &len), 0);
    EXPECT_NE(CRY_CreateMessageDigest(nullptr, 1, "SHA256", out, &len), 0);
    // The SHA256 text needs 66 bytes: 64 hexadecimal digits, the line end and the NUL. So 65 is
    // refused and 66 is enough, and the length handed back is 65 because it leaves out the NUL.
    len = 65;
    EXPECT_NE(CRY_CreateMessageDigest("x", 1, "SHA256", out, &len), 0);
    len = 66;
    EXPECT_EQ(CRY_CreateMessageDigest("x", 1, "SHA256", out, &len), 0);
    EXPECT_EQ(len, 65);
}

TEST_F(CrySign, HmacEqualsOpensslAndVerifiesOnlyTheSameBytes) {
    // The explicit length 24 keeps the NUL and what follows it; without it the string would end
    // just before the NUL.
    const std::string data = std::string("body (with a NUL\0inside)", 24);
    writeFile(path("data"), data);
    char out[4096];
    int len = 4096;
    ASSERT_EQ(CRY_CreateMessageAuthCode(data.data(), static_cast<int>(data.size()), out, &len), 0);
    // The 32 bytes of HMAC-SHA256 make 11 Base64 groups of 4 characters.
    EXPECT_EQ(len, 44);
    EXPECT_EQ(strchr(out, '\n'), nullptr);
    std::string expected = run("openssl mac -digest SHA256 -macopt hexkey:" + kMacKey + " -in " + path("data") +
                               " HMAC");
    EXPECT_EQ(toHex(decode64(out)), lowerCase(expected.substr(0, 64)));
    EXPECT_EQ(CRY_VerifyMessageAuthCode(data.data(), static_cast<int>(data.size()), out, len), 1);
    std::string changed = data;
    changed[3] ^= 1;
    EXPECT_EQ(CRY_VerifyMessageAuthCode(changed.data(), static_cast<int>(changed.size()), out, len), 0);
    // Cutting one whole group leaves valid Base64 for 30 bytes, so the refusal has to come from
    // the comparison and not from the decoding.
    std::string cut(out, static_cast<size_t>(len - 4));
    EXPECT_EQ(CRY_VerifyMessageAuthCode(data.data(), static_cast<int>(data.size()), cut.c_str(), len - 4), 0);
    EXPECT_EQ(CRY_VerifyMessageAuthCode(data.data(), static_cast<int>(data.size()), "not*base64", 10), 0);
    EXPECT_EQ(CRY_VerifyMessageAuthCode(data.data(), static_cast<int>(data.size()), nullptr, 0), 0);
    // A buffer too small for the text and its NUL.
    len = 44;
    EXPECT_NE(CRY_CreateMessageAuthCode(data.data(), static_cast<int>(data.size()), out, &len), 0);
}

TEST_F(CrySign, GmacEqualsOpensslWithTheCredentialsIv) {
    const std::string data = "(\"TRANSACTION-ID\":\"42\")";
    writeFile(path("data"), data);
    char a[4096], b[4096];
    int la = 4096, lb = 4096;
    ASSERT_EQ(CRY_EncryptCreateAuthentication(data.data(), static_cast<int>(data.size()), a, &la, nullptr), 0);
    ASSERT_EQ(CRY_EncryptCreateAuthentication(data.data(), static_cast<int>(data.size()), b, &lb, nullptr), 0);
    EXPECT_STRNE(a, b); // a fresh IV each time
    std::string raw = decode64(a);
    // A credential is the 12-byte IV followed by the 16-byte tag.
    ASSERT_EQ(raw.size(), 28u);
    // The IV differs from call to call, so it is taken out of the credential and handed to
    // openssl, which then has to arrive at the same tag.
    std::string expected = run("openssl mac -cipher AES-256-GCM -macopt hexkey:" + kGmacKey + " -macopt hexiv:" +
                               toHex(raw.substr(0, 12)) + " -in " + path("data") + " GMAC");
    EXPECT_EQ(toHex(raw.substr(12)), lowerCase(expected.substr(0, 32)));
    EXPECT_EQ(CRY_EncryptVerifyAuthentication(data.data(), static_cast<int>(data.size()), a, la), 1);
    EXPECT_EQ(CRY_EncryptVerifyAuthentication(data.data(), static_cast<int>(data.size()), b, lb), 1);
    EXPECT_EQ(CRY_EncryptVerifyAuthentication(data.data(), static_cast<int>(data.size()) - 1, a, la), 0);
    // Byte 20 lies in the tag, which takes up bytes 12 to 27.
    raw[20] ^= 0x40;
    char *forged = SVC1_Encode64(raw.data(), raw.size());
    EXPECT_EQ(CRY_EncryptVerifyAuthentication(data.data(), static_cast<int>(data.size()), forged,
                                              static_cast<int>(strlen(forged))),
              0);
    free(forged);
    // The additional-data argument is reserved.
    la = 4096;
    EXPECT_NE(CRY_EncryptCreateAuthentication(data.data(), static_cast<int>(data.size()), a, &la, "x"), 0);
}

// A thread keeps its cipher and MAC contexts keyed between credentials: a credential under
// another key file is made and checked under that key, and one of the first key checks again
// when the setting names the first file again, on one thread and on several at once.
TEST_F(CrySign, CredentialsFollowTheKeyFileFromCallToCall) {
    // The other files hold the same two keys the other way round, so each is a valid key but the
    // wrong one for credentials made under the first pair.
    writeFile(path("other-gmac.key"), kMacKey + "\n");
    writeFile(path("other-mac.key"), kGmacKey);
    const std::string data = "the same body under two keys";
    const int n = static_cast<int>(data.size());
    // A failed call gives an empty string, so the loop below checks for that before it compares
    // anything.
    auto credential = [&](bool gmac) {
        char out[256];
        int len = sizeof out;
        const int rc = gmac ? CRY_EncryptCreateAuthentication(data.data(), n, out, &len, nullptr)
                            : CRY_CreateMessageAuthCode(data.data(), n, out, &len);
        return rc == 0 ? std::string(out, static_cast<size_t>(len)) : std::string();
    };
    auto verifies = [&](bool gmac, const std::string &c) {
        const int cl = static_cast<int>(c.size());
        return gmac ? CRY_EncryptVerifyAuthentication(data.data(), n, c.data(), cl) == 1
                    : CRY_VerifyMessageAuthCode(data.data(), n, c.data(), cl) == 1;
    };
    auto useKeys = [&](bool other) {
        setenv("CRY_GMAC_KEY_FILE", path(other ? "other-gmac.key" : "gmac.key").c_str(), 1);
        setenv("CRY_MAC_KEY_FILE", path(other ? "other-mac.key" : "mac.key").c_str(), 1);
    };
    for (bool gmac : {true, false}) {
        SCOPED_TRACE(gmac ? "GMAC" : "HMAC");
        useKeys(false);
        const std::string first = credential(gmac);
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(verifies(gmac, first));
        useKeys(true);
        const std::string second = credential(gmac);
        ASSERT_FALSE(second.empty());
        EXPECT_TRUE(verifies(gmac, second));
        // Catches a context that would still be keyed with the first file's key after the setting
        // has changed.
        EXPECT_FALSE(verifies(gmac, first));
        EXPECT_NE(first, second);
        useKeys(false);
        EXPECT_TRUE(verifies(gmac, first));
        EXPECT_FALSE(verifies(gmac, second));
    }
    // Threads of their own, each with its contexts, all under the first keys.
    useKeys(false);
    // Made on the main thread and checked on the others, whose contexts did not make them.
    const std::string mac = credential(false), tag = credential(true);
    std::vector<std::thread> threads;
    // One element for each thread, so the threads write without a lock; the results are read after
    // the joins.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Even rounds make a GMAC credential and odd rounds an HMAC one, so each thread
                // keeps changing between the two kinds. A round adds 1 only if all three checks
                // pass, hence the 50 expected for 50 rounds.
                const std::string mine = credential(i % 2 == 0);
                good[static_cast<size_t>(t)] += verifies(false, mac) && verifies(true, tag) && verifies(i % 2 == 0, mine);
            }
        });
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(good[static_cast<size_t>(t)], 50) << "thread " << t;
}

TEST_F(CrySign, WithoutAKeyFileNothingIsCreatedAndNothingVerifies) {
    const std::string data = "body";
    char gm[4096], hm[4096];
    int lg = 4096, lh = 4096;
    // Valid credentials are made while the keys are still set, so that the later refusals come
    // from the missing key and not from the credentials.
    ASSERT_EQ(CRY_EncryptCreateAuthentication(data.data(), 4, gm, &lg, nullptr), 0);
    ASSERT_EQ(CRY_CreateMessageAuthCode(data.data(), 4, hm, &lh), 0);
    unsetenv("CRY_GMAC_KEY_FILE");
    unsetenv("CRY_MAC_KEY_FILE");
    int len = 4096;
    char out[4096];
    EXPECT_EQ(CRY_EncryptCreateAuthentication(data.data(), 4, out, &len, nullptr), CRY_ERR_NO_KEY);
    EXPECT_EQ(CRY_CreateMessageAuthCode(data.data(), 4, out, &len), CRY_ERR_NO_KEY);
    // The verifying calls have no separate status for a missing key: they answer 0 as they do for
    // a wrong credential.
    EXPECT_EQ(CRY_EncryptVerifyAuthentication(data.data(), 4, gm, lg), 0);
    EXPECT_EQ(CRY_VerifyMessageAuthCode(data.data(), 4, hm, lh), 0);
    // A missing or malformed key file is no key either.
    setenv("CRY_GMAC_KEY_FILE", path("absent").c_str(), 1);
    writeFile(path("short.key"), "0011");
    setenv("CRY_MAC_KEY_FILE", path("short.key").c_str(), 1);
    EXPECT_EQ(CRY_EncryptCreateAuthentication(data.data(), 4, out, &len, nullptr), CRY_ERR_NO_KEY);
    EXPECT_EQ(CRY_CreateMessageAuthCode(data.data(), 4, out, &len), CRY_ERR_NO_KEY);
    EXPECT_EQ(CRY_EncryptVerifyAuthentication(data.data(), 4, gm, lg), 0);
    EXPECT_EQ(CRY_VerifyMessageAuthCode(data.data(), 4, hm, lh), 0);
}

TEST_F(CrySign, SignaturesVerifyWithOpensslForEveryDigest) {
    std::string text = keyText();
    CRY_KEY_HANDLE key = CRY_CreatePrivateKeyHandle(text.c_str(), static_cast<int>(text.size()));
    ASSERT_NE(key, nullptr);
    const std::string data = "(\"MODE\":\"KEY\")";
    writeFile(path("data"), data);
    for (const char *name : {"SHA224", "SHA256", "SHA384", "SHA512"}) {
        char out[4096];
        int len = 4096;
        ASSERT_EQ(CRY_CreateSignatureDigest(data.data(), static_cast<int>(data.size()), name, out, &len, key), 0);
        EXPECT_EQ(len, 344); // 256 bytes in Base64
        writeFile(path("sig"), decode64(out));
        EXPECT_EQ(run("openssl dgst -" + lowerCase(name) + " -verify " + path("spki.pem") + " -signature " + path("sig") + " " +
                      path("data")),
                  "Verified OK\n")
            << name;
        EXPECT_EQ(CRY_VerifySignatureDigest(data.data(), static_cast<int>(data.size()), name, out, len, key), 1);
        EXPECT_EQ(CRY_VerifySignatureDigest(data.data(), static_cast<int>(data.size()) - 1, name, out, len, key), 0);
        // Picks a digest that differs from name, as a signature must not verify under another
        // digest than its own.
        const char *other = strcmp(name, "SHA256") == 0 ? "SHA384" : "SHA256";
        EXPECT_EQ(CRY_VerifySignatureDigest(data.data(), static_cast<int>(data.size()), other, out, len, key), 0);
    }
    char out[4096];
    int len = 4096;
    EXPECT_NE(CRY_CreateSignatureDigest(data.data(), 4, "SHA256", out, &len, nullptr), 0);
    EXPECT_EQ(CRY_VerifySignatureDigest(data.data(), 4, "SHA256", "AAAA", 4, nullptr), 0);
    CRY_DeletePrivateKeyHandle(key);
}

TEST_F(CrySign, PublicKeyTextIsTheRsaPublicKeyInLinesOf64) {
    std::string text = keyText();
    CRY_KEY_HANDLE key = CRY_CreatePrivateKeyHandle(text.c_str(), static_cast<int>(text.size()));
    ASSERT_NE(key, nullptr);
    char *pub = CRY_PublicKeyText(key);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(std::string(pub), pemBody(readFile(path("pub.pem"))));
    // The 270 bytes are 360 Base64 characters in 6 lines, and the 6 line ends make 366.
    EXPECT_EQ(strlen(pub), 366u); // 270 bytes of DER for every 2048-bit key with exponent 65537
    CRY_Free(pub);
    CRY_DeletePrivateKeyHandle(key);
    EXPECT_EQ(CRY_PublicKeyText(nullptr), nullptr);
}

TEST_F(CrySign, KeyTextsThatAreNoRsaPrivateKeyGiveNoHandle) {
    std::string text = keyText();
    std::string spki = pemBody(readFile(path("spki.pem")));
    // 70 characters are more than one full line of 64 and its line end, so the end of the key
    // structure is missing.
    std::string cut = text.substr(0, text.size() - 70);
    // A complete key with one more Base64 group behind it: what follows the key must not be
    // ignored.
    std::string tail = text + "AAAA\n";
    std::string changed = text;
    // The first line takes up indexes 0 to 64, so index 100 is inside the second, and '*' is no
    // Base64 character.
    changed[100] = '*';
    for (const std::string &bad : {std::string(), spki, cut, tail, changed, std::string("not a key")}) {
        CRY_KEY_HANDLE key = CRY_CreatePrivateKeyHandle(bad.c_str(), static_cast<int>(bad.size()));
        EXPECT_EQ(key, nullptr) << bad.substr(0, 20);
        // The handle is null when the test passes, so this also covers deleting a null handle.
        CRY_DeletePrivateKeyHandle(key);
    }
    EXPECT_EQ(CRY_CreatePrivateKeyHandle(nullptr, 10), nullptr);
}

TEST_F(CrySign, CredentialsOnEightThreads) {
    std::string text = keyText();
    CRY_KEY_HANDLE key = CRY_CreatePrivateKeyHandle(text.c_str(), static_cast<int>(text.size()));
    ASSERT_NE(key, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own text, so a result mixed up between threads would not verify.
            std::string data = "thread " + std::to_string(t);
            const int n = static_cast<int>(data.size());
            for (int i = 0; i < 20; ++i) {
                char out[4096];
                int len = 4096;
                if (CRY_EncryptCreateAuthentication(data.data(), n, out, &len, nullptr) != 0 ||
                    CRY_EncryptVerifyAuthentication(data.data(), n, out, len) != 1)
                    ++failures[t];
                len = 4096;
                if (CRY_CreateMessageAuthCode(data.data(), n, out, &len) != 0 ||
                    CRY_VerifyMessageAuthCode(data.data(), n, out, len) != 1)
                    ++failures[t];
                len = 4096;
                // RSA signing is slow, so it runs only in rounds 0, 5, 10 and 15. The threads all
                // use the same key handle.
                if (i % 5 == 0 && (CRY_CreateSignatureDigest(data.data(), n, "SHA256", out, &len, key) != 0 ||
                                   CRY_VerifySignatureDigest(data.data(), n, "SHA256", out, len, key) != 1))
                    ++failures[t];
            }
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
    // The handle is deleted only now that the threads using it have ended.
    CRY_DeletePrivateKeyHandle(key);
}

} // namespace
