// qvxhub as a program: a remote server's property rows seeded with --seed-at and answered
// through an AT list over https (curl), and the test verbs of `qvxhub ctl`: mirror, fail N with
// each failure.
#include "process_helper.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>

namespace hubdialectctl {

using namespace e2e;

// Creates a CA, a hub certificate and an admin user, starts qvxhub on seed files, then checks it
// from outside with curl, openssl and the ctl verbs. The steps share one hub and its data, so
// order matters: the user is stored before the hub starts, addresses come from the hub.env file
// read once the hub is ready, and the DELETE comes after the checks that need the RT1 row. Every
// statement goes through post, and ctl changes how the running hub answers the next ones.
TEST(HubDialectCtl, SeedAtMirrorAndInjectedFailures)
{
    std::string dir = makeTempDir("hub-dialect-ctl");
    mkdir((dir + "/pki").c_str(), 0700);
    mkdir((dir + "/hub").c_str(), 0700);
    testca::Ca ca("Hub Dialect CA", dir + "/pki");
    ASSERT_TRUE(ca.ok());
    testca::Issued cert = ca.issue("HUB", {"IP:127.0.0.1"}, "hub");
    ASSERT_TRUE(sh("echo ada-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + dir + "/hub ada --rights admin"));
    // 9 and 16 lie just outside the allowed 10 to 15, and 1x begins with a digit, so reading only
    // the leading number would not be enough.
    for (const char *cost : {"9", "16", "1x"}) {
        Result bad = run({"/bin/sh", "-c", "echo eve-pw | " + binDir() + "/qvxhub user add --home " + dir + "/hub eve --rights admin"},
                         {{"QVXHUB_SCRYPT_LOG2N", cost}});
        EXPECT_EQ(bad.exit.status, 2) << cost;
        EXPECT_NE(bad.err.find("QVXHUB_SCRYPT_LOG2N must be a number from 10 to 15"), std::string::npos) << bad.err;
    }
    // An empty password and a misspelt right are refused with a message naming them; the user
    // is not stored, so no login can use it.
    for (const char *args : {"dave --rights admin", "dave --rights tranfser"}) {
        // Without a password, echo sends a bare newline; the misspelt right gets a real password,
        // so that the right alone causes the refusal.
        const bool empty = std::string(args).find("tranfser") == std::string::npos;
        Result bad = run({"/bin/sh", "-c", std::string(empty ? "echo" : "echo pw") + " | " + binDir() +
                                               "/qvxhub user add --home " + dir + "/hub " + args},
                         {{"QVXHUB_SCRYPT_LOG2N", "10"}});
        EXPECT_EQ(bad.exit.status, 1) << args;
        EXPECT_NE(bad.err.find(empty ? "the password is empty" : "the right \"tranfser\""), std::string::npos) << bad.err;
    }
    writeFile(dir + "/seed.sql", "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, JQONLINE)"
                                 " VALUES ('RT1', 'HUB', 'M', 'HS', 'Y');");
    // Both nodes' rows share GRPID and ID and differ in PRODUCT, so LZ or UX in an answer shows
    // whose row it is.
    writeFile(dir + "/rt1.sql", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID) VALUES ('5655', 'LZ', 'HVS');");
    writeFile(dir + "/hub.sql", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID) VALUES ('5655', 'UX', 'HVS');");
    Process hub({binDir() + "/qvxhub", "--home", dir + "/hub", "--seed", dir + "/seed.sql", "--seed-at", "RT1",
                 dir + "/rt1.sql", "--seed-at", "*HUB", dir + "/hub.sql"},
                {{"YRP_CA_FILE", ca.caFile()}, {"YRP_CERT_FILE", cert.cert}, {"YRP_KEY_FILE", cert.key}}, dir);
    ASSERT_TRUE(eventually(20, [&] { return hub.out().find("qvxhub ready") != std::string::npos; })) << hub.err();
    std::string env = readFile(dir + "/hub/hub.env");
    auto value = [&](const std::string &name) {
        size_t at = env.find(name + "=");
        // Returns what stands between the equals sign and the line's end: for A=b at offset 0 the
        // length is 3 - 0 - 1 - 1 = 1, giving b. The name must be in the file.
        return env.substr(at + name.size() + 1, env.find('\n', at) - at - name.size() - 1);
    };
    const std::string url = value("QVXHUB_SOAP_URL") + "///hbx/soap", caFile = value("QVXHUB_CA_FILE");
    // The answer curl gets for a statement (written into the request as it is), and its exit code.
    auto post = [&](const std::string &sqlXml, int *rc = nullptr) {
        writeFile(dir + "/req.xml", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                    "<SOAP-ENV:Body><ZV_Get><userid>ada</userid><password>ada-pw</password><table>T</table>"
                                    "<sql>" + sqlXml + "</sql></ZV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>");
        // curl runs without -f, so an HTTP error status still yields its body and exit code 0; the
        // fault checks below read that body.
        Result r = run({"/usr/bin/curl", "-s", "--cacert", caFile, "-H", "Content-Type: text/xml", "--data-binary",
                        "@" + dir + "/req.xml", url},
                       {});
        if (rc) *rc = r.exit.status;
        // A caller that passes rc expects curl may fail and checks it itself; for the others a
        // failed curl fails the test.
        if (!rc && r.exit.status != 0) ADD_FAILURE() << "curl: " << r.exit.status << " " << r.err << " " << url;
        return r.out;
    };
    // The SOAP port offers what the RPC ports offer: TLS 1.3 only; TLS 1.2 and older are
    // refused in the handshake.
    {
        std::string soap = value("QVXHUB_SOAP_URL");
        std::string hostPort = soap.substr(soap.find("//") + 2);
        // If no slash follows the port, find returns npos and substr keeps the whole string.
        hostPort = hostPort.substr(0, hostPort.find('/'));
        for (const char *proto : {"-tls1_3", "-tls1_2", "-tls1_1"}) {
            Result r = run({"/bin/sh", "-c", std::string("echo | openssl s_client -connect ") + hostPort + " " + proto +
                                                 " -CAfile " + caFile + " 2>&1"},
                           {});
            const bool wanted = std::string(proto) == "-tls1_3";
            // Both conditions are needed: s_client can exit 0 with a certificate it could not
            // verify, and can print return code 0 after a failed handshake.
            EXPECT_EQ(r.exit.status == 0 && r.out.find("Verify return code: 0 (ok)") != std::string::npos, wanted)
                << proto << ": " << r.out;
        }
    }
    auto ctl = [&](const std::string &args) { return sh(binDir() + "/qvxhub ctl --home " + dir + "/hub " + args + " >/dev/null"); };
    const std::string both = "SELECT $NODENAME(), PRODUCT FROM JQSRV.TAPPLPROPS AT (\"RT1\", \"*HUB\")";
    EXPECT_NE(post(both).find("<TABLE><ROW><$NODENAME>RT1</$NODENAME><PRODUCT>LZ</PRODUCT></ROW>"
                              "<ROW><$NODENAME>HUB</$NODENAME><PRODUCT>UX</PRODUCT></ROW></TABLE>"),
              std::string::npos)
        << post(both);

    // Mirror mode lasts until it is switched off, unlike an injected failure, which is used up by
    // one statement.
    ASSERT_TRUE(ctl("mirror"));
    EXPECT_NE(post(both).find("<faultstring>Request to HSB Mirror rejected</faultstring>"), std::string::npos);
    ASSERT_TRUE(ctl("mirror off"));
    EXPECT_NE(post(both).find("</TABLE>"), std::string::npos);

    ASSERT_TRUE(ctl("fail 2"));
    // With fail 2 the first statement passes, the second gets the fault and the third passes
    // again. Each post counts, so an extra one here, even in a failure message, would shift the
    // fault.
    EXPECT_NE(post(both).find("</TABLE>"), std::string::npos);
    EXPECT_NE(post(both).find("<faultstring>injected fault</faultstring>"), std::string::npos);
    EXPECT_NE(post(both).find("</TABLE>"), std::string::npos);
    ASSERT_TRUE(ctl("fail 1 broken"));
    // No rc is passed, so curl must exit 0: the XML is cut after a row has begun, but the HTTP
    // transfer itself completes.
    std::string cut = post(both);
    EXPECT_NE(cut.find("<ROW>"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("</TABLE>"), std::string::npos) << cut;
    ASSERT_TRUE(ctl("fail 1 close"));
    int rc = 0;
    // The hub executes the statement and then drops the connection, so a missing answer doesn't
    // mean that nothing changed.
    EXPECT_EQ(post("DELETE FROM JQSRV.TAPPLPROPS AT (\"RT1\")", &rc), "");
    EXPECT_NE(rc, 0) << "curl sees the connection close without an answer";
    // HUB's row now comes first, because RT1's only row is gone.
    EXPECT_NE(post(both).find("<TABLE><ROW><$NODENAME>HUB</$NODENAME>"), std::string::npos) << "the delete ran: " << post(both) << readFile(dir + "/hub/statements.jsonl");
    // A count that is no number and an unknown kind of failure must both make ctl exit with an
    // error.
    EXPECT_FALSE(ctl("fail x"));
    EXPECT_FALSE(ctl("fail 1 sometimes"));
    hub.signal(SIGTERM);
    hub.wait(10);
}

} // namespace hubdialectctl
