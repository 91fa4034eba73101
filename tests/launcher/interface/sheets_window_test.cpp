/*
 * Works through the launcher's cheats, key map, add-on, import, crash and credits sheets as a user
 * would, clicking controls by name and stepping frames. Results are compared at up to three
 * levels: the captions drawn, the engine's values and the files on disk. The cheats and key map
 * sheets edit a draft that reaches the engine and the config file on Save, so these levels may
 * differ while a sheet is open. Imports run beside the drawing, so the tests poll for their end
 * with until() and step again before reading the alert that tells the result.
 */
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/launcher/interface/window_fixture.h"
#include "tests/support/param_sfo.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

// Ends the text with a zero byte that counts as part of the value: "ac" becomes three bytes.
std::vector<u8> sfoText(const std::string& value) {
    std::vector<u8> bytes{value.begin(), value.end()};
    bytes.push_back(0);
    return bytes;
}

// A param.sfo of an add-on: usable when its title id is the game's and its content id long
// enough to hold a label.
void writeAddon(const fs::path& folder, const std::string& titleId, const std::string& contentId,
                const std::string& title) {
    std::vector<TestSupport::SfoEntry> entries{{"TITLE_ID", 0x0204, sfoText(titleId)},
                                               {"CATEGORY", 0x0204, sfoText("ac")}};
    // An empty argument leaves the entry out altogether instead of storing an empty text, which
    // lets a test see what the sheet shows for a missing value.
    if (!contentId.empty()) {
        entries.push_back({"CONTENT_ID", 0x0204, sfoText(contentId)});
    }
    if (!title.empty()) {
        entries.push_back({"TITLE", 0x0204, sfoText(title)});
    }
    const std::vector<u8> bytes = TestSupport::ParamSfo(entries);
    // Built from a pair of iterators, so the zero bytes inside the binary data are kept; a C
    // string would end at the first one.
    writeText(folder / "sce_sys" / "param.sfo", std::string{bytes.begin(), bytes.end()});
}

// The part after the last hyphen, ADDONLABEL000001, is the label the sheet shows for an add-on
// that has no title.
const char* const usableContentId = "UP0000-CUSA00000_00-ADDONLABEL000001";

class SheetTest : public WindowTest {
protected:
    // Reads the file anew on each call, so it shows what is stored at that moment. A missing or
    // malformed file makes parse throw, which fails the test.
    nlohmann::json savedConfig() {
        return nlohmann::json::parse(readText(engine->configFile));
    }
};

TEST_F(SheetTest, CheatsEditADraftUntilSave) {
    // Starting with one cheat selected lets the draft differ from the engine in both directions,
    // by an addition and by a removal.
    engine->selectedCheats = std::set<CheatOption>{CheatOption::gold};
    engine->saveConfiguration();
    const std::string savedBefore = readText(engine->configFile);
    step();

    click("cheats");
    ASSERT_NE(app->view().cheatsSheet(), nullptr);
    EXPECT_TRUE(widget("cheat.gold").on);
    EXPECT_FALSE(widget("cheat.special_coin").on);
    click("cheat.special_coin");
    click("cheat.gold");
    click("cheat.growth_points");
    click("cheat.growth_points"); // on and off again
    // From {gold}, special_coin goes on, gold goes off, and growth_points goes on and off, which
    // leaves {specialCoin}. The engine still holds {gold}.
    EXPECT_EQ(app->view().cheatsSheet()->draft(), std::set<CheatOption>{CheatOption::specialCoin});
    EXPECT_EQ(*engine->selectedCheats, std::set<CheatOption>{CheatOption::gold});

    // A language change redraws the sheet and keeps the draft.
    engine->language = AppLanguage::zhHant;
    step();
    // Read again because the new language may be stored too; the comparison after Cancel then
    // covers Cancel alone.
    const std::string savedAfterLanguage = readText(engine->configFile);
    EXPECT_EQ(widget("sheet.title").caption, "社群作弊選項 · CUSA00000");
    EXPECT_EQ(widget("cheat.gold.credit").caption, "· 由 Velmora 提供");
    // A known version is added to the title, which is drawn again while the sheet stays open.
    engine->gameAppVer = "01.09";
    step();
    EXPECT_EQ(widget("sheet.title").caption, "社群作弊選項 · CUSA00000（01.09）");
    EXPECT_FALSE(drawn("cheats.viewSource")) << "no source link to open";
    EXPECT_EQ(widget("cheat.special_coin").caption,
              L10n{AppLanguage::zhHant}.cheatName(CheatOption::specialCoin));
    EXPECT_TRUE(widget("cheat.special_coin").on);
    EXPECT_FALSE(widget("cheat.gold").on);

    click("cheats.cancel");
    EXPECT_FALSE(app->view().showCheats);
    EXPECT_EQ(app->view().cheatsSheet(), nullptr);
    EXPECT_EQ(*engine->selectedCheats, std::set<CheatOption>{CheatOption::gold});
    EXPECT_EQ(readText(engine->configFile), savedAfterLanguage);
    EXPECT_NE(savedBefore.find("gold"), std::string::npos);

    // Reopened, the draft is the engine's again; Clear All then Save stores nothing selected.
    click("cheats");
    EXPECT_TRUE(widget("cheat.gold").on);
    EXPECT_FALSE(widget("cheat.special_coin").on);
    click("cheats.clearAll");
    EXPECT_TRUE(app->view().showCheats) << "Clear All keeps the sheet open";
    click("cheats.save");
    EXPECT_FALSE(app->view().showCheats);
    EXPECT_TRUE(engine->selectedCheats->empty());
    // A key left out would read as null and fail here, so an empty selection has to be stored as
    // an empty array.
    EXPECT_EQ(savedConfig()["cheats"], nlohmann::json::array());
    EXPECT_FALSE(drawn("cheats.badge"));
}

class KeymapTest : public SheetTest {
protected:
    // Scrolls first, since the button may lie outside the visible part of the window. The result
    // is false when no sheet appeared.
    bool open() {
        scrollTo("keymap");
        click("keymap");
        return app->view().keymapSheet() != nullptr;
    }
    // Valid only while the sheet is open, as the view's pointer is null otherwise. Call it afresh
    // after anything that may close the sheet.
    Interface::KeymapSheet& sheet() {
        return *app->view().keymapSheet();
    }
    // Starts a capture for `button` and waits until the monitor is armed.
    bool listen(const std::string& button) {
        // The rows scroll inside the sheet's own list, so the list is named as well.
        scrollTo("keymap.row." + button, "keymap.list");
        click("keymap.row." + button);
        // An empty optional differs from any button, so this also catches a click that started no
        // capture.
        if (sheet().listeningAction() != button) {
            return false;
        }
        EXPECT_EQ(widget("keymap.row." + button).caption, "[ PRESS A KEY… ]");
        // The click alone does not install the monitor; that takes some frames more. A key sent
        // before then would not be captured.
        step(6);
        return sheet().monitorInstalled();
    }
    // Reads the draft, not the engine's map. A name the draft lacks makes at() throw.
    std::string binding(const std::string& button) {
        return sheet().draftMap().at(button);
    }
};

TEST_F(KeymapTest, CapturesKeysAndButtonsBeforeAnyControl) {
    ASSERT_TRUE(open());
    EXPECT_EQ(widget("keymap.row.touchpad").caption, "TAB");
    EXPECT_EQ(widget("keymap.row.cross").caption, "Space");

    ASSERT_TRUE(listen("options"));
    // Escape closes a sheet when no capture is on. Here the monitor takes it first and it becomes
    // the binding.
    key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    EXPECT_EQ(binding("options"), "Escape");
    EXPECT_FALSE(sheet().listeningAction().has_value());
    EXPECT_FALSE(app->eventMonitor) << "the monitor goes with the capture";
    EXPECT_TRUE(app->view().showKeymap) << "Escape does not close the sheet";

    // A click on Cancel is the binding, and Cancel does not react.
    ASSERT_TRUE(listen("square"));
    click("keymap.cancel");
    EXPECT_EQ(binding("square"), "Mouse Left");
    EXPECT_TRUE(app->view().showKeymap);

    // The GUI key names nothing: the capture goes on.
    ASSERT_TRUE(listen("l1"));
    key(SDL_SCANCODE_LGUI, SDLK_LGUI);
    EXPECT_EQ(sheet().listeningAction(), "l1");
    EXPECT_EQ(binding("l1"), "Left Shift");
    // Still the capture started for l1: the ignored key did not end it, so no new listen() is
    // needed.
    key(SDL_SCANCODE_RSHIFT, SDLK_RSHIFT);
    EXPECT_EQ(binding("l1"), "Right Shift");

    // `binding` is the name kept in the draft and `caption` the text drawn on the row.
    struct Case {
        const char* button;
        SDL_Scancode scancode;
        SDL_Keycode keycode;
        const char* binding;
        const char* caption;
    };
    // Letters are kept in upper case although SDL's key code stands for the lower-case one: SDLK_a
    // gives "A".
    const Case keys[] = {
        {"r1", SDL_SCANCODE_A, SDLK_a, "A", "A"},
        {"r2", SDL_SCANCODE_1, SDLK_1, "1", "1"},
        {"l2", SDL_SCANCODE_LEFTBRACKET, SDLK_LEFTBRACKET, "[", "["},
        {"l3", SDL_SCANCODE_MINUS, SDLK_MINUS, "-", "-"},
        {"r3", SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, "Left Shift", "Left Shift"},
    };
    for (const Case& c : keys) {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(listen(c.button));
        key(c.scancode, c.keycode);
        EXPECT_EQ(binding(c.button), c.binding);
        EXPECT_EQ(widget(std::string{"keymap.row."} + c.button).caption, c.caption);
    }

    // A key another button already holds: both keep it, and nothing is said.
    ASSERT_TRUE(listen("r1"));
    key(SDL_SCANCODE_Q, SDLK_q);
    // r1 had "A" from the table above. It takes the "Q" that triangle holds, and triangle is not
    // cleared.
    EXPECT_EQ(binding("r1"), "Q");
    EXPECT_EQ(binding("triangle"), "Q");
    EXPECT_EQ(widget("keymap.row.triangle").caption, "Q");

    // The fourth mouse button, anywhere in the window.
    ASSERT_TRUE(listen("triangle"));
    // Sent as a press and a release, so the button does not stay down for the steps that follow.
    button(true, 5, 5, SDL_BUTTON_X1);
    button(false, 5, 5, SDL_BUTTON_X1);
    EXPECT_EQ(binding("triangle"), "Mouse Back");

    // A second row's button abandons the first capture.
    scrollTo("keymap.row.down", "keymap.list");
    click("keymap.row.up");
    click("keymap.row.down");
    // Only one row listens at a time: the second click moves the capture to `down`, and `up` keeps
    // the binding it had.
    EXPECT_EQ(sheet().listeningAction(), "down");
    EXPECT_EQ(binding("up"), "Up");
}

TEST_F(KeymapTest, ClosedWhileArmingInstallsNoMonitor) {
    ASSERT_TRUE(open());
    // Clicked directly, because listen() would wait until the monitor is in place, and the sheet
    // has to close before that.
    click("keymap.row.square");
    ASSERT_EQ(sheet().listeningAction(), "square");
    EXPECT_FALSE(sheet().monitorInstalled());
    app->view().showKeymap = false;
    // More frames than the six listen() allows for arming, so a monitor still on its way would
    // have turned up by now.
    step(10);
    EXPECT_EQ(app->view().keymapSheet(), nullptr);
    EXPECT_FALSE(app->eventMonitor);
    click("cheats"); // clicks reach the window again
    EXPECT_TRUE(app->view().showCheats);
}

TEST_F(KeymapTest, SaveStoresEverythingAndCancelNothing) {
    // Only one button is stored. The rows of the others fall back to their defaults, as the
    // captions of square and r3 show.
    engine->keymap = std::map<std::string, std::string>{{"cross", "Return"}};
    engine->mouseSensitivity = 150;
    step();
    ASSERT_TRUE(open());
    EXPECT_EQ(widget("keymap.row.cross").caption, "Return");
    EXPECT_EQ(widget("keymap.row.square").caption, "Mouse Left");
    EXPECT_EQ(widget("keymap.row.r3").caption, "C");
    EXPECT_EQ(widget("keymap.sensitivity").caption, "150%");

    click("keymap.reset");
    // Reset works on the draft alone. Cancel then drops it, so the engine keeps its single entry
    // and the sheet opened next starts from "Return" again.
    EXPECT_EQ(binding("cross"), "Space");
    click("keymap.cancel");
    EXPECT_FALSE(app->view().showKeymap);
    EXPECT_EQ(engine->keymap->size(), 1u);

    ASSERT_TRUE(open());
    click("keymap.mouseCamera");
    EXPECT_FALSE(widget("keymap.sensitivity").enabled);
    EXPECT_EQ(widget("keymap.sensitivity").caption, "150%") << "disabled, the slider keeps its value";
    // On an enabled slider this click could set another value; a disabled one has to ignore it.
    click("keymap.sensitivity");
    EXPECT_EQ(widget("keymap.sensitivity").caption, "150%");
    click("keymap.save");
    EXPECT_FALSE(app->view().showKeymap);
    // Save stores the whole draft, defaults included, so the one entry grows to 16. The cross
    // button is still on Return because the Reset was cancelled.
    EXPECT_EQ(engine->keymap->size(), 16u);
    EXPECT_EQ(engine->keymap->at("cross"), "Return");
    EXPECT_FALSE(*engine->mouseCamera);
    EXPECT_EQ(*engine->mouseSensitivity, 150);
    const nlohmann::json saved = savedConfig();
    EXPECT_EQ(saved["keymap"].size(), 16u);
    EXPECT_EQ(saved["mouse_camera"], false);
    // Switching the mouse camera off does not lose the sensitivity: it is stored for the next time
    // the camera is on.
    EXPECT_EQ(saved["mouse_sens"], 150);
}

class DlcSheetTest : public SheetTest {
protected:
    fs::path addons = temp.path() / "addons";

    // Makes one add-on that fits the game, one for another title without content id or title, and
    // a third in a folder of its own for the chooser to find. The leading letters of the first two
    // match the rows the test expects them in.
    void arrange() override {
        writeAddon(addons / "a-usable", "CUSA00000", usableContentId, "First add-on");
        writeAddon(addons / "b-other", "CUSA99999", "", "");
        writeAddon(temp.path() / "more" / "one", "CUSA00000", usableContentId, "");
        // The sheet's folder comes from the stored settings here, so the test also covers reading
        // dlc_dir back.
        writeText(data / "user" / "launcher.json",
                  nlohmann::json{{"dlc_dir", addons.string()}}.dump());
    }
};

TEST_F(DlcSheetTest, ListsTheFolderAndItsAddons) {
    const L10n text{AppLanguage::en};
    click("dlc");
    EXPECT_EQ(widget("dlc.folder").caption, addons.string());
    EXPECT_EQ(widget("dlc.row.0.folder").caption, "a-usable");
    EXPECT_EQ(widget("dlc.row.0.title").caption, "First add-on");
    EXPECT_EQ(widget("dlc.row.0.contentId").caption, usableContentId);
    EXPECT_EQ(widget("dlc.row.0.status").caption, "Ready");
    EXPECT_EQ(widget("dlc.row.1.title").caption, "—");
    EXPECT_EQ(widget("dlc.row.1.contentId").caption, "—");
    const std::string error = "Title mismatch (CUSA99999 != CUSA00000)";
    // The column is too narrow for the whole message, so the cell ends in an ellipsis and the full
    // text is left to the tooltip.
    const std::string shown = widget("dlc.row.1.status").caption;
    EXPECT_NE(shown, error) << "shortened at the end";
    EXPECT_TRUE(shown.ends_with("…")) << shown;
    EXPECT_EQ(widget("dlc.summary").caption, text.dlcSummary(1, 1));
    EXPECT_FALSE(drawn("tooltip"));
    // The tooltip appears only with the pointer over the cell, so the position is taken from the
    // rectangle drawn last.
    const ImVec2 status = widget("dlc.row.1.status").rect.GetCenter();
    moveTo(status.x, status.y);
    step();
    EXPECT_EQ(widget("tooltip").caption, error);
    engine->language = AppLanguage::zhHans;
    // The pointer has not moved: the tooltip has to follow the language by itself.
    step(2);
    EXPECT_EQ(widget("tooltip").caption, "标题不匹配（CUSA99999 != CUSA00000）");
    engine->language = AppLanguage::en;
    step();

    // Choosing one add-on's folder takes the folder that holds it.
    click("dlc.choose");
    ASSERT_TRUE(app->chooser().isOpen());
    EXPECT_EQ(app->chooser().folder(), addons);
    click("chooser.up");
    const auto& names = app->chooser().subfolders();
    // Looked up by name, because the parent folder may list other folders too. The position gives
    // the row's name: the third entry is "chooser.row.2".
    const auto more = std::find(names.begin(), names.end(), "more");
    ASSERT_NE(more, names.end());
    const std::string row = "chooser.row." + std::to_string(more - names.begin());
    click(row);
    click(row); // a double click opens the folder
    ASSERT_EQ(app->chooser().folder(), temp.path() / "more");
    // The only folder inside "more" is the add-on "one" itself. Choosing it must store "more",
    // since the setting names a folder of add-ons.
    click("chooser.row.0");
    click("chooser.choose");
    EXPECT_FALSE(app->chooser().isOpen());
    EXPECT_EQ(*engine->dlcDirPath, (temp.path() / "more").string());
    EXPECT_EQ(savedConfig()["dlc_dir"], (temp.path() / "more").string());
    EXPECT_TRUE(app->view().showDlc) << "the sheet stays open";
    EXPECT_EQ(widget("dlc.folder").caption, (temp.path() / "more").string());
    // This add-on has no title, so its row shows the label from the content id.
    EXPECT_EQ(widget("dlc.row.0.title").caption, "ADDONLABEL000001");
    EXPECT_EQ(widget("dlc.summary").caption, text.dlcSummary(1, 0));

    click("dlc.reveal");
    // Comparing the whole list also shows that nothing else was opened before.
    EXPECT_EQ(opened, std::vector<fs::path>{temp.path() / "more"});
    click("dlc.close");
    EXPECT_FALSE(app->view().showDlc);
    EXPECT_TRUE(drawn("dlc.badge"));
}

TEST_F(DlcSheetTest, EmptyFolderShowsThePlaceholder) {
    // An empty setting stands for the default folder, which the sheet then shows and scans.
    engine->dlcDirPath = "";
    step();
    click("dlc");
    const std::string empty = L10n{AppLanguage::en}.dlcEmpty();
    EXPECT_EQ(widget("dlc.folder").caption, engine->defaultDlcDir.string());
    EXPECT_EQ(widget("dlc.empty").caption, empty);
    EXPECT_EQ(widget("dlc.summary").caption, "") << "the empty text once";
    EXPECT_FALSE(drawn("dlc.row.0.folder"));

    // Refresh rescans the folder.
    writeAddon(engine->defaultDlcDir / "late", "CUSA00000", usableContentId, "Late");
    // The add-on was written while the sheet was open, and Refresh brings it into the list.
    click("dlc.refresh");
    EXPECT_EQ(widget("dlc.row.0.title").caption, "Late");
}

class ImportSheetTest : public SheetTest {
protected:
    fs::path outOnly = temp.path() / "out-only";
    fs::path dlcOnly = temp.path() / "dlc-only";

    // The sheet offers what it finds in a source folder. One folder holds just out/ and the other
    // just user/dlc, so a test can tell which choices belong to which content.
    void arrange() override {
        for (const char* file : {"boot-linked.bin", "eboot.elf", "prepared.json", "content.bin"}) {
            writeText(outOnly / "out" / file, "prepared");
        }
        writeAddon(dlcOnly / "user" / "dlc" / "one", "CUSA00000", usableContentId, "One");
    }

    // An SDL text event holds at most 31 bytes, so the path is sent in pieces of 20: one of 50
    // bytes goes as 20, 20 and 10. The last step gives the sheet a frame with the complete path.
    void typePath(const std::string& path) {
        click("import.path");
        for (std::size_t at = 0; at < path.size(); at += 20) {
            type(path.substr(at, 20));
        }
        step();
    }

    // Presses Import Selected and draws until the sheet has closed; the frames drawn while the
    // import ran.
    int importSelected() {
        click("import.start");
        int frames = 0;
        EXPECT_TRUE(until([&] {
            // Adds 1 for each poll that finds the import at work. The null test comes first
            // because the sheet disappears when the import ends. A very quick import can give 0.
            frames += app->view().importSheet() != nullptr &&
                      app->view().importSheet()->importing();
            return !app->view().showImport;
        }));
        // One more frame after the sheet has closed, so that callers can read the alert with the
        // result.
        step();
        return frames;
    }
};

// The chooser opened from Import: titled, hidden folders on request, and a typed path that
// names no folder is said to.
TEST_F(ImportSheetTest, BrowseChooserShowsHiddenFoldersAndMissingPaths) {
    const fs::path installs = temp.path() / "installs";
    fs::create_directories(installs / ".other-install" / "user");
    fs::create_directories(installs / "visible");
    click("importData");
    // The chooser starts in the folder already typed into the sheet, as the check of folder()
    // shows.
    typePath(installs.string());
    click("import.browse");
    ASSERT_TRUE(app->chooser().isOpen());
    EXPECT_EQ(app->chooser().heading(), L10n{AppLanguage::en}.importSourceLabel());
    EXPECT_EQ(app->chooser().folder(), installs);
    EXPECT_EQ(app->chooser().subfolders(), std::vector<std::string>{"visible"});
    click("chooser.hidden");
    EXPECT_EQ(app->chooser().subfolders(),
              (std::vector<std::string>{".other-install", "visible"}));

    click("chooser.path");
    // The field already holds the current folder. End puts the cursor behind it, so "/nowhere" is
    // appended and the path becomes installs/nowhere.
    key(SDL_SCANCODE_END, SDLK_END);
    type("/nowhere");
    key(SDL_SCANCODE_RETURN, SDLK_RETURN);
    EXPECT_EQ(app->chooser().missingPath(), (installs / "nowhere").string());
    EXPECT_EQ(widget("chooser.missing").caption, L10n{AppLanguage::en}.folderNotFound());
    EXPECT_EQ(app->chooser().folder(), installs) << "the chooser stays where it was";

    // Hidden folders are still shown, so row 0 is ".other-install" and not "visible". The selected
    // row is what Choose takes, not the folder being listed.
    click("chooser.row.0");
    click("chooser.choose");
    EXPECT_FALSE(app->chooser().isOpen());
    EXPECT_EQ(widget("import.path").caption, (installs / ".other-install").string());
}

TEST_F(ImportSheetTest, OutOnlyFolderOffersTheImageAndImportsIt) {
    click("importData");
    EXPECT_TRUE(drawn("import.nothing"));
    // With no source there is nothing to import, so the button stays disabled until the sheet has
    // found something.
    EXPECT_FALSE(widget("import.start").enabled);
    typePath(outOnly.string());
    EXPECT_FALSE(drawn("import.nothing"));
    EXPECT_TRUE(drawn("import.out"));
    // Choices for content the folder lacks are not drawn at all, rather than drawn disabled.
    for (const char* hidden : {"import.config", "import.saves", "import.dlcMode.0"}) {
        EXPECT_FALSE(drawn(hidden)) << hidden;
    }
    EXPECT_TRUE(widget("import.start").enabled);
    importSelected();
    EXPECT_EQ(widget("alert.title").caption, "Import Complete");
    EXPECT_EQ(widget("alert.message").caption, "Successfully imported: prepared image.");
    EXPECT_TRUE(fs::exists(engine->outDir / "eboot.elf"));
}

TEST_F(ImportSheetTest, BlanksAreTrimmedForInspectionOnly) {
    click("importData");
    typePath(outOnly.string() + "  ");
    EXPECT_TRUE(drawn("import.out")) << "inspected without the blanks";
    importSelected();
    EXPECT_EQ(widget("alert.message").caption, "No matching items were found to import.");
    EXPECT_FALSE(fs::exists(engine->outDir / "eboot.elf")) << "imported with the blanks";
}

TEST_F(ImportSheetTest, AddonChoicesOfADlcOnlyFolder) {
    const L10n text{AppLanguage::en};
    click("importData");
    typePath(dlcOnly.string());
    EXPECT_EQ(widget("import.dlcBadge").caption, text.dlcReadyBadge(1));
    EXPECT_EQ(widget("import.dlcMode.0").caption, text.importOptDlcLink());
    // The first choice, linking, is preselected; the test leaves it alone in the second import
    // below.
    EXPECT_TRUE(widget("import.dlcMode.0").on);
    EXPECT_EQ(widget("import.dlcMode.1").caption, text.importOptDlcCopy());
    EXPECT_EQ(widget("import.dlcMode.2").caption, "Skip DLC");
    EXPECT_FALSE(drawn("import.out"));
    click("import.dlcMode.2");
    EXPECT_TRUE(widget("import.dlcMode.2").on);
    // Kept for comparison, because skipping the add-ons must leave the engine's folder setting
    // untouched.
    const std::string before = *engine->dlcDirPath;
    importSelected();
    EXPECT_EQ(widget("alert.message").caption, "No matching items were found to import.");
    EXPECT_EQ(*engine->dlcDirPath, before) << "the third choice imports no add-ons";
    click("alert.ok");

    click("importData");
    EXPECT_TRUE(drawn("import.nothing")) << "a new sheet starts empty";
    typePath(dlcOnly.string());
    // The "Skip DLC" chosen in the sheet before is not remembered: a new sheet is back on the
    // first choice.
    EXPECT_TRUE(widget("import.dlcMode.0").on);
    importSelected();
    // Linking copies nothing. The engine's add-on folder becomes the one inside the source, which
    // therefore has to stay where it is.
    EXPECT_EQ(*engine->dlcDirPath, (dlcOnly / "user" / "dlc").string());
}

// Alerts, sheets and the menu answer Return and Escape as the platform's dialogs do; one key
// is taken by the dialog on top only.
TEST_F(ImportSheetTest, DialogsAnswerReturnAndEscape) {
    const L10n text{AppLanguage::en};
    // The step after the key lets the dialogs react before the next check.
    const auto press = [&](SDL_Scancode scancode, SDL_Keycode keycode) {
        key(scancode, keycode);
        step();
    };
    for (const auto& [scancode, keycode] : {std::pair{SDL_SCANCODE_RETURN, SDLK_RETURN},
                                            std::pair{SDL_SCANCODE_ESCAPE, SDLK_ESCAPE}}) {
        SCOPED_TRACE(SDL_GetScancodeName(scancode));
        // Play without a game path raises the "cannot start" alert, a simple way to get one for
        // each of the two keys.
        engine->gamePath = "";
        step();
        click("play");
        ASSERT_TRUE(*engine->showAlert);
        EXPECT_EQ(widget("alert.title").caption, text.alertCannotStart());
        press(scancode, keycode);
        EXPECT_FALSE(*engine->showAlert);
    }

    click("importData");
    click("import.browse");
    ASSERT_TRUE(app->chooser().isOpen());
    // The chooser lies over the sheet, so the first Escape closes the chooser alone, and it takes
    // a second one to close the sheet.
    press(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    EXPECT_FALSE(app->chooser().isOpen());
    EXPECT_TRUE(app->view().showImport) << "the sheet under the chooser stays";
    press(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    EXPECT_FALSE(app->view().showImport);

    click("importData");
    typePath(outOnly.string());
    // Return stands for Import Selected here, so a real import runs and has to be awaited before
    // the alert is there to read.
    press(SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(until([&] { return !app->view().showImport; }));
    step();
    EXPECT_EQ(widget("alert.title").caption, text.alertImportDoneTitle());
    EXPECT_TRUE(fs::exists(engine->outDir / "eboot.elf"));
    press(SDL_SCANCODE_RETURN, SDLK_RETURN);
    EXPECT_FALSE(*engine->showAlert);

    click("menu.language");
    ASSERT_TRUE(drawn("menu.language.en"));
    press(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    EXPECT_FALSE(drawn("menu.language.en"));
}

// The copies run beside the window: it goes on drawing, shows the work and lets neither the
// sheet's buttons nor Play be pressed until the result is told.
TEST_F(ImportSheetTest, ImportRunsWhileTheWindowDraws) {
    const fs::path many = temp.path() / "many";
    // 2000 files of 2048 bytes, about 4 MB, give the import enough to do for several frames to be
    // drawn meanwhile.
    for (int i = 0; i < 2000; ++i) {
        writeText(many / "user" / "savedata" / ("save" + std::to_string(i)),
                  std::string(2048, 's'));
    }
    // With a valid game set, Play can be disabled only because of the import; the last check shows
    // it enabled again.
    engine->gamePath = (temp.path() / "a-game").string();
    writeText(temp.path() / "a-game" / "eboot.bin", "an eboot");
    click("importData");
    typePath(many.string());
    click("import.start");
    int frames = 0;
    // Both flags start true and are combined with &= in each poll, so a single frame that breaks
    // the rule turns them false for good.
    bool buttonsHeld = true;
    bool workShown = true;
    ASSERT_TRUE(until([&] {
        if (app->view().importSheet() != nullptr && app->view().importSheet()->importing()) {
            ++frames;
            buttonsHeld &= !widget("import.start").enabled && !widget("import.cancel").enabled &&
                           !widget("play").enabled;
            workShown &= drawn("import.working");
        }
        return !app->view().showImport;
    }));
    // Without frames drawn during the import, the two flags below would still be true and prove
    // nothing.
    EXPECT_GE(frames, 2) << "frames drawn while the import ran";
    EXPECT_TRUE(buttonsHeld);
    EXPECT_TRUE(workShown);
    EXPECT_FALSE(*engine->isImporting);
    step();
    EXPECT_EQ(widget("alert.message").caption, "Successfully imported: saves & trophies.");
    // The loop above counts from 0 to 1999, so this is the last save it wrote.
    EXPECT_TRUE(fs::exists(engine->userDir / "savedata" / "save1999"));
    click("alert.ok");
    EXPECT_TRUE(widget("play").enabled);
}

// An import of saves only replaces the saves: the settings changed in the window and not saved
// yet stay as the window shows them; the sheet says that the saves there are replaced.
TEST_F(ImportSheetTest, SavesOnlyImportKeepsTheWindowsUnsavedSettings) {
    const fs::path savesOnly = temp.path() / "saves-only";
    writeText(savesOnly / "user" / "savedata" / "slot", "imported");
    writeText(engine->userDir / "savedata" / "slot", "mine");
    // The stored text before any change, used below to show that the clicks and the typing have
    // not been saved.
    const std::string saved = readText(engine->configFile);
    const bool vsync = *engine->vsync;
    const bool rcas = *engine->rcas;
    scrollTo("vsync");
    click("vsync");
    click("rcas");
    click("gamePath");
    type("/typed/game");
    step();
    // These checks set the scene: if the clicks had no effect, or were saved at once, the import
    // could not lose anything and the test would pass for nothing.
    ASSERT_EQ(*engine->vsync, !vsync);
    ASSERT_EQ(*engine->rcas, !rcas);
    // Taken from the engine instead of written out, because the typed text joins whatever the
    // field held before.
    const std::string typed = *engine->gamePath;
    ASSERT_NE(typed.find("/typed/game"), std::string::npos);
    ASSERT_EQ(readText(engine->configFile), saved) << "the changes were saved at once";

    click("importData");
    typePath(savesOnly.string());
    EXPECT_FALSE(drawn("import.config"));
    EXPECT_EQ(widget("import.savesNote").caption, L10n{AppLanguage::en}.importSavesReplacedNote());
    importSelected();
    EXPECT_EQ(widget("alert.message").caption, "Successfully imported: saves & trophies.");
    EXPECT_EQ(readText(engine->userDir / "savedata" / "slot"), "imported");
    EXPECT_EQ(*engine->vsync, !vsync);
    EXPECT_EQ(*engine->rcas, !rcas);
    EXPECT_EQ(*engine->gamePath, typed);
    click("alert.ok");
    // The list is scrolled again, since a control has to be drawn before its state can be read.
    scrollTo("vsync");
    EXPECT_EQ(widget("vsync").on, !vsync) << "as the window shows it";
    EXPECT_EQ(widget("gamePath").caption, typed);
}

// A runtime started from a terminal on the same user folder holds its lock: the import is
// refused and names it. A lock file nobody holds (the runtime ended) stops nothing.
TEST_F(ImportSheetTest, RefusedWhileARuntimeOutsideTheLauncherHoldsTheUserFolder) {
    const fs::path saves = temp.path() / "saves";
    writeText(saves / "user" / "trophies.dat", "imported");
    writeText(engine->userDir / "trophies.dat", "the running game's");
    const fs::path lock = engine->userDir / "runtime.lock";
    writeText(lock, "999999\n");
    // Another open file of the lock: flock tells it from the engine's own as it would another
    // process's.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string pid = std::to_string(::getpid());
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the test for good.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Emptied before the write, or the tail of a longer text would remain: "1234\n" over
    // "999999\n" would leave "1234\n9\n".
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, (pid + "\n").data(), pid.size() + 1, 0),
              static_cast<ssize_t>(pid.size() + 1));
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "left behind");
        if (!held) {
            // Gives up the lock but leaves the file and the process id in it. The second round
            // thus differs from the first in the lock alone, not in what the file says.
            ASSERT_EQ(::flock(fd, LOCK_UN), 0);
        }
        click("importData");
        typePath(saves.string());
        importSelected();
        if (held) {
            // The refusal names the process id read from the lock file, here the test's own.
            EXPECT_EQ(widget("alert.message").caption,
                      "Import error: " + L10n{AppLanguage::en}.importRefusedRuntimeRunning(pid));
            EXPECT_EQ(readText(engine->userDir / "trophies.dat"), "the running game's");
        } else {
            EXPECT_EQ(widget("alert.message").caption, "Successfully imported: saves & trophies.");
            EXPECT_EQ(readText(engine->userDir / "trophies.dat"), "imported");
        }
        click("alert.ok");
    }
    ::close(fd);
}

// While an import runs, Cancel and Import Selected are held, and look it: their labels are drawn
// fainter than when they can be pressed.
TEST_F(ImportSheetTest, HeldButtonsAreDrawnFaded) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> reached{false};
    // Holds the import's thread at its first item, so the buttons can be looked at for as long as
    // needed. It captures locals by reference, so the test must not return while the import runs.
    engine->importItemHook = [&](const fs::path&) {
        reached = true;
        std::unique_lock lock{mutex};
        released.wait(lock, [&] { return release; });
    };
    // The brightest channel value inside the control: its label's.
    const auto brightest = [&](const std::string& name) {
        // The picture is taken of the next frame drawn, so the step has to come between the
        // request and the read.
        app->captureNextFrame = true;
        step();
        EXPECT_TRUE(app->capture.has_value());
        const ImRect rect = widget(name).rect;
        int most = 0;
        const RgbaImage& shot = *app->capture;
        // Two pixels are left out on each side, so that the control's border does not count as its
        // label.
        for (int y = static_cast<int>(rect.Min.y) + 2; y < static_cast<int>(rect.Max.y) - 2; ++y) {
            for (int x = static_cast<int>(rect.Min.x) + 2; x < static_cast<int>(rect.Max.x) - 2;
                 ++x) {
                // Four bytes per pixel, row after row: in a picture 100 wide, the pixel at (3, 2)
                // starts at byte 812. The fourth byte, alpha, is not compared.
                const u8* pixel = &shot.pixels[(static_cast<std::size_t>(y) * shot.width + x) * 4];
                most = std::max({most, int{pixel[0]}, int{pixel[1]}, int{pixel[2]}});
            }
        }
        return most;
    };
    click("importData");
    typePath(outOnly.string());
    // Moves the pointer off the buttons, since a hover highlight would change the brightness being
    // measured. The same is done before the second measurement.
    moveTo(0, 0);
    step(3);
    const int cancel = brightest("import.cancel");
    const int start = brightest("import.start");
    click("import.start");
    ASSERT_TRUE(until([&] { return reached.load(); }));
    moveTo(0, 0);
    step(3);
    EXPECT_FALSE(widget("import.cancel").enabled);
    // Asks for a clear drop rather than any: a label that measured 240 has to fall below 180.
    EXPECT_LT(brightest("import.cancel"), cancel * 3 / 4);
    EXPECT_LT(brightest("import.start"), start * 3 / 4);
    {
        std::scoped_lock lock{mutex};
        release = true;
    }
    released.notify_all();
    // The hook uses the locals above, so they may go out of scope only once the import has ended.
    ASSERT_TRUE(until([&] { return !*engine->isImporting; }));
}

TEST_F(SheetTest, CrashSheetShowsTheReportAndStaysOpenForItsActions) {
    // A report with nothing but an exit code. The hexadecimal form of -1 has all 32 bits set, as
    // the headline shows, and the empty lists must leave their sections undrawn.
    engine->activeCrashReport =
        CrashReportData{-1, exitCodeHex(-1), {}, {}, ""};
    step();
    ASSERT_NE(app->view().crashSheet(), nullptr);
    EXPECT_EQ(widget("crash.headline").caption,
              L10n{AppLanguage::en}.crashHeadline("0xFFFFFFFF"));
    EXPECT_FALSE(drawn("crash.hints"));
    EXPECT_FALSE(drawn("crash.signatures"));
    EXPECT_EQ(widget("crash.tail").caption, "(empty)");

    // The run log does not exist yet, so the button raises an alert. Once the file is written
    // below, the same button opens it.
    click("crash.runLog");
    EXPECT_EQ(widget("alert.title").caption, "Log Not Found") << "shown over the sheet";
    click("alert.ok");
    EXPECT_NE(app->view().crashSheet(), nullptr);
    writeText(engine->runLogFile, "the log\n");
    click("crash.runLog");
    EXPECT_EQ(opened, std::vector<fs::path>{engine->runLogFile});
    click("crash.saveReport");
    EXPECT_TRUE(*engine->showAlert);
    click("alert.ok");
    EXPECT_NE(app->view().crashSheet(), nullptr);
    EXPECT_FALSE(fs::is_empty(engine->reportsDir)) << "a report was written";

    click("crash.close");
    // Closing clears the report in the engine too. The sheet is shown for as long as a report is
    // there, so it would come back otherwise; the steps below check that it does not.
    EXPECT_FALSE(engine->activeCrashReport->has_value());
    EXPECT_EQ(app->view().crashSheet(), nullptr);
    step(3);
    EXPECT_FALSE(drawn("crash.close"));
}

TEST_F(SheetTest, CrashSheetListsHintsSignaturesAndTail) {
    engine->activeCrashReport = CrashReportData{
        11, exitCodeHex(11), {"First hint", "Second hint"}, {"VK_ERROR_DEVICE_LOST"}, "a\nb"};
    step();
    // Hints are joined by line breaks, while each signature gets a bullet in front.
    EXPECT_EQ(widget("crash.hints").caption, "First hint\nSecond hint");
    EXPECT_EQ(widget("crash.signatures").caption, "• VK_ERROR_DEVICE_LOST");
    EXPECT_EQ(widget("crash.tail").caption, "a\nb");
}

TEST_F(SheetTest, CreditsShowTheNoticeOrItsFallback) {
    click("credits");
    EXPECT_EQ(widget("credits.version").caption, "v1.0.1");
    // NOTICE.md is not there yet, so the sheet falls back to a sentence that names the file.
    EXPECT_EQ(widget("credits.notice").caption, "Credits and licenses are in NOTICE.md.");
    click("credits.close");
    const std::string notice = "# Credits\n\nA *notice*, shown as it is.\n";
    writeText(resources / "NOTICE.md", notice);
    engine->language = AppLanguage::zhHans;
    step();
    click("credits");
    // The window is in Simplified Chinese, but only NOTICE.md exists so far, and it serves every
    // language without a notice of its own. Its text is shown unformatted, with the asterisks
    // kept.
    EXPECT_EQ(widget("credits.notice").caption, notice);
    EXPECT_EQ(widget("credits.version").caption, "v1.0.1");
    EXPECT_EQ(widget("sheet.title").caption, L10n{AppLanguage::zhHans}.creditsTitle());
    // A notice in the window's language, read again when the language changes.
    const std::string hans = "致谢\n";
    writeText(resources / "NOTICE.zh-Hans.md", hans);
    // The translated notice was added while the sheet was open. The language is switched away and
    // back so that the sheet reads its notice again and finds the new file.
    engine->language = AppLanguage::en;
    step();
    engine->language = AppLanguage::zhHans;
    step(2);
    EXPECT_EQ(widget("credits.notice").caption, hans);
    engine->language = AppLanguage::en;
    step(2);
    // Back in English, the translated file is left aside and NOTICE.md is shown again.
    EXPECT_EQ(widget("credits.notice").caption, notice);
}

} // namespace
