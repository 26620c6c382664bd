// assignprobelink in process: the entry's contract (first call, response calls, a call after
// the end), the property translation and the address split, the plug-in file's symbols.
#include "assignprobelink.h"

#include "dp_agent.h"
#include "dp_test_helper.h"
#include "ycx_plugin_facts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace apl {
namespace {

// One call of the entry as the host would make it, with what came back. request points at buffer
// and is passed by address, while the tests read buffer, so an answer passes only when it is
// written in place. rc starts at -1, a value that no row expects, so a call that was not made
// shows up.
struct AplCall {
    char buffer[deploy::kRequestBufferSize] = {};
    char *request = buffer;
    char processed = 'N', send = 'N';
    int rc = -1;
    // args comes by value because the two leading words are inserted and argv needs mutable text;
    // the pointers in argv hold only while args lives, which is until this call returns. processed
    // and send go back to 'N' first, so a 'Y' seen afterwards was set by this very call.
    void enter(std::vector<std::string> args, const char *response, int status, int given) {
        args.insert(args.begin(), {"qvxctl", "assignprobelink"});
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        processed = send = 'N';
        rc = assignprobelink(static_cast<int>(argv.size()), argv.data(), &request, const_cast<char *>(response), status,
                             &given, &processed, &send, nullptr);
    }
};

// The entry keeps its progress between calls in the globals m_currentQueryType and
// m_currentAgentInfo, so both are put back around each test; otherwise one test's pending query
// would decide how the next test's call is read.
class AplEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // The KEY property can be encrypted only when CRY_KEY_FILE names a usable key file, so one
        // is written before the variable is set.
        std::ofstream(keys_.path() + "/key") << "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
        setenv("CRY_KEY_FILE", (keys_.path() + "/key").c_str(), 1);
        m_currentQueryType = 0;
    }
    void TearDown() override {
        unsetenv("CRY_KEY_FILE");
        // The tests allocate the record with malloc, so it is released with free. When the entry
        // has already released it the pointer is null and free does nothing.
        std::free(m_currentAgentInfo);
        m_currentAgentInfo = nullptr;
        m_currentQueryType = 0;
    }
    dptest::TempDir keys_{"aplkeys"};
};

TEST_F(AplEntry, FirstAndLaterCallsFollowTheContract) {
    AplCall first;
    // No arguments and no response make this a first call. The missing node and group are refused
    // at once with 001E, so the command is finished ('Y') without a request.
    first.enter({}, nullptr, 0, 0);
    EXPECT_EQ(first.rc, 1);
    EXPECT_EQ(first.processed, 'Y');
    EXPECT_STREQ(first.buffer, "001E@S");
    EXPECT_EQ(m_currentAgentInfo, nullptr); // the record is freed at the end

    // Response calls: the hub unreachable, another failure, and a call after the end.
    const struct {
        int query, status;
        const char *spec;
        int rc;
    } calls[] = {
        {kConnectionRequestSent, 0x7C4C804E, "014E@C", 8},
        {kConnectionRequestSent, 1, "099E@S", 8},
        {2, 0x7C4C804E, "014E@C", 8},
        {0, 0, "", 0},
    };
    for (const auto &c : calls) {
        // Setting the query type and handing over a fresh record puts the entry where it would
        // stand after sending a request, so a response can be tested without a first call. The row
        // with query 0 stands for a call after the end: status 0 and an empty buffer.
        m_currentQueryType = c.query;
        m_currentAgentInfo = static_cast<DeployAgentInfo *>(std::malloc(sizeof(DeployAgentInfo)));
        initAgentInfoStruct(m_currentAgentInfo);
        AplCall call;
        // Old text in the buffer makes the empty expectation count: the call after the end must
        // clear the buffer, not just leave it alone.
        std::strcpy(call.buffer, "left over");
        call.enter({}, "<TABLE></TABLE>", c.status, 1);
        EXPECT_EQ(call.rc, c.rc) << c.query << " " << c.status;
        EXPECT_EQ(call.processed, 'Y');
        EXPECT_STREQ(call.buffer, c.spec);
        EXPECT_EQ(m_currentQueryType, 0);
        EXPECT_EQ(m_currentAgentInfo, nullptr);
    }
    // A connection answer that is not one row: 099E@S; RETVAL 19: 017E@S with the parameter.
    const struct {
        // A spec is the message, its kind, the number of parameters and the parameters, parted by
        // '@'. An '@' inside a parameter is doubled, so os@1 travels as os@@1. The answer with two
        // rows ends in 028I with a blank where the transaction id would be.
        const char *answer, *spec;
        int rc;
    } answers[] = {
        {"<TABLE></TABLE>", "099E@S", 8},
        {"<TABLE><ROW><GTRANSID>7</GTRANSID><RETVAL>19</RETVAL><RETMSGID/><RETMSGPARM>os@1</RETMSGPARM></ROW></TABLE>",
         "017E@S@1@os@@1", 9},
        {"<TABLE><ROW><GTRANSID>77</GTRANSID><RETVAL>0</RETVAL><RETMSGID/><RETMSGPARM/></ROW></TABLE>", "028I@S@1@77", 0},
        {"<TABLE><ROW><A>1</A><B>0</B><C/><D/></ROW><ROW><A>2</A><B>0</B><C/><D/></ROW></TABLE>", "028I@S@1@ ", 0},
    };
    for (const auto &a : answers) {
        // The parsed command line lives in state(), so it is cleared before each answer to keep
        // the rows independent of their order.
        resetState();
        m_currentQueryType = kConnectionRequestSent;
        m_currentAgentInfo = static_cast<DeployAgentInfo *>(std::malloc(sizeof(DeployAgentInfo)));
        initAgentInfoStruct(m_currentAgentInfo);
        AplCall call;
        call.enter({}, a.answer, 0, 1);
        EXPECT_EQ(call.rc, a.rc) << a.answer;
        EXPECT_STREQ(call.buffer, a.spec);
        EXPECT_EQ(call.processed, 'Y');
    }
}

struct AplTranslation {
    bool windows;
    std::vector<std::string> properties;
    std::vector<std::string> entries; // key=value, or the spec and code of a failure
};

// Runs translateProperties on a clean state and gives the entries as key=value in the order they
// were made. The order matters to the tables: on Windows PROTOCOL=ip.udp before SERVER=hub1 gives
// Protocol1 first, and the reverse gives TCPIP_Host first. spec and rc carry the outcome of a
// failure.
std::vector<std::string> aplTranslate(bool windows, std::vector<std::string> properties, std::string &spec, int &rc) {
    resetState();
    // Set after the reset, and before the translation, which picks the key names by it: HOSTNAME
    // elsewhere, but IPTUBE_Host or TCPIP_Host on Windows.
    state().windowsNode = windows;
    for (std::string &p : properties) state().properties.push_back(p.data());
    std::vector<Entry> entries;
    spec.clear();
    rc = translateProperties(entries, spec);
    std::vector<std::string> out;
    for (const Entry &e : entries) {
        EXPECT_EQ(e.section, "PXJACONN");
        out.push_back(e.key + "=" + e.value);
    }
    return out;
}

TEST_F(AplEntry, PropertiesTranslateByPlatform) {
    // A bare host keeps its case (hub1), but one that goes through the address split is
    // upper-cased: hub1:0 gives HUB1, and the port 0 is dropped. A protocol from a URL stays as
    // typed on Windows and is lower-cased elsewhere, while one given by PROTOCOL is upper-cased on
    // both.
    const AplTranslation table[] = {
        {false, {"SERVER=IP.TUBE://hub1:1918"}, {"NETWORKPROTOCOL=ip.tube", "HOSTNAME=HUB1", "IPTUBEPORTNUMBER=1918"}},
        {true, {"SERVER=IP.TUBE://hub1:1918"}, {"Protocol1=IP.TUBE", "IPTUBE_Host=HUB1", "IPTUBE_Port=1918"}},
        {true, {"SERVER=ip.udp://h:1"}, {"Protocol1=ip.udp", "TCPIP_Host=H", "IPTUBE_Port=1"}},
        {true, {"PROTOCOL=ip.udp", "SERVER=hub1"}, {"Protocol1=IP.UDP", "TCPIP_Host=hub1"}},
        {true, {"SERVER=hub1", "PROTOCOL=ip.udp"}, {"TCPIP_Host=hub1", "Protocol1=IP.UDP"}},
        {true, {"BSERVER=b1", "BPROTOCOL=sna"}, {"HSB_SNA_Netname=B1", "HSB_Protocol1=SNA"}},
        {true, {"PROTOCOL2=ip.stube", "SERVER=h"}, {"Protocol2=IP.STUBE", "IPSTUBE_Host=h"}},
        {false, {"PROTOCOL=ip.udp", "SERVER=hub1"}, {"NETWORKPROTOCOL=IP.UDP", "HOSTNAME=hub1"}},
        {false, {"SERVER=hub1:0"}, {"HOSTNAME=HUB1"}},
        {false, {"SERVER=hub1:x"}, {"HOSTNAME=HUB1"}},
        {false, {"SERVER=ftp://hub1:7"}, {"HOSTNAME=HUB1", "IPTUBEPORTNUMBER=7"}},
        {false, {"server=ip.pipe"}, {"HOSTNAME=ip.pipe"}},
        {true, {"BIND_TO_NIC=x"}, {"=X"}},
        {false, {"BIND_TO_NIC=x"}, {"PRIMARYIP=X"}},
        {false, {"encrypt=yes", "bport=9", "backup=y"}, {"SECURITY=YES", "HSPORTNUMBER=9", "HSB=Y"}},
        {true, {"ENCRYPT=Yes", "BSNA_LUNAME=lu"}, {"SSLEnable=YES", "HSB_SNA_LUNname=LU"}},
        {false, {"PORT="}, {"019E@S", "6"}},
        {false, {"PORT"}, {"019E@S", "6"}},
        {false, {"=1"}, {"018E@S@1@=1", "6"}},
        {false, {"FOO=1"}, {"018E@S@1@FOO", "6"}},
        {false, {"SERVER=://"}, {"018E@S@1@SERVER", "6"}},
        {false, {"SERVER=a", "FOO=b@c"}, {"018E@S@1@FOO", "6"}},
    };
    for (const AplTranslation &t : table) {
        std::string spec;
        int rc = -1;
        std::vector<std::string> got = aplTranslate(t.windows, t.properties, spec, rc);
        // On success the entries are compared; otherwise the row holds exactly two strings, the
        // message spec and the code, as in 019E@S and 6.
        if (rc == 0)
            EXPECT_EQ(got, t.entries) << t.properties[0] << (t.windows ? " on Windows" : "");
        else
            EXPECT_EQ((std::vector<std::string>{spec, std::to_string(rc)}), t.entries) << t.properties[0];
    }
    // KEY keeps its case and is encrypted; its value never reaches the trace.
    dptest::TraceCapture trace;
    std::string spec;
    int rc = -1;
    std::vector<std::string> got = aplTranslate(false, {"key=Secret.Key"}, spec, rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(got.size(), 1u);
    // rfind from position 0 can match only at the front, so this is a test for the prefix; the
    // cipher text after it is not compared here.
    EXPECT_EQ(got[0].rfind("INSTALL_ENCRYPTION_KEY={AES256:keyfile:a}", 0), 0u) << got[0];
    EXPECT_EQ(trace.text().find("Secret.Key"), std::string::npos);
    // With the key file gone the same property must fail with 8 instead of passing the key on in
    // plain text.
    unsetenv("CRY_KEY_FILE");
    got = aplTranslate(true, {"KEY=k"}, spec, rc);
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(spec, "099E@S");
}

TEST_F(AplEntry, AddressesSplitIntoProtocolHostAndPort) {
    // The port is split off at the last colon, so h:1:2 gives host H:1 and port 2. Blanks around
    // the parts are trimmed, ports of zero or below are dropped, and an unknown protocol is
    // dropped while its host and port stay.
    const struct {
        const char *address, *protocol, *host, *port;
    } table[] = {
        {"IP.TUBE://hub1:1918", "IP.TUBE", "HUB1", "1918"},
        {" ip.udp :// h2 : 7 ", "ip.udp", "H2", "7"},
        {"hub1:0", "", "HUB1", ""},
        {"hub1:-3", "", "HUB1", ""},
        {"://h", "", "H", ""},
        {"bogus://h:1", "", "H", "1"},
        {"", "", "", ""},
        {"h:1:2", "", "H:1", "2"},
    };
    for (const auto &t : table) {
        resetState();
        parseURL(PXJ::String::fromUTF8(t.address));
        EXPECT_EQ(state().hostProtocol.toUTF8(), t.protocol) << t.address;
        EXPECT_EQ(state().hostName.toUTF8(), t.host) << t.address;
        EXPECT_EQ(state().hostPort.toUTF8(), t.port) << t.address;
    }
    // Values stay from one address to the next.
    resetState();
    parseURL(PXJ::String::fromUTF8("SNA://a:5"));
    // The second address has neither protocol nor port, so SNA and 5 remain from the first and
    // only the host changes to B. A caller that wants a clean split has to reset the state first.
    parseURL(PXJ::String::fromUTF8("b"));
    EXPECT_EQ(state().hostProtocol.toUTF8(), "SNA");
    EXPECT_EQ(state().hostName.toUTF8(), "B");
    EXPECT_EQ(state().hostPort.toUTF8(), "5");
}

TEST(AplPluginFile, IsNamedByItsKeywordAndExportsItsEntryAlone) {
    const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(DP_PLUGIN_FILE);
    EXPECT_EQ(facts.soname, "assignprobelink");
    // The whole list is compared, so one more exported symbol fails the test just as a missing
    // entry would.
    EXPECT_EQ(facts.defined, std::vector<std::string>{"assignprobelink"}) << facts.symbols;
}

} // namespace
} // namespace apl
