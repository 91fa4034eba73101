/*
 * Reports texture cache activity on the console and writes single images to disk for inspection.
 * One path ranks the cache's accumulated statistics, prints the leading entries and then clears
 * them, so a report covers only what was counted since the one before. The other path copies an
 * image from the GPU into host memory, waits for the copy and stores the raw bytes under a name
 * that carries the layout needed to read them.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

#include "common/switches.h"

namespace VideoCore {

namespace {

constexpr std::array<const char*, 5> BindingNames = {"texture", "storage", "render target",
                                                     "depth target", "video out"};

// The binding is a plain index into the table: 3 gives "depth target", while 5 and above give
// "unknown" rather than a read past the end.
const char* BindingName(u32 binding) {
    return binding < BindingNames.size() ? BindingNames[binding] : "unknown";
}

std::string FormatName(u32 format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

// Shared by all dumps of a run, so two dumps of the same image still get different names.
std::atomic<int> dump_sequence{0};

} // namespace

void TextureCache::ReportImageCreates() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_create_report < std::chrono::seconds{5}) {
        return;
    }
    last_create_report = now;
    // Held until the statistics are cleared, so a count added under this mutex cannot fall between
    // the print and the reset and get lost.
    std::scoped_lock lock{mutex};
    std::printf("Image creates: %llu in 5 s\n", static_cast<unsigned long long>(image_creates));
    // Sorting by falling count moves unused entries, whose count is zero, to the end, which lets
    // the loop below stop at the first zero. Entries with equal counts keep their order.
    std::stable_sort(create_stats.begin(), create_stats.end(),
                     [](const CreateStat& a, const CreateStat& b) { return a.count > b.count; });
    for (std::size_t i = 0; i < 8 && create_stats[i].count != 0; ++i) {
        const CreateStat& s = create_stats[i];
        std::printf("  %u x %#llx %ux%u %s pitch %u tile %u as %s%s: %s", s.count,
                    static_cast<unsigned long long>(s.address), s.width, s.height,
                    FormatName(s.format).c_str(), s.pitch, s.tile_mode, BindingName(s.binding),
                    s.flag == 0 ? " (sampled)" : "", s.reason != nullptr ? s.reason : "");
        if (s.cached_count != 0) {
            std::printf(" (%u cached; was %#llx %ux%u %s pitch %u tile %u)", s.cached_count,
                        static_cast<unsigned long long>(s.prev_address), s.prev_width,
                        s.prev_height, FormatName(s.prev_format).c_str(), s.prev_pitch,
                        s.prev_tile_mode);
        }
        std::printf("\n");
    }
    create_stats.fill({});
    image_creates = 0;

    std::printf("Partial height views: %llu in 5 s\n",
                static_cast<unsigned long long>(partial_view_notes));
    std::stable_sort(partial_views.begin(), partial_views.end(),
                     [](const PartialViewStat& a, const PartialViewStat& b) {
                         return a.count > b.count;
                     });
    for (std::size_t i = 0; i < 8 && partial_views[i].count != 0; ++i) {
        const PartialViewStat& s = partial_views[i];
        std::printf("  %u x %#llx %s rows %u-%u as %s, on %ux%u %s\n", s.count,
                    static_cast<unsigned long long>(s.address),
                    FormatName(s.requested_format).c_str(), s.min_height, s.max_height,
                    BindingName(s.binding), s.cached_width, s.cached_height,
                    FormatName(s.cached_format).c_str());
    }
    partial_views.fill({});
    partial_view_notes = 0;
    std::fflush(stdout);
}

// Dumps only the first level of the first layer. Depth, block-compressed and sub-byte formats are
// skipped without a message.
void TextureCache::DiagDumpImage(ImageId image_id, const char* tag) {
    Image& image = slot_images[image_id];
    const ImageInfo& info = image.info;
    if (info.props.is_depth || info.num_bits < 8 || info.props.is_block) {
        return;
    }
    // Rows keep their padding up to the pitch. At 32 bits, pitch 2048 and height 1080 this is 4 *
    // 2048 * 1080 = 8847360 bytes, computed in 64 bits from the first factor on.
    const u64 size = u64{info.num_bits / 8} * info.pitch * info.size.height;
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingBufferPool().Request(size, MemoryType::HostCached, 16);
    const vk::BufferImageCopy region{
        .bufferOffset = staging.offset,
        .bufferRowLength = info.pitch,
        .bufferImageHeight = info.size.height,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.size.width, info.size.height, 1},
    };
    runtime.DownloadImage(&image, staging.buffer, std::span{&region, 1});
    scheduler.Finish();
    // Host-cached memory may hold stale lines, so they are dropped once the GPU has finished and
    // before the CPU reads the data.
    staging.buffer->Invalidate(staging.offset, size);

    const char* env = Common::Switches::Text("VELMORA_DIAG_DIR");
    const std::string dir = env != nullptr && env[0] != '\0' ? env : "out/diag";
    std::error_code ignored;
    // A failure here is not reported by itself; it surfaces when the file cannot be opened.
    std::filesystem::create_directories(dir, ignored);
    const int sequence = dump_sequence.fetch_add(1);
    // The file has no header, so the pitch (p), bytes per element (b) and format number (f) in the
    // name are what a reader needs to interpret it.
    const std::string path = fmt::format(
        "{}/{:03d}_{}_{:x}_{}x{}_p{}_b{}_f{}.raw", dir, sequence, tag, info.guest_address,
        info.size.width, info.size.height, info.pitch, info.num_bits / 8,
        static_cast<int>(info.pixel_format));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::printf("Diag: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    std::fwrite(staging.mapped_data, 1, size, file);
    std::fclose(file);
    std::printf("Diag: %s\n", path.c_str());
    std::fflush(stdout);
}

} // namespace VideoCore
