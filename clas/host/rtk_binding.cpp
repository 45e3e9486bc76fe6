/*
 * Turns host options into the engine's C record, runs one context made from it and copies what the
 * engine reports back into host types. Create calls cOpts, whose text copies move into the Engine
 * beside the context pointer and are freed after the context. From then on a non-null ctx_, read
 * under mu_, is the sign of a live engine: without it Start, Status, Satellites and both feeds
 * return an error, while Stop and Destroy do nothing. Records are filled in local buffers and then
 * converted, so the results handed out hold copies.
 */
#include "clas/host/rtk_binding.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvane::clas::rtk {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr int kErrorBufferBytes = 256;

// The characters of a fixed field up to its first NUL, all of them when it has none.
template <std::size_t N>
std::string fixedText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

base::Error destroyedError() { return base::Error("engine already destroyed"); }

}  // namespace

std::string Status::StateString() const {
    // Clamping keeps a wide value out of range for the lookup: 2^40 becomes INT_MAX, where a plain
    // cast would keep its low 32 bits, 0, the state of an engine not yet started.
    return rtk_state_str(static_cast<int>(std::clamp<std::int64_t>(State, INT_MIN, INT_MAX)));
}

std::string Status::QualityString() const {
    return rtk_quality_str(static_cast<int>(std::clamp<std::int64_t>(SolStat, INT_MIN, INT_MAX)));
}

Opts Default() {
    rtk_opts_t d;
    rtk_opts_default(&d);
    Opts o;
    // A std::string must not be built from a null pointer, so a missing profile leaves conf_path
    // empty.
    if (d.conf_path) o.conf_path = d.conf_path;
    o.rov_strtype = d.rov_strtype;
    o.corr_strtype = d.corr_strtype;
    o.out_strtype = {d.out_strtype[0], d.out_strtype[1]};
    o.rov_format = d.rov_format;
    o.cycle_ms = d.cycle_ms;
    return o;
}

Status convertStatus(const rtk_status_t& s) {
    Status o;
    o.Running = s.running != 0;
    o.State = s.state;
    o.RovBytes = s.rov_bytes;
    o.CorrBytes = s.corr_bytes;
    o.Epochs = s.epochs;
    o.Sols = s.sols;
    o.SolStat = s.sol_stat;
    o.SolNs = s.sol_ns;
    o.SolNobs = s.sol_nobs;
    o.SolRatio = s.sol_ratio;
    o.SolAge = s.sol_age;
    o.Week = s.week;
    o.Tow = s.tow;
    o.EpochGPST = s.epoch_time_gpst;
    o.RR = {s.rr[0], s.rr[1], s.rr[2]};
    // The engine's angles are radians and the host's degrees, so pi/4 becomes 45; the height is in
    // metres already and is not scaled.
    o.LLH = {s.llh[0] * kRadToDeg, s.llh[1] * kRadToDeg, s.llh[2]};
    o.BaselineM = s.baseline_m;
    o.Hacc = s.hacc;
    o.Vacc = s.vacc;
    o.Pdop = s.pdop;
    o.Speed = s.speed;
    o.Head = s.head;
    o.Note = fixedText(s.note);
    return o;
}

std::vector<Satellite> convertSatellites(std::span<const rtk_sat_t> rows) {
    std::vector<Satellite> out;
    out.reserve(rows.size());
    for (const rtk_sat_t& r : rows) {
        Satellite s;
        s.ID = fixedText(r.id);
        s.System = fixedText(r.system);
        s.PRN = r.prn;
        s.Elevation = r.elevation;
        s.Azimuth = r.azimuth;
        s.Used = r.used != 0;
        // The count is bounded before it sizes or indexes anything: 5 gives the three signals the
        // loop may read, and -1 gives none instead of a huge size_t in reserve.
        const int n = std::clamp(r.nsig, 0, 3);
        s.Signals.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const rtk_sig_t& g = r.signals[i];
            s.Signals.push_back(Signal{fixedText(g.code), fixedText(g.band), g.snr, g.used != 0});
        }
        out.push_back(std::move(s));
    }
    return out;
}

CStrings& CStrings::operator=(CStrings&& o) noexcept {
    // Without this test a self-assignment would free the very texts it is meant to keep.
    if (this != &o) {
        free();
        list = std::move(o.list);
        // A moved-from vector's content is unspecified; clearing it leaves each text with one
        // owner, so none is freed twice.
        o.list.clear();
    }
    return *this;
}

void CStrings::free() {
    // The std:: is needed, because plain free here names this member function. Clearing the list
    // afterwards makes a second call, or the destructor, harmless.
    for (char* p : list) std::free(p);
    list.clear();
}

rtk_opts_t cOpts(const Opts& o, CStrings& owned) {
    auto text = [&owned](const std::string& s) -> const char* {
        if (s.empty()) return nullptr;
        char* p = static_cast<char*>(std::malloc(s.size() + 1));
        if (p == nullptr) throw std::bad_alloc();
        // The extra byte copies the terminating NUL along with the text.
        std::memcpy(p, s.c_str(), s.size() + 1);
        owned.list.push_back(p);
        return p;
    };
    // Narrowing keeps the low 32 bits and does not clamp: 2^32 + 7 becomes 7.
    auto i32 = [](std::int64_t v) { return static_cast<int>(v); };
    rtk_opts_t c;
    std::memset(&c, 0, sizeof c);
    c.conf_path = text(o.conf_path);
    c.rov_path = text(o.rov_path);
    c.corr_path = text(o.corr_path);
    c.out_path[0] = text(o.out_path[0]);
    c.out_path[1] = text(o.out_path[1]);
    c.corrdump_path = text(o.corrdump_path);
    c.outrtcm3_path = text(o.outrtcm3_path);
    c.rov_strtype = i32(o.rov_strtype);
    c.corr_strtype = i32(o.corr_strtype);
    c.out_strtype[0] = i32(o.out_strtype[0]);
    c.out_strtype[1] = i32(o.out_strtype[1]);
    c.rov_format = i32(o.rov_format);
    c.trace_level = i32(o.trace_level);
    c.cycle_ms = i32(o.cycle_ms);
    c.l6week_set = i32(o.l6week_set);
    c.l6week = i32(o.l6week);
    c.test_l6 = i32(o.test_l6);
    c.test_maxwait_sec = i32(o.test_maxwait_sec);
    c.test_progress_sec = i32(o.test_progress_sec);
    c.test_preheat_sec = i32(o.test_preheat_sec);
    c.l6_diag_topn = i32(o.l6_diag_topn);
    c.lock_prn = i32(o.lock_prn);
    c.capture_only = i32(o.capture_only);
    for (int i = 0; i < 3; ++i) {
        c.test_llh[i] = o.test_llh[static_cast<std::size_t>(i)];
        c.known_pos[i] = o.known_pos[static_cast<std::size_t>(i)];
    }
    c.test_llh_set = i32(o.test_llh_set);
    c.vrs_pos = i32(o.vrs_pos);
    c.reset_cssr_sec = i32(o.reset_cssr_sec);
    c.reset_rtk_sec = i32(o.reset_rtk_sec);
    return c;
}

Engine::Engine(app_ctx_t* ctx, CStrings strs, std::string warning)
    : ctx_(ctx), cStrs_(std::move(strs)), warning_(std::move(warning)) {}

Engine::~Engine() { Destroy(); }

base::Result<std::unique_ptr<Engine>> Engine::Create(const Opts& o) {
    CStrings strs;
    // The record points into strs, so strs must live at least as long as the engine may use those
    // texts. Moving it later hands over the pointers and leaves the characters where they are.
    const rtk_opts_t c = cOpts(o, strs);
    char err[kErrorBufferBytes] = {};
    app_ctx_t* ctx = rtk_create(&c, err, kErrorBufferBytes);
    std::string text(err, strnlen(err, sizeof err));
    // The same buffer holds a refusal's reason or a success's warning; the null context tells
    // which. On this path strs frees the copies as it goes out of scope.
    if (ctx == nullptr) return base::fail(base::Error("rtk_create failed: " + text));
    return std::unique_ptr<Engine>(new Engine(ctx, std::move(strs), std::move(text)));
}

base::Status Engine::Start() {
    std::unique_lock lock(mu_);
    if (ctx_ == nullptr) return base::fail(destroyedError());
    if (rtk_start(ctx_) != 0) return base::failf("rtk_start failed");
    return {};
}

void Engine::Stop() {
    std::unique_lock lock(mu_);
    if (ctx_ != nullptr) rtk_stop(ctx_);
}

void Engine::Destroy() {
    std::unique_lock lock(mu_);
    if (ctx_ == nullptr) return;
    // The context goes first and its texts after it, so any text pointer the engine still holds
    // stays valid until rtk_destroy returns. The null pointer then marks the engine as destroyed
    // for later calls.
    rtk_destroy(ctx_);
    ctx_ = nullptr;
    cStrs_.free();
}

base::Result<rtk::Status> Engine::Status() {
    std::shared_lock lock(mu_);
    if (ctx_ == nullptr) return base::fail(destroyedError());
    rtk_status_t s;
    if (rtk_get_status(ctx_, &s) != 0) return base::failf("rtk_get_status failed");
    return convertStatus(s);
}

base::Result<std::vector<Satellite>> Engine::Satellites() {
    std::shared_lock lock(mu_);
    if (ctx_ == nullptr) return base::fail(destroyedError());
    const int capacity = rtk_max_sat();
    // A negative capacity would turn into an enormous size, so it counts as zero here.
    std::vector<rtk_sat_t> rows(static_cast<std::size_t>(std::max(capacity, 0)));
    const int n = rtk_get_satellites(ctx_, rows.data(), capacity);
    // This must precede the cast to size_t below; otherwise a failure code would become a huge row
    // count.
    if (n < 0) return base::failf("rtk_get_satellites failed");
    return convertSatellites(std::span<const rtk_sat_t>(rows.data(), static_cast<std::size_t>(n)));
}

base::Result<int> Engine::FeedRov(std::span<const std::uint8_t> data) { return feed(data, false); }
base::Result<int> Engine::FeedCorr(std::span<const std::uint8_t> data) { return feed(data, true); }

base::Result<int> Engine::feed(std::span<const std::uint8_t> data, bool correction) {
    std::shared_lock lock(mu_);
    if (ctx_ == nullptr) return base::fail(destroyedError());
    // Tested after the context, so an empty block gives 0 on a live engine but still an error on a
    // destroyed one.
    if (data.empty()) return 0;
    // The engine counts in int; a larger block is offered again from where it stopped.
    const int n = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    return correction ? rtk_feed_corr(ctx_, data.data(), n) : rtk_feed_rov(ctx_, data.data(), n);
}

}  // namespace korvane::clas::rtk
