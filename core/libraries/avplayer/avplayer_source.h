#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_data_streamer.h"
#include "core/libraries/avplayer/avplayer_frame.h"
#include "core/libraries/avplayer/avplayer_records.h"

struct AVFormatContext;
struct AVFrame;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

AvPlayerSourceType GetSourceType(std::string_view path);

// The init data's frame-buffer count, kept within 2..16.
u32 ClampVideoBufferCount(s32 count);

// Each audio frame buffer holds this many bytes.
constexpr u32 kAudioBufferSize = 32768;

void ReleaseAVFrame(AVFrame* frame);
void ReleaseAVFormatContext(AVFormatContext* context);
void ReleaseSWRContext(SwrContext* context);
void ReleaseSWSContext(SwsContext* context);

using AVFramePtr = std::unique_ptr<AVFrame, decltype(&ReleaseAVFrame)>;

// The one movie a player plays.
class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& callback);
    ~AvPlayerSource();

    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    bool Init(const AvPlayerInitData& init, std::string_view path);
    bool FindStreams();
    AvPlayerStreamInfo CreateStreamInfo(u32 container_index) const;
    u64 DurationMillis() const;

    u32 GetStreamCount() const;
    bool GetStreamInfo(u32 index, AvPlayerStreamInfo& info) const;
    bool EnableStream(u32 index);

    // Empty on failure, also for a picture or sound frame that does not fit its guest buffers.
    AVFramePtr ConvertVideoFrame(const AVFrame& frame);
    AVFramePtr ConvertAudioFrame(const AVFrame& frame);
    Frame PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame);
    Frame PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame);

    // Pictures that need more bytes than this are refused; set when the video buffers are made.
    void SetVideoBufferSize(u64 bytes) {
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

    u64 StreamDurationMillis(u32 container_index) const;
    u64 TimestampMillis(const AVFrame& frame, std::optional<u32> stream) const;

    AvPlayerStateCallback& callback;
    std::vector<Stream> streams;
    u64 duration_ms = 0;
    AvPlayerMemAllocator memory{};
    u32 video_buffer_count = 2;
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
};

} // namespace Libraries::AvPlayer
