/*
 * Routes an IR instruction to the emitter named after its opcode. FuncTraits exposes the emitter's
 * parameter list at compile time, Arg converts each IR operand to the type of its parameter, and
 * Invoke makes the call and records the returned id in the instruction. The emitter's signature
 * thus decides how the operands are read, and must agree with them in order and number.
 */
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_dispatch.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {

namespace {

template <typename Func>
struct FuncTraits;

template <typename R, typename... Args>
struct FuncTraits<R (*)(Args...)> {
    using ReturnType = R;
    using ArgTypes = std::tuple<Args...>;
    // Counts the context and, where present, the instruction pointer as well as the IR operands.
    static constexpr size_t NumArgs = sizeof...(Args);
};

// An IR value parameter receives a copy kept alive for the call.
template <typename ArgType>
std::decay_t<ArgType> Arg(EmitContext& ctx, const IR::Value& arg) {
    if constexpr (std::is_same_v<ArgType, Id>) {
        // Only this case yields a run-time value of the shader. The numeric and enum cases below
        // read an immediate, so the operand must be a constant in the IR.
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<ArgType, const IR::Value&>) {
        return arg;
    } else if constexpr (std::is_same_v<ArgType, u32>) {
        return arg.Raw32();
    } else if constexpr (std::is_same_v<ArgType, bool>) {
        return arg.U1();
    } else if constexpr (std::is_same_v<ArgType, IR::Attribute>) {
        return arg.Attribute();
    } else if constexpr (std::is_same_v<ArgType, IR::Patch>) {
        return arg.Patch();
    } else if constexpr (std::is_same_v<ArgType, IR::ScalarReg>) {
        return arg.ScalarReg();
    } else {
        // The condition depends on ArgType so that it fails only when this branch is instantiated;
        // a plain false could be rejected for every type.
        static_assert(!sizeof(ArgType), "Unsupported emitter parameter type");
    }
}

// Converts the IR arguments in index order (a braced list fixes the evaluation order, which fixes
// the order in which constants are declared) and calls the emitter.
template <auto func, size_t lead, size_t... I>
void Invoke(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    using Traits = FuncTraits<decltype(func)>;
    using Params = typename Traits::ArgTypes;
    using Converted = std::tuple<std::decay_t<std::tuple_element_t<I + lead, Params>>...>;
    // IR operand 0 belongs to parameter number lead, since the leading parameters are not
    // operands.
    Converted args{Arg<std::tuple_element_t<I + lead, Params>>(ctx, inst->Arg(I))...};
    const auto call = [&](auto&&... converted) {
        if constexpr (lead == 2) {
            return func(ctx, inst, std::forward<decltype(converted)>(converted)...);
        } else {
            return func(ctx, std::forward<decltype(converted)>(converted)...);
        }
    };
    // Emitters returning void produce no result, so their instruction gets no definition.
    if constexpr (std::is_same_v<typename Traits::ReturnType, Id>) {
        inst->SetDefinition(std::apply(call, std::move(args)).value);
    } else {
        std::apply(call, std::move(args));
    }
}

template <auto func>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    using Traits = FuncTraits<decltype(func)>;
    static_assert(Traits::NumArgs >= 1, "An emitter takes the context first");
    // Handled apart because a context-only emitter, such as EmitUndefU1, has no second parameter
    // type to look at.
    if constexpr (Traits::NumArgs == 1) {
        Invoke<func, 1>(ctx, inst, std::make_index_sequence<0>{});
    } else {
        using Second = std::tuple_element_t<1, typename Traits::ArgTypes>;
        constexpr bool takes_inst = std::is_same_v<Second, IR::Inst*>;
        // For EmitLoadBufferU32 the second parameter is the instruction, so lead is 2 and 4 - 2 =
        // 2 operands remain: the handle, read as an immediate, and the address, read as an id.
        constexpr size_t lead = takes_inst ? 2 : 1;
        Invoke<func, lead>(ctx, inst, std::make_index_sequence<Traits::NumArgs - lead>{});
    }
}

} // Anonymous namespace

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    // Every opcode of the table has a case: an opcode without an emitter does not compile.
    switch (inst->GetOpcode()) {
#define OPCODE(name, ...)                                                                      \
    case IR::Opcode::name:                                                                     \
        return Invoke<&Emit##name>(ctx, inst);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    // Reached only by an opcode value outside the table, since each generated case returns.
    UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(inst->GetOpcode()));
}

} // namespace Shader::Backend::SPIRV
