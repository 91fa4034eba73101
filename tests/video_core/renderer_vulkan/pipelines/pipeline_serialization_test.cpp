/*
 * Checks that records for pipelines, shader meta data, SPIR-V modules and the store profile
 * survive being written to the on-disk store and read back, and that damaged, crafted or foreign
 * ones are refused with the expected log text. Small builders make one valid key, one set of
 * support data and one translated shader; the tests serialise these, patch bytes at fixed offsets
 * and hand the result to the readers. A patched record usually has its checksum made again, so
 * that the refusal comes from the field under test. The store is one process-wide object: tests
 * that touch disk open it, queue or write files, and close it before looking at the results.
 */
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "common/serdes.h"
#include "common/sha256.h"
#include "common/singleton.h"
#include "gpu/shim/velmoraportgpu.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/passes/srt.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/recompiler.h"
#include "tests/support/store_fixture.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using Storage::BlobType;

// The singleton outlives each test, so its open or closed state, and the key it holds, carry over
// unless a test or the fixture closes it.
Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// A key that FindBadKeyField accepts, as the round-trip test asserts first. Value initialisation
// zeroes what is not set here, which matters because the reader refuses a key with a non-zero
// pad0. A new key rule that this one breaks would make the graphics tests fail at their starting
// point.
GraphicsPipelineKey UsableKey() {
    GraphicsPipelineKey key{};
    key.stage_ids[static_cast<u32>(Shader::SwStage::Vertex)] = 0x1234;
    key.stage_ids[static_cast<u32>(Shader::SwStage::Fragment)] = 0x5678;
    key.vertex_formats[0] = vk::Format::eR32G32B32A32Sfloat;
    key.num_color_attachments = 1;
    key.write_masks[0] = 0xF;
    key.num_samples = 1;
    key.raster.prim_type = 4;
    return key;
}

// Two attributes, two bindings and one divisor, which are the counts 2, 2 and 1 that the
// round-trip test looks for behind each fixed-size array. The divisor names binding 1, the one
// stepped per instance. The shader word lists stay empty, so a record made from this has its
// smallest size.
GraphicsSerializationSupport SupportData() {
    GraphicsSerializationSupport sdata;
    sdata.vertex_attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    sdata.vertex_attributes.push_back({1, 1, vk::Format::eR8G8B8A8Unorm, 16});
    sdata.vertex_bindings.push_back({0, 32, vk::VertexInputRate::eVertex});
    sdata.vertex_bindings.push_back({1, 4, vk::VertexInputRate::eInstance});
    sdata.divisors.push_back({1, 3});
    sdata.multisampling.rasterizationSamples = vk::SampleCountFlagBits::e4;
    sdata.multisampling.sampleShadingEnable = VK_TRUE;
    sdata.multisampling.minSampleShading = 0.5f;
    return sdata;
}

// Copies instead of casting, since a record offset need not be aligned for a u64. There is no
// bounds check: offset + 8 must not pass the end of bytes. The value is taken in host byte order.
u64 ReadU64(const std::vector<u8>& bytes, size_t offset) {
    u64 value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The record with its checksum made again over its (changed) bytes.
std::vector<u8> Resealed(std::vector<u8> bytes) {
    // The last eight bytes are the old checksum; they have to go first, or SealRecord would sum
    // over them and append a second one. The input must hold at least eight bytes. It is taken by
    // value, so the caller's record stays as it was.
    bytes.resize(bytes.size() - sizeof(u64));
    SealRecord(bytes);
    return bytes;
}

// A module checksum with no tag, so the tag is 0. It belongs to no real module, which is enough
// where a test reads just the meta record and not the module itself.
constexpr ModuleSeal UntaggedSeal{0x5EED0000ABCDull};

// s_mov_b32 vcc_hi, 0x1000 / v_mov_b32 v1, 0 / s_endpgm
constexpr std::array<u32, 4> MinimalProgram{0xBEEB03FF, 0x00001000, 0x7E020280, 0xBF810000};

// A compute shader through the recompiler, its specialisation, and optionally a table walker.
struct TranslatedShader {
    static constexpr u64 Hash = 0xC0FFEE;
    static constexpr u64 Perm = 1;

    Shader::Pools pools;
    std::array<u32, 16> user_data{};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, Hash, user_data};
    Shader::RuntimeInfo runtime{Shader::SwStage::Compute, Shader::HwStage::Compute};
    Shader::Profile profile;
    Shader::StageSpecialization spec;

    explicit TranslatedShader(bool with_walker) {
        // Set before the translation, which is given this runtime information.
        runtime.cs_info.workgroup_size = {64, 1, 1};
        (void)Shader::TranslateProgram(MinimalProgram, pools, info, runtime, profile);
        if (with_walker) {
            // The smallest useful walker: enter, one copy that names dword 16 and reads expression
            // 0, and leave. With the 16 user-data dwords at 0 to 15, dword 16 makes the total 17,
            // the number used for num_dwords, flattened_bufsize_dw and the flat buffer below.
            Shader::SrtWalkerProgram walker;
            walker.num_dwords = 17;
            walker.exprs = {{Shader::SrtWalkerProgram::ExprKind::Imm, {}, 0, {}}};
            walker.steps = {{Shader::SrtWalkerProgram::StepKind::Enter, 0, 0},
                            {Shader::SrtWalkerProgram::StepKind::Copy, 16, 0},
                            {Shader::SrtWalkerProgram::StepKind::Leave, 0, 0}};
            const u8* entry = Shader::InstallSrtWalker(walker);
            // The installed code is a byte pointer, while the shader information wants a callable
            // one, hence the two casts. The size is asked from the entry point, so it matches the
            // code that was installed.
            info.srt_info.walker_func = reinterpret_cast<Shader::PersistentSrtInfo::Walker>(
                const_cast<u8*>(entry));
            info.srt_info.walker_func_size = Shader::WalkerCodeSize(entry);
            info.srt_info.flattened_bufsize_dw = 17;
        }
        // MinimalProgram uses no buffer or sampler. One of each is added so that the resource
        // lists in the record are not empty and their serialisation is exercised.
        info.buffers.push_back(Shader::BufferResource{});
        info.samplers.push_back(Shader::SamplerResource{});
        info.flattened_ud_buf.assign(17, 3);
        spec = Shader::StageSpecialization{info, runtime, profile, {1, 2, 3}};
        // Two bits far apart, so that a reader that reversed or shortened the set would give a
        // different one back.
        spec.bitset.set(0);
        spec.bitset.set(127);
        Shader::Gcn::FetchShaderData fetch;
        fetch.code_bytes = 64;
        // The two attributes differ in nearly each field, so that fields swapped between writing
        // and reading show up in the comparison.
        fetch.attributes.push_back({0, 4, 4, 104, 2, 0, 0, 14, 7});
        fetch.attributes.push_back({1, 8, 2, 2, 0, 1, 8, 0, 0});
        spec.fetch_shader_data = fetch;
        spec.vs_attribs.push_back({1, 0, {4, 5, 6, 7}});
        spec.vs_attribs.push_back({2, 2, {4, 5, 6, 7}});
    }

    // Serialises the current state of info and spec on each call, so a test can change a member
    // first and get a well-formed, correctly sealed record around the changed value.
    std::vector<u8> Record() const {
        return ShaderMetaRecord(info, spec, StageId(Hash, Perm), Perm, UntaggedSeal);
    }
};

// Writes back exactly what was read. Comparing the result with the bytes that were read shows that
// no stored field was lost or altered on the way in.
std::vector<u8> Rewrite(const StoredShaderMeta& meta) {
    return ShaderMetaRecord(*meta.info, meta.spec, meta.stage_id, meta.perm_idx, meta.module_seal);
}

// The kind decides which half of the stored pipeline is meaningful. A compute record carries just
// its key, so empty support data gives the same bytes again.
std::vector<u8> Rewrite(const StoredPipeline& stored) {
    if (stored.kind == PipelineRecordKind::Compute) {
        return ComputePipelineRecord(stored.compute_key, {});
    }
    return GraphicsPipelineRecord(stored.graphics_key, stored.graphics_data);
}

class PipelineRecords : public TestSupport::StoreFixture {
protected:
    // Closes the shared store even when an assertion ended the test early, so that the next test
    // does not start with an open one.
    void TearDown() override {
        Store().Close();
    }
};

TEST_F(PipelineRecords, ComputeRecordIsVersionKindKeyAndChecksum) {
    const ComputePipelineKey key{0x0102030405060708ull};
    const std::vector<u8> bytes = ComputePipelineRecord(key, {});
    // Little-endian fields: version 5 in four bytes, kind 1 (compute) in four, then the key, whose
    // lowest byte 8 comes first. That makes 16 bytes, and the eight-byte checksum over them brings
    // the record to 24.
    const std::vector<u8> want{5, 0, 0, 0, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.begin() + 16), want);
    EXPECT_EQ(ReadU64(bytes, 16), RecordChecksum(want));
    const auto stored = ReadPipelineRecord(bytes, "c_0x0102030405060708");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, PipelineRecordKind::Compute);
    EXPECT_EQ(stored->compute_key, key);
}

TEST_F(PipelineRecords, GraphicsRecordRoundTripsByteForByte) {
    const GraphicsPipelineKey key = UsableKey();
    ASSERT_FALSE(FindBadKeyField(key));
    GraphicsSerializationSupport sdata = SupportData();
    // A real host pointer is put into the multisample state on purpose: the record must hold zero
    // in its place, and the state read back must have a null pointer.
    const VkSampleMask mask = 0xF;
    sdata.multisampling.pSampleMask = &mask;
    const std::vector<u8> bytes = GraphicsPipelineRecord(key, sdata);
    // The layout adds up as 8 bytes of header and 352 of key up to 360; 32 attributes of 16 bytes
    // and a count up to 880; 32 bindings of 12 and a count up to 1272; 32 divisors of 8 and a
    // count up to 1536; 48 bytes of multisample state up to 1584; and three empty word lists of
    // one count each up to 1608. The checksum adds the last 8.
    ASSERT_EQ(bytes.size(), 1608u + 8);
    EXPECT_EQ(ReadU64(bytes, 360 + 512), 2u);
    EXPECT_EQ(ReadU64(bytes, 880 + 384), 2u);
    EXPECT_EQ(ReadU64(bytes, 1272 + 256), 1u);
    // The multisample state is stored as the Vulkan structure itself, so it begins with its sType,
    // 24. The sample mask pointer sits 32 bytes into it.
    EXPECT_EQ(bytes[1536], 24u);
    EXPECT_EQ(ReadU64(bytes, 1536 + 32), 0u) << "no host pointer is stored";
    EXPECT_EQ(ReadU64(bytes, 1584), 0u);

    const auto stored = ReadPipelineRecord(bytes, GraphicsRecordName(key.Hash()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->graphics_key, key);
    EXPECT_EQ(stored->graphics_data.vertex_attributes.size(), 2u);
    EXPECT_EQ(stored->graphics_data.divisors[0].divisor, 3u);
    EXPECT_EQ(stored->graphics_data.multisampling.pSampleMask, nullptr);
    EXPECT_EQ(Rewrite(*stored), bytes);

    sdata.tcs = {0x07230203, 1};
    sdata.fs = {0x07230203, 2, 3};
    const std::vector<u8> with_aux = GraphicsPipelineRecord(key, sdata);
    // The lists hold two and three words, so the record grows by 5 words of 4 bytes, from 1616 to
    // 1636. The arrays before them have fixed sizes and do not move.
    EXPECT_EQ(with_aux.size(), 1608u + 4 * 5 + 8);
    const auto aux = ReadPipelineRecord(with_aux, "");
    ASSERT_TRUE(aux);
    EXPECT_EQ(aux->graphics_data.fs, sdata.fs);
    EXPECT_EQ(Rewrite(*aux), with_aux);
}

TEST_F(PipelineRecords, TranslatedShaderMetaRoundTripsAndRegeneratesItsWalker) {
    const TranslatedShader shader{true};
    const std::vector<u8> bytes = shader.Record();
    const u64 stage_id = StageId(TranslatedShader::Hash, TranslatedShader::Perm);
    const auto meta = ReadShaderMeta(bytes, ShaderMetaName(stage_id));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->stage_id, stage_id);
    EXPECT_EQ(meta->perm_idx, TranslatedShader::Perm);
    EXPECT_EQ(meta->module_seal.sum, UntaggedSeal.sum);
    EXPECT_EQ(meta->module_seal.tag, 0u);
    // The record ends with the module checksum, the module tag and the record checksum, 8 bytes
    // each, so the module checksum starts 24 bytes before the end.
    EXPECT_EQ(ReadU64(bytes, bytes.size() - 24), UntaggedSeal.sum);
    // The specialisation must point at the information that was read along with it, not at that of
    // the shader the record was made from.
    EXPECT_EQ(meta->spec.info, meta->info.get());
    EXPECT_TRUE(meta->spec == shader.spec);
    EXPECT_EQ(meta->fetch_shader_data, shader.spec.fetch_shader_data);
    EXPECT_EQ(meta->spec.bitset, shader.spec.bitset);
    EXPECT_EQ(meta->info->pgm_hash, TranslatedShader::Hash);
    ASSERT_NE(meta->info->srt_info.walker_func, nullptr);
    // Made again from its stored program, which is the translation's: both share one walker.
    EXPECT_EQ(meta->info->srt_info.walker_func, shader.info.srt_info.walker_func);
    EXPECT_EQ(Rewrite(*meta), bytes);
}

TEST_F(PipelineRecords, WritersQueueToAnOpenStoreOnly) {
    const TranslatedShader shader{false};
    const u64 stage_id = StageId(TranslatedShader::Hash, TranslatedShader::Perm);
    // With the store closed, the three register calls must drop their data without creating the
    // folder. The module here is one word long and the one below two, but both use the same hash
    // and permutation.
    RegisterShaderMeta(shader.info, std::nullopt, shader.spec, stage_id, 1, UntaggedSeal);
    RegisterShaderBinary({0x07230203}, TranslatedShader::Hash, 1);
    RegisterPipelineData(ComputePipelineKey{stage_id}, {});
    EXPECT_FALSE(fs::exists(GameFolder()));

    Store().Open();
    ASSERT_TRUE(Store().IsOpened());
    RegisterShaderMeta(shader.info, std::nullopt, shader.spec, stage_id, 1, UntaggedSeal);
    RegisterShaderBinary({0x07230203, 9}, TranslatedShader::Hash, 1);
    RegisterPipelineData(ComputePipelineKey{stage_id}, {});
    RegisterPipelineData(UsableKey(), UsableKey().Hash(), SupportData());
    // Closing comes before the folder is looked at, since the register calls queue their writes
    // and the files have to be on disk by then.
    Store().Close();
    const std::string meta_name = ShaderMetaName(stage_id);
    EXPECT_EQ(Names(GameFolder()),
              (std::set<std::string>{meta_name + ".meta", "0x0000000000c0ffee_1.spv",
                                     ComputeRecordName({stage_id}) + ".key",
                                     GraphicsRecordName(UsableKey().Hash()) + ".key"}));
    // The file holds the same bytes the record function returns, with nothing added around them by
    // the store. Tests that write files by hand depend on this.
    const std::string meta = ReadFile(GameFolder() / (meta_name + ".meta"));
    EXPECT_EQ(std::vector<u8>(meta.begin(), meta.end()), shader.Record());
}

// Records written by one process are read back by another.
TEST_F(PipelineRecords, AnotherProcessReadsTheRecords) {
    const u64 stage_id = StageId(TranslatedShader::Hash, TranslatedShader::Perm);
    // Runs in the child process of the death test. The child ends the session instead of closing
    // the store itself, so the records read below show that ending the session is enough to get
    // queued writes to disk.
    const auto write = [&] {
        const TranslatedShader shader{true};
        Store().Open();
        RegisterShaderMeta(shader.info, std::nullopt, shader.spec, stage_id, 1, UntaggedSeal);
        RegisterPipelineData(UsableKey(), UsableKey().Hash(), SupportData());
        velmoraportgpu_session_end();
        std::exit(0);
    };
    // The parent opens the store after the child has exited, and it has translated no shader in
    // this test: what it reads comes from disk alone, including the program for the walker.
    EXPECT_EXIT(write(), testing::ExitedWithCode(0), "");
    Store().Open();
    int read = 0;
    Store().ForEachBlob(BlobType::ShaderMeta, [&](std::vector<u8>&& data, const std::string& name) {
        read += ReadShaderMeta(data, name).has_value();
    });
    Store().ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&& data, const std::string& name) {
        read += ReadPipelineRecord(data, name).has_value();
    });
    // One shader meta record and one graphics pipeline record, each counted when its reader
    // accepts it under the name it was stored with.
    EXPECT_EQ(read, 2);
}

// Every shortened and every single-byte-changed record is refused. With its checksum made
// again, a changed record is refused or reads back as a record that writes and reads again the
// same.
template <typename Read>
void BruteForce(const std::vector<u8>& good, Read&& read) {
    // Refused records are logged, and there are three changes for each byte; the capture keeps
    // that out of the test output.
    testing::internal::CaptureStderr();
    for (size_t size = 0; size < good.size(); ++size) {
        EXPECT_FALSE(read(std::vector<u8>(good.begin(), good.begin() + size))) << size;
    }
    size_t accepted = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        // The three masks change the lowest bit, the highest bit and the whole byte. None of them
        // is 0, so the byte is different each time.
        for (const u8 flip : {u8{0x01}, u8{0x80}, u8{0xFF}}) {
            std::vector<u8> bytes = good;
            bytes[i] ^= flip;
            EXPECT_FALSE(read(bytes)) << "offset " << i;
            // The last eight bytes are the checksum. Making it again would restore the good
            // record, so just the first check applies to them.
            if (i >= good.size() - sizeof(u64)) {
                continue;
            }
            bytes = Resealed(std::move(bytes));
            const auto stored = read(bytes);
            if (!stored) {
                continue;
            }
            ++accepted;
            // The comparison is between two rewritten records, not with the changed bytes: a
            // reader may normalise what it accepts, such as clearing a stored pointer. After one
            // pass through reader and writer, the bytes must stay the same.
            const std::vector<u8> again = Rewrite(*stored);
            const auto reread = read(again);
            ASSERT_TRUE(reread) << "offset " << i;
            EXPECT_EQ(Rewrite(*reread), again) << "offset " << i;
        }
    }
    testing::internal::GetCapturedStderr();
    // If no resealed change were accepted, the rewriting checks above would never have run and the
    // test would pass without showing anything about them.
    EXPECT_GT(accepted, 0u);
}

TEST_F(PipelineRecords, DamagedRecordsAreRefusedOrValid) {
    const auto pipeline = [](const std::vector<u8>& bytes) { return ReadPipelineRecord(bytes, ""); };
    BruteForce(ComputePipelineRecord(ComputePipelineKey{0x55}, {}), pipeline);
    BruteForce(GraphicsPipelineRecord(UsableKey(), SupportData()), pipeline);
    // No walker is installed here, so the many accepted variants are read without a walker program
    // in the record.
    const TranslatedShader shader{false};
    BruteForce(shader.Record(),
               [](const std::vector<u8>& bytes) { return ReadShaderMeta(bytes, ""); });
}

// A stored module whose tag this store made for its place goes to the driver as the recompiler
// made it; any other is validated first, however well its checksum holds: one sealed for another
// place, another store's, and, in a store without a key, every one (a tag of 0 is none).
TEST_F(PipelineRecords, OnlyModulesThisStoreSealedGoUnvalidated) {
    TranslatedShader shader{false};
    // The module is translated with fresh shader information, because shader.info already carries
    // the buffer and sampler its constructor added by hand.
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, TranslatedShader::Hash,
                      shader.user_data};
    Shader::Backend::Bindings bindings{};
    const std::vector<u32> good = Shader::Backend::SPIRV::EmitSPIRV(
        shader.profile, shader.runtime,
        Shader::TranslateProgram(MinimalProgram, shader.pools, info, shader.runtime,
                                 shader.profile),
        bindings);
    // Without its closing OpFunctionEnd: whole instructions, but no module the driver may take.
    std::vector<u32> cut = good;
    // A SPIR-V instruction starts with a word that has its length in the upper half and its opcode
    // in the lower: 0x00010038 is one word long with opcode 56, OpFunctionEnd. Removing this
    // single word therefore takes away one whole instruction.
    ASSERT_EQ(cut.back(), 0x00010038u);
    cut.pop_back();
    ASSERT_FALSE(SpirvValidationError(good));
    ASSERT_TRUE(SpirvValidationError(cut));
    const auto bytes = [](const std::vector<u32>& words) {
        return std::span<const u8>{reinterpret_cast<const u8*>(words.data()), words.size() * 4};
    };
    // A well-formed tag that this store did not make: the first eight bytes of an HMAC-SHA256 over
    // the module under a key of the test's own.
    const auto foreign_tag = [&](const std::vector<u32>& words) {
        const std::array<u8, 32> key{1, 2, 3};
        u8 mac[32];
        hmac_sha256(key.data(), key.size(), words.data(), words.size() * 4, mac);
        u64 tag;
        std::memcpy(&tag, mac, sizeof(tag));
        return tag;
    };
    const ModulePlace place{Shader::HwStage::Compute, TranslatedShader::Hash,
                            TranslatedShader::Perm};
    // Each of these three places differs from the real one in a single field, so a tag that left
    // out the stage, the hash or the permutation would be accepted for one of them.
    const ModulePlace next_permutation{place.stage, place.shader_hash, place.perm_idx + 1};
    const ModulePlace other_shader{place.stage, place.shader_hash + 1, place.perm_idx};
    const ModulePlace other_stage{Shader::HwStage::Vertex, place.shader_hash, place.perm_idx};
    const std::string name = ShaderBinaryName(TranslatedShader::Hash, TranslatedShader::Perm);
    // The round with a key has to come first: the second one replaces the key file with a
    // directory and does not put it back.
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "with a key" : "without a key");
        if (!keyed) {
            // A key that cannot be read or made: the store has none.
            std::filesystem::remove(cache_root / Storage::SealKeyFileName);
            std::filesystem::create_directory(cache_root / Storage::SealKeyFileName);
        }
        Store().Open();
        ASSERT_TRUE(Store().IsOpened());
        ASSERT_EQ(Store().Key().has_value(), keyed);
        struct Case {
            const char* what;
            const std::vector<u32>& words;
            ModuleSeal seal;
            bool taken;
        };
        // The seals are made while the store is open, in the same key state in which they are then
        // checked. The row that shows validation being skipped is "sealed here as it is": the cut
        // module is accepted with a key, though it does not validate, and refused without one. The
        // rows with the good module pass in both rounds, by tag or by validation.
        const Case cases[] = {
            {"sealed here", good, SealModule(place, good), true},
            {"valid, without a tag", good, {ModuleChecksum(good)}, true},
            {"sealed here as it is", cut, SealModule(place, cut), keyed},
            {"sealed for the next permutation", cut, SealModule(next_permutation, cut), false},
            {"sealed for another shader", cut, SealModule(other_shader, cut), false},
            {"sealed for another stage", cut, SealModule(other_stage, cut), false},
            {"damaged, checksum made again", cut,
             {ModuleChecksum(cut), SealModule(place, good).tag}, false},
            {"damaged, checksum made again, no tag", cut, {ModuleChecksum(cut)}, false},
            {"damaged, sealed by another store", cut, {ModuleChecksum(cut), foreign_tag(cut)},
             false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const auto stored = bytes(c.words);
            // The file is written directly and always under the name for the real place, so that a
            // case differs from the others by its words and its seal alone.
            WriteFile(GameFolder() / (name + ".spv"), {stored.begin(), stored.end()});
            testing::internal::CaptureStderr();
            const auto read = ReadShaderBinary(place, c.seal);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(read.has_value(), c.taken);
            if (read) {
                EXPECT_EQ(*read, c.words);
            } else {
                // The reason is checked as well, so that a module refused for some other cause,
                // such as a wrong checksum, does not count as a pass.
                EXPECT_NE(log.find("skipped: SPIR-V invalid"), std::string::npos) << log;
            }
            // The refused module's removal runs before the next case writes it again.
            Store().Close();
            Store().Open();
        }
        Store().Close();
    }
}

// A valid module of another stage moved into a record is refused like an invalid one, with its
// seal copied from its own place, without a tag, or even sealed for the record it sits in.
TEST_F(PipelineRecords, AModuleOfAnotherStageIsRefused) {
    TranslatedShader shader{false};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, TranslatedShader::Hash,
                      shader.user_data};
    Shader::Backend::Bindings bindings{};
    const std::vector<u32> compute = Shader::Backend::SPIRV::EmitSPIRV(
        shader.profile, shader.runtime,
        Shader::TranslateProgram(MinimalProgram, shader.pools, info, shader.runtime,
                                 shader.profile),
        bindings);
    ASSERT_FALSE(SpirvValidationError(compute));
    const ModulePlace own{Shader::HwStage::Compute, TranslatedShader::Hash, TranslatedShader::Perm};
    // The file name is made from the hash and the permutation and not from the stage, so the same
    // file is found for the moved places as for the module's own.
    const std::string name = ShaderBinaryName(TranslatedShader::Hash, TranslatedShader::Perm);
    const std::span<const u8> stored{reinterpret_cast<const u8*>(compute.data()),
                                     compute.size() * 4};
    Store().Open();
    ASSERT_TRUE(Store().IsOpened());
    for (const Shader::HwStage stage : {Shader::HwStage::Fragment, Shader::HwStage::Vertex}) {
        // Just the stage changes. The module itself is valid, so the validator has no objection to
        // it, and the refusal has to come from comparing its entry point with the stage asked for.
        const ModulePlace moved{stage, own.shader_hash, own.perm_idx};
        struct Case {
            const char* what;
            ModuleSeal seal;
        };
        // The last row has a tag made by this store for exactly this place. It is refused all the
        // same, which shows that the stage check also runs for modules that skip validation.
        const Case cases[] = {
            {"seal copied", SealModule(own, compute)},
            {"no tag", {ModuleChecksum(compute)}},
            {"sealed for the record", SealModule(moved, compute)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            WriteFile(GameFolder() / (name + ".spv"), {stored.begin(), stored.end()});
            testing::internal::CaptureStderr();
            const auto read = ReadShaderBinary(moved, c.seal);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(read.has_value());
            // Execution model 5 is GLCompute in SPIR-V, the model of the module's entry point,
            // which fits neither a fragment nor a vertex stage.
            EXPECT_NE(log.find("skipped: SPIR-V entry point of execution model 5"),
                      std::string::npos)
                << log;
            Store().Close();
            Store().Open();
        }
    }
    // In its own place it is taken.
    WriteFile(GameFolder() / (name + ".spv"), {stored.begin(), stored.end()});
    EXPECT_TRUE(ReadShaderBinary(own, SealModule(own, compute)).has_value());
    Store().Close();
}

// A module that passed the validator has its meta record sealed again, whether the stage was
// loaded or checked ahead: the next start takes it as this store's own. Without a key nothing is
// sealed.
TEST_F(PipelineRecords, AValidatedModuleIsSealedAgain) {
    TranslatedShader shader{false};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, TranslatedShader::Hash,
                      shader.user_data};
    Shader::Backend::Bindings bindings{};
    const std::vector<u32> module = Shader::Backend::SPIRV::EmitSPIRV(
        shader.profile, shader.runtime,
        Shader::TranslateProgram(MinimalProgram, shader.pools, info, shader.runtime,
                                 shader.profile),
        bindings);
    const ModulePlace place{Shader::HwStage::Compute, TranslatedShader::Hash,
                            TranslatedShader::Perm};
    const u64 stage_id = StageId(TranslatedShader::Hash, TranslatedShader::Perm);
    const std::string meta_name = ShaderMetaName(stage_id);
    const std::string binary_name =
        ShaderBinaryName(TranslatedShader::Hash, TranslatedShader::Perm);
    // Puts a matching pair on disk, a meta record with the right module checksum but tag 0 and the
    // module it describes, without going through the store's queue.
    const auto store_untagged = [&] {
        const std::vector<u8> record = ShaderMetaRecord(shader.info, shader.spec, stage_id,
                                                        TranslatedShader::Perm,
                                                        {ModuleChecksum(module)});
        WriteFile(GameFolder() / (meta_name + ".meta"), {record.begin(), record.end()});
        const auto* bytes = reinterpret_cast<const char*>(module.data());
        WriteFile(GameFolder() / (binary_name + ".spv"), {bytes, module.size() * 4});
    };
    // Reads the record from disk on each call, so it shows what a later start would find. If the
    // record cannot be read, the expectation fails and an empty seal comes back.
    const auto stored_seal = [&] {
        const std::string blob = ReadFile(GameFolder() / (meta_name + ".meta"));
        const auto meta =
            ReadShaderMeta(std::span{reinterpret_cast<const u8*>(blob.data()), blob.size()},
                           meta_name);
        EXPECT_TRUE(meta);
        return meta ? meta->module_seal : ModuleSeal{};
    };
    struct Way {
        const char* what;
        std::function<bool()> load;
    };
    // Both ways return true when the module was accepted. The second one also compares the words,
    // and requires the meta bytes handed back to carry the same tag as the seal handed back beside
    // them.
    const Way ways[] = {
        {"loaded", [&] { return ReadShaderBinary(place, {ModuleChecksum(module)}).has_value(); }},
        {"checked ahead",
         [&] {
             const auto checked = CheckStoredStage(stage_id);
             return checked && checked->words == module &&
                    ReadShaderMeta(checked->meta, meta_name)->module_seal.tag ==
                        checked->module_seal.tag;
         }},
    };
    Store().Open();
    ASSERT_TRUE(Store().Key());
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        // Each way starts again from an untagged record. Otherwise the seal written for the first
        // way would still be there, and the second would pass without sealing anything.
        store_untagged();
        ASSERT_EQ(stored_seal().tag, 0u);
        EXPECT_TRUE(way.load());
        // Closing gets the queued new meta record onto the disk before it is read, and reopening
        // readies the store for the next way.
        Store().Close();
        Store().Open();
        EXPECT_EQ(stored_seal().tag, SealModule(place, module).tag);
        EXPECT_NE(stored_seal().tag, 0u);
    }
    Store().Close();
    std::filesystem::remove(cache_root / Storage::SealKeyFileName);
    // With the store closed, a directory takes the place of the key file. The next open can then
    // neither read a key there nor write a new one, which the assertion after it confirms.
    std::filesystem::create_directory(cache_root / Storage::SealKeyFileName);
    Store().Open();
    ASSERT_FALSE(Store().Key());
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        store_untagged();
        // Having no key does not stop the module from being used: it passes validation and loads,
        // and just the tag stays 0.
        EXPECT_TRUE(way.load());
        Store().Close();
        Store().Open();
        EXPECT_EQ(stored_seal().tag, 0u);
    }
}

TEST_F(PipelineRecords, CraftedMetaRecordsAreSkippedWithTheirReason) {
    struct Case {
        const char* reason;
        // Changes a valid shader, and where needed its ids, before the record is written. The
        // record is sealed after the change, so its checksum holds and the reader gets as far as
        // the field in question.
        std::function<void(TranslatedShader&, u64& stage_id, u64& perm)> change;
    };
    // Each row breaks one rule and keeps the others. For permutation 4096 the stage id is made
    // again to match, or the record would break the stage id rule too. The list rows add a buffer
    // to the specialisation or empty its samplers while the information keeps one of each. 33 is
    // the first count over the limit of 32.
    const Case cases[] = {
        {"stage id does not match",
         [](TranslatedShader&, u64& stage_id, u64&) { stage_id ^= 1; }},
        {"permutation index 4096",
         [](TranslatedShader&, u64& stage_id, u64& perm) {
             perm = 4096;
             stage_id = StageId(TranslatedShader::Hash, perm);
         }},
        {"stage out of range",
         [](TranslatedShader& s, u64&, u64&) { s.info.stage = Shader::HwStage{7}; }},
        {"stages of the information and the runtime information differ",
         [](TranslatedShader& s, u64&, u64&) {
             s.spec.runtime_info.hw_stage = Shader::HwStage::Vertex;
         }},
        {"specialisation lists differ",
         [](TranslatedShader& s, u64&, u64&) { s.spec.buffers.emplace_back(); }},
        {"specialisation lists differ",
         [](TranslatedShader& s, u64&, u64&) { s.spec.samplers.clear(); }},
        {"count 33 over its limit of 32",
         [](TranslatedShader& s, u64&, u64&) { s.spec.vs_attribs.resize(33); }},
        {"count 33 over its limit of 32",
         [](TranslatedShader& s, u64&, u64&) { s.spec.fetch_shader_data->attributes.resize(33); }},
        {"shader information flag out of range",
         [](TranslatedShader& s, u64&, u64&) {
             const u8 two = 2;
             // Assigning 2 to a bool would store 1. Copying the byte puts a value into the record
             // that is neither 0 nor 1, which the reader has to refuse.
             std::memcpy(&s.info.uses_dma, &two, 1);
         }},
    };
    for (const Case& c : cases) {
        TranslatedShader shader{false};
        u64 perm = TranslatedShader::Perm;
        u64 stage_id = StageId(TranslatedShader::Hash, perm);
        c.change(shader, stage_id, perm);
        const std::vector<u8> bytes =
            ShaderMetaRecord(shader.info, shader.spec, stage_id, perm, UntaggedSeal);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadShaderMeta(bytes, "0xname"));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Pipeline store blob 0xname skipped: " + std::string{c.reason}),
                  std::string::npos)
            << log;
    }

    // Patched bytes: versions, the resource set's text and a stored copy-shader pointer.
    const TranslatedShader shader{false};
    const std::vector<u8> good = shader.Record();
    // Where the text of the resource set starts, 324 bytes in. The patch at 329 changes its sixth
    // character to '2', which std::bitset does not take from a string, since it accepts just '0'
    // and '1'. A change to the fields stored before it moves this offset.
    constexpr size_t BitsetText = 24 + 12 + 280 + 8;
    const std::pair<size_t, u8> patches[] = {{0, 6}, {4, 0x17}, {BitsetText + 5, '2'}};
    const char* reasons[] = {"shader meta version 6", "shader binary version 0x17",
                             "bitset string ctor has invalid argument"};
    for (size_t i = 0; i < std::size(patches); ++i) {
        std::vector<u8> bytes = good;
        bytes[patches[i].first] = patches[i].second;
        // These bytes are not sealed again. LoadShaderMeta is called directly on a reader, and the
        // error it leaves there is the one for the patched field and not a checksum mismatch.
        Serialization::Archive ar{bytes};
        Serialization::Reader reader{ar};
        Shader::Info info;
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        Shader::StageSpecialization spec;
        u64 stage_id{};
        u64 perm{};
        EXPECT_FALSE(LoadShaderMeta(reader, info, fetch, spec, stage_id, perm));
        EXPECT_EQ(reader.Error(), reasons[i]);
    }
}

TEST_F(PipelineRecords, GeometryCopyShaderPointerComesBackCleared) {
    TranslatedShader shader{false};
    // The stage is changed in both the information and the runtime information, as a record in
    // which they differ is refused.
    shader.info.stage = Shader::HwStage::Geometry;
    shader.info.l_stage = Shader::SwStage::Geometry;
    shader.spec.runtime_info = Shader::RuntimeInfo{Shader::SwStage::Geometry,
                                                   Shader::HwStage::Geometry};
    static const u32 code[4]{};
    shader.spec.runtime_info.gs_info.copy_shader_code = code;
    shader.spec.runtime_info.gs_info.copy_shader_size = 4;
    shader.spec.runtime_info.gs_info.copy_shader_hash = 0xAB;
    const auto meta = ReadShaderMeta(shader.Record(), "");
    ASSERT_TRUE(meta);
    // An address from the writing process means nothing in the reading one, so the pointer comes
    // back null and the size with it as 0. The hash does not depend on an address and is kept.
    EXPECT_EQ(meta->spec.runtime_info.gs_info.copy_shader_code, nullptr);
    EXPECT_EQ(meta->spec.runtime_info.gs_info.copy_shader_size, 0u);
    EXPECT_EQ(meta->spec.runtime_info.gs_info.copy_shader_hash, 0xABu);
}

TEST_F(PipelineRecords, CraftedPipelineRecordsAreSkippedWithTheirReason) {
    const std::vector<u8> good = GraphicsPipelineRecord(UsableKey(), SupportData());
    // Writes the low size bytes of value at offset, and expects reason in the log. The offsets
    // follow the layout worked out in the graphics round-trip test and move with it.
    struct Case {
        size_t offset;
        u64 value;
        size_t size;
        std::string reason;
    };
    // The counts of 33 and 40 exceed the 32 slots each array has. 3 is not a single sample-count
    // bit, and 2 is neither VK_TRUE nor VK_FALSE. The 1000 words claimed at 1584 would need 4000
    // bytes, far more than the record has left, so the reader stops at its bounds check.
    const Case cases[] = {
        {0, 6, 4, "pipeline record version 6"},
        {4, 2, 4, "pipeline kind 2"},
        {8 + 320 + 10, 1, 1, "key field pad0"},
        {360 + 512, 33, 8, "vertex attribute count 33 over 32"},
        {880 + 384, 33, 8, "vertex binding count 33 over 32"},
        {1272 + 256, 40, 8, "binding divisor count 40 over 32"},
        {1536, 25, 4, "multisample sType 25"},
        {1536 + 20, 3, 4, "multisample state out of range"},
        {1536 + 24, 2, 4, "multisample state out of range"},
        {1584, 1000, 8, std::string{Serialization::BoundsError}},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = good;
        std::memcpy(bytes.data() + c.offset, &c.value, c.size);
        bytes = Resealed(std::move(bytes));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadPipelineRecord(bytes, "g_x"));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string{"Pipeline store blob g_x skipped: "} + c.reason),
                  std::string::npos)
            << log;
    }
    testing::internal::CaptureStderr();
    // The record itself is good; it is refused because the hash in the name is not that of the key
    // inside.
    EXPECT_FALSE(ReadPipelineRecord(good, "g_0x0000000000000000"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("name does not match the key"),
              std::string::npos);

    // Stored pointers are never handed on.
    std::vector<u8> pointers = good;
    const u64 bogus = 0xDEADBEEF;
    // Offsets 8 and 32 in the multisample structure are pNext and pSampleMask. The record is
    // sealed again and accepted, but both come back null.
    std::memcpy(pointers.data() + 1536 + 8, &bogus, 8);
    std::memcpy(pointers.data() + 1536 + 32, &bogus, 8);
    const auto stored = ReadPipelineRecord(Resealed(pointers), "");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->graphics_data.multisampling.pNext, nullptr);
    EXPECT_EQ(stored->graphics_data.multisampling.pSampleMask, nullptr);
}

// A changed byte fails the checksum; old records, which end without one, fail it as well and
// are rebuilt. Records of other versions are named as such and kept.
TEST_F(PipelineRecords, ChecksumsRefuseDamageAndVersionsAreForeign) {
    const TranslatedShader shader{false};
    const std::vector<u8> meta = shader.Record();
    const std::vector<u8> graphics = GraphicsPipelineRecord(UsableKey(), SupportData());
    const std::vector<u8> compute = ComputePipelineRecord(ComputePipelineKey{0x55}, {});
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        BlobType type;
        const char* reason;
        bool foreign;
    };
    // Changes one byte and leaves the checksum as it was, unlike Resealed, so the record no longer
    // matches its own sum.
    const auto changed = [](std::vector<u8> bytes, size_t at, u8 value) {
        bytes[at] = value;
        return bytes;
    };
    const auto trailing = [](std::vector<u8> bytes) {
        // The extra four bytes go in front of the old checksum, which Resealed then drops and
        // makes again over the longer record. The checksum holds, and the leftover bytes are the
        // one thing wrong.
        bytes.insert(bytes.end() - sizeof(u64), 4, 0);
        return Resealed(std::move(bytes));
    };
    // Changes just the size the record claims; the buffer stored with it keeps its 17 dwords, the
    // number quoted in the expected message.
    const auto flat = [](u32 dwords) {
        TranslatedShader large{false};
        large.info.srt_info.flattened_bufsize_dw = dwords;
        return large.Record();
    };
    const std::vector<u8> junk(64, 0xA5);
    // Byte 700 lies in attribute slot 21 (360 + 21 * 16 = 696), which is unused with two
    // attributes, yet the checksum covers it. The version rows are not sealed again but report the
    // version, so a believable other version is recognised ahead of the checksum. 0xA5 in byte 7,
    // the top byte of the binary version, gives at least 0xA5000000, which counts as damage
    // instead.
    const Case cases[] = {
        {"graphics byte", changed(graphics, 700, graphics[700] ^ 4), BlobType::PipelineKey,
         "record checksum does not match", false},
        {"compute record of the old format",
         std::vector<u8>(compute.begin(), compute.begin() + 16), BlobType::PipelineKey,
         "record checksum does not match", false},
        {"meta byte", changed(meta, 40, meta[40] ^ 1), BlobType::ShaderMeta,
         "record checksum does not match", false},
        {"meta module checksum", changed(meta, meta.size() - 20, 0), BlobType::ShaderMeta,
         "record checksum does not match", false},
        {"meta module tag", changed(meta, meta.size() - 12, 1), BlobType::ShaderMeta,
         "record checksum does not match", false},
        {"pipeline version 4", changed(compute, 0, 4), BlobType::PipelineKey,
         "pipeline record version 4", true},
        {"shader binary version 0x17", changed(meta, 4, 0x17), BlobType::ShaderMeta,
         "shader binary version 0x17", true},
        // Junk is no other version's record: it is damage.
        {"junk pipeline record", junk, BlobType::PipelineKey, "record checksum does not match",
         false},
        {"junk meta record", junk, BlobType::ShaderMeta, "record checksum does not match", false},
        {"meta with a junk binary version", changed(meta, 7, 0xA5), BlobType::ShaderMeta,
         "record checksum does not match", false},
        // A sealed record holds what its reader reads and nothing more.
        {"meta with trailing bytes", trailing(meta), BlobType::ShaderMeta,
         "4 bytes after the record's last item", false},
        {"compute record with trailing bytes", trailing(compute), BlobType::PipelineKey,
         "4 bytes after the record's last item", false},
        {"graphics record with trailing bytes", trailing(graphics), BlobType::PipelineKey,
         "4 bytes after the record's last item", false},
        // Sizes a sealed record gives are bounded by what a stage holds.
        {"flat buffer of 0x04000000 dwords", flat(0x04000000), BlobType::ShaderMeta,
         "flat user-data buffer of 67108864 dwords (17 stored) outside 16 to 65535", false},
        {"flat buffer of 0xFFFFFFFF dwords", flat(0xFFFFFFFF), BlobType::ShaderMeta,
         "flat user-data buffer of 4294967295 dwords (17 stored) outside 16 to 65535", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        const bool read = c.type == BlobType::PipelineKey
                              ? ReadPipelineRecord(c.bytes, "b").has_value()
                              : ReadShaderMeta(c.bytes, "b").has_value();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(read);
        EXPECT_NE(log.find(std::string{"Pipeline store blob b skipped: "} + c.reason),
                  std::string::npos)
            << log;
        // Damage and another version are both refused, but they are handled differently
        // afterwards: a foreign record is kept and a damaged one is rebuilt. The two answers
        // therefore have to agree with the logged reason.
        EXPECT_EQ(IsForeignRecord(c.type, c.bytes), c.foreign);
    }
    EXPECT_FALSE(IsForeignRecord(BlobType::ShaderMeta, meta));
    EXPECT_FALSE(IsForeignRecord(BlobType::PipelineKey, graphics));
}

// Two switches show up as bits on top of the base version 7: "dref" adds 0x10 and "shaderext" adds
// 0x20, so both together give 0x37. "shading" and "bias" leave the version at 7, so shaders stored
// without them stay usable.
TEST(ShaderBinaryVersion, FollowsTheSwitches) {
    EXPECT_EQ(ShaderBinaryVersion({}, {}), 7u);
    EXPECT_EQ(ShaderBinaryVersion(LightingTest::Parse("dref"), {}), 0x17u);
    EXPECT_EQ(ShaderBinaryVersion(LightingTest::Parse("shading,bias"), {}), 7u);
    EXPECT_EQ(ShaderBinaryVersion({}, AmdPathsOff::Parse("shaderext")), 0x27u);
    EXPECT_EQ(ShaderBinaryVersion(LightingTest::Parse("all"), AmdPathsOff::Parse("all")), 0x37u);
}

class StoreProfile : public PipelineRecords {
protected:
    // Two members are set away from their defaults, so the record is not simply that of a default
    // profile.
    Shader::Profile profile = [] {
        Shader::Profile p;
        p.max_viewport_width = 16384;
        p.supports_shader_float16 = true;
        return p;
    }();

    fs::path ProfileFile() const {
        return GameFolder() / "profile.bin";
    }
    // Returns true when the stored profile equals this one, and false when it was missing or
    // different. The store is closed before returning, so the folder can be inspected and the next
    // call starts from a closed store.
    bool Check() {
        const bool result = CheckStoreProfile(profile);
        Store().Close();
        return result;
    }
    // Placeholder files with the store's extensions, written past the store. Their contents are
    // never read as records here; the tests look at whether the files survive.
    void FillStore() const {
        WriteFile(GameFolder() / "a.meta", "m");
        WriteFile(GameFolder() / "g_1.key", "k");
    }
};

TEST_F(StoreProfile, MissingIsWrittenAndEqualIsKept) {
    // The first call finds no profile, reports false and writes one. The second finds an equal
    // one, so it reports true and leaves the files in the store alone.
    EXPECT_FALSE(Check());
    const std::string written = ReadFile(ProfileFile());
    EXPECT_EQ(written.size(), 64u);
    EXPECT_EQ(std::vector<u8>(written.begin(), written.end()), ProfileRecord(profile));
    FillStore();
    EXPECT_TRUE(Check());
    EXPECT_EQ(Names(GameFolder()), (std::set<std::string>{"profile.bin", "a.meta", "g_1.key"}));
}

TEST_F(StoreProfile, ForeignProfilesEmptyTheStore) {
    Shader::Profile other = profile;
    other.replicate_dref_result = true;
    const std::vector<u8> other_record = ProfileRecord(other);
    // One profile has the wrong size and is named so in a warning of its own. The other has the
    // right size but differs in one flag, so just the general message is expected.
    const struct {
        std::string bytes;
        const char* size_warning;
    } cases[] = {
        {std::string(63, '\0'), "Pipeline cache profile has unexpected size (63 != 64)"},
        {std::string(other_record.begin(), other_record.end()), nullptr},
    };
    for (const auto& c : cases) {
        // On the first pass nothing has created the folder yet, and writing the profile into it
        // needs it to exist. On the second pass the call changes nothing.
        fs::create_directories(GameFolder());
        WriteFile(ProfileFile(), c.bytes);
        FillStore();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Check());
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.size_warning) {
            EXPECT_NE(log.find(c.size_warning), std::string::npos) << log;
        }
        EXPECT_NE(log.find("Pipeline cache isn't compatible with current system: rebuilding it"),
                  std::string::npos)
            << log;
        // The files added by FillStore are gone and the profile is the current one, so the next
        // check would find an equal profile and keep the store.
        EXPECT_EQ(Names(GameFolder()), std::set<std::string>{"profile.bin"});
        const std::string written = ReadFile(ProfileFile());
        EXPECT_EQ(std::vector<u8>(written.begin(), written.end()), ProfileRecord(profile));
    }
}

TEST_F(StoreProfile, EveryMemberTakesPartInTheComparison) {
    const std::vector<u8> record = ProfileRecord(profile);
    ASSERT_EQ(ReadProfileRecord(record), profile);
    for (size_t i = 0; i < record.size(); ++i) {
        std::vector<u8> changed = record;
        // Flipping the lowest bit has two acceptable outcomes. A flag turns from 0 to 1 or back
        // and reads as a different profile, while a byte that becomes invalid makes the reader
        // refuse the record. Reading back as equal would mean that the byte is ignored.
        changed[i] ^= 1;
        const auto read = ReadProfileRecord(changed);
        EXPECT_TRUE(!read || !(*read == profile)) << "byte " << i;
    }
    std::vector<u8> not_a_flag = record;
    // The last byte of the profile belongs to a flag, for which 2 is not a value; it is refused
    // and not taken as true.
    not_a_flag[sizeof(Shader::Profile) - 1] = 2;
    EXPECT_FALSE(ReadProfileRecord(not_a_flag));
}

// In a fresh process: the switch is read once per process.
TEST_F(StoreProfile, SwitchedOffTheStoreWritesNothing) {
    // In this style googletest starts the test program again for the child, so no value of the
    // switch read earlier in this process is inherited, as it would be after a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [&] {
        // Has to be set before the first call that looks at the switch. It changes the environment
        // of the child alone.
        setenv("VELMORA_PIPELINE_CACHE", "0", 1);
        const bool result = CheckStoreProfile(profile);
        // The exit code carries the result to the parent: 0 means that the check returned false,
        // the cache folder stayed empty and the store was not opened. If one of these fails, the
        // code is 1.
        std::exit(!result && Names(cache_root).empty() && !Store().IsOpened() ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Vulkan
