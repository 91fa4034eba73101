/*
 * Owns everything a back-end context borrows (device, shader words, data blobs, scratch memory)
 * and tears the context down before those members go. The constructor fills desc; a test may then
 * alter desc or swap a shader through Use, calls Create, and calls Pipelines before it schedules
 * jobs. desc holds raw pointers into the members, so a copied Backend would still point at the
 * original.
 */
#pragma once

// A back-end context over the v0.7 stand-ins, with the device-feature gate overridden.

#include <array>
#include <string>
#include <vector>

#include "gpu/fsr/fsr4_vk_backend.h"
#include "tests/gpu/fsr/fsr4_fixture.h"

namespace Fsr4Test {

struct Backend {
    Gpu gpu;
    std::array<std::vector<uint32_t>, kFsr4Passes> modules;
    std::vector<uint8_t> initializer = std::vector<uint8_t>(89'216, 0x41);
    std::vector<uint8_t> weights = std::vector<uint8_t>(1024, 0x42);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(kFsr4ScratchBytes);
    FfxFsr4VkCreateDescription desc{};
    FfxFsr4BackendInterface table{};
    bool created = false;

    explicit Backend(uint32_t passes = kFsr4Passes) {
        Fsr4::SetFeatureGateOverrideForTests(true);
        desc.device = gpu.device;
        desc.physical_device = gpu.physical;
        // Passes from this count upward keep the empty entry that desc{} gave them.
        for (uint32_t i = 0; i < passes; ++i) {
            Use(i, Fsr4Test::V07StandInName(static_cast<int>(i)));
        }
        desc.initializer = initializer.data();
        desc.initializer_size = initializer.size();
        desc.pre_pass_weights = weights.data();
        desc.pre_pass_weights_size = weights.size();
        desc.scratch = scratch.data();
        desc.scratch_size = scratch.size();
    }
    ~Backend() {
        // Members die after this body, so scratch and gpu still exist while the context is torn
        // down.
        if (created) {
            table.cbDestroyBackendCtx(&table, 0);
            ffxFsr4VkDestroyContext(scratch.data());
        }
        Fsr4::SetFeatureGateOverrideForTests(false);
    }
    // Replaces the words and refreshes desc together, because the assignment can move the storage
    // desc points to.
    void Use(uint32_t pass, const std::string& name) {
        modules[pass] = Fsr4Test::StandIn(name);
        const bool model = pass >= 1 && pass <= 12;
        // Static, so the name pointers stored in desc stay valid; entry 0 stays empty, since pass
        // 0 uses main.
        static const std::array<std::string, 13> entries = [] {
            std::array<std::string, 13> e;
            for (int i = 1; i <= 12; ++i) {
                e[i] = "fsr4_model_v07_i8_pass" + std::to_string(i);
            }
            return e;
        }();
        desc.shaders[pass] = {modules[pass].data(), modules[pass].size() * 4,
                              model ? entries[pass].c_str() : "main"};
    }
    VkResult Create() {
        const VkResult result = ffxFsr4VkCreateContext(&desc, &table);
        created = result == VK_SUCCESS;
        return result;
    }
    FfxFsr4VkContext& Ctx() {
        return *static_cast<FfxFsr4VkContext*>(table.context);
    }
    void Pipelines() {
        // Starts non-zero so that the check below proves the call wrote 0.
        uint32_t id = 7;
        ASSERT_EQ(table.cbCreateBackendCtx(&table, kFsr4EffectUpscale, nullptr, &id), kFfxFsr4Ok);
        EXPECT_EQ(id, 0u);
    }
    uint32_t MakeBuffer(uint64_t bytes, const void* data = nullptr) {
        FfxFsr4ResourceDescription d{};
        d.byte_size = bytes;
        d.width = static_cast<uint32_t>(bytes);
        d.initial_data = data;
        uint32_t index = 0;
        EXPECT_EQ(table.cbCreateRes(&table, &d, 0, &index), kFfxFsr4Ok);
        return index;
    }
};

} // namespace Fsr4Test
