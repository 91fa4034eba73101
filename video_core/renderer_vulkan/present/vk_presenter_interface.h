#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Vulkan {

struct Frame;

// What video output asks of the presenter; tests put a fake in its place.
class PresenterInterface {
public:
    virtual ~PresenterInterface() = default;

    // On the thread that processes flips; may block until a frame is free and in the
    // queued-frames bound. Null once frame preparation has stopped at exit.
    virtual Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                                VAddr address) = 0;
    // A black frame, recorded for the presentation thread when on_present_thread is true.
    virtual Frame* PrepareBlankFrame(bool on_present_thread) = 0;
    // The same for the presentation thread when a frame is free at once; null otherwise.
    virtual Frame* PrepareBlankFrameIfFree() = 0;
    // On the presentation thread; the frame goes back to the pool.
    virtual void Present(Frame* frame) = 0;
    // Has the texture cache make the display buffer's image ahead of its first flip.
    virtual void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                                       VAddr address) = 0;

    virtual bool IsHDRSupported() const = 0;
    // The caller holds Scheduler::submit_mutex.
    virtual void SetHDR(bool enable) = 0;
    // Video output writes its hdr and gamma members.
    virtual HostPasses::PostProcessingPass::Settings& PostProcessingSettings() = 0;
};

} // namespace Vulkan
