#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gpu/shim/sdl_window.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A 2 x 1 BMP picture of 24-bit pixels.
std::string TinyBmp() {
    std::string bmp = "BM";
    const auto u32le = [&](u32 v) {
        for (int i = 0; i < 4; ++i) {
            bmp += static_cast<char>(v >> (8 * i));
        }
    };
    const auto u16le = [&](u16 v) {
        bmp += static_cast<char>(v);
        bmp += static_cast<char>(v >> 8);
    };
    u32le(14 + 40 + 8);
    u32le(0);
    u32le(14 + 40);
    u32le(40);
    u32le(2);
    u32le(1);
    u16le(1);
    u16le(24);
    u32le(0);
    u32le(8);
    u32le(2835);
    u32le(2835);
    u32le(0);
    u32le(0);
    bmp += std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8);
    return bmp;
}

// The icon is read only from a regular file within its limit: a FIFO, a device and a file that
// never ends give no icon at once, a BMP file gives its picture.
TEST(WindowIcon, OnlyRegularFilesWithinTheLimit) {
    TestSupport::TempDir dir{"window_icon"};
    const fs::path fifo = dir.path() / "fifo.bmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path endless = dir.path() / "endless.bmp";
    fs::create_symlink("/proc/self/pagemap", endless);
    for (const fs::path& path : {fifo, fs::path{"/dev/zero"}, endless, dir.path() / "missing"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(Frontend::LoadWindowIcon(path.c_str()), nullptr);
    }
    const fs::path good = dir.path() / "icon.bmp";
    const std::string bmp = TinyBmp();
    std::FILE* file = std::fopen(good.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bmp.data(), 1, bmp.size(), file);
    std::fclose(file);
    SDL_Surface* icon = Frontend::LoadWindowIcon(good.c_str());
    ASSERT_NE(icon, nullptr) << SDL_GetError();
    EXPECT_EQ(icon->w, 2);
    EXPECT_EQ(icon->h, 1);
    SDL_FreeSurface(icon);
}

} // namespace
