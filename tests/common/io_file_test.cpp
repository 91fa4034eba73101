/*
 * Exercises the file wrapper against real files in a temporary directory: which modes create, keep
 * or truncate a file, how positions and sizes move, and who owns the stream after a move. Each
 * test builds its input through the fixture, drives the wrapper, then checks the result from
 * outside with a plain stream, the file system or captured stderr. Failures come in two kinds: a
 * failed open, seek or unlink is logged and execution goes on, while a failed transfer on an open
 * stream or an impossible seek origin ends the process with status 23.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/io_file.h"
#include "common/path_util.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileType;
using Common::FS::IOFile;
using Common::FS::SeekOrigin;

class IOFileTest : public testing::Test {
protected:
    TestSupport::TempDir temp{"velmora-iofile"};

    void SetUp() override {
        dir = temp.path();
    }
    fs::path Make(const std::string& name, const std::string& contents) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller opens it.
        std::ofstream{dir / name, std::ios::binary} << contents;
        return dir / name;
    }
    static std::string Slurp(const fs::path& path) {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    fs::path dir;
};

TEST_F(IOFileTest, OpenModesOnMissingFile) {
    struct Case {
        FileAccessMode mode;
        u32 type;
        bool opens;
    };
    // Read, Write and ReadWrite need an existing file, while Append, ReadAppend and Create make
    // one. Modes 6 and 7 and file type 2 are rejected, and the rejection must come before the file
    // is touched: the last row uses Create, yet no file may appear.
    const Case cases[] = {
        {FileAccessMode::Read, 0, false},
        {FileAccessMode::Write, 0, false},
        {FileAccessMode::ReadWrite, 1, false},
        {FileAccessMode::Append, 0, true},
        {FileAccessMode::ReadAppend, 1, true},
        {FileAccessMode::Create, 0, true},
        {static_cast<FileAccessMode>(6), 0, false},
        {static_cast<FileAccessMode>(7), 1, false},
        {FileAccessMode::Create, 2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh name for each case keeps a file made by one case from letting a later open
        // succeed. Because n is raised here, the messages below count cases from 1.
        const fs::path path = dir / ("missing" + std::to_string(n++));
        testing::internal::CaptureStderr();
        IOFile file{path, c.mode, static_cast<FileType>(c.type)};
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(file.IsOpen(), c.opens) << n;
        EXPECT_EQ(fs::exists(path), c.opens) << n;
        if (c.opens) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find("GPU [Common.Filesystem] <Error> io_file.cpp:"), std::string::npos);
            EXPECT_NE(log.find(fmt::format("Failed to open the file at path={}, error_message=",
                                           path.string())),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(IOFileTest, OpenReturnsErrnoAndWriteDoesNotTruncate) {
    IOFile file;
    // The same object is opened again after each failure, so a failed Open must leave it usable.
    EXPECT_EQ(file.Open(dir / "none", FileAccessMode::Read), ENOENT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.Open(dir / "none", static_cast<FileAccessMode>(6)), EINVAL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error_message=Invalid argument"),
              std::string::npos);

    const fs::path path = Make("data.bin", "abcdef");
    // Write starts at offset 0 and keeps the rest of the file: "XY" over "abcdef" leaves "XYcdef".
    ASSERT_EQ(file.Open(path, FileAccessMode::Write), 0);
    const std::array<u8, 2> xy{'X', 'Y'};
    EXPECT_EQ(file.WriteSpan(std::span<const u8>{xy}), 2u);
    // Closing pushes out buffered bytes, without which the separate reader in Slurp could miss
    // them.
    file.Close();
    EXPECT_EQ(Slurp(path), "XYcdef");

    ASSERT_EQ(file.Open(path, FileAccessMode::Append), 0);
    EXPECT_EQ(file.WriteRaw<u8>("gh", 2), 2u);
    file.Close();
    EXPECT_EQ(Slurp(path), "XYcdefgh");

    // Create, unlike Write, empties a file that already exists.
    ASSERT_EQ(file.Open(path, FileAccessMode::Create, FileType::TextFile), 0);
    file.Close();
    EXPECT_EQ(Slurp(path), "");
}

TEST_F(IOFileTest, SizeSeekTellAndReads) {
    const fs::path path = Make("four.bin", "\x01\x02\x03\x04");
    IOFile file{path, FileAccessMode::ReadAppend};
    ASSERT_TRUE(file.IsOpen());
    // Asking for 10 characters of a 4-byte file gives the 4 that are there, not a padded string.
    EXPECT_EQ(file.ReadString(10), std::string("\x01\x02\x03\x04"));
    EXPECT_TRUE(file.Seek(0));
    u32 word = 0;
    // Counts are in elements, not bytes. Two u32 values are requested but four bytes remain, so
    // one is reported, and the position ends at 4. The expected word has the file's first byte
    // lowest, as on a little-endian machine.
    EXPECT_EQ(file.ReadRaw<u32>(&word, 2), 1u);
    EXPECT_EQ(word, 0x04030201u);
    EXPECT_EQ(file.Tell(), 4);
    // One back from the end of four bytes is 3, and one back from there is 2.
    EXPECT_TRUE(file.Seek(-1, SeekOrigin::End));
    EXPECT_EQ(file.Tell(), 3);
    EXPECT_TRUE(file.Seek(-1, SeekOrigin::CurrentPosition));
    EXPECT_EQ(file.Tell(), 2);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.Seek(-10));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Failed to seek the file at path=" + path.string() +
                  ", offset=-10, origin=0, ec_message=Invalid argument"),
              std::string::npos);

    // Data still in the stream's buffer counts.
    const std::array<char, 3> more{'a', 'b', 'c'};
    IOFile writer{dir / "grow.bin", FileAccessMode::Create};
    EXPECT_EQ(writer.GetSize(), 0u);
    EXPECT_EQ(writer.WriteSpan(std::span<const char>{more}), 3u);
    EXPECT_EQ(writer.GetSize(), 3u);
    // SetSize also grows a file: 3 written bytes become a size of 10.
    EXPECT_TRUE(writer.SetSize(10));
    EXPECT_EQ(writer.GetSize(), 10u);
    EXPECT_TRUE(writer.Flush());
    EXPECT_TRUE(writer.Commit());

    // On an object that was never opened, calls return zero, false or an empty string. Even the
    // write returns 0 here, whereas a write refused by an open stream is fatal.
    IOFile closed;
    EXPECT_EQ(closed.GetSize(), 0u);
    EXPECT_EQ(closed.Tell(), 0);
    EXPECT_FALSE(closed.Seek(0));
    EXPECT_FALSE(closed.Flush());
    EXPECT_FALSE(closed.Commit());
    EXPECT_EQ(closed.ReadString(4), "");
    EXPECT_EQ(closed.WriteSpan(std::span<const char>{more}), 0u);
}

TEST_F(IOFileTest, MoveHandsOverStreamAndUnlinkKeepsItOpen) {
    const fs::path path = Make("m.bin", "xyz");
    IOFile a{path, FileAccessMode::Read};
    const uintptr_t fd = a.GetFileMapping();
    // Descriptors 0 to 2 are the standard streams, so a real file opened here has to be above
    // them.
    EXPECT_GT(fd, 2u);
    IOFile b{std::move(a)};
    EXPECT_FALSE(a.IsOpen());
    ASSERT_TRUE(b.IsOpen());
    EXPECT_EQ(b.GetPath(), path);
    EXPECT_EQ(b.GetFileMapping(), fd);

    IOFile c{Make("other.bin", "q"), FileAccessMode::Read};
    c = std::move(b); // c's old stream now belongs to b
    // Move assignment swaps the two streams, so b stays open with the file that c held, rather
    // than being left empty like a after move construction.
    EXPECT_TRUE(b.IsOpen());
    EXPECT_EQ(c.GetFileMapping(), fd);


    // A re-open must not hand out the descriptor of the stream it closed.
    IOFile holder{Make("h.bin", "h"), FileAccessMode::Read};
    // Opened after holder, so its descriptor is the higher one. POSIX gives out the lowest free
    // number, so once holder is closed the re-open can take holder's number instead of d's old
    // one.
    IOFile d{Make("d1.bin", "1"), FileAccessMode::Read};
    const uintptr_t first = d.GetFileMapping();
    holder.Close(); // frees a lower descriptor for the next open
    d.Open(Make("d2.bin", "2"), FileAccessMode::Read);
    EXPECT_NE(d.GetFileMapping(), first);

    // On POSIX, removing the name leaves an open stream readable, so "xyz" can still be read. The
    // second call finds no name to remove and merely logs that.
    c.Unlink();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(c.ReadString(3), "xyz");
    testing::internal::CaptureStderr();
    c.Unlink();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Failed to unlink the file at path=" + path.string() +
                  ", ec_message=No such file or directory"),
              std::string::npos);
}

TEST_F(IOFileTest, TransferErrorsAndBadOriginAreFatal) {
    const fs::path path = Make("r.bin", "data");
    const fs::path created = dir / "w.bin";
    // These lambdas run inside EXPECT_EXIT, in a child process, so the fatal exit does not end the
    // test program.
    auto bad_origin = [&] {
        IOFile file{path, FileAccessMode::Read};
        file.Seek(0, static_cast<SeekOrigin>(3));
    };
    auto write_to_read_only = [&] {
        IOFile file{path, FileAccessMode::Read};
        file.WriteRaw<u8>("x", 1);
    };
    auto read_from_write_only = [&] {
        // Create opens for writing only, which is why the read below fails with a bad descriptor.
        IOFile file{created, FileAccessMode::Create};
        u8 byte;
        file.ReadRaw<u8>(&byte, 1);
    };
    EXPECT_EXIT(bad_origin(), testing::ExitedWithCode(23),
                "Unreachable code!\nImpossible SeekOrigin 3\nSTOP:");
    EXPECT_EXIT(write_to_read_only(), testing::ExitedWithCode(23),
                "Failed to write to file, error = Bad file descriptor");
    EXPECT_EXIT(read_from_write_only(), testing::ExitedWithCode(23),
                "Failed to read file, error = Bad file descriptor");
}

} // namespace
