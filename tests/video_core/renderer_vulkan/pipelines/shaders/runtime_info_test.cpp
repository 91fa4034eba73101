/*
 * Checks how register values become the per-stage runtime record used for shader translation, and
 * when two such records count as equal. The fixture clears a register bank, applies a case's
 * writes and builds a record into the slot of the logical stage. The large table reads results by
 * byte offset, so a changed layout fails as well as a wrong decode. Further tests cover the
 * compute program, settings from outside the registers, the constant buffer read for the local
 * stage, and inputs for which the build returns null.
 */
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fake_guest_memory.h"
#include "shader_recompiler/info.h"
#include "tests/support/shader_binary_info.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_stage_runtime_info.h"

namespace {

using AmdGpu::Regs;
using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;

// A register write: register number and value.
struct Reg {
    u32 index;
    u32 value;
};
// An expected field of the 280-byte record: offset, width in bytes, value.
struct Field {
    u32 offset;
    u32 width;
    u64 value;
};

// The result starts at zero, so on a little-endian host a field of 1 or 2 bytes compares as a
// plain number with no stray high bytes.
u64 ReadField(const Shader::RuntimeInfo& info, const Field& field) {
    u64 value = 0;
    std::memcpy(&value, reinterpret_cast<const u8*>(&info) + field.offset, field.width);
    return value;
}

// Stages have register blocks one stride apart. Words 0 and 1 hold the program address, word 2 is
// this register, and word 3, reached as Rsrc1 + 1, holds the user data count from bit 1 up: 13u <<
// 1 reads back as 13.
constexpr u32 Rsrc1(HwStage stage) {
    return Regs::SpiShaderPgmLo + Regs::SpiShaderPgmStageStride * static_cast<u32>(stage) + 2;
}

class RuntimeInfoBuild : public ::testing::Test {
protected:
    // Build assigns into the same register object, so this pointer stays valid. no_msaa is a
    // global and is reset on both sides of a test to keep its setting from leaking.
    void SetUp() override {
        selection.regs = regs.get();
        AmdGpu::no_msaa = false;
    }
    void TearDown() override {
        AmdGpu::no_msaa = false;
    }

    // Registers a case does not list read as 0. The result points into selection.runtime_infos at
    // l_stage, so a later build for the same logical stage can change what an earlier pointer
    // shows. Null means the build was refused.
    Shader::RuntimeInfo* Build(HwStage stage, SwStage l_stage, const std::vector<Reg>& writes,
                               const AmdGpu::ComputeProgram* program = nullptr) {
        *regs = {};
        for (const Reg& w : writes) {
            (*regs)[w.index] = w.value;
        }
        const Vulkan::RuntimeInfoSources sources{profile, depth_clip_control, program};
        return Vulkan::BuildRuntimeInfo(selection, sources, stage, l_stage);
    }

    std::unique_ptr<Regs> regs = std::make_unique<Regs>();
    Vulkan::PipelineSelection selection{};
    Shader::Profile profile{};
    bool depth_clip_control = true;
};

// Offsets up to 35 are common to the stages, 36 to 63 belong to the logical stage and 64 onwards
// to the hardware stage. The last two ranges are overlaid: offset 40 holds an instance step rate
// for a vertex shader, but a value from VgtLsHsConfig for a hull shader.
TEST_F(RuntimeInfoBuild, RegistersToBytesPerStage) {
    // VgtTfParam packs a type from bit 0, a spacing from bit 2 and a topology from bit 5. The
    // domain case writes 0x69, which gives type 1, topology 3 and spacing 2 at offsets 40, 44 and
    // 48. The last geometry case also takes its input from there: topology 2 gives 4, although
    // VgtPrimitiveType is 9.
    struct Case {
        const char* name;
        // Selects the hardware part of the record; l_stage selects the logical part. Both are
        // needed, since the Vertex hardware stage runs vertex and tessellation evaluation shaders
        // alike.
        HwStage stage;
        SwStage l_stage;
        // VGPRs are counted in groups of four, stored minus one: 5 gives (5 + 1) * 4 = 24.
        // Geometry instancing needs bit 0, with the count from bit 2 up, so 0x09 gives 2 and 0x08
        // gives 1. With bit 27 of VgtGsOutPrimType set, the streams have their own types in steps
        // of six bits; with it clear, the last stream takes the first one's type, 2.
        std::vector<Reg> writes;
        // Vertex outputs are one byte per component. Clip distance n is 15 + n and cull distance n
        // is 7 + n, so clip bits 0x81 and cull bits 0x30 give 11, 12, 0 and 22 for components 4 to
        // 7, read as 0x16000C0B. In the misc vector, bit 25 alone puts 4 in the second byte, but
        // bit 17 takes precedence and puts 2 there.
        std::vector<Field> fields;
    };
    const u32 vs_rsrc1 = Rsrc1(HwStage::Vertex);
    // The second pixel input register is 0x73F and unpacks into the bytes 1F, 01, 01, 03, read as
    // 0x0301011F. The count is 2, so the third register is left out and offset 84 stays 0. A
    // PaScAaConfig of 2 means 1 << 2 = 4 samples when bit 14 is set in both input registers. Dual
    // source needs bit 30 of the blend register, and the alpha factors count only with bit 29 set
    // too.
    const std::vector<Case> cases{
        {"common part",
         HwStage::Vertex,
         SwStage::Vertex,
         {{vs_rsrc1, (3u << 24) | (2u << 18) | (1u << 16) | (3u << 14) | (2u << 12) | 5},
          {vs_rsrc1 + 1, 13u << 1}},
         {{0, 4, 3}, {4, 4, 1}, {8, 4, 1}, {12, 4, 2}, {16, 4, 2}, {20, 4, 3}, {24, 4, 13},
          {28, 4, 3}, {32, 4, 24}}},
        {"vgprs 0 gives 4", HwStage::Export, SwStage::Vertex, {}, {{32, 4, 4}}},
        {"es ring item size", HwStage::Export, SwStage::Vertex,
         {{Regs::VgtEsgsRingItemsize, 8}}, {{64, 4, 8}}},
        {"vgprs 63 gives 256", HwStage::Hull, SwStage::TessellationControl,
         {{Rsrc1(HwStage::Hull), 63}}, {{32, 4, 256}}},
        {"vertex logical part",
         HwStage::Vertex,
         SwStage::Vertex,
         {{Regs::VgtInstanceStepRate0, 3}, {Regs::VgtInstanceStepRate1, 5},
          {Regs::VgtPrimitiveType, 0x13}},
         {{36, 4, 3}, {40, 4, 5}, {44, 2, 7}, {46, 2, 9}, {48, 1, 1}}},
        {"triangle list is not emulated", HwStage::Vertex, SwStage::Vertex,
         {{Regs::VgtPrimitiveType, 4}}, {{48, 1, 0}, {81, 1, 0}}},
        {"hull logical part",
         HwStage::Hull,
         SwStage::TessellationControl,
         {{Regs::VgtLsHsConfig, (4u << 14) | (3u << 8)},
          {Regs::VgtTfParam, 2},
          {Rsrc1(HwStage::Hull) + 1, 1u << 7}},
         {{40, 4, 3}, {44, 4, 4}, {48, 4, 2}, {52, 1, 1}}},
        {"hull tessellator levels and partitioning",
         HwStage::Hull,
         SwStage::TessellationControl,
         {{Regs::VgtHosMinTessLevel, std::bit_cast<u32>(2.0f)},
          {Regs::VgtHosMaxTessLevel, std::bit_cast<u32>(4.5f)},
          {Regs::VgtTfParam, (1u << 2) | 2}},
         {{64, 4, std::bit_cast<u32>(2.0f)}, {68, 4, std::bit_cast<u32>(4.5f)}, {72, 4, 1}}},
        {"domain logical part", HwStage::Vertex, SwStage::TessellationEval,
         {{Regs::VgtTfParam, (3u << 5) | (2u << 2) | 1}}, {{40, 4, 1}, {44, 4, 3}, {48, 4, 2}}},
        {"vs outputs: clip distances 0 and 1 only",
         HwStage::Vertex,
         SwStage::Vertex,
         {{Regs::PaClVsOutCntl, (1u << 22) | 3}},
         {{64, 4, 1}, {68, 1, 15}, {69, 1, 16}, {70, 1, 0}, {71, 1, 0}}},
        {"vs outputs: misc then both distance vectors",
         HwStage::Vertex,
         SwStage::Vertex,
         {{Regs::PaClVsOutCntl, (7u << 21) | (1u << 25) | (1u << 18) | (1u << 16) |
                                    (0x30u << 8) | 0x81}},
         {{64, 4, 3}, {68, 4, 0x00050401}, {72, 4, 0x00000000 | 15}, {76, 4, 0x16000C0B}}},
        {"vs outputs: edge flag and kill flag win",
         HwStage::Vertex,
         SwStage::Vertex,
         {{Regs::PaClVsOutCntl, (1u << 21) | (0x3Fu << 16) | (1u << 25)}},
         {{64, 4, 1}, {68, 4, 0x06030201}}},
        {"vs clip flags",
         HwStage::Vertex,
         SwStage::Vertex,
         {{Regs::PaClClipCntl, (1u << 16) | 0x25}},
         {{80, 1, 0}, {81, 1, 1}, {84, 4, 0x25}}},
        {"rect list converts to clip space", HwStage::Vertex, SwStage::Vertex,
         {{Regs::VgtPrimitiveType, 0x11}, {Regs::PaClClipCntl, 1u << 19}},
         {{81, 1, 1}, {80, 1, 0}}},
        {"fs inputs",
         HwStage::Fragment,
         SwStage::Fragment,
         {{Regs::SpiPsInputEna, 0x12}, {Regs::SpiPsInputAddr, 0x34}, {Regs::SpiPsInControl, 2},
          {Regs::SpiPsInputCntl0, 0x7},
          {Regs::SpiPsInputCntl0 + 1, (1u << 10) | (3u << 8) | (1u << 5) | 0x1F},
          {Regs::SpiPsInputCntl0 + 2, 0x9}},
         {{64, 4, 0x12}, {68, 4, 0x34}, {72, 4, 2}, {76, 4, 7}, {80, 4, 0x0301011F},
          {84, 4, 0}}},
        {"fs interpolant count capped at the hardware's 32", HwStage::Fragment,
         SwStage::Fragment, {{Regs::SpiPsInControl, 63}}, {{72, 4, 32}}},
        {"fs exports and flags",
         HwStage::Fragment,
         SwStage::Fragment,
         {{Regs::SpiShaderZFormat, 4},
          {Regs::DbShaderControl, (1u << 8) | (1u << 7) | (1u << 2) | 1},
          {Regs::SpiBarycCntl, 1u << 24}},
         {{268, 4, 4}, {272, 1, 1}, {273, 1, 0xF}, {274, 1, 1}}},
        {"fs sample count with coverage", HwStage::Fragment, SwStage::Fragment,
         {{Regs::SpiPsInputEna, 1u << 14}, {Regs::SpiPsInputAddr, 1u << 14},
          {Regs::PaScAaConfig, 2}},
         {{272, 1, 4}}},
        {"fs sample count without coverage in addr", HwStage::Fragment, SwStage::Fragment,
         {{Regs::SpiPsInputEna, 1u << 14}, {Regs::PaScAaConfig, 2}}, {{272, 1, 1}}},
        {"dual source from the colour destination", HwStage::Fragment, SwStage::Fragment,
         {{Regs::CbBlend0Control, (1u << 30) | (15u << 8)}}, {{275, 1, 1}}},
        {"dual source only in alpha, separate alpha off", HwStage::Fragment, SwStage::Fragment,
         {{Regs::CbBlend0Control, (1u << 30) | (16u << 16)}}, {{275, 1, 0}}},
        {"dual source in alpha, separate alpha on", HwStage::Fragment, SwStage::Fragment,
         {{Regs::CbBlend0Control, (3u << 29) | (18u << 24)}}, {{275, 1, 1}}},
        {"dual source without blending", HwStage::Fragment, SwStage::Fragment,
         {{Regs::CbBlend0Control, 15u}}, {{275, 1, 0}}},
        {"discard: clip planes, no vs outputs, no gs", HwStage::Fragment, SwStage::Fragment,
         {{Regs::PaClClipCntl, 1}}, {{276, 1, 1}}},
        {"discard: clip planes with gs and no vs outputs", HwStage::Fragment, SwStage::Fragment,
         {{Regs::PaClClipCntl, 1}, {Regs::VgtShaderStagesEn, 1u << 5}}, {{276, 1, 0}}},
        {"discard: clip planes, vs outputs, gs and ls", HwStage::Fragment, SwStage::Fragment,
         {{Regs::PaClClipCntl, 1}, {Regs::PaClVsOutCntl, 1}, {Regs::VgtShaderStagesEn, 0x21}},
         {{276, 1, 0}}},
        {"discard: no clip planes, vs outputs, no ls", HwStage::Fragment, SwStage::Fragment,
         {{Regs::PaClVsOutCntl, 1}}, {{276, 1, 1}}},
        {"discard: no clip planes, vs outputs, ls", HwStage::Fragment, SwStage::Fragment,
         {{Regs::PaClVsOutCntl, 1}, {Regs::VgtShaderStagesEn, 2}}, {{276, 1, 0}}},
        {"gs instancing enabled", HwStage::Geometry, SwStage::Geometry,
         {{Regs::VgtGsInstanceCnt, 0x09}}, {{80, 4, 2}}},
        {"gs instancing not enabled", HwStage::Geometry, SwStage::Geometry,
         {{Regs::VgtGsInstanceCnt, 0x08}}, {{80, 4, 1}}},
        {"gs fields",
         HwStage::Geometry,
         SwStage::Geometry,
         {{Regs::VgtGsMaxVertOut, 0xF800 | 0x400}, {Regs::VgtEsgsRingItemsize, 12},
          {Regs::VgtGsVertItemsize, 8}, {Regs::VgtPrimitiveType, 4},
          {Regs::VgtGsOutPrimType, 0x30000002}, {Regs::VgtGsMode, 0xB}},
         {{84, 4, 0x400}, {88, 4, 12}, {92, 4, 8}, {96, 4, 4}, {100, 4, 2}, {112, 4, 2},
          {116, 4, 3}}},
        {"gs output types per stream",
         HwStage::Geometry,
         SwStage::Geometry,
         {{Regs::VgtGsOutPrimType, (1u << 27) | (3u << 18) | (2u << 12) | (1u << 6) | 5}},
         {{100, 4, 5}, {104, 4, 1}, {108, 4, 2}, {112, 4, 3}}},
        {"gs input from the tessellation topology",
         HwStage::Geometry,
         SwStage::Geometry,
         {{Regs::VgtShaderStagesEn, 0xAD}, {Regs::VgtTfParam, 2u << 5},
          {Regs::VgtPrimitiveType, 9}},
         {{96, 4, 4}}},
    };
    // Without this the discard flag at offset 276 stays 0. In the cases, clip planes alone give 1
    // and adding a geometry stage gives 0; vertex outputs alone give 1 and adding the local stage
    // gives 0.
    profile.needs_clip_distance_emulation = true;
    // These reappear as the 16-bit fields at offsets 44 and 46 of the vertex logical part.
    selection.indirect_params = {7, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy shader every geometry case finds behind the vertex program.
        ShaderTest::FakeGuestMemory memory{0x1000};
        // These two words send the search to word 0 * 2 + 2 = 2, which is byte 8, where the record
        // is written below. Its 64 code bytes come back as 16 words in copy_shader_size.
        memory.Words()[0] = 0xBEEB03FF;
        memory.Words()[1] = 0;
        const AmdGpu::BinaryInfo copy = TestSupport::MakeBinaryInfo(0x77, 64);
        memory.Write(8, &copy, sizeof(copy));
        std::vector<Reg> writes = c.writes;
        if (c.stage == HwStage::Geometry) {
            // The address goes into two registers in units of 256 bytes, low 32 bits first. The
            // buffer is page-aligned, so the shift by 8 loses nothing.
            const u32 lo = Regs::SpiShaderPgmLo + Regs::SpiShaderPgmStageStride;
            writes.push_back({lo, static_cast<u32>(memory.Address() >> 8)});
            writes.push_back({lo + 1, static_cast<u32>(memory.Address() >> 40)});
        }
        const Shader::RuntimeInfo* info = Build(c.stage, c.l_stage, writes);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info, &selection.runtime_infos[static_cast<u32>(c.l_stage)]);
        for (const Field& f : c.fields) {
            EXPECT_EQ(ReadField(*info, f), f.value) << "offset " << f.offset;
        }
        if (c.stage == HwStage::Geometry) {
            EXPECT_EQ(info->gs_info.copy_shader_code, memory.Words());
            EXPECT_EQ(info->gs_info.copy_shader_size, 16u);
            EXPECT_EQ(info->gs_info.copy_shader_hash, 0x77u);
        }
    }
}

TEST_F(RuntimeInfoBuild, ComputeComesFromTheQueuesProgram) {
    AmdGpu::ComputeProgram program{};
    // Bits 24 and 25 are set on purpose: vgpr_comp_cnt must still be 0, as compute does not take
    // it from here.
    program.settings1 = (3u << 24) | (1u << 16) | 63;
    // Decodes to 0x1FF blocks of 512 bytes of shared memory, workgroup id enables 5, binary 101,
    // for x and z, and 2 user data words.
    program.settings2 = (0x1FFu << 15) | (5u << 7) | (2u << 1);
    // Just the low 16 bits are the thread count, so this becomes 0x40.
    program.num_thread_x = 0x10040;
    program.num_thread_y = 2;
    program.num_thread_z = 1;
    const Shader::RuntimeInfo* info = Build(HwStage::Compute, SwStage::Compute, {}, &program);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->num_allocated_vgprs, 256u);
    EXPECT_EQ(info->vgpr_comp_cnt, 0u);
    EXPECT_EQ(info->fp_denorm_mode32, 1u);
    EXPECT_EQ(info->num_user_data, 2u);
    EXPECT_EQ(info->cs_info.shared_memory_size, 0x1FFu * 512);
    EXPECT_EQ(info->cs_info.workgroup_size, (std::array<u32, 3>{0x40, 2, 1}));
    EXPECT_EQ(info->cs_info.tgid_enable, (std::array<u8, 3>{1, 0, 1}));

    program.settings1 = 0;
    info = Build(HwStage::Compute, SwStage::Compute, {}, &program);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->num_allocated_vgprs, 4u);
    EXPECT_EQ(Build(HwStage::Compute, SwStage::Compute, {}, nullptr), nullptr);
}

TEST_F(RuntimeInfoBuild, NoMsaaKeepsOneSampleAndTheDeviceDecidesDepthRange) {
    // A PaScAaConfig of 3 means 1 << 3 = 8 samples, and no_msaa brings the same registers down to
    // 1.
    const std::vector<Reg> coverage{{Regs::SpiPsInputEna, 1u << 14},
                                    {Regs::SpiPsInputAddr, 1u << 14},
                                    {Regs::PaScAaConfig, 3}};
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment, coverage)->fs_info.num_samples, 8);
    AmdGpu::no_msaa = true;
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment, coverage)->fs_info.num_samples, 1);

    // Without depth clip control on the device, the record asks for a depth range conversion
    // unless bit 19 of PaClClipCntl is set.
    depth_clip_control = false;
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::Vertex, {})->vs_info.convert_depth_range, 1);
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::Vertex, {{Regs::PaClClipCntl, 1u << 19}})
                  ->vs_info.convert_depth_range,
              0);
    // The discard flag follows the profile.
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment, {{Regs::PaClClipCntl, 1}})
                  ->fs_info.clip_distance_emulation,
              0);
}

TEST_F(RuntimeInfoBuild, LocalStageReadsTheHullProgramsConstantBuffer) {
    Shader::TessellationDataConstantBuffer constants{};
    constants.ls_stride = 48;
    const u64 address = reinterpret_cast<u64>(&constants);
    // The user data forms a buffer descriptor whose base address is split over word 0 and the low
    // 16 bits of word 1. It refers to the local object above, which therefore has to outlive the
    // builds.
    const std::array<u32, 4> user_data{static_cast<u32>(address),
                                       static_cast<u32>(address >> 32) & 0xFFFF, 0, 0};
    Shader::Info hull{HwStage::Hull, SwStage::TessellationControl, 1, user_data};
    // The descriptor starts at the first user data word; a negative offset means there is none.
    hull.tess_consts_dword_offset = 0;

    EXPECT_EQ(Build(HwStage::Local, SwStage::Vertex, {}), nullptr); // no hull program
    selection.stage_infos[static_cast<u32>(SwStage::TessellationControl)] = &hull;
    const Shader::RuntimeInfo* info = Build(HwStage::Local, SwStage::Vertex, {});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ls_info.ls_stride, 48u);

    hull.tess_consts_dword_offset = -1; // a hull program without the buffer
    EXPECT_EQ(Build(HwStage::Local, SwStage::Vertex, {}), nullptr);
}

// A refused value shows as a null result, not as a record with some default in the field. Spacing
// has three bits from bit 2, so 4 << 2 is a value the field can hold but the build does not
// accept.
TEST_F(RuntimeInfoBuild, ValuesNoTranslationFollowsAreRefused) {
    struct Case {
        const char* name;
        HwStage stage;
        SwStage l_stage;
        std::vector<Reg> writes;
    };
    const std::vector<Case> cases{
        {"gs input topology with bit 7", HwStage::Geometry, SwStage::Geometry,
         {{Regs::VgtShaderStagesEn, 0xAD}, {Regs::VgtTfParam, 4u << 5}}},
        {"domain topology with bit 7", HwStage::Vertex, SwStage::TessellationEval,
         {{Regs::VgtTfParam, 5u << 5}}},
        {"domain type 3", HwStage::Vertex, SwStage::TessellationEval, {{Regs::VgtTfParam, 3}}},
        {"domain spacing 4", HwStage::Vertex, SwStage::TessellationEval,
         {{Regs::VgtTfParam, 4u << 2}}},
        {"hull type 3", HwStage::Hull, SwStage::TessellationControl, {{Regs::VgtTfParam, 3}}},
        {"copy shader without binary information", HwStage::Geometry, SwStage::Geometry, {}},
    };
    // Left empty and shared by the cases. The last case writes no registers, so its program
    // address is 0, outside this run, and the search for the copy shader finds nothing.
    ShaderTest::FakeGuestMemory memory{0x1000}; // the vertex program at 0 reads as unmapped
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Build(c.stage, c.l_stage, c.writes), nullptr);
    }
}

TEST(RuntimeInfoEquality, ComparesWhatTheStageTranslatesAgainst) {
    using Shader::RuntimeInfo;
    struct Case {
        const char* name;
        HwStage stage;
        SwStage l_stage;
        void (*change)(RuntimeInfo&);
        bool equal;
    };
    // Some fields count in part: changing bit 18 of a colour format keeps equality while bit 17
    // breaks it, and with two interpolants index 1 matters but index 2 does not. Others are
    // ignored for a stage: geometry compares the copy shader's hash but not its size, and compute
    // ignores the shared memory size.
    const Case cases[] = {
        {"fs colour format above bit 17", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& i) { i.fs_info.color_buffers[3].format |= 1u << 18; }, true},
        {"fs colour format bit 17", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& i) { i.fs_info.color_buffers[3].format |= 1u << 17; }, false},
        {"fs colour select", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& i) { i.fs_info.color_buffers[7].swizzle[2] = 5; }, false},
        {"fs interpolant past the count", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& i) { i.fs_info.inputs[2].is_flat = 1; }, true},
        {"fs interpolant within the count", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& i) { i.fs_info.inputs[1].is_flat = 1; }, false},
        {"fs motion flag", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& i) { i.fs_info.motion_vectors = 1; }, false},
        {"common part", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& i) { i.num_user_data = 3; }, false},
        {"gs ring item size", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& i) { i.gs_info.ring_item_size = 4; }, true},
        {"gs copy code span", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& i) { i.gs_info.copy_shader_size = 9; }, true},
        {"gs copy hash", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& i) { i.gs_info.copy_shader_hash = 9; }, false},
        {"cs shared memory", HwStage::Compute, SwStage::Compute,
         [](RuntimeInfo& i) { i.cs_info.shared_memory_size = 512; }, true},
        {"cs workgroup", HwStage::Compute, SwStage::Compute,
         [](RuntimeInfo& i) { i.cs_info.workgroup_size[2] = 2; }, false},
        {"hs hardware part past the tessellator's", HwStage::Hull, SwStage::TessellationControl,
         [](RuntimeInfo& i) { i.hw_raw[12] = 1; }, true},
        {"hs maximum level", HwStage::Hull, SwStage::TessellationControl,
         [](RuntimeInfo& i) { i.hull_info.max_tess_level = 16.0f; }, false},
        {"hs partitioning", HwStage::Hull, SwStage::TessellationControl,
         [](RuntimeInfo& i) { i.hull_info.tess_partitioning = 1; }, false},
        {"hs tessellation word", HwStage::Hull, SwStage::TessellationControl,
         [](RuntimeInfo& i) { i.hs_info.output_cp_base = 1; }, false},
        {"vertex indirect half", HwStage::Vertex, SwStage::Vertex,
         [](RuntimeInfo& i) { i.vs_sw_info.base_instance_reg = 1; }, false},
        {"geometry logical part", HwStage::Geometry, SwStage::Geometry,
         [](RuntimeInfo& i) { i.logical_raw[0] = 1; }, true},
        {"ls stride", HwStage::Local, SwStage::Vertex,
         [](RuntimeInfo& i) { i.ls_info.ls_stride = 16; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeInfo a{c.l_stage, c.stage};
        a.fs_info.num_inputs = 2; // harmless outside fs: compared only there
        // The hardware parts share storage, so the count of 2 just written would otherwise be
        // stray data in another stage's fields.
        if (c.stage != HwStage::Fragment) {
            a.hw_raw = {};
        }
        // Copied after the setup, so the case's change is the sole difference between the two.
        RuntimeInfo b = a;
        c.change(b);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
    }
}

} // namespace
