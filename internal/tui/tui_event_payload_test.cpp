// The busiest events are written straight into the bridge's line; an event sink gets them as trees.
// Both must be one payload: the line must be, byte for byte, what the bridge writes for the tree.
#include "internal/tui/tui_event_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "internal/base/json.h"
#include "internal/rtcm/test_frame_writer.h"
#include "internal/tui/tui_payloads.h"
#include "internal/tui/tui_position.h"
#include "internal/tui/tui_read_test_support.h"
#include "internal/uibridge/records.h"
#include "internal/uibridge/startup.h"
#include "internal/uibridge/test_peer.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using readtest::Bytes;

// The line the bridge writes for the payload as a tree, and the one written straight from the
// description, stamped alike.
template <class Describe>
std::pair<std::string, std::string> bothLines(const Describe& describe) {
    const auto now = std::chrono::system_clock::now();
    const auto payload = describedPayload(describe);
    const nlohmann::json tree = payload.tree();
    auto fromTree = uibridge::encodeEventLine("e", tree.template get_ref<const uibridge::PayloadMap&>(), now);
    auto direct = uibridge::encodeEventLine("e", payload, now);
    return {fromTree ? *fromTree : "error: " + fromTree.error().message(),
            direct ? *direct : "error: " + direct.error().message()};
}

TEST(EventPayload, PositionWithAwkwardValuesIsWrittenAsItsTree) {
    struct Case {
        const char* name;
        std::function<void(PositionState&)> set;
    };
    const std::vector<Case> cases = {
        {"empty", [](PositionState&) {}},
        {"typical",
         [](PositionState& p) {
             p.Lat = 35.689487666666666;
             p.Lon = 139.69170633333334;
             p.Alt = 38.9;
             p.Quality = "RTK Fixed";
             p.Satellites = 28;
             p.Source = "NMEA";
             p.Age = 1.2;
             p.StationID = "0012";
             p.TimeUTC = "032146.20";
             p.DateStr = "170524";
         }},
        // Integral floats, exponents both ways, the largest and smallest magnitudes.
        {"numbers",
         [](PositionState& p) {
             p.Alt = 35;
             p.HAcc = 1e-7;
             p.VAcc = 1.5e21;
             p.GSpeed = -0.000001;
             p.PDOP = std::numeric_limits<double>::max();
             p.GSTRMS = std::numeric_limits<double>::denorm_min();
             p.HeadMot = 12345678901234567890.0;
         }},
        // Texts that need escaping: HTML characters, controls, invalid UTF-8, U+2028.
        {"texts",
         [](PositionState& p) {
             p.Source = "<b>&\"x\"</b>";
             p.StationID = std::string("a\x01\n\t\\", 5);
             p.TimeUTC = "\xff\xfe bad";
             p.DateStr = "line\xe2\x80\xa8sep";
         }},
    };
    for (const auto& c : cases) {
        PositionState pos;
        c.set(pos);
        const auto [tree, direct] = bothLines([&](auto& m) { positionMembers(m, pos); });
        EXPECT_EQ(direct, tree) << c.name;
    }
}

TEST(EventPayload, ValuesWithoutJSONFormFailBothWays) {
    PositionState pos;
    pos.Lat = std::nan("");
    const auto [tree, direct] = bothLines([&](auto& m) { positionMembers(m, pos); });
    EXPECT_EQ(tree, "error: json: unsupported value: NaN");
    EXPECT_EQ(direct, tree);
}

TEST(EventPayload, EmptyArraysAndSamplesAreWrittenAsTheirTrees) {
    nmea::GSVData gsv;
    gsv.TotalMessages = 3;
    gsv.MessageNumber = 2;
    gsv.SatsInView = 9;
    auto [tree, direct] = bothLines([&](auto& m) { gsvMembers(m, gsv, "GP"); });
    EXPECT_EQ(direct, tree);
    gsv.Satellites = {{.ID = "03", .Elevation = 7, .Azimuth = 344, .SNR = 20},
                      {.ID = "G4", .Elevation = 1, .Azimuth = 2, .SNR = 19},
                      {.ID = "<&>", .Elevation = -1, .Azimuth = 359, .SNR = 99}};
    std::tie(tree, direct) = bothLines([&](auto& m) { gsvMembers(m, gsv, "GB"); });
    EXPECT_EQ(direct, tree);
    const DeviceSNRPayload snr{
        .rtcmType = 1077, .samples = {{"GP", 3, "2", 45}, {"GP", 3, "F", 47}}, .satsInView = 1};
    std::tie(tree, direct) = bothLines([&](auto& m) { snr.members(m); });
    EXPECT_EQ(direct, tree);
}

// The receiver bytes of a capture: what follows its leading '#' comment lines.
Bytes captureBytes(const std::string& name) {
    const std::string all = readtest::readText(std::filesystem::path(KORVANE_SOURCE_DIR) /
                                               "internal/tui/testdata/captures" / name);
    std::size_t at = 0;
    while (at < all.size() && all[at] == '#') {
        const auto lf = all.find('\n', at);
        at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
}

// Observation frames the captures lack: MSM7 of GPS and MSM4 of BeiDou, strong and weak signals.
Bytes msmFrames() {
    Bytes out;
    for (int type : {1077, 1124}) {
        rtcm::testing::MsmFields m;
        m.type = type;
        for (int s = 1; s <= 6; ++s) m.sats.push_back({.id = s * 3});
        m.signals = {2, 15};
        m.cellMask.assign(12, true);
        for (int c = 0; c < 12; ++c)
            m.cells.push_back({.cnr = static_cast<std::uint64_t>((type == 1077 ? 16 : 1) * (15 + 3 * c))});
        const Bytes f = sim::rtcmFrame(rtcm::testing::msmWriter(m).bytes());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

bool hot(std::string_view type) {
    return type == "stream.raw" || type == "stream.line" || type == "gsv.update" || type == "position.update";
}

// Real receivers' output through the real read loop, with a bridge client and a sink: every
// position, signal, line and raw event reaches the client as the bridge's encoding of the tree the
// sink got, in the same order.
TEST(EventPayloadIntegration, RealCapturesReachTheClientAsTheSinksTreesEncoded) {
    const std::string token = "event-payload-token-0123456789abcdef";
    ::setenv(uibridge::kTokenVariable, token.c_str(), 1);
    // The core names its bridge address only on its standard output: the test chooses a free port.
    std::string addr;
    {
        readtest::TcpLink probe;
        addr = probe.address();
    }
    ::setenv(uibridge::kAddrVariable, addr.c_str(), 1);
    readtest::Core core;
    ::unsetenv(uibridge::kAddrVariable);
    ASSERT_FALSE(core.app->bridgeStartError()) << core.app->bridgeStartError()->message();
    auto peer = uibridge::testing::TestPeer::dial(addr);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->authenticate(token)["payload"].value("authenticated", false));

    std::mutex mu;
    std::vector<std::string> wire;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load() && !peer->eof()) {
            if (auto l = peer->line(50ms)) {
                std::lock_guard lock(mu);
                wire.push_back(std::move(*l));
            }
        }
    });

    readtest::TcpLink link;
    link.dial();
    readtest::LoopRun loop(*core.app, link.stream);
    std::vector<std::string> sources;
    // The u-blox solution first: a fresh NMEA position would keep it out.
    for (const auto& name : {"ublox-zed-f9p-sfrbx.log", "mtk-3301.log", "beidou-gb.log", "rtcm3.log", ""}) {
        const Bytes bytes = *name ? captureBytes(name) : msmFrames();
        ASSERT_FALSE(bytes.empty()) << name;
        // A piece at a time, each read before the next, so that the client's queue never fills.
        for (std::size_t off = 0; off < bytes.size(); off += 1024) {
            const std::int64_t before = core.app->receivedBytes();
            const std::size_t n = std::min<std::size_t>(1024, bytes.size() - off);
            link.write(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                             bytes.begin() + static_cast<std::ptrdiff_t>(off + n)));
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (core.app->receivedBytes() < before + static_cast<std::int64_t>(n) &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    // The loop counts a read's bytes before it publishes what they hold, and publishes them before
    // it reads again: once its task is joined, the sink's list is final.
    loop.stop();
    std::vector<readtest::Event> events;
    for (const auto& e : core.events())
        if (hot(e.type)) events.push_back(e);
    const auto hotLines = [&] {
        std::vector<std::string> out;
        std::lock_guard lock(mu);
        for (const auto& l : wire) {
            const auto type = nlohmann::json::parse(l).value("type", "");
            if (hot(type)) out.push_back(l);
        }
        return out;
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (hotLines().size() < events.size() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    stop.store(true);
    reader.join();

    const auto lines = hotLines();
    ASSERT_EQ(lines.size(), events.size());
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        auto tree = base::marshal(e.payload);
        ASSERT_TRUE(tree) << e.type;
        // {"type":"...","ts":"...","payload":<payload>}
        const auto at = lines[i].find(",\"payload\":");
        ASSERT_NE(at, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(0, lines[i].find(',')), "{\"type\":\"" + e.type + "\"");
        EXPECT_EQ(lines[i].substr(at + 11, lines[i].size() - at - 12), *tree) << e.type << " #" << i;
        ++seen[e.type + (e.type == "gsv.update" || e.type == "position.update"
                             ? " " + e.payload.value("source", "")
                         : e.type == "stream.line" ? " " + e.payload.value("kind", "")
                                                   : "")];
    }
    // Every kind of hot event was compared, from every kind of source.
    for (const char* kind : {"stream.raw", "stream.line ASCII", "stream.line RTCM", "gsv.update nmea",
                             "gsv.update rtcm", "position.update NMEA", "position.update UBX"}) {
        EXPECT_GT(seen[kind], 0) << kind;
    }
}

}  // namespace
}  // namespace korvane::tui
