/*
 * Records the byte ranges that buffers had read or written, and answers whether a new range
 * overlaps one, using search trees linked by indices into one vector. InsertRange and FindRange
 * hash the buffer to tree t, whose root stays in slot t + 1; rotations and removals move ranges
 * between slots so that this index holds. The occupied mask tells which roots hold a range, and
 * grown which trees got further nodes, so that Clear can drop trees without walking them.
 */
#include "video_core/renderer_vulkan/scheduler/vk_barrier_tracker.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/assert.h"

namespace Vulkan {

namespace {

// Both ends are inclusive: [0, 15] and [16, 31] do not overlap and stay separate nodes.
bool Overlaps(const AddressRange& node, const AddressRange& range) {
    return node.buffer == range.buffer && node.last >= range.first && node.first <= range.last;
}

// Whether node sorts before range (the walk goes right).
bool Before(const AddressRange& node, const AddressRange& range) {
    return node.buffer < range.buffer || (node.buffer == range.buffer && node.first < range.first);
}

} // namespace

// Node 0 is pushed first so that index 0 can mean no node; the allocations then append slots 1 to
// 64, the roots.
BarrierTracker::BarrierTracker() {
    nodes.push_back(BarrierTreeNode{});
    for (u32 t = 0; t < NumTrees; ++t) {
        AllocateNode();
    }
}

// Key 0x10000 multiplies, with 32-bit wraparound, to 0x6EBF0000 and folds to 0x6EBF6EBF, giving
// tree 31 for reads and 63 for writes. Buffers can share a tree, so Before compares the buffer
// first.
u32 BarrierTracker::TreeOf(u64 buffer, Access access) {
    u32 h = static_cast<u32>(buffer) * 0x16EBFu;
    h ^= h >> 16;
    return (h & 31) + (access == Access::Write ? 32 : 0);
}

void BarrierTracker::SetLeft(u32 node, u32 child) {
    u64& link = nodes[node].link;
    link = (link & ~(IndexMask << 1)) | (u64{child} << 1);
}

void BarrierTracker::SetRight(u32 node, u32 child) {
    u64& link = nodes[node].link;
    link = (link & ~(IndexMask << 22)) | (u64{child} << 22);
}

void BarrierTracker::SetParent(u32 node, u32 parent) {
    u64& link = nodes[node].link;
    link = (link & ~(IndexMask << 43)) | (u64{parent} << 43);
}

void BarrierTracker::SetRed(u32 node, bool red) {
    u64& link = nodes[node].link;
    link = (link & ~u64{1}) | (red ? 1 : 0);
}

// A free slot may still head a discarded subtree; taking it puts its children on the list, one
// level at a time. Appending can move the vector, so no reference into nodes may be held across
// this call.
u32 BarrierTracker::AllocateNode() {
    if (free_list.empty()) {
        ASSERT_MSG(nodes.size() < MaxNodes, "Barrier tracker out of node indices");
        nodes.push_back(BarrierTreeNode{});
        return static_cast<u32>(nodes.size() - 1);
    }
    const u32 node = free_list.back();
    free_list.pop_back();
    const u64 link = nodes[node].link;
    FreeNode(Left(link));
    FreeNode(Right(link));
    nodes[node].link = 0;
    return node;
}

void BarrierTracker::FreeNode(u32 node) {
    if (node != 0) {
        free_list.push_back(node);
    }
}

u32 BarrierTracker::FindNode(const AddressRange& range, u32 root) const {
    // An emptied tree keeps a stale range in its root slot, so the bit is tested before the walk.
    if ((occupied & (u64{1} << (root - 1))) == 0) {
        return 0;
    }
    u32 node = root;
    while (node != 0) {
        const AddressRange& current = nodes[node].range;
        if (Overlaps(current, range)) {
            return node;
        }
        node = Before(current, range) ? Right(nodes[node].link) : Left(nodes[node].link);
    }
    return 0;
}

bool BarrierTracker::FindRange(const AddressRange& range, Access access) const {
    return FindNode(range, TreeOf(range.buffer, access) + 1) != 0;
}

// Returns 0 once the range is stored; on an overlap it returns that node and changes nothing,
// leaving the merge to InsertRange.
u32 BarrierTracker::InsertNode(const AddressRange& range, u32 root) {
    const u64 tree_bit = u64{1} << (root - 1);
    if ((occupied & tree_bit) == 0) {
        occupied |= tree_bit;
        nodes[root].link = 0;
        nodes[root].range = range;
        return 0;
    }
    u32 node = root;
    bool right = false;
    while (true) {
        const AddressRange& current = nodes[node].range;
        if (Overlaps(current, range)) {
            return node;
        }
        right = Before(current, range);
        const u32 child = right ? Right(nodes[node].link) : Left(nodes[node].link);
        if (child == 0) {
            break;
        }
        node = child;
    }
    const u32 parent = node;
    const u32 added = AllocateNode();
    if (right) {
        SetRight(parent, added);
    } else {
        SetLeft(parent, added);
    }
    nodes[added].link = (u64{parent} << 43) | 1;
    nodes[added].range = range;
    // A red root marks a tree that RemoveNode left unbalanced, where the repair's assumptions no
    // longer hold.
    if (parent != root && !Red(nodes[root].link)) {
        RebalancePostInsert(added, root);
    }
    grown |= tree_bit;
    return 0;
}

// Turns x(a, y(b, c)) into y(x(a, b), c) by swapping ranges: slot x stays under its parent and
// slot y becomes its left child. Colours follow the ranges, except that the root slot ends black.
// Subtree b stays under slot y, so its parent link is still right.
void BarrierTracker::RotateLeft(u32 x, u32 root) {
    const u32 y = Right(nodes[x].link);
    const u32 a = Left(nodes[x].link);
    const u32 b = Left(nodes[y].link);
    const u32 c = Right(nodes[y].link);
    std::swap(nodes[x].range, nodes[y].range);
    const bool x_red = Red(nodes[x].link);
    const bool y_red = Red(nodes[y].link);
    SetRed(x, x == root ? false : y_red);
    SetRed(y, x_red);
    SetLeft(y, a);
    SetRight(y, b);
    if (a != 0) {
        SetParent(a, y);
    }
    SetLeft(x, y);
    SetRight(x, c);
    if (c != 0) {
        SetParent(c, x);
    }
}

void BarrierTracker::RotateRight(u32 x, u32 root) {
    const u32 y = Left(nodes[x].link);
    const u32 a = Left(nodes[y].link);
    const u32 b = Right(nodes[y].link);
    const u32 c = Right(nodes[x].link);
    std::swap(nodes[x].range, nodes[y].range);
    const bool x_red = Red(nodes[x].link);
    const bool y_red = Red(nodes[y].link);
    SetRed(x, x == root ? false : y_red);
    SetRed(y, x_red);
    SetLeft(y, b);
    SetRight(y, c);
    if (c != 0) {
        SetParent(c, y);
    }
    SetLeft(x, a);
    if (a != 0) {
        SetParent(a, x);
    }
    SetRight(x, y);
}

// The root must be black on entry: a red parent is then not the root, so a grandparent exists.
void BarrierTracker::RebalancePostInsert(u32 node, u32 root) {
    while (node != root && Red(nodes[Parent(nodes[node].link)].link)) {
        const u32 parent = Parent(nodes[node].link);
        const u32 grand = Parent(nodes[parent].link);
        const bool parent_is_left = Left(nodes[grand].link) == parent;
        const u32 uncle = parent_is_left ? Right(nodes[grand].link) : Left(nodes[grand].link);
        // With a red uncle, recolouring is enough here, but the grandparent turns red and may
        // clash with its own parent, so the walk continues there.
        if (uncle != 0 && Red(nodes[uncle].link)) {
            SetRed(grand, true);
            SetRed(parent, false);
            SetRed(uncle, false);
            node = grand;
            continue;
        }
        // Rotations keep each subtree's top in its slot, so after the inner rotation the node
        // slot holds the parent's old range and is again the outer child of the parent slot.
        if (parent_is_left) {
            if (Right(nodes[parent].link) == node) {
                RotateLeft(parent, root);
                node = Left(nodes[parent].link);
            }
            SetRed(parent, false);
            SetRed(grand, true);
            RotateRight(grand, root);
        } else {
            if (Left(nodes[parent].link) == node) {
                RotateRight(parent, root);
                node = Right(nodes[parent].link);
            }
            SetRed(parent, false);
            SetRed(grand, true);
            RotateLeft(grand, root);
        }
        break;
    }
    SetRed(root, false);
}

void BarrierTracker::RemoveNode(u32 node, u32 root) {
    // The successor's range moves into this slot and the successor's slot, which has no left
    // child, is removed instead. An index held by the caller may name another range afterwards.
    if (Left(nodes[node].link) != 0 && Right(nodes[node].link) != 0) {
        u32 successor = Right(nodes[node].link);
        while (Left(nodes[successor].link) != 0) {
            successor = Left(nodes[successor].link);
        }
        nodes[node].range = nodes[successor].range;
        node = successor;
    }
    // Losing a black node is not repaired; the red root makes InsertNode skip rebalancing until
    // the tree is emptied or cleared.
    if (node != root && !Red(nodes[node].link)) {
        SetRed(root, true);
    }
    const u32 left = Left(nodes[node].link);
    const u32 right = Right(nodes[node].link);
    // The single child is pulled up into this slot, so the parent's link stays valid and a root
    // slot is not given away.
    if (left != 0 || right != 0) {
        const u32 child = left != 0 ? left : right;
        const u64 child_link = nodes[child].link;
        SetLeft(node, Left(child_link));
        SetRight(node, Right(child_link));
        nodes[node].range = nodes[child].range;
        if (node != root) {
            SetRed(node, Red(child_link));
        }
        if (Left(child_link) != 0) {
            SetParent(Left(child_link), node);
        }
        if (Right(child_link) != 0) {
            SetParent(Right(child_link), node);
        }
        // Without this, AllocateNode would later free the grandchildren that now hang under node.
        nodes[child].link = 0;
        FreeNode(child);
        return;
    }
    if (node == root) {
        const u64 tree_bit = u64{1} << (root - 1);
        occupied &= ~tree_bit;
        grown &= ~tree_bit;
        return;
    }
    const u32 parent = Parent(nodes[node].link);
    if (Left(nodes[parent].link) == node) {
        SetLeft(parent, 0);
    } else {
        SetRight(parent, 0);
    }
    nodes[node].link = 0;
    FreeNode(node);
}

void BarrierTracker::InsertRange(const AddressRange& range, Access access) {
    const u32 root = TreeOf(range.buffer, access) + 1;
    const u32 hit = InsertNode(range, root);
    if (hit == 0) {
        return;
    }
    AddressRange& existing = nodes[hit].range;
    if (range.first >= existing.first && range.last <= existing.last) {
        return;
    }
    // The hit may be one of several overlaps, so the parts sticking out on either side are
    // searched too. Neither - 1 nor + 1 can wrap, as the range reaches past that end.
    u32 other = 0;
    if (range.first < existing.first) {
        other = FindNode({range.buffer, range.first, existing.first - 1}, root);
    }
    if (other == 0 && range.last > existing.last) {
        other = FindNode({range.buffer, existing.last + 1, range.last}, root);
    }
    // With no second overlap the node grows in place: [16, 31] plus [8, 23] becomes [8, 31].
    if (other == 0) {
        existing.first = std::min(existing.first, range.first);
        existing.last = std::max(existing.last, range.last);
        return;
    }
    AddressRange merged = range;
    // Searches afresh after each removal, since RemoveNode can move ranges between slots. With [0,
    // 15] and [32, 47] stored, adding [8, 39] removes both and leaves [0, 47].
    for (u32 found = hit; found != 0; found = FindNode(range, root)) {
        merged.first = std::min(merged.first, nodes[found].range.first);
        merged.last = std::max(merged.last, nodes[found].range.last);
        RemoveNode(found, root);
    }
    InsertNode(merged, root);
}

// Frees just the children of grown roots and leaves deeper nodes to AllocateNode, so it takes at
// most 64 steps whatever the tree sizes. A lone root needs no work, as InsertNode resets its link
// on reuse.
void BarrierTracker::Clear() {
    occupied = 0;
    for (u64 mask = grown; mask != 0; mask &= mask - 1) {
        const u32 root = static_cast<u32>(std::countr_zero(mask)) + 1;
        const u64 link = nodes[root].link;
        if (link != 0) {
            FreeNode(Left(link));
            FreeNode(Right(link));
            nodes[root].link = 0;
        }
    }
    grown = 0;
}

} // namespace Vulkan
