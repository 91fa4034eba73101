// Resource-table walkers: x86-64 code generated from a walker program, kept in one process-wide
// buffer whose pages are written while not executable and then switched to read+execute.
// Identical programs share one walker, so translating the same shaders again (new permutations,
// pipeline-store loads) takes no more of the buffer.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sys/mman.h>
#include <ucontext.h>

#include <xbyak/xbyak.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/signal_context.h"
#include "common/switches.h"
#include "core/base/signals.h"
#include "shader_recompiler/ir/passes/srt.h"

namespace Shader {

namespace {

using Program = SrtWalkerProgram;

constexpr u32 STORED_MAGIC = 0x57545253; // "SRTW"
// Deserialize accepts this number alone, so a change to the byte layout in Serialize must come
// with a new one.
constexpr u32 STORED_VERSION = 1;
constexpr size_t CODE_BUFFER_SIZE = 0x2000000;
constexpr size_t PAGE_SIZE = 0x1000;
// Each version takes at least one page, so 0x2000000 / 0x1000 = 8192 entries are enough for a
// completely full buffer.
constexpr size_t MAX_VERSIONS = CODE_BUFFER_SIZE / PAGE_SIZE;
// Upper limit for the code of one walker while it is generated. Going past it makes Xbyak throw,
// which GenerateCode turns into a failure.
constexpr size_t SCRATCH_SIZE = 4 * 1024 * 1024;
constexpr size_t MAX_LOGGED_FAULTS = 8;
constexpr u32 SRT_HANDLER_PRIORITY = 1;

// One walker and every repaired version of its code.
struct WalkerRecord {
    Program program;
    // Holds for every version: a repair generates the same program again and patches it in place,
    // so offsets and size do not change.
    u64 code_size{};
    // Start of the first version. This is the address Install hands out, and it stays valid after
    // repairs.
    const u8* entry{};
    // Start of the newest version; it differs from entry as soon as a repair has succeeded.
    std::atomic<const u8*> current{};
    // Code offsets of guest reads that faulted, one bit per code byte; written by the handler.
    std::unique_ptr<std::atomic<u64>[]> faulted;
    // Set last by the handler with release order, so whoever reads it with acquire order also sees
    // the fault bits stored before it.
    std::atomic<bool> repair_pending{};
    // Pairs of words: the address of the faulting instruction, then the address it tried to read.
    std::array<std::atomic<u64>, MAX_LOGGED_FAULTS * 2> fault_log{};
    // Counts faults since the last repair and may run past MAX_LOGGED_FAULTS; the surplus faults
    // are repaired but not logged.
    std::atomic<u32> num_logged{};
};

// The code range of one walker version. Published append-only so the fault handler can search
// it without a lock; versions never move and are never freed.
struct Extent {
    const u8* start;
    u64 size;
    WalkerRecord* record;
};

// Guards the buffer's fill mark, the extent list's writers and every repair.
std::mutex g_srt_codegen_mutex;
u8* g_code_buffer{};
// Grows by whole pages and never shrinks, so pages that hold code are never written again.
size_t g_code_used{};
// Sorted by start address because the buffer is filled upwards; the binary search in FindExtent
// depends on this.
std::array<Extent, MAX_VERSIONS> g_extents{};
// Entries below this count are complete and no longer change.
std::atomic<u32> g_num_extents{};
// Walkers that no fault has repaired yet, by their serialized program.
std::unordered_map<std::string, WalkerRecord*> g_shared_walkers;

// Reserves the buffer on first use. The caller holds the mutex, so the mapping and the handler
// registration happen once.
bool ReserveBuffer() {
    if (g_code_buffer) {
        return true;
    }
    // Takes address space only. No page can be read, written or run until AppendCode changes its
    // protection.
    void* base = mmap(nullptr, CODE_BUFFER_SIZE, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        LOG_ERROR(Render_Recompiler, "Could not reserve the SRT walker buffer");
        return false;
    }
    g_code_buffer = static_cast<u8*>(base);
    // The decoder is made here, not inside the fault handler.
    Common::Decoder::Instance();
    // Registered before the first walker code exists, so no walker can run without its fault
    // handler.
    Core::SignalDispatch::Instance()->RegisterAccessFaultHandler(&SrtWalkerSignalHandler,
                                                                 SRT_HANDLER_PRIORITY);
    return true;
}

// Copies code into fresh pages and makes them executable; the caller holds the mutex.
const u8* AppendCode(std::span<const u8> code, WalkerRecord* record) {
    if (!ReserveBuffer()) {
        return nullptr;
    }
    // Rounds up to whole pages, since protection works per page: 5000 bytes become 8192.
    const size_t rounded = (code.size() + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    const u32 index = g_num_extents.load(std::memory_order_relaxed);
    // The fill mark never exceeds the buffer size, so the subtraction cannot wrap, while adding
    // rounded to the mark would need an overflow check of its own.
    if (rounded > CODE_BUFFER_SIZE - g_code_used || index >= MAX_VERSIONS) {
        LOG_ERROR(Render_Recompiler, "SRT walker buffer full: code is too big");
        return nullptr;
    }
    u8* dest = g_code_buffer + g_code_used;
    // The mark moves before the protection calls. If one of them fails, the pages are given up and
    // not handed out again.
    g_code_used += rounded;
    if (mprotect(dest, rounded, PROT_READ | PROT_WRITE) != 0) {
        LOG_ERROR(Render_Recompiler, "Could not map SRT walker pages for writing");
        return nullptr;
    }
    std::memcpy(dest, code.data(), code.size());
    if (mprotect(dest, rounded, PROT_READ | PROT_EXEC) != 0) {
        LOG_ERROR(Render_Recompiler, "Could not make SRT walker pages executable");
        mprotect(dest, rounded, PROT_NONE);
        return nullptr;
    }
    // The entry is filled in before the count is raised with release order. A handler on another
    // thread that sees the new count therefore sees a whole entry.
    g_extents[index] = Extent{dest, code.size(), record};
    g_num_extents.store(index + 1, std::memory_order_release);
    return dest;
}

// Finds the version whose code contains the address, or null. It takes no lock and allocates
// nothing, because the fault handler calls it.
const Extent* FindExtent(u64 address) {
    const u32 count = g_num_extents.load(std::memory_order_acquire);
    const auto* begin = g_extents.data();
    const auto* end = begin + count;
    // Finds the first extent that starts after the address, so the one before it is the only
    // candidate. No such predecessor means the address lies below all code.
    const auto* it = std::upper_bound(begin, end, address, [](u64 addr, const Extent& e) {
        return addr < reinterpret_cast<u64>(e.start);
    });
    if (it == begin) {
        return nullptr;
    }
    --it;
    const u64 start = reinterpret_cast<u64>(it->start);
    // Extents start on page boundaries but end with their code, so an address in the unused rest
    // of the last page is not a match.
    return address < start + it->size ? it : nullptr;
}

// Emits code that leaves the value of expression `index` in `dst`; uses ecx, edx and the stack.
class WalkerEmitter {
public:
    WalkerEmitter(Xbyak::CodeGenerator& c_, const Program& program_) : c{c_}, program{program_} {}

    // The generated function gets the user data in rdi and the flat buffer in rsi. While it runs,
    // rdi is the current table, and r10 holds offsets and copied dwords. Enter and Leave steps
    // nest like brackets, with the outer tables on the stack.
    void Emit() {
        for (const Program::Step& step : program.steps) {
            switch (step.kind) {
            case Program::StepKind::Enter:
                // Keeps the outer table for the matching Leave. A repair zeroes only the load that
                // follows, so pushes and pops stay balanced in repaired code too.
                c.push(c.rdi);
                if (IsImm(step.expr)) {
                    // Offsets count dwords, so they are scaled by 4. The load takes two dwords,
                    // which hold the address of the next table.
                    c.mov(c.rdi, c.qword[c.rdi + Imm(step.expr) * 4]);
                } else {
                    ComputeByteOffset(step.expr);
                    c.mov(c.rdi, c.qword[c.rdi + c.r10]);
                }
                // Guest addresses are 48 bits; the rest of the second dword is flags.
                c.mov(c.r10, 0xFFFFFFFFFFFFull);
                c.and_(c.rdi, c.r10);
                break;
            case Program::StepKind::Copy:
                if (IsImm(step.expr)) {
                    c.mov(c.r10d, c.dword[c.rdi + Imm(step.expr) * 4]);
                } else {
                    ComputeByteOffset(step.expr);
                    c.mov(c.r10d, c.dword[c.rdi + c.r10]);
                }
                // Later steps can use this slot through a Flat expression, so the order of the
                // steps matters.
                c.mov(c.dword[c.rsi + step.slot * 4u], c.r10d);
                break;
            case Program::StepKind::Leave:
                c.pop(c.rdi);
                break;
            }
        }
        c.ret();
    }

private:
    bool IsImm(u32 index) const {
        return program.exprs[index].kind == Program::ExprKind::Imm;
    }
    u32 Imm(u32 index) const {
        return program.exprs[index].value;
    }

    // Leaves the byte offset in r10. The arithmetic wraps at 32 bits, so dword index 0x40000001
    // gives byte 4, and 32-bit writes clear the upper half of r10, which lets it be added to the
    // 64-bit rdi.
    void ComputeByteOffset(u32 index) {
        Compute(c.r10d, index);
        c.shl(c.r10d, 2);
        c.mov(c.r10d, c.r10d);
    }

    // Evaluates an expression tree recursively, with intermediate values on the stack. Validate
    // makes arguments refer to earlier expressions and limits the depth, so the recursion ends and
    // stack use is bounded. Nested calls may overwrite ecx and edx, so neither may hold a value
    // across a call.
    void Compute(const Xbyak::Reg32& dst, u32 index) {
        const Program::Expr& e = program.exprs[index];
        switch (e.kind) {
        case Program::ExprKind::Imm:
            c.mov(dst, e.value);
            return;
        case Program::ExprKind::Flat:
            // Reads a dword from the flat buffer. The walker does not write the slots below
            // NUM_USER_DATA_REGS, so those must be filled before it runs.
            c.mov(dst, c.dword[c.rsi + e.value * 4]);
            return;
        case Program::ExprKind::Op:
            break;
        }
        switch (e.op) {
        case Program::ExprOp::ShiftLeft:
        case Program::ExprOp::ShiftRight:
            return Shift(dst, e);
        case Program::ExprOp::Not:
            Compute(dst, e.args[0]);
            c.not_(dst);
            return;
        case Program::ExprOp::BitFieldUExtract:
            return Extract(dst, e);
        default:
            return Binary(dst, e);
        }
    }

    // Applies dst = dst op other. With other_is_x the operands are swapped, dst holding y, which
    // matters for subtraction alone.
    void Combine(Program::ExprOp op, const Xbyak::Reg32& dst, const Xbyak::Operand& other,
                 bool other_is_x) {
        switch (op) {
        case Program::ExprOp::IAdd:
            c.add(dst, other);
            break;
        case Program::ExprOp::ISub:
            if (other_is_x) {
                // x - y is computed as -y + x: with x = 10 and y = 3, dst goes from 3 to -3 to 7.
                c.neg(dst);
                c.add(dst, other);
            } else {
                c.sub(dst, other);
            }
            break;
        case Program::ExprOp::IMul:
            c.imul(dst, other);
            break;
        case Program::ExprOp::And:
            c.and_(dst, other);
            break;
        case Program::ExprOp::Or:
            c.or_(dst, other);
            break;
        case Program::ExprOp::Xor:
            c.xor_(dst, other);
            break;
        case Program::ExprOp::UMin:
            c.cmp(dst, other);
            // Takes the other value if dst is above it as an unsigned number; UMax below uses the
            // opposite condition.
            c.cmova(dst, other);
            break;
        case Program::ExprOp::UMax:
            c.cmp(dst, other);
            c.cmovb(dst, other);
            break;
        default:
            UNREACHABLE();
        }
    }

    void CombineImm(Program::ExprOp op, const Xbyak::Reg32& dst, u32 imm, bool imm_is_x) {
        switch (op) {
        case Program::ExprOp::IAdd:
            c.add(dst, imm);
            break;
        case Program::ExprOp::ISub:
            if (imm_is_x) {
                c.neg(dst);
                c.add(dst, imm);
            } else {
                c.sub(dst, imm);
            }
            break;
        case Program::ExprOp::IMul:
            // The low 32 bits of a product are the same for signed and unsigned factors, so the
            // signed immediate is harmless.
            c.imul(dst, dst, static_cast<int>(imm));
            break;
        case Program::ExprOp::And:
            c.and_(dst, imm);
            break;
        case Program::ExprOp::Or:
            c.or_(dst, imm);
            break;
        case Program::ExprOp::Xor:
            c.xor_(dst, imm);
            break;
        case Program::ExprOp::UMin:
        case Program::ExprOp::UMax:
            // The conditional moves have no immediate form, so the constant goes through ecx. No
            // Compute call follows before it is used.
            c.mov(c.ecx, imm);
            Combine(op, dst, c.ecx, false);
            break;
        default:
            UNREACHABLE();
        }
    }

    // Covers three shapes: both operands computed, only x computed, only y computed. Validate
    // refuses an operation on immediates alone, so the last branch can rely on y being computed.
    void Binary(const Xbyak::Reg32& dst, const Program::Expr& e) {
        const u32 x = e.args[0];
        const u32 y = e.args[1];
        if (!IsImm(x) && !IsImm(y)) {
            Compute(dst, x);
            // x waits on the stack because computing y reuses dst. Pushes are 64 bits wide, and
            // the low dword at rsp is the value.
            c.push(dst.cvt64());
            Compute(dst, y);
            Combine(e.op, dst, c.dword[c.rsp], true);
            // Drops the saved x without a pop, which would need a register to overwrite.
            c.add(c.rsp, 8);
        } else if (!IsImm(x)) {
            Compute(dst, x);
            CombineImm(e.op, dst, Imm(y), false);
        } else {
            Compute(dst, y);
            CombineImm(e.op, dst, Imm(x), true);
        }
    }

    // Shift counts are taken modulo 32 in each path: the processor masks cl for 32-bit operands,
    // and immediates are masked here. A count of 33 shifts by 1.
    void Shift(const Xbyak::Reg32& dst, const Program::Expr& e) {
        const bool left = e.op == Program::ExprOp::ShiftLeft;
        const auto shift = [&](const Xbyak::Operand& count) {
            if (left) {
                c.shl(dst, static_cast<const Xbyak::Reg8&>(count));
            } else {
                c.shr(dst, static_cast<const Xbyak::Reg8&>(count));
            }
        };
        const u32 x = e.args[0];
        const u32 y = e.args[1];
        if (!IsImm(x) && !IsImm(y)) {
            // The count is computed first and popped into rcx only after x is done, since the code
            // for x may use ecx itself.
            Compute(dst, y);
            c.push(dst.cvt64());
            Compute(dst, x);
            c.pop(c.rcx);
            shift(c.cl);
        } else if (!IsImm(x)) {
            Compute(dst, x);
            if (left) {
                c.shl(dst, static_cast<int>(Imm(y) & 31));
            } else {
                c.shr(dst, static_cast<int>(Imm(y) & 31));
            }
        } else {
            Compute(dst, y);
            // The count has to leave dst before the immediate x is loaded there.
            c.mov(c.ecx, dst);
            c.mov(dst, Imm(x));
            shift(c.cl);
        }
    }

    // Computes (base >> offset) & ((1 << count) - 1), with offset and count modulo 32. Base
    // 0xABCD, offset 4 and count 8 give 0xABC & 0xFF = 0xBC.
    void Extract(const Xbyak::Reg32& dst, const Program::Expr& e) {
        const u32 base = e.args[0];
        const u32 offset = e.args[1];
        const u32 count = e.args[2];
        Compute(dst, base);
        // Tracks whether the shifted base is in dst or on the stack, so that the count step pops
        // it or pushes it exactly once.
        bool on_stack = false;
        if (IsImm(offset)) {
            c.shr(dst, static_cast<int>(Imm(offset) & 31));
        } else {
            c.push(dst.cvt64());
            Compute(dst, offset);
            c.mov(c.ecx, dst);
            // Shifts the saved base in memory, because dst was needed for the offset.
            c.shr(c.dword[c.rsp], c.cl);
            on_stack = true;
        }
        if (IsImm(count)) {
            if (on_stack) {
                c.pop(dst.cvt64());
            }
            c.and_(dst, ~(0xFFFFFFFFu << (Imm(count) & 31)));
        } else {
            if (!on_stack) {
                c.push(dst.cvt64());
            }
            Compute(dst, count);
            c.mov(c.ecx, dst);
            c.mov(c.edx, 1);
            c.shl(c.edx, c.cl);
            c.dec(c.edx);
            // Masks the saved base in memory, as dst now holds the count, and the pop then brings
            // the result back to dst.
            c.and_(c.dword[c.rsp], c.edx);
            c.pop(dst.cvt64());
        }
    }

    Xbyak::CodeGenerator& c;
    const Program& program;
};

// Generates the code of a (valid) program, with the given guest reads turned into zeroing.
bool GenerateCode(const Program& program, std::span<const u64> zeroed_offsets,
                  std::vector<u8>& out) {
    try {
        // The scratch memory is never run. The emitted code addresses memory through registers
        // only, so its bytes can be copied to another address.
        Xbyak::CodeGenerator c{SCRATCH_SIZE, Xbyak::DontSetProtectRWE};
        WalkerEmitter{c, program}.Emit();
        out.assign(c.getCode(), c.getCode() + c.getSize());
    } catch (const Xbyak::Error& error) {
        LOG_ERROR(Render_Recompiler, "Could not generate an SRT walker: {}", error.what());
        return false;
    }
    // Equal programs give equal bytes, so an offset recorded in one version points at the same
    // load in this one.
    auto* decoder = Common::Decoder::Instance();
    for (const u64 offset : zeroed_offsets) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
        // Skips an offset that does not lead to an instruction long enough for the three-byte
        // patch.
        if (offset >= out.size() ||
            !ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands.data(), out.data() + offset,
                                                     out.size() - offset)) ||
            inst.length < 3) {
            continue;
        }
        static constexpr std::array<u8, 3> XOR_RDI{0x48, 0x31, 0xFF};
        static constexpr std::array<u8, 3> XOR_R10D{0x45, 0x31, 0xD2};
        // Enter loads into rdi and Copy into r10d, so the destination register decides which patch
        // fits.
        const auto& patch = operands[0].reg.value == ZYDIS_REGISTER_RDI ? XOR_RDI : XOR_R10D;
        std::memcpy(out.data() + offset, patch.data(), patch.size());
        // Fills the rest of the load with one-byte NOPs, so later offsets stay put: a 7-byte load
        // becomes 3 patch bytes and 4 NOPs.
        std::memset(out.data() + offset + patch.size(), 0x90, inst.length - patch.size());
    }
    return true;
}

// Matches only the exact start of a version. Addresses inside a walker, or outside the buffer,
// give null.
WalkerRecord* RecordOf(const u8* entry) {
    const Extent* extent = FindExtent(reinterpret_cast<u64>(entry));
    return extent && extent->start == entry ? extent->record : nullptr;
}

// Writes a new version of a walker with every faulted read replaced by zeroing. Older versions
// stay as they are: other threads may be running them.
void Repair(WalkerRecord& record) {
    std::scoped_lock lock{g_srt_codegen_mutex};
    // Another thread may have done the repair while this one waited for the lock. Clearing the
    // flag before reading the bits means that a fault arriving later sets it again and leads to a
    // further repair.
    if (!record.repair_pending.exchange(false, std::memory_order_acquire)) {
        return;
    }
    const u32 logged = std::min<u32>(record.num_logged.exchange(0), MAX_LOGGED_FAULTS);
    for (u32 i = 0; i < logged; ++i) {
        LOG_WARNING(Render_Recompiler, "Patched SRT walker at {:#x}, fault address {:#x}",
                    record.fault_log[i * 2].load(), record.fault_log[i * 2 + 1].load());
    }
    std::vector<u64> offsets;
    // Turns set bits into code offsets: bit 3 of word 1 is offset 67. The bits are never cleared,
    // so each new version zeroes the earlier faults as well as the new ones.
    for (u64 word = 0; word < (record.code_size + 63) / 64; ++word) {
        u64 bits = record.faulted[word].load(std::memory_order_relaxed);
        while (bits != 0) {
            offsets.push_back(word * 64 + std::countr_zero(bits));
            // Clears the lowest set bit.
            bits &= bits - 1;
        }
    }
    std::vector<u8> code;
    // On failure the current version stays in use, and the handler still catches its faults.
    if (!GenerateCode(record.program, offsets, code)) {
        return;
    }
    if (const u8* entry = AppendCode(code, &record)) {
        record.current.store(entry, std::memory_order_release);
    }
}

// A walker that has been repaired keeps its zeroed reads for whoever already holds it, but is
// not handed to new shaders.
const u8* FindShared(const std::string& key) {
    // The caller holds the mutex, which guards the map.
    const auto found = g_shared_walkers.find(key);
    if (found == g_shared_walkers.end()) {
        return nullptr;
    }
    const WalkerRecord& record = *found->second;
    // A pending fault counts as much as a finished repair, since the next run will replace the
    // code.
    if (record.repair_pending.load(std::memory_order_acquire) ||
        record.current.load(std::memory_order_acquire) != record.entry) {
        // Removes only the map entry. The record and its code stay for those who hold the walker,
        // and Install can then add a fresh one under the same key.
        g_shared_walkers.erase(found);
        return nullptr;
    }
    return record.entry;
}

// Returns the entry of a walker for the program, shared or new, or null if the program is invalid
// or the code cannot be made. Validation comes first because the emitter indexes expressions
// without checks.
const u8* Install(Program program) {
    if (!program.Validate()) {
        return nullptr;
    }
    const std::vector<u8> stored = program.Serialize();
    std::string key{stored.begin(), stored.end()};
    {
        // The lock is released after this lookup so that code generation does not hold up other
        // threads.
        std::scoped_lock lock{g_srt_codegen_mutex};
        if (const u8* entry = FindShared(key)) {
            return entry;
        }
    }
    std::vector<u8> code;
    if (!GenerateCode(program, {}, code)) {
        return nullptr;
    }
    auto record = std::make_unique<WalkerRecord>();
    record->code_size = code.size();
    // One bit per code byte, rounded up to whole words, all starting at zero: 130 bytes need 3
    // words.
    record->faulted = std::make_unique<std::atomic<u64>[]>((code.size() + 63) / 64);
    record->program = std::move(program);
    std::scoped_lock lock{g_srt_codegen_mutex};
    if (const u8* entry = FindShared(key)) {
        return entry; // another thread installed it meanwhile
    }
    // If this fails, no extent refers to the record yet, so it can be destroyed on return.
    const u8* entry = AppendCode(code, record.get());
    if (!entry) {
        return nullptr;
    }
    record->entry = entry;
    record->current.store(entry, std::memory_order_release);
    g_shared_walkers.emplace(std::move(key), record.get());
    // Records live as long as the code they describe: for the rest of the process.
    record.release();
    return entry;
}

// Appends the value's bytes in the machine's own byte order; Get reads them back the same way.
template <typename T>
void Put(std::vector<u8>& out, T value) {
    const auto* bytes = reinterpret_cast<const u8*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Takes a value off the front of the input. When too few bytes are left, both arguments stay
// unchanged.
template <typename T>
bool Get(std::span<const u8>& in, T& value) {
    if (in.size() < sizeof(T)) {
        return false;
    }
    std::memcpy(&value, in.data(), sizeof(T));
    in = in.subspan(sizeof(T));
    return true;
}

} // Anonymous namespace

u32 SrtWalkerProgram::NumArgs(ExprOp op) {
    switch (op) {
    case ExprOp::Not:
        return 1;
    case ExprOp::BitFieldUExtract:
        return 3;
    default:
        return 2;
    }
}

// Checks everything the emitter relies on: indexes in range, no cycles, bounded depth and balanced
// tables. Stored programs pass through here as well, so unknown enum values must be refused too.
bool SrtWalkerProgram::Validate() const {
    if (num_dwords < NUM_USER_DATA_REGS || num_dwords > 0xFFFF) {
        return false;
    }
    // Height of each expression: an immediate is 0, a flat read 1 and an operation one more than
    // its highest argument, so flat + immediate is 2.
    std::vector<u32> depth(exprs.size());
    for (size_t i = 0; i < exprs.size(); ++i) {
        const Expr& e = exprs[i];
        switch (e.kind) {
        case ExprKind::Imm:
            depth[i] = 0;
            break;
        case ExprKind::Flat:
            if (e.value >= num_dwords) {
                return false;
            }
            depth[i] = 1;
            break;
        case ExprKind::Op: {
            if (e.op > ExprOp::UMax) {
                return false;
            }
            bool any_computed = false;
            u32 d = 0;
            for (u32 a = 0; a < NumArgs(e.op); ++a) {
                // Arguments must come earlier in the list. This rules out cycles and means that
                // their depth is already known.
                if (e.args[a] >= i) {
                    return false;
                }
                any_computed |= exprs[e.args[a]].kind != ExprKind::Imm;
                d = std::max(d, depth[e.args[a]]);
            }
            // Offsets made only of immediates are folded before a walker is made.
            if (!any_computed || d + 1 > MAX_EXPR_DEPTH) {
                return false;
            }
            depth[i] = d + 1;
            break;
        }
        default:
            return false;
        }
    }
    u32 tables = 0;
    for (const Step& step : steps) {
        switch (step.kind) {
        case StepKind::Enter:
        case StepKind::Copy:
            if (step.expr >= exprs.size()) {
                return false;
            }
            // An immediate offset becomes a 32-bit displacement.
            if (exprs[step.expr].kind == ExprKind::Imm && exprs[step.expr].value >= (1u << 29)) {
                return false;
            }
            // Copies may not overwrite the user data slots at the front of the flat buffer, nor
            // write past its end.
            if (step.kind == StepKind::Copy &&
                (step.slot < NUM_USER_DATA_REGS || step.slot >= num_dwords)) {
                return false;
            }
            // The counter is raised only for an Enter, as the kind is tested first.
            if (step.kind == StepKind::Enter && ++tables > MAX_TABLE_DEPTH) {
                return false;
            }
            if (step.kind == StepKind::Copy && tables == 0) {
                return false;
            }
            break;
        case StepKind::Leave:
            // Compares before decrementing, so a Leave without an open table is refused.
            if (tables-- == 0) {
                return false;
            }
            break;
        default:
            return false;
        }
    }
    // A table left open would leave its saved rdi on the stack, and ret would jump to that.
    return tables == 0;
}

// Gives the stored form, which is also the key for sharing walkers. Fields are written one by one,
// so struct padding cannot make equal programs differ.
std::vector<u8> SrtWalkerProgram::Serialize() const {
    std::vector<u8> out;
    Put(out, STORED_MAGIC);
    Put(out, STORED_VERSION);
    Put(out, num_dwords);
    Put(out, static_cast<u32>(exprs.size()));
    Put(out, static_cast<u32>(steps.size()));
    for (const Expr& e : exprs) {
        Put(out, static_cast<u8>(e.kind));
        Put(out, static_cast<u8>(e.op));
        Put(out, e.value);
        // Writes every argument, used or not, so that each expression takes the same number of
        // bytes.
        for (const u32 arg : e.args) {
            Put(out, arg);
        }
    }
    for (const Step& step : steps) {
        Put(out, static_cast<u8>(step.kind));
        Put(out, step.slot);
        Put(out, step.expr);
    }
    return out;
}

// Reads what Serialize wrote. The output is assigned only on success, so a refused input leaves it
// as it was.
bool SrtWalkerProgram::Deserialize(std::span<const u8> in, SrtWalkerProgram& out) {
    u32 magic{}, version{}, num_exprs{}, num_steps{};
    SrtWalkerProgram program;
    if (!Get(in, magic) || !Get(in, version) || !Get(in, program.num_dwords) ||
        !Get(in, num_exprs) || !Get(in, num_steps) || magic != STORED_MAGIC ||
        version != STORED_VERSION) {
        return false;
    }
    constexpr size_t EXPR_BYTES = 2 + 4 * 4;
    constexpr size_t STEP_BYTES = 1 + 2 + 4;
    // The counts must account for the remaining bytes exactly: 3 expressions and 2 steps need 54 +
    // 14 = 68. This bounds the resizes by the real input size, and the reads below cannot run
    // short.
    if (num_exprs > in.size() / EXPR_BYTES ||
        in.size() != num_exprs * EXPR_BYTES + static_cast<u64>(num_steps) * STEP_BYTES) {
        return false;
    }
    program.exprs.resize(num_exprs);
    for (Expr& e : program.exprs) {
        u8 kind{}, op{};
        Get(in, kind);
        Get(in, op);
        Get(in, e.value);
        for (u32& arg : e.args) {
            Get(in, arg);
        }
        // The byte may hold no known kind; Validate refuses such values before the program is
        // used.
        e.kind = static_cast<ExprKind>(kind);
        e.op = static_cast<ExprOp>(op);
    }
    program.steps.resize(num_steps);
    for (Step& step : program.steps) {
        u8 kind{};
        Get(in, kind);
        Get(in, step.slot);
        Get(in, step.expr);
        step.kind = static_cast<StepKind>(kind);
    }
    if (!program.Validate()) {
        return false;
    }
    out = std::move(program);
    return true;
}

const u8* InstallSrtWalker(const SrtWalkerProgram& program) {
    return Install(program);
}

// The input is a serialized program, not machine code. Code is generated from it anew, and an
// equal walker already installed is reused.
const u8* RegisterWalkerCode(const u8* code, size_t length) {
    SrtWalkerProgram program;
    if (!SrtWalkerProgram::Deserialize({code, length}, program)) {
        LOG_ERROR(Render_Recompiler, "Refusing a malformed stored SRT walker");
        return nullptr;
    }
    return Install(std::move(program));
}

u64 WalkerCodeSize(const u8* entry) {
    const WalkerRecord* record = RecordOf(entry);
    return record ? record->code_size : 0;
}

u32 WalkerFlatDwords(const u8* entry) {
    const WalkerRecord* record = RecordOf(entry);
    return record ? record->program.num_dwords : 0;
}

// Serializes the program and not the code, so zeroed reads of a repaired walker are not carried
// into storage.
bool WalkerStoredForm(const u8* entry, std::vector<u8>& out) {
    const WalkerRecord* record = RecordOf(entry);
    if (!record) {
        return false;
    }
    out = record->program.Serialize();
    return true;
}

// Callers keep the entry they were given, and this function redirects it to the newest version. An
// address that belongs to no walker record is called directly.
void RunSrtWalker(PersistentSrtInfo::Walker walker, const u32* user_data, u32* flat_buf) {
    const auto* entry = reinterpret_cast<const u8*>(walker);
    if (WalkerRecord* record = RecordOf(entry)) {
        // Repairs happen here, before the run, because locking, allocating and logging do not
        // belong in a signal handler.
        if (record->repair_pending.load(std::memory_order_acquire)) {
            Repair(*record);
        }
        entry = record->current.load(std::memory_order_acquire);
        walker = reinterpret_cast<PersistentSrtInfo::Walker>(const_cast<u8*>(entry));
    }
    walker(user_data, flat_buf);
}

// Runs inside signal handling: it only searches published data, decodes with the decoder made
// beforehand and writes atomics; the log line waits for the repair outside the handler.
bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    const u64 rip = Common::GetRip(context);
    const Extent* extent = FindExtent(rip);
    if (!extent) {
        // The fault did not come from walker code, so it is reported as not handled.
        return false;
    }
    ZydisDecodedInstruction inst;
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
    // 15 bytes is the longest an x86 instruction can be.
    const auto status = Common::Decoder::Instance()->decodeInstruction(
        inst, operands.data(), reinterpret_cast<const void*>(rip), 15);
    ASSERT_MSG(ZYAN_SUCCESS(status) && inst.mnemonic == ZYDIS_MNEMONIC_MOV &&
                   operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                   operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY,
               "SRT walker fault at an instruction that is not a load");
    auto& gregs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    switch (operands[0].reg.value) {
    case ZYDIS_REGISTER_RDI:
        // Makes the load appear to have read zero. For an Enter, the reads inside that table then
        // start from address zero.
        gregs[REG_RDI] = 0;
        break;
    case ZYDIS_REGISTER_R10D:
        // Clears all 64 bits, as a 32-bit load also clears the upper half.
        gregs[REG_R10] = 0;
        break;
    default:
        UNREACHABLE_MSG("Unsupported register for SRT walker patch");
    }
    // Execution resumes after the load; returning with the old address would fault again.
    gregs[REG_RIP] = static_cast<greg_t>(rip + inst.length);

    WalkerRecord& record = *extent->record;
    const u64 offset = rip - reinterpret_cast<u64>(extent->start);
    // Offset 67 sets bit 3 of word 1. Repeated faults of one load set the same bit, so they need
    // no special handling.
    record.faulted[offset / 64].fetch_or(1ull << (offset % 64), std::memory_order_relaxed);
    // The atomic increment gives each fault its own slot, even when several threads fault at once.
    const u32 slot = record.num_logged.fetch_add(1, std::memory_order_relaxed);
    if (slot < MAX_LOGGED_FAULTS) {
        record.fault_log[slot * 2].store(rip, std::memory_order_relaxed);
        record.fault_log[slot * 2 + 1].store(reinterpret_cast<u64>(fault_address),
                                             std::memory_order_relaxed);
    }
    record.repair_pending.store(true, std::memory_order_release);
    return true;
}

// Writes a disassembly of the code at entry. The size must be that of the walker, since the loop
// reads that many bytes from there.
void DumpSrtProgram(const Info& info, const u8* entry, u64 size) {
    static const bool dump =
        EmulatorSettingsImpl::Flag("VELMORA_DUMP_SHADERS", false);
    if (!dump || !entry) {
        return;
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto name =
        fmt::format("{}_{:#018x}.srtprogram.txt",
                    StageName(info.stage), info.pgm_hash);
    const Common::FS::IOFile file{folder / name, Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::TextFile};
    auto* decoder = Common::Decoder::Instance();
    u64 offset = 0;
    while (offset < size) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
        const u64 address = reinterpret_cast<u64>(entry) + offset;
        // Never decodes beyond the end of the code, and the first undecodable byte ends the
        // listing, as the next instruction's start is then unknown.
        if (!ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands.data(), entry + offset,
                                                     std::min<u64>(15, size - offset)))) {
            break;
        }
        const std::string line = decoder->disassembleInst(inst, operands.data(), address) + "\n";
        file.WriteSpan(std::span<const char>{line.data(), line.size()});
        offset += inst.length;
    }
}

} // namespace Shader
