// What the engine settings window exchanges with the desktop process beside the stored records: the
// file pickers it may open, and its view of output addresses that carry a caster login.
//
// An engine output such as "ntripsvr://base:s3cret@caster.example:2101/MOUNT" reaches the page as
// "ntripsvr://base:********@caster.example:2101/MOUNT"; saving that text unchanged keeps the stored
// login, so the password never has to leave app.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "velm_ui/shell/dialogs.h"

namespace korvane::config {
struct PrtkConfig;
}

namespace korvane::velm_ui {

inline constexpr std::string_view kMaskedPassword = "********";

// The output with the password of its "user:password@" part replaced by kMaskedPassword; any other
// text as it is. As the engine reads these addresses, the login ends at the last "@" of the target
// and the user name at the first ":" of the login.
std::string maskPrtkOutput(std::string_view value);

// The output to store for the page's `given` text: the stored one when the page sent back its masked
// form unchanged, else `given`. A changed address that still holds the masked password is refused,
// since storing it would replace the password with the mask.
base::Result<std::string> unmaskPrtkOutput(std::string_view given, std::string_view stored);

// What the stored rules let through but the engine could not run with, checked before the settings
// are saved: the profile of an enabled engine must be one it can load, and a known position in use
// must have a height an antenna can have.
base::Status checkPrtkSettingsUsable(const config::PrtkConfig& cfg);

// One file picker of the settings page.
struct PrtkPathSelector {
    std::string_view kind;
    bool save;  // a save dialog (an output file) rather than an open dialog
    std::string_view title;
    std::vector<shell::FileFilter> filters;
};

// The picker for `kind`, or nullptr for a kind the page does not have.
const PrtkPathSelector* prtkPathSelector(std::string_view kind);

}  // namespace korvane::velm_ui
