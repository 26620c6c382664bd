// The chunk checksum's CRC-32 folded by carry-less multiplication agrees with zlib's for every
// length, alignment and running sum.
#include "xfr_crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace xfrcrctest {

TEST(XfrCrc, AgreesWithZlibForEveryLengthAlignmentAndRunningSum)
{
    std::vector<uint8_t> data(70000 + 64);
    uint32_t x = 2463534242u;
    for (uint8_t &b : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    const uint32_t sums[] = {0u, 0xFFFFFFFFu, 0x12345678u};
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {511u, 512u, 513u, 767u, 1023u, 1024u, 1089u, 4095u, 4096u, 4097u, 8192u, 65536u, 70000u}) lengths.push_back(n);
    for (uint32_t sum : sums)
        for (size_t offset : {0u, 1u, 7u, 16u, 63u})
            for (size_t n : lengths)
                ASSERT_EQ(xfr_crc32(sum, data.data() + offset, n), xfr_crc32_plain(sum, data.data() + offset, n))
                    << "sum " << sum << " offset " << offset << " length " << n;
    // The known check value of "123456789".
    const uint8_t check[] = "123456789";
    EXPECT_EQ(xfr_crc32(0, check, 9), 0xCBF43926u);
    std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(xfr_crc32(0, zeros.data(), zeros.size()), xfr_crc32_plain(0, zeros.data(), zeros.size()));
}

} // namespace xfrcrctest
