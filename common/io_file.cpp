/*
 * Wraps a stdio stream so that opening, positioning, resizing and syncing report failure through
 * the log and a neutral return value. Open picks the stdio mode from the access mode and file
 * type, and the other methods test IsOpen first, so most calls on a closed file do nothing. The
 * stream does its own buffering, which is why methods that work on the descriptor or the path
 * flush it beforehand. The path is kept after opening because Unlink, GetSize and the log messages
 * use it.
 */
#include "common/io_file.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "common/logging/log.h"
#include "common/path_util.h"

namespace Common::FS {

const char* AccessModeString(FileAccessMode mode, FileType type) {
    const bool text = type == FileType::TextFile;
    // A type outside the two known ones gives an empty mode, which fopen rejects, so Open then
    // reports a failure.
    if (type != FileType::BinaryFile && !text) {
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return text ? "r" : "rb";
    case FileAccessMode::Write:
    // Both map to "r+", which needs an existing file and keeps its contents; a stream opened for
    // Write can therefore also be read.
    case FileAccessMode::ReadWrite:
        return text ? "r+" : "r+b";
    case FileAccessMode::Append:
        return text ? "a" : "ab";
    case FileAccessMode::ReadAppend:
        return text ? "a+" : "a+b";
    case FileAccessMode::Create:
        return text ? "w" : "wb";
    }
    return "";
}

// Nothing is thrown or returned when opening fails, so the caller has to check IsOpen afterwards.
IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(const char* path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept {
    std::swap(file, other.file);
    std::swap(file_path, other.file_path);
    std::swap(access_mode, other.access_mode);
    std::swap(file_type, other.file_type);
}

// Swapping hands this object's old stream to other, which closes it when it is closed, reopened or
// destroyed, not at the moment of assignment.
IOFile& IOFile::operator=(IOFile&& other) noexcept {
    std::swap(file, other.file);
    std::swap(file_path, other.file_path);
    std::swap(access_mode, other.access_mode);
    std::swap(file_type, other.file_type);
    // A cached descriptor belongs to the stream it came from.
    mapping = 0;
    other.mapping = 0;
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag /*flag*/) {
    // A stream still open from an earlier call is closed first, before file_path changes, so a
    // close error is logged under the old path.
    Close();
    file_path = path;
    access_mode = mode;
    file_type = type;
    errno = 0;
    file = std::fopen(path.c_str(), AccessModeString(mode, type));
    // Saved at once because the logging below may change errno. Success is judged by the stream
    // and not by this number, since a successful fopen may still leave errno set.
    const int result = errno;
    if (!IsOpen()) {
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  PathToUTF8String(file_path), NativeErrorToString(result));
    }
    return result;
}

void IOFile::Close() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    if (std::fclose(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
    }
    // fclose ends the stream even when it reports an error, so the pointer is cleared either way;
    // a second fclose on it would be undefined.
    file = nullptr;
    mapping = 0;
}

// Removes only the name: the open stream goes on working and the data lasts until it is closed.
// GetSize looks the file up by path, so it fails once the name is gone.
void IOFile::Unlink() {
    if (!IsOpen()) {
        return;
    }
    if (::unlink(file_path.c_str()) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to unlink the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
    }
}

uintptr_t IOFile::GetFileMapping() {
    ASSERT(IsOpen());
    // Zero stands for "not fetched yet", which is why Close and move assignment reset the field.
    if (mapping == 0) {
        mapping = static_cast<uintptr_t>(::fileno(file));
    }
    return mapping;
}

std::string IOFile::ReadString(std::size_t length) {
    if (!IsOpen()) {
        return {};
    }
    std::string text(length, '\0');
    // Trimmed to what was really read: asking for 100 bytes with 40 left returns a string of 40.
    text.resize(ReadRaw<char>(text.data(), length));
    return text;
}

bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
        return false;
    }
    return true;
}

// Goes further than Flush, which only hands buffered bytes to the kernel; fsync then waits for
// them to reach the storage device. The flush has to come first, as fsync knows nothing of the
// stdio buffer.
bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
        return false;
    }
    return true;
}

// Growing the file fills the new part with zero bytes. The stream position is not moved, so after
// shrinking it may lie past the end.
bool IOFile::SetSize(u64 size) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    // Buffered data must land before the length changes under it.
    if (std::fflush(file) != 0 || ::ftruncate(::fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(file_path), size, GetLastErrorMsg());
        return false;
    }
    return true;
}

u64 IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    // The size comes from the file system, which does not count bytes still held in the stream's
    // buffer.
    std::fflush(file);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(file_path), ec.message());
        // A failed lookup and a closed file both give 0, the same as an empty file; only the
        // lookup failure is logged.
        return 0;
    }
    return size;
}

bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    if (!IsOpen()) {
        return false;
    }
    int whence = SEEK_SET;
    switch (origin) {
    case SeekOrigin::SetOrigin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::CurrentPosition:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    default:
        UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
    }
    errno = 0;
    if (::fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(file_path), offset, static_cast<u32>(origin), GetLastErrorMsg());
        return false;
    }
    return true;
}

s64 IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    errno = 0;
    // Gives -1 when ftello fails, while a closed file gives 0, which is also the start of an open
    // one.
    return static_cast<s64>(::ftello(file));
}

} // namespace Common::FS
