/*
 * The fatal exit of the agent while it reads its description: "Fatal Error (%d) Detected.
 * Exiting" on standard error, then SIGTERM to the calling thread, which ends the process
 * (the signal handlers do not exist yet).
 *
 * Codes: -1 the description cannot be loaded or is malformed; -2 an element needs the
 * agent's identity and configuration before the "appl" element gave them; -3 the
 * description holds no "appl" element; -4 the "metadata" element describes a group or
 * attribute that cannot be laid out (metadata.h); other codes come from the attribute
 * definitions.
 */
#ifndef AGENT_BASE_FATAL_H
#define AGENT_BASE_FATAL_H

#include <cstdint>

#define FATAL_DESCRIPTION_ERROR (-1)
#define FATAL_ELEMENT_BEFORE_APPL (-2)
#define FATAL_NO_APPL (-3)
#define FATAL_METADATA_ERROR (-4)

[[noreturn]] void exit_with_notification(int32_t errorCode);

// Ends the agent through exit_with_notification(FATAL_ELEMENT_BEFORE_APPL), with a message
// naming the element, when the "appl" element has not created the configuration yet.
void requireApplication(const char *elementName);

#endif
