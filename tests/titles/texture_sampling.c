#include "gpu_title.h"
#include "tests/texture_sampling_programs.h"

// Texture reads the compiled pixel shaders of texture_sampling_programs.c make, one case each: a
// level-of-detail query, a sample moved by an offset each pixel computes, gathers at level 2
// (named, and from the derivatives on a mipped texture), and texel fetches of 8 and 8_8 sRGB.
// Each case draws its shader over a 64 x 64 linear target with a rect list whose texture
// coordinates run from 0 to 1, waits for the end-of-pipe event and compares every pixel with
// the answer the CPU works out; it prints "texture_sampling: <case>: N pixels differ" for a case
// that differs, and the title exits with the number of such cases, or with a failed check's
// number from 100 on.

long sceKernelWrite(int fd, const void* data, unsigned long size);

#define NAME "texture_sampling"
#define SIZE 64
#define MIPPED_SIZE 32
#define MIPPED_LEVELS 6

// Layout of the title's direct memory.
#define COMMANDS 0x0
#define PROGRAMS 0x4000
#define VERTICES 0xC000
#define FENCE 0xD000
#define MIPPED 0x10000 // 32 x 32 8_8_8_8 with six levels
#define PLAIN 0x12000  // 32 x 32 8_8_8_8
#define R8 0x14000     // 64 x 64 8
#define R8G8 0x16000   // 64 x 64 8_8
#define TARGET 0x20000
#define MEMORY_SIZE 0x30000

#define DATA_FORMAT_8 1
#define DATA_FORMAT_8_8 3
#define DATA_FORMAT_8_8_8_8 10
#define NUM_FORMAT_UNORM 0
#define NUM_FORMAT_SRGB 9
#define SELECT_XYZW 0xFAC // x, y, z, w
#define SELECT_X001 0x204 // x, 0, 0, 1
#define SELECT_XY01 0x22C // x, y, 0, 1

// A rect list's three corners: top left, top right, bottom left, with their texture coordinates.
static const float corners[3][8] = {
    {-1.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
    {-1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f},
};

static void print(const char* text) {
    sceKernelWrite(1, text, strlen(text));
}

static char* put_text(char* at, const char* text) {
    while (*text != 0) {
        *at++ = *text++;
    }
    return at;
}

// A linear level's pitch in texels of `bytes` bytes: rows align to 64 bytes (8 texels at
// least), and the level to 256 bytes (64 texels at least).
static unsigned linear_pitch(unsigned width, unsigned height, unsigned bytes) {
    const unsigned row_align = 64 / bytes > 8 ? 64 / bytes : 8;
    const unsigned slice_align = 256 / bytes > 64 ? 256 / bytes : 64;
    unsigned pitch = (width + row_align - 1) / row_align * row_align;
    while (height * pitch % slice_align != 0) {
        pitch += row_align;
    }
    return pitch;
}

static unsigned mipped_extent(unsigned level) {
    return MIPPED_SIZE >> level;
}

// Byte offset of the mipped texture's level: the levels follow one another.
static unsigned mipped_offset(unsigned level) {
    unsigned offset = 0;
    for (unsigned l = 0; l < level; ++l) {
        const unsigned extent = mipped_extent(l);
        offset += linear_pitch(extent, extent, 4) * extent * 4;
    }
    return offset;
}

static unsigned mipped_red(unsigned level, unsigned i, unsigned j) {
    return (level * 41 + i * 7 + j * 13) & 0xFF;
}

static unsigned plain_texel(unsigned i, unsigned j) {
    return ((i * 8 + j) & 0xFF) | ((j * 8 + i) & 0xFF) << 8 | ((i ^ j) * 8 & 0xFF) << 16 |
           0xFFu << 24;
}

static unsigned r8_value(unsigned x, unsigned y) {
    return (y * SIZE + x) & 0xFF;
}

static unsigned r8g8_value(unsigned x, unsigned y) {
    return ((x * 4 + (y & 3)) & 0xFF) | ((y * 4 + (x & 3)) & 0xFF) << 8;
}

static void fill_textures(unsigned char* memory) {
    for (unsigned level = 0; level < MIPPED_LEVELS; ++level) {
        const unsigned extent = mipped_extent(level);
        const unsigned pitch = linear_pitch(extent, extent, 4);
        unsigned* texels = (unsigned*)(memory + MIPPED + mipped_offset(level));
        for (unsigned j = 0; j < extent; ++j) {
            for (unsigned i = 0; i < extent; ++i) {
                texels[j * pitch + i] =
                    mipped_red(level, i, j) | (i * 8 & 0xFF) << 8 | (j * 8 & 0xFF) << 16 |
                    0xFFu << 24;
            }
        }
    }
    unsigned* plain = (unsigned*)(memory + PLAIN);
    for (unsigned j = 0; j < MIPPED_SIZE; ++j) {
        for (unsigned i = 0; i < MIPPED_SIZE; ++i) {
            plain[j * MIPPED_SIZE + i] = plain_texel(i, j);
        }
    }
    unsigned char* r8 = memory + R8;
    unsigned short* r8g8 = (unsigned short*)(memory + R8G8);
    for (unsigned y = 0; y < SIZE; ++y) {
        for (unsigned x = 0; x < SIZE; ++x) {
            r8[y * SIZE + x] = (unsigned char)r8_value(x, y);
            r8g8[y * SIZE + x] = (unsigned short)r8g8_value(x, y);
        }
    }
}

// x^(2/5) for x in (0, 1]: the root of r^5 = x^2, by Newton's method from above.
static double two_fifths_power(double x) {
    const double square = x * x;
    double r = 1.0;
    for (int i = 0; i < 60; ++i) {
        const double r4 = r * r * r * r;
        r -= (r4 * r - square) / (5.0 * r4);
    }
    return r;
}

// An 8-bit sRGB value decoded, as the 8-bit UNORM target stores it.
static unsigned srgb_to_linear_unorm(unsigned value) {
    const double c = value / 255.0;
    double linear;
    if (c <= 0.04045) {
        linear = c / 12.92;
    } else {
        const double base = (c + 0.055) / 1.055;
        linear = base * base * two_fifths_power(base);
    }
    return (unsigned)(linear * 255.0 + 0.5);
}

static unsigned rgba(unsigned r, unsigned g, unsigned b, unsigned a) {
    return r | g << 8 | b << 16 | a << 24;
}

// The level the derivatives of 8 times the coordinates give: log2 of the texels of level 0 a
// pixel step crosses.
static unsigned scaled_lod(void) {
    unsigned lod = 0;
    for (unsigned texels = 8 * MIPPED_SIZE / SIZE; texels > 1; texels >>= 1) {
        ++lod;
    }
    return lod;
}

static unsigned expect_get_lod(unsigned x, unsigned y) {
    (void)x;
    (void)y;
    // The LOD / 8 in an 8-bit UNORM channel.
    const unsigned lod = (scaled_lod() * 255 * 2 + 8) / 16;
    return rgba(lod, lod, 0, 255);
}

static unsigned expect_sample_offset(unsigned x, unsigned y) {
    // A pixel's centre is at a quarter of a texel past the texel's edge; the sampler wraps.
    const int dx = (int)(x & 3) - 2;
    const int dy = (int)((y >> 2) & 3) - 1;
    const unsigned i = (unsigned)((int)(x / 2) + dx) & (MIPPED_SIZE - 1);
    const unsigned j = (unsigned)((int)(y / 2) + dy) & (MIPPED_SIZE - 1);
    return plain_texel(i, j);
}

// The four red texels of a footprint at level 2 whose top-left texel is (i, j), in the gather's
// order; the sampler wraps.
static unsigned gathered(int i, int j) {
    const unsigned mask = mipped_extent(2) - 1;
    const unsigned i0 = (unsigned)i & mask;
    const unsigned i1 = (unsigned)(i + 1) & mask;
    const unsigned j0 = (unsigned)j & mask;
    const unsigned j1 = (unsigned)(j + 1) & mask;
    return rgba(mipped_red(2, i0, j1), mipped_red(2, i1, j1), mipped_red(2, i1, j0),
                mipped_red(2, i0, j0));
}

// Level 2 has 8 texels a side: pixel x's centre is at texel (2x + 1) / 16 - 0.5, or (2x - 7) / 16.
static int level2_floor(unsigned x) {
    return ((int)(2 * x) - 7 + 16 * 8) / 16 - 8;
}

static unsigned expect_gather_lod(unsigned x, unsigned y) {
    return gathered(level2_floor(x), level2_floor(y));
}

// 8 times the coordinates, a quarter texel on: pixel x's centre is at level-2 texel x + 0.25.
static unsigned expect_gather(unsigned x, unsigned y) {
    return gathered((int)x, (int)y);
}

static unsigned expect_r8_srgb(unsigned x, unsigned y) {
    return rgba(srgb_to_linear_unorm(r8_value(x, y)), 0, 0, 255);
}

static unsigned expect_r8g8_srgb(unsigned x, unsigned y) {
    const unsigned value = r8g8_value(x, y);
    return rgba(srgb_to_linear_unorm(value & 0xFF), srgb_to_linear_unorm(value >> 8), 0, 255);
}

struct Case {
    const char* name;
    const unsigned* program;
    unsigned long program_size;
    unsigned texture;
    unsigned width;
    unsigned levels;
    unsigned data_format;
    unsigned num_format;
    unsigned select;
    unsigned bilinear;
    unsigned (*expected)(unsigned x, unsigned y);
    unsigned tolerance;
};

#define PROGRAM(name) gcn_##name, sizeof(gcn_##name)

static const struct Case cases[] = {
    {"get_lod", PROGRAM(get_lod), MIPPED, MIPPED_SIZE, MIPPED_LEVELS, DATA_FORMAT_8_8_8_8,
     NUM_FORMAT_UNORM, SELECT_XYZW, 0, expect_get_lod, 1},
    {"sample_offset", PROGRAM(sample_offset), PLAIN, MIPPED_SIZE, 1, DATA_FORMAT_8_8_8_8,
     NUM_FORMAT_UNORM, SELECT_XYZW, 0, expect_sample_offset, 0},
    {"gather_lod", PROGRAM(gather_lod), MIPPED, MIPPED_SIZE, MIPPED_LEVELS, DATA_FORMAT_8_8_8_8,
     NUM_FORMAT_UNORM, SELECT_XYZW, 1, expect_gather_lod, 0},
    {"gather", PROGRAM(gather), MIPPED, MIPPED_SIZE, MIPPED_LEVELS, DATA_FORMAT_8_8_8_8,
     NUM_FORMAT_UNORM, SELECT_XYZW, 1, expect_gather, 0},
    {"load_r8_srgb", PROGRAM(load), R8, SIZE, 1, DATA_FORMAT_8, NUM_FORMAT_SRGB, SELECT_X001, 0,
     expect_r8_srgb, 0},
    {"load_r8g8_srgb", PROGRAM(load), R8G8, SIZE, 1, DATA_FORMAT_8_8, NUM_FORMAT_SRGB,
     SELECT_XY01, 0, expect_r8g8_srgb, 0},
};
#define CASE_COUNT (sizeof(cases) / sizeof(cases[0]))

// The case's T# (a linear 2D texture of square levels) and S# (wrapping, point or bilinear
// filters, the nearest level, every level open): the pixel shaders' user data.
static void case_user_data(unsigned* user_data, const struct Case* c, const unsigned char* memory) {
    const unsigned long base = (unsigned long)(memory + c->texture);
    user_data[0] = (unsigned)(base >> 8);
    user_data[1] = (unsigned)(base >> 40) | c->data_format << 20 | c->num_format << 26;
    user_data[2] = (c->width - 1) | (c->width - 1) << 14;
    // Levels 0 to levels - 1; display linear aligned; 2D.
    user_data[3] = c->select | (c->levels - 1) << 16 | 8u << 20 | 9u << 28;
    user_data[4] = (c->width - 1) << 13; // pitch
    user_data[5] = 0;
    user_data[6] = 0;
    user_data[7] = 0;
    user_data[8] = 0;            // wrap
    user_data[9] = 0xFFFu << 12; // MAX_LOD
    // XY_MAG_FILTER, XY_MIN_FILTER; MIP_FILTER point.
    user_data[10] = c->bilinear * (1u << 20 | 1u << 22) | 1u << 26;
    user_data[11] = 0;
}

static unsigned write_draw(unsigned* dcb, unsigned char* memory,
                           const struct DrawPrograms* programs, const struct Case* c,
                           unsigned fence_value) {
    struct Pm4 cmd = {dcb};
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    gpu_color_target(&cmd, memory + TARGET, SIZE, SIZE, SWAP_STD);
    gpu_draw_shaders(&cmd, programs, memory + VERTICES, 3);
    unsigned pixel_data[12];
    case_user_data(pixel_data, c, memory);
    pm4_sh(&cmd, 0x00C, pixel_data, 12, 0); // SPI_SHADER_USER_DATA_PS_0
    pm4_uconfig1(&cmd, 0x242, 0x11);        // VGT_PRIMITIVE_TYPE: rect list
    sceGnmDrawIndexAuto(cmd.at, 7, 3, 0);
    cmd.at += 7;
    pm4_eop_write_interrupt(&cmd, (unsigned long)(memory + FENCE), fence_value);
    return (unsigned)(cmd.at - dcb);
}

static unsigned channel_distance(unsigned a, unsigned b, unsigned shift) {
    const unsigned x = a >> shift & 0xFF;
    const unsigned y = b >> shift & 0xFF;
    return x > y ? x - y : y - x;
}

// Prints the case if any pixel differs from the CPU's answer by more than its tolerance; 1 then.
static int compare(const struct Case* c, const volatile unsigned* target) {
    unsigned long differ = 0;
    for (unsigned y = 0; y < SIZE; ++y) {
        for (unsigned x = 0; x < SIZE; ++x) {
            const unsigned got = target[y * SIZE + x];
            const unsigned want = c->expected(x, y);
            for (unsigned shift = 0; shift < 32; shift += 8) {
                if (channel_distance(got, want, shift) > c->tolerance) {
                    ++differ;
                    break;
                }
            }
        }
    }
    if (differ == 0) {
        return 0;
    }
    char line[160];
    char* at = put_text(line, NAME ": ");
    at = put_text(at, c->name);
    at = put_text(at, ": ");
    at = put_unsigned(at, differ);
    at = put_text(at, " pixels differ\n");
    *at = 0;
    print(line);
    return 1;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    title_checks = 99;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    fill_textures(memory);
    memcpy(memory + VERTICES, corners, sizeof(corners));
    volatile unsigned* target = (volatile unsigned*)(memory + TARGET);
    volatile unsigned* fence = (volatile unsigned*)(memory + FENCE);

    unsigned char* at = memory + PROGRAMS;
    struct DrawPrograms programs;
    programs.vs = gpu_program(&at, gcn_vs_position_param, sizeof(gcn_vs_position_param));
    programs.fetch = gpu_program(&at, gcn_fetch_position_param, sizeof(gcn_fetch_position_param));
    programs.ps_user_sgprs = 12;
    const unsigned char* shaders[CASE_COUNT];
    for (unsigned i = 0; i < CASE_COUNT; ++i) {
        shaders[i] = i > 0 && cases[i].program == cases[i - 1].program
                         ? shaders[i - 1]
                         : gpu_program(&at, cases[i].program, cases[i].program_size);
    }
    expect(at <= memory + VERTICES);

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, NAME) == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    int failed = 0;
    for (unsigned i = 0; i < CASE_COUNT; ++i) {
        for (unsigned p = 0; p < SIZE * SIZE; ++p) {
            target[p] = 0x5A5A5A5Au;
        }
        programs.ps = shaders[i];
        unsigned* dcb = (unsigned*)(memory + COMMANDS);
        void* dcbs[1] = {dcb};
        unsigned sizes[1] = {write_draw(dcb, memory, &programs, &cases[i], i + 1) * 4};
        expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
        expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
        expect(*fence == i + 1);
        expect(sceGnmSubmitDone() == 0);
        failed += compare(&cases[i], target);
    }
    exit(failed);
}
