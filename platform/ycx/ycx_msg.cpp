// Message catalogues and message specs.  A catalogue is an XML file of QVXCTL_MSG_DIR:
//   <catalogue prefix="QVXCTL"><message id="014E">text with {1} and {2}</message>...</catalogue>
// A message takes as many parameters as its highest placeholder names, or as its "params"
// attribute says: a spec may carry parameters its text does not show (a blank that only fills
// the count, a constant of the spec's form).  A second text of the id marked when="blank" is
// shown when every parameter of the spec is empty or a blank (a value the command did not have).
#include "ycx_internal.h"

#include "ywn.h"

#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace ycx {
namespace {

struct Catalogue {
    bool loaded = false;
    std::string prefix;
    std::map<std::string, std::string> texts;
    std::map<std::string, int> counts; // the parameters each entry of texts takes
};

struct CatalogueReader {
    Catalogue *catalogue = nullptr;
    int depth = 0;
    std::string id;
    std::string text;
    int params = -1; // the "params" attribute; -1 without one
    bool blank = false; // when="blank": the text for parameters that are all blank
    bool inMessage = false;
};

void XMLCALL onCatalogueStart(void *user, const XML_Char *name, const XML_Char **attributes) {
    auto *r = static_cast<CatalogueReader *>(user);
    ++r->depth;
    if (r->depth == 1) {
        for (int i = 0; attributes[i]; i += 2)
            if (std::strcmp(attributes[i], "prefix") == 0) r->catalogue->prefix = attributes[i + 1];
    } else if (r->depth == 2 && std::strcmp(name, "message") == 0) {
        r->inMessage = true;
        r->id.clear();
        r->text.clear();
        r->params = -1;
        r->blank = false;
        for (int i = 0; attributes[i]; i += 2) {
            if (std::strcmp(attributes[i], "when") == 0 && std::strcmp(attributes[i + 1], "blank") == 0) r->blank = true;
            if (std::strcmp(attributes[i], "id") == 0) r->id = attributes[i + 1];
            if (std::strcmp(attributes[i], "params") == 0) {
                const char *v = attributes[i + 1];
                char *end = nullptr;
                long n = std::strtol(v, &end, 10);
                if (*v && *end == '\0' && n >= 0 && n <= 99) r->params = static_cast<int>(n);
            }
        }
    }
}

int placeholders(const std::string &text);

void XMLCALL onCatalogueEnd(void *user, const XML_Char *) {
    auto *r = static_cast<CatalogueReader *>(user);
    if (r->depth == 2 && r->inMessage) {
        // A message may have texts for several parameter counts: each is also kept under
        // "id#count".
        if (!r->id.empty() && r->blank) {
            r->catalogue->texts[r->id + "#blank"] = r->text;
        } else if (!r->id.empty()) {
            int count = std::max(r->params, placeholders(r->text));
            std::string counted = r->id + "#" + std::to_string(count);
            r->catalogue->texts[r->id] = r->catalogue->texts[counted] = r->text;
            r->catalogue->counts[r->id] = r->catalogue->counts[counted] = count;
        }
        r->inMessage = false;
    }
    --r->depth;
}

void XMLCALL onCatalogueText(void *user, const XML_Char *s, int len) {
    auto *r = static_cast<CatalogueReader *>(user);
    if (r->inMessage) r->text.append(s, static_cast<size_t>(len));
}

std::string exeDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string messageDir() {
    const char *dir = SVC1_GetEnv("QVXCTL_MSG_DIR", nullptr);
    if (dir && *dir) return dir;
    return exeDir() + "/../msg";
}

// Reads the catalogue; a file that is missing, malformed or named with a path gives an empty
// one (every id unknown).
Catalogue loadCatalogue(const std::string &file) {
    TRC1_FUNCTION();
    Catalogue c;
    if (file.empty() || file.find('/') != std::string::npos) {
        TRC1(TRC1_ERROR, "catalogue name <%s> refused", file.c_str());
        return c;
    }
    std::string path = messageDir() + "/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        TRC1(TRC1_ERROR, "catalogue <%s> cannot be read", path.c_str());
        return c;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string xml = buffer.str();
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return c;
    CatalogueReader reader;
    reader.catalogue = &c;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, onCatalogueStart, onCatalogueEnd);
    XML_SetCharacterDataHandler(parser, onCatalogueText);
    if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_ERROR) {
        TRC1(TRC1_ERROR, "catalogue <%s> line %lu: %s", path.c_str(),
             static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), XML_ErrorString(XML_GetErrorCode(parser)));
        c = Catalogue{};
    } else {
        c.loaded = true;
    }
    XML_ParserFree(parser);
    return c;
}

// The number of parameters a text takes: its highest placeholder {N}.
int placeholders(const std::string &text) {
    int most = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') continue;
        size_t j = i + 1;
        int n = 0;
        while (j < text.size() && j - i <= 3 && text[j] >= '0' && text[j] <= '9') n = n * 10 + (text[j++] - '0');
        if (j > i + 1 && j < text.size() && text[j] == '}' && n > most) most = n;
    }
    return most;
}

std::string substitute(const std::string &text, const std::vector<std::string> &parameters) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            size_t j = i + 1;
            int n = 0;
            while (j < text.size() && j - i <= 3 && text[j] >= '0' && text[j] <= '9') n = n * 10 + (text[j++] - '0');
            if (j > i + 1 && j < text.size() && text[j] == '}' && n >= 1 &&
                static_cast<size_t>(n) <= parameters.size()) {
                out += parameters[static_cast<size_t>(n) - 1];
                i = j;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

char *newText(const std::string &s) {
    char *t = new char[s.size() + 1];
    std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

} // namespace

bool parseSpec(std::string_view text, Spec &spec) {
    spec = Spec{};
    if (text.size() < 6) return false;
    for (int i = 0; i < 3; ++i)
        if (text[static_cast<size_t>(i)] < '0' || text[static_cast<size_t>(i)] > '9') return false;
    char kind = text[3];
    if (kind != 'E' && kind != 'I' && kind != 'W') return false;
    if (text[4] != '@' || (text[5] != 'C' && text[5] != 'S')) return false;
    spec.id = std::string(text.substr(0, 4));
    spec.catalogue = text[5];
    std::string_view rest = text.substr(6);
    if (rest.empty() || rest == "@") return true; // no parameters
    if (rest[0] != '@') return false;
    size_t i = 1;
    if (i >= rest.size() || rest[i] < '0' || rest[i] > '9') return false;
    long count = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        count = count * 10 + (rest[i++] - '0');
        if (count > 1000) return false;
    }
    spec.count = static_cast<int>(count);
    if (i == rest.size()) return true; // a count and no parameters: shown as a wrong count
    if (rest[i] != '@') return false;
    // The parameters, each after an '@'; "@@" stands for an '@' of the text.
    std::vector<std::string> fields(1);
    for (++i; i < rest.size(); ++i) {
        if (rest[i] == '@') {
            if (i + 1 < rest.size() && rest[i + 1] == '@') {
                fields.back() += '@';
                ++i;
            } else {
                fields.emplace_back();
            }
        } else {
            fields.back() += rest[i];
        }
    }
    // A one-parameter form ends with a further '@'.
    if (fields.size() == static_cast<size_t>(count) + 1 && fields.back().empty()) fields.pop_back();
    spec.parameters = std::move(fields);
    return true;
}

std::string catalogueFile(char letter, const std::string &keyword) {
    return letter == 'C' ? std::string("qvxctlErr.xml") : "ycx" + keyword + "Err.xml";
}

Rendered renderMessage(const std::string &id, const std::vector<std::string> &parameters, const std::string &file) {
    Rendered r;
    Catalogue c = loadCatalogue(file);
    auto it = c.texts.find(id + "#" + std::to_string(parameters.size()));
    if (it == c.texts.end()) it = c.texts.find(id);
    if (it != c.texts.end() && static_cast<size_t>(c.counts[it->first]) == parameters.size()) {
        r.found = true;
        bool blank = !parameters.empty();
        for (const std::string &p : parameters) blank = blank && (p.empty() || p == " ");
        auto alone = blank ? c.texts.find(id + "#blank") : c.texts.end();
        r.text = alone != c.texts.end() ? alone->second : substitute(it->second, parameters);
        bool usage = !id.empty() && id.back() == 'U';
        r.line = usage ? r.text : c.prefix + id + " " + r.text;
        return r;
    }
    // Unknown, or asked with another count: the id and the parameters as they came.
    std::string shown = id;
    for (const std::string &p : parameters) shown += " [" + p + "]";
    r.text = shown;
    std::string why = it == c.texts.end() ? "no text"
                                          : "no text for " + std::to_string(parameters.size()) + " parameter" +
                                                (parameters.size() == 1 ? "" : "s");
    r.line = shown + " (" + why + " in " + file + ")";
    return r;
}

std::string renderSpec(std::string_view spec, const std::string &keyword) {
    Spec s;
    if (!parseSpec(spec, s)) return "qvxctl: the command " + keyword + " left no message spec: " + std::string(spec);
    if (static_cast<size_t>(s.count) != s.parameters.size()) {
        std::string shown = s.id + "@" + s.catalogue;
        for (const std::string &p : s.parameters) shown += " [" + p + "]";
        return shown + " (the spec names " + std::to_string(s.count) + " parameter" + (s.count == 1 ? "" : "s") +
               " and gives " + std::to_string(s.parameters.size()) + ")";
    }
    return renderMessage(s.id, s.parameters, catalogueFile(s.catalogue, keyword)).line;
}

} // namespace ycx

extern "C" {

int escapeStringForMSN(const char *text, char **buffer) {
    if (!text || !buffer || !*buffer) return -1;
    char *out = *buffer;
    for (const char *p = text; *p; ++p) {
        *out++ = *p;
        if (*p == '@') *out++ = '@';
    }
    *out = '\0';
    return 0;
}

char *displayMsg(const char *id, char **parameters, const char *file, int print, int count, int lineBreak) {
    std::vector<std::string> values;
    for (int i = 0; i < count; ++i) values.emplace_back(parameters && parameters[i] ? parameters[i] : "");
    ycx::Rendered r = ycx::renderMessage(id ? id : "", values, file ? file : "");
    if (print) {
        std::fputs(r.line.c_str(), stdout);
        if (lineBreak) std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return ycx::newText(r.text);
}

} // extern "C"
