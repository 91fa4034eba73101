/*
 * Turns a PNG, from a file or from memory, into tightly packed RGBA pixels using FFmpeg. LoadRgba
 * gathers the file's bytes and hands them to DecodeRgba, which checks the input size, runs Decode
 * and clears the image if that fails. Each call creates its own codec and scaler objects, so calls
 * share no state here.
 */
#include "gpu/shim/overlay/velmoraport_png.h"

#include "common/regular_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace VelmoraPng {

namespace {

// One deleter serves every handle type through overloads. The FFmpeg functions that take a
// pointer's address null just the local parameter. unique_ptr skips the deleter for null, so
// fclose is never given a null file.
struct CodecFree {
    void operator()(AVCodecContext* context) const {
        avcodec_free_context(&context);
    }
    void operator()(AVPacket* packet) const {
        av_packet_free(&packet);
    }
    void operator()(AVFrame* frame) const {
        av_frame_free(&frame);
    }
    void operator()(SwsContext* scaler) const {
        sws_freeContext(scaler);
    }
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};

template <typename T>
using Owned = std::unique_ptr<T, CodecFree>;

bool Decode(const u8* data, u64 size, Image& image) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        return false;
    }
    Owned<AVCodecContext> context{avcodec_alloc_context3(codec)};
    Owned<AVPacket> packet{av_packet_alloc()};
    Owned<AVFrame> frame{av_frame_alloc()};
    if (!context || !packet || !frame || avcodec_open2(context.get(), codec, nullptr) < 0) {
        return false;
    }
    // The cast cannot overflow because DecodeRgba has already limited size to 64 MiB. The bytes
    // are copied because av_new_packet adds the padding that FFmpeg decoders may read beyond the
    // data.
    if (av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
        return false;
    }
    std::memcpy(packet->data, data, size);
    // The null packet tells the decoder that no more input follows, so it hands out a frame it
    // might otherwise hold back.
    if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
        avcodec_send_packet(context.get(), nullptr) < 0 ||
        avcodec_receive_frame(context.get(), frame.get()) < 0) {
        return false;
    }
    const int width = frame->width;
    const int height = frame->height;
    // Checked before the pixels are allocated, this caps the buffer at 4096 * 4096 * 4 bytes,
    // which is 64 MiB.
    if (width < 1 || height < 1 || width > static_cast<int>(MaxSide) ||
        height > static_cast<int>(MaxSide)) {
        return false;
    }
    // Source and target sizes are equal, so the scaler just converts the pixel format to RGBA.
    Owned<SwsContext> scaler{sws_getContext(width, height,
                                            static_cast<AVPixelFormat>(frame->format), width,
                                            height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr,
                                            nullptr, nullptr)};
    if (!scaler) {
        return false;
    }
    // From here the image is partly filled; if the conversion fails, DecodeRgba clears it.
    image.width = static_cast<u32>(width);
    image.height = static_cast<u32>(height);
    image.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    u8* const planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
    // RGBA uses one plane, and a stride of exactly width * 4 leaves no gap between rows: 100
    // pixels take 400 bytes.
    const int strides[4] = {width * 4, 0, 0, 0};
    const int rows = sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes,
                               strides);
    return rows == height;
}

} // namespace

bool DecodeRgba(const u8* data, u64 size, Image& image) {
    // The image is cleared before data is read, so data must not point into image.pixels.
    image = {};
    if (data == nullptr || size == 0 || size > MaxInputBytes) {
        return false;
    }
    if (!Decode(data, size, image)) {
        image = {};
        return false;
    }
    return true;
}

bool LoadRgba(const char* path, Image& image) {
    image = {};
    if (path == nullptr) {
        return false;
    }
    std::vector<u8> bytes;
    {
        // A FIFO would block the reader; only regular files are read.
        Common::FS::OpenResult opened{};
        Owned<std::FILE> file{Common::FS::OpenRegularFile(path, &opened)};
        if (!file) {
            return false;
        }
        constexpr size_t Chunk = 64 * 1024;
        // A file over the limit is read at most one chunk past it, and DecodeRgba then refuses it
        // by size. This avoids loading a huge file whole.
        while (bytes.size() <= MaxInputBytes) {
            const size_t old_size = bytes.size();
            bytes.resize(old_size + Chunk);
            const size_t read = std::fread(bytes.data() + old_size, 1, Chunk, file.get());
            // Trims the chunk to what was read, so a short read leaves no zero bytes in the middle
            // of the data.
            bytes.resize(old_size + read);
            if (read == 0) {
                break;
            }
        }
    }
    return DecodeRgba(bytes.data(), bytes.size(), image);
}

} // namespace VelmoraPng
