/*
 * Computes the padded pitch, height and byte size of guest surfaces in linear, micro-tiled and
 * macro-tiled layouts, plus a depth slice size and a bank swizzle from guest register words. Macro
 * tile extents are worked out once at start-up into two tables, normal and alt.
 * GetMacroTileExtents looks them up, and ImageSizeMacroTiled pads with the result or falls back to
 * the micro-tiled rule for small mips. Sizes are multiplied in 128 bits and clamped on return.
 */
#include "video_core/texture_cache/tile.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/amdgpu/guest/registers.h"
#include "video_core/amdgpu/guest/resource.h"

namespace VideoCore {

namespace {

// Sizes of guest-sized extents can pass 64 bits; they saturate, and callers refuse anything
// past 4 GiB.
using u128 = unsigned __int128;

constexpr u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) / align * align;
}

constexpr u64 Saturate(u128 value) {
    return value > ~u64{0} ? ~u64{0} : static_cast<u64>(value);
}

constexpr u32 Narrow(u64 value) {
    return value > ~u32{0} ? ~u32{0} : static_cast<u32>(value);
}

AmdGpu::MacroTileMode MacroTileIndex(AmdGpu::TileMode tile_mode, u32 bpp, u32 num_samples) {
    using AmdGpu::MacroTileMode;
    const MacroTileMode mode = AmdGpu::CalculateMacrotileMode(tile_mode, bpp, num_samples);
    // Thin3DThinPrt uses the partially-resident bank rows although its array mode does not.
    if (tile_mode == AmdGpu::TileMode::Thin3DThinPrt) {
        return static_cast<MacroTileMode>(static_cast<u32>(mode) + 8);
    }
    return mode;
}

// Row is log2 of the samples and column log2 of the bytes per element, so 4 samples at 32 bits sit
// in row 2, column 2. Modes that are not macro tiled keep {0, 0}.
MacroTileExtentTable BuildExtents(bool alt) {
    MacroTileExtentTable table{};
    for (u32 row = 0; row < table.size(); ++row) {
        for (u32 mode = 0; mode < table[row].size(); ++mode) {
            const auto tile_mode = static_cast<AmdGpu::TileMode>(mode);
            if (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile_mode))) {
                continue;
            }
            for (u32 column = 0; column < table[row][mode].size(); ++column) {
                const auto k = MacroTileIndex(tile_mode, 8u << column, 1u << row);
                const u32 pipes = AmdGpu::GetPipeCount(alt ? AmdGpu::GetAltPipeConfig(tile_mode)
                                                           : AmdGpu::GetPipeConfig(tile_mode));
                const u32 aspect =
                    alt ? AmdGpu::GetAltMacrotileAspect(k) : AmdGpu::GetMacrotileAspect(k);
                const u32 bank_height =
                    alt ? AmdGpu::GetAltBankHeight(k) : AmdGpu::GetBankHeight(k);
                const u32 banks = alt ? AmdGpu::GetAltNumBanks(k) : AmdGpu::GetNumBanks(k);
                // With 8 pipes, aspect 2, bank height 2 and 16 banks the tile is 128 by 128.
                table[row][mode][column] = {8 * pipes * aspect,
                                            8 * bank_height * banks / aspect};
            }
        }
    }
    return table;
}

} // namespace

const MacroTileExtentTable macro_tile_extents = BuildExtents(false);
const MacroTileExtentTable macro_tile_extents_alt = BuildExtents(true);

MacroTileExtent GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bpp, u32 num_samples,
                                    bool alt) {
    const u32 mode = static_cast<u32>(tile_mode);
    // A sample count of 0 or a bpp under 8 can wrap these around, so the test below must come
    // before the lookup. Values between powers of two use the lower one: 24 bits land in the
    // 16-bit column.
    const u32 row = std::bit_width(num_samples) - 1;
    const u32 column = std::bit_width(bpp) - 4;
    if (num_samples == 0 || row > 3 || mode > 26 || bpp < 8 || column > 4) {
        return {0, 0};
    }
    return (alt ? macro_tile_extents_alt : macro_tile_extents)[row][mode][column];
}

MipLayout ImageSizeLinearAligned(u32 pitch, u32 height, u32 bpp, u32 num_samples) {
    const u32 bytes = (bpp + 7) / 8;
    const u32 pitch_align = std::max(64 / bytes, 8u);
    const u32 slice_align = std::max(256 / bytes, 64u);
    u64 padded = AlignUp(pitch, pitch_align);
    // Pitch 100 and height 3 at 32 bits, one sample: padded to 112 that is 336 elements, no
    // multiple of 64, so the pitch grows to 128 and the size is 1536 bytes.
    while (u128{num_samples} * height * padded % slice_align != 0) {
        padded += pitch_align;
    }
    const u128 elements = u128{num_samples} * height * padded;
    return {Narrow(padded), height, Saturate((elements * bpp + 7) / 8)};
}

MipLayout ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp, u32 num_samples) {
    u64 padded = AlignUp(pitch, 8);
    const u64 padded_height = AlignUp(height, 8);
    const auto slice = [&] { return u128{padded} * padded_height * bpp * num_samples / 8; };
    // The full thickness has to fill a multiple of 256 bytes, while the returned size is for one
    // slice. At 8 bits, one sample and thickness 1, 5 by 5 starts as 8 by 8 with 64 bytes and
    // widens to 32 by 8 with 256.
    while (slice() * thickness % 256 != 0) {
        padded += 8;
    }
    return {Narrow(padded), Narrow(padded_height), Saturate(slice())};
}

MipLayout ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp, u32 num_samples,
                              AmdGpu::TileMode tile_mode, u32 mip_n, bool alt) {
    const auto [pitch_align, height_align] =
        GetMacroTileExtents(tile_mode, bpp, num_samples, alt);
    ASSERT(pitch_align != 0 && height_align != 0);
    // A mip smaller than a macro tile in either direction is micro tiled; level 0 is padded to
    // whole macro tiles however small it is. With 128 by 128 tiles, 100 by 200 becomes 128 by 256
    // at level 0.
    if (mip_n > 0 && (pitch < pitch_align || height < height_align)) {
        return ImageSizeMicroTiled(pitch, height, thickness, bpp, num_samples);
    }
    const u64 padded = AlignUp(pitch, pitch_align);
    const u64 padded_height = AlignUp(height, height_align);
    return {Narrow(padded), Narrow(padded_height),
            Saturate((u128{bpp} * num_samples * padded * padded_height + 7) / 8)};
}

} // namespace VideoCore

namespace AmdGpu {

u64 DepthBuffer::GetDepthSliceSize() const {
    // Formats other than Z32Float count as 2 bytes. SliceTileMax 32639 with Z32Float and one
    // sample gives 32640 * 64 * 4 = 8355840 bytes.
    const u64 bytes = GetZFormat() == ZFormat::Z32Float ? 4 : 2;
    return u64{SliceTileMax() + 1} * 64 * bytes * NumSamples();
}

u8 Image::GetBankSwizzle() const {
    const DataFormat format = GetDataFmt();
    const u32 tiling = tiling_index();
    // Unknown formats and tilings return here, before the lookups below use them.
    if (format == DataFormat::FormatInvalid || !TryNameOf(format) || !alt_tile_mode() ||
        (tiling > 26 && tiling != 31)) {
        return 0;
    }
    const auto tile_mode = static_cast<TileMode>(tiling);
    const u32 bpp = NumBitsPerElement(format);
    const u32 samples = NumSamples();
    if (!IsMacroTiled(GetArrayMode(tile_mode)) || samples > 16) {
        return 0;
    }
    const MacroTileMode mode = CalculateMacrotileMode(tile_mode, bpp, samples);
    if (mode == InvalidMacroTileMode) {
        return 0;
    }
    // The mask relies on a power-of-two bank count: with 8 banks, a words[0] of 0x350 gives 0x35 &
    // 7 = 5.
    return static_cast<u8>((words[0] >> 4) & (GetAltNumBanks(mode) - 1));
}

} // namespace AmdGpu
