/*
 * Turns raw image and sampler descriptor fields into values the renderer can use.
 * Image::GetNumberFmt folds guest number formats into host ones, and IsValid checks its result
 * together with the address and data format. Samplers are handled more leniently: an unlisted
 * field is replaced by a usable value and logged, not rejected.
 */
#include "video_core/amdgpu/guest/resource.h"

#include <atomic>

#include "common/assert.h"
#include "common/logging/log.h"

namespace AmdGpu {

NumberFormat Image::GetNumberFmt() const {
    const DataFormat dfmt = GetDataFmt();
    const auto nfmt = static_cast<NumberFormat>(num_format());
    switch (nfmt) {
    // The data is read as plain integers; NumberConversion has Sint8ToSnormNz and Sint16ToSnormNz
    // for the remaining step in the shader.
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
            return nfmt;
        }
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return RemapNumberFormat(nfmt, dfmt);
    }
}

namespace {

// Rejects 15, 23 to 31, 42 and 43. Passing does not imply a DataFormat name or a slot in the
// 42-entry tables, as 44 to 63 pass too.
constexpr std::array<bool, 64> KnownDataFormats = [] {
    std::array<bool, 64> known{};
    for (u32 i = 0; i < 64; ++i) {
        known[i] = i <= 14 || (i >= 16 && i <= 22) || (i >= 32 && i <= 41) || i >= 44;
    }
    return known;
}();

constexpr std::array<bool, 16> KnownNumberFormats = [] {
    std::array<bool, 16> known{};
    for (u32 i = 0; i < 16; ++i) {
        known[i] = i <= 7 || (i >= 9 && i <= 13);
    }
    return known;
}();

// A descriptor field outside the hardware's tables is read as its nearest listed value, with
// one warning per process and field.
void WarnOnce(std::atomic<bool>& warned, std::string_view field, u32 value,
              std::string_view used) {
    // The exchange returns the old flag, so of several threads arriving together just one logs.
    // Relaxed order is enough because the flag guards no other data.
    if (!warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING(Render_Vulkan, "Sampler {} {} is not a listed value, using {}", field, value,
                    used);
    }
}

} // Anonymous namespace

bool IsKnownFormat(u32 data_format, u32 number_format) {
    // Each size test must precede its lookup, as the arguments may be any u32.
    return data_format < KnownDataFormats.size() && KnownDataFormats[data_format] &&
           number_format < KnownNumberFormats.size() && KnownNumberFormats[number_format];
}

bool Image::IsValid() const {
    if (IsNull()) {
        return false;
    }
    // In 256-byte units the 40-bit address limit becomes 2^32.
    constexpr u64 AddressLimitUnits = (u64{1} << 40) >> 8;
    // The number format tested is the remapped one, so a raw SnormNz is checked as Sint.
    return base_address() < AddressLimitUnits &&
           IsKnownFormat(static_cast<u32>(GetDataFmt()), static_cast<u32>(GetNumberFmt()));
}

float Sampler::MaxAniso() const {
    static std::atomic<bool> warned{false};
    // The ratio is two to the power of the code, so 3 gives 8; codes above 4 are held at 16.
    switch (max_aniso()) {
    case 0:
        return 1.0f;
    case 1:
        return 2.0f;
    case 2:
        return 4.0f;
    case 3:
        return 8.0f;
    case 4:
        return 16.0f;
    default:
        WarnOnce(warned, "anisotropy ratio", max_aniso(), "16");
        return 16.0f;
    }
}

MipFilter Sampler::GetMipFilter() const {
    static std::atomic<bool> warned{false};
    // Compared as a raw number before the cast, so the result is a named MipFilter.
    if (mip_filter() > static_cast<u32>(MipFilter::Linear)) {
        WarnOnce(warned, "mip filter", mip_filter(), "linear");
        return MipFilter::Linear;
    }
    return static_cast<MipFilter>(mip_filter());
}

} // namespace AmdGpu
