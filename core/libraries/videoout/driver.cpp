/*
 * Runs the single video output port: registers display buffers, shows flips and emits vblanks.
 * SubmitFlip counts a flip as pending, SubmitFlipInternal has the presenter prepare its frame and
 * queues a request, and PresentThread takes that request when the pacer allows. Flip then hands
 * the frame to RunPresenter, updates the status and triggers the events. Buffer slots and the flip
 * status are written under port_mutex, the vblank status under vo_mutex. No function here holds
 * both at once, and Close takes request_mutex before either, so new code has to keep that order.
 */
#include "core/libraries/videoout/driver.h"

#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/libraries/videoout/pacing.h"
#include "gpu/shim/base/settings.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/present/vk_presenter_interface.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Libraries::VideoOut {

// May be null; the free StopThreads tests for that before it uses the pointer.
std::unique_ptr<VideoOutDriver> driver;

namespace {

using Kernel::OmbrelKernelEvent;

// The event data of a flip or vblank: the reported value in bits 16-63, the ident below.
void* EventValue(u64 value, u64 ident) {
    // The shift drops the top 16 bits of value, and ident has to fit below bit 16 or it would mix
    // with the value. Value 3 with ident 6 gives 0x30006; a flip argument of -1 sets all of bits
    // 16-63.
    return reinterpret_cast<void*>((value << 16) | ident);
}

bool PresenterThreadWanted() {
    return Common::Switches::Flag("VELMORA_PRESENT_THREAD", true);
}

// The largest display buffer side the presenter makes an image of.
constexpr u32 MaxBufferSide = 16384;

// Sizes the readability check in RegisterBuffers. The float format has four 16-bit channels, hence
// 8 bytes; the other named formats pack a pixel into 32 bits.
u64 BytesPerPixel(PixelFormat format) {
    return format == PixelFormat::A16R16G16B16Float ? 8 : 4;
}

} // namespace

// CheckAttribute has to accept the format first: the logging calls in this file run after it, so a
// bad value from the game ends as an error code there and not as a fatal stop here.
std::string_view GetPixelFormatString(PixelFormat format) {
    const std::string_view name = NameOf(format);
    if (name.empty()) {
        UNREACHABLE_MSG("Unknown pixel format {}", static_cast<u32>(format));
    }
    return name;
}

// The resolution is set only here. ResetState leaves it alone, so it survives closing and
// reopening the port.
VideoOutPort::VideoOutPort(u32 width, u32 height) {
    resolution.fullWidth = width;
    resolution.fullHeight = height;
    resolution.paneWidth = width;
    resolution.paneHeight = height;
    resolution.refreshRate = 3;
    resolution.screenSizeInInch = 50.0f;
    ResetState();
}

// Shared by construction and Close. The two locks are taken one after the other, never nested.
// Event lists, prev_index, flip_rate and is_open are not touched here; Close handles those itself.
void VideoOutPort::ResetState() {
    {
        std::scoped_lock lock{vo_mutex};
        vblank_status = {};
    }
    buffer_labels.fill(0);
    std::scoped_lock lock{port_mutex};
    flip_status = {};
    // -1 stands for no flip yet, as 0 would be a valid argument and a valid buffer index.
    flip_status.flipArg = -1;
    flip_status.currentBuffer = -1;
    groups = {};
    buffer_slots.fill(BufferSlot{});
}

VideoOutDriver::VideoOutDriver(u32 width, u32 height, Vulkan::PresenterInterface* presenter_,
                               AmdGpu::Corvane* corvane_, Threads threads)
    : presenter{presenter_}, corvane{corvane_}, main_port{width, height} {
    // Settled before either thread starts, because RunPresenter reads it without a lock to choose
    // between queueing a job and running it on the spot.
    presenter_thread_enabled = threads != Threads::None && PresenterThreadWanted();
    if (presenter_thread_enabled) {
        presenter_thread = std::jthread{[this](std::stop_token stop) { SwapThread(stop); }};
    }
    if (threads == Threads::All) {
        vblank_thread = std::jthread{[this](std::stop_token stop) { PresentThread(stop); }};
    }
}

VideoOutDriver::~VideoOutDriver() {
    StopThreads();
}

// The vblank thread goes first since its flips feed jobs to the presenter thread. Once it is
// joined it adds no more, and SwapThread finishes the jobs still queued before it returns. The
// joinable tests make a second call harmless, such as the destructor's after an explicit stop.
// Neither of the two threads may call this, as it would join itself.
void VideoOutDriver::StopThreads() {
    if (vblank_thread.joinable()) {
        vblank_thread.request_stop();
        vblank_thread.join();
    }
    if (presenter_thread.joinable()) {
        presenter_thread.request_stop();
        presenter_thread.join();
    }
}

void StopThreads() {
    if (driver) {
        driver->StopThreads();
    }
}

s32 VideoOutDriver::Open(const ServiceThreadParams*) {
    // The exchange tests and claims the port in one step, so of two threads opening at the same
    // time exactly one gets the handle and the other ResourceBusy.
    if (main_port.is_open.exchange(true)) {
        return Error::ResourceBusy;
    }
    if (corvane != nullptr) {
        corvane->video_out_port = &main_port;
    }
    // The only handle value that GetPort accepts.
    return 1;
}

// Holding request_mutex keeps requests from being queued or taken during the reset, but those
// already queued stay. They end later through Flip, which is why it tests the counts before
// lowering them.
void VideoOutDriver::Close(s32) {
    std::scoped_lock lock{request_mutex};
    VideoOutPort& port = main_port;
    port.is_open = false;
    port.flip_rate = 0;
    port.prev_index = -1;
    port.ResetState();

    // The port keeps queue handles and not pointers, so a queue the game has deleted since is
    // simply not found and is skipped. Each list is emptied under the mutex that Flip or
    // SignalVblank holds while walking it.
    const auto remove_all = [](std::vector<s64>& handles, u64 ident) {
        for (const s64 handle : handles) {
            if (const auto queue = Kernel::GetEqueue(handle)) {
                queue->RemoveEvent(ident, OmbrelKernelEvent::Filter::VideoOut);
            }
        }
        handles.clear();
    };
    {
        std::scoped_lock port_lock{port.port_mutex};
        remove_all(port.flip_events, FlipEventId);
    }
    {
        std::scoped_lock vo_lock{port.vo_mutex};
        remove_all(port.vblank_events, VblankEventId);
    }
}

VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == 1 ? &main_port : nullptr;
}

// Answers 0 or the code of the first rule broken, so the order of the tests decides what the game
// sees. A width of 0 gives InvalidValue, while width 1920 with pitch 1856 passes the size test and
// gives InvalidPitch. A pitch of 0 also ends as InvalidPitch, since width is at least 1 by then.
s32 VideoOutDriver::CheckAttribute(const BufferAttribute& attribute) const {
    if (NameOf(attribute.pixelFormat).empty()) {
        LOG_ERROR(Lib_VideoOut, "Invalid pixel format {:#x}",
                  static_cast<u32>(attribute.pixelFormat));
        return Error::InvalidValue;
    }
    if (attribute.width == 0 || attribute.height == 0 || attribute.width > MaxBufferSide ||
        attribute.height > MaxBufferSide || attribute.pitchInPixel > MaxBufferSide) {
        LOG_ERROR(Lib_VideoOut, "Invalid buffer size {}x{} (pitch {})", attribute.width,
                  attribute.height, attribute.pitchInPixel);
        return Error::InvalidValue;
    }
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return Error::InvalidValue;
    }
    if (attribute.aspectRatio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", attribute.aspectRatio);
        return Error::InvalidAspectRatio;
    }
    if (attribute.width > attribute.pitchInPixel) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", attribute.width,
                  attribute.pitchInPixel);
        return Error::InvalidPitch;
    }
    if (attribute.tilingMode >= 2) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}", attribute.tilingMode);
        return Error::InvalidTilingMode;
    }
    return 0;
}

// Makes every check before the first write, so a refused call leaves the port as it was. Returns
// the index of the attribute group it took, the value that UnregisterBuffers and
// ChangeBufferAttribute expect as attributeIndex.
s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 startIndex, void* const* addresses,
                                    s32 bufferNum, const BufferAttribute* attribute) {
    s32 group_index = -1;
    for (u32 i = 0; i < MaxDisplayBufferGroups; ++i) {
        if (!port->groups[i].used) {
            group_index = static_cast<s32>(i);
            break;
        }
    }
    if (group_index < 0) {
        return Error::NoEmptySlot;
    }
    // As unsigned values negative arguments become huge and fail the range test: -1 turns into
    // 4294967295. Both values are also tested alone because their sum could wrap; 4294967295 + 1
    // is 0 and would pass.
    const u32 start = static_cast<u32>(startIndex);
    const u32 count = static_cast<u32>(bufferNum);
    if (count > MaxDisplayBuffers || start > MaxDisplayBuffers ||
        start + count > MaxDisplayBuffers) {
        LOG_ERROR(Lib_VideoOut,
                  "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                  startIndex, bufferNum);
        return Error::InvalidValue;
    }
    // A group_index of -1 marks a free slot. One occupied slot refuses the whole range.
    for (u32 i = start; i < start + count; ++i) {
        if (port->buffer_slots[i].group_index != -1) {
            return Error::SlotOccupied;
        }
    }
    if (const s32 error = CheckAttribute(*attribute); error != 0) {
        return error;
    }
    // The presenter reads every buffer whole.
    const u64 buffer_bytes = u64{attribute->pitchInPixel} * attribute->height *
                             BytesPerPixel(attribute->pixelFormat);
    // The size is computed in 64 bits from the pitch, not the width: pitch 1920, height 1080 and 4
    // bytes per pixel need 8294400 readable bytes at each address.
    for (u32 i = 0; i < count; ++i) {
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        if (!Kernel::GuestReadable(addresses[i], buffer_bytes)) {
            LOG_ERROR(Lib_VideoOut, "Buffer {} at {:#x} is not in the game's memory", start + i,
                      address);
            return Error::InvalidAddress;
        }
    }
    LOG_INFO(Lib_VideoOut,
             "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = "
             "{}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             startIndex, bufferNum, GetPixelFormatString(attribute->pixelFormat),
             attribute->aspectRatio, attribute->tilingMode, attribute->width, attribute->height,
             attribute->pitchInPixel, attribute->option);

    // The group is filled and marked used before a slot refers to it. In the other order
    // SubmitFlipInternal could find a slot whose group is unused and turn its flip into a blank
    // one.
    BufferAttributeGroup& group = port->groups[group_index];
    {
        std::scoped_lock lock{port->port_mutex};
        group.attribute = *attribute;
        group.used = true;
    }
    for (u32 i = 0; i < count; ++i) {
        const u32 slot_index = start + i;
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        {
            std::scoped_lock lock{port->port_mutex};
            BufferSlot& slot = port->buffer_slots[slot_index];
            slot.group_index = group_index;
            slot.address = address;
        }
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        // The label is cleared before the wakeup. Taking vo_mutex for the notify means that a
        // waiter testing the label under that mutex either sees the 0 or is already asleep and
        // gets woken.
        port->buffer_labels[slot_index] = 0;
        {
            std::scoped_lock lock{port->vo_mutex};
            port->label_cv.notify_one();
        }
        if (presenter != nullptr) {
            presenter->RegisterDisplayBuffer(group, address);
        }
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", slot_index, address);
    }
    Vulkan::RenderTrace::Log("vo.register", [&] {
        return fmt::format("idx={} num={} {}x{} pitch={} fmt={} tile={}", startIndex, bufferNum,
                           attribute->width, attribute->height, attribute->pitchInPixel,
                           GetPixelFormatString(attribute->pixelFormat), attribute->tilingMode);
    });
    return group_index;
}

// Frees the group and each slot that refers to it. Slot addresses stay, and flips whose frame is
// already prepared are still shown; those not yet prepared become blank flips.
s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attributeIndex) {
    const u32 index = static_cast<u32>(attributeIndex);
    if (index >= MaxDisplayBufferGroups || !port->groups[index].used) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attributeIndex);
        return Error::InvalidValue;
    }
    std::scoped_lock lock{port->port_mutex};
    port->groups[index].used = false;
    for (BufferSlot& slot : port->buffer_slots) {
        if (slot.group_index == attributeIndex) {
            slot.group_index = -1;
        }
    }
    return 0;
}

// SubmitFlipInternal copies the group when it prepares a frame, so the new attribute applies to
// frames prepared from then on, not to those already waiting in the queue.
s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attributeIndex,
                                          const BufferAttribute* attribute) {
    const u32 index = static_cast<u32>(attributeIndex);
    if (index >= MaxDisplayBufferGroups || !port->groups[index].used) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attributeIndex);
        return Error::InvalidValue;
    }
    if (const s32 error = CheckAttribute(*attribute); error != 0) {
        return error;
    }
    LOG_INFO(Lib_VideoOut,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = "
             "{}, height = {}, pitchInPixel = {}, option = {:#x}",
             attributeIndex, GetPixelFormatString(attribute->pixelFormat), attribute->aspectRatio,
             attribute->tilingMode, attribute->width, attribute->height, attribute->pitchInPixel,
             attribute->option);
    std::scoped_lock lock{port->port_mutex};
    port->groups[index].attribute = *attribute;
    return 0;
}

// Returns false only when the pending count has reached MaxPendingFlips, and then nothing has been
// counted. Blank flips, index -1, are exempt from the limit but still raise the count.
bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    {
        std::scoped_lock lock{port->port_mutex};
        FlipStatus& status = port->flip_status;
        if (index != -1 && status.flipPendingNum >= MaxPendingFlips) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            Vulkan::RenderTrace::RecordAnomaly(Vulkan::RenderTrace::Anomaly::FlipQueueFull,
                                               "flip_pending_num > 16", false);
            return false;
        }
        // Counted before the flip is handed on, so that Flip cannot lower a count that has not
        // been raised yet and a status read straight after the submit includes this flip.
        if (is_eop) {
            ++status.gcQueueNum;
        }
        ++status.flipPendingNum;
        status.submitTsc = Kernel::sceKernelReadTsc();
    }
    if (is_eop || corvane == nullptr) {
        SubmitFlipInternal(port, index, flip_arg, is_eop);
    } else {
        // Index and argument are captured by value, as the command may run after this call has
        // returned. The port pointer stays good because the port is a member of the driver.
        corvane->SendCommand<false>([this, port, index, flip_arg] {
            SubmitFlipInternal(port, index, flip_arg, false);
        });
    }
    return true;
}

// Turns a submitted flip into a queued request. The slot and its group are copied under
// port_mutex, and the presenter works on the copies after the lock is released, so a slow frame
// preparation does not block the game's buffer calls.
void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg,
                                        bool is_eop) {
    Vulkan::Frame* frame = nullptr;
    if (index == -1) {
        if (presenter != nullptr) {
            frame = presenter->PrepareBlankFrame(false);
        }
    } else {
        ASSERT_MSG(index >= 0 && static_cast<u32>(index) < MaxDisplayBuffers,
                   "Invalid flip index {}", index);
        // The game may close the port or unregister the buffer meanwhile on its own thread.
        BufferSlot slot;
        BufferAttributeGroup group{};
        {
            std::scoped_lock lock{port->port_mutex};
            slot = port->buffer_slots[index];
            if (slot.group_index >= 0) {
                group = port->groups[slot.group_index];
            }
        }
        if (slot.group_index < 0 || !group.used) {
            // Unregistered, or the port closed, while the flip was queued: it ends as a blank
            // flip so that its status and events still come.
            LOG_WARNING(Lib_VideoOut, "Flip of buffer {} shows nothing: no longer registered",
                        index);
            // The changed index goes into the request, so the status later reports buffer -1 while
            // the game's flip argument is kept.
            index = -1;
            if (presenter != nullptr) {
                frame = presenter->PrepareBlankFrame(false);
            }
        } else if (presenter != nullptr) {
            frame = presenter->PrepareFrame(group, slot.address);
        }
    }
    {
        std::scoped_lock lock{request_mutex};
        requests.push_back(Request{
            .frame = frame,
            .port = port,
            .flip_arg = flip_arg,
            .index = index,
            .eop = is_eop,
        });
    }
    request_cv.notify_one();
}

// Never blocks; answers nullopt for an empty queue. PresentThread is the only caller here, so a
// request it has seen in the queue is still there when it comes to take it.
std::optional<VideoOutDriver::Request> VideoOutDriver::TakeRequest() {
    std::scoped_lock lock{request_mutex};
    if (requests.empty()) {
        return std::nullopt;
    }
    Request request = requests.front();
    requests.pop_front();
    return request;
}

// Needs a request with a frame, which PresentThread checks. A frame comes only from the presenter,
// so that test also covers the presenter pointer used in the job. With the presenter thread
// enabled the job may still be waiting while the status and events below are already delivered.
void VideoOutDriver::Flip(const Request& request) {
    VideoOutPort* port = request.port;
    const bool is_hdr = port->is_hdr;
    RunPresenter(
        [presenter = presenter, frame = request.frame, is_hdr] {
            if (presenter->IsHDRSupported()) {
                // The HDR switch is made under the scheduler's submit_mutex, which is released
                // again before Present.
                std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
                presenter->SetHDR(is_hdr);
                presenter->PostProcessingSettings().hdr = is_hdr ? 1 : 0;
            }
            presenter->Present(frame);
        },
        false);

    u64 shown_address = 0;
    if (request.index >= 0) {
        std::scoped_lock lock{port->port_mutex};
        shown_address = port->buffer_slots[request.index].address;
    }
    Vulkan::FrameCapture::OnFlip(shown_address);
    frame_stats.OnFlip(FrameStats::Clock::now());

    {
        std::scoped_lock lock{port->port_mutex};
        FlipStatus& status = port->flip_status;
        // The record is updated before the events are triggered, all under one lock, so a thread
        // woken by the event and reading the status under port_mutex finds this flip counted.
        ++status.count;
        status.processTime = Kernel::sceKernelGetProcessTime();
        status.tsc = Kernel::sceKernelReadTsc();
        status.flipArg = request.flip_arg;
        status.currentBuffer = request.index;
        // A flip queued before the port was closed ends after its counts were reset.
        if (request.eop && status.gcQueueNum > 0) {
            --status.gcQueueNum;
        }
        if (status.flipPendingNum > 0) {
            --status.flipPendingNum;
        }

        for (const s64 handle : port->flip_events) {
            if (const auto queue = Kernel::GetEqueue(handle)) {
                queue->TriggerEvent(FlipEventId, OmbrelKernelEvent::Filter::VideoOut,
                                    EventValue(static_cast<u64>(request.flip_arg), FlipEventId));
            }
        }
    }

    // A buffer flipped again stays on the screen: its label, already 1 for this flip, stays.
    const s32 prev = port->prev_index;
    // Going from buffer 0 to buffer 1 releases label 0. A blank flip after buffer 1 releases label
    // 1, and prev_index then becomes -1, so the next flip has nothing to release.
    if (prev != -1 && prev != request.index) {
        port->buffer_labels[prev] = 0;
        std::scoped_lock lock{port->vo_mutex};
        port->label_cv.notify_one();
    }
    port->prev_index = request.index;
}

// Runs the job on the calling thread when there is no presenter thread; drop_if_busy then has no
// effect. Otherwise jobs run in the order queued. Real flips pass false, because their frame has
// to be presented; a blank filler passes true and is dropped while other work is running or
// waiting.
void VideoOutDriver::RunPresenter(Job job, bool drop_if_busy) {
    if (!presenter_thread_enabled) {
        job();
        return;
    }
    {
        std::scoped_lock lock{job_mutex};
        if (drop_if_busy && (presenter_busy || !jobs.empty())) {
            return;
        }
        jobs.push_back(std::move(job));
    }
    job_cv.notify_one();
}

void VideoOutDriver::QueueBlankFrame() {
    if (presenter == nullptr) {
        return;
    }
    // Waiting for a frame here could wait for ever: the frames may all be held by flips queued
    // behind this job on the same worker.
    RunPresenter(
        [presenter = presenter] {
            // The frame is fetched inside the job, so a dropped job holds no frame.
            if (Vulkan::Frame* frame = presenter->PrepareBlankFrameIfFree()) {
                presenter->Present(frame);
            }
        },
        true);
}

void VideoOutDriver::SwapThread(std::stop_token stop) {
    Common::SetCurrentThreadName("velmoraport:Present");
    while (true) {
        Job job;
        {
            std::unique_lock lock{job_mutex};
            // Cleared under the same lock that looks for the next job, and set again under the
            // lock that removes it. RunPresenter therefore never takes the thread for idle while a
            // job has left the queue but not finished.
            presenter_busy = false;
            // After a stop request the wait is skipped but the loop goes on until the queue is
            // empty, so frames already handed over are still presented.
            if (!stop.stop_requested()) {
                job_cv.wait(lock, stop, [this] { return !jobs.empty(); });
            }
            if (jobs.empty()) {
                return;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
            presenter_busy = true;
        }
        job();
    }
}

void VideoOutDriver::SignalVblank(VideoOutPort& port) {
    std::scoped_lock lock{port.vo_mutex};
    SceVideoOutVblankStatus& status = port.vblank_status;
    for (const s64 handle : port.vblank_events) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            // The event carries the count from before this vblank: the first one after a reset
            // reports 0, and the status then reads 1.
            queue->TriggerEvent(VblankEventId, OmbrelKernelEvent::Filter::VideoOut,
                                EventValue(status.count, VblankEventId));
        }
    }
    ++status.count;
    status.processTime = Kernel::sceKernelGetProcessTime();
    status.tsc = Kernel::sceKernelReadTsc();
    port.vblank_cv.notify_all();
}

// Each pass of the outer loop is one vblank period: at most one flip at the tick, then the vblank
// signal, then more flips within the period if the frame limit does the pacing. The frequency is
// read once, so a change needs a new thread, and it must not be 0 because the period divides by
// it: 60 Hz gives 16666666 ns.
void VideoOutDriver::PresentThread(std::stop_token stop) {
    const u32 hz = EmulatorSettingsImpl::GetVblankFrequency();
    const std::chrono::nanoseconds period{1'000'000'000u / hz};
    Common::SetCurrentThreadName("Tarnix:PresentThread");
    Common::SetCurrentThreadRealtime(period);
    Common::AccurateTimer timer{period};

    const bool fps_limit_env = Common::Switches::IsSet("VELMORA_FPS_LIMIT");
    // Evaluated again at each tick, so changes to the settings take effect while the game runs;
    // only the frequency and the environment test are fixed at thread start.
    const auto frame_limit_now = [fps_limit_env, hz] {
        return CurrentFrameLimit(fps_limit_env, EmulatorSettingsImpl::GetFrameLimit(), hz,
                                 VelmoraSettings::Get()->fps_limit.load(),
                                 VelmoraSettings::EngineFpsNow());
    };
    FlipPacer pacer;
    pacer.SetLimit(frame_limit_now(), PaceClock::now());
    std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", hz, pacer.Limit());
    std::fflush(stdout);

    VideoOutPort& port = main_port;
    while (!stop.stop_requested()) {
        VelmoraSettings::SyncEngineFps();
        if (const u32 limit = frame_limit_now(); limit != pacer.Limit()) {
            pacer.SetLimit(limit, PaceClock::now());
            std::printf("VideoOut: frame limit %u FPS\n", limit);
            std::fflush(stdout);
        }
        timer.Start();
        const PaceClock::time_point deadline = PaceClock::now() + period;

        const PaceClock::time_point t = PaceClock::now();
        u64 vblank_count;
        {
            std::scoped_lock lock{port.vo_mutex};
            vblank_count = port.vblank_status.count;
        }
        // Read once per tick so that the due test and the choice of pacing below agree even if the
        // game changes the rate in between.
        const s32 flip_rate = port.flip_rate;
        // A request is taken only when a flip is due; otherwise it stays at the head of the queue
        // for a later tick.
        if (pacer.DueAtTick(t, vblank_count, flip_rate)) {
            const std::optional<Request> request = TakeRequest();
            if (request && request->frame != nullptr) {
                pacer.Flipped(t);
                Flip(*request);
            } else if (timer.Balance().count() < 0 && !port.is_open) {
                QueueBlankFrame();
            }
        }
        // Signalled on each tick whether or not a flip was shown, and after it, so the flip event
        // of a tick comes before its vblank event.
        SignalVblank(port);

        // With no frame limit, or with a flip rate set by the game, flips happen at ticks only and
        // the timer waits out the rest of the period.
        if (pacer.Limit() == 0 || flip_rate != 0) {
            timer.End();
            continue;
        }
        // Paced by the frame limit: flips as soon as they are queued and due, until the period
        // ends.
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock{request_mutex};
                if (!request_cv.wait_until(lock, deadline, [this] { return !requests.empty(); })) {
                    break;
                }
            }
            // At 60 Hz with a tick at 0 ms the deadline is near 16.7 ms. A next flip time of 10 ms
            // is slept for and the flip shown within this period; one of 20 ms leaves the loop,
            // and the request stays queued for the next tick.
            if (PaceClock::now() < pacer.NextFlipTime()) {
                if (pacer.NextFlipTime() >= deadline) {
                    break;
                }
                std::this_thread::sleep_until(pacer.NextFlipTime());
            }
            const PaceClock::time_point g = PaceClock::now();
            const std::optional<Request> request = TakeRequest();
            if (request && request->frame != nullptr) {
                pacer.Flipped(g);
                Flip(*request);
            }
        }
        // Waits out what is left when the next flip is not due in this period; after a timed-out
        // wait the deadline has passed and this returns at once.
        std::this_thread::sleep_until(deadline);
    }
}

} // namespace Libraries::VideoOut
