#include "gpu_title.h"

// Maps a compute queue on a 256-dword ring and rings its doorbell twice, the second time across
// the ring's end; each time a dispatch of cs_arith and a release-memory fence with its interrupt.
// Then one dispatch from a draw command buffer on the graphics ring. Checks the 256 results of
// each against the same arithmetic, the fences and the published read index; exits with 0, or
// with the number of the first check that failed.

#define RING_DWORDS 256
#define GROUPS 4
#define RESULTS (GROUPS * 64)

// Layout of the title's direct memory.
#define RING 0x0
#define READ_INDEX 0x1000
#define FENCES 0x1100
#define PROGRAMS 0x2000
#define DCB 0x3000
#define OUTPUTS 0x10000
#define MEMORY_SIZE 0x20000

static unsigned expected(unsigned i, unsigned key) {
    return i * i * 3 ^ key;
}

static int results_match(const volatile unsigned* out, unsigned key) {
    for (unsigned i = 0; i < RESULTS; ++i) {
        if (out[i] != expected(i, key)) {
            return 0;
        }
    }
    return 1;
}

// The shader, its user data (output V#, key) and a dispatch of GROUPS groups.
static void write_dispatch(struct Pm4* cmd, const unsigned* record, const void* out,
                           unsigned key) {
    sceGnmSetCsShader(cmd->at, 25, record);
    cmd->at += 25;
    unsigned user_data[5];
    gpu_buffer_sharp(user_data, out, RESULTS * 4);
    user_data[4] = key;
    pm4_sh(cmd, 0x240, user_data, 5, 1); // COMPUTE_USER_DATA_0
    sceGnmDispatchDirect(cmd->at, 9, GROUPS, 1, 1, 0);
    cmd->at += 9;
}

// Copies `count` dwords into the ring from dword `at` on, across its end; returns the new
// write offset.
static unsigned ring_write(volatile unsigned* ring, unsigned at, const unsigned* words,
                           unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        ring[(at + i) % RING_DWORDS] = words[i];
    }
    return (at + count) % RING_DWORDS;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    volatile unsigned* ring = (volatile unsigned*)(memory + RING);
    volatile unsigned* read_index = (volatile unsigned*)(memory + READ_INDEX);
    volatile unsigned* fences = (volatile unsigned*)(memory + FENCES);
    *read_index = 0xFFFFFFFFu;
    fences[0] = fences[1] = fences[2] = 0;
    unsigned char* at = memory + PROGRAMS;
    const unsigned char* cs = gpu_program(&at, gcn_cs_arith, sizeof(gcn_cs_arith));
    unsigned record[7];
    gpu_cs_record(record, cs, 5);
    const unsigned keys[3] = {0x1234567u, 0xA5A5A5A5u, 0x0F0F0F0Fu};
    volatile unsigned* outs[3];
    for (int i = 0; i < 3; ++i) {
        outs[i] = (volatile unsigned*)(memory + OUTPUTS + i * RESULTS * 4);
        for (unsigned j = 0; j < RESULTS; ++j) {
            outs[i][j] = 0xDEADBEEFu;
        }
    }

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "compute_dispatch") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_COMPUTE0_RELMEM, 0) == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    const int vqid = sceGnmMapComputeQueue(0, 0, (unsigned long)ring, RING_DWORDS,
                                           (unsigned*)read_index);
    expect(vqid >= 1);
    expect(*read_index == 0);

    // The first batch fills the ring up to dword 230, the second runs across its end.
    unsigned batch[RING_DWORDS];
    struct Pm4 cmd = {batch};
    pm4_nop(&cmd, 182);
    write_dispatch(&cmd, record, (const void*)outs[0], keys[0]);
    pm4_release_mem_interrupt(&cmd, (unsigned long)&fences[0], 1);
    unsigned offset = ring_write(ring, 0, batch, (unsigned)(cmd.at - batch));
    expect(offset == 230);
    sceGnmDingDong((unsigned)vqid, offset);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_COMPUTE0_RELMEM, 20));
    expect(fences[0] == 1);
    expect(results_match(outs[0], keys[0]));
    expect(*read_index == 230);

    cmd.at = batch;
    write_dispatch(&cmd, record, (const void*)outs[1], keys[1]);
    pm4_release_mem_interrupt(&cmd, (unsigned long)&fences[1], 2);
    offset = ring_write(ring, offset, batch, (unsigned)(cmd.at - batch));
    expect(offset == 22);
    sceGnmDingDong((unsigned)vqid, offset);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_COMPUTE0_RELMEM, 20));
    expect(fences[1] == 2);
    expect(results_match(outs[1], keys[1]));
    expect(*read_index == 22);

    // One dispatch from a draw command buffer on the graphics ring.
    unsigned* dcb = (unsigned*)(memory + DCB);
    cmd.at = dcb;
    write_dispatch(&cmd, record, (const void*)outs[2], keys[2]);
    pm4_eop_write_interrupt(&cmd, (unsigned long)&fences[2], 3);
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {(unsigned)(cmd.at - dcb) * 4};
    expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
    expect(fences[2] == 3);
    expect(results_match(outs[2], keys[2]));
    expect(sceGnmSubmitDone() == 0);
    exit(0);
}
