#pragma once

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
    static constexpr u32 INVALID_INDEX = 0xFFFFFFFF;

    constexpr auto operator<=>(const SlotId&) const noexcept = default;
    constexpr explicit operator bool() const noexcept {
        return index != INVALID_INDEX;
    }

    u32 index = INVALID_INDEX;
};

// Hands out stable 32-bit indices; freed indices are reused last in, first out.
template <class T>
class SlotVector {
public:
    SlotVector() = default;
    explicit SlotVector(std::size_t initial_capacity) {
        Reserve(initial_capacity);
    }
    ~SlotVector() noexcept {
        for (std::size_t i = 0; i < capacity; ++i) {
            if (IsStored(i)) {
                std::destroy_at(Slot(i));
            }
        }
        Free(values);
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    [[nodiscard]] T& operator[](SlotId id) noexcept {
        return *Slot(id.index);
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        return *Slot(id.index);
    }

    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        if (free_list.empty()) {
            Reserve(capacity == 0 ? 1 : capacity * 2);
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        std::construct_at(Slot(index), std::forward<Args>(args)...);
        stored_bitset[index / 64] |= u64{1} << (index % 64);
        return SlotId{index};
    }

    void erase(SlotId id) noexcept {
        std::destroy_at(Slot(id.index));
        free_list.push_back(id.index);
        stored_bitset[id.index / 64] &= ~(u64{1} << (id.index % 64));
    }

    [[nodiscard]] bool is_stored(SlotId id) const noexcept {
        return id.index < capacity && IsStored(id.index);
    }

    [[nodiscard]] std::size_t size() const noexcept {
        std::size_t count = 0;
        for (const u64 word : stored_bitset) {
            count += std::popcount(word);
        }
        return count;
    }

    [[nodiscard]] std::size_t Capacity() const noexcept {
        return capacity;
    }

    void Reserve(std::size_t new_capacity) {
        T* const new_values = Allocate(new_capacity);
        for (std::size_t i = 0; i < capacity; ++i) {
            if (!IsStored(i)) {
                continue;
            }
            if constexpr (std::is_trivially_copyable_v<T>) {
                std::memcpy(static_cast<void*>(new_values + i), Slot(i), sizeof(T));
            } else {
                std::construct_at(new_values + i, std::move(*Slot(i)));
                std::destroy_at(Slot(i));
            }
        }
        stored_bitset.resize((new_capacity + 63) / 64, 0);
        for (std::size_t i = new_capacity; i > capacity; --i) {
            free_list.push_back(static_cast<u32>(i - 1));
        }
        Free(values);
        values = new_values;
        capacity = new_capacity;
    }

private:
    static T* Allocate(std::size_t count) {
        return static_cast<T*>(::operator new(sizeof(T) * count, std::align_val_t{alignof(T)}));
    }
    static void Free(T* p) {
        if (p) {
            ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)});
        }
    }
    bool IsStored(std::size_t index) const noexcept {
        return ((stored_bitset[index / 64] >> (index % 64)) & 1) != 0;
    }
    T* Slot(std::size_t index) const noexcept {
        return values + index;
    }

    T* values = nullptr;
    std::size_t capacity = 0;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
};

} // namespace Common

template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
