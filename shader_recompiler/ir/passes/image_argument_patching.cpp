/*
 * Rewrites a shader's image instructions from the guest's operand layout to typed coordinates,
 * levels, offsets and sample indices, guided by the image and sampler descriptors. PatchImageArgs
 * is the entry: it finds the image record from the handle, passes raw samples to
 * PatchImageSampleArgs and rearranges the operands of other operations itself. A raw sample is
 * unpacked component by component in a fixed order and replaced by a read, gather or sample. New
 * instructions go in ahead of the one being patched. Values read or written also pass through the
 * number conversions of the image's format.
 */
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/number_conversion.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/profile.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/amdgpu/guest/resource.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Cubes are always bound as 2D arrays.
u32 ViewType(u32 type, bool is_array) {
    // The cube test comes first, so a cube becomes 13 whatever `is_array` says. The multisample
    // step must precede the array step: with no_msaa, 15 turns into 13, which a non-array binding
    // then turns into 9.
    if (type == 11) {
        return 13;
    }
    u32 v = type;
    if (AmdGpu::no_msaa) {
        v = v == 14 ? 9 : (v == 15 ? 13 : v);
    }
    if (!is_array) {
        v = v == 12 ? 8 : (v == 13 ? 9 : (v == 15 ? 14 : v));
    }
    return v;
}

// Trailing operands are optional: an index past the end gives an empty value, which callers pass
// on as an absent operand.
IR::Value ArgOrVoid(const IR::Inst& inst, size_t index) {
    return index < inst.NumArgs() ? inst.Arg(index) : IR::Value{};
}

AmdGpu::NumberConversion ConversionOf(const AmdGpu::Image& image) {
    return AmdGpu::MapNumberConversion(static_cast<AmdGpu::NumberFormat>(image.num_format()),
                                       static_cast<AmdGpu::DataFormat>(image.data_format()));
}

// Where the device binds an sRGB texture as UNORM, the shader decodes what it reads.
AmdGpu::NumberConversion SampledConversionOf(const AmdGpu::Image& image, const Profile& profile) {
    const u32 df = image.data_format();
    // The mask has one bit per data format; testing df < 32 first keeps the shift count in range.
    if (df < 32 && ((profile.srgb_as_unorm_formats >> df) & 1) != 0 &&
        static_cast<AmdGpu::NumberFormat>(image.num_format()) == AmdGpu::NumberFormat::Srgb) {
        return AmdGpu::NumberConversion::SrgbToLinear;
    }
    return ConversionOf(image);
}

// Inserts at the emitter's position and returns the new instruction's result as an operand for
// later ones. `info` becomes its flags unchanged, so a caller must first clear any bit that does
// not suit the new opcode.
IR::Value Emit(IR::IREmitter& ir, Opcode op, std::initializer_list<IR::Value> args,
               IR::TextureInstInfo info) {
    return IR::Value{&*ir.block->PrependNewInst(ir.InsertionPoint(), op, args, info.raw)};
}

// Selects 0 and 1 pick the constants, 4 to 7 the value's components.
IR::Value Swizzle(IR::IREmitter& ir, const IR::Value& value, const std::array<u8, 4>& sel) {
    // The shuffle numbers the constants 0 to 3 and the value's components 4 to 7, so a select
    // serves directly as an index: {4, 5, 6, 1} gives x, y, z and 1.0.
    const IR::Value constants =
        ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(1.f), ir.Imm32(0.f), ir.Imm32(0.f));
    return ir.CompositeShuffle(constants, value, sel[0], sel[1], sel[2], sel[3]);
}

// Inverts Swizzle for a write: for each stored component c it looks for the shader component p
// whose select names it. With {6, 5, 4, 7} the first and third trade places. A component that no
// select names keeps index 0 and is stored as 0.0; if two selects name it, the lower p wins.
IR::Value Unswizzle(IR::IREmitter& ir, const IR::Value& value, const std::array<u8, 4>& sel) {
    std::array<size_t, 4> index{};
    for (u32 c = 0; c < 4; ++c) {
        for (u32 p = 0; p < 4; ++p) {
            if (sel[p] == 4 + c) {
                index[c] = 4 + p;
                break;
            }
        }
    }
    const IR::Value constants =
        ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(1.f), ir.Imm32(0.f), ir.Imm32(0.f));
    return ir.CompositeShuffle(constants, value, index[0], index[1], index[2], index[3]);
}

IR::Value SignExtendedOffsets(IR::IREmitter& ir, const IR::Value& packed, u32 count) {
    std::array<IR::Value, 3> fields;
    for (u32 i = 0; i < count; ++i) {
        if (packed.IsImmediate()) {
            // Fields are six bits wide, one per byte. The left shift drops what lies above the
            // field and the arithmetic right shift extends its sign: 0x3F in the low byte gives
            // -1. Folding it here keeps the field an immediate, which the constant-offset test in
            // PatchImageSampleArgs looks for.
            const s32 field = static_cast<s32>(packed.Raw32() << (26 - 8 * i)) >> 26;
            fields[i] = ir.Imm32(static_cast<u32>(field));
        } else {
            fields[i] = ir.BitFieldExtract(IR::U32{packed}, ir.Imm32(8 * i), ir.Imm32(6u), true);
        }
    }
    switch (count) {
    case 1:
        return fields[0];
    case 2:
        return ir.CompositeConstruct(fields[0], fields[1]);
    default:
        return ir.CompositeConstruct(fields[0], fields[1], fields[2]);
    }
}

IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const IR::F32& s,
                        const IR::F32& t, const IR::F32& z) {
    if (image.type() != 11) {
        return ir.CompositeConstruct(s, t, z);
    }
    // Faces come as coordinates in [1, 2] and z = 8 * cube + face: layer 6 * cube + face.
    const IR::F32 cube{ir.FPFloor(IR::F32{ir.FPMul(z, ir.Imm32(1.0f / 8.0f))})};
    // For z = 19, cube is 2 and the face 3, so the layer is 19 - 4 = 15, which is 6 * 2 + 3.
    const IR::F32 layer{ir.FPSub(z, IR::F32{ir.FPMul(cube, ir.Imm32(2.0f))})};
    return ir.CompositeConstruct(ir.FPSub(s, ir.Imm32(1.0f)), ir.FPSub(t, ir.Imm32(1.0f)), layer);
}

// Expands one raw sample. `j` walks the address components in the order offset, bias, reference,
// derivatives, coordinates, then level or level clamp. Each step must consume exactly what its
// flag announces, or the later ones read the wrong component. The handle's high half picks the
// sampler, its low half the image.
void PatchImageSampleArgs(IR::Inst& inst, Info& info, const ImageResource& record,
                          const AmdGpu::Image& image, const Profile& profile) {
    const u32 handle = inst.Arg(0).U32();
    const AmdGpu::Sampler sampler{info.samplers[handle >> 16].GetSharp(info)};
    const IR::TextureInstInfo t{inst.Flags<u32>()};
    const u32 v = ViewType(image.type(), record.is_array);
    IR::IREmitter ir{inst};
    // Components lie in fours in operands 2 to 4, with a thirteenth alone in operand 5: component
    // 6 is argument 2 of operand 3.
    const auto component = [&](u32 i) -> IR::Value {
        if (i < 12) {
            return inst.Arg(2 + i / 4).Inst()->Arg(i % 4);
        }
        if (i == 12) {
            return inst.Arg(5);
        }
        UNREACHABLE_MSG("Image address component {} out of range", i);
    };
    const auto f32_at = [&](u32 i) {
        return IR::F32{component(i)};
    };
    u32 j = 0;

    IR::Value offset;
    if (t.offsets) {
        IR::Value packed = component(j++);
        // The packed offset is an integer carried as a float. A computed one must come straight
        // from a bit cast, which is peeled off; an immediate is read through its raw bits.
        if (const IR::Inst* cast = packed.InstOrNull()) {
            ASSERT(cast->GetOpcode() == Opcode::BitCastF32U32);
            packed = cast->Arg(0);
        }
        switch (v) {
        case 9:
        case 13:
        case 14:
            offset = SignExtendedOffsets(ir, packed, 2);
            break;
        case 10:
            offset = SignExtendedOffsets(ir, packed, 3);
            break;
        case 8:
        case 12:
            offset = SignExtendedOffsets(ir, packed, 1);
            break;
        default:
            UNREACHABLE_MSG("Unknown image type {}", v);
        }
    }
    IR::Value bias;
    if (t.bias) {
        bias = component(j++);
    }
    IR::Value dref;
    if (t.pcf) {
        dref = component(j++);
    }
    IR::Value ddx;
    IR::Value ddy;
    if (t.derivatives) {
        // All of ddx comes before all of ddy, with one value per axis and none for a layer: four
        // components for two axes, six for three.
        switch (v) {
        case 9:
        case 13:
        case 14:
            ddx = ir.CompositeConstruct(component(j), component(j + 1));
            ddy = ir.CompositeConstruct(component(j + 2), component(j + 3));
            j += 4;
            break;
        case 10:
            ddx = ir.CompositeConstruct(component(j), component(j + 1), component(j + 2));
            ddy = ir.CompositeConstruct(component(j + 3), component(j + 4), component(j + 5));
            j += 6;
            break;
        case 8:
        case 12:
            ddx = component(j);
            ddy = component(j + 1);
            j += 2;
            break;
        default:
            UNREACHABLE_MSG("Unknown image type {}", v);
        }
    }

    const bool fetch = v == 14 || v == 15;
    const bool unnormalized = t.unnormalized || sampler.force_unnormalized();
    IR::Value size;
    // A fetch needs texel coordinates and a sample normalised ones, so the size is queried just
    // where the guest supplied the other kind, the two cases in which `scale` reads it. At a width
    // of 256, a fetch turns 0.25 into texel 64 and a sample turns 64 into 0.25.
    if (fetch != unnormalized) {
        size = ir.ImageQueryDimension(inst.Arg(0), ir.Imm32(0u), ir.Imm1(true), t);
    }
    const auto scale = [&](const IR::F32& c, u32 d) -> IR::Value {
        const auto dim = [&] {
            return IR::F32{ir.ConvertUToF(32, 32, ir.CompositeExtract(size, d))};
        };
        if (fetch) {
            return unnormalized ? ir.ConvertFToU(32, c)
                                : ir.ConvertFToU(32, IR::F32{ir.FPMul(c, dim())});
        }
        return unnormalized ? IR::Value{ir.FPDiv(c, dim())} : IR::Value{c};
    };
    // The coordinates a level's size divides: the layer and the cube's face are not among them.
    std::array<IR::Value, 3> axes;
    u32 dims = 2;
    IR::Value layer;
    IR::Value cube;
    switch (v) {
    case 8:
        axes[0] = scale(f32_at(j), 0);
        dims = 1;
        j += 1;
        break;
    case 10:
        axes = {scale(f32_at(j), 0), scale(f32_at(j + 1), 1), scale(f32_at(j + 2), 2)};
        dims = 3;
        j += 3;
        break;
    case 13:
        // For a cube the result goes into `cube` and `axes` stays empty, so later code that reads
        // the axes must check `cube` first. z is passed unscaled, since it holds cube and face
        // numbers.
        if (image.type() == 11) {
            cube = FixCubeCoords(ir, image, IR::F32{scale(f32_at(j), 0)},
                                 IR::F32{scale(f32_at(j + 1), 1)}, f32_at(j + 2));
        } else {
            axes = {scale(f32_at(j), 0), scale(f32_at(j + 1), 1)};
            layer = f32_at(j + 2);
        }
        j += 3;
        break;
    case 12:
        axes[0] = scale(f32_at(j), 0);
        dims = 1;
        layer = scale(f32_at(j + 1), 1);
        j += 2;
        break;
    case 9:
    case 14:
        axes = {scale(f32_at(j), 0), scale(f32_at(j + 1), 1)};
        j += 2;
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", v);
    }
    const auto spatial = [&](const std::array<IR::Value, 3>& a) -> IR::Value {
        return dims == 1   ? a[0]
               : dims == 2 ? ir.CompositeConstruct(a[0], a[1])
                           : ir.CompositeConstruct(a[0], a[1], a[2]);
    };
    // Takes the axes as a parameter so that the gather path can build coordinates for each texel
    // centre with the same layer.
    const auto coords_of = [&](const std::array<IR::Value, 3>& a) -> IR::Value {
        if (!cube.IsEmpty()) {
            return cube;
        }
        if (layer.IsEmpty()) {
            return spatial(a);
        }
        return dims == 1 ? ir.CompositeConstruct(a[0], layer)
                         : ir.CompositeConstruct(a[0], a[1], layer);
    };

    IR::Value level;
    bool explicit_level = false;
    // A named level follows the coordinates. level0 consumes no component and acts as an explicit
    // level of 0.
    if (t.lod) {
        ASSERT(!t.lod_clamp);
        level = component(j++);
        explicit_level = true;
    } else if (t.level0) {
        level = ir.Imm32(0.0f);
        explicit_level = true;
    }
    IR::Value lod_clamp;
    if (t.lod_clamp) {
        lod_clamp = component(j++);
    }

    const IR::Value h = inst.Arg(0);
    // The level a per-pixel offset or a gather reads: the one named, or the nearest to the level
    // of the pixel's footprint; within the view's levels.
    const auto nearest_level = [&]() -> IR::U32 {
        // Implicit derivatives exist in fragment shaders, so in other stages, or with unnormalised
        // coordinates, an unnamed level stays 0.
        IR::F32 lod = ir.Imm32(0.0f);
        if (explicit_level) {
            lod = IR::F32{level};
        } else if (info.l_stage == SwStage::Fragment && !unnormalized) {
            lod = IR::F32{ir.CompositeExtract(
                Emit(ir, Opcode::ImageQueryLod, {h, spatial(axes), IR::Value{}}, t), 0)};
            if (t.bias) {
                lod = IR::F32{ir.FPAdd(lod, IR::F32{bias})};
            }
        }
        // floor(lod + 0.5) rounds to the nearest level: 1.6 gives 2. The maximum with 0 must
        // precede the conversion, as a negative float has no unsigned counterpart. The level
        // count, component 3 of the query, less one is the upper limit.
        const IR::F32 nearest{ir.FPFloor(IR::F32{ir.FPAdd(lod, ir.Imm32(0.5f))})};
        const IR::U32 index{ir.ConvertFToU(32, IR::F32{ir.FPMax(nearest, ir.Imm32(0.0f))})};
        const IR::Value all = ir.ImageQueryDimension(h, ir.Imm32(0u), ir.Imm1(true), t);
        const IR::U32 last{ir.ISub(IR::U32{ir.CompositeExtract(all, 3)}, ir.Imm32(1u))};
        return ir.UMin(index, last);
    };
    const auto offset_at = [&](u32 i) {
        // With one axis the offset is a bare scalar, and there is no composite to extract from.
        const IR::Value field = dims == 1 ? offset : ir.CompositeExtract(offset, i);
        return IR::F32{ir.ConvertSToF(32, 32, field)};
    };
    const auto size_at = [&](const IR::Value& dimensions, u32 i) {
        return IR::F32{ir.ConvertUToF(32, 32, ir.CompositeExtract(dimensions, i))};
    };

    const IR::Inst* offset_inst = offset.InstOrNull();
    // An offset over two or three axes is a composite instruction, constant when its arguments are
    // all immediates.
    const bool constant_offset =
        offset.IsImmediate() || (offset_inst && offset_inst->AreAllArgsImmediates());
    if (!offset.IsEmpty() && !constant_offset && !t.gather && !fetch && cube.IsEmpty()) {
        // Vulkan takes a computed offset on gathers only: a sample moves its coordinates by
        // the offset in texels of the level it reads.
        const IR::Value dimensions = ir.ImageQueryDimension(h, nearest_level(), ir.Imm1(true), t);
        // The axes are normalised here, since fetches are excluded and `scale` has divided texel
        // coordinates. An offset of 3 in a level 128 texels wide adds 3 / 128.
        for (u32 i = 0; i < dims; ++i) {
            axes[i] = ir.FPAdd(IR::F32{axes[i]},
                               IR::F32{ir.FPDiv(offset_at(i), size_at(dimensions, i))});
        }
        // Emptied so that the sample emitted further down does not apply the offset a second time.
        offset = IR::Value{};
    }
    // Must follow the block above, which may have moved the axes.
    const IR::Value coords = coords_of(axes);

    const bool mipped = image.last_level() > image.base_level();
    // A plain gather will do when level 0 is asked for, when the view has a single level, or when
    // the stage has no implicit derivatives. A named level takes the four-sample path whatever the
    // number of levels.
    const bool gather_at_level = t.gather && (v == 9 || v == 13) && cube.IsEmpty() &&
                                 (t.lod || (!t.level0 && mipped &&
                                            info.l_stage == SwStage::Fragment));
    IR::Value result;
    if (gather_at_level) {
        // A Vulkan gather reads the base level only: the four texels of the footprint at the
        // level, each sampled at its centre.
        const IR::U32 index = nearest_level();
        const IR::Value dimensions = ir.ImageQueryDimension(h, index, ir.Imm1(true), t);
        const IR::F32 lod{ir.ConvertUToF(32, 32, index)};
        std::array<std::array<IR::Value, 2>, 2> centres;
        for (u32 i = 0; i < 2; ++i) {
            const IR::F32 size = size_at(dimensions, i);
            // Subtracting half a texel puts texel centres on whole numbers, so the floor finds the
            // footprint's first texel. Across 4 texels, 0.5 gives 1.5, hence first texel 1 and
            // centres at 1.5 / 4 and 2.5 / 4.
            IR::F32 texel{ir.FPSub(IR::F32{ir.FPMul(IR::F32{axes[i]}, size)}, ir.Imm32(0.5f))};
            // Constant and computed offsets are both folded in here, so the four samples carry
            // none.
            if (!offset.IsEmpty()) {
                texel = IR::F32{ir.FPAdd(texel, offset_at(i))};
            }
            const IR::F32 first{ir.FPFloor(texel)};
            for (u32 k = 0; k < 2; ++k) {
                centres[i][k] = ir.FPDiv(
                    IR::F32{ir.FPAdd(first, ir.Imm32(0.5f + static_cast<f32>(k)))}, size);
            }
        }
        IR::TextureInstInfo single = t;
        // The four lookups are ordinary samples, so the gather flag copied from the guest
        // instruction must go. At a texel's centre even a linear filter gives that texel full
        // weight.
        single.gather = 0;
        const auto texel = [&](u32 x, u32 y) -> IR::Value {
            const IR::Value at = coords_of({centres[0][x], centres[1][y], IR::Value{}});
            // A comparison leaves its result in component 0; otherwise the instruction's flags say
            // which component to gather.
            if (t.pcf) {
                return ir.CompositeExtract(Emit(ir, Opcode::ImageSampleDrefExplicitLod,
                                                {h, at, dref, lod, IR::Value{}}, single),
                                           0);
            }
            return ir.CompositeExtract(
                Emit(ir, Opcode::ImageSampleExplicitLod, {h, at, lod, IR::Value{}}, single),
                t.gather_component);
        };
        // Keeps the component order of a Vulkan gather, so both gather paths hand the shader the
        // same layout.
        result = ir.CompositeConstruct(texel(0, 1), texel(1, 1), texel(1, 0), texel(0, 0));
    } else if (fetch) {
        // Vulkan does not sample multisampled images through a sampler, so the lookup becomes a
        // read of sample 0 at the integer coordinates made by `scale`.
        result = Emit(ir, Opcode::ImageRead, {h, coords, IR::Value{}, ir.Imm32(0u)}, t);
    } else if (t.gather) {
        result = t.pcf ? Emit(ir, Opcode::ImageGatherDref, {h, coords, offset, dref}, t)
                       : Emit(ir, Opcode::ImageGather, {h, coords, offset}, t);
    } else if (t.derivatives) {
        result = Emit(ir, Opcode::ImageGradient, {h, coords, ddx, ddy, offset, lod_clamp}, t);
    } else if (t.pcf) {
        result =
            explicit_level
                ? Emit(ir, Opcode::ImageSampleDrefExplicitLod, {h, coords, dref, level, offset}, t)
                : Emit(ir, Opcode::ImageSampleDrefImplicitLod, {h, coords, dref, bias, offset}, t);
    } else {
        result = explicit_level
                     ? Emit(ir, Opcode::ImageSampleExplicitLod, {h, coords, level, offset}, t)
                     : Emit(ir, Opcode::ImageSampleImplicitLod, {h, coords, bias, offset}, t);
    }
    // The conversion comes before the forced degamma, whose curve needs a float value and not an
    // integer's bit pattern.
    result = IR::ApplyReadNumberConversionVec4(ir, result, SampledConversionOf(image, profile));
    if (sampler.force_degamma()) {
        const u32 df = image.data_format();
        // Avoids applying the curve twice: number format 9 counts as decoded, except with data
        // formats 38 to 40, which still take the decode here.
        const bool already_srgb = image.num_format() == 9 && df != 38 && df != 39 && df != 40;
        if (!already_srgb) {
            result = IR::ApplyForceDegamma(ir, result);
        }
    }
    inst.ReplaceUsesWith(result);
}

} // Anonymous namespace

// Patches one instruction using the descriptor's type, format and selects. Size queries return
// untouched. Reads and raw samples get a replacement whose result takes over their uses, while the
// other operations keep their instruction and receive new operands.
void PatchImageArgs(IR::Inst& inst, Info& info, const Profile& profile) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    const ImageResource& record = info.images[inst.Arg(0).U32() & 0xFFFF];
    const AmdGpu::Image image{record.GetSharp(info)};
    if (op == Opcode::ImageSampleRaw) {
        return PatchImageSampleArgs(inst, info, record, image, profile);
    }
    IR::TextureInstInfo t{inst.Flags<u32>()};
    const u32 v = ViewType(image.type(), record.is_array);
    const IR::Inst& c = *inst.Arg(1).Inst();
    IR::IREmitter ir{inst};
    if (op == Opcode::ImageQueryLod) {
        // The level comes from the coordinates alone, without the layer.
        const u32 dims = v == 8 || v == 12 ? 1 : (v == 10 ? 3 : 2);
        // The same operand form that nearest_level emits; further components held by `c`, such as
        // a layer, are dropped.
        inst.SetArg(1, dims == 1   ? c.Arg(0)
                       : dims == 2 ? ir.CompositeConstruct(c.Arg(0), c.Arg(1))
                                   : ir.CompositeConstruct(c.Arg(0), c.Arg(1), c.Arg(2)));
        inst.SetArg(2, IR::Value{});
        return;
    }
    IR::Value coords;
    // One slot after the coordinates serves two purposes: a level for single-sampled images, a
    // sample index for multisampled ones.
    IR::Value level_or_sample;
    IR::Value sample;
    switch (v) {
    case 8:
        coords = c.Arg(0);
        level_or_sample = ArgOrVoid(c, 1);
        break;
    case 9:
    case 12:
        coords = ir.CompositeConstruct(c.Arg(0), c.Arg(1));
        level_or_sample = ArgOrVoid(c, 2);
        break;
    case 14:
        coords = ir.CompositeConstruct(c.Arg(0), c.Arg(1));
        // A named level pushes the sample index one place along, to component 3. Only a constant 0
        // is accepted as the level. Clearing lod satisfies the assertion after the switch and
        // keeps the flag out of the emitted read or write.
        if (t.lod) {
            const IR::Value mip = ArgOrVoid(c, 2);
            if (!mip.IsImmediate() || mip.Raw32() != 0) {
                UNREACHABLE_MSG("Encountered a _mip instruction with MSAA image, and mipid is "
                                "non-zero");
            }
            LOG_WARNING(Render_Recompiler,
                        "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                        "skipping LoD");
            t.lod = 0;
            level_or_sample = ArgOrVoid(c, 3);
        } else {
            level_or_sample = ArgOrVoid(c, 2);
        }
        break;
    case 10:
    case 13:
    case 15:
        coords = ir.CompositeConstruct(c.Arg(0), c.Arg(1), c.Arg(2));
        level_or_sample = ArgOrVoid(c, 3);
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", v);
    }
    const bool multisampled = v == 14 || v == 15;
    ASSERT(!(multisampled && t.lod));
    // With a mip_mode of 2 the level is left out even if the instruction names one.
    const IR::Value level = t.lod && record.mip_mode != 2 ? level_or_sample : IR::Value{};
    if (multisampled) {
        sample = level_or_sample;
    }
    const auto conversion = ConversionOf(image);
    if (op == Opcode::ImageRead) {
        IR::Value result = Emit(ir, Opcode::ImageRead, {inst.Arg(0), coords, level, sample}, t);
        // Vulkan requires the identity swizzle on storage image views, so for a written image the
        // component selects are applied in the shader here and undone before a write below.
        if (record.is_written) {
            result = Swizzle(ir, result, image.DstSelect());
        }
        // The decode for sRGB bound as UNORM belongs to sampled bindings. A written image uses the
        // same conversion for reads and writes, so the two stay a matching pair.
        const auto read_conversion =
            record.is_written ? conversion : SampledConversionOf(image, profile);
        inst.ReplaceUsesWith(IR::ApplyReadNumberConversionVec4(ir, result, read_conversion));
        return;
    }
    inst.SetArg(1, coords);
    if (op == Opcode::ImageWrite) {
        // Stored back because the multisampled case may have cleared lod in the local copy.
        inst.SetFlags(t.raw);
        inst.SetArg(2, level);
        inst.SetArg(3, sample);
        if (record.is_written) {
            // The unswizzle and conversion instructions land ahead of the write, which then takes
            // their result as its value operand.
            const IR::Value value = Unswizzle(ir, inst.Arg(4), image.DstSelect());
            inst.SetArg(4, IR::ApplyWriteNumberConversionVec4(ir, value, conversion));
        }
    }
}

} // namespace Shader::Optimization
