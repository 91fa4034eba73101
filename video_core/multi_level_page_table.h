#pragma once

#include <array>
#include <vector>

#include "common/object_pool.h"
#include "common/types.h"

namespace VideoCore {

// Two-level table of Traits::Entry per page: a first level of block pointers and second-level
// blocks made on first write and kept until the table goes. Readers that only look never make a
// block.
template <typename Traits>
class MultiLevelPageTable {
    static constexpr u64 SecondLevelBits = Traits::SecondLevelBits;
    static constexpr u64 NumBlocks = u64{1} << Traits::FirstLevelBits;
    static constexpr u64 BlockSize = u64{1} << SecondLevelBits;
    using Entry = typename Traits::Entry;
    using Block = std::array<Entry, BlockSize>;

public:
    static constexpr u64 PageBits = Traits::PageBits;
    static constexpr u64 NumPages = NumBlocks * BlockSize;

    MultiLevelPageTable() : first_level(NumBlocks, nullptr), pool{Traits::BlocksPerChunk} {}

    MultiLevelPageTable(const MultiLevelPageTable&) = delete;
    MultiLevelPageTable& operator=(const MultiLevelPageTable&) = delete;

    // The page's entry, making its block when missing. page < NumPages.
    Entry& operator[](u64 page) {
        Block*& block = first_level[page >> SecondLevelBits];
        if (!block) {
            block = pool.Create();
        }
        return (*block)[page & (BlockSize - 1)];
    }

    // The page's entry, or null when its block does not exist. page < NumPages.
    const Entry* Find(u64 page) const {
        const Block* block = first_level[page >> SecondLevelBits];
        return block ? &(*block)[page & (BlockSize - 1)] : nullptr;
    }
    Entry* Find(u64 page) {
        Block* block = first_level[page >> SecondLevelBits];
        return block ? &(*block)[page & (BlockSize - 1)] : nullptr;
    }

private:
    std::vector<Block*> first_level;
    Common::ObjectPool<Block> pool;
};

} // namespace VideoCore
