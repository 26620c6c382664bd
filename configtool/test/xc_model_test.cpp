// Tests of the description model: defaults, look-ups and deep copies (run under ASan with
// leak checks, so every copy and release is checked too).
#include "xc_model.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using PXJ::String;

// Builds description objects by hand and checks their defaults, look-ups, copies and release. The
// helper returns a raw pointer whose ownership passes to the section it is added to, as it does
// for an ExSection given to an agent. Plugins, invokers and panels are handed over as objects and
// read back through pointers that are null while nothing is set. The copy tests destroy the source
// before reading the copy, so any part still shared shows up as a use of freed memory.
ExProperty *property(const char *name) {
    auto *p = new ExProperty();
    p->setName(String(name));
    return p;
}

TEST(XcModel, NewExPropertyDefaults) {
    ExProperty p;
    EXPECT_EQ(p.getBrowseType(), String("file"));
    EXPECT_EQ(p.getWidth(), 15);
    EXPECT_TRUE(p.isVisible());
    EXPECT_TRUE(p.isEnable());
    EXPECT_TRUE(p.isEditable());
    EXPECT_TRUE(p.isConfirmable());
    EXPECT_FALSE(p.isHelp());
    EXPECT_FALSE(p.isDiscovered());
    EXPECT_FALSE(p.isUIProp());
    EXPECT_EQ(p.getMetaType(), 2);
    EventListening e;
    EXPECT_EQ(e.getEventType(), EventListening::NO_EVENT);
    Program prog;
    EXPECT_TRUE(prog.isRelative());
    ClassType c;
    EXPECT_TRUE(c.getValue());
    EXPECT_TRUE(c.isRemote());
    // An unset part is reported as a null pointer, not as an empty object, so callers must test
    // for it.
    EXPECT_EQ(c.getPath(), nullptr);
}

TEST(XcModel, ConditionsAreStoredByNonEmptyId) {
    ExtendedAgent agent;
    // The agent keeps just the addresses of these locals and must not delete them. They are also
    // destroyed before the agent, so its destructor may not touch them.
    Condition empty, a, a2;
    a.setId(String("A"));
    a2.setId(String("A"));
    // An empty id is not stored, so a look-up with an empty string finds nothing.
    agent.putCondition(&empty);
    EXPECT_EQ(agent.getCondition(String("")), nullptr);
    EXPECT_EQ(agent.getCondition(String("B")), nullptr);
    agent.putCondition(&a);
    EXPECT_EQ(agent.getCondition(String("A")), &a);
    agent.putCondition(&a2); // a later one of the same id replaces the earlier
    EXPECT_EQ(agent.getCondition(String("A")), &a2);
    // A null pointer is ignored.
    agent.putCondition(nullptr);

    // A copy shares the conditions; deleting it leaves them usable through the original.
    auto copy = std::make_unique<ExtendedAgent>(agent);
    EXPECT_EQ(copy->getCondition(String("A")), &a2);
    // If the copy released the shared conditions, the next look-up would read a dead object.
    copy.reset();
    EXPECT_EQ(agent.getCondition(String("A"))->getId(), String("A"));
}

TEST(XcModel, PluginsAndSectionsAreFoundFirstInOrder) {
    ExtendedAgent agent;
    EXPECT_EQ(agent.getPlugin(String("x")), nullptr);
    EXPECT_EQ(agent.getPlugins(), nullptr);
    // Both plugins get the id "x" but differ in type, which is how the test tells which one the
    // look-up returned.
    Plugin p1, p2;
    p1.setId(String("x"));
    p1.setType(Plugin::XAINVOKER);
    p2.setId(String("x"));
    p2.setType(Plugin::POSTCONFIG);
    agent.addPlugin(p1);
    agent.addPlugin(p2);
    ASSERT_NE(agent.getPlugin(String("x")), nullptr);
    EXPECT_EQ(agent.getPlugin(String("x"))->getType(), Plugin::XAINVOKER);
    EXPECT_EQ(agent.getPlugin(String("y")), nullptr);

    EXPECT_EQ(agent.getExSections(), nullptr);
    // The repeated S shows that sections of one name are all kept, in order, while a look-up
    // returns the earliest.
    for (const char *n : {"S", "T", "S"}) {
        auto *s = new ExSection();
        s->setName(String(n));
        s->setCondition(String(n) + String("c"));
        // The agent takes over the new section; deleting it here as well would free it twice.
        agent.addExSection(s);
    }
    agent.addExSection(nullptr);
    // Compares addresses, because both sections named S would pass a comparison of names.
    EXPECT_EQ(agent.getExSection(String("S")), agent.getExSections()->section.get());
    EXPECT_EQ(agent.getExSection(String("T"))->getName(), String("T"));
    EXPECT_EQ(agent.getExSection(String("U")), nullptr);
    int count = 0;
    for (const ExSectionNode *n = agent.getExSections(); n; n = n->next.get()) ++count;
    // Three nodes remain after four calls: the null section adds no empty node.
    EXPECT_EQ(count, 3);
}

TEST(XcModel, PluginAssignmentReplacesOwnedParts) {
    // "with" carries a response file, an invoker and a platform; "without" has none of them, so
    // assigning it shows whether old parts are dropped.
    Plugin with, without;
    RspFile f;
    f.setName(String("r.txt"));
    RspLine line;
    line.setName(String("k"));
    f.addRspLine(line);
    with.setRspFile(f);
    Invoker inv;
    Program prog;
    prog.setName(String("prog"));
    inv.setProgram(prog);
    inv.addReadParameter(String("r1"));
    with.setInvoker(inv);
    with.addArch(String("lx8"));
    without.setId(String("w"));
    Plugin target(with);
    EXPECT_EQ(target.getRspFile()->getName(), String("r.txt"));
    // The target owns parts that the source lacks. They must be released and reported as null, not
    // left over from the previous value.
    target = without;
    EXPECT_EQ(target.getRspFile(), nullptr);
    EXPECT_EQ(target.getInvoker(), nullptr);
    EXPECT_EQ(target.getArchs(), nullptr);
    EXPECT_EQ(target.getId(), String("w"));
    target = with;
    // Self-assignment must not free the parts before copying them; the three checks below would
    // then read freed memory.
    target = target;
    EXPECT_EQ((*target.getRspFile()->getRspLine())[0].getName(), String("k"));
    EXPECT_EQ(target.getInvoker()->getProgram()->getName(), String("prog"));
    EXPECT_EQ((*target.getInvoker()->getReadParameters())[0], String("r1"));
}

TEST(XcModel, SectionCopiesOutliveTheirSource) {
    // Lives on the heap so that it can be destroyed in the middle of the test, before the copy is
    // read.
    auto source = std::make_unique<ExSection>();
    source->setName(String("S"));
    ExProperty key;
    key.setName(String("KEY"));
    key.addSupportedPlatforms(String("unix"));
    source->setKeyExProperty(key);
    source->addExProperty(property("P1"));
    source->addExProperty(property("P2"));
    // A null property is ignored, which is why the list ends after P2 below.
    source->addExProperty(nullptr);
    EventListening e;
    e.setListener(String("l"));
    source->addEventListener(e);
    ClassType panel;
    panel.addParameter(ParamType());
    PathType path;
    path.addLib(String("a.jar"));
    // Nests a list inside a path inside a panel, so the copy has to be deep on three levels.
    panel.setPath(path);
    source->addCustomPanel(panel);
    source->addFinish(panel);

    ExSection copy(*source);
    source.reset();
    EXPECT_EQ(copy.getKeyExProperty()->getName(), String("KEY"));
    EXPECT_EQ((*copy.getKeyExProperty()->getSupportedPlatforms())[0], String("unix"));
    ASSERT_NE(copy.getExProperties(), nullptr);
    EXPECT_EQ(copy.getExProperties()->property->getName(), String("P1"));
    EXPECT_EQ(copy.getExProperties()->next->property->getName(), String("P2"));
    // The end of the list is checked too: a wrong copy could add a node or link back into the
    // source.
    EXPECT_EQ(copy.getExProperties()->next->next, nullptr);
    EXPECT_EQ((*copy.getEventListeners())[0].getListener(), String("l"));
    EXPECT_EQ((*(*copy.getCustomPanels())[0].getPath()->getLibs())[0], String("a.jar"));
    EXPECT_EQ(copy.getFinish()->getSize(), 1u);
}

TEST(XcModel, AgentCopiesAreDeep) {
    auto agent = std::make_unique<ExtendedAgent>();
    PXJ::NLSText name;
    name.setDefaultText(String("Agent"));
    agent->setProductName(name);
    agent->setVersion(String("6.1"));
    auto *s = new ExSection();
    s->setName(String("S"));
    s->addExProperty(property("P"));
    // Ownership of s moves to the agent, and with it that of the property P inside.
    agent->addExSection(s);
    Plugin p;
    p.setId(String("pl"));
    agent->addPlugin(p);
    ExtendedAgent copy(*agent);
    // From here on the copy stands alone; its name, sections and plugins must not depend on the
    // source.
    agent.reset();
    EXPECT_EQ(copy.getProductName()->getDefaultText(), String("Agent"));
    EXPECT_EQ(copy.getVersion(), String("6.1"));
    EXPECT_EQ(copy.getExSection(String("S"))->getExProperties()->property->getName(), String("P"));
    EXPECT_NE(copy.getPlugin(String("pl")), nullptr);
    // A long property list is released without a recursion as deep as the list.
    ExSection big;
    // The list is freed at the closing brace, so there is no EXPECT. A chain of nested destructors
    // would need stack for 200000 nodes, and overflowing it would end the test with a crash.
    for (int i = 0; i < 200000; ++i) big.addExProperty(new ExProperty());
}

} // namespace
