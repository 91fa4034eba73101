/*
 * Tests the CPU side of camera motion without a Vulkan device. Synthetic constant blocks go into
 * SceneCamera through OnConstants, and EndCapture closes each frame, so two blocks with an
 * EndCapture between them give a current and a previous camera. From that pair the tests check
 * which blocks are accepted, how validity moves from frame to frame, and the matrix that
 * reprojects a view-space point. The debug overlay's static choices of mode and usable images are
 * checked from plain values.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

namespace {

using Vulkan::CameraMotion;
using Vulkan::SceneCamera;
using Block = std::array<f32, 216>;

// A scene-constant block of a camera at (x, 0, z) turned by yaw about the vertical axis.
Block MakeBlock(f32 x, f32 z, f32 yaw, f32 width = 1600.0f, f32 height = 900.0f) {
    // Entries not set below stay zero. Index 0 holds the far distance and index 1 its reciprocal,
    // the pair by which the tests below expect a block to be recognised.
    Block c{};
    c[0] = 3000.0f;
    c[1] = 1.0f / 3000.0f;
    c[4] = width;
    c[5] = height;
    const f32 cs = std::cos(yaw);
    const f32 sn = std::sin(yaw);
    // View to world: rotation R (columns are the view axes) and the position.
    const f32 camera[12] = {cs, 0, sn, x, 0, 1, 0, 0, -sn, 0, cs, z};
    // World to view: R transposed, and -R^T p.
    const f32 view[12] = {cs, 0, -sn, -(cs * x - sn * z), 0,  1,
                          0,  0, sn,  0,                  cs, -(sn * x + cs * z)};
    // Each matrix is three rows of four floats, so index 8 + 3 = 11 is the x offset of
    // world-to-view and 180 + 3 = 183 is the camera's x position.
    for (int i = 0; i < 12; ++i) {
        c[8 + i] = view[i];
        c[180 + i] = camera[i];
    }
    // The projection is a 4 x 4 matrix stored by rows from index 52: P11 sits at 52 + 5 = 57 and
    // P23 at 52 + 2 * 4 + 3 = 63. With these values depth is 1 - 0.5 / z, which is 0 at view
    // distance 0.5 and nears 1 far away.
    c[52] = 1.2f;  // P00
    c[57] = 2.0f;  // P11
    c[62] = 1.0f;  // P22
    c[63] = -0.5f; // P23
    return c;
}

TEST(SceneConstants, RecognisesTheSignature) {
    constexpr f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // One entry of a good block is overwritten with value, and taken says whether the block must
    // still be accepted.
    struct Case {
        const char* name;
        int index;
        f32 value;
        bool taken;
    };
    // Sizes from 64 to 65535 pass. The NaN rows matter because every ordered comparison with NaN
    // is false, so a test written as "reject if below 64" would let NaN through.
    const Case cases[] = {
        {"plain block", 0, 3000.0f, true},
        {"far distance", 0, 2999.0f, false},
        {"NaN far distance", 0, nan, false},
        {"width 63.9", 4, 63.9f, false},
        {"height 63.9", 5, 63.9f, false},
        {"width 64", 4, 64.0f, true},
        {"reciprocal 0.33 % off", 1, 1.0f / 2990.0f, false},
        {"reciprocal 0.03 % off", 1, 1.0f / 2999.0f, true},
        {"NaN width", 4, nan, false},
        {"NaN height", 5, nan, false},
        {"huge width", 4, 1e30f, false},
        {"width 65536", 4, 65536.0f, false},
        {"height 65535", 5, 65535.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh camera for each case, since an accepted block makes the camera ignore further
        // blocks until EndCapture.
        SceneCamera camera;
        Block block = MakeBlock(1, 2, 0.1f);
        block[c.index] = c.value;
        // An accepted block prints the render size and a refused one must print nothing, so the
        // output is a second witness of the decision.
        testing::internal::CaptureStdout();
        camera.OnConstants(block.data());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(camera.captured, c.taken);
        EXPECT_EQ(camera.current.valid, c.taken);
        // The zero shows that a refused block leaves the projection of a new camera unwritten.
        EXPECT_EQ(camera.current.proj[3], c.taken ? -0.5f : 0.0f);
        EXPECT_EQ(out.empty(), !c.taken) << out;
    }
}

TEST(SceneConstants, FollowsFrames) {
    SceneCamera camera;
    testing::internal::CaptureStdout();
    camera.OnConstants(MakeBlock(1, 2, 0.1f).data());
    // The second block of a frame changes nothing.
    camera.OnConstants(MakeBlock(5, 5, 0.5f, 1280, 720).data());
    // The temporary arrays are gone by now, so this reads what the camera copied. Index 11 is the
    // x offset in the first row of world-to-view.
    EXPECT_EQ(camera.current.view[0][3], MakeBlock(1, 2, 0.1f)[11]);
    camera.EndCapture();
    camera.OnConstants(MakeBlock(3, 2, 0.1f).data());
    const std::string out = testing::internal::GetCapturedStdout();
    // One line for three blocks: the ignored 1280x720 block prints nothing, and the third has the
    // size already reported.
    EXPECT_EQ(out, "Camera motion: scene render size 1600x900\n");
    EXPECT_EQ(camera.scene_width, 1600u);
    EXPECT_EQ(camera.scene_height, 900u);
    EXPECT_TRUE(camera.current.valid);
    EXPECT_TRUE(camera.previous.valid);
    EXPECT_EQ(camera.previous.camera[0][3], 1.0f);
    EXPECT_EQ(camera.current.camera[0][3], 3.0f);

    // A frame without constants invalidates both cameras but keeps their matrices.
    camera.EndCapture();
    // The call before this one closes the frame that had the block at x = 3; this one closes a
    // frame that had none.
    camera.EndCapture();
    EXPECT_FALSE(camera.current.valid);
    EXPECT_FALSE(camera.previous.valid);
    EXPECT_EQ(camera.current.camera[0][3], 3.0f);
    // The next block leaves the previous camera invalid for one frame.
    camera.OnConstants(MakeBlock(4, 2, 0.1f).data());
    EXPECT_TRUE(camera.current.valid);
    EXPECT_FALSE(camera.previous.valid);
}

TEST(SceneConstants, AnswersCameraParameters) {
    // The previous camera stands away from the origin and is turned, so that its own
    // translation matters.
    constexpr f32 PrevX = 1.5f, PrevZ = 4.0f, PrevYaw = -0.2f;
    constexpr f32 X = 2.0f, Z = -1.0f, Yaw = 0.3f;
    SceneCamera camera;
    testing::internal::CaptureStdout();
    camera.OnConstants(MakeBlock(PrevX, PrevZ, PrevYaw).data());
    camera.EndCapture();
    camera.OnConstants(MakeBlock(X, Z, Yaw).data());
    testing::internal::GetCapturedStdout();
    // Near follows from P22 = 1 and P23 = -0.5, and the field of view from P11 = 2, whose
    // reciprocal is the tangent of half the angle.
    EXPECT_FLOAT_EQ(camera.Near(), 0.5f);
    EXPECT_FLOAT_EQ(camera.VerticalFov(), 2.0f * std::atan(0.5f));

    // The rows take a point seen by the current camera into the previous camera's view; row R2
    // is its view distance, which TAA is given.
    const SceneCamera::TaaDepth taa = camera.TaaDepthParameters();
    EXPECT_EQ(taa.proj, camera.current.proj);
    EXPECT_EQ(taa.prev_proj, camera.previous.proj);
    const auto rows = camera.Reprojection();
    EXPECT_EQ(taa.reproject_z, rows[2]);
    // View-space points with w = 1, so the fourth column of each row adds the translation in full.
    const std::array<f32, 4> points[] = {{0, 0, 1, 1}, {1, -2, 10, 1}, {-3, 0.5f, 40, 1}};
    for (const auto& v : points) {
        const f32 cs = std::cos(Yaw);
        const f32 sn = std::sin(Yaw);
        // The expected value goes the long way, through world space. For (0, 0, 1) the world point
        // is about (2.296, 0, -0.045), which the previous camera sees at about (-0.024, 0, -4.12).
        // A point behind that camera is fine here because nothing is divided by depth.
        const std::array<f32, 3> world{cs * v[0] + sn * v[2] + X, v[1], -sn * v[0] + cs * v[2] + Z};
        const f32 pc = std::cos(PrevYaw);
        const f32 ps = std::sin(PrevYaw);
        const std::array<f32, 3> dx{world[0] - PrevX, world[1], world[2] - PrevZ};
        const std::array<f32, 3> previous_view{pc * dx[0] - ps * dx[2], dx[1],
                                               ps * dx[0] + pc * dx[2]};
        for (u32 r = 0; r < 3; ++r) {
            const f32 got = rows[r][0] * v[0] + rows[r][1] * v[1] + rows[r][2] * v[2] +
                            rows[r][3] * v[3];
            // Near 40 adjacent floats lie about 4e-6 apart, so 1e-4 leaves room for rounding in
            // the chained products.
            EXPECT_NEAR(got, previous_view[r], 1e-4f) << "row " << r;
        }
    }
}

TEST(MotionDebugView, ChoosesModesAndRefusesImages) {
    // Bits 20 to 23 select modes 1 to 4. Where two are set the lower one decides, as with 21 and
    // 22 giving mode 2.
    EXPECT_EQ(CameraMotion::OverlayMode(0), 0u);
    EXPECT_EQ(CameraMotion::OverlayMode(u64{1} << 20 | u64{1} << 23), 1u);
    EXPECT_EQ(CameraMotion::OverlayMode(u64{1} << 21 | u64{1} << 22), 2u);
    EXPECT_EQ(CameraMotion::OverlayMode(u64{1} << 22), 3u);
    EXPECT_EQ(CameraMotion::OverlayMode(u64{1} << 23 | u64{1} << 24), 4u);

    using F = vk::Format;
    struct Case {
        const char* name;
        F depth;
        F frame;
        bool storage;
        u32 width;
        u32 height;
        const char* warning;
    };
    // An empty warning means the overlay may be drawn. The expected text names formats and size
    // only, so the case without storage support reads like any other refusal of that pair.
    const Case cases[] = {
        {"D32", F::eD32Sfloat, F::eR8G8B8A8Unorm, true, 64, 32, ""},
        {"D32 with stencil", F::eD32SfloatS8Uint, F::eR8G8B8A8Unorm, true, 64, 32, ""},
        {"D16", F::eD16Unorm, F::eR8G8B8A8Unorm, true, 64, 32,
         "Camera motion: overlay skipped (depth D16Unorm, frame R8G8B8A8Unorm 64x32)\n"},
        {"D24S8", F::eD24UnormS8Uint, F::eR8G8B8A8Unorm, true, 64, 32,
         "Camera motion: overlay skipped (depth D24UnormS8Uint, frame R8G8B8A8Unorm 64x32)\n"},
        {"BGRA frame", F::eD32Sfloat, F::eB8G8R8A8Unorm, true, 64, 32,
         "Camera motion: overlay skipped (depth D32Sfloat, frame B8G8R8A8Unorm 64x32)\n"},
        {"no storage", F::eD32Sfloat, F::eR8G8B8A8Unorm, false, 64, 32,
         "Camera motion: overlay skipped (depth D32Sfloat, frame R8G8B8A8Unorm 64x32)\n"},
        {"unnamed format", F::eD32Sfloat, static_cast<F>(0x7fff), true, 64, 32,
         "Camera motion: overlay skipped (depth D32Sfloat, frame invalid ( 7fff ) 64x32)\n"},
        {"3840 x 2160", F::eD32Sfloat, F::eR8G8B8A8Unorm, true, 3840, 2160, ""},
        {"larger than the history", F::eD32Sfloat, F::eR8G8B8A8Unorm, true, 3840, 2161,
         "Camera motion: overlay skipped (depth D32Sfloat, frame R8G8B8A8Unorm 3840x2161)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CameraMotion::OverlaySkipReason(c.depth, c.frame, c.storage, c.width, c.height,
                                                  c.width, c.height),
                  c.warning);
    }
    // The loop passes equal sizes for both images; here they differ by one row, which must be
    // refused although each format is accepted.
    EXPECT_NE(CameraMotion::OverlaySkipReason(F::eD32Sfloat, F::eR8G8B8A8Unorm, true, 64, 31, 64,
                                              32),
              "");
}

} // namespace
