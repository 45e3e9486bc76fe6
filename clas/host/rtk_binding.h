// The desktop side's handle on one engine context: the engine's records in the host's own types,
// the option texts owned for the engine, and failures as error values with short fixed texts.
//
// Locking: Start, Stop and Destroy hold the engine's lock exclusively for the whole engine call;
// Status, Satellites and the feeds hold it shared across their engine call. So Destroy waits for
// any call under way and can never free the context beneath it, while the polling and feeding
// calls still run beside each other (the engine's own mutex orders them against its worker).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "clas/host/prtk_api.h"
#include "internal/base/error.h"

namespace korvane::clas::rtk {

// The creation options; the fields bear the names of rtk_opts_t and stand in its order. Empty
// texts are absent.
struct Opts {
    std::string conf_path;
    std::string rov_path;
    std::string corr_path;
    std::array<std::string, 2> out_path;
    std::int64_t rov_strtype = 0;
    std::int64_t corr_strtype = 0;
    std::array<std::int64_t, 2> out_strtype{};
    std::int64_t rov_format = 0;
    std::int64_t trace_level = 0;
    std::int64_t cycle_ms = 0;
    std::int64_t l6week_set = 0;
    std::int64_t l6week = 0;
    std::int64_t test_l6 = 0;
    std::int64_t test_maxwait_sec = 0;
    std::int64_t test_progress_sec = 0;
    std::int64_t test_preheat_sec = 0;
    std::int64_t l6_diag_topn = 0;
    std::int64_t lock_prn = 0;
    std::string corrdump_path;
    std::int64_t capture_only = 0;
    std::array<double, 3> test_llh{};
    std::int64_t test_llh_set = 0;
    std::string outrtcm3_path;
    std::int64_t vrs_pos = 0;
    std::array<double, 3> known_pos{};
    std::int64_t reset_cssr_sec = 0;
    std::int64_t reset_rtk_sec = 0;
};

struct Status {
    bool Running = false;
    std::int64_t State = 0;
    std::uint64_t RovBytes = 0, CorrBytes = 0, Epochs = 0, Sols = 0;
    std::int64_t SolStat = 0, SolNs = 0, SolNobs = 0;
    float SolRatio = 0, SolAge = 0;
    std::int64_t Week = 0;
    double Tow = 0, EpochGPST = 0;
    std::array<double, 3> RR{};   // ECEF m
    std::array<double, 3> LLH{};  // degrees, degrees, m
    double BaselineM = 0, Hacc = 0, Vacc = 0, Pdop = 0, Speed = 0, Head = 0;
    std::string Note{};  // why the mode has no solution of its kind yet; empty otherwise

    std::string StateString() const;
    std::string QualityString() const;
};

struct Signal {
    std::string Code;
    std::string Band;
    double SNR = 0;  // dB-Hz
    bool Used = false;
};

struct Satellite {
    std::string ID;
    std::string System;
    std::int64_t PRN = 0;
    double Elevation = 0, Azimuth = 0;  // degrees
    bool Used = false;
    std::vector<Signal> Signals;
};

// The engine's defaults: its profile, stream types, rover format and cycle; everything else zero.
Opts Default();

// The record conversions the operations use, open for tests of their edge cases.
Status convertStatus(const rtk_status_t& s);
std::vector<Satellite> convertSatellites(std::span<const rtk_sat_t> rows);

// Engine-side copies of the option texts, freed with the list.
struct CStrings {
    std::vector<char*> list;
    CStrings() = default;
    CStrings(CStrings&& o) noexcept : list(std::move(o.list)) { o.list.clear(); }
    CStrings& operator=(CStrings&& o) noexcept;
    ~CStrings() { free(); }
    void free();
};
// The engine record of `o`: every non-empty text a new copy owned by `owned`, empty texts null,
// integers narrowed to 32 bits.
rtk_opts_t cOpts(const Opts& o, CStrings& owned);

class Engine {
  public:
    // "rtk_create failed: <the engine's reason>" when the engine refuses; nothing stays allocated.
    static base::Result<std::unique_ptr<Engine>> Create(const Opts& o);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // What rtk_create left in its message buffer although it succeeded (an output it could not
    // open), or empty.
    const std::string& CreateWarning() const { return warning_; }

    base::Status Start();  // "engine already destroyed", "rtk_start failed"
    void Stop();
    void Destroy();  // a second call does nothing
    base::Result<rtk::Status> Status();
    base::Result<std::vector<Satellite>> Satellites();
    // Bytes the engine took: fewer than given when its ring is full.
    base::Result<int> FeedRov(std::span<const std::uint8_t> data);
    base::Result<int> FeedCorr(std::span<const std::uint8_t> data);

  private:
    Engine(app_ctx_t* ctx, CStrings strs, std::string warning);
    base::Result<int> feed(std::span<const std::uint8_t> data, bool correction);

    std::shared_mutex mu_;
    app_ctx_t* ctx_;
    CStrings cStrs_;
    std::string warning_;
};

}  // namespace korvane::clas::rtk
