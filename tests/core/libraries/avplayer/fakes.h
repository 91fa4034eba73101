#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/libraries/avplayer/avplayer_records.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

// Stand-ins for what the game and the runtime give the movie player.
namespace AvPlayerFakes {

using namespace Libraries::AvPlayer;

// Guest paths under /app0/ resolve below this folder (runtime_file_translate of this binary).
void SetApp0(const std::filesystem::path& folder);

// Distinct render-trace anomalies recorded since the last call, and the avplayer_err count.
struct Anomalies {
    std::vector<std::pair<Vulkan::RenderTrace::Anomaly, std::string>> entries;
    u64 counted = 0;
};
Anomalies TakeAnomalies();

// The game's allocator over host memory; counts what is still held. The player calls it from
// its own threads.
struct Allocator {
    std::mutex mutex;
    int general = 0;
    int texture = 0;
    int failed_frees = 0;
    // When not negative, the allocations after this many answer null.
    int fail_after = -1;
    int allocations = 0;
    std::vector<std::pair<void*, u32>> live;

    AvPlayerMemAllocator Callbacks();
    // Blocks still held, read under the allocator's lock.
    int Live();
};

// Threads that called runtime_thread_attach_host.
int HostAttaches();

// The game's file callbacks over bytes in memory.
struct GameFile {
    std::vector<u8> bytes;
    s32 open_result = 3;
    // When set, read_at_fn answers this instead of reading.
    bool force_result = false;
    s32 forced_result = 0;
    int opens = 0;
    int closes = 0;
    std::string opened_path;
    std::vector<std::pair<u64, u32>> reads;

    AvPlayerFileReplacement Callbacks();
};

std::vector<u8> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes);

class StateCallback : public AvPlayerStateCallback {
public:
    AvPlayerAvSyncMode GetSyncMode() override {
        return AvPlayerAvSyncMode::Default;
    }
    void OnWarning(u32) override {}
    void OnError() override {}
    void OnEOF() override {}
};

} // namespace AvPlayerFakes
