#pragma once

// Trophies: the unlock mask in the user folder's trophies.dat, the list and icons from the
// game's trophy00.trp, optional texts from the user folder, the platinum rule, and the overlay's
// trophy list and unlock notifications.

#include "common/types.h"
#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/exports.h"

namespace trophy {

s32 create_context(s32* out);
s32 create_handle(s32* out);
s32 register_context(s32 context);
s32 unlock(s32 context, s32 handle, s32 id, s32* platinum_out);
s32 game_info(s32 context, s32 handle, void* details, void* data);
s32 trophy_info(s32 context, s32 handle, s32 id, void* details, void* data);
s32 unlock_state(s32 context, s32 handle, u8* flags, s32* count);
s32 destroy(s32 id);

// The trophy rows of the services table.
ExportRows service_rows();

// The overlay behind the trophy calls; tests put doubles in.
struct Overlay {
    void (*setup)(const char* const* texts, const VelmoraTrophyItem* items, int count,
                  const u32* mask);
    void (*toast)(const char* title, const char* detail, const void* png, u64 png_size);
};
// For tests: the overlay, and every trophy state dropped (loaded again at the next call).
void set_overlay_for_test(const Overlay& overlay);
void reset_for_test();

} // namespace trophy
