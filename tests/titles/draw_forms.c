#include "gpu_title.h"
#include "draw_forms.h"
#include "tests/draw_forms_programs.h"

// One frame with a cell for each draw and dispatch form the graphics ring serves (draw_forms.h):
// the direct draws with two instances, the indirect ones with the instances and first instances
// of their records, the counted ones with counts below, equal to and above their maximum read
// from memory, and two dispatches that copy bars into vertex buffers that a draw then draws. The
// frame goes into a linear target in the title's memory; after the end-of-pipe fence the title
// compares it, pixel for pixel, with the frame the plain Vulkan program drew with the matching
// Vulkan calls (/app0/draw_forms.ppm), prints "draw_forms: <form>: N pixels differ" for each
// form whose cell differs (and for the rest of the frame), and exits with the number of such
// cells, or with a failed check's number from 100 on.

long sceKernelWrite(int fd, const void* data, unsigned long size);
int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* buffer, unsigned long size);
int sceKernelClose(int fd);
int sceGnmDrawIndex(unsigned* cmd, unsigned size, unsigned count, const void* indices,
                    unsigned modifier, unsigned) IMPORT_sceGnmDrawIndex;
int sceGnmDrawIndexOffset(unsigned* cmd, unsigned size, unsigned offset, unsigned count,
                          unsigned modifier) IMPORT_sceGnmDrawIndexOffset;
int sceGnmDrawIndirect(unsigned* cmd, unsigned size, unsigned offset, unsigned stage,
                       unsigned vertex_sgpr, unsigned instance_sgpr,
                       unsigned modifier) IMPORT_sceGnmDrawIndirect;
int sceGnmDrawIndexIndirect(unsigned* cmd, unsigned size, unsigned offset, unsigned stage,
                            unsigned vertex_sgpr, unsigned instance_sgpr,
                            unsigned modifier) IMPORT_sceGnmDrawIndexIndirect;
int sceGnmDrawIndirectMulti(unsigned* cmd, unsigned size, unsigned offset, unsigned count,
                            unsigned stage, unsigned vertex_sgpr, unsigned instance_sgpr,
                            unsigned modifier) IMPORT_sceGnmDrawIndirectMulti;
int sceGnmDrawIndexIndirectMulti(unsigned* cmd, unsigned size, unsigned offset, unsigned count,
                                 unsigned stage, unsigned vertex_sgpr, unsigned instance_sgpr,
                                 unsigned modifier) IMPORT_sceGnmDrawIndexIndirectMulti;
int sceGnmDrawIndexIndirectCountMulti(unsigned* cmd, unsigned size, unsigned offset,
                                      unsigned count, const void* count_address, unsigned stage,
                                      unsigned vertex_sgpr, unsigned instance_sgpr,
                                      unsigned modifier) IMPORT_sceGnmDrawIndexIndirectCountMulti;
int sceGnmDispatchIndirect(unsigned* cmd, unsigned size, unsigned offset,
                           unsigned modifier) IMPORT_sceGnmDispatchIndirect;

#define NAME "draw_forms"
#define FENCE_VALUE 0xD4A3F0E5u
#define STAGE_VS 2
#define BASE_VERTEX_SGPR 4
#define FIRST_INSTANCE_SGPR 5
#define BAR_BYTES (6 * 32)

// Layout of the title's direct memory. The indices start inside a page, as a game's would.
#define COMMANDS 0x0
#define COMMAND_DWORDS 0x4000
#define PROGRAMS 0x10000
#define VERTICES 0x20000
#define INDICES 0x30040
#define ARGUMENTS 0x31000
#define COUNTS 0x31400
#define COPIES 0x32000 // the dispatches' vertex buffers, one of DF_BARS bars for each
#define FENCE 0x33000
#define TARGET 0x100000
#define REFERENCE 0x500000
#define REFERENCE_BYTES 0x300000
#define MEMORY_SIZE 0x800000

static void print(const char* text) {
    sceKernelWrite(1, text, strlen(text));
}

static char* put_text(char* at, const char* text) {
    while (*text != 0) {
        *at++ = *text++;
    }
    return at;
}

static void type3(struct Pm4* cmd, unsigned opcode, const unsigned* body, unsigned count) {
    *cmd->at++ = pm4_header(opcode, count, 0);
    for (unsigned i = 0; i < count; ++i) {
        *cmd->at++ = body[i];
    }
}

static void type3_1(struct Pm4* cmd, unsigned opcode, unsigned value) {
    type3(cmd, opcode, &value, 1);
}

static void type3_address(struct Pm4* cmd, unsigned opcode, const void* address) {
    const unsigned long a = (unsigned long)address;
    const unsigned body[2] = {(unsigned)a, (unsigned)(a >> 32)};
    type3(cmd, opcode, body, 2);
}

// The V# of `count` 32-byte vertices of 32_32_32_32 floats.
static void vertex_sharp(unsigned* sharp, const void* vertices, unsigned count) {
    sharp[0] = (unsigned)(unsigned long)vertices;
    sharp[1] = ((unsigned)((unsigned long)vertices >> 32) & 0xFFFF) | 32u << 16;
    sharp[2] = count;
    sharp[3] = 0xFAC | 7u << 12 | 14u << 15;
}

// vs_instanced's user data: the vertices, the base vertex and no first instance.
static void vertex_user_data(struct Pm4* cmd, const void* vertices, unsigned count,
                             unsigned base_vertex) {
    unsigned user_data[6];
    vertex_sharp(user_data, vertices, count);
    user_data[4] = base_vertex;
    user_data[5] = 0;
    pm4_sh(cmd, 0x04C, user_data, 6, 0); // SPI_SHADER_USER_DATA_VS_0
}

// The draw command buffer: the target, the shaders, a draw or dispatch of each form in turn and
// the end-of-pipe fence write with its interrupt. Returns its size in dwords.
static unsigned write_frame(unsigned* dcb, unsigned char* memory, const void* vs, const void* ps,
                            const void* cs) {
    struct Pm4 cmd = {dcb};
    cmd.at += sceGnmDrawInitDefaultHardwareState200(cmd.at, 256);
    gpu_color_target(&cmd, memory + TARGET, DF_WIDTH, DF_HEIGHT, SWAP_ALT);
    const unsigned viewport[6] = {pm4_float(1024.0f), pm4_float(1024.0f), pm4_float(1024.0f),
                                  pm4_float(1024.0f), pm4_float(1.0f),    pm4_float(0.0f)};
    pm4_context(&cmd, 0x10F, viewport, 6); // 0..2048 pixels onto clip space
    pm4_uconfig1(&cmd, 0x242, 4);          // VGT_PRIMITIVE_TYPE: triangle list

    unsigned vs_record[7];
    gpu_vs_record(vs_record, vs, 6);
    vs_record[2] |= 3u << 24; // VGPR_COMP_CNT: the instance in v3
    sceGnmSetVsShader(cmd.at, 29, vs_record, 0);
    cmd.at += 29;
    unsigned ps_record[12];
    gpu_ps_record(ps_record, ps, 0);
    sceGnmSetPsShader(cmd.at, 40, ps_record);
    cmd.at += 40;
    pm4_context1(&cmd, 0x191, 0); // SPI_PS_INPUT_CNTL_0: parameter 0

    unsigned char* vertices = memory + VERTICES;
    const unsigned char* indices = memory + INDICES;
    type3_1(&cmd, 0x2F, DF_DIRECT_INSTANCES); // NUM_INSTANCES
    vertex_user_data(&cmd, vertices, DF_VERTICES, 0);
    sceGnmDrawIndex(cmd.at, 10, 6, indices + 2 * df_region(DF_INDEX_2, 0), 0, 0);
    cmd.at += 10;

    type3_1(&cmd, 0x2A, 0); // INDEX_TYPE: 16-bit
    type3_address(&cmd, 0x26, indices);
    type3_1(&cmd, 0x13, DF_INDEX_COUNT); // INDEX_BUFFER_SIZE
    sceGnmDrawIndexOffset(cmd.at, 9, df_region(DF_INDEX_OFFSET_2, 0), 6, 0);
    cmd.at += 9;
    type3_1(&cmd, 0x13, DF_INDEX_COUNT);

    // A direct draw between the index buffer's size and the indirect draws.
    vertex_user_data(&cmd, vertices, DF_VERTICES, df_slot(DF_INDEX_AUTO, 0) * 6);
    sceGnmDrawIndexAuto(cmd.at, 7, 6, 0);
    cmd.at += 7;

    vertex_user_data(&cmd, vertices, DF_VERTICES, 0);
    const unsigned long arguments = (unsigned long)(memory + ARGUMENTS);
    const unsigned set_base[3] = {1, (unsigned)arguments, (unsigned)(arguments >> 32)};
    type3(&cmd, 0x11, set_base, 3);
    sceGnmDrawIndirect(cmd.at, 9, DF_ARGS_INDIRECT * 4, STAGE_VS, BASE_VERTEX_SGPR,
                       FIRST_INSTANCE_SGPR, 0);
    cmd.at += 9;
    sceGnmDrawIndexIndirect(cmd.at, 9, DF_ARGS_INDEX_INDIRECT * 4, STAGE_VS, BASE_VERTEX_SGPR,
                            FIRST_INSTANCE_SGPR, 0);
    cmd.at += 9;
    sceGnmDrawIndirectMulti(cmd.at, 11, DF_ARGS_INDIRECT_MULTI * 4, 2, STAGE_VS,
                            BASE_VERTEX_SGPR, FIRST_INSTANCE_SGPR, 0);
    cmd.at += 11;
    sceGnmDrawIndexIndirectMulti(cmd.at, 11, DF_ARGS_INDEX_INDIRECT_MULTI * 4, 2, STAGE_VS,
                                 BASE_VERTEX_SGPR, FIRST_INSTANCE_SGPR, 0);
    cmd.at += 11;
    const unsigned counted[3] = {DF_ARGS_COUNT_BELOW, DF_ARGS_COUNT_EQUAL, DF_ARGS_COUNT_ABOVE};
    for (unsigned i = 0; i < 3; ++i) {
        sceGnmDrawIndexIndirectCountMulti(cmd.at, 16, counted[i] * 4, DF_COUNT_MAX,
                                          memory + COUNTS + 4 * i, STAGE_VS, BASE_VERTEX_SGPR,
                                          FIRST_INSTANCE_SGPR, 0);
        cmd.at += 16;
    }

    unsigned cs_record[7];
    gpu_cs_record(cs_record, cs, 8);
    cs_record[4] = 48; // threads a group
    sceGnmSetCsShader(cmd.at, 25, cs_record);
    cmd.at += 25;
    type3_1(&cmd, 0x2F, 1);
    // The indirect dispatch first: nothing before it set the dispatch initiator.
    for (unsigned form = DF_DISPATCH_INDIRECT; form >= DF_DISPATCH_DIRECT; --form) {
        unsigned char* copies = memory + COPIES + (form - DF_DISPATCH_DIRECT) * 0x400;
        unsigned user_data[8];
        gpu_buffer_sharp(user_data, vertices + df_slot(form, 0) * BAR_BYTES, DF_BARS * BAR_BYTES);
        gpu_buffer_sharp(user_data + 4, copies, DF_BARS * BAR_BYTES);
        pm4_sh(&cmd, 0x240, user_data, 8, 1); // COMPUTE_USER_DATA_0
        if (form == DF_DISPATCH_DIRECT) {
            sceGnmDispatchDirect(cmd.at, 9, DF_DISPATCH_GROUPS, 1, 1, 0);
            cmd.at += 9;
        } else {
            sceGnmDispatchIndirect(cmd.at, 7, DF_ARGS_DISPATCH * 4, 0);
            cmd.at += 7;
        }
        vertex_user_data(&cmd, copies, DF_BARS * 6, 0);
        sceGnmDrawIndexAuto(cmd.at, 7, DF_BARS * 6, 0);
        cmd.at += 7;
    }

    pm4_eop_write_interrupt(&cmd, (unsigned long)(memory + FENCE), FENCE_VALUE);
    return (unsigned)(cmd.at - dcb);
}

// The reference frame's R, G, B bytes, after the header of the binary PPM; null when it is not a
// 1280 x 720 frame.
static const unsigned char* read_reference(unsigned char* buffer) {
    const int fd = sceKernelOpen("/app0/draw_forms.ppm", 0, 0);
    if (fd < 0) {
        return 0;
    }
    unsigned long size = 0;
    for (;;) {
        const long n = sceKernelRead(fd, buffer + size, REFERENCE_BYTES - size);
        if (n <= 0) {
            break;
        }
        size += (unsigned long)n;
    }
    sceKernelClose(fd);
    static const char header[] = "P6\n1280 720\n255\n";
    const unsigned long header_bytes = sizeof(header) - 1;
    if (size != header_bytes + DF_WIDTH * DF_HEIGHT * 3 ||
        memcmp(buffer, header, header_bytes) != 0) {
        return 0;
    }
    return buffer + header_bytes;
}

// The cell of pixel (x, y): its form, or DF_FORM_COUNT for the rest of the frame.
static unsigned cell_of(unsigned x, unsigned y) {
    const unsigned cell = y / DF_CELL_HEIGHT * 4 + x / DF_CELL_WIDTH;
    return cell < DF_FORM_COUNT ? cell : DF_FORM_COUNT;
}

// Prints each cell that differs from the reference; returns how many do.
static int compare(const unsigned char* target, const unsigned char* reference) {
    unsigned long differ[DF_FORM_COUNT + 1];
    for (unsigned i = 0; i <= DF_FORM_COUNT; ++i) {
        differ[i] = 0;
    }
    for (unsigned y = 0; y < DF_HEIGHT; ++y) {
        for (unsigned x = 0; x < DF_WIDTH; ++x) {
            const unsigned char* bgra = target + (y * DF_WIDTH + x) * 4;
            const unsigned char* rgb = reference + (y * DF_WIDTH + x) * 3;
            if (bgra[2] != rgb[0] || bgra[1] != rgb[1] || bgra[0] != rgb[2]) {
                ++differ[cell_of(x, y)];
            }
        }
    }
    int cells = 0;
    for (unsigned i = 0; i <= DF_FORM_COUNT; ++i) {
        if (differ[i] == 0) {
            continue;
        }
        ++cells;
        char line[160];
        char* at = put_text(line, NAME ": ");
        at = put_text(at, i < DF_FORM_COUNT ? df_form_names[i] : "the rest of the frame");
        at = put_text(at, ": ");
        at = put_unsigned(at, differ[i]);
        at = put_text(at, " pixels differ\n");
        *at = 0;
        print(line);
    }
    return cells;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    title_checks = 99;
    unsigned char* memory = gpu_memory(MEMORY_SIZE);
    expect(memory != 0);
    const unsigned char* reference = read_reference(memory + REFERENCE);
    expect(reference != 0);

    unsigned char* target = memory + TARGET;
    for (unsigned i = 0; i < DF_WIDTH * DF_HEIGHT; ++i) {
        target[i * 4 + 0] = DF_CLEAR_B;
        target[i * 4 + 1] = DF_CLEAR_G;
        target[i * 4 + 2] = DF_CLEAR_R;
        target[i * 4 + 3] = 255;
    }
    float* vertices = (float*)(memory + VERTICES);
    for (unsigned i = 0; i < DF_VERTICES; ++i) {
        df_vertex(i, vertices + i * 8);
    }
    unsigned short* indices = (unsigned short*)(memory + INDICES);
    for (unsigned i = 0; i < DF_INDEX_COUNT; ++i) {
        indices[i] = df_index(i);
    }
    df_arguments((unsigned*)(memory + ARGUMENTS));
    unsigned* counts = (unsigned*)(memory + COUNTS);
    for (unsigned i = 0; i < 3; ++i) {
        counts[i] = df_count_values[i];
    }
    memset(memory + COPIES, 0, 0x800);
    volatile unsigned* fence = (volatile unsigned*)(memory + FENCE);
    *fence = 0;

    unsigned char* at = memory + PROGRAMS;
    const unsigned char* vs = gpu_program(&at, gcn_vs_instanced, sizeof(gcn_vs_instanced));
    const unsigned char* ps = gpu_program(&at, gcn_ps_colour, sizeof(gcn_ps_colour));
    const unsigned char* cs = gpu_program(&at, gcn_cs_copy, sizeof(gcn_cs_copy));

    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, NAME) == 0);
    expect(sceGnmAddEqEvent(queue, EVENT_GFX_EOP, 0) == 0);
    unsigned* dcb = (unsigned*)(memory + COMMANDS);
    void* dcbs[1] = {dcb};
    unsigned sizes[1] = {write_frame(dcb, memory, vs, ps, cs) * 4};
    expect(sizes[0] <= COMMAND_DWORDS * 4);
    expect(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    expect(wait_event(queue, FILTER_GRAPHICS_CORE, EVENT_GFX_EOP, 20));
    expect(*fence == FENCE_VALUE);
    expect(sceGnmSubmitDone() == 0);
    exit(compare(target, reference));
}
