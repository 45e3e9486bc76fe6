#include "internal/termui/flex.h"

#include <algorithm>

namespace korvane::termui {

void Flex::addItem(std::shared_ptr<Box> widget, int fixedSize, int proportion, bool focus) {
    items_.push_back(Item{std::move(widget), fixedSize, proportion, focus});
}

void Flex::resizeItem(const Box* widget, int fixedSize, int proportion) {
    for (auto& item : items_) {
        if (item.widget.get() == widget) {
            item.fixedSize = fixedSize;
            item.proportion = proportion;
        }
    }
}

std::vector<std::shared_ptr<Box>> Flex::children() const {
    std::vector<std::shared_ptr<Box>> out;
    for (const auto& item : items_) {
        if (item.widget && item.widget->rect().width > 0 && item.widget->rect().height > 0)
            out.push_back(item.widget);
    }
    return out;
}

void Flex::draw(Screen& screen) {
    drawFrame(screen);
    Rect inner = innerRect();
    bool columns = direction_ == Direction::Columns;
    int total = columns ? inner.width : inner.height;

    // Fixed sizes first; the rest is shared by proportion, each share rounded down and the remainder
    // carried to the later items so that the shares add up to what was left.
    int dist = total;
    int proportionSum = 0;
    for (const auto& item : items_) {
        if (item.fixedSize > 0) {
            dist -= item.fixedSize;
        } else {
            proportionSum += item.proportion;
        }
    }
    dist = std::max(dist, 0);
    int pos = columns ? inner.x : inner.y;
    int end = pos + total;
    for (auto& item : items_) {
        int size = item.fixedSize;
        if (size <= 0) {
            size = 0;
            if (proportionSum > 0) {
                size = dist * item.proportion / proportionSum;
                dist -= size;
                proportionSum -= item.proportion;
            }
        }
        // An item never reaches past the layout's own rectangle.
        int clipped = std::clamp(std::min(size, end - pos), 0, std::max(total, 0));
        if (item.widget) {
            Rect r = columns ? Rect{pos, inner.y, clipped, inner.height}
                             : Rect{inner.x, pos, inner.width, clipped};
            item.widget->setRect(r);
            if (clipped > 0) item.widget->draw(screen);
        }
        pos += size;
    }
}

}  // namespace korvane::termui
