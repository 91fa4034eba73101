/*
 * Wraps one rasterizer in another object of the same interface, so that a packet walk can be
 * handed the wrapper without knowing it. Each method opens a StopScope on its own stack, forwards
 * its arguments to the wrapped rasterizer and passes back what that returns. The wrapper keeps no
 * state beyond the reference, so the rules on threads and call order are those of the wrapped
 * object. A method added to the interface needs the same two steps here.
 */
#pragma once

#include <utility>

#include "video_core/amdgpu/packet_refusal.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

// The rasterizer as a packet walk reaches it: a walk refuses a packet whose contents fail one of
// its assertions, but what fails inside the rasterizer guards the rasterizer's own state and
// still ends the process.
class StoppingRasterizer final : public RasterizerInterface {
public:
    // Binds to the caller's rasterizer without taking ownership, so that object must outlive this
    // one.
    explicit StoppingRasterizer(RasterizerInterface& inner_) : inner{inner_} {}

    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override {
        // The scope has to be a named local: an unnamed temporary would be destroyed at its
        // semicolon, before the forwarded call runs.
        StopScope stop;
        inner.Draw(indexed, index_offset, prepared);
    }
    void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                      u64 count_address, u16 base_vertex_location,
                      u16 start_instance_location) override {
        StopScope stop;
        inner.DrawIndirect(indexed, base, offset, stride, max_count, count_address,
                           base_vertex_location, start_instance_location);
    }
    void DispatchDirect() override {
        StopScope stop;
        inner.DispatchDirect();
    }
    void DispatchIndirect(u64 base, u32 offset, u32 size) override {
        StopScope stop;
        inner.DispatchIndirect(base, offset, size);
    }
    void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) override {
        StopScope stop;
        inner.FillBuffer(address, bytes, value, is_gds);
    }
    void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override {
        StopScope stop;
        inner.CopyBuffer(destination, source, bytes, destination_is_gds, source_is_gds);
    }
    u32 ReadDataFromGds(u32 byte_offset) override {
        StopScope stop;
        // The result is computed before the locals are destroyed, so the call in a return
        // statement still runs inside the scope.
        return inner.ReadDataFromGds(byte_offset);
    }
    void NotePendingGpuWrite(u64 address, u64 bytes) override {
        StopScope stop;
        inner.NotePendingGpuWrite(address, bytes);
    }
    void ProcessDownloadImages() override {
        StopScope stop;
        inner.ProcessDownloadImages();
    }
    // A callback that the wrapped rasterizer runs at once on the caller runs inside this scope.
    // One that it queues may run after the scope has ended, so the scope can't be counted on to
    // cover it.
    bool RunInOrder(InOrderCallback callback, const void* payload, u32 bytes, u64 mask) override {
        StopScope stop;
        return inner.RunInOrder(callback, payload, bytes, mask);
    }
    // The site values go through untouched, so a drain is attributed to the code that asked for it
    // and not to this wrapper.
    void DrainDrawPipe(u32 site, u32 line, const char* site_name) override {
        StopScope stop;
        inner.DrainDrawPipe(site, line, site_name);
    }
    bool HasDrawPipe() const override {
        StopScope stop;
        return inner.HasDrawPipe();
    }
    u64 PipeWritePosition() const override {
        StopScope stop;
        return inner.PipeWritePosition();
    }
    u64 PipeConsumedPosition() const override {
        StopScope stop;
        return inner.PipeConsumedPosition();
    }
    bool OnRecordingThread() const override {
        StopScope stop;
        return inner.OnRecordingThread();
    }
    void OnSubmit() override {
        StopScope stop;
        inner.OnSubmit();
    }
    void Flush() override {
        StopScope stop;
        inner.Flush();
    }
    void Finish() override {
        StopScope stop;
        inner.Finish();
    }
    void RetireSubmission() override {
        StopScope stop;
        inner.RetireSubmission();
    }
    void WaitHostCopies() override {
        StopScope stop;
        inner.WaitHostCopies();
    }
    void WaitDeferredSignals() override {
        StopScope stop;
        inner.WaitDeferredSignals();
    }
    void SignalAfterHostCopies(Common::UniqueFunction<void> function) override {
        StopScope stop;
        // A named parameter is an lvalue even when taken by value, so the move is needed to hand
        // the callable on instead of copying it.
        inner.SignalAfterHostCopies(std::move(function));
    }
    bool MarkersEnabled() const override {
        StopScope stop;
        return inner.MarkersEnabled();
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        StopScope stop;
        inner.ScopeMarkerBegin(label, from_guest);
    }
    void ScopeMarkerEnd(bool from_guest) override {
        StopScope stop;
        inner.ScopeMarkerEnd(from_guest);
    }
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override {
        StopScope stop;
        inner.ScopedMarkerInsertColor(label, color, from_guest);
    }
    bool HasDrawPreparation() const override {
        StopScope stop;
        return inner.HasDrawPreparation();
    }
    // The span is only a view and isn't copied here, so the words behind it must stay valid during
    // the call.
    std::shared_ptr<Vulkan::PreparedSubmission> BuildPrepared(std::span<const u32> dcb) override {
        StopScope stop;
        return inner.BuildPrepared(dcb);
    }
    void EnqueuePrepared(u64 number, std::shared_ptr<Vulkan::PreparedSubmission> record) override {
        StopScope stop;
        // Moving passes on this parameter's share of the record without another reference count
        // change.
        inner.EnqueuePrepared(number, std::move(record));
    }
    void BeginSubmission(u64 number, const Regs& regs, u64 register_state_hash) override {
        StopScope stop;
        inner.BeginSubmission(number, regs, register_state_hash);
    }
    // Hands back the wrapped rasterizer's own pointer; the wrapper neither owns the draw nor
    // extends its lifetime.
    const Vulkan::PreparedDraw* NextDraw() override {
        StopScope stop;
        return inner.NextDraw();
    }
    void EndSubmission() override {
        StopScope stop;
        inner.EndSubmission();
    }

private:
    // Being a reference, it can't be null or rebound, which also leaves the class without
    // assignment.
    RasterizerInterface& inner;
};

} // namespace AmdGpu
