/*
 * Copies values between memory and an archive's byte vector at ar.offset, which every successful
 * read or write moves on. Writing grows the vector as needed, while reading checks the bytes left
 * before it copies. A counted read that fails on its contents has already consumed the 8-byte
 * count.
 */
#include "common/serdes.h"

#include <fmt/format.h>

namespace Serialization {

bool Archive::Advance(size_t n) {
    if (n > RemainingSize()) {
        return false;
    }
    offset += static_cast<u32>(n);
    return true;
}

std::span<const u8> Archive::Remaining() const {
    return std::span<const u8>{container}.subspan(offset);
}

void Writer::Write(const void* data, size_t size) {
    // Grows only past the end, so a write at an earlier offset replaces bytes and keeps those
    // behind it.
    if (ar.offset + size > ar.container.size()) {
        ar.container.resize(ar.offset + size);
    }
    if (size != 0) {
        std::memcpy(ar.container.data() + ar.offset, data, size);
    }
    ar.offset += static_cast<u32>(size);
}

void Writer::Write(std::string_view text) {
    Write(static_cast<u64>(text.size()));
    Write(text.data(), text.size());
}

bool Reader::Read(void* data, size_t size) {
    if (Failed()) {
        return false;
    }
    if (size > ar.RemainingSize()) {
        return Fail(BoundsError);
    }
    if (size != 0) {
        std::memcpy(data, ar.container.data() + ar.offset, size);
    }
    ar.offset += static_cast<u32>(size);
    return true;
}

bool Reader::Read(std::string& text) {
    u64 length{};
    // One byte per element: a length of 50 with 40 bytes left fails before the string is
    // allocated.
    if (!ReadCount(length, 1, ~u64{0})) {
        return false;
    }
    std::string result(static_cast<size_t>(length), '\0');
    if (!Read(result.data(), result.size())) {
        return false;
    }
    text = std::move(result);
    return true;
}

bool Reader::ReadCount(u64& count, size_t element_size, u64 max_count) {
    u64 value{};
    if (!Read(value)) {
        return false;
    }
    if (value > max_count) {
        return Fail(fmt::format("count {} over its limit of {}", value, max_count));
    }
    // Dividing avoids the overflow that multiplying a huge count could cause; 20 bytes left and
    // elements of 8 allow 2.
    if (element_size != 0 && value > ar.RemainingSize() / element_size) {
        return Fail(BoundsError);
    }
    count = value;
    return true;
}

bool Reader::Fail(std::string_view reason) {
    if (error.empty()) {
        error = reason;
    }
    return false;
}

} // namespace Serialization
