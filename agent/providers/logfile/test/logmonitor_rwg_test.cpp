// RWG event texts: the tagged text the engine delivers expanded into name='value'; pairs with
// the event's slots collected, and the slots mapped to the group's custom attributes.
#include "logmonitor_test_util.h"
#include "nvqemitter.h"
#include "nvqemitter_test_util.h"
#include "rwgconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The default tag characters.
const std::string SN = "\x01", EN = "\x04", SV = "\x02", EV = "\x03", Q = "\x05", SEP = "\x06", SL = "\x0f",
                  EL = "\x0e";

// Wraps the value as it is; quote and list tags are up to the caller. slot("msg", "x") therefore
// expands to msg=x without quotes.
std::string slot(const std::string &name, const std::string &value) { return SN + name + EN + SV + value + EV; }

// Makes a fresh text each time, because every ResultMetric takes ownership of the one it is given.
std::unique_ptr<UTF8String> emptyText() {
    auto text = std::make_unique<UTF8String>();
    text->initFromUTF8String("");
    return text;
}

class LogMonitorRWG : public ::testing::Test {
protected:
    // The order matters: the configuration is given a raw pointer to the emitter, and both read
    // the files written first. A failed assertion here keeps the test body from running.
    void SetUp() override {
        const std::string conf = folder_.write("app.conf", "NO_UTF8_CONVERSION=YES\n");
        // The position in this file is the format index used in the event texts: AppErr is 0 and
        // Trace is 1. A third word on a slot line names the custom attribute it fills, so v goes
        // to CustomSlot1 and n to CustomInteger1, while msg and plain name none.
        const std::string fmt = folder_.write("app.fmt", "FORMAT AppErr\n"
                                                         "ERROR %s %s %s\n"
                                                         "msg $1\n"
                                                         "v $2 CustomSlot1\n"
                                                         "n $3 CustomInteger1\n"
                                                         "plain $3\n"
                                                         "END\n"
                                                         "REGEX Trace\n"
                                                         "^at (\\S+)$\n"
                                                         "where REGEX CustomSlot2\n"
                                                         "END\n");
        emitter_ = std::make_unique<NVQEmitter>(conf.c_str());
        ASSERT_EQ(emitter_->getError(), 0);
        config_ = std::make_unique<RWGConfig>(emitter_.get(), conf.c_str(), fmt.c_str(), "RB", "Events", 0);
        ASSERT_EQ(config_->getError(), 0);
        group_ = std::make_unique<LogMonitorQueryClass>("ZRB", "Events", "m", nullptr, nullptr, true, nullptr);
        // NVQEvent is included as an attribute that event slots must not fill.
        logtest::addAttributes(*group_, {{"Class", "Class", STRING_DATA},
                                         {"msg", "msg", STRING_DATA},
                                         {"CustomSlot1", "CustomSlot1", STRING_DATA},
                                         {"CustomSlot2", "CustomSlot2", STRING_DATA},
                                         {"CustomInteger1", "CustomInteger1", NUMERIC_64BIT_DATA},
                                         {"NVQEvent", "NVQEvent", STRING_DATA}});
    }
    // Fixes the file path, which is what %ZRB_FILENAME% expands to in the cases below.
    std::string expand(const std::string &text, int *format, bool isEvent, RWGSlotMap *slots,
                       const char *remoteHost = nullptr) const {
        return group_->expandForRWG(*config_, text.c_str(), "/var/log/app/x.log", format, isEvent, remoteHost, slots);
    }

    // Members are destroyed in reverse order, so the configuration goes before the emitter it
    // points to.
    nvqtest::ConfFolder folder_;
    std::unique_ptr<NVQEmitter> emitter_;
    std::unique_ptr<RWGConfig> config_;
    std::unique_ptr<LogMonitorQueryClass> group_;
};

TEST_F(LogMonitorRWG, EventTextsExpandAndFillTheSlotMap) {
    // An event text is an index, "#", the class and then the slots. The expanded text drops the
    // index and ends each part with ";". Quote tags become ', and list tags become [ and ] with
    // commas between the items, so a and b give ['a','b']. The slot map keeps the bare values, one
    // vector entry per list item.
    struct Case {
        const char *what;
        std::string text;
        const char *remoteHost;
        std::string expanded;
        int format;
        const char *eventClass; // null: the text named no format
        std::map<std::string, std::vector<std::string>> slots;
    } cases[] = {
        {"pairs", "0#AppErr" + EV + slot("msg", Q + "disk" + Q) + slot("v", Q + "sda" + Q), nullptr,
         "AppErr;msg='disk';v='sda';", 0, "AppErr", {{"msg", {"disk"}}, {"v", {"sda"}}}},
        {"a quote doubles in the text, not in the slot", "0#AppErr" + EV + slot("msg", Q + "it's" + Q), nullptr,
         "AppErr;msg='it''s';", 0, "AppErr", {{"msg", {"it's"}}}},
        {"a list slot", "0#AppErr" + EV + slot("v", SL + Q + "a" + Q + SEP + Q + "b" + Q + EL), nullptr,
         "AppErr;v=['a','b'];", 0, "AppErr", {{"v", {"a", "b"}}}},
        {"variables", "1#Trace" + EV + slot("f", "%ZRB_FILENAME%") + slot("h", "%ZRB_REMHOST%") +
                          slot("r", "%ZRB_REGEX%"),
         "hostA", "Trace;f=/var/log/app/x.log;h=hostA;r=^at (\\S+)$;", 1, "Trace",
         {{"f", {"/var/log/app/x.log"}}, {"h", {"hostA"}}, {"r", {"^at (\\S+)$"}}}},
        {"an index outside the formats", "7#Gone" + EV + slot("msg", "x"), nullptr, "Gone;msg=x;", 7, "", {{"msg", {"x"}}}},
        {"no format index", "AppErr" + EV + slot("msg", "x"), nullptr, "AppErr;msg=x;", -1, nullptr, {{"msg", {"x"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RWGSlotMap slots;
        // Starts at -1, the value that also stands for a text without an index.
        int format = -1;
        EXPECT_EQ(expand(c.text, &format, true, &slots, c.remoteHost), c.expanded);
        EXPECT_EQ(format, c.format);
        // An empty class and no class are different results. Index 7 matches no format, so the
        // class is set but empty, and the 7 is still reported. Without an index no class is set.
        // The slots are collected in both cases.
        EXPECT_EQ(slots.hasClass, c.eventClass != nullptr);
        if (c.eventClass) {
            EXPECT_EQ(slots.eventClass, c.eventClass);
        }
        // Compares the whole map, so a slot too many fails as well as a missing one.
        EXPECT_EQ(slots.slots, c.slots);
    }
    // Any other string value: no index, quotes doubled, the variables replaced.
    int format = 0;
    // With isEvent false the caller passes no slot map, and the format keeps its starting value of
    // 0.
    EXPECT_EQ(expand("it's %ZRB_FILENAME%", &format, false, nullptr), "it''s /var/log/app/x.log");
    EXPECT_EQ(format, 0);
}

// Runs the two steps in their working order: expanding the text fills the slot map and the format
// index, then the mapping writes those slots over placeholders already in the row.
TEST_F(LogMonitorRWG, SlotsFillTheCustomAttributes) {
    RWGSlotMap slots;
    int format = -1;
    // Called for what it puts into slots and format; the expanded text is not needed. The slot
    // plain has no custom attribute in the format and nosuch is not in the format at all, and
    // neither may disturb the row.
    expand("0#AppErr" + EV + slot("msg", Q + "disk full" + Q) + slot("v", SL + Q + "a" + Q + SEP + Q + "b" + Q + EL) +
               slot("n", Q + "42" + Q) + slot("plain", Q + "p" + Q) + slot("nosuch", "x"),
           &format, true, &slots);
    ResultInstance row("", 6);
    ListCursor metrics = group_->getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
        // Only the special attributes get a placeholder, which is why NVQEvent must still be
        // absent from the row after the mapping.
        if (!isRWGSpecialMetric(metric)) continue;
        // The placeholder has to match the attribute's type: text for strings, a 64-bit number for
        // CustomInteger1. The cast selects the integer constructor.
        if (metric->getRawMetricType() == STRING_DATA)
            row.addMetric(new ResultMetric(metric, emptyText()));
        else
            row.addMetric(new ResultMetric(metric, static_cast<int64_t>(0)));
    }
    group_->mapRWGCustomSlots(*config_, &row, format, &slots);
    EXPECT_EQ(logtest::cellText(row.getMetric("Class")), "AppErr");
    // The slot msg names no custom attribute in the format, so it fills the attribute that bears
    // its own name.
    EXPECT_EQ(logtest::cellText(row.getMetric("msg")), "disk full");
    // A list slot is joined without quotes here, unlike the ['a','b'] of the expanded text.
    EXPECT_EQ(logtest::cellText(row.getMetric("CustomSlot1")), "[a,b]");
    // CustomSlot2 belongs to the Trace format, so an AppErr event leaves its placeholder empty.
    EXPECT_EQ(logtest::cellText(row.getMetric("CustomSlot2")), "");
    // The slot holds the text 42, which is turned into a number for this attribute.
    EXPECT_EQ(logtest::cellText(row.getMetric("CustomInteger1")), "42");
    EXPECT_EQ(row.getMetric("NVQEvent"), nullptr);

    // Without a format the placeholders stay.
    ResultInstance untouched("", 1);
    untouched.addMetric(new ResultMetric(group_->getMetricObject("msg"), emptyText()));
    // The slot map still holds a value for msg, so it is the format of -1 alone that stops the
    // mapping.
    group_->mapRWGCustomSlots(*config_, &untouched, -1, &slots);
    EXPECT_EQ(logtest::cellText(untouched.getMetric("msg")), "");
}

// The decision rests on the name, with case counting: Class is special and class is not. The
// custom names match by their beginning, since CustomInteger passes without a number and
// CustomSlot7 passes without being declared in a group.
TEST(LogMonitorRWGNames, SpecialAttributes) {
    for (const auto &[name, special] : std::vector<std::pair<const char *, bool>>{{"msg", true},
                                                                                  {"Class", true},
                                                                                  {"CustomSlot7", true},
                                                                                  {"CustomInteger", true},
                                                                                  {"NVQEvent", false},
                                                                                  {"class", false},
                                                                                  {"Msg", false}}) {
        Metric metric;
        metric.setPortrexName(name);
        EXPECT_EQ(isRWGSpecialMetric(&metric), special) << name;
    }
}

} // namespace
