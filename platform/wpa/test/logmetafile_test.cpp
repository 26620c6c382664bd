// The log engine's metafile reader: the generated metafiles and plain descriptions it accepts,
// and the lines it refuses.
#include "logmetafile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wpalog::CompareMode;
using wpalog::FilterKind;
using wpalog::MetafileResult;
using wpalog::readMetafile;
using wpalog::SourceKind;
using wpalog::TableSpec;

TableSpec accepted(const std::string &text) {
    MetafileResult result = readMetafile(text);
    EXPECT_TRUE(result.ok()) << result.error << "\n" << text;
    return result.ok() ? *result.table : TableSpec{};
}

// What the agent generates for one format "ERROR %s" of class AppErr with the slot msg.
const std::string kGeneratedExample =
    "//APPL 42_inst1\n"
    "//NAME AppLog E MaximumAttributeSize=16384\n"
    "//SOURCE FILE '/var/log/app.log' TAIL EraseRestart=Y CompareByAllMatches codepage=UTF-8 FileMonitorFrequency=5\n"
    "//ATTRIBUTES NEWLINE\n"
    "NVQEvent Z 16384 +FILTER={ScanRegEx(0,^()[ \t]*ERROR +(\\S+)[ \t]*()$),REPLACEFIRST(0#AppErr\x03\x01msg\x04\x02\x05$2\x05\x03)} @Generated Evrex Event\n"
    "RemoteHost H 64 @Name of host where event originated, if not local\n";

TEST(LogMetafile, GeneratedExampleReadsIntoItsTable) {
    const TableSpec table = accepted(kGeneratedExample);
    EXPECT_EQ(table.application, "42_inst1");
    EXPECT_EQ(table.processMax, 0);
    EXPECT_EQ(table.name, "AppLog");
    EXPECT_EQ(table.kind, 'E');
    EXPECT_EQ(table.maximumAttributeSize, 16384);
    EXPECT_EQ(table.recordSetLines, 0);
    ASSERT_EQ(table.sources.size(), 1u);
    const wpalog::SourceSpec &source = table.sources[0];
    EXPECT_EQ(source.kind, SourceKind::File);
    EXPECT_EQ(source.path, "/var/log/app.log");
    EXPECT_TRUE(source.tail);
    EXPECT_FALSE(source.restartFromTop);
    EXPECT_FALSE(source.restartFromEnd);
    EXPECT_TRUE(source.eraseRestart);
    EXPECT_EQ(source.compare, CompareMode::AllMatches);
    EXPECT_EQ(source.codepage, "UTF-8");
    EXPECT_EQ(source.monitorFrequencySeconds, 5);
    EXPECT_EQ(source.existTimeToWaitSeconds, 0);
    EXPECT_FALSE(source.remote);
    EXPECT_EQ(source.lineNumber, 3);
    ASSERT_EQ(table.attributes.size(), 2u);
    const wpalog::AttributeSpec &event = table.attributes[0];
    EXPECT_EQ(event.name, "NVQEvent");
    EXPECT_EQ(event.type, 'Z');
    EXPECT_EQ(event.size, 16384);
    EXPECT_TRUE(event.hasFilter);
    ASSERT_EQ(event.filters.size(), 1u);
    EXPECT_EQ(event.filters[0].kind, FilterKind::ScanRegEx);
    EXPECT_EQ(event.filters[0].regex, "^()[ \t]*ERROR +(\\S+)[ \t]*()$");
    EXPECT_EQ(event.filters[0].replacement, "0#AppErr\x03\x01msg\x04\x02\x05$2\x05\x03");
    EXPECT_EQ(event.description, "Generated Evrex Event");
    const wpalog::AttributeSpec &host = table.attributes[1];
    EXPECT_EQ(host.name, "RemoteHost");
    EXPECT_EQ(host.type, 'H');
    EXPECT_EQ(host.size, 64);
    EXPECT_FALSE(host.hasFilter);
    EXPECT_EQ(host.description, "Name of host where event originated, if not local");
}

// Two formats: the later one first, joined by " OR ", with the record set of the two-line one.
TEST(LogMetafile, GeneratedFiltersJoinedByOrWithRecordSet) {
    const TableSpec table = accepted(
        "//APPL 42_none ProcessMax=4\n"
        "//NAME AppLog E MaximumAttributeSize=2048\n"
        "//RECORDSET 2 END(0,regex,(?m)^[ \t]*BEGIN\\r?\\n\\S+[ \t]*\\r?\\n|\\r?\\n)\n"
        "//ATTRIBUTES NEWLINE\n"
        "NVQEvent Z 2048 +FILTER={ScanRegEx(0,^()[ \t]*BEGIN\\r?\\n(\\S+)[ \t]*()$),REPLACEFIRST(1#AppBlk\x03) OR "
        "MatchRegEx(0,()x(a|b)y()),REPLACEFIRST(0#Re\x03\x01v\x04\x02\x05$2\x05\x03)} @Generated Evrex Event\n");
    EXPECT_EQ(table.processMax, 4);
    EXPECT_EQ(table.maximumAttributeSize, 2048);
    EXPECT_TRUE(table.sources.empty());
    EXPECT_EQ(table.recordSetLines, 2);
    EXPECT_EQ(table.recordSetEnd, "(?m)^[ \t]*BEGIN\\r?\\n\\S+[ \t]*\\r?\\n|\\r?\\n");
    ASSERT_EQ(table.attributes.size(), 1u);
    const auto &filters = table.attributes[0].filters;
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].regex, "^()[ \t]*BEGIN\\r?\\n(\\S+)[ \t]*()$");
    EXPECT_EQ(filters[0].replacement, "1#AppBlk\x03");
    EXPECT_EQ(filters[1].kind, FilterKind::MatchRegEx);
    EXPECT_EQ(filters[1].regex, "()x(a|b)y()");
    EXPECT_EQ(filters[1].replacement, "0#Re\x03\x01v\x04\x02\x05$2\x05\x03");
}

TEST(LogMetafile, SourceLinesTheAgentWrites) {
    const TableSpec table = accepted(
        "//NAME T E\n"
        "//SOURCE FILE '/run/syslog.fifo' UNMATCHLOG='/tmp/un matched' codepage= CompareByAllMatches FileMonitorFrequency=7\n"
        "//SOURCE FILE REGEX='/var/log/^app.*\\.log$' TAIL EraseRestart=Y CompareBySize FileMonitorFrequency=5 FileExistTimeToWait=30\n"
        "//SOURCE FILE REGEXSTRICT='/var/log/app*.log' TAILRESTARTFROMTOP CompareByLastUpdate codepage=ISO-8859-1 FileMonitorFrequency=5\n"
        "//SOURCE FILE '/a,b.log' TAILRESTARTFROMEND EraseRestart=Y CompareByCreationTime FileMonitorFrequency=5 RemoteLog=Y "
        "SSH_HOSTNAME='hostA' SSH_PORT='2222' SSH_USERID='me' SSH_PASSWORD='p w' SSH_AUTH_TYPE='PASSWORD' "
        "SSH_PUB_KEYFILE='/k.pub' SSH_PRIV_KEYFILE='/k'\n");
    EXPECT_EQ(table.application, "");
    ASSERT_EQ(table.sources.size(), 4u);
    const auto &fifo = table.sources[0];
    EXPECT_EQ(fifo.path, "/run/syslog.fifo");
    EXPECT_EQ(fifo.unmatchLog, "/tmp/un matched");
    EXPECT_EQ(fifo.codepage, "");
    EXPECT_FALSE(fifo.tail);
    EXPECT_FALSE(fifo.eraseRestart);
    EXPECT_EQ(fifo.monitorFrequencySeconds, 7);
    const auto &pattern = table.sources[1];
    EXPECT_EQ(pattern.kind, SourceKind::Regex);
    EXPECT_EQ(pattern.path, "/var/log/^app.*\\.log$");
    EXPECT_EQ(pattern.compare, CompareMode::Size);
    EXPECT_EQ(pattern.existTimeToWaitSeconds, 30);
    const auto &strict = table.sources[2];
    EXPECT_EQ(strict.kind, SourceKind::RegexStrict);
    EXPECT_TRUE(strict.tail && strict.restartFromTop && !strict.restartFromEnd && !strict.eraseRestart);
    EXPECT_EQ(strict.compare, CompareMode::LastUpdate);
    EXPECT_EQ(strict.codepage, "ISO-8859-1");
    const auto &remote = table.sources[3];
    EXPECT_EQ(remote.path, "/a,b.log");
    EXPECT_TRUE(remote.tail && remote.restartFromEnd && remote.eraseRestart && remote.remote);
    EXPECT_EQ(remote.compare, CompareMode::CreationTime);
    EXPECT_EQ(remote.ssh.hostName, "hostA");
    EXPECT_EQ(remote.ssh.port, "2222");
    EXPECT_EQ(remote.ssh.userId, "me");
    EXPECT_EQ(remote.ssh.password, "p w");
    EXPECT_EQ(remote.ssh.authType, "PASSWORD");
    EXPECT_EQ(remote.ssh.publicKeyFile, "/k.pub");
    EXPECT_EQ(remote.ssh.privateKeyFile, "/k");
}

// Written by hand inside the agent description: indented, CR LF, blank lines, several
// attribute lines with a filter each, expressions holding the list's own punctuation.
TEST(LogMetafile, PlainDescriptionWithSeveralFilteredAttributes) {
    const TableSpec table = accepted(
        "\r\n    //APPL ZRB\r\n    //NAME Errors E\r\n\t//SOURCE FILE '/tmp/a.log' TAIL\r\n\r\n"
        "    //ATTRIBUTES NEWLINE\r\n"
        "    Level S 16 +FILTER={MatchRegEx(0,^(ERROR|WARN) ),REPLACEFIRST($1)}\r\n"
        "    Tuple S 64 +FILTER={MatchRegEx(0,\\((\\d+),(\\d+)\\)),REPLACEFIRST($2,$1)} @pair)}\r\n"
        "    Braces S 64 +FILTER={MatchRegEx(0,x{2,3}\\{(\\w)\\}),REPLACEFIRST(<$1>) OR MatchRegEx(0,A OR B),REPLACEFIRST(or)}\r\n"
        "    Source S 256\r\n");
    EXPECT_EQ(table.application, "ZRB");
    ASSERT_EQ(table.attributes.size(), 4u);
    EXPECT_EQ(table.attributes[0].filters.at(0).regex, "^(ERROR|WARN) ");
    EXPECT_EQ(table.attributes[0].lineNumber, 7);
    EXPECT_EQ(table.attributes[1].filters.at(0).regex, "\\((\\d+),(\\d+)\\)");
    EXPECT_EQ(table.attributes[1].filters.at(0).replacement, "$2,$1");
    EXPECT_EQ(table.attributes[1].description, "pair)}");
    ASSERT_EQ(table.attributes[2].filters.size(), 2u);
    EXPECT_EQ(table.attributes[2].filters[0].regex, "x{2,3}\\{(\\w)\\}");
    EXPECT_EQ(table.attributes[2].filters[0].replacement, "<$1>");
    EXPECT_EQ(table.attributes[2].filters[1].regex, "A OR B");
    EXPECT_EQ(table.attributes[2].filters[1].replacement, "or");
    EXPECT_FALSE(table.attributes[3].hasFilter);
}

TEST(LogMetafile, TableNameIsItsFirst32Bytes) {
    struct Case {
        std::string written;
        std::string name;
    } cases[] = {
        {"A234567890123456789012345678901", "A234567890123456789012345678901"},
        {"A2345678901234567890123456789012", "A2345678901234567890123456789012"},
        {"A2345678901234567890123456789012XYZ", "A2345678901234567890123456789012"},
        // A two-byte character across the 32nd byte is left out whole.
        {"A234567890123456789012345678901\xC3\xA9Z", "A234567890123456789012345678901"},
        // Bytes that are no UTF-8 character are cut at 32 all the same.
        {std::string(40, '\x87'), std::string(32, '\x87')},
    };
    for (const Case &c : cases) EXPECT_EQ(accepted("//NAME " + c.written + " E\n").name, c.name) << c.written;
}

TEST(LogMetafile, EmptyFilterListIsKept) {
    const TableSpec table = accepted("//NAME T E\n//ATTRIBUTES NEWLINE\nNVQEvent Z 1024 +FILTER={} @Generated Evrex Event\n");
    ASSERT_EQ(table.attributes.size(), 1u);
    EXPECT_TRUE(table.attributes[0].hasFilter);
    EXPECT_TRUE(table.attributes[0].filters.empty());
    EXPECT_EQ(table.attributes[0].description, "Generated Evrex Event");
}

TEST(LogMetafile, RefusalsNameTheLineAndTheReason) {
    const std::string head = "//NAME T E\n";
    const std::string attrs = head + "//ATTRIBUTES NEWLINE\n";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {head + "//FOO bar\n", "line 2: unknown directive \"//FOO\""},
        {"//APPL a\n\n//NAMES T E\n", "line 3: unknown directive \"//NAMES\""},
        {"//APPL a\n", "no //NAME line"},
        {"", "no //NAME line"},
        {head + "//NAME U E\n", "line 2: a second //NAME line"},
        {"//NAME\n", "line 1: //NAME without a table name"},
        {"//NAME T\n", "line 1: //NAME needs a kind letter"},
        {"//NAME T E MaximumAttributeSize=12k\n", "line 1: bad number \"12k\" for MaximumAttributeSize"},
        {"//NAME T E MaximumAttributeSize=0\n", "line 1: bad number \"0\" for MaximumAttributeSize"},
        {"//NAME T E MaximumAttributeSize=99999999999\n", "line 1: bad number \"99999999999\""},
        {"//APPL a ProcessMax=-1\n" + head, "line 1: bad number \"-1\" for ProcessMax"},
        {head + "//SOURCE FILE /var/log/a.log TAIL\n", "line 2: //SOURCE FILE needs a quoted file name"},
        {head + "//SOURCE FILE '/var/log/a.log TAIL\n", "line 2: unterminated quote in the file name"},
        {head + "//SOURCE FILE ''\n", "line 2: //SOURCE FILE with an empty the file name"},
        {head + "//SOURCE PIPE '/a'\n", "line 2: //SOURCE must be followed by FILE"},
        {head + "//SOURCE FILE '/a' UNMATCHLOG='/u\n", "line 2: unterminated quote in UNMATCHLOG"},
        {head + "//SOURCE FILE '/a' TAILX\n", "line 2: unknown //SOURCE option \"TAILX\""},
        {head + "//SOURCE FILE '/a' FileMonitorFrequency=\n", "line 2: bad number \"\" for FileMonitorFrequency"},
        {head + "//SOURCE FILE '/a' EraseRestart=yes\n", "line 2: EraseRestart takes Y or N"},
        {head + "//SOURCE FILE '/a'x\n", "line 2: a blank must follow the closing quote"},
        {head + "//SOURCE FILE REGEX='/var/(log'\n", "line 2: PCRE2 refuses the expression \"/var/(log\": missing closing parenthesis at offset 9"},
        {head + "//RECORDSET 2 END(0,regex,a[)\n", "line 2: PCRE2 refuses the expression \"a[\""},
        {head + "//RECORDSET x END(0,regex,a)\n", "line 2: bad number \"x\""},
        // \C (one code unit) would cut a multi-line record short and can split a character.
        {head + "//RECORDSET 3 END(0,regex,(?m)()\\r?\\n\\C+[ \\t]*\\r?\\n|\\r?\\n)\n",
         "line 2: PCRE2 refuses the expression \"(?m)()\\r?\\n\\C+[ \\t]*\\r?\\n|\\r?\\n\": using \\C is disabled"},
        {attrs + "Msg S 10 +FILTER={MatchRegEx(0,a\\C),REPLACEFIRST(x)}\n", "line 3: PCRE2 refuses the expression \"a\\C\""},
        {head + "//RECORDSET 2 END(a)\n", "line 2: //RECORDSET needs END(0,regex,<expression>)"},
        {head + "//ATTRIBUTES\n", "line 2: //ATTRIBUTES takes NEWLINE"},
        {head + "Msg S 10\n", "line 2: attribute line before //ATTRIBUTES"},
        {attrs + "Msg 10 +FILTER={}\n", "line 3: attribute \"Msg\" needs a type letter"},
        {attrs + "Msg S ten\n", "line 3: bad number \"ten\" for the size of attribute \"Msg\""},
        {attrs + "Msg S 10 +FILTER={MatchRegEx(0,a),REPLACEFIRST(x)\n", "line 3: unbalanced filter 0: REPLACEFIRST( is not closed"},
        {attrs + "Msg S 10 +FILTER={MatchRegEx(0,a)}\n", "line 3: unbalanced filter 0: no \"),REPLACEFIRST(\""},
        {attrs + "Msg S 10 +FILTER={Regex(0,a),REPLACEFIRST(x)}\n", "line 3: unbalanced filter 0: MatchRegEx(0, or ScanRegEx(0, expected after +FILTER={"},
        {attrs + "Msg S 10 +FILTER={MatchRegEx(0,a),REPLACEFIRST(x) OR b}\n", "line 3: unbalanced filter 0: REPLACEFIRST( is not closed"},
        {attrs + "Msg S 10 +FILTER={MatchRegEx(0,a),REPLACEFIRST(x)} junk\n", "line 3: unbalanced filter 0: REPLACEFIRST( is not closed"},
        {attrs + "Msg S 10 junk\n", "line 3: unexpected text \"junk\" in attribute \"Msg\""},
        {attrs + "A S 1\nMsg S 10 +FILTER={MatchRegEx(0,a),REPLACEFIRST(x) OR ScanRegEx(0,(?<n>),REPLACEFIRST(y)}\n",
         "line 4: PCRE2 refuses the expression \"(?<n>\": "},
        {attrs + "Msg S 10 +FILTER={MatchRegEx(0,\xC3(),REPLACEFIRST(x)}\n", "line 3: PCRE2 refuses the expression"},
    };
    for (const Case &c : cases) {
        const MetafileResult result = readMetafile(c.text);
        EXPECT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error.substr(0, c.error.size()), c.error) << c.text << "\n  gave: " << result.error;
    }
}

// A password is never shown, whatever goes wrong around it.
TEST(LogMetafile, PasswordNeverInAMessage) {
    const std::string cases[] = {
        "//NAME T E\n//SOURCE FILE '/a' SSH_PASSWORD='s3cret\n",
        "//NAME T E\n//SOURCE FILE '/a' SSH_PASSWORD='s3cret'x\n",
        "//NAME T E\n//SOURCE FILE '/a' SSH_PASSWORD=s3cret\n",
        // A quote inside the password makes its pieces look like options and values.
        "//NAME T E\n//SOURCE FILE '/a' SSH_PASSWORD='s3c' r3t'\n",
        "//NAME T E\n//SOURCE FILE '/a' SSH_PASSWORD='s3c' FileMonitorFrequency=r3t'\n",
        "//NAME T E\n//SOURCE FILE '/a' SSH_PASSWORD='s3c' RemoteLog=r3t'\n",
    };
    for (const std::string &text : cases) {
        const MetafileResult result = readMetafile(text);
        EXPECT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error.rfind("line 2: ", 0), 0u) << result.error;
        EXPECT_EQ(result.error.find("s3c"), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find("r3t"), std::string::npos) << result.error;
    }
}

} // namespace
