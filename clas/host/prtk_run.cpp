// The stand-alone entry rtk_run and its capture-only mode.
#include "clas/host/prtk_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/paths.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

// Carries one engine run from claim to release. rtk_run claims the process-wide engine state,
// resets it, sets up a context with app_init and hands it to the capture loop or the L6 test. The
// capture loop copies corr_stream to the dump unparsed, counting in the context's corr_bytes.
// Every return after a successful claim gives the claim back, and a standard exception from set-up
// or either mode becomes an error text and -1.
constexpr int64_t kCaptureSliceBytes = int64_t{1} << 20;

int64_t now_seconds() { return static_cast<int64_t>(time_now().time); }

// The claim goes last: once it is free another caller may take the engine state, and this context
// must be gone by then.
void release_context(app_ctx_t* ctx) {
    context_delete(ctx);
    engine_context_release();
}

}  // namespace

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; the capture
// then returns -32.
FILE* open_corr_dump(const char* path) { return create_private_file(path, "wb", O_NOFOLLOW); }

void show_time_span(gnss_time_t, gnss_time_t) {}
void show_time(gnss_time_t) {}

// Reads corr_stream as app_init left it and opens only the dump. The option checks come first, so
// a refused run neither creates nor empties a file.
int run_capture_only(app_ctx_t* ctx, const rtk_opts_t* opts) {
    if (opts->corr_strtype == STR_FILE) {
        std::fprintf(stderr, "error: -capture_only requires live stream input\n");
        return -30;
    }
    if (opts->corrdump_path == nullptr || !opts->corrdump_path[0]) {
        std::fprintf(stderr, "error: -capture_only requires -corrdump file\n");
        return -31;
    }
    // Closes the dump on every way out, exceptions included; the deleter is not called for a null
    // pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> file(open_corr_dump(opts->corrdump_path), std::fclose);
    FILE* dump = file.get();
    if (dump == nullptr) {
        std::fprintf(stderr, "error: open corrdump failed: %s\n", opts->corrdump_path);
        return -32;
    }
    const int64_t start = now_seconds();
    std::fprintf(stderr, "capture-only start: corr=%s dump=%s\n", opts->corr_path ? opts->corr_path : "",
                 opts->corrdump_path);
    if (opts->test_maxwait_sec < 1) {
        std::fprintf(stderr, "capture-only maxwait: unlimited\n");
    } else {
        std::fprintf(stderr, "capture-only maxwait: %ds\n", opts->test_maxwait_sec);
    }
    std::fflush(stderr);
    std::vector<uint8_t> chunk(kRunReadChunk);
    uint8_t* buf = chunk.data();
    long last_t = -1;
    uint32_t last_bytes = 0;
    for (;;) {
        const uint32_t tick = tick_ms();
        // A stream as fast as the reader is read a slice per pass, so that maxwait is seen.
        for (int64_t slice = 0; slice < kCaptureSliceBytes;) {
            // Full reads of 16384 bytes fill a slice in 64 turns. Zero or a negative result ends
            // only this pass, not the capture.
            const int n = strread(&ctx->corr_stream, buf, kRunReadChunk);
            if (n <= 0) break;
            slice += n;
            ctx->corr_bytes += static_cast<uint32_t>(n);
            std::fwrite(buf, 1, static_cast<std::size_t>(n), dump);
        }
        // A run ended by a signal keeps every byte read so far.
        std::fflush(dump);
        const long t = static_cast<long>(now_seconds() - start);
        // Several passes fall in one second, so last_t keeps a report from repeating. A multiple
        // that no pass lands on is skipped.
        if (opts->test_progress_sec > 0 && t > 0 && t % opts->test_progress_sec == 0 && t != last_t) {
            char msg[1024] = {};
            const int state = strstat(&ctx->corr_stream, msg);
            // The unsigned difference stays right when the counter wraps: from 4294967000 to 704
            // gives 1000.
            std::fprintf(stderr, "capture: t=%lds state=%d stream=%" PRIu32 "B delta=%" PRIu32 "B msg=%s\n",
                         t, state, ctx->corr_bytes, ctx->corr_bytes - last_bytes, msg[0] ? msg : "-");
            std::fflush(stderr);
            last_t = t;
            last_bytes = ctx->corr_bytes;
        }
        // Tested after the report, so a 25 s limit with 5 s progress still prints the line for
        // t=25.
        if (opts->test_maxwait_sec > 0 && t >= opts->test_maxwait_sec) break;
        // The pass's own time comes off the wait: a 20 ms cycle that worked for 5 ms sleeps 15.
        sleep_ms(opts->cycle_ms - tick_diff_ms(tick_ms(), tick));
    }
    std::fflush(dump);
    file.reset();
    std::fprintf(stderr, "capture-only done: stream=%" PRIu32 "B\n", ctx->corr_bytes);
    return 0;
}

}  // namespace korvane::clas

using namespace korvane::clas;

extern "C" int rtk_run(const rtk_opts_t* opts, char* err, int errlen) {
    if (err != nullptr && errlen > 0) err[0] = '\0';
    if (opts == nullptr) {
        engine_print_bounded(err, errlen, "opts is NULL");
        return -1;
    }
    if (!engine_context_claim()) {
        engine_print_bounded(err, errlen, "engine context already exists");
        return -1;
    }
    // The clock sources are the process's (a host or a test installs them), not a run's.
    const TimeState clocks = engine_state().time;
    // Must follow the claim, since a reset would wipe the state under a living context.
    engine_state_reset();
    engine_state().time.clock_ms = clocks.clock_ms;
    engine_state().time.tick_ms = clocks.tick_ms;
    engine_state().time.sleep_ms = clocks.sleep_ms;
    app_ctx_t* ctx = context_new();
    if (ctx == nullptr) {
        engine_print_bounded(err, errlen, "calloc app_ctx_t failed");
        engine_context_release();
        return -1;
    }
    // A named pipe given as an input waits for its writer no longer than the run may last.
    if (opts->test_maxwait_sec > 0)
        engine_state().stream.pipe_wait_limit_ms = int64_t{opts->test_maxwait_sec} * 1000;
    // Points into ctx, so it is valid only as long as the context lives.
    engine_state().stream.pipe_wait_stop = &ctx->stop_request;
    try {
        const int rc = app_init(ctx, opts, err, errlen);
        // A failed set-up returns its own code and does not go through app_cleanup.
        if (rc != 0) {
            release_context(ctx);
            return rc;
        }
        const int result = opts->capture_only ? run_capture_only(ctx, opts) : run_l6_test(ctx, opts);
        // Cleanup still needs the context, so it runs before the release.
        app_cleanup(ctx);
        trace_close();
        release_context(ctx);
        return result;
    } catch (const std::exception& e) {
        // A fatal stop printed its message already; whatever else a reader threw on hostile input
        // is reported here, and ends this run instead of the process.
        if (dynamic_cast<const EngineFatalError*>(&e) == nullptr)
            trace_log(1, "PANIC in rtk_run: %s\n", e.what());
        std::string text = e.what();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The "%s" keeps percent signs in the exception text from being read as a format.
        engine_print_bounded(err, errlen, "%s", text.c_str());
        // Also reached when app_init itself threw, so app_cleanup has to cope with a partly set-up
        // context.
        app_cleanup(ctx);
        trace_close();
        release_context(ctx);
        return -1;
    }
}
