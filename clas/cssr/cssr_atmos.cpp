// The atmospheric compact SSR messages and the atmospheric part of the bank: subtype 8 (STEC
// polynomial per satellite), subtype 9 (gridded troposphere and STEC residuals) and subtype 12
// (troposphere and STEC polynomials with residuals), turned at decode time into zenith
// troposphere delays per grid point and slant ionosphere delays per grid point and satellite.
//
// A subtype 12 message of network 3 with two grid points and one satellite, after the 16-bit
// message number and subtype (bits, MSB first; built field by field in cssr_atmos_test.cpp):
//   000000001010 epoch 10 s after the hour   0101 update interval   0 last message   0111 IOD 7
//   11 troposphere polynomial and residuals   11 STEC polynomial and residuals
//   00011 network 3   000010 two grid points   001001 troposphere quality
//   00 troposphere type 0   000001010 T00 10 x 0.004 m
//   0 6-bit residuals   0011 offset 3 x 0.02 m   000010 111110 residuals 2, -2 x 0.004 m
//   1 network SV mask (one listed satellite)   001001 STEC quality
//   00 STEC type 0   00000001100100 C00 100 x 0.05 TECU   00 4-bit residuals   0001 1000 (1, invalid)
#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_dump_rows.h"
#include "clas/cssr/cssr_grid.h"

namespace korvane::clas {

namespace {

constexpr float kInvalidF = static_cast<float>(CSSR_INVALID);
constexpr double kD2R = M_PI / 180.0, kR2D = 180.0 / M_PI;
constexpr double kTropBase = 2.3, kWetBase = 0.252;  // m
constexpr double kTropScale = 0.004;                 // m
constexpr double kStecResidualScale = 0.04;          // TECU, subtype 9
constexpr int kResidualBits[4] = {4, 4, 5, 7};
constexpr double kResidualScale[4] = {0.04, 0.12, 0.16, 0.24};

using NetMask = std::bitset<CSSR_MAX_SATS>;

struct Reader {
    const uint8_t* buf;
    int p;
    uint32_t u(int n) {
        const uint32_t v = cssr_field(buf, p, n);
        p += n;
        return v;
    }
    int s(int n) {
        const uint32_t v = u(n);
        return (v >> (n - 1)) & 1 ? static_cast<int>(v) - (1 << n) : static_cast<int>(v);
    }
    // A signed field scaled, or invalid when it holds its invalid code (the lowest value).
    double scaled(int n, double scale) {
        const int v = s(n);
        return v == -(1 << (n - 1)) ? CSSR_INVALID : v * scale;
    }
};

// What the three decoders share up to the body.
struct Atmos {
    cssr_head_t h;
    int start;  // bit of the message number
    int n;      // listed satellites
    cssr_listed_sat_t list[CSSR_MAX_SATS];
    Reader r;
};

void begin(rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int pos, Atmos* a) {
    const int k = rtcm->subtype - 1;
    a->start = pos - 16;
    a->r = {rtcm->frame_buf, decode_cssr_head(rtcm, pos, &a->h, nullptr)};
    check_week_ref(rtcm, a->h.epoch, k);
    rtcm->time = gps_week_to_time(rtcm->week[k], a->h.epoch);
    a->n = svmask2sat(dec->sat_mask, a->list);
}

bool matches_mask(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, const Atmos& a) {
    const CssrChannel& c = cssr_current();
    if (dec->mask_facility != c.l6_facility) {
        trace_log(2, "cssr: facility mismatch: tow=%d mask_facility=%d subtype=%d facility=%d\n", a.h.epoch,
                  dec->mask_facility, rtcm->subtype, c.l6_facility);
        return false;
    }
    if (a.h.iod != dec->iod) {
        trace_log(2, "cssr: iod mismatch: tow=%d mask_iod=%d subtype=%d iod=%d\n", a.h.epoch, dec->iod,
                  rtcm->subtype, a.h.iod);
        return false;
    }
    return true;
}

NetMask read_mask(Reader& r, int n) {
    NetMask m;
    for (int i = 0; i < n; ++i) m.set(i, r.u(1) != 0);
    return m;
}

// The first 32 listed satellites of a network mask for the trace, the first in the lowest bit. A
// mask lists up to 72 satellites, so it never goes through a 64-bit conversion, which throws
// when a bit past the 64th is set.
unsigned mask_low_word(const NetMask& m) {
    unsigned v = 0;
    for (int i = 0; i < 32; ++i) v |= m[i] ? 1u << i : 0u;
    return v;
}

// ", %f" or ", #N/A".
void dump_field(FILE* fp, double v) {
    std::fputs(", ", fp);
    cssr_dump_value(fp, v, "");
}

int finish(rtcm_ctl_t* rtcm, const Atmos& a, const char* name, int network) {
    rtcm->bit_pos = a.r.p;
    trace_log(3, "%s(): tow=%d, net=%d, bits=%d\n", name, a.h.epoch, network, a.r.p - a.start);
    return a.h.mmi ? 0 : 10;
}

// STEC polynomial coefficients of one satellite, by correction type: C00, C01, C10, C11, C02, C20.
void read_stec_poly(Reader& r, int type, double* c) {
    for (int k = 0; k < 6; ++k) c[k] = 0.0;
    c[0] = r.scaled(14, 0.05);
    if (type >= 1) {
        c[1] = r.scaled(12, 0.02);
        c[2] = r.scaled(12, 0.02);
    }
    if (type >= 2) c[3] = r.scaled(10, 0.02);
    if (type >= 3) {
        c[4] = r.scaled(8, 0.005);
        c[5] = r.scaled(8, 0.005);
    }
}

// The polynomial at an offset (deg) from grid point 0; invalid when a coefficient is.
double stec_poly_at(const double* c, double dlat, double dlon) {
    for (int k = 0; k < 6; ++k) {
        if (c[k] == CSSR_INVALID) return CSSR_INVALID;
    }
    return c[0] + c[1] * dlat + c[2] * dlon + c[3] * dlat * dlon + c[4] * dlat * dlat + c[5] * dlon * dlon;
}

// Positions of the record's first ngp grid points from the grid definition; the offsets of
// each from grid point 0 (deg) go to dlat, dlon.
void set_record_grid(atmos_record_t* rec, int network, int ngp, double* dlat, double* dlon) {
    const CssrGrid& g = cssr_grid();
    for (int i = 0; i < CLAS_GRID_POINTS; ++i) {
        rec->grid[i][0] = rec->grid[i][1] = rec->grid[i][2] = 0.0;
        rec->nsat[i] = 0;
    }
    const double* p0 = g.def.pos[network][0];
    for (int i = 0; i < ngp; ++i) {
        const double* p = g.def.pos[network][i];
        rec->grid[i][0] = p[0] * kD2R;
        rec->grid[i][1] = p[1] * kD2R;
        rec->grid[i][2] = p[2];
        dlat[i] = p[0] - p0[0];
        dlon[i] = p[1] - p0[1];
        trace_log(4, "gp check:pos=%f,%f,%f,%d,%d\n", p[0], p[1], p[2], network, ngp);
    }
}

void store_atmos(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, const atmos_record_t* rec, int network) {
    clear_cssr_bank_on_facility_change(dec->mask_facility);
    set_cssr_latest_trop(rtcm->time, rec, network);
    set_cssr_bank_trop(rtcm->time, rec, network);
}

double tow_of(gnss_time_t t) { return time_to_gps_week(t, nullptr); }

bool valid(double v) { return v != CSSR_INVALID; }

atmos_latest_net_t* latest_net(int network, bool create) {
    if (network < 1 || network > ATMOS_NETWORKS) return nullptr;
    std::unique_ptr<atmos_latest_net_t>& p = cssr_current_bank().latest[network - 1];
    if (!p && create) p = std::make_unique<atmos_latest_net_t>();
    return p.get();
}

// The latest STEC (TECU) of a satellite at a point, or invalid.
double latest_stec(gnss_time_t time, int network, int index, int sat, double* age) {
    const atmos_latest_net_t* ln = latest_net(network, false);
    if (!ln || index < 0 || index >= ln->count || sat < 1 || sat > SAT_COUNT) return CSSR_INVALID;
    const atmos_latest_stec_t& e = ln->point[index].stec[sat - 1];
    if (e.gen != ln->gen || e.sat != sat) return CSSR_INVALID;
    *age = time_diff_seconds(time, e.time);
    if (*age > TROP_LATEST_AGE) return CSSR_INVALID;
    return valid(e.stec) ? e.stec : e.stec0;
}

// The fields of a subtype 12 message that its steps and its dumps share.
struct AtmosFields {
    int ta = 0;  // troposphere availability: bit 0 polynomial, bit 1 residuals
    int sa = 0;  // STEC availability: the same
    int network = 0;
    int ngp = 0;
    int trop_qi = -1;  // -1 when not sent
    int trop_type = 0;
    double t[4] = {0.0, 0.0, 0.0, 0.0};  // T00, T01, T10, T11 (m, m/deg, m/deg^2)
    int trop_size = -1;                  // residual size, -1 when no residuals are sent
    double trop_offset = CSSR_INVALID;
    double H[CLAS_GRID_POINTS];  // hydrostatic delay per grid point (m) or invalid
};

// What the subtype 12 dumps show of the stored satellites of a message.
struct AtmosDump {
    struct Sat {
        int listed;  // index in the mask's list
        int qi;
        int type;  // -1 when no polynomial is sent
        int size;  // residual size index, -1 when no residuals are sent
        double c[6];
        double res[CLAS_GRID_POINTS];  // TECU
    };
    uint64_t mask = 0;
    int nsat = 0;
    Sat sat[CSSR_NET_SATS];
};

// An int column, or "#N/A" for a field the message does not carry (-1).
void dump_int(FILE* fp, int v) {
    if (v < 0) {
        std::fputs(", #N/A", fp);
    } else {
        std::fprintf(fp, ", %d", v);
    }
}

void dump_mask_field(FILE* fp, int sa, uint64_t mask) {
    if (sa == 0) {
        std::fputs(", #N/A", fp);
        return;
    }
    std::fputs(", ", fp);
    cssr_dump_mask40(fp, mask);
}

void dump_atmos_stec(FILE* fp, const rtcm_ctl_t* rtcm, const Atmos& a, const AtmosFields& m,
                     const AtmosDump& d) {
    const bool poly = m.ta & 1;
    // The coefficients the message carries by type, the others not available.
    const double tc[4] = {poly ? m.t[0] : CSSR_INVALID, poly && m.trop_type >= 1 ? m.t[1] : CSSR_INVALID,
                          poly && m.trop_type >= 1 ? m.t[2] : CSSR_INVALID,
                          poly && m.trop_type >= 2 ? m.t[3] : CSSR_INVALID};
    cssr_dump_head(fp, rtcm, a.h);
    std::fprintf(fp, ", %d, %d, %d, %d", m.ta, m.sa, m.network, m.ngp);
    if (m.trop_qi < 0) {
        std::fputs(", #N/A", fp);
    } else {
        std::fprintf(fp, ", 0x%02x", m.trop_qi);
    }
    dump_int(fp, poly ? m.trop_type : -1);
    for (int k = 0; k < 4; ++k) dump_field(fp, tc[k]);
    dump_int(fp, m.trop_size);
    dump_field(fp, m.trop_offset);
    dump_mask_field(fp, m.sa, d.mask);
    CssrDumpRows rows{fp, 19};
    for (int k = 0; k < d.nsat; ++k) {
        const AtmosDump::Sat& x = d.sat[k];
        rows.sat(a.list[x.listed]);
        std::fprintf(fp, ", 0x%02x", x.qi);
        dump_int(fp, x.type);
        for (double c : x.c) dump_field(fp, c);
        dump_int(fp, x.size);
        std::fputs("\n", fp);
    }
    rows.end();
}

void dump_atmos_grid(FILE* fp, const rtcm_ctl_t* rtcm, const Atmos& a, const AtmosFields& m,
                     const atmos_record_t& rec, const AtmosDump& d) {
    cssr_dump_head(fp, rtcm, a.h);
    std::fprintf(fp, ", %d", m.network);
    dump_mask_field(fp, m.sa, d.mask);
    std::fprintf(fp, ", %d", m.ngp);
    CssrDumpRows grid_rows{fp, 9};
    for (int g = 0; g < m.ngp; ++g) {
        grid_rows.row();
        std::fprintf(fp, "%d, ", g + 1);
        cssr_dump_value(fp, m.H[g], ", ");
        cssr_dump_value(fp, rec.wet[g] == kInvalidF ? CSSR_INVALID : rec.wet[g], "");
        CssrDumpRows sat_rows{fp, 12};
        for (int k = 0; k < d.nsat; ++k) {
            sat_rows.sat(a.list[d.sat[k].listed]);
            dump_field(fp, d.sat[k].res[g]);
            std::fputs("\n", fp);
        }
        sat_rows.end();
    }
    grid_rows.end();
}

// The audit line of the masked satellites: their count, whether satellites 70 and 71 are among
// them, the smallest and largest, and the first six.
void trace_atmos_audit(const Atmos& a, int network) {
    if (!trace_enabled(2)) return;
    int lo = 0, hi = 0, s70 = 0, s71 = 0, first[6] = {};
    for (int i = 0; i < a.n; ++i) {
        const int sat = a.list[i].sat;
        if (i < 6) first[i] = sat;
        if (sat == 70) s70 = 1;
        if (sat == 71) s71 = 1;
        if (sat <= 0) continue;
        if (!lo || sat < lo) lo = sat;
        if (sat > hi) hi = sat;
    }
    trace_log(2,
              "decode_cssr_atmos[audit]: net=%d nsat=%d sat70=%d sat71=%d sat_min=%d sat_max=%d s0=%d s1=%d "
              "s2=%d s3=%d s4=%d s5=%d\n",
              network, a.n, s70, s71, lo, hi, first[0], first[1], first[2], first[3], first[4], first[5]);
}

// The troposphere's quality indicator (any troposphere availability) and polynomial (trop bit 0):
// type and coefficients by type. False for type 3, which has no defined length, so nothing after
// it can be placed.
bool read_trop_poly(Atmos& a, AtmosFields* m) {
    Reader& r = a.r;
    m->trop_qi = m->ta != 0 ? static_cast<int>(r.u(6)) : -1;
    if (!(m->ta & 1)) return true;
    m->trop_type = static_cast<int>(r.u(2));
    if (m->trop_type == 3) {
        trace_log(2, "decode_cssr_atmos: troposphere type 3 is undefined: tow=%d, net=%d\n", a.h.epoch,
                  m->network);
        return false;
    }
    m->t[0] = r.scaled(9, kTropScale);
    if (m->trop_type >= 1) {
        m->t[1] = r.scaled(7, 0.002);
        m->t[2] = r.scaled(7, 0.002);
    }
    if (m->trop_type >= 2) m->t[3] = r.scaled(7, 0.001);
    return true;
}

// The hydrostatic delay of every grid point from the polynomial (2.3 m without one), invalid with
// an invalid coefficient; it is the grid point's total until residuals add the wet part.
void trop_poly_at_grid(const double* dlat, const double* dlon, AtmosFields* m, atmos_record_t* rec) {
    const double* t = m->t;
    const bool trop_valid = valid(t[0]) && valid(t[1]) && valid(t[2]) && valid(t[3]);
    for (int g = 0; g < m->ngp; ++g) {
        m->H[g] = trop_valid ? kTropBase + t[0] + t[1] * dlat[g] + t[2] * dlon[g] + t[3] * dlat[g] * dlon[g]
                             : CSSR_INVALID;
        rec->total[g] = static_cast<float>(m->H[g]);
    }
}

// The troposphere residuals (trop bit 1): size, offset, and per grid point the wet delay, which
// the total then includes; an invalid residual (or hydrostatic part) makes both invalid.
void read_trop_residuals(Atmos& a, AtmosFields* m, atmos_record_t* rec) {
    Reader& r = a.r;
    const int size = static_cast<int>(r.u(1));
    const double offset = r.u(4) * 0.02;
    m->trop_size = size;
    m->trop_offset = offset;
    const int bits = size ? 8 : 6;
    const double* t = m->t;
    trace_log(3,
              "decode_cssr_atmos: network=%d, tow=%d, trop=0x%02x, stec=0x%02x, ngp=%d, trop_type=%d, "
              "ct=%.3f %.3f %.3f %.3f, sz_idx_t=%d, offset=%.3f\n",
              m->network, a.h.epoch, m->ta, m->sa, m->ngp, m->trop_type, t[0], t[1], t[2], t[3], size,
              offset);
    for (int g = 0; g < m->ngp; ++g) {
        const int res = r.s(bits);
        if (res == -(1 << (bits - 1)) || !valid(m->H[g])) {
            rec->total[g] = rec->wet[g] = kInvalidF;
            trace_log(2, "trop(wet) is invalid: tow=%d, inet=%d, grid=%d\n", a.h.epoch, m->network, g);
        } else {
            const double wet = res * kTropScale + offset;
            rec->wet[g] = static_cast<float>(wet);
            rec->total[g] = static_cast<float>(m->H[g] + wet);
        }
        trace_log(3, "decode_cssr_atmos: pos=%.3f %.3f %.3f, total=%.3f, wet=%.3f\n", rec->grid[g][0] * kR2D,
                  rec->grid[g][1] * kR2D, rec->grid[g][2], rec->total[g], rec->wet[g]);
    }
}

// The STEC of every satellite of the network SV mask at every grid point: its polynomial (STEC
// bit 0) plus its residual (STEC bit 1); satellites past the record's room are read and skipped.
// With dumping, what the dumps show of the stored satellites goes to d.
void read_stec(Atmos& a, cssr_decoder_t* dec, const AtmosFields& m, const double* dlat, const double* dlon,
               bool dumping, atmos_record_t* rec, AtmosDump* d) {
    Reader& r = a.r;
    const int sa = m.sa, ngp = m.ngp;
    const NetMask mask = read_mask(r, a.n);
    dec->net_sv_mask[m.network] = mask;
    d->mask = cssr_dump_mask_value(mask, a.n);
    for (int i = 0, k = 0; i < a.n; ++i) {
        if (!mask[i]) continue;
        const int sat = a.list[i].sat;
        const int qi = static_cast<int>(r.u(6));
        int stype = 0, sz = 0;
        double c[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        if (sa & 1) {
            stype = static_cast<int>(r.u(2));
            read_stec_poly(r, stype, c);
        }
        double res[CLAS_GRID_POINTS];
        if (sa & 2) {
            sz = static_cast<int>(r.u(2));
            for (int g = 0; g < ngp; ++g) {
                res[g] = r.scaled(kResidualBits[sz], kResidualScale[sz]);
                trace_log(5, "sz_idx=%d, dstec=%f\n", kResidualBits[sz], res[g]);
            }
        }
        trace_log(3, "decode_cssr_atmos: stec_type=%d, ct=%.2f %.2f %.2f %.2f %.2f %.2f, sz_idx=%d\n", stype,
                  c[0], c[1], c[2], c[3], c[4], c[5], sz);
        if (k >= CSSR_NET_SATS) {
            trace_log(2, "decode_cssr_atmos: s=%d >= RTCM_SSR_GP_MAX_SAT=%d, skip sat=%d\n", k, CSSR_NET_SATS,
                      sat);
            ++k;
            continue;
        }
        if (dumping) {
            AtmosDump::Sat& x = d->sat[k];
            x.listed = i;
            x.qi = qi;
            x.type = sa & 1 ? stype : -1;
            x.size = sa & 2 ? sz : -1;
            static constexpr int kTerms[4] = {1, 3, 4, 6};  // C00, C01, C10, C11, C02, C20 by type
            for (int t = 0; t < 6; ++t) x.c[t] = (sa & 1) && t < kTerms[stype] ? c[t] : CSSR_INVALID;
            for (int g = 0; g < ngp; ++g) x.res[g] = sa & 2 ? res[g] : CSSR_INVALID;
            d->nsat = k + 1;
        }
        for (int g = 0; g < ngp; ++g) {
            const double P = stec_poly_at(c, dlat[g], dlon[g]);
            rec->sat[g][k] = sat;
            rec->stec0[g][k] = static_cast<float>(P);
            if (!(sa & 2)) {
                rec->stec[g][k] = static_cast<float>(P);
            } else if (!valid(res[g]) || !valid(P)) {
                rec->stec[g][k] = kInvalidF;
                trace_log(2, "dstec is invalid: tow=%d, inet=%d, grid=%d, sat=%d, dstec=%d\n", a.h.epoch,
                          m.network, g, sat, valid(res[g]) ? 0 : -(1 << (kResidualBits[sz] - 1)));
            } else {
                rec->stec[g][k] = static_cast<float>(res[g] + P);
            }
            rec->nsat[g] = k + 1;
            trace_log(3, "decode_cssr_atmos: sat=%d, grid=%d, stec=%.4f\n", sat, g + 1, rec->stec[g][k]);
        }
        ++k;
    }
}

}  // namespace

double atmos_iono(const atmos_point_t& p, int j) {
    const float s = p.stec[j];
    return s == kInvalidF ? CSSR_INVALID : s * STEC_DELAY_FACTOR;
}

int atmos_gridnum(const atmos_slot_t& s, int network) {
    return network >= 1 && network <= ATMOS_NETWORKS ? s.net[network - 1].gridnum : 0;
}

void atmos_bank_clear(cssr_bank_t* bank) {
    for (atmos_slot_t& s : bank->atmos) {
        s.in_use = 0;
        s.time = gnss_time_t{};
        for (atmos_net_t& n : s.net) n.gridnum = 0;
    }
    for (auto& ln : bank->latest) {
        if (!ln) continue;
        ln->count = 0;
        ++ln->gen;
    }
    bank->next_atmos = 0;
}

int set_cssr_latest_trop(gnss_time_t time, const atmos_record_t* rec, int network) {
    atmos_latest_net_t* ln = latest_net(network, true);
    if (!ln) return rec->ngp;
    const int ngp = std::clamp(rec->ngp, 0, CLAS_GRID_POINTS);
    if (static_cast<int>(ln->point.size()) < ngp) ln->point.resize(ngp, atmos_latest_point_t{});
    const double tow = tow_of(time);
    for (int g = 0; g < ngp; ++g) {
        atmos_latest_point_t& lp = ln->point[g];
        for (int j = 0; j < rec->nsat[g] && j < CSSR_NET_SATS; ++j) {
            const int s = rec->sat[g][j];
            if (rec->stec[g][j] == kInvalidF || s < 1 || s > SAT_COUNT) continue;
            atmos_latest_stec_t& e = lp.stec[s - 1];
            e.stec0 = rec->stec0[g][j];
            e.stec = rec->stec[g][j];
            e.time = time;
            e.sat = s;
            e.gen = ln->gen;
            trace_log(4,
                      "set_cssr_latest_trop(): network=%d, tow=%.1f, i=%2d, prn=%2d, stec=%.3f, stec0=%.3f\n",
                      network, tow, g, s, e.stec, e.stec0);
        }
        if (rec->total[g] != kInvalidF && rec->wet[g] != kInvalidF) {
            lp.total = rec->total[g];
            lp.wet = rec->wet[g];
            lp.trop_time = time;
            lp.trop_gen = ln->gen;
            trace_log(4, "set_cssr_latest_trop(): network=%d, tow=%.1f, i=%2d, total=%.3f, wet=%.3f\n",
                      network, tow, g, lp.total, lp.wet);
        }
    }
    ln->count = ngp;
    return rec->ngp;
}

int get_cssr_latest_trop(double* total, double* wet, gnss_time_t time, int network, int index) {
    const atmos_latest_net_t* ln = latest_net(network, false);
    if (ln && index >= 0 && index < ln->count) {
        const atmos_latest_point_t& lp = ln->point[index];
        const double diff = time_diff_seconds(time, lp.trop_time);
        if (lp.trop_gen == ln->gen && diff <= TROP_LATEST_AGE) {
            *total = lp.total;
            *wet = lp.wet;
            trace_log(
                4, "get_cssr_latest_trop(): network=%2d, i=%2d, tow=%.1f, diff=%.1f, total=%.3f, wet=%.3f\n",
                network, index, tow_of(time), diff, *total, *wet);
            return 1;
        }
    }
    trace_log(4, "get_cssr_latest_trop(): nothing latest trop value, network=%2d, i=%2d, tow=%.1f\n", network,
              index, tow_of(time));
    *total = *wet = CSSR_INVALID;
    return 0;
}

int get_cssr_latest_iono(double* iono, gnss_time_t time, int network, int index, int sat) {
    double age = 0.0;
    const double stec = latest_stec(time, network, index, sat, &age);
    if (!valid(stec)) {
        *iono = CSSR_INVALID;
        return 0;
    }
    *iono = stec * STEC_DELAY_FACTOR;
    trace_log(4, "get_cssr_latest_iono(): network=%2d, i=%2d, sat=%2d, tow=%.1f, diff=%.1f, iono=%.3f\n",
              network, index, sat, tow_of(time), age, *iono);
    return 1;
}

void set_cssr_bank_trop(gnss_time_t time, const atmos_record_t* rec, int network) {
    if (network < 1 || network > ATMOS_NETWORKS) return;
    cssr_bank_t& bank = cssr_current_bank();
    int k = -1;
    for (int i = 0; i < CSSR_BANK_SLOTS && k < 0; ++i) {
        if (bank.atmos[i].in_use && time_diff_seconds(bank.atmos[i].time, time) == 0.0) k = i;
    }
    if (k < 0) {
        k = bank.next_atmos;
        bank.next_atmos = (k + 1) % CSSR_BANK_SLOTS;
        atmos_slot_t& s = bank.atmos[k];
        s.in_use = 1;
        s.time = time;
        for (atmos_net_t& n : s.net) n.gridnum = 0;
    }
    atmos_slot_t& s = bank.atmos[k];
    atmos_net_t& net = s.net[network - 1];
    const int ngp = std::clamp(rec->ngp, 0, CLAS_GRID_POINTS);
    const double tow = tow_of(time);
    net.gridnum = ngp;
    trace_log(2, "set_cssr_bank_trop(): ch=%d bank=%d network=%d tow=%.1f gridnum=%d ngp=%d\n",
              get_cssr_channel(), k, network, tow, ngp, rec->ngp);
    if (static_cast<int>(net.point.size()) < ngp) net.point.resize(ngp);
    for (int g = 0; g < ngp; ++g) {
        atmos_point_t& p = net.point[g];
        for (int i = 0; i < 3; ++i) p.pos[i] = rec->grid[g][i];
        p.total = rec->total[g];
        p.wet = rec->wet[g];
        p.satnum = std::clamp(rec->nsat[g], 0, CSSR_NET_SATS);
        if (!valid(p.total) || !valid(p.wet)) get_cssr_latest_trop(&p.total, &p.wet, time, network, g);
        trace_log(
            4, "set_cssr_bank_trop(): i=%d, lat=%.4f, lon=%.4f, alt=%.1f, total=%.3f, wet=%.3f, satnum=%d\n",
            g, p.pos[0] * kR2D, p.pos[1] * kR2D, p.pos[2], p.total, p.wet, p.satnum);
        for (int j = 0; j < p.satnum; ++j) {
            const int sat = rec->sat[g][j];
            p.prn[j] = static_cast<uint8_t>(sat);
            float stec = rec->stec[g][j];
            if (stec == kInvalidF) {
                double age = 0.0;
                stec = static_cast<float>(latest_stec(time, network, g, sat, &age));
            }
            p.stec[j] = stec;
            trace_log(4, "set_cssr_bank_trop(): prn=%d, iono=%.3f\n", sat, atmos_iono(p, j));
        }
    }
    if (trace_enabled(2)) {
        std::bitset<SAT_COUNT + 1> seen;
        struct Watch {
            int grid, obs, valid, inv;
        } w[2] = {};
        for (int g = 0; g < ngp; ++g) {
            const atmos_point_t& p = net.point[g];
            bool listed[2] = {false, false};
            for (int j = 0; j < p.satnum; ++j) {
                const int sat = p.prn[j];
                if (sat >= 1 && sat <= SAT_COUNT) seen.set(sat);
                if (sat != 70 && sat != 71) continue;
                Watch& x = w[sat - 70];
                listed[sat - 70] = true;
                ++x.obs;
                ++(valid(atmos_iono(p, j)) ? x.valid : x.inv);
            }
            for (int i = 0; i < 2; ++i) w[i].grid += listed[i];
        }
        int lo = 0, hi = 0;
        for (int sat = 1; sat <= SAT_COUNT; ++sat) {
            if (!seen[sat]) continue;
            if (!lo) lo = sat;
            hi = sat;
        }
        int g0[6] = {};
        if (ngp > 0) {
            for (int j = 0; j < 6 && j < net.point[0].satnum; ++j) g0[j] = net.point[0].prn[j];
        }
        trace_log(2,
                  "set_cssr_bank_trop[audit]: ch=%d bank=%d net=%d tow=%.1f satset(unique=%d min=%d max=%d "
                  "g0=%d/%d/%d/%d/%d/%d) sat70(grid=%d obs=%d valid=%d inv=%d) sat71(grid=%d obs=%d valid=%d "
                  "inv=%d)\n",
                  get_cssr_channel(), k, network, tow, static_cast<int>(seen.count()), lo, hi, g0[0], g0[1],
                  g0[2], g0[3], g0[4], g0[5], w[0].grid, w[0].obs, w[0].valid, w[0].inv, w[1].grid, w[1].obs,
                  w[1].valid, w[1].inv);
    }
    trace_log(4, "set_cssr_bank_trop(): next=%d\n", bank.next_atmos);
}

const atmos_slot_t* get_close_trop_correction(gnss_time_t t_obs, gnss_time_t t_ref, int network,
                                              int tropless) {
    trace_log(4, "get_close_trop_correction(): tow=%.1f, network=%d\n", tow_of(t_ref), network);
    if (network < 1 || network > 31) return nullptr;
    const cssr_bank_t& bank = cssr_current_bank();
    int best = -1;
    for (int i = 0; i < CSSR_BANK_SLOTS; ++i) {
        const atmos_slot_t& s = bank.atmos[i];
        if (!s.in_use) continue;
        const int ngp = s.net[network - 1].gridnum;
        // A slot without points of this network is never chosen; below level 3 nothing more is said of it.
        if (ngp <= 0 && !trace_enabled(3)) continue;
        const double diff = time_diff_seconds(s.time, t_ref);
        trace_log(5, "get_close_trop_correction(): trop=%.1f, diff=%.1f, ngp=%d\n", tow_of(s.time), diff,
                  ngp);
        if (std::fabs(diff) > 30.0) continue;
        if (best >= 0 && time_diff_seconds(bank.atmos[best].time, s.time) > 0.0) continue;
        if (tropless && time_diff_seconds(s.time, t_obs) > 0.0) continue;
        trace_log(network <= 12 ? 3 : 5,
                  "get_close_trop_correction(): network=%2d, obs=%.1f, trop=%d, grids=%2d\n", network,
                  tow_of(t_obs), static_cast<int>(tow_of(s.time)), ngp);
        if (ngp > 0) best = i;
    }
    if (best < 0) return nullptr;
    const atmos_slot_t& s = bank.atmos[best];
    trace_log(2,
              "get_close_trop_correction(): ch=%d network=%d obs=%.1f ref=%.1f trop=%.1f diff=%.1f grids=%d "
              "pos=%d tropless=%d\n",
              get_cssr_channel(), network, tow_of(t_obs), tow_of(t_ref), tow_of(s.time),
              time_diff_seconds(s.time, t_ref), s.net[network - 1].gridnum, best, tropless);
    return &s;
}

// Subtype 8: per satellite of the network SV mask a STEC polynomial, kept for the subtype 9
// messages of the network.
int decode_cssr_stec(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    Atmos a;
    begin(rtcm, dec, pos, &a);
    Reader& r = a.r;
    const int type = static_cast<int>(r.u(2));
    const int network = static_cast<int>(r.u(5));
    trace_log(2, "decode_cssr_stec: facility=%d tow=%d iod=%d net=%2d type=%d\n",
              cssr_current().l6_facility + 1, a.h.epoch, a.h.iod, network, type);
    if (!matches_mask(rtcm, dec, a)) return -1;
    const NetMask mask = read_mask(r, a.n);
    dec->stec_type = type;
    dec->net_sv_mask[network] = mask;
    trace_log(4, "decode_cssr_stec: mask=0x%x\n", mask_low_word(mask));
    stec_poly_t& poly = rtcm->stec_poly[network];
    CssrDumpRows rows{dump, 9};
    if (dump) {
        cssr_dump_head(dump, rtcm, a.h);
        std::fprintf(dump, ", %d, %d, ", type, network);
        cssr_dump_mask40(dump, cssr_dump_mask_value(mask, a.n));
    }
    for (int i = 0, k = 0; i < a.n; ++i) {
        if (!mask[i]) continue;
        const int qi = static_cast<int>(r.u(6));
        double c[6];
        read_stec_poly(r, type, c);
        if (k < CSSR_NET_SATS && dump) {
            rows.sat(a.list[i]);
            std::fprintf(dump, ", 0x%02x", qi);
            static constexpr int kCarried[4] = {1, 3, 4, 4};  // C00, C01, C10, C11 by type
            for (int t = 0; t < kCarried[type]; ++t) dump_field(dump, c[t]);
            std::fputs("\n", dump);
        }
        if (k < CSSR_NET_SATS) {
            poly.C00[k] = c[0];
            poly.C01[k] = c[1];
            poly.C10[k] = c[2];
            poly.C11[k] = c[3];
            poly.C02[k] = c[4];
            poly.C20[k] = c[5];
        }
        ++k;
        trace_log(4, "decode_cssr_stec: tow=%d, sat=%d\n", a.h.epoch, a.list[i].sat);
    }
    if (dump) rows.end();
    return finish(rtcm, a, "decode_cssr_stec", network);
}

// Subtype 9: troposphere (type 1 only) and STEC residuals per grid point on top of the
// network's subtype 8 polynomials.
int decode_cssr_grid(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    Atmos a;
    begin(rtcm, dec, pos, &a);
    Reader& r = a.r;
    const int trop_type = static_cast<int>(r.u(2));
    const int range = static_cast<int>(r.u(1));
    const int network = static_cast<int>(r.u(5));
    const NetMask mask = read_mask(r, a.n);
    const int trop_qi = static_cast<int>(r.u(6));
    const int ngp = static_cast<int>(r.u(6));
    trace_log(2, "decode_cssr_grid: facility=%d tow=%d iod=%d net=%2d trop=%d sz_idx=%d ngp=%d\n",
              cssr_current().l6_facility + 1, a.h.epoch, a.h.iod, network, trop_type, range, ngp);
    if (!matches_mask(rtcm, dec, a)) return -1;
    dec->net_sv_mask[network] = mask;
    atmos_record_t& rec = rtcm->atmos[network];
    const stec_poly_t& poly = rtcm->stec_poly[network];
    rec.time = rtcm->time;
    rec.ngp = ngp;
    double dlat[CLAS_GRID_POINTS], dlon[CLAS_GRID_POINTS];
    set_record_grid(&rec, network, ngp, dlat, dlon);
    const int rbits = range ? 16 : 7;
    CssrDumpRows grid_rows{dump, 12};
    if (dump) {
        cssr_dump_head(dump, rtcm, a.h);
        std::fprintf(dump, ", %d, %d, %d, ", trop_type, range, network);
        cssr_dump_mask40(dump, cssr_dump_mask_value(mask, a.n));
        std::fprintf(dump, ", 0x%02x, %d", trop_qi, ngp);
    }
    for (int g = 0; g < ngp; ++g) {
        rec.total[g] = rec.wet[g] = kInvalidF;
        CssrDumpRows sat_rows{dump, 15};
        if (trop_type == 1) {
            const int hs = r.s(9), wet = r.s(8);
            if (hs == -256) {
                trace_log(2, "trop(hs) is invalid: tow=%d, inet=%d, grid=%d, hs=%d\n", a.h.epoch, network, g,
                          hs);
            }
            if (wet == -128) {
                trace_log(2, "trop(wet) is invalid: tow=%d, inet=%d, grid=%d, wet=%d\n", a.h.epoch, network,
                          g, wet);
            }
            if (hs != -256 && wet != -128) {
                rec.total[g] = static_cast<float>((hs + wet) * kTropScale + kWetBase + kTropBase);
                rec.wet[g] = static_cast<float>(wet * kTropScale + kWetBase);
            }
            trace_log(4, "decode_cssr_grid: grid=%d, total=%.3f, wet=%.3f\n", g, rec.total[g], rec.wet[g]);
        }
        if (dump) {
            const bool both = rec.total[g] != kInvalidF && rec.wet[g] != kInvalidF;
            grid_rows.row();
            std::fprintf(dump, "%d, ", g + 1);
            cssr_dump_value(dump, both ? static_cast<double>(rec.total[g]) - rec.wet[g] : CSSR_INVALID, ", ");
            cssr_dump_value(dump, both ? rec.wet[g] : CSSR_INVALID, "");
        }
        int stored = 0;
        for (int i = 0, k = 0; i < a.n; ++i) {
            if (!mask[i]) continue;
            const int res = r.s(rbits);
            const int sat = a.list[i].sat;
            if (k >= CSSR_NET_SATS) {
                trace_log(2, "decode_cssr_grid: s=%d >= RTCM_SSR_GP_MAX_SAT=%d, skip sat=%d\n", k,
                          CSSR_NET_SATS, sat);
                ++k;
                continue;
            }
            const double c[6] = {poly.C00[k], poly.C01[k], poly.C10[k],
                                 poly.C11[k], poly.C02[k], poly.C20[k]};
            const double P = stec_poly_at(c, dlat[g], dlon[g]);
            rec.sat[g][k] = sat;
            rec.stec0[g][k] = static_cast<float>(P);
            if (dump) {
                sat_rows.sat(a.list[i]);
                dump_field(dump, res == -(1 << (rbits - 1)) ? CSSR_INVALID : res * kStecResidualScale);
                std::fputs("\n", dump);
            }
            if (res == -(1 << (rbits - 1)) || !valid(P)) {
                rec.stec[g][k] = kInvalidF;
                trace_log(2, "dstec is invalid: tow=%d, inet=%d, grid=%d, sat=%d, dstec=%f\n", a.h.epoch,
                          network, g, sat, res * kStecResidualScale);
            } else {
                rec.stec[g][k] = static_cast<float>(static_cast<float>(res * kStecResidualScale) + P);
            }
            stored = ++k;
        }
        rec.nsat[g] = stored;
        if (dump) sat_rows.end();
    }
    if (dump) grid_rows.end();
    store_atmos(rtcm, dec, &rec, network);
    return finish(rtcm, a, "decode_cssr_grid", network);
}

// Subtype 12; the sample above the includes.
int decode_cssr_atmos(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* stec_dump, FILE* grid_dump) {
    Atmos a;
    begin(rtcm, dec, pos, &a);
    AtmosFields m;
    Reader& r = a.r;
    m.ta = static_cast<int>(r.u(2));
    m.sa = static_cast<int>(r.u(2));
    m.network = static_cast<int>(r.u(5));
    m.ngp = static_cast<int>(r.u(6));
    trace_log(2, "decode_cssr_atmos:facility=%d tow=%d iod=%d net=%2d\n", cssr_current().l6_facility + 1,
              a.h.epoch, a.h.iod, m.network);
    trace_atmos_audit(a, m.network);
    if (!matches_mask(rtcm, dec, a)) return -1;
    if (!read_trop_poly(a, &m)) return -1;
    atmos_record_t& rec = rtcm->atmos[m.network];
    rec.time = rtcm->time;
    rec.ngp = m.ngp;
    for (int g = 0; g < CLAS_GRID_POINTS; ++g) rec.total[g] = rec.wet[g] = kInvalidF;
    double dlat[CLAS_GRID_POINTS], dlon[CLAS_GRID_POINTS];
    set_record_grid(&rec, m.network, m.ngp, dlat, dlon);
    trop_poly_at_grid(dlat, dlon, &m, &rec);
    if (m.ta & 2) read_trop_residuals(a, &m, &rec);
    AtmosDump d;  // filled only when dumping
    if (m.sa != 0) read_stec(a, dec, m, dlat, dlon, stec_dump || grid_dump, &rec, &d);
    for (int g = 0; g < m.ngp; ++g) trace_log(4, "decode_cssr_atmos: grid=%d, nsv=%d\n", g, rec.nsat[g]);
    if (stec_dump) dump_atmos_stec(stec_dump, rtcm, a, m, d);
    if (grid_dump) dump_atmos_grid(grid_dump, rtcm, a, m, rec, d);
    store_atmos(rtcm, dec, &rec, m.network);
    return finish(rtcm, a, "decode_cssr_atmos", m.network);
}

}  // namespace korvane::clas
