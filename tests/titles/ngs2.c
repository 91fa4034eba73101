/*
 * Control blocks, each led by a header with its size and id, configure two voices, and the sampler
 * is then connected to the mastering voice. After that each render fills one shared float buffer,
 * which goes to the audio port before the next render overwrites it. The PCM lasts exactly as long
 * as the render loop, so the sampler's state flags can be checked on both sides of its end.
 */
#include "title.h"

// Builds a sampler -> mastering graph on 16-bit PCM it computes, renders six grains and plays
// them through a float stereo audio port; ngs2_check.py compares the capture.

int sceNgs2SystemCreateWithAllocator(const void* options, const void* allocator, void** out);
int sceNgs2RackCreateWithAllocator(void* system, unsigned id, const void* options, const void* allocator,
                                   void** out);
int sceNgs2RackGetVoiceHandle(void* rack, unsigned index, void** out);
int sceNgs2VoiceControl(void* voice, const void* parameters);
int sceNgs2VoiceGetStateFlags(void* voice, unsigned* flags);
int sceNgs2SystemRender(void* system, const void* buffers, unsigned count);
int sceNgs2SystemDestroy(void* system, void* info);
int sceAudioOutInit(void);
int sceAudioOutOpen(int user, int type, int index, unsigned frames, unsigned rate, unsigned param);
int sceAudioOutOutput(int handle, const void* buffer);
int sceAudioOutClose(int handle);
int sceKernelUsleep(unsigned microseconds);

// 256 * 6 = 1536 frames, which is 32 ms at 48000 Hz.
#define GRAIN 256
#define GRAINS 6
#define FRAMES (GRAIN * GRAINS)

// Must match ngs2_check.py; inside the audio port's linear range.
static short tone(unsigned i) {
    // A triangle wave with a period of 300 values: it climbs from -18000 to 19250 at p = 149, then
    // falls from 18000 to -19250 at p = 299.
    const int p = (int)(i % 300);
    const int v = p < 150 ? p * 250 - 18000 : 18000 - (p - 150) * 250;
    // Setting the lowest bit makes every sample odd, so none is zero, and the range still fits a
    // short.
    return (short)(v | 1);
}

// size covers the whole block with this header; next is 0 in each block here, as they are sent one
// at a time.
struct Header {
    unsigned short size;
    short next;
    unsigned id;
};
struct Word {
    struct Header h;
    unsigned value;
};
struct Setup {
    struct Header h;
    unsigned type, channels, rate, config;
};
struct Blocks {
    struct Header h;
    const void* data;
    unsigned flags, count;
    const void* blocks;
};
struct Port {
    struct Header h;
    unsigned port, input;
    void* destination;
};
// offset and size are in bytes, counted from the data pointer in Blocks.
struct Block {
    unsigned offset, size, repeat, skip, samples, reserved;
    unsigned long user;
};
struct RenderBuffer {
    void* address;
    unsigned long size;
    unsigned type, channels;
};

// Interleaved stereo: frame f takes tone(2f) and tone(2f + 1), so the two channels differ.
static short pcm[FRAMES * 2];
static float out[GRAIN * 2];

static void control(void* voice, const void* block) {
    expect(sceNgs2VoiceControl(voice, block) == 0);
}

static void word(void* voice, unsigned id, unsigned value) {
    // sizeof(w) may stand in w's own initialiser because it is not evaluated.
    const struct Word w = {{sizeof(w), 0, id}, value};
    control(voice, &w);
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    for (unsigned i = 0; i < FRAMES * 2; ++i) {
        pcm[i] = tone(i);
    }
    void* system = 0;
    void* samplers = 0;
    void* masters = 0;
    void* sampler = 0;
    void* master = 0;
    expect(sceNgs2SystemCreateWithAllocator(0, 0, &system) == 0);
    expect(sceNgs2RackCreateWithAllocator(system, 0x1000, 0, 0, &samplers) == 0);
    expect(sceNgs2RackCreateWithAllocator(system, 0x3000, 0, 0, &masters) == 0);
    expect(sceNgs2RackGetVoiceHandle(samplers, 0, &sampler) == 0);
    expect(sceNgs2RackGetVoiceHandle(masters, 0, &master) == 0);

    word(master, 0x30000000, 2);
    word(master, 6, 0);
    const struct Setup setup = {{sizeof(setup), 0, 0x10000000}, 0x12, 2, 48000, 0};
    control(sampler, &setup);
    static const struct Block block = {0, sizeof(pcm), 0, 0, 0, 0, 0};
    const struct Blocks blocks = {{sizeof(blocks), 0, 0x10000001}, pcm, 0, 1, &block};
    control(sampler, &blocks);
    // The destination is the mastering voice's handle, so that voice must be fetched before this
    // block is built.
    const struct Port port = {{sizeof(port), 0, 5}, 0, 0, master};
    control(sampler, &port);
    word(sampler, 6, 0);

    expect(sceAudioOutInit() == 0);
    // The port takes GRAIN frames per call, so one output uses up exactly one render.
    const int handle = sceAudioOutOpen(0, 0, 0, GRAIN, 48000, 4);
    expect(handle == 0x20000000);
    const struct RenderBuffer buffer = {out, sizeof(out), 0, 2};
    unsigned flags = 0;
    for (unsigned g = 0; g < GRAINS; ++g) {
        expect(sceNgs2SystemRender(system, &buffer, 1) == 0);
        expect(sceAudioOutOutput(handle, out) == GRAIN * 2);
    }
    // All 1536 frames are rendered by now, yet the voice still reports 1; its end shows only on a
    // further render.
    expect(sceNgs2VoiceGetStateFlags(sampler, &flags) == 0 && flags == 1);
    // The block is used up: the next grain ends the voice.
    expect(sceNgs2SystemRender(system, &buffer, 1) == 0);
    expect(sceNgs2VoiceGetStateFlags(sampler, &flags) == 0 && flags == 0);
    // The sleep is far longer than the 32 ms of sound, which leaves time for it to play before the
    // port closes.
    sceKernelUsleep(1500000);
    expect(sceAudioOutClose(handle) == 0);
    expect(sceNgs2SystemDestroy(system, 0) == 0);
    exit(0);
}
