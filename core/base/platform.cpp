/*
 * Keeps a fixed table of interrupt slots and runs host callbacks when a slot is signalled. Each
 * slot has its own lock, so work on one interrupt does not hold up another; ContextOf checks the
 * number and yields the slot that the per-interrupt methods then lock. Signal runs the slot's
 * persistent handlers first and then at most one queued one-time handler.
 */
#include "core/base/platform.h"

#include "common/assert.h"
#include "common/logging/log.h"

namespace Platform {

IrqController::IrqContext& IrqController::ContextOf(InterruptId irq, const char* refusal) {
    // The highest number accepted is 64; 65 fails the assertion before the array is indexed.
    ASSERT_MSG(static_cast<u32>(irq) < NumInterrupts, "{}", refusal);
    return irq_contexts[static_cast<u32>(irq)];
}

void IrqController::Register(InterruptId irq, IrqHandler handler, void* owner) {
    auto& context = ContextOf(irq, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    ASSERT_MSG(!context.owner_handlers.contains(owner), "The handler is already registered!");
    context.owner_handlers.emplace(owner, std::move(handler));
}

void IrqController::Unregister(InterruptId irq, void* owner) {
    auto& context = ContextOf(irq, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    // Erasing an owner that has no handler on this interrupt changes nothing.
    context.owner_handlers.erase(owner);
}

void IrqController::UnregisterOwner(void* owner) {
    for (IrqContext& context : irq_contexts) {
        IrqHandler handler;
        {
            std::scoped_lock lock{context.lock};
            const auto it = context.owner_handlers.find(owner);
            if (it == context.owner_handlers.end()) {
                continue;
            }
            handler = std::move(it->second);
            context.owner_handlers.erase(it);
        }
        // What the handler holds is let go without the interrupt's lock.
        handler = nullptr;
    }
}

bool IrqController::Registered(InterruptId irq, void* owner) {
    auto& context = ContextOf(irq, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    return context.owner_handlers.contains(owner);
}

std::size_t IrqController::HandlerCount(InterruptId irq) {
    auto& context = ContextOf(irq, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    return context.owner_handlers.size();
}

void IrqController::RegisterOnce(InterruptId irq, IrqHandler handler) {
    auto& context = ContextOf(irq, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    context.once_handlers.push(std::move(handler));
}

void IrqController::Signal(InterruptId irq) {
    // A signal from inside a packet walk runs handlers whose failures are their own.
    Common::ScopedAssertionHandler stop{nullptr};
    auto& context = ContextOf(irq, "Unexpected IRQ signaled");
    std::scoped_lock lock{context.lock};
    LOG_TRACE(Core, "IRQ signaled: {}", NameOf(irq));
    // The map is unordered, so handlers must not rely on running in the order they were
    // registered.
    for (auto& [owner, handler] : context.owner_handlers) {
        handler(irq);
    }
    if (!context.once_handlers.empty()) {
        // Taken off the queue before it runs, so it serves one signal only. With three handlers
        // queued, three signals are needed to run them all, oldest first.
        IrqHandler handler = std::move(context.once_handlers.front());
        context.once_handlers.pop();
        handler(irq);
    }
}

} // namespace Platform
