#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <tsl/robin_map.h>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace Vulkan {

class Program;

constexpr u32 MaxPreparedStages = Shader::MaxStageTypes;

// A draw-preparation worker's scratch record: private info copies of the programs it met and
// the stages its last selection resolved.
struct PrepareContext {
    struct StageRecord {
        const Program* program;
        u64 hash;
        u32 hw_stage;
        u64 code_address;
        const std::vector<u32>* flat_ud; // the private info's flattened user data
    };

    tsl::robin_map<const Program*, std::unique_ptr<Shader::Info>> infos;
    std::array<StageRecord, MaxPreparedStages> stages{};
    u64 num_stages = 0;
    bool failed = false;

    void Reset() {
        num_stages = 0;
        failed = false;
    }
};

// An append-only store of plain arrays in blocks; handed over whole to a submission.
class FlatArena {
public:
    static constexpr u64 ChunkWords = 0x4000;

    template <typename T>
    T* AppendArray(const T* data, u64 count) {
        static_assert(std::is_trivially_copyable_v<T>);
        const u64 bytes = sizeof(T) * count;
        return reinterpret_cast<T*>(AppendBytes(data, bytes));
    }

    // Frees every block; the next append opens a new one.
    void Reset();
    // Moves the blocks out; the arena is left empty.
    std::vector<std::unique_ptr<u32[]>> TakeBlocks();

    u64 NumBlocks() const {
        return blocks.size();
    }

private:
    void* AppendBytes(const void* data, u64 bytes);

    std::vector<std::unique_ptr<u32[]>> blocks;
    u64 position = ChunkWords;
};

// One shader stage of a prepared draw: its program and the descriptors its user data named.
// Arrays follow the order of the stage's resources.
struct PreparedStage {
    const Program* program; // also the address of the program's Shader::Info
    u64 binary_hash;
    u32 hw_stage;
    u64 program_address;
    const u32* user_data;
    u32 num_user_data;
    const AmdGpu::Image* images;
    const u64* image_hashes;
    const AmdGpu::Sampler* samplers;
    const AmdGpu::Buffer* buffers;
    u32 num_images;
    u32 num_samplers;
    u32 num_buffers;
};

// The vertex input layout of a prepared draw and the guest ranges its vertex buffers cover.
struct PreparedVertexInputs {
    struct Range {
        u64 begin;
        u64 end; // exclusive
    };

    const vk::VertexInputAttributeDescription2EXT* attributes;
    const vk::VertexInputBindingDescription2EXT* bindings;
    const AmdGpu::Buffer* buffers;
    const u8* range_index; // one per buffer with base and size, into ranges
    const Range* ranges;
    u32 num_attributes;
    u32 num_ranges;
    u64 hash;
    bool valid;
};

// One draw as a preparation worker resolved it, checked again before its pipeline is used.
// Nothing but `status` means anything unless it is Ready; it is published last.
struct PreparedDraw {
    static constexpr u32 NotPrepared = 0;
    static constexpr u32 Ready = 1;
    static constexpr u32 Failed = 2;

    std::atomic<u32> status{};
    u64 regs_hash{};
    GraphicsPipelineKey key{};
    u32 num_stages{};
    std::array<PreparedStage, MaxPreparedStages> stages{};
    PreparedVertexInputs vertex_inputs{};

    u32 Status() const {
        return status.load(std::memory_order_acquire);
    }
    void Publish(u32 value) {
        status.store(value, std::memory_order_release);
    }
};

// Fills the pipeline part of `draw` from a worker's record after a successful selection: key,
// hash and stages with their user data copied into `arena`. Leaves the status alone.
void RecordPreparedDraw(PreparedDraw& draw, const PrepareContext& context,
                        const GraphicsPipelineKey& key, u64 regs_hash, FlatArena& arena);

// The ready draw's stage for this program information, or null; none while the prepared stages
// are switched off.
const PreparedStage* FindPreparedStage(const PreparedDraw* prepared, const Shader::Info& info);

// The memo hash of a T# bound with the resource's written, depth and array flags.
u64 ImageDescHash(const AmdGpu::Image& image, const Shader::ImageResource& resource);

} // namespace Vulkan
