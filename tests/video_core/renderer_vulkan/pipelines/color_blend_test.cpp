/*
 * Checks how the blend registers in a pipeline key become Vulkan blend and logic-op state. The
 * helpers pack guest factors and functions into register words, and BuildColorBlend turns the key
 * into attachment states, squaring states and warnings. Vulkan's min and max ignore the blend
 * factors while the guest's apply them, so the tables cover the combinations that can be
 * rewritten, those that need a second squaring pass, and those that can only be warned about. The
 * tested attachment is never slot 0, so a mix-up of indices shows.
 */
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipelines/vk_color_blend.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace {

using namespace Vulkan;
using F = vk::BlendFactor;
using Op = vk::BlendOp;

constexpr u32 Enable = 1u << 30;
constexpr u32 SeparateAlpha = 1u << 29;

// Guest factors and functions named as the register holds them.
constexpr u32 Zero = 0, One = 1, SrcColor = 2, SrcAlpha = 4, InvSrcAlpha = 5, DstAlpha = 6,
              DstColor = 8;
constexpr u32 Add = 0, Min = 2, Max = 3;
constexpr u32 Unorm = 0, Float = 7, Srgb = 9;

// Source factor in bits 0 to 4, function from bit 5, destination factor from bit 8. For example
// Part(SrcAlpha, Max, InvSrcAlpha) is 4 | 3 << 5 | 5 << 8 = 0x564.
constexpr u32 Part(u32 src, u32 func, u32 dst) {
    return src | func << 5 | dst << 8;
}
// Without SeparateAlpha the colour half drives alpha too, which is why the cases built with this
// expect the register's factors in both equations.
constexpr u32 Control(u32 src, u32 func, u32 dst) {
    return Part(src, func, dst) | Enable;
}
// The alpha half has the same layout 16 bits higher. Separate(Part(One, Add, Zero), Part(SrcAlpha,
// Max, DstAlpha)) is 0x0001 | 0x664 << 16 | 3 << 29 = 0x66640001.
constexpr u32 Separate(u32 color, u32 alpha) {
    return color | alpha << 16 | SeparateAlpha | Enable;
}

// The table fills this by position: the colour equation first, then the alpha one.
struct Expected {
    bool enable;
    F src, dst;
    Op op;
    F alpha_src, alpha_dst;
    Op alpha_op;
};

TEST(ColorBlend, RulesPerAttachment) {
    struct Case {
        const char* what;
        u32 control;
        u32 num_format;
        u32 write_mask;
        bool shader_alpha;
        Expected main;
        bool color_squaring;
        bool alpha_squaring;
        bool warns;
    };
    // With non-negative values max(s, 0) is s, which an add with factors one and zero gives, and
    // min with a zero factor is 0. The guest's max(s * s, d * d) equals max(s, d) squared: s = 0.5
    // and d = 0.25 give 0.5, then 0.25. With floats s = -2 and d = 1 would give 4 against 1, so
    // that case warns instead. A warning is expected just where the affected channels are written
    // and blending is on.
    const Case cases[] = {
        {"blend off", 0, Unorm, 0xF, true,
         {false, F::eZero, F::eZero, Op::eAdd, F::eZero, F::eZero, Op::eAdd}, false, false, false},
        {"plain add", Control(SrcAlpha, Add, InvSrcAlpha), Unorm, 0xF, true,
         {true, F::eSrcAlpha, F::eOneMinusSrcAlpha, Op::eAdd, F::eSrcAlpha, F::eOneMinusSrcAlpha,
          Op::eAdd},
         false, false, false},
        {"max one one", Control(One, Max, One), Float, 0xF, true,
         {true, F::eOne, F::eOne, Op::eMax, F::eOne, F::eOne, Op::eMax}, false, false, false},
        {"max one zero: add", Control(One, Max, Zero), Unorm, 0xF, true,
         {true, F::eOne, F::eZero, Op::eAdd, F::eOne, F::eZero, Op::eAdd}, false, false, false},
        // A float source may be negative, so max(s, 0) is not s there.
        {"max one zero, float", Control(One, Max, Zero), Float, 0xF, true,
         {true, F::eOne, F::eZero, Op::eMax, F::eOne, F::eZero, Op::eMax}, false, false, true},
        {"min with a zero factor: zero", Control(SrcColor, Min, Zero), Unorm, 0xF, true,
         {true, F::eZero, F::eZero, Op::eAdd, F::eZero, F::eZero, Op::eAdd}, false, false, false},
        {"max src colour dst colour, unorm", Control(SrcColor, Max, DstColor), Unorm, 0xF, true,
         {true, F::eSrcColor, F::eDstColor, Op::eMax, F::eSrcColor, F::eDstColor, Op::eMax}, true,
         true, false},
        {"min src colour dst colour, srgb", Control(SrcColor, Min, DstColor), Srgb, 0x7, true,
         {true, F::eSrcColor, F::eDstColor, Op::eMin, F::eSrcColor, F::eDstColor, Op::eMin}, true,
         false, false},
        {"max src colour dst colour, float", Control(SrcColor, Max, DstColor), Float, 0xF, true,
         {true, F::eSrcColor, F::eDstColor, Op::eMax, F::eSrcColor, F::eDstColor, Op::eMax}, false,
         false, true},
        {"max of two non-zero factors", Control(SrcAlpha, Max, InvSrcAlpha), Unorm, 0xF, true,
         {true, F::eSrcAlpha, F::eOneMinusSrcAlpha, Op::eMax, F::eSrcAlpha, F::eOneMinusSrcAlpha,
          Op::eMax},
         false, false, true},
        {"same, nothing written", Control(SrcAlpha, Max, InvSrcAlpha), Unorm, 0x0, true,
         {true, F::eSrcAlpha, F::eOneMinusSrcAlpha, Op::eMax, F::eSrcAlpha, F::eOneMinusSrcAlpha,
          Op::eMax},
         false, false, false},
        {"same, blend off", Part(SrcColor, Max, DstColor), Unorm, 0xF, true,
         {false, F::eSrcColor, F::eDstColor, Op::eMax, F::eSrcColor, F::eDstColor, Op::eMax},
         false, false, false},
        {"alpha max, alpha not written", Separate(Part(One, Add, Zero), Part(SrcAlpha, Max, DstAlpha)),
         Unorm, 0x7, true,
         {true, F::eOne, F::eZero, Op::eAdd, F::eSrcAlpha, F::eDstAlpha, Op::eMax}, false, false,
         false},
        {"alpha max, alpha written", Separate(Part(One, Add, Zero), Part(SrcColor, Max, DstAlpha)),
         Unorm, 0xF, true,
         {true, F::eOne, F::eZero, Op::eAdd, F::eSrcColor, F::eDstAlpha, Op::eMax}, false, true,
         false},
        {"alpha warning, alpha not written", Separate(Part(One, Add, Zero), Part(SrcAlpha, Max, One)),
         Float, 0x7, true,
         {true, F::eOne, F::eZero, Op::eAdd, F::eSrcAlpha, F::eOne, Op::eMax}, false, false, false},
        {"no shader alpha", Control(SrcAlpha, Add, InvSrcAlpha), Unorm, 0xF, false,
         {true, F::eOne, F::eZero, Op::eAdd, F::eSrcAlpha, F::eOneMinusSrcAlpha, Op::eAdd}, false,
         false, false},
    };
    for (const Case& c : cases) {
        // With a dynamic mask the static state must let all four channels through, but squaring
        // and warnings still follow the mask in the key, so the other expectations do not change.
        for (const bool dynamic_mask : {false, true}) {
            GraphicsPipelineKey key{};
            key.num_color_attachments = 2;
            key.color_formats[1].num_format = c.num_format;
            key.blend_controls[1] = c.control;
            key.write_masks[1] = c.write_mask;
            // Four bits per attachment: 0x7F clears bit 7, the alpha output of attachment 1.
            // Source alpha then counts as one, so the colour factors SrcAlpha and InvSrcAlpha
            // become one and zero, while the alpha factors stay.
            key.cb_shader_mask = c.shader_alpha ? 0xFF : 0x7F;
            key.rop3 = 0xCC;
            const ColorBlendSetup setup = BuildColorBlend(key, dynamic_mask, true);
            ASSERT_EQ(setup.count, 2u);
            const vk::PipelineColorBlendAttachmentState& main = setup.main[1];
            EXPECT_EQ(static_cast<bool>(main.blendEnable), c.main.enable) << c.what;
            EXPECT_EQ(main.srcColorBlendFactor, c.main.src) << c.what;
            EXPECT_EQ(main.dstColorBlendFactor, c.main.dst) << c.what;
            EXPECT_EQ(main.colorBlendOp, c.main.op) << c.what;
            EXPECT_EQ(main.srcAlphaBlendFactor, c.main.alpha_src) << c.what;
            EXPECT_EQ(main.dstAlphaBlendFactor, c.main.alpha_dst) << c.what;
            EXPECT_EQ(main.alphaBlendOp, c.main.alpha_op) << c.what;
            const vk::ColorComponentFlags mask{dynamic_mask ? 0xFu : c.write_mask};
            EXPECT_EQ(main.colorWriteMask, mask) << c.what;
            EXPECT_EQ(setup.color_squaring[1], c.color_squaring) << c.what;
            EXPECT_EQ(setup.alpha_squaring[1], c.alpha_squaring) << c.what;
            EXPECT_EQ(setup.needs_squaring, c.color_squaring || c.alpha_squaring) << c.what;
            EXPECT_EQ(setup.warnings.size(), c.warns ? 1u : 0u) << c.what;

            // The second pass computes 0 * source + factor * destination. The factor is the
            // destination itself where squaring is wanted and one elsewhere, which leaves that
            // channel group unchanged, so colour and alpha can be squared independently.
            const vk::PipelineColorBlendAttachmentState& square = setup.squaring[1];
            EXPECT_TRUE(square.blendEnable);
            EXPECT_EQ(square.srcColorBlendFactor, F::eZero);
            EXPECT_EQ(square.dstColorBlendFactor, c.color_squaring ? F::eDstColor : F::eOne)
                << c.what;
            EXPECT_EQ(square.colorBlendOp, Op::eAdd);
            EXPECT_EQ(square.srcAlphaBlendFactor, F::eZero);
            EXPECT_EQ(square.dstAlphaBlendFactor, c.alpha_squaring ? F::eDstAlpha : F::eOne)
                << c.what;
            EXPECT_EQ(square.alphaBlendOp, Op::eAdd);
            // The second pass must not touch channels the first one was barred from.
            EXPECT_EQ(square.colorWriteMask, mask) << c.what;
            // Attachment 0 is left alone.
            EXPECT_FALSE(setup.main[0].blendEnable);
            EXPECT_FALSE(setup.color_squaring[0] || setup.alpha_squaring[0]);
        }
    }
}

TEST(ColorBlend, WarningCarriesTheRewrittenGuestValues) {
    GraphicsPipelineKey key{};
    key.num_color_attachments = 3;
    key.color_formats[2].num_format = Unorm;
    // Colour MIN with one factor zero is rewritten to add; the alpha MAX has no equivalent.
    key.blend_controls[2] = Separate(Part(SrcColor, Min, Zero), Part(SrcAlpha, Max, InvSrcAlpha));
    key.write_masks[2] = 0xF;
    // Three attachments of four bits each, so every shader output has its alpha and no factor is
    // rewritten for a lack of it.
    key.cb_shader_mask = 0xFFF;
    key.rop3 = 0xCC;
    const ColorBlendSetup setup = BuildColorBlend(key, false, true);
    ASSERT_EQ(setup.warnings.size(), 1u);
    // Slot and number format, then colour source, function and destination as rewritten, then the
    // same three for alpha as the register had them. The values are in guest encoding, not
    // Vulkan's.
    EXPECT_EQ(setup.warnings[0], (ScaledMinMaxWarning{2, Unorm, Zero, Add, Zero, SrcAlpha, Max,
                                                      InvSrcAlpha}));
    EXPECT_FALSE(setup.needs_squaring);
}

TEST(ColorBlend, LogicOpOnlyForAnotherRop3OnADeviceWithIt) {
    struct Case {
        u32 rop3;
        bool supported;
        bool enabled;
        vk::LogicOp op;
    };
    // In a rop3 code the source is 0xCC and the destination 0xAA. So 0xCC is a plain copy that
    // needs no logic op, and 0x66 is 0xCC ^ 0xAA, an xor. Without device support the op stays off
    // whatever the code.
    const Case cases[] = {
        {0xCC, true, false, vk::LogicOp::eCopy},
        {0x66, true, true, vk::LogicOp::eXor},
        {0x00, true, true, vk::LogicOp::eClear},
        {0x66, false, false, vk::LogicOp::eCopy},
    };
    for (const Case& c : cases) {
        GraphicsPipelineKey key{};
        key.rop3 = c.rop3;
        const ColorBlendSetup setup = BuildColorBlend(key, false, c.supported);
        EXPECT_EQ(setup.logic_op_enable, c.enabled) << c.rop3;
        // The op is compared only when enabled, so the op in the two disabled rows is a
        // placeholder.
        if (c.enabled) {
            EXPECT_EQ(setup.logic_op, c.op) << c.rop3;
        }
        // The key names no attachments, and the logic op is still worked out.
        EXPECT_EQ(setup.count, 0u);
    }
}

} // namespace
