/*
 * Programs raw register values that turn a draw into a special pass, issues the draw on the
 * command thread and checks the outcome. Refused or skipped draws are recognised by the message
 * they print to stderr, and fast-clear elimination by the clear mask left in the texture cache's
 * metadata table. Registers keep their values from one draw to the next, so each case rewrites
 * those it depends on.
 */
#include <string>

#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"

namespace RasterizerTest {
namespace {

constexpr u32 CbColorControl = 0xA202;
constexpr u32 CbColor1Base = 0xA327;
// Distance in registers between the blocks of two neighbouring colour buffers; buffer n starts n
// strides after buffer 0.
constexpr u32 ColorBufferStride = CbColor1Base - AmdGpu::Regs::CbColor0Base;
constexpr u32 DbStencilWriteBase = 0xA015;
constexpr u32 TriangleList = 4;

class SpecialPass : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        // The register file is reached through corvane, so the fixture must be set up first. A
        // draw needs a primitive type, as type 0 is classified as a pass of its own.
        Regs()[AmdGpu::Regs::VgtPrimitiveType] = TriangleList;
    }

    AmdGpu::Regs& Regs() {
        return corvane->reg_file;
    }
    void SetMode(u32 mode) {
        // The mode sits above bit 4, so mode 3 gives 0xCC0030.
        Regs()[CbColorControl] = (mode << 4) | 0xCC0000;
    }
    // A linear 64 x 64 RGBA8 colour buffer with slices 0..last_slice; address 0 leaves it unset.
    void SetColorBuffer(u32 index, VAddr address, u32 last_slice = 0, VAddr cmask = 0) {
        const u32 first = AmdGpu::Regs::CbColor0Base + index * ColorBufferStride;
        // Base registers hold addresses in units of 256 bytes, so the low 8 bits of address and
        // cmask are lost and both must be aligned to 256.
        Regs()[first + 0] = static_cast<u32>(address >> 8);
        // Sizes are stored less one: the pitch in units of 8 texels (7 for 64) and the slice in
        // units of 64 texels (63 for 64 x 64).
        Regs()[first + 1] = 64 / 8 - 1;
        Regs()[first + 2] = 64 * 64 / 64 - 1;
        Regs()[first + 3] = last_slice << 13;
        Regs()[first + 4] = (10u << 2) | (cmask != 0 ? 1u << 13 : 0);
        Regs()[first + 5] = 8; // linear aligned
        Regs()[first + 7] = static_cast<u32>(cmask >> 8);
        Regs()[first + 11] = 0xFF0000FF;
    }
    std::string Draw() {
        return Stderr([&] { OnCommandThread([&] { rasterizer->Draw(false, 0, nullptr); }); });
    }
};

TEST_F(SpecialPass, ResolveWithATargetAtAddressZeroIsSkipped) {
    SetMode(3);
    struct Case {
        VAddr source;
        VAddr destination;
        const char* message;
    };
    const Case cases[] = {
        {0, base + 0x100000, "Resolve skipped: colour buffer 0"},
        {base + 0x100000, 0, "Resolve skipped: colour buffer 1"},
    };
    for (const Case& c : cases) {
        SetColorBuffer(0, c.source);
        SetColorBuffer(1, c.destination);
        const std::string err = Draw();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(SpecialPass, StencilOnlyOverrideCopyWithoutDepthAddressesIsSkipped) {
    Regs()[AmdGpu::Regs::DbRenderOverride] = (1u << 28) | (1u << 30);
    Regs()[AmdGpu::Regs::DbStencilInfo] = 1;
    // The stencil addresses are set and differ, which asks for a copy, while the depth addresses
    // are left unset.
    Regs()[AmdGpu::Regs::DbStencilReadBase] = static_cast<u32>((base + 0x200000) >> 8);
    Regs()[DbStencilWriteBase] = static_cast<u32>((base + 0x300000) >> 8);
    const std::string err = Draw();
    EXPECT_NE(err.find("Depth-stencil copy skipped: the depth read target"), std::string::npos)
        << err;
}

TEST_F(SpecialPass, FastClearEliminationConsumesTheClearMaskOfTheViewSlices) {
    SetMode(2);
    const VAddr target = base + 0x100000;
    const VAddr cmask = base + 0x180000;
    struct Case {
        const char* name;
        u32 last_slice;
        // One bit per slice. The draw clears the bits of the slices in view, so last_slice 2 turns
        // ~0 into ~7. If slice 0 has no bit set, the mask stays as it is, even with bits 1 and 2
        // set.
        u32 mask_before;
        u32 mask_after;
    };
    const Case cases[] = {
        {"cleared slice 0", 0, ~0u, ~1u},
        {"cleared slices 0 to 2", 2, ~0u, ~7u},
        {"slice 0 not cleared", 2, 0b110u, 0b110u},
    };
    for (const Case& c : cases) {
        SetColorBuffer(0, target, c.last_slice, cmask);
        // Written anew for each case, because the draw before has already consumed bits of this
        // entry.
        textures->MetaTable()[cmask] = {VideoCore::TextureCache::MetaType::CMask, c.mask_before};
        Draw();
        EXPECT_EQ(textures->MetaTable()[cmask].clear_mask, c.mask_after) << c.name;
    }
}

TEST_F(SpecialPass, IndirectMultiDrawWithAStrideVulkanRefusesIsRefused) {
    // Mode 1 makes this an ordinary draw, so no special pass takes it before the stride is looked
    // at. Vulkan wants at least 16 bytes between non-indexed records, and 12 is less.
    SetMode(1);
    const std::string err = Stderr([&] {
        OnCommandThread([&] { rasterizer->DrawIndirect(false, base, 0, 12, 2, 0, 0, 0); });
    });
    EXPECT_NE(err.find("Indirect draw refused: stride 12"), std::string::npos) << err;
}

} // namespace
} // namespace RasterizerTest
