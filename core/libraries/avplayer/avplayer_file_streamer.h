#pragma once

#include "core/libraries/avplayer/avplayer_data_streamer.h"
#include "core/libraries/avplayer/avplayer_records.h"

namespace Libraries::AvPlayer {

// Lets libavformat read a movie through the game's own file callbacks.
class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& files);
    ~AvPlayerFileStreamer() override;

    AvPlayerFileStreamer(const AvPlayerFileStreamer&) = delete;
    AvPlayerFileStreamer& operator=(const AvPlayerFileStreamer&) = delete;

    bool Init(std::string_view path) override;
    void Reset() override;
    AVIOContext* GetContext() override {
        return io;
    }

    // libavformat's I/O callbacks; opaque is the streamer.
    static s32 ReadPacket(void* opaque, u8* buffer, s32 size);
    static s64 Seek(void* opaque, s64 offset, s32 whence);

private:
    AvPlayerFileReplacement files;
    s32 fd = -1;
    u64 position = 0;
    u64 file_size = 0;
    AVIOContext* io = nullptr;
};

} // namespace Libraries::AvPlayer
