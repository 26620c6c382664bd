// The option model: values, CONFIG texts and the user's add and delete pairs.
#include "props_fixtures.h"
#include "props_model.h"

#include <gtest/gtest.h>

namespace propstest {

using Values = std::vector<std::vector<std::string>>;

// VER arrives as "B,A", is split at the comma and sorted to A, B. MFX_INSTALL, which the text does
// not name, keeps OFF, and the empty I_VER list is left out when CONFIG is written. Reading leaves
// the pending operation at op_none, so a row loaded from the database does not look like a user's
// change.
TEST(PropsModel, ListValuesAreSortedAndWrittenJoined) {
    PropertySet row = installTemplate();
    EXPECT_TRUE(row.setGroupValuesFromDB("VER=B,A"));
    EXPECT_EQ(valuesOf(row), (Values{{"OFF"}, {"A", "B"}, {}}));
    EXPECT_EQ(configOf(row), "MFX_INSTALL=OFF;VER=A,B;");
    EXPECT_EQ(row.getPropertyGroup().getOperationPending(), PropertyGroup::op_none);
}

// The options start as ALL and NEW. The result tells whether an option took a value, not whether
// the text was well formed: "INSTALL=;INSTALL=NONE" returns false and leaves both options as they
// were.
TEST(PropsModel, ConfigReadingTable) {
    struct ConfigCase {
        const char *config;
        bool found;
        Values values;
    } cases[] = {
        // Empty pieces are skipped, an empty remainder leaves the option as it was, unknown
        // keys are ignored.
        {"INSTALL=NEW;;UPGRADE=;X=1", true, {{"NEW"}, {"NEW"}}},
        {"UPGRADE=ALL;INSTALL=NONE;", true, {{"NONE"}, {"ALL"}}},
        // The first piece of a key decides, even an empty one.
        {"INSTALL=;INSTALL=NONE", false, {{"ALL"}, {"NEW"}}},
        {"INSTALL=NONE;INSTALL=NEW", true, {{"NONE"}, {"NEW"}}},
        // Keys are exact: neither prefix nor case matches, blanks are kept.
        {"INSTALLX=NONE;install=NEW; UPGRADE=ALL", false, {{"ALL"}, {"NEW"}}},
        {"INSTALL= NONE ;UPGRADE=A=B", true, {{" NONE "}, {"A=B"}}},
        {"", false, {{"ALL"}, {"NEW"}}},
        {";;;", false, {{"ALL"}, {"NEW"}}},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.config);
        // An option the text does not name keeps its value, so a row shared between cases would
        // carry the values of one case into the next.
        PropertySet row = mfxOptionsTemplate();
        EXPECT_EQ(row.setGroupValuesFromDB(c.config), c.found);
        EXPECT_EQ(valuesOf(row), c.values);
    }
}

TEST(PropsModel, GroupKeyMapsThroughEachOptionsOverrides) {
    PropertySet row = mfxOptionsTemplate();
    // Both options start at NONE so that the change shows: the template's own ALL and NEW already
    // equal the expected result.
    row.setGroupValuesFromDB("INSTALL=NONE;UPGRADE=NONE;");
    PropertyChange change;
    // SEEDING addresses the group, so one pair sets both options, and each translates ENABLE
    // through its own overrides: ALL for INSTALL, NEW for UPGRADE.
    EXPECT_EQ(row.addPropertyValue(change, {"SEEDING=ENABLE"}), 0);
    EXPECT_EQ(configOf(row), "INSTALL=ALL;UPGRADE=NEW;");
    EXPECT_EQ(change.group, "SEEDING");
    EXPECT_EQ(row.getPropertyGroup().getOperationPending(), PropertyGroup::op_update);
}

TEST(PropsModel, DeletedValuesAreKeptAsWritten) {
    PropertySet row = installTemplate();
    row.setGroupValuesFromDB("VER=A,B;I_VER=A-A,B-B;");
    PropertyChange change;
    EXPECT_EQ(row.deletePropertyValues(change, {"VERSION=B"}), 0);
    // The options keep the template's order, the same as in the written CONFIG text, so position 1
    // is VER.
    const PropertyConfiguration &ver = row.getPropertyGroup().getProperties()[1];
    EXPECT_EQ(ver.getValues(), std::vector<std::string>{"A"});
    EXPECT_EQ(ver.getValue(PropertyConfiguration::deleted_values), "B");
    EXPECT_EQ(ver.getValue(), "A");
    // VER still holds A after the delete, so the row is to be updated, not removed.
    EXPECT_EQ(row.getPropertyGroup().getOperationPending(), PropertyGroup::op_update);
}

TEST(PropsModel, OverriddenDeleteRecordsTheUsersWord) {
    PropertySet row = mfxOptionsTemplate();
    PropertyChange change;
    EXPECT_EQ(row.deletePropertyValues(change, {"INSTALL_SEED=ENABLE"}), 0); // ENABLE is ALL here
    const PropertyConfiguration &install = row.getPropertyGroup().getProperties()[0];
    // The pair matches through the override: ENABLE is translated to the stored ALL, which empties
    // INSTALL, while deleted_values keeps the word as the user gave it.
    EXPECT_TRUE(install.getValues().empty());
    EXPECT_EQ(install.getValue(PropertyConfiguration::deleted_values), "ENABLE");
    // Emptying INSTALL marks the whole row for deletion, although UPGRADE still holds NEW.
    EXPECT_EQ(row.getPropertyGroup().getOperationPending(), PropertyGroup::op_delete);
}

// One request applied to a row read from a CONFIG text: its status, the row's pending
// operation, and the CONFIG text the row then writes.
struct UserCase {
    const char *name;
    bool install;           // install template, else the MFX options'
    // An empty text leaves the template's defaults in place.
    const char *config;     // read first
    bool inserted;          // the row is new
    // Nonzero sends the pairs to addPropertyValue, zero to deletePropertyValues.
    int add;
    // A pair is split at its first "=", so "VERSION=R1=R2" carries the value R1=R2. Pairs without
    // "=", with an empty key or with an empty value are skipped, and a request with nothing else
    // in it ends with 8.
    std::vector<std::string> pairs;
    // 0 is success, 18 nothing new to add, 12 a value to delete that is not there, 8 no usable
    // pair or an unknown key, 6 an empty add or a value CONFIG cannot hold, 301 option and group
    // keys in one request, 302 an option key used while a group-only value is set, 210 the group
    // key in a delete.
    int status;
    // A failed request leaves op_error, except the empty add, which leaves op_none.
    int op;
    // Checked for failed requests too, because pairs applied before the failing one stay in the
    // row.
    const char *after;
};

// Pairs are applied in order until one fails, with no rollback: INSTALL_SEED=NONE followed by
// NOPE=1 returns 8, yet the row then writes INSTALL=NONE. An option with a user key answers to
// that key alone, so INSTALL is refused where INSTALL_SEED works; I_VER has none and is addressed
// by its dbName. A missing I_VER value in a delete is passed over when another pair succeeds, and
// gives 8 when it stands alone, whereas a missing VERSION value gives 12.
const UserCase kUserCases[] = {
    {"option add", false, "INSTALL=ALL;UPGRADE=NEW;", false, 1, {"INSTALL_SEED=NONE"}, 0, PropertyGroup::op_update,
     "INSTALL=NONE;UPGRADE=NEW;"},
    {"override", false, "INSTALL=NONE;UPGRADE=NONE;", false, 1, {"UPGRADE_SEED=ENABLE"}, 0, PropertyGroup::op_update,
     "INSTALL=NONE;UPGRADE=NEW;"},
    {"nothing new", false, "INSTALL=ALL;", false, 1, {"INSTALL_SEED=ALL"}, 18, PropertyGroup::op_error,
     "INSTALL=ALL;UPGRADE=NEW;"},
    {"nothing new on a new row is a change", false, "", true, 1, {"INSTALL_SEED=ALL"}, 0, PropertyGroup::op_insert,
     "INSTALL=ALL;UPGRADE=NEW;"},
    {"list already holds it", true, "VER=R1;", false, 1, {"VERSION=R1"}, 18, PropertyGroup::op_error,
     "MFX_INSTALL=OFF;VER=R1;"},
    {"list add", true, "VER=R2;", false, 1, {"VERSION=R1", "I_VER=R1-R1"}, 0, PropertyGroup::op_update,
     "MFX_INSTALL=OFF;VER=R1,R2;I_VER=R1-R1;"},
    {"skipped pairs only", false, "", false, 1, {"=X", "INSTALL_SEED=", "INSTALL_SEED", ""}, 8,
     PropertyGroup::op_error, "INSTALL=ALL;UPGRADE=NEW;"},
    {"skipped pairs around a good one", false, "", false, 1, {"=X", "INSTALL_SEED=NONE", "Y"}, 0,
     PropertyGroup::op_update, "INSTALL=NONE;UPGRADE=NEW;"},
    {"unknown key", false, "", false, 1, {"INSTALL_SEED=NONE", "NOPE=1"}, 8, PropertyGroup::op_error,
     "INSTALL=NONE;UPGRADE=NEW;"},
    {"dbName is no user key", false, "", false, 1, {"INSTALL=NONE"}, 8, PropertyGroup::op_error,
     "INSTALL=ALL;UPGRADE=NEW;"},
    {"keys are case-sensitive", false, "", false, 1, {"install_seed=NONE"}, 8, PropertyGroup::op_error,
     "INSTALL=ALL;UPGRADE=NEW;"},
    {"option then group key", false, "", false, 1, {"INSTALL_SEED=NONE", "SEEDING=ALL"}, 301, PropertyGroup::op_error,
     "INSTALL=NONE;UPGRADE=NEW;"},
    {"group key then option", false, "", false, 1, {"SEEDING=NONE", "UPGRADE_SEED=ALL"}, 301,
     PropertyGroup::op_error, "INSTALL=NONE;UPGRADE=NONE;"},
    {"group-only value", false, "INSTALL=DISABLE;UPGRADE=DISABLE;", false, 1, {"INSTALL_SEED=ALL"}, 302,
     PropertyGroup::op_error, "INSTALL=DISABLE;UPGRADE=DISABLE;"},
    {"group key sets a group-only value", false, "", false, 1, {"SEEDING=DISABLE"}, 0, PropertyGroup::op_update,
     "INSTALL=DISABLE;UPGRADE=DISABLE;"},
    {"group key with nothing new", false, "INSTALL=NEW;UPGRADE=NEW;", false, 1, {"SEEDING=NEW"}, 18,
     PropertyGroup::op_error, "INSTALL=NEW;UPGRADE=NEW;"},
    {"group key in a delete", false, "", false, 0, {"SEEDING=ALL"}, 210, PropertyGroup::op_error,
     "INSTALL=ALL;UPGRADE=NEW;"},
    {"empty add", false, "", false, 1, {}, 6, PropertyGroup::op_none, "INSTALL=ALL;UPGRADE=NEW;"},
    {"empty delete deletes the row", false, "", false, 0, {}, 0, PropertyGroup::op_delete,
     "INSTALL=ALL;UPGRADE=NEW;"},
    {"delete the last value", true, "VER=R1;I_VER=R1-R1;", false, 0, {"I_VER=R1-R1", "VERSION=R1"}, 0,
     PropertyGroup::op_delete, "MFX_INSTALL=OFF;"},
    {"delete a missing value", true, "VER=R1;", false, 0, {"VERSION=R9"}, 12, PropertyGroup::op_error,
     "MFX_INSTALL=OFF;VER=R1;"},
    {"missing value of a keyless option", true, "VER=R1,R2;I_VER=R1-R1,R2-R2;", false, 0,
     {"I_VER=R9-R9", "VERSION=R2"}, 0, PropertyGroup::op_update, "MFX_INSTALL=OFF;VER=R1;I_VER=R1-R1,R2-R2;"},
    {"only a keyless miss", true, "VER=R1;", false, 0, {"I_VER=R9-R9"}, 8, PropertyGroup::op_error,
     "MFX_INSTALL=OFF;VER=R1;"},
    // Values CONFIG cannot hold: refused before the row changes, whatever came before.
    {"add value with a semicolon", false, "INSTALL=ALL;UPGRADE=NEW;", false, 1, {"INSTALL_SEED=NEW;UPGRADE=ALL"}, 6,
     PropertyGroup::op_error, "INSTALL=ALL;UPGRADE=NEW;"},
    {"list value with a pair of its own", true, "", false, 1, {"VERSION=R1;MFX_INSTALL=YES"}, 6,
     PropertyGroup::op_error, "MFX_INSTALL=OFF;"},
    {"list value with a comma", true, "", false, 1, {"VERSION=R1,R2", "I_VER=R1,R2-R1,R2"}, 6,
     PropertyGroup::op_error, "MFX_INSTALL=OFF;"},
    {"keyless list value with a comma", true, "", false, 1, {"I_VER=A-A,B-B"}, 6, PropertyGroup::op_error,
     "MFX_INSTALL=OFF;"},
    {"group key value with a semicolon", false, "", false, 1, {"SEEDING=NEW;X=1"}, 6, PropertyGroup::op_error,
     "INSTALL=ALL;UPGRADE=NEW;"},
    {"semicolon after a good pair", false, "", false, 1, {"UPGRADE_SEED=ALL", "INSTALL_SEED=A;B"}, 6,
     PropertyGroup::op_error, "INSTALL=ALL;UPGRADE=ALL;"},
    {"single value may hold a comma", true, "", false, 1, {"MFX_INSTALL=A,B"}, 0, PropertyGroup::op_update,
     "MFX_INSTALL=A,B;"},
    {"group key may hold a comma", false, "", false, 1, {"SEEDING=A,B"}, 0, PropertyGroup::op_update,
     "INSTALL=A,B;UPGRADE=A,B;"},
    // Delete pairs keep their meaning: such a value is simply not present.
    {"delete value with a semicolon", true, "VER=R1;", false, 0, {"VERSION=R1;X"}, 12, PropertyGroup::op_error,
     "MFX_INSTALL=OFF;VER=R1;"},
    {"delete value with a comma", true, "VER=R1;", false, 0, {"VERSION=R1,R2"}, 12, PropertyGroup::op_error,
     "MFX_INSTALL=OFF;VER=R1;"},
    // "=" and line ends stay inside the value.
    {"value with an equals sign", true, "", false, 1, {"VERSION=R1=R2", "MFX_INSTALL=A=B"}, 0,
     PropertyGroup::op_update, "MFX_INSTALL=A=B;VER=R1=R2;"},
    {"value with a newline", true, "", false, 1, {"MFX_INSTALL=YES\nVER=X"}, 0, PropertyGroup::op_update,
     "MFX_INSTALL=YES\nVER=X;"},
};

TEST(PropsModel, UserPairsTable) {
    for (const UserCase &c : kUserCases) {
        SCOPED_TRACE(c.name);
        // A row that has failed takes no further changes, so each case needs a row of its own.
        PropertySet row = c.install ? installTemplate() : mfxOptionsTemplate();
        row.setGroupValuesFromDB(c.config);
        // On a new row, adding a value it already holds counts as a change: INSTALL_SEED=ALL gives
        // 0 and op_insert here, but 18 and op_error on a row that exists.
        if (c.inserted) row.setToBeInserted();
        PropertyChange change;
        int status =
            c.add ? row.addPropertyValue(change, c.pairs) : row.deletePropertyValues(change, c.pairs);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(row.getPropertyGroup().getOperationPending(), c.op);
        EXPECT_EQ(configOf(row), c.after);
    }
}

// Takes the successful adds of the table through a round trip: the CONFIG text written after the
// add is read into a copy of the row from before it, and both must hold the same values. Refusing
// semicolons, and commas in list values, is what keeps this true, since either would be read back
// as a separator.
TEST(PropsModel, StoredValuesReadBackUnchanged) {
    for (const UserCase &c : kUserCases) {
        // Deletes cannot make the round trip: an emptied list is not written, and reading a text
        // without its key leaves the old values standing.
        if (c.status != 0 || !c.add) continue;
        SCOPED_TRACE(c.name);
        PropertySet row = c.install ? installTemplate() : mfxOptionsTemplate();
        row.setGroupValuesFromDB(c.config);
        if (c.inserted) row.setToBeInserted();
        // Copied after the read and before the add, so a new value missing from the written text
        // shows up as the old one in the comparison.
        const PropertySet before = row;
        PropertyChange change;
        ASSERT_EQ(row.addPropertyValue(change, c.pairs), 0);
        PropertySet back = before;
        back.setGroupValuesFromDB(configOf(row));
        EXPECT_EQ(valuesOf(back), valuesOf(row));
    }
}

TEST(PropsModel, ChangeRecordsThePairThatFailed) {
    PropertySet row = mfxOptionsTemplate();
    row.setType("LZ");
    row.setGroupValuesFromDB("INSTALL=DISABLE;UPGRADE=DISABLE;");
    PropertyChange change;
    // The type is set by the caller, and the check below shows that the call leaves it alone.
    change.type = "LZ";
    // UPGRADE holds DISABLE, a group-only value, so its own key may not replace it. The change
    // record then names the refused pair and the value that stood in its way.
    EXPECT_EQ(row.addPropertyValue(change, {"UPGRADE_SEED=ALL"}), 302);
    EXPECT_EQ(change.type, "LZ");
    EXPECT_EQ(change.group, "SEEDING");
    EXPECT_EQ(change.key, "UPGRADE_SEED");
    EXPECT_EQ(change.value, "ALL");
    EXPECT_EQ(change.previousValue, "DISABLE");

    PropertyChange injected;
    EXPECT_EQ(row.addPropertyValue(injected, {"INSTALL_SEED=NEW"}), 0); // a failed row does nothing more
    EXPECT_EQ(injected.group, "SEEDING");
    // The key still reads "N/A", which shows that the pair was not taken up although the call
    // returned 0. A caller therefore has to look at the pending operation as well as the status.
    EXPECT_EQ(injected.key, "N/A");
    EXPECT_EQ(configOf(row), "INSTALL=DISABLE;UPGRADE=DISABLE;");

    // A fresh row is needed, since the first one is in its failed state and would ignore the pair.
    PropertySet other = mfxOptionsTemplate();
    PropertyChange semi;
    EXPECT_EQ(other.addPropertyValue(semi, {"INSTALL_SEED=NEW;UPGRADE=ALL"}), 6);
    EXPECT_EQ(semi.key, "INSTALL_SEED");
    EXPECT_EQ(semi.value, "NEW;UPGRADE=ALL");
    // INSTALL holds ALL at this point, but the value is refused before the current one is
    // recorded.
    EXPECT_EQ(semi.previousValue, "N/A");
}

TEST(PropsModel, AddRevivesARowMarkedForDeletion) {
    PropertySet row = mfxOptionsTemplate();
    row.setToBeDeleted();
    PropertyChange change;
    EXPECT_EQ(row.addPropertyValue(change, {"INSTALL_SEED=NONE"}), 0);
    // A successful add replaces the pending delete, so the row is kept and updated.
    EXPECT_EQ(row.getPropertyGroup().getOperationPending(), PropertyGroup::op_update);
}

TEST(PropsModel, ClearedCopyWritesNothing) {
    PropertySet source = installTemplate();
    source.setGroupValuesFromDB("MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;");
    // With true the copy keeps the three options but drops their values: the single option holds
    // one empty string, the lists hold nothing, and none of them is written.
    PropertySet cleared(source, true);
    EXPECT_EQ(valuesOf(cleared), (Values{{""}, {}, {}}));
    EXPECT_EQ(configOf(cleared), "");
    PropertySet kept(source, false);
    EXPECT_EQ(configOf(kept), "MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;");
}

TEST(PropsModel, ValueAndStateOfAnOption) {
    PropertySet row = mfxOptionsTemplate();
    // Marks the row so that the state read below can be seen to come from its pending operation.
    row.setToBeInserted();
    PropertyValueAndState record;
    record.key = "UPGRADE";
    EXPECT_EQ(row.getPropertyValue(record), 0);
    EXPECT_EQ(record.value, "NEW");
    EXPECT_EQ(record.state, PropertyGroup::op_insert);
    PropertyValueAndState missing;
    missing.key = "UPGRADE_SEED"; // the user key is no dbName
    EXPECT_EQ(row.getPropertyValue(missing), 12);
    // A key that is not found is reported twice, as 12 in the result and 16 in the state.
    EXPECT_EQ(missing.state, 16);
}

TEST(PropsModel, OptionValueRules) {
    PropertyConfiguration list("VERSION", "VER");
    list.setValueType(PropertyConfiguration::value_list);
    // Empty pieces are dropped and the rest sorted, so stray commas do not create empty values.
    list.setValue(",C,,A,B,");
    EXPECT_EQ(list.getValues(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(list.addValue("B"), 18);
    EXPECT_EQ(list.addValue("\xC3\xA9"), 0); // byte order: after ASCII
    EXPECT_EQ(list.getValue(), "A,B,C,\xC3\xA9");
    EXPECT_EQ(list.delValue("Z"), 12);
    // With no delete recorded, this call falls back to the current values, so a filled answer does
    // not prove that something was deleted.
    EXPECT_EQ(list.getValue(PropertyConfiguration::deleted_values), "A,B,C,\xC3\xA9"); // none deleted yet
    list.addAdmittedValue("ONLY");
    EXPECT_TRUE(list.isValidValue("ANY")); // a list admits anything

    PropertyConfiguration single("S", "S");
    single.setValue("");
    // A single-value option set to "" holds one empty string, unlike a list, where empty pieces
    // vanish.
    EXPECT_EQ(single.getValues(), std::vector<std::string>{""});
    EXPECT_EQ(single.addValue("X"), 0);
    // A second add replaces the value instead of joining it.
    EXPECT_EQ(single.addValue("Y"), 0);
    EXPECT_EQ(single.getValues(), std::vector<std::string>{"Y"});
    // Without admitted values an option accepts everything. Once Y is admitted the comparison is
    // exact, so "y" fails.
    EXPECT_TRUE(single.isValidValue("anything"));
    single.addAdmittedValue("Y");
    EXPECT_FALSE(single.isValidValue("y"));
    std::vector<std::string> admitted{"first"};
    // The admitted values are appended, so what the caller's vector already held stays in front.
    single.getAdmittedValues(admitted);
    EXPECT_EQ(admitted, (std::vector<std::string>{"first", "Y"}));

    PropertyConfiguration empty("E", "E");
    EXPECT_EQ(empty.delValue("X"), 12);
    single.addOverrideValue("ON", "Y");
    single.addOverrideValue("ON", "Z"); // the first overrider wins
    std::string word = "ON";
    // The word is translated in place.
    single._getOverrideValue(word);
    EXPECT_EQ(word, "Y");
}

TEST(PropsModel, GroupAdmitsOnlyItsOwnValues) {
    PropertyGroup none("", "SUSPEND");
    // A group without admitted values accepts nothing, the opposite of an option in the same
    // state.
    EXPECT_FALSE(none.isValidValue("YES"));
    EXPECT_EQ(none.getGroupName(), "SUSPEND");
    const PropertySet seed = mfxOptionsTemplate();
    EXPECT_TRUE(seed.getPropertyGroup().isValidValue("ENABLE"));
    EXPECT_FALSE(seed.getPropertyGroup().isValidValue("enable"));
    EXPECT_EQ(seed.getPropertyGroup().getGroupName(), "SEEDING");
}

} // namespace propstest
