// Hashes, HMAC, DES-CBC, key functions and the privacy transform: published vectors, and
// libcrypto's low-level MD5, SHA-1 and DES as the oracle of our own code.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include "snmp_asn1.h"
#include "snmp_authv3.h"
#include "snmp_desan.h"
#include "snmp_md5.h"
#include "snmp_secmem.h"
#include "snmp_sha.h"
#include "snmp_test_helper.h"

// Checks the engine's own hashes, HMAC, DES-CBC, key derivation and privacy transform against
// fixed expected values and against libcrypto given the same input. Hash contexts go through Init,
// any number of Updates, then Final; DES needs initktab to fill a schedule before encstring can
// use it. Passwords become keys, keys are tied to an engine ID, and the salt written by encryption
// has to be handed back for decryption. One test starts this same program again as a child, which
// is why the process environment is needed here.
extern char **environ;
using snmptest::hex;
using snmptest::tohex;

namespace {
// Runs the whole string through a single Update and returns the digest as hex text. The
// split-input checks below use this one-piece result as their reference.
std::string md5(const std::string &s) {
    snmp_md5_ctx c;
    uint8_t d[16];
    MD5Init(&c);
    MD5Update(&c, s.data(), static_cast<int>(s.size()));
    MD5Final(d, &c);
    return tohex(d, 16);
}
std::string sha(const std::string &s) {
    snmp_sha_ctx c;
    uint8_t d[20];
    SHAInit(&c);
    SHAUpdate(&c, s.data(), static_cast<unsigned>(s.size()));
    SHAFinal(d, &c);
    return tohex(d, 20);
}
}  // namespace

TEST(SnmpCrypto, DigestVectors) {
    // Expected values go through hex and then tohex, so both sides of the comparison get the same
    // spacing whichever way the literal is written.
    EXPECT_EQ(md5(""), tohex(hex("d41d8cd98f00b204e9800998ecf8427e")));
    EXPECT_EQ(md5("abc"), tohex(hex("900150983cd24fb0d6963f7d28e17f72")));
    // Eighty bytes cross a block boundary: one full 64-byte block is hashed and 16 bytes wait for
    // Final.
    EXPECT_EQ(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              tohex(hex("57edf4a22be3c955ac49da2e2107b67a")));
    EXPECT_EQ(sha("abc"), tohex(hex("a9993e364706816aba3e25717850c26c9cd0d89d")));
    // This message is 56 bytes long. With the 0x80 marker and the 8-byte bit count it needs 65
    // bytes, one more than a block, so padding spills into a second block.
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              tohex(hex("84983e441c3bd26ebaae4aa1f95129e5e54670f1")));
    // Pieces of 1, 63 and 100 bytes, and 56 bytes (a second padding block).
    std::string text(164, 'x');
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
    snmp_md5_ctx m;
    snmp_sha_ctx s;
    uint8_t dm[16], ds[20];
    MD5Init(&m);
    SHAInit(&s);
    // The 1-byte piece leaves a partial block, the 63-byte piece fills it to exactly 64, and the
    // 100-byte piece gives one whole block and leaves 36 bytes. The total of 164 covers the text
    // without gaps.
    for (auto [off, len] : {std::pair{0, 1}, {1, 63}, {64, 100}}) {
        MD5Update(&m, text.data() + off, len);
        SHAUpdate(&s, text.data() + off, static_cast<unsigned>(len));
    }
    MD5Final(dm, &m);
    SHAFinal(ds, &s);
    EXPECT_EQ(tohex(dm, 16), md5(text));
    EXPECT_EQ(tohex(ds, 20), sha(text));
    uint8_t ref[20];
    std::string t56(56, 'q');
    SHA1(reinterpret_cast<const uint8_t *>(t56.data()), 56, ref);
    EXPECT_EQ(sha(t56), tohex(ref, 20));
}

// FIPS 180-1's third example (a million 'a'), fed in uneven pieces.
TEST(SnmpCrypto, MillionA) {
    std::string chunk(1000, 'a');
    snmp_md5_ctx m;
    snmp_sha_ctx s;
    MD5Init(&m);
    SHAInit(&s);
    size_t done = 0;
    // The piece sizes run 1, 8, 57, 400, 807 and so on. The remainder plus one stays between 1 and
    // 997, so a piece is never empty and never reads past the 1000-byte chunk.
    for (size_t piece = 1; done < 1000000; piece = piece * 7 % 997 + 1) {
        // The last piece is trimmed to what is left, so the total is exactly 1,000,000 bytes.
        size_t n = std::min(piece, 1000000 - done);
        MD5Update(&m, chunk.data(), static_cast<int>(n));
        SHAUpdate(&s, chunk.data(), static_cast<unsigned>(n));
        done += n;
    }
    uint8_t dm[16], ds[20];
    MD5Final(dm, &m);
    SHAFinal(ds, &s);
    EXPECT_EQ(tohex(ds, 20), tohex(hex("34aa973cd4c4daa4f61eeb2bdbad27316534016f")));
    EXPECT_EQ(tohex(dm, 16), tohex(hex("7707d6ae4e027c70eea2a935c2296f21")));
}

// Random lengths (every length 0-300, so each padding case) and random splits into pieces agree
// with libcrypto; a zero-length update changes nothing; Final clears the context.
TEST(SnmpCrypto, DigestsAgreeWithLibcrypto) {
    // The fixed seed gives the same data and splits on every run, so a length reported by a
    // failure can be reproduced.
    std::mt19937 rng(11);
    for (size_t len = 0; len <= 300; len++) {
        std::vector<uint8_t> data(len);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        uint8_t rm[16], rs[20], dm[16], ds[20];
        MD5(data.data(), len, rm);
        SHA1(data.data(), len, rs);
        snmp_md5_ctx m;
        snmp_sha_ctx s;
        MD5Init(&m);
        SHAInit(&s);
        size_t off = 0;
        while (off < len) {
            // Pieces are 0 to 79 bytes long, so some updates in the middle of a message are empty
            // and some cross a 64-byte block. A zero piece just makes the loop draw again.
            size_t n = std::min<size_t>(len - off, rng() % 80);
            MD5Update(&m, data.data() + off, static_cast<int>(n));
            SHAUpdate(&s, data.data() + off, static_cast<unsigned>(n));
            off += n;
        }
        MD5Update(&m, data.data(), 0);
        SHAUpdate(&s, data.data(), 0);
        // MD5Update takes a signed length. A negative one must be ignored, or the digest would no
        // longer match the reference computed above.
        MD5Update(&m, data.data(), -5);
        MD5Final(dm, &m);
        SHAFinal(ds, &s);
        ASSERT_EQ(tohex(dm, 16), tohex(rm, 16)) << len;
        ASSERT_EQ(tohex(ds, 20), tohex(rs, 20)) << len;
        // The OR of these fields is zero only when every one of them is zero, so a single
        // comparison covers hash state, bit count, waiting bytes and buffer.
        EXPECT_EQ(m.state[0] | m.state[1] | m.count[0] | m.waiting | m.buffer[0], 0u);
        EXPECT_EQ(s.state[0] | s.state[4] | s.count[0] | s.waiting | s.buffer[0], 0u);
    }
    // Contexts are independent: two computations interleaved.
    snmp_sha_ctx a, b;
    SHAInit(&a);
    SHAInit(&b);
    // Context a receives "ab" and later "c", with an update of b in between. Its digest must still
    // be that of "abc", which fails if the two share any working storage.
    SHAUpdate(&a, "ab", 2);
    SHAUpdate(&b, "xyz", 3);
    SHAUpdate(&a, "c", 1);
    uint8_t d[20];
    SHAFinal(d, &a);
    EXPECT_EQ(tohex(d, 20), tohex(hex("a9993e364706816aba3e25717850c26c9cd0d89d")));
}

// Protocol 2 selects MD5 with 16-byte keys and protocol 3 selects SHA-1 with 20-byte keys. The key
// is first expanded into the two 64-byte blocks K1 and K2, and the MAC is then computed from those
// blocks without the key itself.
TEST(SnmpCrypto, HmacRfc2202) {
    struct Case {
        int protocol;
        std::vector<uint8_t> key;
        std::string data;
        const char *mac;
    } cases[] = {
        {2, std::vector<uint8_t>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {2, {'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {3, std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {3, {'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    };
    for (const auto &c : cases) {
        // K1/K2 take keys of exactly the digest length: pad the short RFC keys with zeros.
        std::vector<uint8_t> key = c.key;
        // HMAC pads a short key with zeros up to the 64-byte block anyway, so "Jefe" followed by
        // 12 or 16 zeros gives the same MAC as "Jefe" alone and the published values still apply.
        key.resize(c.protocol == 2 ? 16 : 20, 0);
        uint8_t k1[64], k2[64], d[20];
        ASSERT_EQ(snmp_keys_create_64K1K2(c.protocol, key.data(), static_cast<uint32_t>(key.size()), k1, k2), 0);
        const auto *data = reinterpret_cast<const uint8_t *>(c.data.data());
        if (c.protocol == 2) calculate_hmac_md5_digest(d, k1, k2, data, static_cast<uint32_t>(c.data.size()));
        else calculate_hmac_sha_digest(d, k1, k2, data, static_cast<uint32_t>(c.data.size()));
        EXPECT_EQ(tohex(d, c.protocol == 2 ? 16 : 20), tohex(hex(c.mac)));
    }
    uint8_t k1[64], k2[64], key[20] = {};
    // The key length must match the protocol exactly; 20 bytes are refused for MD5 although 16
    // would be enough.
    EXPECT_EQ(snmp_keys_create_64K1K2(2, key, 20, k1, k2), SNMP_RC_INCORRECT_LENGTH);
    // An unknown protocol number has its own return code, distinct from a wrong length or a null
    // key.
    EXPECT_EQ(snmp_keys_create_64K1K2(4, key, 20, k1, k2), SNMP_RC_NOK);
    EXPECT_EQ(snmp_keys_create_64K1K2(3, nullptr, 20, k1, k2), SNMP_RC_NULL_PTR);
}

// Follows the two steps of RFC 3414: the password gives a key Ku, and Ku combined with the 12-byte
// engine ID gives the localized key. The last argument is the room in the output buffer, so one
// 20-byte buffer serves both protocols, with MD5 results compared over 16 bytes.
TEST(SnmpCrypto, KeyLocalisationRfc3414A3) {
    const auto pw = reinterpret_cast<const uint8_t *>("maplesyrup");
    auto engine = hex("00 00 00 00 00 00 00 00 00 00 00 02");
    uint8_t ku[20], kul[20];
    ASSERT_EQ(snmp_keys_password_to_key(2, pw, 10, ku, 20), 0);
    EXPECT_EQ(tohex(ku, 16), tohex(hex("9f af 32 83 88 4e 92 83 4e bc 98 47 d8 ed d9 63")));
    ASSERT_EQ(snmp_keys_localize_key(2, ku, 16, engine.data(), 12, kul, 20), 0);
    EXPECT_EQ(tohex(kul, 16), tohex(hex("52 6f 5e ed 9f cc e2 6f 89 64 c2 93 07 87 d8 2b")));
    ASSERT_EQ(snmp_keys_password_to_key(3, pw, 10, ku, 20), 0);
    EXPECT_EQ(tohex(ku, 20), tohex(hex("9f b5 cc 03 81 49 7b 37 93 52 89 39 ff 78 8d 5d 79 14 52 11")));
    // Input and output are the same buffer here, so the function has to finish reading the key
    // before it writes the result.
    ASSERT_EQ(snmp_keys_localize_key(3, ku, 20, engine.data(), 12, ku, 20), 0);  // in place
    EXPECT_EQ(tohex(ku, 20), tohex(hex("66 95 fe bc 92 88 e3 62 82 23 5f c7 15 1f 12 84 97 b3 8f 3f")));

    // The shortest accepted password is 8 bytes: 7 are refused and 8 pass on the next line.
    EXPECT_EQ(snmp_keys_password_to_key(2, pw, 7, ku, 20), SNMP_RC_INCORRECT_LENGTH);
    EXPECT_EQ(snmp_keys_password_to_key(2, pw, 8, ku, 20), 0);
    // A 16-byte output buffer cannot hold a 20-byte SHA-1 key, so the call must refuse instead of
    // writing past the end.
    EXPECT_EQ(snmp_keys_password_to_key(3, pw, 10, ku, 16), SNMP_RC_INCORRECT_LENGTH);
    EXPECT_EQ(snmp_keys_password_to_key(5, pw, 10, ku, 20), SNMP_RC_NOK);
    EXPECT_EQ(snmp_keys_password_to_key(2, nullptr, 10, ku, 20), SNMP_RC_NULL_PTR);
}

// RFC 3414 A.2: 1,048,576 bytes of the endlessly repeated password, hashed.
static std::string reference_ku(const std::string &password, const EVP_MD *md) {
    std::string stream;
    stream.reserve(1048576);
    while (stream.size() < 1048576) stream += password;
    // The last copy of the password is usually cut short. With 300 bytes, 3496 copies make
    // 1,048,800 bytes and the final 224 are dropped.
    stream.resize(1048576);
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(stream.data(), stream.size(), d, &n, md, nullptr);
    return tohex(d, n);
}

// Compares the engine's key with one built the plain way from a full megabyte of text, for both
// protocols.
TEST(SnmpCrypto, LongPasswordsHashTheRepeatedPassword) {
    // 255 and 256 lie on either side of the largest value one byte can hold, so a length or index
    // kept in 8 bits would show up here.
    for (size_t len : {255u, 256u, 300u, 1000u}) {
        std::string pw(len, 'a');
        // The characters run from '!' to 'z' and then repeat, so the content depends on the
        // position. A password cut short or resumed at a wrong offset would give another digest,
        // which a string of equal letters could hide.
        for (size_t i = 0; i < len; i++) pw[i] = static_cast<char>('!' + i % 90);
        uint8_t ku[20];
        ASSERT_EQ(snmp_keys_password_to_key(2, reinterpret_cast<const uint8_t *>(pw.data()), static_cast<uint32_t>(len), ku, 20), 0);
        EXPECT_EQ(tohex(ku, 16), reference_ku(pw, EVP_md5())) << len;
        ASSERT_EQ(snmp_keys_password_to_key(3, reinterpret_cast<const uint8_t *>(pw.data()), static_cast<uint32_t>(len), ku, 20), 0);
        EXPECT_EQ(tohex(ku, 20), reference_ku(pw, EVP_sha1())) << len;
    }
}

// Generates a KeyChange value from an old and a new key, then recovers the new key from the old
// one and that value. Under RFC 3414 the value has a random half and a delta half, so kc is twice
// the key length: 32 bytes for MD5 and 40 for SHA-1.
TEST(SnmpCrypto, KeyChangeRoundTrip) {
    for (int protocol : {2, 3}) {
        uint32_t l = protocol == 2 ? 16 : 20;
        std::vector<uint8_t> old_key(l, 0x11), new_key(l), kc(2 * l), out(l);
        // The largest value is 19 * 7 = 133, so nothing wraps, and no byte equals the old key's
        // 0x11. Getting the old key back by mistake would therefore be noticed.
        for (uint32_t i = 0; i < l; i++) new_key[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(snmp_keys_generate_key_change(protocol, old_key.data(), l, new_key.data(), l, kc.data(), 2 * l), 0);
        ASSERT_EQ(snmp_keys_getkey_from_key_change(protocol, old_key.data(), l, out.data(), l, kc.data(), 2 * l), 0);
        EXPECT_EQ(out, new_key);
        // A KeyChange value one byte short, 31 or 39 bytes, must be refused.
        EXPECT_EQ(snmp_keys_getkey_from_key_change(protocol, old_key.data(), l, out.data(), l, kc.data(), 2 * l - 1),
                  SNMP_RC_INCORRECT_LENGTH);
    }
}

// encstring works in place on whole 8-byte blocks; its first argument is 1 to encrypt and 0 to
// decrypt. Known answers come first, then random comparisons with libcrypto in both directions,
// then bad arguments and the way CBC spreads an error.
TEST(SnmpCrypto, DesCbcFips81AndLibcrypto) {
    // FIPS 81's CBC example.
    auto key = hex("01 23 45 67 89 ab cd ef");
    auto data = hex("4e6f772069732074 68652074696d6520 666f7220616c6c20");
    snmp_des_schedule ks;
    initktab(key.data(), &ks);
    // The IV is passed as two 32-bit words with the most significant byte first, so these stand
    // for the bytes 12 34 56 78 90 ab cd ef.
    uint32_t iv[2] = {0x12345678u, 0x90abcdefu};
    ASSERT_EQ(encstring(1, &ks, iv, 24, data.data()), 0);
    EXPECT_EQ(tohex(data), tohex(hex("e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6")));
    // Decryption uses the same iv array again, which works because encstring leaves the caller's
    // IV unchanged.
    ASSERT_EQ(encstring(0, &ks, iv, 24, data.data()), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), "Now is the time for all ");
    // Twelve bytes are not a whole number of blocks; encstring adds no padding and returns -1.
    EXPECT_EQ(encstring(1, &ks, iv, 12, data.data()), -1);

    std::mt19937 rng(7);
    for (int round = 0; round < 50; round++) {
        uint8_t k[8], ivb[8];
        for (auto &b : k) b = static_cast<uint8_t>(rng());
        for (auto &b : ivb) b = static_cast<uint8_t>(rng());
        // Between 1 and 20 blocks, 8 to 160 bytes, because both sides take whole blocks here.
        std::vector<uint8_t> plain(8 * (1 + rng() % 20));
        for (auto &b : plain) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> ours = plain, ref(plain.size());
        initktab(k, &ks);
        uint32_t w[2] = {decode_snmp_mp_long(ivb), decode_snmp_mp_long(ivb + 4)};
        encstring(1, &ks, w, static_cast<uint32_t>(ours.size()), ours.data());
        DES_cblock kb, ivc;
        memcpy(kb, k, 8);
        // DES_ncbc_encrypt overwrites the IV it is given with the last cipher block, so it works
        // on a copy made afresh for each round.
        memcpy(ivc, ivb, 8);
        DES_key_schedule s;
        // Random keys rarely have correct parity. The unchecked call accepts them, while the
        // checked variant would reject them.
        DES_set_key_unchecked(&kb, &s);
        DES_ncbc_encrypt(plain.data(), ref.data(), static_cast<long>(plain.size()), &s, &ivc, DES_ENCRYPT);
        EXPECT_EQ(ours, ref);
    }
    // Decryption of random cipher text, every key bit pattern of parity, against libcrypto.
    for (int round = 0; round < 50; round++) {
        uint8_t k[8], ivb[8];
        for (auto &b : k) b = static_cast<uint8_t>(rng());
        for (auto &b : ivb) b = static_cast<uint8_t>(rng());
        // Any block is valid input for DES decryption, so the cipher text can be random and need
        // not come from an earlier encryption.
        std::vector<uint8_t> cipher(8 * (1 + rng() % 20));
        for (auto &b : cipher) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> ours = cipher, ref(cipher.size());
        initktab(k, &ks);
        uint32_t w[2] = {decode_snmp_mp_long(ivb), decode_snmp_mp_long(ivb + 4)};
        ASSERT_EQ(encstring(0, &ks, w, static_cast<uint32_t>(ours.size()), ours.data()), 0);
        DES_cblock kb, ivc;
        memcpy(kb, k, 8);
        memcpy(ivc, ivb, 8);
        DES_key_schedule s;
        DES_set_key_unchecked(&kb, &s);
        DES_ncbc_encrypt(cipher.data(), ref.data(), static_cast<long>(cipher.size()), &s, &ivc, DES_DECRYPT);
        EXPECT_EQ(ours, ref);
        // The parity bits play no part.
        uint8_t flipped[8];
        // The lowest bit of each key byte is its parity bit, so the XOR with 1 changes those eight
        // bits and none of the 56 that matter.
        for (int i = 0; i < 8; i++) flipped[i] = static_cast<uint8_t>(k[i] ^ 1);
        snmp_des_schedule ks2;
        initktab(flipped, &ks2);
        // The comparison covers the whole structure. A field added to snmp_des_schedule must also
        // be filled in the same way by initktab, or this check fails.
        EXPECT_EQ(memcmp(&ks, &ks2, sizeof ks), 0);
    }
    // Single blocks (a zero IV): FIPS 46's worked example and the all-zero and all-one keys.
    struct Block {
        const char *key, *plain, *cipher;
    } blocks[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
    };
    for (const auto &b : blocks) {
        auto k = hex(b.key);
        auto d = hex(b.plain);
        // With a zero IV the first CBC step XORs nothing in, so one block gives the plain DES
        // result that the published vectors list.
        uint32_t zero[2] = {0, 0};
        initktab(k.data(), &ks);
        ASSERT_EQ(encstring(1, &ks, zero, 8, d.data()), 0);
        EXPECT_EQ(tohex(d), tohex(hex(b.cipher))) << b.key;
        ASSERT_EQ(encstring(0, &ks, zero, 8, d.data()), 0);
        EXPECT_EQ(tohex(d), tohex(hex(b.plain))) << b.key;
    }
    // A bad length or argument leaves the data untouched.
    std::vector<uint8_t> keep = hex("0102030405060708090a");
    auto before = keep;
    EXPECT_EQ(encstring(1, &ks, iv, 10, keep.data()), -1);
    EXPECT_EQ(encstring(0, nullptr, iv, 8, keep.data()), -1);
    EXPECT_EQ(keep, before);
    // A length of zero is not an error: the call succeeds and touches nothing.
    EXPECT_EQ(encstring(1, &ks, iv, 0, keep.data()), 0);
    EXPECT_EQ(keep, before);
    // One flipped cipher bit garbles its block and flips the same bit of the next.
    std::vector<uint8_t> p(16, 0x41), c = p;
    initktab(key.data(), &ks);
    encstring(1, &ks, iv, 16, c.data());
    // CBC XORs each decrypted block with the cipher block before it. Bit 0x10 of byte 3 therefore
    // reappears in byte 11 of the plain text, turning 0x41 into 0x51, while the first block
    // decrypts to something unrelated.
    c[3] ^= 0x10;
    encstring(0, &ks, iv, 16, c.data());
    EXPECT_NE(std::vector<uint8_t>(c.begin(), c.begin() + 8), std::vector<uint8_t>(p.begin(), p.begin() + 8));
    EXPECT_EQ(c[8 + 3], p[8 + 3] ^ 0x10);
    EXPECT_EQ(reverse_order(0x01020304u), 0x04030201u);
    EXPECT_EQ(is_swap(), 1);
}

// The first uses of DES and the hashes come from several threads at once (the look-up tables
// are built once), and each thread's results are its own.
TEST(SnmpCrypto, PrimitivesOnSeveralThreads) {
    std::vector<std::thread> threads;
    // Each thread writes its own int, a separate memory location, so no lock is needed. A vector
    // of bool packs its elements into shared words and would not allow that.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &ok] {
            uint8_t key[8], ivb[8] = {};
            // Every thread gets a different key, 0 to 7 for the first and 93 to 100 for the last,
            // so a schedule shared by mistake would give wrong cipher text.
            for (int i = 0; i < 8; i++) key[i] = static_cast<uint8_t>(t * 31 + i);
            snmp_des_schedule ks;
            initktab(key, &ks);
            std::vector<uint8_t> data(64, static_cast<uint8_t>(t)), ref(64);
            uint32_t iv[2] = {0, 0};
            int good = 1;
            for (int round = 0; round < 200; round++) {
                // encstring encrypts in place, so each round starts from a new copy of the plain
                // text.
                std::vector<uint8_t> c = data;
                encstring(1, &ks, iv, 64, c.data());
                DES_cblock kb, ivc;
                memcpy(kb, key, 8);
                memcpy(ivc, ivb, 8);
                DES_key_schedule s;
                DES_set_key_unchecked(&kb, &s);
                DES_ncbc_encrypt(data.data(), ref.data(), 64, &s, &ivc, DES_ENCRYPT);
                // Results are gathered into one flag and checked by the main thread after the
                // joins; a single mismatch keeps it at 0.
                good &= c == ref;
                uint8_t dm[16], rm[16];
                snmp_md5_ctx m;
                MD5Init(&m);
                // The hash input is the cipher text just produced, so the MD5 code runs alongside
                // DES in the same threads.
                MD5Update(&m, c.data(), 64);
                MD5Final(dm, &m);
                MD5(c.data(), 64, rm);
                good &= memcmp(dm, rm, 16) == 0;
            }
            ok[static_cast<size_t>(t)] = good;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
}

// Encrypts and decrypts with a 16-byte privacy key and checks the length handling and the salt
// counter. The length argument goes in as the data size and comes back changed, so the order of
// the calls matters.
TEST(SnmpCrypto, PrivacyTransform) {
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i + 1);
    // A BER SEQUENCE: the header 0x30 0x0b announces 11 content bytes, 13 in total. Encryption
    // pads that to 16, and decryption finds the true length again from this header. The array
    // leaves room for the padding.
    uint8_t data[32] = {0x30, 0x0b, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint8_t salt1[8], salt2[8];
    uint32_t len = 13;
    uint32_t before = snmp_iv_counter_peek();
    ASSERT_EQ(snmp_encrypt_with_salt(key, data, &len, salt1), 0);
    EXPECT_EQ(len, 16u);
    // The last four salt bytes hold the counter, lowest byte first. The value used is the one the
    // peek returned before the call, so the counter advances afterwards.
    EXPECT_EQ(salt1[4] | salt1[5] << 8 | salt1[6] << 16 | static_cast<uint32_t>(salt1[7]) << 24, before);
    ASSERT_EQ(snmp_decrypt_with_salt(key, data, &len, salt1), 0);
    EXPECT_EQ(len, 13u);
    EXPECT_EQ(data[12], 11);
    uint8_t more[16] = {};
    len = 8;
    ASSERT_EQ(snmp_encrypt_with_salt(key, more, &len, salt2), 0);
    uint32_t c1 = salt1[4] | salt1[5] << 8 | salt1[6] << 16 | static_cast<uint32_t>(salt1[7]) << 24;
    uint32_t c2 = salt2[4] | salt2[5] << 8 | salt2[6] << 16 | static_cast<uint32_t>(salt2[7]) << 24;
    // Two encryptions in a row use consecutive counter values. The arithmetic is unsigned, so this
    // also holds when the counter wraps from 4294967295 to 0.
    EXPECT_EQ(c2, c1 + 1);
    // Twelve bytes cannot be DES-CBC output, because 12 is not a multiple of 8.
    len = 12;
    EXPECT_EQ(snmp_decrypt_with_salt(key, data, &len, salt1), SNMP_RC_INCORRECT_LENGTH);
    len = 0;
    EXPECT_EQ(snmp_encrypt_with_salt(key, data, &len, salt1), SNMP_RC_INCORRECT_LENGTH);
    // A plaintext that claims more than the cipher text holds is refused.
    uint8_t forged[16] = {0x30, 0x83, 0x7f, 0xff, 0xff};
    len = 16;
    // A null salt pointer is accepted in both directions, so the refusal on the next line comes
    // from the claimed length.
    ASSERT_EQ(snmp_encrypt_with_salt(key, forged, &len, nullptr), 0);
    EXPECT_EQ(snmp_decrypt_with_salt(key, forged, &len, nullptr), SNMP_RC_NOK);
}

// The salt counter starts at a random value at each start of the program.
TEST(SnmpCrypto, SaltsDifferAcrossStarts) {
    // The child branch: the variable set by the parent makes the new process print its counter and
    // return, so it does not start children of its own.
    if (getenv("SNMP_SALT_CHILD")) {
        printf("COUNTER=%u\n", snmp_iv_counter_peek());
        return;
    }
    std::vector<std::string> seen;
    for (int i = 0; i < 2; i++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output becomes the write end of the pipe, and its copy of the read
        // end is closed.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        // The filter limits the child to this one test. The strings are arrays because argv needs
        // pointers to writable characters.
        char self[] = "/proc/self/exe", filter[] = "--gtest_filter=SnmpCrypto.SaltsDifferAcrossStarts";
        char *argv[] = {self, filter, nullptr};
        std::vector<char *> env;
        std::string flag = "SNMP_SALT_CHILD=1";
        // The environment holds bare pointers, so flag and the parent's entries have to stay alive
        // until posix_spawn has returned.
        env.push_back(flag.data());
        for (char **e = environ; *e; e++) env.push_back(*e);
        env.push_back(nullptr);
        pid_t pid;
        int spawned = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(spawned, 0);
        // The parent must close its own write end before reading. Otherwise read would never
        // report end of file and the loop below would wait forever.
        close(fds[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status;
        // Collects the finished child, so no zombie process is left behind.
        waitpid(pid, &status, 0);
        auto at = out.find("COUNTER=");
        ASSERT_NE(at, std::string::npos) << out;
        // Keeps the text from COUNTER= up to the line end, because gtest prints its own lines to
        // the same output.
        seen.push_back(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_NE(seen[0], seen[1]);
}

TEST(SnmpCrypto, DigestCompareAndWipe) {
    uint8_t a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, b[12];
    memcpy(b, a, 12);
    EXPECT_EQ(snmp_digest_equal(a, b, 12), 1);
    for (int i = 0; i < 12; i++) {
        // Flips the top bit of one byte at a time and restores it afterwards, so each of the 12
        // positions has to influence the result by itself.
        b[i] ^= 0x80;
        EXPECT_EQ(snmp_digest_equal(a, b, 12), 0) << i;
        b[i] ^= 0x80;
    }
    // Zero bytes compare as equal, so a caller has to check separately that a digest is present.
    EXPECT_EQ(snmp_digest_equal(a, b, 0), 1);
    snmp_cleanse(b, sizeof b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 12), std::vector<uint8_t>(12, 0));
}
