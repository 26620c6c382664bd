// The manager receiver's road over arbitrary datagrams: snmpParsePDU, matching against a
// pending request (an authPriv SNMPv3 one with its engine learned, or an SNMPv2c one) and
// handleSNMPReport with the rebuild of the pending PDU.  The receiver thread does not run:
// the queue is driven directly, and resends fail on the closed sockets (finishing the request).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "snmp_ed.h"
#include "snmpasync.h"
#include "snmpmgr.h"

namespace {

// calloc leaves every field not set below at zero or null. The version decides which part of u is
// filled: user, passwords and protocols for SNMPv3, the community for anything else. The two
// sessions made at start-up serve every input and are not released.
SnmpSession *makeSession(uint32_t version) {
    SnmpSession *s = static_cast<SnmpSession *>(calloc(1, sizeof *s));
    s->target.version = version;
    s->target.addressFamily = 1;
    inet_pton(AF_INET, "127.0.0.1", s->target.address);
    s->target.port = 161;
    s->target.hostName = "127.0.0.1";
    if (version == SNMP_MGR_V3) {
        strcpy(s->target.u.v3.userName, "md5des");
        strcpy(s->target.u.v3.authPassword, "authpass1");
        strcpy(s->target.u.v3.privPassword, "privpass1");
        s->target.u.v3.securityLevel = 2;
        s->target.u.v3.authProtocol = SNMP_MGR_HMAC_MD5;
        s->target.u.v3.privProtocol = SNMP_MGR_DES;
    } else {
        strcpy(s->target.u.community, "public");
    }
    s->engineId = static_cast<uint8_t *>(calloc(1, 32));
    // The zero left by calloc would be a usable descriptor (standard input), so both sockets are
    // set to -1, on which a send fails.
    s->syncSocket = -1;
    s->socket = -1;
    s->responseMutex = static_cast<pthread_mutex_t *>(calloc(1, sizeof(pthread_mutex_t)));
    s->responseCond = static_cast<pthread_cond_t *>(calloc(1, sizeof(pthread_cond_t)));
    pthread_mutex_init(s->responseMutex, nullptr);
    pthread_cond_init(s->responseCond, nullptr);
    return s;
}

const uint8_t kEngine[] = {0x80, 0x00, 0x1f, 0x88, 0x04, 0x7a, 0x7a, 0x7a, 0x7a};
SnmpSession *v3, *v2;
SnmpSession *cell3, *cell2;

// Runs before the USM users are added and again for each input, so that an earlier datagram cannot
// leave another engine id, length, boots or time behind. The nine id bytes fit the 32 allocated in
// makeSession.
void learn() {
    memcpy(v3->engineId, kEngine, sizeof kEngine);
    v3->engineIdLength = sizeof kEngine;
    v3->engineBoots = 1;
    v3->engineTime = 10;
}

}  // namespace

extern "C" int handle_snmp_response_async(int32_t, VarBinds *, SnmpDecodedPDU d, void *) {
    int32_t n = 0;
    if (d && snmpGetNumberOfVarBinds(d, &n) == 0)
        for (int32_t i = 0; i < n; i++) {
            VarBind vb{};
            char *oid = nullptr;
            if (snmpGetVarBind(d, i, &vb) == 0 && snmpGetOID(&vb, &oid) == 0) snmpFreeOID(oid);
            SnmpValue v{};
            if (snmpGetValue(&vb, &v) == 0 && v.type != SNMP_SMI_OBJECT_IDENTIFIER) free(v.data);
        }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("YWN_TRC1", "", 1);
    if (snmpInitialize(0, nullptr, nullptr) != 0) abort();
    v3 = makeSession(SNMP_MGR_V3);
    v2 = makeSession(SNMP_MGR_V2C);
    cell3 = v3;
    cell2 = v2;
    learn();
    if (add_configured_USM_users(v3) != 0) abort();
    snmpAsyncReceiverStatus = SNMP_RECEIVER_RUNNING;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 9000) return 0;
    SnmpPDU holder{static_cast<int32_t>(size), const_cast<uint8_t *>(data), nullptr, 0, 0, 0, 0};
    // The pending request takes the datagram's id, so that matching is reached.
    int32_t id = 1;
    // Bytes that do not parse keep id 1 and version 3, so they still meet a pending SNMPv3
    // request. A parsed version other than 3 selects the SNMPv2c session.
    int version = 3;
    SnmpDecodedPDU d = nullptr;
    if (snmpParsePDU(&d, &holder, nullptr) == 0) {
        snmpGetRequestId(d, &id);
        version = (*d)->version;
        snmpFreeDecodedPDU(d);
    }
    SnmpSessionHandle h = version == 3 ? &cell3 : &cell2;
    learn();
    VarBinds *vb = nullptr;
    snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.1.0", nullptr);
    SnmpPDU *pdu = nullptr;
    // If the build fails, vb is still this function's to free; after a successful build vb and pdu
    // go to snmpAsyncAddRequest and are not freed here.
    if (snmpBuildPDU(&pdu, h, SNMP_PDU_GETNEXT, vb, 0, 0, &id) != 0) {
        snmpFreeVarBinds(vb);
        return 0;
    }
    snmpAsyncAddRequest(h, pdu, vb, nullptr);
    snmp_net_addr origin{};
    origin.domain = SNMP_DOMAIN_UDP;
    origin.address.family = 1;
    inet_pton(AF_INET, "127.0.0.1", origin.address.address);
    // The origin's port is in network byte order, whereas makeSession stores a plain 161: on a
    // little-endian machine 161 (0x00A1) is held as 0xA100.
    origin.port = htons(161);
    snmpReceiveDatagram(data, static_cast<uint32_t>(size), &origin);
    // Runs whether or not the datagram matched, so that no request under this id is left pending
    // for the next input.
    snmpAsyncRemoveRequest(id, 1);
    return 0;
}
