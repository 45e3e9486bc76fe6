/*
 * Turns the engine's status and satellite list into JSON payloads for the pages, and converts GPS
 * time to UTC for the position's date and time texts. Each payload builder starts from the same
 * base object, adds its own keys, and returns the payload by value without sending it. The reset
 * function is the exception: it builds two cleared payloads and hands them straight to the
 * emitter. The code keeps no mutable state; the leap-second table is a compile-time constant.
 */
#include "velm_ui/prtk_runtime/prtk_events.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "clas/records/leap_seconds.h"

namespace korvane::prtk_runtime {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr double kSecondsPerWeek = 604800.0;
constexpr sys_days kGPSEpoch = sys_days(std::chrono::year{1980} / std::chrono::January / 6);

// One step of the GPS minus UTC offset, in whole seconds, which holds from its date until the next
// row's date.
struct LeapRow {
    UTCTime from;  // the row's UTC date at 00:00
    std::int64_t offset;
};

constexpr std::size_t kLeapRows = std::size(clas::kLeapSecondSteps);

// Built once from the program's single leap-second definition, in date order.
constexpr std::array<LeapRow, kLeapRows> leapSecondTable() {
    std::array<LeapRow, kLeapRows> rows{};
    for (std::size_t i = 0; i < kLeapRows; ++i) {
        const clas::LeapSecondStep& s = clas::kLeapSecondSteps[i];
        const auto date = std::chrono::year{s.year} / std::chrono::month{static_cast<unsigned>(s.month)} /
                          std::chrono::day{static_cast<unsigned>(s.day)};
        rows[i] = {UTCTime(sys_days(date)), s.gps_minus_utc};
    }
    return rows;
}
constexpr std::array<LeapRow, kLeapRows> kLeapSecondTable = leapSecondTable();

Payload basePayload() { return Payload{{"schema_version", 1}, {"source", "prtk"}}; }

// JSON has no form for NaN or infinity, so such values become null. Zero and negative values pass
// unchanged.
nlohmann::json finiteOrNull(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}
// For accuracies, where zero or less is no usable figure: 0.02 stays 0.02, while 0, -1 and NaN
// become null.
nlohmann::json positiveOrNull(double v) {
    return std::isfinite(v) && v > 0 ? nlohmann::json(v) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<UTCTime> gpsWeekTowUTC(std::int64_t week, double tow) {
    // Besides refusing bad input, the week limit keeps the sum below within 64-bit nanoseconds:
    // 10000 weeks are about 6.05e18 ns, and the limit is about 9.22e18.
    if (week < 0 || week > 10000 || !std::isfinite(tow) || tow < 0 || tow >= kSecondsPerWeek)
        return std::nullopt;
    const double total = static_cast<double>(week) * kSecondsPerWeek + tow;
    // This is GPS time written on the UTC calendar without leap seconds, so it still runs ahead of
    // UTC by the offset found below.
    const UTCTime gps = UTCTime(kGPSEpoch) + nanoseconds(std::llround(total * 1e9));
    std::int64_t offset = 0;
    for (const LeapRow& row : kLeapSecondTable) {
        // Each row's start is moved onto the GPS scale before comparing. The 2017-01-01 row with
        // offset 18 begins at 00:00:18 GPS, so 00:00:17.5 still uses 17 and gives 00:00:00.5 UTC.
        // Stopping at the first later row relies on the table being in date order; before the
        // first row the offset stays 0.
        if (gps < row.from + seconds(row.offset)) break;
        offset = row.offset;
    }
    return gps - seconds(offset);
}

std::string utcTimeOfDayText(UTCTime t) {
    const auto day = std::chrono::floor<std::chrono::days>(t);
    // Flooring to milliseconds fixes the fraction at three digits and cannot round up into the
    // next second: 42.9996 s gives 42.999.
    const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::milliseconds>(t - day));
    return fmt::format("{:02}{:02}{:02}.{:03}", hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count(), hms.subseconds().count());
}

std::string utcDateText(UTCTime t) {
    const std::chrono::year_month_day d(std::chrono::floor<std::chrono::days>(t));
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

Payload prtkStatusPayload(const clas::rtk::Status& s) {
    Payload p = basePayload();
    const std::string state = s.StateString();
    std::string shown = state;
    for (char& c : shown) {
        if (c == '_') c = ' ';
    }
    p["state"] = state;
    p["rov_bytes"] = s.RovBytes;
    p["corr_bytes"] = s.CorrBytes;
    p["epochs"] = s.Epochs;
    p["solutions"] = s.Sols;
    // The age belongs to a solution, so without one it is null rather than a misleading 0.
    p["last_solution_age"] =
        s.SolStat > 0 ? finiteOrNull(static_cast<double>(s.SolAge)) : nlohmann::json(nullptr);
    p["error"] = "";
    // What the engine says about a missing solution of its mode (vrs-rtk waiting for a rover to
    // stand still) goes with the state, where the pages show the engine's status.
    p["message"] = "PRTK " + shown + (s.Note.empty() ? "" : ": " + s.Note);
    return p;
}

Payload prtkErrorPayload(std::string_view error) {
    Payload p = basePayload();
    p["state"] = "error";
    p["error"] = std::string(error);
    p["message"] = "PRTK error: " + std::string(error);
    return p;
}

Payload prtkOffPayload() {
    Payload p = basePayload();
    p["state"] = "off";
    p["error"] = "";
    p["message"] = "PRTK off";
    return p;
}

Payload prtkPositionPayload(const clas::rtk::Status& s) {
    Payload p = basePayload();
    const double norm = std::sqrt(s.RR[0] * s.RR[0] + s.RR[1] * s.RR[1] + s.RR[2] * s.RR[2]);
    // An all-zero position counts as no solution even with a positive status. A NaN coordinate
    // does too, because NaN > 0 is false.
    const bool valid = s.SolStat > 0 && norm > 0;
    p["valid"] = valid;
    p["sequence"] = s.Sols;
    if (!valid) {
        p["solution_state"] = 0;
        p["quality"] = "NONE";
        p["satellites"] = 0;
        p["observations"] = s.SolNobs;
        return p;
    }
    p["solution_state"] = s.SolStat;
    p["quality"] = s.QualityString();
    p["satellites"] = s.SolNs;
    p["observations"] = s.SolNobs;
    p["week"] = s.Week;
    p["tow"] = s.Tow;
    // A refused week or time of week drops only the two UTC texts; week and tow above are still
    // sent as the engine gave them.
    if (auto utc = gpsWeekTowUTC(s.Week, s.Tow)) {
        p["time_utc"] = utcTimeOfDayText(*utc);
        p["date"] = utcDateText(*utc);
    }
    p["lat"] = s.LLH[0];
    p["lon"] = s.LLH[1];
    p["alt"] = s.LLH[2];
    p["hacc"] = positiveOrNull(s.Hacc);
    p["vacc"] = positiveOrNull(s.Vacc);
    // Unlike the accuracies, an age or ratio of 0 is a real value and is kept.
    p["age"] = finiteOrNull(static_cast<double>(s.SolAge));
    p["ratio"] = finiteOrNull(static_cast<double>(s.SolRatio));
    // These three are sent as null whatever the status holds.
    p["pdop"] = nullptr;
    p["speed"] = nullptr;
    p["head"] = nullptr;
    p["station_id"] = "";
    return p;
}

Payload prtkSatellitePayload(const std::vector<clas::rtk::Satellite>& sats, const clas::rtk::Status& s) {
    Payload p = basePayload();
    // Counts epochs, whereas the position's sequence counts solutions, so the two numbers are not
    // comparable.
    p["sequence"] = s.Epochs;
    p["complete"] = true;
    nlohmann::json list = nlohmann::json::array();
    for (const clas::rtk::Satellite& sat : sats) {
        nlohmann::json signals = nlohmann::json::array();
        for (const clas::rtk::Signal& g : sat.Signals) {
            if (g.Code.empty() || g.Band.empty() || !std::isfinite(g.SNR) || g.SNR <= 0) continue;
            signals.push_back({{"code", g.Code}, {"band", g.Band}, {"snr", g.SNR}, {"used", g.Used}});
        }
        // A satellite whose signals were all filtered out is left out entirely, even if it is
        // marked as used.
        if (signals.empty()) continue;
        // Only both angles at exactly 0 mean an unknown place. Elevation 0 with azimuth 12.5 is a
        // satellite on the horizon and keeps its values.
        const bool unknownPlace = sat.Elevation == 0 && sat.Azimuth == 0;
        list.push_back({{"id", sat.ID},
                        {"system", sat.System},
                        {"prn", sat.PRN},
                        {"used", sat.Used},
                        {"signals", std::move(signals)},
                        {"elevation", unknownPlace ? nlohmann::json(nullptr) : nlohmann::json(sat.Elevation)},
                        {"azimuth", unknownPlace ? nlohmann::json(nullptr) : nlohmann::json(sat.Azimuth)}});
    }
    p["satellites"] = std::move(list);
    if (s.Week > 0) {
        p["week"] = s.Week;
        p["tow"] = s.Tow;
    }
    return p;
}

void emitPrtkReset(const prtkEventEmitter& emit) {
    // Calling an empty std::function would throw, so a missing emitter makes the reset do nothing.
    if (!emit) return;
    Payload pos = basePayload();
    pos["valid"] = false;
    pos["sequence"] = 0;
    pos["solution_state"] = 0;
    pos["quality"] = "NONE";
    pos["satellites"] = 0;
    emit("position.update", pos);
    Payload sats = basePayload();
    sats["sequence"] = 0;
    sats["complete"] = true;
    sats["satellites"] = nlohmann::json::array();
    emit("satellite.update", sats);
}

}  // namespace korvane::prtk_runtime
