// Shared set-up of the stream tests: an injected wall clock and millisecond tick, a private
// folder for the files, and the trace captured into a file there; numbered RTCM 3 frames and a
// writer that pushes them through a congested link.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/codecs/checksums.h"
#include "clas/streams/stream.h"
#include "clas/streams/stream_tcp.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas::stream_test {

namespace fs = std::filesystem;

inline int64_t g_clock_ms = 0;
inline uint32_t g_tick = 0;
inline int64_t fake_clock() { return g_clock_ms; }
inline uint32_t fake_tick() { return g_tick; }

// UTC wall clock at a calendar time.
inline void set_clock(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    gnss_time_t t = calendar_to_time(ep);
    g_clock_ms = t.time * 1000 + static_cast<int64_t>(t.sec * 1000.0);
}
// The wall clock such that the GPS time reads this calendar time.
inline void set_gps_clock(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    gnss_time_t t = gpst_to_utc(calendar_to_time(ep));
    g_clock_ms = t.time * 1000 + static_cast<int64_t>(t.sec * 1000.0 + 0.5);
}
// Moves both the clock and the tick on.
inline void advance_ms(int ms) {
    g_clock_ms += ms;
    g_tick += static_cast<uint32_t>(ms);
}

using testsupport::readFile;

inline void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An RTCM 3 frame (message 4094) of len payload bytes, at least 8, that carries seq in its
// payload and a filler derived from it.
inline std::vector<uint8_t> rtcm3_frame(uint32_t seq, int len) {
    std::vector<uint8_t> f(static_cast<size_t>(3 + len + 3));
    f[0] = 0xD3;
    f[1] = static_cast<uint8_t>((len >> 8) & 3);
    f[2] = static_cast<uint8_t>(len & 0xFF);
    f[3] = 0xFF;
    f[4] = 0xE0;
    for (int i = 0; i < 4; i++) f[static_cast<size_t>(5 + i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    for (int i = 9; i < 3 + len; i++)
        f[static_cast<size_t>(i)] = static_cast<uint8_t>(seq * 31 + static_cast<uint32_t>(i));
    uint32_t crc = crc24q(f.data(), 3 + len);
    for (int i = 0; i < 3; i++)
        f[static_cast<size_t>(3 + len + i)] = static_cast<uint8_t>(crc >> (16 - 8 * i));
    return f;
}

// Reads whole RTCM 3 frames from the front of bytes, each checked by its CRC-24Q, into their
// sequence numbers; returns how many bytes they span. Reading stops at the first byte that does
// not begin a whole, sound frame (a frame still arriving, or a cut one).
inline size_t read_frames(const std::string& bytes, std::vector<uint32_t>* seqs) {
    auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    seqs->clear();
    while (at + 6 <= bytes.size() && b[at] == 0xD3) {
        const size_t len = static_cast<size_t>((b[at + 1] & 3) << 8 | b[at + 2]);
        if (len < 8 || at + 3 + len + 3 > bytes.size()) break;
        const uint8_t* c = b + at + 3 + len;
        if (crc24q(b + at, static_cast<int>(3 + len)) != (uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2]))
            break;
        seqs->push_back(uint32_t{b[at + 5]} << 24 | uint32_t{b[at + 6]} << 16 | uint32_t{b[at + 7]} << 8 |
                        b[at + 8]);
        at += 3 + len + 3;
    }
    return at;
}

// Repeats step, with a millisecond's sleep between tries, until it returns true; false when a
// minute passed first. The peers here are threads and processes that run at their own pace,
// slower on a loaded machine or under a sanitizer: the bound only ends a wait that would never
// finish, so a test waits for what it awaits, not for a number of tries.
inline bool eventually(const std::function<bool()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (step()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct CongestedRun {
    std::vector<uint32_t> taken;  // the frames of the blocks that writes took, in order
    int dropped = 0;              // the blocks that writes refused
    bool tail_held = false;       // a block went out in part and its tail was held
    std::string received;         // what the peer got
};

// Writes blocks of one to four frames (300-1000 payload bytes each, as an epoch's RTCM 3 output)
// to a stream whose peer has stopped reading, until 20 blocks were refused; then resume() lets
// the peer read and blocks go on until 200 more were offered, and empty writes follow until the
// peer has everything that was taken or a minute passed. received() returns all the peer got
// so far; link is the stream's TCP connection. Each write must take its block whole or not at all.
inline CongestedRun write_through_congestion(stream_ctl_t* stream, const tcp_endpoint_t& link,
                                             const std::function<void()>& resume,
                                             const std::function<std::string()>& received) {
    CongestedRun run;
    uint32_t seq = 0;
    int blocks = 0;
    auto offer = [&] {
        std::vector<uint8_t> block;
        std::vector<uint32_t> seqs;
        for (int k = 0; k <= blocks % 4; k++, seq++) {
            std::vector<uint8_t> f = rtcm3_frame(seq, 300 + static_cast<int>(seq * 37 % 701));
            block.insert(block.end(), f.begin(), f.end());
            seqs.push_back(seq);
        }
        int r = strwrite(stream, block.data(), static_cast<int>(block.size()));
        EXPECT_TRUE(r == 0 || r == static_cast<int>(block.size())) << "block " << blocks << " took " << r;
        if (r > 0)
            run.taken.insert(run.taken.end(), seqs.begin(), seqs.end());
        else
            run.dropped++;
        run.tail_held |= !link.pending.empty();
        blocks++;
    };
    while (run.dropped < 20 && blocks < 20000) offer();
    resume();
    const int last = blocks + 200;
    std::vector<uint32_t> seqs;
    eventually([&] {
        if (blocks < last) {
            offer();
        } else {
            uint8_t none = 0;
            strwrite(stream, &none, 0);
        }
        run.received = received();
        return blocks == last && link.pending.empty() &&
               read_frames(run.received, &seqs) == run.received.size() && seqs.size() == run.taken.size();
    });
    return run;
}

// Checks that the peer got exactly the frames taken, whole and in order, and that the run
// reached the case it is about: a held tail and refused frames.
inline void expect_whole_frames(const CongestedRun& run) {
    EXPECT_TRUE(run.tail_held);
    EXPECT_GT(run.dropped, 0);
    std::vector<uint32_t> seqs;
    size_t whole = read_frames(run.received, &seqs);
    EXPECT_EQ(whole, run.received.size()) << "no whole frame at byte " << whole << " after frame "
                                          << (seqs.empty() ? -1 : static_cast<int64_t>(seqs.back()));
    EXPECT_EQ(seqs, run.taken);
}

// A send that takes at most g_send_cap bytes of what it is offered, as a congested link does.
inline size_t g_send_cap = 0;
inline ssize_t capped_send(int sock, const msghdr* mh, int flags) {
    msghdr cut = *mh;
    iovec iov[8];
    size_t left = g_send_cap;
    cut.msg_iovlen = 0;
    for (size_t i = 0; i < mh->msg_iovlen && left > 0 && i < 8; i++) {
        iov[i] = mh->msg_iov[i];
        iov[i].iov_len = std::min(iov[i].iov_len, left);
        left -= iov[i].iov_len;
        cut.msg_iovlen = i + 1;
    }
    cut.msg_iov = iov;
    if (cut.msg_iovlen == 0) {
        errno = EAGAIN;
        return -1;
    }
    return sendmsg(sock, &cut, flags);
}

class StreamFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        engine_state().time.clock_ms = fake_clock;
        engine_state().time.tick_ms = fake_tick;
        g_tick = 1000000;
        set_clock(2024, 3, 5, 13, 47, 9);
        std::string name = (fs::temp_directory_path() / "korvane-streamXXXXXX").string();
        dir_ = mkdtemp(name.data());
    }
    void TearDown() override {
        engine_state_reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Starts the trace at level into the test folder; trace_text() closes it and reads it.
    void start_trace(int level) { trace_.emplace(level, dir_ / "trace.log"); }
    std::string trace_text() { return trace_->text(); }
    fs::path dir_;
    std::optional<testsupport::TraceCapture> trace_;
};

}  // namespace korvane::clas::stream_test
