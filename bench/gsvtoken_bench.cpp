// libgsv's session tokens: creating one for a registered user and reading it back
// (parseSessionToken) in each sign mode, on 1 and 8 threads, beside a lean use of OpenSSL for
// the credential of that mode over the same body with the same key: the RSA signature (KEY,
// PKCS#1 v1.5 with SHA-256, 2048 bits; the digest fetched once), the GMAC tag (GCM: AES-256-GCM
// over the body as additional data, a random IV; the cipher fetched and the key set once per
// thread, the IV set per tag) and the HMAC-SHA-256 code (MAC: the algorithm fetched and the key
// set once per thread, the context re-initialised per code).  BM_TokenBesideOpenSSL runs both
// in interleaved rounds and reports the medians and their ratio; goals: KEY within 1.5 times
// the signature or its verification alone, GCM and MAC within 5 times their credential.  The
// key files live in a temporary folder of the run, removed at its end.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_interleaved.h"
#include "gsv_idmanager.h"

namespace {

const unsigned char macKey[32] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55,
                                  0x44, 0x33, 0x22, 0x11, 0x00, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa,
                                  0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};

struct Fixture {
    EVP_PKEY *pkey = nullptr;
    GSV_IdentificationManager *manager = nullptr;
    GSV_IdentityData *user = nullptr;
    std::string tokens[4]; // by mode
    std::string body;      // the signed body of the user's token
    std::string signature; // the RSA signature of body
};

std::string hexKey() {
    std::string hex;
    char two[3];
    for (unsigned char b : macKey) {
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex + "\n";
}

std::string decode(const std::string &b64) {
    size_t n = 0;
    unsigned char *raw = SVC1_Decode64(b64.c_str(), &n);
    std::string out(reinterpret_cast<char *>(raw), n);
    free(raw);
    return out;
}

// The run's temporary folder and the key files in it, removed when the program ends.
std::string &keyFolder() {
    static std::string folder;
    return folder;
}

void removeKeyFiles() {
    if (keyFolder().empty()) return;
    for (const char *setting : {"CRY_GMAC_KEY_FILE", "CRY_MAC_KEY_FILE"}) unlink((keyFolder() + "/" + setting).c_str());
    rmdir(keyFolder().c_str());
    keyFolder().clear();
}

Fixture &fixture() {
    static Fixture *f = [] {
        auto *x = new Fixture;
        char folder[] = "/tmp/gsvtoken_bench_XXXXXX";
        if (!mkdtemp(folder)) abort();
        keyFolder() = folder;
        atexit(removeKeyFiles);
        for (const char *setting : {"CRY_GMAC_KEY_FILE", "CRY_MAC_KEY_FILE"}) {
            std::string path = keyFolder() + "/" + setting;
            if (FILE *out = fopen(path.c_str(), "w")) {
                fputs(hexKey().c_str(), out);
                fclose(out);
            }
            setenv(setting, path.c_str(), 1);
        }
        setenv("AUDIT_LOG_FILE", "/dev/null", 1);
        // The KEY-mode key: a fresh RSA key handed to the manager as its PKCS#1 Base64 text.
        x->pkey = EVP_RSA_gen(2048);
        unsigned char *der = nullptr;
        int n = i2d_PrivateKey(x->pkey, &der);
        GSV_DefaultPvtKey = SVC1_Encode64(der, static_cast<size_t>(n));
        OPENSSL_free(der);
        GSV_Set_DefaultCodepage();
        x->manager = new GSV_IdentificationManager;
        x->user = new GSV_IdentityData;
        x->user->setEntityType(GSV_IM_Entity_USER, 0);
        const struct {
            GSV_IM_Data_Parm_t id;
            const char *text;
        } texts[] = {{GSV_IM_DataParm_EntityName, "vtadmin"},         {GSV_IM_DataParm_NameSrcTgt, "vtsrv1"},
                     {GSV_IM_DataParm_TypeSrcTgt, "Linux"},           {GSV_IM_DataParm_HostSrcTgt, "vtsrv1.example.com"},
                     {GSV_IM_DataParm_AddrSrcTgt, "127.0.0.11"},      {GSV_IM_DataParm_PortSrcTgt, "1918"},
                     {GSV_IM_DataParm_CDMIDSrcTgt, "HVSAgent"},       {GSV_IM_DataParm_SysIDSrcTgt, "vtadmin:vtsrv1:UID"},
                     {GSV_IM_DataParm_Domain, "QVX"}};
        for (auto &t : texts) x->user->setDataParm(t.id, t.text, 0, 1);
        int64_t id = 0;
        x->manager->registerEntity(x->user, &id);
        for (int mode = 1; mode <= 3; ++mode) {
            GSV_SignMode = mode;
            char *token = nullptr;
            uint32_t length = 0;
            if (x->manager->generateEntitySessionToken(x->user, &token, &length) != GSV_IM_SUCCESS) abort();
            x->tokens[mode] = token;
            free(token);
        }
        std::string text = decode(x->tokens[2]);
        size_t open = text.find(":(");
        size_t close = text.rfind(",\"INTEGRITY\":(");
        x->body = text.substr(open + 1, close - open - 1);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        size_t sl = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, x->pkey);
        EVP_DigestSign(ctx.get(), nullptr, &sl, reinterpret_cast<const unsigned char *>(x->body.data()),
                       x->body.size());
        x->signature.resize(sl);
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(x->signature.data()), &sl,
                       reinterpret_cast<const unsigned char *>(x->body.data()), x->body.size());
        return x;
    }();
    return *f;
}

const char *modeName(int mode) { return mode == 1 ? "GCM" : mode == 2 ? "KEY" : "MAC"; }

void TokenCreate(benchmark::State &state) {
    Fixture &f = fixture();
    const int mode = static_cast<int>(state.range(0));
    if (state.thread_index() == 0) GSV_SignMode = mode;
    for (auto _ : state) {
        char *token = nullptr;
        uint32_t length = 0;
        int rc = f.manager->generateEntitySessionToken(f.user, &token, &length);
        if (rc != GSV_IM_SUCCESS) {
            state.SkipWithError(("token creation failed: " + std::to_string(rc)).c_str());
            break;
        }
        benchmark::DoNotOptimize(token);
        free(token);
    }
    state.SetLabel(modeName(mode));
}

void TokenParse(benchmark::State &state) {
    Fixture &f = fixture();
    const int mode = static_cast<int>(state.range(0));
    const std::string &token = f.tokens[mode];
    for (auto _ : state) {
        GSV_IdentityData read;
        if (f.manager->parseSessionToken(token.c_str(), &read) != GSV_IM_SUCCESS) {
            state.SkipWithError("token reading failed");
            break;
        }
    }
    state.SetLabel(modeName(mode));
}

// A lean use of OpenSSL for the credential of a mode, one per thread: what is fetched and set
// once is done in the constructor.
class Lean {
public:
    Lean() {
        Fixture &f = fixture();
        sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        macCtx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        gcm_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        cipher_ = EVP_CIPHER_CTX_new();
        md_ = EVP_MD_CTX_new();
        ok_ = sha256_ && macCtx_ && gcm_ && cipher_ && md_ && EVP_MAC_init(macCtx_, macKey, sizeof macKey, params) == 1 &&
              EVP_EncryptInit_ex(cipher_, gcm_, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(cipher_, nullptr, nullptr, macKey, nullptr) == 1;
        // The tags of the body to check against: one GMAC under a fixed IV, one HMAC.
        unsigned char iv[12] = {1};
        ok_ = ok_ && gmac(iv, gmacTag_) && hmac(hmacCode_);
        body_ = reinterpret_cast<const unsigned char *>(f.body.data());
        n_ = f.body.size();
    }
    ~Lean() {
        EVP_MD_CTX_free(md_);
        EVP_CIPHER_CTX_free(cipher_);
        EVP_CIPHER_free(gcm_);
        EVP_MAC_CTX_free(macCtx_);
        EVP_MAC_free(mac_);
        EVP_MD_free(sha256_);
    }
    Lean(const Lean &) = delete;
    Lean &operator=(const Lean &) = delete;

    // The credential of the mode created (verify false) or checked; false when a call failed.
    bool run(int mode, bool verify) {
        if (!ok_) return false;
        Fixture &f = fixture();
        unsigned char out[512];
        if (mode == 2 && !verify) {
            size_t sl = sizeof out;
            return EVP_DigestSignInit(md_, nullptr, sha256_, nullptr, f.pkey) == 1 &&
                   EVP_DigestSign(md_, out, &sl, body_, n_) == 1;
        }
        if (mode == 2)
            return EVP_DigestVerifyInit(md_, nullptr, sha256_, nullptr, f.pkey) == 1 &&
                   EVP_DigestVerify(md_, reinterpret_cast<const unsigned char *>(f.signature.data()), f.signature.size(),
                                    body_, n_) == 1;
        if (mode == 1) {
            unsigned char iv[12] = {1};
            if (!verify && RAND_bytes(iv, sizeof iv) != 1) return false;
            return gmac(iv, out) && (!verify || CRYPTO_memcmp(out, gmacTag_, 16) == 0);
        }
        return hmac(out) && (!verify || CRYPTO_memcmp(out, hmacCode_, 32) == 0);
    }

private:
    bool gmac(const unsigned char *iv, unsigned char *tag) {
        int len = 0;
        unsigned char rest[16];
        return EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_EncryptUpdate(cipher_, nullptr, &len, bodyOrFixture(), static_cast<int>(length())) == 1 &&
               EVP_EncryptFinal_ex(cipher_, rest, &len) == 1 &&
               EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }
    bool hmac(unsigned char *code) {
        size_t n = 0;
        return EVP_MAC_init(macCtx_, nullptr, 0, nullptr) == 1 &&
               EVP_MAC_update(macCtx_, bodyOrFixture(), length()) == 1 && EVP_MAC_final(macCtx_, code, &n, 64) == 1;
    }
    const unsigned char *bodyOrFixture() const {
        return reinterpret_cast<const unsigned char *>(fixture().body.data());
    }
    size_t length() const { return fixture().body.size(); }

    EVP_MD *sha256_ = nullptr;
    EVP_MAC *mac_ = nullptr;
    EVP_MAC_CTX *macCtx_ = nullptr;
    EVP_CIPHER *gcm_ = nullptr;
    EVP_CIPHER_CTX *cipher_ = nullptr;
    EVP_MD_CTX *md_ = nullptr;
    unsigned char gmacTag_[16] = {};
    unsigned char hmacCode_[32] = {};
    const unsigned char *body_ = nullptr;
    size_t n_ = 0;
    bool ok_ = false;
};

// The lean credential alone, as a benchmark of its own.
void RawCredential(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0));
    const bool verify = state.range(1) != 0;
    Lean lean;
    for (auto _ : state) {
        if (!lean.run(mode, verify)) {
            state.SkipWithError("the EVP call failed");
            break;
        }
    }
    state.SetLabel(std::string(modeName(mode)) + (verify ? " verify" : " create"));
}

// CPU seconds of the calling thread, and of the whole process.
double threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double processCpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Per operation, in CPU time (a loaded machine's preemptions are not counted): threads threads
// each running count operations at once.
template <class MakeOp>
double perOperation(int threads, int count, MakeOp makeOp, bool &failed) {
    std::atomic<bool> bad{false};
    if (threads == 1) { // on the benchmark's own thread, whose contexts are made already
        auto op = makeOp();
        const double start = threadCpu();
        for (int i = 0; i < count && !bad; ++i)
            if (!op()) bad = true;
        const double seconds = threadCpu() - start;
        if (bad) failed = true;
        return bad ? 0.0 : seconds * 1e6 / count;
    }
    std::vector<std::thread> running;
    const double start = processCpu();
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&] {
            auto op = makeOp();
            for (int i = 0; i < count; ++i)
                if (!op()) {
                    bad = true;
                    return;
                }
        });
    for (auto &t : running) t.join();
    const double seconds = processCpu() - start;
    if (bad) failed = true;
    return bad ? 0.0 : seconds * 1e6 / (static_cast<double>(threads) * count);
}

// A token created (verify 0) or read (verify 1) beside the lean credential of its mode, on 1 or
// 8 threads, in 15 interleaved rounds: counters ours_us and openssl_us (CPU time, medians per
// operation with least and greatest) and ratio.
void BM_TokenBesideOpenSSL(benchmark::State &state) {
    Fixture &f = fixture();
    const int mode = static_cast<int>(state.range(0));
    const bool verify = state.range(1) != 0;
    const int threads = static_cast<int>(state.range(2));
    GSV_SignMode = mode;
    const int count = mode == 2 ? (verify ? 100 : 5) : 1000;
    constexpr int kRounds = 15;
    bool failed = false;
    bench::Interleaved result;
    for (auto _ : state) {
        result = bench::interleave(
            kRounds,
            [&] {
                return perOperation(
                    threads, count,
                    [&] {
                        return [&] {
                            if (verify) {
                                GSV_IdentityData read;
                                return f.manager->parseSessionToken(f.tokens[mode].c_str(), &read) == GSV_IM_SUCCESS;
                            }
                            char *token = nullptr;
                            uint32_t length = 0;
                            const bool ok = f.manager->generateEntitySessionToken(f.user, &token, &length) == GSV_IM_SUCCESS;
                            free(token);
                            return ok;
                        };
                    },
                    failed);
            },
            [&] {
                return perOperation(
                    threads, count,
                    [&] {
                        auto lean = std::make_shared<Lean>();
                        return [lean, mode, verify] { return lean->run(mode, verify); };
                    },
                    failed);
            });
    }
    bench::report(state, result, "ours_us", "openssl_us", kRounds);
    if (failed) state.SkipWithError("a token or a credential failed");
    state.SetLabel(std::string(modeName(mode)) + (verify ? " read" : " create") + " x" + std::to_string(threads));
}

void modes(benchmark::internal::Benchmark *b) {
    for (int mode = 1; mode <= 3; ++mode) b->Arg(mode);
}
void modesBothWays(benchmark::internal::Benchmark *b) {
    for (int mode = 1; mode <= 3; ++mode)
        for (int verify = 0; verify <= 1; ++verify) b->Args({mode, verify});
}

BENCHMARK(TokenCreate)->Apply(modes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(TokenParse)->Apply(modes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RawCredential)->Apply(modesBothWays)->Threads(1)->Threads(8)->UseRealTime();

void modesWaysThreads(benchmark::internal::Benchmark *b) {
    for (int mode = 1; mode <= 3; ++mode)
        for (int verify = 0; verify <= 1; ++verify)
            for (int threads : {1, 8}) b->Args({mode, verify, threads});
}
BENCHMARK(BM_TokenBesideOpenSSL)->Apply(modesWaysThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeKeyFiles();
    return 0;
}
