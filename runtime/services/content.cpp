#include "runtime/services/content.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include "runtime/core/bytes.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/startup.h"
#include "runtime/core/stop.h"
#include "runtime/services/file.h"

namespace {

using namespace content;

// Called from the game's start-up code and not contended: no lock (add-on mounts go through
// the file system's lock).
s32 parameters[5];
char labels[kMaxAddons][kLabelSize];
u32 label_count = 0;
bool configured = false;
bool initialized = false;
u32 app_references = 0;
u32 parameter_queries = 0;
u32 list_queries = 0;
u32 module_counts[65536];
char dlc_folder[512];

u32 chunk_count = 1;
s32 playgo_handle = 0;

bool label_ok(const char* label) {
    if (std::memchr(label, '\0', kLabelSize) == nullptr || std::strlen(label) != 16) {
        return false;
    }
    return std::all_of(label, label + 16, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '_';
    });
}

void require_appcontent(bool need_initialized) {
    if (!configured) {
        runtime_stop(21, "STOP: AppContent needs --content-profile\n");
    }
    if (app_references == 0) {
        runtime_stop(21, "STOP: AppContent called before module load\n");
    }
    if (need_initialized && !initialized) {
        runtime_stop(21, "STOP: AppContent query before initialization\n");
    }
}

bool playgo_handle_ok(s32 handle) {
    return handle != 0 && handle == playgo_handle;
}

// The checks a chunk query makes before it reads the ids: handle, pointers, a non-empty list.
s32 playgo_check_query(s32 handle, const u16* ids, u32 count, const void* out) {
    if (!playgo_handle_ok(handle)) {
        return kErrHandle;
    }
    if (ids == nullptr || out == nullptr) {
        return kErrNull;
    }
    if (count == 0) {
        return kErrZeroEntries;
    }
    return guest_readable(ids, u64{count} * sizeof(u16)) ? 0 : kErrNull;
}

} // namespace

namespace content {

bool folder_matches(const char* folder, const char* label) {
    char path[1024];
    const int n = std::snprintf(path, sizeof(path), "%s/sce_sys/param.sfo", folder);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(path)) {
        return false;
    }
    char content_id[64];
    if (sfo_value(path, "CONTENT_ID", content_id, sizeof(content_id), nullptr) == 0) {
        return false;
    }
    return std::strlen(content_id) == 36 && std::memcmp(content_id + 20, label, 16) == 0;
}

s32 load_module(u32 id) {
    const u32 index = id & 0xFFFF;
    if (index == 0) {
        return kErrModuleId;
    }
    if (index == kAddonModule && !configured) {
        runtime_stop(21, "STOP: AppContent needs --content-profile\n");
    }
    if (module_counts[index] == 0xFFFFFFFF) {
        runtime_stop(21, "STOP: module reference overflow\n");
    }
    ++module_counts[index];
    if (index == kAddonModule) {
        app_references = module_counts[index];
        std::printf("Runtime: AppContent host provider loaded; references=%u\n", app_references);
    } else {
        std::printf("Runtime: system module 0x%x loaded (host implementation)\n", id);
    }
    return 0;
}

s32 is_loaded(u32 id) {
    const u32 index = id & 0xFFFF;
    if (index == 0) {
        return kErrModuleId;
    }
    return module_counts[index] != 0 ? 0 : kErrModuleNotLoaded;
}

s32 unload_module(u32 id) {
    const u32 index = id & 0xFFFF;
    if (index == 0) {
        return kErrModuleId;
    }
    if (module_counts[index] == 0) {
        return kErrModuleNotLoaded;
    }
    --module_counts[index];
    if (index == kAddonModule) {
        app_references = module_counts[index];
        if (app_references == 0) {
            initialized = false;
        }
    }
    return 0;
}

s32 app_initialize(const void* init_parameter, void* boot_parameter) {
    require_appcontent(false);
    if (!guest_readable(init_parameter, 32) || !guest_writable(boot_parameter, 40)) {
        return kErrArgument;
    }
    if (initialized) {
        return kErrInitialized;
    }
    const auto* init = static_cast<const u8*>(init_parameter);
    if (std::any_of(init, init + 32, [](u8 b) { return b != 0; })) {
        return kErrArgument;
    }
    std::memset(boot_parameter, 0, 40);
    initialized = true;
    std::printf("Runtime: AppContent initialized; %u extracted add-on(s) available\n",
                label_count);
    return 0;
}

s32 app_param_get_int(u32 index, s32* value) {
    require_appcontent(true);
    if (index > 4 || !guest_writes(value)) {
        return kErrArgument;
    }
    *value = parameters[index];
    ++parameter_queries;
    std::printf("Runtime: AppContent parameter %u = %d\n", index, *value);
    return 0;
}

s32 addon_list(u32 service_label, AddonInfo* list, u32 list_size, u32* hit_count) {
    require_appcontent(true);
    if (service_label > 7 || (list_size != 0 && list == nullptr) ||
        (list_size == 0 && hit_count == nullptr)) {
        return kErrArgument;
    }
    const u32 total = service_label == 0 ? label_count : 0;
    if (!guest_writable(list, u64{std::min(list_size, total)} * sizeof(AddonInfo)) ||
        !guest_writable_or_null(hit_count)) {
        return kErrArgument;
    }
    for (u32 i = 0; i < std::min(list_size, total); ++i) {
        std::memset(&list[i], 0, sizeof(AddonInfo));
        std::memcpy(list[i].label, labels[i], kLabelSize);
        list[i].status = 4;
    }
    if (hit_count != nullptr) {
        *hit_count = total;
    }
    ++list_queries;
    return 0;
}

s32 addon_mount(u32 service_label, const char* label, char* mount_point) {
    const s64 label_length = guest_string_length(label, kLabelSize);
    if (service_label >= 8 || label_length < 0 || label_length == static_cast<s64>(kLabelSize) ||
        !guest_writable(mount_point, 16)) {
        return kErrArgument;
    }
    const int index = runtime_content_addon_index(service_label, label);
    if (index < 0 || dlc_folder[0] == '\0') {
        return kErrNotAvailable;
    }
    char point[24];
    std::snprintf(point, sizeof(point), "/addcont%d", index);
    // The profile's labels hold only [0-9A-Za-z_], so they are safe folder names.
    char folder[1024];
    bool found = false;
    std::snprintf(folder, sizeof(folder), "%s/%s", dlc_folder, labels[index]);
    struct stat st {};
    if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && folder_matches(folder, label)) {
        found = true;
    } else if (DIR* dir = opendir(dlc_folder)) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            const int n = std::snprintf(folder, sizeof(folder), "%s/%s", dlc_folder, entry->d_name);
            if (n < 0 || n >= 512) {
                continue;
            }
            if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && folder_matches(folder, label)) {
                found = true;
                break;
            }
        }
        closedir(dir);
    }
    if (!found || runtime_file_mount(point, folder) != 0) {
        return kErrNotAvailable;
    }
    std::memset(mount_point, 0, 16);
    std::memcpy(mount_point, point, std::strlen(point));
    std::printf("Runtime: AppContent mounted %s -> %s\n", point, folder);
    return 0;
}

s32 addon_unmount(const char* mount_point) {
    const s64 length = guest_string_length(mount_point, 16);
    if (length < 0 || length == 16) {
        return kErrArgument;
    }
    runtime_file_unmount(mount_point);
    return 0;
}

s32 temporary_data_mount(u32, char* mount_point) {
    if (!guest_writable(mount_point, 7)) {
        return kErrArgument;
    }
    std::memcpy(mount_point, "/temp0", 7);
    return 0;
}

s32 available_space_kb(const char*, u64* out) {
    if (!guest_writes(out)) {
        return kErrArgument;
    }
    *out = 1048576;
    return 0;
}

s32 playgo_initialize(const void*) {
    chunk_count = 1;
    const int fd = runtime_file_open("/app0/sce_sys/playgo-chunk.dat", 0, 0);
    if (fd >= 0) {
        u8 header[12];
        if (runtime_file_read(fd, header, sizeof(header)) == sizeof(header)) {
            chunk_count = read_le16(header + 10);
        }
        runtime_file_close(fd);
    }
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n",
                static_cast<int>(chunk_count));
    return 0;
}

s32 playgo_open(s32* handle, const void*) {
    if (!guest_writes(handle)) {
        return kErrNull;
    }
    playgo_handle = 1;
    *handle = playgo_handle;
    return 0;
}

s32 playgo_close(s32 handle) {
    if (!playgo_handle_ok(handle)) {
        return kErrHandle;
    }
    playgo_handle = 0;
    return 0;
}

s32 playgo_terminate() {
    playgo_handle = 0;
    return 0;
}

s32 playgo_chunk_ids(s32 handle, u16* list, u32 list_size, u32* count) {
    if (!playgo_handle_ok(handle)) {
        return kErrHandle;
    }
    if (!guest_writes(count)) {
        return kErrNull;
    }
    if (list == nullptr) {
        *count = chunk_count;
        return 0;
    }
    if (list_size == 0) {
        return kErrZeroEntries;
    }
    const u32 n = std::min(list_size, chunk_count);
    if (!guest_writable(list, u64{n} * sizeof(u16))) {
        return kErrNull;
    }
    for (u32 i = 0; i < n; ++i) {
        list[i] = static_cast<u16>(i);
    }
    *count = n;
    return 0;
}

s32 playgo_locus(s32 handle, const u16* ids, u32 count, s8* loci) {
    if (const s32 error = playgo_check_query(handle, ids, count, loci)) {
        return error;
    }
    if (!guest_writable(loci, count)) {
        return kErrNull;
    }
    for (u32 i = 0; i < count; ++i) {
        if (ids[i] >= chunk_count) {
            return kErrChunkId;
        }
        loci[i] = 3;
    }
    return 0;
}

s32 playgo_progress(s32 handle, const u16* ids, u32 count, PlayGoProgress* out) {
    if (const s32 error = playgo_check_query(handle, ids, count, out)) {
        return error;
    }
    if (!guest_writes(out)) {
        return kErrNull;
    }
    for (u32 i = 0; i < count; ++i) {
        if (ids[i] >= chunk_count) {
            return kErrChunkId;
        }
    }
    *out = {1, 1};
    return 0;
}

s32 playgo_set_install_speed(s32 handle, s32) {
    return playgo_handle_ok(handle) ? 0 : kErrHandle;
}

s32 playgo_get_install_speed(s32 handle, s32* speed) {
    if (!playgo_handle_ok(handle)) {
        return kErrHandle;
    }
    if (!guest_writes(speed)) {
        return kErrNull;
    }
    *speed = 2;
    return 0;
}

s32 playgo_set_todo_list(s32 handle, const void* list, u32 count) {
    if (!playgo_handle_ok(handle)) {
        return kErrHandle;
    }
    if (list == nullptr) {
        return kErrNull;
    }
    return count == 0 ? kErrZeroEntries : 0;
}

s32 playgo_get_todo_list(s32, void*, u32, u32* out_count) {
    if (!guest_writes(out_count)) {
        return kErrNull;
    }
    *out_count = 0;
    return 0;
}

s32 playgo_language_mask(s32, u64* mask) {
    if (!guest_writes(mask)) {
        return kErrNull;
    }
    *mask = ~u64{0};
    return 0;
}

s32 playgo_prefetch(s32, const u16*, u32, s8) {
    return 0;
}

} // namespace content

const ExportEntry content_offline_exports[] = {
    {"sceAppContentAddcontMount", export_fn(content::addon_mount)},
    {"sceAppContentAddcontUnmount", export_fn(content::addon_unmount)},
    {"sceAppContentTemporaryDataMount2", export_fn(content::temporary_data_mount)},
    {"sceAppContentTemporaryDataGetAvailableSpaceKb", export_fn(content::available_space_kb)},
    {"sceAppContentDownloadDataGetAvailableSpaceKb", export_fn(content::available_space_kb)},
    {"scePlayGoGetLanguageMask", export_fn(content::playgo_language_mask)},
    {"scePlayGoGetToDoList", export_fn(content::playgo_get_todo_list)},
    {"scePlayGoPrefetch", export_fn(content::playgo_prefetch)},
};
const std::size_t content_offline_export_count =
    sizeof(content_offline_exports) / sizeof(content_offline_exports[0]);

const ExportEntry content_service_exports[] = {
    {"scePlayGoInitialize", export_fn(content::playgo_initialize)},
    {"scePlayGoOpen", export_fn(content::playgo_open)},
    {"scePlayGoGetChunkId", export_fn(content::playgo_chunk_ids)},
    {"scePlayGoGetLocus", export_fn(content::playgo_locus)},
    {"scePlayGoSetInstallSpeed", export_fn(content::playgo_set_install_speed)},
    {"scePlayGoGetInstallSpeed", export_fn(content::playgo_get_install_speed)},
    {"scePlayGoGetProgress", export_fn(content::playgo_progress)},
    {"scePlayGoSetToDoList", export_fn(content::playgo_set_todo_list)},
    {"scePlayGoClose", export_fn(content::playgo_close)},
    {"scePlayGoTerminate", export_fn(content::playgo_terminate)},
};
const std::size_t content_service_export_count =
    sizeof(content_service_exports) / sizeof(content_service_exports[0]);

namespace {

const NidExportEntry content_exports[] = {
    {"g8cM39EUZ6o#libSceSysmodule", export_fn(content::load_module)},
    {"fMP5NHUOaMk#libSceSysmodule", export_fn(content::is_loaded)},
    {"eR2bZFAAU0Q#libSceSysmodule", export_fn(content::unload_module)},
    {"R9lA82OraNs#libSceAppContent", export_fn(content::app_initialize)},
    {"99b82IKXpH4#libSceAppContent", export_fn(content::app_param_get_int)},
    {"xnd8BJzAxmk#libSceAppContent", export_fn(content::addon_list)},
};

} // namespace

extern "C" {

int runtime_content_configure(const s32* values, const char* label_fields, u32 count) {
    if (values == nullptr || app_references != 0 || initialized || configured ||
        count > kMaxAddons || (label_fields == nullptr && count != 0)) {
        runtime_stop(1, "ERROR: invalid or late content profile\n");
    }
    for (u32 i = 0; i < count; ++i) {
        if (!label_ok(label_fields + i * kLabelSize)) {
            runtime_stop(1, "ERROR: invalid DLC entitlement label in content profile\n");
        }
    }
    std::memcpy(parameters, values, sizeof(parameters));
    for (u32 i = 0; i < count; ++i) {
        std::memcpy(labels[i], label_fields + i * kLabelSize, kLabelSize);
    }
    label_count = count;
    configured = true;
    return static_cast<int>(count);
}

int runtime_offline_configure_dlc_dir(const char* folder) {
    if (folder == nullptr || folder[0] == '\0' || std::strlen(folder) >= sizeof(dlc_folder)) {
        return -1;
    }
    std::memcpy(dlc_folder, folder, std::strlen(folder) + 1);
    return 0;
}

int runtime_content_addon_index(u32 service_label, const char* label) {
    if (service_label != 0 || label == nullptr) {
        return -1;
    }
    for (u32 i = 0; i < label_count; ++i) {
        if (strncmp(labels[i], label, kLabelSize) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void* runtime_content_resolve(const char* import) {
    for (const NidExportEntry& row : content_exports) {
        if (std::strcmp(row.import, import) == 0) {
            return row.function;
        }
    }
    return nullptr;
}

void runtime_content_report() {
    std::printf("Runtime: AppContent references=%u, initialized=%u, parameter queries=%u, list "
                "queries=%u, add-ons=%u\n",
                app_references, initialized ? 1u : 0u, parameter_queries, list_queries,
                label_count);
}

} // extern "C"
