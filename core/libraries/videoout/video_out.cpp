/*
 * Turns the game's video output calls into work on the driver's port. Calls that use a handle
 * resolve it through OpenPort, and guest pointers are tested before they are read or written.
 * After that a call reads or sets port fields itself, or passes the work to the driver's open,
 * close, buffer and flip methods. Flip status is copied under port_mutex and vblank status under
 * vo_mutex, and both reach guest memory only after the lock is released. RegisterLib has to run
 * first: it creates the driver that OpenPort and the HDR query use, and hands the functions'
 * addresses to the symbol resolver.
 */
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/guest_memory.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out_table.h"
#include "core/loader/symbols_resolver.h"
#include "core/base/platform.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"

namespace Libraries::VideoOut {

namespace {

using Kernel::GuestReads;
using Kernel::GuestReadsArray;
using Kernel::GuestWritable;
using Kernel::GuestWrites;
using Kernel::OmbrelKernelEvent;
using Filter = OmbrelKernelEvent::Filter;

// Equal to the 0xFF fill of sceVideoOutModeSetAny_, so a record made there and passed on unchanged
// selects this mode.
constexpr u8 OutputModeAny = 0xFF;
constexpr u8 OutputModeHdr = 12;
constexpr u64 CapabilityHdr = 0x80;
// The mode record: its length word and mode byte, and no longer than this.
constexpr u32 ModeRecordMinBytes = 8;
// Also the size of the stack buffer in sceVideoOutModeSetAny_, so the length check against it
// keeps the fill inside that buffer.
constexpr u32 ModeRecordMaxBytes = 64;
// Every vblank, every second or every third.
constexpr s32 MaxFlipRate = 2;

// Bit 29 of the application attributes: the game can show HDR output.
bool GameAllowsHdr() {
    // The shift brings bit 29 down to bit 0 and the mask drops the bits above it: attributes of
    // 0x20000000 give 1, 0x1FFFFFFF gives 0.
    return (Common::Singleton<Common::ElfInfo>::Instance()->GetPSFAttributes() >> 29) & 1;
}

// False when the driver runs without a presenter, which its constructor allows.
bool PresenterCanShowHdr() {
    Vulkan::PresenterInterface* presenter_ = driver->GetPresenter();
    return presenter_ != nullptr && presenter_->IsHDRSupported();
}

// Null for an unknown handle and for the port's handle while it is closed.
VideoOutPort* OpenPort(s32 handle) {
    // The port is a member of the driver, so the pointer outlives a close. Only the open state is
    // sampled here, and another thread may close the port right after the check.
    VideoOutPort* port = driver->GetPort(handle);
    return port != nullptr && port->is_open ? port : nullptr;
}

bool IsVideoOutEvent(const OmbrelKernelEvent& event) {
    // Both sides are cut to 16 bits, so a difference in width or sign extension between the
    // event's field and the enum does not matter.
    return static_cast<u16>(event.filter) == static_cast<u16>(Filter::VideoOut);
}

// Shared by the flip and vblank calls. The ident decides which of the port's lists receives the
// queue handle and therefore which mutex is taken; an ident other than FlipEventId goes to the
// vblank list.
s32 AddEvent(s64 equeue, s32 handle, void* udata, u64 ident) {
    LOG_DEBUG(Lib_VideoOut, "handle = {}", handle);
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    const auto queue = Kernel::GetEqueue(equeue);
    if (!queue) {
        return Error::InvalidEventQueue;
    }
    Kernel::EqueueEvent event;
    event.event = OmbrelKernelEvent{ident, Filter::VideoOut, OmbrelKernelEvent::Add, 0, 0, udata};
    event.owner_data = port;
    // The event is in the queue before the port lists the queue's handle, so whoever finds the
    // handle in the list finds the event already added. The call also ends before the port's lock
    // is taken, so no queue lock is held while waiting for port_mutex or vo_mutex, which the
    // driver's lock order demands.
    queue->AddEvent(event);
    if (ident == FlipEventId) {
        std::scoped_lock lock{port->port_mutex};
        port->flip_events.push_back(equeue);
    } else {
        std::scoped_lock lock{port->vo_mutex};
        port->vblank_events.push_back(equeue);
    }
    return 0;
}

// Undoes AddEvent: the event leaves the queue first, then the handle leaves the list that belongs
// to the ident, under the same mutex that AddEvent uses for it.
s32 DeleteEvent(s64 equeue, s32 handle, u64 ident) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    const auto queue = Kernel::GetEqueue(equeue);
    if (!queue) {
        return Error::InvalidEventQueue;
    }
    queue->RemoveEvent(ident, Filter::VideoOut);
    // Erases one entry at most. With handles {5, 7, 5} and equeue 5 the result is {7, 5}; a handle
    // that is not listed leaves the vector as it is, and the call still returns 0.
    const auto remove_first = [equeue](std::vector<s64>& handles) {
        const auto it = std::find(handles.begin(), handles.end(), equeue);
        if (it != handles.end()) {
            handles.erase(it);
        }
    };
    if (ident == FlipEventId) {
        std::scoped_lock lock{port->port_mutex};
        remove_first(port->flip_events);
    } else {
        std::scoped_lock lock{port->vo_mutex};
        remove_first(port->vblank_events);
    }
    return 0;
}

} // namespace

// Only bus type 0 with index 0 is accepted, and the first argument is ignored. The parameters go
// to the driver as they came.
s32 sceVideoOutOpen(s32, s32 bus_type, s32 index, const ServiceThreadParams* params) {
    LOG_INFO(Lib_VideoOut, "called");
    if (bus_type != 0) {
        LOG_ERROR(Lib_VideoOut, "Bus type {} != 0", bus_type);
        return Error::InvalidValue;
    }
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return Error::InvalidValue;
    }
    const s32 handle = driver->Open(params);
    // Error codes have their top bit set, so as s32 they are negative: 0x80290009 becomes
    // -2144796663. The sign alone tells a handle from a failure, and either one is returned to the
    // game.
    if (handle < 0) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
    }
    return handle;
}

// A handle whose port is already closed is refused here, so the driver's Close runs only for a
// port that was open at the check.
s32 sceVideoOutClose(s32 handle) {
    if (OpenPort(handle) == nullptr) {
        return Error::InvalidHandle;
    }
    driver->Close(handle);
    return 0;
}

// Fills in a record for the game without judging the values; apart from the pointer nothing can
// make it fail.
s32 sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixelFormat,
                                  u32 tilingMode, u32 aspectRatio, u32 width, u32 height,
                                  u32 pitchInPixel) {
    if (!GuestWrites(attribute)) {
        return Error::InvalidAddress;
    }
    // A format without a name is shown by its value; registration refuses it.
    const std::string_view name = NameOf(pixelFormat);
    const std::string shown =
        name.empty() ? fmt::format("{:#x}", static_cast<u32>(pixelFormat)) : std::string{name};
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             shown, tilingMode, aspectRatio, width, height, pitchInPixel);
    // Built as a local and stored in one piece, so the option and reserved fields in guest memory
    // are overwritten with zero and keep nothing from before.
    const BufferAttribute made{
        .pixelFormat = pixelFormat,
        .tilingMode = tilingMode,
        .aspectRatio = aspectRatio,
        .width = width,
        .height = height,
        .pitchInPixel = pitchInPixel,
        .option = 0,
        .reserved0 = 0,
        .reserved1 = 0,
    };
    return GuestCpuStoreValue(attribute, made) ? 0 : Error::InvalidAddress;
}

// Pointers are tested before the handle, so a call with both wrong returns InvalidAddress. Passing
// both tests also meets the driver's demand for an open port and pointers that are not null.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 startIndex, void* const* addresses, s32 bufferNum,
                               const BufferAttribute* attribute) {
    // A count the driver refuses reads nothing.
    const u64 count = bufferNum >= 0 && bufferNum <= static_cast<s32>(MaxDisplayBuffers)
                          ? static_cast<u64>(bufferNum)
                          : 0;
    // The null test stands by itself because the count may be 0. With bufferNum 17 the count is 0,
    // no array entry is checked, and the driver still receives 17 and refuses it; with bufferNum 3
    // the three entries are checked first.
    if (addresses == nullptr || !GuestReadsArray(addresses, count) || !GuestReads(attribute)) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return Error::InvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return Error::InvalidHandle;
    }
    return driver->RegisterBuffers(port, startIndex, addresses, bufferNum, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attributeIndex) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    return driver->UnregisterBuffers(port, attributeIndex);
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attributeIndex,
                                           const BufferAttribute* attribute) {
    if (!GuestReads(attribute)) {
        return Error::InvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    return driver->ChangeBufferAttribute(port, attributeIndex, attribute);
}

// Queues a CPU flip. Index -1 asks for a blank flip, and 0 to 15 must name a registered slot. A
// flipMode other than 1 is logged and then treated the same.
s32 sceVideoOutSubmitFlip(s32 handle, s32 bufferIndex, s32 flipMode, s64 flipArg) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return Error::InvalidHandle;
    }
    if (flipMode != 1) {
        LOG_WARNING(Lib_VideoOut, "flipmode = {}", flipMode);
    }
    if (bufferIndex < -1 || bufferIndex >= static_cast<s32>(MaxDisplayBuffers)) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", bufferIndex);
        return Error::InvalidIndex;
    }
    // The test for -1 has to come first, as a blank flip has no slot and -1 would index in front
    // of the array. A group_index below 0 marks a free slot.
    if (bufferIndex != -1 && port->buffer_slots[bufferIndex].group_index < 0) {
        LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", bufferIndex);
        return Error::InvalidIndex;
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", bufferIndex,
              flipMode, flipArg);
    if (!driver->SubmitFlip(port, bufferIndex, flipArg, false)) {
        LOG_ERROR(Lib_VideoOut, "Flip queue is full");
        return Error::FlipQueueFull;
    }
    return 0;
}

// Arms a flip that is submitted when the graphics flip interrupt arrives, rather than now. A
// return of 0 therefore means only that the handler was registered; what goes wrong later is
// logged and does not reach the game.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 bufferIndex, u32, s64 flipArg, void*) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    // The handler reads the buffer's label.
    if (bufferIndex >= MaxDisplayBuffers) {
        // The index is unsigned here, so a game passing -1 arrives as 4294967295 and is refused:
        // this path has no blank flip.
        return Error::InvalidIndex;
    }
    if (port->buffer_slots[bufferIndex].group_index < 0) {
        LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", bufferIndex);
        return Error::InvalidIndex;
    }
    // The handler runs after this call has returned, so it captures its values by copy. The port
    // pointer stays usable as long as the driver exists, even if the port is closed meanwhile.
    VideoOutDriver* owner = driver.get();
    const s32 index = static_cast<s32>(bufferIndex);
    // The game may close the port or unregister the buffer before the GPU gets here: the flip
    // is then dropped.
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip, [owner, port, index, flipArg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // A label of 1 marks the buffer as having a flip outstanding. Any other value means
            // the interrupt does not belong to a waiting flip of this buffer, and it is dropped
            // before it can reach the queue.
            if (port->buffer_labels[index] != 1) {
                LOG_ERROR(Lib_VideoOut, "Out of order flip IRQ");
                return;
            }
            if (!owner->SubmitFlip(port, index, flipArg, true)) {
                LOG_ERROR(Lib_VideoOut, "EOP flip submission failed");
            }
        });
    return 0;
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    std::scoped_lock lock{port->port_mutex};
    // This is the number of pending flips, not a yes or no, so two queued flips return 2.
    return port->flip_status.flipPendingNum;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    // The vblank thread flips at every (rate + 1)-th vblank.
    if (rate < 0 || rate > MaxFlipRate) {
        // Refusing negative rates also protects FlipPacer::DueAtTick, which takes the vblank count
        // modulo rate plus one: -1 would make that divisor 0.
        return Error::InvalidValue;
    }
    std::printf("VideoOut: game sets flip rate %d (0 = every vblank, 1 = every 2nd)\n", rate);
    std::fflush(stdout);
    // Atomic, so no lock is needed. With rate 1 the counts 0, 2, 4 are eligible for a flip, with
    // rate 2 the counts 0, 3, 6.
    port->flip_rate = rate;
    return 0;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (!GuestWrites(status)) {
        LOG_ERROR(Lib_VideoOut, "Flip status is null");
        return Error::InvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return Error::InvalidHandle;
    }
    // The snapshot makes the fields belong to one moment. Writing to guest memory can fail, so it
    // is left until port_mutex is free again.
    FlipStatus now;
    {
        std::scoped_lock lock{port->port_mutex};
        now = port->flip_status;
    }
    LOG_TRACE(Lib_VideoOut,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = "
              "{}, flipPendingNum = {}, currentBuffer = {}",
              now.count, now.processTime, now.tsc, now.submitTsc, now.flipArg, now.gcQueueNum,
              now.flipPendingNum, now.currentBuffer);
    return GuestCpuStoreValue(status, now) ? 0 : Error::InvalidAddress;
}

s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (!GuestWrites(status)) {
        return Error::InvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return Error::InvalidHandle;
    }
    SceVideoOutVblankStatus now;
    {
        // The vblank status has a different guard from the flip status: vo_mutex, the one under
        // which waiters are notified.
        std::scoped_lock lock{port->vo_mutex};
        now = port->vblank_status;
    }
    return GuestCpuStoreValue(status, now) ? 0 : Error::InvalidAddress;
}

s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    if (!GuestWrites(status)) {
        return Error::InvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    return GuestCpuStoreValue(status, port->resolution) ? 0 : Error::InvalidAddress;
}

// Gives the game the address of the port's own label array, not a copy, so what it reads there is
// the live state. Success returns the number of labels, 16, and not 0.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_address) {
    if (!GuestWrites(label_address)) {
        return Error::InvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    if (!GuestCpuStoreValue(label_address, reinterpret_cast<u64>(port->buffer_labels.data()))) {
        return Error::InvalidAddress;
    }
    return static_cast<s32>(MaxDisplayBuffers);
}

s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    std::unique_lock lock{port->vo_mutex};
    // The count is read under the same lock that the wait releases, so a vblank cannot slip in
    // unnoticed between the two. If it is 100 here, the wait ends once it is no longer 100, and a
    // spurious wakeup goes back to sleep. There is no timeout: the caller sleeps until the count
    // moves.
    const u64 count = port->vblank_status.count;
    port->vblank_cv.wait(lock, [port, count] { return port->vblank_status.count != count; });
    return 0;
}

s32 sceVideoOutAddFlipEvent(s64 equeue, s32 handle, void* udata) {
    return AddEvent(equeue, handle, udata, FlipEventId);
}

s32 sceVideoOutAddVblankEvent(s64 equeue, s32 handle, void* udata) {
    return AddEvent(equeue, handle, udata, VblankEventId);
}

s32 sceVideoOutDeleteFlipEvent(s64 equeue, s32 handle) {
    return DeleteEvent(equeue, handle, FlipEventId);
}

s32 sceVideoOutDeleteVblankEvent(s64 equeue, s32 handle) {
    return DeleteEvent(equeue, handle, VblankEventId);
}

// Works on a copy of the guest's event, so the filter that is tested and the ident that is
// translated come from the same read even if the game changes the record meanwhile.
s32 sceVideoOutGetEventId(const OmbrelKernelEvent* guest_event) {
    OmbrelKernelEvent copy;
    if (!GuestReads(guest_event) || !GuestCpuLoad(reinterpret_cast<u64>(guest_event), &copy, sizeof(copy))) {
        return Error::InvalidAddress;
    }
    const OmbrelKernelEvent* const event = &copy;
    if (!IsVideoOutEvent(*event)) {
        return Error::InvalidEvent;
    }
    // Only the low 16 bits of the ident count: 0x10006 is taken as 6 and returns 0. The returned
    // ids are a numbering of their own, so flip event 6 becomes 0 and vblank event 7 becomes 1.
    switch (static_cast<u16>(event->ident)) {
    case FlipEventId:
        return 0;
    case VblankEventId:
    case 0x63:
        return 1;
    case 0x51:
        return 8;
    case 0x59:
        return 2;
    case 0x58:
        return 12;
    default:
        return Error::InvalidEvent;
    }
}

s32 sceVideoOutGetEventData(const OmbrelKernelEvent* guest_event, s64* data) {
    OmbrelKernelEvent event;
    if (!GuestReads(guest_event) || !GuestWrites(data) ||
        !GuestCpuLoad(reinterpret_cast<u64>(guest_event), &event, sizeof(event))) {
        return Error::InvalidAddress;
    }
    if (!IsVideoOutEvent(event)) {
        return Error::InvalidEvent;
    }
    // The low 16 bits of the event's data are not part of the result: data of 0x50003 stores 5.
    return GuestCpuStoreValue(data, static_cast<s64>(event.data >> 16)) ? 0 : Error::InvalidAddress;
}

s32 sceVideoOutGetEventCount(const OmbrelKernelEvent* guest_event) {
    OmbrelKernelEvent event;
    if (!GuestReads(guest_event) ||
        !GuestCpuLoad(reinterpret_cast<u64>(guest_event), &event, sizeof(event))) {
        return Error::InvalidAddress;
    }
    if (!IsVideoOutEvent(event)) {
        return Error::InvalidEvent;
    }
    return 0;
}

s32 sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (!GuestWrites(info)) {
        return Error::InvalidAddress;
    }
    // The HDR bit needs both the presenter's support and the game's attribute bit; if either is
    // lacking the game reads 0. Only the capability field of the record is written.
    const u64 capability = PresenterCanShowHdr() && GameAllowsHdr() ? CapabilityHdr : 0;
    return GuestCpuStoreValue(&info->capability, capability) ? 0 : Error::InvalidAddress;
}

// Accepts 0.1 and 2.0 themselves and changes nothing but the gamma field. The picture is not
// affected until the record is passed to sceVideoOutAdjustColor.
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma) {
    if (!GuestWrites(settings)) {
        return Error::InvalidAddress;
    }
    if (gamma < 0.1f || gamma > 2.0f) {
        return Error::InvalidValue;
    }
    return GuestCpuStoreValue(&settings->gamma, gamma) ? 0 : Error::InvalidAddress;
}

s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (!GuestReads(settings)) {
        return Error::InvalidAddress;
    }
    if (OpenPort(handle) == nullptr) {
        return Error::InvalidHandle;
    }
    f32 gamma = 0;
    if (!GuestCpuLoad(reinterpret_cast<u64>(&settings->gamma), &gamma, sizeof(gamma))) {
        return Error::InvalidAddress;
    }
    // Without a presenter the value is dropped and the call still succeeds. The settings field is
    // stored through atomic_ref so that the write is a single atomic one for a thread reading it
    // the same way.
    if (Vulkan::PresenterInterface* presenter_ = driver->GetPresenter()) {
        std::atomic_ref{presenter_->PostProcessingSettings().gamma}.store(gamma);
    }
    return 0;
}

// Makes a record that is 0xFF throughout except for its length word. For a length of 16, sixteen
// bytes are filled, the size field is set to 16, and those sixteen bytes are copied out.
s32 sceVideoOutModeSetAny_(Mode* mode, u32 length) {
    if (length < ModeRecordMinBytes || length > ModeRecordMaxBytes) {
        return Error::InvalidValue;
    }
    if (!GuestWritable(mode, length)) {
        return Error::InvalidAddress;
    }
    // Not initialised as a whole: the fill and the copy to the guest both cover exactly length
    // bytes, so the rest of the buffer is never read.
    u8 record[ModeRecordMaxBytes];
    std::memset(record, 0xFF, length);
    std::memcpy(record + offsetof(Mode, size), &length, sizeof(length));
    return GuestCpuStore(reinterpret_cast<u64>(mode), record, length) ? 0 : Error::InvalidAddress;
}

// Switches the port between normal and HDR output by the record's mode byte. The handle is tested
// first, then the reserved word, then the record, and that order decides the code returned when
// several are wrong.
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void*, u32,
                                    u32) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return Error::InvalidHandle;
    }
    if (reserved != 0) {
        return Error::InvalidValue;
    }
    Mode given;
    if (!GuestReads(mode) || !GuestCpuLoad(reinterpret_cast<u64>(mode), &given, sizeof(given))) {
        return Error::InvalidAddress;
    }
    switch (given.mode) {
    case OutputModeAny:
        port->is_hdr = false;
        return 0;
    case OutputModeHdr:
        // A game without the attribute bit still gets 0 for an HDR request, but is_hdr keeps the
        // value it had.
        if (GameAllowsHdr()) {
            port->is_hdr = true;
        }
        return 0;
    default:
        return Error::InvalidValue;
    }
}

s32 sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    const u32 width = EmulatorSettingsImpl::GetInternalScreenWidth();
    const u32 height = EmulatorSettingsImpl::GetInternalScreenHeight();
    // Destroys an earlier driver before its successor is built. Assignment alone would construct
    // the new one first, and two drivers with their threads would exist side by side for a while.
    driver.reset();
    driver = std::make_unique<VideoOutDriver>(width, height, presenter.get(), corvane.get());
    if (presenter) {
        auto& rasterizer = presenter->GetRasterizer();
        // The cache is looked up on each report because the rasterizer may not have one yet. The
        // lambda holds a reference, so the rasterizer has to outlive the last report.
        driver->Statistics().compiler_report = [&rasterizer] {
            if (auto* cache = rasterizer.GetPipelineCache()) {
                cache->ReportCompilerStats();
            }
        };
    }

    struct Row {
        const char* nid;
        u64 address;
    };
// Turns a name and nid pair of VIDEOOUT_ROWS into a Row, so a function is exported by adding it to
// that table. The cast drops the signature, so the compiler cannot check a function against the
// arguments the game passes.
#define X(name, nid) {nid, reinterpret_cast<u64>(&name)},
    const Row rows[] = {VIDEOOUT_ROWS(X)};
#undef X
    for (const Row& row : rows) {
        sym->AddSymbol(row.nid, "libSceVideoOut", "libSceVideoOut",
                       Core::Loader::SymbolType::Function, row.address);
    }
}

} // namespace Libraries::VideoOut
