// The off-screen simulated screen: a grid of cells that widgets draw into and nobody sees.
//
// It never reads a terminal. Input reaches it only by injection (a test driving an interactive run):
// the running application installs where injected key presses and clicks go. Tests read its cells
// back as text.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/termui/box_input.h"
#include "internal/termui/style.h"

namespace korvane::termui {

struct Cell {
    char32_t ch = U' ';
    Style style;
};

class Screen {
  public:
    static constexpr int kDefaultWidth = 80;
    static constexpr int kDefaultHeight = 25;

    explicit Screen(int width = kDefaultWidth, int height = kDefaultHeight);

    // Prepares the screen for a character set; only "UTF-8" is offered.
    base::Status init(std::string_view charset);
    bool initialized() const { return initialized_; }

    int width() const { return width_; }
    int height() const { return height_; }
    void setSize(int width, int height);

    void clear(const Style& style);
    // Cells outside the grid are ignored, so widgets may draw past an edge.
    void setCell(int x, int y, char32_t ch, const Style& style);
    const Cell& cell(int x, int y) const;

    // Marks the end of one full drawing of the tree.
    void show() { ++shows_; }
    std::uint64_t shows() const { return shows_; }

    // The characters of one row, trailing blanks removed.
    std::string row(int y) const;
    // Every row joined by line feeds (trailing blanks of each row removed).
    std::string text() const;

    // Where input goes; installed by the application while it runs, cleared when it ends. The handler
    // returns once the event has been handled, false when nothing handled it.
    using InputHandler = std::function<bool(const InputEvent&)>;
    void setInputHandler(InputHandler handler);
    // Hands a key press or a click at a cell to the running application and waits until its loop has
    // handled it (and redrawn). False when no application runs on this screen.
    bool injectKey(KeyEvent ev);
    bool injectClick(int x, int y);

  private:
    bool inject(const InputEvent& ev);

    std::mutex inputMu_;  // held only to copy or replace the handler
    InputHandler input_;
    int width_;
    int height_;
    bool initialized_ = false;
    std::uint64_t shows_ = 0;
    std::vector<Cell> cells_;
};

}  // namespace korvane::termui
