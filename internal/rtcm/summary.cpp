// Descriptions, time texts and the one-line summary of a decoded RTCM message.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "internal/rtcm/decode.h"
#include "internal/rtcm/signals.h"

namespace korvane::rtcm {
namespace {

constexpr double kSecondsPerDay = 86400;
constexpr double kBeiDouToGps = 14;  // s, BDT is 14 s behind GPS time
// GLONASS epochs are Moscow time of day: minus 3 hours, plus 18 leap seconds.
constexpr double kGlonassToGps = -10782;
// As wide as a clockText result, 11 characters, so the text after it starts in the same column.
constexpr std::string_view kNoTime = "--:--:--.--";

// The base is one below the MSM1 number, so type minus base is the MSM number: 1077 - 1070 = 7.
struct MsmRange {
    std::int64_t base;
    std::string_view system;
};
constexpr MsmRange kMsmRanges[] = {
    {1070, "GPS"}, {1080, "GLONASS"}, {1090, "Galileo"}, {1110, "QZSS"}, {1120, "BeiDou"},
};

// Messages whose summary carries no time field at all.
bool timeless(std::int64_t type) {
    // Numbers not listed, such as 1006 or 1033, ask decodedTimeText for a time and show the dashes
    // when there is none.
    switch (type) {
        case 1005:
        case 1019:
        case 1020:
        case 1042:
        case 1044:
        case 1046:
            return true;
        default:
            return false;
    }
}

// "hh:mm:ss.cc". Every frame's summary carries one of these: written digit by digit, not through a
// formatter.
std::string clockText(int h, int m, int sec, int cs) {
    // Takes 0 to 99 only; a larger value would give a character that is not a digit.
    const auto two = [](char* at, int v) {
        at[0] = static_cast<char>('0' + v / 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    // The zeros are places that the four calls below fill. There is no terminator, so the string
    // is built with an explicit length.
    char text[11] = {0, 0, ':', 0, 0, ':', 0, 0, '.', 0, 0};
    two(text, h);
    two(text + 3, m);
    two(text + 6, sec);
    two(text + 9, cs);
    return std::string(text, sizeof text);
}

std::string observationTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day from going negative for instants
    // before 1970.
    const auto day = floor<days>(t);
    // Milliseconds are cut to hundredths here, not rounded: 59.999 s shows as 59.99, so no carry
    // is needed.
    const hh_mm_ss hms{floor<milliseconds>(t - day)};
    return clockText(static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                     static_cast<int>(hms.seconds().count()),
                     static_cast<int>(hms.subseconds().count() / 10));
}

std::string ssrTime(const SSRHeader& h) {
    double s = h.Epoch;
    // The shift can make the time negative, which formatFromSecondsFloat wraps. Epoch 0 becomes
    // -10782, then 75618 s, shown as 21:00:18.00.
    if (h.GNSSID == 1) s += kGlonassToGps;
    return formatFromSecondsFloat(s);
}

}  // namespace

namespace {

// The descriptions that are fixed texts; empty for the others.
std::string_view fixedDescription(std::int64_t type) {
    switch (type) {
        case 1005:
            return "Station Coordinates XYZ";
        case 1006:
            return "Station Coordinates XYZ with Height";
        case 1007:
            return "Antenna Descriptor";
        case 1008:
            return "Antenna Descriptor and Serial Number";
        case 1019:
            return "GPS Ephemeris";
        case 1020:
            return "GLONASS Ephemeris";
        case 1033:
            return "Receiver and Antenna Descriptor";
        case 1042:
            return "BeiDou Ephemeris";
        case 1044:
            return "QZSS Ephemeris";
        case 1045:
            return "Galileo F/NAV Ephemeris";
        case 1046:
            return "Galileo Ephemeris";
        default:
            break;
    }
    // GPS's six SSR numbers, then GLONASS's, in the same order: code biases third.
    if (type == 1059 || type == 1065) return "SSR Code Bias";
    // This range also holds 1059 and 1065, so the code bias test must stay ahead of it.
    if (type >= 1057 && type <= 1068) return "SSR Orbit and Clock Correction";
    if (type >= 1265 && type <= 1270) return "SSR Phase Bias";
    // The empty view tells appendDescription to try the MSM ranges next.
    return {};
}

// Written straight into the summary being built: no text of its own per message.
void appendDescription(fmt::memory_buffer& out, std::int64_t type) {
    if (const auto fixed = fixedDescription(type); !fixed.empty()) {
        out.append(fixed);
        return;
    }
    for (const MsmRange& r : kMsmRanges) {
        // The base itself is excluded, so 1070 and 1078 both fall through to "Unknown", while 1071
        // to 1077 match.
        if (type > r.base && type <= r.base + 7) {
            fmt::format_to(std::back_inserter(out), FMT_COMPILE("{} MSM{}"), r.system, type - r.base);
            return;
        }
    }
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("Unknown ({})"), type);
}

}  // namespace

// For callers that want the description alone; the summary appends it straight to its own buffer.
std::string GetMessageTypeDescription(std::int64_t type) {
    fmt::memory_buffer out;
    appendDescription(out, type);
    return fmt::to_string(out);
}

// Reduces any number of seconds to a time of day, rounded to hundredths. The rounding may carry up
// to the hour: 86399.996 gives 23 h, 59 min, 59 s and 100 hundredths, which the steps below turn
// into 00:00:00.00.
std::string formatFromSecondsFloat(double seconds) {
    // fmod keeps the sign of its first argument, so a negative time needs one more day added.
    double r = std::fmod(seconds, kSecondsPerDay);
    if (r < 0) r += kSecondsPerDay;
    // Written as a negated range because every comparison with NaN is false. It must come before
    // the casts, since converting NaN to int is undefined.
    if (!(r >= 0 && r < kSecondsPerDay)) r = 0;  // -tiny + 86400 rounds up to 86400; NaN
    auto h = static_cast<int>(std::floor(r / 3600));
    auto m = static_cast<int>(std::fmod(std::floor(r / 60), 60));
    const double rest = r - 3600.0 * h - 60.0 * m;
    auto sec = static_cast<int>(std::floor(rest));
    auto cs = static_cast<int>(std::floor(0.5 + (rest - sec) * 100));
    // The carries must run from the smallest unit up, as each may trigger the next.
    if (cs >= 100) {
        cs -= 100;
        ++sec;
    }
    if (sec >= 60) {
        sec = 0;
        ++m;
    }
    if (m >= 60) {
        m = 0;
        h = (h + 1) % 24;
    }
    return clockText(h, m, sec, cs);
}

std::string formatMSMEpoch(std::int64_t system, std::uint32_t epochMs) {
    // Divided as a double to keep the milliseconds. An epoch counted from the start of a week
    // needs no special care, as whole days drop out later: 86401500 ms shows as 00:00:01.50.
    double s = static_cast<double>(epochMs) / 1000.0;
    if (system == 5) s += kBeiDouToGps;
    if (system == 1) s += kGlonassToGps;
    return formatFromSecondsFloat(s);
}

std::optional<std::string> decodedTimeText(const RTCMMessage& /*msg*/, const Decoded* decoded) {
    if (decoded == nullptr) return std::nullopt;
    if (const auto* m = std::get_if<MSMData>(decoded))
        return formatMSMEpoch(m->Header.GNSSID, m->Header.Epoch);
    if (const auto* o = std::get_if<ObservationData>(decoded)) {
        // Observations without a time are told apart from time zero and must not be dereferenced.
        if (!o->Time) return std::nullopt;
        return observationTime(*o->Time);
    }
    if (const auto* s = std::get_if<SSROrbitClockCorrection>(decoded)) return ssrTime(s->Header);
    if (const auto* s = std::get_if<SSRCodeBiasCorrection>(decoded)) return ssrTime(s->Header);
    if (const auto* s = std::get_if<SSRPhaseBiasCorrection>(decoded)) return ssrTime(s->Header);
    return std::nullopt;
}

std::optional<std::string> decodedSyncText(const Decoded* decoded) {
    if (decoded == nullptr) return std::nullopt;
    // A pointer gives three states: null for records that have no flag, otherwise the flag's own
    // value.
    const bool* flag = nullptr;
    if (const auto* m = std::get_if<MSMData>(decoded)) flag = &m->Header.MultipleMessage;
    if (const auto* s = std::get_if<SSROrbitClockCorrection>(decoded)) flag = &s->Header.MultipleMessage;
    if (const auto* s = std::get_if<SSRCodeBiasCorrection>(decoded)) flag = &s->Header.MultipleMessage;
    if (const auto* s = std::get_if<SSRPhaseBiasCorrection>(decoded)) flag = &s->Header.MultipleMessage;
    if (flag == nullptr) return std::nullopt;
    return *flag ? "sync=1" : "sync=0";
}

// Builds the line in order: number and length, time, body, sync flag. An undecoded 1077 of 120
// bytes gives "RTCM 1077(120): --:--:--.-- GPS MSM7".
void updateSummaryFromDecoded(RTCMMessage& msg, const Decoded* decoded) {
    const std::int64_t type = msg.Type;
    fmt::memory_buffer out;
    if (timeless(type)) {
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("RTCM {}({:03d}): "), type, msg.Length);
    } else {
        // Must outlive the format call, which takes a view into this string.
        const auto time = decodedTimeText(msg, decoded);
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("RTCM {}({:03d}): {} "), type, msg.Length,
                       time ? std::string_view(*time) : kNoTime);
    }

    if (decoded == nullptr) {
        appendDescription(out, type);
    } else if (const auto* alt = std::get_if<StationCoordinatesAlt>(decoded)) {
        // get_if matches the held type exactly and appendTo is not virtual, so the record with a
        // height needs its own branch to print AntH.
        alt->appendTo(out);
    } else if (const auto* st = std::get_if<StationCoordinates>(decoded)) {
        st->appendTo(out);
    } else if (const auto* m = std::get_if<MSMData>(decoded)) {
        const MSMHeader& h = m->Header;
        appendDescription(out, type);
        fmt::format_to(std::back_inserter(out), FMT_COMPILE(", Sats={}, Cells={}"), h.NumSatellites,
                       h.NumCells);
        // ", " before the first signal name, one blank between names.
        std::string_view sep = ", ";
        for (int id = 1; id <= kNumSignalIDs; ++id) {
            // Signal 1 is the highest mask bit and the last ID is bit 0.
            if ((h.SignalMask & (std::uint32_t{1} << (kNumSignalIDs - id))) == 0) continue;
            const std::string_view name = signalName(h.GNSSID, id);
            // Skipped before the separator is touched, so an unnamed signal leaves no double
            // blank.
            if (name.empty()) continue;
            out.append(sep);
            out.append(name);
            sep = " ";
        }
    } else {
        appendDescription(out, type);
    }

    if (const auto sync = decodedSyncText(decoded))
        fmt::format_to(std::back_inserter(out), FMT_COMPILE(", {}"), *sync);
    // The buffer has no terminator, so its size is passed along.
    msg.Summary.assign(out.data(), out.size());
}

}  // namespace korvane::rtcm
