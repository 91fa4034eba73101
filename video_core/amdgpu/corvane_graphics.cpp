/*
 * Walks one graphics command buffer packet by packet inside a coroutine, so a wait can hand the
 * thread back and pick up later at the same packet. Each packet is copied out of guest memory,
 * checked for faults, folded into the register file and its running hash, and then carried out by
 * a switch that calls the rasterizer. A packet that fails a check or is refused is logged and
 * stepped over, and the walk goes on. An indirect buffer runs as a nested walk over the same
 * register state, and the constant engine runs as a second coroutine stepped from here. The
 * helpers at the top gather optional statistics and read packet fields.
 */
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "core/base/platform.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/write_log.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/pm4_checks.h"
#include "video_core/amdgpu/stopping_rasterizer.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;

// MaskBit38 goes to RunInOrder with the two fence packets, MaskBit42 with WRITE_DATA and DMA_DATA.
// NoPendingShortcutBit is tested here instead: when it is set in DisabledOptimizations,
// WAIT_REG_MEM no longer looks at pending fences and goes straight to polling.
constexpr u64 MaskBit38 = u64{1} << 38;
constexpr u64 MaskBit42 = u64{1} << 42;
constexpr u64 NoPendingShortcutBit = u64{1} << 39;
// The dword a hint must match exactly; the extent itself is the dword right after it.
constexpr u32 ExtentHintHeader = 0xC0001000;
// The most dwords past a register packet that its extent hint reaches.
constexpr std::size_t ExtentHintDwords = 24;

// Packets that may run while pipelined draws are still unrecorded.
constexpr std::array<bool, 256> PipelinedOpcodes = [] {
    // Starts out all false, so an opcode that the list does not name counts as not pipelined, and
    // the walk drains the draw pipe before serving it. Marking an opcode as pipelined gives up
    // that drain, so its case must then keep its own order against earlier draws.
    std::array<bool, 256> set{};
#define X(name, value, pipelined) set[value] = pipelined;
    AMDGPU_PM4_OPCODES(X)
#undef X
    return set;
}();

// Totals since the last report. clear_state_buffers, context_writes and sh_writes cover just the
// buffers that hold at least one draw, and in those just the packets before the first draw; the
// other fields cover every buffer counted.
struct DcbStatsSet {
    u64 buffers = 0;
    u64 buffers_with_draws = 0;
    u64 draws = 0;
    u64 dispatches = 0;
    u64 max_draws = 0;
    u64 clear_state_buffers = 0;
    u64 context_writes = 0;
    u64 sh_writes = 0;
    u64 indirect_buffers = 0;
    u64 dwords = 0;
    std::array<u64, 6> histogram{};
};

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The interval starts when the global is constructed, so the rates of the first report are
// averaged over the time since program start, idle time included.
struct DcbStats {
    std::array<DcbStatsSet, 2> sets{};
    u64 last_report_ns = SteadyNs();
};
DcbStats g_dcb_stats;
// Hands the nesting depth to a new walk. A Task starts suspended, so the body of ProcessGraphics
// reads this at its first Resume, not when it is called; the parent therefore sets it around that
// first Resume, and the child keeps its own copy in `depth` from then on.
s32 g_dcb_depth = 0;

bool DcbStatsOn() {
    // The flag is read once, on the first call; changing the setting later has no effect on a
    // running process.
    static const bool on =
        EmulatorSettingsImpl::Flag("VELMORA_DCB_STATS", false);
    return on;
}

// Lower bounds are inclusive: 9 draws fall in bucket 1, 10 in bucket 2 and 2000 in bucket 5. The
// report's format string spells out the same ranges, so the two must change together.
u32 HistogramBucket(u64 draws) {
    return draws == 0     ? 0
           : draws < 10   ? 1
           : draws < 100  ? 2
           : draws < 500  ? 3
           : draws < 2000 ? 4
                          : 5;
}

// Scans the headers of one buffer without carrying anything out. It does not follow indirect
// buffers: each is counted in sets[1] when its own walk begins. The full size goes into dwords at
// the start, even if the scan then stops early.
void CountDcb(std::span<const u32> dcb, s32 depth) {
    DcbStatsSet& set = g_dcb_stats.sets[depth > 0 ? 1 : 0];
    set.dwords += dcb.size();
    u64 draws = 0, dispatches = 0, indirect = 0, context = 0, sh = 0;
    bool clear_state = false;
    for (std::size_t at = 0; at < dcb.size();) {
        const PM4Header header{dcb[at]};
        if (header.type() == 2) {
            ++at;
            continue;
        }
        // The scan gives up at a type-0 or type-1 header. What was counted up to there still goes
        // into the totals, and the buffer lands in the histogram by its draws so far.
        if (header.type() != 3) {
            break;
        }
        const u32 op = static_cast<u32>(header.opcode());
        switch (op) {
        case 0x24:
        case 0x25:
        case 0x27:
        case 0x2C:
        case 0x2D:
        case 0x35:
        case 0x38:
        case 0x9D:
            ++draws;
            break;
        case 0x15:
        case 0x16:
            ++dispatches;
            break;
        case 0x3F:
            ++indirect;
            break;
        default:
            // Measures the setup cost ahead of the first draw, so nothing is added once draws is
            // above 0. The header's count equals the number of registers written, because a type-3
            // count is the payload size less one and the payload holds one offset dword: 11 values
            // make 12 payload dwords and a count of 11.
            if (draws == 0) {
                clear_state |= op == static_cast<u32>(Op::ClearState);
                if (op == static_cast<u32>(Op::SetShReg)) {
                    sh += header.count();
                } else if (op == static_cast<u32>(Op::SetContextReg)) {
                    context += header.count();
                }
            }
            break;
        }
        at += header.NumWords();
    }
    ++set.buffers;
    set.draws += draws;
    set.dispatches += dispatches;
    set.indirect_buffers += indirect;
    set.max_draws = std::max(set.max_draws, draws);
    if (draws > 0) {
        ++set.buffers_with_draws;
        set.clear_state_buffers += clear_state ? 1 : 0;
        set.context_writes += context;
        set.sh_writes += sh;
    }
    ++set.histogram[HistogramBucket(draws)];

    // Nested buffers add to the totals but do not report, so a report is printed only as a
    // submitted buffer begins its walk.
    if (depth != 0) {
        return;
    }
    const u64 now = SteadyNs();
    const double elapsed = static_cast<double>(now - g_dcb_stats.last_report_ns) / 1e9;
    // Five seconds is a minimum, not a period: with no submissions nothing is printed, and the
    // next report covers the whole gap. The rates stay right because they divide by the measured
    // time.
    if (elapsed < 5.0) {
        return;
    }
    static constexpr const char* names[] = {"submitted", "indirect"};
    for (u32 i = 0; i < 2; ++i) {
        const DcbStatsSet& s = g_dcb_stats.sets[i];
        // With no draw buffers the divisor becomes 1. The sums divided by it are then 0 too, so
        // the averages print as 0 rather than as NaN.
        const double with_draws =
            static_cast<double>(s.buffers_with_draws == 0 ? 1 : s.buffers_with_draws);
        std::printf(
            "DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f dispatches/s, "
            "max %llu draws in one buffer, %.0f IBs/s, %.0f kdw/s; draw buffers: %.0f%% start "
            "with ClearState, %.0f ctx + %.0f sh reg writes before first draw; draws/buffer hist "
            "0:%llu 1-9:%llu 10-99:%llu 100-499:%llu 500-1999:%llu 2000+:%llu\n",
            names[i], s.buffers / elapsed, s.buffers_with_draws / elapsed, s.draws / elapsed,
            s.dispatches / elapsed, static_cast<unsigned long long>(s.max_draws),
            s.indirect_buffers / elapsed, s.dwords / elapsed / 1000.0,
            s.clear_state_buffers / with_draws * 100.0, s.context_writes / with_draws,
            s.sh_writes / with_draws, static_cast<unsigned long long>(s.histogram[0]),
            static_cast<unsigned long long>(s.histogram[1]),
            static_cast<unsigned long long>(s.histogram[2]),
            static_cast<unsigned long long>(s.histogram[3]),
            static_cast<unsigned long long>(s.histogram[4]),
            static_cast<unsigned long long>(s.histogram[5]));
    }
    std::fflush(stdout);
    // Clears the maxima and histograms along with the sums, so each report describes its own
    // interval alone.
    g_dcb_stats.sets = {};
    g_dcb_stats.last_report_ns = now;
}

// Takes a snapshot of the whole process, all threads together. The times and counts run from
// process start and overwrite the last snapshot, so a reader has to subtract two of them to get
// the cost of one submission. If getrusage fails, the submission is still counted and the older
// figures stay.
void RecordSubmissionUsage() {
    ++VelmoraStats::submissions;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return;
    }
    const auto micros = [](const timeval& t) {
        // Whole seconds plus the remainder, in microseconds: 2 s and 500 us give 2,000,500. The
        // seconds are widened to 64 bits before the multiplication.
        return static_cast<u64>(t.tv_sec) * 1'000'000 + static_cast<u64>(t.tv_usec);
    };
    VelmoraStats::gpu_user_us = micros(usage.ru_utime);
    VelmoraStats::gpu_sys_us = micros(usage.ru_stime);
    VelmoraStats::gpu_invol_switches = static_cast<u64>(usage.ru_nivcsw);
    VelmoraStats::gpu_vol_switches = static_cast<u64>(usage.ru_nvcsw);
    VelmoraStats::gpu_minor_faults = static_cast<u64>(usage.ru_minflt);
}

// The result is a view, not a copy. In the walk it points into `staged`, which the next packet
// overwrites, so it must not be kept past the current packet.
template <typename T>
const T* As(const PM4Header* header) {
    return reinterpret_cast<const T*>(header);
}

// Reads sizeof(T) bytes whatever length the header states, so the caller must have checked that
// the packet is as long as T.
template <typename T>
T CopyPacket(const PM4Header* header) {
    T copy;
    std::memcpy(&copy, header, sizeof(T));
    return copy;
}


// d(i) of a packet.
u32 D(const PM4Header* header, u32 i) {
    return reinterpret_cast<const u32*>(header)[i];
}

// The text starts at dword 2, after the header and the marker dword. It ends at the first zero
// byte or after 2 * count() bytes, whichever comes first: with a count of 8, at most 16 bytes. The
// view points into the packet and need not be followed by a zero.
std::string_view MarkerLabel(const PM4Header* header) {
    const char* text = reinterpret_cast<const char*>(reinterpret_cast<const u32*>(header) + 2);
    return {text, strnlen(text, 2 * header->count())};
}

} // namespace

// Returns whether a label was opened, and the caller must pass that to EndDrawLabel, so begin and
// end stay paired even if MarkersEnabled changes in between. Needs an attached rasterizer. The
// StopScope keeps the packet's refusal scope from reaching into the label calls.
bool Corvane::BeginDrawLabel(const char* format, const void* packet) {
    StopScope stop;
    if (!attached_rasterizer->MarkersEnabled()) {
        return false;
    }
    attached_rasterizer->ScopeMarkerBegin(fmt::format(fmt::runtime(format), packet), false);
    return true;
}

void Corvane::EndDrawLabel(bool opened) {
    StopScope stop;
    if (opened) {
        attached_rasterizer->ScopeMarkerEnd(false);
    }
}

// Copies SET_SH_REG values into the queue's own compute record, which a dispatch reads. The record
// starts at offset 0x200, so offset 0x207 with 3 values fills registers 7 to 9. The caller must
// make sure that offset is at least 0x200, since a smaller one would wrap the unsigned
// subtraction.
void Corvane::MirrorComputeRegisters(u32 queue, u32 offset, const u32* values, u32 count) {
    const u32 first = offset - 0x200;
    ASSERT_MSG(first + count <= ComputeProgram::NumRegisters,
               "compute registers {:#x} to {:#x} pass the {} of the queue's record",
               0x2C00 + offset, 0x2C00 + offset + count - 1, ComputeProgram::NumRegisters);
    std::memcpy(reinterpret_cast<u32*>(&queues[queue].compute_regs) + first, values,
                count * sizeof(u32));
}

// Picks up surface extents that the game leaves in a NOP behind its register setup. `rest` must
// start at the packet's header and reach past its end, because the hint is not part of the packet.
void Corvane::ApplyExtentHints(const PM4CmdSetData* packet, std::span<const u32> rest) {
    const u32 offset = packet->reg_offset();
    const u32 count = packet->num_values();
    // payload[i] is d(2 + i); the hints lie past the packet's own values.
    const auto payload = [&](u32 i, const char* message) {
        const std::size_t at = 2 + std::size_t{i};
        ASSERT_MSG(at < rest.size(), "{}", message);
        return rest[at];
    };
    constexpr const char* ColorMissing = "NOP hint is missing in CB setup sequence";
    constexpr const char* DepthMissing = "NOP hint is missing in DB setup sequence";
    // Matches a write that starts exactly at the first register of one of eight color targets, 15
    // registers apart: offset 0x336 is 0x318 + 30, so k is 2. A write starting elsewhere falls
    // through to the other tests.
    if (offset >= 0x318 && offset < 0x318 + 15 * 8 && (offset - 0x318) % 15 == 0) {
        const u32 k = (offset - 0x318) / 15;
        // Full setups of these lengths are followed directly by the hint. With 11 values the
        // packet takes dwords 0 to 12, payload(11) is dword 13, the hint's header, and payload(12)
        // is the extent. Any other length clears the extent, so a stale one from an earlier target
        // is not used.
        if (count == 11 || count == 13 || count == 14) {
            ASSERT_MSG(payload(count, ColorMissing) == ExtentHintHeader, "{}", ColorMissing);
            color_extents[k] = payload(count + 1, ColorMissing);
        } else {
            color_extents[k] = 0;
        }
    } else if (offset >= 0x31F && offset < 0x31F + 15 * 8 && (offset - 0x31F) % 15 == 0) {
        const u32 k = (offset - 0x31F) / 15;
        // A short write from the target's eighth register on may carry a new extent. Unlike the
        // branch above, another count leaves the known extent as it is.
        if (count == 4) {
            ASSERT_MSG(payload(4, ColorMissing) == ExtentHintHeader, "{}", ColorMissing);
            color_extents[k] = payload(5, ColorMissing);
        }
    } else if (offset == 0x10) {
        // The depth hint does not follow the packet directly. Eight values end the packet at dword
        // 9, while payload(20) is dword 22 and payload(21) dword 23, so 12 more dwords lie in
        // between. ExtentHintDwords has to be large enough to stage that far.
        if (count == 8) {
            ASSERT_MSG(payload(20, DepthMissing) == ExtentHintHeader, "{}", DepthMissing);
            depth_extent = payload(21, DepthMissing);
        } else {
            depth_extent = 0;
        }
    }
}

// Tells whether a wait may block the whole thread on the port's condition variable. The address
// must lie within the 16 labels of 8 bytes each, the last starting at byte 120.
bool Corvane::LabelWaitApplies(u64 poll_address) const {
    if (video_out_port == nullptr) {
        return false;
    }
    const u64 labels = reinterpret_cast<u64>(video_out_port->buffer_labels.data());
    if (poll_address < labels || poll_address > labels + 120) {
        return false;
    }
    // The const_cast is there to take the queue's lock, which guards tasks. If the graphics queue
    // holds as many tasks as are pending overall, no compute queue has work that a blocked thread
    // would hold up; otherwise the wait has to suspend.
    GpuQueue& graphics = const_cast<GpuQueue&>(queues[0]);
    std::scoped_lock lock{graphics.lock};
    return graphics.tasks.size() == pending_tasks.load();
}

// Nothing runs until the first Resume. A nested walk gets NoSubmission, and with it no prepared
// draws, no retirement and no usage record: those belong to the submission as a whole.
Corvane::Task Corvane::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb,
                                       u64 submission) {
    bool prepared = false;
    if (submission != NoSubmission && attached_rasterizer != nullptr &&
        attached_rasterizer->HasDrawPreparation()) {
        // Comes before the first packet, so preparation starts from the registers and hash as they
        // stood before this buffer changed them.
        attached_rasterizer->BeginSubmission(submission, reg_file, register_state_hash);
        prepared = true;
    }
    const s32 depth = g_dcb_depth;
    const u32* const buffer = dcb.data();
    const char* const ring =
        depth == 0 ? "the graphics ring" : "an indirect buffer of the graphics ring";
    if (DcbStatsOn()) {
        CountDcb(dcb, depth);
    }

    constant_engine.ce_counter = 0;
    constant_engine.de_counter = 0;
    Task ce_task;
    if (!ccb.empty()) {
        // Runs the constant engine up to its first suspension before any draw packet, so the draw
        // engine may find its counter already raised.
        ce_task = ProcessCeUpdate(ccb);
        ce_task.Resume();
    }
    // Resumes the constant engine once; false when that changed nothing, so the caller
    // suspends instead of spinning on a stuck engine.
    const auto step_constant_engine = [this, &ce_task] {
        const u64 before = ce_progress;
        ce_task.Resume();
        // A finished engine counts as progress, so the caller's loop tests its condition again and
        // leaves instead of suspending once more.
        return ce_task.Done() || ce_progress != before;
    };

    // The game may unmap a buffer at any moment once it is submitted: each packet is walked from
    // a copy, and a buffer found gone is dropped by name from there on. A buffer the game cannot
    // unmap is asked about once.
    std::vector<u32> staged;
    u64 host_begin = 0;
    u64 host_end = 0;
    const auto copy_gone = [&](u32* out, std::size_t dwords) {
        const u64 begin = reinterpret_cast<u64>(dcb.data());
        const u64 bytes = dwords * 4;
        // Once the whole remaining span is found to be host memory, later packets fall inside the
        // remembered range and skip both queries. The initial range of 0 to 0 holds nothing, so
        // the first packet asks.
        if (!(begin >= host_begin && begin + bytes <= host_end)) {
            if (HostMemoryReadable(begin, dcb.size_bytes())) {
                host_begin = begin;
                host_end = begin + dcb.size_bytes();
            } else if (!GuestMemoryMapped(begin, bytes)) {
                return true;
            }
        }
        // The mapping can vanish between the query and the load, so the load's own result has the
        // last word.
        return !GuestLoad(begin, out, bytes);
    };
    const auto drop_rest = [&] {
        LOG_ERROR(Render,
                  "The rest of {} at {} ({} dwords from dword {}) is dropped: its buffer was "
                  "unmapped",
                  ring, static_cast<const void*>(buffer), dcb.size(),
                  static_cast<u64>(dcb.data() - buffer));
    };

    while (!dcb.empty()) {
        ProcessCommands();
        const u32* const guest_packet = dcb.data();
        const u64 guest_address = reinterpret_cast<u64>(guest_packet);
        const u64 dword = static_cast<u64>(guest_packet - buffer);
        PM4Header first{};
        // Just the header dword is fetched first, since the packet's length is not known before
        // it.
        if (copy_gone(&first.raw, 1)) {
            drop_rest();
            break;
        }
        const u32 type = first.type();
        if (type == 2) {
            dcb = NextPacket(dcb, 1);
            continue;
        }
        if (type == 0) {
            LogDroppedPacket(&first, guest_address, ring, dword,
                             fmt::format("type-0 register writes are not served (base register "
                                         "{:#x}, {} values)",
                                         first.raw & 0xFFFF, first.count() + 1));
            dcb = NextPacket(dcb, first.NumWords());
            continue;
        }
        if (type == 1) {
            LogDroppedPacket(&first, guest_address, ring, dword,
                             fmt::format("a type-1 header gives no length: the rest of the "
                                         "buffer ({} dwords) is dropped",
                                         dcb.size()));
            break;
        }
        const u32 length = first.NumWords();
        // A packet running past the buffer cannot be staged. NextPacket is called for the error it
        // logs, and the walk ends here.
        if (length > dcb.size()) {
            dcb = NextPacket(dcb, length);
            break;
        }
        // With the dwords past the packet that its hints may take.
        const std::size_t staged_dwords =
            std::min<std::size_t>(dcb.size(), std::size_t{length} + ExtentHintDwords);
        // Clamped to what the buffer still holds: a 13-dword packet stages 37 dwords when 100
        // remain, but 20 when 20 remain. ApplyExtentHints tests its index against this size.
        // Resizing may move the storage, which ends the life of pointers into the previous packet.
        staged.resize(staged_dwords);
        if (copy_gone(staged.data(), staged_dwords)) {
            drop_rest();
            break;
        }
        const auto* header = reinterpret_cast<const PM4Header*>(staged.data());
        const Op opcode = header->opcode();
        std::optional<StoppingRasterizer> stopping;
        if (attached_rasterizer != nullptr) {
            stopping.emplace(*attached_rasterizer);
        }
        // Null when no rasterizer is attached, so a case must test it before use. The walk still
        // keeps registers and counters up to date then.
        RasterizerInterface* const rasterizer = stopping ? &*stopping : nullptr;
        // The address check depends on indirect_base, which an earlier SET_BASE in the same buffer
        // may have changed, so it is made as the packet is reached and not ahead of time.
        std::string fault = PacketFault(PM4Walker::Graphics, header);
        if (fault.empty()) {
            fault = AddressFault(PM4Walker::Graphics, header,
                                 {.indirect_base = indirect_base,
                                  .occlusion_pairs = occlusion_pair_count});
        }
        // A faulty packet is left before it touches the register file, the hash or the dirty
        // marks.
        if (!fault.empty()) {
            LogDroppedPacket(header, guest_address, ring, dword, fault);
            // The pre-scan counted the draw: its prepared slot goes with it.
            if (prepared && (opcode == Op::DrawIndex2 || opcode == Op::DrawIndexAuto ||
                             opcode == Op::DrawIndexOffset2)) {
                // `prepared` is set only with a rasterizer attached, so the pointer needs no test
                // here. Without this call each later draw would get the prepared state of the one
                // before it.
                rasterizer->NextDraw();
            }
            dcb = NextPacket(dcb, length);
            continue;
        }
        std::size_t advance = length;
        std::string refused;
        // The drop line names the packet as it was walked, whatever the game wrote there since.
        const PM4Header walked = *header;
        try {
            // What a packet's contents make fail drops that packet, not the process.
            RefusalScope scope;
            // Comes before the switch, so a draw or dispatch sees current registers, and packets
            // whose whole effect is on registers need no more than a break below.
            ApplyGraphicsRegisterPacket(reg_file, header, register_state_hash, &dirty_chunks);
            const u32 op = static_cast<u32>(opcode);
            if (rasterizer != nullptr && !PipelinedOpcodes[op]) {
                rasterizer->DrainDrawPipe(op, __LINE__, "ProcessGraphics");
                rasterizer->WaitDeferredSignals();
            }

            switch (opcode) {
            case Op::Nop: {
                const auto marker = As<PM4CmdNop>(header)->Marker();
                if (!marker) {
                    break;
                }
                using Payload = PM4CmdNop::PayloadType;
                switch (*marker) {
                case Payload::DebugMarkerPush:
                    if (guest_markers && rasterizer != nullptr) {
                        rasterizer->ScopeMarkerBegin(MarkerLabel(header), true);
                    }
                    break;
                case Payload::DebugMarkerPop:
                    if (guest_markers && rasterizer != nullptr) {
                        rasterizer->ScopeMarkerEnd(true);
                    }
                    break;
                case Payload::DebugColorMarkerPush:
                    if (guest_markers && rasterizer != nullptr) {
                        rasterizer->ScopedMarkerInsertColor(
                            MarkerLabel(header), As<PM4CmdNop>(header)->MarkerColor(), true);
                    }
                    break;
                case Payload::PatchedFlip:
                    // The flip runs here, behind every draw before it, never on the recording
                    // thread: frame preparation blocks for free frames.
                    if (rasterizer != nullptr) {
                        // The drain table goes by opcode and cannot tell a flip from an ordinary
                        // NOP, so the flip drains the pipe itself.
                        rasterizer->DrainDrawPipe(op, __LINE__, "ProcessGraphics");
                        SignalFlip(*rasterizer, reinterpret_cast<const u8*>(guest_packet));
                    } else {
                        Common::Singleton<Platform::IrqController>::Instance()->Signal(
                            Platform::InterruptId::GfxFlip);
                    }
                    break;
                default:
                    break;
                }
                break;
            }
            case Op::SetBase: {
                indirect_base = As<PM4CmdSetBase>(header)->Address();
                break;
            }
            case Op::ClearState:
            case Op::IndexBufferSize:
            case Op::IndexBase:
            case Op::ContextControl:
            case Op::IndexType:
            case Op::NumInstances:
            case Op::PfpSyncMe:
            case Op::AcquireMem:
            case Op::SetConfigReg:
            case Op::SetUconfigReg:
                break;
            case Op::DispatchDirect: {
                const auto* dispatch = As<PM4CmdDispatchDirect>(header);
                // With no queue marked as running (-1), the graphics queue's record is used. The
                // dimensions must be stored before DispatchDirect, which takes no arguments and
                // reads them from the program.
                ComputeProgram& program =
                    queues[current_queue < 0 ? 0 : current_queue].compute_regs;
                program.dispatch_initiator = dispatch->dispatch_initiator;
                program.dim_x = dispatch->dim_x;
                program.dim_y = dispatch->dim_y;
                program.dim_z = dispatch->dim_z;
                if (rasterizer != nullptr && (dispatch->dispatch_initiator & 1) != 0) {
                    const bool label = BeginDrawLabel("gfx:{}:DispatchDirect", guest_packet);
                    rasterizer->DispatchDirect();
                    EndDrawLabel(label);
                }
                break;
            }
            case Op::DispatchIndirect: {
                // The packet carries its own initiator, as DISPATCH_DIRECT does: a first
                // dispatch that is indirect is not lost to a register nothing set.
                const auto* dispatch = As<PM4CmdDispatchIndirect>(header);
                ComputeProgram& program =
                    queues[current_queue < 0 ? 0 : current_queue].compute_regs;
                program.dispatch_initiator = dispatch->dispatch_initiator;
                if (rasterizer != nullptr && program.compute_shader_enable()) {
                    const bool label = BeginDrawLabel("gfx:{}:DispatchIndirect", guest_packet);
                    // The offset counts from the base set by SET_BASE; 12 bytes are the three
                    // 32-bit group counts.
                    rasterizer->DispatchIndirect(indirect_base, D(header, 1), 12);
                    EndDrawLabel(label);
                }
                break;
            }
            case Op::SetPredication: {
                static std::atomic<bool> warned{false};
                if (!warned.exchange(true)) {
                    LOG_WARNING(Render, "Unimplemented IT_SET_PREDICATION");
                }
                break;
            }
            case Op::CondExec: {
                const auto* cond = As<PM4CmdCondExec>(header);
                if (cond->command() != 0) {
                    LOG_WARNING(Render, "IT_COND_EXEC used a reserved command");
                }
                // Joins a 48-bit, dword-aligned address: 0x1003 in dword 1 and 0x20001 in dword 2
                // give 0x100001000.
                const u64 address = (u64{D(header, 2) & 0xFFFF} << 32) | (D(header, 1) & ~3u);
                if (GuestRead<u8>(address) == 0) {
                    // A zero predicate skips the next exec_count dwords together with the packet
                    // itself. Should that pass the buffer's end, NextPacket logs it and returns an
                    // empty span, which ends the walk.
                    advance += cond->exec_count();
                }
                break;
            }
            case Op::DrawIndirect:
            case Op::DrawIndexIndirect: {
                if (rasterizer != nullptr) {
                    const bool indexed = opcode == Op::DrawIndexIndirect;
                    const bool label = BeginDrawLabel(
                        indexed ? "gfx:{}:DrawIndexIndirect" : "gfx:{}:DrawIndirect",
                        guest_packet);
                    // A single draw: the stride is the size of one argument record, five dwords
                    // when indexed and four when not, and the 0 after the count of 1 means that no
                    // count is read from memory.
                    rasterizer->DrawIndirect(
                        indexed, indirect_base, D(header, 1), indexed ? 20 : 16, 1, 0,
                        UserDataLocation(D(header, 2)), UserDataLocation(D(header, 3)));
                    EndDrawLabel(label);
                }
                break;
            }
            case Op::DrawIndirectMulti:
            case Op::DrawIndexIndirectMulti: {
                if (rasterizer != nullptr) {
                    const bool indexed = opcode == Op::DrawIndexIndirectMulti;
                    const bool label = BeginDrawLabel(indexed ? "gfx:{}:DrawIndexIndirectMulti"
                                                              : "gfx:{}:DrawIndirectMulti",
                                                      guest_packet);
                    rasterizer->DrawIndirect(indexed, indirect_base, D(header, 1), D(header, 5),
                                             D(header, 4), 0, UserDataLocation(D(header, 2)),
                                             UserDataLocation(D(header, 3)));
                    EndDrawLabel(label);
                }
                break;
            }
            case Op::DrawIndexIndirectCountMulti: {
                if (rasterizer != nullptr) {
                    const auto* multi = As<PM4CmdDrawIndexIndirectCountMulti>(header);
                    const bool label = BeginDrawLabel("gfx:{}:DrawIndexIndirectCountMulti", guest_packet);
                    rasterizer->DrawIndirect(
                        true, indirect_base, multi->data_offset, multi->stride, multi->max_count,
                        multi->count_indirect_enable() ? multi->CountAddress() : 0,
                        UserDataLocation(multi->base_vtx_loc),
                        UserDataLocation(multi->start_inst_loc));
                    EndDrawLabel(label);
                }
                break;
            }
            case Op::DrawIndex2:
            case Op::DrawIndexAuto:
            case Op::DrawIndexOffset2: {
                if (rasterizer != nullptr) {
                    // Slots are matched to draws by order alone, so exactly these three opcodes
                    // take one, here or in the fault path above. A change to this set must be made
                    // in both places and in the pre-scan. Nested walks pass null.
                    const Vulkan::PreparedDraw* draw = prepared ? rasterizer->NextDraw() : nullptr;
                    const char* format = opcode == Op::DrawIndex2      ? "gfx:{}:DrawIndex2"
                                         : opcode == Op::DrawIndexAuto ? "gfx:{}:DrawIndexAuto"
                                                                       : "gfx:{}:DrawIndexOffset2";
                    const bool label = BeginDrawLabel(format, guest_packet);
                    rasterizer->Draw(opcode != Op::DrawIndexAuto,
                                     opcode == Op::DrawIndexOffset2 ? D(header, 2) : 0, draw);
                    EndDrawLabel(label);
                }
                break;
            }
            case Op::StrmoutBufferUpdate: {
                const auto* update = As<PM4CmdStrmoutBufferUpdate>(header);
                LOG_WARNING(Render_Vulkan,
                            "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                            "source_select = {}, buffer_select = {}",
                            u32{update->update_memory()}, update->source_select(),
                            update->buffer_select());
                break;
            }
            case Op::WriteData: {
                const auto* write = As<PM4CmdWriteData>(header);
                const u32 bytes = write->num_data() * 4;
                if (rasterizer == nullptr) {
                    StoreWriteData(*write);
                    break;
                }
                // Once posted the write may land at once and the game reuse this buffer: what
                // is noted afterwards comes from before.
                const u64 destination = write->Address();
                // Zeroed first, so a write shorter than 8 bytes leaves the upper bytes 0, the
                // zero-extended form that NotePendingWrite expects.
                u64 first_bytes = 0;
                std::memcpy(&first_bytes, write->data(), std::min<u32>(bytes, 8));
                VelmoraWriteLog::NoteIntent(destination, write->data(), bytes,
                                            VelmoraWriteLog::Source::WriteDataDecoded);
                if (rasterizer->RunInOrder(RunWriteData, header, length * 4, MaskBit42)) {
                    NotePendingWrite(destination, first_bytes, bytes);
                    rasterizer->NotePendingGpuWrite(destination, bytes);
                }
                break;
            }
            case Op::MemSemaphore: {
                PM4CmdMemSemaphore semaphore;
                std::memcpy(&semaphore, header, sizeof(semaphore));
                WaitPoll poll;
                while ((poll = StepMemSemaphore(semaphore)) == WaitPoll::Waiting) {
                    co_await SuspendPacket{scope};
                }
                if (poll != WaitPoll::Met) {
                    refused = SemaphoreGoneReason(semaphore);
                }
                break;
            }
            case Op::WaitRegMem: {
                // The game may unmap the buffer or the polled word while the wait lasts.
                PM4CmdWaitRegMem copy;
                std::memcpy(&copy, header, sizeof(copy));
                const PM4CmdWaitRegMem* const wait = &copy;
                const u64 poll = wait->Address();
                if (wait->mem_space() && LabelWaitApplies(poll)) {
                    if (rasterizer != nullptr) {
                        rasterizer->DrainDrawPipe(op, __LINE__, "ProcessGraphics");
                    }
                    // Queued commands keep running while the label is set: the CPU flip that
                    // clears it may be one of them.
                    const auto stop = processor_thread.get_stop_token();
                    // This loop blocks the thread rather than suspending the walk. The 1 ms limit
                    // bounds each sleep, so queued commands and a stop request are noticed even if
                    // no notification comes.
                    while (!wait->TestValue(GuestRead<u32>(poll))) {
                        {
                            // The inner block releases vo_mutex before ProcessCommands runs. A
                            // queued flip takes that mutex to clear the label, and would deadlock
                            // if it were still held here.
                            std::unique_lock lock{video_out_port->vo_mutex};
                            video_out_port->label_cv.wait_for(lock, std::chrono::milliseconds{1});
                        }
                        ProcessCommands();
                        // On shutdown the label may not be cleared any more, so the walk gives the
                        // thread back instead of looping on.
                        if (stop.stop_requested()) {
                            co_await SuspendPacket{scope};
                        }
                    }
                    break;
                }
                if (wait->mem_space() && rasterizer != nullptr && rasterizer->HasDrawPipe() &&
                    (VelmoraRuntime::DisabledOptimizations() & NoPendingShortcutBit) == 0) {
                    u32 pending = 0;
                    // A fence already posted into the draw pipe will satisfy the wait, so the walk
                    // goes on without the drain in StepWaitRegMem. If memory still holds 4 and a
                    // posted fence writes 5, a wait for 5 is met at once.
                    if (PendingFenceValue(poll, pending) && wait->TestValue(pending)) {
                        break;
                    }
                }
                WaitPoll polled;
                while ((polled = StepWaitRegMem(copy, dcb, rasterizer)) == WaitPoll::Waiting) {
                    co_await SuspendPacket{scope};
                }
                if (polled != WaitPoll::Met) {
                    refused = WaitGoneReason(polled, copy, dcb);
                }
                // Without its buffer the walk cannot read on, so the whole rest is skipped. Going
                // through `advance` rather than leaving the coroutine lets the steps after the
                // loop still finish the submission. When just the polled word is gone, only this
                // packet is dropped.
                if (polled == WaitPoll::BufferGone) {
                    advance = dcb.size();
                }
                break;
            }
            case Op::IndirectBuffer: {
                if (depth >= static_cast<s32>(MaxIndirectDepth)) {
                    refused = fmt::format("indirect buffers nest deeper than {} levels",
                                          MaxIndirectDepth);
                    break;
                }
                const auto* ib = As<PM4CmdIndirectBuffer>(header);
                Task nested =
                    ProcessGraphics({reinterpret_cast<const u32*>(ib->Address()), ib->num_dwords()},
                                    {}, NoSubmission);
                // Raised for the first Resume alone and put back at once, since another walk may
                // start while this one is suspended. Later resumes need no depth.
                g_dcb_depth = depth + 1;
                nested.Resume();
                g_dcb_depth = depth;
                while (!nested.Done()) {
                    co_await SuspendPacket{scope};
                    nested.Resume();
                }
                break;
            }
            case Op::CopyData: {
                const auto* copy = As<PM4CmdCopyData>(header);
                LOG_WARNING(Render,
                            "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                            "wr_confirm = {}, engine_sel = {}",
                            copy->src_sel(), copy->dst_sel(), u32{copy->count_sel()},
                            u32{copy->wr_confirm()}, copy->engine_sel());
                break;
            }
            case Op::EventWrite: {
                const auto* event = As<PM4CmdEventWrite>(header);
                LOG_DEBUG(Render, "Encountered EventWrite: event_type = {}, event_index = {}",
                          event->event_control.event_type(), event->event_control.event_index());
                if (event->event_control.event_type() == EventType::PixelPipeStatDump &&
                    event->event_control.event_index() == EventIndex::ZpassDone) {
                    const u64 address = event->Address();
                    // Writes the first 8 bytes of each 16-byte pair, with bit 63 set, and leaves
                    // the other 8 alone. All pairs of one dump get the same count; the next dump
                    // is 0x2FFFFFF higher, so the difference between a begin and an end dump is
                    // not zero.
                    for (u32 i = 0; i < occlusion_pair_count; ++i) {
                        GuestWrite<u64>(address + 16 * i, occlusion_value | (u64{1} << 63));
                    }
                    occlusion_value += 0x2FFFFFF;
                }
                break;
            }
            // Once a fence or write lands the game may rewrite this buffer: these packets are
            // served from the copy taken before.
            case Op::EventWriteEop: {
                const auto eop = CopyPacket<PM4CmdEventWriteEop>(header);
                if (rasterizer == nullptr) {
                    SignalEop(eop);
                } else if (rasterizer->RunInOrder(RunEventWriteEop, &eop, 24, MaskBit38)) {
                    // Noted only when RunInOrder returns true, so that a later WAIT_REG_MEM on
                    // this address can be met from the pending list.
                    NotePendingFences(&eop.header);
                }
                break;
            }
            case Op::EventWriteEos: {
                const auto eos = CopyPacket<PM4CmdEventWriteEos>(header);
                if (rasterizer != nullptr &&
                    rasterizer->RunInOrder(RunEventWriteEos, &eos, 20, MaskBit38)) {
                    NotePendingFences(&eos.header);
                }
                break;
            }
            case Op::DmaData: {
                const auto dma = CopyPacket<PM4CmdDmaData>(header);
                if (dma.IsIgnored() || rasterizer == nullptr) {
                    break;
                }
                if (rasterizer->RunInOrder(RunDmaData, &dma, 28, MaskBit42) &&
                    dma.DestinationIsMemory()) {
                    rasterizer->NotePendingGpuWrite(dma.DstAddress(), dma.num_bytes());
                }
                break;
            }
            case Op::Rewind: {
                // The game releases it in the buffer itself.
                while (rasterizer != nullptr) {
                    // Polls the guest's own packet, not the staged copy, which would not show the
                    // bit being set. The header and the dword after it, 8 bytes, are checked again
                    // on each turn, because the buffer may be unmapped while the walk is
                    // suspended.
                    if (!GuestMemoryMapped(guest_address, 8)) {
                        advance = dcb.size();
                        refused = fmt::format("its buffer was unmapped while it waited: the "
                                              "rest of the buffer ({} dwords) is dropped",
                                              dcb.size());
                        break;
                    }
                    if (RewindReleased(reinterpret_cast<const PM4Header*>(guest_packet))) {
                        break;
                    }
                    co_await SuspendPacket{scope};
                }
                break;
            }
            case Op::SetContextReg:
                ApplyExtentHints(As<PM4CmdSetData>(header), {staged.data(), staged_dwords});
                break;
            case Op::SetShReg: {
                const auto* set = As<PM4CmdSetData>(header);
                // Tests just where the write starts; MirrorComputeRegisters checks its end. Empty
                // packets are kept out here.
                if (set->reg_offset() >= 0x200 && set->reg_offset() <= 0x250 &&
                    set->num_values() != 0) {
                    MirrorComputeRegisters(0, set->reg_offset(), set->values(), set->num_values());
                }
                break;
            }
            case Op::IncrementDeCounter:
                ++constant_engine.de_counter;
                break;
            case Op::WaitOnCeCounter:
                // Holds until the constant engine is ahead: with both counters at 0, until
                // ce_counter reaches 1. A missing or finished engine ends the wait too, as nothing
                // would raise the counter any more.
                while (constant_engine.ce_counter <= constant_engine.de_counter && ce_task &&
                       !ce_task.Done()) {
                    if (!step_constant_engine()) {
                        co_await SuspendPacket{scope};
                    }
                }
                break;
            case Op::GetLodStats:
                LOG_WARNING(Render_Vulkan, "Unimplemented IT_GET_LOD_STATS");
                break;
            default:
                refused = UnservedOpcode(PM4Walker::Graphics, header);
                break;
            }
        } catch (const PacketRefused& failure) {
            refused = failure.what();
        }
        // Refusals set by a case and those thrown as PacketRefused meet here. The packet is
        // logged, and the walk goes on after it.
        if (!refused.empty()) {
            LogDroppedPacket(&walked, guest_address, ring, dword,
                             refused);
        }
        // The span moves on only now, so during a wait it still starts at the waiting packet, as
        // the buffer checks above need.
        dcb = NextPacket(dcb, advance);
    }

    // The constant buffer is walked to its end even if the draw buffer ended early or was dropped.
    // No packet's refusal scope is open here, hence the plain suspend.
    while (ce_task && !ce_task.Done()) {
        if (!step_constant_engine()) {
            co_await std::suspend_always{};
        }
    }
    // Frees the constant engine's frame before the submission is retired. Retirement applies to
    // every numbered submission with a rasterizer attached, EndSubmission just to one that
    // BeginSubmission opened.
    ce_task = {};
    if (submission != NoSubmission && attached_rasterizer != nullptr) {
        attached_rasterizer->RetireSubmission();
    }
    if (prepared) {
        attached_rasterizer->EndSubmission();
    }
    if (submission != NoSubmission && VelmoraStats::enabled) {
        RecordSubmissionUsage();
    }
}

} // namespace AmdGpu
