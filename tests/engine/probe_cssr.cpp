// Probe commands of the CLAS L6 input and of the test L6 encoder.
#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

#include "clas/src/cssr.h"
#include "clas/src/engine_state.h"
#include "clas/src/gnss_time.h"
#include "clas/src/rtcm.h"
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
bool cssr_feed(const Args& a, std::string& out) {
    std::vector<unsigned char> bytes;
    if (a.size() != 1 || !arg_hex(a[0], &bytes)) return out = "bad arguments", false;
    engine_state_reset();
    reset_cssr_channel(0);
    reset_cssr_channel(1);
    set_cssr_channel(0);
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    if (rtcm == nullptr || !init_rtcm(rtcm)) {
        std::free(rtcm);
        return out = "no memory", false;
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
    free_rtcm(rtcm);
    std::free(rtcm);
    return true;
}

// The test encoder's first L6 message of a mask subframe, in hex. Arguments: prn facility
// pattern epoch udi iod, then one "id:satmask:sigmask:flag[:cell,cell,...]" per block (hex).
bool l6_mask_frame(const Args& a, std::string& out) {
    int prn, facility, pattern;
    scenario::MaskSpec m;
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
    };
    return commands;
}

}  // namespace korvane::probe
