#include <bit>
#include <chrono>
#include <csetjmp>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "gpu/shim/runtime_imports.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/pipelines/vk_compile_faults.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;
using Shader::HwStage;
using Shader::SwStage;
using R = AmdGpu::Regs;

constexpr u32 VgtStrmoutConfig = 0xA2E5;
constexpr u32 StagesVertexFragment = 0;
constexpr u32 StagesTessellation = 0x45;
constexpr u32 StagesTessellationGeometry = 0xAD;
constexpr u32 StagesGeometry = 0xB0;

u32 PgmRegister(HwStage stage) {
    return R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * static_cast<u32>(stage);
}

// Vertex attribute formats are read as the host stores them.
AmdGpu::NumberFormat VertexNumberFormat(AmdGpu::NumberFormat n, u32 d) {
    using N = AmdGpu::NumberFormat;
    switch (n) {
    case N::Unorm:
        return d == 4 || d == 11 || d == 13 || d == 14 ? N::Uint : n;
    case N::Uscaled:
        return N::Uint;
    case N::Sscaled:
    case N::SnormNz:
        return N::Sint;
    case N::Float:
        return d == 1 ? N::Uint : n;
    default:
        return n;
    }
}

} // namespace

void PipelineCache::RefuseDraw(const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::scoped_lock lock{mutex};
    if (warned.insert(reason).second) {
        LOG_WARNING(Render_Vulkan, "Draw refused: {}", reason);
    }
}

bool PipelineCache::UseAsync(const PipelineSelection& sel, HwStage stage) const {
    const AmdGpu::ShaderStageEnable stages{(*sel.regs)[R::VgtShaderStagesEn]};
    return AsyncCompilation() && !compilations_finished && stage != HwStage::Compute &&
           !stages.HsEn();
}

bool PipelineCache::RefreshGraphicsStages(PipelineSelection& sel) {
    const AmdGpu::Regs& regs = *sel.regs;
    sel.fetch_shader.reset();
    sel.stage_failed = false;
    sel.stage_infos.fill(nullptr);
    sel.stage_modules.fill(vk::ShaderModule{});
    Shader::Backend::Bindings bindings{};
    const AmdGpu::ShaderStageEnable enable{regs[R::VgtShaderStagesEn]};
    bool refused = false;

    const auto stage_step = [&](HwStage hw, SwStage s) -> bool {
        const u32 index = static_cast<u32>(s);
        const u32 pgm = PgmRegister(hw);
        const u64 address = AmdGpu::ShaderCodeAddress(regs[pgm], regs[pgm + 1]);
        if (!enable.IsStageEnabled(static_cast<u32>(hw)) || address == 0) {
            sel.key.stage_ids[index] = 0;
            sel.stage_infos[index] = nullptr;
            return false;
        }
        const auto* code = reinterpret_cast<const u32*>(address);
        const AmdGpu::BinaryInfo* binary = AmdGpu::SearchBinaryInfo(code);
        if (binary == nullptr) {
            refused = true;
            return false;
        }
        const Shader::ShaderParams params{
            .user_data = &regs.reg_array[pgm + 4],
            .code = {code, binary->NumWords()},
            .hash = binary->Hash(),
        };
        const ProgramResult result = GetProgram(sel, hw, s, params, bindings);
        sel.stage_infos[index] = result.info;
        sel.stage_modules[index] = result.module;
        sel.key.stage_ids[index] = result.stage_id;
        if (result.program == nullptr) {
            if (result.refused) {
                refused = true;
            } else {
                sel.stage_failed = true;
            }
            return false;
        }
        if (result.fetch_shader != nullptr && result.fetch_shader->has_value()) {
            sel.fetch_shader = *result.fetch_shader;
        }
        return true;
    };

    stage_step(HwStage::Fragment, SwStage::Fragment);
    if (sel.stage_failed || refused) {
        return false;
    }
    const Shader::Info* fs = sel.stage_infos[static_cast<u32>(SwStage::Fragment)];
    sel.key.ps_color_mask = fs ? fs->mrt_mask : 0;
    sel.key.num_color_attachments =
        sel.key.ps_color_mask == 0 ? 0 : 32 - std::countl_zero(sel.key.ps_color_mask);

    const auto unsupported_geometry = [&](const char* detail, bool capture) {
        LOG_WARNING(Render_Vulkan, "Geometry shader stage unsupported, skipping");
        if (detail != nullptr) {
            RenderTrace::RecordAnomaly(RenderTrace::Anomaly::UnsupportedStage, detail, capture);
        }
        return false;
    };
    const auto geometry_features_unsupported = [&](bool report) {
        const bool onchip = ((regs[R::VgtGsMode] >> 21) & 3) != 0;
        if (!onchip && regs[VgtStrmoutConfig] == 0) {
            return false;
        }
        LOG_WARNING(Render_Vulkan, "Geometry shader features unsupported, skipping");
        if (report) {
            RenderTrace::RecordAnomaly(RenderTrace::Anomaly::UnsupportedStage,
                                       "EsGs onchip/strmout unsupported", false);
        }
        return true;
    };
    const auto& features = instance.GetFeatures();
    const u32 stages_en = regs[R::VgtShaderStagesEn];
    switch (stages_en) {
    case StagesVertexFragment:
        stage_step(HwStage::Vertex, SwStage::Vertex);
        if (sel.stage_failed || refused) {
            return false;
        }
        break;
    case StagesTessellation:
        if (!features.tessellationShader) {
            return false;
        }
        if (!stage_step(HwStage::Hull, SwStage::TessellationControl) ||
            !stage_step(HwStage::Vertex, SwStage::TessellationEval) ||
            !stage_step(HwStage::Local, SwStage::Vertex)) {
            return false;
        }
        break;
    case StagesTessellationGeometry:
        if (!features.tessellationShader) {
            return false;
        }
        if (!features.geometryShader) {
            return unsupported_geometry(nullptr, false);
        }
        if (geometry_features_unsupported(false)) {
            return false;
        }
        if (!stage_step(HwStage::Hull, SwStage::TessellationControl) ||
            !stage_step(HwStage::Export, SwStage::TessellationEval) ||
            !stage_step(HwStage::Local, SwStage::Vertex) ||
            !stage_step(HwStage::Geometry, SwStage::Geometry)) {
            return false;
        }
        break;
    case StagesGeometry:
        if (!features.geometryShader) {
            return unsupported_geometry("EsGs geometry unsupported", true);
        }
        if (geometry_features_unsupported(true)) {
            return false;
        }
        if (!stage_step(HwStage::Export, SwStage::Vertex) ||
            !stage_step(HwStage::Geometry, SwStage::Geometry)) {
            return false;
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "unimplemented shader stage {}", stages_en);
        RenderTrace::LogOnce([&] { return fmt::format("{:#x}", stages_en); },
                             "pipeline.unsupported_stage",
                             [&] { return fmt::format("stage_enable={:#x}", stages_en); });
        return false;
    }

    const Shader::Info* vs = sel.stage_infos[static_cast<u32>(SwStage::Vertex)];
    if (vs != nullptr && sel.fetch_shader) {
        const auto& attributes = sel.fetch_shader->attributes;
        if (attributes.size() > sel.key.vertex_formats.size()) {
            RefuseDraw(fmt::format("a fetch shader with {} vertex attributes", attributes.size()));
            return false;
        }
        if (!instance.IsVertexInputDynamicStateSupported()) {
            for (std::size_t i = 0; i < attributes.size(); ++i) {
                const AmdGpu::Buffer sharp = attributes[i].GetSharp(*vs);
                u32 d = sharp.data_format();
                d = d == 7 ? 6 : d == 8 ? 9 : d;
                const auto n = VertexNumberFormat(
                    static_cast<AmdGpu::NumberFormat>(sharp.num_format()), sharp.data_format());
                sel.key.vertex_formats[i] =
                    CorvaneToVK::TrySurfaceFormat(static_cast<AmdGpu::DataFormat>(d), n);
            }
        }
    }
    return true;
}

ProgramResult PipelineCache::FoundPermutation(Program& program, const Shader::Info& info,
                                              u64 perm_idx,
                                              Shader::Backend::Bindings& bindings) const {
    bindings.unified += static_cast<u32>(info.buffers.size() + info.images.size() +
                                         info.samplers.size());
    bindings.buffer += static_cast<u32>(info.buffers.size());
    bindings.user_data += static_cast<u32>(std::popcount(info.ud_mask));
    const Program::Module& module = program.modules[perm_idx];
    return {
        .program = &program,
        .info = &info,
        .module = module.module,
        .fetch_shader = &module.spec.fetch_shader_data,
        .stage_id = StageId(info.pgm_hash, perm_idx),
    };
}

ProgramResult PipelineCache::GetProgram(PipelineSelection& sel, HwStage stage, SwStage l_stage,
                                        const Shader::ShaderParams& params,
                                        Shader::Backend::Bindings& bindings) {
    const Shader::RuntimeInfo* built = BuildRuntimeInfo(sel, stage, l_stage);
    if (built == nullptr) {
        return {.refused = true};
    }
    Shader::RuntimeInfo runtime_info = *built;
    if (sel.prepare_context != nullptr) {
        return GetPreparedProgram(sel, stage, params, runtime_info, bindings);
    }

    auto it = programs.find(params.hash);
    Program* program = it != programs.end() ? it->second.get() : nullptr;
    const bool async = UseAsync(sel, stage);
    if (!async && program != nullptr) {
        if (program->pending_compilation) {
            const auto start = Clock::now();
            WaitForPending(*program);
            g_velmoraport_compile_wait_ns += NanosSince(start);
            PublishShaders(false);
        }
        if (program->modules.empty() && !program->compile_failed &&
            !program->pending_compilation) {
            std::unique_lock lock{programs_mutex};
            programs.erase(params.hash);
            program = nullptr;
        }
    }
    const u64 code_address = reinterpret_cast<u64>(params.code.data());

    if (program != nullptr) {
        if (program->compile_failed) {
            return {};
        }
        if (program->modules.empty()) {
            if (async && !program->pending_compilation) {
                QueueShader(*program, stage, l_stage, params, runtime_info, bindings, 0, true,
                            std::nullopt);
            }
            return {};
        }
        if (!program->info_copy) {
            std::unique_lock lock{programs_mutex};
            program->info_copy = std::make_unique<Shader::Info>(program->info);
        }
        Shader::Info& info = program->info;
        info.user_data = params.UserData();
        info.pgm_base = code_address;
        info.RefreshFlatBuf();
        Shader::StageSpecialization spec{info, runtime_info, profile, bindings};

        const auto matches = [&](u64 index) {
            return index < program->modules.size() && program->modules[index].module &&
                   program->modules[index].spec == spec;
        };
        if (matches(program->last_used)) {
            return FoundPermutation(*program, info, program->last_used, bindings);
        }
        for (u64 i = 0; i < program->modules.size(); ++i) {
            if (matches(i)) {
                program->last_used = i;
                return FoundPermutation(*program, info, i, bindings);
            }
        }
        if (program->pending_compilation) {
            return {};
        }
        for (const Shader::StageSpecialization& failed : program->failed_specs) {
            if (failed == spec) {
                return {};
            }
        }
        const u64 perm_idx = program->modules.size();
        if (async) {
            QueueShader(*program, stage, l_stage, params, runtime_info, bindings, perm_idx, false,
                        std::move(spec));
            return {};
        }
        Shader::Info fresh{stage, l_stage, params.hash, params.UserData(), code_address};
        vk::ShaderModule module;
        u64 module_sum = 0;
        try {
            module = CompileModule(fresh, runtime_info, params.code, perm_idx, bindings,
                                   module_sum);
        } catch (const std::exception& e) {
            ReportShaderFailure(*program, false, &spec, params.hash, perm_idx, e.what(), false);
            return {};
        } catch (...) {
            ReportShaderFailure(*program, false, &spec, params.hash, perm_idx,
                                "Unknown compiler error", false);
            return {};
        }
        const u64 stage_id = StageId(params.hash, perm_idx);
        RegisterShaderMeta(program->info, spec.fetch_shader_data, spec, stage_id, perm_idx,
                           module_sum);
        {
            std::unique_lock lock{programs_mutex};
            program->AddPermut(module, std::move(spec));
        }
        const Program::Module& added = program->modules[perm_idx];
        return {
            .program = program,
            .info = &program->info,
            .module = added.module,
            .fetch_shader = &added.spec.fetch_shader_data,
            .stage_id = stage_id,
        };
    }

    auto owned = std::make_unique<Program>(
        instance.GetDevice(),
        Shader::Info{stage, l_stage, params.hash, params.UserData(), code_address});
    program = owned.get();
    if (async) {
        QueueShader(*program, stage, l_stage, params, runtime_info, bindings, 0, true,
                    std::nullopt);
        std::unique_lock lock{programs_mutex};
        programs.emplace(params.hash, std::move(owned));
        return {};
    }
    const Shader::Backend::Bindings start = bindings;
    vk::ShaderModule module;
    u64 module_sum = 0;
    std::string error;
    try {
        module = CompileModule(program->info, runtime_info, params.code, 0, bindings, module_sum);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown compiler error";
    }
    if (!module) {
        {
            std::unique_lock lock{programs_mutex};
            programs.emplace(params.hash, std::move(owned));
        }
        ReportShaderFailure(*program, true, nullptr, params.hash, 0, error, false);
        return {};
    }
    Shader::StageSpecialization spec{program->info, runtime_info, profile, start};
    const u64 stage_id = StageId(params.hash, 0);
    RegisterShaderMeta(program->info, spec.fetch_shader_data, spec, stage_id, 0, module_sum);
    {
        std::unique_lock lock{programs_mutex};
        program->AddPermut(module, std::move(spec));
        program->info_copy = std::make_unique<Shader::Info>(program->info);
        programs.emplace(params.hash, std::move(owned));
    }
    const Program::Module& added = program->modules[0];
    return {
        .program = program,
        .info = &program->info,
        .module = added.module,
        .fetch_shader = &added.spec.fetch_shader_data,
        .stage_id = stage_id,
    };
}

Shader::Info* PipelineCache::PreparedInfo(PrepareContext& context,
                                          const Shader::ShaderParams& params) {
    const auto it = programs.find(params.hash);
    if (it == programs.end() || !it->second->info_copy) {
        return nullptr;
    }
    const Program& program = *it->second;
    auto& slot = context.infos[&program];
    if (!slot) {
        slot = std::make_unique<Shader::Info>(*program.info_copy);
    }
    slot->user_data = params.UserData();
    slot->pgm_base = reinterpret_cast<u64>(params.code.data());
    return slot.get();
}

ProgramResult PipelineCache::GetPreparedProgram(PipelineSelection& sel, HwStage stage,
                                                const Shader::ShaderParams& params,
                                                const Shader::RuntimeInfo& runtime_info,
                                                Shader::Backend::Bindings& bindings) {
    PrepareContext* const volatile context = sel.prepare_context;
    std::shared_lock lock{programs_mutex};
    Shader::Info* const volatile info = PreparedInfo(*context, params);
    if (info == nullptr) {
        context->failed = true;
        return {};
    }
    // A guest fault while the user data is followed jumps back here; the programs lock is
    // released by its guard. The specialisation's storage is taken first and freed by the jump
    // (what the half-built object had allocated itself is abandoned).
    using Spec = Shader::StageSpecialization;
    static_assert(alignof(Spec) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* const volatile storage = ::operator new(sizeof(Spec));
    void** const volatile recover = VelmoraRuntime::FaultRecoverSlot();
    sigjmp_buf target;
    if (recover != nullptr) {
        if (sigsetjmp(target, 0) != 0) {
            *recover = nullptr;
            ::operator delete(storage);
            context->failed = true;
            return {};
        }
        *recover = &target;
    }
    info->RefreshFlatBuf();
    Spec* const built = new (storage) Spec{*info, runtime_info, profile, bindings};
    if (recover != nullptr) {
        *recover = nullptr;
    }
    return MatchPrepared(sel, *info, std::unique_ptr<Spec>{built}, params, stage, bindings);
}

ProgramResult PipelineCache::MatchPrepared(PipelineSelection& sel, Shader::Info& info,
                                           std::unique_ptr<Shader::StageSpecialization> spec,
                                           const Shader::ShaderParams& params, HwStage stage,
                                           Shader::Backend::Bindings& bindings) {
    PrepareContext& context = *sel.prepare_context;
    Program& program = *programs.find(params.hash)->second;
    for (u64 i = 0; i < program.modules.size(); ++i) {
        const Program::Module& module = program.modules[i];
        if (!module.module || !(module.spec == *spec)) {
            continue;
        }
        ASSERT_MSG(context.num_stages < context.stages.size(), "Too many prepared stages");
        context.stages[context.num_stages++] = {
            .program = &program,
            .hash = params.hash,
            .hw_stage = static_cast<u32>(stage),
            .code_address = info.pgm_base,
            .flat_ud = &info.flattened_ud_buf,
        };
        ProgramResult result = FoundPermutation(program, info, i, bindings);
        // Taken while the programs lock still keeps the permutation list as it is.
        if (result.fetch_shader->has_value()) {
            sel.fetch_shader = *result.fetch_shader;
        }
        result.fetch_shader = nullptr;
        return result;
    }
    context.failed = true;
    return {};
}

vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, u64 perm_idx,
                                              Shader::Backend::Bindings& bindings,
                                              u64& module_sum) {
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", Shader::StageName(info.stage),
             info.pgm_hash, perm_idx != 0 ? "(permutation)" : "");
    DumpShader(code, info.pgm_hash, info.stage, perm_idx, "bin");
    const auto start = Clock::now();
    struct Count {
        Clock::time_point start;
        Shader::Pools& pools;
        ~Count() {
            g_velmoraport_compile_ns += NanosSince(start);
            ++g_velmoraport_compiles;
            pools.ReleaseContents();
        }
    } count{start, shader_pools};

    std::vector<u32> spv;
    {
        const CompileFaults& faults = InjectedFaults();
        if (faults.translate) {
            faults.translate(info);
        }
        Shader::IR::Program program =
            Shader::TranslateProgram(code, shader_pools, info, runtime_info, profile);
        if (faults.emit) {
            faults.emit(info);
        }
        spv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    }
    DumpShader(spv, info.pgm_hash, info.stage, perm_idx, "spv");
    (void)GetShaderPatch(info.pgm_hash, info.stage, perm_idx, "spv");
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = CompileSPV(spv, device);
    module_sum = ModuleChecksum(spv);
    RegisterShaderBinary(std::move(spv), info.pgm_hash, perm_idx);
    SetObjectName(device, module, "{}", GetShaderName(info.stage, info.pgm_hash, perm_idx));
    return module;
}

} // namespace Vulkan
