/*
 * Keeps objects in chunks of raw memory addressed by index. Reserve adds chunks and puts their
 * indices on free_list; insert takes one from there, constructs the object and sets its bit in
 * stored_bitset, and erase undoes this. Slot turns an index into an address by arithmetic alone.
 * An erased index can be handed out again, so an old SlotId may then name a different object.
 */
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Common {

struct SlotId {
    // A default SlotId holds this value and converts to false; index 0 is a real slot.
    static constexpr u32 INVALID_INDEX = 0xFFFFFFFF;

    constexpr auto operator<=>(const SlotId&) const noexcept = default;
    constexpr explicit operator bool() const noexcept {
        return index != INVALID_INDEX;
    }

    u32 index = INVALID_INDEX;
};

// Hands out stable 32-bit indices; freed indices are reused last in, first out. Storage grows by
// chunks that double the capacity and never move a live element, so a reference stays valid
// while another thread grows the table (reading a live slot never touches what growth writes).
template <class T>
class SlotVector {
public:
    SlotVector() = default;
    explicit SlotVector(std::size_t initial_capacity) {
        Reserve(initial_capacity);
    }
    ~SlotVector() noexcept {
        for (std::size_t i = 0; i < capacity; ++i) {
            // Slots without their bit are raw memory with no object to destroy.
            if (IsStored(i)) {
                std::destroy_at(Slot(i));
            }
        }
        for (std::size_t chunk = 0; chunk < num_chunks; ++chunk) {
            Free(chunks[chunk]);
        }
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    // Nothing is checked: id must name a stored slot.
    [[nodiscard]] T& operator[](SlotId id) noexcept {
        return *Slot(id.index);
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        return *Slot(id.index);
    }

    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        if (free_list.empty()) {
            // The first insert makes one slot; later growth doubles the capacity.
            Reserve(capacity == 0 ? 1 : capacity * 2);
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        std::construct_at(Slot(index), std::forward<Args>(args)...);
        // Set after construction, so a throwing constructor never leaves a bit set for a missing
        // object.
        stored_bitset[index / 64] |= u64{1} << (index % 64);
        return SlotId{index};
    }

    void erase(SlotId id) noexcept {
        std::destroy_at(Slot(id.index));
        free_list.push_back(id.index);
        stored_bitset[id.index / 64] &= ~(u64{1} << (id.index % 64));
    }

    [[nodiscard]] bool is_stored(SlotId id) const noexcept {
        // The capacity test comes first because IsStored would index past the bitset for an id
        // such as the default one.
        return id.index < capacity && IsStored(id.index);
    }

    [[nodiscard]] std::size_t size() const noexcept {
        // Counts bits over the whole table, so the cost follows the capacity, not the number of
        // objects.
        std::size_t count = 0;
        for (const u64 word : stored_bitset) {
            count += std::popcount(word);
        }
        return count;
    }

    [[nodiscard]] std::size_t Capacity() const noexcept {
        return capacity;
    }

    // Grows to at least new_capacity (a power of two times the first chunk).
    void Reserve(std::size_t new_capacity) {
        if (new_capacity <= capacity) {
            return;
        }
        const std::size_t old_capacity = capacity;
        if (num_chunks == 0) {
            // Slot relies on a power of two: a request for 100 gives 128 slots and a shift of 7.
            first_chunk_shift = static_cast<u32>(std::countr_zero(std::bit_ceil(new_capacity)));
            chunks[0] = Allocate(std::size_t{1} << first_chunk_shift);
            num_chunks = 1;
            capacity = std::size_t{1} << first_chunk_shift;
        }
        while (capacity < new_capacity) {
            // Each new chunk is as large as all earlier ones together.
            chunks[num_chunks++] = Allocate(capacity);
            capacity *= 2;
        }
        stored_bitset.resize((capacity + 63) / 64, 0);
        // Pushed from the highest down, so that insert takes the lowest first: growth from 128 to
        // 256 slots makes 128 the next index.
        for (std::size_t i = capacity; i > old_capacity; --i) {
            free_list.push_back(static_cast<u32>(i - 1));
        }
    }

private:
    // Enough chunks for every 32-bit index whatever the first chunk.
    static constexpr std::size_t MaxChunks = 34;

    static T* Allocate(std::size_t count) {
        // Constructs nothing; Free must pass the same alignment back.
        return static_cast<T*>(::operator new(sizeof(T) * count, std::align_val_t{alignof(T)}));
    }
    static void Free(T* p) {
        ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)});
    }
    bool IsStored(std::size_t index) const noexcept {
        return ((stored_bitset[index / 64] >> (index % 64)) & 1) != 0;
    }
    // Chunk 0 holds the first 2^shift slots; chunk k > 0 holds [2^(shift+k-1), 2^(shift+k)).
    T* Slot(std::size_t index) const noexcept {
        if ((index >> first_chunk_shift) == 0) {
            return chunks[0] + index;
        }
        // With a shift of 7, index 300 has 9 bits, so its chunk begins at 256 and it is entry 44
        // of chunk 2.
        const u32 width = static_cast<u32>(std::bit_width(index));
        const std::size_t chunk_begin = std::size_t{1} << (width - 1);
        return chunks[width - first_chunk_shift] + (index - chunk_begin);
    }

    // A fixed array, so growth adds a pointer without moving those in use.
    std::array<T*, MaxChunks> chunks{};
    std::size_t num_chunks = 0;
    u32 first_chunk_shift = 0;
    std::size_t capacity = 0;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
};

} // namespace Common

// Lets SlotId serve as a key in the unordered containers.
template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
