/*
 * Keeps one current position and decides, for each NMEA sentence or NAV-PVT solution, how much of
 * it may change. GGA and the two NAV-PVT rules build a new state and swap it in whole, so a field
 * they do not fill falls back to its default; GST, GSA, RMC and ZDA edit the state in place. The
 * rules take no lock and get their clock as an argument. The App methods parse or receive the
 * input, run the rule under mu, release it, and then publishPosition locks again to copy the state
 * for the event and the panel.
 */
#include "internal/tui/tui_position.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/timefmt.h"
#include "internal/logger/logger.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_event_payload.h"

namespace korvane::tui {
namespace {

constexpr double kKnotsToMetresPerSecond = 0.514444;

// The receiver's date-time of a ZOD solution. A receiver without time sends year 0, which a time
// point in nanoseconds cannot hold: such dates give its minimum or maximum instead of overflowing.
base::SysTime zodUTCTime(const zod::NavPVT& pvt) {
    // Month 0 counts as December of the year before and month 13 as January of the next, so the
    // range check sees the year the date really falls in: year 1679 with month 0 gives 1678 and so
    // the minimum.
    const std::int64_t year = pvt.Year + (pvt.Month == 0 ? -1 : (pvt.Month - 1) / 12);
    // Signed 64-bit nanoseconds around 1970 reach from September 1677 to April 2262. The limits
    // leave a spare year at each end, so an odd day or hour cannot push the result out of range.
    if (year < 1679) return base::SysTime::min();
    if (year > 2260) return base::SysTime::max();
    return base::dateUTC(pvt.Year, pvt.Month, pvt.Day, pvt.Hour, pvt.Min, pvt.Sec, pvt.SubSecNs);
}

bool fresh(const PositionState& pos, PositionClock now) {
    // The comparison is strict: a position accepted exactly 3 s ago is no longer fresh and lets a
    // lower source in.
    return now.mono - pos.AcceptedAt < kSourceFreshness;
}

// Horizontal and vertical accuracy from the last GST, when it carries any deviation at all.
bool accuracyFromGST(const nmea::GSTData& gst, std::optional<double>& hacc, std::optional<double>& vacc) {
    // On false both outputs keep what they held, so callers can set their own values first. One
    // positive deviation is enough to take all three: 0.3, 0 and 0 give 0.3 m horizontal and 0 m
    // vertical.
    if (gst.LatStdev <= 0 && gst.LonStdev <= 0 && gst.AltStdev <= 0) return false;
    // The two axes are combined as a root of squares: 0.3 and 0.4 give 0.5 m.
    hacc = std::sqrt(gst.LatStdev * gst.LatStdev + gst.LonStdev * gst.LonStdev);
    vacc = gst.AltStdev;
    return true;
}

// Only the GGA and GST rules call this. After a NAV-PVT the raw GST fields are therefore 0, even
// when its accuracies were taken from the GST.
void copyGST(PositionState& pos, const nmea::GSTData& gst) {
    pos.GSTRMS = gst.RMS;
    pos.GSTSemiMajor = gst.SemiMajor;
    pos.GSTSemiMinor = gst.SemiMinor;
    pos.GSTOrientation = gst.Orientation;
    pos.GSTLatStdev = gst.LatStdev;
    pos.GSTLonStdev = gst.LonStdev;
    pos.GSTAltStdev = gst.AltStdev;
}

// A NAV-PVT's own accuracies, replaced by the GST's when the receiver left either unset.
void navAccuracy(double hAcc, double vAcc, const nmea::GSTData& lastGst, PositionState& pos) {
    // Set before the GST is tried, since a GST without deviations changes nothing and the
    // receiver's values then stand.
    pos.HAcc = hAcc;
    pos.VAcc = vAcc;
    // The two are replaced as a pair, so they come from one source: HAcc 0 and VAcc 0.03 with a
    // GST of 0.3, 0.4 and 0.5 become 0.5 and 0.5.
    if (hAcc <= 0 || vAcc <= 0) accuracyFromGST(lastGst, pos.HAcc, pos.VAcc);
}

std::string trimSpace(std::string_view s) {
    const auto* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    // Text of nothing but whitespace ends here; substr with npos as its start would throw.
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

std::string ggaQualityName(int quality) {
    switch (quality) {
        case 0:
            return "Invalid";
        case 1:
            return "Single";
        case 2:
            return "DGPS";
        case 3:
            return "PPP";
        case 4:
            return "RTK Fixed";
        case 5:
            return "RTK Float";
        case 6:
            return "Dead Reckoning";
        default:
            return fmt::format("Q={}", quality);
    }
}

std::string ubxTimeText(const ubx::NavPVT& pvt) {
    // Only the milliseconds within the second are used, so the whole-second offset between GPS
    // time and UTC does not matter. 949 gives 999 / 100 = 9; 950 gives 10, which is carried below.
    std::int64_t tenths = (pvt.ITOW % 1000 + 50) / 100;
    std::int64_t s = std::int64_t{pvt.Hour} * 3600 + std::int64_t{pvt.Min} * 60 + pvt.Sec;
    if (tenths == 10) {
        s += 1;
        tenths = 0;
    }
    // The hour wraps because the carry can pass midnight: 23:59:59 with 960 ms becomes 86400 s and
    // prints as 000000.0.
    return fmt::format("{:02}{:02}{:02}.{}", (s / 3600) % 24, (s % 3600) / 60, s % 60, tenths);
}

// NMEA ranks first, so there is no freshness check and no refusal.
void applyGGA(PositionState& pos, const nmea::GGAData& gga, const nmea::GSTData& lastGst, PositionClock now) {
    PositionState next;
    next.Lat = gga.Latitude;
    next.Lon = gga.Longitude;
    // The geoid separation turns height above sea level into height above the ellipsoid: 40.0 +
    // 36.5 = 76.5 m.
    next.Alt = gga.Altitude + gga.GeoidSep;
    next.MSL = gga.Altitude;
    next.GeoidSep = gga.GeoidSep;
    next.Quality = ggaQualityName(gga.Quality);
    next.Satellites = gga.NumSats;
    next.Time = now.wall;
    next.AcceptedAt = now.mono;
    next.Source = "NMEA";
    next.Age = gga.DGPSAge;
    next.StationID = gga.DGPSStaID;
    next.TimeUTC = gga.Time;
    // A GGA has a time of day but no date, so the last known date is carried over.
    next.DateStr = pos.DateStr;
    // The u-blox time text has tenths the GGA may lack; it stays until an RMC brings a new one.
    if (pos.Source == "UBX" && !pos.TimeUTC.empty()) next.TimeUTC = pos.TimeUTC;
    // A GGA has no speed or course: those an RMC of the same epoch already gave stay, or an NMEA
    // receiver that sends RMC before GGA would always show standing still.
    if (pos.Source == "NMEA" && pos.TimeUTC == gga.Time) {
        next.GSpeed = pos.GSpeed;
        next.HeadMot = pos.HeadMot;
    }
    accuracyFromGST(lastGst, next.HAcc, next.VAcc);
    copyGST(next, lastGst);
    // Must come last, because the lines above still read the old date, time text and motion from
    // pos.
    pos = std::move(next);
}

// Unlike the GGA rule, this writes the accuracies even when every deviation is 0. Source and
// AcceptedAt stay, so a GST does not prolong the hold of the current source.
void applyGST(PositionState& pos, const nmea::GSTData& gst) {
    pos.HAcc = std::sqrt(gst.LatStdev * gst.LatStdev + gst.LonStdev * gst.LonStdev);
    pos.VAcc = gst.AltStdev;
    copyGST(pos, gst);
}

void applyGSA(PositionState& pos, const nmea::GSAData& gsa) { pos.PDOP = gsa.PDOP; }

bool applyRMC(PositionState& pos, const nmea::RMCData& rmc, PositionClock now) {
    if (rmc.Status != "A" || rmc.Date.empty()) return false;
    // Source and time are saved before the new time is stored; compared afterwards, the time would
    // always match.
    const std::string prevSource = pos.Source;
    const std::string prevTime = pos.TimeUTC;
    // Latitude and longitude both 0 stand for "no position yet", here and in the panel text.
    const bool prevUnset = pos.Lat == 0 && pos.Lon == 0;
    pos.DateStr = rmc.Date;
    pos.TimeUTC = rmc.Time;
    const bool sameEpoch = prevSource == "NMEA" && prevTime == rmc.Time;
    // A GGA of the same epoch keeps its position unless it was 0/0. An RMC that is itself at 0/0
    // brings only its date and time.
    const bool takeOver = (!sameEpoch || prevUnset) && (rmc.Latitude != 0 || rmc.Longitude != 0);
    if (takeOver) {
        pos.Lat = rmc.Latitude;
        pos.Lon = rmc.Longitude;
        if (!trimSpace(rmc.Quality).empty()) pos.Quality = rmc.Quality;
        pos.Time = now.wall;
        pos.AcceptedAt = now.mono;
        pos.Source = "NMEA";
    }
    // The GGA of this epoch gave the position but no motion: speed and course are the RMC's in
    // either order of the two sentences.
    if (takeOver || sameEpoch) {
        // 10 knots become 5.14444 m/s, the unit NMEA positions keep.
        pos.GSpeed = rmc.SpeedKnots * kKnotsToMetresPerSecond;
        pos.HeadMot = rmc.Course;
    }
    return true;
}

bool applyZDA(PositionState& pos, const nmea::ZDAData& zda) {
    if (zda.Year <= 0) return false;
    pos.DateStr = fmt::format("{:04}{:02}{:02}", zda.Year, zda.Month, zda.Day);
    // Fills a gap only, for instance after a ZOD solution, whose rule sets no time text.
    if (pos.TimeUTC.empty()) pos.TimeUTC = zda.Time;
    return true;
}

bool applyUBXNavPVT(PositionState& pos, const ubx::NavPVT& pvt, const nmea::GSTData& lastGst,
                    PositionClock now) {
    // Checked before anything is written, so a refused solution leaves the state and its age
    // alone. An earlier UBX or ZOD position never blocks this one.
    if (pos.Source == "NMEA" && fresh(pos, now)) return false;
    const auto t = pvt.UTCTime();
    PositionState next;
    next.Lat = pvt.Lat;
    next.Lon = pvt.Lon;
    next.Alt = pvt.HMSL;
    next.Quality = pvt.QualityName();
    next.Satellites = pvt.NumSV;
    next.Time = t;
    next.AcceptedAt = now.mono;
    next.Source = "UBX";
    navAccuracy(pvt.HAcc, pvt.VAcc, lastGst, next);
    // Scaled to the mm/s kept for this source: 1.5 becomes 1500.
    next.GSpeed = 1000 * pvt.GSpeed;
    next.HeadMot = pvt.HeadMot;
    next.PDOP = pvt.PDOP;
    next.TimeUTC = ubxTimeText(pvt);
    // The date text comes from the same time point as Time, so the two agree. floor rounds down
    // for times before 1970 too, where a plain cast would land on the following day.
    const auto days = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{days};
    next.DateStr = fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                               static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    pos = std::move(next);
    return true;
}

// Ranks last, so a fresh position of either other source keeps it out. The date and time texts
// stay empty; the receiver's time is held in Time alone.
bool applyZODNavPVT(PositionState& pos, const zod::NavPVT& pvt, const nmea::GSTData& lastGst,
                    PositionClock now) {
    if ((pos.Source == "NMEA" || pos.Source == "UBX") && fresh(pos, now)) return false;
    PositionState next;
    next.Lat = pvt.Lat;
    next.Lon = pvt.Lon;
    next.Alt = pvt.HMSL;
    next.Quality = pvt.FixTypeName();
    next.Satellites = pvt.NumSV;
    next.Time = zodUTCTime(pvt);
    next.AcceptedAt = now.mono;
    next.Source = "ZOD";
    navAccuracy(pvt.HAcc, pvt.VAcc, lastGst, next);
    // Already in mm/s as decoded, so it is not scaled as the u-blox speed is.
    next.GSpeed = pvt.GSpeed;
    next.HeadMot = pvt.HeadMot;
    next.PDOP = pvt.PDOP;
    pos = std::move(next);
    return true;
}

// Uses the same member list as the published event, so the two cannot drift apart.
nlohmann::json positionPayload(const PositionState& pos) {
    return payloadTree([&](auto& m) { positionMembers(m, pos); });
}

std::string positionPanelText(const PositionState& pos) {
    if (pos.Lat == 0 && pos.Lon == 0) return " Waiting for data...";
    const auto metres = [](const std::optional<double>& v) {
        return v ? fmt::format("{:.3f} m", *v) : std::string("-");
    };
    return fmt::format(
        " Source: {}  Quality: {}  Sats: {}\n Lat: {:.8f}  Lon: {:.8f}\n Alt: {:.3f} m  HAcc: {}  "
        "VAcc: {}\n"
        " UTC: {} {}",
        pos.Source, pos.Quality, pos.Satellites, pos.Lat, pos.Lon, pos.Alt, metres(pos.HAcc),
        metres(pos.VAcc), pos.DateStr, pos.TimeUTC);
}

std::string pppPanelText(const PositionState& pos, const PppPanelClock& clock) {
    using std::chrono::seconds;
    const auto whole = [](std::chrono::nanoseconds d) {
        // Negative spans are shown as zero: the wall clock may be set back, and the convergence
        // time may run out while LatRMS is still below 0.
        return base::formatDuration(
            std::chrono::duration_cast<seconds>(std::max(d, std::chrono::nanoseconds(0))));
    };
    std::string text = fmt::format(
        " Source: {}  Quality: {}  Sats: {}\n Lat: {:.8f}  Lon: {:.8f}  Alt: {:.3f} m\n Week: {}  TOW: "
        "{:.3f}  "
        "Session: {}\n",
        pos.Source, pos.Quality, pos.Satellites, pos.Lat, pos.Lon, pos.Alt, pos.Week, pos.TOW,
        whole(clock.now - clock.sessionStart));
    if (pos.LatRMS < 0) {
        // A session begun 10 minutes ago with 30 minutes of convergence has 20 left.
        text +=
            fmt::format(" Converging: {} left", whole(clock.sessionStart + clock.convergence - clock.now));
    } else {
        // Fractional minutes, so a window of 90 s prints as 1.5.
        const double minutes = std::chrono::duration<double, std::ratio<60>>(clock.window).count();
        text += fmt::format(" LatRMS: {:.3f} m  LonRMS: {:.3f} m  (last {:g} min)", pos.LatRMS, pos.LonRMS,
                            minutes);
    }
    return text;
}

// ---- the App's side: the rules under mu, then the position.update ----

std::optional<PositionPanelState> App::handleNMEAPosition(std::string_view type, std::string_view sentence) {
    const auto now = PositionClock::now();
    bool publish = false;
    if (type == "GGA") {
        auto gga = nmea::ParseGGA(sentence);
        if (!gga) return {};
        std::lock_guard lock(mu);
        position_.lastGga = *gga;
        applyGGA(position_.current, *gga, position_.lastGst, now);
        publish = true;
    } else if (type == "GST") {
        auto gst = nmea::ParseGST(sentence);
        if (!gst) return {};
        std::lock_guard lock(mu);
        // Kept apart from the current position because a GGA starts from an empty state and takes
        // its accuracies from here.
        position_.lastGst = *gst;
        applyGST(position_.current, *gst);
        publish = true;
    } else if (type == "GSA") {
        auto gsa = nmea::ParseGSA(sentence);
        if (!gsa) return {};
        std::lock_guard lock(mu);
        applyGSA(position_.current, *gsa);
        publish = true;
    } else if (type == "RMC") {
        auto rmc = nmea::ParseRMC(sentence);
        if (!rmc) return {};
        std::lock_guard lock(mu);
        publish = applyRMC(position_.current, *rmc, now);
    } else if (type == "ZDA") {
        auto zda = nmea::ParseZDA(sentence);
        if (!zda) return {};
        std::lock_guard lock(mu);
        applyZDA(position_.current, *zda);  // the date is kept for the next update; a ZDA publishes nothing
    }
    if (!publish) return std::nullopt;
    // Each branch has released mu by now; publishPosition takes it itself.
    return publishPosition();
}

void App::applyUBXPosition(const ubx::NavPVT& pvt) {
    const auto now = PositionClock::now();
    {
        // The inner block ends the lock before the display update, which locks mu again through
        // publishPosition.
        std::lock_guard lock(mu);
        if (!applyUBXNavPVT(position_.current, pvt, position_.lastGst, now)) return;
    }
    updatePositionDisplay();
}

// The result tells the caller whether the solution became the current position.
bool App::applyZODPosition(const zod::NavPVT& pvt) {
    const auto now = PositionClock::now();
    {
        std::lock_guard lock(mu);
        if (!applyZODNavPVT(position_.current, pvt, position_.lastGst, now)) return false;
    }
    updatePositionDisplay();
    return true;
}

// Takes no lock, so the caller must hold mu. With the source empty again, the next solution of any
// rank is accepted at once, and clearing the GST keeps old accuracies out of it.
void App::forgetPositionLocked() {
    position_.current = PositionState{};
    position_.lastGga = nmea::GGAData{};
    position_.lastGst = nmea::GSTData{};
}

void App::updatePositionDisplay() {
    // publishPosition runs here, on the calling thread, while the capture is built; only the
    // formatting waits in the queue, working on its own copy of the state.
    queueUpdate([this, panel = publishPosition()] {
        // The view does not exist until setupPositionPanel has run; the event has been published
        // all the same.
        if (!view_.positionView) return;
        view_.positionView->setText(positionPanelText(panel));
        if (view_.positionPanel) view_.positionPanel->setTitle(positionPanelTitle());
    });
}

PositionPanelState App::publishPosition() {
    PositionPanelState s;
    {
        // State and session times are copied under one lock so that they belong together; the
        // payload is then built from the copy without holding it.
        std::lock_guard lock(mu);
        s.pos = position_.current;
        s.clock = {link_.sessionStartTime, link_.rmsConvergenceTime, link_.rmsCalculationWindow,
                   std::chrono::system_clock::now()};
    }
    publishPayloadEvent("position.update",
                        describedPayload([&](auto& m) { positionMembers(m, s.pos); }, 640, s.pos.Source));
    // Read on the loop by whichever refresh applies the text; the newest publisher's choice wins, as
    // its text does.
    position_.panelPpp = s.pos.Source == "PPP";
    return s;
}

std::string positionPanelText(const PositionPanelState& s) {
    return s.pos.Source == "PPP" ? pppPanelText(s.pos, s.clock) : positionPanelText(s.pos);
}

std::shared_ptr<termui::Flex> App::setupPositionPanel() {
    view_.positionView = std::make_shared<termui::TextView>();
    view_.positionView->setDynamicColors(false);
    view_.positionView->setText(" Waiting for NMEA data...");
    auto panel = std::make_shared<termui::Flex>(termui::Flex::Direction::Rows);
    panel->addItem(view_.positionView, 0, 1, false);
    panel->setBorder(true);
    panel->setTitle(std::string(kPositionTitle));
    // Kept so that later updates can change the title along with the text.
    view_.positionPanel = panel;
    return panel;
}

}  // namespace korvane::tui
