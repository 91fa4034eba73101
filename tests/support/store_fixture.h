/*
 * Gives each GoogleTest case a fresh temporary folder and points the process-wide cache path and
 * game record at it. SetUp runs before every test body and sets the serial again, so a serial
 * changed by one test does not carry into the next.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "tests/support/temp_dir.h"

namespace TestSupport {

// A user folder of its own with the cache root at <temp>/cache and a filled game record.
class StoreFixture : public testing::Test {
protected:
    TempDir temp{"velmora-store"};
    std::filesystem::path cache_root;

    void SetUp() override {
        cache_root = temp.path() / "cache";
        std::filesystem::create_directories(cache_root);
        // The user tree is built on the first path request of the process.
        setenv("VELMORA_GPU_USER_DIR", (temp.path() / "user").c_str(), 1);
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root);
        SetSerial("CUSA00000");
    }

    static void SetSerial(const std::string& serial) {
        auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        info->initialized = true;
        info->serial = serial;
    }

    // Fixed to the serial SetUp installs; it does not follow a later SetSerial.
    std::filesystem::path GameFolder() const {
        return cache_root / "CUSA00000";
    }

    // A file that cannot be opened reads as an empty string.
    static std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    // Replaces earlier contents; the parent folder must already exist.
    static void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream{path, std::ios::binary} << bytes;
    }
    // Lists direct children only, subfolders included, and throws when the folder is missing.
    static std::set<std::string> Names(const std::filesystem::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator{folder}) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

} // namespace TestSupport
