// The NMEA side of the receiver read loop: lines cut out of a byte stream that also carries ZOD,
// u-blox and RTCM 3 frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::tui {

// Longest partial line kept between reads.
inline constexpr std::size_t kMaxNMEALine = 4096;

// A line starts at '$' (which also discards any partial line), holds printable ASCII only and ends
// at CR or LF; any other byte abandons it. Lines of a single byte ("$") are not delivered.
class NmeaLineAssembler {
  public:
    // Takes one byte; a line it completes is appended to `done` (without CR/LF).
    void feed(std::uint8_t b, std::vector<std::string>& done) {
        if (b == '$') line_.clear();
        if (!inLine_ && b != '$') return;
        if (b == '\r' || b == '\n') {
            if (line_.size() > 1) done.push_back(line_);
            reset();
        } else if (b >= 0x20 && b <= 0x7E) {
            line_.push_back(static_cast<char>(b));
            inLine_ = true;
        } else {
            reset();
        }
    }
    // Drops a partial line that has grown past kMaxNMEALine (called after each read).
    void dropOverlong() {
        if (line_.size() > kMaxNMEALine) reset();
    }
    std::size_t pending() const { return line_.size(); }

  private:
    void reset() {
        line_.clear();
        inLine_ = false;
    }
    std::string line_;
    bool inLine_ = false;
};

}  // namespace korvane::tui
