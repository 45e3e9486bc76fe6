// Probe commands of the RTCM 3 encoder: one output block, filled command by command, and the
// frames gen_rtcm3 builds from it.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// The output block; it lives as long as the probe, as an engine's output block does.
rtcm_ctl_t* block() {
    static rtcm_ctl_t* rtcm = [] {
        auto* r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
        if (r == nullptr || !init_rtcm(r)) std::abort();
        return r;
    }();
    return rtcm;
}

bool numbers(const Args& a, size_t from, size_t n, double* out) {
    if (a.size() < from + n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!arg_double(a[from + i], &out[i])) return false;
    }
    return true;
}

// WEEK TOW STAID: clears the block (lock state included) and sets its epoch.
bool enc_reset(const Args& a, std::string& out) {
    double v[3];
    if (a.size() != 3 || !numbers(a, 0, 3, v)) return out = "bad arguments", false;
    rtcm_ctl_t* rtcm = block();
    free_rtcm(rtcm);
    std::memset(rtcm, 0, sizeof *rtcm);
    if (!init_rtcm(rtcm)) return out = "no memory", false;
    rtcm->time = gps_week_to_time(static_cast<int>(v[0]), v[1]);
    rtcm->staid = static_cast<int>(v[2]);
    out = "ok";
    return true;
}

// WEEK TOW: moves the epoch and empties the observations, keeping the lock state.
bool enc_epoch(const Args& a, std::string& out) {
    double v[2];
    if (a.size() != 2 || !numbers(a, 0, 2, v)) return out = "bad arguments", false;
    block()->time = gps_week_to_time(static_cast<int>(v[0]), v[1]);
    block()->obs.n = 0;
    out = "ok";
    return true;
}

// SAT then up to three signals of CODE P L D SNR LLI.
bool enc_obs(const Args& a, std::string& out) {
    rtcm_ctl_t* rtcm = block();
    int sat = 0;
    if (a.empty() || !arg_int(a[0], &sat) || (a.size() - 1) % 6 != 0 || a.size() > 19)
        return out = "bad arguments", false;
    if (rtcm->obs.n >= rtcm->obs.nmax) return out = "full", false;
    obs_record_t& r = rtcm->obs.data[rtcm->obs.n];
    r = obs_record_t{};
    r.sat = static_cast<uint8_t>(sat);
    r.time = rtcm->time;
    for (size_t f = 0; f * 6 + 1 < a.size(); ++f) {
        double v[5];
        if (!numbers(a, f * 6 + 2, 5, v)) return out = "bad arguments", false;
        r.code[f] = obs_code_from_text(a[f * 6 + 1].c_str(), nullptr);
        r.P[f] = v[0];
        r.L[f] = v[1];
        r.D[f] = static_cast<float>(v[2]);
        r.SNR[f] = static_cast<uint8_t>(v[3]);
        r.LLI[f] = static_cast<uint8_t>(v[4]);
    }
    ++rtcm->obs.n;
    out = "ok";
    return true;
}

// X Y Z HEIGHT SETUP ANTDES ANTSNO RECTYPE RECVER RECSNO (texts without blanks; '' is empty).
bool enc_station(const Args& a, std::string& out) {
    double v[5];
    if (a.size() != 10 || !numbers(a, 0, 5, v)) return out = "bad arguments", false;
    station_info_t& sta = block()->station;
    for (int i = 0; i < 3; ++i) sta.pos[i] = v[i];
    sta.hgt = v[3];
    sta.antsetup = static_cast<int>(v[4]);
    char* texts[5] = {sta.antdes, sta.antsno, sta.rectype, sta.recver, sta.recsno};
    for (int i = 0; i < 5; ++i) std::snprintf(texts[i], sizeof sta.antdes, "%s", a[5 + i].c_str());
    out = "ok";
    return true;
}

// SAT WEEK IODE IODC SVA SVH CODE FLAG TOES TOC(s of week) FIT A E I0 OMG0 OMG M0 DELN OMGD
// IDOT CRC CRS CUC CUS CIC CIS F0 F1 F2 TGD0 TGD1: stores the ephemeris and names it eph_sat.
bool enc_eph(const Args& a, std::string& out) {
    double v[31];
    if (a.size() != 31 || !numbers(a, 0, 31, v)) return out = "bad arguments", false;
    rtcm_ctl_t* rtcm = block();
    const int sat = static_cast<int>(v[0]);
    if (sat < 1 || sat > SAT_COUNT) return out = "bad satellite", false;
    broadcast_eph_t e{};
    e.sat = sat;
    e.week = static_cast<int>(v[1]);
    e.iode = static_cast<int>(v[2]);
    e.iodc = static_cast<int>(v[3]);
    e.sva = static_cast<int>(v[4]);
    e.svh = static_cast<int>(v[5]);
    e.code = static_cast<int>(v[6]);
    e.flag = static_cast<int>(v[7]);
    e.toes = v[8];
    e.toe = gps_week_to_time(e.week, e.toes);
    e.toc = gps_week_to_time(e.week, v[9]);
    e.fit = v[10];
    double* orbit[] = {&e.A,    &e.e,    &e.i0,  &e.OMG0, &e.omg,    &e.M0,    &e.deln,
                       &e.OMGd, &e.idot, &e.crc, &e.crs,  &e.cuc,    &e.cus,   &e.cic,
                       &e.cis,  &e.f0,   &e.f1,  &e.f2,   &e.tgd[0], &e.tgd[1]};
    for (int i = 0; i < 20; ++i) *orbit[i] = v[11 + i];
    rtcm->nav.eph[sat - 1] = e;
    rtcm->eph_sat = sat;
    out = "ok";
    return true;
}

// SAT IOD UDI REFD IODE IODCRC R A C DR DA DC C0 C1 C2 HRCLK URA, then CODE BIAS pairs: marks the
// satellite's SSR record updated (the same IOD and interval for every kind).
bool enc_ssr(const Args& a, std::string& out) {
    double v[17];
    if (a.size() < 17 || (a.size() - 17) % 2 != 0 || !numbers(a, 0, 17, v))
        return out = "bad arguments", false;
    const int sat = static_cast<int>(v[0]);
    if (sat < 1 || sat > SAT_COUNT) return out = "bad satellite", false;
    ssr_sat_t& s = block()->ssr[sat - 1];
    s = ssr_sat_t{};
    for (int k = 0; k < SSR_KINDS; ++k) {
        s.iod[k] = static_cast<int>(v[1]);
        s.udi[k] = v[2];
    }
    s.refd = static_cast<int>(v[3]);
    s.iode = static_cast<int>(v[4]);
    s.iodcrc = static_cast<int>(v[5]);
    for (int i = 0; i < 3; ++i) {
        s.deph[i] = v[6 + i];
        s.ddeph[i] = v[9 + i];
        s.dclk[i] = v[12 + i];
    }
    s.hrclk = v[15];
    s.ura = static_cast<int>(v[16]);
    for (size_t i = 17; i < a.size(); i += 2) {
        double bias = 0;
        const int code = obs_code_from_text(a[i].c_str(), nullptr);
        if (code == 0 || !arg_double(a[i + 1], &bias)) return out = "bad bias", false;
        s.cbias[code - 1] = static_cast<float>(bias);
    }
    s.update = 1;
    out = "ok";
    return true;
}

// TYPE SYNC: the frames in hex, or "refused".
bool enc_gen(const Args& a, std::string& out) {
    int type = 0, sync = 0;
    if (a.size() != 2 || !arg_int(a[0], &type) || !arg_int(a[1], &sync)) return out = "bad arguments", false;
    rtcm_ctl_t* rtcm = block();
    out = gen_rtcm3(rtcm, type, sync) ? to_hex(rtcm->frame_buf, rtcm->frame_bytes) : "refused";
    return true;
}

}  // namespace

const std::vector<Command>& rtcm_encode_commands() {
    static const std::vector<Command> commands = {
        {"rtcm3_enc_reset", "WEEK TOW STAID: a cleared output block at that epoch", enc_reset},
        {"rtcm3_enc_epoch", "WEEK TOW: a new epoch without observations, lock state kept", enc_epoch},
        {"rtcm3_enc_obs", "SAT [CODE P L D SNR LLI]x1-3: one observation record", enc_obs},
        {"rtcm3_enc_station", "X Y Z H SETUP ANTDES ANTSNO RECTYPE RECVER RECSNO: the station", enc_station},
        {"rtcm3_enc_eph",
         "SAT WEEK IODE IODC SVA SVH CODE FLAG TOES TOC FIT A E I0 OMG0 OMG M0 DELN OMGD IDOT "
         "CRC CRS CUC CUS CIC CIS F0 F1 F2 TGD0 TGD1: an ephemeris, named eph_sat",
         enc_eph},
        {"rtcm3_enc_ssr",
         "SAT IOD UDI REFD IODE IODCRC R A C DR DA DC C0 C1 C2 HRCLK URA [CODE BIAS]...: SSR", enc_ssr},
        {"rtcm3_gen", "TYPE SYNC: the frames of the message in hex, or refused", enc_gen},
    };
    return commands;
}

}  // namespace korvane::probe
