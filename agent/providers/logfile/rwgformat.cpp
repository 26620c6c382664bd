/*
 * Builds the slots and format nodes that describe how a log record becomes an event, and frees
 * them again. Constructing a slot converts its name to UTF-8 first, then derives its value
 * according to its type: computed from the host, renumbered from a capture, or taken from the text
 * without its quotes. A printf slot instead starts without a value and is filled in afterwards by
 * setValue and addPrintfVar. Nodes own their slots and parts but only point at their superclass,
 * and slot lookups follow that link so that a node's own slot hides an inherited one of the same
 * name.
 */
#include "rwgformat.h"

#include "utilities.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A malloc'd UTF-8 copy of text in the code page; the empty text when it does not convert.
char *convertOrEmpty(int codepage, const char *text) {
    char *converted = Utilities::codepageToUTF8(codepage, text ? text : "");
    // The fallback is an allocated empty string, not a literal, because callers pass the result to
    // free.
    return converted ? converted : strdup("");
}

// ZVAFX_HOSTNAME, read when the first LABEL slot is built and kept for the process.
const char *labelHostName() {
    // The text is copied into a static string, so the returned pointer stays valid for the life of
    // the process and later changes to the variable have no effect.
    static const std::string name = [] {
        const char *value = SVC1_GetEnv("ZVAFX_HOSTNAME", nullptr);
        return std::string(value ? value : "");
    }();
    return name.c_str();
}

// "origin": the host's address, or VEV_IP_ADDR when the host name resolves.
std::string originOf(const char *hostName) {
    TRC1_FUNCTION();
    addrinfo *addresses = nullptr;
    const int rc = getaddrinfo(hostName, nullptr, nullptr, &addresses);
    if (rc != 0 || addresses == nullptr) {
        TRC1(TRC1_ERROR, "Can't get address info <%s> continuing with origin=%s", gai_strerror(rc), hostName);
        return hostName;
    }
    // The host name is the starting value, so it remains the origin if the address cannot be
    // turned into text.
    std::string origin = hostName;
    if (const char *configured = SVC1_GetEnv("VEV_IP_ADDR", nullptr)) {
        origin = configured;
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        // Only the first address of the result is used. The address sits at a different offset in
        // the IPv6 and IPv4 structures, so the family decides which cast applies.
        const void *raw = addresses->ai_family == AF_INET6
                              ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(addresses->ai_addr)->sin6_addr)
                              : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(addresses->ai_addr)->sin_addr);
        if (inet_ntop(addresses->ai_family, raw, text, sizeof text) != nullptr)
            origin = text;
        else
            TRC1(TRC1_ERROR, "Couldn't translate address to string, continuing with hostname");
    }
    freeaddrinfo(addresses);
    return origin;
}

// "fqhostname" as the .conf setting FQDomain says: absent or "no" gives the empty text.
std::string fullyQualified(const char *hostName, RWGSettingSource *settings) {
    TRC1_FUNCTION();
    const char *domain = settings ? settings->getenv("FQDomain") : nullptr;
    if (domain == nullptr || strcasecmp(domain, "no") == 0) return "";
    // A name that already has a dot is returned unchanged, even when FQDomain names another
    // domain. Otherwise host "web1" with FQDomain "example.com" gives "web1.example.com", and
    // "yes" leaves the answer to getfqhostname.
    if (strchr(hostName, '.') != nullptr) return hostName;
    if (strcasecmp(domain, "yes") != 0) return std::string(hostName) + "." + domain;
    char full[256] = {};
    if (getfqhostname(hostName, full) != 0) {
        TRC1_ALWAYS("ERROR: getfqhostname() failed, sticking with short hostname");
        return hostName;
    }
    return full;
}

// N + 1 in decimal for the digits that begin text (none: N is 0), at any length: a capture
// number as written may exceed every integer type.
std::string decimalSuccessor(const char *text) {
    size_t digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string number(text, digits);
    // Leading zeros go first, so "007" becomes "7" and then "8". For an empty or all-zero number
    // the search finds nothing and the whole text is erased, which the next line turns back into
    // "0".
    number.erase(0, number.find_first_not_of('0'));
    if (number.empty()) number = "0";
    // Adds one by hand from the right: "199" turns its two nines into zeros and raises the 1,
    // giving "200". When every digit was a nine, at reaches 0 and a leading 1 is inserted, so "99"
    // gives "100".
    size_t at = number.size();
    while (at > 0 && number[at - 1] == '9') number[--at] = '0';
    if (at == 0)
        number.insert(number.begin(), '1');
    else
        ++number[at - 1];
    return number;
}

} // namespace

RWGSlot::RWGSlot(const char *name, const char *value, RWGSlotType type, const char *customAttribute,
                 RWGSettingSource *settings, int codepage)
    : type_(type), settings_(settings), codepage_(codepage) {
    setQVXCustomSlot(customAttribute);
    // The name must be set before the switch, because computeDefault chooses the value by
    // comparing name_.
    takeName(name);
    char *working = convertOrEmpty(codepage, value);
    switch (type) {
    case SLOT_DEFAULT:
        computeDefault();
        break;
    case SLOT_LABEL:
        value_ = strdup(labelHostName());
        break;
    case SLOT_VARIABLE: {
        // The engine numbers the captures one higher than the file does.
        char *stripped = stripValueQuotes(working);
        // "$3" is stored as "$4"; text without a dollar sign counts as capture 0 and is stored as
        // "$1".
        const char *dollar = strchr(stripped, '$');
        value_ = strdup(("$" + decimalSuccessor(dollar ? dollar + 1 : "")).c_str());
        free(stripped);
        break;
    }
    default:
        value_ = stripValueQuotes(working);
        break;
    }
    free(working);
}

RWGSlot::RWGSlot(const char *name, RWGSlotType type, RWGSettingSource *settings, int codepage)
    : type_(type), settings_(settings), codepage_(codepage) {
    takeName(name);
}

RWGSlot::~RWGSlot() {
    free(name_);
    free(value_);
    if (printfVars_ != nullptr) {
        for (int i = 0; i < printfVars_->getCount(); ++i) free(printfVars_->get(i));
        delete printfVars_;
    }
    free(customAttribute_);
}

void RWGSlot::takeName(const char *name) {
    if (name == nullptr) name = "";
    // The dash is dropped from the stored name, so "-msg" and "msg" are the same key in a node and
    // differ only in visibility.
    visible_ = name[0] != '-';
    name_ = convertOrEmpty(codepage_, visible_ ? name : name + 1);
}

void RWGSlot::computeDefault() {
    TRC1_FUNCTION();
    const bool needsHost =
        strcmp(name_, "hostname") == 0 || strcmp(name_, "origin") == 0 || strcmp(name_, "fqhostname") == 0;
    std::string value;
    if (needsHost) {
        char host[256] = {};
        // One byte is held back so the zeroed buffer stays terminated even if a long host name is
        // cut off.
        if (gethostname(host, sizeof host - 1) != 0) {
            TRC1_ALWAYS("Couldn't determine hostname, rc = %d", -1);
            value = "unknown";
        } else if (strcmp(name_, "hostname") == 0) {
            value = host;
        } else if (strcmp(name_, "origin") == 0) {
            value = originOf(host);
        } else {
            value = fullyQualified(host, settings_);
        }
    } else if (strcmp(name_, "RemoteHost") == 0) {
        value = "%ZRB_REMHOST%";
    } else {
        TRC1_ALWAYS("ERROR: unrecognized DEFAULT slot: %s", name_);
        value = "UNKNOWN";
    }
    value_ = strdup(value.c_str());
}

void RWGSlot::addPrintfVar(const char *variable) {
    // The list is created with the first variable, so getPrintfVars returns null for a slot that
    // has none.
    if (printfVars_ == nullptr) printfVars_ = new List();
    printfVars_->add(strdup(variable ? variable : ""));
}

void RWGSlot::setValue(const char *text) {
    char *converted = convertOrEmpty(codepage_, text);
    // The old value is released only after the new text has been converted into its own copy, so
    // text may point into the current value.
    free(value_);
    value_ = stripValueQuotes(converted);
    free(converted);
}

void RWGSlot::setQVXCustomSlot(const char *attribute) {
    free(customAttribute_);
    customAttribute_ = attribute != nullptr && attribute[0] != '\0' ? convertOrEmpty(codepage_, attribute) : nullptr;
}

int slotEquals(const void *a, const void *b) {
    return strcmp(static_cast<const RWGSlot *>(a)->getName(), static_cast<const RWGSlot *>(b)->getName());
}

char *stripValueQuotes(const char *text) {
    auto isQuote = [](char c) { return c == '\'' || c == '"'; };
    if (text == nullptr) text = "";
    // Skipping the leading quote before measuring the copy makes a lone quotation mark yield the
    // empty text. At most one mark goes from each end, and the two need not match.
    if (isQuote(text[0])) ++text;
    char *copy = strdup(text);
    const size_t length = strlen(copy);
    if (length > 0 && isQuote(copy[length - 1])) copy[length - 1] = '\0';
    return copy;
}

RWGFormatNode::RWGFormatNode(const char *className, int codepage)
    : className_(convertOrEmpty(codepage, className)), codepage_(codepage) {}

RWGFormatNode::~RWGFormatNode() {
    // The list and the map hold bare pointers, so their elements are released here, before the
    // containers themselves are destroyed.
    for (int i = 0; i < parts_.getCount(); ++i) free(parts_.get(i));
    for (HashMapIterator it = slots_.iterator(); it.hasNext();) {
        it.next();
        delete static_cast<RWGSlot *>(it.getData());
    }
    free(className_);
    free(regex_);
}

// The slot must not already be in this node, since the entry found under its name is deleted
// before the new one is stored.
void RWGFormatNode::addSlot(RWGSlot *slot) {
    // The map keys each entry by its slot's own name: the old entry goes with its slot, or
    // its key would outlive the text it points to.
    delete static_cast<RWGSlot *>(slots_.remove(slot->getName()));
    slots_.put(slot->getName(), slot);
}

char *RWGFormatNode::getExpressionString() const {
    std::string joined;
    for (int i = 0; i < parts_.getCount(); ++i) joined += getExpressionPart(i);
    return strdup(joined.c_str());
}

void RWGFormatNode::addToExpression(const char *part) { parts_.add(convertOrEmpty(codepage_, part)); }

// Unlike addToExpression this does no conversion, and the pointer is kept rather than copied, so
// the caller must not free it.
void RWGFormatNode::addRegex(char *regex) {
    free(regex_);
    regex_ = regex;
}

List *RWGFormatNode::getSlots() const {
    // The recursion ends at the node without a superclass, which creates the list; each descendant
    // then edits that same list on the way back. With inherited slots hostname and msg, a node
    // redefining hostname yields msg, hostname. The superclass chain must therefore never loop.
    List *slots = superclass_ ? superclass_->getSlots() : new List();
    for (HashMapIterator it = slots_.iterator(); it.hasNext();) {
        it.next();
        const int inherited = slots->find(it.getData(), slotEquals);
        // This drops only the pointer from the temporary list; the inherited slot still belongs to
        // the superclass.
        if (inherited >= 0) slots->remove(inherited);
        slots->add(it.getData());
    }
    return slots;
}

RWGSlot *RWGFormatNode::getSlot(const char *name) const {
    for (const RWGFormatNode *node = this; node != nullptr; node = node->superclass_) {
        if (auto *slot = static_cast<RWGSlot *>(node->slots_.get(name))) return slot;
    }
    return nullptr;
}
