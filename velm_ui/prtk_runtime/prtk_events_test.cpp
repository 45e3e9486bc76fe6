// The result payloads as they leave for the core: exact lines for the edge cases, every one
// through the bridge's own encoder and decoder and the core's real check, and the conversion of
// GPS week and time of week to UTC against dates worked out by hand.
#include "velm_ui/prtk_runtime/prtk_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/tui/tui_prtk.h"
#include "internal/uibridge/records.h"

namespace korvane::prtk_runtime {
namespace {

using clas::rtk::Satellite;
using clas::rtk::Signal;
using clas::rtk::Status;
using nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The payload as the bridge line carries it (keys in byte order, the program's number forms).
std::string line(const Payload& p) {
    auto text = uibridge::encodeCommandLine(uibridge::Command{"", "x", p});
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    if (!text) return {};
    // {"action":"x","payload":<payload>}\n
    const std::string prefix = R"({"action":"x","payload":)";
    return text->substr(prefix.size(), text->size() - prefix.size() - 2);
}

// What the core makes of the payload after the trip over the bridge.
base::Status coreCheck(std::string_view type, const Payload& p) {
    uibridge::Command c{"7", "prtk_publish", {{"event_type", std::string(type)}, {"event_payload", p}}};
    auto text = uibridge::encodeCommandLine(c);
    if (!text) return base::fail(text.error());
    auto back = uibridge::decodeCommand(std::string_view(*text).substr(0, text->size() - 1));
    if (!back) return base::fail(back.error());
    auto ev = tui::validatePrtkPublishCommand(back->ID, back->Action, json(back->Payload));
    if (!ev) return base::fail(ev.error());
    return {};
}

Status floatSolution() {
    Status s;
    s.Running = true;
    s.State = 2;
    s.Epochs = 12;
    s.Sols = 7;
    s.SolStat = 2;
    s.SolNs = 9;
    s.SolNobs = 18;
    s.SolRatio = 0;
    s.SolAge = 1.1f;
    s.Week = 2300;
    s.Tow = 345600.5;
    s.RR = {-3961904.9, 3348993.8, 3698211.7};
    s.LLH = {35.5, 139.25, 52.125};
    s.Hacc = 0.02;
    s.Vacc = kNaN;
    s.Pdop = 1.5;
    s.Speed = 3;
    s.Head = 90;
    return s;
}

TEST(PrtkEvents, ValidPositionGolden) {
    const Payload p = prtkPositionPayload(floatSolution());
    EXPECT_EQ(
        line(p),
        R"({"age":1.100000023841858,"alt":52.125,"date":"20240207","hacc":0.02,"head":null,"lat":35.5,)"
        R"("lon":139.25,"observations":18,"pdop":null,"quality":"FLOAT","ratio":0,"satellites":9,)"
        R"("schema_version":1,"sequence":7,"solution_state":2,"source":"prtk","speed":null,)"
        R"("station_id":"","time_utc":"235942.500","tow":345600.5,"vacc":null,"valid":true,"week":2300})");
    EXPECT_TRUE(coreCheck("position.update", p));
}

TEST(PrtkEvents, PositionEdgeCases) {
    // A solution without a position, or without a status, is the invalid form.
    Status zeroPos = floatSolution();
    zeroPos.SolStat = 1;
    zeroPos.RR = {0, 0, 0};
    EXPECT_EQ(line(prtkPositionPayload(zeroPos)),
              R"({"observations":18,"quality":"NONE","satellites":0,"schema_version":1,"sequence":7,)"
              R"("solution_state":0,"source":"prtk","valid":false})");
    Status noStat = floatSolution();
    noStat.SolStat = 0;
    EXPECT_EQ(prtkPositionPayload(noStat)["valid"], false);

    // Refused week or time of week: no UTC texts, week and tow kept.
    for (auto [week, tow] : std::initializer_list<std::pair<std::int64_t, double>>{
             {10001, 0}, {2300, 604800}, {2300, -1}, {2300, kNaN}}) {
        Status s = floatSolution();
        s.Week = week;
        s.Tow = tow;
        Payload p = prtkPositionPayload(s);
        EXPECT_FALSE(p.contains("time_utc")) << week << " " << tow;
        EXPECT_FALSE(p.contains("date"));
        EXPECT_EQ(p["week"], week);
        if (std::isfinite(tow)) {
            EXPECT_EQ(p["tow"], tow);
            EXPECT_TRUE(coreCheck("position.update", p)) << week << " " << tow;
        }
    }

    // Accuracies: not finite or not above 0 are null; age and ratio only when not finite.
    Status s = floatSolution();
    s.Hacc = 0;
    s.Vacc = -1;
    s.SolAge = std::numeric_limits<float>::infinity();
    s.SolRatio = std::numeric_limits<float>::quiet_NaN();
    Payload p = prtkPositionPayload(s);
    EXPECT_TRUE(p["hacc"].is_null());
    EXPECT_TRUE(p["vacc"].is_null());
    EXPECT_TRUE(p["age"].is_null());
    EXPECT_TRUE(p["ratio"].is_null());
    s.Hacc = kInf;
    s.SolAge = 0;
    s.SolRatio = 999.9f;
    p = prtkPositionPayload(s);
    EXPECT_TRUE(p["hacc"].is_null());
    EXPECT_EQ(line({{"a", p["age"]}, {"r", p["ratio"]}}), R"({"a":0,"r":999.9000244140625})");
    EXPECT_TRUE(coreCheck("position.update", p));

    // Every quality the engine gives passes the core.
    for (int q = 1; q <= 7; ++q) {
        Status v = floatSolution();
        v.SolStat = q;
        EXPECT_TRUE(coreCheck("position.update", prtkPositionPayload(v))) << q;
    }
}

TEST(PrtkEvents, StatusAndErrorGolden) {
    const Payload stopped = prtkStatusPayload(Status{});
    EXPECT_EQ(line(stopped),
              R"({"corr_bytes":0,"epochs":0,"error":"","last_solution_age":null,"message":"PRTK stopped",)"
              R"("rov_bytes":0,"schema_version":1,"solutions":0,"source":"prtk","state":"stopped"})");
    EXPECT_TRUE(coreCheck("prtk.status", stopped));

    Status s = floatSolution();
    s.State = 4;
    s.RovBytes = 4294967295u;
    s.CorrBytes = 1024;
    const Payload waiting = prtkStatusPayload(s);
    EXPECT_EQ(waiting.at("message"), "PRTK waiting correction");
    EXPECT_EQ(waiting.at("state"), "waiting_correction");
    EXPECT_EQ(line({{"a", waiting.at("last_solution_age")}, {"r", waiting.at("rov_bytes")}}),
              R"({"a":1.100000023841858,"r":4294967295})");
    EXPECT_TRUE(coreCheck("prtk.status", waiting));
    s.SolStat = 0;
    EXPECT_TRUE(prtkStatusPayload(s)["last_solution_age"].is_null());
    s.SolStat = 5;
    s.SolAge = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(prtkStatusPayload(s)["last_solution_age"].is_null());
    // The engine's note on a missing solution of its mode goes with the state into the message.
    Status waits;
    waits.State = 2;
    waits.Note = "no VRS-RTK solution: the rover is moving; the virtual base waits for it to stand still";
    EXPECT_EQ(prtkStatusPayload(waits).at("message"),
              "PRTK running: no VRS-RTK solution: the rover is moving; the virtual base waits for it to "
              "stand still");
    EXPECT_TRUE(coreCheck("prtk.status", prtkStatusPayload(waits)));
    for (int state = 0; state <= 5; ++state) {
        Status each;
        each.State = state;
        EXPECT_TRUE(coreCheck("prtk.status", prtkStatusPayload(each))) << state;
    }

    const Payload err = prtkErrorPayload("rtk_start failed");
    EXPECT_EQ(line(err), R"({"error":"rtk_start failed","message":"PRTK error: rtk_start failed",)"
                         R"("schema_version":1,"source":"prtk","state":"error"})");
    EXPECT_TRUE(coreCheck("prtk.status", err));
    // A text that is not UTF-8 still makes a valid line.
    const Payload odd = prtkErrorPayload("bad \xff byte <&>");
    EXPECT_EQ(line({{"e", odd.at("error")}}), R"({"e":"bad \ufffd byte \u003c\u0026\u003e"})");
    EXPECT_TRUE(coreCheck("prtk.status", odd));
}

Satellite sat(std::string id, double el, double az, std::vector<Signal> sigs) {
    Satellite s;
    s.ID = id;
    s.System = id.substr(0, 1);
    s.PRN = std::stoi(id.substr(1));
    s.Elevation = el;
    s.Azimuth = az;
    s.Used = true;
    s.Signals = std::move(sigs);
    return s;
}

TEST(PrtkEvents, SatelliteGoldenAndFilters) {
    Status s = floatSolution();
    const std::vector<Satellite> sats = {
        sat("G05", 45.5, 120.25, {{"1C", "L1", 44.25, true}, {"2L", "L2", 0, false}, {"5Q", "", 40, false}}),
        sat("E11", 0, 0, {{"1C", "E1", 38, false}}),
        sat("J02", 0, 12.5, {{"1C", "L1", 41, true}}),
        sat("G07", 30, 40, {{"1C", "L1", 0, true}}),     // SNR 0: nothing to show
        sat("G08", 30, 40, {{"1C", "", 40, true}}),      // empty band
        sat("G09", 30, 40, {{"1C", "L1", kNaN, true}}),  // not finite
        sat("G10", 30, 40, {}),
    };
    const Payload p = prtkSatellitePayload(sats, s);
    EXPECT_EQ(line(p), R"({"complete":true,"satellites":[)"
                       R"({"azimuth":120.25,"elevation":45.5,"id":"G05","prn":5,"signals":[)"
                       R"({"band":"L1","code":"1C","snr":44.25,"used":true}],"system":"G","used":true},)"
                       R"({"azimuth":null,"elevation":null,"id":"E11","prn":11,"signals":[)"
                       R"({"band":"E1","code":"1C","snr":38,"used":false}],"system":"E","used":true},)"
                       R"({"azimuth":12.5,"elevation":0,"id":"J02","prn":2,"signals":[)"
                       R"({"band":"L1","code":"1C","snr":41,"used":true}],"system":"J","used":true}],)"
                       R"("schema_version":1,"sequence":12,"source":"prtk","tow":345600.5,"week":2300})");
    EXPECT_TRUE(coreCheck("satellite.update", p));

    s.Week = 0;
    const Payload none = prtkSatellitePayload({}, s);
    EXPECT_FALSE(none.contains("week"));
    EXPECT_FALSE(none.contains("tow"));
    EXPECT_EQ(none.at("satellites"), json::array());
    EXPECT_TRUE(coreCheck("satellite.update", none));

    // The core refuses a signal of 100 dB-Hz or more, and with it the whole update.
    auto refused =
        coreCheck("satellite.update", prtkSatellitePayload({sat("G05", 1, 1, {{"1C", "L1", 100, true}})}, s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "satellite.update signal fields are invalid");
}

// The largest table the engine can give stays well inside one 64 KiB bridge line, even with texts
// that the encoder must escape.
TEST(PrtkEvents, FullTableFitsABridgeLine) {
    std::vector<Satellite> sats;
    for (int i = 1; i <= 81; ++i) {
        Satellite s = sat("G01", -0.123456789012345, 359.123456789012345,
                          {{"\x01\xfe\x02", "\xff\xfe\xfd\xfc\xfb\xfa\xf9", 99.123456789012345, false},
                           {"\x01\xfe\x02", "\xff\xfe\xfd\xfc\xfb\xfa\xf9", 99.123456789012345, false},
                           {"\x01\xfe\x02", "\xff\xfe\xfd\xfc\xfb\xfa\xf9", 99.123456789012345, false}});
        s.ID = "\xff\xfe\xfd\xfc";
        s.System = "\x01";
        s.PRN = -2147483647 - 1;
        sats.push_back(s);
    }
    Status st = floatSolution();
    st.Epochs = std::numeric_limits<std::uint32_t>::max();
    st.Tow = 604799.123456789012345;
    uibridge::Command c{
        "18446744073709551615",
        "prtk_publish",
        {{"event_type", "satellite.update"}, {"event_payload", prtkSatellitePayload(sats, st)}}};
    auto text = uibridge::encodeCommandLine(c);
    ASSERT_TRUE(text);
    EXPECT_LT(text->size(), 65536u);
}

TEST(PrtkEvents, ResetPair) {
    std::vector<std::pair<std::string, std::string>> got;
    emitPrtkReset([&](std::string_view t, const Payload& p) { got.emplace_back(std::string(t), line(p)); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "position.update");
    EXPECT_EQ(got[0].second, R"({"quality":"NONE","satellites":0,"schema_version":1,"sequence":0,)"
                             R"("solution_state":0,"source":"prtk","valid":false})");
    EXPECT_EQ(got[1].first, "satellite.update");
    EXPECT_EQ(got[1].second,
              R"({"complete":true,"satellites":[],"schema_version":1,"sequence":0,"source":"prtk"})");
    EXPECT_TRUE(coreCheck("position.update", json::parse(got[0].second).get<Payload>()));
    EXPECT_TRUE(coreCheck("satellite.update", json::parse(got[1].second).get<Payload>()));
    emitPrtkReset(nullptr);  // nothing to call
}

TEST(PrtkEvents, GpsWeekTowToUTC) {
    struct Case {
        std::int64_t week;
        double tow;
        const char* date;  // empty: refused
        const char* time;
    };
    const Case cases[] = {
        {1930, 18.0, "20170101", "000000.000"},         // 2017-01-01 00:00:18 GPS: already offset 18
        {1930, 17.5, "20170101", "000000.500"},         // half a second earlier: still offset 17
        {2305, 0.0, "20240309", "235942.000"},          // a 2024 week start
        {77, 259200.5, "19810701", "000000.500"},       // before 1981-07-01 00:00:01 GPS: offset 0
        {77, 259201.0, "19810701", "000000.000"},       // at it: offset 1
        {0, 0.0, "19800106", "000000.000"},             // the GPS epoch
        {2300, 345600.9996, "20240207", "235942.999"},  // truncated, not rounded
        {10000, 0.0, "21710831", "235942.000"},         // the last week accepted
        {10001, 0.0, "", ""},
        {2300, 604800.0, "", ""},
        {2300, -0.001, "", ""},
        {-1, 0.0, "", ""},
        {2300, kNaN, "", ""},
        {2300, kInf, "", ""},
    };
    for (const Case& c : cases) {
        auto utc = gpsWeekTowUTC(c.week, c.tow);
        if (std::string(c.date).empty()) {
            EXPECT_FALSE(utc) << c.week << " " << c.tow;
            continue;
        }
        ASSERT_TRUE(utc) << c.week << " " << c.tow;
        EXPECT_EQ(utcDateText(*utc), c.date) << c.week << " " << c.tow;
        EXPECT_EQ(utcTimeOfDayText(*utc), c.time) << c.week << " " << c.tow;
    }
}

}  // namespace
}  // namespace korvane::prtk_runtime
