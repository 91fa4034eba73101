#pragma once

#include <cerrno>

#include "common/types.h"

// Guest errno numbers for the host errno values the service families meet, mapped by name.
// The guest numbers them as the BSDs do; below 35 only 11 differs from Linux.
inline u32 services_guest_errno(int host) {
    switch (host) {
    case EAGAIN:
        return 35;
    case EDEADLK:
        return 11;
    case ENAMETOOLONG:
        return 63;
    case ENOTEMPTY:
        return 66;
    case ELOOP:
        return 62;
    case ENOSYS:
        return 78;
    case ETIMEDOUT:
        return 60;
    case ECANCELED:
        return 85;
    case EOVERFLOW:
        return 84;
    default:
        return host > 0 && host <= 34 ? static_cast<u32>(host) : 5;
    }
}
