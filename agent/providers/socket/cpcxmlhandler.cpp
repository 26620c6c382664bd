/*
 * Collects the XML records exchanged with custom provider clients and converts text to and from
 * its XML form. The two handlers copy attribute values into fields and lists they own as the start
 * tags arrive, and free them in their destructors; fatalError marks a record as broken but keeps
 * what was read. The decodeValue methods turn a numeric reference into bytes. In the other
 * direction substituteEntities asks escapeNeeds which references a text requires and lets
 * appendEscaped write it.
 */
#include "cpcxmlhandler.h"

#include "configupdate.h"
#include "ywn.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Null stays null, so that an absent attribute can be told from an empty one. The copy comes from
// strdup and is released with free.
char *copyOrNull(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

// The old copy is freed before the new one is made, so text must not point into field. A null text
// clears the field.
void replaceCopy(char *&field, const char *text) {
    free(field);
    field = copyOrNull(text);
}

const char *attribute(HashMap *attributes, const char *name) {
    return attributes != nullptr ? static_cast<const char *>(attributes->get(name)) : nullptr;
}

// The integer value of the text's leading decimal digits, after an optional sign (0 when
// there are none); values beyond 32 bits stay at the nearest limit.
int leadingInteger(const char *text) {
    if (text == nullptr) return 0;
    bool negative = false;
    // Either sign is stepped over, but just '-' sets negative.
    if (*text == '-' || *text == '+') negative = *text++ == '-';
    long long number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        number = number * 10 + (*text - '0');
        // Capping at 2147483648 after each digit keeps number from overflowing however long the
        // text is. That is one above INT_MAX so that "-2147483648" can still be reached; for a
        // positive number the check below lowers it to 2147483647.
        if (number > 1LL + INT_MAX) number = 1LL + INT_MAX;
    }
    if (negative) number = -number;
    if (number > INT_MAX) number = INT_MAX;
    return static_cast<int>(number);
}

// The comparison is exact: "TRUE", "1" and a missing attribute all count as false.
bool isTrue(const char *text) { return text != nullptr && strcmp(text, "true") == 0; }

// A callback for foreach on maps whose keys and values both come from strdup. The map still holds
// the freed pointers afterwards, so it must be cleared or deleted next.
void freeKeyAndValue(const char *key, void *value, void *) {
    free(const_cast<char *>(key));
    free(value);
}

// Frees the texts and empties the list; the List object stays with its owner.
void freeTextList(List &list) {
    for (int i = 0; i < list.getCount(); ++i) free(list.get(i));
    list.clear();
}

// Each row owns its values list, and each value its text. The text comes from strdup and needs
// free, while the structures come from new and need delete.
void freeRows(List &rows) {
    for (int i = 0; i < rows.getCount(); ++i) {
        instance *row = static_cast<instance *>(rows.get(i));
        for (int v = 0; v < row->values->getCount(); ++v) {
            instanceValue *value = static_cast<instanceValue *>(row->values->get(v));
            free(value->text);
            delete value;
        }
        delete row->values;
        delete row;
    }
    rows.clear();
}

// Takes the pointer by reference and nulls it, so a repeated call does nothing and later elements
// see that there is no map.
void freeMap(HashMap *&map) {
    if (map == nullptr) return;
    map->foreach(freeKeyAndValue, nullptr);
    delete map;
    map = nullptr;
}

// Puts a copy of key -> copy of value (or null), replacing an entry of the same key.
void putCopy(HashMap *map, const char *key, const char *value) {
    // The map keeps the key pointer it was given, so replacing an entry means getting that pointer
    // back and freeing it along with the value. It starts as null so that the free below is
    // harmless when no key was stored.
    const char *storedKey = nullptr;
    void *old = map->remove(key, &storedKey);
    free(old);
    free(const_cast<char *>(storedKey));
    map->put(strdup(key), copyOrNull(value));
}

} // namespace

// ---- registration record

CPCRegisterXMLHandler::CPCRegisterXMLHandler() = default;

CPCRegisterXMLHandler::~CPCRegisterXMLHandler() {
    free(clientVersion_);
    free(clientThreaded_);
    // Wiped before the memory is released; a plain memset directly before free could be dropped by
    // the optimizer.
    if (clientSecret_ != nullptr) explicit_bzero(clientSecret_, strlen(clientSecret_));
    free(clientSecret_);
    // The key of an entry is the group's own name pointer, so freeing group->name releases the key
    // too and it must not be freed a second time.
    HashMapIterator it = attrGroups_.iterator();
    while (it.hasNext()) {
        it.next();
        AttrGroup *group = static_cast<AttrGroup *>(it.getData());
        free(group->name);
        free(group->version);
        delete group;
    }
}

// An attribute that is absent leaves the value of an earlier cpciRegister in place.
void CPCRegisterXMLHandler::startElement(const char *name, HashMap *attributes) {
    if (strcmp(name, "cpciRegister") == 0) {
        if (const char *ver = attribute(attributes, "ver")) replaceCopy(clientVersion_, ver);
        if (const char *threaded = attribute(attributes, "threaded")) replaceCopy(clientThreaded_, threaded);
        if (const char *secret = attribute(attributes, "secret")) replaceCopy(clientSecret_, secret);
        return;
    }
    if (strcmp(name, "attrGroup") != 0) return;
    const char *groupName = attribute(attributes, "name");
    if (groupName == nullptr) return;
    AttrGroup *group = new AttrGroup{strdup(groupName), copyOrNull(attribute(attributes, "ver"))};
    // A second attrGroup of the same name replaces the first.
    if (AttrGroup *old = static_cast<AttrGroup *>(attrGroups_.remove(groupName))) {
        // This name is also the key of the old entry, which is why the entry is removed from the
        // map before its memory is freed.
        free(old->name);
        free(old->version);
        delete old;
    }
    // Keyed by the group's copy and not by groupName, which belongs to the attributes; the key
    // thus lives as long as the group.
    attrGroups_.put(group->name, group);
}

void CPCRegisterXMLHandler::endElement(const char *) {}

void CPCRegisterXMLHandler::fatalError(const char *message) {
    TRC1_FUNCTION();
    parseError_ = true;
    TRC1(TRC1_ERROR, "CPCI registration parse error found: %s", message);
}

// ---- request-information items

RequestInfoItem *newRequestInfoItem(const char *name, const char *value, const char *op, const char *logicalOp) {
    // Any of the four texts may be null and then stays null in the item. The caller owns the item;
    // startElement passes it to requestInfo_, whose items the destructor deletes.
    auto *item = new RequestInfoItem();
    item->name = copyOrNull(name);
    item->value = copyOrNull(value);
    item->oper = copyOrNull(op);
    item->connective = copyOrNull(logicalOp);
    return item;
}

// ---- data record

CPCDataResponseXMLHandler::CPCDataResponseXMLHandler() = default;

CPCDataResponseXMLHandler::~CPCDataResponseXMLHandler() {
    free(attrGroupName_);
    freeRows(instances_);
    freeTextList(taskOutput_);
    freeTextList(taskInstances_);
    free(errorRC_);
    free(taskCommand_);
    free(subnode_);
    for (int i = 0; i < requestInfo_.getCount(); ++i)
        delete static_cast<RequestInfoItem *>(requestInfo_.get(i));
    free(taskPrefix_);
    // Frees the entries first, since deleting the list afterwards does not go through them. The
    // environment map is empty by the time freeMap reaches it.
    clearConfiguration();
    delete configList_;
    freeMap(envMap_);
    freeMap(auditMap_);
}

// Empties both containers but keeps them allocated, so that a further configUpdate can fill them
// again. Either may still be null when no configUpdate was seen.
void CPCDataResponseXMLHandler::clearConfiguration() {
    if (configList_ != nullptr) {
        for (int i = 0; i < configList_->getCount(); ++i)
            freeConfigUpdateEntry(static_cast<ConfigUpdateEntry *>(configList_->get(i)));
        configList_->clear();
    }
    if (envMap_ != nullptr) {
        envMap_->foreach(freeKeyAndValue, nullptr);
        envMap_->clear();
    }
}

void CPCDataResponseXMLHandler::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    // Taken from whichever element carries it, before the name is looked at, so the last one in
    // the record stays.
    if (const char *subnode = attribute(attributes, "subnode")) replaceCopy(subnode_, subnode);

    if (strcmp(name, "dataResponse") == 0) {
        responseID_ = leadingInteger(attribute(attributes, "id"));
    } else if (strcmp(name, "attrGroup") == 0) {
        if (const char *group = attribute(attributes, "name")) replaceCopy(attrGroupName_, group);
    } else if (strcmp(name, "error") == 0) {
        if (const char *rc = attribute(attributes, "rc")) replaceCopy(errorRC_, rc);
        // Set even when rc is missing; errorRC_ then keeps its earlier value or null.
        error_ = true;
    } else if (strcmp(name, "in") == 0 || strcmp(name, "instance") == 0) {
        // A rowLimit_ of 0 means no limit. With a limit of 2 and five rows, the first two are
        // stored and droppedRows_ ends at 3. The skippingRow_ flag lets the values of a dropped
        // row pass silently instead of being logged as values outside a row.
        if (rowLimit_ > 0 && instances_.getCount() >= rowLimit_) {
            ++droppedRows_;
            skippingRow_ = true;
            currentRow_ = nullptr;
            return;
        }
        currentRow_ = new instance{new List()};
        // Added at its start tag, so the row is freed with the others even if its end tag never
        // comes; currentRow_ merely points at it.
        instances_.add(currentRow_);
    } else if (strcmp(name, "a") == 0 || strcmp(name, "attr") == 0) {
        // The short element "a" holds its text in "v", the long "attr" in "value"; a second
        // character of '\0' identifies the short one.
        const char *text = attribute(attributes, name[1] == '\0' ? "v" : "value");
        if (text == nullptr || skippingRow_) return;
        if (currentRow_ == nullptr) {
            TRC1(TRC1_ERROR, "missing attribute value");
            return;
        }
        currentRow_->values->add(new instanceValue{strdup(text)});
    } else if (strcmp(name, "taskResponse") == 0) {
        taskRC_ = leadingInteger(attribute(attributes, "rc"));
        responseID_ = leadingInteger(attribute(attributes, "id"));
    } else if (strcmp(name, "taskRequest") == 0) {
        TRC1(TRC1_DETAIL, "received task request");
        const char *id = attribute(attributes, "id");
        // A taskRequest without an id keeps the earlier requestID_, whereas a dataRequest without
        // one sets it to 0.
        if (id != nullptr)
            requestID_ = leadingInteger(id);
        else
            TRC1(TRC1_DETAIL, "id is null");
    } else if (strcmp(name, "output") == 0) {
        // The instance and the text go to separate lists, each just when present, so equal indexes
        // belong together only while every output element carries both.
        if (const char *inst = attribute(attributes, "inst")) taskInstances_.add(strdup(inst));
        if (const char *text = attribute(attributes, "value")) taskOutput_.add(strdup(text));
    } else if (strcmp(name, "dataRequest") == 0) {
        requestID_ = leadingInteger(attribute(attributes, "id"));
        if (const char *force = attribute(attributes, "forceCollection")) {
            TRC1(TRC1_DETAIL, "got the value for forceCollection - %s", force);
            // The flag is raised but not lowered here: a later "false" does not undo it. The save
            // and force flags below work the same way.
            if (isTrue(force)) forceDataCollection_ = true;
        }
    } else if (strcmp(name, "requestInfo") == 0) {
        requestInfo_.add(newRequestInfoItem(attribute(attributes, "name"), attribute(attributes, "value"),
                                            attribute(attributes, "op"), attribute(attributes, "logicalOp")));
    } else if (strcmp(name, "taskPrefix") == 0) {
        // Unlike the fields guarded by an if, this one is cleared when the attribute is missing;
        // the task command is treated likewise.
        replaceCopy(taskPrefix_, attribute(attributes, "value"));
    } else if (strcmp(name, "task") == 0) {
        TRC1_ALWAYS("found a task tag");
        replaceCopy(taskCommand_, attribute(attributes, "command"));
        TRC1_ALWAYS("found a task command tag - value=%s", taskCommand_ != nullptr ? taskCommand_ : "");
    } else if (strcmp(name, "configUpdate") == 0) {
        // The containers appear with the first configUpdate, and property and environment elements
        // before it are ignored because the pointers are null. A second configUpdate starts from
        // empty containers, so its entries replace the earlier ones instead of joining them.
        if (configList_ == nullptr) configList_ = new List();
        if (envMap_ == nullptr) envMap_ = new HashMap(10);
        clearConfiguration();
        if (isTrue(attribute(attributes, "save"))) saveConfig_ = true;
    } else if (strcmp(name, "property") == 0) {
        if (configList_ == nullptr) return;
        const char *subnode = attribute(attributes, "subnode");
        const char *type = attribute(attributes, "type");
        // Subnode and type count just as a pair: a property with one of them is stored with both
        // null.
        const bool both = subnode != nullptr && type != nullptr;
        configList_->add(newConfigUpdateEntry(attribute(attributes, "key"), attribute(attributes, "value"),
                                              attribute(attributes, "section"), both ? subnode : nullptr,
                                              both ? type : nullptr, isTrue(attribute(attributes, "remove")),
                                              isTrue(attribute(attributes, "password"))));
    } else if (strcmp(name, "environment") == 0) {
        const char *key = attribute(attributes, "key");
        // A repeated key keeps its last value; a key without a value is stored with null.
        if (envMap_ != nullptr && key != nullptr) putCopy(envMap_, key, attribute(attributes, "value"));
    } else if (strcmp(name, "shutdown") == 0) {
        if (isTrue(attribute(attributes, "force"))) forcedExit_ = true;
    } else if (strcmp(name, "auditRecord") == 0) {
        // A second auditRecord in one line starts a new record.
        freeMap(auditMap_);
        auditMap_ = new HashMap(10);
    } else if (strcmp(name, "auditProp") == 0) {
        const char *key = attribute(attributes, "key");
        // Properties before the first auditRecord have no map to go to and are dropped.
        if (auditMap_ != nullptr && key != nullptr) putCopy(auditMap_, key, attribute(attributes, "value"));
    }
}

void CPCDataResponseXMLHandler::endElement(const char *name) {
    if (strcmp(name, "in") == 0 || strcmp(name, "instance") == 0) {
        // Closes the row, so that a value between two rows is reported instead of joining the
        // previous row, and the next row is measured against the limit afresh.
        currentRow_ = nullptr;
        skippingRow_ = false;
    }
}

void CPCDataResponseXMLHandler::fatalError(const char *message) {
    TRC1_FUNCTION();
    parseError_ = true;
    if (attrGroupName_ != nullptr)
        TRC1(TRC1_ERROR, "Data response parse error for attribute group %s: %s", attrGroupName_, message);
    else
        TRC1(TRC1_ERROR, "Data response parse error found: %s", message);
}

// ---- decoding of numeric references

bool convertToUTF8(short codeUnit, char *out, int outSize) {
    // Code units from 0x8000 up are negative as a short: -3 becomes 0xFFFD here. Without the cast
    // the sign bits would spoil the comparisons and shifts below.
    const unsigned unit = static_cast<unsigned short>(codeUnit);
    if (out == nullptr) return false;
    // A lone surrogate half has no UTF-8 form.
    if (unit >= 0xD800 && unit <= 0xDFFF) return false;
    unsigned char bytes[3];
    int count;
    if (unit < 0x80) {
        bytes[0] = static_cast<unsigned char>(unit);
        count = 1;
    } else if (unit < 0x800) {
        // For 0xE9 the upper bits give 0xC0 | 3 = 0xC3 and the lower six 0x80 | 0x29 = 0xA9.
        bytes[0] = static_cast<unsigned char>(0xC0 | (unit >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        count = 2;
    } else {
        bytes[0] = static_cast<unsigned char>(0xE0 | (unit >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        count = 3;
    }
    // Room for the terminator counts too, so a two-byte character needs an outSize of 3. On
    // refusal out is left untouched.
    if (outSize < count + 1) return false;
    memcpy(out, bytes, static_cast<size_t>(count));
    out[count] = '\0';
    return true;
}

// Keeps the low eight bits as one raw byte with no UTF-8 encoding: 233 gives the byte 0xE9, 321
// (0x141) gives 0x41, and 256 gives 0 and is refused. On success *consumed stays as the caller set
// it; -1 signals refusal.
void PlainParser::decodeValue(char *reference, char *output, int *consumed) {
    TRC1_FUNCTION();
    const unsigned char byte = static_cast<unsigned char>(readNumericReference(reference).value & 0xFFu);
    if (byte == 0) {
        TRC1(TRC1_ERROR, "Numeric reference &%s; is the NUL byte, which no value can hold; refused", reference);
        *consumed = -1;
        return;
    }
    *output = static_cast<char>(byte);
}

// Writes the character as one to four UTF-8 bytes without a terminator and reports their number in
// *consumed, or -1 when the reference is refused.
void DecodingParser::decodeValue(char *reference, char *output, int *consumed) {
    TRC1_FUNCTION();
    const NumericReference number = readNumericReference(reference);
    if (!number.plain) {
        // Kept as before: the leading digits count ("&#X41;" reads as 0).
        TRC1(TRC1_ERROR, "Numeric reference &%s; is not a plain number; read as %llu", reference,
             number.value & 0xFFFFu);
    }
    // The whole code point is decoded; a surrogate half (a pair reaches here as its code point)
    // or a number beyond U+10FFFF has no UTF-8 form and is refused.
    const unsigned long long value = number.plain ? number.value : number.value & 0xFFFFu;
    unsigned char bytes[4];
    int count;
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        TRC1(TRC1_ERROR, "Numeric reference &%s; is no Unicode character; refused", reference);
        *consumed = -1;
        return;
    }
    // A zero byte would end the C string early and cut off the rest of the value.
    if (value == 0) {
        TRC1(TRC1_ERROR, "Numeric reference &%s; is the NUL character, which no value can hold; refused", reference);
        *consumed = -1;
        return;
    }
    if (value < 0x80) {
        bytes[0] = static_cast<unsigned char>(value);
        count = 1;
    } else if (value < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (value >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        count = 2;
    } else if (value < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (value >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        count = 3;
    } else {
        // For 0x1F600 the four groups of bits are 0, 0x1F, 0x18 and 0, which gives F0 9F 98 80.
        bytes[0] = static_cast<unsigned char>(0xF0 | (value >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
        bytes[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        count = 4;
    }
    // The shortest reference of a character with n UTF-8 bytes is never shorter than n bytes.
    memcpy(output, bytes, static_cast<size_t>(count));
    *consumed = count;
}

// ---- escaping

namespace cpc {

// Text with control characters other than tab, line feed and carriage return needs this
// declaration, because XML 1.0 forbids them even as references.
const char XML11_DECLARATION[] = "<?xml version=\"1.1\"?>";

namespace {

// The length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte at p does not
// begin one.  Overlong forms, surrogates and code points beyond U+10FFFF are invalid.
int utf8SequenceLength(const unsigned char *p, unsigned *codePoint) {
    const unsigned c = p[0];
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    int length;
    unsigned cp;
    unsigned min;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points beyond
    // U+10FFFF, so they fall through to the 0 below.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        // This also guards the end of the text: the terminating NUL is no continuation byte, so a
        // sequence cut short returns here before anything behind it is read.
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The minimum catches overlong forms the first byte does not reveal: E0 80 AF yields 0x2F,
    // which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *codePoint = cp;
    return length;
}

bool isControl11Only(unsigned c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

} // namespace

// Tab sets controlReference alone, a character such as 0x01 sets both flags, and line breaks set
// neither, although appendEscaped writes them as references too. A null text needs nothing.
EscapeNeeds escapeNeeds(const char *text) {
    EscapeNeeds needs;
    if (text == nullptr) return needs;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p >= 0x20) continue;
        if (*p == '\n' || *p == '\r') continue;
        needs.controlReference = true;
        if (isControl11Only(*p)) needs.xml11Only = true;
    }
    return needs;
}

// Adds to what out already holds. With xml11 set, characters that XML 1.1 restricts or treats as
// line ends are written as references as well.
void appendEscaped(std::string &out, const char *text, bool xml11) {
    if (text == nullptr) return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    char reference[16];
    while (*p != 0) {
        const unsigned c = *p;
        switch (c) {
        case '&': out += "&amp;"; ++p; continue;
        case '<': out += "&lt;"; ++p; continue;
        case '>': out += "&gt;"; ++p; continue;
        case '"': out += "&quot;"; ++p; continue;
        case '\'': out += "&apos;"; ++p; continue;
        // A parser turns a literal line feed or carriage return in an attribute value into a
        // space; as references they survive.
        case '\n': out += "&#10;"; ++p; continue;
        case '\r': out += "&#13;"; ++p; continue;
        default: break;
        }
        if (c < 0x20 || (xml11 && c == 0x7F)) {
            // Padded to two digits: a tab becomes "&#09;" and 0x1F becomes "&#31;".
            snprintf(reference, sizeof reference, "&#%2.2u;", c);
            out += reference;
            ++p;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        unsigned codePoint = 0;
        const int length = utf8SequenceLength(p, &codePoint);
        if (length == 0 || codePoint == 0xFFFE || codePoint == 0xFFFF) {
            // Not a character an XML parser takes: the replacement character.
            out += "\xEF\xBF\xBD";
            // After an invalid byte just that byte is skipped, so a valid character behind it is
            // kept: C3 followed by 'A' gives the replacement character and then 'A'. U+FFFE and
            // U+FFFF are well-formed sequences and are skipped whole.
            p += length == 0 ? 1 : length;
            continue;
        }
        // XML 1.1 reads a literal U+0085 or U+2028 as a line feed and allows the other characters
        // of this range just as references; U+0085 becomes "&#133;".
        if (xml11 && ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028)) {
            snprintf(reference, sizeof reference, "&#%u;", codePoint);
            out += reference;
        } else {
            out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(length));
        }
        p += length;
    }
}

} // namespace cpc

// The result does not tell whether a copy was made: it is true when *out holds a text with control
// references. "a<b" gives "a&lt;b" and false, "a\tb" gives "a&#09;b" and true. When *out is null
// there is no replacement text; otherwise the caller frees it.
bool substituteEntities(const char *text, char **out) {
    TRC1_FUNCTION();
    if (out == nullptr) return false;
    *out = nullptr;
    if (text == nullptr) return false;
    // A quick pass that spares printable ASCII without markup characters the building of a string.
    bool plain = true;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0 && plain; ++p)
        if (*p < 0x20 || *p >= 0x80 || strchr("&<>\"'", *p) != nullptr) plain = false;
    if (plain) return false;
    const cpc::EscapeNeeds needs = cpc::escapeNeeds(text);
    std::string escaped;
    escaped.reserve(strlen(text) + 16);
    // A tab alone is enough to switch on the XML 1.1 rules here, since controlReference is passed
    // and not xml11Only.
    cpc::appendEscaped(escaped, text, needs.controlReference);
    // A text of plain UTF-8 with no character to replace needs no copy.
    if (escaped == text) return false;
    *out = strdup(escaped.c_str());
    if (*out == nullptr) {
        TRC1(TRC1_ERROR, "Memory allocation failed");
        return false;
    }
    return needs.controlReference;
}
