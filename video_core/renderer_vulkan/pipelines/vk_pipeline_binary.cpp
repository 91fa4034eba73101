/*
 * Creates graphics pipelines through a folder of stored driver binaries, falling back to ordinary
 * compilation when that route fails. A request asks the driver for the pipeline's key, turns it
 * into a file name, loads and checks that file, and builds the pipeline from the binaries inside;
 * on a miss it compiles with capture and saves what the driver hands back. Files carry both keys
 * and a trailing hash, and are checked against them before any binary reaches the driver. Driver
 * work goes through the PipelineBinaryDriver interface, so the flow stays the same whichever
 * implementation is passed in. Process-wide atomic counters record outcomes and times, and a mutex
 * guards the index of older file names.
 */
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_binary.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace Vulkan {

namespace {

// Hits and misses together count the requests that went through the cache. A rejected restore is
// not a third outcome: it goes on to compile, so it also counts as a miss.
std::atomic<u64> binary_hits{0};
std::atomic<u64> binary_misses{0};
std::atomic<u64> binary_rejected{0};
std::atomic<u64> binary_saved{0};
std::atomic<u64> binary_errors{0};
// Restore time covers only the creation from binaries, whether it succeeds or not. Key query, file
// loading and handle creation have their own totals below.
std::atomic<u64> binary_restore_ns{0};
std::atomic<u64> binary_restore_calls{0};
// A failed capturing creation followed by the plain one adds two calls here for a single miss.
std::atomic<u64> binary_compile_ns{0};
std::atomic<u64> binary_compile_calls{0};
std::atomic<u64> binary_key_ns{0};
std::atomic<u64> binary_load_ns{0};
std::atomic<u64> binary_handles_ns{0};

// Part of the temporary file name in Save, keeping names distinct when two threads read the same
// clock value.
std::atomic<u64> save_sequence{0};

using Clock = std::chrono::steady_clock;

// Lowest byte first whatever the host order, to match FieldReader: 0x01020304 is stored as 04 03
// 02 01.
void AppendU32(std::vector<u8>& out, u32 value) {
    for (u32 i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void AppendU64(std::vector<u8>& out, u64 value) {
    for (u32 i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void AppendBytes(std::vector<u8>& out, std::span<const u8> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads little-endian fields up to an end, refusing any read past it.
class FieldReader {
public:
    // Keeps only a view, so the bytes must outlive the reader and the spans Take returns.
    FieldReader(std::span<const u8> bytes_) : bytes{bytes_} {}

    // The width may be at most 8, the bytes of the result. A refused read leaves the position
    // alone. Bytes 10 02 read with width 2 give 0x10 | 0x02 << 8 = 0x0210.
    std::optional<u64> Read(u32 width) {
        if (Remaining() < width) {
            return std::nullopt;
        }
        u64 value = 0;
        for (u32 i = 0; i < width; ++i) {
            value |= u64{bytes[pos + i]} << (8 * i);
        }
        pos += width;
        return value;
    }
    // The count may come straight from a file. It is compared with what remains rather than added
    // to the position, so a huge value cannot wrap round and pass.
    std::optional<std::span<const u8>> Take(u64 count) {
        if (Remaining() < count) {
            return std::nullopt;
        }
        const auto part = bytes.subspan(pos, count);
        pos += count;
        return part;
    }
    // Cannot underflow, because the position moves only after a check against this value.
    u64 Remaining() const {
        return bytes.size() - pos;
    }

private:
    std::span<const u8> bytes;
    std::size_t pos = 0;
};

// The sizes must be compared first: this form of std::equal reads as many bytes from b as a holds.
bool SameBytes(std::span<const u8> a, std::span<const u8> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Legacy files ("<16 hex digits>_<pipeline key hex>.bin") by folder, then by the key text.
struct LegacyFile {
    std::filesystem::path path;
    // The number spelled by the 16 hex digits of the name; Decode requires the same number in the
    // file's header.
    u64 legacy_value;
};
using LegacyIndex = std::multimap<std::string, LegacyFile>;

std::mutex legacy_mutex;
// A folder is scanned at its first legacy lookup and the result is kept, even when empty, so later
// misses cost no directory walk. Files that appear afterwards are not noticed.
std::map<std::filesystem::path, LegacyIndex> legacy_indexes; // guarded by legacy_mutex

// Exactly 16 digits fill 64 bits, so the shifts lose nothing. Both letter cases are accepted, and
// any other character refuses the whole text.
std::optional<u64> ParseHex16(std::string_view text) {
    if (text.size() != 16) {
        return std::nullopt;
    }
    u64 value = 0;
    for (const char c : text) {
        u32 digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // The shift binds tighter than the or. For a text ending in "ff" after zeros, the last two
        // steps give 15, then 15 << 4 | 15 = 255.
        value = value << 4 | digit;
    }
    return value;
}

// A folder that is missing or cannot be opened gives an empty index, not an error.
LegacyIndex ScanLegacyFiles(const std::filesystem::path& folder) {
    LegacyIndex index;
    std::error_code ec;
    std::filesystem::directory_iterator it{folder, ec};
    if (ec) {
        return index;
    }
    // The error_code form of increment does not throw on a filesystem error; the walk ends there
    // and the entries found so far are kept.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".bin") {
            continue;
        }
        const std::string stem = path.stem().string();
        // 18 is the shortest possible stem: 16 digits, the underscore and one character of key.
        // Names made by PipelineBinaryFileName have a hex digit at position 16, so they are never
        // taken for legacy files.
        if (stem.size() < 18 || stem[16] != '_') {
            continue;
        }
        if (const auto value = ParseHex16(std::string_view{stem}.substr(0, 16))) {
            index.emplace(stem.substr(17), LegacyFile{path, *value});
        }
    }
    return index;
}

std::optional<PipelineBinaryCache::Binaries> LoadLegacyBinary(const std::filesystem::path& folder,
                                                              std::string_view key_text,
                                                              std::span<const u8> global_key,
                                                              std::span<const u8> pipeline_key) {
    // Held through the file loads as well, since the loop walks entries of the shared map. Legacy
    // lookups therefore run one at a time.
    std::scoped_lock lock{legacy_mutex};
    auto found = legacy_indexes.find(folder);
    if (found == legacy_indexes.end()) {
        found = legacy_indexes.emplace(folder, ScanLegacyFiles(folder)).first;
    }
    const auto [first, last] = found->second.equal_range(std::string{key_text});
    for (auto it = first; it != last; ++it) {
        // Each candidate is checked against the number from its own name, and the first that
        // decodes wins. A file that fails only moves the search to the next one.
        auto binaries = PipelineBinaryCache::Load(it->second.path, global_key, pipeline_key,
                                                  it->second.legacy_value);
        if (binaries) {
            return binaries;
        }
    }
    return std::nullopt;
}

// Called after a request has been counted, so a line appears at totals such as 256 and 512.
void PrintCounterLineAtMultiples() {
    const u64 total = binary_hits.load() + binary_misses.load();
    if (total != 0 && total % 256 == 0) {
        ReportPipelineBinaryCache();
    }
}

// Runs one driver creation, its time going to the driver time and, for a compile, to the
// compile counters.
template <typename Create>
std::pair<vk::Result, vk::Pipeline> Timed(bool compile, Create&& create) {
    const auto start = Clock::now();
    auto created = create();
    const u64 ns = NanosSince(start);
    g_velmoraport_pipeline_driver_ns += ns;
    if (compile) {
        binary_compile_ns += ns;
        ++binary_compile_calls;
    }
    return created;
}

// Compile and capture; whatever fails, the compiled pipeline is returned.
std::pair<vk::Result, vk::Pipeline> CompileAndCapture(PipelineBinaryDriver& driver,
                                                      vk::PipelineCache cache,
                                                      const vk::GraphicsPipelineCreateInfo& info,
                                                      std::span<const u8> global_key,
                                                      std::span<const u8> pipeline_key,
                                                      const std::filesystem::path& path) {
    // Counted before the driver is called, so a compile that fails is still a miss.
    ++binary_misses;
    const auto [result, pipeline] = Timed(true, [&] { return driver.CreateCapturing(info); });
    // Capture must not cost the caller a pipeline: whatever handle came back is destroyed and the
    // pipeline is created again without capture, this time with the Vulkan pipeline cache. That
    // second result is returned even if it is a failure.
    if (result != vk::Result::eSuccess) {
        ++binary_errors;
        if (pipeline) {
            driver.DestroyPipeline(pipeline);
        }
        return Timed(true, [&] { return driver.Create(info, cache); });
    }

    // Declared outside the lambda so that handles already made are still destroyed after an early
    // return or an exception.
    PipelineBinaryDriver::Handles handles;
    try {
        // A lambda lets each failed step leave with a plain return and still reach the release
        // calls below.
        const auto save = [&] {
            const std::optional<u32> count = driver.CapturedCount(pipeline);
            // The count is checked before any handle is made, so a pipeline with nothing captured,
            // or with more than a file may hold, stops here.
            if (!count || *count == 0 || *count > PipelineBinaryCache::MaxBinaries) {
                ++binary_errors;
                return;
            }
            auto made = driver.CreateHandlesFromPipeline(pipeline);
            if (!made) {
                ++binary_errors;
                return;
            }
            handles = std::move(*made);
            if (handles.empty() || handles.size() > PipelineBinaryCache::MaxBinaries) {
                ++binary_errors;
                return;
            }
            PipelineBinaryCache::Binaries binaries;
            u64 total_data = 0;
            for (const u64 handle : handles) {
                auto binary_info = driver.QueryBinary(handle);
                // The reported size is checked before ReadBinary is asked for that many bytes.
                if (!binary_info || binary_info->data_size == 0 ||
                    binary_info->data_size > PipelineBinaryCache::MaxDataSize ||
                    !PipelineBinaryCache::ValidKey(binary_info->key)) {
                    ++binary_errors;
                    return;
                }
                total_data += binary_info->data_size;
                // MaxDataSize limits the sum of all binaries here, not just each one alone.
                if (total_data > PipelineBinaryCache::MaxDataSize) {
                    ++binary_errors;
                    return;
                }
                auto data = driver.ReadBinary(handle, binary_info->data_size);
                if (!data || data->size() != binary_info->data_size) {
                    ++binary_errors;
                    return;
                }
                binaries.push_back({std::move(binary_info->key), std::move(*data)});
            }
            // The legacy value is 0 because CreateCachedGraphicsPipeline loads files of the
            // current name with 0; another value would make Decode refuse them.
            const std::vector<u8> file =
                PipelineBinaryCache::Encode(global_key, pipeline_key, 0, binaries);
            if (!file.empty() && PipelineBinaryCache::Save(path, file)) {
                ++binary_saved;
            } else {
                ++binary_errors;
            }
        };
        save();
    } catch (const std::exception&) {
        ++binary_errors;
    }
    // Comes after the binaries have been read, and runs whether or not saving worked. A failure is
    // only counted, as the pipeline itself is still returned.
    if (!driver.ReleaseCapturedData(pipeline)) {
        ++binary_errors;
    }
    if (!handles.empty()) {
        driver.DestroyHandles(handles);
    }
    return {vk::Result::eSuccess, pipeline};
}

// Binary key queries and capture need an extension the headers lack: every call here falls
// back to plain creation.
class PlainDriver final : public PipelineBinaryDriver {
public:
    // The device is borrowed and is not destroyed here.
    explicit PlainDriver(vk::Device device_) : device{device_} {}

    std::pair<vk::Result, vk::Pipeline> Create(const vk::GraphicsPipelineCreateInfo& info,
                                               vk::PipelineCache cache) override {
        vk::Pipeline pipeline{};
        const vk::Result result = device.createGraphicsPipelines(cache, 1, &info, nullptr, &pipeline);
        return {result, pipeline};
    }
    // No key means CreateCachedGraphicsPipeline goes straight to Create, before it looks for a
    // file or tries to capture.
    std::optional<std::vector<u8>> PipelineKey(const vk::GraphicsPipelineCreateInfo&) override {
        return std::nullopt;
    }
    std::optional<Handles> CreateHandles(std::span<const PipelineBinaryCache::Binary>) override {
        return std::nullopt;
    }
    std::pair<vk::Result, vk::Pipeline> CreateFromBinaries(const vk::GraphicsPipelineCreateInfo&,
                                                           const Handles&) override {
        // An error with a null pipeline, so callers take their failure path and have nothing to
        // destroy.
        return {vk::Result::eErrorFeatureNotPresent, vk::Pipeline{}};
    }
    std::pair<vk::Result, vk::Pipeline> CreateCapturing(
        const vk::GraphicsPipelineCreateInfo&) override {
        return {vk::Result::eErrorFeatureNotPresent, vk::Pipeline{}};
    }
    std::optional<u32> CapturedCount(vk::Pipeline) override {
        return std::nullopt;
    }
    std::optional<Handles> CreateHandlesFromPipeline(vk::Pipeline) override {
        return std::nullopt;
    }
    std::optional<BinaryInfo> QueryBinary(u64) override {
        return std::nullopt;
    }
    std::optional<std::vector<u8>> ReadBinary(u64, u64) override {
        return std::nullopt;
    }
    bool ReleaseCapturedData(vk::Pipeline) override {
        return false;
    }
    void DestroyHandles(const Handles&) override {}
    void DestroyPipeline(vk::Pipeline pipeline) override {
        device.destroyPipeline(pipeline);
    }

private:
    vk::Device device;
};

} // namespace

// Encode and Decode apply the same bounds, 1 to MaxKeySize bytes, to global, pipeline and binary
// keys alike.
bool PipelineBinaryCache::ValidKey(std::span<const u8> key) {
    return !key.empty() && key.size() <= MaxKeySize;
}

// Returns an empty vector when a limit is broken, which callers must treat as failure. The order
// written here is the order Decode reads: magic, version, legacy value, the two keys, the count,
// the binaries, the hash. Each key and data block follows its own 4-byte length.
std::vector<u8> PipelineBinaryCache::Encode(std::span<const u8> global_key,
                                            std::span<const u8> pipeline_key, u64 legacy_value,
                                            std::span<const Binary> binaries) {
    if (!ValidKey(global_key) || !ValidKey(pipeline_key) || binaries.empty() ||
        binaries.size() > MaxBinaries) {
        return {};
    }
    // The 16 covers magic, version and legacy value; each 4 is a length or the count, and the 8 is
    // the hash. With keys of 4 and 20 bytes this gives 60, and a binary with a 16-byte key and 100
    // bytes of data adds 8 + 16 + 100, making 184.
    u64 size = 16 + 4 + global_key.size() + 4 + pipeline_key.size() + 4 + 8;
    for (const Binary& binary : binaries) {
        if (!ValidKey(binary.key) || binary.data.empty() || binary.data.size() > MaxDataSize) {
            return {};
        }
        size += 8 + binary.key.size() + binary.data.size();
        // Tested after each binary, so an oversized set is refused before anything is reserved or
        // copied.
        if (size > MaxFileSize) {
            return {};
        }
    }
    std::vector<u8> out;
    out.reserve(size);
    AppendU32(out, Magic);
    AppendU32(out, Version);
    AppendU64(out, legacy_value);
    AppendU32(out, static_cast<u32>(global_key.size()));
    AppendBytes(out, global_key);
    AppendU32(out, static_cast<u32>(pipeline_key.size()));
    AppendBytes(out, pipeline_key);
    AppendU32(out, static_cast<u32>(binaries.size()));
    for (const Binary& binary : binaries) {
        AppendU32(out, static_cast<u32>(binary.key.size()));
        AppendBytes(out, binary.key);
        AppendU32(out, static_cast<u32>(binary.data.size()));
        AppendBytes(out, binary.data);
    }
    // The hash covers every byte before it, so it must be appended last.
    AppendU64(out, XXH3_64bits(out.data(), out.size()));
    return out;
}

std::optional<PipelineBinaryCache::Binaries> PipelineBinaryCache::Decode(
    std::span<const u8> file, std::span<const u8> global_key, std::span<const u8> pipeline_key,
    u64 legacy_value) {
    // Splitting off the 8-byte hash needs at least that many bytes.
    if (file.size() < 8 || file.size() > MaxFileSize) {
        return std::nullopt;
    }
    const std::span<const u8> body = file.first(file.size() - 8);
    FieldReader trailer{file.last(8)};
    // Checked before any field is parsed, so a truncated or damaged file stops here. A failed read
    // gives an empty optional, which compares unequal to any value; the header test below relies
    // on this too.
    if (trailer.Read(8) != XXH3_64bits(body.data(), body.size())) {
        return std::nullopt;
    }
    FieldReader reader{body};
    if (reader.Read(4) != Magic || reader.Read(4) != Version || reader.Read(8) != legacy_value) {
        return std::nullopt;
    }
    // The stored key is compared in full with the expected one, not just by length. The two calls
    // below must keep the file's order, because each moves the reader on.
    const auto read_key = [&](std::span<const u8> expected) {
        const std::optional<u64> size = reader.Read(4);
        if (!size || *size == 0 || *size > MaxKeySize) {
            return false;
        }
        const auto bytes = reader.Take(*size);
        return bytes && SameBytes(*bytes, expected);
    };
    if (!read_key(global_key) || !read_key(pipeline_key)) {
        return std::nullopt;
    }
    const std::optional<u64> count = reader.Read(4);
    if (!count || *count == 0 || *count > MaxBinaries) {
        return std::nullopt;
    }
    Binaries binaries;
    for (u64 i = 0; i < *count; ++i) {
        const std::optional<u64> key_size = reader.Read(4);
        if (!key_size || *key_size == 0 || *key_size > MaxKeySize) {
            return std::nullopt;
        }
        const auto key = reader.Take(*key_size);
        // If the key could not be taken, the size stays empty and the test below handles both
        // failures.
        const std::optional<u64> data_size = key ? reader.Read(4) : std::nullopt;
        if (!data_size || *data_size == 0 || *data_size > MaxDataSize) {
            return std::nullopt;
        }
        const auto data = reader.Take(*data_size);
        if (!data) {
            return std::nullopt;
        }
        // Copies out of the file buffer, so the result may outlive it; Load frees its buffer on
        // return.
        binaries.push_back({{key->begin(), key->end()}, {data->begin(), data->end()}});
    }
    // The count must account for the whole body; leftover bytes refuse the file even though the
    // hash matched.
    if (reader.Remaining() != 0) {
        return std::nullopt;
    }
    return binaries;
}

// Writes a temporary file, flushes it and renames it over the target, so a reader opening the path
// sees the old file or the complete new one. Missing parent folders are created first.
bool PipelineBinaryCache::Save(const std::filesystem::path& path, std::span<const u8> bytes) {
    if (bytes.empty() || bytes.size() > MaxFileSize) {
        return false;
    }
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return false;
        }
    }
    // The temporary file sits beside the target, because a rename cannot cross filesystems.
    const std::filesystem::path temp =
        path.string() + fmt::format(".{}.{}.tmp", Clock::now().time_since_epoch().count(),
                                    save_sequence.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool written = true;
    // One write may take fewer bytes than asked, so the loop resumes after what was accepted.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure as well; retrying it could loop without progress.
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A rename that lands before the data would leave an empty or torn file after a crash.
    written = written && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when writing has
    // already failed.
    written = ::close(fd) == 0 && written;
    if (written) {
        std::filesystem::rename(temp, path, ec);
        written = !ec;
    }
    // Covers a failed rename too. The outcome is already decided, so an error while removing the
    // leftover is ignored.
    if (!written) {
        std::filesystem::remove(temp, ec);
    }
    return written;
}

std::optional<PipelineBinaryCache::Binaries> PipelineBinaryCache::Load(
    const std::filesystem::path& path, std::span<const u8> global_key,
    std::span<const u8> pipeline_key, u64 legacy_value) {
    // Opened at the end so that tellg gives the size, hence the seek back before reading.
    std::ifstream file{path, std::ios::binary | std::ios::ate};
    if (!file) {
        return std::nullopt;
    }
    const std::streamoff size = file.tellg();
    // A failed tellg returns -1 and is refused here together with empty files. The upper limit is
    // applied before the buffer is allocated.
    if (size < 1 || static_cast<u64>(size) > MaxFileSize) {
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return std::nullopt;
    }
    return Decode(bytes, global_key, pipeline_key, legacy_value);
}

// Two lower-case hex digits per byte, so bytes 0a ff become "0aff.bin". LoadLegacyBinary matches
// this same text exactly, so changing the format would lose existing files of both kinds.
std::string PipelineBinaryFileName(std::span<const u8> pipeline_key) {
    std::string name;
    name.reserve(pipeline_key.size() * 2 + 4);
    for (const u8 byte : pipeline_key) {
        name += fmt::format("{:02x}", byte);
    }
    return name + ".bin";
}

// Each counter is read separately, so while other threads create pipelines the values may not
// belong to one moment.
PipelineBinaryStats GetPipelineBinaryStats() {
    return {
        .hits = binary_hits.load(),
        .misses = binary_misses.load(),
        .rejected = binary_rejected.load(),
        .saved = binary_saved.load(),
        .errors = binary_errors.load(),
        .restore_ns = binary_restore_ns.load(),
        .restore_calls = binary_restore_calls.load(),
        .compile_ns = binary_compile_ns.load(),
        .compile_calls = binary_compile_calls.load(),
        .key_ns = binary_key_ns.load(),
        .load_ns = binary_load_ns.load(),
        .handles_ns = binary_handles_ns.load(),
    };
}

std::string FormatPipelineBinaryLine(const PipelineBinaryStats& s) {
    const auto each_ms = [](u64 ns, u64 calls) {
        // Zero calls divide by 1 and print 0.000 instead of dividing by zero. 3,000,000 ns over 2
        // calls gives 1,500,000 ns, printed as 1.500 ms.
        return static_cast<double>(ns) / static_cast<double>(calls == 0 ? 1 : calls) / 1e6;
    };
    return fmt::format("Pipeline binary cache: {} hits, {} compiled, {} rejected, {} saved, {} "
                       "cache errors (restore {:.3f} ms, compile {:.3f} ms each)\n",
                       s.hits, s.misses, s.rejected, s.saved, s.errors,
                       each_ms(s.restore_ns, s.restore_calls),
                       each_ms(s.compile_ns, s.compile_calls));
}

void ReportPipelineBinaryCache() {
    const std::string line = FormatPipelineBinaryLine(GetPipelineBinaryStats());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::pair<vk::Result, vk::Pipeline> CreateCachedGraphicsPipeline(
    PipelineBinaryDriver& driver, vk::PipelineCache cache,
    const vk::GraphicsPipelineCreateInfo& info, std::span<const u8> global_key,
    const std::filesystem::path& folder, bool cache_enabled) {
    // A request that bypasses the cache adds only to the driver time, leaving the hit, miss and
    // compile figures about cached requests alone.
    if (global_key.empty() || !cache_enabled || folder.empty()) {
        return Timed(false, [&] { return driver.Create(info, cache); });
    }

    const auto key_start = Clock::now();
    const std::optional<std::vector<u8>> pipeline_key = driver.PipelineKey(info);
    binary_key_ns += NanosSince(key_start);
    // Without usable keys there is no file to look up or write, so this counts as both an error
    // and a miss and compiles without capture.
    if (!pipeline_key || !PipelineBinaryCache::ValidKey(global_key) ||
        !PipelineBinaryCache::ValidKey(*pipeline_key)) {
        ++binary_errors;
        ++binary_misses;
        auto created = Timed(true, [&] { return driver.Create(info, cache); });
        PrintCounterLineAtMultiples();
        return created;
    }

    const std::string file_name = PipelineBinaryFileName(*pipeline_key);
    const std::filesystem::path path = folder / file_name;
    const auto load_start = Clock::now();
    std::optional<PipelineBinaryCache::Binaries> binaries;
    try {
        binaries = PipelineBinaryCache::Load(path, global_key, *pipeline_key, 0);
        if (!binaries) {
            const std::string_view key_text =
                std::string_view{file_name}.substr(0, file_name.size() - 4);
            binaries = LoadLegacyBinary(folder, key_text, global_key, *pipeline_key);
            if (binaries) {
                // A legacy find is stored again under the current name with legacy value 0, so the
                // next request loads it directly. If that save returns false, the binaries are
                // still used.
                const std::vector<u8> file =
                    PipelineBinaryCache::Encode(global_key, *pipeline_key, 0, *binaries);
                if (!file.empty() && PipelineBinaryCache::Save(path, file)) {
                    ++binary_saved;
                }
            }
        }
    } catch (const std::exception&) {
        // Also drops binaries that were already loaded if rewriting them threw; the request then
        // goes on to compile.
        binaries.reset();
    }
    binary_load_ns += NanosSince(load_start);

    if (binaries) {
        const auto handles_start = Clock::now();
        std::optional<PipelineBinaryDriver::Handles> handles;
        try {
            handles = driver.CreateHandles(*binaries);
        } catch (const std::exception&) {
            handles.reset();
        }
        binary_handles_ns += NanosSince(handles_start);
        if (handles) {
            const auto restore_start = Clock::now();
            const auto [result, pipeline] = driver.CreateFromBinaries(info, *handles);
            const u64 ns = NanosSince(restore_start);
            g_velmoraport_pipeline_driver_ns += ns;
            binary_restore_ns += ns;
            ++binary_restore_calls;
            // Released before the result is examined, so success and failure both free the
            // handles.
            driver.DestroyHandles(*handles);
            if (result == vk::Result::eSuccess) {
                ++binary_hits;
                PrintCounterLineAtMultiples();
                return {result, pipeline};
            }
            if (pipeline) {
                driver.DestroyPipeline(pipeline);
            }
        }
        // Reached when the driver gave no handles or the creation failed. The compile below saves
        // to the same path, so a successful save replaces the file for next time.
        ++binary_rejected;
    }

    auto created = CompileAndCapture(driver, cache, info, global_key, *pipeline_key, path);
    PrintCounterLineAtMultiples();
    return created;
}

// Wraps the device in a PlainDriver that lives only for this call. Only the first key_size bytes
// of the global key are passed on, and a size of 0 makes the call bypass the cache.
std::pair<vk::Result, vk::Pipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const GraphicsPipelineKey&, const PipelineBinaryKey& global_key,
    const std::filesystem::path& folder) {
    PlainDriver driver{device};
    return CreateCachedGraphicsPipeline(
        driver, cache, info, std::span<const u8>{global_key.key.data(), global_key.key_size},
        folder, EmulatorSettingsImpl::IsPipelineCacheEnabled());
}

} // namespace Vulkan
