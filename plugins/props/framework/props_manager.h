/*
 * The controller of one MFX option command: checks the login and the hub's version, creates
 * the command's domain, reads its options, runs the stages the entry asks for and turns every
 * status into the one message spec the host renders.
 */
#ifndef PROPS_MANAGER_H
#define PROPS_MANAGER_H

#include "props_domain.h"

#include <memory>
#include <string>
#include <vector>

/* Statuses of the manager beside the domains': no login, a hub too old for the command. */
inline constexpr int kPropsNoLogin = 2;
inline constexpr int kPropsHubTooOld = 3;

class PropertyManager {
public:
    PropertyManager(PropsHost &host, const std::vector<std::string> &args);

    int status() const { return statusValue; }
    bool statusOK() const { return statusValue == 0; }
    void setStatus(int status, int message) {
        statusValue = status;
        errorCode = message;
    }
    int messageNumber() const { return errorCode; }
    bool hasKeyValues() const { return !keyValues.empty(); }
    bool isDefaultRequest() const { return domain && domain->isDefaultRequest(); }
    bool actionConfirmed(const std::string &file, const std::string &id) {
        return domain && domain->actionConfirmed(file, id);
    }
    PropertyDomain *propertyDomain() { return domain.get(); }

    int loadProperties();
    int listDomain();
    int addOptions();
    int deleteOptions();
    int replaceOptions();
    int preValidateChanges();
    int save();
    void displayProperties() {
        if (domain) domain->displayProperties();
    }
    void deleteAllRows() {
        if (domain) domain->deleteAllRows();
    }
    /* The final message spec, fitted to a buffer of capacity bytes (its NUL included). */
    std::string getStatusMessage(size_t capacity) const;

    /* The minimum hub version of a command; empty for one the table does not hold. */
    static std::string commandVersion(const std::string &command);
    static int _mapStatusToErrCode(int status);

private:
    void _checkHubrexVersion();
    void _allocateDomain();
    void _checkArguments();
    // The command line read without the hub: an option the command does not know, a value
    // holding a control character.  false with the status and message set.
    bool _refuseArguments();
    const std::string &keyword() const { return argVector.size() > 1 ? argVector[1] : empty_; }

    PropsHost &host;
    int statusValue = 8;
    int errorCode = 0;
    std::vector<std::string> messageParams;
    std::vector<std::string> argVector;
    std::vector<std::string> types;
    std::vector<std::string> keyValues;
    bool details = false;
    std::unique_ptr<PropertyDomain> domain;
    std::string requiredVersion;
    std::string refusedArgument; // the option (message 50) or the value (message 55) refused
    std::string empty_;
};

#endif
