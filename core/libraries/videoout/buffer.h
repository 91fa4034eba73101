#pragma once

#include <cstddef>
#include <string_view>

#include "common/types.h"
#include "core/libraries/videoout/buffer_attribute.h"

namespace Libraries::VideoOut {

static_assert(offsetof(BufferAttribute, pitchInPixel) == 20);
static_assert(offsetof(BufferAttribute, reserved1) == 32);

// The name of a display-buffer pixel format; any other value is fatal.
std::string_view GetPixelFormatString(PixelFormat format);

// The guest's flip status record.
struct FlipStatus {
    u64 count;
    u64 processTime;
    u64 tsc;
    s64 flipArg;
    u64 submitTsc;
    u64 reserved0;
    s32 gcQueueNum;
    s32 flipPendingNum;
    s32 currentBuffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);
static_assert(offsetof(FlipStatus, gcQueueNum) == 48);
static_assert(offsetof(FlipStatus, currentBuffer) == 56);

// The guest's vblank status record.
struct SceVideoOutVblankStatus {
    u64 count;
    u64 processTime;
    u64 tsc;
    u64 reserved[2];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);

// The guest's resolution status record; its refresh-rate word sits at offset 16 of a 44-byte
// record, so the record is packed to 4 bytes.
#pragma pack(push, 4)
struct SceVideoOutResolutionStatus {
    u32 fullWidth;
    u32 fullHeight;
    u32 paneWidth;
    u32 paneHeight;
    u64 refreshRate;
    f32 screenSizeInInch;
    u8 reserved[16];
};
#pragma pack(pop)
static_assert(sizeof(SceVideoOutResolutionStatus) == 44);
static_assert(offsetof(SceVideoOutResolutionStatus, refreshRate) == 16);
static_assert(offsetof(SceVideoOutResolutionStatus, screenSizeInInch) == 24);

// Its first 8 bytes; bit 7 says HDR output can be used.
struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};

struct SceVideoOutColorSettings {
    f32 gamma;
};

// Only the length word and byte 6 (the output mode) are used.
struct Mode {
    u32 size;
    u8 reserved0[2];
    u8 mode;
};

struct ServiceThreadParams;

} // namespace Libraries::VideoOut
