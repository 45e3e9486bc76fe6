#include "internal/nmea/sentences.h"

#include <cctype>

#include "internal/base/strings.h"
#include "internal/nmea/field_scan.h"
#include "internal/nmea/nmea.h"

namespace korvane::nmea {

namespace {

struct SentenceKind {
    std::string_view type;
    std::string_view wrongType;
    std::size_t minFields;
};

// The framing check plus the checks every sentence parser makes: its type and its
// minimum number of fields after the address.
base::Result<Sentence> frame(std::string_view s, const SentenceKind& kind) {
    auto sentence = ParseNMEA(s);
    if (!sentence) return sentence;
    const std::string& addr = sentence->Address;
    if (std::string_view(addr).substr(addr.size() - 3) != kind.type) {
        return base::fail(base::Error(std::string(kind.wrongType)));
    }
    if (sentence->Fields.size() < kind.minFields) {
        return base::failf("not enough fields in {} sentence", kind.type);
    }
    return sentence;
}

int atoiOrZero(std::string_view s) {
    auto v = base::atoi(s);
    return v ? *v : 0;
}

constexpr SentenceKind kGGA{"GGA", "not a GGA sentence", 14};
constexpr SentenceKind kRMC{"RMC", "not an RMC sentence", 11};
constexpr SentenceKind kGSA{"GSA", "not a GSA sentence", 17};
constexpr SentenceKind kGSV{"GSV", "not a GSV sentence", 3};
constexpr SentenceKind kGST{"GST", "not a GST sentence", 8};
constexpr SentenceKind kZDA{"ZDA", "not a ZDA sentence", 4};

}  // namespace

// $GNGGA,032146.20,3541.36925,N,13941.50238,E,4,28,0.58,38.90,M,39.41,M,1.2,0012*59
base::Result<GGAData> ParseGGA(std::string_view s) {
    auto sentence = frame(s, kGGA);
    if (!sentence) return base::fail(sentence.error());
    GGAData d;
    scanFields(sentence->Fields, "tdtdtiifftftft", &d.Time, &d.Latitude, &d.LatDir, &d.Longitude, &d.LonDir,
               &d.Quality, &d.NumSats, &d.HDOP, &d.Altitude, &d.AltUnit, &d.GeoidSep, &d.GeoidUnit,
               &d.DGPSAge, &d.DGPSStaID);
    if (d.LatDir == "S") d.Latitude = -d.Latitude;
    if (d.LonDir == "W") d.Longitude = -d.Longitude;
    return d;
}

std::string rmcStateQuality(std::string_view state) {
    const std::string_view s = base::trimSpace(state);
    if (s.size() == 1) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        if (c == 'F') return "RTK Float";
        if (c == 'R') return "RTK Fixed";
    }
    return "Single";
}

namespace {

// ddmmyy and hhmmss[.ss] to a UTC time point; parts that are not numbers count as 0 and
// out-of-range parts roll over. Unset when either text is shorter than six characters.
std::optional<base::SysTime> rmcDateTime(std::string_view date, std::string_view time) {
    if (date.size() < 6 || time.size() < 6) return std::nullopt;
    auto two = [](std::string_view s, std::size_t at) { return atoiOrZero(s.substr(at, 2)); };
    // Two digits each keep the year within 1991..2107, well inside a time point's range.
    return base::dateUTC(2000 + two(date, 4), two(date, 2), two(date, 0), two(time, 0), two(time, 2),
                         two(time, 4));
}

}  // namespace

// NMEA 4.10, mode indicator then navigational status:
// $GNRMC,032146.20,A,3541.36925,N,13941.50238,E,0.027,,170524,,,R,V*0D
base::Result<RMCData> ParseRMC(std::string_view s) {
    auto sentence = frame(s, kRMC);
    if (!sentence) return base::fail(sentence.error());
    const auto& f = sentence->Fields;
    RMCData d;
    scanFields(f, "ttdtdtfftftt", &d.Time, &d.Status, &d.Latitude, &d.LatDir, &d.Longitude, &d.LonDir,
               &d.SpeedKnots, &d.Course, &d.Date, &d.MagVar, &d.MagVarDir, &d.Mode);
    if (d.LatDir == "S") d.Latitude = -d.Latitude;
    if (d.LonDir == "W") d.Longitude = -d.Longitude;
    if (d.MagVarDir == "W") d.MagVar = -d.MagVar;

    // The mode indicator is next to last in the 4.10 layout and last in older ones.
    if (const std::string_view beforeLast = base::trimSpace(f[f.size() - 2]); beforeLast.size() == 1) {
        d.State = beforeLast;
    } else if (const std::string_view mode = base::trimSpace(d.Mode); !mode.empty()) {
        d.State = mode;
    } else {
        d.State = base::trimSpace(f.back());
    }
    d.Quality = rmcStateQuality(d.State);
    d.UTC = rmcDateTime(d.Date, d.Time);
    return d;
}

// $GNGSA,A,3,02,05,11,13,15,18,20,23,24,29,,,1.12,0.58,0.96,1*07
base::Result<GSAData> ParseGSA(std::string_view s) {
    auto sentence = frame(s, kGSA);
    if (!sentence) return base::fail(sentence.error());
    const auto& f = sentence->Fields;
    GSAData d;
    scanFields(f, "ti____________fff", &d.Mode, &d.FixType, &d.PDOP, &d.HDOP, &d.VDOP);
    for (std::size_t i = 2; i <= 13; ++i) {
        if (!f[i].empty()) d.Satellites.push_back(f[i]);
    }
    return d;
}

// NMEA 4.10 with the signal ID last; satellite 13 is in view but not tracked:
// $GPGSV,3,1,11,02,45,310,47,05,28,061,41,11,63,204,49,13,17,138,,1*69
base::Result<GSVData> ParseGSV(std::string_view s) {
    auto sentence = frame(s, kGSV);
    if (!sentence) return base::fail(sentence.error());
    const auto& f = sentence->Fields;
    GSVData d;
    scanFields(f, "iii", &d.TotalMessages, &d.MessageNumber, &d.SatsInView);
    const std::size_t n = f.size();
    const std::size_t rest = (n - 3) % 4;
    if (rest == 1) d.SignalID = base::trimSpace(f.back());
    for (std::size_t g = 3; g + 3 < n - rest; g += 4) {
        if (f[g].empty()) continue;
        GSVSat sat;
        scanFields(std::span(f).subspan(g, 4), "tiii", &sat.ID, &sat.Elevation, &sat.Azimuth, &sat.SNR);
        if (f[g + 3].empty()) sat.SNR = -1;
        d.Satellites.push_back(std::move(sat));
    }
    return d;
}

// $GNGST,032146.20,0.92,0.012,0.009,47.3,0.010,0.011,0.019*41
base::Result<GSTData> ParseGST(std::string_view s) {
    auto sentence = frame(s, kGST);
    if (!sentence) return base::fail(sentence.error());
    GSTData d;
    scanFields(sentence->Fields, "tfffffff", &d.Time, &d.RMS, &d.SemiMajor, &d.SemiMinor, &d.Orientation,
               &d.LatStdev, &d.LonStdev, &d.AltStdev);
    return d;
}

// $GNZDA,032146.20,17,05,2024,09,00*76
base::Result<ZDAData> ParseZDA(std::string_view s) {
    auto sentence = frame(s, kZDA);
    if (!sentence) return base::fail(sentence.error());
    const auto& f = sentence->Fields;
    ZDAData d;
    scanFields(f, "tiiii", &d.Time, &d.Day, &d.Month, &d.Year, &d.ZoneHours);
    // A checksum tail that was not checked (a "*" with fewer than two characters after
    // it) stays in the last field; it must not spoil the minutes.
    if (f.size() >= 6) {
        const std::string_view minutes = f[5];
        d.ZoneMinutes = atoiOrZero(minutes.substr(0, minutes.find('*')));
    }
    return d;
}

}  // namespace korvane::nmea
