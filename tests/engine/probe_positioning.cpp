// Probe commands of the positioning filters' models: the chi-square quantile table and the tidal
// displacement. Times are UTC calendar fields; positions ECEF metres; pole offsets in radians.
#include <fmt/format.h>

#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/estimation/chisq_table.h"
#include "clas/models/tides.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// chisq -> the 100 stored quantiles
bool chisq(const Args& a, std::string& out) {
    if (!a.empty()) return bad(out);
    return put(out, chisq_table, CHISQ_TABLE_SIZE), true;
}

// tidedisp Y M D h m s X Y Z MODEL xp yp ut1-utc [66 BLQ values] -> dr (3)
// The pole and UT1 - UTC reach the model as a one-row ERP table.
bool tide(const Args& a, std::string& out) {
    if (a.size() != 13 && a.size() != 13 + 66) return bad(out);
    std::vector<double> v(a.size());
    for (size_t i = 0; i < a.size(); i++) {
        if (!arg_double(a[i], &v[i])) return bad(out);
    }
    const double ep[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    erp_record_t row{};
    row.mjd = 51544.0;
    row.xp = v[10];
    row.yp = v[11];
    row.ut1_utc = v[12];
    erp_table_t erp{1, 1, &row};
    const double* odisp = a.size() > 13 ? v.data() + 13 : nullptr;
    double dr[3];
    tidedisp(calendar_to_time(ep), v.data() + 6, static_cast<int>(v[9]), &erp, odisp, nullptr, 0, 0, nullptr,
             nullptr, nullptr, nullptr, dr);
    return put(out, dr, 3), true;
}

}  // namespace

const std::vector<Command>& positioning_commands() {
    static const std::vector<Command> commands = {
        {"chisq", "", chisq},
        {"tidedisp", "Y M D h m s X Y Z model xp yp ut1-utc [blq(66)]", tide},
    };
    return commands;
}

}  // namespace korvane::probe
