/*
 * GenericAgentManager: the framework table manager of one attribute group, owned by the
 * group's AttributeGroupMeta (deleted with it); GenericAgent: the agent's request object on
 * a table, made by its manager.
 *
 * This is the part that the metadata and the row writers use; registration with the
 * framework, request creation and the event fan-out grow on it.
 */
#ifndef AGENT_CORE_GENERICAGENT_H
#define AGENT_CORE_GENERICAGENT_H

#include <string>

class AttributeGroupMeta;

class GenericAgentManager {
public:
    // Keeps the names and the metadata (not owned: the metadata owns the manager).
    GenericAgentManager(const char *applName, const char *tableName, AttributeGroupMeta *meta);
    virtual ~GenericAgentManager();

    GenericAgentManager(const GenericAgentManager &) = delete;
    GenericAgentManager &operator=(const GenericAgentManager &) = delete;

    AttributeGroupMeta *attributeGroupMeta() const { return meta_; }
    const std::string &applName() const { return applName_; }
    const std::string &tableName() const { return tableName_; }

private:
    std::string applName_;
    std::string tableName_;
    AttributeGroupMeta *meta_;
};

class GenericAgent {
public:
    // The creating manager is borrowed; it outlives its requests.
    explicit GenericAgent(GenericAgentManager *manager);
    virtual ~GenericAgent();

    GenericAgent(const GenericAgent &) = delete;
    GenericAgent &operator=(const GenericAgent &) = delete;

    GenericAgentManager *tableMgr() const { return tableMgr_; }

private:
    GenericAgentManager *tableMgr_;
};

#endif
