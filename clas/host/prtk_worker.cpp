// The worker of an engine context: one thread that drains the rover and correction inputs, queues
// decoded rover epochs and positions them, and the feeds that fill its two rings from any thread.
#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/codecs/rtcm.h"
#include "clas/host/prtk_context.h"
#include "clas/models/geometry.h"
#include "internal/base/task.h"

namespace korvane::clas {

namespace {

// An epoch counts as late once either limit is met: 24 epochs waiting, itself included, or 12
// whole seconds since it was queued.
constexpr int kForcedReleaseBacklog = 24;
constexpr double kForcedReleaseAge = 12.0;  // s

// Copies in as much as fits and returns that number, so a full ring takes 0 bytes and the caller
// has to offer the rest again. count, not the two indices, tells a full ring from an empty one,
// since read equals write in both.
int feed_ring_put(app_ctx_t* ctx, feed_ring_t* ring, const uint8_t* data, int n) {
    if (data == nullptr || n <= 0) return 0;
    std::lock_guard lock(ctx->mutex);
    const int take = std::min(n, kFeedRingSize - ring->count);
    // The copy is split where the buffer ends: with 25 bytes to store and 10 left before the end,
    // 10 go there and 15 to the start.
    const int first = std::min(take, kFeedRingSize - ring->write);
    std::memcpy(ring->data + ring->write, data, static_cast<size_t>(first));
    std::memcpy(ring->data, data + first, static_cast<size_t>(take - first));
    ring->write = (ring->write + take) % kFeedRingSize;
    ring->count += take;
    return take;
}

}  // namespace

int64_t calendar_seconds() { return engine_state().time.clock_ms() / 1000; }

// The counter is raised under the same lock as the ring, so set_waiting_state never sees bytes
// that have left the ring but aren't counted yet.
int feed_ring_take_counted(app_ctx_t* ctx, feed_ring_t* ring, uint8_t* out, int n, uint32_t* counter) {
    std::lock_guard lock(ctx->mutex);
    const int take = std::min(n, ring->count);
    const int first = std::min(take, kFeedRingSize - ring->read);
    std::memcpy(out, ring->data + ring->read, static_cast<size_t>(first));
    std::memcpy(out + first, ring->data, static_cast<size_t>(take - first));
    ring->read = (ring->read + take) % kFeedRingSize;
    ring->count -= take;
    *counter += static_cast<uint32_t>(take);
    return take;
}

void queue_rover_epoch(app_ctx_t* ctx, const obs_set_t& obs) {
    rover_epoch_queue_t& q = ctx->epochs_queue;
    // A full queue gives up its oldest epoch and counts it in dropped. read and write are equal at
    // that point, so the slot just released is the one filled below.
    if (q.count == kEpochQueueSlots) {
        q.read = (q.read + 1) % kEpochQueueSlots;
        q.count--;
        q.dropped++;
    }
    rover_epoch_t& slot = q.slot[q.write];
    int m = 0;
    for (int i = 0; i < obs.n && m < EPOCH_OBS_CAPACITY; ++i) {
        if (obs.data[i].sat == 0) continue;
        slot.obs[m] = obs.data[i];
        slot.obs[m].rcv = 1;
        ++m;
    }
    // With no usable satellite, write stays where it is and the next epoch reuses the slot.
    if (m == 0) return;
    slot.n = m;
    slot.queued_at = calendar_seconds();
    q.count++;
    q.write = (q.write + 1) % kEpochQueueSlots;
}

namespace {

// State 2, set by publish_epoch, is kept once reached. Before that, 4 means only rover bytes have
// arrived, 3 only corrections, and 1 neither or both.
void set_waiting_state(app_ctx_t* ctx) {
    std::lock_guard lock(ctx->mutex);
    if (ctx->snapshot.state == 2) return;
    const bool rov = ctx->rov_bytes != 0, corr = ctx->corr_bytes != 0;
    ctx->snapshot.state = rov && !corr ? 4 : corr && !rov ? 3 : 1;
}

void position_queued_epochs(app_ctx_t* ctx) {
    rover_epoch_queue_t& q = ctx->epochs_queue;
    const bool file_input = ctx->strtype[0] == STR_FILE || ctx->strtype[2] == STR_FILE;
    while (q.count > 0) {
        // Corrections are polled before each epoch, not once per pass, because process_rover_epoch
        // copies the merged corrections when it starts.
        poll_corr(ctx);
        if (q.count == 0 || q.slot[q.read].n <= 0) break;
        const rover_epoch_t& slot = q.slot[q.read];
        // A live source that fell behind is only reported: every epoch is still positioned.
        double age = 0.0;
        bool forced = false;
        // With file input on either stream, age stays 0 and nothing is reported as late.
        if (!file_input) {
            age = static_cast<double>(calendar_seconds() - slot.queued_at);
            forced = q.count >= kForcedReleaseBacklog || age >= kForcedReleaseAge;
        }
        // The slot is released before it is processed, and the reference stays usable because the
        // data remains in place until queue_rover_epoch writes there again. The log shows the
        // count after release: a backlog of 24 prints queue=23.
        q.read = (q.read + 1) % kEpochQueueSlots;
        q.count--;
        if (forced)
            trace_log(2, "worker_thread: force release rover epoch queue=%d age=%.0f\n", q.count, age);
        process_rover_epoch(ctx, &slot);
    }
}

// The end of a stream is recognised by the text "end" in its status message, so both messages must
// contain it.
bool both_files_ended(app_ctx_t* ctx) {
    char corr_msg[1024] = {}, rov_msg[1024] = {};
    strstat(&ctx->corr_stream, corr_msg);
    strstat(&ctx->rov_stream, rov_msg);
    return std::strstr(corr_msg, "end") != nullptr && std::strstr(rov_msg, "end") != nullptr;
}

void worker_loop(app_ctx_t* ctx) {
    uint8_t buf[kFeedChunk];
    while (!ctx->stop_request.load()) {
        const int ncorr = poll_corr(ctx);
        int nrov = strread(&ctx->rov_stream, buf, kFeedChunk);
        if (nrov > 0) {
            {
                // The lock covers the count alone, so decoding the chunk doesn't hold up threads
                // that feed the rings.
                std::lock_guard lock(ctx->mutex);
                ctx->rov_bytes += static_cast<uint32_t>(nrov);
            }
            feed_rover_bytes(ctx, buf, nrov);
        } else {
            nrov = 0;
        }
        // A feeder as fast as the decoder would keep this loop going for ever: a stop request
        // ends it between chunks.
        for (int n;
             !ctx->stop_request.load() &&
             (n = feed_ring_take_counted(ctx, &ctx->rov_ring, buf, kFeedChunk, &ctx->rov_bytes)) > 0;) {
            feed_rover_bytes(ctx, buf, n);
            nrov += n;
        }
        set_waiting_state(ctx);
        position_queued_epochs(ctx);
        // Checked after positioning, and only on a pass that read nothing from either input, so
        // the last bytes of the files are decoded and their epochs handled before the worker ends.
        if (ctx->strtype[0] == STR_FILE && ctx->strtype[2] == STR_FILE && nrov == 0 && ncorr == 0 &&
            both_files_ended(ctx)) {
            ctx->stop_request.store(true);
            break;
        }
        sleep_ms(ctx->opts.cycle_ms);
    }
}

}  // namespace

int feed_ring_take(app_ctx_t* ctx, feed_ring_t* ring, uint8_t* out, int n) {
    uint32_t ignored = 0;
    return feed_ring_take_counted(ctx, ring, out, n, &ignored);
}

// Bytes go in one at a time, and the decoder keeps its state in rov_rtcm, so a frame may span
// calls and one chunk may queue several epochs. Any format but 1 discards the input.
void feed_rover_bytes(app_ctx_t* ctx, const uint8_t* data, int n) {
    if (ctx->strfmt[0] != 1) return;
    rtcm_ctl_t* rtcm = &ctx->rov_rtcm;
    for (int i = 0; i < n; ++i) {
        const int r = input_rtcm3(rtcm, data[i]);
        if (r == 1 && rtcm->obs.n > 0) {
            queue_rover_epoch(ctx, rtcm->obs);
        } else if (r == 2 || r == 9) {
            // Results 2 and 9 refill the wavelength table for every satellite and frequency slot.
            for (int sat = 1; sat <= SAT_COUNT; ++sat) {
                for (int f = 0; f < FREQ_SLOTS; ++f) rtcm->nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);
            }
        }
    }
}

// The final state is 0 after a normal end and 5 after an exception.
int worker_thread(app_ctx_t* ctx) {
    int end_state = 0;
    try {
        worker_loop(ctx);
    } catch (const EngineFatalError&) {
        // The message is already on the error output and in the trace; the host sees state 5.
        end_state = 5;
    } catch (const std::exception& e) {
        // Whatever a decoder throws on hostile input ends this engine, never the process it runs in.
        trace_log(1, "PANIC in rtk worker: %s\nStack: %s\n", e.what(), base::currentStack().c_str());
        end_state = 5;
    } catch (...) {
        trace_log(1, "PANIC in rtk worker: unknown exception\nStack: %s\n", base::currentStack().c_str());
        end_state = 5;
    }
    {
        std::lock_guard lock(ctx->mutex);
        ctx->snapshot.state = end_state;
    }
    // Set after the snapshot, so whoever sees this flag also finds the final state.
    ctx->worker_ended.store(true);
    return 0;
}

}  // namespace korvane::clas

using namespace korvane::clas;

extern "C" int rtk_start(app_ctx_t* ctx) {
    if (ctx == nullptr || ctx->running.load()) return -1;
    if (ctx->worker.joinable()) ctx->worker.join();  // a worker that ended by itself
    // Cleared before the thread exists, since a request left from the last run would end
    // worker_loop at once. The state is also set first, so it can't overwrite what the new worker
    // reports.
    ctx->stop_request.store(false);
    ctx->worker_ended.store(false);
    {
        std::lock_guard lock(ctx->mutex);
        ctx->snapshot.state = 1;
    }
    try {
        ctx->worker = std::jthread([ctx] { worker_thread(ctx); });
    } catch (const std::system_error&) {
        return -1;
    }
    ctx->running.store(true);
    return 0;
}

// Blocks until the worker finishes its current pass, including the epochs it is positioning and
// the cycle sleep.
extern "C" void rtk_stop(app_ctx_t* ctx) {
    if (ctx == nullptr || !ctx->running.load()) return;
    ctx->stop_request.store(true);
    if (ctx->worker.joinable()) ctx->worker.join();
    ctx->running.store(false);
}

// May accept fewer than n bytes; the return value says how many, and is 0 for a null context.
extern "C" int rtk_feed_rov(app_ctx_t* ctx, const uint8_t* data, int n) {
    return ctx ? feed_ring_put(ctx, &ctx->rov_ring, data, n) : 0;
}

extern "C" int rtk_feed_corr(app_ctx_t* ctx, const uint8_t* data, int n) {
    return ctx ? feed_ring_put(ctx, &ctx->corr_ring, data, n) : 0;
}
