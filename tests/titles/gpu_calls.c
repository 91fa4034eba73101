/*
 * Checks the library in two passes over state that _start sets up once: argument pages, an event
 * queue, a video-out port, a display buffer and two players. The first pass rebuilds a working
 * argument list for each generated row, spoils one pointer at a time and compares the answer with
 * that of a null pointer or with a table of exceptions. The second pass runs hand-written cases in
 * table order, and that order matters because some close, reopen or probe what others left behind.
 * The first wrong answer ends the run.
 */
#include "gpu_title.h"
#include "tests/gpu_call_rows.h"

// A broken game's calls into the GPU library. Every entry point that takes a pointer, as the
// generated rows list them, is handed for each pointer 0x1000 (memory the game cannot reach), an
// address in the kernel half, a record whose tail runs off the end of its mapping, and where the
// call writes a page the game may only read; a text runs off its page without a NUL, and a
// movie-player handle is 0x1000, garbage or a closed player. Each answers as it answers null (or
// the fault code where null means "not given"). Then the named cases of handles, ids, display
// buffers, submissions, compute queues and ranges. Exits 0 when every call got its answer, else
// with 1 + the number of the generated row that did not, 150 + the number of the named row, or
// 200 + the set-up step.

// The console's 32-bit codes as the calls answer them.
#define CODE(value) ((long)(int)(value))
// The cast through int sign-extends: 0x8002000E becomes 0xFFFFFFFF8002000E, which equals an int
// result widened to long. The bare unsigned constant would stay positive and never match.
#define KERNEL_FAULT CODE(0x8002000Eu)
#define KERNEL_INVALID CODE(0x80020016u)
#define KERNEL_BAD_FILE CODE(0x80020009u)
#define KERNEL_EXISTS CODE(0x80020011u)
#define EFAULT 14
#define VO_INVALID_VALUE CODE(0x80290001u)
#define VO_INVALID_ADDRESS CODE(0x80290002u)
#define VO_INVALID_INDEX CODE(0x8029000Au)
#define VO_INVALID_HANDLE CODE(0x8029000Bu)
#define GNM_INVALID_COMMAND_BUFFER CODE(0x80D11000u)
#define GNM_INVALID_QUEUE CODE(0x80D17001u)
#define GNM_INVALID_RING_SIZE CODE(0x80D17002u)
#define GNM_INVALID_RING_BASE CODE(0x80D17003u)
#define GNM_INVALID_READ_POINTER CODE(0x80D17004u)
#define AVPLAYER_INVALID CODE(0x806A0001u)

#define PIXEL_FORMAT_A8R8G8B8_SRGB 0x80000000u
#define PREPARE_FLIP_HEADER 0xC03E1000u
#define PREPARE_FLIP 0x68750777u
#define PREPARE_FLIP_LABEL 0x68750778u
// The set-up puts the filler commands 0x10000 bytes after the first slot, so at most 16 slots of
// this size fit before good_arguments would clear them.
#define SLOT 0x1000
#define SLOTS GPU_CALL_MAX_ARGUMENTS
// At 4 bytes a pixel a 64 x 64 buffer takes 0x4000 bytes, well within the 0x20000 left after its
// offset in the GPU memory.
#define DISPLAY_SIDE 64

int* __error(void);
int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection, int flags);
int sceKernelReserveVirtualRange(void** address, unsigned long length, int flags,
                                 unsigned long alignment);
int sceKernelDeleteEqueue(long handle);
int sceKernelAddHRTimerEvent(long queue, int id, const long* time, void* udata)
    GPU_IMPORT_sceKernelAddHRTimerEvent;
void* sceKernelGetEventUserData(const struct Event* event) GPU_IMPORT_sceKernelGetEventUserData;
int kevent(int queue, const struct Event* changes, long change_count, struct Event* events,
           long capacity, const long* timeout) GPU_IMPORT_posix_kevent;
int sceGnmDeleteEqEvent(long queue, unsigned long id);
int sceGnmUnmapComputeQueue(unsigned vqid);
int sceGnmEndWorkload(unsigned long workload) GPU_IMPORT_sceGnmEndWorkload;
int sceVideoOutClose(int handle);
int sceVideoOutGetFlipStatus(int handle, void* status);
int sceVideoOutSetFlipRate(int handle, int rate);
int sceVideoOutUnregisterBuffers(int handle, int group) GPU_IMPORT_sceVideoOutUnregisterBuffers;
int sceVideoOutIsFlipPending(int handle) GPU_IMPORT_sceVideoOutIsFlipPending;
int sceKernelUsleep(unsigned microseconds);

#include "avplayer_records.h"

void* sceAvPlayerInit(const struct InitData* init);
int sceAvPlayerClose(void* player);

static char* const low = (char*)0x1000;
static char* const garbage = (char*)0x7E57DEADBEE0L;
static char* const kernel_half = (char*)0xFFFF800000001000L;
#include "unreachable_memory.h"
static char* slots;     // one page per argument, in GPU memory
static unsigned* nops;  // a command buffer of fillers
// Shared by the generated flip rows and submit_and_flip; prepare_flip rewrites it before each use.
static unsigned* flip_dcb;
static unsigned* ring;
static unsigned char* display;
static struct BufferAttribute attribute;
static long queue;
// The value must be 1: _start checks it and r_reopen's row expects the same number again.
static int port;
static void* player;
// Kept after its close so that a handle which was once good can be handed in again.
static void* closed_player;

// The loop stops at the first difference or at the end of a, so the last comparison holds only
// when both texts end together: "ab" against "abc" compares NUL with 'c'.
static int same(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// A text shorter than the prefix fails, because its NUL differs from the next prefix character and
// the loop stops there.
static int starts(const char* text, const char* prefix) {
    while (*prefix != 0 && *text == *prefix) {
        ++text;
        ++prefix;
    }
    return *prefix == 0;
}

// Refuses every request, so the set-up also needs sceAvPlayerInit to give a player without getting
// memory from here.
static void* allocate(void* user, unsigned alignment, unsigned size) {
    (void)user;
    (void)alignment;
    (void)size;
    return 0;
}

// Nothing to free, since allocate never hands memory out.
static void release(void* user, void* memory) {
    (void)user;
    (void)memory;
}

// The 64-dword prepare-flip block of a submit-and-flip call, alone in its buffer.
static void prepare_flip(unsigned* dcb, unsigned kind, unsigned label) {
    // All 256 bytes are cleared first so that nothing of an earlier flip stays. With kind 0 the
    // header stays zero too, which gives r_flip_without_block a buffer without a block.
    memset(dcb, 0, 64 * 4);
    dcb[0] = kind != 0 ? PREPARE_FLIP_HEADER : 0;
    dcb[1] = kind;
    dcb[2] = label;
}

// Where null means "not given", or is an answer of its own, a bad pointer answers this.
static const struct Answer {
    // Matched by text against the generated row's name; an entry whose name or argument index fits
    // no row has no effect.
    const char* name;
    unsigned argument;
    long answer;
    int no_null; // null would wait for ever or do the call's work
} answers[] = {
    {"sceKernelCreateEqueue", 0, KERNEL_FAULT, 0},
    {"sceKernelCreateEqueue", 1, KERNEL_FAULT, 0},
    {"sceKernelWaitEqueue", 3, KERNEL_FAULT, 0},
    {"sceKernelWaitEqueue", 4, KERNEL_FAULT, 1},
    {"sceKernelAddHRTimerEvent", 2, KERNEL_FAULT, 0},
    {"posix_kevent", 5, -EFAULT, 1},
    {"sceGnmSubmitCommandBuffers", 4, GNM_INVALID_COMMAND_BUFFER, 1},
    {"sceGnmSubmitCommandBuffersForWorkload", 5, GNM_INVALID_COMMAND_BUFFER, 1},
    {"sceGnmSubmitAndFlipCommandBuffers", 4, GNM_INVALID_COMMAND_BUFFER, 1},
    {"sceGnmSubmitAndFlipCommandBuffersForWorkload", 5, GNM_INVALID_COMMAND_BUFFER, 1},
    {"sceGnmSetPsShader", 2, -1, 0},
    {"sceGnmSetPsShader350", 2, -1, 0},
    {"sceGnmUpdatePsShader", 2, -1, 0},
    {"sceGnmUpdatePsShader350", 2, -1, 0},
};

// Both name and argument index must match, since one call can have several entries, as
// sceKernelWaitEqueue has for 3 and 4. Null tells check_row to take the answer to a null pointer
// as the expected one.
static const struct Answer* answer_for(const struct GpuCall* call, unsigned argument) {
    for (size_t i = 0; i < sizeof(answers) / sizeof(answers[0]); ++i) {
        if (same(answers[i].name, call->name) && answers[i].argument == argument) {
            return &answers[i];
        }
    }
    return 0;
}

// Arguments every call of a row can work with: values 0 (video out's first value is its port),
// a zeroed page for every record, "m" for a text, the live player; then what a call needs beyond
// that to reach its pointers.
static void good_arguments(const struct GpuCall* call, long* a) {
    // For this library the first 'i' argument becomes the port and later ones stay 0; without a
    // live port a call could be refused for its handle before it looks at its pointers.
    const int video_out = same(call->library, "libSceVideoOut");
    int first_value = 1;
    for (unsigned i = 0; i < SLOTS; ++i) {
        char* const slot = slots + i * SLOT;
        // Calls may write into their pages, so each is cleared again before every call; otherwise
        // one call's output would be the next one's input.
        memset(slot, 0, SLOT);
        a[i] = 0;
        // The guard keeps kinds from being read past the row's argument count; the remaining
        // places stay 0.
        switch (i < call->arguments ? call->kinds[i] : 0) {
        case 'i':
            a[i] = video_out && first_value ? port : 0;
            first_value = 0;
            break;
        case 't':
            a[i] = (long)"m";
            break;
        case 'h':
            a[i] = (long)player;
            break;
        case 'r':
        case 'w':
            // Each pointer has its own page, so two records of one call never overlap.
            a[i] = (long)slot;
            break;
        default:
            break;
        }
    }
    const char* const name = call->name;
    char* const s = slots;
    if (same(name, "sceVideoOutRegisterBuffers")) {
        a[1] = 1; // slot 0 is the set-up's
        a[3] = 1;
        *(void**)(s + 2 * SLOT) = display;
        // The attribute from the set-up describes the same display buffer, so apart from the
        // spoiled pointer the registration is one that already succeeded.
        memcpy(s + 4 * SLOT, &attribute, sizeof(attribute));
    } else if (same(name, "sceVideoOutModeSetAny_")) {
        a[1] = 8;
    } else if (same(name, "sceVideoOutGetEventData")) {
        // The zeroed page is made into a flip event of video out, as a wait on the queue would
        // report it.
        struct Event* event = (struct Event*)s;
        event->ident = EVENT_FLIP;
        event->filter = FILTER_VIDEO_OUT;
    } else if (same(name, "sceKernelWaitEqueue") || same(name, "sceKernelAddHRTimerEvent")) {
        a[0] = queue;
        // Argument 2 is the event capacity for the wait, but the pointer to the time for the
        // timer, where the page already filled in must stay.
        a[2] = same(name, "sceKernelWaitEqueue") ? 1 : a[2];
    } else if (same(name, "posix_kevent")) {
        a[0] = queue;
        // One change, and room for one event, so that both arrays are in use.
        a[2] = 1;
        a[4] = 1;
    } else if (starts(name, "sceGnmSubmit")) {
        // The ForWorkload forms take one more leading argument, so w shifts the later places by
        // one: the count is at 0 or 1, the buffer list at 1 or 2. Skipping 12 characters passes
        // over "sceGnmSubmit".
        const unsigned w = starts(name + 12, "CommandBuffersForWorkload") ||
                           starts(name + 12, "AndFlipCommandBuffersForWorkload");
        const int flip = starts(name + 12, "AndFlip");
        a[w] = 1;
        if (flip) {
            // The block has to be written again for every call, and its size below is the full 64
            // dwords. Buffer index 0 is the one the set-up registered.
            prepare_flip(flip_dcb, PREPARE_FLIP, 0);
            *(unsigned**)(s + (w + 1) * SLOT) = flip_dcb;
            *(unsigned*)(s + (w + 2) * SLOT) = 64 * 4;
            a[w + 5] = port;
            a[w + 6] = 0;
            a[w + 7] = 1;
        } else {
            *(unsigned**)(s + (w + 1) * SLOT) = nops;
            *(unsigned*)(s + (w + 2) * SLOT) = 16;
        }
    } else if (starts(name, "sceGnmMapComputeQueue")) {
        // A real ring of 16 dwords, in the places map_ring also uses, leaves the read pointer as
        // the argument under test.
        a[2] = (long)ring;
        a[3] = 16;
    } else if (same(name, "sceGnmCreateWorkloadStream")) {
        a[0] = 1;
    } else if (same(name, "sceGnmDrawIndex")) {
        a[3] = 0x1000;
    } else if (same(name, "sceGnmDispatchIndirectOnMec")) {
        a[2] = 0x1000;
    } else if (same(name, "sceGnmDrawIndexIndirectMulti")) {
        a[4] = 2;
    } else if (same(name, "sceGnmDrawIndexIndirectCountMulti")) {
        a[5] = 2;
    } else if (same(name, "sceGnmInsertWaitFlipDone")) {
        // The loop above fills in the port for libSceVideoOut rows alone and only as the first
        // value, so here it is set by hand.
        a[2] = port;
    }
}

// The answer as the call's result type gives it; the POSIX form's -1 as minus its errno.
static long answer(const struct GpuCall* call, long raw) {
    // A void call leaves no defined result, so it counts as 0 and its row proves just that the
    // call came back. For 'b' only the low byte is defined. For '4' the narrowing sign-extends, to
    // match the values made by CODE.
    switch (call->result) {
    case 'v':
        return 0;
    case 'b':
        return raw & 0xFF;
    case '4':
        raw = (int)raw;
        break;
    default:
        break;
    }
    // This must follow the narrowing: a 32-bit -1 could otherwise arrive as 0xFFFFFFFF and miss
    // the test. An errno of 14 becomes -14, the form used in the answers table.
    if (same(call->library, "libScePosix") && raw == -1) {
        return -(long)*__error();
    }
    return raw;
}

// Null, bad and good calls all pass through here, so their answers are normalised alike before
// they are compared.
static long call_with(unsigned row, const long* a) {
    return answer(&gpu_calls[row], gpu_call(row, a, 1.0f));
}

// A command writer's size argument: the least size with which it answers otherwise than for a
// null buffer; 0 for any other row.
static unsigned command_size(unsigned row) {
    // Tries each size with a null buffer and with a real page, and takes the first where the
    // answers differ. If a writer accepts 7 dwords and nothing less, sizes 1 to 6 are refused both
    // times and 7 is returned. Without this step a call could be refused for its size, and the
    // pointer checks would prove nothing.
    const struct GpuCall* call = &gpu_calls[row];
    if (!starts(call->library, "libSceGnmDriver") || call->kinds[0] != 'w' ||
        call->sizes[0] != 4 || call->kinds[1] != 'i' || starts(call->name, "sceGnmMap")) {
        return 0;
    }
    long a[SLOTS];
    // 512 dwords are 2048 bytes, so the largest size still fits the 4096-byte page.
    for (unsigned size = 1; size <= 512; ++size) {
        good_arguments(call, a);
        a[1] = size;
        a[0] = 0;
        const long refused = call_with(row, a);
        // The arguments are rebuilt because the null call may have changed its other records.
        good_arguments(call, a);
        a[1] = size;
        if (call_with(row, a) != refused) {
            return size;
        }
    }
    return 0;
}

// 1 when argument `argument` of the row, handed `bad`, answers `expected`.
static int answers_as(unsigned row, unsigned size, unsigned argument, const char* bad,
                      long expected) {
    long a[SLOTS];
    // Starting from working arguments leaves one bad value in the call, so a refusal comes from
    // that pointer.
    good_arguments(&gpu_calls[row], a);
    // Size 0 means the row is no command writer, and its second argument keeps the value from
    // good_arguments.
    if (size != 0) {
        a[1] = size;
    }
    a[argument] = (long)bad;
    return call_with(row, a) == expected;
}

static int check_row(unsigned row) {
    const struct GpuCall* call = &gpu_calls[row];
    const unsigned size = command_size(row);
    for (unsigned i = 0; i < call->arguments; ++i) {
        const char kind = call->kinds[i];
        // Plain values are skipped; the four pointer kinds are records read, records written,
        // texts and handles.
        if (kind != 'r' && kind != 'w' && kind != 't' && kind != 'h') {
            continue;
        }
        const struct Answer* given = answer_for(call, i);
        long expected = given != 0 ? given->answer : 0;
        // A call that null would block or let do its work is never made with null. Where the table
        // gives an answer but allows null, the call is still made, to show that it returns, and
        // its answer is dropped.
        if (given == 0 || !given->no_null) {
            long a[SLOTS];
            good_arguments(call, a);
            if (size != 0) {
                a[1] = size;
            }
            a[i] = 0;
            const long null_answer = call_with(row, a);
            if (given == 0) {
                expected = null_answer;
            }
        }
        if (!answers_as(row, size, i, low, expected) ||
            !answers_as(row, size, i, kernel_half, expected)) {
            return 0;
        }
        if (kind == 'r' || kind == 'w') {
            // Two bytes of the record lie before the edge, so a record longer than that runs past
            // it although its start can be read.
            if (!answers_as(row, size, i, edge - 2, expected)) {
                return 0;
            }
        }
        // Tried for written records alone, since reading from this page is allowed and would give
        // a different answer.
        if (kind == 'w' && !answers_as(row, size, i, read_only, expected)) {
            return 0;
        }
        if (kind == 't') {
            // The last two bytes before the edge are filled with characters, so the search for the
            // NUL has to cross it.
            memcpy(edge - 2, "mm", 2);
            if (!answers_as(row, size, i, edge - 2, expected)) {
                return 0;
            }
        }
        if (kind == 'h') {
            if (!answers_as(row, size, i, garbage, expected) ||
                !answers_as(row, size, i, closed_player, expected)) {
                return 0;
            }
        }
    }
    return 1;
}

// The named cases.

static long submit(void* dcb, unsigned bytes) {
    // One draw buffer and no constant buffers; r_ccb_null_with_size makes its own call because it
    // needs the second list.
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {bytes};
    return sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0);
}

static long submit_and_flip(unsigned kind, unsigned label, unsigned buffer, unsigned bytes) {
    // bytes is separate from the block's true 256, so a case can announce a block cut short.
    prepare_flip(flip_dcb, kind, label);
    void* dcbs[1] = {flip_dcb};
    unsigned sizes[1] = {bytes};
    return sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, port, buffer, 1, 0);
}

// Buffer 2 (0 after the port was opened again).
static long register_at(int start, unsigned format, unsigned width, unsigned height,
                        void* buffer) {
    // A local attribute keeps the shared one intact, which the generated rows copy.
    struct BufferAttribute changed;
    sceVideoOutSetBufferAttribute(&changed, format, 1, 0, width, height, width);
    void* const addresses[1] = {buffer};
    // The result is the group number or a negative code; r_unregister_while_queued passes that
    // group back to unregister it.
    return sceVideoOutRegisterBuffers(port, start, addresses, 1, &changed);
}
static long register_with(unsigned format, unsigned width, unsigned height, void* buffer) {
    return register_at(2, format, width, height, buffer);
}

static long r_close_unknown(void) { return sceVideoOutClose(5); }
// Leaves the port closed, as the three rows after it need. If the first close fails, its code is
// the row's answer.
static long r_close_twice(void) {
    const int first = sceVideoOutClose(port);
    const int second = sceVideoOutClose(port);
    return first == 0 ? second : first;
}
static long r_closed_flip_status(void) {
    char status[64];
    return sceVideoOutGetFlipStatus(port, status);
}
static long r_closed_flip_rate(void) { return sceVideoOutSetFlipRate(port, 0); }
static long r_closed_flip_event(void) { return sceVideoOutAddFlipEvent(queue, port, 0); }
// Puts back what r_close_twice took away: the later rows need port to be live under its old number
// and the display buffer at index 0 again. A different handle, or a failed registration, is
// returned in place of the expected 1.
static long r_reopen(void) {
    const int handle = sceVideoOutOpen(0, 0, 0, 0);
    if (handle != port) {
        return handle;
    }
    const long group =
        register_at(0, PIXEL_FORMAT_A8R8G8B8_SRGB, DISPLAY_SIDE, DISPLAY_SIDE, display);
    return group == 0 ? handle : group;
}
// Adding 2^32 leaves the low 32 bits equal to the live queue's, so a delete that looked at those
// bits alone would remove the queue the other rows use.
static long r_queue_high_bits(void) { return sceKernelDeleteEqueue(queue + (1L << 32)); }
// Must run after r_queue_high_bits. The timeout of 0 makes this a poll, and a timeout answer,
// unlike a bad handle, means that the queue still exists.
static long r_queue_still_there(void) {
    struct Event event;
    int count = 0;
    unsigned poll = 0;
    return sceKernelWaitEqueue(queue, &event, 1, &count, &poll);
}
static long r_player_close_twice(void) { return sceAvPlayerClose(closed_player); }

static long r_open_bus(void) { return sceVideoOutOpen(0, 1, 0, 0); }
// The first add has to succeed, or its own code becomes the answer; the event stays on the queue
// afterwards.
static long r_eq_event_twice(void) {
    const int first = sceGnmAddEqEvent(queue, 3, 0);
    return first == 0 ? sceGnmAddEqEvent(queue, 3, 0) : first;
}
static long r_eq_event_past(void) { return sceGnmAddEqEvent(queue, 65, 0); }
static long r_eq_delete_past(void) { return sceGnmDeleteEqEvent(queue, 65); }
static long r_user_data_null(void) { return (long)sceKernelGetEventUserData(0); }
// Folds two cases into one row: a full 256 bytes without the header, and a proper block announced
// as 240 bytes. If either is accepted the answer is 0, which the row does not expect.
static long r_flip_without_block(void) {
    return submit_and_flip(0, 0, 0, 64 * 4) == GNM_INVALID_COMMAND_BUFFER &&
                   submit_and_flip(PREPARE_FLIP, 0, 0, 60 * 4) == GNM_INVALID_COMMAND_BUFFER
               ? GNM_INVALID_COMMAND_BUFFER
               : 0;
}
// 0x1002 leaves 2 when divided by 4, so a dword label cannot lie there.
static long r_flip_misaligned_label(void) {
    return submit_and_flip(PREPARE_FLIP_LABEL, 0x1002, 0, 64 * 4);
}
static long r_flip_index_all_ones(void) { return submit_and_flip(PREPARE_FLIP, 0, ~0u, 64 * 4); }
// The doorbell's results are not looked at; the row passes when both calls return.
static long r_doorbell_past(void) {
    sceGnmDingDong(57, 4);
    sceGnmDingDong(~0u, 4);
    return 0;
}

static long r_width_zero(void) { return register_with(PIXEL_FORMAT_A8R8G8B8_SRGB, 0, 64, display); }
static long r_width_huge(void) {
    return register_with(PIXEL_FORMAT_A8R8G8B8_SRGB, 0xFFFFFFFFu, 64, display);
}
static long r_unknown_format(void) { return register_with(0x12345678u, 64, 64, display); }
static long r_buffer_kernel_half(void) {
    return register_with(PIXEL_FORMAT_A8R8G8B8_SRGB, 64, 64, (void*)0xFFFF800000000000L);
}
static long r_buffer_unmapped(void) {
    return register_with(PIXEL_FORMAT_A8R8G8B8_SRGB, 64, 64, low);
}
// The buffer needs 0x4000 bytes and 0x1000 lie before the edge, so its first page is readable and
// the rest is not.
static long r_buffer_tail_unmapped(void) {
    return register_with(PIXEL_FORMAT_A8R8G8B8_SRGB, 64, 64, edge - 0x1000);
}
// The set-up registers index 0 and the rows here use 2, so 5 names no buffer.
// r_eop_flip_unregistered asks the same through a command buffer.
static long r_flip_unregistered(void) { return sceVideoOutSubmitFlip(port, 5, 1, 0); }
static long r_eop_flip_unregistered(void) { return submit_and_flip(PREPARE_FLIP, 0, 5, 64 * 4); }
// Queues three flips of buffer 2 and unregisters its group at once, while they may still be
// waiting. It then polls for at most 200 x 5 ms, about one second, and wants both a successful
// unregister and no flip left pending. A refused flip gives -2, which cannot be taken for the
// expected 0.
static long r_unregister_while_queued(void) {
    const long registered = register_with(PIXEL_FORMAT_A8R8G8B8_SRGB, 64, 64, display);
    if (registered < 0) {
        return registered;
    }
    for (int i = 0; i < 3; ++i) {
        if (sceVideoOutSubmitFlip(port, 2, 1, i) != 0) {
            return -2;
        }
    }
    const long unregistered = sceVideoOutUnregisterBuffers(port, (int)registered);
    for (int i = 0; i < 200 && sceVideoOutIsFlipPending(port) > 0; ++i) {
        sceKernelUsleep(5000);
    }
    return unregistered == 0 ? sceVideoOutIsFlipPending(port) : unregistered;
}

static long r_dcb_unmapped(void) { return submit(low, 64); }
// Of the 64 bytes announced, 8 lie before the edge and 56 past it.
static long r_dcb_tail_unmapped(void) { return submit(edge - 8, 64); }
// Two bytes are less than one dword, although the buffer itself is good.
static long r_dcb_short(void) { return submit(nops, 2); }
// The draw buffer is valid, so the refusal has to come from the second list, which pairs a null
// address with a size of 16.
static long r_ccb_null_with_size(void) {
    void* dcbs[1] = {nops};
    unsigned sizes[1] = {16};
    void* ccbs[1] = {0};
    unsigned ccb_sizes[1] = {16};
    return sceGnmSubmitCommandBuffers(1, dcbs, sizes, ccbs, ccb_sizes);
}

// A ring that is taken anyway is rung to its end, as the game would.
static long map_ring(unsigned long base, unsigned dwords, void* read_pointer) {
    const int vqid = sceGnmMapComputeQueue(0, 0, base, dwords, read_pointer);
    // A refused ring gives a negative code and skips this, since no queue exists to ring. After a
    // taken one the 100 ms pause lets the queue act while this row is still running.
    if (vqid > 0) {
        sceGnmDingDong((unsigned)vqid, 4);
        sceGnmDingDong((unsigned)vqid, 0);
        sceKernelUsleep(100000);
    }
    return vqid;
}
static long r_ring_unmapped(void) { return map_ring((unsigned long)low, 16, slots); }
static long r_ring_kernel_half(void) { return map_ring(0xFFFF800000000000UL, 16, slots); }
// 2^31 dwords are 8 GiB; the base is the good ring, so the length is what must be refused.
static long r_ring_too_long(void) { return map_ring((unsigned long)ring, 1u << 31, slots); }
static long r_ring_read_only_pointer(void) {
    return map_ring((unsigned long)ring, 16, read_only);
}

static long hr_timer(long seconds, long nanoseconds) {
    const long time[2] = {seconds, nanoseconds};
    return sceKernelAddHRTimerEvent(queue, 9, time, 0);
}
static long r_hr_negative(void) { return hr_timer(-1, 0); }
// The largest long in seconds cannot be turned into a smaller unit without passing 64 bits.
static long r_hr_overflowing(void) { return hr_timer(0x7FFFFFFFFFFFFFFFL, 0); }
// One more than 999999999, the largest valid nanosecond part.
static long r_hr_bad_nanoseconds(void) { return hr_timer(0, 1000000000L); }
static long r_kevent_hr_data(void) {
    struct Event change;
    memset(&change, 0, sizeof(change));
    change.ident = 4;
    change.filter = -15; // HrTimer
    change.flags = 1;    // add
    change.data = 1;
    // kevent is called directly, so the -1 result is turned into minus errno here, as answer does
    // for the generated rows.
    const int result = kevent((int)queue, &change, 1, 0, 0, 0);
    return result == -1 ? -(long)*__error() : result;
}
static long r_flip_rate_past(void) { return sceVideoOutSetFlipRate(port, 3); }
static long r_unmap_unmapped(void) { return sceGnmUnmapComputeQueue(56); }
// The first end must give 0; the expected 2 is then the answer to ending the same workload again.
static long r_end_workload_twice(void) {
    const int first = sceGnmEndWorkload(1);
    return first == 0 ? sceGnmEndWorkload(1) : first;
}

// The index gives the exit code: r_reopen is at index 5, so its failure exits with 155. Adding a
// row in the middle renumbers those after it, and more than 50 rows would run into the set-up
// codes from 200 on.
static const struct Row {
    long (*call)(void);
    long answer;
} rows[] = {
    // Handles that name no live object.
    {r_close_unknown, VO_INVALID_HANDLE},
    {r_close_twice, VO_INVALID_HANDLE},
    {r_closed_flip_status, VO_INVALID_HANDLE},
    {r_closed_flip_rate, VO_INVALID_HANDLE},
    {r_closed_flip_event, VO_INVALID_HANDLE},
    {r_reopen, 1},
    {r_queue_high_bits, KERNEL_BAD_FILE},
    {r_queue_still_there, CODE(0x8002003Cu)}, // timed out: the queue is there
    {r_player_close_twice, AVPLAYER_INVALID},
    // Arguments that stopped the process.
    {r_open_bus, VO_INVALID_VALUE},
    {r_eq_event_twice, KERNEL_EXISTS},
    {r_eq_event_past, KERNEL_INVALID},
    {r_eq_delete_past, KERNEL_INVALID},
    {r_user_data_null, 0},
    {r_flip_without_block, GNM_INVALID_COMMAND_BUFFER},
    {r_flip_misaligned_label, GNM_INVALID_COMMAND_BUFFER},
    {r_flip_index_all_ones, GNM_INVALID_COMMAND_BUFFER},
    {r_doorbell_past, 0},
    // Display buffers.
    {r_width_zero, VO_INVALID_VALUE},
    {r_width_huge, VO_INVALID_VALUE},
    {r_unknown_format, VO_INVALID_VALUE},
    {r_buffer_kernel_half, VO_INVALID_ADDRESS},
    {r_buffer_unmapped, VO_INVALID_ADDRESS},
    {r_buffer_tail_unmapped, VO_INVALID_ADDRESS},
    {r_flip_unregistered, VO_INVALID_INDEX},
    {r_eop_flip_unregistered, VO_INVALID_INDEX},
    {r_unregister_while_queued, 0},
    // Submissions.
    {r_dcb_unmapped, GNM_INVALID_COMMAND_BUFFER},
    {r_dcb_tail_unmapped, GNM_INVALID_COMMAND_BUFFER},
    {r_dcb_short, GNM_INVALID_COMMAND_BUFFER},
    {r_ccb_null_with_size, GNM_INVALID_COMMAND_BUFFER},
    // Compute queues.
    {r_ring_unmapped, GNM_INVALID_RING_BASE},
    {r_ring_kernel_half, GNM_INVALID_RING_BASE},
    {r_ring_too_long, GNM_INVALID_RING_SIZE},
    {r_ring_read_only_pointer, GNM_INVALID_READ_POINTER},
    // Values out of range.
    {r_hr_negative, KERNEL_INVALID},
    {r_hr_overflowing, KERNEL_INVALID},
    {r_hr_bad_nanoseconds, KERNEL_INVALID},
    {r_kevent_hr_data, -EFAULT},
    {r_flip_rate_past, VO_INVALID_VALUE},
    {r_unmap_unmapped, GNM_INVALID_QUEUE},
    {r_end_workload_twice, 2},
};

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    // Comes first because the rows take edge and read_only from this mapping.
    map_unreachable_memory();
    char* memory = gpu_memory(0x40000);
    ready(memory != 0, 4);
    slots = memory;
    nops = (unsigned*)(memory + 0x10000);
    // Four fillers make the 16 bytes that the submissions of this buffer announce.
    for (int i = 0; i < 4; ++i) {
        nops[i] = 0x80000000u; // type-2 fillers
    }
    flip_dcb = (unsigned*)(memory + 0x11000);
    ring = (unsigned*)(memory + 0x12000);
    display = (unsigned char*)memory + 0x20000;

    ready(sceKernelCreateEqueue(&queue, "gpu_calls") == 0, 5);
    port = sceVideoOutOpen(0, 0, 0, 0);
    ready(port == 1, 6);
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8R8G8B8_SRGB, 1, 0, DISPLAY_SIDE,
                                  DISPLAY_SIDE, DISPLAY_SIDE);
    void* const addresses[1] = {display};
    // Index 0 stays registered during the generated rows, whose flips name it.
    ready(sceVideoOutRegisterBuffers(port, 0, addresses, 1, &attribute) == 0, 7);
    struct InitData init;
    // Zeroing leaves the fields not set below at 0 instead of stack contents.
    memset(&init, 0, sizeof(init));
    init.memory.alloc = allocate;
    init.memory.free = release;
    init.memory.alloc_texture = allocate;
    init.memory.free_texture = release;
    player = sceAvPlayerInit(&init);
    closed_player = sceAvPlayerInit(&init);
    // One player is closed at once, while the other stays live for the rows that need a working
    // handle.
    ready(player != 0 && closed_player != 0 && sceAvPlayerClose(closed_player) == 0, 8);

    // These rows run before the named ones, which close the port. Adding 1 keeps row 0 apart from
    // success, and the codes stay clear of the named rows' 150 while there are at most 149 rows.
    for (unsigned row = 0; row < GPU_CALL_COUNT; ++row) {
        if (!check_row(row)) {
            exit(1 + (int)row);
        }
    }
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const long got = rows[i].call();
        // The second comparison looks at the low 32 bits alone: 0x100000001 passes for an expected
        // 1, while a negative code has to match in full.
        if (got != rows[i].answer && (long)(unsigned)got != rows[i].answer) {
            exit(150 + (int)i);
        }
    }
    exit(0);
}
