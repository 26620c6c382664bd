// The least of a console session, for the tests: catalogues, the description's DOM and
// model, the stored instance configuration, the console dialogue and the write of the
// instance configuration file.  Not the tool: it has no modes and no options of its own.
//
//   xc_console_fixture DESCRIPTION PRODUCT_CODE INSTANCE PLATFORM
//
// Ends 0 when the configuration was written; 118 when a catalogue cannot be loaded, 107
// when the description cannot be read, 108 when it cannot be built, 103 when the stored
// configuration cannot be read, 104 when the console
// run failed (the stored file is then unchanged), 114 when the file cannot be written.
#include "pxj_config.h"
#include "pxj_dom.h"
#include "xc_builder.h"
#include "xc_driver.h"
#include "xc_message.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    SVC1_Main(&argc, argv, "xc_console_fixture");
    if (argc != 5) {
        fprintf(stderr, "usage: %s DESCRIPTION PRODUCT_CODE INSTANCE PLATFORM\n", argv[0]);
        return 2;
    }
    const std::string productCode = argv[2], instance = argv[3];
    XcUtil::setConfigPath(PXJ::String(argv[1]));
    try {
        Message::init(PXJ::String(argv[2]));
    } catch (const PXJ::String &why) {
        fprintf(stderr, "%s\n", why.c_str());
        return 118;
    }
    PXJ::DOMParser parser;
    if (!parser.parseFile(PXJ::String(argv[1]))) {
        fprintf(stderr, "%s\n", parser.getErrorMessage().c_str());
        return 107;
    }
    ExtendedAgent agent;
    XcDataBuilder builder(parser.getDocumentElement());
    if (!builder.buildXCExAgent(&agent)) {
        fprintf(stderr, "%s\n", builder.getLastError());
        return 108;
    }
    PXJ::AgentConfig config;
    std::string path;
    // A stored file that cannot be read is left alone: the session would replace it.
    if (PXJ::getConfigFilePath(productCode, instance, path) && access(path.c_str(), F_OK) == 0 &&
        !PXJ::ConfigParser::parseConfig(productCode, instance, &config))
        return 103;
    int rc = 0;
    {
        ConsoleDriver driver(&agent, PXJ::String::fromUTF8(instance), argv[4]);
        if (!driver.run(&config)) rc = 104;
    }
    // Declining the opening question leaves no instance to write.
    if (rc == 0 && config.getInstance(instance) && !PXJ::ConfigWriter().writeConfig(&config, productCode, instance))
        rc = 114;
    Message::deleteInstance();
    NLSConsoleInput::deleteInstance();
    return rc;
}
