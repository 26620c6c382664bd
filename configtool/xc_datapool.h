/*
 * The data pool: the values known so far in a configuration run, by name, and the tests
 * of the description's conditions and platform lists against them.
 *
 * resolveString replaces every "$(NAME)" by NAME's value (the empty text when it has none);
 * a substituted value is not scanned again and references do not nest.  An unclosed "$("
 * and an empty reference "$()" are copied as they stand.
 *
 * evalCondition: a condition that refers back to itself, directly or through others, is
 * taken as holding where the reference closes the cycle (traced), so every evaluation ends.
 */
#ifndef XC_DATAPOOL_H
#define XC_DATAPOOL_H

#include "pxj_array.h"
#include "pxj_maps.h"
#include "pxj_string.h"
#include "xc_model.h"

class DataPool {
public:
    DataPool() = delete;

    static void setValue(PXJ::String name, PXJ::String value);
    /* true when the name has a value; the text given is a copy and does not receive it. */
    static bool getValue(PXJ::String name, PXJ::String text);
    static PXJ::Array<PXJ::String> getKeys();
    static PXJ::String resolveString(PXJ::String text);
    static bool evalCondition(const Condition *condition, const ExtendedAgent *agent);
    static bool evalPlatform(PXJ::String platform, const PXJ::Array<PXJ::String> *list);

    static PXJ::StrStrMap map;
};

#endif
