#pragma once

#include <array>
#include <memory>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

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

// One draw as a preparation worker resolved it, checked again before its pipeline is used.
struct PreparedDraw {
    static constexpr u32 Ready = 1;
    static constexpr u32 Failed = 2;

    struct Stage {
        Shader::Info* info; // the worker's private copy
        u64 hash;
        u32 hw_stage;
        u64 code_address;
        std::vector<u32> flat_ud;
    };

    u32 status{};
    u64 register_hash{};
    GraphicsPipelineKey key{};
    u32 num_stages{};
    std::array<Stage, MaxPreparedStages> stages{};
};

// Fills `draw` from a worker's context after a selection: ready unless the context failed.
void RecordPreparedDraw(PreparedDraw& draw, const PrepareContext& context,
                        const GraphicsPipelineKey& key, u64 register_hash);

} // namespace Vulkan
