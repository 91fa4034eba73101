/*
 * Turns the settings held in launcher.json and ombrel4.ini into the engine's published properties
 * and writes them back, and keeps the status line, alerts, game details and image state in step
 * with them. Start-up loads launcher.json first and then lays the ini's values over it, because
 * the running game may have changed the ini since. A save goes the other way: buildConfigStruct
 * collects the properties, launcher.json is replaced whole, and the ini gets only the keys that
 * differ from iniHeld or that it lacks. Observers installed in the constructor carry each property
 * change on to what depends on it. A file that exists but cannot be used is left alone, and the
 * user is told.
 */
#include "launcher/engine/launcher_engine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "common/atomic_file.h"
#include "common/settings_keys.h"
#include "launcher/engine/data_import.h"
#include "launcher/engine/file_io.h"
#include "launcher/engine/image_stamp.h"
#include "launcher/engine/ini_text.h"
#include "launcher/engine/sfo_parser.h"

namespace Launcher {

namespace Keys = Common::SettingsKeys;

namespace {

namespace fs = std::filesystem;

// The constructor, the language observer and dataFolderBusyText all use this key; changing it
// would lose the language stored by earlier runs.
constexpr std::string_view language_default_key = "Ombrel4Language";

// The case whose raw value is `raw`, else `fallback`; integers out of the raw type's range name
// no case.
template <typename E>
E caseOr(s64 raw, E fallback) {
    // The check comes before the cast, which would otherwise wrap: 4294967356 (2^32 + 60) would
    // turn into 60 and pass for a real case.
    if (raw < std::numeric_limits<int>::min() || raw > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return fromRaw<E>(static_cast<int>(raw)).value_or(fallback);
}

// Text needs no range check: a string that names no case gives the fallback directly.
template <typename E>
E caseOr(std::string_view raw, E fallback) {
    return fromRaw<E>(raw).value_or(fallback);
}

// An optional "+" or "-", then digits only.
std::optional<int> decimalInteger(std::string_view text) {
    // The sign is taken off by hand because from_chars accepts no "+". "+16" gives 16 and "-4"
    // gives -4, while "--4", "4x" and a lone "-" give none.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // Digits too large for int end here, so "99999999999" gives none. The magnitude is parsed
    // before it is negated, so "-2147483648" is refused as well.
    if (ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return text.front() == '-' ? -value : value;
}

// What the launcher writes into the settings file for each key of the shared list.
struct SharedIniValue {
    const Keys::Key& key;
    std::string (*value)(const LauncherConfig& config);
};

std::string flagText(bool on) {
    return on ? "1" : "0";
}

// The array is sized by Keys::All, and a row holds a reference, which cannot be left empty: a key
// added to the shared list without a row here does not compile. The last three rows ignore the
// config and write fixed values.
const std::array<SharedIniValue, std::size(Keys::All)> shared_ini_values{{
    {Keys::DisplayMode, [](const LauncherConfig& c) { return c.display_mode; }},
    {Keys::Vsync, [](const LauncherConfig& c) { return flagText(c.vsync); }},
    {Keys::FpsLimit, [](const LauncherConfig& c) { return std::to_string(c.fps_limit); }},
    {Keys::Rcas, [](const LauncherConfig& c) { return flagText(c.rcas); }},
    {Keys::Anisotropy, [](const LauncherConfig& c) { return std::to_string(c.anisotropy); }},
    {Keys::RenderResolution, [](const LauncherConfig& c) { return c.resolution; }},
    {Keys::Fsr1,
     [](const LauncherConfig& c) { return flagText(c.upscale == rawValue(UpscalerMode::fsr1)); }},
    {Keys::Upscaler, [](const LauncherConfig&) { return std::string{"off"}; }},
    {Keys::Jitter, [](const LauncherConfig&) { return std::string{"0"}; }},
    {Keys::ObjectMotion, [](const LauncherConfig&) { return std::string{"0"}; }},
}};

// The keys loadIniIntoUI takes from the file; the others keep the value of launcher.json.
constexpr const Keys::Key* read_back_keys[] = {&Keys::DisplayMode, &Keys::Vsync, &Keys::Rcas,
                                               &Keys::RenderResolution, &Keys::Fsr1,
                                               &Keys::Anisotropy};

// Compares by name, since iniValues yields plain strings and not Key objects.
bool readBack(std::string_view key) {
    return std::any_of(std::begin(read_back_keys), std::end(read_back_keys),
                       [&](const Keys::Key* k) { return key == k->name; });
}

// The settings-file keys the launcher writes, with their values for `config`.
std::map<std::string, std::string> iniValues(const LauncherConfig& config) {
    // Every value here depends on the config alone, never on the file, so two results can be
    // compared key by key to find what the user changed.
    std::map<std::string, std::string> values{{"gpu_id", "0"}};
    for (const SharedIniValue& shared : shared_ini_values) {
        values.emplace(shared.key.name, shared.value(config));
    }
    return values;
}

} // namespace

// Members are initialised in the order the class declares them, so each location may use only
// those declared before it, and userDefaults must stay declared after userDefaultsFile. The paths
// are built from the members and not from the parameters, which have been moved from.
LauncherEngine::LauncherEngine(fs::path resources, fs::path data)
    : bundleResourcesDir(std::move(resources)), binDir(bundleResourcesDir / "bin"),
      scriptsDir(bundleResourcesDir / "scripts"), launcherPyDir(bundleResourcesDir / "launcher_py"),
      appSupportDir(std::move(data)), userDir(appSupportDir / "user"),
      outDir(appSupportDir / "out"), configFile(userDir / "launcher.json"),
      iniFile(userDir / "ombrel4.ini"), runLogFile(userDir / "last_run.log"),
      prepareLogFile(userDir / "prepare.log"), audioLogFile(userDir / "audio_debug.log"),
      audioWavDir(userDir / "audio_wav"), renderTraceFallbackLog(userDir / "render_trace.log"),
      renderTracesDir(userDir / "render_traces"), capturesDir(userDir / "captures"),
      reportsDir(userDir / "reports"), savesDir(userDir / "savedata"),
      defaultDlcDir(userDir / "dlc"), mappingFile(userDir / "gamepad_mapping.txt"),
      windowIconFile(userDir / "window_icon.bmp"), stampFile(outDir / "prepared.json"),
      userDefaultsFile(appSupportDir / "user_defaults.json"), userDefaults(userDefaultsFile) {
    language.didSet_ = [this] {
        userDefaults.set(language_default_key, rawValue(*language));
        // loadConfiguration assigns the language before the other properties. A save at that
        // moment of start-up would write their initial values, such as an empty game folder, over
        // launcher.json.
        if (!isBootstrapping) {
            saveConfiguration();
        }
        updateWindowTitle();
        retellStatus();
    };
    // Runs on every assignment, also of the same path, so choosing the same folder again rereads
    // its files.
    gamePath.didSet_ = [this] {
        refreshGameMetadataAndArt();
        refreshImageState();
        forgetStatusOfOtherGame();
    };
    dlcDirPath.didSet_ = [this] {
        refreshDlcRecords();
    };
    tracerEnabled.didSet_ = [this] {
        // WAV capture goes off with the tracer but does not come back with it; it has to be
        // switched on again.
        if (!*tracerEnabled) {
            wavCaptureEnabled = false;
        }
    };

    const std::optional<std::string> stored = userDefaults.string(language_default_key);
    const std::optional<AppLanguage> storedLanguage =
        stored ? fromRaw<AppLanguage>(*stored) : std::nullopt;
    // Stored past the assignment operator, so no observer runs: a language that is only the
    // system's default is not recorded here as the user's choice.
    language.value_ = storedLanguage.value_or(AppLanguages::systemDefault());

    ensureBaseDirectories();
    // What saves and imports killed halfway left behind.
    removeStaleTemporaries(userDir, {"launcher.json", "ombrel4.ini", "window_icon.bmp"});
    removeStaleTemporaries(appSupportDir, {"user_defaults.json"});
    removeStaleTemporaries(outDir, {"prepared.json"});
    std::vector<fs::path> keptImports;
    // Both folders are settled whatever the first one gives, and std::max keeps the result that
    // comes later in StaleImport's order. Reordering that enumeration would change which note is
    // shown below.
    const StaleImport settled = std::max(removeStaleImports(userDir, &keptImports),
                                         removeStaleImports(outDir, &keptImports));
    // The order matters: the ini's values overwrite those of launcher.json, and loadIniIntoUI
    // fills iniHeld from the properties, which must be loaded by then.
    loadConfiguration();
    loadIniIntoUI();
    refreshGameMetadataAndArt();
    refreshImageState();
    refreshDlcRecords();
    hasCustomPadMapping = itemExists(mappingFile);
    setStatus(StatusTone::normal, &L10n::statusReady);
    // Imports that could not be undone outrank the rest, then a finished one, then an undone one.
    // This comes after the settings are loaded so that the note is in the user's language.
    if (settled != StaleImport::none || !keptImports.empty()) {
        const std::string note = !keptImports.empty()
                                     ? l10n().importNotUndoneAtStart(keptImports)
                                 : settled == StaleImport::finished
                                     ? l10n().importFinishedAtStart()
                                     : l10n().importUndoneAtStart();
        std::fprintf(stderr, "%s\n", note.c_str());
        presentAlert(l10n().alertImportDoneTitle(), note);
    }
    isBootstrapping = false;
}

// The text is stored as a function and also as the string it gave. retellStatus compares that
// string with statusMessage to see whether the message is still the engine's own.
void LauncherEngine::setStatus(StatusTone tone, StatusText text) {
    statusText = std::move(text);
    statusShown = composedStatus();
    statusTone = tone;
    statusMessage = statusShown;
}

// Each notice is followed by one space, so notices "A" and "B" with the text "C" give "A B C".
std::string LauncherEngine::composedStatus() const {
    const L10n texts = l10n();
    std::string composed;
    for (const StatusText& notice : statusNotices) {
        composed += notice(texts) + " ";
    }
    return composed + (statusText ? statusText(texts) : std::string{});
}

// Rebuilds the message without touching the tone, so a warning stays a warning in the new
// language. During a preparation or a run, a message set from outside is left in the old language.
void LauncherEngine::retellStatus() {
    if (statusText && *statusMessage == statusShown) {
        statusShown = composedStatus();
        statusMessage = statusShown;
        return;
    }
    // A text set from outside the engine cannot be retold.
    if (!*isPreparing && !*isRunning) {
        setStatus(StatusTone::normal, &L10n::statusReady);
    }
}

// Does nothing while a preparation or run is under way, before the first Play, or when the trimmed
// path is still the folder the status is about. The notices are cleared before setStatus because
// it puts them in front of the new text.
void LauncherEngine::forgetStatusOfOtherGame() {
    if (*isPreparing || *isRunning || !statusGameFolder ||
        *statusGameFolder == trimmedPath(*gamePath)) {
        return;
    }
    statusGameFolder = std::nullopt;
    statusNotices.clear();
    lastCrashReport = std::nullopt;
    setStatus(StatusTone::normal, &L10n::statusReady);
}

// Static because no engine is wanted here: constructing one would run the start-up clean-up of
// temporaries and imports in a folder another launcher is using. The language is chosen as in the
// constructor, with the system's as the fallback.
std::string LauncherEngine::dataFolderBusyText(const fs::path& data) {
    const std::optional<std::string> stored =
        UserDefaults{data / "user_defaults.json"}.string(language_default_key);
    const std::optional<AppLanguage> language =
        stored ? fromRaw<AppLanguage>(*stored) : std::nullopt;
    return L10n{language.value_or(AppLanguages::systemDefault())}.alertDataFolderBusy() + "\n" +
           data.string();
}

// Queued tasks capture `this`, and other threads may hold the queue longer than the engine lives,
// so it is closed before any member is destroyed.
LauncherEngine::~LauncherEngine() {
    mainQueue_->close();
}

// Both the hook and the language are looked up when the task runs, not when it is posted. A title
// posted during construction can therefore reach a hook that the interface installs afterwards.
void LauncherEngine::updateWindowTitle() {
    mainQueue_->post([this] {
        if (titleHook) {
            titleHook(l10n().windowTitle());
        }
    });
}

// Without a folder the expected title id and the fallback cover stand in. With one, each missing
// piece falls back by itself, except the backdrop, which is then simply absent.
void LauncherEngine::refreshGameMetadataAndArt() {
    const std::string path = trimmedPath(*gamePath);
    const fs::path fallbackCover = bundleResourcesDir / "ombrel4_cover_fallback.png";
    if (path.empty()) {
        gameTitleId = std::string{SfoParser::expectedTitleId};
        gameAppVer = "";
        coverImage = loadImage(fallbackCover);
        backdropImage = std::nullopt;
        return;
    }
    const fs::path game = path;
    const GameMeta meta = SfoParser::readGameMeta(game);
    gameTitleId = meta.titleId.value_or(std::string{SfoParser::expectedTitleId});
    gameAppVer = meta.appVer.value_or("");
    std::optional<RgbaImage> cover = loadImage(game / "sce_sys" / "icon0.png");
    coverImage = cover ? std::move(cover) : loadImage(fallbackCover);
    backdropImage = loadImage(game / "sce_sys" / "pic1.png");
}

void LauncherEngine::refreshGameFiles() {
    refreshGameMetadataAndArt();
    refreshImageState();
}

void LauncherEngine::refreshImageState() {
    const std::string path = trimmedPath(*gamePath);
    // An empty path joined with "eboot.bin" would be a relative path and could find a file in the
    // working directory.
    if (path.empty()) {
        imageState = ImageState::missingEboot;
        return;
    }
    const fs::path eboot = fs::path{path} / "eboot.bin";
    if (!itemExists(eboot)) {
        imageState = ImageState::missingEboot;
        return;
    }
    imageState =
        checkImageReady(eboot, outDir, stampFile) ? ImageState::ready : ImageState::needsPrepare;
}

// An empty setting means the default add-on folder, the same rule loadConfiguration and
// buildConfigStruct apply.
void LauncherEngine::refreshDlcRecords() {
    const fs::path folder = dlcDirPath->empty() ? defaultDlcDir : fs::path{*dlcDirPath};
    dlcRecords = SfoParser::scanDlcDirectory(folder);
}

// showAlert is set last, so that whoever reacts to it finds the new title and message in place. A
// second alert replaces the texts of one still showing.
void LauncherEngine::presentAlert(std::string title, std::string message) {
    alertTitle = std::move(title);
    alertMessage = std::move(message);
    showAlert = true;
}

void LauncherEngine::ensureBaseDirectories() {
    for (const fs::path* folder : {&appSupportDir, &userDir, &outDir, &defaultDlcDir, &savesDir,
                                   &capturesDir, &reportsDir}) {
        // A folder that cannot be made does not stop start-up; writing a settings file into it
        // fails later and is reported then.
        std::error_code ignored;
        fs::create_directories(*folder, ignored);
    }
}

void LauncherEngine::loadConfiguration() {
    LauncherConfig config;
    const auto bytes = readFile(configFile);
    // Cleared on every load, so a file that has since been repaired can be saved again.
    configUndecodable = false;
    if (const auto* data = std::get_if<std::vector<u8>>(&bytes)) {
        const std::string_view text{reinterpret_cast<const char*>(data->data()), data->size()};
        if (std::optional<LauncherConfig> decoded = LauncherConfig::decode(text)) {
            config = std::move(*decoded);
        } else {
            // A file of blanks holds nothing to keep.
            configUndecodable = text.find_first_not_of(" \t\r\n") != std::string_view::npos;
        }
    }
    // readFile also reports an error for a file that does not exist. That is the normal first
    // start and must not block saving, hence the check that the file is there.
    configUnreadable = std::holds_alternative<std::string>(bytes) && itemExists(configFile);
    lastLoadedRawConfig = config;

    if (config.language) {
        // A valid language in launcher.json wins over the one from the user defaults, and the
        // assignment's observer copies it there, so both files agree afterwards.
        if (const std::optional<AppLanguage> stored = fromRaw<AppLanguage>(*config.language)) {
            language = *stored;
        }
    }
    gamePath = config.game;
    // The property gets the default folder spelled out, so the window shows a real path and not an
    // empty field.
    dlcDirPath = config.dlc_dir.empty() ? defaultDlcDir.string() : config.dlc_dir;
    displayMode = caseOr(config.display_mode, DisplayMode::windowed);
    resolution = caseOr(config.resolution, ResolutionPreset::p720);
    fpsLimit = caseOr(config.fps_limit, FpsLimit::fps60);
    upscaler = caseOr(config.upscale, UpscalerMode::off);
    anisotropy = caseOr(config.anisotropy, AnisotropyLevel::x2);
    vsync = config.vsync;
    rcas = config.rcas;
    // One switch stands for two stored flags: either one turns it on, and the next save writes
    // both as true. The stored audio_wav is not read, so WAV capture starts off after every load.
    tracerEnabled = config.audio_log || config.render_trace;
    wavCaptureEnabled = false;
    inputMode = caseOr(config.input_mode, InputMode::controller);
    std::set<CheatOption> cheats;
    // Names that match no option are skipped here and so disappear from launcher.json at the next
    // save.
    for (const std::string& name : config.cheats) {
        if (const std::optional<CheatOption> cheat = fromRaw<CheatOption>(name)) {
            cheats.insert(*cheat);
        }
    }
    selectedCheats = std::move(cheats);
    keymap = config.keymap;
    mouseCamera = config.mouse_camera;
    // Values outside the range move to its nearest end: 5 becomes 20 and 1000 becomes 300.
    mouseSensitivity = std::clamp<s64>(config.mouse_sens, 20, 300);
}

std::map<std::string, std::string> LauncherEngine::readIni() const {
    // Bytes: a comment in another encoding costs no key.
    const auto bytes = readFile(iniFile);
    const auto* data = std::get_if<std::vector<u8>>(&bytes);
    // A missing or unreadable file counts as one without keys, so loadIniIntoUI leaves the values
    // of launcher.json standing.
    if (data == nullptr) {
        return {};
    }
    return IniText::parse({reinterpret_cast<const char*>(data->data()), data->size()});
}

void LauncherEngine::loadIniIntoUI() {
    const std::map<std::string, std::string> ini = readIni();
    const auto value = [&](const char* key) -> const std::string* {
        const auto it = ini.find(key);
        return it == ini.end() ? nullptr : &it->second;
    };
    if (const std::string* v = value(Keys::DisplayMode.name)) {
        // An unknown value leaves the property as launcher.json set it, unlike caseOr, which would
        // reset it to a fixed default.
        if (const auto mode = fromRaw<DisplayMode>(*v)) {
            displayMode = *mode;
        }
    }
    if (const std::string* v = value(Keys::Vsync.name)) {
        // Only the exact text "1" means on; "true" or "01" reads as off.
        vsync = *v == "1";
    }
    if (const std::string* v = value(Keys::Rcas.name)) {
        rcas = *v == "1";
    }
    if (const std::string* v = value(Keys::RenderResolution.name)) {
        if (const auto preset = fromRaw<ResolutionPreset>(*v)) {
            resolution = *preset;
        }
    }
    if (const std::string* v = value(Keys::Fsr1.name)) {
        upscaler = *v == "1" ? UpscalerMode::fsr1 : UpscalerMode::off;
    }
    if (const std::string* v = value(Keys::Anisotropy.name)) {
        if (const std::optional<int> factor = decimalInteger(*v)) {
            if (const auto level = fromRaw<AnisotropyLevel>(*factor)) {
                anisotropy = *level;
            }
        }
    }
    // A key not read back keeps the value of the last write or of the first read: a setting
    // changed in the window and not saved yet stays a change.
    for (const auto& [key, now] : iniValues(buildConfigStruct())) {
        // Say the frame limit was 60 at the first read while the file holds 30. The limit is not
        // read back, so 60 is held, and a save leaves the file's 30 alone until the user picks
        // something other than 60.
        if (readBack(key) || !iniHeld.contains(key)) {
            iniHeld[key] = now;
        }
    }
}

LauncherConfig LauncherEngine::buildConfigStruct() const {
    // Every present field is overwritten below. A field added to LauncherConfig without a line
    // here would carry on the value last loaded or saved.
    LauncherConfig config = lastLoadedRawConfig;
    config.game = trimmedPath(*gamePath);
    config.dlc_dir = trimmedPath(*dlcDirPath);
    if (config.dlc_dir.empty()) {
        config.dlc_dir = defaultDlcDir.string();
    }
    config.display_mode = rawValue(*displayMode);
    config.fps_limit = rawValue(*fpsLimit);
    config.anisotropy = rawValue(*anisotropy);
    config.resolution = rawValue(*resolution);
    config.upscale = rawValue(*upscaler);
    config.input_mode = rawValue(*inputMode);
    config.language = std::string{rawValue(*language)};
    config.vsync = *vsync;
    config.rcas = *rcas;
    config.mouse_camera = *mouseCamera;
    config.mouse_sens = *mouseSensitivity;
    config.keymap = *keymap;
    config.audio_log = *tracerEnabled;
    config.render_trace = *tracerEnabled;
    // Tested again here because the tracer's observer acts only when the tracer changes; capture
    // could be switched on while the tracer is off.
    config.audio_wav = *tracerEnabled && *wavCaptureEnabled;
    // Matches the fixed "gpu_id" of "0" in iniValues.
    config.gpu_index = 0;
    config.cheats.clear();
    // Walking all cases writes the names in the enumeration's order, so the same selection always
    // encodes to the same text.
    for (const CheatOption cheat : allCases<CheatOption>()) {
        if (selectedCheats->contains(cheat)) {
            config.cheats.emplace_back(rawValue(cheat));
        }
    }
    return config;
}

void LauncherEngine::saveConfiguration() {
    ensureBaseDirectories();
    const LauncherConfig config = buildConfigStruct();
    lastLoadedRawConfig = config;
    const auto current = readFile(configFile);
    // `error` points into `current`, at `undecodable` or at the static text below, so all of them
    // must live until keepUnreadable has returned.
    const auto* error = std::get_if<std::string>(&current);
    const std::string undecodable =
        l10n().t("its contents are not valid launcher settings", "其内容不是有效的启动器设置",
                 "其內容不是有效的啟動器設定");
    if (configUndecodable && error == nullptr) {
        error = &undecodable;
    } else if (configUnreadable && error == nullptr) {
        static const std::string loaded = "could not be read when the settings were loaded";
        error = &loaded;
    }
    // Holding back launcher.json does not hold back the ini, which is judged separately in
    // writeIniUpdates.
    if (!keepUnreadable(configFile, error)) {
        writeSettingsFile(configFile, config.encode());
    }
    // Only what changed since the file was read goes over the file as it is now; the rest only
    // where the file lacks it.
    std::map<std::string, std::string> changed;
    std::map<std::string, std::string> unchanged;
    for (auto& [key, value] : iniValues(config)) {
        // With vsync held as "1" and now "0", the key goes to `changed` and replaces the file's
        // value. An equal value, or a key never held, goes to `unchanged` and is written only
        // where the file lacks it.
        const auto held = iniHeld.find(key);
        (held != iniHeld.end() && held->second != value ? changed : unchanged)
            .emplace(key, std::move(value));
    }
    writeIniUpdates(changed, unchanged);
}

void LauncherEngine::writeIniUpdates(const std::map<std::string, std::string>& updates,
                                     const std::map<std::string, std::string>& whereMissing) {
    // Read again at each write, so that keys and comments added by the game since start-up are
    // part of the text being updated.
    const auto bytes = readFile(iniFile);
    const auto* data = std::get_if<std::vector<u8>>(&bytes);
    if (keepUnreadable(iniFile, std::get_if<std::string>(&bytes))) {
        return;
    }
    // Views the memory of `bytes`, which must outlive the update below. No value means there is no
    // file yet, which is different from an empty one.
    std::optional<std::string_view> old;
    if (data != nullptr) {
        old = std::string_view{reinterpret_cast<const char*>(data->data()), data->size()};
    }
    std::map<std::string, std::string> written = updates;
    const std::map<std::string, std::string> present =
        old ? IniText::parse(*old) : std::map<std::string, std::string>{};
    for (const auto& [key, value] : whereMissing) {
        if (!present.contains(key)) {
            written.emplace(key, value);
        }
    }
    // An existing file with nothing to change is not rewritten; a missing one is created even when
    // there are no keys to write.
    if (old && written.empty()) {
        return;
    }
    // iniHeld moves on only after a successful write. A change that failed to reach the file still
    // differs from the held value, so the next save tries it again.
    if (writeSettingsFile(iniFile, IniText::update(old, written))) {
        for (const auto& [key, value] : written) {
            iniHeld[key] = value;
        }
    }
}

// True tells the caller not to write. A read error for a file that does not exist gives false, so
// the file can be created.
bool LauncherEngine::keepUnreadable(const fs::path& file, const std::string* readError) {
    // The keys another program keeps in the file (the in-game menu's cheats and overlay, the
    // user's comments) would be lost with it.
    if (readError == nullptr || !itemExists(file)) {
        return false;
    }
    tellNotSaved(file, l10n().t("It is there but could not be read (" + *readError +
                                    "), so it was kept as it is.",
                                "该文件存在但无法读取（" + *readError + "），已保持原样。",
                                "該檔案存在但無法讀取（" + *readError + "），已保持原樣。"));
    return true;
}

bool LauncherEngine::writeSettingsFile(const fs::path& file, std::string_view bytes) {
    if (!writeFileAtomically(file, bytes)) {
        // Looked at only after the write has failed, to pick the reason the user is given.
        if (Common::FS::IsReadOnlyFile(file.string())) {
            tellNotSaved(file, l10n().t("It is read-only, so it was kept as it is.",
                                        "该文件为只读，已保持原样。", "該檔案為唯讀，已保持原樣。"));
        } else {
            tellNotSaved(file, l10n().t("It could not be written.", "无法写入该文件。",
                                        "無法寫入該檔案。"));
        }
        return false;
    }
    return true;
}

void LauncherEngine::tellNotSaved(const fs::path& file, const std::string& why) {
    // The set holds files, not reasons: a second failure of the same file stays silent even when
    // its cause is a different one, so repeated saves do not raise the alert each time.
    if (!toldNotSaved.insert(file).second) {
        return;
    }
    std::fprintf(stderr, "%s not saved: %s\n", file.c_str(), why.c_str());
    presentAlert(l10n().t("Settings Not Saved", "设置未保存", "設定未儲存"),
                 file.string() + "\n" + why + "\n" +
                     l10n().t("The settings of this session stay in the launcher until they can "
                              "be saved.",
                              "本次会话的设置会保留在启动器中，直到可以保存为止。",
                              "本次工作階段的設定會保留在啟動器中，直到可以儲存為止。"));
}

} // namespace Launcher
