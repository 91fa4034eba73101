/*
 * Emits phi nodes and value forwarding, and stops on register accesses that should no longer exist
 * at this point. EmitPhi creates nodes whose operands are supplied later, while the forwarding
 * emitters reuse an id that must already be defined.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {

namespace {
// Maps an IR type to the SPIR-V type id of the phi. A type outside these cases, such as a float
// vector, stops the translation.
Id PhiType(EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
        return ctx.bool_id;
    case IR::Type::U32:
        return ctx.u32_ids[1];
    case IR::Type::U64:
        return ctx.u64_id;
    case IR::Type::F32:
        return ctx.f32_ids[1];
    case IR::Type::U32x2:
        return ctx.u32_ids[2];
    case IR::Type::U32x3:
        return ctx.u32_ids[3];
    case IR::Type::U32x4:
        return ctx.u32_ids[4];
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

// Emits no instruction: the result is the id of the value itself. An empty id means the value has
// not been defined yet, and that stops here.
Id Forwarded(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}
} // Anonymous namespace

// Passes the predecessor blocks but not the operands, because in a loop an operand may be defined
// after the phi. The blocks keep the argument order, so operand i belongs to block i when the node
// is completed.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const size_t num_args = inst->NumArgs();
    boost::container::small_vector<Id, 8> blocks;
    for (size_t i = 0; i < num_args; ++i) {
        blocks.push_back(Id{inst->PhiBlock(i)->Definition()});
    }
    return ctx.DeferredOpPhi(PhiType(ctx, inst->Type()),
                             std::span<const Id>(blocks.data(), blocks.size()));
}

// Nothing to emit, and no result id either.
void EmitVoid(EmitContext&) {}

Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    return Forwarded(ctx, value);
}

Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    return Forwarded(ctx, value);
}

// Register accesses are replaced by SSA values before the program reaches the backend.
#define UNREACHABLE_GET(name)                                                                  \
    Id Emit##name(EmitContext&) {                                                              \
        UNREACHABLE_MSG("Unreachable instruction");                                            \
    }
// Same as the getter form but returning void, since a register write has no result.
#define UNREACHABLE_SET(name)                                                                  \
    void Emit##name(EmitContext&) {                                                            \
        UNREACHABLE_MSG("Unreachable instruction");                                            \
    }
// These definitions take just the context, so no operand of the register access is examined before
// stopping.
UNREACHABLE_GET(GetScc)
UNREACHABLE_GET(GetExec)
UNREACHABLE_GET(GetVcc)
UNREACHABLE_GET(GetVccLo)
UNREACHABLE_GET(GetVccHi)
UNREACHABLE_GET(GetM0)
UNREACHABLE_SET(SetScc)
UNREACHABLE_SET(SetExec)
UNREACHABLE_SET(SetVcc)
UNREACHABLE_SET(SetVccLo)
UNREACHABLE_SET(SetVccHi)
UNREACHABLE_SET(SetM0)
UNREACHABLE_GET(GetScalarRegister)
UNREACHABLE_SET(SetScalarRegister)
UNREACHABLE_GET(GetVectorRegister)
UNREACHABLE_SET(SetVectorRegister)
UNREACHABLE_GET(GetVirtualRegister)
UNREACHABLE_SET(SetVirtualRegister)
UNREACHABLE_GET(GetGotoVariable)
UNREACHABLE_SET(SetGotoVariable)
#undef UNREACHABLE_GET
#undef UNREACHABLE_SET

} // namespace Shader::Backend::SPIRV
