/*
 * Holds the single theme object, built on first use.
 */
#include "internal/termui/theme.h"

namespace korvane::termui {

Theme& theme() {
    static Theme current;
    return current;
}

}  // namespace korvane::termui
