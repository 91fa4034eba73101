#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"

namespace Shader::Gcn {

// The guest bytes the fetch-subroutine reads of this thread touch while a log is active: the
// subroutine's code and the vertex-buffer descriptors read through a table.
struct GuestReadLog {
    struct Range {
        u64 address;
        u64 bytes;
    };
    static constexpr std::size_t MaxRanges = 40;
    std::array<Range, MaxRanges> ranges{};
    std::size_t count = 0;
    bool overflow = false; // more ranges than fit: the reads cannot be checked again

    void Note(u64 address, u64 bytes) {
        if (count == MaxRanges) {
            overflow = true;
            return;
        }
        ranges[count++] = {address, bytes};
    }
    std::span<const Range> Ranges() const {
        return {ranges.data(), count};
    }
};

// Makes a log the active one of this thread for the guard's lifetime.
class ScopedGuestReadLog {
public:
    explicit ScopedGuestReadLog(GuestReadLog& log);
    ~ScopedGuestReadLog();
    ScopedGuestReadLog(const ScopedGuestReadLog&) = delete;
    ScopedGuestReadLog& operator=(const ScopedGuestReadLog&) = delete;

private:
    GuestReadLog* previous;
};

} // namespace Shader::Gcn
