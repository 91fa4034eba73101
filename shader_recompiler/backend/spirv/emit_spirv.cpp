/*
 * Turns one recompiled shader program into a SPIR-V module, returned as a vector of 32-bit words.
 * EmitSPIRV drives it: Emit walks the structured syntax list, writes the blocks and branches of a
 * single main function into an EmitContext, then declares the entry point, capabilities and float
 * modes from what the program uses and the device profile supports. Phi operands are filled in
 * last, because loops let a phi refer to values and labels that come later in the walk. The
 * caller's Bindings counters run through the whole process, so stages must be emitted one after
 * another with the same object.
 */
#include <atomic>
#include <bit>
#include <unordered_map>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_dispatch.h"
#include "shader_recompiler/backend/spirv/module_validation.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Backend::SPIRV {

namespace {

// Each float-control message is logged once per process.
enum class Once : u32 {
    Fp32DenormFlush,
    Fp16DenormPreserve,
    Fp64DenormPreserve,
    Fp16DenormFlush,
    Fp64DenormFlush,
    DenormModesDiffer,
    Fp32RoundToZero,
    RoundingModesDiffer,
    Fp16RoundToZero,
    Fp64RoundToZero,
    Fp32InfNanPreserve,
    Fp16InfNanPreserve,
    Fp64InfNanPreserve,
    // Sizes the flag array below, so it has to stay last; a new message goes above it.
    Count,
};

// Shared by all translations in the process. Atomic flags let several threads warn at once without
// a lock.
std::array<std::atomic_flag, static_cast<size_t>(Once::Count)> once_flags{};

// test_and_set returns the previous state, so only the first caller for a given message sees false
// and logs. Later calls with the same enumerator are silent even if their text differs.
void WarnOnce(Once which, std::string_view message) {
    if (!once_flags[static_cast<size_t>(which)].test_and_set()) {
        LOG_WARNING(Render_Vulkan, "{}", message);
    }
}

// Used only for log text. Modes 0 to 3 index the table, so 3 gives ToZero, and a larger value such
// as 7 gives Unknown instead of reading past the end.
std::string_view RoundingName(u32 mode) {
    static constexpr std::array<std::string_view, 4> names{"NearestEven", "PlusInf", "MinInf",
                                                           "ToZero"};
    return mode < names.size() ? names[mode] : "Unknown";
}

// Picks the execution model from the logical stage, attaches the modes that stage must declare,
// and registers main under the name "main". Register values outside the handled cases end in
// UNREACHABLE_MSG, so a new primitive or spacing code needs its own case here.
void DefineEntryPoint(EmitContext& ctx, Id main) {
    const Info& info = ctx.info;
    const RuntimeInfo& runtime_info = ctx.runtime_info;
    spv::ExecutionModel model{};
    switch (ctx.l_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModel::Fragment;
        ctx.AddExecutionMode(main, ctx.profile.lower_left_origin_mode
                                       ? spv::ExecutionMode::OriginLowerLeft
                                       : spv::ExecutionMode::OriginUpperLeft);
        // SPIR-V requires DepthReplacing whenever a fragment shader writes its depth; without it
        // the written value has no defined effect.
        if (ctx.Stores(IR::Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        break;
    case SwStage::TessellationControl:
        model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        // For a hull shader this is the number of control points in the output patch, not a limit
        // on emitted vertices as it is for geometry shaders.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, ctx.HullOutputVertices());
        break;
    case SwStage::TessellationEval: {
        model = spv::ExecutionModel::TessellationEvaluation;
        const auto& te = runtime_info.te_info;
        switch (te.tess_type) {
        case 0:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Isolines);
            break;
        case 1:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Triangles);
            break;
        case 2:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Quads);
            break;
        default:
            UNREACHABLE_MSG("Tessellation primitive {}", te.tess_type);
        }
        switch (te.tess_partitioning) {
        // Equal spacing serves both codes: the powers of two are already in the factors, so the
        // fixed tessellator needs no extra mode.
        case 0:
        case 1: // pow2: the hull stage rounds its factors up to powers of two
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            break;
        case 2:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalOdd);
            break;
        case 3:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalEven);
            break;
        default:
            UNREACHABLE_MSG("Tessellation spacing {}", te.tess_partitioning);
        }
        // Topology 3 alone selects counter-clockwise; every other value, including the point
        // topology 0 tested next, takes clockwise.
        ctx.AddExecutionMode(main, te.tess_topology == 3 ? spv::ExecutionMode::VertexOrderCcw
                                                         : spv::ExecutionMode::VertexOrderCw);
        if (te.tess_topology == 0) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::PointMode);
        }
        break;
    }
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry: {
        model = spv::ExecutionModel::Geometry;
        const auto& gs = runtime_info.gs_info;
        // A geometry shader sees one assembled primitive at a time, so list and strip forms fold
        // together: codes 2 and 3 both declare lines, and 4, 6 and 17 all declare triangles.
        switch (gs.in_primitive) {
        case 1:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputPoints);
            break;
        case 2:
        case 3:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputLines);
            break;
        case 4:
        case 6:
        case 17:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Triangles);
            break;
        case 10:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputLinesAdjacency);
            break;
        case 12:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputTrianglesAdjacency);
            break;
        default:
            UNREACHABLE_MSG("Unknown input primitive type {}", gs.in_primitive);
        }
        // Only the first output primitive entry decides the mode, since a SPIR-V geometry entry
        // point can declare just one output topology.
        switch (gs.out_primitive[0]) {
        case 0:
            ctx.AddExecutionMode(main, spv::ExecutionMode::OutputPoints);
            break;
        case 1:
            ctx.AddExecutionMode(main, spv::ExecutionMode::OutputLineStrip);
            break;
        case 2:
            ctx.AddExecutionMode(main, spv::ExecutionMode::OutputTriangleStrip);
            break;
        default:
            UNREACHABLE_MSG("Unknown output primitive type {}",
                            gs.out_primitive[0]);
        }
        // Here the count is the most vertices one invocation may emit. Invocations is how many
        // times the shader runs for each input primitive.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, gs.output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, gs.num_invocations);
        break;
    }
    case SwStage::Compute: {
        model = spv::ExecutionModel::GLCompute;
        const auto& cs = runtime_info.cs_info;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, cs.workgroup_size[0],
                             cs.workgroup_size[1], cs.workgroup_size[2]);
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(ctx.stage));
    }
    // The interface list is read as it stands now, so every input and output variable has to be in
    // ctx.interfaces before this call.
    ctx.AddEntryPoint(model, main, "main", std::span<const Id>(ctx.interfaces.data(),
                                                               ctx.interfaces.size()));
}

// Declares the capabilities and extensions the module needs, drawn from the program's usage flags,
// the attributes it loads or stores, and the device profile. Most optional features are declared
// only when used, so that a driver lacking them can still accept shaders that don't need them.
void SetupCapabilities(EmitContext& ctx, const IR::Program& program) {
    const Info& info = ctx.info;
    const Profile& profile = ctx.profile;
    // These are declared for every shader, whatever it uses.
    for (const auto capability :
         {spv::Capability::Image1D, spv::Capability::Sampled1D, spv::Capability::ImageQuery,
          spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64,
          spv::Capability::StorageBuffer8BitAccess, spv::Capability::StorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    // The WithoutFormat capabilities permit access to storage images whose type carries no texel
    // format. The AMD extension is added only where the device can address a mip level in image
    // loads and stores.
    if (info.has_image_write) {
        ctx.AddCapability(spv::Capability::StorageImageExtendedFormats);
        ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(spv::Capability::ImageQuery);
    }
    // Use and support are paired per resource kind: a shader with only image min/max atomics gets
    // nothing from buffer support alone. Either pair is enough, because one extension and one
    // capability cover both kinds.
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_float_minmax_atomics) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_float_minmax_atomics)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    }
    // The SubgroupLtMask built-in belongs to the ballot capability, so reading it needs the
    // declaration even when no ballot instruction is used.
    if (info.uses_group_ballot || ctx.Loads(IR::Attribute::SubgroupLtMask)) {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    }
    // The vote capability is found by scanning the instructions for GroupAny rather than from a
    // usage flag.
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() == IR::Opcode::GroupAny) {
                ctx.AddCapability(spv::Capability::GroupNonUniformVote);
            }
        }
    }
    // A missing shader clock only logs a warning and translation goes on, unlike the 64-bit
    // atomics below, which assert.
    if (info.uses_shader_clock) {
        if (profile.supports_shader_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::Capability::ShaderClockKHR);
        } else {
            LOG_WARNING(Render_Recompiler,
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    if (ctx.l_stage == SwStage::Geometry) {
        ctx.AddCapability(spv::Capability::Geometry);
    }
    if (ctx.l_stage == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::Capability::DrawParameters);
    }
    // This tests the hardware stage, while the neighbouring checks use the logical stage.
    if (ctx.stage == HwStage::Fragment) {
        // The AMD extension wins when a device offers both ways to read barycentrics.
        // khr_barycentrics is true only if the KHR path is the one taken, matching the branches
        // below.
        const bool khr_barycentrics =
            !profile.supports_amd_vertex_parameter && profile.supports_fragment_barycentric;
        if (profile.supports_amd_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.supports_fragment_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::Capability::FragmentBarycentricKHR);
            ctx.AddCapability(spv::Capability::InterpolationFunction);
        }
        const u32 addr_flags = ctx.runtime_info.fs_info.addr_flags;
        // Per-sample shading is needed if the shader reads the sample index, if either bit 0 or
        // bit 4 of addr_flags is set, or if the KHR path reads per-sample barycentrics. For
        // example, flags 0x10 pass the mask test while 0x22 gives zero.
        if (ctx.Loads(IR::Attribute::SampleIndex) || (addr_flags & 0x11) != 0 ||
            (khr_barycentrics && ctx.Loads(IR::Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(spv::Capability::SampleRateShading);
        }
        // Reading the layer index in a fragment shader uses the Layer built-in, which the Geometry
        // capability enables even though this is not a geometry stage.
        if (ctx.Loads(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::Geometry);
        }
        if (ctx.Stores(IR::Attribute::StencilRef) && profile.supports_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::Capability::StencilExportEXT);
        }
    }
    if (ctx.l_stage == SwStage::TessellationControl || ctx.l_stage == SwStage::TessellationEval) {
        ctx.AddCapability(spv::Capability::Tessellation);
    }
    // Stages ahead of rasterisation need separate capabilities to write the layer or viewport
    // index. A geometry shader may write the layer under its Geometry capability, so only the
    // viewport index needs MultiViewport there.
    if (ctx.l_stage == SwStage::TessellationControl || ctx.l_stage == SwStage::TessellationEval ||
        ctx.l_stage == SwStage::Vertex) {
        if (ctx.Stores(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::ShaderLayer);
        }
        if (ctx.Stores(IR::Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::Capability::ShaderViewportIndex);
        }
    } else if (ctx.l_stage == SwStage::Geometry && ctx.Stores(IR::Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::Capability::MultiViewport);
    }
    // Built-in clip and cull distances (the geometry input block carries a clip distance).
    if ((ctx.clip_distances && !ctx.clip_distance_emulated) || ctx.gl_in) {
        ctx.AddCapability(spv::Capability::ClipDistance);
    }
    if (ctx.cull_distances) {
        ctx.AddCapability(spv::Capability::CullDistance);
    }
    // Both features reach memory through raw 64-bit addresses rather than through descriptors.
    if (info.uses_dma || ctx.VertexMotionVectors()) {
        ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    }
    // Counts the bits set in shared_types. With two or more, say 0b0110, the explicit layout is
    // requested so that differently typed views can share workgroup memory; a single type, 0b0100,
    // needs none.
    if (std::popcount(info.shared_types) > 1 && profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    // Unsupported 64-bit atomics stop here with an assertion, checked separately for buffers and
    // shared memory. One capability then covers both.
    if (info.uses_buffer_int64_atomics) {
        ASSERT_MSG(profile.supports_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your Vulkan "
                   "instance does not advertise");
    }
    if (info.uses_shared_int64_atomics) {
        ASSERT_MSG(profile.supports_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
    }
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
    // Added unconditionally because the three float mode functions that run next rely on its
    // execution modes.
    ctx.AddExtension("SPV_KHR_float_controls");
}

// Requests how denormals are treated, per float width. Float32 mode 0 asks for flushing to zero
// and any other value is only logged. An unsupported request leaves that width at the device's own
// behaviour.
void SetupDenormFlushMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    const Info& info = ctx.info;
    const u32 mode32 = ctx.runtime_info.fp_denorm_mode32;
    const u32 mode16_64 = ctx.runtime_info.fp_denorm_mode16_64;
    if (mode32 == 0) {
        if (profile.supports_fp32_denorm_flush) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, 32);
        } else {
            WarnOnce(Once::Fp32DenormFlush, "Float32 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}", mode32);
    }
    // Without 16-bit or 64-bit floats the second mode has no effect on the module, so neither its
    // modes nor its warnings are wanted.
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    // Devices without separate control must treat all widths alike. With mode32 0 and mode16_64 3,
    // such a device keeps the float32 flush declared above and gets no request for the wider and
    // narrower types.
    if (mode16_64 != mode32 && !profile.supports_separate_denorm_behavior) {
        WarnOnce(Once::DenormModesDiffer,
                 "Float32 and Float16/64 denorm modes are different but the GPU does not support "
                 "that");
        return;
    }
    // Float16 and float64 share one mode value but are checked against the profile one by one, so
    // one may be declared while the other only warns.
    switch (mode16_64) {
    case 3:
        if (profile.supports_fp16_denorm_preserve) {
            ctx.AddCapability(spv::Capability::DenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, 16);
        } else {
            WarnOnce(Once::Fp16DenormPreserve,
                     "Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.supports_fp64_denorm_preserve) {
            ctx.AddCapability(spv::Capability::DenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, 64);
        } else {
            WarnOnce(Once::Fp64DenormPreserve,
                     "Float64 denorm preserving is not supported by the GPU");
        }
        break;
    case 0:
        if (profile.supports_fp16_denorm_flush) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, 16);
        } else {
            WarnOnce(Once::Fp16DenormFlush, "Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.supports_fp64_denorm_flush) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, 64);
        } else {
            WarnOnce(Once::Fp64DenormFlush, "Float64 denorm flushing is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 denorm mode {}", mode16_64);
        break;
    }
}

// Works like the denormal setup, but mode 0, round to nearest even, is taken as the default and
// declares nothing. Only mode 3, round toward zero, produces an execution mode; the remaining
// modes are logged and have no effect.
void SetupRoundingMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    const Info& info = ctx.info;
    const u32 mode32 = ctx.runtime_info.fp_round_mode32;
    const u32 mode16_64 = ctx.runtime_info.fp_round_mode16_64;
    switch (mode32) {
    case 0:
        break;
    case 3:
        if (profile.supports_fp32_round_to_zero) {
            ctx.AddCapability(spv::Capability::RoundingModeRTZ);
            ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, 32);
        } else {
            WarnOnce(Once::Fp32RoundToZero, "Float32 rounding to zero is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unimplemented FP rounding mode {}", RoundingName(mode32));
        break;
    }
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    // Leaves 16-bit and 64-bit floats at the device default when they would need a rounding mode
    // of their own and the device can't separate them. The float32 request made above still
    // stands.
    if (mode16_64 != mode32 && !profile.supports_separate_rounding_mode) {
        WarnOnce(Once::RoundingModesDiffer,
                 "Float32 and Float16/64 rounding modes are different but the GPU does not "
                 "support that");
        return;
    }
    switch (mode16_64) {
    case 0:
        break;
    case 3:
        if (info.uses_fp16) {
            if (profile.supports_fp16_round_to_zero) {
                ctx.AddCapability(spv::Capability::RoundingModeRTZ);
                ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, 16);
            } else {
                WarnOnce(Once::Fp16RoundToZero,
                         "Float16 rounding to zero is not supported by the GPU");
            }
        }
        if (info.uses_fp64) {
            if (profile.supports_fp64_round_to_zero) {
                ctx.AddCapability(spv::Capability::RoundingModeRTZ);
                ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, 64);
            } else {
                WarnOnce(Once::Fp64RoundToZero,
                         "Float64 rounding to zero is not supported by the GPU");
            }
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 rounding mode {}", RoundingName(mode16_64));
        break;
    }
}

// Asks the driver to keep signed zeros, infinities and NaNs intact for each width in use. No
// register mode is consulted: the request is made wherever the profile supports it.
void SetupInfNanPreserveMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    const Info& info = ctx.info;
    // One capability serves all widths, so support for any of them is enough to declare it; the
    // execution modes below then name the exact widths.
    if (profile.supports_fp16_signed_zero_inf_nan_preserve ||
        profile.supports_fp32_signed_zero_inf_nan_preserve ||
        profile.supports_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    if (profile.supports_fp32_signed_zero_inf_nan_preserve) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 32);
    } else {
        WarnOnce(Once::Fp32InfNanPreserve,
                 "Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (info.uses_fp16) {
        if (profile.supports_fp16_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 16);
        } else {
            WarnOnce(Once::Fp16InfNanPreserve,
                     "Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (info.uses_fp64) {
        if (profile.supports_fp64_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 64);
        } else {
            WarnOnce(Once::Fp64InfNanPreserve,
                     "Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

// Fills in the phi operands that were left open during emission. It needs every block emitted
// first, since a loop phi can take a value defined later in the walk, and it needs the finished
// label_map to name the right predecessors.
void PatchPhiNodes(EmitContext& ctx, const IR::Program& program,
                   const std::unordered_map<u32, u32>& label_map) {
    // The builder calls back in the order the phis were emitted: block order, then instruction
    // order.
    std::vector<const IR::Inst*> phis;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() == IR::Opcode::Phi) {
                phis.push_back(&inst);
            }
        }
    }
    size_t next = 0;
    const IR::Inst* phi = nullptr;
    // Operand index 0 marks the start of the next phi. Two phis with two and three operands give
    // the indices 0, 1, 0, 1, 2, so the first two calls use phis[0] and the other three phis[1].
    // This collection order must match the order of emission, or values end up in the wrong phi.
    ctx.PatchDeferredPhi([&](size_t index, Id label) {
        if (index == 0) {
            ASSERT(next < phis.size());
            phi = phis[next++];
        }
        ASSERT(phi != nullptr && phi->GetOpcode() == IR::Opcode::Phi);
        // A block whose emitters opened labels of their own branches from its last label.
        const auto it = label_map.find(label.value);
        // SPIR-V demands that a phi name the block that really branches to it. If block 10 was
        // split by its emitters and ended in label 15, the map turns 10 into 15; a label not in
        // the map is kept.
        const Id predecessor = it != label_map.end() ? Id{it->second} : label;
        return PhiOperand{ctx.Def(phi->Arg(index)), predecessor};
    });
}

} // Anonymous namespace

namespace {

// Builds the whole module in one context: body first, then declarations, then phi patching, then
// assembly. It may throw Refused from any step, which EmitSPIRV catches.
std::vector<u32> Emit(const Profile& profile, const RuntimeInfo& runtime_info,
                      const IR::Program& program, Bindings& binding) {
    EmitContext ctx{profile, runtime_info, program.info, binding};

    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                   ctx.TypeFunction(ctx.void_id));
    // Every block gets its label id before any code is written, because merges, loop exits and
    // branches name blocks that are emitted later. The id is kept in the block's definition, where
    // label_of reads it back.
    for (IR::Block* block : program.blocks) {
        block->SetDefinition(ctx.OpLabel().value);
    }
    std::unordered_map<u32, u32> label_map;
    // The block still waiting for a terminator, or null once one has been written. SPIR-V allows
    // exactly one terminator per block, so this decides whether a fall-through branch is needed.
    IR::Block* current_block = nullptr;
    const auto label_of = [](const IR::Block* block) { return Id{block->Definition()}; };
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        using Type = IR::AbstractSyntaxNode::Type;
        switch (node.type) {
        case Type::Block: {
            IR::Block* const block = node.data.block;
            const Id label = label_of(block);
            // Two block nodes in a row mean fall-through, which SPIR-V lacks, so the open block
            // gets an explicit branch.
            if (current_block) {
                ctx.OpBranch(label);
            }
            current_block = block;
            ctx.AddLabel(label);
            // Instruction emitters that open labels of their own move last_label on, so it has to
            // be reset to this block's label before its instructions run.
            ctx.last_label = label;
            for (IR::Inst& inst : block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // Records where the block really ended. For a block without inner branches this maps
            // the label to itself.
            label_map[label.value] = ctx.last_label.value;
            // Skips the reset after the switch, leaving this block open for the next node to
            // terminate.
            continue;
        }
        case Type::If:
            // A merge instruction must come directly before the branch it describes. There is no
            // else target: a false condition goes straight to the merge block.
            ctx.OpSelectionMerge(label_of(node.data.if_node.merge),
                                 spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond),
                                    label_of(node.data.if_node.body),
                                    label_of(node.data.if_node.merge));
            break;
        case Type::EndIf:
            // If the body already ended, for instance in a return, current_block is null and a
            // second terminator would make the module invalid.
            if (current_block) {
                ctx.OpBranch(label_of(node.data.end_if.merge));
            }
            break;
        case Type::Loop:
            ctx.OpLoopMerge(label_of(node.data.loop.merge),
                            label_of(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(label_of(node.data.loop.body));
            break;
        case Type::Repeat:
            // The loop's back edge: a true condition returns to the header, a false one leaves
            // through the merge block.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    label_of(node.data.repeat.loop_header),
                                    label_of(node.data.repeat.merge));
            break;
        case Type::Break:
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    label_of(node.data.break_node.merge),
                                    label_of(node.data.break_node.skip));
            break;
        case Type::Return:
            ctx.OpReturn();
            break;
        case Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
        // Every node other than a block has closed the current one, so the next block must not add
        // a branch.
        current_block = nullptr;
    }
    ctx.OpFunctionEnd();

    DefineEntryPoint(ctx, main);
    SetupCapabilities(ctx, program);
    SetupDenormFlushMode(ctx, main);
    SetupRoundingMode(ctx, main);
    SetupInfNanPreserveMode(ctx, main);
    PatchPhiNodes(ctx, program, label_map);
    // Moves the next stage past the user-data slots used here, one per set bit: a ud_mask of
    // 0b1011 advances the counter by 3. It comes after the body is emitted, so this stage's own
    // code is built with the starting value.
    binding.user_data += std::popcount(program.info.ud_mask);
    return ctx.Assemble();
}

} // Anonymous namespace

// Entry point for the backend. Advances binding for the next stage and returns the finished words,
// or throws Refused with the program's info attached.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& binding) {
    std::vector<u32> words;
    const TranslationScope scope;
    try {
        words = Emit(profile, runtime_info, program, binding);
    } catch (const Refused& refused) {
        throw Refused{program.info, refused};
    }
    // Validation is optional. An empty string means the module passed; any other text becomes the
    // reason for a refusal, wrapped with the program info by hand because this runs outside the
    // try block.
    if (ValidatesModules()) {
        if (const std::string error = ValidateModule(words); !error.empty()) {
            throw Refused{program.info, Refused{"invalid SPIR-V: " + error}};
        }
    }
    return words;
}

} // namespace Shader::Backend::SPIRV
