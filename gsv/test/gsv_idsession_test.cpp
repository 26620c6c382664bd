// Tests of received session tokens: registration in every sign mode, replays, expiry, the
// refusals of damaged or forged tokens (each audited, none registered), another identity
// under a registered id, and the SQL attachment up to its size limit.
#include "gsv_idkeys.h"
#include "gsv_idmanager.h"

#include "cry.h"
#include "gsv.h"

#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Id = GSV_IdentityData;

// Gives an empty string when the text does not decode, so a caller cannot tell a failure from an
// empty result. The string is built from the size n, which keeps a NUL byte inside the decoded
// text. The decoder's buffer belongs to the caller and is freed here.
std::string decode(const std::string &b64) {
    size_t n = 0;
    unsigned char *raw = SVC1_Decode64(b64.c_str(), &n);
    if (!raw) return {};
    std::string out(reinterpret_cast<char *>(raw), n);
    free(raw);
    return out;
}

// The size goes to the encoder with the data, because the tests also encode text with a NUL byte
// inside it. The returned buffer is a C string owned by the caller, copied and then freed.
std::string encode(const std::string &text) {
    char *b64 = SVC1_Encode64(text.data(), text.size());
    std::string out(b64);
    free(b64);
    return out;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The key files are made once for the suite, while the manager, the audit file and the sign mode
// are set up anew for each test. A test therefore starts with an empty registry and can compare
// exact numbers of registered identities and audit lines.
class GsvSessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/gsv_session_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Each stream is a temporary that is closed at the end of its statement, so the key is on
        // disk before anything reads it.
        std::ofstream(dir_ + "/gmac.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        std::ofstream(dir_ + "/mac.key") << "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
        // The RSA key file handed to the manager is the PEM text without its BEGIN and END lines.
        // The -- ends grep's options, as the pattern itself starts with dashes. The && makes a
        // failure of openssl show in the status that is checked.
        ASSERT_EQ(system(("openssl genrsa -traditional -out " + dir_ + "/rsa.pem 2048 2>/dev/null && grep -v -- ----- " +
                          dir_ + "/rsa.pem > " + dir_ + "/rsa.txt")
                             .c_str()),
                  0);
    }
    static void TearDownTestSuite() { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    // The key and audit paths are in the environment before the manager is made, so they are in
    // place whether it reads them when constructed or at first use.
    void SetUp() override {
        setenv("CRY_GMAC_KEY_FILE", (dir_ + "/gmac.key").c_str(), 1);
        setenv("CRY_MAC_KEY_FILE", (dir_ + "/mac.key").c_str(), 1);
        setenv("GSV_IM_KEY_FILE", (dir_ + "/rsa.txt").c_str(), 1);
        // The file name ends in the test's name, so the counts of auditLines do not include
        // records of another test of the suite.
        audit_ = dir_ + "/audit." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        setenv("AUDIT_LOG_FILE", audit_.c_str(), 1);
        GSV_SetAuditBypass(0);
        GSV_Set_DefaultCodepage();
        // GSV_SignMode is a global that the tests assign freely, so its value is kept here for
        // TearDown to put back.
        savedMode_ = GSV_SignMode;
        manager_ = std::make_unique<GSV_IdentificationManager>();
    }
    // The manager goes first, while its sign mode and the paths in the environment are still those
    // it worked with.
    void TearDown() override {
        manager_.reset();
        // The sign mode is the process's: the process-wide manager signs in it after this test.
        GSV_SignMode = savedMode_;
        for (const char *v : {"CRY_GMAC_KEY_FILE", "CRY_MAC_KEY_FILE", "GSV_IM_KEY_FILE", "AUDIT_LOG_FILE"}) unsetenv(v);
    }
    int savedMode_ = 1;
    // Expects the token to be made, and returns an empty string if none was. EXPECT is used
    // because the ASSERT macros return without a value and do not compile in a function that
    // returns a string. The token buffer belongs to the caller and is freed after the copy.
    std::string token(Id &d) {
        char *t = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(manager_->generateEntitySessionToken(&d, &t, &length), GSV_IM_SUCCESS);
        std::string out(t ? t : "");
        free(t);
        return out;
    }
    // Returns the status and leaves its checking to the test. Expiry is enforced unless the caller
    // passes 0 for enforce, and id may stay null when the transaction id is of no interest.
    int reg(const std::string &t, int64_t *id = nullptr, int enforce = 1) {
        return manager_->registerEntityBySession(t.c_str(), static_cast<int>(t.size()), enforce, id);
    }
    // The decoded text with its body signed again by MAC and its INTEGRITY set to tail.
    static std::string resign(const std::string &text, const std::string &mode = "MAC") {
        // The body starts at the parenthesis after the first colon and ends before the last
        // INTEGRITY. In {"QVX-USER":(...),"INTEGRITY":(...)} the colon is at 11, so with the
        // INTEGRITY comma at 200 the body is the 188 bytes from 12 to 199. The tag lies before it
        // and is not covered by the code. Searching for INTEGRITY from the end keeps the same word
        // inside a body from being taken for it.
        size_t open = text.find(":(");
        size_t close = text.rfind(",\"INTEGRITY\":(");
        std::string body = text.substr(open + 1, close - open - 1);
        char buffer[4096];
        // The length goes in as the room in the buffer and comes back as the size of the code
        // written there.
        int length = sizeof buffer;
        EXPECT_EQ(CRY_CreateMessageAuthCode(body.data(), static_cast<int>(body.size()), buffer, &length), 0);
        // The comma before the closing parenthesis is part of the form. The mode text is written
        // as given, so a test can name a mode that does not exist over a code that is right.
        return text.substr(0, close) + ",\"INTEGRITY\":(\"MODE\":\"" + mode + "\",\"CREDENTIAL\":\"" +
               std::string(buffer, static_cast<size_t>(length)) + "\",)}";
    }
    // An id of 0 leaves the choice of the transaction id to registerEntity, which returns it; a
    // token registered directly needs a positive one. The length 0 given to setDataParm goes with
    // a NUL-terminated value.
    static std::unique_ptr<Id> user(const char *name, int64_t id) {
        auto u = std::make_unique<Id>();
        u->setEntityType(GSV_IM_Entity_USER, 0);
        u->setDataParm(GSV_IM_DataParm_EntityName, name, 0, 1);
        u->setDataParm(GSV_IM_DataParm_HostSrcTgt, "host1", 0, 1);
        u->setTransactionID(id);
        return u;
    }
    // The permit comes back unsigned. To travel in a token it is signed with
    // generatePermissionAuthSignature, given its expiration and then added to an entity, in that
    // order in these tests. The authorization checks look it up by operation type 3 and the target
    // "hub1".
    static std::unique_ptr<Id> permit(const char *object) {
        auto p = std::make_unique<Id>();
        p->setEntityType(GSV_IM_Entity_PERMISSION, 0);
        p->setDataParm(GSV_IM_DataParm_OperType, "TAKEACTION", 0, 1);
        p->setDataParm(GSV_IM_DataParm_Operation, "ExecAction", 0, 1);
        p->setDataParm(GSV_IM_DataParm_ObjType, "Cmd", 0, 1);
        p->setDataParm(GSV_IM_DataParm_Object, object, 0, 1);
        p->setDataParm(GSV_IM_DataParm_NameSrcTgt, "hub1", 0, 1);
        return p;
    }
    // Opens the file again at each call, so it sees the records written since the last one. A file
    // that does not exist yet counts as no lines.
    size_t auditLines() {
        std::ifstream in(audit_);
        size_t n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    // Shared by the tests of the suite: written once in SetUpTestSuite and then only read.
    static inline std::string dir_;
    std::string audit_;
    std::unique_ptr<GSV_IdentificationManager> manager_;
};

TEST_F(GsvSessions, EveryTypeRegistersInEverySignModeUnderItsOwnId) {
    for (int mode : {1, 2, 3}) {
        GSV_SignMode = mode;
        // The mode is added to each base id, which gives nine different transactions, for instance
        // ...02, ...03 and ...04 for the users. The ids are wider than 32 bits, so a cut to an int
        // on the way through the token would show.
        auto u = user("bob", 0x1234567800000001LL + mode);
        auto e = std::make_unique<Id>();
        e->setEntityType(GSV_IM_Entity_ENTITY, 0);
        e->setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
        e->setDataParm(GSV_IM_DataParm_Domain, "dom", 0, 1);
        e->setTransactionID(0x1234567800000010LL + mode);
        auto p = permit("0123abcd");
        // The permit is signed and dated before it is added, because the token is to carry its
        // signature and its expiry.
        ASSERT_EQ(manager_->generatePermissionAuthSignature(p.get()), GSV_IM_SUCCESS);
        p->setExpiration();
        ASSERT_EQ(e->addPermission(p.get()), GSV_IM_SUCCESS);
        auto i = std::make_unique<Id>();
        i->setEntityType(GSV_IM_Entity_INTEGRITY, 0);
        i->setDataParm(GSV_IM_DataParm_EntityName, "integrity", 0, 1);
        i->setTransactionID(0x1234567800000020LL + mode);
        for (Id *d : {u.get(), e.get(), i.get()}) {
            int64_t sent = 0, got = 0;
            d->getTransactionID(&sent);
            // sent is the id put in the identity, got the one the registration read out of the
            // token; comparing them shows the id survived the trip.
            ASSERT_EQ(reg(token(*d), &got), GSV_IM_SUCCESS) << mode << " " << d->getEntityTypeText();
            EXPECT_EQ(got, sent);
            // The lookup hands out a copy that the caller owns, hence the delete at the end of the
            // loop body.
            Id *copy = nullptr;
            ASSERT_EQ(manager_->getEntityByTransaction(got, &copy), GSV_IM_SUCCESS);
            EXPECT_EQ(copy->getEntityType(), d->getEntityType());
            // Compares two truth values: the name is "bob" exactly when the identity sent was the
            // user, so one line covers the three types.
            EXPECT_EQ(copy->compareDataParm(GSV_IM_DataParm_EntityName, "bob", 3) == 0, d == u.get());
            EXPECT_TRUE(copy->queryState(GSV_IM_STATE_SESSION_REGISTERED));
            // The state tells which signature the token was verified by: 1 stands for GCM, 2 for
            // KEY and 3 for MAC.
            EXPECT_TRUE(copy->queryState(mode == 1 ? GSV_IM_STATE_SIGNED_GCM
                                         : mode == 2 ? GSV_IM_STATE_SIGNED_KEY
                                                     : GSV_IM_STATE_SIGNED_MAC));
            EXPECT_EQ(copy->getPermissionCount(), d == e.get() ? 1u : 0u);
            delete copy;
        }
        int64_t eid = 0;
        e->getTransactionID(&eid);
        GSV_IM_PermitObj_Info *info = nullptr;
        // Asks the registry by transaction id for the permit that came in with the entity's token.
        // On success info points to a block the caller frees.
        ASSERT_EQ(manager_->checkPermissionAuthorization(eid, 3, "hub1", &info), GSV_IM_PERMIT_AUTHORIZED) << mode;
        EXPECT_STREQ(info->object, "0123abcd");
        free(info);
        // The same id, type and target asked a second time are not authorized, so a caller must
        // not expect the first answer to repeat.
        EXPECT_NE(manager_->checkPermissionAuthorization(eid, 3, "hub1", nullptr), GSV_IM_PERMIT_AUTHORIZED);
    }
    // Audit row 23 for each registration by session.
    EXPECT_GE(auditLines(), 9u);
}

// Follows one token through its life: registered once, replayed once, then deregistered twice,
// with a replay tried after each deregistration.
TEST_F(GsvSessions, ReplaysRaiseTheCountOrMeetAPendingDeregistration) {
    GSV_SignMode = 3;
    auto u = user("bob", 4242);
    std::string t = token(*u);
    int64_t id = 0;
    ASSERT_EQ(reg(t, &id), GSV_IM_SUCCESS);
    // Cleared so that the 4242 below must come from the replay, which reports the id even though
    // its status is not success.
    id = 0;
    EXPECT_EQ(reg(t, &id), GSV_IM_ALREADY_REGISTERED);
    EXPECT_EQ(id, 4242);
    // The replay adds a use of the identity and not a second identity, so the number registered
    // stays 1.
    EXPECT_EQ(manager_->registeredCount(), 1);
    // Two registrations are open, so the first deregistration leaves one and is only noted as
    // pending. From then on a replay is refused and cannot add a new use.
    EXPECT_EQ(manager_->deregisterEntity(4242), GSV_IM_DEREGISTER_DELAYED);
    EXPECT_EQ(reg(t), GSV_IM_TOKEN_WRONG_STATE);
    EXPECT_EQ(manager_->deregisterEntity(4242), GSV_IM_SUCCESS);
    // Still registered until it expires, and a replay of its token is refused.
    EXPECT_EQ(manager_->registeredCount(), 1);
    // The refusal must leave exactly one audit record.
    size_t before = auditLines();
    EXPECT_EQ(reg(t), GSV_IM_TOKEN_WRONG_STATE);
    EXPECT_EQ(auditLines(), before + 1);
    EXPECT_EQ(manager_->registeredCount(), 1);
}

// The tokens here are properly signed by the same manager, so a refusal can come only from the
// registry comparing the new identity with the one it holds.
TEST_F(GsvSessions, AnotherIdentityUnderARegisteredIdIsRefused) {
    GSV_SignMode = 1;
    // Registered with id 0, so the registry picks the id, which the other identities then claim in
    // their tokens.
    auto alice = user("alice", 0);
    int64_t id = 0;
    ASSERT_EQ(manager_->registerEntity(alice.get(), &id), GSV_IM_SUCCESS);
    // Authorization is asked by transaction id alone, so an identity admitted under this id would
    // also get at the permit.
    auto p = permit("0123");
    ASSERT_EQ(manager_->addPermissionToEntity(id, p.get()), GSV_IM_SUCCESS);
    // Another name, another host, and the same name in other letters: each difference by itself is
    // enough, and names are compared with their case.
    struct {
        const char *name, *host;
    } others[] = {{"mallory", "host1"}, {"alice", "host2"}, {"ALICE", "host1"}};
    for (auto &o : others) {
        auto m = user(o.name, id);
        m->setDataParm(GSV_IM_DataParm_HostSrcTgt, o.host, 0, 1);
        size_t before = auditLines();
        int64_t got = 0;
        EXPECT_EQ(reg(token(*m), &got), GSV_IM_REGISTRY_ADD_FAILED) << o.name << o.host;
        // A refused registration leaves the caller's id as it was.
        EXPECT_EQ(got, 0);
        EXPECT_EQ(auditLines(), before + 1);
    }
    // The same identity's token (the registered object's own) is another registration.
    auto same = user("alice", id);
    EXPECT_EQ(reg(token(*same)), GSV_IM_ALREADY_REGISTERED);
    // One use came from registerEntity and one from the token, so it takes two deregistrations.
    // The identity was first registered directly, and the second call removes it at once, whereas
    // one registered by token stays until it expires.
    EXPECT_EQ(manager_->deregisterEntity(id), GSV_IM_DEREGISTER_DELAYED);
    EXPECT_EQ(manager_->deregisterEntity(id), GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->registeredCount(), 0);
}

TEST_F(GsvSessions, ExpiryIsEnforcedUnlessWaived) {
    GSV_SignMode = 3;
    auto i = std::make_unique<Id>();
    i->setEntityType(GSV_IM_Entity_INTEGRITY, 0);
    i->setDataParm(GSV_IM_DataParm_EntityName, "old", 0, 1);
    // A negative interval puts the expiry stamp before the present, so the token has expired when
    // it is made.
    i->setExpireInterval(-120);
    i->setTransactionID(99);
    std::string t = token(*i);
    // A second expired token under another id. The first gets registered below by the waiver, and
    // from then on a replay of it could no longer show the expiry check.
    i->setTransactionID(98);
    std::string t98 = token(*i);
    size_t before = auditLines();
    EXPECT_EQ(reg(t), GSV_IM_TOKEN_EXPIRED);
    EXPECT_GT(auditLines(), before);
    EXPECT_EQ(manager_->registeredCount(), 0);
    // Registered without enforcement, it lives for the default minute.
    EXPECT_EQ(reg(t, nullptr, 0), GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->registeredCount(), 1);
    // The waiver held for that one call: with enforcement back at its default the other token is
    // refused.
    EXPECT_EQ(reg(t98), GSV_IM_TOKEN_EXPIRED);
    // The compatibility mode belongs to the manager and overrides enforcement, although the call
    // still asks for it.
    manager_->setCompatibilityMode(GSV_IM_COMPAT_EXPIRY_BYPASS);
    EXPECT_EQ(reg(t98), GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->registeredCount(), 2);

    // A USER token carries its expiry; one without it counts as expired.
    auto u = user("bob", 100);
    std::string text = decode(token(*u));
    ASSERT_NE(text.find("\"EXP-GMT\":\""), std::string::npos);
    // A new manager has neither the bypass nor the registrations of the old one. The reset
    // destroys the old one before the new one is made, so the two never exist together.
    manager_.reset();
    manager_ = std::make_unique<GSV_IdentificationManager>();
    EXPECT_EQ(reg(encode(text)), GSV_IM_SUCCESS);
    std::string stripped = std::regex_replace(text, std::regex("\"EXP-GMT\":\"[0-9]+\","), "");
    // Transaction 100 is registered by now, so the token without a stamp gets the id 101; under
    // the old id it would meet the registry instead of the expiry check. The body has changed and
    // has to be signed again, or the signature would be what fails.
    std::string other = std::regex_replace(stripped, std::regex("\"TRANSACTION-ID\":\"100\""), "\"TRANSACTION-ID\":\"101\"");
    EXPECT_EQ(reg(encode(resign(other))), GSV_IM_TOKEN_EXPIRED);
}

// Each damage is made on a good MAC token, at the decoded text or at its Base64, and is tied to
// the status it must give. A damaged body is signed again where the status wanted is not that of a
// failed signature.
TEST_F(GsvSessions, DamagedAndForgedTokensAreRefusedAuditedAndNotRegistered) {
    GSV_SignMode = 3;
    auto u = user("bob", 555);
    std::string good = token(*u);
    std::string text = decode(good);
    std::string changed = text;
    // "bob" becomes "cob": the format stays whole and only the signature can notice it.
    changed[changed.find("bob")] = 'c';
    std::string permitToken = text;
    // The 8 is the length of "QVX-USER". The new tag may be longer, as nothing in the token
    // depends on its position.
    permitToken.replace(permitToken.find("QVX-USER"), 8, "QVX-PERMISSION");
    std::string unknown = text;
    unknown.replace(unknown.find("QVX-USER"), 8, "QVX-OTHER");
    std::string noIntegrity = text.substr(0, text.rfind(",\"INTEGRITY\"")) + "}";
    std::string noMode = std::regex_replace(text, std::regex("\"MODE\":\"MAC\","), "");
    std::string noCredential = std::regex_replace(text, std::regex("\"CREDENTIAL\":\"[^\"]*\","), "");
    std::string notArray = text.substr(0, text.rfind(",\"INTEGRITY\"")) + ",\"INTEGRITY\":\"x\"}";
    // Drops the first and the last character of the text, which are the braces.
    std::string noBraces = text.substr(1, text.size() - 2);
    // Of the two cut tokens, the first loses 3 characters, so its length is no multiple of four
    // and the decoding fails. The second keeps size / 8 * 4 characters, whole groups of four: 400
    // leaves 200. That decodes, and the reader then finds text that breaks off.
    struct {
        const char *what;
        std::string b64;
        int status;
        // Whether the refusal writes an audit record. In this table the failures to decode, the
        // empty token and an INTEGRITY that is absent, lacks its MODE or is no array write none.
        bool audited;
    } cases[] = {
        {"changed body byte", encode(changed), 2032, true},
        {"cut", good.substr(0, good.size() - 3), 2024, false},
        {"cut at a group", good.substr(0, good.size() / 8 * 4), 2027, true},
        {"not Base64", "!!!!" + good.substr(4), 2024, false},
        {"empty", "", 2006, false},
        {"QVX-PERMISSION", encode(resign(permitToken)), 2026, true},
        {"unknown id", encode(resign(unknown)), 2026, true},
        {"no INTEGRITY", encode(noIntegrity), 2042, false},
        {"no MODE", encode(noMode), 2043, false},
        {"INTEGRITY not an array", encode(notArray), 2044, false},
        {"no CREDENTIAL", encode(noCredential), 2028, true},
        {"no braces", encode(noBraces), 2027, true},
    };
    for (auto &c : cases) {
        size_t before = auditLines();
        int64_t id = 0;
        EXPECT_EQ(reg(c.b64, &id), c.status) << c.what;
        EXPECT_EQ(id, 0) << c.what;
        EXPECT_EQ(manager_->registeredCount(), 0) << c.what;
        // Counted before the extraction below, so whatever that call may write stays outside the
        // comparison.
        EXPECT_EQ(auditLines(), before + (c.audited ? 1 : 0)) << c.what;
        int64_t tid = 0;
        // Extraction reads a token by the same rules and gives the same statuses, with one
        // difference: it is passed no length, so the empty token is malformed to it (2027) where
        // registration reports 2006.
        EXPECT_EQ(manager_->extractTransactionFromSession(c.b64.c_str(), &tid), c.status == 2006 ? 2027 : c.status)
            << c.what;
    }
    // A null token is refused even with a length that claims ten bytes.
    EXPECT_EQ(manager_->registerEntityBySession(nullptr, 10, 1, nullptr), GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(manager_->extractTransactionFromSession(nullptr, nullptr), GSV_IM_REQUIRED_INPUT);
    int64_t tid = 0;
    // Reading the id out of a good token registers nothing, as the count after it shows.
    EXPECT_EQ(manager_->extractTransactionFromSession(good.c_str(), &tid), GSV_IM_SUCCESS);
    EXPECT_EQ(tid, 555);
    EXPECT_EQ(manager_->registeredCount(), 0);
    // No audit record names the token.
    std::string records = slurp(audit_);
    // The first 40 characters of the Base64 text stand for the encoded token and "QVX-" for the
    // decoded one, so neither form may appear in a record.
    EXPECT_EQ(records.find(good.substr(0, 40)), std::string::npos);
    EXPECT_EQ(records.find("QVX-"), std::string::npos);
}

// A validly signed token whose transaction id is no positive number in range, or whose
// expiry stamp is no time, is refused as malformed (2027), audited, and nothing registers.
TEST_F(GsvSessions, HostileTransactionIdsAndStampsAreRefusedAsMalformed) {
    GSV_SignMode = 3;
    auto u = user("bob", 555);
    const std::string text = decode(token(*u));
    const std::regex idField("\"TRANSACTION-ID\":\"555\"");
    const std::regex stampField("\"EXP-GMT\":\"[0-9]+\"");
    // regex_replace returns its input unchanged when nothing matches. Without these two checks a
    // change in the format would leave the cases below working on the valid token.
    ASSERT_TRUE(std::regex_search(text, idField)) << text;
    ASSERT_TRUE(std::regex_search(text, stampField)) << text;
    // The changed body is signed again, so the signature holds and the refusal has to come from
    // reading the field.
    auto withId = [&](const std::string &v) {
        return encode(resign(std::regex_replace(text, idField, "\"TRANSACTION-ID\":\"" + v + "\"")));
    };
    auto withStamp = [&](const std::string &v) {
        return encode(resign(std::regex_replace(text, stampField, "\"EXP-GMT\":\"" + v + "\"")));
    };
    // A stamp has 16 digits: one for the century, two each for year, month, day, hour, minute and
    // second, and three for the fraction. A century digit 1 means 20xx and 2 means 21xx, so
    // 1280229120000000 is noon of 2028-02-29. 2000229120000000 would be February 29 of 2100, which
    // is no leap year, as 100 divides it and 400 does not. The ids take the edges: 0, below 0, one
    // above INT64_MAX, and text a lenient number parser would accept in part.
    struct {
        const char *what;
        std::string b64;
    } cases[] = {
        {"id 0", withId("0")},
        {"id -1", withId("-1")},
        {"id -9223372036854775808", withId("-9223372036854775808")},
        {"id not a number", withId("abc")},
        {"id with a tail", withId("12x")},
        {"id with a sign", withId("+12")},
        {"id empty", withId("")},
        {"no id", encode(resign(std::regex_replace(text, std::regex("\"TRANSACTION-ID\":\"555\","), "")))},
        {"id above INT64_MAX", withId("9223372036854775808")},
        {"id of 30 digits", withId("123456789012345678901234567890")},
        {"month 99", withStamp("1269901120000000")},
        {"month 00", withStamp("1260001120000000")},
        {"day 32", withStamp("1260132120000000")},
        {"February 30", withStamp("1260230120000000")},
        {"February 29 outside a leap year", withStamp("1270229120000000")},
        {"February 29 of 2100", withStamp("2000229120000000")},
        {"hour 24", withStamp("1261231240000000")},
        {"minute 60", withStamp("1261231236000000")},
        {"second 61", withStamp("1261231235961000")},
        {"15 digits", withStamp("126123123595900")},
        {"17 digits", withStamp("12612312359590000")},
        {"letters", withStamp("12612312359x9000")},
    };
    for (auto &c : cases) {
        size_t before = auditLines();
        int64_t id = 0;
        EXPECT_EQ(reg(c.b64, &id), GSV_IM_TOKEN_FORMAT) << c.what;
        EXPECT_EQ(id, 0) << c.what;
        EXPECT_EQ(manager_->registeredCount(), 0) << c.what;
        EXPECT_EQ(auditLines(), before + 1) << c.what;
        // Starts at 7, a value none of the tokens carries, to show that a refused extraction does
        // not write to its output.
        int64_t tid = 7;
        EXPECT_EQ(manager_->extractTransactionFromSession(c.b64.c_str(), &tid), GSV_IM_TOKEN_FORMAT) << c.what;
        EXPECT_EQ(tid, 7) << c.what;
    }
    // The largest id, and a leap day, still read.
    int64_t id = 0;
    // The accepted values next to the refused ones: INT64_MAX itself, one less than the refused
    // 9223372036854775808, and February 29 in a year that has one. The refusals above registered
    // nothing, so both ids are still free.
    EXPECT_EQ(reg(withId("9223372036854775807"), &id), GSV_IM_SUCCESS);
    EXPECT_EQ(id, INT64_MAX);
    EXPECT_EQ(reg(withStamp("1280229120000000"), &id), GSV_IM_SUCCESS); // 2028-02-29

    // A permit's stamp is read the same way: month 99 refuses the whole token.
    auto e = std::make_unique<Id>();
    e->setEntityType(GSV_IM_Entity_ENTITY, 0);
    e->setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
    e->setDataParm(GSV_IM_DataParm_Domain, "dom", 0, 1);
    e->setTransactionID(777);
    auto p = permit("0123abcd");
    ASSERT_EQ(manager_->generatePermissionAuthSignature(p.get()), GSV_IM_SUCCESS);
    p->setExpiration();
    ASSERT_EQ(e->addPermission(p.get()), GSV_IM_SUCCESS);
    const std::string authorization = decode(token(*e));
    ASSERT_NE(authorization.find("\"PERMISSIONS\""), std::string::npos) << authorization;
    // Two different positions prove that there are at least two stamps in the token, the permit's
    // and the entity's own.
    ASSERT_LT(authorization.find("\"EXP-GMT\""), authorization.rfind("\"EXP-GMT\"")) << authorization;
    // Only the first stamp is replaced, which leaves the later one valid.
    const std::string badPermit = std::regex_replace(authorization, stampField, "\"EXP-GMT\":\"1269901120000000\"",
                                                     std::regex_constants::format_first_only);
    size_t before = auditLines();
    EXPECT_EQ(reg(encode(resign(badPermit)), &id), GSV_IM_TOKEN_FORMAT);
    EXPECT_EQ(auditLines(), before + 1);
    // The counterpart: the same token signed again without the change registers. This shows that
    // the stamp caused the refusal, and that the refusal had not taken transaction 777.
    EXPECT_EQ(reg(encode(resign(authorization)), &id), GSV_IM_SUCCESS);
    EXPECT_EQ(id, 777);
}

TEST_F(GsvSessions, ReaderToleratesCaseBlanksAndTheModeTheTokenNames) {
    GSV_SignMode = 3;
    auto u = user("bob", 777);
    std::string text = decode(token(*u));
    // Lower-case names and blanks after a colon in the body, blanks and line ends around the
    // braces.
    std::string loose = std::regex_replace(text, std::regex("\"NAME\":"), "\"name\":  ");
    loose = std::regex_replace(loose, std::regex("\"HOST\":"), "\"Host\":\t");
    loose = " \t" + resign(loose) + "\r\n";
    // parseSessionToken fills an identity and does not consult the registry, so one token can be
    // parsed repeatedly here without counting as a replay.
    Id parsed;
    ASSERT_EQ(manager_->parseSessionToken(encode(loose).c_str(), &parsed), GSV_IM_SUCCESS);
    EXPECT_EQ(parsed.compareDataParm(GSV_IM_DataParm_EntityName, "bob", 3), 0);
    EXPECT_EQ(parsed.compareDataParm(GSV_IM_DataParm_HostSrcTgt, "host1", 5), 0);
    // Text around the braces is no part of a token.
    Id junk;
    EXPECT_EQ(manager_->parseSessionToken(encode("junk " + resign(text)).c_str(), &junk), GSV_IM_TOKEN_FORMAT);
    // A MAC token verifies as MAC while the process signs by GCM; a mode text that is none of
    // the three whole texts refuses the token in any mode.
    GSV_SignMode = 1;
    Id asMac;
    EXPECT_EQ(manager_->parseSessionToken(encode(text).c_str(), &asMac), GSV_IM_SUCCESS);
    // The state comes from the MODE in the token and not from the process's sign mode, which is 1
    // at this point.
    EXPECT_TRUE(asMac.queryState(GSV_IM_STATE_SIGNED_MAC));
    // Shorter pieces of "MAC", a longer text, lower case and an empty one: the mode is compared
    // whole and with its case, unlike the names of the fields. The code itself is right each time,
    // so only the mode text can cause the refusal.
    for (int signMode : {1, 3})
        for (const char *mode : {"XYZ", "MA", "M", "MACX", "mac", ""}) {
            GSV_SignMode = signMode;
            Id unknownMode;
            EXPECT_EQ(manager_->parseSessionToken(encode(resign(text, mode)).c_str(), &unknownMode),
                      GSV_IM_INTEGRITY_NO_MODE)
                << mode << " " << signMode;
        }
}

// A permit has a signature of its own inside the body of the token. One bad permit costs the
// entity that permit, and not its registration.
TEST_F(GsvSessions, APermitFailingItsSignatureIsDropped) {
    GSV_SignMode = 3;
    auto e = std::make_unique<Id>();
    e->setEntityType(GSV_IM_Entity_ENTITY, 0);
    e->setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
    e->setTransactionID(888);
    for (const char *object : {"first", "second"}) {
        auto p = permit(object);
        ASSERT_EQ(manager_->generatePermissionAuthSignature(p.get()), GSV_IM_SUCCESS);
        p->setExpiration();
        ASSERT_EQ(e->addPermission(p.get()), GSV_IM_SUCCESS);
    }
    std::string text = decode(token(*e));
    std::string forged = text;
    // The 14 is the length of "OBJ":"second" with its quotes. The body is then signed again as a
    // whole, so the change is visible only to the permit's own signature.
    forged.replace(forged.find("\"OBJ\":\"second\""), 14, "\"OBJ\":\"secont\"");
    ASSERT_EQ(reg(encode(resign(forged))), GSV_IM_SUCCESS);
    Id *copy = nullptr;
    ASSERT_EQ(manager_->getEntityByTransaction(888, &copy), GSV_IM_SUCCESS);
    // One permit of the two is left, and the next check makes sure that it is the untouched one.
    ASSERT_EQ(copy->getPermissionCount(), 1u);
    EXPECT_EQ(copy->getFirstPermission()->compareDataParm(GSV_IM_DataParm_Object, "first", 5), 0);
    delete copy;
}

// A permit for an object of no stated type keeps its object in the token: the receiver
// verifies it and authorizes that object only.
TEST_F(GsvSessions, APermitWithAnObjectOfNoTypeTravelsWithItsObject) {
    GSV_SignMode = 3;
    auto e = std::make_unique<Id>();
    e->setEntityType(GSV_IM_Entity_ENTITY, 0);
    e->setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
    e->setTransactionID(889);
    // Built by hand because permit() sets an object type, and this permit must have none.
    auto p = std::make_unique<Id>();
    p->setEntityType(GSV_IM_Entity_PERMISSION, 0);
    p->setDataParm(GSV_IM_DataParm_OperType, "TAKEACTION", 0, 1);
    p->setDataParm(GSV_IM_DataParm_Operation, "ExecAction", 0, 1);
    p->setDataParm(GSV_IM_DataParm_Object, "only-this", 0, 1);
    p->setDataParm(GSV_IM_DataParm_NameSrcTgt, "hub1", 0, 1);
    ASSERT_EQ(manager_->generatePermissionAuthSignature(p.get()), GSV_IM_SUCCESS);
    p->setExpiration();
    ASSERT_EQ(e->addPermission(p.get()), GSV_IM_SUCCESS);
    std::string text = decode(token(*e));
    EXPECT_NE(text.find("\"OBJ\":\"only-this\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"OBJ-TYPE\""), std::string::npos) << text;
    // The new manager plays the receiving side: it knows nothing of the permit except what the
    // token text carries.
    manager_.reset();
    manager_ = std::make_unique<GSV_IdentificationManager>();
    ASSERT_EQ(reg(encode(text)), GSV_IM_SUCCESS);
    Id *copy = nullptr;
    ASSERT_EQ(manager_->getEntityByTransaction(889, &copy), GSV_IM_SUCCESS);
    ASSERT_EQ(copy->getPermissionCount(), 1u) << "the permit verifies on the receiving side";
    EXPECT_EQ(copy->getFirstPermission()->compareDataParm(GSV_IM_DataParm_Object, "only-this", 9), 0);
    delete copy;
    GSV_IM_PermitObj_Info *info = nullptr;
    ASSERT_EQ(manager_->checkPermissionAuthorization(889, 3, "hub1", &info), GSV_IM_PERMIT_AUTHORIZED);
    EXPECT_STREQ(info->object, "only-this");
    free(info);
}

// Compares the whole statement where the token can be foreseen, and only its beginning elsewhere.
// The size limit is then tried on both sides of its edge.
TEST_F(GsvSessions, SqlGetsTheTokenClauseUpToItsSizeLimit) {
    GSV_SignMode = 3;
    auto u = user("bob", 0);
    int64_t id = 0;
    ASSERT_EQ(manager_->registerEntity(u.get(), &id), GSV_IM_SUCCESS);
    // Copies the statement out and frees it. The length starts at -1, so a call that returns text
    // without setting it fails the comparison. When no text comes back, *out keeps its value,
    // which the check after the refusals relies on.
    auto attach = [&](const std::string &sql, int scope, std::string *out) {
        char *o = nullptr;
        int32_t n = -1;
        int rc = manager_->updateSQLwithSession(id, sql.c_str(), &o, &n, scope);
        if (o) {
            *out = o;
            EXPECT_EQ(static_cast<size_t>(n), out->size());
            free(o);
        }
        return rc;
    };
    // The token's expiry is stamped to the second: the clause is made from a token generated
    // just before the SQL's, and made again should a second have begun in between.
    std::string expectedToken;
    uint32_t tokenLength = 0;
    // Tries up to five times and returns true at the first match. A refused statement ends it at
    // once with false; five mismatches report the last pair of texts. expectedToken and
    // tokenLength keep the last token for the size checks further down.
    auto attachWithClause = [&](const std::string &sql, int scope, std::string *out,
                                const std::function<std::string(const std::string &)> &expected) {
        std::string wanted;
        for (int attempt = 0; attempt < 5; ++attempt) {
            char *t = nullptr;
            EXPECT_EQ(manager_->generateTransactionSessionToken(id, &t, &tokenLength), GSV_IM_SUCCESS);
            expectedToken = t ? t : "";
            free(t);
            const std::string clause =
                "  SYSTEM.PARMA(\"QVX_IDENTITY\", \"" + expectedToken + "\"," + std::to_string(tokenLength) + ")";
            wanted = expected(clause);
            if (attach(sql, scope, out) != GSV_IM_SUCCESS) return false;
            if (*out == wanted) return true;
        }
        EXPECT_EQ(*out, wanted);
        return false;
    };
    std::string out;
    // Without a WHERE the clause is joined by one, and the missing semicolon is added. With a
    // where in any case it is joined by AND, the given semicolon moves to the end, and a scope of
    // 3 adds its own clause with the value's length, 1.
    EXPECT_TRUE(attachWithClause("SELECT A FROM T", 0, &out,
                                 [](const std::string &clause) { return "SELECT A FROM T WHERE" + clause + ";"; }));
    EXPECT_TRUE(attachWithClause("SELECT A FROM T where X = 1;", 3, &out, [](const std::string &clause) {
        return "SELECT A FROM T where X = 1 AND" + clause + " AND  SYSTEM.PARMA(\"QVX_SCOPE\", \"3\", 1);";
    }));
    // A WHERE that opens the text or follows a tab does not count as the statement's own, so the
    // joiner is again WHERE and not AND. rfind with position 0 tests for a prefix, which leaves
    // the token out of the comparison.
    ASSERT_EQ(attach("WHERE X;", 0, &out), GSV_IM_SUCCESS);
    EXPECT_EQ(out.rfind("WHERE X WHERE  SYSTEM", 0), 0u);
    ASSERT_EQ(attach("SELECT\tWHERE X;", 0, &out), GSV_IM_SUCCESS);
    EXPECT_EQ(out.rfind("SELECT\tWHERE X WHERE  SYSTEM", 0), 0u);
    out.clear();
    // Nothing may follow the semicolon, not even a single blank.
    EXPECT_EQ(attach("SELECT A; DROP T", 0, &out), GSV_IM_SQL_TRAILING_TEXT);
    EXPECT_EQ(attach("SELECT A; ", 0, &out), GSV_IM_SQL_TRAILING_TEXT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(manager_->updateSQLwithSession(0, "S", nullptr, nullptr, 0), GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(attach("SELECT A", 0, &out), GSV_IM_SUCCESS);
    char *o = nullptr;
    // The transaction after the registered one is unknown. The length pointer may be null, and the
    // output pointer stays null on the refusal.
    EXPECT_EQ(manager_->updateSQLwithSession(id + 1, "S;", &o, nullptr, 0), GSV_IM_NOTHING_REGISTERED);
    EXPECT_EQ(o, nullptr);

    // Statement + joiner + identity opening + token + 80: 7999 passes, 8000 does not.
    const size_t fixed = std::string(" WHERE  SYSTEM.PARMA(\"QVX_IDENTITY\", ").size() + tokenLength + 80;
    std::string at7999 = "SELECT " + std::string(7999 - fixed - 7, 'A');
    ASSERT_EQ(attach(at7999 + ";", 4, &out), GSV_IM_SUCCESS);
    EXPECT_EQ(out.rfind(at7999 + " WHERE  SYSTEM", 0), 0u);
    size_t before = auditLines();
    EXPECT_EQ(attach(at7999 + "A;", 4, &out), GSV_IM_SQL_TOO_LONG);
    EXPECT_EQ(auditLines(), before + 1);
    EXPECT_EQ(slurp(audit_).find(expectedToken.substr(0, 40)), std::string::npos);
}

// Takes a token through signing, registration, a replay, a failed verification and the SQL
// attachment while everything is traced, then searches the trace for it.
TEST_F(GsvSessions, NoTraceLineHoldsAToken) {
    GSV_SignMode = 1;
    std::string trace = dir_ + "/trace.log";
    // Tracing starts before the token is made, so the signing is traced too.
    ASSERT_EQ(TRC1_Set(("ALL > " + trace).c_str()), 0);
    auto u = user("traced", 31337);
    std::string t = token(*u);
    EXPECT_EQ(reg(t), GSV_IM_SUCCESS);
    EXPECT_EQ(reg(t), GSV_IM_ALREADY_REGISTERED);
    std::string bad = decode(t);
    // One letter of the signed name changes from "traced" to "Traced", which takes the reader down
    // its failure path.
    bad[bad.find("traced")] = 'T';
    EXPECT_EQ(reg(encode(bad)), GSV_IM_TOKEN_VERIFY_FAILED);
    char *o = nullptr;
    EXPECT_EQ(manager_->updateSQLwithSession(31337, "SELECT 1;", &o, nullptr, 3), GSV_IM_SUCCESS);
    std::string sql(o);
    free(o);
    // The statement from the first call already holds a token. Passing it in again, and once more
    // with trailing text, puts a token in the SQL input on both the accepting and the refusing
    // path.
    EXPECT_EQ(manager_->updateSQLwithSession(31337, sql.c_str(), &o, nullptr, 0) == GSV_IM_SUCCESS, true);
    free(o);
    EXPECT_EQ(manager_->updateSQLwithSession(31337, (sql + " X").c_str(), &o, nullptr, 0), GSV_IM_SQL_TRAILING_TEXT);
    TRC1_Restore();
    std::string lines = slurp(trace);
    // A line that must be there shows that the trace was written; on an empty file the absences
    // below would prove nothing.
    EXPECT_NE(lines.find("Signature sign mode is <GCM>"), std::string::npos);
    // Looks for the token in its Base64 form, then for two pieces of its decoded form, the tag and
    // the credential.
    EXPECT_EQ(lines.find(t.substr(0, 24)), std::string::npos);
    EXPECT_EQ(lines.find("QVX-USER"), std::string::npos);
    EXPECT_EQ(lines.find("CREDENTIAL\":"), std::string::npos);
}

TEST_F(GsvSessions, ThreadsReadRegisterAndAttachTogether) {
    GSV_SignMode = 3;
    std::vector<std::thread> threads;
    // One counter for each thread, which no other thread writes, so no lock is needed. They are
    // compared after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Thread 0 uses 1000 to 1019 and thread 3 uses 4000 to 4019. No two threads share
                // a transaction, so each status can be foreseen whatever the interleaving.
                const int64_t id = 1000 * (t + 1) + i;
                auto u = user(("user" + std::to_string(t)).c_str(), id);
                char *token = nullptr;
                uint32_t length = 0;
                if (manager_->generateEntitySessionToken(u.get(), &token, &length) != GSV_IM_SUCCESS) {
                    ++failures[t];
                    continue;
                }
                int64_t got = 0;
                if (manager_->registerEntityBySession(token, static_cast<int>(length), 1, &got) != GSV_IM_SUCCESS ||
                    got != id)
                    ++failures[t];
                free(token);
                char *sql = nullptr;
                if (manager_->updateSQLwithSession(id, "SELECT 1;", &sql, nullptr, 2) != GSV_IM_SUCCESS) ++failures[t];
                free(sql);
                // Each identity was registered once, so the first deregistration already succeeds
                // and is not delayed.
                if (manager_->deregisterEntity(id) != GSV_IM_SUCCESS) ++failures[t];
            }
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << t;
    // 4 threads of 20 identities: registered by token, they stay in the registry after
    // deregistration until they expire.
    EXPECT_EQ(manager_->registeredCount(), 80);
}

} // namespace

// Values with nested parentheses and with brackets, at every length and position up to 40
// bytes (the reader's sixteen-byte steps meet them at every offset): the token written
// reads back with each '[' as '(' and each ']' as ')', as the store keeps them; a value with
// unbalanced parentheses gives no token.
TEST_F(GsvSessions, ParenthesesAndBracketsReadBackAtEveryLengthAndOffset) {
    GSV_SignMode = 1;
    for (size_t pad = 0; pad <= 40; ++pad)
        for (const std::string inner : {"(x(y)z)", "[a]", "((()))", "b[(c)]d"}) {
            // The host keeps its length for a given inner text and only the offset of the
            // parentheses moves. The second value starts at the inner text and shrinks instead:
            // with pad 40 and "[a]" the host has 43 bytes and the second value 3.
            const std::string host = std::string(pad, 'h') + inner + std::string(40 - pad, 't');
            auto u = user("carol", 4242);
            u->setDataParm(GSV_IM_DataParm_HostSrcTgt, host.c_str(), host.size(), 1);
            u->setDataParm(GSV_IM_DataParm_SysIDSrcTgt, host.substr(pad).c_str(), 0, 1);
            std::string stored = host;
            for (char &c : stored) c = c == '[' ? '(' : c == ']' ? ')' : c;
            // Checked in the store before any token is made, so a failure here is told apart from
            // one in writing or reading the token.
            EXPECT_EQ(u->compareDataParm(GSV_IM_DataParm_HostSrcTgt, stored.data(), stored.size()), 0) << host;
            Id parsed;
            ASSERT_EQ(manager_->parseSessionToken(token(*u).c_str(), &parsed), GSV_IM_SUCCESS) << host;
            EXPECT_EQ(parsed.compareDataParm(GSV_IM_DataParm_HostSrcTgt, stored.data(), stored.size()), 0) << host;
            EXPECT_EQ(parsed.compareDataParm(GSV_IM_DataParm_SysIDSrcTgt, stored.data() + pad, stored.size() - pad), 0)
                << host;
            EXPECT_EQ(parsed.compareDataParm(GSV_IM_DataParm_EntityName, "carol", 5), 0) << host;
        }
    // ")(" has as many opening as closing parentheses but in the wrong order, so counting them
    // alone would not find it.
    for (const std::string bad : {"(x", "x)", ")(", "a(b))"}) {
        auto u = user("carol", 4243);
        // The 17 letters put the parentheses beyond the first sixteen bytes of the value.
        const std::string host = std::string(17, 'h') + bad;
        u->setDataParm(GSV_IM_DataParm_HostSrcTgt, host.c_str(), host.size(), 1);
        char *t = nullptr;
        uint32_t length = 0;
        EXPECT_NE(manager_->generateEntitySessionToken(u.get(), &t, &length), GSV_IM_SUCCESS) << bad;
        // No buffer is handed out on failure, so there is nothing to free.
        EXPECT_EQ(t, nullptr);
    }
}

// The tag of a token is not signed, its body is: a signed token carried under another tag (or
// a tag with a NUL in it) is refused and registers nothing, in every sign mode, wherever its
// body tells its type.  A USER body and an AUTHORIZATION body without permits and domain hold
// the same elements: the format cannot tell those two apart, so that pair is not tried here.
TEST_F(GsvSessions, ASignedBodyUnderAnotherTagIsRefused) {
    for (int mode : {1, 2, 3}) {
        GSV_SignMode = mode;
        auto u = user("bob", 4100 + mode);
        auto e = std::make_unique<Id>();
        e->setEntityType(GSV_IM_Entity_ENTITY, 0);
        e->setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
        e->setDataParm(GSV_IM_DataParm_Domain, "dom", 0, 1);
        e->setTransactionID(4200 + mode);
        auto p = permit("obj");
        ASSERT_EQ(manager_->generatePermissionAuthSignature(p.get()), GSV_IM_SUCCESS);
        p->setExpiration();
        ASSERT_EQ(e->addPermission(p.get()), GSV_IM_SUCCESS);
        auto i = std::make_unique<Id>();
        i->setEntityType(GSV_IM_Entity_INTEGRITY, 0);
        i->setDataParm(GSV_IM_DataParm_EntityName, "integrity", 0, 1);
        i->setTransactionID(4300 + mode);
        // The length 17 is given because the literal would otherwise end at its NUL: 3 letters,
        // the NUL and the 13 of AUTHORIZATION. Read as a C string the tag would be just "QVX".
        const std::string kNul("QVX\0AUTHORIZATION", 17);
        // The tag each identity's token really has, and the tags to be put in its place, among
        // them some that are one letter longer or shorter.
        struct Case {
            Id *identity;
            std::string tag;
            std::vector<std::string> others;
        } cases[] = {
            {u.get(), "QVX-USER", {"QVX-INTEGRITY", "QVX-PERMISSION", kNul, "QVX-USERX", "QVX-USE"}},
            {e.get(), "QVX-AUTHORIZATION", {"QVX-USER", "QVX-INTEGRITY", "QVX-PERMISSION", kNul}},
            {i.get(), "QVX-INTEGRITY", {"QVX-USER", "QVX-AUTHORIZATION", "QVX-PERMISSION", kNul, "QVX-INTEGRIT"}},
        };
        for (const Case &c : cases) {
            const std::string text = decode(token(*c.identity));
            const size_t at = text.find("\"" + c.tag + "\"");
            // The tag follows the opening brace, so its quote is at 1 and the replacement below
            // starts at 2.
            ASSERT_EQ(at, 1u) << text;
            // Identities registered by earlier cases stay in the registry after their
            // deregistration, so the count is compared with its value at this point and not with
            // 0.
            const auto registered = manager_->registeredCount();
            for (const std::string &other : c.others) {
                std::string retagged = text;
                retagged.replace(at + 1, c.tag.size(), other);
                const size_t before = auditLines();
                int64_t id = 0;
                // Any status but success will do, as the reason differs with the tag and the body.
                EXPECT_NE(reg(encode(retagged), &id), GSV_IM_SUCCESS) << c.tag << " as " << other << " mode " << mode;
                EXPECT_EQ(id, 0);
                EXPECT_EQ(manager_->registeredCount(), registered) << c.tag << " as " << other;
                EXPECT_EQ(auditLines(), before + 1) << c.tag << " as " << other;
            }
            // The token with its own tag still registers, so the refusals came from the tag and
            // did not take the transaction.
            int64_t id = 0;
            EXPECT_EQ(reg(encode(text), &id), GSV_IM_SUCCESS) << c.tag;
            Id *copy = nullptr;
            ASSERT_EQ(manager_->getEntityByTransaction(id, &copy), GSV_IM_SUCCESS);
            EXPECT_EQ(copy->getEntityType(), c.identity->getEntityType());
            GSV_IM_ReleaseIdentityData(copy);
            ASSERT_EQ(manager_->deregisterEntity(id), GSV_IM_SUCCESS);
        }
    }
}

// Every change of one Base64 digit that reaches the unsigned framing of a KEY token (the
// braces, the tag, the INTEGRITY array with its MODE and CREDENTIAL names and punctuation) is
// refused, unless the decoded text is the same up to the case of its letters (names match in
// any case) or the same bytes (a digit's unused low bits).
TEST_F(GsvSessions, EverySingleDigitChangeOfTheFramingIsRefused) {
    GSV_SignMode = 2;
    auto e = std::make_unique<Id>();
    e->setEntityType(GSV_IM_Entity_ENTITY, 0);
    e->setDataParm(GSV_IM_DataParm_EntityName, "agent", 0, 1);
    e->setTransactionID(4401);
    const std::string b64 = token(*e);
    const std::string text = decode(b64);
    // The body runs from its opening parenthesis up to the comma before INTEGRITY. Bytes outside
    // that range are framing, apart from the credential's value.
    const size_t bodyBegin = text.find(":(") + 1, bodyEnd = text.rfind(",\"INTEGRITY\":(");
    // The 14 is the length of "CREDENTIAL":" up to and including the quote that opens the value,
    // so credential is the first byte of the value and credentialEnd its closing quote.
    const size_t credential = text.find("\"CREDENTIAL\":\"") + 14, credentialEnd = text.find('"', credential);
    ASSERT_LT(bodyBegin, bodyEnd);
    auto folded = [](std::string t) {
        for (char &c : t)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return t;
    };
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int tried = 0, accepted = 0;
    const auto registered = manager_->registeredCount();
    for (size_t digit = 0; digit < b64.size() && b64[digit] != '='; ++digit) {
        // The bytes this digit's six bits fall in; only digits that reach the framing (outside
        // the body, the credential's own text aside) are changed.
        const size_t first = digit * 6 / 8, last = (digit * 6 + 5) / 8;
        bool framing = false;
        for (size_t b = first; b <= last && b < text.size(); ++b)
            framing = framing || ((b < bodyBegin || b >= bodyEnd) && (b < credential || b >= credentialEnd));
        if (!framing) continue;
        for (const char *d = kDigits; *d; ++d) {
            if (*d == b64[digit]) continue;
            std::string flipped = b64;
            flipped[digit] = *d;
            const std::string changed = decode(flipped);
            // An empty result means the changed text did not decode, and that never counts as the
            // same text.
            const bool same = !changed.empty() && folded(changed) == folded(text);
            ++tried;
            // The reader registration uses, without the registry: a replay of the transaction
            // would be refused there whatever the token.
            Id parsed;
            if (manager_->parseSessionToken(flipped.c_str(), &parsed) == GSV_IM_SUCCESS) {
                ++accepted;
                // A change that is accepted must have left the text the same apart from letter
                // case.
                EXPECT_TRUE(same) << "digit " << digit << " as " << *d << ": " << changed.substr(0, 140);
            }
        }
    }
    // Each digit is tried with 63 others, so this needs at least 16 digits of framing. It guards
    // against a search that found no framing and passed without trying anything.
    EXPECT_GT(tried, 1000);
    EXPECT_EQ(manager_->registeredCount(), registered);
    int64_t id = 0;
    // The unchanged token registers at the end, so the refusals above were due to the changed
    // digits.
    EXPECT_EQ(reg(b64, &id), GSV_IM_SUCCESS);
    EXPECT_EQ(id, 4401);
    RecordProperty("accepted", std::to_string(accepted) + " of " + std::to_string(tried));
}
