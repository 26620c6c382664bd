// TLS 1.3 over the runtime's sockets: contexts from the PEM files, the peer's name, and whole
// reads and writes on a connection.
#include "yrp_runtime.h"
#include "ywn.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <mutex>
#include <string>
#include <vector>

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
    // Key exchange on the groups OpenSSL has constant-time fast code for first: a system
    // default that puts P-384 first costs each side about a millisecond a handshake.
    SSL_CTX_set1_groups_list(ctx, kTlsGroups);
    // No server of the tree resumes a session (each peer's certificate is checked at every
    // connection): the session tickets a TLS 1.3 server sends after each handshake would cost
    // both sides their making and reading for nothing.
    SSL_CTX_set_num_tickets(ctx, 0);
}

namespace {

// The type of the key a PEM file holds when its label or the algorithm of its PKCS#8 body tells
// it (nullptr otherwise, an encrypted key among them).
const char *keyTypeOf(const std::string &pem)
{
    static const char kBegin[] = "-----BEGIN ";
    size_t at = pem.find(kBegin);
    if (at == std::string::npos) return nullptr;
    at += sizeof kBegin - 1;
    size_t end = pem.find("-----", at);
    if (end == std::string::npos) return nullptr;
    const std::string label = pem.substr(at, end - at);
    if (label == "EC PRIVATE KEY") return "EC";
    if (label == "RSA PRIVATE KEY") return "RSA";
    if (label != "PRIVATE KEY") return nullptr;
    // The algorithm's identifier comes within the first 64 characters of the body's Base64.
    size_t body = pem.find('\n', end);
    if (body == std::string::npos) return nullptr;
    std::string text;
    for (size_t i = body + 1; i < pem.size() && text.size() < 64; ++i)
        if (pem[i] != '\n' && pem[i] != '\r') text += pem[i];
    unsigned char der[48];
    if (text.size() < 64 || EVP_DecodeBlock(der, reinterpret_cast<const unsigned char *>(text.data()), 64) != 48)
        return nullptr;
    const std::string head(reinterpret_cast<const char *>(der), sizeof der);
    static const char kEc[] = "\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01";         // id-ecPublicKey
    static const char kRsa[] = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01"; // rsaEncryption
    if (head.find(std::string(kEc, sizeof kEc - 1)) != std::string::npos) return "EC";
    if (head.find(std::string(kRsa, sizeof kRsa - 1)) != std::string::npos) return "RSA";
    return nullptr;
}

// The context's key from its PEM file.  OpenSSL 3 sets up every decoder it has for a key of
// no named type (some five million instructions, a tenth of a command's): a key whose type
// the file tells is decoded by that type's decoders, any other as before.
bool useKeyFile(SSL_CTX *ctx, const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    const std::string pem = text.str();
    if (const char *type = pem.size() < 65536 ? keyTypeOf(pem) : nullptr) {
        EVP_PKEY *key = nullptr;
        BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        OSSL_DECODER_CTX *d =
            b == nullptr ? nullptr
                         : OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
        const bool decoded = d != nullptr && OSSL_DECODER_from_bio(d, b) == 1 && key != nullptr;
        OSSL_DECODER_CTX_free(d);
        BIO_free(b);
        const bool used = decoded && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
        if (used) return true;
        ERR_clear_error();
    }
    return SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) == 1;
}

} // namespace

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
            !useKeyFile(ctx.get(), files.key) ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            TRC1(TRC1_ERROR, "certificate <%s> or key not usable: %s", files.cert.c_str(), opensslError().c_str());
            return nullptr;
        }
        // A certificate file without a chain of its own has the chain built from the CA file
        // for each handshake: it is built here once instead, and the same certificates go out.
        // When it cannot be built, each handshake tries as before.
        STACK_OF(X509) *chain = nullptr;
        if (SSL_CTX_get0_chain_certs(ctx.get(), &chain) == 1 && sk_X509_num(chain) <= 0 &&
            SSL_CTX_build_cert_chain(ctx.get(), 0) != 1)
            ERR_clear_error();
    }
    int mode = SSL_VERIFY_PEER;
    if (server && require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
    if (server) SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    return ctx;
}

namespace {

// What names a client context: the three files and what each is now (device, inode, size,
// modification and change times), so that a changed setting or a renewed file makes a new one.
std::string contextKey(const TlsFiles &files)
{
    std::string key;
    for (const std::string *f : {&files.ca, &files.cert, &files.key}) {
        struct stat st {};
        key += *f;
        key += '\0';
        if (!f->empty() && ::stat(f->c_str(), &st) == 0)
            key += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                   std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        key += '\0';
    }
    return key;
}

} // namespace

CtxPtr clientContext(const TlsFiles &files)
{
    // Making a context decodes the CA file, the certificate and the key (about a millisecond
    // under OpenSSL 3), which a command that opens a few bindings would pay for each: the
    // process keeps the last one made and hands out references to it.  The lock is held while
    // one is made: a thread that needs it meanwhile (the context may be made ahead,
    // YRP_PrepareTls) waits for it rather than making another.
    static std::mutex mutex;
    static std::string lastKey;
    static CtxPtr last;
    const std::string key = contextKey(files);
    std::lock_guard<std::mutex> lock(mutex);
    if (last && key == lastKey && SSL_CTX_up_ref(last.get()) == 1) return CtxPtr(last.get());
    CtxPtr made = makeContext(files, false, false);
    if (!made || SSL_CTX_up_ref(made.get()) != 1) return made;
    lastKey = key;
    last.reset(made.get()); // the reference taken above
    return made;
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

namespace {

std::string asn1Time(const ASN1_TIME *t)
{
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr) return "?";
    ASN1_TIME_print(b, t);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p != nullptr && n > 0 ? p : "", n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(b);
    return s;
}

// Every certificate of a PEM file, the first being the file's own.
std::vector<X509 *> readCerts(const std::string &file)
{
    std::vector<X509 *> certs;
    BIO *b = BIO_new_file(file.c_str(), "r");
    if (b == nullptr) return certs;
    while (X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) certs.push_back(x);
    BIO_free(b);
    ERR_clear_error();
    return certs;
}

} // namespace

extern "C" int YRP_CheckOwnCertificate(const char *host, char *error, uint32_t error_size, char *warning,
                                       uint32_t warning_size)
{
    using namespace yrp;
    TlsFiles f = TlsFiles::fromEnv();
    std::string err, warn;
    std::vector<X509 *> certs = readCerts(f.cert);
    EVP_PKEY *key = nullptr;
    if (BIO *b = BIO_new_file(f.key.c_str(), "r")) {
        key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    X509_STORE *store = X509_STORE_new();
    bool caOk = store != nullptr && !f.ca.empty() && X509_STORE_load_file(store, f.ca.c_str()) == 1;
    ERR_clear_error();
    if (f.cert.empty()) {
        err = "YRP_CERT_FILE is not set: name the PEM file of this server's certificate";
    } else if (certs.empty()) {
        err = "YRP_CERT_FILE " + f.cert + " holds no PEM certificate that can be read: name this server's certificate";
    } else if (f.key.empty()) {
        err = "YRP_KEY_FILE is not set: name the PEM file of the key of YRP_CERT_FILE " + f.cert;
    } else if (key == nullptr) {
        err = "YRP_KEY_FILE " + f.key + " holds no PEM key that can be read (a key with a pass phrase is not taken)";
    } else if (X509_check_private_key(certs[0], key) != 1) {
        err = "YRP_KEY_FILE " + f.key + " is not the key of the certificate in YRP_CERT_FILE " + f.cert +
              ": give the key the certificate was made for";
    } else if (!caOk) {
        err = "YRP_CA_FILE " + (f.ca.empty() ? std::string("is not set") : f.ca + " holds no PEM certificate that can be read") +
              ": name the CA file the peers' certificates are issued under";
    } else if (X509_cmp_current_time(X509_get0_notAfter(certs[0])) < 0) {
        err = "the certificate in YRP_CERT_FILE " + f.cert + " expired on " + asn1Time(X509_get0_notAfter(certs[0])) +
              ": peers refuse it; give this server a current certificate";
    } else if (X509_cmp_current_time(X509_get0_notBefore(certs[0])) > 0) {
        err = "the certificate in YRP_CERT_FILE " + f.cert + " is valid only from " +
              asn1Time(X509_get0_notBefore(certs[0])) + ": peers refuse it until then; check the clock or the certificate";
    } else {
        STACK_OF(X509) *chain = sk_X509_new_null();
        for (size_t i = 1; chain != nullptr && i < certs.size(); ++i) sk_X509_push(chain, certs[i]);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        int ok = ctx != nullptr && X509_STORE_CTX_init(ctx, store, certs[0], chain) == 1 ? X509_verify_cert(ctx) : 0;
        if (ok != 1)
            err = "the certificate in YRP_CERT_FILE " + f.cert + " does not chain to the CA of YRP_CA_FILE " + f.ca + " (" +
                  (ctx ? X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)) : "no memory") +
                  "): peers that trust that CA refuse it; give a certificate issued under it";
        X509_STORE_CTX_free(ctx);
        sk_X509_free(chain);
        ERR_clear_error();
    }
    // The name is a warning only: peers may reach the server by another name than the address
    // it listens at.
    if (err.empty() && host != nullptr && *host != '\0' && std::strcmp(host, "0.0.0.0") != 0 &&
        std::strcmp(host, "::") != 0) {
        in6_addr ip6;
        in_addr ip4;
        bool numeric = inet_pton(AF_INET, host, &ip4) == 1 || inet_pton(AF_INET6, host, &ip6) == 1;
        int named = numeric ? X509_check_ip_asc(certs[0], host, 0) : X509_check_host(certs[0], host, 0, 0, nullptr);
        if (named != 1)
            warn = "the certificate in YRP_CERT_FILE " + f.cert + " does not name " + host +
                   ", the address this server listens at: peers that reach it by that address refuse it";
        ERR_clear_error();
    }
    for (X509 *x : certs) X509_free(x);
    EVP_PKEY_free(key);
    X509_STORE_free(store);
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", err.c_str());
    if (warning != nullptr && warning_size > 0) std::snprintf(warning, warning_size, "%s", warn.c_str());
    return err.empty() ? 0 : 1;
}

extern "C" void YRP_PrepareTls(void)
{
    const yrp::TlsFiles files = yrp::TlsFiles::fromEnv();
    if (files.ca.empty()) return;
    yrp::CtxPtr ctx = yrp::clientContext(files);
    ERR_clear_error();
}
