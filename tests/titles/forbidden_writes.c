#include "gpu_title.h"

// Writes labels where the GPU may not write: with WRITE_DATA and an end-of-pipe fence into
// direct memory mapped CPU-read and GPU-read, the same into direct memory the CPU may write but
// the GPU only read, and with WRITE_DATA into its own code; a shader's stores into the CPU-read,
// GPU-read memory are not read back into it. Then an
// end-of-pipe fence with its interrupt into ordinary direct memory. The command processor drops
// the forbidden writes and goes on: exits with 0 once the last fence has landed and nothing
// forbidden has changed, or with the number of the first check that failed.

#define PROT_CPU_READ 0x01
#define PROT_CPU_WRITE 0x02
#define PROT_GPU_READ 0x10
#define MEMORY_SIZE 0x10000

// WRITE_DATA of one dword to memory.
static void write_label(struct Pm4* cmd, unsigned long address, unsigned value) {
    *cmd->at++ = pm4_header(0x37, 4, 0);
    *cmd->at++ = 5u << 8; // destination: memory
    *cmd->at++ = (unsigned)address;
    *cmd->at++ = (unsigned)(address >> 32);
    *cmd->at++ = value;
}

// An end-of-pipe fence of one dword without an interrupt.
static void eop_label(struct Pm4* cmd, unsigned long address, unsigned value) {
    *cmd->at++ = pm4_header(0x47, 5, 0);
    *cmd->at++ = 0x14 | 5u << 8;
    *cmd->at++ = (unsigned)address & ~3u;
    *cmd->at++ = ((unsigned)(address >> 32) & 0xFFFF) | 1u << 29;
    *cmd->at++ = value;
    *cmd->at++ = 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    long offset = 0;
    void* address = 0;
    expect(sceKernelAllocateDirectMemory(0, 0x7FFFFFFFFFFFL, MEMORY_SIZE, 0x10000, 0, &offset) ==
           0);
    expect(sceKernelMapDirectMemory(&address, MEMORY_SIZE, PROT_CPU_READ | PROT_GPU_READ, 0,
                                    offset, 0x10000) == 0);
    const volatile unsigned* read_only = (const volatile unsigned*)address;
    void* cpu_address = 0;
    expect(sceKernelAllocateDirectMemory(0, 0x7FFFFFFFFFFFL, MEMORY_SIZE, 0x10000, 0, &offset) ==
           0);
    expect(sceKernelMapDirectMemory(&cpu_address, MEMORY_SIZE,
                                    PROT_CPU_READ | PROT_CPU_WRITE | PROT_GPU_READ, 0, offset,
                                    0x10000) == 0);
    volatile unsigned* cpu_only = (volatile unsigned*)cpu_address;
    cpu_only[0] = cpu_only[1] = 0;
    volatile unsigned* fence = (volatile unsigned*)memory;
    *fence = 0;
    const volatile unsigned* code = (const volatile unsigned*)(unsigned long)&write_label;
    const unsigned code_word = *code;

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "forbidden_writes") == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);

    unsigned* dcb = (unsigned*)(memory + 0x1000);
    struct Pm4 cmd = {dcb};
    // cs_arith's 256 results into the read-only mapping, 4 KiB in.
    unsigned char* at = memory + 0x8000;
    const unsigned char* cs = gpu_program(&at, gcn_cs_arith, sizeof(gcn_cs_arith));
    unsigned record[7];
    gpu_cs_record(record, cs, 5);
    const volatile unsigned* stored = read_only + 1024;
    sceGnmSetCsShader(cmd.at, 25, record);
    cmd.at += 25;
    unsigned user_data[5];
    gpu_buffer_sharp(user_data, (const void*)stored, 256 * 4);
    user_data[4] = 0x5A5A5A5Au;
    pm4_sh(&cmd, 0x240, user_data, 5, 1);
    sceGnmDispatchDirect(cmd.at, 9, 4, 1, 1, 0);
    cmd.at += 9;
    write_label(&cmd, (unsigned long)read_only, 1);
    eop_label(&cmd, (unsigned long)(read_only + 1), 2);
    write_label(&cmd, (unsigned long)code, 3);
    write_label(&cmd, (unsigned long)cpu_only, 5);
    eop_label(&cmd, (unsigned long)(cpu_only + 1), 6);
    pm4_eop_write_interrupt(&cmd, (unsigned long)fence, 4);
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {(unsigned)(cmd.at - dcb) * 4};
    expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
    expect(*fence == 4);
    expect(read_only[0] == 0);
    expect(read_only[1] == 0);
    expect(*code == code_word);
    expect(cpu_only[0] == 0);
    expect(cpu_only[1] == 0);
    for (unsigned i = 0; i < 256; ++i) {
        expect(stored[i] == 0);
    }
    expect(sceGnmSubmitDone() == 0);
    exit(0);
}
