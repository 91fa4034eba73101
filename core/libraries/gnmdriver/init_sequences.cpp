// The default-state sequences and the writers that copy them into the game's command buffers.

#include <algorithm>
#include <initializer_list>

#include "common/logging/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/init_sequences.h"
#include "core/libraries/gnmdriver/pm4_writer.h"

namespace Libraries::GnmDriver {

namespace {

// Builds packet streams that put the graphics or compute state back to defaults, and copies them
// into a caller's command buffer. The graphics streams are assembled at compile time from shared
// groups of register writes, so a wrong length stops the build. At run time a writer checks the
// buffer, copies its stream and has the rest of the reserved space covered by a NOP. It returns
// the full reserved size in dwords, or 0 when it refuses. The SDK version picks between variants
// in InitSequenceFor and the two Internal functions.
constexpr u32 Sh = 0xC0017600;
// Bits 16 to 29 of a PM4 type 3 header hold the count of following words minus one. Here that
// field is 1, so two words follow, an offset and a value; ClearState has 0 there, so one word
// follows.
constexpr u32 Ctx = 0xC0016900;
constexpr u32 Ucfg = 0xC0017900;
constexpr u32 ClearState = 0xC0001200;
constexpr u32 NumInstances = 0xC0002F00;
constexpr u32 ContextControl = 0xC0012800;

// Builds a sequence at compile time; the size must come out exact.
template <std::size_t N>
class Sequence {
public:
    constexpr Sequence& Put(std::initializer_list<u32> words) {
        for (const u32 word : words) {
            data[used++] = word;
        }
        return *this;
    }
    // A one-value register write.
    constexpr Sequence& Reg(u32 header, u32 offset, u32 value) {
        return Put({header, offset, value});
    }
    constexpr std::array<u32, N> Done() const {
        // Reaching the throw during constant evaluation is a compile error, so a sequence that
        // comes out short cannot build. One that is too long already fails in Put, on the
        // out-of-range index.
        if (used != N) {
            throw "sequence size differs from its declaration";
        }
        return data;
    }

private:
    std::array<u32, N> data{};
    std::size_t used = 0;
};

// Rows 5 to 19 of the init sequence: context defaults.
template <std::size_t N>
constexpr void ContextDefaults(Sequence<N>& s) {
    s.Reg(Ctx, 0x2F9, 0x2D).Reg(Ctx, 0x282, 0x8).Reg(Ctx, 0x280, 0x00080008);
    s.Reg(Ctx, 0x281, 0xFFFF0000).Reg(Ctx, 0x204, 0).Reg(Ctx, 0x206, 0x43F);
    s.Reg(Ctx, 0x083, 0xFFFF).Reg(Ctx, 0x317, 0x10).Reg(Ctx, 0x2FA, 0x3F800000);
    s.Reg(Ctx, 0x2FC, 0x3F800000).Reg(Ctx, 0x2FB, 0x3F800000).Reg(Ctx, 0x2FD, 0x3F800000);
    s.Reg(Ctx, 0x202, 0x00CC0010).Reg(Ctx, 0x30E, 0xFFFFFFFF).Reg(Ctx, 0x30F, 0xFFFFFFFF);
}

// Rows 27 to 33.
template <std::size_t N>
constexpr void ShaderContextDefaults(Sequence<N>& s) {
    s.Reg(Ctx, 0x1B1, 2).Reg(Ctx, 0x101, 0).Reg(Ctx, 0x100, 0xFFFFFFFF).Reg(Ctx, 0x103, 0);
    s.Reg(Ctx, 0x284, 0).Reg(Ctx, 0x290, 0).Reg(Ctx, 0x2AE, 0);
}

// Rows 34 to 38.
template <std::size_t N>
constexpr void TessellationDefaults(Sequence<N>& s, u32 row35) {
    s.Reg(Ctx, 0x292, 0).Reg(Ctx, 0x293, row35).Reg(Ctx, 0x2F8, 0).Reg(Ctx, 0x2DE, 0x1E9);
    // The count field is 3, so four words follow: one packet writes 0x100, 0x100 and 4 to the
    // consecutive registers 0x295, 0x296 and 0x297.
    s.Put({0xC0036900, 0x295, 0x100, 0x100, 0x4});
}

// Base and R175 differ only in the value for register 0x293. R200 shares that value with R175 but
// has other shader register values and a seventh row, for 0x047. R350 adds context registers 0x102
// and 0x2AA to R200.
enum class Revision { Base, R175, R200, R350 };

// N must match the rows chosen by the revision. Base is 2 + 9 + 45 + 2 + 18 + 21 + 17 + 3 = 117
// words; R200 has one more three-word row (120), and R350 two more again (126).
template <std::size_t N>
constexpr std::array<u32, N> MakeInitSequence(Revision revision) {
    const bool from200 = revision == Revision::R200 || revision == Revision::R350;
    Sequence<N> s;
    s.Put({ClearState, 0});
    s.Reg(Sh, 0x216, 0xFFFFFFFF).Reg(Sh, 0x217, 0xFFFFFFFF).Reg(Sh, 0x215, 0);
    ContextDefaults(s);
    s.Put({NumInstances, 1});
    if (from200) {
        s.Reg(Sh, 0x007, 0x001701FF).Reg(Sh, 0x046, 0x001701FD).Reg(Sh, 0x087, 0x001701FF);
        s.Reg(Sh, 0x0C7, 0x001701FD).Reg(Sh, 0x107, 0x17).Reg(Sh, 0x147, 0x001701FD);
        s.Reg(Sh, 0x047, 0x1C);
    } else {
        s.Reg(Sh, 0x007, 0x1FF).Reg(Sh, 0x046, 0x1FF).Reg(Sh, 0x087, 0x1FF);
        s.Reg(Sh, 0x0C7, 0x1FF).Reg(Sh, 0x107, 0).Reg(Sh, 0x147, 0x1FF);
    }
    ShaderContextDefaults(s);
    if (revision == Revision::R350) {
        s.Reg(Ctx, 0x102, 0);
    }
    TessellationDefaults(s, revision == Revision::Base ? 0x06000000 : 0x06020000);
    s.Reg(Ucfg, 0x200, 0xE0000000);
    if (revision == Revision::R350) {
        s.Reg(Ctx, 0x2AA, 0xFF);
    }
    return s.Done();
}

// The closing NOP starts at word 13 and its count field is 0x11, so it spans 1 + 18 = 19 words and
// ends at 32. Adding or removing a row means changing both that header and the array size.
constexpr std::array<u32, 15> MakeCtxInitSequence() {
    Sequence<15> s;
    s.Put({ContextControl, 0x80000000, 0x80000000, ClearState, 0, NumInstances, 1});
    s.Reg(Ctx, 0x102, 0).Reg(Ctx, 0x202, 0x00CC0010);
    // Covers the rest of a 32-dword buffer.
    s.Put({0xC0111000, 0});
    return s.Done();
}

// Same scheme as above: 96 words come before the NOP, whose count field 0x9E makes it 160 words
// long, 256 in total.
constexpr std::array<u32, 98> MakeCtxInitSequence400() {
    Sequence<98> s;
    s.Put({ContextControl, 0x80000000, 0x80000000, ClearState, 0});
    ContextDefaults(s);
    s.Put({NumInstances, 1});
    ShaderContextDefaults(s);
    s.Reg(Ctx, 0x102, 0);
    TessellationDefaults(s, 0x06020000);
    s.Reg(Ctx, 0x2AA, 0xFF);
    // Covers the rest of a 256-dword buffer.
    s.Put({0xC09E1000, 0});
    return s.Done();
}

constexpr std::array<u32, 12> ClearStateSequence{
    ContextControl, 0x80000000, 0x80000000, ClearState, 0,  0xC0055800,
    0x2EC47FC0,     0xFFFFFFFF, 0,          0,          0,  10,
};

constexpr u32 HardwareStateDwords = 256;

// A larger size is accepted, but exactly HardwareStateDwords are filled and reported.
s32 WriteDefaultHardwareState(u32* cmdbuf, u32 size, std::span<const u32> sequence) {
    if (cmdbuf == nullptr || size < HardwareStateDwords ||
        !CommandSpace(cmdbuf, HardwareStateDwords)) {
        return 0;
    }
    Pm4Writer out{cmdbuf};
    out.Copy(ClearStateSequence);
    // The sequence's own CLEAR_STATE is already in place.
    out.Copy(sequence.subspan(2));
    // Counts what is already written: for Base 12 + 115 = 127 words, leaving 129; for R350 12 +
    // 124 = 136, leaving 120.
    out.Nop(HardwareStateDwords - static_cast<u32>(out.at - cmdbuf));
    return out.Finish() == 0 ? static_cast<s32>(HardwareStateDwords) : 0;
}

// Unlike the hardware state writer, this needs size to equal required exactly. The whole required
// range is checked although the sequence is shorter, because its last NOP header reaches to the
// end of that range.
template <std::size_t N>
s32 WriteContextState(u32* cmdbuf, u32 size, u32 required, const std::array<u32, N>& sequence) {
    if (cmdbuf == nullptr || size != required || !CommandSpace(cmdbuf, required)) {
        return 0;
    }
    Pm4Writer out{cmdbuf};
    out.Copy(sequence);
    return out.Finish() == 0 ? static_cast<s32>(required) : 0;
}

constexpr u32 FirstSdk400 = 0x04000000;

} // namespace

constexpr std::array<u32, 117> InitSequence = MakeInitSequence<117>(Revision::Base);
constexpr std::array<u32, 117> InitSequence175 = MakeInitSequence<117>(Revision::R175);
constexpr std::array<u32, 120> InitSequence200 = MakeInitSequence<120>(Revision::R200);
constexpr std::array<u32, 126> InitSequence350 = MakeInitSequence<126>(Revision::R350);
constexpr std::array<u32, 15> CtxInitSequence = MakeCtxInitSequence();
constexpr std::array<u32, 98> CtxInitSequence400 = MakeCtxInitSequence400();

// Both bounds are inclusive: 0x02000000 is the first version to get InitSequence200 and 0x04000000
// the first to get InitSequence350. An unknown version, 0, gets the base sequence.
std::span<const u32> InitSequenceFor(u32 version) {
    if (version <= 0x01FFFFFF) {
        return InitSequence;
    }
    if (version <= 0x03FFFFFF) {
        return InitSequence200;
    }
    return InitSequence350;
}

s32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteDefaultHardwareState(cmdbuf, size, InitSequence);
}

s32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteDefaultHardwareState(cmdbuf, size, InitSequence175);
}

s32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteDefaultHardwareState(cmdbuf, size, InitSequence200);
}

s32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteDefaultHardwareState(cmdbuf, size, InitSequence350);
}

s32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < HardwareStateDwords ||
        !CommandSpace(cmdbuf, HardwareStateDwords)) {
        return 0;
    }
    // Differs from Sh only in bit 1, the PM4 header's shader type bit, which marks the packet as
    // compute.
    constexpr u32 ComputeSh = 0xC0017602;
    Pm4Writer out{cmdbuf};
    out.Put({ComputeSh, 0x216, 0xFFFFFFFF, ComputeSh, 0x217, 0xFFFFFFFF, ComputeSh, 0x215, 0x170});
    out.Put({0xC0055800, 0x28000000, 0, 0, 0, 0, 10});
    // The 16 is the nine register words plus the seven-word packet above; it must follow any
    // change to them.
    out.Nop(HardwareStateDwords - 16);
    return out.Finish() == 0 ? static_cast<s32>(HardwareStateDwords) : 0;
}

s32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteContextState(cmdbuf, size, 32, CtxInitSequence);
}

s32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteContextState(cmdbuf, size, 256, CtxInitSequence400);
}

s32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return sdk_version < FirstSdk400 ? sceGnmDrawInitToDefaultContextState(cmdbuf, size)
                                     : sceGnmDrawInitToDefaultContextState400(cmdbuf, size);
}

// Must use the same version threshold as the InternalCommand function, since the writers there
// refuse a buffer whose size is not exactly the one returned here.
s32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return sdk_version < FirstSdk400 ? 32 : 256;
}

} // namespace Libraries::GnmDriver
