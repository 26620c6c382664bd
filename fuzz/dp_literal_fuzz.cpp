// The deployment plug-ins' literal writer: any value the XML body can carry, written as a
// literal into a statement, decoded once as the hub decodes the body and read back as an SQL
// literal, gives the value itself and ends where the literal ends.
#include "dp_sqltext.h"

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void XMLCALL collect(void *data, const XML_Char *s, int len) {
    static_cast<std::string *>(data)->append(s, static_cast<size_t>(len));
}

bool decodeOnce(const std::string &body, std::string &text) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &text);
    XML_SetCharacterDataHandler(parser, collect);
    const std::string doc = "<sql>" + body + "</sql>";
    bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char quote = (data[0] & 1) ? '"' : '\'';
    const deploy::XmlPlace place = (data[0] & 2) ? deploy::XmlPlace::Cdata : deploy::XmlPlace::Text;
    const std::string value(reinterpret_cast<const char *>(data) + 1, size - 1);

    deploy::SqlStatement st(place);
    st.sql("SELECT ID FROM T WHERE V = ").literal(value, quote).sql(" AND W > 1");
    if (!deploy::xmlCarries(value)) {
        if (st.ok() || !st.str().empty()) abort();
        return 0;
    }
    std::string decoded;
    if (!decodeOnce(st.str(), decoded)) abort();
    if (decoded != st.raw()) abort();

    const std::string head = "SELECT ID FROM T WHERE V = ";
    if (decoded.compare(0, head.size(), head) != 0 || decoded[head.size()] != quote) abort();
    std::string back;
    size_t i = head.size() + 1;
    for (;; ++i) {
        if (i >= decoded.size()) abort();
        if (decoded[i] == quote) {
            if (i + 1 < decoded.size() && decoded[i + 1] == quote) {
                back += quote;
                ++i;
                continue;
            }
            break;
        }
        back += decoded[i];
    }
    if (back != value || decoded.substr(i + 1) != " AND W > 1") abort();
    return 0;
}
