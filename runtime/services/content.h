#pragma once

// Add-on content, system modules and PlayGo, answered from the content profile and the folder
// of extracted add-ons.

#include <cstddef>

#include "common/types.h"
#include "runtime/core/exports.h"

struct AddonInfo {
    char label[17];
    u8 zero[3];
    u32 status; // 4: installed
};
static_assert(sizeof(AddonInfo) == 24);

struct PlayGoProgress {
    u64 progress;
    u64 total;
};

namespace content {
constexpr int kMaxAddons = 64;
constexpr std::size_t kLabelSize = 17;
constexpr u32 kAddonModule = 0xB4;

constexpr s32 kErrModuleId = static_cast<s32>(0x805A1000);
constexpr s32 kErrModuleNotLoaded = static_cast<s32>(0x805A1001);
constexpr s32 kErrArgument = static_cast<s32>(0x80D90002);
constexpr s32 kErrInitialized = static_cast<s32>(0x80D90003);
constexpr s32 kErrNotAvailable = static_cast<s32>(0x80D90005);
constexpr s32 kErrHandle = static_cast<s32>(0x80B20009);
constexpr s32 kErrNull = static_cast<s32>(0x80B2000A);
constexpr s32 kErrZeroEntries = static_cast<s32>(0x80B2000B);
constexpr s32 kErrChunkId = static_cast<s32>(0x80B2000C);

s32 load_module(u32 id);
s32 is_loaded(u32 id);
s32 unload_module(u32 id);

s32 app_initialize(const void* init_parameter, void* boot_parameter);
s32 app_param_get_int(u32 index, s32* value);
s32 addon_list(u32 service_label, AddonInfo* list, u32 list_size, u32* hit_count);
s32 addon_mount(u32 service_label, const char* label, char* mount_point);
s32 addon_unmount(const char* mount_point);
s32 temporary_data_mount(u32 option, char* mount_point);
s32 available_space_kb(const char* mount_point, u64* out);

s32 playgo_initialize(const void* parameters);
s32 playgo_open(s32* handle, const void* parameters);
s32 playgo_close(s32 handle);
s32 playgo_terminate();
s32 playgo_chunk_ids(s32 handle, u16* list, u32 list_size, u32* count);
s32 playgo_locus(s32 handle, const u16* ids, u32 count, s8* loci);
s32 playgo_progress(s32 handle, const u16* ids, u32 count, PlayGoProgress* out);
s32 playgo_set_install_speed(s32 handle, s32 speed);
s32 playgo_get_install_speed(s32 handle, s32* speed);
s32 playgo_set_todo_list(s32 handle, const void* list, u32 count);
s32 playgo_get_todo_list(s32 handle, void* list, u32 count, u32* out_count);
s32 playgo_language_mask(s32 handle, u64* mask);
s32 playgo_prefetch(s32 handle, const u16* ids, u32 count, s8 minimum_locus);

// Add-on folder matching: "<folder>/sce_sys/param.sfo" holds a 36-character CONTENT_ID whose
// characters 20 to 35 are the label.
bool folder_matches(const char* folder, const char* label);
} // namespace content

// Rows that the offline services table and the services table list; served here.
extern const ExportEntry content_offline_exports[];
extern const std::size_t content_offline_export_count;
extern const ExportEntry content_service_exports[];
extern const std::size_t content_service_export_count;

extern "C" {
int runtime_content_configure(const s32* parameters, const char* labels, u32 count);
int runtime_offline_configure_dlc_dir(const char* folder);
int runtime_content_addon_index(u32 service_label, const char* label);
void* runtime_content_resolve(const char* import);
void runtime_content_report();
}
