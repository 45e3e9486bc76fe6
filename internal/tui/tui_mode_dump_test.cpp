// The GNSS mode page as drawn on a wide screen, compared with the recorded drawing, so that moving the
// page between layout helpers cannot shift a cell unnoticed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/termui/screen.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/support/test_files.h"

namespace korvane::tui {
namespace {

namespace fs = std::filesystem;

TEST(ModePageDump, DrawsAsRecorded) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-dump-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::path old = fs::current_path();
    fs::current_path(dir);
    ASSERT_TRUE(logger::Init("."));
    std::string text;
    {
        auto app = NewApp();
        auto page = AppTestSeam::view(*app).pages->page("gnss_mode_config");
        ASSERT_TRUE(page);
        termui::Screen screen(200, 60);
        ASSERT_TRUE(screen.init("UTF-8"));
        page->setRect({0, 0, 200, 60});
        page->draw(screen);
        text = screen.text() + "\n";
    }
    logger::Close();
    base::resetToStdout();
    fs::current_path(old);
    fs::remove_all(dir);

    const fs::path golden = fs::path(KORVANE_SOURCE_DIR) / "internal/tui/testdata/mode_page_200x60.txt";
    if (std::getenv("KORVANE_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << text;
    EXPECT_EQ(text, testsupport::readFile(golden));
}

}  // namespace
}  // namespace korvane::tui
