/*
 * Feeds malformed packets and unusable addresses to a running command processor and checks that it
 * drops the one packet, names it in the log and goes on. In the main scheme a refused packet is
 * followed by a well-formed one: Gpu::Run submits both and returns the captured log, and WasServed
 * checks that the second took effect. Memory that the refused packet aimed at must stay as it was.
 * Further tests cover packets split between compute spans, nested indirect buffers, and failures
 * outside the walk, which must still end the process.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/base/platform.h"
#include "tests/video_core/amdgpu/fake_rasterizer.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "video_core/amdgpu/corvane.h"

namespace {

using namespace AmdGpu;
using namespace Pm4Test;
using CorvaneTest::FakeRasterizer;
using CorvaneTest::WaitIdle;
using Op = PM4ItOpcode;
using Calls = std::vector<std::string>;

// Graphics and Constant are the two arguments of SubmitGfx, while Compute goes through SubmitAsc.
// The tests name the ring because each accepts its own set of opcodes.
enum class Ring { Graphics, Compute, Constant };

// A command processor with a recording rasterizer and one compute ring on virtual queue 1.
struct Gpu {
    Gpu() {
        fake.Attach(corvane);
        Corvane::AscQueueInfo ring;
        ring.read_index_ptr = &read_index;
        ring.ring_dwords = 0x10000;
        corvane.MapComputeRing(ring);
    }
    // Runs the buffer on `ring`; returns what the command processor logged.
    std::string Run(Ring ring, std::span<const u32> words) {
        // The calls are cleared and the capture starts before the submission, since the processor
        // may handle the packet at once. The wait for idle comes before the capture ends, so the
        // log is complete. The read index is not reset: it goes on counting over several runs.
        fake.ClearCalls();
        testing::internal::CaptureStderr();
        if (ring == Ring::Compute) {
            corvane.SubmitAsc(1, words);
        } else if (ring == Ring::Graphics) {
            corvane.SubmitGfx(words, {});
        } else {
            corvane.SubmitGfx({}, words);
        }
        EXPECT_TRUE(WaitIdle(corvane));
        return testing::internal::GetCapturedStderr();
    }

    // The Corvane is declared last and therefore destroyed first: its thread has stopped before
    // the rasterizer it calls and the read index it writes go away.
    u32 read_index = 0;
    FakeRasterizer fake;
    Corvane corvane;
};

// The packet is 4 dwords with the length last, so in a buffer that starts with one the length is
// words[3]. The upper address half is cut to 16 bits, which leaves 48 address bits.
Packet IndirectBuffer(Op opcode, const u32* target, u32 dwords) {
    return Type3(opcode, {Lo(target), Hi(target) & 0xFFFF, dwords});
}

// The packet each ring serves after the refused one, and how it shows.
alignas(4) u32 dumped = 0;

// Draws and dispatches show in the rasterizer's calls. The constant engine's marker shows in
// memory instead: it writes 0xC0FFEE at offset 0x40 of constant RAM and dumps that dword to
// `dumped`, 3 + 5 = 8 dwords in all.
Packet Served(Ring ring) {
    switch (ring) {
    case Ring::Graphics:
        return Type3(Op::DrawIndexAuto, {3, 2});
    case Ring::Compute:
        return Type3(Op::DispatchDirect, {4, 5, 6, 1});
    case Ring::Constant:
        break;
    }
    // Constant RAM through memory: written, then dumped.
    Packet both = Type3(Op::WriteConstRam, {0x40, 0xC0FFEE});
    const Packet dump = Type3(Op::DumpConstRam, {0x40, 1, Lo(&dumped), Hi(&dumped)});
    both.insert(both.end(), dump.begin(), dump.end());
    return both;
}

// Whether the last run served that packet `times` times.
bool WasServed(Ring ring, Gpu& gpu, std::size_t times = 1) {
    // The whole call list is compared, so a refused packet that still reached the rasterizer fails
    // the check just as a missing marker does. For the constant engine the exchange resets
    // `dumped` to 0, so the check can be made once per run; it shows that the marker ran at least
    // once and does not look at `times`.
    switch (ring) {
    case Ring::Graphics:
        return gpu.fake.Calls() == Calls(times, "Draw false 0 false");
    case Ring::Compute:
        return gpu.fake.Calls() == Calls(times, "DispatchDirect q1 4 5 6");
    case Ring::Constant:
        return std::atomic_ref<u32>{dumped}.exchange(0) == 0xC0FFEE;
    }
    return false;
}

const char* RingName(Ring ring) {
    return ring == Ring::Graphics  ? "the graphics ring"
           : ring == Ring::Compute ? "compute queue 1"
                                   : "the constant engine";
}

TEST(CorvaneRefusal, MalformedPacketIsDroppedByNameAndTheNextOneServed) {
    // Static storage gives the packets a mapped, writable address, so the cases that aim here fail
    // for their own reason and not for the address. Some cases combine `hi` with select bits from
    // bit 24 up, which works because user addresses leave those bits clear.
    alignas(8) static u64 target = 0;
    const u32 lo = Lo(&target);
    const u32 hi = Hi(&target);
    // Mapped below 4 GiB, so that an offset from a SET_BASE of 0 reaches it.
    static u32* const low_arguments = LowMemory<u32>(8);
    struct Case {
        Ring ring;
        Packet packet;
        const char* opcode; // as the message names it
        std::string reason;
    };
    // Many reasons carry numbers worked out from the packet. WRITE_CONST_RAM of two dwords at
    // 0xbffc ends at 0xc004. Sixteen registers from offset 0x241 run from 0x2e41 to 0x2e50, one
    // beyond the 80 that start at 0x2e00. The type-0 header 0x00021234 holds a count of 2, so 3
    // values follow and are skipped with it. Three indirect draws 32 bytes apart make a range of
    // 96 bytes. In the last case the arguments are mapped, which leaves the count address as the
    // one to refuse.
    const std::vector<Case> cases = {
        // A count field of 0x3FFF makes a lone header: nothing of a body may be read.
        {Ring::Graphics, {PM4Type3Header(Op::SetShReg, 0x3FFF)}, "0x76 (SetShReg)",
         "it has 1 dwords where 2 are needed"},
        {Ring::Graphics, {PM4Type3Header(Op::SetContextReg, 0x3FFF)}, "0x69 (SetContextReg)",
         "it has 1 dwords where 2 are needed"},
        {Ring::Compute, {PM4Type3Header(Op::SetShReg, 0x3FFF)}, "0x76 (SetShReg)",
         "it has 1 dwords where 2 are needed"},
        {Ring::Constant, {PM4Type3Header(Op::WriteConstRam, 0x3FFF)}, "0x81",
         "it has 1 dwords where 2 are needed"},
        // Short draws never draw with the registers of the draw before.
        {Ring::Graphics, Type3(Op::DrawIndexAuto, {3}), "0x2d (DrawIndexAuto)",
         "it has 2 dwords where 3 are needed"},
        {Ring::Graphics, Type3(Op::DrawIndex2, {100, 0x2000, 0, 30}), "0x27 (DrawIndex2)",
         "it has 5 dwords where 6 are needed"},
        {Ring::Graphics, Type3(Op::DrawIndexOffset2, {50, 7}), "0x35 (DrawIndexOffset2)",
         "it has 3 dwords where 5 are needed"},
        {Ring::Compute, Type3(Op::DispatchDirect, {1, 1, 1}), "0x15 (DispatchDirect)",
         "it has 4 dwords where 5 are needed"},
        {Ring::Compute, Type3(Op::IndirectBuffer, {lo, hi}), "0x3f (IndirectBuffer)",
         "it has 3 dwords where 4 are needed"},
        {Ring::Constant, Type3(Op::IndirectBufferConst, {lo}), "0x33 (IndirectBufferConst)",
         "it has 2 dwords where 4 are needed"},
        {Ring::Graphics, Type3(Op::EventWrite, {0x139}), "0x46 (EventWrite)",
         "it has 2 dwords where 4 are needed"},
        // Field values the hardware leaves undefined.
        {Ring::Graphics, Type3(Op::WaitRegMem, {0x17, lo, hi, 0, ~0u, 10}),
         "0x3c (WaitRegMem)", "compare function 7 is reserved"},
        {Ring::Compute, Type3(Op::WaitRegMem, {0x17, lo, hi, 0, ~0u, 10}), "0x3c (WaitRegMem)",
         "compare function 7 is reserved"},
        {Ring::Compute, Type3(Op::WaitRegMem, {0x113, lo, hi, 0, 0, 10}), "0x3c (WaitRegMem)",
         "engine 1 does not exist on a compute queue"},
        {Ring::Graphics, Type3(Op::WaitRegMem, {3, 0xD000, 0, 0, 0, 10}), "0x3c (WaitRegMem)",
         "register 0xd000 lies outside the register file"},
        {Ring::Graphics, Type3(Op::EventWriteEop, {0x28, lo, (5u << 29) | hi, 1, 0}),
         "0x47 (EventWriteEop)", "data select 5 is reserved"},
        {Ring::Graphics, Type3(Op::EventWriteEop, {0x28, lo, (3u << 24) | hi, 1, 0}),
         "0x47 (EventWriteEop)", "interrupt select 3 is reserved"},
        {Ring::Graphics, Type3(Op::EventWriteEop, {0x28, lo, (1u << 29) | (1u << 24) | hi, 1, 0}),
         "0x47 (EventWriteEop)", "interrupt select 1 comes with data select 1"},
        {Ring::Graphics, Type3(Op::EventWriteEos, {0x2F, lo, (1u << 29) | hi, 2u << 16}),
         "0x48 (EventWriteEos)", "a GDS store of 2 dwords"},
        {Ring::Graphics, Type3(Op::EventWriteEos, {0x2F, lo, (3u << 29) | hi, 0}),
         "0x48 (EventWriteEos)", "command 3 is unknown"},
        {Ring::Compute, Type3(Op::ReleaseMem, {0x28, 6u << 29, lo, hi, 1, 0}),
         "0x49 (ReleaseMem)", "data select 6 is reserved"},
        {Ring::Compute, Type3(Op::ReleaseMem, {0x28, (1u << 29) | (1u << 24), lo, hi, 1, 0}),
         "0x49 (ReleaseMem)", "interrupt select 1 is reserved"},
        {Ring::Graphics, Type3(Op::WriteData, {0x100, lo, hi, 1}), "0x37 (WriteData)",
         "destination select 1 is not memory"},
        {Ring::Compute, Type3(Op::WriteData, {0x10500, lo, hi, 1}), "0x37 (WriteData)",
         "it writes every dword to one address"},
        {Ring::Graphics, Type3(Op::DmaData, {0, lo, hi, lo, hi, (1u << 27) | 4}),
         "0x50 (DmaData)", "its destination is a register"},
        {Ring::Compute, Type3(Op::DmaData, {(1u << 29) | (2u << 20), 0, 0, lo, hi, 4}),
         "0x50 (DmaData)", "source select 1 with destination select 2"},
        {Ring::Graphics, Type3(Op::SetBase, {2, lo, hi}), "0x11 (SetBase)",
         "base index 2 is not 1"},
        {Ring::Constant, Type3(Op::WriteConstRam, {0xBFFC, 1, 2}), "0x81",
         "WRITE_CONST_RAM of 8 bytes at 0xbffc passes the end of constant RAM"},
        {Ring::Constant, Type3(Op::DumpConstRam, {0xFFFC, 1, lo, hi}), "0x83",
         "DUMP_CONST_RAM of 4 bytes at 0xfffc passes the end of constant RAM"},
        // Packet types and opcodes a ring does not serve; type 0 is skipped by its count.
        {Ring::Graphics, {0x00021234, 1, 2, 3}, "of type 0",
         "type-0 register writes are not served (base register 0x1234, 3 values)"},
        {Ring::Compute, {0x00001234, 1}, "of type 0",
         "type-0 register writes are not served (base register 0x1234, 1 values)"},
        {Ring::Constant, {0x00001234, 1}, "of type 0",
         "type-0 register writes are not served (base register 0x1234, 1 values)"},
        {Ring::Constant, {PM4Type2Header}, "of type 2", "the constant engine takes no fillers"},
        {Ring::Graphics, Type3(Op::AtomicGds, {0, 0}), "0x1d (AtomicGds)",
         "the graphics ring does not serve this opcode (count 2)"},
        {Ring::Graphics, Type3(Op::WriteConstRam, {0, 0}), "0x81",
         "the graphics ring does not serve this opcode (count 2)"},
        {Ring::Compute, Type3(Op::EventWriteEop, {0x28, lo, hi, 1, 0}), "0x47 (EventWriteEop)",
         "the compute queue does not serve this opcode (count 5)"},
        {Ring::Constant, Type3(Op::DispatchDirect, {1, 1, 1, 1}), "0x15 (DispatchDirect)",
         "the constant engine does not serve this opcode (count 4)"},
        // What a packet's contents make an assertion of the walk fail.
        {Ring::Graphics, SetReg(Op::SetContextReg, 0x318, std::vector<u32>(11, 0)),
         "0x69 (SetContextReg)", "NOP hint is missing in CB setup sequence"},
        {Ring::Graphics, SetReg(Op::SetContextReg, 0x10, std::vector<u32>(8, 0)),
         "0x69 (SetContextReg)", "NOP hint is missing in DB setup sequence"},
        {Ring::Graphics, SetReg(Op::SetShReg, 0x241, std::vector<u32>(16, 0)),
         "0x76 (SetShReg)", "compute registers 0x2e41 to 0x2e50 pass the 80 of the queue's record"},
        {Ring::Compute, SetReg(Op::SetShReg, 0x240, std::vector<u32>(17, 0)), "0x76 (SetShReg)",
         "compute registers 0x2e40 to 0x2e50 pass the 80 of the queue's record"},
        // Guest ranges the game never mapped.
        {Ring::Graphics, Type3(Op::WriteData, {0x500, 0x1000, 0, 1}), "0x37 (WriteData)",
         "its destination at 0x1000 (4 bytes) is not mapped"},
        {Ring::Compute, Type3(Op::WriteData, {0x500, 0x1000, 0, 1, 2}), "0x37 (WriteData)",
         "its destination at 0x1000 (8 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::EventWriteEop, {0x28, 0, (2u << 29) | 0x7F00, 1, 0}),
         "0x47 (EventWriteEop)", "its fence at 0x7f0000000000 (8 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::EventWriteEos, {0x2F, 0x1000, 2u << 29, 1}),
         "0x48 (EventWriteEos)", "its fence at 0x1000 (4 bytes) is not mapped"},
        {Ring::Compute, Type3(Op::ReleaseMem, {0x28, 1u << 29, 0x1000, 0, 1, 0}),
         "0x49 (ReleaseMem)", "its fence at 0x1000 (4 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::MemSemaphore, {0x1000, 6u << 29}), "0x39 (MemSemaphore)",
         "its semaphore at 0x1000 (8 bytes) is not mapped"},
        {Ring::Compute, Type3(Op::MemSemaphore, {0x1000, 7u << 29}), "0x39 (MemSemaphore)",
         "its semaphore at 0x1000 (8 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::WaitRegMem, {0x13, 0x1000, 0, 0, 0, 10}), "0x3c (WaitRegMem)",
         "its polled word at 0x1000 (4 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::CondExec, {0x1000, 0, 0}), "0x22 (CondExec)",
         "its condition at 0x1000 (1 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::IndirectBuffer, {0x1000, 0, 4}), "0x3f (IndirectBuffer)",
         "its indirect buffer at 0x1000 (16 bytes) is not mapped"},
        {Ring::Compute, Type3(Op::IndirectBuffer, {0x1000, 0x20, 4}), "0x3f (IndirectBuffer)",
         "its indirect buffer at 0x2000001000 (16 bytes) is not mapped"},
        {Ring::Constant, Type3(Op::IndirectBufferConst, {0x1000, 0, 4}),
         "0x33 (IndirectBufferConst)", "its indirect buffer at 0x1000 (16 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::DmaData, {0, 0x1000, 0, lo, hi, 4}), "0x50 (DmaData)",
         "its source at 0x1000 (4 bytes) is not mapped"},
        {Ring::Compute, Type3(Op::DmaData, {0, lo, hi, 0x1000, 0, 4}), "0x50 (DmaData)",
         "its destination at 0x1000 (4 bytes) is not mapped"},
        {Ring::Constant, Type3(Op::DumpConstRam, {0, 1, 0x1000, 0}), "0x83",
         "its destination at 0x1000 (4 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::EventWrite, {0x139, 0x1000, 0}), "0x46 (EventWrite)",
         "its occlusion results at 0x1000 (120 bytes) is not mapped"},
        // No SET_BASE has run: the arguments lie at their offset from 0.
        {Ring::Graphics, Type3(Op::DrawIndirect, {0x1000, 0, 0, 2}), "0x24 (DrawIndirect)",
         "its draw arguments at 0x1000 (16 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::DrawIndexIndirectMulti, {0x1000, 0, 0, 3, 32, 0}),
         "0x38 (DrawIndexIndirectMulti)", "its draw arguments at 0x1000 (96 bytes) is not mapped"},
        {Ring::Graphics, Type3(Op::DispatchIndirect, {0x1000, 1}), "0x16 (DispatchIndirect)",
         "its dispatch arguments at 0x1000 (12 bytes) is not mapped"},
        {Ring::Compute, Type3(Op::DispatchIndirect, {0x1000, 0, 1}), "0x16 (DispatchIndirect)",
         "its dispatch arguments at 0x1000 (12 bytes) is not mapped"},
        {Ring::Graphics,
         Type3(Op::DrawIndexIndirectCountMulti,
               {Lo(low_arguments), 0, 0, 1u << 30, 1, 0x1000, 0, 20, 0}),
         "0x9d", "its draw count at 0x1000 (4 bytes) is not mapped"},
    };
    // One Gpu serves the whole table, so a refused packet that left state behind would upset a
    // later case. The graphics indirect cases at the end rely on this: they expect a base of 0, so
    // the refused SET_BASE before them must have changed nothing.
    Gpu gpu;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} on {}", c.reason, RingName(c.ring)));
        Buffer buffer;
        // The bad packet comes first, so the message names dword 0 and the start of the buffer.
        // The address is read only after both packets are in, as adding words can move them.
        buffer.Add({c.packet, Served(c.ring)});
        // Several cases carry this address as their destination; the check for 0 afterwards shows
        // that the refused packet was not executed in part.
        target = 0;
        const std::string log = gpu.Run(c.ring, buffer.Span());
        EXPECT_NE(log.find(fmt::format("Dropped PM4 packet {} on {} at dword 0 ({}): {}\n",
                                       c.opcode, RingName(c.ring),
                                       static_cast<const void*>(buffer.words.data()), c.reason)),
                  std::string::npos)
            << log;
        EXPECT_TRUE(WasServed(c.ring, gpu));
        EXPECT_EQ(target, 0u);
    }
}

// Pages a store faults on, below 4 GiB so that every address field reaches them: a read-only
// page, a page of a program's image as its loader maps it (this test's own), and a shared view
// mapped for reading only, as direct memory that the game maps CPU-read and GPU-read.
struct ProtectedPage {
    const char* name;
    u8* page;
};

// Maps one page of each kind, with a null `page` where that failed. Nothing unmaps them, so the
// caller keeps the result for the life of the process.
std::array<ProtectedPage, 3> ProtectedPages() {
    constexpr std::size_t Page = 4096;
    // MAP_32BIT places the mapping in the low 2 GiB, so the upper address half is 0 and leaves the
    // select bits beside it untouched.
    const auto map = [](int protection, int flags, int fd) {
        void* page = mmap(nullptr, Page, protection, flags | MAP_32BIT, fd, 0);
        return page == MAP_FAILED ? nullptr : static_cast<u8*>(page);
    };
    const int image = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const int direct = memfd_create("direct memory", MFD_CLOEXEC);
    // A new memfd is empty, and reading a mapped page beyond the end of its file raises SIGBUS. It
    // gets its size here because the test reads every page.
    const bool sized = direct >= 0 && ftruncate(direct, Page) == 0;
    const std::array<ProtectedPage, 3> pages = {{
        {"a read-only page", map(PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1)},
        {"a page of an image's code", image >= 0 ? map(PROT_READ | PROT_EXEC, MAP_PRIVATE, image)
                                                 : nullptr},
        {"GPU-read-only direct memory", sized ? map(PROT_READ, MAP_SHARED, direct) : nullptr},
    }};
    if (image >= 0) {
        close(image);
    }
    if (direct >= 0) {
        close(direct);
    }
    return pages;
}

TEST(CorvaneRefusal, WriteWhereTheGameMayNotWriteIsDroppedByName) {
    static const std::array<ProtectedPage, 3> pages = ProtectedPages();
    alignas(4) static u32 served = 0;
    // The graphics ring's rasterizer: with its draw pipe, without, or none at all.
    enum class Host { Piped, Unpiped, None };
    struct Case {
        Ring ring;
        Host host;
        // A function instead of a finished packet, because the target address changes with every
        // page.
        Packet (*packet)(u32 lo, u32 hi);
        const char* opcode;
        const char* range; // as the message names it
        // The size the message must name, worked out from the packet: three WRITE_DATA values are
        // 12 bytes; a fence with data select 1 is 4 bytes, with 2, 3 or 4 it is 8.
        u32 bytes;
    };
    const std::vector<Case> cases = {
        {Ring::Graphics, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::WriteData, {0x500, lo, hi, 7}); },
         "0x37 (WriteData)", "destination", 4},
        {Ring::Graphics, Host::Unpiped,
         [](u32 lo, u32 hi) { return Type3(Op::WriteData, {0x500, lo, hi, 7, 8}); },
         "0x37 (WriteData)", "destination", 8},
        {Ring::Graphics, Host::None,
         [](u32 lo, u32 hi) { return Type3(Op::WriteData, {0x500, lo, hi, 7}); },
         "0x37 (WriteData)", "destination", 4},
        {Ring::Compute, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::WriteData, {0x500, lo, hi, 7, 8, 9}); },
         "0x37 (WriteData)", "destination", 12},
        {Ring::Graphics, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::EventWriteEop, {0x28, lo, (1u << 29) | hi, 5, 0}); },
         "0x47 (EventWriteEop)", "fence", 4},
        {Ring::Graphics, Host::Unpiped,
         [](u32 lo, u32 hi) { return Type3(Op::EventWriteEop, {0x28, lo, (2u << 29) | hi, 5, 6}); },
         "0x47 (EventWriteEop)", "fence", 8},
        {Ring::Graphics, Host::None,
         [](u32 lo, u32 hi) { return Type3(Op::EventWriteEop, {0x28, lo, (3u << 29) | hi, 0, 0}); },
         "0x47 (EventWriteEop)", "fence", 8},
        {Ring::Graphics, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::EventWriteEop, {0x28, lo, (4u << 29) | hi, 0, 0}); },
         "0x47 (EventWriteEop)", "fence", 8},
        {Ring::Graphics, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::EventWriteEos, {0x2F, lo, (2u << 29) | hi, 5}); },
         "0x48 (EventWriteEos)", "fence", 4},
        {Ring::Graphics, Host::Unpiped,
         [](u32 lo, u32 hi) {
             // The count of 1 in the upper half passes the check that refuses a GDS store of 2
             // dwords, so the packet gets as far as its fence address.
             return Type3(Op::EventWriteEos, {0x2F, lo, (1u << 29) | hi, 1u << 16});
         },
         "0x48 (EventWriteEos)", "fence", 4},
        {Ring::Compute, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::ReleaseMem, {0x28, 1u << 29, lo, hi, 5, 0}); },
         "0x49 (ReleaseMem)", "fence", 4},
        {Ring::Compute, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::ReleaseMem, {0x28, 2u << 29, lo, hi, 5, 6}); },
         "0x49 (ReleaseMem)", "fence", 8},
        {Ring::Compute, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::ReleaseMem, {0x28, 3u << 29, lo, hi, 0, 0}); },
         "0x49 (ReleaseMem)", "fence", 8},
        {Ring::Compute, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::ReleaseMem, {0x28, 4u << 29, lo, hi, 0, 0}); },
         "0x49 (ReleaseMem)", "fence", 8},
        {Ring::Graphics, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::MemSemaphore, {lo, (6u << 29) | hi}); },
         "0x39 (MemSemaphore)", "semaphore", 8},
        {Ring::Compute, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::MemSemaphore, {lo, (6u << 29) | (1u << 20) | hi}); },
         "0x39 (MemSemaphore)", "semaphore", 8},
        {Ring::Graphics, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::EventWrite, {0x139, lo, hi}); },
         "0x46 (EventWrite)", "occlusion results", 120},
        {Ring::Constant, Host::Piped,
         [](u32 lo, u32 hi) { return Type3(Op::DumpConstRam, {0, 2, lo, hi}); }, "0x83",
         "destination", 8},
    };
    for (const ProtectedPage& protected_page : pages) {
        ASSERT_NE(protected_page.page, nullptr) << protected_page.name;
        // The page is compared with this copy at the end: a message in the log is not enough, the
        // bytes must be unchanged too.
        std::array<u8, 4096> before{};
        std::memcpy(before.data(), protected_page.page, before.size());
        for (const Host host : {Host::Piped, Host::Unpiped, Host::None}) {
            Gpu gpu;
            gpu.fake.pipe = host == Host::Piped;
            if (host == Host::None) {
                gpu.corvane.attached_rasterizer = nullptr;
            }
            for (const Case& c : cases) {
                if (c.host != host) {
                    continue;
                }
                // An offset of 0x100 keeps the 8-byte fences aligned and leaves the longest range,
                // 120 bytes, inside the page.
                const u8* target = protected_page.page + 0x100;
                SCOPED_TRACE(fmt::format("{} on {} at {}", c.opcode, RingName(c.ring),
                                         protected_page.name));
                Buffer buffer;
                // On the graphics and compute rings the packet behind is a WRITE_DATA to `served`,
                // since without a rasterizer there is no call list in which a draw could show.
                buffer.Add({c.packet(Lo(target), Hi(target)),
                            c.ring == Ring::Constant
                                ? Served(c.ring)
                                : Type3(Op::WriteData, {0x500, Lo(&served), Hi(&served), 1})});
                const std::string log = gpu.Run(c.ring, buffer.Span());
                EXPECT_NE(log.find(fmt::format("Dropped PM4 packet {} on {} at dword 0 ({}): its "
                                               "{} at {} ({} bytes) is not writable\n",
                                               c.opcode, RingName(c.ring),
                                               static_cast<const void*>(buffer.words.data()),
                                               c.range, static_cast<const void*>(target),
                                               c.bytes)),
                          std::string::npos)
                    << log;
                if (c.ring == Ring::Constant) {
                    EXPECT_TRUE(WasServed(c.ring, gpu));
                } else {
                    // The exchange takes the 1 and leaves 0 for the next case, so a stale value
                    // cannot pass for a fresh write.
                    EXPECT_EQ(std::atomic_ref<u32>{served}.exchange(0), 1u);
                }
            }
        }
        EXPECT_EQ(std::memcmp(before.data(), protected_page.page, before.size()), 0);
    }
}

// Without a length the walk cannot find the next header, so here the marker behind the bad packet
// must be lost as well. The loss ends with the submission: a second buffer on the same ring has to
// be served.
TEST(CorvaneRefusal, TypeOneHeaderDropsTheRestOfItsBuffer) {
    Gpu gpu;
    for (const Ring ring : {Ring::Graphics, Ring::Compute, Ring::Constant}) {
        SCOPED_TRACE(RingName(ring));
        Buffer buffer;
        // 0x40000000 has 1 in its top two bits, which hold the packet type.
        buffer.Add({Packet{0x40000000, 0, 0}, Served(ring)});
        const u32 before = gpu.read_index;
        const std::string log = gpu.Run(ring, buffer.Span());
        EXPECT_NE(log.find(fmt::format("Dropped PM4 packet of type 1 on {} at dword 0 ({}): a "
                                       "type-1 header gives no length: the rest of the {} ({} "
                                       "dwords) is dropped\n",
                                       RingName(ring),
                                       static_cast<const void*>(buffer.words.data()),
                                       ring == Ring::Compute ? "span" : "buffer",
                                       buffer.words.size())),
                  std::string::npos)
            << log;
        EXPECT_FALSE(WasServed(ring, gpu));
        if (ring == Ring::Compute) {
            // The read index must still pass the dropped words, or the ring would look as if they
            // were pending for good. Here that is 3 dwords plus the dispatch's 5, which makes 8.
            EXPECT_EQ(gpu.read_index - before, buffer.words.size());
        }
        // The next buffer starts afresh.
        Buffer next;
        next.Add(Served(ring));
        gpu.Run(ring, next.Span());
        EXPECT_TRUE(WasServed(ring, gpu));
    }
}

// A ring on pipe 9 asks for an interrupt that this pipe does not have. The whole packet is
// refused, fence included, so the release is not left half done.
TEST(CorvaneRefusal, ReleaseInterruptOfAPipeWithoutOneIsDropped) {
    Gpu gpu;
    Corvane::AscQueueInfo ring;
    ring.ring_dwords = 0x10000;
    ring.pipe = 9;
    // The returned index counts from 0 and virtual queues from 1. Gpu has already mapped the first
    // ring, so this one is queue 2.
    const u32 vqid = gpu.corvane.MapComputeRing(ring).index + 1;
    alignas(8) static u32 fence = 0;
    Buffer buffer;
    buffer.Add(
        {Type3(Op::ReleaseMem, {0x28, (1u << 29) | (2u << 24), Lo(&fence), Hi(&fence), 5, 0}),
         Served(Ring::Compute)});
    testing::internal::CaptureStderr();
    gpu.corvane.SubmitAsc(vqid, buffer.Span());
    ASSERT_TRUE(WaitIdle(gpu.corvane));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("Dropped PM4 packet 0x49 (ReleaseMem) on compute queue {} at "
                                   "dword 0 ({}): compute pipe 9 has no release interrupt\n",
                                   vqid, static_cast<const void*>(buffer.words.data()))),
              std::string::npos)
        << log;
    EXPECT_EQ(fence, 0u);
    EXPECT_EQ(gpu.fake.Calls(), Calls{fmt::format("DispatchDirect q{} 4 5 6", vqid)});
}

// A packet in an indirect buffer must not take its missing dwords from elsewhere: not from the
// memory behind the buffer, not from the ring after the call, and not from the next span.
TEST(CorvaneRefusal, PacketCutByItsIndirectBufferIsDroppedNotCompletedFromTheRing) {
    Gpu gpu;
    alignas(4) static u32 out = 0;
    // The dispatch's last two dwords lie past the indirect buffer's end, where the ring's own
    // words follow in memory.
    Buffer memory;
    memory.words.reserve(32);
    memory.Add(Type3(Op::DispatchDirect, {4, 5, 6, 1}));
    Buffer ring;
    // The length of 3 cuts the 5-dword dispatch after its second dimension.
    ring.Add({IndirectBuffer(Op::IndirectBuffer, memory.words.data(), 3),
              Type3(Op::WriteData, {0x500, Lo(&out), Hi(&out), 7})});
    const std::string log = gpu.Run(Ring::Compute, ring.Span());
    EXPECT_NE(log.find(fmt::format("Dropped PM4 packet 0x15 (DispatchDirect) on an indirect buffer "
                                   "of compute queue 1 at dword 0 ({}): it is cut by the end of "
                                   "its indirect buffer (3 of 5 dwords)\n",
                                   static_cast<const void*>(memory.words.data()))),
              std::string::npos)
        << log;
    EXPECT_EQ(gpu.fake.Calls(), Calls{});
    EXPECT_EQ(out, 7u);
    // Only the ring's own words count, 4 for the call and 5 for the write, and not those of the
    // indirect buffer.
    EXPECT_EQ(gpu.read_index, ring.words.size());
    // Nothing of the buffer was carried into the ring's next span.
    Buffer next;
    next.Add(Served(Ring::Compute));
    gpu.Run(Ring::Compute, next.Span());
    EXPECT_TRUE(WasServed(Ring::Compute, gpu));
}

// A compute packet may be split between two submitted spans; the processor keeps its start and
// completes it from the next one. A message about it has to point at the header in the first span,
// not at the kept copy or the second span.
TEST(CorvaneRefusal, CarriedPacketIsNamedWhereItsHeaderLies) {
    Gpu gpu;
    Buffer ring;
    // The NOP takes dwords 0 and 1, so the 7-dword wait starts at 2. The cut at 4 leaves 2 of its
    // dwords in the first span and 5 in the second.
    ring.Add({Type3(Op::Nop, {0}), Type3(Op::WaitRegMem, {0x17, 0, 0, 0, 0, 10}),
              Served(Ring::Compute)});
    const std::span<const u32> all = ring.Span();
    gpu.Run(Ring::Compute, all.first(4));
    const std::string log = gpu.Run(Ring::Compute, all.subspan(4));
    EXPECT_NE(log.find(fmt::format("Dropped PM4 packet 0x3c (WaitRegMem) on compute queue 1 at "
                                   "dword 2 ({}): compare function 7 is reserved\n",
                                   static_cast<const void*>(ring.words.data() + 2))),
              std::string::npos)
        << log;
    EXPECT_TRUE(WasServed(Ring::Compute, gpu));
}

// The refusal covers what the walks make of a packet; a failure inside the rasterizer or an
// interrupt handler guards their own state and still ends the process.
TEST(CorvaneRefusalDeathTest, FailuresOutsideTheWalkStillStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto draw_fails = [] {
        Gpu gpu;
        gpu.fake.on_draw = [] { ASSERT_MSG(false, "the rasterizer's own state"); };
        Buffer dcb;
        dcb.Add(Served(Ring::Graphics));
        gpu.corvane.SubmitGfx(dcb.Span(), {});
        // Without this wait the child process could begin to tear the Gpu down before the draw
        // runs.
        WaitIdle(gpu.corvane);
    };
    EXPECT_EXIT(draw_fails(), testing::ExitedWithCode(23), "the rasterizer's own state");
    const auto handler_fails = [] {
        Gpu gpu;
        gpu.corvane.attached_rasterizer = nullptr;
        auto& irq = *Common::Singleton<Platform::IrqController>::Instance();
        // The handler is not unregistered, since the child process is meant to end inside it.
        irq.Register(
            Platform::InterruptId::GfxEop,
            [](Platform::InterruptId) { ASSERT_MSG(false, "the handler's own state"); }, &gpu);
        Buffer dcb;
        // Data select 0 stores nothing, so the address of 0 is no reason to refuse the packet.
        // Interrupt select 2, at bit 24, raises the interrupt.
        dcb.Add(Type3(Op::EventWriteEop, {0x28, 0, 2u << 24, 0, 0}));
        gpu.corvane.SubmitGfx(dcb.Span(), {});
        WaitIdle(gpu.corvane);
    };
    EXPECT_EXIT(handler_fails(), testing::ExitedWithCode(23), "the handler's own state");
}

// Prepared slots are matched to draws by their order. If the dropped draw did not take its slot,
// the DRAW_INDEX_2 behind it would get the one prepared for the first draw.
TEST(CorvaneRefusal, DroppedDrawTakesItsPreparedSlot) {
    Gpu gpu;
    gpu.fake.preparation = true;
    // The pre-scan counts both draws: the second must get the second slot.
    Buffer dcb;
    dcb.Add({Type3(Op::DrawIndexAuto, {3}), Type3(Op::DrawIndex2, {100, 0x2000, 0, 30, 0})});
    gpu.Run(Ring::Graphics, dcb.Span());
    EXPECT_EQ(gpu.fake.prepared_draws_taken, 2u);
    const Calls calls = gpu.fake.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Draw true 0 true"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Draw false 0 true"), 0);
}

// Every ring with its indirect-buffer packet.
struct IndirectBufferRing {
    Ring ring;
    Op opcode;
};
// The constant engine has an opcode of its own for the call; the other two rings share one.
constexpr IndirectBufferRing kIndirectBufferRings[] = {
    {Ring::Graphics, Op::IndirectBuffer},
    {Ring::Compute, Op::IndirectBuffer},
    {Ring::Constant, Op::IndirectBufferConst},
};

TEST(CorvaneRefusal, IndirectBuffersNestTwoLevelsOnEveryRing) {
    for (const IndirectBufferRing c : kIndirectBufferRings) {
        SCOPED_TRACE(RingName(c.ring));
        Gpu gpu;
        // A buffer that calls itself, then serves one packet: the submitted buffer and two
        // levels below it serve theirs, the third call is dropped.
        Buffer loop;
        // The buffer's address goes into its own first packet, so the words must not move when Add
        // appends them; the reservation rules that out.
        loop.words.reserve(64);
        loop.Add({IndirectBuffer(c.opcode, loop.words.data(), 0), Served(c.ring)});
        // The length is known only once both packets are in: 4 dwords for the call plus the
        // marker, so 7 on the graphics ring, 9 on the compute ring and 12 on the constant engine.
        loop.words[3] = static_cast<u32>(loop.words.size());
        Buffer submitted;
        submitted.Add(IndirectBuffer(c.opcode, loop.words.data(), loop.words[3]));
        const std::string log = gpu.Run(c.ring, submitted.Span());
        EXPECT_NE(log.find(fmt::format("on an indirect buffer of {} at dword 0 ({}): indirect "
                                       "buffers nest deeper than 2 levels\n",
                                       RingName(c.ring),
                                       static_cast<const void*>(loop.words.data()))),
                  std::string::npos)
            << log;
        // The submitted buffer has no marker of its own. The loop is entered twice and the third
        // entry is refused; each of the two entries then goes on to its marker, which makes 2.
        EXPECT_TRUE(WasServed(c.ring, gpu, 2));
    }
}

// Packets are dword-aligned, so the walk has to ignore the two low address bits instead of
// refusing the call or reading from between two words.
TEST(CorvaneRefusal, IndirectBufferAddressLowBitsAreNotUsed) {
    for (const IndirectBufferRing c : kIndirectBufferRings) {
        SCOPED_TRACE(RingName(c.ring));
        Gpu gpu;
        Buffer target;
        target.Add(Served(c.ring));
        for (const u32 low : {1u, 2u, 3u}) {
            const auto* misaligned = reinterpret_cast<const u8*>(target.words.data()) + low;
            Buffer submitted;
            submitted.Add(IndirectBuffer(c.opcode, reinterpret_cast<const u32*>(misaligned),
                                         static_cast<u32>(target.words.size())));
            const std::string log = gpu.Run(c.ring, submitted.Span());
            EXPECT_TRUE(WasServed(c.ring, gpu)) << low << "\n" << log;
        }
    }
}

// A REWIND split between two spans must be polled in the ring, where the game will store to it,
// and not in the copy kept to join its halves. That copy would show 0 for good.
TEST(CorvaneRefusal, CarriedRewindWaitsForTheGamesLaterStore) {
    Gpu gpu;
    alignas(4) static u32 out = 0;
    // The REWIND's header ends the first span; its control word opens the second.
    Buffer ring;
    ring.Add({Type3(Op::Nop, {0}), Type3(Op::Rewind, {0}),
              Type3(Op::WriteData, {0x500, Lo(&out), Hi(&out), 7})});
    const std::span<const u32> all = ring.Span();
    gpu.Run(Ring::Compute, all.first(3));
    // Submitted directly, since Gpu::Run waits for idle and the processor cannot become idle
    // before the store below.
    gpu.corvane.SubmitAsc(1, all.subspan(3));
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_EQ(std::atomic_ref<u32>{out}.load(), 0u);
    // words[3] is the control word, behind the 2-dword NOP and the REWIND header. The store is
    // atomic because the processor reads the same word meanwhile.
    std::atomic_ref<u32>{ring.words[3]}.store(1u << 31);
    ASSERT_TRUE(WaitIdle(gpu.corvane));
    EXPECT_EQ(out, 7u);
}

// The DMA copies 12 bytes over the three dimensions of the dispatch behind it. The processor turns
// such a dispatch into an indirect one that reads the copy's source. This must also work when the
// dispatch is split between spans and its first words have already been kept.
TEST(CorvaneRefusal, PatchOfACutDispatchReadsItsDimensionsAtDispatchTime) {
    Gpu gpu;
    alignas(4) static u32 dims[3] = {4, 5, 6};
    Buffer ring;
    // The DMA packet needs the address of the dispatch before the dispatch is appended. The
    // reservation keeps the words from moving, and the assertion below checks the offset of 7, the
    // length of the DMA packet.
    ring.words.reserve(32);
    const u32* dispatch = ring.words.data() + 7;
    ring.Add(Type3(Op::DmaData,
                   {0, Lo(dims), Hi(dims), Lo(dispatch + 1), Hi(dispatch + 1), 12}));
    ring.Add(Type3(Op::DispatchDirect, {1, 1, 1, 1}));
    ASSERT_EQ(ring.words.data() + 7, dispatch);
    // The dispatch is cut after its first dimension.
    const std::span<const u32> all = ring.Span();
    // These 9 dwords are the DMA packet, the dispatch's header and its first dimension; the other
    // 3 follow in the second span.
    gpu.Run(Ring::Compute, all.first(9));
    gpu.Run(Ring::Compute, all.subspan(9));
    // The call must name the address of `dims` and its 12 bytes. A direct dispatch of 1, 1, 1
    // would mean that the patch was lost.
    EXPECT_EQ(gpu.fake.Calls(), Calls{fmt::format("DispatchIndirect {:#x} 0 12",
                                                  reinterpret_cast<u64>(dims))});
    EXPECT_EQ(gpu.read_index, 12u);
}

// A packet cut by the end of its span is kept until the rest arrives, up to 1024 dwords. A longer
// one is dropped at once, and the processor has to remember how much is still to come, so that it
// does not read the next span from the middle of the packet.
TEST(CorvaneRefusal, PacketTooLongToCarryIsDroppedAndItsEndSkipped) {
    Gpu gpu;
    Buffer ring;
    // A count field of 1100 makes 1102 dwords with the header.
    ring.Add(Packet{PM4Type3Header(Op::Nop, 1100), 0, 0});
    // Read as headers, these filler words would be type-3 packets, so a skip that ended too early
    // would not bring the walk to the marker.
    ring.words.resize(1102, 0xFFFFFFFF);
    ring.Add(Served(Ring::Compute));
    const std::span<const u32> all = ring.Span();
    const std::string log = gpu.Run(Ring::Compute, all.first(3));
    EXPECT_NE(log.find(fmt::format("Dropped PM4 packet 0x10 (Nop) on compute queue 1 at dword 0 "
                                   "({}): it is cut by its span and longer than the 1024 dwords "
                                   "kept for its end\n",
                                   static_cast<const void*>(ring.words.data()))),
              std::string::npos)
        << log;
    // 1099 dwords of the NOP remain here, then the 5-dword dispatch. The read index counts the
    // skipped words too and ends at 1107.
    gpu.Run(Ring::Compute, all.subspan(3));
    EXPECT_TRUE(WasServed(Ring::Compute, gpu));
    EXPECT_EQ(gpu.read_index, ring.words.size());
}

} // namespace
