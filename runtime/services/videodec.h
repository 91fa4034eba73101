#pragma once

// The video decoder service: H.264 access units decoded synchronously on the calling thread
// into NV12 pictures in the game's frame buffers, at most one picture per call.

#include "common/types.h"

namespace videodec {

enum Error : u32 {
    kErrDecoder = 0x80C10000,
    kErrRecordSize = 0x80C10002,
    kErrNoDecoder = 0x80C10003,
    kErrUnitSize = 0x80C10009,
    kErrUnitData = 0x80C1000A,
    kErrBufferSize = 0x80C1000B,
    kErrBufferPointer = 0x80C1000C,
    kErrNull = 0x80C1000F,
};

// The console's records; each begins with its own size.
struct Config {
    u64 size; // 40
    u8 unused0[8];
    u32 max_level;
    s32 max_width;
    s32 max_height;
    s32 max_reference_frames;
    u8 unused1[8];
};
static_assert(sizeof(Config) == 40);

struct ResourceInfo {
    u64 size; // 56
    u64 cpu_memory_size;
    void* cpu_memory;
    u64 cpu_gpu_memory_size;
    void* cpu_gpu_memory;
    u64 max_frame_buffer_size;
    u32 frame_buffer_alignment;
    u32 unused;
};
static_assert(sizeof(ResourceInfo) == 56);

struct Handle {
    u64 size; // 24
    void* decoder;
    u64 created;
};
static_assert(sizeof(Handle) == 24);

struct AccessUnit {
    u64 size;
    const u8* data;
    u64 data_size;
    u64 presentation_time;
    u64 decode_time;
    u64 attached_value;
};

struct FrameBuffer {
    u64 size; // 24
    u8* buffer;
    u64 buffer_size;
};
static_assert(sizeof(FrameBuffer) == 24);

struct PictureInfo {
    u64 size; // 112
    u32 valid;
    u32 codec_type;
    u32 frame_width;
    u32 frame_pitch;
    u32 frame_height;
    u32 error;
    u64 presentation_time;
    u64 attached_value;
    u8 extra[64]; // byte 14 colour primaries; u32s at 24 and 32 the right and bottom padding
};
static_assert(sizeof(PictureInfo) == 112);

s32 query_resource_info(const Config* config, ResourceInfo* info);
s32 create_decoder(const Config* config, const ResourceInfo* info, Handle* handle);
s32 decode(const Handle* handle, const AccessUnit* unit, FrameBuffer* frame_buffer,
           PictureInfo* picture);
s32 flush(const Handle* handle, FrameBuffer* frame_buffer, PictureInfo* picture);
s32 reset(const Handle* handle);
s32 delete_decoder(Handle* handle);

} // namespace videodec

extern "C" {
void* runtime_videodec_resolve(const char* import);
}
