/*
 * Exercises the save data service against a real folder tree on the host, checking return codes
 * and also what is left on disk. The fixture points the file layer and the service at a temporary
 * root, then initializes the service, and each test starts from that state. Most tests mount a
 * save, act on it through the service, and then inspect two sibling folders: the data folder and
 * the one with the same name plus ".sce_sys", which holds the parameters and the icon. Later tests
 * fork children and kill them, or race threads, to check that saves stay whole. The service state
 * is process-wide, so a forked child inherits the configuration and any mounts of its parent.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "runtime/services/file.h"
#include "runtime/services/savedata.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace savedata;

class SaveData : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"save_data"};

    // The order matters: the file layer must know its user folder and the service its title before
    // initialize runs. A fatal failure here makes GoogleTest skip the test body, so tests may
    // assume an initialized service.
    void SetUp() override {
        root = temp.path();
        // Only the game folder is made. The tree under "user" is left to the service, which lets a
        // test check that a failed mount leaves no "savedata" folder at all.
        fs::create_directories(root / "game");
        runtime_file_configure((root / "game").c_str(), (root / "user").c_str());
        runtime_savedata_configure("CUSA00001");
        // The "1" is the user id that the requests carry and the last part is the configured
        // title, so this is where the saves of user 1 appear on the host.
        title = root / "user" / "savedata" / "1" / "CUSA00001";
        ASSERT_EQ(initialize(nullptr), 0);
    }
    // Returns the answer of mount without asserting on it, so it serves expected failures, forked
    // children and threads alike. A null title_name selects the configured title.
    s32 mount_dir(const char* directory, u32 mode, SaveMountResult* result,
                  const char* title_name = nullptr) {
        SaveMountRequest request{};
        request.user_id = 1;
        request.title = title_name;
        request.directory = directory;
        request.mode = mode;
        return mount(&request, result);
    }

    // Both are set in SetUp. A save "X" shows up under title as the folders "X" and "X.sce_sys".
    fs::path root, title;
};

// Follows one save through its whole life; the steps depend on each other, since the expected
// codes change with whether the save exists and whether it is mounted.
TEST_F(SaveData, CreateThenMountAgain) {
    SaveMountResult result;
    // This mode opens only what is there: a missing save is an error and is not created.
    EXPECT_EQ(mount_dir("SAVE01", 0x2, &result), kErrNotFound);
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    EXPECT_STREQ(result.mount_point, "/savedata0");
    // Status 1 tells the caller that this mount made the save; the later mount of the same save
    // reports 0.
    EXPECT_EQ(result.status, 1u);
    EXPECT_TRUE(fs::is_directory(title / "SAVE01"));
    // The parameter file is complete as soon as the mount returns, before any parameter has been
    // set. 1328 bytes is the full record, which other tests express as sizeof(SaveParam).
    EXPECT_EQ(fs::file_size(title / "SAVE01.sce_sys" / "param.bin"), 1328u);
    EXPECT_EQ(mount_dir("SAVE01", 0x2, &result), kErrBusy);

    // The game's writes under the mount point land in the save's data folder.
    const int fd = runtime_file_open("/savedata0/slot.dat", 0x201, 0);
    // Descriptors 0 to 2 belong to the standard streams, so an opened file has to get 3 or more.
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "progress", 8), 8);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(fs::file_size(title / "SAVE01" / "slot.dat"), 8u);

    EXPECT_EQ(unmount("/savedata0"), 0);
    // A second unmount finds nothing, and neither does "/savedata", which is only a leading part
    // of a mount point's name.
    EXPECT_EQ(unmount("/savedata0"), kErrNotFound);
    EXPECT_EQ(unmount("/savedata"), kErrNotFound);
    // Once unmounted, the path no longer leads to the host folder, although slot.dat is still on
    // disk. The file layer answers with a negative errno value.
    EXPECT_EQ(runtime_file_open("/savedata0/slot.dat", 0, 0), -ENOENT);
    // Create alone refuses an existing save. The refusal must not leave the save mounted either,
    // or the next mount would answer busy.
    EXPECT_EQ(mount_dir("SAVE01", kModeCreate, &result), kErrExists);
    ASSERT_EQ(mount_dir("SAVE01", 0x2, &result), 0);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(set_param("/savedata1", 1, "t", 1), kErrNotMounted);

    // Built by hand because mount_dir fixes the user id to 1.
    SaveMountRequest request{};
    request.user_id = -1;
    request.directory = "SAVE02";
    request.mode = 0x24;
    EXPECT_EQ(mount(&request, &result), kErrUserId);
    // SAVE01 is still mounted here, and terminate succeeds all the same. After it, mount refuses
    // every request until the service is initialized again.
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(mount_dir("SAVE02", 0x24, &result), kErrNotInitialized);
}

// Makes a mount fail at two different depths and checks that each failure undoes exactly what that
// mount had created.
TEST_F(SaveData, FailedMountLeavesTheDiskAsItWas) {
    SaveMountResult result;
    // A full mount table refuses the mount point after the folders were made.
    std::vector<std::string> fillers;
    // The table's size is not assumed: prefixes are added until one is refused. The refused prefix
    // is not recorded, so fillers holds only what has to be unmounted afterwards.
    for (int i = 0;; ++i) {
        const std::string prefix = "/filler" + std::to_string(i);
        if (runtime_file_mount(prefix.c_str(), root.c_str()) != 0) {
            break;
        }
        fillers.push_back(prefix);
    }
    EXPECT_EQ(mount_dir("SAVE01", 0x24, &result), kErrInternal);
    // The parent folders did not exist before this mount, so they have to go as well, not just the
    // save's own two folders.
    EXPECT_FALSE(fs::exists(root / "user" / "savedata"));
    for (const std::string& prefix : fillers) {
        runtime_file_unmount(prefix.c_str());
    }
    ASSERT_EQ(mount_dir("SAVE01", kModeCreate, &result), 0);
    // Status 1 shows that the save was made from nothing, so the earlier failure left no remains
    // that count as a save.
    EXPECT_EQ(result.status, 1u);

    // A plain file where the system folder belongs stops the mount after the data folder.
    std::FILE* f = std::fopen((title / "SAVE02.sce_sys").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(mount_dir("SAVE02", 0x24, &result), kErrInternal);
    EXPECT_FALSE(fs::exists(title / "SAVE02"));
    // The undo covers only what the mount itself made. The plain file was there before, so it
    // stays.
    EXPECT_TRUE(fs::is_regular_file(title / "SAVE02.sce_sys"));
    EXPECT_EQ(mount_dir("SAVE02", 0x2, &result), kErrNotFound);
}

// Runs each bad name both as a directory and as a title, then checks that none of them produced a
// folder.
TEST_F(SaveData, NamesAreCheckedBeforeAnyHostPath) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {std::string(31, 'a'), true}, {std::string(32, 'a'), false}, {"", false},
        {".hidden", false},           {"a/b", false},                 {"a\\b", false},
        {"a..b", false},              {"../..", false},               {"/abs", false},
        {"a.b", true},
    };
    // The limit is 31 characters, which with the terminator fills the 32-byte name slots that
    // search writes. One dot inside a name is accepted ("a.b"), while two in a row ("a..b") or a
    // leading one are refused.
    for (const Case& c : cases) {
        EXPECT_EQ(valid_name(c.name.c_str()), c.valid) << c.name;
        SaveMountResult result;
        if (!c.valid) {
            EXPECT_EQ(mount_dir(c.name.c_str(), 0x24, &result), kErrArgument) << c.name;
            // An empty title differs from an empty directory: it falls back to the configured
            // title and mounts, where the empty directory is an error.
            EXPECT_EQ(mount_dir("SAVE", 0x24, &result, c.name.c_str()),
                      c.name.empty() ? 0 : kErrArgument)
                << c.name;
            // Releases the mount that the empty title made. For the other names there is nothing
            // to unmount, so the answer is ignored.
            unmount("/savedata0");
        }
    }
    // Checked first because directory_iterator throws on a missing folder.
    EXPECT_EQ(fs::is_directory(root / "user" / "savedata" / "1"), true);
    for (const auto& entry : fs::directory_iterator(root / "user" / "savedata" / "1")) {
        EXPECT_EQ(entry.path().filename(), "CUSA00001");
    }
    // A title folder from param.sfo that is not a safe name is refused and the default stays.
    runtime_savedata_configure("..");
    char path[512];
    // The call answers with a path and succeeds even though no icon has been stored for this save.
    ASSERT_EQ(runtime_savedata_icon(1, "SAVE", path, sizeof(path)), 0);
    EXPECT_EQ(std::string(path), (title / "SAVE.sce_sys" / "icon0.png").string());
    EXPECT_EQ(runtime_savedata_icon(1, "../x", path, sizeof(path)), -1);
}

TEST_F(SaveData, DeleteStaysInsideTheSaveArea) {
    // The folder to protect lies beside "savedata". From the title folder, "../../../victim"
    // climbs to "1", "savedata" and "user" and so names exactly this folder, which is what the
    // first case below tries.
    fs::create_directories(root / "user" / "victim");
    std::FILE* f = std::fopen((root / "user" / "victim" / "keep").c_str(), "w");
    std::fclose(f);
    SaveMountResult result;
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    ASSERT_EQ(unmount("/savedata0"), 0);

    // The cases separate two answers: a malformed or absent name is an argument error, while a
    // well-formed name without a save is not found. SAVE01 exists, but under the configured title,
    // so asking for it under "OTHER" finds nothing.
    struct Case {
        const char* title;
        const char* directory;
        s32 result;
    } cases[] = {
        {nullptr, "../../../victim", kErrArgument},
        {"../../..", "victim", kErrArgument},
        {"..", "..", kErrArgument},
        {nullptr, "", kErrArgument},
        {nullptr, nullptr, kErrArgument},
        {nullptr, "SAVE99", kErrNotFound},
        {"OTHER", "SAVE01", kErrNotFound},
    };
    for (const Case& c : cases) {
        SaveDeleteRequest request{};
        request.user_id = 1;
        request.title = c.title;
        request.directory = c.directory;
        EXPECT_EQ(savedata::remove(&request), c.result);
    }
    EXPECT_EQ(savedata::remove(nullptr), kErrArgument);
    // Checked after all refused requests and before the valid one, so a loss here can only come
    // from a request that should have been turned down.
    EXPECT_TRUE(fs::exists(root / "user" / "victim" / "keep"));
    EXPECT_TRUE(fs::exists(title / "SAVE01"));

    SaveDeleteRequest request{};
    request.user_id = 1;
    request.directory = "SAVE01";
    EXPECT_EQ(savedata::remove(&request), 0);
    EXPECT_FALSE(fs::exists(title / "SAVE01"));
    // A delete takes both folders of the save; one left alone would be half a save.
    EXPECT_FALSE(fs::exists(title / "SAVE01.sce_sys"));
    EXPECT_TRUE(fs::exists(root / "user" / "victim" / "keep"));
}

TEST_F(SaveData, SearchPatternsAndSorting) {
    SaveMountResult result;
    // Listed out of order, and with one lower-case name, so that sorting and case-sensitive
    // matching both show in the results. The loop gives them 50, 40, 30, 20 and 10 as user
    // parameters.
    const char* names[] = {"SAVE01", "SAVE", "save01", "SAVE1", "SAVE02"};
    u32 user_parameter = 50;
    for (const char* name : names) {
        ASSERT_EQ(mount_dir(name, 0x24, &result), 0) << name;
        // Parameter 4 is the numeric user parameter and takes exactly the four bytes of a u32;
        // other sizes are refused.
        ASSERT_EQ(set_param(result.mount_point, 4, &user_parameter, 4), 0);
        user_parameter -= 10;
        ASSERT_EQ(unmount(result.mount_point), 0);
    }
    // Turns one search into a string, "hits/filled:name=value ...", so that a single comparison
    // covers the counts, the order and the pairing of names with parameters.
    auto run = [&](const char* pattern, u32 key, u32 order, u32 names_size) {
        SaveSearchCondition condition{};
        condition.user_id = 1;
        condition.pattern = pattern;
        condition.key = key;
        condition.order = order;
        // These arrays have room for eight results, so names_size must not exceed 8. They are
        // static and shared by all runs, which is why the names are cleared before each search.
        static char out[8][32];
        static SaveParam params[8];
        std::memset(out, 0, sizeof(out));
        SaveSearchResult r{};
        r.names = out;
        r.names_size = names_size;
        r.params = params;
        EXPECT_EQ(search(&condition, &r), 0);
        std::string joined = std::to_string(r.hit_count) + "/" + std::to_string(r.set_count) + ":";
        for (u32 i = 0; i < r.set_count; ++i) {
            joined += std::string(out[i]) + "=" + std::to_string(params[i].user_parameter) + " ";
        }
        return joined;
    };
    // "%" matches any run of characters, including none, so plain SAVE is a hit; save01 is not,
    // because case counts.
    EXPECT_EQ(run("SAVE%", 0, 0, 8), "4/4:SAVE=40 SAVE01=50 SAVE02=10 SAVE1=20 ");
    // "_" stands for exactly one character: two of them reach SAVE01 and SAVE02 but neither SAVE
    // nor SAVE1.
    EXPECT_EQ(run("SAVE__", 0, 0, 8), "2/2:SAVE01=50 SAVE02=10 ");
    EXPECT_EQ(run("_A%1", 0, 0, 8), "2/2:SAVE01=50 SAVE1=20 ");
    // An empty pattern matches all five saves. With this key and order the highest user parameter
    // comes first, and the hit count stays 5 although the room for two names limits what is filled
    // in.
    EXPECT_EQ(run("", 1, 1, 2), "5/2:SAVE01=50 SAVE=40 ");
    // With no room for names the search still counts, so a caller can learn the number of hits
    // first.
    EXPECT_EQ(run(nullptr, 0, 0, 0), "5/0:");
    SaveSearchCondition other{};
    other.title = "NOBODY";
    SaveSearchResult r{};
    // No match is a success with zero hits, not an error.
    EXPECT_EQ(search(&other, &r), 0);
    EXPECT_EQ(r.hit_count, 0u);
    EXPECT_EQ(search(nullptr, &r), kErrArgument);
}

// Patterns a game can hand over: many wildcards against a long name finish at once, and a
// pattern longer than a directory-name record is refused, however long.
TEST_F(SaveData, SearchPatternsAreBounded) {
    SaveMountResult result;
    const std::string name(31, 'a');
    ASSERT_EQ(mount_dir(name.c_str(), 0x24, &result), 0);
    ASSERT_EQ(unmount(result.mount_point), 0);
    const std::string huge(1'000'000, '%');
    struct Case {
        std::string pattern;
        s32 status;
        u32 hits;
    };
    // The 31-character name has no "b", so the first pattern fails only after the wildcards are
    // exhausted, which is costly for a matcher that tries every split. Fifteen "%" and sixteen "_"
    // make 31 characters, the longest pattern accepted; 32 "%" would match the name but are
    // refused for their length.
    const Case cases[] = {
        {std::string(12, '%') + "b", 0, 0},
        {std::string(15, '%') + std::string(16, '_'), 0, 1},
        {"%a%a%a%a%a%a%a%a%a%a%a%a%a%a%", 0, 1},
        {std::string(31, '_'), 0, 1},
        {std::string(32, '%'), kErrArgument, 0},
        {huge, kErrArgument, 0},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters, or a failure on the huge pattern would print a million.
        SCOPED_TRACE(c.pattern.substr(0, 40));
        SaveSearchCondition condition{};
        condition.user_id = 1;
        condition.pattern = c.pattern.c_str();
        SaveSearchResult r{};
        EXPECT_EQ(search(&condition, &r), c.status);
        // A refused search leaves the count at the zero it was initialized with.
        EXPECT_EQ(r.hit_count, c.hits);
    }
}

TEST_F(SaveData, ParametersAndIcon) {
    SaveMountResult result;
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    // Longer than the title field on purpose: the call succeeds and keeps 127 characters plus the
    // terminator.
    std::string long_title(300, 'T');
    EXPECT_EQ(set_param("/savedata0", 1, long_title.data(), long_title.size()), 0);
    EXPECT_EQ(set_param("/savedata0", 3, "details", 7), 0);
    EXPECT_EQ(set_param("/savedata0", 4, "ab", 2), kErrArgument);
    // Type 0 stands for the whole record, so two bytes cannot fill it. Type 9 below is refused as
    // unknown, and a null buffer with a nonzero size is refused too.
    EXPECT_EQ(set_param("/savedata0", 0, "ab", 2), kErrArgument);
    EXPECT_EQ(set_param("/savedata0", 9, "ab", 2), kErrArgument);
    EXPECT_EQ(set_param("/savedata0", 1, nullptr, 2), kErrArgument);
    SaveParam param;
    ASSERT_EQ(runtime_savedata_param(1, "SAVE01", &param), 0);
    EXPECT_EQ(std::string(param.title), std::string(127, 'T'));
    EXPECT_STREQ(param.detail, "details");
    // The test sets no time, so a positive value has to come from the service.
    EXPECT_GT(param.modification_time, 0);
    EXPECT_EQ(runtime_savedata_param(1, "SAVE99", &param), -1);

    const char png[] = "\x89PNG";
    // The array is five bytes with its terminator, but the data size is 4. The file must end up
    // with 4 bytes, so the data size decides what is written and the buffer size only bounds it.
    SaveIcon icon{png, sizeof(png), 4, {}};
    EXPECT_EQ(save_icon("/savedata0", &icon), 0);
    EXPECT_EQ(fs::file_size(title / "SAVE01.sce_sys" / "icon0.png"), 4u);
    EXPECT_EQ(save_icon("/savedata5", &icon), kErrNotMounted);
    EXPECT_EQ(save_icon("/savedata0", nullptr), kErrArgument);
    // A data size past the buffer's end is refused before anything is written.
    SaveIcon beyond{png, sizeof(png), 65536, {}};
    EXPECT_EQ(save_icon("/savedata0", &beyond), kErrArgument);
    EXPECT_EQ(fs::file_size(title / "SAVE01.sce_sys" / "icon0.png"), 4u);
}

TEST_F(SaveData, SaveDataMemoryBounds) {
    char bytes[16] = "0123456789";
    // Nothing has been set up yet, which has its own error code, distinct from a bad range.
    EXPECT_EQ(get_memory(1, bytes, 10, 0), kErrMemoryNotReady);
    EXPECT_EQ(setup_memory(1, 0, nullptr), kErrArgument);
    SaveParam param{};
    std::strcpy(param.title, "memory");
    ASSERT_EQ(setup_memory(1, 1000, &param), 0);
    // Save data memory lives beside the title folder, not inside it, so a listing of the saves
    // does not meet it.
    const fs::path folder = root / "user" / "savedata" / "1" / "CUSA00001.memory";
    EXPECT_EQ(fs::file_size(folder / "memory.dat"), 1000u);
    EXPECT_EQ(fs::file_size(folder / "param.bin"), 1328u);
    // The range may touch the end: 990 + 10 = 1000 fits exactly, while 991 + 10 = 1001 is one byte
    // too far.
    EXPECT_EQ(set_memory(1, bytes, 10, 990), 0);
    EXPECT_EQ(set_memory(1, bytes, 10, 991), kErrArgument);
    EXPECT_EQ(set_memory(1, bytes, 10, -1), kErrArgument);
    EXPECT_EQ(set_memory(1, nullptr, 10, 0), kErrArgument);
    EXPECT_EQ(get_memory(1, bytes, 1001, 0), kErrArgument);
    char back[16] = {};
    EXPECT_EQ(get_memory(1, back, 10, 990), 0);
    EXPECT_STREQ(back, "0123456789");
    // A smaller set-up keeps the longer file but bounds the guest by the new size.
    ASSERT_EQ(setup_memory(1, 100, nullptr), 0);
    EXPECT_EQ(fs::file_size(folder / "memory.dat"), 1000u);
    // 95 + 10 = 105 lies inside the 1000-byte file but past the 100 bytes now set up, so the bound
    // comes from the set-up and not from the file.
    EXPECT_EQ(get_memory(1, back, 10, 95), kErrArgument);
    // Past the console's largest save the size is refused and the file stays as it was.
    EXPECT_EQ(setup_memory(1, u64{1} << 40, nullptr), kErrArgument);
    // One byte above 1 GiB, to pin the limit itself after the far larger size before it.
    EXPECT_EQ(setup_memory(1, (u64{1} << 30) + 1, nullptr), kErrArgument);
    EXPECT_EQ(fs::file_size(folder / "memory.dat"), 1000u);
    // The refused set-ups also leave the earlier bound of 100 in force.
    EXPECT_EQ(get_memory(1, back, 10, 95), kErrArgument);
}

// The save loop of a child process killed at random points, 20 times: the parameters and the
// icon are each the old file or the new one, whole; the temporary files the kills left are
// removed at the next mount. The same when the user made both files links into another folder:
// the links stay, and the files they lead to are whole.
TEST_F(SaveData, KilledWhileSavingLeavesWholeFiles) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked files" : "plain files");
        const char* directory = linked ? "SAVE02" : "SAVE01";
        SaveMountResult result;
        // The parent keeps this mount through all the kills. Each forked child inherits it and
        // writes through the same mount point.
        ASSERT_EQ(mount_dir(directory, 0x24, &result), 0);
        const fs::path system = title / (std::string{directory} + ".sce_sys");
        const fs::path elsewhere = root / "elsewhere";
        if (linked) {
            fs::create_directories(elsewhere);
            // The parameter file already exists, so it is moved and linked back. No icon exists
            // yet, so its link points at nothing until the first child saves one.
            fs::rename(system / "param.bin", elsewhere / "param.bin");
            fs::create_symlink(elsewhere / "param.bin", system / "param.bin");
            fs::create_symlink(elsewhere / "icon.png", system / "icon0.png");
        }
        // Icon n holds (n % 7 + 1) * 1000 bytes, each n % 251.
        const auto icon_of = [](u32 n) { return std::vector<u8>((n % 7 + 1) * 1000, n % 251); };
        // A fixed seed repeats the same delays on each run, though where a kill lands still
        // depends on scheduling.
        std::mt19937 random{109};
        std::uniform_int_distribution<int> delay_us{0, 10000};
        // The number the next child starts with. It moves past the last title found on disk, so
        // numbers keep rising from child to child.
        u32 first = 0;
        for (int kill = 0; kill < 20; ++kill) {
            // The child says when its first save is whole; the kill comes at a random point after.
            int saved[2];
            ASSERT_EQ(pipe(saved), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The loop has no exit: the child ends by SIGKILL and so never returns into the
                // test framework.
                for (u32 n = first;; ++n) {
                    // The start of the second pass is the first moment at which both the
                    // parameters and the icon of one save are done.
                    if (n == first + 1) {
                        const char byte = 1;
                        (void)!write(saved[1], &byte, 1);
                    }
                    SaveParam param{};
                    std::snprintf(param.title, sizeof(param.title), "title %u", n);
                    std::snprintf(param.subtitle, sizeof(param.subtitle), "subtitle %u", n);
                    std::snprintf(param.detail, sizeof(param.detail), "detail %u", n);
                    set_param(result.mount_point, 0, &param, sizeof(param));
                    const std::vector<u8> png = icon_of(n);
                    SaveIcon icon{png.data(), png.size(), png.size(), {}};
                    save_icon(result.mount_point, &icon);
                }
            }
            char byte = 0;
            ASSERT_EQ(read(saved[0], &byte, 1), 1);
            close(saved[0]);
            close(saved[1]);
            usleep(static_cast<useconds_t>(delay_us(random)));
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            SCOPED_TRACE("kill " + std::to_string(kill));
            ASSERT_EQ(fs::file_size(system / "param.bin"), sizeof(SaveParam));
            SaveParam param{};
            ASSERT_EQ(runtime_savedata_param(1, directory, &param), 0);
            u32 n = 0;
            // An empty title is the fresh record from the creating mount. Otherwise all three
            // texts must carry the same number; a mix would mean that parts of two records were
            // joined.
            if (param.title[0] != '\0') {
                ASSERT_EQ(std::sscanf(param.title, "title %u", &n), 1) << param.title;
                EXPECT_EQ(std::string(param.subtitle), "subtitle " + std::to_string(n));
                EXPECT_EQ(std::string(param.detail), "detail " + std::to_string(n));
                first = n + 1;
            }
            if (fs::exists(system / "icon0.png")) {
                std::FILE* file = std::fopen((system / "icon0.png").c_str(), "rb");
                ASSERT_NE(file, nullptr);
                // The largest icon is 7000 bytes, so a buffer of 8000 also reveals a file that is
                // too long.
                std::vector<u8> bytes(8000);
                bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
                std::fclose(file);
                ASSERT_FALSE(bytes.empty());
                bool whole = false;
                // The first byte gives only n % 251, so the candidates are tried in steps of 251.
                // As 7 and 251 share no factor, the seven candidates cover all seven sizes. For a
                // first byte of 3, m = 3 means 4000 bytes and m = 254 means 3000. Any complete
                // icon passes, since a kill may fall between the two writes of one save.
                for (u32 m = bytes[0]; m < 251 * 7 && !whole; m += 251) {
                    whole = bytes == icon_of(m);
                }
                EXPECT_TRUE(whole) << bytes.size() << " bytes of " << int{bytes[0]};
            }
        }
        EXPECT_GT(first, 0u);
        ASSERT_EQ(unmount(result.mount_point), 0);
        // This mount is the one that clears the temporary files, so the folders are listed only
        // after it.
        ASSERT_EQ(mount_dir(directory, 0x2, &result), 0);
        const auto names = [](const fs::path& folder) {
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator{folder}) {
                left.push_back(entry.path().filename().string());
            }
            std::sort(left.begin(), left.end());
            return left;
        };
        EXPECT_EQ(names(system), (std::vector<std::string>{"icon0.png", "param.bin"}));
        if (linked) {
            EXPECT_TRUE(fs::is_symlink(system / "param.bin"));
            EXPECT_TRUE(fs::is_symlink(system / "icon0.png"));
            // Temporary files must be gone from the folder that the links lead to as well.
            EXPECT_EQ(names(elsewhere), (std::vector<std::string>{"icon.png", "param.bin"}));
        }
        ASSERT_EQ(unmount(result.mount_point), 0);
    }
}

// A child making new saves one after another, killed at random points 20 times: every save there
// has its whole parameter file, and the next mount leaves nothing of a half-made one.
TEST_F(SaveData, KilledWhileCreatingLeavesNoSaveWithoutParameters) {
    std::mt19937 random{113};
    std::uniform_int_distribution<int> delay_us{0, 20000};
    // The first save number for the next child, so that each child begins with saves that do not
    // exist yet.
    int next = 0;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Sent before the first mount, so that a kill can land in the very first creation.
            const char byte = 1;
            (void)!write(started[1], &byte, 1);
            for (int n = next;; ++n) {
                SaveMountResult made;
                const std::string directory = "SAVE" + std::to_string(n);
                if (mount_dir(directory.c_str(), 0x24, &made) == 0) {
                    unmount(made.mount_point);
                }
            }
        }
        char byte = 0;
        ASSERT_EQ(read(started[0], &byte, 1), 1);
        close(started[0]);
        close(started[1]);
        usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        SaveMountResult result;
        // Any mount clears up after a killed process, so a save of another name will do. The mode
        // opens or creates, which fits both the first round and the later ones.
        ASSERT_EQ(mount_dir("CHECK", 0x22, &result), 0);
        ASSERT_EQ(unmount(result.mount_point), 0);
        for (const auto& entry : fs::directory_iterator{title}) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with(".ombrel4-")) << name;
            if (name.starts_with("SAVE") && !name.ends_with(".sce_sys")) {
                ASSERT_EQ(fs::file_size(title / (name + ".sce_sys") / "param.bin"),
                          sizeof(SaveParam))
                    << name;
                // "SAVE12" gives 12 and so next becomes 13. The maximum is needed because a folder
                // listing has no fixed order.
                next = std::max(next, std::stoi(name.substr(4)) + 1);
            }
        }
    }
    // Guards against a run in which every kill came before any save was made, which would have
    // checked nothing.
    EXPECT_GT(next, 0);
}

// The user's copies beside a save's files stay through a mount and a set-up of save data memory,
// whatever their names; only the temporary files of a killed save go.
TEST_F(SaveData, UserFilesBesideTheSaveAreKept) {
    SaveMountResult result;
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    ASSERT_EQ(unmount(result.mount_point), 0);
    ASSERT_EQ(setup_memory(1, 100, nullptr), 0);
    const fs::path system = title / "SAVE01.sce_sys";
    const fs::path memory = root / "user" / "savedata" / "1" / "CUSA00001.memory";
    // Builds a name with the service's own marker in front and a random-looking ending, as a
    // killed write would leave it.
    const auto temporary = [](const char* name) {
        return Common::FS::OwnItemPrefix(name, Common::FS::TemporaryMarker) + "Ab12Cd";
    };
    // The last copy has the same ending as the temporary files but lacks the marked prefix, so the
    // ending alone must not condemn a file.
    const std::vector<std::string> copies = {"param.bin.backup", "icon0.png.backup",
                                             "param.bin.251228", "icon0.png.Ab12Cd"};
    for (const fs::path& folder : {system, memory}) {
        for (const std::string& name : copies) {
            std::ofstream(folder / name) << "the user's";
        }
        std::ofstream(folder / temporary("param.bin")) << "left by a kill";
    }
    std::ofstream(system / temporary("icon0.png")) << "left by a kill";
    // The mount clears the system folder and the set-up clears the memory folder, even when it is
    // given no parameters.
    ASSERT_EQ(mount_dir("SAVE01", 0x2, &result), 0);
    ASSERT_EQ(setup_memory(1, 100, nullptr), 0);
    const auto names = [](const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator{folder}) {
            out.insert(entry.path().filename().string());
        }
        return out;
    };
    std::set<std::string> expected(copies.begin(), copies.end());
    expected.insert("param.bin");
    EXPECT_EQ(names(system), expected);
    // The set-up ran without parameters, so the memory folder has no param.bin of its own, only
    // memory.dat.
    expected.erase("param.bin");
    expected.insert("memory.dat");
    EXPECT_EQ(names(memory), expected);
}

// A parameter file that cannot be written (here larger than the process may write, in a child
// process) is answered with the host-failure code and a line that says why: by set-parameter, by
// the mount that creates a save (which then leaves no half-made save), and by the set-up of save
// data memory with parameters.
TEST_F(SaveData, FailedParameterWritesAreAnswered) {
    SaveMountResult result;
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    // The file size limit and the ignored signal apply to a whole process, so they are confined to
    // a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        // Going past the limit normally kills the process with SIGXFSZ. With the signal ignored,
        // the write fails with EFBIG instead, which is the reason expected in the printed lines.
        std::signal(SIGXFSZ, SIG_IGN);
        // 1000 bytes is below the 1328 of a parameter file but above the 100 bytes of save data
        // memory, so only the parameter writes fail.
        const rlimit small{1000, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
            _exit(10);
        }
        // Each check owns one bit, so the exit status names the failures: 5 would mean the first
        // and the third. The 10 used above is beyond the largest sum, 7.
        int failed = 0;
        failed |= set_param("/savedata0", 1, "title", 5) == kErrInternal ? 0 : 1;
        failed |= mount_dir("SAVE02", 0x24, &result) == kErrInternal ? 0 : 2;
        SaveParam param{};
        failed |= setup_memory(1, 100, &param) == kErrInternal ? 0 : 4;
        // Needed because _exit does not flush stdio, and output to a pipe is buffered.
        std::fflush(stdout);
        _exit(failed);
    }
    // While the parent holds the write end open, its read loop would never see the end of the
    // output.
    close(output[1]);
    std::string printed;
    char chunk[4096];
    // Reads to the end before waiting for the child; a child blocked on a full pipe would
    // otherwise never exit.
    for (ssize_t n; (n = read(output[0], chunk, sizeof(chunk))) > 0;) {
        printed.append(chunk, static_cast<std::size_t>(n));
    }
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
    const std::string why = " (" + std::string{std::strerror(EFBIG)} + ")";
    for (const fs::path& file : {title / "SAVE01.sce_sys" / "param.bin",
                                 title / "SAVE02.sce_sys" / "param.bin",
                                 title.parent_path() / "CUSA00001.memory" / "param.bin"}) {
        EXPECT_NE(printed.find("Runtime: savedata: cannot write " + file.string() + why),
                  std::string::npos)
            << printed;
    }
    EXPECT_FALSE(fs::exists(title / "SAVE02"));
    EXPECT_FALSE(fs::exists(title / "SAVE02.sce_sys"));
    SaveParam param;
    ASSERT_EQ(runtime_savedata_param(1, "SAVE01", &param), 0);
    // The failed write left the old record in place, and its title was still empty.
    EXPECT_STREQ(param.title, "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator{title / "SAVE01.sce_sys"}) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"param.bin"});
}

// The save's files that the user made links stay links: the parameters and the icon are written
// where they lead.
TEST_F(SaveData, LinkedSaveFilesStayLinks) {
    SaveMountResult result;
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    const fs::path system = title / "SAVE01.sce_sys";
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(system / "param.bin", elsewhere / "param.bin");
    // A relative link is resolved from the folder it lies in: five steps up from SAVE01.sce_sys
    // pass the title, "1", "savedata" and "user" and reach root. The icon's link is absolute and
    // its target does not exist yet, so both kinds are covered.
    fs::create_symlink("../../../../../elsewhere/param.bin", system / "param.bin");
    fs::create_symlink(elsewhere / "icon.png", system / "icon0.png");
    ASSERT_EQ(set_param("/savedata0", 1, "linked", 6), 0);
    const char png[] = "\x89PNG";
    SaveIcon icon{png, sizeof(png), 4, {}};
    ASSERT_EQ(save_icon("/savedata0", &icon), 0);
    EXPECT_TRUE(fs::is_symlink(system / "param.bin"));
    EXPECT_TRUE(fs::is_symlink(system / "icon0.png"));
    SaveParam param;
    ASSERT_EQ(runtime_savedata_param(1, "SAVE01", &param), 0);
    EXPECT_STREQ(param.title, "linked");
    EXPECT_EQ(fs::file_size(elsewhere / "icon.png"), 4u);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator{elsewhere}) {
        files.insert(entry.path().filename().string());
    }
    // No temporary file may remain beside the targets either.
    EXPECT_EQ(files, (std::set<std::string>{"icon.png", "param.bin"}));
}

// A FIFO or a device in place of a save's parameters or of the save-data memory file is refused
// without blocking; a good file in its place works again.
TEST_F(SaveData, SpecialFilesAreRefused) {
    SaveMountResult result;
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    ASSERT_EQ(set_param("/savedata0", 1, "kept", 4), 0);
    SaveParam param{};
    std::strcpy(param.title, "memory");
    ASSERT_EQ(setup_memory(1, 100, &param), 0);
    const fs::path param_file = title / "SAVE01.sce_sys" / "param.bin";
    const fs::path memory_file = root / "user" / "savedata" / "1" / "CUSA00001.memory" / "memory.dat";
    const std::pair<fs::path, fs::path> files[] = {{param_file, root / "param.kept"},
                                                   {memory_file, root / "memory.kept"}};
    // Opening a FIFO to read would wait for a writer, and /dev/zero, reached through a link, would
    // never end. Both must be noticed from the file's type.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
        for (const auto& [file, kept] : files) {
            fs::rename(file, kept);
            if (fifo) {
                ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/zero", file);
            }
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(runtime_savedata_param(1, "SAVE01", &param), -1);
        char bytes[8] = {};
        // The set-up from before is still in force, so this failure comes from the swapped file
        // and not from missing memory.
        EXPECT_NE(get_memory(1, bytes, 8, 0), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("param.bin is not a regular file"), std::string::npos) << printed;
        EXPECT_NE(printed.find("memory.dat is not a regular file"), std::string::npos) << printed;
        for (const auto& [file, kept] : files) {
            // For the link this removes the link itself and leaves the device alone.
            fs::remove(file);
            fs::rename(kept, file);
        }
        // The memory works again without a new set-up, since the file is looked at on each call.
        EXPECT_EQ(get_memory(1, bytes, 8, 0), 0);
    }
    EXPECT_EQ(runtime_savedata_param(1, "SAVE01", &param), 0);
    EXPECT_STREQ(param.title, "kept");
}

// Writes never block on a FIFO in place of the parameters or the icon, and never replace a
// parameter file that is there but cannot be read: the call fails and the file stays.
TEST_F(SaveData, WritesRefuseWhatTheyCannotReplace) {
    SaveMountResult result;
    ASSERT_EQ(mount_dir("SAVE01", 0x24, &result), 0);
    const fs::path system = title / "SAVE01.sce_sys";
    const char png[] = "\x89PNG";
    SaveIcon icon{png, sizeof(png), 4, {}};
    const std::pair<const char*, std::function<s32()>> writes[] = {
        {"param.bin", [] { return set_param("/savedata0", 1, "new", 3); }},
        {"icon0.png", [&] { return save_icon("/savedata0", &icon); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        // The icon has not been written yet; fs::remove just returns false for a missing file.
        fs::remove(system / name);
        ASSERT_EQ(mkfifo((system / name).c_str(), 0600), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(write(), kErrInternal);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(std::string{name} + " is not a regular file"), std::string::npos)
            << printed;
        EXPECT_TRUE(fs::is_fifo(system / name));
        fs::remove(system / name);
    }
    // A folder where the parameters belong cannot be read: it is kept, with what it holds.
    fs::create_directories(system / "param.bin" / "inside");
    testing::internal::CaptureStdout();
    // Setting one field keeps the others, so the old record has to be read first. That read fails
    // on a folder, and the call stops before it replaces anything.
    EXPECT_EQ(set_param("/savedata0", 1, "new", 3), kErrInternal);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot be read"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(system / "param.bin" / "inside"));
    fs::remove_all(system / "param.bin");
    // Missing or short parameters read as zero and are replaced.
    std::fclose(std::fopen((system / "param.bin").c_str(), "wb"));
    // The empty file counts as a zeroed record, so the title is set in it and a full record is
    // written.
    EXPECT_EQ(set_param("/savedata0", 1, "new", 3), 0);
    SaveParam param{};
    EXPECT_EQ(runtime_savedata_param(1, "SAVE01", &param), 0);
    EXPECT_STREQ(param.title, "new");
}

} // namespace

namespace {

// A save is its data and its system folder, both or neither: what a folder listing shows.
void expect_whole_saves(const fs::path& title) {
    // Both directions are checked: a system folder needs its data folder, and a data folder needs
    // a full parameter file.
    for (const auto& entry : fs::directory_iterator{title}) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".ombrel4-")) << name;
        if (name.ends_with(".sce_sys")) {
            // The suffix ".sce_sys" is 8 characters long, so "RACED.sce_sys" is looked up as
            // "RACED".
            EXPECT_TRUE(fs::is_directory(title / name.substr(0, name.size() - 8))) << name;
        } else {
            EXPECT_EQ(fs::file_size(title / (name + ".sce_sys") / "param.bin"), sizeof(SaveParam)) << name;
        }
    }
}

} // namespace

// Threads mount one missing save at once, each setting its own subtitle when it made the save:
// exactly one creates it, the others find it (or find it mounted) and none writes a fresh record
// over the creator's. With create only (0x6) the others answer that it exists.
TEST_F(SaveData, ThreadsMountingOneMissingSave) {
    for (const u32 mode : {0x22u, 0x6u}) {
        SCOPED_TRACE(mode);
        // Each round uses a new name, so the save is missing when the threads start.
        for (int round = 0; round < 60; ++round) {
            const std::string directory = "ONE" + std::to_string(mode) + "_" + std::to_string(round);
            std::atomic<int> created{0}, found{0}, wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                // The thread number is captured by value because the loop variable changes while
                // the thread runs; the rest is shared by reference and outlives the joins.
                threads.emplace_back([&, t] {
                    SaveMountResult result;
                    const s32 answer = mount_dir(directory.c_str(), mode, &result);
                    if (answer == 0) {
                        (result.status == 1 ? created : found) += 1;
                        const std::string subtitle = "thread " + std::to_string(t);
                        // Only the creator writes, and it does so while it still holds the mount.
                        // The extra byte is the terminator.
                        if (result.status == 1 &&
                            set_param(result.mount_point, 2, subtitle.c_str(), subtitle.size() + 1) != 0) {
                            wrong = 1;
                        }
                        unmount(result.mount_point);
                    } else if (answer != kErrBusy && !(mode == 0x6 && answer == kErrExists)) {
                        // Busy is a normal answer for a thread that comes while another holds the
                        // mount; what reaches this line is neither that nor the refusal that
                        // create only allows.
                        wrong = answer;
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            ASSERT_EQ(wrong.load(), 0);
            ASSERT_EQ(created.load(), 1);
            if (mode == 0x6) {
                ASSERT_EQ(found.load(), 0);
            }
            SaveParam param;
            ASSERT_EQ(runtime_savedata_param(1, directory.c_str(), &param), 0);
            // A later mount that wrote a fresh record would have emptied the subtitle, so the text
            // shows that the creator's record survived.
            ASSERT_TRUE(std::string(param.subtitle).starts_with("thread ")) << round;
        }
    }
    expect_whole_saves(title);
}

// A delete racing mounts (open or create) of the same save: whatever the order, what is left is
// whole saves only, each with its parameters.
TEST_F(SaveData, DeleteAgainstMountOfOneSave) {
    SaveDeleteRequest request{};
    request.user_id = 1;
    request.directory = "RACED";
    for (int round = 0; round < 150; ++round) {
        SaveMountResult result;
        ASSERT_EQ(mount_dir("RACED", 0x24, &result), 0);
        ASSERT_EQ(unmount(result.mount_point), 0);
        std::atomic<int> wrong{0};
        std::thread mounter([&] {
            for (int i = 0; i < 4; ++i) {
                SaveMountResult mine;
                // The mode opens or creates, so not found is no valid answer here, even just after
                // the delete.
                const s32 answer = mount_dir("RACED", 0x22, &mine);
                if (answer == 0) {
                    unmount(mine.mount_point);
                } else if (answer != kErrBusy) {
                    wrong = answer;
                }
            }
        });
        const s32 deleted = remove(&request);
        // Joined before any assertion: a failing ASSERT returns from the test, and destroying a
        // running thread object would end the process.
        mounter.join();
        ASSERT_TRUE(deleted == 0 || deleted == kErrNotFound) << deleted;
        ASSERT_EQ(wrong.load(), 0) << round;
        expect_whole_saves(title);
        // The mounter may have made the save again after the delete. Clearing it lets the next
        // round create it anew; it may also be gone already, so the answer is ignored.
        remove(&request);
    }
}

// A process killed while it deletes leaves no half save behind once a mount has run again.
TEST_F(SaveData, KilledWhileDeletingLeavesNoHalfSave) {
    std::mt19937 random{135};
    std::uniform_int_distribution<int> delay_us{0, 20000};
    for (int kill = 0; kill < 12; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const char byte = 1;
            (void)!write(started[1], &byte, 1);
            SaveDeleteRequest request{};
            request.user_id = 1;
            for (int n = 0;; ++n) {
                // Eight names are reused in turn, so a later child also meets the names at which
                // an earlier one was killed.
                const std::string directory = "GONE" + std::to_string(n % 8);
                // The request only points at the string, so it has to be set again on each pass
                // and used before the pass ends.
                request.directory = directory.c_str();
                SaveMountResult made;
                if (mount_dir(directory.c_str(), 0x24, &made) == 0) {
                    const std::string icon(200000, 'i');
                    SaveIcon file{icon.data(), icon.size(), icon.size(), {}};
                    save_icon(made.mount_point, &file);
                    unmount(made.mount_point);
                    // More for the delete to remove, so that kills land inside it.
                    for (int f = 0; f < 200; ++f) {
                        // Written directly on the host after the unmount, not through the service;
                        // the files lie in the save's system folder and so must go with it.
                        std::ofstream{title / (directory + ".sce_sys") / ("extra" + std::to_string(f))} << f;
                    }
                }
                remove(&request);
            }
        }
        char byte = 0;
        ASSERT_EQ(read(started[0], &byte, 1), 1);
        close(started[0]);
        close(started[1]);
        usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        SaveMountResult result;
        // The clearing up happens in this mount, so the folders are judged only after it.
        ASSERT_EQ(mount_dir("CHECK", 0x22, &result), 0);
        ASSERT_EQ(unmount(result.mount_point), 0);
        expect_whole_saves(title);
    }
}
