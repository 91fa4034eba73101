#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/velmora_stats.h"
#include "core/base/memory.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

constexpr u64 ReportIntervalNs = 5'000'000'000;

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}


// The guest bytes become the image's: a level whose bytes the CPU then writes back as they were
// at the last upload still differs from what the GPU drew since.
void ForgetUploadedLevels(Image& image) {
    std::fill(image.level_hashes.begin(), image.level_hashes.end(), 0);
}

// Invalidates the staging range and writes its bytes into guest memory.
void WriteToGuest(const TextureCache::PendingDownload& download) {
    download.staging.buffer->Invalidate(download.staging.offset, download.size);
    Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(download.address),
                                                     download.staging.mapped_data, download.size);
}

} // namespace

// Stale readback lets reads see the old guest bytes: only writes are watched.
void TextureCache::WatchReadback(VAddr address, u64 size, bool track) {
    if (page_manager == nullptr) {
        return;
    }
    // The flag picks the same kind of watcher for setting and for removing, so stale_readback must
    // not change while a range is watched.
    if (stale_readback) {
        track ? page_manager->UpdatePageWatchers<true, false>(address, size)
              : page_manager->UpdatePageWatchers<false, false>(address, size);
    } else {
        track ? page_manager->UpdatePageWatchers<true, true>(address, size)
              : page_manager->UpdatePageWatchers<false, true>(address, size);
    }
}

// Returns true if there was a readback to wait for in the range and it was resolved. The atomic
// test spares the mutex when nothing is pending. Under stale readback a CPU write first lets
// ReleaseForWrite release entries, and if no tick is left to wait for, the write goes on at once.
bool TextureCache::ResolveReadbacks(VAddr address, u64 size, bool gpu_thread,
                                    ReadbackSource source) {
    if (!deferred_readback || !readback_queue.has_pending.load(std::memory_order_acquire)) {
        return false;
    }
    u64 tick = 0;
    {
        std::scoped_lock lock{readback_mutex};
        if (stale_readback && source == ReadbackSource::CpuWrite) {
            readback_queue.ReleaseForWrite(address, size, [this](const ReadbackQueue::Entry& e) {
                WatchReadback(e.address, e.size, false);
            });
        }
        tick = readback_queue.WaitTick(address, size);
    }
    if (tick == 0) {
        return false;
    }
    // readback_mutex is released by now, because RunResolve takes it again, possibly on the
    // command-processor thread.
    if (gpu_thread || command_processor == nullptr) {
        RunResolve(address, size, source);
    } else {
        command_processor->SendCommand<true>([=, this] { RunResolve(address, size, source); });
    }
    return true;
}

void TextureCache::RunResolve(VAddr address, u64 size, ReadbackSource source) {
    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    std::scoped_lock lock{readback_mutex};
    if (diagnostics && (source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead)) {
        for (ReadbackImageStat& stat : readback_images) {
            const u64 end = stat.address + u64{stat.width} * stat.height * stat.bits / 8;
            if (stat.copies != 0 && stat.address < address + size && address < end) {
                ++stat.cpu_accesses;
            }
        }
    }
    const u64 begin = VelmoraStats::enabled ? SteadyNs() : 0;
    // Asked again under this lock: the entries seen by ResolveReadbacks may have been retired or
    // canceled in between, which leaves tick at 0 and nothing to wait for.
    const u64 tick = readback_queue.WaitTick(address, size);
    bool waited = false;
    u64 wait_ns = 0;
    if (tick != 0) {
        ++readback_queue.budget_waits;
        // Tested before the wait, so the statistics can tell a real stall from a tick that was
        // already reached.
        waited = !scheduler.GetMasterSemaphore()->Reached(tick);
        const u64 wait_begin = diagnostics ? SteadyNs() : 0;
        scheduler.Wait(tick);
        if (diagnostics) {
            wait_ns = SteadyNs() - wait_begin;
        }
        RetireReadbacks();
    }
    if (diagnostics) {
        readback_source_stats.Count(source, size, waited, wait_ns);
    }
    if (VelmoraStats::enabled) {
        VelmoraStats::t_readback_wait += SteadyNs() - begin;
    }
}

// Needs readback_mutex held, as both callers do. A canceled entry skips the guest write, but its
// staging memory is still given back only once its tick is reached, because the GPU may write to
// it until then.
void TextureCache::RetireReadbacks() {
    readback_queue.RetireDone(
        [this](u64 tick) { return scheduler.GetMasterSemaphore()->Reached(tick); },
        [this](const ReadbackQueue::Entry& entry) {
            if (entry.active) {
                // The bytes go in before the watch is dropped, so an access let through afterwards
                // finds the new data.
                WriteToGuest({entry.address, entry.size, entry.staging});
                if (entry.watched) {
                    WatchReadback(entry.address, entry.size, false);
                }
                ++readback_queue.completed;
            }
            runtime.GetStagingBufferPool().FreeDeferred(entry.staging);
        });
}

// Drops the results without waiting for the GPU. The entries stay queued as inactive, since their
// recorded copies still run; RetireReadbacks frees the staging memory later.
void TextureCache::CancelReadbacks(VAddr address, u64 size) {
    if (!deferred_readback) {
        return;
    }
    std::scoped_lock lock{readback_mutex};
    for (ReadbackQueue::Entry& entry : readback_queue.entries) {
        if (!entry.active || !ReadbackQueue::Overlaps(entry, address, size)) {
            continue;
        }
        if (entry.watched) {
            WatchReadback(entry.address, entry.size, false);
            entry.watched = false;
        }
        ++readback_queue.canceled;
        entry.active = false;
    }
}

bool TextureCache::DescribeDownload(const Image& image, DownloadRegions& regions, u64& size,
                                    u64& staging_size) const {
    const ImageInfo& info = image.info;
    // Samples have no buffer copy and no single-sample place in guest memory.
    if ((image.flags & GpuModified) == 0 || info.guest_samples > 1 || info.num_samples > 1) {
        return false;
    }
    const vk::ImageAspectFlags aspect = info.props.is_depth ? vk::ImageAspectFlagBits::eDepth
                                                            : vk::ImageAspectFlagBits::eColor;
    regions.clear();
    regions.reserve(info.resources.levels);
    // Level 0 in the surface's own pitch, the levels after it where the guest layout puts them.
    size = u64{info.pitch} * info.size.height * info.size.depth * info.resources.layers *
           (info.num_bits / 8);
    for (u32 m = 0; m < info.resources.levels; ++m) {
        const MipInfo& mip = info.mips_layout[m];
        regions.push_back(vk::BufferImageCopy{
            .bufferOffset = m == 0 ? 0 : mip.offset,
            .bufferRowLength = m == 0 ? info.pitch : mip.pitch,
            .bufferImageHeight = m == 0 ? info.size.height : mip.height,
            .imageSubresource = {aspect, m, 0, info.resources.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(info.size.width >> m, 1u), std::max(info.size.height >> m, 1u),
                            std::max(info.size.depth >> m, 1u)},
        });
        if (m != 0) {
            size = std::max<u64>(size, u64{mip.offset} + mip.size);
        }
    }
    ASSERT(size <= info.guest_size);
    // The tiler writes the whole surface into the staging range.
    staging_size = TileManager::NeedsPass(info) && tile_manager ? info.guest_size : size;
    return true;
}

void TextureCache::RecordDownloadCopy(Image& image, DownloadRegions& regions,
                                      const Vulkan::StagingBufferRef& staging) {
    if (TileManager::NeedsPass(image.info) && tile_manager) {
        tile_manager->TileImage(image, std::span{regions.data(), regions.size()}, *staging.buffer,
                                staging.offset);
        return;
    }
    for (vk::BufferImageCopy& region : regions) {
        region.bufferOffset += staging.offset;
    }
    runtime.DownloadImage(&image, staging.buffer, std::span{regions.data(), regions.size()});
}

std::optional<TextureCache::PendingDownload> TextureCache::RecordImageDownload(ImageId image_id) {
    Image& image = slot_images[image_id];
    DownloadRegions regions;
    u64 size = 0;
    u64 staging_size = 0;
    if (!DescribeDownload(image, regions, size, staging_size)) {
        return std::nullopt;
    }
    ForgetUploadedLevels(image);
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingBufferPool().Request(staging_size, MemoryType::HostCached, 16, true);
    RecordDownloadCopy(image, regions, staging);
    return PendingDownload{image.info.guest_address, size, staging};
}

// The GPU must be done with the copy; the callers run scheduler.Finish first.
void TextureCache::WriteBack(const PendingDownload& download, bool held) {
    WriteToGuest(download);
    if (held) {
        runtime.GetStagingBufferPool().FreeDeferred(download.staging);
    }
}

void TextureCache::CountReadbackCopy(const Image& image) {
    const ImageInfo& info = image.info;
    auto it = std::find_if(readback_images.begin(), readback_images.end(),
                           [&](const ReadbackImageStat& s) {
                               return s.address == info.guest_address;
                           });
    if (it == readback_images.end()) {
        // Address 0 marks a free slot. With no match and no free slot the copy goes uncounted.
        it = std::find_if(readback_images.begin(), readback_images.end(),
                          [](const ReadbackImageStat& s) { return s.address == 0; });
    }
    if (it == readback_images.end()) {
        return;
    }
    it->address = info.guest_address;
    it->width = info.size.width;
    it->height = info.size.height;
    it->bits = info.num_bits;
    it->format = static_cast<u32>(info.pixel_format);
    ++it->copies;
}

void TextureCache::ProcessDownloadImages() {
    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    if (diagnostics) {
        ReportImageCreates();
    }
    if (!deferred_readback) {
        std::scoped_lock lock{download_mutex};
        boost::container::small_vector<PendingDownload, 16> downloads;
        for (const ImageId id : download_images) {
            if (auto download = RecordImageDownload(id)) {
                downloads.push_back(*download);
            }
        }
        download_images.clear();
        if (!downloads.empty()) {
            scheduler.Finish();
            for (const PendingDownload& download : downloads) {
                WriteBack(download, true);
            }
        }
        return;
    }

    scheduler.WaitHostCopies();
    std::scoped_lock lock{readback_mutex, download_mutex};
    RetireReadbacks();
    for (const ImageId id : download_images) {
        Image& image = slot_images[id];
        if ((image.flags & GpuModified) == 0) {
            continue;
        }
        DownloadRegions regions;
        u64 expected = 0;
        u64 staging_size = 0;
        DescribeDownload(image, regions, expected, staging_size);
        if (!readback_queue.HasRoom(expected)) {
            ++readback_queue.budget_waits;
            scheduler.Finish();
            RetireReadbacks();
        }
        const auto download = RecordImageDownload(id);
        if (!download) {
            continue;
        }
        if (!readback_queue.HasRoom(download->size)) {
            scheduler.Finish();
            WriteBack(*download, true);
            continue;
        }
        WatchReadback(download->address, download->size, true);
        if (diagnostics) {
            CountReadbackCopy(image);
        }
        readback_queue.Push(
            {download->address, download->size, scheduler.CurrentTick(), download->staging});
    }
    download_images.clear();
    if (diagnostics) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_readback_report >= std::chrono::nanoseconds{ReportIntervalNs}) {
            PrintReadbackProfile();
            last_readback_report = now;
        }
    }
}

void TextureCache::PrintReadbackProfile() {
    ReadbackQueue& q = readback_queue;
    std::printf("Readback profile: queued %llu, completed %llu, demand/budget waits %llu, "
                "canceled %llu, pending %.2f MiB, peak %.2f MiB\n",
                static_cast<unsigned long long>(q.queued),
                static_cast<unsigned long long>(q.completed),
                static_cast<unsigned long long>(q.budget_waits),
                static_cast<unsigned long long>(q.canceled),
                static_cast<double>(q.pending_bytes) / 1048576.0,
                static_cast<double>(q.peak_bytes) / 1048576.0);
    q.queued = 0;
    q.completed = 0;
    q.budget_waits = 0;
    q.canceled = 0;
    // Entries still pending carry over, so the next peak starts from their bytes and not from 0.
    q.peak_bytes = q.pending_bytes;
    readback_source_stats.Report(stdout);
    if (stale_readback) {
        std::printf("Readback byte rule: %llu CPU writes went on without waiting\n",
                    static_cast<unsigned long long>(q.byte_rule_writes));
        q.byte_rule_writes = 0;
    }
    // Unused slots have 0 copies and sort to the end, so the loop below can stop at the first one.
    std::stable_sort(readback_images.begin(), readback_images.end(),
                     [](const ReadbackImageStat& a, const ReadbackImageStat& b) {
                         return a.copies > b.copies;
                     });
    for (std::size_t i = 0; i < 4 && readback_images[i].copies != 0; ++i) {
        const ReadbackImageStat& s = readback_images[i];
        std::printf("Readback image %#llx: %ux%u, %u bits, %s, %u copies, %u CPU accesses while "
                    "pending\n",
                    static_cast<unsigned long long>(s.address), s.width, s.height, s.bits,
                    vk::to_string(static_cast<vk::Format>(s.format)).c_str(), s.copies,
                    s.cpu_accesses);
    }
    // Clearing frees the slots for other addresses and lets the next report cover its own
    // interval.
    readback_images.fill({});
    std::fflush(stdout);
}

void TextureCache::DownloadImageMemory(ImageId image_id, bool sync) {
    Image& image = slot_images[image_id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageDownload);
    DownloadRegions regions;
    u64 size = 0;
    u64 staging_size = 0;
    if (!DescribeDownload(image, regions, size, staging_size)) {
        return;
    }
    ForgetUploadedLevels(image);
    const bool held = !sync;
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingBufferPool().Request(staging_size, MemoryType::HostCached, 16, held);
    RecordDownloadCopy(image, regions, staging);
    const PendingDownload download{image.info.guest_address, size, staging};
    if (sync) {
        scheduler.Finish();
        WriteBack(download, false);
        return;
    }
    // The staging pool is not locked: its memory goes back on the command-processor thread.
    Vulkan::Runtime* owner = &runtime;
    AmdGpu::Corvane* processor = command_processor;
    scheduler.DeferPriorityOperation([owner, processor, download] {
        WriteToGuest(download);
        const auto release = [owner, staging = download.staging] {
            owner->GetStagingBufferPool().FreeDeferred(staging);
        };
        if (processor != nullptr) {
            processor->SendCommand<false>(release);
        } else {
            release();
        }
    });
}

} // namespace VideoCore
