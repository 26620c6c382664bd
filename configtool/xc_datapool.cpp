// The data pool of a configuration run and the evaluation of conditions and platforms.
#include "xc_datapool.h"

#include "ywn.h"

#include <set>
#include <string>

using PXJ::String;

// Holds the run's named values and answers questions about them: text with references filled in,
// conditions and platform lists. evalCondition resolves both sides of an item through
// resolveString and follows references to other conditions by calling itself. The map and the set
// of conditions under evaluation are shared by the whole process, so a value set once shows in
// every later evaluation.
PXJ::StrStrMap DataPool::map;

namespace {

// The conditions under evaluation, innermost last: a reference to one of them closes a cycle.
std::set<const Condition *> &inProgress() {
    static std::set<const Condition *> set;
    return set;
}

} // namespace

void DataPool::setValue(String name, String value) { map.put(name, value); }

bool DataPool::getValue(String name, String text) { return map.get(name, text); }

PXJ::Array<String> DataPool::getKeys() { return map.getKeys(); }

String DataPool::resolveString(String text) {
    String result;
    const String open("$(");
    int pos = 0;
    for (;;) {
        int start = text.find(open, pos);
        if (start < 0) break;
        // The first ")" closes the reference: in "$(A$(B))" the name is "A$(B" and the last ")" is
        // copied as text.
        int close = text.find(u')', start);
        if (close < 0) break; // an unclosed reference stays as it stands
        String name = text.substr(start + 2, close - start - 2);
        if (name.isEmpty()) {
            // "$()" names nothing: copied as it stands, the scan goes on after it.
            result.append(text.substr(pos, close + 1 - pos));
            pos = close + 1;
            continue;
        }
        String value;
        map.get(name, value);
        result.append(text.substr(pos, start - pos));
        result.append(value);
        // With X set to 1, "a$(X)b" has start 1 and close 4; "a" and "1" are appended and the scan
        // goes on at 5, past the inserted value.
        pos = close + 1;
    }
    if (pos < text.length()) result.append(text.substr(pos));
    return result;
}

bool DataPool::evalCondition(const Condition *condition, const ExtendedAgent *agent) {
    TRC1_FUNCTION();
    // A missing condition and one without items both hold, so a reference evaluated without an
    // agent counts as true.
    if (!condition) return true;
    const PXJ::Array<ConditionItem> *items = condition->getCondItemList();
    if (!items || items->getSize() == 0) return true;
    if (!inProgress().insert(condition).second) {
        TRC1(TRC1_ERROR, "condition %s refers back to itself; taken as holding", condition->getId().c_str());
        return true;
    }
    bool result = true;
    try {
        for (unsigned i = 0; i < items->getSize(); ++i) {
            const ConditionItem &item = (*items)[i];
            bool value;
            if (!item.getRefCond().isEmpty()) {
                value = evalCondition(agent ? agent->getCondition(item.getRefCond()) : nullptr, agent);
            } else {
                // The item's name is text to resolve, not a key: "$(X)" compares the value of X,
                // while a bare "X" compares that letter. Case is ignored.
                String name = resolveString(item.getName());
                String wanted = resolveString(item.getValue());
                value = name.toUpper().compare(wanted.toUpper()) == 0;
            }
            // The first item sets the result and is the only one NOT looks at. AND and OR fold in
            // the later items, each evaluated even when the result is settled.
            if (i == 0)
                result = condition->getOP() == Condition::NOT ? !value : value;
            else if (condition->getOP() == Condition::AND)
                result = result && value;
            else if (condition->getOP() == Condition::OR)
                result = result || value;
        }
    } catch (...) {
        // A condition left in the set would be taken for a cycle at its next evaluation, so it is
        // removed on this way out too.
        inProgress().erase(condition);
        throw;
    }
    inProgress().erase(condition);
    return result;
}

bool DataPool::evalPlatform(String platform, const PXJ::Array<String> *list) {
    if (!list) return false;
    // Only the platform is lowered; list entries must already be in lower case to match.
    platform.toLower();
    const String wi("wi");
    for (unsigned i = 0; i < list->getSize(); ++i) {
        const String &entry = (*list)[i];
        // An entry also matches as a prefix: "aix" covers "aix536". Failing that, "windows" covers
        // platforms starting with "wi" and "unix" the others.
        if (platform == entry || platform.find(entry) == 0) return true;
        if (entry == String("unix") && !platform.startsWith(wi)) return true;
        if (entry == String("windows") && platform.startsWith(wi)) return true;
    }
    return false;
}
