/*
 * Turns the shader registers of a draw into compiled modules, one stage after another, and fills
 * the key that picks the pipeline. RefreshGraphicsStages drives this: a draw resolves a stage
 * through ResolveStage, which tries a memo of the previous result before the full lookup in
 * GetProgram, while a preparation goes to GetPreparedProgram and accepts existing permutations
 * only. Programs are found by code hash, and their permutations by comparing specialisations. The
 * binding counters run through the stages, so the order in which stages are resolved is part of
 * the result. programs_mutex guards the map and the permutation lists against preparations, which
 * read them under a shared lock.
 */
#include <bit>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "gpu/shim/base/runtime_imports.h"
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
// These are whole values of VgtShaderStagesEn, compared for equality in RefreshGraphicsStages; a
// value with one bit more or less ends in its default case and refuses the draw.
constexpr u32 StagesVertexFragment = 0;
constexpr u32 StagesTessellation = 0x45;
constexpr u32 StagesTessellationGeometry = 0xAD;
constexpr u32 StagesGeometry = 0xB0;

// Gives the register with the low half of the stage's code address. The high half follows at +1,
// and the user data starts at +4.
u32 PgmRegister(HwStage stage) {
    return R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * static_cast<u32>(stage);
}

// Vertex attribute formats are read as the host stores them.
AmdGpu::NumberFormat VertexNumberFormat(AmdGpu::NumberFormat n, u32 d) {
    using N = AmdGpu::NumberFormat;
    // Uscaled always becomes Uint, while Float becomes Uint for data format 1 and otherwise stays
    // Float. d is the data format as the descriptor has it, before the caller remaps it.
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

// Warns once per distinct text. A reason with a number in it, such as the attribute count, warns
// once for each number.
void PipelineCache::RefuseDraw(const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::scoped_lock lock{mutex};
    if (warned.insert(reason).second) {
        LOG_WARNING(Render_Vulkan, "Draw refused: {}", reason);
    }
}

// Compute shaders and draws with the hull stage enabled compile on the calling thread whatever the
// setting says, and so does everything after FinishCompilations.
bool PipelineCache::UseAsync(const PipelineSelection& sel, HwStage stage) const {
    const AmdGpu::ShaderStageEnable stages{(*sel.regs)[R::VgtShaderStagesEn]};
    return AsyncCompilation() && !compilations_finished && stage != HwStage::Compute &&
           !stages.HsEn();
}

// Returns true when the stages of the draw are resolved and the key's stage fields are filled. On
// false, stage_failed tells the cases apart: set, a shader is still compiling or has failed;
// clear, the draw is refused or uses something unsupported.
bool PipelineCache::RefreshGraphicsStages(PipelineSelection& sel) {
    const AmdGpu::Regs& regs = *sel.regs;
    // The last draw's attributes lend their storage to this one's.
    std::optional<Shader::Gcn::FetchShaderData> spare = std::move(sel.fetch_shader);
    sel.fetch_shader.reset();
    sel.stage_failed = false;
    sel.stage_infos.fill(nullptr);
    sel.stage_modules.fill(vk::ShaderModule{});
    Shader::Backend::Bindings bindings{};
    const AmdGpu::ShaderStageEnable enable{regs[R::VgtShaderStagesEn]};
    bool refused = false;

    // Resolves one hardware stage into the slot of its software stage. A stage that is disabled or
    // has address 0 also returns false, but sets neither stage_failed nor refused, so callers that
    // can do without the stage look at those flags instead of the result.
    const auto stage_step = [&](HwStage hw, SwStage s) -> bool {
        const u32 index = static_cast<u32>(s);
        const u32 pgm = PgmRegister(hw);
        const u64 address = AmdGpu::ShaderCodeAddress(regs[pgm], regs[pgm + 1]);
        if (!enable.IsStageEnabled(static_cast<u32>(hw)) || address == 0) {
            // Id 0 in the key stands for an absent stage.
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
        // The memo used by ResolveStage is written without a lock, so a preparation bypasses it.
        const ProgramResult result = sel.prepare_context == nullptr
                                         ? ResolveStage(sel, hw, s, params, bindings)
                                         : GetProgram(sel, hw, s, params, bindings);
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
            // The old value is moved in first so that the copy below assigns over an existing
            // object and can reuse its attribute storage instead of allocating.
            if (spare) {
                sel.fetch_shader = std::move(spare);
                spare.reset();
            }
            sel.fetch_shader = *result.fetch_shader;
        }
        return true;
    };

    // The result is ignored because a draw may have no fragment shader. A failure ends the refresh
    // here, before the other stages are looked up or queued.
    stage_step(HwStage::Fragment, SwStage::Fragment);
    if (sel.stage_failed || refused) {
        return false;
    }
    const Shader::Info* fs = sel.stage_infos[static_cast<u32>(SwStage::Fragment)];
    sel.key.ps_color_mask = fs ? fs->mrt_mask : 0;
    // One past the highest colour target written, so gaps count. A mask of 0b101 has 29 leading
    // zeros in 32 bits and gives 3 attachments, the middle one unused.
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
        // Either of the two features is enough to refuse: a nonzero two-bit field at bit 21 of the
        // mode register, or a nonzero stream-out configuration.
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
    // Lines out of triangle or quad patches: Vulkan tessellates those domains into triangles
    // or points only.
    const auto tessellated_lines = [&] {
        const u32 tf_param = regs[R::VgtTfParam];
        // Refuses when bits 5 to 7 hold 1 and the low two bits are not 0. For example 0x21 is
        // refused, and 0x20 passes because its domain is 0.
        if (((tf_param >> 5) & 7) != 1 || (tf_param & 3) == 0) {
            return false;
        }
        RefuseDraw("tessellated lines over triangle or quad patches");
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
    // With tessellation the API vertex shader runs in the Local stage and the evaluation shader in
    // the hardware Vertex stage.
    case StagesTessellation:
        if (!features.tessellationShader || tessellated_lines()) {
            return false;
        }
        // Evaluation stops at the first stage that is not available, and later ones are not looked
        // up. The sequence also fixes the binding numbers, so reordering it would select different
        // permutations.
        if (!stage_step(HwStage::Hull, SwStage::TessellationControl) ||
            !stage_step(HwStage::Vertex, SwStage::TessellationEval) ||
            !stage_step(HwStage::Local, SwStage::Vertex)) {
            return false;
        }
        break;
    case StagesTessellationGeometry:
        if (!features.tessellationShader || tessellated_lines()) {
            return false;
        }
        if (!features.geometryShader) {
            return unsupported_geometry(nullptr, false);
        }
        if (geometry_features_unsupported(false)) {
            return false;
        }
        // As above, but the evaluation shader runs in Export because the geometry shader follows
        // it.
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
        // Both stages are required. While the export shader is still compiling in the background,
        // the geometry shader is not queued; that happens on a later draw.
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

    // The API vertex shader sits in this slot in all four layouts, whichever hardware stage ran
    // it, so one lookup serves them.
    const Shader::Info* vs = sel.stage_infos[static_cast<u32>(SwStage::Vertex)];
    if (vs != nullptr && sel.fetch_shader) {
        const auto& attributes = sel.fetch_shader->attributes;
        // The key has a fixed number of format slots, and the loop below would write past them.
        if (attributes.size() > sel.key.vertex_formats.size()) {
            RefuseDraw(fmt::format("a fetch shader with {} vertex attributes", attributes.size()));
            return false;
        }
        // With dynamic vertex input the formats are set outside the pipeline, so leaving them out
        // of the key lets draws with different formats share one.
        if (!instance.IsVertexInputDynamicStateSupported()) {
            for (std::size_t i = 0; i < attributes.size(); ++i) {
                const AmdGpu::Buffer sharp = attributes[i].GetSharp(*vs);
                u32 d = sharp.data_format();
                // Data format 7 is read as 6 and 8 as 9. The number format is still chosen from
                // the unmapped value, so the two must not be merged into one variable.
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

// Returns an existing permutation and moves the binding counters past it, so the next stage is
// compared with the numbering it was compiled for. A stage with 2 buffers, 3 images, 1 sampler and
// 3 bits in ud_mask adds 6 to unified, 2 to buffer and 3 to user_data. The returned fetch_shader
// points into the permutation itself and is valid as long as the list keeps it there.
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

namespace {

// The bytes of the logged ranges, one range after another.
void CopyReads(const Shader::Gcn::GuestReadLog& reads, std::vector<u8>& bytes) {
    bytes.clear();
    for (const Shader::Gcn::GuestReadLog::Range& range : reads.Ranges()) {
        const auto* const first = reinterpret_cast<const u8*>(range.address);
        bytes.insert(bytes.end(), first, first + range.bytes);
    }
}

// Compares guest memory as it is now with the bytes CopyReads took from the same log. Ranges of 16
// and 8 bytes are compared at offsets 0 and 16, so both functions must walk the ranges in the same
// order. An empty log counts as equal.
bool SameReads(const Shader::Gcn::GuestReadLog& reads, std::span<const u8> bytes) {
    std::size_t offset = 0;
    for (const Shader::Gcn::GuestReadLog::Range& range : reads.Ranges()) {
        if (std::memcmp(reinterpret_cast<const void*>(range.address), bytes.data() + offset,
                        range.bytes) != 0) {
            return false;
        }
        offset += range.bytes;
    }
    return true;
}

// Part of the memo test because the starting bindings go into the specialisation: the same shader
// after a different earlier stage can need another permutation.
bool SameBindings(const Shader::Backend::Bindings& a, const Shader::Backend::Bindings& b) {
    return a.unified == b.unified && a.buffer == b.buffer && a.user_data == b.user_data;
}

using UserDataBits = std::array<u32, Shader::ShaderParams::NumUserData>;

// Marks the registers a descriptor's words are read from; false for a word past them.
template <std::size_t N>
bool MarkWords(UserDataBits& bits, const std::array<u16, N>& locations, u8 mask,
               const std::array<u32, N>& word_bits) {
    for (std::size_t i = 0; i < N; ++i) {
        // An unknown location is skipped before the bounds test, which would otherwise reject the
        // whole stage for it.
        if ((mask & (1u << i)) == 0 || locations[i] == Shader::UNKNOWN_LOCATION) {
            continue;
        }
        if (locations[i] >= bits.size()) {
            return false;
        }
        bits[locations[i]] |= word_bits[i];
    }
    return true;
}

// The bits of each user-data register that the stage's specialisation is built from, when it
// reads them only from the registers themselves (no walker, no descriptor past them): a buffer
// descriptor's address and the registers no descriptor comes from choose no permutation.
bool SpecializationBits(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                        UserDataBits& bits) {
    constexpr u32 All = ~0u;
    // Word 0 and the low half of word 1 are left out. A draw that only moves its buffer to another
    // address within those bits therefore still matches the memo.
    constexpr std::array<u32, 4> BufferBits{0, 0xFFFF0000u, All, All};
    constexpr std::array<u32, 8> ImageBits{All, All, All, All, All, All, All, All};
    constexpr std::array<u32, 4> SamplerBits{All, All, All, All};
    bits.fill(0);
    // In these cases the registers alone do not decide the specialisation. The caller then
    // compares the inputs in full instead of by mask.
    if (info.srt_info.walker_func || !info.fmasks.empty()) {
        return false;
    }
    const auto mark = [&](u32 reg, u32 word_bits) {
        if (reg >= bits.size()) {
            return false;
        }
        bits[reg] |= word_bits;
        return true;
    };
    // The two registers hold the fetch shader's address, and a different fetch shader can mean
    // different attributes, so every bit counts.
    if (info.has_fetch_shader &&
        !(mark(info.fetch_shader_sgpr_base, All) && mark(info.fetch_shader_sgpr_base + 1, All))) {
        return false;
    }
    if (fetch) {
        for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
            bool marked = true;
            // The descriptor lies in the registers themselves, so its four words are marked as a
            // buffer. Otherwise the registers hold a pointer to a table; the pointer is marked
            // whole, and the table's contents are covered by the read log.
            if (attribute.table_sgpr == Shader::Gcn::UserDataTable) {
                for (u32 w = 0; w < 4; ++w) {
                    marked = marked && mark(attribute.table_dword + w, BufferBits[w]);
                }
            } else {
                marked = mark(attribute.table_sgpr, All) && mark(attribute.table_sgpr + 1, All);
            }
            if (!marked) {
                return false;
            }
        }
    }
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (!MarkWords(bits, buffer.locations, buffer.location_mask, BufferBits)) {
            return false;
        }
    }
    for (const Shader::ImageResource& image : info.images) {
        if (!MarkWords(bits, image.locations, image.location_mask, ImageBits)) {
            return false;
        }
    }
    for (const Shader::SamplerResource& sampler : info.samplers) {
        if (!MarkWords(bits, sampler.locations, sampler.location_mask, SamplerBits)) {
            return false;
        }
        // For this kind of fixup one more register influences the sampler, and it is marked in
        // full.
        if (sampler.fixup_kind == 4 && sampler.fixup_location != Shader::UNKNOWN_LOCATION &&
            !mark(sampler.fixup_location, All)) {
            return false;
        }
    }
    return true;
}

// The specialisation of these stages also reads the tessellation constants in guest memory.
bool ReadsTessConstants(const Shader::Info& info) {
    return (info.l_stage == SwStage::TessellationControl ||
            info.l_stage == SwStage::TessellationEval) &&
           info.tess_consts_dword_offset >= 0;
}

} // namespace

// Looks up a stage for a draw, with a memo per software stage in front of GetProgram. On a miss
// the full lookup runs with its guest reads logged, and the memo is rebuilt from the registers,
// the reads and the result. The next draw with the same inputs is then answered by comparison,
// without building a specialisation.
ProgramResult PipelineCache::ResolveStage(PipelineSelection& sel, HwStage stage, SwStage l_stage,
                                          const Shader::ShaderParams& params,
                                          Shader::Backend::Bindings& bindings) {
    StageMemo& memo = stage_memos[static_cast<u32>(l_stage)];
    // A user-data snapshot of this thread would stand in for the registers.
    const bool plain = Shader::Info::num_ud_snapshots == 0;
    if (plain && memo.program != nullptr) {
        if (auto reused = ReuseStage(memo, sel, stage, l_stage, params, bindings)) {
            ++stage_reuses;
            return *reused;
        }
    }
    // Cleared before the lookup, so that an early return below leaves no memo rather than an
    // outdated one.
    memo.program = nullptr;
    // GetProgram advances bindings, and the memo has to be compared with the value the stage
    // started from.
    const Shader::Backend::Bindings start = bindings;
    Shader::Gcn::GuestReadLog reads;
    ProgramResult result;
    {
        const Shader::Gcn::ScopedGuestReadLog log{reads};
        result = GetProgram(sel, stage, l_stage, params, bindings);
    }
    Program* const program = result.program;
    // A memo is kept only if it can be checked again later. An overflowed log is missing reads,
    // and last_used must name the very module that was returned. When it does not, the draw still
    // gets its result and the next full lookup gets another chance to record.
    if (!plain || program == nullptr || !result.module || reads.overflow ||
        program->last_used >= program->modules.size() ||
        program->modules[program->last_used].module != result.module ||
        result.info != &program->info || ReadsTessConstants(program->info)) {
        return result;
    }
    memo.program = program;
    memo.stage = stage;
    memo.code_address = reinterpret_cast<u64>(params.code.data());
    memo.hash = params.hash;
    memo.perm_idx = program->last_used;
    memo.module = result.module;
    memo.bindings = start;
    std::ranges::copy(params.UserData(), memo.user_data.begin());
    // When this is false, user_data_bits is not used and ReuseStage compares the registers or the
    // flattened buffer instead.
    memo.bits_known =
        SpecializationBits(program->info, program->modules[memo.perm_idx].spec.fetch_shader_data,
                           memo.user_data_bits);
    memo.runtime_info = sel.runtime_infos[static_cast<u32>(l_stage)];
    // The flattened buffer is compared when the relevant bits are not known, as a walker can
    // gather it from memory behind the registers.
    memo.flat_buf = program->info.flattened_ud_buf;
    memo.reads = reads;
    CopyReads(reads, memo.read_bytes);
    return result;
}

// The full resolution would read equal inputs and find the same permutation first.
std::optional<ProgramResult> PipelineCache::ReuseStage(StageMemo& memo, PipelineSelection& sel,
                                                       HwStage stage, SwStage l_stage,
                                                       const Shader::ShaderParams& params,
                                                       Shader::Backend::Bindings& bindings) {
    const u64 code_address = reinterpret_cast<u64>(params.code.data());
    if (memo.stage != stage || memo.code_address != code_address || memo.hash != params.hash ||
        !SameBindings(memo.bindings, bindings)) {
        return std::nullopt;
    }
    const auto it = programs.find(params.hash);
    // GetProgram may have erased the program and freed it. The pointers are compared before
    // memo.program is dereferenced; looking inside it first could touch freed memory.
    if (it == programs.end() || it->second.get() != memo.program) {
        return std::nullopt;
    }
    Program& program = *memo.program;
    // A failure, a pending compilation or a newer last_used means the full lookup might answer
    // differently now, so the memo gives way.
    if (program.compile_failed || program.pending_compilation ||
        program.last_used != memo.perm_idx || memo.perm_idx >= program.modules.size() ||
        program.modules[memo.perm_idx].module != memo.module) {
        return std::nullopt;
    }
    const std::span<const u32> user_data = params.UserData();
    if (memo.bits_known) {
        for (std::size_t i = 0; i < memo.user_data.size(); ++i) {
            // Differences outside the mask are dropped. With mask 0xFFFF0000, 0x00100012 and
            // 0x00100034 differ by 0x26, which masks to 0 and still matches.
            if (((user_data[i] ^ memo.user_data[i]) & memo.user_data_bits[i]) != 0) {
                return std::nullopt;
            }
        }
    } else if (!program.info.srt_info.walker_func &&
               !std::ranges::equal(user_data, memo.user_data)) {
        // Without a walker the flattened user data is the registers' copy.
        return std::nullopt;
    }
    // Other registers feed the runtime info, so it is rebuilt from the current state and compared
    // as a whole.
    const Shader::RuntimeInfo* built = BuildRuntimeInfo(sel, stage, l_stage);
    if (built == nullptr || !(*built == memo.runtime_info)) {
        return std::nullopt;
    }
    Shader::Info& info = program.info;
    // The permutation may be the same while the user data is not, for instance with a new buffer
    // address, so the Info is brought up to date for this draw even on a hit. If the test below
    // fails, GetProgram sets the same fields again.
    info.user_data = params.UserData();
    info.pgm_base = code_address;
    info.RefreshFlatBuf();
    // With known bits the flattened buffer may differ in bits that do not matter, so it is left
    // out there; the logged memory is compared in both cases.
    if ((!memo.bits_known && info.flattened_ud_buf != memo.flat_buf) ||
        !SameReads(memo.reads, memo.read_bytes)) {
        return std::nullopt;
    }
    return FoundPermutation(program, info, memo.perm_idx, bindings);
}

// The full lookup: finds the program by hash and the permutation by specialisation, and compiles
// or queues what is missing. A result without a program means there is nothing to draw with yet,
// or a failure; refused is set only when no runtime info could be built. On the asynchronous path
// a missing shader gives an empty result at once, and later draws pick it up after publication.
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
    // A synchronous request can meet a program that was queued earlier. Its job is awaited and
    // published here, so that the same shader is not compiled twice.
    if (!async && program != nullptr) {
        if (program->pending_compilation) {
            const auto start = Clock::now();
            WaitForPending(*program);
            g_velmoraport_compile_wait_ns += NanosSince(start);
            PublishShaders(false);
        }
        // Such a program was created but its compilation never got queued. It is removed so that
        // the code below compiles it as new.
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
        // Only the asynchronous path reaches this with nothing pending: an earlier attempt found
        // no room in the pool, and it is repeated on each draw until one is accepted.
        if (program->modules.empty()) {
            if (async && !program->pending_compilation) {
                QueueShader(*program, stage, l_stage, params, runtime_info, bindings, 0, true,
                            std::nullopt);
            }
            return {};
        }
        // Preparations copy this Info under the lock instead of program->info, because the lines
        // below rewrite that one without holding it.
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
            // An entry may have no module, and such a slot must not match.
            return index < program->modules.size() && program->modules[index].module &&
                   program->modules[index].spec == spec;
        };
        // Consecutive draws tend to use the same permutation, so the last one is tried before the
        // full scan.
        if (matches(program->last_used)) {
            return FoundPermutation(*program, info, program->last_used, bindings);
        }
        for (u64 i = 0; i < program->modules.size(); ++i) {
            if (matches(i)) {
                program->last_used = i;
                return FoundPermutation(*program, info, i, bindings);
            }
        }
        // The pending compilation may be the very one wanted. Another is not started until it is
        // published, so a program gains its permutations one by one.
        if (program->pending_compilation) {
            return {};
        }
        // Without this list a permutation that cannot be compiled would be tried again on each
        // draw that needs it.
        for (const Shader::StageSpecialization& failed : program->failed_specs) {
            if (failed == spec) {
                return {};
            }
        }
        const u64 perm_idx = program->modules.size();
        if (async) {
            // If the pool has no room nothing is recorded, and the next draw that needs this
            // permutation comes here again.
            QueueShader(*program, stage, l_stage, params, runtime_info, bindings, perm_idx, false,
                        std::move(spec));
            return {};
        }
        // Translation fills in the Info it is given. A fresh one keeps the program's shared Info,
        // which the existing permutations refer to, from being changed.
        Shader::Info fresh{stage, l_stage, params.hash, params.UserData(), code_address};
        vk::ShaderModule module;
        ModuleSeal module_seal;
        try {
            module = CompileModule(fresh, runtime_info, params.code, perm_idx, bindings,
                                   module_seal);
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
                           module_seal);
        {
            // Compilation ran without the lock; it is taken just to change the list, so
            // preparations are held up briefly.
            std::unique_lock lock{programs_mutex};
            program->AddPermut(module, std::move(spec));
        }
        const Program::Module& added = program->modules[perm_idx];
        // Built by hand rather than through FoundPermutation, because CompileModule has been given
        // bindings to advance and a second step would shift the stages that follow.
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
    // The program is entered even when queueing failed. It then has neither modules nor a pending
    // job, and the branch for known programs queues it again.
    if (async) {
        QueueShader(*program, stage, l_stage, params, runtime_info, bindings, 0, true,
                    std::nullopt);
        std::unique_lock lock{programs_mutex};
        programs.emplace(params.hash, std::move(owned));
        return {};
    }
    // The specialisation must hold the bindings from before emission, since later lookups build
    // theirs before advancing them.
    const Shader::Backend::Bindings start = bindings;
    vk::ShaderModule module;
    ModuleSeal module_seal;
    std::string error;
    try {
        module = CompileModule(program->info, runtime_info, params.code, 0, bindings, module_seal);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown compiler error";
    }
    // The failed program is kept in the map and marked, so its hash is answered with an empty
    // result from now on. The raw pointer stays valid after the move, because the object itself
    // does not move.
    if (!module) {
        {
            std::unique_lock lock{programs_mutex};
            programs.emplace(params.hash, std::move(owned));
        }
        ReportShaderFailure(*program, true, nullptr, params.hash, 0, error, false);
        return {};
    }
    // Made after compilation, as it depends on what translation has written into program->info.
    Shader::StageSpecialization spec{program->info, runtime_info, profile, start};
    const u64 stage_id = StageId(params.hash, 0);
    RegisterShaderMeta(program->info, spec.fetch_shader_data, spec, stage_id, 0, module_seal);
    {
        // The program enters the map complete, with its module and info_copy in place, so a
        // preparation cannot meet it half built.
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

// Gives the preparation its own Info for a program, made once per context and pointed at the
// current user data on each call, so draws that rewrite program.info do not interfere. Null if the
// program is unknown or has no info_copy yet. The caller must hold programs_mutex.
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

// The lookup for a preparation. It compiles nothing: a missing program, a missing permutation or a
// guest fault sets context->failed and returns an empty result. The shared lock is held to the
// end, including MatchPrepared.
ProgramResult PipelineCache::GetPreparedProgram(PipelineSelection& sel, HwStage stage,
                                                const Shader::ShaderParams& params,
                                                const Shader::RuntimeInfo& runtime_info,
                                                Shader::Backend::Bindings& bindings) {
    // Volatile, like the other locals read after the jump, so that their values come from memory
    // and not from a register the jump may have restored differently.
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
    // Plain operator new promises no more than this alignment, so a more strictly aligned type
    // would need another allocation here and in the release after a fault.
    static_assert(alignof(Spec) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* const volatile storage = ::operator new(sizeof(Spec));
    // May be null, in which case the work below runs without a recovery point.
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
    // This call and the constructor below are the steps that follow guest pointers, and both lie
    // inside the armed stretch.
    info->RefreshFlatBuf();
    Spec* const built = new (storage) Spec{*info, runtime_info, profile, bindings};
    // The jump target lives in this stack frame, so the slot has to be cleared before the frame is
    // left, and before code runs that owns objects a jump would skip.
    if (recover != nullptr) {
        *recover = nullptr;
    }
    return MatchPrepared(sel, *info, std::unique_ptr<Spec>{built}, params, stage, bindings);
}

// Finds the permutation that equals spec and notes the stage in the context. Requires the programs
// lock to be held and the program to be present, which GetPreparedProgram has established. It
// leaves last_used alone, because the shared lock does not allow writing to the program.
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
        // flat_ud points into the Info owned by the context, so it is valid as long as the context
        // keeps that entry.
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
        // The pointer leads into the permutation list, which may change once the lock is released.
        // Null tells stage_step that the attributes have been copied already.
        result.fetch_shader = nullptr;
        return result;
    }
    context.failed = true;
    return {};
}

// Translates, emits and creates one module on the calling thread, and lets compiler exceptions
// through to GetProgram. info is filled in by translation and bindings is handed to emission to
// advance, so a caller that needs the starting values must copy them first.
vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, u64 perm_idx,
                                              Shader::Backend::Bindings& bindings,
                                              ModuleSeal& module_seal) {
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", Shader::StageName(info.stage),
             info.pgm_hash, perm_idx != 0 ? "(permutation)" : "");
    DumpShader(code, info.pgm_hash, info.stage, perm_idx, "bin");
    const auto start = Clock::now();
    // Its destructor also runs when compilation throws, so failed attempts are counted too and the
    // shared pools are emptied for the next one.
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
        // The IR program lives in this inner block so that it is destroyed before count releases
        // the pool contents it was allocated from.
        const CompileFaults& faults = InjectedFaults();
        if (faults.translate) {
            faults.translate(info);
        }
        Shader::IR::Program program =
            Shader::TranslateProgram(code, shader_pools, info, runtime_info, profile,
                                     workgroup_limits);
        if (faults.emit) {
            faults.emit(info);
        }
        spv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    }
    DumpShader(spv, info.pgm_hash, info.stage, perm_idx, "spv");
    (void)GetShaderPatch(info.pgm_hash, info.stage, perm_idx, "spv");
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = CompileSPV(spv, device);
    // Reads the words, so it has to come before they are moved into RegisterShaderBinary.
    module_seal = SealModule({info.stage, info.pgm_hash, perm_idx}, spv);
    RegisterShaderBinary(std::move(spv), info.pgm_hash, perm_idx);
    SetObjectName(device, module, "{}", GetShaderName(info.stage, info.pgm_hash, perm_idx));
    return module;
}

} // namespace Vulkan
