/*
 * Holds the process's single CompileFaults object, constructed on first use.
 */
#include "video_core/renderer_vulkan/pipelines/vk_compile_faults.h"

namespace Vulkan {

CompileFaults& InjectedFaults() {
    static CompileFaults faults;
    return faults;
}

} // namespace Vulkan
