// A working directory of its own for engine contexts (the defaults file, profiles, grid, antenna
// and ocean-loading files are looked up relative to it) and rover frames from the engine's own
// RTCM 3 encoder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"
#include "clas/host/prtk_api.h"
#include "clas/host/prtk_context.h"
#include "tests/scenario/memory_fed_options.h"

namespace korvane::clas {

using Bytes = std::vector<uint8_t>;

class PrtkDirTest : public ::testing::Test {
  protected:
    PrtkDirTest() {
        char name[] = "/tmp/korvane-prtkXXXXXX";
        dir = mkdtemp(name);
        old_cwd = std::filesystem::current_path();
    }
    ~PrtkDirTest() override {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
    }
    void SetUp() override {
        std::filesystem::create_directories(dir / "work" / "data");
        std::filesystem::current_path(dir / "work");
        std::filesystem::copy_file(std::filesystem::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf",
                                   "data/prtk_defaults.conf",
                                   std::filesystem::copy_options::overwrite_existing);
        // The attached-file form of a grid definition: one grid point per line.
        write("grid.def",
              "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n"
              "1 1 35.00 139.00 0.0\n1 2 35.00 139.50 0.0\n1 3 35.50 139.00 0.0\n");
        write_profile("");
    }
    void TearDown() override {
        rtk_destroy(ctx);
        ctx = nullptr;
        g_process_rover_epoch_probe = nullptr;
    }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // The test profile: a grid file and whatever the test adds.
    static void write_profile(const std::string& extra) {
        write("clas_test.conf", "file-cssrgridfile  =grid.def\n" + extra);
    }
    // Options of a host that feeds the engine from memory, with the test profile.
    static rtk_opts_t memory_opts() { return scenario::memory_fed_options("clas_test.conf"); }
    app_ctx_t* create(const rtk_opts_t& o) {
        char err[256];
        ctx = rtk_create(&o, err, sizeof err);
        last_error = err;
        return ctx;
    }
    rtk_status_t status() const {
        rtk_status_t s{};
        EXPECT_EQ(rtk_get_status(ctx, &s), 0);
        return s;
    }
    // Polls `done` every 5 ms until it holds, for up to `limit` (ten seconds unless told).
    static bool eventually(const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    std::filesystem::path dir;
    std::filesystem::path old_cwd;
    app_ctx_t* ctx = nullptr;
    std::string last_error;
};

// MSM4 epochs and ephemerides of GPS satellites, one second apart from the current time.
class RoverFrames {
  public:
    RoverFrames() : rtcm_(static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)))) {
        EXPECT_EQ(init_rtcm(rtcm_), 1);
        start_ = utc_to_gpst(time_now());
    }
    ~RoverFrames() {
        free_rtcm(rtcm_);
        std::free(rtcm_);
    }
    RoverFrames(const RoverFrames&) = delete;
    RoverFrames& operator=(const RoverFrames&) = delete;

    // Epoch k with the given GPS PRNs on L1 C/A.
    Bytes epoch(int k, const std::vector<int>& prns = {3, 7, 12, 21, 30}) {
        rtcm_->time = time_add_seconds(start_, k);
        rtcm_->obs.n = 0;
        for (int prn : prns) {
            obs_record_t& r = rtcm_->obs.data[rtcm_->obs.n++];
            r = obs_record_t{};
            r.time = rtcm_->time;
            r.sat = static_cast<uint8_t>(sat_index_from_prn(SYS_GPS, prn));
            r.code[0] = obs_code_from_text("1C", nullptr);
            r.P[0] = 2.1e7 + 1000.0 * prn + k;
            r.L[0] = r.P[0] / 0.19029367279836487;
            r.SNR[0] = 45 * 4;
        }
        EXPECT_EQ(gen_rtcm3(rtcm_, 1074, 0), 1);
        return Bytes(rtcm_->frame_buf, rtcm_->frame_buf + rtcm_->frame_bytes);
    }
    // A GPS ephemeris (message 1019).
    Bytes ephemeris(int prn) {
        const int sat = sat_index_from_prn(SYS_GPS, prn);
        int week = 0;
        time_to_gps_week(start_, &week);
        broadcast_eph_t& e = rtcm_->nav.eph[sat - 1];
        e = broadcast_eph_t{};
        e.sat = sat;
        e.iode = 77;
        e.iodc = 333;
        e.week = week;
        e.toes = 302400.0;
        e.toe = gps_week_to_time(week, e.toes);
        e.toc = e.toe;
        e.A = 5153.6 * 5153.6;
        e.e = 0.0123;
        e.i0 = 0.97;
        rtcm_->eph_sat = sat;
        EXPECT_EQ(gen_rtcm3(rtcm_, 1019, 0), 1);
        return Bytes(rtcm_->frame_buf, rtcm_->frame_buf + rtcm_->frame_bytes);
    }

  private:
    rtcm_ctl_t* rtcm_;
    gnss_time_t start_{};
};

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace korvane::clas
