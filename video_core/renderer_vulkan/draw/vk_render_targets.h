#pragma once

// The rasterizer's render targets: the register keys a target is looked up by, the two memo
// levels in front of the texture cache's lookup, the rendering-begin memo and the per-pass
// diagnostics state.

#include <array>
#include <cstring>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/amdgpu/guest/regs.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// A target's registers as little-endian u32 words, zero-padded to 256 bytes.
struct TargetKey {
    static constexpr u32 ColorLength = 68;
    static constexpr u32 DepthLength = 56;

    std::array<u8, 256> bytes{};
    u32 length = 0;

    bool operator==(const TargetKey& other) const {
        return length == other.length && std::memcmp(bytes.data(), other.bytes.data(), length) == 0;
    }
};

// extent: the packet's extent on the recording thread, else the command processor's.
TargetKey MakeColorTargetKey(const AmdGpu::Regs& regs, u32 index, u32 extent);
TargetKey MakeDepthTargetKey(const AmdGpu::Regs& regs, u32 extent);
// The target_memo entry a key belongs to.
u32 TargetMemoIndex(const TargetKey& key);
// The render area before the targets shrink it: the device's framebuffer limit, held in 16 bits.
u16 RenderAreaLimit(u32 device_max);

// The last lookup at one target position; generation all ones: invalid.
struct TargetSlot {
    TargetKey key{};
    u64 generation = ~u64{0};
    VideoCore::ImageId image{};

    bool Matches(const TargetKey& other, u64 current_generation) const {
        return generation == current_generation && key == other;
    }
};

struct TargetMemoEntry : TargetSlot {
    VideoCore::TextureCache::ImageDesc desc{};
};

// Positions 0-7 are the colour targets, 8 the depth target.
struct TargetTables {
    static constexpr u32 DepthPosition = 8;
    static constexpr u32 MemoEntries = 64;

    std::array<TargetSlot, 9> target_slots{};
    std::array<TargetMemoEntry, MemoEntries> target_memo{};

    // The image of the key at position: from its slot, else from the memo, else from find
    // (called as find(desc) after build(desc) made the description). A lookup during which the
    // cache's registry generation moved is not remembered. Cache: RegistrationGeneration() and
    // TouchImage(ImageId).
    template <typename Cache, typename Build, typename Find>
    VideoCore::ImageId Lookup(u32 position, const TargetKey& key,
                              VideoCore::TextureCache::ImageDesc& desc, bool memo_off,
                              Cache& cache, Build&& build, Find&& find) {
        TargetSlot& slot = target_slots[position];
        const u64 generation = cache.RegistrationGeneration();
        if (!memo_off && slot.Matches(key, generation)) {
            cache.TouchImage(slot.image);
            return slot.image;
        }
        TargetMemoEntry& entry = target_memo[TargetMemoIndex(key)];
        if (!memo_off && entry.Matches(key, generation)) {
            desc = entry.desc;
            cache.TouchImage(entry.image);
            slot = entry;
            return entry.image;
        }
        build(desc);
        const VideoCore::ImageId image = find(desc);
        if (cache.RegistrationGeneration() == generation) {
            entry.key = key;
            entry.generation = generation;
            entry.image = image;
            entry.desc = desc;
            slot = entry;
        } else {
            slot.generation = ~u64{0};
        }
        return image;
    }

    void Invalidate(u32 position) {
        target_slots[position].generation = ~u64{0};
    }
};

// What beginning rendering depends on besides the open rendering: equal signatures give equal
// render states.
struct Rasterizer::BeginSignature {
    std::array<u32, 9> slots;
    std::array<VideoCore::ImageViewInfo, 9> views{};
    u32 color_mask = 0;
    u32 samples = 0;
    std::array<u8, 8> target_samples{};
    bool motion_output = false;
    bool scene_redirect = false;
    bool raster_scaling = false;
    u64 upscaler = 0;
    u64 generation = 0;
    u32 depth_control = 0;
    bool has_depth = false;
    bool has_stencil = false;

    BeginSignature() {
        slots.fill(~0u);
    }
    bool operator==(const BeginSignature& other) const;
};

// The rasterizer's render-target state, on the recording thread.
struct RenderTargetState {
    struct Target {
        VideoCore::ImageId image{};
        VideoCore::TextureCache::ImageDesc desc{};
    };
    struct LastBegin {
        bool valid = false;
        Rasterizer::BeginSignature signature{};
        RenderState state{};
        u32 scene_size = 0;
        std::array<f32, 2> render_scale{1.0f, 1.0f};
    };
    struct PassDiag {
        std::array<u64, 8> pass_signature{};
        boost::container::static_vector<VideoCore::ImageId, 8> pass_dump_images;
        u32 pass_dump_index = 0;
    };

    std::array<Target, 8> color_targets{};
    Target depth_target{};
    TargetTables tables{};
    LastBegin last_begin{};
    u64 memo_hits = 0;
    u64 memo_misses = 0;
    PassDiag pass_diag{};
};

} // namespace Vulkan
