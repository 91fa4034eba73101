/*
 * Keeps a fixed ring of command descriptions and, when the device is lost, prints those that
 * matter. Record draws an id from a shared counter and fills the ring entry that id maps to; the
 * same id serves as the command's marker, so Report can turn markers read back from a queue into
 * text through ReadEntry. Recording threads and the reader share no lock: an entry's id is both
 * the claim on it and the proof that its fields belong together. Until the enabled flag is set,
 * nothing is recorded.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

namespace Vulkan::GpuCheckpoint {

namespace {

// Static storage starts zeroed, so an entry never written has id 0, which ReadEntry refuses.
Entry g_ring[RingSize];
std::atomic<u64> g_counter{0};
std::atomic<bool> g_enabled{false};

// Entry fields are stored with release and loaded with acquire: a reader that sees a value of a
// rewrite also sees the cleared id, so its second id check refuses the copy. (Plain moves on x86.)
template <typename T>
void Put(T& field, T value) {
    std::atomic_ref<T>{field}.store(value, std::memory_order_release);
}

template <typename T>
T Get(T& field) {
    return std::atomic_ref<T>{field}.load(std::memory_order_acquire);
}

// The mask is a modulo only because RingSize is a power of two: ids 5 and 16389 share entry 5.
Entry& EntryOf(u64 id) {
    return g_ring[id & (RingSize - 1)];
}

// The description is printed with %s, so the entry must hold a terminated text, as a copy from
// ReadEntry does.
void PrintDescription(const Entry& entry, u64 id) {
    std::printf("#%llu %s a=%#llx b=%#llx c=%llu d=%llu\n", static_cast<unsigned long long>(id),
                entry.description, static_cast<unsigned long long>(entry.a),
                static_cast<unsigned long long>(entry.b), static_cast<unsigned long long>(entry.c),
                static_cast<unsigned long long>(entry.d));
}

} // namespace

Entry* Ring() {
    return g_ring;
}

std::atomic<u64>& Counter() {
    return g_counter;
}

std::atomic<bool>& EnabledFlag() {
    return g_enabled;
}

u64 Record(const char* description, u64 a, u64 b, u64 c, u64 d, std::span<const ImageSlot> images) {
    if (!g_enabled.load(std::memory_order_relaxed)) {
        return 0;
    }
    // fetch_add returns the old value, so the first id is 1 and 0 stays free to mean no marker.
    const u64 id = g_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    // Reached only when the counter wraps: both values have a meaning of their own in the ring and
    // can't name a command.
    if (id == 0 || id == Busy) {
        return 0;
    }
    Entry& entry = EntryOf(id);
    u64 held = entry.id.load(std::memory_order_relaxed);
    // A thread still writing the entry for an id 16,384 back keeps it: this command's marker
    // then reads as overwritten.
    if (held == Busy || !entry.id.compare_exchange_strong(held, Busy, std::memory_order_acquire)) {
        return id;
    }
    bool ended = false;
    // All 16 bytes are written, so no tail of an older text remains. After the terminator the
    // source is no longer read, and the last byte is forced to zero: a text of 20 characters keeps
    // its first 15.
    for (std::size_t i = 0; i < DescriptionSize; ++i) {
        const char ch = (ended || i + 1 == DescriptionSize) ? '\0' : description[i];
        ended = ended || ch == '\0';
        Put(entry.description[i], ch);
    }
    Put(entry.a, a);
    Put(entry.b, b);
    Put(entry.c, c);
    Put(entry.d, d);
    // Slots past count keep the images of an older command, so readers must stop at image_count.
    const std::size_t count = std::min<std::size_t>(images.size(), MaxImages);
    for (std::size_t i = 0; i < count; ++i) {
        ImageSlot& slot = entry.images[i];
        Put(slot.address, images[i].address);
        Put(slot.format, images[i].format);
        Put(slot.width, images[i].width);
        Put(slot.height, images[i].height);
        Put(slot.levels, images[i].levels);
        Put(slot.layers, images[i].layers);
        Put(slot.flags, images[i].flags);
    }
    Put(entry.image_count, static_cast<u8>(count));
    entry.id.store(id, std::memory_order_release);
    return id;
}

// On false, copy may already be partly overwritten and must not be used; its id is set only on
// success.
bool ReadEntry(u64 id, Entry& copy) {
    Entry& entry = EntryOf(id);
    if (id == 0 || entry.id.load(std::memory_order_acquire) != id) {
        return false;
    }
    for (std::size_t i = 0; i < DescriptionSize; ++i) {
        copy.description[i] = Get(entry.description[i]);
    }
    copy.description[DescriptionSize - 1] = '\0';
    copy.a = Get(entry.a);
    copy.b = Get(entry.b);
    copy.c = Get(entry.c);
    copy.d = Get(entry.d);
    const u8 count = Get(entry.image_count);
    copy.image_count = count > MaxImages ? MaxImages : count;
    for (u32 i = 0; i < copy.image_count; ++i) {
        ImageSlot& slot = entry.images[i];
        copy.images[i] = {Get(slot.address), Get(slot.format), Get(slot.width), Get(slot.height),
                          Get(slot.levels),  Get(slot.layers), Get(slot.flags)};
    }
    // A writer swaps in Busy before it touches a field, so an unchanged id here means the copy
    // wasn't mixed with a rewrite. The relaxed load is enough because the acquire loads above
    // can't move below it.
    if (entry.id.load(std::memory_order_relaxed) != id) {
        return false;
    }
    copy.id.store(id, std::memory_order_relaxed);
    return true;
}

// Flag words add up: flags 5 prints " depth general".
void PrintImages(const Entry& entry) {
    for (u32 i = 0; i < entry.image_count && i < MaxImages; ++i) {
        const ImageSlot& image = entry.images[i];
        const std::string format = vk::to_string(static_cast<vk::Format>(image.format));
        std::printf("        image %#llx %s %ux%u levels %u layers %u%s%s%s\n",
                    static_cast<unsigned long long>(image.address), format.c_str(), image.width,
                    image.height, image.levels, image.layers, (image.flags & 1) ? " depth" : "",
                    (image.flags & 2) ? " target" : "", (image.flags & 4) ? " general" : "");
    }
}

std::string WallClock() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16]{};
    std::strftime(text, sizeof(text), "%H:%M:%S", &local);
    return text;
}

namespace detail {

// The first call, with no array, only asks for the count; the second fills the array, and the
// resize drops elements it didn't fill. Each marker pointer is an id in disguise and is never
// dereferenced.
Checkpoints ReadQueueCheckpoints(vk::Queue queue) {
    u32 count = 0;
    queue.getCheckpointDataNV(&count, nullptr);
    std::vector<vk::CheckpointDataNV> data(count);
    queue.getCheckpointDataNV(&count, data.data());
    data.resize(count);
    Checkpoints checkpoints;
    checkpoints.reserve(count);
    for (const vk::CheckpointDataNV& point : data) {
        checkpoints.emplace_back(
            point.stage, static_cast<u64>(reinterpret_cast<uintptr_t>(point.pCheckpointMarker)));
    }
    return checkpoints;
}

// The read callback runs only when checkpoints are enabled, after the loss has been printed and
// the session summary requested.
void Report(const char* site, const std::function<Checkpoints()>& read) {
    const char* const lost =
        "GPU: DEVICE LOST in %s (Windows event nvlddmkm 153 / a driver-reported GPU error)\n";
    std::fprintf(stderr, lost, site);
    std::printf(lost, site);
    RenderTrace::RecordAnomaly(RenderTrace::Anomaly::DeviceLost, site, false);
    RenderTrace::WriteSessionSummary();
    if (!g_enabled.load()) {
        std::printf("GPU: checkpoints were not available, the faulting draw is unknown\n");
        std::fflush(stdout);
        return;
    }
    const Checkpoints checkpoints = read();
    std::printf("GPU: %zu checkpoint(s) read back from the queue; last draws/dispatches issued "
                "before it, newest id last: \n",
                checkpoints.size());
    // One copy serves both loops; it is printed only after ReadEntry returned true for the id at
    // hand.
    Entry copy{};
    for (const auto& [stage, id] : checkpoints) {
        const std::string name = vk::to_string(stage);
        if (ReadEntry(id, copy)) {
            std::printf("  stage %s: ", name.c_str());
            PrintDescription(copy, id);
            PrintImages(copy);
        } else {
            std::printf("  stage %s: #%llu (description already overwritten)\n", name.c_str(),
                        static_cast<unsigned long long>(id));
        }
    }
    std::printf("GPU: the newest 12 descriptions (most recent last):\n");
    const u64 last = g_counter.load();
    // Gives at most 12 ids: last 100 starts at 89, last 12 starts at 1. With last 0 the loop
    // doesn't run, and the id != 0 test ends it should id wrap past the largest value.
    const u64 first = last >= 13 ? last - 11 : 1;
    for (u64 id = first; id <= last && id != 0; ++id) {
        if (ReadEntry(id, copy)) {
            std::printf("  ");
            PrintDescription(copy, id);
            PrintImages(copy);
        }
    }
    std::fflush(stdout);
}

} // namespace detail

void ReportLost(vk::Queue queue, const char* site) {
    static std::atomic<bool> reported{false};
    // The exchange lets just the first caller through, whichever queue it names; later callers
    // return at once without waiting for the report to finish.
    if (reported.exchange(true)) {
        return;
    }
    detail::Report(site, [queue] { return detail::ReadQueueCheckpoints(queue); });
}

} // namespace Vulkan::GpuCheckpoint
