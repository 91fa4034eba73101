#pragma once

#include "common/types.h"

namespace Common {

// Readers of the machine state that a signal handler receives as its third argument.
u64 GetRip(void* context);
// True when the page fault was caused by a write.
bool IsWriteError(void* context);

} // namespace Common
