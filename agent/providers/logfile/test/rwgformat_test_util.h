// A configuration for the .fmt reader's tests and fuzz target: the formats in the order added.
#ifndef AGENT_PROVIDERS_LOGFILE_TEST_RWGFORMAT_TEST_UTIL_H
#define AGENT_PROVIDERS_LOGFILE_TEST_RWGFORMAT_TEST_UTIL_H

#include "rwgformat.h"

#include <cstring>
#include <memory>
#include <vector>

class CollectedFormats : public RWGFormatSink {
public:
    RWGFormatNode *getFormat(const char *className) override {
        for (auto &node : nodes)
            if (strcmp(node->getEvrexClass(), className) == 0) return node.get();
        return nullptr;
    }
    void addFormat(RWGFormatNode *node) override { nodes.emplace_back(node); }
    bool configFilesAreUTF8() override { return true; }
    int getCodepage() override { return 1208; }

    std::vector<std::unique_ptr<RWGFormatNode>> nodes;
};

#endif
