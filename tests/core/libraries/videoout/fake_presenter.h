#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/libraries/videoout/buffer_attribute.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"
#include "video_core/renderer_vulkan/present/vk_presenter_interface.h"

namespace videoout_test {

// Records what video output asks of the presenter. Frames come from a small pool, as the
// presenter's do: taking one waits (up to two seconds, then null) until one is returned.
class FakePresenter final : public Vulkan::PresenterInterface {
public:
    explicit FakePresenter(std::size_t pool_size = 8) : frames(pool_size) {
        for (Vulkan::Frame& frame : frames) {
            free_frames.push_back(&frame);
        }
    }

    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                                VAddr address) override {
        // As the presenter does, the group is read again once the frame is taken.
        Vulkan::Frame* frame = TakeFrame(true);
        std::this_thread::yield();
        const bool whole =
            group.used && !Libraries::VideoOut::NameOf(group.attribute.pixelFormat).empty() &&
            group.attribute.width != 0;
        std::scoped_lock lock{mutex};
        prepared.push_back(address);
        broken_groups += whole ? 0 : 1;
        return frame;
    }
    Vulkan::Frame* PrepareBlankFrame(bool) override {
        Vulkan::Frame* frame = TakeFrame(true);
        std::scoped_lock lock{mutex};
        prepared.push_back(0);
        return frame;
    }
    Vulkan::Frame* PrepareBlankFrameIfFree() override {
        std::scoped_lock lock{mutex};
        ++blank_attempts;
        if (free_frames.empty()) {
            return nullptr;
        }
        Vulkan::Frame* frame = free_frames.front();
        free_frames.pop_front();
        return frame;
    }
    void Present(Vulkan::Frame* frame) override {
        {
            std::scoped_lock lock{mutex};
            presented.push_back(frame);
            free_frames.push_back(frame);
        }
        cv.notify_all();
    }
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) override {
        std::scoped_lock lock{mutex};
        registered.push_back({group.attribute.width, address});
    }
    bool IsHDRSupported() const override {
        return hdr_supported;
    }
    void SetHDR(bool enable) override {
        hdr_calls.push_back(enable);
    }
    Vulkan::HostPasses::PostProcessingPass::Settings& PostProcessingSettings() override {
        return pp_settings;
    }

    // Blocks like the presenter's own frame pool; null after two seconds without a frame.
    Vulkan::Frame* TakeFrame(bool wait) {
        std::unique_lock lock{mutex};
        if (wait) {
            cv.wait_for(lock, std::chrono::seconds{2}, [this] { return !free_frames.empty(); });
        }
        // Reached with an empty list either when the wait timed out or when the caller chose not
        // to wait.
        if (free_frames.empty()) {
            return nullptr;
        }
        Vulkan::Frame* frame = free_frames.front();
        free_frames.pop_front();
        return frame;
    }

    std::size_t PresentedCount() {
        std::scoped_lock lock{mutex};
        return presented.size();
    }
    bool WaitPresented(Vulkan::Frame* frame, std::chrono::milliseconds timeout) {
        std::unique_lock lock{mutex};
        // The condition is tested before sleeping, so a frame presented before this call counts at
        // once.
        return cv.wait_for(lock, timeout, [&] {
            for (Vulkan::Frame* shown : presented) {
                if (shown == frame) {
                    return true;
                }
            }
            return false;
        });
    }

    struct Registered {
        u32 width;
        VAddr address;
    };

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Vulkan::Frame> frames;
    std::deque<Vulkan::Frame*> free_frames;  // guarded by mutex
    std::vector<VAddr> prepared;             // guarded by mutex; 0 for blank frames
    std::vector<Vulkan::Frame*> presented;   // guarded by mutex
    std::vector<Registered> registered;      // guarded by mutex
    u32 blank_attempts = 0;                  // guarded by mutex
    // Frames asked for from a group no registration made whole; guarded by mutex.
    u32 broken_groups = 0;
    // The HDR members are used without the mutex; the HDR test runs its flips on its own thread.
    bool hdr_supported = false;
    std::vector<bool> hdr_calls;
    Vulkan::HostPasses::PostProcessingPass::Settings pp_settings{};
};

} // namespace videoout_test
