// What a receiver holds of a generated scenario, for the filters' tests: every broadcast record of
// the span, the broadcast ionosphere and the carriers of the satellites, and on request a precise
// orbit and clock product sampled from the broadcast orbits.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/models/ephemeris.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {

struct Navigation {
    std::vector<clas::broadcast_eph_t> eph;
    std::vector<clas::peph_record_t> peph;
    std::unique_ptr<clas::nav_data_t> nav = std::make_unique<clas::nav_data_t>();

    explicit Navigation(const Scenario& s) : eph(s.ephemerides) {
        nav->eph = eph.data();
        nav->n = nav->nmax = static_cast<int>(eph.size());
        std::copy(s.config.klobuchar.begin(), s.config.klobuchar.end(), nav->ion_gps);
        for (int sat = 1; sat <= clas::SAT_COUNT; sat++)
            for (int f = 0; f < clas::FREQ_SLOTS; f++)
                nav->lam[sat - 1][f] = clas::wavelength_of_freq(sat, f);
    }

    // A precise orbit and clock product sampled from the broadcast orbits, which are the truth
    // here, every 30 s as clock products are, with a 5 mm orbit sigma: the satellite variance of
    // a precise product, where the broadcast accuracy index would add metres to every phase.
    void add_precise_product(const Scenario& s) {
        const double margin = 600.0, step = 30.0;
        for (double dt = -margin; dt <= s.config.duration + margin; dt += step) {
            clas::peph_record_t r{};
            r.time = clas::time_add_seconds(s.config.start, dt);
            for (int sat = 1; sat <= clas::SAT_COUNT; sat++) {
                const clas::broadcast_eph_t* e = clas::seleph(r.time, sat, -1, nav.get());
                if (!e) continue;
                double rs[3], dts, var;
                if (!clas::eph2pos(r.time, e, rs, &dts, &var)) continue;
                for (int i = 0; i < 3; i++) {
                    r.pos[sat - 1][i] = rs[i];
                    r.std[sat - 1][i] = 0.005f;
                }
                r.pos[sat - 1][3] = clas::eph2clk(r.time, e);
            }
            peph.push_back(r);
        }
        nav->peph = peph.data();
        nav->ne = nav->nemax = static_cast<int>(peph.size());
    }
};

}  // namespace korvane::scenario
