// The deployment library's plain agent-description classes: deep copies and adds.
#include "pxj_model.h"

namespace PXJ {
namespace {

// Gives the classes that hold unique_ptr members their deep copies, assignments and adds. copyOf
// and appendTo carry one shared rule: a null pointer stays null in the copy, and an array comes
// into being with its first value. A copy runs down level by level, from a ConfigType to its
// sections, from a Section to its properties and from a Property to its arrays, so the two trees
// share no owned object.
template <class T> std::unique_ptr<T> copyOf(const std::unique_ptr<T> &p) {
    return p ? std::make_unique<T>(*p) : nullptr;
}

template <class T> void appendTo(std::unique_ptr<Array<T>> &array, const T &value) {
    if (!array) array = std::make_unique<Array<T>>();
    array->append(value);
}

} // namespace

Property::Property(const Property &other)
    : DescriptiveLabel(other), type_(other.type_), required_(other.required_), defaultValue_(other.defaultValue_),
      values_(copyOf(other.values_)), platforms_(copyOf(other.platforms_)) {}

Property &Property::operator=(const Property &other) {
    if (this == &other) return *this;
    DescriptiveLabel::operator=(other);
    type_ = other.type_;
    required_ = other.required_;
    defaultValue_ = other.defaultValue_;
    values_ = copyOf(other.values_);
    platforms_ = copyOf(other.platforms_);
    return *this;
}

void Property::addRestrictedValue(const Value &value) { appendTo(values_, value); }
void Property::addSupportedPlatforms(const String &platform) { appendTo(platforms_, platform); }

Section::Section(const Section &other)
    : DescriptiveLabel(other), sectionLabel_(other.sectionLabel_), idLabel_(copyOf(other.idLabel_)),
      idDescription_(copyOf(other.idDescription_)), repeatableOverride_(other.repeatableOverride_),
      supportsDefaultInstance_(other.supportsDefaultInstance_), constants_(copyOf(other.constants_)),
      keyProperty_(copyOf(other.keyProperty_)) {
    // A unique_ptr cannot be copied, so each property is cloned. The list holds no null, because
    // addProperty always stores a new object.
    for (const auto &p : other.properties_) properties_.push_back(std::make_unique<Property>(*p));
}

Section &Section::operator=(const Section &other) {
    if (this == &other) return *this;
    // The deep copy is complete before any member here changes. Its pointers and lists are then
    // moved over, which frees the old ones.
    Section copy(other);
    DescriptiveLabel::operator=(copy);
    sectionLabel_ = copy.sectionLabel_;
    idLabel_ = std::move(copy.idLabel_);
    idDescription_ = std::move(copy.idDescription_);
    repeatableOverride_ = copy.repeatableOverride_;
    supportsDefaultInstance_ = copy.supportsDefaultInstance_;
    constants_ = std::move(copy.constants_);
    properties_ = std::move(copy.properties_);
    keyProperty_ = std::move(copy.keyProperty_);
    return *this;
}

void Section::addConstant(const Constant &constant) { appendTo(constants_, constant); }

ConfigType::ConfigType(const ConfigType &other) {
    for (const auto &s : other.sections_) sections_.push_back(std::make_unique<Section>(*s));
}

ConfigType &ConfigType::operator=(const ConfigType &other) {
    if (this == &other) return *this;
    std::vector<std::unique_ptr<Section>> copy;
    for (const auto &s : other.sections_) copy.push_back(std::make_unique<Section>(*s));
    // This destroys the previous sections, so pointers to them taken through getSections end here.
    sections_ = std::move(copy);
    return *this;
}

} // namespace PXJ
