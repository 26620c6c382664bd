/*
 * The formats of a .fmt file in memory: one RWGFormatNode per FORMAT or REGEX definition,
 * owning its RWGSlot objects (the named values an event built from a matching record carries).
 *
 * Every text held is NUL-terminated UTF-8 from malloc, owned by its holder; texts handed in
 * are in the holder's code page (1208 is UTF-8) and converted once, when they arrive.  A text
 * that does not convert is held as the empty text (the conversion traces the error), since
 * every user of these texts expects one.  Built once per read of a format file, then only
 * read (the log engine's callback threads look slots up without a lock).
 */
#ifndef AGENT_PROVIDERS_LOGFILE_RWGFORMAT_H
#define AGENT_PROVIDERS_LOGFILE_RWGFORMAT_H

#include "hashmap.h"
#include "list.h"

// The numbers are stored and compared by the formats' consumers.
enum RWGSlotType {
    SLOT_VARIABLE = 0, // "$N": holds "$" and N + 1
    SLOT_LITERAL = 1,  // a word or a quoted string
    SLOT_DEFAULT = 2,  // computed from the slot's name
    SLOT_LABEL = 3,    // the agent's host name (ZVAFX_HOSTNAME)
    SLOT_FILENAME = 4, // "%ZRB_FILENAME%", replaced per event
    SLOT_PRINTF = 5,   // a format text and its variables
    SLOT_REGEX = 6     // "%ZRB_REGEX%", replaced per event
};

// Where a slot reads the .conf settings it depends on ("FQDomain"); the log monitor's event
// emitter answers from its .conf file.
class RWGSettingSource {
public:
    // The key's value (not the caller's to free), or null.
    virtual const char *getenv(const char *key) = 0;

protected:
    ~RWGSettingSource() = default;
};

class RWGSlot {
public:
    // Every type but SLOT_PRINTF.  A name written with a leading "-" makes an invisible slot
    // (still found by name, never sent as an event attribute); an absent or empty custom
    // attribute leaves the slot unmapped.
    RWGSlot(const char *name, const char *value, RWGSlotType type, const char *customAttribute,
            RWGSettingSource *settings, int codepage);
    // SLOT_PRINTF: no value, mapping or variables yet.
    RWGSlot(const char *name, RWGSlotType type, RWGSettingSource *settings, int codepage);
    virtual ~RWGSlot();

    RWGSlot(const RWGSlot &) = delete;
    RWGSlot &operator=(const RWGSlot &) = delete;

    // Appends a copy of the variable name as written.
    void addPrintfVar(const char *variable);
    // The text in the slot's code page, quotes stripped.
    void setValue(const char *text);
    // Absent or empty: unmapped.
    void setQVXCustomSlot(const char *attribute);

    const char *getName() const { return name_; }
    const char *getValue() const { return value_; }
    bool isVisible() const { return visible_; }
    RWGSlotType getType() const { return type_; }
    List *getPrintfVars() const { return printfVars_; }
    const char *getQVXCustomSlot() const { return customAttribute_; }

private:
    void takeName(const char *name);
    void computeDefault();

    RWGSlotType type_;
    char *name_ = nullptr;
    char *value_ = nullptr;
    List *printfVars_ = nullptr; // owned with its elements
    bool visible_ = true;
    RWGSettingSource *settings_; // not owned
    char *customAttribute_ = nullptr;
    int codepage_;
};

// List::find comparator over slots: strcmp of the two names.
int slotEquals(const void *a, const void *b);
// A malloc'd copy without a leading and without a trailing quotation mark (' or "), each end
// judged on its own; the caller frees it.
char *stripValueQuotes(const char *text);

class RWGFormatNode {
public:
    RWGFormatNode(const char *className, int codepage);
    // Frees parts, slots, class name and regex; the superclass is not this node's.
    ~RWGFormatNode();

    RWGFormatNode(const RWGFormatNode &) = delete;
    RWGFormatNode &operator=(const RWGFormatNode &) = delete;

    // Takes the slot; a slot of the same name already here is deleted and replaced.
    void addSlot(RWGSlot *slot);
    const char *getEvrexClass() const { return className_; }
    int getNumExpressionParts() const { return parts_.getCount(); }
    const char *getExpressionPart(int index) const { return static_cast<const char *>(parts_.get(index)); }
    // All parts joined in order; the caller frees it.
    char *getExpressionString() const;
    // Appends the part, converted from the node's code page.
    void addToExpression(const char *part);
    const char *getRegex() const { return regex_; }
    // Takes the malloc'd UTF-8 text.
    void addRegex(char *regex);
    RWGFormatNode *getSuperclass() const { return superclass_; }
    void setSuperclass(RWGFormatNode *superclass) { superclass_ = superclass; }
    // The effective slots: the superclass's (recursively) in their order, each one this node
    // redefines moved to the end, then this node's others; each name once.  The caller
    // deletes the list, never its elements.
    List *getSlots() const;
    // This node's slot of the name, else the superclass chain's, else null.
    RWGSlot *getSlot(const char *name) const;

private:
    char *className_;
    List parts_;
    char *regex_ = nullptr;
    HashMap slots_; // keyed by each slot's own name text
    RWGFormatNode *superclass_ = nullptr;
    int codepage_;
};

// What the format-file reader needs of the configuration it fills.
class RWGFormatSink {
public:
    // The first format added whose class name equals the text byte for byte, or null.
    virtual RWGFormatNode *getFormat(const char *className) = 0;
    // Takes the node.
    virtual void addFormat(RWGFormatNode *node) = 0;
    virtual bool configFilesAreUTF8() = 0;
    virtual int getCodepage() = 0;

protected:
    virtual ~RWGFormatSink() = default;
};

#endif
