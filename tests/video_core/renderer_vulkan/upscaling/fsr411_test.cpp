/*
 * Checks the arithmetic of the replay without a GPU: the work groups of a dispatch, the words of
 * the constant blocks and the conversion to half precision. Expected values are written out as
 * numbers or exact bit patterns. The frames hold null image handles, since only sizes and settings
 * enter these results.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"

namespace {

// Gives the float's exact bit pattern, so that a block mixing floats and integers can be compared
// word by word.
u32 Bits(float value) {
    u32 bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Finds a pass by name, so the tables don't depend on pass order. An unknown name fails the test
// but doesn't stop it: the caller goes on with pass 0.
u32 Index(const char* name) {
    for (u32 i = 0; i < Fsr411::kPassCount; ++i) {
        if (std::strcmp(Fsr411::PassName(i), name) == 0) {
            return i;
        }
    }
    ADD_FAILURE() << name;
    return 0;
}

TEST(Fsr411Replay, DispatchRules) {
    struct Case {
        const char* pass;
        u32 W, H, w, h;
        u32 x, y;
    };
    // In the first edge case the halved size is 960 x 540 and the pad 1, so n = 540 * 2 + 2 * 961
    // + 1 = 3003 and x = 46 + 1 = 47.
    const Case cases[] = {
        {"spd", 1920, 1080, 1280, 720, 20, 12},
        {"prepass", 1920, 1080, 1280, 720, 120, 68},
        {"pass1", 1920, 1080, 1280, 720, 15, 540},
        {"pass3", 1920, 1080, 1280, 720, 8, 270},
        {"pass6", 1920, 1080, 1280, 720, 4, 135},
        {"pass9", 1920, 1080, 1280, 720, 4, 135},
        {"pass10", 1920, 1080, 1280, 720, 8, 270},
        {"pass12", 1920, 1080, 1280, 720, 15, 540},
        // edge: n = Hl (pad + 1) + 2 (Wl + pad) + 1, x = n / 64 + 1
        {"pass0_post", 1920, 1080, 1280, 720, 47, 1},
        {"pass9_post", 1920, 1080, 1280, 720, 24, 1},
        {"pass6_post", 1920, 1080, 1280, 720, 12, 1},
        {"pass11_post", 1920, 1080, 1280, 720, 47, 1},
        {"postpass", 1920, 1080, 1280, 720, 60, 34},
        {"rcas", 1920, 1080, 1280, 720, 120, 68},
        // A narrower output pads by the most, 5.
        {"pass0_post", 1280, 720, 640, 360, 54, 1},
        // 1920 x 1088 is tier 2160: pad 5 against 3840.
        {"pass0_post", 1920, 1088, 1280, 720, 82, 1},
    };
    for (const Case& c : cases) {
        const Fsr411::Groups g = Fsr411::PassGroups(Index(c.pass), c.W, c.H, c.w, c.h, 64);
        EXPECT_EQ(g.x, c.x) << c.pass << " " << c.W << "x" << c.H;
        EXPECT_EQ(g.y, c.y) << c.pass << " " << c.W << "x" << c.H;
    }
}

TEST(Fsr411Replay, ConstantBlocks) {
    Fsr411::Frame f{};
    f.output = {VK_NULL_HANDLE, VK_NULL_HANDLE, 1920, 1080};
    f.render_width = 1280;
    f.render_height = 720;
    f.jitter[0] = 0.25f;
    f.jitter[1] = -0.5f;
    f.motion_vector_scale[0] = 2.0f;
    f.pre_exposure = 0.0f;
    f.sharpness = 0.5f;
    f.sharpen = true;
    f.reset = true;
    Fsr411::ConstantBlocks b = Fsr411::MakeConstantBlocks(f, 0.75f);
    // A pre-exposure of 0 becomes 1.0 in word 21. Word 9 is 1 / 720 because the second motion
    // scale keeps its default of 1.
    const u32 mlsr[26] = {Bits(1.0f / 1920), Bits(1.0f / 1080), Bits(1.5f), Bits(1.5f),
                          Bits(1280.0f / 1920), Bits(720.0f / 1080), Bits(0.25f), Bits(-0.5f),
                          Bits(2.0f / 1280), Bits(1.0f / 720), Bits(1920.0f), Bits(1080.0f),
                          Bits(1920.0f), Bits(1080.0f), 0, 0, 1920, 1080, 1, 1280, 720,
                          Bits(1.0f), Bits(0.75f), 1, Bits(0.5f), 0};
    EXPECT_EQ(std::memcmp(b.mlsr, mlsr, sizeof(mlsr)), 0);
    // 240 is the 20 x 12 work groups of spd at this render size; the 1 x 1 frame below gives 1.
    const u32 spd[8] = {10, 240, 0, 0, Bits(1.0f / 1280), Bits(1.0f / 720), Bits(1.0f), 0};
    EXPECT_EQ(std::memcmp(b.spd, spd, sizeof(spd)), 0);
    const u32 rcas[8] = {Bits(0.5f), 0x38003800, 0, 0, Bits(1.0f), 0, 0, 0};
    EXPECT_EQ(std::memcmp(b.rcas, rcas, sizeof(rcas)), 0);

    f.output = {VK_NULL_HANDLE, VK_NULL_HANDLE, 3840, 2160};
    f.render_width = 1;
    f.render_height = 1;
    f.pre_exposure = 2.0f;
    f.sharpness = -1.0f;
    f.sharpen = false;
    f.reset = false;
    b = Fsr411::MakeConstantBlocks(f, 0.0f);
    EXPECT_EQ(b.mlsr[2], Bits(3840.0f));
    EXPECT_EQ(b.mlsr[16], 3840u);
    EXPECT_EQ(b.mlsr[17], 2160u);
    EXPECT_EQ(b.mlsr[18], 0u);
    EXPECT_EQ(b.mlsr[21], Bits(2.0f));
    EXPECT_EQ(b.mlsr[22], 0u);
    EXPECT_EQ(b.mlsr[23], 0u);
    const u32 spd_small[8] = {0, 1, 0, 0, Bits(1.0f), Bits(1.0f), Bits(2.0f), 0};
    EXPECT_EQ(std::memcmp(b.spd, spd_small, sizeof(spd_small)), 0);
    // A sharpness of -1 gives 0.25; word 1 holds the same number twice in half precision, 0x3400.
    EXPECT_EQ(b.rcas[0], Bits(0.25f));
    EXPECT_EQ(b.rcas[1], 0x34003400u);
}

TEST(Fsr411Replay, HalfPrecisionRoundsToNearestEven) {
    struct Case {
        float value;
        u16 half;
    };
    // Near 1 the half step is 2^-10. 0x1.002p0 lies midway between 0x3C00 and 0x3C01, 0x1.006p0
    // midway between 0x3C01 and 0x3C02, and both go to the even one. 65520 is midway past the
    // largest half and becomes infinity; 1e-5 is flushed to a zero that keeps its sign.
    const Case cases[] = {{1.0f, 0x3C00},      {0.3f, 0x34CD},       {0x1.002p0f, 0x3C00},
                          {0x1.006p0f, 0x3C02}, {65504.0f, 0x7BFF},   {65520.0f, 0x7C00},
                          {65536.0f, 0x7C00},   {1e-5f, 0x0000},      {-1e-5f, 0x8000},
                          {-2.0f, 0xC000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Fsr411::FloatToHalfNearestEven(c.value), c.half) << c.value;
    }
}

} // namespace
