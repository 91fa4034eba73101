// Crash data from the run log of an abnormal exit: the lines that look like the cause, the log's
// tail and hints for the common causes.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "launcher/engine/file_io.h"
#include "launcher/engine/ini_text.h"
#include "launcher/engine/launcher_engine.h"

namespace Launcher {

namespace {

// Where a signature's text must sit: at the start of the line once its blanks are trimmed, or at
// any position in it.
enum class Anchor { lineStart, anywhere };

struct Signature {
    std::string_view text;
    Anchor anchor;
};

// What the runtime and the GPU library write when a run goes wrong, tested in this order on
// lines trimmed of blanks; case-sensitive. The runtime's own reports start their line, so a
// word inside some other message does not count.
constexpr std::array<Signature, 20> crash_signatures = {{
    {"STOP:", Anchor::lineStart},
    {"Guest fault (signal ", Anchor::lineStart},
    {"Host fault (signal ", Anchor::lineStart},
    {"Fault (signal ", Anchor::lineStart},
    {"Runtime: guest requested exit(", Anchor::lineStart},
    {"Runtime: guest requested _exit(", Anchor::lineStart},
    {"GPU [Debug] <Critical>", Anchor::lineStart},
    {"GPU [Render.Vulkan] <Critical>", Anchor::lineStart},
    {"Failed to create graphics pipeline", Anchor::anywhere},
    {"Failed to create compute pipeline", Anchor::anywhere},
    {"ASSERT_MSG", Anchor::anywhere},
    {"vk::Result=", Anchor::anywhere},
    {"VK_ERROR_", Anchor::anywhere},
    {"GPU [Render.Vulkan] <Error>", Anchor::lineStart},
    {"guest raised debug exception", Anchor::anywhere},
    {"guest memory", Anchor::anywhere},
    {"Failed allocating", Anchor::anywhere},
    {"Required Vulkan", Anchor::anywhere},
    {"Vulkan 1.3 is required", Anchor::anywhere},
    {"Failed to create", Anchor::anywhere},
}};

// Lines of the runtime's file tracer, never a cause and never in the tail.
constexpr std::string_view file_trace_marker = "File trace:";

// The log is searched from its end, so when more distinct lines match, the five nearest the end
// are kept.
constexpr std::size_t max_detected_errors = 5;
// Counts the lines left after blank and file trace lines are dropped.
constexpr std::size_t tail_line_count = 14;

// Phrases that share one hint; a single match is enough. The text is a member pointer, so the
// language is settled by the L10n object it is called on.
struct HintGroup {
    std::array<std::string_view, 4> phrases; // lower case; empty slots unused
    std::string (L10n::*text)() const;
};

// A phrase counts only as whole words: "pipeline" in "pipeline_bin=0" of the GPU capabilities
// line is no pipeline failure.
constexpr std::array<HintGroup, 6> hint_groups = {{
    {{"guest memory", "error_commitment_limit"}, &L10n::hintOutOfMem},
    {{"out_of_device_memory", "out_of_host_memory", "erroroutofdevicememory", "failed allocating"},
     &L10n::hintOutOfVram},
    {{"vulkan 1.3", "required vulkan", "failed to create instance", "failed to create device"},
     &L10n::hintVulkan},
    {{"device lost", "vk_error_device_lost", "errordevicelost"}, &L10n::hintDeviceLost},
    {{"failed to create graphics pipeline", "failed to create compute pipeline",
      "compilation failed", "warm-up pipeline failed"},
     &L10n::hintPipeline},
    {{"missing movbe", "rosetta", "this cpu lacks"}, &L10n::hintRosetta},
}};
// Index of the last entry of hint_groups, the one buildCrashReportData can also choose by exit
// code. It must follow that entry when groups are added or reordered.
constexpr std::size_t cpu_hint_group = 5;

// The result points into the caller's text and is empty for a line of only spaces and tabs. Other
// white space, such as a carriage return, stays.
std::string_view trimBlanks(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Blanks are trimmed first, so an indented line can still match a lineStart signature.
bool matches(std::string_view line, const Signature& signature) {
    const std::string_view message = trimBlanks(line);
    return signature.anchor == Anchor::lineStart ? message.starts_with(signature.text)
                                                 : contains(message, signature.text);
}

// Capitals are missing because the text is already lower case. Bytes of non-ASCII characters count
// as word boundaries.
bool wordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// `text` is lower case.
bool containsWords(std::string_view text, std::string_view phrase) {
    // A hit inside a longer word does not end the search: for "device lost" in "xdevice lost;
    // device lost", the hit at 1 is rejected for the x before it and the one at 14 is accepted.
    for (std::size_t at = text.find(phrase); at != std::string_view::npos;
         at = text.find(phrase, at + 1)) {
        const std::size_t after = at + phrase.size();
        // Both ends need a boundary, and the edges of the text count as one: "rosetta" is not
        // found in "rosetta2".
        if ((at == 0 || !wordChar(text[at - 1])) &&
            (after == text.size() || !wordChar(text[after]))) {
            return true;
        }
    }
    return false;
}

// Changes only A to Z, so the bytes of translated text in UTF-8 pass through intact.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

template <typename Lines>
std::string joinLines(const Lines& lines) {
    std::string joined;
    bool first = true;
    for (const auto& line : lines) {
        joined += first ? "" : "\n";
        joined += line;
        first = false;
    }
    return joined;
}

} // namespace

// Picks the cause lines and the tail from the log separately, then looks for hint phrases in those
// two only, not in the whole log.
CrashReportData LauncherEngine::buildCrashReportData(s32 exitCode, s32 signal) const {
    const std::string exitHex = exitCodeHex(exitCode);

    // Without a readable log the report is still built, with an empty tail and the fallback
    // message below. The string must outlive the views in `lines` and `kept`.
    const std::string log = readTextTail(runLogFile).value_or("");
    const std::vector<std::string_view> lines = IniText::splitLines(log);

    std::vector<std::string> detected;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (detected.size() >= max_detected_errors) {
            break;
        }
        if (contains(*line, file_trace_marker)) {
            continue;
        }
        const bool found = std::any_of(crash_signatures.begin(), crash_signatures.end(),
                                       [&](const Signature& sig) { return matches(*line, sig); });
        // Compared after trimming, so a message repeated with other indentation takes up one slot.
        const std::string trimmed{trimBlanks(*line)};
        if (found && std::find(detected.begin(), detected.end(), trimmed) == detected.end()) {
            detected.push_back(trimmed);
        }
    }
    const L10n texts = l10n();
    // Keeps the list from ever being empty in the report.
    if (detected.empty()) {
        detected.push_back(texts.t("No known fatal error signature found in last_run.log.",
                                   "日志中未匹配到已知错误特征（游戏突然退出）。",
                                   "日誌中未比對到已知錯誤特徵（遊戲突然結束）。"));
    }

    std::vector<std::string_view> kept;
    for (const std::string_view line : lines) {
        if (!contains(line, file_trace_marker) && !trimBlanks(line).empty()) {
            kept.push_back(line);
        }
    }
    // Taking the smaller count keeps the unsigned subtraction from wrapping: 20 kept lines start
    // at 6, and 5 kept lines start at 0.
    const std::size_t first = kept.size() - std::min(kept.size(), tail_line_count);
    const std::string tail = joinLines(std::span<const std::string_view>{kept}.subspan(first));

    // The phrases are ASCII.
    const std::string haystack = asciiLower(joinLines(detected) + "\n" + tail);
    std::vector<std::string> hints;
    // Each group adds at most one hint, in table order.
    for (std::size_t group = 0; group < hint_groups.size(); ++group) {
        const auto& phrases = hint_groups[group].phrases;
        const bool found = std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) {
            return !p.empty() && containsWords(haystack, p);
        });
        // An exit code of -1 without a signal brings the last group's hint even when none of its
        // phrases was logged.
        if (found || (group == cpu_hint_group && signal == 0 && exitCode == -1)) {
            hints.push_back((texts.*hint_groups[group].text)());
        }
    }

    return CrashReportData{exitCode,         exitHex,         std::move(hints),
                           std::move(detected), std::move(tail), signal};
}

} // namespace Launcher
