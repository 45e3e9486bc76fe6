/*
 * Exercises the widgets without a terminal. Layout and drawing tests give a widget a rectangle,
 * draw it into a Screen and compare the text, cell colours or resulting widths. Input tests call
 * the key and click handlers directly and record what the callbacks receive, so they check both
 * the final state and how often a callback ran. The last test waits for callbacks that run on
 * another thread and therefore needs its own lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/termui/button.h"
#include "internal/termui/checkbox.h"
#include "internal/termui/dropdown.h"
#include "internal/termui/flex.h"
#include "internal/termui/input_field.h"
#include "internal/termui/list.h"
#include "internal/termui/pages.h"
#include "internal/termui/text_view.h"

namespace korvane::termui {
namespace {

// A small tree like the core's main page: a bordered bar with a dropdown and a button, a bordered
// log view and a status row with a separator.
TEST(RenderTest, SmallTreeSnapshot) {
    auto port = std::make_shared<DropDown>();
    port->setLabel("Port:");
    port->setOptions({"ttyUSB0", "ttyUSB1"}, nullptr);
    // Index 1 is the second option, which is why the snapshot shows "ttyUSB1".
    port->setCurrentOption(1);
    auto connect = std::make_shared<Button>("Connect");
    auto bar = std::make_shared<Flex>(Flex::Direction::Columns);
    bar->setBorder(true);
    bar->setTitle(" Connection: [red]disconnected[-] ");
    bar->setTitleAlign(Align::Left);
    // The two numbers are fixed size and proportion. Inside the border 30 cells are left: 14 + 1 +
    // 9 are fixed, and the last empty item takes the other 6.
    bar->addItem(port, 14, 0, true);
    bar->addItem(nullptr, 1, 0, false);
    bar->addItem(connect, 9, 0, false);
    bar->addItem(nullptr, 0, 1, false);

    auto log = std::make_shared<TextView>();
    log->setDynamicColors(true);
    log->setBorder(true);
    log->setTitle(" Logs ");
    log->setTitleAlign(Align::Left);
    log->setWordWrap(true);
    // The second line has 40 characters and the log is 30 wide inside its border, so it takes two
    // rows.
    log->write("12:00:01 [green]started[-]\n12:00:02 a long line that must wrap here\n");
    log->scrollToEnd();

    auto left = std::make_shared<TextView>();
    left->setText("left");
    auto sep = std::make_shared<TextView>();
    sep->setText("│");
    auto right = std::make_shared<TextView>();
    right->setTextAlign(Align::Right);
    right->setText("right");
    auto status = std::make_shared<Flex>(Flex::Direction::Columns);
    status->addItem(left, 6, 0, false);
    status->addItem(sep, 1, 0, false);
    // The empty item takes what the fixed ones leave, 32 - 6 - 1 - 8 = 17 cells, and so pushes
    // "right" to the edge.
    status->addItem(nullptr, 0, 1, false);
    status->addItem(right, 8, 0, false);

    auto root = std::make_shared<Flex>(Flex::Direction::Rows);
    root->addItem(bar, 3, 0, false);
    // The log gets 9 - 3 - 1 = 5 rows, 3 of them inside its border: one for the first line and two
    // for the wrapped one.
    root->addItem(log, 0, 1, true);
    root->addItem(status, 1, 0, false);

    Screen screen(32, 9);
    ASSERT_TRUE(screen.init("UTF-8"));
    root->setRect(Rect{0, 0, 32, 9});
    root->draw(screen);
    EXPECT_EQ(screen.text(),
              "┌ Connection: disconnected ────┐\n"
              "│Port:ttyUSB1    Connect       │\n"
              "└──────────────────────────────┘\n"
              "┌ Logs ────────────────────────┐\n"
              "│12:00:01 started              │\n"
              "│12:00:02 a long line that     │\n"
              "│must wrap here                │\n"
              "└──────────────────────────────┘\n"
              "left  │                    right");
    // The tag coloured only "disconnected" in the title.
    EXPECT_EQ(screen.cell(14, 0).style.fg, colors::Red);
    // Column 13 is the blank before the tag: the corner is at 0, a blank at 1 and "Connection:" at
    // 2 to 12.
    EXPECT_EQ(screen.cell(13, 0).style.fg, theme().title);
}

TEST(RenderTest, LogViewAtEndShowsTheLastLinesAndKeepsAtMostMaxLines) {
    TextView view;
    view.setMaxLines(3);
    // Each write closes its line, so the view holds an open empty line on top of the three it
    // keeps. lineCount() leaves that one out, while text() shows it as the final line feed.
    for (int i = 1; i <= 6; ++i) view.write("line " + std::to_string(i) + "\n");
    EXPECT_EQ(view.lineCount(), 3u);
    EXPECT_EQ(view.text(), "line 4\nline 5\nline 6\n");
    view.scrollToEnd();
    Screen screen(10, 2);
    view.setRect(Rect{0, 0, 10, 2});
    view.draw(screen);
    EXPECT_EQ(screen.text(), "line 5\nline 6");
}

TEST(RenderTest, ColourStateCarriesToTheNextLine) {
    TextView view;
    view.setDynamicColors(true);
    view.setTextColor(colors::Green);
    // "[red]" is never closed on the first line, so "b" starts red. "[-]" stands after "b" and
    // takes effect from the third line on, returning to the text colour set above.
    view.write("[red]a\nb[-]\nc");
    Screen screen(4, 3);
    view.setRect(Rect{0, 0, 4, 3});
    view.draw(screen);
    EXPECT_EQ(screen.cell(0, 1).style.fg, colors::Red);
    EXPECT_EQ(screen.cell(0, 2).style.fg, colors::Green);
    EXPECT_EQ(view.text(true), "a\nb\nc");
}

TEST(FlexTest, FixedSizesFirstThenProportionsWithRemainderCarried) {
    struct Case {
        int width;
        std::vector<std::pair<int, int>> items;  // fixed, proportion
        std::vector<int> widths;
    };
    // The widths follow from giving each proportional item its share of what is still left,
    // rounded down. For width 10, the fixed 3 leaves 7: 7 * 1 / 2 = 3, then the remaining 4. For
    // width 80, 80 * 1 / 3 = 26, then 54. For width 9, the fixed items leave 7, which splits into
    // 2, 2 and 3.
    const Case cases[] = {
        {10, {{3, 0}, {0, 1}, {0, 1}}, {3, 3, 4}},
        {80, {{0, 1}, {0, 2}}, {26, 54}},
        {12, {{30, 0}, {0, 1}}, {12, 0}},  // a fixed item wider than the layout is cut
        {9, {{0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}}, {2, 1, 2, 1, 3}},
        {5, {{0, 0}, {0, 1}}, {0, 5}},  // size 0 and proportion 0: hidden
    };
    for (const auto& c : cases) {
        Flex flex(Flex::Direction::Columns);
        std::vector<std::shared_ptr<Box>> boxes;
        for (auto [fixed, prop] : c.items) {
            boxes.push_back(std::make_shared<Box>());
            flex.addItem(boxes.back(), fixed, prop, false);
        }
        flex.setRect(Rect{0, 0, c.width, 1});
        // Wider than the widest layout in the table, so the grid itself does not limit a case.
        Screen screen(100, 1);
        flex.draw(screen);
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i]->rect().width, c.widths[i]) << "width " << c.width << " item " << i;
        }
    }
}

TEST(PagesTest, SwitchingToAPageHidesTheOthers) {
    Pages pages;
    auto a = std::make_shared<TextView>();
    a->setText("page a");
    auto b = std::make_shared<TextView>();
    b->setText("page b");
    pages.addPage("a", a, true, true);
    pages.addPage("b", b, true, false);
    pages.addPage("c", std::make_shared<Box>(), true, true);
    // Both "a" and "c" have to disappear, not just the page that was in front.
    pages.switchToPage("b");
    EXPECT_FALSE(pages.isVisible("a"));
    EXPECT_TRUE(pages.isVisible("b"));
    EXPECT_FALSE(pages.isVisible("c"));
    EXPECT_EQ(pages.frontPage(), "b");
    // An unknown name changes nothing: "b" stays in front.
    pages.switchToPage("missing");
    EXPECT_EQ(pages.frontPage(), "b");
    Screen screen(8, 1);
    pages.setRect(Rect{0, 0, 8, 1});
    pages.draw(screen);
    EXPECT_EQ(screen.text(), "page b");
}

TEST(DropDownTest, SetOptionsReplacesOrClearsTheCallbackAndSelectingRunsIt) {
    DropDown d;
    std::vector<std::pair<std::string, int>> seen;
    d.setOptions({"9600", "115200"},
                 [&](const std::string& t, int i) { seen.emplace_back("first:" + t, i); });
    d.setCurrentOption(1);
    d.setOptions({"A", "B", "C"}, [&](const std::string& t, int i) { seen.emplace_back("second:" + t, i); });
    // New options drop the old selection. No callback reports this, as `want` has no entry between
    // "first:115200" and "second:C".
    EXPECT_EQ(d.currentOption().first, -1);
    d.setCurrentOption(2);
    // Index 7 is outside the three options, so the selection is cleared and the callback gets an
    // empty text with -1.
    d.setCurrentOption(7);
    // The null callback replaces the second one, so choosing "X" below changes the selection
    // without adding to `seen`.
    d.setOptions({"X"}, nullptr);
    d.setCurrentOption(0);
    const std::vector<std::pair<std::string, int>> want{
        {"first:115200", 1}, {"second:C", 2}, {"second:", -1}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(d.currentOption(), (std::pair<int, std::string>{0, "X"}));
}

TEST(InputTest, DisabledControlsIgnoreKeysAndClicks) {
    int pressed = 0;
    Button b("Go");
    b.setSelectedFunc([&] { ++pressed; });
    DropDown d;
    d.setOptions({"a", "b"}, [&](const std::string&, int) { ++pressed; });
    Checkbox c;
    InputField f;

    b.setDisabled(true);
    d.setDisabled(true);
    c.setDisabled(true);
    f.setDisabled(true);
    // A disabled control returns false to say that it did not handle the event, and its state and
    // callbacks stay untouched.
    EXPECT_FALSE(b.handleKey({Key::Enter}));
    EXPECT_FALSE(b.handleClick());
    EXPECT_FALSE(d.handleKey({Key::Down}));
    EXPECT_FALSE(d.handleClick());
    EXPECT_FALSE(c.handleClick());
    EXPECT_FALSE(f.handleKey({Key::Rune, U'1'}));
    EXPECT_EQ(pressed, 0);
    EXPECT_FALSE(c.isChecked());
    EXPECT_EQ(f.text(), "");

    b.setDisabled(false);
    d.setDisabled(false);
    EXPECT_TRUE(b.handleKey({Key::Enter}));
    // With nothing selected before, the click picks the first option, "a".
    EXPECT_TRUE(d.handleClick());
    // Both callbacks share the counter: one step from the button, one from the dropdown.
    EXPECT_EQ(pressed, 2);
    EXPECT_EQ(d.currentOption().second, "a");
}

TEST(InputTest, CheckboxRunsItsCallbackOnlyOnChange) {
    Checkbox c;
    std::vector<bool> seen;
    c.setChangedFunc([&](bool on) { seen.push_back(on); });
    // The box starts unchecked, so this is no change and is not reported; neither is the second
    // setChecked(true). The space key then toggles it back to false.
    c.setChecked(false);
    c.setChecked(true);
    c.setChecked(true);
    c.handleKey({Key::Rune, U' '});
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(InputTest, InputFieldAcceptanceRules) {
    InputField f;
    f.setAcceptanceFunc(acceptFloat);
    // The field asks the acceptance function as keys arrive: 'x' and the second '.' are refused,
    // and the rest adds up to "-12.5".
    for (char32_t c : std::u32string(U"-1x2.5.")) f.handleKey({Key::Rune, c});
    EXPECT_EQ(f.text(), "-12.5");
    f.handleKey({Key::Backspace});
    EXPECT_EQ(f.text(), "-12.");
    struct Case {
        std::string text;
        bool integer, decimal;
    };
    // Unfinished numbers such as "-" must pass, or a negative value could not be typed from its
    // first key on. A point is accepted for decimals only, and the empty text for neither.
    for (const auto& c : std::vector<Case>{{"-", true, true},
                                           {".", false, true},
                                           {"-.", false, true},
                                           {"12", true, true},
                                           {"1a", false, false},
                                           {"", false, false},
                                           {"1.2.3", false, false}}) {
        EXPECT_EQ(acceptInteger(c.text, 0), c.integer) << c.text;
        EXPECT_EQ(acceptFloat(c.text, 0), c.decimal) << c.text;
    }
}

TEST(ListTest, CurrentItemMovesWithinTheList) {
    List l;
    std::vector<int> changed;
    l.setChangedFunc([&](int i, const std::string&, const std::string&) { changed.push_back(i); });
    // -1 stands for no current item while the list is empty.
    EXPECT_EQ(l.currentItem(), -1);
    l.addItem("a.cmd");
    l.addItem("b.cmd");
    l.handleKey({Key::Down});
    // The second press finds no further item, so the index stays at 1 and the callback does not
    // run again.
    l.handleKey({Key::Down});
    EXPECT_EQ(l.currentItem(), 1);
    EXPECT_EQ(l.itemText(1).first, "b.cmd");
    EXPECT_EQ(changed, (std::vector<int>{0, 1}));
    l.clear();
    EXPECT_EQ(l.itemCount(), 0);
}

TEST(TextViewTest, ChangeCallbackRunsOnAnotherTaskOncePerWriteInOrder) {
    TextView view;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    const auto self = std::this_thread::get_id();
    bool otherTask = true;
    view.setChangedFunc([&] {
        // The callback runs on another thread, so `seen` and `otherTask` are guarded by `mu`.
        std::lock_guard lock(mu);
        if (std::this_thread::get_id() == self) otherTask = false;
        seen.push_back(view.text());
        cv.notify_all();
    });
    view.write("a");
    view.write("b");
    view.setText("c");
    // Taken only after the writes. The callback holds `mu` while view.text() takes the view's
    // lock, so writing with `mu` held would take the two locks in the opposite order.
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so callbacks that finished earlier are not missed;
    // the time limit turns a lost callback into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 3; }));
    EXPECT_TRUE(otherTask);
    // Each callback ran after its own write; the text it read is at least that far along.
    EXPECT_NE(seen[0], "");
    // The third callback is queued after setText() has replaced the text, so it can read nothing
    // but "c".
    EXPECT_EQ(seen[2], "c");
}

}  // namespace
}  // namespace korvane::termui
