#pragma once

#include <algorithm>
#include <cstring>

#include "video_core/amdgpu/binary_info.h"

namespace TestSupport {

// The binary information the guest's shader compiler leaves behind `code_bytes` of code.
inline AmdGpu::BinaryInfo MakeBinaryInfo(u64 hash, u32 code_bytes) {
    AmdGpu::BinaryInfo info{};
    std::copy(AmdGpu::BinaryInfo::Signature.begin(), AmdGpu::BinaryInfo::Signature.end(),
              info.raw.begin());
    const u32 length_word = code_bytes << 8;
    std::memcpy(info.raw.data() + 8, &length_word, sizeof(length_word));
    std::memcpy(info.raw.data() + 16, &hash, sizeof(hash));
    return info;
}

} // namespace TestSupport
