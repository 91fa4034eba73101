#pragma once

#include <limits>

#include "common/assert.h"
#include "common/types.h"
#include "core/base/memory.h"

namespace VideoCore {

// Watchers of one 4 KiB guest page. Zero bytes are a page nobody watches.
struct PageState {
    u16 write_watchers;
    u16 read_watchers;

    // A read watcher wants every access to fault, a write watcher only writes.
    Core::MemoryPermission Permission() const {
        if (read_watchers > 0) {
            return Core::MemoryPermission::None;
        }
        if (write_watchers > 0) {
            return Core::MemoryPermission::Read;
        }
        return Core::MemoryPermission::ReadWrite;
    }

    // Adds delta (+1 or -1) to the selected counter and returns its new value.
    template <s32 delta, bool is_read>
    u16 AddDelta() {
        static_assert(delta == 1 || delta == -1);
        u16& count = is_read ? read_watchers : write_watchers;
        if constexpr (delta == 1) {
            ASSERT_MSG(count != std::numeric_limits<u16>::max(), "Too many watchers");
            return ++count;
        } else {
            ASSERT_MSG(count != 0, "Not enough watchers");
            return --count;
        }
    }
};
static_assert(sizeof(PageState) == 4);

} // namespace VideoCore
