/* The C interface between the runtime program and libvelmoraportgpu.
 *
 * Plain C types only: the two programs share no C++ type. Strings passed in stay owned by the
 * caller; the side that keeps one copies it.
 *
 * Part one: what the GPU library exports (the runtime links against it).
 * Part two: what the runtime program exports and the GPU library binds by name from the main
 * program when it loads (dlsym). A name the main program does not export stays unbound and the
 * library works without it. The runtime must export these from the executable itself
 * (ENABLE_EXPORTS / -rdynamic) and make sure the linker keeps them.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORAPORTGPU_API __attribute__((visibility("default")))

/* Start-up record for velmoraportgpu_init. Its layout is part of the interface. */
typedef struct VelmoraGpuConfig {
    const char* title;    /* game title, may be null */
    const char* serial;   /* title identifier such as CUSA00000, may be null */
    const char* user_dir; /* user folder, may be null */
    uint32_t sdk_version; /* SDK version the game was compiled with */
    uint32_t attributes;  /* the game's application attributes */
    int32_t width;        /* requested window width (1920) */
    int32_t height;       /* requested window height (1080) */
    const char* app_version; /* the game's version such as 01.05, may be null or empty: none */
} VelmoraGpuConfig;

/* ---- Lifecycle, in the order the runtime calls them ---- */

/* Main thread. Waits for a window request, runs the window loop and ends the process with
 * status 0 when the window closes. Never returns; without a window request it blocks until
 * the process ends. */
VELMORAPORTGPU_API __attribute__((noreturn)) void velmoraportgpu_main_loop(void);
/* Game thread, before the boot image is read, in every run (also --cpu-only). */
VELMORAPORTGPU_API void velmoraportgpu_register_kernel(void);
/* Game thread, once (not with --cpu-only). Settings, window, renderer. Always returns 0. */
VELMORAPORTGPU_API int velmoraportgpu_init(const VelmoraGpuConfig* config);

/* Rows in the HLE symbol table. */
VELMORAPORTGPU_API uint32_t velmoraportgpu_symbol_count(void);
/* "NID#library" (or a bare NID) -> host entry point, or null. The library part is ignored. */
VELMORAPORTGPU_API const void* velmoraportgpu_resolve(const char* import_name);

/* Inside the runtime's fault signal handler: true when a GPU handler resolved the fault and the
 * instruction may be retried. */
VELMORAPORTGPU_API bool velmoraportgpu_handle_fault(void* signal_context, void* fault_address);
/* Inside the runtime's fault signal handler after a fatal fault: guest-write log dump. */
VELMORAPORTGPU_API void velmoraportgpu_dump_guest_writes(void* signal_context);
/* On quit, restart and in the runtime's final report: render-trace session summary. */
VELMORAPORTGPU_API void velmoraportgpu_session_end(void);
/* On the game's exit, before the process's exit handlers: stops video output, the command
 * processor and the presenter while the Vulkan driver's own static objects still live. */
VELMORAPORTGPU_API void velmoraportgpu_shutdown(void);
/* Yielding waits of the guest-memory copy pool, for the final report. */
VELMORAPORTGPU_API uint64_t velmoraportgpu_copy_yields(void);

/* ---- Accessors and notifications polled by the runtime's services ---- */

VELMORAPORTGPU_API int velmoraportgpu_vibration_percent(void);
VELMORAPORTGPU_API int velmoraportgpu_mouse_prompt_distance(void);
VELMORAPORTGPU_API int velmoraportgpu_mouse_aim_style(void);
VELMORAPORTGPU_API int velmoraportgpu_mouse_aim_sensitivity(void);
VELMORAPORTGPU_API void velmoraportgpu_mouse_pause_key(void);
VELMORAPORTGPU_API bool velmoraportgpu_overlay_captures_input(void);
/* Next engine frame rate, or 0 when cycling is not possible. */
VELMORAPORTGPU_API int velmoraportgpu_engine_fps_cycle(void);
/* Every decoded movie picture. */
VELMORAPORTGPU_API void velmoraportgpu_movie_picture(void);

/* Text entry in the game window: begin returns 1, or 0 without a window. Poll returns 0 while
 * editing, 1 accepted, 2 cancelled (also 2 without a window) and copies at most size - 1 bytes
 * of the current text plus a NUL (nothing when size is 0). */
VELMORAPORTGPU_API int velmoraportgpu_text_input_begin(const char* initial_text, const char* prompt);
VELMORAPORTGPU_API int velmoraportgpu_text_input_poll(char* buffer, uint64_t size);

/* Choice list of the overlay: begin returns 1, or 0 when count <= 0 or there is no window;
 * picture_paths may be null, as may each of its entries. Poll: -1 open, the index when
 * accepted, -2 when cancelled. */
VELMORAPORTGPU_API int velmoraportgpu_choice_begin(const char* title, const char** labels,
                                                   const char** picture_paths, int count,
                                                   int initial);
VELMORAPORTGPU_API int velmoraportgpu_choice_poll(void);

/* One trophy of the overlay's trophy list; icon_png may be null (icon_size 0). */
typedef struct VelmoraTrophyItem {
    int32_t id;
    const char* name;
    const char* detail;
    const void* icon_png;
    uint64_t icon_size;
} VelmoraTrophyItem;

/* Hands the trophy list to the overlay once per process: a null item array or a count of 0 or
 * below is ignored, later calls do nothing. texts (may be null) holds nine labels, each null or
 * empty to keep the built-in one: heading, unlock notice, unlocked tag, locked tag, all filter,
 * only-unlocked filter, only-locked filter, counter, hint. Everything is copied except
 * unlock_mask (four little-endian words, bit = trophy id), which is read live. */
VELMORAPORTGPU_API void velmoraportgpu_trophy_setup(const char* const* texts,
                                                    const VelmoraTrophyItem* items, int count,
                                                    const uint32_t* unlock_mask);
/* An unlock notification; a null or empty title does nothing, detail and png may be null. */
VELMORAPORTGPU_API void velmoraportgpu_toast_trophy(const char* title, const char* detail,
                                                    const void* png, uint64_t png_size);
/* The same notification with an icon only, or with text only. */
VELMORAPORTGPU_API void velmoraportgpu_toast_icon(const char* title, const void* png,
                                                  uint64_t png_size);
VELMORAPORTGPU_API void velmoraportgpu_toast(const char* title);

/* ---- Game-hook bridge: live switches and multipliers the runtime's hooks read raw ---- */

/* Two 32-byte slots {u64 actor; f32 health; f32 maximum; u32 update counter}: player, others. */
extern VELMORAPORTGPU_API uint8_t velmoraport_actor_slots[64];
/* Enable byte of cheat 0..6 (health, magic, item meter, rage, orbs, very hard, double jumps);
 * null above 6. */
VELMORAPORTGPU_API uint8_t* velmoraport_cheat_flag(uint32_t index);
/* Marks a cheat installed; ignored above 6. */
VELMORAPORTGPU_API void velmoraport_cheat_status(uint32_t index);
VELMORAPORTGPU_API void velmoraport_orbs_status(bool installed);
/* Red-orb count to store when the game sets new_amount on the object: gains are scaled. */
VELMORAPORTGPU_API float velmoraport_orbs_gain(void* game_object, float new_amount);
VELMORAPORTGPU_API float* velmoraport_damage_multiplier(bool taken);
/* 0 green, 1 blue, anything else gold. */
VELMORAPORTGPU_API float* velmoraport_orb_pickup_multiplier(int kind);
VELMORAPORTGPU_API void velmoraport_stat_multipliers_status(bool damage_hook, bool pickup_hook);
VELMORAPORTGPU_API void* velmoraport_actor_slots_address(void);
VELMORAPORTGPU_API void velmoraport_actor_status(bool installed);
VELMORAPORTGPU_API bool* velmoraport_auto_qte_flag(void);
VELMORAPORTGPU_API void velmoraport_qte_status(bool installed);
/* The game's frame-rate float and its rounded integer, kept at the chosen engine rate. */
VELMORAPORTGPU_API void velmoraport_engine_fps_globals(float* target, int32_t* rate);

/* ---- Exports of the runtime program, bound by the GPU library at load time ---- */

typedef void (*RuntimeGpuHook)(uint64_t address, uint64_t size);

void runtime_memory_set_gpu_hooks(RuntimeGpuHook map, RuntimeGpuHook unmap,
                                  RuntimeGpuHook invalidate);
int runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int* mapped);
uint64_t runtime_memory_clamp(uint64_t address, uint64_t length);
bool runtime_memory_write_backing(uint64_t address, const void* source, uint64_t length);
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, int read, int write);
/* 1 writable by the GPU, 0 not writable, -1 not the runtime's memory. */
int runtime_memory_writable(uint64_t address, uint64_t length);
/* The same for the game's CPU writes. */
int runtime_memory_cpu_writable(uint64_t address, uint64_t length);
uint64_t runtime_process_time_us(void);
uint64_t runtime_process_time_counter(void);
uint64_t runtime_read_tsc(void);
uint64_t runtime_tsc_frequency(void);
/* 0 or a positive host errno. */
int runtime_file_translate(const char* guest_path, char* out, uint64_t out_size);
int* runtime_errno(void);
void runtime_thread_attach_host(const char* name);
void runtime_report(void);
void runtime_audio_marker(const char* reason);
/* Thread-local data: the calling thread's pointer to a sigjmp_buf, null when unused. It must be
 * a TLS variable of the executable itself (initial-exec), so that its offset from the thread
 * pointer is the same in every thread; the library binds that offset. */
extern __thread void* runtime_fault_recover;
/* Bit n set switches fast path n off; written with one whole 64-bit store. */
extern uint64_t runtime_disabled_optimizations;

#ifdef __cplusplus
}
#endif
