#include "gpu_title.h"

// Draws a 64 x 64 RGBA8 linear texture onto a separate 64 x 64 render target with a rect list
// that maps its texels 1:1 (T# and point-filter S# in the pixel shader's user SGPRs), waits for
// the end-of-pipe event and compares the target with the texture; then writes new texels from
// the CPU, draws again and must see them. Exits with 0, or with the number of the first check
// that failed.

#define SIZE 64

// Layout of the title's direct memory.
#define COMMANDS 0x0
#define PROGRAMS 0x4000
#define VERTICES 0x6000
#define FENCE 0x7000
#define TEXTURE 0x10000
#define TARGET 0x20000
#define MEMORY_SIZE 0x30000

// A rect list's three corners: top left, top right, bottom left, with their texture coordinates.
static const float corners[3][8] = {
    {-1.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
    {-1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f},
};

static void fill_texture(volatile unsigned* texels, unsigned seed) {
    for (unsigned y = 0; y < SIZE; ++y) {
        for (unsigned x = 0; x < SIZE; ++x) {
            texels[y * SIZE + x] = ((x * 4 + seed) & 0xFF) | (y * 4) << 8 |
                                   (((x ^ y) + seed) & 0xFF) << 16 | 0xFFu << 24;
        }
    }
}

static int target_matches(const volatile unsigned* target, const volatile unsigned* texels) {
    for (unsigned i = 0; i < SIZE * SIZE; ++i) {
        if (target[i] != texels[i]) {
            return 0;
        }
    }
    return 1;
}

static unsigned write_draw(unsigned* dcb, unsigned char* memory,
                           const struct DrawPrograms* programs, unsigned fence_value) {
    struct Pm4 cmd = {dcb};
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    gpu_color_target(&cmd, memory + TARGET, SIZE, SIZE, SWAP_STD);
    gpu_draw_shaders(&cmd, programs, memory + VERTICES, 3);
    unsigned pixel_data[12];
    gpu_texture_user_data(pixel_data, memory + TEXTURE, SIZE, SIZE, 1);
    pm4_sh(&cmd, 0x00C, pixel_data, 12, 0); // SPI_SHADER_USER_DATA_PS_0
    pm4_uconfig1(&cmd, 0x242, 0x11);        // VGT_PRIMITIVE_TYPE: rect list
    sceGnmDrawIndexAuto(cmd.at, 7, 3, 0);
    cmd.at += 7;
    pm4_eop_write_interrupt(&cmd, (unsigned long)(memory + FENCE), fence_value);
    return (unsigned)(cmd.at - dcb);
}

static int draw_and_wait(long queue, unsigned char* memory, const struct DrawPrograms* programs,
                         unsigned fence_value) {
    unsigned* dcb = (unsigned*)(memory + COMMANDS);
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {write_draw(dcb, memory, programs, fence_value) * 4};
    return sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0 &&
           wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20) &&
           *(volatile unsigned*)(memory + FENCE) == fence_value && sceGnmSubmitDone() == 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    volatile unsigned* texels = (volatile unsigned*)(memory + TEXTURE);
    volatile unsigned* target = (volatile unsigned*)(memory + TARGET);
    fill_texture(texels, 0);
    for (unsigned i = 0; i < SIZE * SIZE; ++i) {
        target[i] = 0;
    }
    memcpy(memory + VERTICES, corners, sizeof(corners));
    const struct DrawPrograms programs =
        gpu_draw_programs(memory + PROGRAMS, gcn_ps_texture, sizeof(gcn_ps_texture), 12);

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "texture_update") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    expect(draw_and_wait(queue, memory, &programs, 1));
    expect(target_matches(target, texels));

    // New texels written by the CPU reach the next draw.
    fill_texture(texels, 0x55);
    expect(draw_and_wait(queue, memory, &programs, 2));
    expect(target_matches(target, texels));
    exit(0);
}
