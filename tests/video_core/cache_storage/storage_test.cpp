#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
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

class StoreTest : public TestSupport::StoreFixture {
protected:
    DataBase db;

    void SetUp() override {
        StoreFixture::SetUp();
        db.Open();
        ASSERT_TRUE(db.IsOpened());
    }

    static std::vector<u8> Bytes(std::string_view text) {
        return {text.begin(), text.end()};
    }
};

TEST_F(StoreTest, FileNamesFollowTheBlobType) {
    EXPECT_TRUE(db.Save(BlobType::ShaderProfile, "profile", Bytes("p")));
    EXPECT_TRUE(db.Save(BlobType::ShaderBinary, "0x0000000000001234_2", std::vector<u32>{7, 8}));
    EXPECT_TRUE(db.Save(BlobType::ShaderMeta, "0x00000000000000ab", Bytes("m")));
    EXPECT_TRUE(db.Save(BlobType::PipelineKey, "c_0x0000000000000001", Bytes("k")));
    db.Close();
    EXPECT_EQ(Names(GameFolder()), (NameSet{"profile.bin", "0x0000000000001234_2.spv",
                                          "0x00000000000000ab.meta", "c_0x0000000000000001.key"}));
    EXPECT_EQ(ReadFile(GameFolder() / "0x0000000000001234_2.spv").size(), 8u);
}

TEST_F(StoreTest, WritesOnItsOwnNamedThread) {
    // The thread names itself once it runs; Linux keeps 15 bytes of the name.
    bool found = false;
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
    db.Save(BlobType::ShaderMeta, "a", Bytes("second"));
    db.Close();
    db.Open();
    std::vector<u8> bytes;
    db.Load(BlobType::ShaderMeta, "a", bytes);
    EXPECT_EQ(bytes, Bytes("second"));

    WriteFile(GameFolder() / "w.spv", std::string("\x01\x00\x00\x00\x02\x00\x00", 7));
    std::vector<u32> words{9, 9, 9};
    db.Load(BlobType::ShaderBinary, "w", words);
    EXPECT_EQ(words, std::vector<u32>{1});

    db.Load(BlobType::ShaderBinary, "missing", words);
    EXPECT_TRUE(words.empty());
}

TEST_F(StoreTest, ClosedStoreWritesAndReadsNothing) {
    db.Close();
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
    WriteFile(GameFolder() / "b.meta.tmp", "B");
    WriteFile(GameFolder() / "c.key", "C");
    EXPECT_EQ(db.CountBlobs(BlobType::ShaderMeta), 1u);
    EXPECT_EQ(db.CountBlobs(BlobType::PipelineKey), 1u);
    EXPECT_EQ(db.CountBlobs(BlobType::ShaderBinary), 0u);

    std::vector<std::pair<std::string, std::vector<u8>>> seen;
    db.ForEachBlob(BlobType::ShaderMeta, [&](std::vector<u8>&& data, const std::string& name) {
        seen.emplace_back(name, std::move(data));
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "a");
    EXPECT_EQ(seen[0].second, Bytes("A"));

    int calls = 0;
    db.ForEachBlob(
        BlobType::ShaderMeta, [&](std::vector<u8>&&, const std::string&) { ++calls; },
        [] { return true; });
    EXPECT_EQ(calls, 0);
}

TEST_F(StoreTest, WalkSkipsWhatIsNotABlobAndSurvivesAMissingFolder) {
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
    std::vector<u8> big = Bytes("x");
    db.Load(BlobType::ShaderMeta, "big", big);
    EXPECT_TRUE(big.empty());

    // Refused entries are removed on the writer thread: let it finish before the folder goes.
    db.Close();
    db.Open();
    fs::remove_all(GameFolder());
    db.ForEachBlob(BlobType::ShaderMeta,
                   [&](std::vector<u8>&&, const std::string& name) { seen.push_back(name); });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(db.CountBlobs(BlobType::ShaderMeta), 0u);
}

// A directory, a FIFO or an oversized file in a blob's place is refused once, then removed, and a
// blob of that name can be written again.
TEST_F(StoreTest, WhatStandsInABlobsPlaceIsRemovedAndTheBlobWrittenAgain) {
    fs::create_directories(GameFolder() / "dir.meta" / "inner");
    WriteFile(GameFolder() / "dir.meta" / "inner" / "x", "x");
    ASSERT_EQ(mkfifo((GameFolder() / "fifo.key").c_str(), 0600), 0);
    { std::ofstream{GameFolder() / "big.meta"}; }
    fs::resize_file(GameFolder() / "big.meta", MaxBlobSize + 1);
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
    EXPECT_TRUE(db.Save(BlobType::ShaderMeta, "written", Bytes("w")));
    db.Close();
    EXPECT_EQ(seen, std::vector<std::string>{"ok"});
    EXPECT_EQ(Names(GameFolder()), (NameSet{"ok.meta", "written.meta"}));
    EXPECT_EQ(ReadFile(GameFolder() / "written.meta"), "w");

    db.Open();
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
    const SealKey first = *db.Key();
    const fs::path file = cache_root / SealKeyFileName;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(cache_root), (NameSet{"CUSA00000", std::string{SealKeyFileName}}));
    db.Clear();
    db.Close();
    db.Open();
    EXPECT_EQ(db.Key(), first);
    EXPECT_EQ(LoadSealKey(file), first);

    WriteFile(file, "not a key");
    db.Close();
    db.Open();
    ASSERT_TRUE(db.Key());
    EXPECT_NE(*db.Key(), first);
    EXPECT_EQ(ReadFile(file).size(), first.size());
    EXPECT_EQ(Names(cache_root), (NameSet{"CUSA00000", std::string{SealKeyFileName}}));
}

TEST_F(StoreTest, ClearRemovesFilesAndKeepsSubFolders) {
    for (const char* name : {"profile.bin", "a.meta", "a_0.spv", "g_1.key", "x.key.tmp"}) {
        WriteFile(GameFolder() / name, "x");
    }
    fs::create_directory(GameFolder() / "pipeline-binaries");
    WriteFile(GameFolder() / "pipeline-binaries" / "p.bin", "keep");
    testing::internal::CaptureStderr();
    db.Clear();
    const std::string log = testing::internal::GetCapturedStderr();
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
    EXPECT_TRUE(db.Save(BlobType::ShaderMeta, "again", Bytes("2")));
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
    fs::create_symlink(outside, GameFolder() / "redirect.key.tmp");

    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    db.Save(BlobType::PipelineKey, "big", std::vector<u8>(4096, 1));
    db.Save(BlobType::PipelineKey, "redirect", Bytes("new"));
    db.Close();
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_EQ(ReadFile(GameFolder() / "big.key"), "old");
    EXPECT_FALSE(fs::exists(GameFolder() / "big.key.tmp"));
    EXPECT_EQ(ReadFile(outside), "outside");
    EXPECT_FALSE(fs::exists(GameFolder() / "redirect.key"));
}

TEST_F(StoreTest, SessionEndWritesEveryQueuedBlob) {
    db.Close();
    DataBase& store = *Common::Singleton<DataBase>::Instance();
    store.Open();
    ASSERT_TRUE(store.IsOpened());
    for (u32 i = 0; i < 1000; ++i) {
        ASSERT_TRUE(store.Save(BlobType::ShaderMeta, fmt::format("{:#018x}", i),
                               std::vector<u8>(512, static_cast<u8>(i))));
    }
    velmoraportgpu_session_end();
    EXPECT_FALSE(store.IsOpened());
    size_t complete = 0;
    for (const auto& entry : fs::directory_iterator{GameFolder()}) {
        ASSERT_EQ(entry.path().extension(), ".meta") << entry.path();
        const std::string bytes = ReadFile(entry.path());
        const u32 i = static_cast<u32>(std::stoul(entry.path().stem().string(), nullptr, 16));
        complete += bytes == std::string(512, static_cast<char>(i));
    }
    EXPECT_EQ(complete, 1000u);
}

class SerialTest : public TestSupport::StoreFixture {};

TEST_F(SerialTest, OnlyAPlainSerialOpensAFolder) {
    WriteFile(cache_root / "root.bin", "root");
    const NameSet before = Names(cache_root);
    const NameSet outside_before = Names(temp.path());
    const std::vector<std::string> serials{
        "", ".", "..", "a/b", "../x", "/abs", std::string(65, 'A'), std::string("a\0b", 3)};
    for (const std::string& serial : serials) {
        SetSerial(serial);
        DataBase db;
        db.Open();
        EXPECT_FALSE(db.IsOpened()) << serial;
        db.Clear();
        EXPECT_FALSE(db.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1}));
        db.Close();
        EXPECT_EQ(Names(cache_root), before) << serial;
        EXPECT_EQ(Names(temp.path()), outside_before) << serial;
    }
    SetSerial(std::string(64, 'A'));
    DataBase longest;
    longest.Open();
    EXPECT_TRUE(longest.IsOpened());
    SetSerial("CUSA00000");
    DataBase db;
    db.Open();
    ASSERT_TRUE(db.IsOpened());
    EXPECT_TRUE(fs::is_directory(GameFolder()));
    db.Clear();
    EXPECT_EQ(ReadFile(cache_root / "root.bin"), "root");
}

} // namespace
} // namespace Storage
