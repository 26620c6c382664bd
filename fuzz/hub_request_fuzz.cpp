// The hub's SOAP request reader on any text: a request it takes, written again with the
// service's own escaping, reads back field for field.
#include "hub_request.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// Parses the input once, rebuilds a minimal envelope from the parsed fields and parses that too,
// aborting if the two results differ; refused input ends after the check that a reason was given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    hub::SoapRequest r;
    std::string reason;
    if (!hub::readSoapRequest(in, r, reason)) {
        if (reason.empty()) std::abort();
        return 0;
    }
    if (r.userid.empty()) std::abort();
    // A login body carries neither table nor sql, so the comparison below also requires a login's
    // two fields to equal what the reader leaves when those elements are absent.
    std::string body = r.kind == hub::SoapKind::Login
                           ? "<login><userid>" + hub::xmlEscape(r.userid) + "</userid><password>" +
                                 hub::xmlEscape(r.password) + "</password></login>"
                           : "<ZV_Get><userid>" + hub::xmlEscape(r.userid) + "</userid><password>" +
                                 hub::xmlEscape(r.password) + "</password><table>" + hub::xmlEscape(r.table) +
                                 "</table><sql>" + hub::xmlEscape(r.sql) + "</sql></ZV_Get>";
    std::string env = "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body>" + body +
                      "</E:Body></E:Envelope>";
    hub::SoapRequest back;
    if (!hub::readSoapRequest(env, back, reason)) std::abort();
    // Values are compared unescaped: a userid a&b has to travel as a&amp;b and return as a&b.
    if (back.kind != r.kind || back.userid != r.userid || back.password != r.password || back.table != r.table ||
        back.sql != r.sql)
        std::abort();
    return 0;
}
