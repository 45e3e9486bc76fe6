// A multi-line text area. With dynamic colours its text may hold colour tags (see tags.h).
//
// Every change of the text starts the change callback, when one is set, on a task of its own
// (one queue per view, so callbacks run in the order of the writes). The text is guarded by the
// view's own lock, so other tasks may read it; changes belong on the event loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/termui/box.h"
#include "internal/termui/callback_queue.h"

namespace korvane::termui {

class TextView : public Box {
  public:
    TextView();

    void setDynamicColors(bool on);
    bool dynamicColors() const;
    void setScrollable(bool on);
    void setWrap(bool on);
    void setWordWrap(bool on);
    void setTextColor(Color c);
    Color textColor() const;
    void setTextAlign(Align a);
    // Keeps at most this many lines, dropping the oldest; 0 keeps everything.
    void setMaxLines(std::size_t n);
    void setChangedFunc(std::function<void()> fn);

    // Replaces the whole text.
    void setText(std::string_view text);
    // Appends to the text; line feeds start new lines.
    void write(std::string_view text);
    void clear();
    // The text as written, or with tags removed.
    std::string text(bool stripped = false) const;
    // Number of lines, counting a last line without line feed.
    std::size_t lineCount() const;

    void scrollToEnd();
    void scrollToBeginning();
    bool atEnd() const;

    void draw(Screen& screen) override;

  private:
    struct Line {
        std::string text;
        Style start;  // style in force where the line begins
    };
    Style baseStyle() const;
    void appendLocked(std::string_view text);
    void restyleLocked();
    void trimLocked();
    void changed();

    mutable std::mutex mu_;
    std::deque<Line> lines_;  // never empty; the last line is the one still open
    bool dynamic_ = false;
    bool scrollable_ = true;
    bool wrap_ = true;
    bool wordWrap_ = false;
    bool trackEnd_ = false;
    int rowOffset_ = 0;
    Align align_ = Align::Left;
    Color textColor_;
    std::size_t maxLines_ = 0;
    std::function<void()> changedFn_;
    std::unique_ptr<CallbackQueue> callbacks_;
};

}  // namespace korvane::termui
