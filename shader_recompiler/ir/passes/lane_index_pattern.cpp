/*
 * Pattern helpers for the resource passes: one picks a word out of a buffer address, the other
 * matches one half of a masked bit count over a ballot.
 */
#include "shader_recompiler/ir/passes/resource_passes.h"

namespace Shader::IR {

// Argument 1 must be the three-word composite itself; an immediate or the result of another opcode
// asserts.
Value GetBufferAddressComponent(const Inst& inst, u32 index) {
    const Inst* address = inst.Arg(1).InstOrNull();
    ASSERT_MSG(address && address->GetOpcode() == Opcode::CompositeConstructU32x3,
               "Buffer address is not a composite of three words");
    return address->Arg(index);
}

} // namespace Shader::IR

namespace Shader::Optimization {

std::optional<IR::Value> IsMbcntWithExec(const IR::Value& value, bool high, const IR::Value& exec) {
    const IR::Inst* count = value.InstOrNull();
    if (!count || count->GetOpcode() != IR::Opcode::MaskedBitCount32 ||
        !count->Arg(2).IsImmediate() || count->Arg(2).U1() != high) {
        return std::nullopt;
    }
    // The mask word has to fit the half being counted: element 0 of the unpacked ballot for low,
    // element 1 for high.
    const IR::Inst* extract = count->Arg(0).InstOrNull();
    if (!extract || extract->GetOpcode() != IR::Opcode::CompositeExtractU32x2 ||
        !extract->Arg(1).IsImmediate() || extract->Arg(1).U32() != (high ? 1u : 0u)) {
        return std::nullopt;
    }
    const IR::Inst* unpack = extract->Arg(0).InstOrNull();
    if (!unpack || unpack->GetOpcode() != IR::Opcode::UnpackUint2x32) {
        return std::nullopt;
    }
    const IR::Inst* ballot = unpack->Arg(0).InstOrNull();
    if (!ballot || ballot->GetOpcode() != IR::Opcode::Ballot) {
        return std::nullopt;
    }
    if (!high && ballot->Arg(0) != exec) {
        return std::nullopt;
    }
    // Argument 1 is the value the count is added to, so a caller can continue matching from there.
    return count->Arg(1);
}

} // namespace Shader::Optimization
