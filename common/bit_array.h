#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "common/types.h"

namespace Common {

// A fixed set of N bits, bit i in word i / 64 at position i % 64, with queries for runs of set
// bits. A run is [start, end), end exclusive.
template <std::size_t N>
class BitArray {
    static_assert(N % 64 == 0 && N > 0);

public:
    static constexpr std::size_t kWords = N / 64;

    struct Range {
        std::size_t start;
        std::size_t end;

        std::size_t Size() const {
            return end - start;
        }
        bool operator==(const Range&) const = default;
    };

    class Iterator {
    public:
        Iterator(const BitArray* bits_, Range range_) : bits{bits_}, range{range_} {}

        const Range& operator*() const {
            return range;
        }
        Iterator& operator++() {
            range = bits->FirstRangeFrom(range.end);
            return *this;
        }
        bool operator==(const Iterator& other) const {
            return range == other.range;
        }

    private:
        const BitArray* bits;
        Range range;
    };

    bool Test(std::size_t i) const {
        return (words[i / 64] >> (i % 64)) & 1;
    }
    void Set(std::size_t i) {
        words[i / 64] |= u64{1} << (i % 64);
    }
    void Clear(std::size_t i) {
        words[i / 64] &= ~(u64{1} << (i % 64));
    }

    // Bits [start, end); nothing when start >= end.
    void SetRange(std::size_t start, std::size_t end) {
        ForEachWordMask(start, end, [](u64& word, u64 mask) { word |= mask; });
    }
    void ClearRange(std::size_t start, std::size_t end) {
        ForEachWordMask(start, end, [](u64& word, u64 mask) { word &= ~mask; });
    }
    // The bits of [start, end) only; all others clear.
    BitArray Slice(std::size_t start, std::size_t end) const {
        BitArray out;
        ForEachWordIndexMask(start, end,
                             [&](std::size_t w, u64 mask) { out.words[w] = words[w] & mask; });
        return out;
    }
    bool AnyInRange(std::size_t start, std::size_t end) const {
        bool any = false;
        ForEachWordIndexMask(start, end,
                             [&](std::size_t w, u64 mask) { any |= (words[w] & mask) != 0; });
        return any;
    }

    void Fill() {
        words.fill(~u64{0});
    }
    void Reset() {
        words.fill(0);
    }
    bool None() const {
        for (const u64 word : words) {
            if (word != 0) {
                return false;
            }
        }
        return true;
    }
    bool Any() const {
        return !None();
    }
    std::size_t Count() const {
        std::size_t count = 0;
        for (const u64 word : words) {
            count += static_cast<std::size_t>(std::popcount(word));
        }
        return count;
    }

    BitArray operator~() const {
        BitArray out;
        for (std::size_t w = 0; w < kWords; ++w) {
            out.words[w] = ~words[w];
        }
        return out;
    }
    BitArray operator&(const BitArray& other) const {
        BitArray out;
        for (std::size_t w = 0; w < kWords; ++w) {
            out.words[w] = words[w] & other.words[w];
        }
        return out;
    }
    BitArray operator|(const BitArray& other) const {
        BitArray out;
        for (std::size_t w = 0; w < kWords; ++w) {
            out.words[w] = words[w] | other.words[w];
        }
        return out;
    }
    BitArray operator^(const BitArray& other) const {
        BitArray out;
        for (std::size_t w = 0; w < kWords; ++w) {
            out.words[w] = words[w] ^ other.words[w];
        }
        return out;
    }
    BitArray& operator|=(const BitArray& other) {
        return *this = *this | other;
    }
    BitArray& operator&=(const BitArray& other) {
        return *this = *this & other;
    }
    bool operator==(const BitArray&) const = default;

    // The first run; {N, N} when no bit is set.
    Range FirstRange() const {
        return FirstRangeFrom(0);
    }

    // The first run with a set bit at or after start, cut to begin at start when start lies
    // inside it; {N, N} when there is none.
    Range FirstRangeFrom(std::size_t start) const {
        const std::size_t first = FindFrom(start, false);
        if (first >= N) {
            return {N, N};
        }
        return {first, FindFrom(first, true)};
    }

    // The last run; {0, 0} when no bit is set.
    Range LastRange() const {
        std::size_t w = kWords;
        while (w > 0 && words[w - 1] == 0) {
            --w;
        }
        if (w == 0) {
            return {0, 0};
        }
        --w;
        const std::size_t end = w * 64 + 64 - static_cast<std::size_t>(std::countl_zero(words[w]));
        // The last clear bit below end: look in the complement with the bits from end up removed.
        const std::size_t top = end % 64;
        u64 clear = ~words[w] & (top == 0 ? ~u64{0} : (u64{1} << top) - 1);
        while (clear == 0 && w > 0) {
            --w;
            clear = ~words[w];
        }
        if (clear == 0) {
            return {0, end};
        }
        return {w * 64 + 64 - static_cast<std::size_t>(std::countl_zero(clear)), end};
    }

    Iterator begin() const {
        return Iterator{this, FirstRange()};
    }
    Iterator end() const {
        return Iterator{this, Range{N, N}};
    }

    std::array<u64, kWords> words{};

private:
    // The first bit at or after start whose value differs from `ones` (set bits are searched
    // with ones false); N when there is none.
    std::size_t FindFrom(std::size_t start, bool ones) const {
        if (start >= N) {
            return N;
        }
        std::size_t w = start / 64;
        u64 word = (ones ? ~words[w] : words[w]) & (~u64{0} << (start % 64));
        while (word == 0) {
            if (++w == kWords) {
                return N;
            }
            word = ones ? ~words[w] : words[w];
        }
        return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
    }

    template <typename F>
    void ForEachWordIndexMask(std::size_t start, std::size_t end, F&& f) const {
        if (end > N) {
            end = N;
        }
        while (start < end) {
            const std::size_t w = start / 64;
            const std::size_t bit = start % 64;
            const std::size_t count = std::min<std::size_t>(64 - bit, end - start);
            const u64 mask = (count == 64 ? ~u64{0} : ((u64{1} << count) - 1)) << bit;
            f(w, mask);
            start += count;
        }
    }
    template <typename F>
    void ForEachWordMask(std::size_t start, std::size_t end, F&& f) {
        ForEachWordIndexMask(start, end, [&](std::size_t w, u64 mask) { f(words[w], mask); });
    }
};

} // namespace Common
