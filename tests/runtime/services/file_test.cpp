/*
 * Drives the guest file calls against a real temporary folder and compares results, descriptor
 * numbers and host files with fixed expectations. The fixture builds a game folder and configures
 * the runtime with it and a user folder, and the tests then go through guest paths such as /app0
 * and /temp0. The same operations are seen in three forms: the runtime_file calls return a
 * negative errno, the sce forms return 0x80020000 plus the guest error number, and the posix forms
 * return -1 and leave that number in runtime_errno. Descriptor numbers, the mount table and the
 * error slot belong to the runtime and not to the fixture, so the tests close what they open and
 * zero the error slot where a stale value could mislead.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/thread.h"
#include "runtime/services/file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Creates or truncates the file, so an empty string leaves a file of zero bytes. The parent folder
// must exist. ASSERT_NE returns from this helper alone: a failed open marks the test as failed,
// but the caller runs on.
void write_file(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The count includes ".", ".." and the descriptor opendir itself holds, so it is higher than the
// true number by a constant. Compare two results with each other; don't read one as an absolute
// count.
int open_host_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

// temp is declared ahead of the paths built from it and owns everything below root. SetUp creates
// no folders under user, yet tests write straight into user/temp0 and user/data, so they depend on
// runtime_file_configure having made them.
class GuestFiles : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"guest_files"};

    void SetUp() override {
        root = temp.path();
        game = root / "game";
        user = root / "user";
        fs::create_directories(game / "data");
        fs::create_directories(game / "movie");
        fs::create_directories(root / "movies");
        write_file(game / "data" / "x.bin", "game bytes");
        write_file(root / "movies" / "a.mp4", "movie");
        runtime_file_configure(game.c_str(), user.c_str());
    }
    // Returns the host path, or an empty string when translation fails, with the errno value in
    // *error. The 2048 bytes leave room for the longest accepted guest path plus the host root, so
    // a length error seen through this helper comes from the guest path.
    std::string translated(const char* guest, int* error) {
        char out[2048];
        *error = runtime_file_translate(guest, out, sizeof(out));
        return *error == 0 ? std::string(out) : std::string();
    }

    fs::path root, game, user;
};

TEST_F(GuestFiles, TranslationMatchesWholeComponentsAndStaysInsideMounts) {
    ASSERT_EQ(runtime_file_mount("/app0/movie", (root / "movies").c_str()), 0);
    const std::string g = game.string();
    const std::string u = user.string();
    // An empty host means the call must fail. The climbing cases show where folding stops:
    // /app0/movie/../x becomes /app0/x and is accepted, but a second ".." would remove /app0
    // itself and gives EACCES. /temp0/../app0/data/x.bin is refused for the same reason, though
    // the folded path would name a readable file.
    struct Case {
        const char* guest;
        int error;
        std::string host;
    } cases[] = {
        {"/app0/data/x.bin", 0, g + "/data/x.bin"},
        {"data/x.bin", 0, g + "/data/x.bin"},
        {"/app0", 0, g},
        {"/app0x/data", ENOENT, ""},
        {"/hostappx/a", ENOENT, ""},
        {"/app0/movie/a.mp4", 0, (root / "movies").string() + "/a.mp4"},
        {"/app0/movies/a.mp4", 0, g + "/movies/a.mp4"},
        {"/temp0/a..b", 0, u + "/temp0/a..b"},
        {"/temp0//a/./b", 0, u + "/temp0/a/b"},
        {"/temp0/a/..", 0, u + "/temp0"},
        {"/temp0/a/../b", 0, u + "/temp0/b"},
        {"/./app0/data/x.bin", 0, g + "/data/x.bin"},
        // ".." never climbs above the root of the mount the path lands in.
        {"/app0/../etc/passwd", EACCES, ""},
        {"/temp0/..", EACCES, ""},
        {"/temp0/../app0/data/x.bin", EACCES, ""},
        {"/app0/movie/../../x", EACCES, ""},
        {"/app0/movie/../x", 0, g + "/x"},
        {"../x", EACCES, ""},
        {"", ENOENT, ""},
        {nullptr, ENOENT, ""},
    };
    for (const Case& c : cases) {
        int error = -1;
        const std::string host = translated(c.guest, &error);
        EXPECT_EQ(error, c.error) << (c.guest ? c.guest : "(null)");
        EXPECT_EQ(host, c.host) << (c.guest ? c.guest : "(null)");
    }
    // Eight bytes cannot hold the host path, and the answer must be an error instead of a
    // shortened path that could name another file.
    char small[8];
    EXPECT_EQ(runtime_file_translate("/app0/data/x.bin", small, sizeof(small)), ENAMETOOLONG);
    // A guest path longer than the work buffer is refused, not cut to another file's name.
    const std::string cut = "/app0/data/x.bin/" + std::string(1006, 'z');
    ASSERT_EQ(cut.size(), 1023u);
    int error = 0;
    translated(cut.c_str(), &error);
    EXPECT_EQ(error, 0);
    translated((cut + "z").c_str(), &error);
    EXPECT_EQ(error, ENAMETOOLONG);
    // The limit applies to the path as given. This one is 23 + 1010 = 1033 characters long, but
    // folding the two ".." would leave /app0/ and the dots, 1016 in all, which would fit.
    translated(("/app0/data/x.bin/../../" + std::string(1010, '.')).c_str(), &error);
    EXPECT_EQ(error, ENAMETOOLONG);
}

TEST_F(GuestFiles, GameFolderIsReadOnlyInBothForms) {
    // Each flag that could change a file is enough for a refusal, even kOpenCreate or kOpenAppend
    // alone. Path errors come first: the path that climbs out of /temp0 reports EACCES and the
    // unknown mount ENOENT, not EROFS.
    struct Case {
        const char* path;
        s32 flags;
        int result;
    } cases[] = {
        {"/app0/new.bin", file::kOpenWriteOnly | file::kOpenCreate, -EROFS},
        {"data/x.bin", file::kOpenReadWrite, -EROFS},
        {"/./app0/new.bin", file::kOpenCreate, -EROFS},
        {"/temp0/../app0/new.bin", file::kOpenCreate, -EACCES},
        {"/hostapp/data/x.bin", file::kOpenAppend, -EROFS},
        {"/hostappx/new.bin", file::kOpenCreate, -ENOENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_file_open(c.path, c.flags, 0), c.result) << c.path;
    }
    // An error code alone doesn't prove the host was left untouched, so the folder is looked at as
    // well.
    EXPECT_FALSE(fs::exists(game / "new.bin"));
    // 0x8002001E is 0x80020000 + 30, where 30 is EROFS. The cast makes it the negative s32 that
    // the sce form returns.
    EXPECT_EQ(file::sce_open("/app0/new.bin", file::kOpenCreate | file::kOpenWriteOnly, 0),
              static_cast<s32>(0x8002001E));
    *runtime_errno() = 0;
    EXPECT_EQ(file::posix_mkdir("/app0/sub", 0), -1);
    EXPECT_EQ(*runtime_errno(), 30);
    EXPECT_EQ(file::sce_unlink("/app0/data/x.bin"), static_cast<s32>(0x8002001E));
    // /temp0/a doesn't exist, so EROFS here also shows that the read-only destination is reported
    // ahead of the missing source.
    EXPECT_EQ(file::sce_rename("/temp0/a", "/app0/a"), static_cast<s32>(0x8002001E));
    EXPECT_EQ(file::sce_truncate("data/x.bin", 0), static_cast<s32>(0x8002001E));
    EXPECT_TRUE(fs::exists(game / "data" / "x.bin"));
    // Reading the game folder stays allowed.
    const int fd = runtime_file_open("/app0/data/x.bin", 0, 0);
    // Numbers 0 to 2 are already taken, so the first file a guest opens gets 3. A higher number
    // would mean an earlier open was never given back.
    ASSERT_EQ(fd, 3);
    char buffer[16] = {};
    // The file holds 10 bytes and 16 are asked for, so the read is short. The zeroed buffer
    // supplies the terminator that the string comparison needs.
    EXPECT_EQ(runtime_file_read(fd, buffer, sizeof(buffer)), 10);
    EXPECT_STREQ(buffer, "game bytes");
    // A null buffer is accepted when nothing is to be copied; with a count above zero it gives
    // EFAULT.
    EXPECT_EQ(runtime_file_read(fd, nullptr, 0), 0);
    EXPECT_EQ(runtime_file_read(fd, nullptr, 4), -EFAULT);
    EXPECT_EQ(runtime_file_pread(fd, nullptr, 4, 0), -EFAULT);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(runtime_file_close(fd), -EBADF);
}

TEST_F(GuestFiles, WritesSeeksAndErrorsInBothForms) {
    const int fd = runtime_file_open("/temp0/out.bin", file::kOpenReadWrite | file::kOpenCreate, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "0123456789", 10), 10);
    // The positioned write turns the file into 0123AB6789, so four bytes from offset 3 read back
    // as 3AB6.
    EXPECT_EQ(file::sce_pwrite(fd, "AB", 2, 4), 2);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 0), 0);
    char buffer[16] = {};
    EXPECT_EQ(file::sce_pread(fd, buffer, 4, 3), 4);
    EXPECT_STREQ(buffer, "3AB6");
    // Origins 0, 1 and 2 are start, current and end; 3 is refused. After the cut to 5 bytes, a
    // seek to the end must report the new size.
    EXPECT_EQ(runtime_file_lseek(fd, 0, 3), -EINVAL);
    EXPECT_EQ(file::sce_ftruncate(fd, 5), 0);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 2), 5);
    EXPECT_EQ(file::sce_fsync(fd), 0);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(fs::file_size(user / "temp0" / "out.bin"), 5u);
    // The file was created with mode 0. Were that passed on to the host, the file could not be
    // opened for writing again, so the owner's write bit must be set whatever the guest asked for.
    EXPECT_EQ((fs::status(user / "temp0" / "out.bin").permissions() & fs::perms::owner_write),
              fs::perms::owner_write);

    EXPECT_EQ(file::sce_mkdir("/temp0/sub", 0), 0);
    EXPECT_EQ(file::sce_rename("/temp0/out.bin", "/temp0/sub/moved.bin"), 0);
    EXPECT_EQ(file::sce_check_reachability("/temp0/sub/moved.bin"), 0);
    // Guest numbers differ from the host's: ENOTEMPTY is 66 here but 39 on Linux, so passing the
    // host value through would report another error. The folder can be removed once the moved file
    // is gone.
    EXPECT_EQ(file::sce_rmdir("/temp0/sub"), static_cast<s32>(0x80020000 | 66)); // ENOTEMPTY
    EXPECT_EQ(file::sce_unlink("/temp0/sub/moved.bin"), 0);
    EXPECT_EQ(file::sce_rmdir("/temp0/sub"), 0);
    EXPECT_EQ(file::posix_access("/temp0", 2), 0);

    // The calls run while the table is being built, in the order written, and the loop only
    // compares their stored results. Both columns are s64, so the negative s32 codes are
    // sign-extended alike.
    struct Case {
        s64 result;
        s64 sce;
        int posix_errno;
    } cases[] = {
        {file::sce_read(1023, buffer, 1), static_cast<s32>(0x80020009), 9},
        {file::sce_open("/temp0/missing", 0, 0), static_cast<s32>(0x80020002), 2},
        {file::sce_open("/nowhere/x", 0, 0), static_cast<s32>(0x80020002), 2},
        {file::sce_open("/app0/../x", 0, 0), static_cast<s32>(0x8002000D), 13},
        {file::sce_stat("/temp0", nullptr), static_cast<s32>(0x8002000E), 14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.sce);
    }
    *runtime_errno() = 0;
    EXPECT_EQ(file::posix_read(1023, buffer, 1), -1);
    EXPECT_EQ(*runtime_errno(), 9);
    EXPECT_EQ(file::posix_open("/temp0/missing", 0, 0), -1);
    EXPECT_EQ(*runtime_errno(), 2);
    // At 7 + 1010 = 1017 characters the path is within the 1023 limit, but its last name is far
    // longer than the 255 bytes Linux allows for one. The host's number for that error is 36 and
    // the guest's is 63.
    const std::string long_path = "/temp0/" + std::string(1010, 'n');
    EXPECT_EQ(file::posix_open(long_path.c_str(), 0, 0), -1);
    EXPECT_EQ(*runtime_errno(), 63); // ENAMETOOLONG keeps its guest number
}

TEST_F(GuestFiles, WriteToDescriptorOneReachesStandardOutput) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // Text still buffered in stdout would otherwise be flushed into the pipe and mix with the
    // guest's line.
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(pipe_ends[1], 1);
    // The result is kept and tested only after descriptor 1 is restored, because a failure message
    // printed now would land in the pipe.
    const s64 written = runtime_file_write(1, "guest line\n", 11);
    dup2(saved, 1);
    close(saved);
    // With the last write end closed, the read below returns 0 if nothing arrived instead of
    // blocking forever.
    close(pipe_ends[1]);
    char buffer[32] = {};
    EXPECT_EQ(written, 11);
    EXPECT_EQ(read(pipe_ends[0], buffer, sizeof(buffer)), 11);
    close(pipe_ends[0]);
    EXPECT_STREQ(buffer, "guest line\n");
    EXPECT_EQ(runtime_file_close(1), 0);
}

TEST_F(GuestFiles, RunningOutOfDescriptorsLeaksNoHostDescriptor) {
    const int before = open_host_descriptors();
    std::vector<int> fds;
    // Numbers 3 to 1023 make 1021 descriptors, which together with 0, 1 and 2 fill a table of
    // 1024. Each open must return the next number in turn.
    for (int i = 0; i < 1021; ++i) {
        const int fd = runtime_file_open("/app0/data/x.bin", 0, 0);
        ASSERT_EQ(fd, 3 + i);
        fds.push_back(fd);
    }
    // Taken with the table full: the refused opens below, for a file and for a folder, must close
    // any host descriptor they obtained on the way to EMFILE.
    const int full = open_host_descriptors();
    EXPECT_EQ(runtime_file_open("/app0/data/x.bin", 0, 0), -EMFILE);
    EXPECT_EQ(runtime_file_open("/app0/data", 0, 0), -EMFILE);
    EXPECT_EQ(file::sce_open("/app0/data/x.bin", 0, 0), static_cast<s32>(0x80020018));
    EXPECT_EQ(open_host_descriptors(), full);
    // The lowest free descriptor is given out first.
    EXPECT_EQ(runtime_file_close(500), 0);
    // 500 is closed before 10, so a table that reused the most recently or the earliest freed
    // number could be told apart: 10 must come back first, which rules out reuse in closing order.
    EXPECT_EQ(runtime_file_close(10), 0);
    EXPECT_EQ(runtime_file_open("/app0/data/x.bin", 0, 0), 10);
    EXPECT_EQ(runtime_file_open("/app0/data/x.bin", 0, 0), 500);
    // The list is still right after the reuse, since 10 and 500 were both handed out again.
    for (int fd : fds) {
        EXPECT_EQ(runtime_file_close(fd), 0);
    }
    EXPECT_EQ(open_host_descriptors(), before);
}

TEST_F(GuestFiles, DirectoryRecordsStopAtTheBufferBoundary) {
    // Names of 100 bytes make 112-byte records: four fit in 512 bytes, never a fifth's part.
    std::vector<std::string> names;
    // Nine files, 'a' to 'i', plus "sub", "." and ".." give 12 entries, so reading them takes
    // several calls and the position has to carry over from one to the next.
    for (char c = 'a'; c < 'a' + 9; ++c) {
        names.push_back(std::string(100, c));
        write_file(user / "temp0" / names.back(), "");
    }
    fs::create_directory(user / "temp0" / "sub");
    const int fd = runtime_file_open("/temp0", file::kOpenDirectory, 0);
    ASSERT_GE(fd, 3);
    std::vector<char> buffer(512);
    // 512 bytes is the smallest buffer accepted; one byte less is an error even though several
    // short records would fit.
    EXPECT_EQ(runtime_file_getdents(fd, buffer.data(), 511, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_getdents(fd, nullptr, 512, nullptr), -EFAULT);
    EXPECT_EQ(runtime_file_read(fd, buffer.data(), 1), -EISDIR);

    std::vector<std::string> seen;
    u32 expected_number = 1;
    s64 base = -1;
    // The bound keeps a position that never advances from looping without end. A result of 0 marks
    // the end of the folder.
    for (int call = 0; call < 20; ++call) {
        const int n = runtime_file_getdents(fd, buffer.data(), 512, &base);
        ASSERT_GE(n, 0);
        // base receives the position before the call, counted in entries: 0 at first, then the
        // number of records already returned.
        EXPECT_EQ(base, static_cast<s64>(expected_number - 1));
        if (n == 0) {
            break;
        }
        // A record holds a 4-byte number, a 2-byte length, a type byte, a name length byte and the
        // name from byte 8 on. The length is the step to the next record.
        for (int at = 0; at < n;) {
            u32 number;
            u16 length;
            std::memcpy(&number, &buffer[at], 4);
            std::memcpy(&length, &buffer[at + 4], 2);
            const u8 type = static_cast<u8>(buffer[at + 6]);
            const u8 name_length = static_cast<u8>(buffer[at + 7]);
            const std::string name(&buffer[at + 8], name_length);
            EXPECT_EQ(number, expected_number++);
            // Header, name and terminator are rounded up to a multiple of 8. A name of 100 gives
            // 116 & ~7 = 112, and "sub" gives 19 & ~7 = 16.
            EXPECT_EQ(length, ((name_length + 16) & ~7));
            EXPECT_EQ(length % 8, 0);
            EXPECT_EQ(buffer[at + 8 + name_length], '\0');
            // 4 marks a folder and 8 a regular file.
            EXPECT_EQ(type, name == "sub" || name == "." || name == ".." ? 4 : 8) << name;
            seen.push_back(name);
            at += length;
            ASSERT_LE(at, n);
        }
    }
    EXPECT_EQ(seen.size(), 9u + 3u);
    for (const char* wanted : {".", "..", "sub"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), wanted), seen.end()) << wanted;
    }
    // Seeking to entry 2 makes the next record the third, numbered 3.
    EXPECT_EQ(runtime_file_lseek(fd, 2, 1), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, -1, 0), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, 2, 0), 2);
    ASSERT_GT(runtime_file_getdents(fd, buffer.data(), 512, nullptr), 0);
    u32 number;
    std::memcpy(&number, buffer.data(), 4);
    EXPECT_EQ(number, 3u);
    // Going back must find the same entry as the first pass, so the order of entries has to stay
    // fixed while the folder is open.
    EXPECT_EQ(std::string(&buffer[8], static_cast<u8>(buffer[7])), seen[2]);
    EXPECT_EQ(runtime_file_close(fd), 0);

    const int plain = runtime_file_open("/app0/data/x.bin", 0, 0);
    EXPECT_EQ(runtime_file_getdents(plain, buffer.data(), 512, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_close(plain), 0);
}

TEST_F(GuestFiles, MissingArchivesOpenAsStubs) {
    // No such file was created in the game folder, so the contents come from the runtime: 8 bytes
    // for this .arc name and 16 for the .lmt name below.
    const int fd = runtime_file_open("/app0/x_ex.arc", 0, 0);
    ASSERT_GE(fd, 3);
    // A null destination is refused like a real file's, and the position stays.
    EXPECT_EQ(runtime_file_read(fd, nullptr, 4), -EFAULT);
    EXPECT_EQ(runtime_file_pread(fd, nullptr, 4, 0), -EFAULT);
    EXPECT_EQ(file::sce_read(fd, nullptr, 4), static_cast<s32>(0x8002000E));
    EXPECT_EQ(runtime_file_lseek(fd, 0, 1), 0);
    u8 bytes[16] = {};
    // 5 bytes leave 3 of the 8, so a request for 16 returns 3 and the next one 0, as at the end of
    // a real file.
    EXPECT_EQ(runtime_file_read(fd, bytes, 5), 5);
    EXPECT_EQ(runtime_file_read(fd, bytes + 5, 16), 3);
    EXPECT_EQ(runtime_file_read(fd, bytes, 16), 0);
    const u8 arc[8] = {0x41, 0x52, 0x43, 0x00, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes, arc, 8), 0);
    // Offset 4 of 8 leaves 4 bytes. The position is separate and stands at the end, and after the
    // seek to 8 a step of -9 would land on -1 and is refused.
    EXPECT_EQ(runtime_file_pread(fd, bytes, 16, 4), 4);
    EXPECT_EQ(bytes[0], 0x07);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 2), 8);
    EXPECT_EQ(runtime_file_lseek(fd, -9, 1), -EINVAL);
    EXPECT_EQ(runtime_file_write(fd, "x", 1), -EBADF);
    GuestStat st;
    EXPECT_EQ(runtime_file_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 8);
    // 8 bytes still take up one block. Mode 0x81A4 is octal 100644, a regular file that its owner
    // may write, yet the descriptor itself refuses writes.
    EXPECT_EQ(st.blocks, 1);
    EXPECT_EQ(st.mode, 0x81A4);
    EXPECT_EQ(st.block_size, 4096u);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(runtime_file_stat("/app0/y_uma.lmt", &st), 0);
    EXPECT_EQ(st.size, 16);
    const int lmt = runtime_file_open("/app0/y_uma.lmt", 0, 0);
    EXPECT_EQ(runtime_file_read(lmt, bytes, 16), 16);
    // The expected bytes contain zeros, so the length is given; a string comparison would stop at
    // the fourth byte.
    EXPECT_EQ(std::memcmp(bytes, "LMT\0C\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(runtime_file_close(lmt), 0);
}

// A call on a descriptor that another thread closes finishes on its own file or answers EBADF:
// the host number the close frees goes to the next host open at once, and that file's bytes
// must stay as they were and never be read back; a stub's read never copies from a cleared row.
TEST_F(GuestFiles, CallsRacingTheirCloseStayOnTheirOwnFile) {
    constexpr u64 kSize = 64;
    const std::string own(kSize, 'o');
    // Half the size of the own file and made of another letter, so that a stray read shows by its
    // bytes and a stray fstat by its size of 32 instead of 64.
    const std::string other(kSize / 2, 'X');
    const fs::path other_path = root / "other.bin";
    write_file(other_path, other);
    const struct {
        const char* form;
        const char* path;
        std::function<s64(int, char*)> call;
        bool reads;
    } forms[] = {
        {"pwrite", "/temp0/own.bin", [](int fd, char* b) {
             // The sce form wraps its error, so it is turned back into -EBADF, the one value the
             // caller thread takes as a normal end.
             const s64 n = file::sce_pwrite(fd, b, kSize, 0);
             return n == static_cast<s32>(0x80020000 | EBADF) ? -EBADF : n;
         }, false},
        {"write", "/temp0/own.bin", [](int fd, char* b) { return runtime_file_write(fd, b, kSize); }, false},
        {"pread", "/temp0/own.bin", [](int fd, char* b) { return runtime_file_pread(fd, b, kSize, 0); }, true},
        {"read", "/temp0/own.bin", [](int fd, char* b) {
             // Without the rewind, later passes would read 0 bytes at the end of the file and test
             // nothing. If the close falls between the two calls, the read reports it.
             runtime_file_lseek(fd, 0, 0);
             return runtime_file_read(fd, b, kSize);
         }, true},
        {"stub read", "/app0/x_ex.arc", [](int fd, char* b) {
             runtime_file_lseek(fd, 0, 0);
             return runtime_file_read(fd, b, kSize);
         }, true},
        {"stub pread", "/app0/x_ex.arc", [](int fd, char* b) { return runtime_file_pread(fd, b, kSize, 0); }, true},
        {"fstat", "/temp0/own.bin", [](int fd, char* b) {
             GuestStat st;
             const int result = runtime_file_fstat(fd, &st);
             // Expresses the size as bytes, so the search for 'X' that serves the reads serves
             // fstat too.
             std::memset(b, st.size == static_cast<s64>(kSize / 2) ? 'X' : 'o', kSize);
             return result == 0 ? static_cast<s64>(kSize) : result;
         }, true},
    };
    // A fixed seed gives the same sequence of delays on each run, though thread timing still
    // varies.
    std::mt19937 random{135};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        const bool stub = std::strstr(form.path, ".arc") != nullptr;
        for (int round = 0; round < 150; ++round) {
            const int fd = runtime_file_open(form.path, stub ? 0 : file::kOpenReadWrite | file::kOpenCreate, 0);
            ASSERT_GE(fd, 3);
            if (!stub) {
                ASSERT_EQ(file::sce_pwrite(fd, own.data(), kSize, 0), static_cast<s64>(kSize));
            }
            std::atomic<int> wrong{0};
            std::atomic<bool> started{false};
            std::thread caller([&] {
                char buffer[kSize];
                for (;;) {
                    // Refilled on every pass. For a stub, zeros make a read that reports success
                    // without copying fail the comparison; for the write forms, 'o' is the data
                    // written.
                    std::memset(buffer, stub ? 0 : 'o', kSize);
                    const s64 n = form.call(fd, buffer);
                    started = true;
                    if (n == -EBADF) {
                        return;
                    }
                    if (n < 0) {
                        wrong = static_cast<int>(-n);
                        return;
                    }
                    if (form.reads && stub && std::memcmp(buffer, "ARC", 3) != 0) {
                        wrong = 1000;
                        return;
                    }
                    if (form.reads && !stub && std::memchr(buffer, 'X', static_cast<std::size_t>(n)) != nullptr) {
                        wrong = 1001; // another file's bytes
                        return;
                    }
                }
            });
            // The close waits until one call has completed, so that it falls into a loop already
            // running.
            while (!started) {
                std::this_thread::yield();
            }
            // The shift leaves 12 bits, so the delay is 0 to 4095 turns and the close hits
            // different points of the call. The empty asm keeps the loop from being optimised
            // away.
            for (unsigned spin = random() >> 20; spin > 0; --spin) {
                asm volatile("" ::: "memory");
            }
            ASSERT_EQ(runtime_file_close(fd), 0);
            // The kernel gives out the lowest free number, which is normally the one just
            // released. Opening for writing as well lets a late write succeed and so show up in
            // the file.
            const int next = ::open(other_path.c_str(), O_RDWR);
            ASSERT_GE(next, 0);
            // The caller must finish before next is closed, or its last call could meet a number
            // that is free again and the mix-up would go unseen.
            caller.join();
            ::close(next);
            ASSERT_EQ(wrong.load(), 0) << "round " << round;
        }
    }
    std::string now(kSize, '\0');
    std::FILE* f = std::fopen(other_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Room for 64 bytes where 32 are expected makes growth from a stray write visible as well as
    // changed bytes.
    now.resize(std::fread(now.data(), 1, kSize, f));
    std::fclose(f);
    EXPECT_EQ(now, other); // byte for byte
}

TEST_F(GuestFiles, GuestStatCopiesTheHostRecord) {
    write_file(user / "data" / "stat.bin", std::string(1000, 's'));
    struct stat host {};
    ASSERT_EQ(::stat((user / "data" / "stat.bin").c_str(), &host), 0);
    GuestStat st;
    // The fill makes any byte the call leaves unwritten show up as 0xEE, including in the fields
    // expected to be zero.
    std::memset(&st, 0xEE, sizeof(st));
    ASSERT_EQ(runtime_file_stat("/data/stat.bin", &st), 0);
    u8 raw[120];
    std::memcpy(raw, &st, sizeof(raw));
    // Values are read at byte offsets and not through field names, because the guest depends on
    // the layout of the record.
    auto u32_at = [&](int at) { u32 v; std::memcpy(&v, raw + at, 4); return v; };
    auto s64_at = [&](int at) { s64 v; std::memcpy(&v, raw + at, 8); return v; };
    auto u16_at = [&](int at) { u16 v; std::memcpy(&v, raw + at, 2); return v; };
    EXPECT_EQ(u32_at(0), static_cast<u32>(host.st_dev));
    EXPECT_EQ(u32_at(4), static_cast<u32>(host.st_ino));
    EXPECT_EQ(u16_at(8), static_cast<u16>(host.st_mode));
    EXPECT_EQ(u16_at(10), 1);
    EXPECT_EQ(u32_at(12) | u32_at(16) | u32_at(20), 0u);
    EXPECT_EQ(s64_at(40), host.st_mtim.tv_sec);
    EXPECT_EQ(s64_at(48), host.st_mtim.tv_nsec);
    EXPECT_EQ(s64_at(72), 1000);
    EXPECT_EQ(s64_at(80), host.st_blocks);
    EXPECT_EQ(u32_at(88), static_cast<u32>(host.st_blksize));
    EXPECT_EQ(u32_at(92) | u32_at(96) | u32_at(100), 0u);
    EXPECT_EQ(s64_at(104), s64_at(56));
    EXPECT_EQ(s64_at(112), s64_at(64));
    const int fd = runtime_file_open("/data/stat.bin", 0, 0);
    GuestStat by_fd;
    ASSERT_EQ(runtime_file_fstat(fd, &by_fd), 0);
    // The whole record is compared, so fstat has to write each byte too. Nothing is read from the
    // file in between, which would be able to move its access time.
    EXPECT_EQ(std::memcmp(&by_fd, &st, sizeof(st)), 0);
    EXPECT_EQ(runtime_file_fstat(fd, nullptr), -EFAULT);
    EXPECT_EQ(runtime_file_close(fd), 0);
}

TEST_F(GuestFiles, MountTableHoldsEightyRows) {
    // /app0, /hostapp, /temp0, /download0 and /data are in already.
    for (int i = 0; i < 75; ++i) {
        const std::string prefix = "/m" + std::to_string(i);
        ASSERT_EQ(runtime_file_mount(prefix.c_str(), root.c_str()), 0) << i;
    }
    EXPECT_EQ(runtime_file_mount("/one_more", root.c_str()), -1);
    EXPECT_EQ(runtime_file_mount("/m3", (root / "movies").c_str()), 0);
    int error = 0;
    EXPECT_EQ(translated("/m3/a.mp4", &error), (root / "movies").string() + "/a.mp4");
    runtime_file_unmount("/m3");
    EXPECT_EQ(translated("/m3/a.mp4", &error), "");
    EXPECT_EQ(error, ENOENT);
    // The unmount freed a row, so these refusals are due to the arguments, a prefix of 64
    // characters and a host path of 512, and not to a full table. The last mount shows that the
    // refused ones used up no row.
    EXPECT_EQ(runtime_file_mount(std::string(64, 'p').c_str(), root.c_str()), -1);
    EXPECT_EQ(runtime_file_mount("/long", std::string(512, 'h').c_str()), -1);
    EXPECT_EQ(runtime_file_mount("/one_more", root.c_str()), 0);
}

} // namespace

namespace {

// File calls handed a buffer the game cannot reach (the page at 0x1000, or a buffer running
// into an inaccessible page) answer EFAULT in both forms, as the console's kernel does, and the
// same call with a good buffer then works.
TEST_F(GuestFiles, UnreachableBuffersAnswerFault) {
    // The name file doesn't hide the namespace file in the calls below: a name followed by :: is
    // looked up among namespaces and types only.
    const int file = runtime_file_open("/app0/data/x.bin", 0, 0);
    const int folder = runtime_file_open("/app0/data", 0, 0);
    const int stub = runtime_file_open("/app0/x_ex.arc", 0, 0);
    ASSERT_GE(file, 3);
    ASSERT_GE(folder, 3);
    ASSERT_GE(stub, 3);
    auto* low = reinterpret_cast<char*>(0x1000);
    void* pages = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + 4096, 4096, PROT_NONE), 0);
    // The file has 10 bytes, which would fit into these 16, yet a read of 32 must fail: the whole
    // requested length has to be reachable, not only the part that would be filled.
    char* edge = static_cast<char*>(pages) + 4096 - 16; // 16 good bytes
    alignas(8) static char buffer[1024];
    s64 base = 0;
    const auto stat_at = [](char* at) { return reinterpret_cast<GuestStat*>(at); };
    struct Case {
        const char* what;
        bool posix;
        char* bad;
        std::function<s64(char*)> call;
    };
    const Case cases[] = {
        {"read", false, low, [&](char* b) { return file::sce_read(file, b, 4); }},
        {"read past the page", false, edge, [&](char* b) { return file::sce_read(file, b, 32); }},
        {"read", true, low, [&](char* b) { return file::posix_read(file, b, 4); }},
        {"stub read", false, low, [&](char* b) { return file::sce_read(stub, b, 8); }},
        {"pread", false, low, [&](char* b) { return file::sce_pread(file, b, 4, 0); }},
        {"stub pread", true, low, [&](char* b) { return file::posix_pread(stub, b, 8, 0); }},
        {"stat", false, low, [&](char* b) { return file::sce_stat("/app0/data/x.bin", stat_at(b)); }},
        {"stub stat", true, low, [&](char* b) { return file::posix_stat("/app0/y_ex.arc", stat_at(b)); }},
        {"fstat", false, low, [&](char* b) { return file::sce_fstat(file, stat_at(b)); }},
        {"stub fstat", true, edge, [&](char* b) { return file::posix_fstat(stub, stat_at(b)); }},
        {"getdents", false, low, [&](char* b) { return file::sce_getdents(folder, b, 512); }},
        {"getdents past the page", false, edge,
         [&](char* b) { return file::sce_getdents(folder, b, 512); }},
        {"getdirentries", true, low,
         [&](char* b) { return file::posix_getdirentries(folder, b, 512, &base); }},
        {"getdirentries base", false, low,
         [&](char* b) {
             // Here the entry buffer is good and the bad pointer is the one for base. When the
             // loop passes the good buffer, the real base is used instead.
             return file::sce_getdirentries(folder, buffer, 512,
                                            b == buffer ? &base : reinterpret_cast<s64*>(b));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.what} + (c.posix ? " (POSIX)" : ""));
        if (c.posix) {
            EXPECT_EQ(c.call(c.bad), -1);
            EXPECT_EQ(*runtime_errno(), 14);
        } else {
            EXPECT_EQ(c.call(c.bad), static_cast<s32>(0x8002000E));
        }
        // Rewinding puts the good call at the start of each file, whatever the failed call or an
        // earlier case did to the position.
        for (const int fd : {file, folder, stub}) {
            runtime_file_lseek(fd, 0, 0);
        }
        EXPECT_GE(c.call(buffer), 0);
    }
    munmap(pages, 8192);
    for (const int fd : {file, folder, stub}) {
        runtime_file_close(fd);
    }
}

} // namespace
