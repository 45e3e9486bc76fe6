// The engine's correction-data readers on any file: IONEX maps, STEC grids, ISB and L2C
// tables and SBAS message logs all read the same input. Besides crashes, what they read must
// hold together: map grids match their counts, records stay within their stores, and every
// SBAS message read applies to a correction set without leaving its bounds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/codecs/sbas.h"
#include "clas/files/ionex.h"
#include "clas/files/isb.h"
#include "clas/files/stec.h"
#include "clas/models/frames.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace korvane::clas;

// An empty first byte means no directory has been made yet; static storage starts zeroed, so the
// first work_dir call sees that.
char g_dir[64];

const char* work_dir() {
    if (!g_dir[0]) {
        // mkdtemp replaces the X's in place, so the template is copied into the writable global,
        // which then holds the final path for every later input.
        std::snprintf(g_dir, sizeof g_dir, "%s", "/tmp/korvane-fuzz-corrXXXXXX");
        FUZZ_CHECK(mkdtemp(g_dir) != nullptr);
        // Runs once at process exit. The file goes first because rmdir only removes an empty
        // directory.
        std::atexit([] {
            std::remove((std::string(g_dir) + "/input.sbs").c_str());
            rmdir(g_dir);
        });
    }
    return g_dir;
}

void check_ionex(const char* path, nav_data_t* nav) {
    readtec(path, nav, 0);
    FUZZ_CHECK(nav->nt >= 0 && nav->nt <= nav->ntmax);
    const double pos[3] = {0.6, 2.4, 10.0}, azel[2] = {0.5, 0.7};
    for (int i = 0; i < nav->nt; i++) {
        FUZZ_CHECK(nav->tec[i].ndata[0] >= 2 && nav->tec[i].ndata[1] >= 2);
        double delay, var;
        iondelay(nav->tec[i].time, &nav->tec[i], pos, azel, 3, &delay, &var);
        // From the second map on, nt is at least 2, so the lookup by time has more than one map to
        // choose from.
        if (i > 0) iontec(nav->tec[i].time, nav, pos, azel, 1, &delay, &var);
    }
    nav_free(nav, 64);
}

void check_stec(const char* path, nav_data_t* nav) {
    stec_read(path, nav);
    FUZZ_CHECK(nav->nn >= 0 && nav->nn <= nav->nnmax);
    for (int i = 0; i < nav->nn; i++) {
        const stec_grid_point_t& p = nav->stec[i];
        FUZZ_CHECK(p.n >= 0 && p.n <= p.nmax);
        // A point without records has no data[0] to take the query's time and satellite from.
        if (p.n == 0) continue;
        // The query sits on the grid point itself, converted from degrees to radians (35 becomes
        // about 0.611), and uses its first record's time and satellite.
        const double pos[3] = {p.lat * 3.14159265358979323846 / 180.0, p.lon * 3.14159265358979323846 / 180.0,
                               0.0};
        const double azel[2] = {0.0, 0.5};
        double iono, rate, var;
        int slip;
        stec_ion(p.data[0].time, nav, p.data[0].sat, pos, azel, &iono, &rate, &var, &slip);
    }
    stec_free(nav);
}

void check_tables(const char* path, nav_data_t* nav) {
    FUZZ_CHECK(readisb(path, nav) == 1);
    FUZZ_CHECK(nav->isb_n >= 0 && nav->isb_n <= nav->isb_nmax);
    nav_receiver_t rov{}, base{};
    // The first and last entries supply the receiver names; with one entry both are the same. An
    // empty table would make the last index -1.
    if (nav->isb_n > 0) setisb(nav, nav->isb[0].rcv1, nav->isb[nav->isb_n - 1].rcv1, &rov, &base);
    // The same nav goes on to later readers, so the pointer and both counts are cleared together,
    // leaving no stale reference to the freed table.
    std::free(nav->isb);
    nav->isb = nullptr;
    nav->isb_n = nav->isb_nmax = 0;
    const int stat = readL2C(path, nav);
    FUZZ_CHECK(stat == 0 || stat == -1);
    FUZZ_CHECK(nav->l2c.n >= 0 && nav->l2c.n <= 100);
}

void check_sbas(const char* path, nav_data_t* nav) {
    sbas_msg_list_t list{};
    const int n = sbsreadmsg(path, 0, &list);
    FUZZ_CHECK(n == list.n && n <= list.nmax);
    // Formatting each message is exercised while its text is discarded; if the sink cannot be
    // opened, only the output step is skipped.
    FILE* sink = std::fopen("/dev/null", "w");
    for (int i = 0; i < n; i++) {
        const int type = sbsupdatecorr(&list.msgs[i], nav);
        FUZZ_CHECK(type >= -1 && type < 64);
        if (sink) sbsoutmsg(sink, &list.msgs[i]);
    }
    if (sink) std::fclose(sink);
    FUZZ_CHECK(nav->sbas_corr.nsat >= 0 && nav->sbas_corr.nsat <= SAT_COUNT);
    for (const sbas_iono_band_t& b : nav->sbas_iono) FUZZ_CHECK(b.nigp >= 0 && b.nigp <= 201);
    if (n > 0) {
        // The corrections are evaluated at the time of the last message in the file, after all
        // messages have been applied.
        const gnss_time_t t = gps_week_to_time(list.msgs[n - 1].week, list.msgs[n - 1].tow);
        double rs[6] = {}, dts[2] = {}, var = 0;
        // Satellite numbers start at 1, so SAT_COUNT itself is included.
        for (int sat = 1; sat <= SAT_COUNT; sat++) sbssatcorr(t, sat, nav, rs, dts, &var);
        const double pos[3] = {0.6, 2.4, 10.0}, azel[2] = {0.5, 0.7};
        double delay;
        sbsioncorr(t, nav, pos, azel, &delay, &var);
    }
    std::free(list.msgs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The ".sbs" name lets the SBAS log reader accept the file; the others take any name.
    const std::string input = std::string(work_dir()) + "/input.sbs";
    FILE* fp = std::fopen(input.c_str(), "wb");
    FUZZ_CHECK(fp != nullptr);
    // An empty input writes 0 bytes and passes, so the readers also meet an empty file.
    FUZZ_CHECK(std::fwrite(data, 1, size, fp) == size);
    // Closing flushes the buffered bytes before the readers open the file by path.
    std::fclose(fp);
    engine_state_reset();
    auto nav = std::make_unique<nav_data_t>();
    check_ionex(input.c_str(), nav.get());
    check_stec(input.c_str(), nav.get());
    check_tables(input.c_str(), nav.get());
    check_sbas(input.c_str(), nav.get());
    return 0;
}
