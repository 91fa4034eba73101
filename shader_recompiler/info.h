#pragma once

#include <array>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/push_data.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

constexpr u32 NUM_USER_DATA_REGS = 16;
constexpr u16 UNKNOWN_LOCATION = 0xFFFF;
// tess_consts_ptr_base naming the user data itself rather than a pointer register.
constexpr u32 TESS_CONSTS_IN_USER_DATA = 104;

enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

// A fixed-capacity list stored as its items followed by a 64-bit count.
template <typename T, size_t N>
struct ResourceList {
    std::array<T, N> items{};
    u64 count{};

    static constexpr size_t capacity() {
        return N;
    }
    size_t size() const {
        return static_cast<size_t>(count);
    }
    bool empty() const {
        return count == 0;
    }
    T& operator[](size_t index) {
        return items[index];
    }
    const T& operator[](size_t index) const {
        return items[index];
    }
    T* begin() {
        return items.data();
    }
    T* end() {
        return items.data() + count;
    }
    const T* begin() const {
        return items.data();
    }
    const T* end() const {
        return items.data() + count;
    }
    T& push_back(const T& value) {
        ASSERT_MSG(count < N, "Resource list full ({} entries)", N);
        items[count] = value;
        return items[count++];
    }
    void clear() {
        count = 0;
    }
};

struct Info;

struct BufferResource {
    std::array<u32, 4> descriptor_words{};
    std::array<u16, 4> locations{};
    u8 location_mask{};
    u32 used_types{};
    BufferType buffer_kind{};
    u8 is_written{};
    u8 is_formatted{};
    u8 patch_kind{};
    u32 patch_value{};

    // The descriptor words this record resolves to with the info's (or the thread's) user data.
    std::array<u32, 4> GetSharp(const Info& info) const;
    bool operator==(const BufferResource&) const = default;
};
static_assert(sizeof(BufferResource) == 40);

struct ImageResource {
    std::array<u32, 8> descriptor_words{};
    std::array<u16, 8> locations{};
    u8 location_mask{};
    std::array<u8, 3> padding0{};
    u8 is_depth{};
    u8 is_atomic{};
    u8 is_array{};
    u8 is_written{};
    u8 is_128bit{};
    u8 sampling_flag{};
    u8 constant_mip_level{};
    u16 mip_mode{};
    u8 patch_kind{};

    std::array<u32, 8> GetSharp(const Info& info) const;
    bool operator==(const ImageResource&) const = default;
};
static_assert(sizeof(ImageResource) == 64);

struct SamplerResource {
    std::array<u32, 4> descriptor_words{};
    std::array<u16, 4> locations{};
    u8 location_mask{};
    // One more than the index of the first image sampled through it; 0 when unknown.
    u8 first_image{};
    std::array<u8, 2> padding0{};
    u8 fixup_kind{};
    u16 fixup_location{UNKNOWN_LOCATION};
    u8 depth_flag{};

    std::array<u32, 4> GetSharp(const Info& info) const;
    bool operator==(const SamplerResource&) const = default;
};
static_assert(sizeof(SamplerResource) == 36);

struct FMaskResource {
    u16 location{};
    bool operator==(const FMaskResource&) const = default;
};
static_assert(sizeof(FMaskResource) == 2);

// The walker record: entry, code size and the length of the flattened user data.
struct PersistentSrtInfo {
    using Walker = void (*)(const u32* user_data, u32* flat_buf);

    Walker walker_func{};
    u64 walker_func_size{};
    u32 flattened_bufsize_dw{NUM_USER_DATA_REGS};
};
static_assert(sizeof(PersistentSrtInfo) == 24);

// The leading part of the info record, kept byte for byte in the pipeline store.
struct PersistentInfo {
    ResourceList<BufferResource, 40> buffers;
    ResourceList<ImageResource, 64> images;
    ResourceList<SamplerResource, 16> samplers;
    ResourceList<FMaskResource, 8> fmasks;
    u32 ud_mask{};
    u32 fetch_shader_sgpr_base{};
    u32 extra_shared_memory_size{};
    u64 pgm_hash{};
    s32 tess_consts_dword_offset{-1};
    u32 tess_consts_ptr_base{TESS_CONSTS_IN_USER_DATA};
    HwStage stage{};
    SwStage l_stage{};
    u8 mrt_mask{};
    bool has_fetch_shader{};
    bool has_bitwise_xor{};
    bool uses_dma{};
};
static_assert(sizeof(PersistentInfo) == 0x18E0);
static_assert(std::is_trivially_copyable_v<PersistentInfo>);

// The nine words of the tessellation constant buffer.
struct TessellationDataConstantBuffer {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 num_patches;
    u32 hs_output_base;
    u32 patch_const_size;
    u32 patch_const_base;
    u32 patch_output_size;
    f32 off_chip_tessellation_factor_threshold;
    u32 first_edge_tess_factor_index;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

// Writes what a tessellation stage's runtime info takes from the constant buffer.
void ApplyTessConstants(const TessellationDataConstantBuffer& constants, SwStage stage,
                        RuntimeInfo& runtime_info);

// Stands in for a record's user data on the thread that holds it.
struct UdSnapshot {
    const Info* info{};
    std::span<const u32> user_data;
    const u32* flattened_ud_buf{};
    u64 pgm_base{};
};

struct Info : PersistentInfo {
    static constexpr size_t MAX_UD_SNAPSHOTS = 8;
    static thread_local std::array<UdSnapshot, MAX_UD_SNAPSHOTS> ud_snapshots;
    static thread_local u32 num_ud_snapshots;

    std::span<const u32> user_data;
    std::vector<u32> flattened_ud_buf;
    PersistentSrtInfo srt_info;
    std::array<u8, IR::NUM_ATTRIBUTES> loads{};
    std::array<u8, IR::NUM_ATTRIBUTES> stores{};
    u32 readconst_types{};
    CopyShaderData gs_copy_data;
    u32 uses_patches{};
    u64 pgm_base{};
    bool has_image_write{};
    bool has_discard{};
    bool has_image_gather{};
    bool has_image_query{};
    bool has_readconst{};
    bool uses_buffer_atomic_float_min_max{};
    bool uses_image_atomic_float_min_max{};
    bool uses_lane_id{};
    bool uses_shader_clock{};
    bool uses_group_quad{};
    bool uses_group_shuffle{};
    bool uses_group_ballot{};
    u32 shared_types{};
    bool uses_fp16{};
    bool uses_fp64{};
    bool uses_pack_10_11_11{};
    bool uses_unpack_10_11_11{};
    bool uses_buffer_int64_atomics{};
    bool uses_shared_int64_atomics{};
    bool stores_tess_level_outer{};
    bool stores_tess_level_inner{};
    bool translation_failed{};
    std::array<u16, 32> fs_interpolation{};

    Info() = default;
    Info(HwStage stage_, SwStage l_stage_, u64 pgm_hash_, std::span<const u32> user_data_,
         u64 pgm_base_ = 0) {
        stage = stage_;
        l_stage = l_stage_;
        pgm_hash = pgm_hash_;
        user_data = user_data_;
        pgm_base = pgm_base_;
    }

    // Installs a stored walker and returns its entry; null refuses the record. Without one,
    // the stored walker program is checked and its code generated afresh.
    using WalkerInstaller = std::function<const u8*(const u8* code, size_t size)>;

    // Appends the stored form: leading part, flattened user data, walker record, walker code.
    void Serialize(std::vector<u8>& out) const;
    // Reads the stored form from the front of `in` and consumes it. A record whose counts or
    // sizes do not fit the bytes present, or whose walker code cannot be installed, is refused
    // (false) and leaves this record and `in` untouched.
    bool Deserialize(std::span<const u8>& in, const WalkerInstaller& install_walker = {});

    // Sizes the flattened user data and fills it from the user data and the walker.
    void RefreshFlatBuf();

    void ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const;

    // Copies the user-data words of the push mask into the next user-data slots of push.
    void PushUd(Backend::Bindings& bindings, PushData& push) const;

    // The user data, flattened user data and program base to resolve descriptors with: the
    // thread's snapshot for this record when one exists, else the record's own.
    const UdSnapshot* FindSnapshot() const;
    std::span<const u32> ActiveUserData() const;
    std::span<const u32> ActiveFlatBuf() const;
    u64 ActivePgmBase() const;

    template <typename T>
    T ReadUdReg(u32 ptr_index, u32 dword_offset) const {
        const auto ud = ActiveUserData();
        ASSERT(ptr_index + 1 < ud.size());
        const u64 base = (static_cast<u64>(ud[ptr_index + 1]) << 32 | ud[ptr_index]) &
                         0xFFFFFFFFFFFFULL;
        T value;
        std::memcpy(&value, reinterpret_cast<const u8*>(base) + dword_offset * 4, sizeof(T));
        return value;
    }
};

// What a stage's registers and binary information say about the guest shader to resolve.
struct ShaderParams {
    static constexpr size_t NumUserData = 16;

    const u32* user_data{}; // the stage's 16 user-data registers
    std::span<const u32> code;
    u64 hash{};

    std::span<const u32> UserData() const {
        return {user_data, NumUserData};
    }
};

} // namespace Shader
