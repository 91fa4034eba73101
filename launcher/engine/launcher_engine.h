#pragma once

// The launcher's one engine object: every setting and piece of run state the window shows, the
// fixed folder and file locations, and the operations the window calls. It runs on the main
// thread; work done elsewhere reaches it only through its main queue.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/types.h"
#include "launcher/engine/app_language.h"
#include "launcher/engine/child_process.h"
#include "launcher/engine/data_import.h"
#include "launcher/engine/l10n.h"
#include "launcher/engine/launcher_config.h"
#include "launcher/engine/main_queue.h"
#include "launcher/engine/platform.h"
#include "launcher/engine/preparation.h"
#include "launcher/engine/records.h"
#include "launcher/engine/settings.h"
#include "launcher/engine/user_defaults.h"
#include "launcher/engine/wall_clock.h"

namespace Launcher {

enum class ImageState { missingEboot, ready, needsPrepare };
enum class StatusTone { normal, active, success, warning, error };

// A property of the engine: every assignment, also of an unchanged value, is announced to the
// engine's change notifier before it is stored, and runs the property's observer after.
template <typename T>
class Published {
public:
    Published(const std::function<void()>& willChange, T initial)
        : willChange_(willChange), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    Published& operator=(T value) {
        if (willChange_) {
            willChange_();
        }
        value_ = std::move(value);
        if (didSet_) {
            didSet_();
        }
        return *this;
    }

    const T& get() const {
        return value_;
    }
    const T& operator*() const {
        return value_;
    }
    const T* operator->() const {
        return &value_;
    }

private:
    friend class LauncherEngine;

    const std::function<void()>& willChange_;
    std::function<void()> didSet_;
    T value_;
};

class LauncherEngine {
public:
    static constexpr std::string_view version = "1.0.1";
    static constexpr std::string_view appSupportName = "Toreth Ombrel 4 Kestrane";

    // The interface's modal folder chooser: a title, the folder to start in (none for the
    // chooser's own choice) and the completion, called on the main thread with the chosen
    // folder or with none when the user cancelled.
    using FolderChooser = std::function<void(
        const std::string& title, const std::optional<std::filesystem::path>& start,
        std::function<void(std::optional<std::filesystem::path>)> done)>;
    // Opens a file or folder with its default application.
    using Opener = std::function<void(const std::filesystem::path&)>;
    // Retitles the application's visible windows and its main window.
    using TitleHook = std::function<void(const std::string&)>;

    // Starts up: locations from the two roots, folders, settings, refreshes, "Ready".
    // resources: the application's resource folder; data: the launcher's data folder.
    LauncherEngine(std::filesystem::path resources, std::filesystem::path data);
    ~LauncherEngine();
    LauncherEngine(const LauncherEngine&) = delete;
    LauncherEngine& operator=(const LauncherEngine&) = delete;

    // What a second launcher on the same data folder says before it quits, in the language
    // stored in that folder.
    static std::string dataFolderBusyText(const std::filesystem::path& data);

    // Runs before every assignment of a published property.
    std::function<void()> objectWillChange;

    // Installed by the interface.
    FolderChooser folderChooser;
    Opener opener = openWithDefaultApplication;
    TitleHook titleHook;

    // The time session folders and reports are stamped with.
    WallClock now = systemNow;
    // The account, home folder and machine name a diagnostic report masks.
    std::function<UserIdentity()> userIdentity = currentUserIdentity;
    // The python3 interpreters Play looks for, in order.
    std::vector<std::string> pythonCandidates = defaultPythonCandidates();

    // Settings.
    Published<AppLanguage> language{objectWillChange, AppLanguage::en};
    Published<std::string> gamePath{objectWillChange, ""};
    Published<std::string> dlcDirPath{objectWillChange, ""};
    Published<DisplayMode> displayMode{objectWillChange, DisplayMode::windowed};
    Published<ResolutionPreset> resolution{objectWillChange, ResolutionPreset::p720};
    Published<FpsLimit> fpsLimit{objectWillChange, FpsLimit::fps60};
    Published<UpscalerMode> upscaler{objectWillChange, UpscalerMode::off};
    Published<AnisotropyLevel> anisotropy{objectWillChange, AnisotropyLevel::x2};
    Published<bool> vsync{objectWillChange, true};
    Published<bool> rcas{objectWillChange, false};
    Published<bool> tracerEnabled{objectWillChange, false};
    Published<bool> wavCaptureEnabled{objectWillChange, false};
    Published<InputMode> inputMode{objectWillChange, InputMode::controller};
    Published<std::set<CheatOption>> selectedCheats{objectWillChange, {}};
    Published<std::map<std::string, std::string>> keymap{objectWillChange, {}};
    Published<bool> mouseCamera{objectWillChange, true};
    Published<s64> mouseSensitivity{objectWillChange, 100};
    // Run state.
    Published<std::string> statusMessage{objectWillChange, ""};
    Published<StatusTone> statusTone{objectWillChange, StatusTone::normal};
    Published<ImageState> imageState{objectWillChange, ImageState::missingEboot};
    Published<std::string> gameTitleId{objectWillChange, "CUSA00000"};
    Published<std::string> gameAppVer{objectWillChange, ""};
    Published<std::optional<RgbaImage>> coverImage{objectWillChange, std::nullopt};
    Published<std::optional<RgbaImage>> backdropImage{objectWillChange, std::nullopt};
    Published<std::vector<DlcRecord>> dlcRecords{objectWillChange, {}};
    Published<bool> hasCustomPadMapping{objectWillChange, false};
    Published<bool> isPreparing{objectWillChange, false};
    Published<bool> isRunning{objectWillChange, false};
    Published<bool> isImporting{objectWillChange, false};
    Published<bool> closeRequested{objectWillChange, false};
    Published<std::optional<CrashReportData>> activeCrashReport{objectWillChange, std::nullopt};
    // The crash data of the last abnormal exit, kept after its sheet is closed until the next
    // Play or another game folder.
    Published<std::optional<CrashReportData>> lastCrashReport{objectWillChange, std::nullopt};
    Published<std::string> alertTitle{objectWillChange, ""};
    Published<std::string> alertMessage{objectWillChange, ""};
    Published<bool> showAlert{objectWillChange, false};

    // Constant locations.
    const std::filesystem::path bundleResourcesDir;
    const std::filesystem::path binDir;
    const std::filesystem::path scriptsDir;
    const std::filesystem::path launcherPyDir;
    const std::filesystem::path appSupportDir;
    const std::filesystem::path userDir;
    const std::filesystem::path outDir;
    const std::filesystem::path configFile;
    const std::filesystem::path iniFile;
    const std::filesystem::path runLogFile;
    const std::filesystem::path prepareLogFile;
    const std::filesystem::path audioLogFile;
    const std::filesystem::path audioWavDir;
    const std::filesystem::path renderTraceFallbackLog;
    const std::filesystem::path renderTracesDir;
    const std::filesystem::path capturesDir;
    const std::filesystem::path reportsDir;
    const std::filesystem::path savesDir;
    const std::filesystem::path defaultDlcDir;
    const std::filesystem::path mappingFile;
    const std::filesystem::path windowIconFile;
    const std::filesystem::path stampFile;
    // The user defaults file, holding the language as "Ombrel4Language".
    const std::filesystem::path userDefaultsFile;

    std::filesystem::path coreExecutable() const {
        return binDir / "ombrel4-core";
    }

    L10n l10n() const {
        return L10n{*language};
    }

    // The queue of the main thread. Threads keep the pointer; once the engine is gone their
    // posts are dropped.
    const std::shared_ptr<MainQueue>& mainQueue() const {
        return mainQueue_;
    }

    // State.
    void updateWindowTitle();
    void refreshGameMetadataAndArt();
    void refreshImageState();
    // The game folder's files read again: its metadata, art and image state.
    void refreshGameFiles();
    void refreshDlcRecords();
    void presentAlert(std::string title, std::string message);

    // Start-up, folders and settings persistence.
    void ensureBaseDirectories();
    void loadConfiguration();
    void loadIniIntoUI();
    std::map<std::string, std::string> readIni() const;
    void saveConfiguration();
    LauncherConfig buildConfigStruct() const;
    // Writes `updates`, and each key of `whereMissing` that the file as it is now lacks.
    void writeIniUpdates(const std::map<std::string, std::string>& updates,
                         const std::map<std::string, std::string>& whereMissing = {});

    // File and folder actions.
    void browseGameFolder();
    void browseDlcFolder();
    void openDlcFolder();
    void openRunLog();
    void openAudioLog();
    void openCapturesFolder();
    void openSavesFolder();
    void openAppDataFolder();
    void resetCustomPadMapping();
    void clearPreparedImageCache();

    // Render-trace sessions: a new session folder (none when no name is free), the newest one,
    // and opening the newest render log.
    std::optional<std::filesystem::path> createTraceSession();
    std::optional<std::filesystem::path> latestTraceSession() const;
    void openRenderLog();

    // Crash analysis, the diagnostic report and the credits text.
    // `signal` is that of a game ended by a signal (its number is then also the exit code), 0
    // for one that exited.
    CrashReportData buildCrashReportData(s32 exitCode, s32 signal = 0) const;
    void saveDiagnosticReport();
    std::string loadNoticeText() const;

    // Play: the checks, then the preparation on a background thread, then the launch.
    void playGame();

    // Runtime launch and supervision. The game folder, the add-on folder as Play hands it over,
    // the patch arguments of the preparation, and a text put before the running status.
    void launchCoreProcess(const std::filesystem::path& gameFolder, const std::string& dlcDir,
                           const std::vector<std::string>& patchArgs,
                           const std::string& noticePrefix);
    std::map<std::string, std::string> buildRuntimeEnvironment() const;
    void ensureWindowIconBmp(const std::filesystem::path& gameFolder);
    void handleGameExited(ChildExit exit);
    void stopGame();
    // The quit's stop, in steps the window draws between: the first call asks the game to close
    // as Stop does (SIGTERM), so that it can write its last lines and save data; a later call
    // once `quitGrace` has passed without its ending kills it (SIGKILL) and waits for it. True
    // once the child has ended, at once when none runs. Its exit is still handled.
    bool terminateForQuit();
    // The same, waiting in place until the child has ended.
    void forceTerminateIfRunning();
    // How long the quit waits for the game to close before it kills it.
    std::chrono::milliseconds quitGrace{5000};
    // Shows the crash sheet of the last abnormal exit again, when there is one.
    void reopenLastCrash();

    // Data import.
    ImportInspection inspectImportSource(const std::filesystem::path& source) const;
    std::string performImport(const ImportOptions& options);
    // The same with the copies on a background thread: `done` gets the result's text on the
    // main thread, and isImporting holds until then.
    void startImport(const ImportOptions& options, std::function<void(std::string)> done);
    // Asks the import under way to stop: the copies made so far are thrown away and every item
    // stays as it was, unless the copies are being swapped in already, which then finishes.
    // isImporting holds until the import's thread has ended either way.
    void cancelImport();
    // Called on the import's thread before each item is copied.
    std::function<void(const std::filesystem::path&)> importItemHook;

private:
    // A status text made in whatever language is current, so a language change can retell it.
    using StatusText = std::function<std::string(const L10n&)>;
    void setStatus(StatusTone tone, StatusText text);
    std::string composedStatus() const;
    // The language observer: the status shown retold in the new language.
    void retellStatus();
    // The game folder observer: a status about another game gives way to "Ready".
    void forgetStatusOfOtherGame();

    void openIfExists(const std::filesystem::path& file, std::string message);
    // A file the launcher writes is there but cannot be read: it is not written over, and the
    // user is told once per file. `readError` is readFile's reason.
    bool keepUnreadable(const std::filesystem::path& file, const std::string* readError);
    // Writes the file atomically; a failure is told once per file.
    bool writeSettingsFile(const std::filesystem::path& file, std::string_view bytes);
    void tellNotSaved(const std::filesystem::path& file, const std::string& why);
    // The text of the refusal when an import would remove one of its own sources; none when
    // the import is safe.
    std::optional<std::string> importHazard(const ImportOptions& options) const;
    // Why an import cannot start now, as its failure status; nullopt when it can.
    std::optional<std::string> importRefusal(const ImportOptions& options) const;
    // What an import does on the main thread once its copies are made: the settings re-read
    // and the result's text.
    std::string finishImport(const ImportOptions& options, const ImportCopies& copies);

    std::shared_ptr<MainQueue> mainQueue_ = std::make_shared<MainQueue>();
    // Set by cancelImport; each import has its own.
    std::shared_ptr<std::atomic<bool>> importCancel_;
    // launcher.json was there at the last load but could not be read, or did not decode as
    // settings: the settings of this session came from the defaults and must not replace it.
    bool configUnreadable = false;
    bool configUndecodable = false;
    // The files whose failed save the user has been told of.
    std::set<std::filesystem::path> toldNotSaved;
    UserDefaults userDefaults;

    // Run state of a launch.
    std::shared_ptr<ChildProcess> gameProcess;
    std::optional<int> logFileHandle;
    bool userStopped = false;
    // SIGKILL was sent: the stop was forced, not a close the game finished itself.
    bool forceKilled = false;
    // When the quit's stop kills a game that has not closed; none before it asked.
    std::optional<std::chrono::steady_clock::time_point> quitDeadline;
    std::optional<std::filesystem::path> activeTraceSession;

    // The status line: its text, the notices of the last Play put before every status until
    // the next Play (a frame limit or cheats the game's code has no place for), the text last
    // shown, and the game folder the status is about (none before the first Play).
    StatusText statusText;
    std::vector<StatusText> statusNotices;
    std::string statusShown;
    std::optional<std::string> statusGameFolder;

    LauncherConfig lastLoadedRawConfig;
    bool isBootstrapping = true;
    // The launcher's value of each settings-file key at the last read or write of the file: a
    // save writes only the keys whose value has changed since (and those the file lacks), so
    // that it never puts back a value the game changed in the meantime.
    std::map<std::string, std::string> iniHeld;
};

} // namespace Launcher
