#include "gpu_title.h"

// What the game takes away while the GPU side still works on it, one case per build
// (TEARDOWN_CASE), each raced for many rounds with short pauses of varying length:
// 1 unmaps a command buffer of NOPs right after its submit;
// 2 unmaps a command buffer whose first packet is a WAIT_REG_MEM, then releases the wait;
// 3 closes the port with flips of both kinds still queued, then opens it again;
// 4 creates an event queue, adds the end-of-pipe event, waits for a fence, deletes the queue;
// 5 draws and flips frames until the process is ended from outside.
// Every round's fence must land; exits with 0, or with the number of the first failed check.

#define WIDTH 1280
#define HEIGHT 720
#define VICTIM_SIZE 0x10000
#define MEMORY_SIZE 0x1000000

// Layout of the title's own direct memory.
#define FENCES 0x1000
#define LABEL 0x1100
#define FLIP_LABEL 0x1200
#define DCB 0x4000
#define FLIP_DCB 0x8000
#define DISPLAY 0x100000
#define DISPLAY_BYTES (WIDTH * HEIGHT * 4)

int sceKernelMunmap(void* address, unsigned long length);
int sceKernelDeleteEqueue(long handle);
int sceVideoOutClose(int handle);

static unsigned random_state = 0x2545F491u;

// A pause of 0 to `most` microseconds, none at all in a quarter of the rounds.
static void short_pause(unsigned most) {
    random_state = random_state * 1103515245u + 12345u;
    const unsigned pick = (random_state >> 8) % (most + most / 3 + 1);
    if (pick <= most && pick > most / 20) {
        usleep(pick);
    }
}

static void wait_word(struct Pm4* cmd, unsigned long address, unsigned reference) {
    *cmd->at++ = pm4_header(0x3C, 6, 0);
    *cmd->at++ = 3u | 1u << 4; // equal, memory
    *cmd->at++ = (unsigned)address;
    *cmd->at++ = (unsigned)(address >> 32);
    *cmd->at++ = reference;
    *cmd->at++ = 0xFFFFFFFFu;
    *cmd->at++ = 10;
}

static void submit(unsigned* dcb, const unsigned* end) {
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {(unsigned)(end - dcb) * 4};
    expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
}

// Submits an end-of-pipe fence of `value` from the title's own memory and waits for it.
static void fence_lands(long queue, unsigned char* memory, unsigned value) {
    volatile unsigned* fence = (volatile unsigned*)(memory + FENCES);
    unsigned* dcb = (unsigned*)(memory + DCB + 0x800);
    struct Pm4 cmd = {dcb};
    pm4_eop_write_interrupt(&cmd, (unsigned long)fence, value);
    submit(dcb, cmd.at);
    for (unsigned waited = 0; *fence != value && waited < 20; ++waited) {
        wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 1);
    }
    expect(*fence == value);
}

// The prepare-flip block of sceGnmSubmitAndFlipCommandBuffers: flip, then an end-of-pipe write
// of `value` to the label.
static unsigned flip_block(unsigned* dcb, unsigned long label, unsigned value) {
    struct Pm4 cmd = {dcb};
    pm4_flip_block(&cmd, label, value);
    return (unsigned)(cmd.at - dcb);
}

static int open_port(long queue, unsigned char* memory) {
    const int video_out = sceVideoOutOpen(0xFF, 0, 0, 0);
    expect(video_out > 0);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, WIDTH, HEIGHT, WIDTH);
    void* const buffers[2] = {memory + DISPLAY, memory + DISPLAY + DISPLAY_BYTES};
    expect(sceVideoOutRegisterBuffers(video_out, 0, buffers, 2, &attribute) >= 0);
    expect(sceVideoOutAddFlipEvent(queue, video_out, 0) == 0);
    return video_out;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    volatile unsigned* label = (volatile unsigned*)(memory + LABEL);
    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "gpu_teardown") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);

#if TEARDOWN_CASE == 1 || TEARDOWN_CASE == 2
    for (unsigned round = 0; round < 300; ++round) {
        unsigned char* victim = gpu_memory(VICTIM_SIZE);
        expect(victim != 0);
        unsigned* dcb = (unsigned*)victim;
        struct Pm4 cmd = {dcb};
        *label = 0;
#if TEARDOWN_CASE == 2
        wait_word(&cmd, (unsigned long)label, 1);
#endif
        // Many small packets: the walk is still inside the buffer when it goes.
        while (cmd.at < dcb + VICTIM_SIZE / 4 - 8) {
            pm4_nop(&cmd, 4);
        }
        submit(dcb, cmd.at);
        short_pause(200);
        expect(sceKernelMunmap(victim, VICTIM_SIZE) == 0);
        *label = 1;
        if (round % 10 == 9) {
            fence_lands(queue, memory, 1000 + round);
        }
    }
#elif TEARDOWN_CASE == 3
    unsigned* flip_dcb = (unsigned*)(memory + FLIP_DCB);
    for (unsigned round = 0; round < 150; ++round) {
        const int video_out = open_port(queue, memory);
        for (unsigned flip = 0; flip < 4; ++flip) {
            expect(sceVideoOutSubmitFlip(video_out, (int)(flip % 2), 1, flip) == 0);
        }
        void* dcbs[1] = {flip_dcb};
        unsigned sizes[1] = {flip_block(flip_dcb, (unsigned long)(memory + FLIP_LABEL), round) *
                             4};
        expect(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)video_out, 1, 1,
                                                 100 + round) == 0);
        expect(sceGnmSubmitDone() == 0);
        short_pause(20000);
        expect(sceVideoOutClose(video_out) == 0);
        // The flip block is written again only once the GPU has passed it.
        volatile unsigned* flipped = (volatile unsigned*)(memory + FLIP_LABEL);
        for (unsigned waited = 0; *flipped != round && waited < 20; ++waited) {
            wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 1);
        }
        expect(*flipped == round);
    }
    // A port opened after all that flips as before.
    const int video_out = open_port(queue, memory);
    expect(sceVideoOutSubmitFlip(video_out, 0, 1, 7) == 0);
    expect(wait_event(queue, FILTER_VIDEO_OUT, EVENT_FLIP, 5));
#elif TEARDOWN_CASE == 4
    for (unsigned round = 0; round < 1000; ++round) {
        long churned = 0;
        expect(sceKernelCreateEqueue(&churned, "churned") == 0);
        expect(sceGnmAddEqEvent(churned, EVENT_GFX_EOP, 0) == 0);
        fence_lands(churned, memory, 2000 + round);
        if (round % 2 == 0) {
            short_pause(100);
        }
        expect(sceKernelDeleteEqueue(churned) == 0);
    }
#elif TEARDOWN_CASE == 5
    const int video_out = open_port(queue, memory);
    unsigned* flip_dcb = (unsigned*)(memory + FLIP_DCB);
    volatile unsigned* flipped = (volatile unsigned*)(memory + FLIP_LABEL);
    unsigned* pixels = (unsigned*)(memory + DISPLAY);
    for (unsigned frame = 0;; ++frame) {
        for (unsigned i = 0; i < WIDTH * 16; ++i) {
            pixels[(frame % (HEIGHT / 16)) * WIDTH * 16 + i] = frame * 0x010203u;
        }
        fence_lands(queue, memory, frame);
        void* dcbs[1] = {flip_dcb};
        unsigned sizes[1] = {flip_block(flip_dcb, (unsigned long)flipped, frame) * 4};
        expect(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (unsigned)video_out, 0, 1,
                                                 frame) == 0);
        expect(sceGnmSubmitDone() == 0);
        for (unsigned waited = 0; *flipped != frame && waited < 20; ++waited) {
            wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 1);
        }
        expect(*flipped == frame);
    }
#else
#error TEARDOWN_CASE names no case
#endif
    fence_lands(queue, memory, 42);
    expect(sceGnmSubmitDone() == 0);
    exit(0);
}
