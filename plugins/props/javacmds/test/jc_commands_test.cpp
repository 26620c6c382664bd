// The eleven Java commands through qvxctl on the stand-in class: the vectors their options
// build, the heap their memory rule gives, and the plug-ins' one export.
#include "jc_test.h"
#include "ycx_plugin_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace javacmds {
namespace {

const char kTablePassword[] = "pw-Table-7781";

using Strings = std::vector<std::string>;

// "-O" word, the login, "-I", "-C", "-L" as every command starts its vector with -s
// portal.example -u alice -p kTablePassword.
Strings vectorHead(const std::string &word, const std::string &debug = "MIN") {
    return {"-O", word, "-S", "portal.example", "-U", "alice", "-P", jctest::digest(kTablePassword),
            "-I", "lx8266", "-C", std::string(JC_FIXTURE) + "/home", "-L", debug};
}

Strings joined(Strings a, const Strings &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct VectorCase {
    const char *command;
    Strings options;
    const char *memory; // QVXCTL_JVM_MAX_MEMORY, "" unset; "AGENT" stands for "512 -javaagent:..."
    Strings vector;
    const char *heap;
};

class JcVectors : public jctest::JcFixture {
protected:
    void runCases(const std::vector<VectorCase> &cases) {
        std::string agent = std::string(JC_FIXTURE) + "/qvxagent.jar=" + dir_ + "/marker";
        for (const VectorCase &c : cases) {
            std::string memory = c.memory == std::string("AGENT") ? "512 -javaagent:" + agent : c.memory;
            Strings args = joined({"-s", "portal.example", "-u", "alice", "-p", kTablePassword}, c.options);
            jctest::Ran r = run(c.command, args, {{"QVXCTL_JVM_MAX_MEMORY", memory}});
            SCOPED_TRACE(std::string(c.command) + " " + c.options.front() + " memory " + memory);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.standIn.args, c.vector);
            EXPECT_EQ(r.others, "");
            jctest::expectCleanLaunch(r, kTablePassword, c.heap);
        }
        EXPECT_EQ(access((dir_ + "/marker").c_str(), F_OK), -1);
    }
};

TEST_F(JcVectors, AssociationAndAssignmentCommandsPassTheirOptionsAndBoundedMemory) {
    std::vector<VectorCase> cases = {
        {"makesitbind",
         {"-a", "item 1", "-i", "s1", "s 2", "-n", "nav", "-t", "ON", "-m", "m1", "-x", "f.xml", "-f", "-d", "MAX"},
         "1024",
         joined(vectorHead("ADDSITASSOCIATION", "MAX"),
                {"-F", "-N", "s1", "s 2", "-G", "item 1", "-V", "nav", "-M", "m1", "-B", "ON", "-X", "f.xml"}),
         "1024"},
        // -e lists the eligible associations; -t belongs to create alone.
        {"showsitbinds", {"-e", "-a", "item", "-t", "ON", "-i", "s1"}, "4096",
         joined(vectorHead("LISTELIGIBLESITASSOCIATIONS"), {"-N", "s1", "-G", "item"}), "256"},
        // Options in any case; a valued option standing last is not given.
        {"showsitbinds", {"--NAVITEM", "item", "-X"}, "255", joined(vectorHead("SHOWSITBINDS"), {"-G", "item"}), "256"},
        {"dropsitbind", {"-A", "item", "--situations", "s1", "-t", "OFF"}, "abc",
         joined(vectorHead("DELSITASSOCIATION"), {"-N", "s1", "-G", "item"}), "256"},
        {"loadsitbinds", {"--xmlFile", "in.xml"}, "AGENT", joined(vectorHead("LOADSITBINDS"), {"-X", "in.xml"}), "256"},
        // The number read, not the text.
        {"dumpsitbinds", {"-x", "out.xml", "-n", "nav"}, "0512",
         joined(vectorHead("DUMPSITBINDS"), {"-V", "nav", "-X", "out.xml"}), "512"},
        // -i, -t and -e mean nothing to the assignments.
        {"makesysgrant", {"-n", "nav", "-a", "item", "-m", "sys1", "sys 2", "-i", "s1", "-t", "ON", "-e", "-f"}, "2048",
         joined(vectorHead("ADDMSYSASSIGNMENT"), {"-F", "-G", "item", "-V", "nav", "-M", "sys1", "sys 2"}), "2048"},
        {"showsysgrants", {"-n", "nav", "-a", "item"}, "4096",
         joined(vectorHead("LISTMSYSASSIGNMENTS"), {"-G", "item", "-V", "nav"}), "256"},
        {"dropsysgrant", {"--navigator", "nav", "--navItem", "item", "--systems", "m1"}, "",
         joined(vectorHead("DELMSYSASSIGNMENT"), {"-G", "item", "-V", "nav", "-M", "m1"}), "256"},
        {"loadsysgrants", {"-n", "nav", "-x", "in.xml", "-d", "MID"}, "256",
         joined(vectorHead("IMPORTMSYSASSIGNMENTS", "MID"), {"-V", "nav", "-X", "in.xml"}), "256"},
        {"dumpsysgrants", {"-n", "nav", "-x", "out.xml", "-f"}, "AGENT",
         joined(vectorHead("EXPORTMSYSASSIGNMENTS"), {"-F", "-V", "nav", "-X", "out.xml"}), "256"},
    };
    runCases(cases);
}

TEST_F(JcVectors, DropviewPassesItsOptionsAndMemoryWithoutUpperBound) {
    std::vector<VectorCase> cases = {
        // -o makes -J the last entry; -r with no user passes -R alone.
        {"dropview", {"-w", "ws 1", "ws2", "-r", "-o"}, "4096",
         joined(vectorHead("DELWORKSPACE"), {"-N", "ws 1", "ws2", "-R", "-J"}), "4096"},
        {"dropview",
         {"-q", "q1", "-e", "-t", "T1", "T2", "-r", "u1", "", "u2", "-f", "-h", "--navigatorOnly", "-x", "x.xml", "-l"},
         "255", joined(vectorHead("DELWORKSPACE"), {"-F", "-Q", "-E", "-N", "q1", "-R", "u1", "u2", "-T", "T1", "T2"}),
         "256"},
        {"dropview", {"-i", "42", "--html"}, "AGENT", joined(vectorHead("DELWORKSPACE"), {"-D", "42"}), "256"},
        {"dropview", {"-n", "nav1", "--WORKSPACES", "ws1"}, "99999999999",
         joined(vectorHead("DELWORKSPACE"), {"-N", "nav1", "ws1"}), "256"},
    };
    runCases(cases);
}

TEST(JcPlugins, AreNamedByTheirKeywordAndExportTheirEntryAlone) {
    for (const char *keyword : {"makesitbind", "showsitbinds", "dropsitbind", "loadsitbinds", "dumpsitbinds",
                                "makesysgrant", "showsysgrants", "dropsysgrant", "loadsysgrants", "dumpsysgrants",
                                "dropview"}) {
        std::string path = std::string(JC_PLUGIN_DIR) + "/" + keyword;
        // The defined dynamic symbols: the entry alone.
        const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(path);
        EXPECT_EQ(facts.soname, keyword);
        EXPECT_EQ(facts.defined, std::vector<std::string>{keyword}) << facts.symbols;
    }
}

} // namespace
} // namespace javacmds
