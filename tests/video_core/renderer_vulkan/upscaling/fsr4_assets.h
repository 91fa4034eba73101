/*
 * Builds on disk what the upscalers load and wraps the recording of a frame. ReplayDir and
 * ModelDir fill a folder in their constructors and delete it in their destructors, so an upscaler
 * that still has to load files needs its folder object alive. ReplayFrame owns the four images,
 * describes them as a frame and submits what an upscaler records; it keeps a reference to the Gpu,
 * which must outlive it.
 */
#pragma once

// Asset folders for the FSR 4 front and the 4.1.1 replay, made of the stand-ins in a temporary
// folder that goes with the object, and the images of one upscale.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/fsr/fsr4_schedule.h"
#include "tests/gpu/fsr/fsr4_fixture.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"

namespace Fsr4Test {

namespace fs = std::filesystem;

// Only makes up a path; the callers create the folder. The process id keeps parallel test runs
// apart and the counter keeps folders within one run apart: process 4242 gets fsr4_4242_0, then
// fsr4_4242_1.
inline fs::path TempFolder(const char* prefix) {
    static int counter = 0;
    return fs::temp_directory_path() /
           (std::string{prefix} + std::to_string(::getpid()) + "_" + std::to_string(counter++));
}

// Replaces any earlier content. The stream is a temporary, so the file is closed and complete when
// the function returns.
inline void WriteBytes(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream{path, std::ios::binary}.write(bytes.data(), static_cast<long>(bytes.size()));
}

// A replay folder with the stand-ins in the given variants.
struct ReplayDir {
    fs::path root;
    // Naming a variant twice throws, because copy_file does not overwrite by default.
    explicit ReplayDir(std::initializer_list<const char*> variants) {
        root = TempFolder("fsr411_");
        for (const char* variant : variants) {
            fs::create_directories(root / variant);
            for (u32 i = 0; i < Fsr411::kPassCount; ++i) {
                const std::string name = std::string{Fsr411::PassName(i)} + ".spv";
                fs::copy_file(fs::path{FSR4_STAND_INS} / "replay" / name, root / variant / name);
            }
            // The size matters to the loader: a file one byte shorter is refused.
            WriteBytes(root / variant / "initializer.bin", std::vector<char>(131'072, 1));
        }
    }
    ~ReplayDir() {
        fs::remove_all(root);
    }
    // Doesn't look at the disk, so it can also name a file that is expected to be missing.
    std::string Path(const char* variant, const char* file) const {
        return (root / variant / file).string();
    }
};

struct ReplayFrame {
    Gpu& gpu;
    Image color, depth, motion, output;
    ReplayFrame(Gpu& g, u32 w, u32 h, u32 W, u32 H)
        : gpu{g}, color{g, VK_FORMAT_R16G16B16A16_SFLOAT, w, h, 0.5f},
          depth{g, VK_FORMAT_R32_SFLOAT, w, h}, motion{g, VK_FORMAT_R16G16_SFLOAT, w, h},
          output{g, VK_FORMAT_R16G16B16A16_SFLOAT, W, H} {}

    // The render size is the whole colour image. Sharpness is set but sharpening stays at its
    // default; tests switch it on themselves.
    Fsr411::Frame Frame(VkCommandBuffer cmd) const {
        Fsr411::Frame f{};
        f.command_buffer = cmd;
        f.color = {color.image, color.view, color.width, color.height};
        f.depth = {depth.image, depth.view, depth.width, depth.height};
        f.motion = {motion.image, motion.view, motion.width, motion.height};
        f.output = {output.image, output.view, output.width, output.height};
        f.render_width = color.width;
        f.render_height = color.height;
        f.sharpness = 0.5f;
        return f;
    }
    // Takes the frame by value, so the caller's copy can be used again for the next run. The
    // command buffer is submitted even when Record fails, so it is never left open.
    bool Run(Fsr411::Upscaler& replay, Fsr411::Frame f) {
        f.command_buffer = gpu.Begin();
        const bool ok = replay.Record(f);
        gpu.Run(f.command_buffer);
        return ok;
    }
};

// A v0.7 model folder with the stand-ins under the names of the given presets and output size.
struct ModelDir {
    fs::path root = TempFolder("fsr4_");

    ModelDir(std::initializer_list<uint32_t> presets, uint32_t width, uint32_t height) {
        // Starts empty; tests move passes into it, and a rename needs the folder to exist.
        fs::create_directories(root / "opt");
        for (uint32_t preset : presets) {
            FfxFsr4V07AssetSet set{};
            EXPECT_TRUE(ffxFsr4V07BuildAssetSet(preset, width, height, &set));
            // In the asset set, 0 to 13 are the passes, 14 and 15 the weights, 16 the sharpening
            // pass and 17 the auto exposure pass. Overwriting is allowed so that presets may share
            // a file name.
            for (int i = 0; i <= 13; ++i) {
                fs::copy_file(fs::path{FSR4_STAND_INS} / V07StandInName(i), root / set.files[i],
                              fs::copy_options::overwrite_existing);
            }
            fs::copy_file(fs::path{FSR4_STAND_INS} / "v07/rcas.spv", root / set.files[16],
                          fs::copy_options::overwrite_existing);
            fs::copy_file(fs::path{FSR4_STAND_INS} / "v07/spd_auto_exposure.spv",
                          root / set.files[17], fs::copy_options::overwrite_existing);
            WriteBytes(root / set.files[14], std::vector<char>(89'216, 0x41));
            WriteBytes(root / set.files[15], std::vector<char>(1'024, 0x42));
        }
    }
    ~ModelDir() {
        fs::remove_all(root);
    }
    fs::path File(uint32_t preset, uint32_t width, uint32_t height, int index) const {
        FfxFsr4V07AssetSet set{};
        EXPECT_TRUE(ffxFsr4V07BuildAssetSet(preset, width, height, &set));
        return root / set.files[index];
    }
};

} // namespace Fsr4Test
