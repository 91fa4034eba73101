/*
 * Rewrites the LDS accesses and tessellation factor stores of hull and domain shaders into
 * tessellation attributes and patch values. TessellationPreprocess has to run first: it locates
 * the constant buffer with the strides and region offsets, replaces reads of these with known
 * values, and leaves a mark in the flags of LDS accesses whose address was built from a region
 * offset. GetAttributeRegionKind later turns that mark into a region for HullShaderTransform and
 * DomainShaderTransform, which derive vertex, attribute and component from the address. The
 * constant propagation that ends the preprocessing matters too, because patch addresses must be
 * immediates by then.
 */
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Optimization {

// The values are the sums of weights that TessConstantUseWalker leaves in the flags of an LDS
// access, and GetAttributeRegionKind casts one to the other. The numbers must therefore stay in
// step with the weights passed in TessellationPreprocess.
enum class AttributeRegion : u32 {
    InputControlPoint = 0,
    OutputControlPoint = 1,
    PatchConstant = 2,
};

namespace {

// Where the descriptor of the constants comes from. Normally ptr_base is the user data register
// with the low half of a pointer, and dword_off the offset read through it. If the descriptor sits
// in user data itself, ptr_base is TESS_CONSTS_IN_USER_DATA and dword_off is the register number
// instead.
struct TessSharpLocation {
    u32 ptr_base;
    u32 dword_off;
    bool operator==(const TessSharpLocation&) const = default;
};

bool IsLdsAccess(IR::Opcode op) {
    return op == IR::Opcode::LoadSharedU32 || op == IR::Opcode::LoadSharedU64 ||
           op == IR::Opcode::WriteSharedU32 || op == IR::Opcode::WriteSharedU64;
}

bool IsOp(const IR::Value& value, IR::Opcode op) {
    return value.IsInst() && value.Inst()->GetOpcode() == op;
}

// Judges the descriptor by its first dword alone and accepts two origins: a user data register, or
// a ReadConst at a constant offset through a pointer held in user data. Another shape, such as a
// pointer that was itself loaded from memory, yields nullopt.
std::optional<TessSharpLocation> FindTessConstantSharp(const IR::Inst* read_const_buffer) {
    const IR::Value handle = read_const_buffer->Arg(0);
    if (!IsOp(handle, IR::Opcode::CompositeConstructU32x4)) {
        return std::nullopt;
    }
    const IR::Value first = handle.Inst()->Arg(0);
    if (IsOp(first, IR::Opcode::GetUserData)) {
        return TessSharpLocation{TESS_CONSTS_IN_USER_DATA,
                                 static_cast<u32>(first.Inst()->Arg(0).ScalarReg())};
    }
    if (IsOp(first, IR::Opcode::ReadConst)) {
        const IR::Value address = first.Inst()->Arg(0);
        const IR::Value offset = first.Inst()->Arg(1);
        if (IsOp(address, IR::Opcode::CompositeConstructU32x2) && offset.IsImmediate()) {
            const IR::Value base = address.Inst()->Arg(0);
            if (IsOp(base, IR::Opcode::GetUserData)) {
                return TessSharpLocation{static_cast<u32>(base.Inst()->Arg(0).ScalarReg()),
                                         offset.U32()};
            }
        }
    }
    return std::nullopt;
}

// Searches breadth-first up the operands, so the read nearest to the start wins. The visited set
// keeps a cycle through a Phi from looping forever.
IR::Inst* FindReadConstBuffer(IR::Inst* start) {
    std::deque<IR::Inst*> queue{start};
    std::unordered_set<IR::Inst*> visited{start};
    while (!queue.empty()) {
        IR::Inst* inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == IR::Opcode::ReadConstBuffer) {
            return inst;
        }
        for (size_t i = inst->NumArgs(); i-- > 0;) {
            const IR::Value arg = inst->Arg(i);
            if (arg.IsInst() && visited.insert(arg.Inst()).second) {
                queue.push_back(arg.Inst());
            }
        }
    }
    return nullptr;
}

// Pushes a weight from a tessellation constant forward through its users to the LDS accesses
// addressed with it. One walker has to serve all constants of a program, because the Phi records
// in visited are what reveals that two constants meet in one address.
class TessConstantUseWalker {
public:
    void MarkTessAttributeUsers(IR::Inst* read_const_buffer, u32 weight) {
        for (const IR::Use& use : read_const_buffer->Uses()) {
            WalkUsersOfTessConstantHelper(use, weight, false);
        }
        ++seq_num;
    }

private:
    void Continue(IR::Inst* inst, u32 weight, bool ambiguous) {
        for (const IR::Use& use : inst->Uses()) {
            WalkUsersOfTessConstantHelper(use, weight, ambiguous);
        }
    }

    // Reaching the address operand ends the path and adds the weight to the flags. Weights add up
    // over the paths, so two arrivals with weight 1 leave 2. As the data operand of a write, the
    // constant says nothing about the region, and the walk goes on without marking.
    void WalkUsersOfTessConstantHelper(IR::Use use, u32 weight, bool ambiguous) {
        IR::Inst* user = use.user;
        if (IsLdsAccess(user->GetOpcode())) {
            if (use.operand == 0) {
                user->SetFlags<u32>(user->Flags<u32>() + weight);
                ASSERT_MSG(!ambiguous, "LDS instruction {} accesses ambiguous attribute type",
                           fmt::ptr(user));
                return;
            }
            return Continue(user, weight, ambiguous);
        }
        // The first visit notes the walk and the operand it came through. Another arrival in the
        // same walk stops, which ends loops. If a later walk arrives through a different operand,
        // the Phi picks between two constants: after one walk came in by operand 0, another by
        // operand 1 sets ambiguous, and the assertion fires once an LDS address is reached.
        if (user->GetOpcode() == IR::Opcode::Phi) {
            const auto it = visited.find(user);
            if (it == visited.end()) {
                visited.emplace(user, std::make_pair(seq_num, static_cast<u16>(use.operand)));
            } else if (it->second.first < seq_num) {
                it->second.first = seq_num;
                ambiguous |= it->second.second != use.operand;
            } else if (it->second.first == seq_num) {
                return;
            } else {
                UNREACHABLE();
            }
        }
        Continue(user, weight, ambiguous);
    }

    u32 seq_num{1};
    std::unordered_map<IR::Inst*, std::pair<u32, u16>> visited;
};

AttributeRegion GetAttributeRegionKind(const IR::Inst* inst, const Info& info,
                                       const RuntimeInfo& runtime_info) {
    const u32 mark = inst->Flags<u32>();
    if (mark == 0) {
        return AttributeRegion::InputControlPoint;
    }
    // In a passthrough hull shader the patch constants are the only marked region, and they carry
    // weight 1 here rather than 2.
    if (info.l_stage == SwStage::TessellationControl && runtime_info.hs_info.IsPassthrough()) {
        ASSERT(mark == 1);
        return AttributeRegion::PatchConstant;
    }
    ASSERT(mark <= 2);
    return static_cast<AttributeRegion>(mark);
}

// Answers whether the value is recognised as a multiple of the stride; false only means that this
// isn't proven. An immediate has to equal the stride, so with stride 64 a constant of 128 is not
// recognised, while vertex * 64 is. Extracts of bits 0 to 23 are looked through.
bool IsDivisibleByStride(const IR::Value& value, u32 stride) {
    if (value.IsImmediate()) {
        return value.Type() == IR::Type::U32 && value.U32() == stride;
    }
    if (!value.IsInst()) {
        return false;
    }
    const IR::Inst* inst = value.Inst();
    switch (inst->GetOpcode()) {
    case IR::Opcode::BitFieldUExtract:
    case IR::Opcode::BitFieldSExtract:
        return inst->Arg(1).IsImmediate() && inst->Arg(1).U32() == 0 &&
               inst->Arg(2).IsImmediate() && inst->Arg(2).U32() == 24 &&
               IsDivisibleByStride(inst->Arg(0), stride);
    case IR::Opcode::IMul32:
        return IsDivisibleByStride(inst->Arg(0), stride) ||
               IsDivisibleByStride(inst->Arg(1), stride);
    default:
        return false;
    }
}

// Splits a tree of IAdd32 into its terms, drops those recognised as multiples of the stride and
// collects the rest in addends. The result tells whether a term was dropped.
bool TryOptimizeAddendInModulo(const IR::Value& value, u32 stride,
                               std::vector<IR::U32>& addends) {
    if (IsOp(value, IR::Opcode::IAdd32)) {
        // Both sides are evaluated before the || below: with short-circuiting, a term dropped on
        // the left would leave the right side's addends out of the sum.
        const bool left = TryOptimizeAddendInModulo(value.Inst()->Arg(0), stride, addends);
        const bool right = TryOptimizeAddendInModulo(value.Inst()->Arg(1), stride, addends);
        return left || right;
    }
    if (IsDivisibleByStride(value, stride)) {
        return true;
    }
    addends.push_back(IR::U32{value});
    return false;
}

// The result equals the address only modulo the stride, so it may feed an IMod but not the
// division that finds the vertex. For stride 64, vertex * 64 + 20 becomes 0 + 20. When no term can
// be dropped, the address comes back unchanged and no adds are emitted.
IR::U32 TryOptimizeAddressModulo(const IR::U32& address, u32 stride, IR::IREmitter& ir) {
    std::vector<IR::U32> addends;
    if (!TryOptimizeAddendInModulo(address, stride, addends)) {
        return address;
    }
    IR::U32 sum = ir.Imm32(0u);
    for (const IR::U32& addend : addends) {
        sum = IR::U32{ir.IAdd(sum, addend)};
    }
    return sum;
}

// Splits a byte address into control point, 16-byte attribute and 4-byte component. Address 148
// with stride 64 gives vertex 2 and offset 20, hence attribute 1 and component 1.
IR::F32 ReadTessControlPointAttribute(IR::U32 address, u32 stride, IR::IREmitter& ir, u32 dword,
                                      bool read_outputs) {
    // The second half of a 64-bit load is decoded from its own address, since adding 4 may carry
    // into the next attribute: offset 12 is component 3, but offset 16 is component 0 of the
    // attribute after it.
    if (dword == 1) {
        address = IR::U32{ir.IAdd(address, ir.Imm32(4u))};
    }
    const IR::U32 vertex = ir.IDiv(address, ir.Imm32(stride));
    const IR::U32 offset = ir.IMod(TryOptimizeAddressModulo(address, stride, ir), ir.Imm32(stride));
    const IR::U32 attr_index{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const IR::U32 comp{
        ir.ShiftRightLogical(IR::U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
    return read_outputs ? ir.ReadTcsGenericOuputAttribute(vertex, attr_index, comp)
                        : ir.GetTessGenericAttribute(vertex, attr_index, comp);
}

// Forms a 32- or 64-bit load result from one or two dwords.
void ReplaceLoad(IR::Inst& inst, IR::IREmitter& ir, const auto& read_dword) {
    if (inst.GetOpcode() == IR::Opcode::LoadSharedU32) {
        inst.ReplaceUsesWith(ir.BitCast<IR::U32>(read_dword(0u)));
        return;
    }
    const IR::U32 low = ir.BitCast<IR::U32>(read_dword(0u));
    const IR::U32 high = ir.BitCast<IR::U32>(read_dword(1u));
    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
}

// Maps the position of a factor in the tess factor buffer to its patch slot. The type decides how
// many positions are valid: two, four or six. Only type 1 departs from the plain cast, as its
// fourth factor is the interior one.
IR::Patch FactorPatch(u32 index, u32 tess_type) {
    switch (tess_type) {
    case 0:
        ASSERT(index < 2);
        return static_cast<IR::Patch>(index);
    case 1:
        ASSERT(index < 4);
        return index == 3 ? IR::Patch::TessellationLodInteriorU : static_cast<IR::Patch>(index);
    case 2:
        ASSERT(index < 6);
        return static_cast<IR::Patch>(index);
    default:
        UNREACHABLE();
    }
}

// The factor the tessellator draws for one the hull stage writes: clamped to the levels of
// VGT_HOS_MIN_TESS_LEVEL and VGT_HOS_MAX_TESS_LEVEL, then, with pow2 partitioning, rounded up to
// a power of two, which equal spacing draws as it is. A factor that culls the patch (not above 0,
// or NaN) is left alone. The clamp is left out where it cannot change a factor: the tessellator
// draws no factor outside 1..64 anyway.
IR::F32 TessellatorFactor(IR::IREmitter& ir, const IR::F32& factor, const HwHullRuntimeInfo& hull) {
    constexpr u32 Pow2Partitioning = 1;
    const bool clamp = !(hull.min_tess_level <= 1.0f && hull.max_tess_level >= 64.0f);
    const bool pow2 = hull.tess_partitioning == Pow2Partitioning;
    if (!clamp && !pow2) {
        return factor;
    }
    IR::F32 level = factor;
    if (clamp) {
        level = IR::F32{ir.FPMin(IR::F32{ir.FPMax(level, ir.Imm32(hull.min_tess_level))},
                                 ir.Imm32(hull.max_tess_level))};
    }
    if (pow2) {
        // A positive float rounded up to a power of two: any mantissa bit carries into the
        // exponent, then the mantissa is cleared.
        const IR::U32 bits = ir.BitCast<IR::U32>(level);
        // 5.0 is 0x40A00000; adding 0x007FFFFF gives 0x411FFFFF, and the mask leaves 0x41000000,
        // which is 8.0. 4.0 has no mantissa bits, so 0x40800000 becomes 0x40FFFFFF and is masked
        // back to itself.
        level = ir.BitCast<IR::F32>(IR::U32{
            ir.BitwiseAnd(IR::U32{ir.IAdd(bits, ir.Imm32(0x007FFFFFu))}, ir.Imm32(0xFF800000u))});
    }
    // The test has to look at the original factor: after clamping to a positive minimum, a factor
    // of 0 would no longer be seen as culling. A NaN fails the comparison and so passes through.
    return IR::F32{ir.Select(ir.FPGreaterThan(factor, ir.Imm32(0.0f)), level, factor)};
}

IR::Patch GenericPatch(u32 index) {
    return static_cast<IR::Patch>(static_cast<u32>(IR::Patch::Component0) + index);
}

} // Anonymous namespace

void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const SwStage stage = info.l_stage;

    // Works backwards from LDS addresses to the constants they are built from. The break leaves
    // only the current block, so each block contributes its first access that leads to a constant
    // buffer read, and that one has to agree with the location already found.
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (!IsLdsAccess(inst.GetOpcode()) || !inst.Arg(0).IsInst()) {
                continue;
            }
            IR::Inst* read = FindReadConstBuffer(inst.Arg(0).Inst());
            if (read == nullptr) {
                continue;
            }
            const auto location = FindTessConstantSharp(read);
            ASSERT_MSG(location, "Failed to match tess constant sharp");
            if (info.tess_consts_dword_offset >= 0) {
                ASSERT_MSG(static_cast<u32>(info.tess_consts_dword_offset) ==
                                   location->dword_off &&
                               info.tess_consts_ptr_base == location->ptr_base,
                           "TessConstants V# is ambiguous");
            }
            // ReadTessConstantBuffer is passed only the output, so it depends on these two fields
            // being set first.
            info.tess_consts_ptr_base = location->ptr_base;
            info.tess_consts_dword_offset = static_cast<s32>(location->dword_off);

            TessellationDataConstantBuffer constants{};
            info.ReadTessConstantBuffer(constants);
            ApplyTessConstants(constants, stage, runtime_info);
            break;
        }
    }
    if (info.tess_consts_dword_offset < 0) {
        throw Refused{"the program never reads its tessellation constants"};
    }
    const TessSharpLocation stored{info.tess_consts_ptr_base,
                                   static_cast<u32>(info.tess_consts_dword_offset)};
    TessellationDataConstantBuffer constants{};
    info.ReadTessConstantBuffer(constants);

    TessConstantUseWalker walker;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            // A descriptor that doesn't match gives nullopt, which also differs from stored, so
            // unrelated buffers are skipped.
            if (inst.GetOpcode() != IR::Opcode::ReadConstBuffer ||
                FindTessConstantSharp(&inst) != stored) {
                continue;
            }
            const IR::Value index = inst.Arg(1);
            ASSERT_MSG(index.IsImmediate(), "Tessellation constant read with dynamic index");
            const u32 word = index.U32();
            ASSERT(word < 9);
            switch (word) {
            case 0:
                ASSERT(stage == SwStage::TessellationControl);
                inst.ReplaceUsesWith(IR::Value{constants.ls_stride});
                break;
            case 1:
                inst.ReplaceUsesWith(IR::Value{constants.hs_cp_stride});
                break;
            case 2:
            case 3:
                // Marking must come before the replacement, because ReplaceUsesWith takes away the
                // uses that the walker follows. The 0 then makes the address relative to the start
                // of its region.
                walker.MarkTessAttributeUsers(&inst, 1);
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            case 5:
                walker.MarkTessAttributeUsers(&inst, 2);
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            default:
                break;
            }
        }
    }

    if (stage == SwStage::TessellationControl) {
        const bool passthrough = runtime_info.hs_info.IsPassthrough();
        for (IR::Block* block : program.blocks) {
            for (IR::Inst& inst : *block) {
                if (inst.GetOpcode() != IR::Opcode::BitFieldUExtract) {
                    continue;
                }
                const IR::Value base = inst.Arg(0);
                if (!IsOp(base, IR::Opcode::GetAttributeU32) ||
                    base.Inst()->Arg(0).Attribute() != IR::Attribute::PackedHullInvocationInfo ||
                    !inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
                    continue;
                }
                const u32 offset = inst.Arg(1).U32();
                const u32 count = inst.Arg(2).U32();
                // Two fields of the packed word are replaced: bits 0 to 7 by zero, and bits 8 to
                // 12 by the invocation number. In a passthrough shader the second is zero as well;
                // there HullShaderTransform adds the copy per invocation itself.
                if (offset == 0 && count == 8) {
                    inst.ReplaceUsesWith(IR::Value{0u});
                } else if (offset == 8 && count == 5) {
                    if (passthrough) {
                        inst.ReplaceUsesWith(IR::Value{0u});
                    } else {
                        IR::IREmitter ir{inst};
                        inst.ReplaceUsesWith(ir.GetAttributeU32(IR::Attribute::InvocationId));
                    }
                }
            }
        }
    }
    // With the region offsets at 0, patch addresses can fold to immediates, which the later
    // transforms assert.
    ConstantPropagationPass(program.post_order_blocks);
}

void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    const auto& hs = runtime_info.hs_info;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            switch (op) {
            case IR::Opcode::LoadSharedU32:
            case IR::Opcode::LoadSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(&inst, info, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConstant,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool outputs = region == AttributeRegion::OutputControlPoint;
                const u32 stride = outputs ? hs.output_cp_stride : hs.input_cp_stride;
                IR::IREmitter ir{inst};
                const IR::U32 address{inst.Arg(0)};
                ReplaceLoad(inst, ir, [&](u32 dword) {
                    return ReadTessControlPointAttribute(address, stride, ir, dword, outputs);
                });
                break;
            }
            case IR::Opcode::WriteSharedU32:
            case IR::Opcode::WriteSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(&inst, info, runtime_info);
                IR::IREmitter ir{inst};
                const IR::U32 address{inst.Arg(0)};
                std::array<IR::U32, 2> dwords;
                u32 num_dwords = 1;
                if (op == IR::Opcode::WriteSharedU32) {
                    dwords[0] = IR::U32{inst.Arg(1)};
                } else {
                    const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                    dwords[0] = IR::U32{ir.CompositeExtract(halves, 0)};
                    dwords[1] = IR::U32{ir.CompositeExtract(halves, 1)};
                    num_dwords = 2;
                }
                for (u32 dword = 0; dword < num_dwords; ++dword) {
                    const IR::F32 value = ir.BitCast<IR::F32>(dwords[dword]);
                    switch (region) {
                    case AttributeRegion::OutputControlPoint: {
                        IR::U32 byte = address;
                        if (dword == 1) {
                            byte = IR::U32{ir.IAdd(byte, ir.Imm32(4u))};
                        }
                        const u32 stride = hs.output_cp_stride;
                        // Only the offset within the control point is kept. The vertex part of the
                        // address is dropped, as SetTcsGenericAttribute takes no vertex and an
                        // invocation writes its own control point.
                        const IR::U32 offset = ir.IMod(TryOptimizeAddressModulo(byte, stride, ir),
                                                       ir.Imm32(stride));
                        const IR::U32 attr_index{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
                        const IR::U32 comp{ir.ShiftRightLogical(
                            IR::U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
                        ir.SetTcsGenericAttribute(value, attr_index, comp);
                        break;
                    }
                    case AttributeRegion::PatchConstant:
                        ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                                   fmt::ptr(address.InstOrNull()));
                        // A byte address of 20 is component 5, and the second half of a 64-bit
                        // write there goes to component 6.
                        ir.SetPatch(GenericPatch(address.U32() / 4 + dword), value);
                        break;
                    default:
                        ASSERT(false);
                    }
                }
                inst.Invalidate();
                break;
            }
            case IR::Opcode::StoreBufferU32:
            case IR::Opcode::StoreBufferU32x2:
            case IR::Opcode::StoreBufferU32x3:
            case IR::Opcode::StoreBufferU32x4: {
                const IR::Value address = inst.Arg(1);
                ASSERT(IsOp(address, IR::Opcode::CompositeConstructU32x3));
                const IR::Value base = IR::GetBufferAddressComponent(inst, 2);
                // Only stores whose base is the tess factor buffer become patch writes; other
                // buffer stores stay as they are.
                if (!IsOp(base, IR::Opcode::GetAttributeU32) ||
                    base.Inst()->Arg(0).Attribute() != IR::Attribute::TessFactorsBufferBase) {
                    break;
                }
                const IR::Value index = address.Inst()->Arg(0);
                const IR::Value voffset = address.Inst()->Arg(1);
                ASSERT_MSG(index.IsImmediate() && index.U32() == 0 && voffset.IsImmediate(),
                           "unhandled pattern in tess factor store");
                // Factors are numbered by dword: offset 0 with an immediate offset of 8 makes this
                // factor 2, and a two-dword store then writes factors 2 and 3.
                const u32 first = (voffset.U32() +
                                   IR::BufferInstInfo{inst.Flags<u32>()}.imm_offset) / 4;
                const IR::Value data = inst.Arg(2);
                // Relies on the StoreBufferU32 opcodes being consecutive: U32x3 lies two after
                // U32, so it stores 2 + 1 = 3 dwords.
                const u32 count = op == IR::Opcode::StoreBufferU32
                                      ? 1
                                      : static_cast<u32>(op) -
                                            static_cast<u32>(IR::Opcode::StoreBufferU32) + 1;
                // Factors loaded as one vector reach the store as that vector: constant
                // propagation folds the construct of its elements away.
                const bool constructed = IsOp(data, IR::Opcode::CompositeConstructU32x2) ||
                                         IsOp(data, IR::Opcode::CompositeConstructU32x3) ||
                                         IsOp(data, IR::Opcode::CompositeConstructU32x4);
                IR::IREmitter ir{inst};
                for (u32 i = 0; i < count; ++i) {
                    const IR::Value dword = count == 1    ? data
                                            : constructed ? data.Inst()->Arg(i)
                                                          : ir.CompositeExtract(data, i);
                    const IR::F32 value = IsOp(dword, IR::Opcode::BitCastU32F32)
                                              ? IR::F32{dword.Inst()->Arg(0)}
                                              : ir.BitCast<IR::F32>(IR::U32{dword});
                    ir.SetPatch(FactorPatch(first + i, hs.tess_type),
                                TessellatorFactor(ir, value, runtime_info.hull_info));
                }
                inst.Invalidate();
                break;
            }
            default:
                break;
            }
        }
    }

    if (!hs.IsPassthrough()) {
        return;
    }
    IR::Block* entry = program.blocks.front();
    auto it = entry->begin();
    // The copy goes in after the prologue and the instruction that follows it. Both must exist in
    // the entry block, otherwise the assertions fire.
    while (it != entry->end() && it->GetOpcode() != IR::Opcode::Prologue) {
        ++it;
    }
    ASSERT(it != entry->end());
    ++it;
    ASSERT(it != entry->end());
    ++it;
    IR::IREmitter ir{*entry, it};
    const IR::U32 invocation = ir.GetAttributeU32(IR::Attribute::InvocationId);
    // Rounds up to whole 16-byte attributes: a stride of 40 gives 55 / 16 = 3, and the last one is
    // copied with all four components. A stride of 0 copies nothing.
    const u32 num_attrs = (hs.input_cp_stride + 15) / 16;
    for (u32 attr = 0; attr < num_attrs; ++attr) {
        for (u32 comp = 0; comp < 4; ++comp) {
            const IR::F32 value =
                ir.GetTessGenericAttribute(invocation, ir.Imm32(attr), ir.Imm32(comp));
            ir.SetTcsGenericAttribute(value, ir.Imm32(attr), ir.Imm32(comp));
        }
    }
}

// Only loads are rewritten. An unmarked load is refused, because a domain shader has no input
// region of its own: its control points are the hull shader's outputs, addressed with their
// stride.
void DomainShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if (op != IR::Opcode::LoadSharedU32 && op != IR::Opcode::LoadSharedU64) {
                continue;
            }
            const AttributeRegion region = GetAttributeRegionKind(&inst, info, runtime_info);
            ASSERT(region != AttributeRegion::InputControlPoint);
            IR::IREmitter ir{inst};
            const IR::U32 address{inst.Arg(0)};
            ReplaceLoad(inst, ir, [&](u32 dword) -> IR::F32 {
                if (region == AttributeRegion::OutputControlPoint) {
                    // The last argument is false although the region is the output one: what the
                    // hull stage put out is input here.
                    return ReadTessControlPointAttribute(
                        address, runtime_info.te_info.output_cp_stride, ir, dword, false);
                }
                // A computed patch address has no fixed slot.
                ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                           fmt::ptr(address.InstOrNull()));
                return ir.GetPatch(GenericPatch(address.U32() / 4 + dword));
            });
        }
    }
}

} // namespace Shader::Optimization
