// Real CLAS recordings played through a whole engine context as the product feeds it: a
// receiver's RINEX observations turned back into the RTCM 3 stream a receiver sends (MSM7 of
// every epoch, each broadcast ephemeris from the second the satellite transmitted it), beside the
// recorded L6 hour relayed in receiver frames (frame k of the hour arriving at second k + 1), the
// engine's clock on the recording's time. Used by the real-data tests and by korvane-clas-replay.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace korvane::realdata {

// East, north and up (m).
struct Enu {
    double e, n, u;
};

struct ReplayConfig {
    std::string obs;  // RINEX 3 observation file of the receiver
    std::string nav;  // its broadcast ephemerides (RINEX 3 navigation)
    std::string l6;   // the recorded L6 hour: 250-byte frames, one a second from the hour's start
    // A receiver's RTCM 3 stream played byte for byte in place of obs and nav, its first epoch at
    // GPS week rtcm_week, second rtcm_tow (the engine resolves the stream's times against the clock,
    // which the replay puts there); the L6 file's first frame sent in that epoch's hour.
    std::string rtcm;
    int rtcm_week = 0;
    double rtcm_tow = 0.0;
    std::string grid;      // the service's grid definition
    std::string profile;   // the profile's text (loaded over the defaults file)
    std::string defaults;  // path of the engine defaults file (data/prtk_defaults.conf)
    std::string mode;      // "ppp-rtk" or "vrs-rtk"; empty keeps the profile's
    int l6_prn = 193;      // PRN the L6 hour was received from
    int max_epochs = 0;    // 0: every epoch of the observation file
    int skip_epochs = 0;   // epochs of the file left out before the first one played
    int trace_level = 0;   // 1-5: the engine's trace into keep_dir/rtk.trace
    std::string keep_dir;  // run in this folder and keep it; empty: a temporary folder, removed
    std::vector<std::string> extra_options;  // "name=value" lines appended to the profile
    bool doppler = true;                     // false: the stream carries no Doppler
    std::string signals;              // reader options choosing signals ("-GL2X"), as a receiver set so
    double known_llh[3] = {0, 0, 0};  // VRS base at this position (deg, deg, m) when set
    // A path for a static receiver: from epoch track_start on, each code and phase gets the change
    // of its satellite's range between where the antenna stood (the header's position) and that
    // place moved by track[k - track_start] (the last entry held). The receiver's own noise and
    // the real corrections stay; where it is at each epoch is known.
    std::vector<Enu> track;
    int track_start = 0;
    // Solution output 1 written to a file of the run's folder, each epoch's GGA read back.
    bool solution_output = false;
};

struct ReplayEpoch {
    double tow = 0;  // GPS seconds of week of the epoch
    int stat = 0;    // solution status (0 none, 1 FIX, 2 FLOAT, ..., 5 SINGLE)
    int ns = 0;      // the solution's own count of satellites, as positioning left it
    double ratio = 0;
    double rr[3] = {0, 0, 0};           // ECEF (m), zero without a solution
    double vel[3] = {0, 0, 0};          // ECEF velocity (m/s) the solution carries
    double qr[6] = {0, 0, 0, 0, 0, 0};  // its position covariance xx, yy, zz, xy, yz, zx (m^2)
    // The satellites used as the engine tells them: the status's count, the rows of its satellite
    // table marked used, and the satellites field of the epoch's GGA on solution output 1 (-1 when
    // the epoch wrote none, or without solution_output).
    int status_ns = 0, table_used = 0, output_ns = -1;
    // The satellites the filter's float took this epoch, from its own bookkeeping rather than the
    // valid flags: those with a signal whose outage count its acceptance set back to 0.
    int float_used = 0;
};

struct ReplayResult {
    std::string error;  // why the run could not be made; empty when it ran
    std::vector<ReplayEpoch> epochs;
    double approx[3] = {0, 0, 0};  // the observation header's position (ECEF, m)
    int first_correction = -1;     // first epoch with a correction set in use (FLOAT or FIX)
    int first_fix = -1;

    // Epochs from the first FIX on that are FIX, as a share (0 without a FIX).
    double fixed_share() const;
    // The statuses as digits, one per epoch.
    std::string line() const;
};

ReplayResult run_replay(const ReplayConfig& cfg);

// A moving receiver's path, one entry a second from its first epoch (the first entry zero), in
// east, north and up at its header's position: the iono-free L1/L5 carrier phase differenced
// between consecutive epochs against broadcast orbits, each second's displacement and clock
// change solved by least squares about where the track puts the antenna, which starts where the
// iono-free code puts it. Ambiguities and the receiver clock drop out; over six minutes it drifts
// a few centimetres. Empty with *error set when the files cannot be read.
std::vector<Enu> phase_track(const std::string& obs, const std::string& nav, std::string* error);

// phase_track of cfg's recording from the first epoch a run of cfg plays (cfg.skip_epochs in),
// entry k beside the run's epoch k.
std::vector<Enu> own_track(const ReplayConfig& cfg, std::string* error);

// A static recording run twice: as recorded, which puts the antenna at the median of its FIX
// epochs, and along cfg.track. off_track has, for each FIX epoch of the moving run from
// cfg.track_start on, its offset from that place moved by the track; empty when the still run
// has no FIX.
struct TrackRun {
    ReplayResult still, moving;
    std::vector<Enu> off_track;
};
TrackRun run_on_track(const ReplayConfig& cfg);

// A moving recording's FIX epochs against its own track (epoch k of the run beside entry k): each
// FIX's east, north and up from the header position less the track's, less the median of those
// offsets, since the track knows the path and not where it lies.
std::vector<Enu> off_own_track(const ReplayResult& r, const std::vector<Enu>& track);
// East, north and up (m) of each FIX epoch from ref (ECEF).
std::vector<Enu> fixed_enu(const ReplayResult& r, const double ref[3]);
// The per-axis median of the FIX epochs (ECEF); false without a FIX.
bool fixed_median(const ReplayResult& r, double out[3]);
// The q-quantile (0-1) of v.
double quantile(std::vector<double> v, double q);
// The q-quantiles of offsets' horizontal and vertical sizes (m).
struct Spread {
    double h = 0.0, v = 0.0;
};
Spread spread(const std::vector<Enu>& offsets, double q);

// Positions (ECEF, m) by GPS second of week from lines "tow x y z ..." (further columns ignored),
// as tests/realdata/spp_oracle.py, an independent point solution, prints them.
using PositionsByTow = std::map<long, std::array<double, 3>>;
PositionsByTow read_positions(std::istream& in);
// The per-axis median of the SINGLE epochs' east, north and up offsets from the position other
// has for the same second; *n of them (offsets zero without one).
Enu median_single_offset(const ReplayResult& r, const PositionsByTow& other, int* n);

}  // namespace korvane::realdata
