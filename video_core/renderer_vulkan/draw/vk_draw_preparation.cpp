/*
 * Prepares pipelines, descriptors and vertex inputs for draws ahead of time, on threads of its
 * own. Build copies a command buffer into a pooled submission and Enqueue queues it under its
 * number. The scanner thread walks submissions in number order and records what each does to the
 * registers. Workers claim scanned submissions, rebuild the registers at their start from
 * base_regs and those records, and fill the draws' slots. BeginSubmission, NextDraw and
 * EndSubmission, called in that order, hand the slots out and retire finished submissions. One
 * mutex guards the queue and the base state.
 */
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <xxhash.h>

#include "common/switches.h"
#include "common/thread.h"
#include "gpu/shim/base/runtime_imports.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/draw/vk_resource_binding.h"
#include "video_core/renderer_vulkan/draw/vk_stats_window.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"

namespace Vulkan {

namespace {

using AmdGpu::RegDirty;

// runtime_disabled_optimizations bit: prepared draws are not handed out.
constexpr u64 kNoPreparedDraws = u64{1} << 13;
// Enough for the submissions a frame keeps in flight.
constexpr size_t MaxFreeSubmissions = 16;
// A let-go submission keeps a draw array or command copy up to this size: a burst of large
// submissions leaves no more than this behind in each.
constexpr size_t MaxPooledBufferBytes = size_t{1} << 20;
// A scanner further behind than this is moved to the live state.
constexpr u64 kRebaseDistance = 64;

// Replays a submission's net effect on the registers without walking its packets. Defaults must go
// in first, because the chunks hold values from the end of the submission and would be wiped by a
// later reset.
void ApplySubmission(AmdGpu::Regs& regs, const PreparedSubmission& submission) {
    if (submission.clear_state) {
        regs.SetDefaults();
    }
    // chunk_data is packed in the order of dirty_chunks. With dirty_chunks {3, 9}, the second
    // chunk is read from chunk_data[1 * ChunkRegs] and written from register 9 * ChunkRegs on.
    for (size_t i = 0; i < submission.dirty_chunks.size(); ++i) {
        std::memcpy(&regs.reg_array[u32{submission.dirty_chunks[i]} * RegDirty::ChunkRegs],
                    &submission.chunk_data[i * RegDirty::ChunkRegs],
                    RegDirty::ChunkRegs * sizeof(u32));
    }
}

// Advances regs and the running hash by one packet. The scanner passes dirty to learn which chunks
// changed; workers pass null because that is already recorded.
void ApplyPacket(AmdGpu::Regs& regs, const u32* header, u64& hash, RegDirty* dirty) {
    AmdGpu::Corvane::ApplyGraphicsRegisterPacket(
        regs, reinterpret_cast<const AmdGpu::PM4Header*>(header), hash, dirty);
}

// One worker's private state.
struct Worker {
    // Register state at the start of submission ready_number, created on the first claim;
    // selection.regs points to it.
    std::unique_ptr<AmdGpu::Regs> regs;
    u64 ready_number = ~u64{0};
    PipelineSelection selection{};
    PrepareContext context;
    // Backs the arrays that prepared draws point to; its blocks move into the submission once the
    // walk is done.
    FlatArena arena;
};

// Scratch lists, one set per thread, so that their capacity is reused from stage to stage. Nothing
// may keep a pointer into them; results are copied into the arena.
thread_local std::vector<AmdGpu::Image> t_images;
thread_local std::vector<u64> t_image_hashes;
thread_local std::vector<AmdGpu::Sampler> t_samplers;
thread_local std::vector<AmdGpu::Buffer> t_buffers;

// Reads the stage's descriptors through info and stores them in arena memory. Entry i of each
// array belongs to entry i of the matching list in info, so no resource may be skipped.
void PrepareResources(PreparedStage& stage, const Shader::Info& info, FlatArena& arena) {
    t_images.clear();
    t_image_hashes.clear();
    t_samplers.clear();
    t_buffers.clear();
    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image image{resource.GetSharp(info)};
        t_images.push_back(image);
        t_image_hashes.push_back(ImageDescHash(image, resource));
    }
    for (const Shader::SamplerResource& resource : info.samplers) {
        t_samplers.push_back(AmdGpu::Sampler{resource.GetSharp(info)});
    }
    for (const Shader::BufferResource& resource : info.buffers) {
        // A buffer that is not a guest buffer has no descriptor to read here. It gets a fixed one,
        // which keeps the later buffers at their own index.
        t_buffers.push_back(resource.buffer_kind == Shader::BufferType::Guest
                                ? AmdGpu::Buffer::FromWords(resource.GetSharp(info))
                                : AmdGpu::Buffer::FromWords({1, 0, 0, 0}));
    }
    stage.images = arena.AppendArray(t_images.data(), t_images.size());
    stage.image_hashes = arena.AppendArray(t_image_hashes.data(), t_image_hashes.size());
    stage.samplers = arena.AppendArray(t_samplers.data(), t_samplers.size());
    stage.buffers = arena.AppendArray(t_buffers.data(), t_buffers.size());
    stage.num_images = static_cast<u32>(t_images.size());
    stage.num_samplers = static_cast<u32>(t_samplers.size());
    stage.num_buffers = static_cast<u32>(t_buffers.size());
}

thread_local std::vector<vk::VertexInputAttributeDescription2EXT> t_attributes;
thread_local std::vector<vk::VertexInputBindingDescription2EXT> t_bindings;
thread_local std::vector<AmdGpu::Buffer> t_vertex_buffers;
thread_local std::vector<PreparedVertexInputs::Range> t_merged;
thread_local std::vector<u8> t_range_index;

// False when an attribute's format has no translation.
bool ReadVertexInputs(const Shader::Info& vs, const Shader::Gcn::FetchShaderData& fetch,
                      const AmdGpu::Regs& regs) {
    for (const Shader::Gcn::VertexAttribute& attribute : fetch.attributes) {
        const AmdGpu::Buffer sharp = attribute.GetSharp(vs);
        const vk::Format format = VertexAttributeFormat(sharp);
        // A descriptor whose data_format is 0 is let through with an undefined format; only a
        // non-zero format without a translation gives up on the draw's vertex inputs.
        if (format == vk::Format::eUndefined && sharp.data_format() != 0) {
            return false;
        }
        const u32 index = attribute.attribute_index;
        const u32 selector = attribute.index_vgpr;
        // Selector 0 advances per vertex. Selectors 1 and 2 advance per instance, with the divisor
        // taken from step rate register 0 or 1; another non-zero selector advances once per
        // instance.
        const u32 divisor = selector == 2   ? regs[AmdGpu::Regs::VgtInstanceStepRate1]
                            : selector == 1 ? regs[AmdGpu::Regs::VgtInstanceStepRate0]
                                            : 1;
        // Every attribute gets a binding of its own with the same number as its location, so the
        // offset within the binding stays 0.
        t_attributes.push_back({.location = index, .binding = index, .format = format, .offset = 0});
        t_bindings.push_back({.binding = index,
                              .stride = sharp.stride(),
                              .inputRate = selector != 0 ? vk::VertexInputRate::eInstance
                                                         : vk::VertexInputRate::eVertex,
                              .divisor = selector != 0 ? divisor : 1});
        t_vertex_buffers.push_back(sharp);
    }
    return true;
}

// Turns the fetch shader's attributes into arena arrays. Each early return leaves out.valid false,
// which does not fail the draw: PrepareSlot still publishes it as Ready.
void PrepareVertexInputs(PreparedVertexInputs& out, const PipelineSelection& selection,
                         const AmdGpu::Regs& regs, FlatArena& arena) {
    out.valid = false;
    const Shader::Info* vs = selection.stage_infos[static_cast<u32>(Shader::SwStage::Vertex)];
    if (vs == nullptr || !selection.fetch_shader) {
        return;
    }
    t_attributes.clear();
    t_bindings.clear();
    t_vertex_buffers.clear();
    t_merged.clear();
    t_range_index.clear();
    // A descriptor table in unmapped memory leaves the inputs to the recording thread.
    void** const volatile recover = VelmoraRuntime::FaultRecoverSlot();
    sigjmp_buf target;
    if (recover != nullptr) {
        // sigsetjmp answers 0 when called directly, and the slot is then armed with target. A
        // fault that jumps back arrives here with a non-zero value, disarms the slot and leaves
        // the inputs invalid. recover is itself volatile, so its value is still good after the
        // jump.
        if (sigsetjmp(target, 0) != 0) {
            *recover = nullptr;
            return;
        }
        *recover = &target;
    }
    const bool read = ReadVertexInputs(*vs, *selection.fetch_shader, regs);
    // The slot points into this stack frame, so it must be cleared before the function returns,
    // whether or not the read succeeded.
    if (recover != nullptr) {
        *recover = nullptr;
    }
    if (!read) {
        return;
    }
    VertexRanges merged;
    MergeVertexRanges(t_vertex_buffers, merged);
    for (const VertexRange& range : merged) {
        t_merged.push_back({range.begin, range.end});
    }
    for (const AmdGpu::Buffer& sharp : t_vertex_buffers) {
        // Buffers with a null address or no size get no entry, so range_index can be shorter than
        // buffers. With three buffers and the second empty it holds two entries, for the first and
        // the third; a reader has to skip in the same way.
        if (sharp.base_address() != 0 && BufferSizeOf(sharp) != 0) {
            // Relies on MergeVertexRanges having put every non-empty buffer into a range, as the
            // result is used without a null check. The index is stored in 8 bits, so it has to
            // stay below 256.
            const VertexRange* range = FindVertexRange(merged, sharp.base_address());
            t_range_index.push_back(static_cast<u8>(range - merged.data()));
        }
    }
    out.attributes = arena.AppendArray(t_attributes.data(), t_attributes.size());
    out.bindings = arena.AppendArray(t_bindings.data(), t_bindings.size());
    out.buffers = arena.AppendArray(t_vertex_buffers.data(), t_vertex_buffers.size());
    out.range_index = arena.AppendArray(t_range_index.data(), t_range_index.size());
    out.ranges = arena.AppendArray(t_merged.data(), t_merged.size());
    out.num_attributes = static_cast<u32>(t_attributes.size());
    out.num_ranges = static_cast<u32>(t_merged.size());
    // Hashes the raw descriptor bytes in attribute order, so the same buffers in another order
    // give another hash. No buffers give 0.
    out.hash = t_vertex_buffers.empty()
                   ? 0
                   : XXH3_64bits(t_vertex_buffers.data(),
                                 t_vertex_buffers.size() * sizeof(AmdGpu::Buffer));
    out.valid = true;
}

// Prepares one draw from the worker's current registers and publishes the outcome. The hash is the
// register hash at this draw and is recorded with it.
void PrepareSlot(PreparedDraw& slot, PipelineCache* cache, Worker& worker, u64 hash) {
    PipelineSelection& selection = worker.selection;
    worker.context.Reset();
    // The selection lives as long as the worker, so what the previous draw left in it has to be
    // cleared before the cache fills it again.
    selection.stage_failed = false;
    selection.fetch_shader.reset();
    selection.stage_infos.fill(nullptr);
    if (cache == nullptr || !cache->PrepareGraphicsPipeline(selection)) {
        slot.Publish(PreparedDraw::Failed);
        return;
    }
    RecordPreparedDraw(slot, worker.context, selection.key, hash, worker.arena);
    for (u32 j = 0; j < slot.num_stages; ++j) {
        PreparedStage& stage = slot.stages[j];
        const auto it = worker.context.infos.find(stage.program);
        // A stage whose program has no entry in the context's infos keeps what RecordPreparedDraw
        // gave it and gets no resource arrays here.
        if (it != worker.context.infos.end()) {
            PrepareResources(stage, *it->second, worker.arena);
        }
    }
    PrepareVertexInputs(slot.vertex_inputs, selection, *worker.regs, worker.arena);
    // Published last, after the stages and vertex inputs are complete, because the thread that
    // takes the draw may look at the slot at any time.
    slot.Publish(PreparedDraw::Ready);
}

bool FrameStatsOn() {
    static const bool on = Common::Switches::IsSet("VELMORA_FRAME_STATS");
    return on;
}

} // Anonymous namespace

// A set value wins: "4" gives 4, "40" is capped to 16, and "0", a negative number or text without
// a leading number gives 0, which turns preparation off. Otherwise half the hardware threads are
// used, from 1 to 8: 12 threads give 6 and 32 give 8.
u32 DrawPreparation::WorkerCount(const char* env, u32 hardware_threads) {
    if (env != nullptr) {
        const int value = std::atoi(env);
        return value <= 0 ? 0 : static_cast<u32>(std::min(value, 16));
    }
    if (hardware_threads <= 1) {
        return 1;
    }
    return std::min<u32>(hardware_threads / 2, 8);
}

// Uses the same walk as the workers, so the count and their slot indices agree on what a draw is.
u32 DrawPreparation::CountDraws(std::span<const u32> dcb) {
    u32 draws = 0;
    WalkDcb(dcb, [](u32) {}, [&draws](u32) { ++draws; });
    return draws;
}

DrawPreparation::DrawPreparation(PipelineCache* pipeline_cache_) : pipeline_cache{pipeline_cache_} {
    const u32 hardware = Common::UsableCores();
    num_workers = WorkerCount(Common::Switches::Text("VELMORA_PREP_WORKERS"), hardware);
    // With no workers there is no scanner either; Build then answers null and the other entry
    // points do next to nothing.
    if (num_workers != 0) {
        scanner = std::jthread{[this](std::stop_token stop) { ScannerLoop(stop); }};
        workers.reserve(num_workers);
        for (u32 i = 0; i < num_workers; ++i) {
            workers.emplace_back([this, i](std::stop_token stop) { WorkerLoop(stop, i); });
        }
    }
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n",
                num_workers, std::max(hardware, 1u));
}

// Stops are requested on all threads before the first join, so that they wind down side by side.
DrawPreparation::~DrawPreparation() {
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    scanner.request_stop();
    {
        // Taking the mutex once makes sure that a thread which had just tested its wait condition
        // is asleep by now and hears the notify.
        std::scoped_lock lock{mutex};
    }
    cv.notify_all();
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
        if (it->joinable()) {
            it->join();
        }
    }
    if (scanner.joinable()) {
        scanner.join();
    }
}

// Copies the command buffer, since the threads read it after the caller has moved on. The
// submission comes from the pool if one is free, so every field must be set again here.
std::shared_ptr<DrawPreparation::Submission> DrawPreparation::Build(std::span<const u32> dcb) {
    if (num_workers == 0) {
        return {};
    }
    std::unique_ptr<Submission> submission;
    {
        std::scoped_lock lock{pool->mutex};
        if (!pool->free.empty()) {
            submission = std::move(pool->free.back());
            pool->free.pop_back();
        }
    }
    if (!submission) {
        submission = std::make_unique<Submission>();
    }
    Submission& s = *submission;
    s.number = 0;
    s.dcb.assign(dcb.begin(), dcb.end());
    s.num_draws = CountDraws(dcb);
    // A reused array is only replaced when it is too small. An array of 100 slots taken for 40
    // draws has its first 40 reset; the rest keep old contents but are out of reach, as indices
    // are checked against num_draws.
    if (s.num_draws > s.draw_capacity) {
        s.draws.reset();
        s.draws = std::make_unique<PreparedDraw[]>(s.num_draws);
        s.draw_capacity = s.num_draws;
    } else {
        for (u32 i = 0; i < s.num_draws; ++i) {
            s.draws[i].Publish(PreparedDraw::NotPrepared);
        }
    }
    s.start_hash = s.end_hash = 0;
    s.clear_state = false;
    s.dirty_chunks.clear();
    s.chunk_data.clear();
    s.scanned = s.claimed = s.finished = false;
    // The deleter recycles the submission instead of freeing it. It holds its own copy of pool and
    // does not touch this object.
    return std::shared_ptr<Submission>(submission.release(), [pool = pool](Submission* released) {
        std::unique_ptr<Submission> owned{released};
        owned->arena_blocks.clear(); // the prepared draws point into these
        if (owned->draw_capacity * sizeof(PreparedDraw) > MaxPooledBufferBytes) {
            owned->draws.reset();
            owned->draw_capacity = 0;
        }
        // Clearing the vector would keep its capacity, so a large copy, above 262144 words, is
        // swapped with an empty one to give the memory back.
        if (owned->dcb.capacity() * sizeof(u32) > MaxPooledBufferBytes) {
            std::vector<u32>{}.swap(owned->dcb);
        }
        std::scoped_lock lock{pool->mutex};
        if (pool->free.size() < MaxFreeSubmissions) {
            pool->free.push_back(std::move(owned));
        }
        // Otherwise freed as `owned` goes, after the lock.
    });
}

// Numbers must be consecutive in the queue, because the other methods find a submission by its
// distance from the front. A null submission, as Build gives without workers, is ignored.
void DrawPreparation::Enqueue(u64 number, std::shared_ptr<Submission> submission) {
    if (!submission) {
        return;
    }
    submission->number = number;
    {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(submission));
    }
    cv.notify_all();
}

void DrawPreparation::BeginSubmission(u64 number, const AmdGpu::Regs& regs, u64 regs_hash) {
    draw_index = 0;
    current.reset();
    if (num_workers == 0) {
        return;
    }
    // Set before the queue is examined, so that workers stop choosing submissions older than this
    // one and stop preparing draws for them.
    cp_number.store(number, std::memory_order_relaxed);
    bool notify = false;
    {
        std::scoped_lock lock{mutex};
        // The first call supplies the live registers as the starting point. Until then the scanner
        // sleeps, as no register state is known to apply packets to.
        if (!primed) {
            seed_regs = std::make_unique<AmdGpu::Regs>(regs);
            base_regs = std::make_unique<AmdGpu::Regs>(regs);
            seed_hash = base_hash = regs_hash;
            seed_number = base_number = number;
            primed = true;
            notify = true;
        }
        // Gives up on submissions that the scanner did not reach in time and restarts from the
        // live registers. With base_number 10 and submission 10 still unscanned, number 74 changes
        // nothing, while 75 drops 10 to 74 and sets the base to 75.
        if (!queue.empty() && number > base_number + kRebaseDistance &&
            queue.front()->number < number && !queue.front()->scanned) {
            *base_regs = regs;
            base_number = number;
            base_hash = regs_hash;
            while (!queue.empty() && queue.front()->number < number) {
                queue.pop_front();
            }
            ++rebases;
            notify = true;
        }
        // The first test keeps the unsigned subtraction from wrapping. With front 20 and three
        // entries, number 22 finds index 2, while 23 leaves current null and the submission runs
        // without prepared draws.
        if (!queue.empty() && number >= queue.front()->number &&
            number - queue.front()->number < queue.size()) {
            current = queue[number - queue.front()->number];
        }
    }
    if (notify) {
        cv.notify_all();
    }
}

// Call once per draw, in command order. The slot can be in any state, so the caller has to check
// it before use.
const PreparedDraw* DrawPreparation::NextDraw() {
    if (!current || draw_index >= current->num_draws) {
        return nullptr;
    }
    // The index moves on even when the switch withholds the slot, so that later draws still match
    // theirs if the switch changes midway.
    PreparedDraw* slot = &current->draws[draw_index++];
    if ((VelmoraRuntime::DisabledOptimizations() & kNoPreparedDraws) != 0) {
        return nullptr;
    }
    return slot;
}

void DrawPreparation::EndSubmission() {
    if (current) {
        current->finished = true;
        current.reset();
    }
    if (num_workers != 0) {
        Collect();
    }
}

// Retires finished submissions from the front and folds their register changes into base_regs, so
// that base_regs is again the state at the start of base_number.
void DrawPreparation::Collect() {
    std::scoped_lock lock{mutex};
    while (!queue.empty() && primed) {
        const std::shared_ptr<Submission>& front = queue.front();
        if (!front->finished) {
            break;
        }
        // The scanner starts at seed_number and will not record anything for these, and the base
        // state already includes their effect.
        if (front->number < seed_number) {
            queue.pop_front();
            continue;
        }
        // Without the scanner's record the base cannot be moved past this submission, so it stays
        // until a later call.
        if (!front->scanned) {
            break;
        }
        ApplySubmission(*base_regs, *front);
        base_number = front->number + 1;
        base_hash = front->end_hash;
        queue.pop_front();
    }
}

// The time window is only looked at on every 1024th draw, which keeps the cost per draw low. The
// counters start again after each printout.
void DrawPreparation::Count(bool used) {
    ++(used ? prepared_used : prepared_missed);
    if (!FrameStatsOn() || static_cast<u32>(prepared_used + prepared_missed) % 1024 != 0) {
        return;
    }
    static StatsWindow window;
    if (!window.Due()) {
        return;
    }
    PrintStats();
    prepared_used = 0;
    prepared_missed = 0;
}

void DrawPreparation::PrintStats() {
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu "
                "scanner rebases)\n",
                static_cast<unsigned long long>(prepared_used),
                static_cast<unsigned long long>(prepared_missed), num_workers,
                static_cast<unsigned long long>(Rebases()));
}

u64 DrawPreparation::Rebases() const {
    std::scoped_lock lock{mutex};
    return rebases;
}

void DrawPreparation::WaitIdle() {
    std::unique_lock lock{mutex};
    // Unclaimed submissions count even when they are not scanned yet, so this waits for the
    // scanner as well. Those below first are left out, since workers will not take them.
    cv.wait(lock, [this] {
        if (busy_workers != 0) {
            return false;
        }
        const u64 first = std::max(cp_number.load(std::memory_order_relaxed), base_number);
        return std::ranges::none_of(queue, [first](const std::shared_ptr<Submission>& s) {
            return s->number >= first && !s->claimed;
        });
    });
}

// Carries one register state and hash through all submissions in number order. That is why a
// submission marked scanned has only scanned ones before it, back to the base.
void DrawPreparation::ScannerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("velmoraport:DrawScan");
    {
        std::unique_lock lock{mutex};
        if (!cv.wait(lock, stop, [this] { return primed; })) {
            return;
        }
    }
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 hash = 0;
    u64 next = 0;
    {
        std::scoped_lock lock{mutex};
        *regs = *seed_regs;
        hash = seed_hash;
        next = seed_number;
    }
    RegDirty dirty{};
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        {
            std::unique_lock lock{mutex};
            const auto waiting = [&] {
                // There is nothing to do while the scanner is level with the base and the queue
                // ends before next.
                return next >= base_number && (queue.empty() || queue.back()->number < next);
            };
            if (!cv.wait(lock, stop, [&] { return !waiting(); })) {
                return;
            }
            // Only a rebase moves base_number past next. The scanner's own state is then outdated
            // and is replaced, and the queue is looked at afresh, as it may now be empty.
            if (next < base_number) {
                *regs = *base_regs;
                hash = base_hash;
                next = base_number;
                continue;
            }
            submission = queue[next - queue.front()->number];
        }
        Submission& s = *submission;
        // Workers start their own walk with this hash, which spares them from hashing the
        // submissions before.
        s.start_hash = hash;
        dirty = {};
        WalkDcb(
            s.dcb, [&](u32 at) { ApplyPacket(*regs, &s.dcb[at], hash, &dirty); }, [](u32) {});
        s.clear_state = dirty.reset;
        s.dirty_chunks.clear();
        s.chunk_data.clear();
        // Chunks are copied after the whole walk, so a chunk written many times is stored once,
        // with its final values.
        for (u32 chunk = 0; chunk < RegDirty::NumChunks; ++chunk) {
            if (!dirty.IsChunkDirty(chunk)) {
                continue;
            }
            s.dirty_chunks.push_back(static_cast<u16>(chunk));
            const u32* words = &regs->reg_array[chunk * RegDirty::ChunkRegs];
            s.chunk_data.insert(s.chunk_data.end(), words, words + RegDirty::ChunkRegs);
        }
        s.end_hash = hash;
        {
            // The record is complete before scanned is set under the mutex; workers test the flag
            // under the same mutex and so see all of it.
            std::scoped_lock lock{mutex};
            s.scanned = true;
            // Holding no reference once scanned lets a submission the others let go return
            // its buffers to the pool at once.
            submission.reset();
        }
        cv.notify_all();
        ++next;
    }
}

void DrawPreparation::WorkerLoop(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName(("velmoraport:DrawPrep" + std::to_string(index)).c_str());
    Worker worker;
    // The selection points into worker itself, so worker must not be moved.
    worker.selection.prepare_context = &worker.context;
    std::vector<std::shared_ptr<Submission>> apply;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> picked;
        {
            std::unique_lock lock{mutex};
            // Picks the oldest eligible submission and, as a side effect, stores it in picked. The
            // mutex is held on each call.
            const auto find = [&] {
                const u64 first = std::max(cp_number.load(std::memory_order_relaxed), base_number);
                for (const std::shared_ptr<Submission>& s : queue) {
                    if (s->scanned && !s->claimed && s->number >= first) {
                        picked = s;
                        return true;
                    }
                }
                return false;
            };
            if (!cv.wait(lock, stop, find)) {
                return;
            }
            // Claiming and raising busy_workers happen under one lock, so no other worker takes
            // the same submission and WaitIdle does not see it claimed with nobody at work on it.
            picked->claimed = true;
            ++busy_workers;
            // The worker's registers can only go forward. Behind the base, the records it would
            // need have left the queue; ahead of the picked submission, changes cannot be undone.
            // Either way it starts again from the base.
            if (!worker.regs || worker.ready_number < base_number ||
                picked->number < worker.ready_number) {
                if (!worker.regs) {
                    worker.regs = std::make_unique<AmdGpu::Regs>();
                    worker.selection.regs = worker.regs.get();
                }
                *worker.regs = *base_regs;
                worker.ready_number = base_number;
            }
            apply.clear();
            const u64 front = queue.front()->number;
            // With ready_number 15 and submission 18 picked, this collects 15, 16 and 17. Holding
            // references lets them be applied without the lock, even if Collect retires them
            // meanwhile.
            for (u64 n = worker.ready_number; n < picked->number; ++n) {
                apply.push_back(queue[n - front]);
            }
        }
        for (const std::shared_ptr<Submission>& s : apply) {
            ApplySubmission(*worker.regs, *s);
        }
        // Dropping the references now lets retired submissions return to the pool while this
        // worker is busy.
        apply.clear();
        Submission& s = *picked;
        u64 hash = s.start_hash;
        worker.arena.Reset();
        u32 draw = 0;
        // Descriptors read ahead of a packet that writes guest memory may be stale by the draw.
        bool memory_written = false;
        WalkDcb(
            s.dcb,
            [&](u32 at) {
                const u32 opcode = (s.dcb[at] >> 8) & 0xFF;
                // Stays set for the rest of the submission, so all later draws in it remain
                // NotPrepared.
                memory_written |= opcode == static_cast<u32>(AmdGpu::PM4ItOpcode::WriteData) ||
                                  opcode == static_cast<u32>(AmdGpu::PM4ItOpcode::DmaData);
                // Registers are applied even when draws are no longer prepared, because the
                // worker's state must be right at the end of the submission.
                ApplyPacket(*worker.regs, &s.dcb[at], hash, nullptr);
            },
            [&](u32) {
                // Counts skipped draws too, which keeps the index in step with NextDraw.
                const u32 i = draw++;
                // cp_number is read again for each draw, so a worker that has been overtaken stops
                // preparing but still finishes the walk.
                if (i < s.num_draws && !memory_written &&
                    s.number >= cp_number.load(std::memory_order_relaxed)) {
                    PrepareSlot(s.draws[i], pipeline_cache, worker, hash);
                }
            });
        // The prepared draws point into these blocks, so the submission takes them over before the
        // worker resets its arena for the next one.
        s.arena_blocks = worker.arena.TakeBlocks();
        worker.ready_number = s.number + 1;
        // Released before busy_workers drops and outside the mutex, since the last reference runs
        // the deleter, which locks the pool.
        picked.reset();
        {
            std::scoped_lock lock{mutex};
            --busy_workers;
        }
        cv.notify_all();
    }
}

} // namespace Vulkan
