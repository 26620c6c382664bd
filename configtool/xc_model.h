/*
 * The configuration tool's model of one agent description: extended sections and
 * properties over the deployment library's plain classes, named conditions, plug-in
 * programs with their invocations and response files, custom panels, finish classes and
 * event listeners.
 *
 * Containers of values are created on the first add and absent (null) before it.  Every
 * class copies deeply; an owner deletes what it owns.  The conditions an agent names are
 * not its own: whoever created them keeps them (the builder keeps them for the run), and a
 * copied agent shares them.
 */
#ifndef XC_MODEL_H
#define XC_MODEL_H

#include "pxj_array.h"
#include "pxj_maps.h"
#include "pxj_model.h"
#include "pxj_string.h"

#include <cstdint>
#include <memory>

// Holds an agent description in memory: the agent keeps a chain of sections, each section keeps a
// chain of properties, and plug-ins hang off the agent by value. Sections and properties refer to
// conditions by id text alone; code that needs the verdict resolves the id through the agent's
// getCondition and hands the result to DataPool. The merge and the silent check walk
// getExSections, then getExProperties, following next until it is null. Setters of owned parts
// copy their argument, so build a part fully before handing it over.
class EventListening {
public:
    enum EVENT_TYPE : uint8_t {
        DOCUMENT_EVENT = 0,
        ACTION_EVENT = 1,
        MOUSE_EVENT = 2,
        KEY_EVENT = 3,
        ITEM_EVENT = 4,
        SELECTION_EVENT = 5,
        SECTION_EVENT = 6,
        FOCUS_EVENT = 7,
        NO_EVENT = 0xFF, // no event was given
    };
    PXJ::String getSource() const { return source_; }
    void setSource(const PXJ::String &s) { source_ = s; }
    EVENT_TYPE getEventType() const { return eventType_; }
    void setEventType(EVENT_TYPE t) { eventType_ = t; }
    PXJ::String getListener() const { return listener_; }
    void setListener(const PXJ::String &s) { listener_ = s; }

private:
    PXJ::String source_;
    EVENT_TYPE eventType_ = NO_EVENT;
    PXJ::String listener_;
};

class ParamType {
public:
    PXJ::String getName() const { return name_; }
    void setName(const PXJ::String &s) { name_ = s; }
    PXJ::String getValue() const { return value_; }
    void setValue(const PXJ::String &s) { value_ = s; }

private:
    PXJ::String name_;
    PXJ::String value_;
};

// Plain texts only: nothing here resolves refCond_ to another condition, so the generated copy is
// complete.
class ConditionItem {
public:
    PXJ::String getRefCond() const { return refCond_; }
    void setRefCond(const PXJ::String &s) { refCond_ = s; }
    PXJ::String getName() const { return name_; }
    void setName(const PXJ::String &s) { name_ = s; }
    PXJ::String getValue() const { return value_; }
    void setValue(const PXJ::String &s) { value_ = s; }

private:
    PXJ::String refCond_;
    PXJ::String name_;
    PXJ::String value_;
};

class RspLine {
public:
    PXJ::String getName() const { return name_; }
    void setName(const PXJ::String &s) { name_ = s; }
    PXJ::String getValue() const { return value_; }
    void setValue(const PXJ::String &s) { value_ = s; }

private:
    PXJ::String name_;
    PXJ::String value_;
};

class Program {
public:
    PXJ::String getName() const { return name_; }
    void setName(const PXJ::String &s) { name_ = s; }
    bool isRelative() const { return relative_; }
    void setRelative(bool r) { relative_ = r; }
    PXJ::String getWinext() const { return winext_; }
    void setWinext(const PXJ::String &s) { winext_ = s; }

private:
    PXJ::String name_;
    bool relative_ = true;
    PXJ::String winext_;
};

// The copy operations are written by hand because a unique_ptr member rules out the generated
// ones.
class PathType {
public:
    PathType() = default;
    PathType(const PathType &other);
    PathType &operator=(const PathType &other);
    virtual ~PathType() = default;

    // A null taken here does not become the array after a later addLib, so ask again after adding.
    // The array is const, so additions have to go through addLib.
    const PXJ::Array<PXJ::String> *getLibs() const { return libs_.get(); }
    void addLib(const PXJ::String &lib);

private:
    std::unique_ptr<PXJ::Array<PXJ::String>> libs_;
};

// ExSection keeps both its custom panels and its finish classes as this type. A field added here
// is missing from copies until the hand-written copy constructor and assignment carry it too.
class ClassType {
public:
    ClassType() = default;
    ClassType(const ClassType &other);
    ClassType &operator=(const ClassType &other);
    virtual ~ClassType() = default;

    const PXJ::Array<ParamType> *getParameters() const { return parameters_.get(); }
    void addParameter(const ParamType &p);
    PXJ::String getClassname() const { return classname_; }
    void setClassname(const PXJ::String &s) { classname_ = s; }
    const PathType *getPath() const { return path_.get(); }
    // Builds a plain PathType, so the extra state of a derived object is cut off. The copy is made
    // before the old path is freed, so passing this object's own path works; a pointer from an
    // earlier getPath dangles afterwards.
    void setPath(const PathType &p) { path_ = std::make_unique<PathType>(p); }
    bool getValue() const { return value_; }
    void setValue(bool v) { value_ = v; }
    bool isRemote() const { return remote_; }
    void setRemote(bool r) { remote_ = r; }
    PXJ::String getLabel() const { return label_; }
    void setLabel(const PXJ::String &s) { label_ = s; }

private:
    std::unique_ptr<PXJ::Array<ParamType>> parameters_;
    PXJ::String classname_;
    std::unique_ptr<PathType> path_;
    bool value_ = true;
    bool remote_ = true;
    PXJ::String label_;
};

class Condition {
public:
    enum OP_TYPE : uint8_t { AND = 0, OR = 1, NOT = 2 };

    Condition() = default;
    Condition(const Condition &other);
    Condition &operator=(const Condition &other);
    ~Condition() = default;

    PXJ::String getId() const { return id_; }
    void setId(const PXJ::String &s) { id_ = s; }
    OP_TYPE getOP() const { return op_; }
    void setOP(OP_TYPE op) { op_ = op; }
    void addConditionItem(const ConditionItem &item);
    const PXJ::Array<ConditionItem> *getCondItemList() const { return items_.get(); }

private:
    PXJ::String id_;
    // A condition whose operator is never set is an AND.
    OP_TYPE op_ = AND;
    std::unique_ptr<PXJ::Array<ConditionItem>> items_;
};

// Keeps its program and both parameter lists as separate heap objects, each of which may be null
// on its own. A reader has to test each pointer, not just the first.
class Invoker {
public:
    Invoker() = default;
    Invoker(const Invoker &other);
    Invoker &operator=(const Invoker &other);
    ~Invoker() = default;

    const Program *getProgram() const { return program_.get(); }
    // Replaces the whole program; a pointer from an earlier getProgram is dangling after this
    // call.
    void setProgram(const Program &p) { program_ = std::make_unique<Program>(p); }
    const PXJ::Array<PXJ::String> *getReadParameters() const { return readParameters_.get(); }
    void addReadParameter(const PXJ::String &p);
    const PXJ::Array<PXJ::String> *getWriteParameters() const { return writeParameters_.get(); }
    void addWriteParameter(const PXJ::String &p);
    PXJ::String getMsn() const { return msn_; }
    void setMsn(const PXJ::String &s) { msn_ = s; }

private:
    std::unique_ptr<Program> program_;
    std::unique_ptr<PXJ::Array<PXJ::String>> readParameters_;
    std::unique_ptr<PXJ::Array<PXJ::String>> writeParameters_;
    PXJ::String msn_;
};

class RspFile {
public:
    RspFile() = default;
    RspFile(const RspFile &other);
    RspFile &operator=(const RspFile &other);
    ~RspFile() = default;

    PXJ::String getName() const { return name_; }
    void setName(const PXJ::String &s) { name_ = s; }
    const PXJ::Array<RspLine> *getRspLine() const { return lines_.get(); }
    void addRspLine(const RspLine &line);

private:
    PXJ::String name_;
    std::unique_ptr<PXJ::Array<RspLine>> lines_;
};

// Root of a small ownership tree: the plug-in owns an invoker and a response file, and the invoker
// owns its program. Deleting the plug-in frees them all, so pointers obtained through its getters
// must not outlive it.
class Plugin {
public:
    enum TYPE : uint8_t {
        XAINVOKER = 0,
        READERWRITER = 1,
        INSTDISCOVERY = 2,
        POSTINSTDISCOVERY = 3,
        FIELDDISCOVERY = 4,
        PRECONFIG = 5,
        POSTCONFIG = 6,
        NO_TYPE = 0xFF, // before the builder sets one
    };

    Plugin() = default;
    Plugin(const Plugin &other);
    Plugin &operator=(const Plugin &other);
    ~Plugin() = default;

    const Invoker *getInvoker() const { return invoker_.get(); }
    // Copies the invoker as it is now. If a program is set on the caller's invoker after this
    // call, the plug-in's copy still has none; set the parts first, then call this.
    void setInvoker(const Invoker &i) { invoker_ = std::make_unique<Invoker>(i); }
    const PXJ::Array<PXJ::String> *getArchs() const { return archs_.get(); }
    void addArch(const PXJ::String &arch);
    const RspFile *getRspFile() const { return rspFile_.get(); }
    void setRspFile(const RspFile &f) { rspFile_ = std::make_unique<RspFile>(f); }
    PXJ::String getId() const { return id_; }
    void setId(const PXJ::String &s) { id_ = s; }
    TYPE getType() const { return type_; }
    void setType(TYPE t) { type_ = t; }

private:
    std::unique_ptr<Invoker> invoker_;
    std::unique_ptr<PXJ::Array<PXJ::String>> archs_;
    std::unique_ptr<RspFile> rspFile_;
    PXJ::String id_;
    TYPE type_ = NO_TYPE;
};

// The generated copy constructor is enough because the fields added here are all plain values; an
// owning pointer among them would need a hand-written one. Assignment is deleted, so a property is
// duplicated only by construction, as setKeyExProperty does.
class ExProperty : public PXJ::Property {
public:
    // The type steers the merge and the silent check. PASSWORD values are encrypted before they
    // are written, NUMERIC ones must parse as a number, and RESTRICTED, LIST, CHECKBOX and RADIO
    // ones must equal a listed choice. SEPARATOR, TEXT, TREE and BUTTON are not checked for a
    // value. A new type needs a decision in each of those places.
    enum TYPE : uint8_t {
        STRING = 0,
        NUMERIC = 1,
        PASSWORD = 2,
        RESTRICTED = 3,
        TREE = 4,
        LIST = 5,
        CHECKBOX = 6,
        RADIO = 7,
        BROWSER = 8,
        SEPARATOR = 9,
        BUTTON = 10,
        TEXT = 11,
    };

    ExProperty() = default;
    ExProperty(const ExProperty &other) = default;
    ExProperty &operator=(const ExProperty &) = delete;
    ~ExProperty() override = default;

    // Separate from the base class's getMetaType: the merge skips a property whose meta type is
    // not PROPERTY, whatever this returns.
    TYPE getEType() const { return eType_; }
    void setEType(TYPE t) { eType_ = t; }
    bool isDiscovered() const { return discovered_; }
    void setDiscovered(const bool &b) { discovered_ = b; }
    PXJ::String getCondition() const { return condition_; }
    void setCondition(const PXJ::String &s) { condition_ = s; }
    bool isEditable() const { return editable_; }
    void setEditable(const bool &b) { editable_ = b; }
    bool isEnable() const { return enable_; }
    void setEnable(const bool &b) { enable_ = b; }
    bool isConfirmable() const { return confirmable_; }
    void setConfirmable(const bool &b) { confirmable_ = b; }
    bool isVisible() const { return visible_; }
    void setVisible(const bool &b) { visible_ = b; }
    bool isHelp() const { return help_; }
    void setHelp(const bool &b) { help_ = b; }
    PXJ::String getBrowseType() const { return browseType_; }
    void setBrowseType(const PXJ::String &s) { browseType_ = s; }
    PXJ::String getListModel() const { return listModel_; }
    void setListModel(const PXJ::String &s) { listModel_ = s; }
    PXJ::String getTreeModel() const { return treeModel_; }
    void setTreeModel(const PXJ::String &s) { treeModel_ = s; }
    PXJ::String getTreeNode() const { return treeNode_; }
    void setTreeNode(const PXJ::String &s) { treeNode_ = s; }
    int getWidth() const { return width_; }
    void setWidth(const int &w) { width_ = w; }
    PXJ::String getGroupName() const { return groupName_; }
    void setGroupName(const PXJ::String &s) { groupName_ = s; }
    PXJ::String getPluginId() const { return pluginId_; }
    void setPluginId(const PXJ::String &s) { pluginId_ = s; }
    bool isUIProp() const { return uiProp_; }
    void setUIProp(const bool &b) { uiProp_ = b; }

private:
    // A property left as STRING gets no number or choice test in the silent check, only the test
    // that a required one has a value.
    TYPE eType_ = STRING;
    bool discovered_ = false;
    // The id of a condition, not an expression. Empty means the property applies unconditionally;
    // otherwise the silent check leaves the property out when the condition does not hold.
    PXJ::String condition_;
    bool editable_ = true;
    bool enable_ = true;
    bool confirmable_ = true;
    // The silent check passes over a hidden property, even a required one without a value. The
    // merge does not look at this flag, so a hidden property's default is still written.
    bool visible_ = true;
    bool help_ = false;
    PXJ::String browseType_ = PXJ::String("file");
    PXJ::String listModel_;
    PXJ::String treeModel_;
    PXJ::String treeNode_;
    int width_ = 15;
    PXJ::String groupName_;
    PXJ::String pluginId_;
    bool uiProp_ = false;
};

// One link of a section's property list. Each node owns the next, so deleting a node deletes the
// rest of the chain; left to the generated destructors, that nests one call per node and gets
// deeper with the length of the list.
struct ExPropertyNode {
    std::unique_ptr<ExProperty> property;
    std::unique_ptr<ExPropertyNode> next;
};

// Whether a section is repeatable comes from the base class: the merge takes one with an id label
// as repeatable and makes a configuration section per instance id. Only for those does the merge
// test the section's condition; a section without an id label is added regardless, and its
// condition matters later, in the silent check.
class ExSection : public PXJ::Section {
public:
    ExSection() = default;
    ExSection(const ExSection &other);
    ExSection &operator=(const ExSection &) = delete;
    ~ExSection() override;

    PXJ::String getCondition() const { return condition_; }
    void setCondition(const PXJ::String &s) { condition_ = s; }
    const PXJ::Array<EventListening> *getEventListeners() const { return eventListeners_.get(); }
    void addEventListener(const EventListening &e);
    const PXJ::Array<ClassType> *getCustomPanels() const { return customPanels_.get(); }
    void addCustomPanel(const ClassType &c);
    const PXJ::Array<ClassType> *getFinish() const { return finish_.get(); }
    void addFinish(const ClassType &c);
    // The key property lies outside the list that getExProperties returns. The merge and the
    // silent value check walk the list only, while the look-ups of response-file names also try
    // this one. Code that has to see every property must visit both.
    const ExProperty *getKeyExProperty() const { return keyExProperty_.get(); }
    void setKeyExProperty(const ExProperty &p) { keyExProperty_ = std::make_unique<ExProperty>(p); }
    /* The first node of the property list, null when the section has none. */
    const ExPropertyNode *getExProperties() const { return first_.get(); }
    /* Takes the property over and appends it. */
    void addExProperty(ExProperty *property);

private:
    PXJ::String condition_;
    std::unique_ptr<PXJ::Array<EventListening>> eventListeners_;
    std::unique_ptr<PXJ::Array<ClassType>> customPanels_;
    std::unique_ptr<PXJ::Array<ClassType>> finish_;
    std::unique_ptr<ExProperty> keyExProperty_;
    std::unique_ptr<ExPropertyNode> first_;
    // The tail of the chain that first_ owns, so an append needs no walk. With properties A and B
    // added, first_ is A's node and last_ is B's. A copied section needs its own value, since the
    // source's pointer leads into the source's nodes.
    ExPropertyNode *last_ = nullptr;
};

struct ExSectionNode {
    std::unique_ptr<ExSection> section;
    std::unique_ptr<ExSectionNode> next;
};

// Copying builds separate sections and plug-ins, so pointers taken from the source do not belong
// to the copy. Assignment is deleted, which leaves construction as the only way to copy.
class ExtendedAgent : public PXJ::Agent {
public:
    ExtendedAgent() = default;
    ExtendedAgent(const ExtendedAgent &other);
    ExtendedAgent &operator=(const ExtendedAgent &) = delete;
    ~ExtendedAgent() override;

    const PXJ::NLSText *getProductName() const { return productName_.get(); }
    void setProductName(const PXJ::NLSText &t) { productName_ = std::make_unique<PXJ::NLSText>(t); }
    PXJ::String getVersion() const { return version_; }
    void setVersion(const PXJ::String &s) { version_ = s; }
    PXJ::String getNavigator() const { return navigator_; }
    void setNavigator(const PXJ::String &s) { navigator_ = s; }
    PXJ::String getClasspath() const { return classpath_; }
    void setClasspath(const PXJ::String &s) { classpath_ = s; }
    /* Stores the pointer under the condition's id (not taken over); an empty id stores
     * nothing.  A later condition of the same id replaces the earlier one. */
    void putCondition(Condition *condition);
    // Hands out a modifiable condition from a const agent: a change made through it is also seen
    // by agents copied from this one.
    Condition *getCondition(PXJ::String id) const;
    void addPlugin(const Plugin &p);
    const PXJ::Array<Plugin> *getPlugins() const { return plugins_.get(); }
    // The result belongs to the agent. Do not keep it across addPlugin, as a growing array may
    // move its elements.
    const Plugin *getPlugin(PXJ::String id) const;
    const ExSectionNode *getExSections() const { return first_.get(); }
    /* Takes the section over and appends it. */
    void addExSection(ExSection *section);
    /* The first section of that name, null when none. */
    const ExSection *getExSection(const PXJ::String &name) const;

private:
    std::unique_ptr<PXJ::NLSText> productName_;
    PXJ::String version_;
    PXJ::String navigator_;
    PXJ::String classpath_;
    // Holds bare pointers and must not delete them: a copied agent has the same ones, and freeing
    // them in one would leave the other dangling.
    PXJ::StrPtrMap conditions_;
    std::unique_ptr<PXJ::Array<Plugin>> plugins_;
    std::unique_ptr<ExSectionNode> first_;
    ExSectionNode *last_ = nullptr;
};

#endif
