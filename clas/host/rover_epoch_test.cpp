// Positioning of queued rover epochs: a single point solution through the whole worker on a
// generated scenario, the epoch's records and traces, the snapshot and satellite table, the VRS
// position freeze, and the periodic resets with the engine clock stepped.
#include "clas/host/rover_epoch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "clas/cssr/cssr.h"
#include "clas/filters/pntpos.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_test_fixture.h"
#include "clas/models/frames.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

namespace sc = korvane::scenario;

using testsupport::readFile;

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

// One rover record of a GPS or Galileo satellite with codes in the slots given.
obs_record_t rover_record(int sys, int prn, std::initializer_list<const char*> codes, uint8_t snr = 180) {
    obs_record_t r{};
    r.time = gps_week_to_time(2400, 309600.0);
    r.sat = static_cast<uint8_t>(sat_index_from_prn(sys, prn));
    r.rcv = 1;
    int f = 0;
    for (const char* c : codes) {
        if (c) {
            r.code[f] = obs_code_from_text(c, nullptr);
            r.P[f] = 2.2e7 + 100.0 * prn + f;
            r.L[f] = r.P[f] / 0.19;
            r.SNR[f] = static_cast<uint8_t>(snr + f);
        }
        ++f;
    }
    return r;
}

class RoverEpoch : public PrtkDirTest {
  protected:
    // A context of the test profile; the epoch buffer is on the heap (it is large).
    void make(const std::string& profile, int trace_level = 2, int vrs_pos = 0) {
        write_profile(profile);
        rtk_opts_t o = memory_opts();
        o.trace_level = trace_level;
        o.vrs_pos = vrs_pos;
        o.out_strtype[0] = 2;
        o.out_path[0] = "sol.pos";
        ASSERT_NE(create(o), nullptr) << last_error;
        epoch = std::make_unique<rover_epoch_t>();
    }
    std::unique_ptr<rover_epoch_t> epoch;
};

// The generator with the models a single point fix assumes (broadcast orbits and clocks, the
// Saastamoinen troposphere, no ionosphere, no noise): rover bytes in, every epoch's solution out
// of solution output 1 within 1 m of the truth, and the status and satellite table of the last.
TEST_F(RoverEpoch, SinglePointSolutionsThroughTheWorker) {
    make("pos1-tropopt       =saas\npos1-ionoopt       =off\nout-solformat      =xyz\n", 0);
    sc::ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0);
    c.duration = 30.0;
    c.l2 = sc::L2Code::k2X;
    sc::match_single_point_models(c, sc::ScenarioConfig::Ionosphere::kNone);
    const sc::Scenario s = sc::generate_scenario(c);
    const Bytes bytes = sc::rtcm_stream(s, 4);
    ASSERT_FALSE(bytes.empty());
    ctx->rov_rtcm.time = s.epochs.front().time;  // MSM epochs are resolved against it

    ASSERT_EQ(rtk_feed_rov(ctx, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    ASSERT_EQ(rtk_start(ctx), 0);
    const uint32_t want = static_cast<uint32_t>(s.epochs.size());
    ASSERT_TRUE(eventually([&] { return status().epochs == want; })) << status().epochs;
    rtk_stop(ctx);

    const rtk_status_t st = status();
    const sc::Epoch& last = s.epochs.back();
    EXPECT_EQ(st.state, 0);
    EXPECT_EQ(st.sols, want);
    EXPECT_EQ(st.sol_stat, SOLQ_SINGLE);
    EXPECT_DOUBLE_EQ(st.tow, time_to_gps_week(last.time, nullptr));
    EXPECT_LT(std::hypot(st.rr[0] - last.rover.position[0], st.rr[1] - last.rover.position[1],
                         st.rr[2] - last.rover.position[2]),
              1.0);

    // Every epoch's solution line: week, seconds, x, y, z, quality 5.
    std::istringstream lines(readFile("sol.pos"));
    size_t solutions = 0;
    double worst = 0.0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '%') continue;
        for (char& ch : line) ch = ch == ',' ? ' ' : ch;
        int week = 0, q = 0;
        double tow = 0, x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %lf %lf %lf %lf %d", &week, &tow, &x, &y, &z, &q), 6) << line;
        EXPECT_EQ(q, SOLQ_SINGLE);
        ASSERT_LT(solutions, s.epochs.size());
        const double* truth = s.epochs[solutions++].rover.position;
        worst = std::max(worst, std::hypot(x - truth[0], y - truth[1], z - truth[2]));
    }
    EXPECT_EQ(solutions, s.epochs.size());
    EXPECT_LT(worst, 1.0);

    // The table: one row per rover satellite, as the last epoch observed them.
    rtk_sat_t rows[81];
    const int n = rtk_get_satellites(ctx, rows, 81);
    ASSERT_EQ(n, static_cast<int>(last.rover.obs.size()));
    int used = 0;
    for (int i = 0; i < n; ++i) {
        const obs_record_t& o = last.rover.obs[static_cast<size_t>(i)];
        char id[8];
        sat_index_to_text(o.sat, id);
        EXPECT_STREQ(rows[i].id, id);
        EXPECT_EQ(rows[i].system[0], id[0]);
        EXPECT_GE(rows[i].nsig, 1);
        EXPECT_STREQ(rows[i].signals[0].code, obs_code_to_text(o.code[0], nullptr));
        EXPECT_STREQ(rows[i].signals[0].band, id[0] == 'E' ? "E1" : "L1");
        EXPECT_NEAR(rows[i].signals[0].snr, o.SNR[0] * 0.25, 0.5);  // MSM4 sends whole dB-Hz
        EXPECT_GT(rows[i].elevation, 10.0);
        EXPECT_EQ(rows[i].valid, 1);
        used += rows[i].used;
    }
    EXPECT_EQ(used, st.sol_ns);
}

// The generator's full set of errors (orbits and clocks off the broadcast, the STEC field, the
// scaled troposphere, code biases, noise, multipath, slips, tides) through the same worker path:
// the ionosphere-free single point fix keeps 95 % of the epochs within 5 m horizontally and 10 m
// vertically of the truth.
TEST_F(RoverEpoch, SinglePointSolutionsOnRealisticErrors) {
    make("pos1-tropopt       =saas\npos1-ionoopt       =dual-freq\nout-solformat      =xyz\n", 0);
    sc::ScenarioConfig c;
    c.seed = 3;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0);
    c.duration = 30.0;
    c.l2 = sc::L2Code::k2X;
    c.bias_scale = 0.3;  // code biases of the size real signals show against broadcast clocks
    c.corrections = false;
    const sc::Scenario s = sc::generate_scenario(c);
    const Bytes bytes = sc::rtcm_stream(s, 4);
    ASSERT_FALSE(bytes.empty());
    ctx->rov_rtcm.time = s.epochs.front().time;

    ASSERT_EQ(rtk_feed_rov(ctx, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    ASSERT_EQ(rtk_start(ctx), 0);
    const uint32_t want = static_cast<uint32_t>(s.epochs.size());
    ASSERT_TRUE(eventually([&] { return status().epochs == want; })) << status().epochs;
    rtk_stop(ctx);

    std::istringstream lines(readFile("sol.pos"));
    size_t solutions = 0, within = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '%') continue;
        for (char& ch : line) ch = ch == ',' ? ' ' : ch;
        int week = 0, q = 0;
        double tow = 0, xyz[3] = {};
        ASSERT_EQ(
            std::sscanf(line.c_str(), "%d %lf %lf %lf %lf %d", &week, &tow, &xyz[0], &xyz[1], &xyz[2], &q), 6)
            << line;
        EXPECT_EQ(q, SOLQ_SINGLE);
        // The epoch of this line, by its time of week.
        const sc::Epoch* e = nullptr;
        for (const sc::Epoch& cand : s.epochs) {
            if (std::fabs(time_to_gps_week(cand.time, nullptr) - tow) < 1e-3) e = &cand;
        }
        ASSERT_NE(e, nullptr) << line;
        ++solutions;
        double pos[3], d[3], enu[3];
        ecef_to_geodetic(e->rover.position, pos);
        for (int i = 0; i < 3; ++i) d[i] = xyz[i] - e->rover.position[i];
        ecef_to_local(pos, d, enu);
        if (std::hypot(enu[0], enu[1]) <= 5.0 && std::fabs(enu[2]) <= 10.0) ++within;
    }
    EXPECT_GE(solutions, static_cast<size_t>(0.95 * static_cast<double>(s.epochs.size())));
    EXPECT_GE(within, static_cast<size_t>(std::ceil(0.95 * static_cast<double>(solutions))));
}

// Forty records of which three have no satellite: 37 are positioned, in order, as the rover's.
// Without ephemerides the fix fails, and the snapshot, table, state and counters stay as they were.
TEST_F(RoverEpoch, RecordsWithoutSatelliteAreLeftOutAndAFailedFixChangesNothing) {
    make("");
    epoch->n = 40;
    for (int i = 0; i < 40; ++i) {
        epoch->obs[i] = rover_record(SYS_GPS, 1 + i % 32, {"1C"});
        epoch->obs[i].rcv = 7;
    }
    for (int i : {0, 17, 39}) epoch->obs[i].sat = 0;
    {
        std::lock_guard lock(ctx->mutex);
        ctx->snapshot.sol_stat = 2;
        ctx->snapshot.ns = 9;
        ctx->snapshot.rr[0] = 1.5;
        ctx->epochs = 4;
        ctx->sols = 3;
        ctx->nsats = 2;
        std::strcpy(ctx->sats[1].id, "G07");
    }
    const status_snapshot_t before = ctx->snapshot;
    process_rover_epoch(ctx, epoch.get());

    const std::string trace = readFile("rtk.trace");
    EXPECT_NE(trace.find("2 process_rover_epoch: n=37 first_sat=2 first_rcv=1\n"), std::string::npos);
    EXPECT_EQ(count_of(trace, "pre_rtkpos obs["), 37);
    EXPECT_NE(trace.find("pre_rtkpos obs[36]: sat=7 rcv=1\n"), std::string::npos);
    EXPECT_EQ(count_of(trace, "sat=0 "), 0);
    EXPECT_NE(trace.find("process_rover_epoch: cssr ch=0 time=309600.0\n"), std::string::npos);
    EXPECT_EQ(std::memcmp(&before, &ctx->snapshot, sizeof before), 0);
    EXPECT_EQ(ctx->epochs, 4u);
    EXPECT_EQ(ctx->sols, 3u);
    EXPECT_EQ(ctx->nsats, 2);
    EXPECT_STREQ(ctx->sats[1].id, "G07");
    EXPECT_EQ(ctx->rov_rtcm.nav.corr_mode, CORR_MODE_CSSR);
    EXPECT_EQ(get_cssr_channel(), 0);
}

// The snapshot and table of an epoch: rover rows only, signals from the slots in use with a code,
// band names by system, and the outputs only for a solution with satellites.
TEST_F(RoverEpoch, SnapshotAndSatelliteTable) {
    make("");
    ctx->rtk.opt.frequency = 3;
    ctx->proc_obs[0] = rover_record(SYS_GPS, 5, {"1C", nullptr, "5Q"});
    ctx->proc_obs[1] = rover_record(SYS_GAL, 11, {"1C", "7Q", "5Q"});
    ctx->proc_obs[2] = rover_record(SYS_QZS, 194, {"1C", "2L", "5Q"});
    ctx->proc_obs[3] = ctx->proc_obs[0];
    ctx->proc_obs[3].rcv = 2;  // the virtual base of the same satellite
    const int g05 = ctx->proc_obs[0].sat, e11 = ctx->proc_obs[1].sat;
    sat_status_t& sg = ctx->rtk.sat_status[g05 - 1];
    sg.azel[0] = 1.0;
    sg.azel[1] = 0.5;
    sg.vsat[0] = 1;
    sg.vsat[2] = 1;
    ctx->rtk.sat_status[e11 - 1].vsat[1] = 1;
    ctx->rtk.sat_status[SAT_COUNT - 1].vsat[0] = 1;  // counted in the pairs, no record of it
    ctx->rtk.sol.stat = SOLQ_NONE;
    ctx->rtk.sol.ns = 4;
    ctx->rtk.sol.rr[0] = -3.9e6;
    ctx->rtk.sol.qr[2] = 0.25f;
    ctx->rtk.sol.ratio = 2.5f;
    const gnss_time_t t = gps_week_to_time(2400, 309601.0);
    publish_epoch(ctx, 4, t);

    EXPECT_EQ(ctx->snapshot.state, 2);
    EXPECT_EQ(ctx->snapshot.sol_stat, 0);
    EXPECT_EQ(ctx->snapshot.nobs, 4);
    EXPECT_EQ(ctx->snapshot.rr[0], -3.9e6);
    EXPECT_EQ(ctx->snapshot.qr[2], 0.25f);
    EXPECT_EQ(ctx->snapshot.ratio, 2.5f);
    EXPECT_EQ(ctx->snapshot.time.time, t.time);
    EXPECT_EQ(ctx->epochs, 1u);
    EXPECT_EQ(ctx->sols, 0u);
    ASSERT_EQ(ctx->nsats, 3);
    const rtk_sat_t& g = ctx->sats[0];
    EXPECT_STREQ(g.id, "G05");
    EXPECT_STREQ(g.system, "G");
    EXPECT_EQ(g.prn, 5);
    EXPECT_NEAR(g.azimuth, 57.29577951308232, 1e-12);
    EXPECT_NEAR(g.elevation, 28.64788975654116, 1e-12);
    EXPECT_EQ(g.valid, 1);
    EXPECT_EQ(g.used, 0);  // no solution uses no satellite
    ASSERT_EQ(g.nsig, 2);
    EXPECT_STREQ(g.signals[0].code, "1C");
    EXPECT_STREQ(g.signals[0].band, "L1");
    EXPECT_DOUBLE_EQ(g.signals[0].snr, 45.0);
    EXPECT_EQ(g.signals[0].used, 0);
    EXPECT_STREQ(g.signals[1].code, "5Q");
    EXPECT_STREQ(g.signals[1].band, "L5");
    EXPECT_DOUBLE_EQ(g.signals[1].snr, 45.5);
    const rtk_sat_t& e = ctx->sats[1];
    EXPECT_STREQ(e.system, "E");
    ASSERT_EQ(e.nsig, 3);
    char bands[3][8];
    for (int f = 0; f < 3; ++f) {
        int freq = 0;
        obs_code_to_text(ctx->proc_obs[1].code[f], &freq);
        band_name(SYS_GAL, freq, bands[f], 8);
        EXPECT_STREQ(e.signals[f].band, bands[f]) << f;
    }
    EXPECT_STREQ(bands[0], "E1");
    EXPECT_EQ(e.valid, 0);  // not valid in the filter, no elevation
    EXPECT_EQ(e.used, 0);
    EXPECT_STREQ(ctx->sats[2].id, "J02");
    EXPECT_STREQ(ctx->sats[2].system, "J");
    EXPECT_EQ(ctx->sats[2].used, 0);

    char band[8];
    band_name(SYS_GPS, 9, band, sizeof band);
    EXPECT_STREQ(band, "F9");
    band_name(SYS_GAL, 2, band, sizeof band);
    EXPECT_STREQ(band, "E5B");

    // A solution without satellites used counts but writes nothing, whatever the filter counted;
    // with one the line is written.
    const std::string header = readFile("sol.pos");
    ctx->rtk.sol.stat = SOLQ_SINGLE;
    ctx->rtk.sol.ns = 4;
    publish_epoch(ctx, 4, t);
    EXPECT_EQ(ctx->sols, 1u);
    EXPECT_EQ(readFile("sol.pos"), header);
    sg.spp_used = 1;
    ctx->rtk.sol.time = t;
    publish_epoch(ctx, 4, t);
    EXPECT_EQ(ctx->sols, 2u);
    EXPECT_GT(readFile("sol.pos").size(), header.size());
}

// One meaning of "used" for the satellite table and the engine's satellite count: the satellites of
// the solution, each signal as the solution used it. Galileo 11 with only its second slot in the
// filter is used; QZSS 194 that the single point step alone used is not, in a filter's solution.
TEST_F(RoverEpoch, SatellitesUsedAreThoseOfTheSolution) {
    sat_status_t spp{}, first{}, second{}, third{}, none{};
    spp.spp_used = 1;
    first.vsat[0] = 1;
    second.vsat[1] = 1;
    third.vsat[2] = 1;
    const struct {
        const char* name;
        const sat_status_t& ss;
        int sol_stat;
        bool used;  // with two slots in use
        bool slot0;
    } cases[] = {
        {"single: in its fix", spp, SOLQ_SINGLE, true, true},
        {"single: only in the filter", first, SOLQ_SINGLE, false, false},
        {"float: first signal", first, SOLQ_FLOAT, true, true},
        {"float: second signal only", second, SOLQ_FLOAT, true, false},
        {"float: a slot not in use", third, SOLQ_FLOAT, false, false},
        {"fix: only single point", spp, SOLQ_FIX, false, false},
        {"ppp: first signal", first, SOLQ_PPP, true, true},
        {"dgps: first signal", first, SOLQ_DGPS, true, true},
        {"no solution", first, SOLQ_NONE, false, false},
        {"no solution, single point", spp, SOLQ_NONE, false, false},
        {"nothing", none, SOLQ_FIX, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sat_in_solution(c.ss, 2, c.sol_stat), c.used) << c.name;
        EXPECT_EQ(signal_in_solution(c.ss, 0, c.sol_stat), c.slot0) << c.name;
    }
    EXPECT_FALSE(signal_in_solution(first, -1, SOLQ_FLOAT));
    EXPECT_FALSE(signal_in_solution(first, FREQ_SLOTS, SOLQ_FLOAT));

    make("");
    ctx->rtk.opt.frequency = 2;
    ctx->proc_obs[0] = rover_record(SYS_GPS, 5, {"1C", "2L"});
    ctx->proc_obs[1] = rover_record(SYS_GAL, 11, {"1C", "7Q"});
    ctx->proc_obs[2] = rover_record(SYS_QZS, 194, {"1C", "2L"});
    ctx->rtk.sat_status[ctx->proc_obs[0].sat - 1] = first;
    ctx->rtk.sat_status[ctx->proc_obs[0].sat - 1].spp_used = 1;
    ctx->rtk.sat_status[ctx->proc_obs[1].sat - 1] = second;
    ctx->rtk.sat_status[ctx->proc_obs[2].sat - 1] = spp;
    const gnss_time_t t = gps_week_to_time(2400, 309601.0);
    const struct {
        int sol_stat;
        int filter_ns;  // the filters count satellites by their first signal
        int used[3];
    } epochs[] = {{SOLQ_FLOAT, 1, {1, 1, 0}}, {SOLQ_SINGLE, 2, {1, 0, 1}}, {SOLQ_NONE, 0, {0, 0, 0}}};
    const double site[3] = {-3959400.7, 3385704.6, 3667523.2};
    std::copy(site, site + 3, ctx->rtk.sol.rr);
    ctx->rtk.sol.time = t;
    for (const auto& e : epochs) {
        const std::string before = readFile("sol.pos");
        ctx->rtk.sol.stat = static_cast<uint8_t>(e.sol_stat);
        ctx->rtk.sol.ns = static_cast<uint8_t>(e.filter_ns);
        publish_epoch(ctx, 3, t);
        ASSERT_EQ(ctx->nsats, 3);
        int used = 0;
        for (int i = 0; i < 3; ++i) {
            const rtk_sat_t& row = ctx->sats[i];
            EXPECT_EQ(row.used, e.used[i]) << row.id << " stat " << e.sol_stat;
            int signals = 0;
            for (int k = 0; k < row.nsig; ++k) signals += row.signals[k].used;
            EXPECT_EQ(signals > 0, row.used != 0) << row.id << " stat " << e.sol_stat;
            used += row.used;
        }
        EXPECT_EQ(ctx->snapshot.ns, used) << "stat " << e.sol_stat;
        // The GGA written for the epoch states the same count in its satellites field.
        const std::string text = readFile("sol.pos").substr(before.size());
        if (e.sol_stat == SOLQ_NONE) {
            EXPECT_EQ(text, "");
            continue;
        }
        const size_t at = text.find("$GPGGA,");
        ASSERT_NE(at, std::string::npos) << text;
        std::istringstream gga(text.substr(at, text.find('\n', at) - at));
        std::string field;
        // $GPGGA, time, latitude, N, longitude, E, quality, satellites
        for (int i = 0; i < 8; ++i) std::getline(gga, field, ',');
        EXPECT_EQ(field, (used < 10 ? "0" : "") + std::to_string(used)) << text;
    }
}

// The reference position freezes from the previous epoch's solution once four positions in a row
// lie within 10 m of the one before; a jump of 12 m starts the count again.
TEST_F(RoverEpoch, VrsPositionFreezesAfterThreeStableEpochs) {
    make("", 3, 1);
    epoch->n = 1;
    epoch->obs[0] = rover_record(SYS_GPS, 3, {"1C"});
    const double base[3] = {-3957199.0, 3310205.0, 3737911.0};
    const double shifts[] = {0.0, 12.0, 13.0, 15.0, 17.5, 19.0, 40.0};
    testing::internal::CaptureStderr();
    int frozen_at = -1;
    for (size_t k = 0; k < std::size(shifts); ++k) {
        ctx->rtk.sol.rr[0] = base[0] + shifts[k];
        ctx->rtk.sol.rr[1] = base[1];
        ctx->rtk.sol.rr[2] = base[2];
        process_rover_epoch(ctx, epoch.get());
        if (ctx->vrs_frozen && frozen_at < 0) frozen_at = static_cast<int>(k);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frozen_at, 4);
    const double want[3] = {base[0] + 17.5, base[1], base[2]};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ctx->popt.rb[i], want[i]);
        EXPECT_EQ(ctx->rtk.opt.rb[i], want[i]);
    }
    const std::string trace = readFile("rtk.trace");
    EXPECT_NE(trace.find("3 vrs-pos: unstable pos dr=12.0m, reset count\n"), std::string::npos);
    EXPECT_NE(trace.find("3 vrs-pos: waiting for stable pos, count=2/3\n"), std::string::npos);
    EXPECT_NE(trace.find("2 vrs-pos: base position frozen at (-3957181.500,3310205.000,3737911.000) after 3 "
                         "stable epochs\n"),
              std::string::npos);
    EXPECT_EQ(count_of(err, "vrs-pos: base position frozen at (-3957181.500,3310205.000,3737911.000)\n"), 1);

    // With vrs_pos off nothing is recorded.
    rtk_destroy(ctx);
    ctx = nullptr;
    make("", 3, 0);
    epoch->n = 1;
    epoch->obs[0] = rover_record(SYS_GPS, 3, {"1C"});
    for (int k = 0; k < 5; ++k) {
        ctx->rtk.sol.rr[0] = base[0];
        process_rover_epoch(ctx, epoch.get());
    }
    EXPECT_EQ(ctx->vrs_frozen, 0);
    EXPECT_EQ(ctx->vrs_prev[0], 0.0);
}

// The periodic resets with the clock stepped: a fix held 59 s does nothing; at 60 s both resets run
// once; the wait starts again on the next fixed epoch.
TEST_F(RoverEpoch, ResetsAfterAFixHeldLongEnough) {
    make("pos1-posmode       =kinematic\n");
    ctx->opts.reset_cssr_sec = 60;
    ctx->opts.reset_rtk_sec = 60;
    // A pump in its steady state, and what the reset leaves alone.
    ctx->pump.banks_assigned = 1;
    ctx->pump.bank_prn[0] = 194;
    ctx->pump.prn_channel[194] = 0;
    ctx->pump.last_seen[194] = 100;
    ctx->l6_asm[194].active = 1;
    ctx->l6_asm[194].channel = 0;
    ctx->rx_frame_seen = 1;
    ctx->l6_part_mask[1] = 3;
    ctx->l6_parser.state = 6;
    ctx->popt.antdel[0][2] = 0.25;
    ctx->rtk.sol.rr[0] = 7.0;
    set_cssr_channel(1);

    const int64_t t0 = 1797249600;
    testing::internal::CaptureStderr();
    apply_periodic_resets(ctx, SOLQ_FIX, t0);
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 59);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx->pump.banks_assigned, 1);

    testing::internal::CaptureStderr();
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 60);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[reset-cssr] round 1: resetting CSSR banks (full cold-start)...\n"
              "[reset-cssr] done, waiting for next CSSR acquisition...\n"
              "[reset-rtk] round 1: resetting RTK engine (Kalman/ambiguity)...\n"
              "[reset-rtk] done, solution will restart from scratch\n");
    EXPECT_EQ(ctx->pump.banks_assigned, 0);
    EXPECT_EQ(ctx->pump.bank_prn[0], -1);
    EXPECT_EQ(ctx->pump.prn_channel[194], -1);
    EXPECT_EQ(ctx->pump.last_seen[194], 0);
    EXPECT_EQ(ctx->pump.pending_bank, -1);
    EXPECT_EQ(ctx->l6_asm[194].active, 0);
    EXPECT_EQ(ctx->rx_frame_seen, 1);
    EXPECT_EQ(ctx->l6_part_mask[1], 3);
    EXPECT_EQ(ctx->l6_parser.state, 6);
    EXPECT_EQ(get_cssr_channel(), 0);
    EXPECT_EQ(ctx->rtk.sol.rr[0], 0.0);  // a new filter
    EXPECT_EQ(ctx->rtk.opt.antdel[0][2], 0.25);
    EXPECT_EQ(ctx->cssr_resets, 1);
    EXPECT_EQ(ctx->rtk_resets, 1);
    EXPECT_EQ(ctx->cssr_fix_start, 0);

    // The next fixed epoch starts the wait again; a float one ends it.
    testing::internal::CaptureStderr();
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 61);
    apply_periodic_resets(ctx, SOLQ_FLOAT, t0 + 100);
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 121);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 181);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "round 2"), 2);

    // Filter reset alone: only fixed epochs count, and a float one restarts the wait.
    ctx->opts.reset_cssr_sec = 0;
    testing::internal::CaptureStderr();
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 200);
    apply_periodic_resets(ctx, SOLQ_FLOAT, t0 + 230);
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 231);
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 290);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    apply_periodic_resets(ctx, SOLQ_FIX, t0 + 291);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[reset-rtk] round 3: resetting RTK engine (Kalman/ambiguity)...\n"
              "[reset-rtk] done, solution will restart from scratch\n");
    EXPECT_EQ(ctx->cssr_resets, 2);
}

}  // namespace
}  // namespace korvane::clas
