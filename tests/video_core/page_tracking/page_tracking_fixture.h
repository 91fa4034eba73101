#pragma once

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/base/runtime_imports.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

namespace PageTracking {

// One protection change the GPU library asked of the runtime.
struct ProtectCall {
    u64 address;
    u64 size;
    int read;
    int write;
    bool operator==(const ProtectCall&) const = default;
};

inline std::mutex g_calls_mutex;
inline std::vector<ProtectCall> g_calls; // guarded by g_calls_mutex

constexpr u64 kBase = 0x1000000000; // region-aligned
constexpr u64 kPage = VideoCore::kPageSize;
constexpr u64 kRegion = VideoCore::kRegionSize;

constexpr u64 Page(u64 i) {
    return kBase + i * kPage;
}

// A rasterizer whose page manager reports to the recording runtime below; the test range is
// GPU-mapped.
class PageTrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        VelmoraRuntime::Rebind();
        rasterizer.MapMemory(kBase, 4 * kRegion);
        TakeCalls();
    }

    static std::vector<ProtectCall> TakeCalls() {
        std::scoped_lock lock{g_calls_mutex};
        return std::exchange(g_calls, {});
    }

    Vulkan::Rasterizer rasterizer;
    VideoCore::PageManager& pages = rasterizer.GetPageManager();
};

} // namespace PageTracking
