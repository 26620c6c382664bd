#include "vyclientclass.h"

#include "genericagent.h"
#include "loc2.h"
#include "metadata.h"
#include "rowlayout.h"
#include "startup.h"
#include "utf8string.h"
#include "ywn.h"

#include <bit>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

VYClientClass::VYClientClass(const char *applicationName, const char *attributeGroupName,
                             VY_CLIENT_CLASS_TYPE type)
    : applicationName_(strdup(applicationName ? applicationName : "")),
      attributeGroupName_(strdup(attributeGroupName ? attributeGroupName : "")), objectType_(type) {}

VYClientClass::~VYClientClass() {
    free(applicationName_);
    free(attributeGroupName_);
    free(subnodeKey_);
}

const char *VYClientClass::getSubnodeKey() { return subnodeKey_; }

void VYClientClass::start() {}

void VYClientClass::shutdownExternalProcesses() {}

void VYClientClass::setPureEventBased(bool pure) {
    TRC1_FUNCTION();
    pureEventBased_ = pure;
    if (pure) TRC1(TRC1_DETAIL, "Attribute group is pure event based.");
}

namespace {

const char *nameOf(const AttributeMeta *attr) { return attr->name() ? attr->name() : ""; }

// The value clamped to the signed range of a column of width bytes (1 to 7), traced.
int64_t clampToWidth(const AttributeMeta *attr, int64_t value, int width) {
    TRC1_FUNCTION();
    const int64_t maximum = (int64_t{1} << (8 * width - 1)) - 1;
    const int64_t minimum = -maximum - 1;
    if (value > maximum) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds maximum for a %d-byte integer", nameOf(attr),
             static_cast<long long>(value), width);
        return maximum;
    }
    if (value < minimum) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds minimum for a %d-byte integer", nameOf(attr),
             static_cast<long long>(value), width);
        return minimum;
    }
    return value;
}

// Writes the value into the column in its width and the host's byte order, clamped to what
// the width holds; wider than 8 bytes it is sign-extended.  The description only has
// widths 2, 4 and 8; the others are written by the same rule.
void writeInteger(char *column, const AttributeMeta *attr, int64_t value) {
    const int width = attr->size();
    switch (width) {
    case 2: {
        const auto v = static_cast<int16_t>(clampToWidth(attr, value, 2));
        memcpy(column, &v, sizeof v);
        return;
    }
    case 4: {
        const int32_t v = VYClientClass::getIntFromLong(attr, value);
        memcpy(column, &v, sizeof v);
        return;
    }
    case 8:
        memcpy(column, &value, sizeof value);
        return;
    default:
        break;
    }
    if (width <= 0) return;
    unsigned char bytes[8];
    if (width < 8) {
        const int64_t v = clampToWidth(attr, value, width);
        memcpy(bytes, &v, sizeof v);
        if constexpr (std::endian::native == std::endian::little)
            memcpy(column, bytes, static_cast<size_t>(width));
        else
            memcpy(column, bytes + (8 - width), static_cast<size_t>(width));
        return;
    }
    memcpy(bytes, &value, sizeof value);
    const int fill = value < 0 ? 0xFF : 0x00;
    const size_t extra = static_cast<size_t>(width) - 8;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(column, bytes, 8);
        memset(column + 8, fill, extra);
    } else {
        memset(column, fill, extra);
        memcpy(column + extra, bytes, 8);
    }
}

} // namespace

int32_t VYClientClass::getIntFromLong(const AttributeMeta *attr, int64_t value) {
    TRC1_FUNCTION();
    if (value > INT32_MAX) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds maximum for an integer", nameOf(attr),
             static_cast<long long>(value));
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds minimum for an integer", nameOf(attr),
             static_cast<long long>(value));
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

void VYClientClass::putInt(char *row, const AttributeMeta *attr, int32_t value) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    const int32_t type = attr->type();
    if (!(type == 0 || (type >= 3 && type <= 6)))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of 32-bit integer type '%s' (%d)\n", nameOf(attr), type);
    TRC1(TRC1_DETAIL, "%s = %d", nameOf(attr), value);
    writeInteger(row + attr->rowOffset(), attr, value);
}

void VYClientClass::putInt64(char *row, const AttributeMeta *attr, int64_t value) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    const int32_t type = attr->type();
    if (!RowLayout::isNumericType(type))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of a numeric type '%s' (%d)\n", nameOf(attr), type);
    TRC1(TRC1_DETAIL, "%s = %lld", nameOf(attr), static_cast<long long>(value));
    if (RowLayout::is64BitType(type))
        writeInteger(row + attr->rowOffset(), attr, value);
    else
        writeInteger(row + attr->rowOffset(), attr, getIntFromLong(attr, value));
}

void VYClientClass::putUInt64(char *row, const AttributeMeta *attr, uint64_t value) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    if (value > static_cast<uint64_t>(INT64_MAX)) {
        TRC1(TRC1_ERROR, "Metric %s value %llu exceeds maximum for a signed 64 bit value", nameOf(attr),
             static_cast<unsigned long long>(value));
        value = static_cast<uint64_t>(INT64_MAX);
    }
    putInt64(row, attr, static_cast<int64_t>(value));
}

void VYClientClass::putString(char *row, const AttributeMeta *attr, const char *text, bool convert) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    if (!RowLayout::isStringType(attr->type()))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of string type '%s' (%d)\n", nameOf(attr), attr->type());
    const int width = attr->size();
    if (width <= 0) return;
    char *column = row + attr->rowOffset();
    if (!text) text = "";
    const int n = static_cast<int>(strnlen(text, static_cast<size_t>(width)));
    if (!convert) {
        memcpy(column, text, static_cast<size_t>(n));
        memset(column + n, ' ', static_cast<size_t>(width - n));
        TRC1(TRC1_DETAIL, "%s = '%.*s' (%d bytes, %d blanks)", nameOf(attr), n, text, n, width - n);
        return;
    }
    int written = 0;
    if (n > 0) {
        int status = LOC2_OK;
        written = LOC2_toUTF8(applicationLocale, text, n, column, width, &status);
        if (status != LOC2_OK && status != LOC2_ERR_OVERFLOW)
            TRC1(TRC1_ERROR, "Error in LOC2_toUTF8.  Error is %d", status);
        if (written < 0) written = 0;
        if (written > width) written = width;
    }
    if (written < width) {
        memset(column + written, ' ', static_cast<size_t>(width - written));
        TRC1(TRC1_DETAIL, "%s = '%.*s' (converted, %d blanks)", nameOf(attr), written, column, width - written);
    } else {
        fixUtf8Trucation(width, column);
        TRC1(TRC1_DETAIL, "%s = '%.*s' (converted, full column checked for a cut character)", nameOf(attr), width,
             column);
    }
}

void VYClientClass::putUTF8String(char *row, const AttributeMeta *attr, const UTF8String *value) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    if (!RowLayout::isStringType(attr->type()))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of string type '%s' (%d)\n", nameOf(attr), attr->type());
    const int width = attr->size();
    if (width <= 0) return;
    char *column = row + attr->rowOffset();
    const char *utf8 = value ? value->getUTF8Value() : nullptr;
    int length = 0;
    if (!utf8) {
        TRC1(TRC1_ERROR, "ERROR: getUTF8 returned null '%s' (%d)\n", nameOf(attr), attr->type());
    } else {
        length = value->getLength() > 0 ? value->getLength() : 0;
    }
    const int n = length < width ? length : width;
    if (n > 0) memcpy(column, utf8, static_cast<size_t>(n));
    memset(column + n, ' ', static_cast<size_t>(width - n));
    if (length > width) fixUtf8Trucation(width, column);
    TRC1(TRC1_DETAIL, "%s = '%.*s' (%d bytes of %d, %s)", nameOf(attr), width, column, n, length,
         length > width ? "cut" : "padded");
}

void VYClientClass::fixUtf8Trucation(int width, char *column) {
    TRC1_FUNCTION();
    if (!column || width <= 0) return;
    int lead = width - 1;
    for (; lead >= 0; --lead) {
        const auto byte = static_cast<unsigned char>(column[lead]);
        if (byte < 0x80) return;
        if (byte >= 0xC0) break;
    }
    if (lead < 0) return;
    const auto byte = static_cast<unsigned char>(column[lead]);
    const int length = byte >= 0xFC ? 6 : byte >= 0xF8 ? 5 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (lead + length > width) {
        memset(column + lead, ' ', static_cast<size_t>(width - lead));
        TRC1(TRC1_DETAIL, "Blanked a UTF-8 character cut at byte %d of a %d-byte column", lead, width);
    }
}

AttributeGroupMeta *VYClientClass::getAttrGroupMeta(GenericAgent *request) {
    if (!request || !request->tableMgr()) return nullptr;
    return request->tableMgr()->attributeGroupMeta();
}

VYClientClassList::VYClientClassList() : index_(64) {}

VYClientClassList::~VYClientClassList() {
    while (first_) removeClientClass(first_);
}

void VYClientClassList::addClientClass(VYClientClass *queryObject) {
    if (!queryObject) return;
    queryObject->setNextElement(nullptr);
    queryObject->setPrevElement(last_);
    if (last_)
        last_->setNextElement(queryObject);
    else
        first_ = queryObject;
    last_ = queryObject;
    index_.put(queryObject->getAttributeGroup(), queryObject);
}

void VYClientClassList::removeClientClass(VYClientClass *queryObject) {
    if (!queryObject) return;
    auto *prev = static_cast<VYClientClass *>(queryObject->getPrevElement());
    auto *next = static_cast<VYClientClass *>(queryObject->getNextElement());
    if (prev)
        prev->setNextElement(next);
    else if (first_ == queryObject)
        first_ = next;
    if (next)
        next->setPrevElement(prev);
    else if (last_ == queryObject)
        last_ = prev;
    queryObject->setNextElement(nullptr);
    queryObject->setPrevElement(nullptr);
    // Only drop the index entry when it points at this object: a later object of the same
    // name may have taken it over.
    if (index_.get(queryObject->getAttributeGroup()) == queryObject) index_.remove(queryObject->getAttributeGroup());
}

ListCursor VYClientClassList::getClassListCursor() const { return ListCursor(first_); }

VYClientClass *VYClientClassList::getClientClass(const char *attributeGroupName) const {
    return attributeGroupName ? static_cast<VYClientClass *>(index_.get(attributeGroupName)) : nullptr;
}
