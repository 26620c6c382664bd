// The client half of libyht, over libcurl.
#include "yht.h"
#include "yht_internal.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <mutex>
#include <string>
#include <vector>

// Carries out a POST in two stages and also holds the body functions that activities share with
// served requests. YHT1_NewActivity copies the URL, header lines, time-out and answer limit into
// an Activity and tries the connection; after that the activity no longer needs the client. The
// caller then fills the outgoing body with YHT1_CreateEntity and YHT1_Put, and
// YHT1_RequestActivity sends it over a fresh curl handle. Callbacks collect the answer in the same
// Activity, from which YHT1_OpenEntity and YHT1_Get read it.
struct YHT1_Client {
    long timeoutMs = 60000;
};

namespace {

constexpr long kConnectTimeoutMs = 10000;

// curl_global_init must have run before other libcurl use, and call_once keeps two threads from
// running it together. YHT1_NewActivity calls this too, because it accepts a null client.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t answerLimit() {
    const char *text = getenv("YHT_MAX_ANSWER");
    if (text && *text) {
        char *end = nullptr;
        unsigned long long value = strtoull(text, &end, 10);
        // The whole text has to be a number above zero: "4096" gives 4096, while "10k" or "0"
        // leaves the built-in limit.
        if (end && *end == '\0' && value > 0) return static_cast<size_t>(value);
    }
    return YHT1_MAX_ANSWER;
}

// Owns whatever the caller's header list points into. headerTexts and headerRecords run in
// parallel, entry i of one belonging to entry i of the other, so they must be filled and cleared
// together.
struct Activity : YHT1_Entity {
    std::string url;
    long timeoutMs = 60000;
    std::vector<std::string> headerLines;
    std::vector<std::string> rawHeaders; // answer headers as received
    std::vector<std::string> headerTexts;
    std::vector<YHT1_ResponseHeader> headerRecords;
    YHT1_HeaderList headerList{0, nullptr};
    size_t limit = YHT1_MAX_ANSWER;
    bool tooLarge = false;
};

const char *headerName(int32_t code) {
    switch (code) {
    case YHT1_HDR_AUTHORIZATION: return "Authorization";
    case YHT1_HDR_CONTENT_TYPE: return "Content-Type";
    case YHT1_HDR_CACHE_CONTROL: return "Cache-Control";
    default: return nullptr;
    }
}

// Header names are case-insensitive in HTTP, so "content-type" also gives 19.
int32_t responseCode(const std::string &name) {
    if (strcasecmp(name.c_str(), "WWW-Authenticate") == 0) return YHT1_HDR_WWW_AUTHENTICATE;
    if (strcasecmp(name.c_str(), "Content-Type") == 0) return YHT1_HDR_CONTENT_TYPE;
    return 0;
}

// Applies what every handle of an activity shares: URL, time-outs, certificate checks.
void commonOptions(CURL *curl, const Activity &activity) {
    curl_easy_setopt(curl, CURLOPT_URL, activity.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, activity.timeoutMs);
    // A URL with another scheme fails in curl_easy_perform and comes back through mapCurl as
    // YHT1_STC_BAD_ARGUMENT.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 only with forward-secret AEAD suites (CBC suites are open to padding oracles);
    // TLS 1.3 as the library offers it.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "ECDHE+AESGCM:ECDHE+CHACHA20");
    const char *ca = getenv("YHT_CA_FILE");
    if (ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
}

YHT1_Status mapCurl(CURLcode code) {
    switch (code) {
    case CURLE_OK: return YHT1_STC_OK;
    case CURLE_COULDNT_RESOLVE_HOST: return YHT1_STC_HOST_UNKNOWN;
    case CURLE_COULDNT_CONNECT: return YHT1_STC_NO_CONNECTION;
    case CURLE_OPERATION_TIMEDOUT: return YHT1_STC_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return YHT1_STC_TLS;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return YHT1_STC_BAD_ARGUMENT;
    default: return YHT1_STC_FAILED;
    }
}

size_t onBody(char *data, size_t size, size_t count, void *user) {
    auto *activity = static_cast<Activity *>(user);
    const size_t n = size * count;
    // Tested before appending, so incoming stays within the limit; a body of exactly the limit
    // still passes. The flag is needed because libcurl reports the short return only as a write
    // error, which mapCurl would turn into YHT1_STC_FAILED.
    if (activity->incoming.size() + n > activity->limit) {
        activity->tooLarge = true;
        return 0; // ends the transfer
    }
    activity->incoming.append(data, n);
    return n;
}

size_t onHeader(char *data, size_t size, size_t count, void *user) {
    auto *activity = static_cast<Activity *>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A new status line (a redirect is not followed, but an interim 100 may come) starts over.
    if (line.rfind("HTTP/", 0) == 0) activity->rawHeaders.clear();
    else if (!line.empty()) activity->rawHeaders.push_back(line);
    // Any count other than n would make libcurl abort the transfer, so dropped lines are reported
    // as consumed too.
    return n;
}

} // namespace

YHT1_Status YHT1_NewClient(YHT1_Client **client, int, int, int) {
    if (!client) return YHT1_STC_BAD_ARGUMENT;
    globalInit();
    *client = new YHT1_Client();
    return YHT1_STC_OK;
}

YHT1_Status YHT1_ClientOptions(YHT1_Client *client, int timeout, int, void *) {
    if (!client) return YHT1_STC_BAD_ARGUMENT;
    // Tenths of a second become milliseconds: 400 gives 40000. Zero or a negative value leaves the
    // earlier setting, and activities already made keep the time-out they copied.
    if (timeout > 0) client->timeoutMs = static_cast<long>(timeout) * 100;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_NewActivity(YHT1_Client *client, YHT1_Activity **activity, const char *url, int urlLength,
                             int method, int headerCount, const YHT1_Header *headers) {
    // The client is deliberately not part of this test: without one the 60-second default applies.
    if (!activity || !url || urlLength < 0 || method != 2 || headerCount < 0 || (headerCount && !headers))
        return YHT1_STC_BAD_ARGUMENT;
    globalInit();
    // Held by a unique_ptr until the connection has succeeded, so each early return frees it and
    // leaves *activity untouched.
    auto made = std::make_unique<Activity>();
    made->url.assign(url, static_cast<size_t>(urlLength));
    made->timeoutMs = client ? client->timeoutMs : 60000;
    made->limit = answerLimit();
    for (int i = 0; i < headerCount; ++i) {
        const char *name = headerName(headers[i].code);
        if (!name || headers[i].length < 0 || (headers[i].length && !headers[i].value)) return YHT1_STC_BAD_ARGUMENT;
        std::string value(headers[i].value ? headers[i].value : "", static_cast<size_t>(headers[i].length));
        // The value goes on the wire as it is: each further line is a header line of its own.
        size_t start = 0;
        bool first = true;
        // "Basic abc\r\nX-A: 1" under code 23 becomes "Authorization: Basic abc" and "X-A: 1". The
        // <= lets an empty value still yield its one named line; an empty piece after a final "\n"
        // is dropped.
        while (start <= value.size()) {
            size_t end = value.find('\n', start);
            std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            if (first) made->headerLines.push_back(std::string(name) + ": " + piece);
            else if (!piece.empty()) made->headerLines.push_back(piece);
            first = false;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // Resolve and connect now, so that the caller learns of an unknown host or a server that
    // is not there before it builds the body.
    CURL *probe = curl_easy_init();
    if (!probe) return YHT1_STC_FAILED;
    commonOptions(probe, *made);
    // Stops after the connection is set up, including the TLS handshake for https, so certificate
    // errors can already show here. No request is sent, and the connection is closed again with
    // the probe.
    curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode code = curl_easy_perform(probe);
    curl_easy_cleanup(probe);
    if (code != CURLE_OK) return mapCurl(code);
    *activity = made.release();
    return YHT1_STC_OK;
}

YHT1_Status YHT1_RequestActivity(YHT1_Activity *entity, YHT1_HeaderList **responseHeaders) {
    // Gives null for a null entity and for a request being served, which is an entity but not an
    // Activity.
    auto *activity = dynamic_cast<Activity *>(entity);
    if (!activity) return YHT1_STC_BAD_ARGUMENT;
    if (responseHeaders) *responseHeaders = &activity->headerList;
    // Answer state of an earlier call is reset, but outgoing is kept, so calling again sends the
    // same body.
    activity->incoming.clear();
    activity->readOffset = 0;
    activity->rawHeaders.clear();
    activity->tooLarge = false;
    CURL *curl = curl_easy_init();
    if (!curl) return YHT1_STC_FAILED;
    commonOptions(curl, *activity);
    curl_slist *list = nullptr;
    for (const std::string &line : activity->headerLines) list = curl_slist_append(list, line.c_str());
    // A name with nothing after the colon tells libcurl to leave out the header it would otherwise
    // add itself.
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Accept:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so outgoing must not change until the transfer ends. The
    // explicit size lets the body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, activity->outgoing.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(activity->outgoing.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, activity);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, activity);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char *type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    // The type text belongs to the curl handle and has to be copied before the cleanup.
    activity->incomingType = type ? type : "";
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);

    activity->headerTexts.clear();
    activity->headerRecords.clear();
    for (const std::string &line : activity->rawHeaders) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // For "Content-Type: text/xml" the colon is at 12, so the offset becomes 14 and the length
        // 8.
        size_t offset = colon + 1;
        while (offset < line.size() && (line[offset] == ' ' || line[offset] == '\t')) ++offset;
        activity->headerTexts.push_back(line.substr(offset));
        YHT1_ResponseHeader record{};
        record.code = responseCode(line.substr(0, colon));
        record.offset = static_cast<int32_t>(offset);
        record.length = static_cast<int32_t>(line.size() - offset);
        activity->headerRecords.push_back(record);
    }
    // Pointers are set only once both vectors are complete, since growing them could move the
    // records and texts. The list is built before the status checks, so a 401 answer still hands
    // its WWW-Authenticate header to the caller.
    for (size_t i = 0; i < activity->headerRecords.size(); ++i) {
        activity->headerRecords[i].text = activity->headerTexts[i].c_str();
        activity->headerRecords[i].link =
            i + 1 < activity->headerRecords.size() ? &activity->headerRecords[i + 1] : nullptr;
    }
    activity->headerList.count = static_cast<int32_t>(activity->headerRecords.size());
    activity->headerList.first = activity->headerRecords.empty() ? nullptr : &activity->headerRecords[0];

    // Comes before the check of code, which is also an error in this case, to give the more
    // precise status. The partial body is discarded.
    if (activity->tooLarge) {
        activity->incoming.clear();
        return YHT1_STC_TOO_LARGE;
    }
    // A transfer error goes first because status may be 0 when no answer arrived. With the HTTP
    // errors below, the answer body stays readable.
    if (code != CURLE_OK) return mapCurl(code);
    if (status == 401) return YHT1_STC_NOT_AUTHORIZED;
    if (status < 200 || status > 299) return YHT1_STC_HTTP_ERROR;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_DeleteActivity(YHT1_Activity *activity) {
    // The virtual destructor of YHT1_Entity frees the whole Activity, and with it the header list
    // given out. Null is accepted.
    delete activity;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_DeleteClient(YHT1_Client *client) {
    delete client;
    return YHT1_STC_OK;
}

// Starts the body afresh, dropping what was put before. The length is an upper bound for YHT1_Put;
// the request sends the bytes actually put, even if fewer.
YHT1_Status YHT1_CreateEntity(YHT1_Entity *entity, int, size_t length) {
    if (!entity) return YHT1_STC_BAD_ARGUMENT;
    entity->outgoing.clear();
    entity->outgoing.reserve(length);
    entity->announced = length;
    entity->created = true;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_Put(YHT1_Entity *entity, const void *data, size_t length) {
    if (!entity || !entity->created || (length && !data)) return YHT1_STC_BAD_ARGUMENT;
    // With 10 bytes announced and 6 put, a further 5 would make 11 and are refused whole; the 6
    // stay.
    if (entity->outgoing.size() + length > entity->announced) return YHT1_STC_BAD_ARGUMENT;
    entity->outgoing.append(static_cast<const char *>(data), length);
    return YHT1_STC_OK;
}

YHT1_Status YHT1_OpenEntity(YHT1_Entity *entity, const char **description, size_t *length) {
    if (!entity) return YHT1_STC_BAD_ARGUMENT;
    // Points into the entity, so it holds only until the next request on it or its deletion.
    if (description) *description = entity->incomingType.c_str();
    if (length) *length = entity->incoming.size();
    return YHT1_STC_OK;
}

YHT1_Status YHT1_Get(YHT1_Entity *entity, void *buffer, size_t *length) {
    if (!entity || !length || (*length && !buffer)) return YHT1_STC_BAD_ARGUMENT;
    // readOffset carries the position between calls: a 10-byte body read with a 4-byte buffer
    // gives 4, 4, 2 and then 0, still with YHT1_STC_OK. A count of 0 is how the caller sees the
    // end.
    size_t left = entity->incoming.size() - entity->readOffset;
    size_t n = *length < left ? *length : left;
    if (n) memcpy(buffer, entity->incoming.data() + entity->readOffset, n);
    entity->readOffset += n;
    *length = n;
    return YHT1_STC_OK;
}
