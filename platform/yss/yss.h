/* libyss: the SOAP request library.  A request text is posted as text/xml inside a SOAP
 * envelope to an http or https URL; the whole response body comes back, allocated here and
 * freed by the caller with free().
 *
 * https peers are checked against the CA file YSS_CA_FILE names (the system's CAs when it is
 * unset), host name included.  A response of HTTP 200, or of HTTP 500 (which carries a SOAP
 * fault), is handed back with status 0; other HTTP statuses give YSS1_STC_FAILED.
 *
 * Statuses:
 *   0                   the response is in *response (*responseLength bytes, NUL-terminated)
 *   YSS1_STC_TIMEOUT    the exchange outlasted its time-out
 *   YSS1_STC_REFUSED    the connection was refused, reset or closed without an answer
 *   YSS1_STC_HOST       the host name is unknown
 *   YSS1_STC_TLS        the TLS handshake or the peer's certificate failed
 *   YSS1_STC_FAILED     anything else (a bad URL or argument, another HTTP status)
 *   YSS1_STC_NO_STORAGE no storage for the response, or a response over YSS1_MAX_RESPONSE */
#ifndef PLATFORM_YSS_YSS_H
#define PLATFORM_YSS_YSS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YSS1_STC_OK 0u
#define YSS1_STC_FAILED 0x7C4C8001u
#define YSS1_STC_TLS 0x7C4C8025u
#define YSS1_STC_TIMEOUT 0x7C4C8035u
#define YSS1_STC_HOST 0x7C4C8044u
#define YSS1_STC_REFUSED 0x7C4C804Eu
#define YSS1_STC_NO_STORAGE 2002u

/* The largest response body taken: 16 MiB. */
#define YSS1_MAX_RESPONSE (16u * 1024u * 1024u)

/* A flag of YSS1_SoapRequest and of the options: the request is a read that may reach the
 * server twice.  Only such requests go on a connection an earlier one of the process left open
 * (a command's several queries then take one TLS handshake); libcurl sends a request again on
 * a new connection when a kept one was closed before any answer came.  Every other request
 * has a connection of its own. */
#define YSS1_FLAG_REPEATABLE 0x10000

/* The client options of YSS1_HTTPRequest; zero-filled by the caller before it sets fields. */
typedef struct YSS1_ClientOptions {
    int32_t version;        /* 100 */
    int32_t flags;          /* as the last argument of YSS1_SoapRequest */
    int32_t timeoutSeconds; /* the whole exchange; 0 for none */
    int32_t reserved[5];
} YSS1_ClientOptions;

/* Makes the TLS context of https requests checked against caFile (what YSS_CA_FILE names;
 * nothing for none), which the first such request would make: decoding the CA file and
 * OpenSSL's own set-up take some milliseconds of processor time.  A process may call it on a
 * thread of its own while it does other work; a request that needs the context meanwhile
 * waits for it. */
void YSS1_PrepareTls(const char *caFile);

/* Posts the request (length bytes) and waits for the answer without a time-out of its own. */
uint32_t YSS1_SoapRequest(const char *url, const char *request, int32_t length, char **response,
                          int32_t *responseLength, int32_t flags);

/* The same, under the options' time-out. */
uint32_t YSS1_HTTPRequest(const char *url, const char *request, int32_t length, char **response,
                          int32_t *responseLength, const YSS1_ClientOptions *options);

#ifdef __cplusplus
}
#endif

#endif
