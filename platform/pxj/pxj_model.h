/*
 * The deployment library's plain agent-description classes: an agent with its sections,
 * each section with its constants and properties, each property with its restricted values
 * and supported platforms.  Every class copies deeply; an owner deletes what it owns.
 * Containers of values are created on the first add and absent (null) before it.
 */
#ifndef PXJ_MODEL_H
#define PXJ_MODEL_H

#include "pxj_array.h"
#include "pxj_string.h"

#include <memory>
#include <vector>

namespace PXJ {

/* A translatable text: a message key and the text shown when no catalogue has the key. */
class NLSText {
public:
    String getMsgKey() const { return msgKey_; }
    void setMsgKey(const String &key) { msgKey_ = key; }
    String getDefaultText() const { return defaultText_; }
    void setDefaultText(const String &text) { defaultText_ = text; }

private:
    String msgKey_;
    String defaultText_;
};

/* A name with a label and a description. */
class DescriptiveLabel {
public:
    enum MetaType { LABEL = 0, SECTION = 1, PROPERTY = 2, VALUE = 3 };

    DescriptiveLabel() = default;
    DescriptiveLabel(const DescriptiveLabel &) = default;
    DescriptiveLabel &operator=(const DescriptiveLabel &) = default;
    virtual ~DescriptiveLabel() = default;

    virtual int getMetaType() const { return LABEL; }
    String getName() const { return name_; }
    void setName(const String &name) { name_ = name; }
    const NLSText &getLabel() const { return label_; }
    void setLabel(const NLSText &label) { label_ = label; }
    const NLSText &getDescription() const { return description_; }
    void setDescription(const NLSText &description) { description_ = description; }

private:
    String name_;
    NLSText label_;
    NLSText description_;
};

/* One allowed value of a restricted property: its name and its label. */
class Value : public DescriptiveLabel {
public:
    int getMetaType() const override { return VALUE; }
};

class Constant {
public:
    String getName() const { return name_; }
    void setName(const String &name) { name_ = name; }
    String getValue() const { return value_; }
    void setValue(const String &value) { value_ = value; }

private:
    String name_;
    String value_;
};

class Property : public DescriptiveLabel {
public:
    enum TYPE { STRING = 0, NUMERIC = 1, PASSWORD = 2, RESTRICTED = 3 };

    Property() = default;
    Property(const Property &other);
    Property &operator=(const Property &other);
    ~Property() override = default;

    int getMetaType() const override { return PROPERTY; }
    TYPE getType() const { return type_; }
    void setType(TYPE type) { type_ = type; }
    bool isRequired() const { return required_; }
    void setIsRequired(bool required) { required_ = required; }
    String getDefaultValue() const { return defaultValue_; }
    void setDefaultValue(const String &value) { defaultValue_ = value; }
    /* The allowed values, null when none were added. */
    const Array<Value> *getRestrictedValues() const { return values_.get(); }
    void addRestrictedValue(const Value &value);
    /* The platform codes, null when none were added. */
    const Array<String> *getSupportedPlatforms() const { return platforms_.get(); }
    void addSupportedPlatforms(const String &platform);

private:
    TYPE type_ = STRING;
    bool required_ = false;
    String defaultValue_;
    std::unique_ptr<Array<Value>> values_;
    std::unique_ptr<Array<String>> platforms_;
};

class Section : public DescriptiveLabel {
public:
    Section() = default;
    Section(const Section &other);
    Section &operator=(const Section &other);
    ~Section() override = default;

    int getMetaType() const override { return SECTION; }
    const NLSText &getSectionLabel() const { return sectionLabel_; }
    void setSectionLabel(const NLSText &label) { sectionLabel_ = label; }
    /* Non-null only for a repeatable section. */
    const NLSText *getIdLabel() const { return idLabel_.get(); }
    void setIdLabel(const NLSText &label) { idLabel_ = std::make_unique<NLSText>(label); }
    const NLSText *getIdDescription() const { return idDescription_.get(); }
    void setIdDescription(const NLSText &text) { idDescription_ = std::make_unique<NLSText>(text); }
    String getRepeatableOverride() const { return repeatableOverride_; }
    void setRepeatableOverride(const String &text) { repeatableOverride_ = text; }
    bool supportsDefaultInstance() const { return supportsDefaultInstance_; }
    void setSupportsDefaultInstance(bool flag) { supportsDefaultInstance_ = flag; }

    const Array<Constant> *getConstants() const { return constants_.get(); }
    void addConstant(const Constant &constant);
    /* The properties in the order added (copies). */
    const std::vector<std::unique_ptr<Property>> &getProperties() const { return properties_; }
    void addProperty(const Property &property) { properties_.push_back(std::make_unique<Property>(property)); }
    const Property *getKeyProperty() const { return keyProperty_.get(); }
    void setKeyProperty(const Property &property) { keyProperty_ = std::make_unique<Property>(property); }

private:
    NLSText sectionLabel_;
    std::unique_ptr<NLSText> idLabel_;
    std::unique_ptr<NLSText> idDescription_;
    String repeatableOverride_;
    bool supportsDefaultInstance_ = false;
    std::unique_ptr<Array<Constant>> constants_;
    std::vector<std::unique_ptr<Property>> properties_;
    std::unique_ptr<Property> keyProperty_;
};

/* The sections of a description; it owns them. */
class ConfigType {
public:
    ConfigType() = default;
    ConfigType(const ConfigType &other);
    ConfigType &operator=(const ConfigType &other);
    virtual ~ConfigType() = default;

    /* Takes the section over. */
    void addSection(Section *section) {
        if (section) sections_.emplace_back(section);
    }
    const std::vector<std::unique_ptr<Section>> &getSections() const { return sections_; }

private:
    std::vector<std::unique_ptr<Section>> sections_;
};

class Agent : public ConfigType {
public:
    String getId() const { return id_; }
    void setId(const String &id) { id_ = id; }
    const NLSText &getDescription() const { return description_; }
    void setDescription(const NLSText &description) { description_ = description; }

private:
    String id_;
    NLSText description_;
};

} // namespace PXJ

#endif
