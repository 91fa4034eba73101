#pragma once

// Preparing the game image before a launch: the interpreter search, the child-process runner
// and the preparation pipeline. None of it touches the engine; the pipeline reports only
// through its progress callback and its result.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "launcher/engine/app_language.h"
#include "launcher/engine/settings.h"

namespace Launcher {

struct PrepResult {
    // The text shown to the user when preparation failed.
    std::optional<std::string> error;
    // Empty, or "--patches" and the patch file.
    std::vector<std::string> patchArgs;
    // A frame limit other than 60 was asked for and no frame-limit patch exists.
    bool fpsFallback = false;
    // Chosen cheats (raw values) the patch compiler found no code for.
    std::vector<std::string> unavailableCheats = {};
};

struct SubprocessResult {
    // The exit status, the signal number for a child ended by a signal, or -1 when it could
    // not be started.
    s32 exitCode = 0;
    std::string standardOutput;
    // With a failed start, the description of the failure.
    std::string standardError;
};

// The interpreters tried, in order.
std::vector<std::string> defaultPythonCandidates();

// The first candidate that is an executable file.
std::optional<std::string> findPython3(const std::vector<std::string>& candidates);

// Starts the executable directly with the launcher's environment and working directory and
// waits for it. With a log descriptor both streams go into it and the result's texts are empty;
// without, both are captured (as UTF-8, invalid sequences replaced).
SubprocessResult runSubprocess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments,
                               std::optional<int> logHandle);

struct PreparationInputs {
    std::string pythonPath;
    std::filesystem::path gameFolder;
    std::filesystem::path eboot;
    std::string dlcDir;
    std::filesystem::path outDir;
    std::filesystem::path userDir;
    std::filesystem::path scriptsDir;
    std::filesystem::path launcherPyDir;
    std::filesystem::path stampFile;
    std::filesystem::path prepareLog;
    FpsLimit fpsLimit = FpsLimit::fps60;
    ResolutionPreset resolution = ResolutionPreset::native;
    // Cheat identifiers in the declared order of the cheats.
    std::vector<std::string> cheats;
    // May be called from any thread.
    std::function<void(std::string)> progress;
    AppLanguage lang = AppLanguage::en;
};

// The full preparation when the image is not ready, the add-on content profile, and the patch
// file when the settings ask for one.
PrepResult runPreparationPipeline(const PreparationInputs& inputs);

} // namespace Launcher
