#pragma once

#include <array>
#include <cstddef>

#include "common/assert.h"
#include "common/types.h"

namespace Shader {

// The push-constant block of a draw or dispatch, byte for byte the SPIR-V backend's "AuxData".
struct PushData {
    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    std::array<u32, 16> ud_regs;    // user-data words the stages read, in push-slot order
    std::array<u8, 40> buf_offsets; // byte offset of each guest buffer within its binding
    u32 motion_param;
    u32 scene_size;

    // The byte a buffer's binding starts below the buffer's own offset.
    void AddOffset(u32 slot, u32 value) {
        ASSERT(slot <= 39 && value < 256);
        buf_offsets[slot] = static_cast<u8>(value);
    }
};
static_assert(sizeof(PushData) == 128);
static_assert(offsetof(PushData, ud_regs) == 16);
static_assert(offsetof(PushData, buf_offsets) == 80);
static_assert(offsetof(PushData, motion_param) == 120);
static_assert(offsetof(PushData, scene_size) == 124);

} // namespace Shader
