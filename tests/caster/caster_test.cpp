#include "tests/caster/caster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace korvane::testcaster {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A clock that only moves when the sender sleeps, and every sleep ends late: a loaded machine
// made exact, so the schedule the sender keeps can be read off its send times.
struct LateClock {
    Clock::time_point now{};
    milliseconds overrun{0};
    std::vector<Clock::time_point> sent;
    // Sleeps that end this much later still, once each (a stall of the whole machine).
    std::vector<milliseconds> stalls;

    bool sleepUntil(Clock::time_point due) {
        if (due <= now) return true;  // already due: no sleep, so no overrun
        now = due + overrun;
        if (sent.size() < stalls.size()) now += stalls[sent.size()];
        return true;
    }
};

// Every piece goes out at its place in the schedule plus at most one sleep's overrun, however many
// pieces came before: the delays do not add up.
TEST(SendOnSchedule, LateSleepsDoNotAddUp) {
    struct Case {
        const char* name;
        milliseconds gap, overrun;
        size_t count;
    };
    for (const Case& c :
         {Case{"the 1 s gap of the L6 stream, 91 ms late sleeps", milliseconds(1000), milliseconds(91), 600},
          Case{"a 100 ms gap, sleeps 56 ms late", milliseconds(100), milliseconds(56), 600},
          Case{"sleeps later than the gap", milliseconds(50), milliseconds(120), 40}}) {
        SCOPED_TRACE(c.name);
        LateClock clock;
        clock.overrun = c.overrun;
        const Clock::time_point origin = clock.now;
        ASSERT_TRUE(sendOnSchedule(
            c.count, origin, c.gap, [&](Clock::time_point due) { return clock.sleepUntil(due); },
            [&](size_t k) {
                EXPECT_EQ(k, clock.sent.size());
                clock.sent.push_back(clock.now);
                return true;
            }));
        ASSERT_EQ(clock.sent.size(), c.count);
        for (size_t k = 0; k < c.count; ++k) {
            const Clock::time_point due = origin + c.gap * static_cast<int64_t>(k + 1);
            EXPECT_GE(clock.sent[k], due) << "piece " << k;
            EXPECT_LE(clock.sent[k], due + c.overrun) << "piece " << k;
        }
    }
}

// After the machine stalls for several gaps, the pieces that fell due meanwhile go out at once and
// the stream is back on its schedule: the tenth piece is not three gaps late.
TEST(SendOnSchedule, CatchesUpAfterAStall) {
    LateClock clock;
    clock.stalls = {milliseconds(0), milliseconds(0), milliseconds(3500)};
    const milliseconds gap(1000);
    sendOnSchedule(
        10, clock.now, gap, [&](Clock::time_point due) { return clock.sleepUntil(due); },
        [&](size_t) {
            clock.sent.push_back(clock.now);
            return true;
        });
    ASSERT_EQ(clock.sent.size(), 10u);
    const Clock::time_point origin{};
    EXPECT_EQ(clock.sent[2], origin + milliseconds(6500));  // the stalled sleep
    EXPECT_EQ(clock.sent[3], clock.sent[2]);                // due at 4 s, 5 s and 6 s: sent at once
    EXPECT_EQ(clock.sent[5], clock.sent[2]);
    EXPECT_EQ(clock.sent[6], origin + milliseconds(7000));  // on the schedule again
    EXPECT_EQ(clock.sent[9], origin + milliseconds(10000));
}

// A stop during a wait or a link that fails ends the sending there.
TEST(SendOnSchedule, StopsWhenTheWaitOrTheLinkEnds) {
    size_t sent = 0;
    EXPECT_FALSE(sendOnSchedule(
        5, Clock::time_point{}, milliseconds(10), [&](Clock::time_point) { return sent < 2; },
        [&](size_t) { return ++sent, true; }));
    EXPECT_EQ(sent, 2u);
    sent = 0;
    EXPECT_FALSE(sendOnSchedule(
        5, Clock::time_point{}, milliseconds(10), [](Clock::time_point) { return true; },
        [&](size_t) { return ++sent < 3; }));
    EXPECT_EQ(sent, 3u);
}

// The real caster: a live stream's pieces reach a client in order and never before they are due,
// and a reply whose origin lies in the past sends what is already due at once.
TEST(Caster, PacesPiecesFromTheOrigin) {
    Caster caster;
    const auto origin = Clock::now() - milliseconds(400);
    caster.script({Reply{
        "ICY 200 OK\r\n", {"a", "b", "c", "d", "e", "f"}, milliseconds(100), After::Hold, {}, origin}});
    // A plain client on the loopback reads until every piece is in.
    int fd = -1;
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(caster.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    const std::string req = "GET /MP HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string got;
    std::vector<std::pair<std::string, Clock::time_point>> arrivals;
    const std::string want = "ICY 200 OK\r\nabcdef";
    while (got.size() < want.size()) {
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, size_t(n));
        arrivals.emplace_back(std::string(buf, size_t(n)), Clock::now());
    }
    ::close(fd);
    EXPECT_EQ(got, want);
    // "f" is due 600 ms after the origin: never earlier (lateness is the machine's, not tested).
    EXPECT_GE(arrivals.back().second, origin + milliseconds(600));
}

}  // namespace
}  // namespace korvane::testcaster
