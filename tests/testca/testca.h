// A throw-away certificate authority for tests: made with the cipher library in a
// temporary folder that is removed with it.
#pragma once

#include <string>
#include <vector>

namespace testca {

struct Issued {
    std::string cert; // PEM file of the certificate
    std::string key;  // PEM file of its key
};

class Ca {
public:
    // Makes a CA whose subject CN is name; fails the calling test (and leaves ok() false)
    // when the certificate cannot be made.
    explicit Ca(const std::string &name = "Test CA");
    // Makes the CA in dir (an empty folder that stays, with what is issued into it).
    Ca(const std::string &name, const std::string &dir);
    ~Ca();
    Ca(const Ca &) = delete;
    Ca &operator=(const Ca &) = delete;

    bool ok() const { return ok_; }
    const std::string &caFile() const { return caFile_; }
    const std::string &caKey() const { return caKey_; }
    const std::string &dir() const { return dir_; }
    // A certificate with subject CN cn signed by this CA; sans are subjectAltName entries
    // ("DNS:localhost", "IP:127.0.0.1"), none for a client certificate.
    // file: the name of its files in the CA's folder (made up when empty).
    Issued issue(const std::string &cn, const std::vector<std::string> &sans = {}, std::string file = "");

private:
    void make(const std::string &name);

    bool ok_ = false;
    bool keep_ = false;
    std::string dir_;
    std::string caFile_;
    std::string caKey_;
    int serial_ = 0;
};

} // namespace testca
