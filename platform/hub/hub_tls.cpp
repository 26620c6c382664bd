// The SOAP service's TLS material (see hub_tls.h).
#include "hub_tls.h"
#include "yrp_runtime.h"

#include "ywn.h"
#include "ywn_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace hub {

namespace {

// Finds or makes the certificate, key and CA files and loads them into a server context.
// soapTlsFiles() tries the three files named by the environment, then the three under the home
// folder, both through the same serves() test; failing these it makes a new CA and server
// certificate and writes them out. soapTlsContext() works from file names such as those it
// returns. OpenSSL's per-thread error queue is what these functions share: sslError() takes its
// text from there and empties it.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Gives the oldest error in the queue, usually nearest the cause, and drops the rest so that they
// do not turn up in a later message. Empty when nothing is queued.
std::string sslError()
{
    char buf[256] = "";
    unsigned long e = ERR_get_error();
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Null for a file that cannot be opened as for one that holds no certificate. PEM_read_X509 reads
// one certificate, so of several in a file the first counts.
X509Ptr readCert(const std::string &file)
{
    FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return x;
}

KeyPtr readKey(const std::string &file)
{
    FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return nullptr;
    KeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return k;
}

// The certificate names every loopback name the clients use, is signed by the CA, is in its
// time and belongs to the key.
bool serves(const std::string &caFile, const std::string &certFile, const std::string &keyFile)
{
    X509Ptr ca = readCert(caFile), cert = readCert(certFile);
    KeyPtr key = readKey(keyFile);
    if (!ca || !cert || !key) return false;
    // Borrowed from ca, so it is not freed here and is good only while ca lives.
    EVP_PKEY *caKey = X509_get0_pubkey(ca.get());
    // X509_cmp_current_time returns 0 for a time it cannot read, so the strict comparisons below
    // refuse such a certificate. X509_verify checks the signature alone, which is why the dates
    // are tested separately, the CA's end date included.
    bool ok = caKey != nullptr && X509_verify(cert.get(), caKey) == 1 && X509_check_private_key(cert.get(), key.get()) == 1 &&
              X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0 &&
              X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0 &&
              X509_cmp_current_time(X509_get0_notAfter(ca.get())) > 0 &&
              X509_check_ip_asc(cert.get(), "127.0.0.1", 0) == 1 && X509_check_ip_asc(cert.get(), "::1", 0) == 1 &&
              X509_check_host(cert.get(), "localhost", 0, 0, nullptr) == 1;
    // A failed check may leave errors queued, and sslError() would report them for a later,
    // unrelated failure.
    ERR_clear_error();
    return ok;
}

// Builds the extension from OpenSSL's configuration syntax. issuer is the certificate itself when
// it is self-signed; the context gives values such as "hash" and "keyid:always" the certificates
// whose keys they are worked out from.
bool addExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, so ext is freed whether or not it was added.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Without an issuer the certificate is self-signed: its own name and key stand in for the
// issuer's. A failed step turns ok false and skips the steps chained behind it, and the result is
// null.
X509Ptr makeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, long days, bool isCa)
{
    X509Ptr x(X509_new());
    unsigned char serial[16];
    if (!x || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // Keeps the number below 2^127, so that its DER form fits 16 bytes without a leading zero
    // byte.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
    BN_free(bn);
    X509_NAME *name = X509_get_subject_name(x.get());
    // Version 2 means X.509 v3, which extensions need. The name is filled before it is copied as
    // the issuer's, and the start lies an hour back, so a client whose clock is a little behind
    // still accepts the certificate.
    ok = ok && X509_set_version(x.get(), 2) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0) == 1 &&
         X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 86400) != nullptr && X509_set_pubkey(x.get(), key) == 1;
    // The public key has to be set by now: "hash" is computed from it. The server's "keyid:always"
    // in turn needs the key identifier that the CA branch adds.
    X509 *iss = issuer ? issuer : x.get();
    if (isCa)
        ok = ok && addExt(x.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
             addExt(x.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             addExt(x.get(), iss, NID_subject_key_identifier, "hash");
    else
        ok = ok && addExt(x.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
             addExt(x.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             addExt(x.get(), iss, NID_ext_key_usage, "serverAuth") &&
             addExt(x.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
             addExt(x.get(), iss, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers the names, dates and extensions set above.
    ok = ok && X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    return ok ? std::move(x) : nullptr;
}

// The PEM text made in memory, then the file replaced whole (a full disk leaves the old file
// and no temporary one).
bool writePem(const std::string &file, X509 *cert, EVP_PKEY *key)
{
    // Exactly one of cert and key is to be given. The key, when present, also selects the file
    // mode 0600.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) return false;
    const bool made = cert ? PEM_write_bio_X509(bio.get(), cert) == 1
                           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    char *data = nullptr;
    // data points into the BIO's own buffer, so the file has to be written before bio goes out of
    // scope.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return made && size > 0 && ywn::replaceFile(file, std::string_view(data, static_cast<size_t>(size)),
                                                key ? 0600 : 0644, false) == 0;
}

} // namespace

bool soapTlsFiles(const std::string &home, TlsFiles &out, std::string &error)
{
    const char *caEnv = SVC1_GetEnv("YRP_CA_FILE", nullptr), *certEnv = SVC1_GetEnv("YRP_CERT_FILE", nullptr),
               *keyEnv = SVC1_GetEnv("YRP_KEY_FILE", nullptr);
    // The three are taken together or not at all: if one is unset or the set fails the test, the
    // hub turns to its own files.
    if (caEnv && certEnv && keyEnv && serves(caEnv, certEnv, keyEnv)) {
        out = {caEnv, certEnv, keyEnv};
        return true;
    }
    TlsFiles own{home + "/soap-ca.pem", home + "/soap-cert.pem", home + "/soap-key.pem"};
    // Reusing a set that still passes keeps the CA that clients already hold valid across
    // restarts.
    if (serves(own.caFile, own.certFile, own.keyFile)) {
        out = own;
        return true;
    }
    KeyPtr caKey(EVP_EC_gen("P-256")), key(EVP_EC_gen("P-256"));
    if (!caKey || !key) {
        error = "no key could be made: " + sslError();
        return false;
    }
    // The CA lasts 3650 days and the server certificate 825. Once the latter has expired serves()
    // refuses the set, and the next call makes both anew.
    X509Ptr ca = makeCert(caKey.get(), "qvxhub SOAP CA", nullptr, nullptr, 3650, true);
    X509Ptr cert = ca ? makeCert(key.get(), "localhost", ca.get(), caKey.get(), 825, false) : nullptr;
    if (!cert) {
        error = "no certificate could be made: " + sslError();
        return false;
    }
    // The CA's key is not kept: a new server certificate comes with a new CA.
    if (!writePem(own.keyFile, nullptr, key.get()) ||
        !writePem(own.certFile, cert.get(), nullptr) || !writePem(own.caFile, ca.get(), nullptr)) {
        error = "the certificates cannot be written under " + home;
        return false;
    }
    out = own;
    return true;
}

// The caller owns the context returned and frees it with SSL_CTX_free; null comes with error set.
SSL_CTX *soapTlsContext(const TlsFiles &files, std::string &error)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = sslError();
        return nullptr;
    }
    // The same protocols and suites as the RPC ports: TLS 1.3 only.
    yrp::applyTlsPolicy(ctx);
    // The certificate is loaded first, so that the key is compared with it. The chain file must
    // start with the server's certificate, followed by the certificates that lead to its CA, if
    // there are any.
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        error = "the certificate " + files.certFile + " cannot be used: " + sslError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The context trusts no CA, so a handshake's search for more of the chain finds nothing:
    // the certificate file's own certificates are what goes out, without the search.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    return ctx;
}

} // namespace hub
