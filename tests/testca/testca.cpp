/*
 * Makes a self-signed P-256 root in a folder and signs leaf certificates with it. Data passes
 * through PEM files: make writes ca.pem and ca.key, and issue reads both back before it signs for
 * a fresh key and writes that pair. The helpers report failure as null or false; Ca turns that
 * into a gtest failure and lets the caller run on.
 */
#include "testca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace testca {

namespace {

// Elliptic-curve keys, made in this process: quick, and every certificate of a run is fresh.
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Adds an extension as the openssl program's configuration lines write it ("CA:FALSE").
bool addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    // The context carries both certificates because "hash" is computed from the subject's public
    // key and "keyid" is taken from the issuer's subject key identifier. So cert needs its key
    // before this is called, and the issuer needs its identifier.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate of subject CN cn for key, valid ten years from now, signed by signer (itself
// when issuer is null) with SHA-256.
Cert makeCert(const std::string &cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *signer, long serial,
              const std::vector<std::pair<int, std::string>> &extensions) {
    Cert cert(X509_new(), X509_free);
    // Version 2 stands for X.509 v3, counted from zero, which extensions need. The end is 3650 *
    // 86400 = 315,360,000 seconds from now, which fits even a 32-bit long.
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) ||
        X509_set_pubkey(cert.get(), key) != 1)
        return Cert(nullptr, X509_free);
    // name points into cert, so adding the entry changes the certificate itself. The CN must be in
    // place before the issuer is set, as a self-signed certificate copies it from here.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1)
        return Cert(nullptr, X509_free);
    X509 *by = issuer ? issuer : cert.get();
    for (const auto &[nid, value] : extensions)
        if (!addExtension(cert.get(), by, nid, value)) return Cert(nullptr, X509_free);
    // Signing comes last since the signature covers the names, key and extensions set above; a
    // later change would make it invalid.
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return Cert(nullptr, X509_free);
    return cert;
}

// Writes the PEM of what write puts into a file of the given mode.
template <typename Write> bool writePem(const std::string &path, mode_t mode, Write write) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return false;
    }
    bool ok = write(f);
    // fclose runs first, so the file is closed even after a failed write, and an error that shows
    // up only when the buffer is flushed also counts.
    return fclose(f) == 0 && ok;
}

bool writeCert(const std::string &path, X509 *cert) {
    return writePem(path, 0644, [&](FILE *f) { return PEM_write_X509(f, cert) == 1; });
}

bool writeKey(const std::string &path, EVP_PKEY *key) {
    return writePem(path, 0600, [&](FILE *f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

// What read makes of the PEM file at path (null when it cannot be read).
template <typename Owned, typename Read> Owned readPem(const std::string &path, Owned none, Read read) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return none;
    Owned made(read(f, nullptr, nullptr, nullptr), none.get_deleter());
    fclose(f);
    return made;
}

Key readKey(const std::string &path) { return readPem(path, Key(nullptr, EVP_PKEY_free), PEM_read_PrivateKey); }

Cert readCert(const std::string &path) { return readPem(path, Cert(nullptr, X509_free), PEM_read_X509); }

} // namespace

Ca::Ca(const std::string &name)
{
    // mkdtemp overwrites the X's, hence a writable array. If it fails, dir_ stays empty and the
    // destructor removes nothing.
    char tmpl[] = "/tmp/testca.XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    dir_ = made;
    make(name);
}

Ca::Ca(const std::string &name, const std::string &dir) : keep_(true), dir_(dir) { make(name); }

void Ca::make(const std::string &name)
{
    caFile_ = dir_ + "/ca.pem";
    caKey_ = dir_ + "/ca.key";
    Key key = newKey();
    Cert cert = key ? makeCert(name, key.get(), nullptr, key.get(), 1,
                               {{NID_subject_key_identifier, "hash"},
                                {NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"}})
                    : Cert(nullptr, X509_free);
    ok_ = cert && writeKey(caKey_, key.get()) && writeCert(caFile_, cert.get());
    if (!ok_) ADD_FAILURE() << "the test CA could not be made in " << dir_;
}

Ca::~Ca()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty() && !keep_) std::filesystem::remove_all(dir_, ec);
}

Issued Ca::issue(const std::string &cn, const std::vector<std::string> &sans, std::string file)
{
    // Without a file name the first call gives n = 1, files c1.pem and c1.key and serial 1001,
    // apart from the root's serial 1. Passing a name used before overwrites its files.
    int n = ++serial_;
    if (file.empty()) file = "c" + std::to_string(n);
    std::string base = dir_ + "/" + file;
    Issued out{base + ".pem", base + ".key"};
    // The CA's files are read back, as a CA made in a folder by another process is used too.
    Key caKey = readKey(caKey_);
    Cert caCert = readCert(caFile_);
    std::vector<std::pair<int, std::string>> extensions{{NID_basic_constraints, "CA:FALSE"},
                                                        {NID_subject_key_identifier, "hash"},
                                                        {NID_authority_key_identifier, "keyid"}};
    if (!sans.empty()) {
        std::string list;
        for (size_t i = 0; i < sans.size(); ++i) list += (i ? "," : "") + sans[i];
        extensions.emplace_back(NID_subject_alt_name, list);
    }
    Key key = newKey();
    Cert cert = caKey && caCert && key
                    ? makeCert(cn, key.get(), caCert.get(), caKey.get(), 1000 + n, extensions)
                    : Cert(nullptr, X509_free);
    bool ok = cert && writeKey(out.key, key.get()) && writeCert(out.cert, cert.get());
    // out is returned even then, so its paths may name files that do not exist.
    if (!ok) ADD_FAILURE() << "the test CA could not issue a certificate for " << cn;
    return out;
}

} // namespace testca
