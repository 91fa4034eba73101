/*
 * Screenshot requests add up in one atomic counter that two of the consume calls empty, so
 * whichever runs first takes all of them; the capture functions do nothing and report nothing
 * loaded.
 */
#include "gpu/shim/base/capture_hooks.h"

#include <atomic>

namespace VideoCore {

namespace {
std::atomic<u32> screenshot_requests{0};
}

void RequestScreenshot(u32 request) {
    if (request != 0) {
        ++screenshot_requests;
    }
}

u32 ConsumeScreenshotRequests() {
    return screenshot_requests.exchange(0);
}

u32 ConsumeGameOnlyScreenshotRequests() {
    return screenshot_requests.exchange(0);
}

u32 ConsumeWithOverlaysScreenshotRequests() {
    return 0;
}

void LoadRenderDoc() {}
void StartCapture() {}
void EndCapture() {}
void TriggerCapture() {}
void SetOutputDir(const char*) {}

bool IsRenderDocLoaded() {
    return false;
}

} // namespace VideoCore
