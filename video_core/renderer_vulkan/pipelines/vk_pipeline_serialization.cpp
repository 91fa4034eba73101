/*
 * Turns pipelines, shader metadata and SPIR-V modules into records of the one pipeline store and
 * reads them back. A record opens with its version and closes with a checksum, tested before our
 * own fields are read. A shader's metadata carries the seal of its module, which sits in a
 * separate blob: the checksum and keyed tag in that seal decide whether the module is accepted as
 * it stands, validated again or refused. CheckStoreProfile opens the store and has to run first,
 * since the Register functions do nothing while it is closed.
 */
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/serdes.h"
#include "common/sha256.h"
#include "common/singleton.h"
#include "shader_recompiler/backend/spirv/module_validation.h"
#include "video_core/cache_storage/storage.h"

namespace Vulkan {

namespace {

using Serialization::Reader;
using Serialization::Writer;

// Every function here reaches the store through this one process-wide instance, so opening it in
// CheckStoreProfile opens it for all of them.
Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// A list as 32 slots (unused ones zero) followed by its u64 count.
template <typename T, size_t N>
void WriteSlots(Writer& writer, const boost::container::static_vector<T, N>& list) {
    // Value-initialised so that unused slots are written as zeros: equal lists then give equal
    // bytes, and a list takes the same space whatever its length.
    std::array<T, N> slots{};
    std::copy(list.begin(), list.end(), slots.begin());
    writer.Write(slots);
    writer.Write(static_cast<u64>(list.size()));
}

// Mirrors WriteSlots: all N slots are read first, then the count that tells how many of them are
// in use. On failure `list` is left as it was.
template <typename T, size_t N>
bool ReadSlots(Reader& reader, boost::container::static_vector<T, N>& list,
               std::string_view what) {
    std::array<T, N> slots;
    u64 count{};
    if (!reader.Read(slots) || !reader.Read(count)) {
        return false;
    }
    // Tested before the count is used as an iterator offset: with N = 32 a count of 32 takes the
    // whole array, while 33 would run past its end.
    if (count > N) {
        return reader.Fail(fmt::format("{} count {} over {}", what, count, N));
    }
    list.assign(slots.begin(), slots.begin() + count);
    return true;
}

void WriteWords(Writer& writer, const std::vector<u32>& words) {
    writer.WriteList(std::span<const u32>{words});
}

// A byte image's plain bool members must hold 0 or 1 before they are read as bools.
template <typename T>
bool BoolByte(const T& member) {
    static_assert(sizeof(T) == 1);
    u8 raw;
    std::memcpy(&raw, &member, 1);
    return raw <= 1;
}

// From this offset to the end of the struct ReadProfileRecord demands bytes of 0 or 1, so a member
// that isn't a bool has to be declared ahead of the flags. Adding one moves the offset and trips
// the assertion below: seven members of 4 bytes give 28.
constexpr size_t ProfileFirstFlag = offsetof(Shader::Profile, supports_separate_denorm_behavior);
static_assert(ProfileFirstFlag == 28, "seven 32-bit members lead the profile");
// ProfileRecord copies the whole struct into a record of fixed size, so the profile may grow up to
// that size but not past it.
static_assert(sizeof(Shader::Profile) <= ProfileRecordSize);

} // namespace

namespace {

// The stored image of VkPipelineMultisampleStateCreateInfo, read as plain integers: the record
// may hold any bit pattern, which the Vulkan enumerations cannot.
struct StoredMultisample {
    u32 s_type;
    // The gap that aligns the 8-byte pointer after the 4-byte sType. Naming it lets Serialize
    // write it as zero rather than as indeterminate bytes.
    u32 padding;
    u64 next;
    u32 flags;
    u32 samples;
    u32 sample_shading;
    f32 min_sample_shading;
    u64 sample_mask;
    u32 alpha_to_coverage;
    u32 alpha_to_one;
};
// Size and member offsets have to match the Vulkan struct, as the record's layout is that struct's
// image on a 64-bit host.
static_assert(sizeof(StoredMultisample) == sizeof(VkPipelineMultisampleStateCreateInfo));
static_assert(offsetof(StoredMultisample, sample_mask) ==
              offsetof(VkPipelineMultisampleStateCreateInfo, pSampleMask));
static_assert(offsetof(StoredMultisample, alpha_to_one) ==
              offsetof(VkPipelineMultisampleStateCreateInfo, alphaToOneEnable));

constexpr u32 MultisampleStructureType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;

// A VkBool32 is a 32-bit integer of which Vulkan defines just the values 0 and 1.
bool IsBool32(u32 value) {
    return value == VK_FALSE || value == VK_TRUE;
}

} // namespace

// The order of the writes is the record's layout: three slot lists, the multisample image, then
// the three module word lists. Deserialize reads the same order, so a change here needs the same
// change there and a new record version.
void GraphicsPipeline::SerializationSupport::Serialize(Writer& writer) const {
    WriteSlots(writer, vertex_attributes);
    WriteSlots(writer, vertex_bindings);
    WriteSlots(writer, divisors);
    // No host pointer is stored.
    const StoredMultisample stored{
        .s_type = MultisampleStructureType,
        .padding = 0,
        .next = 0,
        .flags = static_cast<u32>(multisampling.flags),
        .samples = static_cast<u32>(multisampling.rasterizationSamples),
        .sample_shading = multisampling.sampleShadingEnable,
        .min_sample_shading = multisampling.minSampleShading,
        .sample_mask = 0,
        .alpha_to_coverage = multisampling.alphaToCoverageEnable,
        .alpha_to_one = multisampling.alphaToOneEnable,
    };
    writer.Write(stored);
    WriteWords(writer, tcs);
    WriteWords(writer, tes);
    WriteWords(writer, fs);
}

// Reads into a local object and moves it into place at the very end, so a failed read leaves this
// object unchanged. The module words are taken as they come; CheckStoredModules is what examines
// them.
bool GraphicsPipeline::SerializationSupport::Deserialize(Reader& reader) {
    GraphicsSerializationSupport data;
    StoredMultisample stored;
    if (!ReadSlots(reader, data.vertex_attributes, "vertex attribute") ||
        !ReadSlots(reader, data.vertex_bindings, "vertex binding") ||
        !ReadSlots(reader, data.divisors, "binding divisor") || !reader.Read(stored)) {
        return false;
    }
    if (stored.s_type != MultisampleStructureType) {
        return reader.Fail(fmt::format("multisample sType {}", stored.s_type));
    }
    // A sample count is a single flag bit up to 64. For example 4 passes, while 0 has no bit set,
    // 6 has two and 128 is over the limit. Testing the integer first keeps the cast to the
    // enumeration below within its named values.
    const bool one_sample_bit = std::has_single_bit(stored.samples) &&
                                stored.samples <= static_cast<u32>(VK_SAMPLE_COUNT_64_BIT);
    // The range test on the shading rate is written as a negated "inside" test on purpose of NaN:
    // both comparisons are false for it, so it is refused along with values outside 0 to 1.
    if (stored.flags != 0 || !one_sample_bit || !IsBool32(stored.sample_shading) ||
        !IsBool32(stored.alpha_to_coverage) || !IsBool32(stored.alpha_to_one) ||
        !(stored.min_sample_shading >= 0.0f && stored.min_sample_shading <= 1.0f)) {
        return reader.Fail("multisample state out of range");
    }
    // The stored next-structure and sample-mask pointers are left behind.
    data.multisampling = vk::PipelineMultisampleStateCreateInfo{};
    data.multisampling.rasterizationSamples = static_cast<vk::SampleCountFlagBits>(stored.samples);
    data.multisampling.sampleShadingEnable = stored.sample_shading;
    data.multisampling.minSampleShading = stored.min_sample_shading;
    data.multisampling.alphaToCoverageEnable = stored.alpha_to_coverage;
    data.multisampling.alphaToOneEnable = stored.alpha_to_one;
    constexpr u64 no_limit = ~u64{0};
    if (!reader.ReadList(data.tcs, no_limit) || !reader.ReadList(data.tes, no_limit) ||
        !reader.ReadList(data.fs, no_limit)) {
        return false;
    }
    *this = std::move(data);
    return true;
}

// Folds the settings that alter generated code into the version, so modules built under one
// combination are not taken under another. The base fits below 0x10 and each setting has its own
// bit: 0x07 with neither, 0x17 or 0x27 with one, 0x37 with both. A base of 0x10 or more would
// collide with these bits.
u32 ShaderBinaryVersion(const LightingTest::Flags& lighting, const AmdPathsOff::Flags& amd) {
    u32 version = 7;
    if ((lighting.Bits() & (1u << 16)) != 0) {
        version += 0x10;
    }
    if (amd.shaderext) {
        version += 0x20;
    }
    return version;
}

// Evaluated on the first call and kept for the life of the process, so the records written and the
// records checked in one run agree on the version.
u32 CurrentShaderBinaryVersion() {
    static const u32 version =
        ShaderBinaryVersion(LightingTest::Current(), AmdPathsOff::Current());
    return version;
}

// The width of 18 counts the "0x", leaving sixteen digits: a hash of 0x1234 becomes
// "g_0x0000000000001234". ReadPipelineRecord rebuilds this name from the key it has read and
// refuses a record stored under another.
std::string GraphicsRecordName(u64 key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}

std::string ComputeRecordName(const ComputePipelineKey& key) {
    return fmt::format("c_{:#018x}", key.value);
}

std::string ShaderMetaName(u64 stage_id) {
    return fmt::format("{:#018x}", stage_id);
}

// The hash is in hexadecimal and the permutation in decimal, as in "0x0000000000001234_2". The
// binary is found by hash and index, its metadata by the stage id that StageId mixes from the same
// two.
std::string ShaderBinaryName(u64 shader_hash, u64 perm_idx) {
    return fmt::format("{:#018x}_{}", shader_hash, perm_idx);
}

u64 RecordChecksum(std::span<const u8> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

// Hashes the words' raw bytes, so the result equals the XXH3-64 that StoredBinaryError and
// ResealMetaRecord compute over the blob as loaded.
u64 ModuleChecksum(std::span<const u32> words) {
    return XXH3_64bits(words.data(), words.size_bytes());
}

// The first 8 bytes of an HMAC-SHA256, under the store's key, over the stage (4 bytes), shader
// hash (8), permutation index (8) and then the module. Including the place binds the tag to it:
// the same module under another stage or permutation gets a different tag. Returns 0, meaning "no
// tag", when the store is closed or has no key.
u64 ModuleTag(const ModulePlace& place, std::span<const u8> bytes) {
    const std::optional<Storage::SealKey>& key = Store().Key();
    if (!Store().IsOpened() || !key) {
        return 0;
    }
    const u32 stage = static_cast<u32>(place.stage);
    std::vector<u8> sealed(sizeof(stage) + 2 * sizeof(u64) + bytes.size());
    u8* at = sealed.data();
    // The items are copied one after another without padding, 20 bytes in all. Their order and
    // widths are part of the tag: changing either makes every stored tag fail to match, and the
    // modules go through validation again.
    for (const auto& [item, size] : {std::pair<const void*, size_t>{&stage, sizeof(stage)},
                                     {&place.shader_hash, sizeof(u64)},
                                     {&place.perm_idx, sizeof(u64)}}) {
        std::memcpy(at, item, size);
        at += size;
    }
    // An empty span may have a null data pointer, which memcpy may not be given even for zero
    // bytes.
    if (!bytes.empty()) {
        std::memcpy(at, bytes.data(), bytes.size());
    }
    u8 mac[32];
    hmac_sha256(key->data(), key->size(), sealed.data(), sealed.size(), mac);
    u64 tag;
    std::memcpy(&tag, mac, sizeof(tag));
    return tag;
}

// Both halves cover the same words: the checksum works without a key, the tag is 0 when there is
// none. RegisterShaderBinary takes the words by rvalue, so the seal is made before they are handed
// over.
ModuleSeal SealModule(const ModulePlace& place, std::span<const u32> words) {
    const auto bytes = std::as_bytes(words);
    return {ModuleChecksum(words),
            ModuleTag(place, {reinterpret_cast<const u8*>(bytes.data()), bytes.size()})};
}

// The sum is taken before the append, so it covers the body and not itself: a body of 100 bytes
// becomes a record of 108. Nothing may be added to the record afterwards, or UnsealRecord will
// refuse it.
void SealRecord(std::vector<u8>& record) {
    const u64 sum = RecordChecksum(record);
    const auto* bytes = reinterpret_cast<const u8*>(&sum);
    record.insert(record.end(), bytes, bytes + sizeof(sum));
}

// Splits off the last 8 bytes and compares them with the checksum of the rest. The returned span
// points into `record`, which has to outlive it.
std::optional<std::span<const u8>> UnsealRecord(std::span<const u8> record) {
    if (record.size() < sizeof(u64)) {
        return std::nullopt;
    }
    const std::span<const u8> body = record.first(record.size() - sizeof(u64));
    u64 stored;
    std::memcpy(&stored, record.data() + body.size(), sizeof(stored));
    if (stored != RecordChecksum(body)) {
        return std::nullopt;
    }
    return body;
}

// Tells whether a record was written under another version, judging by its leading words alone and
// without testing the checksum. It relies on the versions staying at fixed offsets: word 0 for
// both kinds, and byte 4 for the shader binary version in metadata. A blob too short to hold a
// word yields no version and is not foreign.
bool IsForeignRecord(Storage::BlobType type, std::span<const u8> record) {
    const auto word = [&](size_t at) -> std::optional<u32> {
        if (record.size() < at + sizeof(u32)) {
            return std::nullopt;
        }
        u32 value;
        std::memcpy(&value, record.data() + at, sizeof(value));
        return value;
    };
    // Versions are small numbers: a word beyond them is junk, which is read as a record of our
    // own, fails its checksum and is dropped instead of being kept as another version's.
    const auto other_version = [](std::optional<u32> version, u32 ours) {
        return version && *version != ours && *version != 0 && *version <= MaxRecordVersion;
    };
    const auto version_or_ours = [](std::optional<u32> version, u32 ours) {
        return version && (*version == ours || (*version != 0 && *version <= MaxRecordVersion));
    };
    // Metadata is foreign when either version differs, provided the other is plausible. Our
    // metadata version beside another binary version counts as foreign; another metadata version
    // beside a binary word of 0 does not, and is then left to the checksum test. Blob types
    // without a case have no version to compare.
    switch (type) {
    case Storage::BlobType::PipelineKey:
        return other_version(word(0), Serialization::PipelineKeyVersion);
    case Storage::BlobType::ShaderMeta:
        return (other_version(word(0), Serialization::ShaderMetaVersion) &&
                version_or_ours(word(4), CurrentShaderBinaryVersion())) ||
               (word(0) == Serialization::ShaderMetaVersion &&
                other_version(word(4), CurrentShaderBinaryVersion()));
    default:
        return false;
    }
}

namespace {

// The version goes first, where IsForeignRecord looks for it, then the kind that tells
// ReadPipelineRecord which key and support data follow. The seal comes last because it covers all
// of these.
template <typename Key, typename Support>
std::vector<u8> PipelineRecord(PipelineRecordKind kind, const Key& key, const Support& sdata) {
    Serialization::Archive ar;
    Writer writer{ar};
    writer.Write(Serialization::PipelineKeyVersion);
    writer.Write(kind);
    key.Serialize(writer);
    sdata.Serialize(writer);
    SealRecord(ar.container);
    // A member is not moved implicitly on return; without the move the whole buffer would be
    // copied.
    return std::move(ar.container);
}

} // namespace

std::vector<u8> ComputePipelineRecord(const ComputePipelineKey& key,
                                      const ComputePipeline::SerializationSupport& sdata) {
    return PipelineRecord(PipelineRecordKind::Compute, key, sdata);
}

std::vector<u8> GraphicsPipelineRecord(const GraphicsPipelineKey& key,
                                       const GraphicsSerializationSupport& sdata) {
    return PipelineRecord(PipelineRecordKind::Graphics, key, sdata);
}

// The two versions have to stay the first two words for IsForeignRecord, and the module's checksum
// and tag the last two items for ResealMetaRecord, which finds them by counting back from the end.
std::vector<u8> ShaderMetaRecord(const Shader::Info& info, const Shader::StageSpecialization& spec,
                                 u64 stage_id, u64 perm_idx, const ModuleSeal& module_seal) {
    Serialization::Archive ar;
    Writer writer{ar};
    writer.Write(Serialization::ShaderMetaVersion);
    writer.Write(CurrentShaderBinaryVersion());
    writer.Write(stage_id);
    writer.Write(perm_idx);
    spec.Serialize(writer);
    // The shader information serializes into a buffer of its own and is appended without a length.
    // Its reader finds where it ends by parsing it, as LoadShaderMeta does.
    std::vector<u8> info_bytes;
    info.Serialize(info_bytes);
    writer.Write(info_bytes.data(), info_bytes.size());
    writer.Write(module_seal.sum);
    writer.Write(module_seal.tag);
    SealRecord(ar.container);
    return std::move(ar.container);
}

void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipeline::SerializationSupport& sdata) {
    if (Store().IsOpened()) {
        Store().Save(Storage::BlobType::PipelineKey, ComputeRecordName(key),
                     ComputePipelineRecord(key, sdata));
    }
}

// `key_hash` has to be key.Hash(): it names the record, and reading compares that name with the
// hash of the key found inside.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsSerializationSupport& sdata) {
    if (Store().IsOpened()) {
        Store().Save(Storage::BlobType::PipelineKey, GraphicsRecordName(key_hash),
                     GraphicsPipelineRecord(key, sdata));
    }
}

void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& /*fetch_shader_data*/,
                        const Shader::StageSpecialization& spec, u64 stage_id, u64 perm_idx,
                        const ModuleSeal& module_seal) {
    // The specialisation's own fetch-shader data is what goes to disk.
    if (Store().IsOpened()) {
        Store().Save(Storage::BlobType::ShaderMeta, ShaderMetaName(stage_id),
                     ShaderMetaRecord(info, spec, stage_id, perm_idx, module_seal));
    }
}

// With the store closed the words are not moved from, although the parameter is an rvalue
// reference.
void RegisterShaderBinary(std::vector<u32>&& spv, u64 shader_hash, u64 perm_idx) {
    if (Store().IsOpened()) {
        Store().Save(Storage::BlobType::ShaderBinary, ShaderBinaryName(shader_hash, perm_idx),
                     std::move(spv));
    }
}

// Reads a metadata record up to the end of the shader information, leaving the module's seal to
// the caller, and cross-checks the parts against one another. The outputs are filled along the
// way, so after a false return they may be half written and are to be discarded. Afterwards `spec`
// points at `info`, which has to outlive it.
bool LoadShaderMeta(Reader& reader, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch_shader_data,
                    Shader::StageSpecialization& spec, u64& stage_id, u64& perm_idx) {
    u32 version{};
    u32 binary_version{};
    if (!reader.Read(version)) {
        return false;
    }
    // Tested before anything else is read: the layout of what follows depends on the version, and
    // RecordBody passes records of other versions through with their checksum untested so that
    // this message can name them.
    if (version != Serialization::ShaderMetaVersion) {
        return reader.Fail(fmt::format("shader meta version {}", version));
    }
    if (!reader.Read(binary_version)) {
        return false;
    }
    if (binary_version != CurrentShaderBinaryVersion()) {
        return reader.Fail(fmt::format("shader binary version {:#x}", binary_version));
    }
    if (!reader.Read(stage_id) || !reader.Read(perm_idx)) {
        return false;
    }
    if (perm_idx >= MaxStoredPermutations) {
        return reader.Fail(fmt::format("permutation index {}", perm_idx));
    }
    if (!spec.Deserialize(reader)) {
        return false;
    }
    // The information parses straight from the archive's remaining bytes and shortens the span by
    // what it used. The archive is then moved on by the difference: 500 bytes before and 380 after
    // advance it by 120, to the module's checksum.
    Serialization::Archive& ar = reader.GetArchive();
    std::span<const u8> rest = ar.Remaining();
    const size_t before = rest.size();
    // No installer: a stored walker is checked as a program and its code generated afresh.
    if (!info.Deserialize(rest)) {
        return reader.Fail("shader information unreadable");
    }
    ar.Advance(before - rest.size());
    // The flat user-data buffer is allocated at every draw: no larger than a stage can address.
    const u32 flat_dwords = info.srt_info.flattened_bufsize_dw;
    // Both the size the information declares and the number of words stored with it are held to
    // the upper limit, as they are separate values in the record.
    if (flat_dwords < Shader::NUM_USER_DATA_REGS || flat_dwords > MaxFlatUserDataDwords ||
        info.flattened_ud_buf.size() > MaxFlatUserDataDwords) {
        return reader.Fail(fmt::format("flat user-data buffer of {} dwords ({} stored) outside "
                                       "{} to {}",
                                       flat_dwords, info.flattened_ud_buf.size(),
                                       Shader::NUM_USER_DATA_REGS, MaxFlatUserDataDwords));
    }

    // Compared as integers because the enumerations come from stored bytes and may hold values
    // without a name. SpirvStageError later picks the permitted entry points by this stage.
    if (static_cast<u32>(info.stage) > static_cast<u32>(Shader::HwStage::Compute) ||
        static_cast<u32>(info.l_stage) > static_cast<u32>(Shader::SwStage::Compute)) {
        return reader.Fail("stage out of range");
    }
    Shader::RuntimeInfo& runtime = spec.runtime_info;
    // The stages are stored twice, in the information and in the runtime information the module
    // was specialised for; two answers would mean the halves belong to different shaders.
    if (runtime.hw_stage != info.stage || runtime.l_stage != info.l_stage) {
        return reader.Fail("stages of the information and the runtime information differ");
    }
    if (!BoolByte(info.has_fetch_shader) || !BoolByte(info.has_bitwise_xor) ||
        !BoolByte(info.uses_dma)) {
        return reader.Fail("shader information flag out of range");
    }
    // Each specialisation list has to be as long as the information's matching resource list, so
    // that one index is valid in both.
    if (spec.buffers.size() != info.buffers.size() || spec.images.size() != info.images.size() ||
        spec.fmasks.size() != info.fmasks.size() ||
        spec.samplers.size() != info.samplers.size()) {
        return reader.Fail("specialisation lists differ from the resource counts");
    }
    // Ties the three identifiers together. Metadata is looked up by stage id and the binary by
    // hash and permutation, so a mismatch would pair this record with another shader's module.
    if (stage_id != StageId(info.pgm_hash, perm_idx)) {
        return reader.Fail("stage id does not match the shader hash and permutation");
    }
    if (info.stage == Shader::HwStage::Vertex && runtime.vs_info.motion_vectors != 0) {
        return reader.Fail("vertex stage built with motion vectors");
    }
    // A geometry stage taken from a record has no copy shader code in this process's memory, so
    // the pointer and its size are cleared together.
    if (runtime.hw_stage == Shader::HwStage::Geometry) {
        runtime.gs_info.copy_shader_code = nullptr;
        runtime.gs_info.copy_shader_size = 0;
    }
    spec.info = &info;
    fetch_shader_data = spec.fetch_shader_data;
    return true;
}

namespace {

// A sealed record holds exactly what its reader reads.
bool NothingAfterTheLastItem(Reader& reader) {
    // Bytes left over mean that the writer and the reader disagree about the layout, which a
    // matching checksum can't show.
    const size_t rest = reader.GetArchive().RemainingSize();
    return rest == 0 || reader.Fail(fmt::format("{} bytes after the record's last item", rest));
}

// A record's fields: another version is read as it stands (and named as such), our own only once
// its checksum holds, which is tested before anything else is read.
std::optional<std::span<const u8>> RecordBody(Storage::BlobType type, std::span<const u8> blob,
                                              std::string_view name, bool warn = true) {
    // A foreign blob is returned whole, its closing checksum included. Callers therefore have to
    // test the version before any other field, and they stop there.
    if (IsForeignRecord(type, blob)) {
        return blob;
    }
    std::optional<std::span<const u8>> body = UnsealRecord(blob);
    if (!body && warn) {
        WarnSkippedBlob(name, "record checksum does not match");
    }
    return body;
}

// Does the work for the public overload and for CheckStoredStage, which passes `warn` as false to
// probe a record without logging. An empty `name` skips the comparison with the stage id.
std::optional<StoredShaderMeta> ReadShaderMeta(std::span<const u8> blob, std::string_view name,
                                               bool warn) {
    const std::optional<std::span<const u8>> body =
        RecordBody(Storage::BlobType::ShaderMeta, blob, name, warn);
    if (!body) {
        return std::nullopt;
    }
    Serialization::Archive ar{{body->begin(), body->end()}};
    Reader reader{ar};
    StoredShaderMeta stored;
    // Held on the heap because LoadShaderMeta stores its address in the specialisation: moving the
    // result to the caller moves the pointer and leaves the object where it is.
    stored.info = std::make_unique<Shader::Info>();
    bool ok = LoadShaderMeta(reader, *stored.info, stored.fetch_shader_data, stored.spec,
                             stored.stage_id, stored.perm_idx) &&
              reader.Read(stored.module_seal.sum);
    // Records of earlier builds end at the checksum: their modules are validated.
    if (ok && reader.GetArchive().RemainingSize() != 0) {
        ok = reader.Read(stored.module_seal.tag);
    }
    ok = ok && NothingAfterTheLastItem(reader);
    if (ok && !name.empty() && name != ShaderMetaName(stored.stage_id)) {
        ok = reader.Fail("name does not match the stage id");
    }
    if (!ok) {
        if (warn) {
            WarnSkippedBlob(name, reader.Error());
        }
        return std::nullopt;
    }
    return stored;
}

std::vector<u32> Words(std::span<const u8> bytes);

// What ReadShaderBinary refuses, as its Warning gives it. `validated` tells that a module taken
// went through the validator, its tag not holding.
std::optional<std::string> StoredBinaryError(std::span<const u8> bytes, const ModulePlace& place,
                                             const ModuleSeal& module_seal, bool& validated) {
    validated = false;
    // SpirvStructureError tests the same two conditions, so this returns its message and not an
    // empty result. Testing here keeps badly sized blobs away from the hashing below.
    if (bytes.size() % sizeof(u32) != 0 || bytes.size() > Storage::MaxBlobSize) {
        return SpirvStructureError(bytes);
    }
    // ModuleTag returns 0 when there is no key, and a record without a tag may hold 0 as well.
    // Without the first test two missing tags would compare equal and the validator would be
    // skipped.
    if (module_seal.tag != 0 && ModuleTag(place, bytes) == module_seal.tag) {
        if (std::optional<std::string> error = SpirvStructureError(bytes)) {
            return error;
        }
        // A matching tag spares the validator but not the cheaper checks: the instruction walk and
        // the match between entry points and stage still run.
        return SpirvStageError(Words(bytes), place.stage);
    }
    // Reached when there is no tag or it doesn't match, for instance after the store's key
    // changed. The plain checksum then shows whether this is the module the metadata was written
    // for, before time is spent validating it.
    if (XXH3_64bits(bytes.data(), bytes.size()) != module_seal.sum) {
        return "module checksum does not match its meta record";
    }
    std::optional<std::string> error = StoredModuleError(bytes);
    if (!error) {
        error = SpirvStageError(Words(bytes), place.stage);
    }
    validated = !error;
    return error;
}

// The meta record `blob` with this store's tag for the validated module it names, queued to the
// store, so that the next start takes the module without validating it again; nothing when the
// store has no key or the record is not one of ours for this module.
std::optional<std::vector<u8>> ResealMetaRecord(const ModulePlace& place,
                                                std::span<const u8> module,
                                                std::span<const u8> blob) {
    const u64 tag = ModuleTag(place, module);
    const std::optional<std::span<const u8>> body = UnsealRecord(blob);
    if (tag == 0 || !body || IsForeignRecord(Storage::BlobType::ShaderMeta, blob)) {
        return std::nullopt;
    }
    const u64 sum = XXH3_64bits(module.data(), module.size());
    std::vector<u8> record{body->begin(), body->end()};
    const auto item_before_end = [&record](size_t bytes_from_end) {
        u64 value = 0;
        if (record.size() >= bytes_from_end) {
            std::memcpy(&value, record.data() + record.size() - bytes_from_end, sizeof(value));
        }
        return value;
    };
    // The seal closes the record: the checksum, then the tag, which earlier builds left out.
    if (record.size() >= 2 * sizeof(u64) && item_before_end(2 * sizeof(u64)) == sum) {
        std::memcpy(record.data() + record.size() - sizeof(u64), &tag, sizeof(tag));
    } else if (item_before_end(sizeof(u64)) == sum) {
        const auto* bytes = reinterpret_cast<const u8*>(&tag);
        record.insert(record.end(), bytes, bytes + sizeof(tag));
    } else {
        return std::nullopt;
    }
    // UnsealRecord removed the old checksum from the copy, so the changed body needs a new one.
    SealRecord(record);
    // The store gets a copy, since the caller also needs the record: CheckStoredStage hands it on
    // in place of the blob it loaded.
    Store().Save(Storage::BlobType::ShaderMeta,
                 ShaderMetaName(StageId(place.shader_hash, place.perm_idx)),
                 std::vector<u8>{record});
    return record;
}

// Copies instead of casting because a byte span need not be aligned for u32. Bytes beyond the last
// whole word would be dropped, so callers test the size first.
std::vector<u32> Words(std::span<const u8> bytes) {
    std::vector<u32> words(bytes.size() / sizeof(u32));
    std::memcpy(words.data(), bytes.data(), words.size() * sizeof(u32));
    return words;
}

} // namespace

// Unseals the record, reads the key and support data of its kind and compares the name with the
// key. It does not judge the key's field values or the embedded modules; FindBadKeyField and
// CheckStoredModules do that on the result.
std::optional<StoredPipeline> ReadPipelineRecord(std::span<const u8> blob, std::string_view name) {
    const std::optional<std::span<const u8>> body =
        RecordBody(Storage::BlobType::PipelineKey, blob, name);
    if (!body) {
        return std::nullopt;
    }
    Serialization::Archive ar{{body->begin(), body->end()}};
    Reader reader{ar};
    StoredPipeline stored;
    u32 version{};
    u32 kind{};
    bool ok = reader.Read(version) && reader.Read(kind);
    if (ok && version != Serialization::PipelineKeyVersion) {
        ok = reader.Fail(fmt::format("pipeline record version {}", version));
    } else if (ok && kind == static_cast<u32>(PipelineRecordKind::Graphics)) {
        stored.kind = PipelineRecordKind::Graphics;
        // Compared through a hash recomputed from the key just read, so a record filed under
        // another key's name is refused.
        ok = stored.graphics_key.Deserialize(reader) && stored.graphics_data.Deserialize(reader) &&
             NothingAfterTheLastItem(reader);
        if (ok && !name.empty() && name != GraphicsRecordName(stored.graphics_key.Hash())) {
            ok = reader.Fail("name does not match the key");
        }
    } else if (ok && kind == static_cast<u32>(PipelineRecordKind::Compute)) {
        stored.kind = PipelineRecordKind::Compute;
        // Compute support data is read to move past it and to find damage; it isn't part of the
        // result.
        ComputePipeline::SerializationSupport sdata;
        ok = stored.compute_key.Deserialize(reader) && sdata.Deserialize(reader) &&
             NothingAfterTheLastItem(reader);
        if (ok && !name.empty() && name != ComputeRecordName(stored.compute_key)) {
            ok = reader.Fail("name does not match the key");
        }
    } else if (ok) {
        ok = reader.Fail(fmt::format("pipeline kind {}", kind));
    }
    ok = ok && NothingAfterTheLastItem(reader);
    if (!ok) {
        WarnSkippedBlob(name, reader.Error());
        return std::nullopt;
    }
    return stored;
}

std::optional<StoredShaderMeta> ReadShaderMeta(std::span<const u8> blob, std::string_view name) {
    return ReadShaderMeta(blob, name, true);
}

void WarnSkippedBlob(std::string_view name, std::string_view reason) {
    LOG_WARNING(Render, "Pipeline store blob {} skipped: {}", name, reason);
}

// Checks size, header and instruction lengths without judging what the instructions mean. This
// makes the word stream walkable: SpirvStageError and the validator run after it. Returns nothing
// for a well-formed stream, else the reason.
std::optional<std::string> SpirvStructureError(std::span<const u8> bytes) {
    constexpr u32 Magic = 0x07230203;
    constexpr u32 MaxVersion = 0x00010600;
    constexpr size_t HeaderWords = 5;
    if (bytes.size() % sizeof(u32) != 0) {
        return fmt::format("SPIR-V size {} is not a whole number of words", bytes.size());
    }
    if (bytes.size() > Storage::MaxBlobSize) {
        return fmt::format("SPIR-V size {} over the cap", bytes.size());
    }
    if (bytes.size() < HeaderWords * sizeof(u32)) {
        return "SPIR-V header incomplete";
    }
    std::vector<u32> words(bytes.size() / sizeof(u32));
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (words[0] != Magic) {
        return fmt::format("SPIR-V magic {:#010x}", words[0]);
    }
    if (words[1] > MaxVersion) {
        return fmt::format("SPIR-V version {:#x}", words[1]);
    }
    // The bound is greater than every id in the module and ids start at 1, so 0 can't occur.
    if (words[3] == 0) {
        return "SPIR-V bound 0";
    }
    for (size_t at = HeaderWords; at < words.size();) {
        // The upper half of an instruction's first word is its length in words, that word
        // included: 0x00030010 has length 3, so the next one starts 3 words on. A length of 0
        // would keep the loop in place for ever, and one beyond the remaining words would step
        // past the end.
        const u32 length = words[at] >> 16;
        if (length == 0 || length > words.size() - at) {
            return fmt::format("SPIR-V instruction at word {} has length {}", at, length);
        }
        at += length;
    }
    return std::nullopt;
}

std::optional<std::string> SpirvValidationError(std::span<const u32> words) {
    std::string error = Shader::Backend::SPIRV::ValidateModule(words);
    if (error.empty()) {
        return std::nullopt;
    }
    return fmt::format("SPIR-V invalid: {}", error);
}

// Checks that the module's entry points suit the stage its record names. The validator can't find
// this, as a valid fragment module is still wrong in a vertex record. Every entry point has to
// fit, and there has to be at least one.
std::optional<std::string> SpirvStageError(std::span<const u32> words, Shader::HwStage stage) {
    constexpr size_t HeaderWords = 5;
    constexpr u32 OpEntryPoint = 15;
    // SPIR-V execution models.
    constexpr u32 Vertex = 0, TessControl = 1, TessEvaluation = 2, Geometry = 3, Fragment = 4,
                  GLCompute = 5;
    // The execution models a program of each hardware stage is translated as: vertex and
    // export programs run as vertex or tessellation-evaluation shaders.
    u32 allowed = 0;
    // One bit per permitted execution model: a vertex or export program gives 0b101, models 0 and
    // 2, so a fragment entry point (model 4, bit 0b10000) is refused. A stage without a case
    // leaves the mask 0, which refuses every model.
    switch (stage) {
    case Shader::HwStage::Fragment:
        allowed = 1u << Fragment;
        break;
    case Shader::HwStage::Vertex:
    case Shader::HwStage::Export:
        allowed = 1u << Vertex | 1u << TessEvaluation;
        break;
    case Shader::HwStage::Geometry:
        allowed = 1u << Geometry;
        break;
    case Shader::HwStage::Hull:
        allowed = 1u << TessControl;
        break;
    case Shader::HwStage::Local:
        allowed = 1u << Vertex;
        break;
    case Shader::HwStage::Compute:
        allowed = 1u << GLCompute;
        break;
    }
    bool found = false;
    for (size_t at = HeaderWords; at < words.size();) {
        const u32 length = words[at] >> 16;
        // Ends the walk without an error of its own: SpirvStructureError is the one that reports
        // bad lengths, and here the test just keeps the loop inside the words.
        if (length == 0 || length > words.size() - at) {
            break;
        }
        // The length test guarantees that the next word, the execution model, belongs to this
        // instruction.
        if ((words[at] & 0xFFFF) == OpEntryPoint && length >= 2) {
            const u32 model = words[at + 1];
            // The range test comes first because shifting a 32-bit value by 32 or more is
            // undefined.
            if (model >= 32 || (allowed & (1u << model)) == 0) {
                return fmt::format("SPIR-V entry point of execution model {} in a {} record",
                                   model, static_cast<u32>(stage));
            }
            found = true;
        }
        at += length;
    }
    if (!found) {
        return "SPIR-V without an entry point";
    }
    return std::nullopt;
}

// The structure test runs first, so the words handed to the validator are whole and have a
// complete header.
std::optional<std::string> StoredModuleError(std::span<const u8> bytes) {
    if (auto error = SpirvStructureError(bytes)) {
        return error;
    }
    return SpirvValidationError(Words(bytes));
}

// Loads the module its metadata promises. A missing blob returns nothing without a warning, while
// a refused one is logged and removed from the store, so that it isn't tried again on the next
// start.
std::optional<std::vector<u32>> ReadShaderBinary(const ModulePlace& place,
                                                 const ModuleSeal& module_seal) {
    const std::string name = ShaderBinaryName(place.shader_hash, place.perm_idx);
    std::vector<u8> bytes;
    Store().Load(Storage::BlobType::ShaderBinary, name, bytes);
    if (bytes.empty()) {
        return std::nullopt;
    }
    bool validated = false;
    if (const std::optional<std::string> error =
            StoredBinaryError(bytes, place, module_seal, validated)) {
        WarnSkippedBlob(name, *error);
        Store().Remove(Storage::BlobType::ShaderBinary, name);
        return std::nullopt;
    }
    // The module passed the validator although its tag didn't hold. With a key at hand the
    // metadata is sealed anew, so the next start can take the shorter way.
    if (validated && Store().Key()) {
        std::vector<u8> meta;
        if (Store().TryLoad(Storage::BlobType::ShaderMeta,
                            ShaderMetaName(StageId(place.shader_hash, place.perm_idx)), meta)) {
            // The call is made for the record it saves. If resealing isn't possible the module is
            // still good for this run, so the result is dropped.
            static_cast<void>(ResealMetaRecord(place, bytes, meta));
        }
    }
    return Words(bytes);
}

// Checks a stage's metadata and module together and returns both, with the metadata in its stored
// form. Any failure gives an empty result, without a warning and without removing a blob, unlike
// ReadShaderBinary.
std::optional<CheckedModule> CheckStoredStage(u64 stage_id) {
    const std::string meta_name = ShaderMetaName(stage_id);
    std::vector<u8> blob;
    if (!Store().TryLoad(Storage::BlobType::ShaderMeta, meta_name, blob)) {
        return std::nullopt;
    }
    const std::optional<StoredShaderMeta> meta = ReadShaderMeta(blob, meta_name, false);
    if (!meta) {
        return std::nullopt;
    }
    CheckedModule checked{meta->info->pgm_hash, meta->perm_idx, meta->module_seal, {}, {}};
    std::vector<u8> bytes;
    const ModulePlace place{meta->info->stage, checked.shader_hash, checked.perm_idx};
    bool validated = false;
    if (!Store().TryLoad(Storage::BlobType::ShaderBinary,
                         ShaderBinaryName(checked.shader_hash, checked.perm_idx), bytes) ||
        StoredBinaryError(bytes, place, checked.module_seal, validated)) {
        return std::nullopt;
    }
    if (validated) {
        // The blob and the seal are replaced together, so that the metadata returned carries the
        // same tag as `module_seal` and matches the record just saved.
        if (std::optional<std::vector<u8>> resealed = ResealMetaRecord(place, bytes, blob)) {
            blob = std::move(*resealed);
            checked.module_seal.tag = ModuleTag(place, bytes);
        }
    }
    checked.words = Words(bytes);
    checked.meta = std::move(blob);
    return checked;
}

// Validates the modules embedded in a graphics pipeline's record. An empty list stands for an
// unused stage and is passed over; the first bad module refuses the whole set and is logged under
// `name`.
bool CheckStoredModules(const GraphicsSerializationSupport& sdata, std::string_view name) {
    for (const std::vector<u32>* words : {&sdata.tcs, &sdata.tes, &sdata.fs}) {
        if (words->empty()) {
            continue;
        }
        const auto bytes = std::as_bytes(std::span{*words});
        const std::span<const u8> raw{reinterpret_cast<const u8*>(bytes.data()), bytes.size()};
        if (const auto error = StoredModuleError(raw)) {
            WarnSkippedBlob(name, *error);
            return false;
        }
    }
    return true;
}

// Bytes past the struct stay zero, which ReadProfileRecord requires of them.
std::vector<u8> ProfileRecord(const Shader::Profile& profile) {
    std::vector<u8> record(ProfileRecordSize, 0);
    std::memcpy(record.data(), &profile, sizeof(profile));
    return record;
}

// Returns nothing unless the record has the exact size, its flag bytes hold 0 or 1 and its tail is
// zero. The flags are tested as raw bytes before the copy, since reading a bool that holds another
// value is undefined.
std::optional<Shader::Profile> ReadProfileRecord(std::span<const u8> record) {
    if (record.size() != ProfileRecordSize) {
        return std::nullopt;
    }
    for (size_t i = ProfileFirstFlag; i < sizeof(Shader::Profile); ++i) {
        if (record[i] > 1) {
            return std::nullopt;
        }
    }
    // A nonzero byte here belongs to a member this profile doesn't have, so the record describes a
    // different layout.
    for (size_t i = sizeof(Shader::Profile); i < ProfileRecordSize; ++i) {
        if (record[i] != 0) {
            return std::nullopt;
        }
    }
    Shader::Profile profile;
    std::memcpy(&profile, record.data(), sizeof(profile));
    return profile;
}

// Opens the store and returns true when its records were made under an equal profile. False covers
// the rest: caching switched off, a store that didn't open, a new store and one just cleared. In
// the last two the current profile is saved, so the next start can match it.
bool CheckStoreProfile(const Shader::Profile& profile) {
    if (!EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return false;
    }
    Storage::DataBase& store = Store();
    store.Open();
    if (!store.IsOpened()) {
        return false;
    }
    std::vector<u8> stored;
    store.Load(Storage::BlobType::ShaderProfile, "profile", stored);
    if (stored.empty()) {
        store.Save(Storage::BlobType::ShaderProfile, "profile", ProfileRecord(profile));
        return false;
    }
    // A wrong size gets its own warning and then goes on to the rebuild below, as does a record
    // that can't be read or a profile that differs.
    if (stored.size() != ProfileRecordSize) {
        LOG_WARNING(Render, "Pipeline cache profile has unexpected size ({} != {})",
                    stored.size(), ProfileRecordSize);
    } else if (const auto previous = ReadProfileRecord(stored); previous && *previous == profile) {
        return true;
    }
    LOG_WARNING(Render, "Pipeline cache isn't compatible with current system: rebuilding it");
    // Cleared before the save, so that the new profile is the first record of the emptied store
    // and isn't wiped along with the old ones.
    store.Clear();
    store.Save(Storage::BlobType::ShaderProfile, "profile", ProfileRecord(profile));
    return false;
}

} // namespace Vulkan
