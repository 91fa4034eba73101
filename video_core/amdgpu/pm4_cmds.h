/*
 * Gives typed views of raw PM4 command-buffer dwords. A walker reads a PM4Header, takes its opcode
 * and NumWords(), and treats the same address as the matching body struct, whose accessors cut
 * fields out of the words with PM4Detail::Bits and join split addresses with PM4Detail::Address.
 * Apart from PM4CmdNop::Marker(), the accessors do not test the packet's length, so that has to be
 * settled before a body is read. Macro lists generate the enums together with their names, which
 * the fmt formatters at the end print.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/enum_names.h"
#include "common/types.h"

// The PM4 packet format of the guest's command buffers. A packet lives in guest memory as
// consecutive dwords; the body structs below are laid over it, header first.
namespace AmdGpu {

namespace PM4Detail {
// Takes `width` bits starting at bit `first`. The width must stay below 32, because shifting 1u by
// 32 is undefined. Bits(0xC03E1000, 16, 14) shifts down to 0xC03E and masks with 0x3FFF, giving
// 0x3E.
constexpr u32 Bits(u32 word, u32 first, u32 width) {
    return (word >> first) & ((1u << width) - 1);
}
// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// Also used to join the two halves of 64-bit fence data.
constexpr u64 Address(u32 low, u32 high) {
    return (u64{high} << 32) | low;
}
} // namespace PM4Detail

// Type-3 opcodes: name, value, and whether the packet may run while pipelined draws are still
// unrecorded. Enumerators below 0x80 have printable names; the others print as numbers.
#define AMDGPU_PM4_OPCODES(X)                                                                  \
    X(Nop, 0x10, true)                                                                         \
    X(SetBase, 0x11, true)                                                                     \
    X(ClearState, 0x12, true)                                                                  \
    X(IndexBufferSize, 0x13, true)                                                             \
    X(DispatchDirect, 0x15, true)                                                              \
    X(DispatchIndirect, 0x16, true)                                                            \
    X(AtomicGds, 0x1D, false)                                                                  \
    X(Atomic, 0x1E, false)                                                                     \
    X(OcclusionQuery, 0x1F, false)                                                             \
    X(SetPredication, 0x20, true)                                                              \
    X(RegRmw, 0x21, false)                                                                     \
    X(CondExec, 0x22, false)                                                                   \
    X(PredExec, 0x23, false)                                                                   \
    X(DrawIndirect, 0x24, true)                                                                \
    X(DrawIndexIndirect, 0x25, true)                                                           \
    X(IndexBase, 0x26, true)                                                                   \
    X(DrawIndex2, 0x27, true)                                                                  \
    X(ContextControl, 0x28, true)                                                              \
    X(IndexType, 0x2A, true)                                                                   \
    X(DrawIndirectMulti, 0x2C, true)                                                           \
    X(DrawIndexAuto, 0x2D, true)                                                               \
    X(NumInstances, 0x2F, true)                                                                \
    X(DrawIndexMultiAuto, 0x30, false)                                                         \
    X(IndirectBufferConst, 0x33, false)                                                        \
    X(StrmoutBufferUpdate, 0x34, false)                                                        \
    X(DrawIndexOffset2, 0x35, true)                                                            \
    X(WriteData, 0x37, true)                                                                   \
    X(DrawIndexIndirectMulti, 0x38, true)                                                      \
    X(MemSemaphore, 0x39, false)                                                               \
    X(WaitRegMem, 0x3C, true)                                                                  \
    X(IndirectBuffer, 0x3F, true)                                                              \
    X(CopyData, 0x40, false)                                                                   \
    X(CommandProcessorDma, 0x41, false)                                                        \
    X(PfpSyncMe, 0x42, true)                                                                   \
    X(SurfaceSync, 0x43, false)                                                                \
    X(CondWrite, 0x45, false)                                                                  \
    X(EventWrite, 0x46, true)                                                                  \
    X(EventWriteEop, 0x47, true)                                                               \
    X(EventWriteEos, 0x48, true)                                                               \
    X(ReleaseMem, 0x49, false)                                                                 \
    X(PreambleCntl, 0x4A, false)                                                               \
    X(DmaData, 0x50, true)                                                                     \
    X(ContextRegRmw, 0x51, false)                                                              \
    X(AcquireMem, 0x58, true)                                                                  \
    X(Rewind, 0x59, false)                                                                     \
    X(LoadShReg, 0x5F, false)                                                                  \
    X(LoadConfigReg, 0x60, false)                                                              \
    X(LoadContextReg, 0x61, false)                                                             \
    X(SetConfigReg, 0x68, true)                                                                \
    X(SetContextReg, 0x69, true)                                                               \
    X(SetContextRegIndirect, 0x73, false)                                                      \
    X(SetShReg, 0x76, true)                                                                    \
    X(SetShRegOffset, 0x77, false)                                                             \
    X(SetQueueReg, 0x78, false)                                                                \
    X(SetUconfigReg, 0x79, true)                                                               \
    X(WriteConstRam, 0x81, false)                                                              \
    X(DumpConstRam, 0x83, false)                                                               \
    X(IncrementCeCounter, 0x84, false)                                                         \
    X(IncrementDeCounter, 0x85, true)                                                          \
    X(WaitOnCeCounter, 0x86, true)                                                             \
    X(WaitOnDeCounterDiff, 0x88, false)                                                        \
    X(GetLodStats, 0x8E, false)                                                                \
    X(DrawIndexIndirectCountMulti, 0x9D, true)

// The fixed underlying type lets any 8-bit opcode from a header be held here even when the list
// has no entry for it, so a switch over it needs a default. The third column of the list plays no
// part in this expansion.
enum class PM4ItOpcode : u32 {
#define X(name, value, pipelined) name = value,
    AMDGPU_PM4_OPCODES(X)
#undef X
};

// Event types of EVENT_WRITE and the event-control words; gaps have no name.
#define AMDGPU_EVENT_TYPES(X)                                                                  \
    X(SampleStreamoutStats1, 0x01)                                                             \
    X(SampleStreamoutStats2, 0x02)                                                             \
    X(SampleStreamoutStats3, 0x03)                                                             \
    X(CacheFlushTs, 0x04)                                                                      \
    X(ContextDone, 0x05)                                                                       \
    X(CacheFlush, 0x06)                                                                        \
    X(CsPartialFlush, 0x07)                                                                    \
    X(VgtStreamoutSync, 0x08)                                                                  \
    X(VgtStreamoutReset, 0x0A)                                                                 \
    X(EndOfPipeIncrDe, 0x0B)                                                                   \
    X(EndOfPipeIbEnd, 0x0C)                                                                    \
    X(RstPixCnt, 0x0D)                                                                         \
    X(VsPartialFlush, 0x0F)                                                                    \
    X(PsPartialFlush, 0x10)                                                                    \
    X(FlushHsOutput, 0x11)                                                                     \
    X(FlushLsOutput, 0x12)                                                                     \
    X(CacheFlushAndInvTsEvent, 0x14)                                                           \
    X(ZpassDone, 0x15)                                                                         \
    X(CacheFlushAndInvEvent, 0x16)                                                             \
    X(PerfcounterStart, 0x17)                                                                  \
    X(PerfcounterStop, 0x18)                                                                   \
    X(PipelineStatStart, 0x19)                                                                 \
    X(PipelineStatStop, 0x1A)                                                                  \
    X(PerfcounterSample, 0x1B)                                                                 \
    X(FlushEsOutput, 0x1C)                                                                     \
    X(FlushGsOutput, 0x1D)                                                                     \
    X(SamplePipelineStat, 0x1E)                                                                \
    X(SoVgtStreamoutFlush, 0x1F)                                                               \
    X(SampleStreamoutStats, 0x20)                                                              \
    X(ResetVtxCnt, 0x21)                                                                       \
    X(VgtFlush, 0x24)                                                                          \
    X(ScSendDbVpz, 0x27)                                                                       \
    X(BottomOfPipeTs, 0x28)                                                                    \
    X(DbCacheFlushAndInv, 0x2A)                                                                \
    X(FlushAndInvDbDataTs, 0x2B)                                                               \
    X(FlushAndInvDbMeta, 0x2C)                                                                 \
    X(FlushAndInvCbDataTs, 0x2D)                                                               \
    X(FlushAndInvCbMeta, 0x2E)                                                                 \
    X(CsDone, 0x2F)                                                                            \
    X(PsDone, 0x30)                                                                            \
    X(FlushAndInvCbPixelData, 0x31)                                                            \
    X(ThreadTraceStart, 0x33)                                                                  \
    X(ThreadTraceStop, 0x34)                                                                   \
    X(ThreadTraceFlush, 0x36)                                                                  \
    X(ThreadTraceFinish, 0x37)                                                                 \
    X(PixelPipeStatControl, 0x38)                                                              \
    X(PixelPipeStatDump, 0x39)                                                                 \
    X(PixelPipeStatReset, 0x3A)

// The field that supplies this is six bits wide and the list has gaps, so a decoded value may
// match no enumerator; 0x09 is one such value.
enum class EventType : u32 {
#define X(name, value) name = value,
    AMDGPU_EVENT_TYPES(X)
#undef X
};

#define AMDGPU_EVENT_INDICES(X)                                                                \
    X(Other, 0)                                                                                \
    X(ZpassDone, 1)                                                                            \
    X(SamplePipelineStat, 2)                                                                   \
    X(SampleStreamoutStatSx, 3)                                                                \
    X(CsVsPsPartialFlush, 4)                                                                   \
    X(EopReserved, 5)                                                                          \
    X(EosReserved, 6)                                                                          \
    X(CacheFlush, 7)

// Decoded from a four-bit field, so 8 to 15 can turn up without an enumerator. CacheFlush and
// ZpassDone also exist in EventType with other values, and the two enums must not be mixed.
enum class EventIndex : u32 {
#define X(name, value) name = value,
    AMDGPU_EVENT_INDICES(X)
#undef X
};

// Source select of STRMOUT_BUFFER_UPDATE.
#define AMDGPU_SOURCE_SELECTS(X)                                                               \
    X(BufferOffset, 0)                                                                         \
    X(VgtStrmoutBufferFilledSize, 1)                                                           \
    X(SrcAddress, 2)                                                                           \
    X(None, 3)

// The field is two bits wide, so these four enumerators cover every value it can hold.
enum class SourceSelect : u32 {
#define X(name, value) name = value,
    AMDGPU_SOURCE_SELECTS(X)
#undef X
};

namespace PM4Detail {
// Each list entry expands to +1, which turns the whole list into the sum 0 +1 +1 ... and so into
// its length.
#define X(name, value, pipelined) +1
constexpr std::size_t NumOpcodes = 0 AMDGPU_PM4_OPCODES(X);
#undef X
// The same sum, but entries from 0x80 upwards add 0, leaving the opcodes that NameOf will print.
#define X(name, value, pipelined) +(value < 0x80 ? 1 : 0)
constexpr std::size_t NumPrintableOpcodes = 0 AMDGPU_PM4_OPCODES(X);
#undef X
// Adding or removing an opcode breaks the build until these totals are updated. The difference of
// 8 is the entries from 0x81 to 0x9D.
static_assert(NumOpcodes == 63 && NumPrintableOpcodes == 55);
} // namespace PM4Detail

namespace PM4Detail {
// Generated under a separate name so that the public NameOf for opcodes can apply its 0x80 limit
// first.
COMMON_DEFINE_NAME_OF(EnumeratorName, PM4ItOpcode, AMDGPU_PM4_OPCODES)
}

// Names for messages; a value without a name gives the empty string.
constexpr std::string_view NameOf(PM4ItOpcode opcode) {
    // IncrementDeCounter (0x85), for example, gives the empty string although the list names it,
    // so messages about such opcodes need the number as well.
    return static_cast<u32>(opcode) < 0x80 ? PM4Detail::EnumeratorName(opcode) : "";
}
// These enums have no print limit, so the generated function serves directly as the NameOf
// overload that NameFormatter picks by type.
COMMON_DEFINE_NAME_OF(NameOf, EventType, AMDGPU_EVENT_TYPES)
COMMON_DEFINE_NAME_OF(NameOf, EventIndex, AMDGPU_EVENT_INDICES)
COMMON_DEFINE_NAME_OF(NameOf, SourceSelect, AMDGPU_SOURCE_SELECTS)

enum class PM4ShaderType : u32 {
    // The values match bit 1 of a type-3 header, which lets shader_type() cast the bit straight to
    // this enum.
    Graphics = 0,
    Compute = 1,
};

// The top two bits are 10, so type() gives 2 and NumWords() gives 1: a filler dword without a
// body.
constexpr u32 PM4Type2Header = 0x80000000;

// `count` is the number of body dwords minus one and is cut to 14 bits, while the opcode is not
// masked and must fit in 8 bits or it would spill into the count. PM4Type3Header(PM4ItOpcode::Nop,
// 0x3E) gives 0xC0000000 | 0x003E0000 | 0x1000 = 0xC03E1000.
constexpr u32 PM4Type3Header(PM4ItOpcode opcode, u32 count,
                             PM4ShaderType shader_type = PM4ShaderType::Graphics,
                             bool predicate = false) {
    return 0xC0000000u | ((count & 0x3FFF) << 16) | (static_cast<u32>(opcode) << 8) |
           (static_cast<u32>(shader_type) << 1) | (predicate ? 1u : 0u);
}

// The first dword of a packet: type in bits 31:30, count in 29:16, opcode in 15:8, shader type in
// bit 1 and predicate in bit 0. The opcode and the two low bits have this meaning in type-3
// headers only.
struct PM4Header {
    u32 raw;

    constexpr u32 type() const {
        return raw >> 30;
    }
    // Body dwords minus one.
    constexpr u32 count() const {
        return PM4Detail::Bits(raw, 16, 14);
    }
    constexpr PM4ItOpcode opcode() const {
        return static_cast<PM4ItOpcode>(PM4Detail::Bits(raw, 8, 8));
    }
    constexpr PM4ShaderType shader_type() const {
        return static_cast<PM4ShaderType>(PM4Detail::Bits(raw, 1, 1));
    }
    constexpr bool predicate() const {
        return (raw & 1) != 0;
    }
    // The packet's length as walkers step over it. The count wraps to 14 bits, so a count of
    // 0x3FFF makes a one-dword packet.
    constexpr u32 NumWords() const {
        // A type-2 packet is its header alone, so whatever its count bits hold must not move the
        // walk further.
        if (type() == 2) {
            return 1;
        }
        // Adding one before the mask is what makes the count wrap. Count 0x3E gives 0x3F + 1 = 64
        // dwords, and count 0x3FFF gives 0x4000 & 0x3FFF = 0, plus 1 = 1. The type bits that the
        // shift leaves above bit 13 are masked away too.
        return (((raw >> 16) + 1) & 0x3FFF) + 1;
    }
};
static_assert(sizeof(PM4Header) == 4);

// Register blocks of the SET_*_REG packets: the register-file index of offset 0.
constexpr u32 ConfigRegBase = 0x2000;
// A SET_SH_REG offset is added to this base: offset 0x10 addresses register 0x2C10.
constexpr u32 ShRegBase = 0x2C00;
constexpr u32 ContextRegBase = 0xA000;
constexpr u32 UconfigRegBase = 0xC000;

// SET_CONFIG_REG, SET_SH_REG, SET_CONTEXT_REG, SET_UCONFIG_REG: count() values follow.
struct PM4CmdSetData {
    // Only the fixed start of the packet. The values lie behind the struct, so sizeof is not the
    // packet's length, and walkers step by header.NumWords().
    PM4Header header;
    u32 offset_word;

    // Bits 31:28 are an index field that never changes the target.
    constexpr u32 reg_offset() const {
        return offset_word & 0xFFFF;
    }
    // The body has count() + 1 dwords and the first is the offset word, which leaves count()
    // values. A count of 0 carries no value.
    u32 num_values() const {
        return header.count();
    }
    // Points past the end of the struct, two dwords from its start. It works only on the packet in
    // its buffer; a copy of the struct alone has no values behind it.
    const u32* values() const {
        return reinterpret_cast<const u32*>(this) + 2;
    }
};
// The overlay depends on members sitting at exact dword positions, so the sizes and key offsets
// are pinned at compile time, here and below. Inserting or reordering a member would silently
// decode the wrong dword.
static_assert(sizeof(PM4CmdSetData) == 8 && offsetof(PM4CmdSetData, offset_word) == 4);

struct PM4CmdNop {
    // The marker words of d1.
    enum class PayloadType : u32 {
        DebugMarkerPush = 0x68750001,
        DebugMarkerPop = 0x68750002,
        DebugSetMarker = 0x68750003,
        DebugColorMarkerPush = 0x6875000E,
        PatchedFlip = 0x68750776,
        // Kinds of the game's prepare-flip block.
        PrepareFlip = 0x68750777,
        PrepareFlipLabel = 0x68750778,
        PrepareFlipInterrupt = 0x68750780,
        PrepareFlipInterruptLabel = 0x68750781,
    };

    PM4Header header;
    u32 payload;

    // d1 is a marker word only in a NOP of at least two body dwords.
    std::optional<PayloadType> Marker() const {
        // Three words are the header and two body dwords. Count 0 gives two words and count 0x3FFF
        // gives one, and neither has a marker.
        if (header.NumWords() < 3) {
            return std::nullopt;
        }
        // The word is cast without a lookup, so an ordinary NOP's data comes back as a value that
        // matches no enumerator. Callers have to compare against the known markers and ignore the
        // rest.
        return static_cast<PayloadType>(payload);
    }
    // The colour of a coloured push marker is the packet's last dword; the writer zeroes what
    // lies between the text's NUL and it, and the label the walker reads never reaches it.
    u32 MarkerColor() const {
        // Meant for a packet that Marker() has identified as a coloured push. In a one-dword NOP
        // the last dword is the header itself, and in a two-dword one it is the payload.
        return reinterpret_cast<const u32*>(this)[header.NumWords() - 1];
    }
    // Writes into the packet where it lies, with the same index as MarkerColor(). The packet must
    // already have its final header, because NumWords() decides which dword is overwritten.
    void SetMarkerColor(u32 color) {
        reinterpret_cast<u32*>(this)[header.NumWords() - 1] = color;
    }
};
static_assert(sizeof(PM4CmdNop) == 8 && offsetof(PM4CmdNop, payload) == 4);

// The game's prepare-flip block, the last dwords of a submit-and-flip DCB.
constexpr u32 PrepareFlipBlockWords = 64;
// Reads as type 3, opcode 0x10 (NOP) and count 0x3E, so NumWords() is 64, the same as
// PrepareFlipBlockWords. One NOP spans the whole block, and a walk steps over it in one go.
constexpr u32 PrepareFlipBlockHeader = 0xC03E1000;

// Sets the address that the data_offset of later indirect draws and graphics-ring dispatches is
// relative to.
struct PM4CmdSetBase {
    PM4Header header;
    u32 base_index_word;
    u32 address_lo;
    u32 address_hi;

    u32 base_index() const {
        return PM4Detail::Bits(base_index_word, 0, 4);
    }
    u64 Address() const {
        // Only 16 bits of the high word belong to the address. With address_hi 0xABCD0012 and
        // address_lo 0x1000 the result is 0x12'00001000; the upper half 0xABCD is dropped.
        return PM4Detail::Address(address_lo, PM4Detail::Bits(address_hi, 0, 16));
    }
};
static_assert(sizeof(PM4CmdSetBase) == 16 && offsetof(PM4CmdSetBase, address_hi) == 12);

struct PM4CmdIndexBufferSize {
    PM4Header header;
    u32 num_indices;
};
static_assert(sizeof(PM4CmdIndexBufferSize) == 8);

struct PM4CmdDispatchDirect {
    PM4Header header;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 dispatch_initiator;
};
static_assert(sizeof(PM4CmdDispatchDirect) == 20 &&
              offsetof(PM4CmdDispatchDirect, dispatch_initiator) == 16);

// The graphics-ring form: arguments at an offset from the SET_BASE address.
struct PM4CmdDispatchIndirect {
    PM4Header header;
    // An offset only. It has no meaning until a SET_BASE address has been added, so the packet
    // cannot be resolved from its own words.
    u32 data_offset;
    u32 dispatch_initiator;
};
static_assert(sizeof(PM4CmdDispatchIndirect) == 12);

// The compute-queue form: arguments at an address.
struct PM4CmdDispatchIndirectMec {
    PM4Header header;
    u32 address_lo;
    u32 address_hi;
    // The address takes two dwords here, so the initiator is dword 3 instead of dword 2. Both
    // forms share one opcode, and the ring has to select the struct: the graphics-ring form laid
    // over this packet would take address_hi for the initiator.
    u32 dispatch_initiator;

    u64 Address() const {
        return PM4Detail::Address(address_lo, PM4Detail::Bits(address_hi, 0, 16));
    }
};
static_assert(sizeof(PM4CmdDispatchIndirectMec) == 16 &&
              offsetof(PM4CmdDispatchIndirectMec, dispatch_initiator) == 12);

struct PM4CmdCondExec {
    PM4Header header;
    u32 bool_addr_lo;
    u32 bool_addr_hi;
    u32 exec_count_word;

    u64 Address() const {
        // The condition is a whole dword, so the two low address bits are cleared: 0x1003 reads
        // from 0x1000.
        return PM4Detail::Address(bool_addr_lo & ~3u, PM4Detail::Bits(bool_addr_hi, 0, 16));
    }
    // Shares its dword with the high address bits, which is why Address() keeps just the low 16 of
    // them.
    u32 command() const {
        return PM4Detail::Bits(bool_addr_hi, 28, 4);
    }
    // Dwords after this packet that are skipped when the condition is false.
    u32 exec_count() const {
        return PM4Detail::Bits(exec_count_word, 0, 14);
    }
};
static_assert(sizeof(PM4CmdCondExec) == 16);

// A user-data location: the SH offset of the register that receives a value, 0 for none.
constexpr u16 UserDataLocation(u32 word) {
    // The upper half of the word is discarded before the value is used, so 0xABCD0000 also means
    // no register.
    return static_cast<u16>(word & 0xFFFF);
}

// DRAW_INDIRECT and DRAW_INDEX_INDIRECT.
struct PM4CmdDrawIndirect {
    PM4Header header;
    // Byte offset from the SET_BASE address at which the draw arguments start.
    u32 data_offset;
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndirect) == 20 &&
              offsetof(PM4CmdDrawIndirect, draw_initiator) == 16);

struct PM4CmdIndexBase {
    PM4Header header;
    u32 addr_lo;
    u32 addr_hi;

    u64 Address() const {
        // Index addresses keep 8 high bits, 40 bits in all, where other packets here keep 16 or
        // more. An addr_hi of 0x123 contributes 0x23.
        return PM4Detail::Address(addr_lo, PM4Detail::Bits(addr_hi, 0, 8));
    }
};
static_assert(sizeof(PM4CmdIndexBase) == 12);

// Carries its own index address, unlike DRAW_INDEX_OFFSET_2, which draws from the address an
// earlier INDEX_BASE set.
struct PM4CmdDrawIndex2 {
    PM4Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi;
    u32 index_count;
    u32 draw_initiator;

    // Cut to 40 bits in the same way as PM4CmdIndexBase::Address(), so both routes to an index
    // buffer give the same address for the same words.
    u64 IndexBase() const {
        return PM4Detail::Address(index_base_lo, PM4Detail::Bits(index_base_hi, 0, 8));
    }
};
static_assert(sizeof(PM4CmdDrawIndex2) == 24 && offsetof(PM4CmdDrawIndex2, index_count) == 16);

struct PM4CmdContextControl {
    PM4Header header;
    u32 load_control;
    u32 shadow_control;
};
static_assert(sizeof(PM4CmdContextControl) == 12);

struct PM4CmdIndexType {
    PM4Header header;
    u32 index_type;
};
static_assert(sizeof(PM4CmdIndexType) == 8);

// DRAW_INDIRECT_MULTI and DRAW_INDEX_INDIRECT_MULTI.
struct PM4CmdDrawIndirectMulti {
    // The first four dwords match PM4CmdDrawIndirect. The count and stride that follow push
    // draw_initiator from byte 16 to byte 24, so the single-draw struct cannot be used to read it.
    PM4Header header;
    u32 data_offset;
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 count;
    // Distance in bytes from one set of draw arguments to the next.
    u32 stride;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndirectMulti) == 28 &&
              offsetof(PM4CmdDrawIndirectMulti, stride) == 20);

struct PM4CmdDrawIndexAuto {
    PM4Header header;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndexAuto) == 12);

struct PM4CmdNumInstances {
    PM4Header header;
    u32 num_instances;
};
static_assert(sizeof(PM4CmdNumInstances) == 8);

// INDIRECT_BUFFER and INDIRECT_BUFFER_CONST.
struct PM4CmdIndirectBuffer {
    PM4Header header;
    u32 ibase_lo;
    u32 ibase_hi;
    u32 size_word;

    // Packets are fetched as whole dwords: the address's two low bits are not used.
    u64 Address() const {
        return PM4Detail::Address(ibase_lo & ~3u, PM4Detail::Bits(ibase_hi, 0, 16));
    }
    // The size counts dwords, not bytes, and is 20 bits wide, so a buffer holds at most 0xFFFFF
    // dwords, just under 4 MiB. The upper 12 bits of the word are control bits and must not leak
    // into the length.
    u32 num_dwords() const {
        return PM4Detail::Bits(size_word, 0, 20);
    }
};
static_assert(sizeof(PM4CmdIndirectBuffer) == 16);

// Only the control word is read.
struct PM4CmdStrmoutBufferUpdate {
    PM4Header header;
    u32 control;

    // Example for the three accessors: control 0x205 has bit 0 set, so memory is updated; bits 2:1
    // are 2, SrcAddress; bits 9:8 are 2, the buffer number.
    bool update_memory() const {
        return (control & 1) != 0;
    }
    SourceSelect source_select() const {
        return static_cast<SourceSelect>(PM4Detail::Bits(control, 1, 2));
    }
    u32 buffer_select() const {
        return PM4Detail::Bits(control, 8, 2);
    }
};
static_assert(sizeof(PM4CmdStrmoutBufferUpdate) == 8);

struct PM4CmdDrawIndexOffset2 {
    PM4Header header;
    u32 max_size;
    // Counted in indices from the INDEX_BASE address, so the byte position also depends on the
    // current index type.
    u32 index_offset;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndexOffset2) == 20 &&
              offsetof(PM4CmdDrawIndexOffset2, index_count) == 12);

// count() - 2 data dwords follow.
struct PM4CmdWriteData {
    PM4Header header;
    u32 control;
    u32 dst_addr_lo;
    u32 dst_addr_hi;

    u32 dst_sel() const {
        return PM4Detail::Bits(control, 8, 4);
    }
    // Set: each data dword goes to the same address. Clear: the address advances by one dword per
    // value.
    bool wr_one_addr() const {
        return PM4Detail::Bits(control, 16, 1) != 0;
    }
    bool wr_confirm() const {
        return PM4Detail::Bits(control, 20, 1) != 0;
    }
    u32 engine_sel() const {
        return PM4Detail::Bits(control, 30, 2);
    }
    // Takes all 32 high bits and leaves the low bits as they are, so any alignment or range rule
    // is up to the caller.
    u64 Address() const {
        return PM4Detail::Address(dst_addr_lo, dst_addr_hi);
    }
    // The body has count() + 1 dwords and three of them are control and address: count 5 leaves 3
    // data dwords. The count must be at least 2, since the subtraction is unsigned and 1 - 2 gives
    // 0xFFFFFFFF.
    u32 num_data() const {
        return header.count() - 2;
    }
    // Starts right behind the four fixed dwords, so the struct has to be read in place and not
    // from a copy. num_data() bounds it.
    const u32* data() const {
        return reinterpret_cast<const u32*>(this) + 4;
    }
};
static_assert(sizeof(PM4CmdWriteData) == 16 && offsetof(PM4CmdWriteData, dst_addr_hi) == 12);

struct PM4CmdMemSemaphore {
    enum class Select : u32 {
        Wait = 7,
        Signal = 6,
    };

    PM4Header header;
    u32 addr_lo;
    u32 control;

    // Semaphores are 64-bit values, hence the clearing of three low bits. The 8 high address bits
    // come from the control word, whose other bits hold the signal and select fields.
    u64 Address() const {
        return PM4Detail::Address(addr_lo & ~7u, PM4Detail::Bits(control, 0, 8));
    }
    // Set: store 1; clear: increment.
    bool signal_store_one() const {
        return PM4Detail::Bits(control, 20, 1) != 0;
    }
    // False for every select except 6, not just for Wait, so a caller that needs a real wait must
    // rule out the other values itself.
    bool IsSignal() const {
        return PM4Detail::Bits(control, 29, 3) == static_cast<u32>(Select::Signal);
    }
};
static_assert(sizeof(PM4CmdMemSemaphore) == 12);

struct PM4CmdWaitRegMem {
    enum class Function : u32 {
        Always = 0,
        LessThan = 1,
        LessThanEqual = 2,
        Equal = 3,
        NotEqual = 4,
        GreaterThanEqual = 5,
        GreaterThan = 6,
        Reserved = 7,
    };

    PM4Header header;
    u32 control;
    u32 poll_addr_lo;
    u32 poll_addr_hi;
    u32 reference;
    u32 mask;
    u32 poll_interval;

    // The three-bit field always lands on an enumerator. Reserved is the one that TestValue() has
    // no case for, so a packet with it must be turned away before its condition is tested.
    Function function() const {
        return static_cast<Function>(PM4Detail::Bits(control, 0, 3));
    }
    // Set: poll a dword in memory; clear: poll a register.
    bool mem_space() const {
        return PM4Detail::Bits(control, 4, 1) != 0;
    }
    u32 engine() const {
        return PM4Detail::Bits(control, 8, 1);
    }
    // Valid only when mem_space() is set. Otherwise the same poll_addr_lo is a register number and
    // reg_index() is the accessor to use.
    u64 Address() const {
        return PM4Detail::Address(poll_addr_lo & ~3u, poll_addr_hi);
    }
    // Takes the low 16 bits unshifted, while Address() clears the lowest two of them; the two
    // readings of the word are not interchangeable.
    u32 reg_index() const {
        return PM4Detail::Bits(poll_addr_lo, 0, 16);
    }
    // Whether (value AND mask) compares with the reference as the function says.
    bool TestValue(u32 value) const;
};
static_assert(sizeof(PM4CmdWaitRegMem) == 28 && offsetof(PM4CmdWaitRegMem, reference) == 16);

// Only the control word is read.
struct PM4CmdCopyData {
    PM4Header header;
    u32 control;

    // Example for these fields: control 0x00100501 gives source 1, destination 5, count_sel()
    // false, wr_confirm() true from bit 20, and engine 0.
    u32 src_sel() const {
        return PM4Detail::Bits(control, 0, 4);
    }
    u32 dst_sel() const {
        return PM4Detail::Bits(control, 8, 4);
    }
    bool count_sel() const {
        return PM4Detail::Bits(control, 16, 1) != 0;
    }
    bool wr_confirm() const {
        return PM4Detail::Bits(control, 20, 1) != 0;
    }
    u32 engine_sel() const {
        return PM4Detail::Bits(control, 30, 2);
    }
};
static_assert(sizeof(PM4CmdCopyData) == 8);

// The event-control word of EVENT_WRITE, EVENT_WRITE_EOP/EOS and RELEASE_MEM.
struct EventControl {
    u32 raw;

    // Raw 0x0504 gives event type 4, CacheFlushTs, and from bits 11:8 event index 5, EopReserved.
    // Bits 7:6 belong to neither field.
    EventType event_type() const {
        return static_cast<EventType>(PM4Detail::Bits(raw, 0, 6));
    }
    EventIndex event_index() const {
        return static_cast<EventIndex>(PM4Detail::Bits(raw, 8, 4));
    }
    u32 cache_actions() const {
        return PM4Detail::Bits(raw, 12, 6);
    }
};
static_assert(sizeof(EventControl) == 4);

// One body dword, or three when the event index is 1 to 3 (then the address follows).
struct PM4CmdEventWrite {
    PM4Header header;
    EventControl event_control;
    u32 address_lo;
    u32 address_hi;

    // Decides which of the packet's two shapes this is: indices 1, 2 and 3 are ZpassDone,
    // SamplePipelineStat and SampleStreamoutStatSx.
    bool HasAddress() const {
        const u32 index = static_cast<u32>(event_control.event_index());
        return index >= 1 && index <= 3;
    }
    // Call only when HasAddress() is true. In the short form the packet ends after event_control,
    // and address_lo would be the header of whatever follows it. For the same reason the whole
    // 16-byte struct must not be copied from a short packet.
    u64 Address() const {
        return PM4Detail::Address(address_lo, address_hi);
    }
};
static_assert(sizeof(PM4CmdEventWrite) == 16 && offsetof(PM4CmdEventWrite, address_lo) == 8);

// Used by EVENT_WRITE_EOP, whose field is two bits wide, so the value 3 can appear without an
// enumerator. RELEASE_MEM has a three-bit field and returns it as a plain number.
enum class InterruptSelect : u32 {
    None = 0,
    IrqOnly = 1,
    IrqWhenWriteConfirm = 2,
};

struct PM4CmdEventWriteEop {
    // Not the same numbering as PM4CmdReleaseMem::DataSelect: 3 is the GPU clock here and the
    // host's monotonic clock there, while 4 is the system clock here and the GPU clock there.
    enum class DataSelect : u32 {
        None = 0,
        Data32Low = 1,
        Data64 = 2,
        GpuClock64 = 3,
        SystemClock64 = 4,
    };

    PM4Header header;
    EventControl event_control;
    u32 address_lo;
    u32 data_control;
    u32 data_lo;
    u32 data_hi;

    // data_control holds the high address bits and both selects. The word 0x42000001 gives address
    // high 1, int_sel() 2 (IrqWhenWriteConfirm) and data_sel() 2 (Data64).
    u64 Address() const {
        return PM4Detail::Address(address_lo, PM4Detail::Bits(data_control, 0, 16));
    }
    InterruptSelect int_sel() const {
        return static_cast<InterruptSelect>(PM4Detail::Bits(data_control, 24, 2));
    }
    DataSelect data_sel() const {
        return static_cast<DataSelect>(PM4Detail::Bits(data_control, 29, 3));
    }
    u64 Data() const {
        return PM4Detail::Address(data_lo, data_hi);
    }
};
static_assert(sizeof(PM4CmdEventWriteEop) == 24 && offsetof(PM4CmdEventWriteEop, data_lo) == 16);

struct PM4CmdEventWriteEos {
    enum class Command : u32 {
        GdsStore = 1,
        SignalFence = 2,
    };

    PM4Header header;
    EventControl event_control;
    u32 address_lo;
    u32 cmd_info;
    u32 data;

    u64 Address() const {
        return PM4Detail::Address(address_lo, PM4Detail::Bits(cmd_info, 0, 16));
    }
    // Three bits wide with only two values named, so others have to be handled before a caller
    // branches on it. It also decides how `data` is read.
    Command command() const {
        return static_cast<Command>(PM4Detail::Bits(cmd_info, 29, 3));
    }
    // gds_index() and size() split `data` for GdsStore: 0x00020010 is index 0x10 and size 2. For
    // SignalFence the whole word is the value to write.
    u32 gds_index() const {
        return PM4Detail::Bits(data, 0, 16);
    }
    u32 size() const {
        return PM4Detail::Bits(data, 16, 16);
    }
};
static_assert(sizeof(PM4CmdEventWriteEos) == 20 && offsetof(PM4CmdEventWriteEos, data) == 16);

struct PM4CmdReleaseMem {
    enum class DataSelect : u32 {
        None = 0,
        Data32Low = 1,
        Data64 = 2,
        HostMonotonicNs = 3,
        GpuClock64 = 4,
        GdsCopy = 5,
    };

    PM4Header header;
    EventControl event_control;
    u32 data_control;
    u32 address_lo;
    u32 address_hi;
    u32 data_lo;
    u32 data_hi;

    // Bits 26:24, one bit wider than the EVENT_WRITE_EOP field. SignalFence() raises the interrupt
    // for 2 and 3 and does nothing for 0.
    u32 int_sel() const {
        return PM4Detail::Bits(data_control, 24, 3);
    }
    DataSelect data_sel() const {
        return static_cast<DataSelect>(PM4Detail::Bits(data_control, 29, 3));
    }
    u64 Address() const {
        return PM4Detail::Address(address_lo, address_hi);
    }
    u64 Data() const {
        return PM4Detail::Address(data_lo, data_hi);
    }
    // With the GdsCopy select, data_lo is not fence data but an offset and a length. The word
    // 0x00040020 means offset 0x20 and 4 dwords, which SignalFence() passes on as 16 bytes.
    u32 gds_offset() const {
        return PM4Detail::Bits(data_lo, 0, 16);
    }
    u32 num_dw() const {
        return PM4Detail::Bits(data_lo, 16, 16);
    }
    // Writes the fence value; copy_from_gds(address, gds offset, bytes) serves the GDS select
    // and interrupt() runs when the packet asks for one.
    void SignalFence(const std::function<void(u64, u32, u32)>& copy_from_gds,
                     const std::function<void()>& interrupt) const;
};
static_assert(sizeof(PM4CmdReleaseMem) == 28 && offsetof(PM4CmdReleaseMem, data_lo) == 20);

struct PM4CmdDmaData {
    enum class Source : u32 {
        Memory = 0,
        Gds = 1,
        // The packet itself is the source: src_addr_lo is then the fill value, so SrcAddress()
        // must not be used as an address.
        Data = 2,
        MemoryUsingL2 = 3,
    };
    // The two-bit field can also hold 2, which has no enumerator here and which
    // DestinationIsMemory() reports as not memory.
    enum class Destination : u32 {
        Memory = 0,
        Gds = 1,
        MemoryUsingL2 = 3,
    };

    PM4Header header;
    u32 control;
    u32 src_addr_lo;
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    u32 command;

    Destination dst_sel() const {
        return static_cast<Destination>(PM4Detail::Bits(control, 20, 2));
    }
    Source src_sel() const {
        return static_cast<Source>(PM4Detail::Bits(control, 29, 2));
    }
    u64 SrcAddress() const {
        return PM4Detail::Address(src_addr_lo, src_addr_hi);
    }
    u64 DstAddress() const {
        return PM4Detail::Address(dst_addr_lo, dst_addr_hi);
    }
    // The length is in bytes and 21 bits wide, so one packet moves at most 0x1FFFFF bytes, one
    // short of 2 MiB. The bits above are flags such as dst_addr_space().
    u32 num_bytes() const {
        return PM4Detail::Bits(command, 0, 21);
    }
    // Set: the destination is a register, not memory.
    bool dst_addr_space() const {
        return PM4Detail::Bits(command, 27, 1) != 0;
    }
    // Both memory selects count, since they differ only in whether the access goes through the L2
    // cache; the address is read the same way.
    bool SourceIsMemory() const {
        return src_sel() == Source::Memory || src_sel() == Source::MemoryUsingL2;
    }
    // Looks at the select alone. dst_addr_space() can still turn the destination into a register,
    // so test both before treating DstAddress() as memory.
    bool DestinationIsMemory() const {
        return dst_sel() == Destination::Memory || dst_sel() == Destination::MemoryUsingL2;
    }
    // A copy to this destination word is dropped on every ring.
    bool IsIgnored() const {
        // Compares the low word only; neither the high word nor the destination select takes part
        // in the match.
        return dst_addr_lo == 0x3022C;
    }
};
static_assert(sizeof(PM4CmdDmaData) == 28 && offsetof(PM4CmdDmaData, command) == 24);

struct PM4CmdAcquireMem {
    PM4Header header;
    u32 coher_cntl;
    // Size and base are each split over two dwords, but the two halves of the size come before
    // those of the base.
    u32 coher_size;
    u32 coher_size_hi;
    u32 coher_base_lo;
    u32 coher_base_hi;
    u32 poll_interval;
};
static_assert(sizeof(PM4CmdAcquireMem) == 28);

struct PM4CmdRewind {
    PM4Header header;
    u32 control;

    // The flag is the top bit alone: control 0x80000000 is valid and 0x7FFFFFFF is not.
    bool valid() const {
        return PM4Detail::Bits(control, 31, 1) != 0;
    }
};
static_assert(sizeof(PM4CmdRewind) == 8);

struct PM4CmdSetQueueReg {
    PM4Header header;
    u32 control;

    // Control 0x00050003 names queue 3 here and register offset 5 in reg_offset().
    u32 vqid() const {
        return PM4Detail::Bits(control, 0, 8);
    }
    u32 reg_offset() const {
        return PM4Detail::Bits(control, 16, 10);
    }
};
static_assert(sizeof(PM4CmdSetQueueReg) == 8);

// count() data dwords follow.
struct PM4CmdConstRamWrite {
    PM4Header header;
    u32 offset_word;

    // A byte offset, while num_dwords() counts dwords. Scale one of them before adding: offset
    // 0x20 with 4 dwords ends at byte 0x30.
    u32 byte_offset() const {
        return PM4Detail::Bits(offset_word, 0, 16);
    }
    // As in PM4CmdSetData, one body dword is the offset word, so the data length is count() and
    // not count() + 1.
    u32 num_dwords() const {
        return header.count();
    }
    // Begins two dwords from the header, outside the struct, and is therefore valid only while
    // this points into the packet itself.
    const u32* data() const {
        return reinterpret_cast<const u32*>(this) + 2;
    }
};
static_assert(sizeof(PM4CmdConstRamWrite) == 8);

struct PM4CmdConstRamDump {
    PM4Header header;
    u32 offset_word;
    u32 num_dw_word;
    u32 addr_lo;
    u32 addr_hi;

    u32 byte_offset() const {
        return PM4Detail::Bits(offset_word, 0, 16);
    }
    // Masked to 15 bits, so a dump covers at most 0x7FFF dwords. Unlike a constant RAM write, the
    // length comes from the body, because the data is not in the packet.
    u32 num_dwords() const {
        return PM4Detail::Bits(num_dw_word, 0, 15);
    }
    u64 Address() const {
        return PM4Detail::Address(addr_lo, addr_hi);
    }
};
static_assert(sizeof(PM4CmdConstRamDump) == 20);

struct PM4CmdWaitOnDeCounterDiff {
    PM4Header header;
    u32 diff;
};
static_assert(sizeof(PM4CmdWaitOnDeCounterDiff) == 8);

struct PM4CmdDrawIndexIndirectCountMulti {
    PM4Header header;
    u32 data_offset;
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 count_control;
    // The upper limit when the count is read from memory, and the draw count itself when it is
    // not.
    u32 max_count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;
    u32 draw_initiator;

    // Set: the number of draws is the dword at CountAddress(). Clear: that address is not used, so
    // there is no point in checking or reading it.
    bool count_indirect_enable() const {
        return PM4Detail::Bits(count_control, 30, 1) != 0;
    }
    u64 CountAddress() const {
        return PM4Detail::Address(count_addr_lo, count_addr_hi);
    }
};
static_assert(sizeof(PM4CmdDrawIndexIndirectCountMulti) == 40 &&
              offsetof(PM4CmdDrawIndexIndirectCountMulti, draw_initiator) == 36);

// The GPU core clock in hertz, and the time-stamp counter converted to its ticks:
// floor(tsc * GpuClockHz / tsc_hz) without overflow.
constexpr u64 GpuClockHz = 800'000'000;
// tsc * GpuClockHz alone would overflow 64 bits beyond about 23 billion ticks. The code splits off
// whole seconds, then splits the clock rate by tsc_hz, so only the last term is rounded down. With
// tsc_hz 3,000,000,000 and tsc 4,500,000,000 the terms are 800,000,000 + 0 + 400,000,000 =
// 1,200,000,000, which is 1.5 seconds. tsc_hz must not be zero.
constexpr u64 GpuClockTicks(u64 tsc, u64 tsc_hz) {
    return GpuClockHz * (tsc / tsc_hz) + (GpuClockHz / tsc_hz) * (tsc % tsc_hz) +
           ((GpuClockHz % tsc_hz) * (tsc % tsc_hz)) / tsc_hz;
}
u64 GpuClockNow();
// The host steady clock in nanoseconds.
u64 HostClockNs();

} // namespace AmdGpu

// Enumerations print by name; a value without one prints as the empty string.
namespace AmdGpu::PM4Detail {
// Inherits the string_view formatter, so width and alignment specifiers work on enumerators as
// they do on text.
template <typename T>
struct NameFormatter : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(T value, Ctx& ctx) const {
        // The NameOf overload is chosen by the enum's type, so a new enum needs its own NameOf
        // before it can use this base.
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
} // namespace AmdGpu::PM4Detail

// The specialisations stand outside AmdGpu because a template can be specialised only in a
// namespace that encloses it. Each has to be visible before its enum is first formatted.
template <>
struct fmt::formatter<AmdGpu::PM4ItOpcode>
    : AmdGpu::PM4Detail::NameFormatter<AmdGpu::PM4ItOpcode> {};
template <>
struct fmt::formatter<AmdGpu::EventType> : AmdGpu::PM4Detail::NameFormatter<AmdGpu::EventType> {};
template <>
struct fmt::formatter<AmdGpu::EventIndex>
    : AmdGpu::PM4Detail::NameFormatter<AmdGpu::EventIndex> {};
template <>
struct fmt::formatter<AmdGpu::SourceSelect>
    : AmdGpu::PM4Detail::NameFormatter<AmdGpu::SourceSelect> {};
