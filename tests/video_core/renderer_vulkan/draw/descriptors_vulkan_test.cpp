#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "draw_fixture.h"
#include "draw_programs.h"
#include "runtime/core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/draw/vk_constant_ring.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"
#include "video_core/texture_cache/image_view.h"

namespace DrawTest {
namespace {

constexpr u64 TextureSetsOff = u64{1} << 45;

// The descriptor writes of every draw, one line per write.
using Writes = std::vector<std::vector<std::string>>;

struct Recording {
    std::string config;
    Writes writes;
    std::vector<u8> frame;
};

// The first configuration that ran: every other one must match it.
std::optional<Recording>& Reference() {
    static std::optional<Recording> reference;
    return reference;
}

// Draws with a constant buffer, a texture and a sampler, through the draw pipe or not (the first
// parameter), with draw preparation workers (the second), the texture-bind helper (the third)
// and re-issued texture sets (the fourth).
class DescriptorWrites : public TargetFixture,
                         public testing::WithParamInterface<std::tuple<bool, u32, bool, bool>> {
protected:
    static constexpr u64 SecondTextureOffset = TextureOffset + 0x10000;
    static constexpr u64 ConstantsOffset = 0xA00000;
    static constexpr u64 LargeConstantsOffset = 0xA10000;
    static constexpr u32 LargeConstantsBytes = 0x8000; // beyond what the pipe copies per packet

    void SetUp() override {
        const auto [pipe, workers, helper, sets] = GetParam();
        if (PipeRun()) {
            GTEST_SKIP() << "the run without VELMORA_DRAW_PIPE covers every configuration";
        }
        draw_pipe = pipe;
        if (!sets) {
            runtime_disabled_optimizations |= TextureSetsOff;
        }
        SetUpPrepared(workers, helper);
        if (HasFatalFailure()) {
            return;
        }
        ps_texture_constant =
            Place(::FindFixture(k_draw_programs, "ps_texture_constant"), 0x64726177C5000010ull);
        const Picture first = Picture::Pattern(16, 16);
        Picture second = Picture::Pattern(32, 32);
        for (u32& texel : second.texels) {
            texel ^= 0x00FF00FFu;
        }
        Store(base + TextureOffset, first.Bytes());
        Store(base + SecondTextureOffset, second.Bytes());
        const f32 constants[4] = {0.25f, 0.0f, 0.5f, 0.0f};
        std::memcpy(reinterpret_cast<void*>(base + ConstantsOffset), constants, sizeof(constants));
        std::vector<f32> large(LargeConstantsBytes / 4, 0.0f);
        large[1] = 0.375f;
        Store(base + LargeConstantsOffset,
              {reinterpret_cast<const u8*>(large.data()), LargeConstantsBytes});

        BindingState().write_observer = &DescriptorWrites::Observe;
        BindingState().write_observer_context = this;
    }

    void TearDown() override {
        if (rasterizer) {
            BindingState().write_observer = nullptr;
            TargetFixture::TearDown();
        }
        runtime_disabled_optimizations &= ~TextureSetsOff;
    }

    Vulkan::BindingState& BindingState() {
        return rasterizer->GetBindingState();
    }

    static void Store(VAddr address, std::span<const u8> bytes) {
        std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    }

    // ps_texture_constant over the 16 x 16 pixels at (x, y): the texture of width x height at
    // texture_offset through a point (or bilinear) sampler, plus constants of `bytes` bytes.
    void SetTexturedDraw(u64 texture_offset, u32 width, u32 height, bool bilinear,
                         u64 constants_offset, u32 bytes, u32 x, u32 y) {
        std::array<u32, 16> user_data{};
        const std::array<u32, 8> tsharp = Tsharp(base + texture_offset, width, height);
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
        user_data[10] = bilinear ? (1u << 20 | 1u << 22) : 0;
        const VAddr constants = base + constants_offset;
        user_data[12] = static_cast<u32>(constants);
        user_data[13] = static_cast<u32>(constants >> 32 & 0xFFFF);
        user_data[14] = bytes;
        user_data[15] = 0xFAC | 7u << 12 | 14u << 15;
        SetPixelProgram(ps_texture_constant, user_data);
        SetVertices(TexturedQuad(x, y, x + 16, y + 16, Width, Height));
    }

    // On the recording thread, before the writes are issued.
    static void Observe(void* context, const Vulkan::Pipeline&,
                        std::span<const vk::WriteDescriptorSet> writes,
                        const Shader::PushData& push) {
        auto& self = *static_cast<DescriptorWrites*>(context);
        std::vector<std::string>& lines = self.writes.emplace_back();
        u32 buffer_slot = 0;
        for (const vk::WriteDescriptorSet& write : writes) {
            std::string line = fmt::format("binding {} {}:", write.dstBinding,
                                           vk::to_string(write.descriptorType));
            for (u32 i = 0; i < write.descriptorCount; ++i) {
                line += ' ';
                if (write.pBufferInfo != nullptr) {
                    line += self.BufferIdentity(write.pBufferInfo[i],
                                                push.buf_offsets[buffer_slot++]);
                } else if (write.descriptorType == vk::DescriptorType::eSampler) {
                    line += self.SamplerIdentity(write.pImageInfo[i].sampler);
                } else if (write.pImageInfo != nullptr) {
                    line += self.ImageIdentity(write.pImageInfo[i]);
                }
            }
            lines.push_back(std::move(line));
        }
    }

    // Guest memory by its place and size; bytes copied for the draw by their size only (the
    // draw pipe copies into its constant ring what the buffer cache streams otherwise).
    std::string BufferIdentity(const vk::DescriptorBufferInfo& info, u32 adjust) {
        if (!info.buffer) {
            return "null";
        }
        const Vulkan::ConstantRing* ring = rasterizer->GetConstantRing();
        const bool from_ring = ring != nullptr && info.buffer == ring->GetBuffer().Handle();
        ring_copies += from_ring;
        if (from_ring || info.buffer == buffers->GetStreamBuffer().Handle()) {
            return fmt::format("copy of {} bytes", info.range);
        }
        const u64 arena_size = buffers->ArenaSize();
        for (u64 index = base / arena_size; index <= (base + kLength - 1) / arena_size; ++index) {
            const VideoCore::Buffer* arena = buffers->ArenaAt(index);
            if (arena != nullptr && arena->Handle() == info.buffer) {
                const u64 address = arena->CpuAddr() + info.offset + adjust;
                return fmt::format("guest {:#x} of {} bytes", address - base,
                                   info.range - adjust);
            }
        }
        return fmt::format("unknown buffer of {} bytes", info.range);
    }

    // The image behind the view, by its guest place, size and format, and the view's own.
    std::string ImageIdentity(const vk::DescriptorImageInfo& info) {
        if (!info.imageView) {
            return "null";
        }
        for (const VideoCore::ImageId id : BindingState().bound_images) {
            const VideoCore::Image& image = textures->GetImage(id);
            for (const VideoCore::Image::BackingImage& backing : image.backing_images) {
                for (const Common::SlotId view_id : backing.view_ids) {
                    const VideoCore::ImageView& view = textures->GetImageView(view_id);
                    if (view.image_view != info.imageView) {
                        continue;
                    }
                    const VideoCore::SubresourceRange& range = view.info.range;
                    return fmt::format("image {:#x} {}x{} {} as {} levels {}+{} layers {}+{} {}",
                                       image.info.guest_address - base, image.info.size.width,
                                       image.info.size.height,
                                       vk::to_string(image.info.pixel_format),
                                       vk::to_string(view.info.format), range.base.level,
                                       range.extent.levels, range.base.layer,
                                       range.extent.layers, vk::to_string(info.imageLayout));
                }
            }
        }
        return "view of no bound image";
    }

    // Samplers by the order they first appear in.
    std::string SamplerIdentity(vk::Sampler sampler) {
        const auto [it, added] = samplers.emplace(static_cast<VkSampler>(sampler), samplers.size());
        return fmt::format("sampler {}", it->second);
    }

    std::string Config() const {
        const auto [pipe, workers, helper, sets] = GetParam();
        return fmt::format("pipe {}, {} workers, helper {}, texture sets {}", pipe ? "on" : "off",
                           workers, helper ? "on" : "off", sets ? "on" : "off");
    }

    VAddr ps_texture_constant = 0;
    Writes writes;
    u32 ring_copies = 0;
    std::map<VkSampler, size_t> samplers;
};

TEST_P(DescriptorWrites, AreTheSameInEveryConfiguration) {
    SetPixelProgram(ps_colour, {});
    SetVertices(Rect(40, 2, 60, 30, Teal));
    Submit(6); // draw preparation takes its registers from here on

    // Constants small enough to be copied for the draw, a texture and a point sampler; the
    // repeated draws may re-issue their texture set.
    SetTexturedDraw(TextureOffset, 16, 16, false, ConstantsOffset, 16, 8, 8);
    Submit(6);
    Submit(6, 3);
    // Another texture through a bilinear sampler, constants read from the buffer cache.
    SetTexturedDraw(SecondTextureOffset, 32, 32, true, LargeConstantsOffset,
                    LargeConstantsBytes, 40, 8);
    Submit(6, 2);
    // The first texture again.
    SetTexturedDraw(TextureOffset, 16, 16, false, ConstantsOffset, 16, 16, 12);
    Submit(6);

    const auto [pipe, workers, helper, sets] = GetParam();
    Recording recording{Config(), {}, Frame()};
    u64 forks = 0;
    Inspect([&] {
        recording.writes = writes;
        forks = rasterizer->GetHelperTasks().parallel_draws +
                rasterizer->GetHelperTasks().partly_draws;
    });
    // Each configuration took its own road: the small constants from the pipe's ring (else the
    // stream buffer), textures bound on the helper, prepared slots used.
    EXPECT_EQ(ring_copies != 0, pipe);
    EXPECT_EQ(forks != 0, helper);
    EXPECT_EQ(rasterizer->HasDrawPreparation() && rasterizer->GetDrawPreparation()->Used() != 0,
              workers != 0);
    if (!helper) {
        EXPECT_EQ(rasterizer->texture_set_stats[0] != 0, sets);
    }
    // 1 + 1 + 3 + 2 + 1 draws; the textured ones write the buffer, texture and sampler at
    // least.
    ASSERT_EQ(recording.writes.size(), 8u);
    for (size_t draw = 1; draw < recording.writes.size(); ++draw) {
        EXPECT_GE(recording.writes[draw].size(), 3u) << "draw " << draw;
    }

    std::optional<Recording>& reference = Reference();
    if (!reference) {
        reference = std::move(recording);
        return;
    }
    for (size_t draw = 0; draw < recording.writes.size(); ++draw) {
        if (recording.writes[draw] != reference->writes[draw]) {
            ADD_FAILURE() << "draw " << draw << ": "
                          << testing::PrintToString(recording.writes[draw]) << " with "
                          << recording.config << ", "
                          << testing::PrintToString(reference->writes[draw]) << " with "
                          << reference->config;
            break;
        }
    }
    ASSERT_EQ(recording.frame.size(), reference->frame.size());
    u32 differing = 0;
    for (size_t i = 0; i < recording.frame.size(); ++i) {
        differing += recording.frame[i] != reference->frame[i];
    }
    EXPECT_EQ(differing, 0u) << "bytes of the frame differ, " << recording.config << " against "
                             << reference->config;
}

std::string VariantName(const testing::TestParamInfo<std::tuple<bool, u32, bool, bool>>& info) {
    return std::string(std::get<0>(info.param) ? "Pipe" : "Direct") + "Workers" +
           std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "Helper" : "Serial") +
           (std::get<3>(info.param) ? "" : "NoTextureSets");
}

INSTANTIATE_TEST_SUITE_P(Variants, DescriptorWrites,
                         testing::Combine(testing::Bool(), testing::Values(0u, 2u),
                                          testing::Bool(), testing::Values(true)),
                         VariantName);
// Without re-issued texture sets every texture is looked up again: the writes must not change.
INSTANTIATE_TEST_SUITE_P(NoTextureSets, DescriptorWrites,
                         testing::Combine(testing::Bool(), testing::Values(0u, 2u),
                                          testing::Values(false), testing::Values(false)),
                         VariantName);

} // namespace
} // namespace DrawTest
