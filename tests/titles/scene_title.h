#pragma once

// What the scene titles share: their argument, the display and depth targets, the video out port
// and the prepare-flip block. The geometry and tessellation titles share the rest too: the memory
// layout around their scene, the clear drawn with a plain vertex shader, and the loop that submits
// and flips a frame at a time with two frames in flight.
//
// The argument (VELMORA_TITLE_ARG) is "frames" or "frames:seconds"; the seconds keep the last
// frame on screen before the exit. The geometry and tessellation titles take a variant after
// them, "frames:seconds:name". Once the last frame is on screen a title prints
// "<name>: frames N", then exits with 0, or with the number of the first check that failed.

#include "gpu_title.h"

#define SCENE_WIDTH 1280
#define SCENE_HEIGHT 720
#define SCENE_DEFAULT_FRAMES 8
#define SCENE_MAX_FRAMES 1000

// Layout of a title's direct memory; a scene's own data goes from SCENE_DATA to SCENE_DEPTH.
#define SCENE_COMMANDS 0x0 // two command buffers, one for each frame in flight
#define SCENE_COMMAND_BYTES 0x10000
#define SCENE_PROGRAMS 0x20000
#define SCENE_CLEAR_VERTICES 0x30000
#define SCENE_CONSTANTS 0x31000 // a ring of two frames
#define SCENE_CONSTANT_FRAME_BYTES 0x100
#define SCENE_LABEL 0x32000
#define SCENE_DATA 0x40000
#define SCENE_DEPTH 0x400000
#define SCENE_DISPLAY0 0x800000
#define SCENE_DISPLAY_BYTES 0x400000
#define SCENE_MEMORY_SIZE 0x1000000

#define SCENE_TILE_DISPLAY_2D_THIN 10
#define SCENE_TILE_DEPTH_2D_THIN_64 0

int sceKernelWrite(int fd, const void* data, unsigned long size);
unsigned long sceKernelGetProcessTime(void);
int sceKernelUsleep(unsigned microseconds);
int sceGnmInsertWaitFlipDone(unsigned* cmd, unsigned size, int video_out, unsigned buffer);

struct SceneTitle {
    unsigned char* memory;
    int video_out;
    const unsigned char* fetch;    // fetch_position_param
    const unsigned char* clear_vs; // vs_position_param
    const unsigned char* ps;       // ps_colour
    unsigned char* programs_end;   // where the scene's own programs go
    unsigned flips;                // frames flipped so far
};

// "frames" or "frames:seconds", then, where `variant` is not 0, ":name" of a variant of the
// title ("" without one); `default_frames` without an argument, up to `max_frames`.
static inline void scene_read_variant(const struct EntryParams* params, unsigned* frames,
                                      unsigned* hold, unsigned default_frames,
                                      unsigned max_frames, const char** variant) {
    *frames = default_frames;
    *hold = 0;
    if (variant != 0) {
        *variant = "";
    }
    if (params == 0 || params->argc < 2 || params->argv[1] == 0) {
        return;
    }
    const char* at = params->argv[1];
    unsigned value = 0;
    while (*at >= '0' && *at <= '9') {
        value = value * 10 + (unsigned)(*at++ - '0');
    }
    *frames = value;
    if (*at == ':') {
        ++at;
        value = 0;
        while (*at >= '0' && *at <= '9') {
            value = value * 10 + (unsigned)(*at++ - '0');
        }
        *hold = value;
    }
    if (variant != 0 && *at == ':') {
        *variant = ++at;
        while (*at != 0) {
            ++at;
        }
    }
    expect(*at == 0 && *frames > 0 && *frames <= max_frames && *hold <= 60);
}

static inline void scene_read_argument(const struct EntryParams* params, unsigned* frames,
                                       unsigned* hold, unsigned default_frames,
                                       unsigned max_frames) {
    scene_read_variant(params, frames, hold, default_frames, max_frames, 0);
}

static inline void scene_argument(const struct EntryParams* params, unsigned* frames,
                                  unsigned* hold) {
    scene_read_argument(params, frames, hold, SCENE_DEFAULT_FRAMES, SCENE_MAX_FRAMES);
}

// The variant named in "frames:seconds:name", its index in `names` (the first name, "", is the
// title without a variant); an unknown name is a failed check.
static inline unsigned scene_variant_argument(const struct EntryParams* params, unsigned* frames,
                                              unsigned* hold, const char* const* names,
                                              unsigned count) {
    const char* variant = "";
    scene_read_variant(params, frames, hold, SCENE_DEFAULT_FRAMES, SCENE_MAX_FRAMES, &variant);
    for (unsigned i = 0; i < count; ++i) {
        unsigned k = 0;
        while (names[i][k] != 0 && names[i][k] == variant[k]) {
            ++k;
        }
        if (names[i][k] == variant[k]) {
            return i;
        }
    }
    expect(0);
    return 0;
}

// Program address and resources for the shader writers: `vgprs` (a multiple of 4), 24 SGPRs,
// `user_sgprs`.
static inline void scene_shader_record(unsigned* record, const void* code, unsigned vgprs,
                                       unsigned user_sgprs) {
    record[0] = (unsigned)((unsigned long)code >> 8);
    record[1] = (unsigned)((unsigned long)code >> 40);
    record[2] = (vgprs / 4 - 1) | 2u << 6 | 1u << 21; // DX10 clamp
    record[3] = user_sgprs << 1;
}

// Colour target 0 on display buffer `buffer` and the depth target, in a title's `memory`.
static inline void scene_surfaces(struct Pm4* cmd, unsigned char* memory, unsigned buffer) {
    const unsigned long display =
        (unsigned long)(memory + SCENE_DISPLAY0 + buffer * SCENE_DISPLAY_BYTES);
    const unsigned target[11] = {
        (unsigned)(display >> 8),
        SCENE_WIDTH / 8 - 1,
        SCENE_WIDTH * SCENE_HEIGHT / 64 - 1,
        0,
        0xAu << 2 | 0u << 8 | SWAP_ALT << 11, // 8_8_8_8, UNORM, B G R A
        SCENE_TILE_DISPLAY_2D_THIN,
        0, 0, 0, 0, 0,
    };
    pm4_context(cmd, 0x318, target, 11);
    pm4_extent_hint(cmd, SCENE_WIDTH, SCENE_HEIGHT);
    const unsigned long depth = (unsigned long)(memory + SCENE_DEPTH);
    const unsigned depth_target[8] = {
        3u | SCENE_TILE_DEPTH_2D_THIN_64 << 20, // DB_Z_INFO: 32-bit float
        0,                                      // DB_STENCIL_INFO: none
        (unsigned)(depth >> 8),
        0,
        (unsigned)(depth >> 8),
        0,
        (SCENE_WIDTH / 8 - 1) | (SCENE_HEIGHT / 8 - 1) << 11,
        SCENE_WIDTH * SCENE_HEIGHT / 64 - 1,
    };
    // The depth target's sequence as the driver writes it: its block, four registers, the hint.
    pm4_context(cmd, 0x010, depth_target, 8);
    pm4_context1(cmd, 0x002, 0); // DB_DEPTH_VIEW
    pm4_context1(cmd, 0x005, 0); // DB_HTILE_DATA_BASE
    pm4_context1(cmd, 0x2AF, 0); // DB_HTILE_SURFACE
    pm4_context1(cmd, 0x00F, 0); // DB_DEPTH_INFO
    pm4_extent_hint(cmd, SCENE_WIDTH, SCENE_HEIGHT);
    pm4_context1(cmd, 0x000, 0);                     // DB_RENDER_CONTROL
    pm4_context1(cmd, 0x202, 1u << 4 | 0xCCu << 16); // CB_COLOR_CONTROL: normal, copy
}

// The viewport (0..2048 pixels onto clip space, depth as it is) and the scissors.
static inline void scene_view(struct Pm4* cmd) {
    const unsigned viewport[6] = {
        pm4_float(1024.0f), pm4_float(1024.0f), pm4_float(1024.0f),
        pm4_float(1024.0f), pm4_float(1.0f),    pm4_float(0.0f),
    };
    pm4_context(cmd, 0x10F, viewport, 6);
    pm4_context1(cmd, 0x206, 0x43F);    // PA_CL_VTE_CNTL
    pm4_context1(cmd, 0x204, 1u << 19); // PA_CL_CLIP_CNTL: depth range 0..1
    const unsigned depth_range[2] = {pm4_float(0.0f), pm4_float(1.0f)};
    pm4_context(cmd, 0x0B4, depth_range, 2);
    const unsigned br = SCENE_WIDTH | SCENE_HEIGHT << 16;
    const unsigned screen[2] = {0, br};
    pm4_context(cmd, 0x00C, screen, 2);
    const unsigned window[3] = {0, 0x80000000u, br};
    pm4_context(cmd, 0x080, window, 3);
    const unsigned generic[2] = {0x80000000u, br};
    pm4_context(cmd, 0x090, generic, 2);
    const unsigned vport[2] = {0x80000000u, br};
    pm4_context(cmd, 0x094, vport, 2);
    pm4_context1(cmd, 0x205, 0); // PA_SU_SC_MODE_CNTL: no culling
}

// Colour target 0 on display buffer `buffer`, the depth target, viewport and scissors.
static inline void scene_targets(struct Pm4* cmd, const struct SceneTitle* s, unsigned buffer) {
    scene_surfaces(cmd, s->memory, buffer);
    pm4_context1(cmd, 0x08E, 0xF); // CB_TARGET_MASK
    pm4_context1(cmd, 0x1E0, 0);   // CB_BLEND0_CONTROL: no blending
    scene_view(cmd);
}

// The vertex shader that ends a chain of stages: `vgprs`, 4 user SGPRs, one parameter and
// position 0 with four components.
static inline void scene_last_vs(struct Pm4* cmd, const void* program, unsigned vgprs) {
    unsigned record[7];
    scene_shader_record(record, program, vgprs, 4);
    record[4] = 0;
    record[5] = 4;
    record[6] = 0;
    sceGnmSetVsShader(cmd->at, 29, record, 0);
    cmd->at += 29;
}

// The V# of frame `frame`'s slot in the ring of constants.
static inline void scene_constants_sharp(unsigned* sharp, const struct SceneTitle* s,
                                         unsigned frame) {
    gpu_buffer_sharp(sharp, s->memory + SCENE_CONSTANTS + (frame & 1) * SCENE_CONSTANT_FRAME_BYTES,
                     16);
}

// The clear: vs_position_param over the two full-frame triangles at SCENE_CLEAR_VERTICES, depth
// always written.
static inline void scene_clear(struct Pm4* cmd, const struct SceneTitle* s) {
    pm4_context1(cmd, 0x2D5, 0);               // VGT_SHADER_STAGES_EN: vertex and pixel
    pm4_context1(cmd, 0x200, 2 | 4 | 7u << 4); // DB_DEPTH_CONTROL: always, write
    pm4_uconfig1(cmd, 0x242, 4);               // VGT_PRIMITIVE_TYPE: triangle list
    const struct DrawPrograms programs = {s->clear_vs, s->fetch, s->ps, 0};
    gpu_draw_shaders(cmd, &programs, s->memory + SCENE_CLEAR_VERTICES, 6);
    sceGnmDrawIndexAuto(cmd->at, 7, 6, 0);
    cmd->at += 7;
}

// The start of frame `frame` into display buffer `buffer`: default state, the wait for the
// buffer's last flip, the targets and the clear.
static inline void scene_frame_start(struct Pm4* cmd, const struct SceneTitle* s,
                                     unsigned buffer) {
    cmd->at += sceGnmDrawInitDefaultHardwareState200(cmd->at, 256);
    sceGnmInsertWaitFlipDone(cmd->at, 7, s->video_out, buffer);
    cmd->at += 7;
    scene_targets(cmd, s, buffer);
    *cmd->at++ = pm4_header(0x2F, 1, 0); // NUM_INSTANCES
    *cmd->at++ = 1;
    scene_clear(cmd, s);
}

// The prepare-flip block: flip, then an end-of-pipe write of `frame + 1` to the label at
// `label_at` with its interrupt.
static inline void scene_flip_block(struct Pm4* cmd, const void* label_at, unsigned frame) {
    pm4_flip_block(cmd, (unsigned long)label_at, frame + 1);
}

static inline void scene_frame_end(struct Pm4* cmd, const struct SceneTitle* s, unsigned frame) {
    scene_flip_block(cmd, s->memory + SCENE_LABEL, frame);
}

// Takes the queue's events for up to `microseconds`; a flip event carries its frame above bit 16.
static inline void scene_take_events(struct SceneTitle* s, long queue, unsigned microseconds) {
    struct Event events[8];
    int count = 0;
    unsigned timeout = microseconds;
    if (sceKernelWaitEqueue(queue, events, 8, &count, &timeout) != 0) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (events[i].filter == FILTER_VIDEO_OUT && events[i].ident == EVENT_FLIP) {
            const unsigned flipped = (unsigned)(events[i].data >> 16) + 1;
            s->flips = flipped > s->flips ? flipped : s->flips;
        }
    }
}

// Waits until the label reaches `value`, up to ten seconds.
static inline int scene_wait_label(struct SceneTitle* s, long queue, unsigned value) {
    volatile unsigned* label = (volatile unsigned*)(s->memory + SCENE_LABEL);
    const unsigned long start = sceKernelGetProcessTime();
    while (*label < value) {
        if (sceKernelGetProcessTime() - start > 10000000) {
            return 0;
        }
        scene_take_events(s, queue, 2000);
    }
    return 1;
}

// The event queue `name` with end-of-pipe and flip events; the video out port with the two
// display buffers in a title's `memory`. Returns the port.
static inline int scene_video_out(unsigned char* memory, long* queue, const char* name) {
    expect(sceKernelCreateEqueue(queue, name) == 0);
    expect(sceGnmAddEqEvent(*queue, EVENT_GFX_EOP, 0) == 0);
    const int video_out = sceVideoOutOpen(0xFF, 0, 0, 0);
    expect(video_out > 0);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 0, 0, SCENE_WIDTH, SCENE_HEIGHT,
                                  SCENE_WIDTH);
    void* const buffers[2] = {memory + SCENE_DISPLAY0,
                              memory + SCENE_DISPLAY0 + SCENE_DISPLAY_BYTES};
    expect(sceVideoOutRegisterBuffers(video_out, 0, buffers, 2, &attribute) >= 0);
    expect(sceVideoOutAddFlipEvent(*queue, video_out, 0) == 0);
    return video_out;
}

// The title's memory with the clear's vertices and the shared programs; the video out port with
// two display buffers.
static inline void scene_open(struct SceneTitle* s, long* queue, const char* name) {
    s->memory = gpu_memory(SCENE_MEMORY_SIZE);
    expect(s->memory != 0);
    s->flips = 0;
    *(volatile unsigned*)(s->memory + SCENE_LABEL) = 0;
    float* clear = (float*)(s->memory + SCENE_CLEAR_VERTICES);
    static const unsigned short quad[6] = {0, 1, 2, 2, 1, 3};
    for (unsigned i = 0; i < 6; ++i) {
        clear[i * 8 + 0] = (quad[i] & 1) ? 1.0f : -1.0f;
        clear[i * 8 + 1] = (quad[i] & 2) ? 1.0f : -1.0f;
        clear[i * 8 + 2] = 1.0f;
        clear[i * 8 + 3] = 1.0f;
    }
    unsigned char* at = s->memory + SCENE_PROGRAMS;
    s->fetch = gpu_program(&at, gcn_fetch_position_param, sizeof(gcn_fetch_position_param));
    s->clear_vs = gpu_program(&at, gcn_vs_position_param, sizeof(gcn_vs_position_param));
    s->ps = gpu_program(&at, gcn_ps_colour, sizeof(gcn_ps_colour));
    s->programs_end = at;
    s->video_out = scene_video_out(s->memory, queue, name);
}

// The clear colour, k/255 each.
static inline void scene_clear_colour(struct SceneTitle* s, unsigned r, unsigned g, unsigned b) {
    float* clear = (float*)(s->memory + SCENE_CLEAR_VERTICES);
    for (unsigned i = 0; i < 6; ++i) {
        clear[i * 8 + 4] = (float)r / 255.0f;
        clear[i * 8 + 5] = (float)g / 255.0f;
        clear[i * 8 + 6] = (float)b / 255.0f;
        clear[i * 8 + 7] = 1.0f;
    }
}

// The scene's `count` vertices of 8 floats each at SCENE_DATA, as `vertex` gives them.
static inline void scene_vertices(struct SceneTitle* s, unsigned count,
                                  void (*vertex)(unsigned i, float* out)) {
    float* vertices = (float*)(s->memory + SCENE_DATA);
    for (unsigned i = 0; i < count; ++i) {
        vertex(i, vertices + i * 8);
    }
}

// Submits and flips `frames` frames: for each, `constants` writes the frame's constants into
// its slot of the ring, and its command buffer is the frame's start, what `draw` writes, and
// its end. Then prints the line that tells the last frame is on screen and keeps it there for
// `hold` seconds.
static inline void scene_run(struct SceneTitle* s, long queue, const char* name, unsigned frames,
                             unsigned hold, void (*constants)(unsigned frame, float* slot),
                             void (*draw)(struct Pm4* cmd, const struct SceneTitle* s,
                                          unsigned frame)) {
    for (unsigned frame = 0; frame < frames; ++frame) {
        // The constants and the command buffer of two frames ago are free once it has ended.
        if (frame >= 2) {
            expect(scene_wait_label(s, queue, frame - 1));
        }
        constants(frame, (float*)(s->memory + SCENE_CONSTANTS +
                                  (frame & 1) * SCENE_CONSTANT_FRAME_BYTES));
        unsigned* dcb =
            (unsigned*)(s->memory + SCENE_COMMANDS + (frame & 1) * SCENE_COMMAND_BYTES);
        struct Pm4 cmd = {dcb};
        scene_frame_start(&cmd, s, frame & 1);
        draw(&cmd, s, frame);
        scene_frame_end(&cmd, s, frame);
        void* dcbs[1] = {dcb};
        unsigned sizes[1] = {(unsigned)(cmd.at - dcb) * 4};
        expect(sizes[0] <= SCENE_COMMAND_BYTES);
        expect(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)s->video_out,
                                                 frame & 1, 1, frame) == 0);
        expect(sceGnmSubmitDone() == 0);
        scene_take_events(s, queue, 0);
    }
    expect(scene_wait_label(s, queue, frames));
    for (unsigned waited = 0; s->flips < frames && waited < 500; ++waited) {
        scene_take_events(s, queue, 10000);
    }
    expect(s->flips == frames);

    static char line[96];
    char* at = line;
    const unsigned long length = strlen(name);
    memcpy(at, name, length);
    at += length;
    memcpy(at, ": frames ", 9);
    at = put_unsigned(at + 9, frames);
    *at++ = '\n';
    sceKernelWrite(1, line, (unsigned long)(at - line));
    sceKernelUsleep(hold * 1000000u);
}
