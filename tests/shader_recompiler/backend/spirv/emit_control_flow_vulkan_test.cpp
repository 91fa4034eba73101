/*
 * Builds small compute programs one instruction at a time, emits and validates them as SPIR-V,
 * then runs them through Vulkan and compares the output buffer with values worked out on the CPU.
 * ComputeProgram is given the number of input and output dwords per invocation, so with three
 * outputs invocation n owns out[n * 3] to out[n * 3 + 2]. Run receives the buffers in binding
 * order: inputs, outputs, then the ones a test added to the info. Workgroups hold 8 invocations,
 * so 4 groups give 32 results.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using Node = IR::AbstractSyntaxNode;
using TestSupport::ComputeBuffer;
using TestSupport::BlockNode;
using TestSupport::ComputeProgram;

// Invocation n adds 0 + 1 + ... + (k - 1) for k = its input (at least one pass), through phis
// whose operands are defined later in the loop, then picks between two paths by the sum's parity
// and joins them with a phi.
TEST(ControlFlowVulkan, LoopAndSelectionWithPhis) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    ComputeProgram p{1, 1};
    IR::Block* entry = p.EntryBlock();
    IR::Block* header = p.NewBlock();
    IR::Block* body = p.NewBlock();
    IR::Block* cont = p.NewBlock();
    IR::Block* merge = p.NewBlock();
    IR::Block* odd = p.NewBlock();
    IR::Block* join = p.NewBlock();

    const Value count = p.Input(0);

    p.SetBlock(header);
    // Created without operands, because i_next and sum_next, the values that come round the loop,
    // do not exist yet; they are attached further down. The last argument states the type, since
    // an empty phi has no operand to take it from.
    const Value i = p.Op(Opcode::Phi, {}, static_cast<u32>(IR::Type::U32));
    const Value sum = p.Op(Opcode::Phi, {}, static_cast<u32>(IR::Type::U32));

    p.SetBlock(body);
    const Value sum_next = p.Op(Opcode::IAdd32, {sum, i});

    p.SetBlock(cont);
    const Value i_next = p.Op(Opcode::IAdd32, {i, Value{u32{1}}});
    // The test comes after the body. With count 1, i_next is 1, 1 < 1 fails and the sum stays 0;
    // with count 3 the sum goes 0, 1, 3.
    const Value again = p.Op(Opcode::ULessThan32, {i_next, count});

    i.Inst()->AddPhiOperand(entry, Value{u32{0}});
    i.Inst()->AddPhiOperand(cont, i_next);
    sum.Inst()->AddPhiOperand(entry, Value{u32{0}});
    sum.Inst()->AddPhiOperand(cont, sum_next);

    p.SetBlock(merge);
    // sum_next may be used after the loop because the body runs before the exit is reached, so its
    // definition dominates this block.
    const Value is_odd = p.Op(Opcode::INotEqual32,
                              {p.Op(Opcode::BitwiseAnd32, {sum_next, Value{u32{1}}}), Value{u32{0}}});
    p.SetBlock(odd);
    const Value tripled = p.Op(Opcode::IMul32, {sum_next, Value{u32{3}}});
    p.SetBlock(join);
    const Value result = p.Op(Opcode::Phi, {}, static_cast<u32>(IR::Type::U32));
    // The operands name the block that control comes from: merge itself when the sum is even, odd
    // when it was tripled.
    result.Inst()->AddPhiOperand(merge, sum_next);
    result.Inst()->AddPhiOperand(odd, tripled);
    p.Output(0, result);

    Node loop{};
    loop.type = Node::Type::Loop;
    loop.data.loop.body = body;
    loop.data.loop.continue_block = cont;
    loop.data.loop.merge = merge;
    Node repeat{};
    repeat.type = Node::Type::Repeat;
    repeat.data.repeat.cond = IR::U1{again};
    repeat.data.repeat.loop_header = header;
    repeat.data.repeat.merge = merge;
    Node if_node{};
    if_node.type = Node::Type::If;
    if_node.data.if_node.cond = IR::U1{is_odd};
    if_node.data.if_node.body = odd;
    if_node.data.if_node.merge = join;
    Node end_if{};
    end_if.type = Node::Type::EndIf;
    end_if.data.end_if.merge = join;
    Node ret{};
    ret.type = Node::Type::Return;

    // The syntax list follows the block order and puts the structure nodes in between: the loop
    // after its header, the repeat after the continue block and the end of the if before join.
    const auto words = p.Emit(TestSupport::LavapipeProfile(),
                              {entry, header, body, cont, merge, odd, join},
                              {BlockNode(entry), BlockNode(header), loop, BlockNode(body),
                               BlockNode(cont), repeat, BlockNode(merge), if_node, BlockNode(odd),
                               end_if, BlockNode(join), ret});
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);

    std::vector<u32> counts;
    for (u32 n = 0; n < 32; ++n) {
        counts.push_back(n + 1);
    }
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(counts)),
                       ComputeBuffer::Zeroed<u32>(counts.size())};
    ASSERT_EQ(vk.Run(words, buffers, {}, 4), "");
    const auto out = buffers[1].As<u32>();
    for (u32 n = 0; n < counts.size(); ++n) {
        const u32 k = counts[n];
        // Closed form of the loop: k = 3 gives 3, which is odd and becomes 9, while k = 4 gives 6
        // and stays.
        const u32 s = k * (k - 1) / 2;
        EXPECT_EQ(out[n], (s & 1) ? s * 3 : s) << "count " << k;
    }
}

// The prologue computes the flat workgroup index and reads each buffer's byte offset from the
// push block.
TEST(ControlFlowVulkan, PrologueSetsUpWorkgroupIndexAndBufferOffsets) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    ComputeProgram p{1, 2};
    p.info.loads[static_cast<size_t>(IR::Attribute::WorkgroupIndex)] = 1;
    // The prologue sets up values that later instructions read, so it has to stand at the front of
    // the block.
    p.Block().PrependNewInst(p.Block().begin(), Opcode::Prologue, {});
    p.Output(0, p.Input(0));
    p.Output(1, p.Op(Opcode::GetAttributeU32,
                     {Value{IR::Attribute::WorkgroupIndex}, Value{u32{0}}}));
    auto profile = TestSupport::LavapipeProfile();
    profile.needs_buffer_offsets = true;
    const auto words = p.Emit(profile);
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);

    // Reads are shifted by two dwords, so the last invocation reaches inputs[33] and 32 entries
    // would be too few.
    std::vector<u32> inputs(40);
    for (u32 n = 0; n < inputs.size(); ++n) {
        inputs[n] = 1000 + n;
    }
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                       ComputeBuffer::Zeroed<u32>(64)};
    std::array<u8, 128> push{};
    // The offsets follow the 16 user-data slots, 16 + 16 * 4 = 80. Eight bytes are two dwords,
    // hence the + 2 in the expected value; the output buffer's offset stays 0.
    push[80] = 8; // buffer 0 starts 8 bytes into its binding
    ASSERT_EQ(vk.Run(words, buffers, push, 4), "");
    const auto out = buffers[1].As<u32>();
    for (u32 n = 0; n < 32; ++n) {
        EXPECT_EQ(out[n * 2], 1000 + n + 2) << n;
        EXPECT_EQ(out[n * 2 + 1], n / 8) << n;
    }
}

// User data comes from the push block in ascending register order after the pipeline's earlier
// stages; constant reads come from the flat user-data buffer at the dword the flags name.
TEST(ControlFlowVulkan, UserDataAndConstantReads) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    ComputeProgram p{1, 3};
    // Bits 0, 2, 5 and 7 are set, so these registers fill slots 2, 3, 4 and 5, after the two slots
    // already counted in user_data.
    p.info.ud_mask = 0b1010'0101;
    p.bindings.user_data = 2;
    BufferResource flat{};
    flat.buffer_kind = BufferType::Flatbuf;
    flat.used_types = static_cast<u32>(IR::Type::U32);
    p.info.buffers.push_back(flat);
    p.info.readconst_types = 0;
    // Reading register 7 first has no effect on its slot, which comes from the mask and not from
    // instruction order.
    const Value reg7 = p.Op(Opcode::GetUserData, {Value{IR::ScalarReg{7}}});
    const Value reg0 = p.Op(Opcode::GetUserData, {Value{IR::ScalarReg{0}}});
    const Value base = p.Op(Opcode::CompositeConstructU32x2, {Value{u32{0}}, Value{u32{0}}});
    // The trailing 5 is the dword to read, and flat_words[5] is 505. The zero base and offset play
    // no part in the result.
    const Value constant = p.Op(Opcode::ReadConst, {base, Value{u32{0}}}, 5);
    p.Output(0, reg7);
    p.Output(1, reg0);
    p.Output(2, constant);
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    EXPECT_NE(TestSupport::Disassemble(words).find("OpName %ud_7 \"ud_7\""), std::string::npos);

    std::vector<u32> inputs(8, 0);
    std::vector<u32> flat_words(16);
    for (u32 i = 0; i < flat_words.size(); ++i) {
        flat_words[i] = 500 + i;
    }
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                       ComputeBuffer::Zeroed<u32>(8 * 3),
                       ComputeBuffer::Of(std::span<const u32>(flat_words))};
    // Slots 0-15 at bytes 16-79; register 7 is the fourth pushed register, slot 2 + 3 = 5.
    std::array<u8, 128> push{};
    const auto put = [&](u32 slot, u32 value) { std::memcpy(&push[16 + slot * 4], &value, 4); };
    put(2, 0xAAAA); // register 0
    put(5, 0x7777); // register 7
    ASSERT_EQ(vk.Run(words, buffers, push, 1), "");
    const auto out = buffers[1].As<u32>();
    for (u32 n = 0; n < 8; ++n) {
        EXPECT_EQ(out[n * 3], 0x7777u);
        EXPECT_EQ(out[n * 3 + 1], 0xAAAAu);
        EXPECT_EQ(out[n * 3 + 2], 505u);
    }
}

// Without direct memory access a constant read at flat slot 0 reads the flat buffer's first word.
TEST(ControlFlowVulkan, ConstantReadAtSlotZeroReadsTheFlatBuffer) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    ComputeProgram p{1, 1};
    BufferResource flat{};
    flat.buffer_kind = BufferType::Flatbuf;
    flat.used_types = static_cast<u32>(IR::Type::U32);
    p.info.buffers.push_back(flat);
    const Value base = p.Op(Opcode::CompositeConstructU32x2, {Value{u32{0}}, Value{u32{0}}});
    // Slot 0 is a real position and must not be taken to mean that no slot was assigned.
    p.Output(0, p.Op(Opcode::ReadConst, {base, Value{u32{0}}}, 0));
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);

    std::vector<u32> inputs(8, 0);
    const std::vector<u32> flat_words{500, 501, 502, 503};
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                       ComputeBuffer::Zeroed<u32>(8),
                       ComputeBuffer::Of(std::span<const u32>(flat_words))};
    ASSERT_EQ(vk.Run(words, buffers, {}, 1), "");
    for (const u32 value : buffers[1].As<u32>()) {
        EXPECT_EQ(value, 500u);
    }
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
