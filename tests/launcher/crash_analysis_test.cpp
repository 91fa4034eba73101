#include "tests/launcher/engine_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

using Hint = std::string (L10n::*)() const;

constexpr const char* no_signature = "No known fatal error signature found in last_run.log.";

TEST_F(EngineTest, CrashDataFromTheRunLog) {
    struct Case {
        const char* name;
        std::optional<std::string> log; // none: no run log at all
        s32 exitCode;
        std::vector<std::string> detected;
        std::string tail;
        std::vector<Hint> hints;
    };
    std::string twenty;
    for (int i = 1; i <= 20; ++i) {
        twenty += "line " + std::to_string(i) + "\n";
    }
    const std::vector<Case> cases = {
        {"duplicates after trimming", "  STOP: halted\nSTOP: halted\t\n", 1, {"STOP: halted"},
         "  STOP: halted\nSTOP: halted\t", {}},
        {"several patterns on one line", "[GPU] STOP: VK_ERROR_DEVICE_LOST vk::Result=-4", 1,
         {"[GPU] STOP: VK_ERROR_DEVICE_LOST vk::Result=-4"},
         "[GPU] STOP: VK_ERROR_DEVICE_LOST vk::Result=-4", {&L10n::hintDeviceLost}},
        {"generic and specific create patterns", "Failed to create graphics pipeline 7", 1,
         {"Failed to create graphics pipeline 7"}, "Failed to create graphics pipeline 7",
         {&L10n::hintVulkan, &L10n::hintPipeline}},
        {"six matches give the five newest",
         "Fault: 1\nFault: 2\nFault: 3\nok\nFault: 4\nFault: 5\nFault: 6\n", 11,
         {"Fault: 6", "Fault: 5", "Fault: 4", "Fault: 3", "Fault: 2"},
         "Fault: 1\nFault: 2\nFault: 3\nok\nFault: 4\nFault: 5\nFault: 6", {}},
        {"only file trace lines", "File trace: STOP: open a\nFile trace: guest memory\n", 1,
         {no_signature}, "", {}},
        {"file trace lines are left out", "STOP: real\nFile trace: Fault: not this one\n", 1,
         {"STOP: real"}, "STOP: real", {}},
        {"tail keeps indentation", "  first\n\n \t \n\t\tsecond\r\nthird  ", 1, {no_signature},
         "  first\n\t\tsecond\nthird  ", {}},
        {"tail keeps the last fourteen", twenty, 1, {no_signature},
         "line 7\nline 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15\n"
         "line 16\nline 17\nline 18\nline 19\nline 20",
         {}},
        {"exit -1 without a log", std::nullopt, -1, {no_signature}, "", {&L10n::hintRosetta}},
        {"no log", std::nullopt, 139, {no_signature}, "", {}},
        {"not UTF-8", "STOP: \xff\xfe", -1, {no_signature}, "", {&L10n::hintRosetta}},
        {"cpu hint in any case", "RoSeTtA translation missing", 1, {no_signature},
         "RoSeTtA translation missing", {&L10n::hintRosetta}},
        {"hints in table order", "Missing MOVBE\nFailed allocating 4 MiB of guest memory\n", 1,
         {"Failed allocating 4 MiB of guest memory"},
         "Missing MOVBE\nFailed allocating 4 MiB of guest memory",
         {&L10n::hintOutOfMem, &L10n::hintOutOfVram, &L10n::hintRosetta}},
        {"signatures respect case", "stop: fault: failed to create", 1, {no_signature},
         "stop: fault: failed to create", {&L10n::hintVulkan}},
    };
    auto engine = make();
    const L10n en{AppLanguage::en};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(engine->runLogFile);
        if (c.log) {
            writeText(engine->runLogFile, *c.log);
        }
        const CrashReportData data = engine->buildCrashReportData(c.exitCode);
        EXPECT_EQ(data.exitCode, c.exitCode);
        EXPECT_EQ(data.detectedErrors, c.detected);
        EXPECT_EQ(data.tailLines, c.tail);
        std::vector<std::string> hints;
        for (const Hint hint : c.hints) {
            hints.push_back((en.*hint)());
        }
        EXPECT_EQ(data.hints, hints);
    }
}

TEST_F(EngineTest, CrashDataCodeIdAndLanguage) {
    auto engine = make();
    const CrashReportData a = engine->buildCrashReportData(139);
    const CrashReportData b = engine->buildCrashReportData(-1);
    EXPECT_EQ(a.exitHex, "0x8B");
    EXPECT_EQ(b.exitHex, "0xFFFFFFFF");
    EXPECT_NE(a.id, b.id);

    engine->language = AppLanguage::zhHans;
    EXPECT_EQ(engine->buildCrashReportData(1).detectedErrors,
              std::vector<std::string>{"日志中未匹配到已知错误特征（游戏突然退出）。"});
    engine->language = AppLanguage::zhHant;
    writeText(engine->runLogFile, "device lost\n");
    const CrashReportData hant = engine->buildCrashReportData(1);
    EXPECT_EQ(hant.detectedErrors,
              std::vector<std::string>{"日誌中未比對到已知錯誤特徵（遊戲突然結束）。"});
    EXPECT_EQ(hant.hints, std::vector<std::string>{L10n{AppLanguage::zhHant}.hintDeviceLost()});
}

TEST_F(EngineTest, NoticeTextOrItsFallback) {
    auto engine = make();
    EXPECT_EQ(engine->loadNoticeText(), "Credits and licenses are in NOTICE.md.");
    writeText(resources / "NOTICE.md", "# Notices\n\nÜbersetzung – 許可\n");
    EXPECT_EQ(engine->loadNoticeText(), "# Notices\n\nÜbersetzung – 許可\n");
}

} // namespace
