// The L6 test's counters and reports on hand-made frames and counters.
#include "clas/host/l6_test_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/gnss_time.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

// Fills in the preamble, the PRN, the segment indicator and the alert bit. Byte 5 also carries the
// set bits 0xA0, so a reader that tested the whole byte instead of bit 0 would take si 0 for a
// start. Pass si as 0 or 1.
std::vector<uint8_t> frame(int prn, int si, bool alert = false) {
    std::vector<uint8_t> f(218, 0);
    f[0] = 0x1A, f[1] = 0xCF, f[2] = 0xFC, f[3] = 0x1D;
    f[4] = static_cast<uint8_t>(prn);
    f[5] = static_cast<uint8_t>(0xA0 | si);
    f[6] = alert ? 0x80 : 0x00;
    return f;
}

// What a report function prints, through a memory stream.
template <typename F>
std::string printed(F&& f) {
    // The pointer and length become valid when the stream is flushed or closed, so fclose has to
    // come before the string is built. The caller owns the buffer and must free it.
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    f(fp);
    std::fclose(fp);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

struct Stats {
    // The counters take tens of kilobytes, so they live on the heap. make_unique already zeroes
    // them, but the reset is still needed because a fresh run has first_complete and ready_state
    // at -1.
    Stats() : s(std::make_unique<l6_test_stats_t>()) { l6_test_stats_reset(s.get()); }
    std::unique_ptr<l6_test_stats_t> s;
};

// A segment counts as complete when a new start follows its fifth frame; the final close counts
// even five open frames as incomplete. For {1,0,0,0,0,1} the second start closes length 5 as
// complete, and the close call ends the last frame alone, as incomplete with length 1.
TEST(L6FrameStats, SegmentsCloseOnTheNextStartAndAtTheEnd) {
    struct Case {
        const char* name;
        std::vector<int> si;
        uint32_t start, complete, incomplete, orphan, overflow;
        // An overflowing segment adds nothing here. In {1,0,0,0,0,0,0} the sixth frame finds five
        // already counted, which ends the segment as one overflow and one incomplete; the seventh
        // then has no open segment and is an orphan.
        std::vector<uint32_t> hist;  // lengths 1-5 after closing
    } cases[] = {
        {"five then a start", {1, 0, 0, 0, 0, 1}, 2, 1, 1, 0, 0, {1, 0, 0, 0, 1}},
        {"overflow then orphan", {1, 0, 0, 0, 0, 0, 0}, 1, 0, 1, 1, 1, {0, 0, 0, 0, 0}},
        {"short segment", {1, 0, 1}, 2, 0, 2, 0, 0, {1, 1, 0, 0, 0}},
        {"open five at the end", {1, 0, 0, 0, 0}, 1, 0, 1, 0, 0, {0, 0, 0, 0, 1}},
        {"orphans only", {0, 0}, 0, 0, 0, 2, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Stats st;
        l6_frame_stats_t& f = st.s->frame;
        for (int si : c.si) l6_frame_stats_add(&f, frame(194, si).data());
        l6_frame_stats_close(&f);
        EXPECT_EQ(f.frames_total, c.si.size()) << c.name;
        EXPECT_EQ(f.frames[194], c.si.size()) << c.name;
        EXPECT_EQ(f.seg_start[194], c.start) << c.name;
        EXPECT_EQ(f.seg_complete[194], c.complete) << c.name;
        EXPECT_EQ(f.seg_incomplete[194], c.incomplete) << c.name;
        EXPECT_EQ(f.orphan[194], c.orphan) << c.name;
        EXPECT_EQ(f.overflow[194], c.overflow) << c.name;
        for (int len = 1; len <= 5; ++len)
            EXPECT_EQ(f.length_hist[194][len], c.hist[len - 1]) << c.name << len;
    }
}

TEST(L6FrameStats, AlertFlagsCountPerPrn) {
    Stats st;
    l6_frame_stats_add(&st.s->frame, frame(194, 1, true).data());
    l6_frame_stats_add(&st.s->frame, frame(195, 1).data());
    EXPECT_EQ(st.s->frame.frames_alert, 1u);
    EXPECT_EQ(st.s->frame.alert[194], 1u);
    EXPECT_EQ(st.s->frame.alert[195], 0u);
}

TEST(L6TestReport, StabilityLineFromTimeTags) {
    Stats st;
    l6_test_stats_t* s = st.s.get();
    // The step from 2000 to 5000 is 3000 ms, above the 2000 ms limit, and makes the one gap. The
    // falling tag leaves last_tag at 5000.
    for (uint32_t tag : {1000u, 2000u, 5000u, 4000u}) l6_time_tag_add(s, 194, tag);  // 4000: not increasing
    EXPECT_EQ(s->gaps[194], 1u);
    EXPECT_EQ(s->first_tag[194], 1000u);
    EXPECT_EQ(s->last_tag[194], 5000u);
    // Three packets against the five that one per second would put in a 4000 ms span, both ends
    // counted, match the 40.0% loss expected below.
    s->pkt[194] = 3;
    // The second start completes a five-frame segment and the close call ends a two-frame one: one
    // failure in two segments, hence 50% and len2:1.
    for (int si : {1, 0, 0, 0, 0, 1, 0}) l6_frame_stats_add(&s->frame, frame(194, si).data());
    l6_frame_stats_close(&s->frame);
    l6_report_context_t rc{};
    rc.area_grid = -1;
    rc.stop_reason = "file_eof";
    const std::string text = printed([&](FILE* fp) { l6_final_report(fp, s, rc, 12); });
    EXPECT_NE(
        text.find(
            "--- L6 stability ---\nAlert frames: 0/7 (0.0%)\n"
            "  PRN194: pkt=   3 span= 4000ms gap>2s=  1 loss~40.0%  sf_ok=  1 sf_fail=  1(50%)  alert=  0\n"
            "         incomplete dist: len1:0 len2:1 len3:0 len4:0 overflow:0\n---\n"),
        std::string::npos)
        << text;
}

TEST(L6TestReport, WithoutAnAreaEverythingIsMissing) {
    Stats st;
    l6_report_context_t rc{};
    rc.llh[0] = 36.0, rc.llh[1] = 140.0, rc.llh[2] = 60.0;
    rc.area_grid = -1;
    rc.stop_reason = "file_eof";
    st.s->area[5][1] = 3;  // counts of another network do not make the area
    const std::string text = printed([&](FILE* fp) { l6_final_report(fp, st.s.get(), rc, 0); });
    EXPECT_EQ(text,
              "L6 test done: msg=0 ready=0 result=INCOMPLETE\n"
              "Decode compare: pipeline=0 raw_prn=0 delta=0\n"
              "Decode compare ST(required): ST1:0/0 ST2:0/0 ST3:0/0 ST4:0/0 ST6:0/0 ST11:0/0 ST12:0/0\n"
              "ST(all):\n"
              "ST(llh-area=-1 ready):\n"
              "Parsed packets:\nStart packets:\nComplete subframes:\n"
              "--- L6 stability ---\n---\n"
              "LLH summary: llh=36.00000000 140.00000000 60.000 area_grid=-1 area_decoded=-1 status=MISSING "
              "global=MISSING missing=1,2,3,4,6,11,12\n"
              "Nearest ready grid: -\n"
              "Timing: elapsed=0s first_complete=-\n"
              "Stop reason: file_eof\n");
}

TEST(L6TestReport, DiagnosticsListOnlyPrnsWithPackets) {
    Stats st;
    l6_test_stats_t* s = st.s.get();
    // PRNs 194 and 195 tie at 10 packets and are listed in ascending PRN order. PRN 199 has none
    // and stays out, although a top of 3 leaves room for it.
    s->pkt[195] = 10, s->pkt[194] = 10, s->pkt[199] = 0;
    s->start[194] = 2;
    s->ref_prn[194] = 4;
    s->ref_prn_st[194][1] = 1, s->ref_prn_st[194][3] = 2, s->ref_prn_st[194][12] = 1;
    l6_report_context_t rc{};
    rc.area_grid = -1;
    rc.diag_topn = 3;
    const std::string text = printed([&](FILE* fp) { l6_final_report(fp, s, rc, 0); });
    const auto at = text.find("PRN diagnostics(top=3):\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(
        text.substr(at),
        "PRN diagnostics(top=3):\n"
        "  PRN194: pkt=10 start=2 sf_complete=0 frames=0 seg_complete6=0 raw_msg=4 req=3/7 missing=2,4,6,11\n"
        "    ST: ST1:1 ST3:2 ST12:1\n"
        "  PRN195: pkt=10 start=0 sf_complete=0 frames=0 seg_complete6=0 raw_msg=0 req=0/7 "
        "missing=1,2,3,4,6,11,12\n"
        "    ST:\n");
}

// The three blocks share one set of counters and must run in this order, because a call compares
// against the time, packet counts and readiness left by the one before.
TEST(L6TestReport, StatusBlocksReportReadinessChanges) {
    Stats st;
    l6_test_stats_t* s = st.s.get();
    l6_report_context_t rc{};
    rc.area_grid = 5;
    rc.preheat_sec = 10;
    const gnss_time_t now = gps_week_to_time(2400, 1000.0);
    // No packets, nothing present: WAIT without an event, no window line.
    std::string text = printed([&](FILE* fp) { l6_status_block(fp, s, rc, 5, now); });
    EXPECT_EQ(text, "status: t=5s (preheat) area=5 state=WAIT\nPresent: -\nMissing: 1,2,3,4,6,11,12\n");
    // Everything valid until now + 10 s, packets of two PRNs.
    for (int st_ : {1, 2, 3, 4, 5, 6, 7, 11, 12}) s->expiry[st_] = time_add_seconds(now, 10.0);
    // Window counts are differences from the previous block: from t=5 to t=15 the window is 10 s
    // and PRN 194 shows +7, and raising its count to 9 later shows +2. The gap figure is a running
    // total, so PRN 195 still shows gap1 in a window without new packets.
    s->pkt[194] = 7, s->pkt[195] = 3, s->gaps[195] = 1;
    text = printed([&](FILE* fp) { l6_status_block(fp, s, rc, 15, now); });
    EXPECT_EQ(text,
              "status: t=15s area=5 state=READY\nPresent: ST1 ST2 ST3 ST4 ST5 ST6 ST7 ST11 ST12\nMissing: -\n"
              "pkt/win(10s): PRN194:+7(gap0) PRN195:+3(gap1)\nEVENT: ST_READY t=15s\n");
    // Later: subtype 12 stays valid, the others expire.
    s->pkt[194] = 9;
    // The third call passes now + 20 s, past the other expiries at now + 10 s. Subtypes 5 and 7
    // lapse as well but are not required, so they do not appear as missing.
    s->expiry[12] = time_add_seconds(now, 100.0);
    text = printed([&](FILE* fp) { l6_status_block(fp, s, rc, 25, time_add_seconds(now, 20.0)); });
    EXPECT_EQ(
        text,
        "status: t=25s area=5 state=WAIT\nPresent: ST12\nMissing: 1,2,3,4,6,11\n"
        "pkt/win(10s): PRN194:+2(gap0) PRN195:+0(gap1)\nEVENT: ST_EXPIRED t=25s missing=1,2,3,4,6,11\n");
}

// Runs a test inside its own temporary directory, because the summary goes to a path relative to
// the working directory. TearDown returns to the old directory before it removes the temporary
// one.
class L6Summary : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/korvane-l6sumXXXXXX";
        dir_ = mkdtemp(name);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_, old_;
};

TEST_F(L6Summary, FileHoldsTheFrameTableAndNearestGrids) {
    std::ofstream("grid.txt") << "Compact Network ID GRID No. Latitude Longitude Ellipsoidal height\n"
                                 "5 1 36.00 140.00 0.0\n5 2 36.50 140.00 0.0\n7 1 36.10 140.10 0.0\n";
    Stats st;
    l6_test_stats_t* s = st.s.get();
    // Network 7 is complete while network 5, the area of the position, has no subtype counts. That
    // separates the nearest grid point (in 5) from the nearest ready one (in 7), and leaves the
    // result MISSING.
    for (int k : kL6Required) s->area[7][k] = 1;
    // Equal hits in two networks resolve to the lower number, seen as area_id_from_decoded 5.
    s->grid_hits[5] = 2, s->grid_hits[7] = 2;
    s->ref_total = 9, s->ref_st[1] = 4, s->ref_st[12] = 5;
    for (int si : {1, 0, 0, 0, 0, 1}) l6_frame_stats_add(&s->frame, frame(195, si).data());
    l6_frame_stats_add(&s->frame, frame(194, 0, true).data());
    l6_frame_stats_close(&s->frame);
    s->first_complete = 7;
    l6_report_context_t rc{};
    // The position is 60 m above the first grid point, yet 0.00 km is expected, so height does not
    // enter the distance.
    rc.llh[0] = 36.0, rc.llh[1] = 140.0, rc.llh[2] = 60.0;
    rc.area_grid = 5;
    rc.grid_path = "grid.txt";
    rc.corr_path = "corr.l6";
    rc.stop_reason = "file_eof";
    // 2026-12-15 04:00:01.250 UTC.
    const int64_t unix_ms = 1797307201250;
    const std::string printed_path =
        printed([&](FILE* fp) { l6_write_summary(fp, s, rc, 42, unix_ms, gps_week_to_time(2400, 100.0)); });
    ASSERT_EQ(printed_path.rfind("summary file: test/summary/summary_", 0), 0u) << printed_path;
    // Skips the 14 characters of the "summary file: " prefix and drops the trailing newline, 15
    // characters less in all.
    const std::string path = printed_path.substr(14, printed_path.size() - 15);
    // The date part depends on the local time zone, so the check covers the milliseconds:
    // 1797307201250 mod 1000 is 250.
    EXPECT_EQ(path.substr(path.size() - 7), "_250.md");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    EXPECT_EQ(testsupport::readFile(path),
              "# L6 Test Summary\n\n"
              "- time: 2026/01/04 00:01:40.0\n"
              "- corr: `corr.l6`\n"
              "- llh: `36.00000000 140.00000000 60.000`\n"
              "- area_id_from_grid: `5`\n"
              "- area_id_from_decoded: `5`\n"
              "- result: `MISSING`\n"
              "- global_complete: `NO`\n"
              "- nearest_grid: `inet=5 no=1 dist=0.00km lat=36.00000 lon=140.00000`\n"
              "- nearest_ready_grid: `inet=7 no=1 dist=14.30km lat=36.10000 lon=140.10000`\n"
              "- missing: `1,2,3,4,6,11,12`\n"
              "- elapsed_sec: `42`\n"
              "- first_complete_sec: `7`\n"
              "- stop_reason: `file_eof`\n"
              "- decoded_messages: `9`\n"
              "- ready_hits: `0`\n\n"
              "## ST Counts\n\n- all: `ST1:4` `ST12:5`\n- llh_area_ready:\n\n"
              "## L6 Frame/Satellite\n\n- frames_total: `7`\n- frames_alert: `1`\n\n"
              "| sat(prn) | frames | seg_start | seg_complete6 | seg_incomplete | orphan |\n"
              "|---:|---:|---:|---:|---:|---:|\n"
              "| 194 | 1 | 0 | 0 | 0 | 1 |\n"
              "| 195 | 6 | 2 | 1 | 1 | 0 |\n");
}

TEST_F(L6Summary, UnwritableDirectoryOnlySuppressesTheFile) {
    // A regular file in the place of the directory makes its creation fail even for a privileged
    // user, whom missing write permission would not stop.
    std::ofstream("test") << "a file where the directory should be";
    Stats st;
    l6_report_context_t rc{};
    rc.area_grid = -1;
    const std::string text =
        printed([&](FILE* fp) { l6_write_summary(fp, st.s.get(), rc, 0, 1797307201000, gnss_time_t{}); });
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace korvane::clas
