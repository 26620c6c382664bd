/*
 * Gives the runtime's tests shared certificates and a way to make single calls. pki() builds or
 * reuses the certificate folder, useCertificate puts one identity into the process environment,
 * and bindTo makes a handle under it. call copies the body into a packet and runs it through
 * rawCall, where a raised status becomes a return value.
 */
#include "yrptest.h"

#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace yrptest {

namespace {

bool makePki(const std::string &dir)
{
    std::filesystem::create_directory(dir + "/other");
    testca::Ca ca("Runtime Test CA", dir);
    testca::Ca other("Other CA", dir + "/other");
    if (!ca.ok() || !other.ok()) return false;
    ca.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}, "server");
    ca.issue("agent1", {}, "agent");
    ca.issue("stranger", {}, "stranger");
    // "foreign" has the same CN as "agent", so a check of the name alone cannot tell them apart;
    // the issuer can.
    other.issue("agent1", {}, "foreign");
    ca.issue("elsewhere", {"DNS:elsewhere.example"}, "elsewhere");
    // Written last, as Pki takes a folder holding this file as finished.
    std::ofstream(dir + "/ready") << "ok\n";
    return true;
}

} // namespace

Pki::Pki()
{
    std::string base = std::string(PROJECT_BINARY_DIR) + "/testca-pki";
    std::error_code ec;
    if (!std::filesystem::exists(base + "/ready")) {
        // The temporary folder sits beside base, so the rename stays within one file system and
        // moves the whole set in one step.
        std::string tmpl = base + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr || !makePki(tmpl)) {
            ADD_FAILURE() << "could not make the test certificates";
            return;
        }
        // Another process may have won: its folder stays, this one goes.
        if (std::rename(tmpl.c_str(), base.c_str()) != 0) std::filesystem::remove_all(tmpl, ec);
    }
    ca.ok_ = std::filesystem::exists(base + "/ready");
    ca.file = base + "/ca.pem";
    auto issued = [&](const std::string &dir, const std::string &name) {
        return testca::Issued{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    };
    server = issued(base, "server");
    agent = issued(base, "agent");
    stranger = issued(base, "stranger");
    foreign = issued(base + "/other", "foreign");
    elsewhere = issued(base, "elsewhere");
}

Pki &pki()
{
    // Built on first use and kept: a failed build is not tried again in this process, and later
    // callers find ca.ok() false.
    static Pki p;
    return p;
}

void setEnv(const std::string &name, const std::string &value)
{
    // SVC1_PutEnv keeps the text: each value lives for the process.
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<std::string>> texts;
    std::lock_guard<std::mutex> lock(m);
    auto text = std::make_unique<std::string>(name + "=" + value);
    // The new text is handed over before the map frees the old one for this name. Moving the
    // pointer leaves the string, and so the address given out, where it is.
    SVC1_PutEnv(text->data());
    texts[name] = std::move(text);
}

void useCertificate(const testca::Issued &id, const std::string &caFile)
{
    setEnv("YRP_CA_FILE", caFile);
    setEnv("YRP_CERT_FILE", id.cert);
    setEnv("YRP_KEY_FILE", id.key);
}

yrp_handle_t bindTo(const std::string &address, const testca::Issued *id)
{
    // The main CA's file is set whichever certificate is chosen, foreign's too, and the variables
    // stay set after the return.
    useCertificate(id ? *id : pki().agent, pki().ca.caFile());
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, address.c_str(), static_cast<uint32_t>(address.size()), 0, &sa, &len, &st);
    EXPECT_EQ(st, 0u) << address;
    yrp_handle_t h = nullptr;
    rpc__bind(&uuid__nil, &sa, len, &h, &st);
    EXPECT_EQ(st, 0u);
    return h;
}

void unbind(yrp_handle_t h)
{
    uint32_t st = 0;
    rpc__free_handle(h, &st);
}

namespace {

// Only plain values live in this frame: a raise jumps back into it.
uint32_t rawCall(yrp_handle_t h, uint32_t option, const YRP_IfSpec *spec, uint32_t op, uint8_t *req, uint32_t len,
                 uint8_t *offered, uint8_t **reply, uint32_t *replyLen, uint8_t *mustFree, uint8_t drep[4])
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    // The first pass gives PFM1_SET; a raise comes back here with its status, which is returned
    // without reaching the drop below.
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return static_cast<uint32_t>(st);
    uint32_t status = 0;
    rpc__sar(h, option, spec, op, req, len, offered, 1024, reply, replyLen, drep, mustFree, &status);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return status;
}

} // namespace

uint32_t call(yrp_handle_t h, uint32_t option, const YRP_IfSpec *spec, uint32_t op, const std::vector<uint8_t> &body,
              std::vector<uint8_t> *out, uint8_t *mustFree, uint8_t drep[4])
{
    uint8_t *req = rpc__alloc_pkt(static_cast<uint32_t>(body.size()));
    if (!body.empty()) std::memcpy(req + YRP_HEADER_SIZE, body.data(), body.size());
    // The size must match the 1024 passed in rawCall. The buffer has to outlive the copy into out,
    // as reply may point into it.
    std::vector<uint8_t> offered(1024);
    uint8_t *reply = nullptr;
    uint32_t replyLen = 0;
    uint8_t flag = 0, rep[4] = {};
    uint32_t st = rawCall(h, option, spec, op, req, static_cast<uint32_t>(body.size()), offered.data(), &reply,
                          &replyLen, &flag, rep);
    rpc__free_pkt(req);
    if (st == 0) {
        if (out) out->assign(reply + YRP_HEADER_SIZE, reply + YRP_HEADER_SIZE + replyLen);
        if (flag) rpc__free_pkt(reply);
    }
    // Only a report to the caller: a reply that had to be freed is already freed above.
    if (mustFree) *mustFree = flag;
    if (drep) std::memcpy(drep, rep, 4);
    return st;
}

} // namespace yrptest
