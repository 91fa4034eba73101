/*
 * Declares the source that plays one movie: it opens a path, describes and enables the streams
 * found there, and decodes them with a demuxer thread and two decoder threads. Packets, guest
 * buffers and finished frames travel through separate audio and video queues, each paired with its
 * own condition variable. GetVideoData and GetAudioData are the game's end of that path. Atomic
 * flags carry looping, pause and end of file between threads, and a separate mutex covers the
 * clock and the frames the game holds.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_data_streamer.h"
#include "core/libraries/avplayer/avplayer_frame.h"
#include "core/libraries/avplayer/avplayer_queue.h"
#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/kernel/thread.h"

// Forward declarations are enough here, because the smart pointers below release through function
// pointers and never need the complete FFmpeg types.
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

AvPlayerSourceType GetSourceType(std::string_view path);

// The init data's frame-buffer count, kept within 2..16.
u32 ClampVideoBufferCount(s32 count);

// Each audio frame buffer holds this many bytes.
constexpr u32 kAudioBufferSize = 32768;

// These serve as deleters. Their function pointer type is part of each smart pointer's type, so
// such a pointer cannot be default-constructed: even an empty one must be given its deleter, as
// the members below do.
void ReleaseAVPacket(AVPacket* packet);
void ReleaseAVFrame(AVFrame* frame);
void ReleaseAVFormatContext(AVFormatContext* context);
void ReleaseAVCodecContext(AVCodecContext* context);
void ReleaseSWRContext(SwrContext* context);
void ReleaseSWSContext(SwsContext* context);

using AVPacketPtr = std::unique_ptr<AVPacket, decltype(&ReleaseAVPacket)>;
using AVFramePtr = std::unique_ptr<AVFrame, decltype(&ReleaseAVFrame)>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, decltype(&ReleaseAVCodecContext)>;

// The playback clock reads the steady clock through this; tests put their own clock in.
using SteadyClockFn = std::chrono::steady_clock::time_point (*)();
std::chrono::steady_clock::time_point SteadyNow();
// Returns the clock used before; null restores the steady clock.
SteadyClockFn SetSteadyClock(SteadyClockFn clock);

// The one movie a player plays.
class AvPlayerSource {
public:
    // The callback is kept as a reference, so the object behind it must outlive this source.
    explicit AvPlayerSource(AvPlayerStateCallback& callback);
    ~AvPlayerSource();

    // Not copyable: the source owns threads and codec contexts, and a Lane refers directly to its
    // queues.
    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    bool Init(const AvPlayerInitData& init, std::string_view path);
    bool FindStreams();
    AvPlayerStreamInfo CreateStreamInfo(u32 container_index) const;
    u64 DurationMillis() const;

    u32 GetStreamCount() const;
    bool GetStreamInfo(u32 index, AvPlayerStreamInfo& info) const;
    bool EnableStream(u32 index);

    bool Start();
    bool Stop();
    // The flag is atomic, so it can be changed without a lock while the threads run.
    void SetLooping(bool flag) {
        looping = flag;
    }
    bool HasRunningThreads() const;

    // The type of the output record alone selects the overload.
    bool GetVideoData(AvPlayerFrameInfoEx& out);
    bool GetVideoData(AvPlayerFrameInfo& out);
    bool GetAudioData(AvPlayerFrameInfo& out);
    u64 CurrentTime();
    void Pause();
    void Resume();
    bool IsActive() const;
    bool HasFrames(u32 count) const;

    // Empty on failure, also for a picture or sound frame that does not fit its guest buffers.
    AVFramePtr ConvertVideoFrame(const AVFrame& frame);
    AVFramePtr ConvertAudioFrame(const AVFrame& frame);
    Frame PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame);
    Frame PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame);

    // Pictures that need more bytes than this are refused; set when the video buffers are made.
    void SetVideoBufferSize(u64 bytes) {
        // A plain field, not an atomic one: it must not be written while another thread may read
        // it.
        video_buffer_size = bytes;
    }
    bool FitsVideoBuffer(const AVFrame& frame) const;

    u32 VideoBufferCount() const {
        return video_buffer_count;
    }
    u64 Duration() const {
        return duration_ms;
    }
    const AvPlayerMemAllocator& Memory() const {
        return memory;
    }
    // Empty means that no stream is chosen, which index 0 could not express because it is a valid
    // stream.
    std::optional<u32> VideoStream() const {
        return video_stream;
    }
    std::optional<u32> AudioStream() const {
        return audio_stream;
    }

private:
    struct Stream {
        u64 index;
        AvPlayerStreamInfo info;
    };

    using Clock = std::chrono::steady_clock;

    // One decoder thread's queues and texts.
    struct Lane {
        bool video;
        const char* name;
        const char* title;
        // References into the source's own members and a borrowed codec pointer: a Lane owns
        // nothing and must not outlive the source.
        AvPlayerQueue<AVPacketPtr>& packets;
        EventCV& packets_cv;
        AvPlayerQueue<GuestBuffer>& buffers;
        EventCV& buffers_cv;
        AvPlayerQueue<Frame>& frames;
        EventCV& frames_cv;
        AVCodecContext* codec;
    };

    u64 StreamDurationMillis(u32 container_index) const;
    u64 TimestampMillis(const AVFrame& frame, std::optional<u32> stream) const;

    bool SeekToStart(u32 container_index);
    bool PrepareDecoder(u32 container_index, AVCodecContextPtr& codec);
    bool ReceiveFrames(std::stop_token stop, const Lane& lane);
    bool StartLocked();
    void StopThreads();
    void ReleasePlayback();
    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    void DecoderThread(std::stop_token stop, const Lane& lane);
    std::optional<Frame> MakeFrame(const Lane& lane, GuestBuffer buffer, const AVFrame& frame);
    u64 CurrentTimeLocked() const;

    AvPlayerStateCallback& callback;
    std::vector<Stream> streams;
    u64 duration_ms = 0;
    AvPlayerMemAllocator memory{};
    // Starts at the lower bound that ClampVideoBufferCount allows.
    u32 video_buffer_count = 2;
    // Declared before the format context, so it is destroyed after it.
    std::unique_ptr<IDataStreamer> streamer;
    std::unique_ptr<AVFormatContext, decltype(&ReleaseAVFormatContext)> format{
        nullptr, &ReleaseAVFormatContext};
    std::optional<u32> video_stream;
    std::optional<u32> audio_stream;

    u64 video_buffer_size = 0;
    std::unique_ptr<SwsContext, decltype(&ReleaseSWSContext)> scaler{nullptr,
                                                                     &ReleaseSWSContext};
    std::unique_ptr<SwrContext, decltype(&ReleaseSWRContext)> resampler{nullptr,
                                                                       &ReleaseSWRContext};

    std::atomic<bool> looping{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> eof{false};
    // Decoder threads started and not yet ended.
    std::atomic<int> decoders_running{0};
    AvPlayerQueue<GuestBuffer> audio_buffers;
    AvPlayerQueue<GuestBuffer> video_buffers;
    AvPlayerQueue<AVPacketPtr> audio_packets;
    AvPlayerQueue<AVPacketPtr> video_packets;
    AvPlayerQueue<Frame> audio_frames;
    AvPlayerQueue<Frame> video_frames;
    EventCV audio_packets_cv;
    EventCV audio_frames_cv;
    EventCV audio_buffers_cv;
    EventCV video_packets_cv;
    EventCV video_frames_cv;
    EventCV video_buffers_cv;
    // Not mutable, unlike clock_mutex, so const methods cannot lock it.
    std::mutex state_mutex;
    AVCodecContextPtr video_codec{nullptr, &ReleaseAVCodecContext};
    AVCodecContextPtr audio_codec{nullptr, &ReleaseAVCodecContext};

    // The hand-outs, the clock and the frames the game holds; game threads use them.
    mutable std::mutex clock_mutex;
    std::optional<Frame> current_video;
    std::optional<Frame> current_audio;
    std::optional<Clock::time_point> start_time;
    Clock::time_point pause_time{};
    s64 paused_ns = 0;
    std::optional<u64> last_audio_ms;
    std::optional<Clock::time_point> last_audio_time;

    // Last, so that they stop before anything they use goes away.
    Libraries::Kernel::Thread demuxer_thread;
    // Members are destroyed in reverse order: the audio decoder thread goes first, then the video
    // decoder, then the demuxer, while the queues, condition variables and codecs above still
    // exist.
    Libraries::Kernel::Thread video_decoder_thread;
    Libraries::Kernel::Thread audio_decoder_thread;
};

} // namespace Libraries::AvPlayer
