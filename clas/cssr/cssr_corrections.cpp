// Decoders of the compact SSR messages that carry satellite corrections: orbit (subtype 2),
// clock (3), code bias (4), phase bias (5), combined bias with an optional network (6), URA (7),
// service information (10) and combined orbit and clock with an optional network (11). Each
// reads its message against the channel's mask into the SSR records of the channel's
// navigation data, and the storing ones then copy the set into the channel's bank.

#include <bitset>
#include <cstdio>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_dump_rows.h"
#include "clas/cssr/cssr_offline.h"

namespace korvane::clas {

namespace {

// Each marker is the most negative number its signed field can hold, such as -4096 for 13 bits.
// They are compared with the raw field before scaling. The cross component is as wide as the along
// component and shares its marker.
constexpr int kOrbitInvalidRadial = -16384, kOrbitInvalidAlong = -4096, kClockInvalid = -16384;
constexpr int kCodeBiasInvalid = -1024, kPhaseBiasInvalid = -16384;
constexpr float kInvalidF = static_cast<float>(CSSR_INVALID);

using NetworkMask = std::bitset<CSSR_MAX_SATS>;  // bit i: the i-th listed satellite

// Reads a two's complement field by subtracting 2^len when the top bit is set. The 13 bits
// 1111111110110 read as 8182, and 8182 - 8192 gives -10. The shift needs len below 31; the widest
// field read here has 15 bits.
int sfield(const uint8_t* buf, int pos, int len) {
    const uint32_t v = cssr_field(buf, pos, len);
    return (v >> (len - 1)) & 1 ? static_cast<int>(v) - (1 << len) : static_cast<int>(v);
}

// A message of subtypes 2-7 and 11 as far as its header: the epoch, the listed satellites with
// their signals, and the read position after the header.
struct Message {
    cssr_head_t h;
    int p;
    // Count of listed satellites; list and nsig are valid for indexes below it.
    int n;
    cssr_listed_sat_t list[CSSR_MAX_SATS];
    int nsig[CSSR_MAX_SATS];
    // Laid out in fixed strides: signal j of listed satellite i is at i * CSSR_SIGNALS_PER_SAT +
    // j, and sig_index follows the same layout.
    int codes[CSSR_MAX_SATS * CSSR_SIGNALS_PER_SAT];
    int sig_index[CSSR_MAX_SATS * CSSR_SIGNALS_PER_SAT];  // for the dump rows
    CssrDumpRows dump;
};

// Runs before the mask check, which needs the IOD read here. The channel's week and time are
// therefore updated even for a message that is then refused.
void begin(rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int pos, Message* m) {
    const int k = rtcm->subtype - 1;
    m->p = decode_cssr_head(rtcm, pos, &m->h, nullptr);
    // The week has to be settled before the next line combines it with the epoch. It is kept per
    // subtype, at index subtype - 1.
    check_week_ref(rtcm, m->h.epoch, k);
    rtcm->time = gps_week_to_time(rtcm->week[k], m->h.epoch);
    m->n = svmask2sat(dec->sat_mask, m->list);
    cssr_signal_to_code(m->n, m->list, dec->sig_mask, dec->cell_mask, m->nsig, m->codes);
}

// Starts the message's dump line (once the message is taken) with rows of columns header
// columns before them.
void begin_dump(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, FILE* fp, int columns, Message* m) {
    // Set even when there is no file, because read_biases and finish decide by dump.fp whether to
    // write rows.
    m->dump = CssrDumpRows{fp, columns};
    if (!fp) return;
    // The signal counts are already in the message, so this second set is thrown away; just the
    // signal indexes are wanted.
    int nsig[CSSR_MAX_SATS];
    cssr_signal_to_index(m->n, m->list, dec->sig_mask, dec->cell_mask, nsig, m->sig_index);
    cssr_dump_head(fp, rtcm, m->h);
}

// The facility and IOD of the message against those of the mask: nothing of a message read
// against another mask may be stored.
bool matches_mask(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, const Message& m) {
    // The decoders call this before clearing any record, so a refused message leaves both the SSR
    // records and the bank as they were.
    const CssrChannel& c = cssr_current();
    if (dec->mask_facility != c.l6_facility) {
        trace_log(2, "cssr: facility mismatch: tow=%d mask_facility=%d subtype=%d facility=%d\n", m.h.epoch,
                  dec->mask_facility, rtcm->subtype, c.l6_facility);
        return false;
    }
    if (m.h.iod != dec->iod) {
        trace_log(2, "cssr: iod mismatch: tow=%d mask_iod=%d subtype=%d iod=%d\n", m.h.epoch, dec->iod,
                  rtcm->subtype, m.h.iod);
        return false;
    }
    return true;
}

// Facilities are held from 0 and shown from 1.
int facility_shown() { return cssr_current().l6_facility + 1; }

// Leaves bit_pos after the last field read, where the next message begins. The result is 10 when
// the header's mmi is 0, meaning the last message of its set, and 0 while more are to come.
int finish(rtcm_ctl_t* rtcm, const Message& m, int end) {
    if (m.dump.fp) m.dump.end();
    rtcm->bit_pos = end;
    return m.h.mmi ? 0 : 10;
}

// Resets the entries of one kind, but update is shared by all kinds and drops with any of them.
void clear_kind(ssr_sat_t& r, int k) {
    r.t0[k] = gnss_time_t{};
    r.udi[k] = 0.0;
    r.iod[k] = 0;
    r.update = 0;
}

// Covers every satellite, not just those listed. The bank setter copies each satellite whose
// orbit_upd is set, so a flag left from an earlier message would store its old orbit under the new
// time and network.
void clear_orbit(nav_data_t& nav) {
    for (ssr_sat_t& r : nav.ssr) {
        clear_kind(r, CSSR_KIND_ORBIT);
        for (int j = 0; j < 3; ++j) r.deph[j] = r.ddeph[j] = 0.0;
        r.orbit_upd = 0;
    }
}

// The same rule as for orbits: a clock_upd left standing would carry an earlier clock into the new
// slot.
void clear_clock(nav_data_t& nav) {
    for (ssr_sat_t& r : nav.ssr) {
        clear_kind(r, CSSR_KIND_CLOCK);
        for (double& d : r.dclk) d = 0.0;
        r.clock_upd = 0;
    }
}

// Clears just the kinds the message carries. The biases of the other kind stay in the records, but
// its setter is not called for this message, so they are not stored again.
void clear_biases(nav_data_t& nav, bool code, bool phase) {
    for (ssr_sat_t& r : nav.ssr) {
        if (code) {
            clear_kind(r, CSSR_KIND_CBIAS);
            for (float& b : r.cbias) b = 0.0f;
            r.cbias_upd = 0;
        }
        if (phase) {
            clear_kind(r, CSSR_KIND_PBIAS);
            for (float& b : r.pbias) b = 0.0f;
            for (int& d : r.disc) d = 0;
            r.pbias_upd = 0;
        }
        // The signal list serves both kinds and is rebuilt from each bias message, so it goes
        // whichever kind is cleared.
        r.nsig = 0;
        for (int& c : r.sig_codes) c = 0;
    }
}

// Relies on begin having set rtcm->time. The mask's IOD can stand for the message's because
// matches_mask has found them equal.
void mark(ssr_sat_t& r, int k, const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, const Message& m) {
    r.t0[k] = rtcm->time;
    r.udi[k] = m.h.udi;
    r.iod[k] = dec->iod;
    r.update = 1;
}

// Orbit fields of one satellite at p; stored in r when given; iode and the three components
// (all invalid when one is) go to out for the dump. Returns the bits read.
int read_orbit(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, const Message& m, int i, int p,
               ssr_sat_t* r, int network, bool combined, int* iode_out, double* out) {
    const uint8_t* buf = rtcm->frame_buf;
    // The IODE width shifts all the fields behind it. For GPS the radial part starts at bit 8,
    // along at 23 and cross at 36; for Galileo each starts two bits later.
    const int iode_bits = m.list[i].gnss_id == CSSR_GNSS_GAL ? 10 : 8;
    const int iode = static_cast<int>(cssr_field(buf, p, iode_bits));
    const int radial = sfield(buf, p + iode_bits, 15);
    const int along = sfield(buf, p + iode_bits + 15, 13);
    const int cross = sfield(buf, p + iode_bits + 28, 13);
    const bool invalid =
        radial == kOrbitInvalidRadial || along == kOrbitInvalidAlong || cross == kOrbitInvalidAlong;
    *iode_out = iode;
    out[0] = invalid ? CSSR_INVALID : radial * 0.0016;
    out[1] = invalid ? CSSR_INVALID : along * 0.0064;
    out[2] = invalid ? CSSR_INVALID : cross * 0.0064;
    // Without a record the fields are still read and handed to the dump; only the storing is
    // skipped.
    if (r) {
        const int sat = m.list[i].sat;
        mark(*r, CSSR_KIND_ORBIT, rtcm, dec, m);
        r->iode = iode;
        if (invalid) {
            trace_log(3, "invalid orbit value: tow=%d, sat=%d, value=%d %d %d\n", m.h.epoch, sat, radial,
                      along, cross);
            if (combined) {
                trace_log(3, "invalid orbit value: tow=%d, sat=%d, value=%f %f %f\n", m.h.epoch, sat,
                          radial * 0.0016, along * 0.0064, cross * 0.0064);
            }
        }
        for (int k = 0; k < 3; ++k) r->deph[k] = out[k];
        r->ddeph[0] = r->ddeph[1] = r->ddeph[2] = 0.0;
        // Set for an invalid orbit too. The bank setter then sees the satellite, logs it as #N/A
        // and leaves it out.
        r->orbit_upd = 1;
        if (combined) {
            trace_log(4, "combined orbit: network=%d, tow=%d, sat=%d, iode=%d, deph=%f, %f, %f\n", network,
                      m.h.epoch, sat, iode, r->deph[0], r->deph[1], r->deph[2]);
        } else {
            trace_log(4, "ssr orbit: prn=%2d, tow=%d, udi=%.1f, iod=%2d, orb=%f,%f,%f\n", sat, m.h.epoch,
                      m.h.udi, dec->iod, r->deph[0], r->deph[1], r->deph[2]);
        }
    }
    // The three components take 15 + 13 + 13 = 41 bits. The width is the same for invalid values
    // and unnumbered satellites, or the next satellite would be read from the wrong bit.
    return iode_bits + 41;
}

// Reads one 15-bit clock, stores it in r when given and returns the bits used. A raw 250 becomes
// 250 x 0.0016 = 0.4 m; the marker becomes CSSR_INVALID in both the record and the dump value.
int read_clock(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, const Message& m, int i, int p,
               ssr_sat_t* r, int network, bool combined, double* out) {
    const int c0 = sfield(rtcm->frame_buf, p, 15);
    *out = c0 == kClockInvalid ? CSSR_INVALID : c0 * 0.0016;
    if (r) {
        const int sat = m.list[i].sat;
        mark(*r, CSSR_KIND_CLOCK, rtcm, dec, m);
        if (c0 == kClockInvalid) {
            r->dclk[0] = CSSR_INVALID;
            trace_log(3, "invalid clock value: tow=%d, sat=%d, value=%d\n", m.h.epoch, sat,
                      static_cast<int>(CSSR_INVALID));
        } else {
            r->dclk[0] = c0 * 0.0016;
        }
        r->dclk[1] = r->dclk[2] = 0.0;
        // As with orbits, the flag is also set for an invalid clock, and the bank setter does the
        // filtering.
        r->clock_upd = 1;
        if (combined) {
            trace_log(4, "combined clock: network=%d, tow=%d, sat=%d, dclk=%f\n", network, m.h.epoch, sat,
                      r->dclk[0]);
        } else {
            trace_log(4, "ssr clock: prn=%2d, tow=%d, udi=%.1f, iod=%2d, clk=%f\n", sat, m.h.epoch, m.h.udi,
                      dec->iod, r->dclk[0]);
        }
    }
    return 15;
}

// Null for a satellite number outside 1 to SAT_COUNT. Callers must still read such a satellite's
// bits to stay in step with the message.
ssr_sat_t* record_of(rtcm_ctl_t* rtcm, const Message& m, int i) {
    const int sat = m.list[i].sat;
    return sat >= 1 && sat <= SAT_COUNT ? &rtcm->nav.ssr[sat - 1] : nullptr;
}

// Code and phase biases of the listed satellite i at p, per signal code bias then phase bias
// as the flags say. Signals of satellites the engine does not number are read past. network
// is -1 for subtypes 4 and 5 (their own traces).
int read_biases(rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, Message& m, int i, int p, bool code, bool phase,
                int network) {
    const uint8_t* buf = rtcm->frame_buf;
    ssr_sat_t* r = record_of(rtcm, m, i);
    const int sat = m.list[i].sat;
    const int start = p;
    for (int j = 0; j < m.nsig[i]; ++j) {
        // A code of 0 or below means the engine has no number for this signal. Its bits are
        // consumed and it can appear in the dump, but nothing is stored.
        const int oc = m.codes[i * CSSR_SIGNALS_PER_SAT + j];
        // These start as invalid, so the dump shows a missing kind and an invalid value alike.
        double cb = CSSR_INVALID, pb = CSSR_INVALID;
        int disc = -1;
        if (code) {
            const int v = sfield(buf, p, 11);
            // The position moves on before any test of the value, so every signal uses its 11 bits
            // whether or not it is stored. A raw -25 gives -25 x 0.02 = -0.5 m.
            p += 11;
            if (v != kCodeBiasInvalid) cb = v * 0.02;
            if (r && oc > 0) {
                float& b = r->cbias[oc - 1];
                if (v == kCodeBiasInvalid) {
                    b = kInvalidF;
                    trace_log(3, "invalid cb value: tow=%d, sat=%d, value=%d\n", m.h.epoch, sat, v);
                } else {
                    b = static_cast<float>(v * 0.02);
                }
                if (network < 0) {
                    trace_log(4, "ssr cbias: prn=%2d, tow=%d, udi=%.1f, iod=%2d, cbias=%f\n", sat, m.h.epoch,
                              m.h.udi, dec->iod, b);
                } else {
                    trace_log(4,
                              "ssr cbias: network=%d, prn=%2d, tow=%d, udi=%.1f, iod=%2d, s=%d, cbias=%f\n",
                              network, sat, m.h.epoch, m.h.udi, dec->iod, oc, b);
                }
            }
        }
        if (phase) {
            // The phase bias takes 15 bits and the discontinuity field 2, together 17. With both
            // kinds sent, a signal uses 11 + 17 = 28 bits.
            const int v = sfield(buf, p, 15);
            disc = static_cast<int>(cssr_field(buf, p + 15, 2));
            p += 17;
            if (v != kPhaseBiasInvalid) pb = v * 0.001;
            if (r && oc > 0) {
                float& b = r->pbias[oc - 1];
                if (v == kPhaseBiasInvalid) {
                    b = kInvalidF;
                    trace_log(3, "invalid pb value: tow=%d, sat=%d, value=%d\n", m.h.epoch, sat, v);
                } else {
                    b = static_cast<float>(v * 0.001);
                }
                r->disc[oc - 1] = disc;
                if (network >= 0) {
                    trace_log(4,
                              "ssr pbias: network=%d, prn=%2d, tow=%d, udi=%.1f, iod=%2d, s=%d, pbias=%f\n",
                              network, sat, m.h.epoch, m.h.udi, dec->iod, oc, b);
                } else {
                    trace_log(4, "ssr pbias: prn=%2d, tow=%d, udi=%.1f, iod=%2d, pbias=%f\n", sat, m.h.epoch,
                              m.h.udi, dec->iod, b);
                }
            }
        }
        // Entry j stays 0 for a signal without an engine code, as clear_biases left it, and the
        // bank setter skips it.
        if (r && oc > 0) r->sig_codes[j] = oc;
        if (m.dump.fp) {
            FILE* fp = m.dump.fp;
            m.dump.sat(m.list[i]);
            std::fprintf(fp, ", %d, ", m.sig_index[i * CSSR_SIGNALS_PER_SAT + j]);
            // A negative network means subtype 4 or 5, where just one kind is present and gets its
            // own columns. Subtype 6 always writes both bias columns and the discontinuity, with
            // #N/A for what was not sent.
            if (network < 0 && code) {
                cssr_dump_value(fp, cb, "\n");
            } else if (network < 0) {
                cssr_dump_value(fp, pb, ", ");
                std::fprintf(fp, "%d\n", disc);
            } else {
                cssr_dump_value(fp, cb, ", ");
                cssr_dump_value(fp, pb, ", ");
                if (phase) {
                    std::fprintf(fp, "%d\n", disc);
                } else {
                    std::fputs("#N/A\n", fp);
                }
            }
        }
    }
    if (r) {
        // The satellite is marked once, after its signals. This also happens when it has none; the
        // bank setter then passes over it because nsig is 0.
        if (code) {
            mark(*r, CSSR_KIND_CBIAS, rtcm, dec, m);
            r->cbias_upd = 1;
        }
        if (phase) {
            mark(*r, CSSR_KIND_PBIAS, rtcm, dec, m);
            r->pbias_upd = 1;
        }
        // Counts all signals in the mask, including those without an engine code, because
        // sig_codes has a gap at their index.
        r->nsig = m.nsig[i];
    }
    return p - start;
}

// The network part of subtypes 6 and 11 at p (the flag already read): the id and the mask of
// the selected listed satellites. Returns the position after it.
int read_network(const uint8_t* buf, int p, bool flag, int n, int* id, NetworkMask* mask) {
    mask->reset();
    *id = 0;
    // Without the network part the message applies to all listed satellites, so each of them is
    // selected and no bits are consumed.
    if (!flag) {
        for (int i = 0; i < n; ++i) mask->set(i);
        return p;
    }
    *id = static_cast<int>(cssr_field(buf, p, 5));
    // The id takes 5 bits and the mask one per listed satellite, so with 11 satellites the
    // position moves by 16.
    p += 5;
    for (int i = 0; i < n; ++i) mask->set(i, cssr_field(buf, p + i, 1));
    return p + n;
}

// The network mask as the trace shows it: the first listed satellite in the highest bit.
void mask_text(const NetworkMask& mask, int n, char* out, size_t size) {
    // Stays as the text when there are no satellites and so no digits to write.
    std::snprintf(out, size, "0");
    int len = 0;
    // The first digit takes the odd bits so that the rest fall into groups of four. Six satellites
    // selected as 1 0 1 1 0 0 split into 10 and 1100 and give "2c".
    for (int top = n % 4 ? n % 4 : 4, i = 0; i < n; top = 4) {
        int digit = 0;
        for (int k = 0; k < top; ++k, ++i) digit = (digit << 1) | (mask[i] ? 1 : 0);
        // Leading zeros are dropped except the last digit, so an empty mask ends as "0" and not as
        // an empty string.
        if (len == 0 && digit == 0 && i < n) continue;
        // Leaves room for the digit and the terminator; a longer mask is cut off at the low end.
        if (len + 2 > static_cast<int>(size)) break;
        out[len++] = "0123456789abcdef"[digit];
        out[len] = '\0';
    }
}

void store_biases(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, bool code, bool phase, int network,
                  int iod) {
    // Must come before the setters, since a change of facility empties the bank and would take the
    // new set with it.
    clear_cssr_bank_on_facility_change(dec->mask_facility);
    if (code) set_cssr_bank_cbias(rtcm->time, &rtcm->nav, network, iod);
    if (phase) set_cssr_bank_pbias(rtcm->time, &rtcm->nav, network, iod);
}

// Subtypes 4 and 5.
int decode_single_bias(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, bool phase, FILE* dump) {
    Message m;
    begin(rtcm, dec, pos, &m);
    // Traced ahead of the mask check, so refused messages appear as well.
    trace_log(2,
              phase ? "decode_cssr_pb:   facility=%d tow=%d iod=%d\n"
                    : "decode_cssr_cb:   facility=%d tow=%d iod=%d\n",
              facility_shown(), m.h.epoch, m.h.iod);
    if (!matches_mask(rtcm, dec, m)) return -1;
    begin_dump(rtcm, dec, dump, 6, &m);
    // Only after the message is accepted may the old records go.
    clear_biases(rtcm->nav, !phase, phase);
    int p = m.p;
    // read_biases returns the bits it used. The -1 just selects the trace and dump format; the set
    // is stored below under network 0, the one valid everywhere.
    for (int i = 0; i < m.n; ++i) p += read_biases(rtcm, dec, m, i, p, !phase, phase, -1);
    store_biases(rtcm, dec, !phase, phase, 0, 0);
    return finish(rtcm, m, p);
}

}  // namespace

// Subtype 2 with GPS PRN 3 and Galileo PRN 5 listed, after the 16-bit message number and
// subtype (bits, MSB first; written out by hand and decoded in cssr_corrections_test.cpp):
//   000000001010 epoch 10 s after the hour   0101 update interval 30 s   0 last message
//   0111         IOD SSR 7
//   GPS 3:  00101101 IODE 45  000001111101000 radial 1000 x 0.0016 = 1.6 m
//           1111111110110 along -10 x 0.0064 = -0.064 m   0000000000001 cross 1 x 0.0064 m
//   Gal 5:  1111111111 IODE 1023   100000000000000 radial -16384 (invalid)
//           0000000000000 along 0   0000000000000 cross 0   -> all three stored as -10000
// so a GPS or QZSS satellite takes 49 bits and a Galileo satellite 51.
int decode_cssr_oc(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    Message m;
    begin(rtcm, dec, pos, &m);
    trace_log(2, "decode_cssr_oc:   facility=%d tow=%d iod=%d\n", facility_shown(), m.h.epoch, m.h.iod);
    if (!matches_mask(rtcm, dec, m)) return -1;
    begin_dump(rtcm, dec, dump, 6, &m);
    // After the mask check, so a refused message cannot wipe the last good orbits, and before the
    // loop, which sets orbit_upd again for the satellites read.
    clear_orbit(rtcm->nav);
    int p = m.p;
    for (int i = 0; i < m.n; ++i) {
        int iode;
        double v[3];
        p += read_orbit(rtcm, dec, m, i, p, record_of(rtcm, m, i), 0, false, &iode, v);
        // The values are filled even when the satellite has no record, so the dump covers every
        // listed satellite.
        if (!dump) continue;
        m.dump.sat(m.list[i]);
        std::fprintf(dump, ", %d, ", iode);
        cssr_dump_value(dump, v[0], ", ");
        cssr_dump_value(dump, v[1], ", ");
        cssr_dump_value(dump, v[2], "\n");
    }
    // The order matters: clearing after the store would lose the set just written.
    clear_cssr_bank_on_facility_change(dec->mask_facility);
    set_cssr_bank_orbit(rtcm->time, &rtcm->nav, 0);
    return finish(rtcm, m, p);
}

int decode_cssr_cc(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    Message m;
    begin(rtcm, dec, pos, &m);
    trace_log(2, "decode_cssr_cc:   facility=%d tow=%d iod=%d\n", facility_shown(), m.h.epoch, m.h.iod);
    if (!matches_mask(rtcm, dec, m)) return -1;
    begin_dump(rtcm, dec, dump, 6, &m);
    // Leaves the satellites of this message as the only ones with clock_upd set, which is what the
    // bank setter goes by.
    clear_clock(rtcm->nav);
    int p = m.p;
    for (int i = 0; i < m.n; ++i) {
        double c0;
        // Satellites without a record still advance p by 15 bits.
        p += read_clock(rtcm, dec, m, i, p, record_of(rtcm, m, i), 0, false, &c0);
        if (!dump) continue;
        m.dump.sat(m.list[i]);
        std::fputs(", ", dump);
        cssr_dump_value(dump, c0, "\n");
    }
    // First the facility check, which may empty the bank, then the store under network 0.
    clear_cssr_bank_on_facility_change(dec->mask_facility);
    set_cssr_bank_clock(rtcm->time, &rtcm->nav, 0);
    return finish(rtcm, m, p);
}

int decode_cssr_cb(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    return decode_single_bias(rtcm, dec, pos, false, dump);
}

int decode_cssr_pb(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    return decode_single_bias(rtcm, dec, pos, true, dump);
}

int decode_cssr_bias(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    Message m;
    begin(rtcm, dec, pos, &m);
    const uint8_t* buf = rtcm->frame_buf;
    // Three flag bits follow the header: code, phase and network. The network part starts at the
    // fourth bit, and the biases after it.
    const bool code = cssr_field(buf, m.p, 1), phase = cssr_field(buf, m.p + 1, 1);
    const bool net = cssr_field(buf, m.p + 2, 1);
    int network = 0;
    NetworkMask mask;
    int p = read_network(buf, m.p + 3, net, m.n, &network, &mask);
    // The network part is read in any case to find p; only the mask text is saved when level 2 is
    // off.
    if (trace_enabled(2)) {
        char text[32];
        // Without a network part the internal mask selects everything, but it is shown as 0, as in
        // the dump.
        mask_text(net ? mask : NetworkMask{}, m.n, text, sizeof text);
        trace_log(2, "decode_cssr_bias: facility=%d tow=%d iod=%d net=%2d mask=0x%s flag=%d %d %d\n",
                  facility_shown(), m.h.epoch, m.h.iod, network, text, code, phase, net);
    }
    if (!matches_mask(rtcm, dec, m)) return -1;
    begin_dump(rtcm, dec, dump, 11, &m);
    if (dump) {
        std::fprintf(dump, ", %d, %d, %d, %d, 0x%08x", code, phase, net, network,
                     static_cast<unsigned>(net ? cssr_dump_mask_value(mask, m.n) & 0xFFFFFFFFu : 0u));
    }
    clear_biases(rtcm->nav, code, phase);
    for (int i = 0; i < m.n; ++i) {
        // An unselected satellite has no bits in the message, so p must not move for it.
        if (mask[i]) p += read_biases(rtcm, dec, m, i, p, code, phase, network);
    }
    // Stored under the message's network, or 0 without one. Code and phase sets share the time and
    // network and therefore one slot.
    store_biases(rtcm, dec, code, phase, network, dec->iod);
    return finish(rtcm, m, p);
}

// Works on the records alone: nothing is cleared first and nothing goes to the bank. A satellite
// that is not listed keeps its previous ura and update_ura.
int decode_cssr_ura(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    Message m;
    begin(rtcm, dec, pos, &m);
    trace_log(3, "decode_cssr_ura:  facility=%d tow=%d iod=%d\n", facility_shown(), m.h.epoch, m.h.iod);
    if (!matches_mask(rtcm, dec, m)) return -1;
    begin_dump(rtcm, dec, dump, 6, &m);
    int p = m.p;
    // The step of 6 bits is in the loop header so that the continue for a satellite without a
    // record still moves past its field.
    for (int i = 0; i < m.n; ++i, p += 6) {
        const int ura = static_cast<int>(cssr_field(rtcm->frame_buf, p, 6));
        if (dump) {
            m.dump.sat(m.list[i]);
            std::fprintf(dump, ", 0x%02x\n", ura);
        }
        ssr_sat_t* r = record_of(rtcm, m, i);
        if (!r) continue;
        r->ura = ura;
        mark(*r, CSSR_KIND_URA, rtcm, dec, m);
        r->update_ura = 1;
    }
    return finish(rtcm, m, p);
}

// Has no common header and no mask check; pos already points at the first field. It does not touch
// the SSR records or the bank.
int decode_cssr_si(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos) {
    const uint8_t* buf = rtcm->frame_buf;
    const int mmf = static_cast<int>(cssr_field(buf, pos, 1));
    dec->si_counter = static_cast<int>(cssr_field(buf, pos + 1, 3));
    dec->si_size = static_cast<int>(cssr_field(buf, pos + 4, 2));
    int p = pos + 6;
    // The size is sent less one, so 0 to 3 stands for one to four blocks and si_data needs four
    // entries. Each block has 40 bits, more than one read returns, so it is put together from the
    // upper 8 and the lower 32. With size 3 the message ends 6 + 160 = 166 bits after pos.
    for (int i = 0; i <= dec->si_size; ++i, p += 40)
        dec->si_data[i] = (uint64_t{cssr_field(buf, p, 8)} << 32) | cssr_field(buf, p + 8, 32);
    rtcm->bit_pos = p;
    return mmf ? 0 : 10;
}

int decode_cssr_combo(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    Message m;
    begin(rtcm, dec, pos, &m);
    const uint8_t* buf = rtcm->frame_buf;
    // Orbit, clock and network flags, one bit each, followed by the optional network part.
    const bool orbit = cssr_field(buf, m.p, 1), clock = cssr_field(buf, m.p + 1, 1);
    const bool net = cssr_field(buf, m.p + 2, 1);
    int network = 0;
    NetworkMask mask;
    int p = read_network(buf, m.p + 3, net, m.n, &network, &mask);
    trace_log(2, "decode_cssr_combo:facility=%d tow=%d iod=%d net=%2d flag=%d %d %d\n", facility_shown(),
              m.h.epoch, m.h.iod, network, orbit, clock, net);
    if (!matches_mask(rtcm, dec, m)) return -1;
    begin_dump(rtcm, dec, dump, 11, &m);
    if (dump) {
        std::fprintf(dump, ", %d, %d, %d, %d, 0x%04x", orbit, clock, net, network,
                     static_cast<unsigned>(net ? cssr_dump_mask_value(mask, m.n) & 0xFFFFu : 0u));
    }
    // A kind the message does not carry keeps its records, and its setter is not called below.
    if (orbit) clear_orbit(rtcm->nav);
    if (clock) clear_clock(rtcm->nav);
    for (int i = 0; i < m.n; ++i) {
        if (!mask[i]) continue;
        ssr_sat_t* r = record_of(rtcm, m, i);
        int iode = 0;
        // c0 starts as invalid so that the dump has a value when no clock is sent. v has no start
        // value and may be read only when orbit is set.
        double v[3], c0 = CSSR_INVALID;
        // Each satellite's orbit is followed directly by its own clock. With both, a GPS satellite
        // takes 49 + 15 = 64 bits and a Galileo satellite 66.
        if (orbit) p += read_orbit(rtcm, dec, m, i, p, r, network, true, &iode, v);
        if (clock) p += read_clock(rtcm, dec, m, i, p, r, network, true, &c0);
        if (!dump) continue;
        m.dump.sat(m.list[i]);
        if (orbit) {
            std::fprintf(dump, ", %d", iode);
            for (double x : v) {
                std::fputs(", ", dump);
                cssr_dump_value(dump, x, "");
            }
        } else {
            // Keeps the clock in its column by leaving the IODE and the three orbit components
            // empty.
            std::fputs(",,,,", dump);
        }
        std::fputs(", ", dump);
        cssr_dump_value(dump, c0, "\n");
    }
    // Has to run before both the setters and the combined_networks update below. A facility change
    // zeroes that mask as well, so a bit set earlier would be lost and the network would fall back
    // to the global sets.
    clear_cssr_bank_on_facility_change(dec->mask_facility);
    if (orbit) set_cssr_bank_orbit(rtcm->time, &rtcm->nav, network);
    if (clock) set_cssr_bank_clock(rtcm->time, &rtcm->nav, network);
    // Network 0 stands for the corrections valid everywhere and selects no network of its own.
    if (net && network >= 1) cssr_current_bank().combined_networks |= uint32_t{1} << (network - 1);
    return finish(rtcm, m, p);
}

}  // namespace korvane::clas
