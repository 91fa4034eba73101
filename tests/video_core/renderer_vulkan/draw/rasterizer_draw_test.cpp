/*
 * Checks the rasterizer's decision functions as plain calls on values, with no device behind them.
 * Most tests are tables of cases that run independently of each other. The last one is a sequence
 * instead: it drives one motion history through three frames, and each answer depends on the calls
 * before it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "video_core/amdgpu/guest/regs.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace {

using Vulkan::Rasterizer;
using Kind = Rasterizer::DrawKind;

constexpr u32 CbColorControl = 0xA202;
constexpr u32 DbZWriteBase = 0xA014;
constexpr u32 DbStencilWriteBase = 0xA015;
// The dirty and valid bits come in pairs, one for depth and one for stencil. A copy needs both
// bits of a pair; the dirty bit alone leaves the draw ordinary.
constexpr u32 ForceDepthDirty = 1u << 27;
constexpr u32 ForceStencilDirty = 1u << 28;
constexpr u32 ForceDepthValid = 1u << 29;
constexpr u32 ForceStencilValid = 1u << 30;

// The defaults describe a triangle list in mode 0 with no depth or stencil set up, so a case names
// only what it changes. The copy cases rely on that mode, since the same registers in mode 1 give
// an ordinary draw.
struct DrawRegs {
    u32 mode = 0;
    u32 primitive = 4; // a triangle list
    u32 render_override = 0;
    u32 z_format = 0;
    u32 z_read = 0;
    u32 z_write = 0;
    u32 stencil_format = 0;
    u32 stencil_read = 0;
    u32 stencil_write = 0;
};

Kind Classify(const DrawRegs& in) {
    // A fresh register file for each call keeps one case from leaking into the next.
    auto regs = std::make_unique<AmdGpu::Regs>();
    (*regs)[CbColorControl] = (in.mode << 4) | 0xCC0000; // ROP3 copy beside the mode
    (*regs)[AmdGpu::Regs::VgtPrimitiveType] = in.primitive;
    (*regs)[AmdGpu::Regs::DbRenderOverride] = in.render_override;
    (*regs)[AmdGpu::Regs::DbZInfo] = in.z_format;
    (*regs)[AmdGpu::Regs::DbZReadBase] = in.z_read;
    (*regs)[DbZWriteBase] = in.z_write;
    (*regs)[AmdGpu::Regs::DbStencilInfo] = in.stencil_format;
    (*regs)[AmdGpu::Regs::DbStencilReadBase] = in.stencil_read;
    (*regs)[DbStencilWriteBase] = in.stencil_write;
    // Addresses go in as raw register values, so only whether they are zero and whether they are
    // equal matters here.
    return Rasterizer::ClassifyDraw(*regs);
}

// The cases also fix the order of the checks: the resolve mode wins over a missing primitive type,
// which in turn wins over a depth-stencil copy. A copy needs mode 0, the bits, format and
// addresses of the same aspect, and a write base that is set and differs from the read base.
// Reading 0x100 and writing 0x200 is a copy; reading and writing 0x100 is not.
TEST(RasterizerDraw, RegistersTellSpecialPassesFromOrdinaryDraws) {
    constexpr u32 DepthCopy = ForceDepthDirty | ForceDepthValid;
    constexpr u32 StencilCopy = ForceStencilDirty | ForceStencilValid;
    struct Case {
        const char* name;
        DrawRegs regs;
        Kind kind;
    };
    const Case cases[] = {
        {"normal mode", {.mode = 1}, Kind::Ordinary},
        {"disabled mode", {.mode = 0}, Kind::Ordinary},
        {"decompress mode", {.mode = 4}, Kind::Ordinary},
        {"mode 6", {.mode = 6}, Kind::Ordinary},
        {"mode 7", {.mode = 7}, Kind::Ordinary},
        {"fast-clear elimination", {.mode = 2}, Kind::EliminateFastClear},
        {"resolve", {.mode = 3}, Kind::Resolve},
        {"fmask decompression", {.mode = 5}, Kind::FmaskDecompress},
        {"no primitive type", {.mode = 1, .primitive = 0}, Kind::PrimitiveNone},
        {"resolve before no primitive type", {.mode = 3, .primitive = 0}, Kind::Resolve},
        {"depth copy",
         {.render_override = DepthCopy, .z_format = 3, .z_read = 0x100, .z_write = 0x200},
         Kind::DepthStencilCopy},
        {"no primitive type before depth copy",
         {.primitive = 0, .render_override = DepthCopy, .z_format = 3, .z_read = 0x100,
          .z_write = 0x200},
         Kind::PrimitiveNone},
        {"depth copy onto itself",
         {.render_override = DepthCopy, .z_format = 3, .z_read = 0x100, .z_write = 0x100},
         Kind::Ordinary},
        {"depth copy outside the disabled mode",
         {.mode = 1, .render_override = DepthCopy, .z_format = 3, .z_read = 0x100, .z_write = 0x200},
         Kind::Ordinary},
        {"depth copy without force valid",
         {.render_override = ForceDepthDirty, .z_format = 3, .z_read = 0x100, .z_write = 0x200},
         Kind::Ordinary},
        {"depth copy without a Z format",
         {.render_override = DepthCopy, .z_read = 0x100, .z_write = 0x200},
         Kind::Ordinary},
        {"depth copy without a write base",
         {.render_override = DepthCopy, .z_format = 1, .z_read = 0x100},
         Kind::Ordinary},
        {"stencil copy",
         {.render_override = StencilCopy, .stencil_format = 1, .stencil_read = 0x300,
          .stencil_write = 0x400},
         Kind::DepthStencilCopy},
        {"stencil copy without a stencil format",
         {.render_override = StencilCopy, .stencil_read = 0x300, .stencil_write = 0x400},
         Kind::Ordinary},
        {"stencil bits with depth addresses",
         {.render_override = StencilCopy, .z_format = 3, .z_read = 0x100, .z_write = 0x200},
         Kind::Ordinary},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Classify(c.regs), c.kind) << c.name;
    }
}

// The stride counts only when several records may be read, that is with max_count above 1 or with
// a count buffer. It must then be a multiple of 4 and at least one record long: 16 bytes, or 20
// when indexed. So 18 fails on the multiple and an indexed 16 on the length, while a stride of 6
// passes for a single record without a count buffer.
TEST(RasterizerDraw, IndirectStrideMustSuitVulkanForSeveralOrCountedRecords) {
    struct Case {
        bool indexed;
        u32 stride;
        u32 max_count;
        bool has_count;
        bool usable;
    };
    const Case cases[] = {
        {false, 16, 1, false, true},  {true, 20, 1, false, true},   {false, 16, 8, false, true},
        {true, 20, 8, false, true},   {false, 32, 8, false, true},  {true, 24, 3, true, true},
        {false, 0, 1, false, true},   {false, 6, 1, false, true},   {false, 12, 2, false, false},
        {true, 16, 2, false, false},  {false, 18, 2, false, false}, {true, 22, 4, false, false},
        {false, 12, 1, true, false},  {true, 16, 0, true, false},   {false, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rasterizer::IndirectStrideUsable(c.indexed, c.stride, c.max_count, c.has_count),
                  c.usable)
            << "indexed " << c.indexed << " stride " << c.stride << " count " << c.max_count
            << " count buffer " << c.has_count;
    }
}

TEST(RasterizerDraw, MotionGateTakesConstantBuffersBySize) {
    using Use = Rasterizer::MotionConstantUse;
    struct Case {
        u32 size;
        Use use;
    };
    // The result does not simply grow with the size: 864 is skipped although 640 and 1024 on
    // either side of it are forced. 16384 is the largest size taken here, and one byte more is
    // skipped.
    const Case cases[] = {
        {0, Use::Skip},      {48, Use::Skip},     {96, Use::Hash},     {100, Use::Skip},
        {144, Use::Hash},    {624, Use::Hash},    {632, Use::Skip},    {640, Use::Force},
        {864, Use::Skip},    {1024, Use::Force},  {16384, Use::Force}, {16385, Use::Skip},
        {65536, Use::Skip},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rasterizer::ClassifyMotionConstants(c.size), c.use) << c.size;
    }
}

TEST(RasterizerDraw, MotionGatePassesOnlyDrawsWhoseConstantsChangedSinceTheLastFrame) {
    Vulkan::Motion::History history{1024};
    // Each call both asks and records: it compares the hash with the one stored for the same key
    // and the same draw position in the last frame, then keeps it for the next frame. Calling it
    // twice therefore counts as two draws.
    const auto changed = [&history](const Vulkan::Motion::History::GateKey& key, u64 hash) {
        return Rasterizer::MotionConstantsChanged(history, key, hash);
    };
    // The keys differ in the vertex hash alone, so an equal index count must not mix up their
    // draws.
    const Vulkan::Motion::History::GateKey a{.vertex_hash = 1, .num_indices = 36};
    const Vulkan::Motion::History::GateKey b{.vertex_hash = 2, .num_indices = 36};
    // The first frame knows nothing: every draw counts as unchanged.
    EXPECT_FALSE(changed(a, 10));
    EXPECT_FALSE(changed(a, 20)); // a's second draw of the frame
    EXPECT_FALSE(changed(b, 30));
    // Makes the hashes recorded so far the ones to compare with, and starts counting each key's
    // draws from the first again.
    history.NextFrame();
    struct Case {
        Vulkan::Motion::History::GateKey key;
        u64 hash;
        bool changed;
    };
    const Case frame[] = {
        {a, 10, false}, // first draw of a, as before
        {a, 21, true},  // second draw of a, compared with the second draw before
        {a, 10, false}, // a third draw of a was not seen before
        {b, 31, true},
    };
    // The order of the table matters, because the draws of a key are matched by their position
    // within the frame.
    for (const Case& c : frame) {
        EXPECT_EQ(changed(c.key, c.hash), c.changed)
            << c.key.vertex_hash << " " << c.hash;
    }
    // Counts the draws answered as unchanged: three in the first frame, then the first and third
    // draws of a in the second.
    EXPECT_EQ(history.still, 5u);
    // Hashes compare with the frame just ended, not with older ones.
    history.NextFrame();
    EXPECT_FALSE(changed(a, 10));
    EXPECT_FALSE(changed(a, 21));
    // The hash 30 was b's in the first frame, but the frame just ended recorded 31, so this counts
    // as a change.
    EXPECT_TRUE(changed(b, 30));
}

} // namespace
