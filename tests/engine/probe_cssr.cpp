// Probe commands of the CLAS L6 input and of the test L6 encoder.
#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr.h"
#include "tests/engine/probe.h"
#include "tests/scenario/cssr_messages.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

constexpr int kWeek = 2400;

// Feeds L6 bytes to channel 0 of a fresh engine as the host does (decoder drained before every
// byte and at the end): "mask_decoded iod hour_base week tow l6_prn l6_facility l6_pattern |"
// then "id:satmask:sigmask:flag" of every GNSS id with satellites, "|", the cell masks in list
// order.
// A fresh engine fed with the L6 bytes on channel 0 as the host feeds them (decoder drained
// before every byte and at the end); null when out of memory. free_fed releases it.
rtcm_ctl_t* feed_fresh(const std::vector<unsigned char>& bytes) {
    engine_state_reset();
    reset_cssr_channel(0);
    reset_cssr_channel(1);
    set_cssr_channel(0);
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    if (rtcm == nullptr || !init_rtcm(rtcm)) {
        std::free(rtcm);
        return nullptr;
    }
    for (int k = 0; k < CSSR_SUBTYPES; ++k) rtcm->week[k] = kWeek;
    uint8_t frame = 0;
    auto drain = [&] {
        while (cssr_decode_message(rtcm, &frame, nullptr) >= 1) {
        }
    };
    for (unsigned char b : bytes) {
        drain();
        input_cssr(rtcm, b, &frame, nullptr);
    }
    drain();
    return rtcm;
}

void free_fed(rtcm_ctl_t* rtcm) {
    free_rtcm(rtcm);
    std::free(rtcm);
}

// Feeds L6 bytes to channel 0 of a fresh engine: "mask_decoded iod hour_base week tow l6_prn
// l6_facility l6_pattern |" then "id:satmask:sigmask:flag" of every GNSS id with satellites, "|",
// the cell masks in list order.
bool cssr_feed(const Args& a, std::string& out) {
    std::vector<unsigned char> bytes;
    if (a.size() != 1 || !arg_hex(a[0], &bytes)) return out = "bad arguments", false;
    rtcm_ctl_t* rtcm = feed_fresh(bytes);
    if (!rtcm) return out = "no memory", false;
    const CssrChannel& c = cssr_channel_state(0);
    int week = 0;
    const double tow = time_to_gps_week(rtcm->time, &week);
    out = fmt::format("{} {} {} {} {:.0f} {} {} {} |", c.mask_decoded, c.decoder.iod, rtcm->hour_base, week,
                      tow, c.l6_prn, c.l6_facility, c.l6_pattern);
    for (int id = 0; id < CSSR_GNSS_IDS; ++id) {
        if (c.decoder.sat_mask[id] == 0) continue;
        out += fmt::format(" {}:{:010x}:{:04x}:{}", id, c.decoder.sat_mask[id], c.decoder.sig_mask[id],
                           c.decoder.cell_flag[id]);
    }
    out += " |";
    for (int i = 0; i < c.nsat; ++i) out += fmt::format(" {:04x}", c.decoder.cell_mask[i]);
    free_fed(rtcm);
    return true;
}

// Feeds L6 bytes like cssr_feed and gives the SSR records of the listed satellites with engine
// numbers, each " id:prn:iode:radial,along,cross:c0:ura:" and its biases in signal order
// "cbias/pbias/disc,...", then "|" and the satellites in the bank's global orbit, clock and bias
// slots at the message time.
bool cssr_ssr(const Args& a, std::string& out) {
    std::vector<unsigned char> bytes;
    if (a.size() != 1 || !arg_hex(a[0], &bytes)) return out = "bad arguments", false;
    rtcm_ctl_t* rtcm = feed_fresh(bytes);
    if (!rtcm) return out = "no memory", false;
    const CssrChannel& c = cssr_channel_state(0);
    out.clear();
    int in_orbit = 0, in_clock = 0, in_bias = 0;
    const cssr_orbit_slot_t* os = get_close_orbit_correction(rtcm->time, 0);
    const cssr_clock_slot_t* cs = get_close_clock_correction(rtcm->time, rtcm->time, 0);
    const cssr_bias_slot_t* bs = get_close_pbias_correction(rtcm->time, 0);
    for (int i = 0; i < c.nsat; ++i) {
        const int sat = c.sats[i].sat;
        if (sat == 0) continue;
        const ssr_sat_t& r = rtcm->nav.ssr[sat - 1];
        out += fmt::format(" {}:{}:{}:{:.6f},{:.6f},{:.6f}:{:.6f}:{}:", c.sats[i].gnss_id, c.sats[i].prn,
                           r.iode, r.deph[0], r.deph[1], r.deph[2], r.dclk[0], r.ura);
        for (int j = 0; j < r.nsig; ++j) {
            const int oc = r.sig_codes[j];
            out += fmt::format("{}{:.6f}/{:.6f}/{}", j ? "," : "", r.cbias[oc - 1], r.pbias[oc - 1],
                               r.disc[oc - 1]);
        }
        in_orbit += os && os->sat[sat - 1] == sat;
        in_clock += cs && cs->sat[sat - 1] == sat;
        in_bias += bs && bs->sat[sat - 1] == sat;
    }
    out += fmt::format(" | {} {} {}", in_orbit, in_clock, in_bias);
    free_fed(rtcm);
    return true;
}

// The test encoder's first L6 message of a mask subframe, in hex. Arguments: prn facility
// pattern epoch udi iod, then one "id:satmask:sigmask:flag[:cell,cell,...]" per block (hex).
bool l6_mask_frame(const Args& a, std::string& out) {
    int prn, facility, pattern;
    scenario::MaskLayout m;
    if (a.size() < 6 || !arg_int(a[0], &prn) || !arg_int(a[1], &facility) || !arg_int(a[2], &pattern) ||
        !arg_int(a[3], &m.epoch) || !arg_int(a[4], &m.udi) || !arg_int(a[5], &m.iod)) {
        return out = "bad arguments", false;
    }
    for (size_t i = 6; i < a.size(); ++i) {
        std::istringstream in(a[i]);
        std::string field;
        std::vector<std::string> parts;
        while (std::getline(in, field, ':')) parts.push_back(field);
        if (parts.size() < 4) return out = "bad block", false;
        scenario::GnssBlock b;
        b.gnss_id = std::stoi(parts[0]);
        b.sat_mask = std::stoull(parts[1], nullptr, 16);
        b.sig_mask = static_cast<uint16_t>(std::stoul(parts[2], nullptr, 16));
        b.cell_flag = parts[3] == "1";
        if (parts.size() > 4) {
            std::istringstream cells(parts[4]);
            while (std::getline(cells, field, ','))
                b.cells.push_back(static_cast<uint16_t>(std::stoul(field, nullptr, 16)));
        }
        m.blocks.push_back(b);
    }
    scenario::L6Header h;
    h.prn = prn;
    h.facility = facility;
    h.pattern = pattern;
    auto bits = scenario::pack_subframe({scenario::build_mask(m)});
    if (!bits) return out = "does not fit", false;
    const std::vector<uint8_t> b = scenario::l6_subframe(h, *bits);
    out = to_hex(b.data(), scenario::kL6MessageBytes);
    return true;
}

}  // namespace

const std::vector<Command>& cssr_commands() {
    static const std::vector<Command> commands = {
        {"cssr_feed", "<hex L6 bytes>", cssr_feed},
        {"l6_mask_frame", "<prn> <facility> <pattern> <epoch> <udi> <iod> <id:sat:sig:flag[:cells]>...",
         l6_mask_frame},
        {"cssr_ssr", "<hex L6 bytes>", cssr_ssr},
    };
    return commands;
}

}  // namespace korvane::probe
