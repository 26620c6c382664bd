/*
 * The configuration tool's helpers: password encryption through the crypto service, the
 * directory part of a path, the installed agent's directories, running a program, whole
 * files, the agent's environment file and the process-wide configuration path.
 *
 * Status codes: 0 success, 112 encryption failed, 113 decryption failed, 114 a file could
 * not be written.  Programs are started directly (never through a shell), each argument
 * passed on its own.
 */
#ifndef XC_UTIL_H
#define XC_UTIL_H

#include "pxj_array.h"
#include "pxj_string.h"

class XcUtil {
public:
    static constexpr int kEncryptFailed = 112;
    static constexpr int kDecryptFailed = 113;
    static constexpr int kWriteFailed = 114;

    static int encryptPassword(PXJ::String plain, PXJ::String &out);
    static int decryptPassword(PXJ::String cipher, PXJ::String &out);
    static bool getDirectoryFromPath(PXJ::String path, PXJ::String &out);
    static bool getProgramDir(const char *productCode, PXJ::String &out);
    static bool getAgentBinDir(PXJ::String productCode, PXJ::String &out);
    static bool getAgentDir(PXJ::String productCode, PXJ::String &out);
    /* argv[0] is the program; true when it ran (its outputs and exit code are then set). */
    static bool runCommand(const PXJ::Array<PXJ::String> &argv, PXJ::String &out, PXJ::String &err, int *exitCode);
    /* The text, in the process code page, as the whole new content of the file. */
    static int writeToFile(PXJ::String path, PXJ::String text);
    /* The same for files that hold clear passwords: a link in the last place of the path is
     * refused (114), as is anything but a regular file, and the file's mode is 0600 before
     * a byte is written, also when it existed already. */
    static int writeToFileOwnerOnly(PXJ::String path, PXJ::String text);
    /* The whole file into a new NUL-terminated buffer (free it); an empty file gives a null
     * buffer and 0; otherwise 0 or the error number (EINVAL for a null path). */
    /* length, when given, receives the bytes read (the text may hold NUL bytes). */
    static int readRspFile(const char *path, char **buffer, size_t *length = nullptr);
    /* The lines of home "config/" pc ".config" that set name ("NAME=..." with blanks
     * allowed around the name and the "="), trimmed, joined by line ends. */
    static bool getAgentConfigEnv(PXJ::String productCode, PXJ::String name, PXJ::String &out);
    static void setConfigPath(PXJ::String path);

    static PXJ::String configPath;
};

// Narrows [b, e) of raw to its text without the blanks (code units up to U+0020) at either
// end, keeping a last blank that an odd run of backslashes escapes.
inline void trimKeepingEscapedBlank(const PXJ::String &raw, int &b, int &e) {
    while (b < e && raw.charAt(b) <= 0x20) ++b;
    while (e > b && raw.charAt(e - 1) <= 0x20) {
        int slashes = 0;
        for (int i = e - 2; i >= b && raw.charAt(i) == u'\\'; --i) ++slashes;
        if (slashes % 2 == 1) break;
        --e;
    }
}

#endif
