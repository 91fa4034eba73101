// The C interface the runtime program drives the library through, and the hand-over of the
// process's main thread to the game window.

#include <SDL.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/export.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "core/base/signals.h"
#include "gpu/shim/base/copy_pool.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/sdl_window.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "gpu/shim/velmoraportgpu.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/present/vk_movie_bars.h"

// Answered by sceKernelGetCompiledSdkVersion.
s32 g_sdk_version = 0;

namespace {

// Window hand-over between the game thread (init) and the main thread (main loop).
std::mutex g_window_mutex;
// Never destroyed: the main thread still waits on it while another thread exits the process, and
// destroying a condition variable with a waiter blocks forever.
std::condition_variable& g_window_cv = *new std::condition_variable;
// The title, size and two flags below are read and written under g_window_mutex. Init fills in
// title and size before setting g_window_wanted, and RunWindow sets g_window_ready once g_window
// points at the window.
std::string g_window_title;
s32 g_window_width = 0;
s32 g_window_height = 0;
bool g_window_wanted = false;
bool g_window_ready = false;

Core::Loader::SymbolsResolver g_resolver;

// Takes no arguments and returns nothing so that it can also be handed to atexit. A session closed
// through EndSession and then left by a normal exit runs it twice.
void WriteSessionSummary() {
    Vulkan::RenderTrace::WriteSessionSummary();
}

// Every way out of a session ends here before the process goes: the store's queued writes
// would be lost with it.
void EndSession() {
    // Called directly because EndWindowSession leaves through _exit, which skips atexit handlers.
    WriteSessionSummary();
    Common::Singleton<Storage::DataBase>::Instance()->Close();
}

// The end of every way the game window closes: nothing is torn down and no thread is waited
// for, since one may be stuck in the window system. Whoever comes second waits for the first.
[[noreturn]] void EndWindowSession(int status) {
    static std::atomic<bool> ending{false};
    // The exchange lets one caller through. A later one sees true and sleeps until _exit ends the
    // process; the loop is needed because pause() returns after a handled signal.
    if (ending.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    EndSession();
    if (const auto report = VelmoraRuntime::Get().report) {
        report();
    }
    // _exit does not flush stdio buffers, so text still waiting in stdout would be lost without
    // this.
    std::fflush(stdout);
    _exit(status);
}

[[noreturn]] void RunWindow(const std::string& title, int width, int height) {
    // Installed before the window exists, so no close can happen without the handler in place.
    Frontend::SetWindowEndHandler(EndWindowSession);
    // Not deleted anywhere in this function: g_window hands the pointer to other threads, and the
    // process ends while they may still use it.
    auto* window = new Frontend::WindowSDL(width, height, title.c_str());
    {
        std::scoped_lock lock{g_window_mutex};
        g_window = window;
        g_window_ready = true;
    }
    // One condition variable serves both waits, for wanted and for ready, so all waiters are woken
    // and each checks its own flag.
    g_window_cv.notify_all();

    while (window->PollEvents()) {
        // The short sleep keeps the loop from using a whole core between polls.
        SDL_Delay(2);
    }
    EndWindowSession(window->EndStatus());
}

} // namespace

namespace Core::Emulator {

// Null strings in the config get a fallback, so the assignments never see a null pointer. A
// missing serial becomes "UNKNOWN", which the menu's Game row can then show.
void FillElfInfo(const VelmoraGpuConfig& config) {
    Common::ElfInfo* info = Common::Singleton<Common::ElfInfo>::Instance();
    info->initialized = true;
    info->serial = config.serial ? config.serial : "UNKNOWN";
    info->title = config.title ? config.title : "";
    info->app_version = config.app_version ? config.app_version : "";
    info->sdk_and_attributes = {config.sdk_version, config.attributes};
}

} // namespace Core::Emulator

// Belongs on the main thread and does not return. It may be called before or after
// velmoraportgpu_init: the wait tests the flag first, so a request already made is not missed.
VELMORA_EXPORT void velmoraportgpu_main_loop() {
    std::string title;
    int width = 0;
    int height = 0;
    {
        std::unique_lock lock{g_window_mutex};
        g_window_cv.wait(lock, [] { return g_window_wanted; });
        // Copied out so that the lock is released before RunWindow, which takes the same
        // non-recursive mutex and would otherwise deadlock.
        title = g_window_title;
        width = g_window_width;
        height = g_window_height;
    }
    RunWindow(title, width, height);
}

VELMORA_EXPORT void velmoraportgpu_register_kernel() {
    Libraries::Kernel::StartKernelService();
    Libraries::Kernel::RegisterEventQueue(&g_resolver);
    Libraries::AvPlayer::RegisterLib(&g_resolver);
}

// Must run on a different thread from velmoraportgpu_main_loop: it blocks until that loop has made
// the window, and waits forever if the loop is never entered. A null config is treated as a
// default one.
VELMORA_EXPORT int velmoraportgpu_init(const VelmoraGpuConfig* config) {
    const VelmoraGpuConfig empty{};
    const VelmoraGpuConfig& cfg = config ? *config : empty;
    VelmoraSettings::Load();
    // Covers a normal exit that does not pass through EndSession.
    std::atexit(WriteSessionSummary);
    g_sdk_version = static_cast<s32>(cfg.sdk_version);
    if (cfg.user_dir != nullptr) {
        // The last argument 0 keeps a value already in the environment, so the user's own setting
        // wins over the config's.
        setenv("VELMORA_GPU_USER_DIR", cfg.user_dir, 0);
    }
    Core::Emulator::FillElfInfo(cfg);

    const char* title = Common::Switches::Text("VELMORA_WINDOW_TITLE");
    {
        std::scoped_lock lock{g_window_mutex};
        // An unset and an empty switch both give the built-in title. The config's title goes to
        // ElfInfo and is not used here.
        g_window_title = (title != nullptr && title[0] != '\0') ? title : "Ombrel 4 PC";
        g_window_width = cfg.width;
        g_window_height = cfg.height;
        g_window_wanted = true;
    }
    g_window_cv.notify_all();
    {
        std::unique_lock lock{g_window_mutex};
        // From here on g_window is set, so the two libraries registered below find a window in
        // place.
        g_window_cv.wait(lock, [] { return g_window_ready; });
    }

    Libraries::GnmDriver::RegisterLib(&g_resolver);
    Libraries::VideoOut::RegisterLib(&g_resolver);
    return 0;
}

VELMORA_EXPORT uint32_t velmoraportgpu_symbol_count() {
    return Core::Loader::SymbolCount();
}

VELMORA_EXPORT const void* velmoraportgpu_resolve(const char* import_name) {
    if (import_name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const void*>(Core::Loader::ResolveImport(import_name));
}

VELMORA_EXPORT bool velmoraportgpu_handle_fault(void* signal_context, void* fault_address) {
    return Core::SignalDispatch::Instance()->DispatchAccessViolation(signal_context,
                                                                     fault_address);
}

VELMORA_EXPORT void velmoraportgpu_session_end() {
    EndSession();
}

VELMORA_EXPORT void velmoraportgpu_shutdown() {
    Libraries::GnmDriver::ShutDown();
}

VELMORA_EXPORT int velmoraportgpu_vibration_percent() {
    return VelmoraSettings::Get()->vibration.load();
}

VELMORA_EXPORT int velmoraportgpu_mouse_prompt_distance() {
    return VelmoraSettings::Get()->mouse_prompt_distance.load();
}

VELMORA_EXPORT int velmoraportgpu_mouse_aim_style() {
    return VelmoraSettings::Get()->mouse_aim_style.load();
}

VELMORA_EXPORT int velmoraportgpu_mouse_aim_sensitivity() {
    return VelmoraSettings::Get()->mouse_aim_sensitivity.load();
}

VELMORA_EXPORT void velmoraportgpu_mouse_pause_key() {
    Frontend::ToggleMousePause();
}

VELMORA_EXPORT bool velmoraportgpu_overlay_captures_input() {
    return VelmoraOverlay::CapturesInput();
}

VELMORA_EXPORT int velmoraportgpu_engine_fps_cycle() {
    return VelmoraOverlay::CycleEngineFps();
}

VELMORA_EXPORT void velmoraportgpu_movie_picture() {
    Vulkan::MovieBars::Cutscenes().clock.store(Vulkan::MovieBars::NowMs());
    Vulkan::RenderTrace::OnMovieFrame();
}

// Returns 1 when the entry was opened and 0 when there is no window. A null prompt becomes "Text".
VELMORA_EXPORT int velmoraportgpu_text_input_begin(const char* initial_text, const char* prompt) {
    if (g_window == nullptr) {
        return 0;
    }
    g_window->BeginTextInput(initial_text ? initial_text : "", prompt ? prompt : "Text");
    return 1;
}

// Returns the window's own state value, or 2 when there is no window, in which case the buffer is
// left untouched.
VELMORA_EXPORT int velmoraportgpu_text_input_poll(char* buffer, uint64_t size) {
    if (g_window == nullptr) {
        return 2;
    }
    std::string text;
    const int state = g_window->PollTextInput(text);
    if (size != 0 && buffer != nullptr) {
        // One byte is kept for the terminator: 12 bytes of text in a buffer of 8 give 7 bytes and
        // a NUL. The size test above also stops size - 1 from wrapping around at zero.
        const size_t length = std::min<u64>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
    }
    return state;
}

VELMORA_EXPORT int velmoraportgpu_choice_begin(const char* title, const char** labels,
                                               const char** picture_paths, int count,
                                               int initial) {
    if (count <= 0 || g_window == nullptr || labels == nullptr) {
        return 0;
    }
    std::vector<std::string> label_list;
    // Sized up front so that pictures[i] always belongs to labels[i], and an item without a
    // picture keeps an empty image. The count was checked above, so the cast cannot turn a
    // negative number into a huge one.
    std::vector<VelmoraPng::Image> pictures(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // A null label still adds an entry; skipping it would shift the later labels against their
        // pictures.
        label_list.emplace_back(labels[i] ? labels[i] : "");
        if (picture_paths != nullptr && picture_paths[i] != nullptr) {
            if (!VelmoraPng::LoadRgba(picture_paths[i], pictures[i])) {
                VELMORA_LOG("Lib.SaveDataDialog", spdlog::level::warn,
                            "save list: no picture from {}", picture_paths[i]);
                // A picture that fails to load does not stop the list. The reset drops whatever
                // the loader may have left in the image.
                pictures[i] = {};
            }
        }
    }
    VelmoraOverlay::BeginChoice(title ? title : "", label_list, std::move(pictures), initial);
    return 1;
}

VELMORA_EXPORT int velmoraportgpu_choice_poll() {
    return VelmoraOverlay::PollChoice();
}

VELMORA_EXPORT uint64_t velmoraportgpu_copy_yields() {
    return VelmoraCopy::Yields();
}
