/*
 * Picks the number format to use for an image from its raw number and data formats, settling a few
 * cases itself and leaving the rest to RemapNumberFormat.
 */
#include "video_core/amdgpu/resource.h"

namespace AmdGpu {

NumberFormat Image::GetNumberFmt() const {
    const DataFormat dfmt = GetDataFmt();
    const auto nfmt = static_cast<NumberFormat>(num_format());
    switch (nfmt) {
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Srgb:
        // Block formats without an sRGB host form.
        switch (dfmt) {
        case DataFormat::FormatBc4:
        case DataFormat::FormatBc5:
        case DataFormat::FormatBc6:
            return NumberFormat::Unorm;
        default:
            // Srgb is returned as it stands here and skips RemapNumberFormat.
            return nfmt;
        }
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return RemapNumberFormat(nfmt, dfmt);
    }
}

} // namespace AmdGpu
