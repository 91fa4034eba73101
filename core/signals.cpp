#include "core/signals.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/assert.h"

namespace Core {

namespace {

struct Entry {
    AccessFaultHandler handler;
    u32 priority;
};

struct HandlerList {
    std::vector<Entry> entries;
    // The list this one replaced, kept so retired lists stay owned rather than leaked.
    const HandlerList* retired;
};

// Published lists are never freed: a signal handler may still be walking an old one, and
// registrations happen a handful of times per process.
std::atomic<const HandlerList*> g_handlers{nullptr};
std::mutex g_register_mutex;

} // namespace

SignalDispatch* SignalDispatch::Instance() {
    static SignalDispatch instance;
    return &instance;
}

void SignalDispatch::RegisterAccessFaultHandler(AccessFaultHandler handler, u32 priority) {
    std::scoped_lock lock{g_register_mutex};
    const HandlerList* current = g_handlers.load(std::memory_order_acquire);
    auto* next = new HandlerList{current ? current->entries : std::vector<Entry>{}, current};
    auto& entries = next->entries;
    const auto pos = std::lower_bound(entries.begin(), entries.end(), priority,
                                      [](const Entry& e, u32 p) { return e.priority < p; });
    if (pos != entries.end() && pos->priority == priority) {
        delete next;
        return;
    }
    entries.insert(pos, Entry{handler, priority});
    g_handlers.store(next, std::memory_order_release);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    // A fault taken during a translation is no refusal: nothing may throw out of a signal.
    const Common::ScopedAssertionHandler ends_process{nullptr};
    const HandlerList* list = g_handlers.load(std::memory_order_acquire);
    if (list == nullptr) {
        return false;
    }
    for (const Entry& entry : list->entries) {
        if (entry.handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

} // namespace Core
