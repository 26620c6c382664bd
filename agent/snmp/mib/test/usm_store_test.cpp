/*
 * Drives the USM user table of the SNMP agent through its C interface and checks return codes,
 * ordering, lookup, key derivation and aging. A Config holds the strings of one user and exposes
 * them as the C structure the add, create and delete calls take. The table is global to the
 * process, so the fixture empties it after each test, and its names() turns the current contents
 * into "engine/user" strings that can be compared whole. Codes such as -1, -3 and -70 are compared
 * literally, so renumbering them in the store breaks these tests.
 */
#include "snmp_usm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snmp_authv3.h"

namespace {

const char kMd5[] = "1.3.6.1.6.3.10.1.1.2";
const char kSha[] = "1.3.6.1.6.3.10.1.1.3";
const char kDes[] = "1.3.6.1.6.3.10.1.2.2";

// Reads two digits per byte, so "9faf" gives 0x9f, 0xaf. A lone last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> hex(const char *text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

struct Config {
    std::string engine, user, authPw, privPw;
    // Points into the four strings above, so it is valid only while this object lives. A copied
    // Config would still point at the buffers of its source.
    snmp_usm_user_config c{};
    Config(std::string e, std::string u, const char *auth = nullptr, const char *priv = nullptr, std::string apw = "",
           std::string ppw = "")
        : engine(std::move(e)), user(std::move(u)), authPw(std::move(apw)), privPw(std::move(ppw)) {
        c.engineID_len = static_cast<uint32_t>(engine.size());
        c.engineID = reinterpret_cast<const uint8_t *>(engine.data());
        c.userName_len = static_cast<uint32_t>(user.size());
        c.userName = reinterpret_cast<const uint8_t *>(user.data());
        c.authPassword_len = static_cast<uint32_t>(authPw.size());
        c.authPassword = reinterpret_cast<const uint8_t *>(authPw.data());
        c.privPassword_len = static_cast<uint32_t>(privPw.size());
        c.privPassword = reinterpret_cast<const uint8_t *>(privPw.data());
        c.auth_protocol = auth;
        c.priv_protocol = priv;
        // Defaults that the store accepts; tests that need another storage type or row status
        // overwrite them before adding.
        c.storage_type = 2;
        c.row_status = 1;
    }
};

class UsmStore : public ::testing::Test {
  protected:
    void TearDown() override { snmp_usm_destroy_user_table(); }
    // Lists entries in table order, so a comparison also checks the sort. An empty engine ID may
    // have a null bytes pointer, which is replaced by "" before the string is built.
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto *e = snmp_first_usm_userEntry(0); e; e = snmp_next_usm_userEntry(e))
            out.emplace_back(std::string(reinterpret_cast<char *>(e->engineID.bytes ? e->engineID.bytes : (uint8_t *)""),
                                         e->engineID.length) +
                             "/" + std::string(reinterpret_cast<char *>(e->userName.bytes), e->userName.length));
        return out;
    }
};

TEST_F(UsmStore, OrderDuplicatesDeleteAndFirst) {
    const char *rows[][2] = {{"bb", "x"}, {"a", "zz"}, {"", "u"}, {"a", "y"}, {"bb", "w"}, {"a", "yy"}};
    for (auto &r : rows) {
        Config c(r[0], r[1]);
        ASSERT_EQ(snmp_usm_add_user_entry(&c.c), 0) << r[0] << "/" << r[1];
    }
    // the shorter string first, then byte by byte
    EXPECT_EQ(names(), (std::vector<std::string>{"/u", "a/y", "a/yy", "a/zz", "bb/w", "bb/x"}));
    Config dup("a", "y");
    EXPECT_EQ(snmp_usm_add_user_entry(&dup.c), -3);
    EXPECT_EQ(names().size(), 6u);
    // With argument 1 the walk starts past "/u", the entry with an empty engine ID, and lands on
    // "a/y"; with 0, as in names(), it starts at "/u".
    EXPECT_EQ(std::string(reinterpret_cast<char *>(snmp_first_usm_userEntry(1)->userName.bytes), 1), "y");
    EXPECT_EQ(snmp_usm_delete_user_entry(&dup.c), 0);
    // The first delete took the row out, so the same key is now reported as not found.
    EXPECT_EQ(snmp_usm_delete_user_entry(&dup.c), -2);
    EXPECT_EQ(names().size(), 5u);
    EXPECT_EQ(snmp_usm_destroy_user_table(), 0);
    EXPECT_EQ(snmp_first_usm_userEntry(0), nullptr);
}

TEST_F(UsmStore, EmptyEngineIdAnswersForAnyEngine) {
    Config any("", "trap");
    ASSERT_EQ(snmp_usm_add_user_entry(&any.c), 0);
    Config own("E1", "trap");
    // Differs from the default 2 of the other row, so the lookups below can tell which "trap"
    // entry answered.
    own.c.storage_type = 3;
    ASSERT_EQ(snmp_usm_add_user_entry(&own.c), 0);
    auto find = [](const char *engine, const char *user) {
        return snmp_usm_find_userEntry(static_cast<uint32_t>(strlen(engine)), reinterpret_cast<const uint8_t *>(engine),
                                       static_cast<uint32_t>(strlen(user)), reinterpret_cast<const uint8_t *>(user));
    };
    // An exact engine match wins over the entry with the empty engine ID, which answers only for
    // "E2", where no exact row exists. The user name must still match.
    ASSERT_NE(find("E1", "trap"), nullptr);
    EXPECT_EQ(find("E1", "trap")->storage_type, 3);
    ASSERT_NE(find("E2", "trap"), nullptr);
    EXPECT_EQ(find("E2", "trap")->engineID.length, 0u);
    EXPECT_EQ(find("E2", "other"), nullptr);
    // A zero-length name and a null name with a non-zero length both find nothing.
    EXPECT_EQ(snmp_usm_find_userEntry(2, reinterpret_cast<const uint8_t *>("E1"), 0,
                                      reinterpret_cast<const uint8_t *>("")), nullptr);
    EXPECT_EQ(snmp_usm_find_userEntry(2, reinterpret_cast<const uint8_t *>("E1"), 4, nullptr), nullptr);
}

TEST_F(UsmStore, Refusals) {
    // Each row but the last has one reason to be refused. A user name must have 1 to 32 bytes, so
    // 33 and 0 give -70; the other faults give -1.
    struct Case {
        std::string user;
        const char *auth, *priv;
        std::string authPw;
        int storage, status;
        int rc;
    } cases[] = {
        {std::string(33, 'u'), nullptr, nullptr, "", 2, 1, -70},
        {"", nullptr, nullptr, "", 2, 1, -70},
        {"u", kMd5, nullptr, "7chars!", 2, 1, -1},          // password too short
        {"u", "1.3.6.1.6.3.10.1.1.9", nullptr, "", 2, 1, -1}, // unknown auth protocol
        {"u", nullptr, "1.3.6.1.6.3.10.1.2.4", "", 2, 1, -1}, // unknown priv protocol
        {"u", kMd5, nullptr, "maplesyrup", 5, 1, -1},        // readOnly with HMAC-MD5
        {"u", nullptr, kDes, "", 2, 1, -1},                  // privacy without authentication
        {"u", nullptr, nullptr, "", 0, 1, -1},
        {"u", nullptr, nullptr, "", 6, 1, -1},
        {"u", nullptr, nullptr, "", 2, 7, -1},
        {"u", nullptr, nullptr, "", 5, 1, 0},                // readOnly without authentication
    };
    for (const auto &c : cases) {
        Config cfg("E", c.user, c.auth, c.priv, c.authPw);
        cfg.c.storage_type = c.storage;
        cfg.c.row_status = c.status;
        EXPECT_EQ(snmp_usm_add_user_entry(&cfg.c), c.rc) << c.user.size() << " " << c.storage << " " << c.authPw;
        if (c.rc != 0) {
            // The create call has no return code of its own: it yields null and leaves the reason
            // in the global snmp_usm_create_user_rc, which must match what add returned.
            EXPECT_EQ(snmp_usm_create_userEntry(&cfg.c), nullptr);
            EXPECT_EQ(snmp_usm_create_user_rc, c.rc);
        }
    }
    // Only the last case was accepted, so a count of 1 shows that refused rows left nothing
    // behind.
    EXPECT_EQ(names().size(), 1u);
    EXPECT_EQ(snmp_usm_add_user_entry(nullptr), -69);
    // A zero-filled entry gets -69, as a null configuration does, not the -70 that an empty user
    // name gives in a configuration.
    snmp_usm_userEntry key{};
    EXPECT_EQ(snmp_usm_add_userEntry(&key), -69);
}

TEST_F(UsmStore, PasswordsGiveTheRfcKeysAndEqualTheirKeyEntries) {
    // RFC 3414 A.3: "maplesyrup", localised for engine 000000000000000000000002.
    const auto engine = hex("000000000000000000000002");
    struct Case {
        const char *auth;
        int protocol;
        uint32_t keyLen;
        const char *ku, *kul;
    } cases[] = {
        {kMd5, SNMP_AUTH_HMAC_MD5, 16, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
        {kSha, SNMP_AUTH_HMAC_SHA, 20, "9fb5cc0381497b3793528939ff788d5d79145211",
         "6695febc9288e36282235fc7151f128497b38f3f"},
    };
    for (const auto &c : cases) {
        // Both passes use the names "pw" and "key" under one engine, so without this the SHA pass
        // would be refused as duplicates.
        snmp_usm_destroy_user_table();
        // The engine ID contains zero bytes, so the string is built from iterators; building it
        // from a char pointer would stop at the first byte.
        Config fromPw(std::string(engine.begin(), engine.end()), "pw", c.auth, kDes, "maplesyrup", "maplesyrup");
        ASSERT_EQ(snmp_usm_add_user_entry(&fromPw.c), 0);
        Config fromKey(std::string(engine.begin(), engine.end()), "key", c.auth, kDes);
        auto ku = hex(c.ku);
        // No passwords are set here, so the store has to take the keys as given. One ku serves
        // both fields because "pw" uses the same password for authentication and privacy.
        memcpy(fromKey.c.auth_key, ku.data(), ku.size());
        memcpy(fromKey.c.priv_key, ku.data(), ku.size());
        ASSERT_EQ(snmp_usm_add_user_entry(&fromKey.c), 0);
        auto *a = snmp_usm_find_userEntry(12, engine.data(), 2, reinterpret_cast<const uint8_t *>("pw"));
        auto *b = snmp_usm_find_userEntry(12, engine.data(), 3, reinterpret_cast<const uint8_t *>("key"));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // The entry holds the key before localisation (ku), not the one bound to the engine; kul
        // is derived from it below.
        EXPECT_EQ(memcmp(a->auth_key, ku.data(), c.keyLen), 0);
        EXPECT_EQ(memcmp(a->auth_key, b->auth_key, c.keyLen), 0);
        EXPECT_EQ(memcmp(a->priv_key, b->priv_key, 16), 0);
        EXPECT_EQ(a->auth_protocol, b->auth_protocol);
        EXPECT_EQ(a->key_flags, b->key_flags);
        // Sized for the 20-byte SHA key; with MD5 only the first 16 bytes are filled and compared.
        uint8_t kul[20] = {};
        ASSERT_GE(snmp_keys_localize_key(c.protocol, a->auth_key, c.keyLen, engine.data(), 12, kul, sizeof kul), 0);
        EXPECT_EQ(std::vector<uint8_t>(kul, kul + c.keyLen), hex(c.kul));
    }
}

TEST_F(UsmStore, AgingAndCreationCleanUp) {
    Config active("E", "active"), idle("E", "idle"), fresh("E", "fresh");
    idle.c.row_status = 2;
    ASSERT_EQ(snmp_usm_add_user_entry(&active.c), 0);
    ASSERT_EQ(snmp_usm_add_user_entry(&idle.c), 0);
    ASSERT_EQ(snmp_usm_add_user_entry(&fresh.c), 0);
    // The lookup returns the live entry, not a copy, so this write changes the row in the table.
    snmp_usm_find_userEntry(1, reinterpret_cast<const uint8_t *>("E"), 5, reinterpret_cast<const uint8_t *>("fresh"))
        ->row_status = 0;
    snmp_usm_cleanup_userTable(1); // the row a request left at 0 goes
    // "idle" precedes "active" because the shorter name sorts first.
    EXPECT_EQ(names(), (std::vector<std::string>{"E/idle", "E/active"}));
    snmp_usm_cleanup();
    EXPECT_EQ(names().size(), 2u); // marked only
    // The first pass marked the idle row (status 2) and this second one removes it, so an idle row
    // survives exactly one pass.
    snmp_usm_cleanup();
    EXPECT_EQ(names(), (std::vector<std::string>{"E/active"}));
    snmp_usm_cleanup();
    EXPECT_EQ(names().size(), 1u); // an active row never ages
}

} // namespace
