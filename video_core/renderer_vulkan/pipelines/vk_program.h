#pragma once

#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct AsyncShaderCompilation;

// One guest shader's information and its permutations. A permutation's index in `modules` is
// the one stage ids and store names use. The program owns its shader modules.
class Program {
public:
    struct Module {
        vk::ShaderModule module;
        Shader::StageSpecialization spec;
        bool stored{}; // made from the pipeline store's module, not translated in this run
    };
    using ModuleList = boost::container::small_vector<Module, 8>;

    Program(vk::Device device, Shader::Info info);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Appends a permutation; callers hold the programs lock exclusively.
    void AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec);
    // Places a stored permutation at its index, leaving empty slots before it.
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                      size_t perm_idx, bool stored = true);
    // Empties the slot of a stored permutation whose module a pipeline refused; the module
    // lives on with the program, as builds in flight may still hold it. False for any other.
    bool RetireStored(vk::ShaderModule module);

    Shader::Info info; // first: a program pointer also serves as an info pointer
    ModuleList modules;
    u64 last_used{};
    std::unique_ptr<Shader::Info> info_copy; // for draw-preparation workers
    std::shared_ptr<AsyncShaderCompilation> pending_compilation;
    bool compile_failed{};
    std::vector<Shader::StageSpecialization> failed_specs; // never compiled again

private:
    vk::Device device;
    std::vector<vk::ShaderModule> retired;
};

} // namespace Vulkan
