// libyss over libcurl: one easy handle per request, so that requests of several threads run
// side by side; the handles of repeatable requests (reads) share the process's open connections
// and TLS sessions, so that a command's several queries of one hub take one TLS handshake.
#include "yss.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char kEnvelopeHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                             "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<SOAP-ENV:Body>";
const char kEnvelopeTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

struct Body {
    std::string text;
    bool tooLarge = false;
    bool noStorage = false;
};

size_t onBody(char *data, size_t size, size_t count, void *user) {
    auto *body = static_cast<Body *>(user);
    size_t n = size * count;
    if (body->text.size() + n > YSS1_MAX_RESPONSE) {
        body->tooLarge = true;
        return 0; // ends the transfer
    }
    try {
        body->text.append(data, n);
    } catch (const std::bad_alloc &) {
        body->noStorage = true;
        return 0;
    }
    return n;
}

uint32_t statusOf(CURLcode code) {
    switch (code) {
    case CURLE_OK: return YSS1_STC_OK;
    case CURLE_OPERATION_TIMEDOUT: return YSS1_STC_TIMEOUT;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return YSS1_STC_REFUSED;
    case CURLE_COULDNT_RESOLVE_HOST: return YSS1_STC_HOST;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED: return YSS1_STC_TLS;
    case CURLE_OUT_OF_MEMORY: return YSS1_STC_NO_STORAGE;
    default: return YSS1_STC_FAILED;
    }
}

// The share of every request's handle: connections and TLS sessions, each under its own lock.
class Share {
public:
    Share()
    {
        share_ = curl_share_init();
        if (share_ == nullptr) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    CURLSH *get() const { return share_; }

private:
    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *user)
    {
        static_cast<Share *>(user)->mutex_[slot(data)].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *user) { static_cast<Share *>(user)->mutex_[slot(data)].unlock(); }
    static size_t slot(curl_lock_data data) { return static_cast<size_t>(data) < kSlots ? static_cast<size_t>(data) : 0; }
    static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
    std::mutex mutex_[kSlots];
    CURLSH *share_ = nullptr;
};

// Made once, never freed: requests may run until the process ends.
CURLSH *share()
{
    static Share *s = new Share;
    return s->get();
}

uint32_t exchange(const char *url, const char *request, int32_t length, char **response, int32_t *responseLength,
                  long timeoutSeconds, int32_t flags) {
    if (response) *response = nullptr;
    if (responseLength) *responseLength = 0;
    if (!url || !response || length < 0 || (length > 0 && !request)) return YSS1_STC_FAILED;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string envelope;
    try {
        envelope.reserve(sizeof kEnvelopeHead + static_cast<size_t>(length) + sizeof kEnvelopeTail);
        envelope.append(kEnvelopeHead).append(request ? request : "", static_cast<size_t>(length)).append(kEnvelopeTail);
    } catch (const std::bad_alloc &) {
        return YSS1_STC_NO_STORAGE;
    }
    CURL *curl = curl_easy_init();
    if (!curl) return YSS1_STC_FAILED;
    if ((flags & YSS1_FLAG_REPEATABLE) != 0)
        if (CURLSH *sh = share()) curl_easy_setopt(curl, CURLOPT_SHARE, sh);
    Body body;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(headers, "SOAPAction: \"\"");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 only with forward-secret AEAD suites (CBC suites are open to padding oracles);
    // TLS 1.3 as the library offers it.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "ECDHE+AESGCM:ECDHE+CHACHA20");
    // The groups the hub's servers take, fast ones first (a system default of P-384 first costs
    // a millisecond a side per handshake).
    curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
    const char *ca = getenv("YSS_CA_FILE");
    if (ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    if (timeoutSeconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(curl);
    long http = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (body.tooLarge || body.noStorage) return YSS1_STC_NO_STORAGE;
    if (code != CURLE_OK) return statusOf(code);
    if (http != 200 && http != 500) return YSS1_STC_FAILED;
    char *text = static_cast<char *>(malloc(body.text.size() + 1));
    if (!text) return YSS1_STC_NO_STORAGE;
    memcpy(text, body.text.data(), body.text.size());
    text[body.text.size()] = '\0';
    *response = text;
    if (responseLength) *responseLength = static_cast<int32_t>(body.text.size());
    return YSS1_STC_OK;
}

} // namespace

extern "C" uint32_t YSS1_SoapRequest(const char *url, const char *request, int32_t length, char **response,
                                     int32_t *responseLength, int32_t flags) {
    return exchange(url, request, length, response, responseLength, 0, flags);
}

extern "C" uint32_t YSS1_HTTPRequest(const char *url, const char *request, int32_t length, char **response,
                                     int32_t *responseLength, const YSS1_ClientOptions *options) {
    return exchange(url, request, length, response, responseLength, options ? options->timeoutSeconds : 0,
                    options ? options->flags : 0);
}
