/*
 * Compares records key by key and returns the sign of the first difference. The ephemeris orders
 * look at whole seconds only and leave the fractions out; the observation order uses the full
 * time, with a tolerance.
 */
#include "clas/base/record_order.h"

#include <cmath>
#include <cstdint>

#include "clas/base/gnss_time.h"
#include "clas/records/records.h"

namespace korvane::clas {

namespace {

// Sign of the comparison, never a difference: whole seconds differ by more than an int holds.
template <typename T>
int order(T a, T b) {
    return (a > b) - (a < b);
}

// The first key that differs decides.
int first_of(int c1, int c2, int c3) { return c1 != 0 ? c1 : c2 != 0 ? c2 : c3; }

}  // namespace

int cmp_broadcast_eph(const void* a, const void* b) {
    const auto* p = static_cast<const broadcast_eph_t*>(a);
    const auto* q = static_cast<const broadcast_eph_t*>(b);
    return first_of(order(p->ttr.time, q->ttr.time), order(p->toe.time, q->toe.time), order(p->sat, q->sat));
}

int cmp_glonass_eph(const void* a, const void* b) {
    const auto* p = static_cast<const glonass_eph_t*>(a);
    const auto* q = static_cast<const glonass_eph_t*>(b);
    return first_of(order(p->tof.time, q->tof.time), order(p->toe.time, q->toe.time), order(p->sat, q->sat));
}

int cmp_sbas_eph(const void* a, const void* b) {
    const auto* p = static_cast<const sbas_eph_t*>(a);
    const auto* q = static_cast<const sbas_eph_t*>(b);
    return first_of(order(p->tof.time, q->tof.time), order(p->t0.time, q->t0.time), order(p->sat, q->sat));
}

int cmp_obs(const void* a, const void* b) {
    const auto* p = static_cast<const obs_record_t*>(a);
    const auto* q = static_cast<const obs_record_t*>(b);
    const double dt = time_diff_seconds(p->time, q->time);
    // Times of 100.000 and 100.004 count as equal, so receiver and satellite decide. qsort needs a
    // consistent order: records of one epoch must lie within 5 ms of each other, and separate
    // epochs further apart, or 0, 4 and 8 ms would contradict each other.
    if (std::fabs(dt) > 0.005) return dt < 0.0 ? -1 : 1;
    return first_of(0, order(p->rcv, q->rcv), order(p->sat, q->sat));
}

}  // namespace korvane::clas
