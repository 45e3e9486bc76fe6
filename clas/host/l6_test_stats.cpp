// Counters, status block, console report and summary file of the stand-alone L6 test.
#include "clas/host/l6_test_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "clas/base/gnss_time.h"

namespace korvane::clas {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadiusKm = 6371.0;

// An all-zero time means unset. l6_test_stats_reset leaves every expiry that way, so a subtype
// that was never decoded is not compared with the clock at all.
bool time_set(gnss_time_t t) { return t.time != 0 || t.sec != 0.0; }

// Ends PRN p's open segment when the next start frame shows that it is over. The length includes
// the start frame, so a start with two followers is filed under length 2 + 1 = 3, and only a
// length of exactly kL6SegmentFrames counts as complete. The cap keeps the histogram index in
// range, and the length is read before it is cleared for the next segment.
void close_segment(l6_frame_stats_t* f, int p) {
    const int len = f->seg_length[p] > kL6SegmentFrames ? kL6SegmentFrames : f->seg_length[p];
    if (len >= 1) f->length_hist[p][len]++;
    if (len == kL6SegmentFrames) {
        f->seg_complete[p]++;
    } else {
        f->seg_incomplete[p]++;
    }
    f->seg_active[p] = 0;
    f->seg_length[p] = 0;
}

// Subtype numbers separated by commas, or "-"; grows only while shorter than limit characters.
std::string subtype_list(const bool* missing, int limit) {
    // The result follows the order of kL6Required, and entries outside that list are ignored even
    // when marked missing. The length is tested before a number is added, so with a limit of 60 a
    // text of 59 characters still gets one more comma and number; a number is never cut in half.
    std::string text;
    for (int st : kL6Required) {
        if (!missing[st]) continue;
        if (static_cast<int>(text.size()) >= limit) break;
        if (!text.empty()) text += ',';
        text += std::to_string(st);
    }
    return text.empty() ? "-" : text;
}

// The required subtypes for which the network has no readiness hit. A network number out of range,
// such as the -1 that nearest_network returns, marks all of them missing; the range tests must
// stay ahead of the array access, which they guard by short-circuit.
std::string area_missing_list(const l6_test_stats_t* s, int area_grid) {
    bool missing[kL6TestSubtypes] = {};
    for (int st : kL6Required) {
        missing[st] = area_grid < 0 || area_grid >= kL6TestPrns || s->area[area_grid][st] == 0;
    }
    // The limit is far beyond the length of any such list, so the report gets it whole.
    return subtype_list(missing, 1 << 20);
}

// The network that grid selection chose most often for the test position, or -1 when it never
// chose one. It comes from the decoded corrections, so it can be compared with area_grid, which
// comes from the grid file. The strict comparison gives a tie to the lowest number.
int area_decoded(const l6_test_stats_t* s) {
    int best = -1;
    for (int n = 0; n < kL6TestPrns; ++n) {
        if (s->grid_hits[n] > 0 && (best < 0 || s->grid_hits[n] > s->grid_hits[best])) best = n;
    }
    return best;
}

// True when the reference decoders saw each required subtype at least once, on any PRN and for any
// network. It can therefore hold while l6_area_complete fails for the test position.
bool global_ok(const l6_test_stats_t* s) {
    for (int st : kL6Required) {
        if (s->ref_st[st] == 0) return false;
    }
    return true;
}

// One line of the grid file with its distance from the test position. A zeroed value has found ==
// 0, and its other fields then mean nothing.
struct grid_point_t {
    int found;
    int network;
    int no;
    double lat, lon, dist_km;
};

// Great-circle distance on a sphere, with the arguments in degrees. One degree of latitude along a
// meridian gives a = sin²(0.5°) and so 2 * 6371 * 0.0087266 = 111.19 km. The haversine form keeps
// its precision for points close together, which is the usual case for a nearest grid point.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    const double dlat = (lat2 - lat1) * kDegToRad, dlon = (lon2 - lon1) * kDegToRad;
    const double a = std::sin(dlat / 2) * std::sin(dlat / 2) + std::cos(lat1 * kDegToRad) *
                                                                   std::cos(lat2 * kDegToRad) *
                                                                   std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2.0 * kEarthRadiusKm * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

// The nearest grid point overall and the nearest whose network is complete.
void nearest_grids(const l6_test_stats_t* s, const l6_report_context_t& rc, grid_point_t* any,
                   grid_point_t* ready) {
    *any = {};
    *ready = {};
    // Without a path or a readable file both results stay not found, and the reports leave out the
    // nearest grid and print "-" for the ready one.
    if (rc.grid_path == nullptr || !rc.grid_path[0]) return;
    FILE* fp = std::fopen(rc.grid_path, "r");
    if (fp == nullptr) return;
    char line[256];
    while (std::fgets(line, sizeof line, fp)) {
        int net = 0, no = 0;
        double lat = 0, lon = 0, hgt = 0;
        // Lines that do not begin with the five numbers, such as headings and blank lines, are
        // skipped.
        if (std::sscanf(line, "%d %d %lf %lf %lf", &net, &no, &lat, &lon, &hgt) != 5) continue;
        // This compares kilometres, while nearest_network compares squared degrees, so the two can
        // pick different points. From latitude 35, a point 1.0 degree north is 111 km away and one
        // 1.1 degrees east about 100 km: nearest_network takes the first, this function the
        // second.
        const double d = haversine_km(rc.llh[0], rc.llh[1], lat, lon);
        const grid_point_t p{1, net, no, lat, lon, d};
        // The found test lets the first point in, since the zeroed distance would otherwise beat
        // every real one. On equal distances the earlier line stays.
        if (!any->found || d < any->dist_km) *any = p;
        if (net >= 0 && net < kL6TestPrns && l6_area_complete(s, net) &&
            (!ready->found || d < ready->dist_km)) {
            *ready = p;
        }
    }
    std::fclose(fp);
}

// Prints the head and then only the PRNs with a count, so a line with nothing to show still ends
// properly after its head.
void print_counts(FILE* out, const char* head, const uint32_t* v) {
    std::fputs(head, out);
    for (int p = 0; p < kL6TestPrns; ++p) {
        if (v[p] > 0) std::fprintf(out, " PRN%d:%" PRIu32, p, v[p]);
    }
    std::fputc('\n', out);
}

// Directory creation that tolerates an existing one and refuses a link in its place.
bool ensure_dir(const char* path) {
    if (::mkdir(path, 0755) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a directory is not taken for a
    // directory. stat would follow it.
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Updates the frame counters and the segment state of the frame's PRN. Both callers in the test
// loop run it before the PRN lock is applied, so these counters include PRNs that the packet
// counters leave out. The PRN is a single byte, so it stays within the 256 entries of the arrays.
void l6_frame_stats_add(l6_frame_stats_t* f, const uint8_t* frame) {
    const int p = frame[4];
    const int si = frame[5] & 1;
    f->frames_total++;
    f->frames[p]++;
    if (frame[6] & 0x80) {
        f->frames_alert++;
        f->alert[p]++;
    }
    if (si) {
        // A new start is the only sign that the previous segment is over, so that one is filed
        // before its length is overwritten. Reversing the order would lose it.
        if (f->seg_active[p]) close_segment(f, p);
        f->seg_start[p]++;
        f->seg_active[p] = 1;
        f->seg_length[p] = 1;
    } else if (f->seg_active[p]) {
        // One frame more than a segment can hold means that a start frame was missed. The segment
        // is dropped as incomplete without an entry in the length histogram, and the frames that
        // follow count as orphans until the next start.
        if (++f->seg_length[p] > kL6SegmentFrames) {
            f->overflow[p]++;
            f->seg_incomplete[p]++;
            f->seg_active[p] = 0;
            f->seg_length[p] = 0;
        }
    } else {
        f->orphan[p]++;
    }
}

// Files the segments still open when the input ends, as no further start frame will close them. It
// must run before the reports, which read these counters; a second call finds nothing active and
// changes nothing.
void l6_frame_stats_close(l6_frame_stats_t* f) {
    for (int p = 0; p < kL6TestPrns; ++p) {
        if (!f->seg_active[p]) continue;
        const int len = f->seg_length[p];
        if (len >= 1 && len <= kL6SegmentFrames) f->length_hist[p][len]++;
        f->seg_incomplete[p]++;
        f->seg_active[p] = 0;
        f->seg_length[p] = 0;
    }
}

void l6_test_stats_reset(l6_test_stats_t* s) {
    // The cast to void* tells the compiler that clearing the structure as raw bytes is intended.
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    // These two must follow the clearing. Zero seconds is a real completion time, so -1 stands for
    // not yet complete; a ready_state of -1 is neither ready nor waiting, so the first status
    // block can tell that there was no earlier state.
    s->first_complete = -1;
    s->ready_state = -1;
}

// Tracks the receiver's millisecond tags to find gaps and the span of the data. Only the
// receiver-record path calls it, so a raw L6 file leaves has_tag clear and its span in the report
// at zero.
void l6_time_tag_add(l6_test_stats_t* s, int prn, uint32_t tag) {
    if (prn < 0 || prn >= kL6TestPrns) return;
    if (!s->has_tag[prn]) {
        s->first_tag[prn] = s->last_tag[prn] = tag;
        s->has_tag[prn] = 1;
        return;
    }
    // A repeated or older tag changes nothing. The test also keeps the unsigned subtraction below
    // from wrapping to a huge gap.
    if (tag <= s->last_tag[prn]) return;
    // A jump counts as one gap however long it is: 1000 to 3000 is none, 1000 to 3001 is one, and
    // 1000 to 9000 is also one.
    if (tag - s->last_tag[prn] > 2000) s->gaps[prn]++;
    s->last_tag[prn] = tag;
}

// The test's success condition: each required subtype has at least one readiness hit in this
// network. The hits are totals that never expire, so once this holds it holds for the rest of the
// run, unlike the READY state of the status block. A negative or too large network is never
// complete.
int l6_area_complete(const l6_test_stats_t* s, int area_grid) {
    if (area_grid < 0 || area_grid >= kL6TestPrns) return 0;
    for (int st : kL6Required) {
        if (s->area[area_grid][st] == 0) return 0;
    }
    return 1;
}

void l6_status_block(FILE* out, l6_test_stats_t* s, const l6_report_context_t& rc, long t, gnss_time_t now) {
    bool present[kL6TestSubtypes] = {};
    for (int st = 0; st < kL6TestSubtypes; ++st) {
        // Present means that the expiry recorded at the last pipeline decode has not passed; a
        // subtype expiring exactly now still counts. The network plays no part here, so READY in
        // this block does not imply l6_area_complete.
        present[st] = time_set(s->expiry[st]) && time_diff_seconds(s->expiry[st], now) >= 0.0;
    }
    bool missing[kL6TestSubtypes] = {};
    bool ready = true;
    for (int st : kL6Required) {
        missing[st] = !present[st];
        if (missing[st]) ready = false;
    }
    std::fprintf(out, "status: t=%lds%s area=%d state=%s\n", t, t < rc.preheat_sec ? " (preheat)" : "",
                 rc.area_grid, ready ? "READY" : "WAIT");
    std::string list;
    for (int st = 0; st < kL6TestSubtypes; ++st) {
        // Keeps the line short. The length is tested before an entry is added, so the text may run
        // past 58 characters by part of one entry.
        if (!present[st] || list.size() >= 58) continue;
        if (!list.empty()) list += ' ';
        list += "ST" + std::to_string(st);
    }
    std::fprintf(out, "Present: %s\n", list.empty() ? "-" : list.c_str());
    const std::string missing_text = subtype_list(missing, 60);
    std::fprintf(out, "Missing: %s\n", missing_text.c_str());

    // The window runs from the previous status, or from the start of the test for the first one:
    // after a status at 30 s, one at 60 s covers 30 s. A first status at 0 s is shown as a window
    // of 1 s.
    long w = s->status_count > 0 ? t - s->status_prev_t : t;
    if (w < 1) w = 1;
    bool any = false;
    for (int p = 0; p < kL6TestPrns && !any; ++p) any = s->pkt[p] > 0;
    if (any) {
        std::fprintf(out, "pkt/win(%lds):", w);
        for (int p = 0; p < kL6TestPrns; ++p) {
            if (s->pkt[p] == 0) continue;
            // The packet number is the increase since the previous status, while the gap number is
            // the total for the run.
            std::fprintf(out, " PRN%d:+%" PRIu32 "(gap%" PRIu32 ")", p, s->pkt[p] - s->pkt_at_status[p],
                         s->gaps[p]);
            // Moves the baseline only after the increase is printed, so the next status counts
            // from here.
            s->pkt_at_status[p] = s->pkt[p];
        }
        std::fputc('\n', out);
    }
    const int state = ready ? 1 : 0;
    // Events are printed on a change only. From the initial -1, a first READY is announced but a
    // first WAIT passes silently, because nothing has expired yet; ST_EXPIRED needs an earlier
    // READY.
    if (state != s->ready_state) {
        if (state == 1) {
            std::fprintf(out, "EVENT: ST_READY t=%lds\n", t);
        } else if (s->ready_state == 1) {
            std::fprintf(out, "EVENT: ST_EXPIRED t=%lds missing=%s\n", t, missing_text.c_str());
        }
        s->ready_state = state;
    }
    s->status_prev_t = t;
    s->status_count++;
}

namespace {

// What was decoded: the pipeline's messages against the raw ones, by subtype overall and in the
// area's network, and the packet counts by PRN.
void report_decoding(FILE* out, const l6_test_stats_t* s, const l6_report_context_t& rc, bool complete) {
    std::fprintf(out, "L6 test done: msg=%" PRIu32 " ready=%" PRIu32 " result=%s\n", s->ref_total,
                 s->ready_hits, complete ? "COMPLETE" : "INCOMPLETE");
    // Both totals are widened to signed 64 bits before subtracting. With 5 pipeline and 7 raw
    // messages the delta is -2, where unsigned 32-bit arithmetic would give 4294967294.
    std::fprintf(out, "Decode compare: pipeline=%" PRIu32 " raw_prn=%" PRIu32 " delta=%" PRId64 "\n",
                 s->pipe_total, s->ref_total,
                 static_cast<int64_t>(s->pipe_total) - static_cast<int64_t>(s->ref_total));
    std::fputs("Decode compare ST(required):", out);
    for (int st : kL6Required) {
        std::fprintf(out, " ST%d:%" PRIu32 "/%" PRIu32, st, s->pipe_st[st], s->ref_st[st]);
    }
    std::fputc('\n', out);
    std::fputs("ST(all):", out);
    for (int st = 0; st < kL6TestSubtypes; ++st) {
        if (s->ref_st[st] > 0) std::fprintf(out, " ST%d:%" PRIu32, st, s->ref_st[st]);
    }
    std::fputc('\n', out);
    std::fprintf(out, "ST(llh-area=%d ready):", rc.area_grid);
    if (rc.area_grid >= 0 && rc.area_grid < kL6TestPrns) {
        for (int st = 0; st < kL6TestSubtypes; ++st) {
            const uint32_t n = s->area[rc.area_grid][st];
            if (n > 0) std::fprintf(out, " ST%d:%" PRIu32, st, n);
        }
    }
    std::fputc('\n', out);
    print_counts(out, "Parsed packets:", s->pkt);
    print_counts(out, "Start packets:", s->start);
    print_counts(out, "Complete subframes:", s->subframes);
}

// Per PRN: packets, gaps, estimated loss and the completeness of the subframe segments.
void report_stability(FILE* out, const l6_test_stats_t* s) {
    const l6_frame_stats_t& f = s->frame;
    std::fputs("--- L6 stability ---\n", out);
    if (f.frames_total > 0) {
        std::fprintf(out, "Alert frames: %" PRIu32 "/%" PRIu32 " (%.1f%%)\n", f.frames_alert, f.frames_total,
                     100.0 * f.frames_alert / f.frames_total);
    }
    for (int p = 0; p < kL6TestPrns; ++p) {
        // Rows follow the accepted packets, so a PRN rejected by the lock has no row although its
        // frames are in the totals above.
        if (s->pkt[p] == 0) continue;
        const uint32_t span =
            s->has_tag[p] && s->last_tag[p] > s->first_tag[p] ? s->last_tag[p] - s->first_tag[p] : 0;
        double loss = 0.0;
        if (span > 0) {
            // The estimate assumes one message per second and counts both ends of the span. Tags
            // from 5000 to 14000 give 9000 / 1000 + 1 = 10 expected, and 8 packets received then
            // mean a loss of 20.0%.
            const uint32_t expected = span / 1000 + 1;
            // More packets than expected is reported as no loss; the test also keeps the unsigned
            // difference from wrapping.
            if (s->pkt[p] < expected) loss = (expected - s->pkt[p]) * 100.0 / expected;
        }
        const uint32_t ok = f.seg_complete[p], bad = f.seg_incomplete[p];
        // Share of closed segments that were incomplete: 3 complete and 1 incomplete give 100 - 75
        // = 25%. Without any closed segment it is 0, which avoids dividing by zero.
        const double fail = ok + bad > 0 ? 100.0 - ok * 100.0 / (ok + bad) : 0.0;
        std::fprintf(out,
                     "  PRN%3d: pkt=%4" PRIu32 " span=%5" PRIu32 "ms gap>2s=%3" PRIu32
                     " loss~%4.1f%%  sf_ok=%3" PRIu32 " sf_fail=%3" PRIu32 "(%.0f%%)  alert=%3" PRIu32 "\n",
                     p, s->pkt[p], span, s->gaps[p], loss, ok, bad, fail, f.alert[p]);
        bool any = f.overflow[p] > 0;
        for (int len = 1; len <= 4; ++len) any = any || f.length_hist[p][len] > 0;
        if (bad > 0 && any) {
            std::fputs("         incomplete dist:", out);
            for (int len = 1; len <= 4; ++len)
                std::fprintf(out, " len%d:%" PRIu32, len, f.length_hist[p][len]);
            std::fprintf(out, " overflow:%" PRIu32 "\n", f.overflow[p]);
        }
    }
    std::fputs("---\n", out);
}

// The position's area, the nearest grid points, timing and why the test stopped.
void report_area(FILE* out, const l6_test_stats_t* s, const l6_report_context_t& rc, bool complete,
                 long elapsed) {
    // The area verdict and the global one can differ: the first needs readiness hits in the
    // position's network, the second only raw decodes on any PRN.
    const std::string missing = area_missing_list(s, rc.area_grid);
    std::fprintf(out, "LLH summary: llh=%.8f %.8f %.3f area_grid=%d area_decoded=%d status=%s global=%s",
                 rc.llh[0], rc.llh[1], rc.llh[2], rc.area_grid, area_decoded(s), complete ? "OK" : "MISSING",
                 global_ok(s) ? "OK" : "MISSING");
    if (!complete) std::fprintf(out, " missing=%s", missing.c_str());
    std::fputc('\n', out);
    grid_point_t any{}, ready{};
    nearest_grids(s, rc, &any, &ready);
    if (any.found) {
        std::fprintf(out, "Nearest grid: inet=%d no=%d dist=%.2fkm lat=%.5f lon=%.5f\n", any.network, any.no,
                     any.dist_km, any.lat, any.lon);
    }
    if (ready.found) {
        std::fprintf(out, "Nearest ready grid: inet=%d no=%d dist=%.2fkm lat=%.5f lon=%.5f\n", ready.network,
                     ready.no, ready.dist_km, ready.lat, ready.lon);
    } else {
        std::fputs("Nearest ready grid: -\n", out);
    }
    std::fprintf(out, "Timing: elapsed=%lds first_complete=%s\n", elapsed,
                 s->first_complete >= 0 ? "set" : "-");
    // Zero is a valid time, reached when the area completes within the first second, so the test
    // is for not negative.
    if (s->first_complete >= 0) std::fprintf(out, "First complete at %lds\n", s->first_complete);
    std::fprintf(out, "Stop reason: %s\n", rc.stop_reason ? rc.stop_reason : "");
}

// The PRNs with the most packets, each with the required subtypes it lacks.
void report_prn_diagnostics(FILE* out, const l6_test_stats_t* s, const l6_report_context_t& rc) {
    if (rc.diag_topn <= 0) return;
    const l6_frame_stats_t& f = s->frame;
    std::fprintf(out, "PRN diagnostics(top=%d):\n", rc.diag_topn);
    bool listed[kL6TestPrns] = {};
    // Each round picks the unlisted PRN with the most packets, the lowest number on a tie. The
    // list ends early when no PRN with packets is left, so diag_topn may exceed the number of PRNs
    // seen.
    for (int k = 0; k < rc.diag_topn; ++k) {
        int best = -1;
        for (int p = 0; p < kL6TestPrns; ++p) {
            if (listed[p] || s->pkt[p] == 0) continue;
            if (best < 0 || s->pkt[p] > s->pkt[best]) best = p;
        }
        if (best < 0) break;
        listed[best] = true;
        int have = 0;
        bool lack[kL6TestSubtypes] = {};
        for (int st : kL6Required) {
            if (s->ref_prn_st[best][st] > 0) {
                ++have;
            } else {
                lack[st] = true;
            }
        }
        const std::string lack_text = subtype_list(lack, 1 << 20);
        // The 7 in the format is a literal, so it has to change along with the length of
        // kL6Required. sf_complete comes from the live assembler and seg_complete6 from the frame
        // statistics, two separate counts of the same stream.
        std::fprintf(out,
                     "  PRN%d: pkt=%" PRIu32 " start=%" PRIu32 " sf_complete=%" PRIu32 " frames=%" PRIu32
                     " seg_complete6=%" PRIu32 " raw_msg=%" PRIu32 " req=%d/7 missing=%s\n",
                     best, s->pkt[best], s->start[best], s->subframes[best], f.frames[best],
                     f.seg_complete[best], s->ref_prn[best], have, lack_text.c_str());
        std::fputs("    ST:", out);
        for (int st = 0; st < kL6TestSubtypes; ++st) {
            if (s->ref_prn_st[best][st] > 0) std::fprintf(out, " ST%d:%" PRIu32, st, s->ref_prn_st[best][st]);
        }
        std::fputc('\n', out);
    }
}

}  // namespace

// The verdict is worked out once and passed on, so the sections cannot disagree. The frame
// statistics must already be closed, as finish_test does, or segments still open are left out of
// the stability figures.
void l6_final_report(FILE* out, const l6_test_stats_t* s, const l6_report_context_t& rc, long elapsed) {
    const bool complete = l6_area_complete(s, rc.area_grid) != 0;
    report_decoding(out, s, rc, complete);
    report_stability(out, s);
    report_area(out, s, rc, complete, elapsed);
    report_prn_diagnostics(out, s, rc);
}

// Writes the Markdown summary below the working directory. A failure to create the directories or
// the file returns silently and leaves the test's result as it is; the path is announced only
// after the file is closed.
void l6_write_summary(FILE* out, const l6_test_stats_t* s, const l6_report_context_t& rc, long elapsed,
                      int64_t unix_ms, gnss_time_t gps_now) {
    const time_t secs = static_cast<time_t>(unix_ms / 1000);
    struct tm local {};
    if (localtime_r(&secs, &local) == nullptr) return;
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    // The milliseconds for the file name, kept within 0 to 999 even for a negative time because
    // the remainder takes the sign of its operand. A time of 1700000000123 gives 123.
    const int ms = static_cast<int>(((unix_ms % 1000) + 1000) % 1000);
    // mkdir creates one level at a time, so the parent has to come first.
    if (!ensure_dir("test") || !ensure_dir("test/summary")) return;
    char path[96];
    // The name takes 43 characters with a four-digit year, well inside the buffer.
    std::snprintf(path, sizeof path, "test/summary/summary_%s_%03d.md", stamp, ms);
    // O_NOFOLLOW refuses a symbolic link at the file's own name, and O_TRUNC replaces a file left
    // by a run with the same millisecond stamp.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    FILE* fp = ::fdopen(fd, "w");
    if (fp == nullptr) {
        ::close(fd);
        // When fdopen fails the descriptor still belongs to this function, so it is closed here;
        // after success fclose releases it together with the stream.
        return;
    }
    const bool complete = l6_area_complete(s, rc.area_grid) != 0;
    char tbuf[kTimeTextSize];
    time_format(gps_now, tbuf, 1);
    std::fputs("# L6 Test Summary\n\n", fp);
    std::fprintf(fp, "- time: %s\n", tbuf);
    std::fprintf(fp, "- corr: `%s`\n", rc.corr_path && rc.corr_path[0] ? rc.corr_path : "-");
    std::fprintf(fp, "- llh: `%.8f %.8f %.3f`\n", rc.llh[0], rc.llh[1], rc.llh[2]);
    std::fprintf(fp, "- area_id_from_grid: `%d`\n", rc.area_grid);
    std::fprintf(fp, "- area_id_from_decoded: `%d`\n", area_decoded(s));
    std::fprintf(fp, "- result: `%s`\n", complete ? "OK" : "MISSING");
    std::fprintf(fp, "- global_complete: `%s`\n", global_ok(s) ? "YES" : "NO");
    grid_point_t any{}, ready{};
    nearest_grids(s, rc, &any, &ready);
    if (any.found) {
        std::fprintf(fp, "- nearest_grid: `inet=%d no=%d dist=%.2fkm lat=%.5f lon=%.5f`\n", any.network,
                     any.no, any.dist_km, any.lat, any.lon);
    }
    if (ready.found) {
        std::fprintf(fp, "- nearest_ready_grid: `inet=%d no=%d dist=%.2fkm lat=%.5f lon=%.5f`\n",
                     ready.network, ready.no, ready.dist_km, ready.lat, ready.lon);
    } else {
        std::fputs("- nearest_ready_grid: `-`\n", fp);
    }
    if (!complete) std::fprintf(fp, "- missing: `%s`\n", area_missing_list(s, rc.area_grid).c_str());
    std::fprintf(fp, "- elapsed_sec: `%ld`\n", elapsed);
    if (s->first_complete >= 0) {
        std::fprintf(fp, "- first_complete_sec: `%ld`\n", s->first_complete);
    } else {
        std::fputs("- first_complete_sec: `-`\n", fp);
    }
    std::fprintf(fp, "- stop_reason: `%s`\n", rc.stop_reason ? rc.stop_reason : "");
    std::fprintf(fp, "- decoded_messages: `%" PRIu32 "`\n", s->ref_total);
    std::fprintf(fp, "- ready_hits: `%" PRIu32 "`\n\n", s->ready_hits);
    std::fputs("## ST Counts\n\n- all:", fp);
    for (int st = 0; st < kL6TestSubtypes; ++st) {
        if (s->ref_st[st] > 0) std::fprintf(fp, " `ST%d:%" PRIu32 "`", st, s->ref_st[st]);
    }
    std::fputs("\n- llh_area_ready:", fp);
    if (rc.area_grid >= 0 && rc.area_grid < kL6TestPrns) {
        for (int st = 0; st < kL6TestSubtypes; ++st) {
            if (s->area[rc.area_grid][st] > 0)
                std::fprintf(fp, " `ST%d:%" PRIu32 "`", st, s->area[rc.area_grid][st]);
        }
    }
    std::fputs("\n\n", fp);
    const l6_frame_stats_t& f = s->frame;
    std::fputs("## L6 Frame/Satellite\n\n", fp);
    std::fprintf(fp, "- frames_total: `%" PRIu32 "`\n", f.frames_total);
    std::fprintf(fp, "- frames_alert: `%" PRIu32 "`\n\n", f.frames_alert);
    std::fputs("| sat(prn) | frames | seg_start | seg_complete6 | seg_incomplete | orphan |\n", fp);
    std::fputs("|---:|---:|---:|---:|---:|---:|\n", fp);
    bool rows = false;
    for (int p = 0; p < kL6TestPrns; ++p) {
        // The table is selected by frame counters rather than packets, so it also shows PRNs that
        // the lock filtered out.
        if (f.frames[p] == 0 && f.seg_start[p] == 0 && f.orphan[p] == 0) continue;
        rows = true;
        std::fprintf(fp, "| %d | %" PRIu32 " | %" PRIu32 " | %" PRIu32 " | %" PRIu32 " | %" PRIu32 " |\n", p,
                     f.frames[p], f.seg_start[p], f.seg_complete[p], f.seg_incomplete[p], f.orphan[p]);
    }
    // A placeholder row keeps the table from being empty when no frame arrived.
    if (!rows) std::fputs("| - | 0 | 0 | 0 | 0 | 0 |\n", fp);
    std::fclose(fp);
    std::fprintf(out, "summary file: %s\n", path);
}

}  // namespace korvane::clas
