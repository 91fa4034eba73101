#pragma once

#include "common/types.h"

namespace Core {

// An access-fault handler: true when it resolved the fault and the instruction may run again.
using AccessFaultHandler = bool (*)(void* context, void* fault_address);

// The ordered set of access-fault handlers that the runtime's fault handler offers faults to.
// Offering is async-signal-safe: it only reads an immutable, atomically published list.
class SignalDispatch {
public:
    static SignalDispatch* Instance();

    // Keeps one handler per priority; a second registration at the same priority is dropped.
    // Safe while another thread offers a fault.
    void RegisterAccessFaultHandler(AccessFaultHandler handler, u32 priority);

    // Calls the handlers in ascending priority until one returns true.
    bool DispatchAccessViolation(void* context, void* fault_address) const;
};

} // namespace Core
