/*
 * Manages blocks obtained from the game's allocator so that each is given back once. The texture
 * flag chosen at allocation also picks the matching free function, and a null data pointer marks
 * an object that owns nothing. The allocator record is kept by pointer, so it must outlive the
 * buffers.
 */
#include "core/libraries/avplayer/avplayer_frame.h"

#include <utility>

#include "common/assert.h"

namespace Libraries::AvPlayer {

GuestBuffer::GuestBuffer(const AvPlayerMemAllocator* allocator, u32 alignment, u32 size,
                         bool texture)
    : allocator(allocator), data(nullptr), size(size), texture(texture) {
    const auto allocate = texture ? allocator->alloc_texture_fn : allocator->alloc_fn;
    data = allocate(allocator->user, alignment, size);
    // Failure is an assertion here; TryAllocate is for callers that can cope without the block.
    ASSERT_MSG(data != nullptr, "Could not allocate frame buffer.");
}

std::optional<GuestBuffer> GuestBuffer::TryAllocate(const AvPlayerMemAllocator* allocator,
                                                    u32 alignment, u32 size, bool texture) {
    const auto allocate = texture ? allocator->alloc_texture_fn : allocator->alloc_fn;
    void* const data = allocate(allocator->user, alignment, size);
    if (data == nullptr) {
        return std::nullopt;
    }
    return GuestBuffer{allocator, data, size, texture};
}

GuestBuffer::~GuestBuffer() {
    Release();
}

// The source is left null, so its destructor frees nothing.
GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : allocator(other.allocator), data(std::exchange(other.data, nullptr)), size(other.size),
      texture(other.texture) {}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        // The old block must go back through its own allocator and flag, before both are
        // overwritten.
        Release();
        allocator = other.allocator;
        data = std::exchange(other.data, nullptr);
        size = other.size;
        texture = other.texture;
    }
    return *this;
}

void GuestBuffer::Release() {
    if (data == nullptr) {
        return;
    }
    const auto release = texture ? allocator->free_texture_fn : allocator->free_fn;
    release(allocator->user, std::exchange(data, nullptr));
}

} // namespace Libraries::AvPlayer
