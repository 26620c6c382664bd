// Configuration data streams and secret values: property texts into a model with secrets
// encrypted by the crypto service, streams into display lists, option parsers, key checks.
#include "dp_config.h"
#include "dp_test_helper.h"

#include "cry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace deploy {
namespace {

// Gives each test a key file of its own and points CRY_KEY_FILE at it, so that encryption has a
// key whether a test calls it directly or through setupAgentConfig. A test may unset the variable
// midway to try the case without a key.
class DeployConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads the key.
        std::ofstream(dir_.path() + "/key") << "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
        setenv("CRY_KEY_FILE", (dir_.path() + "/key").c_str(), 1);
    }
    void TearDown() override { unsetenv("CRY_KEY_FILE"); }
    static std::vector<std::string> texts(const PXJ::Array<PXJ::String> &a) {
        std::vector<std::string> out;
        for (unsigned i = 0; i < a.getSize(); ++i) out.push_back(a[i].toUTF8());
        return out;
    }
    dptest::TempDir dir_{"cfg"};
};

TEST_F(DeployConfig, PropertiesMakeAnInstanceWithSecretsEncrypted) {
    // setupAgentConfig takes writable char pointers, so the texts are named strings that outlive
    // the calls; the first two serve again below for the case without a key.
    std::string a = "INSTANCE=web1", b = "WEB.server_password=x", c = "A.B.C=v", d = "A.D=v=w", e = "web.KEY=k1",
                f = "web.keyfile=/k";
    char *props[] = {a.data(), b.data(), c.data(), d.data(), e.data(), f.data()};
    PXJ::AgentConfig model;
    int kind = -1;
    dptest::TraceCapture trace;
    ASSERT_EQ(setupAgentConfig(&model, props, 6, &kind), 0);
    EXPECT_EQ(kind, 0);
    PXJ::InstanceConfig *inst = model.getInstance("web1");
    ASSERT_NE(inst, nullptr);
    PXJ::ConfigSection *web = inst->getSection("WEB", "");
    ASSERT_NE(web, nullptr);
    std::string value;
    ASSERT_TRUE(web->getEntryValue("server_password", value));
    // Searching backwards from position 0 is a starts-with test: 0 means the value begins with the
    // prefix.
    EXPECT_EQ(value.rfind(CRY_ENCRYPTED_PREFIX, 0), 0u) << value;
    PXJ::String cipher(value.c_str()), plain;
    char message[16] = {};
    // decryptString wants the address of a char pointer, which an array cannot give, hence m
    // beside message.
    char *m = message;
    ASSERT_EQ(decryptString(cipher, plain, &m), 0);
    EXPECT_EQ(plain.toUTF8(), "x");
    std::string v;
    // Pieces beyond those needed are dropped: A.B.C=v is stored as entry B of section A, and
    // A.D=v=w keeps only the v after the first equals sign.
    ASSERT_TRUE(inst->getSection("A", "")->getEntryValue("B", v));
    EXPECT_EQ(v, "v");
    ASSERT_TRUE(inst->getSection("A", "")->getEntryValue("D", v));
    EXPECT_EQ(v, "v");
    // KEY counts as a secret and is encrypted, while keyfile, which merely contains that word,
    // stays readable as /k.
    ASSERT_TRUE(inst->getSection("web", "")->getEntryValue("KEY", v));
    EXPECT_EQ(v.rfind(CRY_ENCRYPTED_PREFIX, 0), 0u);
    ASSERT_TRUE(inst->getSection("web", "")->getEntryValue("keyfile", v));
    EXPECT_EQ(v, "/k");
    // Neither the plain nor the encrypted value reaches the trace.
    EXPECT_EQ(trace.text().find(value), std::string::npos);
    // Searched with its equals sign, as a lone x could turn up in ordinary trace words.
    EXPECT_EQ(trace.text().find("=x"), std::string::npos);

    // The status is the return value, the kind the detail given through the last argument. A.B has
    // no value, which is kind 3; AB=v has no dot to part section from key, which is kind 4.
    const struct {
        std::vector<std::string> props;
        int status, kind;
    } failures[] = {
        {{"instance="}, 6, 1}, {{"==="}, 6, 3}, {{"=v"}, 6, 4}, // empty pieces are skipped: "v" is the key
        {{"A.B"}, 6, 3}, {{"AB=v"}, 6, 4}, {{"A.=v"}, 6, 4},
        {{"A.B=1", "x"}, 6, 4},
    };
    for (const auto &f2 : failures) {
        std::vector<std::string> copies = f2.props;
        std::vector<char *> p;
        for (std::string &s : copies) p.push_back(s.data());
        PXJ::AgentConfig m2;
        EXPECT_EQ(setupAgentConfig(&m2, p.data(), static_cast<int>(p.size()), &kind), f2.status) << f2.props[0];
        EXPECT_EQ(kind, f2.kind) << f2.props[0];
        // A failure leaves no instance in the model, even in the last row, where the first
        // property is valid.
        EXPECT_TRUE(m2.getInstanceNames().empty());
    }
    // Without a key the secret cannot be kept: 8, kind 2.
    unsetenv("CRY_KEY_FILE");
    PXJ::AgentConfig m3;
    EXPECT_EQ(setupAgentConfig(&m3, props, 2, &kind), 8);
    EXPECT_EQ(kind, 2);
    PXJ::String p1("y"), out;
    // The pointer is set back to the buffer's start, since decryptString had its address and could
    // have moved it.
    m = message;
    EXPECT_EQ(encryptString(p1, out, &m), 8);
    EXPECT_STREQ(message, "099E@S");
}

TEST_F(DeployConfig, StreamsBecomeDisplayListsAndTakeOptions) {
    // The three arrays run in parallel: element i of each makes one entry, here PXJENV.JAVA_HOME
    // and then PORT.
    PXJ::Array<PXJ::String> sections, keys, values;
    sections.append(PXJ::String("PXJENV"));
    keys.append(PXJ::String("JAVA_HOME"));
    values.append(PXJ::String("/opt/j{a}va"));
    sections.append(PXJ::String("PXJDFLTCFG_LZ"));
    keys.append(PXJ::String("PORT"));
    values.append(PXJ::String("1918"));
    PXJ::String stream;
    ASSERT_EQ(setupEnvCDS(sections, keys, values, stream), 0);
    PXJ::Array<PXJ::String> list;
    ASSERT_EQ(convertCDStoString(stream, list, 1), 0);
    // The braces come back unchanged, and the entry of PXJDFLTCFG_LZ is listed by its bare key,
    // without a section.
    EXPECT_EQ(texts(list), (std::vector<std::string>{"PXJENV.JAVA_HOME=/opt/j{a}va", "PORT=1918"}));
    // A second set-up keeps the stream's entries.
    PXJ::Array<PXJ::String> s2, k2, v2;
    s2.append(PXJ::String("PXJENV"));
    k2.append(PXJ::String("LANG"));
    v2.append(PXJ::String("C"));
    ASSERT_EQ(setupEnvCDS(s2, k2, v2, stream), 0);
    ASSERT_EQ(convertCDStoString(stream, list, 1), 0);
    // The reused list is replaced, not extended: three entries, not five. LANG joins its section
    // ahead of PORT.
    EXPECT_EQ(texts(list), (std::vector<std::string>{"PXJENV.JAVA_HOME=/opt/j{a}va", "PXJENV.LANG=C", "PORT=1918"}));

    // The instance is listed when asked for and named with two characters or more.
    PXJ::AgentConfig model;
    model.createInstance("w")->addSection("S")->writeEntry("e", "1");
    std::string text;
    PXJ::ConfigWriter(true).writeStream(&model, text);
    ASSERT_EQ(convertCDStoString(PXJ::String::fromUTF8(text), list, 1), 0);
    EXPECT_EQ(texts(list), std::vector<std::string>{"S.e=1"});
    PXJ::AgentConfig named;
    named.createInstance("web1")->addSection("S")->writeEntry("e", "1");
    PXJ::ConfigWriter(true).writeStream(&named, text);
    ASSERT_EQ(convertCDStoString(PXJ::String::fromUTF8(text), list, 1), 0);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"INSTANCE=web1", "S.e=1"}));
    // With 0 as the last argument the INSTANCE line goes, though the name is long enough.
    ASSERT_EQ(convertCDStoString(PXJ::String::fromUTF8(text), list, 0), 0);
    EXPECT_EQ(texts(list), std::vector<std::string>{"S.e=1"});
    // A stream without an instance: 8, the list as it was.
    EXPECT_EQ(convertCDStoString(PXJ::String(""), list, 1), 8);
    EXPECT_EQ(convertCDStoString(PXJ::String("not a stream"), list, 1), 8);
    EXPECT_EQ(texts(list), std::vector<std::string>{"S.e=1"});
}

TEST_F(DeployConfig, OptionParsersAndPropertyChecks) {
    std::string ok = "IGNOREPREREQCHECK=Y", lower = "ignoreprereqcheck=Y", skip = "==", none = "COLLECTALL";
    PXJ::Array<PXJ::String> s, k, v;
    char *a1[] = {skip.data(), ok.data()};
    // The text "==" has no pieces and is skipped without an error, whereas setupAgentConfig
    // refuses "===". The section PXJYQA comes from the parser, not from the option.
    ASSERT_EQ(parseCmdOptions(a1, 2, s, k, v), 0);
    EXPECT_EQ(texts(s), std::vector<std::string>{"PXJYQA"});
    EXPECT_EQ(texts(k), std::vector<std::string>{"IGNOREPREREQCHECK"});
    EXPECT_EQ(texts(v), std::vector<std::string>{"Y"});
    PXJ::Array<PXJ::String> s2, k2, v2;
    char *a2[] = {lower.data()};
    EXPECT_EQ(parseCmdOptions(a2, 1, s2, k2, v2), 6);
    PXJ::Array<PXJ::String> s3, k3, v3;
    char *a3[] = {none.data()};
    EXPECT_EQ(parseEnvOptions(a3, 1, s3, k3, v3, false), 6);
    EXPECT_EQ(s3.getSize() + k3.getSize() + v3.getSize(), 0u);
    std::string env = "JAVA_HOME=/j", nokey = "=v", novalue = "LANG=";
    char *a4[] = {env.data(), novalue.data()};
    PXJ::Array<PXJ::String> s4, k4, v4;
    // LANG= is found to lack a value after its section and key were appended, so the arrays hold
    // 2, 2 and 1 elements. After a 6 they must not be read as parallel.
    EXPECT_EQ(parseEnvOptions(a4, 2, s4, k4, v4, true), 6);
    EXPECT_EQ(texts(s4), (std::vector<std::string>{"PXJ", "PXJ"}));
    EXPECT_EQ(texts(k4), (std::vector<std::string>{"JAVA_HOME", "LANG"}));
    EXPECT_EQ(texts(v4), std::vector<std::string>{"/j"});
    char *a5[] = {nokey.data()};
    PXJ::Array<PXJ::String> s5, k5, v5;
    EXPECT_EQ(parseEnvOptions(a5, 1, s5, k5, v5, false), 6);

    std::string allowed1 = "PORT", allowed2 = "HOST";
    char *allowed[] = {allowed1.data(), allowed2.data()};
    // Result 0 accepts, 1 refuses. Case and blanks around the name do not matter, but the whole
    // name must match: HOST does not admit HOSTNAME. Sections other than lz pass without a look at
    // the allowed names.
    const struct {
        const char *property;
        int result;
    } checks[] = {
        {"lz.port=1", 0}, {" LZ.HOST =h", 0}, {"LZ.HOSTNAME=h", 1}, {"LZ.PORTX=1", 1}, {"UX.ANY=1", 0},
        {"PXJYQA.ENV_X=1", 0}, {"lz.other=1", 1},
    };
    for (const auto &c : checks) {
        std::string p = c.property;
        char *props[] = {p.data()};
        EXPECT_EQ(validateProperties("lz", allowed, 2, props, 1), c.result) << c.property;
    }
    std::string prefixed = "LZ.PORT=1";
    char *props[] = {prefixed.data()};
    // An empty list of allowed names refuses an lz property rather than letting it through.
    EXPECT_EQ(validateProperties("lz", nullptr, 0, props, 1), 1);
    EXPECT_TRUE(isSecretEntry("Server_PassPhrase"));
    EXPECT_TRUE(isSecretEntry("snmp_community"));
    // One character after a secret word is enough to make the name an ordinary one.
    EXPECT_FALSE(isSecretEntry("snmp_community2"));
    EXPECT_FALSE(isSecretEntry("keyfile"));
}

} // namespace
} // namespace deploy
