/*
 * Shell quoting for the environment texts the agent puts in front of commands, locally and on
 * the standard input of a remote shell: whatever a value holds, it reaches the command as
 * written and never ends the quoting or runs a command of its own.
 */
#ifndef AGENT_ACTIONS_SHELLQUOTE_H
#define AGENT_ACTIONS_SHELLQUOTE_H

#include <string>

namespace shellenv {
// True for a shell identifier: a letter or '_', then letters, digits or '_'.
bool isShellIdentifier(const char *name);
// The value as one shell word: bare when it holds only characters without meaning to the
// shell, else in double quotes with '"', '\\', '`' and '$' escaped; with allowExpansion '$'
// is left as written (for values such as "$PATH:." that rely on the remote expansion).
std::string quoteValue(const char *value, bool allowExpansion);
// The value always in double quotes, escaped as quoteValue does.
std::string doubleQuoted(const char *value, bool allowExpansion);
// A path as one shell word in single quotes.
std::string quotePath(const char *path);
} // namespace shellenv

#endif
