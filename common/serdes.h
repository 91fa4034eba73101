#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace Serialization {

// First word of every pipeline record.
constexpr u32 PipelineKeyVersion = 5;
// First word of every shader meta record.
constexpr u32 ShaderMetaVersion = 7;

// The reason a read runs past the end of its record.
constexpr std::string_view BoundsError =
    "Invalid or corrupted deserialization container/shader cache";

// A record's bytes and the read or write position in them.
struct Archive {
    u32 offset{};
    std::vector<u8> container;

    Archive() = default;
    explicit Archive(std::vector<u8> bytes) : container{std::move(bytes)} {}

    // Moves the position on by n bytes; false (and the position kept) when fewer are left.
    bool Advance(size_t n);
    std::span<const u8> Remaining() const;
    size_t RemainingSize() const {
        return container.size() - offset;
    }
};

// Appends plain little-endian images at the archive's position.
class Writer {
public:
    explicit Writer(Archive& ar_) : ar{ar_} {}

    void Write(const void* data, size_t size);

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    void Write(const T& value) {
        Write(&value, sizeof(T));
    }
    // u64 length, then the characters.
    void Write(std::string_view text);
    // u64 count, then the elements.
    template <typename T>
        requires std::is_trivially_copyable_v<T>
    void WriteList(std::span<const T> items) {
        Write(static_cast<u64>(items.size()));
        Write(items.data(), items.size_bytes());
    }

private:
    Archive& ar;
};

// Reads images back. Every read is checked against the bytes present; the first failure is
// kept as the reason and fails every later read.
class Reader {
public:
    explicit Reader(Archive& ar_) : ar{ar_} {}

    bool Read(void* data, size_t size);

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    bool Read(T& value) {
        return Read(&value, sizeof(T));
    }
    // u64 length, then the characters; a length beyond the bytes present fails unread.
    bool Read(std::string& text);
    // u64 count (at most max_count), then the elements.
    template <typename T>
        requires std::is_trivially_copyable_v<T>
    bool ReadList(std::vector<T>& items, u64 max_count) {
        u64 count{};
        if (!ReadCount(count, sizeof(T), max_count)) {
            return false;
        }
        std::vector<T> result(static_cast<size_t>(count));
        if (!Read(result.data(), result.size() * sizeof(T))) {
            return false;
        }
        items = std::move(result);
        return true;
    }
    // A u64 count whose elements of element_size bytes fit both max_count and the bytes left.
    bool ReadCount(u64& count, size_t element_size, u64 max_count);

    // Marks the record unreadable; the first reason is kept.
    bool Fail(std::string_view reason);
    bool Failed() const {
        return !error.empty();
    }
    const std::string& Error() const {
        return error;
    }
    Archive& GetArchive() {
        return ar;
    }

private:
    Archive& ar;
    std::string error;
};

} // namespace Serialization
