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

// The plain form bits_copy must agree with: one bit at a time, first to last, which is also right
// for a copy towards the start of the same buffer.
void copy_one_bit_at_a_time(uint8_t* dst, int dst_start, const uint8_t* src, int src_start, int length) {
    for (int i = 0; i < length; ++i) {
        const int from = src_start + i, to = dst_start + i;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (to & 7));
        if ((src[from >> 3] >> (7 - (from & 7))) & 1) {
            dst[to >> 3] |= mask;
        } else {
            dst[to >> 3] &= static_cast<uint8_t>(~mask);
        }
    }
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Every source and destination offset within a byte, lengths around the word and byte sizes and the
// length of one L6 data part, into a destination that already holds other bits (a segment with
// parts in it): the field must land bit for bit and nothing around it may change. The source
// ends at the field's last byte, so a read past it shows under AddressSanitizer.
TEST(Bits, CopyAgreesWithOneBitAtATime) {
    std::mt19937_64 rng(20261217);
    const int lengths[] = {1, 5, 7, 8, 9, 15, 57, 63, 64, 65, 71, 72, 73, 127, 129, 1695};
    for (int dst_offset = 0; dst_offset < 8; ++dst_offset) {
        for (int src_offset = 0; src_offset < 8; ++src_offset) {
            for (int length : lengths) {
                // The destination field starts past a few whole bytes too, as an append does.
                const int dst_start = 8 * static_cast<int>(rng() % 4) + dst_offset;
                const int src_start = 8 * static_cast<int>(rng() % 4) + src_offset;
                const std::vector<uint8_t> src =
                    random_bytes(rng, static_cast<std::size_t>((src_start + length + 7) / 8));
                std::vector<uint8_t> got =
                    random_bytes(rng, static_cast<std::size_t>((dst_start + length) / 8 + 3));
                std::vector<uint8_t> want = got;
                bits_copy(got.data(), dst_start, src.data(), src_start, length);
                copy_one_bit_at_a_time(want.data(), dst_start, src.data(), src_start, length);
                ASSERT_EQ(got, want) << "dst " << dst_start << " src " << src_start << " length " << length;
            }
        }
    }
    // A length of 0 or less copies nothing.
    uint8_t dst[2] = {0x5A, 0xA5};
    const uint8_t src[2] = {0xFF, 0xFF};
    bits_copy(dst, 3, src, 1, 0);
    bits_copy(dst, 3, src, 1, -4);
    EXPECT_EQ(dst[0], 0x5A);
    EXPECT_EQ(dst[1], 0xA5);
}

// Copies towards the start of the same buffer, as dropping the decoded front of a segment does:
// the source must be read before the copy overwrites it, at every distance, including less than
// one word and less than one byte.
TEST(Bits, CopyTowardsTheStartOfTheSameBuffer) {
    struct Case {
        int bits;  // held before the shift
        int drop;  // bits dropped from the front
    };
    const Case cases[] = {
        {16, 1},      {16, 15},     {70, 3},      {130, 7},     {130, 8},     {130, 9},
        {200, 63},    {200, 64},    {200, 65},    {1695, 0},    {1695, 1},    {1695, 49},
        {3390, 1695}, {3390, 2000}, {8475, 1695}, {8475, 4237}, {8475, 8474}, {8475, 8475},
    };
    std::mt19937_64 rng(1217);
    for (const auto& c : cases) {
        std::vector<uint8_t> got = random_bytes(rng, static_cast<std::size_t>((c.bits + 7) / 8 + 2));
        std::vector<uint8_t> want = got;
        bits_copy(got.data(), 0, got.data(), c.drop, c.bits - c.drop);
        copy_one_bit_at_a_time(want.data(), 0, want.data(), c.drop, c.bits - c.drop);
        EXPECT_EQ(got, want) << c.bits << " bits, " << c.drop << " dropped";
    }
}

}  // namespace
}  // namespace korvane::clas
