// The built-in shaders and the writers that load them.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/base/memory.h"

namespace Libraries::GnmDriver {

// Exports zero to colour target 0 as packed 16-bit floats.
constexpr std::array<u32, 29> EmbeddedPixelShader0{
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C,
};

// Exports zero to the first two 32-bit channels of colour target 0. Its binary-info block
// starts at dword 6, not where its length word would put it.
constexpr std::array<u32, 27> EmbeddedPixelShader1{
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F, 0x07726468,
    0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F, 0x0FE000F2, 0x00000000,
    0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002, 0x00000002, 0x00000000, 0x00000000,
    0x00000010, 0x00000003, 0x0000000C,
};

// A full-screen triangle from the vertex index: position ((i & 1) * 2 - 1, (i & ~1) - 1, 0, 1)
// and one parameter (1, 1, 1, 1).
constexpr std::array<u32, 32> EmbeddedVertexShader0{
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007,
};

namespace {

// The register record closes each program: the stage words from word 2 on, then one more
// dword the writers do not use.
constexpr std::size_t PixelRecordWords = 10;
constexpr std::size_t VertexRecordWords = 5;

template <std::size_t R, std::size_t N>
std::array<u32, R> StageRecord(const u32* copy, const std::array<u32, N>& program) {
    const u64 address = reinterpret_cast<u64>(copy);
    std::array<u32, R> record{};
    record[0] = static_cast<u32>(address >> 8);
    record[1] = static_cast<u32>(address >> 40);
    const auto words = program.end() - 1 - (R - 2);
    std::copy(words, program.end() - 1, record.begin() + 2);
    return record;
}

EmbeddedShaders MakeEmbeddedShaders() {
    constexpr std::size_t Page = 0x1000;
    constexpr std::size_t Slot = 0x100;
    // Program address registers hold the address >> 8 in 32 bits and a zero high word.
    void* page = mmap(nullptr, Page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_MSG(page != MAP_FAILED, "Cannot map the embedded shaders below 4 GiB");
    u8* base = static_cast<u8*>(page);
    std::memcpy(base, EmbeddedPixelShader0.data(), sizeof(EmbeddedPixelShader0));
    std::memcpy(base + Slot, EmbeddedPixelShader1.data(), sizeof(EmbeddedPixelShader1));
    std::memcpy(base + 2 * Slot, EmbeddedVertexShader0.data(), sizeof(EmbeddedVertexShader0));
    mprotect(page, Page, PROT_READ);
    // Outside the guest's memory: the binary-info search and shader reads only accept ranges
    // the memory bridge knows.
    Core::MemoryManager::Instance()->AddHostReadableRange(reinterpret_cast<u64>(page), Page);

    EmbeddedShaders shaders{};
    shaders.pixel[0] = reinterpret_cast<const u32*>(base);
    shaders.pixel[1] = reinterpret_cast<const u32*>(base + Slot);
    shaders.vertex = reinterpret_cast<const u32*>(base + 2 * Slot);
    shaders.pixel_records[0] =
        StageRecord<PixelRecordWords + 2>(shaders.pixel[0], EmbeddedPixelShader0);
    shaders.pixel_records[1] =
        StageRecord<PixelRecordWords + 2>(shaders.pixel[1], EmbeddedPixelShader1);
    shaders.vertex_record =
        StageRecord<VertexRecordWords + 2>(shaders.vertex, EmbeddedVertexShader0);
    return shaders;
}

} // namespace

const EmbeddedShaders& GetEmbeddedShaders() {
    static const EmbeddedShaders shaders = MakeEmbeddedShaders();
    return shaders;
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (shader_id > 1) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ErrorUnknownShader;
    }
    if (cmdbuf == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null command buffer, size {}", size);
        return -1;
    }
    return sceGnmSetPsShader(cmdbuf, 40, GetEmbeddedShaders().pixel_records[shader_id].data());
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (shader_id != 0) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ErrorUnknownShader;
    }
    if (cmdbuf == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null command buffer, size {}", size);
        return -1;
    }
    return sceGnmSetVsShader(cmdbuf, 29, GetEmbeddedShaders().vertex_record.data(), 0);
}

} // namespace Libraries::GnmDriver
