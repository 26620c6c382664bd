// The query class's own texts: Base64, escaping, namespaces, the five request documents and
// the export response, and the checks of a local-authentication challenge file.
#include "cimqueryclass.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A golden file that cannot be opened gives an empty string, so a missing file shows up as a
// failed comparison in the test that asked for it.
std::string readGolden(const std::string &name) {
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message id of a document replaced by "N", so that goldens do not depend on the order.
std::string withoutId(std::string doc) {
    size_t at = doc.find("<MESSAGE ID=\"");
    if (at == std::string::npos) return doc;
    // 13 is the length of the searched text, so at lands on the first digit of the id: MESSAGE
    // ID="57" becomes MESSAGE ID="N". Only the first id in the document is replaced.
    at += 13;
    size_t end = doc.find('"', at);
    return doc.replace(at, end - at, "N");
}

TEST(CIMBase64, Rfc4648Vectors) {
    // The inputs cover all three remainders: "f" leaves one byte and takes two pad signs, "fo"
    // leaves two and takes one, "foo" takes none. The bytes ff fe check that values above 127 are
    // not sign-extended: their bits split into 63, 63 and 56, which gives "//4=".
    const std::pair<const char *, const char *> vectors[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {":", "Og=="}, {"\xff\xfe", "//4="}};
    for (const auto &v : vectors) {
        std::string out;
        EXPECT_EQ(encodeBase64(v.first, out), 1);
        EXPECT_EQ(out, v.second) << v.first;
    }
    // Empty input returns 0, not 1, and must still clear the output; the old text would show if
    // the function returned early without touching it.
    std::string out = "stale";
    EXPECT_EQ(encodeBase64("", out), 0);
    EXPECT_EQ(out, "");
}

// 200 characters of user and 200 of password (past any fixed buffer) encode whole.
TEST(CIMBase64, LongCredentials) {
    std::string pair = std::string(200, 'u') + ":" + std::string(200, 'p');
    std::string out;
    ASSERT_EQ(encodeBase64(pair.c_str(), out), 1);
    // The pair is 401 bytes, which makes 133 full groups and one of two bytes: (401 + 2) / 3 = 134
    // groups, so 536 characters.
    EXPECT_EQ(out.size(), (pair.size() + 2) / 3 * 4);
    size_t length = 0;
    // The decoder hands over a malloc'd buffer that the caller frees. The text is rebuilt from the
    // returned length, so the check does not rely on a terminating zero.
    unsigned char *back = SVC1_Decode64(out.c_str(), &length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), length), pair);
    free(back);
}

TEST(CIMSanitize, Cases) {
    const std::pair<const char *, const char *> cases[] = {
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {"\t", "&#9;"},
        {"\"x\">", "&quot;x&quot;&gt;"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"SELECT * FROM CIM_AlertIndication WHERE Severity < 3", "SELECT * FROM CIM_AlertIndication WHERE Severity &lt; 3"}};
    for (const auto &c : cases) {
        // The prefix must survive: sanitizeString appends to its output and does not replace it.
        std::string out = "pre:";
        sanitizeString(c.first, out);
        EXPECT_EQ(out, std::string("pre:") + c.second) << c.first;
    }
}

class CIMDocuments : public ::testing::Test {
protected:
    // Removes a host name inherited from the shell that runs the tests, so DefaultSettings can
    // expect "localhost". The variable is not put back afterwards.
    void SetUp() override { unsetenv("CIM_HOSTNAME"); }
};

TEST_F(CIMDocuments, NamespaceForms) {
    // Backslashes, doubled slashes and slashes at either end all reduce to the same path. In the
    // object path the separator that remains is percent-encoded as %2F.
    for (const char *ns : {"root/cimv2", "root\\cimv2", "/root//cimv2/"}) {
        CIMQueryClass group("APP", "G", ns, "CIM_A", nullptr);
        EXPECT_EQ(group.getNamespacePath(), "root/cimv2") << ns;
        EXPECT_EQ(group.objectPath(), "root%2Fcimv2") << ns;
        EXPECT_EQ(group.getNamespaceList().size(), 2u) << ns;
    }
}

TEST_F(CIMDocuments, DefaultSettings) {
    CIMQueryClass group("APP", "G", "root/cimv2", "CIM_A", nullptr);
    auto s = group.settings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cimAuth, "LOCAL");
    EXPECT_EQ(s->cimHostName, "localhost");
    EXPECT_EQ(s->cimPort, "5988");
    EXPECT_EQ(s->cimSslPort, "5989");
    EXPECT_EQ(s->cimSsl, "NO");
}

TEST_F(CIMDocuments, GoldenCopies) {
    CIMQueryClass group("APP", "G", "root/cimv2", "CIM_A", nullptr);
    CIMSettings s;
    // A fixed host name keeps the machine's own name out of the two subscription documents, which
    // take these settings. The create and delete requests get the same name through their property
    // lists.
    s.cimHostName = "cimhost";
    EXPECT_EQ(withoutId(group.enumerateInstancesDocument()), readGolden("enumerate.xml"));
    std::string doc;
    group.makeCreateInstanceRequest("CIM_IndicationHandlerCIMXML",
                                    {{"SystemName", "cimhost"}, {"Destination", "http://localhost:1///n/CIMListener"}}, doc);
    EXPECT_EQ(withoutId(doc), readGolden("create.xml"));
    // doc still holds the create request here, so the comparison also proves that the call
    // replaces the old text: an appended document would not match the golden.
    group.makeDeleteInstanceRequest("CIM_IndicationFilter", {{"SystemName", "cimhost"}, {"Name", "VEV CIM Listener"}}, doc);
    EXPECT_EQ(withoutId(doc), readGolden("delete.xml"));
    EXPECT_EQ(withoutId(group.subscriptionCreateDocument(s)), readGolden("subscription_create.xml"));
    EXPECT_EQ(withoutId(group.subscriptionDeleteDocument(s)), readGolden("subscription_delete.xml"));
    EXPECT_EQ(withoutId(CIMQueryClass::exportResponseDocument()), readGolden("export_response.xml"));
}

TEST_F(CIMDocuments, ConsecutiveIds) {
    CIMQueryClass group("APP", "G", "root", "CIM_A", nullptr);
    // 12 is the length of the searched text including its opening quote. stoi then stops by itself
    // at the closing quote.
    auto idOf = [](const std::string &doc) { return std::stoi(doc.substr(doc.find("MESSAGE ID=\"") + 12)); };
    int first = idOf(group.enumerateInstancesDocument());
    EXPECT_EQ(idOf(group.enumerateInstancesDocument()), first + 1);
}

// ---- the challenge file

class CIMChallenge : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array, and it is copied into dir_ only after the call.
        char pattern[] = "/tmp/cimchallenge.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
    std::string write(const std::string &name, const std::string &content, mode_t mode) {
        std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is written out
        // before chmod can take the write permission away. Setting the mode explicitly also makes
        // it independent of the umask.
        std::ofstream(path) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(CIMChallenge, FreshPrivateFileIsRead) {
    // Taken before the file is written, so the file counts as fresh; the "old" case in the next
    // test is dated an hour before its reference time.
    time_t before = time(nullptr);
    std::string path = write("ok", "secret-token-123", 0400);
    std::string content;
    EXPECT_TRUE(CIMQueryClass::readChallenge(path, before, content));
    EXPECT_EQ(content, "secret-token-123");
}

TEST_F(CIMChallenge, HostileFilesAreRefused) {
    time_t now = time(nullptr);
    std::string content;
    struct Hostile {
        const char *what;
        std::string path;
        time_t refusedAt;
    };
    std::string old = write("old", "x", 0400);
    // Access and modification time both go back by 3600 seconds, while mode, owner and content
    // stay acceptable, so only the age can cause the refusal.
    struct timespec times[2] = {{now - 3600, 0}, {now - 3600, 0}};
    utimensat(AT_FDCWD, old.c_str(), times, 0);
    std::string target = write("target", "x", 0400);
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string hard = write("hard", "x", 0400);
    // The global qualifier is needed because the local string link hides the function. The second
    // name raises the link count of an otherwise acceptable file to two.
    ASSERT_EQ(::link(hard.c_str(), (dir_ + "/hard2").c_str()), 0);
    std::string fifo = dir_ + "/fifo";
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Hostile cases[] = {
        {"shadow", "/etc/shadow", now},
        {"old", old, now},
        {"link", link, now},
        {"two links", hard, now},
        {"0644", write("wide", "x", 0644), now},
        {"0440", write("group", "x", 0440), now},
        {"fifo", fifo, now},
        {"1 MiB", write("big", std::string(1024 * 1024, 'a'), 0400), now},
        {"4097 bytes", write("big2", std::string(4097, 'a'), 0400), now},
        {"a line end", write("nl", "a\nPegasus: x", 0400), now},
        {"a quote", write("quote", "a\"b", 0400), now},
        {"missing", dir_ + "/none", now},
        {"empty path", "", now},
        {"a directory", dir_, now},
    };
    for (const Hostile &c : cases) {
        // Set again for each case, because a refusal must leave the caller's string exactly as it
        // was.
        content = "untouched";
        EXPECT_FALSE(CIMQueryClass::readChallenge(c.path, c.refusedAt, content)) << c.what;
        EXPECT_EQ(content, "untouched") << c.what;
    }
    // Exactly 4 KiB is still taken.
    EXPECT_TRUE(CIMQueryClass::readChallenge(write("edge", std::string(4096, 'a'), 0400), now, content));
}

TEST_F(CIMChallenge, AnotherUsersFileIsRefused) {
    // Only root can give a file away, and root can also read it afterwards. The refusal must
    // therefore come from the owner check and not from a failed open.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    time_t now = time(nullptr);
    std::string path = write("other", "x", 0400);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string content;
    EXPECT_FALSE(CIMQueryClass::readChallenge(path, now, content));
}

} // namespace

namespace {

TEST_F(CIMDocuments, SubnodeWithoutConfigurationIsInactiveAndSendsNothing) {
    CIMQueryClass master("APP", "G", "root", "CIM_A", nullptr);
    // The copy belongs to the caller. With no configuration for "ghost" it is still created, but
    // carries the error code and has no settings, so callers must check settings() before they use
    // it.
    std::unique_ptr<VYClientClass> copy(master.subnodeCopy("ghost", nullptr));
    auto *c = static_cast<CIMQueryClass *>(copy.get());
    EXPECT_EQ(c->getPerfErrorCode(), SUBNODE_NOT_FOUND_IN_CONFIG);
    EXPECT_EQ(c->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    EXPECT_FALSE(c->settings());
    std::string response;
    EXPECT_FALSE(c->makeRequest("EnumerateInstances", "root", "<x/>", response));
    // Collecting on the inactive copy must tolerate the null argument and simply add no rows.
    c->internalCollectData(nullptr);
    EXPECT_EQ(c->getNewResultInstanceCount(), 0);
}

} // namespace
