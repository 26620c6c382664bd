/*
 * One conversion from every SMI type the engine decodes to what the agent shows of it: the
 * text of a text cell, the number of a numeric cell (32-bit or 64-bit attribute alike), and
 * the entry of a notification's "varbinds" text.  Polling rows, trap and inform rows and the
 * bindings text all take their values from here, so a type reads the same wherever it comes.
 *
 * By type (tag):
 *   INTEGER (0x02)                         signed decimal; a signed 32-bit number
 *   Counter32 (0x41), Gauge32 (0x42),
 *   UInteger32 (0x47)                      unsigned decimal; the unsigned 32-bit number
 *   TimeTicks (0x43)                       the engine's time-ticks text in cells, the ticks in
 *                                          the bindings text; the unsigned 32-bit number
 *   Counter64 (0x46)                       unsigned decimal; the unsigned 64-bit number
 *   IpAddress (0x40)                       "%d.%d.%d.%d"; no number
 *   OCTET STRING (0x04), BIT STRING (0x03),
 *   Opaque (0x44), NsapAddress (0x45)      the engine's text (printable text as it is, other
 *                                          octets as "0x" and two hex digits each); no number
 *   OBJECT IDENTIFIER (0x06)               dotted sub-identifiers; no number
 *   NULL and the exceptions                no value
 */
#ifndef AGENT_SNMP_MANAGER_SMIVALUE_H
#define AGENT_SNMP_MANAGER_SMIVALUE_H

#include "snmp_container.h"

#include <cstdint>
#include <string>

class Metric;
class ResultMetric;

namespace smivalue {

enum class NumberKind : uint8_t { None, Signed32, Unsigned32, Unsigned64 };

struct Number {
    NumberKind kind = NumberKind::None;
    int64_t value = 0; // Signed32 and Unsigned32
    uint64_t wide = 0; // Unsigned64
};

// The type's name as the bindings text shows it ("INTEGER", "Gauge32/Unsigned32",
// "UInteger32 (obsolete)" ...); null for a tag whose class has no table.
const char *typeName(uint8_t tag);

// True for a value of a type the engine decodes: the types above, NULL and the exceptions.
bool isDecoded(const snmp_container *value);

// The value's text as a text cell shows it; false for a type without a value (NULL, the
// exceptions, a missing value) or when memory runs out.
bool cellText(const snmp_container *value, std::string &out);

// The value's text in the bindings text: as cellText, but TimeTicks as the plain ticks.
bool bindingText(const snmp_container *value, std::string &out);

// The value's number; kind None for a type without one.
Number number(const snmp_container *value);

// A numeric cell of the attribute holding the number (kind not None): a 32-bit cell for a
// signed 32-bit number, a 64-bit one for the unsigned types.
ResultMetric *numericCell(const Metric *metric, const Number &number);

// The "varbinds" entry of one binding: "{OID[TYPE]=VALUE}", "{OID[TYPE]=}" for a type
// without a value, "{OID=}" for a tag without a name; false when the OID has no text.
bool bindingEntry(const snmp_container *name, const snmp_container *value, std::string &out);

} // namespace smivalue

#endif
