#pragma once

#include <optional>

#include "core/libraries/avplayer/avplayer_records.h"

namespace Libraries::AvPlayer {

// A block of guest memory from the game's allocator, returned to it when dropped.
class GuestBuffer {
public:
    GuestBuffer(const AvPlayerMemAllocator* allocator, u32 alignment, u32 size, bool texture);
    ~GuestBuffer();

    // Empty when the game's allocator answers null.
    static std::optional<GuestBuffer> TryAllocate(const AvPlayerMemAllocator* allocator,
                                                  u32 alignment, u32 size, bool texture);

    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;

    u8* GetBuffer() const {
        return static_cast<u8*>(data);
    }
    u64 GetSize() const {
        return size;
    }

private:
    GuestBuffer(const AvPlayerMemAllocator* allocator, void* data, u64 size, bool texture)
        : allocator(allocator), data(data), size(size), texture(texture) {}

    void Release();

    const AvPlayerMemAllocator* allocator;
    void* data;
    u64 size;
    bool texture;
};

// A filled buffer with the description the game receives.
struct Frame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info;
};

static_assert(sizeof(Frame) == 136);

} // namespace Libraries::AvPlayer
