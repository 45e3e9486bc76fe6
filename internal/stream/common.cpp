/*
 * Builds the login value for a request, checks status lines and request text, and turns byte
 * counts into readable bit rates. The functions share no state and can be called in any order;
 * bitRate() yields the number that formatBitRate() prints.
 */
#include "internal/stream/common.h"

#include <fmt/format.h>

#include <array>

#include "internal/base/base64.h"

namespace korvane::stream {

std::string basicAuthorization(std::string_view user, std::string_view password) {
    std::string plain;
    // Reserved in full so that appending does not move the credentials to a second buffer.
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user).append(":").append(password);
    std::string out = "Basic " + base::base64Encode(plain);
    std::fill(plain.begin(), plain.end(), '\0');
    return out;
}

bool isHttp200(std::string_view line) {
    if (!line.starts_with("HTTP/")) return false;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view rest = line.substr(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    // The character after the code must end it: "2000" starts with "200" but is refused. The size
    // is tested first, so rest[3] exists when read.
    return rest.starts_with("200") &&
           (rest.size() == 3 || rest[3] == ' ' || rest[3] == '\r' || rest[3] == '\n');
}

bool hasControlBytes(std::string_view text) {
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

uint64_t bitRate(uint64_t bytes, std::chrono::milliseconds elapsed) {
    if (elapsed.count() <= 0) return 0;
    // 1000 bytes in 200 ms: 8000 bits / 0.2 s = 40000 bit/s.
    return static_cast<uint64_t>(static_cast<double>(bytes) * 8.0 /
                                 (static_cast<double>(elapsed.count()) / 1000.0));
}

std::string formatBitRate(uint64_t bps) {
    if (bps < 1000) return fmt::format("{} bit/s", bps);
    static constexpr std::array<std::string_view, 6> kUnits = {"kbit/s", "Mbit/s", "Gbit/s",
                                                               "Tbit/s", "Pbit/s", "Ebit/s"};
    double v = static_cast<double>(bps) / 1000.0;
    size_t i = 0;
    // 2500000 starts as 2500.0 kbit/s and takes one step to 2.5 Mbit/s. The index test stops at
    // the last unit.
    while (v >= 1000.0 && i + 1 < kUnits.size()) {
        v /= 1000.0;
        ++i;
    }
    return fmt::format("{:.1f} {}", v, kUnits[i]);
}

int64_t tickMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace korvane::stream
