/*
 * Feeds the frame-capture recorder by direct calls (flips, passes, draws, dispatches, bindings)
 * with no Vulkan device, then checks its state, its snapshots and the text reports it writes. A
 * capture runs from a request or trigger file, through a flip that arms it, to a recording started
 * by a display pass or by waiting flips; a later display pass or a timeout ends it and writes the
 * report. The recorder's state is shared by the whole process, so the fixture resets it before
 * each test. Parse turns a report back into values that can be compared with a snapshot.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace {

namespace fs = std::filesystem;
namespace Capture = Vulkan::FrameCapture;

// The trigger file's path is read at the process's first flip.
const fs::path TriggerPath =
    fs::temp_directory_path() / fmt::format("velmora-capture-trigger-{}", getpid());
// Runs during static initialisation, before any test can flip. It uses TriggerPath, which is ready
// because it is defined earlier in this same source.
const bool trigger_set = [] {
    setenv("VELMORA_CAPTURE_TRIGGER", TriggerPath.c_str(), 1);
    return true;
}();

// The fixture registers Display as a display buffer and leaves Other unregistered; the tests rely
// on that difference to start, fill and end recordings.
constexpr u64 Display = 0x10'0000'0000;
constexpr u64 Other = 0x20'0000'0000;

// The sample count is left at its default, which the reports print as s1.
VideoCore::ImageInfo Image(u64 address, u32 width = 64, u32 height = 32,
                           vk::Format format = vk::Format::eR8G8B8A8Unorm, u32 levels = 1,
                           u32 layers = 1) {
    VideoCore::ImageInfo info;
    info.guest_address = address;
    info.pixel_format = format;
    info.size.width = width;
    info.size.height = height;
    info.resources.levels = levels;
    info.resources.layers = layers;
    return info;
}

// One "#" block of a report. Targets, viewports and notes stay as text, because the tests compare
// them with the strings the recorder holds or Describe returns. For a compute entry, draws holds
// the number of dispatches.
struct ParsedEntry {
    std::string kind;
    u32 draws = 0;
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<std::string> colors;
    std::vector<std::string> view_changes;
    std::string depth;
    std::string census;
    std::string scene;
    std::vector<std::string> viewports;
    std::vector<std::string> images;
    std::string note;
    std::vector<std::string> buffers;
};

struct Report {
    std::string reason;
    u64 flip = 0;
    std::string presented;
    std::vector<ParsedEntry> entries;
    u64 total_skips = 0;
    std::vector<std::string> skips;
};

// Searching backwards from position 0 can match at the start alone, so this is a prefix test that
// does not scan the rest of the line.
bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Reads line by line and picks a field by prefix, so the order of the branches matters: the
// specific prefixes are tried before the continuation rule, which accepts any two-space indent.
// Lines ahead of the first "#" that are not known headers are ignored. A file that cannot be
// opened gives an empty Report.
Report Parse(const fs::path& path) {
    std::ifstream in{path};
    Report report;
    // The string that following unlabelled lines are added to: the note or the newest buffer dump
    // of the last entry.
    std::string* continued = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        // Taken afresh for each line, since adding an entry may move the vector's elements.
        ParsedEntry* entry = report.entries.empty() ? nullptr : &report.entries.back();
        if (StartsWith(line, "capture_reason: ")) {
            report.reason = line.substr(16);
        } else if (StartsWith(line, "flip: ")) {
            report.flip = std::stoull(line.substr(6));
        } else if (StartsWith(line, "presented buffer ")) {
            report.presented = line.substr(17);
        } else if (line[0] == '#') {
            ParsedEntry& next = report.entries.emplace_back();
            char kind[16]{};
            unsigned long long indices = 0;
            // The width 15 leaves room for the terminator in kind[16]. A header without the
            // "(indices" part leaves indices at 0, as happens for COMPUTE entries.
            std::sscanf(line.c_str(), "#%*u %15s %*s %u (indices %llu", kind, &next.draws,
                        &indices);
            next.kind = kind;
            next.indices = indices;
            // Five characters are skipped in both cases: the whole of "vs/ps", or the four of ",
            // cs" and the one after it. The rest of the line is read as hexadecimal hashes.
            const std::size_t list = line.find(next.kind == "PASS" ? "vs/ps" : ", cs");
            std::istringstream words{line.substr(list + 5)};
            for (std::string word; words >> word;) {
                next.shaders.push_back(std::stoull(word, nullptr, 16));
            }
            // Cleared for two reasons: the new entry has no note yet, and emplace_back may have
            // moved the string this pointed to.
            continued = nullptr;
        } else if (StartsWith(line, "skipped_total: ")) {
            report.total_skips = std::stoull(line.substr(15));
        } else if (StartsWith(line, "  skip ")) {
            // Tested before the entry branches because a skip line is indented like the body of an
            // entry and would otherwise be added to the last one.
            report.skips.push_back(line.substr(7));
        } else if (entry == nullptr) {
            continue;
        } else if (StartsWith(line, "  color")) {
            // The search starts right after "color", so an index of any length is passed over: in
            // "  color0 X" the space is found at 8 and X is kept.
            entry->colors.push_back(line.substr(line.find(' ', 7) + 1));
        } else if (StartsWith(line, "  cb")) {
            entry->view_changes.push_back(line.substr(2));
        } else if (StartsWith(line, "  depth  ")) {
            entry->depth = line.substr(9);
        } else if (StartsWith(line, "  scene: ")) {
            entry->scene = line.substr(9);
        } else if (StartsWith(line, "  vp=")) {
            entry->viewports.push_back(line.substr(2));
        } else if (StartsWith(line, "  samples ") || StartsWith(line, "  writes  ")) {
            // The keyword stays in the text, padding included, so that a read and a write of the
            // same image remain different.
            entry->images.push_back(line.substr(2));
        } else if (StartsWith(line, "  note: ")) {
            entry->note = line.substr(8);
            // A note can hold line breaks, so the lines after it belong to it until another known
            // prefix appears.
            continued = &entry->note;
        } else if (StartsWith(line, "  buffer stage ")) {
            entry->buffers.push_back(line);
            continued = &entry->buffers.back();
        } else if (continued != nullptr && (StartsWith(line, "    [") || StartsWith(line, "  "))) {
            *continued += "\n" + line;
        } else {
            // The census has no prefix of its own. It is whatever no other branch took while
            // nothing is being continued, so a report has to print it before the entry's note and
            // buffer dumps.
            entry->census = line.substr(2);
        }
    }
    return report;
}

// Returns the reports in capture order, since directory iteration has no fixed order. Screenshots
// and other extensions are left out.
std::vector<fs::path> Reports(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator{folder}) {
        if (item.path().extension() == ".txt") {
            files.push_back(item.path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        // Compares the number after the last underscore as a number; as text, 10 would sort before
        // 9.
        const auto number = [](const fs::path& p) {
            const std::string stem = p.stem().string();
            return std::stoul(stem.substr(stem.rfind('_') + 1));
        };
        return number(a) < number(b);
    });
    return files;
}

// Gives each test an idle recorder, an empty capture folder and one known display buffer. Stdout
// is captured throughout, because the recorder reports its steps there, and is shown again if the
// test fails.
struct FrameCapture : testing::Test {
    void SetUp() override {
        Capture::ResetForTest();
        // A file left by an earlier test would arm a capture at the next flip without a request.
        fs::remove(TriggerPath);
        setenv("VELMORA_CAPTURE_DIR", dir.path().c_str(), 1);
        Capture::AddDisplayBuffer(Display);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        out += testing::internal::GetCapturedStdout();
        fs::remove(TriggerPath);
        if (HasFailure()) {
            std::fputs(out.c_str(), stdout);
        }
    }
    // Returns everything printed since SetUp, not just the newest part. Googletest allows one
    // stdout capture at a time, so the current one is closed before the next starts, and TearDown
    // again finds one open.
    std::string Output() {
        out += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return out;
    }
    void Flips(int count, u64 presented = Display) {
        for (int i = 0; i < count; ++i) {
            Capture::OnFlip(presented);
        }
    }
    // Begins a pass with a single 64x32 colour target. A depth address of 0 means no depth target:
    // depth_info is still built, but a null pointer is passed.
    void Pass(u64 address, u64 depth = 0, const Capture::ColorView* views = nullptr,
              std::string census = "census", std::string scene = "scene") {
        const VideoCore::ImageInfo color = Image(address);
        const VideoCore::ImageInfo depth_info = Image(depth, 64, 32, vk::Format::eD32Sfloat);
        const VideoCore::ImageInfo* colors[] = {&color};
        Capture::BeginPass(colors, 1, depth != 0 ? &depth_info : nullptr, std::move(census),
                           std::move(scene), views);
    }
    // Armed by a request; the display pass starts the recording.
    void StartRecording() {
        // The order is fixed: the request waits for a flip, the flip arms, and the display pass
        // then starts the recording and becomes entry 0 of the snapshot. A failed ASSERT here
        // leaves this helper but not the calling test.
        Capture::Request("test");
        Flips(1);
        Pass(Display);
        ASSERT_EQ(Capture::state.load(), Capture::Recording);
    }

    TestSupport::TempDir dir{"velmora-capture"};
    std::string out;
};

// No pass is ever begun, so flips alone carry the capture. The request comes after flip 9: flip 10
// arms, flip 12 starts recording as the fallback, and flip 16, four later, flushes an empty
// report.
TEST_F(FrameCapture, ArmsRecordsByFallbackAndFlushesAfterFourFlips) {
    Flips(9);
    Capture::Request(nullptr);
    EXPECT_EQ(Capture::LastResult(), "Capturing the next frame...");
    // Each pair is a flip number and the state expected right after that flip.
    const std::vector<std::pair<int, u32>> steps{
        {10, Capture::Armed},     {11, Capture::Armed},     {12, Capture::Recording},
        {13, Capture::Recording}, {15, Capture::Recording}, {16, Capture::Idle}};
    u64 flip = 9;
    for (const auto& [until, want] : steps) {
        for (; flip < static_cast<u64>(until); ++flip) {
            // flip counts the flips already made, so this call is number flip + 1. Number 16
            // presents address 0, which the report must show as "0".
            Capture::OnFlip(flip + 1 == 16 ? 0 : Display);
        }
        EXPECT_EQ(Capture::state.load(), want) << "flip " << until;
    }
    EXPECT_EQ(Capture::armed_at_flip, 10u);
    EXPECT_EQ(Capture::recording_at_flip.load(), 12u);
    const std::string output = Output();
    EXPECT_NE(output.find("Frame capture: Capturing the next frame...\n"), std::string::npos);
    EXPECT_NE(output.find("Frame capture: armed (flip 10)\n"), std::string::npos);
    EXPECT_NE(output.find("Frame capture: recording via flip fallback (flip 12)\n"),
              std::string::npos);

    const std::vector<fs::path> files = Reports(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const Report report = Parse(files[0]);
    // A null reason is reported as "manual", with the cause of the flush added.
    EXPECT_EQ(report.reason, "manual (4-flip timeout flush)");
    EXPECT_EQ(report.flip, 16u);
    EXPECT_EQ(report.presented, "0");
    EXPECT_TRUE(report.entries.empty());
    EXPECT_EQ(Capture::LastResult(), "Frame captured (0 passes): " + files[0].string());
    std::string notice;
    EXPECT_TRUE(Capture::ConsumeCompletedNotice(notice));
    EXPECT_EQ(notice, "Render trace saved: " + files[0].filename().string() + " (0 passes)");
    // The notice is handed out once; a second call finds none.
    EXPECT_FALSE(Capture::ConsumeCompletedNotice(notice));
}

TEST_F(FrameCapture, ARequestBeatsAnExistingTriggerFile) {
    std::ofstream{TriggerPath} << "";
    Capture::Request("overlay");
    Flips(1);
    EXPECT_EQ(Capture::state.load(), Capture::Armed);
    EXPECT_TRUE(fs::exists(TriggerPath));
    // The timeout's flip arms again at once, now from the file.
    Flips(6);
    EXPECT_FALSE(fs::exists(TriggerPath));
    EXPECT_EQ(Capture::state.load(), Capture::Armed);
    // Counted from the start of the test, flip 7 armed from the file, so recording starts at 9 and
    // the timeout flushes at 13, the last of these six.
    Flips(6);
    const std::vector<fs::path> files = Reports(dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(Parse(files[0]).reason, "overlay (4-flip timeout flush)");
    EXPECT_EQ(Parse(files[1]).reason, "trigger_file (4-flip timeout flush)");
}

TEST_F(FrameCapture, DisplayPassesStartAndEndTheRecording) {
    Capture::Request("test");
    Flips(1);
    Pass(Other); // not a display pass: nothing starts
    EXPECT_EQ(Capture::state.load(), Capture::Armed);
    Pass(Display);
    EXPECT_EQ(Capture::state.load(), Capture::Recording);
    Capture::Draw(1, 2, 3, 1);
    Pass(Display); // continues the open pass
    Capture::Draw(1, 2, 3, 1);
    EXPECT_EQ(Capture::state.load(), Capture::Recording);
    {
        // Two targets, one of them a display buffer: an ordinary pass.
        const VideoCore::ImageInfo display = Image(Display);
        const VideoCore::ImageInfo other = Image(Other);
        const VideoCore::ImageInfo* colors[] = {&display, &other};
        Capture::BeginPass(colors, 2, nullptr, "two", "", nullptr);
    }
    // An instance count of 0 is counted as one, so this adds 36 indices and not 0.
    Capture::Draw(5, 6, 36, 0);
    ASSERT_EQ(Capture::Snapshot().entries.size(), 2u);
    // With another pass in between, a display pass closes the recording and is not part of it: the
    // report holds two entries, not three.
    Pass(Display);
    EXPECT_EQ(Capture::state.load(), Capture::Idle);
    const std::vector<fs::path> files = Reports(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const Report report = Parse(files[0]);
    EXPECT_EQ(report.reason, "test");
    EXPECT_EQ(report.presented, "0x1000000000");
    ASSERT_EQ(report.entries.size(), 2u);
    EXPECT_EQ(report.entries[0].colors,
              std::vector<std::string>{"0x1000000000 R8G8B8A8Unorm 64x32 m1 l1 s1"});
    EXPECT_EQ(report.entries[0].draws, 2u);
    EXPECT_EQ(report.entries[1].colors.size(), 2u);
    EXPECT_EQ(report.entries[1].indices, 36u);
    EXPECT_TRUE(Capture::Snapshot().entries.empty());
}

TEST_F(FrameCapture, PassesOnTheSameTargetsMergeUnlessDepthOrADispatchSplitsThem) {
    StartRecording();
    // Reduces the snapshot to kind and draw count per entry, enough to see what was merged and
    // what was split.
    const auto kinds = [] {
        std::vector<std::pair<u8, u32>> list;
        for (const Capture::Entry& entry : Capture::Snapshot().entries) {
            list.emplace_back(entry.kind, entry.draws);
        }
        return list;
    };
    Pass(Other, 0x30'0000'0000);
    Capture::Draw(1, 2, 36, 4);
    Pass(Other, 0x30'0000'0000, nullptr, "dropped census");
    Capture::Draw(1, 2, 36, 0);
    Pass(Other, 0x40'0000'0000); // another depth target
    Capture::Draw(1, 2, 3, 1);
    Capture::Dispatch(7, 1, 2, 3);
    Capture::Dispatch(7, 4, 5, 6);
    Capture::Dispatch(8, 1, 1, 1);
    // Shader 7 was seen before, but a dispatch merges with the last entry alone, and that one
    // belongs to shader 8.
    Capture::Dispatch(7, 1, 1, 1);
    Pass(Other, 0x40'0000'0000); // after a dispatch: a new entry
    const Capture::Recorded recorded = Capture::Snapshot();
    // In order: the display pass of StartRecording, the two merged passes, the pass with the other
    // depth target, two dispatches of shader 7, one of 8, one of 7, and the pass after them.
    EXPECT_EQ(kinds(), (std::vector<std::pair<u8, u32>>{
                           {0, 0}, {0, 2}, {0, 1}, {1, 2}, {1, 1}, {1, 1}, {0, 0}}));
    // Indices times instances, summed: 36 * 4 for the first draw and 36 for the second, whose 0
    // instances count as one.
    EXPECT_EQ(recorded.entries[1].indices, 144u + 36u);
    // A merged pass keeps the census of the pass that opened the entry.
    EXPECT_EQ(recorded.entries[1].census, "census");
    EXPECT_EQ(recorded.entries[1].shaders, (std::vector<u64>{1, 2}));
    // The note keeps the group counts of the first dispatch; the merged 4x5x6 raises the count and
    // leaves no text.
    EXPECT_EQ(recorded.entries[3].note, "groups 1x2x3");
    EXPECT_TRUE(recorded.pass_open);

    // Depth-only passes on one depth target make one entry.
    const VideoCore::ImageInfo depth = Image(0x50'0000'0000, 64, 32, vk::Format::eD32Sfloat);
    Capture::BeginPass(nullptr, 0, &depth, "", "", nullptr);
    Capture::BeginPass(nullptr, 0, &depth, "", "", nullptr);
    EXPECT_EQ(Capture::Snapshot().entries.size(), recorded.entries.size() + 1);
}

TEST_F(FrameCapture, LimitsDropSilently) {
    const VideoCore::ImageInfo image = Image(0x60'0000'0000);
    // One capped list: feed is called calls times with a rising index, then kept must equal limit.
    // Each case offers more than its list may hold.
    struct Case {
        const char* name;
        int calls;
        std::function<void(int)> feed;
        std::function<std::size_t()> kept;
        std::size_t limit;
    };
    const auto last = [] { return Capture::Snapshot().entries.back(); };
    const std::vector<Case> cases{
        {"shader hashes", 10, [](int i) { Capture::Draw(2 * i, 2 * i + 1, 1, 1); },
         [&] { return last().shaders.size(); }, 8},
        {"sampled images", 40,
         [&](int i) {
             // The base level changes with each call, so no two bindings are alike and the cap,
             // not merging, sets the result.
             Capture::Sampled(image, false, i, 1, 0, 1);
             Capture::Draw(0, 0, 1, 1);
         },
         [&] { return last().sampled.size(); }, 32},
        {"pending images", 70, [&](int i) { Capture::Sampled(image, true, 0, 1, i, 1); },
         [&] {
             // Bindings wait for a draw to claim them. The feed makes none, so this one draw takes
             // over what is waiting and the entry must still stop at 32.
             Capture::Draw(0, 0, 1, 1);
             return last().sampled.size();
         },
         32},
        {"viewports", 5,
         [](int i) {
             // Five widths, 100 to 104, are each set twice, for three places.
             Capture::Viewport(0, 0, 100.0f + i, 50, 0, 1, 0, 0, 100, 50, 1, 1, false);
             Capture::Viewport(0, 0, 100.0f + i, 50, 0, 1, 0, 0, 100, 50, 1, 1, false);
         },
         [&] { return last().viewports.size(); }, 3},
        {"view changes", 40,
         [](int i) {
             // The level alternates between 0 and 1, so each call differs from the one before it
             // and counts as a change of view.
             const Capture::ColorView view{Other, static_cast<u32>(i % 2), 0};
             const VideoCore::ImageInfo color = Image(Other);
             const VideoCore::ImageInfo* colors[] = {&color};
             Capture::BeginPass(colors, 1, nullptr, "", "", &view);
         },
         [&] { return last().view_changes.size(); }, 32},
        {"buffer dumps", 6,
         [](int) {
             const float data[2]{1.0f, 2.0f};
             Capture::Buffer(1, 0, 0, data, sizeof(data));
             Capture::Draw(0, 0, 1, 1);
         },
         [&] { return last().buffers.size(); }, 4},
        {"skip records", 20, [](int i) { Capture::Skip("NullGraphicsPipeline", i, 0); },
         [] { return Capture::Snapshot().skips.size(); }, 16},
    };
    for (const Case& c : cases) {
        // Returns the recorder to idle so that StartRecording can run again. The display buffer
        // from SetUp has to outlast the reset, because it is not registered a second time here.
        Capture::ResetForTest();
        StartRecording();
        // Opens an entry apart from the display pass, so that last() looks at the one being
        // filled.
        Pass(Other);
        for (int i = 0; i < c.calls; ++i) {
            c.feed(i);
        }
        EXPECT_EQ(c.kept(), c.limit) << c.name;
    }
    // Skips beyond the 16 kept are still counted. This reads what the final case left behind, so
    // the skip case has to stay last in the table.
    EXPECT_EQ(Capture::Snapshot().total_skips, 20u);
    // 300 levels do not fit the stored field, for the image or for its view; both must stop at 255
    // and not wrap to 44.
    Capture::Sampled(Image(Other, 8, 8, vk::Format::eR8G8B8A8Unorm, 300, 2), false, 0, 300, 0, 2);
    Capture::Draw(0, 0, 1, 1);
    const Capture::Target stored = last().sampled.back().target;
    EXPECT_EQ(stored.levels, 255u);
    EXPECT_EQ(stored.view_levels, 255u);
}

// Records one of nearly everything and checks the report twice: against the snapshot, field by
// field, and against literal text. The second check is needed because an error in Describe would
// appear on both sides of the first.
TEST_F(FrameCapture, ReportsReadBackAsRecorded) {
    StartRecording();
    const VideoCore::ImageInfo mips = Image(0x70'0000'0000, 256, 256, vk::Format::eBc1RgbaUnormBlock, 10);
    // 1000 is not a vk::Format value, so the format name must fall back to its hexadecimal form,
    // 3e8.
    const VideoCore::ImageInfo odd = Image(0x80'0000'0000, 16, 16, static_cast<vk::Format>(1000));
    Capture::Viewport(0.0f, 0.0f, 1920.0f, 1080.0f, 0.0f, 1.0f, 0, 0, 1920, 1080, 1.0f, 1.0f,
                      true);
    // These bindings come before the draw that claims them and land in entry 0, the display pass
    // opened by StartRecording.
    Capture::Sampled(mips, false, 2, 1, 0, 1);
    Capture::Sampled(odd, true, 0, 1, 0, 1);
    const float floats[10]{1, 2, 3, 4, 5, 6, 7, 8, 9.5f, -1};
    Capture::Buffer(0xABC, 3, 0, floats, sizeof(floats));
    Capture::Draw(0x11, 0x22, 6, 1);
    Capture::Note(" indirect");
    // The leading line break makes the note span two lines in the report, which exercises the
    // continuation rule in Parse.
    Capture::Note("\n  gb vb at 0x1000 size 64 stride 16");
    // Differs from the image in address, level and layer, so the pass must list a view change for
    // its colour target.
    const Capture::ColorView moved{Other + 0x10, 1, 2};
    Pass(Other, 0x30'0000'0000, &moved, "pass census", "started=1 scene=1x1");
    Capture::Draw(0x33, 0x44, 3, 2);
    Capture::Dispatch(0x55, 8, 4, 1);
    Capture::Dispatch(0x55, 0, 0, 0);
    Capture::Note(" indirect");
    Capture::Skip("NullComputePipeline", 0x55, 0);
    Capture::Skip("NullComputePipeline", 0x55, 0);
    Capture::Skip("BindResourcesFalse", 1, 2);
    // Taken before the closing display pass, because a flush leaves the snapshot empty.
    const Capture::Recorded recorded = Capture::Snapshot();
    Pass(Display);

    const std::vector<fs::path> files = Reports(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const Report report = Parse(files[0]);
    ASSERT_EQ(report.entries.size(), recorded.entries.size());
    for (std::size_t i = 0; i < recorded.entries.size(); ++i) {
        const Capture::Entry& want = recorded.entries[i];
        const ParsedEntry& got = report.entries[i];
        const bool pass = want.kind == Capture::Entry::Pass;
        EXPECT_EQ(got.kind, pass ? "PASS" : "COMPUTE") << i;
        EXPECT_EQ(got.draws, want.draws) << i;
        EXPECT_EQ(got.indices, pass ? want.indices : 0) << i;
        EXPECT_EQ(got.shaders, want.shaders) << i;
        std::vector<std::string> colors;
        for (const Capture::Target& target : want.colors) {
            colors.push_back(Capture::Describe(target));
        }
        EXPECT_EQ(got.colors, colors) << i;
        // A pass prints a depth line even without a depth target, as "-"; a compute entry has
        // none, so its text stays empty.
        EXPECT_EQ(got.depth, pass ? Capture::Describe(want.depth) : "") << i;
        EXPECT_EQ(got.view_changes, want.view_changes) << i;
        EXPECT_EQ(got.census, want.census) << i;
        EXPECT_EQ(got.scene, want.scene) << i;
        EXPECT_EQ(got.viewports, want.viewports) << i;
        std::vector<std::string> images;
        for (const Capture::SampledImage& image : want.sampled) {
            images.push_back((image.writes ? "writes  " : "samples ") +
                             Capture::Describe(image.target));
        }
        EXPECT_EQ(got.images, images) << i;
        EXPECT_EQ(got.note, want.note) << i;
        EXPECT_EQ(got.buffers, want.buffers) << i;
    }
    EXPECT_EQ(report.total_skips, 3u);
    // Equal skips share one record: three calls make two lines, with counts 2 and 1.
    EXPECT_EQ(report.skips,
              (std::vector<std::string>{
                  "NullComputePipeline count=2 vs=0000000000000055 ps=0000000000000000",
                  "BindResourcesFalse count=1 vs=0000000000000001 ps=0000000000000002"}));

    // What the recording put there, as the report spells it.
    const ParsedEntry& first = report.entries[0];
    // The view suffix appears when the view covers part of the image: level 2 of 10 prints "m2+1",
    // while the second image is bound whole and has no suffix.
    EXPECT_EQ(first.images,
              (std::vector<std::string>{
                  "samples 0x7000000000 Bc1RgbaUnormBlock 256x256 m10 l1 s1 view[m2+1 l0+1]",
                  "writes  0x8000000000 invalid ( 3e8 ) 16x16 m1 l1 s1"}));
    EXPECT_EQ(first.viewports,
              std::vector<std::string>{"vp=(0.0,0.0 1920.0x1080.0 z=0.00..1.00) sc=(0,0,1920x1080) "
                                       "scale=(1.000,1.000) clip_dis=1"});
    EXPECT_EQ(first.note, " indirect\n  gb vb at 0x1000 size 64 stride 16");
    ASSERT_EQ(first.buffers.size(), 1u);
    // 40 bytes are 10 floats, printed eight to a row; each row starts with the index of its first
    // value, hence 0 and 8.
    EXPECT_EQ(first.buffers[0],
              "  buffer stage 0000000000000abc slot 3 at 0x0 size 40:\n"
              "    [  0]            1            2            3            4            5"
              "            6            7            8\n"
              "    [  8]          9.5           -1");
    EXPECT_EQ(report.entries[1].view_changes,
              std::vector<std::string>{"cb0 draw 1: addr=0x2000000010 image=0x2000000000 level=1 "
                                       "layer=2"});
    EXPECT_EQ(report.entries[2].note, "groups 8x4x1 indirect");
    EXPECT_EQ(Capture::Describe(Capture::Target{}), "-");
    Capture::Target whole{.address = 0x4a0000, .format = 50, .width = 1920, .height = 1080,
                          .levels = 1, .layers = 1, .samples = 1, .view_levels = 1,
                          .view_layers = 1};
    EXPECT_EQ(Capture::Describe(whole), "0x4a0000 B8G8R8A8Srgb 1920x1080 m1 l1 s1");
}

TEST_F(FrameCapture, AnUnwritableFolderQueuesNothing) {
    // A regular file stands where a parent folder is needed, so the capture folder cannot be
    // created whatever the user's rights are.
    const fs::path blocked = dir.path() / "file";
    std::ofstream{blocked} << "in the way";
    setenv("VELMORA_CAPTURE_DIR", (blocked / "captures").c_str(), 1);
    StartRecording();
    Pass(Other);
    Pass(Display);
    // A failed write still returns the recorder to idle, and neither a screenshot nor a notice is
    // left waiting.
    EXPECT_EQ(Capture::state.load(), Capture::Idle);
    const std::string result = Capture::LastResult();
    EXPECT_TRUE(result.starts_with("Capture failed: cannot write " +
                                   (blocked / "captures" / "frame_").string()))
        << result;
    EXPECT_NE(Output().find("Frame capture: cannot write "), std::string::npos);
    EXPECT_EQ(Capture::ConsumeTraceScreenshotPath(), "");
    std::string notice;
    EXPECT_FALSE(Capture::ConsumeCompletedNotice(notice));
}

// Screenshot paths wait in a queue of four, oldest first. Nothing takes them during the five
// captures, so the fifth pushes out the path for files[0], while all five reports stay on disk.
TEST_F(FrameCapture, AFifthCaptureDropsTheFirstScreenshot) {
    for (int i = 0; i < 5; ++i) {
        StartRecording();
        Pass(Other);
        Pass(Display);
    }
    const std::vector<fs::path> files = Reports(dir.path());
    ASSERT_EQ(files.size(), 5u);
    for (int i = 1; i < 5; ++i) {
        fs::path png = files[i];
        png.replace_extension(".png");
        EXPECT_EQ(Capture::ConsumeTraceScreenshotPath(), png.string());
    }
    EXPECT_EQ(Capture::ConsumeTraceScreenshotPath(), "");
}

TEST_F(FrameCapture, GuestBuffersAreReadByAddressAndUnreadableBytesAreZero) {
    StartRecording();
    Pass(Other);
    // Address 0x1000 is never mapped; the host pointer is not read for a guest address.
    const float host[4]{1, 2, 3, 4};
    // host holds 16 bytes while 4096 are asked for. With a non-zero address the pointer must be
    // ignored; its values 1 to 4 would show up in the dump.
    Capture::Buffer(7, 1, 0x1000, host, 4096);
    Capture::Draw(0, 0, 1, 1);
    const std::string dump = Capture::Snapshot().entries.back().buffers.at(0);
    EXPECT_TRUE(dump.starts_with("  buffer stage 0000000000000007 slot 1 at 0x1000 size 4096:"));
    std::istringstream values{dump.substr(dump.find(':') + 1)};
    int zeros = 0;
    for (std::string word; values >> word;) {
        // Drops the row labels. Padding splits a short one in two, so "[  0]" arrives as "[" and
        // "0]", while "[128]" is a single word.
        if (word.starts_with('[') || word.ends_with(']')) {
            continue;
        }
        EXPECT_EQ(word, "0");
        ++zeros;
    }
    // The header gives the full 4096 bytes, which is 1024 floats, but the dump stops after 256.
    EXPECT_EQ(zeros, 256);
}

} // namespace
