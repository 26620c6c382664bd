// The agent-description builder: DOM elements to the description model.
#include "xc_builder.h"

#include "xc_util.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>

#include <memory>
#include <vector>

using PXJ::DOMElement;
using PXJ::String;

namespace {

// The conditions of every extended build: agents point at them, the process keeps them.
std::vector<std::unique_ptr<Condition>> &conditionStore() {
    // The vector holds pointers, not Condition objects, because agents keep plain addresses: when
    // the vector grows only the pointers move and the conditions stay where they are.
    static std::vector<std::unique_ptr<Condition>> store;
    return store;
}

// Gives null when the attribute is absent. Callers rely on that to tell a missing attribute from
// an empty one.
const String *attr(const DOMElement *e, const char *name) { return e->getAttribute(String(name)); }

// Any text but "true" counts as false, so a misspelt flag switches the setting off instead of
// failing the build.
bool flagOf(const String &text) { return text == String("true"); }

// The element children of e in document order.
std::vector<const DOMElement *> elementChildren(const DOMElement *e) {
    // Children that are not elements, for which asElement gives null, are left out. The pointers
    // belong to the document and are valid only as long as it is.
    std::vector<const DOMElement *> out;
    for (const auto &child : e->children())
        if (const DOMElement *ce = child->asElement()) out.push_back(ce);
    return out;
}

bool named(const DOMElement *e, const char *name) { return e->getTagName() == String(name); }

// Gives null both for a missing item and for a node that is no element, so an empty list needs no
// check of its own at the caller.
const DOMElement *elementAt(const PXJ::DOMNodeList &list, int i) {
    PXJ::DOMNode *n = list.item(i);
    return n ? n->asElement() : nullptr;
}

// Pairs a word of the XML with the number that is cast to the matching enum of the model. The
// numbers must agree with those enums, since the casts check nothing.
struct TypeName {
    const char *text;
    int code;
};

constexpr TypeName kPropertyTypes[] = {{"numeric", 1}, {"password", 2}, {"restricted", 3}};
constexpr TypeName kExPropertyTypes[] = {{"numeric", 1}, {"password", 2}, {"restricted", 3}, {"tree", 4},
                                         {"list", 5},    {"checkbox", 6}, {"radio", 7},      {"browser", 8},
                                         {"separator", 9}, {"button", 10}, {"text", 11}};
// The code 0 is a real type here (xainvoker), as it is for documentEvent in the next table.
// Lookups in these two tables therefore pass -1 as the sign for an unknown word.
constexpr TypeName kPluginTypes[] = {{"readerwriter", 1},   {"instdiscovery", 2}, {"postinstdiscovery", 3},
                                     {"fielddiscovery", 4}, {"preconfig", 5},     {"postconfig", 6},
                                     {"xainvoker", 0}};
constexpr TypeName kEventTypes[] = {{"actionEvent", 1},  {"mouseEvent", 2},     {"keyEvent", 3},
                                    {"itemEvent", 4},    {"selectionEvent", 5}, {"sectionEvent", 6},
                                    {"focusEvent", 7},   {"documentEvent", 0}};

// Returns the code of the first matching entry, or otherwise when there is none. With
// kPropertyTypes and otherwise 0, "restricted" gives 3 and "tree" gives 0; with kPluginTypes and
// otherwise -1, "xainvoker" gives 0 and an unknown word -1.
template <size_t N> int codeOf(const TypeName (&table)[N], const String &text, int otherwise) {
    for (const TypeName &t : table)
        if (text == String(t.text)) return t.code;
    return otherwise;
}

} // namespace

// Leaves out as it was when there is no element or the element yields no text, so callers pass a
// fresh String and read an empty result as "nothing given".
void XcDataBuilder::getXCElementText(const DOMElement *e, String &out) {
    if (!e) return;
    String text;
    if (e->getElementText(text)) out = text.trim();
}

// Takes the first match of the tag-name lookup and ignores further ones. Null means that there is
// none, or that e itself was null.
const DOMElement *XcDataBuilder::getXCChildElement(const DOMElement *e, const String &name) {
    if (!e) return nullptr;
    return elementAt(e->getElementsByTagName(name), 0);
}

// Sets both parts of the text every time e is given: without text the default becomes empty, and
// without msgKey the key does, so nothing of an earlier value remains.
void XcDataBuilder::setXCNLSText(const DOMElement *e, PXJ::NLSText &text) {
    if (!e) return;
    String def;
    getXCElementText(e, def);
    text.setDefaultText(def);
    const String *key = attr(e, "msgKey");
    text.setMsgKey(key ? *key : String());
}

// Label and description are both optional. One that is missing leaves that part of the object as
// it was, and no error is raised.
void XcDataBuilder::buildXCDescriptiveLabel(const DOMElement *e, PXJ::DescriptiveLabel *label) {
    if (!e || !label) return;
    if (const DOMElement *l = getXCChildElement(e, String("label"))) {
        PXJ::NLSText t;
        setXCNLSText(l, t);
        label->setLabel(t);
    }
    if (const DOMElement *d = getXCChildElement(e, String("description"))) {
        PXJ::NLSText t;
        setXCNLSText(d, t);
        label->setDescription(t);
    }
}

// Both attributes are checked before the constant is touched, so a refused element leaves it
// unchanged. As in the other builders, the error is thrown as a string literal and caught in
// buildXCExAgent or buildXCAgent.
void XcDataBuilder::buildXCConstant(const DOMElement *e, PXJ::Constant &constant) {
    if (!e) return;
    const String *name = attr(e, "name");
    if (!name) throw "<constant> requires the attribute name";
    const String *value = attr(e, "value");
    if (!value) throw "<constant> requires the attribute value";
    constant.setName(*name);
    constant.setValue(*value);
}

void XcDataBuilder::readPlatforms(const DOMElement *e, PXJ::Property &property) {
    const DOMElement *platforms = getXCChildElement(e, String("platforms"));
    // Without a platforms element nothing is added to the property's list, and that is no error.
    if (!platforms) return;
    for (const DOMElement *arch : elementChildren(platforms)) {
        if (!named(arch, "arch")) continue;
        const String *name = attr(arch, "name");
        if (!name) throw "<arch> requires the attribute name";
        property.addSupportedPlatforms(*name);
    }
}

// Builds the plain property, where name and type must be present. An unknown type word is accepted
// and becomes code 0, while a missing type attribute ends the build.
void XcDataBuilder::buildXCProperty(const DOMElement *e, PXJ::Property &property) {
    if (!e) return;
    buildXCDescriptiveLabel(e, &property);
    const String *name = attr(e, "name");
    if (!name) throw "<property> requires the attribute name";
    property.setName(*name);
    const String *type = attr(e, "type");
    if (!type) throw "<property> requires the attribute type";
    property.setType(static_cast<PXJ::Property::TYPE>(codeOf(kPropertyTypes, *type, 0)));
    // An empty required or defaultValue is treated like a missing one here, so the property keeps
    // its own default.
    if (const String *req = attr(e, "required"); req && !req->isEmpty()) property.setIsRequired(flagOf(*req));
    if (const String *dv = attr(e, "defaultValue"); dv && !dv->isEmpty()) property.setDefaultValue(*dv);
    if (const DOMElement *values = getXCChildElement(e, String("values"))) setXCPropertyValues(property, values);
    readPlatforms(e, property);
}

// The extended counterpart of buildXCProperty, with the longer type table and the attributes for
// the user interface. A setter for an optional attribute is called only when that attribute is
// present, so the defaults of ExProperty hold for the rest.
void XcDataBuilder::buildXCExProperty(const DOMElement *e, ExProperty &p) {
    if (!e) return;
    buildXCDescriptiveLabel(e, &p);
    const String *name = attr(e, "name");
    if (!name) throw "<property> requires the attribute name";
    p.setName(*name);
    if (const String *a = attr(e, "discovered")) p.setDiscovered(flagOf(*a));
    if (const String *a = attr(e, "editable")) p.setEditable(flagOf(*a));
    if (const String *a = attr(e, "enable")) p.setEnable(flagOf(*a));
    if (const String *a = attr(e, "confirmable")) p.setConfirmable(flagOf(*a));
    if (const String *a = attr(e, "visible")) p.setVisible(flagOf(*a));
    if (const String *a = attr(e, "help")) p.setHelp(flagOf(*a));
    if (const String *a = attr(e, "condition")) p.setCondition(*a);
    if (const String *a = attr(e, "browseType")) p.setBrowseType(*a);
    if (const String *a = attr(e, "listModel")) p.setListModel(*a);
    if (const String *a = attr(e, "treeModel")) p.setTreeModel(*a);
    if (const String *a = attr(e, "treeNode")) p.setTreeNode(*a);
    if (const String *a = attr(e, "groupName")) p.setGroupName(*a);
    if (const String *a = attr(e, "width")) {
        int width = 0;
        // A width that cannot be converted to a number is passed over, and the property keeps the
        // width it had.
        if (a->convertToInt(width)) p.setWidth(width);
    }
    if (const String *a = attr(e, "pluginid")) p.setPluginId(*a);
    const String *type = attr(e, "type");
    if (!type) throw "<property> requires the attribute type";
    // Goes through setEType with the extended codes, so "tree" is stored as 4 here, whereas the
    // plain table knows no such word and would give 0.
    p.setEType(static_cast<ExProperty::TYPE>(codeOf(kExPropertyTypes, *type, 0)));
    // Unlike in buildXCProperty, an empty attribute is applied too: required="" sets the flag to
    // false and defaultValue="" sets an empty default.
    if (const String *a = attr(e, "required")) p.setIsRequired(flagOf(*a));
    if (const String *a = attr(e, "defaultValue")) p.setDefaultValue(*a);
    if (const DOMElement *values = getXCChildElement(e, String("values"))) setXCPropertyValues(p, values);
    readPlatforms(e, p);
}

// Reads the choices of a property in document order. Every value element must carry a name and a
// label, and the first one without them ends the whole build; the values before it have been added
// to the property by then.
void XcDataBuilder::setXCPropertyValues(PXJ::Property &property, const DOMElement *values) {
    if (!values) return;
    int nodes = values->getChildren().getLength();
    if (nodes == 0) throw "<values> needs <value> elements";
    if (nodes < 2) throw "<values> needs at least two <value> elements";
    for (const DOMElement *v : elementChildren(values)) {
        if (!named(v, "value")) continue;
        const String *name = attr(v, "name");
        if (!name) throw "<value> requires the attribute name";
        PXJ::Value value;
        value.setName(*name);
        const DOMElement *label = getXCChildElement(v, String("label"));
        if (!label) throw "<value> requires element named <label>";
        PXJ::NLSText t;
        setXCNLSText(label, t);
        value.setLabel(t);
        property.addRestrictedValue(value);
    }
}

// Fills the parts of a section that can occur several times. sectionLabel and idLabel are
// required, idDescription is optional. The section is written to as the elements are read, so a
// missing idLabel is found only after the section label has been set.
void XcDataBuilder::buildXCRepeatableSect(const DOMElement *e, PXJ::Section *section) {
    if (!e || !section) return;
    const DOMElement *sectionLabel = getXCChildElement(e, String("sectionLabel"));
    if (!sectionLabel) throw "<repeatable> requires element <sectionLabel>";
    if (const String *o = attr(e, "override")) section->setRepeatableOverride(*o);
    PXJ::NLSText t;
    setXCNLSText(sectionLabel, t);
    section->setSectionLabel(t);
    const DOMElement *idLabel = getXCChildElement(e, String("idLabel"));
    if (!idLabel) throw "<repeatable> requires element <idLabel>";
    PXJ::NLSText id;
    setXCNLSText(idLabel, id);
    section->setIdLabel(id);
    if (const DOMElement *idDescription = getXCChildElement(e, String("idDescription"))) {
        PXJ::NLSText d;
        setXCNLSText(idDescription, d);
        section->setIdDescription(d);
    }
}

// Returns a new section that the caller must take over, or null for a null element. The unique_ptr
// frees the half-built section when one of the nested builders throws, and release hands it out
// only after all children were read.
PXJ::Section *XcDataBuilder::getXcSection(const DOMElement *e) {
    if (!e) return nullptr;
    auto section = std::make_unique<PXJ::Section>();
    const String *name = attr(e, "name");
    if (!name) throw "<section> requires the attribute name";
    section->setName(*name);
    buildXCDescriptiveLabel(e, section.get());
    for (const DOMElement *c : elementChildren(e)) {
        if (named(c, "constant")) {
            PXJ::Constant k;
            buildXCConstant(c, k);
            section->addConstant(k);
        } else if (named(c, "property")) {
            PXJ::Property p;
            buildXCProperty(c, p);
            section->addProperty(p);
        } else if (named(c, "keyProperty")) {
            PXJ::Property p;
            buildXCProperty(c, p);
            section->setKeyProperty(p);
            const String *a = attr(c, "allowDefaultInstance");
            // Set in both cases, so a key property without allowDefaultInstance switches the
            // default instance off explicitly.
            section->setSupportsDefaultInstance(a && flagOf(*a));
        } else if (named(c, "label")) {
            PXJ::NLSText t;
            setXCNLSText(c, t);
            // buildXCRepeatableSect sets the same section label from its sectionLabel. When a
            // section has both a label and a repeatable child, the later one in the document wins.
            section->setSectionLabel(t);
        } else if (named(c, "repeatable")) {
            buildXCRepeatableSect(c, section.get());
        }
    }
    return section.release();
}

// Fills a section owned by the caller, in contrast to getXcSection, which makes its own. Children
// are handled in document order, which is thus the order in which properties, listeners and panels
// are added. Tags without a branch are skipped without an error.
void XcDataBuilder::getXcExSection(const DOMElement *e, ExSection &section) {
    if (!e) return;
    const String *name = attr(e, "name");
    if (!name) throw "<section> requires the attribute name";
    section.setName(*name);
    if (const String *c = attr(e, "condition")) section.setCondition(*c);
    buildXCDescriptiveLabel(e, &section);
    for (const DOMElement *c : elementChildren(e)) {
        if (named(c, "constant")) {
            PXJ::Constant k;
            buildXCConstant(c, k);
            section.addConstant(k);
        } else if (named(c, "property") || named(c, "uiproperty")) {
            auto p = std::make_unique<ExProperty>();
            buildXCExProperty(c, *p);
            // Both tags are built the same way; this mark is the only thing that sets a uiproperty
            // apart from a property.
            if (named(c, "uiproperty")) p->setUIProp(true);
            // The section receives a plain pointer. The unique_ptr is there so that the property
            // is freed if buildXCExProperty throws before this point.
            section.addExProperty(p.release());
        } else if (named(c, "keyProperty")) {
            ExProperty p;
            buildXCExProperty(c, p);
            section.setKeyExProperty(p);
            const String *a = attr(c, "allowDefaultInstance");
            section.setSupportsDefaultInstance(a && flagOf(*a));
        } else if (named(c, "label")) {
            PXJ::NLSText t;
            setXCNLSText(c, t);
            section.setSectionLabel(t);
        } else if (named(c, "repeatable")) {
            buildXCRepeatableSect(c, &section);
        } else if (named(c, "event_listening")) {
            EventListening l;
            buildXCEventListener(c, l);
            section.addEventListener(l);
        } else if (named(c, "custompanel")) {
            ClassType t;
            buildXCClassType(c, t);
            section.addCustomPanel(t);
        } else if (named(c, "finish")) {
            ClassType t;
            buildXCClassType(c, t);
            section.addFinish(t);
        }
    }
}

void XcDataBuilder::getXcCondition(const DOMElement *e, Condition &condition) {
    if (!e) return;
    const String *id = attr(e, "ID");
    if (!id) throw "<condition> requires the attribute ID";
    condition.setId(*id);
    // Without an op attribute the items are joined by AND. An op that is present must be one of
    // the three words exactly; even an empty one ends the build.
    Condition::OP_TYPE op = Condition::AND;
    if (const String *o = attr(e, "op")) {
        if (*o == String("OR"))
            op = Condition::OR;
        else if (*o == String("NOT"))
            op = Condition::NOT;
        else if (*o == String("AND"))
            op = Condition::AND;
        else
            throw "invalid <condition> attribute op type, only support AND, NOT, OR.";
    }
    condition.setOP(op);
    // Every element child becomes an item whatever its tag, so any new kind of child under
    // condition would need a test here.
    for (const DOMElement *c : elementChildren(e)) {
        ConditionItem item;
        getXcConditionItem(c, item);
        condition.addConditionItem(item);
    }
}

// All three attributes are optional and nothing checks that one is given, so a child without them
// still adds an item with its defaults.
void XcDataBuilder::getXcConditionItem(const DOMElement *e, ConditionItem &item) {
    if (!e) return;
    if (const String *a = attr(e, "name")) item.setName(*a);
    if (const String *a = attr(e, "value")) item.setValue(*a);
    if (const String *a = attr(e, "refcond")) item.setRefCond(*a);
}

// Needs an id and a ptype out of kPluginTypes. Here, unlike with property types, an unknown word
// ends the build, because the word decides what kind of plug-in this is.
void XcDataBuilder::getXcPlugin(const DOMElement *e, Plugin &plugin) {
    if (!e) return;
    const String *id = attr(e, "id");
    if (!id) throw "<plugin> requires the attribute id";
    plugin.setId(*id);
    const String *ptype = attr(e, "ptype");
    if (!ptype) throw "<plugin> requires the attribute ptype";
    int code = codeOf(kPluginTypes, *ptype, -1);
    if (code < 0) throw "<plugin>'s attribute ptype is invalid";
    plugin.setType(static_cast<Plugin::TYPE>(code));
    for (const DOMElement *c : elementChildren(e)) {
        if (named(c, "invocation")) {
            Invoker inv;
            getXcInvoker(c, inv);
            plugin.setInvoker(inv);
        } else if (named(c, "platforms")) {
            for (const DOMElement *arch : elementChildren(c)) {
                // Other tags inside platforms are passed over, but an arch without a name ends the
                // build.
                if (!named(arch, "arch")) continue;
                const String *name = attr(arch, "name");
                if (!name) throw "<arch> requires the attribute name";
                plugin.addArch(*name);
            }
        } else if (named(c, "rspfile")) {
            RspFile f;
            getXcRspFile(c, f);
            plugin.setRspFile(f);
        }
    }
}

void XcDataBuilder::getXcInvoker(const DOMElement *e, Invoker &invoker) {
    if (!e) return;
    for (const DOMElement *c : elementChildren(e)) {
        // Handled before the text is read because a program carries its data in attributes:
        // without text of its own it would be dropped by the empty-text check below.
        if (named(c, "program")) {
            Program p;
            getXcProgram(c, p);
            invoker.setProgram(p);
            continue;
        }
        String text;
        getXCElementText(c, text);
        // An empty parameter is left out, not passed as an empty argument, so the parameters after
        // it move up: with "a", "" and "b" the invoker gets two, "a" and "b".
        if (text.isEmpty()) continue;
        if (named(c, "readparameter"))
            invoker.addReadParameter(text);
        else if (named(c, "writeparameter"))
            invoker.addWriteParameter(text);
        else if (named(c, "msn"))
            invoker.setMsn(text);
    }
}

void XcDataBuilder::getXcProgram(const DOMElement *e, Program &program) {
    if (!e) return;
    if (const String *a = attr(e, "name")) program.setName(*a);
    if (const String *a = attr(e, "relative")) program.setRelative(flagOf(*a));
    if (const String *a = attr(e, "winext")) program.setWinext(*a);
}

// The lines are added in document order. A line without name or value is still added, with that
// part left at its default.
void XcDataBuilder::getXcRspFile(const DOMElement *e, RspFile &file) {
    if (!e) return;
    if (const String *a = attr(e, "name")) file.setName(*a);
    for (const DOMElement *c : elementChildren(e)) {
        if (!named(c, "line")) continue;
        RspLine line;
        if (const String *a = attr(c, "name")) line.setName(*a);
        if (const String *a = attr(c, "value")) line.setValue(*a);
        file.addRspLine(line);
    }
}

// Shared by the custompanel and finish elements of a section. Nothing is required here, but a
// parameter with an empty name or value ends the build through buildXcParamType.
void XcDataBuilder::buildXCClassType(const DOMElement *e, ClassType &type) {
    if (!e) return;
    if (const String *a = attr(e, "label")) type.setLabel(*a);
    if (const String *a = attr(e, "value")) type.setValue(flagOf(*a));
    if (const String *a = attr(e, "isRemote")) type.setRemote(flagOf(*a));
    for (const DOMElement *c : elementChildren(e)) {
        if (named(c, "parameter")) {
            ParamType p;
            buildXcParamType(c, p);
            type.addParameter(p);
        } else if (named(c, "classname")) {
            String text;
            getXCElementText(c, text);
            // Set even when the element has no text, in which case the class name becomes empty.
            type.setClassname(text);
        } else if (named(c, "path")) {
            PathType p;
            buildXcPathType(c, p);
            type.setPath(p);
        }
    }
}

void XcDataBuilder::buildXcParamType(const DOMElement *e, ParamType &parameter) {
    if (!e) return;
    for (const DOMElement *c : elementChildren(e)) {
        String text;
        getXCElementText(c, text);
        if (named(c, "name")) {
            // Only an empty element is refused. A parameter with no name or value element at all
            // passes, because the check runs when such a child is met.
            if (text.isEmpty()) throw "<parameter> requires attribute name.";
            parameter.setName(text);
        } else if (named(c, "value")) {
            if (text.isEmpty()) throw "<parameter> requires attribute value.";
            parameter.setValue(text);
        }
    }
}

void XcDataBuilder::buildXcPathType(const DOMElement *e, PathType &path) {
    if (!e) return;
    for (const DOMElement *c : elementChildren(e)) {
        if (!named(c, "lib")) continue;
        String text;
        getXCElementText(c, text);
        // Empty lib entries are dropped, so the path holds only entries with text.
        if (!text.isEmpty()) path.addLib(text);
    }
}

// The three children treat empty text differently: an empty source or event is ignored, while an
// empty listener ends the build. A listener element that is absent altogether is not noticed here.
void XcDataBuilder::buildXCEventListener(const DOMElement *e, EventListening &listener) {
    if (!e) return;
    for (const DOMElement *c : elementChildren(e)) {
        String text;
        getXCElementText(c, text);
        if (named(c, "source")) {
            if (!text.isEmpty()) listener.setSource(text);
        } else if (named(c, "listener")) {
            if (text.isEmpty()) throw "<listener> eventListening requires listener.";
            listener.setListener(text);
        } else if (named(c, "event")) {
            if (text.isEmpty()) continue;
            // -1 marks the unknown word, since 0 is the code of documentEvent and must be let
            // through.
            int code = codeOf(kEventTypes, text, -1);
            if (code < 0) throw "<event> invalid event type found.";
            listener.setEventType(static_cast<EventListening::EVENT_TYPE>(code));
        }
    }
}

// Builds the whole extended agent from the root and returns false at the first violation, with the
// reason in lastError_. The agent is filled step by step and not rolled back, so after a failure
// it may hold part of the description and should not be used.
bool XcDataBuilder::buildXCExAgent(ExtendedAgent *agent) {
    TRC1_FUNCTION();
    lastError_ = nullptr;
    if (!root_ || !agent) return false;
    try {
        PXJ::DOMNodeList ids = root_->getElementsByTagName(String("id"));
        if (ids.getLength() == 0) throw "Document root requires element <id>";
        if (ids.getLength() > 1) throw "Document root requires exactly one element <id>";
        String id;
        getXCElementText(elementAt(ids, 0), id);
        agent->setId(id);

        PXJ::DOMNodeList pd = root_->getElementsByTagName(String("productDescription"));
        // The optional texts are taken only when the element occurs exactly once; with none or
        // several the agent keeps its own value, and the build goes on.
        if (pd.getLength() == 1) {
            PXJ::NLSText t;
            setXCNLSText(elementAt(pd, 0), t);
            agent->setDescription(t);
        }
        PXJ::DOMNodeList pn = root_->getElementsByTagName(String("productName"));
        if (pn.getLength() == 1) {
            PXJ::NLSText t;
            setXCNLSText(elementAt(pn, 0), t);
            agent->setProductName(t);
        }
        PXJ::DOMNodeList version = root_->getElementsByTagName(String("version"));
        // No version element means "2.0". With two or more, neither this default nor any of the
        // given values is set.
        if (version.getLength() == 0) {
            agent->setVersion(String("2.0"));
        } else if (version.getLength() == 1) {
            String v;
            getXCElementText(elementAt(version, 0), v);
            agent->setVersion(v);
        }
        PXJ::DOMNodeList nav = root_->getElementsByTagName(String("navigator"));
        if (nav.getLength() == 1) {
            String v;
            getXCElementText(elementAt(nav, 0), v);
            agent->setNavigator(v);
        }
        PXJ::DOMNodeList cp = root_->getElementsByTagName(String("classpath"));
        if (cp.getLength() == 1) {
            String v;
            getXCElementText(elementAt(cp, 0), v);
            agent->setClasspath(v);
        }
        PXJ::DOMNodeList conditions = root_->getElementsByTagName(String("condition"));
        for (int i = 0; i < conditions.getLength(); ++i) {
            auto condition = std::make_unique<Condition>();
            getXcCondition(elementAt(conditions, i), *condition);
            // Stored first and handed to the agent afterwards, so the agent gets the address of a
            // condition that already has its lasting owner. Conditions stored before a later
            // failure remain in the store.
            conditionStore().push_back(std::move(condition));
            agent->putCondition(conditionStore().back().get());
        }
        PXJ::DOMNodeList sections = root_->getElementsByTagName(String("section"));
        for (int i = 0; i < sections.getLength(); ++i) {
            auto section = std::make_unique<ExSection>();
            getXcExSection(elementAt(sections, i), *section);
            // The agent receives the section as a plain pointer. Until then the unique_ptr frees
            // it if getXcExSection throws.
            agent->addExSection(section.release());
        }
        if (const DOMElement *plugins = getXCChildElement(root_, String("plugins"))) {
            // The search starts at the first plugins element and not at the root, so a plugin tag
            // outside it is not read.
            PXJ::DOMNodeList list = plugins->getElementsByTagName(String("plugin"));
            for (int i = 0; i < list.getLength(); ++i) {
                Plugin p;
                getXcPlugin(elementAt(list, i), p);
                agent->addPlugin(p);
            }
        }
    } catch (const char *why) {
        // The pointer can be kept after the handler ends because the builders throw string
        // literals, which live as long as the process. An error text built at run time would not
        // allow this.
        lastError_ = why;
        TRC1(TRC1_ERROR, "XML does not conform to AgentConfig.xsd schema: %s", why);
        return false;
    }
    return true;
}

// The plain counterpart of buildXCExAgent: it reads the id, the description and the sections only,
// and leaves conditions, plug-ins and the version element alone.
bool XcDataBuilder::buildXCAgent(PXJ::Agent *agent) {
    TRC1_FUNCTION();
    lastError_ = nullptr;
    if (!root_ || !agent) return false;
    try {
        PXJ::DOMNodeList ids = root_->getElementsByTagName(String("id"));
        if (ids.getLength() != 1) throw "Document root requires exactly one element <id>";
        String id;
        getXCElementText(elementAt(ids, 0), id);
        agent->setId(id);
        PXJ::DOMNodeList pd = root_->getElementsByTagName(String("productDescription"));
        if (pd.getLength() == 1) {
            PXJ::NLSText t;
            setXCNLSText(elementAt(pd, 0), t);
            agent->setDescription(t);
        }
        PXJ::DOMNodeList sections = root_->getElementsByTagName(String("section"));
        // getXcSection gives up ownership with its return value, and the pointer goes straight to
        // the agent. If a later section fails, the earlier ones are already in the agent.
        for (int i = 0; i < sections.getLength(); ++i) agent->addSection(getXcSection(elementAt(sections, i)));
    } catch (const char *why) {
        lastError_ = why;
        TRC1(TRC1_ERROR, "XML does not conform to AgentConfig.xsd schema: %s", why);
        return false;
    }
    return true;
}

namespace {
// Why the last build of a description failed, for the tool's one-line message.
thread_local std::string lastBuildError;
} // namespace

// The reference is to the calling thread's own text, which the next buildXCXmlData in that thread
// clears. Copy it if it must last longer, and ask from the thread that ran the build.
const std::string &xcLastBuildError() { return lastBuildError; }

// Reads, parses and builds in that order. Returns 107 when the file cannot be read, is empty or is
// not well-formed XML, 108 when it is XML but no valid description, and 0 on success. The reason
// for a failure is kept for xcLastBuildError.
int buildXCXmlData(const String &path, PXJ::Agent *agent, bool extended) {
    TRC1_FUNCTION();
    std::string p = path.c_str();
    lastBuildError.clear();
    TRC1(TRC1_DETAIL, "Parsing file: %s", p.c_str());
    char *buffer = nullptr;
    int rc = XcUtil::readRspFile(p.c_str(), &buffer);
    // The missing buffer, not rc, is the sign of failure. An rc of 0 without a buffer stands for
    // an empty file, and any other rc is taken as a system error number for strerror.
    if (!buffer) {
        TRC1(TRC1_ERROR, "Error reading file: %s. Error: %s", p.c_str(), rc ? strerror(rc) : "the file is empty");
        lastBuildError = rc ? strerror(rc) : "the file is empty";
        return 107;
    }
    std::string text(buffer);
    // The buffer is released with free as soon as its text is copied, so the returns below have
    // nothing to clean up.
    free(buffer);
    PXJ::DOMParser parser;
    if (!parser.parse(text)) {
        TRC1(TRC1_ERROR, "Error parsing xml: %s", parser.getErrorMessage().c_str());
        lastBuildError = std::string("it is not well-formed XML: ") + parser.getErrorMessage().c_str();
        return 107;
    }
    // The builder works on the parser's document element. The parser is declared first and so is
    // destroyed after the builder.
    XcDataBuilder builder(parser.getDocumentElement());
    bool built = false;
    if (extended) {
        // The extended build needs the fuller type behind the Agent pointer. For any other agent
        // the cast gives null, and nothing is built.
        auto *ex = dynamic_cast<ExtendedAgent *>(agent);
        built = ex && builder.buildXCExAgent(ex);
    } else {
        built = builder.buildXCAgent(agent);
    }
    if (!built) lastBuildError = std::string("it is no configuration description: ") + builder.getLastError();
    return built ? 0 : 108;
}
