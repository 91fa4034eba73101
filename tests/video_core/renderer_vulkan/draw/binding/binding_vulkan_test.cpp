#include <array>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

extern "C" uint64_t runtime_disabled_optimizations;

namespace RasterizerTest {
namespace {

// A pipeline of hand-made stages: binding reads only the stages.
class StagePipeline : public Vulkan::Pipeline {
public:
    StagePipeline(Vulkan::Scheduler& scheduler, Vulkan::DescriptorHeap& heap,
                  const Shader::Profile& profile, bool compute)
        : Pipeline{VulkanTest::Device(), scheduler, heap, profile, {}, compute} {}

    void SetStage(Shader::SwStage stage, const Shader::Info* info) {
        stages[static_cast<u32>(stage)] = info;
    }
};

constexpr std::array<vk::DescriptorPoolSize, 1> PoolSizes{
    {{vk::DescriptorType::eStorageBuffer, 16}}};

// A linear 2D T# of 64 x 64 RGBA8 texels at address with levels base..last.
std::array<u32, 8> Tsharp(VAddr address, u32 base_level, u32 last_level, u32 data_format = 10,
                          u32 num_format = 0) {
    std::array<u32, 8> words{};
    words[0] = static_cast<u32>(address >> 8);
    words[1] = static_cast<u32>(address >> 40) | (data_format << 20) | (num_format << 26);
    words[2] = 63 | (63u << 14);
    words[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (base_level << 12) | (last_level << 16) |
               (8u << 20) | (9u << 28);
    words[4] = 63u << 13; // pitch 64
    return words;
}

class Binding : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        // The stand-in pipeline is no graphics pipeline, so the scene LOD bias, which reads a
        // graphics key, stays off.
        runtime_disabled_optimizations |= u64{1} << 57;
        heap = std::make_unique<Vulkan::DescriptorHeap>(
            VulkanTest::Device(), scheduler.GetMasterSemaphore(), PoolSizes);
        pipeline = std::make_unique<StagePipeline>(scheduler, *heap, profile, false);
        info.l_stage = Shader::SwStage::Fragment;
        info.flattened_ud_buf = {1, 2, 3, 4};
        pipeline->SetStage(Shader::SwStage::Fragment, &info);
    }
    void TearDown() override {
        pipeline.reset();
        heap.reset();
        RasterizerFixture::TearDown();
    }

    void AddBuffer(VAddr address, u32 bytes, Shader::BufferType kind = Shader::BufferType::Guest) {
        Shader::BufferResource buffer{};
        buffer.descriptor_words = {static_cast<u32>(address), static_cast<u32>(address >> 32),
                                   bytes, 0x00027FAC};
        buffer.buffer_kind = kind;
        info.buffers.push_back(buffer);
    }
    Shader::ImageResource& AddImage(const std::array<u32, 8>& words, bool written = false,
                                    u16 mip_mode = 0) {
        Shader::ImageResource image{};
        image.descriptor_words = words;
        image.is_written = written;
        image.mip_mode = mip_mode;
        return info.images.push_back(image);
    }

    bool Bind() {
        bool bound = false;
        OnCommandThread([&] { bound = rasterizer->BindResources(pipeline.get()); });
        return bound;
    }

    Shader::Profile profile{};
    Shader::Info info{};
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    std::unique_ptr<StagePipeline> pipeline;
};

TEST_F(Binding, WritesFollowTheBackendNumbering) {
    Fill(base, 0x40000, 1);
    AddBuffer(base + 0x30000, 256);
    AddBuffer(0, 0, Shader::BufferType::Flatbuf);
    AddImage(Tsharp(base, 0, 0));
    AddImage(Tsharp(base + 0x10000, 2, 5), false, 1);
    AddImage({}, true);                               // null T#, written
    AddImage(Tsharp(base + 0x20000, 5, 2), false, 1); // last level below the base
    info.samplers.push_back(Shader::SamplerResource{});

    ASSERT_TRUE(Bind());
    const Vulkan::BindingState& state = rasterizer->GetBindingState();
    struct Expected {
        u32 binding;
        vk::DescriptorType type;
        u32 count;
    };
    const Expected expected[] = {
        {0, vk::DescriptorType::eStorageBuffer, 1}, {1, vk::DescriptorType::eStorageBuffer, 1},
        {2, vk::DescriptorType::eSampledImage, 1},  {3, vk::DescriptorType::eSampledImage, 4},
        {7, vk::DescriptorType::eStorageImage, 1},  {8, vk::DescriptorType::eSampledImage, 1},
        {9, vk::DescriptorType::eSampler, 1},
    };
    ASSERT_EQ(state.set_writes.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.set_writes[i].dstBinding, expected[i].binding);
        EXPECT_EQ(state.set_writes[i].descriptorType, expected[i].type);
        EXPECT_EQ(state.set_writes[i].descriptorCount, expected[i].count);
    }
    // The per-level resource views one level each, from its base level.
    ASSERT_EQ(state.texture_lookups.size(), 7u);
    for (u32 j = 0; j < 4; ++j) {
        const auto& range = state.texture_lookups[1 + j].request->view_info.range;
        EXPECT_EQ(range.base.level, 2 + j);
        EXPECT_EQ(range.extent.levels, 1u);
    }
    // Null descriptors: no view.
    EXPECT_FALSE(state.image_infos[5].imageView);
    EXPECT_FALSE(state.image_infos[6].imageView);
    EXPECT_TRUE(state.image_infos[7].sampler);
    EXPECT_EQ(state.buffer_infos[0].range, 256u + state.push_data.buf_offsets[0]);
}

TEST_F(Binding, RepeatedBindAnswersFromTheRequestMemo) {
    runtime_disabled_optimizations |= u64{1} << 45; // no texture sets: they would answer first
    Fill(base, 0x10000, 2);
    AddImage(Tsharp(base, 0, 0));
    // The first bind registers the image, which makes its own answer stale; the second one is
    // looked up and memoised.
    ASSERT_TRUE(Bind());
    ASSERT_TRUE(Bind());
    const Vulkan::BindingState& state = rasterizer->GetBindingState();
    EXPECT_EQ(state.texture_views[0], nullptr);
    const u64 generation = textures->RegistrationGeneration();
    const VideoCore::ImageId first = state.texture_lookups[0].image;

    ASSERT_TRUE(Bind());
    // The memo's entry answered: no lookup, nothing registered.
    ASSERT_NE(state.texture_views[0], nullptr);
    EXPECT_EQ(state.texture_lookups[0].request, &state.texture_views[0]->found_request);
    EXPECT_EQ(state.texture_lookups[0].image, first);
    EXPECT_EQ(textures->RegistrationGeneration(), generation);
}

// A texture of a depth target's stencil memory, bound through a recorded texture set, follows the
// stencil-to-depth link that a later depth binding makes, as a bind without texture sets does.
TEST_F(Binding, RecordedTextureSetFollowsALaterStencilLink) {
    const VAddr depth = base + 0x100000;
    const VAddr stencil = base + 0x200000;
    Fill(stencil, 64 * 64, 0x5A);
    VideoCore::ImageInfo depth_info;
    depth_info.pixel_format = vk::Format::eD32SfloatS8Uint;
    depth_info.type = AmdGpu::ImageType::Color2D;
    depth_info.size = {64, 64, 1};
    depth_info.resources = {1, 1};
    depth_info.num_bits = 32;
    depth_info.pitch = 64;
    depth_info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    depth_info.array_mode = AmdGpu::ArrayMode::LinearAligned;
    depth_info.guest_address = depth;
    depth_info.props.is_depth = 1;
    depth_info.props.has_stencil = 1;
    depth_info.stencil_addr = stencil;
    depth_info.stencil_size = 64 * 64;
    depth_info.UpdateSize();
    VideoCore::TextureCache::ImageDesc depth_desc;
    depth_desc.info = depth_info;
    depth_desc.view_info.type = depth_info.type;
    depth_desc.view_info.format = depth_info.pixel_format;
    depth_desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
    depth_desc.flag = true;
    VideoCore::ImageId depth_id;
    OnCommandThread([&] { depth_id = textures->FindImage(depth_desc, false); });

    AddImage(Tsharp(stencil, 0, 0, 1, 4)); // 8-bit UINT
    const Vulkan::BindingState& state = rasterizer->GetBindingState();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Bind());
    }
    const VideoCore::ImageId unlinked = state.bound_images.back();

    OnCommandThread([&] { textures->FindDepthTarget(depth_id, depth_desc); });
    ASSERT_TRUE(Bind());
    const VideoCore::ImageId from_set = state.bound_images.back();
    runtime_disabled_optimizations |= u64{1} << 45; // no texture sets
    ASSERT_TRUE(Bind());
    const VideoCore::ImageId looked_up = state.bound_images.back();
    EXPECT_NE(looked_up, unlinked);
    EXPECT_EQ(from_set, looked_up);
}

TEST_F(Binding, InvalidTsharpBindsANullDescriptorAndIsCounted) {
    AddImage(Tsharp(u64{1} << 40, 0, 0));
    const RenderTraceReader::Mark trace;
    ASSERT_TRUE(Bind());
    const Vulkan::BindingState& state = rasterizer->GetBindingState();
    EXPECT_FALSE(state.image_infos[0].imageView);
    EXPECT_EQ(trace.Counted(Vulkan::RenderTrace::Counter::InvalidTsharp), 1u);
}

// A 16 x 16 x 8192 3D texture is deeper than the device allows and gets no Vulkan image: its
// binding is refused once with a warning and a null image is bound, draw after draw, beside a
// texture that binds as usual.
TEST_F(Binding, TextureWithoutAVulkanImageBindsANullImage) {
    Fill(base, 9u << 20, 3);
    std::array<u32, 8> deep = Tsharp(base, 0, 0);
    deep[2] = 15 | (15u << 14);
    deep[3] = (deep[3] & 0x0FFFFFFFu) | (10u << 28); // 3D
    deep[4] = 8191 | (15u << 13);                    // depth 8192, pitch 16
    AddImage(deep);
    AddImage(Tsharp(base + (8u << 20), 0, 0));
    const std::string log = Stderr([&] {
        for (int draw = 0; draw < 3; ++draw) {
            ASSERT_TRUE(Bind());
            const Vulkan::BindingState& state = rasterizer->GetBindingState();
            ASSERT_EQ(state.image_infos.size(), 2u);
            EXPECT_FALSE(state.image_infos[0].imageView) << draw;
            EXPECT_TRUE(state.image_infos[1].imageView) << draw;
        }
    });
    const VideoCore::Image& image =
        textures->GetImage(rasterizer->GetBindingState().texture_lookups[0].image);
    EXPECT_FALSE(image.HasImage());
    EXPECT_EQ(image.info.size.depth, 8192u);
    const std::string warning = "has no Vulkan image: bound as a null image";
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

TEST_F(Binding, TooManyImagesRefuseTheDraw) {
    // 64 image descriptors are the most a draw has: a 65th with the sampler overflows.
    for (u32 i = 0; i < 64; ++i) {
        AddImage({});
    }
    info.samplers.push_back(Shader::SamplerResource{});
    EXPECT_FALSE(Bind());
}

// Views of one image made on two threads at once (the helper and the recording thread): every
// view is kept once and found again.
TEST_F(Binding, ViewsMadeOnTwoThreadsAreAllKept) {
    Fill(base, 0x10000, 4);
    const VideoCore::ImageId id = Lookup(LinearInfo(base, 64, 64, vk::Format::eR8G8B8A8Unorm, 32));
    VideoCore::Image& image = textures->GetImage(id);
    const auto view_info = [](u32 thread, u32 i) {
        VideoCore::ImageViewInfo info{};
        const auto swizzle = [](u32 v) { return static_cast<vk::ComponentSwizzle>(v % 6); };
        info.mapping = {swizzle(i), swizzle(i / 6), swizzle(i / 36), swizzle(thread + 2)};
        return info;
    };
    constexpr u32 PerThread = 200;
    std::vector<vk::ImageView> made[2];
    const auto make = [&](u32 thread) {
        for (u32 i = 0; i < PerThread; ++i) {
            made[thread].push_back(textures->FindImageView(image, view_info(thread, i), false).image_view);
        }
    };
    std::thread other{make, 1};
    make(0);
    other.join();
    const auto& backing = *image.current_backing;
    EXPECT_EQ(backing.view_infos.size(), backing.view_ids.size());
    EXPECT_GE(backing.view_infos.size(), 2 * PerThread);
    for (u32 thread = 0; thread < 2; ++thread) {
        for (u32 i = 0; i < PerThread; ++i) {
            ASSERT_EQ(textures->FindImageView(image, view_info(thread, i), false).image_view,
                      made[thread][i]);
        }
    }
}

// The same binding with the texture-bind helper running.
class HelperBinding : public Binding {
protected:
    void SetUp() override {
        setenv("VELMORA_TEXTURE_HELPER", "1", 1);
        Binding::SetUp();
        unsetenv("VELMORA_TEXTURE_HELPER");
        vertex.l_stage = Shader::SwStage::Vertex;
        vertex.flattened_ud_buf = {5, 6};
        pipeline->SetStage(Shader::SwStage::Vertex, &vertex);
    }

    struct Counts {
        u64 parallel;
        u64 partly;
        u64 serial;
        bool operator==(const Counts&) const = default;
    };
    Counts Helped() const {
        const Vulkan::HelperTasks& tasks = rasterizer->GetHelperTasks();
        return {tasks.parallel_draws, tasks.partly_draws, tasks.serial_draws};
    }

    struct Write {
        u32 binding;
        vk::DescriptorType type;
        u32 count;
        vk::ImageView view;
        vk::ImageLayout layout;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> Writes() const {
        std::vector<Write> writes;
        for (const vk::WriteDescriptorSet& write : rasterizer->GetBindingState().set_writes) {
            const bool image = write.pImageInfo != nullptr;
            writes.push_back({write.dstBinding, write.descriptorType, write.descriptorCount,
                              image ? write.pImageInfo->imageView : vk::ImageView{},
                              image ? write.pImageInfo->imageLayout : vk::ImageLayout{}});
        }
        return writes;
    }

    Shader::Info vertex{};
};

TEST_F(HelperBinding, SerialPartlyAndParallelDrawsBindTheSameDescriptors) {
    ASSERT_TRUE(rasterizer->GetBindHelper().Enabled());
    Fill(base, 0x30000, 3);
    // Fragment (the first stage slot): a buffer, a texture, a sampler; vertex: a texture.
    AddBuffer(base + 0x20000, 256);
    AddImage(Tsharp(base, 0, 0));
    info.samplers.push_back(Shader::SamplerResource{});
    Shader::ImageResource texture{};
    texture.descriptor_words = Tsharp(base + 0x10000, 0, 0);
    vertex.images.push_back(texture);

    // Nothing memoised yet, then memoised under a generation the first bind made stale.
    ASSERT_TRUE(Bind());
    ASSERT_TRUE(Bind());
    EXPECT_EQ(Helped(), (Counts{0, 0, 2}));
    const std::vector<Write> serial = Writes();
    ASSERT_EQ(serial.size(), 4u);
    EXPECT_EQ(serial[3].binding, 3u);
    EXPECT_EQ(serial[3].type, vk::DescriptorType::eSampledImage);

    // Every stage from the memo: the helper binds both, with the same writes.
    ASSERT_TRUE(Bind());
    EXPECT_EQ(Helped(), (Counts{1, 0, 2}));
    EXPECT_EQ(Writes(), serial);

    // The vertex stage's texture is new: the helper binds the fragment stage only.
    vertex.images[0].descriptor_words = Tsharp(base + 0x18000, 0, 0);
    ASSERT_TRUE(Bind());
    EXPECT_EQ(Helped(), (Counts{1, 1, 2}));
    const std::vector<Write> partly = Writes();
    ASSERT_EQ(partly.size(), 4u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(partly[i], serial[i]) << i;
    }
    EXPECT_TRUE(partly[3].view);
    EXPECT_NE(partly[3].view, serial[3].view);

    // A written guest buffer keeps the draw off the helper.
    info.buffers[0].is_written = 1;
    ASSERT_TRUE(Bind());
    EXPECT_EQ(Helped(), (Counts{1, 1, 3}));
}

} // namespace
} // namespace RasterizerTest
