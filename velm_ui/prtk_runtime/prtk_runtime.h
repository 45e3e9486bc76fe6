// The desktop process's engine runtime: at most one CLAS engine at a time, created from the
// "prtk" section of app.json, fed with the receiver's and the caster's bytes that reach the
// desktop as bridge events, and polled every 100 ms by a task of its own that hands each changed
// result to an emitter.
//
// The feeding callers run on the bridge reader, which must never stall (the core drops lines for,
// then disconnects, a client that stops reading): a full queue is waited on for at most 50 ms,
// then the block is dropped and counted, and while the queue stays full the blocks after it drop
// without waiting. Between the queue and the engine nothing is lost: a full
// engine ring is offered the rest of the block again every 5 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clas/host/rtk_binding.h"
#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/config/prtk.h"
#include "velm_ui/prtk_runtime/prtk_events.h"

namespace korvane::prtk_runtime {

// One engine as the runtime drives it. The runtime never stops an engine without destroying it.
class prtkEngine {
  public:
    virtual ~prtkEngine() = default;
    virtual void Destroy() = 0;
    virtual base::Result<int> FeedCorr(std::span<const std::uint8_t> data) = 0;
    virtual base::Result<int> FeedRov(std::span<const std::uint8_t> data) = 0;
    virtual base::Result<std::vector<clas::rtk::Satellite>> Satellites() = 0;
    virtual base::Status Start() = 0;
    virtual base::Result<clas::rtk::Status> Status() = 0;
    // What the engine reported although its creation succeeded; empty when nothing.
    virtual std::string CreateWarning() const { return {}; }
};

using prtkEngineFactory = std::function<base::Result<std::shared_ptr<prtkEngine>>(const clas::rtk::Opts&)>;

// How engines are made: the binding's Create.
extern prtkEngineFactory newPrtkEngine;

// One queued block of bytes, owned by the queue.
struct prtkFeed {
    std::string data;
    bool correction = false;
};

// The engine options of a "prtk" section; "output 1: ..." or "output 2: ..." for an output that
// cannot be used.
base::Result<clas::rtk::Opts> prtkOptions(const config::PrtkConfig& cfg);
// Stream type and target of an output ("" is off, a plain path is a file, "<scheme>://<target>").
base::Result<std::pair<std::int64_t, std::string>> splitOutputURI(std::string_view text);
// A plain path as a file URI; anything else unchanged.
std::string outputURI(std::string_view text);

// Hands one block to the engine whole, offering the rest again every `retry` while the engine's ring
// is full; "context canceled" when `ctx` ends such a wait.
base::Status feedPrtkItem(const base::ContextPtr& ctx, prtkEngine& engine, std::span<const std::uint8_t> data,
                          bool correction, std::chrono::milliseconds retry = std::chrono::milliseconds(5));

struct RuntimeOptions {
    std::chrono::milliseconds tick{100};  // status polling
    // The status again after this long without any event: the core stops relaying (and shows the
    // receiver's own position again) 5 s after the last result, and an engine may wait for its
    // corrections far longer than that without a new state.
    std::chrono::milliseconds keepalive{2000};
    std::chrono::milliseconds queueWait{50};    // longest wait of a feeding caller for queue room
    std::chrono::milliseconds retry{5};         // while the engine's ring is full
    std::size_t queueCapacity = 256;            // blocks
    prtkEngineFactory factory;                  // empty: newPrtkEngine
    std::function<void(std::string_view)> log;  // empty: the process log
};

class prtkRuntime {
  public:
    explicit prtkRuntime(RuntimeOptions opts = {});
    ~prtkRuntime();
    prtkRuntime(const prtkRuntime&) = delete;
    prtkRuntime& operator=(const prtkRuntime&) = delete;

    // Stops whatever runs, then starts a new engine when the section is enabled.
    base::Status Start(const config::PrtkConfig& cfg, prtkEventEmitter emit);
    // Stops and destroys the engine, if any; publishes the reset pair and "stopped" for it.
    void Stop();
    bool Active() const { return active_.load(); }
    // Queue bytes for the engine; "PRTK feed stopped" once the polling task has ended. A block
    // that finds no room within the queue wait is dropped and counted, not an error.
    base::Status FeedRov(std::string bytes) { return enqueue(std::move(bytes), false); }
    base::Status FeedCorr(std::string bytes) { return enqueue(std::move(bytes), true); }

    // Blocks and bytes dropped for lack of queue room, rover [0] and correction [1].
    std::uint64_t droppedBlocks(bool correction) const { return drops_[correction].blocks.load(); }
    std::uint64_t droppedBytes(bool correction) const { return drops_[correction].bytes.load(); }

  private:
    base::Status enqueue(std::string bytes, bool correction);
    void stopLocked();  // lifeMu_ held
    void run(const base::ContextPtr& ctx, std::shared_ptr<prtkEngine> engine,
             std::shared_ptr<base::Channel<prtkFeed>> feed, const base::CancelFunc& closeDone,
             const prtkEventEmitter& emit);
    void log(std::string_view line) const;

    RuntimeOptions opts_;
    std::mutex lifeMu_;  // one Start or Stop at a time (the event task and the shutdown path)

    std::mutex mu_;  // guards the fields below it, never held across an engine call, wait or emission
    std::shared_ptr<prtkEngine> engine_;
    std::shared_ptr<base::Channel<prtkFeed>> feed_;
    base::CancelFunc cancel_;
    base::ContextPtr done_;  // done once the polling task has ended
    prtkEventEmitter emit_;
    std::unique_ptr<base::Task> task_;
    std::atomic<bool> active_{false};

    struct Drops {
        std::atomic<std::uint64_t> blocks{0};
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<bool> episode{false};  // dropping since the last block that found room
    };
    Drops drops_[2];
};

}  // namespace korvane::prtk_runtime
