// Message catalogues and message formatting.
#include "xc_message.h"

#include "loc2.h"
#include "pxj_util.h"
#include "xc_util.h"
#include "ywn.h"

#include <unicode/locid.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

using PXJ::String;

// Looks up message texts by key in loaded catalogues and fills numbered arguments into them. init
// loads catalogues through setResourceBundle, which finds the file for the user's language and
// passes it to load; the single Message instance keeps them in bundles_. Both getString forms go
// through _getValue, which searches the catalogues and then resolves backslash escapes.
// MessageFormat is independent of that state and works on the text it is given.
Message *Message::inst = nullptr;

Message *Message::getInstance() {
    if (!inst) inst = new Message();
    return inst;
}

// Clearing the pointer lets the next getInstance build a new object, which holds no catalogues
// until init runs again. Pointers obtained earlier are invalid after this call.
void Message::deleteInstance() {
    delete inst;
    inst = nullptr;
}

Message::~Message() {
    // The map stores untyped pointers, so each is cast back to its real type for the right
    // destructor to run.
    for (const auto &e : bundles_.entries()) delete static_cast<PXJ::ResourceBundle *>(e.second);
    bundles_.removeAll();
}

// The flag is set only after both loads succeed. If one throws, a later call tries again, and
// setResourceBundle skips a catalogue that is already present. Once the flag is set, a different
// name has no effect.
Message *Message::init(const String &name) {
    Message *m = getInstance();
    if (m->initialised_) return m;
    m->setResourceBundle(String("xc"));
    m->setResourceBundle(name);
    m->initialised_ = true;
    return m;
}

// Shares the flag with init, so whichever of the two completes first turns the other into a plain
// getInstance.
Message *Message::initBatchResourceBundle() {
    Message *m = getInstance();
    if (m->initialised_) return m;
    m->setBatchResourceBundle(String("sh"));
    m->initialised_ = true;
    return m;
}

// Failures change type twice on the way out: the bundle's exception becomes a
// ResourceTypeException, and that leaves as a PXJ::String, which is what callers must catch. On
// success the map holds the bundle until the destructor deletes it.
void Message::load(const String &name, const String &path) {
    PXJ::ResourceBundle *bundle = nullptr;
    try {
        try {
            bundle = new PXJ::ResourceBundle(path, '#');
        } catch (const PXJ::ResourceBundleException &e) {
            throw ResourceTypeException(e.getErrorMessage());
        }
        bundles_.put(name, bundle);
    } catch (const ResourceTypeException &e) {
        // Still null when the constructor threw, and deleting null does nothing.
        delete bundle;
        throw e.getErrorMessage();
    }
}

void Message::setResourceBundle(const String &name) {
    if (bundles_.containsKey(name)) return;
    String path;
    try {
        path = getPropertiesFilePath(name);
    } catch (const ResourceTypeException &e) {
        throw e.getErrorMessage();
    }
    load(name, path);
}

void Message::setBatchResourceBundle(const String &name) {
    TRC1_FUNCTION();
    if (bundles_.containsKey(name)) return;
    String home;
    if (!PXJ::Util::getBrenlowHomeDir(home)) {
        TRC1(TRC1_ERROR, "BrenlowHome not found");
        return;
    }
    // When getLocaleDir answers ".", the path reads "msg/./batch.txt", which is the msg folder
    // itself.
    String path = home + String("InstallQVX/xmlconfig/nls/msg/") + getLocaleDir() + String("/batch.txt");
    TRC1(TRC1_DETAIL, "PII file path= %s\n", path.c_str());
    load(name, path);
}

String Message::getPropertiesFilePath(const String &name) {
    TRC1_FUNCTION();
    String dir = XcUtil::configPath;
    String path = dir + getLocaleDir() + String("/") + name + String("_dd.properties");
    // For "xc" and language folder "de", "de/xc_dd.properties" is tried first, then
    // "xc_dd.properties" directly in the configuration directory.
    if (!PXJ::Util::pathExists(path)) path = dir + name + String("_dd.properties");
    TRC1(TRC1_DETAIL, "PII file path= %s\n", path.c_str());
    if (!PXJ::Util::pathExists(path))
        throw ResourceTypeException(String("BRENLOWHOME") + String(" not defined or the Config path does not exists"));
    return path;
}

// Names the language folder, or "." for the parent folder when no locale is available, so callers
// can insert the result into a path unchecked.
String Message::getLocaleDir() {
    TRC1_FUNCTION();
    int status = 0;
    if (!LOC2_GetLocale(0, 0, 6, &status)) {
        TRC1(TRC1_ERROR, "LOC2_GetLocale() error, rc = %ld\n", static_cast<long>(status));
        return String(".");
    }
    icu::Locale locale;
    String language(locale.getLanguage());
    String country(locale.getCountry());
    TRC1(TRC1_DETAIL, "district = %s\n", country.c_str());
    TRC1(TRC1_DETAIL, "language = %s\n", language.c_str());
    String lang = String(language).toUpper();
    String ctry = String(country).toUpper();
    String dir;
    // Only Chinese and Portuguese depend on the country: zh with TW gives "zh_TW" and with any
    // other country "zh_CN", pt with BR gives "pt_BR", but fr with CA gives just "fr".
    if (lang == String("ZH"))
        dir = ctry == String("TW") ? String("zh_TW") : String("zh_CN");
    else if (lang == String("PT"))
        dir = ctry == String("BR") ? String("pt_BR") : String("pt");
    else
        dir = String(language).toLower();
    return dir.isEmpty() ? String(".") : dir;
}

// With no default text, an unknown key yields an empty string.
String Message::getString(const String &key) { return _getValue(key, nullptr); }

String Message::getString(const PXJ::NLSText *text) {
    if (!text) return String();
    String def = text->getDefaultText();
    return _getValue(text->getMsgKey(), &def);
}

// The first catalogue that has the key answers. A default text passes through the same escape
// handling as a catalogue text.
String Message::_getValue(const String &key, const String *defaultText) {
    String text;
    bool found = false;
    for (const auto &e : bundles_.entries()) {
        if (static_cast<PXJ::ResourceBundle *>(e.second)->getValue(key, text)) {
            found = true;
            break;
        }
    }
    if (!found) text = defaultText ? *defaultText : String();
    return handleSpecialChars(text);
}

String Message::handleSpecialChars(const String &text) {
    String out;
    int n = text.length();
    for (int i = 0; i < n; ++i) {
        char16_t c = text.charAt(i);
        if (c != u'\\' || i + 1 >= n) {
            out.append(c); // a trailing backslash is copied
            continue;
        }
        char16_t next = text.charAt(i + 1);
        // Zero means that the pair is not a one-character escape.
        char16_t repl = 0;
        switch (next) {
        case u'n': repl = u'\n'; break;
        case u't': repl = u'\t'; break;
        case u'r': repl = u'\r'; break;
        case u'"': repl = u'"'; break;
        case u'\'': repl = u'\''; break;
        case u'\\': repl = u'\\'; break;
        case u' ': repl = u' '; break;
        default: break;
        }
        if (repl) {
            out.append(repl);
            // Skips the second character so it is not read again: two backslashes and an "n" give
            // a backslash and an "n", not a line feed.
            ++i;
            continue;
        }
        if (next == u'u') {
            int value = 0;
            if (i + 6 <= n && converToInt(text.substr(i + 2, 4), &value)) {
                out.append(static_cast<char16_t>(value));
                i += 5;
            } else {
                out.append(c).append(next);
                ++i;
            }
            continue;
        }
        out.append(c).append(next);
        ++i;
    }
    return out;
}

bool Message::converToInt(const String &text, int *out) {
    *out = 0;
    std::string bytes = text.toUTF8();
    if (bytes.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(bytes.c_str(), &end, 16);
    // A character that is not a hexadecimal digit stops strtol early: "00G1" leaves "G1" unread
    // and is refused.
    if (errno != 0 || !end || *end != '\0') return false;
    *out = static_cast<int>(v);
    return true;
}

int MessageFormat::getIntStr(const String &text, int start) {
    int end = start;
    while (end < text.length() && text.substr(end, 1).isNumber()) ++end;
    if (end == start) throw String("error:IndexOutOfBoundsException in getIntStr");
    int value = 0;
    // A number too large for int becomes INT_MAX, which the range check in format then rejects.
    if (!text.substr(start, end - start).convertToInt(value)) value = INT_MAX;
    return value;
}

// Checks every "$" before replacing anything, so a malformed format comes back whole and not half
// filled.
String MessageFormat::format(String format, std::vector<String> &args) {
    TRC1_FUNCTION();
    if (format.isEmpty()) {
        TRC1(TRC1_ERROR, "format error: the format string is empty.");
        return format;
    }
    int highest = 0;
    int pos = format.find(u'$');
    while (pos >= 0) {
        if (pos == format.length() - 1) {
            TRC1(TRC1_ERROR, "format error: %s end with '$', it must be followed by a number", format.c_str());
            return format;
        }
        int n = 0;
        try {
            n = getIntStr(format, pos + 1);
        } catch (const String &why) {
            TRC1(TRC1_ERROR, "%s", why.c_str());
            return format;
        }
        if (n < 1 || static_cast<size_t>(n) > args.size()) {
            TRC1(TRC1_ERROR, "format error: %s has invalid number after $:", format.c_str());
            return format;
        }
        if (n > highest) highest = n;
        pos = format.find(u'$', pos + 1);
    }
    // Counts down so that "$12" is replaced before "$1"; the other way round, "$1" would match
    // inside "$12" and leave a stray "2".
    for (int n = highest; n >= 1; --n)
        format.replace(String(("$" + std::to_string(n)).c_str()), args[static_cast<size_t>(n - 1)]);
    return format;
}
