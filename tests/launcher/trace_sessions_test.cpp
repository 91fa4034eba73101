/*
 * Checks how the launcher names, fills and finds its render trace folders, and which log it opens.
 * The fixture pins the time zone and the clock and records opened paths instead of starting a
 * program. Session names therefore follow from the fixed time, and several sessions in one second
 * are the normal case here. The tests work on real folders below the engine's trace directory, so
 * what an earlier call or step created decides what the next one returns.
 */
#include "tests/launcher/engine_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

class TraceSessionTest : public EngineTest {
protected:
    ScopedTimeZone zone{"UTC0"};
    std::unique_ptr<LauncherEngine> engine;
    std::vector<fs::path> opened;

    void SetUp() override {
        // The override replaces the base version, so that one has to be called by hand, before
        // make().
        EngineTest::SetUp();
        engine = make();
        engine->now = [] { return utcTime(2026, 12, 15, 23, 59, 0); };
        engine->opener = [this](const fs::path& path) {
            opened.push_back(path);
        };
    }

    fs::path session(const std::string& name) {
        return engine->renderTracesDir / name;
    }
};

TEST_F(TraceSessionTest, SessionsOfOneSecondAreNumberedAndHoldTheSettings) {
    writeText(engine->configFile, "{\"game\": \"a\"}");
    writeText(engine->iniFile, "vsync=0\n");

    // The clock stands still, so the second call finds its name taken and appends -2; there is no
    // -1.
    EXPECT_EQ(engine->createTraceSession(), session("20261215-235900"));
    EXPECT_EQ(engine->createTraceSession(), session("20261215-235900-2"));
    for (const char* name : {"20261215-235900", "20261215-235900-2"}) {
        EXPECT_EQ(filesBelow(session(name)),
                  (std::vector<std::string>{"launcher.json", "ombrel4.ini"}));
        EXPECT_EQ(readText(session(name) / "ombrel4.ini"), "vsync=0\n");
    }
    // A dangling link takes a name as well as a folder does.
    fs::create_symlink(temp.path() / "nowhere", session("20261215-235900-3"));
    EXPECT_EQ(engine->createTraceSession(), session("20261215-235900-4"));
    EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));

    // Only the settings files that exist are copied.
    fs::remove(engine->configFile);
    engine->now = [] { return utcTime(2026, 12, 16, 0, 0, 1); };
    EXPECT_EQ(engine->createTraceSession(), session("20261216-000001"));
    EXPECT_EQ(filesBelow(session("20261216-000001")), std::vector<std::string>{"ombrel4.ini"});
}

TEST_F(TraceSessionTest, SessionNamesUseTheLocalTime) {
    // POSIX zone strings count west of UTC as positive, so JST-9 is nine hours ahead: 23:59 UTC
    // becomes 08:59 on the 16th. The fixture's zone returns when this object goes out of scope.
    ScopedTimeZone tokyo{"JST-9"};
    EXPECT_EQ(engine->createTraceSession(), session("20261216-085900"));
}

TEST_F(TraceSessionTest, NoSessionAfterNinetyNineTakenNames) {
    // The bare name counts as the first, and 2 to 99 make the other 98.
    fs::create_directories(session("20261215-235900"));
    for (int n = 2; n <= 99; ++n) {
        fs::create_directories(session("20261215-235900-" + std::to_string(n)));
    }
    EXPECT_EQ(engine->createTraceSession(), std::nullopt);
    EXPECT_FALSE(fs::exists(session("20261215-235900-100")));
}

TEST_F(TraceSessionTest, LatestSessionOrdersOneSecondBySuffix) {
    EXPECT_EQ(engine->latestTraceSession(), std::nullopt); // no render_traces folder

    fs::create_directories(engine->renderTracesDir);
    EXPECT_EQ(engine->latestTraceSession(), std::nullopt);

    // Suffixes compare as numbers: as text, -9 would beat -10. The time comes first, so -12 of the
    // earlier second loses to all of the later one.
    for (const char* name : {"20261215-235859-12", "20261215-235900", "20261215-235900-9",
                             "20261215-235900-10", "20261215-235900-2"}) {
        fs::create_directories(session(name));
    }
    // Hidden entries, files and links to folders are not sessions.
    fs::create_directories(session(".20991231-000000"));
    writeText(session("20991231-000001"), "");
    fs::create_directory_symlink(session("20261215-235900"), session("20991231-000002"));
    EXPECT_EQ(engine->latestTraceSession(), session("20261215-235900-10"));

    fs::create_directories(session("20261215-235901"));
    EXPECT_EQ(engine->latestTraceSession(), session("20261215-235901"));
}

TEST_F(TraceSessionTest, RenderLogOpensTheNewestSessionsLogOrTheFallback) {
    const std::string alert = "No render trace log exists yet. Enable Tracer and start the game first.";

    engine->openRenderLog(); // nothing at all
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(*engine->showAlert);
    EXPECT_EQ(*engine->alertTitle, "Log Not Found");
    EXPECT_EQ(*engine->alertMessage, alert);

    writeText(engine->renderTraceFallbackLog, "fallback");
    engine->openRenderLog();
    EXPECT_EQ(opened, std::vector<fs::path>{engine->renderTraceFallbackLog});

    // A session without its log does not fall back.
    const std::optional<fs::path> made = engine->createTraceSession();
    ASSERT_TRUE(made);
    // The first call left the alert set; without the reset the check below would prove nothing.
    engine->showAlert = false;
    engine->openRenderLog();
    // The fallback log still exists, yet the newest session decides and nothing further is opened.
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(*engine->showAlert);

    writeText(*made / "render_trace.log", "trace");
    engine->openRenderLog();
    EXPECT_EQ(opened.back(), *made / "render_trace.log");
}

} // namespace
