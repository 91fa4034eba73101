/*
 * Checks how the texture cache keeps images that share one guest address in step, by tracking
 * which of them was written last. AliasModel restates the rules in plain code, and a random test
 * applies each step to the cache first and then to the model, comparing flags, generations and the
 * table entry after it. Two further tests upload real pixels and read them back, for a partial
 * write that can be merged and for one that cannot. A write is only recorded when published;
 * copies are made when an image is next synchronised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/image_bytes.h"
#include "tests/video_core/texture_cache/cache/cache_fixture.h"

namespace {

using namespace CacheTest;
using TransferTest::Bytes;
using VideoCore::Image;
using Format = vk::Format;

// Every image here starts 1 MiB into the arena, so the largest, 1024 x 1024 at 4 bytes, ends at 5
// MiB of the 8 MiB mapped.
constexpr VAddr Address = GuestArena::Base + 0x100000;

// LinearInfo has already sized the image with pitch equal to width, so the sizes must be worked
// out again once the pitch is changed.
ImageInfo Shape(u32 width, u32 height, u32 pitch) {
    ImageInfo info = LinearInfo(Address, width, height, Format::eR8G8B8A8Unorm);
    info.pitch = pitch;
    info.UpdateSize();
    return info;
}

// The alias table as the rules give it, kept apart from the cache: one entry at one address.
class AliasModel {
public:
    // Names an image by slot and uid together, so a stale reference does not match another image
    // that has the same slot. Slot ~0u means no image.
    struct Ref {
        u32 slot = ~0u;
        u64 uid = 0;
        bool operator==(const Ref&) const = default;
    };
    // generation 0 means no GPU write has been published since the image was made or the CPU last
    // wrote; a higher generation is a newer write.
    struct Member {
        ImageInfo info;
        Ref ref;
        u64 generation = 0;
        bool aliased = false;
    };
    // writer holds the contents the others copy from; pending is a later write that did not cover
    // all of writer and still has to be merged into it.
    struct Entry {
        Ref writer;
        Ref pending;
        u32 count = 0;
    };

    std::vector<Member> members; // live images at the address
    std::optional<Entry> entry;
    // Has to advance in step with the cache's own counter, because Compare expects equal
    // generations and not just the same order.
    u64 counter = 0;

    // Asks the cache's own extent rule, so the model tests the bookkeeping of the table and not
    // the extents. The answer depends on the direction.
    static bool Copies(const ImageInfo& from, const ImageInfo& to) {
        return VideoCore::GetAliasCopyExtent(from, to).has_value();
    }
    // True when the copy fills all of the destination. 1024 x 512 into 1024 x 1024 fills only 512
    // rows, so it is a copy but not a whole one.
    static bool Whole(const ImageInfo& from, const ImageInfo& to) {
        const auto extent = VideoCore::GetAliasCopyExtent(from, to);
        return extent && extent->width == to.size.width && extent->height == to.size.height &&
               extent->depth == to.size.depth;
    }
    // Gives null for an empty reference and for a deleted image. The pointer goes into members and
    // is void after the next Register or Delete.
    Member* Find(const Ref& ref) {
        const auto it = std::find_if(members.begin(), members.end(),
                                     [&](const Member& m) { return m.ref == ref; });
        return it == members.end() ? nullptr : &*it;
    }
    // Forgets both writers but keeps the entry, its count and the aliased flags. The caller must
    // have checked that there is an entry.
    void Reset() {
        entry->writer = {};
        entry->pending = {};
    }

    // Looks for overlaps among the images already present, then adds the new one. The overlapping
    // image with the highest generation becomes writer; on a tie the present writer stays.
    void Register(const ImageInfo& info, Ref ref) {
        Member added{info, ref};
        u32 found = 0;
        bool inserted = false;
        for (Member& other : members) {
            // One direction is enough: a 512 x 512 image cannot be copied into a 1024 x 1024 one
            // of the same pitch, yet the two still alias.
            if (!Copies(other.info, info) && !Copies(info, other.info)) {
                continue;
            }
            if (!entry) {
                entry.emplace();
                inserted = true;
            }
            other.aliased = true;
            ++found;
            const Member* writer = Find(entry->writer);
            if (!writer || writer->generation < other.generation) {
                entry->writer = other.ref;
            }
        }
        if (found > 0) {
            added.aliased = true;
            // A new entry counts the neighbours found and the new image, so two neighbours give 3;
            // an existing entry just grows by one.
            entry->count = (inserted ? found : entry->count) + 1;
        }
        members.push_back(added);
    }

    void Delete(std::size_t index) {
        // Taken as a copy, since erase would leave a reference pointing at another member.
        const Member gone = members[index];
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(index));
        if (!gone.aliased || !entry) {
            return;
        }
        if (entry->writer == gone.ref || entry->pending == gone.ref) {
            Reset();
        }
        // With count 3 the entry survives at 2. At 2 or less it goes, and the images overlapping
        // the deleted one lose their flag.
        if (entry->count > 2) {
            --entry->count;
            return;
        }
        for (Member& other : members) {
            if (Copies(other.info, gone.info) || Copies(gone.info, other.info)) {
                other.aliased = false;
            }
        }
        entry.reset();
    }

    // Guest memory now holds the newest contents, so no image may count as newer than another. The
    // flags and the count stay, as the images still overlap.
    void CpuWrite() {
        for (Member& member : members) {
            member.generation = 0;
            if (member.aliased && entry) {
                Reset();
            }
        }
    }

    // Records a GPU write without copying. The generation rises even for an image that aliases
    // nothing.
    void Publish(std::size_t index) {
        Member& self = members[index];
        self.generation = ++counter;
        if (!self.aliased) {
            return;
        }
        // An image can still be flagged after its entry was erased: Delete clears the flag only on
        // images that overlap the deleted one.
        if (!entry) {
            entry.emplace();
        }
        // No copy is possible between the two in either direction, so the old writer is dropped
        // and this image takes its place below.
        if (const Member* writer = Find(entry->writer);
            writer && !Copies(self.info, writer->info) && !Copies(writer->info, self.info)) {
            Reset();
        }
        entry->count = std::max(entry->count, 2u);
        if (entry->pending == self.ref) {
            return;
        }
        // Looked up again because the reset above may have cleared it. A 64 x 32 write after a 64
        // x 64 one covers half its rows, so it becomes pending.
        const Member* writer = Find(entry->writer);
        if (!writer || Whole(self.info, writer->info)) {
            entry->writer = self.ref;
        } else {
            entry->pending = self.ref;
        }
    }

    // Returns the copies made, as (source, destination) references.
    std::vector<std::pair<Ref, Ref>> Synchronize(std::size_t index) {
        std::vector<std::pair<Ref, Ref>> copies;
        Member& self = members[index];
        if (!self.aliased || !entry) {
            return copies;
        }
        // With a live writer, the pending image itself has nothing to fetch. Without one, a live
        // pending image is promoted; if neither lives, the entry is reset.
        if (Find(entry->writer)) {
            if (entry->pending == self.ref) {
                return copies;
            }
        } else if (!Find(entry->pending)) {
            Reset();
            return copies;
        } else {
            entry->writer = entry->pending;
            entry->pending = {};
        }
        if (entry->pending.slot != ~0u) {
            Member* pending = Find(entry->pending);
            Member* writer = Find(entry->writer);
            if (!pending || !writer) {
                Reset();
                return copies;
            }
            // The pending write is merged first, so that the writer is complete before this image
            // copies from it. One call can thus make two copies.
            if (pending != writer && pending->generation > writer->generation) {
                if (!Copies(pending->info, writer->info)) {
                    Reset();
                    return copies;
                }
                copies.emplace_back(pending->ref, writer->ref);
                // Equal generations mark equal contents, which keeps the merged rows from being
                // copied back to the image they came from.
                writer->generation = pending->generation;
            }
            entry->pending = {};
        }
        Member& writer = *Find(entry->writer);
        if (writer.ref == self.ref || writer.generation <= self.generation ||
            !Copies(writer.info, self.info)) {
            return copies;
        }
        copies.emplace_back(writer.ref, self.ref);
        self.generation = writer.generation;
        const bool whole_self = Whole(writer.info, self.info);
        // This image covers more than the writer it has just copied from, so it becomes the writer
        // for later uses.
        if (Whole(self.info, writer.info) && !whole_self) {
            entry->writer = self.ref;
        }
        return copies;
    }
};

struct Aliases : CacheFixture {
    AliasModel::Ref RefOf(ImageId id) {
        return {id.index, cache.GetImage(id).uid};
    }
    ImageId IdOf(const AliasModel::Member& member) {
        return ImageId{member.ref.slot};
    }
    // SynchronizeAlias is called with the cache's mutex held.
    void Synchronize(ImageId id) {
        std::scoped_lock lock{cache.Mutex()};
        cache.SynchronizeAlias(id);
    }
    void Compare(const AliasModel& model) {
        for (const AliasModel::Member& member : model.members) {
            const Image& image = cache.GetImage(ImageId{member.ref.slot});
            EXPECT_EQ(image.content_generation, member.generation) << member.ref.slot;
            EXPECT_EQ((image.flags & VideoCore::Aliased) != 0, member.aliased) << member.ref.slot;
        }
        const auto it = cache.AliasTable().find(Address);
        // Has to be an ASSERT: with no entry in the table, the lines below would read through the
        // end iterator.
        ASSERT_EQ(it != cache.AliasTable().end(), model.entry.has_value());
        if (!model.entry) {
            return;
        }
        const TextureCache::AliasState& state = it->second;
        EXPECT_EQ(state.writer_slot, model.entry->writer.slot);
        EXPECT_EQ(state.writer_uid, model.entry->writer.uid);
        EXPECT_EQ(state.pending_writer_slot, model.entry->pending.slot);
        EXPECT_EQ(state.pending_writer_uid, model.entry->pending.uid);
        EXPECT_EQ(state.count, model.entry->count);
    }
    Bytes Rows(const Bytes& image, u32 pitch_bytes, u32 first, u32 count) {
        return {image.begin() + first * pitch_bytes, image.begin() + (first + count) * pitch_bytes};
    }

    // Holds the upload buffers for the whole test; TearDown finishes the scheduler before they are
    // destroyed.
    std::vector<std::unique_ptr<VideoCore::Buffer>> uploads;
};

// Random publish, synchronise, CPU-write, delete and register steps over two to four images at
// one address, compared with the model after every step.
TEST_F(Aliases, MatchTheModelOverRandomSequences) {
    const ImageInfo shapes[] = {Shape(64, 64, 64), Shape(64, 32, 64), Shape(32, 32, 64),
                                Shape(64, 16, 64)};
    // The fixed seed makes the sequence the same on each run, so a failing step number can be
    // reproduced.
    std::mt19937 random{45};
    AliasModel model;
    const auto add = [&] {
        const ImageInfo& info = shapes[random() % 4];
        const ImageId id = Register(info);
        // The cache registers first, because the model needs the slot and uid it handed out.
        model.Register(info, RefOf(id));
    };
    add();
    add();
    for (int step = 0; step < 600 && !HasFailure(); ++step) {
        SCOPED_TRACE(step);
        const std::size_t index = random() % model.members.size();
        const ImageId id = IdOf(model.members[index]);
        const u32 op = random() % 100;
        // Out of 100: 30 publish, 30 synchronise, 10 write from the CPU, 15 delete and 15
        // register. The size checks keep two to four images, so the modulo above never divides by
        // zero.
        if (op < 30) {
            cache.PublishAliasWrite(id);
            model.Publish(index);
        } else if (op < 60) {
            Synchronize(id);
            model.Synchronize(index);
        } else if (op < 70) {
            cache.InvalidateMemory(Address, 4);
            model.CpuWrite();
        } else if (op < 85) {
            if (model.members.size() > 2) {
                Free(id);
                RetireDeletions();
                model.Delete(index);
            }
        } else if (model.members.size() < 4) {
            add();
        }
        Compare(model);
    }
}

// A 1024 x 1024 (the writer) and B 1024 x 512 at one address: B's later write is pending until
// A's next use copies B's rows into A; B's next use copies nothing back.
TEST_F(Aliases, PartialWriterIsMergedIntoTheWholeOne) {
    const ImageId a = Register(Shape(1024, 1024, 1024));
    const ImageId b = Register(Shape(1024, 512, 1024));
    const Bytes a_bytes = TransferTest::Pattern(1024 * 1024 * 4, 1);
    const Bytes b_bytes = TransferTest::Pattern(1024 * 512 * 4, 2);
    uploads.push_back(TransferTest::UploadLevels(runtime, cache.GetImage(a), a_bytes));
    uploads.push_back(TransferTest::UploadLevels(runtime, cache.GetImage(b), b_bytes));

    cache.PublishAliasWrite(a);
    cache.PublishAliasWrite(b);
    const TextureCache::AliasState& state = cache.AliasTable().find(Address)->second;
    EXPECT_EQ(state.writer_slot, a.index);
    EXPECT_EQ(state.pending_writer_slot, b.index);

    Synchronize(a);
    EXPECT_EQ(state.pending_writer_slot, ~0u);
    EXPECT_EQ(cache.GetImage(a).content_generation, cache.GetImage(b).content_generation);
    EXPECT_EQ(cache.GetImage(a).flags & 0xf, VideoCore::GpuModified);
    const Bytes merged = TransferTest::DownloadLevels(runtime, cache.GetImage(a));
    // A row is 1024 texels of 4 bytes, 4096 bytes. The upper 512 rows must now be B's and the
    // lower 512 still A's.
    EXPECT_EQ(Rows(merged, 4096, 0, 512), b_bytes);
    EXPECT_EQ(Rows(merged, 4096, 512, 512), Rows(a_bytes, 4096, 512, 512));

    // Cleared so that a copy into B would show: the merge above left this flag set on A.
    cache.GetImage(b).flags &= ~VideoCore::GpuModified;
    Synchronize(b);
    EXPECT_EQ(cache.GetImage(b).flags & VideoCore::GpuModified, 0u); // nothing copied into B
    EXPECT_EQ(state.writer_slot, a.index);
}

// B narrower than A (A's pitch): B's write cannot be copied into A; the entry is reset and A
// keeps its own contents.
TEST_F(Aliases, NarrowerPendingWriterResetsTheEntry) {
    const ImageId a = Register(Shape(1024, 1024, 1024));
    const ImageId b = Register(Shape(512, 512, 1024));
    const Bytes a_bytes = TransferTest::Pattern(1024 * 1024 * 4, 3);
    uploads.push_back(TransferTest::UploadLevels(runtime, cache.GetImage(a), a_bytes));
    cache.PublishAliasWrite(a);
    cache.PublishAliasWrite(b);
    const TextureCache::AliasState& state = cache.AliasTable().find(Address)->second;
    // Shows that the write was recorded as pending, so the cleared entry below comes from the
    // synchronise.
    ASSERT_EQ(state.pending_writer_slot, b.index);

    Synchronize(a);
    EXPECT_EQ(state.writer_slot, ~0u);
    EXPECT_EQ(state.pending_writer_slot, ~0u);
    EXPECT_EQ(state.writer_uid, 0u);
    EXPECT_EQ(TransferTest::DownloadLevels(runtime, cache.GetImage(a)), a_bytes);
}

} // namespace
