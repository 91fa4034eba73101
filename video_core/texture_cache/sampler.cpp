/*
 * Turns guest sampler descriptors into Vulkan samplers and keeps the results in a table.
 * GetSampler gathers what shapes a sampler, including a border colour read from guest memory, and
 * hashes it into a key. A sampler is built when that key is new, through MakeSamplerCreateInfo,
 * which fits the guest values to the device limits. The table and its LRU list are used under
 * sampler_mutex, while the guest read and the hashing happen before the lock is taken.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <array>
#include <bit>

#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/base/memory.h"
#include "gpu/shim/base/settings.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Vulkan applies the magnification filter when the level of detail is 0 or less, so the range must
// reach above 0 for the minification filter to be used. 0.25 still rounds to level 0.
constexpr f32 NoMipMaxLod = 0.25f;

// The result depends on the order of the calls, so SamplerKey must keep its sequence. From h = 0,
// value 1 gives 0x9E3779BA.
u64 Mix(u64 h, u64 value) {
    return h ^ ((h << 12) + (h >> 4) + 0x9E3779B9ull + value);
}

// SamplerKey and GetSampler share this test, so the colour enters the key just when the descriptor
// selects it.
bool HasCustomBorder(const AmdGpu::Sampler& sampler) {
    return sampler.border_color_type() == static_cast<u32>(AmdGpu::BorderColor::Custom);
}

SamplerLimits LimitsOf(const Vulkan::Instance& instance) {
    const auto& limits = instance.GetProperties().limits;
    return {
        .anisotropy = instance.GetFeatures().samplerAnisotropy != VK_FALSE,
        .max_anisotropy = limits.maxSamplerAnisotropy,
        .max_lod_bias = limits.maxSamplerLodBias,
        .custom_border_color = instance.IsCustomBorderColorSupported(),
    };
}

} // Anonymous namespace

u64 SamplerKey(const AmdGpu::Sampler& sampler, const BorderColorValue& border_color, bool compare,
               f32 lod_bias, f32 image_min_lod) {
    // The raw words are hashed, so descriptors that differ in any bit get separate entries, even
    // if their Vulkan descriptions agree.
    u64 h = XXH3_64bits(sampler.words.data(), sizeof(sampler.words));
    h = Mix(h, compare ? 1 : 0);
    h = Mix(h, std::bit_cast<u32>(lod_bias));
    // A zero limit adds nothing to the key. Others go into the upper half, unlike the bias above.
    if (image_min_lod != 0.0f) {
        h = Mix(h, u64{std::bit_cast<u32>(image_min_lod)} << 32);
    }
    // The table may change between two lookups of one S#.
    if (HasCustomBorder(sampler)) {
        h = Mix(h, XXH3_64bits(border_color.data(), sizeof(border_color)));
    }
    return h;
}

// The guest value counts in steps of 1/256. A min_lod of 640 with base level 1 gives 2.5 - 1 =
// 1.5; with base level 3 it gives -0.5, which becomes 0.
f32 ImageMinLod(const AmdGpu::Image& image) {
    const f32 above_base =
        static_cast<f32>(image.min_lod()) / 256.0f - static_cast<f32>(image.base_level());
    return std::max(above_base, 0.0f);
}

vk::SamplerCreateInfo MakeSamplerCreateInfo(const AmdGpu::Sampler& sampler, bool compare,
                                            f32 lod_bias, s32 forced_anisotropy,
                                            const SamplerLimits& limits, f32 image_min_lod) {
    const AmdGpu::MipFilter mip_filter = sampler.GetMipFilter();
    // The forced setting takes effect from 2 upwards, and leaves out compare samplers, a
    // minification filter value of 0 and samplers without mip filtering.
    const bool forced = forced_anisotropy >= 2 && !compare && sampler.xy_min_filter() != 0 &&
                        mip_filter != AmdGpu::MipFilter::None;
    const bool asks = sampler.IsAnisotropic();
    const f32 ratio = asks ? sampler.MaxAniso() : 1.0f;
    const bool enable = (asks || forced) && limits.anisotropy;
    f32 max_anisotropy = 1.0f;
    if (enable) {
        // The larger request wins before the device limit applies: forced 8 over a guest ratio of
        // 4 gives 8, forced 4 under a ratio of 16 gives 16.
        const f32 m = std::max(forced ? static_cast<f32>(forced_anisotropy) : 1.0f, ratio);
        max_anisotropy = m < 1.0f ? 1.0f : std::min(limits.max_anisotropy, m);
    }
    using namespace Vulkan::CorvaneToVK;
    // Vulkan rejects a bias beyond the device limit, hence the clamp after adding the two biases.
    // A guest bias of 128 adds 0.5.
    const f32 bias = std::clamp(lod_bias + static_cast<f32>(sampler.lod_bias()) / 256.0f,
                                -limits.max_lod_bias, limits.max_lod_bias);
    f32 min_lod = std::max(static_cast<f32>(sampler.min_lod()) / 256.0f, image_min_lod);
    // Vulkan requires maxLod to be at least minLod. An image limit of 3 with a sampler maximum of
    // 2 yields 3 for both.
    f32 max_lod = std::max(static_cast<f32>(sampler.max_lod()) / 256.0f, min_lod);
    if (mip_filter == AmdGpu::MipFilter::None) {
        // Only the base level; a range of [0, 0.25] keeps the minification filter's choice.
        min_lod = std::min(min_lod, NoMipMaxLod);
        max_lod = NoMipMaxLod;
    }
    return vk::SamplerCreateInfo{
        .magFilter = Filter(static_cast<AmdGpu::Filter>(sampler.xy_mag_filter())),
        .minFilter = Filter(static_cast<AmdGpu::Filter>(sampler.xy_min_filter())),
        .mipmapMode = MipFilter(mip_filter),
        .addressModeU = ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_x())),
        .addressModeV = ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_y())),
        .addressModeW = ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_z())),
        .mipLodBias = bias,
        .anisotropyEnable = enable,
        .maxAnisotropy = max_anisotropy,
        .compareEnable = compare,
        .compareOp = DepthCompare(static_cast<AmdGpu::DepthCompare>(sampler.depth_compare_func())),
        .minLod = min_lod,
        .maxLod = max_lod,
        .borderColor = BorderColor(static_cast<AmdGpu::BorderColor>(sampler.border_color_type())),
        .unnormalizedCoordinates = false,
    };
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 const BorderColorValue& border_color, bool compare, f32 lod_bias,
                 f32 image_min_lod) {
    const SamplerLimits limits = LimitsOf(instance);
    // This setting is not part of SamplerKey, so a cached sampler keeps the value read at its
    // creation.
    const s32 forced_anisotropy = VelmoraSettings::Get()->loaded_anisotropy.load();
    vk::SamplerCreateInfo info = MakeSamplerCreateInfo(sampler, compare, lod_bias,
                                                       forced_anisotropy, limits, image_min_lod);
    // Declared at this scope because info.pNext may point to it until createSamplerUnique returns.
    vk::SamplerCustomBorderColorCreateInfoEXT custom_border{};
    if (info.borderColor == vk::BorderColor::eFloatCustomEXT) {
        if (limits.custom_border_color) {
            std::copy(border_color.begin(), border_color.end(),
                      custom_border.customBorderColor.float32.begin());
            custom_border.format = vk::Format::eR32G32B32A32Sfloat;
            info.pNext = &custom_border;
        } else {
            LOG_WARNING(Render_Vulkan, "Custom border color is not supported, falling back to black");
            info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
        }
    }
    auto [result, created] = instance.GetDevice().createSamplerUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    handle = std::move(created);
}

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     AmdGpu::BorderColorBuffer border_color_base, bool compare,
                                     f32 lod_bias, f32 image_min_lod) {
    // Stays zero when no colour is read, so the key does not pick up stray bytes.
    BorderColorValue border_color{};
    if (HasCustomBorder(sampler) && instance.IsCustomBorderColorSupported()) {
        // Table entries are four floats, 16 bytes each: index 3 lies 48 bytes past the base.
        const u64 address = border_color_base.Address() + u64{sampler.border_color_ptr()} * 16;
        Core::MemoryManager::Instance()->CopySparseMemory(
            address, reinterpret_cast<u8*>(border_color.data()), sizeof(border_color));
    }
    const u64 key = SamplerKey(sampler, border_color, compare, lod_bias, image_min_lod);
    std::scoped_lock lock{sampler_mutex};
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    // try_emplace builds the Vulkan sampler just when the key is absent; a hit merely moves the
    // entry's LRU stamp.
    auto [it, created] = samplers.try_emplace(key, instance, sampler, border_color, compare,
                                              lod_bias, image_min_lod);
    if (created) {
        it.value().lru_id = sampler_lru.Insert(key, tick);
    } else {
        sampler_lru.Touch(it->second.lru_id, tick);
    }
    return it->second.Handle();
}

} // namespace VideoCore
