/*
 * Declares the movie player's state object, together with the state, event and queue-record types
 * it uses. The object implements AvPlayerStateCallback, so code holding only that interface can
 * ask for the sync mode and report warnings, errors and the end of the file. The current and
 * previous states are atomics readable without a lock; the locks, the event queue and the
 * controller thread are private members beside them.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string_view>

#include "core/libraries/avplayer/avplayer_queue.h"
#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/kernel/thread.h"

namespace Libraries::AvPlayer {

class AvPlayerSource;

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

enum class AvPlayerEvents : u32 {
    StateStop = 1,
    StateReady = 2,
    StatePlay = 3,
    StatePause = 4,
    StateBuffering = 5,
    TimedTextDelivery = 16,
    WarningId = 32,
    Encryption = 48,
    DrmError = 64,
};

// Kinds of the records held in event_queue, numbered apart from AvPlayerEvents: a warning is 22
// here and 32 there.
enum class AvEventKind : u32 {
    WarningRaised = 22,
    RestorePreviousState = 30,
    SourceAdded = 40,
    Failure = 255,
};

struct AvPlayerEvent {
    AvEventKind kind;
    u32 payload;
};

std::string_view StateName(AvState state);
std::string_view EventName(AvPlayerEvents event);

// The player's state machine: owns the source and reports to the game's event callback.
class AvPlayerState : public AvPlayerStateCallback {
public:
    // Throws std::system_error when the controller thread cannot be started.
    explicit AvPlayerState(const AvPlayerInitData& init);
    ~AvPlayerState() override;

    // Declaring the copy operations deleted also leaves the class without a move, so a player
    // keeps one address for its whole life.
    AvPlayerState(const AvPlayerState&) = delete;
    AvPlayerState& operator=(const AvPlayerState&) = delete;

    void PostInit(const AvPlayerPostInitData& data);
    bool AddSource(std::string_view path);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    bool SetLooping(bool flag);
    void SetAvSyncMode(AvPlayerAvSyncMode mode) {
        sync_mode = mode;
    }
    bool GetVideoData(AvPlayerFrameInfo& info);
    bool GetVideoData(AvPlayerFrameInfoEx& info);
    bool GetAudioData(AvPlayerFrameInfo& info);
    bool IsActive();
    u64 CurrentTime();

    AvPlayerAvSyncMode GetSyncMode() override {
        return sync_mode;
    }
    void OnWarning(u32 code) override;
    void OnError() override;
    void OnEOF() override;

    void WarningEvent(u32 code) {
        OnWarning(code);
    }
    void AddSourceEvent();
    void OnPlaybackStateChanged(AvState state);
    bool OnBufferingCheckEvent(u32 count);
    bool SetState(AvState state);
    bool IsStateTransitionValid(AvState state) const;
    // Static and given both ends, so a transition can be judged without a player object.
    static bool IsTransitionValid(AvState from, AvState to);
    void EmitEvent(AvPlayerEvents event, void* data = nullptr);

    // One atomic load. CurrentState and PreviousState are separate loads, so a pair read this way
    // can straddle a transition.
    AvState CurrentState() const {
        return current_state;
    }
    AvState PreviousState() const {
        return previous_state;
    }

    // Called from an event callback on the controller thread, the player cannot be destroyed
    // there: the controller runs `destroy` once the callback has returned. False elsewhere.
    bool DeferDestruction(std::function<void()> destroy);

    // Static, so these fit a plain function pointer and have no player object of their own; any
    // context has to come through user.
    static void DefaultEventCallback(void* user, u32 event, s32 source_id, void* data);
    static void AutoPlayEventCallback(void* user, u32 event, s32 source_id, void* data);

private:
    void ForceState(AvState state);
    void StartControllerThread();
    void AvControllerThread(std::stop_token stop);
    void ProcessEvent();
    void UpdateBufferingState();
    void UpdateEndOfFileState();
    void StartAutoPlay();

    // AvPlayerSource is only forward-declared here, so the destructor must be defined where that
    // type is complete.
    std::unique_ptr<AvPlayerSource> source;
    AvPlayerInitData init{};
    AvPlayerPostInitData post_init{};
    AvPlayerEventReplacement game_events{};
    bool auto_play = false;
    u8 default_language[4]{};
    std::atomic<AvPlayerAvSyncMode> sync_mode{AvPlayerAvSyncMode::Default};
    std::atomic<AvState> current_state{AvState::Unknown};
    std::atomic<AvState> previous_state{AvState::Unknown};
    std::atomic<bool> stop_sent{false};
    std::shared_mutex source_lock;
    std::mutex state_lock;
    std::mutex event_lock;
    AvPlayerQueue<AvPlayerEvent> event_queue;
    std::atomic<bool> closing{false};
    std::function<void()> deferred_destruction;
    // Declared last and therefore destroyed first, before the queue, the locks and the source.
    Libraries::Kernel::Thread controller;
};

} // namespace Libraries::AvPlayer
