/*
 * Checks the emitter on small programs: control flow, constants, bindings, barriers, float control
 * warnings, debug printing, stage-specific instructions and refusals. Most tests build a
 * ComputeProgram, emit it, and then examine the disassembled text with CountOf or a regular
 * expression. Names in the text such as %u32_id_2 carry values, which the patterns rely on.
 * Programs the backend has to reject go through RefusalOf, which turns the exception into its
 * message.
 */
#include <functional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/inst.h"
#include "support/compute_program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/refusal.h"
#include "support/spirv_validate.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using Node = IR::AbstractSyntaxNode;
using TestSupport::BlockNode;
using TestSupport::ComputeProgram;
using TestSupport::ReturnNode;

// The pattern is a regular expression in which spaces count: "OpBranch " with its trailing space
// does not match OpBranchConditional.
size_t CountOf(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

// Runs entry, then second, then an If whose body joins at merge. Two plain blocks in a row need a
// branch between them, because a SPIR-V block has to end with a terminator.
TEST(EmitSpirv, ConsecutiveBlocksBranchAndIfClosesItsBlock) {
    ComputeProgram p{1, 1};
    IR::Block* entry = p.EntryBlock();
    IR::Block* second = p.NewBlock();
    IR::Block* body = p.NewBlock();
    IR::Block* merge = p.NewBlock();
    // Later instructions go into the selected block. The input is read in `second`, which comes
    // before both the body and the merge block on each path, so merge may use the value again.
    p.SetBlock(second);
    const Value a = p.Input(0);
    const Value cond = p.Op(Opcode::INotEqual32, {a, Value{u32{0}}});
    p.SetBlock(merge);
    p.Output(0, a);

    // The If node carries no block of its own: it ends the block before it, and its merge has to
    // be the same block that the EndIf node names.
    Node if_node{};
    if_node.type = Node::Type::If;
    if_node.data.if_node.cond = IR::U1{cond};
    if_node.data.if_node.body = body;
    if_node.data.if_node.merge = merge;
    Node end_if{};
    end_if.type = Node::Type::EndIf;
    end_if.data.end_if.merge = merge;
    const auto words = p.Emit(TestSupport::LavapipeProfile(), {entry, second, body, merge},
                              {BlockNode(entry), BlockNode(second), if_node, BlockNode(body),
                               end_if, BlockNode(merge), ReturnNode()});
    ASSERT_EQ(TestSupport::Validate(words), "");
    const auto text = TestSupport::Disassemble(words);
    // entry -> second, body -> merge; the If ends `second` with its conditional branch alone.
    EXPECT_EQ(CountOf(text, "OpBranch "), 2u) << text;
    EXPECT_EQ(CountOf(text, "OpBranchConditional"), 1u);
    EXPECT_EQ(CountOf(text, "OpSelectionMerge"), 1u);
}

TEST(EmitSpirv, DefinitionsAndImmediateArguments) {
    ComputeProgram p{1, 3};
    const Value a = p.Input(0);
    // Instruction pointers are kept because their definitions are looked up after emission.
    IR::Inst* void_inst = p.Op(Opcode::Void, {}).Inst();
    IR::Inst* sum = p.Op(Opcode::IAdd32, {a, Value{u32{5}}}).Inst();
    // Immediates alone can form a constant composite, while the next one contains an input and has
    // to be built at run time. The counts below expect one of each.
    const Value constant = p.Op(Opcode::CompositeConstructU32x3,
                                {Value{u32{11}}, Value{u32{12}}, Value{u32{13}}});
    const Value built = p.Op(Opcode::CompositeConstructU32x3, {a, Value{u32{12}}, Value{u32{13}}});
    // Three values used nowhere else, so each constant can be found in the text by its number.
    const Value fma = p.Op(Opcode::FPFma32, {Value{f32{101.0f}}, Value{f32{102.0f}}, Value{f32{103.0f}}});
    p.Output(0, p.Op(Opcode::CompositeExtractU32x3, {constant, Value{u32{2}}}));
    p.Output(1, p.Op(Opcode::CompositeExtractU32x3, {built, Value{u32{0}}}));
    p.Output(2, fma);
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    ASSERT_EQ(TestSupport::Validate(words), "");
    // An instruction without a result keeps definition 0. The sum has one although nothing uses
    // it, so unused instructions are still emitted.
    EXPECT_EQ(void_inst->Definition(), 0u);
    EXPECT_NE(sum->Definition(), 0u);
    const auto text = TestSupport::Disassemble(words);
    EXPECT_EQ(CountOf(text, "OpConstantComposite %u32vec3_id"), 1u) << text;
    EXPECT_EQ(CountOf(text, "OpCompositeConstruct %u32vec3_id"), 1u);
    // The extract index is a literal, not a constant.
    EXPECT_TRUE(std::regex_search(text, std::regex("OpCompositeExtract %u32_id %[0-9a-z_]+ 2")));
    // The three immediates are declared in argument order.
    const auto a_pos = text.find("OpConstant %f32_id 101");
    const auto b_pos = text.find("OpConstant %f32_id 102");
    const auto c_pos = text.find("OpConstant %f32_id 103");
    // Only the last position needs this check. A missing 101 or 102 gives npos, the largest value,
    // and fails a comparison below, whereas a missing 103 would pass.
    ASSERT_NE(c_pos, std::string::npos);
    EXPECT_LT(a_pos, b_pos);
    EXPECT_LT(b_pos, c_pos);
    // The fused multiply-add is the only floating-point arithmetic in the program, so one
    // decoration is expected.
    EXPECT_EQ(CountOf(text, "NoContraction"), 1u);
}

TEST(EmitSpirv, BindingsCarryOverBetweenStages) {
    ComputeProgram first{1, 1};
    // Three bits are set, so this stage takes three user data slots.
    first.info.ud_mask = 0b1011;
    first.Output(0, first.Input(0));
    // Starting values for the unified, buffer and user data counters. Emission advances them: the
    // input and output buffers move unified from 2 to 4 and buffer from 1 to 3, and the mask moves
    // user data from 3 to 6.
    first.bindings = {2, 1, 3};
    (void)first.Emit(TestSupport::LavapipeProfile());
    EXPECT_EQ(first.bindings.unified, 4u);
    EXPECT_EQ(first.bindings.buffer, 3u);
    EXPECT_EQ(first.bindings.user_data, 6u);

    ComputeProgram second{1, 1};
    // The second stage starts where the first one stopped, so its two buffers get bindings 4 and 5
    // instead of reusing 2 and 3.
    second.bindings = first.bindings;
    second.Output(0, second.Input(0));
    const auto words = second.Emit(TestSupport::LavapipeProfile());
    const auto text = TestSupport::Disassemble(words);
    EXPECT_TRUE(std::regex_search(text, std::regex("OpDecorate %ssbo_4 Binding 4")));
    EXPECT_TRUE(std::regex_search(text, std::regex("OpDecorate %ssbo_5 Binding 5")));
}

TEST(EmitSpirv, BarrierScopesByStage) {
    ComputeProgram p{1, 1};
    p.Op(Opcode::Barrier, {});
    p.Op(Opcode::DeviceMemoryBarrier, {});
    p.Output(0, p.Input(0));
    const auto text = TestSupport::Disassemble(p.Emit(TestSupport::LavapipeProfile()));
    // The operands are the execution scope, the memory scope and the memory semantics; the memory
    // barrier below has only the last two.
    EXPECT_TRUE(std::regex_search(text, std::regex("OpControlBarrier %u32_id_2 %u32_id_2 %u32_id_264")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("OpMemoryBarrier %u32_id_1 %u32_id_3400")));
}

TEST(EmitSpirv, FloatControlWarningsAreLoggedOnce) {
    testing::internal::CaptureStderr();
    // Asks twice for denorm flushing on a profile that lacks it; each round uses a fresh program,
    // so only state kept outside the program can hold back the second warning.
    for (int i = 0; i < 2; ++i) {
        ComputeProgram p{1, 1};
        p.runtime_info.fp_denorm_mode32 = 0;
        p.Output(0, p.Input(0));
        auto profile = TestSupport::LavapipeProfile();
        profile.supports_fp32_denorm_flush = false;
        (void)p.Emit(profile);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // At most one rather than exactly one: zero is right as well if an earlier emission in the
    // same process has already logged the warning.
    EXPECT_LE(CountOf(log, "Float32 denorm flushing is not supported by the GPU"), 1u) << log;
}

TEST(EmitSpirv, DebugPrintDeclaresItsExtensionAndImport) {
    ComputeProgram p{1, 1};
    const Value a = p.Input(0);
    // Four values are passed but the flags word says 2, so the last two have to be dropped.
    p.Op(Opcode::DebugPrint, {Value{"value %u %u"}, a, a, a, a}, 2);
    // The clock is a 64-bit value; it is split into two words and the low one is written out.
    const Value clock = p.Op(Opcode::Memtime, {});
    p.Output(0, p.Op(Opcode::CompositeExtractU32x2, {p.Op(Opcode::UnpackUint2x32, {clock}), Value{u32{0}}}));
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    const auto text = TestSupport::Disassemble(words);
    EXPECT_EQ(CountOf(text, "OpExtension \"SPV_KHR_non_semantic_info\""), 1u);
    EXPECT_EQ(CountOf(text, "OpExtInstImport \"NonSemantic.DebugPrintf\""), 1u);
    // Only the two arguments the flags word counts are passed.
    EXPECT_TRUE(std::regex_search(text, std::regex("OpExtInst %void_id %[0-9]+ 1 %[0-9a-z_]+ %[0-9a-z_]+ %[0-9a-z_]+\n")))
        << text;
}

// These instructions belong to the fragment and geometry stages, so the programs are put together
// here without the ComputeProgram helper. Passing validation is the whole check.
TEST(EmitSpirv, DiscardAndGeometryEmission) {
    struct Case {
        HwStage hw;
        SwStage sw;
        std::vector<Opcode> ops;
    };
    const std::vector<Case> cases{
        {HwStage::Fragment, SwStage::Fragment, {Opcode::DiscardCond, Opcode::Discard}},
        {HwStage::Geometry, SwStage::Geometry, {Opcode::EmitVertex, Opcode::EmitPrimitive}},
    };
    for (const Case& c : cases) {
        Info info{c.hw, c.sw, 1, {}};
        // Set by hand to agree with the discard instructions of the fragment case.
        info.has_discard = c.sw == SwStage::Fragment;
        RuntimeInfo runtime{c.sw, c.hw};
        // The geometry settings are filled in for both cases; they describe the primitives and the
        // vertex limit of the geometry one.
        runtime.gs_info.in_primitive = 4;
        runtime.gs_info.out_primitive = {2, 0, 0, 0};
        runtime.gs_info.output_vertices = 3;
        runtime.gs_info.num_invocations = 1;
        Pools pools;
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        for (const Opcode op : c.ops) {
            // The conditional form is the only one here that takes an argument.
            if (op == Opcode::DiscardCond) {
                block->PrependNewInst(block->end(), op, {Value{true}});
            } else {
                block->PrependNewInst(block->end(), op, {});
            }
        }
        IR::Program program{info};
        program.blocks = {block};
        Node node{};
        node.type = Node::Type::Block;
        node.data.block = block;
        program.syntax_list = {node, ReturnNode()};
        Bindings bindings;
        const auto words = EmitSPIRV(TestSupport::LavapipeProfile(), runtime, program, bindings);
        EXPECT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    }
}

// What the refusal of `run` says, "" when it emitted.
std::string RefusalOf(const std::function<void()>& run) {
    // Only Refused is caught; another exception type goes on to the caller and fails the test. The
    // message is copied into the returned string before the exception object is destroyed.
    try {
        run();
    } catch (const Refused& refused) {
        return refused.what();
    }
    return {};
}

// Assertions of the backend refuse the program with their text.
TEST(EmitSpirvTest, InstructionsThatMustNotReachTheBackendAreRefused) {
    struct Case {
        Opcode op;
        std::vector<Value> args;
        const char* message;
    };
    // Each message is a part of the expected text, since the check looks for a substring. A
    // program that emits without complaint gives an empty string and fails.
    const std::vector<Case> cases{
        {Opcode::GetScalarRegister, {Value{IR::ScalarReg{}}}, "Unreachable instruction"},
        {Opcode::MaskedBitCount32, {Value{u32{1}}, Value{u32{1}}, Value{true}}, "Unreachable instruction"},
        {Opcode::UndefU8, {}, "SPIR-V Instruction"},
        {Opcode::GetScc, {}, "Unreachable instruction"},
        {Opcode::WarpId, {}, "Unreachable code!"},
    };
    for (const Case& c : cases) {
        const auto run = [&c] {
            ComputeProgram p{1, 1};
            // A braced argument list has its length fixed at compile time, so the vector is spread
            // out by size. The default branch reads three arguments; a case with more would lose
            // the rest.
            switch (c.args.size()) {
            case 0:
                p.Op(c.op, {});
                break;
            case 1:
                p.Op(c.op, {c.args[0]});
                break;
            case 2:
                p.Op(c.op, {c.args[0], c.args[1]});
                break;
            default:
                p.Op(c.op, {c.args[0], c.args[1], c.args[2]});
                break;
            }
            (void)p.Emit(TestSupport::LavapipeProfile());
        };
        EXPECT_THAT(RefusalOf(run), testing::HasSubstr(c.message)) << IR::NameOf(c.op);
    }
}

TEST(EmitSpirvTest, Int64AtomicsTheDeviceLacksAreRefused) {
    // The program contains no atomic instruction: the flag in its info together with the missing
    // device feature is enough for the refusal.
    const auto run = [] {
        ComputeProgram p{1, 1};
        p.info.uses_buffer_int64_atomics = true;
        auto profile = TestSupport::LavapipeProfile();
        profile.supports_buffer_int64_atomics = false;
        (void)p.Emit(profile);
    };
    EXPECT_THAT(RefusalOf(run),
                testing::HasSubstr("Shader requires support for atomic Int64 buffer operations"));
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
