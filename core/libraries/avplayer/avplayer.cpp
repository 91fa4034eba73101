/*
 * Receives the game's calls into the movie player, checks their arguments and passes them on to an
 * AvPlayer object. Both init calls go through CreatePlayer, which enters the new player in a
 * shared set under a mutex. Later calls look the handle up there with Live before using it, and
 * closing takes it out again. Guest pointers are tested for reading or writing before they are
 * dereferenced, and refusals come back as an error code, false or null, depending on the return
 * type. RegisterLib makes the functions available to the loader by symbol.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/avplayer/avplayer_table.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::AvPlayer {

namespace {

using Kernel::GuestReadable;
using Kernel::GuestReads;
using Kernel::GuestWrites;

// The players made and not yet closed: a handle is the player's address, and any other value
// the game hands in names none. Never destroyed: players may outlive the statics.
std::mutex players_mutex;
std::unordered_set<const AvPlayer*>& players = *new std::unordered_set<const AvPlayer*>;

// The handle's player, or null when it names no live player.
AvPlayer* Live(AvPlayer* handle) {
    // The lookup compares addresses without following the handle, so a stale or made-up value can
    // be tested too.
    std::scoped_lock lock{players_mutex};
    return players.contains(handle) ? handle : nullptr;
}

// The longest source path the player opens.
constexpr u64 MaxPathBytes = 4096;

AvPlayer* CreatePlayer(const AvPlayerInitData& data) {
    // A player enters the set only after its constructor has finished, so Live cannot hand out one
    // that is half built. When construction throws a system_error, nothing has been inserted and
    // the callers get null to turn into their own failure result.
    try {
        AvPlayer* const player = new AvPlayer(data);
        std::scoped_lock lock{players_mutex};
        players.insert(player);
        return player;
    } catch (const std::system_error& error) {
        LOG_ERROR(Lib_AvPlayer, "Could not start the player's controller thread: {}",
                  error.what());
        return nullptr;
    }
}

// The player later calls these four without testing them for null, so they have to be refused
// here. The file callbacks are not checked, because the player can do without them.
bool HasAllocators(const AvPlayerMemAllocator& memory) {
    if (memory.alloc_fn == nullptr || memory.free_fn == nullptr ||
        memory.alloc_texture_fn == nullptr || memory.free_texture_fn == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "All allocators are required for AvPlayer Initialisation.");
        return false;
    }
    return true;
}

} // namespace

s32 sceAvPlayerAddSource(AvPlayer* handle, const char* filename) {
    // A negative length means there is no usable string: the trace shows "(null)" and the call is
    // refused below.
    const s64 length = Kernel::GuestStringLength(filename, MaxPathBytes);
    LOG_TRACE(Lib_AvPlayer, "filename = {}",
              length >= 0 ? std::string_view{filename, static_cast<u64>(length)} : "(null)");
    // With the limit at 4096, a name of 4095 bytes is accepted and one of 4096 is refused.
    if (Live(handle) == nullptr || length < 0 || static_cast<u64>(length) >= MaxPathBytes) {
        return kAvPlayerErrorInvalidParams;
    }
    return handle->AddSource(std::string_view{filename, static_cast<u64>(length)});
}

s32 sceAvPlayerAddSourceEx(AvPlayer* handle, AvPlayerUriType uri_type,
                           const AvPlayerSourceDetails* details) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // The order matters: the record must be known to be readable before its fields are looked at.
    // A null uri passes only with length 0, so null with length 5 is refused while null with
    // length 0 goes on as an empty path.
    if (Live(handle) == nullptr || !GuestReads(details) || uri_type != AvPlayerUriType::Source ||
        (details->uri == nullptr && details->uri_length != 0) ||
        (details->uri != nullptr && !GuestReadable(details->uri, details->uri_length))) {
        return kAvPlayerErrorInvalidParams;
    }
    // The length comes from the record, so the path needs no terminator. The view still points
    // into the game's memory.
    const std::string_view path =
        details->uri != nullptr ? std::string_view{details->uri, details->uri_length}
                                : std::string_view{};
    return handle->AddSourceEx(path, details->source_type);
}

s32 sceAvPlayerChangeStream() {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return kAvPlayerOk;
}

s32 sceAvPlayerClose(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    {
        std::scoped_lock lock{players_mutex};
        // Erasing decides who closes: a second close of the same handle erases nothing and gets
        // the error, so the player is torn down once. The block ends before the teardown, so that
        // lookups of other players do not wait for it.
        if (players.erase(handle) == 0) {
            return kAvPlayerErrorInvalidParams;
        }
    }
    AvPlayer::Close(handle);
    return kAvPlayerOk;
}

u64 sceAvPlayerCurrentTime(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (Live(handle) == nullptr) {
        // The error shares the return value with the time, so it is widened with its sign: an s32
        // of -1 would come back as 0xFFFFFFFFFFFFFFFF.
        return static_cast<u64>(static_cast<s64>(kAvPlayerErrorInvalidParams));
    }
    return handle->CurrentTime();
}

s32 sceAvPlayerDisableStream(AvPlayer* handle, u32) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    // Does nothing to the stream, yet still refuses a handle that names no player.
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : kAvPlayerOk;
}

s32 sceAvPlayerEnableStream(AvPlayer* handle, u32 stream_id) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (Live(handle) == nullptr) {
        return kAvPlayerErrorInvalidParams;
    }
    return handle->EnableStream(stream_id);
}

bool sceAvPlayerGetAudioData(AvPlayer* handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // The tests run left to right, so info is bound to a reference only once it is known to be
    // writable. False stands for a refused argument as well as for no data.
    return Live(handle) != nullptr && GuestWrites(info) && handle->GetAudioData(*info);
}

s32 sceAvPlayerGetStreamInfo(AvPlayer* handle, u32 stream_id, AvPlayerStreamInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (Live(handle) == nullptr || !GuestWrites(info)) {
        return kAvPlayerErrorInvalidParams;
    }
    return handle->GetStreamInfo(stream_id, *info);
}

bool sceAvPlayerGetVideoData(AvPlayer* handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return Live(handle) != nullptr && GuestWrites(info) && handle->GetVideoData(*info);
}

bool sceAvPlayerGetVideoDataEx(AvPlayer* handle, AvPlayerFrameInfoEx* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // The type of info selects the GetVideoData overload that fills the extended record.
    return Live(handle) != nullptr && GuestWrites(info) && handle->GetVideoData(*info);
}

AvPlayer* sceAvPlayerInit(const AvPlayerInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (!GuestReads(data) || !HasAllocators(data->memory)) {
        return nullptr;
    }
    return CreatePlayer(*data);
}

s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, AvPlayer** handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // The output pointer is tested before the player is made; otherwise a player could exist whose
    // handle the game never receives.
    if (!GuestReads(data) || !GuestWrites(handle) || !HasAllocators(data->memory)) {
        return kAvPlayerErrorInvalidParams;
    }
    // Both init calls build a player from the same record, so the extended one is copied over
    // field by field. Whatever is not copied keeps its initial value.
    AvPlayerInitData init{};
    init.memory = data->memory;
    init.files = data->files;
    init.events = data->events;
    init.language = data->language;
    init.video_buffer_count = data->video_buffer_count;
    init.auto_play = data->auto_play;
    AvPlayer* const player = CreatePlayer(init);
    // On failure the game's handle variable is left untouched.
    if (player == nullptr) {
        return kAvPlayerErrorOperationFailed;
    }
    *handle = player;
    return kAvPlayerOk;
}

bool sceAvPlayerIsActive(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return Live(handle) != nullptr && handle->IsActive();
}

s32 sceAvPlayerJumpToTime(AvPlayer* handle, u64 time) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called, time (msec) = {}", time);
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : kAvPlayerOk;
}

s32 sceAvPlayerPause(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : handle->Pause();
}

s32 sceAvPlayerPostInit(AvPlayer* handle, const AvPlayerPostInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (Live(handle) == nullptr || !GuestReads(data)) {
        return kAvPlayerErrorInvalidParams;
    }
    return handle->PostInit(*data);
}

s32 sceAvPlayerPrintf(const char*, ...) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return kAvPlayerOk;
}

s32 sceAvPlayerResume(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : handle->Resume();
}

s32 sceAvPlayerSetAvSyncMode(AvPlayer* handle, AvPlayerAvSyncMode mode) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : handle->SetAvSyncMode(mode);
}

s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback, void*) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return kAvPlayerOk;
}

s32 sceAvPlayerSetLooping(AvPlayer* handle, bool loop) {
    LOG_TRACE(Lib_AvPlayer, "called, looping = {}", loop);
    if (Live(handle) == nullptr) {
        return kAvPlayerErrorInvalidParams;
    }
    // The player answers this one with a bool, so the result code is chosen here.
    return handle->SetLooping(loop) ? kAvPlayerOk : kAvPlayerErrorOperationFailed;
}

s32 sceAvPlayerSetTrickSpeed(AvPlayer* handle, s32 speed) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called speed = {}", speed);
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : kAvPlayerOk;
}

s32 sceAvPlayerStart(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : handle->Start();
}

s32 sceAvPlayerStop(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (Live(handle) == nullptr) {
        return kAvPlayerErrorInvalidParams;
    }
    // Exceptions end here as an error code instead of unwinding into the game's code that made the
    // call.
    try {
        return handle->Stop();
    } catch (const std::exception& error) {
        LOG_ERROR(Lib_AvPlayer, "Stop failed: {}", error.what());
        return kAvPlayerErrorOperationFailed;
    }
}

s32 sceAvPlayerStreamCount(AvPlayer* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // The result is either a count or an error code, in the same s32.
    return Live(handle) == nullptr ? kAvPlayerErrorInvalidParams : handle->GetStreamCount();
}

s32 sceAvPlayerVprintf(const char*, va_list) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return kAvPlayerOk;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        u64 address;
    };
// Turns a table entry of name and nid into a Row, with the order swapped and the function's
// address in place of its name. An entry point missing from AVPLAYER_ROWS is not registered.
#define X(name, nid) {nid, reinterpret_cast<u64>(&name)},
    const Row rows[] = {AVPLAYER_ROWS(X)};
#undef X
    for (const Row& row : rows) {
        sym->AddSymbol(row.nid, "libSceAvPlayer", "libSceAvPlayer",
                       Core::Loader::SymbolType::Function, row.address);
    }
}

} // namespace Libraries::AvPlayer
