/*
 * A detached thread replaces one shared sample every half second, and readers copy it under the
 * same mutex. The thread sets the GPU name and marks the load and memory figures -1, which Format
 * prints as "n/a". Format reads just the sample it is given, so a caller can first put its own
 * frame figures and upscaler label into the copy from Latest.
 */
#include "gpu/shim/overlay/velmoraport_perf_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "gpu/shim/overlay/velmoraport_ui.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VelmoraPerfStats {

namespace {

std::mutex sample_mutex;
Sample latest; // sample_mutex
std::once_flag started;

void Sampler(std::string gpu_name) {
    for (;;) {
        {
            // The inner block releases the lock before the sleep; otherwise Latest could block for
            // the whole half second.
            std::scoped_lock lock{sample_mutex};
            latest = Sample{};
            latest.gpu_name = gpu_name;
            latest.gpu_percent = -1.0f;
            latest.cpu_percent = -1.0f;
            latest.ram_used_gb = -1.0;
            latest.ram_total_gb = -1.0;
            latest.vram_used_gb = -1.0;
            latest.vram_total_gb = -1.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
    }
}

// Taking the array by reference keeps sizeof at 160. A used figure of 3.5 with total -1 gives "RAM
// 3.5 GB".
void Memory(char (&buffer)[160], const char* name, double used, double total) {
    if (used < 0.0) {
        std::snprintf(buffer, sizeof(buffer), "%s n/a", name);
    } else if (total < 0.0) {
        std::snprintf(buffer, sizeof(buffer), "%s %.1f GB", name, used);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%s %.1f / %.1f GB", name, used, total);
    }
}

} // namespace

void Start(const Vulkan::Instance& instance) {
    std::call_once(started, [&instance] {
        const auto& name = instance.GetProperties().deviceName;
        // The bounded length stops the read at the array's end, and the owned copy means the
        // detached thread needs nothing from the instance.
        std::string gpu_name{name.data(), strnlen(name.data(), std::min<size_t>(name.size(), 256))};
        std::thread{Sampler, std::move(gpu_name)}.detach();
    });
}

Sample Latest() {
    std::scoped_lock lock{sample_mutex};
    return latest;
}

// Items 5 (bits 0 and 2) at 59.7 fps with an empty label gives "60 FPS" and the translated
// "Native". Bits above 6 are ignored; no bits give an empty string.
std::string Format(const Sample& sample, u32 items, bool one_line) {
    std::string text;
    // Reused for each item; snprintf cuts longer text to 159 characters.
    char buffer[160];
    for (u32 bit = 0; bit < 7; ++bit) {
        if ((items & (1u << bit)) == 0) {
            continue;
        }
        switch (bit) {
        case 0:
            std::snprintf(buffer, sizeof(buffer), "%.0f FPS", sample.fps);
            break;
        case 1:
            std::snprintf(buffer, sizeof(buffer), "%.1f ms", sample.frame_ms);
            break;
        case 2:
            std::snprintf(buffer, sizeof(buffer), "%s",
                          sample.upscaler_label.empty()
                              ? VelmoraUi::Tr(VelmoraUi::Phrase("Native"))
                              : sample.upscaler_label.c_str());
            break;
        case 3: {
            const char* name = sample.gpu_name.empty() ? "GPU" : sample.gpu_name.c_str();
            if (sample.gpu_percent < 0.0f) {
                std::snprintf(buffer, sizeof(buffer), "%s n/a", name);
            } else {
                std::snprintf(buffer, sizeof(buffer), "%s %.0f%%", name, sample.gpu_percent);
            }
            break;
        }
        case 4:
            if (sample.cpu_percent < 0.0f) {
                std::snprintf(buffer, sizeof(buffer), "CPU n/a");
            } else {
                std::snprintf(buffer, sizeof(buffer), "CPU %.0f%%", sample.cpu_percent);
            }
            break;
        case 5:
            Memory(buffer, "RAM", sample.ram_used_gb, sample.ram_total_gb);
            break;
        default:
            Memory(buffer, "VRAM", sample.vram_used_gb, sample.vram_total_gb);
            break;
        }
        // Separating before an item, not after, leaves no stray gap when bits are skipped.
        if (!text.empty()) {
            text += one_line ? "   " : "\n";
        }
        text += buffer;
    }
    return text;
}

} // namespace VelmoraPerfStats
