/*
 * Message catalogues and message formatting of the configuration tool.
 *
 * Message loads the catalogues (the tool's own "xc" first, so it answers first, then the
 * agent's, named by its product code) from the configuration directory, preferring the
 * folder of the user's language (getLocaleDir).  Texts go through handleSpecialChars:
 * \n \t \r \" \' \\ and "\ " stand for their characters, \uXXXX for a UTF-16 unit; any
 * other backslash pair, and a backslash at the end, is copied.
 *
 * MessageFormat fills "$1", "$2", ... with arguments; a malformed format is traced and
 * returned unchanged.
 */
#ifndef XC_MESSAGE_H
#define XC_MESSAGE_H

#include "pxj_maps.h"
#include "pxj_model.h"
#include "pxj_string.h"

#include <vector>

class ResourceTypeException {
public:
    explicit ResourceTypeException(const PXJ::String &message) : message_(message) {}
    ResourceTypeException(const ResourceTypeException &) = default;
    virtual ~ResourceTypeException() = default;
    PXJ::String getErrorMessage() const { return message_; }

private:
    PXJ::String message_;
};

class Message {
public:
    static Message *getInstance();
    static void deleteInstance();
    /* Loads "xc" and the named catalogue once; throws a PXJ::String with the reason. */
    static Message *init(const PXJ::String &name);
    static Message *initBatchResourceBundle();

    void setResourceBundle(const PXJ::String &name);
    void setBatchResourceBundle(const PXJ::String &name);
    PXJ::String getPropertiesFilePath(const PXJ::String &name);
    PXJ::String getLocaleDir();
    PXJ::String getString(const PXJ::String &key);
    PXJ::String getString(const PXJ::NLSText *text);
    PXJ::String _getValue(const PXJ::String &key, const PXJ::String *defaultText);
    PXJ::String handleSpecialChars(const PXJ::String &text);
    bool converToInt(const PXJ::String &text, int *out);

private:
    Message() = default;
    ~Message();
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    void load(const PXJ::String &name, const PXJ::String &path);

    bool initialised_ = false;
    PXJ::StrPtrMap bundles_;
    static Message *inst;
};

class MessageFormat {
public:
    static PXJ::String format(PXJ::String format, std::vector<PXJ::String> &args);
    /* The decimal number at start; throws a PXJ::String when no digit stands there. */
    static int getIntStr(const PXJ::String &text, int start);
};

#endif
