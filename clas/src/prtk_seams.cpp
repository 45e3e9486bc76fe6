// The correction poll and the epoch processing in their final form, with only what the worker
// needs until the correction pump and the epoch pipeline replace this file: the poll takes and
// counts every correction byte available, the epoch processing positions nothing.
#include "clas/src/prtk_context.h"

namespace korvane::clas {

int poll_corr(app_ctx_t* ctx) {
    uint8_t buf[kFeedChunk];
    int total = 0;
    for (int n; (n = strread(&ctx->corr_stream, buf, kFeedChunk)) > 0;) {
        std::lock_guard lock(ctx->mutex);
        ctx->corr_bytes += static_cast<uint32_t>(n);
        total += n;
    }
    for (int n; (n = feed_ring_take(ctx, &ctx->corr_ring, buf, kFeedChunk)) > 0;) {
        std::lock_guard lock(ctx->mutex);
        ctx->corr_bytes += static_cast<uint32_t>(n);
        total += n;
    }
    return total;
}

void (*g_process_rover_epoch_probe)(app_ctx_t* ctx, const rover_epoch_t* epoch) = nullptr;

void process_rover_epoch(app_ctx_t* ctx, const rover_epoch_t* epoch) {
    if (g_process_rover_epoch_probe) g_process_rover_epoch_probe(ctx, epoch);
}

}  // namespace korvane::clas
