/*
 * Converts decoded SNMP values into cell text, numbers and notification entries through one table
 * keyed by the SMI tag. Each row names the text layout and the number kind of a type, and textOf,
 * number, isDecoded and bindingEntry all find their row through rowOf. Numbers pass through the
 * Number struct on the way to numericCell, which makes the cell of matching width. The functions
 * keep no state between calls, and strings allocated by the engine are freed here once copied.
 */
#include "smivalue.h"

#include "resultmetric.h"
#include "snmp_print.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace smivalue {

namespace {

// Names the layout textOf uses, apart from NumberKind, because types can share a number kind and
// differ in text: TimeTicks and Gauge32 are both Unsigned32 numbers.
enum class TextKind : uint8_t { None, Signed, Unsigned, Ticks, Unsigned64, Address, Octets, Oid };

struct TypeRow {
    uint8_t tag;
    TextKind text;
    NumberKind number;
};

// Every type the engine decodes; a new type is one row here.
constexpr TypeRow kTypes[] = {
    {SNMP_SMI_INTEGER, TextKind::Signed, NumberKind::Signed32},
    {SNMP_SMI_BIT_STRING, TextKind::Octets, NumberKind::None},
    {SNMP_SMI_OCTET_STRING, TextKind::Octets, NumberKind::None},
    {SNMP_SMI_NULL, TextKind::None, NumberKind::None},
    {SNMP_SMI_OBJECT_IDENTIFIER, TextKind::Oid, NumberKind::None},
    {SNMP_SMI_IPADDRESS, TextKind::Address, NumberKind::None},
    {SNMP_SMI_COUNTER32, TextKind::Unsigned, NumberKind::Unsigned32},
    {SNMP_SMI_GAUGE32, TextKind::Unsigned, NumberKind::Unsigned32},
    {SNMP_SMI_TIMETICKS, TextKind::Ticks, NumberKind::Unsigned32},
    {SNMP_SMI_OPAQUE, TextKind::Octets, NumberKind::None},
    {SNMP_SMI_NSAPADDRESS, TextKind::Octets, NumberKind::None},
    {SNMP_SMI_COUNTER64, TextKind::Unsigned64, NumberKind::Unsigned64},
    {SNMP_SMI_UINTEGER32, TextKind::Unsigned, NumberKind::Unsigned32},
};

// Null both for a missing value and for a tag without a row. The three exception tags have no row,
// so they come out as having neither text nor number.
const TypeRow *rowOf(const snmp_container *value) {
    if (!value) return nullptr;
    for (const TypeRow &row : kTypes)
        if (row.tag == value->smi_type) return &row;
    return nullptr;
}

// The engine stores the value as two 32-bit words, high word first: words 1 and 5 give 4294967296
// + 5 = 4294967301.
uint64_t counter64(const snmp_container *c) { return (static_cast<uint64_t>(SNMP_U64(c)[0]) << 32) + SNMP_U64(c)[1]; }

// Takes ownership of the engine's string and frees it after copying; a null string leaves out
// unchanged and becomes a false result.
bool engineText(char *text, std::string &out) {
    if (!text) return false;
    out = text;
    free(text);
    return true;
}

// On false, out has not been written, so callers must go by the result and not by the string.
bool textOf(const snmp_container *c, bool ticksAsText, std::string &out) {
    const TypeRow *row = rowOf(c);
    if (!row) return false;
    char number[64];
    switch (row->text) {
    case TextKind::None: return false;
    case TextKind::Signed: snprintf(number, sizeof number, "%" PRId32, SNMP_INT(c)); break;
    case TextKind::Unsigned: snprintf(number, sizeof number, "%" PRIu32, SNMP_UINT(c)); break;
    case TextKind::Ticks:
        if (ticksAsText)
            snprintf(number, sizeof number, "%.63s", snmp_timeTicks_to_string(SNMP_UINT(c)));
        else
            snprintf(number, sizeof number, "%" PRIu32, SNMP_UINT(c));
        break;
    case TextKind::Unsigned64: snprintf(number, sizeof number, "%" PRIu64, counter64(c)); break;
    case TextKind::Address: {
        // A short address (a malformed message) keeps the engine's rendering of its octets.
        if (c->size_in_use < 4) return engineText(snmp_value_to_string_format(c, 0), out);
        // Four octets are certain here, as shorter values returned above; further octets are
        // ignored.
        const uint8_t *b = SNMP_OCTETS(c);
        snprintf(number, sizeof number, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        break;
    }
    case TextKind::Octets: return engineText(snmp_value_to_string_format(c, 0), out);
    case TextKind::Oid: return engineText(snmp_oid_to_string(c), out);
    }
    // Reached by the cases that filled the number buffer; the engine-text cases have returned
    // already.
    out = number;
    return true;
}

} // namespace

// The top three bits of the tag choose the table and the low five the entry: 0x41 gives
// application entry 1, "Counter32".
const char *typeName(uint8_t tag) {
    static const char *const universal[] = {"None/Unknown", "BOOLEAN, non SNMP SMI type", "INTEGER",
                                            "BIT_STRING (obsolete)", "OCTET_STRING", "NULL", "OBJECT_IDENTIFIER",
                                            "*** no SNMP SMI type ***"};
    static const char *const application[] = {"IpAddress", "Counter32", "Gauge32/Unsigned32", "TimeTicks",
                                              "Opaque", "NsapAddress (obsolete)", "Counter64",
                                              "UInteger32 (obsolete)", "*** no SNMP APPL type ***"};
    static const char *const context[] = {"noSuchObject", "noSuchInstance", "endOfMibView",
                                          "*** no SNMP CONTEXT type ***"};
    const unsigned index = tag & 0x1f;
    // An index past the table falls on its last entry, the "no such type" text, so each count must
    // match its table.
    const auto pick = [index](const char *const *table, unsigned count) { return table[index < count ? index : count - 1]; };
    switch (tag & 0xe0) {
    case 0x00: return pick(universal, 8);
    case 0x40: return pick(application, 9);
    case 0x80: return pick(context, 4);
    default: return nullptr;
    }
}

// The exceptions are listed by hand because they are decoded yet carry no value, and so have no
// row.
bool isDecoded(const snmp_container *value) {
    if (!value) return false;
    switch (value->smi_type) {
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_NOSUCHINSTANCE:
    case SNMP_SMI_ENDOFMIBVIEW: return true;
    default: return rowOf(value) != nullptr;
    }
}

bool cellText(const snmp_container *value, std::string &out) { return textOf(value, true, out); }

bool bindingText(const snmp_container *value, std::string &out) { return textOf(value, false, out); }

// Signed and unsigned 32-bit numbers both fit the signed 64-bit field; Counter64 needs the
// separate unsigned one.
Number number(const snmp_container *value) {
    Number n;
    const TypeRow *row = rowOf(value);
    if (!row) return n;
    n.kind = row->number;
    switch (row->number) {
    case NumberKind::None: break;
    case NumberKind::Signed32: n.value = SNMP_INT(value); break;
    case NumberKind::Unsigned32: n.value = SNMP_UINT(value); break;
    case NumberKind::Unsigned64: n.wide = counter64(value); break;
    }
    return n;
}

// The argument's type selects the constructor: the cast to int32_t picks the 32-bit cell, while an
// unsigned 32-bit number stays 64-bit because 4294967295 would not fit. The caller owns the
// returned cell.
ResultMetric *numericCell(const Metric *metric, const Number &number) {
    switch (number.kind) {
    case NumberKind::Signed32: return new ResultMetric(metric, static_cast<int32_t>(number.value));
    case NumberKind::Unsigned32: return new ResultMetric(metric, number.value);
    case NumberKind::Unsigned64: return new ResultMetric(metric, number.wide);
    case NumberKind::None: break;
    }
    return nullptr;
}

bool bindingEntry(const snmp_container *name, const snmp_container *value, std::string &out) {
    char *oid = name ? snmp_oid_to_string(name) : nullptr;
    if (!oid) return false;
    out = "{";
    out += oid;
    free(oid);
    const char *type = value ? typeName(value->smi_type) : nullptr;
    std::string text;
    // A false result leaves text empty, which produces the "=}" form for NULL and the exceptions.
    const bool hasValue = bindingText(value, text);
    // A type with no row in the table has no known layout: neither its name nor a value.
    if (type && rowOf(value)) {
        out += "[";
        out += type;
        out += "]";
    }
    out += "=";
    if (hasValue) out += text;
    out += "}";
    return true;
}

} // namespace smivalue
