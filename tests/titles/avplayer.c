/*
 * Hands the player an arena allocator and an event callback, waits for the ready event, starts
 * stream 0 and polls for pictures until the stop event. The callbacks report to the main thread
 * through static flags and a block count. A picture's order, size and first luma byte are checked
 * before its bytes are summed. The block count is read after the close, when each block handed out
 * must have come back.
 */
#include "title.h"

// Plays /app0/movie/intro.mp4 (10 lossless pictures of 64x48 whose luma is x + y + 3 * index)
// through the movie player with its own allocator and event callback, which the player calls
// from its host threads. Exits with the sum of every luma byte it received modulo 251, or with
// the number of the first check that failed.

#include "avplayer_records.h"

struct FrameInfoEx {
    unsigned char* data;
    unsigned char reserved[8];
    unsigned long timestamp_ms;
    unsigned width;
    unsigned height;
    float aspect;
    unsigned char language[4];
    unsigned frame_rate;
    unsigned crop[4];
    unsigned pitch;
    unsigned char bits[2];
    unsigned char rest[38];
};

void* sceAvPlayerInit(struct InitData* init);
int sceAvPlayerAddSource(void* player, const char* path);
int sceAvPlayerStreamCount(void* player);
int sceAvPlayerEnableStream(void* player, unsigned stream);
int sceAvPlayerStart(void* player);
_Bool sceAvPlayerGetVideoDataEx(void* player, struct FrameInfoEx* frame);
_Bool sceAvPlayerIsActive(void* player);
int sceAvPlayerClose(void* player);
int sceKernelUsleep(unsigned microseconds);

#define EVENT_STOP 1
#define EVENT_READY 2
#define EVENT_PLAY 3

static unsigned char arena[1 << 20] __attribute__((aligned(256)));
static unsigned long arena_used;
static int live_blocks;
// Volatile because on_event sets these flags while the loops in _start poll them.
static volatile int ready;
static volatile int playing;
static volatile int stopped;

// Rounds the used size up to the alignment, which must be a power of two: with 100 bytes used and
// alignment 64 the block starts at 128. The arena's own alignment makes this hold for addresses
// too, up to 256.
static void* allocate(void* user, unsigned alignment, unsigned size) {
    (void)user;
    const unsigned long start = (arena_used + alignment - 1) & ~(unsigned long)(alignment - 1);
    if (start + size > sizeof(arena)) {
        return 0;
    }
    arena_used = start + size;
    __atomic_add_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    return arena + start;
}

// Lowers the count without reusing the space, so the requests of a whole run, padding included,
// must fit in the 1 MiB arena.
static void release(void* user, void* memory) {
    (void)user;
    (void)memory;
    __atomic_sub_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
}

static void on_event(void* user, unsigned id, int source_id, void* data) {
    (void)data;
    if (user != &arena || source_id != 0) {
        return;
    }
    if (id == EVENT_READY) {
        ready = 1;
    } else if (id == EVENT_PLAY) {
        playing = 1;
    } else if (id == EVENT_STOP) {
        stopped = 1;
    }
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    struct InitData init;
    memset(&init, 0, sizeof(init));
    init.memory.alloc = allocate;
    init.memory.free = release;
    init.memory.alloc_texture = allocate;
    init.memory.free_texture = release;
    init.event_user = &arena;
    init.event = on_event;
    init.video_buffer_count = 4;

    void* player = sceAvPlayerInit(&init);
    expect(player != 0);
    expect(sceAvPlayerAddSource(player, "/app0/movie/intro.mp4") == 0);
    for (int i = 0; i < 10000 && !ready; ++i) {
        sceKernelUsleep(1000);
    }
    expect(ready);
    expect(sceAvPlayerStreamCount(player) == 1);
    expect(sceAvPlayerEnableStream(player, 0) == 0);
    expect(sceAvPlayerStart(player) == 0);
    // Checked without a wait, so the play event must have been delivered by the time
    // sceAvPlayerStart returns.
    expect(playing);

    unsigned long checksum = 0;
    int frames = 0;
    for (int i = 0; i < 20000 && !stopped; ++i) {
        struct FrameInfoEx frame;
        if (sceAvPlayerGetVideoDataEx(player, &frame)) {
            // Pictures are 40 ms apart: a timestamp of 80 gives index 2, which must equal the
            // number already received, so a skipped or repeated picture fails.
            const unsigned index = (unsigned)(frame.timestamp_ms / 40);
            expect(index == (unsigned)frames && frame.width == 64 && frame.height == 48);
            expect(frame.pitch == 64 && frame.data[0] == 3 * index);
            for (unsigned y = 0; y < 48; ++y) {
                for (unsigned x = 0; x < 64; ++x) {
                    checksum += frame.data[y * frame.pitch + x];
                }
            }
            ++frames;
        } else {
            sceKernelUsleep(1000);
        }
    }
    expect(stopped);
    expect(frames == 10);
    expect(!sceAvPlayerIsActive(player));
    expect(sceAvPlayerClose(player) == 0);
    expect(live_blocks == 0);
    // Ten matching pictures sum to 2104320, which leaves 187.
    exit((int)(checksum % 251));
}
