// Scenario generator for the positioning engine's tests: a rover (and, when asked, a physical
// base) observing GPS, Galileo and QZSS satellites for a chosen span, with the broadcast
// ephemerides the receiver would hold, the truth behind every observation, and the CLAS side:
// a grid file around the rover and an L6 stream of compact SSR corrections carrying the
// simulated errors.
//
// Everything is deterministic by seed: every random value is drawn from a hash of the seed and
// what it belongs to (satellite, slot, epoch), never from a shared sequence.
//
// Observation model, per satellite and frequency slot f (metres, then divided by the
// wavelength for the phase):
//   code  = range + c (dtr - dts) + shapiro + trop + I_f + code bias + multipath + noise
//   phase = range + c (dtr - dts) + shapiro + trop - I_f + phase bias + wind-up + N_f lambda_f
//           + multipath + noise
// where range is the light-time range from the satellite's true position at transmission to
// the receiver, in the Earth-fixed frame of reception (the Earth's rotation during the flight),
// dts is the true satellite clock, I_f = 40.3e16 STEC / f^2, trop the mapped zenith delays.
// The corrections invert that model with the engine's conventions: the true satellite is the
// broadcast position minus (radial, along, cross) in the broadcast orbit frame, its clock the
// broadcast clock plus C0 / c, and the biases enter code and phase as they are sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "clas/records/records.h"
#include "tests/scenario/cssr_messages.h"

namespace korvane::scenario {

// How the codes are chosen: data+pilot ("2L", "5Q"; Galileo "1C", "5Q"), the combined tracking
// ("2X", "5X"; Galileo "1X", "5X"), or either per satellite.
enum class L2Code { k2L, k2X, kMixed };

struct ScenarioConfig {
    uint64_t seed = 1;
    clas::gnss_time_t start{};  // GPS time of the first epoch; the caller must set it
    double duration = 600.0;    // s
    double interval = 1.0;      // s between epochs

    // Rover: geodetic {lat, lon (rad), ellipsoidal height (m)} at the start, moving at a constant
    // east/north/up velocity (m/s) in the frame of the start; zero velocity is a static rover.
    std::array<double, 3> rover{0.6283185307179586, 2.443460952792061, 60.0};  // 36 N, 140 E
    std::array<double, 3> rover_velocity{0.0, 0.0, 0.0};
    bool base = false;  // also a physical base at base_position (static), receiver number 2
    std::array<double, 3> base_position{0.6283185307179586, 2.4452062820640554, 40.0};

    int systems = clas::SYS_GPS | clas::SYS_GAL | clas::SYS_QZS;
    int gps_count = 32;            // PRN 1..n
    int galileo_count = 27;        // PRN 1..n
    int qzss_count = 5;            // PRN 193..
    double gps_l5_fraction = 0.6;  // share of GPS satellites with an L5 signal
    L2Code l2 = L2Code::kMixed;
    double elevation_mask = 0.17453292519943295;  // rad, 10 degrees: below it nothing is observed

    // Every error that a correction carries held at its value of the last correction update, so
    // that the corrections cancel it exactly (within quantisation): with noise, multipath and
    // slips off, the noise-free cases.
    bool hold_corrections = false;
    bool noise = true;
    double code_noise = 0.3;     // m at the zenith
    double phase_noise = 0.002;  // m at the zenith
    bool multipath = true;
    double slips_per_hour = 0.5;       // per satellite and slot
    double half_cycle_seconds = 10.0;  // after a slip, phase off by half a cycle (LLI bit 1)

    // Receiver clock: offset (s) at the start, drift (s/s); kept within +-0.5 ms by 1 ms jumps.
    double clock_offset = 1.0e-4;
    double clock_drift = 2.0e-7;
    bool clock_jumps = true;

    // Models of the truth. The defaults are the ones the CLAS corrections describe; the others
    // match what single point positioning assumes, for checks with matched models.
    enum class Troposphere { kScaledMops, kSaastamoinen, kNone };
    enum class Ionosphere { kStecField, kKlobuchar, kNone };
    Troposphere troposphere = Troposphere::kScaledMops;
    Ionosphere ionosphere = Ionosphere::kStecField;
    // Broadcast (Klobuchar) parameters alpha 0-3, beta 0-3: the kKlobuchar truth, and written to
    // the navigation file.
    std::array<double, 8> klobuchar{1.118e-8, 1.490e-8, -5.960e-8, -1.192e-7,
                                    8.806e4,  1.311e5,  -6.554e4,  -5.243e5};
    bool shapiro = true;
    // The site moves with the solid Earth tide (the engine's subsystem-7 model, checked against
    // ERFA's Sun and Moon); the observed position then includes the displacement.
    bool solid_tide = true;
    // Satellites exactly where their broadcast records put them, with the broadcast clocks (the
    // corrections then carry zeros); otherwise broadcast plus smooth errors.
    bool broadcast_truth = false;

    // Size of the simulated errors.
    double orbit_error = 1.0;    // m, scale of the radial/along/cross errors
    double clock_error = 1.0;    // m, scale of the clock error
    double bias_scale = 1.0;     // scale of the satellite code and phase biases
    double vtec = 15.0;          // TECU at the zenith
    double iono_gradient = 1.0;  // TECU per degree at the zenith
    // A medium-scale travelling ionospheric disturbance added to the vertical TEC at each ray's
    // pierce point (350 km up): amplitude (TECU, 0 for none), period, wavelength and the azimuth
    // it travels towards. Daytime ones over Japan run equatorward at about 100-200 m/s; a wave of
    // 200 km is a few grid spacings long, so the corrections' grid cannot carry it.
    double tid_amplitude = 0.0;              // TECU
    double tid_period = 1200.0;              // s
    double tid_wavelength = 200.0;           // km
    double tid_azimuth = 2.792526803190927;  // rad, 160 degrees: south-south-east
    double wet_scale_spread = 0.2;           // spread of the wet troposphere scale over the area and in time

    // Correction side.
    bool corrections = true;
    int facility = 0;  // 0-3, as the engine numbers them
    int l6_prn = 194;
    // A second stream of the same corrections from another facility (-1: none), for a second
    // correction channel.
    int second_facility = -1;
    int second_l6_prn = 195;
    int second_pattern = 1;  // its delivery pattern (1-3); another than the first's gives a second bank
    // Also send the code and phase biases of the rover's network as one combined-bias message
    // (subtype 6) in the third subframe of each cycle.
    bool combined_bias = false;
    std::vector<int> networks{5};  // the rover's network first; neighbours lie to the east
    int grid_rows = 4, grid_cols = 4;
    double grid_spacing = 0.5;  // degrees
    // Where the grid lies off the rover's start (north, east, degrees): the first network's points
    // surround the start without it; shifted west, the start moves towards the next network's area.
    std::array<double, 2> grid_offset{0.0, 0.0};
    // How many of the networks, from the first, send their own combined orbit and clock (subtype
    // 11); the others lean on the wide-area ones. Every network's orbit at the cycle start shares
    // the first subframe with the mask, orbit and biases, which at busy times holds two networks'.
    int combined_networks = 31;
    // The service's intervals are fixed: mask, orbit, biases, URA and each network's atmosphere
    // every 30 s; clocks every 5 s; one L6 subframe every 5 s.
    double correction_mask_elevation = 0.08726646259971647;  // rad: satellites listed in the mask
    // Seconds after the start within which no atmospheric message is sent [from, to); from < 0:
    // none left out.
    double atmosphere_gap_from = -1.0, atmosphere_gap_to = -1.0;
};

// What one observed satellite saw at one epoch: the truth terms of the model.
struct SatTruth {
    int sat = 0;
    double rs[3] = {};                    // true position at transmission, ECEF (m)
    double rs_earth[3] = {};              // the same in the Earth-fixed frame of reception
    double dts = 0.0;                     // true satellite clock (s)
    double azel[2] = {};                  // rad
    double range = 0.0;                   // light-time range with the Earth's rotation (m)
    double shapiro = 0.0;                 // m
    double trop = 0.0;                    // slant troposphere (m)
    double stec = 0.0;                    // TECU
    double windup = 0.0;                  // cycles
    double cbias[3] = {}, pbias[3] = {};  // m, per slot
    double ambiguity[3] = {};             // cycles (integer, plus 0.5 while a half cycle is open)
};

struct ReceiverEpoch {
    std::vector<clas::obs_record_t> obs;
    std::vector<SatTruth> truth;  // same order as obs
    double position[3] = {};      // true antenna position (ECEF, m) at reception
    double geodetic[3] = {};      // the same as latitude, longitude (rad), height (m)
    double clock = 0.0;           // receiver clock offset (s)
};

struct Epoch {
    clas::gnss_time_t time{};  // receiver time tag
    ReceiverEpoch rover, base;
};

struct GridSite {
    int network = 0;
    double lat = 0.0, lon = 0.0;  // degrees; ellipsoidal height 0
};

// One encoded correction update of one satellite (values as sent before quantisation).
struct OrbitUpdate {
    clas::gnss_time_t time{};
    int network = 0;  // 0 for the wide-area messages
    int sat = 0;
    int iode = 0;
    double rac[3] = {};  // m
    bool has_orbit = false;
    double clock = 0.0;  // m (C0)
    bool has_clock = false;
};

// One 5-second L6 subframe of the stream: its start time and where its bytes are.
struct L6Subframe {
    clas::gnss_time_t time{};
    size_t offset = 0;  // in Scenario::l6
};

struct Scenario {
    ScenarioConfig config;
    std::vector<clas::broadcast_eph_t> ephemerides;  // every record of the span, by time
    std::vector<Epoch> epochs;
    std::vector<GridSite> grid;
    std::vector<uint8_t> l6;
    std::vector<L6Subframe> subframes;  // also the index of l6_second
    std::vector<uint8_t> l6_second;     // the second facility's stream, when asked
    std::vector<OrbitUpdate> updates;   // every orbit and clock correction as encoded
};

// The truth model behind a scenario: orbits, clocks, biases and atmosphere at any time. It
// holds no state that depends on the order of calls.
class ScenarioModel {
  public:
    explicit ScenarioModel(const ScenarioConfig& config);

    const ScenarioConfig& config() const { return config_; }
    const std::vector<int>& satellites() const { return sats_; }
    const std::vector<clas::broadcast_eph_t>& ephemerides() const { return eph_; }

    // The broadcast record in use at t (nearest reference time, the later on a tie).
    const clas::broadcast_eph_t* broadcast(int sat, clas::gnss_time_t t) const;
    // Broadcast position (3) and clock (s) from the record in use.
    void broadcast_state(int sat, clas::gnss_time_t t, double* rs, double* dts) const;
    // The orbit error (radial, along, cross, m) and clock error (m) that a correction at t sends.
    void errors(int sat, clas::gnss_time_t t, double* rac, double* clock) const;
    // True position (3) and clock (s) of a satellite at t; tag is the receiver epoch whose
    // corrections hold the errors (with hold_corrections).
    void satellite(int sat, clas::gnss_time_t t, double* rs, double* dts) const;
    void satellite(int sat, clas::gnss_time_t t, clas::gnss_time_t tag, double* rs, double* dts) const;

    // Signals of a satellite: slot code numbers (0 = none).
    std::array<uint8_t, 3> codes(int sat) const;
    // Satellite code and phase biases of a slot (m); constant in time.
    double code_bias(int sat, int slot) const;
    double phase_bias(int sat, int slot) const;

    // STEC (TECU) of a satellite at a geodetic position; the field is bilinear in latitude and
    // longitude and slow in time (held at the rover network's atmosphere updates when asked), with
    // the travelling disturbance on top when the configuration has one.
    double stec(int sat, clas::gnss_time_t t, double lat, double lon) const;
    // Zenith hydrostatic and wet delays (m) at a geodetic position.
    void zenith_delays(clas::gnss_time_t t, const double* pos, double* zhd, double* zwd) const;

    // Time of the last update at or before t of a kind whose updates come every interval
    // seconds starting offset seconds after the 30-second cycle (the time itself when nothing is
    // held).
    clas::gnss_time_t held(clas::gnss_time_t t, double interval, double offset = 0.0) const;
    // Offset of the atmosphere updates of the k-th network within the 30-second cycle.
    double atmosphere_offset(int k) const;
    // Reference point of the area (degrees) of the atmosphere fields.
    double centre_lat() const { return centre_[0]; }
    double centre_lon() const { return centre_[1]; }

    // Sun and Moon (ECEF, m) at a GPS time, without Earth-rotation parameters: what the tide
    // model takes.
    void sun_moon(clas::gnss_time_t t, double* rsun, double* rmoon) const;
    // Tide displacement of a site (ECEF, m): the solid Earth tide when solid_tide is set, else 0.
    void tide_displacement(clas::gnss_time_t t, const double* r, double* dr) const;

  private:
    void smooth_errors(int sat, clas::gnss_time_t t, double* rac, double* clock) const;
    double stec_at(int sat, clas::gnss_time_t t, double lat, double lon) const;
    // The travelling disturbance's vertical TEC (TECU) at the pierce point of a ray of azimuth and
    // elevation azel from dlat, dlon degrees off the area's centre, x seconds into the week.
    double travelling_wave(const double* azel, double x, double dlat, double dlon) const;
    ScenarioConfig config_;
    std::vector<int> sats_;
    std::vector<clas::broadcast_eph_t> eph_;     // sorted by satellite, then time
    std::vector<clas::broadcast_eph_t> kepler_;  // unquantised elements, one per satellite
    std::vector<size_t> first_;                  // first record of each satellite index
    double centre_[2] = {};
};

// The atmospheric message (subtype 12) of one network at update time t: troposphere and STEC at
// its grid points from the truth fields. The seam through which the atmosphere enters the L6
// stream.
CssrMessage atmosphere_message(const ScenarioModel& m, const CssrHead& h, int network,
                               const std::vector<GridSite>& points, const std::vector<int>& listed_sats,
                               clas::gnss_time_t t);

// Builds the whole scenario in memory.
Scenario generate_scenario(const ScenarioConfig& config);

// The models a single point fix assumes: satellites on their broadcast records, the Saastamoinen
// troposphere, the given ionosphere, no Shapiro delay, tide, biases, noise, multipath, slips or
// corrections. The observations then carry geometry and clocks (and that ionosphere) only.
void match_single_point_models(ScenarioConfig& c, ScenarioConfig::Ionosphere ionosphere);

// The rover's epochs as a receiver would stream them in RTCM 3: per epoch one MSM of type msm (4
// to 7) per system, and each broadcast record (1019 GPS, 1045 Galileo, 1044 QZSS) before the
// first epoch that uses it. With eph_repeat (s) above 0, each record in use is sent again once in
// every eph_repeat seconds, the satellites spread over that period, as a live receiver repeats them
// for a listener that starts late. The engine's encoder writes the frames. Empty when it fails.
std::vector<uint8_t> rtcm_stream(const Scenario& s, int msm = 7, double eph_repeat = 0.0);
// One epoch's observations (all of time r->time) appended to out as the receiver sends them: one
// MSM of type msm (4 to 7) per system present (GPS, Galileo, QZSS), all but the last saying that more
// of the epoch follows. Uses r's observation buffer; false when the encoder refuses one.
bool append_epoch_msm(clas::rtcm_ctl_t* r, const clas::obs_record_t* obs, int n, int msm,
                      std::vector<uint8_t>* out);

// Writes <dir>/<name>.obs (RINEX 3.02 observations of the rover; <name>_base.obs for a base),
// <name>.nav (RINEX 3.02 navigation), <name>.l6 (the L6 stream; <name>_2.l6 for the second
// facility), <name>.rtcm3 (rtcm_stream, MSM7) and <name>_grid.txt (the grid definition).
// Returns an empty text on success, else what failed.
std::string write_scenario_files(const Scenario& s, const std::string& dir, const std::string& name);

// The grid definition file's text (attached-table form, heights 0).
std::string grid_file_text(const std::vector<GridSite>& grid);

}  // namespace korvane::scenario
