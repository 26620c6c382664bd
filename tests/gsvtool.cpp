// gsvtool: drives libgsv's exported authorization interface from the command line.
//
//   gsvtool [--caller ID] COMMAND... (several commands run in turn in one process)
//     check USER CATEGORY SERVICE   prints "granted" or "denied"
//     adduser GROUP USER REQUESTER  GROUP 100 RESTRICTED, 101 OPERATION, 102 ADMINISTRATIVE
//     process FILE REQUESTER        replaces the policy with the XML text of FILE
//     list REQUESTER                prints the policy as XML
//     lastupdate                    prints the last update time in both forms
// A status other than 1000 is printed to standard error as "COMMAND status N".  Exit 0 when
// every command succeeded (a denial counts as failure), 1 otherwise, 2 for a usage error.
#include "gsv.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int usage() {
    fprintf(stderr, "usage: gsvtool [--caller ID] {check USER CATEGORY SERVICE | adduser GROUP USER REQUESTER |"
                    " process FILE REQUESTER | list REQUESTER | lastupdate}...\n");
    return 2;
}

bool report(const char *command, int status) {
    if (status == GSV_AAGP_SUCCESS) return true;
    fprintf(stderr, "%s status %d\n", command, status);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // A file size limit makes a failed write answer, not end the process.
    signal(SIGXFSZ, SIG_IGN);
    int i = 1;
    const char *caller = nullptr;
    if (i + 1 < argc && strcmp(argv[i], "--caller") == 0) {
        caller = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    GSV_AAGP_Handle *handle = GSV_AAGP_GetHandle();
    if (caller) GSV_AAGP_SetHandleCallerID(handle, caller, 0);
    if (caller) GSV_GetAAGP(caller);
    bool ok = true;
    while (i < argc) {
        std::string command = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        if (command == "check" && need(3)) {
            GSV_AAGP_SetHandleUserID(handle, argv[i + 1], static_cast<int>(strlen(argv[i + 1])));
            GSV_AAGP_SetHandleCategory(handle, 200, argv[i + 2], static_cast<unsigned>(strlen(argv[i + 2])));
            GSV_AAGP_SetHandleService(handle, 5000, argv[i + 3], static_cast<unsigned>(strlen(argv[i + 3])));
            int granted = GSV_AAGP_CheckAuthorization(handle);
            printf("%s\n", granted ? "granted" : "denied");
            ok = ok && granted;
            i += 4;
        } else if (command == "adduser" && need(3)) {
            ok = report("adduser", GSV_AAGP_AddUser(atoi(argv[i + 1]), argv[i + 2],
                                                    static_cast<int>(strlen(argv[i + 2])), argv[i + 3])) && ok;
            i += 4;
        } else if (command == "process" && need(2)) {
            std::ifstream in(argv[i + 1], std::ios::binary);
            if (!in) {
                fprintf(stderr, "gsvtool: cannot read %s\n", argv[i + 1]);
                return 2;
            }
            std::stringstream text;
            text << in.rdbuf();
            std::string xml = text.str();
            ok = report("process", GSV_AAGP_ProcessAAGP(xml.data(), static_cast<int>(xml.size()), argv[i + 2])) && ok;
            i += 3;
        } else if (command == "list" && need(1)) {
            char *text = nullptr;
            int length = 0;
            int status = GSV_AAGP_ListAAGP(&text, &length, argv[i + 1]);
            if (text) fwrite(text, 1, static_cast<size_t>(length), stdout);
            free(text);
            ok = report("list", status) && ok;
            i += 2;
        } else if (command == "lastupdate") {
            char stamp[32], text[64];
            int status = GSV_AAGP_GetLastUpdateTime(stamp, sizeof stamp, text, sizeof text);
            if (status == GSV_AAGP_SUCCESS) printf("%s\n%s\n", stamp, text);
            ok = report("lastupdate", status) && ok;
            i += 1;
        } else {
            GSV_AAGP_ReleaseHandle(handle);
            return usage();
        }
        fflush(stdout);
    }
    GSV_AAGP_ReleaseHandle(handle);
    return ok ? 0 : 1;
}
