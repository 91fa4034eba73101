/*
 * Stores cache blobs as one file each in a per-game folder, and keeps a 32-byte key file beside
 * those folders. Saves and removals become tasks in one process-wide queue under m_request, and
 * the IO thread runs them in order, whereas loads and listings read the disk directly on the
 * caller's thread. A load that finds something unreadable as a blob in a blob's place queues its
 * removal. Opening sets the folder and key and starts the thread before the store accepts
 * requests. Closing first refuses requests, then drains the queue, joins the thread and gives up
 * the folder lock.
 */
#include "video_core/cache_storage/storage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/error.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "common/unique_function.h"

namespace Storage {

namespace fs = std::filesystem;

namespace {

// Write requests of every store, run one at a time by the IO thread.
std::deque<Common::UniqueFunction<void>> req_queue;
std::mutex m_request; // guards req_queue and the stores' opened flags against late submits
std::mutex submit_mutex;
// The _any variant is needed because its wait accepts a stop_token, so a stop request wakes the IO
// thread without a separate flag.
std::condition_variable_any request_cv;
// Tasks queued plus those still running: raised after the push, lowered only after the task has
// run. The IO thread sleeps while it is 0.
std::atomic<u32> num_requests{0};

// Callers hold m_request.
template <typename T>
void QueueWrite(BlobType type, fs::path path, std::vector<T>&& data);

// The count is raised outside submit_mutex, so the mutex is taken here before notifying. Otherwise
// the IO thread could test the count, find 0, and miss the notification just before it goes to
// sleep.
void Notify() {
    std::scoped_lock lock{submit_mutex};
    request_cv.notify_one();
}

// Loops because write may accept only part of the data: of 100 bytes with 60 taken, the next call
// offers the 40 at data + 60. A size of 0 succeeds without a call. On false, errno still holds the
// reason.
bool WriteAll(int fd, const u8* data, size_t size) {
    while (size != 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// A rename or link into the folder lasts once the folder itself is synced.
void SyncFolder(const fs::path& folder) {
    // Best effort: when the folder cannot be opened, the file is in place but its rename may not
    // survive a power loss.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Whether this start said that the store folder cannot be written.
std::atomic<bool> unwritable_said{false};

// A folder whose blobs cannot be made costs every start its compiles: said once a start.
void WarnUnwritable(const fs::path& folder, int error) {
    // Only refusals that concern the folder or its file system count. Other errors, such as a full
    // disk, do not mean that the folder is unwritable.
    if (error != EACCES && error != EPERM && error != EROFS) {
        return;
    }
    // exchange returns the old value, so only the first caller since the last reset logs.
    // DataBase::Open does the reset.
    if (!unwritable_said.exchange(true)) {
        LOG_WARNING(Render,
                    "Pipeline store folder {} cannot be written ({}): its pipelines are compiled "
                    "again at every start",
                    Common::FS::PathToUTF8String(folder), Common::NativeErrorToString(error));
    }
}

// Writes under "<path>.tmp", syncs, renames over the path and syncs the folder; a failure keeps
// the old file.
void WriteBlobFile(const fs::path& path, std::span<const u8> bytes) {
    const std::string final_name = path.string();
    const std::string temp_name = final_name + ".tmp";
    // O_TRUNC reuses a leftover temporary, and O_NOFOLLOW makes the open fail when a link stands
    // under that name instead of writing through it. For "ab.spv" the name is "ab.spv.tmp", whose
    // extension is ".tmp", so listings of blobs pass it over.
    const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) {
        WarnUnwritable(path.parent_path(), errno);
        return;
    }
    // The data must be on disk before the rename. In the other order a crash could leave the final
    // name on a file with missing contents.
    const bool written = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // Saved at once because close may overwrite errno.
    const int write_errno = errno;
    // close can report a write error that came late, so its failure also discards the temporary.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // When the write and sync succeeded, the failure came from close and errno is current;
        // otherwise the value saved before close is the reason.
        LOG_ERROR(Common_Filesystem, "Failed to write to file, error = {}",
                  Common::NativeErrorToString(written ? errno : write_errno));
        ::unlink(temp_name.c_str());
        return;
    }
    if (::rename(temp_name.c_str(), final_name.c_str()) != 0) {
        // Something that is not a blob in the blob's place goes, so the store repairs itself.
        std::error_code ec;
        // A directory called "ab.spv", for example, makes the rename fail. It is removed with its
        // contents and the rename tried once more. A regular file in the place is never removed
        // here, so the old blob survives other failures.
        if (!fs::is_regular_file(fs::symlink_status(path, ec)) && fs::exists(path, ec) &&
            fs::remove_all(path, ec) > 0 &&
            ::rename(temp_name.c_str(), final_name.c_str()) == 0) {
            SyncFolder(path.parent_path());
            return;
        }
        ::unlink(temp_name.c_str());
        return;
    }
    SyncFolder(path.parent_path());
}

// The process id in "<file name>.<pid>.tmp", or 0 when `name` is not of that form.
pid_t TemporaryOwner(std::string_view name, std::string_view file_name) {
    // Traced for "store.key.1234.tmp" with file name "store.key": the cuts leave ".1234", then
    // "1234", and the result is 1234. "store.key.tmp" leaves nothing between the cuts and gives 0.
    if (!name.starts_with(file_name) || !name.ends_with(".tmp")) {
        return 0;
    }
    name.remove_prefix(file_name.size());
    name.remove_suffix(4);
    if (name.size() < 2 || name.front() != '.') {
        return 0;
    }
    name.remove_prefix(1);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The digits must fill the whole rest: "12x" stops early and a number too large for pid_t
    // reports an error, both giving 0. Refusing zero and negative values matters because kill
    // would take them as process groups.
    return error == std::errc{} && end == name.data() + name.size() && pid > 0 ? pid : 0;
}

// Removes the key temporaries beside `key` that a process no longer alive left, killed while it
// made the key; a live process's stays.
void RemoveDeadKeyTemporaries(const fs::path& key) {
    const std::string file_name = key.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it{key.parent_path(), ec}, end; !ec && it != end;
         it.increment(ec)) {
        const pid_t owner = TemporaryOwner(it->path().filename().string(), file_name);
        std::error_code entry_ec;
        // symlink_status does not follow links, so a link with a matching name is left alone.
        if (owner == 0 || !fs::is_regular_file(fs::symlink_status(it->path(), entry_ec))) {
            continue;
        }
        // Signal 0 sends nothing and only tests whether the process exists. Failure with EPERM
        // means it lives under another user, so ESRCH alone counts as dead. A file with this
        // process's own id comes from an earlier process with the same id, and would make the
        // O_EXCL open in LoadSealKey fail.
        if (owner == ::getpid() || (::kill(owner, 0) != 0 && errno == ESRCH)) {
            fs::remove(it->path(), entry_ec);
        }
    }
}

// Removes the blob temporaries in a folder this process owns: only a writer killed mid-write
// leaves one.
void RemoveBlobTemporaries(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->path().extension() == ".tmp" &&
            fs::is_regular_file(fs::symlink_status(it->path(), entry_ec))) {
            fs::remove(it->path(), entry_ec);
        }
    }
}

// extension() keeps its dot and the word has none, hence the comparison by ending.
bool HasBlobExtension(const fs::path& path, const std::string& word) {
    return path.extension().string().ends_with(word);
}

} // namespace

std::string GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderBinary:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::ShaderProfile:
        return "bin";
    }
    UNREACHABLE();
}

namespace {

// The caller holds m_request and calls Notify after releasing it. The task owns the path and data,
// so nothing of the caller's has to outlive the call. replace_extension swaps whatever follows the
// last dot of the name, so a name "a.b" would become "a.spv".
template <typename T>
void QueueWrite(BlobType type, fs::path path, std::vector<T>&& data) {
    req_queue.push_back([type, path = std::move(path), data = std::move(data)]() mutable {
        path.replace_extension(GetBlobFileExtension(type));
        WriteBlobFile(path, {reinterpret_cast<const u8*>(data.data()), data.size() * sizeof(T)});
    });
    // The release pairs with the acquire in the IO thread's wait.
    num_requests.fetch_add(1, std::memory_order_release);
}

} // namespace

// True means queued, not written. No store has to be open for this, but the task waits until an IO
// thread runs.
template <typename T>
bool WriteVector(BlobType type, fs::path path, std::vector<T>&& data) {
    {
        std::scoped_lock lock{m_request};
        QueueWrite(type, std::move(path), std::move(data));
    }
    Notify();
    return true;
}

// Open, stat, read and close: a warm-up reads thousands of blobs.
template <typename T>
bool LoadVector(BlobType type, fs::path path, std::vector<T>& out, bool quiet) {
    // Cleared first, so that each early return below leaves an empty result.
    out.clear();
    path.replace_extension(GetBlobFileExtension(type));
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    const int open_errno = errno;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory or FIFO opens and is refused here; a socket does not open.
        const bool misplaced = fd >= 0 || open_errno == ENXIO;
        if (!quiet) {
            LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                      Common::FS::PathToUTF8String(path),
                      misplaced ? "not a regular file" : "not found");
        }
        if (fd >= 0) {
            ::close(fd);
        }
        // True makes the DataBase callers queue a removal. A file that is missing or may not be
        // opened gives false and is left alone.
        return misplaced;
    }
    const u64 size = static_cast<u64>(st.st_size);
    // Checked before the buffer is allocated, so the file's size cannot force a huge allocation.
    // Exactly 64 MiB is still accepted.
    if (size > MaxBlobSize) {
        if (!quiet) {
            LOG_WARNING(Render, "Pipeline store blob {} is larger than 64 MiB: skipped",
                        Common::FS::PathToUTF8String(path.filename()));
        }
        ::close(fd);
        return true;
    }
    // The division rounds down: a 10-byte file read as u32 gives 2 words, and the last 2 bytes are
    // ignored.
    std::vector<T> data(static_cast<size_t>(size / sizeof(T)));
    const size_t bytes = data.size() * sizeof(T);
    size_t done = 0;
    while (done < bytes) {
        const ssize_t got = ::read(fd, reinterpret_cast<u8*>(data.data()) + done, bytes - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the file ended before the size fstat gave, for example because it was
        // cut short meanwhile.
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    // Only a complete read is handed out; a partial one leaves `out` empty. An empty file passes
    // here with 0 of 0 bytes and also gives an empty result.
    if (done == bytes) {
        out = std::move(data);
    } else if (!quiet) {
        LOG_ERROR(Common_Filesystem, "Failed to read file, error = {}", Common::GetLastErrorMsg());
    }
    ::close(fd);
    return false;
}

// The template bodies are in this source file, so other sources can link only against the element
// types instantiated here.
template bool WriteVector<u8>(BlobType, fs::path, std::vector<u8>&&);
template bool WriteVector<u32>(BlobType, fs::path, std::vector<u32>&&);
template bool LoadVector<u8>(BlobType, fs::path, std::vector<u8>&, bool);
template bool LoadVector<u32>(BlobType, fs::path, std::vector<u32>&, bool);

void ProcessIO(const std::stop_token& stop) {
    Common::SetCurrentThreadName("Tarnix:PipelineCacheIO");
    while (true) {
        {
            std::unique_lock lock{submit_mutex};
            // Returns when there is work or on a stop, even with nothing queued.
            request_cv.wait(lock, stop,
                            [] { return num_requests.load(std::memory_order_acquire) != 0; });
        }
        // Read before draining, not after. If the stop arrives during the drain, one more round
        // runs, so a request queued just before the store closed is not left behind.
        const bool stopping = stop.stop_requested();
        while (true) {
            Common::UniqueFunction<void> task;
            {
                std::scoped_lock lock{m_request};
                if (req_queue.empty()) {
                    break;
                }
                // Moved out under the lock but run after it is released, so a slow disk does not
                // block threads that submit.
                task = std::move(req_queue.front());
                req_queue.pop_front();
            }
            task();
            num_requests.fetch_sub(1, std::memory_order_release);
        }
        // A stop comes after the store refused new requests, so the queue is final.
        if (stopping) {
            return;
        }
    }
}

// Resolves a link, clears dead temporaries, then tries to read the key. Only if that fails does it
// draw random bytes, publish them under the final name, and read the file again.
std::optional<SealKey> LoadSealKey(const fs::path& path) {
    // A key linked in from elsewhere stays a link: the file it names is read, and made or
    // replaced there.
    std::error_code ec;
    fs::path where = path;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        // weakly_canonical also resolves a link whose target does not exist yet, so a new key can
        // be made there. If resolving fails, the link's own path is used.
        if (fs::path target = fs::weakly_canonical(path, ec); !ec) {
            where = std::move(target);
        }
    }
    RemoveDeadKeyTemporaries(where);
    if (where != path) {
        // Temporaries are named after the resolved file, but some may stand beside the link from a
        // time when it was a plain file.
        RemoveDeadKeyTemporaries(path);
    }
    // Why the key cannot be read, or nothing when it was.
    std::string fault;
    const auto read = [&]() -> std::optional<SealKey> {
        // Non-blocking, so that a FIFO in the key's place does not wait for a writer.
        const int fd = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            fault = errno == ENOENT ? "missing" : "unreadable";
            return std::nullopt;
        }
        SealKey key;
        struct stat st{};
        // The size must match the key's 32 bytes exactly; a shorter or longer file, or a short
        // read, counts as damaged.
        const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        st.st_size == static_cast<off_t>(key.size()) &&
                        ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
        ::close(fd);
        if (!ok) {
            fault = "damaged";
            return std::nullopt;
        }
        return key;
    };
    if (auto key = read()) {
        return key;
    }
    // Copied because a later read() may overwrite `fault`, while the messages should give the
    // reason of the first attempt.
    const std::string why = fault;
    SealKey key;
    {
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::read(fd, key.data(), key.size()) ==
                                       static_cast<ssize_t>(key.size());
        if (fd >= 0) {
            ::close(fd);
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    // Made whole and synced under a private name, then linked in: of processes that start at
    // once, the first one's key stands and the others read it. A key file that cannot be read is
    // replaced.
    const fs::path temporary = fs::path{where}.concat("." + std::to_string(::getpid()) + ".tmp");
    // The name has the form that TemporaryOwner parses, such as "store.key.1234.tmp", so a later
    // start can clear it if this process is killed. Mode 0600 limits the key to its owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_WARNING(Render,
                    "Pipeline store key {} is {} and cannot be made ({}): every stored module is "
                    "validated",
                    Common::FS::PathToUTF8String(path), why,
                    Common::NativeErrorToString(errno));
        return std::nullopt;
    }
    const bool written = WriteAll(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    bool made = false;
    if (written && closed) {
        // Unlike rename, link fails when the name already exists, which is what lets the first
        // process win instead of the last.
        if (::link(temporary.c_str(), where.c_str()) == 0) {
            made = true;
        } else if (!read() && ::rename(temporary.c_str(), where.c_str()) == 0) {
            // Reached when link failed and no valid key stands there: the place holds a damaged
            // file, or the file system has no hard links.
            made = true;
        }
    }
    ::unlink(temporary.c_str());
    if (made) {
        SyncFolder(where.parent_path());
        LOG_WARNING(Render,
                    "Pipeline store key {} was {}: a new one is made, and the modules stored "
                    "under the old one are validated once",
                    Common::FS::PathToUTF8String(path), why);
    }
    // Read from the file instead of returning the bytes made above, because another process's key
    // may have won and every process must use the one that stands.
    return read();
}

DataBase::~DataBase() {
    Close();
}

void DataBase::Open() {
    if (IsOpened()) {
        return;
    }
    // Empty when the serial is not a plain folder name (warned once there).
    const std::string_view serial = Common::Singleton<Common::ElfInfo>::Instance()->GameSerial();
    if (serial.empty()) {
        return;
    }
    const fs::path& root = Common::FS::GetUserPath(Common::FS::PathType::CacheDir);
    fs::path path = root / serial;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // `none` means that the status query itself failed. Creation is tried then too, and the
    // is_directory check below decides.
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        fs::create_directories(path, ec);
    }
    if (!fs::is_directory(path, ec)) {
        LOG_WARNING(Render, "Pipeline cache folder {} cannot be made: the cache is off",
                    Common::FS::PathToUTF8String(path));
        return;
    }
    folder = std::move(path);
    unwritable_said.store(false);
    // The process that holds the folder's lock owns it: blob temporaries there are leftovers of a
    // writer that was killed. Another process on the same folder leaves them alone.
    folder_lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // LOCK_NB gives up at once when another process holds the lock. The descriptor is kept either
    // way; the lock lasts until it is closed, and the kernel drops it when the process dies.
    if (folder_lock >= 0 && ::flock(folder_lock, LOCK_EX | LOCK_NB) == 0) {
        RemoveBlobTemporaries(folder);
    }
    key = LoadSealKey(root / SealKeyFileName);
    io_thread = std::jthread{ProcessIO};
    std::scoped_lock lock{m_request};
    // Set last, with release: a thread that sees the store open through IsOpened also sees the
    // folder and key set above.
    opened.store(true, std::memory_order_release);
}

void DataBase::Close() {
    if (!IsOpened()) {
        return;
    }
    {
        // With the lock held, a submitter has either queued its request already or will find the
        // store closed.
        std::scoped_lock lock{m_request};
        opened.store(false, std::memory_order_release);
    }
    io_thread.request_stop();
    // Returns once the IO thread has run everything queued.
    io_thread.join();
    // Released only after the join: another process that took the lock earlier could delete the
    // temporary of a write still running.
    if (folder_lock >= 0) {
        ::close(folder_lock);
        folder_lock = -1;
    }
    LOG_INFO(Render, "Cache dumped");
}

template <typename T>
bool DataBase::SaveVector(BlobType type, const std::string& name, std::vector<T>&& data) {
    {
        std::scoped_lock lock{m_request};
        // Tested under m_request. Outside it, Close could finish the drain between the test and
        // the push, and the request would stay in the queue.
        if (!IsOpened()) {
            return false;
        }
        QueueWrite(type, folder / name, std::move(data));
    }
    Notify();
    return true;
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u8>&& data) {
    return SaveVector(type, name, std::move(data));
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u32>&& data) {
    return SaveVector(type, name, std::move(data));
}

bool DataBase::Remove(BlobType type, const std::string& name) {
    {
        std::scoped_lock lock{m_request};
        if (!IsOpened()) {
            return false;
        }
        fs::path path = folder / name;
        path.replace_extension(GetBlobFileExtension(type));
        // Going through the same queue keeps the order: a Save followed by a Remove of the same
        // name ends with no file. A file already gone is no error.
        req_queue.push_back([path = std::move(path)] {
            std::error_code ec;
            fs::remove(path, ec);
        });
        num_requests.fetch_add(1, std::memory_order_release);
    }
    Notify();
    return true;
}

// Reads what is on disk now, so a Save still waiting in the queue is not seen yet.
void DataBase::Load(BlobType type, const std::string& name, std::vector<u8>& out) {
    if (IsOpened() && LoadVector(type, folder / name, out)) {
        RemoveMisplaced(type, name);
    }
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u32>& out) {
    if (IsOpened() && LoadVector(type, folder / name, out)) {
        RemoveMisplaced(type, name);
    }
}

bool DataBase::TryLoad(BlobType type, const std::string& name, std::vector<u8>& out) {
    // Cleared here as well because a closed store skips LoadVector; stale contents would otherwise
    // count as a successful load.
    out.clear();
    if (IsOpened() && LoadVector(type, folder / name, out, true)) {
        RemoveMisplaced(type, name);
    }
    return !out.empty();
}

void DataBase::RemoveMisplaced(BlobType type, const std::string& name) {
    {
        std::scoped_lock lock{m_request};
        if (!IsOpened()) {
            return;
        }
        fs::path path = folder / name;
        path.replace_extension(GetBlobFileExtension(type));
        req_queue.push_back([path = std::move(path)] {
            std::error_code ec;
            // Checked again when the task runs, since a write queued earlier may have put a good
            // blob there meanwhile. For a link, remove_all takes the link itself and not what it
            // points to.
            if (!fs::is_regular_file(fs::symlink_status(path, ec)) ||
                fs::file_size(path, ec) > MaxBlobSize) {
                fs::remove_all(path, ec);
            }
        });
        num_requests.fetch_add(1, std::memory_order_release);
    }
    Notify();
}

size_t DataBase::CountBlobs(BlobType type) {
    const std::string word = GetBlobFileExtension(type);
    size_t count = 0;
    std::error_code ec;
    // Goes by name only, without opening anything. A listing error ends the loop with the count so
    // far, and an unset folder gives 0.
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        if (HasBlobExtension(it->path(), word)) {
            ++count;
        }
    }
    return count;
}

void DataBase::ForEachBlob(BlobType type, const BlobFn& fn, const StopFn& stop,
                           const CountFn& counted) {
    const std::string word = GetBlobFileExtension(type);
    std::vector<fs::path> paths;
    std::error_code ec;
    // The paths are collected before the first load, so removals queued below and whatever `fn`
    // does to the folder cannot disturb the iteration.
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        if (HasBlobExtension(it->path(), word)) {
            paths.push_back(it->path());
        }
    }
    if (counted) {
        // An upper bound on the deliveries, since empty and unreadable blobs are counted too.
        counted(paths.size());
    }
    for (const fs::path& path : paths) {
        if (stop && stop()) {
            return;
        }
        std::vector<u8> data;
        if (LoadVector(type, path, data)) {
            // The stem of "ab.spv" is "ab"; RemoveMisplaced adds the folder and extension again.
            RemoveMisplaced(type, path.stem().string());
        }
        // Also skips a blob that was removed after the listing.
        if (!data.empty()) {
            fn(std::move(data), path.stem().string());
        }
    }
}

void DataBase::Clear() {
    // An empty last component means a root or a path ending in a separator, not a game's folder,
    // so nothing is deleted there.
    if (!IsOpened() || folder.empty() || folder.filename().empty()) {
        return;
    }
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // An entry whose type cannot be determined is kept, like a directory.
        if (it->is_directory(entry_ec) || entry_ec) {
            continue;
        }
        if (fs::remove(it->path(), entry_ec)) {
            ++removed;
        }
    }
    LOG_WARNING(Render, "Pipeline cache cleared ({} files): it is rebuilt for this build",
                removed);
}

} // namespace Storage
