// wipeappprimestate: resets the seed state of the install records of one application type,
// version and id version on named monitoring servers ('I' or 'E' become 'M').
//
//   qvxctl wipeappprimestate -t TYPE -v VERSION -i IDVERSION -n SERVER... [-f]
//
// Stages: login, the hub's version, the options, the named servers, a check on each server,
// the records shown and a confirmation (unless -f), the change on each server that had
// records, and one message spec.
#include "dp_plugin.h"
#include "dp_spec.h"
#include "ir_common.h"
#include "ywn.h"

#include <string>
#include <vector>

namespace {

using namespace installrecs;

constexpr const char kWipeCatalogue[] = "ycxwipeappprimestateErr.xml";
constexpr size_t kWipeTypeMax = 33;

struct WipeCommand {
    HubCall call;
    // rc is what the command returns, and code picks the message in constructErrMsg, where 0 means
    // none. With rc nonzero and code still 0, the command fails without a message.
    int rc = 0, code = 0;
    std::string type, version, idVersion;
    bool force = false;
    std::vector<std::string> named, valid, toChange, failed;
    std::vector<std::string> cells;

    void checkArguments(int argc, char **argv) {
        auto seen = scanOptions(argc, argv,
                                {{"-t", "--type", OptionKind::Value},
                                 {"-n", "--hubrexname", OptionKind::List},
                                 {"-f", "--force", OptionKind::Flag},
                                 {"-v", "--version", OptionKind::Value},
                                 {"-i", "--idver", OptionKind::Value}});
        // The indexes into seen follow the order of the option table above, so an option put in
        // the middle of that table shifts the ones after it.
        type = upperCut(seen[0].value, kWipeTypeMax);
        named = seen[1].values;
        force = seen[2].given;
        version = seen[3].value;
        idVersion = seen[4].value;
        // Failure is assumed, and the first missing option decides the message: without -v and -n,
        // code becomes 7 for the version and the missing servers are not mentioned.
        rc = 1;
        if (!seen[0].given || type.empty()) code = 6;
        else if (!seen[3].given || version.empty()) code = 7;
        else if (!seen[4].given || idVersion.empty()) code = 13;
        else if (named.empty()) code = 17;
        else rc = 0;
    }

    // PRODUCT, PRODVER and IDVER of the command's record kind.
    void recordConditions(deploy::SqlStatement &s) const {
        s.sql(" PRODUCT = ").literal(type, '"').sql(" AND PRODVER = ").literal(version, '"');
        s.sql(" AND IDVER = ").literal(idVersion, '"');
    }

    int formSelectRequestATHubrex(const std::string &server) {
        deploy::SqlStatement s;
        s.sql("SELECT PRODUCT, PRODVER FROM JQSRV.TAPPLPROPS");
        appendAt(s, {server}, kServerNameMax);
        s.sql(" WHERE");
        recordConditions(s);
        s.sql(" AND GRPID = '5655' AND ID = 'HVS' AND (SEEDSTATE = 'I' OR SEEDSTATE = 'E')");
        std::string answer;
        Sent sent = send(call, s, answer);
        // The comma operator sets code first and returns the second value: a Failed send gives
        // code 14 and returns 4, any other unanswered one gives code 99 and returns 8.
        if (sent != Sent::Answered) return code = sent == Sent::Failed ? 14 : 99, sent == Sent::Failed ? 4 : 8;
        switch (classify(answer)) {
        case Outcome::Rows: return 0;
        case Outcome::Empty: code = 3; return 9;
        case Outcome::Fault: break;
        }
        code = 97;
        return 7;
    }

    // With several servers, one without matching records is no failure as long as another has
    // some. If A gives 0 and B gives 9, rc goes to 11, and since toChange holds A, both rc and
    // code return to 0. If both give 9, rc becomes 9 and code 3.
    void checkServers() {
        int result = 0;
        for (const std::string &server : valid) {
            result = formSelectRequestATHubrex(server);
            if (result == 0) toChange.push_back(server);
            if (valid.size() > 1) {
                // A status of 4, 7 or 8 ends the loop and stays in rc, so no server is changed
                // when one of several could not be checked.
                if (result == 7 || result == 4 || result == 8) {
                    rc = result;
                    break;
                }
                if (result == 9) rc = 11;
            }
        }
        if (valid.size() == 1) {
            rc = result;
        } else if (rc == 11) {
            if (!toChange.empty()) rc = code = 0;
            else rc = 9, code = 3;
        }
    }

    int formSelectRequestATHubrexForDisplay() {
        if (toChange.empty()) return 0;
        deploy::SqlStatement s;
        // One statement asks the servers in toChange together. It has no condition on SEEDSTATE,
        // so matching records in other seed states are listed too.
        s.sql("SELECT $NODENAME(), PRODUCT, PRODVER, ID, IDVER, SEEDSTATE, STATE, STATUS FROM JQSRV.TAPPLPROPS");
        appendAt(s, toChange, kServerNameMax);
        s.sql(" WHERE");
        recordConditions(s);
        s.sql(" AND GRPID = '5655' AND ID = 'HVS'");
        std::string answer;
        Sent sent = send(call, s, answer);
        if (sent != Sent::Answered) return code = sent == Sent::Failed ? 14 : 99, sent == Sent::Failed ? 4 : 8;
        switch (classify(answer)) {
        case Outcome::Rows: return processResponse(answer, 8, ProductCell::DropFirstOfThree, cells);
        case Outcome::Empty: code = 4; return 9;
        case Outcome::Fault: break;
        }
        code = 97;
        return 7;
    }

    void displayAndConfirm() {
        rc = formSelectRequestATHubrexForDisplay();
        if (rc != 0) return;
        delete[] displayMsg("009I", nullptr, kWipeCatalogue, 1, 0, 1);
        // One heading for each of the eight columns that processResponse was told to expect; the
        // headings, that number and the SELECT list have to change together.
        displayRecordList({"001U", "002U", "003U", "005U", "006U", "018U", "007U", "008U"}, cells, 1);
        char answer = getUserReq(nullptr, kWipeCatalogue, "010I");
        // The answer is kept in force, which run() tests next: anything but y or Y leaves it
        // false, and the command ends with rc 0, no change and no message.
        force = answer == 'y' || answer == 'Y';
    }

    int formClearSeedStateRequestATHubrex(const std::string &server) {
        deploy::SqlStatement s;
        s.sql("UPDATE JQSRV.TAPPLPROPS");
        appendAt(s, {server}, kServerNameMax);
        s.sql(" SET SEEDSTATE='M' WHERE GRPID = '5655' AND");
        recordConditions(s);
        s.sql(" AND ID = 'HVS'");
        return sendChange(call, s, server, "resetting the seed state", "resetting the seed state", code);
    }

    void changeServers() {
        auto change = [this](const std::string &server) { return formClearSeedStateRequestATHubrex(server); };
        changeEachServer(toChange, change, failed, rc, code);
    }

    void constructErrMsg() {
        switch (code) {
        case 0: return;
        case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 13: case 15: case 16: case 17: case 97: case 99:
            break;
        case 14: deploy::writeSpec(call.request, deploy::MessageSpec(14, 'E', 'C')); return;
        case 102:
            deploy::writeSpec(call.request, deploy::MessageSpec(102, 'E', 'C').constant(kLeastHubRelease));
            return;
        // A code without a case of its own, for example 42, is reported as 99, so the spec does
        // not carry a number this switch doesn't list.
        default: code = 99;
        }
        char kind = code == 3 || code == 4 || code == 16 ? 'W' : code == 5 ? 'I' : 'E';
        deploy::MessageSpec spec(code, kind, 'S');
        if (code == 16) spec.param(joined(failed, ","));
        deploy::writeSpec(call.request, spec);
    }

    int run(int argc, char **argv) {
        TRC1_FUNCTION();
        if (!loggedIn()) code = 1, rc = 2;
        if (rc == 0) rc = checkHubrexVersion(call, 3, code);
        if (rc == 0) checkArguments(argc, argv);
        if (rc == 0) {
            std::vector<std::string> values{type, version, idVersion};
            values.insert(values.end(), named.begin(), named.end());
            // This check has to stay ahead of validateHubrexName and the SQL stages, which use
            // these values.
            if (!carriable(values)) {
                TRC1(TRC1_ERROR, "a value of the command line cannot travel to the hub");
                rc = 8, code = 99;
            }
        }
        if (rc == 0) {
            rc = validateHubrexName(call, named, valid);
            code = rc == 4 ? 14 : rc == 7 ? 97 : rc == 8 ? 99 : rc == 9 ? 8 : 0;
        }
        if (rc == 0) checkServers();
        if (rc == 0 && !force) displayAndConfirm();
        if (rc == 0 && force) changeServers();
        // Emptied before constructErrMsg, which writes nothing for code 0 and so leaves the buffer
        // empty after a success.
        deploy::clearBuffer(call.request);
        if (!call.errors.empty())
            writeErrListToLog("The following errors occurred while resetting the seed state:", call.errors);
        constructErrMsg();
        return rc;
    }
};

} // namespace

DP_PLUGIN_ENTRY(wipeappprimestate) {
    (void)responseStatus, (void)responseGiven, (void)sendRequest;
    WipeCommand command;
    command.call.params = params;
    command.call.request = request;
    command.call.response = response;
    int rc = command.run(argc, argv);
    *processed = 'Y';
    return rc;
}
