/*
 * Finds the record behind a shader's code from the code address alone. FindInfo first follows the
 * literal of the leading instruction and, if that leads nowhere, steps through mapped memory
 * looking for the signature. SearchBinaryInfo then drops a record whose code span is not fully
 * mapped.
 */
#include "video_core/amdgpu/binary_info.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "common/logging/log.h"
#include "core/base/memory.h"

namespace AmdGpu {

namespace {

// The first instruction of a compiled shader: s_mov_b32 vcc_hi, literal.
constexpr u32 MovVccHiLiteral = 0xBEEB03FF;
constexpr u64 ScanLimit = 0x10000;

bool IsMapped(u64 address, u64 size) {
    return Core::MemoryManager::Instance()->ClampRangeSize(address, size) >= size;
}

// Reads the bytes directly, so the caller must have checked that they are mapped.
const BinaryInfo* AsInfoIfSigned(u64 address) {
    const auto* bytes = reinterpret_cast<const u8*>(address);
    if (!std::equal(BinaryInfo::Signature.begin(), BinaryInfo::Signature.end(), bytes)) {
        return nullptr;
    }
    return reinterpret_cast<const BinaryInfo*>(bytes);
}

const BinaryInfo* FindInfo(u64 code) {
    if (IsMapped(code, 8)) {
        u32 words[2];
        std::memcpy(words, reinterpret_cast<const void*>(code), sizeof(words));
        if (words[0] == MovVccHiLiteral) {
            // A literal of 3 places the record (3 * 2 + 2) * 4 = 32 bytes after the start of the
            // code.
            const u64 offset = (u64{words[1]} * 2 + 2) * sizeof(u32);
            if (IsMapped(code, offset + BinaryInfo::Size)) {
                if (const BinaryInfo* info = AsInfoIfSigned(code + offset)) {
                    return info;
                }
            }
        }
    }
    // The limit lets a record at the last scanned offset, 0xFFFC, still fit whole.
    const u64 run = Core::MemoryManager::Instance()->ClampRangeSize(
        code, ScanLimit - sizeof(u32) + BinaryInfo::Size);
    for (u64 offset = 0; offset < ScanLimit && offset + BinaryInfo::Size <= run;
         offset += sizeof(u32)) {
        if (const BinaryInfo* info = AsInfoIfSigned(code + offset)) {
            return info;
        }
    }
    return nullptr;
}

void WarnOnce(u64 code) {
    static std::mutex mutex;
    static std::unordered_set<u64> warned;
    std::scoped_lock lock{mutex};
    // insert reports false for an address already seen, which keeps repeated lookups quiet.
    if (warned.insert(code).second) {
        LOG_WARNING(Render_Vulkan, "No shader binary information for the code at {:#x}", code);
    }
}

} // namespace

const BinaryInfo* SearchBinaryInfo(const u32* code) {
    const u64 address = reinterpret_cast<u64>(code);
    const BinaryInfo* info = FindInfo(address);
    if (info != nullptr && !IsMapped(address, info->Length())) {
        info = nullptr;
    }
    if (info == nullptr) {
        WarnOnce(address);
    }
    return info;
}

} // namespace AmdGpu
