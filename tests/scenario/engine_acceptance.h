// The scenario of the engine acceptance runs (korvane-engine-scenario): one place for its
// configuration, so that the unit tests position exactly what the end-to-end runs stream.
#pragma once

#include <string>

#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {

// A static rover at 36.26 N 139.76 E inside the 4 x 4 grid of 0.1 degrees of network 5, with
// networks 2 and 12 east of it in the same stream, two correction streams
// (PRN 194 pattern 1, PRN 195 pattern 2), starting at start for seconds. noise: "none" (no noise,
// multipath or slips, a steered receiver clock), "mild" (code and phase noise and a drifting
// clock) or "full" (the generator's whole error set). The site moves with the solid Earth tide in
// every set, as the shipped profiles that the runs use model it.
ScenarioConfig engine_acceptance_config(clas::gnss_time_t start, double seconds, const std::string& noise);

// The car of the acceptance runs: the same stream, the rover driving east at 20 m/s from 2.4 km
// west of the border between networks 5 and 2, which it crosses 120 s after the start.
ScenarioConfig engine_acceptance_car_config(clas::gnss_time_t start, double seconds,
                                            const std::string& noise);

}  // namespace korvane::scenario
