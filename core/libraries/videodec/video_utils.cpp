/*
 * Copies a decoded NV12 frame into the guest's aligned layout: the size check comes first, then
 * both planes, then the padding rows below them. For 1920x1080 the pitch is 1920 and the luma rows
 * 1088, so chroma starts at byte 2088960 and the destination needs 3133440 bytes.
 */
#include "core/libraries/videodec/video_utils.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "common/assert.h"

namespace Libraries::Videodec {

void CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame) {
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    const u32 pitch = NV12Pitch(width);
    const u32 rows = NV12Rows(height);
    ASSERT_MSG(destination_size >= NV12Size(width, height),
               "NV12 destination of {} bytes is too small for {}x{}", destination_size, width,
               height);
    // An empty frame has no last row to repeat, and height - 1 below would wrap around.
    if (width == 0 || height == 0) {
        return;
    }
    u8* const luma = destination;
    u8* const chroma = destination + static_cast<u64>(pitch) * rows;
    const u8* const source_luma = frame.data[0];
    const u8* const source_chroma = frame.data[1];
    const u64 luma_stride = static_cast<u64>(frame.linesize[0]);
    const u64 chroma_stride = static_cast<u64>(frame.linesize[1]);
    const u32 chroma_rows = height / 2;

    // One copy per plane works only when source and guest rows are equally long, as with width
    // 1280 and strides of 1280. Otherwise the strides differ and each row is placed separately.
    if (width == pitch && luma_stride == width && chroma_stride == width) {
        std::memcpy(luma, source_luma, static_cast<u64>(width) * height);
        std::memcpy(chroma, source_chroma, static_cast<u64>(width) * chroma_rows);
    } else {
        for (u32 row = 0; row < height; ++row) {
            std::memcpy(luma + static_cast<u64>(row) * pitch, source_luma + row * luma_stride,
                        width);
        }
        for (u32 row = 0; row < chroma_rows; ++row) {
            std::memcpy(chroma + static_cast<u64>(row) * pitch,
                        source_chroma + row * chroma_stride, width);
        }
    }

    const u8* const last_luma = source_luma + (height - 1) * luma_stride;
    // At height 1080 this fills luma rows 1080 to 1087, and the chroma loop below fills rows 540
    // to 543.
    for (u32 row = height; row < rows; ++row) {
        std::memcpy(luma + static_cast<u64>(row) * pitch, last_luma, width);
    }
    // A height of 1 gives no chroma rows, so row 0 is repeated instead of letting the index wrap.
    const u8* const last_chroma = source_chroma + (chroma_rows > 0 ? chroma_rows - 1 : 0) * chroma_stride;
    for (u32 row = chroma_rows; row < rows / 2; ++row) {
        std::memcpy(chroma + static_cast<u64>(row) * pitch, last_chroma, width);
    }
}

} // namespace Libraries::Videodec
