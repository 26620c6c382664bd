// Tests of the data pool: references, conditions (cycles included) and platform lists.
#include "xc_datapool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using PXJ::String;

// Tests how the data pool replaces $(NAME) references, evaluates conditions and matches platform
// codes. The pool is one static map, so the fixture empties it before and after a test to keep
// values from leaking into the next. Conditions are built by condition(), which registers them
// with agent_ under their id; evalCondition is given the same agent and finds referenced
// conditions there.
class XcDataPool : public testing::Test {
protected:
    void SetUp() override { DataPool::map.removeAll(); }
    void TearDown() override { DataPool::map.removeAll(); }

    // Adds the name and value pairs first and the references after them, so a pair stands ahead of
    // a reference in the finished condition.
    Condition *condition(const char *id, Condition::OP_TYPE op, std::vector<std::pair<const char *, const char *>> items,
                         std::vector<const char *> refs = {}) {
        auto c = std::make_unique<Condition>();
        c->setId(String(id));
        c->setOP(op);
        for (auto [n, v] : items) {
            ConditionItem i;
            i.setName(String(n));
            i.setValue(String(v));
            c->addConditionItem(i);
        }
        for (const char *r : refs) {
            ConditionItem i;
            i.setRefCond(String(r));
            c->addConditionItem(i);
        }
        // The agent gets the bare pointer while kept_ holds the owner. The condition itself stays
        // in place when the vector grows, so pointers returned earlier remain valid for the whole
        // test.
        agent_.putCondition(c.get());
        kept_.push_back(std::move(c));
        return kept_.back().get();
    }
    ExtendedAgent agent_;
    std::vector<std::unique_ptr<Condition>> kept_;
};

TEST_F(XcDataPool, ResolveString) {
    DataPool::setValue(String("PORT"), String("250"));
    DataPool::setValue(String("H"), String("$(PORT)"));
    // A name runs to the first closing bracket: in "$(a$(b))" it is "a$(b", which is not set and
    // gives nothing, so only the last ")" is left. An unset name gives an empty text, while an
    // empty or unclosed reference stays as written.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"host:$(PORT)/x", "host:250/x"},
        {"$(NONE)", ""},
        {"$(PORT)$(PORT)", "250250"},
        {"$(H)", "$(PORT)"}, // a substituted value is not scanned again
        {"$(a$(b))", ")"},
        {"open $(PORT", "open $(PORT"},
        {"empty $() here $(PORT)", "empty $() here 250"},
        {"no refs", "no refs"},
        {"", ""},
        {"$", "$"},
        {"tail $(", "tail $("},
    };
    for (const Case &c : cases) EXPECT_EQ(DataPool::resolveString(String(c.in)), String(c.out)) << c.in;
    String copy;
    EXPECT_TRUE(DataPool::getValue(String("PORT"), copy));
    EXPECT_TRUE(copy.isEmpty()); // the text given is a copy
    // Still only PORT and H: resolving an unset name adds no entry to the pool.
    EXPECT_EQ(DataPool::getKeys().getSize(), 2u);
}

TEST_F(XcDataPool, ConditionsCombineEveryItem) {
    DataPool::setValue(String("MODE"), String("YES"));
    // MODE holds "YES", so this item holds only because the comparison ignores case.
    Condition *t = condition("t", Condition::AND, {{"$(MODE)", "yes"}});
    // OTHER is not set and resolves to an empty text, which differs from "yes".
    Condition *f = condition("f", Condition::AND, {{"$(OTHER)", "yes"}});
    EXPECT_TRUE(DataPool::evalCondition(t, &agent_));
    EXPECT_FALSE(DataPool::evalCondition(f, &agent_));
    // No condition at all counts as one that holds.
    EXPECT_TRUE(DataPool::evalCondition(nullptr, &agent_));
    // The failing item stands between two that match, so neither the first nor the last item alone
    // decides an AND.
    EXPECT_FALSE(DataPool::evalCondition(condition("and", Condition::AND, {{"a", "a"}, {"a", "b"}, {"", ""}}), &agent_));
    EXPECT_TRUE(DataPool::evalCondition(condition("or", Condition::OR, {{"a", "b"}, {"a", "b"}, {"x", "X"}}), &agent_));
    // Under NOT the order of the items matters: a match followed by a mismatch is false, while the
    // reverse order in the next check is true.
    EXPECT_FALSE(DataPool::evalCondition(condition("not", Condition::NOT, {{"a", "a"}, {"a", "b"}}), &agent_));
    EXPECT_TRUE(DataPool::evalCondition(condition("not2", Condition::NOT, {{"a", "b"}, {"a", "a"}}), &agent_));
    EXPECT_TRUE(DataPool::evalCondition(condition("notempty", Condition::NOT, {}), &agent_));
    // A reference to an id the agent does not know holds.
    EXPECT_TRUE(DataPool::evalCondition(condition("missing", Condition::AND, {}, {"nowhere"}), &agent_));
    EXPECT_FALSE(DataPool::evalCondition(condition("ref", Condition::AND, {}, {"f"}), &agent_));
}

TEST_F(XcDataPool, CyclesEndAndHold) {
    // A condition that names itself, and a cycle of three: each reference that closes the
    // cycle holds, so the evaluation ends with the other items' result.
    Condition *self = condition("self", Condition::AND, {{"a", "a"}}, {"self"});
    EXPECT_TRUE(DataPool::evalCondition(self, &agent_));
    condition("c1", Condition::AND, {{"a", "a"}}, {"c2"});
    condition("c2", Condition::AND, {}, {"c3"});
    Condition *c3 = condition("c3", Condition::AND, {{"x", "x"}}, {"c1"});
    EXPECT_TRUE(DataPool::evalCondition(agent_.getCondition(String("c1")), &agent_));
    // The same cycle entered at another point: c3 leads to c1, then c2, whose reference back to c3
    // closes it.
    EXPECT_TRUE(DataPool::evalCondition(c3, &agent_));
    // The cycle's other items still count.
    condition("d1", Condition::AND, {{"a", "b"}}, {"d2"});
    condition("d2", Condition::AND, {}, {"d1"});
    // d2 leads to d1, where the reference back to d2 holds but "a" against "b" fails, and that
    // failure reaches d2.
    EXPECT_FALSE(DataPool::evalCondition(agent_.getCondition(String("d2")), &agent_));
    // A condition used twice side by side is no cycle.
    Condition *twice = condition("twice", Condition::AND, {}, {"f2", "f2"});
    // Registered after the condition that refers to it, which works because references are looked
    // up by id during evaluation.
    condition("f2", Condition::AND, {{"a", "b"}});
    EXPECT_FALSE(DataPool::evalCondition(twice, &agent_));
}

TEST_F(XcDataPool, Platforms) {
    auto list = [](std::vector<const char *> items) {
        PXJ::Array<String> a;
        for (const char *s : items) a.append(String(s));
        return a;
    };
    // An entry matches the start of the code. The case of the code is ignored but that of the
    // entry is not: "lx8" matches LX8266, while "LX8" does not match lx8266. "unix" and "windows"
    // stand for whole families, one matching entry is enough, and an empty list matches nothing.
    struct Case {
        const char *code;
        std::vector<const char *> list;
        bool ok;
    } cases[] = {
        {"LX8266", {"lx8"}, true},    {"LX8266", {"unix"}, true},   {"LX8266", {"windows"}, false},
        {"WINNT", {"windows"}, true}, {"WINNT", {"unix"}, false},   {"LX8266", {"Unix"}, false},
        {"aix536", {"lx8", "aix"}, true}, {"aix536", {}, false},    {"lx8266", {"LX8"}, false},
    };
    for (const Case &c : cases) {
        PXJ::Array<String> l = list(c.list);
        EXPECT_EQ(DataPool::evalPlatform(String(c.code), &l), c.ok) << c.code;
    }
}

} // namespace
