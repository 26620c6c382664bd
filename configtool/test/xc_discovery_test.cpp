// Tests of the discovery driver against fixture discovery and post-discovery programs: the
// response files, the listing, the choices refused and taken.
#include "xc_builder.h"
#include "xc_console_helper.h"
#include "xc_discovery.h"
#include "xc_test_support.h"

#include <memory>
#include <sys/stat.h>

namespace {

using PXJ::String;
using xctest::count;

// Runs the discovery dialogue against small shell scripts in a scratch home and checks the
// response files, the printed list and the result. SetUp lays out the home and its programs, and
// build makes agent_ from a description with or without a post-discovery plug-in. A test then
// writes the results file and calls drive with the typed answers, which leaves the outcome in ok_.
// The scripts copy the response file they receive to a .given file, because discovery overwrites
// its own with the results.
class XcDiscovery : public xctest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        xctest::loadCatalogues(dir_);
        // The blank, the semicolon and the $(id) make a path that a shell would split or execute
        // if it were passed on unquoted.
        home_ = dir_ + "/ho me;$(id)";
        bin_ = home_ + "/lx8266/ab/bin";
        // The directories must exist before script() is called, since opening an output stream
        // does not create them.
        ASSERT_EQ(xctest::run({"mkdir", "-p", home_ + "/config", home_ + "/bin", bin_}), 0);
        setenv("BRENLOWHOME", home_.c_str(), 1);
        script("bin/envdump", "echo \"lx8266 Product $2\"\n");
        // Keeps what it was given and leaves its results in the same file.
        script("lx8266/ab/bin/disc", "d=\"${0%/*}\"\n/bin/cp \"$d/disc.rsp\" \"$d/disc.given\"\n"
                                     "/bin/cat \"$d/results\" > \"$d/disc.rsp\"\n");
        script("lx8266/ab/bin/post", "d=\"${0%/*}\"\n/bin/cp \"$d/post.rsp\" \"$d/post.given\"\n");
    }
    void TearDown() override {
        xctest::unloadCatalogues();
        ScratchDir::TearDown();
    }
    void script(const std::string &rel, const std::string &body) {
        std::string path = home_ + "/" + rel;
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before its mode is changed and it is run.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    void build(bool post = true) {
        // A fresh agent for each call, so a second build in the same test keeps no plug-in of the
        // first.
        agent_ = std::make_unique<ExtendedAgent>();
        std::string doc = "<agent><id>ab</id><productName>P</productName><plugins>"
                          "<plugin id='d' ptype='instdiscovery'><invocation><program name='disc'/></invocation>"
                          "<rspfile name='disc.rsp'><line name='N' value='V'/><line name='M' value='a=b'/></rspfile>"
                          "</plugin>";
        if (post)
            doc += "<plugin id='p' ptype='postinstdiscovery'><invocation><program name='post'/></invocation>"
                   "<rspfile name='post.rsp'/></plugin>";
        doc += "</plugins></agent>";
        ASSERT_TRUE(parser_.parse(doc)) << parser_.getErrorMessage();
        XcDataBuilder b(parser_.getDocumentElement());
        ASSERT_TRUE(b.buildXCExAgent(agent_.get())) << b.getLastError();
    }
    std::string drive(const std::string &answers) {
        return xctest::session(dir_, answers, [&] {
            DiscoveryDriver d(agent_.get(), String(""), "ab", "lx8266");
            ok_ = d.run();
        });
    }
    std::string binFile(const std::string &f) { return xctest::readFile(bin_ + "/" + f); }
    bool exists(const std::string &f) { return access((bin_ + "/" + f).c_str(), F_OK) == 0; }

    std::string home_, bin_;
    PXJ::DOMParser parser_;
    std::unique_ptr<ExtendedAgent> agent_;
    bool ok_ = false;
};

TEST_F(XcDiscovery, ListsResultsAndHandsThePicksOnInTheOrderTyped) {
    build();
    // Empty and blank lines are dropped and take no number, returns and outer blanks are trimmed,
    // and the last line counts without a line end. That leaves three instances.
    write("ho me;$(id)/lx8266/ab/bin/results", "\r\n first one \r\nsecond\n\n  \nthird");
    std::string out = drive("3, 1\n");
    EXPECT_TRUE(ok_) << out;
    // The home comes first, with a slash added, then the lines in the order of the description;
    // the "=" inside the value "a=b" is passed on as it is.
    EXPECT_EQ(binFile("disc.given"), "BRENLOWHOME=" + home_ + "/\nN=V\nM=a=b\n");
    EXPECT_NE(out.find("Discovered instances:\nEnter the numbers of your choices, separated by commas, or \"q\" to "
                       "leave the list.\n [1]  first one\n [2]  second\n [3]  third\n"),
              std::string::npos)
        << out;
    // Picks follow the typed "3, 1" and not the list, and the blank after the comma does no harm.
    EXPECT_EQ(binFile("post.given"), "third\nfirst one\n");
}

TEST_F(XcDiscovery, RefusedChoicesAreAskedAgain) {
    build();
    write("ho me;$(id)/lx8266/ab/bin/results", "a\nb\nc\n");
    // Five answers are refused before "2,2" is taken. "1,x" is refused as a whole, so its valid 1
    // does not reach the post-discovery program.
    std::string out = drive("0\n4\nword\n\n1,x\n2,2\n");
    EXPECT_TRUE(ok_) << out;
    for (const char *refused : {"Invalid input: 0", "Invalid input: 4", "Invalid input: word", "Invalid input:  \n",
                                "Invalid input: x"})
        EXPECT_EQ(count(out, refused), 1u) << refused << "\n" << out;
    // A number typed twice is handed on twice.
    EXPECT_EQ(binFile("post.given"), "b\nb\n");
}

TEST_F(XcDiscovery, QuitEmptyResultsAndAMissingPostProgram) {
    build();
    write("ho me;$(id)/lx8266/ab/bin/results", "a\n");
    // A capital Q leaves the list as well; the run then counts as failed and nothing is written
    // for post-discovery.
    drive("Q\n");
    EXPECT_FALSE(ok_);
    EXPECT_FALSE(exists("post.rsp"));
    EXPECT_FALSE(exists("post.given"));

    // Only blank lines, so there is nothing to list and the run fails whatever the typed "1" says.
    write("ho me;$(id)/lx8266/ab/bin/results", "\n  \r\n");
    std::string out = drive("1\n");
    EXPECT_FALSE(ok_);
    EXPECT_NE(out.find("No instances were discovered."), std::string::npos) << out;
    EXPECT_EQ(out.find("Enter the number of your choice"), std::string::npos) << out;

    // Built again without the post-discovery plug-in: the choice of 2 is valid, yet the run fails
    // because nothing can receive it.
    build(false);
    write("ho me;$(id)/lx8266/ab/bin/results", "a\nb\n");
    drive("2\n");
    EXPECT_FALSE(ok_);
    // Without a post-discovery plug-in there is no post-discovery response file to write.
    EXPECT_FALSE(exists("post.rsp"));
    EXPECT_FALSE(exists("post.given"));

    // Input that ends before a choice is a failed discovery.
    drive("");
    EXPECT_FALSE(ok_);
}

} // namespace
