/*
 * Tests the on-disk blob store and its seal key against real files in a temporary cache root.
 * Saves and removals are queued for a writer thread, while loads and walks read the game folder at
 * once; tests therefore close the store, which lets the queue run dry, before they look at what
 * was written. Failures are provoked with Linux means such as FIFOs, symbolic links, file locks,
 * size limits and a killed child process. Where only a log line tells the outcome, stderr is
 * captured around the call.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "gpu/shim/velmoraportgpu.h"
#include "tests/support/store_fixture.h"
#include "video_core/cache_storage/storage.h"

namespace Storage {
namespace {

namespace fs = std::filesystem;
using NameSet = std::set<std::string>;

// The store is open before a test body starts, so a test that needs files in place at opening
// closes it, puts them there and opens it again.
class StoreTest : public TestSupport::StoreFixture {
protected:
    DataBase db;

    void SetUp() override {
        StoreFixture::SetUp();
        db.Open();
        ASSERT_TRUE(db.IsOpened());
    }

    // Takes the characters without a terminating zero, so the result can be compared with a file's
    // exact content.
    static std::vector<u8> Bytes(std::string_view text) {
        return {text.begin(), text.end()};
    }
};

TEST_F(StoreTest, FileNamesFollowTheBlobType) {
    EXPECT_TRUE(db.Save(BlobType::ShaderProfile, "profile", Bytes("p")));
    EXPECT_TRUE(db.Save(BlobType::ShaderBinary, "0x0000000000001234_2", std::vector<u32>{7, 8}));
    EXPECT_TRUE(db.Save(BlobType::ShaderMeta, "0x00000000000000ab", Bytes("m")));
    EXPECT_TRUE(db.Save(BlobType::PipelineKey, "c_0x0000000000000001", Bytes("k")));
    // Once closed, the store has given the files their final names, so the exact comparison also
    // shows that no temporary is left.
    db.Close();
    EXPECT_EQ(Names(GameFolder()), (NameSet{"profile.bin", "0x0000000000001234_2.spv",
                                          "0x00000000000000ab.meta", "c_0x0000000000000001.key"}));
    // Two words make eight bytes: the blob is stored bare, with no header around it.
    EXPECT_EQ(ReadFile(GameFolder() / "0x0000000000001234_2.spv").size(), 8u);
}

TEST_F(StoreTest, WritesOnItsOwnNamedThread) {
    // The thread names itself once it runs; Linux keeps 15 bytes of the name.
    bool found = false;
    // Polls for about a second at most. The name has exactly 15 characters, and the newline in the
    // comparison is the one the kernel adds when the file is read.
    for (int tries = 0; !found && tries < 500; ++tries) {
        for (const auto& task : fs::directory_iterator{"/proc/self/task"}) {
            found = found || ReadFile(task.path() / "comm") == "Tarnix:Pipeline\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    EXPECT_TRUE(found);
    db.Close();
    // A joined thread's task entry can outlive the join by a moment: the kernel wakes the joiner
    // before it removes the task.
    for (int tries = 0; found && tries < 500; ++tries) {
        // Reset for each scan, so the loop ends at the first one that meets no thread of that
        // name.
        found = false;
        for (const auto& task : fs::directory_iterator{"/proc/self/task"}) {
            found = found || ReadFile(task.path() / "comm") == "Tarnix:Pipeline\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    EXPECT_FALSE(found);
}

TEST_F(StoreTest, LoadsWhatWasSavedAndWholeWordsOnly) {
    db.Save(BlobType::ShaderMeta, "a", Bytes("first"));
    // Both writes go to one file in the order they were queued, so the second has to win.
    db.Save(BlobType::ShaderMeta, "a", Bytes("second"));
    db.Close();
    db.Open();
    std::vector<u8> bytes;
    db.Load(BlobType::ShaderMeta, "a", bytes);
    EXPECT_EQ(bytes, Bytes("second"));

    // One whole word and three bytes of another. The length is given because the text contains
    // zero bytes, and a string made from the bare literal would end at the first of them.
    WriteFile(GameFolder() / "w.spv", std::string("\x01\x00\x00\x00\x02\x00\x00", 7));
    // Filled beforehand to show that Load replaces the content and does not append to it.
    std::vector<u32> words{9, 9, 9};
    db.Load(BlobType::ShaderBinary, "w", words);
    EXPECT_EQ(words, std::vector<u32>{1});

    // A missing blob empties the vector, whereas a closed store leaves it untouched, as the next
    // test shows.
    db.Load(BlobType::ShaderBinary, "missing", words);
    EXPECT_TRUE(words.empty());
}

TEST_F(StoreTest, ClosedStoreWritesAndReadsNothing) {
    db.Close();
    // False means that the store did not take the blob. True means that it was queued, not that it
    // has reached the disk.
    EXPECT_FALSE(db.Save(BlobType::ShaderMeta, "a", Bytes("x")));
    WriteFile(GameFolder() / "b.meta", "on disk");
    std::vector<u8> out = Bytes("kept");
    db.Load(BlobType::ShaderMeta, "b", out);
    EXPECT_EQ(out, Bytes("kept"));
    db.Clear();
    EXPECT_EQ(Names(GameFolder()), NameSet{"b.meta"});
}

TEST_F(StoreTest, CountsAndWalksOneTypeWithoutTemporaries) {
    WriteFile(GameFolder() / "a.meta", "A");
    // The last extension is .tmp, so an unfinished write is not taken for a blob of its type.
    WriteFile(GameFolder() / "b.meta.tmp", "B");
    WriteFile(GameFolder() / "c.key", "C");
    EXPECT_EQ(db.CountBlobs(BlobType::ShaderMeta), 1u);
    EXPECT_EQ(db.CountBlobs(BlobType::PipelineKey), 1u);
    EXPECT_EQ(db.CountBlobs(BlobType::ShaderBinary), 0u);

    std::vector<std::pair<std::string, std::vector<u8>>> seen;
    // The callback gets the data to keep and the name without its extension, the same form that
    // Save and Load take.
    db.ForEachBlob(BlobType::ShaderMeta, [&](std::vector<u8>&& data, const std::string& name) {
        seen.emplace_back(name, std::move(data));
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "a");
    EXPECT_EQ(seen[0].second, Bytes("A"));

    int calls = 0;
    // The last argument is asked whether to stop, and it is asked before the first blob is handed
    // over.
    db.ForEachBlob(
        BlobType::ShaderMeta, [&](std::vector<u8>&&, const std::string&) { ++calls; },
        [] { return true; });
    EXPECT_EQ(calls, 0);
}

TEST_F(StoreTest, WalkSkipsWhatIsNotABlobAndSurvivesAMissingFolder) {
    // Opening a FIFO for reading normally blocks until a writer comes, so a walk that opened it
    // like a file would hang here.
    ASSERT_EQ(mkfifo((GameFolder() / "fifo.meta").c_str(), 0600), 0);
    fs::create_directory(GameFolder() / "dir.meta");
    // A sparse file just over the limit is refused unread.
    { std::ofstream{GameFolder() / "big.meta"}; }
    fs::resize_file(GameFolder() / "big.meta", MaxBlobSize + 1);
    WriteFile(GameFolder() / "ok.meta", "ok");
    std::vector<std::string> seen;
    db.ForEachBlob(BlobType::ShaderMeta,
                   [&](std::vector<u8>&&, const std::string& name) { seen.push_back(name); });
    EXPECT_EQ(seen, std::vector<std::string>{"ok"});
    // Load applies the same size limit as the walk and leaves the vector empty.
    std::vector<u8> big = Bytes("x");
    db.Load(BlobType::ShaderMeta, "big", big);
    EXPECT_TRUE(big.empty());

    // Refused entries are removed on the writer thread: let it finish before the folder goes.
    db.Close();
    db.Open();
    // The folder disappears under an open store: the walk has to end quietly, the count has to be
    // zero, and seen keeps just the entry from the first walk.
    fs::remove_all(GameFolder());
    db.ForEachBlob(BlobType::ShaderMeta,
                   [&](std::vector<u8>&&, const std::string& name) { seen.push_back(name); });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(db.CountBlobs(BlobType::ShaderMeta), 0u);
}

// A directory, a FIFO or an oversized file in a blob's place is refused once, then removed, and a
// blob of that name can be written again.
TEST_F(StoreTest, WhatStandsInABlobsPlaceIsRemovedAndTheBlobWrittenAgain) {
    // A directory with content, so removing it takes more than deleting one empty entry.
    fs::create_directories(GameFolder() / "dir.meta" / "inner");
    WriteFile(GameFolder() / "dir.meta" / "inner" / "x", "x");
    ASSERT_EQ(mkfifo((GameFolder() / "fifo.key").c_str(), 0600), 0);
    { std::ofstream{GameFolder() / "big.meta"}; }
    fs::resize_file(GameFolder() / "big.meta", MaxBlobSize + 1);
    // These two are met by Load and by Save, where the others are met by a walk.
    fs::create_directory(GameFolder() / "loaded.spv");
    fs::create_directory(GameFolder() / "written.meta");
    WriteFile(GameFolder() / "ok.meta", "ok");

    std::vector<std::string> seen;
    const auto walk = [&](BlobType type) {
        db.ForEachBlob(type, [&](std::vector<u8>&&, const std::string& name) {
            seen.push_back(name);
        });
    };
    walk(BlobType::ShaderMeta);
    walk(BlobType::PipelineKey);
    std::vector<u32> words;
    db.Load(BlobType::ShaderBinary, "loaded", words);
    // A file cannot be renamed over a directory, so the directory has to go before the blob can
    // take its name.
    EXPECT_TRUE(db.Save(BlobType::ShaderMeta, "written", Bytes("w")));
    db.Close();
    EXPECT_EQ(seen, std::vector<std::string>{"ok"});
    EXPECT_EQ(Names(GameFolder()), (NameSet{"ok.meta", "written.meta"}));
    EXPECT_EQ(ReadFile(GameFolder() / "written.meta"), "w");

    db.Open();
    // Anything still standing in a blob's place would be refused, and logged, a second time.
    testing::internal::CaptureStderr();
    walk(BlobType::ShaderMeta);
    walk(BlobType::PipelineKey);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Failed to open"), std::string::npos) << log;
}

// The key is made once beside the game folders, readable by its user only, and kept across
// openings and clears; a file that cannot be a key is replaced.
TEST_F(StoreTest, SealKeyIsMadeOnceBesideTheGameFolders) {
    ASSERT_TRUE(db.Key());
    // Copied, because the store may hold another key after it is opened again.
    const SealKey first = *db.Key();
    const fs::path file = cache_root / SealKeyFileName;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(cache_root), (NameSet{"CUSA00000", std::string{SealKeyFileName}}));
    db.Clear();
    db.Close();
    db.Open();
    EXPECT_EQ(db.Key(), first);
    EXPECT_EQ(LoadSealKey(file), first);

    WriteFile(file, "not a key");
    // The key is read when the store opens, so the damaged file is noticed at the next opening and
    // not before.
    db.Close();
    db.Open();
    ASSERT_TRUE(db.Key());
    EXPECT_NE(*db.Key(), first);
    // The file is exactly as long as the key, with nothing stored beside it.
    EXPECT_EQ(ReadFile(file).size(), first.size());
    EXPECT_EQ(Names(cache_root), (NameSet{"CUSA00000", std::string{SealKeyFileName}}));
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Occurrences(const std::string& text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// A key made anew says so in one line, with why; a key linked in from elsewhere is read, and made
// again, where the link points, and stays a link.
TEST_F(StoreTest, SealKeyMadeAnewSaysSoAndALinkedKeyStaysALink) {
    const fs::path file = cache_root / SealKeyFileName;
    // Closes before the capture starts, so the returned log holds the messages of the opening
    // alone.
    const auto reopen = [&] {
        db.Close();
        testing::internal::CaptureStderr();
        db.Open();
        return testing::internal::GetCapturedStderr();
    };
    fs::remove(file);
    std::string log = reopen();
    EXPECT_EQ(Occurrences(log, "Pipeline store key "), 1u) << log;
    EXPECT_NE(log.find("was missing: a new one is made"), std::string::npos) << log;
    WriteFile(file, "not a key");
    log = reopen();
    EXPECT_EQ(Occurrences(log, "Pipeline store key "), 1u) << log;
    EXPECT_NE(log.find("was damaged: a new one is made"), std::string::npos) << log;
    ASSERT_TRUE(db.Key());
    // The key made by the opening before is intact, so this one has nothing to report.
    log = reopen();
    EXPECT_EQ(Occurrences(log, "Pipeline store key "), 0u) << log;

    const fs::path elsewhere = temp.path() / "keys" / "mine.key";
    fs::create_directories(elsewhere.parent_path());
    // Moves the valid key away and leaves a link in its place, so the next opening has to follow
    // the link to find it.
    fs::rename(file, elsewhere);
    fs::create_symlink(elsewhere, file);
    const SealKey linked = *LoadSealKey(elsewhere);
    log = reopen();
    EXPECT_EQ(db.Key(), linked);
    EXPECT_EQ(Occurrences(log, "Pipeline store key "), 0u) << log;
    WriteFile(elsewhere, "damaged");
    log = reopen();
    ASSERT_TRUE(db.Key());
    EXPECT_NE(*db.Key(), linked);
    EXPECT_NE(log.find("was damaged: a new one is made"), std::string::npos) << log;
    // Renaming a new file over the link would have replaced it with a plain file. The new key has
    // to be put in place at the link's target, and no temporary may stay there.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_EQ(fs::read_symlink(file), elsewhere);
    EXPECT_EQ(LoadSealKey(elsewhere), db.Key());
    EXPECT_EQ(Names(elsewhere.parent_path()), NameSet{"mine.key"});
}

// A pid that no process has any more.
pid_t DeadPid() {
    // The child ends through _exit, which skips the exit handlers and stream buffers it shares
    // with the test program. Waiting for it matters: until then it is a zombie and its pid still
    // exists.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

// Temporaries a killed writer left: blob ones go at the next start that owns the game folder (not
// while another process holds it), key ones of a process no longer alive at the next start.
TEST_F(StoreTest, LeftoversOfKilledWritersGoAtTheNextStartThatOwnsTheirFolder) {
    db.Close();
    const std::string key = std::string{SealKeyFileName};
    const std::string dead = fmt::format("{}.{}.tmp", key, DeadPid());
    const std::string live = fmt::format("{}.1.tmp", key); // init never ends
    // A key temporary is named after its writer's pid. Of these four just the first may go: the
    // second belongs to a living process, the third has no number for a pid, and the fourth does
    // not end in .tmp.
    for (const std::string& name : {dead, live, key + ".x.tmp", key + ".7"}) {
        WriteFile(cache_root / name, "k");
    }
    for (const char* name : {"a_0.spv.tmp", "b.meta.tmp", "keep.spv"}) {
        WriteFile(GameFolder() / name, "x");
    }
    {
        // Another process's store holds the folder.
        const int other = ::open(GameFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // The lock belongs to this open of the folder, not to the process, so it keeps the store
        // out although both are in the same process.
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        db.Open();
        // Without the folder's lock the blob temporaries stay, since they could belong to a writer
        // still at work. The key temporaries are judged by pid alone, so the dead one is gone
        // already.
        EXPECT_EQ(Names(GameFolder()), (NameSet{"a_0.spv.tmp", "b.meta.tmp", "keep.spv"}));
        EXPECT_EQ(Names(cache_root), (NameSet{"CUSA00000", key, live, key + ".x.tmp", key + ".7"}));
        db.Close();
        ::close(other);
    }
    // The lock ended with its descriptor, so this opening owns the folder and may sweep it.
    db.Open();
    EXPECT_EQ(Names(GameFolder()), NameSet{"keep.spv"});
    EXPECT_EQ(ReadFile(GameFolder() / "keep.spv"), "x");
    // The store's own temporaries while it writes are no leftovers.
    EXPECT_TRUE(db.Save(BlobType::ShaderBinary, "keep", Bytes("y")));
    db.Close();
    EXPECT_EQ(Names(GameFolder()), NameSet{"keep.spv"});
}

// The child of the kill run: makes the key anew for ever, until it is killed.
TEST(StoreKeyChild, MakesTheKeyAgainAndAgain) {
    const char* folder = std::getenv("VELMORA_KEY_CHILD_FOLDER");
    if (folder == nullptr) {
        GTEST_SKIP() << "run by the kill run only";
    }
    const fs::path file = fs::path{folder} / SealKeyFileName;
    // LoadSealKey makes a key when there is none, so removing the file first sends each turn
    // through the creation. The loop has no end of its own: the parent kills the process.
    for (;;) {
        ::unlink(file.c_str());
        static_cast<void>(LoadSealKey(file));
    }
}

// A process killed while it makes the key leaves at most its temporary, which the next start
// removes; the key it leaves is whole or none.
TEST_F(StoreTest, KeyCreationKilledMidwayLeavesNothingAfterTheNextStart) {
    const fs::path folder = temp.path() / "kill";
    fs::create_directories(folder);
    const fs::path file = folder / SealKeyFileName;
    const std::string variable = "VELMORA_KEY_CHILD_FOLDER=" + folder.string();
    // A fixed seed gives the same row of delays in each run, though the moment a kill lands still
    // depends on scheduling.
    std::mt19937 random{12345};
    u32 left_behind = 0;
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        char filter[] = "--gtest_filter=StoreKeyChild.MakesTheKeyAgainAndAgain";
        char* argv[] = {const_cast<char*>("storage_child"), filter, nullptr};
        // This is the child's whole environment. The entry points into variable, which therefore
        // has to live until the spawn.
        std::vector<char*> envp{const_cast<char*>(variable.c_str()), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        // Starts this test program once more, with the filter that picks the child's test alone.
        const int spawned =
            posix_spawn(&child, "/proc/self/exe", &quiet, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        // Once the child makes keys, kill it as soon as a temporary of its shows, or after a
        // random moment.
        for (int wait = 0; wait < 5000 && !fs::exists(file); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        // A delay of 0 to 199999 microseconds, so a child whose temporaries are missed is still
        // killed within 0.2 seconds.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds{random() % 200000};
        const auto temporary_shows = [&] {
            std::error_code ec;
            // The child adds and removes entries during the scan, so errors end it through the
            // error code instead of throwing.
            for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
                if (it->path().extension() == ".tmp") {
                    return true;
                }
            }
            return false;
        };
        // Spins without sleeping, because a temporary exists so briefly that a pause would mostly
        // miss it.
        while (std::chrono::steady_clock::now() < until && !temporary_shows()) {
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Counted before the next load, which removes the temporary. The comparison adds 1 for
        // each name that is not the key's.
        for (const std::string& name : Names(folder)) {
            left_behind += name != SealKeyFileName;
        }
        // This load plays the next start. The child has been waited for, so its pid is dead and
        // its temporary can go; if the kill left no key, one is made here.
        const std::optional<SealKey> key = LoadSealKey(file);
        ASSERT_TRUE(key);
        EXPECT_EQ(Names(folder), NameSet{std::string{SealKeyFileName}});
        // Reading the same key again shows that the first load left a whole one on disk.
        EXPECT_EQ(LoadSealKey(file), key);
    }
    // The kills landed while a temporary stood at least once, or the run showed nothing.
    EXPECT_GT(left_behind, 0u);
}

TEST_F(StoreTest, ClearRemovesFilesAndKeepsSubFolders) {
    // Five files, a temporary among them, which is the number the log line has to give.
    for (const char* name : {"profile.bin", "a.meta", "a_0.spv", "g_1.key", "x.key.tmp"}) {
        WriteFile(GameFolder() / name, "x");
    }
    fs::create_directory(GameFolder() / "pipeline-binaries");
    // Has the same extension as a blob in the folder above, so it survives because Clear does not
    // go into sub folders.
    WriteFile(GameFolder() / "pipeline-binaries" / "p.bin", "keep");
    testing::internal::CaptureStderr();
    db.Clear();
    const std::string log = testing::internal::GetCapturedStderr();
    // The store is still open here, so the files have to be gone by the time Clear returns.
    EXPECT_EQ(Names(GameFolder()), NameSet{"pipeline-binaries"});
    EXPECT_EQ(ReadFile(GameFolder() / "pipeline-binaries" / "p.bin"), "keep");
    EXPECT_NE(log.find("Pipeline cache cleared (5 files): it is rebuilt for this build"),
              std::string::npos)
        << log;
}

// A removal runs in order with the writes queued around it; a closed store removes nothing.
TEST_F(StoreTest, RemovalsKeepTheirPlaceAmongTheWrites) {
    EXPECT_TRUE(db.Save(BlobType::PipelineKey, "gone", Bytes("1")));
    EXPECT_TRUE(db.Remove(BlobType::PipelineKey, "gone"));
    EXPECT_TRUE(db.Save(BlobType::ShaderMeta, "again", Bytes("1")));
    EXPECT_TRUE(db.Remove(BlobType::ShaderMeta, "again"));
    // Run out of order, these three would leave no file or one that holds "1".
    EXPECT_TRUE(db.Save(BlobType::ShaderMeta, "again", Bytes("2")));
    // Removing what does not exist is accepted as well: true says that the removal was queued, not
    // that there was a file.
    EXPECT_TRUE(db.Remove(BlobType::ShaderBinary, "never_written"));
    db.Close();
    EXPECT_EQ(Names(GameFolder()), NameSet{"again.meta"});
    EXPECT_EQ(ReadFile(GameFolder() / "again.meta"), "2");
    EXPECT_FALSE(db.Remove(BlobType::ShaderMeta, "again"));
    EXPECT_TRUE(fs::exists(GameFolder() / "again.meta"));
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFile) {
    WriteFile(GameFolder() / "big.key", "old");
    const std::string outside = (temp.path() / "outside").string();
    WriteFile(outside, "outside");
    // The link stands where the writer would put its temporary. Following it would overwrite the
    // file outside the store.
    fs::create_symlink(outside, GameFolder() / "redirect.key.tmp");

    // Writing past the size limit raises this signal, which ends the process by default. When it
    // is ignored, the write fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The 4096-byte blob breaks off at this limit, while the three bytes of the other one fit, so
    // that one can fail through the link alone. Just the soft limit is lowered, so it may be
    // raised again.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    db.Save(BlobType::PipelineKey, "big", std::vector<u8>(4096, 1));
    db.Save(BlobType::PipelineKey, "redirect", Bytes("new"));
    db.Close();
    // The limit holds for the whole process, the writer thread included, so it is lifted after
    // Close has let the writes happen.
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_EQ(ReadFile(GameFolder() / "big.key"), "old");
    EXPECT_FALSE(fs::exists(GameFolder() / "big.key.tmp"));
    EXPECT_EQ(ReadFile(outside), "outside");
    EXPECT_FALSE(fs::exists(GameFolder() / "redirect.key"));
}

TEST_F(StoreTest, SessionEndWritesEveryQueuedBlob) {
    // Frees the game folder for the shared instance, which is the one that the session end closes.
    db.Close();
    DataBase& store = *Common::Singleton<DataBase>::Instance();
    store.Open();
    ASSERT_TRUE(store.IsOpened());
    for (u32 i = 0; i < 1000; ++i) {
        // Name and content both come from i: 300 gives 0x000000000000012c, filled with bytes of
        // 44, since 300 - 256 = 44. The check below can thus work out the content from the name.
        ASSERT_TRUE(store.Save(BlobType::ShaderMeta, fmt::format("{:#018x}", i),
                               std::vector<u8>(512, static_cast<u8>(i))));
    }
    velmoraportgpu_session_end();
    EXPECT_FALSE(store.IsOpened());
    size_t complete = 0;
    for (const auto& entry : fs::directory_iterator{GameFolder()}) {
        // A temporary left by an interrupted write would fail here.
        ASSERT_EQ(entry.path().extension(), ".meta") << entry.path();
        const std::string bytes = ReadFile(entry.path());
        // With base 16, stoul accepts the 0x in front of the digits.
        const u32 i = static_cast<u32>(std::stoul(entry.path().stem().string(), nullptr, 16));
        // Adds 1 only when all 512 bytes match, so a file cut short lowers the total just as a
        // missing one does.
        complete += bytes == std::string(512, static_cast<char>(i));
    }
    EXPECT_EQ(complete, 1000u);
}

// A store folder that cannot be written says so once, however many blobs fail.
TEST_F(StoreTest, AFolderThatCannotBeWrittenSaysSoOnce) {
    db.Close();
    const fs::path unwritable{"/sys/kernel"};
    const int probe = ::open((unwritable / "probe.tmp").c_str(), O_WRONLY | O_CREAT, 0644);
    // The test needs a folder that refuses new files with EACCES even to root. Any other outcome,
    // a success included, means that this system does not offer one here.
    if (probe >= 0 || errno != EACCES) {
        if (probe >= 0) {
            ::close(probe);
        }
        GTEST_SKIP() << "no folder here refuses root's writes";
    }
    // The store's folder is the cache directory plus the serial, so /sys and kernel together lead
    // it to /sys/kernel.
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, unwritable.parent_path());
    SetSerial(unwritable.filename().string());
    testing::internal::CaptureStderr();
    db.Open();
    ASSERT_TRUE(db.IsOpened());
    for (int i = 0; i < 3; ++i) {
        // Each save is accepted, because the failure comes later, on the writer thread.
        EXPECT_TRUE(db.Save(BlobType::ShaderMeta, fmt::format("m{}", i), Bytes("x")));
    }
    db.Close();
    const std::string log = testing::internal::GetCapturedStderr();
    // Puts the shared settings back before the check, so that whatever follows works in the
    // temporary folder again.
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root);
    SetSerial("CUSA00000");
    EXPECT_EQ(Occurrences(log, "Pipeline store folder /sys/kernel cannot be written ("), 1u)
        << log;
}

// Has no store of its own, because the serial has to be set before a store is opened.
class SerialTest : public TestSupport::StoreFixture {};

TEST_F(SerialTest, OnlyAPlainSerialOpensAFolder) {
    WriteFile(cache_root / "root.bin", "root");
    const NameSet before = Names(cache_root);
    const NameSet outside_before = Names(temp.path());
    // Joined to the cache root, these would give the root itself, its parent, a nested folder or a
    // path elsewhere; 65 characters is one over the limit. The last has an explicit length so that
    // its zero byte stays in the string.
    const std::vector<std::string> serials{
        "", ".", "..", "a/b", "../x", "/abs", std::string(65, 'A'), std::string("a\0b", 3)};
    for (const std::string& serial : serials) {
        SetSerial(serial);
        DataBase db;
        db.Open();
        EXPECT_FALSE(db.IsOpened()) << serial;
        // If an empty serial or a dot were accepted, the folder would be the cache root and this
        // would delete root.bin.
        db.Clear();
        EXPECT_FALSE(db.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1}));
        db.Close();
        EXPECT_EQ(Names(cache_root), before) << serial;
        EXPECT_EQ(Names(temp.path()), outside_before) << serial;
    }
    // The longest serial accepted, one character shorter than the one refused above.
    SetSerial(std::string(64, 'A'));
    DataBase longest;
    longest.Open();
    EXPECT_TRUE(longest.IsOpened());
    SetSerial("CUSA00000");
    DataBase db;
    db.Open();
    ASSERT_TRUE(db.IsOpened());
    EXPECT_TRUE(fs::is_directory(GameFolder()));
    // Clearing a valid store stays within its game folder, so the file one level up has to remain.
    db.Clear();
    EXPECT_EQ(ReadFile(cache_root / "root.bin"), "root");
}

} // namespace
} // namespace Storage
