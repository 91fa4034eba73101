/*
 * Copies the outcome of a worker's selection into a draw record that can be checked later, after
 * the worker's context has been reset for another selection.
 */
#include "video_core/renderer_vulkan/vk_prepared_draw.h"

namespace Vulkan {

void RecordPreparedDraw(PreparedDraw& draw, const PrepareContext& context,
                        const GraphicsPipelineKey& key, u64 register_hash) {
    draw.status = context.failed ? PreparedDraw::Failed : PreparedDraw::Ready;
    draw.register_hash = register_hash;
    draw.key = key;
    draw.num_stages = static_cast<u32>(context.num_stages);
    // Only the first num_stages entries are written; later ones keep whatever an earlier draw
    // left, so readers must respect the count.
    for (u64 i = 0; i < context.num_stages; ++i) {
        const PrepareContext::StageRecord& record = context.stages[i];
        PreparedDraw::Stage& stage = draw.stages[i];
        const auto it = context.infos.find(record.program);
        // A program without a private info gives null. Otherwise the pointer is borrowed, and the
        // context's map still owns the info.
        stage.info = it != context.infos.end() ? it->second.get() : nullptr;
        stage.hash = record.hash;
        stage.hw_stage = record.hw_stage;
        stage.code_address = record.code_address;
        // Copied by value, because the source belongs to the worker and may change with its next
        // selection. The pointer must be set for each counted stage.
        stage.flat_ud = *record.flat_ud;
    }
}

} // namespace Vulkan
