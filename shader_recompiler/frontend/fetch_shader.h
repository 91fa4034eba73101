#pragma once

#include <optional>
#include <vector>

#include "common/serdes_fwd.h"
#include "common/types.h"
#include "video_core/amdgpu/guest/resource.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// One vertex attribute load of a fetch subroutine; these 9 bytes are stored as they are.
struct VertexAttribute {
    u8 attribute_index; // delivered as Param0 + attribute_index
    u8 first_vgpr;
    u8 component_count;
    u8 table_sgpr;      // 104: the V# lies in the user data itself
    u8 table_dword;
    u8 index_vgpr;      // 0 vertex index, 1-3 instance index registers
    u8 byte_offset;
    u8 typed_dfmt;
    u8 typed_nfmt;

    // The V# this attribute's load uses, with its immediate offset and typed formats applied.
    AmdGpu::Buffer GetSharp(const Info& info) const;

    bool operator==(const VertexAttribute&) const = default;
};
static_assert(sizeof(VertexAttribute) == 9);

constexpr u8 UserDataTable = 104;

struct FetchShaderData {
    static constexpr size_t MaxAttributes = 32;

    u32 code_bytes{0};
    std::vector<VertexAttribute> attributes;
    u8 vertex_offset_reg{0xFF};
    u8 instance_offset_reg{0xFF};

    bool operator==(const FetchShaderData&) const = default;

    void Serialize(Serialization::Writer& writer) const;
    bool Deserialize(Serialization::Reader& reader);
};

// The stage's fetch subroutine as attributes; empty when the stage has none.
std::optional<FetchShaderData> ParseFetchShader(const Info& info);

// The code address held in user-data registers index (low half) and index + 1.
const u32* GetFetchShaderCode(const Info& info, u32 index);

// A parse and its V#s frozen on one thread, for a compile that runs on another.
struct FetchShaderSnapshot {
    const Info* info{};
    std::optional<FetchShaderData> data;
    std::vector<AmdGpu::Buffer> sharps;

    void Capture(const Info& info_);
};

// The snapshot active on the calling thread, or null.
const FetchShaderSnapshot* ActiveFetchShaderSnapshot();

// Makes a snapshot the active one of this thread for the guard's lifetime.
class ScopedFetchShaderSnapshot {
public:
    explicit ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot);
    ~ScopedFetchShaderSnapshot();
    ScopedFetchShaderSnapshot(const ScopedFetchShaderSnapshot&) = delete;
    ScopedFetchShaderSnapshot& operator=(const ScopedFetchShaderSnapshot&) = delete;

private:
    const FetchShaderSnapshot* previous;
};

// Entries in this thread's parse cache (for tests and diagnostics).
std::size_t FetchShaderCacheSize();

} // namespace Shader::Gcn
