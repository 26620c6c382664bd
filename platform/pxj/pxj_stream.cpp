// The stream form of the configuration: its writer and its reader (the header describes it).
#include "pxj_stream_internal.h"

#include "ywn.h"

#include <array>
#include <cstdio>

namespace PXJ {
namespace {

// Turns a configuration into one text stream and back. The stream is a run of blocks of the form
// instance=NAME[ section=NAME:ID[{key=value}] ], and appendInstance must escape whatever
// StreamReader would otherwise take for structure, so a change to one side needs the matching
// change in the other. The reader's methods share one position, pos_, and stop at the first fault,
// which is kept with its line number in error_. parseConfigFromStream collects the instances in a
// list of its own and hands them to the configuration after the last one has been read.
enum class TextKind { Header, Entry };

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The characters the writer escapes; every other one is copied as it stands (an entry's blank
// at either end aside), in runs.
bool needsEscape(char c) {
    switch (c) {
    case '\\':
    case ':':
    case '{':
    case '}':
    case ']':
    case '=':
    case '\n':
    case '\r':
    case '[':
        return true;
    default:
        return false;
    }
}

void appendEscaped(std::string &out, const std::string &text, TextKind kind) {
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        size_t run = i;
        while (run < size && !needsEscape(text[run]) &&
               !(kind == TextKind::Entry && isBlank(text[run]) && (run == 0 || run + 1 == size)))
            ++run;
        out.append(text, i, run - i);
        // The rest was plain, so no character is left to escape.
        if (run == size) break;
        i = run;
        char c = text[i++];
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        // An entry can keep its "[" raw because readSection names it in allowedRaw for keys and
        // values.
        case '[':
            // A raw "[" in a header would be taken for the opening of the block.
            out += kind == TextKind::Header ? "\\x5b" : "[";
            break;
        default:
            // A structural character, or (readers that trim keys and values keep an escaped
            // blank at either end) an entry's first or last blank.
            out += '\\';
            out += c;
            break;
        }
    }
}

// The value 0 to 15 of a digit in either case, or -1, which readText also uses for a digit that
// lies past the end.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Makes one pass over one stream. Each method that returns false or null has gone through failed
// first, so error_ is set whenever read returns false.
class StreamReader {
public:
    explicit StreamReader(const std::string &s) : s_(s) {}

    // An empty stream, or one of white space alone, succeeds with no instances. On a fault, the
    // instances completed before it stay in the list, and the caller decides what to do with them.
    bool read(std::vector<std::unique_ptr<InstanceConfig>> &instances) {
        skipSpace();
        while (pos_ < s_.size()) {
            auto instance = readInstance();
            if (!instance) return false;
            instances.push_back(std::move(instance));
            skipSpace();
        }
        return true;
    }

    const std::string &error() const { return error_; }

private:
    std::unique_ptr<InstanceConfig> readInstance() {
        if (!expectWord("instance=")) return nullptr;
        std::string name;
        if (!readText(name, "instance name", "[", "")) return nullptr;
        // readText returns true only with pos_ on a terminator, so this steps over a character
        // known to be there. The same holds for the other steps after a readText.
        ++pos_; // "["
        auto instance = std::make_unique<InstanceConfig>(name);
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size()) return fail("the instance \"]\" is missing (the stream is cut off)");
            if (s_[pos_] == ']') {
                ++pos_;
                return instance;
            }
            // A fault drops the half-filled instance with its unique_ptr, so a partly read section
            // does not reach the caller.
            if (!readSection(*instance)) return nullptr;
        }
    }

    bool readSection(InstanceConfig &instance) {
        if (!expectWord("section=")) return false;
        std::string name;
        std::string id;
        if (!readText(name, "section name", ":[", "")) return false;
        // The ID is optional and stays empty without a ":". Its own readText has only "[" as
        // terminator, so a second raw ":" is a fault.
        if (s_[pos_] == ':') {
            ++pos_;
            if (!readText(id, "section ID", "[", "")) return false;
        }
        ++pos_; // "["
        ConfigSection *section = instance.addSection(name);
        section->setID(id);
        // Entries the section already holds are counted in as well, since the reserved size is a
        // total.
        section->reserve(section->getEntries().size() + entriesAhead());
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size()) return failed("the section \"]\" is missing (the stream is cut off)");
            char c = s_[pos_];
            if (c == ']') {
                ++pos_;
                return true;
            }
            if (c != '{') return failed("expected \"{\" or \"]\" in section \"" + name + "\"");
            ++pos_;
            std::string key;
            std::string value;
            size_t keyPos = pos_;
            if (!readText(key, "key", "=", "[")) return false;
            // "{=v}" is refused here, whereas "{k=}" is accepted with an empty value.
            if (key.empty()) {
                pos_ = keyPos;
                return failed("empty key in section \"" + name + "\"");
            }
            ++pos_; // "="
            if (!readText(value, "value", "}", "[")) return false;
            ++pos_; // "}"
            section->writeEntry(key, value);
        }
    }

    // About how many entries the section at pos_ holds: the "{" up to its end (the first "]"
    // that no backslash escapes).  A large section then fills an index and a list made once
    // for its size.
    size_t entriesAhead() const {
        size_t count = 0;
        for (size_t i = pos_; i < s_.size(); ++i) {
            const char c = s_[i];
            // Skips the escaped character along with its backslash. In "{a=1}{b=\]}]" the first
            // "]" is passed over and the count is 2. A malformed section merely makes the estimate
            // wrong, because pos_ does not move and the real reading reports the fault.
            if (c == '\\') {
                ++i;
            } else if (c == '{') {
                ++count;
            } else if (c == ']') {
                break;
            }
        }
        return count;
    }

    // Reads text up to one of the terminators (left unread), decoding escapes.  Structural
    // characters other than the terminators, and raw line ends, are faults; those in
    // allowedRaw stand for themselves.
    bool readText(std::string &out, const char *what, const std::string &terminators,
                  const std::string &allowedRaw) {
        static const std::string structural = ":{}]=[";
        // The characters that need a look: the structural ones (every terminator and raw
        // character is one), the escape and the line ends.  A run of others is copied at once.
        static const auto plain = [] {
            // The table is built once, on the first call. It is indexed through unsigned char, as
            // a byte above 0x7F could otherwise give a negative index.
            std::array<bool, 256> table{};
            table.fill(true);
            for (unsigned char c : std::string(":{}]=[\\\n\r")) table[c] = false;
            return table;
        }();
        while (pos_ < s_.size()) {
            size_t run = pos_;
            while (run < s_.size() && plain[static_cast<unsigned char>(s_[run])]) ++run;
            if (run > pos_) {
                out.append(s_, pos_, run - pos_);
                pos_ = run;
                continue;
            }
            char c = s_[pos_];
            // This test has to come before the structural one below, or the "[" that ends a name
            // would be refused as unescaped.
            if (terminators.find(c) != std::string::npos) return true;
            if (c == '\\') {
                if (pos_ + 1 >= s_.size()) return failed(std::string("a \"\\\" ends the stream in the ") + what);
                char e = s_[pos_ + 1];
                if (e == 'n') {
                    out += '\n';
                    pos_ += 2;
                } else if (e == 'r') {
                    out += '\r';
                    pos_ += 2;
                } else if (e == 'x') {
                    // The bounds are checked for each digit, so a stream cut off after "\x" or
                    // "\x5" gives -1 and a fault instead of a read past the end.
                    int hi = pos_ + 2 < s_.size() ? hexValue(s_[pos_ + 2]) : -1;
                    int lo = pos_ + 3 < s_.size() ? hexValue(s_[pos_ + 3]) : -1;
                    if (hi < 0 || lo < 0)
                        return failed(std::string("\"\\x\" without two hexadecimal digits in the ") + what);
                    // "\x5b" gives 5 * 16 + 11 = 91, which is "[".
                    out += static_cast<char>(hi * 16 + lo);
                    pos_ += 4;
                } else if (e == '\n' || e == '\r') {
                    return failed(std::string("a \"\\\" ends the line in the ") + what);
                } else {
                    // Whatever else follows a backslash stands for itself: "\=" gives "=", and an
                    // escaped blank gives a blank.
                    out += e;
                    pos_ += 2;
                }
                continue;
            }
            if (c == '\n' || c == '\r') return failed(std::string("a line ends inside the ") + what);
            if (structural.find(c) != std::string::npos && allowedRaw.find(c) == std::string::npos) {
                char buf[8];
                snprintf(buf, sizeof buf, "%c", c);
                return failed(std::string("unescaped \"") + buf + "\" in the " + what);
            }
            // Only a character from allowedRaw gets this far, as plain ones were copied in a run
            // and the others have returned or continued.
            out += c;
            ++pos_;
        }
        // Running out of text is a fault even when some was read, because the terminator was never
        // met.
        return failed(std::string("the stream ends inside the ") + what);
    }

    bool expectWord(const std::string &word) {
        // A stream that ends partway through the word compares unequal and so fails too. White
        // space after the "=" is not skipped: it becomes part of the name.
        if (s_.compare(pos_, word.size(), word) == 0) {
            pos_ += word.size();
            return true;
        }
        return failed("expected \"" + word + "\"");
    }

    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    }

    bool failed(const std::string &what) {
        size_t line = 1;
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
            if (s_[i] == '\n') ++line;
        error_ = "line " + std::to_string(line) + ": " + what;
        return false;
    }

    // The same for methods that return a pointer.
    std::unique_ptr<InstanceConfig> fail(const std::string &what) {
        failed(what);
        return nullptr;
    }

    // A reference, so the text must outlive the reader.
    const std::string &s_;
    size_t pos_ = 0;
    std::string error_;
};

} // namespace

namespace detail {

// An instance a with section s, ID 1 and entry k=v gives the lines "instance=a[",
// "section=s:1[{k=v}]" and "]". The result is appended, which lets writeStream join several
// instances in one string.
void appendInstance(std::string &out, const InstanceConfig &instance) {
    out += "instance=";
    appendEscaped(out, instance.getName(), TextKind::Header);
    out += "[\n";
    for (int i = 0; i < instance.getNumSections(); ++i) {
        const ConfigSection *section = instance.getSection(i);
        out += "section=";
        appendEscaped(out, section->getName(), TextKind::Header);
        std::string id = section->getID();
        // Without an ID the ":" is left out too, and the reader then sets an empty ID.
        if (!id.empty()) {
            out += ':';
            appendEscaped(out, id, TextKind::Header);
        }
        out += '[';
        for (const auto &[key, value] : section->getEntries()) {
            out += '{';
            appendEscaped(out, key, TextKind::Entry);
            out += '=';
            appendEscaped(out, value, TextKind::Entry);
            out += '}';
        }
        out += "]\n";
    }
    out += "]\n";
}

// error is written only on failure.
bool readInstances(const std::string &stream, std::vector<std::unique_ptr<InstanceConfig>> &instances,
                   std::string &error) {
    StreamReader reader(stream);
    if (reader.read(instances)) return true;
    error = reader.error();
    return false;
}

} // namespace detail

bool ConfigWriter::writeStream(const AgentConfig *agentConfig, std::string &out) {
    TRC1_FUNCTION();
    if (!agentConfig) {
        TRC1(TRC1_ERROR, "no configuration to write as a stream");
        return false;
    }
    // Earlier contents of out are dropped only once there is a configuration to write; the null
    // case leaves them alone.
    out.clear();
    std::vector<std::string> names = agentConfig->getInstanceNames();
    for (const std::string &name : names) detail::appendInstance(out, *agentConfig->getInstance(name));
    TRC1(TRC1_DETAIL, "wrote %zu instance(s) as a stream of %zu bytes", names.size(), out.size());
    return true;
}

bool ConfigParser::parseConfigFromStream(const std::string &stream, AgentConfig *agentConfig, std::string *error) {
    TRC1_FUNCTION();
    if (!agentConfig) {
        TRC1(TRC1_ERROR, "no configuration to read the stream into");
        if (error) *error = "no configuration to read the stream into";
        return false;
    }
    // Read everything first, so a fault leaves the configuration as it was.
    std::vector<std::unique_ptr<InstanceConfig>> instances;
    std::string why;
    if (!detail::readInstances(stream, instances, why)) {
        TRC1(TRC1_ERROR, "malformed configuration stream: %s", why.c_str());
        if (error) *error = why;
        return false;
    }
    // Each instance is moved out in stream order. A blank stream makes no pass through this loop
    // and still returns true.
    for (auto &instance : instances) agentConfig->replaceInstance(std::move(instance));
    return true;
}

} // namespace PXJ
