/*
 * Stores and looks up what draw-preparation workers resolved ahead of a draw. RecordPreparedDraw
 * moves a worker's record into a PreparedDraw and its user data into a FlatArena; TakeBlocks
 * passes on the blocks themselves, so pointers into them stay good. FindPreparedStage reads the
 * result back once the status is Ready, and ImageDescHash condenses an image descriptor and its
 * binding flags into one key.
 */
#include "video_core/renderer_vulkan/draw/vk_prepared_draw.h"

#include <algorithm>

#include "gpu/shim/base/runtime_imports.h"

namespace Vulkan {

void FlatArena::Reset() {
    blocks.clear();
    position = ChunkWords;
}

std::vector<std::unique_ptr<u32[]>> FlatArena::TakeBlocks() {
    std::vector<std::unique_ptr<u32[]>> taken = std::move(blocks);
    blocks.clear();
    position = ChunkWords;
    return taken;
}

void* FlatArena::AppendBytes(const void* data, u64 bytes) {
    const u64 words = (bytes + sizeof(u32) - 1) / sizeof(u32);
    // Rounds up to an even word index, so arrays of 8-byte elements are aligned: position 5
    // becomes 6.
    position = (position + 1) & ~u64{1};
    // An array larger than a chunk leaves position beyond ChunkWords; without the clamp the
    // unsigned difference would wrap to a huge free space.
    const u64 left = position < ChunkWords ? ChunkWords - position : 0;
    if (blocks.empty() || left < words) {
        const u64 size = std::max(words, ChunkWords);
        blocks.push_back(std::make_unique<u32[]>(size));
        position = 0;
    }
    u32* at = blocks.back().get() + position;
    if (bytes != 0) {
        std::memcpy(at, data, bytes);
    }
    position += words;
    return at;
}

void RecordPreparedDraw(PreparedDraw& draw, const PrepareContext& context,
                        const GraphicsPipelineKey& key, u64 regs_hash, FlatArena& arena) {
    draw.regs_hash = regs_hash;
    draw.key = key;
    draw.num_stages = static_cast<u32>(std::min<u64>(context.num_stages, MaxPreparedStages));
    for (u32 i = 0; i < draw.num_stages; ++i) {
        const PrepareContext::StageRecord& record = context.stages[i];
        PreparedStage& stage = draw.stages[i];
        stage = {};
        stage.program = record.program;
        stage.binary_hash = record.hash;
        stage.hw_stage = record.hw_stage;
        stage.program_address = record.code_address;
        if (record.flat_ud != nullptr) {
            // The record only points into the worker's private info, so the draw takes its own
            // copy. With no user data the reset above leaves a null pointer and a count of 0.
            stage.user_data = arena.AppendArray(record.flat_ud->data(), record.flat_ud->size());
            stage.num_user_data = static_cast<u32>(record.flat_ud->size());
        }
    }
}

const PreparedStage* FindPreparedStage(const PreparedDraw* prepared, const Shader::Info& info) {
    constexpr u64 PreparedStagesOff = u64{1} << 12;
    if (prepared == nullptr || prepared->num_stages == 0 ||
        prepared->Status() != PreparedDraw::Ready ||
        (VelmoraRuntime::DisabledOptimizations() & PreparedStagesOff) != 0) {
        return nullptr;
    }
    for (u32 i = 0; i < prepared->num_stages && i < MaxPreparedStages; ++i) {
        const PreparedStage& stage = prepared->stages[i];
        // A program begins with its information.
        if (reinterpret_cast<const Shader::Info*>(stage.program) == &info &&
            stage.num_images == info.images.size() && stage.num_samplers == info.samplers.size() &&
            stage.num_buffers == info.buffers.size()) {
            return &stage;
        }
    }
    return nullptr;
}

u64 ImageDescHash(const AmdGpu::Image& image, const Shader::ImageResource& resource) {
    constexpr u64 M = 0xff51afd7ed558ccdull;
    // Each flag has its own bit: written plus array gives 1 + 4 = 5, so the same descriptor starts
    // from a different seed for each kind of binding.
    const u64 flags = (resource.is_written != 0 ? 1 : 0) + (resource.is_depth != 0 ? 2 : 0) +
                      (resource.is_array != 0 ? 4 : 0);
    std::array<u64, 4> q{};
    std::memcpy(q.data(), image.words.data(), sizeof(q));
    u64 h = flags * 0x9e3779b97f4a7c15ull;
    h = (h ^ q[0]) * M;
    for (u32 k = 1; k < 4; ++k) {
        // Multiplication carries only upwards, so the high half is folded into the low half before
        // each further word.
        h = (h ^ (h >> 32) ^ q[k]) * M;
    }
    return h ^ (h >> 32);
}

} // namespace Vulkan
