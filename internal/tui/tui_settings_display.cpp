// What the core remembers and shows of the receiver's answers about its settings: the elevation masks
// (CFG-ELEV), the signal enable mask (CFG-NAVSAT) and the output rate of each message (CFG-MSG).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/textlog.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_replies.h"
#include "internal/tui/uimodel/msg_config.h"
#include "internal/tui/uimodel/msg_match.h"
#include "internal/zod/zod_commands.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::tui {
namespace {

// The RTCM messages the message panels show: both of each pair and the station message.
const std::vector<std::string>& rtcmLabels() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> v;
        for (const auto& [a, b] : uimodel::rtcmMessagePairs) {
            v.emplace_back(a);
            v.emplace_back(b);
        }
        v.emplace_back("1005");
        return v;
    }();
    return labels;
}

}  // namespace

void App::updateElevDisplay(std::span<const std::uint8_t> payload) {
    if (payload.size() < 8) return;
    const auto [trk, navi] = elevMaskDegrees(payload);
    base::plogf("CFG-ELEV response: trkMask={:.4f}° naviMask={:.4f}°", trk, navi);
    queueUpdateDraw([this, trk = trk, navi = navi] {
        view_.elevTrkInput->setText(fmt::format("{:.2f}", trk));
        view_.elevNaviInput->setText(fmt::format("{:.2f}", navi));
        view_.elevStatus->setText(" [green]Config Loaded[-]");
    });
    clearStatusLater(view_.elevStatus);
}

void App::updateNavSatDisplay(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return;
    const std::uint32_t mask = readU32LE(payload, 0);
    base::plogf("CFG-NAVSAT enableMask: 0x{:08X}", mask);
    {
        std::lock_guard lock(mu);
        currentNavSatMask = mask;
    }
    queueUpdateDraw([this, mask] { buildNavSatGrid(mask); });
    clearStatusLater(view_.navSatStatus);
}

void App::updateMsgCheckbox(std::uint16_t fullId, std::uint8_t rate) {
    {
        std::lock_guard lock(mu);
        deviceMsgRates[fullId] = rate;
    }
    const auto target = uimodel::ResolveMessageTarget(fullId, rtcmLabels());
    if (!target.found) return;
    const auto& boxes = target.group == "nmea"   ? view_.nmeaCheckboxes
                        : target.group == "rtcm" ? view_.rtcmCheckboxes
                                                 : view_.navCheckboxes;
    if (auto it = boxes.find(target.name); it != boxes.end() && it->second->isChecked() != (rate != 0)) {
        it->second->setChecked(rate != 0);
    }
    publishBridgeEvent("msg.checkbox", {{"group", target.group},
                                        {"name", target.name},
                                        {"checked", rate != 0},
                                        {"full_id", fullId},
                                        {"rate", rate}});
}

// Sample frames that change what the receiver outputs:
//   CFG-MSG set   F1 D9 06 01 04 00 F8 05 00 FF ..    (1005 off on every port)
//   CFG-CFG load  F1 D9 06 09 08 00 01 00 00 00 FF FF FF FF ..
void App::forgetRatesChangedBy(std::span<const std::uint8_t> sent) {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i + zod::kFrameOverhead <= sent.size();) {
        if (sent[i] != zod::kSync1 || sent[i + 1] != zod::kSync2) {
            ++i;
            continue;
        }
        const auto id = static_cast<std::uint16_t>(sent[i + 2] << 8 | sent[i + 3]);
        const std::size_t len = sent[i + 4] | static_cast<std::size_t>(sent[i + 5]) << 8;
        if (i + zod::kFrameOverhead + len > sent.size()) break;
        const auto p = sent.subspan(i + 6, len);
        if (id == zod::kIdCfgMsg && len >= 3) {
            deviceMsgRates.erase(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
        } else if (id == zod::kIdCfgSave && len >= 4 && readU32LE(p, 0) != 0) {
            deviceMsgRates.clear();  // anything but a save loads other settings
        }
        i += zod::kFrameOverhead + len;
    }
}

}  // namespace korvane::tui
