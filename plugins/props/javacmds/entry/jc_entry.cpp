// The entry of one Java command plug-in: JC_KEYWORD calls JC_RUNNER with JC_OPERATION.
#include "dp_plugin.h"
#include "jc_runners.h"

DP_PLUGIN_ENTRY(JC_KEYWORD) {
    return JC_RUNNER(argc, argv, request, response, responseStatus, responseGiven, processed, sendRequest,
                     JC_OPERATION);
}
