// A list of items, each a main text and an optional secondary text, with one current item.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/termui/box.h"

namespace korvane::termui {

class List : public Box {
  public:
    using ItemFunc = std::function<void(int index, const std::string& main, const std::string& secondary)>;

    List();

    void addItem(std::string main, std::string secondary = {});
    void clear();
    int itemCount() const { return static_cast<int>(items_.size()); }
    // The texts of an item; ("", "") outside the list.
    std::pair<std::string, std::string> itemText(int index) const;
    // -1 when the list is empty.
    int currentItem() const { return items_.empty() ? -1 : current_; }
    // Moves the current item (clamped to the list) and runs the changed callback when it moved.
    void setCurrentItem(int index);

    void showSecondaryText(bool on) { showSecondary_ = on; }
    void setMainTextColor(Color c) { mainText_ = c; }
    void setSecondaryTextColor(Color c) { secondaryText_ = c; }
    void setSelectedTextColor(Color c) { selectedText_ = c; }
    void setSelectedBackgroundColor(Color c) { selectedBackground_ = c; }
    void setChangedFunc(ItemFunc fn) { changed_ = std::move(fn); }
    void setSelectedFunc(ItemFunc fn) { selected_ = std::move(fn); }

    // Up and Down move the current item; Enter selects it.
    bool handleKey(const KeyEvent& ev) override;
    bool acceptsFocus() const override { return true; }
    void draw(Screen& screen) override;

  private:
    struct Item {
        std::string main;
        std::string secondary;
    };
    std::vector<Item> items_;
    int current_ = 0;
    bool showSecondary_ = true;
    Color mainText_;
    Color secondaryText_;
    Color selectedText_;
    Color selectedBackground_;
    ItemFunc changed_;
    ItemFunc selected_;
};

}  // namespace korvane::termui
