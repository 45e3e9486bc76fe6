// An interactive run's input path: key presses and clicks injected through the screen reach the loop,
// the capture, the focus order and the focused control.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/termui/application.h"
#include "internal/termui/button.h"
#include "internal/termui/checkbox.h"
#include "internal/termui/dropdown.h"
#include "internal/termui/flex.h"
#include "internal/termui/pages.h"

namespace korvane::termui {
namespace {

// One control for each case the input path must tell apart: enabled, disabled, nested, on a hidden
// page and without room. The callbacks capture this, so a Form must stay where it was built.
struct Form {
    std::shared_ptr<Pages> pages = std::make_shared<Pages>();
    std::shared_ptr<Button> ok = std::make_shared<Button>("OK");
    std::shared_ptr<Button> off = std::make_shared<Button>("Off");
    std::shared_ptr<DropDown> drop = std::make_shared<DropDown>();
    std::shared_ptr<Checkbox> box = std::make_shared<Checkbox>();
    std::shared_ptr<Button> hidden = std::make_shared<Button>("Hidden");  // on a page not shown
    std::vector<std::string> pressed;

    Form() {
        drop->setOptions({"a", "b", "c"}, nullptr);
        // Starts at "a", so a single step by key or click shows up as "b".
        drop->setCurrentOption(0);
        off->setDisabled(true);
        ok->setSelectedFunc([this] { pressed.push_back("ok"); });
        off->setSelectedFunc([this] { pressed.push_back("off"); });
        hidden->setSelectedFunc([this] { pressed.push_back("hidden"); });
        // Columns: [ok 6] [off 6] [drop in a nested rows layout, 10] [box 6] [zero-sized item]
        auto inner = std::make_shared<Flex>(Flex::Direction::Rows);
        // The extra layout level means the dropdown is found only by descending through the
        // children of a child.
        inner->addItem(drop, 1, 0, true);
        auto row = std::make_shared<Flex>(Flex::Direction::Columns);
        row->addItem(ok, 6, 0, true);
        row->addItem(off, 6, 0, false);
        row->addItem(inner, 10, 0, false);
        row->addItem(box, 6, 0, false);
        // With size and proportion both 0 it gets width 0, and Flex::children leaves it out.
        row->addItem(std::make_shared<Button>("Gone"), 0, 0, false);
        pages->addPage("other", hidden, true, false);
        pages->addPage("main", row, true, true);
    }
};

// Runs the application loop on its own thread while the test body injects input from the test
// thread. Application state is read and changed through queueUpdate once the loop runs.
class InjectedInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = std::make_unique<Screen>(40, 3);
        ASSERT_TRUE(s->init("UTF-8"));
        // The raw pointer is taken before the screen is moved into the application, and the tests
        // inject through it.
        screen = s.get();
        app.setScreen(std::move(s));
        app.setRoot(form.pages, true);
    }
    void run() {
        loop = std::jthread([this] { result.set_value(app.run()); });
        // An empty update that must be accepted before any test goes on to inject input.
        ASSERT_TRUE(app.queueUpdate([] {}));
    }
    void TearDown() override {
        // Nothing to stop when the test never called run or has already joined the loop itself.
        if (!loop.joinable()) return;
        app.queueUpdate([this] { app.stop(); });
        loop.join();
    }
    // Fetches the focus on the loop's side. f is captured by reference and returned right after,
    // so this relies on the update having run when queueUpdate returns.
    std::shared_ptr<Box> focused() {
        std::shared_ptr<Box> f;
        app.queueUpdate([&] { f = app.focus(); });
        return f;
    }

    Form form;
    Application app;
    Screen* screen = nullptr;
    std::promise<base::Status> result;
    // Declared last, so it is destroyed first: the thread is joined while the form, the
    // application and the promise it uses still exist.
    std::jthread loop;
};

TEST_F(InjectedInputTest, NothingIsInjectedWhileNoLoopRuns) {
    EXPECT_FALSE(screen->injectKey({Key::Tab, 0}));
}

// Three controls can take the focus, so the fourth Tab must come back to the first.
TEST_F(InjectedInputTest, TabVisitsEnabledControlsOnScreenInLayoutOrderAndWraps) {
    run();
    std::vector<std::shared_ptr<Box>> seen;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(screen->injectKey({Key::Tab, 0}));
        seen.push_back(focused());
    }
    // The disabled button, the control of the hidden page and the zero-sized one are passed over.
    std::vector<std::shared_ptr<Box>> want{form.ok, form.drop, form.box, form.ok};
    EXPECT_EQ(seen, want);
    // Backtab from the first control wraps the other way, to the last.
    ASSERT_TRUE(screen->injectKey({Key::Backtab, 0}));
    EXPECT_EQ(focused(), form.box);
    EXPECT_TRUE(form.box->hasFocus());
    EXPECT_FALSE(form.ok->hasFocus());
}

TEST_F(InjectedInputTest, KeysGoToTheFocusedControlAfterTheCapture) {
    std::vector<Key> captured;
    app.setInputCapture([&](const KeyEvent& ev) {
        captured.push_back(ev.key);
        // Returning true uses the key up; every other key goes on to the focused control.
        return ev.key == Key::F1;
    });
    run();
    ASSERT_TRUE(screen->injectKey({Key::Tab, 0}));  // OK
    ASSERT_TRUE(screen->injectKey({Key::Enter, 0}));
    ASSERT_TRUE(screen->injectKey({Key::F1, 0}));   // used by the capture only
    ASSERT_TRUE(screen->injectKey({Key::Tab, 0}));  // the dropdown
    ASSERT_TRUE(screen->injectKey({Key::Down, 0}));
    // Exactly one press: Enter reached the button once, and F1 did not add another.
    EXPECT_EQ(form.pressed, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(form.drop->currentOption().second, "b");
    // The capture sees all five keys in order, including those it lets through.
    EXPECT_EQ(captured, (std::vector<Key>{Key::Tab, Key::Enter, Key::F1, Key::Tab, Key::Down}));
}

// Injecting succeeds even when the click has no effect, so the checks look at the controls
// instead.
TEST_F(InjectedInputTest, ClicksNeedTheMouseAndReachOnlyEnabledControls) {
    run();
    // Columns: OK at 0-5, Off at 6-11, the dropdown at 12-21, the box at 22-27.
    ASSERT_TRUE(screen->injectClick(2, 0));
    EXPECT_TRUE(form.pressed.empty()) << "mouse not enabled";
    app.queueUpdate([&] { app.enableMouse(true); });
    ASSERT_TRUE(screen->injectClick(2, 0));
    ASSERT_TRUE(screen->injectClick(8, 0));   // disabled
    ASSERT_TRUE(screen->injectClick(14, 0));  // the dropdown moves on
    ASSERT_TRUE(screen->injectClick(23, 0));  // the box toggles
    ASSERT_TRUE(screen->injectClick(35, 2));  // nothing there
    EXPECT_EQ(form.pressed, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(form.drop->currentOption().second, "b");
    EXPECT_TRUE(form.box->isChecked());
    // A click also moves the focus. The last one hit no control, so the focus stays on the box.
    EXPECT_EQ(focused(), form.box);
}

TEST_F(InjectedInputTest, AControlDisabledWhileFocusedIgnoresKeys) {
    run();
    ASSERT_TRUE(screen->injectKey({Key::Tab, 0}));
    app.queueUpdate([&] { form.ok->setDisabled(true); });
    ASSERT_TRUE(screen->injectKey({Key::Enter, 0}));
    EXPECT_TRUE(form.pressed.empty());
}

// The capture calls stop from inside the loop's own event handling, and the run must still end
// with success.
TEST_F(InjectedInputTest, AnEventThatStopsTheLoopEndsTheRun) {
    app.setInputCapture([&](const KeyEvent& ev) {
        if (ev.key != Key::Escape) return false;
        app.stop();
        return true;
    });
    run();
    ASSERT_TRUE(screen->injectKey({Key::Escape, 0}));
    // Joined here so that the result is set before it is read; TearDown then finds nothing to
    // join.
    loop.join();
    EXPECT_TRUE(result.get_future().get());
    // Once the run is over, injected input is refused just as before it started.
    EXPECT_FALSE(screen->injectKey({Key::Tab, 0}));
}

}  // namespace
}  // namespace korvane::termui
