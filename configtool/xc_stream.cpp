// The configuration stream of the -g mode.
#include "xc_stream.h"

#include "pxj_util.h"
#include "xc_rsp.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using PXJ::String;

namespace {

const char *const kCipherTag = "{AES256:keyfile:a}";

// The first c in [from, to) that no "\" escapes (scanning from from), or -1; to < 0 is the
// end of the text.  The bound keeps each search within the block it belongs to.
int findUnescaped(const String &t, char16_t c, int from, int to = -1) {
    const int end = to < 0 || to > t.length() ? t.length() : to;
    for (int i = from < 0 ? 0 : from; i < end; ++i) {
        char16_t x = t.charAt(i);
        if (x == u'\\') {
            ++i;
            continue;
        }
        if (x == c) return i;
    }
    return -1;
}

// Trimmed at both ends (an escaped blank at the end stays), then without its escapes.
String cleanText(const String &raw) {
    int b = 0, e = raw.length();
    trimKeepingEscapedBlank(raw, b, e);
    String out;
    for (int i = b; i < e; ++i) {
        char16_t c = raw.charAt(i);
        if (c == u'\\' && i + 1 < e) c = raw.charAt(++i);
        else if (c == u'\\') continue;
        out.append(c);
    }
    return out;
}

String between(const String &t, int from, int to) { return t.substr(from, to - from); }

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// A header text of the stream as the deployment library wrote it: "\\n", "\\r" and
// "\\xHH" (a byte, "[" in a header) decoded, any other "\\" followed by the character it
// escapes.  Not trimmed: the writer puts nothing around a header's texts.
String decodeHeaderText(const String &raw) {
    std::string bytes;
    auto flush = [&](String &out) {
        if (!bytes.empty()) out += String::fromUTF8(bytes);
        bytes.clear();
    };
    String out;
    for (int i = 0; i < raw.length(); ++i) {
        char16_t c = raw.charAt(i);
        if (c != u'\\' || i + 1 >= raw.length()) {
            flush(out);
            out.append(c);
            continue;
        }
        char16_t e = raw.charAt(++i);
        int hi = -1, lo = -1;
        if (e == u'x' && i + 2 < raw.length() && (hi = hexValue(raw.charAt(i + 1))) >= 0 &&
            (lo = hexValue(raw.charAt(i + 2))) >= 0) {
            bytes += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        flush(out);
        out.append(e == u'n' ? u'\n' : e == u'r' ? u'\r' : e);
    }
    flush(out);
    return out;
}

// The text of a file: UTF-8 for the stored instance file (the configuration writer's form),
// else the process code page (a stream file the tool wrote).
String readSource(const String &path, const char *what, bool utf8) {
    TRC1_FUNCTION();
    std::string p = path.c_str();
    TRC1(TRC1_DETAIL, "%s: Parsing file: %s", what, p.c_str());
    char *buffer = nullptr;
    int rc = XcUtil::readRspFile(p.c_str(), &buffer);
    if (!buffer) {
        TRC1(TRC1_ERROR, "Error reading file: %s. Error: %s", p.c_str(), rc ? strerror(rc) : "the file is empty");
        return String();
    }
    String text = utf8 ? String::fromUTF8(buffer) : String(reinterpret_cast<const unsigned char *>(buffer));
    free(buffer);
    return text;
}

// The stream file is in the process code page, as the silent run reads a response file.  A
// line the code page cannot hold would come back as another text: the stream is refused
// naming the line's key (never its value, which may be a password).
int writeStreamFile(const String &path, const String &lines, const String &instanceName) {
    TRC1_FUNCTION();
    for (int at = 0; at < lines.length();) {
        int nl = lines.find(u'\n', at);
        int end = nl < 0 ? lines.length() : nl;
        String line = lines.substr(at, end - at);
        std::string native = line.c_str();
        if (String(native.data(), static_cast<int>(native.size())) != line) {
            int eq = line.find(u'=');
            std::string key = (eq < 0 ? line : line.substr(0, eq)).toUTF8();
            std::string name = instanceName.toUTF8();
            TRC1(TRC1_ERROR, "The stream of instance %s: the key %s holds characters the code page cannot hold",
                 name.c_str(), key.c_str());
            fprintf(stderr,
                    "xmlconfigtool: the configuration of instance %s holds characters that the locale's code page "
                    "cannot hold (the line of %s); run -g in a UTF-8 locale (for example LC_ALL=C.UTF-8); nothing "
                    "was written\n",
                    name.c_str(), key.c_str());
            return XcUtil::kWriteFailed;
        }
        at = end + 1;
    }
    return XcUtil::writeToFileOwnerOnly(path, lines);
}

} // namespace

bool xcStoredConfigPath(const char *productCode, const String &instanceName, String &path) {
    String host;
    if (!PXJ::Util::getHostName(host)) return false;
    path = XcUtil::configPath + host + String("_") + String(productCode ? productCode : "");
    if (!instanceName.isEmpty()) path += String("_") + instanceName;
    path += String(".cfg");
    return true;
}

String xcStreamFilePath(const char *productCode, const String &instanceName) {
    return XcUtil::configPath + String(productCode ? productCode : "") + String("_") + instanceName + String(".tmp");
}

String transformStr(const String &stream) {
    TRC1_FUNCTION();
    String out, lastSection;
    const String &t = stream;
    // Each block is read from at, the start of what is left; every search stops where its
    // result stops mattering, so the text is scanned about once whatever its size.
    int at = t.find(u'[');
    at = at >= 0 ? at + 1 : 0;
    int b = t.find(u'[', at);
    while (b >= 0) {
        int r = findUnescaped(t, u']', at);
        if (r < 0) break; // a block without its "]" ends the text
        int c = findUnescaped(t, u':', at, b);
        int l = findUnescaped(t, u'{', at, r);
        int e = -1;
        for (int i = at; i < b && e < 0; ++i)
            if (t.charAt(i) == u'=') e = i;
        String id;
        bool idCase = false;
        if (e >= 0) {
            String name;
            if (c < 0 || c > b - 2) {
                name = between(t, e + 1, b);
            } else {
                idCase = true;
                // The id as the instance holds it, written as a response-file key: it may
                // hold ":", "=", "\\", brackets and blanks.
                id = rspEscapeKey(decodeHeaderText(between(t, c + 1, b)));
                name = between(t, e + 1, c);
            }
            String trimmed = name;
            trimmed.trim();
            if (!name.isEmpty() && trimmed != lastSection) {
                out += String("[") + trimmed + String("]\n");
                lastSection = trimmed;
            }
            if (idCase && (l < 0 || l < b)) out += String(".") + id + String("=\n");
        }
        bool stopped = false;
        while (l >= 0 && l > b) {
            int g = findUnescaped(t, u'}', l);
            int q = g < 0 ? -1 : findUnescaped(t, u'=', l, g);
            if (g < 0 || q < 0) {
                stopped = true;
                break;
            }
            String key = cleanText(between(t, l + 1, q));
            String value = cleanText(between(t, q + 1, g));
            if (key.isEmpty()) {
                stopped = true;
                break;
            }
            if (c < 0) out += key;
            else if (!id.isEmpty()) out += key + String(".") + id;
            out += String("=");
            if (value.find(String(kCipherTag)) >= 0) {
                TRC1(TRC1_DETAIL, "key name [%s] is a password field, Decrypting value", key.c_str());
                String clear;
                if (XcUtil::decryptPassword(value, clear) == 0) {
                    out += clear;
                } else {
                    TRC1(TRC1_ERROR, "key name [%s]  Decrypting value failed!!!", key.c_str());
                    out += value;
                }
            } else {
                out += value;
            }
            out += String("\n");
            l = findUnescaped(t, u'{', g, r);
        }
        if (stopped) break;
        at = r + 1;
        b = t.find(u'[', at);
    }
    return out;
}

int getConfigString(const char *productCode, const char *, const String &instanceName, const char *, const char *) {
    TRC1_FUNCTION();
    String stored;
    if (!xcStoredConfigPath(productCode, instanceName, stored) || !PXJ::Util::pathExists(stored)) {
        TRC1(TRC1_ERROR, "xmlConfig::getConfigString :the cfg file does not exist, the path is: %s ", stored.c_str());
        return 103;
    }
    String text = readSource(stored, "getConfigString", true);
    return writeStreamFile(xcStreamFilePath(productCode, instanceName), transformStr(text), instanceName);
}

int getConfigStringByXa(const char *productCode, const char *, const String &instanceName, const char *,
                        const char *) {
    TRC1_FUNCTION();
    String path = xcStreamFilePath(productCode, instanceName);
    if (!PXJ::Util::pathExists(path)) {
        TRC1(TRC1_ERROR, "xmlConfig::getConfigStringXa :the tmp file does not exist, the path is: %s ", path.c_str());
        return 103;
    }
    String text = readSource(path, "getConfigStringByXa", false);
    return writeStreamFile(path, transformStr(text), instanceName);
}

int checkConfigString(const char *productCode, const char *, const String &instanceName, const char *,
                      const char *) {
    TRC1_FUNCTION();
    String stored;
    if (!xcStoredConfigPath(productCode, instanceName, stored) || !PXJ::Util::pathExists(stored)) {
        TRC1(TRC1_ERROR, "xmlConfig::checkConfigString: The cfg file does not exist, the path is: %s ",
             stored.c_str());
        return 103;
    }
    std::string p = stored.c_str();
    TRC1(TRC1_DETAIL, "checkConfigString: Parsing file: %s", p.c_str());
    char *buffer = nullptr;
    int rc = XcUtil::readRspFile(p.c_str(), &buffer);
    if (!buffer) {
        TRC1(TRC1_ERROR, "checkConfigString: Error reading file: %s. Error: %s", p.c_str(),
             rc ? strerror(rc) : "the file is empty");
        return 103;
    }
    free(buffer);
    TRC1(TRC1_DETAIL, "checkConfigString: Successfully read file: %s.", p.c_str());
    return 0;
}
