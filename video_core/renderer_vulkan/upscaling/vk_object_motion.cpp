#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

#include <xxhash.h>

namespace Vulkan {

size_t Motion::History::GateKeyHash::operator()(const GateKey& key) const {
    return XXH3_64bits(&key, sizeof(key));
}

void Motion::History::NextFrame() {
    previous_hashes = std::move(current_hashes);
    current_hashes.clear();
    occurrences.clear();
}

bool Motion::History::ConstantsChanged(GateKey key, u64 hash) {
    key.occurrence = 0;
    key.occurrence = occurrences[key]++;
    const auto previous = previous_hashes.find(key);
    const bool changed = previous != previous_hashes.end() && previous->second != hash;
    current_hashes.try_emplace(key, hash);
    if (!changed) {
        ++gated_draws;
    }
    return changed;
}

ObjectMotion::ObjectMotion(const Instance&, Scheduler&) {}

ObjectMotion::IndexRange ObjectMotion::IndexRangeOf(const IndexRangeKey&) const {
    return {};
}

u32 ObjectMotion::PrepareDraw(const Motion::Draw&) {
    return 0;
}

void ObjectMotion::Attach(RenderState&, u32, u32) {}

} // namespace Vulkan
