/*
 * Stacks named pages in a vector whose order is the drawing order, so a later page covers an
 * earlier one. addPage keeps names unique, which lets the other methods look pages up by name.
 * Hidden pages keep their widget and place but are left out of children and draw.
 */
#include "internal/termui/pages.h"

#include <algorithm>

namespace korvane::termui {

void Pages::addPage(std::string name, std::shared_ptr<Box> widget, bool resize, bool visible) {
    // The old page is erased and the new one appended, so a replaced page moves to the front of
    // the stack.
    std::erase_if(pages_, [&](const Page& p) { return p.name == name; });
    pages_.push_back(Page{std::move(name), std::move(widget), resize, visible});
}

void Pages::switchToPage(std::string_view name) {
    // Without this check an unknown name would hide every page.
    if (!hasPage(name)) return;
    for (auto& p : pages_) p.visible = p.name == name;
}

void Pages::hidePage(std::string_view name) {
    for (auto& p : pages_) {
        if (p.name == name) p.visible = false;
    }
}

bool Pages::hasPage(std::string_view name) const {
    return std::any_of(pages_.begin(), pages_.end(), [&](const Page& p) { return p.name == name; });
}

bool Pages::isVisible(std::string_view name) const {
    return std::any_of(pages_.begin(), pages_.end(),
                       [&](const Page& p) { return p.name == name && p.visible; });
}

std::string Pages::frontPage() const {
    for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
        if (it->visible) return it->name;
    }
    return {};
}

std::vector<std::string> Pages::names() const {
    std::vector<std::string> out;
    for (const auto& p : pages_) out.push_back(p.name);
    return out;
}

std::shared_ptr<Box> Pages::page(std::string_view name) const {
    for (const auto& p : pages_) {
        if (p.name == name) return p.widget;
    }
    // Null also comes back for a page that was added without a widget.
    return nullptr;
}

std::vector<std::shared_ptr<Box>> Pages::children() const {
    std::vector<std::shared_ptr<Box>> out;
    for (const auto& p : pages_) {
        if (p.visible && p.widget) out.push_back(p.widget);
    }
    return out;
}

void Pages::draw(Screen& screen) {
    drawFrame(screen);
    Rect inner = innerRect();
    for (auto& p : pages_) {
        if (!p.visible || !p.widget) continue;
        // Other pages keep the rectangle they already have.
        if (p.resize) p.widget->setRect(inner);
        p.widget->draw(screen);
    }
}

}  // namespace korvane::termui
