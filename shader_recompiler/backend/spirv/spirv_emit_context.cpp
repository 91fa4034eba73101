/*
 * Sets up the state that one program's SPIR-V emission starts from: the memory model, the scalar
 * and vector types, common constants, the push-constant block and helpers for the stage interface.
 * The constructor runs the steps in a fixed order, because later ones use ids that earlier ones
 * stored in the context, the types above all. Def turns IR values into ids, while DefineVariable
 * and its two wrappers create global variables, collect them in interfaces and note the locations
 * taken. The flags in info and the runtime info decide what is declared, and an id whose
 * declaration was skipped stays null.
 */
#include <bit>
#include <cstddef>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/small_float_functions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/push_data.h"

namespace Shader::Backend::SPIRV {

namespace {

// The type list, the names and the offsets of the push block all have this many entries, in the
// same order; adding a member means extending all three.
constexpr u32 NumPushMembers = 13;

} // Anonymous namespace

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& binding_)
    : ModuleBuilder(profile_.supported_spirv), info{info_}, runtime_info{runtime_info_},
      profile{profile_}, binding{binding_}, stage{info_.stage}, l_stage{info_.l_stage} {
    // SPIR-V allows PhysicalStorageBuffer pointers, such as physical_pointer_u32, only under the
    // PhysicalStorageBuffer64 addressing model, so the model is chosen from the same flags that
    // call for raw addresses.
    const bool physical = info.uses_dma || VertexMotionVectors();
    SetMemoryModel(physical ? spv::AddressingModel::PhysicalStorageBuffer64
                            : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    // Has to run before the steps below, which build their variables from f32_ids, u32_ids and the
    // constants made here.
    DefineArithmeticTypes();
    DefinePushDataBlock();
    DefineInputs();
    // Has to follow DefineInputs: for a fragment shader it tests input_locations, which is
    // complete only once the interpolants are declared.
    DefineOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// Asked once for the memory model and again in DefineOutputs, so the inputs, positions_address
// included, must not change between the two. A vertex program running on another hardware stage,
// such as Local, gives false, as does a zero address.
bool EmitContext::VertexMotionVectors() const {
    return l_stage == SwStage::Vertex && stage == HwStage::Vertex &&
           runtime_info.vs_info.motion_vectors && MotionVectors::positions_address != 0;
}

// A passthrough hull shader hands its input control points on, so the input count is the output
// count too. DefineOutputs sizes the per-control-point output array with it.
u32 EmitContext::HullOutputVertices() const {
    const auto& hs = runtime_info.hs_info;
    return hs.IsPassthrough() ? hs.num_input_cps : hs.num_output_cps;
}

// An empty value gives a null id, which callers can test for. For an instruction the stored
// definition is returned as it is. Immediates become constants of the matching type; an F64
// immediate needs uses_fp64 set, since f64_ids is null otherwise, and a type without a case ends
// in the unreachable branch.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        if (value.IsEmpty()) {
            return Id{};
        }
        return Id{value.Inst()->Definition()};
    }
    switch (value.Type()) {
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
        return ConstU32(value.U32());
    case IR::Type::U64:
        return Constant(u64_id, value.U64());
    case IR::Type::F32:
        return ConstF32(value.F32());
    case IR::Type::F64:
        return Constant(f64_ids[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

// Wraps the type in a pointer of the given storage class, creates the variable and optionally
// marks it as a built-in. Both DefineInput and DefineOutput go through here.
Id EmitContext::DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                               spv::StorageClass storage, std::optional<Id> initializer) {
    const Id pointer_type = TypePointer(storage, type);
    const Id id = AddGlobalVariable(pointer_type, storage, initializer);
    if (builtin) {
        Decorate(id, spv::Decoration::BuiltIn, *builtin);
    }
    // The push-constant block is collected as well as inputs and outputs: from SPIR-V 1.4 on, an
    // entry point lists all the global variables it uses, not just its inputs and outputs.
    interfaces.push_back(id);
    return id;
}

Id EmitContext::DefineInput(Id type, std::optional<u32> location,
                            std::optional<spv::BuiltIn> builtin) {
    const Id id = DefineVariable(type, builtin, spv::StorageClass::Input);
    if (location) {
        Decorate(id, spv::Decoration::Location, *location);
        // Marks the location as taken, so 30 sets bit 30. Locations from 64 up are left out, since
        // shifting by the word size or more is undefined. An array marks just its first location.
        input_locations |= *location < 64 ? u64{1} << *location : 0;
    }
    return id;
}

Id EmitContext::DefineOutput(Id type, std::optional<u32> location,
                             std::optional<spv::BuiltIn> builtin) {
    const Id id = DefineVariable(type, builtin, spv::StorageClass::Output);
    if (location) {
        Decorate(id, spv::Decoration::Location, *location);
        // Works like the input mask. An output that gets its location by a separate Decorate, as
        // the colour outputs do, is not recorded here.
        output_locations |= *location < 64 ? u64{1} << *location : 0;
    }
    return id;
}

void EmitContext::DefineArithmeticTypes() {
    void_id = TypeVoid();
    Name(void_id, "void_id");
    bool_id = TypeBool();
    Name(bool_id, "bool_id");
    u8_id = TypeInt(8, 0);
    Name(u8_id, "u8_id");
    i8_id = TypeInt(8, 1);
    Name(i8_id, "i8_id");
    u16_id = TypeInt(16, 0);
    Name(u16_id, "u16_id");
    i16_id = TypeInt(16, 1);
    Name(i16_id, "i16_id");
    // A 16-bit or 64-bit float type requires its own capability in SPIR-V, so these are declared
    // only for programs that use them; otherwise their ids stay null, vectors included.
    if (info.uses_fp16) {
        f16_ids[1] = TypeFloat(16);
        Name(f16_ids[1], "f16_id");
    }
    if (info.uses_fp64) {
        f64_ids[1] = TypeFloat(64);
        Name(f64_ids[1], "f64_id");
    }
    f32_ids[1] = TypeFloat(32);
    Name(f32_ids[1], "f32_id");
    i32_ids[1] = TypeInt(32, 1);
    Name(i32_ids[1], "i32_id");
    u32_ids[1] = TypeInt(32, 0);
    Name(u32_ids[1], "u32_id");
    u64_id = TypeInt(64, 0);
    Name(u64_id, "u64_id");
    bool_ids[1] = bool_id;

    // Fills entries 2 to 4, the vector forms, from the scalar in entry 1, which therefore has to
    // be set first.
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            f16_ids[n] = TypeVector(f16_ids[1], n);
            Name(f16_ids[n], fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            f64_ids[n] = TypeVector(f64_ids[1], n);
            Name(f64_ids[n], fmt::format("f64vec{}_id", n));
        }
        f32_ids[n] = TypeVector(f32_ids[1], n);
        Name(f32_ids[n], fmt::format("f32vec{}_id", n));
        i32_ids[n] = TypeVector(i32_ids[1], n);
        Name(i32_ids[n], fmt::format("i32vec{}_id", n));
        u32_ids[n] = TypeVector(u32_ids[1], n);
        Name(u32_ids[n], fmt::format("u32vec{}_id", n));
        bool_ids[n] = TypeVector(bool_id, n);
        Name(bool_ids[n], fmt::format("bvec{}_id", n));
    }

    true_value = ConstantTrue(bool_id);
    false_value = ConstantFalse(bool_id);
    u8_one_value = Constant(u8_id, 1u);
    u8_zero_value = Constant(u8_id, 0u);
    u16_zero_value = Constant(u16_id, 0u);
    u32_one_value = ConstU32(1u);
    u32_zero_value = ConstU32(0u);
    f32_zero_value = ConstF32(0.0f);
    u64_one_value = Constant(u64_id, u64{1});
    u64_zero_value = Constant(u64_id, u64{0});
    // The bit pattern fixes the exact nearest float, 6.2831855, without depending on how a decimal
    // literal is rounded.
    two_pi_value = ConstF32(std::bit_cast<f32>(0x40C90FDBu));

    input_f32 = TypePointer(spv::StorageClass::Input, f32_ids[1]);
    Name(input_f32, "input_f32");
    input_u32 = TypePointer(spv::StorageClass::Input, u32_ids[1]);
    Name(input_u32, "input_u32");
    input_s32 = TypePointer(spv::StorageClass::Input, i32_ids[1]);
    Name(input_s32, "input_s32");
    output_f32 = TypePointer(spv::StorageClass::Output, f32_ids[1]);
    Name(output_f32, "output_f32");
    output_u32 = TypePointer(spv::StorageClass::Output, u32_ids[1]);
    Name(output_u32, "output_u32");
    output_s32 = TypePointer(spv::StorageClass::Output, i32_ids[1]);
    Name(output_s32, "output_s32");

    // SPIR-V's extended multiplies return a struct of two equal members, low and high word, and
    // FrexpStruct returns the significand with an integer exponent; these are those shapes.
    full_result_i32x2 = TypeStruct(i32_ids[1], i32_ids[1]);
    Name(full_result_i32x2, "full_result_i32x2");
    full_result_u32x2 = TypeStruct(u32_ids[1], u32_ids[1]);
    Name(full_result_u32x2, "full_result_u32x2");
    frexp_result_f32 = TypeStruct(f32_ids[1], i32_ids[1]);
    Name(frexp_result_f32, "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = TypeStruct(f64_ids[1], i32_ids[1]);
        Name(frexp_result_f64, "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_pointer_u32 = TypePointer(spv::StorageClass::PhysicalStorageBuffer, u32_ids[1]);
    }
}

void EmitContext::DefinePushDataBlock() {
    const Id u32vec4 = u32_ids[4];
    // Four floats, then 16 user-data words as four vectors, ten offset words as two vectors and a
    // pair, and two single words.
    const Id block_type = TypeStruct(f32_ids[1], f32_ids[1], f32_ids[1], f32_ids[1], u32vec4,
                                     u32vec4, u32vec4, u32vec4, u32vec4, u32vec4, u32_ids[2],
                                     u32_ids[1], u32_ids[1]);
    Decorate(block_type, spv::Decoration::Block);
    Name(block_type, "AuxData");
    static constexpr std::array<std::string_view, NumPushMembers> names{
        "xoffset",      "yoffset",      "xscale",       "yscale",       "ud_regs0",
        "ud_regs1",     "ud_regs2",     "ud_regs3",     "buf_offsets0", "buf_offsets1",
        "buf_offsets2", "motion_param", "scene_size"};
    // Byte offsets of the members. ud_regs takes 16 to 79 and buf_offsets 80 to 119, and the last
    // word ends at 128, the push-constant size that Vulkan guarantees on any device.
    static constexpr std::array<u32, NumPushMembers> offsets{0,  4,  8,  12,  16,  32, 48,
                                                             64, 80, 96, 112, 120, 124};
    // The host fills PushData as a plain struct, so a changed field order or size there has to
    // fail the build instead of shifting what the shader reads.
    static_assert(offsets[4] == offsetof(PushData, ud_regs) &&
                  offsets[8] == offsetof(PushData, buf_offsets) &&
                  offsets[11] == offsetof(PushData, motion_param) &&
                  offsets[12] == offsetof(PushData, scene_size));
    for (u32 i = 0; i < NumPushMembers; ++i) {
        MemberName(block_type, i, names[i]);
        MemberDecorate(block_type, i, spv::Decoration::Offset, offsets[i]);
    }
    push_data_block = DefineVariable(block_type, std::nullopt, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
}

// Has to split the formats exactly as GetAttributeInfo does, or a variable's type and the
// component type recorded for it would disagree.
const VectorIds& EmitContext::GetAttributeType(AmdGpu::NumberFormat fmt) const {
    switch (fmt) {
    case AmdGpu::NumberFormat::Uint:
        return u32_ids;
    case AmdGpu::NumberFormat::Sint:
        return i32_ids;
    default:
        return f32_ids;
    }
}

// Describes a variable that already exists. pointer_type points to a single component, which is
// what an access chain into the vector yields, so it depends on the direction as well as on the
// scalar type.
SpirvAttribute EmitContext::GetAttributeInfo(AmdGpu::NumberFormat fmt, Id id, u32 num_components,
                                             bool output, bool loaded, bool array) {
    SpirvAttribute attr{};
    // Entries 1 and 2 are used only for per-vertex parameters, which DefineAmdPerVertexAttribs
    // fills in later.
    attr.id = {id, Id{}, Id{}};
    attr.num_components = num_components;
    attr.is_loaded = loaded;
    attr.is_array = array;
    switch (fmt) {
    case AmdGpu::NumberFormat::Uint:
        attr.pointer_type = output ? output_u32 : input_u32;
        attr.component_type = u32_ids[1];
        attr.is_integer = true;
        break;
    case AmdGpu::NumberFormat::Sint:
        attr.pointer_type = output ? output_s32 : input_s32;
        attr.component_type = i32_ids[1];
        attr.is_integer = true;
        break;
    default:
        attr.pointer_type = output ? output_f32 : input_f32;
        attr.component_type = f32_ids[1];
        attr.is_integer = false;
        break;
    }
    return attr;
}

// The interface is declared from these two tests, so an attribute whose entry is zero may have no
// variable and a null id.
bool EmitContext::Loads(IR::Attribute attribute) const {
    return info.loads[static_cast<size_t>(attribute)] != 0;
}

bool EmitContext::Stores(IR::Attribute attribute) const {
    return info.stores[static_cast<size_t>(attribute)] != 0;
}

} // namespace Shader::Backend::SPIRV
