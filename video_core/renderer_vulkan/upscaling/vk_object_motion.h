#pragma once

// Object motion: scene draws store every vertex's clip position in a position store and read
// the same vertex's position of the previous frame; their fragments write the difference into
// colour attachment 7. A vertex is found again by its draw's description, the draw's occurrence
// among identical descriptions of the frame, and its instance and vertex offsets in the draw.

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;

namespace Motion {

// One scene draw as the rasterizer describes it; compared and hashed field by field.
struct Draw {
    u64 vertex_hash = 0;
    u64 motion_key = 0;    // signature of the vertex-buffer bindings
    u64 index_address = 0; // 0: not indexed
    u64 index_hash = 0;
    u32 num_indices = 0; // index count, or vertex count of a non-indexed draw
    u32 num_instances = 0;
    u32 instance_offset = 0;
    u32 first_vertex = 0;
    u32 vertex_count = 0;

    bool operator==(const Draw&) const = default;
};
static_assert(sizeof(Draw) == 56);

// Open-addressing table emptied by bumping its generation: a slot is occupied while its stamp
// equals the generation.
template <typename Key, typename Value, typename Hash>
class FlatMap {
public:
    struct Slot {
        Key key{};
        Value value{};
        u32 stamp = 0;
    };

    FlatMap() : slots(64) {}

    Value* find(const Key& key) {
        return find(key, Hash{}(key));
    }
    // With the key's hash already at hand.
    Value* find(const Key& key, u64 hash) {
        for (u64 i = hash & Mask();; i = (i + 1) & Mask()) {
            Slot& slot = slots[i];
            if (slot.stamp != generation) {
                return nullptr;
            }
            if (slot.key == key) {
                return &slot.value;
            }
        }
    }

    std::pair<Slot*, bool> Insert(const Key& key) {
        return Insert(key, Hash{}(key));
    }
    std::pair<Slot*, bool> Insert(const Key& key, u64 hash) {
        if (slots.size() < 2 * count + 2) {
            Grow();
        }
        for (u64 i = hash & Mask();; i = (i + 1) & Mask()) {
            Slot& slot = slots[i];
            if (slot.stamp != generation) {
                slot.key = key;
                slot.value = Value{};
                slot.stamp = generation;
                ++count;
                return {&slot, true};
            }
            if (slot.key == key) {
                return {&slot, false};
            }
        }
    }

    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const u32 old_generation = generation;
        generation = 1;
        count = 0;
        for (const Slot& slot : old) {
            if (slot.stamp == old_generation) {
                Insert(slot.key).first->value = slot.value;
            }
        }
    }

    void Clear() {
        count = 0;
        if (generation == 0xFFFFFFFFu) {
            for (Slot& slot : slots) {
                slot.stamp = 0;
            }
            generation = 1;
        } else {
            ++generation;
        }
    }

    std::vector<Slot> slots; // a power of two of them
    u64 count = 0;
    u32 generation = 1;

private:
    u64 Mask() const {
        return slots.size() - 1;
    }
};

// Where each draw of the last two frames stored its positions, and the rasterizer's gate maps.
struct History {
    struct Key {
        u64 vertex_hash = 0;
        u64 motion_key = 0;
        u64 index_address = 0;
        u64 index_hash = 0;
        u32 num_indices = 0;
        u32 num_instances = 0;
        u32 instance_offset = 0;
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u32 occurrence = 0;

        bool operator==(const Key&) const = default;
    };
    struct GateKey {
        u64 vertex_hash = 0;
        u64 motion_key = 0;
        u64 index_address = 0;
        u32 num_indices = 0;
        u32 num_instances = 0;
        u32 instance_offset = 0;
        u32 occurrence = 0;

        bool operator==(const GateKey&) const = default;
    };
    static_assert(sizeof(GateKey) == 40);

    struct Hash {
        u64 operator()(const Key& key) const;
    };
    struct GateHash {
        u64 operator()(const GateKey& key) const;
    };

    struct Placement {
        u32 current_base = 0;
        u32 previous_base = 0;
        u32 vertex_count = 0;
        u32 instance_count = 0;
        u32 first_vertex = 0;
        u32 instance_offset = 0;
    };

    explicit History(u32 budget_) : budget{budget_} {}

    Placement Prepare(const Draw& draw);
    // Twice in a row forgets every draw.
    void NextFrame();

    u64 draws = 0;
    u64 stored = 0;
    u64 with_history = 0;
    u64 unmatched = 0;
    u64 capacity_skips = 0;
    u64 invalid = 0;
    u64 still = 0; // draws the rasterizer judged unmoved

    u32 budget;   // vertices per frame
    u32 used = 0; // vertices given out this frame
    u64 frame = 0;

    FlatMap<Key, u32, Hash> previous_draws;
    FlatMap<Key, u32, Hash> current_draws;
    FlatMap<Key, u32, Hash> occurrences;
    FlatMap<GateKey, u64, GateHash> previous_gates;
    FlatMap<GateKey, u64, GateHash> current_gates;
    FlatMap<GateKey, u32, GateHash> gate_occurrences;
};

// Vertex ranges and index-data hashes of indexed draws, rescanned every 32 frames.
struct IndexRangeCache {
    struct Key {
        u64 index_address = 0;
        u32 index_count = 0;
        u32 index_size = 0; // 2 or 4
        s32 base_vertex = 0;
        bool primitive_restart = false;

        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    // (0, 0): the draw has no usable range.
    struct Result {
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u64 index_hash = 0;
    };
    struct Entry {
        Result result{};
        u64 last_scan = 0;
        u64 last_use = 0;
        bool valid = false;
    };
    // The index data a scan reads.
    struct Indices {
        const void* data = nullptr;
        u32 index_size = 2;
        u32 count = 0;
        s32 base_vertex = 0;
        bool primitive_restart = false;
        u64 bytes = 0;
    };
    using Scan = std::function<Indices()>;

    static constexpr u64 RescanFrames = 32;
    static constexpr u64 AgingFrames = 600;

    Result Find(const Key& key, u64 frame, const Scan& scan);
    // At every 600th frame: drops entries unused for more than 600 frames.
    void Age(u64 frame);
    static Result Measure(const Indices& indices);

    u64 reused = 0;
    u64 scanned = 0;
    u64 changed = 0;
    std::unordered_map<Key, Entry, KeyHash> entries;
};

} // namespace Motion

class ObjectMotion {
public:
    static constexpr u32 VerticesPerFrame = 4194304;
    static constexpr u32 RecordsPerSlot = 8192;
    static constexpr u32 FrameSlots = 4;
    static constexpr u64 ParamBytes = 32 + u64{FrameSlots} * RecordsPerSlot * 32;
    static constexpr u64 PositionBytes = (2 * u64{VerticesPerFrame} + 1) * 16;

    ObjectMotion(const Instance& instance, Scheduler& scheduler);
    ~ObjectMotion();
    ObjectMotion(const ObjectMotion&) = delete;
    ObjectMotion& operator=(const ObjectMotion&) = delete;

    void OnFrameStart();
    // The draw's parameter record number; 0: no motion for this draw.
    u32 PrepareDraw(const Motion::Draw& draw);
    Motion::IndexRangeCache::Result IndexRange(const Motion::IndexRangeCache::Key& key,
                                               const Motion::IndexRangeCache::Scan& scan);
    void Attach(RenderState& state, u32 width, u32 height);
    // Makes the image readable by compute shaders; valid: drawn this frame at width x height.
    vk::ImageView PrepareRead(vk::CommandBuffer cmd, u32 width, u32 height, bool& valid);
    void EnsureImage(u32 width, u32 height);

    const Instance& instance;
    Scheduler& scheduler;
    bool enabled = false;
    Motion::History history{VerticesPerFrame};
    Motion::IndexRangeCache index_ranges;
    std::array<u64, FrameSlots> slot_ticks{};
    vk::Buffer param_buffer{};
    Allocation param_allocation{};
    u8* params = nullptr;
    vk::Buffer position_buffer{};
    Allocation position_allocation{};
    u64 frame = 0;
    u32 records = 0;
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
    u32 width = 0;
    u32 height = 0;
    bool attached = false;
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;

private:
    bool CreateBuffers();
    void DestroyBuffers();
};

} // namespace Vulkan
