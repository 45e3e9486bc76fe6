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

// Signals weaker than this (dB-Hz) are not shown.
inline constexpr int kMinShownSNR = 20;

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

// The samples as the items of an array (see tui_event_payload.h): {"prn","signal_id","snr","talker"}.
template <class M>
void snrSampleItems(M& items, const std::vector<SNRSample>& samples) {
    for (const auto& s : samples) {
        items.object([&](auto& o) {
            o.add("prn", s.prn);
            o.add("signal_id", s.signal_id);
            o.add("snr", s.snr);
            o.add("talker", s.talker);
        });
    }
}

// [{"prn","signal_id","snr","talker"}, ...]
nlohmann::json snrSamplesJson(const std::vector<SNRSample>& samples);

// The `gsv.update` payload of an observation frame the receiver sent.
struct DeviceSNRPayload {
    std::int64_t rtcmType = 0;
    std::vector<SNRSample> samples;  // all of one system
    std::size_t satsInView = 0;      // distinct satellites among the samples

    template <class M>
    void members(M& m) const {
        m.add("rtcm_type", rtcmType);
        m.array("satellites", [&](auto& items) { snrSampleItems(items, samples); });
        m.add("sats_in_view", satsInView);
        m.add("source", "rtcm");
        m.add("talker", samples.front().talker);
    }
};

// The payload of an observation frame, or none when it holds no signal worth showing.
std::optional<DeviceSNRPayload> deviceRTCMSNRPayload(std::int64_t messageNumber,
                                                     const rtcm::Decoded& decoded);
// Its tree: "talker", "sats_in_view", "satellites", "source" "rtcm", "rtcm_type".
std::optional<nlohmann::json> buildDeviceRTCMSNRPayload(std::int64_t messageNumber,
                                                        const rtcm::Decoded& decoded);

// The satellite number of a GSV satellite id; 0 when it is not a number.
std::int64_t gsvPRN(const std::string& id);

// The satellites of one GSV sentence with an SNR of at least 20, as the items of an array:
// {"azimuth","elevation","id","prn","signal_id","snr"}.
template <class M>
void gsvSatItems(M& items, const std::vector<nmea::GSVSat>& satellites, std::string_view signalID) {
    for (const auto& sat : satellites) {
        if (sat.SNR < kMinShownSNR) continue;
        items.object([&](auto& o) {
            o.add("azimuth", sat.Azimuth);
            o.add("elevation", sat.Elevation);
            o.add("id", sat.ID);
            o.add("prn", gsvPRN(sat.ID));
            o.add("signal_id", signalID);
            o.add("snr", sat.SNR);
        });
    }
}

// The same as a JSON array. The talker is not used.
nlohmann::json buildGSVSatSamples(const std::vector<nmea::GSVSat>& satellites, std::string_view talker,
                                  std::string_view signalID);

// The `gsv.update` payload of one GSV sentence.
template <class M>
void gsvMembers(M& m, const nmea::GSVData& gsv, std::string_view talker) {
    m.add("message_number", gsv.MessageNumber);
    m.array("satellites", [&](auto& items) { gsvSatItems(items, gsv.Satellites, gsv.SignalID); });
    m.add("sats_in_view", gsv.SatsInView);
    m.add("signal_id", gsv.SignalID);
    m.add("source", "nmea");
    m.add("talker", talker);
    m.add("total_messages", gsv.TotalMessages);
}

}  // namespace korvane::tui
