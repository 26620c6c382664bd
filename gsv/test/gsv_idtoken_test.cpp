// Tests of session-token creation: the layout, the credential over the body in every mode,
// values that the reader could not take back, sizes and types refused.
#include "gsv_idkeys.h"
#include "gsv_idmanager.h"

#include "cry.h"
#include "gsv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Id = GSV_IdentityData;

// Copies the decoded bytes out by count, so a raw credential that contains NUL bytes keeps its
// full length, and then frees the buffer that SVC1_Decode64 handed over. A null result becomes an
// empty string, which then fails the caller's comparison.
std::string decode(const char *b64) {
    size_t n = 0;
    unsigned char *raw = SVC1_Decode64(b64, &n);
    if (!raw) return {};
    std::string out(reinterpret_cast<char *>(raw), n);
    free(raw);
    return out;
}

// Each test has its own key files and its own manager, but the key variables and GSV_SignMode
// belong to the process, so TearDown has to put them back. GoogleTest runs TearDown even when an
// assertion stops SetUp halfway.
class Tokens : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/gsv_token_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The same hex digits stand in kGmac and kMac, which opensslAgrees passes to the openssl
        // command. Change a key in both places, or the two sides will compute with different keys.
        std::ofstream(dir_ + "/gmac.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        std::ofstream(dir_ + "/mac.key") << "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
        // One RSA key in three forms: the full PEM, the same text without its ----- lines for
        // GSV_IM_KEY_FILE, and the public half for opensslAgrees. The && chain makes a failed step
        // show up as a nonzero status.
        ASSERT_EQ(system(("openssl genrsa -traditional -out " + dir_ + "/rsa.pem 2048 2>/dev/null && grep -v -- ----- " +
                          dir_ + "/rsa.pem > " + dir_ + "/rsa.txt && openssl rsa -in " + dir_ + "/rsa.pem -pubout -out " +
                          dir_ + "/pub.pem 2>/dev/null")
                             .c_str()),
                  0);
        setenv("CRY_GMAC_KEY_FILE", (dir_ + "/gmac.key").c_str(), 1);
        setenv("CRY_MAC_KEY_FILE", (dir_ + "/mac.key").c_str(), 1);
        setenv("GSV_IM_KEY_FILE", (dir_ + "/rsa.txt").c_str(), 1);
        GSV_Set_DefaultCodepage(); // as the manager's creation through GSV_GetManager does
        savedMode_ = GSV_SignMode;
        manager_ = std::make_unique<GSV_IdentificationManager>();
    }
    void TearDown() override {
        // The manager goes first, while the key files and variables it may still refer to exist.
        manager_.reset();
        // The sign mode is the process's: the process-wide manager signs in it after this test.
        GSV_SignMode = savedMode_;
        for (const char *v : {"CRY_GMAC_KEY_FILE", "CRY_MAC_KEY_FILE", "GSV_IM_KEY_FILE"}) unsetenv(v);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // The token's text, or the status when it fails.
    std::string make(Id &d, int *status) {
        // The null start tells failure from success: text is decoded only if the call set a token,
        // and otherwise the caller gets an empty string and the status.
        char *token = nullptr;
        uint32_t length = 0;
        *status = manager_->generateEntitySessionToken(&d, &token, &length);
        if (!token) return {};
        // The reported length leaves out the closing NUL.
        EXPECT_EQ(strlen(token), length);
        std::string text = decode(token);
        free(token);
        return text;
    }
    // Checks the INTEGRITY credential over the body.
    static int verify(const std::string &text) {
        // The signed body includes its own parentheses. In
        // {"QVX-USER":("NAME":"bob",),"INTEGRITY":(...)} open is the colon before the first
        // parenthesis and close is the comma before INTEGRITY, so the cut gives ("NAME":"bob",).
        size_t open = text.find(":(");
        size_t close = text.rfind(",\"INTEGRITY\":(");
        std::string body = text.substr(open + 1, close - open - 1);
        std::smatch m;
        // Only the text after the body is searched, because each permit inside the body has a
        // CREDENTIAL of its own that would match first. The tail needs a name of its own, since
        // the match results point into it.
        std::string tail = text.substr(close);
        // With no credential found, -1 fails both the tests that expect 1 (verified) and those
        // that expect 0 (altered).
        if (!std::regex_search(tail, m, std::regex("\"CREDENTIAL\":\"([^\"]*)\""))) return -1;
        std::string cred = m[1];
        const int n = static_cast<int>(body.size()), cl = static_cast<int>(cred.size());
        // The check follows the process's sign mode and not the MODE text in the token, so the
        // mode must not change between make and verify.
        switch (GSV_SignMode) {
        case 1: return CRY_EncryptVerifyAuthentication(body.data(), n, cred.c_str(), cl);
        case 2: {
            // The key handle is held only around the check, and each get is paired with its
            // release.
            CRY_KEY_HANDLE key = GSV_GetPrivateKeyHandle();
            int rc = CRY_VerifySignatureDigest(body.data(), n, "SHA256", cred.c_str(), cl, key);
            GSV_ReleasePrivateKeyHandle();
            return rc;
        }
        default: return CRY_VerifyMessageAuthCode(body.data(), n, cred.c_str(), cl);
        }
    }
    // The openssl command judges the credential over the body cut from the token.
    bool opensslAgrees(const std::string &text) {
        size_t open = text.find(":(");
        size_t close = text.rfind(",\"INTEGRITY\":(");
        // The temporary stream closes at the end of the statement, so the whole body is on disk
        // before openssl reads it.
        std::ofstream(dir_ + "/body", std::ios::binary) << text.substr(open + 1, close - open - 1);
        std::smatch m;
        std::string tail = text.substr(close);
        if (!std::regex_search(tail, m, std::regex("\"CREDENTIAL\":\"([^\"]*)\""))) return false;
        // openssl needs the raw bytes of the signature or tag, not their base64 text.
        std::string raw = decode(std::string(m[1]).c_str());
        std::ofstream(dir_ + "/cred", std::ios::binary) << raw;
        // Collects the command's standard output and drops its exit status; the callers compare
        // the whole output, so a command that fails or prints something else counts as
        // disagreement.
        auto run = [](const std::string &cmd) {
            std::string out;
            FILE *p = popen(cmd.c_str(), "r");
            char buf[512];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            pclose(p);
            return out;
        };
        auto hex = [](const std::string &b) {
            static const char d[] = "0123456789ABCDEF";
            std::string o;
            // High half first, then low, in the upper case that the expected output uses: byte
            // 0x3f gives 3F. The unsigned type keeps bytes above 127 from becoming negative
            // indexes.
            for (unsigned char c : b) o += d[c >> 4], o += d[c & 15];
            return o;
        };
        switch (GSV_SignMode) {
        case 1:
            // In mode 1 the decoded credential starts with a 12-byte IV and the tag follows.
            // openssl gets that IV and must arrive at the same tag.
            return run("openssl mac -cipher AES-256-GCM -macopt hexkey:" + std::string(kGmac) + " -macopt hexiv:" +
                       hex(raw.substr(0, 12)) + " -in " + dir_ + "/body GMAC") == hex(raw.substr(12)) + "\n";
        case 2:
            return run("openssl dgst -sha256 -verify " + dir_ + "/pub.pem -signature " + dir_ + "/cred " + dir_ +
                       "/body") == "Verified OK\n";
        default:
            // Here the whole decoded credential is the HMAC, with nothing in front of it.
            return run("openssl mac -digest SHA256 -macopt hexkey:" + std::string(kMac) + " -in " + dir_ +
                       "/body HMAC") == hex(raw) + "\n";
        }
    }
    static constexpr const char *kGmac = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    static constexpr const char *kMac = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
    std::string dir_;
    std::unique_ptr<GSV_IdentificationManager> manager_;
    // The value TearDown restores if SetUp stops before it has saved the real mode.
    int savedMode_ = 1;
};

// Three independent judges look at each token: the layout pattern, the library's own check and the
// openssl command. A fault shared by the library's signing and checking would still show in the
// last one.
TEST_F(Tokens, LayoutAndCredentialInEveryMode) {
    for (int mode : {1, 2, 3}) {
        GSV_SignMode = mode;
        Id u;
        u.setEntityType(GSV_IM_Entity_USER, 0);
        u.setDataParm(GSV_IM_DataParm_EntityName, "bob", 0, 1);
        u.setDataParm(GSV_IM_DataParm_HostSrcTgt, "host1", 0, 1);
        u.setDataParm(GSV_IM_DataParm_SysIDSrcTgt, "sys1", 0, 1);
        u.setTransactionID(-42);
        int status = 0;
        std::string text = make(u, &status);
        ASSERT_EQ(status, GSV_IM_SUCCESS) << mode;
        // The pattern fixes the order of the fields, not just their presence: SYSID comes before
        // HOST although the host was set first. The comma before each closing parenthesis is part
        // of the format, and the negative id is written as signed decimal.
        std::regex layout("\\{\"QVX-USER\":\\(\"NAME\":\"bob\",\"TRANSACTION-ID\":\"-42\",\"SOURCE\":\\(\"SYSID\":"
                          "\"sys1\",\"HOST\":\"host1\",\\),\"EXP-GMT\":\"[0-9]{16}\",\\),\"INTEGRITY\":\\(\"MODE\":\"" +
                          std::string(GSV_IM_MODE_TEXT[mode]) + "\",\"CREDENTIAL\":\"[A-Za-z0-9+/=]+\",\\)\\}");
        EXPECT_TRUE(std::regex_match(text, layout)) << text;
        EXPECT_EQ(verify(text), 1) << mode;
        EXPECT_TRUE(opensslAgrees(text)) << mode;
        std::string changed = text;
        // Turns bob into cob. The length and the layout stay the same, so only the credential can
        // reveal the change.
        changed[text.find("bob")] = 'c';
        EXPECT_EQ(verify(changed), 0) << mode;
    }
}

TEST_F(Tokens, AuthorizationTokensCarryPermitsAndDomain) {
    GSV_SignMode = 3;
    Id e;
    e.setEntityType(GSV_IM_Entity_ENTITY, 0);
    e.setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
    e.setDataParm(GSV_IM_DataParm_Domain, "dom", 0, 1);
    Id p;
    p.setEntityType(GSV_IM_Entity_PERMISSION, 0);
    p.setDataParm(GSV_IM_DataParm_OperType, "TAKEACTION", 0, 1);
    p.setDataParm(GSV_IM_DataParm_Operation, "ExecAction", 0, 1);
    p.setDataParm(GSV_IM_DataParm_ObjType, "Cmd", 0, 1);
    p.setDataParm(GSV_IM_DataParm_Object, "0123", 0, 1);
    p.setDataParm(GSV_IM_DataParm_NameSrcTgt, "hub1", 0, 1);
    ASSERT_EQ(e.addPermission(&p), GSV_IM_SUCCESS);
    int status = 0;
    std::string text = make(e, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    // Values that were never set still have a fixed form: the transaction id is 0, SOURCE is an
    // empty pair of parentheses, and the permit gets USE 1 and MDA SHA256. The permit carries its
    // own credential inside the body that the outer one covers.
    std::regex layout("\\{\"QVX-AUTHORIZATION\":\\(\"NAME\":\"agent\",\"TRANSACTION-ID\":\"0\",\"SOURCE\":\\(\\),"
                      "\"PERMISSIONS\":\\(\\{\"AUTHORIZATION\":\\(\"MODE\":\"MAC\",\"CREDENTIAL\":\"[^\"]+\",\\),"
                      "\"VALUE\":\\(\"OP-TYPE\":\"TAKEACTION\",\"OP\":\"ExecAction\",\"OBJ-TYPE\":\"Cmd\",\"OBJ\":\"0123\","
                      "\"USE\":\"1\",\"MDA\":\"SHA256\",\"TARGET\":\\(\"NAME\":\"hub1\",\\),\"EXP-GMT\":\"[0-9]{16}\",\\)"
                      "\\}\\),\"EXP-GMT\":\"[0-9]{16}\",\"DOMAIN\":\"dom\",\\),\"INTEGRITY\":\\(.*\\)\\}");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    EXPECT_EQ(verify(text), 1);
    // The permit's credential covers its texts, each with its NUL.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"AUTHORIZATION\":\\(\"MODE\":\"MAC\",\"CREDENTIAL\":\"([^\"]+)\"")));
    // The explicit size is needed because the text contains NULs: 11 + 11 + 4 + 5 + 5 = 36. The
    // literal is split before 0123 because \0 followed by 01 would be read as one octal escape.
    std::string texts("TAKEACTION\0ExecAction\0Cmd\0" "0123\0hub1\0", 36);
    std::string cred = m[1];
    EXPECT_EQ(CRY_VerifyMessageAuthCode(texts.data(), static_cast<int>(texts.size()), cred.c_str(),
                                        static_cast<int>(cred.size())),
              1);
    // A permit whose value cannot be written fails the token.
    Id bad;
    bad.setEntityType(GSV_IM_Entity_PERMISSION, 0);
    bad.setDataParm(GSV_IM_DataParm_OperType, "x", 0, 1);
    bad.setDataParm(GSV_IM_DataParm_Operation, "a\"b", 0, 1);
    // Adding the permit succeeds even though its operation contains a quote; the refusal comes
    // only when the token is written, and the valid permit beside it does not save the token.
    ASSERT_EQ(e.addPermission(&bad), GSV_IM_SUCCESS);
    make(e, &status);
    EXPECT_EQ(status, GSV_IM_NO_STORAGE);
}

// A quote or an unbalanced bracket in a name is refused with 2001, while balanced brackets and
// UTF-8 text get 2000. The first case would otherwise end the NAME value and add a DOMAIN field.
// The name a)b( has equal counts, so the order of the brackets matters too.
TEST_F(Tokens, ValuesTheReaderCouldNotTakeBackAreRefused) {
    GSV_SignMode = 3;
    struct {
        const char *name;
        int status;
    } cases[] = {{"bob\",\"DOMAIN\":\"X", 2001}, {"a{b", 2001}, {"a}b", 2001}, {"a(b", 2001}, {"a)b(", 2001},
                 {"x[y", 2001},  {"a(b)c", 2000}, {"[x]", 2000}, {"caf\xc3\xa9", 2000}};
    for (auto &c : cases) {
        Id u;
        u.setEntityType(GSV_IM_Entity_USER, 0);
        u.setDataParm(GSV_IM_DataParm_EntityName, c.name, 0, 1);
        int status = 0;
        make(u, &status);
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST_F(Tokens, TypesNamesAndSizes) {
    GSV_SignMode = 3;
    Id p;
    p.setEntityType(GSV_IM_Entity_PERMISSION, 0);
    p.setDataParm(GSV_IM_DataParm_EntityName, "p", 0, 1);
    int status = 0;
    make(p, &status);
    // A permit travels inside another identity's token and cannot be the subject of one.
    EXPECT_EQ(status, GSV_IM_TOKEN_UNRECOGNIZED);
    Id nameless;
    make(nameless, &status);
    EXPECT_EQ(status, GSV_IM_NO_STORAGE);
    EXPECT_EQ(manager_->generateEntitySessionToken(nullptr, nullptr, nullptr), GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(manager_->generateTransactionSessionToken(12345, nullptr, nullptr), GSV_IM_NOTHING_REGISTERED);
    Id big;
    big.setEntityType(GSV_IM_Entity_INTEGRITY, 0);
    // The name alone grows from 1500 bytes to 2000 characters in base64. The same object passes
    // once its own limit is raised to 4096, so the size was the only obstacle.
    big.setDataParm(GSV_IM_DataParm_EntityName, std::string(1500, 'n').c_str(), 0, 1);
    make(big, &status);
    EXPECT_EQ(status, GSV_IM_TOKEN_TOO_BIG);
    big.setMaxTokenSize(4096);
    std::string text = make(big, &status);
    EXPECT_EQ(status, GSV_IM_SUCCESS);
    // With start position 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("{\"QVX-INTEGRITY\":(\"NAME\":\"", 0), 0u);
    // Without a key the token is not signed.
    unsetenv("CRY_MAC_KEY_FILE");
    // The same object was signed a moment ago by the same manager, so this shows that the key
    // variable is consulted when signing and not just when the manager is created.
    make(big, &status);
    EXPECT_EQ(status, GSV_IM_TOKEN_SIGN_FAILED);
}

TEST_F(Tokens, ByTransactionFromARegisteredCopyAndNoTraceHoldsTheToken) {
    GSV_SignMode = 1;
    std::string trace = dir_ + "/trace.log";
    ASSERT_EQ(TRC1_Set(("ALL > " + trace).c_str()), 0);
    Id u;
    u.setEntityType(GSV_IM_Entity_USER, 0);
    u.setDataParm(GSV_IM_DataParm_EntityName, "traced", 0, 1);
    int64_t id = 0;
    ASSERT_EQ(manager_->registerEntity(&u, &id), GSV_IM_SUCCESS);
    char *token = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(manager_->generateTransactionSessionToken(id, &token, &length), GSV_IM_SUCCESS);
    std::string text = decode(token);
    // The id in the token is the one that registration gave out, not one set on the object by the
    // test.
    EXPECT_NE(text.find("\"TRANSACTION-ID\":\"" + std::to_string(id) + "\""), std::string::npos);
    // Tracing is restored before the file is read back.
    TRC1_Restore();
    std::ifstream in(trace);
    std::string lines((std::istreambuf_iterator<char>(in)), {});
    // Proves that the trace was really written; without this, the two absence checks below would
    // also pass on an empty file.
    EXPECT_NE(lines.find("Local New Session Token created"), std::string::npos);
    // Neither the encoded token nor the opening of its decoded text may reach the trace. The token
    // is freed only after this search.
    EXPECT_EQ(lines.find(token), std::string::npos);
    EXPECT_EQ(lines.find("QVX-USER"), std::string::npos);
    free(token);
}

} // namespace

namespace {

// Threads write tokens of one object (with a permit) together and read them back: each
// token is whole and verifies, in every sign mode.
TEST_F(Tokens, ThreadsWriteAndReadTokensOfOneObjectTogether) {
    for (int mode : {1, 2, 3}) {
        GSV_SignMode = mode;
        Id e;
        e.setEntityType(GSV_IM_Entity_ENTITY, 0);
        e.setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
        e.setDataParm(GSV_IM_DataParm_HostSrcTgt, "host1", 0, 1);
        e.setTransactionID(77);
        Id p;
        p.setEntityType(GSV_IM_Entity_PERMISSION, 0);
        p.setDataParm(GSV_IM_DataParm_OperType, "TAKEACTION", 0, 1);
        p.setDataParm(GSV_IM_DataParm_Operation, "ExecAction", 0, 1);
        p.setDataParm(GSV_IM_DataParm_NameSrcTgt, "hub1", 0, 1);
        ASSERT_EQ(e.addPermission(&p), GSV_IM_SUCCESS);
        // The threads only count their failures, and the main thread asserts once after the joins.
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // RSA signing is far slower than the other two modes, so mode 2 makes 8 x 3 = 24
                // tokens where the others make 8 x 25 = 200.
                for (int i = 0; i < (mode == 2 ? 3 : 25); ++i) {
                    char *token = nullptr;
                    uint32_t length = 0;
                    int rc = manager_->generateEntitySessionToken(&e, &token, &length);
                    Id back;
                    // The order matters: a failed creation ends the test here, before a null token
                    // could reach the parser. A fresh object takes each result, so the count of 1
                    // comes from this token alone.
                    if (rc != GSV_IM_SUCCESS || manager_->parseSessionToken(token, &back) != GSV_IM_SUCCESS ||
                        back.getPermissionCount() != 1)
                        ++failed;
                    free(token);
                }
            });
        // The threads use the identity, the counter and the loop's mode by reference, so they must
        // all end before these go out of scope or the next round changes GSV_SignMode.
        for (auto &t : threads) t.join();
        EXPECT_EQ(failed.load(), 0) << mode;
    }
}

} // namespace
