/*
 * The console configuration driver: walks the description section by section and
 * property by property, asks for each value on the console and writes the answers into
 * one instance of the configuration.
 *
 * - Passwords are stored encrypted; an invisible password whose value comes from the
 *   description is encrypted as a typed one (a stored value stays as stored).
 * - The override menu accepts 1 to the number of sections it lists, so every listed
 *   section is reachable and no other number is taken.
 * - run() reports as a failed run an encryption failure, standard input ending where an
 *   answer is needed, and an index fault.
 */
#ifndef XC_DRIVER_H
#define XC_DRIVER_H

#include "pxj_config.h"
#include "pxj_string.h"
#include "xc_console.h"
#include "xc_message.h"
#include "xc_model.h"

#include <string>
#include <vector>

class ConsoleInputValidator : public InputValidator {
public:
    explicit ConsoleInputValidator(const ExProperty *property) : property(property) {}
    PXJ::String validate(PXJ::String answer, bool isDefault) override;

private:
    const ExProperty *property;
};

/* A menu answer from 1 to max (5 for the instance menu). */
class RepOptInputValidator : public InputValidator {
public:
    explicit RepOptInputValidator(int max = 5) : max_(max) {}
    PXJ::String validate(PXJ::String answer, bool isDefault) override;

private:
    int max_;
};

class ConsoleDriver {
public:
    ConsoleDriver(ExtendedAgent *agent, const PXJ::String &instanceName, const char *platform);
    ~ConsoleDriver();
    ConsoleDriver(const ConsoleDriver &) = delete;
    ConsoleDriver &operator=(const ConsoleDriver &) = delete;

    bool run(PXJ::AgentConfig *config);
    /* true once the user declined the opening question: the run collected nothing and the
     * configuration is not to be written. */
    bool declined() const { return declined_; }

private:
    void onAgent(ExtendedAgent *agent, PXJ::AgentConfig *config);
    void onSection(const ExSection *section, PXJ::InstanceConfig *instance, const PXJ::String &id,
                   const PXJ::String &configSectionName);
    void onRepSection(const ExSection *section, PXJ::InstanceConfig *instance);
    void onProperty(const ExProperty *property, PXJ::ConfigSection *configSection);
    void onSectionRepView(const ExSection *section, const PXJ::ConfigSection *configSection);
    PXJ::String getToolBar(const ExSection *section);
    void onSectionRepAdd(const ExSection *section, PXJ::InstanceConfig *instance, const PXJ::String &id);
    PXJ::String getId(const ExSection *section, PXJ::InstanceConfig *instance);
    void onOverrideSection(const ExSection *section, PXJ::InstanceConfig *instance, const PXJ::String &id,
                           bool alwaysAsk);
    bool findExistingOverride(const ExSection *section, const PXJ::ConfigSection *configSection,
                              PXJ::String &out);
    std::vector<const ExSection *> getNonRepeatSects();

    bool conditionHolds(const PXJ::String &conditionId);
    PXJ::String format(const char *key);
    PXJ::String idText(const ExSection *section, const PXJ::String &id);
    void writeValue(PXJ::ConfigSection *configSection, const ExProperty *property, const PXJ::String &value);

    ExtendedAgent *agent;
    PXJ::String instanceName;
    const char *platform;
    Message *message;
    ConsoleInput *input;
    std::vector<PXJ::String> formatArgs;
    PXJ::String prompt;
    bool declined_ = false;
};

#endif
