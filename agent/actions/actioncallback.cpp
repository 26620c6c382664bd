/*
 * Carries one take-action command from the framework's capsule to its result. actionCallback masks
 * the text for the trace and audit record, converts it, and lets determineName and
 * splitSubnodeName work out the target. One of four branches then builds a TaskResult and fills in
 * the capsule: shutdown, configuration change, task library, or the fallback when there is no
 * library. The status event goes out first, then the request is told the command is finished, and
 * last the result's task lists are freed. The only state kept here between calls is the subnode
 * check, an atomic pointer that may be installed while commands are running.
 */
#include "actioncallback.h"

#include "afx.h"
#include "afx_capsule.h"
#include "auditlog.h"
#include "configfile.h"
#include "configupdates.h"
#include "cstringhelpers.h"
#include "loc2.h"
#include "startup.h"
#include "tasklibrary.h"
#include "ywn.h"
#include "zrbstring.h"
#include "zvafx.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kUTF8 = 1208;
constexpr int kNameLength = 32;
constexpr int kOwnerLength = 255;
// Requests on this table name their target by destination node or subnode; requests on any other
// table take it from a data row.
const char kRemoteActionTable[] = "CLACTRMT";

std::atomic<ManagedSubnodeCheck> managedSubnodeCheck{nullptr};

bool isUnicodePage(int codepage) { return codepage == kUTF8 || codepage == 1200 || codepage == 57359; }

// A page where "[" and "]" are the ASCII bytes and every character is one byte: the only
// pages where 0xBA and 0xBB stand for brackets rather than for letters.
bool isSingleByteAsciiPage(int codepage) {
    if (isUnicodePage(codepage)) return false;
    char out[8];
    int consumed = 0, status = 0;
    int n = LOC2_TranslateString(codepage, out, sizeof out, kUTF8, "[]", 2, &consumed, 0, &status);
    if (status != LOC2_OK || n != 2 || out[0] != '[' || out[1] != ']') return false; // EBCDIC, say
    // A character that no single-byte page holds takes more than one byte in a multi-byte
    // page (or does not convert at all).
    static const char hiragana[] = "\xE3\x81\x82";
    // A Shift-JIS page, for example, gives 2 bytes for this character, so the answer is false. A
    // Latin page gives a one-byte substitute or an error, and both count as single-byte.
    n = LOC2_TranslateString(codepage, out, sizeof out, kUTF8, hiragana, 3, &consumed, 0, &status);
    return status != LOC2_OK || n <= 1;
}

void writeAuditRecord(const char *user, const std::string &shownCommand) {
    // The pointer is copied once, so the null test and the call use the same function. Without an
    // audit function no record is written and the command still runs.
    Audit_Record_V1_t record = pAudit_Record_V1;
    if (!record) return;
    AuditLog::noteResult(record(36, 6000, applicationName.c_str(), 0, user ? user : "", "ZRB9002I", "Execute",
                                "Automation Command", "Received Take action command <%s>", "HVSAgent",
                                AFX_GetProductName(), nullptr, nullptr, nullptr, nullptr, "",
                                UINT64_C(0x8010000000000080), INT64_C(-1), nullptr, nullptr, shownCommand.c_str()));
}

} // namespace

void setManagedSubnodeCheck(ManagedSubnodeCheck check) { managedSubnodeCheck.store(check); }

// "A:b:c:T" gives product "A", key "b:c" and type "T"; "A::T" is accepted with an empty key. Each
// part is cut to size - 1 characters without notice. When the result is false the three buffers
// have not been written, so callers must not read them.
bool splitSubnodeName(const char *name, char *product, char *key, char *type, int size) {
    if (!name || !product || !key || !type || size <= 0) return false;
    const char *first = strchr(name, ':');
    const char *last = strrchr(name, ':');
    // With a single colon both searches find the same one, so there is no key between them.
    if (!first || first == last) return false;
    auto put = [size](char *out, const char *from, size_t length) {
        size_t n = std::min(length, static_cast<size_t>(size - 1));
        memcpy(out, from, n);
        out[n] = '\0';
    };
    put(product, name, static_cast<size_t>(first - name));
    put(key, first + 1, static_cast<size_t>(last - first - 1));
    put(type, last + 1, strlen(last + 1));
    return true;
}

// Takes the name from the ORIGINNODE column of the given row, or, for the remote action table,
// from the request's destination node or its subnode. A null request, a missing column or an
// unreadable row gives an empty name and false. The caller frees *name.
bool determineName(zvafx *request, int row, char **name) {
    TRC1_SCOPE();
    std::string found;
    bool subnode = false;
    if (request && strcmp(request->TableName(), kRemoteActionTable) != 0) {
        ColumnInfo column{};
        std::string data;
        if (request->GetColumnInfoByName("ORIGINNODE", &column) == 0 && request->GetRowData(row, data) &&
            column.offset >= 0 && column.length > 0 && static_cast<size_t>(column.offset) < data.size()) {
            // The length is bounded by the column, by the 32-character name limit and by what the
            // row really holds. With a column length of 64 at offset 100 in a row of 120 bytes, 20
            // bytes are taken.
            size_t length = std::min({static_cast<size_t>(column.length), static_cast<size_t>(kNameLength),
                                      data.size() - static_cast<size_t>(column.offset)});
            found = data.substr(static_cast<size_t>(column.offset), length);
            // The column is fixed-width, so the name ends at the first NUL, if there is one, and
            // then loses its trailing blanks. A column of blanks only gives an empty name, for
            // which the check is not called.
            found = found.substr(0, strnlen(found.c_str(), found.size()));
            size_t end = found.find_last_not_of(' ');
            found.resize(end == std::string::npos ? 0 : end + 1);
            ManagedSubnodeCheck check = managedSubnodeCheck.load();
            subnode = !found.empty() && check && check(found.c_str());
        }
    } else if (request) {
        if (*request->DestinationNode()) {
            found = request->DestinationNode();
        } else {
            // Without a destination node the target counts as a subnode and the installed check is
            // not asked. If no subnode is returned the name is empty; splitSubnodeName then
            // refuses it and the command runs without key and type.
            request->ResetGetSubnode();
            const char *first = request->GetSubnode();
            found = first ? first : "";
            subnode = true;
        }
        if (found.size() > static_cast<size_t>(kNameLength)) found.resize(kNameLength);
    }
    if (name) *name = strdup(found.c_str());
    return subnode;
}

char *convertCommandToCodepage(const char *command, int codepage) {
    TRC1_SCOPE();
    if (!command) return nullptr;
    TRC1(TRC1_DETAIL, "Converting UTF-8 command to codepage %d", codepage);
    const int length = static_cast<int>(strlen(command));
    // Leaves room for three output bytes per input byte plus the NUL. A 10-byte command gets 31
    // bytes, of which the translation is offered 30, so out[written] stays inside the buffer.
    const int size = 3 * length + 1;
    char *out = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!out) return nullptr;
    int consumed = 0, status = 0;
    int written = LOC2_TranslateString(codepage, out, size - 1, kUTF8, command, length, &consumed, 0, &status);
    if (status != 0 || written < 0) {
        TRC1(TRC1_DETAIL, "UTF-8 command conversion failed. Status %d. Command used as-is", status);
        free(out);
        return nullptr;
    }
    out[written] = '\0';
    // The test has to come first: in other pages these byte values can be letters or halves of a
    // character, and replacing them would change the command.
    if (isSingleByteAsciiPage(codepage)) {
        for (char *p = out; *p; ++p) {
            if (static_cast<unsigned char>(*p) == 0xBA) *p = '[';
            if (static_cast<unsigned char>(*p) == 0xBB) *p = ']';
        }
    }
    return out;
}

char *ConvertCommandToLocal(const char *command) {
    int codepage = AFX_CheckSystemCommandCodepage(AFX_GetDefaultCodePage(), AFX_GetDefaultLanguage());
    return convertCommandToCodepage(command, codepage);
}

void *shutdownThread(void *) {
    // The delay gives actionCallback time to send the status event and finish the command before
    // the agent goes down.
    SVC1_MilliSleep(5000);
    AFX_Shutdown(1);
    return nullptr;
}

int actionCallback(ZvafxAutomationCapsule *capsule) {
    TRC1_SCOPE();
    if (!capsule) return 0;
    const char *received = capsule->Command();
    const char *user = capsule->User();
    // Anything traced or audited below must use this masked text, not received or command.
    const std::string shown = maskConfigCommand(received);
    if (user)
        TRC1_ALWAYS("Received Take action. Cmd=<%s>, User=<%s>", shown.c_str(), user);
    else
        TRC1_ALWAYS("Received Take action. Cmd=<%s>", shown.c_str());
    writeAuditRecord(user, shown);

    // The converted text comes from malloc, hence free as the deleter. If the conversion gave
    // null, the command runs with the bytes as received.
    std::unique_ptr<char, decltype(&free)> converted(ConvertCommandToLocal(received), &free);
    const char *command = converted ? converted.get() : received;

    zvafx *request = capsule->Request();
    char *rawName = nullptr;
    const bool isSubnode = determineName(request, capsule->DataRowNum(), &rawName);
    std::string targetName = textOf(rawName);
    free(rawName);
    TRC1(TRC1_DETAIL, "Executing task from msn=\"%s\" which %s a subnode", targetName.c_str(),
         isSubnode ? "is" : "is not");
    std::string subnodeKey, subnodeType;
    bool haveSubnode = false;
    if (isSubnode) {
        // The three buffers have the same size, so sizeof key holds for all of them. As targetName
        // has at most 32 characters, no part is cut.
        char product[kNameLength + 1], key[kNameLength + 1], type[kNameLength + 1];
        if (splitSubnodeName(targetName.c_str(), product, key, type, sizeof key)) {
            subnodeKey = key;
            subnodeType = type;
            haveSubnode = true;
        }
    }
    // The owner sent with the status event is the situation's name for a row-based request;
    // otherwise it is the user, or "_POLNAME_" when there is none.
    std::string owner;
    if (request && strcmp(request->TableName(), kRemoteActionTable) != 0)
        owner = request->SituationName();
    else
        owner = user ? user : "_POLNAME_";
    if (owner.size() > static_cast<size_t>(kOwnerLength)) owner.resize(kOwnerLength);

    // Drawn once, so that the execution and its status event carry the same number; 0 without a
    // task library.
    const int taskId = taskLibrary ? taskLibrary->nextTaskID() : 0;

    // These point into the strings above, which must stay unchanged until the status event has
    // been sent.
    const char *key = haveSubnode ? subnodeKey.c_str() : nullptr;
    const char *type = haveSubnode ? subnodeType.c_str() : nullptr;
    std::unique_ptr<TaskResult> result;
    // Only the whole text matches, in upper or lower case; "SHUTDOWN NOW" goes on to the branches
    // below.
    if (strcasecmp(command, "SHUTDOWN") == 0) {
        result = std::make_unique<TaskResult>(command, "Shutting down...", SUCCESS, 0);
        capsule->SetResults(0);
        capsule->SetMessage("Shutting down...");
        pthread_t thread;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        // Detached because nobody joins this thread; the callback returns while it is still
        // sleeping.
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&thread, &attributes, &shutdownThread, nullptr) != 0) {
            TRC1(TRC1_ERROR, "Could not start the shutdown thread; stopping at once");
            AFX_Shutdown(1);
        }
        pthread_attr_destroy(&attributes);
    } else if (ConfigOpStatus *status = handleConfigUpdates(command)) {
        // The task status is SUCCESS whatever the outcome; the outcome itself travels as the code
        // and message. The status object belongs to this branch and is deleted after its last use.
        result = std::make_unique<TaskResult>(maskConfigCommand(command).c_str(), status->message, SUCCESS,
                                              static_cast<int>(status->code));
        capsule->SetResults(static_cast<int>(status->code));
        capsule->SetMessage(status->message);
        delete status;
    } else if (taskLibrary) {
        result.reset(taskLibrary->executeTaskRequest(command, targetName.c_str(), key, type, user, taskId));
        capsule->SetResults(static_cast<int>(result->getTaskReturnCode()));
        capsule->SetMessage(result->getTaskMessage());
    } else {
        result = std::make_unique<TaskResult>(command, "N/A", UNMAPPED, -1);
        capsule->SetResults(-1);
        capsule->SetMessage("N/A");
    }

    // Status events carry the command as traces show it: without configuration values.
    const std::string eventCommand = maskConfigCommand(command);
    if (taskLibrary)
        taskLibrary->sendActionStatus(eventCommand.c_str(), result.get(), taskId, targetName.c_str(), key,
                                      owner.c_str());
    if (request) request->FinishedAutomationCommand(capsule);
    // Comes last because sendActionStatus is given the same result.
    result->freeTaskLists();
    return 0;
}
