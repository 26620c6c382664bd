// Template rows shaped as the option domains build theirs, for the framework's tests and
// fuzz targets: the MFX options (group key SEEDING) and the MFX install options (a version
// list and its ranges).
#ifndef PROPS_FIXTURES_H
#define PROPS_FIXTURES_H

#include "props_model.h"

#include <string>
#include <vector>

namespace propstest {

inline PropertyConfiguration seedOption(const char *name, const char *dbName, const char *initial,
                                        const char *enableTo, int labelId) {
    PropertyConfiguration c(name, dbName);
    c.setValue(initial);
    for (const char *v : {"NEW", "NONE", "ALL"}) c.addAdmittedValue(v);
    c.addOverrideValue("ENABLE", enableTo);
    c.addOverrideValue("DISABLE", "DISABLE");
    c.setLabelId(labelId);
    return c;
}

/* The MFX options' template: INSTALL_SEED (INSTALL, ALL) and UPGRADE_SEED (UPGRADE, NEW). */
inline PropertySet mfxOptionsTemplate() {
    PropertySet set("*", "SEEDDIST", "SEEDING");
    PropertyGroup &g = set.getPropertyGroupForUpdate();
    g.addProperty(seedOption("INSTALL_SEED", "INSTALL", "ALL", "ALL", 2));
    g.addProperty(seedOption("UPGRADE_SEED", "UPGRADE", "NEW", "NEW", 3));
    for (const char *v : {"ENABLE", "DISABLE", "NEW", "NONE", "ALL"}) g.addAdmittedValue(v);
    return set;
}

/* The MFX install options' template: MFX_INSTALL (OFF), VERSION (VER, a list), I_VER (a list
 * without a user key). */
inline PropertySet installTemplate() {
    PropertySet set("*A", "INSTALL", "");
    PropertyGroup &g = set.getPropertyGroupForUpdate();
    PropertyConfiguration install("MFX_INSTALL", "MFX_INSTALL");
    install.setValue("OFF");
    g.addProperty(install);
    PropertyConfiguration ver("VERSION", "VER");
    ver.setValueType(PropertyConfiguration::value_list);
    ver.setLabelId(53);
    g.addProperty(ver);
    PropertyConfiguration iver("", "I_VER");
    iver.setValueType(PropertyConfiguration::value_list);
    g.addProperty(iver);
    return set;
}

/* Every option's current values, in option order. */
inline std::vector<std::vector<std::string>> valuesOf(const PropertySet &set) {
    std::vector<std::vector<std::string>> out;
    for (const PropertyConfiguration &c : set.getPropertyGroup().getProperties()) out.push_back(c.getValues());
    return out;
}

inline std::string configOf(const PropertySet &set) {
    std::string out;
    set.getPropertyGroup().getValueString(out);
    return out;
}

} // namespace propstest

#endif
