#include "scene_title.h"
#include "demo_scene.h"
#include "tests/demo_programs.h"

// A frame the way a game draws it, N times: two tiled 1280 x 720 display buffers flipped in turn
// through sceGnmSubmitAndFlipCommandBuffers, a tiled depth target, and per frame a compute
// dispatch that animates a table, a clear, a depth-only pre-pass of a few meshes, then 500
// indexed, textured, depth-tested draws (opaque, then alpha-blended) whose constants the CPU
// writes into a ring in direct memory, read through a V#. A second thread plays a tone through
// an audio port; the pad is read every frame.
//
// Its argument (VELMORA_TITLE_ARG) is "frames" or "frames:seconds", 600 frames by default; the
// seconds keep the last frame on screen before the exit. Prints the interval between flip
// events and the process time of the first flip in microseconds, then exits with 0, or with
// the number of the first check that failed.

#define DEFAULT_FRAMES 600
#define MAX_FRAMES 100000
#define MAX_TIMES 4096

_Static_assert(DEMO_WIDTH == SCENE_WIDTH && DEMO_HEIGHT == SCENE_HEIGHT,
               "the demo frame fills the scene titles' display buffers");

// Layout of the title's direct memory; the depth target and display buffers stand where every
// scene title has them.
#define COMMANDS 0x0 // two command buffers, one for each frame in flight
#define COMMAND_BYTES 0x40000
#define PROGRAMS 0x80000
#define MESH_VERTICES 0x90000 // 0x1000 a mesh
#define MESH_INDICES 0x98000
#define ANIMATION 0xA0000
#define CONSTANTS 0xB0000 // a ring of two frames
#define CONSTANT_FRAME_BYTES 0x4000
#define LABEL 0xC0000
#define TEXTURES 0x100000 // 0x40000 a texture

int sceGnmDrawIndex(unsigned* cmd, unsigned size, unsigned count, unsigned long indices,
                    unsigned flags, unsigned type) IMPORT_sceGnmDrawIndex;

typedef void* GuestThreadHandle;
int scePthreadCreate(GuestThreadHandle* thread, const void* attributes, void* (*entry)(void*),
                     void* argument, const char* name);
int scePthreadJoin(GuestThreadHandle thread, void** value);

int sceAudioOutInit(void);
int sceAudioOutOpen(int user, int type, int index, unsigned frames, unsigned rate, unsigned param);
int sceAudioOutOutput(int handle, const void* buffer);
int sceAudioOutClose(int handle);

struct PadData {
    unsigned buttons;
    unsigned char sticks[6];
    unsigned char reserved0[42];
    unsigned char touch_count;
    unsigned char reserved1[23];
    unsigned char connected;
    unsigned char reserved2[3];
    unsigned long timestamp;
    unsigned char reserved3[32];
};
int scePadInit(void);
int scePadOpen(int user, int type, int index, const void* parameters);
int scePadReadState(int handle, struct PadData* data);
int scePadClose(int handle);

// The tone thread: 256-sample stereo buffers until the game asks it to stop.
#define AUDIO_FRAMES 256
static volatile int audio_stop;
static volatile int audio_failed;

static void* play_tone(void* argument) {
    (void)argument;
    static short buffer[AUDIO_FRAMES * 2];
    const int port = sceAudioOutOpen(0, 0, 0, AUDIO_FRAMES, 48000, 1);
    if (port < 0) {
        audio_failed = 1;
        return 0;
    }
    unsigned phase = 0;
    while (!audio_stop) {
        for (unsigned i = 0; i < AUDIO_FRAMES; ++i, ++phase) {
            const int p = (int)(phase % 200u);
            const short v = (short)(p < 100 ? p * 160 - 8000 : 8000 - (p - 100) * 160);
            buffer[2 * i] = buffer[2 * i + 1] = v;
        }
        if (sceAudioOutOutput(port, buffer) < 0) {
            audio_failed = 1;
            break;
        }
    }
    sceAudioOutClose(port);
    return 0;
}

static void write_text(const char* text) {
    sceKernelWrite(1, text, strlen(text));
}

// A vertex V# of 16-byte records, x, y, z, w floats.
static void vertex_sharp(unsigned* sharp, const void* base, unsigned count) {
    sharp[0] = (unsigned)(unsigned long)base;
    sharp[1] = ((unsigned)((unsigned long)base >> 32) & 0xFFFF) | 16u << 16;
    sharp[2] = count;
    sharp[3] = 0xFAC | 7u << 12 | 14u << 15;
}

struct Scene {
    unsigned char* memory;
    const unsigned char* vs;
    const unsigned char* fetch;
    const unsigned char* ps;
    const unsigned char* cs;
    int video_out;
};

static unsigned char* texture_at(const struct Scene* s, unsigned texture) {
    return s->memory + TEXTURES + texture * 0x40000;
}

// Colour target 0 on display buffer `buffer`, the depth target, viewport and scissors; the
// pipelines set the target mask and blending.
static void write_targets(struct Pm4* cmd, const struct Scene* s, unsigned buffer) {
    scene_surfaces(cmd, s->memory, buffer);
    scene_view(cmd);
}

enum Pipeline { CLEAR, PREPASS, OPAQUE, BLENDED };

static void write_pipeline(struct Pm4* cmd, enum Pipeline pipeline) {
    static const unsigned depth_control[4] = {
        2 | 4 | 7u << 4, // test always, write
        2 | 4 | 3u << 4, // less or equal, write
        2 | 4 | 3u << 4,
        2 | 3u << 4, // less or equal, no write
    };
    pm4_context1(cmd, 0x08E, pipeline == PREPASS ? 0 : 0xF); // CB_TARGET_MASK
    // CB_BLEND0_CONTROL: source alpha, one minus source alpha, for colour and alpha.
    pm4_context1(cmd, 0x1E0, pipeline == BLENDED ? 4u | 5u << 8 | 1u << 30 : 0);
    pm4_context1(cmd, 0x200, depth_control[pipeline]);
}

// One indexed draw: its constants' V# at `constants`, the mesh and the texture.
static void write_draw(struct Pm4* cmd, const struct Scene* s, const void* constants,
                       unsigned mesh, unsigned texture) {
    unsigned vs_data[16];
    vs_data[0] = (unsigned)(unsigned long)s->fetch;
    vs_data[1] = (unsigned)((unsigned long)s->fetch >> 32);
    vs_data[2] = 0;
    vs_data[3] = 0;
    vertex_sharp(vs_data + 4, s->memory + MESH_VERTICES + mesh * 0x1000,
                 mesh == DEMO_CLEAR_MESH ? 4 : DEMO_VERTICES);
    gpu_buffer_sharp(vs_data + 8, constants, 16);
    vs_data[12] = (unsigned)(unsigned long)(s->memory + ANIMATION);
    vs_data[13] = ((unsigned)((unsigned long)(s->memory + ANIMATION) >> 32) & 0xFFFF) | 16u << 16;
    vs_data[14] = DEMO_ANIMATION_SLOTS + 1;
    vs_data[15] = 0x27FAC;
    pm4_sh(cmd, 0x04C, vs_data, 16, 0); // SPI_SHADER_USER_DATA_VS_0
    unsigned ps_data[12];
    gpu_texture_user_data(ps_data, texture_at(s, texture), demo_texture_size(texture),
                          demo_texture_size(texture), 0);
    pm4_sh(cmd, 0x00C, ps_data, 12, 0); // SPI_SHADER_USER_DATA_PS_0
    const unsigned count = mesh == DEMO_CLEAR_MESH ? DEMO_CLEAR_INDICES : DEMO_INDICES;
    sceGnmDrawIndex(cmd->at, 10, count,
                    (unsigned long)(s->memory + MESH_INDICES + mesh * 0x1000), 0, 0);
    cmd->at += 10;
}

// The command buffer of frame `frame` into display buffer `buffer`, ending with the prepare-flip
// block that writes `frame + 1` to the label. Returns its size in dwords.
static unsigned write_frame(unsigned* dcb, const struct Scene* s, unsigned frame,
                            unsigned buffer) {
    struct Pm4 cmd = {dcb};
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    sceGnmInsertWaitFlipDone(cmd.at, 7, s->video_out, buffer);
    cmd.at += 7;

    unsigned cs_record[7];
    gpu_cs_record(cs_record, s->cs, 5);
    sceGnmSetCsShader(cmd.at, 25, cs_record);
    cmd.at += 25;
    unsigned cs_data[5];
    gpu_buffer_sharp(cs_data, s->memory + ANIMATION, DEMO_ANIMATION_SLOTS * 16);
    cs_data[4] = frame;
    pm4_sh(&cmd, 0x240, cs_data, 5, 1); // COMPUTE_USER_DATA_0
    sceGnmDispatchDirect(cmd.at, 9, 1, 1, 1, 0);
    cmd.at += 9;
    *cmd.at++ = pm4_header(0x46, 1, 0); // EVENT_WRITE: CS_PARTIAL_FLUSH
    *cmd.at++ = 0x07 | 4u << 8;

    write_targets(&cmd, s, buffer);
    unsigned vs_record[7];
    unsigned ps_record[12];
    gpu_vs_record(vs_record, s->vs, 16);
    gpu_ps_record(ps_record, s->ps, 12);
    sceGnmSetVsShader(cmd.at, 29, vs_record, 0);
    cmd.at += 29;
    sceGnmSetPsShader(cmd.at, 40, ps_record);
    cmd.at += 40;
    pm4_context1(&cmd, 0x191, 0); // SPI_PS_INPUT_CNTL_0: parameter 0
    pm4_uconfig1(&cmd, 0x242, 4);  // VGT_PRIMITIVE_TYPE: triangle list
    *cmd.at++ = pm4_header(0x2A, 1, 0); // INDEX_TYPE: 16 bits
    *cmd.at++ = 0;
    *cmd.at++ = pm4_header(0x2F, 1, 0); // NUM_INSTANCES
    *cmd.at++ = 1;

    const unsigned char* constants =
        s->memory + CONSTANTS + (frame & 1) * CONSTANT_FRAME_BYTES;
    write_pipeline(&cmd, CLEAR);
    write_draw(&cmd, s, constants + DEMO_DRAWS * 16, DEMO_CLEAR_MESH, DEMO_CLEAR_TEXTURE);
    write_pipeline(&cmd, PREPASS);
    for (unsigned d = 0; d < DEMO_PREPASS_DRAWS; ++d) {
        write_draw(&cmd, s, constants + d * 16, demo_draw_mesh(d), demo_draw_texture(d));
    }
    write_pipeline(&cmd, OPAQUE);
    for (unsigned d = 0; d < DEMO_DRAWS; ++d) {
        if (d == DEMO_BLENDED_FROM) {
            write_pipeline(&cmd, BLENDED);
        }
        write_draw(&cmd, s, constants + d * 16, demo_draw_mesh(d), demo_draw_texture(d));
    }

    scene_flip_block(&cmd, s->memory + LABEL, frame);
    return (unsigned)(cmd.at - dcb);
}

static void write_constants(unsigned char* slot, unsigned frame) {
    struct DemoConstants* out = (struct DemoConstants*)slot;
    for (unsigned d = 0; d < DEMO_DRAWS; ++d) {
        out[d] = demo_constants(frame, d);
    }
    out[DEMO_DRAWS] = demo_clear_constants();
}

static void fill_scene(struct Scene* s) {
    unsigned char* memory = s->memory;
    for (unsigned mesh = 0; mesh <= DEMO_MESHES; ++mesh) {
        float* vertices = (float*)(memory + MESH_VERTICES + mesh * 0x1000);
        unsigned short* indices = (unsigned short*)(memory + MESH_INDICES + mesh * 0x1000);
        const unsigned count = mesh == DEMO_CLEAR_MESH ? 4 : DEMO_VERTICES;
        for (unsigned i = 0; i < count; ++i) {
            demo_vertex(mesh, i, vertices + i * 4);
        }
        const unsigned index_count = mesh == DEMO_CLEAR_MESH ? DEMO_CLEAR_INDICES : DEMO_INDICES;
        for (unsigned i = 0; i < index_count; ++i) {
            indices[i] = demo_index(mesh, i);
        }
    }
    for (unsigned t = 0; t <= DEMO_TEXTURES; ++t) {
        unsigned* texels = (unsigned*)texture_at(s, t);
        const unsigned size = demo_texture_size(t);
        for (unsigned y = 0; y < size; ++y) {
            for (unsigned x = 0; x < size; ++x) {
                texels[y * size + x] = demo_texel(t, x, y);
            }
        }
    }
    memset(memory + ANIMATION, 0, (DEMO_ANIMATION_SLOTS + 1) * 16);
    unsigned char* at = memory + PROGRAMS;
    s->vs = gpu_program(&at, gcn_vs_mesh, sizeof(gcn_vs_mesh));
    s->fetch = gpu_program(&at, gcn_fetch_mesh, sizeof(gcn_fetch_mesh));
    s->ps = gpu_program(&at, gcn_ps_texture, sizeof(gcn_ps_texture));
    s->cs = gpu_program(&at, gcn_cs_animate, sizeof(gcn_cs_animate));
}

static unsigned long times[MAX_TIMES];
static unsigned flips; // frames flipped so far
static unsigned long last_flip;
static unsigned long first_flip; // process time of the first flip, in microseconds

// Takes the queue's events for up to `microseconds`; notes the time of each flip. A flip event
// carries the frame (its flip argument) above bit 16; flips the queue merged share their time.
static void take_events(long queue, unsigned microseconds) {
    struct Event events[8];
    int count = 0;
    unsigned timeout = microseconds;
    if (sceKernelWaitEqueue(queue, events, 8, &count, &timeout) != 0) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (events[i].filter != FILTER_VIDEO_OUT || events[i].ident != EVENT_FLIP) {
            continue;
        }
        const unsigned flipped = (unsigned)(events[i].data >> 16) + 1;
        if (flipped <= flips) {
            continue;
        }
        const unsigned long now = sceKernelGetProcessTime();
        if (flips == 0) {
            first_flip = now;
        }
        const unsigned merged = flipped - flips;
        for (unsigned n = flips; n < flipped; ++n) {
            if (n > 0 && n <= MAX_TIMES) {
                times[n - 1] = (now - last_flip) / merged;
            }
        }
        last_flip = now;
        flips = flipped;
    }
}

// Waits until the label reaches `value`, up to ten seconds.
static int wait_label(long queue, volatile unsigned* label, unsigned value) {
    const unsigned long start = sceKernelGetProcessTime();
    while (*label < value) {
        if (sceKernelGetProcessTime() - start > 10000000) {
            return 0;
        }
        take_events(queue, 2000);
    }
    return 1;
}

static void print_times(unsigned frames) {
    static char line[64 + MAX_TIMES * 12];
    char* at = line;
    const char* head = "demo_scene: flip intervals (us):";
    memcpy(at, head, strlen(head));
    at += strlen(head);
    const unsigned count = flips > 1 ? (flips - 1 < MAX_TIMES ? flips - 1 : MAX_TIMES) : 0;
    for (unsigned i = 0; i < count; ++i) {
        *at++ = ' ';
        at = put_unsigned(at, times[i]);
    }
    *at++ = '\n';
    *at = 0;
    write_text(line);
    at = line;
    const char* first = "demo_scene: first flip at (us): ";
    memcpy(at, first, strlen(first));
    at = put_unsigned(at + strlen(first), first_flip);
    *at++ = '\n';
    *at = 0;
    write_text(line);
    at = line;
    const char* done = "demo_scene: frames ";
    memcpy(at, done, strlen(done));
    at = put_unsigned(at + strlen(done), frames);
    *at++ = '\n';
    *at = 0;
    write_text(line);
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)exit_callback;
    unsigned frames = 0;
    unsigned hold = 0;
    scene_read_argument(params, &frames, &hold, DEFAULT_FRAMES, MAX_FRAMES);

    struct Scene scene;
    scene.memory = gpu_memory(SCENE_MEMORY_SIZE);
    expect(scene.memory != 0);
    fill_scene(&scene);
    volatile unsigned* label = (volatile unsigned*)(scene.memory + LABEL);
    *label = 0;

    long queue = 0;
    scene.video_out = scene_video_out(scene.memory, &queue, "demo_scene");

    expect(scePadInit() == 0);
    const int pad = scePadOpen(1, 0, 0, 0);
    expect(pad >= 0);
    expect(sceAudioOutInit() == 0);
    GuestThreadHandle audio = 0;
    expect(scePthreadCreate(&audio, 0, play_tone, 0, "demo_audio") == 0);

    int pad_failures = 0;
    for (unsigned frame = 0; frame < frames; ++frame) {
        struct PadData state;
        if (scePadReadState(pad, &state) != 0 || !state.connected) {
            ++pad_failures;
        }
        // The constants and the command buffer of two frames ago are free once it has ended.
        if (frame >= 2) {
            expect(wait_label(queue, label, frame - 1));
        }
        write_constants(scene.memory + CONSTANTS + (frame & 1) * CONSTANT_FRAME_BYTES, frame);
        unsigned* dcb = (unsigned*)(scene.memory + COMMANDS + (frame & 1) * COMMAND_BYTES);
        void* dcbs[1] = {dcb};
        unsigned sizes[1] = {write_frame(dcb, &scene, frame, frame & 1) * 4};
        expect(sizes[0] <= COMMAND_BYTES);
        expect(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0,
                                                 (unsigned)scene.video_out, frame & 1, 1,
                                                 frame) == 0);
        expect(sceGnmSubmitDone() == 0);
        take_events(queue, 0);
    }
    expect(wait_label(queue, label, frames));
    for (unsigned waited = 0; flips < frames && waited < 500; ++waited) {
        take_events(queue, 10000);
    }
    expect(flips == frames);
    expect(pad_failures == 0);
    print_times(frames);
    sceKernelUsleep(hold * 1000000u);

    audio_stop = 1;
    expect(scePthreadJoin(audio, 0) == 0);
    expect(!audio_failed);
    expect(scePadClose(pad) == 0);
    exit(0);
}
