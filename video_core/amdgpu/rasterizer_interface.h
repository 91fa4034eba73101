#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {
struct PreparedDraw;
struct PreparedSubmission;
} // namespace Vulkan

namespace AmdGpu {

struct Regs;

// Why the draw pipe is drained: a PM4 type-3 opcode (0 to 255) or one of the reasons past them.
enum DrainReason : u32 {
    DrainConstRam = 256,
    DrainCommands = 257,
    DrainCompute = 258,
    DrainSubmissionEnd = 259,
    DrainDraw = 260,
    DrainRasterizer = 261,
};
constexpr u32 NumDrainReasons = 262;

// What the command processor asks of the draw path. The renderer's rasterizer implements it and
// attaches itself to the command processor; tests attach a recording fake.
class RasterizerInterface {
public:
    // Runs a packet's memory effect with a copy of the packet's bytes.
    using InOrderCallback = void (*)(RasterizerInterface& rasterizer, const u8* payload);

    virtual ~RasterizerInterface() = default;

    virtual void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                              u64 count_address, u16 base_vertex_location,
                              u16 start_instance_location) = 0;
    // Reads the compute registers of the command processor's current queue.
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(u64 base, u32 offset, u32 size) = 0;

    virtual void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) = 0;
    virtual void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                            bool source_is_gds) = 0;
    virtual u32 ReadDataFromGds(u32 byte_offset) = 0;
    virtual void NotePendingGpuWrite(u64 address, u64 bytes) = 0;
    virtual void ProcessDownloadImages() = 0;

    // Queues the callback behind the draws already posted and answers true, or drains and runs
    // it at once on the caller and answers false.
    virtual bool RunInOrder(InOrderCallback callback, const void* payload, u32 bytes, u64 mask) = 0;
    // On the command-processor thread: returns once every posted packet has been consumed.
    virtual void DrainDrawPipe(u32 site, u32 line, const char* site_name) = 0;
    virtual bool HasDrawPipe() const = 0;
    // Packets posted and packets consumed; both only grow.
    virtual u64 PipeWritePosition() const = 0;
    virtual u64 PipeConsumedPosition() const = 0;
    // True on the draw pipe's recording thread.
    virtual bool OnRecordingThread() const = 0;

    virtual void OnSubmit() = 0;
    virtual void Flush() = 0;
    virtual void Finish() = 0;
    virtual void RetireSubmission() = 0;

    virtual void WaitHostCopies() = 0;
    virtual void WaitDeferredSignals() = 0;
    virtual void SignalAfterHostCopies(Common::UniqueFunction<void> function) = 0;

    // The renderer's copy of the VELMORA_VK_MARKERS switch.
    virtual bool MarkersEnabled() const = 0;
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) = 0;

    // Draw preparation; absent unless HasDrawPreparation.
    virtual bool HasDrawPreparation() const = 0;
    virtual std::shared_ptr<Vulkan::PreparedSubmission> BuildPrepared(std::span<const u32> dcb) = 0;
    virtual void EnqueuePrepared(u64 number,
                                 std::shared_ptr<Vulkan::PreparedSubmission> record) = 0;
    virtual void BeginSubmission(u64 number, const Regs& regs, u64 register_state_hash) = 0;
    virtual const Vulkan::PreparedDraw* NextDraw() = 0;
    virtual void EndSubmission() = 0;
};

} // namespace AmdGpu
