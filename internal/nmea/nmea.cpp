/*
 * Splits one sentence into its address and fields once the framing holds. ParseNMEA tests the
 * length and the "$", compares any checksum with the XOR of the bytes between "$" and the last
 * "*", and only then cuts the body at its commas. The first failed test returns an error in place
 * of a sentence.
 */
#include "internal/nmea/nmea.h"

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"

namespace korvane::nmea {

namespace {}  // namespace

std::string CalculateNMEAChecksum(std::string_view s) {
    unsigned char x = 0;
    for (char c : s) x ^= static_cast<unsigned char>(c);
    constexpr char kHex[] = "0123456789ABCDEF";
    return std::string{kHex[x >> 4], kHex[x & 0xF]};
}

base::Result<Sentence> ParseNMEA(std::string_view s) {
    if (s.size() < 6) return base::fail(base::Error("sentence too short"));
    if (s[0] != '$') return base::fail(base::Error("invalid start character"));

    Sentence out;
    out.Raw = std::string(s);
    std::string_view body = s;
    if (const std::size_t star = s.rfind('*'); star != std::string_view::npos && s.size() - star > 2) {
        out.Checksum = std::string(s.substr(star + 1));
        const std::string want = CalculateNMEAChecksum(s.substr(1, star - 1));
        // Everything after the "*" is compared, so a line ending left on the input causes a
        // mismatch.
        if (base::toUpperASCII(out.Checksum) != want) {
            return base::failf("checksum mismatch: got {}, expected {}", out.Checksum, want);
        }
        body = s.substr(0, star);
    }

    // The address, then one field per comma; every sentence of a receiver epoch passes here.
    const std::size_t first = body.find(',');
    if (first == std::string_view::npos) return base::fail(base::Error("not enough fields"));
    out.Address = std::string(body.substr(1, first - 1));
    if (out.Address.size() <= 2) return base::fail(base::Error("invalid sentence type"));
    out.Fields.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), ',')));
    for (std::size_t start = first + 1;;) {
        const std::size_t comma = body.find(',', start);
        // For the last field comma is npos, and substr limits the oversized length to the end of
        // the body. A trailing comma yields a final empty field.
        out.Fields.emplace_back(body.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    out.Valid = true;
    return out;
}

}  // namespace korvane::nmea
