#include "gpu_title.h"
#include "scaled_output_scene.h"

// A frame drawn the way a game with a separate UI pass draws it: the scene in one flat colour
// into a linear 1920 x 1080 target, the UI over it with a vertex shader of its own, then a
// display pass that samples the target into the video-out buffer, flipped every frame. The UI
// is drawn for COMPOSED frames, then left out for GUEST frames; a line is printed once each
// part has settled, so that a test can look at the window. Exits with 0, or with the number of
// the first check that failed.

#define WIDTH SCALED_OUTPUT_WIDTH
#define HEIGHT SCALED_OUTPUT_HEIGHT
#define SETTLE 30
#define COMPOSED 600
#define GUEST 600

// Layout of the title's direct memory.
#define COMMANDS 0x0 // two, used in turn: a frame's buffer is read until the next one ends
#define COMMAND_BYTES 0x4000
#define PROGRAMS 0x10000
#define SCENE_VERTICES 0x20000
#define UI_VERTICES 0x21000
#define DISPLAY_VERTICES 0x22000
#define FENCE 0x30000
#define TARGET 0x100000
#define DISPLAY 0x900000
#define MEMORY_SIZE 0x1100000

int sceKernelWrite(int fd, const void* data, unsigned long size);

static void write_text(const char* text) {
    sceKernelWrite(1, text, strlen(text));
}

static void put_vertex(float* v, int x, int y, float a, float b, float c) {
    v[0] = (float)x / (WIDTH / 2) - 1.0f;
    v[1] = (float)y / (HEIGHT / 2) - 1.0f;
    v[2] = 0.0f;
    v[3] = 1.0f;
    v[4] = a;
    v[5] = b;
    v[6] = c;
    v[7] = 1.0f;
}

// A rect list's corners (top left, top right, bottom left) of a rectangle in guest pixels.
static void put_rect(float* v, int x0, int y0, int x1, int y1, int r, int g, int b) {
    const float fr = (float)r / 255.0f;
    const float fg = (float)g / 255.0f;
    const float fb = (float)b / 255.0f;
    put_vertex(v, x0, y0, fr, fg, fb);
    put_vertex(v + 8, x1, y0, fr, fg, fb);
    put_vertex(v + 16, x0, y1, fr, fg, fb);
}

static void fill_vertices(unsigned char* memory) {
    put_rect((float*)(memory + SCENE_VERTICES), 0, 0, WIDTH, HEIGHT, SCALED_OUTPUT_SCENE_R,
             SCALED_OUTPUT_SCENE_G, SCALED_OUTPUT_SCENE_B);
    for (int i = 0; i < SCALED_OUTPUT_RECTS; ++i) {
        const struct ScaledOutputRect* r = &scaled_output_rects[i];
        put_rect((float*)(memory + UI_VERTICES) + i * 24, r->x0, r->y0, r->x1, r->y1, r->r, r->g,
                 r->b);
    }
    // The display pass: texture coordinates in the parameter's x and y.
    float* d = (float*)(memory + DISPLAY_VERTICES);
    put_vertex(d, 0, 0, 0.0f, 0.0f, 0.0f);
    put_vertex(d + 8, WIDTH, 0, 1.0f, 0.0f, 0.0f);
    put_vertex(d + 16, 0, HEIGHT, 0.0f, 1.0f, 0.0f);
}

static void draw_rects(struct Pm4* cmd, const struct DrawPrograms* programs,
                       const void* vertices, unsigned count) {
    gpu_draw_shaders(cmd, programs, vertices, count);
    pm4_uconfig1(cmd, 0x242, 0x11); // VGT_PRIMITIVE_TYPE: rect list
    sceGnmDrawIndexAuto(cmd->at, 7, count, 0);
    cmd->at += 7;
}

struct Programs {
    struct DrawPrograms scene, ui, display;
};

// A frame's command buffer up to its prepare-flip block; returns its size in dwords.
static unsigned write_frame(unsigned* dcb, unsigned char* memory, const struct Programs* p,
                            int with_ui) {
    struct Pm4 cmd = {dcb};
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    gpu_color_target(&cmd, memory + TARGET, WIDTH, HEIGHT, SWAP_STD);
    draw_rects(&cmd, &p->scene, memory + SCENE_VERTICES, 3);
    if (with_ui) {
        draw_rects(&cmd, &p->ui, memory + UI_VERTICES, 3 * SCALED_OUTPUT_RECTS);
    }
    gpu_color_target(&cmd, memory + DISPLAY, WIDTH, HEIGHT, SWAP_ALT);
    unsigned pixel_data[12];
    gpu_texture_user_data(pixel_data, memory + TARGET, WIDTH, HEIGHT, 1);
    gpu_draw_shaders(&cmd, &p->display, memory + DISPLAY_VERTICES, 3);
    pm4_sh(&cmd, 0x00C, pixel_data, 12, 0); // SPI_SHADER_USER_DATA_PS_0
    pm4_uconfig1(&cmd, 0x242, 0x11);
    sceGnmDrawIndexAuto(cmd.at, 7, 3, 0);
    cmd.at += 7;
    return (unsigned)(cmd.at - dcb);
}

// The prepare-flip block that ends a frame's buffer: the flip, then an end-of-pipe write of
// `value` to the fence with its interrupt. The submission rewrites it.
static void write_flip_block(unsigned* block, const unsigned char* memory, unsigned value) {
    struct Pm4 cmd = {block};
    pm4_flip_block(&cmd, (unsigned long)(memory + FENCE), value);
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    fill_vertices(memory);

    unsigned char* at = memory + PROGRAMS;
    struct Programs programs;
    programs.scene.vs = gpu_program(&at, gcn_vs_position_param, sizeof(gcn_vs_position_param));
    programs.scene.fetch =
        gpu_program(&at, gcn_fetch_position_param, sizeof(gcn_fetch_position_param));
    programs.scene.ps = gpu_program(&at, gcn_ps_colour, sizeof(gcn_ps_colour));
    programs.scene.ps_user_sgprs = 0;
    programs.ui = programs.scene;
    programs.ui.vs = gpu_program(&at, gcn_vs_ui, sizeof(gcn_vs_ui));
    programs.display = programs.scene;
    programs.display.ps = gpu_program(&at, gcn_ps_texture, sizeof(gcn_ps_texture));
    programs.display.ps_user_sgprs = 12;

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "scaled_output") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    const int video_out = sceVideoOutOpen(0xFF, 0, 0, 0);
    expect(video_out > 0);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, WIDTH, HEIGHT, WIDTH);
    void* const buffers[1] = {memory + DISPLAY};
    expect(sceVideoOutRegisterBuffers(video_out, 0, buffers, 1, &attribute) >= 0);

    volatile unsigned* fence = (volatile unsigned*)(memory + FENCE);
    for (unsigned frame = 0; frame < COMPOSED + GUEST; ++frame) {
        const int with_ui = frame < COMPOSED;
        if (frame == SETTLE) {
            write_text("scaled_output: composed\n");
        } else if (frame == COMPOSED + SETTLE) {
            write_text("scaled_output: guest buffer\n");
        }
        unsigned* dcb = (unsigned*)(memory + COMMANDS + (frame & 1) * COMMAND_BYTES);
        const unsigned body = write_frame(dcb, memory, &programs, with_ui);
        expect((body + 64) * 4 <= COMMAND_BYTES);
        write_flip_block(dcb + body, memory, frame + 1);
        void* submit[1] = {dcb};
        unsigned size = (body + 64) * 4;
        expect(sceGnmSubmitAndFlipCommandBuffers(1, submit, &size, 0, 0,
                                                 (unsigned)video_out, 0, 1, frame) == 0);
        expect(sceGnmSubmitDone() == 0);
        expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
        expect(*fence == frame + 1);
    }
    exit(0);
}
