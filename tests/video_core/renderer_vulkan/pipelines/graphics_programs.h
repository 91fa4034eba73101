/*
 * Turns two small guest programs into a graphics pipeline and checks what it draws. Programs
 * translates both stages and parses the fetch shader; Infos, Runtimes and Modules hand the
 * results, indexed by software stage, to GraphicsDrawTest::Build together with a key that starts
 * from BaseKey. Draw runs the passes and ExpectPixels compares the returned frame with a per-pixel
 * function. The rectangle helpers and Inside share one half-open pixel convention, so geometry and
 * expected image can come from the same four numbers. A Programs object owns its shader modules
 * and must outlive the Build calls that use it.
 */
#pragma once

// The end-to-end suite's vertex and fragment programs translated for the device, graphics keys
// over them, and a test fixture that builds pipelines and draws them with the draw fixture.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "draw_fixture.h"
#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "gpu/shim/base/runtime_imports.h"
#include "logged_device_test.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace PipelineTest {

using Shader::HwStage;
using Shader::SwStage;

constexpr u32 DataFormat8888 = 10;
constexpr u32 DataFormat32x4 = 14;
constexpr u32 NumFormatUnorm = 0;
constexpr u32 NumFormatFloat = 7;

// Every per-stage array here is indexed this way, so the key's stage ids, the infos, the runtimes
// and the modules of one stage line up.
inline u32 Index(SwStage stage) {
    return static_cast<u32>(stage);
}

// A guest program of the end-to-end suite translated for the device, with its module.
struct GuestStage {
    // The initialisers run in declaration order: user_data must come before info, which is built
    // from the already filled member and not from the moved-out parameter. Adding the stage number
    // to 0xE2E0 gives the two stages different values.
    GuestStage(std::string_view name, HwStage hw, SwStage sw, std::vector<u32> ud,
               const Shader::Profile& profile)
        : user_data{std::move(ud)}, info{hw, sw, 0xE2E0 + static_cast<u64>(sw), user_data},
          runtime{sw, hw}, code{::FindFixture(k_e2e_programs, name)} {
        runtime.num_user_data = static_cast<u32>(user_data.size());
        if (sw == SwStage::Fragment) {
            auto& fs = runtime.fs_info;
            fs.en_flags = 0x2; // perspective centre barycentrics in v0, v1
            fs.addr_flags = 0x2;
            fs.num_inputs = 1;
            fs.inputs[0] = {0, 0, 0, 0};
            fs.num_samples = 1;
        }
        this->profile = profile;
    }
    // The module handle is null until Translate has run, so a stage that was never translated has
    // nothing to destroy.
    ~GuestStage() {
        if (module) {
            Device().GetDevice().destroyShaderModule(module);
        }
    }

    // Meant for one call per object, since the destructor destroys just the last module stored.
    void Translate(Shader::Backend::Bindings& bindings) {
        Shader::Pools pools;
        Shader::IR::Program program = Shader::TranslateProgram(code, pools, info, runtime, profile);
        spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        module = CompileSPV(spirv, Device().GetDevice());
    }

    std::vector<u32> user_data;
    Shader::Info info;
    Shader::RuntimeInfo runtime;
    // A view of words in the fixture table, not a copy.
    std::span<const u32> code;
    Shader::Profile profile;
    std::vector<u32> spirv;
    vk::ShaderModule module{};
};

// vs_main with fetch_two: position and colour from one 32-byte vertex; ps_main writes the
// interpolated colour to target 0 in `color_format` (a key colour entry's low bits).
struct Programs {
    explicit Programs(u32 color_format, const Shader::Profile& profile)
        : vs{"vs_main", HwStage::Vertex, SwStage::Vertex, VertexUserData(), profile},
          ps{"ps_main", HwStage::Fragment, SwStage::Fragment, {0}, profile} {
        // The shift binds tighter than the or, so 9 lands at bit 13 and color_format has to stay
        // below 1 << 13 to keep the two apart.
        ps.runtime.fs_info.color_buffers[0].format = color_format | 9u << 13; // 32_ABGR export
        ps.runtime.fs_info.color_buffers[0].swizzle = {0, 1, 2, 3};
        // One bindings object goes through both translations, fragment first, so the vertex stage
        // starts from what the fragment stage left in it.
        Shader::Backend::Bindings bindings{};
        ps.Translate(bindings);
        vs.Translate(bindings);
        fetch = Shader::Gcn::ParseFetchShader(vs.info);
    }

    static std::vector<u32> VertexUserData() {
        const std::span<const u32> fetch_code = ::FindFixture(k_e2e_programs, "fetch_two");
        const u64 address = reinterpret_cast<u64>(fetch_code.data());
        // Words left unset stay zero, and the vector's size becomes num_user_data, here 12. Words
        // 4 to 7 describe the vertex buffer; words 10 and 11 hold the host address of the
        // fetch_two code, low half first.
        std::vector<u32> ud(12);
        // Just the low 32 bits of the address are stored, and the low half of the next word stays
        // zero, so VertexBase has to fit in 32 bits.
        ud[4] = static_cast<u32>(VertexBase);
        ud[5] = 32u << 16;                      // stride
        // 64 records of 32 bytes span 2048 bytes, which bounds the vertices one buffer can supply.
        ud[6] = 64;                             // records
        // 7 and 14 are the values of NumFormatFloat and DataFormat32x4.
        ud[7] = 0xFAC | 7u << 12 | 14u << 15;   // 32_32_32_32 float
        ud[10] = static_cast<u32>(address);
        ud[11] = static_cast<u32>(address >> 32);
        return ud;
    }

    // The pointers lead into this object, so it must stay alive and in place while they are used.
    // Stages other than these two keep a null entry.
    GraphicsPipeline::StageInfos Infos() const {
        GraphicsPipeline::StageInfos infos{};
        infos[Index(SwStage::Vertex)] = &vs.info;
        infos[Index(SwStage::Fragment)] = &ps.info;
        return infos;
    }
    GraphicsPipeline::RuntimeInfos Runtimes() const {
        GraphicsPipeline::RuntimeInfos runtimes{};
        runtimes[Index(SwStage::Vertex)] = vs.runtime;
        runtimes[Index(SwStage::Fragment)] = ps.runtime;
        return runtimes;
    }
    // Ownership stays with the two GuestStage members; callers must not destroy these handles.
    GraphicsPipeline::StageModules Modules() const {
        GraphicsPipeline::StageModules modules{};
        modules[Index(SwStage::Vertex)] = vs.module;
        modules[Index(SwStage::Fragment)] = ps.module;
        return modules;
    }

    GuestStage vs;
    GuestStage ps;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
};

// A minimal key for one colour target with all four channels written; tests change single fields
// from here. The stage ids just need to tell the two programs apart in the key.
inline GraphicsPipelineKey BaseKey(u32 data_format, u32 num_format) {
    GraphicsPipelineKey key{};
    key.stage_ids[Index(SwStage::Vertex)] = 1;
    key.stage_ids[Index(SwStage::Fragment)] = 2;
    key.num_color_attachments = 1;
    key.color_formats[0].data_format = data_format;
    key.color_formats[0].num_format = num_format;
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    key.rop3 = 0xCC;
    // The three sample counts agree at 1; a multisampled variant has to consider all of them.
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples[0] = 1;
    key.depth.z_format = 3; // 32-bit float depth
    key.raster.prim_type = 4;
    key.raster.polygon_mode = 2;
    key.raster.clip_space_dx = 1;
    return key;
}

// CB_BLENDi_CONTROL with blending on, the same factors for colour and alpha.
inline u32 BlendControl(u32 src, u32 func, u32 dst) {
    // Source factor in bits 0 to 4, function from bit 5, destination factor from bit 8, enable at
    // bit 30. For src 4, func 0, dst 5 the result is 0x40000504. A src above 31 would spill into
    // the function.
    return src | func << 5 | dst << 8 | 1u << 30;
}

// Builds graphics pipelines on the shared device and draws them into the small target.
class GraphicsDrawTest : public VulkanTest::LoggedDeviceTest {
protected:
    void SetUp() override {
        VelmoraRuntime::Rebind();
        RenderTraceReader::Since().Reset();
        ASSERT_TRUE(Device().IsVertexInputDynamicStateSupported());
        // Capture begins last, so only messages from the test body count. The scheduler and the
        // heap are members, built before SetUp and destroyed after TearDown, so theirs fall
        // outside the capture.
        StartCapture();
    }
    void TearDown() override {
        EndCapture();
    }

    std::unique_ptr<GraphicsPipeline> Build(const GraphicsPipelineKey& key, const Programs& programs,
                                            GraphicsPipeline::SerializationSupport& sdata,
                                            bool preloading = false) {
        // A bad key field is reported without stopping the build. The fetch data is copied into
        // the call below, so the same Programs can serve several pipelines.
        EXPECT_FALSE(FindBadKeyField(key));
        return Build(key, programs.Infos(), programs.Runtimes(), programs.fetch, programs.Modules(),
                     sdata, preloading);
    }
    std::unique_ptr<GraphicsPipeline> Build(const GraphicsPipelineKey& key,
                                            const GraphicsPipeline::StageInfos& infos,
                                            const GraphicsPipeline::RuntimeInfos& runtimes,
                                            std::optional<Shader::Gcn::FetchShaderData> fetch,
                                            const GraphicsPipeline::StageModules& modules,
                                            GraphicsPipeline::SerializationSupport& sdata,
                                            bool preloading) {
        // The null pipeline cache means no driver cache object takes part in creation. This
        // overload does not check the key, so callers that pass their own parts can use it
        // directly.
        return std::make_unique<GraphicsPipeline>(Device(), scheduler, heap, profile, key,
                                                  vk::PipelineCache{}, infos, runtimes,
                                                  std::move(fetch), modules, sdata, preloading);
    }

    Frame Draw(vk::Format color_format, u32 texel_bytes, const vk::ClearColorValue& clear,
               const std::vector<DrawPass>& passes) {
        return DrawFrame(scheduler, color_format, texel_bytes, clear, passes);
    }

    Shader::Profile profile = BuildShaderProfile(Device(), 12);
    Scheduler scheduler{Device(), false};
    // Declared after the scheduler because it takes the scheduler's semaphore at construction.
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
};

inline std::array<u8, 4> Unorm8(const std::array<f32, 4>& color) {
    std::array<u8, 4> texel{};
    for (u32 c = 0; c < 4; ++c) {
        // Expects channels within 0 to 1. 0.5 gives 127.5, which lround takes away from zero to
        // 128; 1.01 would give 258 and wrap to 2 in the cast.
        texel[c] = static_cast<u8>(std::lround(color[c] * 255.0f));
    }
    return texel;
}

// Exact unorm values, so that no conversion meets a rounding tie.
inline std::array<f32, 4> FromUnorm8(const std::array<u8, 4>& texel) {
    std::array<f32, 4> color{};
    for (u32 c = 0; c < 4; ++c) {
        // Unorm8 undoes this: 51 becomes 0.2, and 0.2 goes back to 51.
        color[c] = texel[c] / 255.0f;
    }
    return color;
}

// Compares an RGBA8 frame with `expected(px, py)`, reporting the first few differences.
inline void ExpectPixels(const Frame& frame,
                         const std::function<std::array<u8, 4>(u32, u32)>& expected) {
    u32 differences = 0;
    for (u32 py = 0; py < Size; ++py) {
        for (u32 px = 0; px < Size; ++px) {
            const std::array<u8, 4> want = expected(px, py);
            // Rows are tightly packed with four bytes per pixel, so the frame must hold at least
            // Size * Size * 4 bytes.
            const u8* got = &frame.color[(py * Size + px) * 4];
            // The counter rises for each differing pixel, but only the first four are printed; the
            // final check still reports the full count.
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
    // Top left, top right, bottom left; the rectangle list implies the fourth corner.
    return {{Ndc(x0), Ndc(y0), c}, {Ndc(x1), Ndc(y0), c}, {Ndc(x0), Ndc(y1), c}};
}

// The same rectangle as two triangles.
inline std::vector<Vertex> RectTriangles(u32 x0, u32 y0, u32 x1, u32 y1,
                                         const std::array<f32, 4>& c) {
    // Both triangles wind the same way and share the diagonal from top right to bottom left, so
    // face culling treats them alike.
    return {{Ndc(x0), Ndc(y0), c}, {Ndc(x1), Ndc(y0), c}, {Ndc(x0), Ndc(y1), c},
            {Ndc(x1), Ndc(y0), c}, {Ndc(x1), Ndc(y1), c}, {Ndc(x0), Ndc(y1), c}};
}

inline bool Inside(u32 px, u32 py, u32 x0, u32 y0, u32 x1, u32 y1) {
    // The upper bounds are exclusive, as in RectCorners: x0 = 2 and x1 = 5 cover columns 2, 3 and
    // 4, and equal bounds cover nothing.
    return px >= x0 && px < x1 && py >= y0 && py < y1;
}

} // namespace PipelineTest
