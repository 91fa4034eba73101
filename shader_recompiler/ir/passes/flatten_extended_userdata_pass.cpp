/*
 * Gives shader reads of constant memory that are reached through user data a fixed slot in one
 * flat buffer, and builds the walker program that fills those slots. FlattenExtendedUserdataPass
 * gathers the reads, numbers them so that equal ones share a representative, and groups the
 * representatives by the pointer they read through. GenerateSrtProgram then walks that pointer
 * tree from the user data registers down, while WalkerBuilder hands out slots and records the
 * steps. PassInfo carries the state between these phases. The slot lives in the flags of the read
 * itself, and slot 0 means that it has none.
 */
#include <algorithm>
#include <deque>
#include <unordered_map>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/ir/passes/srt.h"

namespace Shader::IR {

// The slot shares the 64-bit flags with other data, so only its own 16 bits are replaced: the low
// ones for ReadConst, the top ones for ReadConstBuffer. The first keeps bits 16 to 63, the second
// bits 0 to 47, which include SHARP_SOURCE_MARK.
void SetFlatbufOffset(Inst& inst, u16 slot) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        inst.SetFlags64((inst.Flags64() & ~0xFFFFull) | slot);
        break;
    case Opcode::ReadConstBuffer:
        inst.SetFlags64((inst.Flags64() & ~(0xFFFFull << 48)) | (u64{slot} << 48));
        break;
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

u16 GetFlatbufOffset(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<u16>(inst.Flags64() & 0xFFFF);
    case Opcode::ReadConstBuffer:
        return static_cast<u16>(inst.Flags64() >> 48);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

} // namespace Shader::IR

namespace Shader::Optimization {

namespace {

constexpr u32 SHARP_SOURCE_MARK = 1u << 24;

// The operations an offset may be computed with. CollectRead looks through them and value
// numbering merges equal ones. WalkerBuilder::OpOf must translate the same set, otherwise an
// offset that is followed here fails there with a logged error.
bool IsOffsetOp(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::IAdd32:
    case IR::Opcode::ISub32:
    case IR::Opcode::IMul32:
    case IR::Opcode::ShiftLeftLogical32:
    case IR::Opcode::ShiftRightLogical32:
    case IR::Opcode::BitwiseAnd32:
    case IR::Opcode::BitwiseOr32:
    case IR::Opcode::BitwiseXor32:
    case IR::Opcode::BitFieldUExtract:
    case IR::Opcode::BitwiseNot32:
    case IR::Opcode::UMin32:
    case IR::Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

bool IsConstantSource(IR::Opcode op) {
    return op == IR::Opcode::ReadConst || op == IR::Opcode::ReadConstBuffer ||
           op == IR::Opcode::GetUserData;
}

bool IsMarkedReadConstBuffer(const IR::Inst& inst) {
    return inst.GetOpcode() == IR::Opcode::ReadConstBuffer &&
           (inst.Flags64() & SHARP_SOURCE_MARK) != 0;
}

// Orders the reads of one table: constant offsets first by value, then computed ones in
// program order within a block.
struct PointerListCompare {
    bool operator()(const IR::Value& a, const IR::Value& b) const {
        if (a.IsImmediate() && b.IsImmediate()) {
            return a.Raw32() < b.Raw32();
        }
        // Immediates sort before computed offsets, so their reads already hold slots when a
        // computed offset of the same table refers to them.
        if (a.IsImmediate() != b.IsImmediate()) {
            return a.IsImmediate();
        }
        const IR::Inst* ia = a.Inst();
        const IR::Inst* ib = b.Inst();
        if (ia == ib) {
            return false;
        }
        // Across blocks the order is by block address: consistent within one run, as the map
        // needs, but not program order.
        if (ia->GetParent() != ib->GetParent()) {
            return ia->GetParent() < ib->GetParent();
        }
        const auto& list = ia->GetParent()->Instructions();
        for (auto it = IR::Block::InstructionList::s_iterator_to(*ia); it != list.end(); ++it) {
            if (&*it == ib) {
                return true;
            }
        }
        return false;
    }
};

using PointerUserList = boost::container::flat_map<IR::Value, IR::Inst*, PointerListCompare>;

// pointer_uses is keyed by representative, which is the first instruction seen with a value
// number, as recorded in vn_to_inst. srt_roots is keyed by user data register and sorted, so roots
// are walked in register order. dst_off is the next free slot.
struct PassInfo {
    SrtGvnTable gvn_table;
    std::unordered_map<IR::Inst*, PointerUserList> pointer_uses;
    boost::container::flat_map<u32, IR::Inst*> srt_roots;
    std::unordered_map<u32, IR::Inst*> vn_to_inst;
    u16 dst_off{};
};

// Recognises a 64-bit add split into 32-bit halves, where the high half adds a carry selected as 1
// or 0, and moves the addend from the base into the dword offset. The base is then a plain pointer
// by which reads can be grouped. With an addend of 32 bytes and an offset of 3, the read ends at
// offset 3 + 8 = 11.
void SimplifyReadConstAddressAdd(IR::Inst& read) {
    IR::Inst* base = read.Arg(0).InstOrNull();
    if (!base || base->NumArgs() < 2) {
        return;
    }
    IR::Inst* lo = base->Arg(0).InstOrNull();
    IR::Inst* hi = base->Arg(1).InstOrNull();
    if (!lo || !hi || lo->GetOpcode() != IR::Opcode::IAdd32 ||
        hi->GetOpcode() != IR::Opcode::IAdd32) {
        return;
    }
    IR::Value base_lo;
    IR::Value addend;
    for (const u32 i : {0u, 1u}) {
        const IR::Inst* arg = lo->Arg(i).InstOrNull();
        if (arg && IsConstantSource(arg->GetOpcode())) {
            base_lo = lo->Arg(i);
            addend = lo->Arg(1 - i);
            break;
        }
    }
    if (base_lo.IsEmpty()) {
        return;
    }
    const IR::Inst* carry = hi->Arg(1).InstOrNull();
    if (!carry || carry->GetOpcode() != IR::Opcode::SelectU32 || !carry->Arg(1).IsImmediate() ||
        !carry->Arg(2).IsImmediate() || carry->Arg(1).U32() != 1 || carry->Arg(2).U32() != 0) {
        return;
    }
    // Rewriting the shared base changes the address of each read that uses it, so all of their
    // offsets are corrected below. When a later one of those reads is visited, the low half is no
    // longer an IAdd32, and the addend isn't applied twice.
    base->SetArg(0, base_lo);
    base->SetArg(1, hi->Arg(0));
    const auto uses = base->Uses();
    for (const IR::Use& use : uses) {
        ASSERT(use.user->GetOpcode() == IR::Opcode::ReadConst && use.operand == 0);
        IR::IREmitter ir{*use.user};
        const IR::Value dword_addend =
            addend.IsImmediate() ? IR::Value{addend.U32() >> 2}
                                 : IR::Value{ir.ShiftRightLogical(IR::U32{addend}, ir.Imm32(2u))};
        const IR::Value old_offset = use.user->Arg(1);
        IR::Value new_offset;
        if (old_offset.IsImmediate() && dword_addend.IsImmediate()) {
            new_offset = IR::Value{old_offset.U32() + dword_addend.U32()};
        } else {
            new_offset = ir.IAdd(IR::U32{old_offset}, IR::U32{dword_addend});
        }
        use.user->SetArg(1, new_offset);
    }
}

// Records a read and the unmarked ReadConstBuffer reads its offset depends on, since the walker
// needs their values in slots to compute that offset. ReadConst and marked reads met on the way
// aren't added, because the caller's scan over the blocks picks them up itself. A read may be
// recorded more than once; value numbering absorbs that.
void CollectRead(IR::Inst& read, boost::container::small_vector<IR::Inst*, 32>& reads) {
    reads.push_back(&read);
    IR::Inst* offset = read.Arg(1).InstOrNull();
    if (!offset) {
        return;
    }
    std::deque<IR::Inst*> queue{offset};
    boost::container::small_vector<IR::Inst*, 16> visited{offset};
    const auto visit = [&](const IR::Value& value) {
        IR::Inst* inst = value.InstOrNull();
        if (inst && std::ranges::find(visited, inst) == visited.end()) {
            visited.push_back(inst);
            queue.push_back(inst);
        }
    };
    while (!queue.empty()) {
        IR::Inst* inst = queue.front();
        queue.pop_front();
        if (IsOffsetOp(inst->GetOpcode())) {
            for (size_t i = inst->NumArgs(); i-- > 0;) {
                visit(inst->Arg(i));
            }
        } else if (inst->GetOpcode() == IR::Opcode::ReadConstBuffer &&
                   !IsMarkedReadConstBuffer(*inst)) {
            reads.push_back(inst);
            visit(inst->Arg(1));
        }
    }
}

using WalkerProgram = SrtWalkerProgram;

// Turns the pointer tree into a walker program, assigning slots in walk order.
class WalkerBuilder {
public:
    WalkerBuilder(PassInfo& pass_, WalkerProgram& program_) : pass{pass_}, program{program_} {}

    // Emits the steps for one table: enter it through the given offset, copy its reads, descend
    // into those that are pointers themselves, then leave. A pointer without a slot is skipped
    // together with the tables below it. The early returns come before Enter is pushed, so Enter
    // and Leave stay paired.
    void VisitPointer(const IR::Value& offset, IR::Inst* pointer) {
        if (pointer->GetOpcode() != IR::Opcode::GetUserData &&
            IR::GetFlatbufOffset(*pointer) == 0) {
            return;
        }
        if (tables == WalkerProgram::MAX_TABLE_DEPTH) {
            LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
            return;
        }
        const auto pointer_offset = Offset(offset);
        if (!pointer_offset) {
            LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
            return;
        }
        program.steps.push_back({WalkerProgram::StepKind::Enter, 0, *pointer_offset});
        ++tables;
        const auto it = pass.pointer_uses.find(pointer);
        ASSERT(it != pass.pointer_uses.end());
        // The reads of this table get their slots before a nested table is entered, so offsets
        // further down can refer to them. A read that fails here gets no slot, and VisitPointer
        // returns at once when the second loop reaches it.
        for (const auto& [key, read] : it->second) {
            const auto read_offset = Offset(key);
            if (!read_offset) {
                LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
                continue;
            }
            if (pass.dst_off == UNKNOWN_LOCATION) {
                LOG_ERROR(Render_Recompiler, "SRT walker out of flat-buffer slots");
                continue;
            }
            program.steps.push_back({WalkerProgram::StepKind::Copy, pass.dst_off, *read_offset});
            IR::SetFlatbufOffset(*read, pass.dst_off++);
            assigned.push_back(read);
        }
        for (const auto& [key, read] : it->second) {
            if (pass.pointer_uses.contains(read)) {
                VisitPointer(key, read);
            }
        }
        program.steps.push_back({WalkerProgram::StepKind::Leave, 0, 0});
        --tables;
    }

    // Reads that got a slot here, to take back when no walker can be made.
    std::vector<IR::Inst*> assigned;

private:
    u32 Add(const WalkerProgram::Expr& expr) {
        program.exprs.push_back(expr);
        return static_cast<u32>(program.exprs.size() - 1);
    }

    // Adds the offset to program.exprs and yields its index, or nothing when the walker can't
    // compute it. Operands added before a failure stay in the list with no step pointing at them.
    std::optional<u32> Offset(const IR::Value& value) {
        if (value.IsImmediate()) {
            // An immediate offset becomes a 32-bit displacement.
            if (value.Raw32() >= (1u << 29)) {
                // In dwords, 1 << 29 is 2^31 bytes, one more than a signed 32-bit displacement can
                // hold.
                return std::nullopt;
            }
            return Add({WalkerProgram::ExprKind::Imm, {}, value.Raw32(), {}});
        }
        u32 depth = 0;
        return Compute(value.Inst(), depth);
    }

    // Operands are added before the operation that uses them, so an expression refers only to
    // lower indices. depth is 1 for a value from the flat buffer and one more for each operation
    // above it; immediates add nothing. In (a << 2) + b the shift has depth 2 and the add 3.
    std::optional<u32> Compute(IR::Inst* inst, u32& depth) {
        const IR::Opcode op = inst->GetOpcode();
        if (op == IR::Opcode::ReadConst || op == IR::Opcode::ReadConstBuffer) {
            // The instruction may be a duplicate, which has no slot of its own until the pass
            // ends, so the slot is looked up on its representative.
            const auto rep = pass.vn_to_inst.find(pass.gvn_table.GetValueNumber(IR::Value{inst}));
            const u16 slot = rep == pass.vn_to_inst.end() ? 0 : IR::GetFlatbufOffset(*rep->second);
            if (slot == 0) {
                return std::nullopt;
            }
            depth = 1;
            return Add({WalkerProgram::ExprKind::Flat, {}, slot, {}});
        }
        if (op == IR::Opcode::GetUserData) {
            // User data registers occupy the first NUM_USER_DATA_REGS entries of the flat buffer,
            // so the register number is itself the index.
            const u32 reg = static_cast<u32>(inst->Arg(0).ScalarReg());
            if (reg >= NUM_USER_DATA_REGS) {
                return std::nullopt;
            }
            depth = 1;
            return Add({WalkerProgram::ExprKind::Flat, {}, reg, {}});
        }
        const auto kind = OpOf(op);
        if (!kind) {
            LOG_ERROR(Render_Recompiler, "Unexpected instruction for offset computation, {}", op);
            return std::nullopt;
        }
        ASSERT_MSG(!inst->AreAllArgsImmediates(), "SRT offset of immediates only");
        WalkerProgram::Expr expr{WalkerProgram::ExprKind::Op, *kind, 0, {}};
        u32 max_depth = 0;
        for (u32 i = 0; i < WalkerProgram::NumArgs(*kind); ++i) {
            const IR::Value arg = inst->Arg(i);
            if (arg.IsImmediate()) {
                expr.args[i] = Add({WalkerProgram::ExprKind::Imm, {}, arg.Raw32(), {}});
                continue;
            }
            u32 arg_depth = 0;
            const auto index = Compute(arg.Inst(), arg_depth);
            if (!index) {
                return std::nullopt;
            }
            expr.args[i] = *index;
            max_depth = std::max(max_depth, arg_depth);
        }
        depth = max_depth + 1;
        if (depth > WalkerProgram::MAX_EXPR_DEPTH) {
            return std::nullopt;
        }
        return Add(expr);
    }

    static std::optional<WalkerProgram::ExprOp> OpOf(IR::Opcode op) {
        using E = WalkerProgram::ExprOp;
        switch (op) {
        case IR::Opcode::IAdd32:
            return E::IAdd;
        case IR::Opcode::ISub32:
            return E::ISub;
        case IR::Opcode::IMul32:
            return E::IMul;
        case IR::Opcode::ShiftLeftLogical32:
            return E::ShiftLeft;
        case IR::Opcode::ShiftRightLogical32:
            return E::ShiftRight;
        case IR::Opcode::BitwiseAnd32:
            return E::And;
        case IR::Opcode::BitwiseOr32:
            return E::Or;
        case IR::Opcode::BitwiseXor32:
            return E::Xor;
        case IR::Opcode::BitFieldUExtract:
            return E::BitFieldUExtract;
        case IR::Opcode::BitwiseNot32:
            return E::Not;
        case IR::Opcode::UMin32:
            return E::UMin;
        case IR::Opcode::UMax32:
            return E::UMax;
        default:
            return std::nullopt;
        }
    }

    PassInfo& pass;
    WalkerProgram& program;
    u32 tables{};
};

// Slots start after the user data registers, which is also why slot 0 is free to mean "none". The
// walker's address and size and the larger buffer size are stored only once installation succeeds,
// so without a walker info still describes a buffer of registers alone.
void GenerateSrtProgram(Info& info, PassInfo& pass) {
    ASSERT(info.srt_info.flattened_bufsize_dw == NUM_USER_DATA_REGS);
    pass.dst_off = NUM_USER_DATA_REGS;
    WalkerProgram program;
    WalkerBuilder builder{pass, program};
    for (const auto& [reg, root] : pass.srt_roots) {
        builder.VisitPointer(IR::Value{reg}, root);
    }
    program.num_dwords = pass.dst_off;
    const u8* entry = InstallSrtWalker(program);
    if (!entry) {
        // Without a walker nothing fills the slots: their reads resolve as unknown instead.
        for (IR::Inst* read : builder.assigned) {
            IR::SetFlatbufOffset(*read, 0);
        }
        return;
    }
    info.srt_info.walker_func = reinterpret_cast<PersistentSrtInfo::Walker>(const_cast<u8*>(entry));
    info.srt_info.walker_func_size = WalkerCodeSize(entry);
    info.srt_info.flattened_bufsize_dw = pass.dst_off;
    DumpSrtProgram(info, entry, info.srt_info.walker_func_size);
}

} // Anonymous namespace

// Results are cached by instruction, so a number stays the same when a slot is later written into
// the flags, although the flags are part of the hashed key.
u32 SrtGvnTable::GetValueNumber(const IR::Value& value) {
    if (const auto it = value_map.find(value); it != value_map.end()) {
        return it->second;
    }
    if (value.IsInst()) {
        return ComputeInstValueNumber(value.Inst());
    }
    const u32 number = next_number++;
    value_map.emplace(value, number);
    return number;
}

// Hashed instructions with the same opcode, flags and operand numbers share a number; each of the
// others gets a new one. Operands are compared in order, so a + b and b + a are numbered apart.
u32 SrtGvnTable::ComputeInstValueNumber(IR::Inst* inst) {
    ASSERT(!value_map.contains(IR::Value{inst}));
    u32 number;
    if (IsArgHashInst(*inst)) {
        const InstVector vector = MakeInstVector(inst);
        if (const auto it = vector_map.find(vector); it != vector_map.end()) {
            number = it->second;
        } else {
            number = next_number++;
            vector_map.emplace(vector, number);
        }
    } else {
        number = next_number++;
    }
    value_map.emplace(IR::Value{inst}, number);
    return number;
}

bool SrtGvnTable::IsArgHashInst(const IR::Inst& inst) {
    const IR::Opcode op = inst.GetOpcode();
    const bool hashed =
        IsConstantSource(op) || op == IR::Opcode::CompositeConstructU32x2 || IsOffsetOp(op);
    if (hashed) {
        ASSERT(!inst.MayHaveSideEffects());
    }
    return hashed;
}

// Numbering the operands recurses through GetValueNumber. It ends at immediates and at
// instructions that aren't hashed, such as Phi, so a loop in the program can't keep it running.
SrtGvnTable::InstVector SrtGvnTable::MakeInstVector(IR::Inst* inst) {
    InstVector vector{static_cast<u32>(inst->GetOpcode()), inst->Flags<u32>()};
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        vector.push_back(GetValueNumber(inst->Arg(i)));
    }
    return vector;
}

u32 SrtGvnTable::HashInstVector(const InstVector& vector) {
    u32 h = 0;
    for (const u32 v : vector) {
        h = v ^ (h + 0x9E3779B9u + (v << 6) + (v >> 2));
    }
    return h;
}

void FlattenExtendedUserdataPass(IR::Program& program) {
    Info& info = program.info;
    PassInfo pass;
    boost::container::small_vector<IR::Inst*, 32> reads;
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        for (IR::Inst& inst : (*it)->Instructions()) {
            if (inst.GetOpcode() == IR::Opcode::ReadConst) {
                SimplifyReadConstAddressAdd(inst);
                CollectRead(inst, reads);
            } else if (IsMarkedReadConstBuffer(inst)) {
                CollectRead(inst, reads);
            }
        }
    }

    for (IR::Inst* read : reads) {
        const u32 number = pass.gvn_table.GetValueNumber(IR::Value{read});
        const auto [rep, fresh] = pass.vn_to_inst.try_emplace(number, read);
        // A duplicate adds nothing to the pointer tree; it takes over the representative's slot at
        // the end.
        if (rep->second != read) {
            continue;
        }
        IR::Inst* base = read->Arg(0).Inst();
        const IR::Value lo = base->Arg(0);
        // A low half from ReadFirstLane isn't followed: the read joins no table and gets no slot.
        if (const IR::Inst* lane = lo.InstOrNull();
            lane && lane->GetOpcode() == IR::Opcode::ReadFirstLane) {
            continue;
        }
        ASSERT_MSG(lo.IsInst() && IsConstantSource(lo.Inst()->GetOpcode()),
                   "ReadConst base low not from constant memory");
        const IR::Value hi = base->Arg(1);
        ASSERT_MSG(hi.IsInst() && IsConstantSource(hi.Inst()->GetOpcode()),
                   "ReadConst base high not from constant memory");
        const u32 pointer_number = pass.gvn_table.GetValueNumber(lo);
        IR::Inst* pointer = pass.vn_to_inst.try_emplace(pointer_number, lo.Inst()).first->second;
        PointerUserList& users = pass.pointer_uses[pointer];
        users.insert_or_assign(read->Arg(1), read);
        if (pointer->GetOpcode() == IR::Opcode::GetUserData) {
            pass.srt_roots[static_cast<u32>(pointer->Arg(0).ScalarReg())] = pointer;
        }
    }

    if (!pass.srt_roots.empty()) {
        GenerateSrtProgram(info, pass);
    }

    // Copies the slot to the duplicates, or 0 where the representative got none.
    for (IR::Inst* read : reads) {
        const auto rep = pass.vn_to_inst.find(pass.gvn_table.GetValueNumber(IR::Value{read}));
        ASSERT(rep != pass.vn_to_inst.end());
        IR::SetFlatbufOffset(*read, IR::GetFlatbufOffset(*rep->second));
    }

    info.RefreshFlatBuf();
}

} // namespace Shader::Optimization
