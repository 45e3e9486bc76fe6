// The off-screen simulated screen: a grid of cells that widgets draw into and nobody sees.
//
// It never reads a terminal and never produces input; tests read its cells back as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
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

  private:
    int width_;
    int height_;
    bool initialized_ = false;
    std::uint64_t shows_ = 0;
    std::vector<Cell> cells_;
};

}  // namespace korvane::termui
