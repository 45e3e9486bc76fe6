// A set of named pages drawn on top of each other. Showing one page hides all the others.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/termui/box.h"

namespace korvane::termui {

class Pages : public Box {
  public:
    // Adds a page; a page of the same name is replaced. A page with `resize` fills the page set.
    void addPage(std::string name, std::shared_ptr<Box> widget, bool resize, bool visible);
    // Shows the named page and hides every other one; an unknown name changes nothing.
    void switchToPage(std::string_view name);
    void hidePage(std::string_view name);
    bool hasPage(std::string_view name) const;
    bool isVisible(std::string_view name) const;
    // The last visible page in drawing order, or "".
    std::string frontPage() const;
    std::vector<std::string> names() const;
    std::shared_ptr<Box> page(std::string_view name) const;

    // The visible pages, front page last.
    std::vector<std::shared_ptr<Box>> children() const override;
    void draw(Screen& screen) override;

  private:
    struct Page {
        std::string name;
        std::shared_ptr<Box> widget;
        bool resize;
        bool visible;
    };
    std::vector<Page> pages_;
};

}  // namespace korvane::termui
