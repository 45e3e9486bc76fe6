// What the compact SSR tests share: a clean engine with a fixed clock, the test host of two
// correction channels, the engine trace captured in a file, and small stream builders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "tests/scenario/cssr_messages.h"
#include "tests/scenario/l6_encoder.h"
#include "tests/scenario/l6_host.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas::testing {

namespace sc = korvane::scenario;

inline constexpr int kWeek = 2400;
inline constexpr int kTow = 345600;  // Wednesday 00:00 of the week

inline int64_t fixed_clock_ms() { return (kGpsEpoch + int64_t{kWeek} * 604800 + kTow - 18) * 1000; }

class CssrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock_ms;
        char name[] = "/tmp/korvane-cssrXXXXXX";
        dir_ = mkdtemp(name);
        host_ = std::make_unique<sc::L6Host>(kWeek, gps_week_to_time(kWeek, kTow));
    }
    void TearDown() override {
        host_.reset();
        engine_state_reset();
        std::filesystem::remove_all(dir_);
    }
    void trace_to_file(int level) { trace_.emplace(level, dir_ / "trace"); }
    std::string trace_text() { return trace_->text(); }
    std::optional<testsupport::TraceCapture> trace_;
    int count_of(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    sc::L6Host& host() { return *host_; }
    rtcm_ctl_t& rtcm(int ch = 0) { return host_->rtcm(ch); }
    CssrChannel& chan(int ch = 0) { return cssr_channel_state(ch); }

    // L6 messages of a subframe carrying the messages, from PRN 193, facility 2.
    static std::vector<uint8_t> subframe(const std::vector<sc::CssrMessage>& messages, sc::L6Header h = {}) {
        auto bits = sc::pack_subframe(messages);
        EXPECT_TRUE(bits.has_value());
        return sc::l6_subframe(h, bits ? *bits : sc::BitWriter{});
    }
    // One L6 message whose data part is zero (the start of a subframe when start is set).
    static std::vector<uint8_t> frame(int prn, bool start, const sc::BitWriter& data = {},
                                      bool alert = false) {
        sc::L6Header h;
        h.prn = prn;
        h.subframe_start = start;
        h.alert = alert;
        return sc::l6_message(h, data);
    }

    // A GPS mask of the given PRNs with the signals 1C, 2W, 5X and no cell masks.
    static sc::MaskLayout gps_mask(int epoch, int iod, std::vector<int> prns, int mmi = 0) {
        sc::MaskLayout m;
        m.epoch = epoch;
        m.iod = iod;
        m.mmi = mmi;
        sc::GnssBlock b;
        b.gnss_id = 0;
        for (int prn : prns) b.sat_mask |= uint64_t{1} << (40 - prn);
        b.sig_mask = 0x8000 | 0x0020 | 0x0004;  // signals 0, 10, 12
        m.blocks.push_back(b);
        return m;
    }

    std::filesystem::path dir_;
    std::unique_ptr<sc::L6Host> host_;
};

inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace korvane::clas::testing
