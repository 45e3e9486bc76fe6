/*
 * Encodes satellite correction messages, runs them through the decoder and compares the outcome
 * with the raw integers that went in. A test builds a mask, lists its satellites, builds
 * correction messages in that satellite order and feeds both; the mask has to arrive first,
 * because the later messages carry values without satellite numbers. Results are read in two
 * places: the per-satellite records in the navigation data, which the next feed changes, and the
 * slots looked up by time and network. The helpers share one epoch, ten seconds after the
 * fixture's start, so built headers and lookups agree on the time.
 */
#include <cstring>
#include <random>

#include "clas/base/numbering.h"
#include "clas/cssr/cssr_test_fixture.h"

namespace korvane::clas::testing {
namespace {

// Fixture helpers built around one mask layout. Satellite index i means the position in the mask,
// which is also the order of the values in each message, while records and slots are indexed by
// satellite number minus one.
class CssrCorrections : public CssrTest {
  protected:
    // GPS 3, 7, 12 (1C, 2W, 5X), Galileo 5, 11 (1C, 5Q, 7Q), QZSS 193, 194 (1C, 2L, 5Q), with
    // cell masks; GLONASS 2 and BeiDou 9 with biases when asked.
    static sc::MaskLayout mask(int iod, bool unnumbered = false) {
        // Without the unnumbered systems this gives 3 + 2 + 2 = 7 satellites. The cell masks leave
        // them 3, 2, 1, 3, 2, 2 and 3 signals, so a decoder that assumed a fixed signal count
        // would lose its place in the bias messages.
        sc::MaskLayout m = gps_mask(kTow, iod, {3, 7, 12});
        m.blocks[0].cell_flag = true;
        m.blocks[0].cells = {0x7, 0x5, 0x4};
        auto block = [&](int id, std::vector<int> prns, uint16_t sigs, std::vector<uint16_t> cells) {
            sc::GnssBlock b;
            b.gnss_id = id;
            // The satellite mask is 40 bits wide with the system's first satellite in the top bit:
            // an offset of 0 from the first PRN sets bit 39, an offset of 4 sets bit 35.
            for (int p : prns) b.sat_mask |= uint64_t{1} << (39 - (p - sc::first_prn(id)));
            b.sig_mask = sigs;
            b.cell_flag = !cells.empty();
            b.cells = cells;
            m.blocks.push_back(b);
        };
        // Blocks go in ascending GNSS id, so the two optional systems land between the others
        // rather than at the end. Their bits must be consumed correctly for Galileo and QZSS to
        // decode at all.
        if (unnumbered) block(1, {2}, 0xC000, {});
        block(2, {5, 11}, 0x4000 | 0x0800 | 0x0100, {0x7, 0x3});
        if (unnumbered) block(3, {9}, 0x8000 | 0x1000, {});
        block(4, {193, 194}, 0x8000 | 0x0400 | 0x0080, {0x6, 0x7});
        return m;
    }
    // Epoch 10 has to match the offset in msg_time(), or the slot lookups ask for another time.
    // Interval index 5 is what the tests expect back as 30 seconds.
    static sc::CssrHead head(int iod, int mmi = 0) {
        sc::CssrHead h;
        h.epoch = 10;
        h.udi = 5;
        h.mmi = mmi;
        h.iod = iod;
        return h;
    }
    void feed(const std::vector<sc::CssrMessage>& messages, sc::L6Header h = {}) {
        host().feed(0, subframe(messages, h));
        host().settle(0);
    }
    // Goes from mask position to satellite number through the channel, so a mask must have been
    // decoded before the call. The reference points at live data: a later feed changes what it
    // shows.
    const ssr_sat_t& rec(int i) {
        const int sat = chan().sats[i].sat;
        return rtcm().nav.ssr[sat - 1];
    }
    gnss_time_t msg_time() { return gps_week_to_time(kWeek, kTow + 10); }
    // The codes form one flat array with a fixed stride per satellite, whatever number of signals
    // the cell mask leaves. Callers subtract one from the code to index the bias arrays.
    int code(int i, int j) { return chan().codes[i * CSSR_SIGNALS_PER_SAT + j]; }
};

// Raw values with the invalid code now and then.
int raw(std::mt19937& rng, int bits, int invalid) {
    if (rng() % 6 == 0) return invalid;
    // The draw covers -(half - 1) to half - 1 and so never hits the most negative value by chance.
    // With 11 bits, half is 1024 and the range is -1023 to 1023, which leaves -1024 to appear only
    // when passed as the invalid code.
    const int half = 1 << (bits - 1);
    return static_cast<int>(rng() % static_cast<unsigned>(2 * half - 1)) - half + 1;
}

// Spells out the orbit message bit by bit instead of using the encoder, so an error shared by
// encoder and decoder cannot cancel out here.
TEST_F(CssrCorrections, HandAssembledOrbitMessageDecodes) {
    sc::MaskLayout m = gps_mask(kTow, 7, {3});
    sc::GnssBlock gal;
    gal.gnss_id = 2;
    gal.sat_mask = uint64_t{1} << (39 - 4);
    gal.sig_mask = 0x8000;
    m.blocks.push_back(gal);
    sc::CssrMessage o;
    o.subtype = 2;
    // The header takes 12 + 4 + 12 + 4 + 1 + 4 = 37 bits: message number, subtype 2, epoch 10,
    // interval 5, multiple message bit, IOD 7. GPS follows with 8 + 15 + 13 + 13 = 49 bits holding
    // 45, 1000, -10 and 1. Galileo has a 10-bit issue number, hence 51 bits, and its radial value
    // is the lowest 15-bit number, the invalid code.
    const char* bits =
        "111111101001"
        "0010"
        "000000001010"
        "0101"
        "0"
        "0111"
        "00101101"
        "000001111101000"
        "1111111110110"
        "0000000000001"
        "1111111111"
        "100000000000000"
        "0000000000000"
        "0000000000000";
    for (const char* c = bits; *c; ++c) o.bits.u(1, *c == '1');
    // Zero-based position of the multiple message bit: the four fields before it take 12 + 4 + 12
    // + 4 = 32 bits.
    o.mmi_bit = 32;
    EXPECT_EQ(o.bits.size(), 37 + 49 + 51);
    // The mask goes in front because it alone tells the decoder that the first satellite is GPS
    // and the second Galileo, and with that how wide each issue number is.
    host().feed(0, sc::l6_subframe({}, *sc::pack_subframe({sc::build_mask(m), o}, sc::MmiRule::kAsBuilt)));
    host().settle(0);
    EXPECT_EQ(host().results(), (std::vector<int>{10, 10}));
    const ssr_sat_t& g = rtcm().nav.ssr[sat_index_from_prn(SYS_GPS, 3) - 1];
    EXPECT_EQ(g.iode, 45);
    EXPECT_EQ(g.deph[0], 1000 * 0.0016);
    EXPECT_EQ(g.deph[1], -10 * 0.0064);
    EXPECT_EQ(g.deph[2], 1 * 0.0064);
    EXPECT_EQ(g.udi[0], 30.0);
    EXPECT_EQ(g.iod[0], 7);
    EXPECT_EQ(time_diff_seconds(g.t0[0], msg_time()), 0.0);
    const ssr_sat_t& e = rtcm().nav.ssr[sat_index_from_prn(SYS_GAL, 5) - 1];
    // The issue number is kept even though the orbit is invalid. Only the radial part carried the
    // invalid code, yet the cross-track value, sent as 0, must be marked invalid as well.
    EXPECT_EQ(e.iode, 1023);
    EXPECT_EQ(e.deph[0], CSSR_INVALID);
    EXPECT_EQ(e.deph[2], CSSR_INVALID);
    const cssr_orbit_slot_t* s = get_close_orbit_correction(msg_time(), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->radial[sat_index_from_prn(SYS_GPS, 3) - 1], 1.6);
    EXPECT_EQ(s->sat[sat_index_from_prn(SYS_GAL, 5) - 1], 0);  // invalid, left out
}

TEST_F(CssrCorrections, RandomValuesRoundTripThroughTheEncoder) {
    // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
    // Adding or reordering a draw changes all the values after it.
    std::mt19937 rng(43);
    for (int round = 0; round < 20; ++round) {
        // The IOD field has four bits, so rounds 16 to 19 use 0 to 3 again.
        const int iod = round % 16;
        reset_cssr_channel(0);  // every round in fresh slots
        const sc::MaskLayout m = mask(iod);
        const auto sats = sc::list_sats(m);
        const int n = static_cast<int>(sats.size());
        std::vector<sc::OrbitSat> orbit(n);
        std::vector<int> c0(n), ura(n);
        std::vector<std::vector<int>> cb(n);
        std::vector<std::vector<sc::PhaseBias>> pb(n);
        for (int i = 0; i < n; ++i) {
            // Issue numbers are drawn to fit their field: 10 bits for Galileo, 8 bits for the
            // other systems.
            orbit[i] = {static_cast<int>(rng() % (sats[i].gnss_id == 2 ? 1024 : 256)), raw(rng, 15, -16384),
                        raw(rng, 13, -4096), raw(rng, 13, -4096)};
            c0[i] = raw(rng, 15, -16384);
            ura[i] = static_cast<int>(rng() % 64);
            for (int j = 0; j < sats[i].nsig; ++j) {
                cb[i].push_back(raw(rng, 11, -1024));
                pb[i].push_back({raw(rng, 15, -16384), static_cast<int>(rng() % 4)});
            }
        }
        const sc::CssrHead h = head(iod);
        feed({sc::build_mask(m), sc::build_orbit(h, sats, orbit), sc::build_clock(h, c0),
              sc::build_code_bias(h, sats, cb), sc::build_phase_bias(h, sats, pb), sc::build_ura(h, ura)});
        ASSERT_EQ(chan().nsat, n);
        const cssr_orbit_slot_t* os = get_close_orbit_correction(msg_time(), 0);
        const cssr_clock_slot_t* cs = get_close_clock_correction(msg_time(), msg_time(), 0);
        const cssr_bias_slot_t* bs = get_close_cbias_correction(msg_time(), 0);
        ASSERT_TRUE(os && cs && bs);
        // Code and phase biases of one epoch and network share a slot, so both lookups must return
        // the same pointer. Flag bit 1 marks code biases and bit 2 phase biases, which makes 3
        // when both have arrived.
        EXPECT_EQ(bs, get_close_pbias_correction(msg_time(), 0));
        EXPECT_EQ(bs->flags, 3);
        for (int i = 0; i < n; ++i) {
            const ssr_sat_t& r = rec(i);
            const int sat = chan().sats[i].sat;
            // One invalid component spoils the whole orbit: all three record values become invalid
            // and the slot keeps 0 in place of the satellite number.
            const bool bad_orbit =
                orbit[i].radial == -16384 || orbit[i].along == -4096 || orbit[i].cross == -4096;
            EXPECT_EQ(r.iode, orbit[i].iode);
            EXPECT_EQ(r.deph[0], bad_orbit ? CSSR_INVALID : orbit[i].radial * 0.0016);
            EXPECT_EQ(r.deph[1], bad_orbit ? CSSR_INVALID : orbit[i].along * 0.0064);
            EXPECT_EQ(r.deph[2], bad_orbit ? CSSR_INVALID : orbit[i].cross * 0.0064);
            EXPECT_EQ(r.dclk[0], c0[i] == -16384 ? CSSR_INVALID : c0[i] * 0.0016);
            EXPECT_EQ(r.ura, ura[i]);
            EXPECT_EQ(os->sat[sat - 1], bad_orbit ? 0 : sat);
            if (!bad_orbit) {
                EXPECT_EQ(os->along[sat - 1], r.deph[1]);
            }
            EXPECT_EQ(cs->sat[sat - 1], c0[i] == -16384 ? 0 : sat);
            EXPECT_EQ(r.nsig, sats[i].nsig);
            for (int j = 0; j < sats[i].nsig; ++j) {
                const int oc = code(i, j);
                ASSERT_GT(oc, 0);
                EXPECT_EQ(r.sig_codes[j], oc);
                // Scaled in double and then narrowed to float, as the record holds it. The slot is
                // a double filled from that float, so the checks below widen the float; comparing
                // with cb * 0.02 directly would fail on rounding.
                const float want_cb = cb[i][j] == -1024 ? -10000.0f : static_cast<float>(cb[i][j] * 0.02);
                const float want_pb =
                    pb[i][j].pb == -16384 ? -10000.0f : static_cast<float>(pb[i][j].pb * 0.001);
                EXPECT_EQ(r.cbias[oc - 1], want_cb);
                EXPECT_EQ(r.pbias[oc - 1], want_pb);
                EXPECT_EQ(r.disc[oc - 1], pb[i][j].disc);
                const cssr_bias_signal_t* sig = cssr_bias_signal(bs, sat, oc);
                ASSERT_NE(sig, nullptr);
                EXPECT_EQ(sig->cbias, static_cast<double>(want_cb));
                EXPECT_EQ(sig->pbias, static_cast<double>(want_pb));
                EXPECT_EQ(sig->code_flags, 3);
            }
            for (int k :
                 {CSSR_KIND_ORBIT, CSSR_KIND_CLOCK, CSSR_KIND_URA, CSSR_KIND_CBIAS, CSSR_KIND_PBIAS}) {
                EXPECT_EQ(time_diff_seconds(r.t0[k], msg_time()), 0.0) << k;
                EXPECT_EQ(r.udi[k], 30.0);
                EXPECT_EQ(r.iod[k], iod);
            }
            EXPECT_TRUE(r.update && r.update_ura && r.orbit_upd && r.clock_upd && r.cbias_upd && r.pbias_upd);
        }

        // The combined messages: biases of a network, orbit and clock of another.
        const int net6 = 1 + static_cast<int>(rng() % 31), net11 = 1 + static_cast<int>(rng() % 31);
        sc::Network n6{true, net6, {}}, n11{true, net11, {}};
        std::vector<std::vector<sc::SignalBias>> b6;
        std::vector<sc::ComboSat> v11;
        for (int i = 0; i < n; ++i) {
            n6.mask.push_back(rng() % 2);
            n11.mask.push_back(rng() % 2);
            // Only satellites in the network mask get an entry, so b6 and v11 are shorter than the
            // satellite list. With a mask of 1, 0, 1 the third satellite's values sit at index 1,
            // which is why the checks walk them with k6 and k11.
            if (n6.mask[i]) {
                b6.emplace_back();
                for (int j = 0; j < sats[i].nsig; ++j)
                    b6.back().push_back(
                        {raw(rng, 11, -1024), raw(rng, 15, -16384), static_cast<int>(rng() % 4)});
            }
            if (n11.mask[i]) v11.push_back({orbit[i], raw(rng, 15, -16384)});
        }
        feed({sc::build_mask(m), sc::build_bias(h, sats, true, true, n6, b6),
              sc::build_combo(h, sats, true, true, n11, v11)});
        EXPECT_TRUE((cssr_current_bank().combined_networks >> (net11 - 1)) & 1);
        const cssr_orbit_slot_t* os11 = get_close_orbit_correction(msg_time(), net11);
        const cssr_clock_slot_t* cs11 = get_close_clock_correction(msg_time(), msg_time(), net11);
        const cssr_bias_slot_t* bs6 = get_close_cbias_correction(msg_time(), net6);
        ASSERT_TRUE(os11 && cs11 && bs6);
        EXPECT_EQ(os11->network, net11);
        EXPECT_EQ(bs6->network, net6);
        size_t k6 = 0, k11 = 0;
        for (int i = 0; i < n; ++i) {
            const ssr_sat_t& r = rec(i);
            const int sat = chan().sats[i].sat;
            // The first feed of the round left these flags at 1 for all satellites, so a 0 here
            // shows that the network message cleared them for satellites outside its mask.
            EXPECT_EQ(r.cbias_upd, n6.mask[i] ? 1 : 0);
            EXPECT_EQ(r.orbit_upd, n11.mask[i] ? 1 : 0);
            if (n6.mask[i]) {
                for (int j = 0; j < sats[i].nsig; ++j) {
                    const int oc = code(i, j);
                    const sc::SignalBias& b = b6[k6][j];
                    EXPECT_EQ(r.cbias[oc - 1], b.cb == -1024 ? -10000.0f : static_cast<float>(b.cb * 0.02));
                    EXPECT_EQ(r.pbias[oc - 1], b.pb == -16384 ? -10000.0f : static_cast<float>(b.pb * 0.001));
                    EXPECT_EQ(cssr_bias_signal(bs6, sat, oc)->pbias, static_cast<double>(r.pbias[oc - 1]));
                }
                ++k6;
            } else {
                EXPECT_EQ(bs6->sat[sat - 1], 0);
            }
            if (n11.mask[i]) {
                const sc::ComboSat& v = v11[k11++];
                EXPECT_EQ(r.dclk[0], v.c0 == -16384 ? CSSR_INVALID : v.c0 * 0.0016);
                EXPECT_EQ(cs11->sat[sat - 1], v.c0 == -16384 ? 0 : sat);
                // The combined message repeats the orbit values of the first feed, so the global
                // slot, still reachable through os, tells whether this satellite's orbit was
                // valid.
                EXPECT_EQ(r.deph[0], os->sat[sat - 1] ? v.orbit.radial * 0.0016 : CSSR_INVALID);
            } else {
                EXPECT_EQ(r.clock_upd, 0);
                EXPECT_EQ(os11->sat[sat - 1], 0);
            }
        }
    }
}

// A message may carry the network flag and still name id 0. It must then land in the slot for
// network 0 and set no bit in combined_networks.
TEST_F(CssrCorrections, NetworkIdZeroCountsAsTheGlobalSet) {
    const sc::MaskLayout m = mask(3);
    const auto sats = sc::list_sats(m);
    sc::Network net{true, 0, std::vector<bool>(sats.size(), true)};
    std::vector<sc::ComboSat> v(sats.size(), sc::ComboSat{{1, 10, 20, 30}, 40});
    feed({sc::build_mask(m), sc::build_combo(head(3), sats, true, true, net, v)});
    EXPECT_EQ(cssr_current_bank().combined_networks, 0u);
    const cssr_orbit_slot_t* s = get_close_orbit_correction(msg_time(), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->network, 0);
}

TEST_F(CssrCorrections, BiasOfANetworkWithThreeOfTenSatellites) {
    sc::MaskLayout m = gps_mask(kTow, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const auto sats = sc::list_sats(m);
    sc::Network net{true, 4, std::vector<bool>(10, false)};
    // Positions 1, 5 and 9 are PRN 2, 6 and 10. The first satellite is the top bit of the ten-bit
    // mask, so they become bits 8, 4 and 0, the 0x111 expected in the trace.
    net.mask[1] = net.mask[5] = net.mask[9] = true;
    std::vector<std::vector<sc::SignalBias>> v(3, std::vector<sc::SignalBias>(3, sc::SignalBias{50, 500, 1}));
    // Code biases everywhere first: the network message must clear the seven others.
    std::vector<std::vector<int>> cb(10, std::vector<int>(3, 7));
    trace_to_file(2);
    // The network message has code biases on and phase biases off, which the trace shows as flag=1
    // 0 1, the last 1 being the network flag. The phase lookup at the end must therefore find
    // nothing.
    feed({sc::build_mask(m), sc::build_code_bias(head(1), sats, cb),
          sc::build_bias(head(1), sats, true, false, net, v)});
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("net= 4 mask=0x111 flag=1 0 1"), std::string::npos) << trace;
    for (int prn = 1; prn <= 10; ++prn) {
        const ssr_sat_t& r = rtcm().nav.ssr[prn - 1];
        const bool in = prn == 2 || prn == 6 || prn == 10;
        EXPECT_EQ(r.cbias_upd, in ? 1 : 0) << prn;
        EXPECT_EQ(r.cbias[0], in ? static_cast<float>(50 * 0.02) : 0.0f) << prn;
    }
    const cssr_bias_slot_t* s = get_close_cbias_correction(msg_time(), 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, 1);
    // For GPS the satellite number equals the PRN, so the three filled entries add up to 18.
    EXPECT_EQ(s->sat[1] + s->sat[5] + s->sat[9], 2 + 6 + 10);
    EXPECT_EQ(get_close_pbias_correction(msg_time(), 4), nullptr);
}

TEST_F(CssrCorrections, MessagesOfAnotherMaskAreRefused) {
    const sc::MaskLayout m = mask(5);
    const auto sats = sc::list_sats(m);
    std::vector<int> c0(sats.size(), 100);
    // Another IOD: refused, nothing stored, and a later message of the right IOD waits too.
    trace_to_file(2);
    // The mismatch drops the decoder's IOD to -1, so the third message is refused too although its
    // IOD equals the mask's. A new mask is needed before corrections are taken again.
    feed({sc::build_mask(m), sc::build_clock(head(6), c0), sc::build_clock(head(5), c0)});
    EXPECT_NE(trace_text().find("cssr: iod mismatch: tow=345610 mask_iod=5 subtype=3 iod=6\n"),
              std::string::npos);
    EXPECT_EQ(chan().decoder.iod, -1);
    EXPECT_EQ(rec(0).clock_upd, 0);
    EXPECT_EQ(get_close_clock_correction(msg_time(), msg_time(), 0), nullptr);

    // A subframe of another facility without its own mask.
    feed({sc::build_mask(m)});
    sc::L6Header other;
    other.facility = 3;
    trace_to_file(2);
    std::vector<std::vector<int>> cb;
    for (const auto& s : sats) cb.emplace_back(s.nsig, 9);
    sc::BitWriter bits = *sc::pack_subframe({sc::build_code_bias(head(5), sats, cb)});
    host().feed(0, sc::l6_subframe(other, bits));
    host().settle(0);
    EXPECT_NE(trace_text().find("cssr: facility mismatch: tow=345610 mask_facility=0 subtype=4 facility=3\n"),
              std::string::npos);
    EXPECT_EQ(rec(0).cbias_upd, 0);
    EXPECT_EQ(get_close_cbias_correction(msg_time(), 0), nullptr);
    EXPECT_EQ(chan().decoder.iod, -1);
}

TEST_F(CssrCorrections, UnnumberedSatellitesLeaveTheOthersAlone) {
    std::mt19937 rng(7);
    std::vector<ssr_sat_t> results[2];
    for (int pass = 0; pass < 2; ++pass) {
        // Reseeding and a new host give both passes the same start, so the extra satellites of the
        // second pass are the only difference between them.
        rng.seed(7);
        host_ = std::make_unique<sc::L6Host>(kWeek, gps_week_to_time(kWeek, kTow));
        const sc::MaskLayout m = mask(2, pass == 1);
        const auto sats = sc::list_sats(m);
        std::vector<std::vector<sc::SignalBias>> v;
        std::vector<std::vector<int>> cb;
        for (const auto& s : sats) {
            const bool unnumbered = s.gnss_id == 1 || s.gnss_id == 3;
            v.emplace_back();
            cb.emplace_back();
            for (int j = 0; j < s.nsig; ++j) {
                // The same draws for the numbered satellites in both passes.
                const sc::SignalBias b = unnumbered ? sc::SignalBias{77, 777, 2}
                                                    : sc::SignalBias{raw(rng, 11, 0), raw(rng, 15, 0), 1};
                v.back().push_back(b);
                cb.back().push_back(b.cb);
            }
        }
        sc::Network global;
        feed({sc::build_mask(m), sc::build_code_bias(head(2), sats, cb),
              sc::build_bias(head(2, 0), sats, false, true, global, v)});
        // Copied out because the next pass replaces the host that owns the records.
        results[pass].assign(rtcm().nav.ssr, rtcm().nav.ssr + SAT_COUNT);
        // Satellites without a number still count in the channel's list, 7 + 2 = 9, since their
        // values have to be read past.
        EXPECT_EQ(chan().nsat, pass == 1 ? 9 : 7);
    }
    for (int i = 0; i < SAT_COUNT; ++i) {
        EXPECT_EQ(std::memcmp(results[0][i].cbias, results[1][i].cbias, sizeof results[0][i].cbias), 0) << i;
        EXPECT_EQ(std::memcmp(results[0][i].pbias, results[1][i].pbias, sizeof results[0][i].pbias), 0) << i;
        EXPECT_EQ(results[0][i].nsig, results[1][i].nsig) << i;
    }
}

TEST_F(CssrCorrections, ServiceInformationKeepsItsWords) {
    for (int size : {0, 3}) {
        sc::ServiceInfo si;
        si.counter = 5;
        si.size = size;
        // The size field is one less than the word count: size 0 sends one word, size 3 sends
        // four. Each word is 40 bits long and differs by its index, so swapped or repeated words
        // show up.
        for (int i = 0; i <= size; ++i) si.words.push_back(0xA5'0000'0001ULL + static_cast<uint64_t>(i));
        feed({sc::build_mask(mask(1)), sc::build_service_info(si),
              sc::build_clock(head(1), std::vector<int>(7, 3))});
        const cssr_decoder_t& d = chan().decoder;
        EXPECT_EQ(d.si_counter, 5);
        EXPECT_EQ(d.si_size, size);
        for (int i = 0; i <= size; ++i) EXPECT_EQ(d.si_data[i], si.words[i]);
        // The clock message comes right after the service information in the same subframe, so a
        // wrong length there would shift its bits. The seven clock values match the seven
        // satellites of the mask.
        EXPECT_EQ(rec(0).dclk[0], 3 * 0.0016);  // read on in step after it
    }
}

}  // namespace
}  // namespace korvane::clas::testing
