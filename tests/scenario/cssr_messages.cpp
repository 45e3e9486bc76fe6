/*
 * Packs compact SSR messages, subtypes 1 to 12, into bit strings. list_sats expands a mask layout
 * into the satellite order and signal counts that the later messages depend on, so their value
 * lists must follow the same layout as the mask message. head writes the common header, while
 * build_mask and build_service_info write their own and so record mmi_bit at other positions. The
 * list lengths that are checked throw std::invalid_argument on a mismatch, but a value too large
 * for its field is cut to its low bits without an error. every_subtype runs the builders other
 * than build_mask over one layout with small fixed values.
 */
#include "tests/scenario/cssr_messages.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace korvane::scenario {

namespace {

constexpr int kGalileo = 2;
constexpr int kMessageNumber = 4073;

// Message number, subtype and the header of subtypes 2-12; the indicator sits at bit 32.
CssrMessage head(int subtype, const CssrHead& h) {
    CssrMessage m;
    m.subtype = subtype;
    m.bits.u(12, kMessageNumber);
    m.bits.u(4, static_cast<uint64_t>(subtype));
    m.bits.u(12, static_cast<uint64_t>(h.epoch));
    m.bits.u(4, static_cast<uint64_t>(h.udi));
    m.mmi_bit = m.bits.size();
    m.bits.u(1, static_cast<uint64_t>(h.mmi));
    m.bits.u(4, static_cast<uint64_t>(h.iod));
    return m;
}

// Builders call this while the message is still a local, so a throw discards the half-written bits
// and the caller gets no partial message.
void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
}

// The issue number is 10 bits wide for Galileo and 8 for the rest, so one satellite takes 51 or 49
// bits. A wrong gnss_id would shift the fields of the satellites after it.
void orbit_fields(BitWriter& w, int gnss_id, const OrbitSat& o) {
    w.u(gnss_id == kGalileo ? 10 : 8, static_cast<uint64_t>(o.iode));
    w.s(15, o.radial);
    w.s(13, o.along);
    w.s(13, o.cross);
}

// Writes nothing without a network; the caller has already written the flag bit that tells a
// reader so. The size check must run before selected(), which indexes the mask unchecked.
void network_fields(BitWriter& w, const Network& net, size_t nsat) {
    if (!net.flag) return;
    require(net.mask.size() == nsat, "network mask needs one bit per listed satellite");
    w.u(5, static_cast<uint64_t>(net.id));
    for (bool b : net.mask) w.u(1, b);
}

// Listed satellites that a network selects.
std::vector<int> selected(const Network& net, size_t nsat) {
    // Holds indexes into the satellite list, in list order. Without a network all satellites are
    // selected; a mask of 1,0,0,1 gives 0 and 3.
    std::vector<int> out;
    for (size_t i = 0; i < nsat; ++i) {
        if (!net.flag || net.mask[i]) out.push_back(static_cast<int>(i));
    }
    return out;
}

// Each type adds terms to the one below it: type 0 writes 14 bits, type 1 writes 38, type 2 writes
// 48 and type 3 writes 64. The type comes as an argument because subtype 8 has one for the whole
// message and subtype 12 one per satellite.
void stec_poly(BitWriter& w, int type, const StecPoly& p) {
    w.s(14, p.c00);
    if (type >= 1) {
        w.s(12, p.c01);
        w.s(12, p.c10);
    }
    if (type >= 2) w.s(10, p.c11);
    if (type >= 3) {
        w.s(8, p.c02);
        w.s(8, p.c20);
    }
}

}  // namespace

int first_prn(int gnss_id) {
    // Indexed by GNSS id; an id outside 0 to 5 falls back to 1.
    static constexpr int kFirst[6] = {1, 1, 1, 1, 193, 120};
    return gnss_id >= 0 && gnss_id < 6 ? kFirst[gnss_id] : 1;
}

// Lists satellites by ascending GNSS id, whatever the order of the blocks, and by ascending PRN
// within an id. If two blocks share an id, the later one is used. Ids above 5 are not listed.
std::vector<ListedSat> list_sats(const MaskLayout& mask) {
    std::vector<ListedSat> out;
    for (int id = 0; id < 6; ++id) {
        const GnssBlock* block = nullptr;
        for (const GnssBlock& b : mask.blocks) {
            if (b.gnss_id == id) block = &b;
        }
        if (!block) continue;
        int k = 0;
        for (int j = 0; j < 40; ++j) {
            // The first satellite is the top bit of the 40. With GNSS id 4 and only bit 37 set, j
            // is 2 and the PRN is 195.
            if (!((block->sat_mask >> (39 - j)) & 1)) continue;
            // Cell masks exist only for satellites present, so k counts set bits while j counts
            // positions. With cell masks the signal count varies by satellite; without them it is
            // that of the whole signal mask. at() throws if there are too few cell masks.
            const int nsig = block->cell_flag ? std::popcount(static_cast<unsigned>(block->cells.at(k)))
                                              : std::popcount(static_cast<unsigned>(block->sig_mask));
            out.push_back({id, first_prn(id) + j, nsig});
            ++k;
        }
    }
    return out;
}

CssrMessage build_mask(const MaskLayout& mask) {
    CssrMessage m;
    m.subtype = 1;
    m.bits.u(12, kMessageNumber);
    m.bits.u(4, 1);
    // The epoch takes 20 bits here against 12 in head(), which puts the indicator at bit 40
    // instead of 32.
    m.bits.u(20, static_cast<uint64_t>(mask.epoch));
    m.bits.u(4, static_cast<uint64_t>(mask.udi));
    m.mmi_bit = m.bits.size();
    m.bits.u(1, static_cast<uint64_t>(mask.mmi));
    m.bits.u(4, static_cast<uint64_t>(mask.iod));
    m.bits.u(4, mask.blocks.size());
    for (const GnssBlock& b : mask.blocks) {
        m.bits.u(4, static_cast<uint64_t>(b.gnss_id));
        m.bits.u(40, b.sat_mask);
        m.bits.u(16, b.sig_mask);
        m.bits.u(1, b.cell_flag);
        if (!b.cell_flag) continue;
        const int nsig = std::popcount(static_cast<unsigned>(b.sig_mask));
        require(static_cast<int>(b.cells.size()) == std::popcount(b.sat_mask), "one cell mask per satellite");
        // A cell mask has one bit per signal set in sig_mask, not 16. With three signals, a cell
        // value of 5 is written as 101: the first and third signals are present.
        for (uint16_t c : b.cells) m.bits.u(nsig, c);
    }
    return m;
}

CssrMessage build_orbit(const CssrHead& h, const std::vector<ListedSat>& sats,
                        const std::vector<OrbitSat>& v) {
    require(v.size() == sats.size(), "one orbit per listed satellite");
    CssrMessage m = head(2, h);
    for (size_t i = 0; i < sats.size(); ++i) orbit_fields(m.bits, sats[i].gnss_id, v[i]);
    return m;
}

// No satellite list is passed, so the length of c0 goes unchecked: the caller must give one value
// per listed satellite, in list order.
CssrMessage build_clock(const CssrHead& h, const std::vector<int>& c0) {
    CssrMessage m = head(3, h);
    for (int c : c0) m.bits.s(15, c);
    return m;
}

CssrMessage build_code_bias(const CssrHead& h, const std::vector<ListedSat>& sats,
                            const std::vector<std::vector<int>>& cb) {
    require(cb.size() == sats.size(), "one bias list per listed satellite");
    CssrMessage m = head(4, h);
    for (size_t i = 0; i < sats.size(); ++i) {
        require(static_cast<int>(cb[i].size()) == sats[i].nsig, "one code bias per signal");
        for (int b : cb[i]) m.bits.s(11, b);
    }
    return m;
}

// Writes 17 bits per signal: the signed bias, then its 2-bit discontinuity value, of which only
// the range 0 to 3 survives.
CssrMessage build_phase_bias(const CssrHead& h, const std::vector<ListedSat>& sats,
                             const std::vector<std::vector<PhaseBias>>& pb) {
    require(pb.size() == sats.size(), "one bias list per listed satellite");
    CssrMessage m = head(5, h);
    for (size_t i = 0; i < sats.size(); ++i) {
        require(static_cast<int>(pb[i].size()) == sats[i].nsig, "one phase bias per signal");
        for (const PhaseBias& b : pb[i]) {
            m.bits.s(15, b.pb);
            m.bits.u(2, static_cast<uint64_t>(b.disc));
        }
    }
    return m;
}

CssrMessage build_bias(const CssrHead& h, const std::vector<ListedSat>& sats, bool code, bool phase,
                       const Network& net, const std::vector<std::vector<SignalBias>>& v) {
    CssrMessage m = head(6, h);
    m.bits.u(1, code);
    m.bits.u(1, phase);
    m.bits.u(1, net.flag);
    network_fields(m.bits, net, sats.size());
    const std::vector<int> sel = selected(net, sats.size());
    // v holds entries for selected satellites only, so it is indexed by k and sats by sel[k]. If
    // satellites 0 and 3 are selected, v[1] must have as many biases as satellite 3 has signals.
    require(v.size() == sel.size(), "one bias list per selected satellite");
    for (size_t k = 0; k < sel.size(); ++k) {
        require(static_cast<int>(v[k].size()) == sats[sel[k]].nsig, "one bias per signal");
        for (const SignalBias& b : v[k]) {
            if (code) m.bits.s(11, b.cb);
            if (phase) {
                m.bits.s(15, b.pb);
                m.bits.u(2, static_cast<uint64_t>(b.disc));
            }
        }
    }
    return m;
}

CssrMessage build_ura(const CssrHead& h, const std::vector<int>& ura) {
    CssrMessage m = head(7, h);
    for (int u : ura) m.bits.u(6, static_cast<uint64_t>(u));
    return m;
}

// The single type in the header governs all polynomials here; the type field inside each StecPoly
// is not read. The mask is written as given, so its length must match the satellite list.
CssrMessage build_stec(const CssrHead& h, int type, int network, const std::vector<bool>& mask,
                       const std::vector<StecPoly>& v) {
    CssrMessage m = head(8, h);
    m.bits.u(2, static_cast<uint64_t>(type));
    m.bits.u(5, static_cast<uint64_t>(network));
    size_t nsel = 0;
    for (bool b : mask) {
        m.bits.u(1, b);
        nsel += b;
    }
    require(v.size() == nsel, "one polynomial per selected satellite");
    for (const StecPoly& p : v) {
        m.bits.u(6, static_cast<uint64_t>(p.qi));
        stec_poly(m.bits, type, p);
    }
    return m;
}

CssrMessage build_grid(const CssrHead& h, const GridSpec& g) {
    CssrMessage m = head(9, h);
    m.bits.u(2, static_cast<uint64_t>(g.trop_type));
    m.bits.u(1, static_cast<uint64_t>(g.range));
    m.bits.u(5, static_cast<uint64_t>(g.network));
    size_t nsel = 0;
    for (bool b : g.mask) {
        m.bits.u(1, b);
        nsel += b;
    }
    m.bits.u(6, static_cast<uint64_t>(g.trop_qi));
    // The count has 6 bits, so more than 63 points would wrap and no longer match the points that
    // follow.
    m.bits.u(6, g.points.size());
    for (const GridPoint& p : g.points) {
        // Troposphere values are written for type 1 only; with another type the points carry just
        // their STEC residuals.
        if (g.trop_type == 1) {
            m.bits.s(9, p.hs);
            m.bits.s(8, p.wet);
        }
        require(p.residual.size() == nsel, "one residual per selected satellite");
        for (int r : p.residual) m.bits.s(g.range ? 16 : 7, r);
    }
    return m;
}

CssrMessage build_service_info(const ServiceInfo& si) {
    CssrMessage m;
    m.subtype = 10;
    m.bits.u(12, kMessageNumber);
    m.bits.u(4, 10);
    // This message has no epoch, interval or issue fields, so the indicator follows the subtype
    // directly, at bit 16.
    m.mmi_bit = m.bits.size();
    m.bits.u(1, static_cast<uint64_t>(si.mmf));
    m.bits.u(3, static_cast<uint64_t>(si.counter));
    m.bits.u(2, static_cast<uint64_t>(si.size));
    // The size field holds one less than the number of 40-bit words, so 0 to 3 stand for one to
    // four words.
    require(static_cast<int>(si.words.size()) == si.size + 1, "data size + 1 words");
    for (uint64_t w : si.words) m.bits.u(40, w);
    return m;
}

CssrMessage build_combo(const CssrHead& h, const std::vector<ListedSat>& sats, bool orbit, bool clock,
                        const Network& net, const std::vector<ComboSat>& v) {
    CssrMessage m = head(11, h);
    m.bits.u(1, orbit);
    m.bits.u(1, clock);
    m.bits.u(1, net.flag);
    network_fields(m.bits, net, sats.size());
    // As in build_bias, v has one entry per selected satellite, and sel[k] leads back to the
    // listed one, whose GNSS id sets the orbit's width.
    const std::vector<int> sel = selected(net, sats.size());
    require(v.size() == sel.size(), "one entry per selected satellite");
    for (size_t k = 0; k < sel.size(); ++k) {
        if (orbit) orbit_fields(m.bits, sats[sel[k]].gnss_id, v[k].orbit);
        if (clock) m.bits.s(15, v[k].c0);
    }
    return m;
}

CssrMessage build_atmos(const CssrHead& h, const AtmosSpec& a) {
    // Indexed by the 2-bit residual size, which must be 0 to 3: the table lookup does not cut the
    // value as the bit writer does.
    static constexpr int kResidualBits[4] = {4, 4, 5, 7};
    CssrMessage m = head(12, h);
    m.bits.u(2, static_cast<uint64_t>(a.trop_avail));
    m.bits.u(2, static_cast<uint64_t>(a.stec_avail));
    m.bits.u(5, static_cast<uint64_t>(a.network));
    m.bits.u(6, static_cast<uint64_t>(a.ngrid));
    // Both availability fields are bit sets: 1 for the polynomial, 2 for the grid residuals, 3 for
    // both. The quality value is shared, so it is written once if either part is present.
    if (a.trop_avail != 0) m.bits.u(6, static_cast<uint64_t>(a.trop_qi));
    if (a.trop_avail & 1) {
        m.bits.u(2, static_cast<uint64_t>(a.trop_type));
        m.bits.s(9, a.t00);
        if (a.trop_type >= 1) {
            m.bits.s(7, a.t01);
            m.bits.s(7, a.t10);
        }
        if (a.trop_type >= 2) m.bits.s(7, a.t11);
    }
    if (a.trop_avail & 2) {
        m.bits.u(1, static_cast<uint64_t>(a.trop_residual_size));
        m.bits.u(4, static_cast<uint64_t>(a.trop_offset));
        require(static_cast<int>(a.trop_residual.size()) == a.ngrid,
                "one troposphere residual per grid point");
        for (int r : a.trop_residual) m.bits.s(a.trop_residual_size ? 8 : 6, r);
    }
    // Without STEC data the message ends here: not even the satellite mask is written, and a.mask
    // and a.sats are ignored.
    if (a.stec_avail == 0) return m;
    size_t nsel = 0;
    for (bool b : a.mask) {
        m.bits.u(1, b);
        nsel += b;
    }
    require(a.sats.size() == nsel, "one STEC entry per selected satellite");
    for (const AtmosSat& s : a.sats) {
        m.bits.u(6, static_cast<uint64_t>(s.poly.qi));
        if (a.stec_avail & 1) {
            m.bits.u(2, static_cast<uint64_t>(s.poly.type));
            stec_poly(m.bits, s.poly.type, s.poly);
        }
        if (a.stec_avail & 2) {
            m.bits.u(2, static_cast<uint64_t>(s.residual_size));
            require(static_cast<int>(s.residual.size()) == a.ngrid, "one STEC residual per grid point");
            for (int r : s.residual) m.bits.s(kResidualBits[s.residual_size], r);
        }
    }
    return m;
}

// Returns 45 messages of subtypes 2 to 12. The mask message is not among them, and iod should be
// that of the mask they are to be read with.
std::vector<CssrMessage> every_subtype(const MaskLayout& mask, int iod) {
    const std::vector<ListedSat> L = list_sats(mask);
    const size_t n = L.size();
    CssrHead h;
    h.iod = iod;
    std::vector<CssrMessage> out;
    out.push_back(build_orbit(h, L, std::vector<OrbitSat>(n, {3, -5, 7, -9})));
    out.push_back(build_clock(h, std::vector<int>(n, -3)));
    std::vector<std::vector<int>> cb;
    std::vector<std::vector<PhaseBias>> pb;
    for (const ListedSat& s : L) {
        cb.emplace_back(s.nsig, -2);
        pb.emplace_back(s.nsig, PhaseBias{5, 1});
    }
    out.push_back(build_code_bias(h, L, cb));
    out.push_back(build_phase_bias(h, L, pb));
    Network every_third{true, 5, {}};
    for (size_t i = 0; i < n; ++i) every_third.mask.push_back(i % 3 == 0);
    // flags: bit 0 code bias / orbit, bit 1 phase bias / clock, bit 2 network
    for (int flags : {3, 1, 2, 7, 5, 6}) {
        // The flag sets cover both parts, the first alone and the second alone, each without and
        // with the network. A message with neither part is not built.
        const Network net = flags & 4 ? every_third : Network{};
        std::vector<std::vector<SignalBias>> v;
        std::vector<ComboSat> c;
        for (size_t i = 0; i < n; ++i) {
            // Unselected satellites are skipped because the builders demand exactly one entry per
            // selected satellite.
            if (net.flag && !net.mask[i]) continue;
            v.emplace_back(L[i].nsig, SignalBias{1, -1, 2});
            c.push_back({{1, 2, 3, 4}, 5});
        }
        out.push_back(build_bias(h, L, flags & 1, flags & 2, net, v));
        out.push_back(build_combo(h, L, flags & 1, flags & 2, net, c));
    }
    out.push_back(build_ura(h, std::vector<int>(n, 9)));
    std::vector<bool> half;
    // Selects the odd indexes: of five satellites, 1 and 3, so nhalf is 2. The polynomial and
    // residual lists below are sized by it to pass the builders' checks.
    for (size_t i = 0; i < n; ++i) half.push_back(i % 2 == 1);
    const size_t nhalf = static_cast<size_t>(std::count(half.begin(), half.end(), true));
    for (int type = 0; type < 4; ++type) {
        out.push_back(
            build_stec(h, type, 3, half, std::vector<StecPoly>(nhalf, {9, 0, 1, -1, 2, -2, 3, -3})));
    }
    for (int trop = 0; trop < 2; ++trop) {
        for (int range = 0; range < 2; ++range) {
            GridSpec g{trop, range, 3, half, 9, {}};
            for (int p = 0; p < 3; ++p) g.points.push_back({-4, 4, std::vector<int>(nhalf, -6)});
            out.push_back(build_grid(h, g));
        }
    }
    for (int size = 0; size < 4; ++size) {
        out.push_back(build_service_info(
            {0, 2, size, std::vector<uint64_t>(static_cast<size_t>(size) + 1, 0x123456789A)}));
    }
    for (int ta = 0; ta < 4; ++ta) {
        for (int sa = 0; sa < 4; ++sa) {
            AtmosSpec a;
            a.trop_avail = ta;
            a.stec_avail = sa;
            a.network = 3;
            a.ngrid = 4;
            // Varies the type with the availability pair so that all three polynomial sizes are
            // written: for ta = 1 the types run 1, 2, 0, 1.
            a.trop_type = (ta + sa) % 3;
            a.trop_residual_size = sa & 1;
            a.trop_residual = std::vector<int>(4, -3);
            a.mask = half;
            for (size_t k = 0; k < nhalf; ++k) {
                AtmosSat s;
                s.poly = {1, static_cast<int>(k % 4), 1, 2, 3, 4, 5, 6};
                // The sizes run 1, 2, 3, 0, so four selected satellites are needed to use all
                // table entries; their residuals take 4, 5, 7 and 4 bits.
                s.residual_size = static_cast<int>((k + 1) % 4);
                s.residual = std::vector<int>(4, -1);
                a.sats.push_back(s);
            }
            out.push_back(build_atmos(h, a));
        }
    }
    return out;
}

}  // namespace korvane::scenario
