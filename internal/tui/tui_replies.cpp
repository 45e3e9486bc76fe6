// The read loop's two frame handlers: the receiver's ZOD replies and the u-blox NAV-PVT. Both run on
// the read loop's task inside their parser's feed; they hold mu only around the batch and position
// fields and post to the daemon event loop (waiting) where hidden widgets change.
#include "internal/tui/tui_replies.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/termui/tags.h"
#include "internal/tui/tui.h"
#include "internal/zod/zod_commands.h"

namespace korvane::tui {
namespace {

constexpr double kPi = 3.141592653589793;

float readF32LE(std::span<const std::uint8_t> p, std::size_t off) {
    const std::uint32_t bits = readU32LE(p, off);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::string trimSpace(std::string_view s) {
    const auto* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Ends the open batch's counting; the caller decides about the poll queue. mu held.
void closeBatchLocked(auto& slot) {
    slot.totalCmds = 0;
    slot.ackCount = 0;
    slot.nakCount = 0;
    slot.batchAction.clear();
    slot.batchFrameIds.clear();
}

nlohmann::json cfgmsgPayload(std::uint16_t fullId, int rate) {
    return {{"group", fullId >> 8}, {"class_id", fullId & 0xFF}, {"rate", rate}, {"full_id", fullId}};
}

}  // namespace

std::string zodMessageName(std::uint8_t cls, std::uint8_t id) {
    if (cls == 0x01 && (id == 0xC1 || id == 0xC2)) return "NAV-PVT";
    return fmt::format("0x{:02X}{:02X}", cls, id);
}

std::optional<std::string> versionReplyHardware(std::span<const std::uint8_t> payload) {
    std::vector<std::string> texts;
    std::string piece;
    auto flush = [&] {
        if (auto t = trimSpace(piece); !t.empty()) texts.push_back(std::move(t));
        piece.clear();
    };
    for (const std::uint8_t b : payload) {
        if (b == 0) {
            flush();
        } else if (b >= 0x20 && b <= 0x7E) {
            piece.push_back(static_cast<char>(b));
        }
    }
    flush();
    if (texts.empty()) return std::nullopt;
    return texts.size() >= 2 ? texts[1] : texts[0];
}

std::pair<double, double> elevMaskDegrees(std::span<const std::uint8_t> payload) {
    return {static_cast<double>(readF32LE(payload, 0)) * 180 / kPi,
            static_cast<double>(readF32LE(payload, 4)) * 180 / kPi};
}

std::uint32_t readU32LE(std::span<const std::uint8_t> p, std::size_t off) {
    return std::uint32_t{p[off]} | std::uint32_t{p[off + 1]} << 8 | std::uint32_t{p[off + 2]} << 16 |
           std::uint32_t{p[off + 3]} << 24;
}

double readF64LE(std::span<const std::uint8_t> p, std::size_t off) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[off + static_cast<std::size_t>(i)];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The receiver's replies onZODPacket hands on, one function per message kind. Each runs on the read
// loop's task inside the parser's feed.
struct ZodReplies {
    // 0A 04 / 0A 05: the version texts; the hardware's goes to the status line and the data view.
    static void version(App& app, std::span<const std::uint8_t> p) {
        auto hw = versionReplyHardware(p);
        if (!hw) return;
        base::plogf("Device HW Version: {}", *hw);
        app.publishBridgeEvent("device.info", {{"hw", *hw}});
        app.queueUpdateDraw([a = &app, hw = *hw] {
            a->view_.statusLeft->setText(fmt::format(" HW: {}", termui::escapeTags(hw)));
            a->view_.dataView->write(fmt::format("\n[yellow]Device Info: HW {}[-]", termui::escapeTags(hw)));
            a->view_.dataView->scrollToEnd();
        });
    }

    // 06 44: the navigation rate; the rate list follows when it offers the rate.
    static void rate(App& app, std::span<const std::uint8_t> p) {
        if (p.size() < 8) return;
        const auto hz = static_cast<std::int32_t>(readU32LE(p, 4));
        base::plogf("Received Rate Config: {} Hz", hz);
        app.publishBridgeEvent("rate.update", {{"hz", hz}});
        if (hz != 1 && hz != 5 && hz != 10 && hz != 20) return;
        app.queueUpdateDraw([a = &app, hz] {
            const auto& opts = a->view_.rateDropDown->options();
            for (std::size_t i = 0; i < opts.size(); ++i) {
                if (opts[i] == fmt::format("{}Hz", hz))
                    a->view_.rateDropDown->setCurrentOption(static_cast<int>(i));
            }
            a->view_.dataView->write(fmt::format("\n[yellow]Synced Rate: {} Hz[-]", hz));
            a->view_.dataView->scrollToEnd();
        });
    }

    // 06 00: the port's baud rate; the baud list follows when it offers the rate.
    static void port(App& app, std::span<const std::uint8_t> p) {
        if (p.size() < 8) return;
        const std::uint32_t baudRate = readU32LE(p, 4);
        base::plogf("Received Port Config: {} baud", baudRate);
        if (baudRate != 115200 && baudRate != 230400 && baudRate != 460800 && baudRate != 921600) return;
        app.queueUpdateDraw([a = &app, baudRate] {
            const auto& opts = a->view_.baudConfigDropDown->options();
            for (std::size_t i = 0; i < opts.size(); ++i) {
                if (opts[i] == std::to_string(baudRate))
                    a->view_.baudConfigDropDown->setCurrentOption(static_cast<int>(i));
            }
            a->view_.dataView->write(fmt::format("\n[yellow]Synced Baud: {}[-]", baudRate));
            a->view_.dataView->scrollToEnd();
        });
    }

    // 06 01: one message's output rate, which may answer a msg_bulk_poll batch.
    static void cfgMsg(App& app, std::span<const std::uint8_t> p) {
        if (p.size() < 3) return;
        const auto msgId = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        const std::uint8_t rate = p[2];
        // msg.checkbox (inside updateMsgCheckbox) goes out before cfgmsg.update.
        app.queueUpdateDraw([a = &app, msgId, rate] {
            a->updateMsgCheckbox(msgId, rate);
            a->mirrorCfgMsgPeriod(msgId, rate);
        });
        app.publishBridgeEvent("cfgmsg.update", cfgmsgPayload(msgId, rate));
        app.onCFGMSGPollResponse(msgId);
    }

    // 06 0B: the elevation masks.
    static void elev(App& app, std::span<const std::uint8_t> p) {
        if (p.size() < 8) return;
        app.updateElevDisplay(p);
        const auto [trk, navi] = elevMaskDegrees(p);
        logger::Logf("CFG-ELEV response: payload={} track_deg={:.6f} navi_deg={:.6f}",
                     base::hexUpper(p.first(8)), trk, navi);
        app.publishBridgeEvent("elev.update", {{"trk_deg", trk}, {"navi_deg", navi}});
    }

    // 06 0C: the satellite signal mask.
    static void navSat(App& app, std::span<const std::uint8_t> p) {
        if (p.size() < 4) return;
        app.updateNavSatDisplay(p);
        app.publishBridgeEvent("navsat.update", {{"mask", readU32LE(p, 0)}});
    }

    // 06 23 (the fixed position, 24 bytes when it is one) and 06 24 (the unlock): each closes the open
    // batch of its own actions. The receiver answers the unlock (06 14) with 06 24 instead of an
    // acknowledgement, so in any other batch that carries an unlock frame it counts as that frame's.
    static void fixed(App& app, std::uint16_t fullId, std::span<const std::uint8_t> p) {
        if (fullId == 0x0623 && p.size() == 24) {
            app.publishBridgeEvent(
                "fixedllax.update",
                {{"lat", readF64LE(p, 0)}, {"lon", readF64LE(p, 8)}, {"h", readF64LE(p, 16)}});
        }
        std::string closed;
        {
            std::lock_guard lock(app.mu);
            auto& slot = app.command_;
            const bool closes = fullId == 0x0624 ? slot.batchAction == "cfgfixed_unlock"
                                                 : slot.batchAction == "cfgfixedllax_poll" ||
                                                       slot.batchAction == "cfgfixedllax_set";
            if (closes && slot.totalCmds > 0) {
                closed = slot.batchAction;
                closeBatchLocked(slot);
            }
        }
        if (!closed.empty()) {
            app.publishBridgeEvent("command.ok", {{"action", closed}, {"acks", 1}, {"naks", 0}, {"sent", 1}});
        } else if (fullId == 0x0624) {
            const std::uint8_t unlock[2] = {zod::kIdCfgUnlockFixed >> 8, zod::kIdCfgUnlockFixed & 0xFF};
            app.onAckNak(true, unlock);
        }
    }
};

// Sample ZOD frames this handler acts on (group, sub-id, payload):
//   rate reply        F1 D9 06 44 08 00 00 00 01 00 05 00 00 00 ...   (5 Hz at offset 4)
//   CFG-MSG reply     F1 D9 06 01 03 00 F0 00 01 ...                   (GGA at 1 Hz)
//   acknowledgement   F1 D9 05 01 02 00 06 01 ...                      (of a CFG-MSG)
void App::onZODPacket(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload) {
    const std::span<const std::uint8_t> p(payload);
    const std::uint16_t fullId = static_cast<std::uint16_t>(cls << 8 | id);

    // 1-2: the receiver's own solution, then the frame's line.
    std::string text = fmt::format("ZOD {} ({})", zodMessageName(cls, id), p.size());
    if (cls == 0x01 && (id == 0xC1 || id == 0xC2)) {
        if (auto pvt = zod::DecodeNavPVT(p)) {
            if (!applyZODPosition(*pvt)) return;  // a fresher NMEA or u-blox position holds
            text += fmt::format(" fix={} sats={} lat={:.7f} lon={:.7f} hMSL={:.3f}m hAcc={:.3f}m",
                                pvt->FixTypeName(), pvt->NumSV, pvt->Lat, pvt->Lon, pvt->HMSL, pvt->HAcc);
        }
    }
    publishStreamLine("ZOD", text);

    switch (fullId) {
        case 0x0A04:
        case 0x0A05:
            return ZodReplies::version(*this, p);
        case 0x0644:
            return ZodReplies::rate(*this, p);
        case 0x0600:
            return ZodReplies::port(*this, p);
        case 0x0601:
            return ZodReplies::cfgMsg(*this, p);
        case 0x060B:
            return ZodReplies::elev(*this, p);
        case 0x060C:
            return ZodReplies::navSat(*this, p);
        case 0x0624:
        case 0x0623:
            return ZodReplies::fixed(*this, fullId, p);
        case 0x0501:
        case 0x0500:
            return onAckNak(id == 0x01, p);
        default:
            return;
    }
}

void App::onAckNak(bool ack, std::span<const std::uint8_t> payload) {
    const char* kind = ack ? "ACK" : "NAK";
    // The receiver names the class and id of the command it answers; only an answer to a frame of
    // the open batch counts for it.
    const std::optional<std::uint16_t> named =
        payload.size() >= 2
            ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(payload[0] << 8 | payload[1]))
            : std::nullopt;
    std::string action;
    bool matched = false, suppressed = false, popped = false, complete = false;
    std::uint16_t poppedId = 0;
    std::size_t remaining = 0;
    std::int64_t acks = 0, naks = 0, total = 0;
    {
        std::lock_guard lock(mu);
        action = command_.batchAction;
        matched = !action.empty() && named && command_.batchFrameIds.count(*named) > 0;
        if (matched) {
            const bool poll = action == "msg_bulk_poll";
            if (ack && poll) {
                // A poll batch counts the data replies; the receiver's acknowledgements are not answers.
                suppressed = true;
            } else {
                if (!ack && poll) {
                    if (!command_.pollQueue.empty()) {
                        poppedId = command_.pollQueue.front();
                        command_.pollQueue.pop_front();
                        popped = true;
                    }
                    remaining = command_.pollQueue.size();
                }
                (ack ? command_.ackCount : command_.nakCount) += 1;
                acks = command_.ackCount;
                naks = command_.nakCount;
                total = command_.totalCmds;
                complete = total > 0 && acks + naks >= total;
                if (complete) {
                    closeBatchLocked(command_);
                    command_.pollQueue.clear();
                }
            }
        }
    }
    if (!matched) {
        if (named) {
            logger::Logf("batch[{}]: {} for 0x{:04X} matches no frame of the open batch, not counted", action,
                         kind, *named);
        } else {
            logger::Logf("batch[{}]: {} without a message id ({} bytes), not counted", action, kind,
                         payload.size());
        }
        return;
    }
    if (suppressed) {
        logger::Logf("batch[msg_bulk_poll]: ACK suppressed (data response expected)");
        return;
    }
    if (action == "msg_bulk_poll" && !ack) {
        logger::Logf("batch[msg_bulk_poll]: NAK → pop 0x{:04X} queue_remaining={}", poppedId, remaining);
        if (popped && poppedId != 0) {
            queueUpdateDraw([this, poppedId] { updateMsgCheckbox(poppedId, 0); });
            publishBridgeEvent("cfgmsg.update", cfgmsgPayload(poppedId, -1));
        }
    }
    if (total > 0) {
        publishBridgeEvent(
            "command.batch",
            {{"action", action}, {"sent", total}, {"acks", acks}, {"naks", naks}, {"done", acks + naks}});
    }
    if (!complete) return;
    if (naks == 0) {
        base::plogf("Configuration Summary: Sent {} commands, Received {} ACK packets", total, acks);
    } else {
        base::plogf("Configuration Summary: Sent {}, Received {} ACKs, {} NAKs", total, acks, naks);
    }
    logger::Logf("batch[{}]: DONE acks={} naks={} sent={} → command.ok", action, acks, naks, total);
    publishBridgeEvent("command.ok", {{"action", action}, {"acks", acks}, {"naks", naks}, {"sent", total}});
}

// A u-blox NAV-PVT frame as the receiver may send it beside its own:
//   B5 62 01 07 5C 00 F0 CC 78 1A E8 07 05 11 03 15 2E 37 ... 2C 8B
void App::onUBXPacket(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload) {
    if (cls != 0x01 || id != 0x07) return;
    auto pvt = ubx::DecodeNavPVT(payload);
    if (!pvt) {
        base::plogf("UBX NAV-PVT decode error: {}", pvt.error());
        return;
    }
    publishStreamLine("UBX", "[UBX NAV-PVT 01/07]");
    applyUBXPosition(*pvt);
}

}  // namespace korvane::tui
