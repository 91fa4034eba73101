#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace Common::FS;

std::string ReadText(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream{path, std::ios::binary} << text;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Temporary(std::string_view name, std::string_view unique = "Ab12Cd") {
    return OwnItemPrefix(name, TemporaryMarker) + std::string{unique};
}

// Names a user gives copies of their files, and near misses of our own form: none is taken for
// an item of ours.
TEST(AtomicFile, OnlyOurOwnFormIsOurs) {
    struct Case {
        std::string entry;
        std::string_view of; // empty: a user's file
    };
    const Case cases[] = {
        {Temporary("launcher.json"), "launcher.json"},
        {Temporary("param.bin", "000000"), "param.bin"},
        {"launcher.json.backup", ""},
        {"ombrel4.ini.251228", ""},
        {"param.bin.Ab12Cd", ""},
        {"trophies.dat.XXXXXX", ""},
        {Temporary("param.bin", "Ab12C"), ""},
        {Temporary("param.bin", "Ab-12C"), ""},
        {Temporary("param.bin") + "x", ""},
        {Temporary(""), ""},
        {"x" + Temporary("param.bin"), ""},
        {OwnItemPrefix("savedata", ImportMarker) + "Zz9Yy8", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OwnItemOf(c.entry, TemporaryMarker), c.of) << c.entry;
    }
    EXPECT_EQ(OwnItemOf(OwnItemPrefix("savedata", ImportMarker) + "Zz9Yy8", ImportMarker),
              "savedata");
}

// The clean-up removes the temporary files of the names, also beside the file a linked name
// leads to, and nothing a user made: copies under any name, a folder of our form, another
// name's temporary.
TEST(AtomicFile, CleanUpKeepsEveryUserFile) {
    TestSupport::TempDir temp{"atomic_file"};
    const fs::path user = temp.path() / "user";
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(user);
    fs::create_directories(elsewhere);
    const std::vector<std::string> kept = {
        "launcher.json.backup",  "ombrel4.ini.backup", "ombrel4.ini.251228",
        "trophies.dat.backup",   "param.bin.backup",   "icon0.png.backup",
        "launcher.json.Ab12Cd",  Temporary("other.txt"), Temporary("launcher.json") + "7",
    };
    for (const std::string& name : kept) {
        WriteText(user / name, "the user's");
    }
    fs::create_directory(user / Temporary("ombrel4.ini"));
    // Only regular files are ours: a link or a FIFO of our form is the user's.
    WriteText(user / "target.txt", "the user's");
    fs::create_symlink("target.txt", user / Temporary("launcher.json", "Link00"));
    ASSERT_EQ(::mkfifo((user / Temporary("ombrel4.ini", "Fifo00")).c_str(), 0600), 0);
    WriteText(user / Temporary("launcher.json"), "left by a kill");
    WriteText(user / Temporary("ombrel4.ini", "q9W8e7"), "left by a kill");
    WriteText(elsewhere / "real.ini", "settings");
    WriteText(elsewhere / Temporary("real.ini"), "left by a kill");
    WriteText(elsewhere / "real.ini.backup", "the user's");
    fs::create_symlink("../elsewhere/real.ini", user / "ombrel4.ini");

    const std::string_view names[] = {"launcher.json", "ombrel4.ini"};
    RemoveStaleTemporaries(user.string(), names, std::size(names));
    std::vector<std::string> expected = kept;
    expected.push_back("ombrel4.ini");
    expected.push_back(Temporary("ombrel4.ini"));
    expected.push_back("target.txt");
    expected.push_back(Temporary("launcher.json", "Link00"));
    expected.push_back(Temporary("ombrel4.ini", "Fifo00"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(user), expected);
    EXPECT_EQ(Names(elsewhere), (std::vector<std::string>{"real.ini", "real.ini.backup"}));
}

// A child that runs `work` under ptrace, stopped before it starts; its system calls stop it.
pid_t TracedChild(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    return child;
}

// Steps a traced child from system call to system call, at each entry and exit, until `stop`
// answers true (then true) or the child ends (then false).
bool StepSystemCalls(pid_t child, const std::function<bool(const user_regs_struct&, bool entering)>& stop) {
    int status = 0;
    bool entering = true;
    while (::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) == 0 &&
           ::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            continue;
        }
        user_regs_struct regs{};
        ::ptrace(PTRACE_GETREGS, child, nullptr, &regs);
        if (stop(regs, entering)) {
            return true;
        }
        entering = !entering;
    }
    ::waitpid(child, &status, 0);
    return false;
}

bool IsRename(const user_regs_struct& regs) {
    return regs.orig_rax == SYS_rename || regs.orig_rax == SYS_renameat || regs.orig_rax == SYS_renameat2;
}

// The calls of a child running `work` that make a write last: "fsync <path>" for each flush (the
// path the descriptor names) and "rename" for each rename, in order, watched through ptrace.
std::vector<std::string> DurabilityCalls(const std::function<void()>& work) {
    std::vector<std::string> calls;
    const pid_t child = TracedChild(work);
    StepSystemCalls(child, [&](const user_regs_struct& regs, bool entering) {
        if (entering && (regs.orig_rax == SYS_fsync || regs.orig_rax == SYS_fdatasync)) {
            char link[PATH_MAX] = {};
            const std::string fd = "/proc/" + std::to_string(child) + "/fd/" +
                                   std::to_string(regs.rdi);
            const ssize_t n = ::readlink(fd.c_str(), link, sizeof(link) - 1);
            calls.push_back("fsync " + std::string{link, n > 0 ? static_cast<size_t>(n) : 0});
        } else if (!entering && IsRename(regs) && static_cast<long long>(regs.rax) == 0) {
            calls.push_back("rename");
        }
        return false;
    });
    return calls;
}

// A child running `work` under ptrace, held at the entry of its first rename; -1 when it ended
// without one.
pid_t StoppedAtRename(const std::function<void()>& work) {
    const pid_t child = TracedChild(work);
    const bool held = StepSystemCalls(child, [](const user_regs_struct& regs, bool entering) {
        return entering && IsRename(regs);
    });
    return held ? child : -1;
}

// A temporary file a live writer holds stays through a clean-up (of another process, as at a
// second program's start); once the writer is gone the next clean-up removes it. The writer is
// WriteAtomically itself, held just before its rename.
TEST(AtomicFile, CleanUpSparesALiveWritersTemporary) {
    TestSupport::TempDir temp{"atomic_file"};
    const fs::path file = temp.path() / "trophies.dat";
    WriteText(file, "old");
    const pid_t writer =
        StoppedAtRename([&] { ::_exit(WriteAtomically(file.string(), "new", 3) ? 0 : 1); });
    ASSERT_GT(writer, 0) << "no rename";
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const std::string& name : Names(temp.path())) {
            if (name.starts_with(Temporary("trophies.dat", ""))) {
                found.push_back(name);
            }
        }
        return found;
    };
    ASSERT_EQ(temporaries().size(), 1u) << "the writer's temporary";
    const std::string_view names[] = {"trophies.dat"};
    RemoveStaleTemporaries(temp.path().string(), names, 1);
    EXPECT_EQ(temporaries().size(), 1u) << "a live writer's temporary was removed";
    ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    RemoveStaleTemporaries(temp.path().string(), names, 1);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(ReadText(file), "old");
}

// A rewrite lasts: the new bytes are on disk before the rename, and the folder after it.
TEST(AtomicFile, DataIsSyncedBeforeTheRenameAndTheFolderAfter) {
    TestSupport::TempDir temp{"atomic_file"};
    const fs::path file = temp.path() / "trophies.dat";
    WriteText(file, "old");
    const std::vector<std::string> calls =
        DurabilityCalls([&] { ::_exit(WriteAtomically(file.string(), "new", 3) ? 0 : 1); });
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const fs::path temporary = temp.path() / Temporary("trophies.dat", "");
    EXPECT_TRUE(calls[0].starts_with("fsync " + temporary.string())) << calls[0];
    EXPECT_EQ(calls[1], "rename");
    EXPECT_EQ(calls[2], "fsync " + fs::canonical(temp.path()).string());
}

// A rewrite keeps the file's mode (a private file stays private), also through a link; a file
// the user made read-only is not replaced; a new file is 0644.
TEST(AtomicFile, RewriteKeepsTheModeAndSparesReadOnlyFiles) {
    TestSupport::TempDir temp{"atomic_file"};
    const ::mode_t mask = ::umask(022);
    struct Case {
        ::mode_t mode; // 0: no file yet
        bool replaced;
    };
    const Case cases[] = {{0600, true}, {0640, true}, {0755, true}, {0200, true},
                          {0444, false}, {0400, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path real = temp.path() / ("file" + std::to_string(c.mode));
        const fs::path link = temp.path() / ("link" + std::to_string(c.mode));
        fs::create_symlink(real.filename(), link);
        if (c.mode != 0) {
            WriteText(real, "old");
            ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        }
        EXPECT_EQ(IsReadOnlyFile(link.string()), !c.replaced);
        errno = 0;
        EXPECT_EQ(WriteAtomically(link.string(), "new", 3), c.replaced);
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode != 0 ? c.mode : 0644);
        if (c.replaced) {
            ::chmod(real.c_str(), 0600);
            EXPECT_EQ(ReadText(real), "new");
        } else {
            EXPECT_EQ(errno, EACCES);
            ::chmod(real.c_str(), 0600);
            EXPECT_EQ(ReadText(real), "old");
        }
    }
    ::umask(mask);
    for (const auto& entry : fs::directory_iterator{temp.path()}) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ombrel4-")) << entry.path();
    }
}

// A write to a linked file goes where the link leads, through relative links and chains of
// links, and the links stay; a link that leads nowhere yet gets its file; links in a loop are
// refused.
TEST(AtomicFile, WritesThroughLinks) {
    TestSupport::TempDir temp{"atomic_file"};
    const fs::path user = temp.path() / "user";
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(user);
    fs::create_directories(elsewhere);
    WriteText(elsewhere / "launcher.json", "old");
    fs::create_symlink("../elsewhere/launcher.json", user / "middle.json");
    fs::create_symlink("middle.json", user / "launcher.json");
    fs::create_symlink(elsewhere / "missing.ini", user / "ombrel4.ini");
    fs::create_symlink("loop_b", user / "loop_a");
    fs::create_symlink("loop_a", user / "loop_b");

    EXPECT_EQ(WriteTarget((user / "launcher.json").string()),
              (user / "../elsewhere/launcher.json").string());
    ASSERT_TRUE(WriteAtomically((user / "launcher.json").string(), "new", 3));
    EXPECT_TRUE(fs::is_symlink(user / "launcher.json"));
    EXPECT_TRUE(fs::is_symlink(user / "middle.json"));
    EXPECT_EQ(ReadText(elsewhere / "launcher.json"), "new");

    ASSERT_TRUE(WriteAtomically((user / "ombrel4.ini").string(), "vsync=1\n", 8));
    EXPECT_TRUE(fs::is_symlink(user / "ombrel4.ini"));
    EXPECT_EQ(ReadText(elsewhere / "missing.ini"), "vsync=1\n");

    errno = 0;
    EXPECT_FALSE(WriteAtomically((user / "loop_a").string(), "x", 1));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(Names(user), (std::vector<std::string>{"launcher.json", "loop_a", "loop_b",
                                                     "middle.json", "ombrel4.ini"}));
    EXPECT_EQ(Names(elsewhere), (std::vector<std::string>{"launcher.json", "missing.ini"}));
}

// A damaged file goes aside under a free name, never over an earlier one, and a linked one goes
// aside where the link leads.
TEST(AtomicFile, MoveAsideTakesAFreeName) {
    TestSupport::TempDir temp{"atomic_file"};
    const fs::path dir = temp.path();
    WriteText(dir / "trophies.dat", "first");
    EXPECT_EQ(MoveAside((dir / "trophies.dat").string()), (dir / "trophies.dat.damaged").string());
    WriteText(dir / "trophies.dat", "second");
    EXPECT_EQ(MoveAside((dir / "trophies.dat").string()),
              (dir / "trophies.dat.damaged-2").string());
    EXPECT_EQ(ReadText(dir / "trophies.dat.damaged"), "first");
    EXPECT_EQ(ReadText(dir / "trophies.dat.damaged-2"), "second");
    EXPECT_FALSE(fs::exists(dir / "trophies.dat"));

    fs::create_directories(dir / "real");
    WriteText(dir / "real" / "mask", "third");
    fs::create_symlink("real/mask", dir / "linked.dat");
    EXPECT_EQ(MoveAside((dir / "linked.dat").string()), (dir / "real/mask.damaged").string());
    EXPECT_TRUE(fs::is_symlink(dir / "linked.dat"));
    EXPECT_EQ(MoveAside((dir / "missing").string()), "");
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
