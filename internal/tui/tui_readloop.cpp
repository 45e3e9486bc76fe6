// The receiver read loop: reads the link in chunks of up to 1 KiB, republishes and logs the raw
// bytes, and cuts them into ZOD, u-blox and RTCM 3 frames and NMEA lines. Every parser sees every
// byte (none consumes bytes from the others); frame handlers run synchronously inside the feed.
//
// Within one read, every frame event comes before the events of that read's NMEA lines: lines are
// collected while the bytes are fed and handled after the last byte.
#include "internal/tui/tui_readloop.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/parse.h"
#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/nmea/nmea.h"
#include "internal/rtcm/parser.h"
#include "internal/stream/ntripsvr.h"
#include "internal/termui/tags.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_event_payload.h"
#include "internal/tui/tui_payloads.h"
#include "internal/ubx/parser.h"
#include "internal/zod/parser.h"

namespace korvane::tui {
namespace {

constexpr std::size_t kReadChunk = 1024;
// Data-view text waiting for the daemon loop, at most (the view itself keeps 1,000 lines).
constexpr std::size_t kPendingViewLimit = 256 * 1024;

std::string trimSpace(std::string_view s) {
    const auto* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

void App::readLoop(base::ContextPtr ctx, std::shared_ptr<serialx::Stream> source) {
    logger::Logf("readLoop started");
    try {
        auto zodParser = zod::NewParser(std::make_shared<zod::HandlerFunc>(
            [this](std::uint8_t g, std::uint8_t s, zod::Bytes p) { onZODPacket(g, s, std::move(p)); }));
        auto ubxParser = ubx::NewParser(std::make_shared<ubx::HandlerFunc>(
            [this](std::uint8_t c, std::uint8_t i, ubx::Bytes p) { onUBXPacket(c, i, std::move(p)); }));
        rtcm::Parser rtcmParser;
        NmeaLineAssembler lines;
        std::vector<std::string> completed;
        std::vector<std::uint8_t> buf(kReadChunk);

        auto* tcp = dynamic_cast<serialx::TcpConn*>(source.get());
        std::int64_t inactiveMs = 0;
        {
            std::lock_guard lock(mu);
            inactiveMs = normalizeTCPInactiveTimeoutMs(appCfg.TCPClient.InactiveTimeoutMs);
        }

        std::optional<base::Error> readErr;
        while (!ctx->cancelled()) {
            if (tcp) {
                if (inactiveMs > 0) {
                    tcp->setReadDeadline(serialx::TcpConn::Clock::now() +
                                         std::chrono::milliseconds(inactiveMs));
                } else {
                    tcp->setReadDeadline(std::nullopt);
                }
            }
            std::size_t n = 0;
            auto r = source->read(buf);
            if (r) {
                n = *r;
            } else {
                readErr = r.error();
            }
            if (n > 0) {
                processChunk(std::span<const std::uint8_t>(buf.data(), n), zodParser, ubxParser, rtcmParser,
                             lines, completed);
            }
            if (readErr) break;
        }

        if (readErr && !ctx->cancelled()) {
            const bool eof = base::is(*readErr, serialx::kEndOfStream);
            if (tcp) {
                if (base::is(*readErr, serialx::kTimeout)) {
                    scheduleTCPReconnect(base::Error("no data timeout"));
                } else {
                    scheduleTCPReconnect(*readErr);
                    if (!eof) base::plogf("Read error: {}", *readErr);
                }
            } else {
                if (!eof) base::plogf("Read error: {}", *readErr);
                serialLinkLost(ctx, *readErr);
            }
        }
    } catch (const std::exception& e) {
        logger::Logf("PANIC in readLoop: {}\nStack: {}", e.what(), base::currentStack());
    } catch (...) {
        logger::Logf("PANIC in readLoop: {}\nStack: {}", "unknown exception", base::currentStack());
    }
    logger::Logf("readLoop exiting");
}

void App::processChunk(std::span<const std::uint8_t> chunk, zod::Parser& zodParser, ubx::Parser& ubxParser,
                       rtcm::Parser& rtcmParser, NmeaLineAssembler& lines,
                       std::vector<std::string>& completed) {
    rxBytes.fetch_add(static_cast<std::int64_t>(chunk.size()));
    broadcastToTcpClients(chunk);
    {
        const std::string hex = base::hexUpper(chunk);
        publishPayloadEvent("stream.raw",
                            describedPayload([&](auto& m) { m.add("hex", hex); }, hex.size() + 16));
    }

    if (auto st = rawLog.write(chunk); !st) {
        base::plogf("Error writing receiver raw log: {}", st.error());
        {
            std::lock_guard lock(mu);
            appCfg.Log.ToFile = false;
        }
        publishRawLogStatus(st.error());
        saveAppConfig({appConfigKey("log", "to-file", false)});
    }

    completed.clear();
    // The RTCM 3 framer takes the bytes up to the end of its next frame at once; the other framers
    // then see the same bytes one by one, so each frame's events keep their place in the stream.
    // (Lines only collect here, and are handled after the last byte.)
    for (std::size_t i = 0; i < chunk.size();) {
        bool ready = false;
        const std::size_t end = i + rtcmParser.Take(chunk.subspan(i), ready);
        for (; i < end; ++i) {
            zodParser.Feed(chunk[i]);
            ubxParser.Feed(chunk[i]);
            lines.feed(chunk[i], completed);
        }
        if (!ready) continue;
        for (auto r = rtcmParser.Next(); r.complete || r.error; r = rtcmParser.Next()) {
            if (!r.complete || !r.message) continue;
            handleRTCMFrame(*r.message);
            rtcmParser.Recycle(std::move(*r.message));  // the next frame reuses its storage
        }
    }
    if (!completed.empty()) handleNMEALines(completed);
    lines.dropOverlong();
}

void App::handleRTCMFrame(rtcm::RTCMMessage& msg) {
    // One decoder per reading task, fed frame after frame: its MSM lists keep their storage.
    thread_local rtcm::Decoder decoder;
    if (decoder.Decode(msg)) {
        if (auto snr = deviceRTCMSNRPayload(msg.Type, decoder.record())) {
            publishPayloadEvent("gsv.update", describedPayload([&](auto& m) { snr->members(m); },
                                                               96 + 56 * snr->samples.size(), "rtcm"));
        }
    }
    std::shared_ptr<stream::NtripSvr> svr;
    {
        std::lock_guard lock(mu);
        svr = ntrip_.svr;
    }
    // The upload queues the frame and never waits on the network.
    if (svr && !msg.Data.empty()) (void)svr->Write(msg.Data);
    publishStreamLine("RTCM", msg.Summary);
}

void App::publishStreamLine(std::string_view kind, std::string_view text) {
    publishPayloadEvent("stream.line", describedPayload(
                                           [&](auto& m) {
                                               m.add("kind", kind);
                                               m.add("text", text);
                                           },
                                           32 + text.size()));
}

void App::handleNMEALines(const std::vector<std::string>& completed) {
    // The hidden widgets' share of this read (the data view's new lines, the position panel's last
    // text) joins whatever the daemon loop has not applied yet; one operation takes it all, so the
    // reader never waits on the loop and a busy loop costs one operation per turn, not one per read.
    std::string view;
    std::optional<PositionPanelState> panel;
    for (const auto& raw : completed) {
        const std::string line = trimSpace(raw);
        publishStreamLine("ASCII", line);
        if (auto sentence = nmea::ParseNMEA(line)) {
            const std::string& addr = sentence->Address;
            const std::string_view type = std::string_view(addr).substr(addr.size() - 3);
            if (type == "GGA" || type == "GST" || type == "GSA" || type == "RMC" || type == "ZDA") {
                if (auto p = handleNMEAPosition(type, line)) panel = std::move(p);
            } else if (type == "GSV") {
                handleGSV(addr.substr(0, 2), line);
            }
        }
        if (dataStreamMode.load() == 0) {
            view += '\n';
            view += termui::escapeTags(line);
        }
    }
    if (view.empty() && !panel) return;
    auto& pending = pendingWidgetText_;
    {
        std::lock_guard lock(pending.mu);
        pending.view += view;
        // The view keeps its last lines only: text the loop has not taken beyond that would be cut
        // by the view anyway, so a stalled loop does not make this grow without end.
        if (pending.view.size() > kPendingViewLimit) {
            const auto cut = pending.view.find('\n', pending.view.size() - kPendingViewLimit / 2);
            pending.view.erase(0, cut == std::string::npos ? pending.view.size() : cut);
        }
        if (panel) pending.panel = std::move(panel);
        if (pending.posted) return;
        pending.posted = true;
    }
    app_.queueUpdateDetached([this] {
        std::string view;
        std::optional<PositionPanelState> panel;
        {
            std::lock_guard lock(pendingWidgetText_.mu);
            view.swap(pendingWidgetText_.view);
            panel.swap(pendingWidgetText_.panel);
            pendingWidgetText_.posted = false;
        }
        if (!view.empty()) {
            view_.dataView->write(view);
            view_.dataView->scrollToEnd();
        }
        if (panel && view_.positionView) {
            view_.positionView->setText(positionPanelText(*panel));
            if (view_.positionPanel) view_.positionPanel->setTitle(positionPanelTitle());
        }
    });
}

// $GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74
void App::handleGSV(const std::string& talker, std::string_view line) {
    auto gsv = nmea::ParseGSV(line);
    if (!gsv) return;
    const auto now = std::chrono::system_clock::now();
    for (const auto& sat : gsv->Satellites) {
        int prn = -1;
        if (auto v = base::atoi(sat.ID)) prn = *v;
        position_.plotProvider->UpdateGSV({.Time = now,
                                           .Talker = talker,
                                           .SatPRN = prn,
                                           .Elevation = sat.Elevation,
                                           .Azimuth = sat.Azimuth,
                                           .SNRdBHz = sat.SNR});
    }
    publishPayloadEvent("gsv.update", describedPayload([&](auto& m) { gsvMembers(m, *gsv, talker); },
                                                       160 + 96 * gsv->Satellites.size(), "nmea"));
}

void App::scheduleTCPReconnect(const base::Error& cause) {
    std::string target;
    std::int64_t interval = 0;
    {
        std::lock_guard lock(mu);
        if (link_.tcpAddr.empty() || !link_.isConnected || link_.tcpReconnectPending) return;
        link_.tcpReconnectPending = true;
        target = link_.tcpAddr;
        interval = appCfg.TCPClient.ReconnectIntervalMs;
    }
    if (interval < 1000) interval = 3000;
    base::plogf("TCP client read lost ({}), reconnecting in {} ms: {}", cause, interval, target);
    publishBridgeEvent("connection.state", {{"state", "disconnected"},
                                            {"reason", fmt::format("tcp read lost: {}", cause)},
                                            {"tcp_addr", target}});
    queueUpdateDraw([this] {
        view_.statusBar->setText(" [red]TCP connection lost, reconnecting...[-]");
        disconnect();
        // disconnect clears the mark; the reconnection below looks for it.
        std::lock_guard lock(mu);
        if (!link_.tcpAddr.empty()) link_.tcpReconnectPending = true;
    });
    readDelayed.after(std::chrono::milliseconds(interval), [this] {
        queueUpdate([this] {
            bool go = false;
            {
                std::lock_guard lock(mu);
                go = link_.tcpReconnectPending && !link_.tcpAddr.empty() && !link_.isConnected &&
                     !link_.isConnecting;
            }
            if (go) connect();
        });
    });
}

void App::broadcastToTcpClients(std::span<const std::uint8_t> bytes) {
    std::vector<std::shared_ptr<serialx::TcpConn>> members;
    {
        std::lock_guard lock(tcpMu);
        if (tcpClients.empty()) return;
        members.assign(tcpClients.begin(), tcpClients.end());
    }
    for (const auto& c : members) {
        if (auto r = c->write(bytes); !r) {
            base::plogf("TCP Client {} disconnected: {}", "peer", r.error());
            (void)c->close();
            std::lock_guard lock(tcpMu);
            tcpClients.erase(c);
        }
    }
}

void App::stopTcpServer() {
    logger::Logf("stopTcpServer: acquiring tcpMu...");
    std::set<std::shared_ptr<serialx::TcpConn>> members;
    {
        std::lock_guard lock(tcpMu);
        members.swap(tcpClients);
    }
    logger::Logf("stopTcpServer: tcpMu released. Resources extracted. Launching background close...");
    // No part of the core adds members, so there is nothing to close in the background.
    if (members.empty()) return;
    logger::Logf("Closing {} clients...", members.size());
    for (const auto& c : members) (void)c->close();
    logger::Logf("TCP Server: Closed {} clients", members.size());
}

}  // namespace korvane::tui
