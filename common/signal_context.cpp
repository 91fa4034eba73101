// x86-64 Linux layout of the signal context.
#include "common/signal_context.h"

#include <ucontext.h>

namespace Common {

u64 GetRip(void* context) {
    return static_cast<u64>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}

bool IsWriteError(void* context) {
    // Bit 1 of the page-fault error code is set for writes.
    return (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
}

} // namespace Common
