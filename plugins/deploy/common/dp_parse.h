/*
 * Argument, address and list parsing of the deployment commands.
 *
 * getCmdLineArgs / getCmdLineArgsArray: the first of argv[2] .. argv[argc - 2] equal, in
 *   any case, to one of the option names (an option as the last argument has no values and
 *   is not looked at); its values are the arguments after it up to the next one beginning
 *   with "-".  Both return argc - 1.
 * validateHost: "[protocol://]host[:port]".  The protocol, trimmed and lower-cased, must be
 *   one of supportedProtocol (error kind 1); the port, from the last ":" that is not the
 *   first character, trimmed, must read (leading digits) as 1 to 65535 (kind 3); the host
 *   must not be "localhost" (exact case) or begin with "127.", and the address, port
 *   included, must not hold "0:0:0:0:0:0:0:1" or "::1" (kind 2; so fe80::1 is refused and
 *   LOCALHOST accepted).  An address holding "("
 *   takes its port from after the last "):" and its host up to and with that ")"; without
 *   "):" the whole address is the host and the port empty.  Checked in that order (protocol,
 *   port, host); 0 or 6.  The address is left holding the host part; the outs are written
 *   only on success.
 * loadFileContent: the file's trimmed, non-empty lines (UTF-8) replace the contents of out;
 *   9 when fso_test finds nothing there, or the file cannot be opened or read (a folder);
 *   a pipe or device is opened without waiting and, having no size, gives no lines.
 * parseValues: splits the trimmed text at the delimiter (an empty delimiter splits nothing):
 *   each value before a delimiter as it stands, the text after it trimmed, a final empty
 *   value after a delimiter that ends the text, one empty value for an empty text.  The
 *   values replace the contents of out, the text is left empty.
 * Lists grow as they fill: no caller's capacity bounds them.
 */
#ifndef DP_PARSE_H
#define DP_PARSE_H

#include "pxj_array.h"
#include "pxj_string.h"

#include <string>

extern const PXJ::String supportedProtocol[];
extern const int protocolCount;

/* values receives an array (new[], the caller's to delete[]) of pointers into argv when the
 * option has values; count is 0 and values unchanged otherwise. */
int getCmdLineArgs(int argc, char **argv, const char *const *names, int nameCount, char ***values, int *count);
/* Appends the values to out, upper-cased when upper is 1. */
int getCmdLineArgsArray(int argc, char **argv, PXJ::Array<PXJ::String> &names, PXJ::Array<PXJ::String> &out,
                        int upper);
int validateHost(PXJ::String &address, int *errorKind, PXJ::String &protocol, PXJ::String &host, PXJ::String &port);
int loadFileContent(PXJ::String &path, PXJ::Array<PXJ::String> &out, int *count);
int parseValues(PXJ::String &text, PXJ::String &delimiter, PXJ::Array<PXJ::String> &out, int *count);
/* A typed version (VVRRMMLL, VVRRMMLLL, VV.RR.MM.LL or VV.RR.MM.LLL) in its nine-character form
 * VVRRMMLLL; another text is traced and kept, cut at 12 characters. */
std::string normalizeVersion(const std::string &typed);

#endif
