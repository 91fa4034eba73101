#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "tests/video_core/texture_cache/cache/cache_fixture.h"

namespace CacheTest {
namespace {

using Reports = CacheFixture;

// The dump names its file by a process-wide sequence: the first dump is 000, and a path the
// host refuses is named whole, however long the folder's path.
TEST_F(Reports, DumpWritesLevelZeroRowsOfPitchElements) {
    TestSupport::TempDir dir{"diag"};
    setenv("VELMORA_DIAG_DIR", dir.path().c_str(), 1);
    ImageInfo info = LinearInfo(GuestArena::Base + 0x1000, 100, 4, vk::Format::eR8Unorm);
    info.num_bits = 8;
    info.pitch = 128;
    info.UpdateSize();
    const ImageId id = Register(info);

    testing::internal::CaptureStdout();
    cache.DiagDumpImage(id, "pass");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string name =
        fmt::format("000_pass_{:x}_100x4_p128_b1_f9.raw", GuestArena::Base + 0x1000);
    const std::filesystem::path file = dir.path() / name;
    EXPECT_EQ(out, "Diag: " + file.string() + "\n");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 512u);

    const std::string deep = (dir.path() / std::string(480, 'd')).string();
    setenv("VELMORA_DIAG_DIR", deep.c_str(), 1);
    testing::internal::CaptureStdout();
    cache.DiagDumpImage(id, "pass");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Diag: cannot write " + deep + "/001" + name.substr(3) + "\n");
    unsetenv("VELMORA_DIAG_DIR");

    // Depth and block-compressed images are not dumped.
    ImageInfo depth = LinearInfo(GuestArena::Base + 0x10000, 8, 8, vk::Format::eD32Sfloat);
    testing::internal::CaptureStdout();
    cache.DiagDumpImage(Register(depth), "pass");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The report needs wait diagnostics from the start of the process and comes 5 s after the
// cache was made: it runs in a fresh process, which exits 0 when the lines match.
struct ReportsDeathTest : Reports {
    [[noreturn]] void ReportTwoCreates() {
        setenv("VELMORA_PERF_DIAG", "1", 1);
        VideoCore::TextureCache fresh{instance, scheduler, runtime, nullptr, nullptr};
        const auto find = [&](VAddr address, u32 width, bool flag) {
            TextureCache::ImageDesc desc =
                Request(LinearInfo(address, width, 8, vk::Format::eR8G8B8A8Unorm));
            desc.flag = flag;
            fresh.FindImage(desc);
        };
        find(GuestArena::Base, 16, false);
        find(GuestArena::Base + 0x10000, 32, true);
        std::this_thread::sleep_for(std::chrono::milliseconds{5100});
        testing::internal::CaptureStdout();
        fresh.ReportImageCreates();
        fresh.ReportImageCreates(); // within 5 s of the last: nothing
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string expected = fmt::format(
            "Image creates: 2 in 5 s\n"
            "  1 x {:#x} 16x8 R8G8B8A8Unorm pitch 16 tile 8 as texture (sampled): "
            "nothing cached\n"
            "  1 x {:#x} 32x8 R8G8B8A8Unorm pitch 32 tile 8 as texture: nothing cached\n"
            "Partial height views: 0 in 5 s\n",
            GuestArena::Base, GuestArena::Base + 0x10000);
        if (out != expected) {
            std::fprintf(stderr, "%s", out.c_str());
            std::_Exit(1);
        }
        std::_Exit(0);
    }
};

TEST_F(ReportsDeathTest, ImageCreatesGroupByKind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReportTwoCreates(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace CacheTest
