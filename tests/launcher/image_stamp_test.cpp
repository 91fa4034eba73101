/*
 * Checks the SHA-256 helpers and the test that decides whether a prepared image still belongs to
 * its eboot.bin. The digests come first: of whole files, against known values and the one-shot
 * function, and of a message fed in pieces. The ImageStamp fixture then lays out a game, the three
 * output files and a stamp path, and each test spoils one thing and asks checkImageReady() again.
 * SetUp() leaves out the stamp, so a test that wants a ready image has to write it.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "launcher/engine/image_stamp.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Launcher;

// The digest of no bytes at all. It serves again in the last test, where a file that cannot be
// read must not pass for an empty one.
constexpr const char* empty_digest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The stream is a temporary, closed at the end of the statement, so the text is on disk before the
// next line reads it. The parent folder must exist.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Sha256Hex, DigestsTheFileInChunks) {
    TestSupport::TempDir dir("launcher-sha");
    writeFile(dir.path() / "empty", "");
    EXPECT_EQ(sha256Hex(dir.path() / "empty"), empty_digest);
    writeFile(dir.path() / "abc", "abc");
    EXPECT_EQ(sha256Hex(dir.path() / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Across the 1 MiB chunk boundary, with a tail that is not a whole block.
    std::string big(3 * (1 << 20) / 2 + 7, '\0');
    // i * 131 alone repeats every 256 bytes; the term i >> 9 shifts the values every 512 bytes.
    // The size is 1.5 MiB and 7 bytes, which is 24576 blocks of 64 and a tail of 7.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 + (i >> 9));
    }
    writeFile(dir.path() / "big", big);
    u8 digest[32];
    // The expected digest comes from one call over the memory, so any slip in joining the file's
    // chunks shows as a difference.
    sha256(big.data(), big.size(), digest);
    std::string expected;
    char two[3];
    for (const u8 b : digest) {
        // Two lower-case digits and the NUL fill the three chars; the leading zero matters for
        // bytes below 16.
        std::snprintf(two, sizeof(two), "%02x", b);
        expected += two;
    }
    EXPECT_EQ(sha256Hex(dir.path() / "big"), expected);

    EXPECT_FALSE(sha256Hex(dir.path() / "missing").has_value());
    // Opens, but every read fails.
    EXPECT_FALSE(sha256Hex(dir.path()).has_value());
    // A file that holds more than its size (one of /proc, which never ends) has no digest.
    std::filesystem::create_symlink("/proc/self/pagemap", dir.path() / "endless");
    EXPECT_FALSE(sha256Hex(dir.path() / "endless").has_value());
}

TEST(Sha256, PiecesGiveTheOneShotDigest) {
    std::string message(300, 'x');
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>(i);
    }
    u8 whole[32];
    sha256(message.data(), message.size(), whole);
    // The steps lie below, at and above the 64-byte block, so a piece may leave a block
    // unfinished, fill it or run over it. With 200 the 300 bytes arrive as 200 and 100; std::min
    // keeps the last piece inside the message.
    for (const std::size_t step : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 200u}) {
        Sha256 hash;
        for (std::size_t at = 0; at < message.size(); at += step) {
            hash.update(message.data() + at, std::min(step, message.size() - at));
        }
        u8 pieces[32];
        hash.finish(pieces);
        // Vectors compare the bytes; the bare arrays would compare as addresses.
        EXPECT_EQ(std::vector<u8>(pieces, pieces + 32), std::vector<u8>(whole, whole + 32))
            << step;
    }
}

// The paths are built from `dir`, so it has to stay the first member: members are initialised in
// the order they are declared.
class ImageStamp : public ::testing::Test {
protected:
    TestSupport::TempDir dir{"launcher-stamp"};
    std::filesystem::path eboot = dir.path() / "game" / "eboot.bin";
    std::filesystem::path out = dir.path() / "out";
    std::filesystem::path stamp = out / "prepared.json";

    void SetUp() override {
        std::filesystem::create_directories(eboot.parent_path());
        std::filesystem::create_directories(out);
        writeFile(eboot, "abc");
        for (const char* name : {"boot-linked.bin", "content.bin", "eboot.elf"}) {
            writeFile(out / name, "x");
        }
    }

    bool ready() const {
        return checkImageReady(eboot, out, stamp);
    }
};

// The digest of "abc", the text SetUp() puts into eboot.bin.
constexpr const char* abc_digest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(ImageStamp, ReadyOnlyWithExactDigestAndEveryOutput) {
    EXPECT_FALSE(ready()) << "no stamp";
    // Spaces, further keys and a game path that is not this one must not matter; the digest alone
    // ties the stamp to the game.
    writeFile(stamp, std::string{"{\n  \"eboot_sha256\" : \""} + abc_digest +
                         "\",\n  \"game\" : \"/elsewhere\",\n  \"extra\" : 1\n}");
    EXPECT_TRUE(ready());

    for (const char* name : {"boot-linked.bin", "content.bin", "eboot.elf"}) {
        // Moved away and back one at a time, so each output is shown to be needed while the other
        // two are there.
        std::filesystem::rename(out / name, out / "moved");
        EXPECT_FALSE(ready()) << name << " missing";
        std::filesystem::rename(out / "moved", out / name);
    }
    EXPECT_TRUE(ready());

    // The new text is as long as the old one, so only the digest can give the change away.
    writeFile(eboot, "abd");
    EXPECT_FALSE(ready()) << "changed eboot.bin";
}

TEST_F(ImageStamp, RefusesBadStamps) {
    std::string upper = abc_digest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // In order: a digest in capitals, values that are no string, a missing key, JSON that is no
    // object, an object left open and an empty file. The reader has to answer "not ready" to each
    // and not throw.
    const std::string stamps[] = {
        "{\"eboot_sha256\": \"" + upper + "\"}",
        "{\"eboot_sha256\": 5}",
        "{\"eboot_sha256\": null}",
        "{\"game\": \"/games/CUSA00000\"}",
        std::string{"[\""} + abc_digest + "\"]",
        std::string{"\""} + abc_digest + "\"",
        std::string{"{\"eboot_sha256\": \""} + abc_digest + "\"",
        "",
    };
    for (const std::string& text : stamps) {
        writeFile(stamp, text);
        EXPECT_FALSE(ready()) << text;
    }
}

TEST_F(ImageStamp, UnreadableEbootIsNotReady) {
    // The stamp holds the digest of an empty file, so a check that hashed an unreadable eboot.bin
    // as zero bytes would call the image ready and fail here.
    writeFile(stamp, std::string{"{\"eboot_sha256\": \""} + empty_digest + "\"}");
    std::filesystem::remove(eboot);
    EXPECT_FALSE(ready()) << "missing eboot.bin";
    // A folder opens but cannot be read: no digest, not the digest of nothing.
    std::filesystem::create_directory(eboot);
    EXPECT_FALSE(ready()) << "eboot.bin is a folder";
}

} // namespace
