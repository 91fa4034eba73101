#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace Common {

// A table of a fixed number of entries whose storage is made a chunk at a time, value-initialised,
// when an entry of the chunk is first reached: a large, sparsely used table costs nothing until
// it is used. Entries never move.
template <typename T, std::size_t Size, std::size_t ChunkSize>
class ChunkedTable {
    static_assert(Size % ChunkSize == 0, "the table is a whole number of chunks");

public:
    static constexpr std::size_t size() {
        return Size;
    }

    T& operator[](std::size_t index) {
        std::unique_ptr<T[]>& chunk = chunks[index / ChunkSize];
        if (!chunk) [[unlikely]] {
            chunk = std::make_unique<T[]>(ChunkSize);
        }
        return chunk[index % ChunkSize];
    }

    // Chunks made so far.
    std::size_t ChunksMade() const {
        std::size_t made = 0;
        for (const auto& chunk : chunks) {
            made += chunk != nullptr;
        }
        return made;
    }

private:
    std::array<std::unique_ptr<T[]>, Size / ChunkSize> chunks{};
};

} // namespace Common
