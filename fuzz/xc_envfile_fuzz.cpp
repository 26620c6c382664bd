// Feeds arbitrary bytes as an agent's environment file: read into the configuration, one
// value changed and one added, and rewritten in place.
#include "fuzz_scratch.h"
#include "pxj_config.h"
#include "xc_envfile.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
// Initialisation writes one small fixed description and remembers both paths, so it has to run
// before the first input. Each run truncates the environment file, loads it through the translator
// into a fresh configuration, edits section S of the instance and writes the result back over the
// same file. Only the two paths are carried from run to run in memory.
std::string env, xml;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    std::string base = fuzzscratch::file("instance");
    env = base + ".env";
    xml = base + ".xml";
    FILE *f = fopen(xml.c_str(), "wb");
    if (f) {
        fputs("<agent><id>07</id><section name='S'><property name='K' type='string'/>"
              "<property name='D' type='string'/></section><section name='T'><property name='D' type='string'/>"
              "</section></agent>",
              f);
        fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(env.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    KeyValueTranslator t(PXJ::String(env.c_str()), PXJ::String(xml.c_str()), PXJ::String("inst"));
    PXJ::AgentConfig config;
    if (!t.readFile(&config)) return 0;
    PXJ::ConfigSection *s = config.addInstance("inst")->addSection("S");
    // K is declared in the description and NEW is not, so the rewrite meets both kinds of key.
    s->writeEntry("K", "changed");
    s->writeEntry("NEW", "added");
    t.writeFile(&config);
    return 0;
}
