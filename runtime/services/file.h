#pragma once

// The guest file system: the mount table from guest path prefixes to host folders, path
// translation, and the guest descriptor table over host descriptors.

#include <cstddef>

#include "common/types.h"

struct MountEntry {
    char guest_prefix[64];
    char host_path[512];
};

// A directory's entries, taken once when it is opened; lives in the low heap.
struct DirListing {
    char* names; // packed, each NUL-terminated
    u64 count;
    u64* offsets; // of each name in names
    u8* types;    // 4 directory, 8 regular file, 10 symbolic link, 0 anything else
};

struct FileEntry {
    u32 in_use;
    s32 host; // -1 for a stub
    DirListing* listing;
    u64 position; // stubs and listings only
    const u8* stub;
    u64 stub_size;
    char guest_path[512];
    u32 users;   // calls inside on this row
    u32 closing; // closed during a call: the last call releases the row
};

// The console's stat record.
struct GuestTimespec {
    s64 seconds;
    s64 nanoseconds;
};
struct GuestStat {
    u32 dev;
    u32 ino;
    u16 mode;
    u16 nlink;
    u32 uid;
    u32 gid;
    u32 rdev;
    GuestTimespec access;
    GuestTimespec modification;
    GuestTimespec change;
    s64 size;
    s64 blocks;
    u32 block_size;
    u32 flags;
    u32 generation;
    s32 spare;
    GuestTimespec birth;
};
static_assert(sizeof(GuestStat) == 120);
static_assert(offsetof(GuestStat, access) == 24 && offsetof(GuestStat, size) == 72 &&
              offsetof(GuestStat, block_size) == 88 && offsetof(GuestStat, birth) == 104);

namespace file {
constexpr int kMaxMounts = 80;
constexpr int kFirstDescriptor = 3;
constexpr int kDescriptorCount = 1024;

// Guest open flags.
constexpr s32 kOpenWriteOnly = 0x1;
constexpr s32 kOpenReadWrite = 0x2;
constexpr s32 kOpenNonBlock = 0x4;
constexpr s32 kOpenAppend = 0x8;
constexpr s32 kOpenSync = 0x80;
constexpr s32 kOpenCreate = 0x200;
constexpr s32 kOpenTruncate = 0x400;
constexpr s32 kOpenExclusive = 0x800;
constexpr s32 kOpenDirectory = 0x20000;

// Entry points in both forms: sce_* return console codes, posix_* -1 with the guest errno.
s32 sce_open(const char* path, s32 flags, u32 mode);
s32 posix_open(const char* path, s32 flags, u32 mode);
s32 sce_close(s32 fd);
s32 posix_close(s32 fd);
s64 sce_read(s32 fd, void* buffer, u64 size);
s64 posix_read(s32 fd, void* buffer, u64 size);
s64 sce_pread(s32 fd, void* buffer, u64 size, s64 offset);
s64 posix_pread(s32 fd, void* buffer, u64 size, s64 offset);
s64 sce_write(s32 fd, const void* data, u64 size);
s64 posix_write(s32 fd, const void* data, u64 size);
s64 sce_pwrite(s32 fd, const void* data, u64 size, s64 offset);
s64 posix_pwrite(s32 fd, const void* data, u64 size, s64 offset);
s64 sce_lseek(s32 fd, s64 offset, s32 whence);
s64 posix_lseek(s32 fd, s64 offset, s32 whence);
s32 sce_fstat(s32 fd, GuestStat* out);
s32 posix_fstat(s32 fd, GuestStat* out);
s32 sce_stat(const char* path, GuestStat* out);
s32 posix_stat(const char* path, GuestStat* out);
s32 sce_getdirentries(s32 fd, char* buffer, s32 size, s64* base);
s32 posix_getdirentries(s32 fd, char* buffer, s32 size, s64* base);
s32 sce_getdents(s32 fd, char* buffer, s32 size);
s32 sce_rename(const char* from, const char* to);
s32 posix_rename(const char* from, const char* to);
s32 sce_ftruncate(s32 fd, s64 length);
s32 posix_ftruncate(s32 fd, s64 length);
s32 sce_truncate(const char* path, s64 length);
s32 posix_truncate(const char* path, s64 length);
s32 sce_fsync(s32 fd);
s32 posix_fsync(s32 fd);
s32 posix_access(const char* path, s32 mode);
s32 sce_check_reachability(const char* path);
s32 sce_mkdir(const char* path, u32 mode);
s32 posix_mkdir(const char* path, u32 mode);
s32 sce_rmdir(const char* path);
s32 posix_rmdir(const char* path);
s32 sce_unlink(const char* path);
s32 posix_unlink(const char* path);

// Host-style operations on guest paths (0 or minus a host errno).
s32 rename_path(const char* from, const char* to);
s32 truncate_path(const char* path, s64 length);
s32 mkdir_path(const char* path, u32 mode);
s32 rmdir_path(const char* path);
s32 unlink_path(const char* path);
} // namespace file

extern "C" {
void runtime_file_configure(const char* game_folder, const char* user_folder);
int runtime_file_mount(const char* guest_prefix, const char* host_path);
void runtime_file_unmount(const char* guest_prefix);
const char* runtime_file_user_dir();
// 0 or a positive host errno.
int runtime_file_translate(const char* guest_path, char* out, std::size_t out_size);
// The internal forms: guest flags, descriptors and records; minus a host errno on failure.
int runtime_file_open(const char* path, int flags, unsigned mode);
int runtime_file_close(int fd);
s64 runtime_file_read(int fd, void* buffer, u64 size);
s64 runtime_file_pread(int fd, void* buffer, u64 size, s64 offset);
s64 runtime_file_write(int fd, const void* data, u64 size);
s64 runtime_file_lseek(int fd, s64 offset, int whence);
int runtime_file_stat(const char* path, GuestStat* out);
int runtime_file_fstat(int fd, GuestStat* out);
int runtime_file_getdents(int fd, char* buffer, int size, s64* base);
void* runtime_file_resolve(const char* import);
void runtime_file_report();
}
