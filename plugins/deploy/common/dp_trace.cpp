// The trace mask of the deployment plug-ins.
#include "dp_trace.h"

#include "ywn.h"

namespace deploy {
namespace {

// Masks secrets in arguments and configuration texts before they are traced. Every masking
// function rests on isSecretKey, so a new secret word is added there alone. The trace functions
// mask only when the detail class is on, and pass the masked copy to the trace.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

} // namespace

bool isSecretKey(std::string_view key) {
    const std::string lower = lowerAscii(key);
    // These words match anywhere in the key, so "OLD_PASSWORD_2" is secret; the names below must
    // equal a whole dotted part, which leaves "keyfile" visible.
    for (const char *word : {"password", "passphrase", "snmp_community", "kvm_datasource_adminid_pwd"})
        if (lower.find(word) != std::string::npos) return true;
    std::string_view rest(lower);
    for (;;) {
        size_t dot = rest.find('.');
        // Without a further dot the length is npos, so the last part is the rest of the key.
        std::string_view part = trimBlanks(rest.substr(0, dot));
        if (part == "key" || part == "encryptionkey" || part == "install_encryption_key") return true;
        if (dot == std::string_view::npos) return false;
        rest.remove_prefix(dot + 1);
    }
}

bool isSecretArgument(std::string_view text) { return isSecretKey(text.substr(0, text.find('='))); }

std::string traceableArgument(std::string_view text) {
    return isSecretArgument(text) ? std::string(kObscuredArgument) : std::string(text);
}

std::string traceableValue(std::string_view key, std::string_view value) {
    return isSecretKey(key) ? std::string(kObscuredValue) : std::string(value);
}

std::string traceableConfigText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // An escaped character is copied with its backslash, so "\{" does not open an entry.
        if (c == '\\') {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        out += c;
        ++i;
        if (c != '{') continue;
        // An entry: its key (escapes read) up to "=", then its value up to "}".
        std::string key;
        size_t j = i;
        while (j < text.size() && text[j] != '=' && text[j] != '}') {
            if (text[j] == '\\' && j + 1 < text.size()) {
                char e = text[j + 1];
                // The key is compared in its unescaped form; otherwise a backslash inside
                // "password" would hide the word from the check.
                key += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
                j += 2;
            } else {
                key += text[j++];
            }
        }
        // i still stands just after "{", so the outer loop copies the key and can find another "{"
        // inside it.
        if (j >= text.size() || text[j] == '}' || !isSecretKey(key)) continue; // copied as it comes
        out.append(text.substr(i, j + 1 - i));
        out += kObscuredValue;
        // An escaped "}" belongs to the value: "{KEY=a\}b}" becomes "{KEY=***}", its closing brace
        // copied by the next pass.
        size_t k = j + 1;
        while (k < text.size() && text[k] != '}') k += text[k] == '\\' ? 2 : 1;
        // A backslash as the last character moves k past the end, so i is held to the size.
        i = k < text.size() ? k : text.size();
    }
    return out;
}

void traceArguments(int argc, char **argv, int first) {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    for (int i = first; i < argc; ++i)
        if (argv[i]) TRC1(TRC1_DETAIL, "   arg = [%s]", traceableArgument(argv[i]).c_str());
}

void traceConfigText(const char *title, std::string_view text) {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    TRC1(TRC1_DETAIL, "%s = [%s]", title, traceableConfigText(text).c_str());
}

} // namespace deploy
