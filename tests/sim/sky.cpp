#include "tests/sim/sky.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "internal/rtcm/test_frame_writer.h"

namespace korvane::sim {

namespace {

struct Sat {
    int prn;  // as the talker numbers it (GLONASS 65-96, QZSS 193-199 in GN numbering is not used here)
    int elevation;
    int azimuth;
    int snr;
    bool used;  // in the fix: the receiver leaves its weakest satellites (below 37 dB-Hz) out
};

// Per constellation: talker, signal id of its GSV sentences, system id of its GSA sentences,
// satellites.
struct Constellation {
    const char* talker;
    const char* signalId;
    int systemId;
    std::vector<Sat> sats;
};

// The sky's place: latitude and longitude (degrees), and the GGA's altitude above sea level and
// geoid separation (metres), whose sum is the height above the ellipsoid.
constexpr double kLat = 35.6812345, kLon = 139.7671234;
constexpr double kAltitude = 40.512, kGeoidSeparation = 39.601;

const std::vector<Constellation>& sky() {
    static const std::vector<Constellation> s = {
        {"GP",
         "1",
         1,
         {{5, 45, 120, 44, true},
          {12, 30, 200, 38, true},
          {25, 62, 300, 47, true},
          {29, 15, 40, 33, false},
          {2, 72, 20, 49, true}}},
        {"GL", "1", 2, {{65, 40, 80, 41, true}, {72, 25, 250, 36, false}, {80, 55, 160, 43, true}}},
        {"GA", "7", 3, {{4, 35, 140, 42, true}, {11, 58, 330, 45, true}, {19, 20, 230, 35, false}}},
        {"GQ", "1", 5, {{2, 70, 180, 46, true}, {3, 48, 110, 42, true}}},
        {"GB", "1", 4, {{19, 33, 60, 39, true}, {23, 50, 280, 44, true}, {37, 12, 190, 31, false}}},
    };
    return s;
}

// Latitude or longitude as NMEA degrees and minutes.
std::string nmeaAngle(double deg, int degreeDigits) {
    const double a = std::fabs(deg);
    const int d = static_cast<int>(a);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*d%010.7f", degreeDigits, d, (a - d) * 60.0);
    return buf;
}

std::string gsvSentences(const Constellation& c, int n) {
    std::string out;
    const int total = static_cast<int>(c.sats.size());
    const int messages = (total + 3) / 4;
    for (int m = 0; m < messages; ++m) {
        std::string body = std::string(c.talker) + "GSV," + std::to_string(messages) + "," +
                           std::to_string(m + 1) + "," + std::to_string(total);
        for (int i = m * 4; i < std::min(total, m * 4 + 4); ++i) {
            const Sat& s = c.sats[static_cast<size_t>(i)];
            // Strengths wander by a few dB-Hz from epoch to epoch.
            const int snr = s.snr + static_cast<int>(std::lround(2.0 * std::sin(0.3 * n + s.prn)));
            char sat[32];
            std::snprintf(sat, sizeof sat, ",%02d,%02d,%03d,%02d", s.prn, s.elevation, s.azimuth, snr);
            body += sat;
        }
        body += std::string(",") + c.signalId;
        out += nmeaSentence(body);
    }
    return out;
}

// The satellites a constellation's fix uses, as GSA sentences: twelve a sentence, so a system using
// more is listed over several in a row, and one using none still says so with an empty list.
std::string gsaSentences(const Constellation& c) {
    std::vector<int> used;
    for (const Sat& s : c.sats)
        if (s.used) used.push_back(s.prn);
    std::string out;
    size_t i = 0;
    do {
        std::string body = "GNGSA,A,3";
        for (size_t slot = 0; slot < 12; ++slot, ++i) {
            char id[8] = "";
            if (i < used.size()) std::snprintf(id, sizeof id, "%02d", used[i]);
            body += std::string(",") + id;
        }
        out += nmeaSentence(body + ",1.21,0.62,1.04," + std::to_string(c.systemId));
    } while (i < used.size());
    return out;
}

int usedCount() {
    int n = 0;
    for (const auto& c : sky())
        n += static_cast<int>(
            std::count_if(c.sats.begin(), c.sats.end(), [](const Sat& s) { return s.used; }));
    return n;
}

// GPS satellites 2, 5 and 25 on signals 2 (L1 C/A) and 15 (L2 CM).
Bytes msm4(int n, std::uint32_t towMs) {
    rtcm::testing::MsmFields m;
    m.type = 1074;
    m.station = 100;
    m.epoch = towMs;
    const int prns[] = {2, 5, 25};
    for (const int prn : prns)
        m.sats.push_back({.id = prn, .roughInt = 70, .extInfo = 0, .roughMod = 512, .roughRate = 0});
    m.signals = {2, 15};
    m.cellMask.assign(6, true);
    const int cnr[] = {48, 41, 43, 37, 46, 40};
    for (int i = 0; i < 6; ++i) {
        m.cells.push_back({.pr = 100,
                           .ph = 200,
                           .lock = 15,
                           .half = false,
                           .cnr = static_cast<std::uint64_t>(cnr[i] + (n + i) % 2),
                           .rate = 0});
    }
    const auto f = rtcm::testing::frame(rtcm::testing::msmWriter(m));
    return Bytes(f.begin(), f.end());
}

}  // namespace

Place skyPlace() { return {kLat, kLon, kAltitude + kGeoidSeparation}; }

std::vector<std::uint16_t> skyOutputs() { return {0xF000, 0xF002, 0xF004, 0xF005, 0xF84A}; }

NmeaClock nmeaClock(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char hms[40], date[40];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d.%02d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000 / 10));
    std::snprintf(date, sizeof date, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
    return {hms, date};
}

Bytes skyEpoch(int n, std::chrono::system_clock::time_point t) {
    const NmeaClock clock = nmeaClock(t);
    const char* hms = clock.hms.c_str();
    const char* date = clock.date.c_str();

    // Fixed most of the time with a wander of a few centimetres, float now and then with decimetres,
    // single once in ten epochs with metres.
    const int quality = n % 10 < 7 ? 4 : n % 10 < 9 ? 5 : 1;
    const double spread = quality == 4 ? 3e-7 : quality == 5 ? 4e-6 : 2e-5;
    const double lat = kLat + 2e-6 * std::sin(0.011 * n) + spread * std::sin(1.7 * n);
    const double lon = kLon + 2e-6 * std::cos(0.013 * n) + spread * std::cos(2.3 * n);

    std::string s;
    char body[256];
    // The fix counts the satellites its GSA sentences list.
    std::snprintf(body, sizeof body, "GNGGA,%s,%s,N,%s,E,%d,%02d,0.62,%.3f,M,%.3f,M,1.0,0042", hms,
                  nmeaAngle(lat, 2).c_str(), nmeaAngle(lon, 3).c_str(), quality, usedCount(), kAltitude,
                  kGeoidSeparation);
    s += nmeaSentence(body);
    for (const auto& c : sky()) s += gsaSentences(c);
    for (const auto& c : sky()) s += gsvSentences(c, n);
    const char mode = quality == 4 ? 'R' : quality == 5 ? 'F' : 'A';
    std::snprintf(body, sizeof body, "GNRMC,%s,A,%s,N,%s,E,0.012,,%s,,,%c,V", hms, nmeaAngle(lat, 2).c_str(),
                  nmeaAngle(lon, 3).c_str(), date, mode);
    s += nmeaSentence(body);
    std::snprintf(body, sizeof body, "PORLOBLS,%s,1,2,3,1.2034,%.2f,-0.85,F", hms,
                  123.4 + 0.05 * std::sin(0.2 * n));
    s += nmeaSentence(body);

    Bytes out(s.begin(), s.end());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const auto tow = static_cast<std::uint32_t>((ms + 18000 - 315964800000LL) % 604800000LL);
    const Bytes frame = msm4(n, tow);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

}  // namespace korvane::sim
