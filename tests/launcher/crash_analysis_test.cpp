/*
 * Checks what the launcher tells the user after a run ended: the error lines found in the run log,
 * the log's tail, the hints, and the notice text of the credits sheet. The crash tests write a
 * log, call buildCrashReportData with an exit code and compare the result with a table of cases.
 * The notice tests put files into the resources folder and read them back through loadNoticeText.
 * Language is a field of the engine that is changed between calls, and both functions follow its
 * current value.
 */
#include <set>
#include <sstream>

#include "tests/launcher/engine_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

using Hint = std::string (L10n::*)() const;

// The list of detected errors is not left empty when nothing matches: it holds this one sentence,
// also when there is no log at all.
constexpr const char* no_signature = "No known fatal error signature found in last_run.log.";

TEST_F(EngineTest, CrashDataFromTheRunLog) {
    // The detected lines are expected newest first, the tail in log order. Hints are member
    // pointers, so a case names the text it wants without repeating its wording.
    struct Case {
        const char* name;
        std::optional<std::string> log; // none: no run log at all
        s32 exitCode;
        std::vector<std::string> detected;
        std::string tail;
        std::vector<Hint> hints;
    };
    // With 20 lines and a tail of 14, the first line kept is 20 - 14 + 1 = 7.
    std::string twenty;
    for (int i = 1; i <= 20; ++i) {
        twenty += "line " + std::to_string(i) + "\n";
    }
    // Detected lines are trimmed before duplicates are dropped, while the tail loses only blank
    // lines, carriage returns and file trace lines; so two STOP lines that differ in outer spaces
    // give one error but stay two lines in the tail. Of six matches the oldest, "STOP: 1", falls
    // out. A line that fits several patterns is listed once. Hints are searched separately from
    // the errors: "RoSeTtA" raises one although no signature matched, and exit code -1 raises the
    // same one without any log.
    const std::vector<Case> cases = {
        {"duplicates after trimming", "  STOP: halted\nSTOP: halted\t\n", 1, {"STOP: halted"},
         "  STOP: halted\nSTOP: halted\t", {}},
        {"several patterns on one line", "[GPU] STOP: VK_ERROR_DEVICE_LOST vk::Result=-4", 1,
         {"[GPU] STOP: VK_ERROR_DEVICE_LOST vk::Result=-4"},
         "[GPU] STOP: VK_ERROR_DEVICE_LOST vk::Result=-4", {&L10n::hintDeviceLost}},
        {"generic and specific create patterns", "Failed to create graphics pipeline 7", 1,
         {"Failed to create graphics pipeline 7"}, "Failed to create graphics pipeline 7",
         {&L10n::hintPipeline}},
        {"six matches give the five newest",
         "STOP: 1\nSTOP: 2\nSTOP: 3\nok\nSTOP: 4\nSTOP: 5\nSTOP: 6\n", 11,
         {"STOP: 6", "STOP: 5", "STOP: 4", "STOP: 3", "STOP: 2"},
         "STOP: 1\nSTOP: 2\nSTOP: 3\nok\nSTOP: 4\nSTOP: 5\nSTOP: 6", {}},
        {"only file trace lines", "File trace: STOP: open a\nFile trace: guest memory\n", 1,
         {no_signature}, "", {}},
        {"file trace lines are left out", "STOP: real\nFile trace: VK_ERROR_ not this one\n", 1,
         {"STOP: real"}, "STOP: real", {}},
        {"tail keeps indentation", "  first\n\n \t \n\t\tsecond\r\nthird  ", 1, {no_signature},
         "  first\n\t\tsecond\nthird  ", {}},
        {"tail keeps the last fourteen", twenty, 1, {no_signature},
         "line 7\nline 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15\n"
         "line 16\nline 17\nline 18\nline 19\nline 20",
         {}},
        {"exit -1 without a log", std::nullopt, -1, {no_signature}, "", {&L10n::hintRosetta}},
        {"no log", std::nullopt, 139, {no_signature}, "", {}},
        {"stray bytes read as U+FFFD", "STOP: \xff\xfe", -1, {"STOP: \uFFFD\uFFFD"},
         "STOP: \uFFFD\uFFFD", {&L10n::hintRosetta}},
        {"cpu hint in any case", "RoSeTtA translation missing", 1, {no_signature},
         "RoSeTtA translation missing", {&L10n::hintRosetta}},
        {"hints in table order", "Missing MOVBE\nFailed allocating 4 MiB of guest memory\n", 1,
         {"Failed allocating 4 MiB of guest memory"},
         "Missing MOVBE\nFailed allocating 4 MiB of guest memory",
         {&L10n::hintOutOfMem, &L10n::hintOutOfVram, &L10n::hintRosetta}},
        {"signatures respect case", "stop: guest fault (signal 11) failed to create", 1,
         {no_signature}, "stop: guest fault (signal 11) failed to create", {}},
        {"runtime reports start their line", "Loaded STOP: file\nsaw Guest fault (signal 11)\n",
         1, {no_signature}, "Loaded STOP: file\nsaw Guest fault (signal 11)", {}},
    };
    auto engine = make();
    const L10n en{AppLanguage::en};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one engine and one log path, so the log of the case before would
        // otherwise be read by the cases that have none.
        fs::remove(engine->runLogFile);
        if (c.log) {
            writeText(engine->runLogFile, *c.log);
        }
        const CrashReportData data = engine->buildCrashReportData(c.exitCode);
        EXPECT_EQ(data.exitCode, c.exitCode);
        // Vectors compare element by element, so the order and the number of errors are checked
        // along with their text.
        EXPECT_EQ(data.detectedErrors, c.detected);
        EXPECT_EQ(data.tailLines, c.tail);
        std::vector<std::string> hints;
        // The pointers are resolved with the English texts, which match the language the engine
        // starts with here. The order in the case must be that of the engine's hint table, not
        // that of the log: the MOVBE line comes first in its log, yet its hint comes last.
        for (const Hint hint : c.hints) {
            hints.push_back((en.*hint)());
        }
        EXPECT_EQ(data.hints, hints);
    }
}

// Log tails as the runtime and the GPU library write them.
TEST_F(EngineTest, CrashDataFromRuntimeWrittenLogs) {
    // An ordinary line that comes ahead of the real message in several cases. It must neither
    // count as an error nor raise a hint, which the last case shows with nothing else of note in
    // the log.
    const std::string caps =
        "GPU caps: mixed_depth=0 mixed_any=0 stencil_export=1 depth_clip=1 depth_unrestricted=1 "
        "dyn_state3=1 dyn_cwrite=1 vtx_dyn=1 feedback_loop=0 sparse=0 block_texel=0 "
        "img2d_of_3d=1 min_lod=1 pipeline_bin=0 maint8=0 budget_mb=2048\n";
    struct Case {
        const char* name;
        std::string log;
        s32 exitCode;
        std::vector<std::string> detected;
        std::vector<Hint> hints;
    };
    // The wording has to stay in step with what the runtime and the GPU library print, since the
    // signatures match that text. Similar messages must lead to different hints: "Failed to create
    // graphics pipeline" gives only the pipeline hint although its line also names Render.Vulkan,
    // while "Failed to create device" gives the Vulkan one. In the device loss case the assertion
    // is the detected error, and the hint comes from the line after it. Exit codes 139 and 134 are
    // 128 plus signal 11 (SIGSEGV) and 128 plus signal 6 (SIGABRT).
    const std::vector<Case> cases = {
        {"null write", caps +
             "Guest fault (signal 11) at guest offset 0x1f40, address (nil)\n"
             "  #2 0x7f3a10002f40\n",
         139, {"Guest fault (signal 11) at guest offset 0x1f40, address (nil)"}, {}},
        {"stack smash", caps +
             "Host fault (signal 11) in /opt/ombrel4/bin/ombrel4-core+0x4a1c2 (memcpy), "
             "address 0x7ffd00000000\n"
             "  called from guest offset 0x2210\n"
             "  #2 /opt/ombrel4/bin/ombrel4-core+0x51000 (?)\n",
         139,
         {"Host fault (signal 11) in /opt/ombrel4/bin/ombrel4-core+0x4a1c2 (memcpy), "
          "address 0x7ffd00000000"},
         {}},
        {"unsupported import",
         "STOP: first unsupported Ombrel 4 import: 8zTFvBIAIN8 (index 12)\n"
         "API: sceKernelUsleep\n"
         "Caller return offset: 0x1a20; first argument: 0x3e8\n"
         "Original guest entry instructions executed; game initialization is incomplete.\n",
         20, {"STOP: first unsupported Ombrel 4 import: 8zTFvBIAIN8 (index 12)"}, {}},
        {"device loss", caps +
             "GPU [Debug] <Critical> buffer_cache.cpp:509 CommitPendingDownloads: Assertion "
             "Failed!\n"
             "Device lost during submit\n",
         134,
         {"GPU [Debug] <Critical> buffer_cache.cpp:509 CommitPendingDownloads: Assertion "
          "Failed!"},
         {&L10n::hintDeviceLost}},
        {"pipeline failure",
         "GPU [Render.Vulkan] <Error> vk_graphics_pipeline.cpp:387 Build: Failed to create "
         "graphics pipeline 0x5c: ErrorUnknown (skipping draw)\n",
         1,
         {"GPU [Render.Vulkan] <Error> vk_graphics_pipeline.cpp:387 Build: Failed to create "
          "graphics pipeline 0x5c: ErrorUnknown (skipping draw)"},
         {&L10n::hintPipeline}},
        {"no Vulkan device",
         "GPU [Render.Vulkan] <Critical> vk_instance.cpp:708 CreateDevice: Failed to create "
         "device: ErrorInitializationFailed\n",
         134,
         {"GPU [Render.Vulkan] <Critical> vk_instance.cpp:708 CreateDevice: Failed to create "
          "device: ErrorInitializationFailed"},
         {&L10n::hintVulkan}},
        {"missing instruction set",
         "STOP: this CPU lacks instruction sets the game's code uses: AVX2 (Intel Sandy "
         "Bridge)\n",
         21,
         {"STOP: this CPU lacks instruction sets the game's code uses: AVX2 (Intel Sandy "
          "Bridge)"},
         {&L10n::hintRosetta}},
        {"the game's own exit", caps + "Runtime: guest requested exit(3)\n", 3,
         {"Runtime: guest requested exit(3)"}, {}},
        {"a short run ended quietly", caps + "Runtime: boot image loaded\n", 1, {no_signature}, {}},
    };
    auto engine = make();
    const L10n en{AppLanguage::en};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case brings a log of its own, so nothing has to be removed first as in the loop
        // above.
        writeText(engine->runLogFile, c.log);
        const CrashReportData data = engine->buildCrashReportData(c.exitCode);
        EXPECT_EQ(data.detectedErrors, c.detected);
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
    // 139 is 8 * 16 + 11, hence 0x8B; the negative code is shown as its unsigned 32-bit pattern.
    EXPECT_EQ(a.exitHex, "0x8B");
    EXPECT_EQ(b.exitHex, "0xFFFFFFFF");
    EXPECT_NE(a.id, b.id);

    // The same engine is used on, which shows that the language is looked up when a report is
    // built. There is no log yet, so the placeholder sentence is the whole list.
    engine->language = AppLanguage::zhHans;
    EXPECT_EQ(engine->buildCrashReportData(1).detectedErrors,
              std::vector<std::string>{"日志中未匹配到已知错误特征（游戏突然退出）。"});
    engine->language = AppLanguage::zhHant;
    // In lower case this line matches no error signature but still raises the hint, so the report
    // carries the placeholder and a hint together.
    writeText(engine->runLogFile, "device lost\n");
    const CrashReportData hant = engine->buildCrashReportData(1);
    EXPECT_EQ(hant.detectedErrors,
              std::vector<std::string>{"日誌中未比對到已知錯誤特徵（遊戲突然結束）。"});
    EXPECT_EQ(hant.hints, std::vector<std::string>{L10n{AppLanguage::zhHant}.hintDeviceLost()});
}

TEST_F(EngineTest, NoticeTextOrItsFallback) {
    auto engine = make();
    // No notice file has been written yet, so the built-in sentence is returned, in the engine's
    // language.
    EXPECT_EQ(engine->loadNoticeText(), "Credits and licenses are in NOTICE.md.");
    engine->language = AppLanguage::zhHant;
    EXPECT_EQ(engine->loadNoticeText(), "致謝與授權條款資訊見 NOTICE.md。");
    engine->language = AppLanguage::en;
    writeText(resources / "NOTICE.md", "# Notices\n\nÜbersetzung – 許可\n");
    EXPECT_EQ(engine->loadNoticeText(), "# Notices\n\nÜbersetzung – 許可\n");
    // In a Chinese language its own notice where there is one, else the English one.
    writeText(resources / "NOTICE.zh-Hans.md", "简体\n");
    engine->language = AppLanguage::zhHans;
    EXPECT_EQ(engine->loadNoticeText(), "简体\n");
    // The Simplified notice written above must not stand in for the Traditional one: the fallback
    // goes straight to the English file.
    engine->language = AppLanguage::zhHant;
    EXPECT_EQ(engine->loadNoticeText(), "# Notices\n\nÜbersetzung – 許可\n");
}

// The credits sheet shows the notice as it stands, so the shipped one holds no markup.
// The credits sheet shows the notice as it stands, so the shipped ones hold no markup; each
// Chinese one is its own language's.
TEST_F(EngineTest, ShippedNoticesReadAsPlainText) {
    const fs::path shipped = fs::path{LAUNCHER_NOTICE_FILE}.parent_path();
    for (const char* name : {"NOTICE.md", "NOTICE.zh-Hans.md", "NOTICE.zh-Hant.md"}) {
        // This overload throws when the source is missing, so a notice that is not shipped fails
        // the test here instead of being hidden by the fallback to English.
        fs::copy_file(shipped / name, resources / name);
    }
    auto engine = make();
    std::set<std::string> notices;
    for (const AppLanguage language : allCases<AppLanguage>()) {
        engine->language = language;
        const std::string notice = engine->loadNoticeText();
        SCOPED_TRACE(notice);
        // The built-in sentence names NOTICE.md in English and in Chinese, so finding that name
        // means no file was read. It follows that a shipped notice may not mention its own file
        // name.
        ASSERT_EQ(notice.find("NOTICE.md"), std::string::npos) << "the fallback";
        notices.insert(notice);
        std::istringstream lines{notice};
        for (std::string line; std::getline(lines, line);) {
            // Only a leading # counts as a heading; the marks below are refused anywhere in a
            // line.
            EXPECT_FALSE(line.starts_with("#")) << line;
            for (const char* markup : {"**", "__", "`", "](", "<", "|"}) {
                EXPECT_EQ(line.find(markup), std::string::npos) << markup << " in: " << line;
            }
        }
    }
    // A set keeps equal texts once, so a Chinese notice that fell back to the English one, or is a
    // copy of another, would leave fewer than three.
    EXPECT_EQ(notices.size(), 3u);
}

} // namespace
