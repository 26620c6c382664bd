// The deployment library's DOM tree, built from expat's events.
#include "pxj_dom.h"

#include <expat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace PXJ {
namespace {

// Turns XML text into a tree of element and text nodes. DOMParser::parse feeds the document to
// expat, whose callbacks share one BuildState: a start tag attaches a new element and makes it
// current, text goes to the current element, and an end tag steps back to the parent. The tree
// reaches the parser object only when the whole document was accepted; a failure leaves an error
// text and no tree. Parents own their children, while parent links and node lists are plain
// pointers that end with the tree.
constexpr int kMaxDepth = 1000;

struct BuildState {
    XML_Parser parser = nullptr;
    std::unique_ptr<DOMElement> root;
    DOMElement *current = nullptr;
    int depth = 0;
    std::string error;
};

void stop(BuildState *st, const char *why) {
    // The first reason is kept. Stopping without resume makes XML_Parse return an error, which is
    // how parse() learns of it.
    if (st->error.empty()) {
        st->error = "line " + std::to_string(XML_GetCurrentLineNumber(st->parser)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(st->parser)) + ": " + why;
    }
    XML_StopParser(st->parser, XML_FALSE);
}

void XMLCALL onStart(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto *st = static_cast<BuildState *>(data);
    // The root is level 1, so level 1000 is accepted and 1001 refused. The limit also bounds the
    // recursion in collect() and in the destruction of a parsed tree.
    if (++st->depth > kMaxDepth) {
        stop(st, "elements nested too deeply");
        return;
    }
    auto element = std::make_unique<DOMElement>(st->current, String::fromUTF8(name));
    for (int i = 0; attrs[i] && attrs[i + 1]; i += 2)
        element->addAttribute(String::fromUTF8(attrs[i]), String::fromUTF8(attrs[i + 1]));
    DOMElement *raw = element.get();
    if (st->current)
        st->current->addChild(std::move(element));
    else
        st->root = std::move(element);
    st->current = raw;
}

void XMLCALL onEnd(void *data, const XML_Char *) {
    auto *st = static_cast<BuildState *>(data);
    --st->depth;
    // The root's parent is null, so current is null again once the root closes.
    if (st->current) st->current = st->current->getParent();
}

void XMLCALL onText(void *data, const XML_Char *text, int len) {
    auto *st = static_cast<BuildState *>(data);
    if (!st->current || len <= 0) return; // expat refuses text outside the root
    String piece = String::fromUTF8(std::string(text, static_cast<size_t>(len)));
    const auto &kids = st->current->children();
    // expat may deliver one run of text in several calls, so a piece joins a text node that is the
    // last child. Pieces with only a comment between them join too, since no handler is set for
    // comments.
    if (!kids.empty() && kids.back()->getNodeType() == DOMNode::TEXT_NODE) {
        static_cast<DOMText *>(kids.back().get())->appendData(piece);
        return;
    }
    st->current->addChild(std::make_unique<DOMText>(st->current, std::move(piece)));
}

void collect(const DOMElement *e, const String &name, DOMNodeList &out) {
    for (const auto &child : e->children()) {
        DOMElement *ce = child->asElement();
        if (!ce) continue;
        // Added before its own descendants are visited, which gives document order.
        if (ce->getTagName() == name) out.add(ce);
        collect(ce, name, out);
    }
}

} // namespace

DOMElement *DOMNode::asElement() {
    return type_ == ELEMENT_NODE ? static_cast<DOMElement *>(this) : nullptr;
}

const DOMElement *DOMNode::asElement() const {
    return type_ == ELEMENT_NODE ? static_cast<const DOMElement *>(this) : nullptr;
}

DOMElement::~DOMElement() = default;

const String *DOMElement::getAttribute(const String &name) const {
    for (const auto &a : attributes_)
        if (a.first == name) return &a.second;
    return nullptr;
}

// Only direct text children count: for x, a child element holding y, then z, the result is xz.
bool DOMElement::getElementText(String &out) const {
    bool any = false;
    String text;
    for (const auto &child : children_) {
        if (child->getNodeType() != TEXT_NODE) continue;
        any = true;
        text.append(static_cast<const DOMText *>(child.get())->getData());
    }
    if (any) out = text;
    return any;
}

DOMNodeList DOMElement::getChildren() const {
    DOMNodeList list;
    for (const auto &child : children_) list.add(child.get());
    return list;
}

DOMNodeList DOMElement::getElementsByTagName(const String &name) const {
    DOMNodeList list;
    collect(this, name, list);
    return list;
}

DOMParser::~DOMParser() = default;

bool DOMParser::parse(const std::string &document) {
    // Nodes and lists taken from an earlier parse are invalid from here on.
    root_.reset();
    error_.clear();
    BuildState st;
    st.parser = XML_ParserCreate("UTF-8");
    if (!st.parser) {
        error_ = "the XML parser could not be created";
        return false;
    }
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(st.parser, onStart, onEnd);
    XML_SetCharacterDataHandler(st.parser, onText);
    bool ok = true;
    // expat takes an int length: feed a large document in pieces.
    size_t done = 0;
    constexpr size_t kPiece = 1 << 20;
    // Runs at least once, so an empty document still reaches expat as a final piece and is refused
    // for having no element. A document of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the last one
    // flagged final.
    do {
        size_t n = std::min(kPiece, document.size() - done);
        bool last = done + n == document.size();
        if (XML_Parse(st.parser, document.data() + done, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            ok = false;
            break;
        }
        done += n;
    } while (done < document.size());
    // A reason from stop() wins over expat's general message for an aborted parse. The position is
    // read before the parser is freed.
    if (!ok && st.error.empty()) {
        st.error = "line " + std::to_string(XML_GetCurrentLineNumber(st.parser)) + ", column " +
                   std::to_string(XML_GetCurrentColumnNumber(st.parser)) + ": " +
                   XML_ErrorString(XML_GetErrorCode(st.parser));
    }
    XML_ParserFree(st.parser);
    if (!ok) {
        error_ = st.error;
        return false;
    }
    root_ = std::move(st.root);
    return true;
}

bool DOMParser::parseFile(const String &path) {
    std::string p = path.c_str();
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = "cannot open " + p + ": " + strerror(errno);
        root_.reset();
        return false;
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before close(), which may change errno.
            error_ = "cannot read " + p + ": " + strerror(errno);
            close(fd);
            root_.reset();
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return parse(text);
}

} // namespace PXJ
