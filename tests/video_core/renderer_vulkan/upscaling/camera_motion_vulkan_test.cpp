/*
 * Runs the camera motion passes on a real device and compares their pixels with a CPU calculation.
 * A Pose produces the constant block that the camera captures, and ReferenceMotion derives from
 * the same poses where each pixel was one frame earlier. The tests share a fixture with a small
 * depth image and a motion image, and each records a pass into a command buffer, runs it and reads
 * the result back. They cover plain reprojection, the merge with object motion, the debug overlay
 * modes, and the overlay driven through texture cache images.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpu/shim/base/settings.h"
#include "tests/gpu/fsr/fsr4_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using Fsr4Test::Gpu;
using Fsr4Test::HalfToFloat;
using Fsr4Test::Image;
using Vulkan::CameraMotion;

// Small enough to check every pixel, yet 4 x 2 blocks of 8 x 8, which DepthAt and the object
// motion test use as their units.
constexpr u32 W = 32;
constexpr u32 H = 16;
constexpr f32 P00 = 1.2f;
constexpr f32 P11 = 2.0f;
constexpr f32 Near = 0.5f; // P22 = 1, P23 = -Near: depth 1 lies at infinity

// A camera position with a turn about the vertical axis. ToWorld and ToView are inverses for the
// same w, which lets the reference avoid general matrix inversion.
struct Pose {
    f32 x, y, z, yaw;

    // View to world of a view-space vector (w = 0) or point (w = 1).
    std::array<f32, 3> ToWorld(const std::array<f32, 3>& v, f32 w) const {
        const f32 c = std::cos(yaw), s = std::sin(yaw);
        return {c * v[0] + s * v[2] + x * w, v[1] + y * w, -s * v[0] + c * v[2] + z * w};
    }
    std::array<f32, 3> ToView(const std::array<f32, 3>& p, f32 w) const {
        const f32 c = std::cos(yaw), s = std::sin(yaw);
        // With w = 0 the position drops out, so directions are only rotated. The sky relies on
        // this, being infinitely far away.
        const f32 dx = p[0] - x * w, dy = p[1] - y * w, dz = p[2] - z * w;
        return {c * dx - s * dz, dy, s * dx + c * dz};
    }
    std::array<f32, 216> Block() const {
        std::array<f32, 216> c{};
        c[0] = 3000.0f;
        c[1] = 1.0f / 3000.0f;
        c[4] = 1600.0f;
        c[5] = 900.0f;
        for (int row = 0; row < 3; ++row) {
            std::array<f32, 3> axis{};
            axis[row] = 1.0f;
            // Row i of world-to-view: view axis i in world space, and its offset.
            const std::array<f32, 3> view_axis = ToWorld(axis, 0.0f);
            // Feeding unit axes through ToWorld and ToView yields the matrix rows directly, so the
            // block cannot disagree with the reference maths on the rotation's sign.
            c[8 + row * 4 + 0] = view_axis[0];
            c[8 + row * 4 + 1] = view_axis[1];
            c[8 + row * 4 + 2] = view_axis[2];
            // The offset is minus the dot product of the axis and the position, so that the
            // camera's own position maps to the view-space origin.
            c[8 + row * 4 + 3] = -(view_axis[0] * x + view_axis[1] * y + view_axis[2] * z);
            // Row i of view-to-world: world axis i in view space, and the position.
            const std::array<f32, 3> world_axis = ToView(axis, 0.0f);
            c[180 + row * 4 + 0] = world_axis[0];
            c[180 + row * 4 + 1] = world_axis[1];
            c[180 + row * 4 + 2] = world_axis[2];
            c[180 + row * 4 + 3] = std::array{x, y, z}[row];
        }
        c[52] = P00;
        c[57] = P11;
        c[62] = 1.0f;
        c[63] = -Near;
        return c;
    }
};

// Where the surface seen at pixel p (sampled at p + 0.5 - jitter) was in the previous frame.
std::array<f32, 2> ReferenceMotion(const Pose& now, const Pose& before, u32 px, u32 py, f32 depth,
                                   std::array<f32, 2> jitter) {
    // The jitter is removed from the sample position and not added back at the end, so the vector
    // joins two unjittered positions.
    const f32 sx = px + 0.5f - jitter[0];
    const f32 sy = py + 0.5f - jitter[1];
    const f32 nx = 2.0f * sx / W - 1.0f;
    // Pixel rows count downwards while view-space y points up, hence the flipped sign here and
    // again in qy.
    const f32 ny = 1.0f - 2.0f * sy / H;
    const bool sky = depth >= 1.0f;
    // Inverts depth = 1 - Near / z: depth 0.3 gives 0.5 / 0.7, about 0.714. At depth 1 this would
    // divide by zero, so the sky uses a direction of length z = 1 instead.
    const f32 z = sky ? 1.0f : Near / (1.0f - depth);
    const f32 w = sky ? 0.0f : 1.0f;
    const auto world = now.ToWorld({nx * z / P00, ny * z / P11, z}, w);
    const auto v = before.ToView(world, w);
    const f32 qx = (v[0] * P00 / v[2] + 1.0f) * 0.5f * W;
    const f32 qy = (1.0f - v[1] * P11 / v[2]) * 0.5f * H;
    // Previous position minus current one, in pixels: adding the vector to a pixel's position
    // finds the surface in the last frame.
    return {qx - sx, qy - sy};
}

// Depth of a pixel: 8 x 8 blocks of distinct values, sky in the lower right quarter.
f32 DepthAt(u32 x, u32 y) {
    if (x >= 16 && y >= 8) {
        return 1.0f;
    }
    // The integer divisions pick the block: the top row holds 0.3, 0.35, 0.4 and 0.45, the bottom
    // row 0.5 and 0.55 before the sky begins.
    return 0.3f + 0.05f * static_cast<f32>(x / 8) + 0.2f * static_cast<f32>(y / 8);
}

// Copies tightly packed texels into an image through a temporary staging buffer. The image is
// taken to be in the general layout already, and data must hold at least bytes bytes.
void Upload(const Gpu& gpu, const Image& image, const void* data, u64 bytes) {
    vk::BufferCreateInfo info{};
    info.size = bytes;
    info.usage = vk::BufferUsageFlagBits::eTransferSrc;
    vk::Buffer made{};
    Vulkan::Allocation allocation;
    // A failure here leaves only this function; the calling test goes on.
    ASSERT_EQ(gpu.allocator.CreateBuffer(info, {.usage = Vulkan::MemoryUsage::Upload}, &made,
                                         &allocation),
              vk::Result::eSuccess);
    const VkBuffer buffer = made;
    std::memcpy(allocation.mapped, data, bytes);
    VkCommandBuffer cmd = gpu.Begin();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.width, image.height, 1};
    vkCmdCopyBufferToImage(cmd, buffer, image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    // Makes the copied texels visible to the compute passes that follow. Without it they could
    // read the image before the transfer's writes arrive.
    image.Barrier(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    gpu.Run(cmd);
    // The copy has to be over before its source is freed, so this comes after Run.
    gpu.allocator.DestroyBuffer(made, allocation);
}

// Holds an environment variable at a value, or unset for a null value, until the end of the scope.
// It is declared ahead of the CameraMotion it should affect. Only the name's pointer is kept, so
// the name must outlive the guard, as a literal does.
struct EnvGuard {
    const char* name;
    explicit EnvGuard(const char* name_, const char* value) : name{name_} {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvGuard() {
        unsetenv(name);
    }
};

// Supplies the device objects and images, and treats suspicious output as a failure. Members are
// built in declaration order and destroyed in reverse, which the scheduler, runtime and cache need
// because each refers to those before it.
class CameraMotionPass : public testing::Test {
protected:
    void SetUp() override {
        // Members are constructed before SetUp runs, so what they print is not captured.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Objects local to a test body are already destroyed here, so messages from their
        // destructors are examined too.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(Fsr4Test::Complained(out + err)) << out << err;
        // Captured text is otherwise lost, so a failed test prints it for diagnosis.
        if (HasFailure()) {
            std::cout << out << err;
        }
    }

    Gpu gpu;
    Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    VideoCore::TextureCache cache{instance, scheduler, runtime, nullptr, nullptr};
    Image depth{gpu, VK_FORMAT_R32_SFLOAT, W, H};
    Image motion{gpu, VK_FORMAT_R16G16_SFLOAT, W, H};

    void FillDepth() {
        std::vector<f32> texels(W * H);
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                texels[y * W + x] = DepthAt(x, y);
            }
        }
        Upload(gpu, depth, texels.data(), texels.size() * 4);
    }
    std::vector<std::array<f32, 2>> ReadMotion() const {
        const std::vector<u8> bytes = motion.ReadBytes(4);
        std::vector<std::array<f32, 2>> texels(W * H);
        for (u32 i = 0; i < W * H; ++i) {
            // Each texel is two 16-bit floats, x then y; memcpy reads them from the byte array
            // without alignment or aliasing trouble.
            u16 h[2];
            std::memcpy(h, bytes.data() + i * 4, 4);
            texels[i] = {HalfToFloat(h[0]), HalfToFloat(h[1])};
        }
        return texels;
    }
};

// Compares within 0.2 % plus 0.002 pixels, since half floats keep only 11 significant bits. For a
// wanted 3.5 the margin is 0.009.
testing::AssertionResult NearHalf(std::array<f32, 2> got, std::array<f32, 2> want) {
    for (int i = 0; i < 2; ++i) {
        // Written as a negated "less or equal" so that a NaN result counts as a mismatch.
        if (!(std::abs(got[i] - want[i]) <= std::abs(want[i]) * 2e-3f + 2e-3f)) {
            return testing::AssertionFailure()
                   << "(" << got[0] << ", " << got[1] << ") vs (" << want[0] << ", " << want[1]
                   << ")";
        }
    }
    return testing::AssertionSuccess();
}

TEST_F(CameraMotionPass, ReprojectsEveryPixel) {
    // With the value "off" the pass must still be enabled; "none" is the value that disables it in
    // the tests below.
    EnvGuard upscaler{"VELMORA_UPSCALER", "off"};
    CameraMotion camera{instance, scheduler, cache, runtime};
    ASSERT_TRUE(camera.enabled);
    FillDepth();
    const Pose before{0.0f, 0.0f, 0.0f, 0.0f};
    const Pose now{0.4f, 0.1f, 0.3f, 0.05f};
    camera.OnConstants(before.Block().data());
    camera.EndCapture();
    camera.OnConstants(now.Block().data());
    camera.jitter = {0.25f, -0.375f};
    // ReferenceMotion takes no previous jitter, so giving it a non-zero value here shows that it
    // does not leak into the vectors.
    camera.previous_jitter = {-0.25f, 0.125f};

    VkCommandBuffer cmd = gpu.Begin();
    camera.RecordMotion(cmd, depth.view, motion.view, W, H);
    gpu.Run(cmd);
    const auto texels = ReadMotion();
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const f32 d = DepthAt(x, y);
            EXPECT_TRUE(NearHalf(texels[y * W + x], ReferenceMotion(now, before, x, y, d,
                                                                    camera.jitter)))
                << x << ", " << y;
        }
    }

    // Translation alone leaves the sky where it was.
    camera.EndCapture();
    camera.OnConstants(before.Block().data());
    camera.EndCapture();
    camera.OnConstants(Pose{5.0f, -2.0f, 3.0f, 0.0f}.Block().data());
    // Only the current jitter is cleared. The previous one keeps its value, and the sky vector
    // must be zero all the same.
    camera.jitter = {};
    cmd = gpu.Begin();
    camera.RecordMotion(cmd, depth.view, motion.view, W, H);
    gpu.Run(cmd);
    const auto still = ReadMotion();
    EXPECT_TRUE(NearHalf(still[(H - 1) * W + W - 1], {0.0f, 0.0f}));
    // At depth 0.3 the surface is only 0.714 away, so this large move shifts pixel (0, 0) by about
    // (38.4, 14.7) pixels.
    EXPECT_FALSE(NearHalf(still[0], {0.0f, 0.0f}));

    // A 1 x 1 pass: one work group, and only pixel (0, 0) written.
    camera.EndCapture();
    camera.OnConstants(now.Block().data());
    cmd = gpu.Begin();
    camera.RecordMotion(cmd, depth.view, motion.view, 1, 1);
    gpu.Run(cmd);
    const auto one = ReadMotion();
    EXPECT_NE(one[0], still[0]);
    // Exact equality is right here: the remaining texels must be those of the earlier pass,
    // untouched.
    EXPECT_TRUE(std::equal(one.begin() + 1, one.end(), still.begin() + 1));
}

// A disabled camera accepts the same calls as an enabled one, and the motion image must keep its
// contents.
TEST_F(CameraMotionPass, RecordsNothingWhileOff) {
    EnvGuard upscaler{"VELMORA_UPSCALER", "none"};
    CameraMotion camera{instance, scheduler, cache, runtime};
    ASSERT_FALSE(camera.enabled);
    const auto before = ReadMotion();
    camera.OnConstants(Pose{1.0f, 0.0f, 0.0f, 0.0f}.Block().data());
    VkCommandBuffer cmd = gpu.Begin();
    camera.RecordMotion(cmd, depth.view, motion.view, W, H);
    gpu.Run(cmd);
    EXPECT_EQ(before, ReadMotion());
}

TEST_F(CameraMotionPass, TakesObjectMotionWhereItFits) {
    // The settings object is shared beyond this test, so the values are set before both motion
    // objects are built and cleared again at the end.
    VelmoraSettings::Values& settings = *VelmoraSettings::Get();
    settings.object_motion = true;
    settings.upscaler = 1;
    Vulkan::ObjectMotion objects{instance, scheduler};
    ASSERT_TRUE(objects.enabled);
    CameraMotion camera{instance, scheduler, cache, runtime};
    camera.object_motion = &objects;
    FillDepth();
    const Pose pose{0.0f, 0.0f, 0.0f, 0.0f};
    camera.OnConstants(pose.Block().data());
    camera.EndCapture();
    // With zero camera vectors, any non-zero result below can only come from the object image.
    camera.OnConstants(pose.Block().data()); // unmoved camera: its vectors are 0

    // Before any attachment the object image is 1 x 1 and not read.
    VkCommandBuffer cmd = gpu.Begin();
    camera.RecordMotion(cmd, depth.view, motion.view, W, H);
    gpu.Run(cmd);
    EXPECT_EQ(objects.width, 1u);
    EXPECT_TRUE(NearHalf(ReadMotion()[0], {0.0f, 0.0f}));

    // Object texels by 8 x 8 block of the top row (depth 0.3, 0.35, 0.4, 0.45 there).
    constexpr f32 nan = std::numeric_limits<f32>::quiet_NaN();
    constexpr f32 inf = std::numeric_limits<f32>::infinity();
    // An 8 x 8 block of the object motion image, aligned with the depth blocks of DepthAt. Blocks
    // not taken must fall back to the camera's vector, which is 0.
    struct Block {
        u32 x, y;
        std::array<f32, 4> texel; // motion x, y, coverage, depth
        bool taken;
    };
    // The stored depth may differ from the scene's by up to (1 - depth) / 100, about 1 % of the
    // view distance. At 0.4 the limit is 0.006, so 0.0061 fails; at 0.45 it is 0.0055, so 0.005
    // passes. The NaN and infinity blocks carry matching depths, so only their motion can rule
    // them out.
    const Block blocks[] = {
        {0, 0, {3.5f, -2.25f, 1.0f, 0.3f}, true},
        {8, 0, {3.5f, -2.25f, 0.99f, 0.35f}, false},           // coverage too low
        {16, 0, {3.5f, -2.25f, 1.0f, 0.4f + 0.0061f}, false}, // threshold (1 - 0.4) / 100
        {24, 0, {3.5f, -2.25f, 1.0f, 0.45f + 0.005f}, true},
        {0, 8, {nan, 1.0f, 1.0f, 0.5f}, false},
        {8, 8, {1.0f, inf, 1.0f, 0.55f}, false},
    };
    objects.EnsureImage(W, H);
    objects.attached = true;
    cmd = gpu.Begin();
    {
        const vk::CommandBuffer c{cmd};
        // Starting from the undefined layout discards the old contents, which is harmless because
        // the attachment is cleared when rendering begins.
        const vk::ImageMemoryBarrier2 to_attachment{
            .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .image = objects.image.image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        c.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_attachment});
        const vk::RenderingAttachmentInfo attachment{
            .imageView = *objects.view,
            .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore};
        // The default clear value is zero, so blocks not listed end up with no coverage.
        c.beginRendering({.renderArea = {{0, 0}, {W, H}},
                          .layerCount = 1,
                          .colorAttachmentCount = 1,
                          .pColorAttachments = &attachment});
        // Clearing rectangles inside the rendering scope writes exact texel values without needing
        // a graphics pipeline.
        for (const Block& b : blocks) {
            vk::ClearAttachment clear{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                      .colorAttachment = 0};
            clear.clearValue.color.float32 = b.texel;
            const vk::ClearRect rect{
                {{static_cast<s32>(b.x), static_cast<s32>(b.y)}, {8, 8}}, 0, 1};
            c.clearAttachments(clear, rect);
        }
        c.endRendering();
    }
    // The test moved the image with its own barrier, so it has to report the resulting layout
    // before RecordMotion uses the image.
    objects.layout = vk::ImageLayout::eColorAttachmentOptimal;
    camera.RecordMotion(cmd, depth.view, motion.view, W, H);
    gpu.Run(cmd);
    const auto texels = ReadMotion();
    for (const Block& b : blocks) {
        for (u32 y = b.y; y < b.y + 8; ++y) {
            for (u32 x = b.x; x < b.x + 8; ++x) {
                const std::array<f32, 2> want =
                    b.taken ? std::array{b.texel[0], b.texel[1]} : std::array{0.0f, 0.0f};
                ASSERT_TRUE(NearHalf(texels[y * W + x], want)) << x << ", " << y;
            }
        }
    }
    // A frame of another size is not read.
    EXPECT_EQ(camera.ObjectMotionImage(W, H), objects.image.image);
    // One extra row is enough for the image to be withheld and a null handle returned.
    EXPECT_FALSE(camera.ObjectMotionImage(W, H + 1));
    settings.object_motion = false;
    settings.upscaler = 0;
}

// Steps through the overlay modes on one history. Each run also stores the frame it was given, not
// the picture it drew, so the order of the fills and runs below determines the expected colours.
TEST_F(CameraMotionPass, DebugViewModes) {
    // The overlay has to work even when motion vectors themselves are disabled.
    EnvGuard upscaler{"VELMORA_UPSCALER", "none"};
    EnvGuard debug{"VELMORA_DEBUG_MOTION", "1"};
    CameraMotion camera{instance, scheduler, cache, runtime};
    EXPECT_FALSE(camera.enabled);
    ASSERT_TRUE(camera.debug);
    // That fill is recorded through the scheduler, while the passes here run in separate command
    // buffers, so it must be complete before the first of them reads the history.
    scheduler.Finish(); // the zero fill of the history buffers
    FillDepth();
    const Pose pose{0.0f, 0.0f, 0.0f, 0.0f};
    camera.OnConstants(pose.Block().data());
    camera.EndCapture();
    camera.OnConstants(pose.Block().data());

    Image frame{gpu, VK_FORMAT_R8G8B8A8_UNORM, W, H};
    // Texels are written as 0xAABBGGRR: the lowest byte is red and the highest alpha, which is the
    // order near() checks.
    const auto fill = [&](u32 texel) {
        const std::vector<u32> texels(W * H, texel);
        Upload(gpu, frame, texels.data(), texels.size() * 4);
    };
    // The overlay is drawn over the frame in place, so the frame must be filled again before the
    // next run.
    const auto run = [&](u32 mode) {
        VkCommandBuffer cmd = gpu.Begin();
        camera.RecordOverlay(cmd, depth.view, frame.view, W, H, mode);
        gpu.Run(cmd);
        const std::vector<u8> bytes = frame.ReadBytes(4);
        std::vector<u32> texels(W * H);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    };
    // Allows one step per channel for rounding to 8 bits.
    const auto near = [](u32 got, std::array<u32, 4> want) {
        for (u32 i = 0; i < 4; ++i) {
            const int g = (got >> (8 * i)) & 0xFF;
            if (std::abs(g - static_cast<int>(want[i])) > 1) {
                return testing::AssertionFailure() << std::hex << got;
            }
        }
        return testing::AssertionSuccess();
    };

    // The first pass finds zeroed history: black, with the frame's alpha.
    fill(0x80'40'20'10);
    EXPECT_TRUE(near(run(3)[0], {0, 0, 0, 0x80}));
    // The camera stands still: the last pass's frame comes back unshifted.
    fill(0x7F'60'50'40);
    EXPECT_TRUE(near(run(3)[5 * W + 3], {0x10, 0x20, 0x40, 0x7F}));
    // Four times the difference from the frame before.
    fill(0xFF'50'50'40);
    // The frame before had blue 0x60 and this one has 0x50; the difference 0x10 times four gives
    // 0x40. Red and green are equal in both.
    EXPECT_TRUE(near(run(4)[0], {0, 0, 0x40, 0xFF}));

    // Raw depth: 0.3 gives (0.2, 0.3, 0, 1).
    fill(0);
    EXPECT_TRUE(near(run(1)[0], {51, 77, 0, 255}));
    // View distance / 50: depth 0.3 lies at 0.5 / 0.7.
    fill(0);
    const f32 v = Near / 0.7f / 50.0f;
    // The ratio v is about 0.0143, so green is about 4, and red, the fraction of 4 * v, about 15.
    EXPECT_TRUE(near(run(2)[0], {static_cast<u32>(std::lround(std::fmod(4 * v, 1.0f) * 255)),
                                 static_cast<u32>(std::lround(v * 255)), 0, 255}));
    // Tint: an unmoved scene pixel mixes towards grey, a sky pixel towards dark blue.
    fill(0xFF'FF'FF'FF);
    const auto tint = run(0);
    EXPECT_TRUE(near(tint[0], {160, 160, 160, 255}));
    EXPECT_TRUE(near(tint[(H - 1) * W + W - 1], {64, 64, 121, 255}));

    // A moved camera: each pixel shows the last frame where its surface was, black with the
    // frame's alpha where that lies outside the image.
    const Pose moved{0.3f, 0.0f, 0.0f, 0.0f};
    // Closing the frame makes the unmoved pose the previous camera, so the next block creates real
    // motion.
    camera.EndCapture();
    camera.OnConstants(moved.Block().data());
    fill(0x60'30'20'10);
    const auto shown = run(3);
    int outside = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const auto m = ReferenceMotion(moved, pose, x, y, DepthAt(x, y), {0.0f, 0.0f});
            const f32 qx = x + 0.5f + m[0];
            const f32 qy = y + 0.5f + m[1];
            // Positions within 0.01 of the border are skipped, because rounding on the GPU could
            // put them on either side.
            const auto edge = [](f32 q, f32 size) {
                return std::abs(q) < 0.01f || std::abs(q - size) < 0.01f;
            };
            if (edge(qx, W) || edge(qy, H)) {
                continue;
            }
            // The history is uniformly white, so the colour depends only on whether the position
            // falls inside the image, not on how it is filtered.
            const bool inside = qx >= 0 && qx < W && qy >= 0 && qy < H;
            outside += inside ? 0 : 1;
            // The last pass left its white frame in the history.
            EXPECT_TRUE(near(shown[y * W + x], inside ? std::array<u32, 4>{255, 255, 255, 0x60}
                                                      : std::array<u32, 4>{0, 0, 0, 0x60}))
                << x << ", " << y;
        }
    }
    // Guards against a vacuous loop. At depth 0.45 the shift is about 6.3 pixels, so columns 26 to
    // 31 of the top eight rows look past the right edge: 48 pixels.
    EXPECT_GT(outside, 0);
}

// Describes a cache image with just the fields these tests need. Depth and colour images get
// different guest addresses, and at W x H each covers 2048 bytes, so the two ranges do not
// overlap.
VideoCore::ImageInfo Info(vk::Format format, u32 width, u32 height, bool depth) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.size = {width, height, 1};
    info.guest_address = depth ? 0x200000 : 0x100000;
    info.guest_size = width * height * 4;
    info.props.is_depth = depth;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint;
    return info;
}

TEST_F(CameraMotionPass, DebugViewOverCacheImages) {
    EnvGuard debug{"VELMORA_DEBUG_MOTION", "1"};
    CameraMotion camera{instance, scheduler, cache, runtime};
    const Common::SlotId d32 = cache.InsertImage(Info(vk::Format::eD32Sfloat, W, H, true));
    const Common::SlotId d16 = cache.InsertImage(Info(vk::Format::eD16Unorm, W, H, true));
    const Common::SlotId rgba = cache.InsertImage(Info(vk::Format::eR8G8B8A8Unorm, W, H, false));
    const Common::SlotId bgra = cache.InsertImage(Info(vk::Format::eB8G8R8A8Unorm, W, H, false));
    const Pose pose{0.0f, 0.0f, 0.0f, 0.0f};
    // Plays one frame in the order constants, G-buffer pass, display pass, and returns only what
    // the display pass printed. The frame is also closed within these calls, as no EndCapture is
    // made here.
    const auto pass = [&](Common::SlotId depth_image, Common::SlotId frame_image) {
        camera.OnConstants(pose.Block().data());
        camera.OnGBufferPass(depth_image);
        // Ends the running capture and drops its text, such as the render size line, so that the
        // next capture holds the display pass alone.
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        camera.OnDisplayPass(frame_image);
        std::string out = testing::internal::GetCapturedStdout();
        // TearDown expects an active capture, so one is started again before returning.
        testing::internal::CaptureStdout();
        return out;
    };
    pass(d32, Common::SlotId{}); // the first frame has no previous camera
    // The warning appears once per process, so this has to be the first refused overlay that
    // reaches OnDisplayPass.
    EXPECT_EQ(pass(d16, rgba),
              "Camera motion: overlay skipped (depth D16Unorm, frame R8G8B8A8Unorm 32x16)\n");
    EXPECT_EQ(pass(d32, bgra), ""); // warned once per process
    // Every 200th pass prints the matrices.
    for (int i = 1; i < 200; ++i) {
        // Only drawn overlays count: the three passes above add nothing, these 199 stay silent,
        // and the next one is the 200th.
        ASSERT_EQ(pass(d32, rgba), "") << i;
    }
    const std::string block = pass(d32, rgba);
    // Searching backwards from position 0 can match only at the start, so this demands that the
    // text begins with the matrices. The equal prev values show that the previous camera was
    // filled in.
    EXPECT_EQ(block.rfind("Camera motion: proj 1.2 2 1 -0.5 prev 1.2 2 1 -0.5\n", 0), 0u) << block;
    EXPECT_NE(block.find("\n  depth D32Sfloat 32x16, frame 32x16\n"), std::string::npos) << block;
    // Waits for the GPU first, since submitted commands may still use the views that the pending
    // operations release.
    scheduler.Finish();
    scheduler.PopPendingOperations(); // the passes' image views
}

} // namespace
