/*
 * Checks the bit-field readers against hand-worked values, against fields produced by the test
 * frame writer, and at the edges where a field runs past the data. The random test writes fields
 * at uneven offsets, remembers where they began, and reads them back both directly and through the
 * cursor. The last test covers the CRC-24Q routine, comparing it with a known check value and with
 * a separate bitwise implementation.
 */
#include "internal/rtcm/bits.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "internal/rtcm/crc24q.h"
#include "internal/rtcm/test_frame_writer.h"

namespace korvane::rtcm {
namespace {

using testing::BitWriter;

// The span does not own its bytes, so the vector must outlive it; callers pass named vectors or
// the bytes of a live writer.
Bytes bytesOf(const std::vector<std::uint8_t>& v) { return Bytes(v.data(), v.size()); }

TEST(BitReaders, SignedUnsignedAndBounds) {
    // 0xA5 0xF0 0x0F 0x80 = 1010 0101 1111 0000 0000 1111 1000 0000
    const std::vector<std::uint8_t> d = {0xA5, 0xF0, 0x0F, 0x80};
    const Bytes b = bytesOf(d);
    struct Case {
        const char* name;
        int start, width;
        std::uint64_t u;
        std::int64_t s64;
    };
    // Signed values follow from the top bit: the first 14 bits are 0x297C = 10620, and with the
    // top bit set this reads as 10620 - 16384 = -5764. The field at 25 of width 8 ends at bit 32,
    // which is in byte 4 of a 4-byte buffer, so it reads as 0 although seven of its bits exist.
    const Case cases[] = {
        {"first byte", 0, 8, 0xA5, -91},
        {"14 bits, top set", 0, 14, 0x297C, 0x297C - 0x4000},
        {"crosses bytes, top clear", 4, 8, 0x5F, 0x5F},
        {"one bit", 0, 1, 1, -1},
        {"last bit of data", 31, 1, 0, 0},
        {"ends one bit beyond the data", 25, 8, 0, 0},
        {"starts beyond the data", 40, 4, 0, 0},
        {"width 0", 3, 0, 0, 0},
        {"negative width", 3, -2, 0, 0},
        {"all 32 bits", 0, 32, 0xA5F00F80, static_cast<std::int32_t>(0xA5F00F80u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getBitsUnsigned(b, c.start, c.width), c.u);
        EXPECT_EQ(GetBits64(b, c.start, c.width), c.s64);
        EXPECT_EQ(GetBits(b, c.start, c.width), static_cast<std::int32_t>(c.s64));
        EXPECT_EQ(GetBitsU(b, c.start, c.width), static_cast<std::int32_t>(c.s64));
    }
}

TEST(BitReaders, GetBitsUIsSigned) {
    const std::vector<std::uint8_t> d = BitWriter().u(0x80000, 20).u(0, 4).bytes();
    // Only the top bit of the 20 is set, which gives -2^19 = -524288.
    EXPECT_EQ(GetBitsU(bytesOf(d), 0, 20), -524288);
}

TEST(BitReaders, WideFields) {
    BitWriter w;
    w.u(5, 3).s(-39619049396, 38).u(0xFEDCBA9876543210ull, 64);
    const auto& d = w.bytes();
    EXPECT_EQ(GetBits64(bytesOf(d), 3, 38), -39619049396);
    // The field starts at 3 + 38 = 41, one bit into a byte, so it spans 1 + 64 = 65 bits from that
    // byte's start. That is too wide for the single 8-byte word and forces the byte-by-byte loop.
    EXPECT_EQ(getBitsUnsigned(bytesOf(d), 41, 64), 0xFEDCBA9876543210ull);
    EXPECT_EQ(GetBits64(bytesOf(d), 41, 64), static_cast<std::int64_t>(0xFEDCBA9876543210ull));
}

// Writer and reader agree on random fields at random offsets.
TEST(BitReaders, RoundTripRandomFields) {
    // The fixed seed repeats the same fields on each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 2000; ++iter) {
        BitWriter w;
        const int lead = static_cast<int>(rng() % 13);
        w.u(rng(), lead);
        struct Field {
            int pos, width;
            std::uint64_t value;
        };
        std::vector<Field> fields;
        for (int i = 0; i < 8; ++i) {
            const int width = 1 + static_cast<int>(rng() % 64);
            std::uint64_t v = rng();
            // Keeps only the bits that fit, so the stored value equals what a reader can return.
            // Width 64 is left out because shifting a 64-bit value by 64 is undefined.
            if (width < 64) v &= (std::uint64_t{1} << width) - 1;
            // The position must be taken before the write, while the writer's bit count is still
            // the start of this field.
            fields.push_back({w.bits(), width, v});
            w.u(v, width);
        }
        const auto& d = w.bytes();
        for (const Field& f : fields) {
            ASSERT_EQ(getBitsUnsigned(bytesOf(d), f.pos, f.width), f.value) << f.pos << "/" << f.width;
            BitCursor c(bytesOf(d), f.pos);
            ASSERT_EQ(c.u(f.width), f.value);
            ASSERT_EQ(c.pos(), f.pos + f.width);
        }
    }
}

TEST(BitCursor, AdvancesPastMissingFieldsAndReadsSignMagnitude) {
    BitWriter w;
    w.sm(-5, 5).sm(9, 5).u(1, 6);  // 16 bits
    BitCursor c(bytesOf(w.bytes()), 0);
    EXPECT_EQ(c.signMagnitude(5), -5);
    EXPECT_EQ(c.signMagnitude(5), 9);
    EXPECT_EQ(c.u(6), 1u);
    EXPECT_FALSE(c.fits(1));
    // The 16 bits are used up, so this read gives 0 but still advances the cursor from 16 to 28.
    EXPECT_EQ(c.s(12), 0);
    EXPECT_EQ(c.pos(), 28);
}

TEST(Crc24q, CheckValueAndAgreesWithBitwiseDefinition) {
    constexpr std::string_view check = "123456789";
    const std::vector<std::uint8_t> v(check.begin(), check.end());
    EXPECT_EQ(crc24q(bytesOf(v)), 0xCDE703u);
    // The bitwise version is pinned to the known value first, so it can serve as the reference for
    // the random data below.
    EXPECT_EQ(testing::crc24qBitwise(v), 0xCDE703u);
    EXPECT_EQ(crc24q(Bytes{}), 0u);

    std::mt19937 rng(3);
    // Lengths run 1, 8, 15 and so on up to 295; a step of 7 goes through all remainders modulo 8,
    // so inputs of uneven length are covered too.
    for (int len = 1; len < 300; len += 7) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(len));
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(crc24q(bytesOf(data)), testing::crc24qBitwise(data)) << len;
    }
}

}  // namespace
}  // namespace korvane::rtcm
