/*
 * Checks how the launcher chooses its language and what it says in each one. Raw setting strings
 * and locale variables are first turned into an AppLanguage; then the text table and the picker
 * captions are walked for gaps; the remaining tests pin exact strings, above all where a count, an
 * empty argument or an unknown key changes the wording. The three constant L10n objects below, one
 * for each language, are shared by the tests.
 */
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "launcher/engine/app_language.h"
#include "launcher/engine/l10n.h"

namespace {

using namespace Launcher;

const L10n en{AppLanguage::en};
const L10n hans{AppLanguage::zhHans};
const L10n hant{AppLanguage::zhHant};

TEST(AppLanguage, RawValuesAndNames) {
    EXPECT_EQ(fromRaw<AppLanguage>("zh-Hans"), AppLanguage::zhHans);
    // Raw values match by exact case, unlike the locale names in the next test.
    EXPECT_FALSE(fromRaw<AppLanguage>("zh-hans").has_value());
    EXPECT_FALSE(fromRaw<AppLanguage>("ZH-Hans").has_value());
    EXPECT_EQ(allCases<AppLanguage>()[2], AppLanguage::zhHant);
    EXPECT_EQ(displayName(AppLanguage::zhHant), "繁體中文");
    // This code has its own spelling for Simplified Chinese, zh-CN, which differs from the raw
    // value zh-Hans.
    EXPECT_EQ(velmoraUiLanguage(AppLanguage::zhHans), "zh-CN");
    EXPECT_EQ(velmoraUiLanguage(AppLanguage::en), "en");
}

TEST(AppLanguage, SystemDefaultFromEnvironment) {
    // A null member means the variable is unset, while an empty string sets it to nothing.
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        AppLanguage expected;
    };
    // LANGUAGE is a colon-separated list whose first supported entry wins: in
    // fr_FR:zh_Hant_TW:en_US French is passed over and zh_Hant_TW decides before en_US is reached.
    // Without a script in the name the region picks one: TW, HK and MO give Traditional, CN and SG
    // Simplified. In the row with C, POSIX and zh_CN.GB2312 the first two name no language, so
    // LANG decides, and its encoding suffix is ignored. When nothing names a supported language
    // the result is English.
    const Case cases[] = {
        {"fr_FR:zh_Hant_TW:en_US", nullptr, nullptr, nullptr, AppLanguage::zhHant},
        {"fr-FR:de-DE", nullptr, nullptr, nullptr, AppLanguage::en},
        {"ZH-HK", nullptr, nullptr, nullptr, AppLanguage::zhHant},
        {"zh-Hans-CN", nullptr, nullptr, nullptr, AppLanguage::zhHans},
        {"zh_SG", nullptr, nullptr, nullptr, AppLanguage::zhHans},
        {"en_GB:zh_Hans", nullptr, nullptr, nullptr, AppLanguage::en},
        {"zh_MO", nullptr, nullptr, nullptr, AppLanguage::zhHant},
        {nullptr, "zh_TW.UTF-8", nullptr, "en_US.UTF-8", AppLanguage::zhHant},
        {nullptr, "C", "POSIX", "zh_CN.GB2312", AppLanguage::zhHans},
        {"", "C.UTF-8", "de_DE@euro", "zh_TW@radical", AppLanguage::zhHant},
        {"fr", nullptr, "en_US", "zh_CN", AppLanguage::en},
        {nullptr, nullptr, nullptr, nullptr, AppLanguage::en},
        {nullptr, nullptr, nullptr, "POSIX", AppLanguage::en},
    };
    // Each row sets or removes all four variables, so neither the shell's locale nor the row
    // before can reach the result.
    for (const Case& c : cases) {
        const auto set = [](const char* name, const char* value) {
            value != nullptr ? setenv(name, value, 1) : unsetenv(name);
        };
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        EXPECT_EQ(AppLanguages::systemDefault(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-") << " "
            << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(L10n, EveryTextExistsInAllThreeLanguages) {
    std::set<std::string_view> names;
    for (const L10n::Row& row : L10n::table()) {
        // insert() gives false in its second member when the name is already in the set, which
        // catches a row entered twice.
        EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
        EXPECT_FALSE(row.en.empty()) << row.name;
        EXPECT_FALSE(row.zhHans.empty()) << row.name;
        EXPECT_FALSE(row.zhHant.empty()) << row.name;
    }
    // Every caption a picker asks for has its row.
    for (const L10n& l : {en, hans, hant}) {
        for (const auto mode : allCases<DisplayMode>()) {
            EXPECT_FALSE(l.displayModeName(mode).empty());
        }
        for (const auto preset : allCases<ResolutionPreset>()) {
            // A caption must start with the preset's real render size and add something after it,
            // so changing a size without its caption fails here, and so does a caption that is the
            // bare size.
            const std::string size =
                std::to_string(renderWidth(preset)) + " × " + std::to_string(renderHeight(preset));
            EXPECT_TRUE(l.resolutionName(preset).starts_with(size));
            EXPECT_NE(l.resolutionName(preset), size);
        }
        for (const auto limit : allCases<FpsLimit>()) {
            EXPECT_FALSE(l.fpsLimitName(limit).empty());
        }
        for (const auto mode : allCases<UpscalerMode>()) {
            EXPECT_FALSE(l.upscalerName(mode).empty());
        }
        for (const auto cheat : allCases<CheatOption>()) {
            EXPECT_FALSE(l.cheatName(cheat).empty());
        }
        for (const std::string& button : KeymapDefaults::orderedKeys()) {
            const auto [action, name] = l.actionLabel(button);
            // An unknown button comes back as its own name, as the l4 case further down shows, so
            // an action equal to the button means that its label is missing.
            EXPECT_NE(action, button);
            EXPECT_FALSE(name.empty());
        }
    }
}

TEST(L10n, PicksTheLanguagesText) {
    EXPECT_EQ(en.statusReady(), "Ready");
    EXPECT_EQ(hans.statusReady(), "就绪");
    EXPECT_EQ(hant.statusReady(), "就緒");
    // The DLC status and the main status share one wording; changing either alone breaks this.
    EXPECT_EQ(hant.dlcStatusReady(), hant.statusReady());
    // The arguments of t() go in the order English, Simplified, Traditional.
    EXPECT_EQ(hans.t("a", "b", "c"), "b");
    for (const L10n& l : {en, hans, hant}) {
        EXPECT_EQ(l.brandFooter(), "OMBREL 4 LINUX");
        // Both Chinese versions use the same word, so the check needs just two outcomes.
        EXPECT_EQ(l.alertOk(), l.lang == AppLanguage::en ? "OK" : "好");
    }
    EXPECT_EQ(hans.heroSubtitle(), "Toreth Ombrel 4 Kestrane");
    EXPECT_EQ(hant.heroSubtitle(), "Toreth Ombrel 4 Kestrane");
    EXPECT_EQ(en.windowTitle(), "Toreth Ombrel 4 Kestrane · Linux Launcher");
    EXPECT_EQ(en.gameWindowTitle(), "Toreth Ombrel 4 Kestrane - Ombrel 4 Linux");
    // Equal first and last positions mean that the tips hold at most one line break.
    EXPECT_EQ(en.graphicsTips().find('\n'), en.graphicsTips().rfind('\n'));
}

TEST(L10n, MembersWithArgumentsAtTheirEdges) {
    EXPECT_EQ(en.statusPreparing(1, 5, "link"), "Preparing game image (1/5): link…");
    // An empty step name leaves the colon and the ellipsis in place.
    EXPECT_EQ(hans.statusPreparing(5, 5, ""), "正在准备游戏镜像（5/5）：…");
    // The three forms differ: nullopt names no folder, an empty string names render_traces/
    // itself, and "s1" is appended to give render_traces/s1.
    EXPECT_EQ(en.statusRunningTrace(std::nullopt), "Running · tracing enabled (F11 capture)…");
    EXPECT_EQ(en.statusRunningTrace(std::string{}), "Running · tracing to render_traces/ (F11 capture)…");
    EXPECT_EQ(hant.statusRunningTrace("s1"), "執行中 · 正在記錄至 render_traces/s1（按 F11 擷取）…");
    EXPECT_EQ(en.statusExitedWithError("-11"), "Game exited unexpectedly (code -11). See diagnostics.");
    EXPECT_EQ(en.cheatsActiveBadge(0), "0 active");
    EXPECT_EQ(hant.cheatsActiveBadge(5), "已啟用 5 項");
    EXPECT_EQ(hans.dlcReadyBadge(12), "12 个 DLC");
    // The second count adds its part when it is above zero, so 0 and -1 both leave it out. English
    // also matches the verb to that count: 1 needs, 2 need.
    EXPECT_EQ(en.dlcSummary(3, 0), "3 DLC ready (loaded on next launch)");
    EXPECT_EQ(en.dlcSummary(0, -1), "0 DLC ready (loaded on next launch)");
    EXPECT_EQ(en.dlcSummary(3, 1), "3 DLC ready (loaded on next launch)  ·  1 needs attention");
    EXPECT_EQ(en.dlcSummary(0, 2), "0 DLC ready (loaded on next launch)  ·  2 need attention");
    EXPECT_EQ(hans.dlcSummary(2, 0), "2 个 DLC 就绪（下次启动游戏时生效）");
    // The Chinese first half is shorter when the second half follows, so the long form cannot
    // simply be extended.
    EXPECT_EQ(hans.dlcSummary(2, 3), "2 个 DLC 就绪（下次启动生效）  ·  3 个需检查");
    EXPECT_EQ(hant.dlcSummary(2, 3), "2 個 DLC 就緒（下次啟動生效）  ·  3 個需檢查");
    EXPECT_EQ(en.cheatsTitle("01.09"), "Community Cheats · CUSA00000 (v01.09)");
    // An empty version drops its brackets as well as the number.
    EXPECT_EQ(hans.cheatsTitle(""), "社区作弊选项 · CUSA00000");
    EXPECT_EQ(hant.cheatCredit("Velmora"), "· 由 Velmora 提供");
    // With an empty error text no colon is left behind; the next case shows where the text goes
    // when there is one.
    EXPECT_EQ(en.preparationFailed(2, 5, "link_libc.py", 1, ""),
              "Preparing game image failed at step 2/5 (link_libc.py, exit 1). See user/prepare.log");
    // For step 0 of 0 with content_profile.py the message speaks of loading the DLC configuration
    // and shows no step count.
    EXPECT_EQ(hans.preparationFailed(0, 0, "content_profile.py", 2, "E"),
              "加载 DLC 配置失败（content_profile.py，退出码 2）：E。详见 user/prepare.log");
    struct AddonCase {
        const char* error;
        const char* hant;
    };
    // English hands the message back unchanged. Traditional Chinese translates the known ones and
    // carries the bracketed detail over as it is, such as category=gd. A bracket that is not
    // closed, or a message without a translation, comes back untouched.
    for (const AddonCase& c : std::initializer_list<AddonCase>{
             {"Title mismatch (unknown != CUSA00000)", "標題不符（unknown != CUSA00000）"},
             {"Not a Ombrel 4 add-on (category=gd)", "不是 Ombrel 4 附加內容（category=gd）"},
             {"Invalid entitlement label", "授權標籤無效"},
             {"Title mismatch (no bracket", "Title mismatch (no bracket"},
             {"File is larger than 1 MiB", "File is larger than 1 MiB"}}) {
        EXPECT_EQ(en.addonError(c.error), c.error);
        EXPECT_EQ(hant.addonError(c.error), c.hant);
    }
    EXPECT_EQ(en.crashHeadline("0xB"), "Game terminated unexpectedly (Exit Code 0xB)");
    EXPECT_EQ(en.crashHeadlineSignal(9), "Game terminated by signal 9 (SIGKILL)");
    EXPECT_EQ(hans.crashHeadlineSignal(6), "游戏被信号 6 (SIGABRT) 终止");
    EXPECT_EQ(hant.crashHeadlineSignal(15), "遊戲被訊號 15 (SIGTERM) 終止");
    // A signal without a name keeps its number alone.
    EXPECT_EQ(en.signalEnding(SIGRTMIN + 3), "terminated by signal " + std::to_string(SIGRTMIN + 3));
    EXPECT_EQ(en.alertReportSavedMsg("r.zip"),
              "Saved to user/reports/r.zip and revealed in the file manager.\n\nPersonal account "
              "names and local paths have been masked automatically.");

    EXPECT_EQ(en.resolutionName(ResolutionPreset::p480), "860 × 480 (480p · Ultra Low)");
    EXPECT_EQ(hant.resolutionName(ResolutionPreset::p540), "960 × 540（540p · 低配模式）");
    EXPECT_EQ(hans.resolutionName(ResolutionPreset::p4k), "3840 × 2160（4K 超高清）");
    // The 60 FPS entry carries a remark about the game's default, while 144 below is the bare
    // rate.
    EXPECT_EQ(hans.fpsLimitName(FpsLimit::fps60), "60 帧（游戏默认）");
    EXPECT_EQ(hant.fpsLimitName(FpsLimit::fps144), "144 FPS");
    EXPECT_EQ(en.fpsLimitName(FpsLimit::unlimited), "Unlimited");
    EXPECT_EQ(en.upscalerName(UpscalerMode::fsr1), "AMD FSR 1 (Sharper)");
    EXPECT_EQ(hant.displayModeName(DisplayMode::borderless), "無邊框全螢幕");
    // The numbered levels read the same in the three languages; "off" is a word and is translated.
    for (const L10n& l : {en, hans, hant}) {
        EXPECT_EQ(l.anisotropyName(AnisotropyLevel::x16), "16x");
        EXPECT_EQ(l.anisotropyName(AnisotropyLevel::x2), "2x");
    }
    EXPECT_EQ(hans.anisotropyName(AnisotropyLevel::off), "关闭");
    EXPECT_EQ(en.cheatName(CheatOption::specialCoin), "In-Battle Tenka Medals ×99999");

    // The first half of the pair is what the button does, the second is the button's own name.
    EXPECT_EQ(en.actionLabel("square"), std::make_pair(std::string{"Normal Attack"}, std::string{"Square □"}));
    EXPECT_EQ(hans.actionLabel("up"),
              std::make_pair(std::string{"十字键 上（指令 / 导航）"}, std::string{"十字键 上"}));
    EXPECT_EQ(hant.actionLabel("touchpad").second, "觸控板");
    // A key without a label, the empty one included, comes back as both halves.
    EXPECT_EQ(en.actionLabel(""), std::make_pair(std::string{}, std::string{}));
    EXPECT_EQ(hans.actionLabel("l4"), std::make_pair(std::string{"l4"}, std::string{"l4"}));
}

} // namespace
