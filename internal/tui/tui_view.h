// The headless widget tree of the core, by page and panel: the handles setupLayout keeps to update
// and read the widgets later, and what the widgets' items stand for. Used on the daemon event loop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/termui/button.h"
#include "internal/termui/checkbox.h"
#include "internal/termui/dropdown.h"
#include "internal/termui/flex.h"
#include "internal/termui/input_field.h"
#include "internal/termui/list.h"
#include "internal/termui/pages.h"
#include "internal/termui/text_view.h"

namespace korvane::tui {

struct AppView {
    // Frame: page set, top bar, log and data views, status line.
    std::shared_ptr<termui::Pages> pages;
    std::shared_ptr<termui::Flex> topBar;
    std::shared_ptr<termui::DropDown> portDropDown, baudDropDown;
    std::shared_ptr<termui::Button> connectBtn, quitBtn;
    std::shared_ptr<termui::Flex> leftFlex;
    std::shared_ptr<termui::TextView> logView, dataView;
    std::shared_ptr<termui::DropDown> dataStreamDrop;
    std::shared_ptr<termui::List> fileList;
    std::shared_ptr<termui::TextView> statusLeft, statusBar, statusRight;
    std::shared_ptr<termui::TextView> positionView;  // the hidden position panel's text
    std::shared_ptr<termui::Flex> positionPanel;     // and its frame, titled for the position's source
    // Corrections and configuration panels.
    std::shared_ptr<termui::Flex> deviceContainer;
    std::shared_ptr<termui::Button> baseBtn, logBtn, gnssConfigBtn;
    std::shared_ptr<termui::DropDown> simpleCmdDropDown;
    std::shared_ptr<termui::Button> simpleCmdSetBtn;
    std::shared_ptr<termui::DropDown> baudConfigDropDown;
    std::shared_ptr<termui::Button> applyBaudBtn;
    // GNSS mode page.
    std::shared_ptr<termui::DropDown> modeDropDown, rateDropDown;
    std::shared_ptr<termui::Button> applyModeBtn, applyRateBtn, msgSetBtn;
    std::shared_ptr<termui::TextView> msgStatusLabel;
    std::map<std::string, std::shared_ptr<termui::Checkbox>> nmeaCheckboxes, rtcmCheckboxes, navCheckboxes;
    std::shared_ptr<termui::Flex> modeLeftColumn;  // holds fileList, shown only for "Custom"
    // Single message rate panel.
    std::shared_ptr<termui::DropDown> cfgMsgGroupDrop;
    std::shared_ptr<termui::InputField> cfgMsgClassInput, cfgMsgPeriodInput;
    std::shared_ptr<termui::Button> cfgMsgPollBtn, cfgMsgSetBtn;
    std::shared_ptr<termui::TextView> cfgMsgStatus;
    // Elevation mask panel.
    std::shared_ptr<termui::Button> elevPollBtn, elevSetBtn;
    std::shared_ptr<termui::TextView> elevStatus;
    std::shared_ptr<termui::InputField> elevTrkInput, elevNaviInput;
    // Satellite signal panel.
    std::shared_ptr<termui::Button> pollBtn, navSatSetBtn;
    std::shared_ptr<termui::TextView> navSatStatus;
    std::shared_ptr<termui::Flex> navSatPanel, navSatContainer;
    std::map<std::string, std::shared_ptr<termui::Checkbox>> navSatCheckboxes;
    // NTRIP client page (tui_ntrip_page.cpp).
    std::shared_ptr<termui::InputField> ntripAddressInput, ntripPortInput, ntripMountpointInput,
        ntripUserInput, ntripPasswordInput;
    std::shared_ptr<termui::DropDown> ntripMountpointDrop;
    std::shared_ptr<termui::Pages> mountpointSwitcher;
    std::shared_ptr<termui::Checkbox> ntripSendGGACheck, ntripLogToFileCheck;
    std::shared_ptr<termui::Button> ntripRefreshBtn, ntripSaveBtn, ntripBackBtn;
    std::vector<std::string> ntripMountpoints;  // the last fetched source table's; on the event loop
    // External PPP panel (built only when the program was found).
    std::shared_ptr<termui::Button> pppToggleBtn, pppPlotBtn;
    // The configuration panel's own mode row (placed in no page; modeDropDown and applyModeBtn refer to
    // the mode page's widgets once that page is built).
    std::shared_ptr<termui::Flex> configModeRow;
    // The file names behind fileList's items, by index: the items show them tag-escaped.
    std::vector<std::string> fileListNames;
};

}  // namespace korvane::tui
