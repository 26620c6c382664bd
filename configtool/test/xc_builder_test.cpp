// Tests of the agent-description builder: the mapping onto the model and the message of
// every description error.
#include "xc_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using PXJ::String;

// The parser and the builder are locals of the helpers below, so the outcome is copied out by
// value before they are destroyed. Until it is filled it reads as a failed build with no message.
struct Built {
    bool ok = false;
    std::string error;
};

// Runs a description through the extended build. The caller owns the agent and looks at it after
// the parser and its document are gone, so the model must not keep references into the document.
// The agent can hold content even when ok is false.
Built buildEx(const std::string &doc, ExtendedAgent &agent) {
    PXJ::DOMParser parser;
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
    // failed parse the helper therefore still runs the builder, and the first failure to look at
    // is this one, which prints the document.
    EXPECT_TRUE(parser.parse(doc)) << parser.getErrorMessage() << "\n" << doc;
    XcDataBuilder builder(parser.getDocumentElement());
    Built b;
    b.ok = builder.buildXCExAgent(&agent);
    b.error = builder.getLastError();
    return b;
}

// The same path for the plain model: buildXCAgent fills a PXJ::Agent, where buildEx fills an
// ExtendedAgent through buildXCExAgent.
Built buildPlain(const std::string &doc, PXJ::Agent &agent) {
    PXJ::DOMParser parser;
    EXPECT_TRUE(parser.parse(doc)) << parser.getErrorMessage();
    XcDataBuilder builder(parser.getDocumentElement());
    Built b;
    b.ok = builder.buildXCAgent(&agent);
    b.error = builder.getLastError();
    return b;
}

// The default head supplies the single <id> that a build requires, so a test only writes what it
// is about: doc("<x/>") gives <agent><id>ab</id><x/></agent>. Pass an empty head to leave the id
// out, or another one to replace it.
std::string doc(const std::string &body, const std::string &head = "<id>ab</id>") {
    return "<agent>" + head + body + "</agent>";
}

// Each row is one description with a single mistake and the full text expected for it, so a change
// of wording in the builder must be made here too. Note that <uiproperty> and <keyProperty>
// without a type are reported under the name <property>.
TEST(XcBuilder, DescriptionErrorsEndTheBuildWithTheirMessage) {
    struct Case {
        std::string body;
        std::string head;
        const char *message;
    } cases[] = {
        {"", "", "Document root requires element <id>"},
        {"<id>x</id>", "<id>ab</id>", "Document root requires exactly one element <id>"},
        {"<section/>", "<id>ab</id>", "<section> requires the attribute name"},
        {"<section name='s'><constant/></section>", "<id>ab</id>", "<constant> requires the attribute name"},
        {"<section name='s'><constant name='c'/></section>", "<id>ab</id>", "<constant> requires the attribute value"},
        {"<section name='s'><property type='string'/></section>", "<id>ab</id>", "<property> requires the attribute name"},
        {"<section name='s'><uiproperty name='p'/></section>", "<id>ab</id>", "<property> requires the attribute type"},
        {"<section name='s'><keyProperty name='p'/></section>", "<id>ab</id>", "<property> requires the attribute type"},
        {"<section name='s'><property name='p' type='list'><values/></property></section>", "<id>ab</id>",
         "<values> needs <value> elements"},
        {"<section name='s'><property name='p' type='list'><values><value name='a'><label>A</label></value>"
         "</values></property></section>",
         "<id>ab</id>", "<values> needs at least two <value> elements"},
        {"<section name='s'><property name='p' type='list'><values><value><label>A</label></value>"
         "<value name='b'/></values></property></section>",
         "<id>ab</id>", "<value> requires the attribute name"},
        {"<section name='s'><property name='p' type='list'><values><value name='a'/><value name='b'/>"
         "</values></property></section>",
         "<id>ab</id>", "<value> requires element named <label>"},
        {"<section name='s'><property name='p' type='x'><platforms><arch/></platforms></property></section>",
         "<id>ab</id>", "<arch> requires the attribute name"},
        {"<section name='s'><repeatable><idLabel>I</idLabel></repeatable></section>", "<id>ab</id>",
         "<repeatable> requires element <sectionLabel>"},
        {"<section name='s'><repeatable><sectionLabel>S</sectionLabel></repeatable></section>", "<id>ab</id>",
         "<repeatable> requires element <idLabel>"},
        {"<condition op='AND'/>", "<id>ab</id>", "<condition> requires the attribute ID"},
        {"<condition ID='c' op='or'/>", "<id>ab</id>", "invalid <condition> attribute op type, only support AND, NOT, OR."},
        {"<plugins><plugin ptype='xainvoker'/></plugins>", "<id>ab</id>", "<plugin> requires the attribute id"},
        {"<plugins><plugin id='p'/></plugins>", "<id>ab</id>", "<plugin> requires the attribute ptype"},
        {"<plugins><plugin id='p' ptype='XAINVOKER'/></plugins>", "<id>ab</id>", "<plugin>'s attribute ptype is invalid"},
        {"<plugins><plugin id='p' ptype='preconfig'><platforms><arch/></platforms></plugin></plugins>", "<id>ab</id>",
         "<arch> requires the attribute name"},
        {"<section name='s'><custompanel><parameter><name> </name></parameter></custompanel></section>", "<id>ab</id>",
         "<parameter> requires attribute name."},
        {"<section name='s'><finish><parameter><name>n</name><value/></parameter></finish></section>", "<id>ab</id>",
         "<parameter> requires attribute value."},
        {"<section name='s'><event_listening><listener/></event_listening></section>", "<id>ab</id>",
         "<listener> eventListening requires listener."},
        {"<section name='s'><event_listening><listener>l</listener><event>clickEvent</event></event_listening>"
         "</section>",
         "<id>ab</id>", "<event> invalid event type found."},
    };
    // A new agent for each row keeps sections and conditions of one description out of the next.
    // The checks do not stop the loop, so one run shows every failing row, named by its body.
    for (const Case &c : cases) {
        ExtendedAgent agent;
        Built b = buildEx(doc(c.body, c.head), agent);
        EXPECT_FALSE(b.ok) << c.body;
        // error is a std::string, so this compares the text and not the pointers.
        EXPECT_EQ(b.error, c.message) << c.body;
    }
    // The plain build has one message for no id and for several.
    PXJ::Agent plain;
    // The document here is just <agent></agent>. The extended build answers the same document with
    // "Document root requires element <id>", as the first row of the table shows.
    EXPECT_EQ(buildPlain(doc("", ""), plain).error, "Document root requires exactly one element <id>");
}

// Covers the elements directly below the root: surrounding blanks are trimmed from their text ("
// abc  " becomes "abc"), and optional ones that are absent or repeated do not fail the build.
TEST(XcBuilder, DocumentLevelValues) {
    ExtendedAgent agent;
    Built b = buildEx(doc("<productName msgKey='K1'> My Agent </productName><navigator>nav</navigator>"
                          "<productDescription msgKey='D'>desc</productDescription>",
                          "<id>  abc  </id>"),
                      agent);
    // Fatal, because the lines below dereference the product name, which can be null when it was
    // not taken from the description.
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(agent.getId(), String("abc"));
    // The description has no <version>, so this is the default.
    EXPECT_EQ(agent.getVersion(), String("2.0"));
    EXPECT_EQ(agent.getNavigator(), String("nav"));
    EXPECT_EQ(agent.getProductName()->getMsgKey(), String("K1"));
    EXPECT_EQ(agent.getProductName()->getDefaultText(), String("My Agent"));
    EXPECT_EQ(agent.getDescription().getDefaultText(), String("desc"));

    ExtendedAgent two;
    ASSERT_TRUE(buildEx(doc("<version>1</version><version>2</version><productName>a</productName>"
                            "<productName>b</productName>"),
                        two)
                    .ok);
    // Two <version> elements give an empty version: neither "1" nor "2" is picked, and the default
    // "2.0" is not used either. The repeated product name likewise stays null. Only a repeated
    // <id> is treated as an error.
    EXPECT_EQ(two.getVersion(), String(""));
    EXPECT_EQ(two.getProductName(), nullptr);
}

// One section holds four properties, which between them set, omit or misspell the attributes, so
// that both the values read and the fallbacks show. Unknown elements such as <note> and <other>
// are mixed in and must be passed over.
TEST(XcBuilder, PropertiesTakeTheirAttributes) {
    ExtendedAgent agent;
    Built b = buildEx(
        doc("<section name='S' condition='c1'><label msgKey='L'>Sect</label>"
            "<property name='a' type='Password' width='wide' editable='TRUE' visible='false' defaultValue=''>"
            "<label>A</label><description>Ad</description></property>"
            "<property name='b' type='list' width='40' required='true' confirmable='false' browseType='dir'>"
            "<values>\n<value name='v1'><label msgKey='V1'>One</label></value>\n"
            "<value name='v2'><label>Two</label></value>\n<other/></values>"
            "<platforms><arch name='lx8'/><note/><arch name='unix'/></platforms></property>"
            "<uiproperty name='u' type='button'/>"
            "<keyProperty name='k' type='string'/>"
            "<note>ignored</note></section>"),
        agent);
    ASSERT_TRUE(b.ok) << b.error;
    const ExSection *s = agent.getExSection(String("S"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getCondition(), String("c1"));
    EXPECT_EQ(s->getLabel().getDefaultText(), String("Sect"));
    // Without a <repeatable>, the section label comes from the section's own <label>, so both
    // getters show the same element: its text above, its key here.
    EXPECT_EQ(s->getSectionLabel().getMsgKey(), String("L"));
    // The key property "k" has no allowDefaultInstance; the next test sets it and expects true.
    EXPECT_FALSE(s->supportsDefaultInstance());
    // The key property is held apart from the linked list walked below, which has "a", "b" and "u"
    // in document order.
    EXPECT_EQ(s->getKeyExProperty()->getName(), String("k"));
    EXPECT_TRUE(s->getProperties().empty()); // the library base gets none
    const ExProperty *a = s->getExProperties()->property.get();
    EXPECT_EQ(a->getEType(), ExProperty::STRING); // "Password" is not "password"
    // "wide" is not a number, so the width falls back to 15 and the build goes on.
    EXPECT_EQ(a->getWidth(), 15);
    // The attribute says "TRUE": capitals do not count as true, and the property ends up not
    // editable.
    EXPECT_FALSE(a->isEditable());
    EXPECT_FALSE(a->isVisible());
    // Property "a" has no browseType, so this is the default; "b" sets its own below.
    EXPECT_EQ(a->getBrowseType(), String("file"));
    EXPECT_EQ(a->getLabel().getDefaultText(), String("A"));
    EXPECT_EQ(a->getDescription().getDefaultText(), String("Ad"));
    const ExProperty *bp = s->getExProperties()->next->property.get();
    EXPECT_EQ(bp->getEType(), ExProperty::LIST);
    EXPECT_EQ(bp->getWidth(), 40);
    EXPECT_TRUE(bp->isRequired());
    EXPECT_FALSE(bp->isConfirmable());
    EXPECT_EQ(bp->getBrowseType(), String("dir"));
    // The line breaks between the values and the <other/> element are not counted. The size is
    // asserted first because the next lines index the list.
    ASSERT_EQ(bp->getRestrictedValues()->getSize(), 2u);
    EXPECT_EQ((*bp->getRestrictedValues())[0].getLabel().getMsgKey(), String("V1"));
    EXPECT_EQ((*bp->getRestrictedValues())[1].getName(), String("v2"));
    ASSERT_EQ(bp->getSupportedPlatforms()->getSize(), 2u);
    EXPECT_EQ((*bp->getSupportedPlatforms())[1], String("unix"));
    const ExProperty *u = s->getExProperties()->next->next->property.get();
    // A <uiproperty> goes into the same list as the ordinary properties, in its document position,
    // and is told apart by this flag alone.
    EXPECT_TRUE(u->isUIProp());
    EXPECT_EQ(u->getEType(), ExProperty::BUTTON);
}

// "c1" refers to "c2", which is defined after it: the reference is kept as a name, so the order of
// conditions in the description does not matter to the build.
TEST(XcBuilder, RepeatableSectionsConditionsAndKeyProperties) {
    ExtendedAgent agent;
    Built b = buildEx(doc("<condition ID='c1' op='NOT'><item name='$(A)' value='x'/><term refcond='c2'/></condition>"
                          "<condition ID='c2'><i name='n'/></condition>"
                          "<section name='R'><repeatable override='true'><sectionLabel>Rs</sectionLabel>"
                          "<idLabel msgKey='IDK'>Id</idLabel><idDescription>which</idDescription></repeatable>"
                          "<keyProperty name='k' type='string' allowDefaultInstance='true'/></section>"),
                      agent);
    ASSERT_TRUE(b.ok) << b.error;
    Condition *c1 = agent.getCondition(String("c1"));
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->getOP(), Condition::NOT);
    // The children are called <item> and <term>, yet both become condition items.
    ASSERT_EQ(c1->getCondItemList()->getSize(), 2u);
    EXPECT_EQ((*c1->getCondItemList())[0].getName(), String("$(A)"));
    EXPECT_EQ((*c1->getCondItemList())[1].getRefCond(), String("c2"));
    // "c2" has no op, which means AND.
    EXPECT_EQ(agent.getCondition(String("c2"))->getOP(), Condition::AND);
    const ExSection *r = agent.getExSection(String("R"));
    EXPECT_EQ(r->getRepeatableOverride(), String("true"));
    // Here the label comes from the <sectionLabel> inside <repeatable>.
    EXPECT_EQ(r->getSectionLabel().getDefaultText(), String("Rs"));
    EXPECT_EQ(r->getIdLabel()->getMsgKey(), String("IDK"));
    EXPECT_EQ(r->getIdDescription()->getDefaultText(), String("which"));
    // The section takes this from allowDefaultInstance on its key property.
    EXPECT_TRUE(r->supportsDefaultInstance());
}

// A failed build is not rolled back. The condition and the sections before the error stay in the
// agent, while "C", whose property lacks its type, is never added. A caller must check the result
// before using the agent.
TEST(XcBuilder, AnErrorKeepsWhatCameBefore) {
    ExtendedAgent agent;
    Built b = buildEx(doc("<condition ID='c'/><section name='A'/><section name='B'/>"
                          "<section name='C'><property name='p'/></section>"),
                      agent);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "<property> requires the attribute type");
    EXPECT_NE(agent.getCondition(String("c")), nullptr);
    EXPECT_NE(agent.getExSection(String("B")), nullptr);
    EXPECT_EQ(agent.getExSection(String("C")), nullptr);
}

TEST(XcBuilder, PluginsPanelsAndListeners) {
    ExtendedAgent agent;
    Built b = buildEx(
        doc("<section name='S'><event_listening><source>src</source><listener>l</listener><event>focusEvent</event>"
            "</event_listening><event_listening><listener>m</listener><event></event></event_listening>"
            "<custompanel label='P' isRemote='false'><parameter><name>n</name><value>v</value></parameter>"
            "<classname></classname><path><lib>a.jar</lib><lib/></path></custompanel></section>"
            "<plugins><plugin id='x' ptype='xainvoker'><invocation><program name='inv' relative='false'/>"
            "<readparameter>r1</readparameter><readparameter>r2</readparameter><writeparameter/>"
            "<msn>m</msn></invocation><platforms><arch name='lx8'/></platforms>"
            "<rspfile name='f'><line name='a' value='1'/><line name='b'/></rspfile></plugin>"
            "<plugin id='y' ptype='postconfig'><invocation><program name='p2'/></invocation></plugin></plugins>"),
        agent);
    ASSERT_TRUE(b.ok) << b.error;
    const ExSection *s = agent.getExSection(String("S"));
    ASSERT_EQ(s->getEventListeners()->getSize(), 2u);
    EXPECT_EQ((*s->getEventListeners())[0].getEventType(), EventListening::FOCUS_EVENT);
    EXPECT_EQ((*s->getEventListeners())[0].getSource(), String("src"));
    // An empty <event> means no event and is accepted, whereas an unknown name such as
    // "clickEvent" ends the build with an error.
    EXPECT_EQ((*s->getEventListeners())[1].getEventType(), EventListening::NO_EVENT);
    const ClassType &panel = (*s->getCustomPanels())[0];
    EXPECT_EQ(panel.getLabel(), String("P"));
    EXPECT_FALSE(panel.isRemote());
    EXPECT_TRUE(panel.getValue());
    EXPECT_EQ((*panel.getParameters())[0].getValue(), String("v"));
    // The path lists "a.jar" and an empty <lib/>; the empty one is dropped.
    EXPECT_EQ(panel.getPath()->getLibs()->getSize(), 1u);
    const Plugin *x = agent.getPlugin(String("x"));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->getType(), Plugin::XAINVOKER);
    EXPECT_FALSE(x->getInvoker()->getProgram()->isRelative());
    ASSERT_EQ(x->getInvoker()->getReadParameters()->getSize(), 2u);
    EXPECT_EQ((*x->getInvoker()->getReadParameters())[1], String("r2"));
    // The only <writeparameter/> is empty, so there is no list at all: the getter returns null and
    // not an empty list, and callers must test for it.
    EXPECT_EQ(x->getInvoker()->getWriteParameters(), nullptr);
    EXPECT_EQ(x->getInvoker()->getMsn(), String("m"));
    EXPECT_EQ((*x->getArchs())[0], String("lx8"));
    // Line "b" has no value and still counts.
    EXPECT_EQ(x->getRspFile()->getRspLine()->getSize(), 2u);
    const Plugin *y = agent.getPlugin(String("y"));
    EXPECT_EQ(y->getType(), Plugin::POSTCONFIG);
    // Without the relative attribute a program is relative; plugin "x" had to say "false" to
    // change that.
    EXPECT_TRUE(y->getInvoker()->getProgram()->isRelative());
}

// The plain build skips what its model does not hold: the empty <event_listening/> neither fails
// the build nor leaves a trace in what is checked here.
TEST(XcBuilder, PlainBuildReadsSectionsAndPlainProperties) {
    PXJ::Agent agent;
    Built b = buildPlain(doc("<section name='S'><event_listening/><property name='p' type='restricted' "
                             "required='true' defaultValue='d'><values><value name='a'><label>A</label></value>"
                             "<value name='b'><label>B</label></value></values></property>"
                             "<property name='q' type='list'/><keyProperty name='k' type='numeric'/>"
                             "<constant name='c' value='v'/></section>"),
                         agent);
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_EQ(agent.getSections().size(), 1u);
    const PXJ::Section &s = *agent.getSections()[0];
    // "p" and "q" only; the key property "k" is kept separately here too.
    ASSERT_EQ(s.getProperties().size(), 2u);
    EXPECT_EQ(s.getProperties()[0]->getType(), PXJ::Property::RESTRICTED);
    EXPECT_TRUE(s.getProperties()[0]->isRequired());
    EXPECT_EQ(s.getProperties()[0]->getDefaultValue(), String("d"));
    // The type "list" becomes STRING in the plain model, while the extended build maps it to LIST.
    EXPECT_EQ(s.getProperties()[1]->getType(), PXJ::Property::STRING);
    EXPECT_EQ(s.getKeyProperty()->getType(), PXJ::Property::NUMERIC);
    EXPECT_EQ((*s.getConstants())[0].getValue(), String("v"));
}

} // namespace
