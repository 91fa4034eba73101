// The pipeline store's record readers: pipeline records, shader meta records, stored modules and
// the profile record, as read at warm-up.

#include <span>
#include <vector>

#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const std::span<const u8> bytes{data, size};
    // As found on disk, where the checksum refuses nearly everything, and with the checksum made
    // again, so that the items themselves are read.
    std::vector<u8> sealed(bytes.begin(), bytes.end());
    Vulkan::SealRecord(sealed);
    for (const std::span<const u8> blob : {bytes, std::span<const u8>{sealed}}) {
        if (const auto stored = Vulkan::ReadPipelineRecord(blob, "")) {
            if (stored->kind == Vulkan::PipelineRecordKind::Graphics) {
                (void)Vulkan::CheckStoredModules(stored->graphics_data, "");
            }
        }
        (void)Vulkan::ReadShaderMeta(blob, "");
    }
    (void)Vulkan::StoredModuleError(bytes);
    (void)Vulkan::ReadProfileRecord(bytes);
    return 0;
}
