/*
 * Turns decoded RTCM observations and GSV satellites into lists of signal samples and the JSON
 * payloads made from them. A decoded record is dispatched by its variant type to the MSM or the
 * legacy builder, both of which pass their values through one rounding and threshold filter. The
 * device payload then takes the samples, counts distinct satellites and gives nothing when no
 * sample is left. The JSON functions reuse the member templates of the header, so the tree and
 * other outputs of those templates share one field list. No state is kept between calls.
 */
#include "internal/tui/tui_payloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <variant>

#include "internal/base/parse.h"
#include "internal/tui/tui_event_payload.h"

namespace korvane::tui {
namespace {

// The talker of an MSM system number as the MSM header carries it; SBAS (3) and NavIC (6) have
// no place on the pages.
std::string_view msmTalker(std::int64_t gnssId) {
    // An empty result marks a system that is not shown; buildMSMSNRSamples then returns before it
    // walks the masks.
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

// Signal 15 becomes "F" and signal 32 becomes "20".
std::string signalIdText(std::int64_t n) { return fmt::format("{:X}", n); }

}  // namespace

std::optional<int> normalizeSNR(double value) {
    // NaN makes both comparisons false, so the finite check has to catch it before the conversion
    // to int.
    if (!std::isfinite(value) || value <= 0 || value >= 100) return std::nullopt;
    const int rounded = static_cast<int>(std::round(value));
    // The lower limit applies after rounding, so 19.5 is kept as 20 while 19.4 is dropped. The
    // upper limit was applied before it, so 99.6 gives 100.
    if (rounded < kMinShownSNR) return std::nullopt;
    return rounded;
}

// Walks the set bits of the satellite and signal masks and pairs each present cell with the next
// entry of Signals, which holds values for present cells only.
std::vector<SNRSample> buildMSMSNRSamples(const rtcm::MSMData& msm) {
    std::vector<SNRSample> out;
    const auto& h = msm.Header;
    const std::string_view talker = msmTalker(h.GNSSID);
    if (h.NumCells < 1 || h.NumSatellites < 1 || h.NumSignals < 1 || talker.empty()) return out;

    std::size_t value = 0;  // next decoded signal value
    std::int64_t s = 0;     // set satellite positions before the current one
    for (int i = 0; i < 64; ++i) {
        // The highest bit stands for satellite 1, and likewise for signal 1 in the signal mask.
        if (((h.SatelliteMask >> (63 - i)) & 1) == 0) continue;
        std::int64_t t = 0;
        for (int j = 0; j < 32; ++j) {
            if (((h.SignalMask >> (31 - j)) & 1) == 0) continue;
            // Cells are numbered satellite by satellite over the set bits only. With two signals,
            // the second satellite's first signal is cell 1 * 2 + 0 = 2, found in byte 0 at bit 2,
            // counted from the low end.
            const std::int64_t k = s * h.NumSignals + t;
            ++t;
            const auto byte = static_cast<std::size_t>(k / 8);
            if (byte >= h.CellMask.size() || ((h.CellMask[byte] >> (k % 8)) & 1) == 0) continue;
            if (value >= msm.Signals.size()) return out;
            // The position advances before the strength is judged: a weak signal still uses up its
            // value, otherwise later cells would read the wrong one.
            const double cnr = msm.Signals[value++].CNR;
            if (auto snr = normalizeSNR(cnr))
                out.push_back({std::string(talker), i + 1, signalIdText(j + 1), *snr});
        }
        // Counts a satellite even if none of its cells is present, because its row still occupies
        // places in the cell mask.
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
        // The position in a satellite's row gives the signal number, starting at 1, so a dropped
        // weak signal does not renumber the next.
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
    TreeMembers items = TreeMembers::items();
    snrSampleItems(items, samples);
    return items.take();
}

std::optional<DeviceSNRPayload> deviceRTCMSNRPayload(std::int64_t messageNumber,
                                                     const rtcm::Decoded& decoded) {
    DeviceSNRPayload p{.rtcmType = messageNumber, .samples = buildRTCMSNRSamples(decoded)};
    // A payload that is returned has at least one sample, which DeviceSNRPayload::members needs
    // because it reads the talker from the first.
    if (p.samples.empty() || p.samples.front().talker.empty()) return std::nullopt;
    // Few satellites per frame, in increasing order within each system: a sorted list counts them.
    std::vector<std::int64_t> prns;
    prns.reserve(p.samples.size());
    for (const auto& s : p.samples) prns.push_back(s.prn);
    std::sort(prns.begin(), prns.end());
    // After sorting, equal numbers are neighbours: 3, 17, 17 becomes 3, 17 and counts 2.
    p.satsInView = static_cast<std::size_t>(std::unique(prns.begin(), prns.end()) - prns.begin());
    return p;
}

std::optional<nlohmann::json> buildDeviceRTCMSNRPayload(std::int64_t messageNumber,
                                                        const rtcm::Decoded& decoded) {
    auto p = deviceRTCMSNRPayload(messageNumber, decoded);
    if (!p) return std::nullopt;
    return payloadTree([&](auto& m) { p->members(m); });
}

std::int64_t gsvPRN(const std::string& id) {
    // "03" gives 3, while an id such as "G4" gives 0.
    if (auto v = base::atoi(id)) return *v;
    return 0;
}

nlohmann::json buildGSVSatSamples(const std::vector<nmea::GSVSat>& satellites, std::string_view /*talker*/,
                                  std::string_view signalID) {
    TreeMembers items = TreeMembers::items();
    gsvSatItems(items, satellites, signalID);
    return items.take();
}

}  // namespace korvane::tui
