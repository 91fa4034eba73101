/*
 * Serves the guest's file calls from host files. A guest path is normalised, matched against a
 * mount table and turned into a host path; an open then claims a row whose index is the guest
 * descriptor and which holds a host descriptor, a built-in stub or a directory listing. The
 * runtime_file_ functions and the helpers beside them report failure as a negative host errno, and
 * thin sce_ and posix_ wrappers turn that into the two conventions the export table offers. One
 * non-recursive mutex guards mounts and rows, so code holding it must not call translate, mount or
 * RowUse. Calls that may block on the host hold a use count instead, and closing a row in use is
 * left to its last user.
 */
#include "runtime/services/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/kernel.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/stop.h"
#include "runtime/core/thread.h"
#include "runtime/services/audio_log.h"

#include "common/switches.h"

namespace {

// The most one host transfer is asked to move. A larger request is cut to this and comes back
// short, which the caller sees from the returned count.
constexpr u64 kMaxTransfer = 0x7FFFF000;
// The step passed to guest_touch when a read destination is prepared.
constexpr u64 kTouchPage = 4096;
// An open with one of these flag bits set is refused on the read-only folders. The two lowest bits
// are the access mode that host_flags reads, so modes other than read-only are covered.
constexpr s32 kWriteTypeMask = 0xE0B;
// The size of the path buffers here. The component array in normalize is sized from it, so the two
// must change together.
constexpr std::size_t kWorkSize = 1024;

// Contents served for missing files whose names end in "_ex.arc" or "_uma.lmt". The array sizes
// are also the file sizes the guest sees, so the second stub is 16 bytes with its unlisted bytes
// zero.
constexpr u8 kArcStub[8] = {0x41, 0x52, 0x43, 0x00, 0x07, 0x00, 0x00, 0x00};
constexpr u8 kLmtStub[16] = {0x4C, 0x4D, 0x54, 0x00, 0x43, 0x00};

// The file lock guards the mount table, the user folder, the allocation and release of file rows
// and their use counts; reads, writes and seeks use a row they hold without it.
std::mutex file_lock;
// Rows 0 to mount_count - 1 are in use, in no meaningful order, because translate picks by prefix
// length and unmount moves rows.
MountEntry mounts[file::kMaxMounts];
int mount_count = 0;
char user_root[512] = "user";
// The index is the guest's descriptor number. Rows below kFirstDescriptor are not handed out,
// since those numbers stand for the runtime's standard streams.
FileEntry files[file::kDescriptorCount];

// These two change under the file lock. The counters after them are atomic because reads and
// writes finish without it.
std::size_t files_opened = 0;
std::size_t not_found = 0;
std::atomic<std::size_t> reads{0};
std::atomic<u64> bytes_read{0};
std::atomic<std::size_t> writes{0};
std::atomic<int> mod_traces{0};

bool audio_trace() {
    // The switch is read once, on the first call; a later change has no effect. file_trace works
    // the same way.
    static const bool on = Common::Switches::Flag("VELMORA_AUDIO_TRACE");
    return on;
}

bool file_trace() {
    static const bool on = Common::Switches::Flag("VELMORA_FILE_TRACE");
    return on;
}

// Paths whose opening the audio event log records.
bool sound_like(const char* path) {
    // The path is lowered before the search, so a mark containing a capital letter would not
    // match.
    static constexpr const char* kMarks[] = {
        "sound", "bgm",  "voice", "/se/", ".at9", ".sspr",    ".ssp",       ".snd",  ".ogg",
        ".wav",  ".sab", ".bank", ".mp4", ".aac", ".mp3",     "/rom/st/",   "/rom/demo/", "movie",
    };
    // Only the first 255 characters are searched; a mark further along a longer path is not seen.
    char lower[256];
    std::size_t n = 0;
    for (; n + 1 < sizeof(lower) && path[n] != '\0'; ++n) {
        // The cast to unsigned char matters: tolower is undefined for negative values, which a
        // plain char gives for bytes above 127.
        lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[n])));
    }
    lower[n] = '\0';
    for (const char* mark : kMarks) {
        if (std::strstr(lower, mark) != nullptr) {
            return true;
        }
    }
    return false;
}

bool ends_with(const char* text, const char* tail) {
    const std::size_t n = std::strlen(text);
    const std::size_t m = std::strlen(tail);
    // The length test comes first, since otherwise the subtraction would point before the start of
    // a text shorter than the tail.
    return n >= m && std::memcmp(text + n - m, tail, m) == 0;
}

// Text that does not fit is cut silently, so this suits stored labels, or values whose length was
// checked beforehand.
void copy_cut(char* out, std::size_t out_size, const char* text) {
    std::snprintf(out, out_size, "%s", text);
}

// Resolves "." and ".." of an absolute guest path without looking at the host, and folds
// repeated slashes. A ".." that would leave the mount points at the guest root is refused;
// min_depth receives the fewest components any ".." left (INT_MAX when there is none).
int normalize(const char* in, char* out, int* min_depth) {
    // starts[i] is the output length before component i was added, so ".." can drop a component by
    // restoring it. A component takes at least two characters with its slash, so a path of at most
    // 1023 characters has at most 511 and the array cannot overflow.
    std::size_t starts[kWorkSize / 2];
    int depth = 0;
    std::size_t length = 0;
    *min_depth = INT_MAX;
    const char* p = in;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char* end = p;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const std::size_t n = static_cast<std::size_t>(end - p);
        if (n == 0 || (n == 1 && p[0] == '.')) {
            // nothing to add
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            // The first component names the mount point, so ".." may not remove it: "/app0/.."
            // fails here, while "/app0/a/../b" falls back to depth 1 and becomes "/app0/b".
            if (depth <= 1) {
                return EACCES;
            }
            length = starts[--depth];
            *min_depth = std::min(*min_depth, depth);
        } else {
            starts[depth++] = length;
            out[length++] = '/';
            std::memcpy(out + length, p, n);
            length += n;
        }
        p = end;
    }
    // The path "/" or one made only of dots and slashes leaves nothing, and becomes "/". Otherwise
    // a trailing slash is kept, so the host still insists on a directory for "/app0/file/".
    if (length == 0) {
        out[length++] = '/';
    } else if (p > in && p[-1] == '/') {
        out[length++] = '/';
    }
    out[length] = '\0';
    return 0;
}

// Counts the starts of components, so repeated or trailing slashes add nothing: "/mnt/save/" gives
// 2. The result is comparable with the depth normalize reports.
int prefix_depth(const char* prefix) {
    int depth = 0;
    for (const char* p = prefix; *p != '\0'; ++p) {
        if (*p != '/' && (p == prefix || p[-1] == '/')) {
            ++depth;
        }
    }
    return depth;
}

// The absolute, normalised form of a guest path in a kWorkSize buffer; 0 or a host errno.
// A relative path is relative to the game folder.
int guest_work_path(const char* guest, char* out, int* min_depth) {
    if (guest == nullptr) {
        return ENOENT;
    }
    // This check comes before the text is first read, so a bad guest pointer becomes EFAULT rather
    // than a fault in the runtime.
    if (guest_string_length(guest, kWorkSize) < 0) {
        return EFAULT;
    }
    if (guest[0] == '\0') {
        return ENOENT;
    }
    // A path cut to fit could name another file: a path too long for the buffer is refused.
    char raw[kWorkSize];
    // The "/app0/" added to a relative path takes 6 characters, so such a path may have at most
    // 1017 to fit with its NUL.
    const int n = guest[0] == '/' ? std::snprintf(raw, sizeof(raw), "%s", guest)
                                  : std::snprintf(raw, sizeof(raw), "/app0/%s", guest);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(raw)) {
        return ENAMETOOLONG;
    }
    return normalize(raw, out, min_depth);
}

// Matches whole components only: "/app0" covers "/app0" and "/app0/x" but not "/app01". A prefix
// ending in a slash would not match the files below it, so mounts must be registered without one.
bool at_boundary(const char* path, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return std::strncmp(path, prefix, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// The game folder is never written through the guest.
bool read_only(const char* guest) {
    // A null, empty or unreadable path answers false, so that the translation that follows reports
    // the proper error instead of EROFS.
    if (guest == nullptr || guest_string_length(guest, kWorkSize) <= 0) {
        return false;
    }
    // A relative path starts in the game folder, so it counts as read-only without being resolved.
    if (guest[0] != '/') {
        return true;
    }
    // The test runs on the normalised path, so "/data/../app0/x" cannot pass by its spelling:
    // normalize refuses its "..", and translation then returns EACCES.
    char work[kWorkSize];
    int min_depth = 0;
    if (guest_work_path(guest, work, &min_depth) != 0) {
        return false;
    }
    return at_boundary(work, "/app0") || at_boundary(work, "/hostapp");
}

// Turns a guest path into a host path, returning 0 or a positive errno. The mount with the longest
// matching prefix wins, and the rest of the path is appended to its host folder: with "/app0" on
// "game", "/app0/a/b" becomes "game/a/b". It takes the file lock itself.
int translate(const char* guest, char* out, std::size_t out_size) {
    char work[kWorkSize];
    int min_depth = 0;
    if (const int error = guest_work_path(guest, work, &min_depth)) {
        return error;
    }
    std::lock_guard lock(file_lock);
    const MountEntry* best = nullptr;
    std::size_t best_length = 0;
    for (int i = 0; i < mount_count; ++i) {
        const std::size_t n = std::strlen(mounts[i].guest_prefix);
        if ((best == nullptr || n > best_length) && at_boundary(work, mounts[i].guest_prefix)) {
            best = &mounts[i];
            best_length = n;
        }
    }
    if (best == nullptr) {
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", guest);
        return ENOENT;
    }
    // A ".." may not climb above the root of the mount the path lands in.
    if (min_depth < prefix_depth(best->guest_prefix)) {
        return EACCES;
    }
    const int written =
        std::snprintf(out, out_size, "%s%s", best->host_path, work + best_length);
    if (written < 0 || static_cast<std::size_t>(written) >= out_size) {
        return ENAMETOOLONG;
    }
    return 0;
}

// Translates bit by bit because guest and host flag values need not agree. Guest bits without a
// row in the map are dropped, and O_CLOEXEC keeps the descriptor from leaking into a program the
// process might execute.
int host_flags(s32 guest) {
    int flags = O_CLOEXEC;
    switch (guest & 3) {
    case 0:
        flags |= O_RDONLY;
        break;
    case 1:
        flags |= O_WRONLY;
        break;
    default:
        flags |= O_RDWR;
        break;
    }
    static constexpr struct {
        s32 guest;
        int host;
    } kFlagMap[] = {
        {file::kOpenNonBlock, O_NONBLOCK}, {file::kOpenAppend, O_APPEND},
        {file::kOpenSync, O_SYNC},         {file::kOpenCreate, O_CREAT},
        {file::kOpenTruncate, O_TRUNC},    {file::kOpenExclusive, O_EXCL},
        {file::kOpenDirectory, O_DIRECTORY},
    };
    for (const auto& bit : kFlagMap) {
        if (guest & bit.guest) {
            flags |= bit.host;
        }
    }
    return flags;
}

// Stops the runtime when memory runs out, so list_directory uses the result without checking it.
void* listing_alloc(void* old, std::size_t size) {
    void* p = velmoraport_low_realloc(old, size);
    if (p == nullptr) {
        runtime_stop(1, "Out of memory listing directory\n");
    }
    return p;
}

u8 listing_type(const char* folder, const char* name, unsigned char host_type) {
    u8 type = host_type == DT_DIR ? 4 : host_type == DT_REG ? 8 : host_type == DT_LNK ? 10 : 0;
    // Some file systems do not report an entry's type, and a link is described by its target, so
    // both cases ask stat, which follows links. If that fails, a dangling link keeps 10 and an
    // unknown entry keeps 0.
    if (host_type == DT_UNKNOWN || host_type == DT_LNK) {
        char path[kWorkSize + 256];
        std::snprintf(path, sizeof(path), "%s/%s", folder, name);
        struct stat st {};
        if (::stat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                type = 4;
            } else if (S_ISREG(st.st_mode)) {
                type = 8;
            }
        }
    }
    return type;
}

// Takes a snapshot of a folder at the moment it is opened, "." and ".." included when the host
// reports them. The names lie end to end in one buffer, and the caller owns the result and
// releases it with free_listing.
DirListing* list_directory(const char* host_path) {
    auto* listing = static_cast<DirListing*>(velmoraport_low_calloc(1, sizeof(DirListing)));
    if (listing == nullptr) {
        runtime_stop(1, "Out of memory listing directory\n");
    }
    DIR* dir = opendir(host_path);
    // A folder that cannot be opened gives an empty listing rather than null, because a non-null
    // listing is what marks a row as a directory.
    if (dir == nullptr) {
        return listing;
    }
    u64 capacity = 0;
    u64 names_capacity = 0;
    u64 names_used = 0;
    while (const dirent* entry = readdir(dir)) {
        if (listing->count == capacity) {
            // Both arrays are indexed by entry and share this capacity, so they must grow
            // together: 64 entries, then 128, and so on.
            capacity = capacity == 0 ? 64 : capacity * 2;
            listing->offsets = static_cast<u64*>(
                listing_alloc(listing->offsets, capacity * sizeof(u64)));
            listing->types = static_cast<u8*>(listing_alloc(listing->types, capacity));
        }
        const u64 length = std::strlen(entry->d_name) + 1;
        if (names_used + length > names_capacity) {
            // Doubling what is needed keeps growth rare: "." needs 2 bytes and gets 4, then ".."
            // brings the need to 5 and the buffer to 10.
            names_capacity = (names_used + length) * 2;
            listing->names = static_cast<char*>(listing_alloc(listing->names, names_capacity));
        }
        std::memcpy(listing->names + names_used, entry->d_name, length);
        // An offset is stored instead of a pointer because growing the buffer may move the names.
        listing->offsets[listing->count] = names_used;
        listing->types[listing->count] = listing_type(host_path, entry->d_name, entry->d_type);
        names_used += length;
        ++listing->count;
    }
    closedir(dir);
    return listing;
}

void free_listing(DirListing* listing) {
    if (listing == nullptr) {
        return;
    }
    velmoraport_low_free(listing->names);
    velmoraport_low_free(listing->offsets);
    velmoraport_low_free(listing->types);
    velmoraport_low_free(listing);
}

// Finds the row of an open descriptor, with the file lock held by the caller. A row marked closing
// is hidden here, yet its in_use stays set so that open does not give it away.
FileEntry* row(int fd) {
    if (fd < file::kFirstDescriptor || fd >= file::kDescriptorCount || files[fd].in_use == 0 ||
        files[fd].closing != 0) {
        return nullptr;
    }
    return &files[fd];
}

// Closes a row's host descriptor and frees the row; the file lock is held.
void release_row(FileEntry* f) {
    // A stub row has no host descriptor and carries -1.
    if (f->host >= 0) {
        ::close(f->host);
    }
    free_listing(f->listing);
    *f = FileEntry{};
}

// A row held for one call: a close during the call leaves the row, its host descriptor and its
// stub or listing to the call's end, so the call finishes on its own file and the host number
// is not handed to another open meanwhile.
class RowUse {
public:
    explicit RowUse(int fd) {
        // The lookup and the count happen under one hold of the lock, so a close cannot release
        // the row between them.
        std::lock_guard lock(file_lock);
        entry_ = row(fd);
        if (entry_ != nullptr) {
            ++entry_->users;
        }
    }
    ~RowUse() {
        if (entry_ == nullptr) {
            return;
        }
        std::lock_guard lock(file_lock);
        // Only the last user of a closed row releases it. With two reads in progress at the time
        // of a close, the first to end brings users to 1 and leaves the row alone, and the second
        // frees it.
        if (--entry_->users == 0 && entry_->closing != 0) {
            release_row(entry_);
        }
    }
    RowUse(const RowUse&) = delete;
    RowUse& operator=(const RowUse&) = delete;

    FileEntry* get() const {
        return entry_;
    }
    // The row's host descriptor, or the runtime's own standard streams; -1 for neither.
    int host(int fd) const {
        // Only callers that go through host() reach the standard streams, so the guest can write
        // to them, while reading or seeking them gives EBADF.
        if (fd >= 0 && fd < file::kFirstDescriptor) {
            return fd;
        }
        return entry_ == nullptr ? -1 : entry_->host;
    }

private:
    FileEntry* entry_;
};

void fill_stat(const struct stat& st, GuestStat* out) {
    // Clearing first means that fields and padding not set below reach the guest as zero, not as
    // leftover stack or heap bytes.
    std::memset(out, 0, sizeof(*out));
    out->dev = static_cast<u32>(st.st_dev);
    out->ino = static_cast<u32>(st.st_ino);
    out->mode = static_cast<u16>(st.st_mode);
    out->nlink = static_cast<u16>(st.st_nlink);
    out->access = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
    out->modification = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    out->change = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    out->size = st.st_size;
    out->blocks = st.st_blocks;
    out->block_size = static_cast<u32>(st.st_blksize);
    // The host stat structure has no birth time, so the change time stands in for it.
    out->birth = out->change;
}

void stub_stat(u64 size, GuestStat* out) {
    std::memset(out, 0, sizeof(*out));
    out->mode = 0x81A4;
    out->size = static_cast<s64>(size);
    // Blocks are counted in units of 512 bytes, rounded up: the 8-byte stub gives (8 + 511) / 512
    // = 1.
    out->blocks = static_cast<s64>((size + 511) / 512);
    out->block_size = 4096;
}

// Touches a read's destination, so that a write-protected guest page faults in user mode, where
// the fault handler lifts the protection, instead of failing the host read with EFAULT; -EFAULT
// for one the game cannot reach or took away since the check.
s64 ready_destination(void* buffer, u64 size) {
    // An empty read succeeds here whatever the buffer is, so a null pointer with size 0 is not
    // turned into an error.
    if (size == 0) {
        return 0;
    }
    if (!guest_writable(buffer, size) || !guest_touch(buffer, size, kTouchPage)) {
        return -EFAULT;
    }
    return 0;
}

void mod_trace(const char* guest, const char* host) {
    const char* mods = Common::Switches::Text("VELMORA_MODS_DIR");
    if (!Common::Switches::Flag("VELMORA_MOD_TRACE") || mods == nullptr) {
        return;
    }
    // Both paths are resolved through symbolic links before comparing, so a file reached through a
    // link into the mods folder is reported as well.
    char real_host[PATH_MAX];
    char real_mods[PATH_MAX];
    if (realpath(host, real_host) == nullptr || realpath(mods, real_mods) == nullptr) {
        return;
    }
    const std::size_t n = std::strlen(real_mods);
    // The separator check keeps a sibling folder such as "mods2" from counting as "mods".
    if (std::strncmp(real_host, real_mods, n) != 0 ||
        (real_host[n] != '/' && real_host[n] != '\\')) {
        return;
    }
    // Only the first 32 opens that pass the tests above are printed.
    if (mod_traces.fetch_add(1) < 32) {
        std::printf("Mods: open %s -> %s\n", guest, real_host);
    }
}

// Takes a result that is either a value or a negative host errno. The sign is removed, the number
// is mapped to the guest's errno and then to a kernel error code, which becomes the return value
// itself.
template <typename T>
T sce_result(T result) {
    if (result >= 0) {
        return result;
    }
    return static_cast<T>(kernel_code(static_cast<int>(runtime_guest_errno(static_cast<u32>(-result)))));
}

// translate() for a path the caller is about to change: EROFS on a read-only mount.
int translate_writable(const char* guest, char* out, std::size_t out_size) {
    return read_only(guest) ? EROFS : translate(guest, out, out_size);
}

// The counterpart of sce_result for the POSIX names: the guest's errno is set and -1 returned. On
// success the errno is left as it was, as POSIX callers expect.
template <typename T>
T posix_result(T result) {
    if (result >= 0) {
        return result;
    }
    *runtime_errno() = static_cast<int>(runtime_guest_errno(static_cast<u32>(-result)));
    return -1;
}

} // namespace

namespace file {

s32 rename_path(const char* from, const char* to) {
    // Both ends are checked before either is translated: a rename removes the source name, so
    // moving a file out of the game folder would change that folder too.
    if (read_only(from) || read_only(to)) {
        return -EROFS;
    }
    char host_from[kWorkSize];
    char host_to[kWorkSize];
    if (const int e = translate(from, host_from, sizeof(host_from))) {
        return -e;
    }
    if (const int e = translate(to, host_to, sizeof(host_to))) {
        return -e;
    }
    // Guest mounts may lie on different host file systems, in which case the host refuses with
    // EXDEV and no copy is attempted.
    return ::rename(host_from, host_to) == 0 ? 0 : -errno;
}

s32 truncate_path(const char* path, s64 length) {
    char host[kWorkSize];
    if (const int e = translate_writable(path, host, sizeof(host))) {
        return -e;
    }
    return ::truncate(host, length) == 0 ? 0 : -errno;
}

s32 mkdir_path(const char* path, u32 mode) {
    char host[kWorkSize];
    if (const int e = translate_writable(path, host, sizeof(host))) {
        return -e;
    }
    // A mode of 0 would create a folder nobody could enter, so it is read as unspecified and gives
    // 0755, before the host's umask.
    return ::mkdir(host, mode == 0 ? 0755 : mode) == 0 ? 0 : -errno;
}

s32 rmdir_path(const char* path) {
    char host[kWorkSize];
    if (const int e = translate_writable(path, host, sizeof(host))) {
        return -e;
    }
    return ::rmdir(host) == 0 ? 0 : -errno;
}

s32 unlink_path(const char* path) {
    char host[kWorkSize];
    if (const int e = translate_writable(path, host, sizeof(host))) {
        return -e;
    }
    return ::unlink(host) == 0 ? 0 : -errno;
}

s32 access_path(const char* path, s32 mode) {
    char host[kWorkSize];
    if (const int e = translate(path, host, sizeof(host))) {
        return -e;
    }
    // Only the three permission bits are passed on; zero asks simply whether the path exists.
    return ::access(host, mode & 7) == 0 ? 0 : -errno;
}

// Reuses stat, so a missing file that has a stub counts as reachable, in step with what open would
// do.
s32 check_reachability(const char* path) {
    GuestStat scratch;
    return runtime_file_stat(path, &scratch);
}

// From here each guest function is a wrapper round one shared implementation, chosen by how it
// reports errors: sce_result for the sce_ names, posix_result for the posix_ names. Behaviour
// belongs in the implementation, so that the two stay alike.
s32 sce_open(const char* path, s32 flags, u32 mode) {
    return sce_result(runtime_file_open(path, flags, mode));
}
s32 posix_open(const char* path, s32 flags, u32 mode) {
    return posix_result(runtime_file_open(path, flags, mode));
}
s32 sce_close(s32 fd) {
    return sce_result(runtime_file_close(fd));
}
s32 posix_close(s32 fd) {
    return posix_result(runtime_file_close(fd));
}
s64 sce_read(s32 fd, void* buffer, u64 size) {
    return sce_result(runtime_file_read(fd, buffer, size));
}
s64 posix_read(s32 fd, void* buffer, u64 size) {
    return posix_result(runtime_file_read(fd, buffer, size));
}
s64 sce_pread(s32 fd, void* buffer, u64 size, s64 offset) {
    return sce_result(runtime_file_pread(fd, buffer, size, offset));
}
s64 posix_pread(s32 fd, void* buffer, u64 size, s64 offset) {
    return posix_result(runtime_file_pread(fd, buffer, size, offset));
}
s64 sce_write(s32 fd, const void* data, u64 size) {
    return sce_result(runtime_file_write(fd, data, size));
}
s64 posix_write(s32 fd, const void* data, u64 size) {
    return posix_result(runtime_file_write(fd, data, size));
}
// Writes at a given offset without moving the host file position. A stub row has no host
// descriptor, so it fails with EBADF here, as it does in ftruncate_impl and fsync_impl.
s64 pwrite_impl(s32 fd, const void* data, u64 size, s64 offset) {
    const RowUse use{fd};
    const int host = use.host(fd);
    if (host < 0) {
        return -EBADF;
    }
    if (!guest_readable(data, size)) {
        return -EFAULT;
    }
    const ssize_t n = ::pwrite(host, data, std::min(size, kMaxTransfer), offset);
    if (n < 0) {
        return -errno;
    }
    ++writes;
    return n;
}
s64 sce_pwrite(s32 fd, const void* data, u64 size, s64 offset) {
    return sce_result(pwrite_impl(fd, data, size, offset));
}
s64 posix_pwrite(s32 fd, const void* data, u64 size, s64 offset) {
    return posix_result(pwrite_impl(fd, data, size, offset));
}
s64 sce_lseek(s32 fd, s64 offset, s32 whence) {
    return sce_result(runtime_file_lseek(fd, offset, whence));
}
s64 posix_lseek(s32 fd, s64 offset, s32 whence) {
    return posix_result(runtime_file_lseek(fd, offset, whence));
}
s32 sce_fstat(s32 fd, GuestStat* out) {
    return sce_result(runtime_file_fstat(fd, out));
}
s32 posix_fstat(s32 fd, GuestStat* out) {
    return posix_result(runtime_file_fstat(fd, out));
}
s32 sce_stat(const char* path, GuestStat* out) {
    return sce_result(runtime_file_stat(path, out));
}
s32 posix_stat(const char* path, GuestStat* out) {
    return posix_result(runtime_file_stat(path, out));
}
s32 sce_getdirentries(s32 fd, char* buffer, s32 size, s64* base) {
    return sce_result(runtime_file_getdents(fd, buffer, size, base));
}
s32 posix_getdirentries(s32 fd, char* buffer, s32 size, s64* base) {
    return posix_result(runtime_file_getdents(fd, buffer, size, base));
}
s32 sce_getdents(s32 fd, char* buffer, s32 size) {
    // This form has no place for the starting position, so it passes null and the shared function
    // skips storing it.
    return sce_result(runtime_file_getdents(fd, buffer, size, nullptr));
}
s32 sce_rename(const char* from, const char* to) {
    return sce_result(rename_path(from, to));
}
s32 posix_rename(const char* from, const char* to) {
    return posix_result(rename_path(from, to));
}
s32 ftruncate_impl(s32 fd, s64 length) {
    const RowUse use{fd};
    const int host = use.host(fd);
    if (host < 0) {
        return -EBADF;
    }
    return ::ftruncate(host, length) == 0 ? 0 : -errno;
}
s32 sce_ftruncate(s32 fd, s64 length) {
    return sce_result(ftruncate_impl(fd, length));
}
s32 posix_ftruncate(s32 fd, s64 length) {
    return posix_result(ftruncate_impl(fd, length));
}
s32 sce_truncate(const char* path, s64 length) {
    return sce_result(truncate_path(path, length));
}
s32 posix_truncate(const char* path, s64 length) {
    return posix_result(truncate_path(path, length));
}
s32 fsync_impl(s32 fd) {
    const RowUse use{fd};
    const int host = use.host(fd);
    if (host < 0) {
        return -EBADF;
    }
    return ::fsync(host) == 0 ? 0 : -errno;
}
s32 sce_fsync(s32 fd) {
    return sce_result(fsync_impl(fd));
}
s32 posix_fsync(s32 fd) {
    return posix_result(fsync_impl(fd));
}
s32 posix_access(const char* path, s32 mode) {
    return posix_result(access_path(path, mode));
}
s32 sce_check_reachability(const char* path) {
    return sce_result(check_reachability(path));
}
s32 sce_mkdir(const char* path, u32 mode) {
    return sce_result(mkdir_path(path, mode));
}
s32 posix_mkdir(const char* path, u32 mode) {
    return posix_result(mkdir_path(path, mode));
}
s32 sce_rmdir(const char* path) {
    return sce_result(rmdir_path(path));
}
s32 posix_rmdir(const char* path) {
    return posix_result(rmdir_path(path));
}
s32 sce_unlink(const char* path) {
    return sce_result(unlink_path(path));
}
s32 posix_unlink(const char* path) {
    return posix_result(unlink_path(path));
}

} // namespace file

namespace {

using namespace file;

// Maps import names to wrappers. The names with a leading underscore share the function of the
// plain POSIX name, so both must keep the same signature.
const ExportEntry file_exports[] = {
    {"sceKernelOpen", export_fn(sce_open)},
    {"open", export_fn(posix_open)},
    {"_open", export_fn(posix_open)},
    {"sceKernelClose", export_fn(sce_close)},
    {"close", export_fn(posix_close)},
    {"_close", export_fn(posix_close)},
    {"sceKernelRead", export_fn(sce_read)},
    {"read", export_fn(posix_read)},
    {"_read", export_fn(posix_read)},
    {"sceKernelPread", export_fn(sce_pread)},
    {"pread", export_fn(posix_pread)},
    {"sceKernelWrite", export_fn(sce_write)},
    {"write", export_fn(posix_write)},
    {"_write", export_fn(posix_write)},
    {"sceKernelPwrite", export_fn(sce_pwrite)},
    {"pwrite", export_fn(posix_pwrite)},
    {"sceKernelLseek", export_fn(sce_lseek)},
    {"lseek", export_fn(posix_lseek)},
    {"sceKernelFstat", export_fn(sce_fstat)},
    {"fstat", export_fn(posix_fstat)},
    {"sceKernelStat", export_fn(sce_stat)},
    {"stat", export_fn(posix_stat)},
    {"sceKernelGetdirentries", export_fn(sce_getdirentries)},
    {"getdirentries", export_fn(posix_getdirentries)},
    {"sceKernelGetdents", export_fn(sce_getdents)},
    {"sceKernelRename", export_fn(sce_rename)},
    {"rename", export_fn(posix_rename)},
    {"sceKernelFtruncate", export_fn(sce_ftruncate)},
    {"ftruncate", export_fn(posix_ftruncate)},
    {"sceKernelTruncate", export_fn(sce_truncate)},
    {"truncate", export_fn(posix_truncate)},
    {"sceKernelFsync", export_fn(sce_fsync)},
    {"fsync", export_fn(posix_fsync)},
    {"access", export_fn(posix_access)},
    {"sceKernelCheckReachability", export_fn(sce_check_reachability)},
    {"sceKernelMkdir", export_fn(sce_mkdir)},
    {"mkdir", export_fn(posix_mkdir)},
    {"sceKernelRmdir", export_fn(sce_rmdir)},
    {"rmdir", export_fn(posix_rmdir)},
    {"sceKernelUnlink", export_fn(sce_unlink)},
    {"unlink", export_fn(posix_unlink)},
};
// Adding or removing a row means changing this number as well, which makes an accidental loss fail
// the build.
static_assert(sizeof(file_exports) / sizeof(file_exports[0]) == 41);

} // namespace

extern "C" {

// Sets up the standard mounts. Both "/app0" and "/hostapp" lead to the game folder, and read_only
// knows these two prefixes by name, so another alias for that folder would have to be added there
// too.
void runtime_file_configure(const char* game_folder, const char* user_folder) {
    {
        // The inner block ends the lock before the mounts are made; runtime_file_mount takes the
        // same mutex and would otherwise deadlock.
        std::lock_guard lock(file_lock);
        copy_cut(user_root, sizeof(user_root), user_folder);
    }
    runtime_file_mount("/app0", game_folder);
    runtime_file_mount("/hostapp", game_folder);
    ::mkdir(user_folder, 0755);
    // mkdir creates one level only, so the user folder has to be made before these. A folder that
    // already exists makes mkdir fail, which is ignored.
    for (const char* name : {"temp0", "download0", "data"}) {
        char host[600];
        char guest[64];
        std::snprintf(host, sizeof(host), "%s/%s", user_folder, name);
        std::snprintf(guest, sizeof(guest), "/%s", name);
        ::mkdir(host, 0755);
        runtime_file_mount(guest, host);
    }
}

int runtime_file_mount(const char* guest_prefix, const char* host_path) {
    if (guest_prefix == nullptr || host_path == nullptr) {
        return -1;
    }
    std::lock_guard lock(file_lock);
    for (int i = 0; i < mount_count; ++i) {
        // Mounting a known prefix again replaces its host folder and needs no free row. Files
        // already open keep their host descriptors and are not affected.
        if (std::strcmp(mounts[i].guest_prefix, guest_prefix) == 0) {
            copy_cut(mounts[i].host_path, sizeof(mounts[i].host_path), host_path);
            return 0;
        }
    }
    if (mount_count == kMaxMounts || std::strlen(guest_prefix) >= sizeof(MountEntry::guest_prefix) ||
        std::strlen(host_path) >= sizeof(MountEntry::host_path)) {
        return -1;
    }
    MountEntry& m = mounts[mount_count++];
    copy_cut(m.guest_prefix, sizeof(m.guest_prefix), guest_prefix);
    copy_cut(m.host_path, sizeof(m.host_path), host_path);
    return 0;
}

void runtime_file_unmount(const char* guest_prefix) {
    if (guest_prefix == nullptr) {
        return;
    }
    std::lock_guard lock(file_lock);
    for (int i = 0; i < mount_count; ++i) {
        if (std::strcmp(mounts[i].guest_prefix, guest_prefix) == 0) {
            // The last row moves into the gap to keep the used rows contiguous: removing row 0 of
            // 3 copies row 2 there, clears row 2 and leaves a count of 2. For the last row the
            // copy is onto itself and the clearing does the work.
            mounts[i] = mounts[--mount_count];
            mounts[mount_count] = MountEntry{};
            return;
        }
    }
}

const char* runtime_file_user_dir() {
    // This is the shared buffer, not a copy, so configuring again changes the text a caller is
    // holding.
    return user_root;
}

// Returns 0 or a positive errno, unlike the neighbouring calls, which return negative ones.
int runtime_file_translate(const char* guest_path, char* out, std::size_t out_size) {
    return translate(guest_path, out, out_size);
}

// Opens in steps: refuse writes to read-only folders, translate, open on the host, fall back to a
// stub, list a directory, then claim a row. The slow host work is done before the lock is taken,
// so whatever was acquired has to be given back if no row is free.
int runtime_file_open(const char* path, int flags, unsigned mode) {
    if ((flags & kWriteTypeMask) != 0 && read_only(path)) {
        return -EROFS;
    }
    char host[kWorkSize];
    if (const int e = translate(path, host, sizeof(host))) {
        return -e;
    }
    const int descriptor = ::open(host, host_flags(flags), mode == 0 ? 0644 : mode);
    const u8* stub = nullptr;
    u64 stub_size = 0;
    if (descriptor < 0) {
        // Only ENOENT leads to a stub. Another failure, such as a permission error on an existing
        // file, goes back to the guest unchanged.
        const int e = errno;
        if (e != ENOENT) {
            return -e;
        }
        if (ends_with(path, "_ex.arc")) {
            stub = kArcStub;
            stub_size = sizeof(kArcStub);
        } else if (ends_with(path, "_uma.lmt")) {
            stub = kLmtStub;
            stub_size = sizeof(kLmtStub);
        } else {
            {
                // Counts only misses without a stub; a stubbed file goes on to be counted as
                // opened.
                std::lock_guard lock(file_lock);
                ++not_found;
            }
            std::printf("Runtime: open(%s) -> not found\n", path);
            return -ENOENT;
        }
        std::printf("Runtime: open(%s) -> not found, mounted empty stub (%zu bytes)\n", path,
                    static_cast<std::size_t>(stub_size));
    }
    DirListing* listing = nullptr;
    // Used only in the trace and log lines below. It stays at the stub's size, or 0, when the host
    // gives no size.
    long long size = static_cast<long long>(stub_size);
    if (descriptor >= 0) {
        struct stat st {};
        if (::fstat(descriptor, &st) == 0) {
            size = st.st_size;
            if (S_ISDIR(st.st_mode)) {
                listing = list_directory(host);
            }
        }
    }
    int fd = -1;
    {
        std::lock_guard lock(file_lock);
        for (int i = kFirstDescriptor; i < kDescriptorCount; ++i) {
            // A closed row still held by a call keeps in_use set, so its number is not reused
            // until that call ends.
            if (files[i].in_use == 0) {
                fd = i;
                break;
            }
        }
        if (fd >= 0) {
            FileEntry& f = files[fd];
            f.in_use = 1;
            // This is -1 for a stub, which is how later calls know there is nothing on the host to
            // use or close.
            f.host = descriptor;
            f.listing = listing;
            f.position = 0;
            f.stub = stub;
            f.stub_size = stub_size;
            copy_cut(f.guest_path, sizeof(f.guest_path), path);
            ++files_opened;
        }
    }
    // The table is full. Neither the descriptor nor the listing has an owner yet, so both are
    // released here.
    if (fd < 0) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        free_listing(listing);
        return -EMFILE;
    }
    if (audio_trace() && std::strstr(path, "sound/") != nullptr) {
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, fd, size);
    }
    if (listing == nullptr && file_trace()) {
        std::printf("File trace: %s (%lld bytes)\n", path, size);
    }
    if (listing == nullptr && runtime_audio_log_enabled() && sound_like(path)) {
        runtime_audio_log("file.open path=%s fd=%d bytes=%lld", path, fd, size);
    }
    if (descriptor >= 0) {
        mod_trace(path, host);
    }
    return fd;
}

int runtime_file_close(int fd) {
    // Reports success without closing anything, because these numbers are the runtime's own
    // standard streams.
    if (fd >= 0 && fd < kFirstDescriptor) {
        return 0;
    }
    std::lock_guard lock(file_lock);
    FileEntry* f = row(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    if (f->users != 0) {
        f->closing = 1; // later calls answer EBADF; the last call inside releases the row
        return 0;
    }
    release_row(f);
    return 0;
}

s64 runtime_file_read(int fd, void* buffer, u64 size) {
    const RowUse use{fd};
    FileEntry* f = use.get();
    if (f == nullptr) {
        return -EBADF;
    }
    // Stub reads follow the row's own position. With the 8-byte stub at position 6, a request for
    // 10 bytes returns 2 and the next one returns 0, the end of the file.
    if (f->stub != nullptr) {
        if (size == 0 || f->position >= f->stub_size) {
            return 0;
        }
        const u64 n = std::min(size, f->stub_size - f->position);
        if (!guest_writable(buffer, n) || !guest_store(buffer, f->stub + f->position, n)) {
            return -EFAULT;
        }
        // The position moves only after the copy succeeded, so a read that failed with EFAULT can
        // be repeated without losing data.
        f->position += n;
        return static_cast<s64>(n);
    }
    if (f->host < 0) {
        return -EBADF;
    }
    if (const s64 error = ready_destination(buffer, size); error != 0) {
        return error;
    }
    // For a host file the descriptor itself keeps the position; the row's position field serves
    // only stubs and listings.
    const ssize_t n = ::read(f->host, buffer, std::min(size, kMaxTransfer));
    // Saved at once, because the trace print may change errno before the result is examined.
    const int e = errno;
    if (audio_trace()) {
        std::printf("Audio trace: read(fd %d, %llu, buf=%p) -> %lld\n", fd,
                    static_cast<unsigned long long>(size), buffer, static_cast<long long>(n));
    }
    if (n < 0) {
        return -e;
    }
    ++reads;
    bytes_read += static_cast<u64>(n);
    return n;
}

s64 runtime_file_pread(int fd, void* buffer, u64 size, s64 offset) {
    const RowUse use{fd};
    FileEntry* f = use.get();
    if (f == nullptr) {
        return -EBADF;
    }
    // The offset comes from the caller and the row's position is neither used nor moved. With the
    // 16-byte stub, offset 10 and size 100 give 6 bytes.
    if (f->stub != nullptr) {
        if (size == 0 || offset < 0 || static_cast<u64>(offset) >= f->stub_size) {
            return 0;
        }
        const u64 n = std::min(size, f->stub_size - static_cast<u64>(offset));
        if (!guest_writable(buffer, n) || !guest_store(buffer, f->stub + offset, n)) {
            return -EFAULT;
        }
        return static_cast<s64>(n);
    }
    if (f->host < 0) {
        return -EBADF;
    }
    if (const s64 error = ready_destination(buffer, size); error != 0) {
        return error;
    }
    const ssize_t n = ::pread(f->host, buffer, std::min(size, kMaxTransfer), offset);
    const int e = errno;
    if (audio_trace()) {
        std::printf("Audio trace: pread(fd %d, %llu @%lld, buf=%p) -> %lld\n", fd,
                    static_cast<unsigned long long>(size), static_cast<long long>(offset), buffer,
                    static_cast<long long>(n));
    }
    if (n < 0) {
        return -e;
    }
    ++reads;
    bytes_read += static_cast<u64>(n);
    return n;
}

s64 runtime_file_write(int fd, const void* data, u64 size) {
    const RowUse use{fd};
    const int host = use.host(fd);
    if (host < 0) {
        return -EBADF;
    }
    // Checked before the host sees the buffer, so unreadable guest memory gives EFAULT and nothing
    // is written.
    if (!guest_readable(data, size)) {
        return -EFAULT;
    }
    const ssize_t n = ::write(host, data, std::min(size, kMaxTransfer));
    if (n < 0) {
        return -errno;
    }
    // Counts successful calls, not bytes.
    ++writes;
    return n;
}

s64 runtime_file_lseek(int fd, s64 offset, int whence) {
    const RowUse use{fd};
    FileEntry* f = use.get();
    if (f == nullptr) {
        return -EBADF;
    }
    // The accepted values 0, 1 and 2 are the host's SEEK_SET, SEEK_CUR and SEEK_END, so whence can
    // be handed to lseek unchanged.
    if (whence < 0 || whence > 2) {
        return -EINVAL;
    }
    // A directory's position is an entry index, not a byte offset, so only an absolute seek makes
    // sense. An index past the last entry is accepted, and listing from there returns 0.
    if (f->listing != nullptr) {
        if (whence != 0 || offset < 0) {
            return -EINVAL;
        }
        f->position = static_cast<u64>(offset);
        return offset;
    }
    if (f->stub != nullptr) {
        // The base is the start, the current position or the end: on the 8-byte stub, whence 2
        // with offset -3 gives 5. A position past the end is allowed, and reads there return 0.
        const s64 base = whence == 0 ? 0
                         : whence == 1 ? static_cast<s64>(f->position)
                                       : static_cast<s64>(f->stub_size);
        const s64 position = base + offset;
        if (position < 0) {
            return -EINVAL;
        }
        f->position = static_cast<u64>(position);
        return position;
    }
    const off_t position = ::lseek(f->host, offset, whence);
    if (position < 0) {
        return -errno;
    }
    if (audio_trace()) {
        std::printf("Audio trace: lseek(fd %d, %lld, whence=%d) -> %lld\n", fd,
                    static_cast<long long>(offset), whence, static_cast<long long>(position));
    }
    return position;
}

// Answers for a missing file with a stub as open does, so a game that checks the size first sees
// the size it can then read.
int runtime_file_stat(const char* path, GuestStat* out) {
    if (!guest_writes(out)) {
        return -EFAULT;
    }
    char host[kWorkSize];
    int error = translate(path, host, sizeof(host));
    struct stat st {};
    if (error == 0 && ::stat(host, &st) != 0) {
        error = errno;
    }
    if (error != 0) {
        // This must come before the name tests, since EFAULT can mean the path is unreadable and
        // ends_with would read it.
        if (error == EFAULT) {
            return -EFAULT;
        }
        if (path != nullptr && ends_with(path, "_ex.arc")) {
            stub_stat(sizeof(kArcStub), out);
            return 0;
        }
        if (path != nullptr && ends_with(path, "_uma.lmt")) {
            stub_stat(sizeof(kLmtStub), out);
            return 0;
        }
        return -error;
    }
    fill_stat(st, out);
    return 0;
}

int runtime_file_fstat(int fd, GuestStat* out) {
    const RowUse use{fd};
    const FileEntry* f = use.get();
    if (f == nullptr) {
        return -EBADF;
    }
    if (!guest_writes(out)) {
        return -EFAULT;
    }
    // Stubs are answered first because their host descriptor is -1 and fstat on it would fail.
    if (f->stub != nullptr) {
        stub_stat(f->stub_size, out);
        return 0;
    }
    struct stat st {};
    if (::fstat(f->host, &st) != 0) {
        return -errno;
    }
    fill_stat(st, out);
    return 0;
}

// Fills the buffer with directory records from the listing taken at open and returns the bytes
// used, 0 at the end. The file lock is held throughout instead of a RowUse, so a close cannot free
// the listing meanwhile and two calls on one descriptor cannot both advance the position.
int runtime_file_getdents(int fd, char* buffer, int size, s64* base) {
    std::lock_guard lock(file_lock);
    FileEntry* f = row(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    const DirListing* listing = f->listing;
    if (listing == nullptr) {
        return -EINVAL;
    }
    if (buffer == nullptr) {
        return -EFAULT;
    }
    // The largest record is 264 bytes, so this minimum guarantees room for at least one. Without
    // it a small buffer would return 0, which means the end of the directory.
    if (size < 512) {
        return -EINVAL;
    }
    if (!guest_writable(buffer, static_cast<u64>(size)) || !guest_writable_or_null(base)) {
        return -EFAULT;
    }
    // Receives the position before the records are written, that is, the index of the first entry
    // returned.
    if (base != nullptr) {
        *base = static_cast<s64>(f->position);
    }
    int used = 0;
    while (f->position < listing->count) {
        const char* name = listing->names + listing->offsets[f->position];
        // The record keeps the name length in one byte, hence the limit of 255.
        const std::size_t length = std::min<std::size_t>(std::strlen(name), 255);
        // An 8-byte header, the name and at least one NUL, rounded up to a multiple of 8: a name
        // of 7 characters gives 16 bytes, one of 8 gives 24.
        const int record = static_cast<int>((length + 16) & ~std::size_t{7});
        // A record that does not fit is left for the next call; the position has not moved, so no
        // entry is lost or split.
        if (record > size - used) {
            break;
        }
        char* out = buffer + used;
        // Zeroing the whole record supplies the NUL after the name and clears the padding.
        std::memset(out, 0, static_cast<std::size_t>(record));
        // The entry's index plus one serves as its file number, so it need not match the inode
        // number stat reports.
        const u32 number = static_cast<u32>(f->position + 1);
        const u16 record_length = static_cast<u16>(record);
        // The fields are copied bytewise, so the guest's buffer may have any alignment.
        std::memcpy(out, &number, 4);
        std::memcpy(out + 4, &record_length, 2);
        out[6] = static_cast<char>(listing->types[f->position]);
        out[7] = static_cast<char>(length);
        std::memcpy(out + 8, name, length);
        used += record;
        ++f->position;
    }
    return used;
}

void* runtime_file_resolve(const char* import) {
    return runtime_lookup(file_exports, sizeof(file_exports) / sizeof(file_exports[0]), import);
}

void runtime_file_report() {
    // The read figures cover host files only, as reads served from a stub return before they are
    // counted.
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                files_opened, reads.load(), static_cast<unsigned long long>(bytes_read.load()),
                writes.load(), not_found);
}

} // extern "C"
