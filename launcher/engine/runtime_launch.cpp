// Starting the runtime program, its environment, and watching it until it ends.

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "common/settings_keys.h"
#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_engine.h"
#include "launcher/engine/window_icon.h"

namespace Launcher {

namespace fs = std::filesystem;

namespace {

// Lays the given bindings over the defaults and joins them in the order of orderedKeys, so
// untouched defaults begin "square=Mouse Left,triangle=Q". An empty binding replaces the default
// and then drops its button from the text. A name that is not among the ordered keys is never
// written.
std::string keyMapValue(const std::map<std::string, std::string>& keymap) {
    std::map<std::string, std::string> merged = KeymapDefaults::bindings();
    for (const auto& [button, binding] : keymap) {
        merged[button] = binding;
    }
    std::string value;
    for (const std::string& button : KeymapDefaults::orderedKeys()) {
        const auto found = merged.find(button);
        if (found == merged.end() || found->second.empty()) {
            continue;
        }
        if (!value.empty()) {
            value += ',';
        }
        value += button + "=" + found->second;
    }
    return value;
}

std::string lowerAscii(std::string text) {
    // The parameter is unsigned because std::tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// Starts from the launcher's own environment and writes the current settings over it. Switches
// that go through setIf are erased when their condition is false, so an inherited value cannot
// turn on something the settings have off. The file checks and activeTraceSession are read here,
// so launchCoreProcess has to prepare those first.
std::map<std::string, std::string> LauncherEngine::buildRuntimeEnvironment() const {
    std::map<std::string, std::string> env = processEnvironment();
    const auto setIf = [&env](bool condition, const std::string& name, const std::string& value) {
        if (condition) {
            env[name] = value;
        } else {
            env.erase(name);
        }
    };

    const auto path = env.find("PATH");
    // The launcher's own directory comes first so that its programs win the lookup; the fixed
    // directories stand in only when no PATH was inherited.
    env["PATH"] = binDir.string() + ":" + (path != env.end() ? path->second : "/usr/bin:/bin");
    env["VELMORA_USER_DIR"] = userDir.string();
    env["VELMORA_GPU_USER_DIR"] = userDir.string();
    env["VELMORA_UI_LANGUAGE"] = std::string{velmoraUiLanguage(*language)};
    env["VELMORA_CONFIG"] = iniFile.string();
    env["VELMORA_WINDOW_TITLE"] = l10n().gameWindowTitle();
    const fs::path icd = binDir / "vulkan" / "kosmickrisp_mesa_icd.json";
    // The Vulkan loader knows the driver list under a newer and an older variable name, so both
    // get the same path. Without the file neither is touched.
    if (itemExists(icd)) {
        env["VK_DRIVER_FILES"] = icd.string();
        env["VK_ICD_FILENAMES"] = icd.string();
    }
    env["VELMORA_FILE_TRACE"] = "1";
    env["VELMORA_GPU_ID"] = "0";
    setIf(isHighRes(*resolution), "VELMORA_DMEM_MB", "4800");
    if (itemExists(windowIconFile)) {
        env["VELMORA_WINDOW_ICON"] = windowIconFile.string();
    }
    if (itemExists(mappingFile)) {
        env["SDL_GAMECONTROLLERCONFIG_FILE"] = mappingFile.string();
    }
    // Without a session folder the trace goes to the fallback log, so tracing still has a
    // destination when createTraceSession gave none.
    const fs::path renderTrace = activeTraceSession ? *activeTraceSession / "render_trace.log"
                                                    : renderTraceFallbackLog;
    setIf(*tracerEnabled, "VELMORA_AUDIO_DEBUG", audioLogFile.string());
    setIf(*tracerEnabled, "VELMORA_RENDER_TRACE", renderTrace.string());
    setIf(*tracerEnabled, "VELMORA_FRAME_CAPTURE_KEY", "1");
    setIf(*tracerEnabled && *wavCaptureEnabled, "VELMORA_AUDIO_WAV_DIR", audioWavDir.string());
    // At 60 both variables are removed. fps120 gives a limit of "120", and unlimited gives "0",
    // its raw value.
    const bool customFps = *fpsLimit != FpsLimit::fps60;
    setIf(customFps, "VELMORA_VBLANK_HZ", "0");
    setIf(customFps, "VELMORA_FPS_LIMIT", std::to_string(rawValue(*fpsLimit)));
    const std::string keyMap = keyMapValue(*keymap);
    if (!keyMap.empty()) {
        env["VELMORA_KEY_MAP"] = keyMap;
    }
    setIf(*mouseCamera, "VELMORA_MOUSE_LOCK", "1");
    if (*mouseCamera) {
        env["VELMORA_MOUSE_AIM_STYLE"] = "0";
        env["VELMORA_MOUSE_AIM_SENSITIVITY"] = std::to_string(*mouseSensitivity);
    }
    env["VELMORA_INPUT_MODE"] = std::string{rawValue(*inputMode)};
    env[Common::SettingsKeys::Upscaler.override_switch->c_str()] = "off";
    env[Common::SettingsKeys::ObjectMotion.override_switch->c_str()] = "0";
    // The 720p preset gives "1280x720"; native and larger presets remove the variable.
    setIf(isSubNative(*resolution), "VELMORA_RENDER_RES",
          std::to_string(renderWidth(*resolution)) + "x" +
              std::to_string(renderHeight(*resolution)));
    return env;
}

// Converts the game's icon once; later launches reuse the existing file, even for another game
// folder. When the image cannot be loaded nothing is written. Runs before buildRuntimeEnvironment,
// which names the icon only if the file exists.
void LauncherEngine::ensureWindowIconBmp(const fs::path& gameFolder) {
    if (itemExists(windowIconFile)) {
        return;
    }
    const std::optional<RgbaImage> icon = loadImage(gameFolder / "sce_sys" / "icon0.png");
    if (!icon) {
        return;
    }
    writeFileAtomically(windowIconFile, encodeBmp(scaleImage(*icon, 128, 128)));
}

// Launches in a fixed order: directories and icon, trace session, arguments, run log, then the
// child, because the environment is built from what the earlier steps leave behind. The running
// state is set only after a successful start; a failed one ends in an error status and an alert.
void LauncherEngine::launchCoreProcess(const fs::path& gameFolder, const std::string& dlcDir,
                                       const std::vector<std::string>& patchArgs,
                                       const std::string& noticePrefix) {
    ensureBaseDirectories();
    ensureWindowIconBmp(gameFolder);

    std::error_code ec;
    // Keeps one earlier audio log by renaming it out of the way. Errors go into ec and do not stop
    // the launch.
    if (*tracerEnabled && itemExists(audioLogFile)) {
        const fs::path previous = userDir / "audio_debug.previous.log";
        fs::remove(previous, ec);
        fs::rename(audioLogFile, previous, ec);
    }
    activeTraceSession = *tracerEnabled ? createTraceSession() : std::nullopt;
    if (*tracerEnabled && *wavCaptureEnabled) {
        fs::create_directories(audioWavDir, ec);
        // The paths are collected first and deleted afterwards, because whether a directory
        // iterator notices entries removed during the walk is unspecified. The lower-cased
        // extension also catches ".WAV".
        std::vector<fs::path> stale;
        for (fs::directory_iterator it{audioWavDir, ec}, end; !ec && it != end; it.increment(ec)) {
            if (lowerAscii(it->path().extension().string()) == ".wav") {
                stale.push_back(it->path());
            }
        }
        for (const fs::path& file : stale) {
            fs::remove(file, ec);
        }
    }

    std::vector<std::string> arguments{
        (outDir / "boot-linked.bin").string(),
        "--content-profile",
        (outDir / "content.bin").string(),
        "--app0",
        gameFolder.string(),
        "--user",
        userDir.string(),
        "--dlc-dir",
        dlcDir,
        "--no-game-hooks",
        "--timeout",
        "0",
    };
    // The option is passed only when the file is there; it stays ahead of the patch arguments.
    if (itemExists(outDir / "isa-rewrite.bin")) {
        arguments.push_back("--isa-rewrite");
        arguments.push_back((outDir / "isa-rewrite.bin").string());
    }
    arguments.insert(arguments.end(), patchArgs.begin(), patchArgs.end());

    if (logFileHandle) {
        ::close(*logFileHandle);
    }
    logFileHandle = std::nullopt;
    // Each run starts with an empty log, and O_CLOEXEC keeps this descriptor from staying open
    // across an exec. If opening fails the handle stays empty and the launch goes on without the
    // log.
    const int log = ::open(runLogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
        logFileHandle = log;
    }

    auto started = ChildProcess::spawn({coreExecutable(), arguments, userDir,
                                        buildRuntimeEnvironment(), logFileHandle,
                                        logFileHandle});
    // A failed start yields an errno value instead of a child. No exit will be reported then, so
    // the log is closed here rather than in handleGameExited.
    if (const int* err = std::get_if<int>(&started)) {
        if (logFileHandle) {
            ::close(*logFileHandle);
            logFileHandle = std::nullopt;
        }
        const std::string description = std::strerror(*err);
        setStatus(StatusTone::error, [description](const L10n&) { return description; });
        presentAlert(l10n().alertCannotStart(), description);
        return;
    }
    std::shared_ptr<ChildProcess> child = std::get<std::shared_ptr<ChildProcess>>(started);
    // Reaping blocks until the child ends, so it gets its own thread, which shares ownership of
    // the child. The exit is handed to the main queue, where handleGameExited changes the
    // launcher's state. The weak reference keeps the thread from prolonging the queue's life; if
    // the queue is gone the result is dropped.
    std::thread{[child, queue = std::weak_ptr<MainQueue>{mainQueue_}, this] {
        const ChildExit exit = child->reap();
        if (const auto alive = queue.lock()) {
            alive->post([this, exit] { handleGameExited(exit); });
        }
    }}.detach();

    gameProcess = child;
    statusGameFolder = gameFolder.string();
    isRunning = true;
    // Sound capture lasts for one launch: it is switched off and saved once the child has its
    // environment. A failed start returns earlier and leaves it on.
    if (*wavCaptureEnabled) {
        wavCaptureEnabled = false;
        saveConfiguration();
    }
    if (*tracerEnabled) {
        // The name is copied into the status function, which therefore does not depend on
        // activeTraceSession; that is cleared when the game exits.
        std::optional<std::string> session;
        if (activeTraceSession) {
            session = activeTraceSession->filename().string();
        }
        setStatus(StatusTone::success, [noticePrefix, session](const L10n& texts) {
            return noticePrefix + texts.statusRunningTrace(session);
        });
    } else {
        setStatus(StatusTone::success, [noticePrefix](const L10n& texts) {
            return noticePrefix + texts.statusRunningNormal();
        });
    }
}

// Runs from the main queue once the child has been reaped. It clears the state of the run, then
// picks one of three endings: a forced stop, an unrequested abnormal exit with a crash report, or
// an ordinary close.
void LauncherEngine::handleGameExited(ChildExit exit) {
    if (logFileHandle) {
        ::close(*logFileHandle);
        logFileHandle = std::nullopt;
    }
    gameProcess.reset();
    quitDeadline = std::nullopt;
    isRunning = false;
    closeRequested = false;
    // Must come before the session is cleared, since the copy goes into its folder.
    if (activeTraceSession && itemExists(runLogFile)) {
        std::error_code ec;
        fs::copy_file(runLogFile, *activeTraceSession / "last_run.log", ec);
    }
    activeTraceSession = std::nullopt;
    loadIniIntoUI();

    // A Stop the game answered by closing is an ordinary end; only a kill is a forced stop.
    if (userStopped && forceKilled) {
        setStatus(StatusTone::normal, &L10n::statusForcedStop);
    } else if (!exit.clean() && !userStopped) {
        if (exit.signal != 0) {
            setStatus(StatusTone::error, [signal = exit.signal](const L10n& texts) {
                return texts.statusEndedBySignal(signal);
            });
        } else {
            setStatus(StatusTone::error, [hex = exitCodeHex(exit.code)](const L10n& texts) {
                return texts.statusExitedWithError(hex);
            });
        }
        // A signal number takes the place of the exit code: signal 11 gives 11 and 11, while a
        // plain exit with 3 gives 3 and 0.
        CrashReportData crash =
            buildCrashReportData(exit.signal != 0 ? exit.signal : exit.code, exit.signal);
        // Copied first, because the next line moves the report away. This copy is what
        // reopenLastCrash shows again.
        lastCrashReport = crash;
        activeCrashReport = std::move(crash);
    } else {
        setStatus(StatusTone::normal, &L10n::statusGameClosed);
    }
}

// Works in two steps, with closeRequested remembering the first: one call asks the game to close
// with SIGTERM, a second while it still runs kills it. The state is cleared later by
// handleGameExited.
void LauncherEngine::stopGame() {
    if (!gameProcess || !gameProcess->isRunning()) {
        return;
    }
    userStopped = true;
    if (*closeRequested) {
        forceKilled = true;
        gameProcess->signal(SIGKILL);
        setStatus(StatusTone::warning, &L10n::statusForcedStop);
    } else {
        closeRequested = true;
        gameProcess->signal(SIGTERM);
        setStatus(StatusTone::warning, &L10n::statusClosingGame);
    }
}

// Meant to be called repeatedly until it returns true, which means no game is running. The first
// call sends SIGTERM and sets the deadline, calls before the deadline change nothing, and a later
// one kills the game and waits for its end. An earlier stopGame does not shorten the grace period,
// since only quitDeadline is checked.
bool LauncherEngine::terminateForQuit() {
    if (!gameProcess || !gameProcess->isRunning()) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!quitDeadline) {
        userStopped = true;
        closeRequested = true;
        gameProcess->signal(SIGTERM);
        // The quit alert covers the Force Stop button; the launcher kills the game itself.
        const int seconds = static_cast<int>(
            std::chrono::ceil<std::chrono::seconds>(quitGrace).count());
        setStatus(StatusTone::warning, [seconds](const L10n& texts) {
            return texts.statusClosingForQuit(seconds);
        });
        quitDeadline = now + quitGrace;
        return false;
    }
    if (now < *quitDeadline) {
        return false;
    }
    forceKilled = true;
    gameProcess->signal(SIGKILL);
    gameProcess->waitUntilEnded();
    return true;
}

// Blocks until the game is gone. A false result guarantees that quitDeadline is set, so it can be
// read here. Each round sleeps until the child ends or the time left runs out; rounding up turns
// 0.4 ms into 1 ms instead of a zero wait that would spin, and a passed deadline waits 0.
void LauncherEngine::forceTerminateIfRunning() {
    while (!terminateForQuit()) {
        const auto left = *quitDeadline - std::chrono::steady_clock::now();
        gameProcess->waitUntilEnded(std::max(
            std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds{0}));
    }
}

// Shows the kept report only when none is open. It is copied, so it can be reopened again.
void LauncherEngine::reopenLastCrash() {
    if (*lastCrashReport && !*activeCrashReport) {
        activeCrashReport = *lastCrashReport;
    }
}

} // namespace Launcher
