// Tests of the silent response file: the reader's grammar and blocks, and the merge into an
// instance configuration with its repeatable sections and encrypted passwords.
#include "pxj_config.h"
#include "xc_builder.h"
#include "xc_datapool.h"
#include "xc_rsp.h"
#include "xc_test_support.h"

#include <memory>

namespace {

using PXJ::String;

// Tests a two-step path: getResFileData parses a response file into list_, and
// compareXCAgentCfgData merges that list with the agent's description into config_. read() and
// merge() turn the results into text, so a whole outcome can be compared at once. The reader also
// puts plain keys into the global DataPool::map, where conditions find their values. The fixture
// empties that map before and after each test, but not between two merges of one test.
class XcRsp : public xctest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        DataPool::map.removeAll();
    }
    void TearDown() override {
        DataPool::map.removeAll();
        ScratchDir::TearDown();
    }
    // The entries as "sect|key|value" lines, or the result code when it is not 0.
    std::string read(const std::string &text, bool external = false) {
        std::string path = write("rsp.txt", text);
        // A new list for each read, so entries of an earlier text can't mix with these.
        list_ = std::make_unique<ConfigRspMetaDataList>();
        int rc = getResFileData(path.c_str(), list_.get(), "07", external);
        // A result code becomes text as well, so one table can hold both entries and failures.
        if (rc != 0) return "rc " + std::to_string(rc);
        std::string out;
        if (PXJ::Array<ConfigRspMetaData> *d = list_->getRspData())
            for (unsigned i = 0; i < d->getSize(); ++i)
                out += (*d)[i].getSect().toUTF8() + "|" + (*d)[i].getKey().toUTF8() + "|" +
                       (*d)[i].getValue().toUTF8() + "\n";
        return out;
    }
    // Wraps the body in an agent with id 07, the same id that read() passes to the reader.
    void build(const std::string &body) {
        agent_ = std::make_unique<ExtendedAgent>();
        ASSERT_TRUE(parser_.parse("<agent><id>07</id><productName>P</productName>" + body + "</agent>"))
            << parser_.getErrorMessage();
        XcDataBuilder b(parser_.getDocumentElement());
        ASSERT_TRUE(b.buildXCExAgent(agent_.get())) << b.getLastError();
    }
    // The merged instance as "[sect.id] k=v ..." lines.
    std::string merge(const std::string &text) {
        // The returned text is dropped here; what counts is that list_ and DataPool::map are
        // filled before the merge uses them.
        read(text);
        config_ = std::make_unique<PXJ::AgentConfig>();
        EXPECT_EQ(compareXCAgentCfgData(agent_.get(), String("inst"), config_.get(), list_.get()), 0);
        std::string out;
        PXJ::InstanceConfig *inst = config_->getInstance("inst");
        for (int i = 0; inst && i < inst->getNumSections(); ++i) {
            PXJ::ConfigSection *s = inst->getSection(i);
            // A repeatable section prints its id after a dot, as in [R.2]; a section without an id
            // prints its name alone.
            out += "[" + s->getName() + (s->getID().empty() ? "" : "." + s->getID()) + "]";
            for (auto &[k, v] : s->getEntries()) out += " " + k + "=" + v;
            out += "\n";
        }
        return out;
    }
    std::unique_ptr<ConfigRspMetaDataList> list_;
    PXJ::DOMParser parser_;
    std::unique_ptr<ExtendedAgent> agent_;
    std::unique_ptr<PXJ::AgentConfig> config_;
};

TEST_F(XcRsp, TheReadersGrammar) {
    // A line with brackets after an "=" still opens a section: "k=[a]" starts section "a", so k2
    // is listed under a and k never appears. A lone CR does not end a line, hence "1\rq=2" as one
    // value. Blank lines alone give 1, an empty file 2, and a file with just a comment succeeds
    // with no entries. For an external file the block [K07_AGENT_CONFIG] is taken, matched with
    // its case, up to the next section; a second such block is ignored, and a file without
    // sections is used whole.
    struct Case {
        const char *text;
        bool external;
        const char *entries;
    } cases[] = {
        {"a=1\r\nb = 2 \r\n[S]\r\nc=3", false, "|a|1\n|b|2\nS|c|3\n"},
        {"a=1\nb = 2 \n[S]\nc=3\n", false, "|a|1\n|b|2\nS|c|3\n"},
        {"  [ Sec ]  \nk=[a]\nk2=v\n", false, "a|k2|v\n"},
        {"#a=1\n;b=2\nkey=\na = b # c\nr=1\rq=2\n", false, "|key|\n|a|b # c\n|r|1\rq=2\n"},
        // A line that is neither a comment, a section nor KEY=VALUE is ignored (with a warning).
        {"a=1\n=x\n", false, "|a|1\n"},
        {"a=1\nnoequals\n", false, "|a|1\n"},
        {"\n  \n\t\n", false, "rc 1"},
        {"", false, "rc 2"},
        {"# only a comment\n", false, ""},
        {"[other]\na=1\n", true, "rc 1"},
        {"a=1\nb=2\n", true, "|a|1\n|b|2\n"},
        {"x=0\n[k07_agent_config]\n[S]\na=1\n", true, "rc 1"},
        {"x=0\n[K07_AGENT_CONFIG]\na=1\nb=2\n[Next]\nc=3\n[K07_AGENT_CONFIG]\nd=4\n", true, "|a|1\n|b|2\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(read(c.text, c.external), c.entries) << c.text;
    // A file that can't be opened gives the same code as an empty one.
    EXPECT_EQ(getResFileData((dir_ + "/missing").c_str(), list_.get(), "07", false), 2);
    // Keys with a dot address an id of a repeatable section, so they are kept out of the map that
    // conditions read.
    read("plain=v\nport.2=9\n");
    String v;
    EXPECT_TRUE(DataPool::map.get(String("plain"), v));
    EXPECT_FALSE(DataPool::map.get(String("port.2"), v));
}

// One section of each kind: S is plain, R is repeatable, and C is repeatable but exists just while
// mode equals "on". Note that size has no default while host, pw and port do.
const char *kDescription =
    "<condition ID='on'><item name='$(mode)' value='on'/></condition>"
    "<section name='S'><property name='host' type='string' defaultValue='h0'/>"
    "<property name='size' type='numeric'/><property name='pw' type='password' defaultValue='dflt'/></section>"
    "<section name='R'><repeatable><sectionLabel>R</sectionLabel><idLabel>Id</idLabel></repeatable>"
    "<property name='port' type='numeric' defaultValue='80'/></section>"
    "<section name='C' condition='on'><repeatable><sectionLabel>C</sectionLabel><idLabel>Id</idLabel>"
    "</repeatable><property name='x' type='string'/></section>";

TEST_F(XcRsp, MergeTakesTheFirstEntryTheDefaultsAndRepeatableIds) {
    build(kDescription);
    // host keeps its first value, "a"; other is no property of S and is dropped; size has neither
    // entry nor default and stays out. port.2 is written twice and ends as 1. ".3=x" names an id
    // but no property, so R.3 appears with the default port 80. extra has no id and lands in a
    // plain [R].
    std::string merged = merge("[S]\nhost=a\nhost=b\nother=1\n[R]\nport.2=8080\n.3=x\nport.2=1\nextra=e\n[C]\nx.1=y\n");
    std::string pw;
    ASSERT_TRUE(config_->getInstance("inst")->getSection("S", "")->getEntryValue("pw", pw));
    // Just the prefix is compared, and the value found is put into the expected text below, so the
    // test does not depend on the cipher text.
    EXPECT_EQ(pw.rfind("{AES256:keyfile:a}", 0), 0u) << pw;
    // C's condition is false: the file names no mode.  In a repeatable section a later
    // entry of the same id and property writes over the earlier one.
    EXPECT_EQ(merged, "[S] host=a pw=" + pw + "\n[R.2] port=1\n[R.3] port=80\n[R] extra=e\n");
}

TEST_F(XcRsp, WithoutMatchingSectionsEntriesApplyEverywhereAndConditionsHold) {
    build(kDescription);
    // No section in this file matches, so each entry is offered to all sections: port.4 creates
    // both R.4 and C.4, although port is a property of R alone.
    std::string merged = merge("size=5\nport.4=1\nmode=on\nx.1=z\n");
    EXPECT_NE(merged.find("[S] host=h0 size=5 pw="), std::string::npos) << merged;
    EXPECT_NE(merged.find("[R.4] port=1\n"), std::string::npos) << merged;
    // Unsectioned, x.1 names an id of every repeatable section.
    EXPECT_NE(merged.find("[R.1] port=80 x=z\n[C.4] port=1\n[C.1] x=z\n"), std::string::npos) << merged;
    // The mode is set to off explicitly, as the value from the merge before is not cleared by the
    // fixture.
    merged = merge("mode=off\nx.1=z\n");
    EXPECT_EQ(merged.find("[C"), std::string::npos) << merged;
}

TEST_F(XcRsp, PasswordsAreStoredEncryptedDefaultsToo) {
    // The checks below decrypt with Python, so they need its cryptography package.
    if (!xctest::havePythonCrypto()) GTEST_SKIP() << "python3-cryptography is not installed";
    build(kDescription);
    // An empty section S still matches, and its missing pw is filled from the default, which must
    // be encrypted like a given one.
    merge("[S]\n");
    std::string cipher, plain;
    ASSERT_TRUE(config_->getInstance("inst")->getSection("S", "")->getEntryValue("pw", cipher));
    ASSERT_TRUE(pythonDecrypt(cipher, plain)) << cipher;
    EXPECT_EQ(plain, "dflt");
    // The value contains "=", ";" and "#": the line is split at the first "=", and the rest is
    // neither cut nor taken as a comment.
    merge("[S]\npw=s3cret=;#\n");
    ASSERT_TRUE(config_->getInstance("inst")->getSection("S", "")->getEntryValue("pw", cipher));
    ASSERT_TRUE(pythonDecrypt(cipher, plain)) << cipher;
    EXPECT_EQ(plain, "s3cret=;#");

    // Without a key file no password reaches the configuration.
    setenv("CRY_KEY_FILE", (dir_ + "/none").c_str(), 1);
    // merge() still expects the code 0 here: the password is left out and the rest of the merge
    // goes on, rather than storing it in plain text.
    std::string merged = merge("[S]\npw=s3cret\n");
    EXPECT_EQ(merged.find("pw="), std::string::npos) << merged;
    // A null agent, by contrast, fails the whole call with a code of its own.
    EXPECT_EQ(compareXCAgentCfgData(nullptr, String("inst"), config_.get(), list_.get()), 111);
}

} // namespace
