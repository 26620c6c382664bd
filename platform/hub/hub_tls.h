// The TLS material of the hub's SOAP service: a server certificate naming 127.0.0.1, ::1 and
// localhost, signed by a CA the hub makes under its home (DIR/soap-ca.pem, the server's
// soap-cert.pem and soap-key.pem beside it, the key 0600; the CA's key is not kept) and keeps across restarts; or the runtime's own files
// (YRP_CERT_FILE, YRP_KEY_FILE, YRP_CA_FILE) when their certificate names those three.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace hub {

struct TlsFiles {
    std::string caFile, certFile, keyFile;
};

// The files to serve with; false with error when none can be found or made.
bool soapTlsFiles(const std::string &home, TlsFiles &out, std::string &error);

// A server context over the files (TLS 1.2 or later).
SSL_CTX *soapTlsContext(const TlsFiles &files, std::string &error);

} // namespace hub
