/*
 * Runs the player's state machine between the game's calls and an AvPlayerSource. Game threads
 * call the public methods, while a controller thread drains event_queue and, when it is empty,
 * polls for buffering and for the end of the stream. Adding a source just queues work: the
 * controller looks up the streams, moves to Ready and announces it, whereupon the game, or the
 * auto-play path, enables streams and calls Start. source_lock guards the source pointer, and
 * state_lock keeps current_state and previous_state changing together. Events pass through a
 * static callback that forwards them to the game or, with auto-play, answers StateReady itself.
 */
#include "core/libraries/avplayer/avplayer_state.h"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

// Also sets the pace of the buffering and end-of-stream checks, which follow this sleep: at most
// about 200 a second.
constexpr auto kControllerIdle = std::chrono::milliseconds(5);

// The event that announces a state to the game, when it has one.
std::optional<AvPlayerEvents> AnnouncingEvent(AvState state) {
    switch (state) {
    case AvState::Ready:
        return AvPlayerEvents::StateReady;
    case AvState::Play:
        return AvPlayerEvents::StatePlay;
    case AvState::Stop:
        return AvPlayerEvents::StateStop;
    case AvState::Pause:
        return AvPlayerEvents::StatePause;
    case AvState::Buffering:
        return AvPlayerEvents::StateBuffering;
    default:
        return std::nullopt;
    }
}

// Reads at most four bytes, so a code that fills its field needs no terminator; "eng" followed by
// a zero gives length 3. The view points into the caller's bytes and must not outlive them.
std::string_view LanguageCode(const u8* code) {
    const char* text = reinterpret_cast<const char*>(code);
    return {text, strnlen(text, 4)};
}

} // namespace

std::string_view StateName(AvState state) {
    // Indexed by the numeric value of the state, so the order must follow the enum: Play is entry
    // 4, Error entry 14. A state added to the enum needs its name at the same place.
    static constexpr std::array<std::string_view, 15> names{
        "Unknown",   "Initial", "AddingSource", "Ready",  "Play",
        "Stop",      "EndOfFile", "Pause",      "C0x08",  "Jump",
        "TrickMode", "C0x0B",   "Buffering",    "Starting", "Error"};
    const auto index = static_cast<u32>(state);
    return index < names.size() ? names[index] : "Unknown";
}

std::string_view EventName(AvPlayerEvents event) {
    switch (event) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    return "Unknown";
}

// Keeps the game's own callback in game_events, then points init.events at this object, so that
// events raised through init come here first. A game without a callback could not react to
// StateReady, so auto-play is switched on for it. The object's address is stored, so it must stay
// where it is.
AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data)
    : init(init_data), game_events(init_data.events),
      auto_play(init_data.events.event_fn == nullptr || init_data.auto_play) {
    init.events.user = this;
    init.events.event_fn = auto_play ? &AutoPlayEventCallback : &DefaultEventCallback;
    if (init_data.language != nullptr) {
        // Copies no terminator; LanguageCode stops after four bytes as well.
        std::memcpy(default_language, init_data.language, strnlen(init_data.language, 4));
    }
    // Set before the thread starts, so the controller does not see an earlier state.
    ForceState(AvState::Initial);
    StartControllerThread();
}

AvPlayerState::~AvPlayerState() {
    {
        // The exclusive lock waits for calls still inside the source. The source goes first, so
        // its threads have ended before the event queue they push to is cleared; the controller,
        // still running, finds a null source and leaves it alone.
        std::unique_lock lock{source_lock};
        source.reset();
    }
    controller.RequestStop();
    controller.Join();
    event_queue.Clear();
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& data) {
    post_init = data;
}

// True means that the source was opened, not that it is playable: the stream lookup runs later on
// the controller and its outcome arrives as an event.
bool AvPlayerState::AddSource(std::string_view path) {
    if (path.empty()) {
        LOG_ERROR(Lib_AvPlayer, "File path is empty.");
        return false;
    }
    {
        std::unique_lock lock{source_lock};
        if (source != nullptr) {
            LOG_ERROR(Lib_AvPlayer, "Only one source is supported.");
            return false;
        }
        source = std::make_unique<AvPlayerSource>(*this);
        if (!source->Init(init, path)) {
            ForceState(AvState::Error);
            // The null check above decides whether a source exists, so dropping the failed one
            // lets the game try another.
            source.reset();
            return false;
        }
    }
    AddSourceEvent();
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock{source_lock};
    if (source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream count. No source.");
        // Differs from 0, a source without streams; StartAutoPlay gives up on both.
        return -1;
    }
    return static_cast<s32>(source->GetStreamCount());
}

bool AvPlayerState::GetStreamInfo(u32 index, AvPlayerStreamInfo& info) {
    std::shared_lock lock{source_lock};
    if (source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info. No source.", index);
        return false;
    }
    return source->GetStreamInfo(index, info);
}

bool AvPlayerState::EnableStream(u32 index) {
    std::shared_lock lock{source_lock};
    return source != nullptr && source->EnableStream(index);
}

bool AvPlayerState::Start() {
    // Anything but Ready or Stop must be stopped first, so a Start during Play sends StateStop and
    // then StatePlay. Stop takes source_lock itself, so this has to happen before the exclusive
    // lock below.
    const AvState state = current_state;
    if (state != AvState::Ready && state != AvState::Stop && !Stop()) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
        return false;
    }
    {
        std::unique_lock lock{source_lock};
        if (source == nullptr) {
            LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
            return false;
        }
        // Cleared before the threads run. If it were done later, a decoder failing at once could
        // find the flag still set from the last playback, and its StateStop would be lost.
        stop_sent = false;
        ForceState(AvState::Starting);
        if (!source->Start()) {
            LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
            ForceState(AvState::Error);
            return false;
        }
        // Checked, not forced: the source's threads are already running and may have reported the
        // end or an error, and Play may not replace either.
        SetState(AvState::Play);
    }
    // Sent once source_lock is free, as the game may call the player from its callback and would
    // block on a lock its own thread holds.
    EmitEvent(AvPlayerEvents::StatePlay);
    return true;
}

bool AvPlayerState::Stop() {
    bool stopped = false;
    {
        std::shared_lock lock{source_lock};
        // The source is stopped just when the state is not Stop yet, so a second call returns
        // false and sends nothing.
        if (source != nullptr && current_state != AvState::Stop && source->Stop()) {
            ForceState(AvState::Stop);
            // Keeps a Failure event still in the queue, or the end-of-stream check, from
            // announcing the stop again.
            stop_sent = true;
            stopped = true;
        }
    }
    if (stopped) {
        EmitEvent(AvPlayerEvents::StateStop);
    }
    return stopped;
}

bool AvPlayerState::Pause() {
    std::shared_lock lock{source_lock};
    // Read once, so that all the comparisons below judge the same state even if another thread
    // changes it.
    const AvState state = current_state;
    if (state == AvState::EndOfFile) {
        return true;
    }
    if (source == nullptr || state == AvState::Pause || state == AvState::Ready ||
        state == AvState::Initial || state == AvState::Unknown || state == AvState::AddingSource) {
        LOG_ERROR(Lib_AvPlayer, "Could not pause playback.");
        return false;
    }
    // The transition is checked first: a refused pause leaves the clock running.
    if (!SetState(AvState::Pause)) {
        return false;
    }
    source->Pause();
    EmitEvent(AvPlayerEvents::StatePause);
    return true;
}

bool AvPlayerState::Resume() {
    std::shared_lock lock{source_lock};
    if (source == nullptr || current_state != AvState::Pause) {
        LOG_ERROR(Lib_AvPlayer, "Could not resume playback.");
        return false;
    }
    source->Resume();
    // Restored directly: Buffering, for one, may not follow Pause by the rules.
    const AvState previous = previous_state;
    // ForceState overwrites previous_state with Pause, so the local copy is what still names the
    // resumed state for the event. A pause during Buffering resumes to Buffering and announces
    // that.
    ForceState(previous);
    OnPlaybackStateChanged(previous);
    return true;
}

bool AvPlayerState::SetLooping(bool flag) {
    std::shared_lock lock{source_lock};
    if (source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not set loop flag. No source.");
        return false;
    }
    source->SetLooping(flag);
    return true;
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& info) {
    std::shared_lock lock{source_lock};
    return source != nullptr && source->GetVideoData(info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& info) {
    std::shared_lock lock{source_lock};
    return source != nullptr && source->GetVideoData(info);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& info) {
    std::shared_lock lock{source_lock};
    return source != nullptr && source->GetAudioData(info);
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock{source_lock};
    // EndOfFile is not ruled out here: the demuxer may be done while frames still wait, so the
    // source decides.
    const AvState state = current_state;
    if (source == nullptr || state == AvState::Stop || state == AvState::Error) {
        return false;
    }
    return source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock{source_lock};
    if (source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not get current time. No source.");
        return 0;
    }
    return source->CurrentTime();
}

// Just queues the warning; the controller delivers it. Like OnError and OnEOF, this must not take
// source_lock: the source's threads call in here, and a thread holding that lock may be waiting
// for them to finish.
void AvPlayerState::OnWarning(u32 code) {
    event_queue.Push(AvPlayerEvent{AvEventKind::WarningRaised, code});
}

void AvPlayerState::OnError() {
    ForceState(AvState::Error);
    // The game hears of it as of the end of a stream: a warning, then the stop event.
    event_queue.Push(
        AvPlayerEvent{AvEventKind::Failure, static_cast<u32>(kAvPlayerErrorOperationFailed)});
}

void AvPlayerState::OnEOF() {
    // Only Start or destruction leads out of Error: a demuxer that reaches the end after a
    // decoder failed does not make the stream look finished.
    std::scoped_lock lock{state_lock};
    if (current_state == AvState::Error) {
        return;
    }
    // Written out because ForceState would lock state_lock a second time.
    previous_state = current_state.load();
    current_state = AvState::EndOfFile;
}

void AvPlayerState::AddSourceEvent() {
    ForceState(AvState::AddingSource);
    event_queue.Push(AvPlayerEvent{AvEventKind::SourceAdded, 0});
}

void AvPlayerState::OnPlaybackStateChanged(AvState state) {
    if (const std::optional<AvPlayerEvents> event = AnnouncingEvent(state)) {
        EmitEvent(*event);
    }
}

bool AvPlayerState::OnBufferingCheckEvent(u32 count) {
    std::shared_lock lock{source_lock};
    return source != nullptr && source->HasFrames(count);
}

// Skips the transition rules, yet still records the state it replaces, which Resume and the
// buffering check rely on.
void AvPlayerState::ForceState(AvState state) {
    std::scoped_lock lock{state_lock};
    previous_state = current_state.load();
    current_state = state;
}

// The check and the write share one lock, so no other change can slip in between. A refused
// transition leaves both states untouched.
bool AvPlayerState::SetState(AvState state) {
    std::scoped_lock lock{state_lock};
    if (!IsStateTransitionValid(state)) {
        LOG_ERROR(Lib_AvPlayer, "Invalid state transition: {} -> {}", StateName(current_state),
                  StateName(state));
        return false;
    }
    previous_state = current_state.load();
    current_state = state;
    return true;
}

bool AvPlayerState::IsStateTransitionValid(AvState state) const {
    return IsTransitionValid(current_state, state);
}

// Each case lists the states from which the target may not be entered. Pause to Buffering is
// refused, Buffering to Pause is allowed, and targets without a case, such as Ready or Stop, can
// be reached from anywhere.
bool AvPlayerState::IsTransitionValid(AvState from, AvState state) {
    const auto is = [from](std::initializer_list<AvState> states) {
        for (const AvState s : states) {
            if (from == s) {
                return true;
            }
        }
        return false;
    };
    using enum AvState;
    switch (state) {
    case Play:
        return !is({Stop, EndOfFile, Error});
    case Pause:
        return !is({Stop, EndOfFile, Starting, Error});
    case Jump:
        return !is({Stop, EndOfFile, TrickMode, Starting, Error});
    case TrickMode:
        return !is({Stop, EndOfFile, Jump, Starting, Error});
    case Buffering:
        return !is({Stop, EndOfFile, Pause, Starting, Error});
    default:
        return true;
    }
}

// Calls the callback on the current thread: the game's own for Start, the controller for queued
// events. The data pointer may refer to a local of the caller, so it is good just during the call.
void AvPlayerState::EmitEvent(AvPlayerEvents event, void* data) {
    // A player the game closed from its callback reports nothing more.
    if (closing) {
        return;
    }
    LOG_INFO(Lib_AvPlayer, "Sending event to the game: id = {}", EventName(event));
    if (init.events.event_fn != nullptr) {
        init.events.event_fn(init.events.user, static_cast<u32>(event), 0, data);
    }
}

// Meant for a close made from inside a callback on the controller thread, where destroying at once
// would have the thread join itself. The work is stored and the loop ends after the callback
// returns. False means that nothing was stored and the caller is on another thread.
bool AvPlayerState::DeferDestruction(std::function<void()> destroy) {
    if (!controller.IsCurrent()) {
        return false;
    }
    deferred_destruction = std::move(destroy);
    closing = true;
    return true;
}

void AvPlayerState::DefaultEventCallback(void* user, u32 event, s32, void* data) {
    const auto* self = static_cast<AvPlayerState*>(user);
    if (self->game_events.event_fn != nullptr) {
        self->game_events.event_fn(self->game_events.user, event, 0, data);
    }
}

// Swallows StateReady and starts playback instead, so the game does not hear of it; other events
// are passed on.
void AvPlayerState::AutoPlayEventCallback(void* user, u32 event, s32 source_id, void* data) {
    if (event != static_cast<u32>(AvPlayerEvents::StateReady)) {
        DefaultEventCallback(user, event, source_id, data);
        return;
    }
    static_cast<AvPlayerState*>(user)->StartAutoPlay();
}

// Runs on the controller thread in answer to StateReady. The methods used here lock source_lock
// themselves, so the event must be sent with that lock released.
void AvPlayerState::StartAutoPlay() {
    const s32 count = GetStreamCount();
    if (count <= 0) {
        Stop();
        return;
    }
    const std::string_view wanted = LanguageCode(default_language);
    std::array<std::optional<u32>, 3> chosen{};
    for (s32 i = 0; i < count; ++i) {
        AvPlayerStreamInfo info{};
        if (!GetStreamInfo(static_cast<u32>(i), info)) {
            Stop();
            return;
        }
        const auto kind = static_cast<u32>(info.kind);
        if (kind >= chosen.size()) {
            continue;
        }
        const u8* language = info.kind == AvPlayerStreamType::TimedText
                                 ? info.details.text.language
                                 : info.details.video.language;
        // The first stream of a kind is taken, and a later one replaces it just on a language
        // match: with "eng" wanted, "jpn" then "eng" picks the second, "eng" then "jpn" keeps the
        // first. Without the empty check, an unset language would match streams that have none.
        if (!chosen[kind] || (!wanted.empty() && wanted == LanguageCode(language))) {
            chosen[kind] = static_cast<u32>(i);
        }
    }
    for (const std::optional<u32>& index : chosen) {
        if (index) {
            EnableStream(*index);
        }
    }
    Start();
}

void AvPlayerState::StartControllerThread() {
    controller.Run([this](std::stop_token stop) { AvControllerThread(stop); });
}

void AvPlayerState::AvControllerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Tarnix:AvController");
    // Queued events go first; the polling below waits until the queue is empty.
    while (!stop.stop_requested() && !closing) {
        if (!event_queue.Empty()) {
            ProcessEvent();
            continue;
        }
        std::this_thread::sleep_for(kControllerIdle);
        UpdateBufferingState();
    }
    if (closing) {
        // Destroys the player and this state; nothing of either is used afterwards.
        const std::function<void()> destroy = std::move(deferred_destruction);
        // Called through a local, since the member it came from is destroyed along with this
        // object while the function is still running.
        destroy();
    }
}

void AvPlayerState::ProcessEvent() {
    if (current_state == AvState::Jump) {
        return;
    }
    std::scoped_lock lock{event_lock};
    const std::optional<AvPlayerEvent> event = event_queue.Pop();
    if (!event) {
        return;
    }
    switch (event->kind) {
    case AvEventKind::WarningRaised: {
        // A copy the game may write to, since the popped event is const; the pointer ends with
        // this case.
        u32 code = event->payload;
        EmitEvent(AvPlayerEvents::WarningId, &code);
        break;
    }
    case AvEventKind::RestorePreviousState:
        SetState(previous_state);
        break;
    case AvEventKind::SourceAdded: {
        bool found = false;
        {
            // Exclusive, to keep game calls out of the source during the lookup, and released
            // before the event below, whose handlers lock it again.
            std::unique_lock source_guard{source_lock};
            found = source != nullptr && source->FindStreams();
        }
        if (found) {
            SetState(AvState::Ready);
            EmitEvent(AvPlayerEvents::StateReady);
        } else {
            // Queued, not sent, so the state is already Error when the game receives the warning.
            OnWarning(static_cast<u32>(kAvPlayerErrorNotSupported));
            ForceState(AvState::Error);
        }
        break;
    }
    case AvEventKind::Failure: {
        u32 code = event->payload;
        EmitEvent(AvPlayerEvents::WarningId, &code);
        // A Stop or Start since the error has already told the game, or started anew.
        if (current_state == AvState::Error && !stop_sent.exchange(true)) {
            EmitEvent(AvPlayerEvents::StateStop);
        }
        break;
    }
    }
}

void AvPlayerState::UpdateBufferingState() {
    switch (current_state) {
    case AvState::EndOfFile:
        UpdateEndOfFileState();
        break;
    case AvState::Buffering:
        // Ten frames are asked for here but just 0 when entering Buffering below; the gap keeps
        // the state from flipping with each frame.
        if (OnBufferingCheckEvent(10)) {
            const AvState previous = previous_state;
            // Compared by number. Play leads back to Play, and so does Pause, which is the
            // previous state after a Resume into Buffering; restoring that one would halt playback
            // again.
            if (static_cast<u32>(previous) <= static_cast<u32>(AvState::TrickMode)) {
                SetState(AvState::Play);
                EmitEvent(AvPlayerEvents::StatePlay);
            } else {
                SetState(previous);
                OnPlaybackStateChanged(previous);
            }
        }
        break;
    case AvState::Play:
        // The state may have changed since the switch read it, say to Pause or EndOfFile. SetState
        // then refuses, and no event is sent.
        if (!OnBufferingCheckEvent(0) && SetState(AvState::Buffering)) {
            EmitEvent(AvPlayerEvents::StateBuffering);
        }
        break;
    default:
        break;
    }
}

// The state stays EndOfFile, so this runs on every idle pass. It waits until the source is no
// longer active, and the exchange comes last so that the flag is claimed just when the stop is
// really due; later passes find it set and return.
void AvPlayerState::UpdateEndOfFileState() {
    {
        std::shared_lock lock{source_lock};
        if (source == nullptr || source->IsActive() || stop_sent.exchange(true)) {
            return;
        }
    }
    EmitEvent(AvPlayerEvents::StateStop);
}

} // namespace Libraries::AvPlayer
