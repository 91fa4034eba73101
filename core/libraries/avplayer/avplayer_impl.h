/*
 * Declares the object behind a game's player handle. It keeps two init records, a lock for file
 * access and the playback state, which it owns. The private static functions have the shapes of
 * the memory and file callbacks in AvPlayerInitData and find their player again through the
 * untyped handle argument.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

// The handle the game holds: the game's callbacks reach the player through its thunks.
class AvPlayer {
public:
    // Throws std::system_error when the controller thread cannot be started.
    explicit AvPlayer(const AvPlayerInitData& data);
    ~AvPlayer();

    // Not copyable: the thunks are given a player's address as their handle, and the state has one
    // owner.
    AvPlayer(const AvPlayer&) = delete;
    AvPlayer& operator=(const AvPlayer&) = delete;

    // Destroys the player; from its own controller thread once the running callback returns.
    static void Close(AvPlayer* player);

    s32 PostInit(const AvPlayerPostInitData& data);
    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType type);
    s32 GetStreamCount();
    s32 GetStreamInfo(u32 index, AvPlayerStreamInfo& info);
    s32 EnableStream(u32 index);
    s32 Start();
    s32 Pause();
    s32 Resume();
    s32 Stop();
    bool SetLooping(bool flag);
    s32 SetAvSyncMode(AvPlayerAvSyncMode mode);
    bool GetVideoData(AvPlayerFrameInfo& info);
    bool GetVideoData(AvPlayerFrameInfoEx& info);
    bool GetAudioData(AvPlayerFrameInfo& info);
    bool IsActive();
    u64 CurrentTime();

    const AvPlayerInitData& PlayerInit() const {
        return player_init;
    }
    // Lends the state without giving up ownership, so the pointer is dead once the player is
    // destroyed.
    AvPlayerState* State() const {
        return state.get();
    }

private:
    AvPlayerInitData StubInitData(const AvPlayerInitData& data);

    static void* Allocate(void* handle, u32 alignment, u32 size);
    static void Deallocate(void* handle, void* memory);
    static void* AllocateTexture(void* handle, u32 alignment, u32 size);
    static void DeallocateTexture(void* handle, void* memory);
    static s32 OpenFile(void* handle, const char* path);
    static s32 CloseFile(void* handle);
    static s32 ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length);
    static u64 SizeFile(void* handle);

    AvPlayerInitData player_init;
    AvPlayerInitData game_init;
    std::mutex file_lock;
    // Declared last and therefore destroyed first, while the init records and the file lock still
    // exist.
    std::unique_ptr<AvPlayerState> state;
};

} // namespace Libraries::AvPlayer
