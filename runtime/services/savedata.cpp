/*
 * Keeps a game's saves as host folders: a data folder reached through a "/savedata<n>" mount
 * point, and beside it a ".sce_sys" folder with param.bin and the icon. Calls that name a
 * directory build both paths with save_folders; calls that name a mount point use slot_of to find
 * the paths mount_common stored in a slot. Save data memory is separate: setup_memory prepares one
 * file per title, and memory_transfer then reads or writes within the size it recorded. The game's
 * calls other than initialize fail until initialize has run, while the extern "C" functions at the
 * end work without it.
 */
#include "runtime/services/savedata.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/low_heap.h"
#include "runtime/services/file.h"
#include "runtime/services/user_file.h"

namespace {

using namespace savedata;

// Mount points therefore run from "/savedata0" to "/savedata15". slot_of reads at most two digits,
// so this has to stay at 100 or below.
constexpr int kSlots = 16;
// Paths that would not fit are refused, not cut. Buffers that add a file name to a stored path are
// 16 bytes larger, which leaves room for the 10 characters of "/param.bin" or "/icon0.png".
constexpr std::size_t kPathSize = 700;
// A search pattern is a directory-name record: 31 characters and a NUL.
constexpr std::size_t kNameRecord = 32;
// The console's largest save: 32768 blocks of 32 KiB.
constexpr u64 kBlockSize = 32768;
constexpr u64 kMaxBlocks = 32768;
// 32768 * 32768 = 1073741824 bytes, 1 GiB; setup_memory refuses anything larger.
constexpr u64 kMaxMemorySize = kMaxBlocks * kBlockSize;
constexpr const char* kSystemFiles[] = {"param.bin", "icon0.png"};

// The two paths are fixed at mount time, so set_param and save_icon need nothing but the mount
// point. An all-zero slot is a free one, which is how unmount releases it.
struct Slot {
    u32 in_use;
    char data[kPathSize];
    char system[kPathSize];
};

// Atomic because the calls test it before they take savedata_lock, or without taking it.
std::atomic<bool> initialized{false};
// The title used when a call names none. It is read and written without the lock, so
// runtime_savedata_configure belongs before the game's first save call.
char title_name[16] = "UNKNOWN";

// The save-data lock guards the slots, mounting and unmounting, deleting, set-parameter, icon
// writes and save data memory: a save is its data and its system folder, both or neither, for
// every call made under it.
std::mutex savedata_lock;
Slot slots[kSlots];
char memory_path[kPathSize + 16];
// Zero means setup_memory has not succeeded yet. Afterwards it is the size last asked for, which
// bounds the transfers even when the file itself is longer.
u64 memory_size = 0;
// Counts mounts that succeeded, as memory_writes counts complete writes; both are raised under the
// lock and printed by runtime_savedata_report.
std::size_t mounts_done = 0;
std::size_t memory_writes = 0;

// Title folder "<user>/savedata/<user id>/<title>"; false when it does not fit.
bool title_folder(s32 user_id, const char* title, char* out) {
    const int n = std::snprintf(out, kPathSize, "%s/savedata/%d/%s", runtime_file_user_dir(),
                                user_id, title);
    // snprintf returns the length the whole text needs, so a value of kPathSize or more means the
    // path was cut and would name a different folder.
    return n > 0 && static_cast<std::size_t>(n) < kPathSize;
}

// With user 1, title "GAME" and directory "SAVE0", the paths end in "/savedata/1/GAME/SAVE0" and
// "/savedata/1/GAME/SAVE0.sce_sys".
bool save_folders(s32 user_id, const char* title, const char* directory, char* data,
                  char* system) {
    char folder[kPathSize];
    if (!title_folder(user_id, title, folder)) {
        return false;
    }
    const int a = std::snprintf(data, kPathSize, "%s/%s", folder, directory);
    const int b = std::snprintf(system, kPathSize, "%s/%s.sce_sys", folder, directory);
    // Testing the system path alone is enough: it is the data path plus eight characters, so when
    // it fits, the data path does too.
    return a > 0 && b > 0 && static_cast<std::size_t>(b) < kPathSize;
}

// The title a call names, or the configured one; null when the given one is not a safe name.
const char* pick_title(const char* given) {
    if (given == nullptr || guest_string_length(given, 1) == 0) {
        return title_name;
    }
    return valid_name(given) ? given : nullptr;
}

bool is_directory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder and its missing parents with mode 0755. `created`, when given, receives the
// outermost folder this call made (empty when it made none), so a caller can take them back.
bool make_folders(const char* path, std::string* created = nullptr) {
    char partial[kPathSize];
    const std::size_t length = std::strlen(path);
    if (length >= sizeof(partial)) {
        return false;
    }
    // Starting at 1 skips a leading slash, and the NUL at `length` makes the full path the last
    // one tried: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4.
    for (std::size_t i = 1; i <= length; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            std::memcpy(partial, path, i);
            partial[i] = '\0';
            if (::mkdir(partial, 0755) == 0) {
                // Folders are made from the outside in, so the first success is the outermost;
                // later ones must not replace it, or take_back would leave the outer ones behind.
                if (created != nullptr && created->empty()) {
                    *created = partial;
                }
            } else if (errno != EEXIST) {
                return false;
            }
        }
    }
    // EEXIST is also the answer when a plain file has the name, so the final path is checked to be
    // a folder.
    return is_directory(path);
}

bool write_param(const char* path, SaveParam record, const char* named = nullptr);

// What a mount created: the outermost parent folder it made, and the save's two folders once in
// place.
struct Made {
    // An empty string means this mount did not create that folder, and take_back leaves it alone.
    std::string parent;
    std::string system;
    std::string data;
};

// Removes what a failed mount created, innermost first.
void take_back(const Made& made) {
    std::error_code error;
    // Data goes before system, so a process killed in between leaves no data folder without its
    // parameters. The parent is last because it contains the other two.
    for (const std::string* folder : {&made.data, &made.system, &made.parent}) {
        if (!folder->empty()) {
            std::filesystem::remove_all(*folder, error);
        }
    }
}

std::string parent_of(const char* path) {
    // "a/b/c" gives "a/b", and a path without a slash gives "."; name_of returns the remaining
    // "c".
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string{"."} : std::string{path, slash};
}

const char* name_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// The folders a killed process left half made or half deleted in the title folder: a folder of
// our own, and the system folder of the save it stood for when that save has no data folder (a
// delete moves the data folder to one of our own names first).
void remove_unfinished(const std::string& folder) {
    // `ec` ends the walk, also when the folder does not exist. Removals report into `ignored`, so
    // one folder that cannot be deleted does not stop the others from being handled.
    std::error_code ec;
    std::vector<std::string> saves;
    for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ignored;
        const std::string entry = it->path().filename().string();
        const std::string_view save = Common::FS::OwnItemOf(entry, Common::FS::NewMarker);
        if (!save.empty() && it->is_directory(ignored) && !it->is_symlink(ignored)) {
            saves.emplace_back(save);
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
    // Done after the walk, once every leftover is known. A leftover standing for "SAVE0" removes
    // "SAVE0.sce_sys" if "SAVE0" is gone; one standing for "SAVE0.sce_sys" is skipped here, since
    // it says nothing about an interrupted delete.
    for (const std::string& save : saves) {
        const std::string data = folder + "/" + save;
        const std::string system = data + ".sce_sys";
        std::error_code ignored;
        // symlink_status does not follow links, so a data folder that is a broken symbolic link
        // still counts as present and its system folder is kept.
        const bool data_there = std::filesystem::exists(std::filesystem::symlink_status(data, ignored));
        if (!save.ends_with(".sce_sys") && !data_there && is_directory(system.c_str())) {
            std::filesystem::remove_all(system, ignored);
        }
    }
}

// A folder of our own beside `place`, mode 0755; empty when it cannot be made.
std::string make_new_folder(const std::string& folder, const char* place) {
    std::string pattern = folder + "/" +
                          Common::FS::OwnItemPrefix(name_of(place), Common::FS::NewMarker) +
                          "XXXXXX";
    // mkdtemp writes the chosen name into `pattern` itself, which is what gets returned. It
    // creates the folder with mode 0700, hence the chmod. Being beside `place` lets a later rename
    // move it in one step.
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
        return {};
    }
    return pattern;
}

// A new save: its folders are made under names of our own, param.bin is written whole, and only
// then are they moved into place, the data folder (whose presence makes the save) last, so that
// a process killed halfway never leaves a save without its parameters. A system folder already
// there (of a save whose data folder the user removed) keeps its files.
bool make_save(const char* data, const char* system, Made* made) {
    const std::string folder = parent_of(data);
    if (!make_folders(folder.c_str(), &made->parent)) {
        return false;
    }
    const bool system_there = is_directory(system);
    const std::string new_system = system_there ? std::string{} : make_new_folder(folder, system);
    const std::string new_data = make_new_folder(folder, data);
    bool ok = !new_data.empty() && (system_there || !new_system.empty());
    if (ok) {
        char param[kPathSize + 32];
        char named[kPathSize + 32];
        // When the system folder already exists, param.bin goes straight into it; otherwise into
        // the new folder, which is not in place yet. `named` holds the final path in both cases,
        // for the log.
        std::snprintf(param, sizeof(param), "%s/param.bin",
                      system_there ? system : new_system.c_str());
        std::snprintf(named, sizeof(named), "%s/param.bin", system);
        ok = write_param(param, SaveParam{}, named);
    }
    if (ok && !system_there) {
        ok = ::rename(new_system.c_str(), system) == 0;
        // Recorded only after the rename worked. A system folder that was there before is never
        // entered in `made`, so a failed mount cannot delete the user's files in it.
        if (ok) {
            made->system = system;
        }
    }
    if (ok) {
        ok = ::rename(new_data.c_str(), data) == 0;
        if (ok) {
            made->data = data;
            Common::FS::SyncFolder(folder);
        }
    }
    std::error_code ignored;
    // After a successful rename the temporary name no longer exists and remove_all does nothing;
    // after a failure this clears what was made.
    for (const std::string* left : {&new_system, &new_data}) {
        if (!left->empty()) {
            std::filesystem::remove_all(*left, ignored);
        }
    }
    return ok;
}

// Opens a file of the user folder without waiting for a FIFO's writer; -1, with a line naming
// it, when it is not a regular file.
int open_user_file(const char* path, int flags) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // The check is on the open descriptor, not on the path, so it describes the very file the
    // caller will read or write.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        std::printf("Runtime: savedata: %s is not a regular file\n", path);
        return -1;
    }
    return fd;
}

// set_param needs all three answers: it starts from an empty record when the file is missing but
// refuses to write over an unreadable one. read_param reduces them to success or failure.
enum class ParamRead {
    Read,
    Missing, // no file, or a short one: nothing to keep
    Unreadable, // a file that is there but cannot be read, which a write must not replace
};

ParamRead read_param_file(const char* path, SaveParam* out) {
    // Cleared first, so whatever the answer, the caller holds either a full record or zeros.
    // search relies on this.
    std::memset(out, 0, sizeof(*out));
    struct stat before {};
    // Only ENOENT means missing. Other stat failures go on to the open, and if that fails too the
    // file counts as unreadable and is kept.
    if (::stat(path, &before) != 0 && errno == ENOENT) {
        return ParamRead::Missing;
    }
    const int fd = open_user_file(path, O_RDONLY);
    if (fd < 0) {
        return ParamRead::Unreadable;
    }
    SaveParam record;
    // Read into a local record so that a short file leaves `out` zeroed and not half filled.
    const ssize_t n = ::read(fd, &record, sizeof(record));
    struct stat st {};
    const bool have_time = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (n < 0) {
        return ParamRead::Unreadable;
    }
    if (n != static_cast<ssize_t>(sizeof(record))) {
        return ParamRead::Missing;
    }
    *out = record;
    if (have_time) {
        // The host file's own time replaces the stored one, so a param.bin changed outside the
        // game reports the time of that change.
        out->modification_time = st.st_mtim.tv_sec;
    }
    return ParamRead::Read;
}

bool read_param(const char* path, SaveParam* out) {
    return read_param_file(path, out) == ParamRead::Read;
}

// A game told its save is kept would lose its title texts: a failure is answered and logged.
// `named`: the path the log gives, when the file is written where it is not kept yet.
bool write_param(const char* path, SaveParam record, const char* named) {
    // `record` is a copy, so the caller's is untouched. The stamp replaces whatever time the game
    // supplied, as in a type 0 set_param.
    record.modification_time = static_cast<s64>(std::time(nullptr));
    if (user_file::write_atomically(path, &record, sizeof(record), "savedata")) {
        return true;
    }
    // errno still belongs to the write here; a call placed between the two could change the reason
    // that is logged.
    std::printf("Runtime: savedata: cannot write %s (%s)\n", named != nullptr ? named : path,
                std::strerror(errno));
    return false;
}

// The slot of a "/savedata<n>" mount point, or -1.
int slot_of(const char* mount_point) {
    // "/savedata" and two digits, then the NUL.
    if (guest_string_length(mount_point, 12) < 0 || std::strncmp(mount_point, "/savedata", 9) != 0) {
        return -1;
    }
    const char* p = mount_point + 9;
    if (p[0] < '0' || p[0] > '9') {
        return -1;
    }
    // For "/savedata12", the first digit gives 1, the second makes 1 * 10 + 2 = 12, and p moves on
    // so that p[1] is the NUL in both the one-digit and two-digit cases.
    int slot = p[0] - '0';
    if (p[1] >= '0' && p[1] <= '9') {
        slot = slot * 10 + (p[1] - '0');
        ++p;
    }
    // The range test has to come before the slots are indexed: "/savedata16" stops there. Reading
    // in_use also means the caller must hold savedata_lock.
    if (p[1] != '\0' || slot >= kSlots || slots[slot].in_use == 0) {
        return -1;
    }
    return slot;
}

s32 mount_common(s32 user_id, const char* given_title, const char* directory, u32 mode,
                 SaveMountResult* result) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (user_id < 0) {
        return kErrUserId;
    }
    if (!guest_writes(result) || !valid_name(directory)) {
        return kErrArgument;
    }
    const char* title = pick_title(given_title);
    char data[kPathSize];
    char system[kPathSize];
    if (title == nullptr || !save_folders(user_id, title, directory, data, system)) {
        return kErrArgument;
    }
    // Decided under the lock: a delete or another mount's creation is either done or not begun.
    std::lock_guard lock(savedata_lock);
    // The data folder alone decides whether a save exists. kModeCreate insists on a new save,
    // kModeCreate2 opens or creates, and with neither the save must already be there.
    const bool exists = is_directory(data);
    if ((mode & kModeCreate) != 0 && exists) {
        return kErrExists;
    }
    if (!exists && (mode & (kModeCreate | kModeCreate2)) == 0) {
        return kErrNotFound;
    }
    int slot = -1;
    // The loop runs over all slots even after a free one turns up, because a later slot may hold
    // the same save, and that must be answered with kErrBusy.
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].in_use != 0 && std::strcmp(slots[i].data, data) == 0) {
            return kErrBusy;
        }
        if (slots[i].in_use == 0 && slot < 0) {
            slot = i;
        }
    }
    if (slot < 0) {
        return kErrNoSlot;
    }
    // A mount that fails after creating the save takes its folders back, so the next mount does
    // not find a half-made save.
    Made made;
    user_file::remove_stale(system, kSystemFiles, std::size(kSystemFiles));
    // This has to come before make_save: a system folder left by an interrupted delete would
    // otherwise be taken as one to keep, and the new save would inherit the deleted save's icon.
    remove_unfinished(parent_of(data));
    if (!exists && !make_save(data, system, &made)) {
        take_back(made);
        return kErrInternal;
    }
    char mount_point[24];
    std::snprintf(mount_point, sizeof(mount_point), "/savedata%d", slot);
    if (runtime_file_mount(mount_point, data) != 0) {
        take_back(made);
        return kErrInternal;
    }
    // Filled in only after the file layer accepted the mount, so the failure paths above have no
    // slot to undo.
    Slot& s = slots[slot];
    s.in_use = 1;
    std::memcpy(s.data, data, sizeof(s.data));
    std::memcpy(s.system, system, sizeof(s.system));
    std::memset(result, 0, sizeof(*result));
    std::memcpy(result->mount_point, mount_point, sizeof(result->mount_point));
    // 1 tells the game the save was created by this mount, 0 that it was there already.
    result->status = exists ? 0 : 1;
    ++mounts_done;
    std::printf("Runtime: save data '%s' mounted at %s (%s%s)\n", directory, mount_point,
                exists ? "existing" : "created", (mode & kModeReadOnly) != 0 ? ", read-only" : "");
    return 0;
}

// Whole-name match: '%' any run of characters, '_' exactly one, anything else itself. After a
// mismatch only the last '%' seen takes one more character, so the time is bounded by the
// name's length times the pattern's.
bool matches(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* star_name = nullptr;
    while (*name != '\0') {
        // Tested before the plain comparison, so a '%' in the pattern is a wildcard even where the
        // name has a '%' too.
        if (*pattern == '%') {
            star = pattern++;
            star_name = name;
        } else if (*pattern != '\0' && (*pattern == '_' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            // With "SAVE%1" and "SAVE011", the first '1' matches but the name goes on, so the '%'
            // takes one more character and the last '1' is tried. That retry is what makes the
            // whole name match.
            pattern = star + 1;
            name = ++star_name;
        } else {
            return false;
        }
    }
    // A trailing '%' may stand for nothing, so "SAVE%" matches "SAVE".
    while (*pattern == '%') {
        ++pattern;
    }
    return *pattern == '\0';
}

// The array of these grows through a realloc, which moves raw bytes, so the members must stay
// plain data.
struct Candidate {
    char name[32];
    SaveParam param;
};

bool ends_with(const char* text, std::size_t length, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return length >= n && std::memcmp(text + length - n, tail, n) == 0;
}

} // namespace

namespace savedata {

bool valid_name(const char* name) {
    const s64 length = guest_string_length(name, 32);
    // The length is checked before any character is looked at. Refusing separators, a leading dot
    // and ".." anywhere keeps the name a single component below the title folder; "A..B" is
    // refused as well.
    if (length <= 0 || length > 31 || name[0] == '.' || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    return std::strpbrk(name, "/\\") == nullptr && std::strstr(name, "..") == nullptr;
}

s32 initialize(const void*) {
    initialized = true;
    return 0;
}

s32 terminate() {
    if (!initialized) {
        return kErrNotInitialized;
    }
    // Only the flag changes. Mounted slots and the save data memory stay as they are, and a later
    // initialize finds them again.
    initialized = false;
    return 0;
}

s32 mount(const SaveMountRequest* request, SaveMountResult* result) {
    if (!guest_reads(request)) {
        // An uninitialized library is reported ahead of a bad request, the same precedence
        // mount_common uses.
        return initialized ? kErrArgument : kErrNotInitialized;
    }
    return mount_common(request->user_id, request->title, request->directory, request->mode,
                        result);
}

s32 mount2(const SaveMountRequest2* request, SaveMountResult* result) {
    if (!guest_reads(request)) {
        return initialized ? kErrArgument : kErrNotInitialized;
    }
    return mount_common(request->user_id, nullptr, request->directory, request->mode, result);
}

s32 unmount(const char* mount_point) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    std::lock_guard lock(savedata_lock);
    const int slot = slot_of(mount_point);
    if (slot < 0) {
        return kErrNotFound;
    }
    char prefix[24];
    // Rebuilt from the slot number and not taken from the caller, because slot_of also accepts
    // "/savedata05" while the mount was registered as "/savedata5".
    std::snprintf(prefix, sizeof(prefix), "/savedata%d", slot);
    runtime_file_unmount(prefix);
    slots[slot] = Slot{};
    return 0;
}

s32 set_param(const char* mount_point, u32 type, const void* buffer, u64 size) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    // Held from reading param.bin to writing it back, so two calls that set different fields
    // cannot lose each other's change.
    std::lock_guard lock(savedata_lock);
    const int slot = slot_of(mount_point);
    if (slot < 0) {
        return kErrNotMounted;
    }
    // No type reads more than this.
    if (buffer == nullptr || !guest_readable(buffer, std::min<u64>(size, sizeof(SaveParam)))) {
        return kErrArgument;
    }
    char path[kPathSize + 16];
    std::snprintf(path, sizeof(path), "%s/param.bin", slots[slot].system);
    SaveParam record;
    if (read_param_file(path, &record) == ParamRead::Unreadable) {
        std::printf("Runtime: savedata: %s cannot be read; it is kept and not replaced\n", path);
        return kErrInternal;
    }
    // Copies at most field_size - 1 bytes into a cleared field, so the text always ends in a NUL
    // and nothing of a longer earlier text remains. Each field is part of SaveParam, so the copy
    // stays within the range checked above.
    auto set_text = [&](char* field, std::size_t field_size) {
        const std::size_t n = std::min<u64>(size, field_size - 1);
        std::memset(field, 0, field_size);
        std::memcpy(field, buffer, n);
    };
    switch (type) {
    case 0:
        // A full replacement needs a full record; the cases below change one field and keep the
        // rest of what was read.
        if (size < sizeof(SaveParam)) {
            return kErrArgument;
        }
        std::memcpy(&record, buffer, sizeof(record));
        break;
    case 1:
        set_text(record.title, sizeof(record.title));
        break;
    case 2:
        set_text(record.subtitle, sizeof(record.subtitle));
        break;
    case 3:
        set_text(record.detail, sizeof(record.detail));
        break;
    case 4:
        if (size < 4) {
            return kErrArgument;
        }
        std::memcpy(&record.user_parameter, buffer, 4);
        break;
    default:
        return kErrArgument;
    }
    return write_param(path, record) ? 0 : kErrInternal;
}

s32 save_icon(const char* mount_point, const SaveIcon* icon) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    // The sizes are compared and the buffer checked for data_size bytes, the amount that is then
    // written, not for the whole buffer_size.
    if (!guest_reads(icon) || icon->buffer == nullptr || icon->data_size > icon->buffer_size ||
        !guest_readable(icon->buffer, icon->data_size)) {
        return kErrArgument;
    }
    std::lock_guard lock(savedata_lock);
    const int slot = slot_of(mount_point);
    if (slot < 0) {
        return kErrNotMounted;
    }
    char path[kPathSize + 16];
    std::snprintf(path, sizeof(path), "%s/icon0.png", slots[slot].system);
    return user_file::write_atomically(path, icon->buffer, icon->data_size, "savedata")
               ? 0
               : kErrInternal;
}

s32 remove(const SaveDeleteRequest* request) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (!guest_reads(request) || !valid_name(request->directory)) {
        return kErrArgument;
    }
    const char* title = pick_title(request->title);
    char data[kPathSize];
    char system[kPathSize];
    if (title == nullptr ||
        !save_folders(request->user_id, title, request->directory, data, system)) {
        return kErrArgument;
    }
    std::lock_guard lock(savedata_lock);
    struct stat st {};
    if (::stat(data, &st) != 0) {
        return kErrNotFound;
    }
    // The data folder goes first, in one step, under a name of our own: a process killed later
    // leaves a system folder of no save, which the next mount in this title folder removes.
    // remove_all takes symbolic links away without following them.
    std::error_code error;
    const std::string folder = parent_of(data);
    const std::string gone = make_new_folder(folder, data);
    // rename may replace an empty folder, so the data folder takes over the unique name just
    // reserved. If `data` is not a real folder, the rename fails and the branch below removes it
    // in place.
    if (!gone.empty() && ::rename(data, gone.c_str()) == 0) {
        std::filesystem::remove_all(system, error);
        std::filesystem::remove_all(gone, error);
    } else {
        if (!gone.empty()) {
            std::filesystem::remove_all(gone, error);
        }
        std::filesystem::remove_all(data, error);
        std::filesystem::remove_all(system, error);
    }
    std::printf("Runtime: save data '%s' deleted\n", request->directory);
    return 0;
}

s32 search(const SaveSearchCondition* condition, SaveSearchResult* result) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (!guest_reads(condition) || !guest_writes(result)) {
        return kErrArgument;
    }
    const char* title = pick_title(condition->title);
    char folder[kPathSize];
    if (title == nullptr || !title_folder(condition->user_id, title, folder)) {
        return kErrArgument;
    }
    const char* pattern = condition->pattern;
    if (pattern != nullptr) {
        const s64 length = guest_string_length(pattern, kNameRecord);
        if (length < 0 || static_cast<u64>(length) >= kNameRecord) {
            return kErrArgument;
        }
    }
    Candidate* found = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    // A title folder that cannot be opened, as before the first save, is not an error: the search
    // succeeds with zero hits.
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            const std::size_t length = std::strlen(name);
            // Skips names that do not fit a 32-byte record with its NUL, names starting with a
            // dot, and system folders. The suffix has 8 characters, so a length of 9 requires a
            // save name before it.
            if (length >= 32 || name[0] == '.' ||
                (length >= 9 && ends_with(name, length, ".sce_sys"))) {
                continue;
            }
            if (pattern != nullptr && pattern[0] != '\0' && !matches(pattern, name)) {
                continue;
            }
            if (count == capacity) {
                // Capacity goes 16, 32, 64, so 40 matches end with room for 64. When growing
                // fails, the search continues with the entries found so far, which `found` still
                // points to.
                capacity = capacity == 0 ? 16 : capacity * 2;
                auto* grown = static_cast<Candidate*>(
                    velmoraport_low_realloc(found, capacity * sizeof(Candidate)));
                if (grown == nullptr) {
                    break;
                }
                found = grown;
            }
            Candidate& c = found[count++];
            std::memset(c.name, 0, sizeof(c.name));
            std::memcpy(c.name, name, length);
            char path[kPathSize + 64];
            std::snprintf(path, sizeof(path), "%s/%s.sce_sys/param.bin", folder, name);
            // The result can be ignored because a failed read leaves the record zeroed; the save
            // is still listed, with empty texts and time 0.
            read_param(path, &c.param);
        }
        closedir(dir);
    }
    const u32 key = condition->key;
    const bool reverse = condition->order != 0;
    std::sort(found, found + count, [&](const Candidate& a, const Candidate& b) {
        // Descending order swaps the operands. Negating the result would make equal entries each
        // come before the other, which std::sort does not allow.
        const Candidate& x = reverse ? b : a;
        const Candidate& y = reverse ? a : b;
        if (key == 3) {
            return x.param.modification_time < y.param.modification_time;
        }
        if (key == 1) {
            return x.param.user_parameter < y.param.user_parameter;
        }
        return std::strcmp(x.name, y.name) < 0;
    });
    // With 20 matches and room for 8, the 8 first in sorted order are copied; set_count is 8 and
    // hit_count 20, so the game can tell there are more.
    const u32 set = std::min(count, result->names_size);
    // All three arrays are checked before any is written, and each may be null when the game does
    // not want it. Widening to u64 keeps the products from wrapping.
    if ((result->names != nullptr && !guest_writable(result->names, u64{set} * 32)) ||
        (result->params != nullptr && !guest_writable(result->params, u64{set} * sizeof(SaveParam))) ||
        (result->infos != nullptr && !guest_writable(result->infos, u64{set} * 48))) {
        velmoraport_low_free(found);
        return kErrArgument;
    }
    for (u32 i = 0; i < set; ++i) {
        if (result->names != nullptr) {
            std::memcpy(result->names[i], found[i].name, 32);
        }
        if (result->params != nullptr) {
            result->params[i] = found[i].param;
        }
        if (result->infos != nullptr) {
            std::memset(result->infos[i], 0, 48);
            // Every save gets the same fixed figures, 32768 blocks with 16384 of them free;
            // nothing is measured on the host.
            const u64 blocks = 32768;
            const u64 free_blocks = 16384;
            std::memcpy(result->infos[i], &blocks, 8);
            std::memcpy(result->infos[i] + 8, &free_blocks, 8);
        }
    }
    result->hit_count = count;
    result->set_count = set;
    velmoraport_low_free(found);
    return 0;
}

s32 setup_memory(s32 user_id, u64 size, const SaveParam* param) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (size == 0 || size > kMaxMemorySize || !guest_readable_or_null(param)) {
        return kErrArgument;
    }
    char folder[kPathSize];
    char memory_folder[kPathSize];
    if (!title_folder(user_id, title_name, folder) ||
        std::snprintf(memory_folder, sizeof(memory_folder), "%s.memory", folder) >=
            static_cast<int>(sizeof(memory_folder))) {
        return kErrInternal;
    }
    if (!make_folders(memory_folder)) {
        return kErrInternal;
    }
    std::lock_guard lock(savedata_lock);
    user_file::remove_stale(memory_folder, kSystemFiles, 1);
    char path[kPathSize + 16];
    std::snprintf(path, sizeof(path), "%s/memory.dat", memory_folder);
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return kErrInternal;
    }
    struct stat st {};
    // The file grows but never shrinks: asking for 60 bytes of a 100-byte file keeps all 100, and
    // asking for 200 extends it with zeros.
    const bool ok = ::fstat(fd, &st) == 0 &&
                    (static_cast<u64>(st.st_size) >= size ||
                     ::ftruncate(fd, static_cast<off_t>(size)) == 0);
    ::close(fd);
    if (!ok) {
        return kErrInternal;
    }
    if (param != nullptr) {
        char param_path[kPathSize + 16];
        std::snprintf(param_path, sizeof(param_path), "%s/param.bin", memory_folder);
        if (!write_param(param_path, *param)) {
            return kErrInternal;
        }
    }
    // Published last, so a setup that fails leaves an earlier memory usable with its old path and
    // size.
    std::memcpy(memory_path, path, sizeof(memory_path));
    memory_size = size;
    std::printf("Runtime: save data memory ready (%llu bytes)\n",
                static_cast<unsigned long long>(size));
    return 0;
}

namespace {
s32 memory_transfer(void* buffer, u64 size, s64 offset, bool write) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (buffer == nullptr || offset < 0) {
        return kErrArgument;
    }
    std::lock_guard lock(savedata_lock);
    if (memory_size == 0) {
        return kErrMemoryNotReady;
    }
    // Testing the size first keeps the subtraction from wrapping. With 100 bytes of memory and a
    // size of 30, offsets up to 70 pass; adding offset and size could overflow instead.
    if (size > memory_size || static_cast<u64>(offset) > memory_size - size ||
        !(write ? guest_readable(buffer, size) : guest_writable(buffer, size))) {
        return kErrArgument;
    }
    const int fd = open_user_file(memory_path, write ? O_WRONLY : O_RDONLY);
    if (fd < 0) {
        return kErrInternal;
    }
    u64 done = 0;
    // pread and pwrite may move fewer bytes than asked, so the loop continues from `done`. An
    // error or the end of the file stops it, and the incomplete transfer is then reported as a
    // failure.
    while (done < size) {
        const ssize_t n =
            write ? ::pwrite(fd, static_cast<const u8*>(buffer) + done, size - done, offset + static_cast<s64>(done))
                  : ::pread(fd, static_cast<u8*>(buffer) + done, size - done, offset + static_cast<s64>(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<u64>(n);
    }
    ::close(fd);
    if (done != size) {
        return kErrInternal;
    }
    if (write) {
        ++memory_writes;
    }
    return 0;
}
} // namespace

// The user id plays no part: the transfer goes to the memory set up last, whichever user that was
// for.
s32 get_memory(s32, void* buffer, u64 size, s64 offset) {
    return memory_transfer(buffer, size, offset, false);
}

s32 set_memory(s32, const void* buffer, u64 size, s64 offset) {
    // Dropping const is harmless, since with `write` true the buffer is only read.
    return memory_transfer(const_cast<void*>(buffer), size, offset, true);
}

} // namespace savedata

namespace {

const ExportEntry savedata_exports[] = {
    {"sceSaveDataInitialize", export_fn(savedata::initialize)},
    {"sceSaveDataInitialize2", export_fn(savedata::initialize)},
    {"sceSaveDataInitialize3", export_fn(savedata::initialize)},
    {"sceSaveDataTerminate", export_fn(savedata::terminate)},
    {"sceSaveDataMount", export_fn(savedata::mount)},
    {"sceSaveDataMount2", export_fn(savedata::mount2)},
    {"sceSaveDataUmount", export_fn(savedata::unmount)},
    {"sceSaveDataSetParam", export_fn(savedata::set_param)},
    {"sceSaveDataSaveIcon", export_fn(savedata::save_icon)},
    {"sceSaveDataDelete", export_fn(savedata::remove)},
    {"sceSaveDataDirNameSearch", export_fn(savedata::search)},
    {"sceSaveDataSetupSaveDataMemory", export_fn(savedata::setup_memory)},
    {"sceSaveDataGetSaveDataMemory", export_fn(savedata::get_memory)},
    {"sceSaveDataSetSaveDataMemory", export_fn(savedata::set_memory)},
};
// Adding or removing an export has to change this count as well.
static_assert(sizeof(savedata_exports) / sizeof(savedata_exports[0]) == 14);

} // namespace

extern "C" {

void runtime_savedata_configure(const char* title_folder_name) {
    // A null or empty name keeps the current title.
    if (title_folder_name == nullptr || title_folder_name[0] == '\0') {
        return;
    }
    char name[16];
    // A longer name is cut to 15 characters before it is checked, so the folder carries the
    // shortened name.
    std::snprintf(name, sizeof(name), "%s", title_folder_name);
    // The name comes from the game's param.sfo and becomes a folder of the user folder.
    if (!savedata::valid_name(name)) {
        std::fprintf(stderr, "Runtime: save data title folder '%s' refused\n", name);
        return;
    }
    std::memcpy(title_name, name, sizeof(title_name));
}

int runtime_savedata_param(int user_id, const char* directory, SaveParam* out) {
    char data[kPathSize];
    char system[kPathSize];
    // The save need not be mounted or the library initialized; the configured title is always the
    // one looked in. When the file cannot be read, -1 is returned with `out` zeroed.
    if (out == nullptr || !savedata::valid_name(directory) ||
        !save_folders(user_id, title_name, directory, data, system)) {
        return -1;
    }
    char path[kPathSize + 16];
    std::snprintf(path, sizeof(path), "%s/param.bin", system);
    return read_param(path, out) ? 0 : -1;
}

int runtime_savedata_icon(int user_id, const char* directory, char* buffer, std::size_t size) {
    char data[kPathSize];
    char system[kPathSize];
    if (buffer == nullptr || !savedata::valid_name(directory) ||
        !save_folders(user_id, title_name, directory, data, system)) {
        return -1;
    }
    const int n = std::snprintf(buffer, size, "%s/icon0.png", system);
    // Only the path is built: 0 means it fitted the buffer, not that the save has an icon.
    return n > 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

void* runtime_savedata_resolve(const char* import) {
    return runtime_lookup(savedata_exports, sizeof(savedata_exports) / sizeof(savedata_exports[0]),
                          import);
}

void runtime_savedata_report() {
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n", mounts_done, memory_writes);
}

} // extern "C"
