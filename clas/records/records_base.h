// Numbering constants and the small records every engine area passes around.
#pragma once

#include <cstdint>
#include <type_traits>

namespace korvane::clas {

// Navigation systems, one bit each; a set of systems is their sum.
constexpr int SYS_NONE = 0;
constexpr int SYS_GPS = 1;
constexpr int SYS_SBAS = 2;
constexpr int SYS_GLO = 4;
constexpr int SYS_GAL = 8;
constexpr int SYS_QZS = 16;
constexpr int SYS_CMP = 32;
constexpr int SYS_IRN = 128;  // known by code only: no satellite index belongs to it

// Satellite indexes 1-81: GPS 1-32, Galileo 33-68, QZSS 69-81. Arrays keyed by satellite
// hold SAT_COUNT entries at index - 1.
constexpr int SAT_COUNT = 81;
constexpr int GPS_PRN_MIN = 1, GPS_PRN_MAX = 32;
constexpr int GAL_PRN_MIN = 1, GAL_PRN_MAX = 36;
constexpr int QZS_PRN_MIN = 193, QZS_PRN_MAX = 205;
constexpr int GPS_SAT_FIRST = 1;
constexpr int GAL_SAT_FIRST = 33;
constexpr int QZS_SAT_FIRST = 69;

// Frequency numbers 1-6; per-signal values are kept in three slots (frequency number - 1).
constexpr int FREQ_COUNT = 6;
constexpr int FREQ_SLOTS = 3;
constexpr int OBS_CODE_COUNT = 48;  // observation code numbers 1-48, 0 = none

// Capacities fixed by the decoders and the filters.
constexpr int RTCM_OBS_CAPACITY = 1024;         // observation buffer of one RTCM control block
constexpr int EPOCH_OBS_CAPACITY = 2048;        // rover plus synthesised base observations
constexpr int CORR_CHANNELS = 2;                // correction channels 0 and 1
constexpr int CLAS_NETWORKS = 32;               // compact network ids 0-31
constexpr int CLAS_GRID_POINTS = 128;           // grid points of one network
constexpr int SNR_MASK_BINS = 9;                // 5, 15, ..., 85 degrees
constexpr double SPEED_OF_LIGHT = 299792458.0;  // m/s

// The engine's time value: whole seconds since 1970-01-01 00:00:00 in the context's time
// system (GPS time unless a conversion says otherwise) and a fraction kept in [0, 1).
// A zero whole-seconds field means "no time".
struct gnss_time_t {
    int64_t time;
    double sec;
};

// One satellite seen by one receiver at one epoch. LLI bit 0: lock lost since the previous
// epoch; bit 1: half-cycle ambiguity unresolved.
struct obs_record_t {
    gnss_time_t time;
    uint8_t sat;              // satellite index 1-81
    uint8_t rcv;              // 1 rover, 2 base of channel 0, 3 base of channel 1
    uint8_t SNR[FREQ_SLOTS];  // 0.25 dB-Hz units, 0 = none
    uint8_t LLI[FREQ_SLOTS];
    uint8_t code[FREQ_SLOTS];  // observation code number, 0 = empty slot
    double L[FREQ_SLOTS];      // carrier phase, cycles
    double P[FREQ_SLOTS];      // pseudorange, m
    float D[FREQ_SLOTS];       // Doppler, Hz
    int32_t facility;          // correction facility of the epoch
};

// A counted array of observations; the owner allocates `data` with room for `nmax`.
struct obs_set_t {
    int n;
    int nmax;
    obs_record_t* data;
};

// The result of one epoch of positioning.
struct solution_t {
    gnss_time_t time;
    double rr[6];   // ECEF position (m) and velocity (m/s)
    float qr[6];    // position covariance xx, yy, zz, xy, yz, zx (m^2)
    double dtr[6];  // receiver clock terms (s): bias, then inter-system offsets
    uint8_t type;
    uint8_t stat;   // 0 none, 1 fix, 2 float, 3 SBAS, 4 DGPS, 5 single, 6 PPP
    uint8_t ns;     // valid satellites
    float age;      // age of differential corrections, s
    float ratio;    // ambiguity validation ratio
    double chisq;   // normalised chi-square of the last staged update
    double dop[4];  // GDOP, PDOP, HDOP, VDOP
    int network;    // CLAS network of the epoch's grid selection
};

// Solution status values.
constexpr uint8_t SOLQ_NONE = 0, SOLQ_FIX = 1, SOLQ_FLOAT = 2, SOLQ_SBAS = 3, SOLQ_DGPS = 4, SOLQ_SINGLE = 5,
                  SOLQ_PPP = 6;

// Signal-to-noise mask: per receiver switch and per slot 9 thresholds (dB-Hz) centred on
// elevations 5, 15, ..., 85 degrees.
struct snr_mask_t {
    int enable[2];  // [0] rover, [1] base
    double mask[FREQ_SLOTS][SNR_MASK_BINS];
};

// Every shared record is passed between areas by plain copies, made by calloc and zeroed with memset:
// a member that owns memory would be corrupted, and a default member value would never be set.
#define KORVANE_CLAS_C_RECORD(T)                                                      \
    static_assert(std::is_standard_layout_v<T>, #T " must be standard layout");       \
    static_assert(std::is_trivially_copyable_v<T>, #T " must be trivially copyable"); \
    static_assert(std::is_trivially_default_constructible_v<T>, #T " must have no default member values")

KORVANE_CLAS_C_RECORD(gnss_time_t);
KORVANE_CLAS_C_RECORD(obs_record_t);
KORVANE_CLAS_C_RECORD(obs_set_t);
KORVANE_CLAS_C_RECORD(solution_t);
KORVANE_CLAS_C_RECORD(snr_mask_t);

}  // namespace korvane::clas
