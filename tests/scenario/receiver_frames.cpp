/*
 * Lays out an L6 record as a fixed-size payload, wraps it in header and checksum, and repeats this
 * for each whole message when given a byte stream.
 */
#include "tests/scenario/receiver_frames.h"

#include <algorithm>

namespace korvane::scenario {

std::vector<uint8_t> receiver_frame(uint8_t cls, uint8_t id, const std::vector<uint8_t>& payload,
                                    int length_field) {
    const int length = length_field >= 0 ? length_field : static_cast<int>(payload.size());
    std::vector<uint8_t> out = {
        0xF1, 0xD9, cls, id, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8 & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    // Both sums run modulo 256 from index 2, so they cover class, id, length and payload but not
    // the sync bytes. Two bytes 2 and 3 would give sum 5 and sum_of_sums 2 + 5 = 7.
    unsigned sum = 0, sum_of_sums = 0;
    for (size_t i = 2; i < out.size(); ++i) {
        sum = (sum + out[i]) % 256;
        sum_of_sums = (sum_of_sums + sum) % 256;
    }
    out.push_back(static_cast<uint8_t>(sum));
    out.push_back(static_cast<uint8_t>(sum_of_sums));
    return out;
}

std::vector<uint8_t> l6_record_payload(const L6Record& r) {
    std::vector<uint8_t> p(kL6RecordBytes, 0);
    p[0] = static_cast<uint8_t>(r.prn_field & 0xFF);
    p[1] = static_cast<uint8_t>(r.prn_field >> 8 & 0xFF);
    // Most significant byte first: k = 0 puts the top byte in p[6] and k = 3 the lowest in p[9],
    // the opposite order to the PRN field above.
    for (int k = 0; k < 4; ++k) p[6 + k] = static_cast<uint8_t>(r.time_tag_ms >> (24 - 8 * k));
    p[10] = static_cast<uint8_t>(r.cn0);
    p[11] = static_cast<uint8_t>(r.flags);
    std::copy_n(r.message.begin(), std::min<size_t>(r.message.size(), kL6RecordBytes - 12), p.begin() + 12);
    return p;
}

std::vector<uint8_t> l6_record_frame(const L6Record& r) {
    return receiver_frame(kL6RelayClass, kL6RelayId, l6_record_payload(r));
}

std::vector<uint8_t> l6_record_frames(const std::vector<uint8_t>& l6_stream, int prn_field, int cn0,
                                      uint32_t first_tag_ms) {
    constexpr size_t kMessage = 250;
    std::vector<uint8_t> out;
    L6Record r;
    r.prn_field = prn_field;
    r.cn0 = cn0;
    // A tail shorter than one message is dropped: 600 bytes give two records, from offsets 0 and
    // 250.
    for (size_t at = 0; at + kMessage <= l6_stream.size(); at += kMessage) {
        r.message.assign(l6_stream.begin() + static_cast<long>(at),
                         l6_stream.begin() + static_cast<long>(at + kMessage));
        r.time_tag_ms = first_tag_ms + static_cast<uint32_t>(at / kMessage) * 1000;
        const std::vector<uint8_t> f = l6_record_frame(r);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

}  // namespace korvane::scenario
