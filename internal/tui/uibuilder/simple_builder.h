// Layout builders the receiver-setting pages share: bordered panels, rows of check boxes, a label with
// a control and its action button, and the RTCM check-box grid. The builder keeps no state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/termui/box.h"
#include "internal/termui/checkbox.h"
#include "internal/termui/dropdown.h"
#include "internal/termui/flex.h"
#include "internal/tui/uimodel/gnss_mode.h"

namespace korvane::uibuilder {

using CheckboxMap = std::map<std::string, std::shared_ptr<termui::Checkbox>>;

struct RTCMGrid {
    std::shared_ptr<termui::Flex> grid;     // the message pairs, 3 rows
    std::shared_ptr<termui::Flex> row1005;  // the station message, 1 row
};

class SimplePanelBuilder {
  public:
    // A bordered rows layout with the title centred.
    std::shared_ptr<termui::Flex> NewPanel(const std::string& title) const;
    // [spacer 1] per name an unchecked box "name " (name length + 5 cells), entered in `into` [filler].
    std::shared_ptr<termui::Flex> NewCheckboxRow(const std::vector<std::string>& names,
                                                 CheckboxMap& into) const;
    // [label 6] [control, proportion 1, takes focus] [spacer 1] [action 8] [spacer 1]; label and control
    // vertically centred.
    std::shared_ptr<termui::Flex> NewSelectActionRow(const std::string& label,
                                                     std::shared_ptr<termui::Box> control,
                                                     std::shared_ptr<termui::Box> action) const;
    // Gives the dropdown the record's options (clearing any selection callback), selects its default,
    // and builds the row labelled " " + label + ":".
    std::shared_ptr<termui::Flex> NewSelectActionRowFromOption(std::shared_ptr<termui::DropDown> dropdown,
                                                               std::shared_ptr<termui::Box> action,
                                                               const uimodel::OptionSpec& option) const;
    // Per pair of the RTCM table a column 8 cells wide (first message, a blank row, second message),
    // and the "1005" row; every box unchecked and entered in `into` under its number.
    RTCMGrid NewRTCMGrid(CheckboxMap& into) const;
};

// Selects the option whose text is the record's default, or nothing (index -1) when none is.
void setDropdownDefault(termui::DropDown& dropdown, const uimodel::OptionSpec& option);

// A rows layout [filler] [widget, 1 row, does not take focus] [filler].
std::shared_ptr<termui::Flex> centerVertically(std::shared_ptr<termui::Box> widget);

}  // namespace korvane::uibuilder
