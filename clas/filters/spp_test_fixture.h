// A small observation synthesiser for the single point positioning tests and benchmark: a
// GPS and Galileo constellation of broadcast ephemerides around one epoch, and pseudoranges and
// Doppler that the engine's own satellite positions, clocks and atmosphere models explain,
// with optional errors (noise, orbit and clock offsets, a scaled ionosphere and troposphere).
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/estimation/matrix.h"
#include "clas/models/atmosphere.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/records/constants.h"
#include "clas/records/records_nav.h"

namespace korvane::clas::testing {

inline constexpr double kF1 = 1575.42e6, kF2 = 1227.60e6, kF5 = 1176.45e6;

// What the synthesised observations carry beyond the models single point positioning uses.
struct SppErrors {
    double code_noise = 0.0;  // m, standard deviation per frequency
    double orbit = 0.0;       // m, standard deviation of a fixed offset per satellite and axis
    double clock = 0.0;       // m, standard deviation of a fixed clock offset per satellite
    double iono_scale = 1.0;  // true ionosphere = scale x broadcast model
    double trop_scale = 1.0;  // true troposphere = scale x standard model
    unsigned seed = 1;
};

class SppScene {
  public:
    // Receiver at geodetic (deg, deg, m) with velocity (ECEF m/s), clock bias (s) and drift (s/s).
    // A dense scene has full constellations (32 GPS, 36 Galileo) instead of 24 and 12, and the 13
    // QZSS indexes on medium orbits as well, to fill the sky.
    SppScene(int week, double tow, double lat, double lon, double h, bool dense = false)
        : nav_(std::make_unique<nav_data_t>()) {
        t = gps_week_to_time(week, tow);
        const double pos[3] = {lat * kDegToRad, lon * kDegToRad, h};
        geodetic_to_ecef(pos, rr);
        build_constellation(week, tow, dense);
        const double ion[8] = {1.118e-08, -7.451e-09, -5.961e-08, 1.192e-07,
                               1.167e5,   -2.294e5,   -1.311e5,   1.049e6};
        std::memcpy(nav_->ion_gps, ion, sizeof ion);
        for (int s = 0; s < SAT_COUNT; s++) {
            nav_->lam[s][0] = SPEED_OF_LIGHT / kF1;
            nav_->lam[s][1] = SPEED_OF_LIGHT / kF2;
            nav_->lam[s][2] = SPEED_OF_LIGHT / kF5;
        }
    }

    nav_data_t* nav() { return nav_.get(); }

    // The satellites above the elevation (rad) at the truth position, in index order.
    std::vector<int> visible(double elmin) {
        std::vector<int> sats;
        for (const broadcast_eph_t& e : eph_) {
            double rs[6], dts[2];
            if (!state_at(e.sat, 0.0, rs, dts)) continue;
            double ecv[3], azel[2], pos[3];
            if (geometric_range(rs, rr, ecv) <= 0.0) continue;
            ecef_to_geodetic(rr, pos);
            if (azimuth_elevation(pos, ecv, azel) >= elmin) sats.push_back(e.sat);
        }
        return sats;
    }

    // One observation of sat at time t (three frequencies, L1 Doppler).
    obs_record_t observe(int sat, const SppErrors& err = {}) {
        std::mt19937 rng(err.seed * 1000003u + static_cast<unsigned>(sat));
        std::normal_distribution<double> normal(0.0, 1.0);
        const double dorb[3] = {err.orbit * normal(rng), err.orbit * normal(rng), err.orbit * normal(rng)};
        const double dclk = err.clock * normal(rng);
        std::mt19937 noise_rng(err.seed * 7919u + static_cast<unsigned>(sat) * 31u +
                               static_cast<unsigned>(t.time % 100000));

        obs_record_t o{};
        o.time = t;
        o.sat = static_cast<uint8_t>(sat);
        o.rcv = 1;
        double P = 2.0e7;
        double rs[6], dts[2], e[3], r = 0.0;
        for (int k = 0; k < 6; k++) {  // the transmission time depends on the range itself
            if (!state_at(sat, P, rs, dts)) return o;
            double rs_true[3];
            for (int j = 0; j < 3; j++) rs_true[j] = rs[j] + dorb[j];
            r = geometric_range(rs_true, rr, e);
            P = r + SPEED_OF_LIGHT * (dtr - dts[0]) + dclk;
        }
        double pos[3], azel[2];
        ecef_to_geodetic(rr, pos);
        azimuth_elevation(pos, e, azel);
        const double iono = err.iono_scale * klobuchar_delay(t, nav_->ion_gps, pos, azel);
        const double trop = err.trop_scale * trop_delay_model(t, pos, azel, 0.7);
        double delay[3];
        group_delays(sat, delay);
        const double g2 = (kF1 / kF2) * (kF1 / kF2), g5 = (kF1 / kF5) * (kF1 / kF5);
        o.P[0] = P + trop + iono + delay[0] + err.code_noise * normal(noise_rng);
        o.P[1] = P + trop + g2 * iono + delay[1] + err.code_noise * normal(noise_rng);
        o.P[2] = P + trop + g5 * iono + delay[2] + err.code_noise * normal(noise_rng);
        if (sat_system_of(sat, nullptr) == SYS_GAL) o.P[1] = 0.0;
        o.code[0] = 1;
        o.code[1] = 17;
        o.code[2] = 24;
        o.SNR[0] = o.SNR[1] = o.SNR[2] = static_cast<uint8_t>(45 * 4);

        // Range rate as seen by a receiver moving with vr, plus the clock drifts: the time
        // derivative of the range above, Earth-rotation term included.
        double vs[3];
        for (int j = 0; j < 3; j++) vs[j] = rs[j + 3] - vr[j];
        const double rate =
            vec_dot(vs, e, 3) +
            kEarthRotation / SPEED_OF_LIGHT * (rs[3] * rr[1] + rs[0] * vr[1] - rs[4] * rr[0] - rs[1] * vr[0]);
        o.D[0] = static_cast<float>(-(rate + SPEED_OF_LIGHT * (drift - dts[1])) / nav_->lam[sat - 1][0]);
        return o;
    }

    std::vector<obs_record_t> observe_all(double elmin, const SppErrors& err = {}) {
        std::vector<obs_record_t> obs;
        for (int sat : visible(elmin)) obs.push_back(observe(sat, err));
        return obs;
    }

    gnss_time_t t{};
    double rr[3] = {};
    double vr[3] = {0.0, 0.0, 0.0};
    double dtr = 1.5e-4;  // s
    double drift = 2e-8;  // s/s

  private:
    // Each code's group delay (m) against the broadcast clock, as the satellites have them. GPS
    // and QZSS: TGD on L1, gamma12 x TGD on L2, and L5 as late as L1 (no inter-signal correction
    // of its own). Galileo I/NAV, whose clock is E1/E5b's: BGD E5b/E1 on E1, and E5a later by
    // (gamma15 - 1) x BGD E5a/E1.
    void group_delays(int sat, double* delay) const {
        delay[0] = delay[1] = delay[2] = 0.0;
        const double g2 = (kF1 / kF2) * (kF1 / kF2), g5 = (kF1 / kF5) * (kF1 / kF5);
        for (const broadcast_eph_t& e : eph_) {
            if (e.sat != sat) continue;
            if (sat_system_of(sat, nullptr) == SYS_GAL) {
                delay[0] = SPEED_OF_LIGHT * e.tgd[1];
                delay[2] = SPEED_OF_LIGHT * (e.tgd[1] + (g5 - 1.0) * e.tgd[0]);
            } else {
                delay[0] = delay[2] = SPEED_OF_LIGHT * e.tgd[0];
                delay[1] = g2 * delay[0];
            }
            return;
        }
    }

    // Satellite position, velocity and clock at the transmission time of a range P received at t,
    // worked out the way the engine's satellite positions work it out.
    bool state_at(int sat, double P, double* rs, double* dts) {
        obs_record_t o{};
        o.time = t;
        o.sat = static_cast<uint8_t>(sat);
        o.P[0] = P > 0.0 ? P : 2.0e7;
        double var;
        int svh;
        satposs(t, &o, 1, nav_.get(), EPHOPT_BRDC, rs, dts, &var, &svh);
        return vec_norm(rs, 3) > 0.0;
    }

    void build_constellation(int week, double tow, bool dense) {
        const gnss_time_t toe = gps_week_to_time(week, std::floor(tow / 7200.0) * 7200.0);
        const double toes = time_to_gps_week(toe, nullptr);
        const int gps_planes = dense ? 8 : 6, gal_per_plane = dense ? 12 : 4;
        for (int k = 0; k < gps_planes * 4; k++) {  // GPS: planes of four
            broadcast_eph_t e = base_eph(toe, toes, week);
            e.sat = GPS_SAT_FIRST + k;
            e.A = 26559710.0;
            e.e = 0.004 + 0.001 * (k % 5);
            e.i0 = 55.0 * kDegToRad;
            e.OMG0 = (k / 4) * (360.0 / gps_planes) * kDegToRad;
            e.M0 = (k % 4) * 90.0 * kDegToRad + (k / 4) * 15.0 * kDegToRad - kPi;
            e.tgd[0] = (k % 7 - 3) * 1.5e-9;
            e.f0 = (k % 9 - 4) * 2.5e-5;
            e.f1 = (k % 3 - 1) * 1e-12;
            eph_.push_back(e);
        }
        for (int k = 0; k < 3 * gal_per_plane; k++) {  // Galileo: three planes
            broadcast_eph_t e = base_eph(toe, toes, week);
            e.sat = GAL_SAT_FIRST + k;
            e.A = 29600000.0;
            e.e = 0.0002;
            e.i0 = 56.0 * kDegToRad;
            e.OMG0 = (k / gal_per_plane) * 120.0 * kDegToRad + 20.0 * kDegToRad;
            e.M0 = (k % gal_per_plane) * (360.0 / gal_per_plane) * kDegToRad +
                   (k / gal_per_plane) * 30.0 * kDegToRad - kPi;
            e.tgd[0] = (k % 5 - 2) * 1e-9;            // BGD E5a/E1
            e.tgd[1] = (k % 3 - 1) * 1.5e-9 + 2e-10;  // BGD E5b/E1
            e.f0 = (k % 7 - 3) * 1e-5;
            eph_.push_back(e);
        }
        for (int k = 0; dense && k < 13; k++) {
            broadcast_eph_t e = base_eph(toe, toes, week);
            e.sat = QZS_SAT_FIRST + k;
            e.A = 27500000.0;
            e.e = 0.001;
            e.i0 = 50.0 * kDegToRad;
            e.OMG0 = k * (360.0 / 13) * kDegToRad + 10.0 * kDegToRad;
            e.M0 = k * 137.5 * kDegToRad - kPi;
            eph_.push_back(e);
        }
        nav_->eph = eph_.data();
        nav_->n = nav_->nmax = static_cast<int>(eph_.size());
    }

    static broadcast_eph_t base_eph(gnss_time_t toe, double toes, int week) {
        broadcast_eph_t e{};
        e.iode = e.iodc = 17;
        e.week = week;
        e.toe = e.toc = e.ttr = toe;
        e.toes = toes;
        e.omg = 0.5;
        e.OMGd = -8.0e-9;
        e.deln = 4.5e-9;
        e.fit = 4.0;
        return e;
    }

    std::unique_ptr<nav_data_t> nav_;
    std::vector<broadcast_eph_t> eph_;
};

}  // namespace korvane::clas::testing
