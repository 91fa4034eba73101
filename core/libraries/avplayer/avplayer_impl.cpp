/*
 * Stands between the game's callbacks and the playback state. The constructor gives the state a
 * changed copy of the init data, whose callbacks point at static functions here with the player as
 * their user value; those functions then call the game's own callbacks with the game's user value.
 * The public methods pass requests on to the state and turn its answers into result codes, with a
 * missing state counting as failure in most of them.
 */
#include "core/libraries/avplayer/avplayer_impl.h"

#include <cstring>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

s32 Outcome(bool ok) {
    return ok ? kAvPlayerOk : kAvPlayerErrorOperationFailed;
}

AvPlayer& Self(void* handle) {
    return *static_cast<AvPlayer*>(handle);
}

} // namespace

// StubInitData merely stores this and function addresses, so it may run before game_init is set.
// The state has to come after both, because its callbacks lead back to game_init.
AvPlayer::AvPlayer(const AvPlayerInitData& data)
    : player_init(StubInitData(data)), game_init(data),
      state(std::make_unique<AvPlayerState>(player_init)) {}

AvPlayer::~AvPlayer() {
    // The state goes first, while game_init and file_lock still exist for any callback made during
    // its teardown.
    state.reset();
}

void AvPlayer::Close(AvPlayer* player) {
    // When the state accepts the deferral, the delete belongs to it and the player must not be
    // touched here again. Otherwise the player is deleted at once.
    if (player->state != nullptr &&
        player->state->DeferDestruction([player] { delete player; })) {
        return;
    }
    delete player;
}

AvPlayerInitData AvPlayer::StubInitData(const AvPlayerInitData& data) {
    AvPlayerInitData stub = data;
    stub.memory = AvPlayerMemAllocator{this, &Allocate, &Deallocate, &AllocateTexture,
                                       &DeallocateTexture};
    // File callbacks are taken all together or not at all: if the game supplies open, read and
    // size but no close, the copy gets all zeros and its own callbacks are not used.
    const AvPlayerFileReplacement& files = data.files;
    if (files.open_fn == nullptr || files.close_fn == nullptr || files.read_at_fn == nullptr ||
        files.size_fn == nullptr) {
        std::memset(&stub.files, 0, sizeof(stub.files));
    } else {
        stub.files = AvPlayerFileReplacement{this, &OpenFile, &CloseFile, &ReadOffsetFile,
                                             &SizeFile};
    }
    return stub;
}

void* AvPlayer::Allocate(void* handle, u32 alignment, u32 size) {
    // The handle is the player, so the game's own user value has to be put back for the call. The
    // allocator calls take no lock, unlike the file calls.
    const AvPlayerMemAllocator& memory = Self(handle).game_init.memory;
    return memory.alloc_fn(memory.user, alignment, size);
}

void AvPlayer::Deallocate(void* handle, void* block) {
    const AvPlayerMemAllocator& memory = Self(handle).game_init.memory;
    memory.free_fn(memory.user, block);
}

void* AvPlayer::AllocateTexture(void* handle, u32 alignment, u32 size) {
    const AvPlayerMemAllocator& memory = Self(handle).game_init.memory;
    return memory.alloc_texture_fn(memory.user, alignment, size);
}

void AvPlayer::DeallocateTexture(void* handle, void* block) {
    const AvPlayerMemAllocator& memory = Self(handle).game_init.memory;
    memory.free_texture_fn(memory.user, block);
}

s32 AvPlayer::OpenFile(void* handle, const char* path) {
    AvPlayer& self = Self(handle);
    // The four file functions share this lock, so a player runs one of the game's file callbacks
    // at a time, whichever thread asks.
    std::scoped_lock lock{self.file_lock};
    return self.game_init.files.open_fn(self.game_init.files.user, path);
}

s32 AvPlayer::CloseFile(void* handle) {
    AvPlayer& self = Self(handle);
    std::scoped_lock lock{self.file_lock};
    return self.game_init.files.close_fn(self.game_init.files.user);
}

s32 AvPlayer::ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length) {
    AvPlayer& self = Self(handle);
    std::scoped_lock lock{self.file_lock};
    return self.game_init.files.read_at_fn(self.game_init.files.user, buffer, position, length);
}

u64 AvPlayer::SizeFile(void* handle) {
    AvPlayer& self = Self(handle);
    std::scoped_lock lock{self.file_lock};
    return self.game_init.files.size_fn(self.game_init.files.user);
}

s32 AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    if (state != nullptr) {
        state->PostInit(data);
    }
    return kAvPlayerOk;
}

s32 AvPlayer::AddSource(std::string_view path) {
    return AddSourceEx(path, AvPlayerSourceType::Unknown);
}

s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType type) {
    // Only Unknown is worked out from the path; a type named by the game is taken as given.
    if (type == AvPlayerSourceType::Unknown) {
        type = GetSourceType(path);
    }
    // Refused before the state sees the path, with a code that tells it apart from a failed open.
    if (type == AvPlayerSourceType::Hls) {
        LOG_ERROR(Lib_AvPlayer, "HTTP Live Streaming is not implemented");
        return kAvPlayerErrorNotSupported;
    }
    return Outcome(state != nullptr && state->AddSource(path));
}

s32 AvPlayer::GetStreamCount() {
    if (state == nullptr) {
        return kAvPlayerErrorOperationFailed;
    }
    const s32 count = state->GetStreamCount();
    // Any negative count becomes the one error code, so the state's own values do not reach the
    // game.
    return count < 0 ? kAvPlayerErrorOperationFailed : count;
}

s32 AvPlayer::GetStreamInfo(u32 index, AvPlayerStreamInfo& info) {
    return Outcome(state != nullptr && state->GetStreamInfo(index, info));
}

s32 AvPlayer::EnableStream(u32 index) {
    return Outcome(state != nullptr && state->EnableStream(index));
}

s32 AvPlayer::Start() {
    return Outcome(state != nullptr && state->Start());
}

s32 AvPlayer::Pause() {
    return Outcome(state != nullptr && state->Pause());
}

s32 AvPlayer::Resume() {
    return Outcome(state != nullptr && state->Resume());
}

s32 AvPlayer::Stop() {
    return Outcome(state != nullptr && state->Stop());
}

bool AvPlayer::SetLooping(bool flag) {
    return state != nullptr && state->SetLooping(flag);
}

s32 AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode mode) {
    if (state == nullptr) {
        return kAvPlayerErrorOperationFailed;
    }
    state->SetAvSyncMode(mode);
    return kAvPlayerOk;
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfo& info) {
    return state != nullptr && state->GetVideoData(info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& info) {
    return state != nullptr && state->GetVideoData(info);
}

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& info) {
    return state != nullptr && state->GetAudioData(info);
}

bool AvPlayer::IsActive() {
    return state != nullptr && state->IsActive();
}

u64 AvPlayer::CurrentTime() {
    // Without a state the time reads as 0, not as an error.
    return state != nullptr ? state->CurrentTime() : 0;
}

} // namespace Libraries::AvPlayer
