/*
 * Answers the console's user and system service calls with mostly fixed results: two users are
 * logged in, and no system events arrive. Calls that fill a guest record check the pointer first
 * and return an error code instead of writing through a bad one. The only state that changes
 * between calls is the id counter and the queued logins, both under services_lock, and the last
 * rejected language text under its own lock. At the end, the export rows defined here are joined
 * with those of the other services into one table, which runtime_services_resolve searches by
 * import name.
 */
#include "runtime/services/system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "runtime/core/guest_pointer.h"
#include "runtime/core/stop.h"
#include "runtime/services/content.h"
#include "runtime/services/dialog.h"
#include "runtime/services/network.h"
#include "runtime/services/pad.h"
#include "runtime/services/trophy.h"

#include "common/switches.h"

namespace services {
namespace {

constexpr s32 kUserInvalid = static_cast<s32>(0x80960005);
constexpr s32 kUserBufferTooShort = static_cast<s32>(0x8096000A);
constexpr s32 kUserNoEvent = static_cast<s32>(0x80960007);
constexpr s32 kSystemInvalid = static_cast<s32>(0x80A10003);
constexpr s32 kSystemNoEvent = static_cast<s32>(0x80A10004);
constexpr s32 kDiscMapNotOnDisk = static_cast<s32>(0x81100004);

// The services lock guards the object-id counter and the login events.
std::mutex services_lock;
// Starts at 1, so 0 is not handed out unless the 32-bit counter wraps.
u32 counter = 1;
// Moves together with next_login_user: user_event reports user 1, then user 2, then no event. The
// count must agree with the users in user_login_list.
int pending_logins = 2;
s32 next_login_user = 1;

} // namespace

// Hands out the mutex itself. It is not recursive, so a caller holding it must not call new_id,
// user_event or reset_for_test, which lock it again.
std::mutex& lock() {
    return services_lock;
}

u32 new_id() {
    std::lock_guard lock{services_lock};
    return counter++;
}

s32 user_initialize() {
    std::printf("Runtime: %s\n", "UserService initialized (users 1 and 2 logged in)");
    return 0;
}

s32 user_terminate() {
    return 0;
}

s32 user_initial_user(s32* out) {
    if (!guest_writes(out)) {
        return kUserInvalid;
    }
    *out = 1;
    return 0;
}

s32 user_login_list(s32* list) {
    // The guest gets four entries, 16 bytes, with -1 in the unused places.
    const s32 users[4] = {1, 2, -1, -1};
    if (!guest_writable(list, sizeof(users))) {
        return kUserInvalid;
    }
    std::memcpy(list, users, sizeof(users));
    return 0;
}

// An unknown user or null buffer is reported before a short size. The size must include the
// terminator: "Player" needs 7 bytes, so 6 is too short. Only the bytes actually written have to
// be writable, not the full size the guest states.
s32 user_name(s32 user, char* buffer, u64 size) {
    const char* name = user == 1 ? "Player" : user == 2 ? "Player 2" : nullptr;
    if (name == nullptr || buffer == nullptr) {
        return kUserInvalid;
    }
    const u64 length = std::strlen(name);
    if (size < length + 1) {
        return kUserBufferTooShort;
    }
    if (!guest_writable(buffer, length + 1)) {
        return kUserInvalid;
    }
    std::memcpy(buffer, name, length + 1);
    return 0;
}

s32 user_event(UserEvent* event) {
    // Checked before the queue is touched, so a bad pointer does not use up a login event.
    if (!guest_writes(event)) {
        return kUserInvalid;
    }
    // 0 can mean "nothing queued" because user numbers start at 1. The lock is released before the
    // guest record is written.
    s32 user = 0;
    {
        std::lock_guard lock{services_lock};
        if (pending_logins > 0) {
            --pending_logins;
            user = next_login_user++;
        }
    }
    if (user == 0) {
        return kUserNoEvent;
    }
    event->type = 0;
    event->user = user;
    return 0;
}

s32 user_color(s32, s32* out) {
    if (!guest_writes(out)) {
        return kUserInvalid;
    }
    *out = 0;
    return 0;
}

// The system language the environment names: decimal digits for one of the console's language
// numbers. Anything else is named once (until the value changes) and language 1 is used, as
// when the variable is unset.
s32 language() {
    constexpr s32 kDefault = 1;
    constexpr s32 kLastLanguage = 30;
    const char* text = Common::Switches::Text("VELMORA_LANGUAGE");
    if (text == nullptr) {
        return kDefault;
    }
    s32 value = 0;
    bool valid = text[0] != '\0';
    for (const char* c = text; *c != '\0' && valid; ++c) {
        // The limit is tested after each digit, so value never exceeds 309 and cannot overflow.
        // "31" goes 3, then 31, and fails; "007" gives 7.
        valid = *c >= '0' && *c <= '9' && (value = value * 10 + (*c - '0')) <= kLastLanguage;
    }
    if (valid) {
        return value;
    }
    // Separate from services_lock, so language can be called with that lock held. It guards the
    // remembered text when several threads ask at once.
    static std::mutex warned_lock;
    static std::string warned;
    std::lock_guard lock{warned_lock};
    if (warned != text) {
        warned = text;
        std::printf("Runtime: VELMORA_LANGUAGE '%.64s' is not a system language number (0 to %d); "
                    "language %d is used\n",
                    text, kLastLanguage, kDefault);
    }
    return kDefault;
}

s32 param_get_int(s32 id, s32* out) {
    if (!guest_writes(out)) {
        return kSystemInvalid;
    }
    switch (id) {
    case 1:
        *out = language();
        return 0;
    case 2:
    case 3:
    case 1000:
        *out = 1;
        return 0;
    case 4: {
        const time_t now = std::time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        *out = static_cast<s32>(local.tm_gmtoff / 60);
        return 0;
    }
    case 5:
    case 7:
        *out = 0;
        return 0;
    default:
        // Nothing is returned after this call, so it relies on runtime_stop not coming back. A new
        // parameter number needs its own case above.
        runtime_stop(21, "STOP: unsupported system parameter %d\n", id);
    }
}

s32 system_status(void* record) {
    if (!guest_writable(record, 12)) {
        return kSystemInvalid;
    }
    // Exactly 12 bytes are checked and cleared; the two numbers must stay equal.
    std::memset(record, 0, 12);
    return 0;
}

s32 system_receive_event(void*) {
    return kSystemNoEvent;
}

s32 hide_splash_screen() {
    std::printf("Runtime: %s\n", "SystemService: splash screen hidden");
    return 0;
}

s32 launch_web_browser() {
    std::printf("Runtime: %s\n", "SystemService: web browser request ignored (offline)");
    return 0;
}

s32 safe_area(void* record) {
    // Only the leading float, the ratio, is checked and written; whatever follows it in the
    // guest's record stays as it was.
    if (!guest_writable(record, sizeof(float))) {
        return kSystemInvalid;
    }
    const float ratio = 1.0f;
    std::memcpy(record, &ratio, sizeof(ratio));
    return 0;
}

s32 music_player_toggle() {
    return 0;
}

s32 disc_map_request() {
    return kDiscMapNotOnDisk;
}

void reset_for_test() {
    // Both logins become pending again and ids restart at 1, so ids from before the reset can
    // repeat. The remembered language warning is kept.
    std::lock_guard lock{services_lock};
    counter = 1;
    pending_logins = 2;
    next_login_user = 1;
}

} // namespace services

namespace {

const ExportEntry user_system_rows[] = {
    {"sceUserServiceInitialize", export_fn(services::user_initialize)},
    {"sceUserServiceTerminate", export_fn(services::user_terminate)},
    {"sceUserServiceGetInitialUser", export_fn(services::user_initial_user)},
    {"sceUserServiceGetLoginUserIdList", export_fn(services::user_login_list)},
    {"sceUserServiceGetUserName", export_fn(services::user_name)},
    {"sceUserServiceGetEvent", export_fn(services::user_event)},
    {"sceSystemServiceParamGetInt", export_fn(services::param_get_int)},
    {"sceSystemServiceGetStatus", export_fn(services::system_status)},
    {"sceSystemServiceReceiveEvent", export_fn(services::system_receive_event)},
    {"sceSystemServiceHideSplashScreen", export_fn(services::hide_splash_screen)},
    {"sceSystemServiceLaunchWebBrowser", export_fn(services::launch_web_browser)},
    {"sceSystemServiceGetDisplaySafeAreaInfo", export_fn(services::safe_area)},
    {"sceSystemServiceDisableMusicPlayer", export_fn(services::music_player_toggle)},
};

// Both names lead to the same function, which takes no arguments and gives the same "not on disk"
// code for each request.
const ExportEntry disc_map_rows[] = {
    {"sceDiscMapIsRequestOnHDD", export_fn(services::disc_map_request)},
    {"sceDiscMap_8A828CAEE7EDD5E9", export_fn(services::disc_map_request)},
};

} // namespace

std::span<const ExportRows> services::table() {
    // In the table's order.
    static const ExportRows runs[] = {
        export_rows(user_system_rows),
        offline::network_service_rows(),
        dialog::service_rows(),
        trophy::service_rows(),
        {content_service_exports, content_service_export_count},
        pad::mouse_rows(),
        offline::audio_in_open_rows(),
        export_rows(disc_map_rows),
        offline::voice_init_rows(),
    };
    return runs;
}

void* runtime_services_resolve(const char* import) {
    const std::span<const ExportRows> runs = services::table();
    return runtime_lookup_runs(runs.data(), runs.size(), import);
}
