/*
 * Saves broadcast ephemerides with the GPS ionosphere and UTC values as comma-separated text,
 * loads them back, and cleans up the navigation lists. savenav and read_eph share one field order,
 * so a change to either must be made in both. Loading addresses a slot as satellite index minus
 * one and needs the ephemeris array allocated beforehand. uniqnav sorts that same array by time
 * and shrinks it, after which a position no longer tells the satellite.
 */
#include "clas/files/nav_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/paths.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/models/geometry.h"

namespace korvane::clas {
namespace {

// The scan format in read_ion_utc spells this tag out again, so the two must change together.
constexpr char kIonUtcTag[] = "IONUTC";

// Shrinks a list to its kept count; on failure the list is freed and emptied.
template <typename T>
void shrink_list(T** data, int* n, int* nmax, int kept, const char* error_format) {
    // The result goes into a separate pointer so that the old block can still be freed on failure.
    // The kept count is at least 1, because the callers run on non-empty lists and keep the first
    // record.
    auto* p = static_cast<T*>(std::realloc(*data, sizeof(T) * static_cast<size_t>(kept)));
    if (!p) {
        trace_log(1, error_format, kept);
        std::free(*data);
        *data = nullptr;
        *n = *nmax = 0;
        return;
    }
    *data = p;
    *n = *nmax = kept;
}

// Earlier first by each time in turn, then by satellite.
bool earlier(gnss_time_t a1, gnss_time_t b1, gnss_time_t a2, gnss_time_t b2, int sat_a, int sat_b) {
    // A nonzero difference decides at once. Full ties return false, as the strict ordering
    // required by std::stable_sort demands, and then stay in input order.
    if (const double d = time_diff_seconds(a1, b1); d != 0.0) return d < 0.0;
    if (const double d = time_diff_seconds(a2, b2); d != 0.0) return d < 0.0;
    return sat_a < sat_b;
}

void uniq_eph(nav_data_t* nav) {
    trace_log(3, "uniqeph: n=%d\n", nav->n);
    std::stable_sort(nav->eph, nav->eph + nav->n, [](const broadcast_eph_t& a, const broadcast_eph_t& b) {
        return earlier(a.ttr, b.ttr, a.toe, b.toe, a.sat, b.sat);
    });
    int j = 0;
    for (int i = 0; i < nav->n; i++) {
        const broadcast_eph_t& e = nav->eph[i];
        // Each record is compared with the last one kept, so the earliest received of a run
        // survives. Testing j first keeps the index from reaching -1 and lets the first record
        // through.
        if (j > 0 && e.sat == nav->eph[j - 1].sat && e.iode == nav->eph[j - 1].iode) continue;
        // The write position j never passes the read position i, so compacting in place does not
        // overwrite a record still to be read.
        nav->eph[j++] = e;
    }
    shrink_list(&nav->eph, &nav->n, &nav->nmax, j, "uniqeph malloc error n=%d\n");
}

void uniq_geph(nav_data_t* nav) {
    trace_log(3, "uniqgeph: ng=%d\n", nav->ng);
    std::stable_sort(nav->geph, nav->geph + nav->ng, [](const glonass_eph_t& a, const glonass_eph_t& b) {
        return earlier(a.tof, b.tof, a.toe, b.toe, a.sat, b.sat);
    });
    int j = 0;
    for (int i = 0; i < nav->ng; i++) {
        const glonass_eph_t& e = nav->geph[i];
        if (j > 0) {
            const glonass_eph_t& k = nav->geph[j - 1];
            // Health is part of the comparison: the same satellite and toe with a changed svh
            // counts as new information and is kept.
            if (e.sat == k.sat && time_diff_seconds(e.toe, k.toe) == 0.0 && e.svh == k.svh) continue;
        }
        nav->geph[j++] = e;
    }
    shrink_list(&nav->geph, &nav->ng, &nav->ngmax, j, "uniqgeph malloc error ng=%d\n");
}

void uniq_seph(nav_data_t* nav) {
    trace_log(3, "uniqseph: ns=%d\n", nav->ns);
    std::stable_sort(nav->seph, nav->seph + nav->ns, [](const sbas_eph_t& a, const sbas_eph_t& b) {
        return earlier(a.tof, b.tof, a.t0, b.t0, a.sat, b.sat);
    });
    int j = 0;
    for (int i = 0; i < nav->ns; i++) {
        const sbas_eph_t& e = nav->seph[i];
        // SBAS records repeat when satellite and reference time t0 agree; a different reception
        // time alone does not keep the later one.
        if (j > 0 && e.sat == nav->seph[j - 1].sat && time_diff_seconds(e.t0, nav->seph[j - 1].t0) == 0.0)
            continue;
        nav->seph[j++] = e;
    }
    shrink_list(&nav->seph, &nav->ns, &nav->nsmax, j, "uniqseph malloc error ns=%d\n");
}

// The ionosphere and UTC line; all 13 fields or nothing.
void read_ion_utc(const char* line, nav_data_t* nav) {
    // Values are scanned into locals first, so a short line cannot leave nav half updated.
    double ion[8], utc[4];
    int leaps;
    if (text_scan(line, "IONUTC,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%d", &ion[0], &ion[1],
                  &ion[2], &ion[3], &ion[4], &ion[5], &ion[6], &ion[7], &utc[0], &utc[1], &utc[2], &utc[3],
                  &leaps) < 13) {
        return;
    }
    std::memcpy(nav->ion_gps, ion, sizeof ion);
    std::memcpy(nav->utc_gps, utc, sizeof utc);
    nav->leaps = leaps;
}

// One ephemeris line; the slot is replaced only by a complete record.
void read_eph(const char* line, nav_data_t* nav) {
    const char* comma = std::strchr(line, ',');
    if (!comma) return;
    char id[16];
    const size_t len = static_cast<size_t>(comma - line);
    // Leaves room for the terminator: an identifier of up to 15 characters fits, a longer one
    // rejects the line.
    if (len >= sizeof id) return;
    std::memcpy(id, line, len);
    id[len] = '\0';
    const int sat = sat_index_from_text(id);
    // The index is 1-based and must lie within the slots in use, since it selects the element
    // written at the end.
    if (sat <= 0 || !nav->eph || sat > nav->n) return;
    // Starting from zeros gives fields that are not in the file, such as the week, a defined
    // value.
    broadcast_eph_t e{};
    e.sat = sat;
    int64_t toe, toc, ttr;
    const int got = text_scan(
        comma + 1,
        "%d,%d,%d,%d,%" SCNd64 ",%" SCNd64 ",%" SCNd64
        ",%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%d,%d",
        &e.iode, &e.iodc, &e.sva, &e.svh, &toe, &toc, &ttr, &e.A, &e.e, &e.i0, &e.OMG0, &e.omg, &e.M0,
        &e.deln, &e.OMGd, &e.idot, &e.crc, &e.crs, &e.cuc, &e.cus, &e.cic, &e.cis, &e.toes, &e.fit, &e.f0,
        &e.f1, &e.f2, &e.tgd[0], &e.code, &e.flag);
    // All 30 fields after the identifier are needed: 4 integers, 3 times, 21 reals and 2 integers.
    if (got < 30) {
        trace_log(2, "loadnav: incomplete line skipped: %s\n", id);
        return;
    }
    e.toe = {toe, 0.0};
    e.toc = {toc, 0.0};
    e.ttr = {ttr, 0.0};
    nav->eph[sat - 1] = e;
}

}  // namespace

int savenav(const char* file, const nav_data_t* nav) {
    FILE* fp = create_private_file(file, "wb");
    if (!fp) return 0;
    for (int i = 0; i < nav->n; i++) {
        const broadcast_eph_t& e = nav->eph[i];
        // A reception time of zero marks a slot without data.
        if (e.ttr.time == 0) continue;
        char id[8];
        sat_index_to_text(e.sat, id);
        // The format %.14E writes 15 significant digits, so a reloaded double may differ in its
        // last bits. The times lose their fraction of a second.
        text_print_file(
            fp,
            "%s,%d,%d,%d,%d,%" PRId64 ",%" PRId64 ",%" PRId64
            ",%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,"
            "%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%.14E,%d,%d\n",
            id, e.iode, e.iodc, e.sva, e.svh, e.toe.time, e.toc.time, e.ttr.time, e.A, e.e, e.i0, e.OMG0,
            e.omg, e.M0, e.deln, e.OMGd, e.idot, e.crc, e.crs, e.cuc, e.cus, e.cic, e.cis, e.toes, e.fit,
            e.f0, e.f1, e.f2, e.tgd[0], e.code, e.flag);
    }
    text_print_file(fp, "%s", kIonUtcTag);
    for (double v : nav->ion_gps) text_print_file(fp, ",%.14E", v);
    for (double v : nav->utc_gps) text_print_file(fp, ",%.14E", v);
    text_print_file(fp, ",%d", nav->leaps);
    // The error flag must be read before fclose, which ends the stream. fclose itself can still
    // fail while flushing buffered data, so both results count.
    const bool failed = std::ferror(fp) != 0;
    // A write that did not reach the disk is not reported as saved.
    return (std::fclose(fp) == 0 && !failed) ? 1 : 0;
}

int loadnav(const char* file, nav_data_t* nav) {
    trace_log(3, "loadnav: file=%s\n", file);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) return 0;
    // A line from savenav stays under 700 characters, so fgets returns it whole.
    char line[4096];
    while (std::fgets(line, sizeof line, fp)) {
        size_t len = std::strlen(line);
        // The line feed goes first, because the carriage return of a CR LF pair is the last
        // character only after that.
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        if (std::strncmp(line, kIonUtcTag, sizeof kIonUtcTag - 1) == 0) {
            read_ion_utc(line, nav);
        } else {
            read_eph(line, nav);
        }
    }
    std::fclose(fp);
    return 1;
}

void uniqnav(nav_data_t* nav) {
    trace_log(3, "uniqnav: neph=%d ngeph=%d nseph=%d\n", nav->n, nav->ng, nav->ns);
    // Empty lists are passed over, which keeps shrink_list from asking realloc for zero bytes.
    if (nav->n > 0) uniq_eph(nav);
    if (nav->ng > 0) uniq_geph(nav);
    if (nav->ns > 0) uniq_seph(nav);
    // Wavelengths are set for the full satellite range, whatever the lists contain; satellite
    // numbers start at 1, hence i + 1.
    for (int i = 0; i < SAT_COUNT; i++) {
        for (int f = 0; f < FREQ_SLOTS; f++) nav->lam[i][f] = wavelength_of_freq(i + 1, f);
    }
}

}  // namespace korvane::clas
