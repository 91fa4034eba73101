/*
 * Takes guest shader programs from their instruction words to pixels in host memory. Programs
 * builds a vertex and a fragment GuestStage, translates both to SPIR-V modules and parses the
 * fetch shader. GraphicsDrawTest::Build combines these with a key, usually one started from
 * BaseKey, into a GraphicsPipeline. Draw then runs a list of passes and returns a Frame, which
 * ExpectPixels compares with a function of the pixel position. Programs owns the shader modules
 * and the stage infos that Build only points to, so it has to exist while a pipeline is being
 * built.
 */
#pragma once

// Guest programs translated for the device, graphics keys and a small target to draw into.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "gpu/shim/runtime_imports.h"
#include "logged_device_test.h"
#include "render_trace_fake.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace GraphicsDraw {

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;

// Draw, the rectangle helpers and ExpectPixels all rely on this one value, so target, vertices and
// expected pixels change together.
constexpr u32 Size = 16;
// A made-up address that is never dereferenced here. VertexUserData puts it into the V#, and Draw
// subtracts it again to get host buffer offsets.
constexpr u64 VertexBase = 0x1000; // guest address of the vertex buffer in the V#
constexpr u32 DataFormat8888 = 10;
// The same 14 that VertexUserData packs into the last V# word, together with the 7 of
// NumFormatFloat.
constexpr u32 DataFormat32x4 = 14;
constexpr u32 NumFormatUnorm = 0;
constexpr u32 NumFormatFloat = 7;

inline Instance& Device() {
    return VulkanTest::Device();
}

// Turns a stage into its slot in the per-stage arrays of the key, infos, runtimes and modules, so
// that all four agree.
inline u32 Index(SwStage stage) {
    return static_cast<u32>(stage);
}

// A guest program of the end-to-end suite translated for the device, with its module.
struct GuestStage {
    // The members are initialised in the order of their declaration. user_data has to stay ahead
    // of info, because info is built from the member after the argument has been moved away. Note
    // that Info takes the hardware stage first and RuntimeInfo the software stage first.
    GuestStage(std::string_view name, HwStage hw, SwStage sw, std::vector<u32> ud,
               const Shader::Profile& profile)
        : user_data{std::move(ud)}, info{hw, sw, 0xE2E0 + static_cast<u64>(sw), user_data},
          runtime{sw, hw}, code{::FindFixture(k_e2e_programs, name)} {
        // Read from the member, since ud is empty after the move.
        runtime.num_user_data = static_cast<u32>(user_data.size());
        // Only the fragment stage needs these: they enable its one interpolated input and match
        // the single-sample target.
        if (sw == SwStage::Fragment) {
            auto& fs = runtime.fs_info;
            fs.en_flags = 0x2; // perspective centre barycentrics in v0, v1
            fs.addr_flags = 0x2;
            fs.num_inputs = 1;
            fs.inputs[0] = {0, 0, 0, 0};
            fs.num_samples = 1;
        }
        // The parameter hides the member of the same name, so the assignment needs this->.
        this->profile = profile;
    }
    ~GuestStage() {
        // The handle stays null if Translate was never called.
        if (module) {
            Device().GetDevice().destroyShaderModule(module);
        }
    }

    // Call it once per object, since a second call would replace the module handle without
    // destroying the first. The caller passes the same bindings object to both stages, so what one
    // stage takes is known to the next.
    void Translate(Shader::Backend::Bindings& bindings) {
        // The pools back the IR program, so they have to last until the SPIR-V has been emitted.
        // Only the words in spirv and the module outlive this call.
        Shader::Pools pools;
        Shader::IR::Program program = Shader::TranslateProgram(code, pools, info, runtime, profile);
        spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        module = CompileSPV(spirv, Device().GetDevice());
    }

    // Declared before info, whose construction reads it.
    std::vector<u32> user_data;
    Shader::Info info;
    Shader::RuntimeInfo runtime;
    std::span<const u32> code;
    Shader::Profile profile;
    std::vector<u32> spirv;
    vk::ShaderModule module{};
};

// vs_main with fetch_two: position and colour from one 32-byte vertex; ps_main writes the
// interpolated colour to target 0 in `color_format` (a key colour entry's low bits).
struct Programs {
    // The vertex stage gets the twelve words of VertexUserData and the fragment stage a single
    // zero word. After construction both modules exist and fetch is set.
    explicit Programs(u32 color_format, const Shader::Profile& profile)
        : vs{"vs_main", HwStage::Vertex, SwStage::Vertex, VertexUserData(), profile},
          ps{"ps_main", HwStage::Fragment, SwStage::Fragment, {0}, profile} {
        // The shift binds tighter than the OR, so 9 lands above the low 13 bits. A color_format of
        // 10 gives 0x1200A; a value of 0x2000 or more would run into the export part.
        ps.runtime.fs_info.color_buffers[0].format = color_format | 9u << 13; // 32_ABGR export
        ps.runtime.fs_info.color_buffers[0].swizzle = {0, 1, 2, 3};
        // One object runs through both translations, fragment stage first. Swapping the calls
        // could change the binding numbers each stage gets.
        Shader::Backend::Bindings bindings{};
        ps.Translate(bindings);
        vs.Translate(bindings);
        // Has to follow the translation of vs, whose info it reads.
        fetch = Shader::Gcn::ParseFetchShader(vs.info);
    }

    // Words 4 to 7 hold the V# of the vertex buffer and words 10 and 11 the address of the fetch
    // program. The other words stay 0.
    static std::vector<u32> VertexUserData() {
        const std::span<const u32> fetch_code = ::FindFixture(k_e2e_programs, "fetch_two");
        // A real host pointer, unlike VertexBase, because the fetch program is read by the parser
        // on the CPU. The fixture's words must therefore stay in place.
        const u64 address = reinterpret_cast<u64>(fetch_code.data());
        std::vector<u32> ud(12);
        ud[4] = static_cast<u32>(VertexBase);
        // One vertex is 32 bytes: four floats of position and four of colour, exactly as Draw
        // packs them. Changing that layout means changing this stride too.
        ud[5] = 32u << 16;                      // stride
        ud[6] = 64;                             // records
        // The three parts do not overlap: 0xFAC | 0x7000 | 0x70000 gives 0x77FAC.
        ud[7] = 0xFAC | 7u << 12 | 14u << 15;   // 32_32_32_32 float
        // The 64-bit pointer is split into low and high halves, so 0x100002000 becomes 0x2000 and
        // 1.
        ud[10] = static_cast<u32>(address);
        ud[11] = static_cast<u32>(address >> 32);
        return ud;
    }

    // The entries point into this object, so the result must not be used after Programs is gone.
    // Stages other than vertex and fragment stay null.
    GraphicsPipeline::StageInfos Infos() const {
        GraphicsPipeline::StageInfos infos{};
        infos[Index(SwStage::Vertex)] = &vs.info;
        infos[Index(SwStage::Fragment)] = &ps.info;
        return infos;
    }
    // Returns copies, so a test can alter a runtime for one pipeline without touching the
    // translated stages.
    GraphicsPipeline::RuntimeInfos Runtimes() const {
        GraphicsPipeline::RuntimeInfos runtimes{};
        runtimes[Index(SwStage::Vertex)] = vs.runtime;
        runtimes[Index(SwStage::Fragment)] = ps.runtime;
        return runtimes;
    }
    // Handles only; the modules still belong to vs and ps and are destroyed with them.
    GraphicsPipeline::StageModules Modules() const {
        GraphicsPipeline::StageModules modules{};
        modules[Index(SwStage::Vertex)] = vs.module;
        modules[Index(SwStage::Fragment)] = ps.module;
        return modules;
    }

    // Declared before ps, so it is constructed first and destroyed last, although its translation
    // comes second.
    GuestStage vs;
    GuestStage ps;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
};

// A starting point for tests: one colour target of the given format and a depth target. Fields
// that are not set here keep the zero of the empty initialiser. Tests can change single fields
// before calling Build.
inline GraphicsPipelineKey BaseKey(u32 data_format, u32 num_format) {
    GraphicsPipelineKey key{};
    // The two ids differ and are not 0, so both stages are marked as present and distinct.
    key.stage_ids[Index(SwStage::Vertex)] = 1;
    key.stage_ids[Index(SwStage::Fragment)] = 2;
    key.num_color_attachments = 1;
    key.color_formats[0].data_format = data_format;
    key.color_formats[0].num_format = num_format;
    // The target's write mask and the shader's export mask both have to allow a channel, so both
    // enable all four.
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    key.rop3 = 0xCC;
    // All three sample counts are 1 to agree with TestImage, which creates single-sample images.
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples[0] = 1;
    // Matches the eD32Sfloat image that Draw attaches; another depth format would not fit that
    // target.
    key.depth.z_format = 3; // 32-bit float depth
    key.raster.prim_type = 4;
    key.raster.polygon_mode = 2;
    key.raster.clip_space_dx = 1;
    return key;
}

// CB_BLENDi_CONTROL with blending on, the same factors for colour and alpha.
inline u32 BlendControl(u32 src, u32 func, u32 dst) {
    // The source factor fills bits 0 to 4, the function bits 5 to 7 and the target factor bits 8
    // to 12, while bit 30 turns blending on. For src 4, func 0 and dst 5 the result is 0x40000504.
    // The arguments are not masked, so factors must stay below 32 and func below 8.
    return src | func << 5 | dst << 8 | 1u << 30;
}

// Not the layout the GPU fetches. Draw writes z and w between y and the colour, which makes up the
// 32-byte stride of the V#.
struct Vertex {
    f32 x, y;
    std::array<f32, 4> color;
};

// Pixel (px, py) of the Size x Size target as a position.
inline f32 Ndc(f32 pixel) {
    // The argument is a pixel edge. A rectangle from 4 to 12 spans -0.5 to 0.5 and so covers the
    // centres 4.5 to 11.5.
    return pixel / (Size / 2.0f) - 1.0f;
}

// The handles belong to this object alone. Avoid copying it, since each copy would destroy the
// same image, view and memory.
struct TestImage {
    TestImage(vk::Format format, vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect_)
        : aspect{aspect_} {
        const vk::Device device = Device().GetDevice();
        image = device
                    .createImage({
                        .imageType = vk::ImageType::e2D,
                        .format = format,
                        .extent = {Size, Size, 1},
                        .mipLevels = 1,
                        .arrayLayers = 1,
                        .samples = vk::SampleCountFlagBits::e1,
                        .tiling = vk::ImageTiling::eOptimal,
                        .usage = usage | vk::ImageUsageFlagBits::eTransferSrc,
                    })
                    .value;
        const vk::MemoryRequirements req = device.getImageMemoryRequirements(image);
        const auto& props = Device().GetMemoryProperties();
        u32 type = 0;
        // Skips types the image cannot use or that are not device-local. There is no bound on
        // type, because Vulkan guarantees a match for every image.
        while (!((req.memoryTypeBits >> type) & 1) ||
               !(props.memoryTypes[type].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal)) {
            ++type;
        }
        memory = device.allocateMemory({.allocationSize = req.size, .memoryTypeIndex = type}).value;
        (void)device.bindImageMemory(image, memory, 0);
        // Comes after the bind, since a view needs an image that already has memory.
        view = device
                   .createImageView({
                       .image = image,
                       .viewType = vk::ImageViewType::e2D,
                       .format = format,
                       .subresourceRange = {aspect, 0, 1, 0, 1},
                   })
                   .value;
    }
    ~TestImage() {
        const vk::Device device = Device().GetDevice();
        // Reverse order of creation, so nothing is destroyed while something else is still built
        // on it.
        device.destroyImageView(view);
        device.destroyImage(image);
        device.freeMemory(memory);
    }

    vk::ImageAspectFlags aspect;
    vk::Image image;
    vk::DeviceMemory memory;
    vk::ImageView view;
};

// One draw: a pipeline and its vertices.
struct DrawPass {
    vk::Pipeline pipeline;
    // A borrowed pointer that Draw uses for the vertex inputs and the resource binding. It may
    // differ from the object that made the handle, as long as both have the same layout.
    const GraphicsPipeline* layout_source;
    std::vector<Vertex> vertices;
};

// Rows follow each other without padding, top row first. The size of color depends on the
// texel_bytes given to Draw, so ExpectPixels suits only 4-byte texels.
struct Frame {
    std::vector<u8> color; // Size x Size texels
    std::vector<f32> depth;
};

// Sets fixed values for all the state a test does not vary. It runs again for each pass, after the
// pipeline bind and before the draw.
inline void SetDynamicState(vk::CommandBuffer cmdbuf) {
    const Instance& instance = Device();
    const vk::Viewport viewport{0.0f, 0.0f, Size, Size, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {Size, Size}};
    cmdbuf.setViewportWithCount(viewport);
    cmdbuf.setScissorWithCount(scissor);
    const std::array<f32, 4> constants{0, 0, 0, 0};
    cmdbuf.setBlendConstants(constants.data());
    cmdbuf.setDepthTestEnable(true);
    cmdbuf.setDepthWriteEnable(true);
    // Together with the enabled test and write, this stores the depth of each covered pixel
    // whatever was there before. The last pass to cover a pixel wins.
    cmdbuf.setDepthCompareOp(vk::CompareOp::eAlways);
    cmdbuf.setDepthBiasEnable(false);
    cmdbuf.setDepthBias(0.0f, 0.0f, 0.0f);
    cmdbuf.setStencilTestEnable(false);
    cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
    cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
    cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
    cmdbuf.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                        vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
    // Lets tests list rectangle corners in either winding.
    cmdbuf.setCullMode(vk::CullModeFlagBits::eNone);
    cmdbuf.setFrontFace(vk::FrontFace::eCounterClockwise);
    cmdbuf.setRasterizerDiscardEnable(false);
    cmdbuf.setLineWidth(1.0f);
    cmdbuf.setPrimitiveRestartEnable(false);
    // Without the feature, Vulkan forbids these calls, so they are left out.
    if (instance.GetFeatures().depthBounds) {
        cmdbuf.setDepthBoundsTestEnable(false);
        cmdbuf.setDepthBounds(0.0f, 1.0f);
    }
    // Needs both the extension and its colour write mask feature. Otherwise the mask has to come
    // from the pipeline itself.
    if (instance.IsExtendedDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask) {
        const vk::ColorComponentFlags all{0xF};
        cmdbuf.setColorWriteMaskEXT(0, all);
    }
}

// Builds graphics pipelines on the shared device and draws them into a Size x Size target.
class GraphicsDrawTest : public VulkanTest::LoggedDeviceTest {
protected:
    // Runs before each test and puts the shared runtime and trace state back to a known start, so
    // that no test sees what another left.
    void SetUp() override {
        VelmoraRuntime::Rebind();
        RenderTrace::Trace() = {};
        // Draw calls setVertexInputEXT, so the device must support it. On failure the macro leaves
        // SetUp at once and gtest skips the test body.
        ASSERT_TRUE(Device().IsVertexInputDynamicStateSupported());
        StartCapture();
    }
    void TearDown() override {
        EndCapture();
    }

    std::unique_ptr<GraphicsPipeline> Build(const GraphicsPipelineKey& key, const Programs& programs,
                                            GraphicsPipeline::SerializationSupport& sdata,
                                            bool preloading = false) {
        // A bad key is reported, but the expectation is not fatal and the pipeline is still built.
        EXPECT_FALSE(FindBadKeyField(key));
        // Unpacks Programs for the overload below. The fetch data is copied, so one Programs
        // object can serve several pipelines.
        return Build(key, programs.Infos(), programs.Runtimes(), programs.fetch, programs.Modules(),
                     sdata, preloading);
    }
    // Takes the parts separately, for tests that want to mix or alter stages. Unlike the overload
    // above, it does not check the key.
    std::unique_ptr<GraphicsPipeline> Build(const GraphicsPipelineKey& key,
                                            const GraphicsPipeline::StageInfos& infos,
                                            const GraphicsPipeline::RuntimeInfos& runtimes,
                                            std::optional<Shader::Gcn::FetchShaderData> fetch,
                                            const GraphicsPipeline::StageModules& modules,
                                            GraphicsPipeline::SerializationSupport& sdata,
                                            bool preloading) {
        // Uses a null pipeline cache. The pipeline is handed the fixture's scheduler, heap and
        // profile, so it should be released before the test object ends.
        return std::make_unique<GraphicsPipeline>(Device(), scheduler, heap, profile, key,
                                                  vk::PipelineCache{}, infos, runtimes,
                                                  std::move(fetch), modules, sdata, preloading);
    }

    // Clears the target, runs the passes in order in one rendering and reads the images back.
    // An undefined colour format draws depth only.
    Frame Draw(vk::Format color_format, u32 texel_bytes, const vk::ClearColorValue& clear,
               const std::vector<DrawPass>& passes) {
        // An undefined format skips everything that concerns colour, down to the copy, while depth
        // is still drawn and read.
        const bool with_color = color_format != vk::Format::eUndefined;
        std::optional<TestImage> color;
        if (with_color) {
            color.emplace(color_format, vk::ImageUsageFlagBits::eColorAttachment,
                          vk::ImageAspectFlagBits::eColor);
        }
        TestImage depth{vk::Format::eD32Sfloat, vk::ImageUsageFlagBits::eDepthStencilAttachment,
                        vk::ImageAspectFlagBits::eDepth};
        std::vector<Vertex> all_vertices;
        for (const DrawPass& pass : passes) {
            all_vertices.insert(all_vertices.end(), pass.vertices.begin(), pass.vertices.end());
        }
        std::vector<f32> vertex_words;
        for (const Vertex& v : all_vertices) {
            // Position first, then colour, in the order the 32-byte stride in VertexUserData
            // expects. With zero-to-one clip depth, a shader that passes z through stores 0.5.
            vertex_words.insert(vertex_words.end(), {v.x, v.y, 0.5f, 1.0f});
            vertex_words.insert(vertex_words.end(), v.color.begin(), v.color.end());
        }
        // An empty pass list gives no words, and the 64-byte minimum then still yields a buffer
        // that can be created.
        VideoCore::Buffer vertices{Device(), 0, std::max<u64>(vertex_words.size() * 4, 64),
                                   VideoCore::MemoryType::HostCached, "graphics test vertices"};
        std::memcpy(vertices.MappedData(), vertex_words.data(), vertex_words.size() * 4);
        // The GPU may not see writes to cached memory until they are flushed.
        vertices.Flush(0, vertices.SizeBytes());
        // Computed in 64 bits. For RGBA8 it is 1024, and the minimum of 4 covers depth-only calls
        // that pass 0.
        const u64 color_bytes = std::max<u64>(u64{Size} * Size * texel_bytes, 4);
        VideoCore::Buffer color_out{Device(), 0, color_bytes, VideoCore::MemoryType::HostCached,
                                    "graphics test colour"};
        VideoCore::Buffer depth_out{Device(), 0, u64{Size} * Size * 4,
                                    VideoCore::MemoryType::HostCached, "graphics test depth"};

        const auto barrier = [](vk::CommandBuffer cmdbuf, const TestImage& image,
                                vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier2 b{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .dstAccessMask =
                    vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                .oldLayout = from,
                .newLayout = to,
                .image = image.image,
                .subresourceRange = {image.aspect, 0, 1, 0, 1},
            };
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
        };
        // Capturing by reference works because the images, the clear value and the lambda's other
        // inputs all live until Finish has returned.
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            if (with_color) {
                barrier(cmdbuf, *color, vk::ImageLayout::eUndefined,
                        vk::ImageLayout::eColorAttachmentOptimal);
            }
            // The old contents may be discarded through eUndefined because the attachment is
            // cleared when rendering begins.
            barrier(cmdbuf, depth, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eDepthAttachmentOptimal);
            const vk::RenderingAttachmentInfo color_attachment{
                .imageView = with_color ? color->view : vk::ImageView{},
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = clear,
            };
            const vk::RenderingAttachmentInfo depth_attachment{
                .imageView = depth.view,
                .imageLayout = vk::ImageLayout::eDepthAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue{.depthStencil = {1.0f, 0}},
            };
            // Opened here and closed after the loop, so the clear happens once and all passes
            // blend or overwrite in list order.
            cmdbuf.beginRendering({
                .renderArea = {{0, 0}, {Size, Size}},
                .layerCount = 1,
                .colorAttachmentCount = with_color ? 1u : 0u,
                .pColorAttachments = with_color ? &color_attachment : nullptr,
                .pDepthAttachment = &depth_attachment,
            });
        });
        u32 first_vertex = 0;
        for (const DrawPass& pass : passes) {
            VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes;
            VertexInputList<vk::VertexInputBindingDescription2EXT> bindings;
            VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
            VertexInputList<AmdGpu::Buffer> guest_buffers;
            // Asks the pipeline for its inputs in terms of guest buffers, which are mapped to the
            // host buffer below. The expectation only reports a failure; recording goes on.
            EXPECT_TRUE(pass.layout_source->GetVertexInputs(attributes, bindings, divisors,
                                                            guest_buffers, 1, 1));
            const vk::Pipeline handle = pass.pipeline;
            // Copies what belongs to this iteration, so the lambda does not depend on variables
            // that are gone or changed by the time it runs.
            scheduler.Record([&, handle, attributes, bindings, guest_buffers,
                              first_vertex](vk::CommandBuffer cmdbuf) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
                SetDynamicState(cmdbuf);
                cmdbuf.setVertexInputEXT(bindings, attributes);
                for (u32 i = 0; i < bindings.size(); ++i) {
                    const vk::Buffer buffer = vertices.Handle();
                    // Turns the guest address back into an offset: 0x1000 gives 0 and 0x1010 gives
                    // 16. A V# based below VertexBase would wrap to a huge offset.
                    const vk::DeviceSize offset = guest_buffers[i].base_address() - VertexBase;
                    cmdbuf.bindVertexBuffers(bindings[i].binding, buffer, offset);
                }
            });
            std::vector<vk::WriteDescriptorSet> no_writes;
            // Placed between two Record calls so that the pass's resources are bound after its
            // pipeline and before its draw.
            pass.layout_source->BindResources(no_writes, Shader::PushData{});
            const u32 count = static_cast<u32>(pass.vertices.size());
            // Both numbers are captured by value, because first_vertex moves on right after this
            // call.
            scheduler.Record([count, first_vertex](vk::CommandBuffer cmdbuf) {
                cmdbuf.draw(count, 1, first_vertex, 0);
            });
            first_vertex += count;
        }
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            // Has to come first, since neither the layout changes nor the copies below may happen
            // while rendering is active.
            cmdbuf.endRendering();
            if (with_color) {
                barrier(cmdbuf, *color, vk::ImageLayout::eColorAttachmentOptimal,
                        vk::ImageLayout::eTransferSrcOptimal);
            }
            barrier(cmdbuf, depth, vk::ImageLayout::eDepthAttachmentOptimal,
                    vk::ImageLayout::eTransferSrcOptimal);
            vk::BufferImageCopy copy{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {Size, Size, 1},
            };
            if (with_color) {
                cmdbuf.copyImageToBuffer(color->image, vk::ImageLayout::eTransferSrcOptimal,
                                         color_out.Handle(), copy);
            }
            // Only the aspect differs between the two copies. The depth copy yields one 32-bit
            // float per pixel, which is why depth_out has 16 * 16 * 4 = 1024 bytes.
            copy.imageSubresource.aspectMask = vk::ImageAspectFlagBits::eDepth;
            cmdbuf.copyImageToBuffer(depth.image, vk::ImageLayout::eTransferSrcOptimal,
                                     depth_out.Handle(), copy);
            // Without this, the end of the GPU work would not guarantee that the host can read the
            // copied data.
            const vk::MemoryBarrier2 to_host{
                .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        });
        // Blocks until the recorded work is done. Reading the buffers or leaving the function
        // earlier would race with the GPU.
        scheduler.Finish();
        Frame frame;
        // Must come before the memcpy, or the CPU might read old cache contents.
        color_out.Invalidate(0, color_bytes);
        frame.color.resize(color_bytes);
        std::memcpy(frame.color.data(), color_out.MappedData(), color_bytes);
        depth_out.Invalidate(0, depth_out.SizeBytes());
        frame.depth.resize(u64{Size} * Size);
        std::memcpy(frame.depth.data(), depth_out.MappedData(), depth_out.SizeBytes());
        return frame;
    }

    // Declared first so that it outlives the scheduler and the heap; Build passes it to each
    // pipeline.
    Shader::Profile profile = BuildShaderProfile(Device(), 12);
    Scheduler scheduler{Device(), false};
    // Takes the scheduler's semaphore, so it must stay declared after scheduler. It is then also
    // destroyed before it.
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
};

// Rounds to the nearest step, with ties away from zero: 0.5 gives 127.5 and so 128. Channels must
// lie between 0 and 1, since 1.5 would give 383 and wrap to 127.
inline std::array<u8, 4> Unorm8(const std::array<f32, 4>& color) {
    std::array<u8, 4> texel{};
    for (u32 c = 0; c < 4; ++c) {
        texel[c] = static_cast<u8>(std::lround(color[c] * 255.0f));
    }
    return texel;
}

// Exact unorm values, so that no conversion meets a rounding tie.
inline std::array<f32, 4> FromUnorm8(const std::array<u8, 4>& texel) {
    std::array<f32, 4> color{};
    for (u32 c = 0; c < 4; ++c) {
        color[c] = texel[c] / 255.0f;
    }
    return color;
}

// Compares an RGBA8 frame with `expected(px, py)`, reporting the first few differences.
inline void ExpectPixels(const Frame& frame,
                         const std::function<std::array<u8, 4>(u32, u32)>& expected) {
    // Counts all mismatches, although only the first four are printed. With ten wrong pixels there
    // are four messages, and the final check reports 10.
    u32 differences = 0;
    for (u32 py = 0; py < Size; ++py) {
        for (u32 px = 0; px < Size; ++px) {
            const std::array<u8, 4> want = expected(px, py);
            // Four bytes per texel, row by row, so pixel (3, 2) starts at byte (2 * 16 + 3) * 4 =
            // 140. The frame must hold 1024 bytes of colour.
            const u8* got = &frame.color[(py * Size + px) * 4];
            // The counter goes up only when the bytes differ, because && stops at an equal pixel.
            if (std::memcmp(got, want.data(), 4) != 0 && ++differences <= 4) {
                ADD_FAILURE() << "pixel " << px << "," << py << ": got " << int{got[0]} << " "
                              << int{got[1]} << " " << int{got[2]} << " " << int{got[3]}
                              << ", want " << int{want[0]} << " " << int{want[1]} << " "
                              << int{want[2]} << " " << int{want[3]};
            }
        }
    }
    EXPECT_EQ(differences, 0u);
}

// The rectangle covering pixels [x0, x1) x [y0, y1), as three corners of a rectangle list.
inline std::vector<Vertex> RectCorners(u32 x0, u32 y0, u32 x1, u32 y1,
                                       const std::array<f32, 4>& c) {
    // The corner (x1, y1) is left out, as a rectangle list derives it from the other three. Drawn
    // as a triangle list, this would cover only the upper left half.
    return {{Ndc(x0), Ndc(y0), c}, {Ndc(x1), Ndc(y0), c}, {Ndc(x0), Ndc(y1), c}};
}

// The same rectangle as two triangles.
inline std::vector<Vertex> RectTriangles(u32 x0, u32 y0, u32 x1, u32 y1,
                                         const std::array<f32, 4>& c) {
    // Both triangles have the same winding and share the edge from (x1, y0) to (x0, y1). Vulkan
    // covers a shared edge without overlap, so a blended rectangle does not blend twice along the
    // diagonal.
    return {{Ndc(x0), Ndc(y0), c}, {Ndc(x1), Ndc(y0), c}, {Ndc(x0), Ndc(y1), c},
            {Ndc(x1), Ndc(y0), c}, {Ndc(x1), Ndc(y1), c}, {Ndc(x0), Ndc(y1), c}};
}

// Tells which pixels RectCorners and RectTriangles cover. The upper bounds are excluded: for 4 to
// 12, pixel 4 is inside and pixel 12 is not. Equal bounds contain no pixel.
inline bool Inside(u32 px, u32 py, u32 x0, u32 y0, u32 x1, u32 y1) {
    return px >= x0 && px < x1 && py >= y0 && py < y1;
}

} // namespace GraphicsDraw
