/*
 * Checks the parts of the portable layer that need no Vulkan device: the validators, the code and
 * state maps, the memory type choice and the refusals at context creation. Builder functions
 * return records that pass validation; a table case changes one detail or a few, and the test
 * compares the returned issue mask or result code exactly. The bits in the masks are the ones
 * IssueNames spells out, from 0x1 for a bad record size to 0x4000 for the luminance range. All
 * handles are invented numbers, so a check that let a call through to the device would make the
 * test crash or misbehave.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "gpu/fsr/ffx_vk_portable.h"
#include "gpu/fsr/ffx_vk_portable_internal.h"

namespace PortableValidateTest {

// Validators never look behind a handle, so made-up ones do.
template <typename T> T Fake(std::uintptr_t value) {
    // The values passed in this file are all non-zero, so none of them reads as a null handle.
    return reinterpret_cast<T>(value);
}

// NaN compares false with everything, so a plain range check can miss it. The cases expect 0x100
// alone for it: a NaN sharpness must not also raise 0x800, the sharpness range bit.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds an image record that is valid in all but what the caller picks: one mip level, one layer,
// a defined format. Cases that need another fault overwrite the field afterwards.
FfxVkPortableImage Image(std::uint32_t width, std::uint32_t height, VkImageUsageFlags usage) {
    return FfxVkPortableImage{
        .size = sizeof(FfxVkPortableImage),
        .image = Fake<VkImage>(0x1000),
        .format = VK_FORMAT_R16G16B16A16_SFLOAT,
        .extent = {width, height},
        .mip_levels = 1,
        .array_layers = 1,
        .usage = usage,
        .aspect = VK_IMAGE_ASPECT_COLOR_BIT,
        .state = FFX_VK_PORTABLE_STATE_GENERIC_READ,
    };
}

// An absent image has a null handle but still carries its record size. Leaving the size at 0 is an
// error of its own, as the case "exposure record of size 0" shows with 0x1.
FfxVkPortableImage AbsentImage() {
    FfxVkPortableImage image{};
    image.size = sizeof(image);
    return image;
}

constexpr VkImageUsageFlags kSampled = VK_IMAGE_USAGE_SAMPLED_BIT;
// Outputs need the storage bit; an output with the sampled bit alone raises 0x80.
constexpr VkImageUsageFlags kStorage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
// The image that frame generation interpolates from must also be a transfer source, or 0x80 is
// raised.
constexpr VkImageUsageFlags kSource = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

// The upscale maximum is 1.5 times the render maximum in both directions, so neither limit is
// broken.
FfxVkPortableUpscaleCreateInfo UpscaleCreate() {
    return {.size = sizeof(FfxVkPortableUpscaleCreateInfo),
            .flags = 0,
            .max_render_size = {1280, 720},
            .max_upscale_size = {1920, 1080}};
}

// The images have exactly the sizes the dispatch asks for, so taking one pixel off the colour
// width, 1279 for 1280, already raises 0x20. Exposure is a 1x1 image and is exempt from the render
// size.
FfxVkPortableUpscaleDispatchInfo UpscaleDispatch() {
    FfxVkPortableUpscaleDispatchInfo d{};
    d.size = sizeof(d);
    d.command_buffer = Fake<VkCommandBuffer>(0x2000);
    d.color = Image(1280, 720, kSampled);
    d.depth = Image(1280, 720, kSampled);
    d.motion_vectors = Image(1280, 720, kSampled);
    d.exposure = Image(1, 1, kSampled);
    d.reactive = Image(1280, 720, kSampled);
    // Leaving this image out is allowed, and the "valid" case relies on that.
    d.transparency_composition = AbsentImage();
    d.output = Image(1920, 1080, kStorage);
    d.render_size = {1280, 720};
    d.upscale_size = {1920, 1080};
    d.frame_time_delta = 16.6f;
    d.pre_exposure = 1.0f;
    d.camera_near = 0.1f;
    d.camera_far = 1000.0f;
    d.camera_fov_vertical = 1.0f;
    d.view_space_to_meters = 1.0f;
    d.sharpness = 0.5f;
    return d;
}

TEST(PortableFsr3Validation, UpscaleCases) {
    using Create = FfxVkPortableUpscaleCreateInfo;
    using Dispatch = FfxVkPortableUpscaleDispatchInfo;
    // Holds a mask for each validator, because the dispatch validator reads the creation record as
    // well and faults there show up in both results.
    struct Case {
        const char* name;
        std::function<void(Create&, Dispatch&)> change;
        std::uint64_t create_issues;
        std::uint64_t dispatch_issues;
    };
    // Masks combine when one change breaks several rules. A render maximum with height 0 gives 0x4
    // at creation, and the dispatch adds 0x8 because its height of 720 is now above the maximum. A
    // record that is too short gives 0x1 and nothing else, even when both records are short.
    const Case cases[] = {
        {"valid", [](Create&, Dispatch&) {}, 0, 0},
        {"upscale maximum under render maximum",
         [](Create& c, Dispatch&) {
             // The dispatch still asks for an upscale size of 1920x1080, which is also above the
             // new 1280x720 maximum. Both faults share the bit 0x10, so the mask shows it once.
             c.max_render_size = {1920, 1080};
             c.max_upscale_size = {1280, 720};
         },
         0x10, 0x10},
        {"zero maximum", [](Create& c, Dispatch&) { c.max_render_size.height = 0; }, 0x4,
         0x4 | 0x8},
        {"short create record", [](Create& c, Dispatch&) { c.size = 23; }, 0x1, 0x1},
        {"short dispatch record", [](Create&, Dispatch& d) { d.size = 431; }, 0, 0x1},
        {"short records", [](Create& c, Dispatch& d) { c.size = 0; d.size = 0; }, 0x1, 0x1},
        {"absent exposure", [](Create&, Dispatch& d) { d.exposure.image = VK_NULL_HANDLE; }, 0, 0},
        {"exposure record of size 0", [](Create&, Dispatch& d) { d.exposure = {}; }, 0, 0x1},
        {"output without storage", [](Create&, Dispatch& d) { d.output.usage = kSampled; }, 0,
         0x80},
        {"colour smaller than render size",
         [](Create&, Dispatch& d) { d.color.extent.width = 1279; }, 0, 0x20},
        {"reactive smaller than render size",
         [](Create&, Dispatch& d) { d.reactive.extent.height = 700; }, 0, 0x20},
        {"null motion vectors",
         [](Create&, Dispatch& d) { d.motion_vectors.image = VK_NULL_HANDLE; }, 0, 0x2},
        {"undefined depth format",
         [](Create&, Dispatch& d) { d.depth.format = VK_FORMAT_UNDEFINED; }, 0, 0x40},
        {"two layers", [](Create&, Dispatch& d) { d.depth.array_layers = 2; }, 0, 0x80},
        {"state 9", [](Create&, Dispatch& d) { d.color.state = 9; }, 0, 0x80},
        {"state 8", [](Create&, Dispatch& d) { d.color.state = 8; }, 0, 0},
        {"no command buffer", [](Create&, Dispatch& d) { d.command_buffer = VK_NULL_HANDLE; }, 0,
         0x2},
        {"render size above maximum",
         [](Create&, Dispatch& d) {
             // One pixel too wide breaks two rules: 1281 is above the maximum of 1280 (0x8), and
             // the input images, 1280 wide, no longer cover the render size (0x20).
             d.render_size = {1281, 720};
         },
         0, 0x8 | 0x20},
        {"upscale size above maximum",
         [](Create&, Dispatch& d) {
             // The height of 1081 is above the upscale maximum of 1080 (0x10) and above the output
             // image's height (0x20).
             d.upscale_size = {1920, 1081};
         },
         0, 0x10 | 0x20},
        {"sharpness 1.0", [](Create&, Dispatch& d) { d.sharpness = 1.0f; }, 0, 0},
        {"sharpness 1.0001", [](Create&, Dispatch& d) { d.sharpness = 1.0001f; }, 0, 0x800},
        {"sharpness NaN", [](Create&, Dispatch& d) { d.sharpness = kNaN; }, 0, 0x100},
        {"frame time 0", [](Create&, Dispatch& d) { d.frame_time_delta = 0.0f; }, 0, 0x200},
        {"frame time NaN", [](Create&, Dispatch& d) { d.frame_time_delta = kNaN; }, 0, 0x100},
        {"pre-exposure 0", [](Create&, Dispatch& d) { d.pre_exposure = 0.0f; }, 0, 0x400},
        {"infinite jitter", [](Create&, Dispatch& d) { d.jitter[1] = kInf; }, 0, 0x100},
        {"far before near", [](Create&, Dispatch& d) { d.camera_far = 0.01f; }, 0, 0x1000},
        {"far before near, infinite far plane",
         [](Create& c, Dispatch& d) {
             // With an infinite far plane the far distance is not compared with the near one, so
             // 0.01 against 0.1 passes here while the case before it raises 0x1000.
             c.flags = FFX_VK_PORTABLE_FLAG_DEPTH_INFINITE;
             d.camera_far = 0.01f;
         },
         0, 0},
        {"field of view pi", [](Create&, Dispatch& d) { d.camera_fov_vertical = 3.1415927f; }, 0,
         0x1000},
        {"near NaN", [](Create&, Dispatch& d) { d.camera_near = kNaN; }, 0, 0x100},
        {"meters 0", [](Create&, Dispatch& d) { d.view_space_to_meters = 0.0f; }, 0, 0x1000},
    };
    // Each case starts from newly built records, so a change cannot leak into the next case.
    for (const Case& c : cases) {
        Create create = UpscaleCreate();
        Dispatch dispatch = UpscaleDispatch();
        c.change(create, dispatch);
        // Compares whole masks: a validator that reports an extra issue fails the test just like
        // one that misses an issue.
        EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&create), c.create_issues) << c.name;
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &dispatch), c.dispatch_issues)
            << c.name;
    }
    // A null record counts as a bad record (0x1), not as a null handle (0x2), which stands for
    // handles inside a record.
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), 0x1u);
    const Create create = UpscaleCreate();
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, nullptr), 0x1u);
    const Dispatch dispatch = UpscaleDispatch();
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, &dispatch), 0x1u);
}

// The display is larger than the render maximum in both directions, and both formats are defined;
// the cases break these one at a time.
FfxVkPortableFrameGenerationCreateInfo FrameCreate() {
    return {.size = sizeof(FfxVkPortableFrameGenerationCreateInfo),
            .flags = 0,
            .max_render_size = {1280, 720},
            .display_size = {1920, 1080},
            .source_format = VK_FORMAT_R8G8B8A8_UNORM,
            .output_format = VK_FORMAT_R8G8B8A8_UNORM};
}

// A minimum luminance of 0 is valid, while a negative one, or one equal to the maximum, raises
// 0x4000. The transfer function stays 0 from the zeroed record.
FfxVkPortableFrameGenerationPrepareInfo FramePrepare() {
    FfxVkPortableFrameGenerationPrepareInfo p{};
    p.size = sizeof(p);
    p.command_buffer = Fake<VkCommandBuffer>(0x2000);
    p.depth = Image(1280, 720, kSampled);
    p.motion_vectors = Image(1280, 720, kSampled);
    p.render_size = {1280, 720};
    p.frame_time_delta = 16.6f;
    p.camera_near = 0.1f;
    p.camera_far = 1000.0f;
    p.camera_fov_vertical = 1.0f;
    p.view_space_to_meters = 1.0f;
    p.min_luminance = 0.0f;
    p.max_luminance = 1.0f;
    return p;
}

// With no HUD-less image, the present colour is the interpolation source and so has the transfer
// source usage. The rectangle covers the display exactly.
FfxVkPortableFrameGenerationDispatchInfo FrameDispatch() {
    FfxVkPortableFrameGenerationDispatchInfo d{};
    d.size = sizeof(d);
    d.command_buffer = Fake<VkCommandBuffer>(0x2000);
    d.present_color = Image(1920, 1080, kSource);
    d.hudless_color = AbsentImage();
    d.distortion_field = AbsentImage();
    d.output = Image(1920, 1080, kStorage);
    d.display_size = {1920, 1080};
    d.interpolation_rect = {0, 0, 1920, 1080};
    d.frame_time_delta = 16.6f;
    d.camera_near = 0.1f;
    d.camera_far = 1000.0f;
    d.camera_fov_vertical = 1.0f;
    d.view_space_to_meters = 1.0f;
    d.min_luminance = 0.0f;
    d.max_luminance = 1.0f;
    return d;
}

TEST(PortableFsr3Validation, FrameGenerationCreateAndPrepareCases) {
    using Create = FfxVkPortableFrameGenerationCreateInfo;
    using Prepare = FfxVkPortableFrameGenerationPrepareInfo;
    // As for the upscaler, the prepare validator also takes the creation record, so a fault in it
    // is expected in both masks.
    struct Case {
        const char* name;
        std::function<void(Create&, Prepare&)> change;
        std::uint64_t create_issues;
        std::uint64_t prepare_issues;
    };
    // A display width of 0 breaks two rules, the zero extent (0x4) and being below the render
    // width of 1280 (0x10). Transfer function 2 is the highest one accepted.
    const Case cases[] = {
        {"valid", [](Create&, Prepare&) {}, 0, 0},
        {"short create record", [](Create& c, Prepare&) { c.size = 31; }, 0x1, 0x1},
        {"short prepare record", [](Create&, Prepare& p) { p.size = 231; }, 0, 0x1},
        {"display under render maximum",
         [](Create& c, Prepare&) {
             // Only the height falls short, 700 against 720, while the width equals the render
             // maximum. Equal is accepted, and one direction is enough to raise 0x10.
             c.display_size = {1280, 700};
         },
         0x10, 0x10},
        {"zero display", [](Create& c, Prepare&) { c.display_size.width = 0; }, 0x4 | 0x10,
         0x4 | 0x10},
        {"undefined output format",
         [](Create& c, Prepare&) { c.output_format = VK_FORMAT_UNDEFINED; }, 0x40, 0x40},
        {"render size above maximum",
         [](Create&, Prepare& p) {
             // 721 is above the maximum height of 720 (0x8), and the depth and motion images are
             // 720 high (0x20).
             p.render_size = {1280, 721};
         },
         0, 0x8 | 0x20},
        {"depth not sampled", [](Create&, Prepare& p) { p.depth.usage = 0; }, 0, 0x80},
        {"transfer function 3", [](Create&, Prepare& p) { p.transfer_function = 3; }, 0, 0x4000},
        {"transfer function 2", [](Create&, Prepare& p) { p.transfer_function = 2; }, 0, 0},
        {"equal luminances", [](Create&, Prepare& p) { p.min_luminance = 1.0f; }, 0, 0x4000},
        {"negative luminance", [](Create&, Prepare& p) { p.min_luminance = -0.5f; }, 0, 0x4000},
        {"NaN luminance", [](Create&, Prepare& p) { p.max_luminance = kNaN; }, 0, 0x100},
        {"frame time 0", [](Create&, Prepare& p) { p.frame_time_delta = 0.0f; }, 0, 0x200},
        {"far before near", [](Create&, Prepare& p) { p.camera_far = 0.05f; }, 0, 0x1000},
        {"far before near, infinite far plane",
         [](Create& c, Prepare& p) {
             // The flag sits in the creation record but changes how the prepare record is judged:
             // the far plane may then lie before the near one.
             c.flags = FFX_VK_PORTABLE_FLAG_DEPTH_INFINITE;
             p.camera_far = 0.05f;
         },
         0, 0},
    };
    for (const Case& c : cases) {
        Create create = FrameCreate();
        Prepare prepare = FramePrepare();
        c.change(create, prepare);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create), c.create_issues)
            << c.name;
        // Takes the changed creation record too, since its limits and flags decide what the
        // prepare record may hold.
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(&create, &prepare),
                  c.prepare_issues)
            << c.name;
    }
}

// The creation record stays valid throughout, so each mask comes from the dispatch record alone.
TEST(PortableFsr3Validation, FrameGenerationDispatchCases) {
    using Dispatch = FfxVkPortableFrameGenerationDispatchInfo;
    struct Case {
        const char* name;
        std::function<void(Dispatch&)> change;
        std::uint64_t issues;
    };
    const Case cases[] = {
        {"valid", [](Dispatch&) {}, 0},
        {"rectangle of width 0", [](Dispatch& d) { d.interpolation_rect.width = 0; }, 0x2000},
        {"rectangle ending at the display edge",
         [](Dispatch& d) {
             // 920 + 1000 is 1920 and 80 + 1000 is 1080, so the rectangle ends exactly on the
             // display edges, which is allowed.
             d.interpolation_rect = {920, 80, 1000, 1000};
         },
         0},
        {"rectangle past the display edge",
         [](Dispatch& d) {
             // 921 + 1000 is 1921, one past the display width of 1920. The vertical range, 0 to
             // 1000, fits.
             d.interpolation_rect = {921, 0, 1000, 1000};
         },
         0x2000},
        {"rectangle at a negative x", [](Dispatch& d) { d.interpolation_rect.x = -1; }, 0x2000},
        {"transfer function 3", [](Dispatch& d) { d.transfer_function = 3; }, 0x4000},
        {"equal luminances", [](Dispatch& d) { d.max_luminance = 0.0f; }, 0x4000},
        {"source without transfer source", [](Dispatch& d) { d.present_color.usage = kSampled; },
         0x80},
        // With a HUD-less image, only that one is the interpolation source here.
        {"hud-less source",
         [](Dispatch& d) {
             d.hudless_color = Image(1920, 1080, kSource);
             // An emptied record has size 0 and a null handle, which would be refused if it were
             // examined. The expected mask of 0 shows that the present colour is ignored once a
             // HUD-less image is given.
             d.present_color = {};
         },
         0},
        {"hud-less source too small",
         [](Dispatch& d) { d.hudless_color = Image(1920, 1000, kSource); }, 0x20},
        {"output without storage", [](Dispatch& d) { d.output.usage = kSource; }, 0x80},
        {"distortion field too small",
         [](Dispatch& d) { d.distortion_field = Image(64, 64, kSampled); }, 0x20},
        {"display above the created one",
         [](Dispatch& d) {
             // 1921 is above the display width given at creation (0x10) and wider than the images
             // (0x20). The rectangle still ends at 1920, inside the display, so 0x2000 is not
             // raised.
             d.display_size = {1921, 1080};
         },
         0x10 | 0x20},
        {"no command buffer", [](Dispatch& d) { d.command_buffer = VK_NULL_HANDLE; }, 0x2},
        {"short record", [](Dispatch& d) { d.size = 279; }, 0x1},
        {"camera field of view pi", [](Dispatch& d) { d.camera_fov_vertical = 3.1415927f; },
         0x1000},
    };
    // One record serves all cases, as none of them changes it.
    const FfxVkPortableFrameGenerationCreateInfo create = FrameCreate();
    for (const Case& c : cases) {
        Dispatch dispatch = FrameDispatch();
        c.change(dispatch);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(&create, &dispatch), c.issues)
            << c.name;
    }
}

// Names exist for single bits only. A combination such as 0x3, the next unused bit 0x8000 and the
// top bit all give "unknown", so a caller has to split a mask into its bits before asking for
// names.
TEST(PortableFsr3Validation, IssueNames) {
    const std::pair<std::uint64_t, const char*> names[] = {
        {0x0, "none"},
        {0x1, "struct size"},
        {0x2, "null handle"},
        {0x4, "zero extent"},
        {0x8, "render size exceeds maximum"},
        {0x10, "output size exceeds maximum"},
        {0x20, "resource too small"},
        {0x40, "resource format undefined"},
        {0x80, "resource usage"},
        {0x100, "non-finite value"},
        {0x200, "frame time"},
        {0x400, "pre-exposure"},
        {0x800, "sharpness"},
        {0x1000, "camera"},
        {0x2000, "interpolation rectangle"},
        {0x4000, "luminance range"},
        {0x3, "unknown"},
        {0x8000, "unknown"},
        {1ull << 63, "unknown"},
    };
    for (const auto& [issue, name] : names) {
        // Compares the text rather than the pointers, so the names may be stored anywhere.
        EXPECT_STREQ(ffxVkPortableValidationIssueName(issue), name) << issue;
    }
}

TEST(PortableFsr3Maps, ImageStatesKitCodesAndVulkanErrors) {
    // Lists the image states 0 to 8 with the kit's value for each. State 8 is the last one the
    // validator accepts; 9 raises 0x80 in the upscale cases.
    const std::pair<std::uint32_t, std::uint32_t> states[] = {
        {0, FfxKit::kStateCommon},
        {1, 0x14},
        {2, 0x4},
        {3, 0x2},
        {4, 0x10},
        {5, 0x20},
        {6, 0x100},
        {7, 0x200},
        {8, 0x80},
    };
    for (const auto& [state, kit] : states) {
        EXPECT_EQ(FfxPortable::KitState(state), kit) << state;
    }

    // Several kit codes fold into one result, such as the four that give -4, so the original code
    // cannot be recovered from it. -7 takes the remaining codes, including 1, which lacks the high
    // bit that the other failures here have.
    const std::pair<std::uint32_t, FfxVkPortableResult> codes[] = {
        {0, 0},
        {0x80000000u, -1},
        {0x80000002u, -4},
        {0x80000007u, -5},
        {0x80000009u, -4},
        {0x8000000Au, -4},
        {0x8000000Bu, -4},
        {0x8000000Cu, -1},
        {0x8000000Eu, -5},
        {0x80000001u, -7},
        {0x80000008u, -7},
        {1, -7},
    };
    for (const auto& [code, result] : codes) {
        EXPECT_EQ(FfxPortable::MapKitCode(static_cast<FfxKit::ErrorCode>(code)), result) << code;
    }

    // Running out of host or device memory gives -5, a missing feature or format gives -6, and a
    // lost device or a failed initialisation gives -3.
    const std::pair<VkResult, FfxVkPortableResult> vulkan[] = {
        {VK_SUCCESS, 0},
        {VK_ERROR_OUT_OF_HOST_MEMORY, -5},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, -5},
        {VK_ERROR_FEATURE_NOT_PRESENT, -6},
        {VK_ERROR_FORMAT_NOT_SUPPORTED, -6},
        {VK_ERROR_DEVICE_LOST, -3},
        {VK_ERROR_INITIALIZATION_FAILED, -3},
    };
    for (const auto& [result, mapped] : vulkan) {
        EXPECT_EQ(FfxPortable::MapVulkanResult(result), mapped) << result;
    }
}

TEST(PortableFsr3Maps, OwnedImageMemoryType) {
    constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Vulkan's device-coherent bit. Memory of such a type may be allocated only if the device was
    // created with the deviceCoherentMemory feature, so the choice must avoid it otherwise.
    constexpr VkMemoryPropertyFlags kCoherentAmd = 0x40;
    VkPhysicalDeviceMemoryProperties memory{};
    // The position in this list is the memory type index. Types 1 and 2 are coherent; types 1, 3
    // and 4 are device-local.
    const VkMemoryPropertyFlags types[] = {kHost, kLocal | kCoherentAmd, kHost | kCoherentAmd,
                                           kLocal, kLocal | kHost};
    memory.memoryTypeCount = 5;
    for (std::uint32_t i = 0; i < 5; ++i) {
        memory.memoryTypes[i].propertyFlags = types[i];
    }
    // In type_bits, bit i allows memory type i, as in VkMemoryRequirements. An expected type of
    // UINT32_MAX means that none fits.
    struct Case {
        std::uint32_t type_bits;
        bool coherent_allowed;
        std::uint32_t type;
    };
    // For 0x17 the allowed types are 0, 1, 2 and 4. Type 1 is device-local but coherent, which is
    // not enabled, so the search ends at type 4 and does not settle for the host type 0.
    const Case cases[] = {
        {0x1F, false, 3},          // device-local, skipping the coherent one
        {0x1F, true, 1},           // the coherent one once the device enabled it
        {0x17, false, 4},          // the first allowed device-local type
        {0x05, false, 0},          // no device-local type: the first allowed one
        {0x06, false, UINT32_MAX}, // only coherent types, not enabled
        {0x04, true, 2},           // a coherent host type when enabled
        {0x00, true, UINT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FfxPortable::OwnedImageMemoryType(memory, c.type_bits, c.coherent_allowed),
                  c.type)
            << c.type_bits << " " << c.coherent_allowed;
    }
}

// Every check that comes before the device is touched, on made-up handles.
TEST(PortableFsr3Contexts, CreationRefusesBadArguments) {
    // Complete enough to pass the argument checks, but with handles that lead nowhere. Each case
    // must therefore be refused before the device or its proc-addr function is used.
    FfxVkPortableDeviceInfo device{};
    device.size = sizeof(device);
    device.physical_device = Fake<VkPhysicalDevice>(0x10);
    device.device = Fake<VkDevice>(0x20);
    device.get_device_proc_addr = Fake<PFN_vkGetDeviceProcAddr>(0x30);
    device.required_features_enabled = 1;

    using Change = std::function<void(FfxVkPortableDeviceInfo&, FfxVkPortableUpscaleCreateInfo&,
                                      FfxVkPortableFrameGenerationCreateInfo&)>;
    // One change function may touch the device record and both creation records, so each rule is
    // tried on the upscaler and on frame generation with the same expected result.
    struct Case {
        const char* name;
        Change change;
        FfxVkPortableResult result;
    };
    // The refusals fall into three results: -2 for a record that is too short, -1 for a null
    // handle or function, and -4 for contents that are not acceptable.
    const Case cases[] = {
        {"short device info", [](auto& d, auto&, auto&) { d.size = 103; }, -2},
        {"short create records",
         [](auto&, auto& u, auto& f) {
             u.size = 23;
             f.size = 31;
         },
         -2},
        {"null physical device", [](auto& d, auto&, auto&) { d.physical_device = nullptr; }, -1},
        {"null device", [](auto& d, auto&, auto&) { d.device = nullptr; }, -1},
        {"null proc-addr", [](auto& d, auto&, auto&) { d.get_device_proc_addr = nullptr; }, -1},
        {"flags above 0xff",
         [](auto&, auto& u, auto& f) {
             // 0x100 is the lowest bit above the allowed 0xff.
             u.flags = 0x100;
             f.flags = 0x100;
         },
         -4},
        {"create issues",
         [](auto&, auto& u, auto& f) {
             // 640x360 is below the render maximum of 1280x720, which the validator reports as
             // 0x10; the undefined source format in the other record is 0x40. Creation turns
             // either issue into -4.
             u.max_upscale_size = {640, 360};
             f.source_format = VK_FORMAT_UNDEFINED;
         },
         -4},
    };
    for (const Case& c : cases) {
        FfxVkPortableDeviceInfo d = device;
        FfxVkPortableUpscaleCreateInfo u = UpscaleCreate();
        FfxVkPortableFrameGenerationCreateInfo f = FrameCreate();
        c.change(d, u, f);
        // Starts from a non-null value, so the null check below proves that a failed creation
        // clears the caller's pointer instead of leaving it alone.
        auto* upscale = Fake<FfxVkPortableUpscaleContext*>(0x99);
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&d, &u, &upscale), c.result) << c.name;
        EXPECT_EQ(upscale, nullptr) << c.name;
        auto* frame = Fake<FfxVkPortableFrameGenerationContext*>(0x99);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&d, &f, &frame), c.result) << c.name;
        EXPECT_EQ(frame, nullptr) << c.name;
    }

    const FfxVkPortableUpscaleCreateInfo u = UpscaleCreate();
    const FfxVkPortableFrameGenerationCreateInfo f = FrameCreate();
    // Without a place to store the context, creation reports a null pointer even though the other
    // arguments are fine.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &u, nullptr), -1);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &f, nullptr), -1);
    auto* upscale = Fake<FfxVkPortableUpscaleContext*>(0x99);
    // A null creation record gives the null result -1 here, whereas the validator on its own
    // reports it as a bad size. The out pointer is still cleared.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, nullptr, &upscale), -1);
    EXPECT_EQ(upscale, nullptr);

    // Null contexts: nothing to do for destruction, a null pointer for everything else.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), 0);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(nullptr), 0);
    // The records passed from here on are well formed, which leaves the null context as the reason
    // for each -1.
    FfxVkPortableMemoryUsage usage{};
    usage.size = sizeof(usage);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(nullptr, &usage), -1);
    const FfxVkPortableUpscaleDispatchInfo dispatch = UpscaleDispatch();
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(nullptr, &dispatch), -1);
    const FfxVkPortableFrameGenerationPrepareInfo prepare = FramePrepare();
    const FfxVkPortableImage source = Image(1920, 1080, kSource);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(nullptr, &prepare, &source), -1);
}

// A null device or null record gives -1, and a record one byte short of 96 gives -2.
TEST(PortableFsr3Capabilities, RefusesNullAndShortRecords) {
    FfxVkPortableDeviceCapabilities caps{};
    caps.size = 96;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &caps), -1);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(Fake<VkPhysicalDevice>(0x10), nullptr), -1);
    caps.size = 95;
    // A marker in the record: a refused query must leave the caller's fields untouched, so the
    // value has to be the same afterwards.
    caps.api_version = 0x1234;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(Fake<VkPhysicalDevice>(0x10), &caps), -2);
    EXPECT_EQ(caps.api_version, 0x1234u);
}

} // namespace PortableValidateTest
