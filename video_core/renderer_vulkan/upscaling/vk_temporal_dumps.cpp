/*
 * Writes debug images to disk in bursts that a trigger file starts. DumpFrame decides on each call
 * whether a frame is dumped and under which index, and DumpImages records the copies for that
 * index and names the files. Both work from the shared settings returned by Dumps().
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_detail.h"

namespace Vulkan {

using namespace TemporalDetail;

// Frame dumps.

int TemporalUpscaler::DumpFrame() {
    DumpSettings& dumps = Dumps();
    if (dumps.trigger == nullptr) {
        return -1;
    }
    if (dumps.frames_left > 0) {
        --dumps.frames_left;
        return dumps.next_frame++;
    }
    // Only each 30th poll tries the delete, which keeps file system calls rare. A successful
    // delete both detects and consumes the trigger, so one file starts one burst.
    ++dumps.polls;
    if (dumps.polls % 30 != 0 || !RemoveFile(dumps.trigger)) {
        return -1;
    }
    const int per_trigger =
        std::max(static_cast<int>(Common::Switches::Number("VELMORA_DUMP_FRAMES", 8)), 1);
    // With 8 frames per trigger this call returns 0 and the next seven return 1 to 7.
    dumps.frames_left = per_trigger - 1;
    dumps.next_frame = 1;
    return 0;
}

void TemporalUpscaler::DumpImages(const Instance& instance, Scheduler& scheduler,
                                  vk::CommandBuffer cmd, int index,
                                  const std::vector<DumpImage>& images) {
    MemoryBarrier(cmd, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                  vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferRead);
    const std::string& dir = Dumps().dir;
    for (const DumpImage& entry : images) {
        std::array<char, 512> path{};
        std::snprintf(path.data(), path.size(), "%s/f%03d_%s_%ux%u_%s.raw", dir.c_str(), index,
                      entry.name.c_str(), entry.width, entry.height, entry.format_name.c_str());
        // A failed image is only reported, and the loop goes on to the next one.
        if (!DumpImageFile(instance, scheduler, cmd, entry.image, vk::ImageLayout::eGeneral,
                           entry.aspect, entry.width, entry.height, entry.bytes_per_pixel,
                           path.data())) {
            std::printf("Dump: no host memory for %s\n", entry.name.c_str());
        }
    }
    MemoryBarrier(cmd, vk::PipelineStageFlagBits2::eAllTransfer,
                  vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllCommands,
                  vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eHostRead);
    std::printf("Dump: frame %d -> %s\n", index, dir.c_str());
}

} // namespace Vulkan
