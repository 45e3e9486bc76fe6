/*
 * Checks atmospheric correction messages from their bits through to the values the bank gives
 * back. Messages are built from field specs, packed into one subframe and fed to channel 0; the
 * assertions then read the decoded record of network 3 and, in several tests, the bank slot found
 * for the message time. Expected values are worked out here from the raw fields, and random fields
 * come from fixed seeds so that a failure repeats. A second fixture skips the bits and stores
 * hand-made records through the two setters, to test filling, ring order, clearing and lookup
 * windows. Records, slots and latest values persist between messages of a test, so the order of
 * feeds, stores and resets matters.
 */
#include "clas/cssr/cssr_atmos.h"

#include <cmath>
#include <memory>
#include <random>

#include "clas/base/numbering.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_test_fixture.h"

namespace korvane::clas::testing {
namespace {

// Records hold single-precision values, so an invalid entry is compared with the marker rounded to
// float; comparing with the double could fail if the marker has no exact float form.
constexpr float kInvalidF = static_cast<float>(CSSR_INVALID);
// The grid definition and the decoded record are indexed by the network number itself, but a bank
// slot keeps the network at kNet - 1.
constexpr int kNet = 3;

// Gives the tests a known grid for network 3 and the path from message specs to decoded state. The
// expected polynomials use the same grid through dlat and dlon, so a changed position moves both
// sides of a comparison together.
class CssrAtmos : public CssrTest {
  protected:
    void SetUp() override {
        CssrTest::SetUp();
        // Network 3: ten grid points spread over about a degree.
        grid_definition_t& def = cssr_grid().def;
        // Both coordinates depend on the row, the column and i, so the points do not form a plain
        // rectangle. Point 5, for example, lies at 35.0 + 0.13 + 0.05 = 35.18 and 139.0 + 0.21 -
        // 0.10 = 139.11 degrees. Point 0 is at exactly 35 and 139, and is the origin of the
        // polynomials.
        for (int i = 0; i < 10; ++i) {
            def.pos[kNet][i][0] = 35.0 + 0.13 * (i % 4) + 0.01 * i;
            def.pos[kNet][i][1] = 139.0 + 0.21 * (i / 4) - 0.02 * i;
            def.pos[kNet][i][2] = 0.0;
        }
        def.count[kNet] = 10;
    }
    // The epoch is in seconds after kTow, as msg_time counts it; a test that looks up a slot must
    // pass the same epoch to both.
    static sc::CssrHead head(int iod, int epoch = 10) {
        sc::CssrHead h;
        h.epoch = epoch;
        h.iod = iod;
        return h;
    }
    // All messages go into a single subframe, in the order given, so a mask must come before the
    // messages that rely on it. settle runs before the caller reads any result.
    void feed(const std::vector<sc::CssrMessage>& messages, sc::L6Header h = {}) {
        host().feed(0, subframe(messages, h));
        host().settle(0);
    }
    gnss_time_t msg_time(int epoch = 10) { return gps_week_to_time(kWeek, kTow + epoch); }
    // Offsets stay in degrees, the unit of the grid definition and of the polynomial terms; only
    // the positions in a bank slot are in radians.
    double dlat(int g) { return cssr_grid().def.pos[kNet][g][0] - cssr_grid().def.pos[kNet][0][0]; }
    double dlon(int g) { return cssr_grid().def.pos[kNet][g][1] - cssr_grid().def.pos[kNet][0][1]; }
    const atmos_record_t& rec() { return rtcm().atmos[kNet]; }
    static std::vector<int> prns(int n) {
        std::vector<int> p;
        for (int i = 1; i <= n; ++i) p.push_back(i);
        return p;
    }
};

// A raw value of a signed field, now and then its invalid code.
int raw(std::mt19937& rng, int bits, bool with_invalid = true) {
    // For 6 bits half is 32: the invalid code is -32, and the valid draw is rng() % 63 - 31, which
    // covers -31 to 31. The lowest code is therefore drawn only by the branch meant for it, about
    // once in eight calls.
    const int half = 1 << (bits - 1);
    if (with_invalid && rng() % 8 == 0) return -half;
    return static_cast<int>(rng() % static_cast<unsigned>(2 * half - 1)) - half + 1;
}

// The polynomial of a satellite by its type, evaluated as the message layout defines it.
double poly_at(const sc::StecPoly& p, int type, double dy, double dx) {
    // A coefficient that the type does not carry counts as 0.0 even if its raw value is the
    // invalid code. That matters because random_poly fills all six whatever the type is.
    const double c00 = p.c00 == -8192 ? CSSR_INVALID : p.c00 * 0.05;
    const double c01 = type >= 1 ? (p.c01 == -2048 ? CSSR_INVALID : p.c01 * 0.02) : 0.0;
    const double c10 = type >= 1 ? (p.c10 == -2048 ? CSSR_INVALID : p.c10 * 0.02) : 0.0;
    const double c11 = type >= 2 ? (p.c11 == -512 ? CSSR_INVALID : p.c11 * 0.02) : 0.0;
    const double c02 = type >= 3 ? (p.c02 == -128 ? CSSR_INVALID : p.c02 * 0.005) : 0.0;
    const double c20 = type >= 3 ? (p.c20 == -128 ? CSSR_INVALID : p.c20 * 0.005) : 0.0;
    // One invalid coefficient makes the whole value invalid. The exact comparison works because
    // the marker was assigned above, not computed.
    for (double c : {c00, c01, c10, c11, c02, c20}) {
        if (c == CSSR_INVALID) return CSSR_INVALID;
    }
    // dy is the latitude offset and goes with c01 and c02; dx is the longitude offset and goes
    // with c10 and c20. Swapping them would still pass at point 0, where both are zero.
    return c00 + c01 * dy + c10 * dx + c11 * dy * dx + c02 * dy * dy + c20 * dx * dx;
}

// The bit widths here must match the invalid codes in poly_at: 14 bits give -8192, 12 give -2048,
// 10 give -512 and 8 give -128.
sc::StecPoly random_poly(std::mt19937& rng, int type) {
    sc::StecPoly p;
    p.qi = static_cast<int>(rng() % 64);
    p.type = type;
    p.c00 = raw(rng, 14);
    p.c01 = raw(rng, 12);
    p.c10 = raw(rng, 12);
    p.c11 = raw(rng, 10);
    p.c02 = raw(rng, 8);
    p.c20 = raw(rng, 8);
    return p;
}

// Invalid must match exactly, while a value may differ by 1e-4, scaled up with its size above 1
// TECU. A wanted 200 thus allows 0.02, which leaves room for sums done in another order or
// precision.
void expect_stec(float got, double want) {
    if (want == CSSR_INVALID) {
        EXPECT_EQ(got, kInvalidF);
    } else {
        EXPECT_NEAR(got, want, 1e-4 * std::max(1.0, std::fabs(want)));
    }
}

// Pins the layout to a bit string written by hand. The other tests use the encoder for their
// input, so an error shared by encoder and decoder would pass there; here the encoder has to
// produce the same bits as the string.
TEST_F(CssrAtmos, HandAssembledAtmosphericMessageDecodes) {
    grid_definition_t& def = cssr_grid().def;
    def.pos[kNet][1][0] = 35.1;
    def.pos[kNet][1][1] = 139.2;
    sc::MaskLayout m = gps_mask(kTow, 7, {3});
    const char* bits =
        "111111101001"
        "1100"
        "000000001010"
        "0101"
        "0"
        "0111"
        "11"
        "11"
        "00011"
        "000010"
        "001001"
        "00"
        "000001010"
        "0"
        "0011"
        "000010"
        "111110"
        "1"
        "001001"
        "00"
        "00000001100100"
        "00"
        "0001"
        "1000";
    sc::CssrMessage hand;
    hand.subtype = 12;
    for (const char* c = bits; *c; ++c) hand.bits.u(1, *c == '1');
    // The first four groups take 12 + 4 + 12 + 4 = 32 bits, so the single bit after them is at
    // position 32, counted from zero.
    hand.mmi_bit = 32;
    // The test encoder writes the same bits from the fields.
    sc::AtmosSpec a;
    a.trop_avail = 3;
    a.stec_avail = 3;
    a.network = kNet;
    a.ngrid = 2;
    a.trop_qi = 9;
    a.t00 = 10;
    a.trop_offset = 3;
    a.trop_residual = {2, -2};
    a.mask = {true};
    sc::AtmosSat s;
    s.poly = {9, 0, 100, 0, 0, 0, 0, 0};
    s.residual = {1, -8};
    a.sats = {s};
    sc::CssrHead h = head(7);
    h.udi = 5;
    sc::CssrMessage built = sc::build_atmos(h, a);
    // The sizes are asserted first so that the loop below cannot index past the end of the shorter
    // message.
    ASSERT_EQ(built.bits.size(), hand.bits.size());
    for (int i = 0; i < hand.bits.size(); ++i) ASSERT_EQ(built.bits.bit(i), hand.bits.bit(i)) << i;

    host().feed(0, sc::l6_subframe({}, *sc::pack_subframe({sc::build_mask(m), hand}, sc::MmiRule::kAsBuilt)));
    host().settle(0);
    // One result of 10 for each of the two messages, the mask and the hand-made one.
    EXPECT_EQ(host().results(), (std::vector<int>{10, 10}));
    EXPECT_EQ(rec().ngp, 2);
    // The hydrostatic part is 2.3 + 10 * 0.004 = 2.34 and the wet part 2 * 0.004 + 3 * 0.02 =
    // 0.068, so the total is 2.408 m.
    EXPECT_FLOAT_EQ(rec().total[0], static_cast<float>(2.3 + 0.04 + 0.068));
    EXPECT_FLOAT_EQ(rec().wet[1], static_cast<float>(-2 * 0.004 + 0.06));
    EXPECT_EQ(rec().nsat[0], 1);
    EXPECT_EQ(rec().sat[0][0], sat_index_from_prn(SYS_GPS, 3));
    // The polynomial gives 100 * 0.05 = 5.0 TECU and the residual 1 * 0.04. At the second point
    // the 4-bit residual is -8, the invalid code, so the sum there is invalid although the
    // polynomial is not.
    EXPECT_FLOAT_EQ(rec().stec[0][0], 5.04f);
    EXPECT_EQ(rec().stec[1][0], kInvalidF);
    const atmos_slot_t* slot = get_close_trop_correction(msg_time(), msg_time(), kNet, 0);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(atmos_gridnum(*slot, kNet), 2);
    const atmos_point_t& p0 = slot->net[kNet - 1].point[0];
    EXPECT_EQ(p0.total, static_cast<double>(rec().total[0]));
    EXPECT_EQ(p0.pos[0], 35.0 * M_PI / 180.0);
    // The slot keeps the record's float, so the expected delay has to start from 5.04f; the double
    // 5.04 would differ in the last digits.
    EXPECT_EQ(atmos_iono(p0, 0), static_cast<double>(5.04f) * STEC_DELAY_FACTOR);
    EXPECT_EQ(atmos_iono(slot->net[kNet - 1].point[1], 0), CSSR_INVALID);  // nothing latest to fill it
}

// Subtype 8 polynomials of every type, then subtype 9 residuals of both sizes, with seeded
// random values: every grid value equals the layout's formulas evaluated here.
TEST_F(CssrAtmos, PolynomialsWithGriddedResidualsRoundTrip) {
    std::mt19937 rng(44);
    const sc::MaskLayout m = gps_mask(kTow, 3, prns(12));
    int epoch = 10;
    for (int type = 0; type < 4; ++type) {
        // The epoch moves on by 5 s per combination, so the eight rounds, from 10 to 45, each have
        // their own time.
        for (int range = 0; range < 2; ++range, epoch += 5) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " range " << range);
            std::vector<bool> mask(12);
            for (int i = 0; i < 12; ++i) mask[i] = rng() % 3 != 0;
            std::vector<sc::StecPoly> polys;
            // Polynomials are listed for the selected satellites only, in mask order. The index k
            // used below therefore counts selected satellites and is not a PRN.
            for (bool b : mask) {
                if (b) polys.push_back(random_poly(rng, type));
            }
            sc::GridSpec g{1, range, kNet, mask, 5, {}};
            // Between 2 and 9 points, which stays within the ten that the fixture defines.
            const int ngp = 2 + static_cast<int>(rng() % 8);
            for (int p = 0; p < ngp; ++p) {
                sc::GridPoint gp{raw(rng, 9), raw(rng, 8), {}};
                for (size_t k = 0; k < polys.size(); ++k) gp.residual.push_back(raw(rng, range ? 16 : 7));
                g.points.push_back(gp);
            }
            // The polynomials have to be decoded before the gridded message, because its residuals
            // are added to them at each point.
            feed({sc::build_mask(m), sc::build_stec(head(3, epoch), type, kNet, mask, polys),
                  sc::build_grid(head(3, epoch), g)});
            ASSERT_EQ(rec().ngp, ngp);
            EXPECT_EQ(chan().decoder.stec_type, type);
            for (int p = 0; p < ngp; ++p) {
                const sc::GridPoint& gp = g.points[p];
                // These are the lowest codes of the 9-bit and 8-bit fields. Either one makes the
                // total invalid, since the total needs both parts.
                if (gp.hs == -256 || gp.wet == -128) {
                    EXPECT_EQ(rec().total[p], kInvalidF);
                } else {
                    // The constant 2.552 is the sum of the two offsets, 2.3 for the hydrostatic
                    // part and 0.252 for the wet part.
                    EXPECT_FLOAT_EQ(rec().total[p], static_cast<float>((gp.hs + gp.wet) * 0.004 + 2.552));
                    EXPECT_FLOAT_EQ(rec().wet[p], static_cast<float>(gp.wet * 0.004 + 0.252));
                }
                // Satellites with an invalid value still count and keep their position; only the
                // mask decides how many there are.
                ASSERT_EQ(rec().nsat[p], static_cast<int>(polys.size()));
                for (size_t k = 0; k < polys.size(); ++k) {
                    const double P = poly_at(polys[k], type, dlat(p), dlon(p));
                    const int r = gp.residual[k];
                    // The residual's invalid code depends on its size: -32768 for 16 bits, -64 for
                    // 7. An invalid residual spoils stec but leaves stec0, the polynomial alone,
                    // valid.
                    const bool bad = r == -(1 << (range ? 15 : 6)) || P == CSSR_INVALID;
                    expect_stec(rec().stec0[p][k], P);
                    expect_stec(rec().stec[p][k], bad ? CSSR_INVALID : static_cast<float>(r * 0.04) + P);
                }
            }
        }
    }
}

// Subtype 12 with every availability, troposphere type, STEC type and residual size.
TEST_F(CssrAtmos, AtmosphericPolynomialsAndResidualsRoundTrip) {
    std::mt19937 rng(12);
    const sc::MaskLayout m = gps_mask(kTow, 4, prns(8));
    // Width and scale of a STEC residual by its size code. Code 2, for example, has 5 bits at 0.16
    // TECU, so its valid values reach from -2.4 to 2.4 and -16 is invalid.
    static constexpr int kBits[4] = {4, 4, 5, 7};
    static constexpr double kScale[4] = {0.04, 0.12, 0.16, 0.24};
    int epoch = 10;
    for (int ta = 0; ta < 4; ++ta) {
        for (int sa = 0; sa < 4; ++sa) {
            for (int trop_type = 0; trop_type < 3; ++trop_type, ++epoch) {
                SCOPED_TRACE(::testing::Message()
                             << "trop " << ta << " stec " << sa << " type " << trop_type);
                // All 48 rounds lie within a minute, so without the reset an invalid value would
                // be filled from an earlier round and the checks for invalid entries in the slot
                // would fail.
                reset_cssr_channel(0);  // nothing latest to fill from
                sc::AtmosSpec a;
                a.trop_avail = ta;
                a.stec_avail = sa;
                a.network = kNet;
                a.ngrid = 1 + static_cast<int>(rng() % 10);
                a.trop_type = trop_type;
                a.t00 = raw(rng, 9);
                a.t01 = raw(rng, 7);
                a.t10 = raw(rng, 7);
                a.t11 = raw(rng, 7);
                a.trop_residual_size = static_cast<int>(rng() % 2);
                a.trop_offset = static_cast<int>(rng() % 16);
                for (int p = 0; p < a.ngrid; ++p)
                    a.trop_residual.push_back(raw(rng, a.trop_residual_size ? 8 : 6));
                a.mask.resize(8);
                for (int i = 0; i < 8; ++i) a.mask[i] = rng() % 4 != 0;
                for (bool b : a.mask) {
                    if (!b) continue;
                    sc::AtmosSat s;
                    // Each satellite has its own polynomial type in this message, whereas subtype
                    // 8 has one type for all of them.
                    s.poly = random_poly(rng, static_cast<int>(rng() % 4));
                    s.residual_size = static_cast<int>(rng() % 4);
                    // Residuals are grouped by satellite, with one per grid point, the reverse of
                    // the gridded message, where each point lists its satellites.
                    for (int p = 0; p < a.ngrid; ++p) s.residual.push_back(raw(rng, kBits[s.residual_size]));
                    a.sats.push_back(s);
                }
                feed({sc::build_mask(m), sc::build_atmos(head(4, epoch), a)});
                ASSERT_EQ(rec().ngp, a.ngrid);
                auto scaled = [](int v, int bits, double scale) {
                    return v == -(1 << (bits - 1)) ? CSSR_INVALID : v * scale;
                };
                // Bit 0 of the availability means a polynomial is sent, bit 1 means residuals are.
                // Without the polynomial the terms are zero and the hydrostatic part is the
                // constant 2.3 alone.
                const double t00 = ta & 1 ? scaled(a.t00, 9, 0.004) : 0.0;
                const double t01 = ta & 1 && trop_type >= 1 ? scaled(a.t01, 7, 0.002) : 0.0;
                const double t10 = ta & 1 && trop_type >= 1 ? scaled(a.t10, 7, 0.002) : 0.0;
                const double t11 = ta & 1 && trop_type >= 2 ? scaled(a.t11, 7, 0.001) : 0.0;
                const atmos_slot_t* slot =
                    get_close_trop_correction(msg_time(epoch), msg_time(epoch), kNet, 0);
                ASSERT_NE(slot, nullptr);
                const atmos_net_t& net = slot->net[kNet - 1];
                for (int p = 0; p < a.ngrid; ++p) {
                    const double dy = dlat(p), dx = dlon(p);
                    double H = 2.3 + t00 + t01 * dy + t10 * dx + t11 * dy * dx;
                    for (double t : {t00, t01, t10, t11}) {
                        if (t == CSSR_INVALID) H = CSSR_INVALID;
                    }
                    // Without residuals the record keeps the hydrostatic part as its total and has
                    // no wet value. With them, an invalid residual or coefficient makes both
                    // invalid.
                    double wet = CSSR_INVALID, total = H;
                    if (ta & 2) {
                        const double r = scaled(a.trop_residual[p], a.trop_residual_size ? 8 : 6, 0.004);
                        total = CSSR_INVALID;
                        if (r != CSSR_INVALID && H != CSSR_INVALID) {
                            wet = r + a.trop_offset * 0.02;
                            total = H + wet;
                        }
                    }
                    expect_stec(rec().total[p], total);
                    expect_stec(rec().wet[p], wet);
                    // Without a valid pair and nothing latest, the bank holds both invalid.
                    const bool pair = total != CSSR_INVALID && wet != CSSR_INVALID;
                    EXPECT_EQ(net.point[p].total == CSSR_INVALID, !pair);
                    // With availability 0 no satellite is sent, even though the spec still holds
                    // some, so the record and the slot must both show none.
                    const int nsel = sa ? static_cast<int>(a.sats.size()) : 0;
                    ASSERT_EQ(rec().nsat[p], nsel);
                    ASSERT_EQ(net.point[p].satnum, nsel);
                    for (int k = 0; k < nsel; ++k) {
                        const sc::AtmosSat& s = a.sats[k];
                        // With residuals only, P is a valid 0.0 and the residual is the whole
                        // value.
                        const double P = sa & 1 ? poly_at(s.poly, s.poly.type, dy, dx) : 0.0;
                        double stec = P;
                        if (sa & 2) {
                            const double r =
                                scaled(s.residual[p], kBits[s.residual_size], kScale[s.residual_size]);
                            stec = r == CSSR_INVALID || P == CSSR_INVALID ? CSSR_INVALID : r + P;
                        }
                        expect_stec(rec().stec0[p][k], P);
                        expect_stec(rec().stec[p][k], stec);
                        EXPECT_EQ(atmos_iono(net.point[p], k),
                                  stec == CSSR_INVALID ? CSSR_INVALID : rec().stec[p][k] * STEC_DELAY_FACTOR);
                    }
                }
            }
        }
    }
}

// With 4 bits the valid codes end at -7 and 7, or 0.28 TECU either way, next to the invalid -8. No
// polynomial is sent, so the stored value is the residual alone.
TEST_F(CssrAtmos, SmallestResidualSizeKeepsItsInvalidCode) {
    sc::AtmosSpec a;
    a.stec_avail = 2;
    a.network = kNet;
    a.ngrid = 3;
    a.mask = {true};
    sc::AtmosSat s;
    s.residual_size = 0;
    s.residual = {-8, -7, 7};
    a.sats = {s};
    feed({sc::build_mask(gps_mask(kTow, 2, {5})), sc::build_atmos(head(2), a)});
    EXPECT_EQ(rec().stec[0][0], kInvalidF);
    EXPECT_FLOAT_EQ(rec().stec[1][0], static_cast<float>(-7 * 0.04));
    EXPECT_FLOAT_EQ(rec().stec[2][0], static_cast<float>(7 * 0.04));
}

// A subtype 12 message with the troposphere polynomial alone stores, per grid point, the
// latest valid pair of the network; a message of network 0 is read past and stores nothing.
TEST_F(CssrAtmos, PolynomialOnlyTroposphereTakesTheLatestPair) {
    const sc::MaskLayout m = gps_mask(kTow, 2, {5});
    sc::AtmosSpec full;
    full.trop_avail = 3;
    full.network = kNet;
    full.ngrid = 3;
    full.t00 = 25;
    full.trop_offset = 5;
    full.trop_residual = {4, 8, -4};
    sc::AtmosSpec poly = full;
    poly.trop_avail = 1;
    // The second polynomial gives 2.3 - 0.1 = 2.2 instead of the 2.4 of the first, so a slot that
    // mixed the new hydrostatic part with the old wet delay would fail the check on the total.
    poly.t00 = -25;
    poly.trop_residual.clear();
    sc::AtmosSpec zero = full;
    zero.network = 0;
    feed({sc::build_mask(m), sc::build_atmos(head(2, 10), full)});
    const cssr_bank_t& bank = cssr_current_bank();
    const int slots = bank.next_atmos;
    // The network 0 message comes first, so the polynomial and URA messages after it decode only
    // if it was read to its exact end.
    feed({sc::build_mask(m), sc::build_atmos(head(2, 40), zero), sc::build_atmos(head(2, 40), poly),
          sc::build_ura(head(2, 40), {9})});
    EXPECT_EQ(rtcm().nav.ssr[4].ura, 9);
    EXPECT_EQ(bank.next_atmos, slots + 1);  // network 0 took no slot
    const atmos_slot_t* s = get_close_trop_correction(msg_time(40), msg_time(40), kNet, 0);
    ASSERT_NE(s, nullptr);
    for (int g = 0; g < 3; ++g) {
        const double wet = full.trop_residual[g] * 0.004 + 0.1;
        const atmos_point_t& p = s->net[kNet - 1].point[g];
        EXPECT_EQ(rec().wet[g], kInvalidF);
        // Point 0 expects a wet delay of 4 * 0.004 + 0.1 = 0.116 and a total of 2.516. The record
        // itself still has an invalid wet value; only the slot is filled.
        EXPECT_EQ(p.wet, static_cast<double>(static_cast<float>(wet)));
        EXPECT_EQ(p.total, static_cast<double>(static_cast<float>(2.3 + 0.1 + wet)));
    }
}

// The troposphere delays of subtype 9 are sent for type 1 only: a message of another type
// carries none, is read to its end as the completeness rule measures it, and stores invalid
// delays; the message after it decodes.
TEST_F(CssrAtmos, GriddedTroposphereOfOtherTypesCarriesNoBits) {
    const sc::MaskLayout m = gps_mask(kTow, 6, {1, 2, 3});
    for (int type = 0; type < 4; ++type) {
        SCOPED_TRACE(type);
        sc::GridSpec g{type, 0, kNet, {true, false, true}, 0, {}};
        for (int p = 0; p < 4; ++p) g.points.push_back({10, 5, {3, -3}});
        std::vector<int> ura = {1, 2, 3};
        // Results pile up over the rounds, so each round compares only those added since this
        // count.
        const size_t before = host().results().size();
        feed({sc::build_mask(m), sc::build_grid(head(6, 20 + type), g),
              sc::build_ura(head(6, 20 + type), ura)});
        EXPECT_EQ(std::vector<int>(host().results().begin() + before, host().results().end()),
                  (std::vector<int>{10, 10, 10}));
        EXPECT_EQ(rtcm().nav.ssr[2].ura, 3);
        for (int p = 0; p < 4; ++p) {
            if (type == 1) {
                EXPECT_FLOAT_EQ(rec().total[p], static_cast<float>(15 * 0.004 + 2.552));
            } else {
                EXPECT_EQ(rec().total[p], kInvalidF);
                EXPECT_EQ(rec().wet[p], kInvalidF);
            }
        }
        // Cleared so that the next round cannot pass on the value left by this one.
        rtcm().nav.ssr[2].ura = 0;
    }
}

TEST_F(CssrAtmos, SatellitesPastThe32ndAreReadAndDropped) {
    sc::MaskLayout m = gps_mask(kTow, 1, prns(32));
    sc::GnssBlock qzs;
    qzs.gnss_id = 4;
    // Satellites count down from bit 39, so bits 39 and 38 are the first two of the system. With
    // the 32 before them the list has 34 entries.
    qzs.sat_mask = uint64_t{3} << 38;  // 193, 194
    qzs.sig_mask = 0x8000;
    m.blocks.push_back(qzs);
    sc::AtmosSpec a;
    a.stec_avail = 1;
    a.network = kNet;
    a.ngrid = 2;
    a.mask = std::vector<bool>(34, true);
    for (int k = 0; k < 34; ++k) {
        sc::AtmosSat s;
        // Each satellite gets its own value, (k + 1) * 0.05 TECU. The last one kept, at index 31,
        // must then be 1.6, which also shows that the first 32 are kept in order.
        s.poly.c00 = k + 1;
        a.sats.push_back(s);
    }
    trace_to_file(2);
    feed({sc::build_mask(m), sc::build_atmos(head(1), a), sc::build_ura(head(1), std::vector<int>(34, 7))});
    EXPECT_EQ(host().results(), (std::vector<int>{10, 10, 10}));
    EXPECT_EQ(rec().nsat[1], 32);
    EXPECT_FLOAT_EQ(rec().stec[1][31], 32 * 0.05f);
    // The last satellite gets its URA although its STEC was dropped, so the atmospheric message
    // must have been read over all 34 entries.
    EXPECT_EQ(rtcm().nav.ssr[sat_index_from_prn(SYS_QZS, 194) - 1].ura, 7);
    EXPECT_NE(trace_text().find("decode_cssr_atmos: s=33 >= RTCM_SSR_GP_MAX_SAT=32, skip sat="),
              std::string::npos);
}

// A network mask is as long as the satellite mask: with 68 listed satellites its last bits lie
// past any 64-bit word, and the message decodes at every trace level.
TEST_F(CssrAtmos, StecMaskPastThe64thSatelliteDecodes) {
    sc::MaskLayout m = gps_mask(kTow, 1, prns(32));
    sc::GnssBlock gal;
    gal.gnss_id = 2;
    gal.sat_mask = (uint64_t{1} << 40) - (uint64_t{1} << 4);  // E01 to E36
    gal.sig_mask = 0x8000;
    m.blocks.push_back(gal);
    std::vector<bool> mask(68);
    // One bit in the first word and two past it, at positions 64 and 67; the last is also the last
    // bit of the mask.
    mask[1] = mask[64] = mask[67] = true;
    const std::vector<sc::StecPoly> polys{{0, 0, 10}, {0, 0, 20}, {0, 0, 30}};
    for (int level : {0, 4}) {
        SCOPED_TRACE(::testing::Message() << "trace level " << level);
        // A new host for each level, so that the second round cannot pass on the mask and
        // polynomials decoded in the first.
        host_ = std::make_unique<sc::L6Host>(kWeek, gps_week_to_time(kWeek, kTow));
        trace_to_file(level);
        feed({sc::build_mask(m), sc::build_stec(head(1), 0, kNet, mask, polys)});
        EXPECT_EQ(host().results(), (std::vector<int>{10, 10}));
        EXPECT_TRUE(chan().decoder.net_sv_mask[kNet][67]);
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(rtcm().stec_poly[kNet].C00[k], (k + 1) * 10 * 0.05);
        const std::string trace = trace_text();
        // The traced word shows only the bit of position 1, as 0x2; positions 64 and 67 do not
        // appear in it.
        EXPECT_EQ(trace.find("decode_cssr_stec: mask=0x2\n") != std::string::npos, level == 4);
    }
}

// Records stored directly through the setters.
class AtmosBank : public CssrAtmos {
  protected:
    void SetUp() override {
        CssrAtmos::SetUp();
        // Starts the bank empty, so the tests can count slots from index 0.
        reset_cssr_channel(0);
        r_ = std::make_unique<atmos_record_t>();
    }
    // Fills the one record that the fixture owns, with the same values at each point. The next
    // call overwrites it, so a returned reference has to be stored before make is called again.
    // Satellites are given as pairs of number and STEC in TECU.
    atmos_record_t& make(int ngp, double total, double wet, std::vector<std::pair<int, double>> stec = {}) {
        atmos_record_t& r = *r_;
        r.ngp = ngp;
        for (int g = 0; g < ngp; ++g) {
            r.total[g] = static_cast<float>(total);
            r.wet[g] = static_cast<float>(wet);
            r.nsat[g] = static_cast<int>(stec.size());
            for (size_t j = 0; j < stec.size(); ++j) {
                r.sat[g][j] = stec[j].first;
                r.stec0[g][j] = 1.0f;
                r.stec[g][j] = static_cast<float>(stec[j].second);
            }
        }
        return r;
    }
    // The latest store takes the record's valid values first; the slot, which fills its invalid
    // ones from there, comes second.
    void store(gnss_time_t t, atmos_record_t& r, int network) {
        r.time = t;
        set_cssr_latest_trop(t, &r, network);
        set_cssr_bank_trop(t, &r, network);
    }
    gnss_time_t at(double s) { return time_add_seconds(msg_time(), s); }
    std::unique_ptr<atmos_record_t> r_;
};

TEST_F(AtmosBank, NetworksOfOneEpochShareASlotAndTheRingWraps) {
    cssr_bank_t& bank = cssr_current_bank();
    store(at(0), make(4, 2.4, 0.1), 3);
    store(at(0), make(2, 2.5, 0.2), 5);
    store(at(30), make(3, 2.4, 0.1), 3);
    EXPECT_EQ(atmos_gridnum(bank.atmos[0], 3), 4);
    EXPECT_EQ(atmos_gridnum(bank.atmos[0], 5), 2);
    EXPECT_EQ(atmos_gridnum(bank.atmos[1], 3), 3);
    EXPECT_EQ(atmos_gridnum(bank.atmos[1], 5), 0);
    EXPECT_EQ(bank.next_atmos, 2);
    // With two slots in use, these 126 epochs bring the count to 128 and the next index wraps to
    // 0.
    for (int i = 2; i < 128; ++i) store(at(30.0 * i), make(1, 2.4, 0.1), 3);
    EXPECT_EQ(bank.next_atmos, 0);
    store(at(30.0 * 128), make(6, 2.4, 0.1), 7);  // the 129th epoch
    EXPECT_EQ(time_diff_seconds(bank.atmos[0].time, at(30.0 * 128)), 0.0);
    // Reusing slot 0 for network 7 must also drop networks 3 and 5 of the first epoch, or their
    // old grids would appear under the new time.
    EXPECT_EQ(atmos_gridnum(bank.atmos[0], 3), 0);
    EXPECT_EQ(atmos_gridnum(bank.atmos[0], 5), 0);
    EXPECT_EQ(atmos_gridnum(bank.atmos[0], 7), 6);
    EXPECT_EQ(bank.next_atmos, 1);
}

TEST_F(AtmosBank, InvalidValuesAreFilledFromTheLatestWithinAnHour) {
    store(at(0), make(3, 2.41, 0.11, {{5, 12.5}, {9, 7.25}}), 3);
    struct Case {
        double age;
        bool filled;
    };
    // The limit is inclusive: 3600 s still fills, 3600.5 s does not. The records stored in these
    // rounds have no valid pair and no valid value for satellite 5, so the ages keep counting from
    // the first record.
    for (const Case& c : {Case{1800, true}, Case{3600, true}, Case{3600.5, false}}) {
        SCOPED_TRACE(c.age);
        // The total of 2.6 is valid but its wet delay is not, so the pair is replaced as a whole:
        // the slot gives 2.41 and 0.11, not 2.6 with 0.11. Satellite 9 has a valid value of its
        // own and must keep 3.0, not the older 7.25.
        store(at(c.age), make(3, 2.6, CSSR_INVALID, {{5, CSSR_INVALID}, {9, 3.0}}), 3);
        const atmos_slot_t* s = get_close_trop_correction(at(c.age), at(c.age), 3, 0);
        ASSERT_NE(s, nullptr);
        const atmos_point_t& p = s->net[2].point[2];
        EXPECT_EQ(p.total, c.filled ? static_cast<double>(2.41f) : CSSR_INVALID);
        EXPECT_EQ(p.wet, c.filled ? static_cast<double>(0.11f) : CSSR_INVALID);
        EXPECT_EQ(atmos_iono(p, 0), c.filled ? 12.5 * STEC_DELAY_FACTOR : CSSR_INVALID);
        EXPECT_EQ(atmos_iono(p, 1), 3.0 * STEC_DELAY_FACTOR);
        double total = 0.0, wet = 0.0, iono = 0.0;
        EXPECT_EQ(get_cssr_latest_trop(&total, &wet, at(c.age), 3, 2), c.filled ? 1 : 0);
        EXPECT_EQ(get_cssr_latest_iono(&iono, at(c.age), 3, 2, 5), c.filled ? 1 : 0);
        if (!c.filled) {
            EXPECT_EQ(iono, CSSR_INVALID);
        }
    }
}

TEST_F(AtmosBank, LatestLookupsStopAtTheLastGridCount) {
    store(at(0), make(5, 2.4, 0.1, {{5, 12.5}}), 3);
    double iono = 0.0, total = 0.0, wet = 0.0;
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(10), 3, 4, 5), 1);
    // The shorter record sets the grid count to 3, so index 4 is refused although its value is
    // only 10 s old.
    store(at(10), make(3, 2.4, 0.1, {{5, 12.5}}), 3);
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(10), 3, 4, 5), 0);
    EXPECT_EQ(get_cssr_latest_trop(&total, &wet, at(10), 3, 4), 0);
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(10), 3, 2, 5), 1);
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(10), 3, 2, 6), 0);
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(10), 4, 0, 5), 0);  // another network
}

TEST_F(AtmosBank, NetworkZeroStoresNothingAndClearsEmptyEverything) {
    cssr_bank_t& bank = cssr_current_bank();
    store(at(0), make(3, 2.4, 0.1, {{5, 12.5}}), 0);
    EXPECT_EQ(bank.next_atmos, 0);
    EXPECT_EQ(get_close_trop_correction(at(0), at(0), 0, 0), nullptr);

    store(at(0), make(3, 2.4, 0.1, {{5, 12.5}}), 3);
    bank.fastfix[2] = 1;
    reset_cssr_channel(0);
    double iono = 0.0, total = 0.0, wet = 0.0;
    EXPECT_EQ(get_close_trop_correction(at(0), at(0), 3, 0), nullptr);
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(0), 3, 0, 5), 0);
    EXPECT_EQ(bank.next_atmos, 0);
    EXPECT_EQ(bank.fastfix[2], 1);  // the fast-fix flags outlive a reset
    // After the clear a record of the network with fewer values must not bring the old back.
    store(at(10), make(3, CSSR_INVALID, CSSR_INVALID, {{6, 1.0}}), 3);
    EXPECT_EQ(get_cssr_latest_trop(&total, &wet, at(10), 3, 0), 0);
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(10), 3, 0, 5), 0);

    bank.facility = 1;
    // Moving from facility 1 to 2 must drop the slot and the latest value of satellite 6 that the
    // record at 10 s left behind, but keep the fast-fix flag.
    clear_cssr_bank_on_facility_change(2);
    EXPECT_EQ(get_close_trop_correction(at(10), at(10), 3, 0), nullptr);
    EXPECT_EQ(get_cssr_latest_iono(&iono, at(10), 3, 0, 6), 0);
    EXPECT_EQ(bank.fastfix[2], 1);
}

TEST_F(AtmosBank, TroposphereLookupKeepsItsWindow) {
    store(at(0), make(2, 2.4, 0.1), 3);
    store(at(30), make(2, 2.4, 0.1), 3);
    store(at(60), make(0, 2.4, 0.1), 3);  // no grid point: never chosen
    const cssr_bank_t& bank = cssr_current_bank();
    EXPECT_EQ(get_close_trop_correction(at(35), at(35), 3, 0), &bank.atmos[1]);
    // The slot at 30 s is nearer to the reference of 25 s, but it lies after the observation at 20
    // s, so the one at 0 s is expected.
    EXPECT_EQ(get_close_trop_correction(at(20), at(25), 3, 1), &bank.atmos[0]);  // not after the observation
    // Here tropless is 0 and the slot at 30 s is chosen although it is 10 s after the observation;
    // the one at 0 s is 20 s away.
    EXPECT_EQ(get_close_trop_correction(at(20), at(20), 3, 0), &bank.atmos[1]);
    // The nearest slot is 31 s from the reference, and no slot is returned.
    EXPECT_EQ(get_close_trop_correction(at(0), at(-31), 3, 0), nullptr);
    EXPECT_EQ(get_close_trop_correction(at(0), at(0), 32, 0), nullptr);
}

TEST_F(CssrAtmos, UndefinedTroposphereTypeIsRefused) {
    feed({sc::build_mask(gps_mask(kTow, 2, {5}))});
    // The decoder is called directly below, so the test sets the subtype, frame bytes and bit
    // count itself.
    rtcm().subtype = 12;
    sc::CssrMessage msg =
        sc::build_atmos(head(2), sc::AtmosSpec{1, 0, kNet, 2, 0, 2, 5, 0, 0, 0, 0, 0, {}, {}, {}});
    // Put the undefined type 3 into the 2 bits after the quality indicator.
    sc::BitWriter bits = msg.bits;
    // The header takes 37 bits, the two availabilities, network and grid count 2 + 2 + 5 + 6 = 15,
    // and the quality indicator 6, so the type is at bits 58 and 59.
    bits.set(37 + 15 + 6, true);
    bits.set(37 + 15 + 7, true);
    const auto& bytes = bits.bytes();
    std::copy(bytes.begin(), bytes.end(), rtcm().frame_buf);
    rtcm().cssr_bits = static_cast<int>(bits.size());
    trace_to_file(2);
    // Decoding starts at bit 16, past the 12-bit message number and the 4-bit subtype.
    EXPECT_EQ(decode_cssr_atmos(&rtcm(), &chan().decoder, 16, nullptr, nullptr), -1);
    EXPECT_NE(trace_text().find("troposphere type 3"), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas::testing
