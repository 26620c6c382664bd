// A setting of the SNMP manager from the configuration map, else from the environment.
#include "snmpsetting.h"

#include "configmap.h"
#include "ywn.h"

#include <cstring>

char *snmpManagerSetting(const char *name) {
    if (configMap && getConfigurationPropertyInternal(name)) return getConfigurationProperty(name);
    const char *raw = SVC1_GetEnv(name, nullptr);
    return raw ? strdup(raw) : nullptr;
}
