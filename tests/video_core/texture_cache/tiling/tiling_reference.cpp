/*
 * Works out, with plain integer arithmetic, where one element of a linear image lies in its tiled
 * form. The constructor derives the tiling parameters, and the methods then only read them.
 * TiledElement has Locate split a linear index into mip level, coordinates and slice, and
 * ByteAddress sends them down the micro- or macro-tiled path. Both paths take the place inside an
 * 8x8 tile from PixelIndex; the macro path also inserts pipe and bank numbers into the address.
 * The byte address is finally divided back into an element index.
 */
#include "tests/video_core/texture_cache/tiling/tiling_reference.h"

#include <algorithm>
#include <array>
#include <bit>

namespace TilingTest {

namespace {

// One bit of a pixel index: bit `bit` of coordinate `axis` (0 x, 1 y, 2 z); axis 3 is a zero bit.
struct Source {
    u8 axis;
    u8 bit;
};
using Order = std::array<Source, 6>;

constexpr Source X0{0, 0}, X1{0, 1}, X2{0, 2}, Y0{1, 0}, Y1{1, 1}, Y2{1, 2}, Z0{2, 0}, Z1{2, 1},
    Zero{3, 0};

// Fallback for element sizes without an order of their own: all six bits read as 0, so the x and y
// bits listed here no longer tell pixels apart.
constexpr Order ZeroOrder{Zero, Zero, Zero, Zero, Zero, Zero};

// Entry n names the coordinate bit that becomes bit n of the index. For 32 bits, x = 2 and y = 1
// set X1 and Y0, which are entries 1 and 2, so the index is 2 + 4 = 6.
Order DisplayOrder(u32 bits) {
    switch (bits) {
    case 8:
        return {X0, X1, X2, Y1, Y0, Y2};
    case 16:
        return {X0, X1, X2, Y0, Y1, Y2};
    case 32:
        return {X0, X1, Y0, X2, Y1, Y2};
    case 64:
        return {X0, Y0, X1, X2, Y1, Y2};
    case 128:
        return {Y0, X0, X1, X2, Y1, Y2};
    default:
        return ZeroOrder;
    }
}

// Mixes two z bits into the six, so four slices share a run of 64 elements. The third bits of x
// and y are missing here because PixelIndex puts them above these.
Order ThickOrder(u32 bits) {
    switch (bits) {
    case 8:
    case 16:
        return {X0, Y0, X1, Y1, Z0, Z1};
    case 32:
        return {X0, Y0, X1, Z0, Y1, Z1};
    case 64:
    case 128:
        return {X0, Y0, Z0, X1, Y1, Z1};
    default:
        return ZeroOrder;
    }
}

// Plain interleaving of x and y: x = 3, y = 1 sets X0, Y0 and X1 and gives index 7.
constexpr Order ThinOrder{X0, Y0, X1, Y1, X2, Y2};

u32 Take(const Source& source, u32 x, u32 y, u32 z) {
    const u32 coordinates[] = {x, y, z, 0};
    return (coordinates[source.axis] >> source.bit) & 1;
}

bool In(u32 value, std::initializer_list<u32> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

} // namespace

// Keeps a reference to the image info, not a copy, so the info must outlive this object.
Reference::Reference(const VideoCore::ImageInfo& info_)
    : info{info_}, bytes{info_.num_bits / 8}, samples{info_.num_samples},
      micro_mode{static_cast<u32>(AmdGpu::GetMicroTileMode(info_.tile_mode))},
      thickness{AmdGpu::GetMicroTileThickness(info_.array_mode)},
      array_mode{static_cast<u32>(info_.array_mode)},
      macro{AmdGpu::IsMacroTiled(info_.array_mode)} {
    // Without macro tiling pipes stays 0. ByteAddress tests macro before it calls MacroOffset,
    // which keeps the divisions by pipes there and in Bank out of reach.
    if (!macro) {
        return;
    }
    pipe_config = static_cast<u32>(AmdGpu::GetPipeConfig(info.tile_mode));
    // Both counts are powers of two, so counting trailing zeros gives the width of a pipe number:
    // 1 or 3 bits.
    pipes = pipe_config == 0 ? 2 : 8;
    pipe_bits = std::countr_zero(pipes);
    const auto mode = AmdGpu::CalculateMacrotileMode(info.tile_mode, info.num_bits, samples);
    bank_width = AmdGpu::GetBankWidth(mode);
    bank_height = AmdGpu::GetBankHeight(mode);
    banks = AmdGpu::GetNumBanks(mode);
    bank_bits = std::countr_zero(banks);
    aspect = AmdGpu::GetMacrotileAspect(mode);
    tile_split = AmdGpu::CalculateTileSplit(info.tile_mode, info.array_mode,
                                            AmdGpu::GetMicroTileMode(info.tile_mode),
                                            info.num_bits);
}

u32 Reference::PixelIndex(u32 x, u32 y, u32 z) const {
    Order order = ThinOrder;
    if (micro_mode == 4) {
        order = ThickOrder(info.num_bits);
    } else if (micro_mode == 0) {
        order = DisplayOrder(info.num_bits);
    }
    u32 index = 0;
    for (u32 bit = 0; bit < order.size(); ++bit) {
        index |= Take(order[bit], x, y, z) << bit;
    }
    // Mode 4 still lacks the third x and y bits. In the other modes the six bits already cover the
    // 8x8 tile, and a thick tile adds its slice bits instead.
    if (micro_mode == 4) {
        index |= Take(X2, x, y, z) << 6 | Take(Y2, x, y, z) << 7;
    } else if (thickness > 1) {
        index |= Take(Z0, x, y, z) << 6 | Take(Z1, x, y, z) << 7;
    }
    if (thickness == 8) {
        index |= ((z >> 2) & 1) << 8;
    }
    return index;
}

// Whole slices, then whole tiles in row order, then the place inside the tile. With pitch 64, 4
// bytes, one sample and thickness 1, x = 10, y = 9 in slice 0 is tile 1 + 1 * 8 = 9 and pixel 6 in
// thin order, so the offset is 9 * 256 + 24 = 2328.
u64 Reference::MicroOffset(u32 x, u32 y, u32 slice, u32 pitch, u32 height) const {
    const u64 tile_bytes = u64{64} * thickness * bytes * samples;
    const u64 tile = x / 8 + u64{y / 8} * (pitch / 8);
    const u64 slice_bytes = u64{pitch} * height * thickness * bytes * samples;
    // In micro mode 2 the samples of a pixel lie side by side, so one pixel step skips all of
    // them.
    const u64 in_tile = u64{PixelIndex(x, y, slice)} * bytes * (micro_mode == 2 ? samples : 1);
    return slice / thickness * slice_bytes + tile * tile_bytes + in_tile;
}

// Each pipe bit is an xor of coordinate bits from 3 upwards, so all pixels of an 8x8 tile share a
// pipe. In configuration 12, x = 16 and y = 0 sets bits 0 and 1, which is pipe 3.
u32 Reference::Pipe(u32 x, u32 y, u32 slice) const {
    const auto b = [](u32 v, u32 n) { return (v >> n) & 1; };
    std::array<u32, 3> bit{};
    switch (pipe_config) {
    case 0:
        bit = {b(x, 3) ^ b(y, 3), 0, 0};
        break;
    case 10:
        bit = {b(x, 4) ^ b(y, 3) ^ b(x, 5), b(x, 3) ^ b(y, 4), b(x, 5) ^ b(y, 5)};
        break;
    case 12:
        bit = {b(x, 3) ^ b(y, 3) ^ b(x, 4), b(x, 4) ^ b(y, 4), b(x, 5) ^ b(y, 5)};
        break;
    default:
        break;
    }
    u32 pipe = bit[0] | bit[1] << 1 | bit[2] << 2;
    if (In(array_mode, {12, 13, 14})) {
        // The step is 3 for 8 pipes and 1 for 2. The remainder by pipes turns the pipe here; Bank
        // uses the quotient of the same product. Slice 3 with 8 pipes gives 9: 1 for the pipe and
        // 1 for the bank.
        const u32 step = std::max<s32>(1, static_cast<s32>(pipes / 2) - 1);
        pipe ^= step * (slice / thickness) % pipes;
    }
    return pipe;
}

u32 Reference::Bank(u32 x, u32 y, u32 slice, u32 split_slice) const {
    const u32 tx = x / (8 * bank_width * pipes);
    const u32 ty = y / (8 * bank_height);
    // tx and ty have lost at least the three bits of a tile, so n - 3 makes xb(3) the lowest bit
    // of tx.
    const auto xb = [&](u32 n) { return (tx >> (n - 3)) & 1; };
    const auto yb = [&](u32 n) { return (ty >> (n - 3)) & 1; };
    u32 bank = 0;
    if (banks == 16) {
        bank = (xb(3) ^ yb(6)) | (xb(4) ^ yb(5) ^ yb(6)) << 1 | (xb(5) ^ yb(4)) << 2 |
               (xb(6) ^ yb(3)) << 3;
    } else if (banks == 8) {
        bank = (xb(3) ^ yb(5)) | (xb(4) ^ yb(4) ^ yb(5)) << 1 | (xb(5) ^ yb(3)) << 2;
    } else if (banks == 4) {
        bank = (xb(3) ^ yb(4)) | (xb(4) ^ yb(3)) << 1;
    } else if (banks == 2) {
        bank = xb(3) ^ yb(3);
    }
    u32 rotation = 0;
    if (In(array_mode, {4, 7, 8})) {
        rotation = (banks / 2 - 1) * (slice / thickness);
    } else if (In(array_mode, {12, 13, 14})) {
        const u32 step = std::max<s32>(1, static_cast<s32>(pipes / 2) - 1);
        rotation = step * (slice / thickness) / pipes;
    }
    bank ^= info.bank_swizzle + rotation;
    if (In(array_mode, {4, 6, 11, 12})) {
        bank ^= (banks / 2 + 1) * split_slice;
    }
    // The swizzle, rotation and split terms can push the xor past the last bank; the remainder
    // brings it back into range.
    return bank % banks;
}

u64 Reference::MacroOffset(u32 x, u32 y, u32 slice, u32 pitch, u32 height) const {
    const u64 tile_bytes = u64{64} * thickness * bytes * samples;
    u64 element = u64{PixelIndex(x, y, slice)} * bytes * (micro_mode == 2 ? samples : 1);
    u64 slice_samples = samples;
    u64 splits = 1;
    u64 split_slice = 0;
    // A tile larger than tile_split is cut by samples. With 4 bytes, 8 samples and a split of
    // 1024, the 2048-byte tile holds 4 samples per part in 2 parts, and element offset 1536
    // becomes part 1, offset 512. The lower bound of 1 keeps a single oversized sample from giving
    // a division by zero.
    if (tile_bytes > tile_split && thickness == 1) {
        const u64 per_slice = std::max<u64>(tile_split / (tile_bytes / samples), 1);
        splits = samples / per_slice;
        slice_samples = per_slice;
        const u64 split_bytes = tile_bytes / splits;
        split_slice = element / split_bytes;
        element %= split_bytes;
    }
    const u32 macro_width = 8 * bank_width * pipes * aspect;
    const u32 macro_height = 8 * bank_height * banks / aspect;
    const u64 macro_bytes = slice_samples * thickness * bytes * macro_height * macro_width;
    const u64 macro_index = x / macro_width + u64{pitch / macro_width} * (y / macro_height);
    const u64 slice_bytes = u64{pitch} * height * thickness * bytes * slice_samples;
    const u64 slice_offset = (split_slice + splits * slice) / thickness * slice_bytes;
    const u64 tile_index = (y / 8 % bank_height) * bank_width + (x / 8 / pipes) % bank_width;
    const u64 total = slice_offset + macro_index * macro_bytes + element + tile_index * tile_bytes;

    // These modes take pipe and bank from the position within the macro tile, so the pattern
    // repeats in each one.
    const bool prt = In(array_mode, {5, 6, 9, 10, 11, 15});
    const u32 px = prt ? x % macro_width : x;
    const u32 py = prt ? y % macro_height : y;
    const u64 pipe = Pipe(px, py, slice);
    const u64 bank = Bank(px, py, slice, static_cast<u32>(split_slice));
    // Keeps the low 8 bits in place and slides pipe and bank in above them. With 3 pipe bits and 3
    // bank bits, total 0x340, pipe 5 and bank 2 give 0x40 + 0x500 + 0x1000 + 0xC000 = 0xD540.
    return (total % 256) + (pipe << 8) + (bank << (8 + pipe_bits)) +
           ((total / 256) << (8 + pipe_bits + bank_bits));
}

// Subtracts the element count of each level until the index falls inside one. On false, level
// equals the number of levels and the coordinates are not written.
bool Reference::Locate(u64 i, u32& level, u32& x, u32& y, u32& slice) const {
    u64 t = i;
    for (level = 0; level < info.resources.levels; ++level) {
        const u64 count = info.mips_layout[level].size / bytes;
        if (t < count) {
            break;
        }
        t -= count;
    }
    if (level == info.resources.levels) {
        return false;
    }
    VideoCore::MipInfo mip = info.mips_layout[level];
    // Block formats count in 4x4 blocks, rounded up and at least 1: a pitch of 10 becomes 3.
    // ByteAddress must convert the same way, or its pitch would not fit these coordinates.
    if (info.props.is_block) {
        mip.pitch = std::max(mip.pitch + 3, 4u) / 4;
        mip.height = std::max(mip.height + 3, 4u) / 4;
    }
    x = static_cast<u32>(t % mip.pitch);
    y = static_cast<u32>(t / mip.pitch % mip.height);
    // Not bounded here: a level whose size includes padding can yield a slice past the image's
    // last, which TiledElement rejects.
    slice = static_cast<u32>(t / (u64{mip.pitch} * mip.height));
    return true;
}

u64 Reference::ByteAddress(u32 level, u32 x, u32 y, u32 slice) const {
    VideoCore::MipInfo mip = info.mips_layout[level];
    if (info.props.is_block) {
        mip.pitch = std::max(mip.pitch + 3, 4u) / 4;
        mip.height = std::max(mip.height + 3, 4u) / 4;
    }
    // A level smaller than one macro tile in either direction is laid out in micro tiles, even
    // when the image is macro-tiled.
    const bool whole_macro_tiles = mip.pitch >= 8 * bank_width * pipes * aspect &&
                                   mip.height >= 8 * bank_height * banks / aspect;
    return mip.offset + (macro && whole_macro_tiles
                             ? MacroOffset(x, y, slice, mip.pitch, mip.height)
                             : MicroOffset(x, y, slice, mip.pitch, mip.height));
}

std::optional<u64> Reference::TiledElement(u64 i) const {
    u32 level, x, y, slice;
    if (!Locate(i, level, x, y, slice)) {
        return std::nullopt;
    }
    const u32 slices = info.props.is_volume ? info.size.depth : info.resources.layers;
    if (slice >= slices) {
        return std::nullopt;
    }
    const u64 element = ByteAddress(level, x, y, slice) / bytes;
    // Padding elements can map past the end of the guest surface, and those have no counterpart
    // either.
    if (element >= info.guest_size / bytes) {
        return std::nullopt;
    }
    return element;
}

} // namespace TilingTest
