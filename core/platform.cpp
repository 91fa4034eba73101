/*
 * Keeps, for each interrupt number, a set of lasting handlers keyed by owner and a line of
 * handlers that run a single time. Registration and signalling take the same per-interrupt lock,
 * so traffic on one interrupt does not block another. Signal calls the handlers directly on the
 * signalling thread.
 */
#include "core/platform.h"

#include "common/assert.h"
#include "common/logging/log.h"

namespace Platform {

std::string_view NameOf(InterruptId id) {
    switch (id) {
// Expands to one case per interrupt in the list, so a new entry there gets its name here without
// an edit; a value outside the list yields an empty view.
#define X(name, value)                                                                         \
    case InterruptId::name:                                                                    \
        return #name;
        PLATFORM_INTERRUPTS(X)
#undef X
    }
    return {};
}

void IrqController::Register(InterruptId irq, IrqHandler handler, void* owner) {
    ASSERT_MSG(static_cast<u32>(irq) < NumInterrupts, "Invalid IRQ number");
    auto& context = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{context.lock};
    ASSERT_MSG(!context.owner_handlers.contains(owner), "The handler is already registered!");
    context.owner_handlers.emplace(owner, std::move(handler));
}

// An owner with no handler here is ignored, since erasing an absent key does nothing.
void IrqController::Unregister(InterruptId irq, void* owner) {
    ASSERT_MSG(static_cast<u32>(irq) < NumInterrupts, "Invalid IRQ number");
    auto& context = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{context.lock};
    context.owner_handlers.erase(owner);
}

void IrqController::RegisterOnce(InterruptId irq, IrqHandler handler) {
    ASSERT_MSG(static_cast<u32>(irq) < NumInterrupts, "Invalid IRQ number");
    auto& context = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{context.lock};
    context.once_handlers.push(std::move(handler));
}

// Handlers run with this interrupt's lock held, so another thread's Register or Unregister waits
// until they have finished.
void IrqController::Signal(InterruptId irq) {
    ASSERT_MSG(static_cast<u32>(irq) < NumInterrupts, "Unexpected IRQ signaled");
    auto& context = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{context.lock};
    LOG_TRACE(Core, "IRQ signaled: {}", NameOf(irq));
    for (auto& [owner, handler] : context.owner_handlers) {
        handler(irq);
    }
    // Each signal uses up at most one single-run handler: with three waiting, three signals are
    // needed to run them.
    if (!context.once_handlers.empty()) {
        IrqHandler handler = std::move(context.once_handlers.front());
        // The handler was moved out first, so removing its slot before the call leaves it usable.
        context.once_handlers.pop();
        handler(irq);
    }
}

} // namespace Platform
