/*
 * Keeps the game's trophy unlocks: a 128-bit mask held in memory, mirrored to trophies.dat and
 * shown through the overlay. The first registration, unlock or state query runs `load_locked`,
 * which reads the mask, then the texts, then trophy00.trp, and hands the joined list to the
 * overlay. An unlock sets a bit, saves the mask, applies the platinum rule and shows its toasts
 * after the services lock is released. That lock is not recursive, so helpers that expect it held
 * must not take it again. Contexts and handles are bare numbers with no state behind them.
 */
#include "runtime/services/trophy.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/regular_file.h"
#include "common/switches.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/services/file.h"
#include "runtime/services/system.h"
#include "runtime/services/user_file.h"

namespace trophy {
namespace {

constexpr s32 kInvalidArgument = static_cast<s32>(0x80551604);
constexpr s32 kAlreadyUnlocked = static_cast<s32>(0x80551609);
constexpr int kMaxTrophies = 128;
constexpr std::size_t kHeaderSize = 96;
// The read buffer doubles from here, 4, 8, 16, then 32 MiB, so it lands exactly on `kMaxRead`,
// where reading stops.
constexpr std::size_t kFirstBuffer = 4u << 20;
constexpr std::size_t kMaxRead = 32u << 20;
constexpr std::size_t kMaxTextFile = 1u << 20;
constexpr const char* kTrpPath = "/app0/sce_sys/trophy/trophy00.trp";
// The order is a contract: position k here is position k in `State::texts` and in the array given
// to the overlay's `setup`.
constexpr const char* kTextKeys[9] = {"heading",       "notice",      "unlocked", "locked", "all",
                                      "only_unlocked", "only_locked", "counter",  "hint"};

Overlay overlay{velmoraportgpu_trophy_setup, velmoraportgpu_toast_trophy};

// Guarded by the services lock; the overlay reads `mask` without it.
struct State {
    // Set at the start of the load, not at its end, so a load that failed is not tried again at
    // each call.
    bool loaded = false;
    // Trophy id n is bit n % 32 of word n / 32; the 16 bytes go to trophies.dat and to the game
    // just as they lie in memory.
    u32 mask[4] = {};
    // trophies.dat is there but could not be read as a mask: it is kept, not saved over.
    bool mask_kept = false;
    // Ids in the order of the entries in trophy00.trp; names, details and icons are indexed by id
    // instead, not by position in this list.
    s32 list[kMaxTrophies] = {};
    u32 list_count = 0;
    char names[kMaxTrophies][128] = {};
    char details[kMaxTrophies][256] = {};
    char texts[9][200] = {};
    // trophy00.trp, kept for the process's lifetime: icons point into it.
    u8* file = nullptr;
    std::size_t file_size = 0;
    // Null, with size 0, for a trophy whose icon is absent or does not lie within the file.
    const u8* icons[kMaxTrophies] = {};
    u64 icon_sizes[kMaxTrophies] = {};
};
State state;

// Each byte is widened to u32 before the shift, so a top byte of 0x80 or more never shifts into
// the sign of an int.
u32 read_be32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

u64 read_be64(const u8* p) {
    return (u64{read_be32(p)} << 32) | read_be32(p + 4);
}

// The first variable that is set and not empty wins; with neither, the folder is "user", relative
// to the working directory.
std::string user_folder() {
    using Common::Switches::Name;
    for (const Name name : {Name{"VELMORA_USER_DIR"}, Name{"VELMORA_GPU_USER_DIR"}}) {
        const char* value = Common::Switches::Text(name);
        if (value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return "user";
}

// The id must be 0 to 127, which callers check first. Id 37, for example, is bit 5 of word 1.
bool is_set(s32 id) {
    return (state.mask[id / 32] >> (id % 32) & 1) != 0;
}

// Opens a user-folder file as a regular file: null when it is missing, and null with a line
// naming it when it is anything else, so that a FIFO never blocks and a device is never read.
std::FILE* open_user_file(const std::string& path, bool* missing = nullptr) {
    Common::FS::OpenResult result;
    std::FILE* file = Common::FS::OpenRegularFile(path.c_str(), &result);
    if (missing != nullptr) {
        *missing = result == Common::FS::OpenResult::Missing;
    }
    if (file == nullptr && result != Common::FS::OpenResult::Missing) {
        std::printf("Runtime: trophies: %s is not a regular file\n", path.c_str());
    }
    return file;
}

// Leaves the mask at zero unless the file holds exactly 16 bytes. Whenever a file that may hold
// unlocks can be neither read nor moved aside, `mask_kept` is set, which turns `save_mask` off for
// the run.
void read_mask() {
    const std::string path = user_folder() + "/trophies.dat";
    Common::FS::OpenResult result;
    std::FILE* file = Common::FS::OpenRegularFile(path.c_str(), &result);
    // Taken at once, since later library calls may change errno. Only ENOENT proves that there is
    // no file; a folder without permission, for example, must not lead to a new mask.
    const int error = errno;
    if (file == nullptr && result == Common::FS::OpenResult::Missing && error == ENOENT) {
        return;
    }
    // Anything else that is there is no mask this run may replace.
    static constexpr const char* kKept = "it is kept and this run's unlocks are not saved";
    if (file == nullptr) {
        if (result == Common::FS::OpenResult::Missing) {
            std::printf("Runtime: trophies: %s cannot be read (%s); %s\n", path.c_str(),
                        std::strerror(error), kKept);
        } else {
            std::printf("Runtime: trophies: %s is not a regular file; %s\n", path.c_str(), kKept);
        }
        state.mask_kept = true;
        return;
    }
    // One byte more than a mask, so that a longer file gives n = 17 and is not mistaken for a
    // whole one.
    u8 bytes[17];
    const std::size_t n = std::fread(bytes, 1, sizeof(bytes), file);
    const bool failed = std::ferror(file) != 0;
    const int read_error = errno;
    std::fclose(file);
    if (n == 16 && !failed) {
        std::memcpy(state.mask, bytes, 16);
        return;
    }
    // An empty file holds nothing to keep.
    if (n == 0 && !failed) {
        return;
    }
    if (failed) {
        std::printf("Runtime: trophies: %s cannot be read (%s); %s\n", path.c_str(),
                    std::strerror(read_error), kKept);
        state.mask_kept = true;
        return;
    }
    // The damaged mask is kept for the user under another name, and this run's unlocks are
    // saved in a new one.
    const std::string aside = Common::FS::MoveAside(path);
    if (aside.empty()) {
        std::printf("Runtime: trophies: %s is not a 16-byte unlock mask and cannot be moved "
                    "aside (%s); %s\n",
                    path.c_str(), std::strerror(errno), kKept);
        state.mask_kept = true;
        return;
    }
    std::printf("Runtime: trophies: %s is not a 16-byte unlock mask; it was moved to %s and "
                "a new mask is started\n",
                path.c_str(), aside.c_str());
}

// Written beside the old file and renamed over it, so that a crash halfway through never loses
// the unlocks already kept.
void save_mask() {
    // The unlocks of this run still count in memory; they are just not written.
    if (state.mask_kept) {
        return;
    }
    const std::string path = user_folder() + "/trophies.dat";
    // The whole mask is written each time, so an unlock whose write failed goes out with the next
    // save that succeeds.
    if (!user_file::write_atomically(path.c_str(), state.mask, sizeof(state.mask), "trophies")) {
        std::printf("Runtime: trophies: cannot write %s\n", path.c_str());
    }
}

void trim_end(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
        text[--n] = '\0';
    }
}

// Cuts the text to size - 1 bytes and always ends it with NUL; `size` must be at least 1, or size
// - 1 would wrap.
void copy_text(char* out, std::size_t size, const char* text, std::size_t length) {
    const std::size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// One line of the text file; true when it named a trophy.
bool take_text_line(char* line) {
    // A byte order mark would otherwise hide a leading '#' or '@' and make the first id
    // unreadable.
    if (std::strncmp(line, "\xEF\xBB\xBF", 3) == 0) {
        line += 3;
    }
    char* equals = std::strchr(line, '=');
    if (line[0] == '#' || equals == nullptr) {
        return false;
    }
    char* value = equals + 1;
    while (*value == ' ') {
        ++value;
    }
    trim_end(value);
    if (line[0] == '@') {
        for (int k = 0; k < 9; ++k) {
            const std::size_t length = std::strlen(kTextKeys[k]);
            // The lengths are compared too, so that a key which only begins like a known one is
            // not taken for it.
            if (static_cast<std::size_t>(equals - line - 1) == length &&
                std::strncmp(line + 1, kTextKeys[k], length) == 0) {
                copy_text(state.texts[k], sizeof(state.texts[k]), value, std::strlen(value));
            }
        }
        return false;
    }
    // With no digits before the '=', the loop below would not run and the text would go to trophy
    // 0.
    if (line == equals) {
        return false;
    }
    int id = 0;
    for (const char* p = line; p < equals; ++p) {
        // Only digits may stand before the '=', so "5 =Name" is refused. Testing the id before
        // each further digit keeps it below 1280, so a long number cannot overflow.
        if (*p < '0' || *p > '9' || id >= kMaxTrophies) {
            return false;
        }
        id = id * 10 + (*p - '0');
    }
    if (id >= kMaxTrophies) {
        return false;
    }
    char* bar = std::strchr(value, '|');
    const char* detail = "";
    if (bar != nullptr) {
        *bar = '\0';
        detail = bar + 1;
        while (*detail == ' ') {
            ++detail;
        }
    }
    // The first trim took the line end, which may belong to the detail; this one takes the spaces
    // left before the '|'.
    trim_end(value);
    if (value[0] == '\0') {
        return false;
    }
    copy_text(state.names[id], sizeof(state.names[id]), value, std::strlen(value));
    copy_text(state.details[id], sizeof(state.details[id]), detail, std::strlen(detail));
    return true;
}

// The second file name is tried only when the first is missing, not when it is there but is no
// regular file. A later line for the same id replaces the earlier one.
void read_texts() {
    std::string path = user_folder() + "/trophy_texts.txt";
    bool missing = false;
    std::FILE* file = open_user_file(path, &missing);
    if (missing) {
        path = user_folder() + "/trophy_names.txt";
        file = open_user_file(path);
    }
    if (file == nullptr) {
        return;
    }
    // Whole lines, so that the tail of a long line never reads as a text of its own.
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    // Reads at most one chunk past the limit, which is enough to tell a file that is too large
    // from one of exactly 1 MiB.
    while (text.size() <= kMaxTextFile && (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);
    if (text.size() > kMaxTextFile) {
        std::printf("Runtime: trophies: %s is larger than %zu bytes; no texts read\n", path.c_str(),
                    kMaxTextFile);
        return;
    }
    unsigned taken = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The newline stays with its line and is trimmed later; a last line without one runs to
        // the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        taken += take_text_line(line.data()) ? 1 : 0;
        start = end;
    }
    std::printf("Runtime: trophies: %u texts read from %s\n", taken, path.c_str());
}

// The whole of trophy00.trp in a low-heap buffer, or null.
u8* read_trp(std::size_t& size, bool& not_regular) {
    // Opened without waiting, so that a FIFO in the game folder cannot block the game.
    const int fd = runtime_file_open(kTrpPath, file::kOpenNonBlock, 0);
    if (fd < 0) {
        return nullptr;
    }
    GuestStat st{};
    // The top four mode bits are the file type, and 0x8000 is a regular file.
    if (runtime_file_fstat(fd, &st) != 0 || (st.mode & 0xF000) != 0x8000) {
        runtime_file_close(fd);
        std::printf("Runtime: trophies: %s is not a regular file\n", kTrpPath);
        not_regular = true;
        return nullptr;
    }
    std::size_t capacity = kFirstBuffer;
    auto* buffer = static_cast<u8*>(std::malloc(capacity));
    size = 0;
    while (buffer != nullptr && size < kMaxRead) {
        if (size == capacity) {
            auto* bigger = static_cast<u8*>(std::realloc(buffer, capacity * 2));
            // A failed realloc leaves the old buffer valid, so what was read so far is still
            // returned and the caller reports it as cut short.
            if (bigger == nullptr) {
                break;
            }
            buffer = bigger;
            capacity *= 2;
        }
        const s64 n = runtime_file_read(fd, buffer + size, capacity - size);
        if (n <= 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    runtime_file_close(fd);
    return buffer;
}

// "TROP" three digits ".PNG" NUL gives the digits' id, anything else -1.
int icon_id(const u8* name) {
    if (std::memcmp(name, "TROP", 4) != 0 || std::memcmp(name + 7, ".PNG", 5) != 0) {
        return -1;
    }
    int id = 0;
    for (int i = 4; i < 7; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return -1;
        }
        id = id * 10 + (name[i] - '0');
    }
    return id;
}

// Call with the services lock held. Without a usable trophy00.trp it returns early: the mask still
// works, but the list stays empty, the overlay's `setup` is not called and no platinum is granted.
void load_locked() {
    if (state.loaded) {
        return;
    }
    state.loaded = true;
    {
        const std::string folder = user_folder();
        const char* const names[] = {"trophies.dat"};
        // Runs before the first save, so leftovers of a killed run are cleared and no temporary
        // file of this run is at stake.
        user_file::remove_stale(folder.c_str(), names, 1);
    }
    read_mask();
    read_texts();
    std::size_t size = 0;
    bool not_regular = false;
    u8* file = read_trp(size, not_regular);
    if (file == nullptr) {
        if (!not_regular) {
            std::printf("Runtime: %s\n", "trophies: trophy00.trp not found, trophy count unknown");
        }
        return;
    }
    static constexpr u8 kMagic[4] = {0xDC, 0xA2, 0x4D, 0x00};
    if (size < kHeaderSize || std::memcmp(file, kMagic, 4) != 0) {
        std::printf("Runtime: %s\n", "trophies: unexpected trophy00.trp header");
        std::free(file);
        return;
    }
    const u32 count = read_be32(file + 16);
    const u32 entry_size = read_be32(file + 20);
    // 48 bytes are needed to reach the end of the icon length field, and the upper bound keeps the
    // offset products small.
    if (entry_size < 48 || entry_size > 256) {
        std::printf("Runtime: %s\n", "trophies: unexpected trophy00.trp entry size");
        std::free(file);
        return;
    }
    state.file = file;
    state.file_size = size;
    // Entries whose name lies within the file; the icon fields need the first 48 bytes.
    std::size_t visible = 0;
    // Stops at the end of the bytes read however large `count` claims to be. With 64-byte entries
    // and 200 bytes, entry 1 ends its name at 192 and is visible; entry 2 would need 256 and is
    // not.
    while (visible < count && kHeaderSize + visible * entry_size + 32 <= size) {
        ++visible;
    }
    for (std::size_t i = 0; i < visible && state.list_count < kMaxTrophies; ++i) {
        const int id = icon_id(file + kHeaderSize + i * entry_size);
        if (id >= 0 && id < kMaxTrophies) {
            state.list[state.list_count++] = id;
        }
    }
    const u64 declared_size = read_be64(file + 8);
    if (visible < count || declared_size > size) {
        std::printf("Runtime: trophies: trophy00.trp is cut short: %zu of %llu bytes, %zu of %u "
                    "entries\n",
                    size, static_cast<unsigned long long>(declared_size), visible, count);
    }
    // Marks of trophies the list does not hold (a mask of another game, or random bytes) stay
    // in the file but are not counted.
    u32 listed[4] = {};
    for (u32 n = 0; n < state.list_count; ++n) {
        listed[state.list[n] / 32] |= 1u << (state.list[n] % 32);
    }
    unsigned unlocked = 0;
    unsigned unknown = 0;
    for (int w = 0; w < 4; ++w) {
        // With no list there is nothing to filter by, so every mark counts.
        const u32 word = state.list_count > 0 ? state.mask[w] & listed[w] : state.mask[w];
        unlocked += static_cast<unsigned>(std::popcount(word));
        unknown += static_cast<unsigned>(std::popcount(state.mask[w] & ~listed[w]));
    }
    if (state.list_count > 0 && unknown > 0) {
        std::printf("Runtime: trophies: trophies.dat marks %u trophies that trophy00.trp does "
                    "not list; they are not counted\n",
                    unknown);
    }
    std::printf("Runtime: trophies: %u in trophy00.trp, %u already unlocked\n", state.list_count,
                unlocked);

    VelmoraTrophyItem items[kMaxTrophies];
    for (u32 n = 0; n < state.list_count; ++n) {
        const s32 id = state.list[n];
        // Only fills names that the text file left empty, which is why the texts are read before
        // this point.
        if (state.names[id][0] == '\0') {
            std::snprintf(state.names[id], sizeof(state.names[id]), "Trophy ID %d", id);
        }
        for (std::size_t i = 0; i < visible; ++i) {
            const u8* entry = file + kHeaderSize + i * entry_size;
            if (icon_id(entry) != id) {
                continue;
            }
            // The last visible entry may have its name in the file but its icon fields cut off.
            if (kHeaderSize + i * entry_size + 48 <= size) {
                const u64 offset = read_be64(entry + 32);
                const u64 length = read_be64(entry + 40);
                // Testing the offset first keeps size - offset from wrapping, and avoids offset +
                // length, which could overflow. In a file of 1000 bytes, offset 900 with length
                // 100 passes and 101 does not.
                if (offset < size && length >= 1 && length <= size - offset) {
                    state.icons[id] = file + offset;
                    state.icon_sizes[id] = length;
                }
            }
            break;
        }
        items[n] = {id, state.names[id], state.details[id], state.icons[id], state.icon_sizes[id]};
    }
    const char* texts[9];
    for (int k = 0; k < 9; ++k) {
        texts[k] = state.texts[k][0] != '\0' ? state.texts[k] : nullptr;
    }
    // Called with the services lock held, so `setup` must not call back into functions that take
    // it. The two arrays are locals that end with this function, while the strings, icons and mask
    // they lead to live in `state` and the kept file.
    overlay.setup(texts, items, static_cast<int>(state.list_count), state.mask);
}

// Call without the services lock, which is taken here just to copy the texts; the toast then runs
// unlocked. The icon is passed by pointer, which holds because the file buffer is kept.
void notify(s32 id) {
    char name[128];
    char detail[256];
    const void* icon = nullptr;
    u64 icon_size = 0;
    {
        std::lock_guard lock{services::lock()};
        if (state.names[id][0] != '\0') {
            std::memcpy(name, state.names[id], sizeof(name));
        } else {
            // Needed when no list was loaded, or when the id is not in it, since the load names
            // listed trophies only.
            std::snprintf(name, sizeof(name), "Trophy ID %d", id);
        }
        std::memcpy(detail, state.details[id], sizeof(detail));
        icon = state.icons[id];
        icon_size = state.icon_sizes[id];
    }
    overlay.toast(name, detail, icon, icon_size);
}

s32 new_object(s32* out) {
    if (!guest_writes(out)) {
        return kInvalidArgument;
    }
    *out = static_cast<s32>(services::new_id());
    return 0;
}

constexpr u64 kMaxRecord = 4095;

// A record given (or null) that can be read and, when its size says it is cleared, written.
bool record_ok(void* record) {
    if (record == nullptr) {
        return true;
    }
    u64 size = 0;
    if (!guest_readable(record, sizeof(size))) {
        return false;
    }
    std::memcpy(&size, record, sizeof(size));
    // Sizes outside 9 to 4095 pass without a write check because `clear_record` leaves such
    // records untouched.
    return size < 9 || size > kMaxRecord || guest_writable(record, size);
}

// Expects a record that `record_ok` accepted. The leading size is kept: for a size of 40, bytes 8
// to 39 become zero.
void clear_record(void* record) {
    if (record == nullptr) {
        return;
    }
    u64 size = 0;
    std::memcpy(&size, record, sizeof(size));
    if (size >= 9 && size <= kMaxRecord) {
        std::memset(static_cast<u8*>(record) + sizeof(size), 0, size - sizeof(size));
    }
}

} // namespace

s32 create_context(s32* out) {
    return new_object(out);
}

s32 create_handle(s32* out) {
    return new_object(out);
}

// Loads the trophies early, so that the overlay has its list before any unlock; it succeeds even
// when the load found nothing.
s32 register_context(s32) {
    std::lock_guard lock{services::lock()};
    load_locked();
    return 0;
}

// Trophy 0 is the platinum: it is granted along with the unlock that completes all other listed
// trophies. With the list 0, 1, 2 and 1 already set, unlocking 2 also sets 0 and writes 0 to
// `platinum_out`, which otherwise holds -1, even when the id is refused.
s32 unlock(s32, s32, s32 id, s32* platinum_out) {
    if (!guest_writable_or_null(platinum_out)) {
        return kInvalidArgument;
    }
    if (platinum_out != nullptr) {
        *platinum_out = -1;
    }
    if (id < 0 || id >= kMaxTrophies) {
        return kInvalidArgument;
    }
    bool platinum = false;
    {
        std::lock_guard lock{services::lock()};
        load_locked();
        if (is_set(id)) {
            // Returns before the save and the toast, so a repeated unlock has no visible effect.
            return kAlreadyUnlocked;
        }
        state.mask[id / 32] |= 1u << (id % 32);
        save_mask();
        // Without a list there is no telling whether other trophies remain, so no platinum is
        // granted.
        if (id != 0 && !is_set(0) && state.list_count > 0) {
            bool has_platinum = false;
            bool rest_unlocked = true;
            for (u32 n = 0; n < state.list_count; ++n) {
                has_platinum |= state.list[n] == 0;
                rest_unlocked &= state.list[n] == 0 || is_set(state.list[n]);
            }
            // `has_platinum` keeps bit 0 clear for a list that holds no trophy 0.
            if (has_platinum && rest_unlocked) {
                state.mask[0] |= 1;
                save_mask();
                platinum = true;
            }
        }
    }
    std::printf("Runtime: trophy %d unlocked\n", id);
    // The lock's scope has ended by now, as `notify` takes the lock itself. The trophy's own toast
    // comes before the platinum's.
    notify(id);
    if (platinum) {
        if (platinum_out != nullptr) {
            *platinum_out = 0;
        }
        std::printf("Runtime: %s\n", "trophy 0 (platinum) unlocked");
        notify(0);
    }
    return 0;
}

s32 game_info(s32, s32, void* details, void* data) {
    // Both records are checked before either is cleared, so a refused call changes neither.
    if (!record_ok(details) || !record_ok(data)) {
        return kInvalidArgument;
    }
    clear_record(details);
    clear_record(data);
    return 0;
}

s32 trophy_info(s32, s32, s32, void* details, void* data) {
    if (!record_ok(details) || !record_ok(data)) {
        return kInvalidArgument;
    }
    clear_record(details);
    clear_record(data);
    return 0;
}

// Gives the raw mask, including marks for unlisted trophies, and in `count` the number of listed
// trophies, not of unlocked ones; it is 0 when trophy00.trp could not be used.
s32 unlock_state(s32 context, s32 handle, u8* flags, s32* count) {
    if (!guest_writable(flags, sizeof(state.mask)) || !guest_writes(count) || context <= 0 ||
        handle <= 0) {
        return kInvalidArgument;
    }
    std::lock_guard lock{services::lock()};
    load_locked();
    std::memcpy(flags, state.mask, sizeof(state.mask));
    *count = static_cast<s32>(state.list_count);
    return 0;
}

// Serves abort and both destroy calls: with nothing stored per id, there is only the sign to
// check.
s32 destroy(s32 id) {
    return id > 0 ? 0 : kInvalidArgument;
}

namespace {
const ExportEntry rows[] = {
    {"sceNpTrophyCreateContext", export_fn(create_context)},
    {"sceNpTrophyCreateHandle", export_fn(create_handle)},
    {"sceNpTrophyRegisterContext", export_fn(register_context)},
    {"sceNpTrophyUnlockTrophy", export_fn(unlock)},
    {"sceNpTrophyGetGameInfo", export_fn(game_info)},
    {"sceNpTrophyGetTrophyInfo", export_fn(trophy_info)},
    {"sceNpTrophyGetTrophyUnlockState", export_fn(unlock_state)},
    {"sceNpTrophyAbortHandle", export_fn(destroy)},
    {"sceNpTrophyDestroyHandle", export_fn(destroy)},
    {"sceNpTrophyDestroyContext", export_fn(destroy)},
};
} // namespace

ExportRows service_rows() {
    return export_rows(rows);
}

void set_overlay_for_test(const Overlay& replacement) {
    overlay = replacement;
}

// The buffer is freed before the assignment drops the only pointer to it. Icon pointers given to
// an overlay earlier end here too; trophies.dat and the replaced overlay stay as they are.
void reset_for_test() {
    std::lock_guard lock{services::lock()};
    if (state.file != nullptr) {
        std::free(state.file);
    }
    state = State{};
}

} // namespace trophy
