/*
 * The four option domains of the MFX option commands:
 *   MFXPropertyDomain         the MFX options of each product type and of the default
 *                             (rows "SEEDDIST": INSTALL_SEED, UPGRADE_SEED, group key SEEDING);
 *   MFXInstallPropertyDomain  the MFX install options (rows "INSTALL": versions, MFX_INSTALL);
 *   SuspendPropertyDomain     the suspension of MFX processing on the hub (row "SUSPEND");
 *   MFXStatusPropertyDomain   the MFX state and status of each hub or remote server
 *                             (rows "MFX_STAT").
 */
#ifndef PROPS_DOMAINS_H
#define PROPS_DOMAINS_H

#include "props_domain.h"

class MFXPropertyDomain : public PropertyDomain {
public:
    MFXPropertyDomain(PropsHost &host, std::vector<std::string> &types, std::vector<std::string> &keyValues,
                      bool details, const std::string &command);
    int addPropertyValues(PropertyChange &change) override;
    int checkArguments(const std::vector<std::string> &args) override;
    bool knowsOption(const std::string &arg) const override;
};

class MFXInstallPropertyDomain : public PropertyDomain {
public:
    MFXInstallPropertyDomain(PropsHost &host, std::vector<std::string> &types, std::vector<std::string> &keyValues,
                             bool details, const std::string &command, const std::string &requiredVersion);
    int addPropertyValues(PropertyChange &change) override;
    int deletePropertyValues(PropertyChange &change) override;
    /* An edit: each "VERSION=FROM/TO" pair replaces FROM (and its I_VER range) by TO; the
     * type DEFAULT first sets the default row's values instead.  An edit naming no type is
     * refused by checkArguments (6). */
    int replacePropertyValues(PropertyChange &change) override;
    int checkArguments(const std::vector<std::string> &args) override;
    bool knowsOption(const std::string &arg) const override;

    void _buildFromToLists(std::vector<std::string> &deleteList, std::vector<std::string> &addList);
    void _addIVERValues();

protected:
    int _loadProperties() override;
    void _displayProperties() override;

private:
    void _init();
    void _displayDefaultSettings();
};

class SuspendPropertyDomain : public PropertyDomain {
public:
    SuspendPropertyDomain(PropsHost &host, std::vector<std::string> &types, std::vector<std::string> &keyValues,
                          bool details, const std::string &command, const std::string &requiredVersion);
    int checkArguments(const std::vector<std::string> &args) override;
    bool knowsOption(const std::string &arg) const override;
    /* 400 without a row or when the hub already is in the requested state. */
    int preValidateChanges() override;
    int _getSuspendState(bool &suspended);
    int loadAndGetSuspendState(bool &suspended);

protected:
    int _loadProperties() override;

private:
    std::string requestedSuspend;
};

class MFXStatusPropertyDomain : public PropertyDomain {
public:
    MFXStatusPropertyDomain(PropsHost &host, std::vector<std::string> &types, std::vector<std::string> &keyValues,
                            bool details, const std::string &command);
    int checkArguments(const std::vector<std::string> &args) override;
    bool knowsOption(const std::string &arg) const override;
    int loadAndGetHubState(std::string &state, std::string &status);
    int _getHubState(std::string &state, std::string &status);

protected:
    int _loadProperties() override;
    void _displayProperties() override;

private:
    bool suspended = false;
};

/* Status 400: the suspension is already as asked, or there is none. */
inline constexpr int kPropsSuspendUnchanged = 400;

#endif
