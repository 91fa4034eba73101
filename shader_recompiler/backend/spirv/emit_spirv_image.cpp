/*
 * Emits the SPIR-V for the IR's image instructions: sampling, gathering, size and level queries,
 * storage reads and writes. A packed handle selects the image and, where one is needed, the
 * sampler from the tables in the emit context. The emitters collect optional arguments in an
 * `ImageOperands`, pass its mask and list to the SPIR-V instruction, then shape the result for the
 * IR. Colour results leave as four f32 components, with integer texels carried as raw bits.
 * Implicit-level sampling outside the fragment stage is handed to the explicit-level emitters.
 */
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {

namespace {

// An image-operands mask and its operands, added in ascending mask-bit order.
struct ImageOperands {
    void Add(spv::ImageOperandsMask bit, Id value) {
        // Id 0 means the argument is absent, so callers may pass optional ids straight in without
        // setting a mask bit that has no operand word.
        if (!value) {
            return;
        }
        // Nothing sorts the operands afterwards. SPIR-V reads the words in mask-bit order, so
        // callers must add Bias, Lod or Grad first, then the offset, then Sample.
        mask = mask | bit;
        operands.push_back(value);
    }
    // One mask bit that owns two words, as Grad does with dx followed by dy. Absent ids are not
    // filtered here, so the caller checks both first.
    void Add(spv::ImageOperandsMask bit, Id a, Id b) {
        mask = mask | bit;
        operands.push_back(a);
        operands.push_back(b);
    }
    // Picks the operand form for a texel offset. ConstOffset requires a constant id, so immediates
    // and vectors built purely from immediates are turned into constants; anything else counts as
    // a runtime value.
    void AddOffset(EmitContext& ctx, const IR::Value& offset, bool runtime_allowed) {
        if (offset.IsEmpty()) {
            return;
        }
        if (offset.IsImmediate()) {
            Add(spv::ImageOperandsMask::ConstOffset, ctx.ConstS32(static_cast<s32>(offset.Raw32())));
            return;
        }
        IR::Inst* const inst = offset.InstOrNull();
        // A vector of immediates is still an instruction in the IR, not an immediate value, so its
        // arguments are examined here. Other opcodes fall through to the runtime case.
        if (inst && inst->AreAllArgsImmediates()) {
            const auto opcode = inst->GetOpcode();
            if (opcode == IR::Opcode::CompositeConstructU32x2 ||
                opcode == IR::Opcode::CompositeConstructU32x3) {
                const u32 count = opcode == IR::Opcode::CompositeConstructU32x2 ? 2 : 3;
                std::array<Id, 3> parts{};
                for (u32 i = 0; i < count; ++i) {
                    // Offsets are signed: a raw argument of 0xFFFFFFFF becomes -1.
                    parts[i] = ctx.ConstS32(static_cast<s32>(inst->Arg(i).Raw32()));
                }
                Add(spv::ImageOperandsMask::ConstOffset,
                    ctx.ConstantComposite(ctx.i32_ids[count], std::span<const Id>(parts.data(), count)));
                return;
            }
        }
        if (runtime_allowed) {
            Add(spv::ImageOperandsMask::Offset, ctx.Def(offset));
        } else {
            // The offset is dropped and the sample is still emitted, reading at the coordinates
            // without it.
            LOG_WARNING(Render_Vulkan,
                        "Runtime offset provided to unsupported image sample instruction");
        }
    }

    Operands List() const {
        return Operands{std::span<const Id>(operands.data(), operands.size())};
    }

    spv::ImageOperandsMask mask{spv::ImageOperandsMask::MaskNone};
    boost::container::small_vector<Id, 4> operands;
};

// The low 16 bits of a handle index the images and the high 16 bits the samplers: 0x00020005 means
// image 5 with sampler 2. An index past the end throws from `at`.
const TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    return ctx.images.at(handle & 0xFFFF);
}

// Loads and combines anew on each call. SPIR-V requires an OpSampledImage result to be used in the
// block that creates it, so the id must not be cached across blocks.
Id SampledImage(EmitContext& ctx, u32 handle) {
    const TextureDefinition& def = Texture(ctx, handle);
    const Id image = ctx.OpLoad(def.image_type, def.id);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers.at(handle >> 16));
    return ctx.OpSampledImage(def.sampled_type, image, sampler);
}

// Reinterprets bits rather than converting: an integer texel of 1 comes back as the f32 with bit
// pattern 0x00000001, not as 1.0.
Id Vec4Result(EmitContext& ctx, const TextureDefinition& def, Id result) {
    return def.is_integer ? ctx.OpBitcast(ctx.f32_ids[4], result) : result;
}

// Widens the scalar of a depth comparison to four components. A result of 0.5 becomes (0.5, 0.5,
// 0.5, 0.5) when the profile replicates it, otherwise (0.5, 0, 0, 0).
Id DrefResult(EmitContext& ctx, const TextureDefinition& def, Id result) {
    const Id r = def.is_integer ? ctx.OpBitcast(ctx.f32_ids[1], result) : result;
    const Id x = ctx.profile.replicate_dref_result ? r : ctx.f32_zero_value;
    return ctx.OpCompositeConstruct(ctx.f32_ids[4], r, x, x, x);
}

// Stages without derivatives sample an implicit level as level 0 plus the bias.
bool HasImplicitLod(const EmitContext& ctx) {
    return ctx.l_stage == SwStage::Fragment;
}

} // Anonymous namespace

Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    if (!HasImplicitLod(ctx)) {
        // The bias takes the place of the level, so a bias of 1.5 samples level 1.5; an absent
        // bias becomes level 0 in the callee.
        return EmitImageSampleExplicitLod(ctx, inst, handle, coords, bias, offset);
    }
    const TextureDefinition& def = Texture(ctx, handle);
    ImageOperands ops;
    ops.Add(spv::ImageOperandsMask::Bias, bias);
    ops.AddOffset(ctx, offset, false);
    return Vec4Result(ctx, def, ctx.OpImageSampleImplicitLod((*def.data_types)[4],
                                                             SampledImage(ctx, handle), coords,
                                                             ops.mask, ops.List()));
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const TextureDefinition& def = Texture(ctx, handle);
    ImageOperands ops;
    // The explicit-level instruction is invalid without Lod or Grad, so an absent level is
    // replaced by a zero constant instead of being skipped by `Add`.
    ops.Add(spv::ImageOperandsMask::Lod, lod ? lod : ctx.f32_zero_value);
    ops.AddOffset(ctx, offset, false);
    return Vec4Result(ctx, def, ctx.OpImageSampleExplicitLod((*def.data_types)[4],
                                                             SampledImage(ctx, handle), coords,
                                                             ops.mask, ops.List()));
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset) {
    if (!HasImplicitLod(ctx)) {
        return EmitImageSampleDrefExplicitLod(ctx, inst, handle, coords, dref, bias, offset);
    }
    const TextureDefinition& def = Texture(ctx, handle);
    ImageOperands ops;
    ops.Add(spv::ImageOperandsMask::Bias, bias);
    ops.AddOffset(ctx, offset, false);
    // Comparison sampling yields one scalar, hence the one-component result type and `DrefResult`.
    return DrefResult(ctx, def, ctx.OpImageSampleDrefImplicitLod((*def.data_types)[1],
                                                                 SampledImage(ctx, handle), coords,
                                                                 dref, ops.mask, ops.List()));
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset) {
    const TextureDefinition& def = Texture(ctx, handle);
    ImageOperands ops;
    ops.Add(spv::ImageOperandsMask::Lod, lod ? lod : ctx.f32_zero_value);
    ops.AddOffset(ctx, offset, false);
    return DrefResult(ctx, def, ctx.OpImageSampleDrefExplicitLod((*def.data_types)[1],
                                                                 SampledImage(ctx, handle), coords,
                                                                 dref, ops.mask, ops.List()));
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset) {
    const TextureDefinition& def = Texture(ctx, handle);
    ImageOperands ops;
    ops.AddOffset(ctx, offset, true);
    // Bits 6 and 7 of the instruction flags hold the component to gather: flags of 0x80 select
    // component 2.
    const u32 component = (inst->Flags<u32>() >> 6) & 3;
    return Vec4Result(ctx, def, ctx.OpImageGather((*def.data_types)[4], SampledImage(ctx, handle),
                                                  coords, ctx.ConstU32(component), ops.mask,
                                                  ops.List()));
}

Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords,
                       const IR::Value& offset, Id dref) {
    const TextureDefinition& def = Texture(ctx, handle);
    ImageOperands ops;
    ops.AddOffset(ctx, offset, true);
    // A comparison gather returns one result for each of four texels, so it is treated as a full
    // vector and not widened by `DrefResult`.
    return Vec4Result(ctx, def, ctx.OpImageDrefGather((*def.data_types)[4],
                                                      SampledImage(ctx, handle), coords, dref,
                                                      ops.mask, ops.List()));
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value&) {
    const TextureDefinition& def = Texture(ctx, handle);
    ImageOperands ops;
    // Grad needs both derivatives. If either is absent, level 0 is used, since the instruction
    // must have one of the two operands.
    if (derivatives_dx && derivatives_dy) {
        ops.Add(spv::ImageOperandsMask::Grad, derivatives_dx, derivatives_dy);
    } else {
        ops.Add(spv::ImageOperandsMask::Lod, ctx.f32_zero_value);
    }
    ops.AddOffset(ctx, offset, false);
    return Vec4Result(ctx, def, ctx.OpImageSampleExplicitLod((*def.data_types)[4],
                                                             SampledImage(ctx, handle), coords,
                                                             ops.mask, ops.List()));
}

// Builds a u32 vector with the size in the leading components, zeros as padding and the level
// count last. A 256x128 2D image with 9 levels gives (256, 128, 0, 9), and the last component is 0
// when `has_mips` is false.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const TextureDefinition& def = Texture(ctx, handle);
    const Id image = ctx.OpLoad(def.image_type, def.id);
    const Id zero = ctx.u32_zero_value;
    const Id levels = has_mips ? ctx.OpImageQueryLevels(ctx.u32_ids[1], image) : zero;
    // Storage and multisampled images must be queried without a level; OpImageQuerySizeLod does
    // not accept them.
    const bool plain_size = def.is_storage || def.view_type == ImageType::Color2DMsaa;
    // Emits the query only when called, so just the matching case below adds one. Array layers
    // count as the last size component.
    const auto size = [&](u32 components) {
        const Id type = ctx.u32_ids[components];
        return plain_size ? ctx.OpImageQuerySize(type, image)
                          : ctx.OpImageQuerySizeLod(type, image, lod ? lod : zero);
    };
    switch (def.view_type) {
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa:
        return ctx.OpCompositeConstruct(ctx.u32_ids[4], size(2), zero, levels);
    case ImageType::Color3D:
    case ImageType::Color2DArray:
        return ctx.OpCompositeConstruct(ctx.u32_ids[4], size(3), levels);
    case ImageType::Color1D:
        return ctx.OpCompositeConstruct(ctx.u32_ids[4], size(1), zero, zero, levels);
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    // A level query depends on derivatives, so other stages get a constant pair of zeros.
    if (!HasImplicitLod(ctx)) {
        return ctx.OpCompositeConstruct(ctx.f32_ids[2], ctx.f32_zero_value, ctx.f32_zero_value);
    }
    return ctx.OpImageQueryLod(ctx.f32_ids[2], SampledImage(ctx, handle), coords);
}

// Storage images are read with OpImageRead and sampled ones with OpImageFetch, which takes the
// bare image without a sampler.
Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id sample) {
    const TextureDefinition& def = Texture(ctx, handle);
    const Id vec4 = (*def.data_types)[4];
    const Id image = ctx.OpLoad(def.image_type, def.id);
    ImageOperands ops;
    Id texel;
    if (def.is_storage) {
        if (lod) {
            // Unlike `EmitImageWrite`, reading has no per-level fallback, so the profile must
            // support the level operand.
            if (!ctx.profile.supports_image_load_store_lod) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            ops.Add(spv::ImageOperandsMask::Lod, lod);
        }
        texel = ctx.OpImageRead(vec4, image, coords, ops.mask, ops.List());
    } else {
        // Multisampled images have no mip chain, so a level is used only in the other branch.
        if (def.view_type == ImageType::Color2DMsaa) {
            if (sample) {
                // The sample index wraps at the image's sample count.
                const Id count = ctx.OpImageQuerySamples(ctx.u32_ids[1], image);
                // With four samples, index 5 reads sample 1.
                ops.Add(spv::ImageOperandsMask::Sample, ctx.OpUMod(ctx.u32_ids[1], sample, count));
            }
        } else {
            if (sample) {
                LOG_ERROR(Render_Recompiler, "image is not MS but ms operand is provided");
            }
            ops.Add(spv::ImageOperandsMask::Lod, lod);
        }
        texel = ctx.OpImageFetch(vec4, image, coords, ops.mask, ops.List());
    }
    return Vec4Result(ctx, def, texel);
}

void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id sample,
                    Id color) {
    const TextureDefinition& def = Texture(ctx, handle);
    Id variable = def.id;
    ImageOperands ops;
    if (lod) {
        if (ctx.profile.supports_image_load_store_lod) {
            ops.Add(spv::ImageOperandsMask::Lod, lod);
        } else {
            LOG_WARNING(Render, "Fallback for ImageWrite with LOD");
            ASSERT(def.mip_fallback_mode == 1);
            const Id pointer_type =
                ctx.TypePointer(spv::StorageClass::UniformConstant, def.image_type);
            // Without level support the variable is indexed as an array of images, one per mip:
            // level 2 selects element 2. No Lod operand is added then.
            variable = ctx.OpAccessChain(pointer_type, def.id, lod);
        }
    }
    ops.Add(spv::ImageOperandsMask::Sample, sample);
    // The load must follow the choice above, as `variable` may now point at a single level.
    const Id image = ctx.OpLoad(def.image_type, variable);
    if (def.is_integer) {
        // The reverse of `Vec4Result`: the colour's bits are reinterpreted as the integer texel
        // type, without numeric conversion.
        color = ctx.OpBitcast((*def.data_types)[4], color);
    }
    ctx.OpImageWrite(image, coords, color, ops.mask, ops.List());
}

Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id cube_coords) {
    if (!ctx.profile.supports_amd_gcn_shader) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    // The instruction belongs to the AMD GCN shader extension, hence the profile check; there is
    // no emulation here. The face index is returned as a float.
    return ctx.OpCubeFaceIndexAMD(ctx.f32_ids[1], cube_coords);
}

// Has no SPIR-V form here; an instruction of this kind must be gone from the program before
// emission.
Id EmitImageHandle(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}

// Raw samples must likewise have been turned into one of the specific sampling forms before they
// get here.
Id EmitImageSampleRaw(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}

} // namespace Shader::Backend::SPIRV
