#pragma once

// Offline replies of the network, online, voice, streaming and capture libraries: set-up
// succeeds, objects get ids, and everything that would reach a server finds no network or a
// signed-out user. Owns the offline table and the movie player's audio-path trace.

#include <cstddef>
#include <span>

#include "common/types.h"
#include "runtime/core/exports.h"

namespace offline {

// The network family's rows of the services table, in three runs at their places in it.
ExportRows network_service_rows();
ExportRows audio_in_open_rows();
ExportRows voice_init_rows();

// The offline table's runs of rows, in order.
std::span<const ExportRows> table();

// The network errno (process-wide).
s32* net_errno();

// For tests: the offline counter back at 256, the trace undecided.
void reset_for_test();

// For tests: the four movie-player functions behind the trace wrappers, and the wrappers.
using AddSourceFn = s32 (*)(void* handle, const char* path);
using EnableStreamFn = s32 (*)(void* handle, u32 index);
using StreamCountFn = s32 (*)(void* handle);
using GetAudioDataFn = bool (*)(void* handle, void* frame);
struct TraceTargets {
    AddSourceFn add_source;
    EnableStreamFn enable_stream;
    StreamCountFn stream_count;
    GetAudioDataFn get_audio_data;
};
void set_trace_targets_for_test(const TraceTargets& targets);
s32 trace_add_source(void* handle, const char* path);
s32 trace_enable_stream(void* handle, u32 index);
s32 trace_stream_count(void* handle);
bool trace_get_audio_data(void* handle, void* frame);

} // namespace offline

extern "C" {
void* runtime_offline_resolve(const char* import);
}
