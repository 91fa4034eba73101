#pragma once

#include <array>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Shader::Optimization {

// Where the words of one descriptor come from, with the edit the shader applies before use.
struct SharpReference {
    std::array<IR::Value, 8> sources{};
    u32 num_sources{};
    u8 patch_kind{};
    // Buffer stride patch: the ORed immediate. Sampler kind 4: the word whose field is tested.
    u32 patch_value{};
    IR::Value patch_source{};
};

// One resource access with its descriptor and, for sampling, its sampler.
struct ResourceDiscovery {
    IR::Inst* inst{};
    SharpReference sharp;
    SharpReference sampler;
};

using ResourceDiscoveries = boost::container::small_vector<ResourceDiscovery, 32>;

// Descriptor-edit patterns; each returns whether it matched and fills in the unedited words.
bool CheckInlineCbufPattern(const IR::Value& word0, u32& address);
bool CheckStridePatchPattern(const IR::Value& word1, IR::Value& unpatched, u32& stride_bits);
bool CheckCubeTo2DArrayPattern(const IR::Value& word3, const IR::Value& word4,
                               IR::Value& unpatched3, IR::Value& unpatched4);
bool CheckDisableAnisoLod0Pattern(const IR::Value& word0, IR::Value& unpatched, IR::Value& tested);
bool CheckForceClampToWrapPattern(const IR::Value& word0, IR::Value& unpatched);
bool CheckForceClampToLastTexelPattern(const IR::Value& word0, IR::Value& unpatched);
bool CheckClearAnisoRatioAndThresholdPattern(const IR::Value& word0, IR::Value& unpatched);

bool IsBufferInstruction(const IR::Inst& inst);
bool IsDataRingInstruction(const IR::Inst& inst);
bool IsImageInstruction(const IR::Inst& inst);

ResourceDiscoveries ResourceDiscoverPass(IR::Program& program, const Profile& profile);

} // namespace Shader::Optimization

#include <optional>
#include <unordered_map>

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

// The flat-buffer slot a constant read was given; 0 means none.
void SetFlatbufOffset(Inst& inst, u16 slot);
u16 GetFlatbufOffset(const Inst& inst);

} // namespace Shader::IR

namespace Shader::Optimization {

// Value numbering of the reads and offset arithmetic that feed constant reads, so that identical
// reads anywhere in the program share one flat-buffer slot.
class SrtGvnTable {
public:
    using InstVector = boost::container::small_vector<u32, 8>;

    u32 GetValueNumber(const IR::Value& value);
    u32 ComputeInstValueNumber(IR::Inst* inst);
    static bool IsArgHashInst(const IR::Inst& inst);
    InstVector MakeInstVector(IR::Inst* inst);
    static u32 HashInstVector(const InstVector& vector);

private:
    struct VectorHash {
        size_t operator()(const InstVector& vector) const {
            return HashInstVector(vector);
        }
    };

    std::unordered_map<IR::Value, u32> value_map;
    u32 next_number{};
    std::unordered_map<InstVector, u32, VectorHash> vector_map;
};

void FlattenExtendedUserdataPass(IR::Program& program);

} // namespace Shader::Optimization

namespace AmdGpu {
struct Buffer;
}

namespace Shader::IR {
// Element `index` of a buffer access's address: 0 vertex index, 1 per-lane byte offset, 2
// scalar byte offset.
Value GetBufferAddressComponent(const Inst& inst, u32 index);
} // namespace Shader::IR

namespace Shader::Optimization {

// The addend of a lane-count instruction over the given half of a ballot of `exec`, if it is one.
std::optional<IR::Value> IsMbcntWithExec(const IR::Value& value, bool high, const IR::Value& exec);

u16 SharpLocationFromSource(const IR::Inst& inst);
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride);
void PatchImageArgs(IR::Inst& inst, Info& info, const Profile& profile);

// Typed buffer accesses become raw accesses with their unpacking, conversion and swizzle.
void LowerBufferFormatToRaw(IR::Program& program);

// Fills the info's resource records and makes every access name one. False when the shader
// needs more records than the info holds: the program is then left half patched and must not
// be used.
[[nodiscard]] bool ResourcePatchingPass(Info& info, const ResourceDiscoveries& discoveries,
                                        const Profile& profile);

} // namespace Shader::Optimization
