/*
 * Builds graphics pipelines from hand-set keys, draws small frames with them and compares the
 * pixels read back with values worked out on the CPU. A typical test takes Programs and BaseKey,
 * changes the key, and calls Build, which also fills the serialization data. The pipeline handle
 * then goes to Draw, and the colour and depth of the returned Frame are checked. Some tests feed
 * the stored serialization data into a second Build to check that a preloaded twin behaves the
 * same. The failure tests replace the global Vulkan creation entry point through FailingCreation,
 * whose call count and threshold live in globals, and then read the log and the render trace.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "graphics_programs.h"
#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "gpu/shim/base/runtime_imports.h"
#include "logged_device_test.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace {

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;
using namespace PipelineTest;

class GraphicsPipelineTest : public GraphicsDrawTest {};


// The plain case: one triangle, no blending tricks, checked in both colour and depth.
TEST_F(GraphicsPipelineTest, TriangleListDrawsTheTriangle) {
    Programs programs{DataFormat8888, profile};
    ASSERT_TRUE(programs.fetch);
    GraphicsPipeline::SerializationSupport sdata;
    const auto pipeline = Build(BaseKey(DataFormat8888, NumFormatUnorm), programs, sdata);
    ASSERT_TRUE(pipeline->Handle());
    // The squaring pipeline exists only for scaled MIN/MAX blends on targets that can be squared
    // afterwards, so an ordinary key must not produce one.
    EXPECT_FALSE(pipeline->GetSquaringPipeline());
    const std::array<f32, 4> color{0.2f, 0.4f, 0.6f, 0.8f};
    // Corners (0,0), (16,0), (0,15) in pixels: no pixel centre lies on the long edge.
    const std::vector<Vertex> triangle{{Ndc(0), Ndc(0), color},
                                       {Ndc(16), Ndc(0), color},
                                       {Ndc(0), Ndc(15), color}};
    const Frame frame = Draw(vk::Format::eR8G8B8A8Unorm, 4, {std::array<f32, 4>{0, 0, 0, 0}},
                             {{pipeline->Handle(), pipeline.get(), triangle}});
    ExpectPixels(frame, [&](u32 px, u32 py) {
        // The long edge runs from (16,0) to (0,15), so it satisfies 15x + 16y = 240. At pixel
        // centres the left side is 15px + 16py + 15.5, which is never a whole number, so the
        // strict comparison cannot meet a tie. Pixel (0,0) gives 15.5 and is inside; pixel (15,0)
        // gives 240.5 and is outside.
        const bool inside = 15.0f * (px + 0.5f) + 16.0f * (py + 0.5f) < 240.0f;
        return inside ? Unorm8(color) : std::array<u8, 4>{};
    });
    // Depth has to follow the same coverage as colour: 0.5 where the triangle was drawn, the
    // cleared 1.0 elsewhere. Both values are exact in binary floating point, so equality is a fair
    // test.
    for (u32 i = 0; i < frame.depth.size(); ++i) {
        const u32 px = i % Size, py = i / Size;
        const bool inside = 15.0f * (px + 0.5f) + 16.0f * (py + 0.5f) < 240.0f;
        ASSERT_EQ(frame.depth[i], inside ? 0.5f : 1.0f) << px << "," << py;
    }
}

// Rectangle and quad lists are drawn through the auxiliary tessellation stages; a twin rebuilt
// from the stored support data with infos that hold no user data draws the same.
TEST_F(GraphicsPipelineTest, RectangleAndQuadListsAndTheirPreloadedTwins) {
    Programs programs{DataFormat8888, profile};
    const std::array<f32, 4> color{0.8f, 0.6f, 0.4f, 0.2f};
    struct Case {
        u32 prim_type;
        std::vector<Vertex> vertices;
    };
    const Case cases[] = {
        {0x11, RectCorners(3, 5, 12, 10, color)},
        {0x13, {{Ndc(3), Ndc(10), color},
                {Ndc(3), Ndc(5), color},
                {Ndc(12), Ndc(5), color},
                {Ndc(12), Ndc(10), color}}},
    };
    for (const Case& c : cases) {
        GraphicsPipelineKey key = BaseKey(DataFormat8888, NumFormatUnorm);
        key.raster.prim_type = c.prim_type;
        GraphicsPipeline::SerializationSupport sdata;
        const auto pipeline = Build(key, programs, sdata);
        ASSERT_TRUE(pipeline->Handle());
        // The control and evaluation stages must leave their words in the support data, since the
        // twin is rebuilt from them. The fragment words stay empty because this key has a real
        // fragment shader and needs no discard stage.
        EXPECT_FALSE(sdata.tcs.empty());
        EXPECT_FALSE(sdata.tes.empty());
        EXPECT_TRUE(sdata.fs.empty());
        EXPECT_EQ(sdata.multisampling.rasterizationSamples, vk::SampleCountFlagBits::e1);

        // Copies are stripped rather than the originals, because programs is used again by the
        // next case. The infos array holds plain pointers to these locals, so they have to outlive
        // the Build call below.
        Shader::Info vs_info = programs.vs.info;
        Shader::Info ps_info = programs.ps.info;
        vs_info.user_data = {};
        ps_info.user_data = {};
        GraphicsPipeline::StageInfos infos{};
        infos[Index(SwStage::Vertex)] = &vs_info;
        infos[Index(SwStage::Fragment)] = &ps_info;
        // The twin gets its own copy, which leaves the data from the first build untouched.
        GraphicsPipeline::SerializationSupport stored = sdata;
        const auto preloaded = Build(key, infos, programs.Runtimes(), programs.fetch,
                                     programs.Modules(), stored, true);
        ASSERT_TRUE(preloaded->Handle());

        for (const GraphicsPipeline* drawn : {pipeline.get(), preloaded.get()}) {
            const Frame frame =
                Draw(vk::Format::eR8G8B8A8Unorm, 4, {std::array<f32, 4>{0, 0, 0, 0}},
                     {{drawn->Handle(), pipeline.get(), c.vertices}});
            ExpectPixels(frame, [&](u32 px, u32 py) {
                return Inside(px, py, 3, 5, 12, 10) ? Unorm8(color) : std::array<u8, 4>{};
            });
        }
    }
}

// Without a fragment shader the discard stage demotes fragments whose clip distance (the
// colour's red, here the position's x) is negative: they keep the cleared depth.
TEST_F(GraphicsPipelineTest, DiscardStageKeepsClippedFragmentsOutOfDepth) {
    Programs programs{DataFormat8888, profile};
    GraphicsPipelineKey key = BaseKey(DataFormat8888, NumFormatUnorm);
    // A depth-only key: the fragment stage, the attachment count and the write mask are all
    // cleared together, and the infos and modules below drop the fragment stage to match.
    key.stage_ids[Index(SwStage::Fragment)] = 0;
    key.num_color_attachments = 0;
    key.write_masks[0] = 0;
    GraphicsPipeline::StageInfos infos = programs.Infos();
    infos[Index(SwStage::Fragment)] = nullptr;
    GraphicsPipeline::StageModules modules = programs.Modules();
    modules[Index(SwStage::Fragment)] = vk::ShaderModule{};
    GraphicsPipeline::RuntimeInfos runtimes = programs.Runtimes();
    // The runtime info is reset to an empty fragment stage before clip distance emulation is
    // switched on, so nothing from the real fragment program carries over.
    runtimes[Index(SwStage::Fragment)] = Shader::RuntimeInfo{SwStage::Fragment, HwStage::Fragment};
    runtimes[Index(SwStage::Fragment)].fs_info.clip_distance_emulation = 1;
    // The first component of output 0 becomes the clip distance, which is why the vertices below
    // carry their own x in red.
    runtimes[Index(SwStage::Vertex)].vs_info.outputs[0] = {
        Shader::Output::ClipDist0, Shader::Output::None, Shader::Output::None,
        Shader::Output::None};
    GraphicsPipeline::SerializationSupport sdata;
    const auto pipeline = Build(key, infos, runtimes, programs.fetch, modules, sdata, false);
    ASSERT_TRUE(pipeline->Handle());
    EXPECT_FALSE(sdata.fs.empty());
    // Preloaded twins have no runtime infos of a draw: the stored words alone decide whether
    // the discard stage is there.
    GraphicsPipeline::SerializationSupport stored = sdata;
    const auto preloaded =
        Build(key, infos, GraphicsPipeline::RuntimeInfos{}, programs.fetch, modules, stored, true);
    ASSERT_TRUE(preloaded->Handle());
    GraphicsPipeline::SerializationSupport without_words = sdata;
    // With the words removed, the build still receives runtimes that ask for clip distance
    // emulation. It must come out without the discard stage, which shows that a preloaded build
    // goes by the stored words and not by the runtimes.
    without_words.fs.clear();
    const auto plain = Build(key, infos, runtimes, programs.fetch, modules, without_words, true);
    ASSERT_TRUE(plain->Handle());

    // One oversized triangle covers the whole target. Red equals x at each corner, so after
    // interpolation it equals the horizontal clip coordinate of the pixel and changes sign at the
    // middle column. For a width of 16, pixel 7 gets -0.0625 and pixel 8 gets 0.0625.
    const std::vector<Vertex> screen{{-1.0f, -1.0f, {-1.0f, 0, 0, 1}},
                                     {3.0f, -1.0f, {3.0f, 0, 0, 1}},
                                     {-1.0f, 3.0f, {-1.0f, 0, 0, 1}}};
    const struct {
        const GraphicsPipeline* drawn;
        bool discards;
    } cases[] = {{pipeline.get(), true}, {preloaded.get(), true}, {plain.get(), false}};
    for (const auto& c : cases) {
        // There is no colour attachment, so depth is the only evidence of which fragments
        // survived.
        const Frame frame =
            Draw(vk::Format::eUndefined, 0, {}, {{c.drawn->Handle(), pipeline.get(), screen}});
        for (u32 i = 0; i < frame.depth.size(); ++i) {
            const u32 px = i % Size;
            const bool clipped = c.discards && px < Size / 2;
            ASSERT_EQ(frame.depth[i], clipped ? 1.0f : 0.5f) << px << "," << i / Size;
        }
    }
}

// MAX of source colour times source colour with destination colour times destination colour
// on a unorm target: the main pass writes max(s, d), the squaring pass squares it.
TEST_F(GraphicsPipelineTest, UnormScaledMaxIsMainPassThenSquaringPass) {
    Programs programs{DataFormat8888, profile};
    GraphicsPipelineKey key = BaseKey(DataFormat8888, NumFormatUnorm);
    key.blend_controls[0] = BlendControl(2, 3, 8);
    GraphicsPipeline::SerializationSupport sdata;
    const u64 built = g_velmoraport_pipelines_built.load();
    const auto pipeline = Build(key, programs, sdata);
    ASSERT_TRUE(pipeline->Handle());
    ASSERT_TRUE(pipeline->GetSquaringPipeline());
    // The main and squaring pipelines together count as one built pipeline.
    EXPECT_EQ(g_velmoraport_pipelines_built.load(), built + 1);

    const std::array<f32, 4> dst = FromUnorm8({150, 50, 200, 100});
    const std::array<f32, 4> src = FromUnorm8({100, 180, 75, 240});
    const std::array<u8, 4> d8 = Unorm8(dst), s8 = Unorm8(src);
    std::array<u8, 4> squared{};
    for (u32 c = 0; c < 4; ++c) {
        // The maximum is taken from the 8-bit values because the squaring pass works on what the
        // main pass has already stored. For red, max(150, 100) = 150 and 150 * 150 / 255 = 88.2,
        // so 88 is expected; green gives 180 * 180 / 255 = 127.1, so 127.
        const f64 m = std::max(d8[c], s8[c]) / 255.0;
        const f64 value = m * m * 255.0;
        // A result near a half could round either way on different devices, so this guards the
        // chosen input colours rather than the pipeline.
        ASSERT_GT(std::abs(value - std::floor(value) - 0.5), 0.1) << "rounding tie in " << c;
        squared[c] = static_cast<u8>(std::lround(value));
    }
    const auto rect = RectTriangles(4, 2, 12, 14, src);
    // Order matters: the main pass has to write the maximum before the squaring pass squares it.
    // Both use the same rectangle, so pixels outside it keep the destination colour.
    const Frame frame = Draw(vk::Format::eR8G8B8A8Unorm, 4, {dst},
                             {{pipeline->Handle(), pipeline.get(), rect},
                              {pipeline->GetSquaringPipeline(), pipeline.get(), rect}});
    ExpectPixels(frame, [&](u32 px, u32 py) {
        return Inside(px, py, 4, 2, 12, 14) ? squared : d8;
    });
}

// The raster operation in the key must reach the pipeline as a logic op that combines the stored
// bytes bit by bit.
TEST_F(GraphicsPipelineTest, XorLogicOp) {
    // Vulkan allows logic ops only when the device feature is present, so the test skips before
    // building anything.
    if (!Device().GetFeatures().logicOp) {
        GTEST_SKIP() << "no logicOp";
    }
    Programs programs{DataFormat8888, profile};
    GraphicsPipelineKey key = BaseKey(DataFormat8888, NumFormatUnorm);
    key.rop3 = 0x66;
    GraphicsPipeline::SerializationSupport sdata;
    const auto pipeline = Build(key, programs, sdata);
    ASSERT_TRUE(pipeline->Handle());
    const std::array<f32, 4> dst = FromUnorm8({150, 50, 200, 100});
    const std::array<f32, 4> src = FromUnorm8({100, 180, 75, 240});
    const std::array<u8, 4> d8 = Unorm8(dst), s8 = Unorm8(src);
    const Frame frame = Draw(vk::Format::eR8G8B8A8Unorm, 4, {dst},
                             {{pipeline->Handle(), pipeline.get(), RectTriangles(0, 8, 16, 16, src)}});
    ExpectPixels(frame, [&](u32 px, u32 py) {
        if (!Inside(px, py, 0, 8, 16, 16)) {
            return d8;
        }
        std::array<u8, 4> x{};
        for (u32 c = 0; c < 4; ++c) {
            // For red, 100 xor 150 is 0x64 xor 0x96 = 0xF2, or 242.
            x[c] = s8[c] ^ d8[c];
        }
        return x;
    });
}

// The same blend as in the unorm test, but on a float target: no squaring pipeline is made, a
// warning is logged, and the draw falls back to the unscaled maximum.
TEST_F(GraphicsPipelineTest, FloatScaledMaxWarnsAndDrawsPlainMax) {
    // The shift binds before the or, so the data format sits in the low six bits and the number
    // format above them.
    constexpr u32 FloatTarget = DataFormat32x4 | NumFormatFloat << 6;
    Programs programs{FloatTarget, profile};
    GraphicsPipelineKey key = BaseKey(DataFormat32x4, NumFormatFloat);
    key.blend_controls[0] = BlendControl(2, 3, 8);
    GraphicsPipeline::SerializationSupport sdata;
    const auto pipeline = Build(key, programs, sdata);
    ASSERT_TRUE(pipeline->Handle());
    EXPECT_FALSE(pipeline->GetSquaringPipeline());
    const std::string log = Logged();
    EXPECT_NE(log.find("Scaled MIN/MAX blend on attachment 0 has no Vulkan equivalent (format 7, "
                       "color 2/3/8, alpha 2/3/8)"),
              std::string::npos)
        << log;

    const std::array<f32, 4> dst{0.6f, 0.25f, 0.75f, 0.5f};
    const std::array<f32, 4> src{0.5f, 0.75f, 0.25f, 1.0f};
    const Frame frame = Draw(vk::Format::eR32G32B32A32Sfloat, 16, {dst},
                             {{pipeline->Handle(), pipeline.get(), RectTriangles(2, 2, 10, 10, src)}});
    for (u32 i = 0; i < Size * Size; ++i) {
        std::array<f32, 4> got;
        // Each pixel is four 32-bit floats, 16 bytes, copied out of the byte buffer before
        // comparing.
        std::memcpy(got.data(), &frame.color[i * 16], 16);
        const bool inside = Inside(i % Size, i / Size, 2, 2, 10, 10);
        for (u32 c = 0; c < 4; ++c) {
            // MAX returns one of its operands without arithmetic, so exact equality holds. Inside
            // the rectangle red keeps the destination's 0.6, while green takes the source's 0.75.
            ASSERT_EQ(got[c], inside ? std::max(src[c], dst[c]) : dst[c]) << i << "." << c;
        }
    }
}

// A colour format the device cannot attach becomes an undefined attachment, warned about once.
TEST_F(GraphicsPipelineTest, UnattachableColorFormatIsLeftUndefined) {
    constexpr u32 FormatBc1 = 35;
    Programs programs{DataFormat8888, profile};
    const GraphicsPipelineKey key = BaseKey(FormatBc1, NumFormatUnorm);
    // Two builds with the same key: both must still yield a handle, and the second must not repeat
    // the warning.
    for (u32 i = 0; i < 2; ++i) {
        GraphicsPipeline::SerializationSupport sdata;
        EXPECT_TRUE(Build(key, programs, sdata)->Handle());
    }
    const std::string log = Logged();
    const std::string line = "does not support COLOR_ATTACHMENT_BIT";
    ExpectOnce(log, line);
}

// vkCreateGraphicsPipelines answering a failure from call `fail_from` on, counted.
u32 g_create_calls = 0;
// Calls are numbered from 1, so a threshold of 1 fails them all and 2 lets just the first one
// through.
u32 g_fail_from = 0;
PFN_vkCreateGraphicsPipelines g_real_create = nullptr;
// It is installed in place of the driver's entry point, so signature and calling convention have
// to match the Vulkan pointer type.
VkResult VKAPI_CALL FailingCreate(VkDevice device, VkPipelineCache cache, u32 count,
                                  const VkGraphicsPipelineCreateInfo* infos,
                                  const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    if (++g_create_calls < g_fail_from) {
        return g_real_create(device, cache, count, infos, allocator, pipelines);
    }
    // The handle is nulled along with the error, as a Vulkan driver does on failure, so the caller
    // never sees a stale value.
    pipelines[0] = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Scoped replacement of the creation entry point in the global dispatcher; the destructor puts the
// real one back even when an assertion leaves the test early. Only one may be alive at a time,
// since a nested one would save FailingCreate as the real function and forward calls to itself.
class FailingCreation {
public:
    explicit FailingCreation(u32 fail_from) {
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The real pointer must be saved before the dispatcher is overwritten, because both
        // forwarding and restoring depend on it.
        g_real_create = dispatcher.vkCreateGraphicsPipelines;
        g_create_calls = 0;
        g_fail_from = fail_from;
        dispatcher.vkCreateGraphicsPipelines = FailingCreate;
    }
    ~FailingCreation() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = g_real_create;
    }
};

// When creation never succeeds, the object still exists with its layout but without a handle, and
// the many failed calls add up to a single report in the counters, the trace and the log.
TEST_F(GraphicsPipelineTest, CreationThatKeepsFailingLeavesNoHandleAndReportsOnce) {
    Programs programs{DataFormat8888, profile};
    const GraphicsPipelineKey key = BaseKey(DataFormat8888, NumFormatUnorm);
    GraphicsPipeline::SerializationSupport sdata;
    const u64 built = g_velmoraport_pipelines_built.load();
    // Declared outside the block so that it outlives the hook and can be inspected once the real
    // entry point is back.
    std::unique_ptr<GraphicsPipeline> pipeline;
    {
        FailingCreation failing{1};
        pipeline = Build(key, programs, sdata);
        // Every call fails here, so this is the total number of attempts: the first one and ten
        // retries.
        EXPECT_EQ(g_create_calls, 11u);
    }
    EXPECT_FALSE(pipeline->Handle());
    EXPECT_TRUE(pipeline->GetLayout());
    EXPECT_EQ(g_velmoraport_pipelines_built.load(), built);
    const auto& trace = RenderTraceReader::Since();
    // Eleven failed calls still count as one failed pipeline.
    EXPECT_EQ(trace.Counts(), (std::vector<std::pair<RenderTrace::Counter, u64>>{
                                  {RenderTrace::Counter::GfxPipeFail, 1}}));
    const auto anomalies = trace.Anomalies();
    ASSERT_EQ(anomalies.size(), 1u);
    const std::string debug = pipeline->GetDebugString();
    EXPECT_EQ(anomalies[0],
              std::make_pair(RenderTrace::Anomaly::GfxCreateFail,
                             debug + " res=ErrorOutOfDeviceMemory mrt=0x0 samples=1 z=3 st=0"));
    const std::string log = Logged();
    const std::string line =
        "Failed to create graphics pipeline " + debug + ": ErrorOutOfDeviceMemory (skipping draw)";
    ExpectOnce(log, line);
    EXPECT_NE(log.find("Render.Vulkan"), std::string::npos) << log;
}

// Losing the squaring pass must not cost the main pipeline: its handle stays usable and only the
// squaring one is absent.
TEST_F(GraphicsPipelineTest, SquaringPipelineFailureKeepsTheMainPipeline) {
    Programs programs{DataFormat8888, profile};
    GraphicsPipelineKey key = BaseKey(DataFormat8888, NumFormatUnorm);
    key.blend_controls[0] = BlendControl(2, 2, 8); // MIN, squared as well
    GraphicsPipeline::SerializationSupport sdata;
    std::unique_ptr<GraphicsPipeline> pipeline;
    {
        FailingCreation failing{2};
        pipeline = Build(key, programs, sdata);
        // The first call creates the main pipeline, and the remaining eleven are the squaring
        // pipeline's failed attempts, the same number as in the test above.
        EXPECT_EQ(g_create_calls, 12u);
    }
    ASSERT_TRUE(pipeline->Handle());
    EXPECT_FALSE(pipeline->GetSquaringPipeline());
    const std::string debug = pipeline->GetDebugString();
    const auto& trace = RenderTraceReader::Since();
    // No pipeline failure is counted, because the main pipeline was built; the loss shows up only
    // as an anomaly of its own kind and one log line.
    EXPECT_TRUE(trace.Counts().empty());
    const auto anomalies = trace.Anomalies();
    ASSERT_EQ(anomalies.size(), 1u);
    EXPECT_EQ(anomalies[0], std::make_pair(RenderTrace::Anomaly::SquareFail,
                                           debug + " res=ErrorOutOfDeviceMemory"));
    const std::string log = Logged();
    const std::string line =
        "Failed to create the squaring pipeline " + debug + ": ErrorOutOfDeviceMemory";
    ExpectOnce(log, line);
}

} // namespace
