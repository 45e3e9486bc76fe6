/*
 * Turns a configuration section into engine options, runs the engine made from them, and moves
 * bytes in and results out. A feeding caller puts a block into a bounded channel; the polling task
 * takes it out, pushes it into the engine in as many pieces as needed, and on each tick reads the
 * status and emits what changed. Two cancellable contexts link the sides: one tells the task to
 * end, the other tells feeders that it has ended. Teardown has to go cancel, join, destroy,
 * because the task calls the engine without holding a lock.
 */
#include "velm_ui/prtk_runtime/prtk_runtime.h"

#include <malloc.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/textlog.h"

namespace korvane::prtk_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The binding's engine as the runtime drives it.
class bindingEngine final : public prtkEngine {
  public:
    explicit bindingEngine(std::unique_ptr<clas::rtk::Engine> e) : e_(std::move(e)) {}
    void Destroy() override { e_->Destroy(); }
    base::Result<int> FeedCorr(std::span<const std::uint8_t> data) override { return e_->FeedCorr(data); }
    base::Result<int> FeedRov(std::span<const std::uint8_t> data) override { return e_->FeedRov(data); }
    base::Result<std::vector<clas::rtk::Satellite>> Satellites() override { return e_->Satellites(); }
    base::Status Start() override { return e_->Start(); }
    base::Result<clas::rtk::Status> Status() override { return e_->Status(); }
    std::string CreateWarning() const override { return e_->CreateWarning(); }

  private:
    std::unique_ptr<clas::rtk::Engine> e_;
};

// Names must be lower case: splitOutputURI lowers the typed scheme before comparing.
struct Scheme {
    std::string_view name;
    std::int64_t type;
};
constexpr Scheme kSchemes[] = {{"serial", 1}, {"file", 2},     {"tcpsvr", 3},  {"tcpcli", 4},
                               {"udp", 5},    {"ntripsvr", 6}, {"ntripcli", 7}};
// Must stay equal to the "udp" row above; Start compares output types with it to log its warning.
constexpr std::int64_t kUDPStream = 5;

// Borrows the string's bytes, so the string must outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

prtkEngineFactory newPrtkEngine = [](const clas::rtk::Opts& o) -> base::Result<std::shared_ptr<prtkEngine>> {
    auto e = clas::rtk::Engine::Create(o);
    if (!e) return base::fail(e.error());
    return std::shared_ptr<prtkEngine>(std::make_shared<bindingEngine>(std::move(*e)));
};

// ---------------------------------------------------------------------------------------------
// Options.

base::Result<std::pair<std::int64_t, std::string>> splitOutputURI(std::string_view text) {
    const std::string_view t = base::trimSpace(text);
    if (t.empty()) return std::pair<std::int64_t, std::string>{0, ""};
    const std::size_t sep = t.find("://");
    if (sep == std::string_view::npos) return std::pair<std::int64_t, std::string>{2, std::string(t)};
    const std::string_view scheme = t.substr(0, sep);
    const std::string_view target = t.substr(sep + 3);
    // Checked before the scheme, so an unknown scheme without a target reports the missing target.
    if (target.empty()) return base::failf("URI target is required");
    const std::string lower = base::toLowerASCII(scheme);
    for (const Scheme& s : kSchemes) {
        if (s.name == lower) return std::pair<std::int64_t, std::string>{s.type, std::string(target)};
    }
    return base::failf("unsupported URI scheme {}", base::quote(scheme));
}

std::string outputURI(std::string_view text) {
    if (!text.empty() && text.find("://") == std::string_view::npos) return "file://" + std::string(text);
    return std::string(text);
}

base::Result<clas::rtk::Opts> prtkOptions(const config::PrtkConfig& cfg) {
    clas::rtk::Opts o = clas::rtk::Default();
    o.conf_path = cfg.ConfigFile;
    o.trace_level = cfg.TraceLevel;
    o.cycle_ms = cfg.CycleMS;
    // Both input streams are switched off because the bytes arrive through FeedRov and FeedCorr
    // instead.
    o.rov_path.clear();
    o.corr_path.clear();
    o.rov_strtype = 0;
    o.corr_strtype = 0;
    const std::string* outputs[2] = {&cfg.Output1, &cfg.Output2};
    for (std::size_t i = 0; i < 2; ++i) {
        auto split = splitOutputURI(*outputs[i]);
        if (!split) return base::fail(base::wrap(fmt::format("output {}", i + 1), split.error()));
        o.out_strtype[i] = split->first;
        o.out_path[i] = std::move(split->second);
    }
    o.outrtcm3_path = outputURI(cfg.OutputRTCM3);
    o.vrs_pos = cfg.VRSPosition ? 1 : 0;
    if (cfg.KnownPosition.Enabled) {
        o.known_pos = {cfg.KnownPosition.Latitude, cfg.KnownPosition.Longitude, cfg.KnownPosition.Height};
    }
    o.reset_cssr_sec = cfg.ResetCSSRSec;
    o.reset_rtk_sec = cfg.ResetRTKSec;
    return o;
}

// ---------------------------------------------------------------------------------------------
// Feeding.

base::Status feedPrtkItem(const base::ContextPtr& ctx, prtkEngine& engine, std::span<const std::uint8_t> data,
                          bool correction, std::chrono::milliseconds retry) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        const auto rest = data.subspan(offset);
        auto took = correction ? engine.FeedCorr(rest) : engine.FeedRov(rest);
        if (!took) return base::fail(took.error());
        // Clamped so that offset cannot pass the end of the block. With 333 bytes taken per call,
        // a 1000-byte block advances 333, 666, 999, 1000.
        const std::int64_t n = std::min<std::int64_t>(*took, static_cast<std::int64_t>(rest.size()));
        // Nothing was taken, so offset stays put and the same bytes are offered again after the
        // wait.
        if (n <= 0) {
            if (!base::waitFor(ctx, retry)) return base::fail(ctx->err().value_or(base::canceledError()));
            continue;
        }
        offset += static_cast<std::size_t>(n);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The runtime.

prtkRuntime::prtkRuntime(RuntimeOptions opts) : opts_(std::move(opts)) {
    // The lambda reads newPrtkEngine at each call instead of copying it here, so a later
    // assignment to that global still takes effect.
    if (!opts_.factory) opts_.factory = [](const clas::rtk::Opts& o) { return newPrtkEngine(o); };
}

// The polling task captures this, so it has to be joined before the members go away.
prtkRuntime::~prtkRuntime() { Stop(); }

void prtkRuntime::log(std::string_view line) const {
    if (opts_.log) {
        opts_.log(line);
    } else {
        base::plog(line);
    }
}

base::Status prtkRuntime::Start(const config::PrtkConfig& cfg, prtkEventEmitter emit) {
    std::lock_guard life(lifeMu_);
    // Runs before the section is looked at: a disabled section or unusable options still end the
    // previous engine.
    stopLocked();
    if (!cfg.Enabled) return {};
    if (!emit) emit = [](std::string_view, const Payload&) {};
    auto opts = prtkOptions(cfg);
    if (!opts) return base::fail(opts.error());
    auto created = opts_.factory(*opts);
    if (!created) return base::fail(created.error());
    std::shared_ptr<prtkEngine> engine = std::move(*created);
    if (auto warning = engine->CreateWarning(); !warning.empty()) log("PRTK engine: " + warning);
    // The members are not set yet, so a failed start leaves the runtime idle and emits nothing for
    // the new engine.
    if (auto st = engine->Start(); !st) {
        engine->Destroy();
        return st;
    }
    // The engine opens a UDP output as a stream that takes nothing; say so rather than lose it quietly.
    for (std::size_t i = 0; i < 2; ++i) {
        if (opts->out_strtype[i] == kUDPStream) {
            log(fmt::format("PRTK output {}: udp output is not supported; nothing is written", i + 1));
        }
    }

    // ctx is cancelled by stopLocked to end the task; done is cancelled by the task itself on
    // exit, which releases feeders waiting for queue room.
    auto [ctx, cancel] = base::withCancel(base::background());
    auto [done, closeDone] = base::withCancel(base::background());
    auto feed = std::make_shared<base::Channel<prtkFeed>>(opts_.queueCapacity);
    {
        std::lock_guard lock(mu_);
        engine_ = engine;
        feed_ = feed;
        cancel_ = cancel;
        done_ = done;
        emit_ = emit;
    }
    // Only the episode flags restart with a new engine; the block and byte counts run on over the
    // runtime's life.
    drops_[0].episode = false;
    drops_[1].episode = false;
    // Set before the task exists, because run clears it on exit and a later store could mark an
    // ended task as active.
    active_ = true;

    // Emitted before the task is created, so these events precede whatever it publishes. lifeMu_
    // is held here, so the emitter must not call Start or Stop.
    emitPrtkReset(emit);
    clas::rtk::Status starting;
    starting.State = 1;
    emit("prtk.status", prtkStatusPayload(starting));

    auto task =
        std::make_unique<base::Task>("prtk poll", [this, ctx = ctx, engine, feed, closeDone = closeDone,
                                                   emit] { run(ctx, engine, feed, closeDone, emit); });
    std::lock_guard lock(mu_);
    task_ = std::move(task);
    return {};
}

void prtkRuntime::Stop() {
    std::lock_guard life(lifeMu_);
    stopLocked();
}

void prtkRuntime::stopLocked() {
    active_ = false;
    std::shared_ptr<prtkEngine> engine;
    base::CancelFunc cancel;
    std::unique_ptr<base::Task> task;
    prtkEventEmitter emit;
    {
        // Everything is moved out under mu_ and used after its release, so feeders are not blocked
        // during the join and see an idle runtime at once.
        std::lock_guard lock(mu_);
        engine = std::move(engine_);
        cancel = std::move(cancel_);
        task = std::move(task_);
        emit = std::move(emit_);
        engine_.reset();
        feed_.reset();
        cancel_ = nullptr;
        done_.reset();
        emit_ = nullptr;
    }
    if (cancel) cancel();
    // The task may be inside an engine call; destroying the engine has to wait until it has
    // returned.
    if (task) task->join();
    // A repeated Stop ends here and emits nothing.
    if (!engine) return;
    engine->Destroy();
    // The engine's worker and the polling task allocated from allocator arenas of their own threads,
    // which keep the freed pages of a destroyed engine resident; without handing them back, every
    // reconnect would leave the desktop bigger.
    malloc_trim(0);
    if (!emit) return;
    emitPrtkReset(emit);
    emit("prtk.status", prtkStatusPayload(clas::rtk::Status{}));
}

base::Status prtkRuntime::enqueue(std::string bytes, bool correction) {
    if (bytes.empty()) return {};
    std::shared_ptr<base::Channel<prtkFeed>> feed;
    base::ContextPtr done;
    {
        std::lock_guard lock(mu_);
        // The copies keep the channel and context alive if Stop clears the members during the
        // send.
        feed = feed_;
        done = done_;
    }
    // With no engine held, the bytes are discarded and the call still succeeds.
    if (!feed || !done) return {};
    const std::size_t n = bytes.size();
    Drops& d = drops_[correction];
    // Once a block has waited its full time in vain, the next ones do not wait while the queue stays
    // full: 50 ms per event would hold the bridge reader far longer than the events keep coming.
    const auto wait =
        d.episode.load() && feed->size() >= feed->capacity() ? std::chrono::milliseconds(0) : opts_.queueWait;
    if (feed->send(prtkFeed{std::move(bytes), correction}, wait, done)) {
        d.episode = false;
        return {};
    }
    // A send also fails when the task has ended; that is reported as an error and not counted as a
    // drop.
    if (done->cancelled()) return base::failf("PRTK feed stopped");
    d.blocks += 1;
    d.bytes += n;
    // exchange returns the old flag, so only the first drop of an episode logs: three dropped
    // 100-byte blocks give one line, but counts of 3 and 300.
    if (!d.episode.exchange(true)) {
        log(fmt::format("PRTK {} feed overflow: dropped {} bytes", correction ? "correction" : "rover", n));
    }
    return {};
}

void prtkRuntime::run(const base::ContextPtr& ctx, std::shared_ptr<prtkEngine> engine,
                      std::shared_ptr<base::Channel<prtkFeed>> feed, const base::CancelFunc& closeDone,
                      const prtkEventEmitter& emit) {
    // Runs on every return path, after the final events are emitted, so whoever sees Active() turn
    // false can already rely on them.
    struct Exit {
        prtkRuntime* rt;
        const base::CancelFunc& closeDone;
        ~Exit() {
            rt->active_ = false;
            closeDone();
        }
    } exit{this, closeDone};

    // A stop that interrupts feedPrtkItem also lands here, giving a "context canceled" error
    // before stopLocked's "stopped".
    auto fail = [&](const base::Error& err) {
        emitPrtkReset(emit);
        emit("prtk.status", prtkErrorPayload(err.message()));
    };
    // Matches the state Start published, so the first tick does not repeat "starting".
    std::int64_t lastState = 1;
    std::string lastNote;
    std::int64_t lastSolStat = 0;
    std::uint64_t lastSols = 0, lastEpochs = 0;
    auto next = Clock::now() + opts_.tick;
    auto lastEmit = Clock::now();  // "starting" was published by Start
    for (;;) {
        // A steady stream of blocks must not starve the ticks: a due tick goes first.
        std::optional<prtkFeed> item;
        if (Clock::now() < next) {
            item =
                feed->receive(std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()), ctx);
        }
        // Checked before the item, so a block received as the stop arrives is discarded.
        if (ctx->cancelled()) return;
        if (item) {
            if (auto st = feedPrtkItem(ctx, *engine, bytesOf(item->data), item->correction, opts_.retry);
                !st) {
                return fail(st.error());
            }
            continue;
        }
        if (Clock::now() < next) continue;
        // Ticks missed while a block waited for engine room are not made up.
        next += opts_.tick;
        // With a 100 ms tick due at 100 and a block that held the task until 350, next becomes
        // 200, is already past, and moves to 450: one poll, not three.
        if (const auto now = Clock::now(); next <= now) next = now + opts_.tick;

        auto status = engine->Status();
        if (!status) return fail(status.error());
        const clas::rtk::Status& s = *status;
        // A worker that ended, or an engine that reports its interface broken, ends the polling.
        if ((s.State == 0 || s.State == 5) && !s.Running) {
            emitPrtkReset(emit);
            emit("prtk.status", prtkStatusPayload(s));
            return;
        }
        const auto now = Clock::now();
        // lastEmit is also moved by position and satellite events, so an unchanged status is
        // repeated only after a full keepalive of silence.
        if (s.State != lastState || s.Note != lastNote || now - lastEmit >= opts_.keepalive) {
            emit("prtk.status", prtkStatusPayload(s));
            lastState = s.State;
            lastNote = s.Note;
            lastEmit = now;
        }
        // Either change is enough: a new solution status with the same count still gives a
        // position.
        if (s.Sols != lastSols || s.SolStat != lastSolStat) {
            emit("position.update", prtkPositionPayload(s));
            lastSols = s.Sols;
            lastSolStat = s.SolStat;
            lastEmit = now;
        }
        if (s.Epochs != lastEpochs) {
            // Fetched only when the epoch count changed; a failure leaves lastEpochs alone and
            // ends the polling.
            auto sats = engine->Satellites();
            if (!sats) return fail(sats.error());
            emit("satellite.update", prtkSatellitePayload(*sats, s));
            lastEpochs = s.Epochs;
            lastEmit = now;
        }
    }
}

}  // namespace korvane::prtk_runtime
