#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "core/libraries/videoout/buffer.h"
#include "core/libraries/videoout/frame_stats.h"
#include "video_core/amdgpu/corvane.h"

namespace Vulkan {
class PresenterInterface;
struct Frame;
} // namespace Vulkan

namespace Libraries::VideoOut {

// The library's result codes.
namespace Error {
constexpr s32 Code(u32 value) {
    return static_cast<s32>(value);
}
constexpr s32 InvalidValue = Code(0x80290001);
constexpr s32 InvalidAddress = Code(0x80290002);
constexpr s32 InvalidPitch = Code(0x80290004);
constexpr s32 InvalidTilingMode = Code(0x80290007);
constexpr s32 InvalidAspectRatio = Code(0x80290008);
constexpr s32 ResourceBusy = Code(0x80290009);
constexpr s32 InvalidIndex = Code(0x8029000A);
constexpr s32 InvalidHandle = Code(0x8029000B);
constexpr s32 InvalidEventQueue = Code(0x8029000C);
constexpr s32 InvalidEvent = Code(0x8029000D);
constexpr s32 NoEmptySlot = Code(0x8029000F);
constexpr s32 SlotOccupied = Code(0x80290010);
constexpr s32 FlipQueueFull = Code(0x80290012);
} // namespace Error

constexpr u32 MaxDisplayBuffers = 16;
constexpr u32 MaxDisplayBufferGroups = 4;
// Flips of buffers accepted while this many are pending are refused; blank flips never are.
constexpr s32 MaxPendingFlips = 17;
// Event idents in the game's queues.
constexpr u64 FlipEventId = 6;
constexpr u64 VblankEventId = 7;

struct BufferSlot {
    s32 group_index = -1; // -1: free
    u64 address = 0;
};

// The one port. The labels, vo_mutex and label_cv it shares with the command processor.
struct VideoOutPort : AmdGpu::VideoOutLabels {
    VideoOutPort(u32 width, u32 height);

    SceVideoOutResolutionStatus resolution{};
    // Written by registration on a game thread, read where flips are prepared; the game
    // registers its buffers before it flips them.
    std::array<BufferSlot, MaxDisplayBuffers> buffer_slots{};
    std::array<BufferAttributeGroup, MaxDisplayBufferGroups> groups{};
    FlipStatus flip_status{};                // guarded by port_mutex
    SceVideoOutVblankStatus vblank_status{}; // guarded by vo_mutex
    std::vector<s64> flip_events;            // guarded by port_mutex
    std::vector<s64> vblank_events;          // guarded by vo_mutex
    std::mutex port_mutex;
    std::condition_variable vblank_cv; // notified under vo_mutex at every vblank
    std::atomic<s32> flip_rate{0};
    std::atomic<s32> prev_index{-1};
    std::atomic<bool> is_open{false};
    std::atomic<bool> is_hdr{false};

    // Flip and vblank status, buffers, groups and labels as a freshly made port has them.
    void ResetState();
};

// Video output: the port, the queue of prepared flips, the vblank thread that paces them and
// the presenter worker that shows them.
//
// Lock order: request_mutex before a port's port_mutex or vo_mutex, and those before an event
// queue's own lock; job_mutex is taken alone.
class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame = nullptr;
        VideoOutPort* port = nullptr;
        s64 flip_arg = 0;
        s32 index = -1; // -1: a blank flip
        bool eop = false;
    };
    using Job = Common::UniqueFunction<void>;

    // Which threads the driver starts; tests leave them off and drive TakeRequest and Flip
    // themselves.
    enum class Threads : u8 {
        None,
        PresenterWorker,
        All,
    };

    // Without a command processor, CPU flips are prepared on the calling thread; without a
    // presenter every frame is null and queued flips are discarded unseen.
    VideoOutDriver(u32 width, u32 height, Vulkan::PresenterInterface* presenter,
                   AmdGpu::Corvane* corvane, Threads threads = Threads::All);
    ~VideoOutDriver();

    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    s32 Open(const ServiceThreadParams* params);
    void Close(s32 handle);
    // The port of handle 1, open or not; null for any other handle.
    VideoOutPort* GetPort(s32 handle);

    // The port is open and the pointers are not null.
    s32 RegisterBuffers(VideoOutPort* port, s32 startIndex, void* const* addresses, s32 bufferNum,
                        const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attributeIndex);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attributeIndex,
                              const BufferAttribute* attribute);

    // False when the flip queue is full. An end-of-pipe flip is prepared at once on the calling
    // (command-processor) thread, a CPU flip on the command-processor thread behind earlier GPU
    // work.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop = false);
    // Prepares the frame and queues the request for the vblank thread.
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop = false);
    // Hands the frame to the presenter worker, then updates the status, sends flip events and
    // clears the label of the buffer that left the screen.
    void Flip(const Request& request);

    // Queues a job for the presenter worker (or runs it here when the worker is off); with
    // drop_if_busy the job is dropped while the worker runs or holds a job.
    void RunPresenter(Job job, bool drop_if_busy);
    // The oldest queued flip.
    std::optional<Request> TakeRequest();
    // What the vblank thread does at a tick without a flip while the port is closed.
    void QueueBlankFrame();

    // Stops the vblank thread, then the presenter worker once it has run the jobs queued;
    // nothing happens a second time.
    void StopThreads();

    bool PresenterThreadEnabled() const {
        return presenter_thread_enabled;
    }
    // Its compiler_report is set once the rasterizer owns a pipeline cache.
    FrameStats& Statistics() {
        return frame_stats;
    }
    Vulkan::PresenterInterface* GetPresenter() const {
        return presenter;
    }

private:
    void PresentThread(std::stop_token stop);
    void SwapThread(std::stop_token stop);
    // Vblank events, status and waiters.
    void SignalVblank(VideoOutPort& port);
    s32 CheckAttribute(const BufferAttribute& attribute) const;

    Vulkan::PresenterInterface* presenter;
    AmdGpu::Corvane* corvane;
    FrameStats frame_stats;

    std::mutex job_mutex;
    std::condition_variable_any job_cv;
    std::deque<Job> jobs;        // guarded by job_mutex
    bool presenter_busy = false; // guarded by job_mutex
    bool presenter_thread_enabled = false;

    std::mutex request_mutex;
    std::condition_variable request_cv;
    std::deque<Request> requests; // guarded by request_mutex

    VideoOutPort main_port;

    // Last: they run on everything above.
    std::jthread presenter_thread;
    std::jthread vblank_thread;
};

// The process's driver, made by RegisterLib.
extern std::unique_ptr<VideoOutDriver> driver;

// The driver's StopThreads, at exit before the presenter and the command processor go; the
// driver's own destruction then touches neither.
void StopThreads();

} // namespace Libraries::VideoOut
