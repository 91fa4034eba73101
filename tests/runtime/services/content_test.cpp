/*
 * Tests the content services against a temporary directory tree: module loading, app parameters,
 * add-on listing and mounting, and the PlayGo chunk queries. The fixture creates the tree and
 * points the runtime at it before each test. Tests that use add-ons then call configure() to
 * supply five labels and five integers, and the parameter and list queries also need load_module
 * followed by app_initialize, in that order. Small helpers build the binary files that the
 * services read from those folders.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "runtime/services/content.h"
#include "runtime/services/file.h"
#include "tests/support/param_sfo.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace content;

void write_bytes(const fs::path& path, const std::string& bytes) {
    // Missing parents are created first, because fopen with "wb" creates a file but not its
    // folder.
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Encodes value with its lowest byte first, taking byte i from the bits at 8 * i: le(3, 2) gives
// 03 00. Keep size at 4 or less, since shifting a 32-bit unsigned by 32 or more is undefined.
std::string le(unsigned value, int size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    for (int i = 0; i < size; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
    return out;
}

// A param.sfo with one text entry.
std::string sfo(const std::string& key, const std::string& value) {
    std::vector<u8> text(value.begin(), value.end());
    // The terminating zero is part of the stored entry, so it is counted in the entry's size.
    text.push_back(0);
    const std::vector<u8> bytes = TestSupport::ParamSfo({{key, 0x0204, text}});
    return std::string(bytes.begin(), bytes.end());
}

// Each row is 16 characters plus a terminator, so rows lie 17 bytes apart and &kLabels[0][0] can
// be passed as one flat block.
const char kLabels[5][17] = {"ADDON00000000001", "ADDON00000000002", "ADDON00000000003",
                             "ADDON00000000004", "ADDON00000000005"};
const s32 kParameters[5] = {10, -20, 30, 40, 50};

class Content : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"content"};

    void SetUp() override {
        root = temp.path();
        // The dlc folder is named but not created here; configuring it must still return 0.
        fs::create_directories(root / "game" / "sce_sys");
        runtime_file_configure((root / "game").c_str(), (root / "user").c_str());
        ASSERT_EQ(runtime_offline_configure_dlc_dir((root / "dlc").c_str()), 0);
    }
    void configure() {
        // The return value is the number of add-ons accepted, here all 5.
        ASSERT_EQ(runtime_content_configure(kParameters, &kLabels[0][0], 5), 5);
    }
    fs::path root;
};

TEST_F(Content, ModuleReferencesKeepAppContentInitialised) {
    configure();
    EXPECT_EQ(load_module(0), kErrModuleId);
    EXPECT_EQ(is_loaded(kAddonModule), kErrModuleNotLoaded);
    EXPECT_EQ(unload_module(kAddonModule), kErrModuleNotLoaded);
    ASSERT_EQ(load_module(kAddonModule), 0);
    ASSERT_EQ(load_module(kAddonModule), 0);
    u8 init[32] = {};
    u8 boot[40];
    // A non-zero fill proves that app_initialize clears the block up to its last byte, boot[39].
    std::memset(boot, 0xAA, sizeof(boot));
    EXPECT_EQ(app_initialize(nullptr, boot), kErrArgument);
    // One non-zero byte at the very end of the 32-byte block is enough to have it refused.
    init[31] = 1;
    EXPECT_EQ(app_initialize(init, boot), kErrArgument);
    init[31] = 0;
    ASSERT_EQ(app_initialize(init, boot), 0);
    EXPECT_EQ(boot[39], 0);
    EXPECT_EQ(app_initialize(init, boot), kErrInitialized);
    // The module was loaded twice, so this unload leaves one reference and the parameter query
    // below still works. The second unload drops the last one, after which a new load lets
    // app_initialize return 0 again instead of kErrInitialized.
    EXPECT_EQ(unload_module(kAddonModule), 0);
    s32 value = 0;
    EXPECT_EQ(app_param_get_int(1, &value), 0);
    EXPECT_EQ(value, -20);
    EXPECT_EQ(app_param_get_int(5, &value), kErrArgument);
    EXPECT_EQ(unload_module(kAddonModule), 0);
    ASSERT_EQ(load_module(kAddonModule), 0);
    EXPECT_EQ(app_initialize(init, boot), 0);
    EXPECT_EQ(load_module(0x10), 0);
    EXPECT_EQ(is_loaded(0x10), 0);
}

// EXPECT_EXIT runs its statement in a child process, so nothing done there reaches the next check.
// Each statement therefore repeats its own setup through the comma operator. A STOP message goes
// with exit code 21, an ERROR message with 1.
TEST_F(Content, MisuseStopsTheProcess) {
    EXPECT_EXIT(load_module(kAddonModule), ::testing::ExitedWithCode(21),
                "STOP: AppContent needs --content-profile\n");
    EXPECT_EXIT((configure(), load_module(kAddonModule), runtime_content_configure(kParameters, nullptr, 0)),
                ::testing::ExitedWithCode(1), "ERROR: invalid or late content profile\n");
    EXPECT_EXIT((configure(), runtime_content_configure(kParameters, nullptr, 0)),
                ::testing::ExitedWithCode(1), "ERROR: invalid or late content profile\n");
    EXPECT_EXIT((configure(), load_module(kAddonModule), app_param_get_int(0, nullptr)),
                ::testing::ExitedWithCode(21), "STOP: AppContent query before initialization\n");
    EXPECT_EXIT((configure(), app_initialize(nullptr, nullptr)), ::testing::ExitedWithCode(21),
                "STOP: AppContent called before module load\n");
}

TEST_F(Content, AddonListReportsTheTotal) {
    configure();
    ASSERT_EQ(load_module(kAddonModule), 0);
    u8 init[32] = {};
    u8 boot[40];
    ASSERT_EQ(app_initialize(init, boot), 0);
    // Room for three entries but a capacity of 2 is passed, so list[2] must keep its 0xEE fill
    // while hits still reports all 5.
    AddonInfo list[3];
    std::memset(list, 0xEE, sizeof(list));
    u32 hits = 0;
    EXPECT_EQ(addon_list(0, list, 2, &hits), 0);
    EXPECT_EQ(hits, 5u);
    EXPECT_STREQ(list[1].label, "ADDON00000000002");
    EXPECT_EQ(list[1].status, 4u);
    EXPECT_EQ(list[2].status, 0xEEEEEEEEu);
    EXPECT_EQ(addon_list(1, list, 3, &hits), 0);
    EXPECT_EQ(hits, 0u);
    EXPECT_EQ(addon_list(8, list, 3, &hits), kErrArgument);
    EXPECT_EQ(addon_list(0, nullptr, 3, &hits), kErrArgument);
    EXPECT_EQ(addon_list(0, nullptr, 0, nullptr), kErrArgument);
}

TEST_F(Content, AddonFoldersAreMatchedByContentIdentifier) {
    const std::string prefix = "UP0000-CUSA00001_00-";
    // The label alone does not decide. The identifier must be the 20-character prefix plus the
    // 16-character label: dropping the first character or adding an X before the label fails,
    // although both strings still end in the right label.
    struct Case {
        std::string content_id;
        bool matches;
    } cases[] = {
        {prefix + "ADDON00000000002", true},
        {prefix.substr(1) + "ADDON00000000002", false},
        {prefix + "XADDON00000000002", false},
        {prefix + "ADDON00000000003", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path folder = root / ("case" + std::to_string(n++));
        write_bytes(folder / "sce_sys" / "param.sfo", sfo("CONTENT_ID", c.content_id));
        EXPECT_EQ(folder_matches(folder.c_str(), "ADDON00000000002"), c.matches) << c.content_id;
    }
    // A param.sfo cut off after 30 bytes must count as no match.
    write_bytes(root / "bad" / "sce_sys" / "param.sfo", sfo("CONTENT_ID", "x").substr(0, 30));
    EXPECT_FALSE(folder_matches((root / "bad").c_str(), "ADDON00000000002"));

    configure();
    write_bytes(root / "dlc" / "renamed" / "sce_sys" / "param.sfo",
                sfo("CONTENT_ID", prefix + "ADDON00000000002"));
    write_bytes(root / "dlc" / "renamed" / "data.bin", "dlc");
    char point[16];
    // The first label is in the profile but has no folder, the second is not in the profile; both
    // give the same error.
    EXPECT_EQ(addon_mount(0, "ADDON00000000001", point), kErrNotAvailable);
    EXPECT_EQ(addon_mount(0, "NOTINPROFILE0000", point), kErrNotAvailable);
    EXPECT_EQ(addon_mount(8, "ADDON00000000002", point), kErrArgument);
    ASSERT_EQ(addon_mount(0, "ADDON00000000002", point), 0);
    EXPECT_STREQ(point, "/addcont1");
    char host[1024];
    ASSERT_EQ(runtime_file_translate("/addcont1/data.bin", host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), (root / "dlc" / "renamed" / "data.bin").string());
    EXPECT_EQ(addon_unmount(point), 0);
    EXPECT_EQ(runtime_file_translate("/addcont1/data.bin", host, sizeof(host)), ENOENT);
    EXPECT_EQ(addon_unmount(nullptr), kErrArgument);
    EXPECT_EQ(temporary_data_mount(0, point), 0);
    EXPECT_STREQ(point, "/temp0");
    u64 space = 0;
    EXPECT_EQ(available_space_kb(point, &space), 0);
    EXPECT_EQ(space, 1048576u);
}

TEST_F(Content, PlayGoReportsEveryChunkLocal) {
    // The file is 12 bytes: ten zeros, then the chunk count 3 at offset 10. The chunks are
    // numbered 0 to 2.
    write_bytes(root / "game" / "sce_sys" / "playgo-chunk.dat",
                std::string(10, '\0') + le(3, 2));
    EXPECT_EQ(playgo_initialize(nullptr), 0);
    s32 handle = 0;
    u16 ids[10];
    u32 count = 0;
    EXPECT_EQ(playgo_chunk_ids(1, ids, 10, &count), kErrHandle);
    ASSERT_EQ(playgo_open(&handle, nullptr), 0);
    EXPECT_EQ(handle, 1);
    ASSERT_EQ(playgo_chunk_ids(handle, ids, 10, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[2], 2);
    // Zero capacity with an array is an error, while a null array with zero capacity asks for the
    // count alone.
    EXPECT_EQ(playgo_chunk_ids(handle, ids, 0, &count), kErrZeroEntries);
    EXPECT_EQ(playgo_chunk_ids(handle, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 3u);
    // Chunk 3 is one past the last. The locus call fills the entries before it and then fails,
    // whereas the progress call fails without touching its output.
    const u16 wanted[3] = {0, 2, 3};
    s8 loci[3] = {-1, -1, -1};
    EXPECT_EQ(playgo_locus(handle, wanted, 3, loci), kErrChunkId);
    EXPECT_EQ(loci[0], 3);
    EXPECT_EQ(loci[1], 3);
    PlayGoProgress progress{7, 7};
    EXPECT_EQ(playgo_progress(handle, wanted, 3, &progress), kErrChunkId);
    EXPECT_EQ(progress.progress, 7u);
    EXPECT_EQ(playgo_progress(handle, wanted, 2, &progress), 0);
    EXPECT_EQ(progress.total, 1u);
    s32 speed = 0;
    EXPECT_EQ(playgo_get_install_speed(handle, &speed), 0);
    EXPECT_EQ(speed, 2);
    u64 mask = 0;
    EXPECT_EQ(playgo_language_mask(0, &mask), 0);
    EXPECT_EQ(mask, ~u64{0});
    EXPECT_EQ(playgo_close(handle), 0);
    EXPECT_EQ(playgo_close(handle), kErrHandle);
}

} // namespace
