/*
 * Checks an allocator that serves malloc-style calls from one fixed address window, judging it by
 * the pointers, errno values and block classes it gives back. Requests go through the C-style
 * entry points, and the class lookup then shows which block size was picked. Pointers outside the
 * window belong to the host allocator, and free and realloc must accept those too. The death tests
 * cover pointers inside the window that do not start a live block.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "runtime/core/low_heap.h"

namespace {

bool in_heap(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= low_heap::kBase && a < low_heap::kEnd;
}

TEST(LowHeap, SizeClassesAndAlignment) {
    struct Case {
        std::size_t size;
        int size_class;
    } cases[] = {{0, 5}, {16, 5}, {17, 6}, {48, 6}, {49, 7}, {1000, 10}, {1 << 20, 21}};
    // The expected classes match the smallest power of two that holds the size plus 16 bytes, with
    // 5 as the floor: 48 + 16 = 64 gives 6, 49 + 16 = 65 gives 7.
    for (const Case& c : cases) {
        void* p = velmoraport_low_malloc(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_TRUE(in_heap(p));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(low_heap::block_class(p), c.size_class) << c.size;
        velmoraport_low_free(p);
    }
    void* aligned = velmoraport_low_aligned_alloc(64, 100);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
    // Without the alignment, 100 + 16 = 116 bytes would fit class 7; asking for 64-byte alignment
    // moves the block up to 8.
    EXPECT_EQ(low_heap::block_class(aligned), 8);
    velmoraport_low_free(aligned);
}

TEST(LowHeap, RejectsBadAlignmentsAndOverflow) {
    errno = 0;
    EXPECT_EQ(velmoraport_low_aligned_alloc(3, 8), nullptr);
    EXPECT_EQ(errno, EINVAL);
    void* out = nullptr;
    EXPECT_EQ(velmoraport_low_posix_memalign(&out, 4, 8), 22);
    EXPECT_EQ(velmoraport_low_posix_memalign(&out, 24, 8), 22);
    EXPECT_EQ(velmoraport_low_posix_memalign(&out, 128, 8), 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % 128, 0u);
    velmoraport_low_free(out);
    errno = 0;
    // 2^33 times 2^33 is 2^66, which wraps to 0 in 64 bits, so an unchecked product would pass for
    // an empty request and succeed.
    EXPECT_EQ(velmoraport_low_calloc(1ull << 33, 1ull << 33), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(velmoraport_low_malloc(0x400000001ull), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(LowHeap, FreedBlockComesBackAndCallocZeroes) {
    auto* p = static_cast<unsigned char*>(velmoraport_low_malloc(200));
    std::memset(p, 0xAB, 200);
    velmoraport_low_free(p);
    // 50 * 4 is 200 bytes again, hence the same class: the block filled with 0xAB comes back, and
    // any byte left uncleared would show.
    auto* q = static_cast<unsigned char*>(velmoraport_low_calloc(50, 4));
    EXPECT_EQ(q, p);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(q[i], 0);
    }
    velmoraport_low_free(q);
}

TEST(LowHeap, ReallocKeepsOrMovesAndAdoptsHostPointers) {
    auto* p = static_cast<char*>(velmoraport_low_malloc(40)); // class 6
    // A class 6 block has room for 48 bytes, so the test fills past the 40 requested and expects
    // all 48 to survive the move.
    for (int i = 0; i < 48; ++i) {
        p[i] = static_cast<char>(i);
    }
    EXPECT_EQ(velmoraport_low_realloc(p, 40), p);
    auto* moved = static_cast<char*>(velmoraport_low_realloc(p, 100));
    ASSERT_NE(moved, p);
    for (int i = 0; i < 48; ++i) {
        ASSERT_EQ(moved[i], static_cast<char>(i));
    }
    EXPECT_EQ(low_heap::block_class(p), -1); // the old block was freed
    velmoraport_low_free(moved);

    auto* host = static_cast<char*>(std::malloc(32));
    std::strcpy(host, "from the host");
    auto* adopted = static_cast<char*>(velmoraport_low_realloc(host, 4096));
    EXPECT_TRUE(in_heap(adopted));
    EXPECT_STREQ(adopted, "from the host");
    velmoraport_low_free(adopted);
    velmoraport_low_free(std::malloc(10)); // a host pointer goes back to the host
    EXPECT_EQ(velmoraport_low_realloc(velmoraport_low_malloc(8), 0), nullptr);
}

TEST(LowHeap, Strings) {
    char* copy = velmoraport_low_strdup("guest");
    EXPECT_STREQ(copy, "guest");
    EXPECT_TRUE(in_heap(copy));
    char* part = velmoraport_low_strndup("guest thread", 5);
    EXPECT_STREQ(part, "guest");
    velmoraport_low_free(copy);
    velmoraport_low_free(part);
}

TEST(LowHeapDeath, DoubleFreeAndForeignPointersAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = velmoraport_low_malloc(64);
            velmoraport_low_free(p);
            velmoraport_low_free(p);
        },
        "STOP: low heap: bad pointer");
    // Zeroing first gives the bytes ahead of the interior pointer a known value, so the stop does
    // not depend on leftovers.
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(velmoraport_low_malloc(256));
            std::memset(p, 0, 256);
            velmoraport_low_free(p + 64);
        },
        "STOP: low heap: bad pointer");
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(velmoraport_low_malloc(256));
            std::memset(p, 0, 256);
            velmoraport_low_realloc(p + 32, 4096);
        },
        "STOP: low heap: bad pointer");
}

} // namespace
