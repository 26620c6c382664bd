/*
 * Turns the sub-identifiers that follow a base OID in a received binding's name into index values.
 * Each element carries a type and a length parsed from configuration text, and resolveIndexes
 * walks the chain with one shared read position, so elements must be appended in the order their
 * parts take in the OID. The list owns its elements and their texts; a text lasts only until the
 * next resolve or the list's destruction. Problems are traced, not returned to the caller.
 */
#include "snmpindex.h"

#include "ywn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The match is exact and case-sensitive: "integer" is traced as illegal and then becomes INTEGER
// all the same, while a null text gives INTEGER without that error.
int32_t indexTypeOf(const char *text) {
    TRC1_FUNCTION();
    if (!text) return SNMP_INDEX_INTEGER;
    static const struct {
        const char *name;
        int32_t type;
    } names[] = {{"INTEGER", SNMP_INDEX_INTEGER},
                 {"FIXED_STRING", SNMP_INDEX_FIXED_STRING},
                 {"VARIABLE_STRING", SNMP_INDEX_VARIABLE_STRING},
                 {"IP_ADDRESS", SNMP_INDEX_IP_ADDRESS},
                 {"OID", SNMP_INDEX_OID}};
    for (const auto &entry : names) {
        if (strcmp(text, entry.name) == 0) return entry.type;
    }
    TRC1(TRC1_ERROR, "Illegal SNMP index type found in configuration %s, defaulting to INTEGER\n", text);
    return SNMP_INDEX_INTEGER;
}

// Takes the leading decimal number, so "12abc" gives 12; null, "abc", "-1" and 3000000000 all give
// 0.
int32_t indexLengthOf(const char *text) {
    if (!text) return 0;
    // strtol sets errno on overflow but does not clear it on success, so an old value would reject
    // a good number.
    errno = 0;
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || errno != 0 || value < 0 || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}

} // namespace

SNMPIndex::SNMPIndex(int32_t position, const char *typeText, const char *lengthText)
    : position_(position), length_(indexLengthOf(lengthText)), type_(indexTypeOf(typeText)) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "New SNMPIndex: %d %d %d\n", position_, type_, length_);
}

SNMPIndexList::~SNMPIndexList() {
    // Must come before the deletions, because it reaches the texts through the elements.
    freeIndexStrings();
    for (SNMPIndex *element = head_; element;) {
        auto *next = static_cast<SNMPIndex *>(element->getNextElement());
        delete element;
        element = next;
    }
}

// Takes ownership: the destructor deletes the element, so it must come from new and belong to one
// list only.
void SNMPIndexList::append(SNMPIndex *element) {
    chainAppend(head_, tail_, element);
    ++count_;
}

ListCursor SNMPIndexList::getIndexCursor() const { return ListCursor(head_); }

// Counts from 0 along the chain, not by the position given to the constructor. Past the end the
// result is null; a negative position gives the head.
SNMPIndex *SNMPIndexList::getIndex(int32_t position) const {
    SNMPIndex *element = head_;
    for (int32_t i = 0; i < position && element; ++i)
        element = static_cast<SNMPIndex *>(element->getNextElement());
    return element;
}

void SNMPIndexList::freeIndexStrings() {
    for (SNMPIndex *element = head_; element; element = static_cast<SNMPIndex *>(element->getNextElement())) {
        free(const_cast<char *>(element->getStringVal()));
        // Nulling the pointer lets the next resolve or the destructor run this again without a
        // double free.
        element->setStringVal(nullptr);
    }
}

// Only the length of base is used; its contents are not compared with the received name. With a
// base of 10 sub-identifiers and a name of 13, reading starts at offset 10 and three are left for
// the indexes.
void SNMPIndexList::resolveIndexes(const snmp_container *base, const snmp_varBind *received) {
    TRC1_FUNCTION();
    freeIndexStrings();
    const snmp_container *oid = received ? received->name : nullptr;
    const uint32_t total = oid ? oid->size_in_use : 0;
    uint32_t at = base ? base->size_in_use : 0;
    std::string errors;
    char note[160];
    // Gives 0 when the base is longer than the name, where the plain unsigned subtraction would
    // wrap.
    const auto remaining = [&]() -> uint32_t { return at < total ? total - at : 0; };

    int32_t number = 0;
    for (SNMPIndex *element = head_; element;
         element = static_cast<SNMPIndex *>(element->getNextElement()), ++number) {
        const bool last = element->getNextElement() == nullptr;
        uint32_t subid = 0;
        int rc = 0;
        // -1 means no text to extract below; 0 is a real length and gives an empty string. 64 bits
        // keep a full 32-bit sub-identifier apart from -1.
        int64_t length = -1;
        switch (element->getType()) {
        case SNMP_INDEX_INTEGER:
            rc = snmp_oid_next_subid(oid, &subid, at);
            if (rc == 0) {
                ++at;
                element->setIntVal(subid);
                TRC1(TRC1_DETAIL, "index %d=%lu\n", number, static_cast<unsigned long>(subid));
            } else {
                element->setIntVal(0);
                snprintf(note, sizeof note, "Error obtaining int index %d rc=%d ", number, rc);
                errors += note;
            }
            break;
        case SNMP_INDEX_IP_ADDRESS: {
            std::string address;
            bool partTooLarge = false;
            for (int part = 0; part < 4; ++part) {
                rc = snmp_oid_next_subid(oid, &subid, at);
                if (rc == 0) {
                    ++at;
                    address += std::to_string(subid);
                    partTooLarge = partTooLarge || subid > 255;
                    TRC1(TRC1_DETAIL, "IP addr token %d=%lu\n", part, static_cast<unsigned long>(subid));
                } else {
                    element->setIntVal(0);
                    snprintf(note, sizeof note, "Error obtaining ipaddress index %d rc=%d ", number, rc);
                    errors += note;
                }
                // Dots are added even after a failed part, so an address with only 10 and 1
                // present becomes "10.1..".
                if (part < 3) address += '.';
            }
            if (address.size() > 15 || partTooLarge) {
                snprintf(note, sizeof note, "ip address translated incorrectly - index %d=%.60s ", number,
                         address.c_str());
                errors += note;
            }
            element->setStringVal(strdup(address.c_str()));
            TRC1(TRC1_DETAIL, "ip address index %d=%s\n", number, address.c_str());
            break;
        }
        case SNMP_INDEX_FIXED_STRING:
            // The OID carries no length for this type, so the configured one applies and the next
            // sub-identifier is already the first character.
            length = element->getLen();
            break;
        case SNMP_INDEX_VARIABLE_STRING:
            if (!last) {
                rc = snmp_oid_next_subid(oid, &subid, at);
                if (rc == 0) {
                    ++at;
                    length = subid;
                    TRC1(TRC1_DETAIL, "variable string, length from suboid=%d\n", static_cast<int>(subid));
                } else {
                    TRC1(TRC1_DETAIL, "Error obtaining string length %d rc=%d \n", number, rc);
                }
            } else {
                rc = snmp_oid_next_subid(oid, &subid, at);
                // A last string may come with or without its length. For 2.97.98, three remain and
                // 3 - 1 equals 2, so 2 is the length and the text is "ab". For 97.98, 1 differs
                // from 97, so both are characters.
                if (rc == 0 && remaining() - 1 == subid) {
                    ++at;
                    length = subid;
                    TRC1(TRC1_DETAIL, "variable string, length from suboid=%d\n", static_cast<int>(subid));
                } else if (rc != 0) {
                    // Nothing behind the base: no row instance to take a text from.
                    TRC1(TRC1_DETAIL, "Error obtaining string length %d rc=%d \n", number, rc);
                } else {
                    // The position has not moved, so the sub-identifier just examined is kept as
                    // the first character.
                    length = remaining();
                    TRC1(TRC1_DETAIL, "variable string, but last. using rest of OID len=%d\n",
                         static_cast<int>(length));
                }
            }
            break;
        default:
            TRC1(TRC1_DETAIL, "Illegal index type: %d \n", element->getType());
            break;
        }
        if (length < 0) continue;

        TRC1(TRC1_DETAIL, "string length is %ld\n", static_cast<long>(length));
        // Capping before the allocation bounds its size by the received OID: a claimed length of
        // 500 with three sub-identifiers left becomes 3.
        if (length > remaining()) {
            snprintf(note, sizeof note, " length %ld is longer than remaining oids ", static_cast<long>(length));
            errors += note;
            length = remaining();
        }
        auto *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (!text) continue;
        for (int64_t i = 0; i < length; ++i) {
            rc = snmp_oid_next_subid(oid, &subid, at);
            if (rc == 0) {
                ++at;
                // One sub-identifier makes one character and only its low 8 bits count, so 321
                // becomes 65, 'A'. A value of 0 ends the text early for C string readers.
                text[i] = static_cast<char>(subid & 0xFFu);
                TRC1(TRC1_DETAIL, "next suboid=%d\n", static_cast<int>(subid));
            } else {
                text[i] = ' ';
                TRC1(TRC1_DETAIL, "Error obtaining string index char %d of %d rc=%d \n", static_cast<int>(i),
                     static_cast<int>(length), rc);
            }
        }
        text[length] = '\0';
        element->setStringVal(text);
        TRC1(TRC1_DETAIL, "string index %d=%s\n", number, text);
    }
    if (!errors.empty()) TRC1(TRC1_ERROR, "%s\n", errors.c_str());
}
