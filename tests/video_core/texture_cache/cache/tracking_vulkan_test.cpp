/*
 * Checks which pages the cache watches for CPU writes and how writes, unmaps and frees change its
 * images. Small tests pin single rules: shrinking a watched range, hashing guest bytes, alias
 * groups, deferred backing writes and the address limit. The last test runs random operations and
 * compares the cache with a plain list of live images after each step. The fixture's watcher hook
 * counts watchers per page, and these counts must match what the images' own watched ranges imply.
 * Calls such as TrackImage and ApplyBackingWrites are made with the cache mutex held.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "tests/video_core/texture_cache/cache/cache_fixture.h"
#include "video_core/page_manager.h"

namespace {

using namespace CacheTest;
using VideoCore::Image;
using VideoCore::kPageSize;

constexpr VAddr Base = GuestArena::Base;

// Rounds down to a page start by clearing the low bits, which works because the page size is a
// power of two: 0x10800 becomes 0x10000.
u64 PageFloor(u64 address) {
    return address & ~(kPageSize - 1);
}
// Rounds up to a page start. 0x13800 becomes 0x14000, while an address already on a boundary, such
// as 0x51000, stays as it is.
u64 PageCeil(u64 address) {
    return (address + kPageSize - 1) & ~(kPageSize - 1);
}

struct Tracking : CacheFixture {
    void Track(ImageId id) {
        // Refreshing the image clears its dirty flags and starts watching its pages, which is the
        // state the tests start from.
        cache.UpdateImage(id);
    }
    // Watcher counts the cache's watched ranges imply.
    std::map<u64, int> ExpectedCounts(const std::vector<ImageId>& ids) {
        std::map<u64, int> expected;
        for (const ImageId id : ids) {
            const Image& image = cache.GetImage(id);
            // A begin of 0 marks an unwatched image, and an empty range covers no page, so neither
            // adds to the counts.
            if (image.watched_begin == 0 || image.watched_end == image.watched_begin) {
                continue;
            }
            // The end is exclusive, so the last page is taken from end - 1. The offsets 0x10800 to
            // 0x13800 cover pages 0x10 to 0x13, one watcher each; images that share a page add up.
            for (u64 page = image.watched_begin >> 12; page <= (image.watched_end - 1) >> 12;
                 ++page) {
                ++expected[page];
            }
        }
        return expected;
    }
};

TEST_F(Tracking, CpuWritesUnwatchWhatTheyTouch) {
    struct Write {
        u64 offset;
        u64 size;
    };
    struct Case {
        const char* name;
        u64 offset; // of the image in the arena
        u32 size;
        std::vector<Write> writes;
        u32 flags;                  // dirty flags afterwards
        std::optional<std::pair<u64, u64>> watched; // relative to the arena; none = unwatched
        bool hashed;
    };
    // A write that hits the image's bytes dirties it and ends the watch. One that hits only its
    // first or last page trims that page off: 0x10800 to 0x13800 becomes 0x11000 to 0x13800 after
    // a write at 0x10100. When trimming leaves nothing, as for an image inside one page, the guest
    // bytes are hashed and the image is only marked as possibly dirty.
    const Case cases[] = {
        {"inside the bytes", 0x10800, 0x3000, {{0x11000, 0x10}}, VideoCore::CpuDirty, {}, false},
        {"head page", 0x10800, 0x3000, {{0x10100, 0x100}}, 0, {{0x11000, 0x13800}}, false},
        {"tail page", 0x10800, 0x3000, {{0x13900, 0x100}}, 0, {{0x10800, 0x13000}}, false},
        {"inside the pages only", 0x20100, 0x100, {{0x20300, 0x100}}, VideoCore::MaybeCpuDirty,
         {}, true},
        {"tail then head of a two-page image", 0x40800, 0xc00, {{0x41800, 0x10}, {0x40100, 0x10}},
         VideoCore::MaybeCpuDirty, {}, true},
        {"page-aligned end: a write after it is on another page", 0x50800, 0x800,
         {{0x51000, 0x10}}, 0, {{0x50800, 0x51000}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageId id = Register(RangeInfo(Base + c.offset, c.size));
        Track(id);
        Image& image = cache.GetImage(id);
        // The low three bits hold the dirty flags compared below, so a case must start with them
        // clear.
        ASSERT_EQ(image.flags & 7, 0u);
        for (const Write& w : c.writes) {
            // The order matters for the two-page case: the tail write leaves 0x40800 to 0x41000
            // watched, and the head write then removes that last page.
            cache.InvalidateMemory(Base + w.offset, w.size);
        }
        EXPECT_EQ(image.flags & 7, c.flags);
        if (c.watched) {
            EXPECT_EQ(image.watched_begin, Base + c.watched->first);
            EXPECT_EQ(image.watched_end, Base + c.watched->second);
        } else {
            EXPECT_EQ(image.watched_begin, 0u);
            EXPECT_EQ(image.watched_end, 0u);
        }
        EXPECT_EQ(image.probe_hash != 0, c.hashed);
        // Compares the calls seen by the hook with the range stored in the image, so a range that
        // shrinks without its page being released is caught.
        EXPECT_EQ(watchers.NonZero(), ExpectedCounts({id}));
        EXPECT_EQ(watchers.negative, 0);
        Free(id);
        // Freeing has to release whatever part of the range is still watched, or the page would
        // stay watched with no image behind it.
        EXPECT_TRUE(watchers.NonZero().empty());
    }
}

TEST_F(Tracking, GuestBytesAreHashedOnce) {
    u8* const bytes = reinterpret_cast<u8*>(Base + 0x20100);
    std::memset(bytes, 0x5a, 0x100);
    const ImageId id = Register(RangeInfo(Base + 0x20100, 0x100));
    Track(id);
    // Misses the bytes at 0x20100 to 0x20200 but lies on their page. The whole watch is lost and
    // the bytes are hashed.
    cache.InvalidateMemory(Base + 0x20300, 0x10);
    const u64 first = cache.GetImage(id).probe_hash;
    ASSERT_NE(first, 0u);
    // Different contents would give a different hash, so an unchanged probe_hash below proves that
    // the second write did not hash again.
    std::memset(bytes, 0xa5, 0x100);
    {
        // Watched again without a refresh, which would hash the new bytes.
        std::scoped_lock lock{cache.Mutex()};
        cache.TrackImage(id);
    }
    cache.InvalidateMemory(Base + 0x20300, 0x10);
    EXPECT_EQ(cache.GetImage(id).probe_hash, first);
    EXPECT_NE(cache.GetImage(id).flags & VideoCore::MaybeCpuDirty, 0u);
}

TEST_F(Tracking, GpuWritesDirtyTheImagesStartingThere) {
    const ImageInfo info = LinearInfo(Base + 0x100000, 64, 64, vk::Format::eR8G8B8A8Unorm);
    const ImageId a = Register(info);
    const ImageId b = Register(info);
    const ImageId inside = Register(RangeInfo(Base + 0x100400, 0x100));
    for (const ImageId id : {a, b, inside}) {
        Track(id);
    }
    // The two images with the same start form one group. The image at 0x100400 starts elsewhere
    // and is alone there, so it has no entry.
    ASSERT_EQ(cache.AliasTable().size(), 1u);
    EXPECT_EQ(cache.AliasTable().at(info.guest_address).count, 2u);
    EXPECT_EQ(cache.AliasTable().at(info.guest_address).writer_slot, a.index);
    for (const ImageId id : {a, b}) {
        EXPECT_NE(cache.GetImage(id).flags & VideoCore::Aliased, 0u);
        // Any nonzero value will do; it lets the later check see the generation being reset to 0.
        cache.GetImage(id).content_generation = 5;
    }

    // This range lies inside the first two images but does not contain their start address, so
    // they stay as they are. A GPU write counts for an image by where that image starts, not by
    // overlap.
    cache.InvalidateMemoryFromGPU(Base + 0x100400, 0x10);
    for (const ImageId id : {a, b}) {
        EXPECT_EQ(cache.GetImage(id).flags & VideoCore::GpuDirty, 0u);
    }
    EXPECT_NE(cache.GetImage(inside).flags & VideoCore::GpuDirty, 0u); // starts there

    cache.InvalidateMemoryFromGPU(info.guest_address, 0x10);
    for (const ImageId id : {a, b}) {
        EXPECT_NE(cache.GetImage(id).flags & VideoCore::GpuDirty, 0u);
        EXPECT_EQ(cache.GetImage(id).content_generation, 0u);
    }
    // After a GPU write from outside the group no member holds the newest contents, so the writer
    // slot goes back to ~0.
    EXPECT_EQ(cache.AliasTable().at(info.guest_address).writer_slot, ~0u);
}

TEST_F(Tracking, BackingWritesSkipGpuModifiedAndAliasedImages) {
    const ImageInfo aliased = LinearInfo(Base + 0x200000, 16, 16, vk::Format::eR8G8B8A8Unorm);
    const ImageId plain = Register(RangeInfo(Base + 0x210000, 0x1000));
    const ImageId modified = Register(RangeInfo(Base + 0x220000, 0x1000));
    const ImageId first = Register(aliased);
    const ImageId second = Register(aliased);
    const std::vector<ImageId> all{plain, modified, first, second};
    for (const ImageId id : all) {
        Track(id);
    }
    cache.GetImage(modified).flags |= VideoCore::GpuModified;

    // Covers 0x200000 to 0x230000, and with it all four images, so any image left alone was
    // skipped by rule and not by address.
    cache.NoteBackingWrite(Base + 0x200000, 0x30000);
    EXPECT_EQ(cache.GetImage(plain).flags & VideoCore::CpuDirty, 0u); // only noted
    {
        std::scoped_lock lock{cache.Mutex()};
        cache.ApplyBackingWrites();
    }
    EXPECT_NE(cache.GetImage(plain).flags & VideoCore::CpuDirty, 0u);
    // The noted write is treated like a CPU write to the bytes: the image is dirty and no longer
    // watched.
    EXPECT_EQ(cache.GetImage(plain).watched_end, 0u);
    for (const ImageId id : {modified, first, second}) {
        EXPECT_EQ(cache.GetImage(id).flags & VideoCore::CpuDirty, 0u);
        // The skipped images also keep their watch, so a later CPU write to them is still seen.
        EXPECT_NE(cache.GetImage(id).watched_end, 0u);
    }
    EXPECT_EQ(watchers.NonZero(), ExpectedCounts(all));
}

TEST_F(Tracking, AliasGroupShrinksAndEndsWithItsSecondLastMember) {
    const ImageInfo info = LinearInfo(Base + 0x300000, 32, 32, vk::Format::eR8G8B8A8Unorm);
    const ImageId a = Register(info);
    const ImageId b = Register(info);
    const ImageId c = Register(info);
    EXPECT_EQ(cache.AliasTable().at(info.guest_address).count, 3u);
    // Frees the middle member first: with two images left the group goes on and just counts one
    // less.
    Free(b);
    EXPECT_EQ(cache.AliasTable().at(info.guest_address).count, 2u);
    Free(a);
    EXPECT_TRUE(cache.AliasTable().empty());
    // The remaining image was not touched itself, but it loses its flag because a single image has
    // nothing to alias with.
    EXPECT_EQ(cache.GetImage(c).flags & VideoCore::Aliased, 0u);
}

TEST_F(Tracking, DestroyedCacheLeavesNoPageWatched) {
    {
        TextureCache other{instance, scheduler, runtime, nullptr, nullptr};
        other.SetWatcherHook(&WatcherCounts::Hook, &watchers);
        // Declared after the cache, so it is destroyed first and the mutex is free again when the
        // cache's destructor runs.
        std::scoped_lock lock{other.Mutex()};
        for (const u64 offset : {0x1000ull, 0x180000ull}) {
            const ImageId id = other.InsertImage(RangeInfo(Base + offset, 0x5000));
            other.RegisterImage(id);
            other.TrackImage(id);
        }
        // Without watched pages at this point, the check after the scope would pass without
        // showing anything.
        ASSERT_FALSE(watchers.NonZero().empty());
    }
    EXPECT_TRUE(watchers.NonZero().empty());
    EXPECT_EQ(watchers.negative, 0);
    RetireDeletions();
}

TEST_F(Tracking, AddressesPastFortyBitsStayOutOfThePageTable) {
    constexpr VAddr Limit = TextureCache::AddressLimit;
    const ImageId beyond = Register(RangeInfo(Limit, 0x1000));
    EXPECT_EQ(cache.GetImage(beyond).flags & VideoCore::Registered, 0u);
    // Starts 0x800 bytes below the limit and ends 0x800 above it. A partly reachable range is
    // refused as a whole, not cut at the limit.
    const ImageId straddling = Register(RangeInfo(Limit - 0x800, 0x1000));
    EXPECT_EQ(cache.GetImage(straddling).flags & VideoCore::Registered, 0u);
    EXPECT_EQ(cache.UsedMemory(), 0u);

    // These calls start below the limit and run past it, or lie fully beyond it, and have to get
    // through without touching the table out of range.
    cache.InvalidateMemory(Limit - 0x100000, 0x200000);
    cache.UnmapMemory(Limit - 0x1000, 0x2000);
    cache.InvalidateMemoryFromGPU(Limit + 0x1000, 0x1000);
    auto desc = Request(RangeInfo(Limit + 0x1000, 0x1000));
    EXPECT_FALSE(cache.FindImage(desc));
}

// Random registrations, lookups, CPU writes, unmaps, frees and re-tracks over a few MiB, checked
// after every step against a plain list of the live images.
TEST_F(Tracking, MatchesABruteForceModel) {
    // No memory pressure: collection runs only apply backing writes.
    cache.SetDeviceMemory({.budget_extension = true,
                           .integrated = true,
                           .usage = [this] { return cache.UsedMemory(); },
                           .budget_now = [] { return u64{1} << 40; }});
    // What the model knows of one image: its bytes as a half-open range, and what has been written
    // since it was last tracked.
    struct Live {
        ImageId id;
        VAddr begin;
        VAddr end;
        bool tracked = false;
        bool bytes_written = false;
        std::set<u64> written_pages; // 4 KiB pages written outside the bytes since tracking
    };
    std::vector<Live> live;
    // The seed is fixed, so a failing step number reported by the trace can be reached again.
    std::mt19937_64 rng{44};
    const auto random = [&](u64 lo, u64 hi) {
        return std::uniform_int_distribution<u64>{lo, hi}(rng);
    };
    constexpr u64 Span = 4 * MiB;

    const auto check = [&](int step) {
        SCOPED_TRACE(step);
        std::vector<ImageId> ids;
        u64 used = 0;
        for (const Live& l : live) {
            ids.push_back(l.id);
            // Memory use is counted in whole KiB per image: 1 byte counts as 1024, 1025 bytes as
            // 2048.
            used += (l.end - l.begin + 1023) & ~1023ull;
            const Image& image = cache.GetImage(l.id);
            ASSERT_NE(image.flags & VideoCore::Registered, 0u);
            EXPECT_EQ(image.flags & VideoCore::Picked, 0u);
            const VAddr wb = image.watched_begin;
            const VAddr we = image.watched_end;
            // The exact watched range is known in two cases: none after a write to the bytes, and
            // the full image when it was tracked and nothing was written near it. Otherwise only
            // the bounds below are checked, since trimming may drop more than the written page.
            if (l.bytes_written) {
                EXPECT_EQ(wb, 0u);
                EXPECT_NE(image.flags & VideoCore::CpuDirty, 0u);
            } else if (l.tracked && l.written_pages.empty()) {
                EXPECT_EQ(wb, l.begin);
                EXPECT_EQ(we, l.end);
            }
            if (wb != 0) {
                EXPECT_LT(wb, we);
                EXPECT_GE(wb, l.begin);
                EXPECT_LE(we, l.end);
                for (const u64 page : l.written_pages) {
                    // Overlap test of two half-open ranges: a page written since tracking must not
                    // still be inside the watched range.
                    EXPECT_FALSE(page < we && page + kPageSize > wb) << std::hex << page;
                }
            }
        }
        EXPECT_EQ(cache.UsedMemory(), used);
        // The page table is in 1 MiB steps, unlike the 4 KiB watch pages.
        for (u64 page = Base >> 20; page < (Base + GuestArena::Size) >> 20; ++page) {
            std::vector<u32> expected;
            for (const Live& l : live) {
                // Expects an image under each MiB it touches. The last one comes from end - 1, so
                // an image ending exactly on a boundary is not listed in the next page.
                if (l.begin >> 20 <= page && (l.end - 1) >> 20 >= page) {
                    expected.push_back(l.id.index);
                }
            }
            std::vector<u32> listed;
            if (const auto* entry = cache.PageImages(page)) {
                for (const ImageId id : *entry) {
                    listed.push_back(id.index);
                }
            }
            // The order within a page's list is not part of the contract, but a duplicate is:
            // sorting keeps it, and the comparison then fails.
            std::sort(expected.begin(), expected.end());
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, expected) << "page " << std::hex << page;
        }
        std::vector<u32> in_lru;
        u64 last_tick = 0;
        // The limit ~0 walks the whole list, which must run from the oldest tick to the newest and
        // hold each live image once.
        cache.ImageLru().ForEachItemBelow(~0ull, [&](ImageId id) {
            in_lru.push_back(id.index);
            const u64 tick = cache.GetImage(id).gc_tick;
            EXPECT_GE(tick, last_tick);
            last_tick = tick;
        });
        std::vector<u32> expected_lru;
        for (const ImageId id : ids) {
            expected_lru.push_back(id.index);
        }
        std::sort(in_lru.begin(), in_lru.end());
        std::sort(expected_lru.begin(), expected_lru.end());
        EXPECT_EQ(in_lru, expected_lru);
        EXPECT_EQ(watchers.NonZero(), ExpectedCounts(ids));
        EXPECT_EQ(watchers.negative, 0);
    };

    // Drops the images an unmap has unregistered. Their ids are read once more here to see the
    // flag, and not after that.
    const auto remove_unregistered = [&] {
        std::erase_if(live, [&](const Live& l) {
            return (cache.GetImage(l.id).flags & VideoCore::Registered) == 0;
        });
    };

    for (int step = 0; step < 1500; ++step) {
        const u64 op = random(0, 99);
        // With fewer than three live images any draw registers a new one, so the branches below
        // can index the list without an empty check. Otherwise 25 of 100 draws register, 10 look
        // up, 25 write, 20 track, 8 free, 5 unmap and 7 run the collector.
        if (op < 25 || live.size() < 3) {
            const VAddr begin = Base + random(0, Span - 1);
            // Some images are large enough to cross MiB pages, while the rest stay within 48 KiB
            // and often share a watch page.
            const u32 size = static_cast<u32>(op % 5 == 0 ? random(MiB / 2, 2 * MiB)
                                                          : random(1, 48 * KiB));
            const ImageId id = Register(RangeInfo(begin, size));
            live.push_back({id, begin, begin + size, false, false, {}});
        } else if (op < 35) {
            // A repeated request comes back as an image of the same range.
            const Live& l = live[random(0, live.size() - 1)];
            auto desc = Request(RangeInfo(l.begin, static_cast<u32>(l.end - l.begin)));
            const ImageId found = cache.FindImage(desc);
            const Image& image = cache.GetImage(found);
            EXPECT_EQ(image.info.guest_address, l.begin);
            EXPECT_EQ(image.info.guest_address + image.info.guest_size, l.end);
            // Several live images may have the same range by chance, so any of them is accepted,
            // but an image unknown to the model is not.
            EXPECT_TRUE(std::any_of(live.begin(), live.end(),
                                    [&](const Live& other) { return other.id == found; }));
        } else if (op < 60) {
            const VAddr begin = Base + random(0, Span);
            const u64 size = random(1, op % 3 == 0 ? 300 * KiB : 6 * KiB);
            cache.InvalidateMemory(begin, size);
            const VAddr end = begin + size;
            for (Live& l : live) {
                // The bytes themselves were hit. Both ranges are half-open, so a write ending
                // exactly at the image's start does not count.
                if (l.begin < end && l.end > begin) {
                    l.bytes_written = true;
                } else if (PageFloor(l.begin) < PageCeil(end) &&
                           PageCeil(l.end) > PageFloor(begin)) {
                    // Records the pages shared by the image's page span and the write's. For an
                    // image at 0x10800 to 0x13800 and a write at 0x13900 that is the page 0x13000.
                    for (u64 page = std::max(PageFloor(l.begin), PageFloor(begin));
                         page < std::min(PageCeil(l.end), PageCeil(end)); page += kPageSize) {
                        l.written_pages.insert(page);
                    }
                }
            }
        } else if (op < 80) {
            Live& l = live[random(0, live.size() - 1)];
            Track(l.id);
            l.tracked = true;
            l.bytes_written = false;
            // Tracking refreshes the image and watches its full range again, so the model forgets
            // earlier writes.
            l.written_pages.clear();
        } else if (op < 88) {
            const std::size_t index = random(0, live.size() - 1);
            Free(live[index].id);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
        } else if (op < 93) {
            const VAddr begin = Base + random(0, Span);
            const u64 size = random(1, 512 * KiB);
            cache.UnmapMemory(begin, size);
            for (const Live& l : live) {
                const bool overlaps = l.begin < begin + size && l.end > begin;
                // Unmapping goes by bytes, not pages: images whose bytes overlap the range are
                // unregistered, while one that merely shares a page stays.
                EXPECT_EQ((cache.GetImage(l.id).flags & VideoCore::Registered) == 0, overlaps);
            }
            remove_unregistered();
        } else {
            cache.RunGarbageCollector();
        }
        check(step);
        // Stops at the first bad step, because cache and model have parted and later steps would
        // only repeat the damage.
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
