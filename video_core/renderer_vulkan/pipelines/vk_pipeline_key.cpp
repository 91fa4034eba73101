/*
 * Hashes, stores and validates pipeline keys, and derives from guest registers which depth,
 * stencil and sample state a draw really needs. Graphics keys are hashed and written as raw bytes,
 * so unnamed bits and padding count as much as the named fields. Reading one back therefore goes
 * through FindBadKeyField, which refuses stray bits and values without a Vulkan counterpart before
 * the key replaces the current one. The register helpers are independent of that path and work
 * only on their arguments, apart from a flag that limits a log message to one appearance.
 */
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/logging/log.h"
#include "common/serdes.h"

#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"

namespace Vulkan {

namespace {

constexpr bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// The count must stay below 32, or the shift is undefined. Field(0x70, 4, 3) gives 7.
constexpr u32 Field(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}

template <std::size_t N>
bool AllZero(const std::array<u8, N>& bytes) {
    for (const u8 byte : bytes) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

// The bits of an entry, a byte or a word that no field names.
constexpr u64 ColorEntryUnnamed = 0xFF00'0000'00FE'0000ull;
// These masks mirror the bit-field declarations: 0xF0 leaves the low four bits to named fields. A
// new field has to be taken out of its mask, or keys that use it are refused on load.
constexpr u8 DepthByteUnnamed = 0xF0;
constexpr u16 RasterWordUnnamed = 0xFC00;

// Copying the bytes reads a bit-field structure as an integer without breaking the aliasing rules;
// the assertion catches a structure that changes size.
template <typename T, typename U>
U RawOf(const T& value) {
    static_assert(sizeof(T) == sizeof(U));
    U raw;
    std::memcpy(&raw, &value, sizeof(raw));
    return raw;
}

} // namespace

// Covers every byte of the object, so two keys with equal fields but different padding would hash
// differently.
u64 GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(*this));
}

void GraphicsPipelineKey::Serialize(Serialization::Writer& writer) const {
    writer.Write(*this);
}

// Reads into a local key, so a short read or a bad field leaves this object as it was.
bool GraphicsPipelineKey::Deserialize(Serialization::Reader& reader) {
    GraphicsPipelineKey key;
    if (!reader.Read(key)) {
        return false;
    }
    if (const auto bad = FindBadKeyField(key)) {
        return reader.Fail(fmt::format("key field {}", *bad));
    }
    *this = key;
    return true;
}

void ComputePipelineKey::Serialize(Serialization::Writer& writer) const {
    writer.Write(value);
}

bool ComputePipelineKey::Deserialize(Serialization::Reader& reader) {
    return reader.Read(value);
}

// Reduces the registers to what affects the draw, so that an enabled test without consequences
// does not demand an attachment. Depth counts as present only with a nonzero address and format,
// stencil only with a nonzero address and its format bit.
EffectiveDepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs) {
    using R = AmdGpu::Regs;
    const u32 z_info = regs[R::DbZInfo];
    const bool has_depth = regs[R::DbZReadBase] != 0 && Field(z_info, 0, 2) != 0;
    const bool has_stencil = regs[R::DbStencilReadBase] != 0 && Bit(regs[R::DbStencilInfo], 0);

    const u32 depth_control = regs[R::DbDepthControl];
    const bool depth_test = Bit(depth_control, 1) && has_depth;
    bool depth_write = false;
    bool depth_matters = false;
    if (depth_test) {
        const u32 zfunc = Field(depth_control, 4, 3);
        depth_write = Bit(depth_control, 2);
        // With bits 30 and 31 clear, function 7 does not matter and the others do. Setting bit 31
        // makes function 7 matter as well, while function 0 with bit 30 set does not.
        depth_matters = (zfunc != 7 && !Bit(depth_control, 30)) ||
                        (Bit(depth_control, 31) && zfunc != 0);
    }

    bool stencil_effect = false;
    if (Bit(depth_control, 0) && has_stencil) {
        const bool backface = Bit(depth_control, 7);
        // The back face has its own function only when the backface bit is set; otherwise its
        // field is ignored, whatever it holds.
        const bool func_matters =
            Field(depth_control, 8, 3) != 7 || (backface && Field(depth_control, 20, 3) != 7);
        const u32 control = regs[R::DbStencilControl];
        // A face writes only if both its write mask and its operation bits are nonzero. The front
        // operations are the low 12 bits of the control word and the back ones the next 12.
        const bool front_writes =
            Field(regs[R::DbStencilRefMask], 16, 8) != 0 && Field(control, 0, 12) != 0;
        const bool back_writes =
            Field(regs[R::DbStencilRefMaskBf], 16, 8) != 0 && Field(control, 12, 12) != 0;
        stencil_effect = front_writes || func_matters || (backface && back_writes);
    }

    const u32 override_bits = regs[R::DbRenderOverride];
    const bool forced_z = has_depth && Bit(override_bits, 29) &&
                          (Bit(override_bits, 27) || Bit(regs[R::DbRenderControl], 4) ||
                           Field(override_bits, 19, 2) != 0);
    const bool forced_stencil = has_stencil && Bit(override_bits, 30) && Bit(override_bits, 28);
    const bool bounds = has_depth && Bit(depth_control, 3);

    // A clear draw writes DB_DEPTH_CLEAR and DB_STENCIL_CLEAR where it covers, whatever its
    // compare functions and stencil ops.
    const u32 render_control = regs[R::DbRenderControl];
    const bool depth_clear = Bit(render_control, 0) && depth_test && depth_write;
    const bool stencil_clear = Bit(render_control, 1) && has_stencil;

    // The depth clear is not listed because it already implies depth_write. With function 7, no
    // depth write and no other effect, the result is false and the depth test is switched off too;
    // if stencil needs the attachment, the test stays on.
    const bool needed = depth_matters || depth_write || forced_z || forced_stencil ||
                        stencil_effect || bounds || stencil_clear;
    return EffectiveDepthStencilState{
        .attachment_needed = needed,
        .depth_test = depth_test && needed,
        .depth_write = depth_write,
        .depth_bounds = bounds && needed,
        .stencil_test = stencil_effect || stencil_clear,
        .depth_clear = depth_clear,
        .stencil_clear = stencil_clear,
    };
}

// Keeps the fragment count where the device can rasterize with more samples than the color target
// has. For 2 fragments and a coverage of 8, a needed 8-sample depth target gives 2 with either
// extension. Without depth only the NV path gives 2, and with a 4-sample depth target the result
// is 8.
u32 ColorTargetSamples(u32 fragments, u32 coverage, MixedSamples mixed, bool depth_needed,
                       u32 depth_samples, vk::SampleCountFlags supported) {
    if (fragments >= coverage) {
        return fragments;
    }
    // NV rasterizes with the depth target's count, AMD with the largest attachment's.
    const bool depth_covers = depth_needed && depth_samples == coverage;
    if ((mixed.nv_framebuffer && (!depth_needed || depth_covers)) ||
        (mixed.amd_attachment && depth_covers)) {
        return fragments;
    }
    static std::atomic<bool> logged{false};
    // The exchange lets one thread through, so the message appears once per process and not on
    // each draw.
    if (!logged.exchange(true)) {
        const u32 drawn = static_cast<u32>(CorvaneToVK::NumSamples(coverage, supported));
        LOG_ERROR(Render_Vulkan, "{}", EqaaDrawnText(coverage, fragments, drawn));
    }
    return coverage;
}

std::string EqaaDrawnText(u32 coverage, u32 fragments, u32 drawn_samples) {
    return fmt::format("{}x EQAA with {} fragment{} is not supported by this device: drawn with "
                       "{} sample{}",
                       coverage, fragments, fragments == 1 ? "" : "s", drawn_samples,
                       drawn_samples == 1 ? "" : "s");
}

// Returns the name of the first bad field, or nothing for a usable key. Array checks go over every
// slot, including those past num_color_attachments, because unused slots are hashed too.
std::optional<std::string> FindBadKeyField(const GraphicsPipelineKey& key) {
    if (key.patch_control_points > 32) {
        return "patch_control_points";
    }
    if (key.num_color_attachments > 8) {
        return "num_color_attachments";
    }
    for (u32 i = 0; i < key.color_formats.size(); ++i) {
        const ColorTargetFormat& entry = key.color_formats[i];
        if ((RawOf<ColorTargetFormat, u64>(entry) & ColorEntryUnnamed) != 0) {
            return fmt::format("color_formats[{}] padding", i);
        }
        const auto data_format = static_cast<AmdGpu::DataFormat>(entry.data_format);
        const auto num_format = static_cast<AmdGpu::NumberFormat>(entry.num_format);
        // An invalid data format marks an empty slot and passes with any number format.
        if (data_format != AmdGpu::DataFormat::FormatInvalid &&
            CorvaneToVK::TrySurfaceFormat(data_format, num_format) == vk::Format::eUndefined) {
            return fmt::format("color_formats[{}]", i);
        }
    }
    for (u32 i = 0; i < key.blend_controls.size(); ++i) {
        const u32 control = key.blend_controls[i];
        // The four factors are 5 bits wide and start at bits 0, 8, 16 and 24; the two functions
        // are 3 bits wide and start at bits 5 and 21.
        const bool factors = CorvaneToVK::IsKnownBlendFactor(Field(control, 0, 5)) &&
                             CorvaneToVK::IsKnownBlendFactor(Field(control, 8, 5)) &&
                             CorvaneToVK::IsKnownBlendFactor(Field(control, 16, 5)) &&
                             CorvaneToVK::IsKnownBlendFactor(Field(control, 24, 5));
        const bool funcs = CorvaneToVK::IsKnownBlendFunc(Field(control, 5, 3)) &&
                           CorvaneToVK::IsKnownBlendFunc(Field(control, 21, 3));
        if (!factors || !funcs) {
            return fmt::format("blend_controls[{}]", i);
        }
    }
    // ROP3 codes with a Vulkan logic op: both nibbles equal, and XOR's 0x5A.
    if (key.rop3 != 0x5A && (key.rop3 > 0xFF || (key.rop3 >> 4) != (key.rop3 & 0xF))) {
        return "rop3";
    }
    for (u32 i = 0; i < key.write_masks.size(); ++i) {
        if (key.write_masks[i] > 0xF) {
            return fmt::format("write_masks[{}]", i);
        }
    }
    if (!AllZero(key.pad0)) {
        return "pad0";
    }
    if ((RawOf<DepthByte, u8>(key.depth) & DepthByteUnnamed) != 0) {
        return "depth padding";
    }
    // Depth and stencil formats are checked as a pair, since Vulkan combines them in one format.
    if (!CorvaneToVK::TryDepthFormat(
            static_cast<AmdGpu::DepthBuffer::ZFormat>(key.depth.z_format),
            static_cast<AmdGpu::DepthBuffer::StencilFormat>(key.depth.stencil_format))) {
        return "z_format";
    }
    if (!AllZero(key.pad1)) {
        return "pad1";
    }
    if ((RawOf<RasterWord, u16>(key.raster) & RasterWordUnnamed) != 0) {
        return "raster padding";
    }
    if (!CorvaneToVK::TryPrimitiveType(static_cast<AmdGpu::PrimitiveType>(key.raster.prim_type))) {
        return "prim_type";
    }
    if (key.raster.polygon_mode > static_cast<u32>(AmdGpu::PolygonMode::Fill)) {
        return "polygon_mode";
    }
    // Bits for samples that do not exist are refused: with 4 samples, 0x10 >> 4 leaves 1. The cap
    // of 16 keeps the shift defined when a damaged key holds a huge sample count.
    if ((u32{key.sample_mask_off} >> std::min<u32>(key.num_samples, 16)) != 0) {
        return "sample_mask_off";
    }
    if (key.alpha_to_coverage > 1) {
        return "alpha_to_coverage";
    }
    if (!AllZero(key.pad2)) {
        return "pad2";
    }
    return std::nullopt;
}

} // namespace Vulkan
