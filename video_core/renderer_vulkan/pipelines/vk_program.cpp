/*
 * Keeps one shader's permutations as modules it owns: each is appended or placed at a fixed index,
 * and destroyed when it is replaced or the program ends.
 */
#include "video_core/renderer_vulkan/pipelines/vk_program.h"

namespace Vulkan {

Program::Program(vk::Device device_, Shader::Info info_)
    : info{std::move(info_)}, device{device_} {}

Program::~Program() {
    for (const Module& module : modules) {
        if (module.module) {
            device.destroyShaderModule(module.module);
        }
    }
}

void Program::AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec) {
    modules.push_back({module, std::move(spec)});
}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           size_t perm_idx) {
    // Placing index 5 in a list of 2 grows it to 6; slots 2 to 4 hold null modules, which the
    // destructor skips.
    if (modules.size() <= perm_idx) {
        modules.resize(perm_idx + 1);
    }
    Module& slot = modules[perm_idx];
    if (slot.module) {
        device.destroyShaderModule(slot.module);
    }
    slot = {module, std::move(spec)};
}

} // namespace Vulkan
