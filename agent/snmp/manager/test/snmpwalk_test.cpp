// Column match and instance text of the polling group's walk.
#include "snmpwalk.h"

#include "snmp_container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace snmpwalktest {

struct WalkOid {
    snmp_container *c;
    explicit WalkOid(const char *text) : c(text ? snmp_create_oid_container(text) : nullptr) {}
    ~WalkOid() {
        if (c) snmp_free_container(c);
    }
};

struct WalkValue {
    snmp_container *c;
    explicit WalkValue(uint8_t type) : c(nullptr) {
        const int32_t zero = 0;
        c = snmp_create_value_container(&zero, type == SNMP_SMI_INTEGER ? 4 : 0, type, 0);
    }
    ~WalkValue() {
        if (c) snmp_free_container(c);
    }
};

TEST(SnmpWalkColumnMatch, CasesAsTable) {
    const char *base = "1.3.6.1.2.1.2.2.1.2";
    const struct {
        const char *name;
        const char *base;
        const char *requested;
        const char *received;
        uint8_t type;
        int32_t errorStatus;
        int32_t allowDecreasing;
        int expected;
    } cases[] = {
        {"next row", base, "1.3.6.1.2.1.2.2.1.2.1", "1.3.6.1.2.1.2.2.1.2.2", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, 0},
        {"first row", base, base, "1.3.6.1.2.1.2.2.1.2.1", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, 0},
        {"next column", base, "1.3.6.1.2.1.2.2.1.2.9", "1.3.6.1.2.1.2.2.1.3.1", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
        {"shorter than the base", base, base, "1.3.6.1.2.1.2.2.1", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
        {"the base itself", base, base, base, SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
        {"endOfMibView", base, base, "1.3.6.1.2.1.2.2.1.2.1", SNMP_SMI_ENDOFMIBVIEW, 0, SNMP_BOOL_FALSE, -2},
        {"noSuchName ends a v1 walk", base, base, "1.3.6.1.2.1.2.2.1.2.1", SNMP_SMI_INTEGER, 2, SNMP_BOOL_FALSE, -2},
        {"badValue", base, base, "1.3.6.1.2.1.2.2.1.2.1", SNMP_SMI_INTEGER, 3, SNMP_BOOL_FALSE, -1},
        {"genErr", base, base, "1.3.6.1.2.1.2.2.1.2.1", SNMP_SMI_INTEGER, 5, SNMP_BOOL_FALSE, -1},
        {"decreasing", base, "1.3.6.1.2.1.2.2.1.2.5", "1.3.6.1.2.1.2.2.1.2.3", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
        {"repeated", base, "1.3.6.1.2.1.2.2.1.2.5", "1.3.6.1.2.1.2.2.1.2.5", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
        {"decreasing allowed", base, "1.3.6.1.2.1.2.2.1.2.5", "1.3.6.1.2.1.2.2.1.2.3", SNMP_SMI_INTEGER, 0,
         SNMP_BOOL_TRUE, 0},
        {"prefix of the requested one", base, "1.3.6.1.2.1.2.2.1.2.5.1", "1.3.6.1.2.1.2.2.1.2.5", SNMP_SMI_INTEGER, 0,
         SNMP_BOOL_FALSE, -2},
        {"no base", nullptr, base, "1.3.6.1.2.1.2.2.1.2.1", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
        {"no requested", base, nullptr, "1.3.6.1.2.1.2.2.1.2.1", SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
        {"no received", base, base, nullptr, SNMP_SMI_INTEGER, 0, SNMP_BOOL_FALSE, -2},
    };
    for (const auto &c : cases) {
        WalkOid b(c.base), r(c.requested), got(c.received);
        WalkValue value(c.type);
        EXPECT_EQ(match_oid_prefix(b.c, r.c, got.c, value.c, c.errorStatus, c.allowDecreasing), c.expected)
            << c.name;
    }
    WalkOid b(base), got("1.3.6.1.2.1.2.2.1.2.1");
    EXPECT_EQ(match_oid_prefix(b.c, b.c, got.c, nullptr, 0, SNMP_BOOL_FALSE), 0) << "no value";
}

TEST(SnmpWalkInstance, CasesAsTable) {
    const struct {
        const char *base;
        const char *received;
        const char *expected;
    } cases[] = {
        {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.2.5", ".5"},
        {"1.3.6.1.2.1.4.20.1.1", "1.3.6.1.2.1.4.20.1.1.10.1.2.3", ".10.1.2.3"},
        {"1.3.6.1.2.1.1.5", "1.3.6.1.2.1.1.5.0", ".0"},
        {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.2.4294967295", ".4294967295"},
        {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.2", nullptr},
        {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3.1", nullptr},
        {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.20.1", nullptr},
        {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2", nullptr},
        {nullptr, "1.3.6.1.2", nullptr},
        {"1.3.6.1.2", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        WalkOid b(c.base), r(c.received);
        std::unique_ptr<char, decltype(&free)> text(getInstanceString(b.c, r.c), &free);
        if (c.expected)
            EXPECT_STREQ(text.get(), c.expected) << c.received;
        else
            EXPECT_EQ(text.get(), nullptr) << (c.received ? c.received : "(none)");
    }
}

} // namespace snmpwalktest
