// The runtime against a scripted engine and a recording emitter: the order of events over an
// engine's life, the failures that end polling, the feed back-pressure (a full engine ring retried
// without losing or repeating a byte, a full queue dropping after its wait), and the options and
// output texts of the "prtk" section.
#include "velm_ui/prtk_runtime/prtk_runtime.h"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <thread>

#include "internal/tui/tui.h"
#include "internal/tui/tui_prtk.h"

namespace korvane::prtk_runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An engine whose status, satellites, ring room and failures the test sets.
class FakeEngine final : public prtkEngine {
  public:
    void Destroy() override {
        std::lock_guard lock(mu);
        ++destroyed;
        cv.notify_all();
    }
    base::Result<int> FeedCorr(std::span<const std::uint8_t> d) override { return feed(d, corr); }
    base::Result<int> FeedRov(std::span<const std::uint8_t> d) override { return feed(d, rov); }
    base::Result<std::vector<clas::rtk::Satellite>> Satellites() override {
        std::lock_guard lock(mu);
        if (!satsError.empty()) return base::fail(base::Error(satsError));
        return sats;
    }
    base::Status Start() override {
        std::lock_guard lock(mu);
        if (!startError.empty()) return base::fail(base::Error(startError));
        ++starts;
        return {};
    }
    base::Result<clas::rtk::Status> Status() override {
        std::lock_guard lock(mu);
        ++statusCalls;
        cv.notify_all();
        if (!statusError.empty()) return base::fail(base::Error(statusError));
        return status;
    }
    std::string CreateWarning() const override { return warning; }

    void set(const std::function<void(FakeEngine&)>& change) {
        std::lock_guard lock(mu);
        change(*this);
    }
    // Waits until the polling task has read the status `n` more times.
    bool polled(int n = 2) {
        std::unique_lock lock(mu);
        const int want = statusCalls + n;
        return cv.wait_for(lock, 5s, [&] { return statusCalls >= want; });
    }
    template <class F>
    auto read(F f) {
        std::lock_guard lock(mu);
        return f(*this);
    }

    mutable std::mutex mu;
    std::condition_variable cv;
    clas::rtk::Status status{.Running = true, .State = 1};
    std::vector<clas::rtk::Satellite> sats;
    std::string statusError, satsError, feedError, startError, warning;
    int room = INT_MAX;  // bytes the ring takes per call
    std::string rov, corr;
    std::vector<Clock::time_point> fullAt;  // calls that found the ring full
    int starts = 0, destroyed = 0, statusCalls = 0;

  private:
    base::Result<int> feed(std::span<const std::uint8_t> d, std::string& to) {
        std::lock_guard lock(mu);
        if (!feedError.empty()) return base::fail(base::Error(feedError));
        const int n = static_cast<int>(std::min<std::size_t>(d.size(), static_cast<std::size_t>(room)));
        if (n == 0) fullAt.push_back(Clock::now());
        to.append(reinterpret_cast<const char*>(d.data()), static_cast<std::size_t>(n));
        cv.notify_all();
        return n;
    }
};

struct Emitted {
    std::string type;
    Payload payload;
    // "prtk.status:<state>" or the type: enough to compare orders.
    std::string label() const {
        if (type != "prtk.status") return type;
        const std::string state = payload.at("state");
        return state == "error" ? type + ":error:" + payload.at("error").get<std::string>()
                                : type + ":" + state;
    }
};

// Records every event and checks each against the core's own validation.
class Recorder {
  public:
    prtkEventEmitter emitter() {
        return [this](std::string_view t, const Payload& p) {
            auto ok = tui::validatePrtkPublishCommand(
                "1", "prtk_publish", nlohmann::json{{"event_type", std::string(t)}, {"event_payload", p}});
            EXPECT_TRUE(ok) << t << ": " << (ok ? "" : ok.error().message());
            std::lock_guard lock(mu_);
            events_.push_back({std::string(t), p});
            cv_.notify_all();
        };
    }
    std::vector<std::string> labels() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (auto& e : events_) out.push_back(e.label());
        return out;
    }
    std::vector<Emitted> all() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // Waits until `n` events have been recorded.
    bool waitCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Emitted> events_;
};

const std::vector<std::string> kStartEvents = {"position.update", "satellite.update", "prtk.status:starting"};
const std::vector<std::string> kStopEvents = {"position.update", "satellite.update", "prtk.status:stopped"};

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

config::PrtkConfig enabled() {
    config::PrtkConfig c = config::defaultPrtkConfig();
    c.Enabled = true;
    return c;
}

// A runtime whose engines are FakeEngines, with short ticks and a log that the test reads.
struct Fixture {
    explicit Fixture(RuntimeOptions o = fast()) {
        o.factory = [this](const clas::rtk::Opts& opts) -> base::Result<std::shared_ptr<prtkEngine>> {
            std::lock_guard lock(mu);
            lastOpts = opts;
            ++creates;
            if (!createError.empty()) return base::fail(base::Error(createError));
            auto e = std::make_shared<FakeEngine>();
            if (prepare) prepare(*e);
            engines.push_back(e);
            return std::shared_ptr<prtkEngine>(e);
        };
        o.log = [this](std::string_view line) {
            std::lock_guard lock(mu);
            logs.emplace_back(line);
        };
        rt = std::make_unique<prtkRuntime>(std::move(o));
    }
    static RuntimeOptions fast() {
        RuntimeOptions o;
        o.tick = 5ms;
        o.keepalive = std::chrono::hours(1);  // the event sequences below hold no repeated status
        return o;
    }
    std::shared_ptr<FakeEngine> engine(std::size_t i = 0) {
        std::lock_guard lock(mu);
        return i < engines.size() ? engines[i] : nullptr;
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(mu);
        return logs;
    }
    // Waits for the polling task to end by itself.
    bool waitInactive() {
        for (int i = 0; i < 5000 && rt->Active(); ++i) std::this_thread::sleep_for(2ms);
        return !rt->Active();
    }

    std::mutex mu;
    std::vector<std::shared_ptr<FakeEngine>> engines;
    std::function<void(FakeEngine&)> prepare;
    std::string createError;
    clas::rtk::Opts lastOpts;
    int creates = 0;
    std::vector<std::string> logs;
    Recorder rec;
    std::unique_ptr<prtkRuntime> rt;
};

TEST(PrtkRuntime, EventOrderOverAnEnginesLife) {
    Fixture f;
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    EXPECT_TRUE(f.rt->Active());
    auto e = f.engine();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->read([](FakeEngine& x) { return x.starts; }), 1);
    // Still "starting": the first ticks publish nothing.
    ASSERT_TRUE(e->polled(3));
    EXPECT_EQ(f.rec.labels(), kStartEvents);

    e->set([](FakeEngine& x) { x.status.State = 4; });
    ASSERT_TRUE(f.rec.waitCount(4));
    ASSERT_TRUE(e->polled(3));
    EXPECT_EQ(f.rec.labels(), cat({kStartEvents, {"prtk.status:waiting_correction"}}));

    // One tick with a new state, solution and epoch: status, position, satellites in that order.
    e->set([](FakeEngine& x) {
        x.status.State = 2;
        x.status.Epochs = 1;
        x.status.Sols = 1;
        x.status.SolStat = 5;
        x.status.RR = {-3961904.9, 3348993.8, 3698211.7};
        x.status.LLH = {35.7, 139.7, 40};
        x.status.Week = 2300;
        x.sats = {{"G05", "G", 5, 40, 120, true, {{"1C", "L1", 45, true}}}};
    });
    ASSERT_TRUE(f.rec.waitCount(7));
    auto got = f.rec.all();
    EXPECT_EQ(got[4].label(), "prtk.status:running");
    EXPECT_EQ(got[5].type, "position.update");
    EXPECT_EQ(got[5].payload.at("quality"), "SINGLE");
    EXPECT_EQ(got[6].type, "satellite.update");
    EXPECT_EQ(got[6].payload.at("satellites").size(), 1u);

    // Only what changed: a new solution status alone gives a position; a new epoch count alone
    // satellites.
    e->set([](FakeEngine& x) { x.status.SolStat = 2; });
    ASSERT_TRUE(f.rec.waitCount(8));
    e->set([](FakeEngine& x) { x.status.Epochs = 2; });
    ASSERT_TRUE(f.rec.waitCount(9));
    ASSERT_TRUE(e->polled(3));
    EXPECT_EQ(f.rec.labels().size(), 9u);
    EXPECT_EQ(f.rec.labels()[7], "position.update");
    EXPECT_EQ(f.rec.labels()[8], "satellite.update");

    // A new note alone (vrs-rtk saying why it has no solution) is news: a status with it.
    e->set([](FakeEngine& x) { x.status.Note = "no VRS-RTK solution: the rover is moving"; });
    ASSERT_TRUE(f.rec.waitCount(10));
    ASSERT_TRUE(e->polled(3));
    EXPECT_EQ(f.rec.labels().size(), 10u);
    EXPECT_EQ(f.rec.all()[9].payload.at("message"), "PRTK running: no VRS-RTK solution: the rover is moving");

    // The engine finishes by itself: reset pair and its own status, then feeding fails.
    f.rec.clear();
    e->set([](FakeEngine& x) {
        x.status.State = 0;
        x.status.Running = false;
    });
    ASSERT_TRUE(f.waitInactive());
    EXPECT_EQ(f.rec.labels(), kStopEvents);
    auto fed = f.rt->FeedRov("abc");
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().message(), "PRTK feed stopped");
    EXPECT_EQ(e->read([](FakeEngine& x) { return x.destroyed; }), 0);

    // Stop destroys the held engine and says "stopped" once more; a second Stop does nothing.
    f.rec.clear();
    f.rt->Stop();
    EXPECT_EQ(f.rec.labels(), kStopEvents);
    EXPECT_EQ(e->read([](FakeEngine& x) { return x.destroyed; }), 1);
    f.rt->Stop();
    EXPECT_EQ(f.rec.labels(), kStopEvents);
    EXPECT_TRUE(f.rt->FeedRov("abc"));  // idle again: accepted, nothing queued
}

// An engine that waits long for its corrections changes no state; its status is repeated so that the
// core keeps relaying (it lapses after its idle time) instead of mixing in the receiver's positions.
TEST(PrtkRuntime, AWaitingEngineRepeatsItsStatusWithinTheCoresRelayIdle) {
    EXPECT_LT(RuntimeOptions{}.keepalive, tui::AppOptions{}.prtkRelayIdle);
    RuntimeOptions o = Fixture::fast();
    o.keepalive = 20ms;
    Fixture f(o);
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    auto e = f.engine();
    ASSERT_TRUE(e);
    e->set([](FakeEngine& x) { x.status.State = 4; });
    ASSERT_TRUE(f.rec.waitCount(kStartEvents.size() + 3));
    auto labels = f.rec.labels();
    for (std::size_t i = kStartEvents.size(); i < labels.size(); ++i) {
        EXPECT_EQ(labels[i], "prtk.status:waiting_correction");
    }
    f.rt->Stop();
}

TEST(PrtkRuntime, FailuresEndPollingWithTheResetPairAndTheError) {
    struct Case {
        const char* name;
        std::function<void(FakeEngine&)> fail;
        std::string want;
    };
    const Case cases[] = {
        {"status", [](FakeEngine& x) { x.statusError = "rtk_get_status failed"; }, "rtk_get_status failed"},
        {"satellites",
         [](FakeEngine& x) {
             x.satsError = "rtk_get_satellites failed";
             x.status.Epochs = 1;
         },
         "rtk_get_satellites failed"},
        {"interface error", [](FakeEngine& x) { x.status = {.Running = false, .State = 5}; }, ""},
    };
    for (const Case& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter())) << c.name;
        f.engine()->set(c.fail);
        ASSERT_TRUE(f.waitInactive()) << c.name;
        auto labels = f.rec.labels();
        const std::string last = "prtk.status:error:" + c.want;
        EXPECT_EQ(labels, cat({kStartEvents, {"position.update", "satellite.update", last}})) << c.name;
        if (c.want.empty()) {
            EXPECT_EQ(f.rec.all().back().payload.at("error"), "") << "an engine state, not an error payload";
        }
    }

    // A feed that fails ends polling the same way.
    Fixture f;
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    f.engine()->set([](FakeEngine& x) { x.feedError = "engine already destroyed"; });
    ASSERT_TRUE(f.rt->FeedCorr("xyz"));
    ASSERT_TRUE(f.waitInactive());
    EXPECT_EQ(f.rec.labels(),
              cat({kStartEvents,
                   {"position.update", "satellite.update", "prtk.status:error:engine already destroyed"}}));
}

TEST(PrtkRuntime, StartReplacesDisablesAndFails) {
    Fixture f;
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    EXPECT_EQ(f.rec.labels(), cat({kStartEvents, kStopEvents, kStartEvents}));
    EXPECT_EQ(f.engine(0)->read([](FakeEngine& x) { return x.destroyed; }), 1);
    EXPECT_EQ(f.engine(1)->read([](FakeEngine& x) { return x.destroyed; }), 0);

    // Disabled: the running engine stops and nothing else happens.
    f.rec.clear();
    ASSERT_TRUE(f.rt->Start(config::defaultPrtkConfig(), f.rec.emitter()));
    EXPECT_EQ(f.rec.labels(), kStopEvents);
    EXPECT_FALSE(f.rt->Active());
    EXPECT_EQ(f.creates, 2);

    // Outputs that cannot be used: nothing is created.
    config::PrtkConfig bad = enabled();
    bad.Output1 = "tcpcli://";
    auto st = f.rt->Start(bad, f.rec.emitter());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "output 1: URI target is required");
    bad = enabled();
    bad.Output2 = "ftp://host/x";
    st = f.rt->Start(bad, f.rec.emitter());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "output 2: unsupported URI scheme \"ftp\"");
    EXPECT_EQ(f.creates, 2);

    f.createError = "rtk_create failed: init_options failed (conf=x.conf)";
    st = f.rt->Start(enabled(), f.rec.emitter());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), f.createError);
    f.createError.clear();

    f.prepare = [](FakeEngine& x) { x.startError = "rtk_start failed"; };
    st = f.rt->Start(enabled(), f.rec.emitter());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rtk_start failed");
    EXPECT_EQ(f.engine(2)->read([](FakeEngine& x) { return x.destroyed; }), 1);
    EXPECT_FALSE(f.rt->Active());
    EXPECT_EQ(f.rec.labels(), kStopEvents);  // no event for any failed start
    EXPECT_TRUE(f.rt->FeedRov("abc"));       // still idle
}

TEST(PrtkRuntime, AFullRingIsRetriedWithoutLosingOrRepeatingBytes) {
    Fixture f;
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    auto e = f.engine();
    e->set([](FakeEngine& x) { x.room = 0; });
    std::string want;
    for (int i = 0; i < 40; ++i) {
        std::string block(1000 + i, static_cast<char>('a' + i % 26));
        want += block;
        ASSERT_TRUE(f.rt->FeedRov(block));
    }
    ASSERT_TRUE(f.rt->FeedCorr("corrections"));
    // Let it knock a few times on the full ring, then give room in small pieces.
    std::unique_lock lock(e->mu);
    ASSERT_TRUE(e->cv.wait_for(lock, 5s, [&] { return e->fullAt.size() >= 3; }));
    e->room = 333;
    ASSERT_TRUE(
        e->cv.wait_for(lock, 5s, [&] { return e->rov.size() == want.size() && e->corr.size() == 11; }));
    EXPECT_EQ(e->rov, want);
    EXPECT_EQ(e->corr, "corrections");
    ASSERT_GE(e->fullAt.size(), 3u);
    for (std::size_t i = 1; i < e->fullAt.size(); ++i) EXPECT_GE(e->fullAt[i] - e->fullAt[i - 1], 5ms);
    lock.unlock();
    EXPECT_EQ(f.rt->droppedBlocks(false), 0u);
    // Ticks went on between blocks.
    EXPECT_GT(e->read([](FakeEngine& x) { return x.statusCalls; }), 0);
}

TEST(PrtkRuntime, StopDuringAWaitForEngineRoomReportsTheCancellation) {
    Fixture f;
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    auto e = f.engine();
    e->set([](FakeEngine& x) { x.room = 0; });
    ASSERT_TRUE(f.rt->FeedRov("stuck"));
    {
        std::unique_lock lock(e->mu);
        ASSERT_TRUE(e->cv.wait_for(lock, 5s, [&] { return !e->fullAt.empty(); }));
    }
    f.rt->Stop();
    EXPECT_EQ(f.rec.labels(),
              cat({kStartEvents,
                   {"position.update", "satellite.update", "prtk.status:error:context canceled"},
                   kStopEvents}));
    EXPECT_EQ(f.rec.all()[5].payload.at("message"), "PRTK error: context canceled");
}

TEST(PrtkRuntime, AFullQueueDropsAfterItsWaitAndLogsOncePerEpisode) {
    RuntimeOptions o = Fixture::fast();
    o.queueCapacity = 2;
    // Long enough that no loaded machine passes two blocks that each waited for one that did not.
    o.queueWait = 1s;
    Fixture f(o);
    ASSERT_TRUE(f.rt->Start(enabled(), f.rec.emitter()));
    auto e = f.engine();
    e->set([](FakeEngine& x) { x.room = 0; });
    // The task holds one block against the full ring; two more fill the queue.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.rt->FeedRov(std::string(10, 'q')));
    {
        std::unique_lock lock(e->mu);
        ASSERT_TRUE(e->cv.wait_for(lock, 5s, [&] { return !e->fullAt.empty(); }));
    }
    // The first block waits its second; while the queue stays full the next ones drop at once.
    auto before = Clock::now();
    ASSERT_TRUE(f.rt->FeedRov(std::string(100, 'x')));
    EXPECT_GE(Clock::now() - before, 1s);
    before = Clock::now();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.rt->FeedRov(std::string(100, 'x')));
    EXPECT_LT(Clock::now() - before, 1s);  // not two more waits
    EXPECT_EQ(f.rt->droppedBlocks(false), 3u);
    EXPECT_EQ(f.rt->droppedBytes(false), 300u);
    EXPECT_EQ(f.rt->droppedBlocks(true), 0u);
    EXPECT_EQ(f.logLines(), std::vector<std::string>{"PRTK rover feed overflow: dropped 100 bytes"});

    // Room again ends the episode; the next overflow is logged again.
    e->set([](FakeEngine& x) { x.room = INT_MAX; });
    ASSERT_TRUE(f.rt->FeedRov("ok"));
    e->set([](FakeEngine& x) { x.room = 0; });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.rt->FeedCorr("c"));
    EXPECT_EQ(f.logLines().size(), 2u);
    EXPECT_EQ(f.logLines().back(), "PRTK correction feed overflow: dropped 1 bytes");
    f.rt->Stop();
}

TEST(PrtkRuntime, StartLogsWarningsAndUdpOutputs) {
    Fixture f;
    f.prepare = [](FakeEngine& x) { x.warning = "warning: open outrtcm3 stream failed: udp://:2101"; };
    config::PrtkConfig c = enabled();
    c.Output1 = "udp://:5000";
    c.Output2 = "UDP://127.0.0.1:5001";
    c.OutputRTCM3 = "udp://:2101";
    ASSERT_TRUE(f.rt->Start(c, f.rec.emitter()));
    EXPECT_EQ(f.logLines(),
              (std::vector<std::string>{"PRTK engine: warning: open outrtcm3 stream failed: udp://:2101",
                                        "PRTK output 1: udp output is not supported; nothing is written",
                                        "PRTK output 2: udp output is not supported; nothing is written"}));
    f.rt->Stop();
}

TEST(PrtkRuntime, OptionsFromTheSection) {
    config::PrtkConfig c;
    c.Enabled = true;
    c.ConfigFile = "data/clas_L1CL5.conf";
    c.TraceLevel = 3;
    c.CycleMS = 50;
    c.Output1 = " SERIAL://ttyUSB0:115200 ";
    c.Output2 = "out.pos";
    c.OutputRTCM3 = "out.rtcm3";
    c.VRSPosition = true;
    c.KnownPosition = {false, 35.5, 139.5, 40};
    c.ResetCSSRSec = 600;
    c.ResetRTKSec = 900;
    auto o = prtkOptions(c);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->conf_path, "data/clas_L1CL5.conf");
    EXPECT_EQ(o->trace_level, 3);
    EXPECT_EQ(o->cycle_ms, 50);
    EXPECT_EQ(o->rov_strtype, 0);
    EXPECT_EQ(o->corr_strtype, 0);
    EXPECT_EQ(o->rov_path, "");
    EXPECT_EQ(o->rov_format, 1);  // the engine's default
    EXPECT_EQ(o->out_strtype, (std::array<std::int64_t, 2>{1, 2}));
    EXPECT_EQ(o->out_path, (std::array<std::string, 2>{"ttyUSB0:115200", "out.pos"}));
    EXPECT_EQ(o->outrtcm3_path, "file://out.rtcm3");
    EXPECT_EQ(o->vrs_pos, 1);
    EXPECT_EQ(o->known_pos, (std::array<double, 3>{0, 0, 0}));  // not enabled
    EXPECT_EQ(o->reset_cssr_sec, 600);
    EXPECT_EQ(o->reset_rtk_sec, 900);
    c.KnownPosition.Enabled = true;
    c.Output2 = "";
    o = prtkOptions(c);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->known_pos, (std::array<double, 3>{35.5, 139.5, 40}));
    EXPECT_EQ(o->out_strtype[1], 0);
}

TEST(PrtkRuntime, OutputURITables) {
    struct Split {
        const char* text;
        std::int64_t type;
        const char* target;
        const char* error;
    };
    const Split splits[] = {
        {" COM3 ", 2, "COM3", nullptr},
        {"SERIAL://COM3:115200", 1, "COM3:115200", nullptr},
        {"", 0, "", nullptr},
        {" \t ", 0, "", nullptr},
        {"tcpcli://", 0, "", "URI target is required"},
        {"ftp://host/file", 0, "", "unsupported URI scheme \"ftp\""},
        {"F\"tp://x", 0, "", "unsupported URI scheme \"F\\\"tp\""},
        {"udp://:5000", 5, ":5000", nullptr},
        {"file://a.pos", 2, "a.pos", nullptr},
        {"TcpSvr://:2101", 3, ":2101", nullptr},
        {"tcpcli://host:1", 4, "host:1", nullptr},
        {"ntripsvr://u:p@h:2101/M", 6, "u:p@h:2101/M", nullptr},
        {"ntripcli://h/M", 7, "h/M", nullptr},
        {"a://b://c", 0, "", "unsupported URI scheme \"a\""},
    };
    for (const Split& s : splits) {
        auto got = splitOutputURI(s.text);
        if (s.error) {
            ASSERT_FALSE(got) << s.text;
            EXPECT_EQ(got.error().message(), s.error) << s.text;
            continue;
        }
        ASSERT_TRUE(got) << s.text << ": " << got.error().message();
        EXPECT_EQ(got->first, s.type) << s.text;
        EXPECT_EQ(got->second, s.target) << s.text;
    }
    const std::pair<const char*, const char*> uris[] = {{"out.rtcm3", "file://out.rtcm3"},
                                                        {"tcpsvr://:2101", "tcpsvr://:2101"},
                                                        {"", ""},
                                                        {" a ", "file:// a "}};
    for (auto [in, want] : uris) EXPECT_EQ(outputURI(in), want) << in;
}

}  // namespace
}  // namespace korvane::prtk_runtime
