// showappsetuprecs: lists the install records of named monitoring servers, or of all of
// them, in a basic or a detailed table.
//
//   qvxctl showappsetuprecs [-t TYPE...] [-n SERVER...] [-e] [-d] [-v VERSION]
//
// It changes nothing: login, the hub's version, the hub's dynamic-affinity support, the
// servers, one listing statement per server, the rows found printed as one table.
#include "dp_plugin.h"
#include "dp_spec.h"
#include "ir_common.h"
#include "ywn.h"

#include <string>
#include <vector>

namespace {

using namespace installrecs;

// The working stages in ShowCommand::run are each entered only while rc is 0; rc becomes the exit
// status and code the number of the closing message. listServers sends one SELECT per server
// through formSelectRequestATHubrex, whose rows land in serverCells and move on to cells once the
// whole answer was read; cells then prints as one table. A server that faults, or holds nothing of
// the types asked for, leaves a text in call.errors for the log. Once the servers are known the
// table is printed even if a listing failed; an earlier failure prints none.
constexpr size_t kShowTypeKept = 33;
// The statement carries a type at 32 characters, while the log text of an empty server names it as
// kept, so a 33-character type appears there whole.
constexpr size_t kShowTypeQueried = 32;
constexpr size_t kShowVersionMax = 8;
constexpr size_t kShowServerMax = 33;

struct ShowCommand {
    HubCall call;
    int rc = 0, code = 0;
    std::vector<std::string> types;
    bool errorsOnly = false;
    // 0 or 10. It both switches the details on and counts their columns, so the SELECT list,
    // columns() and the heading ids must grow together.
    int extraColumns = 0;
    std::string version;
    bool versionGiven = false;
    std::vector<std::string> named, servers, found, failedServers;
    std::vector<std::string> serverCells, cells;
    std::string failure; // what went wrong in a look-up of the host's, for codes 20 and 21

    // The cells are a flat list without row marks, so this must equal the number of selected
    // columns: 9, or 19 with the details.
    int columns() const { return 9 + extraColumns; }

    void checkArguments(int argc, char **argv) {
        // The results come back in the order of this option list, so seen[0] is -t and seen[4] is
        // -v; a new option belongs at the end, or the indexes below must change.
        auto seen = scanOptions(argc, argv,
                                {{"-t", "--type", OptionKind::List},
                                 {"-n", "--hubrexname", OptionKind::List},
                                 {"-e", "--errors", OptionKind::Flag},
                                 {"-d", "--details", OptionKind::Flag},
                                 {"-v", "--version", OptionKind::Value}});
        for (const std::string &t : seen[0].values) types.push_back(upperCut(t, kShowTypeKept));
        named = seen[1].values;
        errorsOnly = seen[2].given;
        extraColumns = seen[3].given ? 10 : 0;
        versionGiven = seen[4].given;
        version = cutText(seen[4].value, kShowVersionMax);
    }

    // Status 9 counts as success. Any other nonzero status stops the run and stays the exit
    // status: 8, for example, ends as rc 8 with code 21.
    void checkDynamicAffinitySupport() {
        int st = supportsDynamicAffinitySQL(call.params, call.request, call.response);
        if (st == 4) code = 4;
        else if (st == 7) code = 5;
        // Any other failure of the host's look-up of the hub's name and version is named too.
        else if (st != 0 && st != 9) code = 21, failure = lookupFailure(st);
        rc = st == 9 ? 0 : st;
    }

    void selectServers() {
        if (!named.empty()) {
            rc = validateHubrexName(call, named, servers);
            code = rc == 4 ? 97 : rc == 7 ? 97 : rc == 8 ? 99 : rc == 9 ? 10 : 0;
            return;
        }
        ycx_string_list list{nullptr, 0};
        rc = getAllHubrexName(call.params, call.request, call.response, &list);
        for (int i = 0; rc == 0 && i < list.count; ++i) servers.emplace_back(list.values[i] ? list.values[i] : "");
        freeValuesList(&list.values, list.count);
        // The host's status stays the return value; the message says which look-up failed.
        if (rc != 0) code = 20, failure = lookupFailure(rc);
    }

    // Returns 0 when rows were read into serverCells, 9 for no records, 7 for a fault or an
    // unreadable answer, and 4 or 8 when the statement got no answer; code is set along with every
    // nonzero result.
    int formSelectRequestATHubrex(const std::string &server) {
        deploy::SqlStatement s;
        s.sql("SELECT $NODENAME(), PRODUCT, PRODVER, GRPID, ID, IDVER, SEEDSTATE, STATE, STATUS");
        if (extraColumns)
            s.sql(",  GBLTMSTMP, RESOURCE, ZTBDUP, LSTDATE, LOCFLAG, CATINSTMP, CATINSVER, MANUALINST, CATMFX, CONFIG");
        s.sql(" FROM JQSRV.TAPPLPROPS");
        appendAt(s, {server}, kShowServerMax);
        s.sql(" WHERE GRPID = '5655'");
        // Two types give AND ( PRODUCT = "KUD" OR PRODUCT = "KUX" ). Without the brackets AND
        // would bind first, and the second type would match in other groups too.
        for (size_t i = 0; i < types.size(); ++i)
            s.sql(i == 0 ? " AND ( PRODUCT = " : " OR PRODUCT = ").literal(cutText(types[i], kShowTypeQueried), '"');
        if (!types.empty()) s.sql(" )");
        if (errorsOnly) s.sql(" AND (STATE = 'ME' OR STATE = 'SE')");
        if (versionGiven) s.sql(" AND PRODVER = ").literal(version, '"');
        s.sql(" ORDER BY PRODUCT, GRPID, PRODVER");
        std::string answer;
        Sent sent = send(call, s, answer);
        if (sent != Sent::Answered) return code = sent == Sent::Failed ? 4 : 99, sent == Sent::Failed ? 4 : 8;
        switch (classify(answer)) {
        case Outcome::Rows:
            if (processResponse(answer, columns(), ProductCell::Copy, serverCells) == 0) return 0;
            // Rows that cannot be read are not "no records": the server's answer failed.
            serverCells.clear();
            break;
        case Outcome::Empty:
            code = 3;
            for (const std::string &t : types) call.errors.push_back(t + "::valid Product Code but doesn't contain any install records");
            return 9;
        case Outcome::Fault: break;
        }
        exceptionAt(server);
        code = 5;
        return 7;
    }

    // A server whose answer was a fault or could not be read: named to the user at once, the
    // listing goes on with the other servers and ends as a server exception.
    void exceptionAt(const std::string &server) {
        failedServers.push_back(server);
        call.errors.push_back(server + "::the listing was answered with a server exception or cannot be read");
        // displayMsg takes plain char pointers, so the name is copied into a writable string that
        // lives until the call is over.
        std::string name = cutText(server, kShowServerMax);
        char *parameters[] = {name.data()};
        delete[] displayMsg("006W", parameters, "ycxshowappsetuprecsErr.xml", 1, 1, 1);
    }

    void addOutputDataToBeDisplayed() {
        cells.insert(cells.end(), serverCells.begin(), serverCells.end());
        serverCells.clear();
    }

    void listServers() {
        int result = 0;
        for (const std::string &server : servers) {
            result = formSelectRequestATHubrex(server);
            if (result == 0) {
                found.push_back(server);
                addOutputDataToBeDisplayed();
            }
            if (servers.size() > 1) {
                if (result == 7) continue;
                if (result == 4 || result == 8) {
                    rc = result;
                    break;
                }
                // 11 is a mark used inside this method for a server without records; the code
                // after the loop turns it into 7, 0 or 9.
                if (result == 9) rc = 11;
            }
        }
        if (servers.size() == 1) {
            rc = result;
        } else if (rc == 11 || rc == 0) {
            // A failed server outweighs rows found elsewhere. Otherwise rows on one server clear
            // the code 3 that an empty one left: RT1 empty and RT2 listed end as rc 0 and code 0.
            if (!failedServers.empty()) rc = 7, code = 5;
            else if (rc == 0) return;
            else if (!found.empty()) rc = code = 0;
            else rc = 9, code = 3;
        }
    }

    void displayRecordList() {
        // These follow the order of the SELECT's columns, so 018U stands seventh, over SEEDSTATE.
        std::vector<const char *> ids{"001U", "002U", "003U", "004U", "005U", "006U", "018U", "007U", "008U"};
        if (extraColumns)
            ids.insert(ids.end(), {"009U", "010U", "011U", "012U", "013U", "014U", "015U", "016U", "017U", "019U"});
        installrecs::displayRecordList(ids, cells, 1);
    }

    void constructErrMsg() {
        switch (code) {
        case 0: return;
        case 4: deploy::writeSpec(call.request, deploy::MessageSpec(4, 'E', 'S').constant("hub hubrex")); return;
        case 20: case 21: deploy::writeSpec(call.request, deploy::MessageSpec(code, 'E', 'S').param(failure)); return;
        case 102:
            deploy::writeSpec(call.request, deploy::MessageSpec(102, 'E', 'C').constant(kLeastHubRelease));
            return;
        case 1: case 3: case 5: case 10: case 97: break;
        default: code = 99;
        }
        deploy::writeSpec(call.request, deploy::MessageSpec(code, code == 3 ? 'I' : 'E', 'S'));
    }

    int run(int argc, char **argv) {
        TRC1_FUNCTION();
        if (!loggedIn()) code = 1, rc = 2;
        if (rc == 0) rc = checkHubrexVersion(call, 6, code);
        if (rc == 0) {
            checkArguments(argc, argv);
            std::vector<std::string> values = types;
            values.insert(values.end(), named.begin(), named.end());
            values.push_back(version);
            if (!carriable(values)) {
                TRC1(TRC1_ERROR, "a value of the command line cannot travel to the hub");
                rc = 8, code = 99;
            }
        }
        if (rc == 0) checkDynamicAffinitySupport();
        if (rc == 0) selectServers();
        if (rc == 0) {
            listServers();
            displayRecordList();
        }
        // The closing message goes into this same request buffer, so what earlier stages left
        // there is cleared first.
        deploy::clearBuffer(call.request);
        if (!call.errors.empty()) writeErrListToLog("The following type's are not listed:", call.errors);
        constructErrMsg();
        return rc;
    }
};

} // namespace

DP_PLUGIN_ENTRY(showappsetuprecs) {
    (void)responseStatus, (void)responseGiven, (void)sendRequest;
    ShowCommand command;
    command.call.params = params;
    command.call.request = request;
    command.call.response = response;
    int rc = command.run(argc, argv);
    *processed = 'Y';
    return rc;
}
