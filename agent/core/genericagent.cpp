#include "genericagent.h"

#include "ywn.h"

GenericAgentManager::GenericAgentManager(const char *applName, const char *tableName, AttributeGroupMeta *meta)
    : applName_(applName ? applName : ""), tableName_(tableName ? tableName : ""), meta_(meta) {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Passing to TableManager app <%s> table <%s>\n", applName_.c_str(), tableName_.c_str());
}

GenericAgentManager::~GenericAgentManager() = default;

GenericAgent::GenericAgent(GenericAgentManager *manager) : tableMgr_(manager) {}

GenericAgent::~GenericAgent() = default;
