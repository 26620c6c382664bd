// The agent descriptions of the project as the agent's XML parser reads them, and the error
// trace of the description reader for an attribute whose name holds white space.
#include "configxmlparser.h"
#include "xmlparser.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using Attributes = std::map<std::string, std::string>;

// Copies every start tag's attributes, in document order.
class TagRecorder : public XMLHandler {
public:
    void startElement(const char *name, HashMap *attributes) override {
        Attributes copy;
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            copy[it.getKey()] = static_cast<const char *>(it.getData());
        }
        tags.emplace_back(name, std::move(copy));
    }
    void fatalError(const char *message) override { error = message; }

    std::vector<std::pair<std::string, Attributes>> tags;
    std::string error;
};

TagRecorder parseFile(const std::string &path) {
    std::string text = readText(path);
    TagRecorder recorder;
    Parser parser(&recorder);
    EXPECT_TRUE(parser.parse(text.data())) << path << ": " << recorder.error;
    return recorder;
}

// The example's identity: every attribute of its appl element reads back under its name
// (a start tag written across lines loses the attribute after each line break).
TEST(Descriptions, TheExampleApplElementReadsBackWhole) {
    TagRecorder recorder = parseFile(std::string(PROJECT_SOURCE_DIR) + "/examples/agent.xml");
    const Attributes *appl = nullptr;
    for (const auto &[name, attributes] : recorder.tags)
        if (name == "appl") appl = &attributes;
    ASSERT_NE(appl, nullptr);
    const Attributes expected = {
        {"name", "K07"},          {"nodeType", "K07"},       {"hostName", ""},
        {"hostType", ""},         {"affinity", "%K07.DYNAMIC"}, {"agentVersion", "01.00.00"},
        {"version", "01.00.00"},  {"service", "K07Agent"},   {"internalAgentVersion", "1"},
    };
    EXPECT_EQ(*appl, expected);
}

// No description the project ships or tests with has a start tag across lines.
TEST(Descriptions, NoAttributeNameHoldsWhiteSpace) {
    std::vector<std::string> paths = {std::string(PROJECT_SOURCE_DIR) + "/examples/agent.xml"};
    for (const auto &entry : std::filesystem::directory_iterator(std::string(PROJECT_SOURCE_DIR) + "/tests/data"))
        if (entry.path().extension() == ".xml") paths.push_back(entry.path().string());
    for (const std::string &path : paths) {
        for (const auto &[element, attributes] : parseFile(path).tags) {
            EXPECT_EQ(element.find_first_of(" \t\r\n"), std::string::npos) << path << ": element " << element;
            for (const auto &[name, value] : attributes)
                EXPECT_EQ(name.find_first_of(" \t\r\n"), std::string::npos)
                    << path << ": element " << element << " attribute \"" << name << "\"";
        }
    }
}

// The description reader names the element and each attribute that can never be found.
TEST(Descriptions, TheReaderTracesAnAttributeNameWithWhiteSpace) {
    char pattern[] = "/tmp/description_trace_XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string tracePath = pattern;
    ASSERT_EQ(TRC1_Set(("ERROR > " + tracePath).c_str()), 0);
    std::string document = "<agent><widget first=\"1\"\n    second=\"2\" third =\"3\"\tfourth=\"4\" fifth=\"5\"/></agent>";
    ConfigXMLParser reader;
    Parser parser(&reader);
    const bool parsed = parser.parse(document.data());
    TRC1_Restore();
    const std::string trace = readText(tracePath);
    unlink(tracePath.c_str());
    EXPECT_TRUE(parsed);
    for (const char *name : {"\\n    second", "third ", "\\tfourth"})
        EXPECT_NE(trace.find(std::string("Element widget: attribute \"") + name + "\" holds white space"),
                  std::string::npos)
            << name << " in:\n"
            << trace;
    EXPECT_EQ(trace.find("\"first\""), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"fifth\""), std::string::npos) << trace;
}

} // namespace
