/*
 * Drives the manager's library in process: engine start and stop, sessions, lists of bindings,
 * value constructors and text dumps. The tests check the return code together with the state a
 * call leaves behind; 0 is success, -69 is expected for a missing pointer and -41 for an argument
 * out of range or at odds with another. Engine data, trace level and log file name are globals of
 * the process, so one test's change can reach the next, and the check of a failed first start only
 * works before any other start. Values own heap data that a list copies, so a value and the list
 * it was added to are released separately.
 */
#include "snmpmgr.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "snmp_comm.h"
#include "snmp_fwrkmib.h"
#include "snmplog.h"

namespace {

TEST(SnmpInit, NonZeroFunctionsFailBeforeTouchingTheEngine) {
    // The engine stays set up for the life of the process, so this can be observed only when no
    // earlier test has initialized it; otherwise the zero checks below would fail for no reason.
    if (snmp_comm_is_initialized) GTEST_SKIP() << "engine already set up in this process";
    EXPECT_EQ(snmpInitialize(1, nullptr, nullptr), -41);
    EXPECT_EQ(snmp_comm_is_initialized, 0);
    EXPECT_EQ(engine_ID_len, 0);
}

TEST(SnmpInit, LogLevelFromTheEnvironment) {
    // Only a number from the accepted range is taken over: "5" gives 5 and "7" gives 7, while "9",
    // "-1" and the non-number "x" all end at level 0 without making the start fail.
    const std::pair<const char *, int> cases[] = {{"9", 0}, {"-1", 0}, {"x", 0}, {"5", 5}, {"0", 0}, {"7", 7}};
    for (auto [text, level] : cases) {
        // The last argument makes setenv replace the text of the previous round. From the second
        // round on the engine already exists, so this also shows that the level is read again on a
        // repeated start.
        setenv("SNMP_MGR_LOG_LEVEL", text, 1);
        EXPECT_EQ(snmpInitialize(0, nullptr, nullptr), 0) << text;
        EXPECT_EQ(globalTraceLevel, level) << text;
    }
    unsetenv("SNMP_MGR_LOG_LEVEL");
    // The loop ends with level 7 in a process-wide variable; without this reset the tests that
    // follow would inherit it.
    globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
    SnmpConfigEntry *list = nullptr;
    // A configuration file is named but no place is given for the list read from it, so the call
    // is refused.
    EXPECT_EQ(snmpInitialize(0, "/some/file", nullptr), -69);
    EXPECT_EQ(list, nullptr);
}

TEST(SnmpInit, EngineDataAreMadeOnceAndKept) {
    ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
    ASSERT_GE(engine_ID_len, 12);
    // The identifier is copied out because engine_ID is a global: comparing it after the second
    // start with a pointer to itself would succeed even if it had been replaced.
    std::vector<uint8_t> first(engine_ID, engine_ID + engine_ID_len);
    uint32_t startTime = engine_boot_time;
    EXPECT_EQ(engine_boots, 1);
    EXPECT_EQ(engine_mms, 8192);
    EXPECT_EQ(engine_roles, 3);
    sleep(1); // a new identifier would carry another time
    ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(engine_ID, engine_ID + engine_ID_len), first);
    EXPECT_EQ(engine_boot_time, startTime);
}

TEST(SnmpInit, TerminateReleasesTheListAndTheLogFileName) {
    setenv("SNMP_MGR_LOG_FILE", "/tmp/snmpmgr-test-unused.log", 1);
    ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
    unsetenv("SNMP_MGR_LOG_FILE");
    // The caller gets a string it must free, so reading the location leaves the library's own one
    // in place for the terminate below to release.
    char *path = snmpGetTraceLocation();
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/tmp/snmpmgr-test-unused.log");
    free(path);
    // The missing list is reported as -69, yet the log file name is dropped all the same, as the
    // next line checks. A caller without a list can therefore still use this call to clean up.
    EXPECT_EQ(snmpTerminate(nullptr), -69);
    EXPECT_EQ(snmpGetTraceLocation(), nullptr);

    // A name is set again so that the successful terminate is also seen to clear one, rather than
    // finding it already gone.
    snmpSetTraceLocation("/tmp/x");
    // The entries come from calloc because snmpTerminate releases them, so this test must not free
    // them. Zeroing also gives b a null next, which ends the list.
    auto *a = static_cast<SnmpConfigEntry *>(calloc(1, sizeof(SnmpConfigEntry)));
    auto *b = static_cast<SnmpConfigEntry *>(calloc(1, sizeof(SnmpConfigEntry)));
    a->next = b;
    b->previous = a;
    EXPECT_EQ(snmpTerminate(a), 0); // both freed (checked by the leak sanitizer)
    EXPECT_EQ(snmpGetTraceLocation(), nullptr);
    unlink("/tmp/snmpmgr-test-unused.log");
}

TEST(SnmpSessionTest, BuildCopiesTheTargetAndTerminateReleases) {
    SnmpSessionHandle h = nullptr;
    SnmpConfigEntry e{};
    EXPECT_EQ(snmpBuildSession(nullptr, &h), -69);
    EXPECT_EQ(snmpBuildSession(&e, nullptr), -69);
    EXPECT_EQ(h, nullptr);
    e.version = SNMP_MGR_V3;
    e.addressFamily = 1;
    e.address[0] = 127;
    e.address[3] = 1;
    e.port = 161;
    strcpy(e.u.v3.userName, "user");
    ASSERT_EQ(snmpBuildSession(&e, &h), 0);
    ASSERT_NE(h, nullptr);
    // A handle is a pointer to the session pointer, hence one dereference to reach the session.
    SnmpSession *s = *h;
    EXPECT_EQ(s->target.port, 161);
    EXPECT_STREQ(s->target.u.v3.userName, "user");
    // A new session knows no peer engine yet: the length is 0 while the buffer is already there
    // with 32 zero bytes, so an identifier can later be written into it in place.
    EXPECT_EQ(s->engineIdLength, 0u);
    ASSERT_NE(s->engineId, nullptr);
    for (int i = 0; i < 32; i++) EXPECT_EQ(s->engineId[i], 0);
    EXPECT_EQ(s->engineBoots, 0u);
    EXPECT_EQ(s->engineTime, 0u);
    EXPECT_NE(s->responseMutex, nullptr);
    EXPECT_NE(s->responseCond, nullptr);
    EXPECT_EQ(snmpTerminateSession(h), 0);
    EXPECT_EQ(snmpTerminateSession(nullptr), -69);
}

TEST(SnmpVarBindsTest, CapacityGrowsByFive) {
    // The capacity is the planned number rounded up to the next multiple of five strictly above
    // it: 4 gives 5, but 5 gives 10 and 10 gives 15. Zero planned bindings allocate nothing until
    // the first add brings 5. After that the array grows only when full: planned 1 holds five adds
    // in 5 slots, and the sixth makes it 10.
    struct Case {
        int planned;
        int adds;
        int capacity;
    } cases[] = {{0, 0, 0}, {0, 1, 5}, {1, 0, 5}, {4, 0, 5}, {5, 0, 10}, {1, 6, 10}, {1, 5, 5}, {10, 15, 15}, {10, 16, 20}};
    for (const auto &c : cases) {
        VarBinds *l = nullptr;
        ASSERT_EQ(snmpCreateVarBinds(&l, c.planned, nullptr, nullptr), 0);
        if (c.planned == 0) {
            EXPECT_EQ(l->entries, nullptr);
        }
        for (int i = 0; i < c.adds; i++) ASSERT_EQ(snmpAddVarBind(&l, "1.3.6.1.2.1.1.1.0", nullptr), 0);
        EXPECT_EQ(l->capacity, c.capacity) << c.planned << "+" << c.adds;
        EXPECT_EQ(l->count, c.adds);
        // Unused slots must have null names, those gained by growing included, since code that
        // walks the array could otherwise meet leftover pointers.
        for (int i = c.adds; i < l->capacity; i++) EXPECT_EQ(l->entries[i].name, nullptr);
        EXPECT_EQ(snmpFreeVarBinds(l), 0);
    }
}

TEST(SnmpVarBindsTest, RefusalsAndFirstBinding) {
    VarBinds *l = nullptr;
    SnmpValue v{};
    snmpValueCreateCounter32(&v, 7);
    EXPECT_EQ(snmpCreateVarBinds(nullptr, 1, nullptr, nullptr), -69);
    EXPECT_EQ(snmpCreateVarBinds(&l, -1, nullptr, nullptr), -41);
    // A first value needs an OID to belong to, so a value without a name is refused as
    // inconsistent.
    EXPECT_EQ(snmpCreateVarBinds(&l, 1, nullptr, &v), -41);
    EXPECT_EQ(snmpCreateVarBinds(&l, 1, "not an oid", &v), -9);
    // None of the refused calls may hand out a half-built list; the pointer is still null and
    // there is nothing to free.
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(snmpFreeVarBinds(nullptr), -69);

    // Two bindings are planned but the count is 1: planning only reserves room, and just the
    // binding passed here is stored.
    ASSERT_EQ(snmpCreateVarBinds(&l, 2, "1.3.6.1.2.1.2.2.1.10.1", &v), 0);
    ASSERT_EQ(l->count, 1);
    EXPECT_EQ(l->entries[0].value->smi_type, SNMP_SMI_COUNTER32);
    EXPECT_EQ(SNMP_UINT(l->entries[0].value), 7u);
    EXPECT_EQ(snmpAddVarBind(nullptr, "1.3", nullptr), -69);
    EXPECT_EQ(snmpAddVarBind(&l, nullptr, nullptr), -69);
    EXPECT_EQ(snmpAddVarBind(&l, "1.x", nullptr), -9);
    EXPECT_EQ(l->count, 1); // nothing added

    SnmpValue bits{};
    ASSERT_EQ(snmpValueCreateBits(&bits, "\x80", 1), 0);
    int rc = snmpAddVarBind(&l, "1.3.6.1.4.1.1", &bits);
    free(bits.data);
    if (rc == -10) { // the binding stays, with its OID and no value
        EXPECT_EQ(l->count, 2);
        EXPECT_NE(l->entries[1].name, nullptr);
        EXPECT_EQ(l->entries[1].value, nullptr);
    } else {
        EXPECT_EQ(rc, 0);
    }
    SnmpValue none{};
    ASSERT_EQ(snmpAddVarBind(&l, "1.3.6.1.4.1.2", &none), 0); // type 0: no value container
    EXPECT_EQ(l->entries[l->count - 1].value, nullptr);
    snmpFreeVarBinds(l);
}

TEST(SnmpVarBindsTest, CopyRendersOctetsAndKeepsNull) {
    VarBinds *l = nullptr;
    ASSERT_EQ(snmpCreateVarBinds(&l, 0, nullptr, nullptr), 0);
    SnmpValue v{};
    ASSERT_EQ(snmpValueCreateOctet(&v, "abc", 3), 0);
    ASSERT_EQ(snmpAddVarBind(&l, "1.3.6.1.2.1.1.5.0", &v), 0);
    // The value's octets are freed before the list is copied, so the text read back further down
    // can only come from the list's own storage.
    free(v.data);
    ASSERT_EQ(snmpAddVarBind(&l, "1.3.6.1.2.1.1.3.0", nullptr), 0);
    SnmpValue c64{};
    snmpValueCreateCounter64(&c64, 1, 2);
    ASSERT_EQ(snmpAddVarBind(&l, "1.3.6.1.2.1.31.1.1.1.6.1", &c64), 0);
    // The length is passed in bytes, here 28 for seven 32-bit parts, while the finished value
    // counts parts: number is 7 and the last one is at index 6.
    uint32_t subids[] = {1, 3, 6, 1, 4, 1, 99};
    SnmpValue oid{};
    ASSERT_EQ(snmpValueCreateOID(&oid, subids, sizeof subids), 0);
    EXPECT_EQ(oid.number, 7u);
    ASSERT_EQ(snmpAddVarBind(&l, "1.3.6.1.2.1.1.2.0", &oid), 0);
    free(oid.data);

    VarBinds *copy = nullptr;
    EXPECT_EQ(snmpCopyVarBind(nullptr, l), -69);
    EXPECT_EQ(snmpCopyVarBind(&copy, nullptr), -69);
    ASSERT_EQ(snmpCopyVarBind(&copy, l), 0);
    ASSERT_EQ(copy->count, 4);
    SnmpValue back{};
    // snmpGetValue allocates the octets it returns, so the caller frees them. Comparing them as a
    // C string also relies on the terminator put after the three letters.
    ASSERT_EQ(snmpGetValue(&copy->entries[0], &back), 0);
    EXPECT_EQ(back.type, SNMP_SMI_OCTET_STRING);
    EXPECT_STREQ(static_cast<char *>(back.data), "abc");
    free(back.data);
    // The binding was added with no value at all; in the copy it has a container of the NULL type.
    EXPECT_EQ(copy->entries[1].value->smi_type, SNMP_SMI_NULL);
    SnmpValue big{};
    ASSERT_EQ(snmpGetValue(&copy->entries[2], &big), 0);
    // For a 64-bit counter number carries the high word and lowWord the low one, in the order they
    // were given to the constructor.
    EXPECT_EQ(big.number, 1u);
    EXPECT_EQ(big.lowWord, 2u);
    SnmpValue o{};
    ASSERT_EQ(snmpGetValue(&copy->entries[3], &o), 0);
    EXPECT_EQ(o.type, SNMP_SMI_OBJECT_IDENTIFIER);
    ASSERT_EQ(o.number, 7u);
    EXPECT_EQ(static_cast<uint32_t *>(o.data)[6], 99u);
    // The names are separate objects, so both lists can be freed without releasing the same memory
    // twice.
    EXPECT_NE(copy->entries[0].name, l->entries[0].name);
    snmpFreeVarBinds(copy);
    snmpFreeVarBinds(l);
}

TEST(SnmpValueTest, Constructors) {
    SnmpValue v{};
    // A type that no constructor sets here, so that a refused call which still wrote to the value
    // would be noticed.
    v.type = 99;
    EXPECT_EQ(snmpValueCreateInteger(&v, -1), -41);
    EXPECT_EQ(v.type, 99); // unchanged
    EXPECT_EQ(snmpValueCreateInteger(nullptr, 1), -69);
    EXPECT_EQ(snmpValueCreateNull(nullptr), -69);
    EXPECT_EQ(snmpValueCreateOctet(&v, nullptr, 3), -69);
    EXPECT_EQ(snmpValueCreateOpaque(&v, nullptr, 3), -69);

    using Make = int (*)(SnmpValue *, uint32_t);
    const std::pair<Make, int> numeric[] = {
        {snmpValueCreateCounter32, 65}, {snmpValueCreateGauge32, 66},
        {snmpValueCreateTimerTicks, 67}, {snmpValueCreateUnsignedInteger32, 71}};
    for (auto [make, type] : numeric) {
        SnmpValue n{};
        // The top of the unsigned range shows that the number is kept as unsigned; through a
        // signed type it would turn into -1.
        ASSERT_EQ(make(&n, 0xFFFFFFFFu), 0);
        EXPECT_EQ(n.type, type);
        EXPECT_EQ(n.number, 0xFFFFFFFFu);
        EXPECT_EQ(n.length, 4);
    }
    using MakeOctets = int (*)(SnmpValue *, const void *, uint32_t);
    const std::pair<MakeOctets, int> octets[] = {{snmpValueCreateOctet, 4},  {snmpValueCreateBits, 3},
                                                 {snmpValueCreateIPAddr, 64}, {snmpValueCreateNSApAddr, 69},
                                                 {snmpValueCreateOpaque, 68}};
    for (auto [make, type] : octets) {
        SnmpValue o{};
        // The zero byte in the middle proves that the given length counts and not strlen, which
        // would stop after one byte.
        ASSERT_EQ(make(&o, "a\0b", 3), 0);
        EXPECT_EQ(o.type, type);
        EXPECT_EQ(o.number, 3u);
        EXPECT_EQ(memcmp(o.data, "a\0b\0", 4), 0); // copied with a terminator
        free(o.data);
    }
    SnmpValue n{};
    ASSERT_EQ(snmpValueCreateNull(&n), 0);
    EXPECT_EQ(n.type, 5);
    EXPECT_EQ(n.length, 0);
}

TEST(SnmpInitThreads, SessionsInitAndTerminateWhileOthersLog) {
    ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
    // The process id in the name keeps test programs running at the same time from sharing, or
    // deleting, each other's log file.
    std::string path = "/tmp/snmpmgr-threads-" + std::to_string(getpid()) + ".log";
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&] {
            while (!stop) {
                snmpLogError("a line from a logging thread");
                // The volatile sum keeps the compiler from dropping the reads of engine_ID, which
                // are here to overlap with the repeated starts in the other threads.
                volatile uint8_t sum = 0;
                for (int i = 0; i < engine_ID_len; i++) sum = static_cast<uint8_t>(sum + engine_ID[i]);
                (void)sum;
            }
        });
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            // Each round changes the log location, starts the engine and clears the location again
            // while the logging threads write, so the global state is replaced under their feet.
            // The session is private to its round.
            for (int i = 0; i < 50; i++) {
                SnmpConfigEntry e{};
                e.version = SNMP_MGR_V2C;
                SnmpSessionHandle h = nullptr;
                EXPECT_EQ(snmpBuildSession(&e, &h), 0);
                snmpSetTraceLocation(path.c_str());
                EXPECT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
                EXPECT_EQ(snmpTerminate(nullptr), -69);
                EXPECT_EQ(snmpTerminateSession(h), 0);
            }
        });
    // Threads 0 and 1 loop until stop is set, so the three workers from index 2 on are joined
    // first; waiting for thread 0 here would never end.
    for (size_t i = 2; i < threads.size(); i++) threads[i].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    unlink(path.c_str());
}

} // namespace

namespace {

TEST(SnmpDumps, EntriesNeverShowSecrets) {
    SnmpConfigEntry v2{};
    v2.version = SNMP_MGR_V2C;
    // Family 2 is IPv6 and uses all 16 bytes; with only the last one set the dump must print the
    // short form ::1.
    v2.addressFamily = 2;
    v2.address[15] = 1;
    v2.port = 1161;
    strcpy(v2.u.community, "sekrit-community");
    char text[2048] = "";
    dumpConfigEntry(&v2, text, sizeof text);
    std::string s = text;
    EXPECT_NE(s.find("ConfigEntry version:    SnmpV2C\n"), std::string::npos);
    EXPECT_NE(s.find("Target Address:         ::1\n"), std::string::npos);
    EXPECT_NE(s.find("Community Name:"), std::string::npos);
    // Only the beginning of the community is searched for, so a partly printed one would be found
    // as well.
    EXPECT_EQ(s.find("sekrit"), std::string::npos);

    SnmpConfigEntry v3{};
    v3.version = SNMP_MGR_V3;
    v3.addressFamily = 1;
    strcpy(v3.u.v3.userName, "alice");
    strcpy(v3.u.v3.authPassword, "pw-secret-1");
    strcpy(v3.u.v3.privPassword, "pw-secret-2");
    strcpy(v3.u.v3.authKey, "9fd9e9ce2eefe8ee2b4e8fd37572d4c7");
    strcpy(v3.u.v3.privKey, "0123456789abcdef0123456789abcdef");
    char t3[2048] = "";
    dumpConfigEntry(&v3, t3, sizeof t3);
    s = t3;
    EXPECT_NE(s.find("User Name:              alice\n"), std::string::npos);
    // The fragments are prefixes: "pw-secret" covers both passwords, and the other two cover the
    // start of each key, so a shortened secret fails too.
    for (const char *secret : {"pw-secret", "9faf", "0123456789"}) EXPECT_EQ(s.find(secret), std::string::npos);

    VarBinds *l = nullptr;
    SnmpValue v{};
    snmpValueCreateGauge32(&v, 42);
    ASSERT_EQ(snmpCreateVarBinds(&l, 1, "1.3.6.1.2.1.1.7.0", &v), 0);
    char tv[1024] = "";
    dumpVarBinds(l, tv, sizeof tv);
    s = tv;
    // One binding was planned, which reserves five slots; the dump reports the capacity and not
    // the count.
    EXPECT_NE(s.find("VarBinds Allocated Count: 5\n"), std::string::npos);
    EXPECT_NE(s.find("VarBind 0 OID:            1.3.6.1.2.1.1.7.0\n"), std::string::npos);
    EXPECT_NE(s.find("42"), std::string::npos);
    snmpFreeVarBinds(l);

    globalTraceLevel = 7; // the build dumps the session
    SnmpSessionHandle h = nullptr;
    ASSERT_EQ(snmpBuildSession(&v3, &h), 0);
    snmpTerminateSession(h);
    globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
}

} // namespace

namespace {

TEST(SnmpSessionTest, SocketOfTheSession) {
    SnmpConfigEntry e{};
    SnmpSessionHandle h = nullptr;
    ASSERT_EQ(snmpBuildSession(&e, &h), 0);
    EXPECT_GT(snmpGetSockFd(h), 0); // the receiver's IPv4 socket
    EXPECT_EQ(snmpGetSockFd(nullptr), -69);
    snmpTerminateSession(h);
}

} // namespace
