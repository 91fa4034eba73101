/*
 * Calls the functions that write PM4 packets into a caller's dword buffer and compares the whole
 * buffer with words spelled out in hex, so a wrong word, a missing word and a write past the end
 * all show up. The packet tests list their calls as tables of cases that one shared runner
 * executes. A refused call must return -1 and leave the buffer as it was. An accepted call returns
 * 0, and many of them end in a NOP that spans the rest of the reserved dwords and keeps the old
 * contents in its unused body.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"

namespace Libraries::GnmDriver {
namespace {

// What the buffer held before: dwords a writer leaves alone keep it.
constexpr u32 U = 0xDEADBEEF;

using Writer = std::function<s32(u32*, u32)>;

struct Case {
    std::string name;
    // Takes the buffer and its size in dwords. The other arguments are fixed inside each lambda,
    // which lets functions with different signatures share one table.
    Writer write;
    // Both the size passed to the writer and the usable part of the buffer, so a wrong size is
    // tested by changing this number alone.
    u32 size;
    std::vector<u32> expected; // empty: refused, nothing written
};

// Runs each case on a buffer of `size` dwords plus guard dwords after it.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The four extra dwords lie past the size the writer is told about. A short overrun
        // changes them and fails the comparison instead of landing outside the vector.
        std::vector<u32> buffer(c.size + 4, U);
        const s32 result = c.write(buffer.data(), c.size);
        // An empty list can stand for refusal because each accepted call in these tables writes at
        // least one dword.
        if (c.expected.empty()) {
            EXPECT_EQ(result, -1) << c.name;
            // Comparing the contents as well as the result catches a writer that rejects its
            // arguments after it has begun to write.
            EXPECT_EQ(buffer, std::vector<u32>(c.size + 4, U)) << c.name;
            continue;
        }
        EXPECT_EQ(result, 0) << c.name;
        std::vector<u32> expected = c.expected;
        // Pads the list with the fill value up to the end of the guard dwords. For a size of 10
        // the comparison covers 14 dwords, and a list shorter than the size also demands that the
        // rest is left unwritten.
        expected.resize(c.size + 4, U);
        EXPECT_EQ(buffer, expected) << c.name;
    }
}

// A type-3 header has 3 in its top two bits, the body length minus one in bits 29:16, the opcode
// in bits 15:8 and the predicate flag in bit 0. So 0xC0042700 announces five body dwords: 30,
// 0x34567890, 0x12, 30 and 0. The closing 0xC0021000 is a NOP with three body dwords, and 6 + 4
// gives the size of 10. Of the NOP's body only the first dword is written, as 0.
TEST(GnmCommandWriters, Draws) {
    // SGPR arguments turn into register offsets by stage: stage 2 adds 0x4C, stage 4 adds 0xCC and
    // stage 6 adds 0x14C, so SGPR 5 of stage 2 gives 0x51. Stages 1 and 3 keep the bare number,
    // and SGPR 0 is written as plain 0 even for the stages that have a base. The multi draws carry
    // a stride in bytes, 16 for four argument dwords and 20 for the five of an indexed draw.
    RunCases({
        {"draw index", [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 30, 0x12'3456'7890, 0, 0); },
         10, {0xC0042700, 30, 0x34567890, 0x12, 30, 0, 0xC0021000, 0, U, U}},
        {"draw index, modifier 1 sets no predicate",
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 30, 0x2000, 1, 0); }, 10,
         {0xC0042700, 30, 0x2000, 0, 30, 0, 0xC0021000, 0, U, U}},
        {"draw index, odd address",
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 30, 0x2001, 0, 0); }, 10, {}},
        {"draw index, null address",
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 30, 0, 0, 0); }, 10, {}},
        {"draw index, modifier bit 1",
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 30, 0x2000, 2, 0); }, 10, {}},
        {"draw index, size 11",
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 30, 0x2000, 0, 0); }, 11, {}},
        {"draw index auto", [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 1); }, 7,
         {0xC0012D00, 3, 2, 0xC0021000, 0, U, U}},
        {"draw index offset, predicated",
         [](u32* b, u32 s) { return sceGnmDrawIndexOffset(b, s, 7, 6, 1); }, 9,
         {0xC0033501, 6, 7, 6, 0, 0xC0021000, 0, U, U}},
        {"draw indirect, vertex stage",
         [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0x40, 2, 5, 6, 0); }, 9,
         {0xC0032400, 0x40, 0x51, 0x52, 2, 0xC0021000, 0, U, U}},
        {"draw index indirect, stage 1 keeps the bare SGPR",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 0x40, 1, 5, 0, 1); }, 9,
         {0xC0032501, 0x40, 5, 0, 0, 0xC0021000, 0, U, U}},
        {"draw index indirect, SGPR 0 of the local stage",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 0, 6, 0, 3, 0); }, 9,
         {0xC0032500, 0, 0, 0x14F, 0, 0xC0021000, 0, U, U}},
        {"draw indirect, SGPR 16",
         [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0, 2, 16, 0, 0); }, 9, {}},
        {"draw indirect, stage 7",
         [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0, 7, 0, 0, 0); }, 9, {}},
        {"draw indirect multi, stage 3",
         [](u32* b, u32 s) { return sceGnmDrawIndirectMulti(b, s, 8, 4, 3, 2, 0, 0); }, 11,
         {0xC0052C00, 8, 2, 0, 4, 16, 2, 0xC0021000, 0, U, U}},
        {"draw index indirect multi, export stage",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectMulti(b, s, 8, 4, 4, 2, 3, 1); }, 11,
         {0xC0053801, 8, 0xCE, 0xCF, 4, 20, 0, 0xC0021000, 0, U, U}},
        {"draw index indirect multi, stage 3",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectMulti(b, s, 8, 4, 3, 2, 3, 0); }, 11,
         {}},
        {"draw index indirect count multi",
         [](u32* b, u32 s) {
             // The count address is split into 0x2000 and 1, and its presence sets 0x40000000 in
             // the fourth body dword. With a null address, as in the next case, that dword and
             // both address words are 0 and the call still succeeds. The sizes add up as 3 for the
             // leading NOP, 10 for the draw and 3 for the closing NOP, 16 in all.
             return sceGnmDrawIndexIndirectCountMulti(b, s, 8, 9, 0x1'0000'2000, 2, 1, 0, 1);
         },
         16,
         {0xC0011000, 0, U, 0xC0089D01, 8, 0x4D, 0, 0x40000000, 9, 0x2000, 1, 20, 0, 0xC0011000,
          0, U}},
        {"draw index indirect count multi, no count address",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectCountMulti(b, s, 8, 9, 0, 4, 0, 0, 0); },
         16, {0xC0011000, 0, U, 0xC0089D00, 8, 0, 0, 0, 9, 0, 0, 20, 0, 0xC0011000, 0, U}},
        {"draw index indirect count multi, stage 0",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectCountMulti(b, s, 8, 9, 0, 0, 0, 0, 0); },
         16, {}},
    });
}

// Compute packets set bit 1 of the header. Bit 0 of the modifier goes to the header's predicate
// bit, while the initiator dword has its bit 0 set either way: 0x19 gives 0xC0031503 with 0x19,
// and 8 gives 0xC0011602 with 9.
TEST(GnmCommandWriters, DispatchesAndWaits) {
    // The wait picks register or memory by the full 64-bit address: 0xFFFF is still a register,
    // and 0x10000 is memory and adds 0x10 to the function. Only the low three bits of the function
    // survive, so 0xB becomes 3 and then 0x13. A memory address loses its low two bits, which
    // turns 0x2'0000'1003 into 0x1000 and 2.
    RunCases({
        {"dispatch direct", [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 4, 5, 6, 0x19); },
         9, {0xC0031503, 4, 5, 6, 0x19, 0xC0021000, 0, U, U}},
        {"dispatch direct, x of 2^31",
         [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 0x80000000, 1, 1, 0); }, 9, {}},
        {"dispatch indirect", [](u32* b, u32 s) { return sceGnmDispatchIndirect(b, s, 12, 8); }, 7,
         {0xC0011602, 12, 9, 0xC0021000, 0, U, U}},
        {"dispatch indirect on the compute engine",
         [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0x1'2345'6788, 1); }, 8,
         {0xC0021603, 0x23456788, 1, 1, 0xC0021000, 0, U, U}},
        {"dispatch indirect on the compute engine, unaligned",
         [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0x1002, 0); }, 8, {}},
        {"wait on register 0xFFFF",
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0xFFFF, 0xFF, 3, 7); }, 14,
         {0xC0021000, 0, U, U, 0xC0053C00, 3, 0xFFFF, 0, 7, 0xFF, 10, 0xC0011000, 0, U}},
        {"wait on memory 0x10000",
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x10000, 1, 0xB, 2); }, 14,
         {0xC0021000, 0, U, U, 0xC0053C00, 0x13, 0x10000, 0, 2, 1, 10, 0xC0011000, 0, U}},
        {"wait on high memory, low bits dropped",
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x2'0000'1003, 1, 1, 2); },
         14, {0xC0021000, 0, U, U, 0xC0053C00, 0x11, 0x1000, 2, 2, 1, 10, 0xC0011000, 0, U}},
        {"wait, size 13",
         [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x10000, 1, 1, 2); }, 13, {}},
    });
}

// Text is packed four characters to a dword with the first one in the lowest byte, so "abcde"
// becomes 0x64636261 and 0x65, and the rest of the packet is zeroed rather than left at the fill
// value. The colour marker puts its colour in the last dword of the packet.
TEST(GnmCommandWriters, MarkersAndPrimitiveGroups) {
    // The group size is passed and stored minus one, which is why 256 is the refused case for 257
    // groups. Arguments 0x7F, 1 and 1 give 0x1007F, with bit 16 the only one set above the size.
    RunCases({
        {"push marker, empty text", [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, ""); },
         6, {0xC0041000, 0x68750001, 0, 0, 0, 0}},
        {"push marker, 5 characters",
         [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "abcde"); }, 9,
         {0xC0071000, 0x68750001, 0x64636261, 0x65, 0, 0, 0, 0, 0}},
        {"push marker, 5 characters in 8 dwords",
         [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "abcde"); }, 8, {}},
        {"push marker, no text",
         [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, nullptr); }, 6, {}},
        {"set marker", [](u32* b, u32 s) { return sceGnmInsertSetMarker(b, s, "abc"); }, 6,
         {0xC0041000, 0x68750003, 0x00636261, 0, 0, 0}},
        {"push colour marker",
         [](u32* b, u32 s) { return sceGnmInsertPushColorMarker(b, s, "ab", 0xFF00FF00); }, 9,
         {0xC0071000, 0x6875000E, 0x6261, 0, 0, 0, 0, 0, 0xFF00FF00}},
        {"pop marker", [](u32* b, u32 s) { return sceGnmInsertPopMarker(b, s); }, 6,
         {0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"doorbell marker", [](u32* b, u32 s) { return sceGnmInsertDingDongMarker(b, s); }, 4,
         {0xC0021000, 0, 0, 0}},
        {"doorbell marker, size 5", [](u32* b, u32 s) { return sceGnmInsertDingDongMarker(b, s); },
         5, {}},
        {"primitive groups",
         [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 0x7F, 1, 1); }, 3,
         {0xC0016900, 0x2AA, 0x1007F}},
        {"primitive groups of 257",
         [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 256, 0, 0); }, 3, {}},
        {"primitive groups, switch mode 2",
         [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 1, 0, 2); }, 3, {}},
        {"primitive groups reset", [](u32* b, u32 s) { return sceGnmResetVgtControl(b, s); }, 3,
         {0xC0016900, 0x2AA, 0xFF}},
    });
}

// Markers this library does not record still cover the dwords reserved for them: leftovers
// there would otherwise be walked as packets.
TEST(GnmCommandWriters, UnrecordedMarkersCoverTheirSpace) {
    // Both functions have the same signature, so one loop can hold their pointers and each must
    // behave alike.
    for (const auto write : {&sceGnmInsertSetColorMarker, &sceGnmInsertThreadTraceMarker}) {
        // The NOP count is the size minus 2, so seven dwords give 0xC0051000 and two give
        // 0xC0001000. A type-3 packet needs at least two dwords, so a single one is covered by the
        // type-2 filler 0x80000000 instead.
        RunCases({
            {"seven dwords", write, 7, {0xC0051000, 0, U, U, U, U, U}},
            {"two dwords", write, 2, {0xC0001000, 0}},
            {"one dword", write, 1, {0x80000000}},
        });
        // A null buffer is refused only when there are dwords to cover; a size of 0 needs no write
        // and succeeds.
        EXPECT_EQ(write(nullptr, 4), -1);
        EXPECT_EQ(write(nullptr, 0), 0);
    }
}

// The address is read twice because it has to be the same on each call.
TEST(GnmCommandWriters, TessellationRingIsFixed) {
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmSetGsRingSizes(), 0);
}

// Stage records: word 0 the program address >> 8, word 1 its high part, then the registers.
constexpr u32 Vs[7] = {0x100, 0, 0x030003FF, 0xB, 0xC, 0xD, 0xE};
// Beyond the address pair, each word has its own value, so a register loaded from the wrong record
// word shows in the comparison. Here words 2 to 11 run from 0x20 to 0x29.
constexpr u32 Ps[12] = {0x200, 0, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29};
constexpr u32 Gs[7] = {0x300, 0, 0x30, 0x31, 0x32, 0x33, 0x34};
// Words 5 and 6 are loaded together at context register 0x286 and word 4 goes alone to 0x2DB, so
// the packets do not follow the record's order.
constexpr u32 Hs[7] = {0x400, 0, 0x40, 0x41, 0x42, 0x43, 0x44};
// Shared by the local and export cases. The set bits in word 2 make visible which of them a
// modifier replaces.
constexpr u32 Ls[4] = {0x500, 0, 0x03000FFF, 0x51};
constexpr u32 Cs[7] = {0x600, 0, 0xFFFFFFFF, 0x61, 0x62, 0x63, 0x64};
// A high word of 1 puts the program at 0x100'0001'0000, beyond what the writers accept. It has 12
// words so that it is long enough for the pixel writers as well as for the vertex writer; the
// words not listed are zero.
constexpr u32 HighAddress[12] = {0x100, 1};

// An update writer keeps the real writes to the shader registers but turns the context register
// writes into NOPs. Such a NOP carries 0xC01E in the high half of its first body dword, the
// register offset in the low half, and then the values: 0xC0016900, 0x207, 0xE becomes 0xC0011000,
// 0xC01E0207, 0xE.
TEST(GnmCommandWriters, ShaderPrograms) {
    // Spans 12 dwords, a header and eleven of body. The vertex packets take 17, which makes 29 the
    // smallest size that holds both.
    const u32 nop = 0xC00A1000;
    // A nonzero modifier replaces bits 9:6 of word 2: for compute, 0xFFFFFFFF with 0x80 gives
    // 0xFFFFFC3F and then 0xFFFFFCBF. The vertex writer also clears bits 25:24, so 0x030003FF with
    // 0x40 gives 0x7F. The local writer changes those two bits only when the modifier has some of
    // them set, as 0x01000040 does.
    RunCases({
        {"vertex", [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, Vs, 0); }, 29,
         {0xC0027600, 0x48, 0x100, 0, 0xC0027600, 0x4A, 0x030003FF, 0xB, 0xC0016900, 0x207, 0xE,
          0xC0016900, 0x1B1, 0xC, 0xC0016900, 0x1C3, 0xD, nop, 0, U, U, U, U, U, U, U, U, U, U}},
        {"vertex, modifier 0x40 clears bits 25:24",
         [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, Vs, 0x40); }, 30,
         {0xC0027600, 0x48, 0x100, 0, 0xC0027600, 0x4A, 0x0000007F, 0xB, 0xC0016900, 0x207, 0xE,
          0xC0016900, 0x1B1, 0xC, 0xC0016900, 0x1C3, 0xD, nop, 0, U, U, U, U, U, U, U, U, U, U,
          U}},
        {"vertex, size 28", [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, Vs, 0); }, 28, {}},
        {"vertex, bad modifier", [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, Vs, 1); }, 29,
         {}},
        {"vertex, high address",
         [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, HighAddress, 0); }, 29, {}},
        {"vertex, no record", [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, nullptr, 0); },
         29, {}},
        {"vertex update",
         [](u32* b, u32 s) { return sceGnmUpdateVsShader(b, s, Vs, 0); }, 29,
         {0xC0027600, 0x48, 0x100, 0, 0xC0027600, 0x4A, 0x030003FF, 0xB, 0xC0011000, 0xC01E0207,
          0xE, 0xC0011000, 0xC01E01B1, 0xC, 0xC0011000, 0xC01E01C3, 0xD, nop, 0, U, U, U, U, U, U,
          U, U, U, U}},
        {"local, modifier 0x40 keeps bits 25:24",
         [](u32* b, u32 s) { return sceGnmSetLsShader(b, s, Ls, 0x40); }, 23,
         {0xC0027600, 0x148, 0x500, 0, 0xC0017600, 0x14B, 0x51, 0xC0027600, 0x14A, 0x03000C7F,
          0x51, nop, 0, U, U, U, U, U, U, U, U, U, U}},
        {"local, modifier 0x01000040",
         [](u32* b, u32 s) { return sceGnmSetLsShader(b, s, Ls, 0x01000040); }, 23,
         {0xC0027600, 0x148, 0x500, 0, 0xC0017600, 0x14B, 0x51, 0xC0027600, 0x14A, 0x01000C7F,
          0x51, nop, 0, U, U, U, U, U, U, U, U, U, U}},
        {"export", [](u32* b, u32 s) { return sceGnmSetEsShader(b, s, Ls, 0); }, 20,
         {0xC0027600, 0xC8, 0x500, 0, 0xC0027600, 0xCA, 0x03000FFF, 0x51, nop, 0, U, U, U, U, U,
          U, U, U, U, U}},
        {"geometry", [](u32* b, u32 s) { return sceGnmSetGsShader(b, s, Gs); }, 29,
         {0xC0027600, 0x88, 0x300, 0, 0xC0027600, 0x8A, 0x30, 0x31, 0xC0016900, 0x2E5, 0x32,
          0xC0016900, 0x29B, 0x33, 0xC0016900, 0x2E4, 0x34, nop, 0, U, U, U, U, U, U, U, U, U, U}},
        {"geometry update", [](u32* b, u32 s) { return sceGnmUpdateGsShader(b, s, Gs); }, 29,
         {0xC0027600, 0x88, 0x300, 0, 0xC0027600, 0x8A, 0x30, 0x31, 0xC0011000, 0xC01E02E5, 0x32,
          0xC0011000, 0xC01E029B, 0x33, 0xC0011000, 0xC01E02E4, 0x34, nop, 0, U, U, U, U, U, U, U,
          U, U, U}},
        {"hull", [](u32* b, u32 s) { return sceGnmSetHsShader(b, s, Hs, 0x77); }, 30,
         {0xC0027600, 0x108, 0x400, 0, 0xC0027600, 0x10A, 0x40, 0x41, 0xC0026900, 0x286, 0x43,
          0x44, 0xC0016900, 0x2DB, 0x42, 0xC0016900, 0x2D6, 0x77, nop, 0, U, U, U, U, U, U, U, U,
          U, U}},
        {"hull update", [](u32* b, u32 s) { return sceGnmUpdateHsShader(b, s, Hs, 0x77); }, 30,
         {0xC0027600, 0x108, 0x400, 0, 0xC0027600, 0x10A, 0x40, 0x41, 0xC0021000, 0xC01E0286,
          0x43, 0x44, 0xC0011000, 0xC01E02DB, 0x42, 0xC0011000, 0xC01E02D6, 0x77, nop, 0, U, U, U,
          U, U, U, U, U, U, U}},
        {"hull update, size 29",
         [](u32* b, u32 s) { return sceGnmUpdateHsShader(b, s, Hs, 0x77); }, 29, {}},
        {"compute", [](u32* b, u32 s) { return sceGnmSetCsShader(b, s, Cs); }, 25,
         {0xC0027600, 0x20C, 0x600, 0, 0xC0027600, 0x212, 0xFFFFFFFF, 0x61, 0xC0037600, 0x207,
          0x62, 0x63, 0x64, nop, 0, U, U, U, U, U, U, U, U, U, U}},
        {"compute, modifier",
         [](u32* b, u32 s) { return sceGnmSetCsShaderWithModifier(b, s, Cs, 0x80); }, 25,
         {0xC0027600, 0x20C, 0x600, 0, 0xC0027600, 0x212, 0xFFFFFCBF, 0x61, 0xC0037600, 0x207,
          0x62, 0x63, 0x64, nop, 0, U, U, U, U, U, U, U, U, U, U}},
        {"compute, modifier bit 24",
         [](u32* b, u32 s) { return sceGnmSetCsShaderWithModifier(b, s, Cs, 0x01000000); }, 25,
         {}},
    });
}

TEST(GnmCommandWriters, PixelShaders) {
    // Extends a list to the full size with the fill value, which stands for the NOP body dwords
    // that the writer leaves alone. The list is taken by value, so the shared ones below stay
    // unchanged.
    auto with_tail = [](std::vector<u32> head, u32 total) {
        head.resize(total, U);
        return head;
    };
    // The register packets take 28 dwords and the closing NOP 12, which makes 40.
    const std::vector<u32> set = {
        0xC0027600, 0x8, 0x200, 0, 0xC0027600, 0xA, 0x20, 0x21, 0xC0026900, 0x1C4, 0x22, 0x23,
        0xC0026900, 0x1B3, 0x24, 0x25, 0xC0016900, 0x1B6, 0x26, 0xC0016900, 0x1B8, 0x27,
        0xC0016900, 0x203, 0x28, 0xC0016900, 0x8F, 0x29, 0xC00A1000, 0};
    // The same layout as the list above, dword for dword, with each context register packet turned
    // into a NOP of equal length.
    const std::vector<u32> update = {
        0xC0027600, 0x8, 0x200, 0, 0xC0027600, 0xA, 0x20, 0x21, 0xC0021000, 0xC01E01C4, 0x22,
        0x23, 0xC0021000, 0xC01E01B3, 0x24, 0x25, 0xC0011000, 0xC01E01B6, 0x26, 0xC0011000,
        0xC01E01B8, 0x27, 0xC0011000, 0xC01E0203, 0x28, 0xC0011000, 0xC01E008F, 0x29, 0xC00A1000,
        0};
    // A null record is valid for pixel shaders and writes a zero program address. Fewer registers
    // are written then, so the closing NOP grows to keep the total at 40: 7 dwords plus 33 for
    // 0xC01F1000, or 10 plus 30 for 0xC01C1000 where 0x08F is written too. The size of 40 is
    // required even in this short form.
    RunCases({
        {"pixel", [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, Ps); }, 40,
         with_tail(set, 40)},
        {"pixel 350", [](u32* b, u32 s) { return sceGnmSetPsShader350(b, s, Ps); }, 40,
         with_tail(set, 40)},
        {"pixel update", [](u32* b, u32 s) { return sceGnmUpdatePsShader(b, s, Ps); }, 40,
         with_tail(update, 40)},
        {"pixel, null record",
         [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, nullptr); }, 40,
         with_tail({0xC0027600, 0x8, 0, 0, 0xC0016900, 0x203, 0, 0xC01F1000, 0}, 40)},
        {"pixel, null record in 39",
         [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, nullptr); }, 39, {}},
        {"pixel 350, null record",
         [](u32* b, u32 s) { return sceGnmSetPsShader350(b, s, nullptr); }, 40,
         with_tail({0xC0027600, 0x8, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x8F, 0xF,
                    0xC01C1000, 0},
                   40)},
        {"pixel update, null record",
         [](u32* b, u32 s) { return sceGnmUpdatePsShader(b, s, nullptr); }, 40,
         with_tail({0xC0027600, 0x8, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC01F1000, 0}, 40)},
        {"pixel update 350, null record keeps the real 0x08F write",
         [](u32* b, u32 s) { return sceGnmUpdatePsShader350(b, s, nullptr); }, 40,
         with_tail({0xC0027600, 0x8, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x8F, 0xF,
                    0xC01C1000, 0},
                   40)},
        {"pixel, high address",
         [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, HighAddress); }, 40, {}},
    });
}

// Each call ends its process, so EXPECT_EXIT runs it in a child and checks the exit code and the
// message there. GoogleTest runs suites whose name ends in DeathTest before the others.
TEST(GnmCommandWritersDeathTest, UnsupportedDrawsStop) {
    EXPECT_EXIT(sceGnmDrawIndexMultiInstanced(), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(sceGnmDrawIndirectCountMulti(), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace Libraries::GnmDriver
