/*
 * Translates the guest's packed blend controls into Vulkan attachment states for a main pipeline
 * and an optional squaring one. For each attachment, PartAt unpacks the colour and alpha parts,
 * RewriteMinMax makes them exact where it can and classifies the rest, and BuildColorBlend turns
 * the outcome into states, squaring flags and warnings.
 */
#include "video_core/renderer_vulkan/pipelines/vk_color_blend.h"

#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace Vulkan {

namespace {

constexpr u32 FactorZero = 0;
constexpr u32 FactorOne = 1;
constexpr u32 FactorSrcColor = 2;
constexpr u32 FactorSrcAlpha = 4;
constexpr u32 FactorDstAlpha = 6;
constexpr u32 FactorDstColor = 8;
constexpr u32 FuncAdd = 0;
constexpr u32 FuncMin = 2;
constexpr u32 FuncMax = 3;
constexpr u32 NumFormatUnorm = 0;
constexpr u32 NumFormatSrgb = 9;
constexpr u32 RopCopy = 0xCC;

struct BlendPart {
    u32 src;
    u32 func;
    u32 dst;
};

// A part is 13 bits wide: source factor in bits 0 to 4, function in 5 to 7, destination factor in
// 8 to 12, counted from shift.
BlendPart PartAt(u32 control, u32 shift) {
    return {(control >> shift) & 0x1F, (control >> (shift + 5)) & 0x7, (control >> (shift + 8)) & 0x1F};
}

enum class MinMax { Exact, Square, Warn };

// Rewrites a MIN/MAX part into an exact Vulkan blend where one exists.
MinMax RewriteMinMax(BlendPart& part, u32 num_format, bool alpha) {
    if (part.func != FuncMin && part.func != FuncMax) {
        return MinMax::Exact;
    }
    // Factors of one change nothing, so ignoring them gives the same result.
    if (part.src == FactorOne && part.dst == FactorOne) {
        return MinMax::Exact;
    }
    // The rewrites below rely on values that are not negative, which unorm and sRGB targets
    // guarantee.
    if (num_format != NumFormatUnorm && num_format != NumFormatSrgb) {
        return MinMax::Warn;
    }
    // In the alpha part a colour factor means the alpha component, so both spellings count as a
    // square there.
    const bool squares =
        alpha ? (part.src == FactorSrcAlpha || part.src == FactorSrcColor) &&
                    (part.dst == FactorDstAlpha || part.dst == FactorDstColor)
              : part.src == FactorSrcColor && part.dst == FactorDstColor;
    if (squares) {
        // For non-negative values max(s*s, d*d) equals max(s, d) squared. With s 0.5 and d 0.25
        // the plain MAX stores 0.5, and squaring that gives the guest's 0.25.
        return MinMax::Square;
    }
    // One zero factor is enough to make the part expressible as an ADD; with none, the scaling is
    // lost.
    if (part.src != FactorZero && part.dst != FactorZero) {
        return MinMax::Warn;
    }
    // max(s * a, 0) is s * a on a target that holds no negatives; min(s * a, 0) is 0.
    if (part.func == FuncMin) {
        part.src = FactorZero;
        part.dst = FactorZero;
    }
    // MAX with source alpha and zero becomes s * a + d * 0; MIN has both factors zeroed above and
    // yields 0.
    part.func = FuncAdd;
    return MinMax::Exact;
}

vk::BlendFactor Factor(u32 value) {
    return CorvaneToVK::BlendFactor(static_cast<AmdGpu::BlendControl::BlendFactor>(value));
}

vk::BlendOp Op(u32 value) {
    return CorvaneToVK::BlendOp(static_cast<AmdGpu::BlendControl::BlendFunc>(value));
}

// Without a shader alpha the source alpha reads as one.
vk::BlendFactor WithoutSourceAlpha(vk::BlendFactor factor) {
    if (factor == vk::BlendFactor::eSrcAlpha) {
        return vk::BlendFactor::eOne;
    }
    if (factor == vk::BlendFactor::eOneMinusSrcAlpha) {
        return vk::BlendFactor::eZero;
    }
    return factor;
}

} // namespace

ColorBlendSetup BuildColorBlend(const GraphicsPipelineKey& key, bool dynamic_write_mask,
                                bool logic_op_supported) {
    ColorBlendSetup setup{};
    setup.count = std::min<u32>(key.num_color_attachments, 8);
    constexpr vk::ColorComponentFlags AllChannels{0xF};
    for (u32 i = 0; i < setup.count; ++i) {
        const u32 control = key.blend_controls[i];
        const u32 num_format = key.color_formats[i].num_format;
        const u32 mask = key.write_masks[i];
        const bool enabled = (control >> 30) & 1;
        const bool separate_alpha = (control >> 29) & 1;
        BlendPart color = PartAt(control, 0);
        // Without separate alpha the colour part at bit 0 serves both; otherwise alpha has its own
        // part at bit 16.
        BlendPart alpha = PartAt(control, separate_alpha ? 16 : 0);
        const MinMax color_case = RewriteMinMax(color, num_format, false);
        const MinMax alpha_case = RewriteMinMax(alpha, num_format, true);

        const bool writes_color = (mask & 0x7) != 0;
        const bool writes_alpha = (mask & 0x8) != 0;
        // An inexact part matters only if blending is on and its channels are written, so other
        // cases stay silent.
        if (enabled && ((color_case == MinMax::Warn && writes_color) ||
                        (alpha_case == MinMax::Warn && writes_alpha))) {
            setup.warnings.push_back({i, num_format, color.src, color.func, color.dst, alpha.src,
                                      alpha.func, alpha.dst});
        }
        // The classification ignores the enable bit and the mask, so both are applied here;
        // otherwise a disabled blend would request a second pipeline.
        setup.color_squaring[i] = color_case == MinMax::Square && enabled && writes_color;
        setup.alpha_squaring[i] = alpha_case == MinMax::Square && enabled && writes_alpha;
        setup.needs_squaring |= setup.color_squaring[i] || setup.alpha_squaring[i];

        const vk::ColorComponentFlags write_mask =
            dynamic_write_mask ? AllChannels : vk::ColorComponentFlags{mask};
        vk::PipelineColorBlendAttachmentState& main = setup.main[i];
        main = {
            .blendEnable = enabled,
            .srcColorBlendFactor = Factor(color.src),
            .dstColorBlendFactor = Factor(color.dst),
            .colorBlendOp = Op(color.func),
            .srcAlphaBlendFactor = Factor(alpha.src),
            .dstAlphaBlendFactor = Factor(alpha.dst),
            .alphaBlendOp = Op(alpha.func),
            .colorWriteMask = write_mask,
        };
        // The shader mask has four bits per attachment with alpha on top, so attachment 1 tests
        // bit 7. Only the colour factors are replaced.
        if (((key.cb_shader_mask >> (4 * i + 3)) & 1) == 0) {
            main.srcColorBlendFactor = WithoutSourceAlpha(main.srcColorBlendFactor);
            main.dstColorBlendFactor = WithoutSourceAlpha(main.dstColorBlendFactor);
        }
        // Each channel becomes its own square or stays as it is.
        setup.squaring[i] = {
            .blendEnable = true,
            .srcColorBlendFactor = vk::BlendFactor::eZero,
            .dstColorBlendFactor =
                setup.color_squaring[i] ? vk::BlendFactor::eDstColor : vk::BlendFactor::eOne,
            .colorBlendOp = vk::BlendOp::eAdd,
            .srcAlphaBlendFactor = vk::BlendFactor::eZero,
            .dstAlphaBlendFactor =
                setup.alpha_squaring[i] ? vk::BlendFactor::eDstAlpha : vk::BlendFactor::eOne,
            .alphaBlendOp = vk::BlendOp::eAdd,
            .colorWriteMask = write_mask,
        };
    }
    // A copy operation is the same as no logic op, and leaving it off matters because Vulkan
    // disables blending while a logic op is enabled.
    setup.logic_op_enable = logic_op_supported && key.rop3 != RopCopy;
    setup.logic_op = setup.logic_op_enable
                         ? CorvaneToVK::LogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(key.rop3))
                         : vk::LogicOp::eCopy;
    return setup;
}

} // namespace Vulkan
