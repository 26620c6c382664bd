/*
 * Turns CIM-XML text into result rows, an instance name and an error code. parseCIMXML runs expat
 * over the document, and its callbacks hold character data back until the next tag, so the handler
 * receives each text in one piece. The handler moves through parseState_: 0 waits for
 * INSTANCENAME, ERROR or INSTANCE, 1 gathers keys, 2 gathers properties. The end of INSTANCE makes
 * buildRow match the gathered properties to the cursor's attributes and go back to 0. Rows belong
 * to the handler until takeInstances hands them over.
 */
#include "cimxmlhandler.h"

#include "hashmap.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "utf8string.h"
#include "utilities.h"
#include "xmlconfigparser.h"
#include "ywn.h"

#include <expat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CIMXMLHandler::CIMXMLHandler(ListCursor *cursor, int expectedCount)
    : metricCursor_(cursor), expectedCount_(expectedCount) {
    instanceName_.reserve(128);
}

// Deletes just the rows nobody took; takeInstances empties the list, so a row handed over is not
// freed a second time.
CIMXMLHandler::~CIMXMLHandler() {
    for (ResultInstance *row : instances_) delete row;
}

std::vector<ResultInstance *> CIMXMLHandler::takeInstances() {
    std::vector<ResultInstance *> out;
    out.swap(instances_);
    return out;
}

// Answers only while an instance is open, because buildRow clears the values at its end. The
// pointer leads into the map and must not be kept beyond that.
const char *CIMXMLHandler::valueOf(const std::string &name) const {
    auto it = propertyValues_.find(name);
    return it == propertyValues_.end() ? nullptr : it->second.c_str();
}

// The stamp is the year less 1900 in three digits, the ten digits from month to second, then
// "000": "20240315123045.000000+060" gives "1240315123045000". The digit loop also stops at the
// terminating NUL, so a short text is not read past its end.
std::string CIMXMLHandler::datetimeStamp(const char *text) {
    if (!text) return "";
    for (int i = 0; i < 14; ++i)
        if (!isdigit(static_cast<unsigned char>(text[i]))) return "";
    int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    // These bounds keep the year offset within 0 to 999, three digits, so the stamp fills its 17
    // bytes exactly. They also turn away an interval such as "00000001000000.000000:000", whose
    // first four digits read as year 0.
    if (year < 1900 || year > 2899) return "";
    char stamp[17];
    snprintf(stamp, sizeof(stamp), "%03d%.10s000", year - 1900, text + 4);
    return stamp;
}

void CIMXMLHandler::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (TRC1_ON(TRC1_DETAIL)) TRC1_ALWAYS("start tag=%s\nAttributes:", name);
    if (parseState_ == 0) {
        // Starts a new name and key count. The name is not cleared at the end of a row, so
        // getInstanceName still answers once the parse is over.
        if (strcmp(name, "INSTANCENAME") == 0) {
            const char *cls = attributeOf(attributes, "CLASSNAME");
            instanceName_ = cls ? cls : "";
            parseState_ = 1;
            keyCount_ = 0;
        } else if (strcmp(name, "ERROR") == 0) {
            const char *code = attributeOf(attributes, "CODE");
            const char *description = attributeOf(attributes, "DESCRIPTION");
            errorCode_ = code ? atoi(code) : 0;
            errorDescription_ = description ? description : "";
        } else if (strcmp(name, "INSTANCE") == 0) {
            parseState_ = 2;
        }
        return;
    }
    // The end of INSTANCENAME leaves this state in force; only the INSTANCE that follows moves on
    // to the properties.
    if (parseState_ == 1) {
        if (strcmp(name, "KEYBINDING") == 0) {
            const char *key = attributeOf(attributes, "NAME");
            if (!key) {
                TRC1(TRC1_STATE, "KEYBINDING without NAME passed over");
                // With haveName_ false, characters drops the text of the KEYVALUE that follows, so
                // no value without a key is added to the name.
                haveName_ = false;
                return;
            }
            // A dot parts the class from the first key and commas part the later ones, so keys K
            // and L of CIM_A give CIM_A.K="k",L="m" once characters has added the values.
            instanceName_ += keyCount_ == 0 ? "." : ",";
            instanceName_ += key;
            currentName_ = key;
            haveName_ = true;
            ++keyCount_;
        } else if (strcmp(name, "KEYVALUE") == 0) {
            currentTag_ = Tag::KeyValue;
            const char *type = attributeOf(attributes, "VALUETYPE");
            haveType_ = type != nullptr;
            currentType_ = type ? type : "";
        } else if (strcmp(name, "INSTANCE") == 0) {
            parseState_ = 2;
        }
        return;
    }
    if (strcmp(name, "PROPERTY") == 0 || strcmp(name, "PROPERTY.ARRAY") == 0) {
        const char *property = attributeOf(attributes, "NAME");
        const char *type = attributeOf(attributes, "TYPE");
        if (!property) {
            TRC1(TRC1_STATE, "%s without NAME passed over", name);
            // Clearing the flags keeps this element's VALUE texts from being stored under the
            // previous property's name.
            haveName_ = false;
            haveType_ = false;
            isArray_ = false;
            return;
        }
        currentName_ = property;
        haveName_ = true;
        haveType_ = type != nullptr;
        currentType_ = type ? type : "";
        // Only string arrays are joined. An array of another type goes through the branches for
        // single values, where a numeric one keeps its first value.
        isArray_ = strcmp(name, "PROPERTY.ARRAY") == 0 && type && strcmp(type, "string") == 0;
        if (isArray_) TRC1(TRC1_DETAIL, "Setting isArray=true for %s", property);
    } else if (strcmp(name, "VALUE") == 0) {
        currentTag_ = Tag::Value;
    }
}

void CIMXMLHandler::store(const std::string &value) { propertyValues_[currentName_] = value; }

// Expects the complete text of an element, as flushText delivers it. The indentation between
// elements arrives here too and is dropped by the first check, since no KEYVALUE or VALUE is open
// then.
void CIMXMLHandler::characters(const char *text) {
    TRC1_FUNCTION();
    if (currentTag_ == Tag::None) {
        TRC1(TRC1_STATE, "Could not process Characters in XML - no currentTag was found value=%s", text);
        return;
    }
    if (!haveType_) {
        TRC1(TRC1_STATE, "Could not process Characters in XML - no type was found value=%s", text);
        return;
    }
    if (!haveName_) {
        TRC1(TRC1_STATE, "Characters of an element without NAME dropped");
        return;
    }
    if (currentTag_ == Tag::KeyValue) {
        instanceName_ += "=\"";
        instanceName_ += text;
        instanceName_ += "\"";
    } else if (currentType_ == "boolean") {
        if (*text == '\0') {
            TRC1(TRC1_ERROR, "Blank boolean value, assigning N/A with -1 value");
            store("-1");
        } else {
            store(strcmp(text, "TRUE") == 0 || strcmp(text, "true") == 0 ? "1" : "0");
        }
    } else if (currentType_ == "datetime") {
        std::string stamp = datetimeStamp(text);
        if (stamp.empty()) TRC1(TRC1_ERROR, "Datetime value of %s is not a CIM datetime of 1900-2899", currentName_.c_str());
        store(stamp);
    } else if (isArray_) {
        // The flag, not an empty arrayValue_, marks the first element, so the comma goes only
        // between values: "a" then "b" gives "a,b".
        if (!haveArrayValue_) {
            arrayValue_ = text;
            haveArrayValue_ = true;
        } else {
            arrayValue_ += ",";
            arrayValue_ += text;
        }
        TRC1(TRC1_DETAIL, "added array value - current total val = %s", arrayValue_.c_str());
    } else if (propertyValues_.count(currentName_)) {
        TRC1(TRC1_DETAIL, "Not string value, tossing additional value %s", text);
    } else {
        store(text);
    }
    // Nothing here converts by this type; buildRow only traces it.
    propertyTypes_[currentName_] = currentType_;
}

void CIMXMLHandler::endElement(const char *name) {
    TRC1_FUNCTION();
    if (strcmp(name, "KEYVALUE") == 0) {
        currentTag_ = Tag::None;
    } else if (strcmp(name, "INSTANCENAME") == 0) {
        TRC1(TRC1_DETAIL, "Instance name = %s\n", instanceName_.c_str());
    } else if (strcmp(name, "VALUE") == 0) {
        currentTag_ = Tag::None;
        // An empty VALUE element produces no characters call, so it is settled here. A boolean
        // becomes "-1"; other types stay without a value, and buildRow then fills in empty text or
        // 0.
        if (!isArray_ && haveName_ && !propertyValues_.count(currentName_)) {
            TRC1(TRC1_DETAIL, "End of value element, no value stored for attribute %s\n", currentName_.c_str());
            propertyTypes_[currentName_] = currentType_;
            if (currentType_ == "boolean") store("-1");
        }
    } else if (strcmp(name, "PROPERTY.ARRAY") == 0) {
        if (isArray_) {
            // An array without any text stores nothing and so counts as missing. Empty elements
            // add nothing either: "a", an empty VALUE and "b" give "a,b".
            if (haveArrayValue_) store(arrayValue_);
            TRC1(TRC1_DETAIL, "End of array property -attr=%s val=%s", currentName_.c_str(), arrayValue_.c_str());
            arrayValue_.clear();
            haveArrayValue_ = false;
            isArray_ = false;
        }
    } else if (strcmp(name, "INSTANCE") == 0) {
        buildRow();
    }
}

// Runs at the end of each INSTANCE, also without a cursor: no row is made then, but the state must
// still be reset for the next instance.
void CIMXMLHandler::buildRow() {
    TRC1_FUNCTION();
    if (metricCursor_) {
        auto *row = new ResultInstance(instanceName_.c_str(), expectedCount_);
        instances_.push_back(row);
        // The same cursor serves every row, so it is rewound each time. Each attribute gets a
        // cell, in cursor order, whether or not the server sent the property.
        for (metricCursor_->setToFirst(); metricCursor_->hasMoreElements(); metricCursor_->setToNext()) {
            auto *metric = static_cast<Metric *>(metricCursor_->getCurrentElement());
            const char *source = metric->getMetricName();
            auto found = propertyValues_.find(source ? source : "");
            ResultMetric *cell = nullptr;
            if (metric->getRawMetricType() == STRING_DATA) {
                auto text = std::make_unique<UTF8String>();
                if (found != propertyValues_.end()) {
                    text->initFromUTF8String(found->second.c_str());
                } else {
                    TRC1(TRC1_DETAIL, "Missing metric %s\n", source ? source : "");
                    text->initFromUTF8String("");
                }
                cell = new ResultMetric(metric, std::move(text));
            } else if (found != propertyValues_.end()) {
                auto type = propertyTypes_.find(found->first);
                TRC1(TRC1_DETAIL, "Type of metric %s is %s", source, type == propertyTypes_.end() ? "" : type->second.c_str());
                cell = parseNumericString(metric, found->second.c_str());
            } else {
                cell = new ResultMetric(metric, static_cast<int32_t>(0));
            }
            row->addMetric(cell);
        }
    }
    if (TRC1_ON(TRC1_DETAIL))
        for (const auto &entry : propertyValues_) TRC1_ALWAYS("%s=%s\n", entry.first.c_str(), entry.second.c_str());
    // Without this the next instance would inherit values it did not send, and characters would
    // toss its own numbers and strings as additional ones.
    propertyValues_.clear();
    arrayValue_.clear();
    haveArrayValue_ = false;
    isArray_ = false;
    parseState_ = 0;
}

void CIMXMLHandler::fatalError(const char *message) {
    TRC1_FUNCTION();
    fatal_ = true;
    TRC1(TRC1_ERROR, "Error found: %s\n", message);
}

// ---- the expat reading ----------------------------------------------------------------

namespace {

// Lives on parseCIMXML's stack and is reached by the callbacks through expat's user data. The text
// member collects character data that expat may deliver in pieces: "a&amp;b" can come as three, of
// which a string property would keep only "a".
struct ExpatState {
    XML_Parser parser;
    XMLHandler *handler;
    std::string text;
    bool stopped = false;
    std::string reason;
};

void flushText(ExpatState *state) {
    if (state->text.empty()) return;
    std::string text;
    // The buffer is emptied before the handler runs, so the same text cannot be delivered twice.
    text.swap(state->text);
    state->handler->characters(text.c_str());
}

void XMLCALL onStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto *state = static_cast<ExpatState *>(data);
    // Text read so far stands before this tag, so it must reach the handler while the earlier
    // element is still its current one.
    flushText(state);
    HashMap map(8);
    for (int i = 0; attributes[i] && attributes[i + 1]; i += 2) map.put(attributes[i], attributes[i + 1]);
    state->handler->startElement(name, &map);
}

void XMLCALL onEnd(void *data, const XML_Char *name) {
    auto *state = static_cast<ExpatState *>(data);
    // The flush has to come first: endElement clears currentTag_ and treats a property without a
    // stored value as empty, so a later text would be lost.
    flushText(state);
    state->handler->endElement(name);
}

// The text expat passes is not NUL-terminated; only length tells where it ends.
void XMLCALL onText(void *data, const XML_Char *text, int length) {
    auto *state = static_cast<ExpatState *>(data);
    if (length <= 0) return;
    // A NUL inside character data cannot reach expat (it is not XML); the text stays bounded
    // by the document.
    state->text.append(text, static_cast<size_t>(length));
}

void XMLCALL onDoctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    auto *state = static_cast<ExpatState *>(data);
    // The reason is kept here because expat's own error code would say only that parsing was
    // aborted. XML_FALSE makes the stop final, not a pause to be resumed.
    state->reason = "a document type declaration is not accepted";
    state->stopped = true;
    XML_StopParser(state->parser, XML_FALSE);
}

// Entity declarations can stand only within a document type declaration, at which onDoctype
// already stops, so this is a second barrier.
void XMLCALL onEntity(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *, const XML_Char *,
                      const XML_Char *, const XML_Char *) {
    auto *state = static_cast<ExpatState *>(data);
    state->reason = "an entity declaration is not accepted";
    state->stopped = true;
    XML_StopParser(state->parser, XML_FALSE);
}

} // namespace

bool parseCIMXML(const char *document, size_t length, XMLHandler *handler) {
    // Stands in for a null handler, so the code below can call the handler without checking it.
    XMLHandler none;
    if (!handler) handler = &none;
    if (!document) {
        handler->fatalError("no document");
        return false;
    }
    // The limit of 16777216 bytes also keeps the conversion of length to int for XML_Parse within
    // range.
    if (length > CIM_XML_MAX_DOCUMENT) {
        handler->fatalError("the document is larger than the limit");
        return false;
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        handler->fatalError("no memory for the parser");
        return false;
    }
    ExpatState state{parser, handler, {}, false, {}};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetEntityDeclHandler(parser, onEntity);
    // XML_TRUE marks this as the last piece of input, so a document cut off in the middle is an
    // error rather than a wait for more.
    XML_Status status = XML_Parse(parser, document, static_cast<int>(length), XML_TRUE);
    bool ok = status == XML_STATUS_OK && !state.stopped;
    if (!ok) {
        char message[256];
        if (state.stopped)
            snprintf(message, sizeof(message), "%s", state.reason.c_str());
        else
            snprintf(message, sizeof(message), "%s at line %lu column %lu", XML_ErrorString(XML_GetErrorCode(parser)),
                     static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                     static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)));
        // The message is built before XML_ParserFree because its line and column come from the
        // parser. Rows of instances already closed stay in the handler; an instance left open
        // yields none, as buildRow runs only at its end.
        handler->fatalError(message);
    }
    XML_ParserFree(parser);
    return ok;
}
