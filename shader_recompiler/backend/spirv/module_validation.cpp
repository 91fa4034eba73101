#include "shader_recompiler/backend/spirv/module_validation.h"

#include <algorithm>
#include <atomic>

#include <spirv-tools/libspirv.hpp>

#include "common/emulator_settings.h"

namespace Shader::Backend::SPIRV {

namespace {

std::atomic<bool> g_validates{false};

} // Anonymous namespace

bool ValidatesModules() {
    return g_validates.load(std::memory_order_relaxed) ||
           EmulatorSettingsImpl::IsVkValidationEnabled();
}

void SetValidatesModules(bool on) {
    g_validates.store(on, std::memory_order_relaxed);
}

std::string ValidateModule(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string error;
    tools.SetMessageConsumer(
        [&error](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
            if (error.empty()) {
                error = message;
            }
        });
    // Layouts the devices we run on accept; what is checked is that ids, types and the
    // module's structure hold.
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(true);
    options.SetWorkgroupScalarBlockLayout(true);
    options.SetUniformBufferStandardLayout(true);
    if (tools.Validate(words.data(), words.size(), options)) {
        return {};
    }
    if (error.empty()) {
        error = "rejected by the SPIR-V validator";
    }
    std::replace(error.begin(), error.end(), '\n', ' ');
    return error;
}

} // namespace Shader::Backend::SPIRV
