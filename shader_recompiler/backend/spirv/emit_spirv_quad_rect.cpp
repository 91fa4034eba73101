/*
 * Builds small complete SPIR-V modules by hand, without going through the IR: a fragment shader
 * that tests clip distances, and the tessellation control and evaluation stages for rectangle and
 * quad lists. Both emitter classes own a ModuleBuilder, create the shared types and constants in
 * their constructor, and return the assembled words from an Emit method. The control stages put
 * four points into the order that the evaluation stage expects, index = 2 * v + u, so a change to
 * one side must be matched on the other. Varyings are linked between stages by the param_index
 * location taken from the fragment info.
 */
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/backend/spirv/module_builder.h"

namespace Shader::Backend::SPIRV {

namespace {

// Relies on ClipDist0 to ClipDist7 being consecutive enumerators, because it is a plain range
// check on the underlying value with both ends included.
bool IsClipDistance(Output output) {
    const u8 value = static_cast<u8>(output);
    return value >= static_cast<u8>(Output::ClipDist0) && value <= static_cast<u8>(Output::ClipDist7);
}

// Collects the clip distance exports in the constructor and turns each into a test in Emit. The
// map itself is not kept, so everything Emit needs from it must be copied into clip_components.
class DiscardShaderEmitter {
public:
    explicit DiscardShaderEmitter(const std::array<OutputMap, 3>& map) : module{0x00010500} {
        void_id = module.TypeVoid();
        bool_id = module.TypeBool();
        f32_id = module.TypeFloat(32);
        vec4_id = module.TypeVector(f32_id, 4);
        zero = module.Constant(f32_id, 0.0f);
        // Walks three export rows of four components and remembers where a clip distance was
        // exported. For example, ClipDist1 in row 1, component 2 is stored as {1, 2, value of
        // ClipDist1}.
        for (u8 row = 0; row < 3; ++row) {
            for (u8 comp = 0; comp < 4; ++comp) {
                if (IsClipDistance(map[row][comp])) {
                    clip_components.push_back({row, comp, static_cast<u8>(map[row][comp])});
                }
            }
        }
    }

    // Writes a main function that is one chain of blocks: each test ends in a merge block, and the
    // next test continues inside that block. With no clip distances the result is a valid shader
    // whose main just returns.
    std::vector<u32> Emit() {
        bool rows[3]{};
        for (const auto& clip : clip_components) {
            rows[clip.row] = true;
        }
        // Counts rows, not distances: eight distances spread over two rows pass, while three
        // distances in three different rows stop here.
        ASSERT_MSG(!(rows[0] && rows[1] && rows[2]), "more than 2 clip planes locations");
        module.AddCapability(spv::Capability::Shader);
        module.AddExtension("SPV_EXT_demote_to_helper_invocation");
        module.AddCapability(spv::Capability::DemoteToHelperInvocation);
        module.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        const Id main = module.OpFunction(void_id, spv::FunctionControlMask::MaskNone,
                                          module.TypeFunction(void_id));
        // The vertex stage writes its emulated clip distances as one vector at location 0,
        // distance k in component k, whatever export row the guest used.
        Id input{};
        if (!clip_components.empty()) {
            input = module.AddGlobalVariable(module.TypePointer(spv::StorageClass::Input, vec4_id),
                                             spv::StorageClass::Input);
            module.Decorate(input, spv::Decoration::Location, 0);
            module.Name(input, fmt::format("ccdist{}_in", 0));
        }
        // The entry point must list the input variable it uses, so this list is built after the
        // variable exists. An Id that was never assigned tests false and is left out.
        std::vector<Id> interfaces;
        if (input) {
            interfaces.push_back(input);
        }
        module.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", interfaces);
        // Vulkan requires this origin mode on fragment entry points.
        module.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        module.AddLabel();
        if (input) {
            // Loaded once in the first block, which dominates the later blocks, so every test
            // below can use the same value.
            const Id distances = module.OpLoad(vec4_id, input);
            module.Name(distances, fmt::format("ccdist{}", 0));
            for (const auto& clip : clip_components) {
                // The component follows from which distance it is, not from the row and component
                // of the export: ClipDist2 found in row 1, component 0 reads component 2.
                const u32 index = clip.value - static_cast<u8>(Output::ClipDist0);
                if (index >= 4) {
                    continue; // the emulated varying carries four distances
                }
                const Id plane = module.OpCompositeExtract(f32_id, distances, index);
                // The debug name does use the export slot, so row 1, component 2 is called plane6
                // whichever distance it holds.
                module.Name(plane, fmt::format("plane{}", 4 * clip.row + clip.comp));
                // The comparison is ordered and strict: a distance of exactly zero keeps the
                // fragment, and so does NaN, since an ordered compare with NaN is false.
                const Id negative = module.OpFOrdLessThan(bool_id, plane, zero);
                const Id demote = module.OpLabel();
                const Id merge = module.OpLabel();
                // SPIR-V wants the merge instruction directly before the conditional branch, so
                // nothing may be emitted between these two.
                module.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
                module.OpBranchConditional(negative, demote, merge);
                module.AddLabel(demote);
                module.OpDemoteToHelperInvocation();
                // Demoting does not terminate a block, unlike OpKill, so the branch to the merge
                // block is required.
                module.OpBranch(merge);
                module.AddLabel(merge);
            }
        }
        module.OpReturn();
        module.OpFunctionEnd();
        return module.Assemble();
    }

private:
    // One exported clip distance: its place in the output map, and the raw Output value from which
    // the distance number is computed.
    struct Clip {
        u8 row;
        u8 comp;
        u8 value;
    };

    ModuleBuilder module;
    Id void_id, bool_id, f32_id, vec4_id, zero;
    std::vector<Clip> clip_components;
};

// Emits one tessellation stage per object. The Emit methods fill attributes and interfaces through
// DefineEntry and nothing clears them, so a second Emit call on the same object would mix the
// variables of two modules.
class QuadRectListEmitter {
public:
    explicit QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info_)
        : module{0x00010500}, fs_info{fs_info_} {
        module.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        void_id = module.TypeVoid();
        bool_id = module.TypeBool();
        f32_id = module.TypeFloat(32);
        u32_id = module.TypeInt(32, 0);
        int_id = module.TypeInt(32, 1);
        bvec2_id = module.TypeVector(bool_id, 2);
        vec2_id = module.TypeVector(f32_id, 2);
        vec3_id = module.TypeVector(f32_id, 3);
        vec4_id = module.TypeVector(f32_id, 4);
        float_one = module.Constant(f32_id, 1.0f);
        float_min_one = module.Constant(f32_id, -1.0f);
        const Id one_array = module.TypeArray(f32_id, module.Constant(u32_id, 1u));
        // Member order matters: position is member 0, and the access chains in the position
        // helpers and in EmitPassthroughTES pass the literal index 0 to reach it.
        gl_per_vertex = module.TypeStruct(vec4_id, f32_id, one_array, one_array);
        module.Decorate(gl_per_vertex, spv::Decoration::Block);
        module.MemberDecorate(gl_per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        module.MemberDecorate(gl_per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        module.MemberDecorate(gl_per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        module.MemberDecorate(gl_per_vertex, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
    }

    // Completes a rectangle from three points. The point that shares x with one neighbour and y
    // with the other is the right-angle corner; the fourth point is the sum of the other two minus
    // that corner. For (0,0), (4,0), (0,2) the corner is point 0 and the fourth point is (4,2).
    // Output 0 becomes the corner, outputs 1 and 2 its neighbours, and output 3 the computed
    // point.
    std::vector<u32> EmitRectListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        StoreTessLevels();
        const Id p0 = InputPosition(Int(0));
        const Id p1 = InputPosition(Int(1));
        const Id p2 = InputPosition(Int(2));
        const auto xy = [&](Id p) { return module.OpVectorShuffle(vec2_id, p, p, 0u, 1u); };
        // Gives a pair of flags, same x and same y. The match is exact, without tolerance, and is
        // made on the xy values before any division by w.
        const auto equal = [&](Id a, Id b) { return module.OpFOrdEqual(bvec2_id, xy(a), xy(b)); };
        const Id e01 = equal(p0, p1);
        const Id e12 = equal(p1, p2);
        const Id e20 = equal(p2, p0);
        const auto x = [&](Id v) { return module.OpCompositeExtract(bool_id, v, 0u); };
        const auto y = [&](Id v) { return module.OpCompositeExtract(bool_id, v, 1u); };
        // True for the point shared by edges a and b if one edge is vertical and the other
        // horizontal. In the example above e01 is (false, true) and e20 is (true, false), so k0
        // holds.
        const auto corner = [&](Id a, Id b) {
            return module.OpLogicalOr(bool_id, module.OpLogicalAnd(bool_id, x(a), y(b)),
                                      module.OpLogicalAnd(bool_id, y(a), x(b)));
        };
        const Id k0 = corner(e01, e20);
        const Id k1 = corner(e12, e01);
        const Id k2 = corner(e20, e12);
        // The corner is subtracted and the others added. With point 0 as corner the weights are
        // -1, 1, 1, which sum to one, so a w or varying equal at all three points is unchanged at
        // the fourth.
        const auto weight = [&](Id k) { return module.OpSelect(f32_id, k, float_min_one, float_one); };
        const Id w0 = weight(k0);
        const Id w1 = weight(k1);
        const Id w2 = weight(k2);
        // Index of the corner point; 0 is also the result when neither k1 nor k2 holds.
        const Id c = module.OpSelect(int_id, k1, Int(1), module.OpSelect(int_id, k2, Int(2), Int(0)));
        const Id id = module.OpLoad(int_id, invocation_id);
        const Id last = module.OpIEqual(bool_id, id, Int(3));
        // Rotates the inputs so that the corner comes first: with c = 1, invocations 0, 1, 2 read
        // points 1, 2, 0. Invocation 3 gets c again, which keeps its unused load within the three
        // points.
        const Id src = module.OpSMod(int_id, module.OpIAdd(int_id, c, id), Int(3));
        const auto fourth = [&](Id type, Id a0, Id a1, Id a2) {
            return module.OpFAdd(type, module.OpVectorTimesScalar(type, a0, w0),
                                 module.OpFAdd(type, module.OpVectorTimesScalar(type, a1, w1),
                                               module.OpVectorTimesScalar(type, a2, w2)));
        };
        // Both values are computed in every invocation and one is picked. The condition is a
        // single bool for a whole vector, which SPIR-V accepts from 1.4 on.
        const Id position =
            module.OpSelect(vec4_id, last, fourth(vec4_id, p0, p1, p2), InputPosition(src));
        StoreOutputPosition(id, position);
        for (const Attribute& attr : attributes) {
            // Varyings use the same weights and rotation as the position; otherwise they would
            // land on the wrong corners.
            const Id a0 = LoadAttribute(attr, Int(0));
            const Id a1 = LoadAttribute(attr, Int(1));
            const Id a2 = LoadAttribute(attr, Int(2));
            const Id value = module.OpSelect(vec4_id, last, fourth(vec4_id, a0, a1, a2),
                                             LoadAttribute(attr, src));
            StoreAttribute(attr, id, value);
        }
        module.OpReturn();
        module.OpFunctionEnd();
        return module.Assemble();
    }

    // Reorders a quad whose points run around its outline into the row order of the evaluation
    // stage. Outputs 0 to 3 take inputs 1, 2, 0, 3, so the rows are (1, 2) and (0, 3), and outputs
    // 0 and 3 remain diagonal neighbours, as inputs 1 and 3 are.
    std::vector<u32> EmitQuadListTCS() {
        // The local table goes in the first block, before the stores.
        const Id table_type = module.TypeArray(int_id, module.Constant(u32_id, 4u));
        const Id table_value = module.ConstantComposite(table_type, Int(1), Int(2), Int(0), Int(3));
        DefineEntry(spv::ExecutionModel::TessellationControl);
        // The table lives in a variable because a constant array cannot be indexed with a run-time
        // value; an access chain needs a pointer. SPIR-V also demands that function variables open
        // the first block, so this must directly follow DefineEntry.
        const Id table = module.AddLocalVariable(
            module.TypePointer(spv::StorageClass::Function, table_type),
            spv::StorageClass::Function, table_value);
        StoreTessLevels();
        const Id id = module.OpLoad(int_id, invocation_id);
        const Id src = module.OpLoad(
            int_id, module.OpAccessChain(module.TypePointer(spv::StorageClass::Function, int_id),
                                         table, id));
        StoreOutputPosition(id, InputPosition(src));
        for (const Attribute& attr : attributes) {
            StoreAttribute(attr, id, LoadAttribute(attr, src));
        }
        module.OpReturn();
        module.OpFunctionEnd();
        return module.Assemble();
    }

    // Serves both control stages. With every level at one, the tessellator yields just the four
    // patch corners, and each copies the matching control point without interpolation.
    std::vector<u32> EmitPassthroughTES() {
        DefineEntry(spv::ExecutionModel::TessellationEvaluation);
        const Id coord = module.OpLoad(vec3_id, tess_coord);
        // The coordinates at the corners are exactly 0 or 1, so truncation to integer is exact.
        // Corner u = 1, v = 0 gives index 1, and u = 1, v = 1 gives index 3.
        const Id u = module.OpConvertFToS(int_id, module.OpCompositeExtract(f32_id, coord, 0u));
        const Id v = module.OpConvertFToS(int_id, module.OpCompositeExtract(f32_id, coord, 1u));
        const Id index = module.OpIAdd(int_id, module.OpIMul(int_id, v, Int(2)), u);
        // An evaluation shader outputs a single vertex, so there is no vertex index before the
        // member index here, unlike in StoreOutputPosition.
        const Id out_position = module.OpAccessChain(
            module.TypePointer(spv::StorageClass::Output, vec4_id), output_vertices, Int(0));
        module.OpStore(out_position, InputPosition(index));
        for (const Attribute& attr : attributes) {
            module.OpStore(attr.output, LoadAttribute(attr, index));
        }
        module.OpReturn();
        module.OpFunctionEnd();
        return module.Assemble();
    }

private:
    // Input and output variable of one varying. DefineInputs adds the entry with an empty output,
    // and DefineOutputs fills it in later.
    struct Attribute {
        Id input;
        Id output;
    };

    Id Int(s32 value) {
        return module.Constant(int_id, value);
    }

    // Opens main and declares everything it touches, leaving the builder inside the first block so
    // that the caller can emit the body. Inputs come before outputs because the outputs complete
    // the attribute entries, and the entry point comes after both because it takes the finished
    // interface list.
    void DefineEntry(spv::ExecutionModel model) {
        module.AddCapability(spv::Capability::Shader);
        module.AddCapability(spv::Capability::Tessellation);
        main = module.OpFunction(void_id, spv::FunctionControlMask::MaskNone,
                                 module.TypeFunction(void_id));
        if (model == spv::ExecutionModel::TessellationControl) {
            // Four control points leave the stage even for rectangles, which come in with three.
            module.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 4);
        } else {
            module.AddExecutionMode(main, spv::ExecutionMode::Quads);
            module.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            module.AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
        }
        DefineInputs(model);
        DefineOutputs(model);
        module.AddEntryPoint(model, main, "main", interfaces);
        module.AddLabel();
    }

    // Declares a global and records it in the interface list in one go; a stage variable created
    // elsewhere would be absent from the entry point.
    Id Variable(Id type, spv::StorageClass storage) {
        const Id id = module.AddGlobalVariable(module.TypePointer(storage, type), storage);
        interfaces.push_back(id);
        return id;
    }

    // An input marked default and not flat has no varying to pass on. Both loops over the fragment
    // inputs must use this same test to stay paired.
    bool HasVarying(u32 i) const {
        const auto& input = fs_info.inputs[i];
        return !(input.is_default && !input.is_flat);
    }

    void DefineInputs(spv::ExecutionModel model) {
        if (model == spv::ExecutionModel::TessellationEvaluation) {
            tess_coord = Variable(vec3_id, spv::StorageClass::Input);
            module.Decorate(tess_coord, spv::Decoration::BuiltIn, spv::BuiltIn::TessCoord);
        } else {
            invocation_id = Variable(int_id, spv::StorageClass::Input);
            module.Decorate(invocation_id, spv::Decoration::BuiltIn, spv::BuiltIn::InvocationId);
        }
        // Tessellation stages see per-vertex inputs as arrays over the patch, even where the
        // output is a single vertex.
        input_vertices = Variable(module.TypeArray(gl_per_vertex, module.Constant(u32_id, 32u)),
                                  spv::StorageClass::Input);
        const u32 count = std::min<u32>(fs_info.num_inputs, 32);
        for (u32 i = 0; i < count; ++i) {
            if (!HasVarying(i)) {
                continue;
            }
            const Id id = Variable(module.TypeArray(vec4_id, Int(32)), spv::StorageClass::Input);
            // The location is the param_index and not the loop counter, and DefineOutputs uses the
            // same one, so a varying enters and leaves at the same location.
            module.Decorate(id, spv::Decoration::Location, fs_info.inputs[i].param_index);
            attributes.push_back({id, Id{}});
        }
    }

    void DefineOutputs(spv::ExecutionModel model) {
        const bool control = model == spv::ExecutionModel::TessellationControl;
        output_vertices = Variable(
            control ? module.TypeArray(gl_per_vertex, module.Constant(u32_id, 4u)) : gl_per_vertex,
            spv::StorageClass::Output);
        if (control) {
            tess_inner = Variable(module.TypeArray(f32_id, module.Constant(u32_id, 2u)),
                                  spv::StorageClass::Output);
            module.Decorate(tess_inner, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelInner);
            module.Decorate(tess_inner, spv::Decoration::Patch);
            tess_outer = Variable(module.TypeArray(f32_id, module.Constant(u32_id, 4u)),
                                  spv::StorageClass::Output);
            module.Decorate(tess_outer, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelOuter);
            module.Decorate(tess_outer, spv::Decoration::Patch);
        }
        // Counts accepted inputs separately from i: if inputs 0 and 2 have varyings, they fill
        // attributes[0] and attributes[1].
        size_t next = 0;
        const u32 count = std::min<u32>(fs_info.num_inputs, 32);
        for (u32 i = 0; i < count; ++i) {
            if (!HasVarying(i)) {
                continue;
            }
            const Id id = Variable(control ? module.TypeArray(vec4_id, Int(4)) : vec4_id,
                                   spv::StorageClass::Output);
            module.Decorate(id, spv::Decoration::Location, fs_info.inputs[i].param_index);
            attributes[next++].output = id;
        }
    }

    // Sets all outer and inner levels to one, which leaves the quad undivided. Every invocation of
    // the patch stores the same constants, so it does not matter which write lands last.
    void StoreTessLevels() {
        const Id pointer = module.TypePointer(spv::StorageClass::Output, f32_id);
        for (s32 i = 0; i < 4; ++i) {
            module.OpStore(module.OpAccessChain(pointer, tess_outer, Int(i)), float_one);
        }
        for (s32 i = 0; i < 2; ++i) {
            module.OpStore(module.OpAccessChain(pointer, tess_inner, Int(i)), float_one);
        }
    }

    Id InputPosition(Id vertex) {
        const Id pointer = module.TypePointer(spv::StorageClass::Input, vec4_id);
        return module.OpLoad(vec4_id, module.OpAccessChain(pointer, input_vertices, vertex, Int(0)));
    }

    // Valid for control stages, where the output is an array. The callers pass their own
    // invocation id, the one index a control shader may write per-vertex outputs at.
    void StoreOutputPosition(Id vertex, Id value) {
        const Id pointer = module.TypePointer(spv::StorageClass::Output, vec4_id);
        module.OpStore(module.OpAccessChain(pointer, output_vertices, vertex, Int(0)), value);
    }

    Id LoadAttribute(const Attribute& attr, Id vertex) {
        const Id pointer = module.TypePointer(spv::StorageClass::Input, vec4_id);
        return module.OpLoad(vec4_id, module.OpAccessChain(pointer, attr.input, vertex));
    }

    void StoreAttribute(const Attribute& attr, Id vertex, Id value) {
        const Id pointer = module.TypePointer(spv::StorageClass::Output, vec4_id);
        module.OpStore(module.OpAccessChain(pointer, attr.output, vertex), value);
    }

    ModuleBuilder module;
    // Held by value, so the caller's info need not outlive the constructor call.
    HwFragmentRuntimeInfo fs_info;
    Id void_id, bool_id, f32_id, u32_id, int_id, bvec2_id, vec2_id, vec3_id, vec4_id;
    Id float_one, float_min_one, gl_per_vertex;
    // Ids from here on start empty and are set by DefineEntry. tess_coord exists just in the
    // evaluation stage; invocation_id and the two level arrays just in the control stages.
    Id main{}, tess_coord{}, invocation_id{}, input_vertices{}, output_vertices{};
    Id tess_inner{}, tess_outer{};
    std::vector<Attribute> attributes;
    std::vector<Id> interfaces;
};

} // Anonymous namespace

// The map is read during construction, and the module is returned as a vector of SPIR-V words.
std::vector<u32> EmitDiscardFragmentShader(std::array<OutputMap, 3> output_map) {
    DiscardShaderEmitter emitter{output_map};
    return emitter.Emit();
}

std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info) {
    // A fresh emitter for each call keeps the per-module lists from carrying over.
    QuadRectListEmitter emitter{fs_info};
    switch (type) {
    case AuxShaderType::RectListTCS:
        return emitter.EmitRectListTCS();
    case AuxShaderType::QuadListTCS:
        return emitter.EmitQuadListTCS();
    case AuxShaderType::PassthroughTES:
        return emitter.EmitPassthroughTES();
    }
    // Reached for a value outside the three enumerators; the function has no return after it.
    UNREACHABLE_MSG("Aux shader type {}", static_cast<u32>(type));
}

} // namespace Shader::Backend::SPIRV
