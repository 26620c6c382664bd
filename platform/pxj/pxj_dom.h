/*
 * The deployment library's DOM: a tree of elements and text nodes built from expat's
 * events.
 *
 * - Text between tags (white space included) is a text node, child of its element; adjacent
 *   character data and CDATA form one node.  Comments and processing instructions are
 *   dropped.
 * - getElementsByTagName searches every descendant (not the element itself) in document
 *   order.
 * - expat's defaults hold: no DTD or external entity is ever loaded, an undefined entity is
 *   an error, and its amplification limit refuses entity expansion bombs.
 * - Elements nested deeper than 1000 levels are refused.
 */
#ifndef PXJ_DOM_H
#define PXJ_DOM_H

#include "pxj_string.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace PXJ {

class DOMElement;

class DOMNode {
public:
    enum Type { ELEMENT_NODE = 1, TEXT_NODE = 3 };

    virtual ~DOMNode() = default;
    DOMNode(const DOMNode &) = delete;
    DOMNode &operator=(const DOMNode &) = delete;

    Type getNodeType() const { return type_; }
    /* The element itself, or null for a text node. */
    DOMElement *asElement();
    const DOMElement *asElement() const;
    DOMElement *getParent() const { return parent_; }

protected:
    DOMNode(Type type, DOMElement *parent) : type_(type), parent_(parent) {}

private:
    Type type_;
    DOMElement *parent_;
};

class DOMText : public DOMNode {
public:
    DOMText(DOMElement *parent, String text) : DOMNode(TEXT_NODE, parent), text_(std::move(text)) {}
    const String &getData() const { return text_; }
    void appendData(const String &more) { text_.append(more); }

private:
    String text_;
};

/* Nodes of a tree; the list does not own them. */
class DOMNodeList {
public:
    int getLength() const { return static_cast<int>(nodes_.size()); }
    /* null when i is out of range. */
    DOMNode *item(int i) const {
        return i < 0 || i >= getLength() ? nullptr : nodes_[static_cast<size_t>(i)];
    }
    void add(DOMNode *node) { nodes_.push_back(node); }

private:
    std::vector<DOMNode *> nodes_;
};

class DOMElement : public DOMNode {
public:
    DOMElement(DOMElement *parent, String tag) : DOMNode(ELEMENT_NODE, parent), tag_(std::move(tag)) {}
    ~DOMElement() override;

    const String &getTagName() const { return tag_; }
    /* The attribute's text, null when the element has no such attribute. */
    const String *getAttribute(const String &name) const;
    /* The text of the element's own text children, joined; false (out unchanged) when it has
     * none. */
    bool getElementText(String &out) const;
    /* Every child node, text nodes included, in document order. */
    DOMNodeList getChildren() const;
    /* Every descendant element of that name, in document order. */
    DOMNodeList getElementsByTagName(const String &name) const;

    void addAttribute(String name, String value) { attributes_.emplace_back(std::move(name), std::move(value)); }
    void addChild(std::unique_ptr<DOMNode> node) { children_.push_back(std::move(node)); }
    const std::vector<std::unique_ptr<DOMNode>> &children() const { return children_; }

private:
    String tag_;
    std::vector<std::pair<String, String>> attributes_;
    std::vector<std::unique_ptr<DOMNode>> children_;
};

class DOMParser {
public:
    DOMParser() = default;
    ~DOMParser();
    DOMParser(const DOMParser &) = delete;
    DOMParser &operator=(const DOMParser &) = delete;

    /* Parses a whole document; false with getErrorMessage() on a malformed one (the tree of
     * an earlier parse is dropped either way). */
    bool parse(const std::string &document);
    /* Reads and parses a file; false when it cannot be read or is malformed. */
    bool parseFile(const String &path);
    /* The root element of the last successful parse, null before one. */
    DOMElement *getDocumentElement() const { return root_.get(); }
    /* "line N, column M: reason" of the last failure. */
    const std::string &getErrorMessage() const { return error_; }

private:
    std::unique_ptr<DOMElement> root_;
    std::string error_;
};

} // namespace PXJ

#endif
