/*
 * Checks the disk side of shader patching and dumping: lookup in the patch folder, output in the
 * dumps folder, and the naming by stage, hash and permutation. The fixture points the process-wide
 * shader path at a temporary folder for the length of each test and then restores it.
 */
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"

namespace {

using Shader::HwStage;
using Vulkan::PipelineCache;

class ShaderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        previous = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, folder.path());
    }
    void TearDown() override {
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, previous);
    }

    // The stream is a temporary, so the file is flushed and closed before this returns and a
    // following lookup reads the full contents.
    void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
        std::ofstream{path, std::ios::binary}.write(bytes.data(),
                                                     static_cast<std::streamsize>(bytes.size()));
    }

    TestSupport::TempDir folder{"shader-files"};
    std::filesystem::path previous;
};

TEST_F(ShaderFiles, PatchesAreWholeWordsOfAnExistingFile) {
    // The lookup finds no file but leaves the patch folder in place, which the writes below rely
    // on.
    EXPECT_FALSE(PipelineCache::GetShaderPatch(0x1234, HwStage::Fragment, 0, "spv"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "patch"));

    // Six bytes hold one whole word, 0x04030201 in little-endian order; the last two bytes are
    // dropped.
    WriteFile(folder.path() / "patch" / "fs_0x0000000000001234_2.spv",
              std::string_view{"\x01\x02\x03\x04\x05\x06", 6});
    const auto six = PipelineCache::GetShaderPatch(0x1234, HwStage::Fragment, 2, "spv");
    ASSERT_TRUE(six);
    EXPECT_EQ(*six, std::vector<u32>{0x04030201});

    // The hash is padded to 16 lowercase hex digits. Three bytes make no whole word, so the patch
    // is present but empty, unlike the missing file above.
    WriteFile(folder.path() / "patch" / "cs_0x00000000deadbeef_0.spv", "abc");
    const auto three = PipelineCache::GetShaderPatch(0xDEADBEEF, HwStage::Compute, 0, "spv");
    ASSERT_TRUE(three);
    EXPECT_TRUE(three->empty());
}

TEST_F(ShaderFiles, DumpsAreNamedByStageHashAndPermutation) {
    // The variable is process-wide and remains set for tests that run later in the same process.
    setenv("VELMORA_DUMP_SHADERS", "1", 1);
    const std::vector<u32> code{0xBEEB03FF, 7};
    const std::vector<u32> spirv{0x07230203, 0x00010600, 9};
    PipelineCache::DumpShader(code, 0x1234, HwStage::Vertex, 0, "bin");
    PipelineCache::DumpShader(spirv, 0x1234, HwStage::Vertex, 0, "spv");
    // The file must end up with 8 bytes, not 16, which the size check below confirms.
    PipelineCache::DumpShader(code, 0x1234, HwStage::Vertex, 0, "bin"); // replaces

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "dumps")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"vs_0x0000000000001234_0.bin",
                                            "vs_0x0000000000001234_0.spv"}));
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "dumps" / "vs_0x0000000000001234_0.bin"),
              code.size() * 4);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "dumps" / "vs_0x0000000000001234_0.spv"),
              spirv.size() * 4);
    EXPECT_EQ(PipelineCache::ShaderFileName(0x1234, HwStage::Geometry, 3, "copy.bin"),
              "gs_0x0000000000001234_3.copy.bin");
}

} // namespace
