#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

// The console driver's built-in programs, each its code, its binary-info block and its
// register record, as the driver ships them.
extern const std::array<u32, 29> EmbeddedPixelShader0;
extern const std::array<u32, 27> EmbeddedPixelShader1;
extern const std::array<u32, 32> EmbeddedVertexShader0;

// The programs copied below 4 GiB (each 256-byte aligned) and their stage records, made on
// first use.
struct EmbeddedShaders {
    const u32* pixel[2];
    const u32* vertex;
    std::array<u32, 12> pixel_records[2];
    std::array<u32, 7> vertex_record;
};
const EmbeddedShaders& GetEmbeddedShaders();

} // namespace Libraries::GnmDriver
