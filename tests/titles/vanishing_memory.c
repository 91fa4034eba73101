#include "gpu_title.h"

// Memory the game takes away under a packet, one case per build (VANISH_CASE):
// 1 makes a compute queue's read index read-only after mapping the queue, then rings it;
// 2 unmaps the word a graphics-ring WAIT_REG_MEM polls while it waits;
// 3 unmaps the indirect buffer that holds a waiting WAIT_REG_MEM, then sets its word;
// 4 unmaps the compute ring that holds a waiting WAIT_REG_MEM, then sets its word;
// 5 unmaps the destination of WRITE_DATA packets queued behind a dispatch, over and over;
// 6 unmaps the semaphore a graphics-ring MEM_SEMAPHORE waits on.
// The command processor drops what can no longer be touched and goes on: exits with 0 once a
// fence written after it has landed, or with the number of the first check that failed.

#define PROT_CPU_READ 0x01
#define PROT_GPU_READ 0x10
#define VICTIM_SIZE 0x10000
#define MEMORY_SIZE 0x40000
#define RING_DWORDS 256

// Layout of the title's own direct memory.
#define RING 0x0
#define READ_INDEX 0x1000
#define FENCES 0x1100
#define LABEL 0x1200
#define PROGRAMS 0x2000
#define DCB 0x4000
#define OUTPUTS 0x10000

int sceKernelMunmap(void* address, unsigned long length);
int sceKernelMprotect(const void* address, unsigned long length, int protection);

// Direct memory the GPU reads and writes, mapped apart so that it can be taken away alone.
static unsigned char* victim_memory(void) {
    unsigned char* victim = gpu_memory(VICTIM_SIZE);
    expect(victim != 0);
    return victim;
}

// WAIT_REG_MEM until the word at `address` equals `reference`.
static void wait_word(struct Pm4* cmd, unsigned long address, unsigned reference, int compute) {
    *cmd->at++ = pm4_header(0x3C, 6, compute);
    *cmd->at++ = 3u | 1u << 4; // equal, memory
    *cmd->at++ = (unsigned)address;
    *cmd->at++ = (unsigned)(address >> 32);
    *cmd->at++ = reference;
    *cmd->at++ = 0xFFFFFFFFu;
    *cmd->at++ = 10;
}

static void indirect_buffer(struct Pm4* cmd, const unsigned* buffer, unsigned dwords) {
    *cmd->at++ = pm4_header(0x3F, 3, 0);
    *cmd->at++ = (unsigned)(unsigned long)buffer;
    *cmd->at++ = (unsigned)((unsigned long)buffer >> 32) & 0xFFFF;
    *cmd->at++ = dwords;
}

static void write_data(struct Pm4* cmd, unsigned long address, unsigned value) {
    *cmd->at++ = pm4_header(0x37, 4, 0);
    *cmd->at++ = 5u << 8; // destination: memory
    *cmd->at++ = (unsigned)address;
    *cmd->at++ = (unsigned)(address >> 32);
    *cmd->at++ = value;
}

static void submit(unsigned* dcb, struct Pm4* cmd) {
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {(unsigned)(cmd->at - dcb) * 4};
    expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
}

// Submits an end-of-pipe fence and waits for it: the command processor is still walking.
static void fence_lands(long queue, unsigned char* memory, unsigned value) {
    volatile unsigned* fence = (volatile unsigned*)(memory + FENCES);
    unsigned* dcb = (unsigned*)(memory + DCB + 0x800);
    struct Pm4 cmd = {dcb};
    pm4_eop_write_interrupt(&cmd, (unsigned long)fence, value);
    submit(dcb, &cmd);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
    expect(*fence == value);
}

static int map_queue(unsigned char* ring, volatile unsigned* read_index) {
    const int vqid = sceGnmMapComputeQueue(0, 0, (unsigned long)ring, RING_DWORDS,
                                           (unsigned*)read_index);
    expect(vqid >= 1);
    return vqid;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    volatile unsigned* fences = (volatile unsigned*)(memory + FENCES);
    volatile unsigned* label = (volatile unsigned*)(memory + LABEL);
    fences[0] = fences[1] = 0;
    *label = 0;
    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "vanishing_memory") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_COMPUTE0_RELMEM, 0) == 0);
    unsigned* dcb = (unsigned*)(memory + DCB);
    struct Pm4 cmd = {dcb};

#if VANISH_CASE == 1
    unsigned char* victim = victim_memory();
    volatile unsigned* read_index = (volatile unsigned*)victim;
    const int vqid = map_queue(memory + RING, read_index);
    expect(*read_index == 0);
    expect(sceKernelMprotect(victim, VICTIM_SIZE, PROT_CPU_READ | PROT_GPU_READ) == 0);
    unsigned* ring = (unsigned*)(memory + RING);
    cmd.at = ring;
    pm4_release_mem_interrupt(&cmd, (unsigned long)&fences[1], 7);
    sceGnmDingDong((unsigned)vqid, (unsigned)(cmd.at - ring));
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_COMPUTE0_RELMEM, 20));
    expect(fences[1] == 7);
    expect(*read_index == 0);
#elif VANISH_CASE == 2
    unsigned char* victim = victim_memory();
    volatile unsigned* word = (volatile unsigned*)victim;
    *word = 0;
    wait_word(&cmd, (unsigned long)word, 1, 0);
    submit(dcb, &cmd);
    usleep(300000);
    expect(sceKernelMunmap(victim, VICTIM_SIZE) == 0);
#elif VANISH_CASE == 3
    unsigned char* victim = victim_memory();
    unsigned* ib = (unsigned*)victim;
    struct Pm4 inner = {ib};
    wait_word(&inner, (unsigned long)label, 1, 0);
    pm4_nop(&inner, 8);
    indirect_buffer(&cmd, ib, (unsigned)(inner.at - ib));
    submit(dcb, &cmd);
    usleep(300000);
    expect(sceKernelMunmap(victim, VICTIM_SIZE) == 0);
    *label = 1;
#elif VANISH_CASE == 4
    unsigned char* victim = victim_memory();
    volatile unsigned* read_index = (volatile unsigned*)(memory + READ_INDEX);
    const int vqid = map_queue(victim, read_index);
    unsigned* ring = (unsigned*)victim;
    cmd.at = ring;
    wait_word(&cmd, (unsigned long)label, 1, 1);
    pm4_nop(&cmd, 8);
    pm4_release_mem_interrupt(&cmd, (unsigned long)&fences[1], 7);
    sceGnmDingDong((unsigned)vqid, (unsigned)(cmd.at - ring));
    usleep(300000);
    expect(sceKernelMunmap(victim, VICTIM_SIZE) == 0);
    *label = 1;
    usleep(100000);
#elif VANISH_CASE == 5
    // A dispatch in front holds each WRITE_DATA in the draw pipe while its page goes.
    unsigned char* at = memory + PROGRAMS;
    const unsigned char* cs = gpu_program(&at, gcn_cs_arith, sizeof(gcn_cs_arith));
    unsigned record[7];
    gpu_cs_record(record, cs, 5);
    for (unsigned round = 0; round < 12; ++round) {
        unsigned char* victim = victim_memory();
        cmd.at = dcb;
        sceGnmSetCsShader(cmd.at, 25, record);
        cmd.at += 25;
        unsigned user_data[5];
        gpu_buffer_sharp(user_data, memory + OUTPUTS, 64 * 4);
        user_data[4] = round;
        pm4_sh(&cmd, 0x240, user_data, 5, 1);
        sceGnmDispatchDirect(cmd.at, 9, 1, 1, 1, 0);
        cmd.at += 9;
        for (unsigned i = 0; i < 64; ++i) {
            write_data(&cmd, (unsigned long)(victim + i * 256), i);
        }
        submit(dcb, &cmd);
        usleep(round % 4 * 500);
        expect(sceKernelMunmap(victim, VICTIM_SIZE) == 0);
        fence_lands(queue, memory, 100 + round);
    }
#elif VANISH_CASE == 6
    unsigned char* victim = victim_memory();
    volatile unsigned long* semaphore = (volatile unsigned long*)victim;
    *semaphore = 0;
    *cmd.at++ = pm4_header(0x39, 2, 0);
    *cmd.at++ = (unsigned)(unsigned long)semaphore;
    *cmd.at++ = ((unsigned)((unsigned long)semaphore >> 32) & 0xFF) | 7u << 29; // wait
    submit(dcb, &cmd);
    usleep(300000);
    expect(sceKernelMunmap(victim, VICTIM_SIZE) == 0);
#else
#error VANISH_CASE names no case
#endif
    fence_lands(queue, memory, 42);
    expect(sceGnmSubmitDone() == 0);
    exit(0);
}
