// Feeds arbitrary lines to the records of data-provider client messages, with the plain and
// the decoding parser, as the socket server does, and walks what each record kept.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "configupdate.h"
#include "cpcxmlhandler.h"

namespace {

// Aborting is how a broken rule reaches the fuzzer as a crash. Since this does not return, code
// after a null check may use the pointer.
[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "socketmessage_fuzz: %s\n", what);
    abort();
}

// strlen reads each text up to its terminator, so a dangling or unterminated one can show up under
// a memory checker; null counts as 0.
size_t touch(const char *text) { return text != nullptr ? strlen(text) : 0; }

// Called while the record is alive, and also after a failed parse, so the rules checked here have
// to hold for partly filled records too.
void walk(CPCDataResponseXMLHandler &record) {
    size_t total = touch(record.getAttrGroupName()) + touch(record.getErrorRC()) + touch(record.getTaskCommand()) +
                   touch(record.getSubnode()) + touch(record.getTaskPrefix());
    List *rows = record.getInstanceList();
    for (int i = 0; i < rows->getCount(); ++i) {
        auto *row = static_cast<instance *>(rows->get(i));
        if (row == nullptr || row->values == nullptr) broken("a row without its value list");
        for (int v = 0; v < row->values->getCount(); ++v) {
            auto *value = static_cast<instanceValue *>(row->values->get(v));
            if (value == nullptr || value->text == nullptr) broken("a value without text");
            total += touch(value->text);
        }
    }
    for (List *texts : {record.getTaskOutput(), record.getTaskInstances()})
        for (int i = 0; i < texts->getCount(); ++i) total += touch(static_cast<const char *>(texts->get(i)));
    List *items = record.getRequestInfoList();
    for (int i = 0; i < items->getCount(); ++i) {
        auto *item = static_cast<RequestInfoItem *>(items->get(i));
        total += touch(item->name) + touch(item->value) + touch(item->oper) + touch(item->connective);
    }
    // Unlike the lists above, the configuration list may be null, and is skipped then.
    if (List *entries = record.getConfigList()) {
        for (int i = 0; i < entries->getCount(); ++i) {
            auto *e = static_cast<ConfigUpdateEntry *>(entries->get(i));
            // The two null tests must agree: both set or both null passes, while a subnode with a
            // null type compares false with true and aborts.
            if ((e->subnode == nullptr) != (e->type == nullptr)) broken("a subnode entry without both subnode and type");
            total += touch(e->key) + touch(e->value) + touch(e->section);
        }
    }
    for (HashMap *map : {record.getEnvMap(), record.getAuditRecordMap()}) {
        // Either map may be null, and so may an entry's data, but not a key.
        if (map == nullptr) continue;
        HashMapIterator it = map->iterator();
        while (it.hasNext()) {
            it.next();
            if (it.getKey() == nullptr) broken("a map entry without key");
            total += touch(it.getKey()) + touch(static_cast<const char *>(it.getData()));
        }
    }
    (void)total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    {
        // parse gets a writable pointer and no length, so each parser works on its own copy, ended
        // by the string's NUL, and input stays intact for the next pass.
        std::string line = input;
        CPCRegisterXMLHandler record;
        Parser parser(&record);
        const bool parsed = parser.parse(line.data());
        // Equal flags are the fault: a parse that succeeds with an error noted, or one that fails
        // without.
        if (parsed == record.hasParseError()) broken("registration: parse result and error flag disagree");
        HashMapIterator it = record.getAttrGroupHash()->iterator();
        while (it.hasNext()) {
            it.next();
            auto *group = static_cast<CPCRegisterXMLHandler::AttrGroup *>(it.getData());
            if (group == nullptr || group->name == nullptr || strcmp(group->name, it.getKey()) != 0)
                broken("a group stored under another name");
        }
    }
    for (bool decoding : {false, true}) {
        std::string line = input;
        CPCDataResponseXMLHandler record;
        bool parsed;
        if (decoding) {
            DecodingParser parser(&record);
            parsed = parser.parse(line.data());
        } else {
            Parser parser(&record);
            parsed = parser.parse(line.data());
        }
        if (parsed == record.hasParseError()) broken("data record: parse result and error flag disagree");
        walk(record);
    }
    return 0;
}
