// The console configuration driver.
#include "xc_driver.h"

#include "pxj_array.h"
#include "xc_datapool.h"
#include "xc_util.h"
#include "ywn.h"

using PXJ::String;

namespace {

// Turns an agent description into configuration entries by prompting for their values. run() wraps
// onAgent, which sends a section with an id label to the menu loop of onRepSection and any other
// straight to onSection; both lead to onProperty, which picks a starting value, asks, and hands
// the result to writeValue. writeValue also feeds DataPool, the class that evaluates conditions,
// so the order of the walk matters: an earlier answer can decide what is asked later. The methods
// share two scratch members, formatArgs and prompt, which must be filled just before use because
// nested calls overwrite them.
std::string u8(const String &s) { return s.toUTF8(); }
String fromU8(const std::string &s) { return String::fromUTF8(s); }

// These types are answered by menu number. onProperty builds the numbered menu and
// ConsoleInputValidator turns the number back into a value name, so both have to agree on this
// test.
bool isChoice(int type) {
    return type == ExProperty::RESTRICTED || type == ExProperty::LIST || type == ExProperty::CHECKBOX ||
           type == ExProperty::RADIO;
}

// Looks through the property list alone; the key property is held apart from it, which is why
// findExistingOverride compares the key separately.
bool namesProperty(const ExSection *section, const String &name) {
    for (const ExPropertyNode *n = section->getExProperties(); n; n = n->next.get())
        if (n->property->getName() == name) return true;
    return false;
}

String menuNumber(int i) { return String(std::to_string(i).c_str()); }

// Thrown as a plain const char *, the type that the first handler in run() catches; thrown as a
// String it would pass all of that function's handlers.
const char *const kEncryptFailure = "Xml Config Tool failed to encrypt password. Check the vaultix settings.";

} // namespace

// The default flag is ignored, so a default passed in here is judged like typed text. A rejected
// answer is reported by throwing the message as a String, which run() does not catch; the code
// that calls validate has to handle it.
String ConsoleInputValidator::validate(String answer, bool) {
    TRC1_FUNCTION();
    Message *m = Message::getInstance();
    std::vector<String> args{answer};
    if (property->isRequired() && answer.isEmpty()) {
        TRC1(TRC1_DETAIL, "User input is null, this is a required value.");
        throw m->getString(String("YRR1019I"));
    }
    int type = property->getEType();
    if (type == ExProperty::NUMERIC) {
        if (!answer.isNumber()) {
            TRC1(TRC1_DETAIL, "User input is not numeric, %s", answer.c_str());
            throw MessageFormat::format(m->getString(String("YRR1014I")), args);
        }
    } else if (isChoice(type)) {
        int n = 0;
        if (!answer.convertToInt(n)) {
            TRC1(TRC1_DETAIL, "Invalid selection number format, %s", answer.c_str());
            throw MessageFormat::format(m->getString(String("YRR1014I")), args);
        }
        const PXJ::Array<PXJ::Value> *values = property->getRestrictedValues();
        // The n < 1 test comes before the cast, so a negative number is never turned into a huge
        // unsigned one. Without a value list no number is acceptable.
        if (!values || n < 1 || static_cast<unsigned>(n) > values->getSize()) {
            TRC1(TRC1_DETAIL, "Selection out of range, %s", answer.c_str());
            throw MessageFormat::format(m->getString(String("YRR1014I")), args);
        }
        // The caller gets the value's name, not the number typed: with values low, mid and high,
        // the answer 2 reads index 1 and returns mid, which is what onProperty stores.
        return (*values)[static_cast<unsigned>(n - 1)].getName();
    }
    return answer;
}

String RepOptInputValidator::validate(String answer, bool isDefault) {
    TRC1_FUNCTION();
    // A default skips the number and range checks, which lets onOverrideSection offer an empty
    // default meaning no choice. Callers must therefore cope with a default that is not a valid
    // menu number.
    if (isDefault) return answer;
    std::vector<String> args{answer};
    int n = 0;
    if (!answer.convertToInt(n)) {
        TRC1(TRC1_DETAIL, "Invalid option number format, %s", answer.c_str());
        throw MessageFormat::format(Message::getInstance()->getString(String("YRR1014I")), args);
    }
    if (n < 1 || n > max_) {
        TRC1(TRC1_DETAIL, "Selection out of range, %s", answer.c_str());
        throw MessageFormat::format(Message::getInstance()->getString(String("YRR1014I")), args);
    }
    return answer;
}

// The platform pointer is kept, not copied, so the text must outlive the driver; null becomes an
// empty string. The agent pointer is kept too, and run() checks it for null.
ConsoleDriver::ConsoleDriver(ExtendedAgent *agent, const String &instanceName, const char *platform)
    : agent(agent), instanceName(instanceName), platform(platform ? platform : ""),
      message(Message::getInstance()), input(ConsoleInput::getInstance()) {}

// Drops the shared ConsoleInput instance that the constructor fetched, so the lifetime of that
// instance ends with this driver.
ConsoleDriver::~ConsoleDriver() { ConsoleInput::deleteInstance(); }

// Uses up formatArgs: the caller fills it right before the call and finds it empty afterwards, so
// arguments cannot leak into the next message.
String ConsoleDriver::format(const char *key) {
    String text = MessageFormat::format(message->getString(String(key)), formatArgs);
    formatArgs.clear();
    return text;
}

bool ConsoleDriver::conditionHolds(const String &conditionId) {
    // An empty id means that the section or property is unconditional.
    if (conditionId.isEmpty()) return true;
    return DataPool::evalCondition(agent->getCondition(conditionId), agent);
}

// Builds text such as Name=db1 from the label Name and the id db1. It overwrites and then clears
// formatArgs, so a caller must finish this call before filling formatArgs for its own message.
String ConsoleDriver::idText(const ExSection *section, const String &id) {
    if (id.isEmpty()) return String();
    formatArgs = {message->getString(section->getIdLabel()), id};
    String text = MessageFormat::format(String("$1=$2"), formatArgs);
    formatArgs.clear();
    return text;
}

// Writes to the configuration and to DataPool together so that later conditions can see the value.
// The pool call passes no section name, and for a password it receives the encrypted text, as the
// configuration does.
void ConsoleDriver::writeValue(PXJ::ConfigSection *configSection, const ExProperty *property, const String &value) {
    configSection->writeEntry(u8(property->getName()), u8(value));
    DataPool::setValue(property->getName(), value);
}

// The configuration pointer must not be null, since onAgent uses it unchecked. Entries written
// before a failure are not rolled back, so after false the configuration may be partly filled.
// True is also returned when the user declined, which the caller learns from declined().
bool ConsoleDriver::run(PXJ::AgentConfig *config) {
    TRC1_FUNCTION();
    if (!agent) {
        TRC1(TRC1_ERROR, "Failed to run CLI Xml Config Tool because agent data is NULL!");
        return false;
    }
    try {
        onAgent(agent, config);
    } catch (const char *why) {
        TRC1(TRC1_ERROR, "Failed to run CLI Xml Config Tool due to following error: %s", why);
        return false;
    } catch (const ConsoleInputEnded &e) {
        TRC1(TRC1_ERROR, "Failed to run CLI Xml Config Tool due to following error: %s", e.what());
        return false;
    } catch (const PXJ::IndexOutOfBoundsException &e) {
        TRC1(TRC1_ERROR, "Failed to run CLI Xml Config Tool due to following error: %s", e.getMessage());
        return false;
    }
    TRC1(TRC1_DETAIL, "Run CLI Xml Config Tool to collect agent config data successfully!");
    return true;
}

void ConsoleDriver::onAgent(ExtendedAgent *a, PXJ::AgentConfig *config) {
    TRC1_FUNCTION();
    formatArgs = {message->getString(a->getProductName())};
    prompt = format("YRR1005I");
    // Asked before the instance is looked up, so declining leaves the configuration without a
    // newly created, empty instance.
    if (!input->promptYesNo(prompt, true)) {
        TRC1(TRC1_DETAIL, "User chooses not to edit agent settings, exit");
        declined_ = true;
        return;
    }
    input->printString(String(""));
    PXJ::InstanceConfig *instance = config->getInstance(u8(instanceName));
    if (!instance) {
        TRC1(TRC1_DETAIL, "Instance config data does not exist, create new one.");
        instance = config->createInstance(u8(instanceName));
    }
    for (const ExSectionNode *n = a->getExSections(); n; n = n->next.get()) {
        const ExSection *section = n->section.get();
        // A non-null id label is what marks a section as repeatable throughout this class;
        // getNonRepeatSects and findExistingOverride rely on the same test.
        if (section->getIdLabel())
            onRepSection(section, instance);
        else
            onSection(section, instance, String(), section->getName());
    }
}

// Properties are taken from section, but with an id the entries go to the configuration section
// named by configSectionName. The two names differ for an override: describing LOG with id db1 and
// name DB puts LOG's properties into DB/db1. With an empty id, configSectionName is not used and
// the section's own name decides.
void ConsoleDriver::onSection(const ExSection *section, PXJ::InstanceConfig *instance, const String &id,
                              const String &configSectionName) {
    TRC1_FUNCTION();
    // Tested before any lookup, so a skipped section adds nothing to the configuration.
    if (!conditionHolds(section->getCondition())) {
        TRC1(TRC1_DETAIL, "Not satisfy the condition for current section, skip %s", section->getName().c_str());
        return;
    }
    PXJ::ConfigSection *cs = nullptr;
    if (!id.isEmpty()) {
        cs = instance->getSection(u8(configSectionName), u8(id));
        if (!cs) {
            cs = instance->addSection(u8(configSectionName));
            cs->setID(u8(id));
        }
    } else {
        // Without an id the first configuration section of that name is taken; the !cs test in the
        // loop condition ends the search there.
        for (int i = 0; i < instance->getNumSections() && !cs; ++i)
            if (instance->getSection(i)->getName() == u8(section->getName())) cs = instance->getSection(i);
        if (!cs) {
            TRC1(TRC1_DETAIL, "Section config data do not exist, create new one.");
            cs = instance->addSection(u8(section->getName()));
        }
    }
    String label = message->getString(&section->getLabel());
    if (!label.isEmpty()) {
        input->printString(label + String(" : ") + message->getString(&section->getDescription()));
        input->printString(String(""));
    }
    // The key is settled before the other properties, so their conditions can depend on it. A
    // known instance name is written without asking, a section that supports a default instance
    // gets an empty key, and in the remaining case the user is asked. The two direct writes bypass
    // the condition and platform checks of onProperty.
    if (const ExProperty *key = section->getKeyExProperty()) {
        if (!instanceName.isEmpty()) {
            if (!key->getName().isEmpty()) {
                TRC1(TRC1_DETAIL, "set key property with instance name.");
                writeValue(cs, key, instanceName);
            }
        } else if (section->supportsDefaultInstance()) {
            if (!key->getName().isEmpty()) {
                TRC1(TRC1_DETAIL, "set key property with default instance.");
                writeValue(cs, key, String());
            }
        } else {
            onProperty(key, cs);
        }
    }
    for (const ExPropertyNode *n = section->getExProperties(); n; n = n->next.get()) onProperty(n->property.get(), cs);
    input->printString(String(""));
}

// Handles one property from filter to storage. A failed condition or platform test returns before
// anything is read or written, so an entry stored earlier stays as it was.
void ConsoleDriver::onProperty(const ExProperty *property, PXJ::ConfigSection *cs) {
    TRC1_FUNCTION();
    String name = property->getName();
    if (!conditionHolds(property->getCondition())) {
        TRC1(TRC1_DETAIL, "Not satisfy the condition for current property, skip %s", name.c_str());
        return;
    }
    if (property->getSupportedPlatforms() &&
        !DataPool::evalPlatform(String(platform), property->getSupportedPlatforms())) {
        TRC1(TRC1_DETAIL, "Not support current platform for current property, skip %s", name.c_str());
        return;
    }
    std::string stored;
    bool fromStorage = cs->getEntryValue(u8(name), stored);
    // A stored entry wins over the description's default, even if it is empty. fromStorage must be
    // remembered because a stored password is encrypted while a default one is plain text.
    String current = fromStorage ? fromU8(stored) : property->getDefaultValue();
    int type = property->getEType();

    if (!property->isVisible()) {
        if (!current.isEmpty()) {
            if (type == ExProperty::PASSWORD && !fromStorage) {
                // The description's default is stored like a typed password: encrypted.
                String cipher;
                if (XcUtil::encryptPassword(current, cipher) != 0) {
                    TRC1(TRC1_ERROR, "Xml Config Tool failed to encrypt %s", name.c_str());
                    throw kEncryptFailure;
                }
                current = cipher;
            }
            // Even an unchanged stored value is written again, since this is what puts it into
            // DataPool, where conditions of later properties can use it.
            writeValue(cs, property, current);
        }
        TRC1(TRC1_DETAIL, "invisible property, skip displaying %s", name.c_str());
        return;
    }
    input->printString(message->getString(&property->getDescription()));
    // Tested after the description was printed: the user sees the text of such a property but is
    // not asked for a value, and nothing is stored.
    if (property->isUIProp()) {
        TRC1(TRC1_DETAIL, "UI property, skip displaying %s", name.c_str());
        input->printString(String(""));
        return;
    }
    prompt = message->getString(&property->getLabel());
    switch (type) {
    // The types that return from this switch without asking have no value, so they leave both the
    // configuration and the pool untouched.
    case ExProperty::SEPARATOR:
        input->printString(String("----------------------------------------"));
        return;
    case ExProperty::TEXT:
        input->printString(prompt);
        return;
    case ExProperty::TREE:
    case ExProperty::BUTTON:
        TRC1(TRC1_DETAIL, "Xml Config Tool CLI mode did not support tree or button, skip %s", name.c_str());
        return;
    case ExProperty::PASSWORD: {
        String def;
        if (!current.isEmpty()) {
            if (fromStorage) {
                // The prompt needs plain text as its default, so a stored password is decrypted
                // first. If that fails the default is blank and the user can type a new password
                // instead of the whole run failing.
                if (XcUtil::decryptPassword(current, def) != 0) {
                    TRC1(TRC1_ERROR, "Xml Config Tool failed to decrypt %s, it uses blank string instead.",
                         current.c_str());
                    def = String();
                }
            } else {
                def = current;
            }
        }
        String answer = input->promptPassword(prompt, def, property->isRequired(), property->isConfirmable());
        input->printString(String(""));
        // An empty answer writes nothing, so an entry that was stored before remains. A default
        // that is accepted comes back as plain text and is encrypted again like a typed one.
        if (!answer.isEmpty()) {
            String cipher;
            if (XcUtil::encryptPassword(answer, cipher) != 0) {
                TRC1(TRC1_ERROR, "Xml Config Tool failed to encrypt %s", name.c_str());
                throw kEncryptFailure;
            }
            writeValue(cs, property, cipher);
        }
        return;
    }
    default:
        break;
    }
    String def = current;
    // Shows the values as a numbered menu and translates the current value into its number. With
    // labels Low, Mid and High and the second value current, the prompt ends in [ 1=Low, 2=Mid,
    // 3=High ] and the default is 2. If no value matches, the default stays the current text.
    if (isChoice(type)) {
        prompt.append(String(" [ "));
        bool chosen = false;
        if (const PXJ::Array<PXJ::Value> *values = property->getRestrictedValues()) {
            for (unsigned i = 0; i < values->getSize(); ++i) {
                if (i) prompt.append(String(", "));
                prompt.append(menuNumber(static_cast<int>(i + 1)))
                    .append(String("="))
                    .append(message->getString(&(*values)[i].getLabel()));
                // The chosen flag keeps the first match, so a value name that occurs twice gives
                // the lower number.
                if (!chosen && current == (*values)[i].getName()) {
                    def = menuNumber(static_cast<int>(i + 1));
                    chosen = true;
                }
            }
        }
        prompt.append(String(" ]"));
    }
    ConsoleInputValidator validator(property);
    String answer = input->promptString(prompt, def, &validator);
    if (!answer.isEmpty()) writeValue(cs, property, answer);
    input->printString(String(""));
}

void ConsoleDriver::onSectionRepView(const ExSection *section, const PXJ::ConfigSection *cs) {
    String id = cs ? fromU8(cs->getID()) : String();
    // Must come before formatArgs is filled, because idText clears it.
    String text = idText(section, id);
    formatArgs = {message->getString(&section->getSectionLabel()), text};
    input->printString(format("YRR1008I"));
}

String ConsoleDriver::getToolBar(const ExSection *section) {
    formatArgs = {message->getString(&section->getSectionLabel())};
    prompt = format("YRR1009I");
    RepOptInputValidator validator;
    // The answer stays text, and onRepSection compares it with the strings 1, 2, 3 and 5. The
    // default 5 leaves the menu.
    return input->promptString(prompt, String("5"), &validator);
}

// Asks until the id is not blank and not yet used by a section of the same name, so that name and
// id together identify one instance.
String ConsoleDriver::getId(const ExSection *section, PXJ::InstanceConfig *instance) {
    String label = message->getString(section->getIdLabel());
    for (;;) {
        String id = input->promptString(label, String(), nullptr);
        // trim() changes the string in place, so the duplicate test and the returned id both use
        // the trimmed text.
        if (!id.trim().isEmpty() && !instance->getSection(u8(section->getName()), u8(id))) return id;
        formatArgs = {label};
        input->printString(format("YRR1012I"));
        // Without this check the loop would never end once standard input is exhausted, since each
        // further prompt would fail in the same way. run() turns the exception into a failed run.
        if (NLSConsoleInput::getInstance()->inputEnded()) throw ConsoleInputEnded();
    }
}

// The section with this id must already exist in the configuration, because the lookup result is
// used unchecked; addInstance in onRepSection creates it first. The override question is forced
// here, as a new instance has no earlier choice to find.
void ConsoleDriver::onSectionRepAdd(const ExSection *section, PXJ::InstanceConfig *instance, const String &id) {
    PXJ::ConfigSection *cs = instance->getSection(u8(section->getName()), u8(id));
    for (const ExPropertyNode *n = section->getExProperties(); n; n = n->next.get()) onProperty(n->property.get(), cs);
    if (section->getRepeatableOverride() == String("true")) onOverrideSection(section, instance, id, true);
    input->printString(String(""));
}

// Runs the menu for all instances of a repeatable section. It starts over after the last instance,
// and answer 5 is the ordinary way out.
void ConsoleDriver::onRepSection(const ExSection *section, PXJ::InstanceConfig *instance) {
    TRC1_FUNCTION();
    if (!conditionHolds(section->getCondition())) {
        TRC1(TRC1_DETAIL, "Not satisfy the condition for current section, skip %s", section->getName().c_str());
        return;
    }
    String label = message->getString(&section->getLabel());
    if (!label.isEmpty()) {
        input->printString(label + String(" : ") + message->getString(&section->getDescription()));
        input->printString(String(""));
    }
    const std::string name = u8(section->getName());
    String sectionLabel = message->getString(&section->getSectionLabel());
    auto addInstance = [&]() {
        String id = getId(section, instance);
        // The id is set before onSectionRepAdd runs, because that method finds the new section by
        // name and id.
        instance->addSection(name)->setID(u8(id));
        onSectionRepAdd(section, instance, id);
        return id;
    };
    for (;;) {
        // Ids are collected afresh on each pass and used in place of positions, which shift when
        // an instance is added or removed.
        std::vector<String> ids;
        for (int i = 0; i < instance->getNumSections(); ++i)
            if (instance->getSection(i)->getName() == name) ids.push_back(fromU8(instance->getSection(i)->getID()));
        if (ids.empty()) {
            formatArgs = {sectionLabel};
            input->printString(format("YRR1007I"));
            String choice = getToolBar(section);
            if (choice == String("5")) return;
            if (choice == String("1")) {
                addInstance();
                input->printString(String(""));
            }
            // With no instance to edit or delete, answers other than 1 and 5 just bring the menu
            // up again.
            continue;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            // A copy, because the insertion further down can move the vector's elements and would
            // leave a reference dangling.
            const String id = ids[i];
            onSectionRepView(section, instance->getSection(name, u8(id)));
            // Answer 4 has no branch, so it just moves on to the next instance. Answers 2 and 3
            // move on as well once they are handled, which is why a deleted id can stay in ids:
            // this pass does not return to it.
            String choice = getToolBar(section);
            if (choice == String("5")) return;
            if (choice == String("2")) {
                onSection(section, instance, id, section->getName());
                if (section->getRepeatableOverride() == String("true")) onOverrideSection(section, instance, id, false);
            } else if (choice == String("3")) {
                // idText runs while the list on the right is being built, so its clearing of
                // formatArgs happens before the assignment and does no harm.
                formatArgs = {sectionLabel, idText(section, id)};
                prompt = format("YRR1010I");
                if (input->promptYesNo(prompt, false)) instance->removeSection(name, u8(id));
            } else if (choice == String("1")) {
                String added = addInstance();
                // The new id goes right behind the current one so that it comes up in this pass:
                // adding C while at A in A, B gives A, C, B. The decrement cancels the loop's
                // increment; at i = 0 it wraps around and the increment brings it back to 0.
                ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, added);
                input->printString(String(""));
                --i; // the current instance is shown again
            }
        }
    }
}

// Lets a repeatable instance carry values of a non-repeatable section. When editing, the section
// used earlier is recognised from the stored entries and the question is skipped; alwaysAsk
// bypasses that search.
void ConsoleDriver::onOverrideSection(const ExSection *section, PXJ::InstanceConfig *instance, const String &id,
                                      bool alwaysAsk) {
    TRC1_FUNCTION();
    const PXJ::ConfigSection *cs = instance->getSection(u8(section->getName()), u8(id));
    String chosen;
    if (alwaysAsk || !findExistingOverride(section, cs, chosen)) {
        // The same list supplies the menu labels and resolves the answer, so a number refers to
        // the section shown beside it.
        std::vector<const ExSection *> list = getNonRepeatSects();
        if (list.empty()) {
            TRC1(TRC1_DETAIL, "no available non-repeatable section, skip override section.");
            return;
        }
        prompt = message->getString(String("YRR1042I"));
        prompt.append(String(" [ "));
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) prompt.append(String(", "));
            prompt.append(menuNumber(static_cast<int>(i + 1)))
                .append(String("="))
                .append(message->getString(&list[i]->getLabel()));
        }
        prompt.append(String(" ]"));
        RepOptInputValidator validator(static_cast<int>(list.size()));
        String answer = input->promptString(prompt, String(), &validator);
        prompt = String();
        int n = 0;
        // Checked again because the validator lets a default through unseen. An empty answer
        // leaves chosen empty, which means no override.
        if (!answer.isEmpty() && answer.convertToInt(n) && n >= 1 && static_cast<size_t>(n) <= list.size())
            chosen = list[static_cast<size_t>(n - 1)]->getName();
    }
    if (chosen.isEmpty()) return;
    // The chosen section supplies the properties and the repeatable section's name the
    // destination. onSection tests the target's condition once more, so a section recognised from
    // old entries is skipped if its condition no longer holds.
    if (const ExSection *target = agent->getExSection(chosen)) onSection(target, instance, id, section->getName());
}

// The choice is not stored as such but inferred: an entry that is neither a property nor the key
// of the section must come from an override. If DB/db1 holds HOST, its own, and LOGLEVEL, named by
// LOG, the result is LOG. The first match wins, entries known to no section are passed over, and
// out is untouched on false.
bool ConsoleDriver::findExistingOverride(const ExSection *section, const PXJ::ConfigSection *cs, String &out) {
    if (!section || !cs) return false;
    const ExProperty *key = section->getKeyExProperty();
    for (const std::string &entry : cs->getEntryNames()) {
        String name = fromU8(entry);
        if (namesProperty(section, name) || (key && key->getName() == name)) continue;
        for (const ExSectionNode *n = agent->getExSections(); n; n = n->next.get()) {
            const ExSection *other = n->section.get();
            if (other->getIdLabel()) continue;
            if (namesProperty(other, name)) {
                out = other->getName();
                return true;
            }
        }
    }
    return false;
}

// The pointers belong to the agent's section nodes, so the list must not outlive the agent.
// Conditions are evaluated at the time of the call and so reflect the answers given so far.
std::vector<const ExSection *> ConsoleDriver::getNonRepeatSects() {
    std::vector<const ExSection *> list;
    for (const ExSectionNode *n = agent->getExSections(); n; n = n->next.get()) {
        const ExSection *s = n->section.get();
        if (!s->getIdLabel() && conditionHolds(s->getCondition())) list.push_back(s);
    }
    return list;
}
