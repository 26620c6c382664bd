// Feeds arbitrary bytes as a silent response file, plain and as an external one, and merges
// the entries into an instance of a description with plain, password and repeatable sections.
#include "fuzz_scratch.h"
#include "pxj_config.h"
#include "pxj_dom.h"
#include "xc_builder.h"
#include "xc_datapool.h"
#include "xc_rsp.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
// Initialisation parses a fixed description once and builds the shared agent from it; every run
// then reads its input against that same agent. A run writes the response file once and reads it
// twice, first plain and then external, each time into a new entry list and a new configuration. A
// pass that reads successfully goes on to the merge and to serialising the result.
std::string path;
ExtendedAgent *agent = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    path = fuzzscratch::file("silent.rsp");
    // Static storage keeps the parsed document alive as long as the agent built from it.
    static PXJ::DOMParser parser;
    parser.parse("<agent><id>07</id><productName>P</productName>"
                 "<condition ID='c'><item name='$(M)' value='on'/></condition>"
                 "<section name='A'><property name='K' type='string' defaultValue='d'/>"
                 "<property name='PW' type='password'/></section>"
                 "<section name='R' condition='c'><repeatable><sectionLabel>R</sectionLabel><idLabel>I</idLabel>"
                 "</repeatable><property name='port' type='numeric' defaultValue='1'/></section>"
                 "<section name='E'><repeatable><sectionLabel>E</sectionLabel><idLabel>I</idLabel></repeatable>"
                 "</section></agent>");
    agent = new ExtendedAgent();
    XcDataBuilder(parser.getDocumentElement()).buildXCExAgent(agent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    for (bool external : {false, true}) {
        // The pool is global, so values left by the plain pass or an earlier input would otherwise
        // carry over into this one.
        DataPool::map.removeAll();
        ConfigRspMetaDataList list;
        if (getResFileData(path.c_str(), &list, "07", external) != 0) continue;
        PXJ::AgentConfig config;
        compareXCAgentCfgData(agent, PXJ::String("inst"), &config, &list);
        std::string stream;
        PXJ::ConfigWriter().writeStream(&config, stream);
    }
    return 0;
}
