/*
 * Declares the functions a game calls to play movies. A handle comes from one of the two init
 * calls, is passed to the calls that act on a player, and stops being valid once closed. Failures
 * show up according to the return type: an error code, false, or a null handle.
 */
#pragma once

#include <cstdarg>

#include "core/libraries/avplayer/avplayer_records.h"

namespace Core::Loader {
class SymbolsResolver;
}

// The movie-player library's entry points, as the game calls them.
namespace Libraries::AvPlayer {

// Left incomplete here, since callers only pass the pointer along.
class AvPlayer;

using AvPlayerLogCallback = int (*)(void* user, const char* format, va_list args);

s32 sceAvPlayerAddSource(AvPlayer* handle, const char* filename);
s32 sceAvPlayerAddSourceEx(AvPlayer* handle, AvPlayerUriType uri_type,
                           const AvPlayerSourceDetails* details);
s32 sceAvPlayerChangeStream();
s32 sceAvPlayerClose(AvPlayer* handle);
// An invalid handle yields the error code sign-extended to 64 bits, not a time.
u64 sceAvPlayerCurrentTime(AvPlayer* handle);
s32 sceAvPlayerDisableStream(AvPlayer* handle, u32 stream_id);
s32 sceAvPlayerEnableStream(AvPlayer* handle, u32 stream_id);
bool sceAvPlayerGetAudioData(AvPlayer* handle, AvPlayerFrameInfo* info);
s32 sceAvPlayerGetStreamInfo(AvPlayer* handle, u32 stream_id, AvPlayerStreamInfo* info);
// False means either no frame or a refused argument.
bool sceAvPlayerGetVideoData(AvPlayer* handle, AvPlayerFrameInfo* info);
bool sceAvPlayerGetVideoDataEx(AvPlayer* handle, AvPlayerFrameInfoEx* info);
AvPlayer* sceAvPlayerInit(const AvPlayerInitData* data);
// Writes the handle only on success.
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, AvPlayer** handle);
bool sceAvPlayerIsActive(AvPlayer* handle);
s32 sceAvPlayerJumpToTime(AvPlayer* handle, u64 time);
s32 sceAvPlayerPause(AvPlayer* handle);
s32 sceAvPlayerPostInit(AvPlayer* handle, const AvPlayerPostInitData* data);
s32 sceAvPlayerPrintf(const char* format, ...);
s32 sceAvPlayerResume(AvPlayer* handle);
s32 sceAvPlayerSetAvSyncMode(AvPlayer* handle, AvPlayerAvSyncMode mode);
s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback callback, void* user);
s32 sceAvPlayerSetLooping(AvPlayer* handle, bool loop);
s32 sceAvPlayerSetTrickSpeed(AvPlayer* handle, s32 speed);
s32 sceAvPlayerStart(AvPlayer* handle);
s32 sceAvPlayerStop(AvPlayer* handle);
s32 sceAvPlayerStreamCount(AvPlayer* handle);
s32 sceAvPlayerVprintf(const char* format, va_list args);

// Adds the 26 entry points to the HLE symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AvPlayer
