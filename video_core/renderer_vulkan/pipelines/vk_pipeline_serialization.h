#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/serdes_fwd.h"
#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/specialization.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/device/amd_paths_off.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipelines/lighting_test.h"
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace Vulkan {

// The graphics pipeline's support record, as the store writes it.
using GraphicsSerializationSupport = GraphicsPipeline::SerializationSupport;

// Pipeline record kinds.
enum class PipelineRecordKind : u32 {
    Graphics = 0,
    Compute = 1,
};

// Permutation indices a stored meta record may name.
constexpr u64 MaxStoredPermutations = 1024;
// A flat user-data buffer's slots are 16-bit offsets.
constexpr u32 MaxFlatUserDataDwords = 0xFFFF;
// Record and shader binary versions are small numbers; a version word above this is junk.
constexpr u32 MaxRecordVersion = 0xFF;

// 7, plus 0x10 with the `dref` lighting test and 0x20 with the `shaderext` AMD paths off.
u32 ShaderBinaryVersion(const LightingTest::Flags& lighting, const AmdPathsOff::Flags& amd);
// The version of this process's switches, computed once.
u32 CurrentShaderBinaryVersion();

// Store names: "g_{hash:#018x}", "c_{key:#018x}", "{stage_id:#018x}", "{hash:#018x}_{perm}".
std::string GraphicsRecordName(u64 key_hash);
std::string ComputeRecordName(const ComputePipelineKey& key);
std::string ShaderMetaName(u64 stage_id);
std::string ShaderBinaryName(u64 shader_hash, u64 perm_idx);

// Pipeline and meta records end in the XXH3-64 of the bytes before it; a meta record carries
// its module's seal as its last items before that.
u64 RecordChecksum(std::span<const u8> bytes);
u64 ModuleChecksum(std::span<const u32> words);

// A stored module's checksum, which finds damage, and its tag, the HMAC-SHA-256 (first eight
// bytes) under the store's key, which proves that this store wrote the module as our recompiler
// made it: such a module goes to the driver as a newly made one does, while one with no tag or
// another store's is first validated. A tag of 0 is none.
struct ModuleSeal {
    u64 sum{};
    u64 tag{};
};
// Where a stored module belongs: its stage and the shader and permutation of the record that
// names it. The tag covers them with the module, so a module moved into another record's place
// with its seal is no longer taken for ours.
struct ModulePlace {
    Shader::HwStage stage{};
    u64 shader_hash{};
    u64 perm_idx{};
};
// The tag under the open store's key; 0 when it has none.
u64 ModuleTag(const ModulePlace& place, std::span<const u8> bytes);
ModuleSeal SealModule(const ModulePlace& place, std::span<const u32> words);
// Appends the checksum of the record's bytes.
void SealRecord(std::vector<u8>& record);
// The bytes before the checksum, or nothing when the record is too short or its checksum
// does not match.
std::optional<std::span<const u8>> UnsealRecord(std::span<const u8> record);
// Whether a record was made under other record or shader binary versions: such records are
// skipped and stay in the store, while damaged ones are removed. Only a plausible version word
// (1 to MaxRecordVersion) makes a record another version's.
bool IsForeignRecord(Storage::BlobType type, std::span<const u8> record);

// Record bytes, as the writers below hand them to the store.
std::vector<u8> ComputePipelineRecord(const ComputePipelineKey& key,
                                      const ComputePipeline::SerializationSupport& sdata);
std::vector<u8> GraphicsPipelineRecord(const GraphicsPipelineKey& key,
                                       const GraphicsSerializationSupport& sdata);
std::vector<u8> ShaderMetaRecord(const Shader::Info& info, const Shader::StageSpecialization& spec,
                                 u64 stage_id, u64 perm_idx, const ModuleSeal& module_seal);

// Queue records to the pipeline store; nothing happens while it is closed.
void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipeline::SerializationSupport& sdata);
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsSerializationSupport& sdata);
void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch_shader_data,
                        const Shader::StageSpecialization& spec, u64 stage_id, u64 perm_idx,
                        const ModuleSeal& module_seal);
void RegisterShaderBinary(std::vector<u32>&& spv, u64 shader_hash, u64 perm_idx);

// A pipeline record read back and checked.
struct StoredPipeline {
    PipelineRecordKind kind{};
    GraphicsPipelineKey graphics_key{};
    GraphicsSerializationSupport graphics_data;
    ComputePipelineKey compute_key{};
};

// A shader meta record read back and checked; `spec.info` points at `info`.
struct StoredShaderMeta {
    u64 stage_id{};
    u64 perm_idx{};
    std::unique_ptr<Shader::Info> info;
    Shader::StageSpecialization spec;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader_data;
    ModuleSeal module_seal;
};

// Reads the items of a shader meta record (without its checksums) into the outputs; false with
// the reason in the reader when the record is stale or damaged. Stored host pointers come back
// cleared.
bool LoadShaderMeta(Serialization::Reader& reader, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch_shader_data,
                    Shader::StageSpecialization& spec, u64& stage_id, u64& perm_idx);

// Read a whole blob. A record that does not hold is skipped with a Warning naming the blob
// and the reason; `name` (the blob's name) must then also match the record's contents.
std::optional<StoredPipeline> ReadPipelineRecord(std::span<const u8> blob, std::string_view name);
std::optional<StoredShaderMeta> ReadShaderMeta(std::span<const u8> blob, std::string_view name);

// Why the bytes cannot be a SPIR-V module the driver may be given, or nothing when they can.
std::optional<std::string> SpirvStructureError(std::span<const u8> bytes);
// The SPIR-V validator's first complaint about a module for Vulkan 1.3, or nothing.
std::optional<std::string> SpirvValidationError(std::span<const u32> words);
// Why a module whose structure holds cannot stand in a record of the hardware stage: an entry
// point of another stage, or none; nothing when it can.
std::optional<std::string> SpirvStageError(std::span<const u32> words, Shader::HwStage stage);
// Structure, then the validator.
std::optional<std::string> StoredModuleError(std::span<const u8> bytes);
// The stored module of the permutation, checked against the seal of its meta record and its
// structure, and by the validator unless its tag holds; nothing when it is missing or, with a
// Warning naming the blob, when it is refused, which also removes it from the store. A module
// that passed the validator has its meta record sealed again under the store's key.
std::optional<std::vector<u32>> ReadShaderBinary(const ModulePlace& place,
                                                 const ModuleSeal& module_seal);
// A stored module read and checked as ReadShaderBinary would, ahead of its use.
struct CheckedModule {
    u64 shader_hash{};
    u64 perm_idx{};
    ModuleSeal module_seal;
    std::vector<u32> words;
    std::vector<u8> meta; // the meta record as read, or as sealed again
};
// The module that the meta record of the stage names, when the record and the module hold;
// nothing otherwise. It logs nothing and removes nothing: ReadShaderBinary reports what is wrong
// when the stage is loaded. A module that passed the validator has its meta record sealed again,
// as in ReadShaderBinary. Safe on several threads at once.
std::optional<CheckedModule> CheckStoredStage(u64 stage_id);
// True when every stored auxiliary module of the support record is empty or holds; a Warning
// names the blob otherwise.
bool CheckStoredModules(const GraphicsSerializationSupport& sdata, std::string_view name);
// Logs why a stored blob is skipped.
void WarnSkippedBlob(std::string_view name, std::string_view reason);

// The 64-byte profile record: the profile's image, zero-filled.
constexpr size_t ProfileRecordSize = 64;
std::vector<u8> ProfileRecord(const Shader::Profile& profile);
// The profile a record holds; nothing when its size or bytes cannot be a profile of this build.
std::optional<Shader::Profile> ReadProfileRecord(std::span<const u8> record);

// Opens the store and answers whether it holds records made for this profile; a store made
// for another one is emptied and gets the new profile. False when the store is off.
bool CheckStoreProfile(const Shader::Profile& profile);

} // namespace Vulkan
