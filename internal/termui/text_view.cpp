/*
 * Keeps a text as lines and draws the rows that fit into the inner rectangle. Each line stores the
 * style in force where it begins, so drawing can start at any line without parsing those before
 * it. Public methods take mu_ and the ...Locked helpers expect it held; as std::mutex is not
 * recursive, a helper must not call a locking method. setText(), write() and clear() change the
 * lines under the lock, release it and then call changed(), which locks again to queue the
 * callback.
 */
#include "internal/termui/text_view.h"

#include <algorithm>
#include <vector>

#include "internal/termui/tags.h"

namespace korvane::termui {

// The first empty line makes lines_.back() valid from the start; the other methods rely on that.
TextView::TextView() : textColor_(theme().primaryText) { lines_.push_back(Line{"", baseStyle()}); }

// Does not lock: apart from the constructor, the callers already hold mu_.
Style TextView::baseStyle() const { return Style{textColor_, backgroundColor(), 0}; }

void TextView::setDynamicColors(bool on) {
    std::lock_guard lock(mu_);
    dynamic_ = on;
    // The stored start styles depend on whether tags are read, so they are worked out again.
    restyleLocked();
}

bool TextView::dynamicColors() const {
    std::lock_guard lock(mu_);
    return dynamic_;
}

void TextView::setScrollable(bool on) {
    std::lock_guard lock(mu_);
    scrollable_ = on;
}

void TextView::setWrap(bool on) {
    std::lock_guard lock(mu_);
    wrap_ = on;
}

void TextView::setWordWrap(bool on) {
    std::lock_guard lock(mu_);
    wordWrap_ = on;
}

void TextView::setTextColor(Color c) {
    std::lock_guard lock(mu_);
    textColor_ = c;
    // The old colour is baked into the start style of the lines and has to be replaced there too.
    restyleLocked();
}

Color TextView::textColor() const {
    std::lock_guard lock(mu_);
    return textColor_;
}

void TextView::setTextAlign(Align a) {
    std::lock_guard lock(mu_);
    align_ = a;
}

void TextView::setMaxLines(std::size_t n) {
    std::lock_guard lock(mu_);
    maxLines_ = n;
    trimLocked();
}

void TextView::setChangedFunc(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    changedFn_ = std::move(fn);
    // The queue is made with the first real callback and then kept, so a set changedFn_ implies a
    // queue that changed() can use.
    if (changedFn_ && !callbacks_) callbacks_ = std::make_unique<CallbackQueue>();
}

void TextView::setText(std::string_view text) {
    {
        std::lock_guard lock(mu_);
        lines_.clear();
        lines_.push_back(Line{"", baseStyle()});
        appendLocked(text);
    }
    // Called after the block has released mu_; inside it, changed() would lock the same mutex
    // twice.
    changed();
}

void TextView::write(std::string_view text) {
    {
        std::lock_guard lock(mu_);
        appendLocked(text);
    }
    changed();
}

void TextView::clear() {
    {
        std::lock_guard lock(mu_);
        lines_.clear();
        lines_.push_back(Line{"", baseStyle()});
        rowOffset_ = 0;
    }
    changed();
}

std::string TextView::text(bool stripped) const {
    std::lock_guard lock(mu_);
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += stripped && dynamic_ ? stripTags(lines_[i].text) : lines_[i].text;
    }
    return out;
}

std::size_t TextView::lineCount() const {
    std::lock_guard lock(mu_);
    // "a\nb\n" is stored as "a", "b" and an open empty line and counts as 2; a cleared view counts
    // as 0.
    return lines_.back().text.empty() ? lines_.size() - 1 : lines_.size();
}

void TextView::scrollToEnd() {
    std::lock_guard lock(mu_);
    trackEnd_ = true;
}

void TextView::scrollToBeginning() {
    std::lock_guard lock(mu_);
    trackEnd_ = false;
    rowOffset_ = 0;
}

bool TextView::atEnd() const {
    std::lock_guard lock(mu_);
    return trackEnd_ || !scrollable_;
}

void TextView::appendLocked(std::string_view text) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        lines_.back().text.append(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        // The closed line's tags decide the style the next line starts with.
        Style state = lines_.back().start;
        // The whole line is parsed once it is closed, not each piece as it arrives, so a tag split
        // over two writes, "[re" and "d]x", still works.
        if (dynamic_) styleText(lines_.back().text, true, state, baseStyle());
        lines_.push_back(Line{"", state});
        text.remove_prefix(nl + 1);
    }
    trimLocked();
}

void TextView::restyleLocked() {
    Style state = baseStyle();
    for (auto& line : lines_) {
        line.start = state;
        // Only the update of `state` matters here; the styled characters are thrown away.
        if (dynamic_) styleText(line.text, true, state, baseStyle());
    }
}

void TextView::trimLocked() {
    // The open last line is not counted while it is empty, so a view keeps maxLines_ whole lines.
    std::size_t keep = maxLines_ + (lines_.back().text.empty() ? 1 : 0);
    while (maxLines_ > 0 && lines_.size() > keep) {
        lines_.pop_front();
        rowOffset_ = std::max(rowOffset_ - 1, 0);
    }
}

void TextView::changed() {
    std::lock_guard lock(mu_);
    // Queued with mu_ held. A callback that reads the text locks mu_ itself, so it must not run
    // inside this call.
    if (changedFn_) callbacks_->push(changedFn_);
}

namespace {

// Cuts one line of styled characters into rows of at most `width` cells. With word wrap a row ends
// after the last blank that fits, when there is one.
void wrapLine(const std::vector<StyledChar>& chars, int width, bool wrap, bool wordWrap,
              std::vector<std::vector<StyledChar>>& rows) {
    // At least one cell, or the loop below would never move on.
    auto w = static_cast<std::size_t>(std::max(width, 1));
    // Without wrapping the row may stay wider than `width`; draw() cuts it.
    if (!wrap || chars.size() <= w) {
        rows.push_back(chars);
        return;
    }
    std::size_t start = 0;
    while (start < chars.size()) {
        std::size_t end = std::min(start + w, chars.size());
        if (wordWrap && end < chars.size()) {
            // The blank stays at the end of its row. In "12:00:02 a long line that must wrap here"
            // at width 30, "must" would end exactly at 30, but the last blank within reach is
            // character 26, so "must" moves down. A blank in the row's first cell is not used, and
            // a word with no blank before it is cut at the width.
            for (std::size_t k = end; k > start + 1; --k) {
                if (chars[k - 1].ch == U' ') {
                    end = k;
                    break;
                }
            }
        }
        rows.emplace_back(chars.begin() + static_cast<std::ptrdiff_t>(start),
                          chars.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
    }
}

}  // namespace

void TextView::draw(Screen& screen) {
    drawFrame(screen);
    Rect inner = innerRect();
    if (inner.width <= 0 || inner.height <= 0) return;
    std::lock_guard lock(mu_);
    Style base = baseStyle();
    // The open line takes no row while it is empty, so a log ending in a line feed shows text down
    // to its last row.
    std::size_t count = lines_.back().text.empty() ? lines_.size() - 1 : lines_.size();

    std::vector<std::vector<StyledChar>> rows;
    auto lineRows = [&](std::size_t i, std::vector<std::vector<StyledChar>>& out) {
        Style state = lines_[i].start;
        wrapLine(styleText(lines_[i].text, dynamic_, state, base), inner.width, wrap_, wordWrap_, out);
    };
    if (trackEnd_ || !scrollable_) {
        // Only the last screenful is needed: walk back from the end until it is filled.
        std::deque<std::vector<StyledChar>> tail;
        for (std::size_t i = count; i > 0 && static_cast<int>(tail.size()) < inner.height; --i) {
            std::vector<std::vector<StyledChar>> r;
            lineRows(i - 1, r);
            tail.insert(tail.begin(), r.begin(), r.end());
        }
        // Lines are added whole, so the tail can overshoot: at height 4, two lines of 3 rows each
        // give 6, and the top 2 are skipped.
        std::size_t skip = tail.size() > static_cast<std::size_t>(inner.height)
                               ? tail.size() - static_cast<std::size_t>(inner.height)
                               : 0;
        rows.assign(tail.begin() + static_cast<std::ptrdiff_t>(skip), tail.end());
    } else {
        for (std::size_t i = 0; i < count && static_cast<int>(rows.size()) < rowOffset_ + inner.height; ++i) {
            lineRows(i, rows);
        }
        // An offset past the last row leaves nothing to draw instead of erasing beyond the end.
        std::size_t from = std::min(rows.size(), static_cast<std::size_t>(rowOffset_));
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(from));
    }

    for (std::size_t r = 0; r < rows.size() && static_cast<int>(r) < inner.height; ++r) {
        const auto& row = rows[r];
        int n = std::min(static_cast<int>(row.size()), inner.width);
        int x = inner.x;
        // A row of 5 in a width of 10 starts 2 cells in when centred and 5 when right-aligned.
        if (align_ == Align::Center) x += (inner.width - n) / 2;
        if (align_ == Align::Right) x += inner.width - n;
        for (int i = 0; i < n; ++i) {
            const auto& sc = row[static_cast<std::size_t>(i)];
            screen.setCell(x + i, inner.y + static_cast<int>(r), sc.ch, sc.style);
        }
    }
}

}  // namespace korvane::termui
