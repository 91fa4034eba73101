/*
 * Checks the run and range operations of a 1024-bit Common::BitArray against slow models that read
 * one bit at a time through Test. Each trial takes an array from a fixed-seed generator, compares
 * iteration, FirstRange, LastRange and FirstRangeFrom with the models, then draws a half-open
 * range [a, b) and checks Slice, AnyInRange, ClearRange and SetRange bit by bit.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/bit_array.h"

namespace {

using Bits = Common::BitArray<1024>;
using Range = Bits::Range;

// Runs found one bit at a time.
std::vector<Range> ModelRuns(const Bits& bits) {
    std::vector<Range> runs;
    for (std::size_t i = 0; i < 1024; ++i) {
        if (!bits.Test(i)) {
            continue;
        }
        // `end` is one past the last set bit, so a bit equal to it extends the run: bits 3, 4 and
        // 7 give {3, 5} and {7, 8}.
        if (!runs.empty() && runs.back().end == i) {
            ++runs.back().end;
        } else {
            runs.push_back({i, i + 1});
        }
    }
    return runs;
}

// A start inside a run cuts the run's front off: with bits 3 to 6 set, start 5 gives {5, 7}. With
// no set bit left the answer is {1024, 1024}.
Range ModelFrom(const Bits& bits, std::size_t start) {
    for (std::size_t i = start; i < 1024; ++i) {
        if (bits.Test(i)) {
            std::size_t end = i;
            while (end < 1024 && bits.Test(end)) {
                ++end;
            }
            return {i, end};
        }
    }
    return {1024, 1024};
}

// Words that are all ones, all zeros, sparse or dense, so runs cross and stop at word edges.
Bits RandomBits(std::mt19937_64& random) {
    Bits bits;
    for (u64& word : bits.words) {
        switch (random() % 6) {
        case 0:
            word = 0;
            break;
        case 1:
            word = ~u64{0};
            break;
        case 2:
            word = random() & random() & random();
            break;
        case 3:
            word = random() | random() | random();
            break;
        case 4:
            // The shift stays below 64, as a full-width shift would be undefined.
            word = ~u64{0} << (random() % 64);
            break;
        default:
            word = random();
            break;
        }
    }
    return bits;
}

TEST(BitArray, RunQueriesMatchABitByBitModel) {
    std::mt19937_64 random{11};
    for (int trial = 0; trial < 400; ++trial) {
        Bits bits = RandomBits(random);
        // Random words hardly ever make a wholly empty or full array, so the first two trials
        // force them.
        if (trial == 0) {
            bits = Bits{};
        } else if (trial == 1) {
            bits.Fill();
        }
        const std::vector<Range> runs = ModelRuns(bits);
        std::vector<Range> iterated;
        for (const Range& run : bits) {
            iterated.push_back(run);
        }
        ASSERT_EQ(iterated, runs) << "trial " << trial;
        ASSERT_EQ(bits.FirstRange(), (runs.empty() ? Range{1024, 1024} : runs.front()));
        // An empty array answers {0, 0} here, unlike the {1024, 1024} of a search from the front.
        ASSERT_EQ(bits.LastRange(), (runs.empty() ? Range{0, 0} : runs.back()));
        for (std::size_t start = 0; start <= 1030; ++start) {
            ASSERT_EQ(bits.FirstRangeFrom(start), ModelFrom(bits, start))
                << "trial " << trial << " start " << start;
        }
        // Both ends can reach 1024, and b can equal a, so empty ranges are drawn too.
        const std::size_t a = random() % 1025;
        const std::size_t b = a + random() % (1025 - a);
        Bits slice = bits.Slice(a, b);
        bool any = false;
        for (std::size_t i = 0; i < 1024; ++i) {
            const bool inside = i >= a && i < b;
            ASSERT_EQ(slice.Test(i), inside && bits.Test(i));
            any |= inside && bits.Test(i);
        }
        ASSERT_EQ(bits.AnyInRange(a, b), any);
        Bits cleared = bits;
        cleared.ClearRange(a, b);
        Bits set = bits;
        set.SetRange(a, b);
        for (std::size_t i = 0; i < 1024; ++i) {
            const bool inside = i >= a && i < b;
            ASSERT_EQ(cleared.Test(i), !inside && bits.Test(i));
            ASSERT_EQ(set.Test(i), inside || bits.Test(i));
        }
    }
}

} // namespace
