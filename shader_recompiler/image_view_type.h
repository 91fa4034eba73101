#pragma once

#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/amdgpu/guest/resource.h"

namespace Shader {

// The type a shader declares an image as: a cube is a 2D array, multisampling is dropped with
// no_msaa, and a resource not read as an array sees one layer.
inline AmdGpu::ImageType ImageViewType(AmdGpu::ImageType type, bool is_array) {
    using AmdGpu::ImageType;
    if (type == ImageType::Cube) {
        return ImageType::Color2DArray;
    }
    if (AmdGpu::no_msaa) {
        if (type == ImageType::Color2DMsaa) {
            type = ImageType::Color2D;
        } else if (type == ImageType::Color2DMsaaArray) {
            type = ImageType::Color2DArray;
        }
    }
    if (!is_array) {
        switch (type) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Color2DArray:
            return ImageType::Color2D;
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2DMsaa;
        default:
            break;
        }
    }
    return type;
}

} // namespace Shader
