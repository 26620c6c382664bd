#include "testca.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testca {

namespace {

bool run(const std::string &command)
{
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return rc == 0;
}

// Elliptic-curve keys: quick to make, and every certificate of a run is fresh.
const char *kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

} // namespace

Ca::Ca(const std::string &name)
{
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
    ok_ = run("openssl req -x509 " + std::string(kNewKey) + " -keyout " + caKey_ + " -out " + caFile_ +
              " -days 3650 -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE" +
              " -addext keyUsage=critical,keyCertSign,cRLSign");
    if (!ok_) ADD_FAILURE() << "openssl could not make the test CA";
}

Ca::~Ca()
{
    std::error_code ec;
    if (!dir_.empty() && !keep_) std::filesystem::remove_all(dir_, ec);
}

Issued Ca::issue(const std::string &cn, const std::vector<std::string> &sans, std::string file)
{
    int n = ++serial_;
    if (file.empty()) file = "c" + std::to_string(n);
    std::string base = dir_ + "/" + file;
    Issued out{base + ".pem", base + ".key"};
    std::string ext = base + ".ext";
    {
        std::ofstream f(ext);
        f << "basicConstraints=CA:FALSE\n";
        if (!sans.empty()) {
            f << "subjectAltName=";
            for (size_t i = 0; i < sans.size(); ++i) f << (i ? "," : "") << sans[i];
            f << "\n";
        }
    }
    bool ok = run("openssl req " + std::string(kNewKey) + " -keyout " + out.key + " -out " + base + ".csr -subj '/CN=" +
                  cn + "'") &&
              run("openssl x509 -req -in " + base + ".csr -CA " + caFile_ + " -CAkey " + caKey_ + " -set_serial " +
                  std::to_string(1000 + n) + " -days 3650 -out " + out.cert + " -extfile " + ext);
    if (!ok) ADD_FAILURE() << "openssl could not issue a certificate for " << cn;
    return out;
}

} // namespace testca
