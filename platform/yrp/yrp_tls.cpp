// TLS 1.3 over the runtime's sockets: contexts from the PEM files, the peer's name, and whole
// reads and writes on a connection.
#include "yrp_runtime.h"
#include "ywn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace yrp {

TlsFiles TlsFiles::fromEnv()
{
    TlsFiles f;
    f.ca = SVC1_GetEnv("YRP_CA_FILE", "");
    f.cert = SVC1_GetEnv("YRP_CERT_FILE", "");
    f.key = SVC1_GetEnv("YRP_KEY_FILE", "");
    return f;
}

std::string opensslError()
{
    char buf[256] = "";
    unsigned long e = ERR_get_error();
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

void applyTlsPolicy(SSL_CTX *ctx)
{
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // Bodies run to half a megabyte: the quicker cipher first, in the server's order.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

CtxPtr makeContext(const TlsFiles &files, bool server, bool require_client_cert)
{
    TRC1_FUNCTION();
    CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return nullptr;
    applyTlsPolicy(ctx.get());
    // Records are read ahead in large buffers rather than a system call each.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
    if (files.ca.empty() || SSL_CTX_load_verify_locations(ctx.get(), files.ca.c_str(), nullptr) != 1) {
        TRC1(TRC1_ERROR, "CA file <%s> not usable: %s", files.ca.c_str(), opensslError().c_str());
        return nullptr;
    }
    if (!files.cert.empty() || server) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            TRC1(TRC1_ERROR, "certificate <%s> or key not usable: %s", files.cert.c_str(), opensslError().c_str());
            return nullptr;
        }
    }
    int mode = SSL_VERIFY_PEER;
    if (server && require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
    if (server) SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    return ctx;
}

std::string peerCommonName(SSL *ssl)
{
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return "";
    char cn[256] = "";
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return n > 0 ? std::string(cn, static_cast<size_t>(n)) : "";
}

bool sslRead(SSL *ssl, uint8_t *p, size_t len)
{
    // A read can write too: a record cut off by the peer's end makes the TLS library send its
    // alert, which on a reset connection raises SIGPIPE.
    SigpipeGuard guard;
    while (len > 0) {
        SpinClock::time_point began;
        bool ready = spinForBytes(ssl, &began);
        size_t got = 0;
        int ok = SSL_read_ex(ssl, p, len, &got);
        if (!ready) sleptSince(began);
        if (ok != 1) return false;
        p += got;
        len -= got;
    }
    return true;
}

bool sslWriteSome(SSL *ssl, const uint8_t *p, size_t len)
{
    while (len > 0) {
        size_t put = 0;
        if (SSL_write_ex(ssl, p, len, &put) != 1) return false;
        p += put;
        len -= put;
    }
    return true;
}

bool sslWriteBlocked(SSL *ssl, const uint8_t *p, size_t len)
{
    return sslWriteSome(ssl, p, len) && BIO_flush(SSL_get_wbio(ssl)) == 1;
}

bool sslWrite(SSL *ssl, const uint8_t *p, size_t len)
{
    SigpipeGuard guard;
    return sslWriteBlocked(ssl, p, len);
}

// The connection's socket under the TLS object: read directly, written through a buffer of
// four full records, so that the peer decrypts the first while the rest are encrypted (a
// buffer of a whole half-megabyte reply leaves the peer waiting for all of it).  The buffer
// holds four records with their framing (a TLS 1.3 record of 16 KiB goes as 16406 bytes:
// header, content type and tag), so that 64 KiB written and flushed leave in one write: a
// buffer of 64 KiB sent them as 65536 bytes and 88 more, and the peer woke for each.
constexpr long kRecordPayload = 16384, kRecordFraming = 5 + 1 + 16;
constexpr long kWriteBuffer = 4 * (kRecordPayload + kRecordFraming);

bool attachSocket(SSL *ssl, int fd)
{
    BIO *rbio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *sock = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *buf = BIO_new(BIO_f_buffer());
    if (rbio == nullptr || sock == nullptr || buf == nullptr || BIO_set_write_buffer_size(buf, kWriteBuffer) != 1) {
        BIO_free(rbio);
        BIO_free(sock);
        BIO_free(buf);
        return false;
    }
    SSL_set_bio(ssl, rbio, BIO_push(buf, sock));
    return true;
}

} // namespace yrp
