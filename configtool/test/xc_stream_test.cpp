// Tests of the -g configuration stream: transformStr's grammar, the stream file's mode and
// links, and a configuration's way through the stream and a silent merge back.
#include "pxj_config.h"
#include "pxj_util.h"
#include "xc_builder.h"
#include "xc_datapool.h"
#include "xc_rsp.h"
#include "xc_stream.h"
#include "xc_test_support.h"
#include "xc_util.h"

#include <memory>
#include <sys/stat.h>

namespace {

using PXJ::String;

// Points the shared XcUtil::configPath into the scratch folder, so the stored .cfg files and the
// .tmp streams the tests name both lie directly under dir_.
class XcStream : public xctest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        // Taken before setConfigPath overwrites it: configPath is static and outlives the test, so
        // TearDown has to put this value back.
        saved_ = XcUtil::configPath;
        XcUtil::setConfigPath(String((dir_ + "/agent.xml").c_str()));
        ASSERT_TRUE(PXJ::Util::getHostName(host_));
        // DataPool::map is shared by the whole process; it is emptied here and again in TearDown
        // so no test sees entries of another.
        DataPool::map.removeAll();
    }
    void TearDown() override {
        XcUtil::configPath = saved_;
        DataPool::map.removeAll();
        ScratchDir::TearDown();
    }
    // UTF-8 in and out, so the tests can compare plain literals.
    static std::string tr(const std::string &s) { return transformStr(String::fromUTF8(s)).toUTF8(); }
    String saved_, host_;
};

TEST_F(XcStream, TransformTable) {
    // Each row pairs a stream with the lines expected from it. An id moves from the section to its
    // keys: section=B:1[{user=gamma}] gives [B] and user.1=gamma, and neighbouring sections of one
    // name share a header, as B:1 and B:2 do. Malformed input yields what came before it: {bad}
    // also drops the {z=2} behind it, and a section whose closing bracket is missing is left out
    // whole.
    struct Case {
        const char *stream, *lines;
    } cases[] = {
        {"", ""},
        {"no bracket at all", ""},
        {"instance=i[\nsection=A[{host=alpha}{port=beta}]\nsection=B:1[{user=gamma}]\n]\n",
         "[A]\nhost=alpha\nport=beta\n[B]\nuser.1=gamma\n"},
        {"instance=i[\nsection=B:1[{u=a}]\nsection=B:2[{u=b}]\n]", "[B]\nu.1=a\nu.2=b\n"},
        {"instance=i[\nsection=B:7[]\n]", "[B]\n.7=\n"},
        {"instance=i[\nsection=A[{k= a\\{b\\}c\\]d\\:e\\=f\\\\ }{ e = }]\n]", "[A]\nk=a{b}c]d:e=f\\\ne=\n"},
        {"instance=i[\nsection=A[{k=1}{bad}{z=2}]\n]", "[A]\nk=1\n"},
        {"instance=i[\nsection=A[{=1}]\n]", "[A]\n"},
        {"instance=i[\nsection=A[{k=1}]\nsection=B[{j=2}", "[A]\nk=1\n"},
        {"instance=i[\nsection=A[{k=v[x}]\nsection=A[{m=n}]\n]", "[A]\nk=v[x\nm=n\n"},
        // Ids decoded from the stream, then escaped for the response-file reader.
        {"instance=i[\nsection=B:a\\:b[{u=1}]\nsection=B:k\\=v[{u=2}]\n]", "[B]\nu.a:b=1\nu.k\\=v=2\n"},
        {"instance=i[\nsection=B:\\x5bx\\]\\\\[{u=1}]\nsection=B:t [{u=2}]\n]", "[B]\nu.\\[x\\]\\\\=1\nu.t\\ =2\n"},
        {"instance=i[\nsection=B:\\x5b[]\n]", "[B]\n.\\[=\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(tr(c.stream), c.lines) << c.stream;
}

TEST_F(XcStream, TheStreamFileIsOwnerOnlyAndNeverFollowsALink) {
    // The stored name starts with the host, the stream's does not: <host>_07_inst1.cfg becomes
    // 07_inst1.tmp.
    std::string stored = dir_ + "/" + host_.toUTF8() + "_07_inst1.cfg";
    EXPECT_EQ(getConfigString("07", "", String("inst1"), "", ""), 103);
    EXPECT_EQ(checkConfigString("07", "", String("inst1"), "", ""), 103);
    // The temporary ofstream is closed at the end of this statement, so the text is on disk before
    // the next call reads it.
    std::ofstream(stored) << "instance=inst1[\nsection=A[{k=v}]\n]\n";
    EXPECT_EQ(checkConfigString("07", "", String("inst1"), "", ""), 0);
    std::string stream = dir_ + "/07_inst1.tmp";
    // The stream path starts out as an existing 0644 file with other text, because a mode given at
    // creation would not change a file already there; both mode and content must be replaced.
    write("07_inst1.tmp", "old\n");
    chmod(stream.c_str(), 0644);
    // A umask of 022 would still let group and others read, so the 0600 checked below must come
    // from the code under test. The umask is process-wide and is put back right after the call.
    mode_t old = umask(022);
    EXPECT_EQ(getConfigString("07", "", String("inst1"), "", ""), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(stream.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(xctest::readFile(stream), "[A]\nk=v\n");

    // symlink fails when the name exists, so the stream of the first half has to go first.
    unlink(stream.c_str());
    std::string target = write("target", "keep\n");
    ASSERT_EQ(symlink(target.c_str(), stream.c_str()), 0);
    EXPECT_EQ(getConfigString("07", "", String("inst1"), "", ""), 114);
    EXPECT_EQ(xctest::readFile(target), "keep\n");

    // An empty instance name: no second "_" in the stored name, one in the stream's.
    std::ofstream(dir_ + "/" + host_.toUTF8() + "_07.cfg") << "";
    // An empty stored file counts as no configuration for the check (103), while the next call
    // accepts it and writes an empty stream.
    EXPECT_EQ(checkConfigString("07", "", String(""), "", ""), 103); // empty
    EXPECT_EQ(getConfigString("07", "", String(""), "", ""), 0);
    EXPECT_EQ(xctest::readFile(dir_ + "/07_.tmp"), "");

    // The invoker's saved stream is rewritten in place.
    EXPECT_EQ(getConfigStringByXa("07", "", String("other"), "", ""), 103);
    // One file is input and output here: it holds the bracketed text before the call and the lines
    // after it, with {p=q} of B:2 turned into p.2=q.
    write("07_other.tmp", "instance=other[\nsection=B:2[{p=q}]\n]\n");
    EXPECT_EQ(getConfigStringByXa("07", "", String("other"), "", ""), 0);
    EXPECT_EQ(xctest::readFile(dir_ + "/07_other.tmp"), "[B]\np.2=q\n");
}

// The path is first, writeStream, tr, a response file, getResFileData, then compareXCAgentCfgData
// into second; values are compared only at the far end, so an escaping mismatch between any two
// steps shows up there.
TEST_F(XcStream, AConfigurationComesBackThroughTheStreamAndASilentMerge) {
    if (!xctest::havePythonCrypto()) GTEST_SKIP() << "python3-cryptography is not installed";
    PXJ::DOMParser parser;
    ASSERT_TRUE(parser.parse("<agent><id>07</id><productName>P</productName>"
                             "<section name='A'><property name='host' type='string'/>"
                             "<property name='pw' type='password'/></section>"
                             "<section name='B'><repeatable><sectionLabel>B</sectionLabel><idLabel>I</idLabel>"
                             "</repeatable><property name='port' type='numeric'/></section></agent>"));
    ExtendedAgent agent;
    XcDataBuilder b(parser.getDocumentElement());
    ASSERT_TRUE(b.buildXCExAgent(&agent)) << b.getLastError();

    PXJ::AgentConfig first;
    PXJ::InstanceConfig *inst = first.addInstance("inst1");
    PXJ::ConfigSection *a = inst->addSection("A");
    // Holds the grammar's own characters, a blank beside a backslash and non-ASCII letters, each
    // of which must survive both the stream's escaping and the response-file reader.
    a->writeEntry("host", "h{o}s=t:]x[ \\ Grüße 東京");
    String cipher;
    ASSERT_EQ(XcUtil::encryptPassword(String("p=w{}"), cipher), 0);
    a->writeEntry("pw", cipher.toUTF8());
    // Two sections named B differ only by id, with ports 801 and 802, so a merge that mixed up the
    // ids would be noticed.
    for (const char *id : {"1", "2"}) {
        PXJ::ConfigSection *s = inst->addSection("B");
        s->setID(id);
        s->writeEntry("port", std::string("80") + id);
    }
    std::string stream;
    ASSERT_TRUE(PXJ::ConfigWriter().writeStream(&first, stream));
    std::string lines = tr(stream);
    EXPECT_NE(lines.find("pw=p=w{}\n"), std::string::npos) << lines; // clear in the stream file
    std::string rsp = write("back.rsp", lines);

    ConfigRspMetaDataList list;
    ASSERT_EQ(getResFileData(rsp.c_str(), &list, "07", false), 0);
    PXJ::AgentConfig second;
    // The target is an empty configuration and another instance name, and the description has no
    // defaults, so what is found in inst2 can only have come from the list.
    ASSERT_EQ(compareXCAgentCfgData(&agent, String("inst2"), &second, &list), 0);
    PXJ::InstanceConfig *back = second.getInstance("inst2");
    ASSERT_NE(back, nullptr);
    std::string v;
    ASSERT_TRUE(back->getSection("A", "")->getEntryValue("host", v));
    EXPECT_EQ(v, "h{o}s=t:]x[ \\ Grüße 東京");
    ASSERT_TRUE(back->getSection("A", "")->getEntryValue("pw", v));
    std::string plain;
    // The merged password is encrypted again, so it is decrypted with the fixture's key and
    // compared as clear text.
    ASSERT_TRUE(pythonDecrypt(v, plain));
    EXPECT_EQ(plain, "p=w{}");
    for (const char *id : {"1", "2"}) {
        ASSERT_NE(back->getSection("B", id), nullptr) << id;
        ASSERT_TRUE(back->getSection("B", id)->getEntryValue("port", v));
        EXPECT_EQ(v, std::string("80") + id);
    }
}

} // namespace
