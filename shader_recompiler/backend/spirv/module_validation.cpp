#include "shader_recompiler/backend/spirv/module_validation.h"

#include <algorithm>
#include <atomic>

#include <spirv-tools/libspirv.hpp>

#include "common/emulator_settings.h"

namespace Shader::Backend::SPIRV {

namespace {

std::atomic<bool> g_validates{false};

// Names ids in its messages after the module's debug names when `friendly_names` is set, which
// costs a fifth of a pass: a valid module is checked without them.
bool Validate(std::span<const u32> words, bool friendly_names, std::string& error) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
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
    options.SetFriendlyNames(friendly_names);
    return tools.Validate(words.data(), words.size(), options);
}

} // Anonymous namespace

bool ValidatesModules() {
    return g_validates.load(std::memory_order_relaxed) ||
           EmulatorSettingsImpl::IsVkValidationEnabled();
}

void SetValidatesModules(bool on) {
    g_validates.store(on, std::memory_order_relaxed);
}

std::string ValidateModule(std::span<const u32> words) {
    std::string error;
    if (Validate(words, false, error)) {
        return {};
    }
    error.clear();
    if (Validate(words, true, error)) {
        return {};
    }
    if (error.empty()) {
        error = "rejected by the SPIR-V validator";
    }
    std::replace(error.begin(), error.end(), '\n', ' ');
    return error;
}

} // namespace Shader::Backend::SPIRV
