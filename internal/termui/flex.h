// A row or column of items. Each item has a fixed size in cells; an item with fixed size 0 shares
// what the fixed items leave by its proportion. A missing item (null) is an empty filler.
#pragma once

#include <memory>
#include <vector>

#include "internal/termui/box.h"

namespace korvane::termui {

class Flex : public Box {
  public:
    // Columns puts the items side by side; Rows stacks them.
    enum class Direction { Columns, Rows };

    struct Item {
        std::shared_ptr<Box> widget;  // null: filler
        int fixedSize = 0;
        int proportion = 0;
        bool focus = false;
    };

    explicit Flex(Direction direction = Direction::Columns) : direction_(direction) {}

    Direction direction() const { return direction_; }
    void addItem(std::shared_ptr<Box> widget, int fixedSize, int proportion, bool focus);
    // Changes the sizes of every item that holds `widget`.
    void resizeItem(const Box* widget, int fixedSize, int proportion);
    const std::vector<Item>& items() const { return items_; }
    // Removes every item.
    void clear() { items_.clear(); }

    // Items with a widget that got room at the last drawing.
    std::vector<std::shared_ptr<Box>> children() const override;
    void draw(Screen& screen) override;

  private:
    Direction direction_;
    std::vector<Item> items_;
};

}  // namespace korvane::termui
