#include "clas/src/ssr2osr_driver.h"

#include "clas/src/atmosphere.h"
#include "clas/src/geoid.h"
#include "clas/src/numbering.h"

namespace korvane::clas {

namespace {

constexpr int kSlotL2 = 1, kSlotL5 = 2;

// The combination of a GPS or QZSS frequency setting (1 l1, 2 l1+l2, 3 l1+l5, 4 l1+l2+l5,
// 5 l1+l5 or else l1+l2).
int combination_of_setting(int setting, const obs_record_t* obs) {
    switch (setting) {
        case 1:
            return 0;
        case 2:
            // A satellite without L2 phase still pairs with L2 by its pseudorange.
            return obs->L[kSlotL2] != 0.0 || obs->P[kSlotL2] != 0.0 ? 1 : 0;
        case 3:
            return 2;
        case 4:
            return 3;
        case 5:
            return obs->L[kSlotL5] != 0.0 && obs->P[kSlotL5] != 0.0 ? 2 : 1;
        default:
            return 1;
    }
}

}  // namespace

double trop_scaled_delay(gnss_time_t time, const double* pos, const double* azel, double s_w, double s_h) {
    double zhd = 0.0, zwd = 0.0;
    if (mops_trop_delay(time, pos[0], pos[2], geoid_height(pos), &zhd, &zwd) != 0) return 0.0;
    double m_w = 0.0;
    const double m_h = tropmapf(time, pos, azel, &m_w);
    return s_w * m_w * zwd + s_h * m_h * zhd;
}

int freq_combination(int sat, const proc_options_t* opt, const obs_record_t* obs) {
    switch (sat_system_of(sat, nullptr)) {
        case SYS_GPS:
            return combination_of_setting(opt->posopt[10], obs);
        case SYS_QZS:
            return combination_of_setting(opt->posopt[12], obs);
        case SYS_GAL:
            return obs->L[kSlotL5] != 0.0 || obs->P[kSlotL5] != 0.0 ? 2 : 0;
        default:
            return 1;
    }
}

}  // namespace korvane::clas
