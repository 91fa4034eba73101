// The writers of draws, dispatches, waits, markers, primitive-group control and shader programs.

#include <array>
#include <cstring>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/videoout/video_out.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

// User-data locations of the indirect draws' vertex and instance offsets, by shader stage: the
// vertex, export and local shaders have one.
constexpr std::array<u32, 7> indirect_sgpr_offsets{0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

// The last body dword of a draw packet: 0 for draws that read an index buffer, 2 for draws whose
// indices are counted up automatically.
constexpr u32 DrawInitiatorIndexed = 0;
constexpr u32 DrawInitiatorAuto = 2;

// True for exactly the stages that have a nonzero entry in indirect_sgpr_offsets.
bool IsStageWithUserData(u32 stage) {
    return stage == 2 || stage == 4 || stage == 6;
}

u32 SgprLocation(u32 sgpr, u32 stage) {
    // A register of 0 stays 0 and gets no stage base. Otherwise the base is added: register 3 in
    // stage 2 gives 3 + 0x4C = 0x4F. The stage indexes a table of seven entries, so callers must
    // refuse anything above 6 first.
    return sgpr == 0 ? 0 : sgpr + indirect_sgpr_offsets[stage];
}

bool Predicated(u32 modifier) {
    // Bit 0 of the caller's flags goes into the packet header as its predicate bit, not into the
    // packet body.
    return (modifier & 1) != 0;
}

u32 DispatchInitiator(u32 modifier) {
    // Lets only bits 3 and 4 of the modifier through and sets bit 0 for every dispatch, whatever
    // the caller's bit 0 says. A modifier of 0x1E gives 0x18 | 1 = 0x19.
    return (modifier & 0x18) | 1;
}

// The closing NOP of a draw or dispatch: four dwords.
void CloseDraw(Pm4Writer& out) {
    out.Nop(4);
}

// The NOP that ends every shader sequence.
constexpr u32 ShaderClosingNopDwords = 12;

} // namespace

// The size must be exactly 10 dwords: a header, five body dwords and the closing NOP of four. The
// index address must be nonzero and even, since indices are at least two bytes wide. The flags are
// only checked here and do not reach the packet.
s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // CommandSpace is tested last, so it is asked only about a buffer that is not null and a size
    // that is already known to be right. The other writers keep this order.
    if (cmdbuf == nullptr || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & 0x1FFFFFFE) != 0 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    // The index count appears twice because the packet takes a maximum size first and the number
    // of indices to draw later. The address between them is split, low half first.
    out.Packet(PM4ItOpcode::DrawIndex2,
               {index_count, static_cast<u32>(index_addr), static_cast<u32>(index_addr >> 32),
                index_count, DrawInitiatorIndexed});
    CloseDraw(out);
    return out.Finish();
}

// Seven dwords: a header, two body dwords and the closing NOP. There is no index address to check.
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 7 || (flags & 0x1FFFFFFE) != 0 ||
        !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.Packet(PM4ItOpcode::DrawIndexAuto, {index_count, DrawInitiatorAuto});
    CloseDraw(out);
    return out.Finish();
}

// Nine dwords: a header, four body dwords and the closing NOP. The packet carries an offset in
// place of an address, so the index buffer's base has to be set by other commands. The flags are
// not restricted here, and bit 0 makes the draw predicated.
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 9 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.Packet(PM4ItOpcode::DrawIndexOffset2,
               {index_count, index_offset, index_count, DrawInitiatorIndexed}, Predicated(flags));
    CloseDraw(out);
    return out.Finish();
}

namespace {

s32 WriteIndirectDraw(u32* cmdbuf, u32 size, PM4ItOpcode opcode, u32 initiator, u32 data_offset,
                      u32 stage, u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    // The total is a header, four body dwords and the closing NOP. The stage limit protects the
    // table lookup in SgprLocation, and both register numbers must be below 16, though 0 is
    // accepted.
    if (cmdbuf == nullptr || size != 9 || stage > 6 || vertex_sgpr >= 16 || instance_sgpr >= 16 ||
        !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.Packet(opcode,
               {data_offset, SgprLocation(vertex_sgpr, stage),
                SgprLocation(instance_sgpr, stage), initiator},
               Predicated(flags));
    CloseDraw(out);
    return out.Finish();
}

s32 WriteIndirectMultiDraw(u32* cmdbuf, u32 size, PM4ItOpcode opcode, u32 initiator,
                           u32 stride, bool any_stage, u32 data_offset, u32 max_count,
                           u32 stage, u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    // With any_stage set, stages without a user-data base also pass, and SgprLocation then returns
    // the register number unchanged. Without it, only stages 2, 4 and 6 are accepted.
    const bool stage_ok = any_stage ? stage <= 6 : IsStageWithUserData(stage);
    if (cmdbuf == nullptr || size != 11 || !stage_ok || vertex_sgpr >= 16 || instance_sgpr >= 16 ||
        !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    // Two dwords more than the single indirect draw, the maximum count and the stride, which makes
    // 1 + 6 + 4 = 11.
    Pm4Writer out{cmdbuf};
    out.Packet(opcode,
               {data_offset, SgprLocation(vertex_sgpr, stage),
                SgprLocation(instance_sgpr, stage), max_count, stride, initiator},
               Predicated(flags));
    CloseDraw(out);
    return out.Finish();
}

} // namespace

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIndirectDraw(cmdbuf, size, PM4ItOpcode::DrawIndirect, DrawInitiatorAuto,
                             data_offset, shader_stage, vertex_sgpr_offset, instance_sgpr_offset,
                             flags);
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIndirectDraw(cmdbuf, size, PM4ItOpcode::DrawIndexIndirect, DrawInitiatorIndexed,
                             data_offset, shader_stage, vertex_sgpr_offset, instance_sgpr_offset,
                             flags);
}

// The stride of 16 bytes is the size of one argument record of a draw without indices: four
// dwords. Any stage up to 6 is accepted.
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                            u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                            u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIndirectMultiDraw(cmdbuf, size, PM4ItOpcode::DrawIndirectMulti, DrawInitiatorAuto,
                                  16, true, data_offset, max_count, shader_stage,
                                  vertex_sgpr_offset, instance_sgpr_offset, flags);
}

// An indexed draw's argument record has five dwords, hence the stride of 20. Unlike the form
// without indices, this one accepts only the stages that have user data.
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset,
                                 u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIndirectMultiDraw(cmdbuf, size, PM4ItOpcode::DrawIndexIndirectMulti,
                                  DrawInitiatorIndexed, 20, false, data_offset, max_count,
                                  shader_stage, vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The 16 dwords are a NOP of three, a header with nine body dwords, and another NOP of three.
    // This writer does not use CloseDraw, so changing either NOP changes the required size.
    if (cmdbuf == nullptr || size != 16 || vertex_sgpr_offset >= 16 ||
        instance_sgpr_offset >= 16 || !IsStageWithUserData(shader_stage) ||
        !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.Nop(3);
    // A nonzero count address sets bit 30 in the fourth body dword, which tells the packet to read
    // the draw count from memory, with max_count as the upper limit. With address 0 the bit stays
    // clear and both address halves are written as 0.
    out.Packet(PM4ItOpcode::DrawIndexIndirectCountMulti,
               {data_offset, SgprLocation(vertex_sgpr_offset, shader_stage),
                SgprLocation(instance_sgpr_offset, shader_stage),
                count_addr != 0 ? 0x40000000u : 0u, max_count, static_cast<u32>(count_addr),
                static_cast<u32>(count_addr >> 32), 20, DrawInitiatorIndexed},
               Predicated(flags));
    out.Nop(3);
    return out.Finish();
}

s32 sceGnmDrawIndexMultiInstanced() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    UNREACHABLE();
}

s32 sceGnmDrawIndirectCountMulti() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    UNREACHABLE();
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // ORing the three counts tests them at once: if any has bit 31 set, so has the result, and the
    // call is refused. A count of 0 passes.
    if (cmdbuf == nullptr || size != 9 || (threads_x | threads_y | threads_z) >= 0x80000000u ||
        !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    // The header is written by hand because it must name the compute shader type. Its count field
    // is the number of body dwords minus one, so 3 stands for the four that follow.
    out.Put(AmdGpu::PM4Type3Header(PM4ItOpcode::DispatchDirect, 3, AmdGpu::PM4ShaderType::Compute,
                                   Predicated(flags)));
    out.Put({threads_x, threads_y, threads_z, DispatchInitiator(flags)});
    CloseDraw(out);
    return out.Finish();
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Seven dwords: a header, two body dwords and the closing NOP. The arguments are given as a
    // 32-bit offset, so their base address has to be set by other commands.
    if (cmdbuf == nullptr || size != 7 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.Put(AmdGpu::PM4Type3Header(PM4ItOpcode::DispatchIndirect, 1,
                                   AmdGpu::PM4ShaderType::Compute, Predicated(flags)));
    out.Put({data_offset, DispatchInitiator(flags)});
    CloseDraw(out);
    return out.Finish();
}

s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier) {
    // This form takes the full address of the arguments, which must be nonzero and a multiple of
    // 4. The address needs two dwords instead of one, so the size is 8 rather than 7.
    if (cmdbuf == nullptr || size != 8 || args == 0 || (args & 3) != 0 ||
        !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.Put(AmdGpu::PM4Type3Header(PM4ItOpcode::DispatchIndirect, 2,
                                   AmdGpu::PM4ShaderType::Compute, Predicated(modifier)));
    out.Put({static_cast<u32>(args), static_cast<u32>(args >> 32), DispatchInitiator(modifier)});
    CloseDraw(out);
    return out.Finish();
}

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 cmp_func,
                               u32 ref) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The 14 dwords are a NOP of four, a header with six body dwords, and a NOP of three.
    if (cmdbuf == nullptr || size != 14 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    // Lower values name registers.
    const bool memory = address >= 0x10000;
    // A memory address is rounded down to a dword, while a register number keeps its low 16 bits.
    // Address 0x12345 is polled as memory at 0x12344, and 0x2C0 is polled as register 0x2C0.
    const u32 poll = memory ? static_cast<u32>(address) & ~3u : static_cast<u32>(address) & 0xFFFF;
    Pm4Writer out{cmdbuf};
    out.Nop(4);
    // The first body dword holds the compare function in its low three bits, and bit 4 selects
    // memory over a register. Function 3 on memory therefore gives 0x13, the value that
    // sceGnmInsertWaitFlipDone writes directly.
    out.Packet(PM4ItOpcode::WaitRegMem, {(cmp_func & 7) | (memory ? 0x10u : 0u), poll,
                                         static_cast<u32>(address >> 32), ref, mask, 10});
    out.Nop(3);
    return out.Finish();
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Seven dwords are just the wait packet, with no closing NOP. The bound on buf_idx matches the
    // 16 labels expected below and keeps the slot inside them.
    if (cmdbuf == nullptr || size != 7 || buf_idx >= 16 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    u64 label_base = 0;
    // Success is the return value 16, not 0; anything else is logged and refused before a dword is
    // written.
    if (VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &label_base) != 16) {
        LOG_ERROR(Lib_GnmDriver, "sceVideoOutGetBufferLabelAddress call failed");
        return -1;
    }
    // Each buffer's label takes 8 bytes, so index 3 lies at label_base + 24. The index is widened
    // to 64 bits before the multiplication, and the low two bits are cleared because the wait
    // polls a whole dword.
    const u64 slot = (label_base + 8 * u64{buf_idx}) & ~u64{3};
    Pm4Writer out{cmdbuf};
    // Waits on memory until the label's low dword equals the reference 0, with every bit taking
    // part in the comparison.
    out.Packet(PM4ItOpcode::WaitRegMem, {0x13, static_cast<u32>(slot),
                                         static_cast<u32>(slot >> 32), 0, 0xFFFFFFFF, 10});
    return out.Finish();
}

namespace {

// The longest marker text: its NOP stays below the packet's 14-bit count.
constexpr u64 MaxMarkerText = 0x8000;

// The marker's length, or -1 when it cannot be read to its NUL.
s64 MarkerLength(const char* marker) {
    // Callers must refuse a negative result and also one that reaches MaxMarkerText.
    return Kernel::GuestStringLength(marker, MaxMarkerText);
}

// A NOP marker: d1 the marker word, the text of `length` bytes and a NUL from d2, zeros to the
// end.
s32 WriteTextMarker(u32* cmdbuf, u32 size, const char* text, u32 length, u32 marker,
                    u32 body_dwords) {
    // The game must have reserved exactly the body, the header and the marker word. A larger
    // reservation is refused too, since the rest of it would stay unwritten.
    if (size != body_dwords + 2 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    const u32 total = body_dwords + 2;
    // The packet is put together in local memory and stored in one go, so a text that cannot be
    // read leaves the command buffer untouched. The zero fill supplies both the NUL and the
    // padding.
    std::vector<u32> words(total, 0);
    // A type-3 NOP header whose count field, from bit 16 up, is the number of following dwords
    // minus one. The marker word and the body follow, so the count equals body_dwords: a body of 7
    // gives 0xC0071000.
    words[0] = 0xC0001000u | (body_dwords << 16);
    words[1] = marker;
    // The length the body was sized for, whatever the text holds by now; the NUL is in place.
    if (!GuestCpuLoad(reinterpret_cast<u64>(text), words.data() + 2, length)) {
        return -1;
    }
    return GuestCpuStore(reinterpret_cast<u64>(cmdbuf), words.data(), u64{total} * sizeof(u32)) ? 0 : -1;
}

} // namespace

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The text is measured once, and this length is used for both the size calculation and the
    // copy, so the two cannot disagree if the game changes the text in between.
    const s64 length = MarkerLength(marker);
    if (cmdbuf == nullptr || length < 0 || static_cast<u64>(length) >= MaxMarkerText) {
        return -1;
    }
    const u32 len = static_cast<u32>(length);
    // The first term alone has room for the text and its NUL; the second is extra space the packet
    // must also cover. A text of 5 bytes gives 3 + 4 = 7 body dwords, so the caller must pass a
    // size of 9.
    const u32 body = ((len + 8) >> 2) + (((len + 12) >> 3) * 2);
    return WriteTextMarker(cmdbuf, size, marker, len, 0x68750001, body);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const s64 length = MarkerLength(marker);
    if (cmdbuf == nullptr || length < 0 || static_cast<u64>(length) >= MaxMarkerText) {
        return -1;
    }
    const u32 len = static_cast<u32>(length);
    // Same size rule as the push marker; only the marker word differs.
    const u32 body = ((len + 8) >> 2) + (((len + 12) >> 3) * 2);
    return WriteTextMarker(cmdbuf, size, marker, len, 0x68750003, body);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const s64 length = MarkerLength(marker);
    if (cmdbuf == nullptr || length < 0 || static_cast<u64>(length) >= MaxMarkerText) {
        return -1;
    }
    const u32 len = static_cast<u32>(length);
    // Both terms count four bytes more than for a plain marker, to make room for the colour. A
    // text of 5 bytes gives 4 + 4 = 8 body dwords and a required size of 10.
    const u32 body = ((len + 12) >> 2) + (((len + 16) >> 3) * 2);
    const s32 result = WriteTextMarker(cmdbuf, size, marker, len, 0x6875000E, body);
    // The colour goes directly into the command buffer and only after a successful write, because
    // WriteTextMarker stores the whole packet and would overwrite anything put there earlier.
    if (result == 0) {
        reinterpret_cast<AmdGpu::PM4CmdNop*>(cmdbuf)->SetMarkerColor(color);
    }
    return result;
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 6 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    // A ready-made NOP: the count field of 4 covers the five dwords after the header, which makes
    // the required six.
    out.Put({0xC0041000, 0x68750002, 0, 0, 0, 0});
    return out.Finish();
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 4 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    // The count field of 2 covers three dwords of zeros, so the packet fills the required four.
    out.Put({0xC0021000, 0, 0, 0});
    return out.Finish();
}

namespace {

// Markers this library does not record still cover the space the game reserved for them, so
// the graphics ring skips it: one NOP, or a type-2 filler for a single dword.
s32 CoverReservedSpace(u32* cmdbuf, u32 size) {
    // The largest count field is 0x3FFF, which stands for 0x4000 body dwords; with the header that
    // makes 0x4001, or 16385.
    constexpr u32 MaxNopDwords = 0x3FFF + 2;
    // Nothing was reserved, so this succeeds without looking at cmdbuf, even if it is null.
    if (size == 0) {
        return 0;
    }
    if (size > MaxNopDwords || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    // A type-3 NOP needs a header and at least one body dword, so it cannot fill a single dword.
    if (size == 1) {
        return GuestCpuStoreValue(cmdbuf, AmdGpu::PM4Type2Header) ? 0 : -1;
    }
    Pm4Writer out{cmdbuf};
    out.Nop(size);
    return out.Finish();
}

} // namespace

s32 sceGnmInsertSetColorMarker(u32* cmdbuf, u32 size) {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return CoverReservedSpace(cmdbuf, size);
}

s32 sceGnmInsertThreadTraceMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return CoverReservedSpace(cmdbuf, size);
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Three dwords hold one context register write: a header, the register offset and the value.
    // The group size is passed minus one, so 0 to 255 stand for 1 to 256 primitives.
    if (cmdbuf == nullptr || size != 3 || prim_group_sz_minus_one >= 256 ||
        partial_vs_wave_mode >= 2 || wd_switch_only_on_eop_mode >= 2 ||
        !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    // The group size takes the low bits and the partial-wave flag takes bit 16: arguments 127 and
    // 1 give 0x1007F.
    out.SetContextReg(0x2AA, {prim_group_sz_minus_one | (partial_vs_wave_mode << 16)});
    return out.Finish();
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 3 || !CommandSpace(cmdbuf, size)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    // The same value that sceGnmSetVgtControl writes for 255 and 0: groups of 256 with the
    // partial-wave flag off.
    out.SetContextReg(0x2AA, {0xFF});
    return out.Finish();
}

namespace {

// How a shader writer spells its messages: the compute and pixel writers end them with a
// full stop.
struct ShaderTexts {
    const char* null_record;
    const char* bad_modifier;
    const char* bad_address;
};
constexpr ShaderTexts GraphicsTexts{"Null pointer passed as argument", "Invalid modifier mask",
                                    "Invalid shader address"};
constexpr ShaderTexts ComputeTexts{"Null pointer in shader registers.", "Invalid modifier mask.",
                                   "Invalid shader address."};
// The pixel writer takes its null-record message from GraphicsTexts but ends this one with a full
// stop, so it needs its own text.
constexpr const char* PixelBadAddress = "Invalid shader address.";

// Context registers as real writes (Set writers) or as hints (Update writers).
struct ContextWrites {
    // Refers to the caller's writer, so register writes made through this object and directly on
    // the writer land in one stream, in call order.
    Pm4Writer& out;
    bool hints;

    void operator()(u32 offset, std::initializer_list<u32> values) {
        // Set and Update writers share one size check and one closing NOP, so a hint must take up
        // as many dwords as the real write it replaces.
        if (hints) {
            out.ContextRegHint(offset, values);
        } else {
            out.SetContextReg(offset, values);
        }
    }
};

// The checks every shader writer makes before writing, and the copy of the record's
// record_words that it writes from; false after logging why.
bool ShaderRecordUsable(const u32* regs, u32 record_words, u32* record, u32 modifier,
                        u32 valid_modifier_bits, const ShaderTexts& texts) {
    // The record is copied before anything in it is checked. Checks and register writes then use
    // the same values, even if the game changes its memory meanwhile.
    if (!Kernel::GuestReadsArray(regs, record_words) ||
        !GuestCpuLoad(reinterpret_cast<u64>(regs), record, u64{record_words} * sizeof(u32))) {
        LOG_ERROR(Lib_GnmDriver, "{}", texts.null_record);
        return false;
    }
    // A modifier of 0 always passes, which is why writers that take no modifier pass 0 for both it
    // and the valid bits.
    if ((modifier & ~valid_modifier_bits) != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", texts.bad_modifier);
        return false;
    }
    // Word 1 is the high half of the program address. It must be 0, and the writers put a literal
    // 0 in its register.
    if (record[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", texts.bad_address);
        return false;
    }
    return true;
}

u32 MergeModifier(u32 word, u32 modifier, u32 keep_mask) {
    // A modifier of 0 means leave the word alone, so it cannot be used to clear the field.
    // Otherwise the bits outside keep_mask are replaced: word 0x2C0040 with modifier 0x80 and mask
    // 0xFFFFFC3F becomes 0x2C0080.
    return modifier == 0 ? word : (word & keep_mask) | modifier;
}

// Bits 6 to 9, 24 and 25. The mask 0xFCFFFC3F passed to MergeModifier is the exact complement, so
// the bits a caller may set are the ones replaced. Change the two together.
constexpr u32 VsModifierBits = 0x030003C0;
// Bits 6 to 9 only, with 0xFFFFFC3F as the matching keep mask.
constexpr u32 CsModifierBits = 0x000003C0;

s32 WriteCsShader(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier,
                  u32 valid_modifier_bits) {
    u32 record[7];
    // For the shader writers, size is a minimum. Only the first 25 dwords are checked and written
    // here: register packets of 4, 4 and 5 dwords plus the closing NOP of 12. Anything the caller
    // reserved beyond that is left as it was.
    if (cmdbuf == nullptr || size < 25 || !CommandSpace(cmdbuf, 25) ||
        !ShaderRecordUsable(cs_regs, 7, record, modifier, valid_modifier_bits, ComputeTexts)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.SetShReg(0x20C, {record[0], 0});
    out.SetShReg(0x212, {MergeModifier(record[2], modifier, 0xFFFFFC3F), record[3]});
    out.SetShReg(0x207, {record[4], record[5], record[6]});
    out.Nop(ShaderClosingNopDwords);
    return out.Finish();
}

// Selects what a null pixel record writes: With350 adds a write of register 0x08F. A record that
// is not null is written the same way in both forms.
enum class NullPixel { Plain, With350 };

s32 WritePsShader(u32* cmdbuf, u32 size, const u32* ps_regs, NullPixel null_form, bool hints) {
    if (cmdbuf == nullptr || size < 40 || !CommandSpace(cmdbuf, 40)) {
        return -1;
    }
    // Null is no pixel shader; a record that cannot be read is refused.
    u32 record[12];
    // ShaderRecordUsable is not used here because it refuses a null record, which is a valid
    // request in this writer.
    if (ps_regs != nullptr &&
        (!Kernel::GuestReadsArray(ps_regs, 12) ||
         !GuestCpuLoad(reinterpret_cast<u64>(ps_regs), record, sizeof(record)))) {
        LOG_ERROR(Lib_GnmDriver, "{}", GraphicsTexts.null_record);
        return -1;
    }
    Pm4Writer out{cmdbuf};
    ContextWrites context{out, hints};
    if (ps_regs == nullptr) {
        // A null record unbinds the pixel shader by writing a zero program address.
        out.SetShReg(0x008, {0, 0});
        context(0x203, {0});
        if (null_form == NullPixel::With350) {
            // Stays a real write in the update form too.
            out.SetContextReg(0x08F, {0xF});
            // The extra register write takes three dwords, so this NOP is three shorter than the
            // plain one: 4 + 3 + 3 + 30 = 40.
            out.Nop(30);
        } else {
            // Fills up to the length of a full pixel shader sequence: 4 + 3 + 33 = 40.
            out.Nop(33);
        }
        return out.Finish();
    }
    if (record[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", PixelBadAddress);
        return -1;
    }
    // Four packets of two registers take 4 dwords each and four of one register take 3, so 16 + 12
    // and the closing NOP of 12 make 40.
    out.SetShReg(0x008, {record[0], 0});
    out.SetShReg(0x00A, {record[2], record[3]});
    context(0x1C4, {record[4], record[5]});
    context(0x1B3, {record[6], record[7]});
    context(0x1B6, {record[8]});
    context(0x1B8, {record[9]});
    context(0x203, {record[10]});
    context(0x08F, {record[11]});
    out.Nop(ShaderClosingNopDwords);
    return out.Finish();
}

s32 WriteVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier, bool hints) {
    u32 record[7];
    // The 29 dwords are two packets of 4, three of 3 and the closing NOP.
    if (cmdbuf == nullptr || size < 29 || !CommandSpace(cmdbuf, 29) ||
        !ShaderRecordUsable(vs_regs, 7, record, modifier, VsModifierBits, GraphicsTexts)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    ContextWrites context{out, hints};
    out.SetShReg(0x048, {record[0], 0});
    out.SetShReg(0x04A, {MergeModifier(record[2], modifier, 0xFCFFFC3F), record[3]});
    // The record's order is not the write order: word 6 goes out before words 4 and 5.
    context(0x207, {record[6]});
    context(0x1B1, {record[4]});
    context(0x1C3, {record[5]});
    out.Nop(ShaderClosingNopDwords);
    return out.Finish();
}

s32 WriteGsShader(u32* cmdbuf, u32 size, const u32* gs_regs, bool hints) {
    u32 record[7];
    // The geometry writers take no modifier, so both modifier arguments are 0 and that check
    // cannot fail.
    if (cmdbuf == nullptr || size < 29 || !CommandSpace(cmdbuf, 29) ||
        !ShaderRecordUsable(gs_regs, 7, record, 0, 0, GraphicsTexts)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    ContextWrites context{out, hints};
    out.SetShReg(0x088, {record[0], 0});
    out.SetShReg(0x08A, {record[2], record[3]});
    context(0x2E5, {record[4]});
    context(0x29B, {record[5]});
    context(0x2E4, {record[6]});
    out.Nop(ShaderClosingNopDwords);
    return out.Finish();
}

s32 WriteHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 tess_config, bool hints) {
    u32 record[7];
    // One dword more than the vertex and geometry sequences, because one of the context packets
    // here carries two registers.
    if (cmdbuf == nullptr || size < 30 || !CommandSpace(cmdbuf, 30) ||
        !ShaderRecordUsable(hs_regs, 7, record, 0, 0, GraphicsTexts)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    ContextWrites context{out, hints};
    out.SetShReg(0x108, {record[0], 0});
    out.SetShReg(0x10A, {record[2], record[3]});
    context(0x286, {record[5], record[6]});
    context(0x2DB, {record[4]});
    // The only value that comes from the caller's argument and not from the record; it is written
    // without a check.
    context(0x2D6, {tess_config});
    out.Nop(ShaderClosingNopDwords);
    return out.Finish();
}

} // namespace

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // No modifier and no valid modifier bits: record word 2 is written unchanged.
    return WriteCsShader(cmdbuf, size, cs_regs, 0, 0);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteCsShader(cmdbuf, size, cs_regs, modifier, CsModifierBits);
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WritePsShader(cmdbuf, size, ps_regs, NullPixel::Plain, false);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WritePsShader(cmdbuf, size, ps_regs, NullPixel::With350, false);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The update form differs from sceGnmSetPsShader only in the hints flag: shader registers are
    // still written for real, and context registers become hints.
    return WritePsShader(cmdbuf, size, ps_regs, NullPixel::Plain, true);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WritePsShader(cmdbuf, size, ps_regs, NullPixel::With350, true);
}

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteVsShader(cmdbuf, size, vs_regs, modifier, false);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteVsShader(cmdbuf, size, vs_regs, modifier, true);
}

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Only shader registers are written, so four record words are enough: two packets of 4 dwords
    // and the closing NOP make 20.
    u32 record[4];
    if (cmdbuf == nullptr || size < 20 || !CommandSpace(cmdbuf, 20) ||
        !ShaderRecordUsable(es_regs, 4, record, modifier, VsModifierBits, GraphicsTexts)) {
        return -1;
    }
    Pm4Writer out{cmdbuf};
    out.SetShReg(0x0C8, {record[0], 0});
    out.SetShReg(0x0CA, {MergeModifier(record[2], modifier, 0xFCFFFC3F), record[3]});
    out.Nop(ShaderClosingNopDwords);
    return out.Finish();
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteGsShader(cmdbuf, size, gs_regs, false);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteGsShader(cmdbuf, size, gs_regs, true);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 tess_config) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteHsShader(cmdbuf, size, hs_regs, tess_config, false);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 tess_config) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteHsShader(cmdbuf, size, hs_regs, tess_config, true);
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    u32 record[4];
    if (cmdbuf == nullptr || size < 23 || !CommandSpace(cmdbuf, 23) ||
        !ShaderRecordUsable(ls_regs, 4, record, modifier, VsModifierBits, GraphicsTexts)) {
        return -1;
    }
    // A modifier of only the wave-limit bits keeps the export-related bits 25:24.
    const u32 keep = (modifier & ~CsModifierBits) == 0 ? 0xFFFFFC3F : 0xFCFFFC3F;
    Pm4Writer out{cmdbuf};
    out.SetShReg(0x148, {record[0], 0});
    // Register 0x14B is written here alone and again, with the same value, as the second register
    // of the next packet. Both packets count towards the 23 dwords: 4 + 3 + 4 + 12.
    out.SetShReg(0x14B, {record[3]});
    // With record word 0x03000080, modifier 0x40 touches only bits 6 to 9 and gives 0x03000040.
    // Modifier 0x01000040 also sets bit 24, so bits 24 and 25 are replaced as well and the result
    // is 0x01000040.
    out.SetShReg(0x14A, {MergeModifier(record[2], modifier, keep), record[3]});
    out.Nop(ShaderClosingNopDwords);
    return out.Finish();
}

s32 sceGnmSetGsRingSizes() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return 0;
}

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(Lib_GnmDriver, "called");
    // A fixed address: nothing is allocated here, and every call returns the same value.
    return 0x7F0000000;
}

} // namespace Libraries::GnmDriver
