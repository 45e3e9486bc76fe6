// Pieces shared by the caster client stream, the caster upload and the source-table fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::stream {

// Agent of every NTRIP request this program makes ("NTRIP %s").
inline constexpr std::string_view kAgent = "PRTK/0.0.1";
// The caster port when none is given.
inline constexpr int kDefaultPort = 2101;

// "Basic " + Base64(user ":" password), the value of an HTTP Authorization header. The
// result is a secret: it goes into the request and nowhere else.
std::string basicAuthorization(std::string_view user, std::string_view password);

// True for an HTTP status line "HTTP/<version> 200 ..." (the status code itself, not a
// "200" that merely appears somewhere in the line).
bool isHttp200(std::string_view statusLine);

// True when `text` holds a byte that would end or split a request line: a control
// character (CR, LF, NUL, ...) or DEL.
bool hasControlBytes(std::string_view text);

// Input rate in bit/s from `bytes` received over `elapsed`; 0 when no time passed.
uint64_t bitRate(uint64_t bytes, std::chrono::milliseconds elapsed);

// A rate in bit-rate units: "%d bit/s" below 1000, else "%.1f kbit/s", "Mbit/s", "Gbit/s"
// (steps of 1000), so that the traffic panel never shows a bit rate in bytes.
std::string formatBitRate(uint64_t bitsPerSecond);

// Milliseconds of the monotonic clock, for intervals.
int64_t tickMs();

}  // namespace korvane::stream
