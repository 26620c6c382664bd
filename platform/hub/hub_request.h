// Reading the hub's SOAP requests: a SOAP 1.1 envelope whose body holds our login request or a
// ZV_Get query (bare, or wrapped in a request element).  A pure function of the request text,
// so that it can be fuzzed.
#pragma once

#include <string>
#include <string_view>

namespace hub {

enum class SoapKind { Login, Get };

struct SoapRequest {
    SoapKind kind = SoapKind::Get;
    std::string userid;
    std::string password; // the user's password, or a token for ZV_Get
    std::string table;
    std::string sql;
};

// The request of an envelope; false with reason for anything else (malformed XML, a document
// type declaration, another body element, unknown, repeated or nested elements, a missing
// user id or statement).
bool readSoapRequest(std::string_view text, SoapRequest &out, std::string &reason);

// Text with '&', '<', '>', '"', '\'' and carriage returns written as references; what XML 1.0
// cannot carry at all (control characters but tab, line feed and carriage return, U+FFFE,
// U+FFFF, bytes that are not UTF-8) as U+FFFD, so that no reader has to reject the document.
std::string xmlEscape(std::string_view text);
// The offset of the first character XML 1.0 cannot carry (as above), or npos.
size_t xmlUncarried(std::string_view text);

} // namespace hub
