/*
 * Fills in the records for one shader stage, runs them through the SPIR-V backend with a program
 * that does nothing, and checks the module that comes out. A test changes a StageSetup, EmitEmpty
 * turns it into words, and the words are then validated or disassembled and searched with regular
 * expressions. Emission advances the Bindings counters inside the setup, so tests read them
 * afterwards to see how many slots were taken. Other tests construct EmitContext directly, to look
 * at its ids or to expect that it aborts. The switches no_msaa and positions_address live outside
 * the setup and are put back right after emission.
 */
#include <functional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "shader_recompiler/pools.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Attribute;

// One stage configuration: the records the backend reads.
struct StageSetup {
    Info info;
    RuntimeInfo runtime;
    Profile profile = TestSupport::LavapipeProfile();
    Bindings bindings;

    // The two records take the stage pair in opposite order, hardware stage first for Info and
    // software stage first for RuntimeInfo. The value 0xABCD reappears in the module as a string
    // that ArithmeticTypesAndPushBlock looks for. Compute gets a size here because a workgroup
    // dimension of zero is not valid.
    StageSetup(HwStage hw, SwStage sw) : info{hw, sw, 0xABCD, {}}, runtime{sw, hw} {
        if (sw == SwStage::Compute) {
            runtime.cs_info.workgroup_size = {8, 1, 1};
        }
    }
    // The empty program has no instruction that could show a use, so these tables are how a test
    // tells the backend which attributes to declare.
    void Load(Attribute a) {
        info.loads[static_cast<size_t>(a)] = 1;
    }
    void Store(Attribute a) {
        info.stores[static_cast<size_t>(a)] = 0xF;
    }
};

// Emits a program with one empty block; the module holds just the declarations.
std::vector<u32> EmitEmpty(StageSetup& s) {
    // The block and its instructions live in the pools, which therefore have to last until
    // EmitSPIRV returns. The words come back by value and do not depend on them.
    Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    IR::Program program{s.info};
    program.blocks = {block};
    // push_back copies the node, so one variable can be given a new type and added again. The
    // Return entry still carries the block pointer from the first use.
    IR::AbstractSyntaxNode node{};
    node.type = IR::AbstractSyntaxNode::Type::Block;
    node.data.block = block;
    program.syntax_list.push_back(node);
    node.type = IR::AbstractSyntaxNode::Type::Return;
    program.syntax_list.push_back(node);
    return EmitSPIRV(s.profile, s.runtime, program, s.bindings);
}

// Matches anywhere in the text. In the default ECMAScript grammar a dot does not match a line end,
// so a pattern such as .*%push_data stays inside the instruction it started in.
bool Has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// The regex has to be a named object because sregex_iterator keeps a pointer to it while it walks
// the text. The default-constructed iterator marks the end, so text without a match gives 0.
size_t CountOf(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

struct MatrixCase {
    std::string name;
    HwStage hw;
    SwStage sw;
    std::function<void(StageSetup&)> configure;
    std::string holds{}; // a pattern the disassembly must hold
};

TEST(EmitContext, EveryStageConfigurationValidates) {
    const std::vector<MatrixCase> cases{
        {"compute plain", HwStage::Compute, SwStage::Compute, [](StageSetup&) {}},
        {"compute ids and shared u32", HwStage::Compute, SwStage::Compute,
         [](StageSetup& s) {
             s.Load(Attribute::WorkgroupIndex);
             s.Load(Attribute::LocalInvocationId);
             s.Load(Attribute::LocalInvocationIndex);
             s.info.shared_types = static_cast<u32>(IR::Type::U32);
             s.runtime.cs_info.shared_memory_size = 1024;
         }},
        {"compute shared u16 u32 u64 explicit layout", HwStage::Compute, SwStage::Compute,
         [](StageSetup& s) {
             // shared_types is a bit mask, so several widths can be asked for at once. They become
             // overlapping views of the same memory, which SharedMemoryLayout looks at more
             // closely.
             s.info.shared_types =
                 static_cast<u32>(IR::Type::U16 | IR::Type::U32 | IR::Type::U64);
             s.runtime.cs_info.shared_memory_size = 4096;
             s.profile.supports_workgroup_explicit_memory_layout = true;
         }},
        {"compute fp16 fp64 float controls", HwStage::Compute, SwStage::Compute,
         [](StageSetup& s) {
             s.info.uses_fp16 = true;
             s.info.uses_fp64 = true;
             s.runtime.fp_denorm_mode32 = 0;
             s.runtime.fp_denorm_mode16_64 = 0;
             s.runtime.fp_round_mode32 = 3;
             s.runtime.fp_round_mode16_64 = 3;
             s.profile.supports_fp32_denorm_flush = true;
             s.profile.supports_fp16_denorm_flush = true;
             s.profile.supports_fp64_denorm_flush = true;
             s.profile.supports_fp32_round_to_zero = true;
             s.profile.supports_fp16_round_to_zero = true;
             s.profile.supports_fp64_round_to_zero = true;
         }},
        {"compute subgroup and lt mask", HwStage::Compute, SwStage::Compute,
         [](StageSetup& s) {
             s.info.uses_lane_id = true;
             s.info.uses_group_ballot = true;
             s.Load(Attribute::SubgroupLtMask);
         }},
        {"compute direct memory and read const", HwStage::Compute, SwStage::Compute,
         [](StageSetup& s) {
             // EmitEmpty runs no pass that would collect resources, so the flat buffer, the page
             // table and the fault buffer are added by hand. Of the three, only the fault buffer
             // is marked as written.
             s.info.uses_dma = true;
             s.info.readconst_types = 3;
             s.profile.bda_page_bits = 12;
             BufferResource flat{};
             flat.buffer_kind = BufferType::Flatbuf;
             flat.used_types = static_cast<u32>(IR::Type::U32);
             s.info.buffers.push_back(flat);
             BufferResource table{};
             table.buffer_kind = BufferType::BdaPagetable;
             table.used_types = static_cast<u32>(IR::Type::U64);
             s.info.buffers.push_back(table);
             BufferResource fault{};
             fault.buffer_kind = BufferType::FaultBuffer;
             fault.used_types = static_cast<u32>(IR::Type::U32);
             fault.is_written = 1;
             s.info.buffers.push_back(fault);
         }},
        {"compute small float helpers", HwStage::Compute, SwStage::Compute,
         [](StageSetup& s) {
             s.info.uses_pack_10_11_11 = true;
             s.info.uses_unpack_10_11_11 = true;
         }},
        {"fragment plain", HwStage::Fragment, SwStage::Fragment, [](StageSetup&) {}},
        {"fragment inputs and outputs", HwStage::Fragment, SwStage::Fragment,
         [](StageSetup& s) {
             auto& fs = s.runtime.fs_info;
             fs.num_inputs = 4;
             for (u32 i = 0; i < 4; ++i) {
                 fs.inputs[i].param_index = static_cast<u8>(i);
             }
             s.info.fs_interpolation[0] = 1;
             // Two settings share one entry, one in the low byte and one in the byte above it: 2 |
             // (5 << 8) is 0x502. Entries 0 and 2 leave the upper byte at zero, so both forms are
             // covered.
             s.info.fs_interpolation[1] = 2 | (5 << 8);
             s.info.fs_interpolation[2] = 4;
             s.info.fs_interpolation[3] = 1 | (6 << 8);
             s.Load(Attribute::FragCoord);
             s.Load(Attribute::IsFrontFace);
             s.Load(Attribute::SampleIndex);
             s.Load(Attribute::SampleMask);
             s.Load(Attribute::IsHelperInvocation);
             s.Load(Attribute::RenderTargetIndex);
             s.Store(Attribute::Depth);
             s.Store(Attribute::SampleMask);
             s.Store(Attribute::StencilRef);
             s.Store(Attribute::RenderTarget0);
             s.Store(Attribute::RenderTarget3);
             s.info.has_discard = true;
         }},
        {"fragment clip emulation and motion vectors", HwStage::Fragment, SwStage::Fragment,
         [](StageSetup& s) {
             auto& fs = s.runtime.fs_info;
             // The count includes the slot for the emulated clip distance, so 3 means that slot
             // plus the two parameters set below. FragmentInterface shows how the locations shift.
             fs.num_inputs = 3;
             fs.clip_distance_emulation = 1;
             fs.motion_vectors = 1;
             fs.inputs[0].param_index = 0;
             fs.inputs[1].param_index = 1;
             s.Store(Attribute::RenderTarget0);
         }},
        {"fragment dual source", HwStage::Fragment, SwStage::Fragment,
         [](StageSetup& s) {
             s.runtime.fs_info.dual_source_blending = 1;
             s.Store(Attribute::RenderTarget0);
             s.Store(Attribute::RenderTarget1);
         }},
        {"fragment khr barycentrics", HwStage::Fragment, SwStage::Fragment,
         [](StageSetup& s) {
             s.profile.supports_fragment_barycentric = true;
             s.Load(Attribute::BaryCoordSmooth);
             s.Load(Attribute::BaryCoordSmoothSample);
             s.Load(Attribute::BaryCoordNoPersp);
             auto& fs = s.runtime.fs_info;
             fs.num_inputs = 1;
             s.info.fs_interpolation[0] = 3;
         }},
        {"vertex plain", HwStage::Vertex, SwStage::Vertex, [](StageSetup&) {}},
        {"vertex outputs", HwStage::Vertex, SwStage::Vertex,
         [](StageSetup& s) {
             s.Load(Attribute::BaseVertex);
             s.Load(Attribute::BaseInstance);
             s.Store(Attribute::Param0);
             s.Store(Attribute::Param0 + 5);
             s.Store(Attribute::ClipDistance);
             s.Store(Attribute::CullDistance);
             s.Store(Attribute::PointSize);
             s.Store(Attribute::RenderTargetIndex);
             s.Store(Attribute::ViewportIndex);
         }},
        {"vertex clip emulation", HwStage::Vertex, SwStage::Vertex,
         [](StageSetup& s) {
             s.profile.needs_clip_distance_emulation = true;
             s.Store(Attribute::Param0);
             s.Store(Attribute::ClipDistance);
         }},
        {"vertex motion vectors", HwStage::Vertex, SwStage::Vertex,
         [](StageSetup& s) { s.runtime.vs_info.motion_vectors = 1; }},
        {"vertex on local stage", HwStage::Local, SwStage::Vertex,
         [](StageSetup& s) {
             s.runtime.ls_info.ls_stride = 40;
             s.Store(Attribute::Param0);
         }},
        {"hull", HwStage::Hull, SwStage::TessellationControl,
         [](StageSetup& s) {
             auto& hs = s.runtime.hs_info;
             hs.input_cp_stride = 32;
             hs.output_cp_stride = 48;
             hs.num_input_cps = 3;
             hs.num_output_cps = 3;
             hs.output_cp_base = 1;
             s.info.stores_tess_level_outer = true;
             s.info.stores_tess_level_inner = true;
             // Bits 0 and 2 are set and bit 1 is not, so the patches in use are not one unbroken
             // run.
             s.info.uses_patches = 0b101;
         }},
        {"tessellation evaluation", HwStage::Vertex, SwStage::TessellationEval,
         [](StageSetup& s) {
             auto& te = s.runtime.te_info;
             te.output_cp_stride = 32;
             te.tess_type = 1;
             te.tess_topology = 3;
             te.tess_partitioning = 2;
             s.info.uses_patches = 0b11;
             s.Store(Attribute::Param0);
         }},
        {"tessellation evaluation points, pow2", HwStage::Vertex, SwStage::TessellationEval,
         [](StageSetup& s) {
             auto& te = s.runtime.te_info;
             te.output_cp_stride = 16;
             te.tess_type = 2;
             // Topology 0 is what leads to PointMode. That mode is optional in SPIR-V, so a module
             // without it would still validate, and the pattern at the end of this row is what
             // catches its absence.
             te.tess_topology = 0;
             te.tess_partitioning = 1;
             s.Store(Attribute::Param0);
         },
         "OpExecutionMode %[0-9]+ PointMode"},
        {"geometry", HwStage::Geometry, SwStage::Geometry,
         [](StageSetup& s) {
             auto& gs = s.runtime.gs_info;
             gs.in_primitive = 4;
             gs.out_primitive = {2, 0, 0, 0};
             gs.output_vertices = 3;
             gs.num_invocations = 1;
             // Counted in dwords. StageOutputs finds gl_in but no gs_in_attr for an item of 4, so
             // 12 leaves 8 dwords for attributes, or two vectors of four.
             gs.ring_item_size = 12;
             s.Store(Attribute::ViewportIndex);
         }},
        {"geometry points", HwStage::Geometry, SwStage::Geometry,
         [](StageSetup& s) {
             auto& gs = s.runtime.gs_info;
             gs.in_primitive = 1;
             gs.out_primitive = {0, 0, 0, 0};
             gs.output_vertices = 1;
             gs.num_invocations = 2;
             gs.ring_item_size = 4;
             s.Load(Attribute::InvocationId);
         },
         "OpDecorate %[A-Za-z_0-9]+ BuiltIn InvocationId"},
    };
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new setup for each row keeps the flags and the advanced binding counters of one row
        // out of the next.
        StageSetup s{c.hw, c.sw};
        c.configure(s);
        const auto words = EmitEmpty(s);
        const std::string text = TestSupport::Disassemble(words);
        // Validate returns the error text, so an empty string means a valid module. EXPECT lets
        // the loop go on to the remaining rows after a failure.
        EXPECT_EQ(TestSupport::Validate(words), "") << text;
        if (!c.holds.empty()) {
            EXPECT_TRUE(Has(text, c.holds)) << text;
        }
    }
}

TEST(EmitContext, ArithmeticTypesAndPushBlock) {
    StageSetup s{HwStage::Compute, SwStage::Compute};
    {
        // Built directly because the ids can be read from the context but not from the emitted
        // words. This scope closes before the float flags change below, so the first context sees
        // a setup without 16 and 64-bit floats.
        EmitContext ctx{s.profile, s.runtime, s.info, s.bindings};
        // The id tables are indexed by component count, 1 for the scalar up to 4 for the widest
        // vector. An id that was not defined tests false.
        EXPECT_FALSE(ctx.f16_ids[1]);
        EXPECT_FALSE(ctx.f64_ids[4]);
        EXPECT_FALSE(ctx.frexp_result_f64);
        for (u32 n = 1; n <= 4; ++n) {
            EXPECT_TRUE(ctx.f32_ids[n] && ctx.i32_ids[n] && ctx.u32_ids[n] && ctx.bool_ids[n]);
        }
        EXPECT_TRUE(ctx.u8_id && ctx.i8_id && ctx.u16_id && ctx.i16_id && ctx.u64_id);
        // An immediate must come back as the constant the context already holds, not as a second
        // one with the same value.
        EXPECT_EQ(ctx.Def(IR::Value{true}), ctx.true_value);
        EXPECT_EQ(ctx.Def(IR::Value{false}), ctx.false_value);
        EXPECT_EQ(ctx.Def(IR::Value{u32{1}}), ctx.u32_one_value);
        // From SPIR-V 1.4 on, the entry point has to list the global variables it uses whatever
        // their storage class, push blocks included, and not just inputs and outputs.
        EXPECT_NE(std::find(ctx.interfaces.begin(), ctx.interfaces.end(), ctx.push_data_block),
                  ctx.interfaces.end());
    }
    s.info.uses_fp16 = true;
    s.info.uses_fp64 = true;
    EmitContext ctx{s.profile, s.runtime, s.info, s.bindings};
    EXPECT_TRUE(ctx.f16_ids[4] && ctx.f64_ids[4] && ctx.frexp_result_f64);

    // The patterns below rely on the disassembler writing OpName names in place of numeric ids.
    // The main function is matched by number, hence the %[0-9]+ in its pattern.
    const auto text = TestSupport::Disassemble(EmitEmpty(s));
    EXPECT_TRUE(Has(text, "OpName %AuxData \"AuxData\""));
    for (const char* member : {"xoffset", "ud_regs3", "buf_offsets2", "motion_param", "scene_size"}) {
        EXPECT_TRUE(Has(text, fmt::format("OpMemberName %AuxData [0-9]+ \"{}\"", member))) << member;
    }
    // Member 12 at byte 124 leaves 4 bytes up to 128, the push constant size that Vulkan
    // guarantees. An earlier member that grows would move this offset.
    EXPECT_TRUE(Has(text, "OpMemberDecorate %AuxData 12 Offset 124"));
    EXPECT_TRUE(Has(text, "OpEntryPoint GLCompute %[0-9]+ \"main\" .*%push_data"));
    EXPECT_TRUE(Has(text, "OpString \"0xabcd\""));
}

TEST(EmitContext, MotionVectorVertexShaderUsesPhysicalAddressing) {
    StageSetup s{HwStage::Vertex, SwStage::Vertex};
    s.runtime.vs_info.motion_vectors = 1;
    // The address is shared by the whole process, so it is set just for the emission and cleared
    // before the checks; otherwise later tests would emit with it still in place. The module is
    // not executed here, so no shader follows the address.
    MotionVectors::positions_address = 0x10000;
    const auto text = TestSupport::Disassemble(EmitEmpty(s));
    MotionVectors::positions_address = 0;
    EXPECT_TRUE(Has(text, "OpMemoryModel PhysicalStorageBuffer64 GLSL450"));
    EXPECT_TRUE(Has(text, "OpName %motion_cur \"motion_cur\""));
    EXPECT_TRUE(Has(text, "OpDecorate %motion_prev Location 31"));
}

TEST(EmitContext, BufferViewsShareTheirBinding) {
    StageSetup s{HwStage::Compute, SwStage::Compute};
    // Starts as if earlier stages had taken bindings 0 to 2, so the two buffers must land on 3 and
    // 4.
    s.bindings.unified = 3;
    BufferResource both{};
    // Two types give two variables for one buffer. The disassembler tells equal names apart with a
    // suffix, as in ssbo_1 and ssbo_1_0, which is why the patterns below allow _0.
    both.used_types = static_cast<u32>(IR::Type::U32 | IR::Type::F32);
    both.descriptor_words[3] = 3u << 27; // memory type 3
    both.is_written = 1;
    s.info.buffers.push_back(both);
    // The copy keeps the memory type, so it is the written flag that makes the first buffer
    // Coherent and leaves the second without that decoration.
    BufferResource read_only = both;
    read_only.is_written = 0;
    s.info.buffers.push_back(read_only);
    const auto text = TestSupport::Disassemble(EmitEmpty(s));
    EXPECT_EQ(CountOf(text, "OpDecorate %ssbo_1(_0)? Binding 3"), 2u) << text;
    EXPECT_EQ(CountOf(text, "OpDecorate %ssbo_2(_0)? Binding 4"), 2u);
    EXPECT_EQ(CountOf(text, "OpDecorate %ssbo_1(_0)? Coherent"), 2u);
    EXPECT_EQ(CountOf(text, "OpDecorate %ssbo_2(_0)? NonWritable"), 2u);
    EXPECT_EQ(CountOf(text, "OpDecorate %ssbo_2(_0)? Coherent"), 0u);
    // The u32 and f32 runtime arrays are decorated once each.
    EXPECT_EQ(CountOf(text, "ArrayStride 4"), 2u);
    // A binding is taken per buffer and not per view: 3 + 2 = 5, where counting the four views
    // would give 7.
    EXPECT_EQ(s.bindings.unified, 5u);
    EXPECT_EQ(s.bindings.buffer, 2u);
}

TEST(EmitContext, ImagesAndSamplersTakeBindings) {
    StageSetup s{HwStage::Fragment, SwStage::Fragment};
    ImageResource per_mip{};
    // A 2D image with mips 2 to 5 bound one view per level.
    per_mip.descriptor_words[1] = (10u << 20) | (0u << 26);
    // The last level 5 sits at bit 16 and the base level 2 at bit 12. That makes 5 - 2 + 1 = 4
    // views on bindings 0 to 3, so the next image starts at 4 and the sampler follows at 5.
    per_mip.descriptor_words[3] = (9u << 28) | (5u << 16) | (2u << 12);
    per_mip.mip_mode = 1;
    s.info.images.push_back(per_mip);
    ImageResource storage{};
    storage.descriptor_words[1] = (4u << 20) | (4u << 26); // Format32, Uint
    storage.descriptor_words[3] = 13u << 28;               // 2D array
    storage.is_written = 1;
    storage.is_atomic = 1;
    storage.is_array = 1;
    s.info.images.push_back(storage);
    s.info.samplers.push_back(SamplerResource{});
    s.info.has_image_write = true;
    const auto words = EmitEmpty(s);
    EXPECT_EQ(TestSupport::Validate(words), "");
    const auto text = TestSupport::Disassemble(words);
    EXPECT_TRUE(Has(text, "OpDecorate %fs_img0 Binding 0"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_img1 Binding 4"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_samp0 Binding 5"));
    EXPECT_TRUE(Has(text, "OpTypeArray %[0-9a-z_]+ %u32_id_4")) << text;
    // The digits after 2D are depth, arrayed, multisampled and sampled. This is an array image
    // with one sample, and the 2 marks it as a storage image.
    EXPECT_TRUE(Has(text, "OpTypeImage %u32_id 2D 0 1 0 2 R32ui"));
    EXPECT_EQ(s.bindings.unified, 6u);
}

// A base level above the last level binds one view, never a wrapped count.
TEST(EmitContext, PerMipImageWithBaseAboveLastTakesOneBinding) {
    StageSetup s{HwStage::Fragment, SwStage::Fragment};
    ImageResource per_mip{};
    per_mip.descriptor_words[1] = 10u << 20;
    // Last level 2 with base level 5: in unsigned arithmetic 2 - 5 + 1 would come out as
    // 4294967294. The expected count is 1, so the image takes binding 0, the sampler takes 1 and
    // the counter ends at 2.
    per_mip.descriptor_words[3] = (9u << 28) | (2u << 16) | (5u << 12);
    per_mip.mip_mode = 1;
    s.info.images.push_back(per_mip);
    s.info.samplers.push_back(SamplerResource{});
    const auto words = EmitEmpty(s);
    EXPECT_EQ(TestSupport::Validate(words), "");
    EXPECT_TRUE(Has(TestSupport::Disassemble(words), "OpTypeArray %[0-9a-z_]+ %u32_id_1"));
    EXPECT_EQ(s.bindings.unified, 2u);
}

TEST(EmitContext, NoMsaaDeclaresMultisampledImagesSingleSampled) {
    for (const bool no_msaa : {false, true}) {
        StageSetup s{HwStage::Fragment, SwStage::Fragment};
        ImageResource msaa{};
        msaa.descriptor_words[1] = 10u << 20;
        msaa.descriptor_words[3] = 14u << 28; // 2D multisampled
        s.info.images.push_back(msaa);
        // The switch is global, so it returns to false before the checks and does not reach other
        // tests.
        AmdGpu::no_msaa = no_msaa;
        const auto text = TestSupport::Disassemble(EmitEmpty(s));
        AmdGpu::no_msaa = false;
        // Both spellings are looked for in both passes, so the module must hold the expected one
        // and lack the other. They differ in the third digit after 2D, the multisampled operand.
        EXPECT_EQ(Has(text, "OpTypeImage %f32_id 2D 0 0 1 1 Unknown"), !no_msaa) << text;
        EXPECT_EQ(Has(text, "OpTypeImage %f32_id 2D 0 0 0 1 Unknown"), no_msaa);
    }
}

// A multisampled image that the program writes is a multisampled storage image.
TEST(EmitContext, WrittenMultisampledImageValidates) {
    StageSetup s{HwStage::Compute, SwStage::Compute};
    ImageResource msaa{};
    msaa.descriptor_words[1] = 10u << 20;
    msaa.descriptor_words[3] = 14u << 28; // 2D multisampled
    // SPIR-V asks for the StorageImageMultisample capability when a multisampled image is used as
    // storage, and validation fails if the module does not declare it.
    msaa.is_written = 1;
    s.info.images.push_back(msaa);
    s.info.has_image_write = true;
    const auto words = EmitEmpty(s);
    EXPECT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
}

// Array lengths are the byte size divided by the element size: 256 / 4 = 64 for u32 and 256 / 2 =
// 128 for u16.
TEST(EmitContext, SharedMemoryLayout) {
    StageSetup one{HwStage::Compute, SwStage::Compute};
    one.info.shared_types = static_cast<u32>(IR::Type::U32);
    one.runtime.cs_info.shared_memory_size = 256;
    const auto bare = TestSupport::Disassemble(EmitEmpty(one));
    EXPECT_TRUE(Has(bare, "OpName %shared_mem_u32"));
    EXPECT_FALSE(Has(bare, "Aliased"));
    EXPECT_TRUE(Has(bare, "OpTypeArray %u32_id %u32_id_64")) << bare;

    StageSetup two{HwStage::Compute, SwStage::Compute};
    two.info.shared_types = static_cast<u32>(IR::Type::U16 | IR::Type::U32);
    two.runtime.cs_info.shared_memory_size = 256;
    // With explicit layout, SPIR-V wants Aliased on the workgroup blocks as soon as there is more
    // than one. The single view above must therefore go without it and both views here must carry
    // it.
    two.profile.supports_workgroup_explicit_memory_layout = true;
    const auto aliased = TestSupport::Disassemble(EmitEmpty(two));
    EXPECT_EQ(CountOf(aliased, "OpDecorate %shared_mem_u(16|32) Aliased"), 2u);
    EXPECT_TRUE(Has(aliased, "OpTypeArray %u16_id %u32_id_128"));
}

TEST(EmitContext, FragmentInterface) {
    StageSetup s{HwStage::Fragment, SwStage::Fragment};
    auto& fs = s.runtime.fs_info;
    fs.num_inputs = 4;
    // The emulated clip distance takes Location 0 and moves the parameters up by one, so parameter
    // 0 is expected at 1 and parameter 1 at 2. It also uses one of the four inputs, which leaves
    // the three entries below.
    fs.clip_distance_emulation = 1;
    fs.inputs[0] = {0, 0, 0, 0};
    fs.inputs[1] = {1, 1, 1, 0}; // default value, flat: declared
    fs.inputs[2] = {2, 1, 0, 0}; // default value, not flat: skipped
    s.info.fs_interpolation[1] = 4;
    s.Store(Attribute::RenderTarget7);
    fs.motion_vectors = 1;
    const auto text = TestSupport::Disassemble(EmitEmpty(s));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0 Location 1"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr1 Location 2"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr1 Flat"));
    EXPECT_FALSE(Has(text, "fs_in_attr2"));
    EXPECT_TRUE(Has(text, "OpDecorate %cldist_attr0 Location 0"));
    // Colour target 7 leaves no room for the motion vector.
    EXPECT_FALSE(Has(text, "motion_vector"));
    EXPECT_FALSE(Has(text, "Location 30"));

    StageSetup dual{HwStage::Fragment, SwStage::Fragment};
    dual.runtime.fs_info.dual_source_blending = 1;
    dual.Store(Attribute::RenderTarget0);
    dual.Store(Attribute::RenderTarget1);
    const auto dual_text = TestSupport::Disassemble(EmitEmpty(dual));
    EXPECT_TRUE(Has(dual_text, "OpDecorate %frag_color1 Location 0"));
    // Vulkan tells the two blend sources apart by Index, so both colours sit at Location 0.
    EXPECT_TRUE(Has(dual_text, "OpDecorate %frag_color1 Index 1"));
}

TEST(EmitContext, StageOutputs) {
    StageSetup ls{HwStage::Local, SwStage::Vertex};
    ls.runtime.ls_info.ls_stride = 20;
    ls.Store(Attribute::Param0);
    const auto ls_text = TestSupport::Disassemble(EmitEmpty(ls));
    EXPECT_TRUE(Has(ls_text, "OpName %out_attrs \"out_attrs\""));
    // The local stage puts its parameters into the one out_attrs array, so no output per parameter
    // may appear. The pattern cannot match out_attrs itself, since it ends in a digit.
    EXPECT_FALSE(Has(ls_text, "out_attr0"));

    StageSetup gs{HwStage::Geometry, SwStage::Geometry};
    gs.runtime.gs_info.in_primitive = 4;
    gs.runtime.gs_info.ring_item_size = 4;
    gs.runtime.gs_info.output_vertices = 1;
    gs.runtime.gs_info.num_invocations = 1;
    const auto gs_text = TestSupport::Disassemble(EmitEmpty(gs));
    EXPECT_TRUE(Has(gs_text, "OpName %gl_in \"gl_in\""));
    EXPECT_FALSE(Has(gs_text, "gs_in_attr"));
    EXPECT_TRUE(Has(gs_text, "OpExecutionMode %[0-9a-z_]+ OutputPoints"));
}

TEST(EmitContext, VertexInputsFromTheFetchSubroutine) {
    // s_load_dwordx4 s[8:11], s[2:3], 0; s_load_dwordx4 s[12:15], s[2:3], 4; s_waitcnt;
    // buffer_load_format_xyzw v[4:7], v0, s[8:11] idxen;
    // buffer_load_format_x v8, v1, s[12:15] idxen; s_waitcnt; s_setpc_b64 s[0:1]
    static const std::array<u32, 9> code{0xC0840300, 0xC0860304, 0xBF8C007F,
                                         0xE00C2000, 0x80020400, 0xE0002000,
                                         0x80030801, 0xBF8C0F70, 0xBE802000};
    // V# 0: float, 32_32_32_32; V# 1: uint, 32.
    static const std::array<u32, 8> table{0x1000, 0, 0x100, 7u << 12 | 14u << 15,
                                          0x2000, 0, 0x100, 4u << 12 | 4u << 15};
    std::array<u32, 16> user_data{};
    // Splits a host address over two consecutive registers, low half first, which is how a 64-bit
    // scalar pair holds it.
    const auto set_pointer = [&](u32 reg, const void* pointer) {
        const u64 address = reinterpret_cast<u64>(pointer);
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    };
    // Both loads in the code above use s[2:3] as their base, and the second one's offset of 4
    // dwords reaches the second row of the table. The addresses are followed during emission, so
    // code and table must stay alive until EmitEmpty returns.
    set_pointer(2, table.data());
    set_pointer(10, code.data());
    StageSetup s{HwStage::Vertex, SwStage::Vertex};
    s.info.user_data = user_data;
    s.info.has_fetch_shader = true;
    // Has to match the register given to set_pointer for the code, the first of the pair s[10:11].
    s.info.fetch_shader_sgpr_base = 10;
    const auto words = EmitEmpty(s);
    const auto text = TestSupport::Disassemble(words);
    EXPECT_EQ(TestSupport::Validate(words), "") << text;
    EXPECT_TRUE(Has(text, "OpDecorate %vs_in_attr0 Location 0")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %vs_instance_attr1 Location 1"));
    // The fetch indexed by v1 comes out as an instance attribute. Its component type follows the
    // uint format, and the variable is a full vector of four although the fetch reads one
    // component.
    EXPECT_TRUE(Has(text, "%vs_instance_attr1 = OpVariable %_ptr_Input_u32vec4_id Input"));
    EXPECT_TRUE(Has(text, "%vs_in_attr0 = OpVariable %_ptr_Input_f32vec4_id Input"));
}

// Helper functions that no flag asks for must stay undefined, so their ids test false.
TEST(EmitContext, NoReadConstWithoutUse) {
    StageSetup s{HwStage::Compute, SwStage::Compute};
    EmitContext ctx{s.profile, s.runtime, s.info, s.bindings};
    EXPECT_FALSE(ctx.read_const);
    EXPECT_FALSE(ctx.read_const_dynamic);
    EXPECT_FALSE(ctx.f32_to_uf11);
}

// EXPECT_DEATH runs the statement in a child process and matches the message against its error
// output, so the abort does not end the test run. GoogleTest runs suites whose name ends in
// DeathTest ahead of the others.
TEST(EmitContextDeathTest, RefusesInterfacesBeyondItsTables) {
    StageSetup fs{HwStage::Fragment, SwStage::Fragment};
    fs.runtime.fs_info.num_inputs = 33;
    EXPECT_DEATH(EmitContext(fs.profile, fs.runtime, fs.info, fs.bindings),
                 "Fragment shader with 33 inputs");
    StageSetup gs{HwStage::Geometry, SwStage::Geometry};
    gs.runtime.gs_info.in_primitive = 4;
    gs.runtime.gs_info.ring_item_size = 200;
    EXPECT_DEATH(EmitContext(gs.profile, gs.runtime, gs.info, gs.bindings),
                 "Geometry input vertex of 200 dwords");
    StageSetup bad{HwStage::Geometry, SwStage::Geometry};
    bad.runtime.gs_info.in_primitive = 5;
    EXPECT_DEATH(EmitContext(bad.profile, bad.runtime, bad.info, bad.bindings),
                 "Unreachable code!");
}

TEST(EmitContextDeathTest, DualSourceWithThreeTargetsStops) {
    StageSetup s{HwStage::Fragment, SwStage::Fragment};
    s.runtime.fs_info.dual_source_blending = 1;
    s.Store(Attribute::RenderTarget0);
    s.Store(Attribute::RenderTarget1);
    // The third target is what makes this fail; the matrix above accepts the same setup with
    // targets 0 and 1.
    s.Store(Attribute::RenderTarget2);
    EXPECT_DEATH(EmitContext(s.profile, s.runtime, s.info, s.bindings),
                 "Dual source blending enabled, there must be at most two MRT exports");
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
