/*
 * Stores how a metric gets its value: each init overload sets the kind flag together with the OID
 * or the position, and the getters trace and return what was stored.
 */
#include "snmpquerymetric.h"

#include "ywn.h"

SNMPQueryMetric::SNMPQueryMetric() = default;

SNMPQueryMetric::~SNMPQueryMetric() = default;

void SNMPQueryMetric::init(const char *oid) {
    TRC1_FUNCTION();
    oid_ = copyText(oid);
    isIndex_ = false;
    TRC1(TRC1_DETAIL, " init(oid) - oid=%s\n", oid_ ? oid_.get() : "");
}

void SNMPQueryMetric::init(int32_t position) {
    TRC1_FUNCTION();
    position_ = position;
    isIndex_ = true;
    TRC1(TRC1_DETAIL, " init(index) - index=%d\n", position);
}

const char *SNMPQueryMetric::getOID() const {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, " OID=%s", oid_ ? oid_.get() : "");
    // Borrowed from oid_: null before init(oid).
    return oid_.get();
}

int32_t SNMPQueryMetric::getIndex() const {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, " index=%d", position_);
    return position_;
}
