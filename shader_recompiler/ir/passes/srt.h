#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

// A resource-table walker as data: the machine code is always generated from this, both when a
// shader is translated and when a stored walker is loaded, so no stored code is ever executed.
struct SrtWalkerProgram {
    enum class ExprKind : u8 {
        Imm = 0,  // value
        Flat = 1, // flat-buffer dword `value` (slots 0-15 are the user data)
        Op = 2,   // `op` over `args`, each an earlier expression
    };
    enum class ExprOp : u8 {
        IAdd,
        ISub,
        IMul,
        ShiftLeft,
        ShiftRight,
        And,
        Or,
        Xor,
        BitFieldUExtract,
        Not,
        UMin,
        UMax,
    };
    struct Expr {
        ExprKind kind{};
        ExprOp op{};
        u32 value{};
        std::array<u32, 3> args{};
    };
    enum class StepKind : u8 {
        Enter = 0, // descend into the table at the 64-bit pointer at dword `expr` of this one
        Copy = 1,  // copy dword `expr` of this table into `slot`
        Leave = 2, // back to the enclosing table
    };
    struct Step {
        StepKind kind{};
        u16 slot{};
        u32 expr{};
    };

    static constexpr u32 MAX_EXPR_DEPTH = 32;
    static constexpr u32 MAX_TABLE_DEPTH = 32;

    std::vector<Expr> exprs;
    std::vector<Step> steps;
    u32 num_dwords{NUM_USER_DATA_REGS};

    static u32 NumArgs(ExprOp op);

    std::vector<u8> Serialize() const;
    // Refuses anything malformed: bad kinds, forward or missing references, slots outside the
    // flat buffer, unbalanced or too deep tables and expressions.
    static bool Deserialize(std::span<const u8> bytes, SrtWalkerProgram& out);
    bool Validate() const;
};

// Generates a walker's code into the process-wide walker buffer and returns its entry; null
// when the program is malformed or the buffer has no room left.
const u8* InstallSrtWalker(const SrtWalkerProgram& program);

// Installs a stored walker (its serialized program) and returns its entry, or null.
const u8* RegisterWalkerCode(const u8* code, size_t length);

// Facts about an installed walker; zero / false for anything that is not one.
u64 WalkerCodeSize(const u8* entry);
u32 WalkerFlatDwords(const u8* entry);
bool WalkerStoredForm(const u8* entry, std::vector<u8>& out);

// Runs a walker: an installed one in its newest repaired form, anything else as it stands.
void RunSrtWalker(PersistentSrtInfo::Walker walker, const u32* user_data, u32* flat_buf);

// Access-fault handler for guest reads inside walkers.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

// Writes the walker's disassembly next to the other shader dumps.
void DumpSrtProgram(const Info& info, const u8* entry, u64 size);

} // namespace Shader
