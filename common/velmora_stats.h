#pragma once

#include <atomic>

#include "common/types.h"

namespace VelmoraStats {

// VELMORA_FRAME_STATS whose first character is '1'.
bool ReadEnabled();

// Set while the library loads, before any exported function runs; gates the statistics counters.
inline const bool enabled = ReadEnabled();

// Counters the schedulers add to (nanoseconds of the steady clock unless a count); the frame
// statistics read and reset them.
inline std::atomic<u64> sync_recording_ns{0};
inline std::atomic<u64> host_copy_waits{0};
inline std::atomic<u64> host_copies_wait_ns{0};
inline std::atomic<u64> copy_threads_wait_ns{0};
inline std::atomic<u64> tick_wait_ns{0};

// Guest faults on watched pages and the memory tracker's view of them.
inline std::atomic<u64> gpu_signal_faults{0};
inline std::atomic<u64> read_faults{0};
inline std::atomic<u64> t_write_faults{0};
inline std::atomic<u64> t_read_faults{0};
inline std::atomic<u64> tracker_faults{0};
inline std::atomic<u64> hot_pages{0};

// Nanoseconds spent making texture-cache images.
inline std::atomic<u64> t_image_create{0};
// Images entered in the texture cache, and nanoseconds spent collecting its garbage.
inline std::atomic<u64> images_registered{0};
inline std::atomic<u64> t_gc{0};
// Guest bytes of images refreshed from guest memory, and nanoseconds spent refreshing.
inline std::atomic<u64> image_upload_bytes{0};
inline std::atomic<u64> t_refresh{0};

// Guest bytes the buffer cache uploaded; nanoseconds making arena pages resident; frames the
// GPU finished.
inline std::atomic<u64> buffer_upload_bytes{0};
inline std::atomic<u64> t_resident{0};
inline std::atomic<u64> gpu_frames{0};

// The command processor: time its thread waited for work (always counted), graphics submissions
// and the process's resource usage at the end of each (while statistics are on).
inline std::atomic<u64> gpu_idle_ns{0};
inline std::atomic<u64> submissions{0};
inline std::atomic<u64> gpu_user_us{0};
inline std::atomic<u64> gpu_sys_us{0};
inline std::atomic<u64> gpu_invol_switches{0};
inline std::atomic<u64> gpu_vol_switches{0};
inline std::atomic<u64> gpu_minor_faults{0};

// Read by the frame statistics; the subsystems that add to them are not all built yet.
// Guest-memory copies: thread time, bytes, CPU and kernel time, page faults of large copies.
inline std::atomic<u64> t_copy{0};
inline std::atomic<u64> copy_bytes{0};
inline std::atomic<u64> t_copy_cpu{0};
inline std::atomic<u64> copy_sys_us{0};
inline std::atomic<u64> copy_minflt{0};
// Waits for readbacks, staging memory and host copies.
inline std::atomic<u64> t_readback_wait{0};
inline std::atomic<u64> t_staging{0};
inline std::atomic<u64> t_host_wait{0};
// Draws and dispatches recorded; draws at a reduced size and draws of the scene.
inline std::atomic<u64> draws{0};
inline std::atomic<u64> dispatches{0};
inline std::atomic<u64> reduced_draws{0};
inline std::atomic<u64> scene_draws{0};
// CPU-time clock id of the command-processor thread; -1 when unknown.
inline std::atomic<s32> gpu_thread_clock{-1};

} // namespace VelmoraStats
