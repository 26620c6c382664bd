// Feeds arbitrary bytes to the data pool: the first lines set NAME=value pairs, the last
// line is resolved and used as a condition item of a chain of conditions that refer to each
// other (a cycle included).
#include "xc_datapool.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    DataPool::map.removeAll();
    size_t pos = 0;
    std::string last;
    while (pos <= input.size()) {
        size_t nl = input.find('\n', pos);
        std::string line = input.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (nl == std::string::npos) {
            last = line;
            break;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            DataPool::setValue(PXJ::String::fromUTF8(line.substr(0, eq)), PXJ::String::fromUTF8(line.substr(eq + 1)));
        pos = nl + 1;
    }
    PXJ::String text = PXJ::String::fromUTF8(last);
    DataPool::resolveString(text);
    ExtendedAgent agent;
    Condition a, b;
    a.setId(PXJ::String("a"));
    b.setId(PXJ::String("b"));
    b.setOP(static_cast<Condition::OP_TYPE>(size % 3));
    ConditionItem item, ref, back;
    item.setName(text);
    item.setValue(PXJ::String::fromUTF8(input.substr(0, 16)));
    ref.setRefCond(PXJ::String("b"));
    back.setRefCond(PXJ::String("a"));
    a.addConditionItem(item);
    a.addConditionItem(ref);
    b.addConditionItem(back);
    b.addConditionItem(item);
    agent.putCondition(&a);
    agent.putCondition(&b);
    DataPool::evalCondition(&a, &agent);
    PXJ::Array<PXJ::String> platforms;
    platforms.append(text);
    DataPool::evalPlatform(text, &platforms);
    return 0;
}
