// gsvtool over libgsv.so: the authorization interface from outside, the local policy file
// and its faults, audit records.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
using namespace e2e;

// Each test works in a directory of its own that holds the key, the audit log, the trace and the
// local policy file. Every tool() call starts a new gsvtool process, so a policy passes from one
// call to the next only through these files. Commands that must see the same policy in memory
// therefore go into one call.
class GsvTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("gsv");
        key_ = dir_ + "/key.hex";
        writeFile(key_, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");
        audit_ = dir_ + "/audit.log";
        // mkdir makes one level at a time, so the parent comes first. The folder is there before
        // any run; the test of a missing folder removes it again.
        mkdir((dir_ + "/localconfig").c_str(), 0700);
        mkdir((dir_ + "/localconfig/agent1").c_str(), 0700);
        file_ = dir_ + "/localconfig/agent1/agent1_aagpcnfg.txt";
    }
    std::map<std::string, std::string> env() const {
        return {{"BRENLOWHOME", dir_}, {"CRY_KEY_FILE", key_}, {"AUDIT_LOG_FILE", audit_},
                {"GSV_AAGP_TRUSTED_ID", "trusted-svc"}, {"YWN_TRC1", "ERROR > " + dir_ + "/trace.log"}};
    }
    // Runs one gsvtool process with the fixture's environment. Entries of extra win over those of
    // env(), so a test can swap a single setting, such as the key file, and keep the rest.
    Result tool(const std::vector<std::string> &args, std::map<std::string, std::string> extra = {}) {
        std::vector<std::string> argv = {binDir() + "/gsvtool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> e = env();
        for (auto &[k, v] : extra) e[k] = v;
        return run(argv, e, 60);
    }
    std::string xmlFile(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        writeFile(path, text);
        return path;
    }
    // No schema is given, so this checks well-formedness only. It is also false when xmllint
    // cannot be run, since the shell then returns a nonzero status.
    bool xmllintValid(const std::string &text) {
        std::string path = xmlFile("lint.xml", text);
        return system(("xmllint --noout " + path + " 2>/dev/null").c_str()) == 0;
    }
    // The local file deciphered by an outside reader of AES-256-GCM.
    std::string decipherLocalFile() {
        std::string script = dir_ + "/decipher.py";
        // The layout is six decimal digits that count the characters after them, the literal
        // prefix, then base64 of a 12-byte nonce followed by the ciphertext with its GCM tag. A
        // wrong length, prefix, key or byte raises an exception in the script.
        writeFile(script,
                  "import base64,sys\n"
                  "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                  "key=bytes.fromhex(open(sys.argv[1]).read().strip())\n"
                  "data=open(sys.argv[2]).read()\n"
                  "n=int(data[:6]); body=data[6:]\n"
                  "assert len(body)==n, (len(body), n)\n"
                  "prefix='{AES256:keyfile:a}'\n"
                  "assert body.startswith(prefix)\n"
                  "raw=base64.b64decode(body[len(prefix):])\n"
                  "sys.stdout.write(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())\n");
        // Standard error is merged in, so that a Python exception shows up in the failed
        // comparison instead of an empty string.
        return shellOutput("python3 " + script + " " + key_ + " " + file_ + " 2>&1");
    }
    std::string trace() { return readFile(dir_ + "/trace.log"); }
    // The message ids in the order in which they were written, over all runs since the log was
    // last removed. Without a log jq fails silently and the list is empty, which tests use to show
    // that nothing was audited.
    std::vector<std::string> auditIds() {
        std::string out = shellOutput("jq -r .messageId " + audit_ + " 2>/dev/null");
        std::vector<std::string> ids;
        size_t at = 0;
        // Each round takes the text up to the next line feed; a last piece without one would be
        // dropped, but jq ends every id with a line feed.
        for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) ids.push_back(out.substr(at, nl - at));
        return ids;
    }
    std::string dir_, key_, audit_, file_;
};

// The start tag is left out so that each test can put its own before it. The end tag is the last 7
// characters, which is why tests that append more groups or users cut the text at strlen(kBody) -
// 7. The body makes admin2 an administrator and has no entry for nobody, root or the default user.
const char kBody[] = "<AAGROUP><GROUPNAME>Administrative</GROUPNAME><SIAPI>FileObj</SIAPI></AAGROUP>"
                       "<AAUSER><ID>admin2</ID><ASSIGN>AD</ASSIGN></AAUSER></AAGP>";
// With this start tag the new policy drops the users of the old one, so a check of nobody for
// AttrList tells the two apart: granted by the default policy, denied by this one.
const std::string kViewer = std::string("<AAGP refresh='Y'>") + kBody;

TEST_F(GsvTool, DefaultPolicyDecisionsAndListing) {
    // Users without an entry of their own are judged as the default user. The lower-case row shows
    // that category and service match whatever their case.
    struct Case {
        const char *user, *category, *service, *answer;
    } cases[] = {
        {"nobody", "SIAPI", "AttrList", "granted"}, {"nobody", "REFLEXAUTO", "ExecAction", "granted"},
        {"nobody", "SIAPI", "PvtControl", "denied"}, {"root", "SIAPI", "FileObj", "granted"},
        {"nobody", "siapi", "attrlist", "granted"},  {"User1", "CLI", "ExecCommand", "denied"},
    };
    // Each case is a process of its own, yet all append to the same audit log; the list of ids
    // expected below follows the order of this table, GSVAA002 for granted and GSVAA001 for
    // denied.
    for (const Case &c : cases) {
        Result r = tool({"check", c.user, c.category, c.service});
        EXPECT_EQ(r.out, std::string(c.answer) + "\n") << c.user << " " << c.service << r.err;
    }
    Result list = tool({"list", "root", "lastupdate"});
    ASSERT_EQ(list.exit.status, 0) << list.err;
    // The output of lastupdate follows the XML, so the text is cut after the first end tag: 7
    // characters and its line feed make 8.
    EXPECT_TRUE(xmllintValid(list.out.substr(0, list.out.find("</AAGP>\n") + 8))) << list.out;
    EXPECT_NE(list.out.find("<ID>default</ID>\n<ASSIGN>OP</ASSIGN>"), std::string::npos);
    EXPECT_NE(list.out.find("<ID>root</ID>\n<ASSIGN>AD</ASSIGN>"), std::string::npos);
    // The default policy carries a fixed time, printed in a compact form and again as a date; both
    // lines name the same instant.
    EXPECT_NE(list.out.find("20100101000000GMT\nFri, 01 Jan 2010 00:00:00 GMT\n"), std::string::npos);
    // Every uid-0 name of /etc/passwd is Administrative.
    std::string names = shellOutput("awk -F: '$3 == 0 {print $1}' /etc/passwd");
    // Taken from the machine's own password file, because systems may have more uid-0 names than
    // root.
    for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_NE(list.out.find("<ID>" + names.substr(at, nl - at) + "</ID>\n<ASSIGN>AD"), std::string::npos);
    // Checks are audited.
    EXPECT_EQ(auditIds(), (std::vector<std::string>{"GSVAA002", "GSVAA002", "GSVAA001", "GSVAA002", "GSVAA002",
                                                    "GSVAA001"}));
    // Two of the checks are denied; head keeps the earlier record, nobody with PvtControl. ELEMENT
    // joins user, role, category and service with colons.
    EXPECT_EQ(shellOutput("jq -r 'select(.messageId==\"GSVAA001\") | .message' " + audit_ + " | head -1"),
              "Authorization for USER \"nobody\" ROLE \"Restricted\" ELEMENT \"nobody:Restricted:SIAPI:PvtControl\" denied.\n");
}

TEST_F(GsvTool, ListingsReadBackWithAwkwardNames) {
    // Holds the five characters that XML reserves, and "]]>", which must not stand unescaped in
    // element text.
    std::string awkward = "a&b<c>d\"e'f]]>g";
    Result r = tool({"adduser", "101", awkward, "root", "list", "root"});
    ASSERT_EQ(r.exit.status, 0) << r.err;
    EXPECT_TRUE(xmllintValid(r.out)) << r.out;
    std::string path = xmlFile("back.xml", r.out);
    // The listing itself serves as the policy here. The new process knows the awkward name only
    // from that file, so "granted" shows that name and assignment came through writing and reading
    // unharmed.
    Result again = tool({"process", path, "root", "list", "root", "check", awkward, "CLI", "ExecCommand"});
    EXPECT_EQ(again.exit.status, 0) << again.err;
    EXPECT_NE(again.out.find("granted"), std::string::npos);
    EXPECT_EQ(auditIds().back(), "GSVAA002");
    // The tsv form puts one record on one line, and "." does not match a line feed, so matching
    // the whole output also proves that there is exactly one GSVAA004 record.
    std::string added = shellOutput("jq -r 'select(.messageId==\"GSVAA004\") | [.eventLevel, .result, .operationType, .message] | @tsv' " + audit_);
    EXPECT_TRUE(std::regex_match(added, std::regex("6000\t1\tModify\tNew USER \"a&b<c>d\"e'f\\]\\]>g\" added to "
                                                   "authorization policy by USER \"root\" at \"[A-Z][a-z]{2} .{20} GMT\"\\.\n")))
        << added;
    // The time has 24 characters, as in "Fri Jan 01 00:00:00 2010"; the pattern for GSVAA004
    // splits the same 24 into a 3-letter day, a blank and 20 more. This must be read before the
    // next process command, which could add a second record.
    std::string updated = shellOutput("jq -r 'select(.messageId==\"GSVAA003\") | .message' " + audit_);
    EXPECT_TRUE(std::regex_match(updated, std::regex("Authorization policy updated by USER \"root\" at \".{24} GMT\"\\.\n")))
        << updated;
    // An empty profile and a locked one list as valid XML too.
    Result empty = tool({"process", xmlFile("v.xml", "<AAGP refresh='Y'><AAGROUP><GROUPNAME>Viewer</GROUPNAME>"
                                                     "<SIAPI>AgentInfo</SIAPI></AAGROUP></AAGP>"),
                         "root", "list", "root"});
    // The new policy names no user, so root may no longer list it, and the failed list makes the
    // exit status 1 although the replacement itself was taken.
    EXPECT_EQ(empty.exit.status, 1);
    EXPECT_NE(empty.err.find("list status 1013"), std::string::npos) << empty.err; // root is gone with AD
    // The expected text is a single line, so just one of the runs above may have written GSVAA005.
    EXPECT_EQ(shellOutput("jq -r 'select(.messageId==\"GSVAA005\") | [.result, .operationType, .message] | @tsv' " + audit_),
              "0\tConfigalert\tLocal authorization in effect per custom defined AAGP configuration.\n");
}

TEST_F(GsvTool, LocalFileIsEncipheredReloadedAndLocked) {
    std::string policy = xmlFile("p.xml", kViewer);
    // The caller is given in upper case while file_ lies in the folder agent1: the id is folded to
    // lower case before it names the folder and file.
    Result r = tool({"--caller", "AGENT1", "process", policy, "trusted-svc", "list", "trusted-svc"});
    ASSERT_EQ(r.exit.status, 0) << r.err;
    std::string content = readFile(file_);
    ASSERT_GT(content.size(), 6u);
    EXPECT_TRUE(std::regex_match(content.substr(0, 6), std::regex("\\d{6}")));
    // The digits count what follows them: a file of 126 characters starts with "000120". Leading
    // zeros do no harm, as stoul reads base 10 by default.
    EXPECT_EQ(std::stoul(content.substr(0, 6)), content.size() - 6);
    EXPECT_EQ(content.find('\n'), std::string::npos);
    // The plain text of the file is the same listing that the list command printed, byte for byte,
    // so the file can be loaded like any policy text.
    EXPECT_EQ(decipherLocalFile(), r.out);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new process loads it: admin2 is Administrative, the default user is gone.
    Result next = tool({"--caller", "agent1", "check", "admin2", "SIAPI", "FileObj", "check", "nobody", "SIAPI",
                        "AttrList"});
    EXPECT_EQ(next.out, "granted\ndenied\n") << next.err;
    // The trusted requester locks it; the lock survives a restart and refuses a replacement.
    std::string lock = xmlFile("lock.xml", std::string("<AAGP local=\"LOCK\">") + kBody);
    EXPECT_EQ(tool({"--caller", "agent1", "process", lock, "trusted-svc"}).exit.status, 0);
    // Taken after the lock is stored, so that the comparison at the end shows that the refused
    // replacement did not rewrite the file.
    std::string locked = readFile(file_);
    // The list comes first in the same process, so its LOCK attribute can only come from the file
    // that was loaded at the start. admin2 may still list a locked policy but not replace it.
    Result refused = tool({"--caller", "agent1", "list", "admin2", "process", policy, "admin2"});
    EXPECT_NE(refused.out.find("<AAGP local=\"LOCK\" >"), std::string::npos) << refused.out;
    EXPECT_TRUE(xmllintValid(refused.out));
    EXPECT_NE(refused.err.find("process status 1100"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(file_), locked);
}

TEST_F(GsvTool, BadInputLeavesPolicyTimeAndFileAsTheyWere) {
    std::string policy = xmlFile("p.xml", kViewer);
    ASSERT_EQ(tool({"--caller", "agent1", "process", policy, "trusted-svc"}).exit.status, 0);
    std::string before = readFile(file_);
    // The reference for all cases below: the stored policy and its time as a fresh process reports
    // them. Comparing whole outputs catches a refused input that changed only the time.
    Result base = tool({"--caller", "agent1", "list", "admin2", "lastupdate"});
    struct Case {
        std::string xml;
        const char *requester;
        const char *status;
    } cases[] = {
        {"<AAGP><AAGROUP>", "admin2", "1100"},
        {kViewer.substr(0, 40), "admin2", "1100"},
        {"", "admin2", "1012"},
        {kViewer, "nobody", "1013"},
        {"<AAGP refresh='Y'></AAGP>", "admin2", "1100"},
    };
    for (const Case &c : cases) {
        std::string path = xmlFile("bad.xml", c.xml);
        // gsvtool goes on after a command that failed, so list and lastupdate show the state that
        // the refused input left in the same process.
        Result r = tool({"--caller", "agent1", "process", path, c.requester, "list", "admin2", "lastupdate"});
        EXPECT_NE(r.err.find(std::string("process status ") + c.status), std::string::npos) << c.xml << r.err;
        // The process status goes to standard error, so standard output holds just the list and
        // the time and can equal the reference.
        EXPECT_EQ(r.out, base.out) << c.xml;
        EXPECT_EQ(readFile(file_), before) << c.xml;
    }
    // These runs name no caller and so use the default policy, in which root is an administrator.
    // Each input has one fault: a type number that is not accepted, a user that exists already, a
    // requester without the right. The whole of standard error is compared, so no further message
    // may appear.
    EXPECT_EQ(tool({"adduser", "105", "u", "root"}).err, "adduser status 1004\n");
    EXPECT_EQ(tool({"adduser", "100", "root", "root"}).err, "adduser status 1202\n");
    EXPECT_EQ(tool({"adduser", "100", "u2", "nobody"}).err, "adduser status 1013\n");
}

TEST_F(GsvTool, DamagedOrForeignLocalFilesFallBackToTheDefault) {
    std::string policy = xmlFile("p.xml", kViewer);
    ASSERT_EQ(tool({"--caller", "agent1", "process", policy, "trusted-svc"}).exit.status, 0);
    std::string good = readFile(file_);
    std::string changed = good;
    // Picking between two letters makes sure that the character really changes. The length stays
    // right, so the digits in front cannot reveal the damage; it has to come out when the body is
    // deciphered.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    // In order: shorter than the length field, a length that is no number, a length larger than
    // the rest, a changed body, and a body one character shorter than its length says.
    std::vector<std::string> damaged = {"12", "abcdef" + good.substr(6), "999999" + good.substr(6), changed,
                                        good.substr(0, good.size() - 1)};
    for (const std::string &content : damaged) {
        writeFile(file_, content);
        Result r = tool({"--caller", "agent1", "check", "nobody", "SIAPI", "AttrList"});
        EXPECT_EQ(r.out, "granted\n") << content.substr(0, 12); // the default policy
    }
    // The undamaged file goes back first, so that the wrong key is the only fault in the last run.
    writeFile(file_, good);
    std::string otherKey = dir_ + "/other.hex";
    // 64 hex digits are 32 bytes, a well-formed AES-256 key, so the run fails on the file's
    // contents and not on the form of the key.
    writeFile(otherKey, std::string(64, 'f'));
    Result r = tool({"--caller", "agent1", "check", "nobody", "SIAPI", "AttrList"}, {{"CRY_KEY_FILE", otherKey}});
    EXPECT_EQ(r.out, "granted\n");
}

// A replacement whose file cannot be written (over the file size limit, on a full disk) is
// not put in force: the caller gets 1100, the trace names the file and why, checks answer by
// the old policy, no GSVAA003 is written, and the file the next process loads is the old one,
// with no temporary file beside it.
TEST_F(GsvTool, APolicyThatCannotBeStoredIsNotPutInForce) {
    ASSERT_EQ(tool({"--caller", "agent1", "process", xmlFile("p.xml", kViewer), "trusted-svc"}).exit.status, 0);
    const std::string before = readFile(file_);
    // newop is an Operation user granted the new service only by the new policy (a service
    // name a handle takes: at most 256 bytes).
    const std::string service(200, 'S');
    const std::string bigger = xmlFile("big.xml", std::string("<AAGP>") + std::string(kBody, strlen(kBody) - 7) +
                                                      "<AAGROUP><GROUPNAME>Operation</GROUPNAME><SIAPI>" + service +
                                                      "</SIAPI></AAGROUP><AAUSER><ID>newop</ID><ASSIGN>OP</ASSIGN>"
                                                      "</AAUSER></AAGP>");
    const std::string folder = dir_ + "/localconfig/agent1";
    // This ends in a blank and checks begins with one; the second use of checks therefore drops
    // its first character.
    const std::string gsvtool = binDir() + "/gsvtool --caller agent1 ";
    const std::string checks = " check newop SIAPI " + service + " check admin2 SIAPI FileObj";
    // Each case makes one kind of write fail. The reason is the system's own error text, which the
    // trace must repeat. setUp runs once before the commands, while first is put before the first
    // gsvtool only, so the size limit does not hold for the next process. The limit leaves 100
    // bytes over the old file, less than the 200-character service name needs by itself. In the
    // full-disk case a small tmpfs takes the folder's place and is filled until cat fails, and
    // test -s checks that the filling took place.
    struct Case {
        const char *name, *reason;
        bool needsRoot;
        std::string setUp, first;
    } cases[] = {
        {"file size limit", "File too large", false, "",
         "/usr/bin/prlimit --fsize=" + std::to_string(before.size() + 100) + " "},
        {"full disk", "No space left on device", true,
         "cp -a " + folder + " " + dir_ + "/copy && mount -t tmpfs -o size=64k tmpfs " + folder + " && cp -a " + dir_ +
             "/copy/. " + folder + " && rm -r " + dir_ + "/copy && { cat /dev/zero > " + folder +
             "/fill 2>/dev/null; test -s " + folder + "/fill; } && ",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out this case only; GTEST_SKIP would return from the test and lose the check
        // after the loop.
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped: a tmpfs in a mount namespace needs root\n");
            continue;
        }
        // Both logs would otherwise still hold records of the setup run, which stored a policy, or
        // of the case before.
        std::remove(audit_.c_str());
        std::remove((dir_ + "/trace.log").c_str());
        // The run, the next process and the file as they are in the test's mount namespace.
        // Standard error through a pipe: the size limit holds for every file the run writes, and
        // the trace's lines go there once the trace file cannot take them.
        const std::string script = c.setUp + c.first + gsvtool + "process " + bigger + " admin2" + checks + " 2>&1 > " +
                                   dir_ + "/first.out | cat > " + dir_ + "/first.err; " + gsvtool + checks.substr(1) + " > " +
                                   dir_ + "/next.out; cat " + file_ + " > " + dir_ + "/after; ls -A " + folder +
                                   " | grep -vx fill > " + dir_ + "/listing";
        // The shell returns the status of its last pipeline, so the status assertion below says
        // that the listing had a name other than "fill", not that gsvtool succeeded. Redirections
        // take effect from left to right: standard error goes to the pipe, standard output alone
        // to first.out.
        std::vector<std::string> argv = {"/bin/sh", "-c", script};
        // The new mount namespace is private, so the tmpfs is not seen outside it and goes away
        // with the shell. This is also why the script copies its results to dir_, outside the
        // covered folder.
        if (c.needsRoot) argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "--propagation", "private"});
        auto e = env();
        e["GSV_AAGP_TRUSTED_ID"] = "";
        Result r = run(argv, e, 60);
        ASSERT_EQ(r.exit.status, 0) << r.err;
        EXPECT_NE(readFile(dir_ + "/first.err").find("process status 1100"), std::string::npos)
            << readFile(dir_ + "/first.err");
        // newop is denied by the old policy and admin2 granted; the new policy would grant both,
        // and the default policy would not know admin2 as an administrator.
        EXPECT_EQ(readFile(dir_ + "/first.out"), "denied\ngranted\n") << "the old policy is still in force";
        EXPECT_EQ(readFile(dir_ + "/next.out"), "denied\ngranted\n") << "the next process loads the old policy";
        EXPECT_EQ(readFile(dir_ + "/after"), before);
        EXPECT_EQ(readFile(dir_ + "/listing"), "agent1_aagpcnfg.txt\n") << "no temporary file left behind";
        const std::string said = trace() + readFile(dir_ + "/first.err");
        EXPECT_NE(said.find("AAGP policy not replaced"), std::string::npos) << said;
        EXPECT_NE(said.find(file_), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        std::vector<std::string> ids = auditIds();
        EXPECT_EQ(std::find(ids.begin(), ids.end(), "GSVAA003"), ids.end());
    }
    // With room the same replacement is stored and in force.
    Result r = tool({"--caller", "agent1", "process", bigger, "admin2", "check", "newop", "SIAPI", service});
    // The very same text is accepted here, so the refusals above came from the storage and not
    // from the policy.
    EXPECT_EQ(r.out, "granted\n") << r.err;
    EXPECT_NE(readFile(file_), before);
}

// A replacement whose text cannot be enciphered (the key file is gone) is not put in force:
// 1100, a trace naming the file and the key setting, the policy in force and the file as
// they were.
TEST_F(GsvTool, APolicyThatCannotBeEncipheredIsNotPutInForce) {
    ASSERT_EQ(tool({"--caller", "agent1", "process", xmlFile("p.xml", kViewer), "trusted-svc"}).exit.status, 0);
    const std::string before = readFile(file_);
    // Drops the records of the first, successful replacement; its GSVAA003 would make the last
    // check fail.
    std::remove(audit_.c_str());
    // Without its key the process cannot read the file either: the default policy, which
    // grants nobody AttrList, is in force; the refused policy would not.
    Result r = tool({"--caller", "agent1", "check", "nobody", "SIAPI", "AttrList", "process", xmlFile("v.xml", kViewer),
                     "root", "check", "nobody", "SIAPI", "AttrList"},
                    {{"CRY_KEY_FILE", dir_ + "/no-such-key.hex"}});
    EXPECT_NE(r.err.find("process status 1100"), std::string::npos) << r.err;
    // One check stands before and one after the refused process command, in one process, so the
    // pair shows that the policy in memory did not change.
    EXPECT_EQ(r.out, "granted\ngranted\n");
    EXPECT_EQ(readFile(file_), before);
    const std::string said = trace();
    EXPECT_NE(said.find("AAGP policy not replaced"), std::string::npos) << said;
    EXPECT_NE(said.find(file_), std::string::npos) << said;
    // The message must name the setting, so that an administrator can tell a missing key from a
    // fault of the file.
    EXPECT_NE(said.find("CRY_KEY_FILE"), std::string::npos) << said;
    std::vector<std::string> ids = auditIds();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "GSVAA003"), ids.end());
}

// A policy whose enciphered text the six-digit length cannot name is refused before it is in
// force, with a message that names the limit: this process and the next run the policy that
// the file holds.
TEST_F(GsvTool, APolicyTooLargeForTheFileIsRefusedBeforeItIsInForce) {
    std::string policy = xmlFile("p.xml", kViewer);
    ASSERT_EQ(tool({"--caller", "agent1", "process", policy, "trusted-svc"}).exit.status, 0);
    std::string before = readFile(file_);
    std::remove(audit_.c_str());
    std::string big = std::string("<AAGP>") + std::string(kBody, strlen(kBody) - 7);
    // An entry has 85 characters, so 10000 of them make 850000, which still fits six digits.
    // Base64 turns every 3 bytes into 4 characters, about 1133000, and that does not fit. Counting
    // from 100000 keeps all the names equally long.
    for (int i = 0; i < 10000; ++i)
        big += "<AAUSER><ID>user" + std::to_string(100000 + i) + std::string(30, 'u') + "</ID><ASSIGN>AD</ASSIGN></AAUSER>";
    big += "</AAGP>";
    // The name that the loop makes in its last round, i = 9999; it must be built in the same way,
    // or the denied checks below would prove nothing.
    const std::string last = "user109999" + std::string(30, 'u');
    Result r = tool({"--caller", "agent1", "process", xmlFile("big.xml", big), "admin2", "check", last, "SIAPI", "FileObj",
                     "check", "admin2", "SIAPI", "FileObj"});
    EXPECT_NE(r.err.find("process status 1100"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "denied\ngranted\n");
    EXPECT_NE(trace().find("holds at most 999999 enciphered bytes"), std::string::npos) << trace();
    EXPECT_EQ(readFile(file_), before);
    std::vector<std::string> ids = auditIds();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "GSVAA003"), ids.end());
    // The run above checks the policy in memory, this one what a new process loads from the file;
    // the two must agree after a refusal.
    Result next = tool({"--caller", "agent1", "check", last, "SIAPI", "FileObj"});
    EXPECT_EQ(next.out, "denied\n") << next.err;
}

TEST_F(GsvTool, MarkupIdIsOneUserAfterARestart) {
    // Written into the file unescaped, this would close the element early and read back as two
    // users, x as an administrator and y.
    std::string markup = "x</ID><ASSIGN>AD</ASSIGN></AAUSER><AAUSER><ID>y";
    // The start tag has no refresh='Y', so the user added just before is kept and goes into the
    // file with the body; with kViewer it would be dropped.
    std::string policy = xmlFile("p.xml", std::string("<AAGP>") + kBody);
    // Both commands must share a process: the added user is in memory until the process command
    // stores the policy.
    Result add = tool({"--caller", "agent1", "adduser", "100", markup, "trusted-svc", "process", policy, "trusted-svc"});
    ASSERT_EQ(add.exit.status, 0) << add.err;
    Result next = tool({"--caller", "agent1", "list", "admin2", "check", markup, "SIAPI", "AttrList", "check", markup,
                        "CLI", "ExecCommand", "check", "x", "SIAPI", "FileObj"});
    // Only "<" needs replacing here, as a lone ">" is allowed in text. The whole markup stands
    // inside one ID element, and that user has the assignment RE.
    EXPECT_NE(next.out.find("<ID>x&lt;/ID>&lt;ASSIGN>AD&lt;/ASSIGN>&lt;/AAUSER>&lt;AAUSER>&lt;ID>y</ID>\n<ASSIGN>RE<"),
              std::string::npos)
        << next.out;
    // The three answers follow the listing directly: the markup user may do AttrList but not
    // ExecCommand, and x, who does not exist, gets no administrator's right.
    EXPECT_NE(next.out.find("</AAGP>\ngranted\ndenied\ndenied\n"), std::string::npos) << next.out;
    // Neither half of the markup may appear as a user by itself.
    EXPECT_EQ(next.out.find("<ID>x</ID>"), std::string::npos);
    EXPECT_EQ(next.out.find("<ID>y</ID>"), std::string::npos);
}

// The first replacement of a caller without its folder makes the folder (and localconfig),
// owner-only, and stores the policy there: it answers 1000, and the next process reads it.
TEST_F(GsvTool, ReplacementMakesTheCallersFolderOwnerOnly) {
    // Undoes what SetUp made, so that gsvtool has to create both levels.
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/localconfig'").c_str()), 0);
    std::string policy = xmlFile("p.xml", kViewer);
    Result r = tool({"--caller", "agent1", "process", policy, "trusted-svc"});
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(r.err.find("1100"), std::string::npos) << r.err;
    for (const std::string &folder : {dir_ + "/localconfig", dir_ + "/localconfig/agent1"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mode is checked on this path too, since here the file is made in a folder that gsvtool
    // has just created.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Result next = tool({"--caller", "agent1", "list", "admin2"}); // admin2 administers only the new policy
    EXPECT_EQ(next.exit.status, 0) << next.err;
    EXPECT_NE(next.out.find("<ID>admin2</ID>"), std::string::npos) << next.out;
}

TEST_F(GsvTool, CallerIdOutsideLocalconfigGetsNoFile) {
    std::string policy = xmlFile("p.xml", kViewer);
    // Joined to localconfig, these would name localconfig's parent, localconfig itself, a folder
    // beside it and a nested one. The policy is still accepted, but for the running process only.
    for (const char *id : {"..", ".", "../agent1", "a/b"}) {
        Result r = tool({"--caller", id, "process", policy, "trusted-svc"});
        EXPECT_EQ(r.exit.status, 0) << id << r.err;
    }
    // All four places lie below dir_, so one search of the whole tree covers them.
    EXPECT_EQ(shellOutput("find " + dir_ + " -name '*aagpcnfg*'"), "");
    EXPECT_NE(trace().find("cannot name a local configuration file"), std::string::npos);
}

TEST_F(GsvTool, ReaderMessagesReachTheTrace) {
    // Holds one fault for each expected message: a user without ASSIGN, an unknown tag, a group
    // name that does not exist, and an INCLUDE outside a group. The faulty parts are left out and
    // reported, while the process command still succeeds.
    std::string policy = xmlFile("m.xml", "<AAGP><AAUSER><ID>u</ID></AAUSER><BOGUS/><AAUSER><ID>v</ID><ASSIGN>Zed</ASSIGN>"
                                          "</AAUSER><AAGROUP><GROUPNAME>N</GROUPNAME></AAGROUP><INCLUDE>Q</INCLUDE></AAGP>");
    Result r = tool({"process", policy, "root", "list", "trusted-svc"});
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_TRUE(xmllintValid(r.out));
    std::string t = trace();
    // The number in length() counts the characters of the message after it: "XML begin tag BOGUS
    // unrecognized" has 32. A change of wording must change the number too.
    for (const char *line : {"*AAGP-INFO: length(78) Access Authorization Group Profile User ID u rejected. No assignment specified",
                             "*AAGP-INFO: length(32) XML begin tag BOGUS unrecognized",
                             "*AAGP-INFO: length(91) Access Authorization Group Profile user v definition rejected. Unknown assignment Zed group",
                             "*AAGP-INFO: length(72) Access Authorization Group Profile out-of-order INCLUDE group Q rejected"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
}

TEST_F(GsvTool, JapaneseCodePage943BecomesTheDefault932) {
    // The trace setting replaces the fixture's, adding STATE to ERROR, since the code page line is
    // looked for among the messages of both.
    Result r = tool({"check", "nobody", "SIAPI", "AttrList"},
                    {{"LC_ALL", "ja_JP.cp943"}, {"YWN_TRC1", "ERROR STATE > " + dir_ + "/trace.log"}});
    EXPECT_EQ(r.out, "granted\n");
    EXPECT_NE(trace().find("Default codepage set to 932"), std::string::npos) << trace();
}

} // namespace

namespace {

// Two gsvtool processes with the same keys: one registers an identity and hands its session
// token on, the other registers the token, checks its permit and deregisters it.
class GsvSessionTool : public GsvTool {
protected:
    // The base class goes first, because it makes dir_, where all the keys are written.
    void SetUp() override {
        GsvTool::SetUp();
        writeFile(dir_ + "/gmac.key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
        writeFile(dir_ + "/mac.key", "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n");
        // The tool gets just the base64 lines of the key, without the PEM header and footer that
        // grep removes; "--" keeps grep from reading the dashes as options. rsa.pem stays, as the
        // openssl check derives the public key from it.
        ASSERT_EQ(system(("openssl genrsa -traditional -out " + dir_ + "/rsa.pem 2048 2>/dev/null && grep -v -- ----- " +
                          dir_ + "/rsa.pem > " + dir_ + "/rsa.txt")
                             .c_str()),
                  0);
    }
    // Settings are layered: the fixture's environment, then the three signing keys, then extra,
    // each winning over the one before. A case can so replace one key or add a switch.
    Result im(const std::vector<std::string> &args, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> keys = {{"CRY_GMAC_KEY_FILE", dir_ + "/gmac.key"},
                                                   {"CRY_MAC_KEY_FILE", dir_ + "/mac.key"},
                                                   {"GSV_IM_KEY_FILE", dir_ + "/rsa.txt"}};
        for (auto &[k, v] : extra) keys[k] = v;
        return tool(args, keys);
    }
    // "ID TEXT" of mktoken as its two parts.
    static std::pair<std::string, std::string> split(const std::string &out) {
        // The cut is at the first blank, since a token asked for as text may have blanks of its
        // own. If there is no blank, both parts are the whole output.
        size_t blank = out.find(' ');
        std::string text = out.substr(blank + 1);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return {out.substr(0, blank), text};
    }
};

TEST_F(GsvSessionTool, EveryTypeCrossesInEverySignMode) {
    for (const char *mode : {"GCM", "KEY", "MAC"}) {
        for (const char *type : {"1", "2", "3"}) {
            // Type 2 is the one that carries a permit, so it alone gets an operation, a target and
            // an object, here with a blank in its name to test the quoting.
            bool entity = std::string(type) == "2";
            Result made = im({"mktoken", mode, type, "agent", entity ? "TAKEACTION/ExecAction/hub1/obj one" : "-",
                              "token"});
            ASSERT_EQ(made.exit.status, 0) << made.err;
            auto [id, token] = split(made.out);
            writeFile(dir_ + "/token", token + "\n");
            // Registering twice gives 2000 and then 2012 with the same id: the identity is known
            // and gains one more registration. Each needs its own deregister, so the first answers
            // 2013, with a registration left, and the second 2000.
            std::vector<std::string> args = {"register", dir_ + "/token", "1", "register", dir_ + "/token", "1"};
            if (entity) args.insert(args.end(), {"permit", "last", "3", "hub1", "obj one"});
            args.insert(args.end(), {"deregister", "last", "deregister", "last"});
            Result received = im(args);
            EXPECT_EQ(received.exit.status, 0) << mode << type << received.err;
            // mktoken ran in another process, so equal ids show that the id travels within the
            // token and is not given out by the receiver.
            std::string expected = "register 2000 " + id + "\nregister 2012 " + id + "\n" +
                                   (entity ? "permit authorized digest 1\n" : "") + "deregister 2013\nderegister 2000\n";
            EXPECT_EQ(received.out, expected) << mode << " " << type;
        }
    }
    // Neither the trace nor the audit records hold a token.
    EXPECT_EQ(trace().find("eyJRVlgt"), std::string::npos);
    EXPECT_EQ(readFile(audit_).find("eyJRVlgt"), std::string::npos);
    EXPECT_EQ(readFile(audit_).find("QVX-"), std::string::npos);
}

TEST_F(GsvSessionTool, AChangedTokenIsRefusedByTheOtherProcess) {
    Result made = im({"mktoken", "MAC", "2", "agent", "TAKEACTION/ExecAction/hub1/obj", "text"});
    ASSERT_EQ(made.exit.status, 0) << made.err;
    std::string text = split(made.out).second;
    size_t at = text.find("\"agent\"");
    ASSERT_NE(at, std::string::npos);
    // Changes the first letter after the quote and keeps the length, so the text still parses and
    // only the signature can give the change away.
    text[at + 1] = 'A';
    writeFile(dir_ + "/text", text);
    // Encoded again as one line without breaks, the form in which mktoken hands out a token.
    std::string token = shellOutput("base64 -w0 " + dir_ + "/text");
    writeFile(dir_ + "/token", token + "\n");
    Result received = im({"register", dir_ + "/token", "1", "permit", "last", "3", "hub1", "obj"});
    EXPECT_EQ(received.exit.status, 1);
    // The refused token leaves no identity, hence id 0, and "last" then names nothing that could
    // hold a permit.
    EXPECT_EQ(received.out, "register 2032 0\npermit denied\n");
    std::vector<std::string> ids = auditIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "GSVA0003"), ids.end());
    // The start of the refused token is enough to show that a failure, too, does not copy the
    // token into the audit log.
    EXPECT_EQ(readFile(audit_).find(token.substr(0, 40)), std::string::npos);
}

// The self-test through libgsv.so and its test copy (lib/gsv-test), whose CRY_TEST_FAIL fails
// random numbers, signing or verifying: the result, the verification's audit row, the bypass.
TEST_F(GsvSessionTool, SelfTestFailuresGiveTheirResultsAndAuditRows) {
    // Named through LD_LIBRARY_PATH, this folder makes the loader take the test copy in place of
    // libgsv.so, with the same gsvtool.
    const std::string testCopy = binDir() + "/../lib/gsv-test";
    // Each case gives the extra environment, the whole output, and the audit id with a part of its
    // message; an empty row means that nothing may be audited. In the last case the bypass turns
    // the verification to 1 but leaves the self-test's -8 and its audit row as they are.
    struct {
        std::map<std::string, std::string> env;
        std::string out, row, message;
    } cases[] = {
        {{}, "selftest 0\nverified 1\n", "", ""},
        // libgsv.so has no switch.
        {{{"CRY_TEST_FAIL", "SIGN"}}, "selftest 0\nverified 1\n", "", ""},
        {{{"CRY_GMAC_KEY_FILE", ""}}, "selftest -6\nverified 0\n", "GSVA0019", "Status -6 key file unavailable!"},
        {{{"LD_LIBRARY_PATH", testCopy}}, "selftest 0\nverified 1\n", "", ""},
        {{{"LD_LIBRARY_PATH", testCopy}, {"CRY_TEST_FAIL", "RANDOM"}}, "selftest -2\nverified 0\n", "GSVA0018",
         "Status -2 Vaultix-ZKR library inaccessable!"},
        {{{"LD_LIBRARY_PATH", testCopy}, {"CRY_TEST_FAIL", "SIGN"}}, "selftest -6\nverified 0\n", "GSVA0019",
         "Status -6 key file unavailable!"},
        {{{"LD_LIBRARY_PATH", testCopy}, {"CRY_TEST_FAIL", "VERIFY"}}, "selftest -8\nverified 0\n", "GSVA0017",
         "Status -8. Authorization"},
        {{{"LD_LIBRARY_PATH", testCopy}, {"CRY_TEST_FAIL", "VERIFY"}, {"GSV_IM_INSTALL_VERIFY_BYPASS", "Yes"}},
         "selftest -8\nverified 1\n", "GSVA0017", "Status -8. Authorization"},
    };
    for (auto &c : cases) {
        std::string label = c.env.count("CRY_TEST_FAIL") ? c.env["CRY_TEST_FAIL"] : "-";
        label += c.env.count("LD_LIBRARY_PATH") ? " test copy" : " libgsv.so";
        // Starts each case with an empty log, so that the ids read below belong to this run alone.
        std::remove(audit_.c_str());
        Result r = im({"selftest", "-", "verify"}, c.env);
        EXPECT_EQ(r.out, c.out) << label << r.err;
        // One failed command is enough for status 1, so the bypass case ends with 1 even though
        // its verification passes.
        EXPECT_EQ(r.exit.status, c.out == "selftest 0\nverified 1\n" ? 0 : 1) << label;
        std::vector<std::string> ids = auditIds();
        if (c.row.empty()) {
            EXPECT_TRUE(ids.empty()) << label;
            continue;
        }
        // Self-test and verification both run, yet exactly one row is expected.
        EXPECT_EQ(ids, std::vector<std::string>{c.row}) << label;
        EXPECT_NE(readFile(audit_).find(c.message), std::string::npos) << label << readFile(audit_);
    }
}

// A token's text is signed in the sender's code page and travels as UTF-8: ASCII texts verify
// from an ISO-8859-1 process in a UTF-8 one, an "é" does not (its bytes differ there), and
// between UTF-8 processes it arrives as it was.
TEST_F(GsvSessionTool, TokensCrossCodePagesAsTheirTextsAre) {
    // The locale is not installed everywhere. The whole line is compared without regard to case,
    // as "locale -a" prints the code set as iso88591.
    if (shellOutput("locale -a | grep -ix 'en_US.iso88591'").empty())
        GTEST_SKIP() << "no locale en_US.ISO-8859-1 (scripts/deps.sh makes it)";
    struct {
        const char *sender, *name, *out;
    } cases[] = {
        {"en_US.ISO-8859-1", "agent-1 (x)", "register 2000 ID\nname agent-1 (x)\n"},
        {"en_US.ISO-8859-1", "caf\xe9", "register 2032 0\nname \n"},
        {"C.UTF-8", "caf\xc3\xa9", "register 2000 ID\nname caf\xc3\xa9\n"},
    };
    for (auto &c : cases) {
        // The name is handed over as raw bytes, which the sender's locale interprets. "café" is 4
        // bytes in ISO-8859-1 and 5 in UTF-8, so the receiver computes its code over a different
        // text.
        Result made = im({"mktoken", "MAC", "1", c.name, "-", "token"}, {{"LC_ALL", c.sender}});
        ASSERT_EQ(made.exit.status, 0) << c.sender << made.err;
        auto [id, token] = split(made.out);
        writeFile(dir_ + "/token", token + "\n");
        Result received = im({"register", dir_ + "/token", "1", "name", "last"}, {{"LC_ALL", "C.UTF-8"}});
        // Ids differ from token to token, so the table holds the mark "ID"; the refused case has
        // none and stays as it is.
        std::string expected = std::regex_replace(c.out, std::regex("ID"), id);
        EXPECT_EQ(received.out, expected) << c.sender << " " << c.name;
    }
}

// openssl judges each mode's credential over the body cut from `base64 -d` of a token: the
// signature with the public key `openssl rsa` derives, the HMAC code, the GMAC tag with the IV
// from the credential; and a permit's credential over its texts joined with NULs.
TEST_F(GsvSessionTool, OpensslVerifiesTheBodyOfADecodedToken) {
    // The script cuts the signed body out of the text as it stands, from after the opening key to
    // before INTEGRITY, since parsing and writing it again could change a byte. For GCM the
    // credential starts with the 12-byte IV and ends with the 16-byte tag. The printf puts a NUL
    // after each permit text, the last one included. On a mismatch no OK line is printed, so the
    // comparison with the expected answer fails.
    writeFile(dir_ + "/check.sh", R"SH(set -e
cd "$1"; mode=$2
base64 -d token > text
sed -e 's/^{"[A-Z-]*"://' -e 's/,"INTEGRITY":(.*$//' text > body
sed -e 's/.*"INTEGRITY":("MODE":"[A-Z]*","CREDENTIAL":"\([^"]*\)".*/\1/' text | base64 -d > cred
hex() { od -An -tx1 -v | tr -d ' \n' | tr a-f A-F; }
case $mode in
KEY) openssl rsa -in rsa.pem -pubout -out pub.pem 2>/dev/null
     openssl dgst -sha256 -verify pub.pem -signature cred body ;;
MAC) [ "$(openssl mac -digest SHA256 -macopt hexkey:$(cat mac.key) -in body HMAC)" = "$(hex < cred)" ] && echo MAC OK
     # The permit: OP-TYPE, OP, OBJ-TYPE, OBJ (the object's digest) and its target's name.
     sed -e 's/.*"PERMISSIONS":({"AUTHORIZATION":("MODE":"MAC","CREDENTIAL":"\([^"]*\)".*/\1/' text | base64 -d > pcred
     printf '%s\0' TAKEACTION ExecAction Cmd "$(printf 'obj one' | sha256sum | cut -d' ' -f1)" hub1 > ptexts
     [ "$(openssl mac -digest SHA256 -macopt hexkey:$(cat mac.key) -in ptexts HMAC)" = "$(hex < pcred)" ] && echo PERMIT OK ;;
GCM) iv=$(head -c 12 cred | hex); tag=$(tail -c 16 cred | hex)
     [ "$(openssl mac -cipher AES-256-GCM -macopt hexkey:$(cat gmac.key) -macopt hexiv:$iv -in body GMAC)" = "$tag" ] && echo GMAC OK ;;
esac
)SH");
    // The script recomputes a permit's credential in MAC mode only, so that answer alone has two
    // lines.
    const std::map<std::string, std::string> expected = {
        {"KEY", "Verified OK\n"}, {"MAC", "MAC OK\nPERMIT OK\n"}, {"GCM", "GMAC OK\n"}};
    for (const auto &[mode, answer] : expected) {
        Result made = im({"mktoken", mode, "2", "agent", "TAKEACTION/ExecAction/hub1/obj one", "token"});
        ASSERT_EQ(made.exit.status, 0) << made.err;
        writeFile(dir_ + "/token", split(made.out).second);
        EXPECT_EQ(shellOutput("bash " + dir_ + "/check.sh " + dir_ + " " + mode + " 2>&1"), answer) << mode;
    }
}

// A 60-second INTEGRITY token registers with expiry enforced between two processes in a zone
// that is in summer time all year.
TEST_F(GsvSessionTool, AMinuteIntegrityTokenRegistersUnderSummerTime) {
    // Standard time is one hour ahead of UTC and summer time two. It starts on day 1 at 0:00 and
    // ends on day 365 at 25:00, that is after the year's last midnight, so no day is left out. An
    // hour lost in converting local time would be 3600 seconds against a life of 60.
    const std::map<std::string, std::string> zone = {{"TZ", "XST-1XDT,J1/0,J365/25"}};
    Result made = im({"mktoken", "MAC", "3", "QVX-Administrator", "-", "token"}, zone);
    ASSERT_EQ(made.exit.status, 0) << made.err;
    auto [id, token] = split(made.out);
    writeFile(dir_ + "/token", token + "\n");
    Result received = im({"register", dir_ + "/token", "1"}, zone);
    EXPECT_EQ(received.out, "register 2000 " + id + "\n") << received.err;
}

// A token outlives its interval in another process only as long as the interval: a 5-second
// INTEGRITY token registers at once and, after six seconds, is refused as expired.
TEST_F(GsvSessionTool, AFiveSecondIntegrityTokenExpiresAfterAWait) {
    // Both tokens are made in one run, so they are about equally old; one is registered while
    // fresh, and the other differs only by the wait.
    Result made = im({"--interval", "5", "mktoken", "MAC", "3", "QVX-Administrator", "-", "token",
                      "mktoken", "MAC", "3", "QVX-Administrator", "-", "token"});
    ASSERT_EQ(made.exit.status, 0) << made.err;
    std::istringstream lines(made.out);
    std::string first, second;
    ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << made.out;
    // getline has taken off the line feed; putting it back gives split the form it gets elsewhere.
    auto [id1, token1] = split(first + "\n");
    auto [id2, token2] = split(second + "\n");
    writeFile(dir_ + "/now", token1 + "\n");
    writeFile(dir_ + "/later", token2 + "\n");
    // This has to happen within five seconds of mktoken, so nothing slow may be placed before it.
    EXPECT_EQ(im({"register", dir_ + "/now", "1"}).out, "register 2000 " + id1 + "\n");
    pause(6);
    Result late = im({"register", dir_ + "/later", "1"});
    // Finding the text at position 0 means that the output starts with it; the id after 2038 is
    // left open.
    EXPECT_EQ(late.out.rfind("register 2038 ", 0), 0u) << late.out << late.err;
}

} // namespace
