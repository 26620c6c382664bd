// Configuration data streams and secret values.
#include "dp_config.h"

#include "cry.h"
#include "dp_spec.h"
#include "dp_text.h"
#include "ycx61.h"
#include "ywn.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using deploy::upper;

// Turns NAME=VALUE arguments into configuration data and back, and encrypts or decrypts single
// values. Agent properties go through setupAgentConfig, which encrypts secret entries and fills a
// model. Command and environment options become three parallel arrays of sections, keys and
// values, which setupEnvCDS merges into a serialized stream; convertCDStoString unfolds such a
// stream into readable lines. The parsers share pieces and splitProperty, so they agree on what
// counts as a missing key or value.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The non-empty pieces of text between delimiters.
std::vector<std::string> pieces(const std::string &text, char delimiter) {
    std::vector<std::string> out;
    size_t i = 0;
    // Running up to and including the size lets the last piece end at the end of the text; j + 1
    // then passes the size and stops the loop.
    while (i <= text.size()) {
        size_t j = text.find(delimiter, i);
        if (j == std::string::npos) j = text.size();
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The flags tell a missing part from a present one, so callers need not test for empty strings.
struct Property {
    bool hasKey = false, hasValue = false;
    std::string key, value;
};

// Empty pieces are dropped, so "PORT=" has a key but no value, and "=" alone has neither.
Property splitProperty(const std::string &text) {
    Property p;
    std::vector<std::string> parts = pieces(text, '=');
    if (!parts.empty()) p.hasKey = true, p.key = parts[0];
    if (parts.size() > 1) p.hasValue = true, p.value = parts[1];
    return p;
}

// The caller owns the buffer behind *message, and it must be large enough for the whole constant.
void failMessage(char **message) {
    if (message && *message) std::memcpy(*message, deploy::kInternalErrorSpec, sizeof deploy::kInternalErrorSpec);
}

// A UTF-8 copy of a native argument, through the host's converter.
bool argumentText(const char *argument, std::string &out) {
    // The converter's buffer is released with delete[], not free(), once it has been copied.
    char *utf8 = convertToUTF8(argument);
    if (!utf8) return false;
    out = utf8;
    delete[] utf8;
    return true;
}

// Appends one section, key and value per option, so equal indexes belong together. After a 6 the
// arrays keep whatever was appended before the failure; use them only when the result is 0.
int parseOptions(char **arguments, int count, PXJ::Array<PXJ::String> &sections, PXJ::Array<PXJ::String> &keys,
                 PXJ::Array<PXJ::String> &values, const char *section, bool remoteOptions) {
    for (int i = 0; i < count; ++i) {
        std::string text;
        if (!arguments || !arguments[i] || !argumentText(arguments[i], text)) return 6;
        if (text.find('=') == std::string::npos) return 6;
        Property p = splitProperty(text);
        // Reached by a text made only of '=' signs: ignored among remote options, an error among
        // environment options.
        if (!p.hasKey) {
            if (remoteOptions) continue;
            return 6;
        }
        // Remote options are limited to these three names, compared with case, so "collectall=Y"
        // is refused.
        if (remoteOptions && p.key != "COLLECTALL" && p.key != "EXECPREREQCHECK" && p.key != "IGNOREPREREQCHECK")
            return 6;
        sections.append(PXJ::String(section));
        keys.append(PXJ::String::fromUTF8(p.key));
        if (!p.hasValue) return 6;
        values.append(PXJ::String::fromUTF8(p.value));
    }
    return 0;
}

} // namespace

// Password and passphrase match anywhere in the name, the other two only as the whole name:
// "DB_PASSWORD" and "Key" are secret, "keyfile" is not.
bool isSecretEntry(const std::string &name) {
    std::string n = lower(name);
    return n.find("password") != std::string::npos || n.find("passphrase") != std::string::npos ||
           n == "snmp_community" || n == "key";
}

// Works in two passes: every property is checked and recorded first, and only then is the model
// touched, so a bad property leaves it unchanged. errorKind tells the cause: 1 INSTANCE without a
// value, 2 failed encryption, 3 a missing key or value, 4 a name without a section.
int setupAgentConfig(PXJ::AgentConfig *model, char **properties, int count, int *errorKind) {
    TRC1_FUNCTION();
    struct Recorded {
        std::string section, entry, value;
    };
    std::vector<Recorded> recorded;
    std::string instance;
    int status = 0, kind = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        Property p = splitProperty(properties && properties[i] ? properties[i] : "");
        if (!p.hasKey) {
            kind = 3, status = 6;
            break;
        }
        // Tested before the name is split, because INSTANCE has no section and would otherwise
        // fail as kind 4. It may stand anywhere in the list, and the last one wins.
        if (upper(p.key) == "INSTANCE") {
            if (!p.hasValue) kind = 1, status = 6;
            else instance = p.value;
            continue;
        }
        std::vector<std::string> names = pieces(p.key, '.');
        if (names.size() < 2) {
            kind = 4, status = 6;
            break;
        }
        if (!p.hasValue) {
            kind = 3, status = 6;
            break;
        }
        std::string value = p.value;
        // "DB.password=x" has section DB and entry password; only the entry decides on secrecy.
        // The cipher text takes the value's place before it is recorded.
        if (isSecretEntry(names[1])) {
            PXJ::String plain(value.c_str()), cipher;
            // encryptString can write a message spec, which is not needed here since kind 2
            // reports the failure; the scratch buffer just receives it.
            char scratch[16] = {};
            char *message = scratch;
            int st = encryptString(plain, cipher, &message);
            std::fill(value.begin(), value.end(), '\0');
            if (st != 0) {
                kind = 2, status = st;
                break;
            }
            value = cipher.c_str();
        }
        recorded.push_back({names[0], names[1], value});
    }
    if (errorKind) *errorKind = kind;
    // With a null model the call only validates the properties.
    if (status != 0 || !model) return status;
    PXJ::InstanceConfig *inst = model->createInstance(instance);
    for (const Recorded &r : recorded) {
        // An existing section is reused, so properties sharing a section name end up together.
        PXJ::ConfigSection *s = inst->getSection(r.section, "");
        if (!s) s = inst->addSection(r.section);
        s->writeEntry(r.entry, r.value);
    }
    TRC1(TRC1_DETAIL, "instance <%s> set up with %zu entries", instance.c_str(), recorded.size());
    return 0;
}

// Reads the stream into a model, adds the options to its unnamed instance and writes the result
// back over the same string. An empty stream starts from an empty model.
int setupEnvCDS(PXJ::Array<PXJ::String> &sections, PXJ::Array<PXJ::String> &keys, PXJ::Array<PXJ::String> &values,
                PXJ::String &stream) {
    TRC1_FUNCTION();
    PXJ::AgentConfig model;
    std::string text = stream.toUTF8();
    if (!text.empty()) PXJ::ConfigParser::parseConfigFromStream(text, &model);
    PXJ::InstanceConfig *inst = model.getInstance("");
    if (!inst) inst = model.createInstance("");
    for (unsigned i = 0; i < sections.getSize(); ++i) {
        std::string name = sections[i].toUTF8();
        PXJ::ConfigSection *s = inst->getSection(name, "");
        if (!s) s = inst->addSection(name);
        // The sections array sets the loop's length; where keys or values are shorter, the section
        // is still created but gets no entry.
        if (i < keys.getSize() && i < values.getSize()) s->writeEntry(keys[i].toUTF8(), values[i].toUTF8());
    }
    std::string out;
    PXJ::ConfigWriter(true).writeStream(&model, out);
    stream = PXJ::String::fromUTF8(out);
    return 0;
}

// Only the first instance is unfolded. Lines are collected in a local list and assigned at the
// end, so out is unchanged when the result is 8.
int convertCDStoString(const PXJ::String &stream, PXJ::Array<PXJ::String> &out, int withInstance) {
    TRC1_FUNCTION();
    PXJ::AgentConfig model;
    PXJ::ConfigParser::parseConfigFromStream(stream.toUTF8(), &model);
    std::vector<std::string> names = model.getInstanceNames();
    if (names.empty()) {
        TRC1(TRC1_DETAIL, "the stream holds no instance");
        return 8;
    }
    const PXJ::InstanceConfig *inst = model.getInstance(names[0]);
    PXJ::Array<PXJ::String> list;
    // The INSTANCE line comes first, and only for a name of at least two characters.
    if (withInstance == 1 && PXJ::String::fromUTF8(names[0]).length() >= 2) {
        list.grow(1);
        list[list.getSize() - 1].append(PXJ::String("INSTANCE=")).append(PXJ::String::fromUTF8(names[0]));
    }
    for (int i = 0; i < inst->getNumSections(); ++i) {
        const PXJ::ConfigSection *s = inst->getSection(i);
        // Entries of a section whose name contains PXJDFLTCFG are written as "entry=value"; others
        // get the prefix, as in "section.entry=value".
        bool plain = upper(s->getName()).find("PXJDFLTCFG") != std::string::npos;
        unsigned base = list.getSize();
        // The list grows once per section, and k then walks the new elements from the old size on.
        list.grow(static_cast<unsigned>(s->getNumEntries()));
        unsigned k = base;
        for (const auto &[entry, value] : s->getEntries()) {
            PXJ::String &element = list[k++];
            if (!plain) element.append(PXJ::String::fromUTF8(s->getName())).append(u'.');
            element.append(PXJ::String::fromUTF8(entry)).append(u'=').append(PXJ::String::fromUTF8(value));
        }
    }
    out = list;
    return 0;
}

int parseCmdOptions(char **arguments, int count, PXJ::Array<PXJ::String> &sections, PXJ::Array<PXJ::String> &keys,
                    PXJ::Array<PXJ::String> &values) {
    return parseOptions(arguments, count, sections, keys, values, "PXJYQA", true);
}

int parseEnvOptions(char **arguments, int count, PXJ::Array<PXJ::String> &sections, PXJ::Array<PXJ::String> &keys,
                    PXJ::Array<PXJ::String> &values, bool serverSection) {
    return parseOptions(arguments, count, sections, keys, values, serverSection ? "PXJ" : "PXJENV", false);
}

// Checks only properties that start with the product's prefix and skips those of other products.
// Returns 1 at the first one not allowed. The text is upper-cased but the allowed keys are not, so
// they must be given in upper case.
int validateProperties(const char *product, char **allowedKeys, int allowedCount, char **properties,
                       int propertyCount) {
    PXJ::String prefix(product ? product : "");
    prefix.toUpper().append(u'.');
    for (int i = 0; i < propertyCount; ++i) {
        PXJ::String text(properties && properties[i] ? properties[i] : "");
        text.toUpper().trim();
        if (!text.startsWith(prefix)) continue;
        bool ok = text.startsWith(PXJ::String("PXJYQA.ENV_"));
        for (int k = 0; k < allowedCount && !ok; ++k) {
            PXJ::String key = prefix + PXJ::String(allowedKeys[k] ? allowedKeys[k] : "");
            // The blank or '=' after the key makes the match exact: an allowed PORT accepts
            // "PORT=1" but not "PORTX=1".
            ok = text.startsWith(key + PXJ::String(" ")) || text.startsWith(key + PXJ::String("="));
        }
        if (!ok) return 1;
    }
    return 0;
}

int encryptString(PXJ::String &plain, PXJ::String &out, char **message) {
    TRC1_FUNCTION();
    std::string bytes = plain.c_str();
    char *cipher = nullptr;
    int length = 0;
    int st = CRY_Encrypt(bytes.data(), static_cast<int>(bytes.size()), &cipher, &length, "default", "default");
    // The working copy of the plain text is wiped before the status is looked at, so both exits
    // are covered. Unlike a plain memset, explicit_bzero is not optimized away.
    explicit_bzero(bytes.data(), bytes.size());
    if (st != 0) {
        TRC1(TRC1_ERROR, "the crypto service did not encrypt: status %d", st);
        failMessage(message);
        return 8;
    }
    out = PXJ::String(cipher, length);
    CRY_Free(cipher);
    return 0;
}

// Counterpart of encryptString: any service failure becomes 8 with a message, and out is left
// unchanged.
int decryptString(PXJ::String &encrypted, PXJ::String &out, char **message) {
    TRC1_FUNCTION();
    std::string bytes = encrypted.c_str();
    char *plain = nullptr;
    int length = 0;
    int st = CRY_Decrypt(bytes.data(), static_cast<int>(bytes.size()), &plain, &length);
    if (st != 0) {
        TRC1(TRC1_ERROR, "the crypto service did not decrypt: status %d", st);
        failMessage(message);
        return 8;
    }
    out = PXJ::String(plain, length);
    // The wipe has to come after out has been built from the buffer and before the buffer goes
    // back to the service. out itself still holds the plain text, which is the caller's to clear.
    explicit_bzero(plain, static_cast<size_t>(length));
    CRY_Free(plain);
    return 0;
}
