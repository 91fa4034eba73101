// Moves one element between a GCN-tiled surface and its linear form per invocation. The file
// that includes this defines BITS (8, 16, 32, 64, 96 or 128) and MACRO (0 or 1).

#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 0;
layout(constant_id = 5) const uint PIPE_CONFIG = 0;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 1;
layout(constant_id = 9) const uint NUM_BANK_BITS = 1;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 1;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 1;
#endif
// 7 or 8 for 11_11_10 and 10_10_10_2 texels, whose host formats hold the fields in the reverse
// order; 0 moves elements unchanged.
layout(constant_id = 12) const uint REVERSED_FIELDS = 0;
// Linear surfaces pass only to reverse their fields: element i stays element i.
layout(constant_id = 13) const uint IS_LINEAR = 0;

#if BITS == 8
#define ELEMENT uint8_t
#elif BITS == 16
#define ELEMENT uint16_t
#elif BITS == 32
#define ELEMENT uint
#elif BITS == 64
#define ELEMENT uvec2
#elif BITS == 96
#define ELEMENT uvec3
#elif BITS == 128
#define ELEMENT uvec4
#endif
const uint ELEMENT_BYTES = BITS / 8;

layout(scalar, set = 0, binding = 0) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(scalar, set = 0, binding = 1) buffer OutputBuf {
    ELEMENT linear_data[];
};

struct MipInfo {
    uint size;
    uint pitch;
    uint height;
    uint offset;
};
layout(scalar, set = 0, binding = 2) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;
    uint num_mips;
    MipInfo mips[16];
} info;

const uint DISPLAY = 0;
const uint THIN = 1;
const uint DEPTH = 2;
const uint THICK = 4;

uint Bit(uint value, uint bit) {
    return (value >> bit) & 1u;
}

uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z) {
    const uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    uint b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, b7 = 0, b8 = 0;
    if (MICRO_TILE_MODE != THICK) {
        if (MICRO_TILE_MODE == DISPLAY) {
#if BITS == 8
            b0 = x0; b1 = x1; b2 = x2; b3 = y1; b4 = y0; b5 = y2;
#elif BITS == 16
            b0 = x0; b1 = x1; b2 = x2; b3 = y0; b4 = y1; b5 = y2;
#elif BITS == 32
            b0 = x0; b1 = x1; b2 = y0; b3 = x2; b4 = y1; b5 = y2;
#elif BITS == 64
            b0 = x0; b1 = y0; b2 = x1; b3 = x2; b4 = y1; b5 = y2;
#elif BITS == 128
            b0 = y0; b1 = x0; b2 = x1; b3 = x2; b4 = y1; b5 = y2;
#endif
        } else {
            b0 = x0; b1 = y0; b2 = x1; b3 = y1; b4 = x2; b5 = y2;
        }
        if (MICRO_TILE_THICKNESS > 1) {
            b6 = z0; b7 = z1;
        }
    } else {
#if BITS == 8 || BITS == 16
        b0 = x0; b1 = y0; b2 = x1; b3 = y1; b4 = z0; b5 = z1;
#elif BITS == 32
        b0 = x0; b1 = y0; b2 = x1; b3 = z0; b4 = y1; b5 = z1;
#elif BITS == 64 || BITS == 128
        b0 = x0; b1 = y0; b2 = z0; b3 = x1; b4 = y1; b5 = z1;
#endif
        b6 = x2; b7 = y2;
    }
    if (MICRO_TILE_THICKNESS == 8) {
        b8 = z2;
    }
    return b0 | (b1 << 1) | (b2 << 2) | (b3 << 3) | (b4 << 4) | (b5 << 5) | (b6 << 6) |
           (b7 << 7) | (b8 << 8);
}

// Byte offset of the pixel within its micro tile, for sample 0.
uint PixelOffset(uint x, uint y, uint z) {
    const uint pixel_index = ComputePixelIndexWithinMicroTile(x, y, z);
    if (MICRO_TILE_MODE == DEPTH) {
        return NUM_SAMPLES * ELEMENT_BYTES * pixel_index;
    }
    return ELEMENT_BYTES * pixel_index;
}

uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    const uint micro_tile_bytes = 64 * MICRO_TILE_THICKNESS * ELEMENT_BYTES * NUM_SAMPLES;
    const uint micro_tiles_per_row = pitch / 8;
    const uint micro_tile_offset = micro_tile_bytes * (x / 8 + (y / 8) * micro_tiles_per_row);
    const uint slice_bytes = pitch * height * MICRO_TILE_THICKNESS * ELEMENT_BYTES * NUM_SAMPLES;
    const uint slice_offset = (slice / MICRO_TILE_THICKNESS) * slice_bytes;
    return slice_offset + micro_tile_offset + PixelOffset(x, y, slice);
}

#if MACRO

const uint NUM_PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint NUM_PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;
const uint PIPE_INTERLEAVE_BITS = 8;
const uint MACRO_TILE_PITCH = 8 * BANK_WIDTH * NUM_PIPES * MACRO_TILE_ASPECT;
const uint MACRO_TILE_HEIGHT = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;

bool IsPrt() {
    return ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 ||
           ARRAY_MODE == 11 || ARRAY_MODE == 15;
}
bool Is2D() {
    return ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8;
}
bool Is3D() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    const uint x3 = Bit(x, 3), x4 = Bit(x, 4), x5 = Bit(x, 5);
    const uint y3 = Bit(y, 3), y4 = Bit(y, 4), y5 = Bit(y, 5);
    uint pipe = 0;
    if (PIPE_CONFIG == 0) {
        pipe = x3 ^ y3;
    } else if (PIPE_CONFIG == 10) {
        pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
    } else if (PIPE_CONFIG == 12) {
        pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
    }
    uint rotation = 0;
    if (Is3D()) {
        rotation = max(1, int(NUM_PIPES / 2) - 1) * (slice / MICRO_TILE_THICKNESS);
    }
    return pipe ^ (rotation & (NUM_PIPES - 1));
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    const uint tx = x / 8 / (BANK_WIDTH * NUM_PIPES);
    const uint ty = y / 8 / BANK_HEIGHT;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint bank = 0;
    if (NUM_BANKS == 16) {
        bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
    } else if (NUM_BANKS == 8) {
        bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
    } else if (NUM_BANKS == 4) {
        bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
    } else if (NUM_BANKS == 2) {
        bank = x3 ^ y3;
    }
    uint slice_rotation = 0;
    if (Is2D()) {
        slice_rotation = (NUM_BANKS / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
    } else if (Is3D()) {
        slice_rotation =
            max(1, int(NUM_PIPES / 2) - 1) * (slice / MICRO_TILE_THICKNESS) / NUM_PIPES;
    }
    uint split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 12 || ARRAY_MODE == 6 || ARRAY_MODE == 11) {
        split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    bank ^= info.bank_swizzle + slice_rotation;
    bank ^= split_rotation;
    return bank & (NUM_BANKS - 1);
}

uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    const uint micro_tile_bytes = 64 * MICRO_TILE_THICKNESS * ELEMENT_BYTES * NUM_SAMPLES;
    uint element_offset = PixelOffset(x, y, slice);
    uint samples = NUM_SAMPLES;
    uint sample_splits = 1;
    uint sample_slice = 0;
    if (micro_tile_bytes > TILE_SPLIT_BYTES && MICRO_TILE_THICKNESS == 1) {
        const uint samples_per_slice =
            max(TILE_SPLIT_BYTES / (micro_tile_bytes / NUM_SAMPLES), 1u);
        sample_splits = NUM_SAMPLES / samples_per_slice;
        samples = samples_per_slice;
        const uint tile_slice_bytes = micro_tile_bytes / sample_splits;
        sample_slice = element_offset / tile_slice_bytes;
        element_offset %= tile_slice_bytes;
    }
    const uint macro_tiles_per_row = pitch / MACRO_TILE_PITCH;
    const uint macro_tile_bytes =
        samples * MICRO_TILE_THICKNESS * ELEMENT_BYTES * MACRO_TILE_HEIGHT * MACRO_TILE_PITCH;
    const uint macro_tile_offset =
        (x / MACRO_TILE_PITCH + macro_tiles_per_row * (y / MACRO_TILE_HEIGHT)) * macro_tile_bytes;
    const uint slice_bytes = pitch * height * MICRO_TILE_THICKNESS * ELEMENT_BYTES * samples;
    const uint slice_offset =
        (sample_slice + sample_splits * slice) / MICRO_TILE_THICKNESS * slice_bytes;
    const uint tile_row = (y / 8) % BANK_HEIGHT;
    const uint tile_column = (x / 8 / NUM_PIPES) % BANK_WIDTH;
    const uint tile_offset = (tile_row * BANK_WIDTH + tile_column) * micro_tile_bytes;
    const uint total = slice_offset + macro_tile_offset + element_offset + tile_offset;

    uint px = x;
    uint py = y;
    if (IsPrt()) {
        px %= MACRO_TILE_PITCH;
        py %= MACRO_TILE_HEIGHT;
    }
    const uint pipe = ComputePipeFromCoord(px, py, slice);
    const uint bank = ComputeBankFromCoord(px, py, slice, sample_slice);
    const uint interleave_mask = (1u << PIPE_INTERLEAVE_BITS) - 1;
    return (total & interleave_mask) | (pipe << PIPE_INTERLEAVE_BITS) |
           (bank << (PIPE_INTERLEAVE_BITS + NUM_PIPE_BITS)) |
           ((total >> PIPE_INTERLEAVE_BITS) << (PIPE_INTERLEAVE_BITS + NUM_PIPE_BITS + NUM_BANK_BITS));
}

#endif

// 11_11_10 holds its fields (10, 11, 11 bits) and 10_10_10_2 its fields (2, 10, 10, 10 bits)
// from bit 0 up; the host word holds the same fields from bit 31 down.
ELEMENT ToHost(ELEMENT v) {
#if BITS == 32
    if (REVERSED_FIELDS == 7) {
        return (v << 22) | (bitfieldExtract(v, 10, 11) << 11) | (v >> 21);
    }
    if (REVERSED_FIELDS == 8) {
        return (v << 30) | (bitfieldExtract(v, 2, 10) << 20) | (bitfieldExtract(v, 12, 10) << 10) |
               (v >> 22);
    }
#endif
    return v;
}

ELEMENT ToGuest(ELEMENT v) {
#if BITS == 32
    if (REVERSED_FIELDS == 7) {
        return (v >> 22) | (bitfieldExtract(v, 11, 11) << 10) | (v << 21);
    }
    if (REVERSED_FIELDS == 8) {
        return (v >> 30) | (bitfieldExtract(v, 20, 10) << 2) | (bitfieldExtract(v, 10, 10) << 12) |
               (v << 22);
    }
#endif
    return v;
}

void Move(uint index, uint i) {
    if (index >= tiled_data.length() || i >= linear_data.length()) {
        return;
    }
    if (IS_TILER != 0) {
        tiled_data[index] = ToGuest(linear_data[i]);
    } else {
        linear_data[i] = ToHost(tiled_data[index]);
    }
}

void main() {
    uint t = gl_GlobalInvocationID.x;
    const uint i = t;
    if (IS_LINEAR != 0) {
        Move(i, i);
        return;
    }
    uint level = 0;
    while (level < info.num_mips && t >= info.mips[level].size / ELEMENT_BYTES) {
        t -= info.mips[level].size / ELEMENT_BYTES;
        ++level;
    }
    // Past the last element: the group count was rounded up.
    if (level >= info.num_mips) {
        return;
    }
    const uint pitch = info.mips[level].pitch;
    const uint height = info.mips[level].height;
    if (pitch == 0 || height == 0) {
        return;
    }
    const uint x = t % pitch;
    const uint y = (t / pitch) % height;
    const uint slice = t / (pitch * height);
    if (slice >= info.num_slices) {
        return;
    }
    uint address = info.mips[level].offset;
#if MACRO
    // Levels smaller than a macro tile are laid out micro-tiled.
    if (pitch >= MACRO_TILE_PITCH && height >= MACRO_TILE_HEIGHT) {
        address += ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height);
    } else {
        address += ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height);
    }
#else
    address += ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height);
#endif
    Move(address / ELEMENT_BYTES, i);
}
