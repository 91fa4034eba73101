/*
 * Adapts compute shaders' shared memory accesses to what the host device supports.
 * SharedMemorySimplifyPass breaks 16-bit and, where possible, 64-bit accesses into 32-bit ones.
 * SharedMemoryToStoragePass moves shared memory into a storage buffer when it is too large or
 * still mixes widths, so it gains from running after the first. SharedMemoryBarrierPass places
 * barriers between loads and writes, and keeps them out of divergent control flow. It recognises
 * shared opcodes, so accesses already moved to a buffer no longer count for it. The small
 * predicates at the top classify opcodes for these passes.
 */
#include <deque>
#include <unordered_set>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Flag bit on shared atomics. SharedMemoryBarrierPass does not treat an atomic that carries it as
// a shared memory write.
constexpr u32 GDS_FLAG = 1;

// A 64-bit atomic missing from this list would get type Void from SharedTypeOf, so it would drop
// out of the type mask and out of the barrier logic.
bool IsSharedAtomic64(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::SharedAtomicIAdd64:
    case IR::Opcode::SharedAtomicISub64:
    case IR::Opcode::SharedAtomicSMin64:
    case IR::Opcode::SharedAtomicUMin64:
    case IR::Opcode::SharedAtomicSMax64:
    case IR::Opcode::SharedAtomicUMax64:
    case IR::Opcode::SharedAtomicInc64:
    case IR::Opcode::SharedAtomicDec64:
    case IR::Opcode::SharedAtomicAnd64:
    case IR::Opcode::SharedAtomicOr64:
    case IR::Opcode::SharedAtomicXor64:
    case IR::Opcode::SharedAtomicCmpSwap64:
        return true;
    default:
        return false;
    }
}

bool IsSharedAtomic32(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::SharedAtomicIAdd32:
    case IR::Opcode::SharedAtomicISub32:
    case IR::Opcode::SharedAtomicSMin32:
    case IR::Opcode::SharedAtomicUMin32:
    case IR::Opcode::SharedAtomicSMax32:
    case IR::Opcode::SharedAtomicUMax32:
    case IR::Opcode::SharedAtomicInc32:
    case IR::Opcode::SharedAtomicDec32:
    case IR::Opcode::SharedAtomicAnd32:
    case IR::Opcode::SharedAtomicOr32:
    case IR::Opcode::SharedAtomicXor32:
    case IR::Opcode::SharedAtomicCmpSwap32:
        return true;
    default:
        return false;
    }
}

// Depends on the enum order: the shared opcodes must stay contiguous, with LoadSharedU16 first and
// SharedAtomicCmpSwap64 last.
bool IsSharedAccess(IR::Opcode op) {
    return op >= IR::Opcode::LoadSharedU16 && op <= IR::Opcode::SharedAtomicCmpSwap64;
}

bool IsSharedLoad(IR::Opcode op) {
    return op == IR::Opcode::LoadSharedU16 || op == IR::Opcode::LoadSharedU32 ||
           op == IR::Opcode::LoadSharedU64;
}

bool IsSharedWrite(IR::Opcode op) {
    return op == IR::Opcode::WriteSharedU16 || op == IR::Opcode::WriteSharedU32 ||
           op == IR::Opcode::WriteSharedU64;
}

// Void stands for an instruction that does not touch shared memory. It has to convert to 0,
// because CalculateSharedMemoryTypes ORs in the result for every instruction and a total of 0 is
// read as no shared access.
IR::Type SharedTypeOf(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::LoadSharedU16:
    case IR::Opcode::WriteSharedU16:
        return IR::Type::U16;
    case IR::Opcode::LoadSharedU32:
    case IR::Opcode::WriteSharedU32:
        return IR::Type::U32;
    case IR::Opcode::LoadSharedU64:
    case IR::Opcode::WriteSharedU64:
        return IR::Type::U64;
    default:
        if (IsSharedAtomic32(op)) {
            return IR::Type::U32;
        }
        if (IsSharedAtomic64(op)) {
            return IR::Type::U64;
        }
        return IR::Type::Void;
    }
}

// Clearing the lowest set bit leaves zero only for a single type: 0b0100 & 0b0011 is 0, while
// 0b0110 & 0b0101 leaves 0b0100. An empty mask does not count as a single width.
bool IsSingleWidth(u32 types) {
    return types != 0 && (types & (types - 1)) == 0;
}

bool IsCompute(const IR::Program& program) {
    return program.info.stage == HwStage::Compute;
}

} // Anonymous namespace

// Combines the type bits of all shared accesses, atomics included. SharedMemoryToStoragePass takes
// 0 as nothing to do, and more than one bit as mixed widths.
u32 CalculateSharedMemoryTypes(const IR::Program& program) {
    u32 types = 0;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            types |= static_cast<u32>(SharedTypeOf(inst.GetOpcode()));
        }
    }
    return types;
}

// Stops at the first 64-bit atomic. Plain 64-bit loads and stores do not count, since those can be
// split into halves and an atomic cannot.
u32 CalculateSpecialSharedAtomicTypes(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (IsSharedAtomic64(inst.GetOpcode())) {
                return static_cast<u32>(IR::Type::U64);
            }
        }
    }
    return 0;
}

// Without explicit workgroup layouts, shared memory has to be accessed at one width, so this
// brings loads and stores to 32 bits. Shaders of other stages and devices with that support are
// left unchanged.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    if (!IsCompute(program) || profile.supports_workgroup_explicit_memory_layout) {
        return;
    }
    // Once a 64-bit atomic is present the 64-bit type is needed anyway, so splitting the plain
    // 64-bit accesses would only mix in another width.
    const bool keep_64bit = CalculateSpecialSharedAtomicTypes(program) != 0;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            // 16-bit accesses always go on to the switch; 64-bit loads and stores do so only when
            // keep_64bit is false.
            if (op != IR::Opcode::WriteSharedU16 && op != IR::Opcode::LoadSharedU16 &&
                (keep_64bit ||
                 (op != IR::Opcode::WriteSharedU64 && op != IR::Opcode::LoadSharedU64))) {
                continue;
            }
            // Replacements are emitted before the current instruction, so this loop does not come
            // across them again.
            IR::IREmitter ir{inst};
            const IR::U32 address{inst.Arg(0)};
            switch (op) {
            case IR::Opcode::WriteSharedU16: {
                // Two read-modify-write atomics on the containing word, so that a concurrent
                // store to its other half survives.
                const IR::U32 aligned{ir.BitwiseAnd(address, ir.Imm32(~3u))};
                // The shift is 0 or 16 bits. Address 6 gives aligned address 4 and shift (6 & 2) *
                // 8 = 16, so keep_mask becomes 0x0000FFFF. Bit 0 of the address affects neither
                // value.
                const IR::U32 shift{ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(8u))};
                const IR::U32 value{ir.UConvert(32, IR::U16{inst.Arg(1)})};
                const IR::U32 keep_mask{ir.BitwiseNot(
                    IR::U32{ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), shift)})};
                // The AND clears the target half and must come before the OR that fills it; in the
                // other order the new value would be erased. Storing 0xABCD at address 6 ORs in
                // 0xABCD0000.
                static_cast<void>(ir.SharedAtomicAnd(aligned, keep_mask, false));
                static_cast<void>(
                    ir.SharedAtomicOr(aligned, IR::U32{ir.ShiftLeftLogical(value, shift)}, false));
                inst.Invalidate();
                break;
            }
            case IR::Opcode::LoadSharedU16: {
                const IR::U32 aligned{ir.BitwiseAnd(address, ir.Imm32(~3u))};
                const IR::U32 shift{ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(8u))};
                // Loads the whole containing word and picks out the half: address 6 reads the word
                // at 4 and takes bits 16 to 31, without sign extension.
                const IR::U32 word{ir.LoadShared(32, false, aligned, false)};
                const IR::U32 half{ir.BitFieldExtract(word, shift, ir.Imm32(16u), false)};
                inst.ReplaceUsesWith(ir.UConvert(16, half));
                break;
            }
            case IR::Opcode::WriteSharedU64: {
                // The low half goes to the lower address: a write at 8 becomes words at 8 and 12.
                // The load below uses the same order, so a value survives the round trip.
                const IR::Value halves{ir.UnpackUint2x32(IR::U64{inst.Arg(1)})};
                ir.WriteShared(32, ir.CompositeExtract(halves, 0), address, false);
                ir.WriteShared(32, ir.CompositeExtract(halves, 1),
                               IR::U32{ir.IAdd(address, ir.Imm32(4u))}, false);
                inst.Invalidate();
                break;
            }
            case IR::Opcode::LoadSharedU64: {
                const IR::Value low{ir.LoadShared(32, false, address, false)};
                const IR::Value high{
                    ir.LoadShared(32, false, IR::U32{ir.IAdd(address, ir.Imm32(4u))}, false)};
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
                break;
            }
            default:
                break;
            }
        }
    }
}

// Replaces shared memory with a storage buffer in two cases: the size exceeds the device limit, or
// several access widths are used without explicit layout support. Every shared access is then
// converted, since a mix of the two memories would not see each other's data.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    if (!IsCompute(program)) {
        return;
    }
    const u32 shared_types = CalculateSharedMemoryTypes(program);
    if (shared_types == 0) {
        return;
    }
    const u32 shared_size = runtime_info.cs_info.shared_memory_size;
    // With a limit of 32768, a shader using 16384 bytes at 32 bits only stays as it is. Adding a
    // 16-bit access moves it to the buffer, unless explicit layouts are supported.
    if (shared_size <= profile.max_shared_memory_size &&
        (profile.supports_workgroup_explicit_memory_layout || IsSingleWidth(shared_types))) {
        return;
    }
    Info& info = program.info;
    BufferResource shared_buffer{};
    shared_buffer.used_types = shared_types;
    shared_buffer.buffer_kind = BufferType::SharedMemory;
    shared_buffer.is_written = 1;
    // Taken before the push, so it is the index the new buffer is about to get. The handles below
    // carry it.
    const u32 handle_index = static_cast<u32>(info.buffers.size());
    info.buffers.push_back(shared_buffer);

    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if (!IsSharedAccess(op)) {
                continue;
            }
            IR::IREmitter ir{inst};
            const IR::U32 handle = ir.Imm32(handle_index);
            // One buffer serves all workgroups, so each gets its own slice of shared_size bytes.
            // With 4096 bytes, workgroup 3 and address 20, the byte address is 3 * 4096 + 20 =
            // 12308.
            const IR::U32 workgroup_base{ir.IMul(ir.GetAttributeU32(IR::Attribute::WorkgroupIndex),
                                                 ir.Imm32(shared_size))};
            const IR::U32 byte_address{ir.IAdd(IR::U32{inst.Arg(0)}, workgroup_base)};
            const auto element = [&](u32 shift) {
                return IR::U32{ir.ShiftRightLogical(byte_address, ir.Imm32(shift))};
            };
            // Buffer accesses take an element index, not a byte address, so the shift follows the
            // access width: 1, 2 or 3 for 16, 32 or 64 bits. Byte 12308 becomes 32-bit element
            // 3077.
            const IR::Type width = SharedTypeOf(op);
            const IR::U32 address =
                element(width == IR::Type::U16 ? 1 : (width == IR::Type::U32 ? 2 : 3));
            switch (op) {
            case IR::Opcode::LoadSharedU16:
                inst.ReplaceUsesWith(ir.LoadBufferU16(handle, address, 0));
                break;
            case IR::Opcode::LoadSharedU32:
                inst.ReplaceUsesWith(ir.LoadBufferU32(1, handle, address, 0));
                break;
            case IR::Opcode::LoadSharedU64:
                inst.ReplaceUsesWith(ir.LoadBufferU64(handle, address, 0));
                break;
            // Writes produce no result, so they are simply dropped once the buffer store is
            // emitted. Loads and atomics have theirs handed over to the new instruction.
            case IR::Opcode::WriteSharedU16:
                ir.StoreBufferU16(handle, address, IR::U16{inst.Arg(1)}, 0);
                inst.Invalidate();
                break;
            case IR::Opcode::WriteSharedU32:
                ir.StoreBufferU32(1, handle, address, inst.Arg(1), 0);
                inst.Invalidate();
                break;
            case IR::Opcode::WriteSharedU64:
                ir.StoreBufferU64(handle, address, IR::U64{inst.Arg(1)}, 0);
                inst.Invalidate();
                break;
            case IR::Opcode::SharedAtomicIAdd32:
            case IR::Opcode::SharedAtomicIAdd64:
                inst.ReplaceUsesWith(ir.BufferAtomicIAdd(handle, address, inst.Arg(1), 0));
                break;
            case IR::Opcode::SharedAtomicISub32:
            case IR::Opcode::SharedAtomicISub64:
                inst.ReplaceUsesWith(ir.BufferAtomicISub(handle, address, inst.Arg(1), 0));
                break;
            case IR::Opcode::SharedAtomicSMin32:
            case IR::Opcode::SharedAtomicSMin64:
            case IR::Opcode::SharedAtomicUMin32:
            case IR::Opcode::SharedAtomicUMin64: {
                // Signed and unsigned variants share one emitter call, so the signedness must be
                // recovered from the opcode.
                const bool is_signed = op == IR::Opcode::SharedAtomicSMin32 ||
                                       op == IR::Opcode::SharedAtomicSMin64;
                inst.ReplaceUsesWith(
                    ir.BufferAtomicIMin(handle, address, inst.Arg(1), is_signed, 0));
                break;
            }
            case IR::Opcode::SharedAtomicSMax32:
            case IR::Opcode::SharedAtomicSMax64:
            case IR::Opcode::SharedAtomicUMax32:
            case IR::Opcode::SharedAtomicUMax64: {
                const bool is_signed = op == IR::Opcode::SharedAtomicSMax32 ||
                                       op == IR::Opcode::SharedAtomicSMax64;
                inst.ReplaceUsesWith(
                    ir.BufferAtomicIMax(handle, address, inst.Arg(1), is_signed, 0));
                break;
            }
            case IR::Opcode::SharedAtomicAnd32:
            case IR::Opcode::SharedAtomicAnd64:
                inst.ReplaceUsesWith(ir.BufferAtomicAnd(handle, address, inst.Arg(1), 0));
                break;
            case IR::Opcode::SharedAtomicOr32:
            case IR::Opcode::SharedAtomicOr64:
                inst.ReplaceUsesWith(ir.BufferAtomicOr(handle, address, inst.Arg(1), 0));
                break;
            case IR::Opcode::SharedAtomicXor32:
            case IR::Opcode::SharedAtomicXor64:
                inst.ReplaceUsesWith(ir.BufferAtomicXor(handle, address, inst.Arg(1), 0));
                break;
            case IR::Opcode::SharedAtomicCmpSwap32:
            case IR::Opcode::SharedAtomicCmpSwap64:
                inst.ReplaceUsesWith(
                    ir.BufferAtomicCmpSwap(handle, address, inst.Arg(1), inst.Arg(2), 0));
                break;
            case IR::Opcode::SharedAtomicInc32:
                inst.ReplaceUsesWith(ir.BufferAtomicInc(handle, address, inst.Arg(1), 0));
                break;
            case IR::Opcode::SharedAtomicDec32:
                inst.ReplaceUsesWith(ir.BufferAtomicDec(handle, address, inst.Arg(1), 0));
                break;
            default:
                UNREACHABLE();
            }
        }
    }
}

// Searches breadth first through everything the condition is computed from, and reports divergence
// when it reaches LocalInvocationId, which differs between the invocations of a group. An
// immediate condition is the same for all of them, hence false.
bool IsDivergent(const IR::U1& value) {
    if (!value.IsInst()) {
        return false;
    }
    std::deque<IR::Inst*> queue{value.Inst()};
    std::unordered_set<IR::Inst*> visited{value.Inst()};
    while (!queue.empty()) {
        IR::Inst* inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == IR::Opcode::GetAttributeU32 &&
            inst->Arg(0).Attribute() == IR::Attribute::LocalInvocationId) {
            return true;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Value arg = inst->Arg(i);
            // Marking an instruction on insertion queues it once. This also ends the search when
            // Phi arguments in a loop lead back to an instruction already seen.
            if (arg.IsInst() && visited.insert(arg.Inst()).second) {
                queue.push_back(arg.Inst());
            }
        }
    }
    return false;
}

namespace {

// Phi instructions must stay together at the head of a block, so the barrier goes after the last
// of them. If the block holds nothing else, it lands at the end.
void InsertBarrierAtStart(IR::Block* block) {
    auto it = block->begin();
    while (it != block->end() && it->GetOpcode() == IR::Opcode::Phi) {
        ++it;
    }
    IR::IREmitter{*block, it}.Barrier();
}

} // Anonymous namespace

// Orders shared loads and writes on devices that ask for it. Loop merges are gathered first, then
// the syntax list is walked once with a count of the enclosing divergent constructs. Blocks
// outside those get barriers between their accesses, while a divergent construct gets one where it
// ends.
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    if (!IsCompute(program) || runtime_info.cs_info.shared_memory_size == 0 ||
        !profile.needs_shared_memory_barriers) {
        return;
    }
    const auto& size = runtime_info.cs_info.workgroup_size;
    // A group of 8 x 8 x 1 has 64 invocations and goes on; 8 x 8 x 2 has 128 and is skipped.
    if (size[0] * size[1] * size[2] != 64) {
        return;
    }
    using Node = IR::AbstractSyntaxNode;
    // Whether a loop is divergent shows only in its Break and Repeat conditions, which come after
    // the Loop node. A separate walk is needed so that the merge is known when the loop is
    // entered.
    std::unordered_set<const IR::Block*> divergent_loop_merges;
    for (const Node& node : program.syntax_list) {
        if (node.type == Node::Type::Break && IsDivergent(node.data.break_node.cond)) {
            divergent_loop_merges.insert(node.data.break_node.merge);
        } else if (node.type == Node::Type::Repeat && IsDivergent(node.data.repeat.cond)) {
            divergent_loop_merges.insert(node.data.repeat.merge);
        }
    }
    std::unordered_set<const IR::Block*> divergent_if_merges;
    // Number of divergent ifs and loops around the current node. Above zero, a barrier might be
    // reached by only some of the invocations.
    u32 depth = 0;
    for (const Node& node : program.syntax_list) {
        switch (node.type) {
        case Node::Type::If:
            if (IsDivergent(node.data.if_node.cond)) {
                // Only the outermost divergent if gets a barrier, at its merge block, where the
                // invocations are together again. The merge of a nested one still lies inside
                // divergent flow.
                if (depth == 0) {
                    InsertBarrierAtStart(node.data.if_node.merge);
                }
                divergent_if_merges.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case Node::Type::EndIf:
            // Ifs with a uniform condition never raised the depth, so they must not lower it. Two
            // nested divergent ifs take it through 1, 2, 1 and back to 0.
            if (divergent_if_merges.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case Node::Type::Loop:
            if (divergent_loop_merges.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case Node::Type::Repeat:
            if (divergent_loop_merges.contains(node.data.repeat.merge)) {
                // The matching Loop node raised the depth for the same merge block, so it cannot
                // be zero here.
                ASSERT(depth != 0);
                // Leaving the outermost divergent loop brings the invocations back together, so
                // its merge block can hold a barrier. Inner loops only step the depth down.
                if (depth == 1) {
                    InsertBarrierAtStart(node.data.repeat.merge);
                    depth = 0;
                } else {
                    --depth;
                }
            }
            break;
        case Node::Type::Block: {
            if (depth != 0) {
                break;
            }
            // Holds the kind of the last shared access in this block, with atomics counted as
            // stores. A barrier is added only when the kind changes: store, store, load, store
            // gets one before the load and one before the last store.
            enum class State { None, Load, Store } state = State::None;
            IR::Block* block = node.data.block;
            for (IR::Inst& inst : *block) {
                const IR::Opcode op = inst.GetOpcode();
                if (IsSharedLoad(op)) {
                    if (state == State::Store) {
                        IR::IREmitter{inst}.Barrier();
                    }
                    state = State::Load;
                } else if (IsSharedWrite(op) ||
                           ((IsSharedAtomic32(op) || IsSharedAtomic64(op)) &&
                            (inst.Flags<u32>() & GDS_FLAG) == 0)) {
                    if (state == State::Load) {
                        IR::IREmitter{inst}.Barrier();
                    }
                    state = State::Store;
                }
            }
            // The state is not carried into the next block. A block that touched shared memory
            // gets a closing barrier instead, and one without shared accesses gets none.
            if (state != State::None) {
                IR::IREmitter{*block, IR::Block::InstructionList::s_iterator_to(block->back())}
                    .Barrier();
            }
            break;
        }
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
