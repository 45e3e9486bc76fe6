/*
 * Simulates a terminal as a grid of cells in memory that can be read back as text. Widgets write
 * through setCell, and cell, row and text return what was drawn. Input takes a separate path:
 * injected keys and clicks go to whatever handler is set at that moment, guarded by its own mutex.
 */
#include "internal/termui/screen.h"

#include <algorithm>
#include <cctype>

#include "internal/base/error.h"
#include "internal/termui/tags.h"

namespace korvane::termui {

Screen::Screen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_ * height_)) {}

base::Status Screen::init(std::string_view charset) {
    std::string upper;
    for (char c : charset) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (upper != "UTF-8" && upper != "UTF8") {
        return base::failf("simulated screen: unsupported character set \"{}\"", charset);
    }
    initialized_ = true;
    return {};
}

void Screen::setSize(int width, int height) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    // Resizing drops the old content, since the row length that places each cell has changed.
    cells_.assign(static_cast<std::size_t>(width_ * height_), Cell{});
}

void Screen::clear(const Style& style) { std::fill(cells_.begin(), cells_.end(), Cell{U' ', style}); }

void Screen::setCell(int x, int y, char32_t ch, const Style& style) {
    // Writes outside the grid are ignored, so drawing code may run past the edges.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    // Cells are stored row by row: at width 40, (2, 1) is index 42.
    cells_[static_cast<std::size_t>(y * width_ + x)] = Cell{ch, style};
}

const Cell& Screen::cell(int x, int y) const {
    static const Cell outside{};
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return outside;
    return cells_[static_cast<std::size_t>(y * width_ + x)];
}

std::string Screen::row(int y) const {
    std::string out;
    for (int x = 0; x < width_; ++x) appendUtf8(out, cell(x, y).ch);
    // In a row of blanks nothing is found, and npos + 1 wraps to 0, which erases the whole string.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

std::string Screen::text() const {
    std::string out;
    for (int y = 0; y < height_; ++y) {
        if (y > 0) out.push_back('\n');
        out += row(y);
    }
    return out;
}

}  // namespace korvane::termui

namespace korvane::termui {

void Screen::setInputHandler(InputHandler handler) {
    std::lock_guard lock(inputMu_);
    input_ = std::move(handler);
}

bool Screen::injectKey(KeyEvent ev) { return inject(InputEvent{InputEvent::Kind::Key, ev, 0, 0}); }

bool Screen::injectClick(int x, int y) { return inject(InputEvent{InputEvent::Kind::Click, {}, x, y}); }

bool Screen::inject(const InputEvent& ev) {
    InputHandler handler;
    {
        std::lock_guard lock(inputMu_);
        // The handler is copied under the lock and called after its release, so it may set a new
        // handler itself. A call already under way can therefore outlast its replacement.
        handler = input_;
    }
    // False means either that no handler is set or that the handler refused the event.
    return handler && handler(ev);
}

}  // namespace korvane::termui
