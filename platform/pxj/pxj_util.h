/*
 * The deployment library's resource bundles and utilities.
 *
 * ResourceBundle: a UTF-8 file of "key=text" lines.  The key is the text before the first
 *   "=", trimmed; the text is what follows it, with leading blanks and a line's trailing
 *   carriage return removed.  A line whose first non-blank character is the comment
 *   character, and a line without "=", is skipped.  No escape is processed (the reader of a
 *   text does that).  A key given twice keeps its last text.
 *
 * Util: the installation's directories and host name, files, and running programs.  A
 *   program is started from its argument vector with posix_spawn (never through a shell);
 *   its standard input is fed while both outputs are drained, so neither side blocks.
 *
 * A node's RESERVED text (the node status table's column): fields separated by ";", each
 *   NAME=VALUE, names in any case, blanks around names and values ignored, empty fields
 *   skipped.  FP is the fix level (one or two decimal digits, given out as two: "3" is "03"),
 *   IF the interim fix, BLD the build, OS the operating system; the first field of a name
 *   counts.  Example: "FP=03;IF=0002;BLD=d6125a;OS=Linux".
 */
#ifndef PXJ_UTIL_H
#define PXJ_UTIL_H

#include "pxj_array.h"
#include "pxj_maps.h"
#include "pxj_string.h"

namespace PXJ {

class ResourceBundleException {
public:
    explicit ResourceBundleException(const String &message) : message_(message) {}
    String getErrorMessage() const { return message_; }

private:
    String message_;
};

class ResourceBundle {
public:
    /* Reads the file; throws ResourceBundleException when it cannot be read. */
    ResourceBundle(const String &path, char commentChar);

    /* false (out unchanged) when the bundle has no such key. */
    bool getValue(const String &key, String &out) const { return texts_.get(key, out); }
    Array<String> getKeys() const { return texts_.getKeys(); }

private:
    StrStrMap texts_;
};

class Util {
public:
    /* BRENLOWHOME, ending in "/"; false when it is not set or empty. */
    static bool getBrenlowHomeDir(String &out);
    /* The home directory followed by "config/". */
    static bool getBrenlowConfigDir(String &out);
    /* The local host name up to its first "."; false when it cannot be had. */
    static bool getHostName(String &out);
    static bool pathExists(const String &path);
    /* Removes a file; true when it is gone (also when it was not there). */
    static bool deleteFile(const String &path);
    /* What the path names, links followed: 0 a folder, 1 a regular file, 2 nothing (also a
     * dangling link or a path through a file), 3 anything else (a device, a pipe, a socket,
     * or a path that cannot be examined, such as one inside a folder we may not search). */
    static int fso_test(const String &path);
    /* The Java home of the Java commands: JAVA_HOME when it is set and not empty, else
     * /usr/lib/jvm/default-java (Debian's default JDK) when something is there; false
     * otherwise.  The installation home is accepted for callers that pass one. */
    static bool getJavaHome(const String &installationHome, String &out);
    /* Splits a RESERVED text (above).  fixLevel receives the two digits of FP, "00" when the
     * text gives none or a malformed one; interimFix, build and os the values of IF, BLD and
     * OS, empty when absent; rest the other fields, in their order, joined by ";".  true when
     * the text gave a fix level. */
    static bool parseReserved(const String &reserved, String &fixLevel, String &interimFix, String &build,
                              String &os, String &rest);

    /* Starts argv[0] (searched in PATH when it holds no "/") with the arguments argv[1..],
     * writes input to its standard input and closes it, and waits for it to end.  out and
     * err receive its outputs, exitCode its exit code (128 + the signal number when a signal
     * ended it).  false when the program could not be started (exitCode is then -1).
     * The flag is accepted for callers that pass one; it changes nothing. */
    static bool runCommand(const Array<String> &argv, const String &input, String &out, String &err,
                           int &exitCode, bool flag = false);
    /* The same with env, when not null, as the child's whole environment ("NAME=value"). */
    static bool runCommandEnv(const Array<String> &argv, const Array<String> *env, const String &input,
                              String &out, String &err, int &exitCode, bool flag = false);
};

} // namespace PXJ

#endif
