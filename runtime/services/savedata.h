#pragma once

// Save data: every save is a plain folder of the user folder, mounted for the game as
// "/savedata<slot>" in the guest file system.

#include <cstddef>

#include "common/types.h"

// The console's save parameter record, stored byte for byte as "param.bin".
struct SaveParam {
    char title[128];
    char subtitle[128];
    char detail[1024];
    u32 user_parameter;
    u32 zero;
    s64 modification_time;
    u8 reserved[32];
};
static_assert(sizeof(SaveParam) == 1328);

// Guest records of the save-data calls.
struct SaveMountRequest {
    s32 user_id;
    u32 pad;
    const char* title;
    const char* directory;
    const void* fingerprint;
    u64 blocks;
    u32 mode;
    u8 reserved[32];
};
struct SaveMountRequest2 {
    s32 user_id;
    u32 pad;
    const char* directory;
    u64 blocks;
    u32 mode;
    u8 reserved[32];
};
struct SaveMountResult {
    char mount_point[16];
    u64 required_blocks;
    u32 unused;
    u32 status; // 1 when the save was created by this mount
    u8 reserved[32];
};
static_assert(sizeof(SaveMountResult) == 64);
struct SaveDeleteRequest {
    s32 user_id;
    u32 pad;
    const char* title;
    const char* directory;
    u32 unused;
    u8 reserved[32];
};
struct SaveSearchCondition {
    s32 user_id;
    u32 pad;
    const char* title;
    const char* pattern;
    u32 key;
    u32 order;
    u8 reserved[32];
};
struct SaveSearchResult {
    u32 hit_count;
    u32 pad;
    char (*names)[32];
    u32 names_size;
    u32 set_count;
    SaveParam* params;
    u8 (*infos)[48];
    u8 reserved[12];
};
static_assert(sizeof(SaveSearchResult) == 56);
struct SaveIcon {
    const void* buffer;
    u64 buffer_size;
    u64 data_size;
    u8 reserved[32];
};

namespace savedata {
constexpr s32 kErrArgument = static_cast<s32>(0x809F0000);
constexpr s32 kErrNotInitialized = static_cast<s32>(0x809F0001);
constexpr s32 kErrNotMounted = static_cast<s32>(0x809F0004);
constexpr s32 kErrExists = static_cast<s32>(0x809F0007);
constexpr s32 kErrNotFound = static_cast<s32>(0x809F0008);
constexpr s32 kErrInternal = static_cast<s32>(0x809F000B);
constexpr s32 kErrNoSlot = static_cast<s32>(0x809F000C);
constexpr s32 kErrBusy = static_cast<s32>(0x809F000D);
constexpr s32 kErrUserId = static_cast<s32>(0x809F0011);
constexpr s32 kErrMemoryNotReady = static_cast<s32>(0x809F0012);

constexpr u32 kModeReadOnly = 0x1;
constexpr u32 kModeCreate = 0x4;
constexpr u32 kModeCreate2 = 0x20;

// A save directory name (and, for safety, a title folder name): 1 to 31 characters, not
// beginning with '.', no '/' or '\\', no "..".
bool valid_name(const char* name);

s32 initialize(const void* parameters);
s32 terminate();
s32 mount(const SaveMountRequest* request, SaveMountResult* result);
s32 mount2(const SaveMountRequest2* request, SaveMountResult* result);
s32 unmount(const char* mount_point);
s32 set_param(const char* mount_point, u32 type, const void* buffer, u64 size);
s32 save_icon(const char* mount_point, const SaveIcon* icon);
s32 remove(const SaveDeleteRequest* request);
s32 search(const SaveSearchCondition* condition, SaveSearchResult* result);
s32 setup_memory(s32 user_id, u64 size, const SaveParam* param);
s32 get_memory(s32 user_id, void* buffer, u64 size, s64 offset);
s32 set_memory(s32 user_id, const void* buffer, u64 size, s64 offset);
} // namespace savedata

extern "C" {
void runtime_savedata_configure(const char* title_folder);
int runtime_savedata_param(int user_id, const char* directory, SaveParam* out);
int runtime_savedata_icon(int user_id, const char* directory, char* buffer, std::size_t size);
void* runtime_savedata_resolve(const char* import);
void runtime_savedata_report();
}
