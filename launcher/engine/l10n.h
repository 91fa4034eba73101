#pragma once

// The launcher's texts in one language. Every text the launcher shows is a member; all of them
// come from one table (l10n_texts.inc).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/engine/app_language.h"
#include "launcher/engine/settings.h"

namespace Launcher {

class L10n {
public:
    explicit L10n(AppLanguage language) : lang(language) {}

    AppLanguage lang;

    // The English, Simplified or Traditional Chinese text, for lang.
    std::string t(std::string_view en, std::string_view zhHans, std::string_view zhHant) const;

#define L10N_TEXT(member, ...) std::string member() const;
#define L10N_CASE(...)
#define L10N_ACTION(...)
#include "launcher/engine/l10n_texts.inc"
#undef L10N_TEXT
#undef L10N_CASE
#undef L10N_ACTION

    std::string statusPreparing(int step, int total, std::string_view name) const;
    std::string statusRunningTrace(const std::optional<std::string>& sessionName) const;
    std::string statusExitedWithError(std::string_view code) const;
    // The quit's stop: the game is closing and is killed once `seconds` have passed.
    std::string statusClosingForQuit(int seconds) const;
    // "terminated by signal 9 (SIGKILL)": a game's end by a signal, in the status line and the
    // crash sheet's headline.
    std::string signalEnding(int signal) const;
    std::string statusEndedBySignal(int signal) const;
    // A failed preparation step (`step` of `total`, or 0 for the add-on profile that runs at
    // every launch) with the log's last error line, if it has one.
    std::string preparationFailed(int step, int total, std::string_view script, int code,
                                  std::string_view lastError) const;
    // An add-on record's reason for not being usable, as the add-on scan words it in English.
    std::string addonError(std::string_view error) const;
    std::string cheatsActiveBadge(int n) const;
    // The chosen cheats (raw values) the game's code has no place for.
    std::string noticeCheatsUnavailable(const std::vector<std::string>& cheats) const;
    // The title names the game's version (none when it is unknown).
    std::string cheatsTitle(std::string_view appVer) const;
    std::string cheatCredit(std::string_view author) const;
    std::string dlcReadyBadge(int n) const;
    std::string dlcSummary(int ready, int invalid) const;
    std::string crashHeadline(std::string_view code) const;
    std::string crashHeadlineSignal(int signal) const;
    std::string alertReportSavedMsg(std::string_view name) const;
    // An import a kill stopped halfway whose items could not all be put back at the start: the
    // work folders that still hold what those items held.
    std::string importNotUndoneAtStart(const std::vector<std::filesystem::path>& kept) const;
    // An import refused while a runtime started outside the launcher uses the user folder;
    // `process` is its id as its lock file holds it.
    std::string importRefusedRuntimeRunning(std::string_view process) const;

    std::string displayModeName(DisplayMode mode) const;
    std::string resolutionName(ResolutionPreset preset) const;
    std::string fpsLimitName(FpsLimit limit) const;
    std::string upscalerName(UpscalerMode mode) const;
    std::string anisotropyName(AnisotropyLevel level) const;
    std::string cheatName(CheatOption cheat) const;
    // The game action bound to a pad button and the button's display name; an unknown button
    // name comes back as both.
    std::pair<std::string, std::string> actionLabel(std::string_view button) const;

    // One row of the text table: the member (or "Enum.case", "action.button", "button.button")
    // and its three texts.
    struct Row {
        std::string_view name;
        std::string_view en;
        std::string_view zhHans;
        std::string_view zhHant;
    };
    static std::span<const Row> table();
};

} // namespace Launcher
