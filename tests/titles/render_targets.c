#include "gpu_title.h"
#include "render_targets_scene.h"

// Draws the frames of one variant of render_targets_scene.h (VELMORA_TITLE_ARG names it) into a
// linear 1280 x 720 display buffer, a frame at a time: the CPU's writes, the command buffer, the
// end-of-pipe fence and the flip, then the display buffer in its own memory against the frame
// the plain Vulkan program drew (/app0/<variant>.raw, all frames one after the other). Then
// prints "render_targets: frames N" and goes on presenting the last frame for four seconds.
// Exits with 0 when every frame matched, else 100 + the first frame that did not (after a line
// naming its first differing pixel); smaller numbers are failed calls.

int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* buffer, unsigned long size);
long sceKernelLseek(int fd, long offset, int whence);
int sceKernelClose(int fd);
int sceKernelWrite(int fd, const void* data, unsigned long size);

#define FENCE_VALUE 0x600DF00Du
#define CB_FAST_CLEAR (1u << 13)
#define CB_MODE_NORMAL 1u
#define CB_MODE_ELIMINATE_FAST_CLEAR 2u
#define CB_MODE_RESOLVE 3u

// Layout of the title's direct memory.
#define COMMANDS 0x0
#define COMMAND_BYTES 0x8000
#define PROGRAMS 0x10000
#define VERTICES 0x20000
#define FENCE 0x30000
#define CMASK 0x40000
#define CMASK_BYTES (RT_WIDTH * RT_HEIGHT / 64 / 2)
#define DISPLAY 0x100000
#define EXPECTED 0x500000
#define MULTISAMPLED 0x1000000
#define MEMORY_SIZE 0x2000000

static struct DrawPrograms programs;
static float* vertex_at;

static void put(const char* text, unsigned long length) {
    sceKernelWrite(1, text, length);
}

static char* put_hex(char* at, unsigned value) {
    for (int shift = 28; shift >= 0; shift -= 4) {
        *at++ = "0123456789abcdef"[(value >> shift) & 0xF];
    }
    return at;
}

static void colour_control(struct Pm4* cmd, unsigned mode) {
    pm4_context1(cmd, 0x202, mode << 4 | 0xCCu << 16); // CB_COLOR_CONTROL, copy
}

// Draws the shape with the vertex colours.
static void draw_shape(struct Pm4* cmd, const struct RtShape* shape) {
    const unsigned count = rt_shape_vertices(shape, vertex_at);
    gpu_draw_shaders(cmd, &programs, vertex_at, count);
    vertex_at += count * 8;
    pm4_uconfig1(cmd, 0x242, 4); // VGT_PRIMITIVE_TYPE: triangle list
    sceGnmDrawIndexAuto(cmd->at, 7, count, 0);
    cmd->at += 7;
}

static void draw_whole(struct Pm4* cmd, unsigned rgba) {
    const struct RtShape whole = {0, 0, RT_WIDTH, RT_HEIGHT, rgba, 0};
    draw_shape(cmd, &whole);
}

// DMA_DATA: `bytes` of the 32-bit value into memory.
static void fill(struct Pm4* cmd, const void* address, unsigned value, unsigned bytes) {
    *cmd->at++ = pm4_header(0x50, 6, 0);
    *cmd->at++ = 2u << 29; // source: the data word; destination: memory
    *cmd->at++ = value;
    *cmd->at++ = 0;
    *cmd->at++ = (unsigned)(unsigned long)address;
    *cmd->at++ = (unsigned)((unsigned long)address >> 32);
    *cmd->at++ = bytes;
}

// Fast clear on target 0 with its CMASK and the clear colour.
static void fast_clear_target(struct Pm4* cmd, const unsigned char* memory) {
    const unsigned info = 0xAu << 2 | SWAP_ALT << 11 | CB_FAST_CLEAR;
    pm4_context1(cmd, 0x31C, info); // CB_COLOR0_INFO
    pm4_context1(cmd, 0x31F, (unsigned)((unsigned long)(memory + CMASK) >> 8));
    const unsigned words[2] = {RT_CLEAR_COLOUR, 0}; // red and blue alike: either byte order
    pm4_context(cmd, 0x323, words, 2); // CB_COLOR0_CLEAR_WORD0, 1
}

// The 4x target at MULTISAMPLED as colour target 0, the display buffer as target 1.
static void resolve_targets(struct Pm4* cmd, const unsigned char* memory) {
    gpu_color_target(cmd, memory + MULTISAMPLED, RT_WIDTH, RT_HEIGHT, SWAP_ALT);
    pm4_context1(cmd, 0x31D, 8 | 2u << 12 | 2u << 15); // CB_COLOR0_ATTRIB: 4 samples, fragments
    pm4_context1(cmd, 0x2F8, 2);                      // PA_SC_AA_CONFIG: 4 samples
    const unsigned display = (unsigned)((unsigned long)(memory + DISPLAY) >> 8);
    const unsigned target[6] = {display, RT_WIDTH / 8 - 1, RT_WIDTH * RT_HEIGHT / 64 - 1, 0,
                                0xAu << 2 | SWAP_ALT << 11, 8};
    pm4_context(cmd, 0x318 + 15, target, 6); // CB_COLOR1_BASE .. ATTRIB
    pm4_extent_hint(cmd, RT_WIDTH, RT_HEIGHT);
}

// The prepare-flip block: flip, then an end-of-pipe write of the frame's label.
static void flip_block(struct Pm4* cmd, unsigned char* memory) {
    pm4_flip_block(cmd, (unsigned long)(memory + FENCE), FENCE_VALUE);
}

static void eliminate_fast_clear(struct Pm4* cmd) {
    colour_control(cmd, CB_MODE_ELIMINATE_FAST_CLEAR);
    draw_whole(cmd, 0);
    colour_control(cmd, CB_MODE_NORMAL);
}

static unsigned write_frame(unsigned* dcb, unsigned char* memory, unsigned variant,
                            unsigned frame, const struct RtFrame* f) {
    struct Pm4 cmd = {dcb};
    vertex_at = (float*)(memory + VERTICES);
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    if (variant == RT_resolve) {
        resolve_targets(&cmd, memory);
    } else {
        gpu_color_target(&cmd, memory + DISPLAY, RT_WIDTH, RT_HEIGHT, SWAP_ALT);
    }
    const int fast_clear = variant == RT_fast_clear || variant == RT_fast_clear_eliminate ||
                           variant == RT_cmask_fill_ones || variant == RT_cmask_cpu_ones;
    if (fast_clear) {
        fast_clear_target(&cmd, memory);
    }
    if (f->blend) {
        pm4_context1(&cmd, 0x1E0, 4 | 5u << 8 | 1u << 30); // src alpha, one minus src alpha
    }
    if (!f->pattern) {
        draw_whole(&cmd, RT_BACKGROUND);
    }
    if (variant == RT_fast_clear || variant == RT_fast_clear_eliminate) {
        fill(&cmd, memory + CMASK, 0, CMASK_BYTES);
    } else if (variant == RT_cmask_fill_ones) {
        fill(&cmd, memory + CMASK, ~0u, CMASK_BYTES);
    }
    // The eliminate draw after the shapes; in frame 1 of fast_clear_eliminate right after the
    // fill, before them.
    const int eliminate = fast_clear && variant != RT_fast_clear;
    const int eliminate_first = variant == RT_fast_clear_eliminate && frame == 1;
    if (eliminate_first) {
        eliminate_fast_clear(&cmd);
    }
    for (unsigned i = 0; i < f->count; ++i) {
        draw_shape(&cmd, &f->shapes[i]);
    }
    if (eliminate && !eliminate_first) {
        eliminate_fast_clear(&cmd);
    }
    if (variant == RT_resolve) {
        colour_control(&cmd, CB_MODE_RESOLVE);
        draw_whole(&cmd, 0);
        colour_control(&cmd, CB_MODE_NORMAL);
    }
    flip_block(&cmd, memory);
    return (unsigned)(cmd.at - dcb);
}

// Waits up to 20 seconds for the frame's label and its flip.
static int wait_frame(long queue, volatile unsigned* label) {
    int flipped = 0;
    for (unsigned waited = 0; waited < 200 && (!flipped || *label != FENCE_VALUE); ++waited) {
        struct Event events[4];
        int count = 0;
        unsigned timeout = 100000;
        if (sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == 0) {
            for (int i = 0; i < count; ++i) {
                flipped |= events[i].filter == FILTER_VIDEO_OUT && events[i].ident == EVENT_FLIP;
            }
        }
    }
    return flipped && *label == FENCE_VALUE;
}

// Reads frame `frame` of the expected frames into `out`.
static int read_expected(int fd, unsigned frame, unsigned char* out) {
    if (sceKernelLseek(fd, (long)frame * RT_FRAME_BYTES, 0) != (long)frame * RT_FRAME_BYTES) {
        return 0;
    }
    unsigned long done = 0;
    while (done < RT_FRAME_BYTES) {
        const long n = sceKernelRead(fd, out + done, RT_FRAME_BYTES - done);
        if (n <= 0) {
            return 0;
        }
        done += (unsigned long)n;
    }
    return 1;
}

// Whether the display buffer holds the expected frame; else prints the first difference.
static int frame_matches(const unsigned* display, const unsigned* expected, unsigned frame) {
    unsigned differ = 0;
    unsigned first = 0;
    for (unsigned i = 0; i < RT_WIDTH * RT_HEIGHT; ++i) {
        if (display[i] != expected[i]) {
            first = differ == 0 ? i : first;
            ++differ;
        }
    }
    if (differ == 0) {
        return 1;
    }
    static char line[160];
    char* at = line;
    memcpy(at, "render_targets: frame ", 22);
    at = put_unsigned(at + 22, frame);
    memcpy(at, ": ", 2);
    at = put_unsigned(at + 2, differ);
    memcpy(at, " pixels differ, first (", 23);
    at = put_unsigned(at + 23, first % RT_WIDTH);
    *at++ = ',';
    at = put_unsigned(at, first / RT_WIDTH);
    memcpy(at, ") ", 2);
    at = put_hex(at + 2, display[first]);
    memcpy(at, " for ", 5);
    at = put_hex(at + 5, expected[first]);
    *at++ = '\n';
    put(line, (unsigned long)(at - line));
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)exit_callback;
    expect(params != 0 && params->argc >= 2 && params->argv[1] != 0);
    unsigned variant = RT_VARIANT_COUNT;
    for (unsigned i = 0; i < RT_VARIANT_COUNT; ++i) {
        const unsigned long length = strlen(rt_variants[i]);
        if (strlen(params->argv[1]) == length &&
            memcmp(params->argv[1], rt_variants[i], length) == 0) {
            variant = i;
        }
    }
    expect(variant != RT_VARIANT_COUNT);

    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    static char path[96];
    memcpy(path, "/app0/", 6);
    const unsigned long name_length = strlen(rt_variants[variant]);
    memcpy(path + 6, rt_variants[variant], name_length);
    memcpy(path + 6 + name_length, ".raw", 5);
    const int fd = sceKernelOpen(path, 0, 0);
    expect(fd >= 3);

    programs = gpu_draw_programs(memory + PROGRAMS, gcn_ps_colour, sizeof(gcn_ps_colour), 0);
    unsigned* display = (unsigned*)(memory + DISPLAY);
    unsigned* cmask = (unsigned*)(memory + CMASK);
    volatile unsigned* fence = (volatile unsigned*)(memory + FENCE);

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "render_targets") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    const int video_out = sceVideoOutOpen(0xFF, 0, 0, 0);
    expect(video_out > 0);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, RT_WIDTH, RT_HEIGHT, RT_WIDTH);
    void* const buffers[1] = {display};
    expect(sceVideoOutRegisterBuffers(video_out, 0, buffers, 1, &attribute) >= 0);
    expect(sceVideoOutAddFlipEvent(queue, video_out, 0) == 0);

    for (unsigned frame = 0; frame < rt_frames[variant]; ++frame) {
        const struct RtFrame f = rt_frame(variant, frame);
        expect(read_expected(fd, frame, memory + EXPECTED));
        // The CPU's writes come after the previous frame's fence and flip.
        if (f.pattern) {
            for (unsigned y = 0; y < RT_HEIGHT; ++y) {
                for (unsigned x = 0; x < RT_WIDTH; ++x) {
                    display[y * RT_WIDTH + x] = rt_pattern(x, y);
                }
            }
        }
        // fast_clear starts with every tile cleared (its first binding clears), the others with
        // none.
        for (unsigned i = 0; i < CMASK_BYTES / 4; ++i) {
            cmask[i] = variant == RT_fast_clear ? 0 : ~0u;
        }
        *fence = 0;
        unsigned* dcb = (unsigned*)(memory + COMMANDS);
        void* dcbs[1] = {dcb};
        unsigned sizes[1] = {write_frame(dcb, memory, variant, frame, &f) * 4};
        expect(sizes[0] <= COMMAND_BYTES);
        expect(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)video_out, 0, 1,
                                                 frame) == 0);
        expect(sceGnmSubmitDone() == 0);
        expect(wait_frame(queue, fence));
        if (!frame_matches(display, (const unsigned*)(memory + EXPECTED), frame)) {
            exit(100 + (int)frame);
        }
    }
    sceKernelClose(fd);

    static char line[48];
    char* at = line;
    memcpy(at, "render_targets: frames ", 23);
    at = put_unsigned(at + 23, rt_frames[variant]);
    *at++ = '\n';
    put(line, (unsigned long)(at - line));
    unsigned* dcb = (unsigned*)(memory + COMMANDS);
    for (unsigned held = 0; held < 240; ++held) {
        struct Pm4 cmd = {dcb};
        flip_block(&cmd, memory);
        *fence = 0;
        void* dcbs[1] = {dcb};
        unsigned sizes[1] = {(unsigned)(cmd.at - dcb) * 4};
        expect(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)video_out, 0, 1,
                                                 rt_frames[variant] + held) == 0);
        expect(sceGnmSubmitDone() == 0);
        expect(wait_frame(queue, fence));
        usleep(16000);
    }
    exit(0);
}
