/*
 * libyht: the HTTP service library.  A client (one POST exchange per activity, over libcurl)
 * and a server (endpoints of one process on one port, a small HTTP/1.1 server of its own).
 *
 * Client.  YHT1_NewActivity resolves the URL's host and connects, so that an unknown host
 * (YHT1_STC_HOST_UNKNOWN) and a refused or timed-out connection (YHT1_STC_NO_CONNECTION) are
 * reported there; YHT1_RequestActivity sends the request and reads the whole answer.  Request
 * headers: code 23 "Authorization", 19 "Content-Type", 3 "Cache-Control".  A value is written
 * unchanged: each further line of it (after "\r\n" or "\n") is a header line of its own.  No
 * "Expect" header is sent.  Response headers carry code 45 for "WWW-Authenticate", 19 for
 * "Content-Type" and 0 for the others.
 *   Time-outs: 10 seconds to connect; the whole exchange YHT1_ClientOptions' time-out in
 *   tenths of a second (400 = 40 s; 60 s without options).  An answer body above
 *   YHT1_MAX_ANSWER bytes (the environment variable YHT_MAX_ANSWER may lower or raise it)
 *   ends the exchange with YHT1_STC_TOO_LARGE.  HTTP 401 gives YHT1_STC_NOT_AUTHORIZED,
 *   another status outside 2xx YHT1_STC_HTTP_ERROR.
 *   HTTPS verifies the server's certificate and name against the system store, or against
 *   the CA file that the environment variable YHT_CA_FILE names.
 *
 * Server.  The process has one port: bound on first use (YHT1_New or
 * YHT1_QueryImplementation) to YHT_LISTEN_PORT when set, else to a free port.  The scope set
 * before that (YHT1_SetListenScope) picks the addresses: loopback only (127.0.0.1 and ::1)
 * or every address.  An endpoint "NAME" of YHT1_New serves POST requests to the path
 * "/<SVC1_Info item 25>/NAME" (repeated slashes count as one); other paths get 404, other
 * methods 405.  A request's body is announced by Content-Length (without it 411; a transfer
 * coding 501); bodies above YHT1_MAX_REQUEST bytes get 413 before they are read, and
 * "Expect: 100-continue" is answered with 100 before the body is read.  A connection gets
 * YHT_HEADER_TIMEOUT seconds (default 5) for each request's headers, counted from its accept
 * or from its previous answer, and YHT_BODY_TIMEOUT seconds (default 10) for the body, counted
 * from the headers' end; past its deadline it is closed, whatever it sent.  All connections
 * are read by one loop, so a slow sender holds only its own; at most 64 are open at once (more
 * wait in the listen backlog), and handlers run on 4 threads.  Error answers close the
 * connection; others keep it for up to 16 requests.  The handler runs while YHT1_Listen of
 * some endpoint serves the port; YHT1_Listen returns when YHT1_Stop ends the endpoint (or
 * YHT1_StopAll, all); when no endpoint is served the port's threads end.
 */
#ifndef PLATFORM_YHT_YHT_H
#define PLATFORM_YHT_YHT_H

#include <cstddef>
#include <cstdint>

#define YHT1_STC_OK 0u
#define YHT1_STC_FAILED 0x7C4C8001u
#define YHT1_STC_BAD_ARGUMENT 0x7C4C8002u
#define YHT1_STC_NOT_AUTHORIZED 0x7C4C8017u
#define YHT1_STC_HTTP_ERROR 0x7C4C8018u
#define YHT1_STC_TOO_LARGE 0x7C4C8019u
#define YHT1_STC_TIMEOUT 0x7C4C801Au
#define YHT1_STC_TLS 0x7C4C801Bu
#define YHT1_STC_BIND 0x7C4C801Cu
#define YHT1_STC_HOST_UNKNOWN 0x7C4C804Du
#define YHT1_STC_NO_CONNECTION 0x7C4C804Eu

#define YHT1_HDR_CACHE_CONTROL 3
#define YHT1_HDR_CONTENT_TYPE 19
#define YHT1_HDR_AUTHORIZATION 23
#define YHT1_HDR_WWW_AUTHENTICATE 45

#define YHT1_MAX_ANSWER (16u * 1024u * 1024u)
#define YHT1_MAX_REQUEST (1024u * 1024u)

using YHT1_Status = uint32_t;

struct YHT1_Header {
    int32_t code;
    int32_t length;
    const char *value;
};

// One response header: its code, where its value starts in the raw header line, its length,
// the next header (null at the end) and its value text (NUL-terminated).
struct YHT1_ResponseHeader {
    int32_t code;
    int32_t offset;
    int32_t length;
    YHT1_ResponseHeader *link;
    const char *text;
};

// Owned by the activity; valid until it is deleted.
struct YHT1_HeaderList {
    int32_t count;
    YHT1_ResponseHeader *first;
};

struct YHT1_Client;
struct YHT1_Entity;   // an activity (client side) or a request being served
using YHT1_Activity = YHT1_Entity;
struct YHT1_Endpoint;

// What the handler of an endpoint receives.
struct YHT1_Request {
    YHT1_Entity *handle;
    void *argument;
};
using YHT1_Handler = YHT1_Status (*)(YHT1_Request *request);

// The implementation record: the library's name, then the port at byte offset 268.
struct YHT1_Implementation {
    char name[268];
    uint32_t port;
    uint32_t reserved[2];
};
static_assert(sizeof(YHT1_Implementation) == 280, "record layout");

// ---- client
YHT1_Status YHT1_NewClient(YHT1_Client **client, int kind, int reserved1, int reserved2);
// timeout: the exchange's time-out in tenths of a second (0 keeps the default).
YHT1_Status YHT1_ClientOptions(YHT1_Client *client, int timeout, int reserved, void *work);
// method 2 is POST (the only one).  The headers are copied.
YHT1_Status YHT1_NewActivity(YHT1_Client *client, YHT1_Activity **activity, const char *url, int urlLength,
                             int method, int headerCount, const YHT1_Header *headers);
YHT1_Status YHT1_RequestActivity(YHT1_Activity *activity, YHT1_HeaderList **responseHeaders);
YHT1_Status YHT1_DeleteActivity(YHT1_Activity *activity);
YHT1_Status YHT1_DeleteClient(YHT1_Client *client);

// ---- bodies (an activity's request and answer, or a served request and its reply)
// Prepares the outgoing body of length bytes (kind is not looked at).
YHT1_Status YHT1_CreateEntity(YHT1_Entity *entity, int kind, size_t length);
YHT1_Status YHT1_Put(YHT1_Entity *entity, const void *data, size_t length);
// The incoming body's length; description gets its content type (or "").
YHT1_Status YHT1_OpenEntity(YHT1_Entity *entity, const char **description, size_t *length);
// Copies up to *length bytes of the incoming body; *length gets the count copied.
YHT1_Status YHT1_Get(YHT1_Entity *entity, void *buffer, size_t *length);

// ---- server
enum YHT1_Scope { YHT1_SCOPE_LOOPBACK = 0, YHT1_SCOPE_ANY = 1 };
// Takes effect only before the port is bound; returns the scope in force.
YHT1_Scope YHT1_SetListenScope(YHT1_Scope scope);
YHT1_Status YHT1_New(YHT1_Endpoint **endpoint, const char *service, YHT1_Handler handler, void *argument,
                     int reserved1, int reserved2);
YHT1_Status YHT1_Listen(YHT1_Endpoint *endpoint, int reserved);
YHT1_Status YHT1_Stop(YHT1_Endpoint *endpoint);
void YHT1_StopAll();
YHT1_Status YHT1_Delete(YHT1_Endpoint *endpoint);
// status 0 is 200 OK; 400-599 that HTTP status; any other value 500.
YHT1_Status YHT1_Response(YHT1_Entity *request, int status, int headerCount, const YHT1_Header *headers);
// The sender's address of a served request, as text ("127.0.0.1", "::1"; IPv4-mapped IPv6
// addresses are given in their IPv4 form).
const char *YHT1_RemoteAddress(YHT1_Entity *request);
YHT1_Status YHT1_QueryImplementation(int size, void *record);

#endif
