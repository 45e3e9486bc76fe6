/*
 * Reads RINEX files into observation, navigation and clock tables, either whole or one message at
 * a time. For whole files readrnxt expands the path, readrnxfile uncompresses and opens each file,
 * and readrnxfp reads the header and lets its type letter choose the body reader. The streaming
 * side keeps its state in a rinex_ctl_t: init_rnxctr comes first, then open_rnxctr on the header,
 * then input_rnxctr until it returns -2, and free_rnxctr at the end. Both sides share the same
 * header and epoch readers.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/paths.h"
#include "clas/base/record_storage.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/files/rinex_read.h"
#include "clas/streams/external_program.h"

namespace korvane::clas {

namespace {

constexpr int kMaxFiles = 1024;
constexpr int kObsFirst = 262144;  // first room of an observation set; it doubles from there
constexpr int kMaxReceiver = 64;

// Path buffers for expath. Entries start null, so after a failed allocation the destructor can
// pass the whole array to free; callers must test ok before using files.
struct PathList {
    char* files[kMaxFiles] = {};
    bool ok = true;
    PathList() {
        for (auto& f : files) {
            if (!(f = static_cast<char*>(std::malloc(kPathSize)))) {
                ok = false;
                return;
            }
        }
    }
    ~PathList() {
        for (auto* f : files) std::free(f);
    }
};

// Returns 1 when records were stored, 0 when none were and -1 when the set could not grow.
int readrnxobs(FILE* fp, gnss_time_t ts, gnss_time_t te, double tint, const char* opt, int rcv, double ver,
               int tsys, const rinex_obs_types_t tobs, obs_set_t* obs) {
    if (!obs || rcv > kMaxReceiver) return 0;
    trace_log(4, "readrnxobs: rcv=%d ver=%.2f tsys=%d\n", rcv, ver, tsys);
    auto* data = static_cast<obs_record_t*>(std::malloc(sizeof(obs_record_t) * RNX_EPOCH_RECORDS));
    if (!data) return 0;
    // Loss-of-lock flags wait here per satellite and frequency until an epoch is used. With 1 s
    // data and tint 30, a slip at second 12 thus shows on the record of second 30 and is then
    // cleared.
    uint8_t slips[SAT_COUNT][FREQ_SLOTS] = {};
    int stat = 0, n, flag = 0;
    while ((n = read_obs_epoch(fp, opt, ver, tobs, &flag, data)) >= 0 && stat >= 0) {
        if (n == 0) continue;
        for (int i = 0; i < n; i++) {
            // Converted first, so that the window test and the stored record both use GPS time.
            if (tsys == RNX_TSYS_UTC) data[i].time = utc_to_gpst(data[i].time);
            for (int j = 0; j < FREQ_SLOTS; j++) {
                if (data[i].LLI[j] & 1) slips[data[i].sat - 1][j] = 1;
            }
        }
        // A slip seen in a skipped epoch shows on the satellite's next used one.
        if (!time_in_window(data[0].time, ts, te, tint)) continue;
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < FREQ_SLOTS; j++) {
                if (slips[data[i].sat - 1][j]) data[i].LLI[j] |= 1;
                slips[data[i].sat - 1][j] = 0;
            }
            data[i].rcv = static_cast<uint8_t>(rcv);
            if (addobsdata(obs, &data[i]) < 0) {
                stat = -1;
                break;
            }
            stat = 1;
        }
    }
    trace_log(4, "readrnxobs: nobs=%d stat=%d\n", obs->n, stat);
    std::free(data);
    return stat;
}

// Empties the texts and numbers of sta before a file is read. phase_shift is left alone: it owns a
// heap block, and zeroing its pointer would lose it.
void clear_station(station_info_t* sta) {
    sta->name[0] = sta->marker[0] = sta->antdes[0] = sta->antsno[0] = '\0';
    sta->rectype[0] = sta->recver[0] = sta->recsno[0] = '\0';
    sta->antsetup = sta->itrf = sta->delta_type = 0;
    for (int i = 0; i < 3; i++) sta->pos[i] = sta->del[i] = 0.0;
    sta->hgt = 0.0;
}

}  // namespace

// Appends a copy of data. Room goes from 0 to 262144 records, then 524288 and so on. When it
// cannot grow, the whole set is freed and emptied, so records stored before are gone too once this
// returns -1.
int addobsdata(obs_set_t* obs, const obs_record_t* data) {
    if (obs->n >= obs->nmax) {
        // Doubling stops short of the int range: a set that large cannot grow.
        const int want = obs->nmax <= 0 ? kObsFirst : obs->nmax <= INT_MAX / 2 ? obs->nmax * 2 : -1;
        auto* p = want > 0 ? static_cast<obs_record_t*>(
                                 std::realloc(obs->data, sizeof(obs_record_t) * static_cast<size_t>(want)))
                           : nullptr;
        if (!p) {
            trace_log(1, "addobsdata: memalloc error n=%dx%d\n", static_cast<int>(sizeof(obs_record_t)),
                      want);
            // A failed realloc leaves the old block allocated, so it has to be freed here.
            std::free(obs->data);
            obs->data = nullptr;
            obs->n = obs->nmax = 0;
            return -1;
        }
        obs->data = p;
        obs->nmax = want;
    }
    obs->data[obs->n++] = *data;
    return 1;
}

// flag 1 accepts clock files only, and any other flag leaves them out. index is the receiver
// number for observations and the file number for clocks.
int readrnxfp(FILE* fp, gnss_time_t ts, gnss_time_t te, double tint, const char* opt, int flag, int index,
              char* type, obs_set_t* obs, nav_data_t* nav, station_info_t* sta) {
    trace_log(3, "readrnxfp: flag=%d index=%d\n", flag, index);
    rinex_obs_types_t tobs = {};
    double ver;
    int sys, tsys;
    if (!readrnxh(fp, &ver, type, &sys, &tsys, tobs, nav, sta)) return 0;
    if (flag == 1) return *type == 'C' ? readrnxclk(fp, opt, index, nav) : 0;
    switch (*type) {
        case 'O':
            return readrnxobs(fp, ts, te, tint, opt, index, ver, tsys, tobs, obs);
        case 'N':
            return readrnxnav(fp, opt, ver, sys, nav);
        case 'G':
            return readrnxnav(fp, opt, ver, SYS_GLO, nav);
        case 'H':
            return readrnxnav(fp, opt, ver, SYS_SBAS, nav);
        case 'L':
            return readrnxnav(fp, opt, ver, SYS_GAL, nav);
        case 'J':
            return readrnxnav(fp, opt, ver, SYS_QZS, nav);
        case 'C':
            return 0;
        default:
            trace_log(2, "unsupported rinex type ver=%.2f type=%c\n", ver, *type);
            return 0;
    }
}

int readrnxfile(const char* file, gnss_time_t ts, gnss_time_t te, double tint, const char* opt, int flag,
                int index, char* type, obs_set_t* obs, nav_data_t* nav, station_info_t* sta) {
    trace_log(3, "readrnxfile: file=%s flag=%d index=%d\n", file, flag, index);
    // Cleared for each file, so after several files sta describes the last one.
    if (sta) clear_station(sta);
    char tmpfile[kPathSize];
    // Negative means failure, 0 a plain file, and a positive value that tmpfile names an
    // uncompressed copy, which every way out from here on must remove.
    const int cstat = uncompress(file, tmpfile);
    if (cstat < 0) {
        trace_log(2, "rinex file uncompact error: %s\n", file);
        return 0;
    }
    const char* name = cstat ? tmpfile : file;
    FILE* fp = open_setting_file(name, kDataFileMax);
    if (!fp) {
        trace_log(2, "rinex file open error: %s\n", name);
        if (cstat) uncompress_remove(tmpfile);
        return 0;
    }
    const int stat = readrnxfp(fp, ts, te, tint, opt, flag, index, type, obs, nav, sta);
    std::fclose(fp);
    if (cstat) uncompress_remove(tmpfile);
    return stat;
}

int readrnxt(const char* file, int rcv, gnss_time_t ts, gnss_time_t te, double tint, const char* opt,
             obs_set_t* obs, nav_data_t* nav, station_info_t* sta) {
    trace_log(3, "readrnxt: file=%s rcv=%d\n", file, rcv);
    char type = ' ';
    // An empty name reads standard input as receiver 1, whatever rcv says.
    if (!*file) return readrnxfp(stdin, ts, te, tint, opt, 0, 1, &type, obs, nav, sta);
    PathList list;
    if (!list.ok) return -1;
    const int n = expath(file, list.files, kMaxFiles);
    if (n <= 0) return 0;
    int stat = 0;
    for (int i = 0; i < n && stat >= 0; i++) {
        stat = readrnxfile(list.files[i], ts, te, tint, opt, 0, rcv, &type, obs, nav, sta);
    }
    if (type == 'O' && sta && !*sta->name) {
        // The station name defaults to the first four characters of the file name.
        const char* base = file;
        for (const char* p = file; *p; p++) {
            if (*p == '/' || *p == '\\') base = p + 1;
        }
        // A path such as /data/ABCD3480.26O gives ABCD.
        rinex_field_text(sta->name, base, 4);
    }
    return stat;
}

int readrnx(const char* file, int rcv, const char* opt, obs_set_t* obs, nav_data_t* nav,
            station_info_t* sta) {
    trace_log(3, "readrnx : file=%s rcv=%d\n", file, rcv);
    const gnss_time_t t0{};
    return readrnxt(file, rcv, t0, t0, 0.0, opt, obs, nav, sta);
}

int readrnxc(const char* file, nav_data_t* nav) {
    trace_log(3, "readrnxc: file=%s\n", file);
    PathList list;
    if (!list.ok) return 0;
    const int n = expath(file, list.files, kMaxFiles);
    const gnss_time_t t0{};
    char type = ' ';
    for (int i = 0; i < n; i++) {
        // With flag 1 a file that is not a clock file gives 0, which ends the reading before
        // combpclk runs.
        if (readrnxfile(list.files[i], t0, t0, 0.0, "", 1, i, &type, nullptr, nav, nullptr) == 0) return 0;
    }
    return combpclk(nav);
}

// id needs four bytes. Numbers are padded with a blank and QZSS counts from 193: GPS PRN 5 gives
// "G 5", QZSS PRN 193 gives "J 1". For other systems the result is 0 and id is left as it was.
int rinex_sat_id(int sat, char* id) {
    int prn = 0;
    switch (sat_system_of(sat, &prn)) {
        case SYS_GPS:
            text_print(id, 4, "G%2d", prn);
            return 1;
        case SYS_GAL:
            text_print(id, 4, "E%2d", prn);
            return 1;
        case SYS_QZS:
            text_print(id, 4, "J%2d", prn - 192);
            return 1;
        default:
            return 0;
    }
}

// ---- Streaming ----

int init_rnxctr(rinex_ctl_t* rnx) {
    trace_log(3, "init_rnxctr:\n");
    // Overwrites any pointers held, so a control in use must go through free_rnxctr first.
    std::memset(rnx, 0, sizeof *rnx);
    rnx->obs.data = static_cast<obs_record_t*>(std::calloc(RNX_EPOCH_RECORDS, sizeof(obs_record_t)));
    rnx->nav.eph = static_cast<broadcast_eph_t*>(std::calloc(SAT_COUNT, sizeof(broadcast_eph_t)));
    if (!rnx->obs.data || !rnx->nav.eph) {
        free_rnxctr(rnx);
        return 0;
    }
    rnx->obs.nmax = RNX_EPOCH_RECORDS;
    // The table counts as full from the start because input_rnxctr files each ephemeris by
    // satellite number; issue numbers of -1 mark the slots still empty.
    rnx->nav.n = rnx->nav.nmax = SAT_COUNT;
    for (int i = 0; i < SAT_COUNT; i++) rnx->nav.eph[i].iode = rnx->nav.eph[i].iodc = -1;
    return 1;
}

void free_rnxctr(rinex_ctl_t* rnx) {
    trace_log(3, "free_rnxctr:\n");
    free_obs_nav(&rnx->obs, &rnx->nav);
}

int open_rnxctr(rinex_ctl_t* rnx, FILE* fp) {
    trace_log(3, "open_rnxctr:\n");
    rinex_obs_types_t tobs = {};
    double ver;
    char type;
    int sys, tsys;
    if (!readrnxh(fp, &ver, &type, &sys, &tsys, tobs, &rnx->nav, &rnx->sta)) {
        trace_log(2, "open_rnxctr: rinex header read error\n");
        return 0;
    }
    // strchr also matches the terminating null, so a zero type has to be tested first.
    if (!type || !std::strchr("ONGLJHC", type)) {
        trace_log(2, "open_rnxctr: not supported rinex type type=%c\n", type);
        return 0;
    }
    // The reading state is set only once the header is accepted; nav and sta may already hold
    // values from a rejected one.
    rnx->ver = ver;
    rnx->type = type;
    rnx->sys = sys;
    rnx->tsys = tsys;
    std::memcpy(rnx->tobs, tobs, sizeof tobs);
    rnx->ephsat = 0;
    return 1;
}

// Returns 1 for an epoch of observations, 2 for an ephemeris, 0 when there is nothing to use and
// -2 when the body reader returns a negative value.
int input_rnxctr(rinex_ctl_t* rnx, FILE* fp) {
    trace_log(4, "input_rnxctr:\n");
    if (rnx->type == 'O') {
        int flag = 0;
        const int n = read_obs_epoch(fp, rnx->opt, rnx->ver, rnx->tobs, &flag, rnx->obs.data);
        if (n <= 0) {
            rnx->obs.n = 0;
            return n < 0 ? -2 : 0;
        }
        rnx->obs.n = n;
        rnx->time = rnx->obs.data[0].time;
        return 1;
    }
    int sys;
    switch (rnx->type) {
        case 'N':
            sys = rnx->sys;
            break;  // version 2 records carry no system letter
        case 'G':
            sys = SYS_GLO;
            break;
        case 'H':
            sys = SYS_SBAS;
            break;
        case 'L':
            sys = SYS_GAL;
            break;
        case 'J':
            sys = SYS_QZS;
            break;
        default:
            return 0;
    }
    broadcast_eph_t eph{};
    glonass_eph_t geph{};
    sbas_eph_t seph{};
    int type = 0;
    const int stat = readrnxnavb(fp, rnx->opt, rnx->ver, sys, &type, &eph, &geph, &seph);
    if (stat <= 0) return stat < 0 ? -2 : 0;
    // Only records of type 0 are kept; others are read past and give 0. The range check protects
    // the index into nav.eph.
    if (type != 0 || eph.sat < 1 || eph.sat > SAT_COUNT) return 0;
    // A newly read ephemeris replaces the satellite's old one, and ephsat tells the caller which
    // satellite it was.
    rnx->nav.eph[eph.sat - 1] = eph;
    rnx->time = eph.ttr;
    rnx->ephsat = eph.sat;
    return 2;
}

}  // namespace korvane::clas
