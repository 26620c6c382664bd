/*
 * The discovery program driver: writes the discovery program's response file, runs the
 * program, lists the results it left in that file, lets the user pick some and hands the
 * picks to the post-discovery program through its own response file.  Both programs are
 * started directly, without arguments and without a shell; the last discovery and the last
 * post-discovery plug-in of the list decide whether that kind was found.
 */
#ifndef XC_DISCOVERY_H
#define XC_DISCOVERY_H

#include "pxj_string.h"
#include "xc_console.h"
#include "xc_message.h"
#include "xc_model.h"

/* A choice among count results: "q" in any case, one number or comma-separated numbers
 * from 1 to count; the accepted answer comes back in lower case. */
class DiscoveryValidator : public InputValidator {
public:
    explicit DiscoveryValidator(int count) : count(count) {}
    PXJ::String validate(PXJ::String answer, bool isDefault) override;

private:
    void checkPart(const PXJ::String &part) const;
    int count;
};

class DiscoveryDriver {
public:
    DiscoveryDriver(ExtendedAgent *agent, const PXJ::String &instanceName, const char *productCode,
                    const char *platform);
    ~DiscoveryDriver();
    DiscoveryDriver(const DiscoveryDriver &) = delete;
    DiscoveryDriver &operator=(const DiscoveryDriver &) = delete;

    /* true when the post-discovery program ran. */
    bool run();
    void parseRspAndProg(const Plugin &plugin);
    bool checkArch(const Plugin &plugin) const;
    bool invokeDiscovery();

    PXJ::String getRspFile() const { return rspFile; }
    void setRspFile(const PXJ::String &s) { rspFile = s; }
    PXJ::String getPostRspFile() const { return postRspFile; }
    void setPostRspFile(const PXJ::String &s) { postRspFile = s; }
    PXJ::String getDiscoveryProg() const { return discoveryProg; }
    void setDiscoveryProg(const PXJ::String &s) { discoveryProg = s; }
    PXJ::String getPostDiscoveryProg() const { return postDiscoveryProg; }
    void setPostDiscoveryProg(const PXJ::String &s) { postDiscoveryProg = s; }
    bool getFoundDiscovery() const { return foundDiscovery; }
    void setFoundDiscovery(bool b) { foundDiscovery = b; }
    bool getFoundPostDiscovery() const { return foundPostDiscovery; }
    void setFoundPostDiscovery(bool b) { foundPostDiscovery = b; }
    const Plugin &getDiscoveryPlugin() const { return discoveryPlugin; }
    void setDiscoveryPlugin(const Plugin &p) { discoveryPlugin = p; }
    const Plugin &getPostDiscoveryPlugin() const { return postDiscoveryPlugin; }
    void setPostDiscoveryPlugin(const Plugin &p) { postDiscoveryPlugin = p; }
    PXJ::String getBrenlowHome() const { return brenlowHome; }
    void setBrenlowHome(const PXJ::String &s) { brenlowHome = s; }

private:
    bool runProgram(const PXJ::String &program);

    const char *productCode;
    const char *platform;
    ExtendedAgent *agent;
    PXJ::String instanceName;
    Message *message;
    ConsoleInput *input;
    PXJ::String rspFile;
    PXJ::String postRspFile;
    PXJ::String discoveryProg;
    PXJ::String postDiscoveryProg;
    bool foundDiscovery = false;
    bool foundPostDiscovery = false;
    Plugin discoveryPlugin;
    Plugin postDiscoveryPlugin;
    PXJ::String brenlowHome;
};

#endif
