/*
 * Finds the instructions that use a buffer, an image or the data ring and records, in program
 * order, which values supply their descriptor words. Shaders sometimes alter a descriptor word
 * with bit operations before using it. The pattern checks recognise certain such shapes, and the
 * discovery functions then record a patch_kind and put the unaltered value in place of the
 * computed one. After that, each word must be an immediate or come directly from user data or
 * constant memory, otherwise the shader is refused.
 */
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Optimization {

namespace {

// Set in the 64-bit flags of a ReadConstBuffer whose result is used as a descriptor word. It is
// combined with the flags already there, which stay intact.
constexpr u32 SHARP_SOURCE_MARK = 1u << 24;

// The type is tested before the value is read, so an immediate of another type does not match.
bool IsImm(const IR::Value& value, u32 imm) {
    return value.IsImmediate() && value.Type() == IR::Type::U32 && value.U32() == imm;
}

// Gives null for an immediate as well as for a different opcode, which lets the pattern checks
// test a nested expression one level at a time.
IR::Inst* InstOf(const IR::Value& value, IR::Opcode opcode) {
    IR::Inst* inst = value.InstOrNull();
    return inst && inst->GetOpcode() == opcode ? inst : nullptr;
}

bool IsSharpSourceOpcode(IR::Opcode opcode) {
    return opcode == IR::Opcode::ReadConst || opcode == IR::Opcode::ReadConstBuffer ||
           opcode == IR::Opcode::GetUserData;
}

// Has to run after the patterns are peeled off: a word that is still a BitwiseOr32, for example,
// would be refused here. Immediate words, such as a resolved inline address, have no source
// instruction and are skipped.
void MarkReadConstBufferSharpSources(const SharpReference& sharp) {
    for (u32 i = 0; i < sharp.num_sources; ++i) {
        IR::Inst* source = sharp.sources[i].InstOrNull();
        if (!source) {
            continue;
        }
        // For example a descriptor chosen per lane (a loop over the lanes' V#s).
        if (!IsSharpSourceOpcode(source->GetOpcode())) {
            throw Refused{fmt::format(
                "Descriptor word {} does not come from user data or constant memory", i)};
        }
        if (source->GetOpcode() == IR::Opcode::ReadConstBuffer) {
            source->SetFlags64(source->Flags64() | SHARP_SOURCE_MARK);
        }
    }
}

void DiscoverBufferSharp(IR::Inst& inst, ResourceDiscoveries& discoveries) {
    ResourceDiscovery& discovery = discoveries.emplace_back();
    discovery.inst = &inst;
    SharpReference& sharp = discovery.sharp;
    // The handle must be an instruction whose arguments are the descriptor words, in order.
    const IR::Inst* composite = inst.Arg(0).Inst();
    sharp.num_sources = static_cast<u32>(composite->NumArgs());
    ASSERT(sharp.num_sources <= sharp.sources.size());
    for (u32 i = 0; i < sharp.num_sources; ++i) {
        IR::Value source = composite->Arg(i);
        // A word read through ReadFirstLane is traced to the value underneath, since the lane read
        // itself is not an accepted source.
        if (const IR::Inst* lane = InstOf(source, IR::Opcode::ReadFirstLane)) {
            source = lane->Arg(0);
        }
        sharp.sources[i] = source;
    }
    u32 address{};
    // The descriptor address is a constant here, so words 0 and 1 become immediates and the stride
    // check is not tried. Both patterns need word 1, hence the test for more than one source.
    if (sharp.num_sources > 1 && CheckInlineCbufPattern(sharp.sources[0], address)) {
        sharp.sources[0] = IR::Value{address};
        sharp.sources[1] = IR::Value{u32{0}};
        sharp.patch_kind = 2;
    } else if (sharp.num_sources > 1) {
        IR::Value unpatched;
        u32 stride_bits{};
        if (CheckStridePatchPattern(composite->Arg(1), unpatched, stride_bits)) {
            sharp.patch_kind = 1;
            sharp.patch_value = stride_bits;
            sharp.sources[1] = unpatched;
        }
    }
    MarkReadConstBufferSharpSources(sharp);
}

// Keeps at most four words and looks for patches in word 0 only. The checks form a chain, so one
// sampler gets no more than one patch_kind. Each match replaces source 0, which lets the source
// check at the end see the original word.
void DiscoverSamplerSharp(const IR::Value& words, SharpReference& sampler) {
    const IR::Inst* composite = words.Inst();
    sampler.num_sources = static_cast<u32>(std::min<size_t>(composite->NumArgs(), 4));
    for (u32 i = 0; i < sampler.num_sources; ++i) {
        sampler.sources[i] = composite->Arg(i);
    }
    IR::Value unpatched;
    IR::Value tested;
    const IR::Value word0 = sampler.sources[0];
    if (CheckDisableAnisoLod0Pattern(word0, unpatched, tested)) {
        sampler.patch_kind = 4;
        sampler.sources[0] = unpatched;
        // The word whose bits decide the select is kept apart from the word being patched, because
        // the pattern allows them to be different values.
        sampler.patch_source = tested;
    } else if (word0.IsInst()) {
        if (CheckForceClampToLastTexelPattern(word0, unpatched)) {
            sampler.patch_kind = 6;
            sampler.sources[0] = unpatched;
        } else if (CheckForceClampToWrapPattern(word0, unpatched)) {
            sampler.patch_kind = 5;
            sampler.sources[0] = unpatched;
        } else if (CheckClearAnisoRatioAndThresholdPattern(word0, unpatched)) {
            sampler.patch_kind = 7;
            sampler.sources[0] = unpatched;
        }
    }
    MarkReadConstBufferSharpSources(sampler);
}

void DiscoverImageSharp(IR::Inst& inst, ResourceDiscoveries& discoveries) {
    const IR::Inst* handle = inst.Arg(0).InstOrNull();
    ASSERT_MSG(handle && handle->GetOpcode() == IR::Opcode::ImageHandle,
               "Image instruction without an image handle");
    ResourceDiscovery& discovery = discoveries.emplace_back();
    discovery.inst = &inst;
    SharpReference& sharp = discovery.sharp;
    // Appends behind the words already collected and stops at eight, so two groups of four fill
    // the descriptor exactly.
    const auto append_words = [&](const IR::Value& words) {
        const IR::Inst* composite = words.Inst();
        for (size_t i = 0; i < composite->NumArgs() && sharp.num_sources < 8; ++i) {
            sharp.sources[sharp.num_sources++] = composite->Arg(i);
        }
    };
    append_words(handle->Arg(0));
    // The second group of words is optional; when this argument is an immediate, the descriptor
    // has only the first group.
    if (handle->Arg(1).IsInst()) {
        append_words(handle->Arg(1));
    }
    // The cube patch alters words 3 and 4 together, so it can only occur when the second group is
    // present.
    if (sharp.num_sources > 4) {
        IR::Value word3;
        IR::Value word4;
        if (CheckCubeTo2DArrayPattern(sharp.sources[3], sharp.sources[4], word3, word4)) {
            sharp.patch_kind = 3;
            sharp.sources[3] = word3;
            sharp.sources[4] = word4;
        }
    }
    MarkReadConstBufferSharpSources(sharp);
    // Sampling and the LOD query also need a sampler, which sits at a different argument index in
    // each.
    if (inst.GetOpcode() == IR::Opcode::ImageSampleRaw) {
        DiscoverSamplerSharp(inst.Arg(1), discovery.sampler);
    } else if (inst.GetOpcode() == IR::Opcode::ImageQueryLod) {
        DiscoverSamplerSharp(inst.Arg(2), discovery.sampler);
    }
}

} // Anonymous namespace

// Matches a program counter plus a constant, in either operand order. A counter of 0x100 and an
// addend of 0x20 give address 0x120; the sum wraps at 32 bits, so an addend of 0xFFFFFFF0 works as
// minus 16 and gives 0xF0. As in the other checks, the outputs are written only on a match.
bool CheckInlineCbufPattern(const IR::Value& word0, u32& address) {
    const IR::Inst* add = InstOf(word0, IR::Opcode::IAdd32);
    if (!add) {
        return false;
    }
    const IR::Value a = add->Arg(0);
    const IR::Value b = add->Arg(1);
    // Exactly one operand may be an instruction; two constants or two computed values are not this
    // pattern.
    if (a.IsInst() == b.IsInst()) {
        return false;
    }
    const IR::Inst* pc = InstOf(a.IsInst() ? a : b, IR::Opcode::GetPcLo);
    const IR::Value addend = a.IsInst() ? b : a;
    if (!pc || !pc->Arg(0).IsImmediate() || addend.Type() != IR::Type::U32) {
        return false;
    }
    address = pc->Arg(0).U32() + addend.U32();
    return true;
}

// Accepts an OR with an immediate as second operand and hands that immediate back whole, so the
// same bits can be applied to the descriptor word later.
bool CheckStridePatchPattern(const IR::Value& word1, IR::Value& unpatched, u32& stride_bits) {
    const IR::Inst* bit_or = InstOf(word1, IR::Opcode::BitwiseOr32);
    if (!bit_or || !bit_or->Arg(1).IsImmediate()) {
        return false;
    }
    unpatched = bit_or->Arg(0);
    stride_bits = bit_or->Arg(1).U32();
    return true;
}

// Word 3 has its top four bits replaced by 0xD, so 0xB1234567 becomes 0xD1234567. Word 4 keeps
// bits 13 and up of the original and takes other bits from a computed value. Both words must
// match, and the constants must be at these exact operand positions.
bool CheckCubeTo2DArrayPattern(const IR::Value& word3, const IR::Value& word4,
                               IR::Value& unpatched3, IR::Value& unpatched4) {
    const IR::Inst* or3 = InstOf(word3, IR::Opcode::BitwiseOr32);
    if (!or3 || !IsImm(or3->Arg(0), 0xD0000000)) {
        return false;
    }
    const IR::Inst* and3 = InstOf(or3->Arg(1), IR::Opcode::BitwiseAnd32);
    if (!and3 || !IsImm(and3->Arg(1), 0x0FFFFFFF)) {
        return false;
    }
    const IR::Inst* or4 = InstOf(word4, IR::Opcode::BitwiseOr32);
    if (!or4 || !or4->Arg(0).IsInst() || !or4->Arg(1).IsInst()) {
        return false;
    }
    const IR::Inst* and4 = InstOf(or4->Arg(1), IR::Opcode::BitwiseAnd32);
    if (!and4 || !IsImm(and4->Arg(1), 0xFFFFE000)) {
        return false;
    }
    unpatched3 = and3->Arg(0);
    unpatched4 = and4->Arg(0);
    return true;
}

// Matches a select that uses a word with bits 9 to 11 cleared when bits 12 to 19 of the tested
// word are zero, and the plain word otherwise. A tested word of 0x5000 has 5 in that field and
// picks the plain word; 0x300000 has 0 there and picks the cleared one.
bool CheckDisableAnisoLod0Pattern(const IR::Value& word0, IR::Value& unpatched, IR::Value& tested) {
    const IR::Inst* select = InstOf(word0, IR::Opcode::SelectU32);
    if (!select) {
        return false;
    }
    const IR::Inst* equal = InstOf(select->Arg(0), IR::Opcode::IEqual32);
    if (!equal || !equal->Arg(0).IsInst() || !IsImm(equal->Arg(1), 0)) {
        return false;
    }
    const IR::Value extract_value = equal->Arg(0);
    const IR::Inst* extract = InstOf(extract_value, IR::Opcode::BitFieldUExtract);
    if (!extract || !IsImm(extract->Arg(1), 12) || !IsImm(extract->Arg(2), 8)) {
        return false;
    }
    const IR::Inst* cleared = InstOf(select->Arg(1), IR::Opcode::BitwiseAnd32);
    if (!cleared || !IsImm(cleared->Arg(1), 0xFFFFF1FF)) {
        return false;
    }
    ASSERT(!extract_value.IsPhi());
    ASSERT(!select->Arg(2).IsPhi());
    unpatched = select->Arg(2);
    tested = extract->Arg(0);
    return true;
}

// The low nine bits are replaced by 18, so 0x1234 becomes 0x1200 and then 0x1212.
bool CheckForceClampToLastTexelPattern(const IR::Value& word0, IR::Value& unpatched) {
    const IR::Inst* bit_or = InstOf(word0, IR::Opcode::BitwiseOr32);
    if (!bit_or || !IsImm(bit_or->Arg(0), 18)) {
        return false;
    }
    const IR::Inst* bit_and = InstOf(bit_or->Arg(1), IR::Opcode::BitwiseAnd32);
    if (!bit_and || !IsImm(bit_and->Arg(0), 0xFFFFFE00)) {
        return false;
    }
    unpatched = bit_and->Arg(1);
    return true;
}

// The low nine bits are cleared and nothing is put in their place, so 0x1234 becomes 0x1200. The
// last-texel form contains the same AND, but its outer OR keeps it from matching here.
bool CheckForceClampToWrapPattern(const IR::Value& word0, IR::Value& unpatched) {
    const IR::Inst* bit_and = InstOf(word0, IR::Opcode::BitwiseAnd32);
    if (!bit_and || !IsImm(bit_and->Arg(0), 0xFFFFFE00)) {
        return false;
    }
    unpatched = bit_and->Arg(1);
    return true;
}

// The mask clears bits 9 to 11 and 16 to 18. Here the constant is the second operand, whereas the
// clamp patterns have it first.
bool CheckClearAnisoRatioAndThresholdPattern(const IR::Value& word0, IR::Value& unpatched) {
    const IR::Inst* bit_and = InstOf(word0, IR::Opcode::BitwiseAnd32);
    if (!bit_and || !IsImm(bit_and->Arg(1), 0xFFF8F1FF)) {
        return false;
    }
    unpatched = bit_and->Arg(0);
    return true;
}

// Relies on the declaration order of the opcodes: a new buffer opcode is only seen if it lies
// between these two bounds.
bool IsBufferInstruction(const IR::Inst& inst) {
    const auto op = inst.GetOpcode();
    return op == IR::Opcode::ReadConstBuffer ||
           (op >= IR::Opcode::LoadBufferU8 && op <= IR::Opcode::BufferAtomicFCmpSwap32);
}

// Append and consume always count. Shared memory accesses count only when bit 0 of their flags is
// set; the others get no entry.
bool IsDataRingInstruction(const IR::Inst& inst) {
    const auto op = inst.GetOpcode();
    if (op == IR::Opcode::DataAppend || op == IR::Opcode::DataConsume) {
        return true;
    }
    return op >= IR::Opcode::LoadSharedU16 && op <= IR::Opcode::SharedAtomicCmpSwap64 &&
           (inst.Flags<u32>() & 1) != 0;
}

bool IsImageInstruction(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case IR::Opcode::ImageSampleRaw:
    case IR::Opcode::ImageQueryDimensions:
    case IR::Opcode::ImageQueryLod:
    case IR::Opcode::ImageRead:
    case IR::Opcode::ImageWrite:
        return true;
    default:
        // Image atomics are matched as a range, so their opcodes must stay contiguous in the
        // enumeration.
        return inst.GetOpcode() >= IR::Opcode::ImageAtomicIAdd32 &&
               inst.GetOpcode() <= IR::Opcode::ImageAtomicCmpSwap32;
    }
}

// Each entry points at its instruction, so those instructions have to stay alive for as long as
// the list is used.
ResourceDiscoveries ResourceDiscoverPass(IR::Program& program, const Profile&) {
    ResourceDiscoveries discoveries;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(inst, discoveries);
            } else if (IsImageInstruction(inst)) {
                DiscoverImageSharp(inst, discoveries);
            } else if (IsDataRingInstruction(inst)) {
                // Ring accesses have no descriptor operand to trace, so their entry holds just the
                // instruction.
                discoveries.emplace_back().inst = &inst;
            }
        }
    }
    return discoveries;
}

} // namespace Shader::Optimization
