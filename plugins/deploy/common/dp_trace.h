/*
 * The trace mask of the deployment plug-ins: secrets never reach the trace.
 *
 * A command-line argument, a property text ("SECTION.ENTRY=value") or a configuration entry
 * is secret when its key (the text up to its first "=", all of it without one), lower-cased,
 * contains "password", "passphrase", "snmp_community" or "kvm_datasource_adminid_pwd", or
 * when one of its "."-separated parts, trimmed, is "key" or a translation of the connection
 * property KEY ("encryptionkey", "install_encryption_key"), in any section.  KEYFILE is not.
 * A secret argument is traced as "   arg = [***password property obscured***]"; in a
 * configuration text (the stream form "{key=value}", also inside a request that carries one)
 * a secret entry's value is traced as "***".
 */
#ifndef DP_TRACE_H
#define DP_TRACE_H

#include <string>
#include <string_view>

namespace deploy {

inline constexpr const char kObscuredArgument[] = "***password property obscured***";
inline constexpr const char kObscuredValue[] = "***";

/* The key alone (no "="). */
bool isSecretKey(std::string_view key);
/* An argument or entry text: its key is the text up to the first "=". */
bool isSecretArgument(std::string_view text);

/* The argument as the trace may show it: itself, or kObscuredArgument. */
std::string traceableArgument(std::string_view text);
/* An entry's value as the trace may show it. */
std::string traceableValue(std::string_view key, std::string_view value);
/* The text with the value of every secret "{key=value}" entry replaced by kObscuredValue;
 * escapes ("\" before a character) are read as the stream form writes them, an entry left
 * open hides the rest of the text. */
std::string traceableConfigText(std::string_view text);

/* Traces (detail class) argv[first] .. argv[argc - 1], each as "   arg = [%s]". */
void traceArguments(int argc, char **argv, int first);
/* Traces (detail class) "title = [text]" with the text masked as above. */
void traceConfigText(const char *title, std::string_view text);

} // namespace deploy

#endif
