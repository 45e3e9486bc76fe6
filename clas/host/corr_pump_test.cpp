// The correction pump on receiver frames from the independent test encoder (tests/scenario), with
// the engine's calendar clock stepped by the test: the statistics phase and the first bank choice,
// release and refill of banks, the record filters, the raw L6 path, and the generator's corrections
// reaching the merged store on both channels.
#include "clas/host/corr_pump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/trace.h"
#include "clas/host/prtk_test_fixture.h"
#include "tests/scenario/l6_encoder.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

namespace sc = korvane::scenario;

int64_t g_clock_s = 1797249600;
int64_t test_clock_ms() { return g_clock_s * 1000; }

// One receiver frame around an L6 message of prn with the delivery pattern and subframe indicator.
Bytes record(int prn, int cn0, int ptn, int si = 0, int flags = 0, int prn_field = -1) {
    sc::L6Record r;
    r.prn_field = prn_field >= 0 ? prn_field : prn;
    r.cn0 = cn0;
    r.flags = flags;
    sc::L6Header h;
    h.prn = prn;
    h.pattern = ptn;
    h.subframe_start = si != 0;
    r.message = sc::l6_message(h, sc::BitWriter{});
    return sc::l6_record_frame(r);
}

class CorrPump : public PrtkDirTest {
  protected:
    void SetUp() override {
        PrtkDirTest::SetUp();
        rtk_opts_t o = memory_opts();
        o.trace_level = 4;
        o.lock_prn = lock_prn;
        ASSERT_NE(create(o), nullptr) << last_error;
        g_clock_s = 1797249600;
        engine_state().time.clock_ms = test_clock_ms;
    }
    void pump(const Bytes& b) { pump_corr_stream(ctx, b.data(), static_cast<int>(b.size())); }
    // Records of one PRN, each with its own C/N0, pattern 0, no subframe start.
    void pump_cn0(int prn, std::initializer_list<int> cn0s, int ptn = 0) {
        for (int c : cn0s) pump(record(prn, c, ptn));
    }
    // The trace written since the last call.
    std::string trace() {
        const std::string text = testsupport::readFile("rtk.trace");
        const std::string fresh = text.substr(std::min(seen_, text.size()));
        seen_ = text.size();
        return fresh;
    }
    // Banks already chosen: bank 0 PRN 194 pattern 0, bank 1 PRN 195 pattern 1.
    void assigned_banks() {
        for (int i = 0; i < 5; ++i) {
            pump(record(194, 45, 0));
            pump(record(195, 45, 1));
        }
        assign_banks(ctx);
        ASSERT_EQ(ctx->pump.bank_prn[0], 194);
        ASSERT_EQ(ctx->pump.bank_prn[1], 195);
        trace();
    }
    // A PRN's statistics gone, so that it is no refill candidate.
    void forget(int prn) {
        ctx->pump.snr_ring[prn] = {};
        ctx->pump.last_ptn[prn] = -1;
    }
    int lock_prn = 0;
    size_t seen_ = 0;
};

TEST_F(CorrPump, FirstBankChoiceFromThePatternStatistics) {
    struct Stat {
        int prn, ptn;
        uint32_t sum, count;
    };
    struct Case {
        const char* name;
        std::vector<Stat> stats;
        std::vector<int> bank_prn, bank_ptn;  // empty: nothing placed
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"39.5 over 4 samples",
         {{193, 0, 158, 4}},
         {},
         {},
         "assign_banks: ptn=1 PRN193 avg_snr=39.5 cnt=4<5, skip"},
        {"39.4 over 5 samples",
         {{193, 0, 197, 5}},
         {193, -1},
         {0, -1},
         "CSSR bank assign[ch:0] PRN=193 ptn=1 snr=39.4"},
        {"40 over 1 sample",
         {{193, 2, 40, 1}},
         {193, -1},
         {2, -1},
         "CSSR bank assign[ch:0] PRN=193 ptn=3 snr=40.0"},
        {"38.9 never", {{193, 3, 389, 10}}, {}, {}, "assign_banks: ptn=4 PRN193 avg_snr=38.9<39, skip"},
        {"41, 43, 43",
         {{193, 0, 41, 1}, {194, 1, 43, 1}, {195, 2, 43, 1}},
         {194, 195},
         {1, 2},
         "CSSR bank assign[ch:1] PRN=195 ptn=3 snr=43.0"},
        {"40, 40, 41",
         {{193, 0, 40, 1}, {194, 1, 40, 1}, {195, 2, 41, 1}},
         {195, 194},
         {2, 1},
         "CSSR bank assign[ch:0] PRN=195 ptn=3 snr=41.0"},
        // The lower PRN wins a tie within a pattern; a PRN best in two patterns takes both banks
        // and its records feed the bank written last.
        {"tie and double",
         {{197, 1, 90, 2}, {196, 1, 90, 2}, {196, 3, 42, 1}},
         {196, 196},
         {1, 3},
         "PRN=196"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        corr_pump_reset(ctx);
        for (const Stat& s : c.stats) {
            ctx->pump.ptn_snr_sum[s.prn][s.ptn] = s.sum;
            ctx->pump.ptn_snr_count[s.prn][s.ptn] = s.count;
        }
        assign_banks(ctx);
        EXPECT_NE(trace().find(c.trace), std::string::npos);
        if (c.bank_prn.empty()) {
            EXPECT_EQ(ctx->pump.banks_assigned, 0);
            EXPECT_EQ(ctx->pump.bank_prn[0], -1);
            continue;
        }
        EXPECT_EQ(ctx->pump.banks_assigned, 1);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(ctx->pump.bank_prn[k], c.bank_prn[k]) << k;
            EXPECT_EQ(ctx->pump.bank_ptn[k], c.bank_ptn[k]) << k;
        }
        const int last = c.bank_prn[1] >= 0 ? 1 : 0;
        EXPECT_EQ(ctx->pump.prn_channel[c.bank_prn[last]], last);
        EXPECT_EQ(ctx->l6_asm[c.bank_prn[last]].channel, last);
        EXPECT_EQ(ctx->l6_asm[c.bank_prn[0]].assigned, 1);
    }
}

TEST_F(CorrPump, LiveSourcesChooseAfterFiveSecondsFilesOnTwoPatterns) {
    // Live: statistics only until 5 s after the first poll.
    const Bytes two = [] {
        Bytes b = record(194, 45, 0);
        append(b, record(195, 44, 1));
        return b;
    }();
    for (int i = 0; i < 5; ++i) rtk_feed_corr(ctx, two.data(), static_cast<int>(two.size()));
    EXPECT_EQ(poll_corr(ctx), static_cast<int>(5 * two.size()));
    EXPECT_EQ(ctx->pump.first_poll_time, g_clock_s);
    EXPECT_EQ(ctx->pump.ptn_snr_sum[194][0], 225u);
    EXPECT_EQ(ctx->pump.ptn_snr_count[195][1], 5u);
    g_clock_s += 4;
    poll_corr(ctx);
    EXPECT_EQ(ctx->pump.banks_assigned, 0);
    g_clock_s += 1;
    poll_corr(ctx);
    EXPECT_EQ(ctx->pump.banks_assigned, 1);
    EXPECT_EQ(ctx->pump.bank_prn[0], 194);
    EXPECT_EQ(ctx->pump.bank_prn[1], 195);
    EXPECT_EQ(status().corr_bytes, 5 * two.size());

    // File: one pattern never assigns, whatever the time; a second pattern assigns at once.
    corr_pump_reset(ctx);
    ctx->strtype[2] = STR_FILE;
    for (int i = 0; i < 20; ++i) pump(record(193 + i % 3, 45, 2));
    g_clock_s += 60;
    poll_corr(ctx);
    EXPECT_EQ(ctx->pump.banks_assigned, 0);
    trace();
    pump(record(199, 46, 3));
    EXPECT_EQ(ctx->pump.banks_assigned, 1);
    EXPECT_EQ(ctx->pump.bank_prn[0], 199);
    EXPECT_EQ(ctx->pump.bank_ptn[0], 3);
    // The record goes on like any other: the bank of pattern 3, silent for a minute, is released.
    const std::string text = trace();
    EXPECT_NE(text.find("CSSR bank assign[ch:1] PRN=193 ptn=3"), std::string::npos) << text;
    EXPECT_NE(text.find("evict_bank: bank1 PRN193 ptn=3 avg_snr=45 reason=stale"), std::string::npos) << text;
}

TEST_F(CorrPump, BanksAreReleasedByWeakSignalOrSilence) {
    assigned_banks();
    // A mean of 0 is never a reason; an integer mean of 39 keeps the bank, 38 releases it.
    ctx->pump.snr_ring[194] = {{0, 0, 0, 0, 0}, 0, 5};
    pump_cn0(194, {0});
    EXPECT_EQ(ctx->pump.bank_prn[0], 194);
    ctx->pump.snr_ring[194] = {{39, 39, 39, 39, 39}, 0, 5};
    pump_cn0(194, {39});
    EXPECT_EQ(ctx->pump.bank_prn[0], 194);
    pump_cn0(194, {38});  // 194 / 5
    EXPECT_EQ(ctx->pump.bank_prn[0], -1);
    EXPECT_EQ(ctx->pump.bank_ptn[0], -1);
    EXPECT_EQ(ctx->pump.prn_channel[194], -1);
    EXPECT_EQ(ctx->l6_asm[194].channel, -1);
    EXPECT_EQ(ctx->l6_asm[194].assigned, 1);
    EXPECT_NE(trace().find("evict_bank: bank0 PRN194 ptn=1 avg_snr=38 reason=snr<39"), std::string::npos);

    // Bank 1 falls silent: 10 s is still fresh, 11 s is stale, seen on any accepted record.
    g_clock_s += 10;
    pump_cn0(196, {30});
    EXPECT_EQ(ctx->pump.bank_prn[1], 195);
    g_clock_s += 1;
    pump_cn0(196, {30});
    EXPECT_EQ(ctx->pump.bank_prn[1], -1);
    EXPECT_NE(trace().find("evict_bank: bank1 PRN195 ptn=2 avg_snr=45 reason=stale"), std::string::npos);

    // An empty bank released again only traces.
    evict_bank(ctx, 1, "test");
    EXPECT_NE(trace().find("evict_bank: bank1 PRN-1 ptn=0 avg_snr=0 reason=test"), std::string::npos);
}

TEST_F(CorrPump, AnEmptyBankIsRefilledAtTheCandidatesSubframeStart) {
    assigned_banks();
    evict_bank(ctx, 0, "test");
    forget(194);
    trace();
    // Four samples of 39 do not qualify; a fifth does. A PRN of bank 1's pattern never does.
    pump_cn0(197, {45, 45, 45, 45, 45}, 1);
    pump_cn0(198, {39, 39, 39, 39});
    EXPECT_EQ(ctx->pump.pending_prn, -1);
    pump_cn0(198, {39});
    EXPECT_EQ(ctx->pump.pending_bank, 0);
    EXPECT_EQ(ctx->pump.pending_prn, 198);
    EXPECT_EQ(ctx->pump.pending_since, g_clock_s);
    EXPECT_EQ(ctx->pump.bank_ptn[0], 0);
    EXPECT_EQ(ctx->pump.bank_prn[0], -1);
    EXPECT_NE(trace().find("bank_fill: bank0 candidate PRN198 ptn=1 snr=39, waiting SI=1"),
              std::string::npos);

    // Still pending 10 s later; after more than 10 s it times out and a new search runs in the same
    // record: PRN 198 has gone silent, with four samples 40 qualifies, and equal means go to the
    // lower PRN.
    g_clock_s += 5;
    pump_cn0(202, {40, 40, 40, 40});
    pump_cn0(200, {40, 40, 40, 40});
    g_clock_s += 5;
    pump_cn0(195, {45}, 1);
    EXPECT_EQ(ctx->pump.pending_prn, 198);
    g_clock_s += 1;
    pump_cn0(201, {20});
    std::string t = trace();
    EXPECT_NE(t.find("bank_fill: cancel pending bank0 PRN198 reason=timeout"), std::string::npos) << t;
    EXPECT_NE(t.find("bank_fill: bank0 candidate PRN200 ptn=1 snr=40, waiting SI=1"), std::string::npos) << t;
    EXPECT_EQ(ctx->pump.pending_prn, 200);

    // Its continuations wait; its subframe start takes the bank and starts assembly with that record.
    pump_cn0(200, {45});
    EXPECT_EQ(ctx->pump.pending_prn, 200);
    pump(record(200, 45, 0, 1));
    EXPECT_EQ(ctx->pump.pending_prn, -1);
    EXPECT_EQ(ctx->pump.pending_bank, -1);
    EXPECT_EQ(ctx->pump.bank_prn[0], 200);
    EXPECT_EQ(ctx->pump.prn_channel[200], 0);
    EXPECT_EQ(ctx->l6_asm[200].channel, 0);
    EXPECT_EQ(ctx->l6_asm[200].assigned, 1);
    EXPECT_EQ(ctx->l6_asm[200].count, 1);
    t = trace();
    EXPECT_NE(t.find("CSSR bank assign[ch:0] PRN=200 ptn=1 snr=42 (replaced PRN=-1)"), std::string::npos)
        << t;

    // A record of the bank's PRN with another pattern is dropped, the bank kept.
    pump(record(200, 45, 2));
    EXPECT_NE(trace().find("drop packet: PRN 200 mapped ch0 expects ptn=1 but got ptn=3"), std::string::npos);
    EXPECT_EQ(ctx->pump.bank_prn[0], 200);
    EXPECT_EQ(ctx->l6_asm[200].count, 1);
}

TEST_F(CorrPump, CandidatesThatGoBadAreCancelled) {
    // Stale: chosen from records heard 6 s before, silent 11 s in all while pending only 5 s; a
    // silent PRN is not chosen again.
    assigned_banks();
    pump_cn0(198, {45, 45, 45, 45, 45});
    g_clock_s += 6;
    evict_bank(ctx, 0, "test");
    forget(194);
    pump_cn0(195, {45}, 1);
    ASSERT_EQ(ctx->pump.pending_prn, 198);
    g_clock_s += 5;
    pump_cn0(201, {20}, 1);
    EXPECT_NE(trace().find("bank_fill: cancel pending bank0 PRN198 reason=stale"), std::string::npos);
    EXPECT_EQ(ctx->pump.pending_prn, -1);
    EXPECT_EQ(ctx->pump.bank_ptn[0], -1);

    // Weak: the candidate's own records bring its mean below 39.
    pump_cn0(199, {45, 45, 45, 45, 45});
    ASSERT_EQ(ctx->pump.pending_prn, 199);
    pump_cn0(199, {30, 30});
    EXPECT_EQ(ctx->pump.pending_prn, 199);
    pump_cn0(199, {30});
    EXPECT_NE(trace().find("bank_fill: cancel pending bank0 PRN199 reason=snr<39"), std::string::npos);
    EXPECT_EQ(ctx->pump.pending_prn, -1);

    // A candidate outside the PRN range; a full bank keeps its pattern.
    ctx->pump.pending_bank = 1;
    ctx->pump.pending_prn = 300;
    pump_cn0(201, {20}, 1);
    EXPECT_NE(trace().find("bank_fill: cancel pending bank1 PRN300 reason=invalid-prn"), std::string::npos);
    EXPECT_EQ(ctx->pump.bank_ptn[1], 1);
}

TEST_F(CorrPump, RecordFiltersAndErrorFlags) {
    struct Case {
        int prn_field;
        int flags;
        bool accepted;
    };
    const Case cases[] = {{193, 0, true},  {202, 0, true},    {203, 0, false}, {212, 0, false},
                          {213, 0, true},  {255, 0, true},    {256, 0, false}, {893, 0, true},
                          {210, 1, false}, {400, 0x40, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prn_field);
        const int prn = c.prn_field >= 700 ? c.prn_field - 700 : c.prn_field;
        pump(record(prn & 0xFF, 45, 0, 0, c.flags, c.prn_field));
        EXPECT_EQ(ctx->rx_frame_seen, 1);
        if (prn < 256) {
            EXPECT_EQ(ctx->pump.last_seen[prn] != 0, c.accepted);
        }
        if (c.flags) {
            char want[80];
            std::snprintf(want, sizeof want, "drop packet: PRN %d flag=0x%02x (RS/week/TOW error)", prn,
                          c.flags);
            EXPECT_NE(trace().find(want), std::string::npos);
        }
    }
}

class CorrPumpLocked : public CorrPump {
  protected:
    CorrPumpLocked() { lock_prn = 195; }
};

TEST_F(CorrPumpLocked, OnlyTheLockedPrnIsAccepted) {
    for (int prn : {193, 194, 195, 196}) pump(record(prn, 45, 0));
    for (int prn : {193, 194, 196}) EXPECT_EQ(ctx->pump.last_seen[prn], 0) << prn;
    EXPECT_EQ(ctx->pump.last_seen[195], g_clock_s);
}

// The generator's corrections, once as a plain L6 stream and once relayed by the receiver from two
// satellites with different patterns.
class CorrPumpStream : public CorrPump {
  protected:
    static const sc::Scenario& scenario() {
        static const sc::Scenario s = [] {
            sc::ScenarioConfig c;
            c.start = gps_week_to_time(2400, 302400.0 + 7190.0);
            c.duration = 40.0;
            c.second_facility = 1;
            c.networks = {5, 6};
            return sc::generate_scenario(c);
        }();
        return s;
    }
    void set_decoder_week() {
        for (rtcm_ctl_t* b : {&ctx->cssr_ch[0], &ctx->cssr_ch[1], &ctx->cssr_merged}) {
            for (int k = 0; k < CSSR_SUBTYPES; ++k) {
                b->week[k] = 2400;
                b->obstime[k] = scenario().config.start;
            }
        }
    }
    // The two facilities' streams as receiver records, PRN 194 (pattern 1) and PRN 195 (pattern 3),
    // interleaved record by record as a receiver relays two satellites; each record kFrame bytes.
    static constexpr size_t kFrame = 272;
    static Bytes both_streams() {
        Bytes second = scenario().l6_second;
        for (size_t at = 0; at + 250 <= second.size(); at += 250)
            second[at + 5] = static_cast<uint8_t>((second[at + 5] & ~6) | 2 << 1);
        const Bytes a = sc::l6_record_frames(scenario().l6, 194, 47);
        const Bytes b = sc::l6_record_frames(second, 195, 46);
        Bytes both;
        for (size_t at = 0; at < a.size() || at < b.size(); at += kFrame) {
            if (at < a.size())
                both.insert(both.end(), a.begin() + static_cast<long>(at),
                            a.begin() + static_cast<long>(at + kFrame));
            if (at < b.size())
                both.insert(both.end(), b.begin() + static_cast<long>(at),
                            b.begin() + static_cast<long>(at + kFrame));
        }
        return both;
    }
    static int corrected_sats(const ssr_sat_t* ssr) {
        int n = 0;
        for (int i = 0; i < SAT_COUNT; ++i) n += ssr[i].t0[0].time != 0 ? 1 : 0;
        return n;
    }
};

TEST_F(CorrPumpStream, APlainL6StreamDecodesOnChannelZeroUntilTheFirstRecord) {
    set_decoder_week();
    const Bytes& l6 = scenario().l6;
    const size_t half = l6.size() / 2;
    pump(Bytes(l6.begin(), l6.begin() + static_cast<long>(half)));
    poll_corr(ctx);
    EXPECT_EQ(ctx->rx_frame_seen, 0);
    EXPECT_GT(corrected_sats(ctx->cssr_merged.nav.ssr_ch[0]), 5);
    EXPECT_EQ(corrected_sats(ctx->cssr_merged.nav.ssr_ch[1]), 0);
    EXPECT_EQ(ctx->pump.banks_assigned, 0);
    // A frame of another length is no receiver frame; a record ends raw handling for good.
    pump(sc::receiver_frame(1, 2, Bytes(20, 7)));
    EXPECT_EQ(ctx->rx_frame_seen, 0);
    pump(record(193, 45, 0));
    EXPECT_EQ(ctx->rx_frame_seen, 1);
    const int bits = ctx->cssr_ch[0].cssr_bits;
    const uint32_t parts = cssr_channel_state(0).parts_appended;
    pump(Bytes(l6.begin() + static_cast<long>(half), l6.end()));
    EXPECT_EQ(ctx->cssr_ch[0].cssr_bits, bits);
    EXPECT_EQ(cssr_channel_state(0).parts_appended, parts);
}

// The first subframe of the stream carries the cycle's mask: the record that completes the bank
// choice starts its PRN's subframe, which is decoded like every later one. From a file the second
// pattern's first record completes the choice (the first PRN's record went to the statistics); from
// a live source, whose statistics have had their time, the first record of each PRN.
TEST_F(CorrPumpStream, TheRecordThatCompletesTheBankChoiceIsDecoded) {
    set_decoder_week();
    const Bytes both = both_streams();
    const Bytes first(both.begin(), both.begin() + static_cast<long>(10 * kFrame));  // one subframe each
    ctx->strtype[2] = STR_FILE;
    pump(first);
    EXPECT_EQ(ctx->pump.bank_prn[1], 195);
    EXPECT_GT(corrected_sats(ctx->cssr_merged.nav.ssr_ch[1]), 5);
}

TEST_F(CorrPumpStream, ALiveSourcesFirstRecordsAfterTheStatisticsAreDecoded) {
    set_decoder_week();
    const Bytes both = both_streams();
    poll_corr(ctx);  // the worker polls from its start, before any correction arrives
    g_clock_s += static_cast<int64_t>(kBankAssignDelay);
    for (size_t m = 0; m < 10; ++m) {
        EXPECT_EQ(rtk_feed_corr(ctx, both.data() + m * kFrame, static_cast<int>(kFrame)),
                  static_cast<int>(kFrame));
        poll_corr(ctx);
    }
    EXPECT_EQ(ctx->pump.bank_prn[0], 194);
    EXPECT_EQ(ctx->pump.bank_prn[1], 195);
    const int n0 = corrected_sats(ctx->cssr_merged.nav.ssr_ch[0]);
    EXPECT_GT(n0, 5);
    EXPECT_EQ(corrected_sats(ctx->cssr_merged.nav.ssr_ch[1]), n0);
}

TEST_F(CorrPumpStream, RelayedCorrectionsReachTheMergedStoreOnBothChannels) {
    set_decoder_week();
    ctx->strtype[2] = STR_FILE;
    const Bytes both = both_streams();
    ASSERT_EQ(rtk_feed_corr(ctx, both.data(), static_cast<int>(both.size())), static_cast<int>(both.size()));
    EXPECT_EQ(poll_corr(ctx), static_cast<int>(both.size()));
    EXPECT_EQ(ctx->pump.bank_prn[0], 194);
    EXPECT_EQ(ctx->pump.bank_prn[1], 195);
    EXPECT_EQ(ctx->pump.bank_ptn[1], 2);
    // Every satellite of the mask has its corrections on both channels, as decoded.
    const int n0 = corrected_sats(ctx->cssr_merged.nav.ssr_ch[0]);
    EXPECT_GT(n0, 5);
    EXPECT_EQ(corrected_sats(ctx->cssr_merged.nav.ssr_ch[1]), n0);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(std::memcmp(ctx->cssr_merged.nav.ssr_ch[ch], ctx->cssr_ch[ch].nav.ssr,
                              sizeof ctx->cssr_ch[ch].nav.ssr),
                  0)
            << ch;
    }
    EXPECT_EQ(get_cssr_channel(), 0);
    // Every message of every subframe is decoded, also those behind a message that leaves its set
    // open (the orbit and clock messages before the atmosphere of the two networks), on both
    // channels. Channel 0 also decoded the mask that the first frame's bytes carried before any
    // record was parsed (the raw L6 path).
    std::istringstream lines(trace());
    int atmos[2] = {}, dispatched = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ctype=4073, subtype=12") != std::string::npos) ++dispatched;
        if (line.find("cssr decoded subtype=12 ") == std::string::npos) continue;
        ++atmos[line.back() == '1' ? 1 : 0];
    }
    EXPECT_GE(atmos[0], 4);
    EXPECT_GE(atmos[1], 4);
    EXPECT_EQ(dispatched, atmos[0] + atmos[1]);
    EXPECT_EQ(engine_state().cssr.stray_reads, 0);
}

// A minute of seeded random correction bytes, with now and then a well-formed record among them,
// through the whole poll with the clock moving: nothing breaks (the sanitizer tree runs it too).
TEST_F(CorrPump, AMinuteOfRandomCorrectionBytes) {
    std::mt19937 rng(55);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int second = 0; second < 60; ++second) {
        Bytes chunk(544);  // two records' worth of L6 rate
        for (uint8_t& b : chunk) b = static_cast<uint8_t>(byte(rng));
        if (second % 3 == 0)
            append(chunk, record(193 + byte(rng) % 20, 30 + byte(rng) % 20, byte(rng) % 4, byte(rng) % 2));
        rtk_feed_corr(ctx, chunk.data(), static_cast<int>(chunk.size()));
        poll_corr(ctx);
        g_clock_s += 1;
    }
    EXPECT_EQ(engine_state().cssr.stray_reads, 0);
    EXPECT_EQ(get_cssr_channel(), 0);
}

}  // namespace
}  // namespace korvane::clas
