#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Backend::SPIRV {

// The image types of a guest image descriptor.
enum class ImageType : u32 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

// The fields of a guest buffer descriptor (four words) the backend reads.
struct BufferSharp {
    std::array<u32, 4> words{};

    AmdGpu::NumberFormat GetNumberFmt() const {
        return static_cast<AmdGpu::NumberFormat>((words[3] >> 12) & 7);
    }
    AmdGpu::DataFormat GetDataFmt() const {
        return static_cast<AmdGpu::DataFormat>((words[3] >> 15) & 15);
    }
    u32 GetMemoryType() const {
        return (words[3] >> 27) & 7;
    }
};

// The fields of a guest image descriptor (eight words) the backend reads.
struct ImageSharp {
    std::array<u32, 8> words{};

    AmdGpu::DataFormat GetDataFmt() const {
        return static_cast<AmdGpu::DataFormat>((words[1] >> 20) & 63);
    }
    AmdGpu::NumberFormat GetRawNumberFmt() const {
        return static_cast<AmdGpu::NumberFormat>((words[1] >> 26) & 15);
    }
    u32 BaseLevel() const {
        return (words[3] >> 12) & 15;
    }
    u32 LastLevel() const {
        return (words[3] >> 16) & 15;
    }
    ImageType GetType() const {
        return static_cast<ImageType>(words[3] >> 28);
    }

    // The number format normalised to the kind of texel the shader sees.
    AmdGpu::NumberFormat GetNumberFmt() const {
        using DF = AmdGpu::DataFormat;
        using NF = AmdGpu::NumberFormat;
        const DF dfmt = GetDataFmt();
        const NF nfmt = GetRawNumberFmt();
        switch (nfmt) {
        case NF::Unorm:
            if (dfmt == DF::Format32 || dfmt == DF::Format32_32 || dfmt == DF::Format32_32_32 ||
                dfmt == DF::Format32_32_32_32) {
                return NF::Uint;
            }
            return nfmt;
        case NF::Ubnorm:
            return NF::Unorm;
        case NF::Uscaled:
            return NF::Uint;
        case NF::Sscaled:
        case NF::SnormNz:
            return NF::Sint;
        case NF::Float:
            return dfmt == DF::Format8 ? NF::Uint : nfmt;
        case NF::Srgb:
            return static_cast<u32>(dfmt) >= 38 && static_cast<u32>(dfmt) <= 40 ? NF::Unorm : nfmt;
        default:
            return nfmt;
        }
    }
};

} // namespace Shader::Backend::SPIRV
