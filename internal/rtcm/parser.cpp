#include "internal/rtcm/parser.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "internal/rtcm/crc24q.h"

namespace korvane::rtcm {
namespace {

constexpr std::uint8_t kPreamble = 0xD3;
constexpr std::size_t kHeaderBytes = 3;
constexpr std::size_t kCrcBytes = 3;
constexpr std::size_t kMaxFrame = kHeaderBytes + 1023 + kCrcBytes;

// The wall clock to the kernel's tick (a few milliseconds). Read for every frame, it costs a fifth
// of the exact clock, which was a twentieth of all the work on a station's stream; and a frame is
// only known to have arrived when the read that brought its last bytes returned, which a tick
// resolves well enough.
std::chrono::system_clock::time_point frameTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec})};
}

}  // namespace

void Parser::startFrame() {
    if (buf_.capacity() < kMaxFrame) buf_.reserve(kMaxFrame);
    buf_.clear();
    head_ = 0;
    need_ = kHeaderBytes;
}

std::size_t Parser::Take(std::span<const std::uint8_t> bytes, bool& ready) {
    ready = false;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (head_ == buf_.size()) {
            const auto* start = bytes.data() + i;
            const auto* p = static_cast<const std::uint8_t*>(std::memchr(start, kPreamble, bytes.size() - i));
            if (p == nullptr) return bytes.size();
            i += static_cast<std::size_t>(p - start);
            startFrame();
        }
        // Not ready yet, so the candidate still needs at least one byte.
        const std::size_t take = std::min(need_ - (buf_.size() - head_), bytes.size() - i);
        buf_.insert(buf_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                    bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        if (buf_.size() - head_ >= need_) {
            ready = true;
            return i;
        }
    }
    return i;
}

FeedResult Parser::Next() {
    for (;;) {
        const std::size_t avail = buf_.size() - head_;
        need_ = kHeaderBytes;
        if (avail < kHeaderBytes) return {};
        const std::uint8_t* frame = buf_.data() + head_;
        // The upper 6 bits of the first length byte are reserved and ignored.
        const std::size_t length = (static_cast<std::size_t>(frame[1] & 0x03) << 8) | frame[2];
        if (length == 0) {
            dropTo(head_ + kHeaderBytes);
            FeedResult r;
            r.error = base::errorf("invalid rtcm payload length {}", length);
            return r;
        }
        const std::size_t total = kHeaderBytes + length + kCrcBytes;
        if (avail < total) {
            need_ = total;
            return {};
        }

        const std::uint32_t want = crc24q(Bytes(frame, kHeaderBytes + length));
        const std::uint8_t* c = frame + kHeaderBytes + length;
        const std::uint32_t got = (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
        if (want != got) {
            // A false preamble or a damaged frame: look for the next preamble right after it.
            dropTo(head_ + 1);
            continue;
        }

        FeedResult r;
        r.complete = true;
        RTCMMessage& msg = r.message.emplace();
        const auto [type, station] = extractMessageMetadata(Bytes(frame + kHeaderBytes, length));
        msg.Type = type;
        msg.Length = static_cast<std::int64_t>(length);
        msg.Data = std::move(spareData_);
        msg.Data.assign(frame, frame + total);
        msg.Summary = std::move(spareSummary_);
        msg.Summary.clear();
        msg.Timestamp = frameTime();
        msg.StationID = station;
        dropTo(head_ + total);
        return r;
    }
}

// Discards the bytes before `from`, then everything up to the next preamble.
void Parser::dropTo(std::size_t from) {
    const auto it = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.end(), kPreamble);
    if (it == buf_.end()) {
        buf_.clear();
        head_ = 0;
        return;
    }
    head_ = static_cast<std::size_t>(it - buf_.begin());
    if (head_ >= kMaxFrame) {
        buf_.erase(buf_.begin(), it);
        head_ = 0;
    }
}

}  // namespace korvane::rtcm
