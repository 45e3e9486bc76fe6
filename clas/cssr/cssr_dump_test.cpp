// The L6 file input with every dump file open: an L6 file of the test encoder carrying one
// message of every kind, read by decode_l6_file, gives dump files whose text is built here from
// the file layout and the raw values the encoder was given, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <map>
#include <sstream>

#include "clas/base/numbering.h"
#include "clas/cssr/cssr_offline.h"
#include "clas/cssr/cssr_test_fixture.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_internal.h"
#include "tests/support/test_files.h"

namespace korvane::clas::testing {
namespace {

// Checks the dump files by encoding known raw values into an L6 file, decoding it with the dumps
// open and comparing the text with what the same raw values should print. The first test builds
// one message after another and, beside each, the expected text under the dump's suffix; the
// second derives its expectations from a generated scenario. Both follow the same order: write the
// input, set the path prefix, open the dumps, decode, close, then read. Closing comes before
// reading because rows may still sit in the stdio buffers.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters would be cut off by vsnprintf, so callers format short pieces and
// join them, and the long column headers are plain strings.
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// A value column: the scaled raw value, or "#N/A" for the field's invalid code.
std::string val(int raw, int invalid, double scale) {
    // Compares the raw integer before scaling, so the match is exact. A caller that has already
    // dealt with invalid values passes a code that its raw values don't take.
    return raw == invalid ? "#N/A" : fmt("%f", raw * scale);
}
// The start of a continuation row: commas(6) gives six commas and a space, which skips the six
// columns common to the message dumps.
std::string commas(int n) { return std::string(n, ',') + " "; }

using testsupport::readFile;

// Spelled out again instead of shared with the code under test, so that a changed title there
// shows up as a mismatch.
const char* const kSix =
    "Message Number,Message Sub Type ID,GNSS Epoch Time 1s,SSR Update Interval,Multiple Message "
    "Indicator,IOD "
    "SSR,";

// Holds the dump set as a member, so that its files are closed even when an ASSERT leaves a test
// early.
class CssrDump : public CssrTest {
  protected:
    // Closes before the base class tears down; after a normal run the slots are already null and
    // this does nothing.
    void TearDown() override {
        close_cssr_dump_files(&dump_);
        CssrTest::TearDown();
    }
    // The "d_" matches the prefix dir_ / "d" that both tests set. Call it after the dumps are
    // closed, or the text may be incomplete.
    std::string file(const char* suffix) { return readFile(dir_ / (std::string("d_") + suffix + ".csv")); }
    // The braces null the handles, which both the cleanup of a failed open and TearDown depend on.
    cssr_dump_set_t dump_{};
};

constexpr int kEpoch = kTow + 10;  // the mask's GPS seconds of week
// Shared by the mask and the heads of the later messages, and printed as the sixth column.
constexpr int kIod = 6;
// Used in the network messages and in the grid file, so that the atmosphere message finds its grid
// points.
constexpr int kNet = 3;
// Data bits one L6 frame adds to a subframe; used below to work out how many frames carry the
// messages.
constexpr int kL6DataBitsPerPart = 1695;

// The listed satellites: GNSS id, PRN and the signal indexes each carries.
struct Listed {
    int gnss, prn;
    std::vector<int> signals;
};
// Must stay in step with mask_layout: same satellites, same order, and the signals left after the
// cell mask. The expected rows are built by walking this list.
const std::vector<Listed> kListed = {{0, 3, {0, 10, 12}}, {0, 7, {0, 12}}, {2, 5, {1, 4}}, {4, 193, {0}}};

// Encodes the satellites of kListed as masks. Its update interval of 5 differs from the 2 in the
// later heads, so a mix-up of the two would show in the dumps.
sc::MaskLayout mask_layout() {
    sc::MaskLayout m;
    m.epoch = kEpoch;
    m.udi = 5;
    m.iod = kIod;
    // The highest of 40 bits is PRN 1, so bits 37 and 33 are PRN 3 and 7. In the 16-bit signal
    // mask 0x8028 the set bits are indexes 0, 10 and 12; cell mask 0x7 keeps all three for PRN 3
    // and 0x5 keeps 0 and 12 for PRN 7.
    sc::GnssBlock gps{0, (uint64_t{1} << 37) | (uint64_t{1} << 33), 0x8028, true, {0x7, 0x5}};
    // Without a cell mask, each satellite of the block has both signals of 0x4800, indexes 1 and
    // 4.
    sc::GnssBlock gal{2, uint64_t{1} << 35, 0x4800, false, {}};
    sc::GnssBlock qzs{4, uint64_t{1} << 39, 0x8000, false, {}};
    m.blocks = {gps, gal, qzs};
    return m;
}

// Each block picks raw values, appends the encoded message and builds its rows. Invalid codes are
// mixed in so that both the number and the "#N/A" form are checked. The order of msgs matters: the
// mask goes first because the later messages refer to satellites by their place in it.
TEST_F(CssrDump, EveryMessageKindWritesItsRowsUnderItsHeader) {
    const sc::MaskLayout mask = mask_layout();
    const std::vector<sc::ListedSat> L = sc::list_sats(mask);
    // The loops index both lists with one counter, so they must have the same length.
    ASSERT_EQ(L.size(), kListed.size());
    // The head carries 10 as its epoch, while the rows are expected to show the full kEpoch, kTow
    // + 10.
    sc::CssrHead h{10, 2, 0, kIod};
    // The subtype stays as a %d, which the lambda below fills in for each message.
    const std::string head_of = "4073, %d, " + std::to_string(kEpoch) + ", 2, 0, " + std::to_string(kIod);
    auto head = [&](int subtype) { return fmt(head_of.c_str(), subtype); };

    std::vector<sc::CssrMessage> msgs;
    std::map<std::string, std::string> want;
    msgs.push_back(sc::build_mask(mask));
    // A further satellite of the same GNSS starts after 11 columns, at the satellite number; a new
    // GNSS starts after 7, at the GNSS id. Blocks whose cell mask flag is 0 end at that flag.
    want["type1"] = fmt("4073, 1, %d, 5, 0, %d, 3", kEpoch, kIod) +
                    ", 0, 0x2200000000, 0x8028, 1, 3, 0x0007\n" + commas(11) + "7, 0x0005\n" + commas(7) +
                    "2, 0x0800000000, 0x4800, 0\n" + commas(7) + "4, 0x8000000000, 0x8000, 0\n";

    // Fields are IODE, radial, along and cross. The second satellite has the invalid radial code,
    // and the Galileo IODE of 1000 doesn't fit in 8 bits.
    const std::vector<sc::OrbitSat> orbit = {
        {45, 1000, -10, 1}, {46, -16384, 0, 0}, {1000, 5, 6, 7}, {12, -1, -2, -3}};
    msgs.push_back(sc::build_orbit(h, L, orbit));
    want["type2"] = head(2);
    for (size_t i = 0; i < L.size(); ++i) {
        const sc::OrbitSat& o = orbit[i];
        // One invalid component blanks all three: radial -16384 with along 0 and cross 0 still
        // prints "#N/A" three times. That is why val gets the unreachable code 0x7FFFFFFF below.
        const bool bad = o.radial == -16384 || o.along == -4096 || o.cross == -4096;
        want["type2"] += (i ? commas(6) : ", ") +
                         fmt("%d, %d, %d, ", kListed[i].gnss, kListed[i].prn, o.iode) +
                         (bad ? "#N/A, #N/A, #N/A"
                              : val(o.radial, 0x7FFFFFFF, 0.0016) + ", " + val(o.along, 0x7FFFFFFF, 0.0064) +
                                    ", " + val(o.cross, 0x7FFFFFFF, 0.0064)) +
                         "\n";
    }

    // Raw 100 prints as 0.160000, and the second satellite's -16384 as "#N/A".
    const std::vector<int> clock = {100, -16384, -1, 0};
    msgs.push_back(sc::build_clock(h, clock));
    want["type3"] = head(3);
    for (size_t i = 0; i < L.size(); ++i)
        want["type3"] += (i ? commas(6) : ", ") + fmt("%d, %d, ", kListed[i].gnss, kListed[i].prn) +
                         val(clock[i], -16384, 0.0016) + "\n";

    std::vector<std::vector<int>> cb;
    std::vector<std::vector<sc::PhaseBias>> pb;
    want["type4"] = head(4);
    want["type5"] = head(5);
    // Counts rows across satellites, 3 + 2 + 2 + 1 = 8 in total, so that values differ from signal
    // to signal and a misplaced one is noticed.
    int row4 = 0;
    for (size_t i = 0; i < L.size(); ++i) {
        cb.emplace_back();
        pb.emplace_back();
        for (size_t j = 0; j < kListed[i].signals.size(); ++j, ++row4) {
            // Row 2 is the invalid code; the others run through both signs, for example row 0 is
            // -9, or -0.180000, and row 3 is 12, or 0.240000.
            const int c = row4 == 2 ? -1024 : 7 * row4 - 9;
            // Row 4 has no valid phase bias, yet its discontinuity indicator is still expected
            // after the "#N/A". The indicator cycles through 0 to 3.
            const sc::PhaseBias p{row4 == 4 ? -16384 : 300 * row4 - 1000, row4 % 4};
            cb.back().push_back(c);
            pb.back().push_back(p);
            // Code and phase bias rows share their leading columns, so one loop builds both dumps.
            const std::string start = (row4 ? commas(6) : ", ") + fmt("%d, %d, %d, ", kListed[i].gnss,
                                                                      kListed[i].prn, kListed[i].signals[j]);
            want["type4"] += start + val(c, -1024, 0.02) + "\n";
            want["type5"] += start + val(p.pb, -16384, 0.001) + fmt(", %d\n", p.disc);
        }
    }
    msgs.push_back(sc::build_code_bias(h, L, cb));
    msgs.push_back(sc::build_phase_bias(h, L, pb));

    // The first listed satellite is the highest bit, so satellites 0 and 2 of four give binary
    // 1010, the 0xA expected below.
    const sc::Network net6{true, kNet, {true, false, true, false}};
    std::vector<std::vector<sc::SignalBias>> bias6;
    want["type6"] = head(6) + fmt(", 1, 1, 1, %d, 0x%08x", kNet, 0xA);
    int row6 = 0;
    for (size_t i = 0; i < L.size(); ++i) {
        // Satellites outside the network mask get neither encoded values nor a row, so bias6 is
        // indexed by selected satellite and not by listed one.
        if (!net6.mask[i]) continue;
        bias6.emplace_back();
        for (int s : kListed[i].signals) {
            // The invalid codes fall in different rows, so each bias must turn to "#N/A" by
            // itself: row 1 prints "#N/A" for the code and 0.050000 for the phase.
            const sc::SignalBias b{row6 == 1 ? -1024 : 11 - row6, row6 == 3 ? -16384 : 50 * row6,
                                   3 - row6 % 4};
            bias6.back().push_back(b);
            // The five network columns after the common six make the indent 11. The counter moves
            // on here, after the values of this row were taken from it.
            want["type6"] += (row6++ ? commas(11) : ", ") +
                             fmt("%d, %d, %d, ", kListed[i].gnss, kListed[i].prn, s) +
                             val(b.cb, -1024, 0.02) + ", " + val(b.pb, -16384, 0.001) + fmt(", %d\n", b.disc);
        }
    }
    msgs.push_back(sc::build_bias(h, L, true, true, net6, bias6));

    // Quality values print as raw hex, so 0x3F, with its six bits set, appears as 0x3f and not as
    // "#N/A".
    const std::vector<int> ura = {0x0A, 0x3F, 0, 1};
    msgs.push_back(sc::build_ura(h, ura));
    want["type7"] = head(7);
    for (size_t i = 0; i < L.size(); ++i)
        want["type7"] +=
            (i ? commas(6) : ", ") + fmt("%d, %d, 0x%02x\n", kListed[i].gnss, kListed[i].prn, ura[i]);

    // STEC polynomials of type 2 (C00 to C11) for three of the four satellites.
    const std::vector<bool> mask8 = {true, true, false, true};
    // Fields are quality, type, then C00, C01, C10, C11, C02 and C20. The second entry mixes
    // invalid codes with C10 = 5, which must still print as 0.100000: here each coefficient is
    // judged alone, unlike the orbit components.
    const std::vector<sc::StecPoly> poly = {
        {9, 0, 100, -2, 3, 4, 0, 0}, {10, 0, -8192, -2048, 5, -512, 0, 0}, {0x3F, 0, -1, 1, -1, 1, 0, 0}};
    msgs.push_back(sc::build_stec(h, 2, kNet, mask8, poly));
    // Mask 1101 is 0xD, padded to ten hex digits. The padding differs between dumps: eight digits
    // for type 6 and four for type 11.
    want["type8"] = head(8) + fmt(", 2, %d, 0x%010llx", kNet, 0xDULL);
    // Here i walks the listed satellites and k the selected ones; poly has entries for the latter
    // alone.
    for (size_t k = 0, i = 0; i < L.size(); ++i) {
        if (!mask8[i]) continue;
        const sc::StecPoly& p = poly[k];
        want["type8"] += (k++ ? commas(9) : ", ") +
                         fmt("%d, %d, 0x%02x, ", kListed[i].gnss, kListed[i].prn, p.qi) +
                         val(p.c00, -8192, 0.05) + ", " + val(p.c01, -2048, 0.02) + ", " +
                         val(p.c10, -2048, 0.02) + ", " + val(p.c11, -512, 0.02) + "\n";
    }

    // Gridded troposphere (type 1) and 7-bit residuals for two satellites at two grid points.
    sc::GridSpec g9;
    g9.trop_type = 1;
    g9.range = 0;
    g9.network = kNet;
    g9.mask = {true, false, false, true};
    g9.trop_qi = 9;
    // Each point holds hydrostatic, wet and one residual per selected satellite. The first point
    // has the invalid residual -64, the second the invalid hydrostatic -256.
    g9.points = {{10, 20, {5, -64}}, {-256, 3, {-3, 2}}};
    msgs.push_back(sc::build_grid(h, g9));
    want["type9"] = head(9) + fmt(", 1, 0, %d, 0x%010llx, 0x09, 2", kNet, 0x9ULL);
    for (size_t gp = 0; gp < g9.points.size(); ++gp) {
        const sc::GridPoint& p = g9.points[gp];
        std::string hs = "#N/A", wet = "#N/A";
        // Either invalid code blanks both columns, so the second point's valid wet value of 3
        // isn't printed.
        if (p.hs != -256 && p.wet != -128) {
            // The casts to float reproduce the rounding expected in the dump, since the text is
            // compared byte for byte. The first point has a total of 30 * 0.004 + 0.252 + 2.3 =
            // 2.672 and a wet part of 0.332, which leaves 2.340 hydrostatic.
            const float total = static_cast<float>((p.hs + p.wet) * 0.004 + 0.252 + 2.3);
            const float w = static_cast<float>(p.wet * 0.004 + 0.252);
            hs = fmt("%f", static_cast<double>(total) - w);
            wet = fmt("%f", static_cast<double>(w));
        }
        // A new grid point starts after 12 columns and is numbered from 1.
        want["type9"] += (gp ? commas(12) : ", ") + fmt("%zu, ", gp + 1) + hs + ", " + wet;
        for (size_t k = 0, i = 0; i < L.size(); ++i) {
            if (!g9.mask[i]) continue;
            // A further satellite at the same point starts after 15 columns, past the grid number
            // and the two delays.
            want["type9"] += (k ? commas(15) : ", ") + fmt("%d, %d, ", kListed[i].gnss, kListed[i].prn) +
                             val(p.residual[k], -64, 0.04) + "\n";
            ++k;
        }
    }

    // No dump file exists for this kind, so it adds no expected text; the decoder has to get past
    // it to reach the messages that follow.
    msgs.push_back(sc::build_service_info({0, 2, 1, {0x123456789AULL, 0x1ULL}}));

    const sc::Network net11{true, kNet, {false, true, true, false}};
    // The second satellite has invalid orbit and clock, so its row keeps the IODE 999 and prints
    // "#N/A" four times.
    const std::vector<sc::ComboSat> combo = {{{46, 11, -12, 13}, -14}, {{999, -16384, 1, 1}, -16384}};
    msgs.push_back(sc::build_combo(h, L, true, true, net11, combo));
    want["type11"] = head(11) + fmt(", 1, 1, 1, %d, 0x%04x", kNet, 0x6);
    for (size_t k = 0, i = 0; i < L.size(); ++i) {
        if (!net11.mask[i]) continue;
        const sc::ComboSat& c = combo[k];
        const bool bad = c.orbit.radial == -16384 || c.orbit.along == -4096 || c.orbit.cross == -4096;
        want["type11"] += (k++ ? commas(11) : ", ") +
                          fmt("%d, %d, %d, ", kListed[i].gnss, kListed[i].prn, c.orbit.iode) +
                          (bad ? "#N/A, #N/A, #N/A"
                               : fmt("%f, %f, %f", c.orbit.radial * 0.0016, c.orbit.along * 0.0064,
                                     c.orbit.cross * 0.0064)) +
                          ", " + val(c.c0, -16384, 0.0016) + "\n";
    }

    // Atmosphere with every part: troposphere polynomial type 2 with 6-bit residuals, STEC
    // polynomials of types 1 and 3 with residuals of sizes 0 and 2.
    sc::AtmosSpec a;
    a.trop_avail = 3;
    a.stec_avail = 3;
    a.network = kNet;
    a.ngrid = 2;
    a.trop_qi = 9;
    a.trop_type = 2;
    a.t00 = 10, a.t01 = -3, a.t10 = 4, a.t11 = -5;
    a.trop_residual_size = 0;
    a.trop_offset = 3;
    // With offset 3 the first residual gives 2 * 0.004 + 3 * 0.02 = 0.068; -32 is the invalid code
    // of the 6-bit size.
    a.trop_residual = {2, -32};
    a.mask = {true, false, false, true};
    // Each entry is a polynomial, a residual size and one residual per grid point. Both satellites
    // have one invalid residual: -8 in 4 bits at the second point, -16 in 5 bits at the first.
    a.sats = {{{9, 1, 100, -2, 3, 0, 0, 0}, 0, {1, -8}}, {{0x12, 3, -8192, 1, 2, 2, -128, 4}, 2, {-16, 15}}};
    msgs.push_back(sc::build_atmos(h, a));
    // The residual size prints raw, but the offset prints scaled, as 0.060000.
    want["type12_stec"] = head(12) + fmt(", 3, 3, %d, 2, 0x09, 2, ", kNet) + val(a.t00, -256, 0.004) + ", " +
                          val(a.t01, -64, 0.002) + ", " + val(a.t10, -64, 0.002) + ", " +
                          val(a.t11, -64, 0.001) + ", 0, " + fmt("%f", 3 * 0.02) + fmt(", 0x%010llx", 0x9ULL);
    want["type12_grid"] = head(12) + fmt(", %d, 0x%010llx, 2", kNet, 0x9ULL);
    const int sats12[2] = {0, 3};  // listed indexes
    for (int k = 0; k < 2; ++k) {
        const sc::AtmosSat& s = a.sats[k];
        const Listed& l = kListed[sats12[k]];
        // Type 1 carries C00, C01 and C10; type 3 carries all six.
        const int terms = s.poly.type == 1 ? 3 : 6;
        // The values, invalid codes and scales share the column order of the header, where C02
        // comes before C20.
        const int c[6] = {s.poly.c00, s.poly.c01, s.poly.c10, s.poly.c11, s.poly.c02, s.poly.c20};
        const int bad[6] = {-8192, -2048, -2048, -512, -128, -128};
        const double scale[6] = {0.05, 0.02, 0.02, 0.02, 0.005, 0.005};
        want["type12_stec"] +=
            (k ? commas(19) : ", ") + fmt("%d, %d, 0x%02x, %d", l.gnss, l.prn, s.poly.qi, s.poly.type);
        // Terms the type lacks still print "#N/A", which keeps the residual size in its column.
        for (int t = 0; t < 6; ++t)
            want["type12_stec"] += ", " + (t < terms ? val(c[t], bad[t], scale[t]) : "#N/A");
        want["type12_stec"] += fmt(", %d\n", s.residual_size);
    }
    // Grid points 0 (35.0 N, 139.0 E) and 1 (35.5 N, 139.5 E): the hydrostatic polynomial at each.
    const double dl[2] = {0.0, 0.5};
    for (int gp = 0; gp < 2; ++gp) {
        // The first point gives 2.3 + 0.04 = 2.34. The second adds -0.003, 0.004 and -0.00125,
        // which makes 2.33975.
        const double H = 2.3 + a.t00 * 0.004 + a.t01 * 0.002 * dl[gp] + a.t10 * 0.002 * dl[gp] +
                         a.t11 * 0.001 * dl[gp] * dl[gp];
        const int wr = a.trop_residual[gp];
        // An invalid wet residual blanks the wet column alone; the hydrostatic value beside it
        // still prints, unlike in type 9.
        const std::string wet =
            wr == -32 ? "#N/A"
                      : fmt("%f", static_cast<double>(static_cast<float>(wr * 0.004 + a.trop_offset * 0.02)));
        want["type12_grid"] += (gp ? commas(9) : ", ") + fmt("%d, %f, ", gp + 1, H) + wet;
        for (int k = 0; k < 2; ++k) {
            // Indexed by residual size. The invalid code is the lowest value of the width: size 0
            // has 4 bits and gives -8, size 2 has 5 bits and gives -16.
            static constexpr int kBits[4] = {4, 4, 5, 7};
            static constexpr double kScale[4] = {0.04, 0.12, 0.16, 0.24};
            const sc::AtmosSat& s = a.sats[k];
            const Listed& l = kListed[sats12[k]];
            want["type12_grid"] +=
                (k ? commas(12) : ", ") + fmt("%d, %d, ", l.gnss, l.prn) +
                val(s.residual[gp], -(1 << (kBits[s.residual_size] - 1)), kScale[s.residual_size]) + "\n";
        }
    }

    // One subframe from PRN 199, facility 1, pattern 2, behind some noise.
    auto bits = sc::pack_subframe(msgs, sc::MmiRule::kAsBuilt);
    ASSERT_TRUE(bits.has_value());
    sc::L6Header lh;
    lh.prn = 199;
    lh.vendor = 5;
    lh.facility = 1;
    lh.pattern = 2;
    // The noise begins with the first two preamble bytes, 0x1A 0xCF, and then breaks off, so the
    // decoder also has to recover from a false start.
    std::vector<uint8_t> bytes = {0x1A, 0xCF, 0x00, 0x42};
    const std::vector<uint8_t> sub = sc::l6_subframe(lh, *bits);
    bytes.insert(bytes.end(), sub.begin(), sub.end());
    // The decoder closes the subframe once it reads fill after the last message, so only the
    // parts up to 16 bits past that message are appended and written.
    int end = 0;
    for (const sc::CssrMessage& m : msgs) end += m.bits.size();
    // Rounds up to whole frames: if the messages ended at bit 1679 one frame would do, while 1680
    // would need two.
    const int parts = std::min(5, (end + 16 + kL6DataBitsPerPart - 1) / kL6DataBitsPerPart);
    // Keeps the test on the case where the subframe closes early. If added messages fill the fifth
    // frame, this fails.
    ASSERT_LT(parts, 5);
    want["header"] = "";
    // Each frame gives one header row, one second after the last, and the first alone has the
    // subframe indicator set. The type byte is computed inside the loop because it depends on that
    // flag.
    for (int k = 0; k < parts; ++k) {
        lh.subframe_start = k == 0;
        const int type = sc::l6_type_byte(lh);
        want["header"] += fmt("%d, 0x1a-0xcf-0xfc-0x1d, 199, %d, 5, %d, 2, %d, 0\n", kEpoch + k, type,
                              sc::facility_id_for(1, 2), k == 0 ? 1 : 0);
    }

    const std::filesystem::path l6 = dir_ / "corr.L6", grid = dir_ / "grid.txt";
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // the decoder reads it.
    std::ofstream(l6, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The order of the points gives the grid numbers 1 and 2 and has to agree with dl above.
    std::ofstream(grid) << sc::grid_file_text({{kNet, 35.0, 139.0}, {kNet, 35.5, 139.5}});
    file_options_t fopt{};
    std::snprintf(fopt.cssrgridfile, sizeof fopt.cssrgridfile, "%s", grid.c_str());

    ASSERT_EQ(set_cssr_dump_base((dir_ / "d").c_str()), 0);
    ASSERT_EQ(open_cssr_dump_files(&dump_), 0);
    // This test writes no rover.obs; the name stands in the input list so that the decoder has to
    // pick out the L6 file. The strings are kept in variables because inputs holds pointers into
    // them.
    const std::string obs = (dir_ / "rover.obs").string(), l6s = l6.string();
    const char* inputs[] = {obs.c_str(), l6s.c_str()};
    ASSERT_EQ(decode_l6_file(inputs, 2, &dump_, &fopt), 0);
    close_cssr_dump_files(&dump_);

    const std::map<std::string, std::string> headers = {
        {"type1", std::string(kSix) +
                      "No. of GNSS,GNSS ID,Compact SSR Satellite Mask,Compact SSR Signal Mask,Cell-Mask "
                      "Availability Flag,[Satellite Number],Compact SSR Cell mask\n"},
        {"type2", std::string(kSix) +
                      "[GNSS ID],[Satellite Number],GNSS IODE,Compact SSR Delta Radial,Compact "
                      "SSR Delta Along-Track,Compact SSR Delta Cross-Track\n"},
        {"type3", std::string(kSix) + "[GNSS ID],[Satellite Number],Compact SSR Delta Clock C0\n"},
        {"type4",
         std::string(kSix) + "[GNSS ID],[Satellite Number],[Satellite Signal],Compact SSR Code Bias\n"},
        {"type5", std::string(kSix) + "[GNSS ID],[Satellite Number],[Satellite Signal],Compact SSR Phase "
                                      "Bias,Compact SSR Phase Discontinuity Indicator\n"},
        {"type6", std::string(kSix) + "Code Bias Existing Flag,Phase Bias Existing Flag,Network Bias "
                                      "Correction,Compact Network ID,Network SV Mask,[GNSS ID],[Satellite "
                                      "Number],[Satellite Signal],Compact SSR Code Bias,Compact SSR Phase "
                                      "Bias,Compact SSR Phase Discontinuity Indicator\n"},
        {"type7", std::string(kSix) + "[GNSS ID],[Satellite Number],SSR URA\n"},
        {"type8", std::string(kSix) + "Compact SSR STEC Correction Type,Compact Network ID,Network SV "
                                      "Mask,[GNSS ID],[Satellite Number],SSR STEC Quality "
                                      "Indicator,Polynomial Coefficients C00,Polynomial Coefficients "
                                      "C01,Polynomial Coefficients C10,Polynomial Coefficients C11\n"},
        {"type9", std::string(kSix) +
                      "Tropospheric Delay Correction Type,STEC Residual Correction "
                      "Range,Compact Network ID,Network SV Mask,Tropospheric Delay Quality "
                      "Indicator,No. of Grids,[Grid Number],Troposphere Hydro-Static Vertical "
                      "Delay,Troposphere Wet Vertical Delay,[GNSS ID],[Satellite Number],STEC "
                      "Residual Correction\n"},
        {"type11", std::string(kSix) +
                       "Orbit Existing Flag,Clock Existing Flag,Network Correction,Network "
                       "ID,Network SV Mask,[GNSS ID],[Satellite Number],GNSS IODE,Compact SSR "
                       "Delta Radial,Compact SSR Delta Along-Track,Compact SSR Delta "
                       "Cross-Track,Compact SSR Delta Clock C0\n"},
        {"type12_stec",
         std::string(kSix) +
             "Tropospheric Correction Availability,STEC Correction Availability,Compact Network ID,No. of "
             "Grids,Troposphere Quality Indicator,Tropospheric Correction Type,Troposphere Polynomial "
             "Coefficients T00,Troposphere Polynomial Coefficients T01,Troposphere Polynomial Coefficients "
             "T10,Troposphere Polynomial Coefficients T11,Troposphere Residual Size,Troposphere Residual "
             "Offset,Network SV Mask,[GNSS ID],[Satellite Number],STEC Quality Indicator,STEC Correction "
             "Type,STEC Polynomial Coefficients C00,STEC Polynomial Coefficients C01,STEC Polynomial "
             "Coefficients C10,STEC Polynomial Coefficients C11,STEC Polynomial Coefficients C02,STEC "
             "Polynomial Coefficients C20,STEC Residual Size\n"},
        {"type12_grid", std::string(kSix) + "Compact Network ID,Network SV Mask,No. of Grids,[Grid "
                                            "Number],Troposphere Hydro-Static Vertical Delay,Troposphere Wet "
                                            "Vertical Delay,[GNSS ID],[Satellite Number],STEC Residual "
                                            "Correction[TECU]\n"},
        {"header",
         "Epoch Time,Preamble,PRN,L6 message type ID,Vender ID,Message Generation Facility ID and CLAS "
         "Transmit Pattern ID,CLAS Transmit Pattern ID,Subframe indicator,Alert Flag\n"},
    };
    // One entry per dump file, so a file added to the opened set needs a header and expected text
    // here too.
    ASSERT_EQ(headers.size(), 13u);
    for (const auto& [name, header] : headers) {
        // Looked up with count first, because want[name] would insert an empty string for a
        // missing name.
        ASSERT_TRUE(want.count(name)) << name;
        EXPECT_EQ(file(name.c_str()), header + want[name]) << name;
    }
}

// The generator's L6 file read with every dump open: one header row per frame, and the clock
// messages of every subframe as the generator quantised its clock errors.
TEST_F(CssrDump, GeneratorStreamDumpsItsFramesAndClocks) {
    sc::ScenarioConfig c;
    c.start = gps_week_to_time(kWeek, kTow + 3600.0);
    c.duration = 25.0;
    const sc::Scenario s = sc::generate_scenario(c);
    ASSERT_EQ(sc::write_scenario_files(s, dir_.string(), "sc"), "");
    // Epochs 0 to 25 s in steps of 5, both ends included, make six subframes.
    ASSERT_EQ(s.subframes.size(), 6u);

    std::vector<std::vector<std::string>> header;  // per subframe the lines of its five frames
    std::string clocks, combined;
    std::vector<int> last_sats;
    int iod = 0;
    for (const sc::L6Subframe& sf : s.subframes) {
        // Rounded rather than truncated, so a time that falls just below a whole second doesn't
        // lose one.
        const int tow = static_cast<int>(std::lround(time_to_gps_week(sf.time, nullptr)));
        sc::L6Header lh;
        lh.prn = c.l6_prn;
        lh.vendor = 5;
        lh.facility = c.facility;
        lh.pattern = 1;
        header.emplace_back();
        for (int k = 0; k < 5; ++k) {
            lh.subframe_start = k == 0;
            header.back().push_back(fmt("%d, 0x1a-0xcf-0xfc-0x1d, %d, %d, 5, %d, 1, %d, 0\n", tow + k,
                                        c.l6_prn, sc::l6_type_byte(lh), sc::facility_id_for(c.facility, 1),
                                        k == 0 ? 1 : 0));
        }
        // The updates with network 0 at this subframe's time, kept in the generator's order, which
        // is also the expected row order.
        std::vector<const sc::OrbitUpdate*> wide;
        for (const sc::OrbitUpdate& u : s.updates) {
            if (u.network == 0 && time_diff_seconds(u.time, sf.time) == 0.0) wide.push_back(&u);
        }
        std::vector<int> sats;
        for (const sc::OrbitUpdate* u : wide) sats.push_back(u->sat);
        if (wide.front()->has_orbit) {  // a cycle's first subframe: a new IOD for a new satellite set
            // The IOD starts at 0, wraps from 15 to 0 and moves only when the set differs from
            // that of the previous cycle; the first cycle has nothing to compare with.
            if (!last_sats.empty() && sats != last_sats) iod = (iod + 1) % 16;
            last_sats = sats;
        }
        clocks += fmt("4073, 3, %d, 2, 0, %d", tow, iod);
        // The network's combined orbit (with the cycle) and clock, every listed satellite in its mask.
        const bool orbit = wide.front()->has_orbit;
        // One bit per satellite, so 10 satellites give 0x3ff. The case of 64 is split off because
        // shifting a 64-bit value by 64 is undefined.
        const uint64_t all = wide.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << wide.size()) - 1;
        // A message with orbits is expected with interval 5, one with clocks alone with 2. The
        // mask column takes the low 16 bits.
        combined += fmt("4073, 11, %d, %d, 0, %d, %d, 1, 1, %d, 0x%04x", tow, orbit ? 5 : 2, iod,
                        orbit ? 1 : 0, c.networks[0], static_cast<unsigned>(all & 0xFFFF));
        for (size_t i = 0; i < wide.size(); ++i) {
            int prn = 0;
            const int sys = sat_system_of(wide[i]->sat, &prn);
            const int gnss = sys == SYS_GPS ? 0 : sys == SYS_GAL ? 2 : 4;
            // The lower limit stops at -16383, so a large clock error can't turn into the invalid
            // code -16384.
            const int raw = sc::detail::clamp_int(wide[i]->clock / 0.0016, -16383, 16383);
            clocks += (i ? commas(6) : ", ") + fmt("%d, %d, %f\n", gnss, prn, raw * 0.0016);
            combined += (i ? commas(11) : ", ") + fmt("%d, %d", gnss, prn);
            if (orbit) {
                const double* rac = wide[i]->rac;
                // The components are quantised like the clock, with 4095 as the limit along and
                // cross, which leaves their invalid code -4096 unused.
                combined += fmt(", %d, %f, %f, %f", wide[i]->iode,
                                sc::detail::clamp_int(rac[0] / 0.0016, -16383, 16383) * 0.0016,
                                sc::detail::clamp_int(rac[1] / 0.0064, -4095, 4095) * 0.0064,
                                sc::detail::clamp_int(rac[2] / 0.0064, -4095, 4095) * 0.0064);
            } else {
                // Four empty columns stand in for the IODE and the three components, so the clock
                // stays under its title.
                combined += ",,,,";
            }
            combined += fmt(", %f\n", raw * 0.0016);
        }
    }

    file_options_t fopt{};
    std::snprintf(fopt.cssrgridfile, sizeof fopt.cssrgridfile, "%s", (dir_ / "sc_grid.txt").c_str());
    ASSERT_EQ(set_cssr_dump_base((dir_ / "d").c_str()), 0);
    ASSERT_EQ(open_cssr_dump_files(&dump_), 0);
    const std::string l6 = (dir_ / "sc.l6").string();
    const char* inputs[] = {l6.c_str()};
    ASSERT_EQ(decode_l6_file(inputs, 1, &dump_, &fopt), 0);
    close_cssr_dump_files(&dump_);

    const std::string h = file("header"), k3 = file("type3"), k11 = file("type11");
    // Compares what follows the first newline, as the header line is covered by the other test.
    EXPECT_EQ(k11.substr(k11.find('\n') + 1), combined);
    // Each subframe writes the lines of the frames appended before its messages ended.
    std::istringstream lines(h.substr(h.find('\n') + 1));
    std::vector<std::vector<std::string>> got;
    for (std::string line; std::getline(lines, line);) {
        // A row ending in subframe indicator 1 and alert flag 0 opens a new subframe; later frames
        // end in ", 0, 0".
        if (line.ends_with(", 1, 0")) got.emplace_back();
        // A row before the first subframe start fails here, as back() on an empty vector would be
        // undefined.
        ASSERT_FALSE(got.empty()) << line;
        got.back().push_back(line + "\n");
    }
    ASSERT_EQ(got.size(), header.size());
    for (size_t j = 0; j < got.size(); ++j) {
        // Has to hold before the next line, which takes that many entries from a vector of five.
        ASSERT_LE(got[j].size(), 5u);
        EXPECT_EQ(got[j], std::vector<std::string>(header[j].begin(), header[j].begin() + got[j].size()))
            << j;
    }
    EXPECT_EQ(k3.substr(k3.find('\n') + 1), clocks);
    // One mask, its orbit, biases and URA; an atmosphere message in one subframe.
    for (const char* name : {"type1", "type2", "type4", "type5", "type7", "type12_stec", "type12_grid"}) {
        const std::string text = file(name);
        EXPECT_EQ(text.compare(0, 15, "Message Number,"), 0) << name;
        // The first newline must be followed at once by a message row. With the header alone the
        // search finds nothing and the positions differ.
        EXPECT_EQ(text.find("\n4073, "), text.find('\n')) << name;
    }
    for (const char* name : {"type6", "type8", "type9"}) {
        const std::string text = file(name);
        // The first newline is also the last character, so no row follows: these kinds don't occur
        // in the generated stream.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << name;  // the header line alone
    }
}

}  // namespace
}  // namespace korvane::clas::testing
