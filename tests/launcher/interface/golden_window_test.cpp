/*
 * Compares whole frames of the launcher window with stored PNG pictures. GoldenTest lays out a
 * game with a title, a cover and a backdrop, all generated, so that the picture depends on nothing
 * outside the test. Each test brings the window into one state and hands over to compare(), which
 * waits for the glyphs, captures a frame and counts the pixels that differ. With the update
 * variable set, the same path writes the picture instead and no comparison takes place.
 */
#include <cstdlib>

#include "launcher/interface/fonts.h"
#include "tests/launcher/interface/window_fixture.h"
#include "tests/support/param_sfo.h"
#include "tests/support/picture_compare.h"
#include "tests/support/png_file.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

// A picture with gradients and hard edges, so scaling, cropping and blur all show.
TestSupport::PngImage pattern(int width, int height, int seed) {
    TestSupport::PngImage image{width, height, {}};
    // Four bytes a pixel, in the order red, green, blue, alpha. The cast comes first so that the
    // product is not computed in int.
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            u8* p = image.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            // Squares of 24 pixels; the seed decides which ones are light. At x = 24, y = 0 the
            // sum is 1 with seed 0, so the square is dark, and 2 with seed 1, so it is light.
            // Cover and backdrop thus differ although they share the code.
            const bool stripe = ((x / 24) + (y / 24) + seed) % 2 == 0;
            // Red grows from left to right and blue from top to bottom, so a shifted or mirrored
            // picture changes colour: column 128 of 256 has red 127.
            p[0] = static_cast<u8>(x * 255 / width);
            p[1] = static_cast<u8>(stripe ? 200 : 60);
            p[2] = static_cast<u8>(y * 255 / height);
            p[3] = 255;
        }
    }
    return image;
}

// Param.sfo texts carry their closing NUL as part of the value.
std::vector<u8> text(const std::string& value) {
    std::vector<u8> bytes{value.begin(), value.end()};
    bytes.push_back(0);
    return bytes;
}

// The idle main window over a game with cover and backdrop, compared with the stored picture
// (tests/support/picture_compare.h); LAUNCHER_UPDATE_GOLDEN=1 stores it instead
// (tests/launcher/interface/update_goldens.sh).
class GoldenTest : public WindowTest {
protected:
    void arrange() override {
        const std::vector<u8> sfo =
            TestSupport::ParamSfo({{"TITLE_ID", 0x0204, text("CUSA04321")},
                                   {"APP_VER", 0x0204, text("01.09")},
                                   {"TITLE", 0x0204, text("Golden title")}});
        writeText(game / "sce_sys" / "param.sfo", std::string{sfo.begin(), sfo.end()});
        ASSERT_TRUE(TestSupport::writePng(game / "sce_sys" / "icon0.png", pattern(256, 256, 0)));
        ASSERT_TRUE(TestSupport::writePng(game / "sce_sys" / "pic1.png", pattern(640, 360, 1)));
        writeText(game / "eboot.bin", "an eboot");
        // The field shows the path: relative to a working folder of the test's own, it reads
        // the same in every run.
        previousFolder = fs::current_path();
        fs::current_path(temp.path());
        writeText(data / "user" / "launcher.json", "{\"game\": \"game\"}");
    }

    // The base class tears down while the relative game path still leads to the game. The folder
    // is empty if an assertion ended arrange() before it was saved, and then there is nothing to
    // go back to.
    void TearDown() override {
        WindowTest::TearDown();
        if (!previousFolder.empty()) {
            fs::current_path(previousFolder);
        }
    }

    fs::path previousFolder;

    // Brings the window to rest, captures one frame and checks it against `name`.png, or stores it
    // under that name. Its assertions return from here only, so it stands last in the tests.
    void compare(const std::string& name) {
        // The pointer rests beside the sidebar, over nothing that reacts.
        moveTo(4, 400);
        // A character whose glyph is not there yet is drawn as a gap, which would count as
        // differing pixels.
        ASSERT_TRUE(until([] { return !Interface::glyphsPending(); }));
        step(30);
        // The request is for the frame the next step() draws; the picture is then in app->capture.
        app->captureNextFrame = true;
        step();
        ASSERT_TRUE(app->capture.has_value());
        const RgbaImage& shot = *app->capture;
        const fs::path golden = fs::path{LAUNCHER_GOLDEN_DIR} / (name + ".png");
        const char* update = std::getenv("LAUNCHER_UPDATE_GOLDEN");
        // Only the exact value "1" stores the picture. Any other value, or none, compares.
        if (update != nullptr && std::string{update} == "1") {
            ASSERT_TRUE(TestSupport::writePng(golden, {shot.width, shot.height, shot.pixels}));
            return;
        }
        const auto expected = TestSupport::readPng(golden);
        ASSERT_TRUE(expected.has_value()) << golden;
        // The sizes have to match before the pixels are counted one against the other.
        ASSERT_EQ(expected->width, shot.width);
        ASSERT_EQ(expected->height, shot.height);
        const TestSupport::PngImage seen{shot.width, shot.height, shot.pixels};
        const std::size_t differing = TestSupport::differingPixels(*expected, seen);
        if (differing > TestSupport::pictureDifferingAllowed) {
            // Written beside the test's temporary folder and not into it, with the path in the
            // failure text, so the two pictures can be looked at together.
            const fs::path actual = temp.path().parent_path() / (name + "_actual.png");
            TestSupport::writePng(actual, seen);
            ADD_FAILURE() << differing << " pixels differ from " << golden << " (at most "
                          << TestSupport::pictureDifferingAllowed << " may); this frame is "
                          << actual;
        }
    }
};

// The window shows its content before it builds the full glyph atlas and the cover and
// backdrop; the times are measured and printed, not asserted (bench/ holds timings).
TEST_F(GoldenTest, FirstFrameComesBeforeTheSlowBuild) {
    // The fixture's window may be past its start, so a new one is opened on the same engine. The
    // old one is destroyed first; both share the fonts that fontsComplete() asks about.
    app.reset();
    app = std::make_unique<Interface::LauncherApp>(*engine);
    std::string error;
    ASSERT_TRUE(app->open(error)) << error;
    EXPECT_FALSE(Interface::fontsComplete());
    step();
    // A start time below zero means that the stage has not been reached: after one frame the first
    // content has its time and the complete window does not.
    EXPECT_GE(app->startup().firstContent, 0);
    EXPECT_LT(app->startup().complete, 0) << "nothing slow before the first frame";
    EXPECT_TRUE(drawn("play"));
    EXPECT_TRUE(drawn("coverPlaceholder")) << "the cover comes after the first frame";
    ASSERT_TRUE(until([] { return Interface::fontsComplete(); }));
    step();
    EXPECT_GE(app->startup().complete, app->startup().firstContent);
    EXPECT_TRUE(drawn("cover"));
    std::printf("start to first content %.3f s, to complete %.3f s\n",
                app->startup().firstContent, app->startup().complete);
    // The same picture as in the next test, so a window built in stages must end up looking like
    // any other.
    compare("main_window_en");
}

TEST_F(GoldenTest, IdleMainWindowInEnglish) {
    ASSERT_TRUE(drawn("cover"));
    compare("main_window_en");
}

TEST_F(GoldenTest, IdleMainWindowInSimplifiedChinese) {
    // The Chinese texts are drawn, not replaced by boxes.
    ASSERT_NE(Interface::font(Interface::FontFace::sans, 12.5f)->FindGlyphNoFallback(0x542F),
              nullptr);
    // The click switches the language of the running window, so relabelling is part of what the
    // picture checks.
    click("language.1");
    compare("main_window_zh_hans");
}

TEST_F(GoldenTest, CrashReportSheet) {
    // The report is put into the engine directly, so no game has to crash and the texts are the
    // same in every run.
    engine->activeCrashReport = CrashReportData{
        -11, exitCodeHex(-11),
        {"The graphics device was lost: update the driver or lower the render resolution."},
        {"VK_ERROR_DEVICE_LOST", "STOP: fatal fault in the game thread"},
        "Runtime: starting\nRuntime: pad map: 0 gamepad and 2 keyboard buttons remapped\n"
        "STOP: fatal fault in the game thread"};
    // One frame for the window to notice the report and open the sheet.
    step();
    compare("crash_sheet");
}

TEST_F(GoldenTest, KeyBindingSheetInTraditionalChinese) {
    engine->language = AppLanguage::zhHant;
    step();
    // The control has to be in view before it can be clicked.
    scrollTo("keymap");
    click("keymap");
    compare("keymap_sheet_zh_hant");
}

} // namespace
