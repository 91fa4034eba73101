/*
 * Builds the launcher's messages in the language held in lang. The texts file is included twice
 * here under different macro definitions, first to fill a constant lookup table, then to define
 * one method per plain message. Methods written out by hand join numbers, names and paths into the
 * three wordings and let t pick one. Enum cases and pad buttons are known only at run time, so
 * they go through a string key and find instead. The methods change no state, so they can be
 * called in any order.
 */
#include "launcher/engine/l10n.h"

#include <algorithm>
#include <cstring>

namespace Launcher {

namespace {

// Row names are made by stringizing the macro arguments: a plain text is keyed by its member name,
// a case by "Enum.case", and one action entry gives two rows, "action." and "button." plus the
// button. The lookups below build the same keys by hand, so both spellings must change together.
constexpr L10n::Row rows[] = {
#define L10N_TEXT(member, en, zhHans, zhHant) {#member, en, zhHans, zhHant},
#define L10N_CASE(Enum, name, en, zhHans, zhHant) {#Enum "." #name, en, zhHans, zhHant},
#define L10N_ACTION(button, en, zhHans, zhHant, buttonEn, buttonHans, buttonHant)                \
    {"action." button, en, zhHans, zhHant}, {"button." button, buttonEn, buttonHans, buttonHant},
#include "launcher/engine/l10n_texts.inc"
#undef L10N_TEXT
#undef L10N_CASE
#undef L10N_ACTION
};

// Scans the table from the start and compares the full name, case included; of two rows with one
// name the first would win. The pointer leads into the constant table, so it stays valid for the
// whole run. Null means no such row.
const L10n::Row* find(std::string_view name) {
    const auto it = std::find_if(std::begin(rows), std::end(rows),
                                 [&](const L10n::Row& row) { return row.name == name; });
    return it != std::end(rows) ? it : nullptr;
}

// Declared without a general body, so an enum that has no L10N_CASE_NAME line below cannot be used
// with caseText.
template <typename E>
std::string_view caseName(E value);

// The case list is itself a macro that applies the row macro to each case, so the switch follows
// the list with no names repeated here. The empty string after the switch is reached only by a
// value outside the listed cases.
#define L10N_CASE_NAME(Enum, LIST)                                                               \
    template <>                                                                                  \
    std::string_view caseName(Enum value) {                                                      \
        switch (value) { LIST(L10N_CASE_NAME_ROW) }                                              \
        return "";                                                                               \
    }
// The row macro is handed the case's name but not its enum, so it takes the type from the switch's
// parameter. For AnisotropyLevel::off it returns "off".
#define L10N_CASE_NAME_ROW(name, ...)                                                            \
    case std::remove_cvref_t<decltype(value)>::name:                                             \
        return #name;
// A new case in one of these lists gets its name here by itself, but its text still needs a row in
// the texts file; without one caseText returns an empty string.
L10N_CASE_NAME(DisplayMode, LAUNCHER_DISPLAY_MODES)
L10N_CASE_NAME(ResolutionPreset, LAUNCHER_RESOLUTION_PRESETS)
L10N_CASE_NAME(FpsLimit, LAUNCHER_FPS_LIMITS)
L10N_CASE_NAME(UpscalerMode, LAUNCHER_UPSCALER_MODES)
L10N_CASE_NAME(AnisotropyLevel, LAUNCHER_ANISOTROPY_LEVELS)
L10N_CASE_NAME(CheatOption, LAUNCHER_CHEAT_OPTIONS)
#undef L10N_CASE_NAME_ROW
#undef L10N_CASE_NAME

} // namespace

// Callers often pass strings joined on the spot. Those temporaries live until the call has ended,
// and the result is a copy, so nothing returned points into them. All three wordings are built
// each time, though one is used.
std::string L10n::t(std::string_view en, std::string_view zhHans, std::string_view zhHant) const {
    switch (lang) {
    case AppLanguage::zhHans:
        return std::string{zhHans};
    case AppLanguage::zhHant:
        return std::string{zhHant};
    // English leaves the switch and shares the final return with a language value outside the
    // three cases, so there is a result on every path.
    case AppLanguage::en:
        break;
    }
    return std::string{en};
}

// In this second pass each plain text becomes a method body with its three wordings passed
// straight to t, without a table search. The header makes the matching declarations from the same
// entries.
#define L10N_TEXT(member, en, zhHans, zhHant)                                                    \
    std::string L10n::member() const {                                                           \
        return t(en, zhHans, zhHant);                                                            \
    }
// Cases and actions expand to nothing here, as they have no method of their own and are reached
// through the table.
#define L10N_CASE(...)
#define L10N_ACTION(...)
#include "launcher/engine/l10n_texts.inc"
#undef L10N_TEXT
#undef L10N_CASE
#undef L10N_ACTION

namespace {

// The row's text for lang; the empty string for a row the table lacks.
template <typename E>
std::string caseText(const L10n& l10n, std::string_view enumName, E value) {
    // enumName must be spelled as in the texts file's entry, since it forms the key:
    // "AnisotropyLevel" and the case off give "AnisotropyLevel.off".
    const std::string name = std::string{enumName} + "." + std::string{caseName(value)};
    const L10n::Row* row = find(name);
    return row != nullptr ? l10n.t(row->en, row->zhHans, row->zhHant) : std::string{};
}

} // namespace

std::string L10n::statusPreparing(int step, int total, std::string_view name) const {
    const std::string n = std::string{name};
    const std::string count = std::to_string(step) + "/" + std::to_string(total);
    return t("Preparing game image (" + count + "): " + n + "…",
             "正在准备游戏镜像（" + count + "）：" + n + "…",
             "正在準備遊戲映像（" + count + "）：" + n + "…");
}

std::string L10n::statusRunningTrace(const std::optional<std::string>& sessionName) const {
    // Only a missing name selects the general wording; a name that is present but empty would
    // still be put into the path.
    if (!sessionName) {
        return t("Running · tracing enabled (F11 capture)…",
                 "运行中 · 渲染与音频追踪已开启（按 F11 捕获）…",
                 "執行中 · 渲染與音訊追蹤已開啟（按 F11 擷取）…");
    }
    const std::string& s = *sessionName;
    return t("Running · tracing to render_traces/" + s + " (F11 capture)…",
             "运行中 · 正在记录到 render_traces/" + s + "（按 F11 捕获）…",
             "執行中 · 正在記錄至 render_traces/" + s + "（按 F11 擷取）…");
}

std::string L10n::statusExitedWithError(std::string_view code) const {
    const std::string c{code};
    return t("Game exited unexpectedly (code " + c + "). See diagnostics.",
             "游戏异常退出（退出码 " + c + "），请查看诊断窗口。",
             "遊戲異常結束（結束碼 " + c + "），請檢視診斷視窗。");
}

std::string L10n::statusClosingForQuit(int seconds) const {
    const std::string s = std::to_string(seconds);
    return t("Closing game and flushing logs… It is stopped automatically if it has not closed "
             "within " + s + " seconds.",
             "正在关闭游戏并写入日志… 如 " + s + " 秒内未关闭，将自动强制停止。",
             "正在關閉遊戲並寫入日誌… 若 " + s + " 秒內未關閉，將自動強制停止。");
}

std::string L10n::importNotUndoneAtStart(const std::vector<std::filesystem::path>& kept) const {
    std::string folders;
    for (const std::filesystem::path& folder : kept) {
        // The separator goes in front of each folder after the first, which is recognised by the
        // list still being empty.
        folders += (folders.empty() ? "" : ", ") + folder.string();
    }
    return t("An import stopped halfway through could not be undone completely: what the items "
             "held before it is kept in " + folders + ".",
             "上次中途停止的导入未能完全撤销：这些项目导入前的内容保存在 " + folders + "。",
             "上次中途停止的匯入未能完全復原：這些項目匯入前的內容保存在 " + folders + "。");
}

std::string L10n::importRefusedRuntimeRunning(std::string_view process) const {
    const std::string p{process};
    return t("another runtime (process " + p +
                 ") is using the user folder and keeps its saves and trophies open; close it "
                 "before importing",
             "另一个运行时（进程 " + p + "）正在使用用户文件夹并占用其存档与奖杯，请先将其关闭再导入",
             "另一個執行環境（程序 " + p + "）正在使用使用者資料夾並佔用其存檔與獎盃，請先將其關閉再匯入");
}

// Returns a fragment with no capital or full stop, because callers put "Game" before it and may
// add more after it.
std::string L10n::signalEnding(int signal) const {
    std::string number = std::to_string(signal);
    // sigabbrev_np is a glibc extension that gives the name without "SIG", or null for a signal it
    // has no name for. So 11 becomes "11 (SIGSEGV)", while an unnamed signal stays a bare number.
    if (const char* abbreviation = sigabbrev_np(signal)) {
        number += " (SIG" + std::string{abbreviation} + ")";
    }
    return t("terminated by signal " + number, "被信号 " + number + " 终止",
             "被訊號 " + number + " 終止");
}

// signalEnding already answers in lang, so only the argument that t picks is in one language
// throughout; the mixed ones are dropped.
std::string L10n::statusEndedBySignal(int signal) const {
    return t("Game " + signalEnding(signal) + ". See diagnostics.",
             "游戏" + signalEnding(signal) + "，请查看诊断窗口。",
             "遊戲" + signalEnding(signal) + "，請檢視診斷視窗。");
}

std::string L10n::preparationFailed(int step, int total, std::string_view script, int code,
                                    std::string_view lastError) const {
    const std::string name{script};
    const std::string c = std::to_string(code);
    const std::string line{lastError};
    // Step 0 has its own wording and ignores total. In both wordings an empty lastError drops the
    // colon along with the text.
    if (step == 0) {
        return t("Loading DLC profile failed (" + name + ", exit " + c + ")" +
                     (line.empty() ? "" : ": " + line) + ". See user/prepare.log",
                 "加载 DLC 配置失败（" + name + "，退出码 " + c + "）" +
                     (line.empty() ? "" : "：" + line) + "。详见 user/prepare.log",
                 "載入 DLC 設定檔失敗（" + name + "，結束碼 " + c + "）" +
                     (line.empty() ? "" : "：" + line) + "。詳見 user/prepare.log");
    }
    const std::string at = std::to_string(step) + "/" + std::to_string(total);
    // Step 2 of 5 with script "a", code 1 and last line "x" reads "Preparing game image failed at
    // step 2/5 (a, exit 1): x. See user/prepare.log".
    return t("Preparing game image failed at step " + at + " (" + name + ", exit " + c + ")" +
                 (line.empty() ? "" : ": " + line) + ". See user/prepare.log",
             "准备游戏镜像在第 " + at + " 步失败（" + name + "，退出码 " + c + "）" +
                 (line.empty() ? "" : "：" + line) + "。详见 user/prepare.log",
             "準備遊戲映像在第 " + at + " 步失敗（" + name + "，結束碼 " + c + "）" +
                 (line.empty() ? "" : "：" + line) + "。詳見 user/prepare.log");
}

std::string L10n::addonError(std::string_view error) const {
    // prefix must match the scan's English letter for letter. The Chinese texts end in an opening
    // full-width bracket, which the code below closes.
    struct Form {
        std::string_view prefix;
        std::string_view zhHans;
        std::string_view zhHant;
    };
    // The scan's texts with an argument in brackets, then the one without.
    static constexpr Form forms[] = {
        {"Title mismatch (", "标题不匹配（", "標題不符（"},
        {"Not a Ombrel 4 add-on (", "不是 Ombrel 4 附加内容（", "不是 Ombrel 4 附加內容（"},
    };
    for (const Form& form : forms) {
        if (error.starts_with(form.prefix) && error.ends_with(")")) {
            // Cuts out what stands between the brackets: "Title mismatch (ABC)" has 20 characters
            // and a prefix of 16, leaving 20 - 16 - 1 = 3. The prefix ends in "(" and the text in
            // ")", so the two cannot overlap and the length cannot drop below zero.
            const std::string inside{
                error.substr(form.prefix.size(), error.size() - form.prefix.size() - 1)};
            return t(std::string{error}, std::string{form.zhHans} + inside + "）",
                     std::string{form.zhHant} + inside + "）");
        }
    }
    if (error == "Invalid entitlement label") {
        return t(std::string{error}, "授权标签无效", "授權標籤無效");
    }
    // An error with no translation is shown in its English wording whatever the language.
    return std::string{error};
}

std::string L10n::cheatsTitle(std::string_view appVer) const {
    if (appVer.empty()) {
        return cheatsTitleStem();
    }
    const std::string v{appVer};
    // The English suffix brings its own space, while the Chinese ones use full-width brackets and
    // need none: "1.09" adds " (v1.09)" or "（v1.09）".
    return cheatsTitleStem() + t(" (v" + v + ")", "（" + v + "）", "（" + v + "）");
}

std::string L10n::cheatCredit(std::string_view author) const {
    const std::string a{author};
    return t("· by " + a, "· 由 " + a + " 提供", "· 由 " + a + " 提供");
}

std::string L10n::cheatsActiveBadge(int n) const {
    const std::string count = std::to_string(n);
    return t(count + " active", "已启用 " + count + " 项", "已啟用 " + count + " 項");
}

std::string L10n::noticeCheatsUnavailable(const std::vector<std::string>& cheats) const {
    std::string names;
    for (const std::string& raw : cheats) {
        const std::optional<CheatOption> cheat = fromRaw<CheatOption>(raw);
        // A raw value that matches no case is listed as it stands, so it is still visible to the
        // user. Repeated values are not merged.
        names += (names.empty() ? "" : t(", ", "、", "、")) + (cheat ? cheatName(*cheat) : raw);
    }
    return t("Not applied, no matching code in this eboot.bin: " + names + ".",
             "未生效，此 eboot.bin 中没有对应代码：" + names + "。",
             "未生效，此 eboot.bin 中沒有對應程式碼：" + names + "。");
}

std::string L10n::dlcReadyBadge(int n) const {
    const std::string count = std::to_string(n);
    return t(count + " DLC", count + " 个 DLC", count + " 個 DLC");
}

std::string L10n::dlcSummary(int ready, int invalid) const {
    const std::string r = std::to_string(ready);
    // Zero and negative counts both leave out the second half.
    if (invalid < 1) {
        return t(r + " DLC ready (loaded on next launch)", r + " 个 DLC 就绪（下次启动游戏时生效）",
                 r + " 個 DLC 就緒（下次啟動遊戲時生效）");
    }
    const std::string i = std::to_string(invalid);
    // Only English varies with the count: 1 "needs attention", 2 "need attention".
    return t(r + " DLC ready (loaded on next launch)  ·  " + i +
                 (invalid == 1 ? " needs attention" : " need attention"),
             r + " 个 DLC 就绪（下次启动生效）  ·  " + i + " 个需检查",
             r + " 個 DLC 就緒（下次啟動生效）  ·  " + i + " 個需檢查");
}

std::string L10n::crashHeadline(std::string_view code) const {
    const std::string c{code};
    return t("Game terminated unexpectedly (Exit Code " + c + ")", "游戏意外中止（退出码 " + c + "）",
             "遊戲意外中止（結束碼 " + c + "）");
}

std::string L10n::crashHeadlineSignal(int signal) const {
    return t("Game " + signalEnding(signal), "游戏" + signalEnding(signal),
             "遊戲" + signalEnding(signal));
}

std::string L10n::alertReportSavedMsg(std::string_view name) const {
    const std::string n{name};
    return t("Saved to user/reports/" + n +
                 " and revealed in the file manager.\n\nPersonal account names and local paths "
                 "have been masked automatically.",
             "已保存为 user/reports/" + n + "，并在文件管理器中定位该文件。\n\n账户名与本地路径已自动脱敏处理。",
             "已儲存為 user/reports/" + n +
                 "，並在檔案管理員中顯示該檔案。\n\n帳號名稱與本機路徑已自動進行隱私遮罩。");
}

std::string L10n::displayModeName(DisplayMode mode) const {
    return caseText(*this, "DisplayMode", mode);
}

std::string L10n::resolutionName(ResolutionPreset preset) const {
    // The row's text follows the height with no separator, so any space or bracket before it has
    // to be part of that text.
    return std::to_string(renderWidth(preset)) + " × " + std::to_string(renderHeight(preset)) +
           caseText(*this, "ResolutionPreset", preset);
}

std::string L10n::fpsLimitName(FpsLimit limit) const {
    return caseText(*this, "FpsLimit", limit);
}

std::string L10n::upscalerName(UpscalerMode mode) const {
    return caseText(*this, "UpscalerMode", mode);
}

std::string L10n::anisotropyName(AnisotropyLevel level) const {
    // Only off needs a translated word; the other levels are written from their raw number, so 16
    // gives "16x" in each language.
    if (level == AnisotropyLevel::off) {
        return caseText(*this, "AnisotropyLevel", level);
    }
    return std::to_string(rawValue(level)) + "x";
}

std::string L10n::cheatName(CheatOption cheat) const {
    return caseText(*this, "CheatOption", cheat);
}

std::pair<std::string, std::string> L10n::actionLabel(std::string_view button) const {
    const std::string b{button};
    const Row* action = find("action." + b);
    const Row* name = find("button." + b);
    // An action entry adds both rows at once, so normally both are found or neither. Testing both
    // keeps a null from being read below.
    if (action == nullptr || name == nullptr) {
        return {b, b};
    }
    return {t(action->en, action->zhHans, action->zhHant), t(name->en, name->zhHans, name->zhHant)};
}

// A view of the constant table itself, in the order of the texts file, with plain, case, action
// and button rows together; nothing is copied and it never expires.
std::span<const L10n::Row> L10n::table() {
    return rows;
}

} // namespace Launcher
