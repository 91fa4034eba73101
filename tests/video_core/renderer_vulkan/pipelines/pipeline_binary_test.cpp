/*
 * Tests the pipeline binary cache at two levels. The file tests build images byte by byte with
 * RawFile and check that encoding, decoding, saving and loading agree on one layout and on the
 * same limits. The creation tests run CreateCachedGraphicsPipeline against FakeDriver and a
 * temporary folder: a call looks for a stored file, restores from it, or else captures a new
 * pipeline and saves its binaries. Driver counters show which path ran, and the change in the
 * process-wide statistics shows how it was counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <xxhash.h>

#include "common/emulator_settings.h"
#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_binary.h"

namespace {

using namespace Vulkan;
using Binary = PipelineBinaryCache::Binary;
using Bytes = std::vector<u8>;

// File names in these tests come from PipeKey as two hex digits per byte, so 0x0a keeps its
// leading zero: 0aff01.
const Bytes GlobalKey{1, 2, 3, 4};
const Bytes PipeKey{0x0a, 0xff, 0x01};

// The second binary has a 32-byte key, the longest that is accepted, and differs from the first in
// both sizes, so mixed-up lengths would show.
std::vector<Binary> SampleBinaries() {
    return {{{0x11}, {1, 2, 3}}, {Bytes(32, 0x22), Bytes(100, 0x33)}};
}

// A file put together field by field, with the trailer computed over what is there.
struct RawFile {
    Bytes bytes;

    // Low byte first, whatever the host order: 0x01020304 is stored as 04 03 02 01.
    RawFile& U32(u32 value) {
        for (u32 i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<u8>(value >> (8 * i)));
        }
        return *this;
    }
    // Low half first, which makes the whole eight bytes little-endian.
    RawFile& U64(u64 value) {
        U32(static_cast<u32>(value));
        return U32(static_cast<u32>(value >> 32));
    }
    RawFile& Raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // A four-byte length, then the bytes; an empty vector leaves just four zero bytes.
    RawFile& Sized(const Bytes& more) {
        return U32(static_cast<u32>(more.size())).Raw(more);
    }
    // The hash covers everything before the trailer and not the trailer itself. The trailer goes
    // onto a copy, so this object can still grow afterwards.
    Bytes Finish() const {
        RawFile done{*this};
        done.U64(XXH3_64bits(bytes.data(), bytes.size()));
        return done.bytes;
    }
};

// The defaults give a header that DecodeSample accepts, so a case can change one field alone. With
// them the header takes 4 + 4 + 8 + (4 + 4) + (4 + 3) = 31 bytes.
RawFile Header(u32 magic = PipelineBinaryCache::Magic, u32 version = 1, u64 legacy = 0,
               const Bytes& global = GlobalKey, const Bytes& pipe = PipeKey) {
    RawFile file;
    file.U32(magic).U32(version).U64(legacy).Sized(global).Sized(pipe);
    return file;
}

// Binary i gets the one-byte key i + 1 and two bytes of data. The header comes in by value, so the
// caller's stays as it was.
RawFile WithBinaries(RawFile file, u32 count) {
    file.U32(count);
    for (u32 i = 0; i < count; ++i) {
        file.Sized({static_cast<u8>(i + 1)}).Sized({7, 8});
    }
    return file;
}

// Expects legacy number 0, the one found in files under the ordinary name.
std::optional<PipelineBinaryCache::Binaries> DecodeSample(const Bytes& file) {
    return PipelineBinaryCache::Decode(file, GlobalKey, PipeKey, 0);
}

TEST(PipelineBinaryFile, RoundTripAndNaming) {
    const auto binaries = SampleBinaries();
    const Bytes file = PipelineBinaryCache::Encode(GlobalKey, PipeKey, 0, binaries);
    ASSERT_FALSE(file.empty());
    // Pins the layout itself: a change made to Encode and Decode alike would pass a round trip but
    // not this comparison. The file has 195 bytes: 31 of header, 4 of count, 12 and 140 for the
    // two binaries, 8 of trailer.
    const Bytes hand_made = RawFile{Header()}
                                .U32(2)
                                .Sized({0x11})
                                .Sized({1, 2, 3})
                                .Sized(Bytes(32, 0x22))
                                .Sized(Bytes(100, 0x33))
                                .Finish();
    EXPECT_EQ(file, hand_made);
    EXPECT_EQ(DecodeSample(file), binaries);
    EXPECT_EQ(PipelineBinaryCache::Decode(
                  PipelineBinaryCache::Encode(GlobalKey, PipeKey, 0x1234, binaries), GlobalKey,
                  PipeKey, 0x1234),
              binaries);
    EXPECT_EQ(PipelineBinaryFileName(PipeKey), "0aff01.bin");
}

// Flips one bit in each byte, trailer included, then tries each shorter length from the empty file
// up to one byte short.
TEST(PipelineBinaryFile, EveryFlippedByteAndTruncationIsRefused) {
    const Bytes file = PipelineBinaryCache::Encode(GlobalKey, PipeKey, 0, SampleBinaries());
    for (std::size_t i = 0; i < file.size(); ++i) {
        Bytes flipped = file;
        flipped[i] ^= 0x40;
        EXPECT_FALSE(DecodeSample(flipped)) << "byte " << i;
    }
    for (std::size_t size = 0; size < file.size(); ++size) {
        EXPECT_FALSE(DecodeSample(Bytes(file.begin(), file.begin() + size))) << "size " << size;
    }
}

// Finish computes a matching trailer for each case, so a refusal has to come from the checks on
// the fields and not from the checksum.
TEST(PipelineBinaryFile, SoundChecksumButWrongContentIsRefused) {
    const Bytes key33(33, 5);
    struct Case {
        const char* what;
        Bytes file;
    };
    // Each row departs from an accepted file in one respect. The over-cap row announces 67108865
    // bytes but stores none. The row past the trailer announces 3 bytes with 2 present, so a
    // reader that did not stop at the trailer would take its first byte as data. The last row
    // shows that the binaries must end exactly where the trailer begins.
    const Case cases[] = {
        {"magic", WithBinaries(Header(0x32425047), 1).Finish()},
        {"version", WithBinaries(Header(PipelineBinaryCache::Magic, 2), 1).Finish()},
        {"legacy value", WithBinaries(Header(PipelineBinaryCache::Magic, 1, 7), 1).Finish()},
        {"global key", WithBinaries(Header(PipelineBinaryCache::Magic, 1, 0, {1, 2, 3, 5}), 1)
                           .Finish()},
        {"global key length", WithBinaries(Header(PipelineBinaryCache::Magic, 1, 0, {1, 2, 3}), 1)
                                  .Finish()},
        {"pipeline key", WithBinaries(Header(PipelineBinaryCache::Magic, 1, 0, GlobalKey,
                                             {0x0a, 0xff, 0x02}),
                                      1)
                             .Finish()},
        {"33-byte pipeline key",
         WithBinaries(Header(PipelineBinaryCache::Magic, 1, 0, GlobalKey, key33), 1).Finish()},
        {"no binaries", WithBinaries(Header(), 0).Finish()},
        {"33 binaries", WithBinaries(Header(), 33).Finish()},
        {"33-byte binary key", RawFile{Header()}.U32(1).Sized(key33).Sized({1}).Finish()},
        {"empty binary key", RawFile{Header()}.U32(1).Sized({}).Sized({1}).Finish()},
        {"empty data", RawFile{Header()}.U32(1).Sized({1}).Sized({}).Finish()},
        {"data over the cap", RawFile{Header()}.U32(1).Sized({1}).U32(64u << 20 | 1).Finish()},
        {"data past the trailer", RawFile{Header()}.U32(1).Sized({1}).U32(3).Raw({1, 2}).Finish()},
        {"bytes before the trailer", WithBinaries(Header(), 1).Raw({0}).Finish()},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(DecodeSample(c.file)) << c.what;
    }
    // The table's base file itself is sound.
    EXPECT_TRUE(DecodeSample(WithBinaries(Header(), 1).Finish()));
}

TEST(PipelineBinaryFile, EncodeRefusesWhatDecodeWould) {
    const Bytes key33(33, 5);
    const std::vector<Binary> one{{{1}, {2}}};
    // One more than the accepted count; the end of the test drops one and expects 32 to pass.
    std::vector<Binary> many(33, Binary{{1}, {2}});
    struct Case {
        const char* what;
        Bytes global;
        Bytes pipe;
        std::vector<Binary> binaries;
    };
    // In the last row each binary is within the data cap, but together they fill 64 MiB and the
    // header and lengths push the file over it.
    const Case cases[] = {
        {"no binaries", GlobalKey, PipeKey, {}},
        {"33 binaries", GlobalKey, PipeKey, many},
        {"33-byte global key", key33, PipeKey, one},
        {"empty global key", {}, PipeKey, one},
        {"33-byte pipeline key", GlobalKey, key33, one},
        {"33-byte binary key", GlobalKey, PipeKey, {{key33, {1}}}},
        {"empty binary key", GlobalKey, PipeKey, {{{}, {1}}}},
        {"empty data", GlobalKey, PipeKey, {{{1}, {}}}},
        {"data over the cap", GlobalKey, PipeKey, {{{1}, Bytes((64u << 20) + 1)}}},
        {"file over the cap", GlobalKey, PipeKey, {{{1}, Bytes(32u << 20)}, {{2}, Bytes(32u << 20)}}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(PipelineBinaryCache::Encode(c.global, c.pipe, 0, c.binaries).empty())
            << c.what;
    }
    many.pop_back();
    EXPECT_FALSE(PipelineBinaryCache::Encode(GlobalKey, PipeKey, 0, many).empty());
    // The largest case: 31 bytes of header, 4 of count, 5 for the key, 4 for the data length and 8
    // of trailer make 52, so the file ends 12 bytes below 64 MiB.
    const std::vector<Binary> largest{{{1}, Bytes((64u << 20) - 64)}};
    EXPECT_FALSE(PipelineBinaryCache::Encode(GlobalKey, PipeKey, 0, largest).empty());
}

TEST(PipelineBinaryFile, SaveLeavesOnlyTheFinalFile) {
    const TestSupport::TempDir dir{"gpb1"};
    // Neither folder exists yet, so Save has to create them both.
    const auto path = dir.path() / "a" / "b" / "0aff01.bin";
    const Bytes file = PipelineBinaryCache::Encode(GlobalKey, PipeKey, 0, SampleBinaries());
    ASSERT_TRUE(PipelineBinaryCache::Save(path, file));
    EXPECT_EQ(PipelineBinaryCache::Load(path, GlobalKey, PipeKey, 0), SampleBinaries());
    // The file carries legacy number 0, so asking for 1 must fail although both keys match.
    EXPECT_FALSE(PipelineBinaryCache::Load(path, GlobalKey, PipeKey, 1));
    EXPECT_FALSE(PipelineBinaryCache::Load(dir.path() / "missing.bin", GlobalKey, PipeKey, 0));
    EXPECT_FALSE(PipelineBinaryCache::Save(path, {}));
    // The final name is a folder: the rename fails and the temporary file goes.
    const auto blocked = dir.path() / "blocked.bin";
    std::filesystem::create_directories(blocked / "inside");
    EXPECT_FALSE(PipelineBinaryCache::Save(blocked, file));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, hence the sort. The list includes folders, and a
    // leftover temporary file would appear as an extra name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0aff01.bin", "a", "b", "blocked.bin", "inside"}));
}

// A driver whose binaries are whatever the test says; pipelines are numbered handles.
class FakeDriver : public PipelineBinaryDriver {
public:
    // An empty optional plays a driver that cannot give a key.
    std::optional<Bytes> pipeline_key = PipeKey;
    // Used for both the handles and the contents of a capture, so a test may change it between
    // calls but not while one is running.
    std::vector<Binary> captured = SampleBinaries();
    bool accept_restore = true;
    bool fail_capture = false;

    u32 plain_creates = 0;
    u32 capture_creates = 0;
    u32 restores = 0;
    // The binaries of the latest restore attempt, kept even when the driver then refuses them.
    std::vector<Binary> restored;
    // Handles made minus handles destroyed. Being unsigned, it would wrap on one destroy too many,
    // so the check for zero catches that as well as a leak.
    u32 live_handles = 0;
    u32 released = 0;

    std::pair<vk::Result, vk::Pipeline> Create(const vk::GraphicsPipelineCreateInfo&,
                                               vk::PipelineCache) override {
        ++plain_creates;
        return {vk::Result::eSuccess, NewPipeline()};
    }
    std::optional<Bytes> PipelineKey(const vk::GraphicsPipelineCreateInfo&) override {
        return pipeline_key;
    }
    std::optional<Handles> CreateHandles(std::span<const Binary> binaries) override {
        restored.assign(binaries.begin(), binaries.end());
        return MakeHandles(binaries.size());
    }
    std::pair<vk::Result, vk::Pipeline> CreateFromBinaries(const vk::GraphicsPipelineCreateInfo&,
                                                           const Handles&) override {
        ++restores;
        if (!accept_restore) {
            return {vk::Result::eErrorInitializationFailed, vk::Pipeline{}};
        }
        return {vk::Result::eSuccess, NewPipeline()};
    }
    std::pair<vk::Result, vk::Pipeline> CreateCapturing(
        const vk::GraphicsPipelineCreateInfo&) override {
        ++capture_creates;
        if (fail_capture) {
            return {vk::Result::eErrorOutOfHostMemory, vk::Pipeline{}};
        }
        return {vk::Result::eSuccess, NewPipeline()};
    }
    std::optional<u32> CapturedCount(vk::Pipeline) override {
        return static_cast<u32>(captured.size());
    }
    std::optional<Handles> CreateHandlesFromPipeline(vk::Pipeline) override {
        return MakeHandles(captured.size());
    }
    std::optional<BinaryInfo> QueryBinary(u64 handle) override {
        // The last two digits of a handle are the index of its binary, see MakeHandles; an index
        // out of range throws.
        const Binary& binary = captured.at(handle % 100);
        return BinaryInfo{binary.key, binary.data.size()};
    }
    std::optional<Bytes> ReadBinary(u64 handle, u64) override {
        return captured.at(handle % 100).data;
    }
    bool ReleaseCapturedData(vk::Pipeline) override {
        ++released;
        return true;
    }
    void DestroyHandles(const Handles& handles) override {
        live_handles -= static_cast<u32>(handles.size());
    }
    void DestroyPipeline(vk::Pipeline) override {}

private:
    Handles MakeHandles(std::size_t count) {
        Handles handles;
        for (std::size_t i = 0; i < count; ++i) {
            // The batch number rises with each handle, so values do not repeat between calls: the
            // first three are 1000, 2001 and 3002. Taking one modulo 100 gives back i, which holds
            // for up to 100 binaries.
            handles.push_back(1000 * (++handle_batches) + i);
        }
        live_handles += static_cast<u32>(count);
        return handles;
    }
    vk::Pipeline NewPipeline() {
        // Incremented before use, so the first pipeline is 1 and does not read as a null handle.
        return vk::Pipeline{reinterpret_cast<VkPipeline>(++next_pipeline)};
    }
    u64 next_pipeline = 0;
    u64 handle_batches = 0;
};

// The statistics belong to the whole process and keep growing, so tests compare differences and do
// not depend on which ran before. The timing fields stay zero here.
PipelineBinaryStats Delta(const PipelineBinaryStats& before) {
    const PipelineBinaryStats now = GetPipelineBinaryStats();
    PipelineBinaryStats d{};
    d.hits = now.hits - before.hits;
    d.misses = now.misses - before.misses;
    d.rejected = now.rejected - before.rejected;
    d.saved = now.saved - before.saved;
    d.errors = now.errors - before.errors;
    return d;
}

// One driver, one folder and one snapshot of the statistics per test; repeated Create calls in a
// test act on the same stored file.
class CachedCreation : public testing::Test {
protected:
    vk::Result Create(bool enabled = true) {
        const vk::GraphicsPipelineCreateInfo info{};
        const auto [result, pipeline] = CreateCachedGraphicsPipeline(
            driver, vk::PipelineCache{}, info, GlobalKey, dir.path(), enabled);
        // Success and a non-null pipeline must come together, and on every path the call has to
        // destroy the binary handles it made before returning.
        EXPECT_EQ(result == vk::Result::eSuccess, static_cast<bool>(pipeline));
        EXPECT_EQ(driver.live_handles, 0u);
        return result;
    }
    std::filesystem::path File() const {
        return dir.path() / "0aff01.bin";
    }
    // Takes totals since the fixture was built, not since the last Create, so later calls in a
    // test list the earlier counts again.
    void Expect(u64 hits, u64 misses, u64 rejected, u64 saved, u64 errors) const {
        const PipelineBinaryStats d = Delta(before);
        EXPECT_EQ(d.hits, hits);
        EXPECT_EQ(d.misses, misses);
        EXPECT_EQ(d.rejected, rejected);
        EXPECT_EQ(d.saved, saved);
        EXPECT_EQ(d.errors, errors);
    }

    TestSupport::TempDir dir{"gpb1"};
    FakeDriver driver;
    PipelineBinaryStats before = GetPipelineBinaryStats();
};

TEST_F(CachedCreation, FirstCallCapturesAndSavesSecondRestores) {
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.capture_creates, 1u);
    EXPECT_EQ(driver.released, 1u);
    EXPECT_EQ(PipelineBinaryCache::Load(File(), GlobalKey, PipeKey, 0), SampleBinaries());
    Expect(0, 1, 0, 1, 0);

    // The file from the first call is now found: nothing is captured, and the hit adds to the
    // earlier miss and save.
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.capture_creates, 1u);
    EXPECT_EQ(driver.restores, 1u);
    EXPECT_EQ(driver.restored, SampleBinaries());
    EXPECT_EQ(driver.plain_creates, 0u);
    Expect(1, 1, 0, 1, 0);
}

TEST_F(CachedCreation, DamagedFileIsRecompiledAndRewritten) {
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    {
        std::fstream file{File(), std::ios::in | std::ios::out | std::ios::binary};
        // Offset 30 is the last byte of the pipeline key, after 28 bytes of earlier fields and two
        // key bytes. It changes from 0x01 to 0x5a, which the checksum also notices.
        file.seekp(30);
        file.put('\x5a');
    }
    ASSERT_FALSE(PipelineBinaryCache::Load(File(), GlobalKey, PipeKey, 0));
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.restores, 0u);
    EXPECT_EQ(driver.capture_creates, 2u);
    EXPECT_EQ(PipelineBinaryCache::Load(File(), GlobalKey, PipeKey, 0), SampleBinaries());
    // A file that does not decode counts as a miss and not as a rejection, because the driver was
    // never offered it.
    Expect(0, 2, 0, 2, 0);
}

TEST_F(CachedCreation, RefusedRestoreCountsARejection) {
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    driver.accept_restore = false;
    // Different binaries for the second capture, so the load below proves that the refused file
    // was replaced.
    driver.captured = {{{9}, {9, 9}}};
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.restores, 1u);
    EXPECT_EQ(driver.capture_creates, 2u);
    EXPECT_EQ(PipelineBinaryCache::Load(File(), GlobalKey, PipeKey, 0), driver.captured);
    // The refused restore counts once as rejected and again as a miss, since the pipeline was then
    // compiled.
    Expect(0, 2, 1, 2, 0);
}

TEST_F(CachedCreation, LegacyFileIsRestoredOnceAndCopied) {
    const std::vector<Binary> legacy{{{4}, {4, 4, 4}}};
    // Legacy names put a number of 16 hex digits before the key, and the header must carry the
    // same number.
    ASSERT_TRUE(PipelineBinaryCache::Save(
        dir.path() / "0123456789abcdef_0aff01.bin",
        PipelineBinaryCache::Encode(GlobalKey, PipeKey, 0x0123456789abcdef, legacy)));
    // Its header carries another number than its name: never used.
    ASSERT_TRUE(PipelineBinaryCache::Save(
        dir.path() / "0000000000000001_0aff01.bin",
        PipelineBinaryCache::Encode(GlobalKey, PipeKey, 2, SampleBinaries())));
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.restored, legacy);
    EXPECT_EQ(driver.capture_creates, 0u);
    // The copy goes under the ordinary name with number 0; the legacy file stays. The call counts
    // as a hit and a save, without a miss.
    EXPECT_EQ(PipelineBinaryCache::Load(File(), GlobalKey, PipeKey, 0), legacy);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "0123456789abcdef_0aff01.bin"));
    Expect(1, 0, 0, 1, 0);
}

TEST_F(CachedCreation, LegacyFileWithAnotherNumberIsIgnored) {
    ASSERT_TRUE(PipelineBinaryCache::Save(
        dir.path() / "0000000000000001_0aff01.bin",
        PipelineBinaryCache::Encode(GlobalKey, PipeKey, 2, std::vector<Binary>{{{4}, {4}}})));
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.restores, 0u);
    EXPECT_EQ(PipelineBinaryCache::Load(File(), GlobalKey, PipeKey, 0), SampleBinaries());
    Expect(0, 1, 0, 1, 0);
}

TEST_F(CachedCreation, CacheOffOrNoKeyOrNoFolderOnlyCreates) {
    // Three ways to leave the cache out: the flag, an empty global key and an empty folder path.
    // None of them touches the statistics, not even as a miss.
    ASSERT_EQ(Create(false), vk::Result::eSuccess);
    const vk::GraphicsPipelineCreateInfo info{};
    EXPECT_TRUE(CreateCachedGraphicsPipeline(driver, {}, info, {}, dir.path(), true).second);
    EXPECT_TRUE(CreateCachedGraphicsPipeline(driver, {}, info, GlobalKey, {}, true).second);
    EXPECT_EQ(driver.plain_creates, 3u);
    EXPECT_EQ(driver.capture_creates, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    Expect(0, 0, 0, 0, 0);
}

TEST(PipelineCacheSetting, ZeroTurnsItOff) {
    // The variable stays set for the rest of the process; the creation tests pass their enabled
    // flag explicitly.
    setenv("VELMORA_PIPELINE_CACHE", "0", 1);
    EXPECT_FALSE(EmulatorSettingsImpl::IsPipelineCacheEnabled());
}

TEST_F(CachedCreation, FailuresFallBackToPlainCreation) {
    // Without a key nothing can be looked up, so the call counts a miss and an error and still
    // returns a pipeline.
    driver.pipeline_key.reset();
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.plain_creates, 1u);
    Expect(0, 1, 0, 0, 1);

    // One byte over the longest accepted key: treated like a missing one.
    driver.pipeline_key = Bytes(33, 1);
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.plain_creates, 2u);

    driver.pipeline_key = PipeKey;
    // The capturing creation fails, so a plain one follows and the caller still sees success.
    driver.fail_capture = true;
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(driver.plain_creates, 3u);
    EXPECT_FALSE(std::filesystem::exists(File()));

    // Captured binaries out of bounds: the pipeline stands, nothing is saved.
    driver.fail_capture = false;
    driver.captured = std::vector<Binary>(33, Binary{{1}, {1}});
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    // A single binary this time, but with a key one byte too long.
    driver.captured = {{Bytes(33, 1), {1}}};
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_FALSE(std::filesystem::exists(File()));
    // Only the last two calls captured successfully; their captured data is released even though
    // it could not be saved.
    EXPECT_EQ(driver.released, 2u);
    Expect(0, 5, 0, 0, 5);
}

TEST_F(CachedCreation, CounterLineFollowsEvery256thPipeline) {
    const u64 start = before.hits + before.misses;
    // Ends on a multiple of 256 and passes exactly one other. Starting from 10 there are 502
    // calls, which reach 256 and then 512; starting from 256 there are 512, which reach 512 and
    // 768.
    const u64 calls = 512 - start % 256;
    testing::internal::CaptureStdout();
    for (u64 i = 0; i < calls; ++i) {
        ASSERT_EQ(Create(), vk::Result::eSuccess);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Stepping one past each match lets the next search find a later line. The text is cut before
    // its newline, which the comparison below adds back.
    for (std::size_t pos = 0; (pos = out.find("Pipeline binary cache: ", pos)) != out.npos;
         ++pos) {
        lines.push_back(out.substr(pos, out.find('\n', pos) - pos));
    }
    ASSERT_EQ(lines.size(), 2u) << out;
    const PipelineBinaryStats now = GetPipelineBinaryStats();
    EXPECT_EQ((now.hits + now.misses) % 256, 0u);
    // The last call printed this line, so its numbers must equal the statistics as they stand now,
    // with that call included.
    EXPECT_EQ(lines[1] + "\n", FormatPipelineBinaryLine(now));
    PipelineBinaryStats sample{};
    sample.hits = 3;
    sample.misses = 2;
    sample.rejected = 1;
    sample.saved = 4;
    sample.errors = 5;
    // Averages are per call: 3,000,000 ns over 2 calls gives 1.500 ms. The compile average uses
    // its own call count and not the 2 misses, so 1,234,567 ns rounds to 1.235 ms.
    sample.restore_ns = 3'000'000;
    sample.restore_calls = 2;
    sample.compile_ns = 1'234'567; // no compile calls: divided by 1
    EXPECT_EQ(FormatPipelineBinaryLine(sample),
              "Pipeline binary cache: 3 hits, 2 compiled, 1 rejected, 4 saved, 5 cache errors "
              "(restore 1.500 ms, compile 1.235 ms each)\n");
}

} // namespace
