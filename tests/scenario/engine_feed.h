// A generated scenario's streams fed into a whole engine context as the worker feeds a receiver's:
// the engine's clock following the scenario, the context's decoders started at the scenario's
// start, the L6 records of a PRN relayed as a receiver relays them, and the rover's RTCM 3 stream
// byte by byte into the rover decoder, every decoded epoch positioned by process_rover_epoch.
// Shared by the profile runs and the rover-epoch tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_api.h"
#include "clas/host/prtk_context.h"
#include "clas/host/rover_epoch.h"
#include "tests/scenario/memory_fed_options.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {

// The engine's calendar clock during a scenario run: set() puts it at a GPS time of the scenario.
struct ScenarioClock {
    static inline int64_t ms = 0;
    static int64_t clock_ms() { return ms; }
    static void set(clas::gnss_time_t t) {
        const clas::gnss_time_t utc = clas::gpst_to_utc(t);
        ms = utc.time * 1000 + static_cast<int64_t>(std::llround(utc.sec * 1000.0));
    }
};

// A context just created (which starts the engine state afresh) put at the scenario's start: the
// engine clock follows the scenario from here on, until the caller gives it back
// (engine_state().time.clock_ms = clas::system_clock_ms), and the decoders start there.
inline void start_context_at(app_ctx_t* ctx, clas::gnss_time_t start) {
    clas::engine_state().time.clock_ms = ScenarioClock::clock_ms;
    ScenarioClock::set(start);
    ctx->rov_rtcm.time = start;
    for (clas::rtcm_ctl_t* b : {&ctx->cssr_ch[0], &ctx->cssr_ch[1], &ctx->cssr_merged})
        for (clas::gnss_time_t& t : b->obstime) t = start;
}

// The receiver records of one PRN's L6 stream (five messages a subframe), relayed as a receiver
// relays them: each message the second after the one it was sent in, so that a subframe is whole
// five seconds after its start; or, at_once, all five at the subframe's start.
struct L6Relay {
    std::vector<uint8_t> records;
    size_t frame = 0;  // bytes of one record
    size_t fed = 0;    // records handed over

    L6Relay(const std::vector<uint8_t>& l6, int prn)
        : records(l6_record_frames(l6, prn, 47)), frame(records.size() / (l6.size() / 250)) {}

    // Hands over, with a poll each, the records that have arrived by t, the clock at each arrival.
    void deliver_until(app_ctx_t* ctx, const Scenario& s, clas::gnss_time_t t, bool at_once = false) {
        for (; fed < 5 * s.subframes.size(); ++fed) {
            const clas::gnss_time_t arrival = clas::time_add_seconds(
                s.subframes[fed / 5].time, at_once ? 0.0 : static_cast<double>(fed % 5 + 1));
            if (clas::time_diff_seconds(arrival, t) > 0.0) break;
            ScenarioClock::set(arrival);
            rtk_feed_corr(ctx, records.data() + fed * frame, static_cast<int>(frame));
            clas::poll_corr(ctx);
        }
    }
};

// The relays of the scenario's L6 streams: the first facility's, and the second's when it has one.
inline std::vector<L6Relay> l6_relays(const Scenario& s) {
    std::vector<L6Relay> relays;
    relays.emplace_back(s.l6, s.config.l6_prn);
    if (!s.l6_second.empty()) relays.emplace_back(s.l6_second, s.config.second_l6_prn);
    return relays;
}

// Feeds the rover stream byte by byte into the context's rover decoder. For each decoded epoch at
// time t: deliver(t) hands over what has arrived by then, the clock moves to t, process_rover_epoch
// positions the epoch and done(t) reads its results.
template <class Deliver, class Done>
void run_rover_stream(app_ctx_t* ctx, const std::vector<uint8_t>& rover, Deliver&& deliver, Done&& done) {
    clas::rover_epoch_queue_t& q = ctx->epochs_queue;
    for (const uint8_t b : rover) {
        clas::feed_rover_bytes(ctx, &b, 1);
        while (q.count > 0) {
            const clas::rover_epoch_t& slot = q.slot[q.read];
            const clas::gnss_time_t t = slot.obs[0].time;
            deliver(t);
            ScenarioClock::set(t);
            q.read = (q.read + 1) % clas::kEpochQueueSlots;
            q.count--;
            clas::process_rover_epoch(ctx, &slot);
            done(t);
        }
    }
}

}  // namespace korvane::scenario
