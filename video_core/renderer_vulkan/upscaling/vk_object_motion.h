#pragma once

// Object motion vectors, in their inactive form: no draw gets a slot.

#include <unordered_map>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;

namespace Motion {

// One draw of a motion pipeline, the key of its history.
struct Draw {
    u64 vertex_hash = 0;
    u64 motion_key = 0;
    u64 index_address = 0;
    u64 index_hash = 0;
    u32 num_indices = 0;
    u32 num_instances = 0;
    u32 instance_offset = 0;
    u32 first_vertex = 0;
    u32 vertex_count = 0;
};

// What the draws of the last two frames hashed of their constants.
struct History {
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
    struct GateKeyHash {
        size_t operator()(const GateKey& key) const;
    };

    void NextFrame();
    // Whether a draw's constants changed since the last frame: key takes the number of earlier
    // draws of this frame with the same fields as its occurrence. A key the last frame lacks
    // counts as unchanged; an unchanged draw is counted in gated_draws.
    bool ConstantsChanged(GateKey key, u64 hash);

    // Earlier draws of this frame with the same key (occurrence 0).
    std::unordered_map<GateKey, u32, GateKeyHash> occurrences;
    std::unordered_map<GateKey, u64, GateKeyHash> previous_hashes;
    std::unordered_map<GateKey, u64, GateKeyHash> current_hashes;
    u64 gated_draws = 0;
};

} // namespace Motion

// Object motion vectors.
class ObjectMotion {
public:
    struct IndexRangeKey {
        u64 index_address = 0;
        u32 index_count = 0;
        u32 index_size = 0;
        s32 vertex_offset = 0;
        bool primitive_restart = false;
    };
    struct IndexRange {
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u64 hash = 0;
    };

    ObjectMotion(const Instance& instance, Scheduler& scheduler);

    void OnFrameStart() {}
    IndexRange IndexRangeOf(const IndexRangeKey& key) const;
    // The draw's motion parameter; 0: the draw gets no slot.
    u32 PrepareDraw(const Motion::Draw& draw);
    void Attach(RenderState& state, u32 width, u32 height);

    Motion::History history;
};

} // namespace Vulkan
