// Shared pieces of the runtime's tests: a CA with the certificates the tests use, the
// process's server on a free loopback port, bindings made with a chosen certificate, and a
// call that turns a raised fault into a returned status.
#pragma once

#include "pfm1.h"
#include "testca.h"
#include "yrp.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yrptest {

struct Pki {
    struct Authority {
        bool ok_ = false;
        std::string file;
        bool ok() const { return ok_; }
        const std::string &caFile() const { return file; }
    } ca;
    testca::Issued server, agent, stranger, foreign, elsewhere;
    Pki();
};

// Made once per build folder (PROJECT_BINARY_DIR/testca-pki) and shared by every test
// process: the first to need it makes it in a folder of its own and renames that into place.
Pki &pki();

// Sets the TLS variables for what follows (bindings read them when made, the server when
// started).
void useCertificate(const testca::Issued &id, const std::string &caFile);
void setEnv(const std::string &name, const std::string &value);

// A binding to address made with certificate id (the agent's by default).
yrp_handle_t bindTo(const std::string &address, const testca::Issued *id = nullptr);
void unbind(yrp_handle_t h);

// One call: 0 with the reply body in out, or the status the runtime raised.
uint32_t call(yrp_handle_t h, uint32_t option, const YRP_IfSpec *spec, uint32_t op, const std::vector<uint8_t> &body,
              std::vector<uint8_t> *out = nullptr, uint8_t *mustFree = nullptr, uint8_t drep[4] = nullptr);

} // namespace yrptest
