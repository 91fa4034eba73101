/*
 * Turns a draw's registers into the colour and depth attachments of a Vulkan rendering, reusing
 * earlier results while nothing relevant has changed. PrepareRenderState comes first: it resolves
 * the registers to images in the shared targets state and marks those images as bound.
 * BeginRendering then either replays the last render state or has BeginRenderingFull build one,
 * choosing between the guest images, scene proxies and upscaler targets. ResetBindings ends the
 * cycle by wiping the binding marks, so it must not run between the other two, which communicate
 * through those marks.
 */
#include "video_core/renderer_vulkan/draw/vk_render_targets.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/velmora_stats.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/draw/vk_pass_diag.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using VideoCore::TextureCache;
using ImageDesc = TextureCache::ImageDesc;
using R = AmdGpu::Regs;

// runtime_disabled_optimizations bits read here.
constexpr u64 TargetMemoOff = u64{1} << 10;
// While this bit is set, BeginRendering rebuilds the state for every draw and keeps last_begin
// invalid.
constexpr u64 BeginMemoOff = u64{1} << 44;
// Setting this bit makes the proxy agreement test in BeginRenderingFull scan all eight colour
// slots; otherwise it stops at the last slot the shader writes.
constexpr u64 AllProxyPositions = u64{1} << 47;

// Registers read here.
constexpr u32 DbDepthView = 0xA002;
constexpr u32 DbHtileDataBase = 0xA005;
constexpr u32 DbStencilClear = 0xA00A;
constexpr u32 DbDepthClear = 0xA00B;
constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 PaClVportXscale = 0xA10F;
constexpr u32 PaClVportYscale = 0xA111;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 PaClVteCntl = 0xA206;
constexpr u32 RectList = 17;

bool Disabled(u64 bit) {
    return (VelmoraRuntime::DisabledOptimizations() & bit) != 0;
}

// The shift needs a bit number below 32.
u32 Bit(u32 value, u32 bit) {
    return (value >> bit) & 1;
}

// The highest set bit of a non-zero colour-output mask, limited to the eight targets.
u32 LastTarget(u32 mask) {
    // Mask 0b101 has bit width 3, so the result is 2. Callers loop from 0 through this index and
    // therefore also visit the gap at 1, which they have to skip by its empty image. A zero mask
    // would wrap around and come out as 7, which is why callers test for it first.
    return std::min<u32>(static_cast<u32>(std::bit_width(mask)) - 1, 7);
}

// Appends one word and moves the cursor on by four bytes. There is no bounds check, so the words a
// key maker writes must fit in the key's byte array.
void PutWord(TargetKey& key, u32& at, u32 word) {
    std::memcpy(key.bytes.data() + at, &word, sizeof(word));
    at += sizeof(word);
}

// Copies consecutive registers straight over the struct, so the struct's fields must keep the
// order and width of the registers that start at DbZInfo.
AmdGpu::DepthBuffer DepthBufferOf(const AmdGpu::Regs& regs) {
    AmdGpu::DepthBuffer buffer;
    std::memcpy(&buffer, &regs.reg_array[R::DbZInfo], sizeof(buffer));
    return buffer;
}

// The register counts in 256-byte units. It is widened before the shift because the result can
// need more than 32 bits: 0x01234567 becomes 0x123456700.
u64 HtileAddress(const AmdGpu::Regs& regs) {
    return u64{regs[DbHtileDataBase]} << 8;
}

// Both a read address and a non-zero value in the low two bits of DbZInfo are needed.
// BeginRenderingFull can attach a depth view and still leave has_depth unset when this is false,
// for instance for a stencil-only surface.
bool HasDepth(const AmdGpu::Regs& regs) {
    return regs[R::DbZReadBase] != 0 && (regs[R::DbZInfo] & 3) != 0;
}

bool HasStencil(const AmdGpu::Regs& regs) {
    return regs[R::DbStencilReadBase] != 0 && Bit(regs[R::DbStencilInfo], 0) != 0;
}

// The texture cache as the target tables use it.
struct TargetCache {
    // A reference, so the adapter must not outlive the cache; PrepareRenderState makes one on the
    // stack for each call.
    TextureCache& cache;

    u64 RegistrationGeneration() const {
        return cache.RegistrationGeneration();
    }
    // An empty id is accepted and ignored, because a remembered lookup may stand for a slot that
    // has no image.
    void TouchImage(ImageId id) {
        if (id) {
            cache.TouchImage(cache.GetImage(id));
        }
    }
};

// The layout the image's current backing is in at the view's first subresource.
vk::ImageLayout CurrentLayout(const VideoCore::Image& image,
                              const VideoCore::SubresourceRange& range) {
    // An image without a backing has no layout to report yet.
    if (image.current_backing == nullptr) {
        return vk::ImageLayout::eUndefined;
    }
    // With no per-subresource states, one state covers the whole image.
    const auto& backing = *image.current_backing;
    if (backing.sub_states.empty()) {
        return backing.state.layout;
    }
    // Subresources are ordered by level and then by layer: level 2, layer 1 of a six-layer image
    // is entry 1 + 2 * 6 = 13. The layer count is raised to at least 1 so that a zero count does
    // not fold all levels onto the same entry. An index past the table falls back to the
    // whole-image state.
    const u32 layers = std::max(image.info.resources.layers, 1u);
    const size_t index = range.base.layer + static_cast<size_t>(range.base.level) * layers;
    return index < backing.sub_states.size() ? backing.sub_states[index].layout
                                             : backing.state.layout;
}

// A CMASK word marks a fast clear when one of its eight tiles has its colour state (the low two
// bits) cleared; all ones is an expanded surface with nothing to clear.
bool CmaskMarksClear(u32 word) {
    // A single cleared tile is enough. 0xFFFFFFFC counts as a clear because the lowest nibble,
    // 0xC, has its low two bits zero, while 0xFFFFFFFF does not.
    for (u32 tile = 0; tile < 8; ++tile) {
        if (((word >> (4 * tile)) & 3) == 0) {
            return true;
        }
    }
    return false;
}

// An HTILE word is one 8x8 tile; a ZMask (the low four bits) of 0 marks it cleared to the clear
// value, 0xF an expanded tile.
bool HtileMarksClear(u32 word) {
    return (word & 0xF) == 0;
}

// Takes the clear mark of one layer from a metadata surface: whether it was set.
bool ConsumeClear(TextureCache& cache, u64 address, u32 layer) {
    // Reads the mark and removes it in one step, so one fast clear is applied by one pass. If the
    // mark stayed, the next pass on the same layer would clear away what this one drew. An address
    // that was never registered counts as not cleared.
    auto& metas = cache.MetaTable();
    const auto it = metas.find(address);
    if (it == metas.end()) {
        return false;
    }
    // The mask has 32 bits, so layer numbers wrap: layer 33 uses the same bit as layer 1.
    const u32 bit = 1u << (layer % 32);
    const bool cleared = (it->second.clear_mask & bit) != 0;
    it.value().clear_mask &= ~bit;
    return cleared;
}

std::string TargetDescription(TextureCache& cache, ImageId id) {
    if (!id) {
        return "-";
    }
    const VideoCore::Image& image = cache.GetImage(id);
    return fmt::format("{:#x} {}x{} {}", image.info.guest_address, image.info.size.width,
                       image.info.size.height, FormatName(image.info.pixel_format));
}

// The returned pointer refers to a per-thread string and stays valid until the next call on the
// same thread. DescribePass formats its census before asking for another name.
const char* LayoutName(vk::ImageLayout layout) {
    static thread_local std::string name;
    name = vk::to_string(layout);
    return name.c_str();
}

} // Anonymous namespace

// The caller owns the result; RenderTargetStateDeleter is the matching release.
RenderTargetState* NewRenderTargetState() {
    return new RenderTargetState;
}

void RenderTargetStateDeleter::operator()(RenderTargetState* state) const {
    delete state;
}

// Serialises what identifies a colour target: a tag, the slot's 15 registers and the extent, 17
// words or 68 bytes in total. Slot 2, for example, starts 30 registers after CbColor0Base. The
// leading 1 keeps colour keys apart from depth keys, which start with 2. Anything the image
// description is built from has to be in the key, or a remembered target would survive a change to
// it.
TargetKey MakeColorTargetKey(const AmdGpu::Regs& regs, u32 index, u32 extent) {
    TargetKey key;
    u32 at = 0;
    PutWord(key, at, 1);
    const u32 first = R::CbColor0Base + index * 15;
    for (u32 reg = first; reg < first + 15; ++reg) {
        PutWord(key, at, regs[reg]);
    }
    PutWord(key, at, extent);
    key.length = at;
    return key;
}

// The depth counterpart has 14 words, 56 bytes. DbDepthControl is included because the view built
// in PrepareRenderState depends on it, and so is the HTILE address, split into its low and high
// halves.
TargetKey MakeDepthTargetKey(const AmdGpu::Regs& regs, u32 extent) {
    TargetKey key;
    u32 at = 0;
    PutWord(key, at, 2);
    for (u32 reg = R::DbZInfo; reg <= R::DbZInfo + 7; ++reg) {
        PutWord(key, at, regs[reg]);
    }
    PutWord(key, at, regs[DbDepthView]);
    PutWord(key, at, regs[R::DbDepthControl]);
    const u64 htile = HtileAddress(regs);
    PutWord(key, at, static_cast<u32>(htile));
    PutWord(key, at, static_cast<u32>(htile >> 32));
    PutWord(key, at, extent);
    key.length = at;
    return key;
}

// Render state dimensions are 16 bits wide, so a larger device limit is capped at 65535 instead of
// being truncated by the cast.
u16 RenderAreaLimit(u32 device_max) {
    return static_cast<u16>(std::min<u32>(device_max, 0xFFFF));
}

u32 TargetMemoIndex(const TargetKey& key) {
    constexpr u64 Prime = 0x100000001b3ull;
    // The key is hashed in 8-byte steps with the length rounded up. A 68-byte colour key takes 9
    // steps and so reads 72 bytes; the 4 bytes after its length take part in the hash, so they
    // must lie inside the array and be the same for equal keys. A 56-byte depth key takes exactly
    // 7.
    const u32 words = (key.length + 7) / 8;
    u64 word = 0;
    std::memcpy(&word, key.bytes.data(), sizeof(word));
    u64 h = (word ^ 0xcbf29ce484222325ull) * Prime;
    for (u32 i = 1; i < words; ++i) {
        std::memcpy(&word, key.bytes.data() + i * 8, sizeof(word));
        h = ((h >> 29) ^ word ^ h) * Prime;
    }
    // The mask replaces a modulo and works only while MemoEntries is a power of two.
    return static_cast<u32>(((h >> 29) ^ h) & (TargetTables::MemoEntries - 1));
}

// Decides whether the last render state may be replayed. A field that MakeBeginSignature fills in
// but that is not compared here would let a draw go on with attachments belonging to different
// state, so both have to be extended together.
bool Rasterizer::BeginSignature::operator==(const BeginSignature& other) const {
    return slots == other.slots && views == other.views && color_mask == other.color_mask &&
           samples == other.samples && target_samples == other.target_samples &&
           motion_output == other.motion_output && scene_redirect == other.scene_redirect &&
           raster_scaling == other.raster_scaling && upscaler == other.upscaler &&
           generation == other.generation && depth_control == other.depth_control &&
           has_depth == other.has_depth && has_stencil == other.has_stencil;
}

// A non-null stage_regs selects the stage_b copy of the extents; otherwise the current values in
// corvane are used. The result goes into both the memo key and the image description, so the two
// agree.
u32 Rasterizer::RecordingColorExtent(u32 index) const {
    return stage_regs != nullptr ? stage_b_color_extents[index] : corvane->color_extents[index];
}

u32 Rasterizer::RecordingDepthExtent() const {
    return stage_regs != nullptr ? stage_b_depth_extent : corvane->depth_extent;
}

// The list is never grown past its reserved capacity. When it is full, the id is dropped and
// overflow is raised for others to see.
void Rasterizer::AddTarget(ImageId id) {
    BindingState& state = *binding;
    if (state.bound_images.size() == state.bound_images.capacity()) {
        state.overflow = true;
        return;
    }
    state.bound_images.push_back(id);
}

// Resolves the registers to images but attaches nothing. It fills color_targets and depth_target,
// which BeginRendering reads later, and it tells the camera motion and upscaler objects what kind
// of pass this draw belongs to.
void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = RecordingRegs();
    RenderTargetState& rt = *targets;
    const u32 color_control = regs[CbColorControl];
    if (Bit(color_control, 3) != 0) {
        LOG_WARNING(Render_Vulkan, "Color buffers require gamma correction");
    }
    const u32 mask = pipeline->GetGraphicsKey().ps_color_mask;
    const bool memo_off = Disabled(TargetMemoOff);
    TargetCache cache{*texture_cache};
    const auto find = [this](ImageDesc& desc) -> ImageId {
        // An unusable description was reported when it was made; address 0 has no image.
        if (desc.info.guest_address == 0 || desc.info.guest_size == 0) {
            return {};
        }
        return texture_cache->FindImage(desc, false);
    };
    // Listing the image in bound_images is what lets ResetBindings take the BoundAsTarget mark off
    // again.
    const auto use = [&](ImageId id) {
        AddTarget(id);
        VideoCore::Image& image = texture_cache->GetImage(id);
        texture_cache->TouchImage(image);
        image.binding_bits |= VideoCore::BoundAsTarget;
    };

    // Slots above the last written one, or all of them when the mask is 0, keep whatever an
    // earlier draw left there. That is why MakeBeginSignature and the attachment loop in
    // BeginRenderingFull bound themselves by the mask.
    if (mask != 0) {
        const u32 last = LastTarget(mask);
        for (u32 i = 0; i <= last; ++i) {
            RenderTargetState::Target& target = rt.color_targets[i];
            const AmdGpu::ColorBuffer& buffer = regs.color_buffers[i];
            // A slot is used only if every condition holds: bits 4 to 6 of the colour control are
            // not all zero, the buffer has an address and a non-zero format field, the target mask
            // enables some channel (bits 8 to 11 for slot 2), and the shader writes the slot.
            // Otherwise the image is emptied, since a leftover one would be attached.
            const bool live = ((color_control >> 4) & 7) != 0 && buffer.base_address != 0 &&
                              ((buffer.info >> 2) & 0x1F) != 0 &&
                              ((regs[CbTargetMask] >> (4 * i)) & 0xF) != 0 && Bit(mask, i) != 0;
            if (!live) {
                target.image = {};
                continue;
            }
            const u32 extent = RecordingColorExtent(i);
            // The description is reset before it is filled, because target.desc persists between
            // draws and would otherwise carry old fields into the new target.
            const auto build = [&](ImageDesc& desc) {
                desc = {};
                desc.info = VideoCore::ImageInfo{buffer, std::bit_cast<AmdGpu::CbDbExtent>(extent)};
                desc.view_info = VideoCore::ImageViewInfo{buffer};
                desc.type = TextureCache::BindingType::RenderTarget;
                desc.flag = true;
            };
            target.image = rt.tables.Lookup(i, MakeColorTargetKey(regs, i, extent), target.desc,
                                            memo_off, cache, build, find);
            if (target.image) {
                use(target.image);
            }
        }
    }

    RenderTargetState::Target& depth = rt.depth_target;
    // Emptied up front, so a draw that needs no depth or stencil attachment does not inherit the
    // previous draw's. The rest of the code takes an empty id to mean that there is no depth
    // attachment.
    depth.image = {};
    if (GetEffectiveDepthStencilState(regs).attachment_needed) {
        const u32 extent = RecordingDepthExtent();
        const auto build = [&](ImageDesc& desc) {
            // SliceMax is the index of the last slice and the image description wants a count: a
            // maximum of 5 gives 6 layers.
            const AmdGpu::DepthView view{regs[DbDepthView]};
            desc = {};
            desc.info = VideoCore::ImageInfo{DepthBufferOf(regs), view.SliceMax() + 1,
                                             HtileAddress(regs),
                                             std::bit_cast<AmdGpu::CbDbExtent>(extent), false};
            desc.view_info = VideoCore::ImageViewInfo{DepthBufferOf(regs), view,
                                                      AmdGpu::DepthControl{
                                                          regs[R::DbDepthControl]}};
            desc.type = TextureCache::BindingType::DepthTarget;
            desc.flag = true;
        };
        depth.image =
            rt.tables.Lookup(TargetTables::DepthPosition, MakeDepthTargetKey(regs, extent),
                             depth.desc, memo_off, cache, build, find);
        if (depth.image) {
            use(depth.image);
        }
    }

    // A pass with depth and at least five colour outputs, such as mask 0x1F, is taken for the
    // G-buffer pass. Its depth image is handed to camera_motion, whose gbuffer_depth_target is
    // compared further down to recognise later draws over the same scene.
    gbuffer_pass = camera_motion && (camera_motion->enabled || camera_motion->debug) &&
                   std::popcount(mask) >= 5 && depth.image;
    if (gbuffer_pass) {
        camera_motion->OnGBufferPass(depth.image);
    }

    if (!temporal_upscaler || !temporal_upscaler->enabled) {
        return;
    }
    const ImageId color0 = mask != 0 ? rt.color_targets[0].image : ImageId{};
    if (color0) {
        temporal_upscaler->OnColorTarget(color0);
        // Tested again because OnColorTarget runs in between and the flag may no longer be set.
        if (!temporal_upscaler->enabled) {
            return;
        }
    }
    // What remains is a draw with one or two colour outputs, the first of them live, over the
    // depth image of the G-buffer pass. The test that follows also asks for a half-float first
    // target of the same size as that depth image before it is reported as scene colour.
    if (!depth.image || depth.image != camera_motion->gbuffer_depth_target || !color0 ||
        std::popcount(mask) > 2) {
        return;
    }
    VideoCore::Image& color_image = texture_cache->GetImage(color0);
    VideoCore::Image& depth_image = texture_cache->GetImage(depth.image);
    texture_cache->TouchImage(color_image);
    texture_cache->TouchImage(depth_image);
    if (color_image.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        color_image.info.size.width != depth_image.info.size.width ||
        color_image.info.size.height != depth_image.info.size.height) {
        return;
    }
    temporal_upscaler->OnSceneColor(color0);
    const u32 indices = regs[R::VgtNumIndices];
    const u32 instances = regs[R::VgtNumInstances];
    // Draw size separates the two reports. A blended draw without depth writes counts as scene
    // content when it has more than 6 indices or more than one instance, so 6 indices with 10
    // instances qualify. A single instance of at most 6 indices, such as one full-screen quad, is
    // reported as a composite instead, blended or not. A large opaque draw is neither.
    if (Bit(regs[R::CbBlend0Control], 30) != 0 && Bit(regs.color_buffers[0].info, 16) == 0 &&
        Bit(regs[R::DbDepthControl], 2) == 0 && (indices > 6 || instances > 1)) {
        temporal_upscaler->OnBlendedSceneDraw();
    } else if (indices <= 6 && instances < 2) {
        temporal_upscaler->OnSceneComposite();
    }
}

// Closes the binding cycle of a draw or dispatch. Binding marks are set back to zero so that the
// next one does not mistake these images for its own textures or targets. An image listed twice
// does no harm, as clearing its marks again changes nothing.
void Rasterizer::ResetBindings(bool compute) {
    BindingState& state = *binding;
    for (const ImageId id : state.bound_images) {
        if (!id) {
            continue;
        }
        VideoCore::Image& image = texture_cache->GetImage(id);
        texture_cache->TouchImage(image);
        image.binding_bits = 0;
    }
    const auto stage = compute ? vk::PipelineStageFlagBits2::eComputeShader
                               : vk::PipelineStageFlagBits2::eAllGraphics;
    // Lives to the end of the function, so the buffer accesses recorded in the loop below fall
    // within one batch. Shader writes are added only for bindings flagged as written; the others
    // stay plain reads.
    const Runtime::AccessBatch batch{*runtime};
    for (const BindingState::BufferBinding& bound : state.buffer_bindings) {
        vk::AccessFlags2 access = vk::AccessFlagBits2::eShaderRead;
        if (bound.written) {
            access |= vk::AccessFlagBits2::eShaderWrite;
        }
        runtime->AccessBuffer(bound.buffer, bound.offset, bound.size, stage, access);
    }
    state.bound_images.clear();
    state.buffer_bindings.clear();
    barriers_pending = false;
}

// Collects the inputs that BeginRenderingFull's result depends on and that can be compared
// cheaply. Binding marks on the images are left out, so BeginRendering has to check those
// separately.
Rasterizer::BeginSignature Rasterizer::MakeBeginSignature(const GraphicsPipeline* pipeline) const {
    const AmdGpu::Regs& regs = RecordingRegs();
    const RenderTargetState& rt = *targets;
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    BeginSignature signature;
    const u32 mask = key.ps_color_mask;
    if (mask != 0) {
        const u32 last = LastTarget(mask);
        for (u32 i = 0; i <= last; ++i) {
            const RenderTargetState::Target& target = rt.color_targets[i];
            signature.slots[i] = target.image.index;
            // The view is copied only for a live image. An empty slot still holds an old
            // description, and including it would make equal states look different.
            if (target.image) {
                signature.views[i] = target.desc.view_info;
            }
            signature.target_samples[i] = key.color_samples[i];
        }
    }
    signature.slots[TargetTables::DepthPosition] = rt.depth_target.image.index;
    if (rt.depth_target.image) {
        signature.views[TargetTables::DepthPosition] = rt.depth_target.desc.view_info;
    }
    signature.color_mask = mask;
    signature.samples = key.num_samples;
    signature.motion_output = key.motion_vector_output != 0;
    signature.scene_redirect = scene_redirect;
    if (temporal_upscaler) {
        const TemporalUpscaler& upscaler = *temporal_upscaler;
        signature.raster_scaling = upscaler.RasterScaling();
        // Packs the upscaler's state into one comparable number. The three flags take the low bits
        // with weights 1, 2 and 4, so composing after a run in this frame gives 5; the target
        // indices are shifted above them.
        signature.upscaler = (u64{upscaler.ui_depth_target.index} << 36) |
                             (u64{upscaler.ui_target.index} << 8) |
                             (u64{upscaler.ui_composing} + 2 * u64{upscaler.ui_composed_latch} +
                              4 * u64{upscaler.ran_this_frame});
    }
    // Any change in the cache's registrations alters this number and so forces a full rebuild,
    // even when the registers are identical.
    signature.generation = texture_cache->RegistrationGeneration();
    signature.depth_control = regs[R::DbDepthControl];
    signature.has_depth = HasDepth(regs);
    signature.has_stencil = HasStencil(regs);
    return signature;
}

// Called with the address and word of a fill. Addresses not in the metadata table are ignored. For
// a known surface the word decides the mark for all layers at once: a CMASK fill of 0 sets every
// bit, and a fill of 0xFFFFFFFF clears them. Surfaces of other types are always marked.
void Rasterizer::NoteCmaskFill(VAddr address, u32 value) {
    auto& metas = texture_cache->MetaTable();
    const auto it = metas.find(address);
    if (it == metas.end()) {
        return;
    }
    bool marks = true;
    if (it->second.type == TextureCache::MetaType::CMask) {
        marks = CmaskMarksClear(value);
    } else if (it->second.type == TextureCache::MetaType::HTile) {
        marks = HtileMarksClear(value);
    }
    it.value().clear_mask = marks ? ~0u : 0u;
    // A memoised render state would let the next draws pass the clear by.
    targets->last_begin.valid = false;
}

void Rasterizer::NoteColorMeta(const AmdGpu::ColorBuffer& buffer) {
    const VAddr address = buffer.CmaskAddress();
    if (!buffer.FastClearEnabled() || address == 0) {
        return;
    }
    // An existing entry is left alone. Its mask may already have been consumed for some layers,
    // and rebuilding it from memory would bring those clears back.
    auto& metas = texture_cache->MetaTable();
    if (metas.contains(address)) {
        return;
    }
    // Bytes only the GPU holds, or none at all, leave the surface marked cleared.
    u32 word = 0;
    // Guest memory is read only where it is mapped and not newer on the GPU. After a failed load
    // the word is set back to 0, since the load may have written part of it, and 0 then counts as
    // cleared.
    if (IsMapped(address, sizeof(word)) &&
        !buffer_cache->IsRegionGpuModified(address, sizeof(word)) &&
        !AmdGpu::GuestLoad(address, &word, sizeof(word))) {
        word = 0;
    }
    metas.try_emplace(address, TextureCache::MetaDataInfo{TextureCache::MetaType::CMask,
                                                          CmaskMarksClear(word) ? ~0u : 0u});
}

// Wraps BeginRenderingFull with a memo of one entry, the last render state. Besides the returned
// state, a draw depends on feedback_loop, render_scale and push_data.scene_size, so a hit has to
// restore those as well.
RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    RenderTargetState& rt = *targets;
    const bool usable =
        !Disabled(BeginMemoOff) &&
        FrameCapture::state.load(std::memory_order_relaxed) == FrameCapture::Idle;
    // Fires when 262143 draws have been counted since the last report. The counters are zeroed
    // afterwards, so each report covers its own interval.
    if (VelmoraStats::enabled && (rt.memo_hits + rt.memo_misses) % 262144 == 262143) {
        std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu "
                    "misses\n",
                    static_cast<unsigned long long>(rt.memo_hits),
                    static_cast<unsigned long long>(rt.memo_misses),
                    static_cast<unsigned long long>(texture_set_stats[0]),
                    static_cast<unsigned long long>(texture_set_stats[1]));
        std::printf("  texture set misses: other key %llu, generation %llu, image check %llu, "
                    "other %llu\n",
                    static_cast<unsigned long long>(texture_set_stats[2]),
                    static_cast<unsigned long long>(texture_set_stats[3]),
                    static_cast<unsigned long long>(texture_set_stats[4]),
                    static_cast<unsigned long long>(texture_set_stats[5]));
        std::printf("  scene proxies sampled directly: %llu bindings\n",
                    static_cast<unsigned long long>(scene_proxy_samples));
        std::fflush(stdout);
        rt.memo_hits = 0;
        rt.memo_misses = 0;
        texture_set_stats.fill(0);
        scene_proxy_samples = 0;
    }
    // With the memo switched off or a frame capture under way, every draw takes the full path,
    // where captured passes get described. The entry is dropped as well, so a state from before
    // this period is not replayed after it.
    if (!usable) {
        rt.last_begin.valid = false;
        return BeginRenderingFull(pipeline);
    }

    const BeginSignature signature = MakeBeginSignature(pipeline);
    // Looks for marks the signature does not carry. A target that this draw also samples needs a
    // feedback-loop layout, and one marked NeedsRebind needs a new lookup; either rules out a
    // replay. Empty slots hold ~0u and are skipped.
    const auto targets_unbound = [&] {
        for (const u32 slot : signature.slots) {
            if (slot == ~0u) {
                continue;
            }
            VideoCore::Image& image = texture_cache->GetImage(ImageId{slot});
            texture_cache->TouchImage(image);
            if ((image.binding_bits & (VideoCore::BoundAsTexture | VideoCore::NeedsRebind)) != 0) {
                return false;
            }
        }
        return true;
    };
    const u32 render_control = RecordingRegs()[R::DbRenderControl];
    // A replay needs a rendering that is still open with exactly the remembered state. Draws with
    // either of DB_RENDER_CONTROL's low two bits set always take the full path. The image check
    // stands last because it visits every target, so it runs only once the cheaper comparisons
    // have passed.
    if (rt.last_begin.valid && scheduler->IsRendering() &&
        scheduler->GetRenderState() == rt.last_begin.state && (render_control & 3) == 0 &&
        signature == rt.last_begin.signature && targets_unbound()) {
        ++rt.memo_hits;
        feedback_loop = false;
        binding->push_data.scene_size = rt.last_begin.scene_size;
        render_scale = rt.last_begin.render_scale;
        return rt.last_begin.state;
    }

    ++rt.memo_misses;
    rt.last_begin.valid = false;
    const RenderState state = BeginRenderingFull(pipeline);
    bool clears = state.clear_depth || state.clear_stencil;
    for (u32 i = 0; i < std::min<u32>(state.num_colors, 8); ++i) {
        clears |= state.colors[i].clear != 0;
    }
    if (clears && scheduler->IsRendering()) {
        // The open rendering may already be this very state; the clear needs a new one.
        scheduler->EndRendering();
    }
    // Neither kind of state may be remembered. Replaying a clearing state would ask for the clear
    // again, and a replay sets feedback_loop to false, which would be wrong for a draw that
    // samples its own target.
    if (feedback_loop || clears) {
        return state;
    }
    rt.last_begin.valid = true;
    // Built anew instead of reusing the signature from above, because the full path may have
    // rebound targets or turned on scene_redirect. The earlier signature would describe the inputs
    // as they were before, and the next identical draw would miss.
    rt.last_begin.signature = MakeBeginSignature(pipeline);
    rt.last_begin.state = state;
    rt.last_begin.scene_size = binding->push_data.scene_size;
    rt.last_begin.render_scale = render_scale;
    return state;
}

// Builds the state in stages: decide whether the pass runs on reduced proxies, attach the colours,
// attach depth, then settle render area and scale. Later stages override earlier ones, so the
// order matters: upscaler redirection replaces the attachment views, and a reduced pass has the
// last word on area and scale.
RenderState Rasterizer::BeginRenderingFull(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = RecordingRegs();
    RenderTargetState& rt = *targets;
    BindingState& binding_state = *binding;
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    const u32 mask = key.ps_color_mask;
    const bool captured =
        FrameCapture::state.load(std::memory_order_relaxed) != FrameCapture::Idle;
    const auto image_of = [this](ImageId id) -> VideoCore::Image& {
        return texture_cache->GetImage(id);
    };
    const auto touch = [this](VideoCore::Image& image) { texture_cache->TouchImage(image); };

    feedback_loop = false;

    // Scene pass and render-resolution proxies.
    if (std::popcount(mask & 0x7F) >= 5 && rt.depth_target.image) {
        VideoCore::Image& depth_image = image_of(rt.depth_target.image);
        touch(depth_image);
        if (scene_targets && scene_targets->EligibleScene(depth_image)) {
            scene_redirect = true;
        }
    }
    const bool raster_scaling = temporal_upscaler && temporal_upscaler->RasterScaling();
    // This is the starting assumption; the agreement checks below can only turn it off.
    // Multisampled pipelines never run reduced.
    bool reduced = scene_redirect && raster_scaling && key.num_samples == 1;
    const bool scene_diag = scene_debug && scene_redirect;
    std::string scene_text;
    if (scene_diag) {
        const Shader::Info* vs = pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
        const Shader::Info* ps = pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)];
        scene_text = fmt::format("pass vs {:08x} ps {:08x} mrt {:#x} samples {} raster_scaling {}:",
                                 vs != nullptr ? vs->pgm_hash : 0,
                                 ps != nullptr && mask != 0 ? ps->pgm_hash : 0, mask,
                                 key.num_samples, raster_scaling);
    }
    vk::Extent2D proxy_size{};
    bool proxy_recorded = false;
    // All attachments of a reduced pass must have proxies of one size. The first accepted size is
    // recorded and each further one compared with it: 1280x720 followed by 640x360 ends the
    // reduction for the whole pass. Nothing sets the flag back to true afterwards.
    const auto agree = [&](bool agrees, vk::Extent2D size) {
        if (!agrees || (proxy_recorded && size != proxy_size)) {
            reduced = false;
            return;
        }
        if (!proxy_recorded) {
            proxy_recorded = true;
            proxy_size = size;
        }
    };
    if (scene_targets) {
        const u32 positions =
            Disabled(AllProxyPositions) ? 8 : (mask != 0 ? LastTarget(mask) + 1 : 0);
        for (u32 i = 0; i < positions; ++i) {
            const RenderTargetState::Target& target = rt.color_targets[i];
            if (!target.image) {
                continue;
            }
            VideoCore::Image& image = image_of(target.image);
            touch(image);
            const auto& view = target.desc.view_info;
            const bool eligible = scene_targets->Eligible(image);
            const bool bound = (image.binding_bits & VideoCore::BoundAsTexture) != 0;
            const bool rebind = (image.binding_bits & VideoCore::NeedsRebind) != 0;
            // A colour target that the draw also samples, that is waiting for a rebind, or that is
            // viewed from a layer other than 0 keeps the pass at full resolution. The proxy size
            // is taken at the viewed mip level.
            agree(eligible && !bound && !rebind && view.range.base.layer == 0,
                  scene_targets->ProxySize(image, view.range.base.level));
            if (scene_diag) {
                scene_text += fmt::format(" [{} {}x{} eligible {} bound {} rebind {} level {} "
                                          "layer {}]",
                                          FormatName(image.info.pixel_format),
                                          image.info.size.width, image.info.size.height,
                                          eligible, bound, rebind, view.range.base.level,
                                          view.range.base.layer);
            }
        }
        if (rt.depth_target.image) {
            VideoCore::Image& image = image_of(rt.depth_target.image);
            touch(image);
            const bool eligible = scene_targets->Eligible(image);
            agree(eligible, eligible ? scene_targets->ProxySize(image, 0) : vk::Extent2D{});
            if (scene_diag) {
                scene_text += fmt::format(" depth [{} {}x{} eligible {}]",
                                          FormatName(image.info.pixel_format),
                                          image.info.size.width, image.info.size.height,
                                          eligible);
            }
        }
        if (scene_diag) {
            std::printf("Scene pass: reduced %d %s\n", reduced ? 1 : 0, scene_text.c_str());
        }
    }
    const u32 scene_width = scene_targets ? scene_targets->raster_size.width : 0;
    const u32 scene_height = scene_targets ? scene_targets->raster_size.height : 0;
    // Width goes in the low 16 bits and height in the high 16: 1280x720 becomes 0x02D00500. Zero
    // says that the pass is not reduced.
    binding_state.push_data.scene_size = reduced ? (scene_width | (scene_height << 16)) : 0;
    if (VelmoraStats::enabled) {
        VelmoraStats::reduced_draws.fetch_add(reduced ? 1 : 0, std::memory_order_relaxed);
        VelmoraStats::scene_draws.fetch_add(scene_redirect ? 1 : 0, std::memory_order_relaxed);
    }

    RenderState state;
    const auto& limits = instance->GetProperties().limits;
    state.width = RenderAreaLimit(limits.maxFramebufferWidth);
    state.height = RenderAreaLimit(limits.maxFramebufferHeight);
    // 0xFFFF means that no attachment has set a layer count yet. The first attachment brings it
    // down through shrink, and a pass with none ends up with 1 further below.
    state.layers = 0xFFFF;
    state.num_colors = mask != 0 ? static_cast<u16>(LastTarget(mask) + 1) : 0;

    // The render area must fit inside every attachment, so it only gets smaller: a 1920x1080 and a
    // 960x540 target together leave 960x540.
    const auto shrink = [&state](u32 width, u32 height, u32 layers) {
        state.width = static_cast<u16>(std::min<u32>(state.width, width));
        state.height = static_cast<u16>(std::min<u32>(state.height, height));
        state.layers = static_cast<u16>(std::min<u32>(state.layers, layers));
    };
    // Drops the remembered lookup for this slot before searching again, since it would keep
    // returning the image that is to be replaced. The new image is added to the bound list so that
    // ResetBindings covers it too. A description without an address leaves the slot empty, which
    // callers must check.
    const auto rebind = [&](RenderTargetState::Target& target, u32 position) {
        rt.tables.Invalidate(position);
        target.image = target.desc.info.guest_address != 0
                           ? texture_cache->FindImage(target.desc, false)
                           : ImageId{};
        if (target.image) {
            AddTarget(target.image);
            touch(image_of(target.image));
        }
    };

    TemporalUpscaler::Target upscale_target{};
    bool color_redirected = false;
    vk::ImageView undo_view{};
    u32 undo_layout = 0;
    u32 source_width = 0;
    u32 source_height = 0;
    for (u32 i = 0; i < state.num_colors; ++i) {
        RenderTargetState::Target& target = rt.color_targets[i];
        if (!target.image) {
            continue;
        }
        touch(image_of(target.image));
        if ((image_of(target.image).binding_bits & VideoCore::NeedsRebind) != 0) {
            rebind(target, i);
            if (!target.image) {
                continue;
            }
        }
        // Taken after the rebind, because target.image may now name a different image.
        VideoCore::Image* image = &image_of(target.image);
        texture_cache->UpdateImage(target.image);
        runtime->SetBackingSamples(image, key.color_samples[i], true);
        const AmdGpu::ColorBuffer& buffer = regs.color_buffers[i];
        // Must come before ConsumeClear. It registers a CMASK surface seen for the first time, and
        // without that entry a clear already present in memory would be missed.
        NoteColorMeta(buffer);
        const VideoCore::ImageView& view =
            texture_cache->FindRenderTarget(target.image, target.desc);
        const bool cleared =
            buffer.FastClearEnabled() &&
            ConsumeClear(*texture_cache, buffer.CmaskAddress(), view.info.range.base.layer);

        // A reduced pass renders into the proxy, so the guest image is not moved to an attachment
        // layout.
        if (!reduced) {
            if ((image->binding_bits & VideoCore::BoundAsTexture) == 0) {
                barriers_pending |= runtime->Transit(
                    image, vk::ImageLayout::eColorAttachmentOptimal,
                    vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                    vk::AccessFlagBits2::eColorAttachmentRead |
                        vk::AccessFlagBits2::eColorAttachmentWrite,
                    view.info.range);
            } else {
                // Sampled by the same draw: one layout for both uses. A target that is also
                // bound as storage cannot use the feedback-loop layout.
                const bool storage = (image->binding_bits & VideoCore::ForceGeneral) != 0;
                if (storage) {
                    static bool logged = false;
                    if (!logged) {
                        logged = true;
                        LOG_WARNING(Render_Vulkan,
                                    "Having image both as storage and render target is "
                                    "unsupported");
                    }
                }
                runtime->FlushBarriers();
                // The feedback-loop layout is used when the device supports it and the image is
                // not also bound as storage; everything else shares the general layout.
                const vk::ImageLayout layout =
                    !storage && instance->IsAttachmentFeedbackLoopSupported()
                        ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                        : vk::ImageLayout::eGeneral;
                barriers_pending |= runtime->Transit(
                    image, layout, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                    vk::AccessFlagBits2::eColorAttachmentRead |
                        vk::AccessFlagBits2::eColorAttachmentWrite);
                feedback_loop = true;
            }
        }

        const u32 level = view.info.range.base.level;
        // The area follows the viewed mip level: 1920 wide at level 2 gives 480. The lower bound
        // of 1 covers the smallest levels, where 3 >> 2 would give 0.
        shrink(std::max(image->info.size.width >> level, 1u),
               std::max(image->info.size.height >> level, 1u), view.info.range.extent.layers);
        RenderState::Color& color = state.colors[i];
        color.image_view = view.image_view;
        // Read after the transition above, so it reports the layout the image will have while it
        // is rendered to.
        color.layout = static_cast<u32>(CurrentLayout(*image, view.info.range));
        if (cleared) {
            color.clear_value = CorvaneToVK::ColorBufferClearValue(buffer);
            color.clear = 1;
        }
        if (reduced) {
            const SceneTargets::Binding proxy =
                scene_targets->Attachment(target.image, target.desc.view_info);
            color.image_view = proxy.view;
            color.layout = static_cast<u32>(proxy.layout);
        }
        image->role_bits |= VideoCore::UsedAsRenderTarget;
        // Only slot 0 can go to the upscaler. The view and layout it replaces are kept, because
        // the decision is provisional until depth has been handled, and the source size is needed
        // later for the scale.
        if (i == 0 && temporal_upscaler && temporal_upscaler->enabled) {
            color_redirected =
                temporal_upscaler->RedirectColor(target.image, view.info, upscale_target);
            if (color_redirected) {
                source_width = image->info.size.width;
                source_height = image->info.size.height;
                undo_view = color.image_view;
                undo_layout = color.layout;
                color.image_view = upscale_target.view;
                color.layout = static_cast<u32>(vk::ImageLayout::eGeneral);
            }
        }
    }

    bool depth_redirected = false;
    RenderTargetState::Target& depth = rt.depth_target;
    vk::ImageLayout depth_layout = vk::ImageLayout::eUndefined;
    bool depth_cleared = false;
    bool stencil_cleared = false;
    if (depth.image) {
        touch(image_of(depth.image));
        if ((image_of(depth.image).binding_bits & VideoCore::NeedsRebind) != 0) {
            rebind(depth, TargetTables::DepthPosition);
        }
    }
    // A draw that only tests depth keeps the depth target's attachment layout and view, so the
    // rendering its writing neighbours opened goes on; the read-only ones are for a draw that also
    // samples the image.
    ImageDesc depth_desc{};
    if (depth.image) {
        depth_desc = depth.desc;
        // For depth views is_storage serves as the writable flag: it is read back below as write
        // and picks the layout.
        if ((image_of(depth.image).binding_bits & VideoCore::BoundAsTexture) == 0) {
            depth_desc.view_info.is_storage = true;
        }
    }
    if (depth.image) {
        const VideoCore::ImageView& view = texture_cache->FindDepthTarget(depth.image, depth_desc);
        VideoCore::Image* image = &image_of(depth.image);
        touch(*image);
        const u32 depth_control = regs[R::DbDepthControl];
        // DB_RENDER_CONTROL's clears are drawn by the draw itself (its dynamic state), over
        // what it covers; only an HTILE fast clear clears the whole target.
        depth_cleared =
            ConsumeClear(*texture_cache, HtileAddress(regs), view.info.range.base.layer);
        ASSERT(view.info.range.extent.levels == 1 &&
               (image->binding_bits & VideoCore::NeedsRebind) == 0);
        const bool write = view.info.is_storage;
        // Without stencil, only the writable flag matters. With stencil, a writable view gets the
        // combined attachment layout in either case. A read-only view depends on the stencil test
        // bit: off, both aspects are read-only; on, depth stays read-only while stencil remains an
        // attachment.
        if (!image->info.props.has_stencil) {
            depth_layout = write ? vk::ImageLayout::eDepthAttachmentOptimal
                                 : vk::ImageLayout::eDepthReadOnlyOptimal;
        } else if (Bit(depth_control, 0) == 0) {
            depth_layout = write ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                                 : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        } else {
            depth_layout = write ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                                 : vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal;
        }
        if (!reduced) {
            barriers_pending |= runtime->Transit(
                image, depth_layout,
                vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                    vk::PipelineStageFlagBits2::eLateFragmentTests,
                vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                    vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                view.info.range);
        }
        shrink(image->info.size.width, image->info.size.height, view.info.range.extent.layers);
        state.depth_stencil_view = view.image_view;
        state.depth_stencil_layout = static_cast<u32>(CurrentLayout(*image, view.info.range));
        if (HasDepth(regs)) {
            state.has_depth = true;
            state.clear_depth = depth_cleared;
            if (depth_cleared) {
                // The register holds the bits of a float and is reinterpreted, not converted:
                // 0x3F800000 is 1.0.
                state.depth_stencil_clear.depthStencil.depth =
                    std::bit_cast<f32>(regs[DbDepthClear]);
            }
        }
        if (HasStencil(regs)) {
            state.has_stencil = true;
            state.clear_stencil = stencil_cleared;
            if (stencil_cleared) {
                state.depth_stencil_clear.depthStencil.stencil = regs[DbStencilClear];
            }
        }
        if (reduced) {
            const SceneTargets::Binding proxy =
                scene_targets->Attachment(depth.image, depth.desc.view_info);
            state.depth_stencil_view = proxy.view;
            state.depth_stencil_layout = static_cast<u32>(proxy.layout);
        }
        image->role_bits |= VideoCore::UsedAsDepthTarget;
        if (temporal_upscaler && temporal_upscaler->enabled) {
            TemporalUpscaler::Target depth_target{};
            depth_redirected = temporal_upscaler->RedirectDepth(depth.image, depth_target);
            if (depth_redirected) {
                source_width = image->info.size.width;
                source_height = image->info.size.height;
                state.depth_stencil_view = depth_target.view;
                state.depth_stencil_layout = static_cast<u32>(vk::ImageLayout::eGeneral);
                // Replaces the colour's target description, so when both attachments are
                // redirected the area and scale below are taken from the depth one.
                upscale_target = depth_target;
            }
        }
    }

    render_scale = {1.0f, 1.0f};
    if (color_redirected || depth_redirected) {
        u32 attached = 0;
        for (u32 i = 0; i < state.num_colors; ++i) {
            attached += state.colors[i].image_view ? 1 : 0;
        }
        // Redirection is all or nothing, since mixing upscaler targets with guest images would
        // give attachments of different sizes. Every attachment present must have been redirected,
        // and there may be one colour at most. With two colours attached the count is 2, and the
        // redirection of slot 0 is undone below.
        const bool redirected = (attached == 0 || color_redirected) &&
                                (!depth.image || depth_redirected) && attached < 2;
        if (redirected) {
            state.width = static_cast<u16>(upscale_target.width);
            state.height = static_cast<u16>(upscale_target.height);
            const f32 target_width = static_cast<f32>(upscale_target.width);
            const f32 target_height = static_cast<f32>(upscale_target.height);
            // A viewport scale is half the extent, so 960 spans 1920. The absolute value lets a
            // flipped axis, such as -540 for 1080, match as well, and half a pixel of difference
            // is tolerated.
            const auto spans = [&regs](u32 scale_register, f32 size) {
                const f32 scale = std::bit_cast<f32>(regs[scale_register]);
                return std::abs(std::abs(2.0f * scale) - size) < 0.5f;
            };
            const bool full_hd_viewport =
                spans(PaClVportXscale, 1920.0f) && spans(PaClVportYscale, 1080.0f);
            const bool screen_space =
                (Bit(regs[R::PaClClipCntl], 16) != 0 || regs[R::VgtPrimitiveType] == RectList) &&
                Bit(regs[PaClVteCntl], 0) == 0 && Bit(regs[PaClVteCntl], 2) == 0;
            // UI draws laid out for 1920x1080 are scaled from that fixed size whatever the size of
            // the image they replace: a 3840x2160 target gives a scale of 2 on both axes. Other
            // draws scale from their source image, whose size is raised to at least 1 to avoid
            // dividing by zero.
            if (upscale_target.ui_pass && (full_hd_viewport || screen_space)) {
                render_scale = {target_width / 1920.0f, target_height / 1080.0f};
            } else {
                render_scale = {target_width / static_cast<f32>(std::max(source_width, 1u)),
                                target_height / static_cast<f32>(std::max(source_height, 1u))};
            }
        } else {
            // The message is printed for the first eight such passes at most, so a case that
            // recurs every frame does not flood the output.
            static u32 warned = 0;
            if (warned < 8) {
                ++warned;
                const std::string color_text =
                    TargetDescription(*texture_cache, state.num_colors != 0
                                                          ? rt.color_targets[0].image
                                                          : ImageId{});
                const std::string depth_text = TargetDescription(*texture_cache, depth.image);
                std::printf("Upscaler: pass not redirected (color %s: %s, depth %s: %s, %u "
                            "targets)\n",
                            color_redirected ? "yes" : "no", color_text.c_str(),
                            depth_redirected ? "yes" : "no", depth_text.c_str(),
                            static_cast<u32>(state.num_colors));
                std::fflush(stdout);
            }
            // Puts the guest attachments back. Width and height still hold the values gathered by
            // shrink, and render_scale is still 1, so nothing else has to be restored.
            if (color_redirected) {
                state.colors[0].image_view = undo_view;
                state.colors[0].layout = undo_layout;
            }
            if (depth_redirected) {
                // Uses the same adjusted description as the first lookup. With depth.desc the
                // writable flag could differ, and the view would no longer fit the layout chosen
                // above.
                const VideoCore::ImageView& view =
                    texture_cache->FindDepthTarget(depth.image, depth_desc);
                state.depth_stencil_view = view.image_view;
                state.depth_stencil_layout =
                    static_cast<u32>(CurrentLayout(image_of(depth.image), view.info.range));
            }
        }
    }
    if (state.layers == 0xFFFF) {
        state.layers = 1;
    }
    // Overrides whatever the upscaler branch chose. The area is the agreed proxy size, which may
    // belong to a smaller mip level, or the whole scene size when nothing is attached. The scale
    // always relates the scene size to 1920x1080, so 1280x720 gives about 0.667 on both axes.
    if (reduced) {
        if (proxy_recorded) {
            state.width = static_cast<u16>(proxy_size.width);
            state.height = static_cast<u16>(proxy_size.height);
        } else {
            state.width = static_cast<u16>(scene_width);
            state.height = static_cast<u16>(scene_height);
        }
        render_scale = {static_cast<f32>(scene_width) / 1920.0f,
                        static_cast<f32>(scene_height) / 1080.0f};
    }

    if (captured) {
        DescribePass(pipeline, state, depth_layout, depth_cleared, stencil_cleared, reduced,
                     color_redirected, depth_redirected);
    }
    // Runs after the area is settled, because the attachment is requested in exactly the size of
    // the pass.
    if (key.motion_vector_output != 0 && object_motion) {
        object_motion->Attach(state, state.width, state.height);
    }
    return state;
}

// Reports a finished render state to the frame capture. It only reads the targets and replaces the
// list of images to dump; the state itself is passed as const and is not changed.
void Rasterizer::DescribePass(const GraphicsPipeline* pipeline, const RenderState& state,
                              vk::ImageLayout depth_layout, bool depth_cleared,
                              bool stencil_cleared, bool reduced, bool color_redirected,
                              bool depth_redirected) {
    const AmdGpu::Regs& regs = RecordingRegs();
    RenderTargetState& rt = *targets;
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    const bool no_msaa = AmdGpu::no_msaa;
    // Slots without an image keep a null info and a default view, so the arrays stay indexed by
    // colour slot. The pointers lead into images owned by the cache and are handed to BeginPass
    // below.
    std::array<const VideoCore::ImageInfo*, 8> infos{};
    std::array<FrameCapture::ColorView, 8> views{};
    PassCensus::State census;
    for (u32 i = 0; i < state.num_colors; ++i) {
        const RenderTargetState::Target& target = rt.color_targets[i];
        if (!target.image) {
            continue;
        }
        const AmdGpu::ColorBuffer& buffer = regs.color_buffers[i];
        infos[i] = &texture_cache->GetImage(target.image).info;
        u64 address = buffer.Address();
        // For this tiling the low byte of the view register is part of the address and is merged
        // in.
        if (buffer.IsLinearGeneral()) {
            address |= buffer.view & 0xFF;
        }
        const auto& range = target.desc.view_info.range;
        views[i] = {address, range.base.level, range.base.layer};
        census.color_samples.push_back(static_cast<u8>(no_msaa ? 1 : buffer.NumFragments()));
    }
    const VideoCore::ImageInfo* depth_info = nullptr;
    const u32 depth_control = regs[R::DbDepthControl];
    // The register field is a power of two: a value of 2 stands for 4 samples. With no_msaa set,
    // one sample is reported whatever the registers say.
    census.depth_samples = static_cast<u8>(no_msaa ? 1 : 1u << ((regs[R::DbZInfo] >> 2) & 3));
    census.stencil_test = static_cast<u8>(Bit(depth_control, 0));
    if (rt.depth_target.image) {
        const VideoCore::Image& image = texture_cache->GetImage(rt.depth_target.image);
        depth_info = &image.info;
        census.stencil_write =
            depth_layout == vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal ? 1 : 0;
        census.stencil_clear = stencil_cleared ? 1 : 0;
        census.depth_clear = depth_cleared ? 1 : 0;
        census.depth_layout = LayoutName(depth_layout);
        census.depth_width = image.info.size.width;
        census.depth_height = image.info.size.height;
    }
    census.raster_samples = key.num_samples;
    // With no colour targets this is true and front() is not evaluated, so a depth-only pass
    // counts as uniform.
    const bool colors_equal =
        std::ranges::all_of(census.color_samples,
                            [&](u8 samples) { return samples == census.color_samples.front(); });
    const bool depth_equal = !rt.depth_target.image || census.color_samples.empty() ||
                             census.depth_samples == census.color_samples.front();
    const bool amd = instance->IsAmdMixedAttachmentSamplesSupported();
    const bool nv = instance->IsNvFramebufferMixedSamplesSupported();
    // 0 means that all attachments have the same sample count. Colours that differ among
    // themselves need the AMD feature; colours that agree but differ from depth can use either the
    // AMD or the NVIDIA one. Mode 1 names AMD, 2 NVIDIA, and 3 means that neither covers the case.
    // With NVIDIA support alone, colours of 4 with a depth of 8 give 2, while colours of 1 and 4
    // give 3.
    if (colors_equal && depth_equal) {
        census.sample_mode = 0;
    } else if ((!colors_equal && !amd) || (colors_equal && !amd && !nv)) {
        census.sample_mode = 3;
    } else {
        census.sample_mode = amd ? 1 : 2;
    }
    const u32 input_addr = regs[R::SpiPsInputAddr];
    census.sample_shading = static_cast<u8>((Bit(input_addr, 0) | Bit(input_addr, 4)) != 0);
    census.feedback = feedback_loop ? 1 : 0;
    census.area_width = state.width;
    census.area_height = state.height;

    const u32 scene_width = scene_targets ? scene_targets->raster_size.width : 0;
    const u32 scene_height = scene_targets ? scene_targets->raster_size.height : 0;
    std::string text = fmt::format(
        "started={} reduced={} scene={}x{} out={}x{} scale=({:.3f},{:.3f}) redir=c{}/d{} fb={}",
        scene_redirect, reduced, scene_width, scene_height, state.width, state.height,
        render_scale[0], render_scale[1], color_redirected, depth_redirected, feedback_loop);
    if (state.num_colors != 0 && rt.color_targets[0].image) {
        const auto& range = rt.color_targets[0].desc.view_info.range;
        // The subresource is added only when it is not the plain case of level 0, layer 0 and a
        // single layer, which keeps ordinary lines short.
        if (range.base.level != 0 || range.base.layer != 0 || range.extent.layers >= 2) {
            text += fmt::format(" cb0[m{} l{}+{}]", range.base.level, range.base.layer,
                                range.extent.layers);
        }
    }
    FrameCapture::BeginPass(infos.data(), state.num_colors, depth_info, PassCensus::Format(census),
                            std::move(text), views.data());
    // The list is replaced for each pass, so it holds the colour images of the latest described
    // pass; depth is not included.
    rt.pass_diag.pass_dump_images.clear();
    for (u32 i = 0; i < state.num_colors; ++i) {
        if (rt.color_targets[i].image) {
            rt.pass_diag.pass_dump_images.push_back(rt.color_targets[i].image);
        }
    }
}

} // namespace Vulkan
