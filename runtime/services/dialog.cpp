#include "runtime/services/dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/services/savedata.h"

#include "common/switches.h"

namespace dialog {
namespace {

constexpr s32 kNotInitialised = static_cast<s32>(0x80B80003);
constexpr s32 kAlreadyInitialised = static_cast<s32>(0x80B80004);
constexpr s32 kNotFinished = static_cast<s32>(0x80B80005);
constexpr s32 kBadTarget = static_cast<s32>(0x80B8000A);
constexpr s32 kNotRunning = static_cast<s32>(0x80B8000B);
constexpr s32 kNullPointer = static_cast<s32>(0x80B8000D);
constexpr s32 kImeBusy = static_cast<s32>(0x80BC0003);
constexpr s32 kImeInvalid = static_cast<s32>(0x80BC0004);
constexpr s32 kImeNotFinished = static_cast<s32>(0x80BC0101);

constexpr int kMaxNames = 32;

Window window{velmoraportgpu_choice_begin, velmoraportgpu_choice_poll,
              velmoraportgpu_text_input_begin, velmoraportgpu_text_input_poll};

// The game drives each dialog from one thread: no locks.
struct Kind {
    bool initialised = false;
    s32 status = kNone;
};

struct Message {
    Kind kind;
    s32 mode = 0;
    s32 button = 0;
    char last_text[160] = {};
};

struct SaveList {
    Kind kind;
    s32 mode = 0;
    void* user_data = nullptr;
    bool offers_new = false;
    char names[kMaxNames][32] = {};
    int name_count = 0;
    bool cancelled = false;
    s32 button = 0;
    bool list_running = false;
    char labels[kMaxNames + 1][200] = {};
    char icons[kMaxNames + 1][720] = {};
};

struct Keyboard {
    bool open = false;
    bool finished = false;
    s32 end_status = 0;
    u16* buffer = nullptr;
    u32 max_length = 0;
};

Message message;
SaveList save;
Kind profile;
Kind commerce;
Keyboard keyboard;
s32 error_dialog_status = kNone;

template <typename T>
T read_at(const void* record, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const u8*>(record) + offset, sizeof(value));
    return value;
}

template <typename T>
void write_at(void* record, std::size_t offset, T value) {
    std::memcpy(static_cast<u8*>(record) + offset, &value, sizeof(value));
}

s32 initialize(Kind& kind) {
    if (kind.initialised) {
        return kAlreadyInitialised;
    }
    kind = {true, kInitialised};
    return 0;
}

s32 terminate(Kind& kind) {
    if (!kind.initialised) {
        return kNotInitialised;
    }
    kind = {};
    return 0;
}

void completed_at_once(const char* what, Kind& kind) {
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", what);
    kind.status = kFinished;
}

void progress_bar(const char* what, Kind& kind) {
    std::printf("Runtime: %s progress bar opened (runs until closed)\n", what);
    kind.status = kRunning;
}

s32 close(Kind& kind) {
    if (kind.status != kRunning) {
        return kNotRunning;
    }
    kind.status = kFinished;
    return 0;
}

s32 progress_set_value(const Kind& kind, s32 target) {
    if (kind.status != kRunning) {
        return kNotRunning;
    }
    return target != 0 ? kBadTarget : 0;
}

const char* save_title(s32 display_type) {
    return display_type == 1 ? "Save game" : display_type == 2 ? "Load game" : "Delete save";
}

void save_label(const char* name, char* label, std::size_t size) {
    SaveParam param{};
    if (runtime_savedata_param(1, name, &param) != 0) {
        std::snprintf(label, size, "%s", name);
        return;
    }
    param.title[sizeof(param.title) - 1] = '\0';
    param.subtitle[sizeof(param.subtitle) - 1] = '\0';
    char when[32] = "";
    const time_t time = static_cast<time_t>(param.modification_time);
    tm local{};
    if (localtime_r(&time, &local) != nullptr) {
        std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &local);
    }
    std::snprintf(label, size, "%.60s\n%.60s%s%s", param.title[0] != '\0' ? param.title : name,
                  param.subtitle, param.subtitle[0] != '\0' ? "\n" : "", when);
}

void poll_save_list() {
    if (!save.list_running) {
        return;
    }
    const int answer = window.choice_poll();
    if (answer == -1) {
        return;
    }
    save.kind.status = kFinished;
    save.list_running = false;
    const int row = save.offers_new ? answer - 1 : answer;
    if (answer < 0 || row >= save.name_count) {
        save.cancelled = true;
        save.button = 0;
        save.name_count = 0;
        std::printf("Runtime: SaveDataDialog list: %s%s\n", "cancelled", "");
        return;
    }
    if (row < 0) {
        save.names[0][0] = '\0';
    } else {
        std::memmove(save.names[0], save.names[row], sizeof(save.names[0]));
    }
    save.name_count = 1;
    save.button = 1;
    std::printf("Runtime: SaveDataDialog list: %s%s\n", "chose ",
                save.names[0][0] != '\0' ? save.names[0] : "new save");
}

void complete_keyboard(bool accepted, const char* text) {
    if (accepted) {
        utf8_to_utf16(text, keyboard.buffer, keyboard.max_length);
    }
    keyboard.end_status = accepted ? 0 : 1;
    keyboard.finished = true;
    keyboard.open = false;
    if (accepted) {
        std::printf("Runtime: ImeDialog %s%s%s\n", "text: ", text, "");
    } else {
        std::printf("Runtime: ImeDialog %s%s%s\n", "cancelled", "", "");
    }
}

void put_utf8(u32 code_point, char*& out) {
    if (code_point < 0x80) {
        *out++ = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *out++ = static_cast<char>(0xC0 | code_point >> 6);
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *out++ = static_cast<char>(0xE0 | code_point >> 12);
        *out++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | code_point >> 18);
        *out++ = static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

} // namespace

void utf16_to_utf8(const u16* text, std::size_t max_units, char* out, std::size_t size) {
    if (size == 0) {
        return;
    }
    char* cursor = out;
    const char* end = out + size;
    for (std::size_t i = 0; text != nullptr && i < max_units && text[i] != 0 && end - cursor >= 5;
         ++i) {
        u32 code_point = text[i];
        if (code_point >= 0xD800 && code_point < 0xDC00 && i + 1 < max_units &&
            text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        put_utf8(code_point, cursor);
    }
    *cursor = '\0';
}

std::size_t utf8_to_utf16(const char* text, u16* out, std::size_t max_units) {
    const auto* p = reinterpret_cast<const u8*>(text);
    std::size_t units = 0;
    while (*p != 0 && units < max_units) {
        const u8 lead = *p++;
        u32 code_point = lead;
        int more = 0;
        if (lead >= 0xC0 && lead <= 0xDF) {
            code_point = lead & 0x1F;
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code_point = lead & 0x0F;
            more = 2;
        } else if (lead >= 0x80) {
            code_point = lead & 0x07;
            more = 3;
        }
        for (; more > 0 && *p >= 0x80 && *p <= 0xBF; --more) {
            code_point = code_point << 6 | (*p++ & 0x3F);
        }
        if (code_point < 0x10000) {
            out[units++] = static_cast<u16>(code_point);
            continue;
        }
        if (code_point > 0x10FFFF) {
            out[units++] = 0xFFFD;
            continue;
        }
        if (units + 2 > max_units) {
            break;
        }
        code_point -= 0x10000;
        out[units++] = static_cast<u16>(0xD800 + (code_point >> 10));
        out[units++] = static_cast<u16>(0xDC00 + (code_point & 0x3FF));
    }
    out[units] = 0;
    return units;
}

s32 common_initialize() {
    return 0;
}

s32 msg_initialize() {
    return initialize(message.kind);
}

s32 msg_terminate() {
    return terminate(message.kind);
}

s32 msg_status() {
    return message.kind.status;
}

s32 msg_open(const void* parameter) {
    if (!guest_readable(parameter, 72)) {
        return kNullPointer;
    }
    message.mode = read_at<s32>(parameter, 56);
    const auto* user_message = read_at<const u8*>(parameter, 64);
    // A message or text the game cannot reach counts as none; a text that runs into such memory
    // ends there.
    if (message.mode == 1 && guest_readable(user_message, 16)) {
        const char* text = read_at<const char*>(user_message, 8);
        // The log keeps a line of the text; the rest of a longer one is counted, not printed.
        constexpr u64 kShown = 1023;
        constexpr u64 kKept = sizeof(message.last_text) - 1;
        const u64 length = guest_text_length(text, 1u << 20);
        const u64 compared = std::min(length, kKept);
        if (guest_readable(text, 1) && (std::memcmp(text, message.last_text, compared) != 0 ||
                                        (compared < kKept && message.last_text[compared] != '\0'))) {
            if (length > kShown) {
                std::printf("Runtime: MsgDialog text: %.*s... (%llu bytes)\n", static_cast<int>(kShown),
                            text, static_cast<unsigned long long>(length));
            } else {
                std::printf("Runtime: MsgDialog text: %.*s\n", static_cast<int>(length), text);
            }
            std::snprintf(message.last_text, sizeof(message.last_text), "%.*s",
                          static_cast<int>(compared), text);
        }
    }
    if (!message.kind.initialised) {
        return kNotInitialised;
    }
    if (message.mode == 2) {
        progress_bar("MsgDialog", message.kind);
        message.button = 0;
    } else {
        completed_at_once("MsgDialog", message.kind);
        message.button = 1;
    }
    return 0;
}

s32 msg_close() {
    return close(message.kind);
}

s32 msg_progress_set_value(s32 target, u32) {
    return progress_set_value(message.kind, target);
}

s32 msg_progress_inc(s32, u32) {
    return 0;
}

s32 msg_result(void* result) {
    if (message.kind.status != kFinished) {
        return kNotFinished;
    }
    if (!guest_writable(result, 12)) {
        return kNullPointer;
    }
    write_at<s32>(result, 0, message.mode);
    write_at<s32>(result, 4, 0);
    write_at<s32>(result, 8, message.button);
    return 0;
}

s32 save_initialize() {
    return initialize(save.kind);
}

s32 save_terminate() {
    return terminate(save.kind);
}

s32 save_status() {
    poll_save_list();
    return save.kind.status;
}

s32 save_open(const void* parameter) {
    if (!guest_readable(parameter, 120)) {
        return kNullPointer;
    }
    if (!save.kind.initialised) {
        return kNotInitialised;
    }
    const Kind kind = save.kind;
    save = {};
    save.kind = kind;
    save.mode = read_at<s32>(parameter, 52);
    save.user_data = read_at<void*>(parameter, 112);
    const s32 display_type = read_at<s32>(parameter, 56);
    const auto* items = read_at<const u8*>(parameter, 72);
    // Items and names the game cannot reach count as none: the list ends there.
    if (guest_readable(items, 40)) {
        const auto* names = read_at<const char*>(items, 16);
        const u32 count = read_at<u32>(items, 24);
        for (u32 i = 0; i < count && save.name_count < kMaxNames; ++i) {
            const char* name = names + u64{i} * 32;
            if (!guest_readable(name, 1)) {
                break;
            }
            if (const u64 length = guest_text_length(name, 31); length > 0) {
                std::snprintf(save.names[save.name_count++], 32, "%.*s", static_cast<int>(length), name);
            }
        }
        save.offers_new = read_at<const void*>(items, 32) != nullptr;
    }
    if (save.mode != 1) {
        if (save.mode == 5) {
            progress_bar("SaveDataDialog", save.kind);
            save.button = 0;
        } else {
            completed_at_once("SaveDataDialog", save.kind);
            save.button = 1;
        }
        return 0;
    }
    const char* title = save_title(display_type);
    if (save.name_count == 0 && !save.offers_new) {
        std::printf("Runtime: SaveDataDialog list (%s): %s\n", title, "no saves, cancelled");
        save.kind.status = kFinished;
        save.cancelled = true;
        save.button = 0;
        return 0;
    }
    const char* labels[kMaxNames + 1];
    const char* icons[kMaxNames + 1];
    int rows = 0;
    if (save.offers_new) {
        std::snprintf(save.labels[rows], sizeof(save.labels[rows]), "%s", "New save");
        labels[rows] = save.labels[rows];
        icons[rows++] = nullptr;
    }
    for (int i = 0; i < save.name_count; ++i, ++rows) {
        save_label(save.names[i], save.labels[rows], sizeof(save.labels[rows]));
        labels[rows] = save.labels[rows];
        const bool has_icon =
            runtime_savedata_icon(1, save.names[i], save.icons[rows], sizeof(save.icons[rows])) == 0;
        icons[rows] = has_icon ? save.icons[rows] : nullptr;
    }
    if (window.choice_begin(title, labels, icons, rows, 0) != 0) {
        std::printf("Runtime: SaveDataDialog list (%s): %d entries shown\n", title, rows);
        save.kind.status = kRunning;
        save.list_running = true;
    } else {
        std::printf("Runtime: SaveDataDialog list (%s): %s\n", title, "no window, cancelled");
        save.kind.status = kFinished;
        save.cancelled = true;
        save.button = 0;
        save.name_count = 0;
    }
    return 0;
}

s32 save_close(const void*) {
    return close(save.kind);
}

s32 save_progress_set_value(s32 target, u32) {
    return progress_set_value(save.kind, target);
}

s32 save_result(void* result) {
    if (save.kind.status != kFinished) {
        return kNotFinished;
    }
    if (!guest_writable(result, 40)) {
        return kNullPointer;
    }
    write_at<s32>(result, 0, save.mode);
    write_at<s32>(result, 4, save.cancelled ? 1 : 0);
    write_at<s32>(result, 8, save.button);
    const char* chosen = !save.cancelled && save.name_count > 0 ? save.names[0] : "";
    if (auto* name = read_at<char*>(result, 16); guest_writable(name, 32)) {
        std::memset(name, 0, 32);
        std::snprintf(name, 32, "%.31s", chosen);
    }
    if (auto* param = read_at<SaveParam*>(result, 24); guest_writes(param) && chosen[0] != '\0') {
        runtime_savedata_param(1, chosen, param);
    }
    write_at<void*>(result, 32, save.user_data);
    return 0;
}

s32 save_is_ready_to_display() {
    return 1;
}

s32 profile_initialize() {
    return initialize(profile);
}

s32 profile_terminate() {
    return terminate(profile);
}

s32 profile_status() {
    return profile.status;
}

s32 profile_open(const void*) {
    if (!profile.initialised) {
        return kNotInitialised;
    }
    completed_at_once("NpProfileDialog", profile);
    return 0;
}

s32 profile_result(s32* out) {
    if (guest_writes(out)) {
        *out = 0;
    }
    return 0;
}

s32 commerce_initialize() {
    return initialize(commerce);
}

s32 commerce_terminate() {
    return terminate(commerce);
}

s32 commerce_status() {
    return commerce.status;
}

s32 commerce_open(const void*) {
    if (!commerce.initialised) {
        return kNotInitialised;
    }
    completed_at_once("NpCommerceDialog", commerce);
    return 0;
}

s32 commerce_result(void* result) {
    if (!guest_writable(result, 8)) {
        return kNullPointer;
    }
    write_at<s32>(result, 0, 1);
    write_at<s32>(result, 4, 0);
    return 0;
}

s32 ime_init(const void* parameter, void*) {
    // The game's buffer receives at most the maximum length and a NUL.
    if (!guest_readable(parameter, 80) || read_at<u32>(parameter, 36) == 0 ||
        !guest_writable(read_at<u16*>(parameter, 40), (u64{read_at<u32>(parameter, 36)} + 1) * sizeof(u16))) {
        return kImeInvalid;
    }
    if (keyboard.open) {
        return kImeBusy;
    }
    keyboard = {};
    keyboard.buffer = read_at<u16*>(parameter, 40);
    keyboard.max_length = read_at<u32>(parameter, 36);
    keyboard.open = true;
    char initial[512];
    char title[256];
    utf16_to_utf8(keyboard.buffer, keyboard.max_length, initial, sizeof(initial));
    const auto* guest_title = read_at<const u16*>(parameter, 72);
    utf16_to_utf8(guest_title, guest_text_length(guest_title, 128), title, sizeof(title));
    const char* shown = initial[0] != '\0' ? initial : "Player";
    if (const char* text = Common::Switches::Text("VELMORA_IME_TEXT")) {
        complete_keyboard(true, text);
    } else if (window.text_begin(shown, title[0] != '\0' ? title : "Text") != 0) {
        std::printf("Runtime: %s\n", "ImeDialog opened: shown on screen; keyboard Enter or Cross "
                                     "accepts, Esc or Circle cancels");
    } else {
        complete_keyboard(true, shown);
    }
    return 0;
}

s32 ime_status() {
    if (keyboard.open) {
        char text[512] = {};
        const int answer = window.text_poll(text, sizeof(text));
        if (answer == 1) {
            complete_keyboard(true, text);
        } else if (answer != 0) {
            complete_keyboard(false, "");
        }
    }
    return keyboard.open ? 1 : keyboard.finished ? 2 : 0;
}

s32 ime_result(s32* end_status) {
    if (!keyboard.finished) {
        return kImeNotFinished;
    }
    if (guest_writes(end_status)) {
        *end_status = keyboard.end_status;
    }
    return 0;
}

s32 ime_term() {
    keyboard.open = false;
    keyboard.finished = false;
    return 0;
}

s32 error_initialize() {
    error_dialog_status = kInitialised;
    return 0;
}

s32 error_open(const void* parameter) {
    if (!guest_readable(parameter, 8)) {
        return kNullPointer;
    }
    std::printf("Runtime: ErrorDialog for 0x%08x; closed immediately (no dialog UI yet)\n",
                read_at<u32>(parameter, 4));
    error_dialog_status = kFinished;
    return 0;
}

s32 error_status() {
    return error_dialog_status;
}

s32 error_terminate() {
    error_dialog_status = kNone;
    return 0;
}

s32 none_status() {
    return kNone;
}

s32 cancelled_result(s32* out) {
    if (!guest_writes(out)) {
        return kNullPointer;
    }
    *out = 1;
    return 0;
}

s32 success() {
    return 0;
}

namespace {

#define ROW(name, fn) {name, export_fn(fn)}

const ExportEntry service_dialog_rows[] = {
    ROW("sceCommonDialogInitialize", common_initialize),
    ROW("sceMsgDialogInitialize", msg_initialize),
    ROW("sceSaveDataDialogInitialize", save_initialize),
    ROW("sceNpProfileDialogInitialize", profile_initialize),
    ROW("sceNpCommerceDialogInitialize", commerce_initialize),
    ROW("sceMsgDialogTerminate", msg_terminate),
    ROW("sceSaveDataDialogTerminate", save_terminate),
    ROW("sceNpProfileDialogTerminate", profile_terminate),
    ROW("sceNpCommerceDialogTerminate", commerce_terminate),
    ROW("sceMsgDialogUpdateStatus", msg_status),
    ROW("sceMsgDialogGetStatus", msg_status),
    ROW("sceSaveDataDialogUpdateStatus", save_status),
    ROW("sceSaveDataDialogGetStatus", save_status),
    ROW("sceNpProfileDialogUpdateStatus", profile_status),
    ROW("sceNpCommerceDialogUpdateStatus", commerce_status),
    ROW("sceMsgDialogOpen", msg_open),
    ROW("sceSaveDataDialogOpen", save_open),
    ROW("sceNpProfileDialogOpen", profile_open),
    ROW("sceNpCommerceDialogOpen", commerce_open),
    ROW("sceMsgDialogClose", msg_close),
    ROW("sceSaveDataDialogClose", save_close),
    ROW("sceMsgDialogProgressBarSetValue", msg_progress_set_value),
    ROW("sceSaveDataDialogProgressBarSetValue", save_progress_set_value),
    ROW("sceMsgDialogGetResult", msg_result),
    ROW("sceSaveDataDialogGetResult", save_result),
    ROW("sceSaveDataDialogIsReadyToDisplay", save_is_ready_to_display),
    ROW("sceNpProfileDialogGetResult", profile_result),
    ROW("sceImeDialogInit", ime_init),
    ROW("sceImeDialogGetStatus", ime_status),
    ROW("sceImeDialogGetResult", ime_result),
    ROW("sceImeDialogTerm", ime_term),
    ROW("sceImeDialogAbort", ime_term),
};

const ExportEntry offline_dialog_rows[] = {
    ROW("sceMsgDialogProgressBarInc", msg_progress_inc),
    ROW("sceNpCommerceDialogGetResult", commerce_result),
    ROW("sceErrorDialogInitialize", error_initialize),
    ROW("sceErrorDialogOpen", error_open),
    ROW("sceErrorDialogUpdateStatus", error_status),
    ROW("sceErrorDialogTerminate", error_terminate),
    ROW("sceInvitationDialogUpdateStatus", none_status),
    ROW("sceInvitationDialogGetResult", cancelled_result),
    ROW("sceInvitationDialogTerminate", success),
    ROW("sceWebBrowserDialogUpdateStatus", none_status),
    ROW("sceWebBrowserDialogGetResult", cancelled_result),
    ROW("sceWebBrowserDialogTerminate", success),
};

#undef ROW

} // namespace

ExportRows service_rows() {
    return export_rows(service_dialog_rows);
}

ExportRows offline_rows() {
    return export_rows(offline_dialog_rows);
}

void set_window_for_test(const Window& replacement) {
    window = replacement;
}

void reset_for_test() {
    message = {};
    save = {};
    profile = {};
    commerce = {};
    keyboard = {};
    error_dialog_status = kNone;
}

} // namespace dialog
