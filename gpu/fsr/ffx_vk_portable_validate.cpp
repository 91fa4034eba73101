// The record validators. Every comparison is written so that a NaN fails it: a NaN is reported
// as a non-finite value and nothing else.

#include <cmath>
#include <initializer_list>

#include "common/export.h"
#include "gpu/fsr/ffx_vk_portable_internal.h"

using namespace FfxPortable;

namespace {

// Short names for the issue bits. The checks OR them together, so one call can report several
// problems at once, and 0 means none was found.
constexpr std::uint64_t kStructSize = FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
constexpr std::uint64_t kNullHandle = FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
constexpr std::uint64_t kZeroExtent = FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
constexpr std::uint64_t kRenderTooLarge = FFX_VK_PORTABLE_ISSUE_RENDER_SIZE_EXCEEDS_MAXIMUM;
constexpr std::uint64_t kOutputTooLarge = FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
constexpr std::uint64_t kTooSmall = FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL;
constexpr std::uint64_t kFormatUndefined = FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT_UNDEFINED;
constexpr std::uint64_t kUsage = FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
constexpr std::uint64_t kNonFinite = FFX_VK_PORTABLE_ISSUE_NON_FINITE_VALUE;
constexpr std::uint64_t kFrameTime = FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
constexpr std::uint64_t kPreExposure = FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE;
constexpr std::uint64_t kSharpness = FFX_VK_PORTABLE_ISSUE_SHARPNESS;
constexpr std::uint64_t kCamera = FFX_VK_PORTABLE_ISSUE_CAMERA;
constexpr std::uint64_t kRect = FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT;
constexpr std::uint64_t kLuminance = FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE;

constexpr float kPi = 3.1415927f;
constexpr VkImageUsageFlags kSampled = VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr VkImageUsageFlags kSource = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr VkImageUsageFlags kOutput = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// One empty side is enough: 1920 x 0 counts as zero.
bool Zero(const FfxVkPortableExtent2D& e) {
    return e.width == 0 || e.height == 0;
}

// Compares side by side, not by area: 1000 x 2000 exceeds 1920 x 1080 by its height although it
// has fewer pixels. Equal sizes do not exceed.
bool Exceeds(const FfxVkPortableExtent2D& e, const FfxVkPortableExtent2D& limit) {
    return e.width > limit.width || e.height > limit.height;
}

bool AllFinite(std::initializer_list<float> values) {
    for (const float v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// What one image has to satisfy. `at_least` points into the dispatch record being checked, so a
// rule is good only while that record is.
struct ImageRule {
    bool optional;
    const FfxVkPortableExtent2D* at_least; // null: only a non-zero extent
    VkImageUsageFlags usage;
};

std::uint64_t CheckImage(const FfxVkPortableImage& image, const ImageRule& rule) {
    // Returns this issue alone, because the remaining fields of a too-short record cannot be
    // relied on.
    if (image.size < kImageSize) {
        return kStructSize;
    }
    // An absent optional image is accepted without a look at its other fields. A required image
    // with a null handle goes on through the checks and may collect further issues.
    if (image.image == VK_NULL_HANDLE && rule.optional) {
        return 0;
    }
    std::uint64_t issues = 0;
    if (image.image == VK_NULL_HANDLE) {
        issues |= kNullHandle;
    }
    if (image.format == VK_FORMAT_UNDEFINED) {
        issues |= kFormatUndefined;
    }
    // The arguments are in this order on purpose: the question is whether the required size
    // exceeds the actual one. For 1280 x 720 an image of 1920 x 1080 passes and one of 1280 x 719
    // is too small.
    if (Zero(image.extent) || (rule.at_least && Exceeds(*rule.at_least, image.extent))) {
        issues |= kTooSmall;
    }
    // All required usage bits must be present, so a source with only the sampled bit fails
    // kSource. The image also needs at least one mip level, exactly one layer, a non-zero aspect
    // and a state no higher than the present state. All of these share one issue bit.
    if ((image.usage & rule.usage) != rule.usage || image.mip_levels == 0 ||
        image.array_layers != 1 || image.aspect == 0 ||
        image.state > FFX_VK_PORTABLE_STATE_PRESENT) {
        issues |= kUsage;
    }
    return issues;
}

// The field of view is in radians and must lie strictly between 0 and pi. An infinite one sets
// both issue bits, since it is non-finite and also at least kPi. `far` has to be finite even with
// the infinite-depth flag, which lifts only the ordering test below.
std::uint64_t CheckCamera(float near, float far, float fov, float meters, std::uint32_t flags) {
    std::uint64_t issues = 0;
    if (!AllFinite({near, far, fov, meters})) {
        issues |= kNonFinite;
    }
    if (near <= 0.0f || fov <= 0.0f || fov >= kPi || meters <= 0.0f) {
        issues |= kCamera;
    }
    // The order is the same whatever the depth convention, with no exception for inverted depth:
    // near 0.1 with far 1000 passes and the swapped pair fails. Equal planes fail too.
    if (!(flags & FFX_VK_PORTABLE_FLAG_DEPTH_INFINITE) && near >= far) {
        issues |= kCamera;
    }
    return issues;
}

// Guards each read of the creation record. The dispatch validator needs it again because the
// issues returned by the creation validator do not stop it by themselves.
bool UpscaleCreateUsable(const FfxVkPortableUpscaleCreateInfo* create) {
    return create != nullptr && create->size >= kUpscaleCreateSize;
}

bool FrameGenerationCreateUsable(const FfxVkPortableFrameGenerationCreateInfo* create) {
    return create != nullptr && create->size >= kFrameGenerationCreateSize;
}

} // namespace

VELMORA_EXPORT std::uint64_t
ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* create) {
    if (!UpscaleCreateUsable(create)) {
        return kStructSize;
    }
    std::uint64_t issues = 0;
    if (Zero(create->max_render_size) || Zero(create->max_upscale_size)) {
        issues |= kZeroExtent;
    }
    // Reuses the output-size bit for a render size larger than the upscale size on either side.
    // Equal sizes are allowed, so running without enlargement is valid.
    if (Exceeds(create->max_render_size, create->max_upscale_size)) {
        issues |= kOutputTooLarge;
    }
    return issues;
}

VELMORA_EXPORT std::uint64_t
ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* create,
                                         const FfxVkPortableUpscaleDispatchInfo* dispatch) {
    // Starts from the creation record's own issues, so the result covers both records. It accepts
    // a null or short record and reports that as a size issue.
    std::uint64_t issues = ffxVkPortableValidateUpscaleCreateInfo(create);
    if (dispatch == nullptr || dispatch->size < kUpscaleDispatchSize) {
        return issues | kStructSize;
    }
    // The limits and flags used below come from the creation record. Its size issue is already in
    // the result, so nothing has to be added.
    if (!UpscaleCreateUsable(create)) {
        return issues;
    }
    const FfxVkPortableUpscaleDispatchInfo& d = *dispatch;
    if (d.command_buffer == VK_NULL_HANDLE) {
        issues |= kNullHandle;
    }
    if (Zero(d.render_size) || Zero(d.upscale_size)) {
        issues |= kZeroExtent;
    }
    if (Exceeds(d.render_size, create->max_render_size)) {
        issues |= kRenderTooLarge;
    }
    if (Exceeds(d.upscale_size, create->max_upscale_size)) {
        issues |= kOutputTooLarge;
    }

    // Inputs have to cover this frame's render size, not the context's maximum, so smaller images
    // are fine when rendering below the maximum.
    const ImageRule input{false, &d.render_size, kSampled};
    issues |= CheckImage(d.color, input);
    issues |= CheckImage(d.depth, input);
    issues |= CheckImage(d.motion_vectors, input);
    issues |= CheckImage(d.output, {false, &d.upscale_size, kOutput});
    // With no minimum given, any non-zero extent will do, so a 1 x 1 exposure image passes.
    issues |= CheckImage(d.exposure, {true, nullptr, kSampled});
    issues |= CheckImage(d.reactive, {true, &d.render_size, kSampled});
    issues |= CheckImage(d.transparency_composition, {true, &d.render_size, kSampled});

    if (!AllFinite({d.jitter[0], d.jitter[1], d.motion_vector_scale[0], d.motion_vector_scale[1],
                    d.frame_time_delta, d.pre_exposure, d.sharpness})) {
        issues |= kNonFinite;
    }
    if (d.frame_time_delta <= 0.0f) {
        issues |= kFrameTime;
    }
    if (d.pre_exposure <= 0.0f) {
        issues |= kPreExposure;
    }
    // Both ends are included, and the range applies even when sharpening is turned off.
    if (d.sharpness < 0.0f || d.sharpness > 1.0f) {
        issues |= kSharpness;
    }
    // Whether depth is infinite is fixed at creation, so the flags come from the creation record.
    issues |= CheckCamera(d.camera_near, d.camera_far, d.camera_fov_vertical,
                          d.view_space_to_meters, create->flags);
    return issues;
}

VELMORA_EXPORT std::uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create) {
    if (!FrameGenerationCreateUsable(create)) {
        return kStructSize;
    }
    std::uint64_t issues = 0;
    if (Zero(create->max_render_size) || Zero(create->display_size)) {
        issues |= kZeroExtent;
    }
    if (Exceeds(create->max_render_size, create->display_size)) {
        issues |= kOutputTooLarge;
    }
    // One bit covers both formats, so it does not tell which of them is undefined.
    if (create->source_format == VK_FORMAT_UNDEFINED ||
        create->output_format == VK_FORMAT_UNDEFINED) {
        issues |= kFormatUndefined;
    }
    return issues;
}

namespace {

// Shared by the prepare and dispatch validators. The minimum may be 0 but must be strictly below
// the maximum: 0 to 1000 passes, 100 to 100 fails. Transfer functions past the scRGB value are
// reported with the same bit.
std::uint64_t CheckLuminance(float min, float max, std::uint32_t transfer_function) {
    if (min < 0.0f || min >= max || transfer_function > FFX_VK_PORTABLE_TRANSFER_SCRGB) {
        return kLuminance;
    }
    return 0;
}

} // namespace

VELMORA_EXPORT std::uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare) {
    std::uint64_t issues = ffxVkPortableValidateFrameGenerationCreateInfo(create);
    if (prepare == nullptr || prepare->size < kFrameGenerationPrepareSize) {
        return issues | kStructSize;
    }
    if (!FrameGenerationCreateUsable(create)) {
        return issues;
    }
    const FfxVkPortableFrameGenerationPrepareInfo& p = *prepare;
    if (p.command_buffer == VK_NULL_HANDLE) {
        issues |= kNullHandle;
    }
    if (Zero(p.render_size)) {
        issues |= kZeroExtent;
    }
    if (Exceeds(p.render_size, create->max_render_size)) {
        issues |= kRenderTooLarge;
    }
    const ImageRule input{false, &p.render_size, kSampled};
    issues |= CheckImage(p.depth, input);
    issues |= CheckImage(p.motion_vectors, input);
    // Camera values are missing from this list because CheckCamera tests them for finiteness
    // itself.
    if (!AllFinite({p.jitter[0], p.jitter[1], p.motion_vector_scale[0], p.motion_vector_scale[1],
                    p.frame_time_delta, p.min_luminance, p.max_luminance})) {
        issues |= kNonFinite;
    }
    if (p.frame_time_delta <= 0.0f) {
        issues |= kFrameTime;
    }
    issues |= CheckLuminance(p.min_luminance, p.max_luminance, p.transfer_function);
    issues |= CheckCamera(p.camera_near, p.camera_far, p.camera_fov_vertical,
                          p.view_space_to_meters, create->flags);
    return issues;
}

VELMORA_EXPORT std::uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch) {
    std::uint64_t issues = ffxVkPortableValidateFrameGenerationCreateInfo(create);
    if (dispatch == nullptr || dispatch->size < kFrameGenerationDispatchSize) {
        return issues | kStructSize;
    }
    if (!FrameGenerationCreateUsable(create)) {
        return issues;
    }
    const FfxVkPortableFrameGenerationDispatchInfo& d = *dispatch;
    if (d.command_buffer == VK_NULL_HANDLE) {
        issues |= kNullHandle;
    }
    if (Zero(d.display_size)) {
        issues |= kZeroExtent;
    }
    if (Exceeds(d.display_size, create->display_size)) {
        issues |= kOutputTooLarge;
    }
    // The image without the interface overlay is used when it has a handle, and present_color is
    // then not checked at all. With neither given, the null present_color is reported as a null
    // handle.
    const FfxVkPortableImage& source =
        d.hudless_color.image != VK_NULL_HANDLE ? d.hudless_color : d.present_color;
    issues |= CheckImage(source, {false, &d.display_size, kSource});
    issues |= CheckImage(d.output, {false, &d.display_size, kOutput});
    issues |= CheckImage(d.distortion_field, {true, &d.display_size, kSampled});

    const FfxVkPortableRect& r = d.interpolation_rect;
    // The sign tests come first, so a negative offset is caught before the conversion to unsigned
    // matters. The sums are taken in 64 bits: x = 1 with width 4294967295 gives 4294967296 and is
    // refused, where 32 bits would wrap to 0. Touching the edge is allowed: x = 960 with width 960
    // fits a display 1920 wide.
    if (r.x < 0 || r.y < 0 || r.width == 0 || r.height == 0 ||
        std::uint64_t(r.x) + r.width > d.display_size.width ||
        std::uint64_t(r.y) + r.height > d.display_size.height) {
        issues |= kRect;
    }
    if (!AllFinite({d.frame_time_delta, d.min_luminance, d.max_luminance})) {
        issues |= kNonFinite;
    }
    if (d.frame_time_delta <= 0.0f) {
        issues |= kFrameTime;
    }
    issues |= CheckLuminance(d.min_luminance, d.max_luminance, d.transfer_function);
    issues |= CheckCamera(d.camera_near, d.camera_far, d.camera_fov_vertical,
                          d.view_space_to_meters, create->flags);
    return issues;
}
