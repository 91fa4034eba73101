/*
 * Keeps instructions and the use lists between them consistent. Each operand that refers to
 * another instruction has a matching entry in that instruction's uses, naming the user and the
 * operand index. SetArg, AddPhiOperand and ClearArgs maintain both sides, and replacement and
 * invalidation are built on them. A phi keeps a growing list of block and value pairs where other
 * opcodes keep a fixed argument array, and the opcode decides which of the two is alive.
 */
#include <algorithm>
#include <memory>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR {

// Exactly one of the two operand containers is constructed, chosen by the opcode. Later code picks
// the container the same way, so op must not change except through ReplaceOpcode.
Inst::Inst(IR::Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

// Copies opcode, flags and operands, but not the uses: those who used the base keep using the
// base.
Inst::Inst(const Inst& base) : op{base.op}, flags{base.flags} {
    if (base.op == Opcode::Phi) {
        ASSERT_MSG(false, "Copying phi node");
    }
    // Must come before SetArg, which reads the old value in a slot before overwriting it.
    std::construct_at(&args);
    const size_t num_args = NumArgsOf(op);
    for (size_t index = 0; index < num_args; ++index) {
        SetArg(index, base.Arg(index));
    }
}

// Destroys only the container that is alive. Uses recorded on the operands are withdrawn by
// ClearArgs, not here.
Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

IR::Type Inst::Type() const {
    switch (op) {
    case Opcode::GetVirtualRegister:
        return args[0].VirtualReg().type;
    case Opcode::Phi:
        // A phi has no fixed result type, so its flags carry it; whoever creates a phi passes the
        // type as flags.
        return static_cast<IR::Type>(static_cast<u32>(flags));
    default:
        return TypeOf(op);
    }
}

bool Inst::MayHaveSideEffects() const noexcept {
    const u32 number = static_cast<u32>(op);
    switch (op) {
    case Opcode::ConditionRef:
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Discard:
    case Opcode::DiscardCond:
    case Opcode::DebugPrint:
    case Opcode::Barrier:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
    case Opcode::SetAttribute:
    case Opcode::SetPatch:
    case Opcode::SetTcsGenericAttribute:
        return true;
    default:
        break;
    }
    const auto in = [number](Opcode first, Opcode last) {
        return number >= static_cast<u32>(first) && number <= static_cast<u32>(last);
    };
    // The ranges are inclusive and follow the numeric order of the opcodes, so an opcode added or
    // moved inside the enum can change its answer here.
    return in(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
           in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
}

// Opaque marks an operand produced by another instruction. An opcode without operands gives true.
bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const size_t num_args = NumArgsOf(op);
    return std::all_of(args.begin(), args.begin() + num_args,
                       [](const Value& value) { return value.Tag() != IR::Type::Opaque; });
}

size_t Inst::NumArgs() const {
    return op == Opcode::Phi ? phi_args.size() : NumArgsOf(op);
}

Value Inst::Arg(size_t index) const {
    if (op == Opcode::Phi) {
        if (index >= phi_args.size()) {
            UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
        }
        return phi_args[index].second;
    }
    if (index >= NumArgsOf(op)) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    return args[index];
}

void Inst::SetArg(size_t index, Value value) {
    const bool is_phi = op == Opcode::Phi;
    if (index >= (is_phi ? phi_args.size() : NumArgsOf(op))) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    Value& slot = is_phi ? phi_args[index].second : args[index];
    // The old use is removed before the new one is added. If the slot is set to the same
    // instruction again, the reverse order would remove the fresh entry too, as both are equal.
    if (Inst* const old = slot.InstOrNull()) {
        UndoUse(old, static_cast<u32>(index));
    }
    if (Inst* const inst = value.InstOrNull()) {
        Use(inst, static_cast<u32>(index));
    }
    slot = value;
}

Block* Inst::PhiBlock(size_t index) const {
    if (op != Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

// Valid only on a phi. The use is recorded with the current size, which is the index the new pair
// is about to take: with two operands present, the third gets index 2.
void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    if (Inst* const inst = value.InstOrNull()) {
        Use(inst, static_cast<u32>(phi_args.size()));
    }
    phi_args.emplace_back(predecessor, value);
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (size_t index = 0; index < phi_args.size(); ++index) {
            if (Inst* const inst = phi_args[index].second.InstOrNull()) {
                UndoUse(inst, static_cast<u32>(index));
            }
        }
        phi_args.clear();
        return;
    }
    // Walks the whole array rather than just the opcode's count, so each slot ends up empty.
    for (size_t index = 0; index < args.size(); ++index) {
        if (Inst* const inst = args[index].InstOrNull()) {
            UndoUse(inst, static_cast<u32>(index));
        }
        args[index] = Value{};
    }
}

// Operands are cleared first, while the opcode still tells which container holds them. The
// instruction stays linked in its block as a Void.
void Inst::Invalidate() {
    ClearArgs();
    ReplaceOpcode(Opcode::Void);
}

// Points each recorded user at the replacement, which moves the use entries over, then turns this
// instruction into a Void.
void Inst::ReplaceUsesWith(Value replacement) {
    // SetArg edits this list, so walk a copy.
    const UseList current = uses;
    for (const IR::Use& use : current) {
        use.user->SetArg(use.operand, replacement);
    }
    Invalidate();
}

// Leaving Phi swaps the pair list for an empty argument array without withdrawing uses, so clear
// the operands first. Between other opcodes the arguments stay in place, and flags are kept in
// either case.
void Inst::ReplaceOpcode(IR::Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
    op = opcode;
}

void Inst::Use(Inst* used, u32 operand) {
    used->uses.push_front(IR::Use{this, operand});
}

// Matches on both user and operand index, so an instruction that uses the same value twice loses
// only the entry for this slot.
void Inst::UndoUse(Inst* used, u32 operand) {
    used->uses.remove(IR::Use{this, operand});
}

} // namespace Shader::IR
