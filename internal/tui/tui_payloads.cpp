#include "internal/tui/tui_payloads.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "internal/base/parse.h"

namespace korvane::tui {
namespace {

constexpr int kMinSNR = 20;

// The talker of an MSM system number as the MSM header carries it; SBAS (3) and NavIC (6) have
// no place on the pages.
std::string_view msmTalker(std::int64_t gnssId) {
    switch (gnssId) {
        case 0:
            return "GP";
        case 1:
            return "GL";
        case 2:
            return "GA";
        case 4:
            return "GQ";
        case 5:
            return "GB";
        default:
            return {};
    }
}

std::string signalIdText(std::int64_t n) { return fmt::format("{:X}", n); }

}  // namespace

std::optional<int> normalizeSNR(double value) {
    if (!std::isfinite(value) || value <= 0 || value >= 100) return std::nullopt;
    const int rounded = static_cast<int>(std::round(value));
    if (rounded < kMinSNR) return std::nullopt;
    return rounded;
}

std::vector<SNRSample> buildMSMSNRSamples(const rtcm::MSMData& msm) {
    std::vector<SNRSample> out;
    const auto& h = msm.Header;
    const std::string_view talker = msmTalker(h.GNSSID);
    if (h.NumCells < 1 || h.NumSatellites < 1 || h.NumSignals < 1 || talker.empty()) return out;

    std::size_t value = 0;  // next decoded signal value
    std::int64_t s = 0;     // set satellite positions before the current one
    for (int i = 0; i < 64; ++i) {
        if (((h.SatelliteMask >> (63 - i)) & 1) == 0) continue;
        std::int64_t t = 0;
        for (int j = 0; j < 32; ++j) {
            if (((h.SignalMask >> (31 - j)) & 1) == 0) continue;
            const std::int64_t k = s * h.NumSignals + t;
            ++t;
            const auto byte = static_cast<std::size_t>(k / 8);
            if (byte >= h.CellMask.size() || ((h.CellMask[byte] >> (k % 8)) & 1) == 0) continue;
            if (value >= msm.Signals.size()) return out;
            const double cnr = msm.Signals[value++].CNR;
            if (auto snr = normalizeSNR(cnr))
                out.push_back({std::string(talker), i + 1, signalIdText(j + 1), *snr});
        }
        ++s;
    }
    return out;
}

std::vector<SNRSample> buildLegacySNRSamples(const rtcm::ObservationData& obs) {
    std::vector<SNRSample> out;
    if (obs.SatID.empty() || obs.SNR.empty()) return out;
    // GLONASS satellites are numbered above 40 in these messages; one label serves the message.
    const std::string talker = obs.SatID.front() > 40 ? "GL" : "GP";
    for (std::size_t i = 0; i < obs.SatID.size() && i < obs.SNR.size(); ++i) {
        for (std::size_t k = 0; k < obs.SNR[i].size(); ++k) {
            if (auto snr = normalizeSNR(obs.SNR[i][k])) {
                out.push_back({talker, obs.SatID[i], signalIdText(static_cast<std::int64_t>(k) + 1), *snr});
            }
        }
    }
    return out;
}

std::vector<SNRSample> buildRTCMSNRSamples(const rtcm::Decoded& decoded) {
    if (const auto* msm = std::get_if<rtcm::MSMData>(&decoded)) return buildMSMSNRSamples(*msm);
    if (const auto* obs = std::get_if<rtcm::ObservationData>(&decoded)) return buildLegacySNRSamples(*obs);
    return {};
}

nlohmann::json snrSamplesJson(const std::vector<SNRSample>& samples) {
    // Built member by member: an initializer list would copy every value once more, and these
    // arrays go out with every MSM frame.
    auto arr = nlohmann::json::array();
    auto& items = arr.get_ref<nlohmann::json::array_t&>();
    items.reserve(samples.size());
    for (const auto& s : samples) {
        auto& o = items.emplace_back(nlohmann::json::object());
        o.emplace("talker", s.talker);
        o.emplace("prn", s.prn);
        o.emplace("signal_id", s.signal_id);
        o.emplace("snr", s.snr);
    }
    return arr;
}

std::optional<nlohmann::json> buildDeviceRTCMSNRPayload(std::int64_t messageNumber,
                                                        const rtcm::Decoded& decoded) {
    const auto samples = buildRTCMSNRSamples(decoded);
    if (samples.empty() || samples.front().talker.empty()) return std::nullopt;
    std::set<std::int64_t> prns;
    for (const auto& s : samples) prns.insert(s.prn);
    nlohmann::json payload = nlohmann::json::object();
    payload.emplace("talker", samples.front().talker);
    payload.emplace("sats_in_view", prns.size());
    payload.emplace("satellites", snrSamplesJson(samples));  // moved in, not copied
    payload.emplace("source", "rtcm");
    payload.emplace("rtcm_type", messageNumber);
    return payload;
}

nlohmann::json buildGSVSatSamples(const std::vector<nmea::GSVSat>& satellites, std::string_view /*talker*/,
                                  std::string_view signalID) {
    auto arr = nlohmann::json::array();
    auto& items = arr.get_ref<nlohmann::json::array_t&>();
    items.reserve(satellites.size());
    for (const auto& sat : satellites) {
        if (sat.SNR < kMinSNR) continue;
        std::int64_t prn = 0;
        if (auto v = base::atoi(sat.ID)) prn = *v;
        auto& o = items.emplace_back(nlohmann::json::object());
        o.emplace("id", sat.ID);
        o.emplace("prn", prn);
        o.emplace("elevation", sat.Elevation);
        o.emplace("azimuth", sat.Azimuth);
        o.emplace("snr", sat.SNR);
        o.emplace("signal_id", signalID);
    }
    return arr;
}

}  // namespace korvane::tui
