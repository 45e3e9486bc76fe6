// Signal-strength and sky records for the pages' sky plot and SNR chart, built from the RTCM 3
// observations the receiver (or a caster) sends and from NMEA GSV sentences. Every record keeps only
// signals of at least 20 dB-Hz.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nmea/sentences.h"
#include "internal/rtcm/decode.h"

namespace korvane::tui {

// One signal of an RTCM 3 observation message.
struct SNRSample {
    std::string talker;     // "GP", "GL", "GA", "GQ", "GB"
    std::int64_t prn = 0;   // satellite number within its system
    std::string signal_id;  // signal number in upper-case hexadecimal, "1" to "20"
    int snr = 0;            // dB-Hz, 20 to 100

    bool operator==(const SNRSample&) const = default;
};

// The carrier-to-noise density rounded to whole dB-Hz (halves away from zero), or none for values
// that are not numbers, not above 0, 100 or more, or below 20 after rounding.
std::optional<int> normalizeSNR(double value);

std::vector<SNRSample> buildMSMSNRSamples(const rtcm::MSMData& msm);
std::vector<SNRSample> buildLegacySNRSamples(const rtcm::ObservationData& obs);
// MSM and legacy observations; every other kind of record gives none.
std::vector<SNRSample> buildRTCMSNRSamples(const rtcm::Decoded& decoded);

// [{"talker","prn","signal_id","snr"}, ...]
nlohmann::json snrSamplesJson(const std::vector<SNRSample>& samples);

// The `gsv.update` payload of an observation frame the receiver sent ("talker", "sats_in_view",
// "satellites", "source" "rtcm", "rtcm_type"), or none when it holds no signal worth showing.
std::optional<nlohmann::json> buildDeviceRTCMSNRPayload(std::int64_t messageNumber,
                                                        const rtcm::Decoded& decoded);

// The satellites of one GSV sentence with an SNR of at least 20, as
// [{"id","prn","elevation","azimuth","snr","signal_id"}, ...]. The talker is not used.
nlohmann::json buildGSVSatSamples(const std::vector<nmea::GSVSat>& satellites, std::string_view talker,
                                  std::string_view signalID);

}  // namespace korvane::tui
