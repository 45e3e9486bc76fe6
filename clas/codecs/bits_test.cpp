#include "clas/codecs/bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "internal/rtcm/test_frame_writer.h"

namespace korvane::clas {
namespace {

TEST(Bits, EdgeCases) {
    uint8_t b[8] = {};
    bits_put_unsigned(b, 3, 4, 0xF);
    EXPECT_EQ(bits_get_signed(b, 3, 4), -1);
    EXPECT_EQ(bits_get_unsigned(b, 3, 4), 15u);
    EXPECT_EQ(b[0], 0x1E);
    bits_put_unsigned(b, 3, 4, 0x7);
    EXPECT_EQ(bits_get_signed(b, 3, 4), 7);
    EXPECT_EQ(bits_get_unsigned(b, 0, 0), 0u);
    EXPECT_EQ(bits_get_unsigned(b, 0, -5), 0u);
    EXPECT_EQ(bits_get_signed(b, 0, 0), 0);

    uint8_t s[4] = {};
    bits_put_signed(s, 0, 4, -1);
    EXPECT_EQ(s[0], 0xF0);
    bits_put_signed(s, 4, 4, 7);
    EXPECT_EQ(s[0], 0xF7);
    // The sign bit is forced: a positive value too large for the field keeps a clear top bit.
    bits_put_signed(s, 8, 4, 15);
    EXPECT_EQ(s[1], 0x70);
    bits_put_signed(s, 16, 4, -16);  // not representable: only the sign survives in the top bit
    EXPECT_EQ(s[2], 0x80);

    // Lengths outside 1-32 write nothing.
    uint8_t w[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    bits_put_unsigned(w, 0, 0, 0);
    bits_put_unsigned(w, 0, 33, 0);
    bits_put_signed(w, 0, -1, 0);
    for (uint8_t v : w) EXPECT_EQ(v, 0xAA);
    // Bits outside the field are untouched.
    bits_put_unsigned(w, 5, 13, 0);
    EXPECT_EQ(w[0], 0xA8);
    EXPECT_EQ(w[1], 0x00);
    EXPECT_EQ(w[2], 0x2A);

    // Full 32-bit fields and the sign of a 32-bit field as it stands.
    uint8_t f[5] = {};
    bits_put_unsigned(f, 4, 32, 0x80000001u);
    EXPECT_EQ(bits_get_unsigned(f, 4, 32), 0x80000001u);
    EXPECT_EQ(bits_get_signed(f, 4, 32), INT32_MIN + 1);
    // Above 32 bits only the low 32 bits of the field remain.
    EXPECT_EQ(bits_get_unsigned(f, 3, 33), 0x80000001u);
    EXPECT_EQ(bits_get_unsigned(f, 0, 36), 0x80000001u);
    EXPECT_EQ(bits_get_unsigned(f, 0, 40), 0x00000010u);
}

// Random fields at random offsets: the core's test frame writer (independent of this code)
// lays out the stream, these readers must read it back, and the writers must rebuild it.
TEST(Bits, AgreeWithCoreFrameWriter) {
    std::mt19937_64 rng(20261214);
    const int widths[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32};
    for (int round = 0; round < 200; ++round) {
        // The stream: fields with random filler between them. A second writer lays out the same
        // fields with zero filler, which is what writing the fields into a cleared buffer gives.
        rtcm::testing::BitWriter w, zero_filled;
        struct Field {
            int pos, width;
            uint64_t value;
        };
        std::vector<Field> fields;
        auto filler = [&](int width) {
            w.u(rng(), width);
            zero_filled.u(0, width);
        };
        filler(static_cast<int>(rng() % 13));
        for (int i = 0; i < 40; ++i) {
            const int width =
                rng() % 4 == 0 ? widths[rng() % std::size(widths)] : static_cast<int>(1 + rng() % 32);
            const uint64_t value = rng() & ((uint64_t{1} << width) - 1);
            fields.push_back({w.bits(), width, value});
            w.u(value, width);
            zero_filled.u(value, width);
            if (rng() % 3 == 0) filler(static_cast<int>(rng() % 9));
        }
        const std::vector<uint8_t> bytes = w.bytes();
        std::vector<uint8_t> rebuilt(bytes.size(), 0);
        for (const auto& f : fields) {
            const uint32_t u = bits_get_unsigned(bytes.data(), f.pos, f.width);
            ASSERT_EQ(u, f.value) << "pos " << f.pos << " width " << f.width;
            const int32_t s = bits_get_signed(bytes.data(), f.pos, f.width);
            const bool negative = f.width < 32 && (f.value >> (f.width - 1)) != 0;
            const int64_t expect = negative ? static_cast<int64_t>(f.value) - (int64_t{1} << f.width)
                                            : static_cast<int64_t>(static_cast<int32_t>(f.value));
            ASSERT_EQ(s, expect) << "pos " << f.pos << " width " << f.width;
            if (rng() % 2) {
                bits_put_unsigned(rebuilt.data(), f.pos, f.width, u);
            } else {
                bits_put_signed(rebuilt.data(), f.pos, f.width, s);
            }
        }
        ASSERT_EQ(rebuilt, zero_filled.bytes()) << "round " << round;
    }
}

// Widths 0, 31, 32 and 33 around a signed value written by the core's writer.
TEST(Bits, SignedWidthsAgainstCoreWriter) {
    struct Case {
        int width;
        int64_t value;
        int32_t expect;
    };
    const Case cases[] = {
        {1, -1, -1},
        {1, 0, 0},
        {31, -1, -1},
        {31, -(int64_t{1} << 30), -(1 << 30)},
        {31, (int64_t{1} << 30) - 1, (1 << 30) - 1},
        {32, -1, -1},
        {32, INT32_MIN, INT32_MIN},
        {32, INT32_MAX, INT32_MAX},
        {33, -1, -1},                       // low 32 bits of a 33-bit all-ones field
        {33, int64_t{1} << 31, INT32_MIN},  // bit 32 of the field is dropped
    };
    for (const auto& c : cases) {
        rtcm::testing::BitWriter w;
        w.u(0x5, 3).s(c.value, c.width).u(0x3, 2);
        const auto& bytes = w.bytes();
        EXPECT_EQ(bits_get_signed(bytes.data(), 3, c.width), c.expect) << c.width << " " << c.value;
        EXPECT_EQ(bits_get_unsigned(bytes.data(), 3 + c.width, 2), 3u);
    }
    rtcm::testing::BitWriter w;
    w.u(0xFF, 8);
    EXPECT_EQ(bits_get_signed(w.bytes().data(), 0, 0), 0);
    EXPECT_EQ(bits_get_unsigned(w.bytes().data(), 4, 0), 0u);
}

}  // namespace
}  // namespace korvane::clas
