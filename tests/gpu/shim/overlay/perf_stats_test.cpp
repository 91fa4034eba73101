/*
 * Checks the text that VelmoraPerfStats::Format builds from a sample, a bit mask of items and a
 * layout flag. Both tests start from copies of one base sample and change single fields, so an
 * expected text differs only where a field or the mask does. The second test also switches the
 * language flags of VelmoraUi, which are state shared with the first.
 */
#include <gtest/gtest.h>

#include <string>

#include "gpu/shim/overlay/velmoraport_perf_stats.h"
#include "gpu/shim/overlay/velmoraport_ui.h"

namespace {

// A value of -1 stands for "not measured": the VRAM item then reads n/a even though its total is
// known.
VelmoraPerfStats::Sample Sampled() {
    return {
        .fps = 59.6f,
        .frame_ms = 16.78f,
        .upscaler_label = "FSR 3.1",
        .gpu_name = "llvmpipe",
        .gpu_percent = -1.0f,
        .cpu_percent = 37.4f,
        .ram_used_gb = 2.5,
        .ram_total_gb = 15.94,
        .vram_used_gb = -1.0,
        .vram_total_gb = 8.0,
    };
}

TEST(PerfStatsFormat, Items) {
    VelmoraPerfStats::Sample no_ram_total = Sampled();
    no_ram_total.ram_total_gb = -1.0;
    VelmoraPerfStats::Sample unnamed = Sampled();
    unnamed.gpu_name.clear();
    unnamed.gpu_percent = 71.6f;
    unnamed.upscaler_label.clear();
    VelmoraPerfStats::Sample unmeasured = Sampled();
    unmeasured.cpu_percent = -1.0f;
    unmeasured.vram_used_gb = 1.25;

    struct Case {
        VelmoraPerfStats::Sample sample;
        u32 items;
        bool one_line;
        std::string text;
    };
    // Bits follow the printed order, bit 0 for FPS up to bit 6 for VRAM, so 0b1100 picks upscaler
    // and GPU. 1.25 is an exact tie and prints as 1.2, the even digit.
    const Case cases[] = {
        {Sampled(), 0x7f, true,
         "60 FPS   16.8 ms   FSR 3.1   llvmpipe n/a   CPU 37%   RAM 2.5 / 15.9 GB   VRAM n/a"},
        {Sampled(), 0x7f, false,
         "60 FPS\n16.8 ms\nFSR 3.1\nllvmpipe n/a\nCPU 37%\nRAM 2.5 / 15.9 GB\nVRAM n/a"},
        {Sampled(), 0, true, ""},
        {no_ram_total, 0x20, true, "RAM 2.5 GB"},
        {unnamed, 0b1100, true, "Native   GPU 72%"},
        {unmeasured, 0b1010000, false, "CPU n/a\nVRAM 1.2 / 8.0 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VelmoraPerfStats::Format(c.sample, c.items, c.one_line), c.text)
            << "items " << c.items;
    }
}

// Without an upscaler the label is the interface's word for native, in the player's language.
TEST(PerfStatsFormat, NativeInTheInterfacesLanguage) {
    VelmoraPerfStats::Sample native = Sampled();
    native.upscaler_label.clear();
    struct Case {
        bool chinese;
        bool traditional;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        VelmoraUi::chinese = c.chinese;
        VelmoraUi::traditional = c.traditional;
        EXPECT_EQ(VelmoraPerfStats::Format(native, 0b101, true),
                  "60 FPS   " + std::string{VelmoraUi::Tr("Native")})
            << c.chinese << c.traditional;
        // Both sides above go through Tr, so a missing translation would still compare equal; this
        // catches it.
        if (c.chinese) {
            EXPECT_STRNE(VelmoraUi::Tr("Native"), "Native");
        }
    }
    // The Items test expects the English "Native", whichever test runs first.
    VelmoraUi::chinese = false;
    VelmoraUi::traditional = false;
}

} // namespace
