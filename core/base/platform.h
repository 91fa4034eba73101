#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <queue>
#include <string_view>
#include <unordered_map>

#include "common/enum_names.h"
#include "common/types.h"

namespace Platform {

// GPU interrupts. Any value up to 64 may be used, named or not.
#define PLATFORM_INTERRUPTS(X)                                                                 \
    X(Compute0RelMem, 0)                                                                       \
    X(Compute1RelMem, 1)                                                                       \
    X(Compute2RelMem, 2)                                                                       \
    X(Compute3RelMem, 3)                                                                       \
    X(Compute4RelMem, 4)                                                                       \
    X(Compute5RelMem, 5)                                                                       \
    X(Compute6RelMem, 6)                                                                       \
    X(GfxFlip, 8)                                                                              \
    X(GpuIdle, 9)                                                                              \
    X(GfxEop, 64)

enum class InterruptId : u32 {
#define X(name, value) name = value,
    PLATFORM_INTERRUPTS(X)
#undef X
};

// The empty string for an unnamed value.
COMMON_DEFINE_NAME_OF(NameOf, InterruptId, PLATFORM_INTERRUPTS)

using IrqHandler = std::function<void(InterruptId)>;

// Runs host handlers when the GPU signals an interrupt. Handlers run on the signalling thread
// with their interrupt's lock held, so a handler must not register, unregister or signal its
// own interrupt.
class IrqController {
public:
    static constexpr u32 NumInterrupts = 65;

    // One persistent handler per owner and interrupt; the null owner is an owner too.
    void Register(InterruptId irq, IrqHandler handler, void* owner);
    void Unregister(InterruptId irq, void* owner);
    // Every handler of the owner, on every interrupt.
    void UnregisterOwner(void* owner);
    bool Registered(InterruptId irq, void* owner);
    // The persistent handlers of the interrupt.
    std::size_t HandlerCount(InterruptId irq);
    // Queues a handler that runs at one later signal; each signal runs at most one of them.
    void RegisterOnce(InterruptId irq, IrqHandler handler);
    void Signal(InterruptId irq);

private:
    struct IrqContext {
        std::mutex lock;
        std::unordered_map<void*, IrqHandler> owner_handlers; // guarded by lock
        std::queue<IrqHandler> once_handlers;                 // guarded by lock
    };

    IrqContext& ContextOf(InterruptId irq, const char* refusal);

    // Fixed, so that first use of an interrupt from any thread creates nothing.
    std::array<IrqContext, NumInterrupts> irq_contexts;
};

} // namespace Platform
