/*
 * Provides the game and runtime side that the movie player's tests run against. The two runtime
 * functions are defined here with C linkage, so the player's path lookups and thread attaches end
 * up in this binary's globals. The allocator and file fakes hand out records of plain function
 * pointers whose user pointer leads back to the fake object, where calls are counted for the tests
 * to inspect. A fake must therefore stay at its address and outlive the player using it.
 */
#include "fakes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"

namespace {

std::filesystem::path g_app0;
// Atomic because attaches come from the player's own threads. It counts calls over the whole
// process and is not reset here, so a test should compare it with an earlier reading.
std::atomic<int> g_attaches{0};

} // namespace

extern "C" __attribute__((visibility("default"))) void runtime_thread_attach_host(const char*) {
    ++g_attaches;
}

extern "C" __attribute__((visibility("default"))) int runtime_file_translate(const char* guest,
                                                                             char* out,
                                                                             uint64_t size) {
    const std::string_view path{guest};
    constexpr std::string_view prefix = "/app0/";
    // Tested before the prefix, so a path with two dots in a row gets EACCES wherever it points,
    // even inside a file name.
    if (path.find("..") != std::string_view::npos) {
        return EACCES;
    }
    if (!path.starts_with(prefix)) {
        return ENOENT;
    }
    const std::string host = (g_app0 / path.substr(prefix.size())).string();
    // The extra byte is the terminator: a 10-character path needs a size of at least 11. On
    // failure out is left untouched. Whether the file exists is not checked, so a missing one
    // still translates with 0.
    if (host.size() + 1 > size) {
        return ENAMETOOLONG;
    }
    std::memcpy(out, host.c_str(), host.size() + 1);
    return 0;
}

namespace AvPlayerFakes {

void SetApp0(const std::filesystem::path& folder) {
    g_app0 = folder;
}

Anomalies TakeAnomalies() {
    // Static so that the mark survives between calls; both values are read before Reset starts the
    // next interval.
    static RenderTraceReader::Mark mark;
    Anomalies taken{mark.Anomalies(), mark.Counted(Vulkan::RenderTrace::Counter::AvplayerError)};
    mark.Reset();
    return taken;
}

namespace {

void* Allocate(Allocator* self, u32 alignment, u32 size, int& count) {
    std::scoped_lock lock{self->mutex};
    // With fail_after at 2, two allocations pass and the third gets null; 0 refuses from the first
    // one on.
    if (self->fail_after >= 0 && self->allocations >= self->fail_after) {
        return nullptr;
    }
    ++self->allocations;
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes at 64 become
    // 128. The live list keeps the requested 100.
    void* memory = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (memory != nullptr) {
        ++count;
        self->live.emplace_back(memory, size);
    }
    return memory;
}

void Free(Allocator* self, void* memory, int& count) {
    std::scoped_lock lock{self->mutex};
    const auto found = std::find_if(self->live.begin(), self->live.end(),
                                    [&](const auto& entry) { return entry.first == memory; });
    if (found == self->live.end()) {
        // A pointer that is not held, such as null or one already released, is only counted;
        // passing it to std::free could crash the test run.
        ++self->failed_frees;
        return;
    }
    self->live.erase(found);
    --count;
    std::free(memory);
}

} // namespace

int HostAttaches() {
    return g_attaches.load();
}

int Allocator::Live() {
    std::scoped_lock lock{mutex};
    return general + texture;
}

AvPlayerMemAllocator Allocator::Callbacks() {
    // Filled by position: user pointer, then the general pair, then the texture pair. Both pairs
    // share one lock and one live list and differ only in the counter they change.
    return AvPlayerMemAllocator{
        this,
        [](void* user, u32 alignment, u32 size) {
            auto* self = static_cast<Allocator*>(user);
            return Allocate(self, alignment, size, self->general);
        },
        [](void* user, void* memory) {
            auto* self = static_cast<Allocator*>(user);
            Free(self, memory, self->general);
        },
        [](void* user, u32 alignment, u32 size) {
            auto* self = static_cast<Allocator*>(user);
            return Allocate(self, alignment, size, self->texture);
        },
        [](void* user, void* memory) {
            auto* self = static_cast<Allocator*>(user);
            Free(self, memory, self->texture);
        },
    };
}

AvPlayerFileReplacement GameFile::Callbacks() {
    return AvPlayerFileReplacement{
        this,
        [](void* user, const char* path) {
            auto* self = static_cast<GameFile*>(user);
            ++self->opens;
            self->opened_path = path;
            return self->open_result;
        },
        [](void* user) {
            ++static_cast<GameFile*>(user)->closes;
            return 0;
        },
        [](void* user, u8* buffer, u64 position, u32 length) -> s32 {
            auto* self = static_cast<GameFile*>(user);
            // Logged before the forced result, so failed reads appear in the list too.
            self->reads.emplace_back(position, length);
            if (self->force_result) {
                return self->forced_result;
            }
            // Must come before the subtraction below, which is unsigned and would wrap for a
            // position past the end.
            if (position >= self->bytes.size()) {
                return 0;
            }
            // Reads near the end are shortened: with 100 bytes, position 90 and length 64 yield
            // 10.
            const u64 count = std::min<u64>(length, self->bytes.size() - position);
            std::memcpy(buffer, self->bytes.data() + position, count);
            return static_cast<s32>(count);
        },
        [](void* user) { return static_cast<u64>(static_cast<GameFile*>(user)->bytes.size()); },
    };
}

std::vector<u8> ReadFile(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

void WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    std::ofstream file{path, std::ios::binary};
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace AvPlayerFakes

// libx265 keeps some of its encoder's blocks to the end of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by name and skips leaks whose stack matches the
    // pattern; other leaks are still reported.
    return "leak:libx265\n";
}
