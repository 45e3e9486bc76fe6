// The base of every widget: a rectangle with a background, an optional border and a title.
// An empty box on its own serves as a spacer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/termui/screen.h"
#include "internal/termui/style.h"
#include "internal/termui/theme.h"

namespace korvane::termui {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

enum class Align { Left, Center, Right };

class Box {
  public:
    Box();
    virtual ~Box() = default;
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    void setRect(const Rect& rect) { rect_ = rect; }
    const Rect& rect() const { return rect_; }
    // The rectangle inside the border (the whole rectangle without one).
    Rect innerRect() const;

    void setBorder(bool on) { border_ = on; }
    bool border() const { return border_; }
    void setBorderColor(Color c) { borderColor_ = c; }
    // The title is drawn on the top border and may hold colour tags.
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::string& title() const { return title_; }
    void setTitleAlign(Align a) { titleAlign_ = a; }
    void setTitleColor(Color c) { titleColor_ = c; }
    void setBackgroundColor(Color c) { background_ = c; }
    Color backgroundColor() const { return background_; }

    virtual void draw(Screen& screen);
    // Drawn over the whole tree after it, for the focused widget only (a completion list).
    virtual void drawOverlay(Screen&) {}
    // Input handling; true when the widget used the event. The base widget uses none.
    virtual bool handleKey(const KeyEvent&) { return false; }
    virtual bool handleClick() { return false; }
    // Whether Tab and clicks may give this widget the focus now (a disabled control may not).
    virtual bool acceptsFocus() const { return false; }
    // The widgets inside this one that are on screen, in focus order (layouts and page sets).
    virtual std::vector<std::shared_ptr<Box>> children() const { return {}; }
    // Set by the application; focused controls draw themselves highlighted.
    void setHasFocus(bool on) { hasFocus_ = on; }
    bool hasFocus() const { return hasFocus_; }

  protected:
    // Background, border and title; what every widget draws first.
    void drawFrame(Screen& screen);
    Style backgroundStyle() const { return Style{theme().primaryText, background_, 0}; }
    // What a focused control adds to its label or field.
    std::uint8_t focusAttrs() const { return hasFocus_ ? attr::Reverse : std::uint8_t{0}; }

  private:
    Rect rect_;
    bool border_ = false;
    Color borderColor_;
    std::string title_;
    Align titleAlign_ = Align::Center;
    Color titleColor_;
    Color background_;
    bool hasFocus_ = false;
};

// Draws `text` at (x, y) in at most `width` cells with the given alignment; colour tags are
// interpreted when `dynamic`. Returns the number of cells drawn.
int printText(Screen& screen, int x, int y, int width, std::string_view text, Align align, const Style& style,
              bool dynamic);

}  // namespace korvane::termui
