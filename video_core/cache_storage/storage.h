#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

enum class BlobType : u32 {
    ShaderMeta = 0,
    ShaderBinary = 1,
    PipelineKey = 2,
    ShaderProfile = 3,
};

// "meta", "spv", "key" or "bin".
std::string GetBlobFileExtension(BlobType type);

// Stored blobs are outside input: larger ones are refused unread.
constexpr u64 MaxBlobSize = u64{64} << 20;

// Queues the write of `data` to `path` (its extension replaced by the type's) on the cache IO
// thread. The file appears whole or not at all.
template <typename T>
bool WriteVector(BlobType type, std::filesystem::path path, std::vector<T>&& data);

// Reads the blob at `path` (extension replaced) into `out`; a missing, unreadable or oversized
// file gives an empty `out`. u32 blobs read whole words only. True when something that can never
// be read as a blob (a directory, a FIFO, an oversized file) stands in the blob's place.
template <typename T>
bool LoadVector(BlobType type, std::filesystem::path path, std::vector<T>& out,
                bool quiet = false);

// The key with which the stores tag the modules they write, kept beside the game folders so
// that a game's folder copied from elsewhere does not bring it along.
using SealKey = std::array<u8, 32>;
inline constexpr std::string_view SealKeyFileName = "store.key";
// The key in the file, made there first when there is none or it is damaged (one line says so);
// nothing when it cannot be had. A link stays a link: the key is read, and made, where it points.
// Temporaries of the key that a killed process left beside it go first.
std::optional<SealKey> LoadSealKey(const std::filesystem::path& path);

// The IO thread's body: runs queued writes in order; on a stop it runs what is queued first.
void ProcessIO(const std::stop_token& stop);

// The pipeline store: one file per blob in the game's folder under the user cache folder.
class DataBase {
public:
    using BlobFn = std::function<void(std::vector<u8>&& data, const std::string& name)>;
    using StopFn = std::function<bool()>;
    using CountFn = std::function<void(size_t count)>;

    DataBase() = default;
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Opens the folder of the game's serial, creating it, and starts the IO thread. A serial
    // that is not a plain folder name leaves the store closed. The first process to open the
    // folder owns it while its store is open, and removes the blob temporaries left there.
    void Open();
    // Writes everything queued, stops the IO thread and closes the store.
    void Close();
    bool IsOpened() const {
        return opened.load(std::memory_order_acquire);
    }
    const std::filesystem::path& Folder() const {
        return folder;
    }
    // This store's key, read when it opens; nothing when it could not be had. While the store
    // is open it does not change.
    const std::optional<SealKey>& Key() const {
        return key;
    }

    // Queues the write; true means queued, false that the store is closed.
    bool Save(BlobType type, const std::string& name, std::vector<u8>&& data);
    bool Save(BlobType type, const std::string& name, std::vector<u32>&& data);
    // Reads the blob; a closed store leaves `out` as it is.
    void Load(BlobType type, const std::string& name, std::vector<u8>& out);
    void Load(BlobType type, const std::string& name, std::vector<u32>& out);
    // As Load, but without a word to the log; false when nothing was read.
    bool TryLoad(BlobType type, const std::string& name, std::vector<u8>& out);
    // Queues the removal of the blob behind the writes queued before it; false while closed.
    bool Remove(BlobType type, const std::string& name);

    // Blobs of the type in the folder; temporary files never count.
    size_t CountBlobs(BlobType type);
    // Hands every readable blob of the type to `fn` with its name (file name without the
    // extension), until `stop` answers true. A missing folder delivers nothing. The folder is
    // listed once, and `counted` told how many blobs it holds (as CountBlobs) before the first.
    void ForEachBlob(BlobType type, const BlobFn& fn, const StopFn& stop = {},
                     const CountFn& counted = {});
    // Removes every file directly in the folder; sub-folders stay.
    void Clear();

    // Load and ForEachBlob may run on several threads and beside the IO thread.
    bool ConcurrentReads() const {
        return true;
    }
    void FinishPreload() {}

private:
    template <typename T>
    bool SaveVector(BlobType type, const std::string& name, std::vector<T>&& data);
    // Queues the removal of what stands in the blob's place if it still is no readable blob.
    void RemoveMisplaced(BlobType type, const std::string& name);

    std::jthread io_thread;
    std::filesystem::path folder;
    int folder_lock = -1; // the folder, open while the store is; locked when this process owns it
    std::optional<SealKey> key;
    std::atomic<bool> opened{false};
};

} // namespace Storage
