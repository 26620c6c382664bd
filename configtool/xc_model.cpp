// The configuration tool's description model: deep copies, lists and look-ups.
#include "xc_model.h"

namespace {

// Gives the description model deep copies and ordered lists. The types own their parts through
// unique_ptr, so copy constructors and assignments clone each part with copyOf, and the add
// methods create a list when its first element arrives. Sections and their properties hang in
// singly linked chains that own their nodes, with last_ pointing at the tail for appending.
// Look-ups return pointers into the owning object, which callers must not delete.
template <class T> std::unique_ptr<T> copyOf(const std::unique_ptr<T> &p) {
    return p ? std::make_unique<T>(*p) : nullptr;
}

// Creates the array on first use, so a null array means that nothing was added, and readers have
// to test for it.
template <class T> void appendTo(std::unique_ptr<PXJ::Array<T>> &array, const T &value) {
    if (!array) array = std::make_unique<PXJ::Array<T>>();
    array->append(value);
}

// A long chain is released node by node, not by a recursion as deep as the chain.
template <class Node> void releaseChain(std::unique_ptr<Node> &first) {
    while (first) first = std::move(first->next);
}

} // namespace

PathType::PathType(const PathType &other) : libs_(copyOf(other.libs_)) {}
PathType &PathType::operator=(const PathType &other) {
    // The clone is finished before the old list is released, so a failed allocation leaves libs_
    // as it was.
    if (this != &other) libs_ = copyOf(other.libs_);
    return *this;
}
void PathType::addLib(const PXJ::String &lib) { appendTo(libs_, lib); }

ClassType::ClassType(const ClassType &other)
    : parameters_(copyOf(other.parameters_)), classname_(other.classname_), path_(copyOf(other.path_)),
      value_(other.value_), remote_(other.remote_), label_(other.label_) {}
// Members are copied one by one here and in the copy constructor, so a new field has to be added
// in both places or copies lose it.
ClassType &ClassType::operator=(const ClassType &other) {
    if (this == &other) return *this;
    parameters_ = copyOf(other.parameters_);
    classname_ = other.classname_;
    path_ = copyOf(other.path_);
    value_ = other.value_;
    remote_ = other.remote_;
    label_ = other.label_;
    return *this;
}
void ClassType::addParameter(const ParamType &p) { appendTo(parameters_, p); }

// A condition without items keeps a null list in the copy, not an empty one.
Condition::Condition(const Condition &other) : id_(other.id_), op_(other.op_), items_(copyOf(other.items_)) {}
Condition &Condition::operator=(const Condition &other) {
    if (this == &other) return *this;
    id_ = other.id_;
    op_ = other.op_;
    items_ = copyOf(other.items_);
    return *this;
}
void Condition::addConditionItem(const ConditionItem &item) { appendTo(items_, item); }

// Null parameter lists stay null in the copy, so a copied invoker still gets the default switch in
// XainvokerDriver::parseProg.
Invoker::Invoker(const Invoker &other)
    : program_(copyOf(other.program_)), readParameters_(copyOf(other.readParameters_)),
      writeParameters_(copyOf(other.writeParameters_)), msn_(other.msn_) {}
Invoker &Invoker::operator=(const Invoker &other) {
    if (this == &other) return *this;
    program_ = copyOf(other.program_);
    readParameters_ = copyOf(other.readParameters_);
    writeParameters_ = copyOf(other.writeParameters_);
    msn_ = other.msn_;
    return *this;
}
// The first read parameter displaces the default "-g" in XainvokerDriver::parseProg; the first
// write parameter does the same to "-p".
void Invoker::addReadParameter(const PXJ::String &p) { appendTo(readParameters_, p); }
void Invoker::addWriteParameter(const PXJ::String &p) { appendTo(writeParameters_, p); }

RspFile::RspFile(const RspFile &other) : name_(other.name_), lines_(copyOf(other.lines_)) {}
RspFile &RspFile::operator=(const RspFile &other) {
    if (this == &other) return *this;
    name_ = other.name_;
    lines_ = copyOf(other.lines_);
    return *this;
}
void RspFile::addRspLine(const RspLine &line) { appendTo(lines_, line); }

Plugin::Plugin(const Plugin &other)
    : invoker_(copyOf(other.invoker_)), archs_(copyOf(other.archs_)), rspFile_(copyOf(other.rspFile_)),
      id_(other.id_), type_(other.type_) {}
// XainvokerDriver::run relies on this to keep its own plug-in, with invoker, platforms and
// response file cloned.
Plugin &Plugin::operator=(const Plugin &other) {
    if (this == &other) return *this;
    invoker_ = copyOf(other.invoker_);
    archs_ = copyOf(other.archs_);
    rspFile_ = copyOf(other.rspFile_);
    id_ = other.id_;
    type_ = other.type_;
    return *this;
}
// Narrows the match: without entries a plug-in suits every platform, but after adding "unix" it no
// longer suits a code such as "winnt".
void Plugin::addArch(const PXJ::String &arch) { appendTo(archs_, arch); }

ExSection::ExSection(const ExSection &other)
    : PXJ::Section(other), condition_(other.condition_), eventListeners_(copyOf(other.eventListeners_)),
      customPanels_(copyOf(other.customPanels_)), finish_(copyOf(other.finish_)),
      keyExProperty_(copyOf(other.keyExProperty_)) {
    // The chain is rebuilt with new properties in the original order, so neither section owns a
    // node of the other.
    for (const ExPropertyNode *n = other.first_.get(); n; n = n->next.get())
        addExProperty(new ExProperty(*n->property));
}

// Empties the chain before first_ itself is destroyed; otherwise each node's destructor would call
// the next one's.
ExSection::~ExSection() { releaseChain(first_); }

void ExSection::addEventListener(const EventListening &e) { appendTo(eventListeners_, e); }
void ExSection::addCustomPanel(const ClassType &c) { appendTo(customPanels_, c); }
void ExSection::addFinish(const ClassType &c) { appendTo(finish_, c); }

// Takes ownership of the property, so the caller must allocate it with new, must not delete it and
// must not add it twice. Null is ignored.
void ExSection::addExProperty(ExProperty *property) {
    if (!property) return;
    auto node = std::make_unique<ExPropertyNode>();
    node->property.reset(property);
    // Remembered before the move, which leaves node null.
    ExPropertyNode *raw = node.get();
    // An empty chain has no tail to link to, so the first node goes into first_; later ones are
    // linked behind last_ without walking the chain.
    if (!first_)
        first_ = std::move(node);
    else
        last_->next = std::move(node);
    last_ = raw;
}

ExtendedAgent::ExtendedAgent(const ExtendedAgent &other)
    : PXJ::Agent(other), productName_(copyOf(other.productName_)), version_(other.version_),
      navigator_(other.navigator_), classpath_(other.classpath_), conditions_(other.conditions_),
      plugins_(copyOf(other.plugins_)) {
    // As with properties in a section, each section is cloned, and its own copy constructor clones
    // the properties below it.
    for (const ExSectionNode *n = other.first_.get(); n; n = n->next.get())
        addExSection(new ExSection(*n->section));
}

ExtendedAgent::~ExtendedAgent() { releaseChain(first_); }

// Null or an empty id is ignored. The id is read once as the key, so changing it afterwards does
// not move the entry.
void ExtendedAgent::putCondition(Condition *condition) {
    if (!condition) return;
    PXJ::String id = condition->getId();
    if (id.isEmpty()) return;
    conditions_.put(id, condition);
}

// The cast is valid because putCondition stores nothing but Condition pointers in this map.
Condition *ExtendedAgent::getCondition(PXJ::String id) const { return static_cast<Condition *>(conditions_.get(id)); }

void ExtendedAgent::addPlugin(const Plugin &p) { appendTo(plugins_, p); }

// With duplicate ids the plug-in added first is returned. The pointer refers into the agent's own
// array, so it must not outlive the agent.
const Plugin *ExtendedAgent::getPlugin(PXJ::String id) const {
    if (!plugins_) return nullptr;
    for (unsigned i = 0; i < plugins_->getSize(); ++i)
        if ((*plugins_)[i].getId().compare(id) == 0) return &(*plugins_)[i];
    return nullptr;
}

// Takes ownership under the same terms as addExProperty.
void ExtendedAgent::addExSection(ExSection *section) {
    if (!section) return;
    auto node = std::make_unique<ExSectionNode>();
    node->section.reset(section);
    ExSectionNode *raw = node.get();
    if (!first_)
        first_ = std::move(node);
    else
        last_->next = std::move(node);
    last_ = raw;
}

// Walks the sections in the order they were added, so of two with the same name the earlier one is
// found. Null means no match.
const ExSection *ExtendedAgent::getExSection(const PXJ::String &name) const {
    for (const ExSectionNode *n = first_.get(); n; n = n->next.get())
        if (n->section->getName() == name) return n->section.get();
    return nullptr;
}
