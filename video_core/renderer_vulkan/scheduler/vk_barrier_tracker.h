#pragma once

#include <vector>

#include "common/types.h"

namespace Vulkan {

// Bytes [first, last] of one buffer; buffer is the object's address, used only as a key.
struct AddressRange {
    u64 buffer;
    u64 first;
    u64 last;
};

enum class Access : u32 {
    Read = 1,
    Write = 2,
};

struct BarrierTreeNode {
    // From bit 0: colour (1 red), left, right, parent: 21-bit node indices, 0 for none.
    u64 link;
    AddressRange range;
};

// Buffer ranges read or written since the last barrier: 64 search trees (32 per access kind,
// chosen by a hash of the buffer) over one node pool. Ranges of one buffer never overlap in a
// tree; an insertion merges what it touches. Trees are red-black until a merge removes a black
// node, then plain search trees until the next Clear.
class BarrierTracker {
public:
    static constexpr u32 NumTrees = 64;
    static constexpr u64 MaxNodes = 1ull << 21;

    BarrierTracker();
    ~BarrierTracker() = default;

    void InsertRange(const AddressRange& range, Access access);
    bool FindRange(const AddressRange& range, Access access) const;
    void Clear();

    // Whether count more nodes can be had without passing the 21-bit index limit.
    bool HasRoomFor(u64 count) const {
        return free_list.size() + (MaxNodes - nodes.size()) >= count;
    }
    u64 PoolSize() const {
        return nodes.size();
    }
    static u32 TreeOf(u64 buffer, Access access);

private:
    static constexpr u64 IndexMask = MaxNodes - 1;

    static u32 Left(u64 link) {
        return static_cast<u32>((link >> 1) & IndexMask);
    }
    static u32 Right(u64 link) {
        return static_cast<u32>((link >> 22) & IndexMask);
    }
    static u32 Parent(u64 link) {
        return static_cast<u32>((link >> 43) & IndexMask);
    }
    static bool Red(u64 link) {
        return (link & 1) != 0;
    }
    void SetLeft(u32 node, u32 child);
    void SetRight(u32 node, u32 child);
    void SetParent(u32 node, u32 parent);
    void SetRed(u32 node, bool red);

    u32 FindNode(const AddressRange& range, u32 root) const;
    u32 InsertNode(const AddressRange& range, u32 root);
    void RemoveNode(u32 node, u32 root);
    u32 AllocateNode();
    void FreeNode(u32 node);
    void RebalancePostInsert(u32 node, u32 root);
    void RotateLeft(u32 node, u32 root);
    void RotateRight(u32 node, u32 root);

    u64 occupied = 0;
    u64 grown = 0;
    std::vector<BarrierTreeNode> nodes;
    std::vector<u32> free_list;
};

} // namespace Vulkan
