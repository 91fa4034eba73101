#pragma once

#include "common/types.h"

namespace VideoCore {

// Screenshot requests (F12) waiting for the presenter.
void RequestScreenshot(u32 request);
u32 ConsumeScreenshotRequests();
u32 ConsumeGameOnlyScreenshotRequests();
u32 ConsumeWithOverlaysScreenshotRequests();

// There is no graphics debugger here; the command processor still brackets its batches.
void LoadRenderDoc();
void StartCapture();
void EndCapture();
void TriggerCapture();
void SetOutputDir(const char* path);
bool IsRenderDocLoaded();

} // namespace VideoCore
