// The request library's readers of hub answers: the tag reader over every tag the library
// reads (values decoded, cut within their widths), the row check and the remote-command answer
// reader; with the escaping of values as the other half of the round trip: an XML-escaped
// value reads back whole, CDATA sections rejoin to the text, and an escaped command unescapes
// to itself.
#include "xfr_status.h"
#include "xfrcmd_internal.h"
#include "ywn.h"

#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char *const kTags[][2] = {
    {"<NODE>", "</NODE>"},         {"<AFFINITIES>", "</AFFINITIES>"}, {"<VALUE>", "</VALUE>"},
    {"<THRUNODE>", "</THRUNODE>"}, {"<VERSION>", "</VERSION>"},       {"<JQONLINE>", "</JQONLINE>"},
    {"<NODELIST>", "</NODELIST>"}, {"<RESULT>", "</RESULT>"},         {"<RESPFILE>", "</RESPFILE>"},
    {"<REQSTATUS dt=\"number\">", "</REQSTATUS>"},
};

void check(bool ok)
{
    if (!ok) std::abort();
}

std::string cdataContent(const std::string &sections)
{
    std::string out;
    size_t at = 0;
    while (at < sections.size()) {
        check(sections.compare(at, 9, "<![CDATA[") == 0);
        size_t end = sections.find("]]>", at + 9);
        check(end != std::string::npos);
        out += sections.substr(at + 9, end - at - 9);
        at = end + 3;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every failed read is traced as an error: keep the lines out of the output.
    TRC1_Set("ERROR > /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string response = text.c_str(); // as a response reads: up to the first NUL
    const size_t width = 1 + data[0] % 64;

    for (const auto &tag : kTags) {
        std::vector<char> dest(width + 8, '\x7f');
        uint32_t rc = setValue(response.c_str(), tag[0], tag[1], dest.data(), width);
        check(rc == 0 || rc == 27);
        if (rc != 0) continue;
        size_t n = strnlen(dest.data(), width);
        check(n < width);
        for (size_t i = width; i < dest.size(); ++i) check(dest[i] == '\x7f');
        size_t begin = response.find(tag[0]) + strlen(tag[0]);
        std::string raw = response.substr(begin, response.find(tag[1], begin) - begin);
        if (raw.find('&') == std::string::npos) check(std::string(dest.data()) == raw.substr(0, width - 1));
        else check(n <= raw.size());
    }

    uint32_t row = checkForRow(response.c_str());
    if (response.find("<faultstring>") != std::string::npos) check(row == 38);
    else if (response.find("<ROW>") != std::string::npos) check(row == 0);
    else check(row == XFR_ERR_SQL_NO_ROWS);

    for (int withFile = 0; withFile < 2; ++withFile) {
        std::vector<char> file(XFR_RESOLVED_PATH_SIZE, '\0');
        int32_t command = 5, request = 5;
        uint32_t rc = parseExecuteResult(strdup(response.c_str()), &command, &request, withFile ? file.data() : nullptr);
        check(rc == 0 || rc == 10 || rc == 36 || rc == 37 || rc == 38 || rc == XFR_ERR_SQL_NO_ROWS);
        if (rc != 10) check(request == 0);
        else check(request != 0 && command == 0);
        check(strnlen(file.data(), file.size()) <= 768);
    }

    // The escapers against the reader.
    xfrcmd_buf b;
    xfrcmd_buf_init(&b);
    xfrcmd_buf_add(&b, "<V>");
    xfrcmd_buf_add_xml(&b, response.c_str());
    xfrcmd_buf_add(&b, "</V>");
    check(!b.failed);
    std::vector<char> back(response.size() * 4 + 8);
    check(setValue(b.text, "<V>", "</V>", back.data(), back.size()) == 0);
    check(std::string(back.data()) == response);
    b.len = 0;
    xfrcmd_buf_add_cdata(&b, response.c_str());
    check(cdataContent(b.text) == response);
    xfrcmd_buf_free(&b);

    for (size_t n : {size_t(256), size_t(2048)}) {
        std::vector<char> escaped(n + 1);
        char quote = 0;
        uint32_t rc = escapeCommand(response.c_str(), escaped.data(), n, &quote);
        check(rc == 0 || rc == 21);
        if (rc != 0) continue;
        std::string e = escaped.data();
        check(e.size() <= n);
        if (quote == '\'') {
            check(e == response && e.find('\'') == std::string::npos);
            continue;
        }
        check(quote == '"');
        std::string un;
        for (size_t i = 0; i < e.size(); ++i) {
            un += e[i];
            if (e[i] == '"' && e != response) {
                check(i + 1 < e.size() && e[i + 1] == '"');
                ++i;
            }
        }
        check(un == response);
    }
    return 0;
}
