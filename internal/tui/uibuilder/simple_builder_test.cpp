/*
 * Checks the layout builders in two ways: by the sizes and proportions stored in the returned
 * rows, and by the text a widget leaves on an in-memory screen. The draw helper does the second,
 * giving the widget the whole screen as its rectangle first. Expected texts stop at the last
 * visible character, although the screens are wider.
 */
#include "internal/tui/uibuilder/simple_builder.h"

#include <gtest/gtest.h>

#include "internal/termui/button.h"
#include "internal/termui/screen.h"

namespace korvane::uibuilder {
namespace {

std::string draw(const std::shared_ptr<termui::Box>& w, int width, int height) {
    termui::Screen s(width, height);
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void.
    EXPECT_TRUE(s.init("UTF-8"));
    w->setRect({0, 0, width, height});
    w->draw(s);
    return s.text();
}

TEST(SimplePanelBuilderTest, CheckboxRowSizesEachBoxByItsName) {
    CheckboxMap boxes;
    auto row = SimplePanelBuilder{}.NewCheckboxRow({"GGA", "NAV-PVT"}, boxes);
    ASSERT_EQ(row->items().size(), 4u);
    EXPECT_EQ(row->items()[0].fixedSize, 1);
    EXPECT_EQ(row->items()[1].fixedSize, 8);
    EXPECT_EQ(row->items()[2].fixedSize, 12);
    EXPECT_EQ(row->items()[3].proportion, 1);
    // Counted before the lookups below, since operator[] adds an entry for a missing name.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes["NAV-PVT"]->label(), "NAV-PVT ");
    EXPECT_FALSE(boxes["GGA"]->isChecked());
    // The GGA box covers cells 1 to 8 (3 + 5), so NAV-PVT starts at cell 9.
    EXPECT_EQ(draw(row, 30, 1), " GGA     NAV-PVT");
}

TEST(SimplePanelBuilderTest, RtcmGridFollowsThePairTable) {
    CheckboxMap boxes;
    auto g = SimplePanelBuilder{}.NewRTCMGrid(boxes);
    // Five pairs give ten boxes, and the "1005" row adds the eleventh.
    EXPECT_EQ(boxes.size(), 11u);
    EXPECT_EQ(draw(g.grid, 45, 3),
              " 1019    1020    1042    1044    1046\n"
              "\n"
              " 1077    1087    1127    1117    1097");
    EXPECT_EQ(draw(g.row1005, 20, 1), " 1005");
    EXPECT_EQ(boxes["1005"]->label(), "1005 ");
}

TEST(SimplePanelBuilderTest, RowFromOptionReplacesOptionsAndCallbackAndSelectsTheDefault) {
    auto drop = std::make_shared<termui::DropDown>();
    int calls = 0;
    drop->setOptions({"x"}, [&](const std::string&, int) { ++calls; });
    uimodel::OptionSpec rate{"gnss.rate", "dropdown", "Rate", "5Hz", {"1Hz", "5Hz", "10Hz"}, nullptr};
    auto action = std::make_shared<termui::Button>("Set");
    auto row = SimplePanelBuilder{}.NewSelectActionRowFromOption(drop, action, rate);
    // The old callback must be gone before the default is selected, or it could count that
    // selection.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(drop->options(), rate.options);
    EXPECT_EQ(drop->currentOption(), (std::pair<int, std::string>{1, "5Hz"}));
    // [label 6] [control, proportion 1, focus] [spacer 1] [action 8] [spacer 1]
    const auto& items = row->items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].fixedSize, 6);
    EXPECT_TRUE(items[1].focus);
    EXPECT_EQ(items[1].proportion, 1);
    EXPECT_EQ(items[3].widget, action);
    EXPECT_EQ(items[3].fixedSize, 8);
    // Of 30 cells the fixed items take 16, leaving 14 for the control. The action starts at cell
    // 21, and "Set" is centred in its 8 cells, at 23.
    EXPECT_EQ(draw(row, 30, 1), " Rate:5Hz              Set");

    rate.defaultValue = "2Hz";
    setDropdownDefault(*drop, rate);
    // "2Hz" is not among the options, so the earlier choice of "5Hz" must not survive.
    EXPECT_EQ(drop->currentOption().first, -1);
}

TEST(SimplePanelBuilderTest, PanelAndCentring) {
    auto p = SimplePanelBuilder{}.NewPanel(" NAV ");
    // Nine cells lie between the corners; the five of the title leave two dashes on each side.
    EXPECT_EQ(draw(p, 11, 3), "┌── NAV ──┐\n│         │\n└─────────┘");
    auto c = centerVertically(std::make_shared<termui::Button>("x"));
    ASSERT_EQ(c->items().size(), 3u);
    EXPECT_EQ(c->items()[1].fixedSize, 1);
    EXPECT_FALSE(c->items()[1].focus);
}

}  // namespace
}  // namespace korvane::uibuilder
