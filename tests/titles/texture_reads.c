#include "gpu_title.h"
#include "tests/texture_reads_programs.h"

// Cells of a pixel shader that samples a texture at an explicit level of detail (user data: the
// T#, the S#, the level), each drawn onto a 16 x 16 linear target and compared on the CPU with
// the texels its descriptors name:
//   1  the T#'s MIN_LOD of 2 clamps levels 0 to 5 to 2, 2, 2, 3, 4, 5;
//   2  MIP_FILTER 0 reads level 0 at levels 0 to 5;
//   4  a custom border colour (border type 3, the TA_BC_BASE_ADDR table), and 8 the same after
//      the CPU rewrote the table entry between two frames;
//   16 4_4_4_4, 32 5_5_5_1 and 64 1_5_5_5 texels fetched one to one, each channel from the bit
//      field its name gives, the first channel in the lowest bits.
// Exits with the sum of the cells that differ.

#define SIZE 16
#define LEVELS 6

// Layout of the title's direct memory.
#define COMMANDS 0x0
#define PROGRAMS 0x4000
#define VERTICES 0x6000
#define FENCE 0x7000
#define BORDERS 0x8000
#define LEVELLED 0x10000
#define PACKED 0x14000
#define TARGET 0x20000
#define MEMORY_SIZE 0x30000

#define CLAMP_BORDER (6 | 6u << 3 | 6u << 6)
#define BORDER_ENTRY 1

// A rect list's three corners with their texture coordinates from `low` to `high`.
static void write_corners(unsigned char* memory, float low, float high) {
    const float corners[3][8] = {
        {-1.0f, -1.0f, 0.0f, 1.0f, low, low, 0.0f, 1.0f},
        {1.0f, -1.0f, 0.0f, 1.0f, high, low, 0.0f, 1.0f},
        {-1.0f, 1.0f, 0.0f, 1.0f, low, high, 0.0f, 1.0f},
    };
    memcpy(memory + VERTICES, corners, sizeof(corners));
}

// A linear-aligned 2D UNORM T# of `levels` levels with the identity destination selects.
static void make_tsharp(unsigned* t, const void* base, unsigned data_format, unsigned width,
                        unsigned height, unsigned pitch, unsigned levels, unsigned min_lod) {
    const unsigned long address = (unsigned long)base;
    t[0] = (unsigned)(address >> 8);
    t[1] = (unsigned)(address >> 40) | min_lod << 8 | data_format << 20;
    t[2] = (width - 1) | (height - 1) << 14;
    t[3] = 0xFAC | (levels - 1) << 16 | 8u << 20 | 9u << 28;
    t[4] = (pitch - 1) << 13;
    t[5] = t[6] = t[7] = 0;
}

// Point filters, levels 0 to 15, the mip filter, clamps and border given.
static void make_ssharp(unsigned* s, unsigned clamp, unsigned mip_filter, unsigned border) {
    s[0] = clamp;
    s[1] = (15u << 8) << 12;
    s[2] = mip_filter << 26;
    s[3] = border;
}

static void draw_and_wait(long queue, unsigned char* memory, const struct DrawPrograms* programs,
                          const unsigned* tsharp, const unsigned* ssharp, float lod,
                          unsigned fence_value) {
    unsigned* dcb = (unsigned*)(memory + COMMANDS);
    struct Pm4 cmd = {dcb};
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    gpu_color_target(&cmd, memory + TARGET, SIZE, SIZE, SWAP_STD);
    gpu_draw_shaders(&cmd, programs, memory + VERTICES, 3);
    const unsigned long borders = (unsigned long)(memory + BORDERS);
    pm4_context1(&cmd, 0x020, (unsigned)(borders >> 8));  // TA_BC_BASE_ADDR
    pm4_context1(&cmd, 0x021, (unsigned)(borders >> 40)); // TA_BC_BASE_ADDR_HI
    unsigned pixel_data[13];
    memcpy(pixel_data, tsharp, 32);
    memcpy(pixel_data + 8, ssharp, 16);
    pixel_data[12] = pm4_float(lod);
    pm4_sh(&cmd, 0x00C, pixel_data, 13, 0); // SPI_SHADER_USER_DATA_PS_0
    pm4_uconfig1(&cmd, 0x242, 0x11);        // VGT_PRIMITIVE_TYPE: rect list
    sceGnmDrawIndexAuto(cmd.at, 7, 3, 0);
    cmd.at += 7;
    pm4_eop_write_interrupt(&cmd, (unsigned long)(memory + FENCE), fence_value);
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {(unsigned)(cmd.at - dcb) * 4};
    expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
    expect(*(volatile unsigned*)(memory + FENCE) == fence_value);
    expect(sceGnmSubmitDone() == 0);
}

// Whether every target pixel is the colour, each byte within `slack`.
static int target_is(const unsigned char* memory, const unsigned char* rgba, int slack) {
    const volatile unsigned char* target = memory + TARGET;
    for (unsigned i = 0; i < SIZE * SIZE * 4; ++i) {
        const int d = (int)target[i] - (int)rgba[i % 4];
        if (d > slack || d < -slack) {
            return 0;
        }
    }
    return 1;
}

// The guest layout of a linear-aligned level of 32-bit texels: rows padded to 16 texels and
// slices to 64 texels.
static unsigned level_pitch(unsigned width, unsigned height) {
    unsigned pitch = (width + 15) / 16 * 16;
    while (pitch * height % 64 != 0) {
        pitch += 16;
    }
    return pitch;
}

static unsigned char level_shade(unsigned level) {
    return (unsigned char)((level + 1) * 40);
}

// Levels of a 32 x 32 texture, each of one grey (level_shade).
static void fill_levels(unsigned char* memory) {
    unsigned offset = 0;
    for (unsigned level = 0; level < LEVELS; ++level) {
        const unsigned side = 32u >> level;
        const unsigned pitch = level_pitch(side, side);
        volatile unsigned* texels = (volatile unsigned*)(memory + LEVELLED + offset);
        const unsigned shade = level_shade(level);
        for (unsigned i = 0; i < pitch * side; ++i) {
            texels[i] = shade | shade << 8 | shade << 16 | 0xFFu << 24;
        }
        offset += pitch * side * 4;
    }
}

// A 16-bit word per texel, pitch 32 texels.
static unsigned short packed_word(unsigned x, unsigned y) {
    return (unsigned short)((x * 0x1111u) ^ (y * 0x0F1Du) ^ (x * y * 0x0123u));
}

// The channel's byte from its field of `bits` at `shift`.
static unsigned char field_byte(unsigned word, unsigned shift, unsigned bits) {
    const unsigned top = (1u << bits) - 1;
    return (unsigned char)((((word >> shift) & top) * 255 + top / 2) / top);
}

// Whether the target holds the packed texels, each channel read from the fields, x from bit 0.
static int target_unpacks(const unsigned char* memory, const unsigned* bits) {
    const volatile unsigned char* target = memory + TARGET;
    for (unsigned y = 0; y < SIZE; ++y) {
        for (unsigned x = 0; x < SIZE; ++x) {
            const unsigned word = packed_word(x, y);
            unsigned shift = 0;
            for (unsigned c = 0; c < 4; ++c) {
                const int d = (int)target[(y * SIZE + x) * 4 + c] -
                              (int)field_byte(word, shift, bits[c]);
                shift += bits[c];
                if (d > 1 || d < -1) {
                    return 0;
                }
            }
        }
    }
    return 1;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    fill_levels(memory);
    const struct DrawPrograms programs = gpu_draw_programs(
        memory + PROGRAMS, gcn_ps_sample_lod, sizeof(gcn_ps_sample_lod), 13);
    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "texture_reads") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    unsigned fence = 0;
    int failed = 0;
    write_corners(memory, 0.0f, 1.0f);

    // MIN_LOD 2.0 (4.8 fixed point) with a point mip filter.
    unsigned tsharp[8];
    unsigned ssharp[4];
    make_tsharp(tsharp, memory + LEVELLED, 10, 32, 32, 32, LEVELS, 2u << 8);
    make_ssharp(ssharp, 0, 1, 0);
    for (unsigned lod = 0; lod < LEVELS; ++lod) {
        const unsigned level = lod < 2 ? 2 : lod;
        const unsigned char grey[4] = {level_shade(level), level_shade(level), level_shade(level),
                                       255};
        draw_and_wait(queue, memory, &programs, tsharp, ssharp, (float)lod, ++fence);
        if (!target_is(memory, grey, 0)) {
            failed |= 1;
        }
    }

    // MIP_FILTER 0: the base level at every level of detail.
    make_tsharp(tsharp, memory + LEVELLED, 10, 32, 32, 32, LEVELS, 0);
    make_ssharp(ssharp, 0, 0, 0);
    for (unsigned lod = 0; lod < LEVELS; ++lod) {
        const unsigned char grey[4] = {level_shade(0), level_shade(0), level_shade(0), 255};
        draw_and_wait(queue, memory, &programs, tsharp, ssharp, (float)lod, ++fence);
        if (!target_is(memory, grey, 0)) {
            failed |= 2;
        }
    }

    // A custom border colour, then the entry rewritten by the CPU before the next frame.
    volatile float* entry = (volatile float*)(memory + BORDERS + BORDER_ENTRY * 16);
    const float first[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    const float second[4] = {1.0f, 0.8f, 0.0f, 0.4f};
    const unsigned char first_rgba[4] = {51, 102, 153, 255};
    const unsigned char second_rgba[4] = {255, 204, 0, 102};
    write_corners(memory, 2.0f, 3.0f);
    make_ssharp(ssharp, CLAMP_BORDER, 1, BORDER_ENTRY | 3u << 30);
    for (unsigned frame = 0; frame < 2; ++frame) {
        const float* color = frame == 0 ? first : second;
        for (unsigned c = 0; c < 4; ++c) {
            entry[c] = color[c];
        }
        draw_and_wait(queue, memory, &programs, tsharp, ssharp, 0.0f, ++fence);
        if (!target_is(memory, frame == 0 ? first_rgba : second_rgba, 1)) {
            failed |= frame == 0 ? 4 : 8;
        }
    }

    // Packed 16-bit texels fetched one to one.
    write_corners(memory, 0.0f, 1.0f);
    volatile unsigned short* words = (volatile unsigned short*)(memory + PACKED);
    for (unsigned y = 0; y < SIZE; ++y) {
        for (unsigned x = 0; x < 32; ++x) {
            words[y * 32 + x] = packed_word(x, y);
        }
    }
    struct Packed {
        unsigned data_format;
        unsigned bits[4];
        int cell;
    };
    const struct Packed packed[] = {
        {19, {4, 4, 4, 4}, 16},
        {18, {1, 5, 5, 5}, 32},
        {17, {5, 5, 5, 1}, 64},
    };
    make_ssharp(ssharp, 0, 0, 0);
    for (unsigned i = 0; i < sizeof(packed) / sizeof(packed[0]); ++i) {
        // Each format at its own address, so that no image of another format stands there.
        unsigned char* texels = memory + PACKED + 0x1000 * (i + 1);
        memcpy(texels, (const void*)words, SIZE * 32 * 2);
        make_tsharp(tsharp, texels, packed[i].data_format, SIZE, SIZE, 32, 1, 0);
        draw_and_wait(queue, memory, &programs, tsharp, ssharp, 0.0f, ++fence);
        if (!target_unpacks(memory, packed[i].bits)) {
            failed |= packed[i].cell;
        }
    }
    exit(failed);
}
