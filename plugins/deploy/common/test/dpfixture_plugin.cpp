// The deployment helpers' test plug-in "dpfixture", built as every plug-in is:
//   spec A B C      finishes with "010I@S@3@" and the three values through the spec writer
//   long            a spec the host's buffer cannot hold: "099E@S", 8
//   confirm         confirmCommandExection: "001I@S@1@" and its answer
//   remove SUBJECT  getRemoveOrUninstallReq: "001I@S@1@" and its answer (0 as "none")
#include "dp_messages.h"
#include "dp_plugin.h"
#include "dp_spec.h"

#include <string>

DP_PLUGIN_ENTRY(dpfixture) {
    (void)response, (void)responseStatus, (void)responseGiven, (void)sendRequest, (void)params;
    *processed = 'Y';
    deploy::clearBuffer(request);
    std::string what = argc > 2 ? argv[2] : "";
    if (what == "spec" && argc == 6) {
        deploy::writeSpec(request, deploy::MessageSpec(10, 'I', 'S').param(argv[3]).param(argv[4]).param(argv[5]));
        return 0;
    }
    if (what == "long") return deploy::writeSpec(request, deploy::MessageSpec(10, 'I', 'S').param(std::string(70000, 'x'))) ? 0 : 8;
    if (what == "confirm") {
        int yes = confirmCommandExection("011I", "ycxdpfixtureErr.xml");
        deploy::writeSpec(request, deploy::MessageSpec(1, 'I', 'S').param(std::to_string(yes)));
        return 0;
    }
    if (what == "remove" && argc == 4) {
        char c = getRemoveOrUninstallReq(argv[3], "ycxdpfixtureErr.xml", "012I");
        deploy::writeSpec(request, deploy::MessageSpec(1, 'I', 'S').param(c ? std::string(1, c) : "none"));
        return 0;
    }
    deploy::writeSpec(request, "099E@S");
    return 8;
}
