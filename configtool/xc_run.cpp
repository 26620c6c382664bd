// The console and silent configuration runs.
#include "xc_run.h"

#include "pxj_array.h"
#include "xc_builder.h"
#include "xc_console.h"
#include "xc_discovery.h"
#include "xc_driver.h"
#include "xc_invoker.h"
#include "xc_message.h"
#include "xc_rsp.h"
#include "xc_stream.h"
#include "ywn.h"

#include <cstdio>
#include <exception>
#include <memory>

using PXJ::String;

namespace {

// Runs a step; an exception escaping it is traced and gives failure.
template <class F> int guarded(const char *step, int failure, F &&body) {
    // The body's own result goes through unchanged, so the failure value has to be one the caller
    // can tell from success: 108 for a build, 0 for a driver run whose success is 1. The handlers
    // go from the program's own types to std::exception and then to the catch-all, since the first
    // handler that matches wins and only the earlier ones can trace a reason.
    TRC1_FUNCTION();
    try {
        return body();
    } catch (const PXJ::IndexOutOfBoundsException &e) {
        TRC1(TRC1_ERROR, "%s: index fault %s", step, e.getMessage());
    } catch (const ConsoleInputEnded &e) {
        TRC1(TRC1_ERROR, "%s: %s", step, e.what());
    } catch (const String &) {
        TRC1(TRC1_ERROR, "%s: failed", step);
    } catch (const char *why) {
        TRC1(TRC1_ERROR, "%s: %s", step, why);
    } catch (const std::exception &e) {
        TRC1(TRC1_ERROR, "%s: %s", step, e.what());
    } catch (...) {
        TRC1(TRC1_ERROR, "%s: unknown failure", step);
    }
    // Reached only after one of the handlers above has traced the exception.
    return failure;
}

// Gives null without an envFile, and that null is what makes readAgentConfig and outputFileData
// use the PXJ parser and writer. With an envFile the same translator serves both the read and the
// write of a run.
std::unique_ptr<AFtranslator> makeTranslator(const char *envFile, const char *xmlFile, const String &instance) {
    if (!envFile) return nullptr;
    return std::make_unique<KeyValueTranslator>(String(envFile), String(xmlFile), instance);
}

// Returns 0 or a nonzero code, 108 when the builder threw. The reason is printed here, so callers
// only trace the failed step and turn any nonzero result into their own 108.
int buildExtended(const char *xmlFile, ExtendedAgent *agent) {
    int rc = guarded("build", 108, [&] { return buildXCXmlData(String(xmlFile), agent, true); });
    if (rc != 0) {
        const std::string &why = xcLastBuildError();
        fprintf(stderr, "xmlconfigtool: the description %s (-c) cannot be used: %s; give the agent's "
                        "configuration description; nothing was written\n",
                xmlFile, why.empty() ? "it cannot be built (see the trace)" : why.c_str());
    }
    return rc;
}

} // namespace

// Returns 0 when the driver ran to success and 120 when it reported failure or threw. Callers do
// not treat 120 as an error of the run: after kRead they read the stored configuration instead,
// and after kWrite they write the file themselves. The two unnamed parameters are accepted but not
// used.
int runXainvoker(const char *productCode, const char *, const String &instanceName, const char *,
                 const char *platform, ExtendedAgent *agent, int mode, PXJ::AgentConfig *config) {
    TRC1_FUNCTION();
    bool ok = guarded("invoker", 0, [&] {
                  XainvokerDriver driver(agent, instanceName, productCode, platform, mode);
                  return driver.run(config) ? 1 : 0;
              }) == 1;
    if (ok) {
        TRC1(TRC1_DETAIL, "Xainvoker configuration completes successfully!");
        return 0;
    }
    TRC1(TRC1_DETAIL, "Xainvoker configuration failed due to the below possible causes: 1) plugins not defined; 2) "
                      "Error to invoke xainvoker program; 3) No xainvoker result.");
    return 120;
}

// Returns 0 or 119, where 119 covers both a driver that reports failure and one that throws. What
// is discovered is not handed back through a configuration parameter, unlike in runXainvoker; the
// driver gets just the description to work on.
int runDiscovery(const char *productCode, const char *, const String &instanceName, const char *,
                 const char *platform, ExtendedAgent *agent) {
    TRC1_FUNCTION();
    bool ok = guarded("discovery", 0, [&] {
                  DiscoveryDriver driver(agent, instanceName, productCode, platform);
                  return driver.run() ? 1 : 0;
              }) == 1;
    if (ok) {
        TRC1(TRC1_DETAIL, "Discovery configuration completes successfully!");
        return 0;
    }
    TRC1(TRC1_DETAIL, "Discovery configuration failed due to the below possible causes: 1) plugins not defined; 2) "
                      "Error to invoke discovery program; 3) No discovery result.");
    return 119;
}

// Returns 1 for read and 0 for not read, the reverse of outputFileData, where 0 is success. A
// translator, when there is one, replaces the parser completely: its failure is not followed by a
// try with parseConfig.
int readAgentConfig(const char *productCode, const String &instanceName, PXJ::AgentConfig *config,
                    AFtranslator *translator) {
    TRC1_FUNCTION();
    if (translator) return translator->readFile(config) ? 1 : 0;
    if (PXJ::ConfigParser::parseConfig(productCode, instanceName.toUTF8(), config)) {
        TRC1(TRC1_DETAIL, "read agent config object successfully!");
        return 1;
    }
    TRC1(TRC1_DETAIL, "failed to read agent config object.");
    return 0;
}

// Returns 0 when the configuration was stored and 106 when it was not. As with reading, a
// translator takes the place of the ConfigWriter, so one call writes through one of the two.
int outputFileData(PXJ::AgentConfig *config, const char *productCode, const String &instanceName,
                   AFtranslator *translator) {
    TRC1_FUNCTION();
    if (translator) return translator->writeFile(config) ? 0 : 106;
    PXJ::ConfigWriter writer(false);
    if (writer.writeConfig(config, productCode, instanceName.toUTF8())) {
        TRC1(TRC1_DETAIL, "xmlConfig  save .cfg file successfully!");
        return 0;
    }
    TRC1(TRC1_ERROR, "xmlConfig save .cfg file  error!");
    return 106;
}

// Interactive run: load the messages, build the description, fetch the current values, hold the
// dialogue, then store. Returns 0 when stored or declined, 118 without the catalogues, 108 for an
// unusable description, 115 when the dialogue failed and 106 when the output failed.
int runConsole(const char *productCode, const char *version, const String &instanceName, const char *xmlFile,
               const char *platform, const char *envFile) {
    TRC1_FUNCTION();
    fputs("\n", stdout);
    fflush(stdout);
    try {
        Message::getInstance();
        Message::init(String(productCode));
    } catch (const String &why) {
        TRC1(TRC1_ERROR, "failed to load resource bundle. %s", why.c_str());
        fprintf(stderr, "xmlconfigtool: the catalogues xc_dd.properties and %s_dd.properties cannot be loaded "
                        "from the folder of the description %s (-c); put both there\n",
                productCode, xmlFile);
        // This early return skips the clean-up at the end of the function, so the message instance
        // has to be released here as well.
        Message::deleteInstance();
        return 118;
    }
    int status = 0;
    // The description lives until the program ends (its conditions are the process's).
    static std::vector<std::unique_ptr<ExtendedAgent>> agents;
    agents.push_back(std::make_unique<ExtendedAgent>());
    // The raw pointer stays valid when the vector grows later, because growth moves the
    // unique_ptrs and not the agents they own.
    ExtendedAgent *agent = agents.back().get();
    auto config = std::make_unique<PXJ::AgentConfig>();
    std::unique_ptr<AFtranslator> translator = makeTranslator(envFile, xmlFile, instanceName);
    if (buildExtended(xmlFile, agent) != 0) {
        TRC1(TRC1_ERROR, "Run console agent configuration failed on the step to build xml data!");
        status = 108;
    } else {
        // The stored configuration is read only if the invoker did not supply the values. The
        // result of that read is dropped on purpose of the flow: a failed read is traced and the
        // dialogue still runs.
        if (runXainvoker(productCode, version, instanceName, xmlFile, platform, agent, XainvokerDriver::kRead,
                         config.get()) != 0)
            guarded("read", 0, [&] { return readAgentConfig(productCode, instanceName, config.get(), translator.get()); });
        // Discovery runs only when no instance was named, and its 119 is ignored, so the dialogue
        // follows either way.
        if (instanceName.isEmpty()) runDiscovery(productCode, version, instanceName, xmlFile, platform, agent);
        bool declined = false;
        bool collected = guarded("dialogue", 0, [&] {
                             ConsoleDriver driver(agent, instanceName, platform);
                             bool ran = driver.run(config.get());
                             // Copied out here because the driver is gone once the lambda returns.
                             // If run throws, this line is not reached and declined stays false,
                             // but collected is false too and the run ends with 115.
                             declined = driver.declined();
                             return ran ? 1 : 0;
                         }) == 1;
        // Status stays 0 here, so a user who declines ends the run successfully.
        if (collected && declined) {
            // Nothing was asked: nothing is written, neither a new instance nor the old one again.
            TRC1(TRC1_DETAIL, "Run console agent configuration ended: the user chose not to configure the agent");
        } else if (!collected) {
            TRC1(TRC1_ERROR, "Run console agent configuration failed on the step to collect user input");
            status = 115;
        } else if (runXainvoker(productCode, version, instanceName, xmlFile, platform, agent,
                                XainvokerDriver::kWrite, config.get()) != 0) {
            // Reached only when the invoker did not take the values. Had it returned 0, no file
            // would be written here and status would stay 0.
            int rc = guarded("output", 106,
                             [&] { return outputFileData(config.get(), productCode, instanceName, translator.get()); });
            if (rc != 0) {
                TRC1(TRC1_ERROR, "Run console agent configuration failed on the step to output file data!");
                status = 106;
            } else {
                TRC1(TRC1_DETAIL, "Run console agent configuration completely successfully!");
            }
        }
    }
    // Released by hand so that both are gone before the message instance is deleted; left to their
    // scope, they would outlive it.
    translator.reset();
    config.reset();
    Message::deleteInstance();
    return status;
}

namespace {

// Shared end of both silent paths: merge the entries and defaults into config, check the result,
// then store it. Returns 0, 111 for a failed merge or check, or 106 for failed output. The order
// matters, since the check needs the merged instance and must come before anything is stored.
int mergeAndStore(const char *productCode, const char *version, const String &instanceName, const char *xmlFile,
                  const char *platform, ExtendedAgent *agent, PXJ::AgentConfig *config, ConfigRspMetaDataList *list,
                  AFtranslator *translator) {
    TRC1_FUNCTION();
    int rc = guarded("merge", 111, [&] { return compareXCAgentCfgData(agent, instanceName, config, list); });
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Run silent agent configuration failed on compare data step!");
        return 111;
    }
    // The console's checks hold for silent values too: a run that would store a value the
    // console refuses, or leave a required property empty, stores nothing.
    std::string problem;
    // The instance is looked up under the same name the merge was given. The problem text never
    // holds a password's value, so it can go to both the trace and stderr.
    if (!checkSilentValues(agent, config->getInstance(instanceName.toUTF8()), platform, problem)) {
        TRC1(TRC1_ERROR, "Run silent agent configuration failed on compare data step: %s", problem.c_str());
        fprintf(stderr, "xmlconfigtool: %s; nothing was written\n", problem.c_str());
        return 111;
    }
    // A 0 means the invoker took the configuration, and the file output below is then skipped.
    // With 120 the run goes on to outputFileData.
    if (runXainvoker(productCode, version, instanceName, xmlFile, platform, agent, XainvokerDriver::kWrite, config) ==
        0)
        return 0;
    rc = guarded("output", 106, [&] { return outputFileData(config, productCode, instanceName, translator); });
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Run silent agent configuration failed on output file data step!");
        return 106;
    }
    TRC1(TRC1_DETAIL, "Run silent agent configuration completely successfully!");
    return 0;
}

} // namespace

// Unattended run: the values come from the response file and the description's defaults. Returns
// 0, 108 for an unusable description, 110 for a response file that cannot be read or has faulty
// entries, and 111 or 106 from mergeAndStore.
int runSilent(const char *productCode, const char *version, const String &instanceName, const char *rspFile,
              const char *xmlFile, const char *envFile, const char *platform, bool external) {
    TRC1_FUNCTION();
    static std::vector<std::unique_ptr<ExtendedAgent>> agents;
    agents.push_back(std::make_unique<ExtendedAgent>());
    ExtendedAgent *agent = agents.back().get();
    auto config = std::make_unique<PXJ::AgentConfig>();
    auto list = std::make_unique<ConfigRspMetaDataList>();
    std::unique_ptr<AFtranslator> translator = makeTranslator(envFile, xmlFile, instanceName);
    int status = 0;
    if (buildExtended(xmlFile, agent) != 0) {
        TRC1(TRC1_ERROR, "Run silent agent configuration failed on build xml data step!");
        return 108;
    }
    // An exception gives 2, the reader's own code for an unreadable file, so both end in the last
    // branch with 110.
    int rc = guarded("response file", 2, [&] { return getResFileData(rspFile, list.get(), productCode, external); });
    if (rc == 0) {
        std::vector<std::string> ignored;
        // The faults stop the run, while the entries collected in ignored only lead to warnings.
        // Both kinds of text begin with "line N:", so they read on from the file name in the
        // messages below.
        const std::vector<std::string> faults = rspEntryFaults(agent, list.get(), &ignored);
        for (const std::string &why : ignored) {
            TRC1(TRC1_ERROR, "The response file %s, %s", rspFile, why.c_str());
            fprintf(stderr, "xmlconfigtool: warning: the response file %s, %s\n", rspFile, why.c_str());
        }
        for (const std::string &fault : faults) {
            TRC1(TRC1_ERROR, "The response file %s, %s", rspFile, fault.c_str());
            fprintf(stderr, "xmlconfigtool: the response file %s, %s\n", rspFile, fault.c_str());
        }
        // Tested after the loop, so one run reports every fault, and before the merge, so config
        // is still untouched.
        if (!faults.empty()) {
            fprintf(stderr, "xmlconfigtool: nothing was written\n");
            return 110;
        }
        // An unknown key is only warned about and the merge still follows. The part before the
        // first "." decides: for a key PORT.a, the name looked up is PORT.
        for (const String &key : unknownRspKeys(agent, list.get())) {
            TRC1(TRC1_ERROR, "The response file's key %s names no property of the description", key.c_str());
            fprintf(stderr, "xmlconfigtool: warning: the response file's key %s names no property of the description\n",
                    key.c_str());
        }
        status = mergeAndStore(productCode, version, instanceName, xmlFile, platform, agent, config.get(), list.get(),
                               translator.get());
    } else if (rc == 1) {
        auto second = std::make_unique<PXJ::AgentConfig>();
        agents.push_back(std::make_unique<ExtendedAgent>());
        ExtendedAgent *again = agents.back().get();
        // The file held nothing but blank lines. If checkConfigString gives 0, the instance is
        // already configured and is left as it is, with status 0.
        if (buildExtended(xmlFile, again) == 0 &&
            checkConfigString(productCode, version, instanceName, rspFile, xmlFile) == 0) {
            TRC1(TRC1_DETAIL, "Run silent agent configuration skipped. Instance %s already configured.",
                 instanceName.c_str());
        } else {
            // With no entries from the file, the merge has the description's defaults to work
            // with. The checks still apply, so a required property without a default ends in 111.
            status = mergeAndStore(productCode, version, instanceName, xmlFile, platform, agent, second.get(),
                                   list.get(), translator.get());
        }
    } else {
        TRC1(TRC1_ERROR, "Run silent agent configuration failed on get response file data step!");
        status = 110;
    }
    return status;
}
