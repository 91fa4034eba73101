/*
 * Carries draw, dispatch and callback packets from a producing thread, stage A, to a consuming
 * thread, stage B, through a ring of bytes. The producer sizes a packet, gets space from
 * BeginPacket or Begin, fills it and makes it visible with Commit; Run then hands it to the
 * callback, and ReadDrawPacket finds the parts again. Drain waits until stage B has handled
 * everything committed, and PendingWrites tells whether a guest range is still covered by a packet
 * in the ring. Begin, Commit and Drain belong to one thread, because a packet under construction
 * lives in write_pos and slot_size.
 */
#include "video_core/renderer_vulkan/draw/vk_draw_pipe.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <csetjmp>
#include <ctime>
#include <pthread.h>
#include <unistd.h>
#include <x86intrin.h>

#include <tsl/robin_map.h>

#include "common/assert.h"
#include "common/rdtsc.h"
#include "common/switches.h"
#include "common/thread.h"
#include "gpu/shim/base/copy_pool.h"
#include "gpu/shim/base/runtime_imports.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt.h"
#include "core/base/memory.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/draw/vk_constant_ring.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/draw/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/draw/vk_resource_binding.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

// Run sets this for its own thread; other threads start with false.
thread_local bool DrawPipe::on_stage_b = false;

namespace {

// Positions grow without wrapping and are masked on access, which requires RingSize to be a power
// of two.
constexpr u64 RingMask = DrawPipe::RingSize - 1;
constexpr u32 MaxReports = 32;

// The alignment must be a power of two: AlignUp(10, 8) is 17 & ~7 = 16.
constexpr u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// VELMORA_FRAME_STATS set to any value.
bool PipeStatsEnabled() {
    static const bool enabled = Common::Switches::IsSet("VELMORA_FRAME_STATS");
    return enabled;
}

// Waited cycles by caller and line, kept while the statistics are on.
struct DrainSites {
    std::mutex mutex;
    tsl::robin_map<std::string, tsl::robin_map<u32, u64>> sites;
};

DrainSites& GetDrainSites() {
    static DrainSites sites;
    return sites;
}

std::atomic<u32> register_reports{0};
std::atomic<u32> table_reports{0};

// Claims one of the MaxReports messages of a counter. A failed exchange reloads value, so the
// limit is tested again and the counter cannot pass it even with several threads.
bool TakeReport(std::atomic<u32>& counter) {
    u32 value = counter.load(std::memory_order_relaxed);
    while (value < MaxReports) {
        if (counter.compare_exchange_weak(value, value + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// User data and flat words are padded together, not separately: 3 and 4 words make 28 bytes, which
// take 32. WriteDrawPacket and ReadDrawPacket rely on the same rule.
u32 StageRecordBytes(u32 bindings, u32 user_data_words, u32 flat_words) {
    const u32 words_bytes = (user_data_words + flat_words) * 4;
    return sizeof(StageRecordHeader) + bindings * sizeof(RingBinding) + AlignUp(words_bytes, 8);
}

// Runs a resource-table reader; false when it faulted on guest memory.
bool RunWalkerGuarded(Shader::PersistentSrtInfo::Walker walker, const u32* user_data,
                      u32* table) {
    // With a null slot the reader runs without this recovery.
    void** const recover = VelmoraRuntime::FaultRecoverSlot();
    sigjmp_buf target;
    if (recover != nullptr) {
        // The first return is 0; a non-zero one means a fault jumped back here. The slot is
        // cleared on both paths because target dies with this frame.
        if (sigsetjmp(target, 0) != 0) {
            *recover = nullptr;
            return false;
        }
        *recover = &target;
    }
    Shader::RunSrtWalker(walker, user_data, table);
    if (recover != nullptr) {
        *recover = nullptr;
    }
    return true;
}

std::string ReasonName(u32 reason) {
    static constexpr std::array<const char*, 6> own{"ConstRam", "commands", "compute",
                                                    "submission end", "draw", "rasterizer"};
    // Reasons below DrainConstRam are packet opcodes; from there on they index the pipe's own
    // names.
    if (reason >= DrainConstRam) {
        return own[reason - DrainConstRam];
    }
    const std::string_view name = AmdGpu::NameOf(static_cast<AmdGpu::PM4ItOpcode>(reason));
    if (!name.empty()) {
        return std::string{name};
    }
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", reason);
    return text;
}

} // namespace

// Lists the changed register chunks in ascending order and empties the set. The caller has to send
// what it gets, since the next call no longer reports it.
u32 TakeDirtyChunks(AmdGpu::RegDirty& dirty, std::array<u16, AmdGpu::RegDirty::NumChunks>& out,
                    bool& clear_state) {
    u32 count = 0;
    for (u32 word = 0; word < dirty.bits.size(); ++word) {
        // The lowest set bit is taken and cleared on each round: bits 0 and 2 of word 1 give
        // chunks 64 and 66.
        for (u64 bits = dirty.bits[word]; bits != 0; bits &= bits - 1) {
            out[count++] = static_cast<u16>(word * 64 + std::countr_zero(bits));
        }
        dirty.bits[word] = 0;
    }
    clear_state = dirty.reset;
    dirty.reset = false;
    return count;
}

// Has to add up the same parts, with the same padding, as WriteDrawPacket writes; ReadDrawPacket
// asserts that the total matches.
u32 DrawPacketSize(const PacketSource& source) {
    const u32 chunks = static_cast<u32>(source.chunks.size());
    // Chunk indices take two bytes each and are padded to 8, so three of them occupy 8 bytes
    // before the chunk contents begin.
    u32 size = sizeof(DrawPacketHeader) + AlignUp(chunks * 2, 8) + chunks * ChunkBytes;
    for (const PacketStage& stage : source.stages) {
        size += StageRecordBytes(static_cast<u32>(stage.bindings.size()),
                                 static_cast<u32>(stage.user_data.size()),
                                 static_cast<u32>(stage.flat.size()));
    }
    if (source.program != nullptr) {
        size += ComputeProgramBytes;
    }
    if (source.indirect != nullptr) {
        size += IndirectDrawBytes;
    }
    if (source.verify) {
        size += sizeof(AmdGpu::Regs);
    }
    return size;
}

// Writes the packet front to back into DrawPacketSize(source) bytes: header, chunk indices, chunk
// contents, stage records, then the optional parts. The order is the format, because the packet
// holds counts but no offsets.
void WriteDrawPacket(u8* payload, const PacketSource& source) {
    DrawPacketHeader header{};
    header.kind = static_cast<u32>(source.kind);
    header.pipeline = source.pipeline;
    header.prepared = source.prepared;
    header.index_offset = source.index_offset;
    header.is_indexed = source.is_indexed ? 1 : 0;
    header.clear_state = source.clear_state ? 1 : 0;
    header.num_chunks = static_cast<u16>(source.chunks.size());
    header.num_stages = static_cast<u32>(source.stages.size());
    header.verify = source.verify ? 1 : 0;
    header.color_extents = source.color_extents;
    header.depth_extent = source.depth_extent;
    header.ring_position = source.ring_position;
    u8* out = payload;
    std::memcpy(out, &header, sizeof(header));
    out += sizeof(header);
    const u32 chunks = static_cast<u32>(source.chunks.size());
    std::memcpy(out, source.chunks.data(), chunks * 2);
    std::memset(out + chunks * 2, 0, AlignUp(chunks * 2, 8) - chunks * 2);
    out += AlignUp(chunks * 2, 8);
    const u8* regs = reinterpret_cast<const u8*>(source.regs);
    // Contents follow in the order of the index list, so the i-th block belongs to the i-th index.
    for (const u16 chunk : source.chunks) {
        std::memcpy(out, regs + u64{chunk} * ChunkBytes, ChunkBytes);
        out += ChunkBytes;
    }
    for (const PacketStage& stage : source.stages) {
        // Only the address of the shader info travels, so the object has to stay alive until stage
        // B is done with the packet.
        const StageRecordHeader record{
            .info = reinterpret_cast<u64>(stage.info),
            .travelling = stage.travelling,
            .user_data_words = static_cast<u32>(stage.user_data.size()),
            .flat_words = static_cast<u32>(stage.flat.size()),
            .num_bindings = static_cast<u32>(stage.bindings.size()),
            .zero = 0,
        };
        std::memcpy(out, &record, sizeof(record));
        out += sizeof(record);
        std::memcpy(out, stage.bindings.data(), stage.bindings.size_bytes());
        out += stage.bindings.size_bytes();
        std::memcpy(out, stage.user_data.data(), stage.user_data.size_bytes());
        out += stage.user_data.size_bytes();
        std::memcpy(out, stage.flat.data(), stage.flat.size_bytes());
        out += stage.flat.size_bytes();
        // The padding is computed from both word arrays together, as in StageRecordBytes.
        const u32 words_bytes = static_cast<u32>(stage.user_data.size_bytes() + stage.flat.size_bytes());
        std::memset(out, 0, AlignUp(words_bytes, 8) - words_bytes);
        out += AlignUp(words_bytes, 8) - words_bytes;
    }
    // The header has no flag for the program or the indirect arguments; the reader infers them
    // from the kind. So program must be set exactly for Dispatch and DispatchIndirect, and
    // indirect exactly for DrawIndirect and DispatchIndirect.
    if (source.program != nullptr) {
        std::memcpy(out, source.program, ComputeProgramBytes);
        out += ComputeProgramBytes;
    }
    if (source.indirect != nullptr) {
        std::memcpy(out, source.indirect, IndirectDrawBytes);
        out += IndirectDrawBytes;
    }
    // The full register copy comes last and serves as the reference for VerifyRegisterCopy.
    if (source.verify) {
        std::memcpy(out, source.regs, sizeof(AmdGpu::Regs));
    }
}

u32 CallbackPacketSize(u32 data_size) {
    return AlignUp(data_size, 8) + sizeof(CallbackPacketHeader);
}

// The header keeps the unpadded data size, and the padding counted by CallbackPacketSize is left
// unwritten, so a reader must go by that size.
void WriteCallbackPacket(u8* payload, u64 function, const void* data, u32 data_size) {
    const CallbackPacketHeader header{
        .kind = static_cast<u32>(PacketKind::Callback), .size = data_size, .function = function};
    std::memcpy(payload, &header, sizeof(header));
    if (data_size != 0) {
        std::memcpy(payload + sizeof(header), data, data_size);
    }
}

// Builds a view whose pointers lead into the payload itself. It is valid only as long as the slot
// is, which for a packet in the ring means until the callback and the idle work after it return.
DrawPacketView ReadDrawPacket(const u8* payload, u32 size) {
    DrawPacketView view;
    view.header = reinterpret_cast<const DrawPacketHeader*>(payload);
    const DrawPacketHeader& header = *view.header;
    const u8* in = payload + sizeof(DrawPacketHeader);
    view.chunk_indices = reinterpret_cast<const u16*>(in);
    in += AlignUp(u32{header.num_chunks} * 2, 8);
    view.chunks = in;
    in += u64{header.num_chunks} * ChunkBytes;
    // The view has a fixed array of stages, which a larger count would overrun.
    ASSERT(header.num_stages <= MaxPacketStages);
    view.num_stages = header.num_stages;
    for (u32 i = 0; i < header.num_stages; ++i) {
        // The record header is copied out, while the arrays behind it are used in place.
        StageRecordHeader record;
        std::memcpy(&record, in, sizeof(record));
        in += sizeof(record);
        PacketStageView& stage = view.stages[i];
        stage.info = reinterpret_cast<const Shader::Info*>(record.info);
        stage.travelling = record.travelling;
        stage.num_bindings = record.num_bindings;
        stage.bindings = reinterpret_cast<const RingBinding*>(in);
        in += u64{record.num_bindings} * sizeof(RingBinding);
        stage.user_data_words = record.user_data_words;
        stage.user_data = reinterpret_cast<const u32*>(in);
        stage.flat_words = record.flat_words;
        stage.flat = stage.user_data + record.user_data_words;
        in += AlignUp((record.user_data_words + record.flat_words) * 4, 8);
    }
    const auto kind = static_cast<PacketKind>(header.kind);
    if (kind == PacketKind::Dispatch || kind == PacketKind::DispatchIndirect) {
        view.program = reinterpret_cast<const AmdGpu::ComputeProgram*>(in);
        in += ComputeProgramBytes;
    }
    if (kind == PacketKind::DrawIndirect || kind == PacketKind::DispatchIndirect) {
        view.indirect = in;
        in += IndirectDrawBytes;
    }
    if (header.verify != 0) {
        view.full_regs = reinterpret_cast<const AmdGpu::Regs*>(in);
        in += sizeof(AmdGpu::Regs);
    }
    // The parts must use up the packet exactly; a size or kind that disagrees with the writer
    // shows up here.
    ASSERT(static_cast<u64>(in - payload) == size);
    return view;
}

// Brings stage B's registers up to the state of the packet. Each packet carries just its listed
// chunks, so packets have to be applied in ring order and none may be left out.
void ApplyRegisterChunks(const DrawPacketView& view, AmdGpu::Regs& regs) {
    // Defaults go first; setting them after the chunks would wipe out the values the packet
    // carries.
    if (view.header->clear_state != 0) {
        regs.SetDefaults();
    }
    u8* const out = reinterpret_cast<u8*>(&regs);
    for (u32 i = 0; i < view.header->num_chunks; ++i) {
        u16 chunk;
        std::memcpy(&chunk, view.chunk_indices + i, sizeof(chunk));
        std::memcpy(out + u64{chunk} * ChunkBytes, view.chunks + u64{i} * ChunkBytes, ChunkBytes);
    }
}

// Counts the chunks in which stage B's registers differ from the full copy, so it belongs after
// ApplyRegisterChunks. Packets without a full copy give 0.
u32 VerifyRegisterCopy(const DrawPacketView& view, const AmdGpu::Regs& regs) {
    if (view.full_regs == nullptr) {
        return 0;
    }
    u32 differing = 0;
    const auto* mine = reinterpret_cast<const u32*>(&regs);
    const auto* theirs = reinterpret_cast<const u32*>(view.full_regs);
    for (u32 chunk = 0; chunk < AmdGpu::RegDirty::NumChunks; ++chunk) {
        const u32 first = chunk * AmdGpu::RegDirty::ChunkRegs;
        if (std::memcmp(mine + first, theirs + first, ChunkBytes) == 0) {
            continue;
        }
        ++differing;
        // Beyond the report limit differences are still counted, just not printed.
        if (!TakeReport(register_reports)) {
            continue;
        }
        u32 index = first;
        // Needs no bound: memcmp has already found a difference in this chunk, so the search ends
        // inside it.
        while (mine[index] == theirs[index]) {
            ++index;
        }
        std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n", index,
                    mine[index], theirs[index]);
        std::fflush(stdout);
    }
    return differing;
}

// Runs each stage's table reader again on the user data in the packet and compares the result with
// the flat words read earlier. A difference means guest memory changed in between. Returns the
// number of stages affected.
u32 VerifyResourceTables(const DrawPacketView& view) {
    if (view.full_regs == nullptr) {
        return 0;
    }
    u32 changed = 0;
    std::vector<u32> table;
    for (u32 i = 0; i < view.num_stages; ++i) {
        const PacketStageView& stage = view.stages[i];
        // Stages without a reader or without words have nothing to compare. Once the report limit
        // is reached the reader is no longer run at all, so the result then stays 0.
        if (stage.info == nullptr || stage.info->srt_info.walker_func == nullptr ||
            stage.flat_words == 0 || stage.user_data_words == 0 ||
            table_reports.load(std::memory_order_relaxed) >= MaxReports) {
            continue;
        }
        // The vector is reused between stages, so it is cleared and then starts with the user
        // data. Words the reader does not write keep these values and nothing from the stage
        // before.
        table.assign(stage.flat_words, 0);
        std::copy_n(stage.user_data, std::min(stage.flat_words, stage.user_data_words),
                    table.begin());
        // A fault leaves the table incomplete, so the stage is neither compared nor counted.
        if (!RunWalkerGuarded(stage.info->srt_info.walker_func, stage.user_data, table.data())) {
            continue;
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 w = 0; w < stage.flat_words; ++w) {
            if (table[w] != stage.flat[w]) {
                if (differing++ == 0) {
                    first = w;
                }
            }
        }
        if (differing == 0) {
            continue;
        }
        ++changed;
        if (!TakeReport(table_reports)) {
            continue;
        }
        std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU thread "
                    "read them (%u of %u words, first %u: %#x -> %#x, user data %u words)\n",
                    static_cast<unsigned long long>(stage.info->pgm_hash), differing,
                    stage.flat_words, first, stage.flat[first], table[first],
                    stage.user_data_words);
        std::fflush(stdout);
    }
    return changed;
}

// Leading digits are enough: "16x" gives 16. Null, text without leading digits, a minus sign and
// values too large for 32 bits give 0.
u32 PipeVerifyInterval(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    u32 interval = 0;
    const char* end = value + std::strlen(value);
    const auto [ptr, error] = std::from_chars(value, end, interval, 10);
    return error == std::errc{} ? interval : 0;
}

u32 PipeVerifyInterval() {
    static const u32 interval = PipeVerifyInterval(Common::Switches::Text("VELMORA_PIPE_VERIFY"));
    return interval;
}

// Without a value the spin is 50 microseconds below 12 hardware threads and 200 from 12 on.
// Negative numbers and text that is not a number give 0, and large values are capped at the 32-bit
// maximum.
u32 PipeSpinMicroseconds(const char* value, u32 hardware_threads) {
    if (value == nullptr) {
        return hardware_threads < 12 ? 50 : 200;
    }
    const long parsed = std::strtol(value, nullptr, 10);
    return parsed <= 0 ? 0 : static_cast<u32>(std::min<long>(parsed, ~u32{0}));
}

// The setting is read once, on the first call, and later changes have no effect.
u32 PipeSpinMicroseconds() {
    static const u32 spin = PipeSpinMicroseconds(Common::Switches::Text("VELMORA_PIPE_SPIN_US"),
                                                 Common::UsableCores());
    return spin;
}

DrawPipe::DrawPipe(Callback callback_, void* user_, IdleCallback idle_)
    : callback{callback_}, idle{idle_}, user{user_}, ring{std::make_unique<u8[]>(RingSize)} {
    // Started in the constructor body, when the ring and the callbacks that Run uses are already
    // set.
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

DrawPipe::~DrawPipe() {
    // Everything committed is handled before the stop is requested, so no packet is dropped.
    if (ReadPosition() != write_pos) {
        Drain(DrainRasterizer);
    }
    // Both sequentially consistent: stage B either sees the stop or wakes on the new count.
    thread.request_stop();
    wake.fetch_add(1, std::memory_order_seq_cst);
    wake.notify_one();
    thread.join();
}

// Reserves contiguous space and returns where the payload goes, waiting while the ring is too
// full. Nothing is visible to stage B until Commit, and each Begin needs its Commit before the
// next one.
u8* DrawPipe::Begin(u32 payload_size) {
    // Room for 8 bytes of slot header, rounded up to 64: a payload of 56 bytes takes 64 and one of
    // 57 takes 128.
    const u64 slot = (u64{payload_size} + 71) & ~u64{63};
    ASSERT(slot <= MaxSlot);
    // A slot may not wrap. If the rest of the lap is too short, a size of 0 marks it as skipped
    // and the packet starts at the next lap.
    if ((write_pos & RingMask) + slot > RingSize) {
        const u64 next = (write_pos | RingMask) + 1;
        // Waits until the whole lap up to next fits in the ring, so the marker cannot land on a
        // slot stage B has yet to read.
        while (next - read_pos.load(std::memory_order_acquire) > RingSize) {
            _mm_pause();
        }
        const u32 end_of_lap = 0;
        std::memcpy(ring.get() + (write_pos & RingMask), &end_of_lap, sizeof(end_of_lap));
        write_pos = next;
        published.store(next, std::memory_order_seq_cst);
    }
    while (write_pos + slot - read_pos.load(std::memory_order_acquire) > RingSize) {
        _mm_pause();
    }
    slot_size = static_cast<u32>(slot);
    u8* const start = ring.get() + (write_pos & RingMask);
    // The slot header is the slot size followed by the payload size, four bytes each; Commit fills
    // in the second.
    std::memcpy(start, &slot_size, sizeof(slot_size));
    return start + 8;
}

// Completes the slot from the last Begin and publishes it. The position advances by the slot size
// reserved there, not by payload_size.
void DrawPipe::Commit(u32 payload_size) {
    std::memcpy(ring.get() + (write_pos & RingMask) + 4, &payload_size, sizeof(payload_size));
    write_pos += slot_size;
    // Published before waiting is read, while Run raises waiting before it rereads published. With
    // this order at least one side notices the other, so stage B cannot sleep through a packet.
    published.exchange(write_pos, std::memory_order_seq_cst);
    ++packets;
    if (waiting.load(std::memory_order_seq_cst) == 1) {
        wake.fetch_add(1, std::memory_order_seq_cst);
        wake.notify_one();
    }
}

// Takes packets in order until a stop is requested. It spins first while the ring is empty and
// then sleeps on wake.
void DrawPipe::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("velmoraport:DrawRec");
    on_stage_b = true;
    thread_id.store(static_cast<u32>(gettid()), std::memory_order_release);
    const u32 spin_us = PipeSpinMicroseconds();
    u64 pos = 0;
    while (true) {
        if (pos == published.load(std::memory_order_acquire)) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::microseconds{spin_us};
            u32 spins = 0;
            while (pos == published.load(std::memory_order_acquire)) {
                // The stop is tested only while no packet is waiting, so published packets are
                // finished first.
                if (stop.stop_requested()) {
                    return;
                }
                _mm_pause();
                // The clock is read once per 256 pauses. With a spin time of 0 the thread
                // therefore still pauses 256 times before it sleeps.
                if ((++spins % 256) != 0 || std::chrono::steady_clock::now() < deadline) {
                    continue;
                }
                // The count is taken before waiting is raised. A Commit that sees the flag changes
                // the count, so the wait below returns at once even if the notification came
                // before it.
                const u32 n = wake.load(std::memory_order_seq_cst);
                waiting.exchange(1, std::memory_order_seq_cst);
                if (published.load(std::memory_order_seq_cst) == pos && !stop.stop_requested()) {
                    wake.wait(n, std::memory_order_seq_cst);
                }
                waiting.store(0, std::memory_order_seq_cst);
            }
        }
        const u8* const slot = ring.get() + (pos & RingMask);
        u32 size;
        std::memcpy(&size, slot, sizeof(size));
        // The marker left by Begin: the position moves to the start of the next lap, and read_pos
        // follows so that a producer waiting for space can go on.
        if (size == 0) {
            pos = (pos | RingMask) + 1;
            read_pos.store(pos, std::memory_order_release);
            read_pos.notify_all();
            continue;
        }
        u32 payload_size;
        std::memcpy(&payload_size, slot + 4, sizeof(payload_size));
        const u64 start = Common::FencedRDTSC();
        // The callback works directly on ring memory. The slot may be overwritten as soon as
        // read_pos moves, so pointers into it must not be kept.
        callback(user, slot + 8, payload_size);
        pos += size;
        // Caught up: a drain returns once read_pos moves, so the idle work comes first.
        if (idle != nullptr && pos == published.load(std::memory_order_acquire)) {
            idle(user);
        }
        busy_cycles.fetch_add(Common::FencedRDTSC() - start, std::memory_order_relaxed);
        read_pos.store(pos, std::memory_order_release);
        read_pos.notify_all();
    }
}

// Processor time used by stage B, including its spinning but not its sleep; 0 if the clock cannot
// be read.
u64 DrawPipe::ThreadCpuNanoseconds() {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

// Waits on the producing thread until stage B has caught up and returns the cycles spent, or 0
// without counting a drain if it already had. Stage B must not call it from a callback: read_pos
// moves only after the callback returns, so it would wait for itself.
u64 DrawPipe::Drain(u32 reason) {
    if (ReadPosition() == write_pos) {
        return 0;
    }
    // Unknown larger reasons are counted under the last one instead of indexing past the arrays.
    reason = std::min(reason, NumDrainReasons - 1);
    ++drains;
    ++drains_by_reason[reason];
    const u64 start = Common::FencedRDTSC();
    // A short spin catches the common case of a nearly caught-up stage B; then sleep until it
    // moves read_pos (it notifies after each packet).
    u64 observed = ReadPosition();
    for (u32 spins = 0; observed != write_pos; observed = ReadPosition()) {
        if (spins < 4096) {
            ++spins;
            _mm_pause();
        } else {
            read_pos.wait(observed, std::memory_order_acquire);
        }
    }
    const u64 cycles = Common::FencedRDTSC() - start;
    drain_cycles += cycles;
    drain_cycles_by_reason[reason] += cycles;
    return cycles;
}

// Takes the result of Drain, so calls that did not wait add nothing. A null caller is listed as
// "?".
void DrawPipe::NoteDrainSite(const char* caller, u32 line, u64 cycles) {
    if (!PipeStatsEnabled() || cycles == 0) {
        return;
    }
    DrainSites& sites = GetDrainSites();
    std::scoped_lock lock{sites.mutex};
    sites.sites[caller != nullptr ? caller : "?"][line] += cycles;
}

// Does its work only when the packet count is a multiple of 1024, and prints once at least five
// seconds have passed since the window began.
void DrawPipe::PrintStats() {
    if (!PipeStatsEnabled() || (packets & 0x3FF) != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const u64 now_cycles = Common::FencedRDTSC();
    const u64 busy = busy_cycles.load(std::memory_order_relaxed);
    // The first call only records the starting values, as there is nothing yet to compare with.
    if (!window.started) {
        window = {true, now, now_cycles, packets, drains, drain_cycles, busy};
        return;
    }
    const double seconds = std::chrono::duration<double>(now - window.start).count();
    if (seconds < 5.0) {
        return;
    }
    const double cycles = static_cast<double>(std::max<u64>(now_cycles - window.start_cycles, 1));
    // Shares are relative to the cycles of the window: 50 waited cycles out of 1000 are 5%.
    const auto percent = [cycles](u64 part) { return 100.0 * static_cast<double>(part) / cycles; };
    std::string text;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "Draw pipe: %.0f draws/s pipelined, %.0f drains/s that waited, stage A waited "
                  "%.1f%%, stage B busy %.1f%%\n",
                  static_cast<double>(packets - window.packets) / seconds,
                  static_cast<double>(drains - window.drains) / seconds,
                  percent(drain_cycles - window.drain_cycles), percent(busy - window.busy_cycles));
    text += line;
    text += "  drains by reason/s:";
    for (u32 reason = 0; reason < NumDrainReasons; ++reason) {
        if (drains_by_reason[reason] == 0) {
            continue;
        }
        std::snprintf(line, sizeof(line), " %s=%.0f (%.1f%%)", ReasonName(reason).c_str(),
                      static_cast<double>(drains_by_reason[reason]) / seconds,
                      percent(drain_cycles_by_reason[reason]));
        text += line;
        drain_cycles_by_reason[reason] = 0;
    }
    text += "\n  stage A waits over 0.5%:";
    DrainSites& sites = GetDrainSites();
    {
        std::scoped_lock lock{sites.mutex};
        for (const auto& [caller, lines] : sites.sites) {
            for (const auto& [source_line, waited] : lines) {
                if (static_cast<double>(waited) > cycles * 0.005) {
                    std::snprintf(line, sizeof(line), " %s:%u %.1f%%", caller.c_str(),
                                  source_line, percent(waited));
                    text += line;
                }
            }
        }
        sites.sites.clear();
    }
    text += '\n';
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // The counts per reason and the sites restart with each window, whereas packets, drains and
    // busy_cycles keep growing and are compared with the values stored in window.
    drains_by_reason.fill(0);
    window = {true, now, now_cycles, packets, drains, drain_cycles, busy};
}

// Records a range that the packet at this position writes. A range that overlaps or touches an
// entry extends it: [100, 200) and 50 bytes at 200 become [100, 250).
void PendingWrites::Note(u64 address, u64 size, u64 position) {
    if (size == 0) {
        return;
    }
    const u64 end = address + size;
    const auto touching = std::ranges::find_if(pending_writes, [&](const PendingWrite& entry) {
        return entry.end >= address && end >= entry.begin;
    });
    if (touching != pending_writes.end()) {
        touching->begin = std::min(touching->begin, address);
        touching->end = std::max(touching->end, end);
        // The merged entry takes the new position, so the older part stays pending until the later
        // packet has passed too.
        touching->position = position;
    } else {
        pending_writes.push_back({address, end, position});
    }
    // These bounds enclose all entries and let Overlaps reject most addresses without a search.
    pending_min = std::min(pending_min, address);
    pending_max = std::max(pending_max, end);
}

// Tells whether a packet stage B has not finished yet covers part of the range. The caller passes
// the current read position, and a true result means a drain is needed before relying on that
// memory.
bool PendingWrites::Overlaps(u64 address, u64 size, u64 read_position) {
    if (pending_writes.empty() || address >= pending_max || address + size <= pending_min) {
        return false;
    }
    // Every 64th check that gets past the bounds removes finished entries; in between they stay in
    // the list and are filtered by position below.
    if ((++pending_checks % 64) == 0) {
        // Stage B has passed a packet only once its position is below read_position.
        std::erase_if(pending_writes,
                      [read_position](const PendingWrite& entry) {
                          return entry.position < read_position;
                      });
        // Note can only widen the bounds, so they are rebuilt from the remaining entries.
        pending_min = ~u64{0};
        pending_max = 0;
        for (const PendingWrite& entry : pending_writes) {
            pending_min = std::min(pending_min, entry.begin);
            pending_max = std::max(pending_max, entry.end);
        }
    }
    const u64 end = address + size;
    return std::ranges::any_of(pending_writes, [&](const PendingWrite& entry) {
        // An entry holds the start of its packet. At 128 with a slot of 64 it is pending while
        // read_position is 128 and done at 192. Ranges that merely touch do not overlap.
        return entry.position >= read_position && entry.begin < end && address < entry.end;
    });
}

// Moves the ranges noted for a packet along when its start changes.
void PendingWrites::Restamp(u64 from, u64 to) {
    for (PendingWrite& entry : pending_writes) {
        if (entry.position == from) {
            entry.position = to;
        }
    }
}

// Ranges may be noted under the write position before the packet has its space, and Begin can then
// skip to the next lap. Without the restamp they would count as finished once stage B passed the
// skip marker, before it handled the packet itself.
u8* BeginPacket(DrawPipe& pipe, PendingWrites& pending, u32 payload_size) {
    const u64 built_at = pipe.WritePosition();
    u8* const payload = pipe.Begin(payload_size);
    if (pipe.WritePosition() != built_at) {
        pending.Restamp(built_at, pipe.WritePosition());
    }
    return payload;
}

} // namespace Vulkan
