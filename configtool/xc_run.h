/*
 * The configuration runs of the tool: the console run asks on the console, the silent run
 * takes a response file; both store the instance configuration, the environment file (-e)
 * or hand the configuration to the description's invoker program.  Their statuses are the
 * tool's exit codes.  An exception escaping a step is that step's failure, traced.
 */
#ifndef XC_RUN_H
#define XC_RUN_H

#include "pxj_config.h"
#include "pxj_string.h"
#include "xc_envfile.h"
#include "xc_model.h"

int runConsole(const char *productCode, const char *version, const PXJ::String &instanceName, const char *xmlFile,
               const char *platform, const char *envFile);
int runSilent(const char *productCode, const char *version, const PXJ::String &instanceName, const char *rspFile,
              const char *xmlFile, const char *envFile, const char *platform, bool external);
/* 0 when the invoker program ran, else 120. */
int runXainvoker(const char *productCode, const char *version, const PXJ::String &instanceName,
                 const char *xmlFile, const char *platform, ExtendedAgent *agent, int mode,
                 PXJ::AgentConfig *config);
/* 0 when the discovery programs ran, else 119. */
int runDiscovery(const char *productCode, const char *version, const PXJ::String &instanceName,
                 const char *xmlFile, const char *platform, ExtendedAgent *agent);
/* 1 read, 0 not read (with a translator its readFile's result). */
int readAgentConfig(const char *productCode, const PXJ::String &instanceName, PXJ::AgentConfig *config,
                    AFtranslator *translator);
/* 0 written, 106 not written. */
int outputFileData(PXJ::AgentConfig *config, const char *productCode, const PXJ::String &instanceName,
                   AFtranslator *translator);

#endif
