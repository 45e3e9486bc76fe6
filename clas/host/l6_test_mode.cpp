// The stand-alone L6 test: parses a correction source (receiver frames or a raw L6 file),
// assembles subframes per PRN, decodes them twice (each PRN on its own reference decoder, and all
// through the live pipeline's merged correction store) and measures when the compact SSR subtypes
// that positioning needs are ready for the test position's CLAS network.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "clas/base/gnss_time.h"
#include "clas/base/setting_file.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_offline.h"
#include "clas/cssr/cssr_select.h"
#include "clas/host/prtk_run.h"
#include "clas/streams/stream_file.h"

namespace korvane::clas {

void* (*g_l6_ref_allocate)(std::size_t count, std::size_t size) = std::calloc;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr int64_t kReadSliceBytes = int64_t{1} << 20;

// Everything one test run holds besides the context.
struct l6_test_t {
    app_ctx_t* ctx;
    const rtk_opts_t* opts;
    l6_prn_assembler_t asm_[kL6TestPrns];
    uint8_t part_mask[CORR_CHANNELS];
    int next_channel;
    rtcm_ctl_t* ref;                 // kL6TestPrns blocks, one allocation
    uint8_t ref_ready[kL6TestPrns];  // the block is set up (see ref_block)
    gnss_time_t ref_time;            // the test's start, the blocks' first time
    l6_ref_segment_t seg[kL6TestPrns];
    int area_grid;
    int week;
    int file_source;
    int pipe_source;  // a file source that is a named pipe: nothing to read is not its end
    int raw_mode;  // a raw L6 file: frames cut at their preambles, not receiver records
    int stream_mode;
    int preheat_done;
    int64_t start;  // calendar seconds
    l6_test_stats_t stats;
    uint8_t buf[kRunReadChunk];
};

// Empties the segment; the PRN's masks stay.
void seg_clear(l6_ref_segment_t* seg) {
    seg->active = 0;
    seg->messages = 0;
    seg->bits = 0;
    std::memset(seg->buf, 0, sizeof seg->buf);
}

void seg_append(l6_ref_segment_t* seg, const uint8_t* message) {
    bits_copy(seg->buf, seg->bits, message, L6_DATA_FIRST_BIT, L6_DATA_BITS);
    seg->bits += L6_DATA_BITS;
    seg->messages++;
}

// Drops the first n bits of the segment.
void seg_shift(l6_ref_segment_t* seg, int n) {
    const int left = seg->bits - n;
    bits_copy(seg->buf, 0, seg->buf, n, left);
    std::memset(seg->buf + (left + 7) / 8, 0, sizeof seg->buf - static_cast<std::size_t>((left + 7) / 8));
    if (left > 0 && left % 8) seg->buf[left / 8] &= static_cast<uint8_t>(0xFF00u >> (left % 8));
    seg->bits = left;
}

// Network of the grid point nearest to llh (degrees): -1 when the file holds none.
int nearest_network(const char* path, const double* llh) {
    FILE* fp = open_setting_file(path, kGridFileMax);
    if (fp == nullptr) return -1;
    int best = -1;
    double best_d = 0.0;
    char line[256];
    while (std::fgets(line, sizeof line, fp)) {
        int net = 0, no = 0;
        double lat = 0, lon = 0, hgt = 0;
        if (std::sscanf(line, "%d %d %lf %lf %lf", &net, &no, &lat, &lon, &hgt) != 5) continue;
        const double d = (lat - llh[0]) * (lat - llh[0]) + (lon - llh[1]) * (lon - llh[1]);
        if (best < 0 || d < best_d) {
            best = net;
            best_d = d;
        }
    }
    std::fclose(fp);
    return best;
}

bool time_set(gnss_time_t t) { return t.time != 0 || t.sec != 0.0; }

int64_t now_seconds() { return static_cast<int64_t>(time_now().time); }

// Decodes what the merged store holds on channel 0 and counts it; 1 when the test should stop.
int l6_test_ready_pass(l6_test_t* t) {
    app_ctx_t* ctx = t->ctx;
    rtcm_ctl_t* r = &ctx->cssr_merged;
    l6_test_stats_t& s = t->stats;
    // Every decoded message moves the bit position forward, so the buffer bounds the passes.
    for (int guard = 0; guard < CSSR_SUBFRAME_BITS; ++guard) {
        double udi = 0.0;
        const int pos = r->bit_pos;
        const bool pending = pos >= 0 && pos + 16 <= r->cssr_bits;
        if (pending && cssr_field(r->frame_buf, pos, 12) == CSSR_MESSAGE_NUMBER) {
            const int st = static_cast<int>(cssr_field(r->frame_buf, pos + 12, 4));
            const int at = pos + 16 + (st == 1 ? 20 : 12);
            if (at + 4 <= r->cssr_bits)
                udi = cssr_udi_seconds(static_cast<int>(cssr_field(r->frame_buf, at, 4)));
        }
        const int before_subtype = r->subtype;
        const gnss_time_t before_time = r->time;
        // The selection below may leave the other channel current.
        set_cssr_channel(0);
        const int res = cssr_decode_message(r, &t->part_mask[0], nullptr);
        // A decoder that gave the buffer up (no message number, padding) decoded nothing.
        if (res < 1 && r->bit_pos < 0) break;
        if (!pending) {
            if (res < 1) break;
        } else if (res < 0 || (res == 0 && r->bit_pos == pos && r->subtype == before_subtype &&
                               r->time.time == before_time.time && r->time.sec == before_time.sec)) {
            break;
        }
        const int st = r->subtype;
        if (st < 0 || st >= kL6TestSubtypes) continue;
        s.pipe_total++;
        s.pipe_st[st]++;
        s.expiry[st] = time_set(r->time) && udi > 0.0 ? time_add_seconds(r->time, udi) : r->time;
        const gnss_time_t epoch = time_set(r->time) ? r->time : utc_to_gpst(time_now());
        if (!t->preheat_done) continue;
        check_cssr_grid_status(epoch);
        const double lat = t->opts->test_llh[0] * kDegToRad, lon = t->opts->test_llh[1] * kDegToRad;
        grid_select_t sel{};
        if (get_grid(&r->nav, lat, lon, &sel, &ctx->popt) > 0 && sel.network >= 0 &&
            sel.network < kL6TestPrns) {
            s.grid_hits[sel.network]++;
        }
        grid_select_t again{};
        if (get_grid(&r->nav, lat, lon, &again, &ctx->popt) > 0 && again.network >= 0 &&
            again.network < kL6TestPrns && select_close_cssr(epoch, again.network, ctx->popt.l6mrg)) {
            s.ready_hits++;
            s.area[again.network][st]++;
        }
    }
    set_cssr_channel(0);
    if (!l6_area_complete(&s, t->area_grid)) return 0;
    if (s.first_complete < 0) s.first_complete = static_cast<long>(now_seconds() - t->start);
    return t->stream_mode ? 0 : 1;
}

// PRN p's reference block, set up when the PRN's first message arrives: a test sees a few of the
// 256 PRNs, and setting up every block at the start cost as much as decoding an hour. Null when
// its tables cannot be allocated.
rtcm_ctl_t* ref_block(l6_test_t* t, int p) {
    rtcm_ctl_t* b = &t->ref[p];
    if (t->ref_ready[p]) return b;
    if (!init_rtcm(b)) return nullptr;
    b->time = t->ref_time;
    b->corr_mode = CORR_MODE_CSSR;
    b->nav.corr_mode = CORR_MODE_CSSR;
    for (int k = 0; k < CSSR_SUBTYPES; ++k) {
        b->week[k] = t->week;
        b->obstime[k] = t->ref_time;
    }
    t->ref_ready[p] = 1;
    return b;
}

// One message record of PRN p (after the PRN filters); 1 when the test should stop, -23 when the
// PRN's reference block cannot be set up.
int handle_record(l6_test_t* t, int p, const uint8_t* message, uint32_t tag) {
    l6_test_stats_t& s = t->stats;
    s.pkt[p]++;
    if (l6_message_si(message)) s.start[p]++;
    l6_prn_assembler_t* a = &t->asm_[p];
    if (!a->assigned) {
        a->channel = t->next_channel;
        a->assigned = 1;
        t->next_channel = (t->next_channel + 1) % CORR_CHANNELS;
        std::fprintf(stderr, "Track PRN %d for L6 assembly\n", p);
    }
    rtcm_ctl_t* ref = ref_block(t, p);
    if (ref == nullptr) return -23;
    l6_raw_prn_decode(ref, &t->seg[p], message, &s);
    l6_message_record_t rec{};
    rec.prn = static_cast<uint16_t>(p);
    rec.time_tag_ms = tag;
    std::memcpy(rec.message, message, kL6RecordMessage);
    if (l6_prn_asm(a, &rec) != 1) return 0;
    s.subframes[p]++;
    l6_subframe_handoff(a, &t->ctx->cssr_merged, &t->part_mask[a->channel], nullptr);
    if (l6_test_ready_pass(t)) return 1;
    l6_prn_asm_reset(a);
    return 0;
}

// Raw L6 file mode: frames are cut at each preamble; bytes 0-217 of each are the message.
struct raw_cutter_t {
    uint32_t sync;
    int have;  // bytes of the current frame, 0 while searching
    uint8_t frame[L6_MESSAGE_BYTES];
};

int raw_l6_byte(l6_test_t* t, raw_cutter_t* c, uint8_t b) {
    if (c->have == 0) {
        c->sync = (c->sync << 8) | b;
        if (c->sync != L6_PREAMBLE) return 0;
        c->frame[0] = 0x1A;
        c->frame[1] = 0xCF;
        c->frame[2] = 0xFC;
        c->frame[3] = 0x1D;
        c->have = 4;
        return 0;
    }
    c->frame[c->have++] = b;
    if (c->have < L6_FRAME_BYTES) return 0;
    c->have = 0;
    c->sync = 0;
    l6_frame_stats_add(&t->stats.frame, c->frame);
    const int p = c->frame[4];
    if (t->opts->lock_prn >= 1 && p != t->opts->lock_prn) return 0;
    uint8_t message[kL6RecordMessage] = {};
    std::memcpy(message, c->frame, L6_FRAME_BYTES);
    return handle_record(t, p, message, 0);
}

int receiver_frame_byte(l6_test_t* t, uint8_t b) {
    l6_record_parser_t* parser = &t->ctx->l6_parser;
    if (l6_record_parse(parser, b) != 1 || parser->flags != 0) return 0;
    l6_frame_stats_add(&t->stats.frame, parser->message);
    const int p = parser->prn;
    if ((t->opts->lock_prn >= 1 && p != t->opts->lock_prn) || p > 255) return 0;
    l6_time_tag_add(&t->stats, p, parser->time_tag_ms);
    return handle_record(t, p, parser->message, parser->time_tag_ms);
}

bool ends_with_l6(const char* path) {
    const std::size_t n = std::strlen(path);
    return n >= 3 && (std::strcmp(path + n - 3, ".l6") == 0 || std::strcmp(path + n - 3, ".L6") == 0);
}

void free_ref_blocks(l6_test_t* t) {
    if (t->ref == nullptr) return;
    for (int p = 0; p < kL6TestPrns; ++p) {
        if (t->ref_ready[p]) free_rtcm(&t->ref[p]);
    }
    std::free(t->ref);
    t->ref = nullptr;
}

// The grid definition the test needs: -20 without a path, -21 when it cannot be read.
int check_grid_file(const char* grid_path) {
    if (!grid_path[0]) {
        std::fprintf(stderr, "error: file-cssrgridfile is empty in conf\n");
        return -20;
    }
    if (read_grid_def(grid_path) != 0) {
        std::fprintf(stderr, "error: read_grid_def failed: %s\n", grid_path);
        return -21;
    }
    return 0;
}

// The test's area and source mode, the week and times of the merged store's decoder, cleared
// statistics, the reference blocks' memory and the start time; -23 without the memory.
int set_up_test(l6_test_t* t, app_ctx_t* ctx, const rtk_opts_t* opts, const char* grid_path) {
    t->ctx = ctx;
    t->opts = opts;
    t->area_grid = nearest_network(grid_path, opts->test_llh);
    t->file_source = opts->corr_strtype == STR_FILE;
    const auto* file = t->file_source ? static_cast<const file_stream_t*>(ctx->corr_stream.port) : nullptr;
    t->pipe_source = file != nullptr && file->pipe;
    t->raw_mode = t->file_source && ends_with_l6(ctx->strpath[2]);

    const gnss_time_t now = utc_to_gpst(time_now());
    time_to_gps_week(now, &t->week);
    if (opts->l6week_set) t->week = opts->l6week;
    for (int k = 0; k < CSSR_SUBTYPES; ++k) {
        ctx->cssr_merged.week[k] = t->week;
        ctx->cssr_merged.obstime[k] = now;
    }
    ctx->cssr_merged.time = now;
    l6_test_stats_reset(&t->stats);

    // One zeroed piece for the 256 reference blocks (pages the decoding never touches stay
    // unmapped); a block takes its own tables when its PRN first shows (ref_block).
    void* memory = g_l6_ref_allocate(kL6TestPrns, sizeof(rtcm_ctl_t));
    if (memory == nullptr) return -23;
    t->ref = static_cast<rtcm_ctl_t*>(memory);
    t->ref_time = now;

    t->start = now_seconds();
    t->stream_mode = !t->file_source && opts->test_maxwait_sec == 0;
    return 0;
}

// The dump of the correction bytes when one is asked for; -22 when it cannot be opened.
int open_test_dump(const rtk_opts_t* opts, FILE** dump) {
    if (!opts->corrdump_path || !opts->corrdump_path[0]) return 0;
    *dump = open_corr_dump(opts->corrdump_path);
    if (*dump == nullptr) {
        std::fprintf(stderr, "error: open corrdump failed: %s\n", opts->corrdump_path);
        return -22;
    }
    return 0;
}

void print_test_start(const l6_test_t* t) {
    const rtk_opts_t* opts = t->opts;
    std::fprintf(stderr, "L6 test start: corr=%s llh=%.8f %.8f %.3f week=%d area_grid=%d\n",
                 opts->corr_path ? opts->corr_path : "", opts->test_llh[0], opts->test_llh[1],
                 opts->test_llh[2], t->week, t->area_grid);
    if (opts->lock_prn < 1) {
        std::fprintf(stderr, "L6 mode: PRN-separated full-subframe assembly\n");
    } else {
        std::fprintf(stderr, "L6 mode: fixed PRN=%d\n", opts->lock_prn);
    }
    if (opts->test_maxwait_sec > 0) {
        std::fprintf(stderr, "L6 test maxwait: %ds\n", opts->test_maxwait_sec);
    } else if (!t->file_source) {
        std::fprintf(stderr, "L6 test maxwait: unlimited (streaming mode)\n");
    }
    std::fprintf(stderr, "L6 test preheat: %ds\n", opts->test_preheat_sec);
}

l6_report_context_t report_context(const l6_test_t* t, const char* grid_path) {
    const rtk_opts_t* opts = t->opts;
    l6_report_context_t rc{};
    rc.llh[0] = opts->test_llh[0];
    rc.llh[1] = opts->test_llh[1];
    rc.llh[2] = opts->test_llh[2];
    rc.area_grid = t->area_grid;
    rc.preheat_sec = opts->test_preheat_sec;
    rc.diag_topn = opts->l6_diag_topn;
    rc.grid_path = grid_path;
    rc.corr_path = opts->corr_path;
    return rc;
}

// What a cycle checks before it reads, tsec seconds after the start: maxwait, the preheat and,
// on a live source, the progress status with its readiness pass. The stop reason, or null.
const char* cycle_checks(l6_test_t* t, const l6_report_context_t& rc, long tsec) {
    const rtk_opts_t* opts = t->opts;
    // maxwait ends a run on a file as well as one on a live stream.
    if (opts->test_maxwait_sec > 0 && tsec >= opts->test_maxwait_sec) return "maxwait_timeout";
    if (t->file_source) {
        t->preheat_done = 1;
        return nullptr;
    }
    if (tsec >= opts->test_preheat_sec) t->preheat_done = 1;
    if (opts->test_progress_sec > 0 && tsec % opts->test_progress_sec == 0 &&
        !(t->stats.status_count > 0 && t->stats.status_prev_t == tsec)) {
        const int ready = l6_test_ready_pass(t);
        l6_status_block(stderr, &t->stats, rc, tsec, utc_to_gpst(time_now()));
        std::fflush(stderr);
        if (ready) return "all_st_ready";
    }
    return nullptr;
}

// Reads the correction source, a slice at most, each piece counted, dumped and handled byte by
// byte. A file gives its bytes as fast as they can be read (and a stream may come as fast): the
// slice lets the cycle's checks run between slices however large the file is. Result: the
// negative failure of a record, 1 when a readiness pass signals the stop, else 0; *total the
// bytes read.
int read_slice(l6_test_t* t, FILE* dump, raw_cutter_t* cutter, int64_t* total) {
    app_ctx_t* ctx = t->ctx;
    uint8_t* buf = t->buf;
    while (*total < kReadSliceBytes) {
        const int n = strread(&ctx->corr_stream, buf, kRunReadChunk);
        if (n <= 0) break;
        *total += n;
        ctx->corr_bytes += static_cast<uint32_t>(n);
        if (dump) std::fwrite(buf, 1, static_cast<std::size_t>(n), dump);
        for (int i = 0; i < n; ++i) {
            const int r = t->raw_mode ? raw_l6_byte(t, cutter, buf[i]) : receiver_frame_byte(t, buf[i]);
            if (r != 0) return r;
        }
    }
    return 0;
}

// Whether the correction file or pipe has ended (its writer closed it).
bool corr_ended(app_ctx_t* ctx) {
    char msg[1024] = {};
    strstat(&ctx->corr_stream, msg);
    return std::strcmp(msg, "end") == 0;
}

// The test's cycles until a stop: 0 with its reason, or the negative failure of a record.
int run_cycles(l6_test_t* t, const l6_report_context_t& rc, FILE* dump, const char** stop_reason) {
    raw_cutter_t cutter{};
    for (;;) {
        const uint32_t tick = tick_ms();
        const long tsec = static_cast<long>(now_seconds() - t->start);
        if (const char* why = cycle_checks(t, rc, tsec)) {
            *stop_reason = why;
            return 0;
        }
        int64_t total = 0;
        const int r = read_slice(t, dump, &cutter, &total);
        if (r < 0) return r;
        if (dump) std::fflush(dump);
        if (r != 0) {
            *stop_reason = "all_st_ready";
            return 0;
        }
        if (t->file_source) {
            if (total > 0) continue;
            // A pipe whose writer holds it and has nothing to send now is read again next cycle.
            if (!t->pipe_source || corr_ended(t->ctx)) {
                *stop_reason = "file_eof";
                return 0;
            }
        }
        const int spent = tick_diff_ms(tick_ms(), tick);
        sleep_ms(t->opts->cycle_ms - spent);
    }
}

// The final readiness passes (what the last subframes left in the buffer), the frame statistics
// closed, and the reports; 0 when the area is complete, else 2.
int finish_test(l6_test_t* t, l6_report_context_t rc, const char* stop_reason) {
    bool any_record = false;
    for (int p = 0; p < kL6TestPrns && !any_record; ++p) any_record = t->stats.pkt[p] > 0;
    if (any_record) l6_test_ready_pass(t);
    l6_test_ready_pass(t);
    l6_frame_stats_close(&t->stats.frame);
    const int result = l6_area_complete(&t->stats, t->area_grid) ? 0 : 2;
    const long elapsed = static_cast<long>(now_seconds() - t->start);
    rc.stop_reason = stop_reason;
    l6_final_report(stderr, &t->stats, rc, elapsed);
    const gnss_time_t end_utc = time_now();
    const int64_t unix_ms =
        static_cast<int64_t>(end_utc.time) * 1000 + static_cast<int64_t>(end_utc.sec * 1000.0 + 0.5);
    l6_write_summary(stderr, &t->stats, rc, elapsed, unix_ms, utc_to_gpst(end_utc));
    std::fflush(stderr);
    return result;
}

}  // namespace

int cssr_peek_header(const uint8_t* buf, int nbits, int pos) {
    if (pos < 0 || nbits - pos < 16) return -1;
    if (bits_get_unsigned(buf, pos, 12) != CSSR_MESSAGE_NUMBER) return -1;
    const int st = static_cast<int>(bits_get_unsigned(buf, pos + 12, 4));
    if (pos + 16 + (st == 1 ? 20 : 12) + 4 > nbits) return -1;
    return st;
}

void l6_raw_prn_decode(rtcm_ctl_t* rtcm, l6_ref_segment_t* seg, const uint8_t* message, l6_test_stats_t* s) {
    const int prn = message[4];
    if (l6_message_si(message)) {
        uint8_t head[8] = {};
        bits_copy(head, 0, message, L6_DATA_FIRST_BIT, 48);
        const int st = cssr_peek_header(head, L6_DATA_BITS, 0);
        if (st < 0) {
            seg_clear(seg);
            return;
        }
        if (st != 1 && !seg->active) return;
        seg_clear(seg);
        seg_append(seg, message);
        seg->active = 1;
    } else {
        if (!seg->active) return;
        if (seg->messages >= kL6SegmentFrames) {
            seg_clear(seg);
            return;
        }
        seg_append(seg, message);
    }
    // Each PRN is decoded against its own masks. They count as masks of the facility the current
    // channel holds, so that a PRN of another facility neither fails the facility check nor
    // empties the channel's bank, which the decoders share with the live path.
    CssrOffline& offline = cssr_offline();
    const cssr_decoder_t shared = offline.decoder;
    offline.decoder = seg->decoder;
    offline.decoder.mask_facility = cssr_current().l6_facility;
    while (seg->active && seg->bits > 15) {
        if (cssr_peek_header(seg->buf, seg->bits, 0) < 0) break;
        std::memset(rtcm->frame_buf, 0, sizeof rtcm->frame_buf);
        std::memcpy(rtcm->frame_buf, seg->buf, static_cast<std::size_t>((seg->bits + 7) / 8));
        rtcm->cssr_bits = seg->bits;
        rtcm->bit_pos = 0;
        decode_cssr(rtcm, 0);
        const int used = rtcm->bit_pos;
        if (used <= 0 || used > seg->bits) break;
        const int st = rtcm->subtype;
        s->ref_total++;
        s->ref_prn[prn]++;
        if (st >= 0 && st < kL6TestSubtypes) {
            s->ref_st[st]++;
            s->ref_prn_st[prn][st]++;
        }
        seg_shift(seg, used);
        if (seg->bits == 0) seg_clear(seg);
    }
    if (seg->active && seg->bits > 0 && cssr_peek_header(seg->buf, seg->bits, 0) == 0) seg_clear(seg);
    seg->decoder = offline.decoder;
    offline.decoder = shared;
}

int run_l6_test(app_ctx_t* ctx, const rtk_opts_t* opts) {
    const char* grid_path = ctx->fopt.cssrgridfile;
    if (const int err = check_grid_file(grid_path); err != 0) return err;
    // Released on every way out, an engine failure thrown through the loop included.
    struct Guard {
        l6_test_t* t = nullptr;
        FILE* dump = nullptr;
        ~Guard() {
            if (dump) std::fclose(dump);
            if (t) free_ref_blocks(t);
            delete t;
        }
    } guard;
    guard.t = new (std::nothrow) l6_test_t{};
    l6_test_t* t = guard.t;
    if (t == nullptr) return -23;
    if (const int err = set_up_test(t, ctx, opts, grid_path); err != 0) return err;
    if (const int err = open_test_dump(opts, &guard.dump); err != 0) return err;
    print_test_start(t);
    const l6_report_context_t rc = report_context(t, grid_path);
    const char* stop_reason = "";
    if (const int err = run_cycles(t, rc, guard.dump, &stop_reason); err < 0) return err;
    return finish_test(t, rc, stop_reason);
}

}  // namespace korvane::clas
