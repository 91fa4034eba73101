#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/container/static_vector.hpp>
#include <boost/icl/interval_set.hpp>

#include "common/shared_first_mutex.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "core/base/gpu_memory_hooks.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/guest/regs.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/draw/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/draw/vk_bind_helper.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace AmdGpu {
class Corvane;
struct Image;
} // namespace AmdGpu
namespace Shader {
struct Info;
struct ImageResource;
struct PushData;
namespace Backend {
struct Bindings;
}
} // namespace Shader
namespace Core {
class MemoryManager;
}
namespace VideoCore {
class BufferCache;
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class CameraMotion;
class ConstantRing;
class DrawPreparation;
class ComputePipeline;
class GraphicsPipeline;
class Instance;
class ObjectMotion;
class Pipeline;
class PipelineCache;
class Runtime;
class Scheduler;
class SceneTargets;
class TemporalUpscaler;
struct PreparedStage;
struct BindingState;
struct ImageDescCacheEntry;
struct RenderState;
struct RenderTargetState;
struct TextureSet;

// The rasterizer's binding state lives in vk_rasterizer_binding.h.
BindingState* NewBindingState();
struct BindingStateDeleter {
    void operator()(BindingState* state) const;
};
// The render-target state lives in vk_render_targets.h.
RenderTargetState* NewRenderTargetState();
struct RenderTargetStateDeleter {
    void operator()(RenderTargetState* state) const;
};

// The renderer's front end: owns the page manager and the buffer, texture and pipeline caches,
// answers the guest-memory hooks and page faults, and runs what the command processor hands it.
class alignas(64) Rasterizer final : public AmdGpu::RasterizerInterface,
                                      public Core::GpuMemoryHooks,
                                      public VideoCore::PageFaultHandler {
public:
    // Answer a fault on a watched page; true when the access may be retried.
    using WriteFaultHandler = std::function<bool(VAddr address, bool gpu_side)>;
    using ReadHandler = std::function<bool(VAddr address, u64 size, bool gpu_side)>;

    // The memory side only, without a device: mapped ranges and the page manager, faults
    // answered by the handlers of SetFaultHandlers or an attached buffer cache.
    Rasterizer();
    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Corvane* corvane);
    ~Rasterizer() override;

    // Leaves the command processor before it is destroyed; nothing reaches it afterwards.
    void DetachCommandProcessor();

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // VELMORA_DRAW_PIPE: set and not empty, on exactly when it begins with '1'; else on with more
    // than 7 hardware threads.
    static bool DrawPipeWanted();
    static bool DrawPipeWanted(const char* value, u32 hardware_threads);
    // VELMORA_TEXTURE_HELPER beginning with '1'.
    static bool BindHelperWanted();

    VideoCore::PageManager& GetPageManager() {
        return page_manager;
    }
    // Present with a device (or an attached buffer cache); null on the memory side only.
    VideoCore::BufferCache* GetBufferCache() {
        return buffer_cache;
    }
    VideoCore::TextureCache* GetTextureCache() {
        return texture_cache;
    }
    PipelineCache* GetPipelineCache() {
        return pipeline_cache.get();
    }
    SceneTargets* GetSceneTargets() {
        return scene_targets.get();
    }
    ObjectMotion& GetObjectMotion() {
        return *object_motion;
    }
    TemporalUpscaler* GetTemporalUpscaler() {
        return temporal_upscaler.get();
    }
    DrawPreparation* GetDrawPreparation() {
        return draw_preparation.get();
    }

    // Guest memory hooks; any thread.
    void RegisterMemory(VAddr address, u64 size) override;
    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    // Whether [address, address + size) lies wholly in the mapped set; false when empty.
    bool IsMapped(VAddr address, u64 size) override;
    // Each answers whether the range is mapped; outside it nothing changes.
    bool InvalidateMemory(VAddr address, u64 size, bool gpu_side) override;
    bool OnWriteFault(VAddr address, bool gpu_side) override;
    bool ReadMemory(VAddr address, u64 size, bool gpu_side) override;
    // Tells the texture cache, when there is one.
    void NoteBackingWrite(VAddr address, u64 size) override;

    // Thread identity; any thread.
    bool IsGpuSideThread() const override;
    bool IsGpuSideThreadId(u32 tid) const;
    pthread_t GetGpuCommandProcessorThread() const;
    bool OnStageA() const;
    bool UseDrawPipe() const;
    // Threads that count as GPU-side besides the command processor's (tests and benchmarks).
    void SetGpuSideThreads(std::thread::id command_processor, std::thread::id draw_recorder);

    // The memory side's seams: from now on the buffer cache answers faults, reads and write
    // notices, and every submission of scheduler first flushes runtime's barriers and binds
    // pending arena memory. Set before guest code can fault on a page the cache watches; null
    // detaches it. The handlers answer while no buffer cache is set.
    void AttachBufferCache(VideoCore::BufferCache* cache, Runtime& runtime, Scheduler& scheduler);
    void SetFaultHandlers(WriteFaultHandler on_write_fault, ReadHandler read_memory);

    void ScopedMarkerInsert(std::string_view label, bool from_guest);

    // AmdGpu::RasterizerInterface
    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override;
    void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                      u64 count_address, u16 base_vertex_location,
                      u16 start_instance_location) override;
    void DispatchDirect() override;
    void DispatchIndirect(u64 base, u32 offset, u32 size) override;
    void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) override;
    void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override;
    u32 ReadDataFromGds(u32 byte_offset) override;
    void NotePendingGpuWrite(u64 address, u64 bytes) override;
    void ProcessDownloadImages() override;
    bool RunInOrder(InOrderCallback callback, const void* payload, u32 bytes, u64 mask) override;
    void DrainDrawPipe(u32 site, u32 line, const char* site_name) override;
    bool HasDrawPipe() const override;
    u64 PipeWritePosition() const override;
    u64 PipeConsumedPosition() const override;
    bool OnRecordingThread() const override;
    void OnSubmit() override;
    void Flush() override;
    // Flush, answering the scheduler's tick taken before it.
    u64 FlushTick();
    void Finish() override;
    void RetireSubmission() override;
    void WaitHostCopies() override;
    void WaitDeferredSignals() override;
    void SignalAfterHostCopies(Common::UniqueFunction<void> function) override;
    bool MarkersEnabled() const override;
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;
    bool HasDrawPreparation() const override;
    std::shared_ptr<Vulkan::PreparedSubmission> BuildPrepared(std::span<const u32> dcb) override;
    void EnqueuePrepared(u64 number, std::shared_ptr<Vulkan::PreparedSubmission> record) override;
    void BeginSubmission(u64 number, const AmdGpu::Regs& regs, u64 register_state_hash) override;
    const Vulkan::PreparedDraw* NextDraw() override;
    void EndSubmission() override;

    // Set by resource binding after it synchronised the direct-access buffers.
    bool fault_buffer_pending = false;

    // Resource binding of the draw or dispatch being recorded (vk_rasterizer_binding.cpp).
    // False: the dispatch was performed on cached images, or the draw was refused.
    bool BindResources(const Pipeline* pipeline);
    // False: the fetch shader's attributes do not fit, and the draw is dropped.
    bool ResolveVertexBuffers(const GraphicsPipeline& pipeline, const PreparedDraw* prepared);
    void ResolveIndexBuffer(u32 index_offset);
    void EmitVertexBuffers();
    void EmitIndexBuffer();
    bool BindVertexBuffers(const GraphicsPipeline& pipeline, const PreparedDraw* prepared);
    void BindIndexBuffer(u32 index_offset);
    // The index buffer of an indexed indirect draw, whose arguments name the indices; false
    // when there is none to bind.
    bool BindIndirectIndexBuffer();
    void UpdateDynamicState(const GraphicsPipeline& pipeline, bool indexed);
    BindingState& GetBindingState() {
        return *binding;
    }

    // Draw preparation and the texture-bind helper (vk_bind_helper.cpp).
    // Whether a draw with this pipeline may bind textures on the helper.
    bool HelperEligible(const Pipeline* pipeline) const;
    // Whether the stage's textures can be bound from the request memo alone, now.
    bool TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* stage);
    // Whether a sampled binding may use a scene proxy: the scene renders below 1920 x 1080.
    bool ProxiesPossible() const;
    // The "Scene native read" line of the scene debug trace.
    void TraceNativeRead(const Shader::Info& info, const Shader::ImageResource& resource,
                         const VideoCore::Image& image, u32 levels) const;
    // The helper's task: binds the leading bindable stages' textures.
    static void RunTextureTask(void* rasterizer);
    // Waits for the helper's task; the transfer runtime calls it before touching barriers.
    static void JoinBindHelper(void* rasterizer);
    BindHelper& GetBindHelper() {
        return bind_helper;
    }
    const HelperTasks& GetHelperTasks() const {
        return helper_tasks;
    }

    // Render targets and rendering (vk_rasterizer_targets.cpp, vk_pass_diag.cpp). Recording
    // thread only.
    struct BeginSignature;
    // Finds the draw's colour and depth targets and adds them to the bound images.
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    // End of a draw or dispatch: releases the image marks, notes the bound buffers' accesses.
    void ResetBindings(bool compute);
    // The draw's render state, memoised while its targets and the open rendering stay the same.
    RenderState BeginRendering(const GraphicsPipeline* pipeline);
    RenderState BeginRenderingFull(const GraphicsPipeline* pipeline);
    BeginSignature MakeBeginSignature(const GraphicsPipeline* pipeline) const;
    // A fill of a metadata surface: marks its clear (a CMASK's only by the tiles' state).
    void NoteCmaskFill(VAddr address, u32 value);
    // The CMASK entry of a fast-cleared colour target, made from the CMASK's first tiles.
    void NoteColorMeta(const AmdGpu::ColorBuffer& buffer);
    RenderTargetState& GetRenderTargets() {
        return *targets;
    }
    // Pass diagnostics.
    void MarkPass(const GraphicsPipeline& pipeline, const RenderState& state);
    void DiagPassBoundary(bool force);
    void NoteFrameStart();
    // A frame handed to the presenter: the GPU profiler's frame. On the recording side.
    void NoteFlip();
    // The pipeline's squaring pass when the draw may run it; else null.
    vk::Pipeline SquarePass(const GraphicsPipeline& pipeline);
    // The pipelines a draw runs, in order (the squaring pass null when it does not run), each
    // with whether the command buffer needs it bound.
    struct DrawPasses {
        struct Pass {
            vk::Pipeline pipeline;
            bool bind = false;
        };
        std::array<Pass, 2> passes;
    };
    DrawPasses TakeDrawPasses(const GraphicsPipeline& pipeline);
    // Describes the command with its bound images in the checkpoint ring; its marker id, or 0.
    u64 TakeCheckpoint(const char* description, u64 a, u64 b, u64 c, u64 d);
    // Texture-set hits, misses, and misses by other key, generation, image check and other
    // cause; bindings that sampled scene proxies directly. Printed and reset by BeginRendering.
    std::array<u64, 6> texture_set_stats{};
    u64 scene_proxy_samples = 0;

private:
    struct OwnedCaches;

    // Whether a write fault at a mapped address is one the page manager's protection made.
    bool WriteFaultIsOurs(VAddr address) const;
    bool ReadFaultIsOurs(VAddr address) const;

    // A debug label on the current command buffer when the matching marker switch is on.
    void InsertLabel(std::string_view label, const std::array<f32, 4>& color, bool from_guest);

    // Resource binding (vk_rasterizer_binding.cpp).
    // The fork: texture tasks to the helper, buffers here; true when a stage reads memory.
    bool BindWithHelper(const Pipeline* pipeline, Shader::Backend::Bindings& bindings,
                        const Shader::Info*& last_info);
    void ReportHelperStats();
    const AmdGpu::Regs& RecordingRegs() const;
    const AmdGpu::ComputeProgram& RecordingComputeProgram() const;
    // An 864-byte guest buffer bound during a G-buffer pass may hold the scene's camera
    // constants; ring_copy is the draw pipe's copy of it, or null.
    void OfferSceneConstants(VAddr address, u64 size, const u8* ring_copy);
    void BindBuffers(const Shader::Info& info, const PreparedStage* stage,
                     Shader::Backend::Bindings& bindings, Shader::PushData& push,
                     u32& binding_index);
    void BindSamplers(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& binding_index);
    void BindTextures(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& binding_index, bool& barriers,
                      bool on_helper);
    // Re-issues the stage's remembered texture set; when false, set is null (sets do not apply)
    // or the table slot to record into.
    bool BindTexturesFromSet(const Shader::Info& info, const u64* image_hashes, bool& barriers,
                             TextureSet*& set);
    ImageDescCacheEntry& CachedImageDescEntry(const AmdGpu::Image& image,
                                              const Shader::ImageResource& resource, u64 hash);
    bool IsComputeImageCopy(const Pipeline* pipeline);
    bool IsComputeMetaClear(const Pipeline* pipeline);
    bool IsComputeImageClear(const Pipeline* pipeline);
    void UpdateViewportScissorState();
    void UpdateDepthStencilState();
    void UpdatePrimitiveState(bool indexed);
    void UpdateRasterizationState();
    void UpdateColorBlendingState(const GraphicsPipeline& pipeline);

    // Render targets and rendering (private).
    u32 RecordingColorExtent(u32 index) const;
    u32 RecordingDepthExtent() const;
    // Appends a target to the bound images; a full list refuses the draw.
    void AddTarget(Common::SlotId image);
    // Reports the pass to a recording frame capture.
    void DescribePass(const GraphicsPipeline* pipeline, const RenderState& state,
                      vk::ImageLayout depth_layout, bool depth_cleared, bool stencil_cleared,
                      bool reduced, bool color_redirected, bool depth_redirected);

    u64 last_cb0_address = 0;

    const Instance* instance = nullptr;
    Scheduler* scheduler = nullptr;
    Runtime* runtime = nullptr;

    // Before the page manager: its fault handler may run as soon as it exists and uses these.
    std::atomic<std::thread::id> command_processor_thread{};
    std::atomic<std::thread::id> draw_recorder_thread{};
    WriteFaultHandler write_fault_handler;
    ReadHandler read_handler;
    Common::SharedFirstMutex mapped_ranges_mutex;
    boost::icl::interval_set<VAddr> mapped_ranges; // guarded by mapped_ranges_mutex
    AmdGpu::Corvane* corvane = nullptr;

    VideoCore::PageManager page_manager;
    // The buffer and texture caches, built together (each holds the other); the pointers name
    // them or the caches attached to the memory side.
    std::unique_ptr<OwnedCaches> owned_caches;
    VideoCore::BufferCache* buffer_cache = nullptr;
    VideoCore::TextureCache* texture_cache = nullptr;
    Core::MemoryManager* memory = nullptr;
    std::unique_ptr<PipelineCache> pipeline_cache;
    std::unique_ptr<DrawPreparation> draw_preparation; // present with a device
    // The temporal-upscaling objects, present with a device.
    std::unique_ptr<CameraMotion> camera_motion;
    std::unique_ptr<SceneTargets> scene_targets;
    std::unique_ptr<ObjectMotion> object_motion;
    std::unique_ptr<TemporalUpscaler> temporal_upscaler;

    // Render state shared by the recording steps.
    bool scene_redirect = false;
    bool motion_draw = false;
    u64 motion_key = 0;
    bool gbuffer_pass = false;
    std::array<f32, 2> render_offset{};
    std::array<f32, 2> render_scale{1.0f, 1.0f};
    bool host_markers = false;
    bool guest_markers = false;
    bool feedback_loop = false;
    bool barriers_pending = false;
    std::unique_ptr<BindingState, BindingStateDeleter> binding{NewBindingState()};
    std::unique_ptr<RenderTargetState, RenderTargetStateDeleter> targets{NewRenderTargetState()};
    // Declared after the state its tasks use: stopped before that goes.
    HelperTasks helper_tasks;
    BindHelper bind_helper{false};

    // The draw-recording thread's private copy of the guest registers.
    std::unique_ptr<AmdGpu::Regs> stage_b_regs;
    bool stage_b_seeded = false;
    std::array<u32, 8> stage_b_color_extents{};
    u32 stage_b_depth_extent = 0;
    f32 scene_mip_bias = 0.0f;
    bool scene_debug = false;
    std::deque<std::pair<u64, std::shared_ptr<void>>> retired_submissions;

    // Draws and dispatches
public:
    // What a draw's registers make of it: an ordinary draw, or a pass the hardware runs.
    enum class DrawKind : u32 {
        Ordinary,
        FmaskDecompress,
        Resolve,
        EliminateFastClear,
        PrimitiveNone,
        DepthStencilCopy,
    };
    static DrawKind ClassifyDraw(const AmdGpu::Regs& regs);
    // Whether Vulkan takes an indirect multi-draw of this stride: with more than one record, or
    // with a count buffer, a multiple of 4 no smaller than the argument record.
    static bool IndirectStrideUsable(bool indexed, u32 stride, u32 max_count, bool has_count);
    // How the object-motion gate takes a vertex-stage constant buffer of this size.
    enum class MotionConstantUse : u32 { Skip, Force, Hash };
    static MotionConstantUse ClassifyMotionConstants(u32 size);
    // Whether a draw's constants changed since the last frame: the key takes the number of
    // earlier draws of this frame with the same fields as its occurrence. A key the last frame
    // lacks counts as unchanged; an unchanged draw is counted as still.
    static bool MotionConstantsChanged(Motion::History& history, Motion::History::GateKey key,
                                       u64 hash);

    // The argument record of indirect work.
    struct IndirectDraw {
        u64 argument_address;
        u64 count_address; // 0: the count is fixed
        u32 stride;
        u32 max_count;
    };

    // Handles a special draw and answers false, or answers true for an ordinary one.
    bool FilterDraw();
    bool FilterDrawPasses() const;
    void EliminateFastClear();
    void Resolve();
    void DepthStencilCopy();

    // Record one draw or dispatch whose pipeline exists.
    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool indexed,
                    u32 index_offset);
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed,
                            const IndirectDraw& indirect);
    void DispatchRecord(const ComputePipeline* pipeline);
    void DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size);

private:
    // The extents that come with the registers being recorded.
    AmdGpu::CbDbExtent ColorExtent(u32 index) const;
    AmdGpu::CbDbExtent DepthExtent() const;
    // The display-buffer check at the start of a draw.
    void NoteDisplayDraw();
    // The object-motion parameter of a draw of a motion pipeline.
    u32 PrepareMotion(const GraphicsPipeline& pipeline, bool indexed, u32 index_offset,
                      u32 vertex_offset, u32 first_instance);
    // Whether work may be posted: the pipe is in use and the disabling bit is clear.
    bool PipeAllowed(u64 stage_a_bit) const;
    // Vertex offset and first instance of a direct draw.
    std::pair<u32, u32> DrawOffsets(const GraphicsPipeline& pipeline) const;
    // Releases the draw's bindings and kicks the recording thread.
    void FinishRecord(bool compute);

    // The draw being recorded, read by resource binding.
    struct DrawContext {
        const GraphicsPipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool indexed = false;
        bool open = false;
        std::atomic<bool> early_resolved{false};
    };
    const PreparedDraw* current_prepared = nullptr;
    DrawContext last_draw;
    u64 last_display_address = 0;

    // Draw pipe (vk_draw_pipe.cpp)
public:
    using RingBindingList = boost::container::static_vector<RingBinding, 40>;
    struct RingBindingView {
        const Shader::Info* info;
        const RingBinding* bindings; // into the packet being recorded
        u32 count;
    };

    // The register file and compute program the calling thread records with: the packet's on
    // the recording thread, else null (the command processor's apply).
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;

    // Command-processor thread: builds and posts one packet. With a program it is a dispatch,
    // else an indirect draw with an indirect record, a special pass without a pipeline, else a
    // draw.
    void PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                  u32 index_offset, const AmdGpu::ComputeProgram* program,
                  const IndirectDraw* indirect);
    // Copies the stage's small constant buffers into the constant ring.
    void CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared,
                             RingBindingList& out);
    // Both for every stage of a packet: the ranges they write become pending first.
    void CollectPacketBindings(std::span<const Shader::Info* const> infos,
                               const PreparedDraw* prepared,
                               std::span<RingBindingList, MaxPacketStages> out);
    bool PendingWriteOverlaps(u64 address, u64 size);
    // The pipe's callback on the recording thread.
    static void RunDrawPacket(void* rasterizer, const u8* payload, u32 size);
    // Stage B caught up: the host copies it batched go to the copy threads, where the command
    // processor's waits find them.
    static void OnPipeIdle(void* rasterizer);
    void PrintPipeStats();
    // The ring copy of the stage's buffer resource index, while its packet is recorded.
    const RingBinding* FindRingBinding(const Shader::Info& info, u32 index) const;
    const ConstantRing* GetConstantRing() const {
        return constant_ring.get();
    }
    DrawPipe* GetDrawPipe() {
        return draw_pipe.get();
    }

private:
    // Records the packet's draw, dispatch or special pass.
    void RecordPacket(const DrawPacketView& view);
    // Notes the ranges the pipeline's stages write, before any of them is copied.
    void NoteStageWrites(const Shader::Info& info, const PreparedDraw* prepared);
    // The retired submission that packets in the pipe may still use.
    std::shared_ptr<void> CurrentSubmission() const;

    std::array<RingBindingView, MaxPacketStages> ring_views{};
    u32 ring_view_count = 0;
    PendingWrites pending_writes;
    std::unique_ptr<ConstantRing> constant_ring;
    std::unique_ptr<DrawPipe> draw_pipe;
};

} // namespace Vulkan
