#pragma once

// User and system services: a console with two users logged in, no system events and a full
// safe area. The family owns the services table, which the network, dialog, trophy, PlayGo and
// mouse rows share, and its object-id counter.

#include <cstddef>
#include <mutex>
#include <span>

#include "common/types.h"
#include "runtime/core/exports.h"

namespace services {

struct UserEvent {
    s32 type;
    s32 user;
};

// A new id from the services counter (first value 1).
u32 new_id();

// The services lock: the counter, the login events and the trophy state.
std::mutex& lock();

s32 user_initialize();
s32 user_terminate();
s32 user_initial_user(s32* out);
s32 user_login_list(s32* list);
s32 user_name(s32 user, char* buffer, u64 size);
s32 user_event(UserEvent* event);
s32 user_color(s32 user, s32* out);

s32 param_get_int(s32 id, s32* out);
s32 system_status(void* record);
s32 system_receive_event(void* event);
s32 hide_splash_screen();
s32 launch_web_browser();
s32 safe_area(void* record);
s32 music_player_toggle();

s32 disc_map_request();

// The services table's runs of rows, in order.
std::span<const ExportRows> table();

// For tests: the login events pending again and the counter back at 1.
void reset_for_test();

} // namespace services

extern "C" {
void* runtime_services_resolve(const char* import);
}
