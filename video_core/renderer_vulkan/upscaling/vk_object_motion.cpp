/*
 * Tracks where the vertices of a draw were stored last frame, so that a shader can pair each
 * stored position with its previous one and derive per-object motion. A draw's index range comes
 * from IndexRange; PrepareDraw hands the draw to History, which reserves room in the position
 * store and looks up last frame's room, and the result becomes a 32-byte parameter record whose
 * number goes back to the caller. Attach and PrepareRead move the motion image between drawing and
 * compute reading, sharing its tracked layout. OnFrameStart must run between frames, since it
 * swaps the history and frees a slot of records.
 */
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <xxhash.h>

#include "common/velmora_stats.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/base/runtime_imports.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace Motion {

namespace {

// Odd, so multiplying by it modulo 2^64 is reversible and loses no bits of the hash.
constexpr u64 kGolden = 0x9E3779B97F4A7C15ull;

// The shifted copies of h make the result depend on the order of the values, so two fields with
// swapped contents hash differently.
constexpr void Mix(u64& h, u64 v) {
    h ^= v + kGolden + (h << 6) + (h >> 2);
}

// A multiplication carries only upwards, so the shift brings the well-mixed upper bits back down
// into the lower ones.
constexpr u64 Finish(u64 h) {
    h *= kGolden;
    return h ^ (h >> 29);
}

} // Anonymous namespace

u64 History::Hash::operator()(const Key& key) const {
    u64 h = 0;
    for (const u64 v : {key.vertex_hash, key.motion_key, key.index_address, key.index_hash,
                        u64{key.num_indices}, u64{key.num_instances}, u64{key.instance_offset},
                        u64{key.first_vertex}, u64{key.vertex_count}, u64{key.occurrence}}) {
        Mix(h, v);
    }
    return Finish(h);
}

// Leaves out index_hash, first_vertex and vertex_count, the three values that come from measuring
// the indices, so a gate key can be hashed without an index scan.
u64 History::GateHash::operator()(const GateKey& key) const {
    u64 h = 0;
    for (const u64 v : {key.vertex_hash, key.motion_key, key.index_address, u64{key.num_indices},
                        u64{key.num_instances}, u64{key.instance_offset}, u64{key.occurrence}}) {
        Mix(h, v);
    }
    return Finish(h);
}

// Finds last frame's base for the draw and reserves num_instances * vertex_count positions for
// this frame. Base 0 means none, so the two halves of the answer can be present independently; a
// rejected draw gets neither.
History::Placement History::Prepare(const Draw& draw) {
    ++draws;
    Key key{draw.vertex_hash,     draw.motion_key,  draw.index_address,
            draw.index_hash,      draw.num_indices, draw.num_instances,
            draw.instance_offset, draw.first_vertex, draw.vertex_count,
            0};
    // The key still has occurrence 0 here, so identical draws share one counter. The first gets
    // occurrence 0, the second 1, and so on, which matches the second copy of this frame with the
    // second copy of the last, provided their order holds.
    u32& seen = occurrences.Insert(key).first->value;
    key.occurrence = seen++;

    // 64-bit: a product or an end that wraps 32 bits would send the stores past the store.
    const u64 n = u64{draw.num_instances} * draw.vertex_count;
    // Rejects an empty draw, a last vertex index beyond 31 bits and an instance end that would not
    // fit 32 bits. For example, first_vertex 0x7FFFFFFF with vertex_count 1 still passes, with
    // vertex_count 2 it does not.
    if (n == 0 || u64{draw.first_vertex} + draw.vertex_count - 1 > 0x7FFFFFFFu ||
        u64{draw.instance_offset} + draw.num_instances >= (u64{1} << 32)) {
        ++invalid;
        return {};
    }

    Placement placement{.current_base = 0,
                        .previous_base = 0,
                        .vertex_count = draw.vertex_count,
                        .instance_count = draw.num_instances,
                        .first_vertex = draw.first_vertex,
                        .instance_offset = draw.instance_offset};
    const u64 hash = Hash{}(key);
    if (const u32* previous = previous_draws.find(key, hash)) {
        placement.previous_base = *previous;
        ++with_history;
    } else {
        ++unmatched;
    }
    // used never exceeds budget, so the subtraction cannot wrap. A draw that does not fit keeps
    // its previous base, but as it is not entered in current_draws, it will be unmatched next
    // frame.
    if (n > u64{budget} - used) {
        ++capacity_skips;
        return placement;
    }
    // Even frames fill bases 1 to budget and odd frames the next budget positions, so last frame's
    // positions stay intact while this frame's are written. With a budget of 1000 and 200 used, an
    // odd frame gives base 1201. The added 1 keeps 0 free to mean no base.
    placement.current_base = used + 1 + ((frame & 1) != 0 ? budget : 0);
    used += static_cast<u32>(n);
    const auto [slot, inserted] = current_draws.Insert(key, hash);
    if (inserted) {
        slot->value = placement.current_base;
    }
    ++stored;
    return placement;
}

void History::NextFrame() {
    // The swap turns this frame's table into the history, and the clear then empties the older
    // one. Clearing first would lose the history.
    std::swap(previous_draws, current_draws);
    current_draws.Clear();
    occurrences.Clear();
    std::swap(previous_gates, current_gates);
    current_gates.Clear();
    gate_occurrences.Clear();
    // The parity of frame selects the half of the store, so it has to advance together with the
    // table swap: the bases in previous_draws then point into the half that is not being written.
    ++frame;
    used = 0;
}

size_t IndexRangeCache::KeyHash::operator()(const Key& key) const {
    u64 h = key.index_address * kGolden;
    h ^= ((u64{key.index_count} << 32) | static_cast<u32>(key.base_vertex)) + (h << 6) + (h >> 2);
    // Restart takes the low bit and the index size the bits above it, so the combinations stay
    // distinct: 16-bit indices give 4 or 5, 32-bit ones 8 or 9.
    h ^= u64{static_cast<u32>(u32{key.primitive_restart} + 2 * key.index_size)} + (h << 6) +
         (h >> 2);
    return h;
}

namespace {

// Returns false when no index counted, either because count is 0 or because each one was a restart
// marker; lowest and highest then hold only their starting values and must not be used.
template <typename Index>
bool Extremes(const void* data, u32 count, bool restart, s64& lowest, s64& highest) {
    constexpr Index restart_value = std::numeric_limits<Index>::max();
    Index low = restart_value;
    Index high = 0;
    bool any = false;
    for (u32 i = 0; i < count; ++i) {
        Index index;
        // Copying by bytes puts no alignment demand on the index data.
        std::memcpy(&index, static_cast<const u8*>(data) + u64{i} * sizeof(Index), sizeof(Index));
        // Without primitive restart the largest value is an ordinary index and takes part in the
        // range.
        if (restart && index == restart_value) {
            continue;
        }
        low = std::min(low, index);
        high = std::max(high, index);
        any = true;
    }
    lowest = low;
    highest = high;
    return any;
}

} // Anonymous namespace

// Any index size other than 2 is read as 32-bit. The hash is taken even when the range is
// rejected, so a change in the data can still be noticed.
IndexRangeCache::Result IndexRangeCache::Measure(const Indices& indices) {
    Result result;
    s64 lowest = 0;
    s64 highest = 0;
    const bool any =
        indices.data != nullptr && indices.count != 0 &&
        (indices.index_size == 2
             ? Extremes<u16>(indices.data, indices.count, indices.primitive_restart, lowest,
                             highest)
             : Extremes<u32>(indices.data, indices.count, indices.primitive_restart, lowest,
                             highest));
    // Signed 64-bit arithmetic lets a negative base vertex work and exposes a range that starts
    // below zero. Indices 4 to 9 with base -3 give first_vertex 1 and vertex_count 6.
    const s64 first = lowest + indices.base_vertex;
    if (any && first >= 0 && highest + indices.base_vertex < (s64{1} << 31)) {
        result.first_vertex = static_cast<u32>(first);
        result.vertex_count = static_cast<u32>(highest - lowest + 1);
    }
    result.index_hash = indices.data != nullptr ? XXH3_64bits(indices.data, indices.bytes) : 0;
    return result;
}

// Calls scan only when a measurement is due, so the caller can put the cost of reaching the index
// data there. A reused result may be up to RescanFrames - 1 frames behind the data.
IndexRangeCache::Result IndexRangeCache::Find(const Key& key, u64 frame, const Scan& scan) {
    Entry& entry = entries[key];
    entry.last_use = frame;
    // The age counts from the last scan and not the last use, so an entry used in every frame is
    // still measured again.
    if (entry.valid && frame - entry.last_scan < RescanFrames) {
        ++reused;
        return entry.result;
    }
    ++scanned;
    const Result result = Measure(scan());
    if (entry.valid && (result.index_hash != entry.result.index_hash ||
                        result.first_vertex != entry.result.first_vertex ||
                        result.vertex_count != entry.result.vertex_count)) {
        ++changed;
    }
    entry.result = result;
    entry.last_scan = frame;
    entry.valid = true;
    return result;
}

// Sweeps once per AgingFrames frames, so an unused entry lives between AgingFrames + 1 and twice
// AgingFrames frames after its last use.
void IndexRangeCache::Age(u64 frame) {
    if (frame % AgingFrames != 0) {
        return;
    }
    std::erase_if(entries, [frame](const auto& item) {
        return frame - item.second.last_use > AgingFrames;
    });
}

} // namespace Motion

namespace {

// Bit of runtime_disabled_optimizations: no draw gets a parameter record.
constexpr u64 kNoObjectMotionRecords = u64{1} << 29;

// Waits for all earlier commands and memory accesses, so callers need to name only the coming use
// and not who touched the image last.
vk::ImageMemoryBarrier2 LayoutBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    return ImageBarrier(image, from, to, vk::PipelineStageFlagBits2::eAllCommands,
                        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, stage,
                        access);
}

} // Anonymous namespace

// Each early return leaves the object alive but disabled, in which state OnFrameStart does nothing
// and PrepareDraw returns 0.
ObjectMotion::ObjectMotion(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_},
      image{instance_.GetDevice(), instance_.GetAllocator()} {
    const VelmoraSettings::Values* settings = VelmoraSettings::Get();
    if (settings->upscaler.load() == 0) {
        std::printf("Object motion: off (the upscaler is off)\n");
        return;
    }
    if (!settings->object_motion.load()) {
        std::printf("Object motion: off (enable with VELMORA_OBJECT_MOTION=1)\n");
        return;
    }
    if (!instance.GetFeatures().vertexPipelineStoresAndAtomics) {
        std::printf("Object motion: vertexPipelineStoresAndAtomics unsupported, off\n");
        return;
    }
    if (!CreateBuffers()) {
        DestroyBuffers();
        std::printf("Object motion: buffer creation failed, off\n");
        return;
    }
    // Record 0 belongs to no draw: PrepareDraw returns 0 for a draw without a record, and the
    // zeroed flags there say that it has neither base.
    std::memset(params, 0, 32);
    const vk::Device device = instance.GetDevice();
    // Published only after both buffers exist, as the destructor resets these shared addresses
    // only when enabled was set.
    Shader::MotionVectors::params_address =
        device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = param_buffer});
    Shader::MotionVectors::positions_address =
        device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = position_buffer});
    enabled = true;
    std::printf("Object motion: on (%u vertices per frame)\n", VerticesPerFrame);
}

ObjectMotion::~ObjectMotion() {
    // The draw scheduler may already be finished and its command buffer reset by its owner:
    // wait for what was submitted without ending a command buffer.
    scheduler.WaitSubmitted();
    if (enabled) {
        Shader::MotionVectors::params_address = 0;
        Shader::MotionVectors::positions_address = 0;
    }
    DestroyBuffers();
}

// On failure some buffers may already exist; the caller has to run DestroyBuffers.
bool ObjectMotion::CreateBuffers() {
    MemoryAllocator& allocator = instance.GetAllocator();
    const vk::BufferUsageFlags usage =
        vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
    const vk::Device device = instance.GetDevice();
    if (allocator.CreateBuffer({.size = ParamBytes, .usage = usage},
                               {.usage = MemoryUsage::Upload}, &param_buffer,
                               &param_allocation) != vk::Result::eSuccess ||
        param_allocation.mapped == nullptr) {
        return false;
    }
    params = param_allocation.mapped;
    if (allocator.CreateBuffer({.size = PositionBytes, .usage = usage},
                               {.usage = MemoryUsage::DeviceLocal, .dedicated = true},
                               &position_buffer, &position_allocation) != vk::Result::eSuccess) {
        return false;
    }
    return device.getBufferAddress({.buffer = param_buffer}) != 0 &&
           device.getBufferAddress({.buffer = position_buffer}) != 0;
}

// Nulls the handles it releases, so it copes with a half-finished creation and with the second
// call from the destructor after the constructor failed.
void ObjectMotion::DestroyBuffers() {
    MemoryAllocator& allocator = instance.GetAllocator();
    if (param_buffer) {
        allocator.DestroyBuffer(param_buffer, param_allocation);
        param_buffer = vk::Buffer{};
        params = nullptr;
    }
    if (position_buffer) {
        allocator.DestroyBuffer(position_buffer, position_allocation);
        position_buffer = vk::Buffer{};
    }
}

void ObjectMotion::OnFrameStart() {
    if (!enabled) {
        return;
    }
    Motion::History& h = history;
    // Printed before NextFrame, which resets the used count shown as the last frame's.
    if (VelmoraStats::enabled && frame % 600 == 0 && h.draws != 0) {
        std::printf("Object motion: %llu draws, %llu stored, %llu with history, %llu unmatched, "
                    "%llu capacity skips, %llu invalid, %llu still (600 frames); last frame "
                    "%u/%u vertices; index ranges %llu reused, %llu scanned (%llu found "
                    "changed), %zu cached\n",
                    static_cast<unsigned long long>(h.draws),
                    static_cast<unsigned long long>(h.stored),
                    static_cast<unsigned long long>(h.with_history),
                    static_cast<unsigned long long>(h.unmatched),
                    static_cast<unsigned long long>(h.capacity_skips),
                    static_cast<unsigned long long>(h.invalid),
                    static_cast<unsigned long long>(h.still), h.used, VerticesPerFrame,
                    static_cast<unsigned long long>(index_ranges.reused),
                    static_cast<unsigned long long>(index_ranges.scanned),
                    static_cast<unsigned long long>(index_ranges.changed),
                    index_ranges.entries.size());
        h.draws = h.stored = h.with_history = h.unmatched = 0;
        h.capacity_skips = h.invalid = h.still = 0;
        index_ranges.reused = index_ranges.scanned = index_ranges.changed = 0;
    }
    history.NextFrame();
    ++frame;
    index_ranges.Age(frame);

    // The slot about to be refilled may still be read by the GPU from FrameSlots frames ago.
    // Waiting for its last tick keeps the CPU from overwriting those records; 0 means that no
    // record was written there.
    u64& tick = slot_ticks[frame % FrameSlots];
    if (tick != 0) {
        scheduler.Wait(tick);
        tick = 0;
    }
    records = 0;
    // Makes the first Attach of the new frame clear the image.
    attached = false;

    // The barrier is recorded outside rendering. It makes last frame's stored positions visible to
    // this frame's vertex shaders and holds back new writes until older reads of the same half are
    // done.
    scheduler.EndRendering();
    scheduler.Record([](vk::CommandBuffer cmd) {
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
}

// Returns the record number for the draw, or 0 when it gets none. A draw turned away by the first
// check never reaches History, so it leaves no positions for the next frame either.
u32 ObjectMotion::PrepareDraw(const Motion::Draw& draw) {
    if (!enabled || (VelmoraRuntime::DisabledOptimizations() & kNoObjectMotionRecords) != 0 ||
        records >= RecordsPerSlot) {
        return 0;
    }
    const Motion::History::Placement p = history.Prepare(draw);
    if (p.current_base == 0 && p.previous_base == 0) {
        return 0;
    }
    ++records;
    const u32 slot = static_cast<u32>(frame % FrameSlots);
    // records was just raised, so numbers start at 1. With 1000 records per slot, the third draw
    // in slot 2 gets 2003, written at byte 64096.
    const u32 number = slot * RecordsPerSlot + records;
    // Bit 0 says that positions are to be stored, bit 1 that previous ones exist.
    const u32 flags = (p.current_base != 0 ? 1u : 0u) | (p.previous_base != 0 ? 2u : 0u);
    const std::array<u32, 8> record{p.current_base,  p.previous_base,   p.vertex_count, flags,
                                    p.first_vertex, p.instance_offset, p.instance_count, 0};
    std::memcpy(params + u64{number} * 32, record.data(), sizeof(record));
    // Overwritten by each draw, so the slot ends up with the tick of its last user, the one
    // OnFrameStart has to wait for.
    slot_ticks[slot] = scheduler.CurrentTick();
    return number;
}

Motion::IndexRangeCache::Result ObjectMotion::IndexRange(
    const Motion::IndexRangeCache::Key& key, const Motion::IndexRangeCache::Scan& scan) {
    return index_ranges.Find(key, frame, scan);
}

void ObjectMotion::EnsureImage(u32 width_, u32 height_) {
    if (image.image) {
        if (width == width_ && height == height_) {
            return;
        }
        // Recorded or running work may still use the old image, so the GPU must be done before it
        // is destroyed. The first creation has nothing to wait for.
        scheduler.Finish();
    }
    view.reset();
    image.Destroy();
    layout = vk::ImageLayout::eUndefined;
    image.Create(vk::ImageCreateInfo{
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR32G32B32A32Sfloat,
        .extent = {width_, height_, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                 vk::ImageUsageFlagBits::eColorAttachment,
        .initialLayout = vk::ImageLayout::eUndefined});
    auto [result, new_view] = instance.GetDevice().createImageViewUnique(
        {.image = image.image,
         .viewType = vk::ImageViewType::e2D,
         .format = vk::Format::eR32G32B32A32Sfloat,
         .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    Check(result);
    view = std::move(new_view);
    width = width_;
    height = height_;
    // The new image has undefined contents: the next Attach must clear it, and until then
    // PrepareRead reports it as not valid.
    attached = false;
}

// Adds the motion image as colour target 7 of the given state, bringing it into the attachment
// layout if needed.
void ObjectMotion::Attach(RenderState& state, u32 width_, u32 height_) {
    EnsureImage(width_, height_);
    RenderState::Color& color = state.colors[7];
    color.image_view = *view;
    color.layout = static_cast<u32>(vk::ImageLayout::eColorAttachmentOptimal);
    color.clear_value = vk::ClearValue{};
    color.clear = 0;
    // A layout change cannot be recorded inside rendering, so it ends first. This also runs when
    // PrepareRead moved the image to GENERAL within the frame.
    if (!(attached && layout == vk::ImageLayout::eColorAttachmentOptimal)) {
        scheduler.EndRendering();
        scheduler.Record(
            [barrier = LayoutBarrier(image.image, layout, vk::ImageLayout::eColorAttachmentOptimal,
                                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                     vk::AccessFlagBits2::eColorAttachmentRead |
                                         vk::AccessFlagBits2::eColorAttachmentWrite)](
                vk::CommandBuffer cmd) { RecordBarriers(cmd, {barrier}); });
        layout = vk::ImageLayout::eColorAttachmentOptimal;
        // Clears on the first attachment of a frame only; a later return from GENERAL keeps the
        // motion drawn so far.
        color.clear = attached ? 0 : 1;
        attached = true;
    }
    state.num_colors = std::max<u16>(state.num_colors, 8);
}

// Gives a view to read in compute shaders even if nothing was drawn; valid tells whether this
// frame's motion is in it at the requested size.
vk::ImageView ObjectMotion::PrepareRead(vk::CommandBuffer cmd, u32 width_, u32 height_,
                                        bool& valid) {
    // Passes the image's own size, so an existing image is never replaced while cmd is being
    // recorded. With no image yet, this makes a 1 x 1 one.
    EnsureImage(std::max(width, 1u), std::max(height, 1u));
    valid = attached && width_ == width && height_ == height;
    RecordBarriers(cmd, {LayoutBarrier(image.image, layout, vk::ImageLayout::eGeneral,
                                       vk::PipelineStageFlagBits2::eComputeShader,
                                       vk::AccessFlagBits2::eShaderRead)});
    // The layout is tracked in recording order, so cmd must execute in the same order as the
    // scheduler's commands from Attach.
    layout = vk::ImageLayout::eGeneral;
    return *view;
}

} // namespace Vulkan
