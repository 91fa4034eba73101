/*
 * Records buffer copies, fills and inline writes into the scheduler and places a barrier between
 * two commands only when their byte ranges conflict. BarrierTracker holds the ranges read and
 * written since the last barrier, in search trees picked by buffer and access kind. Each transfer
 * follows one order: end rendering, test its ranges with Pending, call FlushBarriers on a
 * conflict, record the command, then report its ranges through AccessBuffer. FlushBarriers sends
 * the gathered memory and image barriers as one command, empties the tracker and advances epoch,
 * which voids the cache of recent accesses.
 */
#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/assert.h"
#include "gpu/shim/runtime_imports.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/corvane_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

// ---------------------------------------------------------------------------------------------
// BarrierTracker

namespace {

// Both ends are inclusive, so [0, 255] and [256, 511] of one buffer do not overlap and may sit in
// a tree as separate nodes. The buffer is compared too because different buffers can hash to the
// same tree.
bool Overlaps(const AddressRange& node, const AddressRange& range) {
    return node.buffer == range.buffer && node.last >= range.first && node.first <= range.last;
}

// Whether node sorts before range (the walk goes right).
bool Before(const AddressRange& node, const AddressRange& range) {
    return node.buffer < range.buffer || (node.buffer == range.buffer && node.first < range.first);
}

} // namespace

// Node 0 is a placeholder, so that index 0 can mean "no node" in links and results. The nodes
// allocated next are the permanent roots: tree t has its root at index t + 1 for the tracker's
// whole life.
BarrierTracker::BarrierTracker() {
    nodes.push_back(BarrierTreeNode{});
    for (u32 t = 0; t < NumTrees; ++t) {
        AllocateNode();
    }
}

// The hash picks one of 32 trees, and writes use the upper 32. With buffer 1, h is 0x16EBF,
// folding in its upper half gives 0x16EBE, and the low five bits are 30: reads go to tree 30,
// writes to tree 62.
u32 BarrierTracker::TreeOf(u64 buffer, Access access) {
    u32 h = static_cast<u32>(buffer) * 0x16EBFu;
    h ^= h >> 16;
    return (h & 31) + (access == Access::Write ? 32 : 0);
}

// A link packs a whole node's structure into 64 bits: bit 0 is the red flag, the left child starts
// at bit 1, the right child at bit 22 and the parent at bit 43. Each setter masks out its own
// field and leaves the others as they were.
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

// A free list entry may still have children, because Clear hands back whole subtrees by their top
// node. Taking an entry therefore pushes its children onto the list before its link is zeroed;
// otherwise the nodes below it would be lost. The nodes vector can grow here, so references into
// it must not be kept across the call.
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

// Returns one overlapping node, not necessarily the lowest, or 0. One path down is enough, since
// the ranges in a tree never overlap each other. The occupied bit has to be tested first: Clear
// leaves old ranges in the root slots.
u32 BarrierTracker::FindNode(const AddressRange& range, u32 root) const {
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

// Returns 0 once the range is stored, or the index of an overlapping node with the tree unchanged,
// leaving the merge to InsertRange. The first range of a tree goes into its root slot without any
// allocation, so grown stays unset and Clear can pass that tree by.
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
    // A new node starts red with no children, which keeps the number of black nodes equal on every
    // path.
    nodes[added].link = (u64{parent} << 43) | 1;
    nodes[added].range = range;
    // Under a black root that is itself the parent, a red child breaks no rule. A red root is the
    // mark RemoveNode leaves when black counts may no longer match; the tree then works as a plain
    // search tree, without rebalancing, until it is emptied.
    if (parent != root && !Red(nodes[root].link)) {
        RebalancePostInsert(added, root);
    }
    grown |= tree_bit;
    return 0;
}

// Swaps ranges rather than slots, so x stays on top of the subtree: the link from its parent stays
// valid and a root keeps its fixed index. With [0, 9] in x and [10, 19] in its right child y, x
// ends up with [10, 19] and y becomes its left child with [0, 9]. Colours move with the ranges,
// except that a root is made black.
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

// Mirror of RotateLeft: the left child y takes x's old range and becomes the right child. Subtree
// b needs no new parent link, as it stays under y and only changes sides.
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

// Repairs a red node under a red parent. The root is black on entry, so a red parent is never the
// root and a grandparent always exists.
void BarrierTracker::RebalancePostInsert(u32 node, u32 root) {
    while (node != root && Red(nodes[Parent(nodes[node].link)].link)) {
        const u32 parent = Parent(nodes[node].link);
        const u32 grand = Parent(nodes[parent].link);
        const bool parent_is_left = Left(nodes[grand].link) == parent;
        const u32 uncle = parent_is_left ? Right(nodes[grand].link) : Left(nodes[grand].link);
        // With a red uncle, recolouring settles this level, but the grandparent turns red and may
        // now clash with its own parent, so the loop goes on from there.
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
    // Recolouring can reach the root and turn it red. It must be black again here, because
    // InsertNode would take a red root as the sign to stop rebalancing.
    SetRed(root, false);
}

// Takes a range out without rebalancing. With two children, the node receives the range of its
// in-order successor, and the successor's slot, which has no left child, is removed instead.
// Ranges thus move between slots, so node indices found earlier must be looked up again after a
// call.
void BarrierTracker::RemoveNode(u32 node, u32 root) {
    if (Left(nodes[node].link) != 0 && Right(nodes[node].link) != 0) {
        u32 successor = Right(nodes[node].link);
        while (Left(nodes[successor].link) != 0) {
            successor = Left(nodes[successor].link);
        }
        nodes[node].range = nodes[successor].range;
        node = successor;
    }
    // Removing a black node shortens the black count of one path; the red root records this and
    // turns rebalancing off for the tree.
    if (node != root && !Red(nodes[node].link)) {
        SetRed(root, true);
    }
    const u32 left = Left(nodes[node].link);
    const u32 right = Right(nodes[node].link);
    if (left != 0 || right != 0) {
        // The only child is copied up into this slot rather than linked to the parent, because the
        // slot may be the root, whose index is fixed. A root keeps its own colour, so a mark set
        // earlier survives.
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
        // The link is zeroed before the slot is freed: the child's subtrees now belong to node,
        // and AllocateNode would otherwise put them on the free list while in use.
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

// Keeps the ranges of a tree disjoint. With [100, 199] and [250, 399] stored, inserting [150, 299]
// hits the first, then finds the second by searching the uncovered part [200, 299]. Both are
// removed and [100, 399] is inserted in their place.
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
    u32 other = 0;
    if (range.first < existing.first) {
        other = FindNode({range.buffer, range.first, existing.first - 1}, root);
    }
    if (other == 0 && range.last > existing.last) {
        other = FindNode({range.buffer, existing.last + 1, range.last}, root);
    }
    // When no other node is touched, the hit is widened in place. Its position in the tree stays
    // right, as the added bytes reach no neighbour.
    if (other == 0) {
        existing.first = std::min(existing.first, range.first);
        existing.last = std::max(existing.last, range.last);
        return;
    }
    AddressRange merged = range;
    // Searching with the original range is enough, since merged grows only by bytes of removed
    // nodes, which no other node overlapped. Each pass searches from the root again because
    // RemoveNode moves ranges between slots.
    for (u32 found = hit; found != 0; found = FindNode(range, root)) {
        merged.first = std::min(merged.first, nodes[found].range.first);
        merged.last = std::max(merged.last, nodes[found].range.last);
        RemoveNode(found, root);
    }
    InsertNode(merged, root);
}

// Zeroing occupied empties every tree at once. Only trees that grew beyond their root have nodes
// to give back, and just the root's two children are pushed; AllocateNode releases the deeper
// nodes as it reuses them.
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

// ---------------------------------------------------------------------------------------------
// Runtime

namespace {

// A set bit in VelmoraRuntime::DisabledOptimizations() switches the matching shortcut in
// AccessBuffer off.
constexpr u64 AccessCacheOffBit = 1ull << 9;
constexpr u64 ReadPageWideningOffBit = 1ull << 11;
constexpr u64 PageMask = 0xFFF;

// Vulkan counts fills and inline writes as clear commands, the validation layer as copies:
// both stages order them under either reading.
constexpr vk::PipelineStageFlags2 TransferWriteStages =
    vk::PipelineStageFlagBits2::eCopy | vk::PipelineStageFlagBits2::eClear;

// The address of the Buffer object, not its Vulkan handle, identifies it in tracked ranges.
u64 Identity(const VideoCore::Buffer* buffer) {
    return reinterpret_cast<u64>(buffer);
}

// Copies count elements into the current record chunk when recording through chunks; direct
// recording runs at once and uses the caller's array.
template <typename T>
const T* StoreRecordData(Scheduler& scheduler, const T* data, u64 count) {
    if (count == 0) {
        return data;
    }
    const u64 bytes = count * sizeof(T);
    scheduler.ReserveRecordData(bytes + 8);
    void* stored = scheduler.TakeRecordData(bytes);
    if (stored == nullptr) {
        return data;
    }
    std::memcpy(stored, data, bytes);
    return static_cast<const T*>(stored);
}

} // namespace

// The destination half of global_barrier is fixed here to all commands and all memory access. Only
// the source half changes later: AccessBuffer adds to it and FlushBarriers resets it.
Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging{instance_, scheduler_},
      global_barrier{
          .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
          .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
      } {
    blit_helper = std::make_unique<VideoCore::BlitHelper>(instance, scheduler);
}

Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging.TickFrame();
}

// The mask at the end works as a modulo only if RecentAccessSlots is a power of two. Different
// accesses may share a slot, so Track compares every field before it trusts an entry.
u32 Runtime::RecentAccessSlot(u64 buffer, u64 first, u64 last, Access access) {
    u64 h = buffer ^ (last << 13) ^
            (access == Access::Write ? 0x4000000000000000ull : 0x2000000000000000ull) ^
            (first * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<u32>(((h >> 29) ^ h) & (RecentAccessSlots - 1));
}

void Runtime::Track(const AddressRange& range, Access access, bool use_cache) {
    RecentAccess* entry = nullptr;
    if (use_cache) {
        entry = &recent_accesses[RecentAccessSlot(range.buffer, range.first, range.last, access)];
        // A match in the current epoch means this very range is already in the tracker, so the
        // tree walk can be skipped. Entries of older epochs describe ranges that have since been
        // cleared.
        if (entry->epoch == epoch && entry->buffer == range.buffer &&
            entry->first == range.first && entry->last == range.last &&
            entry->access == static_cast<u32>(access)) {
            return;
        }
    }
    tracker.InsertRange(range, access);
    if (entry != nullptr) {
        *entry = RecentAccess{range.buffer, range.first, range.last, epoch,
                              static_cast<u32>(access)};
    }
}

// Reports an access of a command already recorded, so that later commands can be tested against
// it. An access that both reads and writes is tracked in both trees, with its exact range.
void Runtime::AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    if (size == 0) {
        return;
    }
    // Node indices have 21 bits: an early barrier empties the tracker before they run out.
    if (!tracker.HasRoomFor(2)) {
        FlushBarriers();
        if (!tracker.HasRoomFor(2)) {
            tracker.Clear();
            ++epoch;
        }
    }
    const u64 disabled = VelmoraRuntime::DisabledOptimizations();
    const bool use_cache = (disabled & AccessCacheOffBit) == 0;
    AddressRange range{Identity(buffer), offset, offset + size - 1};
    const bool write = static_cast<bool>(access & WriteAccess);
    if (write) {
        Track(range, Access::Write, use_cache);
    } else if ((disabled & ReadPageWideningOffBit) == 0) {
        // Pure reads are widened to whole 4 KiB pages, so that neighbouring reads match the same
        // cache entry: bytes 0x1234 to 0x1243 become 0x1000 to 0x1FFF. The cost is at most an
        // extra barrier when a write later touches the rest of the page.
        range.first &= ~PageMask;
        range.last |= PageMask;
    }
    if (access & ReadAccess) {
        Track(range, Access::Read, use_cache);
    }
    global_barrier.srcStageMask |= stage;
    // Read stages count in the stage mask, but read access bits are dropped: a write after a read
    // needs only execution order, with no memory to make available.
    global_barrier.srcAccessMask |= access & WriteAccess;
}

// A new read conflicts only with earlier writes (any = false); a new write conflicts with earlier
// reads as well (any = true).
bool Runtime::Pending(const AddressRange& range, bool any) const {
    return tracker.FindRange(range, Access::Write) ||
           (any && tracker.FindRange(range, Access::Read));
}

bool Runtime::IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                               bool any) const {
    // An empty range has no last byte, and offset + size - 1 would wrap at offset 0.
    if (size == 0) {
        return false;
    }
    return Pending({Identity(buffer), offset, offset + size - 1}, any);
}

void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> regions) {
    boost::container::small_vector<vk::BufferCopy, 8> copies;
    for (const vk::BufferCopy& region : regions) {
        if (region.size != 0) {
            copies.push_back(region);
        }
    }
    if (copies.empty()) {
        return;
    }
    scheduler.EndRendering();

    const u64 src_id = Identity(src);
    const u64 dst_id = Identity(dst);
    boost::container::small_vector<std::pair<AddressRange, AddressRange>, 4> ranges;
    // Up to four copies are tested and tracked exactly. More are reduced to one bounding range per
    // side, which may cause a barrier for bytes in the gaps but never misses a conflict. The
    // bounds start inverted, so the first copy replaces both ends.
    if (copies.size() <= 4) {
        for (const vk::BufferCopy& copy : copies) {
            ranges.emplace_back(
                AddressRange{src_id, copy.srcOffset, copy.srcOffset + copy.size - 1},
                AddressRange{dst_id, copy.dstOffset, copy.dstOffset + copy.size - 1});
        }
    } else {
        AddressRange src_bounds{src_id, ~u64{0}, 0};
        AddressRange dst_bounds{dst_id, ~u64{0}, 0};
        for (const vk::BufferCopy& copy : copies) {
            src_bounds.first = std::min(src_bounds.first, copy.srcOffset);
            src_bounds.last = std::max(src_bounds.last, copy.srcOffset + copy.size - 1);
            dst_bounds.first = std::min(dst_bounds.first, copy.dstOffset);
            dst_bounds.last = std::max(dst_bounds.last, copy.dstOffset + copy.size - 1);
        }
        ranges.emplace_back(src_bounds, dst_bounds);
    }
    // All ranges are tested before any is tracked; otherwise the copy's own accesses would look
    // like earlier ones.
    const bool conflict = std::any_of(ranges.begin(), ranges.end(), [this](const auto& pair) {
        return Pending(pair.first, false) || Pending(pair.second, true);
    });
    if (conflict) {
        FlushBarriers();
    }

    const u32 count = static_cast<u32>(copies.size());
    const vk::BufferCopy* data = StoreRecordData(scheduler, copies.data(), count);
    scheduler.Record([src_buffer = src->Handle(), dst_buffer = dst->Handle(), data,
                      count](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyBuffer(src_buffer, dst_buffer, count, data);
    });

    for (const auto& [src_range, dst_range] : ranges) {
        AccessBuffer(src, src_range.first, src_range.last - src_range.first + 1,
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, dst_range.first, dst_range.last - dst_range.first + 1,
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    }
}

// Vulkan takes the offset and size of a fill in multiples of 4, so callers must pass them that
// way. The size must be a real byte count, as the tracked range is computed from it.
void Runtime::FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value) {
    if (size == 0) {
        return;
    }
    scheduler.EndRendering();
    if (Pending({Identity(buffer), offset, offset + size - 1}, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, offset, size, value);
    });
    AccessBuffer(buffer, offset, size, TransferWriteStages, vk::AccessFlagBits2::eTransferWrite);
}

void Runtime::InlineData(const VideoCore::Buffer* buffer, u64 offset, u32 value) {
    constexpr u64 Size = sizeof(u32);
    scheduler.EndRendering();
    if (Pending({Identity(buffer), offset, offset + Size - 1}, true)) {
        FlushBarriers();
    }
    // The value travels inside the recorded lambda. updateBuffer copies the data while it is being
    // recorded, so the pointer need only live for that call.
    scheduler.Record([handle = buffer->Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.updateBuffer(handle, offset, Size, &value);
    });
    AccessBuffer(buffer, offset, Size, TransferWriteStages, vk::AccessFlagBits2::eTransferWrite);
}

void Runtime::FlushBarriers() {
    // The hook runs before the pending state is read, so whatever it queues still goes out with
    // this barrier.
    if (barrier_hook != nullptr) {
        barrier_hook(barrier_hook_context);
    }
    const bool has_memory = static_cast<bool>(global_barrier.srcStageMask);
    if (!has_memory && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    const u32 count = static_cast<u32>(image_barriers.size());
    const vk::ImageMemoryBarrier2* images =
        StoreRecordData(scheduler, image_barriers.data(), count);
    // The memory barrier is captured by value because its source masks are reset below, possibly
    // before the lambda runs.
    scheduler.Record([memory = global_barrier, has_memory, images,
                      count](vk::CommandBuffer cmdbuf) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{
            .memoryBarrierCount = has_memory ? 1u : 0u,
            .pMemoryBarriers = &memory,
            .imageMemoryBarrierCount = count,
            .pImageMemoryBarriers = images,
        });
    });
    image_barriers.clear();
    global_barrier.srcStageMask = {};
    global_barrier.srcAccessMask = {};
    // The barrier orders all tracked accesses before every later command, so none of them can
    // conflict any more. The tracker and the epoch must change together.
    tracker.Clear();
    ++epoch;
}

// Queues layout barriers without recording them; they take effect at the next FlushBarriers, which
// must come before the command that relies on the new layout. Returns whether any were queued.
bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout layout,
                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                      std::optional<VideoCore::SubresourceRange> range) {
    if (barrier_hook != nullptr) {
        barrier_hook(barrier_hook_context);
    }
    const size_t before = image_barriers.size();
    image->GetBarriers(image_barriers, layout, access, stage, range);
    return image_barriers.size() != before;
}

// Switches a color image to a backing with the wanted sample count, reusing one that exists or
// creating it from the current backing's create info. Without copy_data the contents are not
// carried over.
void Runtime::SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_data) {
    using BackingImage = VideoCore::Image::BackingImage;
    if (barrier_hook != nullptr) {
        barrier_hook(barrier_hook_context);
    }
    BackingImage* const current = image->current_backing;
    if (current == nullptr || current->samples == num_samples) {
        return;
    }
    const VideoCore::ImageInfo& info = image->info;
    ASSERT_MSG(!info.props.is_depth, "Swapping samples is only valid for color images");

    BackingImage* target = nullptr;
    for (BackingImage& backing : image->backing_images) {
        if (backing.samples == num_samples) {
            target = &backing;
            break;
        }
    }
    if (target == nullptr) {
        vk::ImageCreateInfo image_ci = current->image.create_info;
        image_ci.samples = CorvaneToVK::NumSamples(num_samples, image->sample_support);
        // The current backing is still read after this emplace_back, so backing_images must not
        // move its elements.
        target = &image->backing_images.emplace_back(
            VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()}, num_samples);
        target->image.Create(image_ci);
        SetObjectName(instance.GetDevice(), target->image.image,
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)",
                      info.size.width, info.size.height, info.size.depth,
                      AmdGpu::NameOf(info.tile_mode), vk::to_string(info.pixel_format),
                      info.guest_address, info.guest_size, info.resources.layers,
                      info.resources.levels, num_samples);
    }
    if (copy_data) {
        scheduler.EndRendering();
        ASSERT(info.resources.levels == 1 && info.resources.layers == 1);
        // Transit has to run while the old backing is still current, as it is the source of the
        // copy.
        Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal,
                vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
        constexpr vk::AccessFlags2 AttachmentAccess =
            vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
        // The old layout eUndefined lets the target's former contents be dropped, since the copy
        // writes it anew. FlushBarriers then sends this barrier together with those from Transit,
        // ahead of the draw.
        image_barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .dstAccessMask = AttachmentAccess,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = target->image.image,
            .subresourceRange = {image->aspects, 0, 1, 0, info.resources.layers},
        });
        FlushBarriers();
        // The Vulkan images may hold fewer samples than their backings were asked for.
        blit_helper->CopyBetweenMsImages(info.size.width, info.size.height, target->VkSamples(),
                                         current->image.create_info.format,
                                         current->VkSamples() >= 2, current->image.image,
                                         target->image.image);
        // The recorded state must match the barrier above, so that the next transition of this
        // backing starts from its real layout.
        target->sub_states.clear();
        target->state = {vk::PipelineStageFlagBits2::eColorAttachmentOutput, AttachmentAccess,
                         vk::ImageLayout::eColorAttachmentOptimal};
    }
    image->current_backing = target;
}

} // namespace Vulkan
