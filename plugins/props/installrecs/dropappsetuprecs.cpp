// dropappsetuprecs: deletes the install records of one application type and version on the
// monitoring servers that hold error records of them (with -a: any record of them).
//
//   qvxctl dropappsetuprecs -t TYPE -v VERSION (-n SERVER... | -e) [-a] [-f]
//
// Stages: login, the hub's version, the options, the servers (named, or all), a check on
// each, every record of the type and version on the servers found shown with a confirmation
// (unless -f), the deletion on each of them, and one message spec.
#include "dp_plugin.h"
#include "dp_spec.h"
#include "ir_common.h"
#include "ywn.h"

#include <string>
#include <vector>

namespace {

using namespace installrecs;

constexpr const char kDropCatalogue[] = "ycxdropappsetuprecsErr.xml";
// The one type text of the check, the display and the deletion.
constexpr size_t kDropTypeMax = 33;

// One run of the command. The servers narrow from stage to stage: named holds what the user typed,
// servers what the hub confirmed or listed, toChange those whose check found records, failed those
// where the deletion did not go through.
struct DropCommand {
    HubCall call;
    // rc is the command's return value and the gate between the stages; code is the number of the
    // message. They are set separately: a finished deletion has rc 0 with code 5.
    int rc = 0, code = 0;
    std::string type, version;
    bool force = false, allStates = false, allServers = false, namedGiven = false;
    std::vector<std::string> named, servers, toChange, failed;
    std::vector<std::string> cells;
    std::string failure; // what went wrong in the host's look-up of the servers, for code 20

    void checkArguments(int argc, char **argv) {
        auto seen = scanOptions(argc, argv,
                                {{"-t", "--type", OptionKind::Value},
                                 {"-n", "--hubrexname", OptionKind::List},
                                 {"-e", "--allhubrex", OptionKind::Flag},
                                 {"-a", "--allstates", OptionKind::Flag},
                                 {"-f", "--force", OptionKind::Flag},
                                 {"-v", "--version", OptionKind::Value}});
        // The indices into seen follow the order of the specs above, so an option added or moved
        // there shifts the numbers used here.
        type = upperCut(seen[0].value, kDropTypeMax);
        // Kept apart from named, because -n without a name counts as given while its list stays
        // empty.
        namedGiven = seen[1].given;
        named = seen[1].values;
        allServers = seen[2].given;
        allStates = seen[3].given;
        force = seen[4].given;
        version = seen[5].value;
        // Failure is assumed until every test below has passed. The first failing test picks the
        // message, so a missing type is reported before a missing version.
        rc = 1;
        if (!seen[0].given || type.empty()) code = 6;
        else if (!seen[5].given || version.empty()) code = 7;
        else if (!namedGiven && !allServers) code = 11;
        else if (namedGiven && allServers) code = 12;
        else rc = 0;
    }

    // Shared by the check, the display and the deletion so that all three address the same type
    // and version. It starts with a blank and brings no leading AND; the caller writes the WHERE
    // or AND before it.
    void recordConditions(deploy::SqlStatement &s) const {
        s.sql(" PRODUCT = ").literal(type, '"').sql(" AND PRODVER = ").literal(version, '"');
    }

    void selectServers() {
        if (namedGiven) {
            if (named.empty()) return; // no server to query
            rc = validateHubrexName(call, named, servers);
            // The look-up's status stays in rc and only the message number is translated: for
            // example, no valid server gives rc 9 with message 8. With status 0 the code is 0 and
            // the stages go on.
            code = rc == 4 ? 14 : rc == 7 ? 97 : rc == 8 ? 99 : rc == 9 ? 8 : 0;
            return;
        }
        ycx_string_list list{nullptr, 0};
        rc = getAllHubrexName(call.params, call.request, call.response, &list);
        // The names are copied before the host's list is released below; a null entry becomes an
        // empty string.
        for (int i = 0; rc == 0 && i < list.count; ++i) servers.emplace_back(list.values[i] ? list.values[i] : "");
        freeValuesList(&list.values, list.count);
        // The host's status stays the return value; the message says which look-up failed.
        if (rc != 0) code = 20, failure = lookupFailure(rc);
    }

    // Asks one server whether it holds matching records. Returns 0 for rows, 9 for none, 7 for a
    // server exception, 4 for no answer and 8 for a statement that was not sent. Every result but
    // 0 also sets code.
    int formSelectRequestATHubrex(const std::string &server) {
        deploy::SqlStatement s;
        s.sql("SELECT PRODUCT, PRODVER FROM JQSRV.TAPPLPROPS");
        appendAt(s, {server}, kServerNameMax);
        s.sql(" WHERE");
        recordConditions(s);
        s.sql(" AND GRPID = '5655'");
        // The states decide only which servers qualify; the deletion has no such condition and
        // takes all records of the type and version there. The parentheses are needed because AND
        // binds before OR: without them any record in the second state would match, whatever its
        // product.
        if (!allStates) s.sql(" AND ID = 'HVS' AND (STATE = 'ME' OR STATE = 'SE')");
        std::string answer;
        Sent sent = send(call, s, answer);
        // The comma operator sets code first and then returns the second value: 14 with 4 when no
        // answer came, 99 with 8 when nothing was sent.
        if (sent != Sent::Answered) return code = sent == Sent::Failed ? 14 : 99, sent == Sent::Failed ? 4 : 8;
        switch (classify(answer)) {
        case Outcome::Rows: return 0;
        case Outcome::Empty: code = allStates ? 4 : 3; return 9;
        case Outcome::Fault: break;
        }
        code = 97;
        return 7;
    }

    // Fills toChange with the servers that have records. Among several servers one without records
    // is passed over, while a failed request ends the whole command before anything is deleted.
    void checkServers() {
        int result = 0;
        for (const std::string &server : servers) {
            result = formSelectRequestATHubrex(server);
            if (result == 0) toChange.push_back(server);
            if (servers.size() > 1) {
                if (result == 7 || result == 4 || result == 8) {
                    rc = result;
                    break;
                }
                // 11 is only an interim mark that some server had no records. The loop goes on,
                // and the mark is resolved below.
                if (result == 9) rc = 11;
            }
        }
        if (servers.size() == 1) {
            rc = result;
        } else if (rc == 11) {
            // With the results 0, 9, 0 two servers are left to change, and the code set by the
            // second is cleared with rc. With 9, 9 nothing is left, so rc becomes 9 with the
            // message for no records.
            if (!toChange.empty()) rc = code = 0;
            else rc = 9, code = allStates ? 4 : 3;
        }
    }

    // Reads the records of all servers in toChange with a single statement, whose AT clause lists
    // them together.
    int formSelectRequestATHubrexForDisplay() {
        if (toChange.empty()) return 0;
        deploy::SqlStatement s;
        s.sql("SELECT $NODENAME(), PRODUCT, PRODVER, ID, IDVER, STATE, STATUS FROM JQSRV.TAPPLPROPS");
        appendAt(s, toChange, kServerNameMax);
        s.sql(" WHERE");
        recordConditions(s);
        s.sql(" AND GRPID = '5655'");
        std::string answer;
        Sent sent = send(call, s, answer);
        if (sent != Sent::Answered) return code = sent == Sent::Failed ? 14 : 99, sent == Sent::Failed ? 4 : 8;
        switch (classify(answer)) {
        // The 7 must match the columns selected above and the number of headings in
        // displayAndConfirm, since the cells are one flat list split by that count.
        case Outcome::Rows: return processResponse(answer, 7, ProductCell::DropFirstOfThree, cells);
        case Outcome::Empty: code = 4; return 9;
        case Outcome::Fault: break;
        }
        code = 97;
        return 7;
    }

    void displayAndConfirm() {
        rc = formSelectRequestATHubrexForDisplay();
        if (rc != 0) return;
        delete[] displayMsg("009I", nullptr, kDropCatalogue, 1, 0, 1);
        displayRecordList({"001U", "002U", "003U", "005U", "006U", "007U", "008U"}, cells, 1);
        char answer = getUserReq(nullptr, kDropCatalogue, "010I");
        // The answer is stored in force, which run tests next. Anything but y or Y leaves rc and
        // code at 0, so the command ends with no deletion and no message.
        force = answer == 'y' || answer == 'Y';
    }

    int formDeleteRequestATHubrex(const std::string &server) {
        deploy::SqlStatement s;
        s.sql("DELETE FROM JQSRV.TAPPLPROPS");
        appendAt(s, {server}, kServerNameMax);
        s.sql(" WHERE GRPID = '5655' AND");
        recordConditions(s);
        return sendChange(call, s, server, "deleting the install record", "deleting the install records", code);
    }

    void deleteOnServers() {
        auto change = [this](const std::string &server) { return formDeleteRequestATHubrex(server); };
        // Works on toChange, so servers where the check found nothing are not sent a deletion.
        changeEachServer(toChange, change, failed, rc, code);
    }

    void constructErrMsg() {
        // Codes 14, 20 and 102 have a form or parameter of their own and return at once. The
        // listed group shares the code below, and a number not known here is reported as 99.
        switch (code) {
        case 0: return;
        case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 11: case 12: case 15: case 16: case 97: case 99:
            break;
        case 14: deploy::writeSpec(call.request, deploy::MessageSpec(14, 'E', 'C')); return;
        case 20: deploy::writeSpec(call.request, deploy::MessageSpec(20, 'E', 'S').param(failure)); return;
        case 102:
            deploy::writeSpec(call.request, deploy::MessageSpec(102, 'E', 'C').constant(kLeastHubRelease));
            return;
        default: code = 99;
        }
        char kind = code == 3 || code == 4 || code == 16 ? 'W' : code == 5 ? 'I' : 'E';
        deploy::MessageSpec spec(code, kind, 'S');
        // Names the servers that failed, as in "A,B"; the others took the deletion.
        if (code == 16) spec.param(joined(failed, ","));
        deploy::writeSpec(call.request, spec);
    }

    // Runs the stages in order, each only while rc is still 0. The trace of collected errors and
    // the message spec come at the end on every path.
    int run(int argc, char **argv) {
        TRC1_FUNCTION();
        if (!loggedIn()) code = 1, rc = 2;
        if (rc == 0) rc = checkHubrexVersion(call, 6, code);
        if (rc == 0) checkArguments(argc, argv);
        if (rc == 0) {
            // Tests the user's texts before any of them is put into a statement. The type is
            // already in upper case and cut at this point.
            std::vector<std::string> values{type, version};
            values.insert(values.end(), named.begin(), named.end());
            if (!carriable(values)) {
                TRC1(TRC1_ERROR, "a value of the command line cannot travel to the hub");
                rc = 8, code = 99;
            }
        }
        if (rc == 0) selectServers();
        if (rc == 0) checkServers();
        if (rc == 0 && !force) displayAndConfirm();
        // force is set here either by -f or by the confirmation just given.
        if (rc == 0 && force) deleteOnServers();
        // The buffer still holds the last statement sent; it is emptied before the message spec is
        // written to the same place.
        deploy::clearBuffer(call.request);
        if (!call.errors.empty())
            writeErrListToLog("The following errors occurred while deleting the install records:", call.errors);
        constructErrMsg();
        return rc;
    }
};

} // namespace

DP_PLUGIN_ENTRY(dropappsetuprecs) {
    (void)responseStatus, (void)responseGiven, (void)sendRequest;
    DropCommand command;
    command.call.params = params;
    command.call.request = request;
    command.call.response = response;
    // The command is marked as processed whatever the result; success or failure shows in the
    // return value and the message spec.
    int rc = command.run(argc, argv);
    *processed = 'Y';
    return rc;
}
