/*
 * Loads earth rotation records from text files into a growing table and interpolates them in time.
 * readerp converts the file's units to radians and seconds as it appends, so geterp works on
 * stored values directly. geterp searches by bisection and therefore needs the records in
 * ascending date order, which readerp does not enforce. The table owns its memory, and freeerp
 * releases it.
 */
#include "clas/models/earth_rotation.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "clas/base/gnss_time.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

constexpr double ARCSEC_TO_RAD = 4.84813681109536e-6;
constexpr double POLE_UNIT = 1e-6 * ARCSEC_TO_RAD;  // 1e-6 arcseconds
constexpr double TIME_UNIT = 1e-7;                  // 1e-7 s
constexpr int ERP_FIRST_CAPACITY = 128;

bool grow(erp_table_t* erp) {
    if (erp->nmax > INT_MAX / 2) return false;
    const int nmax = erp->nmax <= 0 ? ERP_FIRST_CAPACITY : erp->nmax * 2;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and freeerp must still be able to release it.
    auto* grown = static_cast<erp_record_t*>(std::realloc(erp->data, sizeof(erp_record_t) * nmax));
    if (!grown) return false;
    erp->data = grown;
    erp->nmax = nmax;
    return true;
}

}  // namespace

int readerp(const char* file, erp_table_t* erp) {
    trace_log(3, "readerp: file=%s\n", file);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "erp file open error: file=%s\n", file);
        return 0;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, fp)) {
        // Zeroed for each line, so a line without the 13th and 14th columns gets pole rates of 0.
        double v[14] = {};
        if (text_scan(line, "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2],
                      &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13]) < 5) {
            continue;
        }
        if (erp->n >= erp->nmax && !grow(erp)) {
            freeerp(erp);
            std::fclose(fp);
            return 0;
        }
        // The reference is taken after grow, which may move the records.
        erp_record_t& r = erp->data[erp->n++];
        r.mjd = v[0];
        r.xp = v[1] * POLE_UNIT;
        r.yp = v[2] * POLE_UNIT;
        r.ut1_utc = v[3] * TIME_UNIT;
        r.lod = v[4] * TIME_UNIT;
        r.xpr = v[12] * POLE_UNIT;
        r.ypr = v[13] * POLE_UNIT;
    }
    std::fclose(fp);
    return 1;
}

void freeerp(erp_table_t* erp) {
    std::free(erp->data);
    erp->data = nullptr;
    erp->n = erp->nmax = 0;
}

int geterp(const erp_table_t* erp, gnss_time_t t, double* erpv) {
    trace_log(4, "geterp:\n");
    if (erp->n <= 0) return 0;
    static const double j2000_noon[6] = {2000, 1, 1, 12, 0, 0};
    // 51544.5 is the modified Julian date of 2000-01-01 12:00; noon on 2020-01-01 is 7305 days
    // later, 58849.5.
    const double mjd = 51544.5 + time_diff_seconds(gpst_to_utc(t), calendar_to_time(j2000_noon)) / 86400.0;
    const erp_record_t* d = erp->data;
    const erp_record_t* pick = nullptr;
    if (mjd <= d[0].mjd)
        pick = &d[0];
    else if (mjd >= d[erp->n - 1].mjd)
        pick = &d[erp->n - 1];
    // A table of one record always ends here for an ordinary date, so the search below has at
    // least two.
    if (pick) {
        erpv[0] = pick->xp;
        erpv[1] = pick->yp;
        erpv[2] = pick->ut1_utc;
        erpv[3] = pick->lod;
        return 1;
    }
    int j = 0, k = erp->n - 1;
    // Keeps d[j].mjd <= mjd < d[k].mjd while halving the range, and stops when j and k are
    // neighbours.
    while (j < k - 1) {
        const int i = (j + k) / 2;
        if (mjd < d[i].mjd)
            k = i;
        else
            j = i;
    }
    const double span = d[j + 1].mjd - d[j].mjd;
    const double a = span == 0.0 ? 0.5 : (mjd - d[j].mjd) / span;
    erpv[0] = (1.0 - a) * d[j].xp + a * d[j + 1].xp;
    erpv[1] = (1.0 - a) * d[j].yp + a * d[j + 1].yp;
    erpv[2] = (1.0 - a) * d[j].ut1_utc + a * d[j + 1].ut1_utc;
    erpv[3] = (1.0 - a) * d[j].lod + a * d[j + 1].lod;
    return 1;
}

}  // namespace korvane::clas
