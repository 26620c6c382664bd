// The tests' plug-in "demo": what it does is named by its first option.
//   finish RC SPEC     leaves SPEC and returns RC
//   query SQL          asks the hub for SQL, then shows the answer's first row as
//                      "001I@S@4@status@SQL@USERID@AUTH" (each value escaped)
//   login              "003I@S@5@prefix@port@host@user@password" with a login, else "002E@S", 2
//   hubs               "004I@S@1@" and the hub list, or "005E@S" without one
//   utf8 TEXT          "006I@S@1@" and the UTF-8 text
//   show ID FILE P...  displayMsg of ID with the parameters P, then "007I@S"
//   rpc ADDRESS        one call of an interface nobody offers to the runtime's server at
//                      ADDRESS: "009I@S@1@" and the call's status in hex
//   neither [FILE]     sets no flag
//   forever [FILE]     asks for a request every time
// (with FILE, neither and forever append a byte to it at each call, so the test counts them)
#include "pfm1.h"
#include "ycx61.h"
#include "yrp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string escaped(const char *text) {
    size_t n = std::strlen(text);
    char *buffer = new char[2 * n + 10];
    escapeStringForMSN(text, &buffer);
    std::string out(buffer);
    delete[] buffer;
    return out;
}

const YRP_IfSpec kDemoInterface = {1, {}, 1, {0, 0}, {0x0DE0DE01, 1, 0, 0x22, {1, 2, 3, 4, 5, 6, 7}}};

// Only plain values live in this frame: a raise jumps back into it.
uint32_t demoCall(yrp_handle_t h, uint8_t *req, uint8_t *offered, uint8_t **reply, uint32_t *replyLen,
                  uint8_t *mustFree) {
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return static_cast<uint32_t>(st);
    uint32_t status = 0;
    uint8_t drep[4] = {};
    rpc__sar(h, 2, &kDemoInterface, 0, req, 0, offered, 256, reply, replyLen, drep, mustFree, &status);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return status;
}

uint32_t callOnce(const char *address) {
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, address, static_cast<uint32_t>(std::strlen(address)), 0, &sa, &len, &st);
    if (st != 0) return st;
    yrp_handle_t h = nullptr;
    rpc__bind(&uuid__nil, &sa, len, &h, &st);
    if (st != 0) return st;
    uint8_t *req = rpc__alloc_pkt(0);
    uint8_t offered[YRP_HEADER_SIZE + 256];
    uint8_t *reply = nullptr, mustFree = 0;
    uint32_t replyLen = 0;
    uint32_t status = demoCall(h, req, offered, &reply, &replyLen, &mustFree);
    if (status == 0 && mustFree) rpc__free_pkt(reply);
    rpc__free_pkt(req);
    rpc__free_handle(h, &st);
    return status;
}

int finish(char **request, char *processed, const std::string &spec, int rc) {
    std::snprintf(*request, YCX_OUTPUT_BUFFER_SIZE, "%s", spec.c_str());
    *processed = 'Y';
    return rc;
}

} // namespace

extern "C" int demo(int argc, char **argv, char **request, char *response, int responseStatus, int *responseGiven,
                    char *processed, char *sendRequest, subcmd_soap_request_params *params) {
    **request = '\0';
    std::string what = argc > 2 ? argv[2] : "";
    if (what == "finish" && argc > 4) return finish(request, processed, argv[4], std::atoi(argv[3]));
    if (what == "query" && argc > 3) {
        if (!*responseGiven) {
            std::snprintf(*request, YCX_OUTPUT_BUFFER_SIZE, "%s", argv[3]);
            *sendRequest = 'Y';
            return 0;
        }
        if (responseStatus != 0)
            return finish(request, processed, responseStatus == YCX_HUB_UNREACHABLE ? "014E@C" : "099E@S", 8);
        int rows = 0;
        char **values = nullptr;
        int parsed = parseSoapResponseIntoArray(response, &rows, 3, &values);
        if (parsed != 0 || rows < 1) {
            if (values) {
                for (int i = 0; i < rows * 3; ++i) free(values[i]);
                free(values);
            }
            return finish(request, processed, "008E@S@1@" + std::to_string(parsed) + "@", 9);
        }
        std::string spec = "001I@S@4@" + std::to_string(responseStatus) + "@" + escaped(values[0]) + "@" +
                           escaped(values[1]) + "@" + escaped(values[2]);
        for (int i = 0; i < rows * 3; ++i) free(values[i]);
        free(values);
        return finish(request, processed, spec, 0);
    }
    if (what == "login") {
        if (!getUserAuthorization()) return finish(request, processed, "002E@S", 2);
        return finish(request, processed,
                      "003I@S@5@" + escaped(params->urlPrefix) + "@" + escaped(params->port) + "@" +
                          escaped(params->hostName) + "@" + escaped(params->userId) + "@" + escaped(params->password),
                      0);
    }
    if (what == "hubs") {
        const char *hubs = getZv_hbxhosts();
        return hubs ? finish(request, processed, "004I@S@1@" + escaped(hubs) + "@", 0)
                    : finish(request, processed, "005E@S", 5);
    }
    if (what == "utf8" && argc > 3) {
        char *utf8 = convertToUTF8(argv[3]);
        if (!utf8) return finish(request, processed, "099E@S", 99);
        std::string spec = "006I@S@1@" + escaped(utf8) + "@";
        delete[] utf8;
        return finish(request, processed, spec, 0);
    }
    if (what == "show" && argc > 4) {
        char *text = displayMsg(argv[3], argc > 5 ? argv + 5 : nullptr, argv[4], 1, argc - 5, 1);
        delete[] text;
        return finish(request, processed, "007I@S", 0);
    }
    if (what == "rpc" && argc > 3) {
        char status[16];
        std::snprintf(status, sizeof status, "%08X", callOnce(argv[3]));
        return finish(request, processed, std::string("009I@S@1@") + status + "@", 0);
    }
    if ((what == "forever" || what == "neither") && argc > 3) {
        if (FILE *calls = std::fopen(argv[3], "a")) {
            std::fputc('.', calls);
            std::fclose(calls);
        }
    }
    if (what == "forever") {
        std::snprintf(*request, YCX_OUTPUT_BUFFER_SIZE, "SELECT 1");
        *sendRequest = 'Y';
        return 0;
    }
    return 0; // "neither"
}
