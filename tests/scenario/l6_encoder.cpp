/*
 * Turns compact SSR messages into the bytes of L6 messages. pack_subframe joins message bits and
 * pads them to one subframe, l6_subframe cuts that into five data parts, and l6_message frames
 * each with a header and 32 parity bytes, which are filler and not a computed code. Nothing is
 * kept between calls.
 */
#include "tests/scenario/l6_encoder.h"

namespace korvane::scenario {

int facility_id_for(int facility, int pattern) {
    // The facility number of facility id f is {2, 0, 3, 1}[f] for a pattern other than 0 and
    // {0, 2, 1, 3}[f] for pattern 0; this walks that table backwards.
    static constexpr int kPatternSet[4] = {2, 0, 3, 1};
    static constexpr int kPatternZero[4] = {0, 2, 1, 3};
    const int* row = pattern == 0 ? kPatternZero : kPatternSet;
    for (int f = 0; f < 4; ++f) {
        if (row[f] == facility) return f;
    }
    return 0;
}

uint8_t l6_type_byte(const L6Header& h) {
    // Vendor 5, facility 1 (id 3) and pattern 2 with the start flag give 160 + 24 + 4 + 1 = 189.
    return static_cast<uint8_t>(((h.vendor & 7) << 5) | (facility_id_for(h.facility, h.pattern) << 3) |
                                ((h.pattern & 3) << 1) | (h.subframe_start ? 1 : 0));
}

std::vector<uint8_t> l6_message(const L6Header& h, const BitWriter& data, uint8_t parity_fill) {
    BitWriter w;
    w.u(32, 0x1ACFFC1D);
    w.u(8, static_cast<uint64_t>(h.prn));
    w.u(8, l6_type_byte(h));
    w.u(1, h.alert ? 1 : 0);
    const int n = data.size() < kL6DataBits ? data.size() : kL6DataBits;
    w.append(data.prefix(n));
    w.zeros(kL6DataBits - n);
    for (int i = 0; i < 32; ++i) w.u(8, parity_fill);
    return w.bytes();
}

std::vector<uint8_t> l6_subframe(L6Header h, const BitWriter& subframe, uint8_t parity_fill) {
    std::vector<uint8_t> out;
    for (int k = 0; k < 5; ++k) {
        BitWriter part;
        // Bits past the end are sent as 0, so a short subframe still fills five messages.
        for (int i = k * kL6DataBits; i < (k + 1) * kL6DataBits; ++i)
            part.u(1, i < subframe.size() && subframe.bit(i));
        h.subframe_start = k == 0;
        const std::vector<uint8_t> m = l6_message(h, part, parity_fill);
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

std::optional<BitWriter> pack_subframe(std::vector<CssrMessage> messages, MmiRule rule) {
    BitWriter out;
    for (size_t i = 0; i < messages.size(); ++i) {
        CssrMessage& m = messages[i];
        // Subtypes 6, 6, 7 get 1, 0, 0. The last message gets 0 even if its run continues in the
        // next subframe. The caller's messages are untouched, as these are copies.
        if (rule == MmiRule::kSubtypeRuns && m.mmi_bit >= 0) {
            m.bits.set(m.mmi_bit, i + 1 < messages.size() && messages[i + 1].subtype == m.subtype);
        }
        out.append(m.bits);
    }
    if (out.size() > kL6SubframeBits) return std::nullopt;
    out.zeros(kL6SubframeBits - out.size());
    return out;
}

}  // namespace korvane::scenario
