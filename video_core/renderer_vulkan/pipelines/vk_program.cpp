/*
 * Keeps a shader's permutations by index and destroys their modules with the program; a retired
 * module moves to a second list, where the destructor still reaches it.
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
    for (const vk::ShaderModule module : retired) {
        device.destroyShaderModule(module);
    }
}

void Program::AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec) {
    // `stored` stays false here, so RetireStored passes over this entry.
    modules.push_back({module, std::move(spec)});
}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           size_t perm_idx, bool stored) {
    // With 2 entries and index 4 the list grows to 5, and slots 2 and 3 hold null modules.
    if (modules.size() <= perm_idx) {
        modules.resize(perm_idx + 1);
    }
    Module& slot = modules[perm_idx];
    if (slot.module) {
        device.destroyShaderModule(slot.module);
    }
    slot = {module, std::move(spec), stored};
}

bool Program::RetireStored(vk::ShaderModule module) {
    for (Module& slot : modules) {
        // A retired slot keeps `stored` set, so without the null test a null argument would match
        // it.
        if (slot.module && slot.module == module && slot.stored) {
            retired.push_back(slot.module);
            // Cleared, not erased, so later permutations keep their indices.
            slot.module = vk::ShaderModule{};
            return true;
        }
    }
    return false;
}

} // namespace Vulkan
