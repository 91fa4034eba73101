/*
 * Typed views over raw 32-bit register words. The structs keep the words as the guest wrote them,
 * and the inline accessors shift and mask one field out on each call, so a changed register takes
 * effect at the next read. Casting a field to an enum does not check it, so callers can receive
 * values that have no enumerator. Where a struct's size is asserted, its layout stands for a run
 * of consecutive registers; Regs lays ColorBuffer straight over its word array, so members there
 * must not be added, dropped or reordered.
 */
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/guest/pixel_format.h"

// Guest register fields that the renderer translates to Vulkan. The values are the
// hardware's field encodings.
namespace AmdGpu {

enum class StencilFunc : u32 {
    Keep = 0,
    Zero = 1,
    Ones = 2,
    ReplaceTest = 3,
    ReplaceOp = 4,
    AddClamp = 5,
    SubClamp = 6,
    Invert = 7,
    AddWrap = 8,
    SubWrap = 9,
    And = 10,
    Or = 11,
    Xor = 12,
    Nand = 13,
    Nor = 14,
    Xnor = 15,
};

// The value is a mask of the outcomes that pass: 1 for less, 2 for equal, 4 for greater. LessEqual
// is 1 | 2 = 3, NotEqual is 1 | 4 = 5 and Always has all three bits.
enum class CompareFunc : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

// Values 7, 8 and 14 to 16 have no name, so a switch over a value cast from a raw field needs a
// default case.
enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    PatchPrimitive = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};

enum class PolygonMode : u32 {
    Point = 0,
    Line = 1,
    Fill = 2,
};

enum class CullMode : u32 {
    None = 0,
    Front = 1,
    Back = 2,
    FrontAndBack = 3,
};

enum class FrontFace : u32 {
    CounterClockwise = 0,
    Clockwise = 1,
};

struct BlendControl {
    // Values 11 and 12 have no name. The Src1 factors read the fragment shader's second colour
    // output, which on the host needs dual-source blending.
    enum class BlendFactor : u32 {
        Zero = 0,
        One = 1,
        SrcColor = 2,
        OneMinusSrcColor = 3,
        SrcAlpha = 4,
        OneMinusSrcAlpha = 5,
        DstAlpha = 6,
        OneMinusDstAlpha = 7,
        DstColor = 8,
        OneMinusDstColor = 9,
        SrcAlphaSaturate = 10,
        ConstantColor = 13,
        OneMinusConstantColor = 14,
        Src1Color = 15,
        InvSrc1Color = 16,
        Src1Alpha = 17,
        InvSrc1Alpha = 18,
        ConstantAlpha = 19,
        OneMinusConstantAlpha = 20,
    };

    // ReverseSubtract comes after Min and Max here but before them in VkBlendOp, so the value has
    // to be mapped and cannot simply be cast.
    enum class BlendFunc : u32 {
        Add = 0,
        Subtract = 1,
        Min = 2,
        Max = 3,
        ReverseSubtract = 4,
    };
};

struct ColorControl {
    // An 8-bit raster-operation code.
    enum class LogicOp : u32 {
        // Each code is the operation's truth table, found by applying it to 0xCC for the source
        // and 0xAA for the destination. And is 0xCC & 0xAA = 0x88, Xor is 0xCC ^ 0xAA = 0x66, and
        // AndInverted is ~0xCC & 0xAA = 0x22.
        Clear = 0x00,
        Nor = 0x11,
        AndInverted = 0x22,
        CopyInverted = 0x33,
        AndReverse = 0x44,
        Invert = 0x55,
        Xor = 0x66,
        Nand = 0x77,
        And = 0x88,
        Equiv = 0x99,
        Noop = 0xAA,
        OrInverted = 0xBB,
        Copy = 0xCC,
        OrReverse = 0xDD,
        Or = 0xEE,
        Set = 0xFF,
    };
};

// Bit 0 selects the mirrored form of the mode one below it, as in ClampBorder = 6 and
// MirrorOnceBorder = 7.
enum class ClampMode : u32 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

// The sampler's depth compare field uses the same encoding as the depth/stencil functions.
using DepthCompare = CompareFunc;

// Bit 0 selects linear over point sampling and bit 1 adds anisotropy, so AnisoLinear is 1 | 2 = 3.
enum class Filter : u32 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

// Sampler::GetMipFilter uses Linear as the upper limit, so an enumerator added after it would be
// read as Linear.
enum class MipFilter : u32 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u32 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    OpaqueWhite = 2,
    Custom = 3,
};

// The depth target's register block (DB_Z_INFO to DB_DEPTH_SLICE), eight dwords; bases in
// 256-byte units.
struct DepthBuffer {
    // The field is two bits wide and its value 2 has no name, but GetZFormat still returns it.
    enum class ZFormat : u32 {
        Invalid = 0,
        Z16 = 1,
        Z32Float = 3,
    };
    enum class StencilFormat : u32 {
        Invalid = 0,
        Stencil8 = 1,
    };

    // Members follow register order from Regs::DbZInfo (0xA010), with depth and stencil
    // alternating and both read bases ahead of the write bases.
    u32 z_info;
    u32 stencil_info;
    u32 z_read_base;
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    u32 depth_size;
    u32 depth_slice;

    ZFormat GetZFormat() const {
        return static_cast<ZFormat>(z_info & 0x3);
    }
    StencilFormat GetStencilFormat() const {
        return static_cast<StencilFormat>(stencil_info & 0x1);
    }
    u32 NumSamplesLog2() const {
        return (z_info >> 2) & 0x3;
    }
    // The log2 field has two bits, so the result is 1, 2, 4 or 8.
    u32 NumSamples() const {
        return 1u << NumSamplesLog2();
    }
    u32 TileModeIndex() const {
        return (z_info >> 20) & 0x7;
    }
    bool HTileEnabled() const {
        return ((z_info >> 29) & 1) != 0;
    }
    u32 PitchTileMax() const {
        return depth_size & 0x7FF;
    }
    u32 HeightTileMax() const {
        return (depth_size >> 11) & 0x7FF;
    }
    u32 SliceTileMax() const {
        return depth_slice & 0x3FFFFF;
    }
    // The field counts 8-texel tiles less one: 239 gives (239 + 1) * 8 = 1920. Zero therefore
    // means 8 texels, not an empty surface, and the 11-bit maximum gives 16384.
    u32 Pitch() const {
        return (PitchTileMax() + 1) * 8;
    }
    // The result is a multiple of 8, so a 900-line target can only be described as (112 + 1) * 8 =
    // 904 lines.
    u32 Height() const {
        return (HeightTileMax() + 1) * 8;
    }
    // The base is widened before the shift because the address has 40 bits: 0x01000000 becomes
    // 0x100000000, which a 32-bit shift would cut to zero.
    u64 DepthAddress(bool write) const {
        return u64{write ? z_write_base : z_read_base} << 8;
    }
    u64 StencilAddress(bool write) const {
        return u64{write ? stencil_write_base : stencil_read_base} << 8;
    }

    // Bytes of one slice of a valid Z format, all samples.
    u64 GetDepthSliceSize() const;
};
static_assert(sizeof(DepthBuffer) == 8 * sizeof(u32));

// DB_DEPTH_VIEW: the slices a depth target covers.
struct DepthView {
    u32 raw;

    u32 SliceStart() const {
        return raw & 0x7FF;
    }
    // Bits 11 and 12 lie between the two slice fields and belong to neither.
    u32 SliceMax() const {
        return (raw >> 13) & 0x7FF;
    }
};
static_assert(sizeof(DepthView) == sizeof(u32));

// DB_DEPTH_CONTROL.
struct DepthControl {
    u32 raw;

    bool DepthWriteEnable() const {
        return ((raw >> 2) & 1) != 0;
    }
};
static_assert(sizeof(DepthControl) == sizeof(u32));

// A render-target size hint: width and height; all zero means none.
struct CbDbExtent {
    u16 width;
    u16 height;

    bool Valid() const {
        return width != 0 || height != 0;
    }
};
static_assert(sizeof(CbDbExtent) == sizeof(u32));

// One colour target's register block (CB_COLORn_*), fifteen dwords.
struct ColorBuffer {
    u32 base_address;
    u32 pitch;
    u32 slice;
    u32 view;
    u32 info;
    u32 attrib;
    u32 dcc_control;
    u32 cmask_base_address;
    u32 cmask_slice;
    u32 fmask_base_address;
    u32 fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    u32 dcc_base_address;
    // Completes the fifteen-register stride of the array in Regs. Target 1 starts at 0xA318 + 15 =
    // 0xA327; without this word, targets after the first would be read from the wrong registers.
    u32 reserved;

    // Five bits reach only 31, so the block-compressed formats from 35 up cannot come out of this
    // field. The values 15 and 23 to 31 can, and they have no name.
    DataFormat GetDataFormat() const {
        return static_cast<DataFormat>((info >> 2) & 0x1F);
    }
    // The 3-bit number type; 6 stands for Srgb.
    NumberFormat GetNumberFormat() const {
        // Three bits cannot hold Srgb's own value of 9, so code 6, which is SnormNz in
        // NumberFormat, is translated. The other codes keep their number, such as 7 for Float.
        const u32 type = (info >> 8) & 0x7;
        return type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(type);
    }
    u32 GetComponentSwap() const {
        return (info >> 11) & 0x3;
    }

    u32 PitchTileMax() const {
        return pitch & 0x7FF;
    }
    u32 SliceTileMax() const {
        return slice & 0x3FFFFF;
    }
    u32 SliceStart() const {
        return view & 0x7FF;
    }
    u32 SliceMax() const {
        return (view >> 13) & 0x7FF;
    }
    bool IsLinearGeneral() const {
        return ((info >> 7) & 1) != 0;
    }
    bool FastClearEnabled() const {
        return ((info >> 13) & 1) != 0;
    }
    bool CompressionEnabled() const {
        return ((info >> 14) & 1) != 0;
    }
    // This is the top bit, so the shift alone isolates it and no mask is needed.
    bool AltTileMode() const {
        return (info >> 31) != 0;
    }
    u32 TileModeIndex() const {
        return attrib & 0x1F;
    }
    u32 NumFragmentsLog2() const {
        return (attrib >> 15) & 0x3;
    }
    u32 NumFragments() const {
        return 1u << NumFragmentsLog2();
    }
    // Uses the same less-one count of 8-element tiles as the depth target: 159 gives 160 * 8 =
    // 1280.
    u32 Pitch() const {
        return (PitchTileMax() + 1) * 8;
    }
    // Elements of one slice, from the slice register.
    u64 SliceElements() const {
        // A tile is 8 by 8, or 64 elements. A 1280 by 720 slice has 160 * 90 = 14400 tiles, so a
        // field of 14399 returns 921600.
        return u64{SliceTileMax() + 1} * 64;
    }
    u64 Address() const {
        return u64{base_address} << 8;
    }
    u64 CmaskAddress() const {
        return u64{cmask_base_address} << 8;
    }
    u64 FmaskAddress() const {
        return u64{fmask_base_address} << 8;
    }

    CompMapping Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 15 * sizeof(u32));

// PA_CL_VS_OUT_CNTL: which vertex outputs the misc and clip/cull vectors carry.
struct VsOutputControl {
    u32 raw;

    // c must be 0 to 7; 8 would already test the enable bit of cull distance 0.
    bool ClipDistanceEnable(u32 c) const {
        return ((raw >> c) & 1) != 0;
    }
    // Cull bits start at bit 8, so c = 3 tests bit 11. c must stay below 8, where the point-size
    // flag begins.
    bool CullDistanceEnable(u32 c) const {
        return ((raw >> (8 + c)) & 1) != 0;
    }
    bool UseVtxPointSize() const {
        return ((raw >> 16) & 1) != 0;
    }
    bool UseVtxEdgeFlag() const {
        return ((raw >> 17) & 1) != 0;
    }
    bool UseVtxRenderTargetIndex() const {
        return ((raw >> 18) & 1) != 0;
    }
    bool UseVtxViewportIndex() const {
        return ((raw >> 19) & 1) != 0;
    }
    bool UseVtxKillFlag() const {
        return ((raw >> 20) & 1) != 0;
    }
    bool VsOutMiscEnable() const {
        return ((raw >> 21) & 1) != 0;
    }
    bool VsOutCcDist0Enable() const {
        return ((raw >> 22) & 1) != 0;
    }
    bool VsOutCcDist1Enable() const {
        return ((raw >> 23) & 1) != 0;
    }
    bool UseVtxGsCutFlag() const {
        return ((raw >> 25) & 1) != 0;
    }
};

// VGT_GS_OUT_PRIM_TYPE.
struct GsOutPrimitiveType {
    u32 raw;

    // The output primitive type of a stream 0-3.
    u32 GetPrimitiveType(u32 stream) const;
};

// VGT_SHADER_STAGES_EN.
struct ShaderStageEnable {
    u32 raw;

    // This is a two-bit mode, not a flag, as is EsEn. IsStageEnabled counts any nonzero value as
    // on.
    u32 LsEn() const {
        return raw & 3;
    }
    bool HsEn() const {
        return ((raw >> 2) & 1) != 0;
    }
    u32 EsEn() const {
        return (raw >> 3) & 3;
    }
    bool GsEn() const {
        return ((raw >> 5) & 1) != 0;
    }
    // Fragment and vertex stages always run; `stage` is a Shader::HwStage other than compute.
    bool IsStageEnabled(u32 stage) const;
};

} // namespace AmdGpu
