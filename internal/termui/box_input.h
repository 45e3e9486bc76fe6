// Input a widget may be handed in an interactive run. The daemon's simulated screen never produces
// any; an interactive run's screen hands key presses and clicks to the application (see Screen).
#pragma once

namespace korvane::termui {

enum class Key { Rune, Enter, Escape, Tab, Backtab, Backspace, Up, Down, Left, Right, F1 };

struct KeyEvent {
    Key key = Key::Rune;
    char32_t rune = 0;
};

struct InputEvent {
    enum class Kind { Key, Click };
    Kind kind = Kind::Key;
    KeyEvent key;
    int x = 0;  // the cell of a click
    int y = 0;
};

}  // namespace korvane::termui
