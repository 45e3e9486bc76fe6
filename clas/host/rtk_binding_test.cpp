// The desktop's engine binding against the real engine: creation failures with the engine's own
// reason, the option texts it hands over, the lifecycle after Destroy, the record conversions, and
// Destroy racing the polling and feeding calls of other threads.
#include "clas/host/rtk_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "clas/host/prtk_test_fixture.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

// Options of a host that feeds the engine from memory, with the test profile.
rtk::Opts memoryOpts() {
    rtk::Opts o = rtk::Default();
    // The defaults give both inputs type 4 and the first output type 3; the lines below set all of
    // these to 0.
    o.conf_path = "clas_test.conf";
    o.rov_strtype = o.corr_strtype = 0;
    o.out_strtype = {0, 0};
    o.cycle_ms = 2;
    return o;
}

// The fixture for tests that create real engines in its directory. The conversion tests need no
// context and use the separate suite RtkBindingRecords.
class RtkBinding : public PrtkDirTest {};

TEST(RtkBindingRecords, DefaultsAreTheEnginesAndTheRestZero) {
    const rtk::Opts o = rtk::Default();
    EXPECT_EQ(o.conf_path, "kinematic_L1CL5.conf");
    EXPECT_EQ(o.rov_strtype, 4);
    EXPECT_EQ(o.corr_strtype, 4);
    EXPECT_EQ(o.out_strtype, (std::array<std::int64_t, 2>{3, 0}));
    EXPECT_EQ(o.rov_format, 1);
    EXPECT_EQ(o.cycle_ms, 20);
    // Default does not copy the fields checked from here on, so they show the initial values of
    // Opts itself.
    EXPECT_EQ(o.trace_level, 0);
    EXPECT_TRUE(o.rov_path.empty());
    EXPECT_TRUE(o.outrtcm3_path.empty());
    EXPECT_EQ(o.known_pos, (std::array<double, 3>{0, 0, 0}));
}

TEST(RtkBindingRecords, EmptyTextsBecomeNullAndTheRestAreOwnedCopies) {
    rtk::Opts o;
    o.conf_path = "a.conf";
    o.out_path[1] = "out2.pos";
    o.corrdump_path = "dump.bin";
    o.outrtcm3_path = "tcpsvr://:2101";
    o.out_strtype = {2, 3};
    o.cycle_ms = (std::int64_t{1} << 32) + 7;  // narrowed to 32 bits
    o.known_pos = {35.5, 139.25, 40};
    rtk::CStrings owned;
    const rtk_opts_t c = rtk::cOpts(o, owned);
    EXPECT_EQ(c.rov_path, nullptr);
    EXPECT_EQ(c.corr_path, nullptr);
    EXPECT_EQ(c.out_path[0], nullptr);
    // Empty texts add no entry, so the second output stands at index 1, right after the profile.
    // The assertion stops the test before the indexing below could run past a shorter list.
    ASSERT_EQ(owned.list.size(), 4u);
    // Copies in the order conf, rover, correction, outputs, dump, RTCM 3.
    EXPECT_STREQ(owned.list[0], "a.conf");
    EXPECT_STREQ(owned.list[1], "out2.pos");
    EXPECT_STREQ(owned.list[2], "dump.bin");
    EXPECT_STREQ(owned.list[3], "tcpsvr://:2101");
    // The record must hold the owned pointer itself, and the next check shows that it does not
    // point into the Opts string, so the options may change or go away before the record does.
    EXPECT_EQ(c.conf_path, owned.list[0]);
    EXPECT_NE(static_cast<const void*>(c.conf_path), static_cast<const void*>(o.conf_path.c_str()));
    EXPECT_EQ(c.outrtcm3_path, owned.list[3]);
    EXPECT_EQ(c.out_strtype[1], 3);
    // 2^32 + 7 loses its upper half and leaves 7; a clamp would have given INT_MAX.
    EXPECT_EQ(c.cycle_ms, 7);
    EXPECT_EQ(c.known_pos[1], 139.25);
    // From here the record's text pointers are dangling and must not be read. The destructor of
    // owned then finds an empty list.
    owned.free();
    EXPECT_TRUE(owned.list.empty());
}

TEST(RtkBindingRecords, StatusConversion) {
    rtk_status_t s{};
    s.running = 1;
    s.state = 2;
    s.rov_bytes = 0xFFFFFFFFu;  // zero-extended, not sign-extended
    s.sols = 3000000000u;
    s.sol_stat = 5;
    s.sol_ratio = 2.5f;
    s.sol_age = 1.1f;
    s.week = 2300;
    s.tow = 345600.25;
    s.llh[0] = std::atan(1.0);   // pi/4
    s.llh[1] = -std::atan(1.0);  // -pi/4
    s.llh[2] = 52.125;
    s.rr[2] = 4.0e6;
    std::snprintf(s.note, sizeof s.note, "%s", "waits");
    const rtk::Status o = rtk::convertStatus(s);
    EXPECT_EQ(o.Note, "waits");
    EXPECT_TRUE(o.Running);
    EXPECT_EQ(o.RovBytes, 4294967295u);
    EXPECT_EQ(o.Sols, 3000000000u);
    // The product 0.785398... * 57.29577... may be rounded, so the angles are compared within a
    // few units in the last place; the unscaled height is compared exactly.
    EXPECT_DOUBLE_EQ(o.LLH[0], 45.0);
    EXPECT_DOUBLE_EQ(o.LLH[1], -45.0);
    EXPECT_EQ(o.LLH[2], 52.125);
    EXPECT_EQ(o.RR[2], 4.0e6);
    // The field stays a float, so it is compared with 1.1f; the double 1.1 is a different number.
    EXPECT_EQ(o.SolAge, 1.1f);
    EXPECT_EQ(o.StateString(), "running");
    EXPECT_EQ(o.QualityString(), "SINGLE");
    rtk::Status odd;
    // Too wide for an int, so StateString passes INT_MAX on; the -3 below fits and reaches the
    // engine's lookup unchanged. Both must still yield a text.
    odd.State = std::int64_t{1} << 40;
    odd.SolStat = -3;
    EXPECT_EQ(odd.StateString(), "stopped");
    EXPECT_EQ(odd.QualityString(), "NONE");
}

TEST(RtkBindingRecords, SatelliteRowsAreCutAtTheirFieldsAndThreeSignals) {
    rtk_sat_t rows[3];
    // Zeroing makes every field not filled below an empty text, a zero or a false flag, which the
    // second row's checks rely on.
    std::memset(rows, 0, sizeof rows);
    std::memcpy(rows[0].id, "G05X", 4);  // no NUL among the four
    std::memcpy(rows[0].system, "GG", 2);
    rows[0].prn = 5;
    rows[0].elevation = 12.5;
    rows[0].azimuth = 270.25;
    rows[0].used = 1;
    // The row claims five signals but has three filled; the conversion must stop at three.
    rows[0].nsig = 5;
    for (int i = 0; i < 3; ++i) {
        std::memcpy(rows[0].signals[i].code, "1CXY", 4);
        // Two letters, a NUL and four more letters: the band must come out as "L1", with nothing
        // from behind the NUL.
        std::memcpy(rows[0].signals[i].band, "L1\0junk", 8);
        rows[0].signals[i].snr = 40.0 + i;
        rows[0].signals[i].used = i % 2;
    }
    std::strcpy(rows[1].id, "E11");
    // A negative count must give an empty signal list.
    rows[1].nsig = -1;
    std::strcpy(rows[2].id, "J02");
    rows[2].nsig = 1;
    std::strcpy(rows[2].signals[0].code, "5Q");
    // Eight characters without a NUL among them must all be kept.
    std::memcpy(rows[2].signals[0].band, "ABCDEFGH", 8);

    const auto sats = rtk::convertSatellites(rows);
    ASSERT_EQ(sats.size(), 3u);
    EXPECT_EQ(sats[0].ID, "G05X");
    EXPECT_EQ(sats[0].System, "GG");
    EXPECT_EQ(sats[0].PRN, 5);
    EXPECT_EQ(sats[0].Elevation, 12.5);
    EXPECT_EQ(sats[0].Azimuth, 270.25);
    EXPECT_TRUE(sats[0].Used);
    ASSERT_EQ(sats[0].Signals.size(), 3u);
    EXPECT_EQ(sats[0].Signals[0].Code, "1CXY");
    EXPECT_EQ(sats[0].Signals[0].Band, "L1");
    EXPECT_EQ(sats[0].Signals[2].SNR, 42.0);
    EXPECT_FALSE(sats[0].Signals[0].Used);
    EXPECT_TRUE(sats[0].Signals[1].Used);
    EXPECT_TRUE(sats[1].Signals.empty());
    EXPECT_FALSE(sats[1].Used);
    ASSERT_EQ(sats[2].Signals.size(), 1u);
    EXPECT_EQ(sats[2].Signals[0].Band, "ABCDEFGH");
}

TEST_F(RtkBinding, CreateFailureCarriesTheEnginesReason) {
    // The same options succeed in the other tests, so removing this file is what makes the
    // creation fail.
    fs::remove("data/prtk_defaults.conf");
    auto e = rtk::Engine::Create(memoryOpts());
    ASSERT_FALSE(e);
    // Create adds the part up to the first colon; the rest is the text the engine wrote into its
    // buffer.
    EXPECT_EQ(e.error().message(), "rtk_create failed: init_options failed (conf=clas_test.conf)");
}

TEST_F(RtkBinding, AnUnopenedRtcmOutputIsAWarningOfASuccessfulCreate) {
    rtk::Opts o = memoryOpts();
    auto plain = rtk::Engine::Create(o);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ((*plain)->CreateWarning(), "");
    (*plain)->Destroy();

    o.outrtcm3_path = "udp://:2101";
    // Capturing starts before Create so that what the engine prints about the output does not
    // reach the test log.
    testing::internal::CaptureStderr();
    auto e = rtk::Engine::Create(o);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e) << e.error().message();
    // The creation succeeded, so the text in the error buffer is kept as the warning, without the
    // prefix a failure gets.
    EXPECT_EQ((*e)->CreateWarning(), "warning: open outrtcm3 stream failed: udp://:2101");
}

TEST_F(RtkBinding, LifecycleAndEverythingAfterDestroy) {
    auto created = rtk::Engine::Create(memoryOpts());
    ASSERT_TRUE(created) << created.error().message();
    rtk::Engine& e = **created;

    auto before = e.Status();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->State, 0);
    EXPECT_FALSE(before->Running);
    ASSERT_TRUE(e.Start());
    // A context that is already running refuses a second start, and the refusal leaves it running,
    // as the status below shows.
    auto second = e.Start();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "rtk_start failed");
    auto started = e.Status();
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->Running);

    // No bytes: nothing reaches the engine.
    auto none = e.FeedRov({});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);
    // More than the 262144 bytes allowed below, so at least 37856 of the 300000 must be left over
    // and the feed has to report a partial take.
    const std::vector<std::uint8_t> big(300000, 0x55);
    auto took = e.FeedCorr(big);
    ASSERT_TRUE(took);
    EXPECT_GT(*took, 0);
    EXPECT_LE(*took, 262144);
    auto sats = e.Satellites();
    ASSERT_TRUE(sats);
    EXPECT_TRUE(sats->empty());

    e.Stop();
    auto stopped = e.Status();
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->Running);
    EXPECT_EQ(stopped->StateString(), "stopped");
    ASSERT_TRUE(e.Start());  // the same context again

    // The engine was just started again, so this destroys a running context without a Stop before
    // it.
    e.Destroy();
    e.Destroy();
    // Stop has no result to carry an error, so on a destroyed engine it must simply return.
    e.Stop();
    const std::string gone = "engine already destroyed";
    EXPECT_EQ(e.Status().error().message(), gone);
    EXPECT_EQ(e.Satellites().error().message(), gone);
    EXPECT_EQ(e.FeedRov(big).error().message(), gone);
    // An empty feed gave 0 while the engine lived; now the destroyed context is noticed before the
    // size is looked at.
    EXPECT_EQ(e.FeedCorr({}).error().message(), gone);
    EXPECT_EQ(e.Start().error().message(), gone);
}

// Destroy from one thread while others poll and feed: every call either ran on the live context or
// reports the destroyed engine. Run under ThreadSanitizer by the sanitizer tree.
TEST_F(RtkBinding, IntegrationDestroyRacesStatusAndFeeds) {
    RoverFrames frames;
    Bytes stream;
    // Five epochs are joined once and reused in all rounds; the threads only read the stream, so
    // it needs no lock.
    for (int k = 0; k < 5; ++k) append(stream, frames.epoch(k));
    for (int round = 0; round < 20; ++round) {
        auto created = rtk::Engine::Create(memoryOpts());
        ASSERT_TRUE(created) << created.error().message();
        rtk::Engine& e = **created;
        ASSERT_TRUE(e.Start());
        // Holds both threads back until both exist, so that they start polling at about the same
        // time.
        std::atomic<bool> go{false};
        std::atomic<int> destroyedSeen{0};
        auto poll = [&] {
            while (!go.load()) std::this_thread::yield();
            for (;;) {
                auto s = e.Status();
                auto sats = e.Satellites();
                auto fed = e.FeedRov(stream);
                // Status ran first, so if it failed the context was gone before the feed, which
                // must then fail too. The reverse is not checked: Destroy may fall between the
                // calls, leaving a good status and a failed feed, and the next pass then ends the
                // loop.
                if (!s) {
                    EXPECT_EQ(s.error().message(), "engine already destroyed");
                    EXPECT_FALSE(fed);
                    ++destroyedSeen;
                    return;
                }
            }
        };
        std::thread a(poll), b(poll);
        go = true;
        // The delay cycles through 0, 200, 400, 600 and 800 microseconds, four rounds each, so
        // that Destroy meets the other calls at different points.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        e.Destroy();
        // Both threads use the engine, the flag and the counter by reference, so they must end
        // before the round's variables go out of scope.
        a.join();
        b.join();
        // A thread leaves its loop only after counting one destroyed status, so two threads give
        // exactly 2.
        EXPECT_EQ(destroyedSeen.load(), 2);
    }
}

}  // namespace
}  // namespace korvane::clas
