/*
 * Translates the instructions with which a fragment shader reads its interpolated parameters.
 * EmitVectorInterpolation checks the stage and parameter number, then hands over to one method per
 * opcode. Without manual interpolation, P1 emits nothing and P2 reads the finished attribute and
 * records in info.fs_interpolation how it is to be interpolated. With it, both emit the arithmetic
 * on per-vertex values, and P1 must run first because P2 picks up its partial result from the
 * destination register. MOV fetches a vertex value or a difference of two.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The row comes from the input's default_value and the column from the component, so row 1
// supplies 0, 0, 0, 1.
constexpr f32 kDefaultValues[4][4] = {
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
};

// An interpolation word holds a base qualifier in its low byte and, optionally, kCentroid or
// kSample in its high byte. Perspective at sample rate is 1 | 6 << 8 = 0x0601.
constexpr u16 kPerspective = 1;
constexpr u16 kNoPerspective = 2;
constexpr u16 kPerVertex = 3;
constexpr u16 kFlat = 4;
constexpr u16 kCentroid = 5;
constexpr u16 kSample = 6;

u16 GetInterpolation(IR::Attribute attribute) {
    switch (attribute) {
    case IR::Attribute::BaryCoordNoPersp:
        return kNoPerspective;
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return kNoPerspective | kCentroid << 8;
    case IR::Attribute::BaryCoordNoPerspSample:
        return kNoPerspective | kSample << 8;
    case IR::Attribute::BaryCoordSmooth:
    case IR::Attribute::BaryCoordPullModel:
        return kPerspective;
    case IR::Attribute::BaryCoordSmoothCentroid:
        return kPerspective | kCentroid << 8;
    case IR::Attribute::BaryCoordSmoothSample:
        return kPerspective | kSample << 8;
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", IR::NameOf(attribute));
    }
}

// The guest's six-bit parameter number indexes a table of 32.
const FragmentInput& Input(const RuntimeInfo& runtime_info, u32 attr) {
    ASSERT_MSG(attr < runtime_info.fs_info.inputs.size(), "Parameter {} out of range", attr);
    return runtime_info.fs_info.inputs[attr];
}

// Only the low byte is replaced: 0x0502 with qualifier 3 becomes 0x0503, so the centroid part
// survives.
void SetQualifier(u16& word, u16 qualifier) {
    word = static_cast<u16>((word & 0xFF00) | qualifier);
}

} // namespace

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    if (info.stage != HwStage::Fragment) {
        Refuse(inst, "only fragment shaders interpolate");
    }
    if (inst.control.vintrp.attr >= runtime_info.fs_info.num_inputs) {
        Refuse(inst, fmt::format("interpolant {} is past the {} the stage receives",
                                 static_cast<u32>(inst.control.vintrp.attr),
                                 runtime_info.fs_info.num_inputs));
    }
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    if (!profile.manual_interpolation) {
        return;
    }
    const auto& vintrp = inst.control.vintrp;
    const FragmentInput& input = Input(runtime_info, vintrp.attr);
    // Such an input is a constant that P2 writes whole, so there are no vertex values to start
    // from.
    if (input.is_default && !input.is_flat) {
        return;
    }
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(vintrp.attr);
    const u32 comp = static_cast<u32>(vintrp.chan);
    const IR::F32 p0 = ir.GetAttribute(attribute, comp, 0);
    const IR::F32 p1 = ir.GetAttribute(attribute, comp, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    // Computes P0 + (P1 - P0) * I. With P0 = 2, P1 = 6 and I = 0.25 this leaves 3, to which P2
    // adds (P2 - P0) * J.
    SetDst(inst.dst[0], ir.FPFma(ir.FPSub(p1, p0), i, p0));
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const auto& vintrp = inst.control.vintrp;
    const u32 attr = static_cast<u32>(vintrp.attr);
    const u32 comp = static_cast<u32>(vintrp.chan);
    const FragmentInput& input = Input(runtime_info, attr);
    if (input.is_default && !input.is_flat) {
        ASSERT_MSG(input.default_value < 4, "Invalid default value {}", input.default_value);
        SetDst(inst.dst[0], ir.Imm32(kDefaultValues[input.default_value][comp]));
        return;
    }
    if (input.is_flat) {
        Refuse(inst, "a flat input is not interpolated");
    }
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(attr);
    if (profile.manual_interpolation) {
        const IR::F32 p0 = ir.GetAttribute(attribute, comp, 0);
        const IR::F32 p2 = ir.GetAttribute(attribute, comp, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        // The destination doubles as an input here, since it still holds what P1 left in it.
        const IR::F32 p1_result = GetSrc<IR::F32>(inst.dst[0]);
        SetDst(inst.dst[0], ir.FPFma(ir.FPSub(p2, p0), j, p1_result));
        SetQualifier(info.fs_interpolation[attr], kPerVertex);
        return;
    }
    // Only the first VGPRs hold barycentrics; a J from anywhere else has no interpolation.
    const u32 vsrc = inst.src[0].code;
    ASSERT_MSG(vsrc < bary_inputs.size(), "Barycentric source VGPR {} out of range", vsrc);
    // The barycentric set loaded into the source VGPR decides both bytes, so the whole word is
    // replaced, unlike in the manual path above.
    info.fs_interpolation[attr] = GetInterpolation(bary_inputs[vsrc]);
    SetDst(inst.dst[0], ir.GetAttribute(attribute, comp, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const auto& vintrp = inst.control.vintrp;
    const u32 attr = static_cast<u32>(vintrp.attr);
    const u32 comp = static_cast<u32>(vintrp.chan);
    // The source field is a selector and not a register number: 0 asks for P1 - P0, 1 for P2 - P0
    // and 2 for P0 itself.
    const u32 selector = inst.src[0].code;
    ASSERT_MSG(selector < 3, "Invalid V_INTERP_MOV_F32 selector {}", selector);
    const FragmentInput& input = Input(runtime_info, attr);
    const bool per_vertex =
        profile.supports_amd_vertex_parameter || profile.supports_fragment_barycentric;
    if (selector != 2 && !input.is_flat) {
        ASSERT(per_vertex);
    }
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(attr);
    IR::F32 value;
    if (per_vertex) {
        SetQualifier(info.fs_interpolation[attr], kPerVertex);
        // The remainder maps selectors 0, 1 and 2 to vertices 1, 2 and 0. The first two then
        // become differences by taking away vertex 0, except for a default flat input, whose value
        // is passed on as read.
        value = ir.GetAttribute(attribute, comp, (selector + 1) % 3);
        if (selector != 2 && !(input.is_default && input.is_flat)) {
            value = IR::F32{ir.FPSub(value, ir.GetAttribute(attribute, comp, 0))};
        }
    } else {
        // Without per-vertex access the input is declared flat and its single value is used; the
        // check above lets only selector 2 or a flat input get this far.
        SetQualifier(info.fs_interpolation[attr], kFlat);
        value = ir.GetAttribute(attribute, comp, 0);
    }
    SetDst(inst.dst[0], value);
}

} // namespace Shader::Gcn
