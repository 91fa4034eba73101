/*
 * Gives the register file its starting contents and decodes two registers whose meaning depends on
 * a mode bit or a stage number. SetDefaults builds the state in layers: zeros everywhere, then one
 * contiguous block, then scattered single registers, so a register in neither table starts at
 * zero. The two decoders read nothing but their own raw word.
 */
#include "video_core/amdgpu/guest/regs.h"

#include <algorithm>
#include <utility>

#include "common/assert.h"

namespace AmdGpu {

namespace {

// Window offset, edge rule, generic and viewport scissors, viewport depth ranges and the
// raster configuration, taken as the hardware leaves them.
constexpr u32 DefaultBlockFirst = 0xA080;
// Entry i belongs to register 0xA080 + i, up to 0xA0D4, so an inserted or dropped word would shift
// all that follow. The 0 and 0x3F800000 (1.0f) pairs near the end are the depth ranges of 16
// viewports.
constexpr std::array<u32, 85> DefaultBlock = {
    0x00000000, 0x80000000, 0x40004000, 0xDEADBEEF, 0x00000000, 0x40004000, 0x00000000, 0x40004000,
    0x00000000, 0x40004000, 0x00000000, 0x40004000, 0xAA99AAAA, 0x00000000, 0xDEADBEEF, 0xDEADBEEF,
    0x80000000, 0x40004000, 0x00000000, 0x00000000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x2A00161A,
};

constexpr std::array<std::pair<u32, u32>, 16> DefaultSingles = {{
    {0xA00D, 0x40004000}, // PA_SC_SCREEN_SCISSOR_BR
    {0xA1B6, 2},          // SPI_PS_IN_CONTROL
    {0xA204, 0x00090000}, // PA_CL_CLIP_CNTL
    {0xA205, 4},          // PA_SU_SC_MODE_CNTL
    {0xA295, 0x100},      // VGT_GS_PER_ES
    {0xA296, 0x80},       // VGT_ES_PER_GS
    {0xA297, 2},          // VGT_GS_PER_VS
    {0xA2AA, 0x1000},     // IA_MULTI_VGT_PARAM
    {0xA2F7, 0x1000},     // PA_SC_LINE_CNTL
    {0xA2F9, 5},          // PA_SU_VTX_CNTL
    {0xA2FA, 0x3F800000}, // PA_CL_GB_VERT_CLIP_ADJ
    {0xA2FB, 0x3F800000}, // PA_CL_GB_VERT_DISC_ADJ
    {0xA2FC, 0x3F800000}, // PA_CL_GB_HORZ_CLIP_ADJ
    {0xA2FD, 0x3F800000}, // PA_CL_GB_HORZ_DISC_ADJ
    {0xA316, 0xE},        // VGT_VERTEX_REUSE_BLOCK_CNTL
    {0xA317, 0x10},       // VGT_OUT_DEALLOC_CNTL
}};

} // namespace

void Regs::SetDefaults() {
    // Must come first, since it would wipe the defaults. It covers the whole file, including the
    // shader and compute registers.
    reg_array.fill(0);
    std::copy(DefaultBlock.begin(), DefaultBlock.end(), reg_array.begin() + DefaultBlockFirst);
    // No index repeats or falls inside the block, so the order of these writes is free. Indexing
    // is unchecked, so new entries must stay below NumRegs.
    for (const auto& [index, value] : DefaultSingles) {
        reg_array[index] = value;
    }
}

u32 GsOutPrimitiveType::GetPrimitiveType(u32 stream) const {
    // With bit 27 clear, all streams share the type in the low six bits and the stream number is
    // ignored.
    if (((raw >> 27) & 1) == 0) {
        return raw & 0x3F;
    }
    if (stream > 3) {
        UNREACHABLE();
    }
    // Each stream has six bits, so stream 2 is read from bits 12 to 17.
    return (raw >> (6 * stream)) & 0x3F;
}

bool ShaderStageEnable::IsStageEnabled(u32 stage) const {
    switch (stage) {
    case 0: // fs
    case 1: // vs
        return true;
    case 2:
        return GsEn();
    case 3:
        return EsEn() != 0;
    case 4:
        return HsEn();
    case 5:
        return LsEn() != 0;
    default:
        UNREACHABLE();
    }
}

} // namespace AmdGpu
