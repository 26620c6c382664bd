// libgsv's session tokens: creating one for a registered user and reading it back
// (parseSessionToken) in each sign mode, on 1 and 8 threads, beside the raw OpenSSL EVP call
// of that mode over the same body with the same key: the RSA signature (KEY, PKCS#1 v1.5 with
// SHA-256, 2048 bits), the GMAC tag (GCM: AES-256-GCM over the body as additional data, a
// random IV) and the HMAC-SHA-256 code (MAC).  Goals: KEY within 1.5 times the signature or
// its verification alone; GCM and MAC within 5 times their tag.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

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

Fixture &fixture() {
    static Fixture *f = [] {
        auto *x = new Fixture;
        std::string base = "/tmp/gsvtoken_bench_" + std::to_string(getpid());
        for (const char *setting : {"CRY_GMAC_KEY_FILE", "CRY_MAC_KEY_FILE"}) {
            std::string path = base + "." + setting;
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

// The raw credential of the mode over the body: created (verify 0) or checked (verify 1).
void RawCredential(benchmark::State &state) {
    Fixture &f = fixture();
    const int mode = static_cast<int>(state.range(0));
    const bool verify = state.range(1) != 0;
    const auto *body = reinterpret_cast<const unsigned char *>(f.body.data());
    const size_t n = f.body.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char out[512];
    for (auto _ : state) {
        bool ok = true;
        if (mode == 2 && !verify) {
            size_t sl = sizeof out;
            ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, f.pkey) == 1 &&
                 EVP_DigestSign(md.get(), out, &sl, body, n) == 1;
        } else if (mode == 2) {
            ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, f.pkey) == 1 &&
                 EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(f.signature.data()),
                                  f.signature.size(), body, n) == 1;
        } else if (mode == 1) {
            unsigned char iv[12] = {};
            int len = 0;
            ok = (verify || RAND_bytes(iv, sizeof iv) == 1) &&
                 EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                 EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, macKey, iv) == 1 &&
                 EVP_EncryptUpdate(cipher.get(), nullptr, &len, body, static_cast<int>(n)) == 1 &&
                 EVP_EncryptFinal_ex(cipher.get(), out, &len) == 1 &&
                 EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, out) == 1;
        } else {
            unsigned int len = 0;
            ok = HMAC(EVP_sha256(), macKey, sizeof macKey, body, n, out, &len) != nullptr;
        }
        if (!ok) {
            state.SkipWithError("the EVP call failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(std::string(modeName(mode)) + (verify ? " verify" : " create"));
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

} // namespace

BENCHMARK_MAIN();
