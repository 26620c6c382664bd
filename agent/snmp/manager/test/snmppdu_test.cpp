// The manager's PDU layer in process: building and renumbering requests, SNMPv3 headers,
// report handling and the registration of the configured user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "snmp_ed.h"
#include "snmp_fwrkmib.h"
#include "snmp_usm.h"
#include "snmpasync.h"
#include "snmpmgr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds one session and one list with a single binding for a test. session() has to be called
// first to create them; TearDown releases whatever exists, so a test frees only its PDUs and
// decoded messages.
class SnmpPdu : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0); }
    void TearDown() override {
        // Either pointer can still be null when a test stopped early, and freeing a null one would
        // be an error return.
        if (h) snmpTerminateSession(h);
        if (vb) snmpFreeVarBinds(vb);
    }
    void session(uint32_t version, uint16_t level = 0) {
        SnmpConfigEntry e{};
        e.version = version;
        e.addressFamily = 1;
        // Writes the four address bytes in network order to the start of the field, which has room
        // for IPv6 as well.
        inet_pton(AF_INET, "127.0.0.1", e.address);
        e.port = 161;
        e.hostName = "127.0.0.1";
        if (version == SNMP_MGR_V3) {
            strcpy(e.u.v3.userName, "pduuser");
            e.u.v3.securityLevel = level;
            // Every level above 0 gets an MD5 password here. Privacy is not configured, so a test
            // that wants level 2 has to fill in its protocol and secret itself.
            if (level) {
                e.u.v3.authProtocol = SNMP_MGR_HMAC_MD5;
                strcpy(e.u.v3.authPassword, "pdupassword");
            }
        } else {
            strcpy(e.u.community, "public");
        }
        ASSERT_EQ(snmpBuildSession(&e, &h), 0);
        ASSERT_EQ(snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.5.0", nullptr), 0);
    }
    // The PDU's bytes decoded again (without security checks).
    struct Decoded {
        // Owns the decoded message and gives it back when the scope ends. The arrow operator goes
        // through the handle, so a test reaches the message's fields directly.
        SnmpDecodedPDU d = nullptr;
        snmp_message *operator->() { return *d; }
        ~Decoded() {
            if (d) snmpFreeDecodedPDU(d);
        }
    };
    // The result is filled in by reference because a copy of Decoded would free the same message
    // twice. No origin is passed, as the bytes come from the test and not from a socket.
    void decode(const SnmpPDU *pdu, Decoded &out) { ASSERT_EQ(snmpParsePDU(&out.d, pdu, nullptr), 0); }
    // Puts an engine's identity and clock straight into the session, so that SNMPv3 requests can
    // be built without a peer to ask. It writes into the buffer that snmpBuildSession has
    // allocated.
    void learn(const char *id, uint32_t boots, uint32_t time) {
        SnmpSession *s = *h;
        s->engineIdLength = static_cast<uint32_t>(strlen(id));
        memcpy(s->engineId, id, s->engineIdLength);
        s->engineBoots = boots;
        s->engineTime = time;
    }
    SnmpSessionHandle h = nullptr;
    VarBinds *vb = nullptr;
};

TEST_F(SnmpPdu, BuildChecksItsArguments) {
    session(SNMP_MGR_V2C);
    SnmpPDU *pdu = nullptr;
    int32_t id = 1;
    EXPECT_EQ(snmpBuildPDU(nullptr, h, SNMP_PDU_GET, vb, 0, 0, &id), -69);
    EXPECT_EQ(snmpBuildPDU(&pdu, nullptr, SNMP_PDU_GET, vb, 0, 0, &id), -69);
    EXPECT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GET, nullptr, 0, 0, &id), -69);
    // These types are not requests this function builds; each is refused with -21 and the pointer
    // is left null, as the check after the loop shows.
    for (int type : {0xA2, 0xA4, 0xA6, 0xA7, 0xA8, 0x30}) EXPECT_EQ(snmpBuildPDU(&pdu, h, type, vb, 0, 0, &id), -21) << type;
    EXPECT_EQ(pdu, nullptr);
    // The builder for traps and informs refuses in the other direction: a GET is not its business.
    EXPECT_EQ(snmpBuildV2TrapOrInformPDU(&pdu, h, SNMP_PDU_GET, vb, &id), -21);
    SnmpDecodedPDU d = nullptr;
    ASSERT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
    // The refusals depend on one argument at a time while the rest stay valid: a negative third
    // argument, no place for the answer, and a last argument of 2 or -1.
    EXPECT_EQ(snmpSendRequest(h, pdu, -1, &d, 0), -41);
    EXPECT_EQ(snmpSendRequest(h, pdu, 1, nullptr, 0), -69);
    EXPECT_EQ(snmpSendRequest(h, pdu, 1, &d, 2), -41);
    EXPECT_EQ(snmpSendRequest(h, pdu, 1, &d, -1), -41);
    EXPECT_EQ(snmpSetRequestId(h, pdu, -5), -41);
    snmpFreePDU(pdu);
    // the list stays the caller's and usable after the PDU is freed
    EXPECT_EQ(vb->count, 1);
    ASSERT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GETNEXT, vb, 0, 0, &id), 0);
    snmpFreePDU(pdu);
}

TEST_F(SnmpPdu, GetBulkOfAnSnmpV1TargetIsAGetNext) {
    session(SNMP_MGR_V1);
    SnmpPDU *pdu = nullptr;
    int32_t id = 42;
    // SNMPv1 has no GetBulk, so the builder has to choose GetNext. The 3 and 7 are the two GetBulk
    // numbers, which share their place in the PDU with error status and index; in a GetNext both
    // must be 0, or they would read as an error.
    ASSERT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GETBULK, vb, 3, 7, &id), 0);
    // The type is checked in the PDU's own field and again in the decoded bytes, since the two
    // could disagree.
    EXPECT_EQ(pdu->pduType, SNMP_PDU_GETNEXT);
    Decoded d;
    decode(pdu, d);
    EXPECT_EQ(d->pdu_type, SNMP_PDU_GETNEXT);
    EXPECT_EQ(d->version, 0);
    EXPECT_EQ(d->request->error_status, 0);
    EXPECT_EQ(d->request->error_index, 0);
    EXPECT_EQ(d->request->request_id, 42);
    snmpFreePDU(pdu);
}

TEST_F(SnmpPdu, PdusBuiltWithoutAnIdInOneSecondShareIt) {
    session(SNMP_MGR_V2C);
    // An id made from the clock is equal only within one second. The time is therefore read before
    // and after the two builds, and when a second has passed in between the round is repeated
    // instead of being judged.
    for (int attempt = 0; attempt < 5; attempt++) {
        time_t t = time(nullptr);
        SnmpPDU *a = nullptr, *b = nullptr;
        ASSERT_EQ(snmpBuildPDU(&a, h, SNMP_PDU_GET, vb, 0, 0, nullptr), 0);
        ASSERT_EQ(snmpBuildPDU(&b, h, SNMP_PDU_GET, vb, 0, 0, nullptr), 0);
        bool sameSecond = time(nullptr) == t;
        // The ids are copied first because both PDUs are freed before the comparison.
        int32_t ia = a->requestId, ib = b->requestId;
        snmpFreePDU(a);
        snmpFreePDU(b);
        if (!sameSecond) continue;
        EXPECT_EQ(ia, ib);
        EXPECT_GE(ia, 0);
        return;
    }
}

TEST_F(SnmpPdu, SnmpV3HeadersCarryMsgIdsBootsAndTime) {
    session(SNMP_MGR_V3, 1);
    learn("\x80\x00\x1f\x88\x04peer", 5, 1000);
    SnmpSession *s = *h;
    s->learnedAt = s->learnedAt ? s->learnedAt : 1000;
    // learned 30 s ago on the monotonic clock
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // learnedAt holds the monotonic seconds plus one. With the clock at 5000 it becomes 4971,
    // which stands for second 4970, thirty seconds ago.
    s->learnedAt = static_cast<uint32_t>(ts.tv_sec) + 1u - 30u;
    // The user is registered under the session's engine ID, so learn() has to come first; the
    // authenticated requests below need the key that this stores.
    ASSERT_EQ(add_configured_USM_users(s), 0);
    int32_t id = 9;
    SnmpPDU *a = nullptr, *b = nullptr;
    ASSERT_EQ(snmpBuildPDU(&a, h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
    ASSERT_EQ(snmpBuildPDU(&b, h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
    Decoded da, db;
    decode(a, da);
    decode(b, db);
    // Both PDUs were given request id 9, yet their message ids follow each other: the message id
    // is counted separately for each built message.
    EXPECT_EQ(db->msgID, da->msgID + 1);
    EXPECT_EQ(da->authEngineBoots, 5);
    // The learned time 1000 is carried forward by the 30 seconds since then. Up to 1032 is
    // accepted because the clock may tick between setting learnedAt and building.
    EXPECT_GE(da->authEngineTime, 1030);
    EXPECT_LE(da->authEngineTime, 1032);
    EXPECT_EQ(da->securityLevel, SNMP_SEC_LEVEL_AUTHNOPRIV);
    // The mask keeps the three defined flag bits: authentication, privacy and reportable. Privacy
    // must be off at this level, and a GET asks for reports.
    EXPECT_EQ(da->msgFlags & 0x07, SNMP_MSG_FLAG_AUTH | SNMP_MSG_FLAG_REPORTABLE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(da->contextEngineID), da->contextEngineID_len), "\x80\x00\x1f\x88\x04peer");
    snmpFreePDU(a);
    snmpFreePDU(b);
}

TEST_F(SnmpPdu, NoAuthNoPrivCarriesBootsAndTimeZero) {
    session(SNMP_MGR_V3, 0);
    // The session knows boots 5 and time 1000, so the zeros expected below show that the values
    // are held back and not that they were unknown.
    learn("\x80\x00\x1f\x88\x04peer", 5, 1000);
    int32_t id = 3;
    SnmpPDU *a = nullptr;
    ASSERT_EQ(snmpBuildPDU(&a, h, SNMP_PDU_GETNEXT, vb, 0, 0, &id), 0);
    Decoded d;
    decode(a, d);
    EXPECT_EQ(d->authEngineBoots, 0);
    EXPECT_EQ(d->authEngineTime, 0);
    EXPECT_EQ(d->securityLevel, SNMP_SEC_LEVEL_NOAUTH);
    snmpFreePDU(a);
}

TEST_F(SnmpPdu, RenumberingRebuildsTheBytes) {
    session(SNMP_MGR_V2C);
    int32_t id = 10;
    SnmpPDU *pdu = nullptr;
    ASSERT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
    // The id is part of the encoded message, so changing the field alone would still send the old
    // one. The decoded bytes must show 777 as well.
    ASSERT_EQ(snmpSetRequestId(h, pdu, 777), 0);
    EXPECT_EQ(pdu->requestId, 777);
    Decoded d;
    decode(pdu, d);
    EXPECT_EQ(d->request->request_id, 777);
    EXPECT_EQ(pdu->varbinds->count, 1);
    // The type is changed by hand to one that cannot be renumbered, which must give -21, and is
    // set back before the PDU is freed.
    pdu->pduType = SNMP_PDU_TRAP;
    EXPECT_EQ(snmpSetRequestId(h, pdu, 1), -21);
    pdu->pduType = SNMP_PDU_GET;
    snmpFreePDU(pdu);
}

// Registration: an identical repeat is a duplicate (0); other keys replace the stored user;
// protocol 2 is DES; a key text of the wrong length or without its protocol fails.
TEST_F(SnmpPdu, RegistrationOfTheConfiguredUser) {
    session(SNMP_MGR_V3, 2);
    learn("\x80\x00\x1f\x88\x04regs", 1, 1);
    SnmpSession *s = *h;
    // The session holds its own copy of the target, and registration reads that copy, so the
    // settings are changed there and not in the entry it was built from.
    strcpy(s->target.u.v3.privPassword, "privsecret");
    s->target.u.v3.privProtocol = SNMP_MGR_CBC_DES;
    ASSERT_EQ(add_configured_USM_users(s), 0);
    // Looks the user up anew on every call, because a registration with other keys replaces the
    // stored user and an older pointer might no longer be the current one. The 7 is the length of
    // "pduuser".
    auto find = [&] {
        return snmp_usm_find_userEntry(s->engineIdLength, s->engineId, 7, reinterpret_cast<const uint8_t *>("pduuser"));
    };
    snmp_usm_userEntry *u = find();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->priv_protocol, SNMP_PRIV_DES);
    EXPECT_EQ(u->auth_protocol, SNMP_AUTH_HMAC_MD5);
    uint8_t key[20];
    // The key is copied out, since the entry it belongs to may be changed or replaced by the
    // registrations that follow.
    memcpy(key, u->auth_key, sizeof key);
    EXPECT_EQ(add_configured_USM_users(s), 0);
    EXPECT_EQ(memcmp(find()->auth_key, key, sizeof key), 0);
    // The same user and engine with another password must give another key; otherwise a corrected
    // configuration would go on using the wrong one.
    strcpy(s->target.u.v3.authPassword, "corrected-password");
    EXPECT_EQ(add_configured_USM_users(s), 0);
    EXPECT_NE(memcmp(find()->auth_key, key, sizeof key), 0);
    s->target.u.v3.authProtocol = SNMP_MGR_HMAC_SHA;
    // The password is emptied so that the key text is what counts. SHA needs a 20-byte key, which
    // is 40 hex digits; the 32 given make only 16 bytes, so the registration fails.
    s->target.u.v3.authPassword[0] = 0;
    strcpy(s->target.u.v3.authKey, "0123456789abcdef0123456789abcdef");  // 32 digits: MD5's length
    EXPECT_EQ(add_configured_USM_users(s), -99);
    s->target.u.v3.authKey[0] = 0;
    s->target.u.v3.privProtocol = 0;
    s->target.u.v3.privPassword[0] = 0;
    strcpy(s->target.u.v3.privKey, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(add_configured_USM_users(s), -99);
}

// Report handling by its first binding's counter.
TEST_F(SnmpPdu, ReportsByCounter) {
    session(SNMP_MGR_V3, 0);
    int32_t id = 55;
    SnmpPDU *pdu = nullptr;
    ASSERT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
    snmp_net_addr origin{};
    origin.domain = SNMP_DOMAIN_UDP;
    origin.address.family = 1;
    inet_pton(AF_INET, "127.0.0.1", origin.address.address);
    // The counter named in the first binding decides the result. The first case teaches the
    // session the engine and so returns 0; the five negative codes are errors the request cannot
    // recover from by itself. The cases share one session and PDU, so the later ones run with the
    // engine already learned.
    struct Case {
        const char *oid;
        int rc;
    } cases[] = {{"1.3.6.1.6.3.15.1.1.4.0", 0},   {"1.3.6.1.6.3.15.1.1.3.0", -63}, {"1.3.6.1.6.3.15.1.1.1.0", -64},
                 {"1.3.6.1.6.3.15.1.1.5.0", -65}, {"1.3.6.1.6.3.15.1.1.6.0", -68}, {"1.3.6.1.6.3.15.1.1.2.0", -66},
                 {"1.3.6.1.6.3.11.2.1.3.0", 0}};
    for (const auto &c : cases) {
        snmp_request *r = snmp_create_snmp_request(3, 1);
        r->pdu_type = SNMP_PDU_REPORT;
        // Only the name is filled in; the binding has no value, so the decision must not depend on
        // the counter's number.
        r->varBinds[0].name = snmp_create_oid_container(c.oid);
        snmp_message m{};
        m.version = 3;
        m.pdu_type = SNMP_PDU_REPORT;
        m.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        memcpy(m.authEngineID_buf, "\x80\x00\x1f\x88\x04rept", 9);
        // The pointer leads into the message's own buffer, so this structure must stay where it is
        // and not be copied.
        m.authEngineID = m.authEngineID_buf;
        m.authEngineID_len = 9;
        m.authEngineBoots = 4;
        m.authEngineTime = 400;
        m.request = r;
        // Taken before the call, because handling a report can rebuild the PDU and replace its
        // data.
        Bytes before(pdu->data, pdu->data + pdu->length);
        EXPECT_EQ(handleSNMPReport(*h, pdu, &m, &origin), c.rc) << c.oid;
        // Whatever the report says, the id has to survive, or the answer to the request could no
        // longer be matched to it.
        EXPECT_EQ(pdu->requestId, 55);
        if (std::string(c.oid) == "1.3.6.1.6.3.15.1.1.4.0") {
            EXPECT_EQ((*h)->engineIdLength, 9u);
            EXPECT_EQ((*h)->engineBoots, 4u);
            Decoded d;
            decode(pdu, d);
            // The request was built before the engine was known; after the report its bytes must
            // already name the 9-byte engine, so it can be sent again as it stands.
            EXPECT_EQ(d->authEngineID_len, 9u) << "rebuilt for the learned engine";
            EXPECT_EQ(d->request->request_id, 55);
        } else if (c.rc != 0) {
            // A report that ends in an error leaves the request byte for byte as it was.
            EXPECT_EQ(Bytes(pdu->data, pdu->data + pdu->length), before) << c.oid;
        }
        // The message is on the stack, so only the engine's request inside it is freed, once per
        // case.
        snmp_free_snmp_request(r);
    }
    EXPECT_EQ(handleSNMPReport(*h, pdu, nullptr, &origin), -69);
    // Any non-null message will do here, since the missing origin is what must be refused; the
    // cast only supplies a pointer.
    EXPECT_EQ(handleSNMPReport(*h, pdu, reinterpret_cast<snmp_message *>(pdu), nullptr), -69);
    snmpFreePDU(pdu);
}

// With no receiver running, a send is refused and a wait returns at once; the queue keeps
// the order of arming.
// The clean-up stops the receiver for the rest of its process: it runs in a process of its own
// (a re-run of this program for this test alone), whatever ran before it here.
TEST(SnmpQueue, CleanupWithoutAReceiverReturnsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 only when the status is stopping, the wait
    // returns 0 and both queue calls answer -1. It leaves by _exit, so no exit handlers or static
    // destructors run after the clean-up.
    EXPECT_EXIT(
        {
            snmpAsyncCleanup();
            const bool ok = snmpAsyncReceiverStatus == SNMP_RECEIVER_STOPPING && snmpWaitForResponse(1) == 0 &&
                            snmpAsyncContainsRequest(1) == -1 && snmpAsyncRemoveRequest(1, 1) == -1;
            if (!ok) fprintf(stderr, "status %d\n", snmpAsyncReceiverStatus);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The queue driven by hand (no receiver thread; its state set to running and its IPv4
// socket a socket of the test's): order of arming, remaining time, time-outs and give-up.
class SnmpQueueByHand : public ::testing::Test {
  protected:
    void SetUp() override {
        // The queue is the process's own: with a receiver thread started by an earlier test
        // of this process, driving it by hand would race that thread (ctest runs each alone).
        if (snmpAsyncReceiverStatus != SNMP_RECEIVER_NOT_STARTED)
            GTEST_SKIP() << "a receiver thread runs in this process (state " << snmpAsyncReceiverStatus << ")";
        ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
        // Plays the peer. It is bound to port 0 on loopback, so the system picks a free port;
        // getsockname reads it back and the session's target is pointed at it.
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(sink, reinterpret_cast<sockaddr *>(&a), &l);
        // The manager's requests go out through this global socket, so replacing it lets the test
        // see on sink what is sent.
        snmp_session_fd = socket(AF_INET, SOCK_DGRAM, 0);
        // A send is refused unless the receiver counts as running. No thread stands behind this
        // state, so time-outs happen only when the test calls for them.
        snmpAsyncReceiverStatus = SNMP_RECEIVER_RUNNING;
        // The limits are globals, so the old values are saved first. With a time-out of 2 seconds
        // and 2 retries, a request is sent three times in all before it is given up.
        savedTimeout_ = snmpMgrResponseTimeout;
        savedRetries_ = snmpMaxAsyncRetries;
        snmpMgrResponseTimeout = 2;
        snmpMaxAsyncRetries = 2;
        e.version = SNMP_MGR_V2C;
        e.addressFamily = 1;
        inet_pton(AF_INET, "127.0.0.1", e.address);
        // The socket address has the port in network order, while the entry wants it in host
        // order.
        e.port = ntohs(a.sin_port);
        strcpy(e.u.community, "public");
        s = static_cast<SnmpSession *>(calloc(1, sizeof *s));
        s->target = e;
        // Calloc leaves 0 here, which is a valid descriptor; -1 says that there is no socket.
        s->syncSocket = -1;
        s->responseMutex = new pthread_mutex_t;
        s->responseCond = new pthread_cond_t;
        pthread_mutex_init(s->responseMutex, nullptr);
        pthread_cond_init(s->responseCond, nullptr);
        // A session handle is the address of a session pointer, so the address of cell serves as
        // one.
        cell = s;
    }
    void TearDown() override {
        // TearDown runs even when SetUp has skipped. The session is then null and the globals
        // belong to a real receiver, so nothing may be touched.
        if (!s) return;  // skipped
        snmpAsyncReceiverStatus = SNMP_RECEIVER_NOT_STARTED;
        // The settings as the process read them, for the tests after this one.
        snmpMgrResponseTimeout = savedTimeout_;
        snmpMaxAsyncRetries = savedRetries_;
        while (snmpPendingRequestsHead) snmpAsyncRemoveRequest(snmpPendingRequestsHead->key, 1);
        // The queue has been emptied by now, so no pending request can outlast the sockets and the
        // session released from here on.
        close(snmp_session_fd);
        // The number of a closed descriptor may be given out again, so it must not stay behind in
        // the global.
        snmp_session_fd = -1;
        close(sink);
        delete s->responseMutex;
        delete s->responseCond;
        free(s);
    }
    // Sends one request and leaves the list and the PDU to the queue: the pending entry carries
    // both, so they must not be freed here. Each call also puts one datagram on sink.
    void add(int32_t id) {
        VarBinds *vb = nullptr;
        snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.5.0", nullptr);
        SnmpPDU *pdu = nullptr;
        ASSERT_EQ(snmpBuildPDU(&pdu, &cell, SNMP_PDU_GET, vb, 0, 0, &id), 0);
        ASSERT_EQ(snmpAsyncSendRequest(&cell, pdu, vb, nullptr), 0);
    }
    // Copies the ids from head to tail while holding the queue's lock, so the caller can compare
    // them after it is released.
    std::vector<int32_t> order() {
        std::vector<int32_t> ids;
        pthread_mutex_lock(&snmpAsyncQueueMutex);
        for (auto *p = snmpPendingRequestsHead; p; p = p->next) ids.push_back(p->key);
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        return ids;
    }
    // Moves the head's deadline to now + seconds (negative: past).
    void headDue(int64_t seconds) {
        // The deadline is measured on this clock, so the new one has to come from it as well. The
        // microseconds are taken over unchanged, which makes headDue(-1) exactly one second ago.
        // The queue must not be empty.
        SnmpTime now;
        getSystemTime(&now);
        pthread_mutex_lock(&snmpAsyncQueueMutex);
        snmpPendingRequestsHead->timeout_sec = now.seconds + seconds;
        snmpPendingRequestsHead->timeout_usec = now.microseconds;
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
    }
    // Rotates the queue until the id is its head.
    void toHead(int32_t id) {
        // The id has to be in the queue, or this never ends. With 13, 11, 12 and the id 12 it
        // turns twice: first 11, 12, 13 and then 12, 13, 11.
        while (order().front() != id) {
            pthread_mutex_lock(&snmpAsyncQueueMutex);
            auto *h = snmpPendingRequestsHead;
            // The second entry becomes the head before the old one is hung behind the tail. Both
            // link directions and both end pointers have to be right when the lock is released,
            // since the manager's functions walk the same list. At least two entries are needed.
            h->next->prev = nullptr;
            snmpPendingRequestsHead = h->next;
            h->prev = snmpPendingRequestsTail;
            h->next = nullptr;
            snmpPendingRequestsTail->next = h;
            snmpPendingRequestsTail = h;
            pthread_mutex_unlock(&snmpAsyncQueueMutex);
        }
    }
    // Empties the socket without waiting and returns how many datagrams were there, so each call
    // counts only what came in since the last one.
    int arrivals() {
        int n = 0;
        char buf[2048];
        while (recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) n++;
        return n;
    }
    int sink = -1;
    SnmpConfigEntry e{};
    SnmpSession *s = nullptr, *cell = nullptr;
    int savedTimeout_ = 0, savedRetries_ = 0;
};

TEST_F(SnmpQueueByHand, DeadlinesResendsAndGiveUp) {
    for (int32_t id : {11, 12, 13}) add(id);
    EXPECT_EQ(order(), (std::vector<int32_t>{11, 12, 13}));
    EXPECT_EQ(arrivals(), 3);
    // every deadline is the time-out plus a jitter within 200 ms either way
    SnmpTime now;
    getSystemTime(&now);
    for (auto *p = snmpPendingRequestsHead; p; p = p->next) {
        // The two parts are subtracted separately, as the microseconds can be smaller than now's:
        // 2 seconds and -150000 microseconds give 1.85. The limits allow the jitter of 0.2 and
        // another 0.1 for the time the test itself takes.
        double left = static_cast<double>(p->timeout_sec - now.seconds) + (p->timeout_usec - now.microseconds) / 1e6;
        EXPECT_GT(left, 1.7);
        EXPECT_LT(left, 2.3);
    }
    // re-sending a queued request re-arms it at the tail, keeping its count
    SnmpPendingRequest *first = snmpPendingRequestsHead;
    ASSERT_EQ(snmpAsyncSendRequest(&cell, first->pdu, first->varbinds, nullptr), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{12, 13, 11}));
    SnmpTime left;
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    // The queue's lock is held around the call because it looks at the head entry.
    EXPECT_EQ(useHeadTimeout(&left), 0);
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    // The head is now 12, armed for about 2 seconds; even with the shortest jitter more than one
    // whole second is left.
    EXPECT_GE(left.seconds, 1);
    EXPECT_EQ(snmpHandleTimeout(), 0);  // not due: nothing happens
    EXPECT_EQ(order(), (std::vector<int32_t>{12, 13, 11}));
    // Throws away the datagram of the re-send above, so that the counts in the loop start from
    // zero.
    arrivals();
    // due: resent and moved to the tail, counted; after the last retry given up
    for (int round = 1; round <= 2; round++) {
        toHead(12);
        // Only the head is made overdue. The other two still have time left, so exactly one
        // datagram per round is expected.
        headDue(-1);
        EXPECT_EQ(snmpHandleTimeout(), 0);
        EXPECT_EQ(order().back(), 12) << round;
        // The count rises to 1 and then 2, which is the limit set in SetUp, so the next time-out
        // is the last.
        EXPECT_EQ(snmpPendingRequestsTail->timeoutCount, round);
        EXPECT_EQ(arrivals(), 1) << round;
    }
    toHead(12);
    // The third time-out finds no retry left: the request leaves the queue and nothing more is
    // sent.
    headDue(-1);
    snmpHandleTimeout();
    EXPECT_EQ(snmpAsyncContainsRequest(12), -1);
    EXPECT_EQ(arrivals(), 0);
    // The counter started at 0 from calloc, so 1 means that giving up signalled the session
    // exactly once and the earlier resends did not.
    EXPECT_EQ(s->responseSeq, 1u);  // the waiter was woken
    // Requests 13 and 11 are untouched by the end of 12; TearDown removes them.
    EXPECT_EQ(order().size(), 2u);
}

}  // namespace
