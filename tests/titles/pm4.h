#pragma once

// PM4 packets the GPU titles write by hand, where the graphics driver has no writer: register
// writes, the render-target extent hint, end-of-pipe and release-memory events.

struct Pm4 {
    unsigned* at;
};

// A type-3 header for `body` dwords; compute packets carry the shader-type bit.
static inline unsigned pm4_header(unsigned opcode, unsigned body, int compute) {
    return 0xC0000000u | (body - 1) << 16 | opcode << 8 | (compute ? 2u : 0u);
}

static inline void pm4_registers(struct Pm4* cmd, unsigned opcode, unsigned offset,
                                 const unsigned* values, unsigned count, int compute) {
    *cmd->at++ = pm4_header(opcode, count + 1, compute);
    *cmd->at++ = offset;
    for (unsigned i = 0; i < count; ++i) {
        *cmd->at++ = values[i];
    }
}

// Context registers (0xA000 + offset), SH registers (0x2C00 + offset), user-config registers
// (0xC000 + offset).
static inline void pm4_context(struct Pm4* cmd, unsigned offset, const unsigned* values,
                               unsigned count) {
    pm4_registers(cmd, 0x69, offset, values, count, 0);
}
static inline void pm4_context1(struct Pm4* cmd, unsigned offset, unsigned value) {
    pm4_context(cmd, offset, &value, 1);
}
static inline void pm4_sh(struct Pm4* cmd, unsigned offset, const unsigned* values,
                          unsigned count, int compute) {
    pm4_registers(cmd, 0x76, offset, values, count, compute);
}
static inline void pm4_uconfig1(struct Pm4* cmd, unsigned offset, unsigned value) {
    pm4_registers(cmd, 0x79, offset, &value, 1, 0);
}

// The NOP that follows a colour target's registers: width in the low, height in the high half.
static inline void pm4_extent_hint(struct Pm4* cmd, unsigned width, unsigned height) {
    *cmd->at++ = 0xC0001000u;
    *cmd->at++ = width | height << 16;
}

// EVENT_WRITE_EOP after the caches are flushed: writes the 32-bit value to the address, then
// raises the end-of-pipe interrupt.
static inline void pm4_eop_write_interrupt(struct Pm4* cmd, unsigned long address,
                                           unsigned value) {
    *cmd->at++ = pm4_header(0x47, 5, 0);
    *cmd->at++ = 0x14 | 5u << 8; // CACHE_FLUSH_AND_INV_TS_EVENT, end-of-pipe index
    *cmd->at++ = (unsigned)address & ~3u;
    *cmd->at++ = ((unsigned)(address >> 32) & 0xFFFF) | 0x22000000u;
    *cmd->at++ = value;
    *cmd->at++ = 0;
}

// RELEASE_MEM on a compute ring: writes the 32-bit value to the address after the dispatches
// before it, then raises the ring's release-memory interrupt.
static inline void pm4_release_mem_interrupt(struct Pm4* cmd, unsigned long address,
                                             unsigned value) {
    *cmd->at++ = pm4_header(0x49, 6, 1);
    *cmd->at++ = 0x14 | 5u << 8;
    *cmd->at++ = 0x22000000u; // 32-bit data, interrupt after the write
    *cmd->at++ = (unsigned)address;
    *cmd->at++ = (unsigned)(address >> 32);
    *cmd->at++ = value;
    *cmd->at++ = 0;
}

// The 64-dword prepare-flip block a submit-and-flip carries: the flip, then an end-of-pipe write
// of `value` to `label` with its interrupt.
static inline void pm4_flip_block(struct Pm4* cmd, unsigned long label, unsigned value) {
    *cmd->at++ = 0xC03E1000u;
    *cmd->at++ = 0x68750781u;
    *cmd->at++ = (unsigned)label;
    *cmd->at++ = (unsigned)(label >> 32);
    *cmd->at++ = value;
    *cmd->at++ = 0x14; // CACHE_FLUSH_AND_INV_TS_EVENT
    for (int i = 6; i < 64; ++i) {
        *cmd->at++ = 0;
    }
}

// A NOP of `dwords` dwords in all, its body zero.
static inline void pm4_nop(struct Pm4* cmd, unsigned dwords) {
    *cmd->at++ = pm4_header(0x10, dwords - 1, 0);
    for (unsigned i = 1; i < dwords; ++i) {
        *cmd->at++ = 0;
    }
}

static inline unsigned pm4_float(float value) {
    union {
        float f;
        unsigned u;
    } bits = {value};
    return bits.u;
}
