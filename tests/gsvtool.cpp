// gsvtool: drives libgsv's exported authorization and identity-manager interfaces from the
// command line.
//
//   gsvtool [--caller ID] [--interval SECONDS] COMMAND... (several commands run in turn in one process)
//     check USER CATEGORY SERVICE   prints "granted" or "denied"
//     adduser GROUP USER REQUESTER  GROUP 100 RESTRICTED, 101 OPERATION, 102 ADMINISTRATIVE
//     process FILE REQUESTER        replaces the policy with the XML text of FILE
//     list REQUESTER                prints the policy as XML
//     lastupdate                    prints the last update time in both forms
//   Identity manager (MODE GCM, KEY or MAC; TYPE 1 USER, 2 ENTITY, 3 INTEGRITY):
//     mktoken MODE TYPE NAME PERMITS OUT   registers NAME (its token valid for the seconds of
//                                   --interval, else the type's default), adds PERMITS ("-" or a comma list of
//                                   OPTYPE/OP/TARGET/OBJECT) and prints "ID TEXT": TEXT the
//                                   session token for OUT "token", its decoded text for "text"
//     register FILE ENFORCE         registers the token read from FILE; prints "register STATUS ID"
//     permit ID SCOPE TARGET OBJECT prints "permit authorized digest 1|0" or "permit denied"
//     deregister ID                 prints "deregister STATUS"
//     name ID                       prints "name TEXT", the registered transaction's EntityName
//     selftest LOG                  runs the identity manager's self-test, its log in the file LOG
//                                   ("-": the trace, verification mode); prints "selftest RESULT"
//     verify                        the installation verification; prints "verified 1|0"
//   ID "last" is the id of the latest mktoken or register of the same run.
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
#include <unistd.h>

namespace {

int usage() {
    fprintf(stderr, "usage: gsvtool [--caller ID] [--interval SECONDS] {check USER CATEGORY SERVICE | adduser GROUP USER REQUESTER |"
                    " process FILE REQUESTER | list REQUESTER | lastupdate | mktoken MODE TYPE NAME PERMITS OUT |"
                    " register FILE ENFORCE | permit ID SCOPE TARGET OBJECT | deregister ID | name ID |"
                    " selftest LOG | verify}...\n");
    return 2;
}

bool report(const char *command, int status) {
    if (status == GSV_AAGP_SUCCESS) return true;
    fprintf(stderr, "%s status %d\n", command, status);
    return false;
}

int modeNumber(const std::string &mode) { return mode == "GCM" ? 1 : mode == "KEY" ? 2 : mode == "MAC" ? 3 : 0; }

// The manager is made by its first use; the sign mode is set after that.
void useSignMode(int mode) {
    int32_t status = 0;
    GSV_IM_EntityByTransactionID(0, &status);
    GSV_SignMode = mode;
}

std::string decoded(const char *token) {
    std::string out;
    FILE *p = nullptr;
    std::string path = "/tmp/gsvtool_token_" + std::to_string(getpid());
    if (FILE *f = fopen(path.c_str(), "w")) {
        fputs(token, f);
        fclose(f);
        p = popen(("base64 -d " + path).c_str(), "r");
    }
    if (p) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        pclose(p);
    }
    remove(path.c_str());
    return out;
}

// Registers an identity with its permits and prints its token or the token's text.
bool mktoken(const std::string &mode, int type, const char *name, const std::string &permits, const std::string &out,
             int interval, int64_t *id) {
    int m = modeNumber(mode);
    if (!m || (out != "token" && out != "text")) {
        fprintf(stderr, "mktoken: bad mode or output\n");
        return false;
    }
    useSignMode(m);
    int32_t status = 0;
    GSV_IM_IdentityData_t d = GSV_IM_CreateIdentityData(type, name, "node1", nullptr, "host1", nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, interval, &status);
    if (!d) return report("mktoken create", status == 2000 ? 1000 : status);
    GSV_IM_RegisterEntity(d, id, &status);
    bool ok = status == 2000;
    std::stringstream list(permits == "-" ? "" : permits);
    for (std::string item; ok && std::getline(list, item, ',');) {
        std::stringstream parts(item);
        std::string f[4];
        for (auto &p : f) std::getline(parts, p, '/');
        GSV_IM_IdentityData_t p = GSV_IM_AddPermissionToEntity(
            *id, f[2].c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, f[0].c_str(), f[1].c_str(), "Cmd",
            f[3].c_str(), 0, &status);
        GSV_IM_ReleasePermission(p);
        ok = status == 2000;
    }
    uint64_t length = 0;
    char *token = ok ? GSV_IM_CreateSessionByTransactionID(*id, &length, &status) : nullptr;
    if (token) printf("%lld %s\n", static_cast<long long>(*id), out == "token" ? token : decoded(token).c_str());
    else fprintf(stderr, "mktoken status %d\n", status);
    GSV_IM_ReleaseSessionToken(token);
    GSV_IM_ReleaseIdentityData(d);
    return token != nullptr;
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
    int interval = 0;
    if (i + 1 < argc && strcmp(argv[i], "--interval") == 0) {
        interval = atoi(argv[i + 1]);
        if (interval <= 0) return usage();
        i += 2;
    }
    if (i >= argc) return usage();
    GSV_AAGP_Handle *handle = GSV_AAGP_GetHandle();
    if (caller) GSV_AAGP_SetHandleCallerID(handle, caller, 0);
    if (caller) GSV_GetAAGP(caller);
    bool ok = true;
    int64_t last = 0;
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
        } else if (command == "mktoken" && need(5)) {
            ok = mktoken(argv[i + 1], atoi(argv[i + 2]), argv[i + 3], argv[i + 4], argv[i + 5], interval, &last) && ok;
            i += 6;
        } else if (command == "register" && need(2)) {
            std::ifstream in(argv[i + 1], std::ios::binary);
            std::string token;
            std::getline(in, token);
            int32_t status = 0;
            int64_t id = 0;
            GSV_IM_RegisterSession(token.c_str(), token.size(), atoi(argv[i + 2]), &id, &status);
            if (id) last = id;
            printf("register %d %lld\n", status, static_cast<long long>(id));
            ok = (status == 2000 || status == 2012) && ok;
            i += 3;
        } else if (command == "permit" && need(4)) {
            int64_t id = strcmp(argv[i + 1], "last") == 0 ? last : strtoll(argv[i + 1], nullptr, 10);
            GSV_IM_PermitObj_Info *info = nullptr;
            if (GSV_IM_CheckPermissionAuthorized(id, atoi(argv[i + 2]), argv[i + 3], &info) == 1) {
                int digest = info ? GSV_IM_VerifyMessageDigest(info->permission, argv[i + 4],
                                                               static_cast<int>(strlen(argv[i + 4])))
                                  : 0;
                printf("permit authorized digest %d\n", digest);
                ok = digest == 1 && ok;
            } else {
                printf("permit denied\n");
                ok = false;
            }
            free(info);
            i += 5;
        } else if (command == "deregister" && need(1)) {
            int64_t id = strcmp(argv[i + 1], "last") == 0 ? last : strtoll(argv[i + 1], nullptr, 10);
            int32_t status = 0;
            GSV_IM_DeregisterEntity(id, &status);
            printf("deregister %d\n", status);
            ok = (status == 2000 || status == 2013) && ok;
            i += 2;
        } else if (command == "name" && need(1)) {
            int64_t id = strcmp(argv[i + 1], "last") == 0 ? last : strtoll(argv[i + 1], nullptr, 10);
            int32_t status = 0;
            GSV_IM_IdentityData_t d = GSV_IM_EntityByTransactionID(id, &status);
            char text[256] = "";
            if (d) GSV_IM_GetIdentityDataParm(d, 1, text, sizeof text);
            GSV_IM_ReleaseIdentityData(d);
            printf("name %s\n", text);
            ok = status == 2000 && ok;
            i += 2;
        } else if (command == "selftest" && need(1)) {
            bool toTrace = strcmp(argv[i + 1], "-") == 0;
            int result = GSV_IM_UnitTest(toTrace ? nullptr : argv[i + 1], toTrace ? 1 : 0);
            printf("selftest %d\n", result);
            ok = result == 0 && ok;
            i += 2;
        } else if (command == "verify") {
            int verified = GSV_IM_InstallVerified();
            printf("verified %d\n", verified);
            ok = verified == 1 && ok;
            i += 1;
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
