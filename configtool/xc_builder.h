/*
 * The agent-description builder: turns the DOM of an agent description into the tool's
 * model (buildXCExAgent) or the plain description (buildXCAgent).  A description error
 * is thrown inside as a message text and ends the whole build; the two entries trace it
 * and answer false, keeping what was added before the error.
 *
 * The conditions an extended build creates belong to the process: agents only point at
 * them, and they are released at exit.
 */
#ifndef XC_BUILDER_H
#define XC_BUILDER_H

#include "pxj_dom.h"
#include "pxj_model.h"
#include "xc_model.h"

#include <memory>
#include <string>
#include <vector>

class XcDataBuilder {
public:
    explicit XcDataBuilder(const PXJ::DOMElement *root) : root_(root) {}
    XcDataBuilder(const XcDataBuilder &) = default;
    XcDataBuilder &operator=(const XcDataBuilder &) = default;
    virtual ~XcDataBuilder() = default;

    bool buildXCAgent(PXJ::Agent *agent);
    bool buildXCExAgent(ExtendedAgent *agent);
    /* The message of the description error that ended the last build, empty when none. */
    const char *getLastError() const { return lastError_ ? lastError_ : ""; }

    void getXCElementText(const PXJ::DOMElement *e, PXJ::String &out);
    const PXJ::DOMElement *getXCChildElement(const PXJ::DOMElement *e, const PXJ::String &name);
    void setXCNLSText(const PXJ::DOMElement *e, PXJ::NLSText &text);
    void buildXCDescriptiveLabel(const PXJ::DOMElement *e, PXJ::DescriptiveLabel *label);
    void buildXCConstant(const PXJ::DOMElement *e, PXJ::Constant &constant);
    void buildXCProperty(const PXJ::DOMElement *e, PXJ::Property &property);
    void buildXCExProperty(const PXJ::DOMElement *e, ExProperty &property);
    void setXCPropertyValues(PXJ::Property &property, const PXJ::DOMElement *values);
    void buildXCRepeatableSect(const PXJ::DOMElement *e, PXJ::Section *section);
    PXJ::Section *getXcSection(const PXJ::DOMElement *e);
    void getXcExSection(const PXJ::DOMElement *e, ExSection &section);
    void getXcCondition(const PXJ::DOMElement *e, Condition &condition);
    void getXcConditionItem(const PXJ::DOMElement *e, ConditionItem &item);

    void getXcPlugin(const PXJ::DOMElement *e, Plugin &plugin);
    void getXcInvoker(const PXJ::DOMElement *e, Invoker &invoker);
    void getXcProgram(const PXJ::DOMElement *e, Program &program);
    void getXcRspFile(const PXJ::DOMElement *e, RspFile &file);
    void buildXCClassType(const PXJ::DOMElement *e, ClassType &type);
    void buildXcParamType(const PXJ::DOMElement *e, ParamType &parameter);
    void buildXcPathType(const PXJ::DOMElement *e, PathType &path);
    void buildXCEventListener(const PXJ::DOMElement *e, EventListening &listener);

private:
    void readPlatforms(const PXJ::DOMElement *e, PXJ::Property &property);

    const PXJ::DOMElement *root_;
    const char *lastError_ = nullptr;
};

/* Reads the description file and builds the plain description, or with extended set the
 * extended one (agent must then be an ExtendedAgent).  0, 107 when the file cannot be read
 * or parsed, 108 when the description cannot be built. */
int buildXCXmlData(const PXJ::String &path, PXJ::Agent *agent, bool extended);
// Why the calling thread's last buildXCXmlData failed ("" after a success).
const std::string &xcLastBuildError();

#endif
