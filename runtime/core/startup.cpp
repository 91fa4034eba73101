/*
 * Turns the command line into a running guest program. The process's main thread goes to the GPU
 * loop while a second thread runs the startup sequence: options, processor check, folders, boot
 * image, imports, patches and hooks, instruction rewrite, page protection, then a jump to the
 * guest entry on its own stack. Most steps share the global loader and its boot image, so their
 * order matters: code is altered before it is protected, and module initialisers run after that. A
 * failure on the way ends the process with a nonzero status. The original arguments are kept for a
 * restart.
 */
#include "runtime/core/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/regular_file.h"
#include "common/screen_video_drivers.h"
#include "common/switches.h"
#include "gpu/shim/velmoraportgpu.h"

#include "runtime/core/bytes.h"
#include "runtime/core/content_profile.h"
#include "runtime/core/cpu.h"
#include "runtime/core/faults.h"
#include "runtime/core/game_hooks.h"
#include "runtime/core/isa_rewrite.h"
#include "runtime/core/linker.h"
#include "runtime/core/loader.h"
#include "runtime/services/pad.h"
#include "runtime/core/memory.h"
#include "runtime/core/patches.h"
#include "runtime/core/thread.h"
#include "runtime/core/process.h"
#include "runtime/core/vulkan_smoke/vulkan_smoke.h"
#include "runtime/services/content.h"
#include "runtime/services/file.h"
#include "runtime/services/user_file.h"
#include "runtime/services/savedata.h"

namespace {

struct Arguments {
    int argc;
    char** argv;
};

// Outlives runtime_main's locals because the game thread reads it and runtime_restart passes argv
// on again.
Arguments arguments{};

// 64 MiB for the host thread that runs probe_main. The guest itself runs on the separate 8 MiB
// block below.
constexpr u64 game_thread_stack = 0x4000000;
constexpr u64 guest_main_stack = 0x800000;

// Leaving through exit ends the whole process with probe_main's status, although the main thread
// is still in the GPU loop.
void* probe_thread(void* record) {
    const auto* args = static_cast<const Arguments*>(record);
    std::exit(probe_main(args->argc, args->argv));
}

// parse_options relies on this list to reject a missing value before it reads the next argument.
// An option that takes a value but is not listed here would read the null at the end of argv.
bool option_takes_value(const char* token) {
    static constexpr const char* with_value[] = {
        "--content-profile", "--app0",        "--user",       "--dlc-dir",
        "--patches",         "--isa-rewrite", "--pause-menu", "--mount",
        "--timeout",
    };
    for (const char* name : with_value) {
        if (std::strcmp(token, name) == 0) {
            return true;
        }
    }
    return false;
}

// A folder option's value: a folder, or (when `may_be_missing`) nothing yet.
bool usable_folder(const char* path, bool may_be_missing) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        // Only a path that does not exist may pass as missing; one that cannot be examined for
        // another reason is refused. An empty path also gives ENOENT, so it is ruled out
        // separately.
        return may_be_missing && errno == ENOENT && path[0] != '\0';
    }
    return S_ISDIR(st.st_mode);
}

// Stores the pointer into argv, not a copy, and leaves out untouched when the folder is refused.
bool take_folder(const char* option, const char* value, bool may_be_missing, const char** out) {
    if (!usable_folder(value, may_be_missing)) {
        std::fprintf(stderr, "Bad %s (not a folder): %s\n", option, value);
        return false;
    }
    *out = value;
    return true;
}

// Decimal seconds for alarm: digits only, and no more than it takes.
bool parse_timeout(const char* text, unsigned long* seconds) {
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // first character must be a digit.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    // Overflow is reported through errno alone, and strtoul does not reset it on success.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // "10s" fails because parsing stops at the s. The last test keeps the later cast to unsigned
    // from cutting the value.
    if (errno != 0 || *end != '\0' || value > std::numeric_limits<unsigned>::max()) {
        return false;
    }
    *seconds = value;
    return true;
}

// The guest side of a mount: "/" and names, no empty, "." or ".." part, no trailing '/', and
// not a save-data mount point ("/savedata" and digits), which the save data takes over.
bool usable_guest_path(const char* guest, std::size_t length) {
    if (length == 0 || guest[0] != '/') {
        return false;
    }
    if (length == 1) {
        return true;
    }
    std::size_t start = 1;
    bool first = true;
    // Running up to start == length exposes a trailing slash as an empty part. In "/a/" the second
    // round starts at 3, the length, finds nothing and refuses; in "/a" the next start is past the
    // end and the loop stops.
    while (start <= length) {
        std::size_t end = start;
        while (end < length && guest[end] != '/') {
            ++end;
        }
        const std::string_view part(guest + start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        // Only the first part counts, and at least one digit is needed: "/savedata0" and
        // "/savedata0/x" are refused, "/savedata" and "/x/savedata0" are not.
        if (first && part.size() > 8 && part.substr(0, 8) == "savedata" &&
            part.find_first_not_of("0123456789", 8) == std::string_view::npos) {
            return false;
        }
        first = false;
        start = end + 1;
    }
    return true;
}

// Writes one tab-separated row per display to stdout: number, name, primary flag, then x, y, width
// and height. Messages go to stderr, so a program can read the rows alone. Finding no display is
// not an error and still returns 0.
int tool_displays() {
    Common::PreferScreenVideoDrivers();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "Displays: cannot initialize SDL video: %s\n", SDL_GetError());
        return 1;
    }
    const int count = SDL_GetNumVideoDisplays();
    if (count < 0) {
        std::fprintf(stderr, "Displays: cannot enumerate displays: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return 1;
    }
    if (count == 0) {
        std::fprintf(stderr, "Displays: none\n");
    }
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds;
        if (SDL_GetDisplayBounds(i, &bounds) != 0) {
            std::fprintf(stderr, "Displays: display %d has no bounds: %s\n", i, SDL_GetError());
            // Skips the row without renumbering, so the others keep the index SDL knows them by.
            continue;
        }
        const char* raw = SDL_GetDisplayName(i);
        char name[256];
        if (raw == nullptr || raw[0] == '\0') {
            std::snprintf(name, sizeof(name), "Display %d", i);
        } else {
            std::snprintf(name, sizeof(name), "%s", raw);
            // A tab or line break inside a name would split the row.
            for (char* c = name; *c != '\0'; ++c) {
                if (*c == '\t' || *c == '\n' || *c == '\r') {
                    *c = ' ';
                }
            }
        }
        // SDL2 numbers the primary display 0.
        std::printf("%d\t%s\t%d\t%d\t%d\t%d\t%d\n", i, name, i == 0 ? 1 : 0, bounds.x, bounds.y,
                    bounds.w, bounds.h);
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return 0;
}

// Handles the modes that need no boot image. The handled flag is separate from the status because
// 0 is also what a successful mode returns.
int tool_mode(const char* mode, bool* handled) {
    *handled = true;
    if (std::strcmp(mode, "--displays") == 0) {
        return tool_displays();
    }
    if (std::strcmp(mode, "--vulkan-only") == 0) {
        return vulkan_smoke();
    }
    if (std::strcmp(mode, "--cpu-features") == 0) {
        char missing[128];
        if (!cpu_supported(missing)) {
            return 20;
        }
        if (loader.cpu_missing_sets != 0) {
            std::printf("CPU: missing %s\n", missing);
        } else {
            std::printf("CPU: complete\n");
        }
        return 0;
    }
    if (std::strcmp(mode, "--gamepad") == 0) {
        runtime_pad_describe();
        return 0;
    }
    *handled = false;
    return 0;
}

// Rounds up to a multiple of page, which must be a power of two. With 4096, a value of 4097
// becomes 8192, while 4096 and 0 stay as they are.
u64 page_round(u64 value, u64 page) {
    return (value + page - 1) & ~(page - 1);
}

// Each half runs only if its part was started, as the hook is registered for processor-only runs
// and runs without a rewrite too.
void loader_report_hook() {
    if (loader.isa_table != nullptr) {
        isa_rewrite_report(static_cast<IsaTable*>(loader.isa_table), stdout);
    }
    if (loader.gpu_enabled) {
        std::printf("GPU: copy waits yielded %llu times\n",
                    static_cast<unsigned long long>(velmoraportgpu_copy_yields()));
        velmoraportgpu_session_end();
    }
}

void loader_exit_hook() {
    if (loader.gpu_enabled) {
        velmoraportgpu_shutdown();
    }
}

void start_gpu(const Options& o) {
    char sfo[600];
    // Without a game folder the current directory is searched. A file that is absent there leaves
    // the parameters at their defaults.
    std::snprintf(sfo, sizeof(sfo), "%s/sce_sys/param.sfo", o.app0 != nullptr ? o.app0 : ".");
    const GameParams game = read_game_params(sfo);
    u32 sdk = 0;
    const BootImage& b = loader.boot;
    // A zero offset means the image has no process parameters, and the SDK value then stays 0.
    if (b.procparam != 0) {
        std::memcpy(&sdk, b.image + b.procparam + 16, 4);
    }
    const VelmoraGpuConfig config{game.title,
                                  game.serial,
                                  o.user != nullptr ? o.user : "user",
                                  sdk,
                                  game.attributes,
                                  1920,
                                  1080,
                                  game.version};
    loader.gpu_enabled = 1;
    if (velmoraportgpu_init(&config) != 0) {
        fail("GPU initialization failed");
    }
    std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk,
                velmoraportgpu_symbol_count());
}

// Module TLS, the main thread's TLS and process parameters, then the linked modules' initialisers.
void start_modules() {
    BootImage& b = loader.boot;
    // Checks the modules in full before any of them is started, so a bad address stops the run
    // with no initialiser called. The address must lie in a segment and that segment must be
    // executable.
    for (u64 i = 0; i < b.module_count; ++i) {
        if (boot_segment_holding(&b, b.modules[i].init, 1) == nullptr ||
            (boot_segment_holding(&b, b.modules[i].init, 1)->flags & segment_execute) == 0) {
            fail("module init is not executable");
        }
    }
    for (u64 i = 0; i < b.module_count; ++i) {
        const BootModule& m = b.modules[i];
        // An id of 0 marks a module without thread-local data.
        if (m.tls_id != 0) {
            runtime_set_module_tls(m.tls_id, b.image + m.tls_template, m.tls_filesz, m.tls_memsz);
        }
    }
    // The templates are registered before this thread is attached, and the attach comes before the
    // initialisers, which run on this thread.
    runtime_set_main_tls(b.image + b.tls_template, b.tls_filesz, b.tls_memsz, b.tls_align);
    runtime_thread_attach_main();
    // An image without process parameters gives the game a null block, not the image base.
    runtime_set_procparam(b.procparam != 0 ? b.image + b.procparam : nullptr);
    for (u64 i = 0; i < b.module_count; ++i) {
        const BootModule& m = b.modules[i];
        std::printf("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
                    static_cast<unsigned long long>(i), static_cast<unsigned long long>(m.init),
                    static_cast<unsigned long long>(b.binding_count));
        using Init = int (*)(u64, u64, u64);
        // Initialisers run in table order with three zero arguments, and a nonzero result ends
        // startup.
        const int result = reinterpret_cast<Init>(b.image + m.init)(0, 0, 0);
        std::printf("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i),
                    result);
        if (result != 0) {
            fail("module initializer failed");
        }
    }
}

// Redirects the sites chosen by mask to replacement code, or ends the process when some cannot be
// handled. The image must still be writable.
void rewrite_instructions(IsaTable* table, u32 mask, const char* missing) {
    BootImage& b = loader.boot;
    // The stubs start on the first page boundary after the image, in the room boot_place was asked
    // to add.
    u8* stubs = b.image + page_round(b.image_size, loader.page_size);
    IsaRewriteResult r;
    isa_rewrite_apply(&r, table, b.image, stubs, mask);
    if (r.unsupported != 0) {
        // A forced rewrite on a complete processor has no missing set to name: name the
        // instructions instead.
        char refused[128];
        if (missing[0] == '\0') {
            isa_refused_names(table, mask, refused, sizeof(refused));
        }
        std::fprintf(stderr,
                     "STOP: this CPU lacks %s and %u sites use encodings the rewrite cannot "
                     "emulate\n",
                     missing[0] == '\0' ? refused : missing, r.unsupported);
        // _exit skips the stdio flush and the exit handlers, so buffered output is written out by
        // hand.
        std::fflush(nullptr);
        _exit(20);
    }
    // Set only after a successful rewrite, which is how the report hook knows there is something
    // to report.
    loader.isa_table = table;
    if (mask == 0xFFFFFFFF) {
        std::printf("ISA: forced rewrite of all %u sites (VELMORA_ISA_REWRITE=1), %u skipped\n",
                    r.rewritten, r.skipped);
    } else {
        std::printf("ISA: CPU lacks %s: %u sites rewritten (%u jmp, %u relocated, %u int3), %u "
                    "skipped\n",
                    missing, r.rewritten, r.jumps, r.relocated, r.breakpoints, r.skipped);
    }
    // The stubs are written by now, so their pages change from writable to executable. An empty
    // area is skipped because there is nothing to protect.
    const u64 area = isa_stub_area_size(table);
    if (area != 0 && mprotect(stubs, page_round(area, loader.page_size), PROT_READ | PROT_EXEC) != 0) {
        fail("mprotect failed");
    }
}

// Both name one folder (as far as both exist).
bool same_folder(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    // Device and inode see through links and different spellings, such as "user" and "./user". If
    // either folder is missing, only equal text counts as the same.
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) {
        return std::strcmp(a, b) == 0;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The game folder, the user folders, the add-on folder, extra mounts and the save-data title.
int start_files(const Options& o) {
    // The result is an exit status for probe_main: 0 to go on, 1 after a message has been printed.
    const char* user = o.user != nullptr ? o.user : "user";
    runtime_file_configure(o.app0, user);
    // Two runtimes on one user folder would each keep the trophy mask they read at their start,
    // mount the same save at once and remove the other's temporary files.
    if (!user_file::lock_folder(user)) {
        return 1;
    }
    if (const char* trophies = Common::Switches::Text("VELMORA_USER_DIR");
        trophies != nullptr && trophies[0] != '\0' && !same_folder(trophies, user) &&
        !user_file::lock_folder(trophies)) {
        return 1;
    }
    char dlc[600];
    if (o.dlc_dir != nullptr) {
        std::snprintf(dlc, sizeof(dlc), "%s", o.dlc_dir);
    } else {
        std::snprintf(dlc, sizeof(dlc), "%s/dlc", user);
    }
    if (runtime_offline_configure_dlc_dir(dlc) != 0) {
        std::fprintf(stderr, "Cannot configure DLC folder: %s\n", dlc);
        return 1;
    }
    for (int i = 0; i < o.mount_count; ++i) {
        const char* value = o.mounts[i];
        // parse_options has already refused a value without '='. The first one splits the value,
        // so the host path may contain more: "/data=/srv/a=b" mounts "/srv/a=b" on "/data".
        const char* eq = std::strchr(value, '=');
        const std::size_t guest_length = static_cast<std::size_t>(eq - value);
        // 63 characters and the terminating zero fill the buffer below exactly.
        if (guest_length > 63) {
            std::fprintf(stderr, "Cannot mount %s: guest path longer than 63 characters\n", value);
            return 1;
        }
        char guest[64];
        std::memcpy(guest, value, guest_length);
        guest[guest_length] = '\0';
        if (runtime_file_mount(guest, eq + 1) != 0) {
            std::fprintf(stderr,
                         "Cannot mount %s: too many mounts or host path longer than 511 "
                         "characters\n",
                         value);
            return 1;
        }
        std::printf("Runtime: mount %s -> %s\n", guest, eq + 1);
    }
    char sfo[600];
    std::snprintf(sfo, sizeof(sfo), "%s/sce_sys/param.sfo", o.app0);
    char title[16];
    // The title id is read only when the first key is absent, so it cannot overwrite a found
    // value. With neither key, save data is left unconfigured.
    if (sfo_value(sfo, "INSTALL_DIR_SAVEDATA", title, sizeof(title), nullptr) != 0 ||
        sfo_value(sfo, "TITLE_ID", title, sizeof(title), nullptr) != 0) {
        runtime_savedata_configure(title);
    }
    return 0;
}

} // namespace

void print_usage(const char* argv0) {
    std::fprintf(stderr,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
                 "[--content-profile file] [--app0 dir] [--user dir] [--dlc-dir dir] "
                 "[--patches file] [--isa-rewrite file] [--pause-menu R_UI.WAD] "
                 "[--mount guest=host]... [--timeout seconds] | --vulkan-only | --cpu-features "
                 "| --gamepad | --displays\n",
                 argv0);
}

// Takes the first argument as the boot path and the rest as options. The stored strings point into
// argv. On a false result a message has been printed and the options may be partly filled.
bool parse_options(int argc, char** argv, Options* o) {
    *o = Options{};
    if (argc < 2) {
        print_usage(argv[0]);
        return false;
    }
    o->boot_path = argv[1];
    for (int i = 2; i < argc; ++i) {
        const char* token = argv[i];
        // This one test covers the value options, so the branches below can step to the next
        // argument without a check of their own.
        if (option_takes_value(token) && i + 1 >= argc) {
            std::fprintf(stderr, "Missing value for option %s\n", token);
            return false;
        }
        if (std::strcmp(token, "--cpu-only") == 0) {
            o->cpu_only = true;
        } else if (std::strcmp(token, "--strict-imports") == 0) {
            o->strict_imports = true;
        } else if (std::strcmp(token, "--check-imports") == 0) {
            o->check_imports = true;
        } else if (std::strcmp(token, "--no-game-hooks") == 0) {
            o->no_game_hooks = true;
        } else if (std::strcmp(token, "--content-profile") == 0) {
            o->content_profile = argv[++i];
        } else if (std::strcmp(token, "--app0") == 0) {
            if (!take_folder(token, argv[++i], false, &o->app0)) {
                return false;
            }
        } else if (std::strcmp(token, "--user") == 0) {
            // A missing user folder is created.
            if (!take_folder(token, argv[++i], true, &o->user)) {
                return false;
            }
        } else if (std::strcmp(token, "--dlc-dir") == 0) {
            // A missing add-on folder holds no add-ons.
            if (!take_folder(token, argv[++i], true, &o->dlc_dir)) {
                return false;
            }
        } else if (std::strcmp(token, "--patches") == 0) {
            o->patches = argv[++i];
        } else if (std::strcmp(token, "--isa-rewrite") == 0) {
            o->isa_rewrite = argv[++i];
        } else if (std::strcmp(token, "--pause-menu") == 0) {
            o->pause_menu = argv[++i];
        } else if (std::strcmp(token, "--timeout") == 0) {
            const char* value = argv[++i];
            if (!parse_timeout(value, &o->timeout)) {
                std::fprintf(stderr, "Bad --timeout (seconds, 0 to %u): %s\n",
                             std::numeric_limits<unsigned>::max(), value);
                return false;
            }
        } else if (std::strcmp(token, "--mount") == 0) {
            const char* value = argv[++i];
            const char* eq = std::strchr(value, '=');
            // Refuses a mount beyond the limit, a missing '=', an empty guest side such as "=/x"
            // and an empty host side such as "/x=".
            if (o->mount_count == max_mounts || eq == nullptr || eq == value || eq[1] == '\0') {
                std::fprintf(stderr, "Bad --mount (guest=host, at most 8): %s\n", value);
                return false;
            }
            if (!usable_guest_path(value, static_cast<std::size_t>(eq - value))) {
                std::fprintf(stderr,
                             "Bad --mount (guest side must be a normalised absolute path outside "
                             "the save data): %s\n",
                             value);
                return false;
            }
            o->mounts[o->mount_count++] = value;
        } else {
            std::fprintf(stderr, "Unknown option: %s\n", token);
            return false;
        }
    }
    return true;
}

// A key that is not found leaves its field at the GameParams default, so the results are not
// tested.
GameParams read_game_params(const char* sfo_path) {
    GameParams game;
    sfo_value(sfo_path, "TITLE", game.title, sizeof(game.title), nullptr);
    sfo_value(sfo_path, "TITLE_ID", game.serial, sizeof(game.serial), nullptr);
    sfo_value(sfo_path, "APP_VER", game.version, sizeof(game.version), nullptr);
    sfo_value(sfo_path, "ATTRIBUTE", nullptr, 0, &game.attributes);
    return game;
}

// Looks up one key in a parameter file and returns 1 when it is there, otherwise 0. A file that
// cannot be opened or has the wrong signature counts as not found, and the outputs are then left
// unchanged.
int sfo_value(const char* path, const char* key, char* text, std::size_t text_size, u32* integer) {
    Common::FS::OpenResult opened;
    std::FILE* file = Common::FS::OpenRegularFile(path, &opened);
    if (file == nullptr) {
        return 0;
    }
    // Only the first 64 KiB are read. Entries that point past what was read are skipped.
    std::vector<u8> bytes(64 * 1024);
    const std::size_t size = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // The fields read below end at byte 20. The signature starts with a zero byte, so it is
    // compared as memory, not as a string.
    if (size < 20 || std::memcmp(bytes.data(), "\0PSF", 4) != 0) {
        return 0;
    }
    // Held in 64 bits so that adding two 32-bit offsets from the file cannot wrap and slip past
    // the range checks.
    const u64 key_table = read_le32(&bytes[8]);
    const u64 data_table = read_le32(&bytes[12]);
    const u64 count = read_le32(&bytes[16]);
    // The comparison below takes in the terminating zero, so "TITLE" does not match a stored
    // "TITLE_ID".
    const std::size_t key_length = std::strlen(key);
    for (u64 i = 0; i < count; ++i) {
        const u64 entry = 20 + i * 16;
        // Entries are 16 bytes after a 20-byte header, so later ones lie further out still. With
        // 40 bytes read, entry 0 ends at 36 and fits, while entry 1 would end at 52 and stops the
        // loop. A wrong count therefore cannot run past the data.
        if (entry + 16 > size) {
            break;
        }
        const u8* e = &bytes[entry];
        const u64 key_at = key_table + read_le16(e);
        const u16 format = read_le16(e + 2);
        const u64 used = read_le32(e + 4);
        const u64 data_at = data_table + read_le32(e + 12);
        if (key_at >= size || data_at + used > size) {
            continue;
        }
        // The stored key must end within the bytes read for it to match.
        if (key_at + key_length >= size ||
            std::memcmp(&bytes[key_at], key, key_length + 1) != 0) {
            continue;
        }
        if (integer != nullptr && format == 0x0404 && used >= 4) {
            *integer = read_le32(&bytes[data_at]);
            return 1;
        }
        if (text != nullptr && text_size > 0) {
            // A longer value is cut to leave room for the terminator: a 16-byte buffer gets at
            // most 15 bytes of text.
            const std::size_t n = used < text_size - 1 ? used : text_size - 1;
            std::memcpy(text, &bytes[data_at], n);
            text[n] = '\0';
        }
        // A matching key counts as found even if the integer was wanted and the entry has another
        // format; the integer is then left as it was.
        return 1;
    }
    return 0;
}

// Runs on the game thread. A returned status becomes the exit status of the process; after a
// successful start it does not return.
int probe_main(int argc, char** argv) {
    // Unbuffered output appears at once and is not lost when the process is ended by a signal or
    // by _exit.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Tool modes are recognised only as the sole argument. Anything else in that place is treated
    // as a boot path.
    if (argc == 2) {
        bool handled = false;
        const int status = tool_mode(argv[1], &handled);
        if (handled) {
            return status;
        }
    }
    runtime_memory_reserve();
    const u32 tcb_offset = runtime_thread_tcb_offset();

    Options o;
    if (!parse_options(argc, argv, &o)) {
        return 1;
    }

    char missing[128];
    if (!cpu_supported(missing)) {
        return 20;
    }
    if (loader.cpu_missing_sets != 0) {
        std::printf("CPU: missing %s\n", missing);
    }
    // Rewrite policy: "0" disables it, "1" rewrites every site, anything else what is missing.
    const char* policy = Common::Switches::Text("VELMORA_ISA_REWRITE");
    // The mask says which instruction sets to rewrite; by default these are the ones the processor
    // lacks.
    u32 rewrite_mask = loader.cpu_missing_sets;
    if (policy != nullptr && std::strcmp(policy, "0") == 0) {
        rewrite_mask = 0;
    } else if (policy != nullptr && std::strcmp(policy, "1") == 0) {
        rewrite_mask = 0xFFFFFFFF;
    }
    // Judged from the processor and not from the mask, so a forced rewrite on a complete processor
    // may go on without a table, but a real gap may not.
    const bool cpu_needs_rewrite = loader.cpu_missing_sets != 0;
    if (cpu_needs_rewrite && rewrite_mask == 0) {
        std::fprintf(stderr,
                     "STOP: this CPU lacks %s and the rewrite is disabled (VELMORA_ISA_REWRITE=0)\n",
                     missing);
        return 20;
    }
    // Catches a table that was not given before folders are locked or the image is read. One that
    // fails to load or to match is caught by the same message further down.
    if (cpu_needs_rewrite && o.isa_rewrite == nullptr) {
        std::fprintf(stderr, "STOP: this CPU lacks %s and no rewrite table matches the image\n",
                     missing);
        return 20;
    }

    if (o.content_profile != nullptr) {
        read_content_profile(o.content_profile);
    }
    // Add-on folder and mount options take effect only together with a game folder.
    if (o.app0 != nullptr) {
        if (const int status = start_files(o)) {
            return status;
        }
    }

    velmoraportgpu_register_kernel();

    loader.page_size = static_cast<u64>(sysconf(_SC_PAGESIZE));
    faults_install();
    faults_thread_stack_install(); // the game thread's, kept for the life of the process
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&probe_main), &self) != 0) {
        loader.exe_base = reinterpret_cast<u64>(self.dli_fbase);
    }
    // Zero sets no alarm. Otherwise the process gets SIGALRM after that many seconds, wherever
    // startup or the game has got to by then.
    alarm(static_cast<unsigned>(o.timeout));

    OwnedFile boot_file =
        open_or_fail(o.boot_path, "boot file", "cannot open boot file; run prepare.py first");
    std::FILE* file = boot_file.get();
    BootImage& b = loader.boot;
    if (const char* e = boot_read_header(file, &b)) {
        fail(e);
    }
    // Comes after the header because it needs the capabilities read from it. Strict imports pass 0
    // in their place.
    runtime_start(o.strict_imports ? 0 : b.capabilities);
    if (const char* e = boot_read_tables(file, &b, loader.page_size)) {
        fail(e);
    }
    IsaTable* isa_table = nullptr;
    // The table is loaded only if something is to be rewritten.
    if (rewrite_mask != 0 && o.isa_rewrite != nullptr) {
        isa_table = isa_table_load(o.isa_rewrite);
    } else if (o.isa_rewrite != nullptr) {
        // Not needed in this run, but a table that cannot be read is said so.
        if (std::FILE* table_file = isa_table_open(o.isa_rewrite)) {
            std::fclose(table_file);
        }
    }
    if (isa_table == nullptr && cpu_needs_rewrite) {
        std::fprintf(stderr, "STOP: this CPU lacks %s and no rewrite table matches the image\n",
                     missing);
        return 20;
    }
    // Needed before the image is placed, because the stubs must lie directly behind it in the same
    // mapping.
    const u64 stub_area = isa_table != nullptr ? isa_stub_area_size(isa_table) : 0;
    if (const char* e = boot_place(file, &b, loader.page_size, stub_area)) {
        fail(e);
    }
    boot_file.reset();
    // Compared as soon as the image is in memory, before imports, patches and hooks change its
    // bytes.
    if (isa_table != nullptr && isa_table_matches(isa_table, b.image, b.image_size) != 0) {
        std::printf("ISA: rewrite table does not match the image: %s\n", o.isa_rewrite);
        isa_table_free(isa_table);
        // A processor that lacks nothing can run the image unchanged, so a wrong table is simply
        // dropped.
        isa_table = nullptr;
        if (cpu_needs_rewrite) {
            std::fprintf(stderr,
                         "STOP: this CPU lacks %s and no rewrite table matches the image\n",
                         missing);
            return 20;
        }
    }
    faults_arm_known(&b);
    // Decides further down whether the linked modules' initialisers are run.
    loader.native_bindings = b.capabilities != 0 && b.version >= 3 && !o.strict_imports;

    if (!o.cpu_only) {
        start_gpu(o);
    }

    if (const char* e = link_imports()) {
        fail(e);
    }
    if (o.check_imports) {
        link_check_imports();
    }

    // Patches receive the segment list and count by address and may change them, so the hook view
    // of the image is built afterwards from the current values.
    if (o.patches != nullptr) {
        apply_patches(o.patches, &b.segments, &b.segment_count, b.image, b.image_size,
                      b.relocations, b.relocation_count, loader.page_size);
    }
    const HookImage hook_image{b.image, b.image_size, b.segments, b.segment_count};
    // Installed even when game hooks are switched off.
    install_text_parser_guard(hook_image);
    if (o.no_game_hooks) {
        // The other hooks also need the GPU side, so a processor-only run gets none of them.
        std::printf("Game hooks: off\n");
    } else if (loader.gpu_enabled) {
        install_orb_multiplier(hook_image);
        install_cheats(hook_image);
        find_engine_fps(hook_image);
        install_actor_watch(hook_image);
        install_stat_multipliers(hook_image);
        const int stick_prompts = install_qte_hooks(hook_image);
        install_auto_qte_hooks(hook_image, stick_prompts);
        if (o.app0 != nullptr && o.pause_menu != nullptr) {
            install_menu_exit(hook_image, o.app0, o.pause_menu);
        }
    }
    const u64 tcb_loads = boot_patch_tcb_loads(&b, tcb_offset);
    std::printf("Guest TCB loads redirected to the pthread TSD slot: %llu\n",
                static_cast<unsigned long long>(tcb_loads));
    if (isa_table != nullptr) {
        rewrite_instructions(isa_table, rewrite_mask, missing);
    }
    runtime_set_report_hook(loader_report_hook);
    runtime_set_exit_hook(loader_exit_hook);
    // Protection is set once linking, patches, hooks, redirected TCB loads and the rewrite have
    // finished writing to the code. A new step that alters instructions belongs above this call.
    if (const char* e = boot_protect(&b, loader.page_size, loader.stubs, loader.stub_size)) {
        fail(e);
    }
    std::printf("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(b.image_size),
                static_cast<unsigned long long>(b.segment_count),
                static_cast<unsigned long long>(b.relocation_count));
    publish_engine_fps();

    if (loader.native_bindings) {
        start_modules();
    }

    std::printf("Entering original x86-64 code at guest offset 0x%llx\n",
                static_cast<unsigned long long>(b.entry));
    loader.entered_game = 1;
    auto* stack = static_cast<u8*>(runtime_low_map(guest_main_stack, PROT_READ | PROT_WRITE));
    if (stack == nullptr) {
        fail("cannot allocate guest main stack");
    }
    runtime_thread_set_stack(stack, guest_main_stack);
    struct EntryParams {
        u64 argc;
        const char* argv[3];
    };
    // A test title may take one argument, from the environment; argv[argc] stays null.
    static EntryParams params{1, {"/app0/eboot.bin", nullptr, nullptr}};
    // With the switch set, the guest sees two arguments, its own path and this text; otherwise
    // just the path.
    if (const char* argument = Common::Switches::Text("VELMORA_TITLE_ARG")) {
        params.argc = 2;
        params.argv[1] = argument;
    }
    // Stacks grow downwards on x86-64, so the guest starts near the upper end: 0x800000 - 64 puts
    // it at offset 0x7FFFC0, a multiple of 16. guest_exit is handed over as the way out.
    enter_on_stack(b.image + b.entry, &params, guest_exit, stack + guest_main_stack - 64);
    fail("entry unexpectedly returned");
}

// Starts probe_main on a thread with a large stack and gives the process's main thread to the GPU
// loop, also in processor-only runs. The process ends through exit on the game thread, not through
// a return from here.
int runtime_main(int argc, char** argv) {
    arguments = {argc, argv};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, game_thread_stack);
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, probe_thread, &arguments);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        std::fputs("ERROR: cannot start the game thread\n", stderr);
        return 1;
    }
    velmoraportgpu_main_loop();
}

// Replaces the running process by exec and does not return. The process id stays the same, and
// whatever is not ended or flushed first is lost.
void runtime_restart() {
    if (loader.gpu_enabled) {
        velmoraportgpu_session_end();
    }
    // exec discards stdio buffers, so pending output must be written before it.
    std::fflush(nullptr);
    const char* command = Common::Switches::Text("VELMORA_RESTART_COMMAND");
    // Descriptors stay open across exec unless marked otherwise, so the files and devices of this
    // run are closed by hand. Standard input, output and error are kept.
    for (int fd = 3; fd < getdtablesize(); ++fd) {
        close(fd);
    }
    // The restart runs one program by absolute path with no arguments: nothing in the
    // environment is handed to a shell and nothing is taken from the working directory.
    if (command != nullptr && command[0] != '\0') {
        if (command[0] != '/') {
            std::fputs("runtime_restart: VELMORA_RESTART_COMMAND must be an absolute path\n",
                       stderr);
            _exit(1);
        }
        std::printf("Runtime: restarting through VELMORA_RESTART_COMMAND\n");
        char* const program_argv[] = {const_cast<char*>(command), nullptr};
        execv(command, program_argv);
    } else {
        std::printf("Runtime: restarting the runtime program\n");
        // Starts the same executable again with the original arguments, so its options are parsed
        // afresh.
        execv("/proc/self/exe", arguments.argv);
    }
    // Reached only when exec failed. The descriptors are already closed, so there is no going back
    // to the game.
    std::perror("runtime_restart: exec");
    _exit(1);
}
