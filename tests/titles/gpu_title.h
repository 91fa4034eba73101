#pragma once

// What the GPU titles share: the entry points of the kernel, the graphics driver and video out
// they call, direct memory that the GPU reads and writes, event-queue waits, and their programs.

#include "title.h"
#include "pm4.h"
#include "tests/gpu_nids.h"
#include "tests/gpu_programs.h"

#define FILTER_VIDEO_OUT (-13)
#define FILTER_GRAPHICS_CORE (-14)
#define EVENT_GFX_EOP 64
#define EVENT_COMPUTE0_RELMEM 0
#define EVENT_FLIP 6

#define PROT_CPU_RW 0x03
#define PROT_GPU_RW 0x30

int sceKernelAllocateDirectMemory(long search_start, long search_end, unsigned long length,
                                  unsigned long alignment, int type, long* offset);
int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags,
                             long offset, unsigned long alignment);
int usleep(unsigned microseconds);

int sceGnmAddEqEvent(long queue, unsigned long id, void* udata);
int sceGnmDrawInitDefaultHardwareState200(unsigned* cmd, unsigned size);
int sceGnmSetVsShader(unsigned* cmd, unsigned size, const unsigned* record, unsigned modifier);
int sceGnmSetPsShader(unsigned* cmd, unsigned size, const unsigned* record);
int sceGnmSetCsShader(unsigned* cmd, unsigned size, const unsigned* record);
int sceGnmSetEmbeddedVsShader(unsigned* cmd, unsigned size, unsigned id, unsigned modifier)
    IMPORT_sceGnmSetEmbeddedVsShader;
int sceGnmSetEmbeddedPsShader(unsigned* cmd, unsigned size, unsigned id, unsigned modifier)
    IMPORT_sceGnmSetEmbeddedPsShader;
int sceGnmDrawIndexAuto(unsigned* cmd, unsigned size, unsigned count, unsigned modifier)
    IMPORT_sceGnmDrawIndexAuto;
int sceGnmDispatchDirect(unsigned* cmd, unsigned size, unsigned x, unsigned y, unsigned z,
                         unsigned modifier) IMPORT_sceGnmDispatchDirect;
int sceGnmSubmitCommandBuffers(unsigned count, void** dcb, unsigned* dcb_sizes, void** ccb,
                               unsigned* ccb_sizes);
int sceGnmSubmitAndFlipCommandBuffers(unsigned count, void** dcb, unsigned* dcb_sizes,
                                      void** ccb, unsigned* ccb_sizes, unsigned video_out,
                                      unsigned buffer, unsigned flip_mode, long flip_arg);
int sceGnmSubmitDone(void);
int sceGnmMapComputeQueue(unsigned pipe, unsigned queue, unsigned long ring, unsigned ring_dwords,
                          unsigned* read_pointer);
void sceGnmDingDong(unsigned vqid, unsigned offset_dwords);

struct BufferAttribute {
    unsigned pixel_format;
    unsigned tiling_mode;
    unsigned aspect_ratio;
    unsigned width;
    unsigned height;
    unsigned pitch_in_pixel;
    unsigned option;
    unsigned reserved0;
    unsigned long reserved1;
};

int sceVideoOutOpen(int user, int bus, int index, const void* params);
void sceVideoOutSetBufferAttribute(struct BufferAttribute* attribute, unsigned pixel_format,
                                   unsigned tiling_mode, unsigned aspect_ratio, unsigned width,
                                   unsigned height, unsigned pitch_in_pixel);
int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int count,
                               const struct BufferAttribute* attribute);
int sceVideoOutAddFlipEvent(long queue, int handle, void* udata);
int sceVideoOutSubmitFlip(int handle, int buffer, int flip_mode, long flip_arg);

// `size` bytes of direct memory mapped for the CPU and the GPU, or null.
static inline void* gpu_memory(unsigned long size) {
    long offset = 0;
    void* address = 0;
    if (sceKernelAllocateDirectMemory(0, 0x7FFFFFFFFFFFL, size, 0x10000, 0, &offset) != 0 ||
        sceKernelMapDirectMemory(&address, size, PROT_CPU_RW | PROT_GPU_RW, 0, offset,
                                 0x10000) != 0) {
        return 0;
    }
    return address;
}

// Copies a program to the next 256-byte aligned place from `*at` on, moves `*at` past it and
// returns its address.
static inline const unsigned char* gpu_program(unsigned char** at, const unsigned* words,
                                               unsigned long size) {
    unsigned char* place = (unsigned char*)(((unsigned long)*at + 255) & ~255UL);
    memcpy(place, words, size);
    *at = place + size;
    return place;
}

// Waits up to `seconds` for an event with this filter and ident; 1 when it came.
static inline int wait_event(long queue, int filter, unsigned long ident, unsigned seconds) {
    for (unsigned waited = 0; waited < seconds * 10; ++waited) {
        struct Event events[4];
        int count = 0;
        unsigned timeout = 100000;
        if (sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == 0) {
            for (int i = 0; i < count; ++i) {
                if (events[i].filter == filter && events[i].ident == ident) {
                    return 1;
                }
            }
        }
    }
    return 0;
}

// A raw buffer descriptor (V#) of `bytes` bytes of 32-bit words.
static inline void gpu_buffer_sharp(unsigned* sharp, const void* base, unsigned bytes) {
    sharp[0] = (unsigned)(unsigned long)base;
    sharp[1] = (unsigned)((unsigned long)base >> 32) & 0xFFFF;
    sharp[2] = bytes;
    sharp[3] = 0x00027FAC;
}

// The T# of a linear 8_8_8_8 UNORM texture and an S# with point filters whose coordinates
// clamp to the last texel or wrap: user data of the texture-sampling pixel shaders.
static inline void gpu_texture_user_data(unsigned* user_data, const void* texels, unsigned width,
                                         unsigned height, int clamp) {
    const unsigned long base = (unsigned long)texels;
    user_data[0] = (unsigned)(base >> 8);
    user_data[1] = (unsigned)(base >> 40) | 10u << 20; // IMG_DATA_FORMAT_8_8_8_8, UNORM
    user_data[2] = (width - 1) | (height - 1) << 14;
    user_data[3] = 0xFAC | 8u << 20 | 9u << 28; // x, y, z, w; display linear aligned; 2D
    user_data[4] = (width - 1) << 13;            // pitch
    user_data[5] = 0;
    user_data[6] = 0;
    user_data[7] = 0;
    user_data[8] = clamp ? (2 | 2u << 3 | 2u << 6) : 0;
    user_data[9] = 0;
    user_data[10] = 0; // point filters
    user_data[11] = 0;
}

// User data of vs_position_param: the fetch subroutine and the V# of `count` 32-byte vertices
// of 32_32_32_32 floats.
static inline void gpu_vertex_user_data(unsigned* user_data, const void* fetch,
                                        const void* vertices, unsigned count) {
    user_data[0] = (unsigned)(unsigned long)fetch;
    user_data[1] = (unsigned)((unsigned long)fetch >> 32);
    user_data[2] = 0;
    user_data[3] = 0;
    user_data[4] = (unsigned)(unsigned long)vertices;
    user_data[5] = ((unsigned)((unsigned long)vertices >> 32) & 0xFFFF) | 32u << 16;
    user_data[6] = count;
    user_data[7] = 0xFAC | 7u << 12 | 14u << 15;
}

// The programs of a draw in GPU memory: vs_position_param, its fetch subroutine, a pixel shader.
struct DrawPrograms {
    const unsigned char* vs;
    const unsigned char* fetch;
    const unsigned char* ps;
    unsigned ps_user_sgprs;
};

static inline struct DrawPrograms gpu_draw_programs(unsigned char* at, const unsigned* ps,
                                                    unsigned long ps_size,
                                                    unsigned ps_user_sgprs) {
    struct DrawPrograms programs;
    programs.vs = gpu_program(&at, gcn_vs_position_param, sizeof(gcn_vs_position_param));
    programs.fetch = gpu_program(&at, gcn_fetch_position_param, sizeof(gcn_fetch_position_param));
    programs.ps = gpu_program(&at, ps, ps_size);
    programs.ps_user_sgprs = ps_user_sgprs;
    return programs;
}

// A compute record for sceGnmSetCsShader: `user_sgprs` user SGPRs, the group's x after them,
// 64 threads a group.
static inline void gpu_cs_record(unsigned* record, const void* code, unsigned user_sgprs) {
    record[0] = (unsigned)((unsigned long)code >> 8);
    record[1] = (unsigned)((unsigned long)code >> 40);
    record[2] = 3 | 2u << 6 | 1u << 21;
    record[3] = user_sgprs << 1 | 1u << 7; // TGID_X_EN
    record[4] = 64;
    record[5] = 1;
    record[6] = 1;
}

// A vertex record for sceGnmSetVsShader: program address, resources with `user_sgprs`, one
// parameter export and a four-component position.
static inline void gpu_vs_record(unsigned* record, const void* code, unsigned user_sgprs) {
    record[0] = (unsigned)((unsigned long)code >> 8);
    record[1] = (unsigned)((unsigned long)code >> 40);
    record[2] = 3 | 2u << 6 | 1u << 21; // 16 VGPRs, 24 SGPRs, DX10 clamp
    record[3] = user_sgprs << 1;
    record[4] = 0; // one parameter
    record[5] = 4; // position 0 with four components
    record[6] = 0;
}

// A pixel record for sceGnmSetPsShader: perspective-centre interpolation of one parameter, one
// 32-bit-per-channel colour export to target 0.
static inline void gpu_ps_record(unsigned* record, const void* code, unsigned user_sgprs) {
    record[0] = (unsigned)((unsigned long)code >> 8);
    record[1] = (unsigned)((unsigned long)code >> 40);
    record[2] = 3 | 2u << 6 | 1u << 21;
    record[3] = user_sgprs << 1;
    record[4] = 0;   // no depth export
    record[5] = 9;   // SPI_SHADER_32_ABGR to target 0
    record[6] = 0x2; // SPI_PS_INPUT_ENA: perspective centre
    record[7] = 0x2; // SPI_PS_INPUT_ADDR
    record[8] = 1;   // one interpolated parameter
    record[9] = 0;
    record[10] = 0;
    record[11] = 0xF; // CB_SHADER_MASK
}

#define SWAP_STD 0 // bytes R, G, B, A
#define SWAP_ALT 1 // bytes B, G, R, A

// The draw's shaders: the vertex shader over `count` vertices at `vertices`, the pixel shader
// interpolating parameter 0. The pixel shader's user data is the caller's.
static inline void gpu_draw_shaders(struct Pm4* cmd, const struct DrawPrograms* programs,
                                    const void* vertices, unsigned count) {
    unsigned vs_record[7];
    unsigned ps_record[12];
    gpu_vs_record(vs_record, programs->vs, 8);
    gpu_ps_record(ps_record, programs->ps, programs->ps_user_sgprs);
    sceGnmSetVsShader(cmd->at, 29, vs_record, 0);
    cmd->at += 29;
    unsigned user_data[8];
    gpu_vertex_user_data(user_data, programs->fetch, vertices, count);
    pm4_sh(cmd, 0x04C, user_data, 8, 0); // SPI_SHADER_USER_DATA_VS_0
    sceGnmSetPsShader(cmd->at, 40, ps_record);
    cmd->at += 40;
    pm4_context1(cmd, 0x191, 0); // SPI_PS_INPUT_CNTL_0: parameter 0
}

// A linear 8_8_8_8 UNORM colour target 0 at `base` with the byte order `swap`, its extent hint,
// the target mask, the viewport (clip space onto the whole target, z 0..1) and the scissors.
static inline void gpu_color_target(struct Pm4* cmd, const void* base, unsigned width,
                                    unsigned height, unsigned swap) {
    const unsigned target[11] = {
        (unsigned)((unsigned long)base >> 8),
        width / 8 - 1,                   // CB_COLOR0_PITCH
        width * height / 64 - 1,         // CB_COLOR0_SLICE
        0,                               // CB_COLOR0_VIEW
        0xAu << 2 | 0u << 8 | swap << 11, // CB_COLOR0_INFO: 8_8_8_8, UNORM
        8,                               // CB_COLOR0_ATTRIB: display linear aligned
        0, 0, 0, 0, 0,
    };
    pm4_context(cmd, 0x318, target, 11);
    pm4_extent_hint(cmd, width, height);
    pm4_context1(cmd, 0x08E, 0xF);                  // CB_TARGET_MASK
    pm4_context1(cmd, 0x202, 1u << 4 | 0xCCu << 16); // CB_COLOR_CONTROL: normal, copy
    pm4_context1(cmd, 0x1E0, 0);                    // CB_BLEND0_CONTROL: no blending
    pm4_context1(cmd, 0x200, 0);                    // DB_DEPTH_CONTROL: no depth test
    const unsigned viewport[6] = {
        pm4_float(width / 2.0f),  pm4_float(width / 2.0f),  pm4_float(height / 2.0f),
        pm4_float(height / 2.0f), pm4_float(0.5f), pm4_float(0.5f),
    };
    pm4_context(cmd, 0x10F, viewport, 6);     // PA_CL_VPORT_XSCALE .. ZOFFSET
    pm4_context1(cmd, 0x206, 0x43F);          // PA_CL_VTE_CNTL: all scales and offsets on
    const unsigned depth_range[2] = {pm4_float(0.0f), pm4_float(1.0f)};
    pm4_context(cmd, 0x0B4, depth_range, 2);  // PA_SC_VPORT_ZMIN_0, ZMAX_0
    const unsigned br = width | height << 16;
    const unsigned screen[2] = {0, br};
    pm4_context(cmd, 0x00C, screen, 2);       // PA_SC_SCREEN_SCISSOR
    const unsigned window[3] = {0, 0x80000000u, br};
    pm4_context(cmd, 0x080, window, 3);       // PA_SC_WINDOW_OFFSET, WINDOW_SCISSOR
    const unsigned generic[2] = {0x80000000u, br};
    pm4_context(cmd, 0x090, generic, 2);      // PA_SC_GENERIC_SCISSOR
    const unsigned vport[2] = {0x80000000u, br};
    pm4_context(cmd, 0x094, vport, 2);        // PA_SC_VPORT_SCISSOR_0
    pm4_context1(cmd, 0x205, 0);              // PA_SU_SC_MODE_CNTL: no culling
}

// Writes `value` in decimal at `at`; returns the end.
static inline char* put_unsigned(char* at, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *at++ = digits[--n];
    }
    return at;
}
