// Stands in for the runtime program: exports the runtime_ symbols the GPU library binds, hands
// the main thread to the library and drives the window from a game thread.

#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "gpu/shim/velmoraportgpu.h"

extern "C" {
// The stubs below act as a process with no guest memory: lookups and clamps give 0 and a backing
// write reports failure.
void runtime_memory_set_gpu_hooks(RuntimeGpuHook, RuntimeGpuHook, RuntimeGpuHook) {}
int runtime_memory_region(uint64_t, uint64_t*, uint64_t*, int*) {
    return 0;
}
uint64_t runtime_memory_clamp(uint64_t, uint64_t) {
    return 0;
}
bool runtime_memory_write_backing(uint64_t, const void*, uint64_t) {
    return false;
}
void runtime_memory_gpu_protect(uint64_t, uint64_t, int, int) {}
uint64_t runtime_process_time_us(void) {
    return 0;
}
uint64_t runtime_process_time_counter(void) {
    return 0;
}
uint64_t runtime_read_tsc(void) {
    return 0;
}
uint64_t runtime_tsc_frequency(void) {
    return 1000000000;
}
int runtime_file_translate(const char*, char*, uint64_t) {
    return 2;
}
int* runtime_errno(void) {
    // One value per thread, as with errno itself; the returned pointer is good for as long as its
    // thread lives.
    static thread_local int value;
    return &value;
}
void runtime_thread_attach_host(const char*) {}
void runtime_report(void) {
    // The window test searches the output for this exact line.
    std::printf("host: runtime_report called\n");
}
void runtime_audio_marker(const char*) {}
__thread void* runtime_fault_recover;
uint64_t runtime_disabled_optimizations;
}

namespace {

using namespace std::chrono_literals;

// Another thread creates the window and its ID is not passed on, so this tries IDs 1 to 7, as SDL
// counts from 1. A thousand rounds with 2 ms sleeps give it at least two seconds before null is
// returned.
SDL_Window* FindWindow() {
    for (int i = 0; i < 1000; ++i) {
        for (Uint32 id = 1; id < 8; ++id) {
            if (SDL_Window* window = SDL_GetWindowFromID(id)) {
                return window;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    return nullptr;
}

// SDL copies the event into its queue and allows pushing from other threads, so a local event is
// enough here.
void PushKey(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    SDL_PushEvent(&event);
}

void PushText(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    // The event starts zeroed and the copy stops one byte short, so the text stays terminated; a
    // longer one is cut.
    std::strncpy(event.text.text, text, sizeof(event.text.text) - 1);
    SDL_PushEvent(&event);
}

// Polls until the entry ends and returns its state: 1 for accepted, 2 for cancelled, or 0 if
// nothing happened in about two seconds.
int WaitForText(std::string& out) {
    char buffer[64];
    int state = 0;
    for (int i = 0; i < 1000 && (state = velmoraportgpu_text_input_poll(buffer, sizeof(buffer))) == 0;
         ++i) {
        std::this_thread::sleep_for(2ms);
    }
    out = buffer;
    return state;
}

void GameThread() {
    velmoraportgpu_register_kernel();
    // The 1920 x 1080 render size is what the window test expects to see scaled down to its small
    // screen.
    const VelmoraGpuConfig config{"Test Title", "CUSA00000", nullptr, 0x4508101, 0, 1920, 1080,
                                  "01.05"};
    std::printf("host: init=%d\n", velmoraportgpu_init(&config));
    SDL_Window* window = FindWindow();
    if (window == nullptr) {
        std::printf("host: no window\n");
        std::fflush(stdout);
        // Ends the whole process from this thread without flushing stdio, hence the fflush before
        // it. The status tells the failures apart: 3 for no window, 4 for an ignored quit.
        _exit(3);
    }
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window, &w, &h);
    std::printf("host: window %dx%d \"%s\"\n", w, h, SDL_GetWindowTitle(window));

    // Text entry: a two-byte character and Backspace remove both bytes; Return accepts.
    velmoraportgpu_text_input_begin("ab", "Name");
    // The main thread opens the entry and changes the title, so it needs a moment before the title
    // is read.
    std::this_thread::sleep_for(100ms);
    std::printf("host: entry title \"%s\"\n", SDL_GetWindowTitle(window));
    // The text goes from "ab" to "abé", back to "ab" and on to "abc". Had Backspace taken one
    // byte, a stray 0xC3 would be left in the result.
    PushText("\xC3\xA9");
    PushKey(SDLK_BACKSPACE);
    PushText("c");
    PushKey(SDLK_RETURN);
    std::string text;
    int state = WaitForText(text);
    std::printf("host: text state=%d \"%s\" title \"%s\"\n", state, text.c_str(),
                SDL_GetWindowTitle(window));

    velmoraportgpu_text_input_begin("", nullptr);
    std::this_thread::sleep_for(50ms);
    PushKey(SDLK_ESCAPE);
    state = WaitForText(text);
    std::printf("host: cancelled state=%d\n", state);
    std::fflush(stdout);

    // The quit has to end the process during the ten-second sleep; the lines after it run only if
    // it did not.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    std::this_thread::sleep_for(10s);
    std::printf("host: still running\n");
    std::fflush(stdout);
    _exit(4);
}

} // namespace

int main() {
    // SIGALRM kills the process by default, so a hang cannot leave the test waiting on the pipe
    // for ever.
    alarm(60);
    // Detached because destroying a joinable std::thread would terminate the program, and the main
    // thread has to go on into the library's loop.
    std::thread{GameThread}.detach();
    velmoraportgpu_main_loop();
}
