// Shared set-up of the stream tests: an injected wall clock and millisecond tick, a private
// folder for the files, and the trace captured into a file there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clas/src/engine_state.h"
#include "clas/src/gnss_time.h"
#include "clas/src/trace.h"

namespace korvane::clas::stream_test {

namespace fs = std::filesystem;

inline int64_t g_clock_ms = 0;
inline uint32_t g_tick = 0;
inline int64_t fake_clock() { return g_clock_ms; }
inline uint32_t fake_tick() { return g_tick; }

// UTC wall clock at a calendar time.
inline void set_clock(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    gnss_time_t t = calendar_to_time(ep);
    g_clock_ms = t.time * 1000 + static_cast<int64_t>(t.sec * 1000.0);
}
// The wall clock such that the GPS time reads this calendar time.
inline void set_gps_clock(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    gnss_time_t t = gpst_to_utc(calendar_to_time(ep));
    g_clock_ms = t.time * 1000 + static_cast<int64_t>(t.sec * 1000.0 + 0.5);
}
// Moves both the clock and the tick on.
inline void advance_ms(int ms) {
    g_clock_ms += ms;
    g_tick += static_cast<uint32_t>(ms);
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class StreamFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        engine_state().time.clock_ms = fake_clock;
        engine_state().time.tick_ms = fake_tick;
        g_tick = 1000000;
        set_clock(2024, 3, 5, 13, 47, 9);
        std::string name = (fs::temp_directory_path() / "korvane-streamXXXXXX").string();
        dir_ = mkdtemp(name.data());
    }
    void TearDown() override {
        engine_state_reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Starts the trace at level into the test folder; trace_text() closes it and reads it.
    void start_trace(int level) {
        trace_open((dir_ / "trace.log").c_str());
        trace_level_set(level);
    }
    std::string trace_text() {
        trace_close();
        return read_text(dir_ / "trace.log");
    }
    fs::path dir_;
};

}  // namespace korvane::clas::stream_test
