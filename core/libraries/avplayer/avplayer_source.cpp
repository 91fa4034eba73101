/*
 * Plays a movie by reading it with libavformat, decoding it on background threads and handing
 * finished frames to the game. Init opens the source, FindStreams lists usable streams,
 * EnableStream selects them, and Start allocates buffers and launches the threads. Packets pass
 * from the demuxer through bounded queues to the decoders, which fill guest buffers and queue them
 * as frames; GetVideoData and GetAudioData take those and recycle the buffer handed out before.
 * Sound frames drive the clock when an audio stream is enabled. Where both mutexes are needed,
 * state_mutex is taken before clock_mutex.
 */
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/regular_file.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_trace.h"
#include "core/libraries/videodec/video_utils.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"

namespace Libraries::AvPlayer {

namespace {

// The target time base for conversions to milliseconds: a duration of 900000 in a 1/90000 base
// becomes 10000.
constexpr AVRational kMillis{1, 1000};

std::string ErrorText(int error) {
    std::array<char, 64> text{};
    av_strerror(error, text.data(), text.size());
    return text.data();
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, and a plain char above
               // 127 may be negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

u32 Align16(int value) {
    // Rounds up to a multiple of 16: 1080 becomes 1088, while 1920 stays 1920.
    return (static_cast<u32>(value) + 15) & ~15u;
}

// Unset and negative decoding timestamps become 0 in converted frames.
void CopyTimestamps(AVFrame& out, const AVFrame& in) {
    out.best_effort_timestamp = in.best_effort_timestamp;
    out.pts = in.pts;
    // AV_NOPTS_VALUE is the lowest s64, so a single maximum covers both cases. TimestampMillis
    // tries this field last and so gives 0 ms for a converted frame that has no timestamp at all.
    out.pkt_dts = std::max<s64>(in.pkt_dts, 0);
}

AVFramePtr AllocateFrame() {
    return AVFramePtr{av_frame_alloc(), &ReleaseAVFrame};
}

// The converters' failure value; MakeFrame tests for it and answers with an empty optional.
AVFramePtr EmptyFrame() {
    return AVFramePtr{nullptr, &ReleaseAVFrame};
}

// The demuxer reads ahead while fewer packets than these are queued.
constexpr size_t kVideoPacketLimit = 31;
constexpr size_t kAudioPacketLimit = 9;
// The pause between two looks at the queue sizes. The demuxer polls because taking a packet out of
// a queue notifies nobody.
constexpr auto kDemuxerIdle = std::chrono::milliseconds(5);
// Refusals of a stream's first packets, with none taken, that end its decoder in the error.
constexpr u32 kRefusedBeforeAnyPacket = 16;
// These are allocated when playback starts with an audio stream and none are added later, so the
// number caps how many sound frames can be waiting or held at once.
constexpr u32 kAudioBufferCount = 64;
constexpr u32 kVideoBufferAlignment = 256;
constexpr u32 kAudioBufferAlignment = 16;

// A replacement for the steady clock, or null to use the real one. It is atomic so that it can be
// exchanged while another thread reads the time.
std::atomic<SteadyClockFn> g_clock{nullptr};

// The frame the game held gives its buffer back to the decoder; the oldest waiting frame
// takes its place.
bool HandOut(std::optional<Frame>& held, AvPlayerQueue<Frame>& frames,
             AvPlayerQueue<GuestBuffer>& buffers, EventCV& buffers_cv) {
    // The held frame owns the memory its data pointer refers to, so what the game received stays
    // valid until the next hand-out of the same kind. The buffer is pushed before the notification
    // because the decoder that wakes looks for it in the queue.
    if (held) {
        buffers.Push(std::move(held->buffer));
        held.reset();
        buffers_cv.Notify();
    }
    // With nothing waiting, held ends up empty and the result is false. Callers test the queue
    // beforehand, so that asking too early does not take away the frame the game is still using.
    held = frames.Pop();
    return held.has_value();
}

} // namespace

std::chrono::steady_clock::time_point SteadyNow() {
    // Loaded once, so that the null test and the call use the same pointer.
    const SteadyClockFn clock = g_clock.load();
    return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

SteadyClockFn SetSteadyClock(SteadyClockFn clock) {
    // Returns the clock that was set until now, which lets a caller restore it afterwards.
    return g_clock.exchange(clock);
}

AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    // Only a path with a scheme loses its query or fragment, so that a last part such as
    // a.m3u8?x=1 is judged as a.m3u8. In a plain file path both marks are ordinary characters.
    if (path.find("://") != std::string_view::npos) {
        const auto cut = path.find_first_of("?#");
        if (cut == 0) {
            return AvPlayerSourceType::Unknown;
        }
        // Without either mark, cut is npos and substr keeps the whole path.
        path = path.substr(0, cut);
    }
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    // The extension runs from the last dot to the next slash, or to the end when there is none:
    // a/movie.mp4/part yields .mp4.
    const auto end = path.find('/', dot);
    const std::string_view extension = path.substr(dot, end == std::string_view::npos ? end : end - dot);
    for (const std::string_view mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (EqualsIgnoringCase(extension, mp4)) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    if (EqualsIgnoringCase(extension, ".m3u8")) {
        return AvPlayerSourceType::Hls;
    }
    return AvPlayerSourceType::Unknown;
}

u32 ClampVideoBufferCount(s32 count) {
    // Counts below 3, zero and negative ones included, give 2, and counts above 16 give 16; 3 to
    // 16 pass unchanged. With two buffers the decoder can fill one while the game holds the other.
    if (count < 3) {
        return 2;
    }
    return static_cast<u32>(std::min(count, 16));
}

// FFmpeg's free functions also clear the pointer they are given, which here is only the
// parameter's own copy. Smart pointers use these wrappers as deleters, so nobody else may free the
// same object.
void ReleaseAVPacket(AVPacket* packet) {
    av_packet_free(&packet);
}

void ReleaseAVCodecContext(AVCodecContext* context) {
    avcodec_free_context(&context);
}

void ReleaseAVFrame(AVFrame* frame) {
    av_frame_free(&frame);
}

// Closes the input and frees the context. With AVFMT_FLAG_CUSTOM_IO set, libavformat leaves the
// I/O context alone, so that one remains with the streamer.
void ReleaseAVFormatContext(AVFormatContext* context) {
    if (context != nullptr) {
        avformat_close_input(&context);
    }
}

void ReleaseSWRContext(SwrContext* context) {
    swr_free(&context);
}

void ReleaseSWSContext(SwsContext* context) {
    sws_freeContext(context);
}

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& callback) : callback(callback) {}

AvPlayerSource::~AvPlayerSource() {
    // Tested first so that destroying a player that is not running does not log Stop's warning.
    // Stop takes state_mutex itself, so it must not be held here.
    if (HasRunningThreads()) {
        Stop();
    }
    scaler.reset();
    resampler.reset();
    audio_codec.reset();
    video_codec.reset();
    // Closed in the destructor's body, while the streamer member whose I/O context it may read
    // through still exists.
    format.reset();
    // Threads that Stop did not see (none were joinable then) end before the queues go.
    StopThreads();
    ReleasePlayback();
}

bool AvPlayerSource::Init(const AvPlayerInitData& init, std::string_view path) {
    // Copied into a member because StartLocked allocates the frame buffers through a pointer to
    // it; Init therefore has to come before Start.
    memory = init.memory;
    video_buffer_count = ClampVideoBufferCount(init.video_buffer_count);

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    int result = 0;
    // A game that supplies an open callback has its movie read through its own file functions.
    // Otherwise the guest path is translated to a host path and libavformat opens the file
    // directly.
    if (init.files.open_fn != nullptr) {
        LOG_INFO(Lib_AvPlayer, "Opening {} through the game-provided file replacement", path);
        streamer = std::make_unique<AvPlayerFileStreamer>(init.files);
        if (!streamer->Init(path)) {
            // Nothing has been opened at this point, so freeing the bare context is enough.
            avformat_free_context(context);
            return false;
        }
        // Both settings must be in place before the open: pb makes libavformat read through the
        // streamer instead of opening a name, and the flag tells it that the I/O context is not
        // its own to close.
        context->pb = streamer->GetContext();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        result = avformat_open_input(&context, nullptr, nullptr, nullptr);
    } else {
        // A string_view need not end in a zero byte, so the C-style translate call gets a
        // terminated copy.
        const std::string guest_path{path};
        std::array<char, 1024> host_path{};
        const auto translate = VelmoraRuntime::Get().file_translate;
        if (translate == nullptr ||
            translate(guest_path.c_str(), host_path.data(), host_path.size()) != 0) {
            LOG_ERROR(Lib_AvPlayer, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            return false;
        }
        // libavformat opens a FIFO by waiting for a writer and reads a device for ever.
        Common::FS::OpenResult opened;
        std::FILE* probe = Common::FS::OpenRegularFile(host_path.data(), &opened);
        if (probe == nullptr) {
            // A missing file is an ordinary failure and is not logged here; only something that
            // exists but was refused gets the message.
            if (opened != Common::FS::OpenResult::Missing) {
                LOG_ERROR(Lib_AvPlayer, "{} is not a regular file", host_path.data());
            }
            avformat_free_context(context);
            return false;
        }
        // The handle served only for the check; libavformat opens the path again by itself.
        std::fclose(probe);
        LOG_INFO(Lib_AvPlayer, "Opening {} from host path {}", path, host_path.data());
        result = avformat_open_input(&context, host_path.data(), nullptr, nullptr);
    }
    // avformat_open_input frees the context it was given when it fails, so freeing it here would
    // release it twice. For the same reason format takes ownership only after success.
    if (result < 0) {
        return false;
    }
    format.reset(context);
    return true;
}

bool AvPlayerSource::FindStreams() {
    if (format == nullptr) {
        return false;
    }
    // Opening reads only the header; this call reads some packets to fill in codec parameters that
    // the header may lack.
    if (avformat_find_stream_info(format.get(), nullptr) >= 0) {
        streams.reserve(format->nb_streams);
        for (u32 i = 0; i < format->nb_streams; ++i) {
            const AVCodecID codec = format->streams[i]->codecpar->codec_id;
            if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC ||
                codec == AV_CODEC_ID_AAC) {
                // The list holds only streams with a supported codec, each with its container
                // index. If the container has H.264 at 0, an unsupported codec at 1 and AAC at 2,
                // the list has two entries, and public index 1 means container stream 2.
                streams.push_back({i, CreateStreamInfo(i)});
            }
        }
    }
    duration_ms = DurationMillis();
    return !streams.empty();
}

// Prefers the stream's own duration and falls back to the container's; 0 means that neither is
// known. The format must be open and the index must be a valid container index.
u64 AvPlayerSource::StreamDurationMillis(u32 container_index) const {
    const AVStream* stream = format->streams[container_index];
    const AVRational base = stream->time_base;
    if (stream->duration > 0 && base.num > 0 && base.den > 0) {
        const s64 millis = av_rescale_q(stream->duration, base, kMillis);
        // A very short duration can round to 0, such as 40 ticks of 1/90000, and then the
        // container's duration is tried.
        if (millis > 0) {
            return static_cast<u64>(millis);
        }
    }
    if (format->duration > 0) {
        // The container's duration is in AV_TIME_BASE units, which are microseconds: 10000000
        // becomes 10000 ms.
        const s64 millis = av_rescale_q(format->duration, AV_TIME_BASE_Q, kMillis);
        if (millis > 0) {
            return static_cast<u64>(millis);
        }
    }
    return 0;
}

AvPlayerStreamInfo AvPlayerSource::CreateStreamInfo(u32 container_index) const {
    AvPlayerStreamInfo info{};
    const AVStream* stream = format->streams[container_index];
    const AVCodecParameters* parameters = stream->codecpar;
    // Points at the language field of the kind chosen below and stays null for an unknown kind,
    // which has nowhere to store the tag.
    u8* language = nullptr;
    switch (parameters->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        info.kind = AvPlayerStreamType::Video;
        language = info.details.video.language;
        break;
    case AVMEDIA_TYPE_AUDIO:
        info.kind = AvPlayerStreamType::Audio;
        language = info.details.audio.language;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        info.kind = AvPlayerStreamType::TimedText;
        language = info.details.text.language;
        break;
    default:
        info.kind = AvPlayerStreamType::Unknown;
        break;
    }
    info.duration_ms = StreamDurationMillis(container_index);

    if (const AVDictionaryEntry* entry = av_dict_get(stream->metadata, "language", nullptr, 0)) {
        LOG_INFO(Lib_AvPlayer, "Stream {} language = {}", container_index, entry->value);
        if (language != nullptr) {
            // Copies at most three bytes and no terminator; a shorter tag leaves the rest at the
            // zeros that info was initialised with.
            std::memcpy(language, entry->value, std::min<size_t>(std::strlen(entry->value), 3));
        }
    } else {
        LOG_WARNING(Lib_AvPlayer, "Stream {} language is unknown", container_index);
    }

    switch (info.kind) {
    case AvPlayerStreamType::Video:
        LOG_INFO(Lib_AvPlayer, "Stream {} is a video stream.", container_index);
        // The size is rounded up to 16 but the aspect uses the real size: a 1920x1080 stream
        // reports 1920x1088 with an aspect of about 1.778. A height of 0 gives an aspect of 0
        // instead of a division by zero.
        info.details.video.width = Align16(parameters->width);
        info.details.video.height = Align16(parameters->height);
        info.details.video.aspect =
            parameters->height != 0
                ? static_cast<f32>(parameters->width) / static_cast<f32>(parameters->height)
                : 0.0f;
        break;
    case AvPlayerStreamType::Audio:
        LOG_INFO(Lib_AvPlayer, "Stream {} is an audio stream.", container_index);
        info.details.audio.channel_count = static_cast<u16>(parameters->ch_layout.nb_channels);
        info.details.audio.sample_rate = static_cast<u32>(parameters->sample_rate);
        info.details.audio.size = 0;
        break;
    case AvPlayerStreamType::TimedText:
        info.details.text.text_size = 12;
        info.details.text.font_size = 12;
        break;
    case AvPlayerStreamType::Unknown:
        break;
    }
    return info;
}

u64 AvPlayerSource::DurationMillis() const {
    if (format == nullptr) {
        return 0;
    }
    u64 longest = 0;
    // Runs over the container's streams, including those FindStreams left out, so the longest of
    // them sets the duration.
    for (u32 i = 0; i < format->nb_streams; ++i) {
        longest = std::max(longest, StreamDurationMillis(i));
    }
    return longest;
}

u32 AvPlayerSource::GetStreamCount() const {
    LOG_INFO(Lib_AvPlayer, "Stream Count: {}", streams.size());
    return static_cast<u32>(streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 index, AvPlayerStreamInfo& info) const {
    // index counts the streams kept by FindStreams, not those of the container. On failure info is
    // left as it was.
    if (index >= streams.size()) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info.", index);
        return false;
    }
    info = streams[index].info;
    return true;
}

bool AvPlayerSource::EnableStream(u32 index) {
    if (format == nullptr || index >= streams.size()) {
        return false;
    }
    // Translates the public index into the container index, which the demuxer compares with each
    // packet's stream index. Enabling a second stream of the same kind replaces the first.
    const u32 container_index = static_cast<u32>(streams[index].index);
    const AVMediaType type = format->streams[container_index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        video_stream = container_index;
        LOG_INFO(Lib_AvPlayer, "Video stream {} enabled", container_index);
        break;
    case AVMEDIA_TYPE_AUDIO:
        audio_stream = container_index;
        LOG_INFO(Lib_AvPlayer, "Audio stream {} enabled", container_index);
        break;
    default: {
        const char* name = av_get_media_type_string(type);
        LOG_WARNING(Lib_AvPlayer, "Unknown stream type {} for stream {}",
                    name != nullptr ? name : "unknown", container_index);
        break;
    }
    }
    return true;
}

bool AvPlayerSource::FitsVideoBuffer(const AVFrame& frame) const {
    // Negative sizes are refused first, because the casts would turn them into huge unsigned ones.
    // The limit is the buffer size that StartLocked computed from the codec's dimensions, so a
    // picture that grows during the stream is caught here.
    return frame.width >= 0 && frame.height >= 0 &&
           Videodec::NV12Size(static_cast<u32>(frame.width), static_cast<u32>(frame.height)) <=
               video_buffer_size;
}

AVFramePtr AvPlayerSource::ConvertVideoFrame(const AVFrame& frame) {
    // Checked before any conversion work, since the result keeps the picture's size and would
    // later be copied into a guest buffer of fixed size.
    if (!FitsVideoBuffer(frame)) {
        const std::string detail = fmt::format("{}x{} picture does not fit the {}-byte frame buffers",
                                               frame.width, frame.height, video_buffer_size);
        LOG_ERROR(Lib_AvPlayer, "Could not convert to NV12: {}", detail);
        RecordAnomaly(Vulkan::RenderTrace::Anomaly::AvplayerSwsFail, detail);
        return EmptyFrame();
    }
    AVFramePtr out = AllocateFrame();
    if (out == nullptr) {
        return out;
    }
    CopyTimestamps(*out, frame);
    out->width = frame.width;
    out->height = frame.height;
    out->sample_aspect_ratio = frame.sample_aspect_ratio;
    out->crop_top = frame.crop_top;
    out->crop_bottom = frame.crop_bottom;
    out->crop_left = frame.crop_left;
    out->crop_right = frame.crop_right;
    // av_frame_get_buffer works out its planes from the format, width and height, so all three are
    // set before it is called.
    out->format = AV_PIX_FMT_NV12;
    int result = av_frame_get_buffer(out.get(), 0);
    if (result >= 0) {
        // A picture whose size or format differs from the last one gets a new scaler.
        scaler.reset(sws_getCachedContext(scaler.release(), frame.width, frame.height,
                                          static_cast<AVPixelFormat>(frame.format), out->width,
                                          out->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR,
                                          nullptr, nullptr, nullptr));
        // sws_scale answers with the number of rows written or a negative error, so the single
        // test below covers allocation, scaler and conversion.
        result = scaler == nullptr
                     ? AVERROR(EINVAL)
                     : sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height,
                                 out->data, out->linesize);
    }
    if (result < 0) {
        const std::string text = ErrorText(result);
        LOG_ERROR(Lib_AvPlayer, "Could not convert to NV12: {}", text);
        RecordAnomaly(Vulkan::RenderTrace::Anomaly::AvplayerSwsFail, text);
        return EmptyFrame();
    }
    return out;
}

AVFramePtr AvPlayerSource::ConvertAudioFrame(const AVFrame& frame) {
    AVFramePtr out = AllocateFrame();
    if (out == nullptr) {
        return out;
    }
    CopyTimestamps(*out, frame);
    int result = av_channel_layout_copy(&out->ch_layout, &frame.ch_layout);
    out->sample_rate = frame.sample_rate;
    out->format = AV_SAMPLE_FMT_S16;
    // The resampler is made at the first frame that needs conversion and then kept for later ones.
    // Layout and sample rate are the same on both sides, so only the sample format changes to
    // interleaved 16-bit.
    if (result >= 0 && resampler == nullptr) {
        SwrContext* context = nullptr;
        // This FFmpeg takes the layouts as non-const but only reads them.
        auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        result = swr_alloc_set_opts2(&context, layout, AV_SAMPLE_FMT_S16, frame.sample_rate, layout,
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                     0, nullptr);
        resampler.reset(context);
        if (result >= 0) {
            result = swr_init(resampler.get());
        }
        // A resampler that failed to initialise is dropped, so that the null test above does not
        // take it for a usable one next time.
        if (result < 0) {
            resampler.reset();
        }
    }
    if (result >= 0) {
        result = swr_convert_frame(resampler.get(), out.get(), &frame);
    }
    if (result < 0) {
        LOG_ERROR(Lib_AvPlayer, "{}", ErrorText(result));
        return EmptyFrame();
    }
    // Two bytes per sample and channel: 2 channels with 1024 samples make 4096 bytes. The first
    // factor is widened to 64 bits so that the product cannot wrap before it is compared.
    const u64 bytes = u64{static_cast<u32>(out->ch_layout.nb_channels)} *
                      static_cast<u32>(out->nb_samples) * 2;
    // Refusing an oversized frame here makes it a playback error; PrepareAudioFrame would meet it
    // with an assertion.
    if (bytes > kAudioBufferSize) {
        LOG_ERROR(Lib_AvPlayer, "Sound frame of {} bytes does not fit the {}-byte audio buffers",
                  bytes, kAudioBufferSize);
        return EmptyFrame();
    }
    return out;
}

u64 AvPlayerSource::TimestampMillis(const AVFrame& frame, std::optional<u32> stream) const {
    // Takes the first timestamp that is set, in the order best effort, presentation, decoding. If
    // all are unset the value is still AV_NOPTS_VALUE, which is negative and gives 0 below.
    s64 timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pts;
    }
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pkt_dts;
    }
    if (timestamp < 0 || !stream || format == nullptr || *stream >= format->nb_streams) {
        return 0;
    }
    // Timestamps count in the stream's own time base: 180000 in a 1/90000 base is 2000 ms.
    const AVRational base = format->streams[*stream]->time_base;
    if (base.den <= 0) {
        return 0;
    }
    return static_cast<u64>(std::max<s64>(av_rescale_q(timestamp, base, kMillis), 0));
}

Frame AvPlayerSource::PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame) {
    // MakeFrame must pass NV12 that fits the buffer, either straight from the decoder or from
    // ConvertVideoFrame.
    ASSERT_MSG(frame.format == AV_PIX_FMT_NV12, "Video frame is not NV12: {}", frame.format);
    u8* const data = buffer.GetBuffer();
    Videodec::CopyNV12Data(data, buffer.GetSize(), frame);

    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    const u32 pitch = Videodec::NV12Pitch(width);
    // Comes after the copy, so that the range already holds the new picture when it is
    // invalidated.
    Core::MemoryManager::Instance()->InvalidateMemory(reinterpret_cast<u64>(data),
                                                      Videodec::NV12Size(width, height));

    AvPlayerFrameInfoEx info{};
    info.data = data;
    info.timestamp_ms = TimestampMillis(frame, video_stream);
    AvPlayerVideoEx& video = info.details.video;
    video.width = Align16(frame.width);
    video.height = Align16(frame.height);
    const AVRational aspect = frame.sample_aspect_ratio;
    // This is the shape of a single pixel, not of the picture. An unset ratio gives 0, whether its
    // numerator or its denominator is 0.
    video.aspect = aspect.den != 0 ? static_cast<f32>(static_cast<f64>(aspect.num) / aspect.den)
                                   : 0.0f;
    video.crop_left = static_cast<u32>(frame.crop_left);
    // The padding between picture and pitch counts as cropped, in addition to the stream's own
    // crop. With a pitch of 1920, a width of 1900 and a crop of 4, the result is 24. The bottom
    // crop treats padding rows the same way.
    video.crop_right = pitch - width + static_cast<u32>(frame.crop_right);
    video.crop_top = static_cast<u32>(frame.crop_top);
    video.crop_bottom = Videodec::NV12Rows(height) - height + static_cast<u32>(frame.crop_bottom);
    video.pitch = pitch;
    video.luma_bits = 8;
    video.chroma_bits = 8;
    // info.data was read before the move; the buffer now belongs to the frame, which keeps that
    // address valid for as long as it lives.
    return Frame{std::move(buffer), info};
}

Frame AvPlayerSource::PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame) {
    ASSERT_MSG(frame.format == AV_SAMPLE_FMT_S16, "Audio frame is not S16: {}", frame.format);
    const u32 channels = static_cast<u32>(frame.ch_layout.nb_channels);
    const u64 bytes = u64{channels} * static_cast<u32>(frame.nb_samples) * 2;
    // The copy below has no bound of its own, so the size must have been checked by MakeFrame or
    // ConvertAudioFrame.
    ASSERT_MSG(bytes <= buffer.GetSize(), "Sound frame of {} bytes exceeds its {}-byte buffer",
               bytes, buffer.GetSize());
    u8* const data = buffer.GetBuffer();
    // Interleaved samples lie in the first plane alone, so one copy takes all channels.
    std::memcpy(data, frame.data[0], bytes);

    AvPlayerFrameInfoEx info{};
    info.data = data;
    info.timestamp_ms = TimestampMillis(frame, audio_stream);
    info.details.audio.channel_count = static_cast<u16>(channels);
    info.details.audio.sample_rate = static_cast<u32>(frame.sample_rate);
    info.details.audio.size = static_cast<u32>(bytes);
    return Frame{std::move(buffer), info};
}

// Back to the stream's first picture, also when its time is below 0 (a cut or an edit list): the
// key picture at or before the stream's start; a format that cannot seek there seeks forward
// from 0.
bool AvPlayerSource::SeekToStart(u32 container_index) {
    const AVStream* stream = format->streams[container_index];
    const int index = static_cast<int>(container_index);
    const s64 first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // The upper limit equals the target, so the seek may land before the first timestamp but not
    // after it.
    if (avformat_seek_file(format.get(), index, INT64_MIN, first, first, 0) >= 0) {
        return true;
    }
    // An unknown duration leaves the upper limit open.
    const s64 end = stream->duration > 0 ? stream->duration : INT64_MAX;
    return avformat_seek_file(format.get(), index, 0, 0, end, 0) >= 0;
}

bool AvPlayerSource::PrepareDecoder(u32 container_index, AVCodecContextPtr& codec) {
    // Playback begins at the start of the stream even if an earlier run has read the file to its
    // end. A failed seek does not stop the decoder from being prepared.
    SeekToStart(container_index);
    const AVCodecParameters* parameters = format->streams[container_index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    // Replaces the decoder of an earlier run. The caller still has to open it with avcodec_open2,
    // where video and sound report failure differently.
    codec.reset(avcodec_alloc_context3(decoder));
    if (codec == nullptr || avcodec_parameters_to_context(codec.get(), parameters) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not copy stream {} avcodec parameters to context.",
                  container_index);
        return false;
    }
    return true;
}

bool AvPlayerSource::Start() {
    std::scoped_lock lock{state_mutex};
    // Threads of an earlier run have to be joined through Stop before a new run may begin, since
    // both would use the same queues.
    if (HasRunningThreads()) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback: already started.");
        return false;
    }
    if (StartLocked()) {
        return true;
    }
    // A failed start keeps nothing: its buffers go back to the game.
    StopThreads();
    // Runs after the join because the queues must not be cleared while a decoder could still push
    // into them. It also resets the decoder count and the clock for the next attempt.
    ReleasePlayback();
    return false;
}

bool AvPlayerSource::StartLocked() {
    if (format == nullptr) {
        return false;
    }
    if (video_stream) {
        const u32 index = *video_stream;
        if (!PrepareDecoder(index, video_codec)) {
            return false;
        }
        // Opened before the buffers are allocated, because their size comes from the opened
        // decoder's dimensions.
        if (avcodec_open2(video_codec.get(), nullptr, nullptr) < 0) {
            LOG_ERROR(Lib_AvPlayer, "Could not open avcodec for video stream {}.", index);
            RecordAnomaly(Vulkan::RenderTrace::Anomaly::AvplayerVideoOpenFail,
                          fmt::format("stream={}", index));
            return false;
        }
        // Negative dimensions count as 0, so that the cast to unsigned cannot make them huge.
        const u32 width = static_cast<u32>(std::max(video_codec->width, 0));
        const u32 height = static_cast<u32>(std::max(video_codec->height, 0));
        TraceVideoStart(width, height, avcodec_get_name(video_codec->codec_id));
        const u32 size = static_cast<u32>(Videodec::NV12Size(width, height));
        SetVideoBufferSize(size);
        // The whole pool is allocated up front. Its size limits how far the decoder can run ahead,
        // as ReceiveFrames waits until a buffer is free.
        for (u32 i = 0; i < video_buffer_count; ++i) {
            std::optional<GuestBuffer> buffer =
                GuestBuffer::TryAllocate(&memory, kVideoBufferAlignment, size, true);
            if (!buffer) {
                LOG_ERROR(Lib_AvPlayer, "Could not allocate frame buffer.");
                return false;
            }
            video_buffers.Push(std::move(*buffer));
        }
    }
    if (audio_stream) {
        const u32 index = *audio_stream;
        if (!PrepareDecoder(index, audio_codec)) {
            return false;
        }
        if (avcodec_open2(audio_codec.get(), nullptr, nullptr) < 0) {
            LOG_ERROR(Lib_AvPlayer, "Could not open avcodec for audio stream {}.", index);
            return false;
        }
        for (u32 i = 0; i < kAudioBufferCount; ++i) {
            std::optional<GuestBuffer> buffer =
                GuestBuffer::TryAllocate(&memory, kAudioBufferAlignment, kAudioBufferSize, false);
            if (!buffer) {
                LOG_ERROR(Lib_AvPlayer, "Could not allocate frame buffer.");
                return false;
            }
            audio_buffers.Push(std::move(*buffer));
        }
    }
    if (!video_stream && !audio_stream) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback. No streams.");
        return false;
    }
    // The decoders first: a demuxer that reaches the end of the file joins them.
    decoders_running = 2;
    try {
        // Both decoder threads start even if only one stream is enabled, which matches the count
        // of 2 set above. The thread without a decoder just waits for the end and counts itself
        // out.
        video_decoder_thread.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
        audio_decoder_thread.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
        demuxer_thread.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    } catch (const std::system_error& error) {
        LOG_ERROR(Lib_AvPlayer, "Could not start a playback thread: {}", error.what());
        // Some threads may already be running here; Start stops and joins them after this returns
        // false.
        return false;
    }
    std::scoped_lock clock{clock_mutex};
    // Set last, once all threads run. CurrentTime reports 0 for as long as this is empty.
    start_time = SteadyNow();
    return true;
}

bool AvPlayerSource::HasRunningThreads() const {
    return demuxer_thread.Joinable() || video_decoder_thread.Joinable() ||
           audio_decoder_thread.Joinable();
}

void AvPlayerSource::StopThreads() {
    // All threads are asked to stop before the first one is joined, since the demuxer may itself
    // be waiting for a decoder.
    for (Libraries::Kernel::Thread* thread :
         {&demuxer_thread, &video_decoder_thread, &audio_decoder_thread}) {
        if (thread->Joinable()) {
            thread->RequestStop();
        }
    }
    for (EventCV* channel : {&video_packets_cv, &audio_packets_cv, &video_buffers_cv,
                             &audio_buffers_cv, &video_frames_cv, &audio_frames_cv}) {
        // Wakes threads that sleep for a packet or a free buffer, so that they see the stop
        // request.
        channel->Notify();
    }
    // A demuxer that reached the end of the file has joined the decoders itself.
    demuxer_thread.Join();
    // Joined after the demuxer, so that two threads never join the same decoder at once. Start and
    // Stop hold state_mutex during these joins, so a callback made on a playback thread must not
    // wait for that mutex.
    video_decoder_thread.Join();
    audio_decoder_thread.Join();
}

void AvPlayerSource::ReleasePlayback() {
    {
        // The playback threads must have ended before this runs. The lock keeps a concurrent time
        // or frame query from seeing a half-reset clock; the held frames give their memory back to
        // the game as they are reset.
        std::scoped_lock clock{clock_mutex};
        current_video.reset();
        current_audio.reset();
        last_audio_ms.reset();
        last_audio_time.reset();
        start_time.reset();
        pause_time = {};
        paused_ns = 0;
    }
    video_buffers.Clear();
    audio_buffers.Clear();
    audio_packets.Clear();
    video_packets.Clear();
    audio_frames.Clear();
    video_frames.Clear();
    paused = false;
    eof = false;
    // Threads that could not start never count themselves out.
    decoders_running = 0;
}

bool AvPlayerSource::Stop() {
    std::scoped_lock lock{state_mutex};
    if (!HasRunningThreads()) {
        LOG_WARNING(Lib_AvPlayer, "Could not stop playback: already stopped.");
        return false;
    }
    StopThreads();
    // Rewound only now: the demuxer reads through the streamer until it has been joined.
    if (streamer != nullptr) {
        streamer->Reset();
    }
    // From here on, data pointers handed out earlier are no longer valid, since their buffers
    // return to the game's allocator.
    ReleasePlayback();
    return true;
}

void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Tarnix:AvDemuxer");
    if (!video_stream && !audio_stream) {
        LOG_WARNING(Lib_AvPlayer, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread started");
    while (!stop.stop_requested()) {
        const bool wants_video = video_packets.Size() < kVideoPacketLimit;
        const bool wants_audio = audio_stream && audio_packets.Size() < kAudioPacketLimit;
        // Reading pauses only when neither kind has room: with 31 video and 9 sound packets queued
        // the thread sleeps, while with 31 and 8 it reads on.
        if (!wants_video && !wants_audio) {
            std::this_thread::sleep_for(kDemuxerIdle);
            continue;
        }
        // A new packet for each read, because the queue takes over its ownership. A failed
        // allocation is treated like a read error.
        AVPacketPtr packet{av_packet_alloc(), &ReleaseAVPacket};
        const int result = packet != nullptr ? av_read_frame(format.get(), packet.get())
                                             : AVERROR(ENOMEM);
        if (result == AVERROR_EOF && looping) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Looping the source...");
            callback.OnWarning(kAvPlayerWarningJumpToBeginning);
            // Looping moves the byte position back first and then seeks each enabled stream to its
            // start. eof stays false, so the decoders keep waiting for more packets instead of
            // draining.
            avio_seek(format->pb, 0, SEEK_SET);
            for (const std::optional<u32> stream : {video_stream, audio_stream}) {
                if (stream) {
                    SeekToStart(*stream);
                }
            }
            continue;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Exiting.");
            break;
        }
        if (result < 0) {
            LOG_ERROR(Lib_AvPlayer, "Could not read AV frame: error = {}", result);
            RecordAnomaly(Vulkan::RenderTrace::Anomaly::AvplayerDemuxFail,
                          fmt::format("err={}", result));
            callback.OnError();
            return;
        }
        const u32 index = static_cast<u32>(packet->stream_index);
        // An empty optional equals no index, so packets of a kind that is not enabled fail both
        // tests and are dropped, as are those of other streams in the container.
        const bool video = video_stream == index;
        if (!video && audio_stream != index) {
            continue;
        }
        AvPlayerQueue<AVPacketPtr>& queue = video ? video_packets : audio_packets;
        // A packet waits for room in its own queue: however slowly the game takes one kind of
        // frame, the other kind's reading never piles up this one's packets.
        const size_t limit = video ? kVideoPacketLimit : kAudioPacketLimit;
        while (queue.Size() >= limit && !stop.stop_requested()) {
            std::this_thread::sleep_for(kDemuxerIdle);
        }
        // The wait above also ends on a stop request, when there may still be no room, so the
        // packet is dropped instead of pushed.
        if (stop.stop_requested()) {
            break;
        }
        queue.Push(std::move(packet));
        (video ? video_packets_cv : audio_packets_cv).Notify();
    }
    // Set before the notifications, because the decoders test it when they wake. They still empty
    // their packet queues before they finish.
    eof = true;
    for (EventCV* channel : {&video_packets_cv, &audio_packets_cv, &video_frames_cv,
                             &audio_frames_cv, &video_buffers_cv, &audio_buffers_cv}) {
        channel->Notify();
    }
    if (!stop.stop_requested()) {
        // OnEOF comes only after both decoders have queued their last frames; they may first have
        // to wait for the game to free buffers. After a stop request the joins are left to
        // StopThreads.
        video_decoder_thread.Join();
        audio_decoder_thread.Join();
        callback.OnEOF();
    }
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited normally");
}

void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Tarnix:AvVideoDecoder");
    // The lane bundles one stream's queues, wake-up channels and decoder, so that video and sound
    // share the same loop. The decoder pointer is null if this kind was never prepared.
    DecoderThread(stop, Lane{true, "video", "Video", video_packets, video_packets_cv,
                             video_buffers, video_buffers_cv, video_frames, video_frames_cv,
                             video_codec.get()});
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Tarnix:AvAudioDecoder");
    DecoderThread(stop, Lane{false, "audio", "Audio", audio_packets, audio_packets_cv,
                             audio_buffers, audio_buffers_cv, audio_frames, audio_frames_cv,
                             audio_codec.get()});
}

void AvPlayerSource::DecoderThread(std::stop_token stop, const Lane& lane) {
    // Counted out on every way out, after the last frame it pushed.
    struct Done {
        std::atomic<int>& running;
        ~Done() {
            --running;
        }
    } done{decoders_running};
    LOG_INFO(Lib_AvPlayer, "{} Decoder Thread started", lane.title);
    // A stream that is not enabled has no decoder; its thread only waits for the end.
    const bool enabled = lane.codec != nullptr;
    // A refused packet is skipped; a decoder that refuses the stream's first packets, or every
    // one of them, ends in the error.
    bool accepted = false;
    // Three packets that are all refused end in the error when the stream runs out; a longer
    // stream ends in it at the 16th refusal in a row from the start.
    u32 refused = 0;
    std::string refusal;
    const auto refuse_all = [&] {
        callback.OnError();
        LOG_ERROR(Lib_AvPlayer, "Could not send packet to the {} codec. Error = {}", lane.name,
                  refusal);
    };
    while (!stop.stop_requested()) {
        // Read before the pop: a packet pushed before the end is then never missed.
        const bool ended = eof;
        std::optional<AVPacketPtr> packet = lane.packets.Pop();
        if (!packet) {
            if (!ended) {
                // Also wakes for eof, otherwise a decoder with an empty queue would sleep through
                // the end of the file. The loop then starts over and reads eof and the queue
                // afresh.
                lane.packets_cv.Wait(stop, [&] { return !lane.packets.Empty() || eof; });
                continue;
            }
            if (!enabled) {
                break;
            }
            if (!accepted && refused > 0) {
                refuse_all();
                return;
            }
            // Drain the pictures the decoder holds back for reordering.
            avcodec_send_packet(lane.codec, nullptr);
            // The null packet sent above puts the decoder into draining, so this call collects
            // pictures until the decoder reports its end.
            if (!ReceiveFrames(stop, lane)) {
                return;
            }
            break;
        }
        const int result = avcodec_send_packet(lane.codec, packet->get());
        if (result == AVERROR(EAGAIN)) {
            continue;
        }
        if (result < 0) {
            // Kept outside the loop's scope, so that the final error can name the latest reason
            // even when the queue is already empty.
            refusal = ErrorText(result);
            if (lane.video) {
                RecordAnomaly(Vulkan::RenderTrace::Anomaly::AvplayerSendPacketFail, refusal);
            }
            ++refused;
            if (!accepted && refused == kRefusedBeforeAnyPacket) {
                refuse_all();
                return;
            }
            LOG_WARNING(Lib_AvPlayer, "Skipped packet {} the {} codec refused. Error = {}", refused,
                        lane.name, refusal);
            continue;
        }
        // From now on refused packets are only logged and skipped, however many follow.
        accepted = true;
        if (!ReceiveFrames(stop, lane)) {
            return;
        }
    }
    LOG_INFO(Lib_AvPlayer, "{} Decoder Thread exited normally", lane.title);
}

// Collects the frames the decoder can give at the moment. True means that the caller may go on,
// because more input is needed or a stop was requested; false means that this decoder is finished,
// at its end or after an error.
bool AvPlayerSource::ReceiveFrames(std::stop_token stop, const Lane& lane) {
    while (true) {
        // A free buffer is awaited before a frame is taken from the decoder, so a decoded frame
        // has somewhere to go. With two video buffers, one held by the game and one in the frame
        // queue, decoding rests until HandOut returns one.
        if (!lane.buffers_cv.Wait(stop, [&] { return !lane.buffers.Empty(); })) {
            return true;
        }
        AVFramePtr frame = AllocateFrame();
        const int result =
            frame != nullptr ? avcodec_receive_frame(lane.codec, frame.get()) : AVERROR(ENOMEM);
        if (result == AVERROR(EAGAIN)) {
            return true;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in {} decoder", lane.name);
            return false;
        }
        if (result < 0) {
            const std::string text = ErrorText(result);
            if (lane.video) {
                LOG_ERROR(Lib_AvPlayer, "Could not receive frame from the video codec. Error = {}",
                          text);
                RecordAnomaly(Vulkan::RenderTrace::Anomaly::AvplayerReceiveFrameFail, text);
                callback.OnError();
            } else {
                callback.OnError();
                LOG_ERROR(Lib_AvPlayer, "Could not receive frame from the audio codec. Error = {}",
                          text);
            }
            return false;
        }
        std::optional<GuestBuffer> buffer = lane.buffers.Pop();
        if (!buffer) {
            return true;
        }
        std::optional<Frame> prepared = MakeFrame(lane, std::move(*buffer), *frame);
        // The buffer was moved into MakeFrame, so on failure it goes back to the game's allocator
        // and not to the pool; the decoder ends here anyway.
        if (!prepared) {
            callback.OnError();
            return false;
        }
        // Pushed before the caller can return, so the last frame is queued before the thread
        // counts itself out.
        lane.frames.Push(std::move(*prepared));
        lane.frames_cv.Notify();
    }
}

std::optional<Frame> AvPlayerSource::MakeFrame(const Lane& lane, GuestBuffer buffer,
                                               const AVFrame& frame) {
    if (lane.video) {
        // NV12 that fits is copied without conversion. NV12 that is too large goes to
        // ConvertVideoFrame as well, which refuses it and so makes it an error.
        if (frame.format == AV_PIX_FMT_NV12 && FitsVideoBuffer(frame)) {
            return PrepareVideoFrame(std::move(buffer), frame);
        }
        const AVFramePtr converted = ConvertVideoFrame(frame);
        if (converted == nullptr) {
            return std::nullopt;
        }
        return PrepareVideoFrame(std::move(buffer), *converted);
    }
    const u64 bytes = u64{static_cast<u32>(std::max(frame.ch_layout.nb_channels, 0))} *
                      static_cast<u32>(std::max(frame.nb_samples, 0)) * 2;
    // Interleaved 16-bit sound that fits is copied as it is; planar or floating-point samples go
    // through the resampler first. Negative counts were taken as 0 above, so they cannot wrap into
    // a large size.
    if (frame.format == AV_SAMPLE_FMT_S16 && bytes <= buffer.GetSize()) {
        return PrepareAudioFrame(std::move(buffer), frame);
    }
    const AVFramePtr converted = ConvertAudioFrame(frame);
    if (converted == nullptr) {
        return std::nullopt;
    }
    return PrepareAudioFrame(std::move(buffer), *converted);
}

bool AvPlayerSource::IsActive() const {
    // The decoders before the queues: a decoder pushes its last frame before it counts itself
    // out, and till then it may still hold pictures back for reordering.
    return !eof || decoders_running > 0 || !audio_packets.Empty() || !video_packets.Empty() ||
           !video_frames.Empty() || !audio_frames.Empty();
}

bool AvPlayerSource::HasFrames(u32 count) const {
    // A count of 5 needs 6 queued packets. The demuxer queues at most 31, so a count of 31 or more
    // is met only at the end of the file.
    return video_packets.Size() > count || eof;
}

void AvPlayerSource::Pause() {
    std::scoped_lock clock{clock_mutex};
    // While paused, CurrentTimeLocked uses this moment in place of the present one, which freezes
    // the clock.
    pause_time = SteadyNow();
    paused = true;
}

void AvPlayerSource::Resume() {
    std::scoped_lock clock{clock_mutex};
    // Adds the length of this pause to those before it: paused at 5 s and resumed at 8 s adds 3 s,
    // which the clock then leaves out.
    paused_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyNow() - pause_time)
                     .count();
    paused = false;
}

u64 AvPlayerSource::CurrentTime() {
    std::scoped_lock clock{clock_mutex};
    return CurrentTimeLocked();
}

// clock_mutex must be held by the caller. GetVideoData already holds it and therefore calls this
// and not CurrentTime.
u64 AvPlayerSource::CurrentTimeLocked() const {
    if (!start_time) {
        return 0;
    }
    // Once everything has been decoded and handed out, the clock rests at the full duration.
    if (!IsActive()) {
        return duration_ms;
    }
    const Clock::time_point now = paused ? pause_time : SteadyNow();
    const auto nanos = [](Clock::duration span) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    };
    if (audio_stream) {
        // The clock follows the sound: if the last frame was stamped 2000 ms and was handed out
        // 500 ms ago with 200 ms of pause since, the time is 2300 ms. Before the first sound frame
        // base equals now, so the time stays at 0.
        const Clock::time_point base = last_audio_time.value_or(now);
        const s64 elapsed = (nanos(now - base) - paused_ns) / 1'000'000;
        // A pause before the first sound frame would otherwise put the clock below zero.
        return static_cast<u64>(
            std::max<s64>(static_cast<s64>(last_audio_ms.value_or(0)) + elapsed, 0));
    }
    const s64 elapsed = nanos(now - *start_time) - paused_ns;
    // Less than a full millisecond counts as 0. This also catches a negative value before it is
    // cast to unsigned.
    if (elapsed < 1'000'000) {
        return 0;
    }
    const u64 millis = static_cast<u64>(elapsed / 1'000'000);
    // A duration of 0 means unknown, so the time is then not capped.
    return duration_ms != 0 ? std::min(millis, duration_ms) : millis;
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& out) {
    std::scoped_lock clock{clock_mutex};
    // Checked before HandOut, so that a refused call leaves the frame the game holds untouched.
    if (!IsActive() || paused || video_frames.Empty()) {
        return false;
    }
    const u64 now = CurrentTimeLocked();
    // In the default mode a picture waits for its time: stamped 2040 with the clock at 2023 it is
    // refused, and at 2040 it is handed out. In other modes the next picture goes out as soon as
    // it is ready.
    if (callback.GetSyncMode() == AvPlayerAvSyncMode::Default) {
        const std::optional<u64> due =
            video_frames.Front([](const Frame& frame) { return frame.info.timestamp_ms; });
        if (!due || *due > now) {
            return false;
        }
    }
    if (!HandOut(current_video, video_frames, video_buffers, video_buffers_cv)) {
        return false;
    }
    out = current_video->info;
    return true;
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& out) {
    AvPlayerFrameInfoEx info{};
    // The other overload takes the lock and applies the timing; it must not be held here. When it
    // refuses, out is left unchanged.
    if (!GetVideoData(info)) {
        return false;
    }
    // Zeroes everything after the first eight bytes, so that fields not filled in below do not
    // carry old data to the game. This shorter record gets neither crop nor pitch.
    std::memset(reinterpret_cast<u8*>(&out) + 8, 0, sizeof(out) - 8);
    out.data = info.data;
    out.timestamp_ms = info.timestamp_ms;
    out.details.video.width = info.details.video.width;
    out.details.video.height = info.details.video.height;
    out.details.video.aspect = info.details.video.aspect;
    return true;
}

bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& out) {
    std::scoped_lock clock{clock_mutex};
    if (!IsActive() || paused || audio_frames.Empty()) {
        return false;
    }
    // Sound is not held back by its timestamp: the game's requests set the pace, and the clock is
    // taken from them.
    if (!HandOut(current_audio, audio_frames, audio_buffers, audio_buffers_cv)) {
        return false;
    }
    // Timestamp and moment are set together as the new base of the clock, which GetVideoData
    // compares with the pictures' timestamps.
    last_audio_ms = current_audio->info.timestamp_ms;
    last_audio_time = SteadyNow();
    // Pauses before this frame lie before the new base, so counting them further would set the
    // clock back.
    paused_ns = 0;
    std::memset(reinterpret_cast<u8*>(&out) + 8, 0, sizeof(out) - 8);
    out.data = current_audio->info.data;
    out.timestamp_ms = current_audio->info.timestamp_ms;
    out.details.audio.channel_count = current_audio->info.details.audio.channel_count;
    out.details.audio.sample_rate = current_audio->info.details.audio.sample_rate;
    out.details.audio.size = current_audio->info.details.audio.size;
    return true;
}

} // namespace Libraries::AvPlayer
