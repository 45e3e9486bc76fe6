// The colours widgets take when they are made. The core installs its theme once at start-up, before
// any widget exists; widgets copy what they need when constructed.
#pragma once

#include "internal/termui/color.h"

namespace korvane::termui {

struct Theme {
    Color primitiveBackground = Color::palette(0);
    Color contrastBackground = Color::palette(4);
    Color moreContrastBackground = Color::palette(2);
    Color border = Color::palette(15);
    Color title = Color::palette(15);
    Color graphics = Color::palette(15);
    Color primaryText = Color::palette(15);
    Color secondaryText = Color::palette(11);
    Color tertiaryText = Color::palette(2);
    Color inverseText = Color::palette(4);
    Color contrastSecondaryText = Color::palette(14);
};

// The process-wide theme. Set it before building widgets; it is not locked.
Theme& theme();

}  // namespace korvane::termui
