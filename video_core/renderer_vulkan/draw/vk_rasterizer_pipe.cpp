/*
 * Carries draws and dispatches through a pipe in two halves. PostDraw, on the posting side, picks
 * the packet kind, copies small constant buffers into the constant ring, takes the dirty register
 * chunks and commits one packet holding all of it. RunDrawPacket, on the recording side, lays
 * those chunks over its own register copy, publishes the per-stage snapshots and ring bindings,
 * and has RecordPacket call the matching record method. The halves share the ring, whose space is
 * retired after recording, and the list of pending GPU writes, which keeps stale memory from being
 * copied as constants.
 */
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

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
#include <sched.h>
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
#include "video_core/renderer_vulkan/draw/vk_resource_binding.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

namespace Vulkan {

// RunDrawPacket points this at the recording side's register copy and leaves it set. A null value
// therefore marks a thread that has not recorded a draw packet, and the extent getters choose
// between live and packet values by it.
thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
// Set just around the two dispatch record calls and nulled straight after, because it points at
// data belonging to the packet being run.
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

// RecordPacket copies sizeof(IndirectDraw) bytes out of the packet, so the struct and the space
// the packet format gives it must stay the same size.
static_assert(sizeof(Rasterizer::IndirectDraw) == IndirectDrawBytes);

namespace {

// runtime_disabled_optimizations bit: small constant buffers bound from the buffer cache.
constexpr u64 kNoConstantRing = u64{1} << 36;
// Constant buffers up to this size are copied when the packet is built.
constexpr u64 MaxRingCopy = 16384;

// The stage infos a packet carries, in stage order.
u32 PacketInfos(const Pipeline* pipeline, std::array<const Shader::Info*, MaxPacketStages>& out) {
    // The result is dense: absent stages leave no gap. A pipeline with stages 0 and 4 yields
    // entries 0 and 1, so a position in the packet is not a stage number.
    u32 count = 0;
    if (pipeline == nullptr) {
        return 0;
    }
    const auto& stages = pipeline->GetStages();
    if (pipeline->IsCompute()) {
        const Shader::Info* info = stages[static_cast<u32>(Shader::SwStage::Compute)];
        if (info != nullptr) {
            out[count++] = info;
        }
        return count;
    }
    for (u32 i = 0; i < static_cast<u32>(Shader::SwStage::Compute); ++i) {
        if (stages[i] != nullptr) {
            out[count++] = stages[i];
        }
    }
    return count;
}

// The V# of buffer resource index of the stage, as binding will resolve it: the prepared
// stage's when the draw was prepared.
AmdGpu::Buffer GuestBufferOf(const Shader::Info& info, const PreparedStage* stage, u32 index) {
    // Writes and constant copies both resolve the V# here, so the overlap test compares ranges
    // that come from the same source.
    return stage != nullptr ? stage->buffers[index]
                            : AmdGpu::Buffer::FromWords(info.buffers[index].GetSharp(info));
}

} // namespace

// Records as pending each guest buffer range this stage writes. The GPU work is recorded later,
// when the packet runs, so until then the buffer cache alone cannot tell that the memory is about
// to change.
void Rasterizer::NoteStageWrites(const Shader::Info& info, const PreparedDraw* prepared) {
    const PreparedStage* stage = FindPreparedStage(prepared, info);
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.buffer_kind != Shader::BufferType::Guest || resource.is_written == 0) {
            continue;
        }
        const AmdGpu::Buffer vsharp = GuestBufferOf(info, stage, i);
        const u64 address = vsharp.base_address();
        const u64 size = BufferSizeOf(vsharp);
        if (address == 0 || size == 0) {
            continue;
        }
        NotePendingGpuWrite(address, memory->ClampRangeSize(address, size));
    }
}

// Copies the stage's flattened user data and its small read-only buffers into the constant ring,
// and lists where each copy went. A buffer that is skipped gets no entry, and FindRingBinding then
// returns null for it.
void Rasterizer::CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared,
                                     RingBindingList& out) {
    const PreparedStage* stage = FindPreparedStage(prepared, info);
    const auto& limits = instance->GetProperties().limits;
    // The stricter of the two alignments makes one ring offset valid for a uniform and for a
    // storage binding alike.
    const u64 alignment =
        std::max(limits.minUniformBufferOffsetAlignment, limits.minStorageBufferOffsetAlignment);
    // Resources from index 40 on get no ring binding.
    const u32 count = std::min<u32>(static_cast<u32>(info.buffers.size()), 40);
    for (u32 i = 0; i < count; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.buffer_kind == Shader::BufferType::Flatbuf) {
            const std::span<const u32> flat = info.flattened_ud_buf;
            if (flat.empty()) {
                continue;
            }
            // The flat buffer lives in host memory, so it is passed by pointer, with guest address
            // 0 both here and in the entry.
            const auto offset = constant_ring->Copy(flat.data(), 0, flat.size_bytes(), alignment);
            if (offset) {
                out.push_back({i, static_cast<u32>(flat.size_bytes()), *offset, 0});
            }
            continue;
        }
        // A written buffer has to be bound at its real place, as a shader's writes to a ring copy
        // would not reach guest memory.
        if (resource.buffer_kind != Shader::BufferType::Guest || resource.is_written != 0) {
            continue;
        }
        const AmdGpu::Buffer vsharp = GuestBufferOf(info, stage, i);
        const u64 address = vsharp.base_address();
        // Stride times records in 64 bits: a product past 4 GiB is no small buffer.
        u64 size = BufferSizeOf(vsharp);
        // The limit is inclusive: 1024 records of stride 16 make 16384 bytes and are copied, while
        // one record more is not.
        if (address == 0 || size == 0 || size > MaxRingCopy) {
            continue;
        }
        // The two checks complement each other: the first covers GPU writes the buffer cache knows
        // of, the second those still waiting in packets. In both cases guest memory does not hold
        // the value the shader should see.
        size = memory->ClampRangeSize(address, size);
        if (size == 0 || buffer_cache->IsRegionGpuModified(address, size) ||
            PendingWriteOverlaps(address, size)) {
            continue;
        }
        const auto offset = constant_ring->Copy(nullptr, address, size, alignment);
        // An empty result means the ring did not take the data, and the buffer is simply left out
        // of the list.
        if (offset) {
            out.push_back({i, static_cast<u32>(size), *offset, address});
        }
    }
}

void Rasterizer::CollectPacketBindings(std::span<const Shader::Info* const> infos,
                                       const PreparedDraw* prepared,
                                       std::span<RingBindingList, MaxPacketStages> out) {
    // The lists are reused from one packet to the next, so they are emptied before the early
    // return too; otherwise a packet built with the ring disabled would carry the previous
    // packet's bindings.
    for (RingBindingList& list : out) {
        list.clear();
    }
    if (constant_ring == nullptr ||
        (VelmoraRuntime::DisabledOptimizations() & kNoConstantRing) != 0) {
        return;
    }
    // Every range the packet writes is pending before any of its constants is copied.
    for (const Shader::Info* info : infos) {
        // With a single loop, stage 0 could copy a constant range that stage 1 of the same packet
        // writes, because that write would not have been noted yet.
        NoteStageWrites(*info, prepared);
    }
    for (u32 d = 0; d < infos.size(); ++d) {
        CollectRingBindings(*infos[d], prepared, out[d]);
    }
}

void Rasterizer::NotePendingGpuWrite(u64 address, u64 bytes) {
    if (draw_pipe == nullptr || bytes == 0) {
        return;
    }
    // The write position ties the range to the packet now being built. PendingWriteOverlaps passes
    // the read position, against which the entry's age can be judged.
    pending_writes.Note(address, bytes, draw_pipe->WritePosition());
}

bool Rasterizer::PendingWriteOverlaps(u64 address, u64 size) {
    return draw_pipe != nullptr && pending_writes.Overlaps(address, size, draw_pipe->ReadPosition());
}

// Builds one packet and commits it. The steps depend on each other: bindings are collected before
// the ring position is read, the size is computed before space is requested, and the commit
// follows the finished write.
void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                          u32 index_offset, const AmdGpu::ComputeProgram* program,
                          const IndirectDraw* indirect) {
    thread_local std::array<RingBindingList, MaxPacketStages> scratch;
    thread_local std::array<u16, AmdGpu::RegDirty::NumChunks> chunks;
    AmdGpu::Corvane& cp = *corvane;
    // Packets carry changed register chunks, which make sense only on top of a full copy. That
    // copy is made once, before the first draw packet, and the chunks it already covers are
    // dropped.
    if (!stage_b_seeded) {
        *stage_b_regs = cp.reg_file;
        cp.dirty_chunks = {};
        stage_b_seeded = true;
    }
    PacketSource source;
    // A compute program is tested first, so a dispatch is never taken for a draw. A null pipeline
    // means a special pass only when there are no indirect arguments either.
    if (program != nullptr) {
        source.kind = indirect != nullptr ? PacketKind::DispatchIndirect : PacketKind::Dispatch;
    } else if (indirect != nullptr) {
        source.kind = PacketKind::DrawIndirect;
    } else {
        source.kind = pipeline == nullptr ? PacketKind::SpecialPass : PacketKind::Draw;
    }
    std::array<const Shader::Info*, MaxPacketStages> infos{};
    const u32 num_infos = PacketInfos(pipeline, infos);
    CollectPacketBindings(std::span{infos.data(), num_infos}, prepared, scratch);
    std::array<PacketStage, MaxPacketStages> stages{};
    for (u32 d = 0; d < num_infos; ++d) {
        const Shader::Info& info = *infos[d];
        // These are views into the live stage info and the scratch lists, not copies, so both must
        // stay unchanged until WriteDrawPacket has run.
        stages[d] = PacketStage{
            .info = &info,
            .travelling = info.pgm_base,
            .user_data = info.user_data,
            .flat = info.flattened_ud_buf,
            .bindings = {scratch[d].data(), scratch[d].size()},
        };
    }
    bool clear_state = false;
    const u32 num_chunks = TakeDirtyChunks(cp.dirty_chunks, chunks, clear_state);
    const u32 interval = PipeVerifyInterval();
    // The pipeline and the prepared draw travel as plain addresses that RecordPacket casts back,
    // so both objects must outlive the recording of this packet.
    source.pipeline = reinterpret_cast<u64>(pipeline);
    source.prepared = reinterpret_cast<u64>(prepared);
    source.index_offset = index_offset;
    source.is_indexed = is_indexed;
    source.clear_state = clear_state;
    source.regs = &cp.reg_file;
    source.color_extents = cp.color_extents;
    source.depth_extent = cp.depth_extent;
    // Read after the copies above, so the position lies past this packet's constants;
    // RunDrawPacket retires the ring up to it once they are no longer needed.
    source.ring_position = constant_ring != nullptr ? constant_ring->WritePosition() : 0;
    source.chunks = std::span{chunks.data(), num_chunks};
    source.stages = std::span{stages.data(), num_infos};
    source.program = program;
    source.indirect = indirect;
    // An interval of 0 turns verification off and avoids the division; an interval of 100 marks
    // packets 0, 100, 200 and so on.
    source.verify = interval != 0 && draw_pipe->Packets() % interval == 0;
    const u32 size = DrawPacketSize(source);
    WriteDrawPacket(BeginPacket(*draw_pipe, pending_writes, size), source);
    draw_pipe->Commit(size);
    PrintPipeStats();
}

// Runs one packet on the recording side. The rasterizer arrives as an untyped pointer to suit the
// pipe's callback signature.
void Rasterizer::RunDrawPacket(void* rasterizer, const u8* payload, u32 size) {
    Rasterizer& self = *static_cast<Rasterizer*>(rasterizer);
    u32 kind;
    // Both packet layouts start with the kind, so it can be read before the layout is known.
    // Copying avoids any assumption about the payload's alignment.
    std::memcpy(&kind, payload, sizeof(kind));
    if (kind == static_cast<u32>(PacketKind::Callback)) {
        CallbackPacketHeader header;
        std::memcpy(&header, payload, sizeof(header));
        // A callback packet gets the bytes behind its header and leaves registers, snapshots and
        // ring untouched. It runs in its turn between the draws posted around it.
        reinterpret_cast<InOrderCallback>(header.function)(self, payload + sizeof(header));
        return;
    }
    const DrawPacketView view = ReadDrawPacket(payload, size);
    // The register copy accumulates: chunks a later draw does not resend must already be in it, so
    // this happens for every draw packet before anything reads the registers.
    ApplyRegisterChunks(view, *self.stage_b_regs);
    for (u32 i = 0; i < view.num_stages; ++i) {
        const PacketStageView& stage = view.stages[i];
        // Views and snapshots borrow pointers from the packet, and are valid only while it is
        // being run.
        self.ring_views[i] = {stage.info, stage.bindings, stage.num_bindings};
        Shader::Info::ud_snapshots[i] = Shader::UdSnapshot{
            .info = stage.info,
            .user_data = {stage.user_data, stage.user_data_words},
            .flattened_ud_buf = stage.flat,
            .pgm_base = stage.travelling,
        };
    }
    Shader::Info::num_ud_snapshots = view.num_stages;
    self.ring_view_count = view.num_stages;
    if (view.full_regs != nullptr) {
        VerifyResourceTables(view);
        VerifyRegisterCopy(view, *self.stage_b_regs);
    }
    // From here on RecordingColorExtent and RecordingDepthExtent return the packet's extents,
    // since the live ones may already belong to a later draw.
    stage_regs = self.stage_b_regs.get();
    self.stage_b_color_extents = view.header->color_extents;
    self.stage_b_depth_extent = view.header->depth_extent;
    self.RecordPacket(view);
    // Zero counts keep later lookups from following pointers into a finished packet.
    Shader::Info::num_ud_snapshots = 0;
    self.ring_view_count = 0;
    if (self.constant_ring != nullptr) {
        // Comes after recording, because until then the bindings still refer to this packet's ring
        // space.
        self.constant_ring->Retire(view.header->ring_position);
    }
}

void Rasterizer::OnPipeIdle(void*) {
    VelmoraCopy::FlushBatch();
}

void Rasterizer::RecordPacket(const DrawPacketView& view) {
    const DrawPacketHeader& header = *view.header;
    const auto* pipeline = reinterpret_cast<const Pipeline*>(header.pipeline);
    // Stays zeroed for kinds without indirect arguments.
    IndirectDraw indirect{};
    if (view.indirect != nullptr) {
        std::memcpy(&indirect, view.indirect, sizeof(indirect));
    }
    switch (static_cast<PacketKind>(header.kind)) {
    // FilterDraw receives no pipeline, so the capture poll and the pending operations are handled
    // here beforehand.
    case PacketKind::SpecialPass:
        FrameCapture::Poll();
        scheduler->PopPendingOperations();
        FilterDraw();
        break;
    case PacketKind::Dispatch:
        stage_cs = view.program;
        DispatchRecord(static_cast<const ComputePipeline*>(pipeline));
        stage_cs = nullptr;
        break;
    case PacketKind::DispatchIndirect:
        stage_cs = view.program;
        DispatchIndirectRecord(static_cast<const ComputePipeline*>(pipeline),
                               indirect.argument_address, indirect.stride);
        stage_cs = nullptr;
        break;
    case PacketKind::DrawIndirect:
        DrawIndirectRecord(static_cast<const GraphicsPipeline*>(pipeline), header.is_indexed != 0,
                           indirect);
        break;
    case PacketKind::Draw:
        DrawRecord(static_cast<const GraphicsPipeline*>(pipeline),
                   reinterpret_cast<const PreparedDraw*>(header.prepared), header.is_indexed != 0,
                   header.index_offset);
        break;
    // RunDrawPacket returns before reaching this method for callbacks; the case just completes the
    // switch.
    case PacketKind::Callback:
        break;
    }
}

// Matches the stage by the address of its info, then the buffer by its index. Null means the
// buffer has no ring copy in the current packet.
const RingBinding* Rasterizer::FindRingBinding(const Shader::Info& info, u32 index) const {
    for (u32 i = 0; i < ring_view_count; ++i) {
        const RingBindingView& view = ring_views[i];
        if (view.info != &info) {
            continue;
        }
        for (u32 b = 0; b < view.count; ++b) {
            if (view.bindings[b].index == index) {
                return &view.bindings[b];
            }
        }
        // The first view with this info settles the search, even when it does not list the buffer.
        return nullptr;
    }
    return nullptr;
}

void Rasterizer::DrainDrawPipe(u32 reason, u32 line, const char* caller) {
    // Only the posting side may wait. The recording side would be waiting for the very packet it
    // is running.
    if (draw_pipe == nullptr || !OnStageA()) {
        return;
    }
    // The drain is an argument, so it completes before the site is noted together with its result.
    draw_pipe->NoteDrainSite(caller, line, draw_pipe->Drain(reason));
}

void Rasterizer::PrintPipeStats() {
    if (draw_pipe != nullptr) {
        draw_pipe->PrintStats();
    }
}

} // namespace Vulkan
