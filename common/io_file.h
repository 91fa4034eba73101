#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/error.h"
#include "common/types.h"

namespace Common::FS {

enum class FileAccessMode : u32 {
    Read = 1,
    Write = 2, // existing file, not truncated
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    Create = 8, // creates or truncates
};

enum class FileType : u32 {
    BinaryFile = 0,
    TextFile = 1,
};

// Accepted for compatibility with callers; stdio streams have no sharing modes.
enum class FileShareFlag : u32 {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

// The stdio mode for a mode and type; empty for combinations that do not exist.
const char* AccessModeString(FileAccessMode mode, FileType type);

// A stdio stream with the path it was opened from. Failures are logged and reported as neutral
// results; a read or write error in the middle of a transfer is fatal.
class IOFile final {
public:
    IOFile() = default;
    explicit IOFile(const std::filesystem::path& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(const std::string& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(std::string_view path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(const char* path, FileAccessMode mode, FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    // Returns the errno seen after the attempt (0 when nothing set it).
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();
    void Unlink();

    [[nodiscard]] bool IsOpen() const {
        return file != nullptr;
    }
    [[nodiscard]] const std::filesystem::path& GetPath() const {
        return file_path;
    }
    [[nodiscard]] FileAccessMode GetAccessMode() const {
        return access_mode;
    }
    [[nodiscard]] FileType GetType() const {
        return file_type;
    }

    // The stream's descriptor, cached on first request.
    uintptr_t GetFileMapping();

    std::string ReadString(std::size_t length);
    bool Flush() const;
    bool Commit() const;
    bool SetSize(u64 size) const;
    u64 GetSize() const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    s64 Tell() const;

    template <typename T>
    u64 ReadRaw(void* data, std::size_t count) const {
        ASSERT(IsOpen());
        const std::size_t read = std::fread(data, sizeof(T), count, file);
        if (read != count && std::ferror(file) != 0) {
            ASSERT_MSG(false, "Failed to read file, error = {}", GetLastErrorMsg());
        }
        return read;
    }

    template <typename T>
    u64 WriteRaw(const void* data, std::size_t count) const {
        ASSERT(IsOpen());
        const std::size_t written = std::fwrite(data, sizeof(T), count, file);
        if (written != count || std::fflush(file) != 0) {
            ASSERT_MSG(false, "Failed to write to file, error = {}", GetLastErrorMsg());
        }
        return written;
    }

    template <typename T>
    u64 WriteSpan(std::span<const T> data) const {
        if (!IsOpen()) {
            return 0;
        }
        return WriteRaw<T>(data.data(), data.size());
    }

private:
    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode access_mode{};
    FileType file_type{};
    uintptr_t mapping = 0;
};

} // namespace Common::FS
