// Set-up and teardown of an engine context.
#include "clas/host/prtk_context.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/solution_out.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_select.h"
#include "clas/files/options.h"
#include "clas/filters/rtkpos.h"
#include "clas/host/corr_pump.h"
#include "clas/host/defaults_file.h"
#include "clas/models/antenna_pcv.h"
#include "clas/models/ocean_loading.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/streams/external_program.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_LEAK_CHECKS 1
#endif
#endif
#ifdef KORVANE_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace korvane::clas {

void* context_pages(std::size_t bytes) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void* (*g_app_ctx_allocate)(std::size_t bytes) = context_pages;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr const char* kProgramName = "rtk";
constexpr const char* kProgramVersion = "0.1";

// Several engine tables are process-wide, so only one context may live at a time.
std::atomic<bool> g_context_live{false};

const char* text_or_empty(const char* text) { return text ? text : ""; }

// A stream path as it may be shown: credentials replaced.
std::string shown_path(const char* path) { return redact_credentials(text_or_empty(path)); }

void copy_text(char* out, std::size_t size, const char* text) {
    std::snprintf(out, size, "%s", text_or_empty(text));
}

void slashes_forward(char* path) {
    for (char* p = path; *p; ++p) {
        if (*p == '\\') *p = '/';
    }
}

int stream_mode_for(int type) { return type == STR_FILE ? STR_MODE_R : STR_MODE_RW; }

// The block is zero already, as all of a new context is: clearing its 2.3 MB again would touch pages
// a run may never use (an L6 test uses no rover decoder).
int init_block(rtcm_ctl_t* rtcm) {
    if (!init_rtcm(rtcm)) fatal_error_exit("init_rtcm failed: out of memory\n");
    return 1;
}

// Step 11 of the set-up: decoders, channel blocks, pump and correction banks.
void init_correction_machinery(app_ctx_t* ctx) {
    const gnss_time_t now = utc_to_gpst(time_now());
    std::memset(ctx->l6_part_mask, 0, sizeof ctx->l6_part_mask);
    ctx->rx_frame_seen = 0;
    std::memset(&ctx->cssr_dump, 0, sizeof ctx->cssr_dump);
    std::memset(&ctx->l6_parser, 0, sizeof ctx->l6_parser);
    rtcm_ctl_t* blocks[] = {&ctx->rov_rtcm, &ctx->cssr_merged, &ctx->cssr_ch[0], &ctx->cssr_ch[1]};
    for (rtcm_ctl_t* b : blocks) init_block(b);
    for (rtcm_ctl_t* b : blocks) b->time = now;
    int week = 0;
    time_to_gps_week(now, &week);
    if (ctx->opts.l6week_set) week = ctx->opts.l6week;
    for (rtcm_ctl_t* b : {&ctx->cssr_merged, &ctx->cssr_ch[0], &ctx->cssr_ch[1]}) {
        for (int k = 0; k < CSSR_SUBTYPES; ++k) {
            b->obstime[k] = now;
            b->week[k] = week;
        }
        b->corr_mode = CORR_MODE_CSSR;
        b->nav.corr_mode = CORR_MODE_CSSR;
    }
    corr_pump_reset(ctx);  // leaves channel 1 current
    set_cssr_valid_flags();
    set_cssr_channel(0);
    ctx->vrs_frozen = 0;
    ctx->vrs_stable = 0;
    ctx->vrs_wait = 0;
    std::memset(ctx->vrs_prev, 0, sizeof ctx->vrs_prev);
    ctx->cssr_fix_start = ctx->rtk_fix_start = 0;
    ctx->cssr_resets = ctx->rtk_resets = 0;
}

// Step 13: the CLAS-grid ocean loading now, or the station's record later per epoch. 1, or 0 when
// the grid file cannot be read into both navigation data.
int load_ocean_tide_if_needed(app_ctx_t* ctx) {
    const char* blq = ctx->fopt.blqfile;
    if (ctx->popt.posmode == 0 || !blq[0]) return 1;
    if (ctx->popt.tidecorr == 3) {
        nav_data_t* navs[] = {&ctx->rov_rtcm.nav, &ctx->cssr_merged.nav};
        for (nav_data_t* nav : navs) {
            if (!blq_grid_attach(nav) || !readblqrecord(blq, nav)) {
                engine_print(stderr, "error: readblqgrid failed: %s\n", blq);
                return 0;
            }
        }
    } else if (ctx->popt.tidecorr == 2) {
        trace_log(2, "station BLQ will be loaded after rover station name becomes available: %s\n", blq);
    }
    return 1;
}

// The rest of the creation after app_init; 1, or 0 with the reason in err.
int open_outputs_and_filter(app_ctx_t* ctx, const rtk_opts_t* opts, char* err, int errlen) {
    // Rover stream.
    strinit(&ctx->rov_stream);
    if (!stropen(&ctx->rov_stream, ctx->strtype[0], stream_mode_for(ctx->strtype[0]), ctx->strpath[0])) {
        engine_print_bounded(err, errlen, "open rover stream failed: %s", shown_path(opts->rov_path).c_str());
        return 0;
    }
    // Solution outputs 1 and 2: only with a type and a path.
    for (int i = 0; i < 2; ++i) {
        const int slot = 3 + i;
        if (ctx->strtype[slot] == 0 || !ctx->strpath[slot][0]) continue;
        strinit(&ctx->out_stream[i]);
        if (!stropen(&ctx->out_stream[i], ctx->strtype[slot], STR_MODE_W, ctx->strpath[slot])) {
            engine_print_bounded(err, errlen, "open output stream failed: %s",
                                 shown_path(opts->out_path[i]).c_str());
            return 0;
        }
        ctx->out_opened[i] = 1;
    }
    // RTCM 3 output of the reference station: a failure only warns.
    if (opts->outrtcm3_path && opts->outrtcm3_path[0]) {
        char path[1024] = {};
        int type = STR_TCPSVR;
        parse_stream_path(opts->outrtcm3_path, &type, path, sizeof path);
        // A server without a host ("2101") listens on the loopback address, never on all interfaces.
        if (type == STR_TCPSVR && path[0] && std::strspn(path, "0123456789") == std::strlen(path)) {
            const std::size_t n = std::strlen(path);
            if (n + 1 < sizeof path) {
                std::memmove(path + 1, path, n + 1);
                path[0] = ':';
            }
        }
        strinit(&ctx->rtcm3_stream);
        if (stropen(&ctx->rtcm3_stream, type, STR_MODE_W, path)) {
            ctx->rtcm3_opened = 1;
            init_block(&ctx->rtcm3_out);
            std::memcpy(ctx->rtcm3_out.station.pos, ctx->popt.rb, sizeof ctx->rtcm3_out.station.pos);
        } else {
            const std::string shown = shown_path(opts->outrtcm3_path);
            engine_print(stderr, "warning: open outrtcm3 stream failed: %s\n", shown.c_str());
            engine_print_bounded(err, errlen, "warning: open outrtcm3 stream failed: %s", shown.c_str());
        }
    }
    ctx->mutex_ready = true;
    filter_init(ctx);
    // Solution headers.
    char head[4096];
    const int n = outsolheads(head, sizeof head, &ctx->sopt);
    for (int i = 0; i < 2 && n > 0; ++i) {
        if (ctx->out_opened[i]) strwrite(&ctx->out_stream[i], reinterpret_cast<const uint8_t*>(head), n);
    }
    return 1;
}

}  // namespace

void engine_print(FILE* fp, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(fp, format, args);
    va_end(args);
    std::fflush(fp);
}

void engine_print_bounded(char* buf, int len, const char* format, ...) {
    if (buf == nullptr || len <= 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, static_cast<std::size_t>(len), format, args);
    va_end(args);
}

void filter_station_models(app_ctx_t* ctx) {
    for (int i = 0; i < 2; ++i) {
        std::memcpy(ctx->rtk.opt.anttype[i], ctx->popt.anttype[i], sizeof ctx->popt.anttype[i]);
        std::memcpy(ctx->rtk.opt.antdel[i], ctx->popt.antdel[i], sizeof ctx->popt.antdel[i]);
        ctx->rtk.opt.pcvr[i] = ctx->popt.pcvr[i];
        std::memcpy(ctx->rtk.opt.odisp[i], ctx->popt.odisp[i], sizeof ctx->popt.odisp[i]);
    }
}

void filter_init(app_ctx_t* ctx) {
    if (ctx->popt.posmode > 8) {
        ctx->rtk_ppprtk = 1;
        rtkinitppprtk(&ctx->rtk, &ctx->popt);
    } else {
        ctx->rtk_ppprtk = 0;
        rtkinit(&ctx->rtk, &ctx->popt);
    }
    filter_station_models(ctx);
}

void filter_free(app_ctx_t* ctx) {
    if (ctx->rtk_ppprtk) {
        rtkfreeppprtk(&ctx->rtk);
    } else {
        rtkfree(&ctx->rtk);
    }
}

int parse_stream_path(const char* text, int* type, char* path, int len) {
    if (text == nullptr || !text[0] || type == nullptr || path == nullptr || len <= 0) return 0;
    char head[1024];
    std::snprintf(head, sizeof head, "%s", text);
    const char* sep = std::strstr(head, "://");
    if (sep == nullptr) {
        std::snprintf(path, static_cast<std::size_t>(len), "%s", head);
        return 0;
    }
    static constexpr struct {
        const char* scheme;
        int type;
    } kSchemes[] = {{"serial", STR_SERIAL},   {"tcpsvr", STR_TCPSVR},  {"tcpcli", STR_TCPCLI},
                    {"ntrips", STR_NTRIPSVR}, {"ntrip", STR_NTRIPCLI}, {"file", STR_FILE}};
    for (const auto& s : kSchemes) {
        if (std::strncmp(head, s.scheme, std::strlen(s.scheme)) == 0) {
            std::snprintf(path, static_cast<std::size_t>(len), "%s", sep + 3);
            *type = s.type;
            return 1;
        }
    }
    return -1;
}

int load_antenna_models_if_needed(app_ctx_t* ctx, gnss_time_t time) {
    if (ctx->antenna_models_loaded) return 1;
    pcv_list_t sat_pcvs{}, rcv_pcvs{};
    const char* satant = ctx->fopt.satantfile;
    if (satant[0]) {
        if (!readpcv(satant, &sat_pcvs)) {
            engine_print(stderr, "error: no sat ant pcv in %s\n", satant);
            return 0;
        }
        for (int sat = 1; sat <= SAT_COUNT; ++sat) {
            if (!(sat_system_of(sat, nullptr) & ctx->popt.navsys)) continue;
            const pcv_record_t* pcv = searchpcv(sat, "", time, &sat_pcvs);
            if (pcv == nullptr) continue;
            ctx->rov_rtcm.nav.pcvs[sat - 1] = *pcv;
            ctx->cssr_merged.nav.pcvs[sat - 1] = *pcv;
        }
    }
    const char* rcvant = ctx->fopt.rcvantfile;
    if (rcvant[0]) {
        if (!readpcv(rcvant, &rcv_pcvs)) {
            freepcv(&sat_pcvs);
            engine_print(stderr, "error: no rec ant pcv in %s\n", rcvant);
            return 0;
        }
        for (int i = 0; i < 2; ++i) {
            char* type = ctx->popt.anttype[i];
            if (!type[0] || std::strcmp(type, "*") == 0) continue;
            const pcv_record_t* pcv = searchpcv(0, type, time, &rcv_pcvs);
            if (pcv == nullptr) {
                trace_log(2, "no receiver antenna pcv: %s\n", type);
                continue;
            }
            std::snprintf(type, sizeof ctx->popt.anttype[i], "%s", pcv->type);
            ctx->popt.pcvr[i] = *pcv;
        }
    }
    freepcv(&sat_pcvs);
    freepcv(&rcv_pcvs);
    ctx->antenna_models_loaded = 1;
    return 1;
}

int app_init(app_ctx_t* ctx, const rtk_opts_t* opts, char* err, int errlen) {
    // 1-2: options and stream tables. Only the record's numbers are kept: its texts are the
    // caller's and are copied into the stream table now.
    ctx->opts = *opts;
    for (const char** text :
         {&ctx->opts.conf_path, &ctx->opts.rov_path, &ctx->opts.corr_path, &ctx->opts.out_path[0],
          &ctx->opts.out_path[1], &ctx->opts.corrdump_path, &ctx->opts.outrtcm3_path}) {
        *text = nullptr;
    }
    std::memset(ctx->strtype, 0, sizeof ctx->strtype);
    std::memset(ctx->strpath, 0, sizeof ctx->strpath);
    ctx->strtype[0] = opts->rov_strtype;
    ctx->strtype[2] = opts->corr_strtype;
    ctx->strtype[3] = opts->out_strtype[0];
    ctx->strtype[4] = opts->out_strtype[1];
    ctx->strfmt[0] = opts->rov_format;
    ctx->strfmt[1] = ctx->strfmt[2] = 1;
    copy_text(ctx->strpath[0], sizeof ctx->strpath[0], opts->rov_path);
    copy_text(ctx->strpath[2], sizeof ctx->strpath[2], opts->corr_path);
    copy_text(ctx->strpath[3], sizeof ctx->strpath[3], opts->out_path[0]);
    copy_text(ctx->strpath[4], sizeof ctx->strpath[4], opts->out_path[1]);

    // 3: the defaults file, then the caller's options file.
    resetsysopts();
    const std::string defaults = find_prtk_defaults();
    if (defaults.empty() || !loadopts(defaults.c_str(), sysopts) ||
        !loadopts(text_or_empty(opts->conf_path), sysopts)) {
        engine_print_bounded(err, errlen, "init_options failed (conf=%s)", text_or_empty(opts->conf_path));
        return -2;
    }
    getsysopts(&ctx->popt, &ctx->sopt, &ctx->fopt);

    // 4-6: paths with forward slashes, the host's trace, the known position.
    for (char* path : {ctx->fopt.satantfile, ctx->fopt.rcvantfile, ctx->fopt.cssrgridfile, ctx->fopt.blqfile,
                       ctx->fopt.tracefile}) {
        slashes_forward(path);
    }
    ctx->sopt.trace = opts->trace_level;
    std::snprintf(ctx->sopt.prog, sizeof ctx->sopt.prog, "%s ver.%s", kProgramName, kProgramVersion);
    std::snprintf(ctx->fopt.tracefile, sizeof ctx->fopt.tracefile, "%s.trace", kProgramName);
    if (opts->known_pos[0] != 0.0 || opts->known_pos[1] != 0.0) {
        ctx->popt.known_pos[0] = opts->known_pos[0] * kDegToRad;
        ctx->popt.known_pos[1] = opts->known_pos[1] * kDegToRad;
        ctx->popt.known_pos[2] = opts->known_pos[2];
    }

    // 7: grid definition.
    if (!ctx->fopt.cssrgridfile[0]) {
        engine_print_bounded(err, errlen, "file-cssrgridfile is empty in conf");
        return -7;
    }
    if (read_grid_def(ctx->fopt.cssrgridfile) != 0) {
        engine_print_bounded(err, errlen, "read_grid_def failed: %s", ctx->fopt.cssrgridfile);
        return -8;
    }

    // 8-9: stream layer and trace.
    strinitcom();
    const int stream_options[8] = {60000, 10000, 1000, 32768, 0, 0, 0, 0};
    strsetopt(stream_options);
    trace_open(ctx->fopt.tracefile);
    trace_level_set(ctx->sopt.trace);

    // 10: correction stream.
    strinit(&ctx->corr_stream);
    if (!stropen(&ctx->corr_stream, ctx->strtype[2], stream_mode_for(ctx->strtype[2]), ctx->strpath[2])) {
        trace_close();
        engine_print_bounded(err, errlen, "open corr stream failed: %s", shown_path(opts->corr_path).c_str());
        return -4;
    }

    // 11-13: correction machinery, antenna models, ocean loading.
    init_correction_machinery(ctx);
    if (!load_antenna_models_if_needed(ctx, time_now())) {
        engine_print_bounded(err, errlen, "load_antenna_models_if_needed failed");
        app_cleanup(ctx);
        trace_close();
        return -10;
    }
    if (!load_ocean_tide_if_needed(ctx)) {
        engine_print_bounded(err, errlen, "load_ocean_tide_if_needed failed");
        app_cleanup(ctx);
        trace_close();
        return -9;
    }
    return 0;
}

void app_cleanup(app_ctx_t* ctx) {
    if (ctx->running.load()) {
        ctx->stop_request.store(true);
        if (ctx->worker.joinable()) ctx->worker.join();
        ctx->running.store(false);
    }
    for (int i = 0; i < 2; ++i) {
        if (ctx->out_opened[i]) {
            strclose(&ctx->out_stream[i]);
            ctx->out_opened[i] = 0;
        }
    }
    if (ctx->rtcm3_opened) {
        strclose(&ctx->rtcm3_stream);
        free_rtcm(&ctx->rtcm3_out);
        ctx->rtcm3_opened = 0;
    }
    strclose(&ctx->rov_stream);
    strclose(&ctx->corr_stream);
    free_rtcm(&ctx->rov_rtcm);
    free_rtcm(&ctx->cssr_merged);
    free_rtcm(&ctx->cssr_ch[0]);
    free_rtcm(&ctx->cssr_ch[1]);
    filter_free(ctx);
    ctx->mutex_ready = false;
}

app_ctx_t* context_new() {
    void* memory = g_app_ctx_allocate(sizeof(app_ctx_t));
    if (memory == nullptr) return nullptr;
    // Default-initialised on zero pages: the members with constructors (streams, locks, the
    // worker) are built and every plain member keeps its zero, the state value-initialisation
    // gives. Value-initialising wrote all 19.6 MB, which was most of a short run's time: each
    // first touch of a page is dear, and a run uses a fraction of them (an L6 test touches none
    // of the rover epoch queue's 6.3 MB and decodes through one of the four correction
    // decoders). The empty asm statement makes the compiler take the zero bytes for the members'
    // values: after a default initialisation it may otherwise treat them as unset.
    app_ctx_t* ctx = new (memory) app_ctx_t;
    asm volatile("" : : "r"(ctx) : "memory");
#ifdef KORVANE_LEAK_CHECKS
    // The leak checker looks for pointers in heap blocks, not in mappings: what a live context
    // holds would count as lost.
    __lsan_register_root_region(ctx, sizeof(app_ctx_t));
#endif
    return ctx;
}

void context_delete(app_ctx_t* ctx) {
    // A pipe opened later must not look at the stop flag of a context whose memory is gone.
    StreamState& stream = engine_state().stream;
    if (stream.pipe_wait_stop == &ctx->stop_request) stream.pipe_wait_stop = nullptr;
    ctx->~app_ctx_t();
#ifdef KORVANE_LEAK_CHECKS
    __lsan_unregister_root_region(ctx, sizeof(app_ctx_t));
#endif
    ::munmap(ctx, sizeof(app_ctx_t));
}

bool engine_context_claim() {
    bool expected = false;
    return g_context_live.compare_exchange_strong(expected, true);
}

void engine_context_release() { g_context_live.store(false); }

}  // namespace korvane::clas

using namespace korvane::clas;

extern "C" app_ctx_t* rtk_create(const rtk_opts_t* opts, char* err, int errlen) {
    if (err != nullptr && errlen > 0) err[0] = '\0';
    if (opts == nullptr) {
        engine_print_bounded(err, errlen, "opts is NULL");
        return nullptr;
    }
    if (!engine_context_claim()) {
        engine_print_bounded(err, errlen, "engine context already exists");
        return nullptr;
    }
    engine_state_reset();
    app_ctx_t* ctx = context_new();
    if (ctx == nullptr) {
        engine_print_bounded(err, errlen, "calloc app_ctx_t failed");
        engine_context_release();
        return nullptr;
    }
    engine_state().stream.pipe_wait_stop = &ctx->stop_request;
    try {
        if (app_init(ctx, opts, err, errlen) != 0) {
            context_delete(ctx);
            engine_context_release();
            return nullptr;
        }
        if (!open_outputs_and_filter(ctx, opts, err, errlen)) {
            app_cleanup(ctx);
            trace_close();
            context_delete(ctx);
            engine_context_release();
            return nullptr;
        }
        return ctx;
    } catch (const std::exception& e) {
        // A fatal stop printed its message already; whatever else a reader threw on hostile input
        // is reported here, and ends this run instead of the process.
        if (dynamic_cast<const EngineFatalError*>(&e) == nullptr)
            trace_log(1, "PANIC in rtk_create: %s\n", e.what());
        std::string text = e.what();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        engine_print_bounded(err, errlen, "%s", text.c_str());
        app_cleanup(ctx);
        trace_close();
        context_delete(ctx);
        engine_context_release();
        return nullptr;
    }
}

extern "C" void rtk_destroy(app_ctx_t* ctx) {
    if (ctx == nullptr) return;
    try {
        app_cleanup(ctx);
    } catch (const EngineFatalError&) {
        // Nothing is left to report to; the context is released all the same.
    }
    context_delete(ctx);
    trace_close();
    engine_context_release();
}
