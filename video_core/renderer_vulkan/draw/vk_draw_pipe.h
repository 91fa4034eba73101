#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/guest/regs.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

using enum AmdGpu::DrainReason;
using AmdGpu::DrainReason;
using AmdGpu::NumDrainReasons;

// A small constant buffer copied into the constant ring when its packet was built.
struct RingBinding {
    u32 index;   // the stage's buffer resource
    u32 size;    // bytes
    u64 offset;  // in the constant ring's buffer
    u64 address; // guest source, 0 for the flattened user data
};
static_assert(sizeof(RingBinding) == 24);

// A guest range that posted GPU work will write; position is the pipe position of the packet
// being built when the write was noted.
struct PendingWrite {
    u64 begin;
    u64 end; // exclusive
    u64 position;
};

enum class PacketKind : u32 {
    Draw = 0,
    Callback = 1,
    Dispatch = 2,
    SpecialPass = 3,
    DrawIndirect = 4,
    DispatchIndirect = 5,
};

// A callback packet: the function, then the caller's data padded to 8 bytes.
struct CallbackPacketHeader {
    u32 kind;
    u32 size;
    u64 function;
};
static_assert(sizeof(CallbackPacketHeader) == 16);

// Every other packet starts with this; chunk indices, chunks, stage records, the compute
// program, the indirect record and the verification register file follow.
struct DrawPacketHeader {
    u32 kind;
    u32 unused0;
    u64 pipeline;
    u64 prepared;
    u32 index_offset;
    u8 is_indexed;
    u8 clear_state;
    u16 num_chunks;
    u32 num_stages;
    u32 verify;
    std::array<u32, 8> color_extents;
    u32 depth_extent;
    u32 unused1;
    u64 ring_position;
};
static_assert(sizeof(DrawPacketHeader) == 88);

struct StageRecordHeader {
    u64 info;
    u64 travelling; // the program base that travels with the user data
    u32 user_data_words;
    u32 flat_words;
    u32 num_bindings;
    u32 zero;
};
static_assert(sizeof(StageRecordHeader) == 32);

constexpr u32 MaxPacketStages = 6;
constexpr u32 ChunkBytes = AmdGpu::RegDirty::ChunkRegs * sizeof(u32);
constexpr u32 ComputeProgramBytes = sizeof(AmdGpu::ComputeProgram);
// The rasterizer's indirect record: argument address, count address, stride, maximum count.
constexpr u32 IndirectDrawBytes = 24;
static_assert(ComputeProgramBytes == 320);

// What stage A puts into one stage record.
struct PacketStage {
    const Shader::Info* info = nullptr;
    u64 travelling = 0;
    std::span<const u32> user_data;
    std::span<const u32> flat;
    std::span<const RingBinding> bindings;
};

// What stage A puts into a draw, dispatch or special-pass packet.
struct PacketSource {
    PacketKind kind = PacketKind::Draw;
    u64 pipeline = 0;
    u64 prepared = 0;
    u32 index_offset = 0;
    bool is_indexed = false;
    bool clear_state = false;
    const AmdGpu::Regs* regs = nullptr;
    std::array<u32, 8> color_extents{};
    u32 depth_extent = 0;
    u64 ring_position = 0;
    std::span<const u16> chunks; // ascending
    std::span<const PacketStage> stages;
    const AmdGpu::ComputeProgram* program = nullptr;
    const void* indirect = nullptr; // IndirectDrawBytes
    bool verify = false;
};

// Moves the indices of the dirty chunks into out, ascending, and answers how many; clears the
// dirty bits and the clear-state flag, which goes to clear_state.
u32 TakeDirtyChunks(AmdGpu::RegDirty& dirty, std::array<u16, AmdGpu::RegDirty::NumChunks>& out,
                    bool& clear_state);

u32 DrawPacketSize(const PacketSource& source);
// Writes the payload of DrawPacketSize bytes.
void WriteDrawPacket(u8* payload, const PacketSource& source);
// Callback packets: data rounded up to 8 bytes plus the header.
u32 CallbackPacketSize(u32 data_size);
void WriteCallbackPacket(u8* payload, u64 function, const void* data, u32 data_size);

struct PacketStageView {
    const Shader::Info* info = nullptr;
    u64 travelling = 0;
    const RingBinding* bindings = nullptr;
    u32 num_bindings = 0;
    const u32* user_data = nullptr;
    u32 user_data_words = 0;
    const u32* flat = nullptr;
    u32 flat_words = 0;
};

struct DrawPacketView {
    const DrawPacketHeader* header = nullptr;
    const u16* chunk_indices = nullptr;
    const u8* chunks = nullptr;
    std::array<PacketStageView, MaxPacketStages> stages{};
    u32 num_stages = 0;
    const AmdGpu::ComputeProgram* program = nullptr;
    const u8* indirect = nullptr; // IndirectDrawBytes
    const AmdGpu::Regs* full_regs = nullptr; // present when the packet verifies
};

// Reads a draw, dispatch or special-pass payload. More than six stage records, or a layout
// that does not consume exactly `size` bytes, is fatal.
DrawPacketView ReadDrawPacket(const u8* payload, u32 size);
// Brings regs to the state the packet was built from: defaults first after CLEAR_STATE, then
// the changed chunks.
void ApplyRegisterChunks(const DrawPacketView& view, AmdGpu::Regs& regs);
// Compares regs with the packet's register file, printing one line per differing chunk while
// the process has printed fewer than 32; answers how many chunks differ.
u32 VerifyRegisterCopy(const DrawPacketView& view, const AmdGpu::Regs& regs);
// Recomputes each verified stage's resource table from its user data and prints a line for a
// table that changed since stage A read it (32 lines per process); answers how many changed.
u32 VerifyResourceTables(const DrawPacketView& view);

// VELMORA_PIPE_VERIFY, read once: every n-th packet carries the whole register file; 0 never.
u32 PipeVerifyInterval();
u32 PipeVerifyInterval(const char* value);
// VELMORA_PIPE_SPIN_US, read once: how long stage B spins before it sleeps.
u32 PipeSpinMicroseconds();
u32 PipeSpinMicroseconds(const char* value, u32 hardware_threads);

// A single-producer single-consumer ring of packets between the command processor's thread
// (stage A) and the draw-recording thread (stage B), which hands each packet to the callback.
class alignas(64) DrawPipe {
public:
    using Callback = void (*)(void* user, const u8* payload, u32 size);
    // Runs on stage B after a packet that left nothing else to read.
    using IdleCallback = void (*)(void* user);

    static constexpr u64 RingSize = u64{16} << 20;
    static constexpr u32 MaxSlot = 4u << 20;

    DrawPipe(Callback callback, void* user, IdleCallback idle = nullptr);
    ~DrawPipe();

    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    // Stage A: reserves a slot and returns its payload area; spins while the ring is full.
    // A slot above 4 MiB is fatal.
    u8* Begin(u32 payload_size);
    // Stage A: publishes the slot that Begin returned, with the payload's size.
    void Commit(u32 payload_size);

    // Stage A: waits until stage B has consumed every packet; counts a drain that had to wait
    // under its reason and answers the cycles waited.
    u64 Drain(u32 reason);

    // Bytes reserved (stage A) and consumed (stage B); both only grow.
    u64 WritePosition() const {
        return write_pos;
    }
    u64 ReadPosition() const {
        return read_pos.load(std::memory_order_acquire);
    }
    u64 Packets() const {
        return packets;
    }
    u32 ThreadId() const {
        return thread_id.load(std::memory_order_acquire);
    }
    // CPU time stage B's thread has used so far.
    u64 ThreadCpuNanoseconds();

    // Stage A: books waited cycles to a calling site when the statistics are on.
    void NoteDrainSite(const char* caller, u32 line, u64 cycles);
    // Stage A: prints the statistics block when they are on, at most once per 5 seconds.
    void PrintStats();

    static thread_local bool on_stage_b;

private:
    void Run(std::stop_token stop);

    std::array<u64, NumDrainReasons> drains_by_reason{};
    std::array<u64, NumDrainReasons> drain_cycles_by_reason{};
    u64 packets = 0;
    u64 drains = 0;
    u64 drain_cycles = 0;
    std::atomic<u64> busy_cycles{0};
    Callback callback;
    IdleCallback idle;
    void* user;
    std::unique_ptr<u8[]> ring;
    u64 write_pos = 0;
    u32 slot_size = 0;
    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> read_pos{0};
    alignas(64) std::atomic<u32> wake{0};
    std::atomic<u8> waiting{0};
    std::atomic<u32> thread_id{0};
    // The statistics window of PrintStats.
    struct Window {
        bool started = false;
        std::chrono::steady_clock::time_point start{};
        u64 start_cycles = 0;
        u64 packets = 0;
        u64 drains = 0;
        u64 drain_cycles = 0;
        u64 busy_cycles = 0;
    } window;
    std::jthread thread;
};

// Guest ranges that packets in the pipe will write, kept by stage A.
class PendingWrites {
public:
    // Notes [address, address + size) as written by the packet at position.
    void Note(u64 address, u64 size, u64 position);
    // Whether a write that stage B has not yet passed overlaps the range. A packet at
    // read_position is not yet passed: stage B may be recording it.
    bool Overlaps(u64 address, u64 size, u64 read_position);
    // The packet built at from moved to to (its slot opened the next lap).
    void Restamp(u64 from, u64 to);

    const std::vector<PendingWrite>& Entries() const {
        return pending_writes;
    }

private:
    std::vector<PendingWrite> pending_writes;
    u64 pending_min = ~u64{0};
    u64 pending_max = 0;
    u32 pending_checks = 0;
};

// Reserves a packet's slot. Writes noted for the packet carry the position it was built at;
// when its slot opens the next lap they move there with it.
u8* BeginPacket(DrawPipe& pipe, PendingWrites& pending, u32 payload_size);

} // namespace Vulkan
