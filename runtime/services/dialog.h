#pragma once

// The common system dialogs: small state machines the game polls every frame. The save-data
// list and the keyboard are shown through the GPU library's overlay; every other dialog
// completes at once without a window.

#include <cstddef>

#include "common/types.h"
#include "runtime/core/exports.h"

namespace dialog {

// Status values of the status calls.
constexpr s32 kNone = 0;
constexpr s32 kInitialised = 1;
constexpr s32 kRunning = 2;
constexpr s32 kFinished = 3;

s32 common_initialize();
s32 msg_initialize();
s32 msg_terminate();
s32 msg_status();
s32 msg_open(const void* parameter);
s32 msg_close();
s32 msg_progress_set_value(s32 target, u32 value);
s32 msg_progress_inc(s32 target, u32 delta);
s32 msg_result(void* result);

s32 save_initialize();
s32 save_terminate();
s32 save_status();
s32 save_open(const void* parameter);
s32 save_close(const void* parameter);
s32 save_progress_set_value(s32 target, u32 value);
s32 save_result(void* result);
s32 save_is_ready_to_display();

s32 profile_initialize();
s32 profile_terminate();
s32 profile_status();
s32 profile_open(const void* parameter);
s32 profile_result(s32* out);
s32 commerce_initialize();
s32 commerce_terminate();
s32 commerce_status();
s32 commerce_open(const void* parameter);
s32 commerce_result(void* result);

s32 ime_init(const void* parameter, void* extended);
s32 ime_status();
s32 ime_result(s32* end_status);
s32 ime_term();

s32 error_initialize();
s32 error_open(const void* parameter);
s32 error_status();
s32 error_terminate();
s32 none_status();
s32 cancelled_result(s32* out);
s32 success();

// UTF-16 (at most max_units, stopping at a NUL) to NUL-terminated UTF-8 within size bytes.
void utf16_to_utf8(const u16* text, std::size_t max_units, char* out, std::size_t size);
// UTF-8 to at most max_units UTF-16 units plus a NUL at min(units, max_units); the units written.
std::size_t utf8_to_utf16(const char* text, u16* out, std::size_t max_units);

// The dialog rows of the services table and of the offline table.
ExportRows service_rows();
ExportRows offline_rows();

// The GPU library's choice list and text entry; tests put doubles in.
struct Window {
    int (*choice_begin)(const char* title, const char** labels, const char** pictures, int count,
                        int initial);
    int (*choice_poll)();
    int (*text_begin)(const char* initial, const char* prompt);
    int (*text_poll)(char* buffer, u64 size);
};
// For tests: the window, and every dialog back to uninitialised.
void set_window_for_test(const Window& window);
void reset_for_test();

} // namespace dialog
