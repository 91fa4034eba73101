/*
 * Builds a rasterizer with its own command processor over a fresh guest mapping for each test and
 * takes them down again, and gives the tests helpers to fill, read and look up memory. The
 * rasterizer is made before the memory is mapped, and SetUp ends by checking that it knows the
 * range. Helpers that need the GPU run on the command processor's thread and finish the scheduler
 * there, so their results are ready when they return.
 */
#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"

#include <cstdlib>
#include <cstring>

#include "tests/support/guest_memory.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"

namespace RasterizerTest {

void RasterizerFixture::SetUpTestSuite() {
    // Read once per process: rendered and stored linear images join the download set.
    setenv("VELMORA_READBACK_LINEAR", "1", 1);
    TestSupport::StartGuestMemory();
}

void RasterizerFixture::SetUp() {
    // Written for both values, as the environment outlives a test and would otherwise carry the
    // previous one's choice over. It has to come before the rasterizer is made.
    setenv("VELMORA_DRAW_PIPE", draw_pipe ? "1" : "0", 1);
    corvane = std::make_unique<AmdGpu::Corvane>();
    rasterizer = std::make_unique<Vulkan::Rasterizer>(VulkanTest::Device(), scheduler, runtime,
                                                      corvane.get());
    buffers = rasterizer->GetBufferCache();
    textures = rasterizer->GetTextureCache();
    ASSERT_EQ(memory::direct_allocate(0, static_cast<s64>(memory::pool_size()), kLength, 0, 0,
                                      &offset),
              0);
    ASSERT_EQ(memory::direct_map(&base, kLength, memory::kProtCpuRead | memory::kProtCpuWrite, 0,
                                 offset, kLength),
              0);
    ASSERT_TRUE(rasterizer->IsMapped(base, kLength));
}

// The order matters: GPU work is finished while the guest memory is still mapped, and the
// rasterizer goes before the command processor it is attached to. The null checks serve tests that
// destroy the rasterizer themselves.
void RasterizerFixture::TearDown() {
    // Preparation workers still walking the last submission read the switches.
    if (rasterizer && rasterizer->HasDrawPreparation()) {
        rasterizer->GetDrawPreparation()->WaitIdle();
    }
    runtime_disabled_optimizations = 0;
    if (rasterizer) {
        OnCommandThread([this] { rasterizer->Finish(); });
    }
    memory::direct_unmap(base, kLength);
    memory::direct_release(offset, kLength);
    rasterizer.reset();
    corvane.reset();
}

void RasterizerFixture::Fill(VAddr address, u64 size, u8 seed) {
    auto* bytes = reinterpret_cast<u8*>(address);
    for (u64 i = 0; i < size; ++i) {
        // The low byte of i * 7 repeats every 256 bytes, so the page number is added to tell 4 KiB
        // pages apart. With seed 3, byte 0 is 3, byte 1 is 10 and byte 4096 is 4.
        bytes[i] = static_cast<u8>(i * 7 + seed + (i >> 12));
    }
}

std::vector<u8> RasterizerFixture::Guest(VAddr address, u64 size) {
    std::vector<u8> bytes(size);
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), size);
    return bytes;
}

std::vector<u8> RasterizerFixture::Read(const VideoCore::Buffer& buffer, u64 at, u64 size) {
    VideoCore::Buffer target{VulkanTest::Device(), 0, size, VideoCore::MemoryType::HostCached,
                             "read"};
    const vk::BufferCopy copy{at, 0, size};
    OnCommandThread([&] {
        runtime.CopyBuffer(&buffer, &target, std::span{&copy, 1});
        scheduler.Finish();
    });
    // The memory is host-cached, so the CPU's view is invalidated after the GPU has finished and
    // before the bytes are read.
    target.Invalidate(0, size);
    return {target.MappedData(), target.MappedData() + size};
}

VideoCore::ImageInfo RasterizerFixture::LinearInfo(VAddr address, u32 width, u32 height,
                                                   vk::Format format, u32 bits) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {width, height, 1};
    info.resources = {1, 1};
    info.num_bits = bits;
    info.pitch = width;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = AmdGpu::ArrayMode::LinearAligned;
    info.guest_address = address;
    // Has to follow the assignments, since the sizes depend on them: 64 x 64 texels of 32 bits
    // take 0x4000 bytes.
    info.UpdateSize();
    return info;
}

VideoCore::ImageId RasterizerFixture::Lookup(const VideoCore::ImageInfo& info,
                                             VideoCore::TextureCache::BindingType binding) {
    VideoCore::ImageId id{};
    OnCommandThread([&] {
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = info;
        desc.view_info.format = info.pixel_format;
        desc.type = binding;
        id = textures->FindImage(desc);
        textures->UpdateImage(id);
        scheduler.Finish();
    });
    return id;
}

} // namespace RasterizerTest
