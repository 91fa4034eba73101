#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"
#include "video_core/amdgpu/guest/registers.h"

namespace AmdGpu {

// The guest register file, indexed by register number. The typed views are laid over the
// raw words at their register indices.
struct Regs {
    static constexpr u32 NumRegs = 0xD000;

    // Registers the register packets write by name.
    static constexpr u32 VgtDmaBaseHi = 0xA1F9; // low byte only
    static constexpr u32 VgtDmaBase = 0xA1FA;
    static constexpr u32 VgtDrawInitiator = 0xA1FC;
    static constexpr u32 VgtDmaMaxSize = 0xA29E;
    static constexpr u32 VgtDmaIndexType = 0xA29F;
    static constexpr u32 CpStrmoutCntl = 0xC03F;
    static constexpr u32 VgtNumIndices = 0xC24C;
    static constexpr u32 VgtNumInstances = 0xC24D;

    // Depth and stencil state.
    static constexpr u32 DbRenderControl = 0xA000;
    static constexpr u32 DbRenderOverride = 0xA003;
    static constexpr u32 DbZInfo = 0xA010;
    static constexpr u32 DbStencilInfo = 0xA011;
    static constexpr u32 DbZReadBase = 0xA012;
    static constexpr u32 DbStencilReadBase = 0xA013;
    static constexpr u32 DbStencilControl = 0xA10B;
    static constexpr u32 DbStencilRefMask = 0xA10C;
    static constexpr u32 DbStencilRefMaskBf = 0xA10D;
    static constexpr u32 DbDepthControl = 0xA200;

    // Shader stages: SPI_SHADER_PGM_LO of a hardware stage is PgmLo + PgmStageStride * stage,
    // PGM_HI, RSRC1 and RSRC2 follow it and its 16 user-data registers start four after it.
    static constexpr u32 SpiShaderPgmLo = 0x2C08;
    static constexpr u32 SpiShaderPgmStageStride = 0x40;
    static constexpr u32 SpiPsInputCntl0 = 0xA191;
    static constexpr u32 SpiPsInputEna = 0xA1B3;
    static constexpr u32 SpiPsInputAddr = 0xA1B4;
    static constexpr u32 SpiPsInControl = 0xA1B6;
    static constexpr u32 SpiBarycCntl = 0xA1B8;
    static constexpr u32 SpiShaderZFormat = 0xA1C4;
    static constexpr u32 CbBlend0Control = 0xA1E0;
    static constexpr u32 DbShaderControl = 0xA203;
    static constexpr u32 PaClClipCntl = 0xA204;
    static constexpr u32 PaClVsOutCntl = 0xA207;
    static constexpr u32 VgtHosMaxTessLevel = 0xA286;
    static constexpr u32 VgtHosMinTessLevel = 0xA287;
    static constexpr u32 VgtGsMode = 0xA290;
    static constexpr u32 VgtGsOutPrimType = 0xA29B;
    static constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
    static constexpr u32 VgtInstanceStepRate1 = 0xA2A9;
    static constexpr u32 VgtEsgsRingItemsize = 0xA2AB;
    static constexpr u32 VgtGsMaxVertOut = 0xA2CE;
    static constexpr u32 VgtShaderStagesEn = 0xA2D5;
    static constexpr u32 VgtLsHsConfig = 0xA2D6;
    static constexpr u32 VgtGsVertItemsize = 0xA2D7;
    static constexpr u32 VgtTfParam = 0xA2DB;
    static constexpr u32 VgtGsInstanceCnt = 0xA2E4;
    static constexpr u32 PaScAaConfig = 0xA2F8;
    static constexpr u32 VgtPrimitiveType = 0xC242;

    static constexpr u32 CbColor0Base = 0xA318;
    static constexpr u32 NumColorBuffers = 8;

    union {
        std::array<u32, NumRegs> reg_array{};
        struct {
            u32 pad0[CbColor0Base];
            std::array<ColorBuffer, NumColorBuffers> color_buffers;
        };
    };

    u32& operator[](u32 index) {
        return reg_array[index];
    }
    u32 operator[](u32 index) const {
        return reg_array[index];
    }

    // The code address of a hardware stage 0-5 (the 40-bit PGM field in bytes).
    u64 ShaderProgramAddress(u32 stage) const {
        const u32 lo = SpiShaderPgmLo + SpiShaderPgmStageStride * stage;
        return ((u64{reg_array[lo + 1] & 0xFF} << 32) | reg_array[lo]) << 8;
    }

    // The power-on state, also what CLEAR_STATE restores.
    void SetDefaults();
};
static_assert(sizeof(Regs) == Regs::NumRegs * sizeof(u32));
static_assert(offsetof(Regs, color_buffers) == Regs::CbColor0Base * sizeof(u32));

// Which 32-register chunks of a register file changed, and whether all were reset.
struct RegDirty {
    static constexpr u32 ChunkRegs = 32;
    static constexpr u32 NumChunks = Regs::NumRegs / ChunkRegs;

    std::array<u64, NumChunks / 64> bits{};
    bool reset = false;

    void MarkChunk(u32 chunk) {
        bits[chunk / 64] |= u64{1} << (chunk % 64);
    }
    void MarkRegister(u32 index) {
        MarkChunk(index / ChunkRegs);
    }
    // Marks the chunks of [first, end); end is at most NumRegs.
    void MarkRange(u32 first, u32 end) {
        for (u32 chunk = first / ChunkRegs; chunk <= (end - 1) / ChunkRegs; ++chunk) {
            MarkChunk(chunk);
        }
    }
    void MarkAll() {
        bits.fill(~u64{0});
        reset = true;
    }
    bool IsChunkDirty(u32 chunk) const {
        return ((bits[chunk / 64] >> (chunk % 64)) & 1) != 0;
    }
};
static_assert(RegDirty::NumChunks == 1664);

// The 80 compute registers 0x2E00 to 0x2E4F, in register order.
struct ComputeProgram {
    static constexpr u32 FirstRegister = 0x2E00;
    static constexpr u32 NumRegisters = 80;

    u32 dispatch_initiator;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 start_x;
    u32 start_y;
    u32 start_z;
    u32 num_thread_x;
    u32 num_thread_y;
    u32 num_thread_z;
    u32 pad0[2];
    u32 address_lo;
    u32 address_hi;
    u32 pad1[4];
    u32 settings1;
    u32 settings2;
    u32 pad2;
    u32 resource_limits;
    u32 pad3[0x2A];
    std::array<u32, 16> user_data;

    bool compute_shader_enable() const {
        return (dispatch_initiator & 1) != 0;
    }
    u64 Address() const {
        return (u64{address_hi} << 32) | address_lo;
    }
};
static_assert(sizeof(ComputeProgram) == ComputeProgram::NumRegisters * sizeof(u32));
static_assert(offsetof(ComputeProgram, num_thread_x) == 0x07 * sizeof(u32));
static_assert(offsetof(ComputeProgram, address_lo) == 0x0C * sizeof(u32));
static_assert(offsetof(ComputeProgram, settings1) == 0x12 * sizeof(u32));
static_assert(offsetof(ComputeProgram, resource_limits) == 0x15 * sizeof(u32));
static_assert(offsetof(ComputeProgram, user_data) == 0x40 * sizeof(u32));

} // namespace AmdGpu
