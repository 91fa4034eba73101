#include "gpu_title.h"
#include "first_frame_scene.h"

// Clears a linear 1280 x 720 display buffer through the driver's built-in shaders, draws the
// scene's triangle with its vertex buffer read through a V# in user SGPRs, waits for the
// end-of-pipe event and the fence, flips, and checks chosen pixels of the display buffer in its
// own memory; then goes on presenting the frame for a few seconds and exits with 0 when every
// check passed, else with the number of the first that failed (pixel checks from 100 on).

#define WIDTH FIRST_FRAME_WIDTH
#define HEIGHT FIRST_FRAME_HEIGHT
#define PATTERN 0x00FF00FFu
#define FENCE_VALUE 0x600DF00Du

// Layout of the title's direct memory.
#define COMMANDS 0x0
#define COMMAND_DWORDS 0x2000
#define FLIP_COMMANDS 0x8000
#define PROGRAMS 0x10000
#define VERTICES 0x20000
#define FENCE 0x30000
#define LABEL 0x30100
#define DISPLAY 0x100000
#define MEMORY_SIZE 0x500000

static unsigned rgb_at(const unsigned* display, int x, int y) {
    return display[y * WIDTH + x] & 0xFFFFFFu;
}

static unsigned expected_at(int x, int y) {
    return first_frame_inside(x, y)
               ? (unsigned)FIRST_FRAME_R << 16 | FIRST_FRAME_G << 8 | FIRST_FRAME_B
               : 0;
}

// The first failing pixel check (100 + n), or 0.
static int check_pixels(const unsigned* display) {
    int check = 100;
    // The centroid lies inside; the corners lie outside, where the pattern must be gone.
    const int cx = (FIRST_FRAME_X0 + FIRST_FRAME_X1 + FIRST_FRAME_X2) / 48;
    const int cy = (FIRST_FRAME_Y0 + FIRST_FRAME_Y1 + FIRST_FRAME_Y2) / 48;
    const int points[5][2] = {{cx, cy}, {0, 0}, {WIDTH - 1, 0}, {0, HEIGHT - 1},
                              {WIDTH - 1, HEIGHT - 1}};
    for (int i = 0; i < 5; ++i) {
        ++check;
        if (rgb_at(display, points[i][0], points[i][1]) !=
            expected_at(points[i][0], points[i][1])) {
            return check;
        }
    }
    // A 7 x 7 block around the middle of each edge holds pixels on both of its sides.
    const int xs[3] = {FIRST_FRAME_X0, FIRST_FRAME_X1, FIRST_FRAME_X2};
    const int ys[3] = {FIRST_FRAME_Y0, FIRST_FRAME_Y1, FIRST_FRAME_Y2};
    for (int edge = 0; edge < 3; ++edge) {
        ++check;
        const int next = edge == 2 ? 0 : edge + 1;
        const int mx = (xs[edge] + xs[next]) / 32;
        const int my = (ys[edge] + ys[next]) / 32;
        for (int y = my - 3; y <= my + 3; ++y) {
            for (int x = mx - 3; x <= mx + 3; ++x) {
                if (rgb_at(display, x, y) != expected_at(x, y)) {
                    return check;
                }
            }
        }
    }
    return 0;
}

// The draw command buffer: default state, render target, the clear, the triangle and the
// end-of-pipe fence write with its interrupt. Returns its size in dwords.
static unsigned write_frame(unsigned* dcb, unsigned char* memory,
                            const struct DrawPrograms* programs) {
    struct Pm4 cmd = {dcb};
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    gpu_color_target(&cmd, memory + DISPLAY, WIDTH, HEIGHT, SWAP_ALT);

    sceGnmSetEmbeddedVsShader(cmd.at, 29, 0, 0);
    cmd.at += 29;
    sceGnmSetEmbeddedPsShader(cmd.at, 40, 0, 0);
    cmd.at += 40;
    pm4_uconfig1(&cmd, 0x242, 0x11); // VGT_PRIMITIVE_TYPE: rect list
    sceGnmDrawIndexAuto(cmd.at, 7, 3, 0);
    cmd.at += 7;

    gpu_draw_shaders(&cmd, programs, memory + VERTICES, 3);
    pm4_uconfig1(&cmd, 0x242, 4); // VGT_PRIMITIVE_TYPE: triangle list
    sceGnmDrawIndexAuto(cmd.at, 7, 3, 0);
    cmd.at += 7;

    pm4_eop_write_interrupt(&cmd, (unsigned long)(memory + FENCE), FENCE_VALUE);
    return (unsigned)(cmd.at - dcb);
}

// A command buffer that is only the prepare-flip block: flip, then an end-of-pipe write of
// `value` to the label with its interrupt.
static unsigned write_flip_block(unsigned* dcb, unsigned long label, unsigned value) {
    struct Pm4 cmd = {dcb};
    pm4_flip_block(&cmd, label, value);
    return (unsigned)(cmd.at - dcb);
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);

    unsigned* display = (unsigned*)(memory + DISPLAY);
    for (int i = 0; i < WIDTH * HEIGHT; ++i) {
        display[i] = PATTERN;
    }
    memcpy(memory + VERTICES, first_frame_vertices, sizeof(first_frame_vertices));
    volatile unsigned* fence = (volatile unsigned*)(memory + FENCE);
    *fence = 0;
    const struct DrawPrograms programs =
        gpu_draw_programs(memory + PROGRAMS, gcn_ps_colour, sizeof(gcn_ps_colour), 0);

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "first_frame") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    const int video_out = sceVideoOutOpen(0xFF, 0, 0, 0);
    expect(video_out > 0);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, WIDTH, HEIGHT, WIDTH);
    void* const buffers[1] = {display};
    expect(sceVideoOutRegisterBuffers(video_out, 0, buffers, 1, &attribute) >= 0);
    expect(sceVideoOutAddFlipEvent(queue, video_out, 0) == 0);

    unsigned* dcb = (unsigned*)(memory + COMMANDS);
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {write_frame(dcb, memory, &programs) * 4};
    expect(sizes[0] <= COMMAND_DWORDS * 4);
    expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
    expect(*fence == FENCE_VALUE);
    expect(sceGnmSubmitDone() == 0);
    expect(sceVideoOutSubmitFlip(video_out, 0, 1, 1) == 0);
    expect(wait_event(queue, FILTER_VIDEO_OUT, EVENT_FLIP, 5));

    const int pixels = check_pixels(display);

    // The presenter's frames reach the window's size only after the first presentations.
    unsigned* flip = (unsigned*)(memory + FLIP_COMMANDS);
    const unsigned long label = (unsigned long)(memory + LABEL);
    volatile unsigned* flipped = (volatile unsigned*)(memory + LABEL);
    *flipped = ~0u;
    for (unsigned frame = 0; frame < 240; ++frame) {
        void* flip_dcbs[1] = {flip};
        unsigned flip_sizes[1] = {write_flip_block(flip, label, frame) * 4};
        expect(sceGnmSubmitAndFlipCommandBuffers(1, flip_dcbs, flip_sizes, 0, 0,
                                                 (unsigned)video_out, 0, 1, 2 + frame) == 0);
        expect(sceGnmSubmitDone() == 0);
        // The block is written again only once the GPU has passed its end: an end-of-pipe event
        // may be an earlier frame's, so the label written at the block's end decides.
        for (unsigned waited = 0; *flipped != frame && waited < 20; ++waited) {
            wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 1);
        }
        expect(*flipped == frame);
        usleep(16000);
    }
    exit(pixels);
}
