/*
 * Brings up Vulkan for the renderer: picks a driver manifest, binds the loader, creates the
 * instance, and offers a debug messenger and a window surface on top of it. CreateInstance runs
 * its steps in a fixed order, because the loader can be queried only once the dispatcher is bound,
 * and the layer and extension lists come from such queries. Layers and extensions chosen here are
 * matched against what the loader reports, and absent ones are dropped with a log line. The shared
 * default dispatcher links the functions: CreateDebugCallback and CreateSurface call through it,
 * so CreateInstance has to run before them.
 */
#include "video_core/renderer_vulkan/device/vk_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xlib.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/switches.h"

namespace Vulkan {

namespace {

constexpr const char* ManifestName = "kosmickrisp_mesa_icd.json";
constexpr const char* ValidationLayerName = "VK_LAYER_KHRONOS_validation";
constexpr const char* LayerSettingsExtension = "VK_EXT_layer_settings";

// Tests read permission as well as existence, so a manifest that is present but unreadable counts
// as missing.
bool Readable(const char* path) {
    return access(path, R_OK) == 0;
}

// Receives the messages of the messenger made by CreateDebugCallback. Warnings are logged as info
// and errors as err, while verbose and info messages share the debug level.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT /*type*/,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* /*user_data*/) {
    Common::Log::Level level = Common::Log::Level::debug;
    switch (severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT:
        level = Common::Log::Level::info;
        break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
        level = Common::Log::Level::err;
        break;
    default:
        break;
    }
    // Vulkan allows a message without an ID name, so a null is replaced before it reaches the
    // formatter as a C string.
    const char* id = callback_data && callback_data->pMessageIdName
                         ? callback_data->pMessageIdName
                         : "<null>";
    const char* text =
        callback_data && callback_data->pMessage ? callback_data->pMessage : "<null>";
    VELMORA_LOG("Render.Vulkan", level, "{}: {}", id, text);
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask for it to
    // be aborted.
    return VK_FALSE;
}

// Runs Vulkan's two-call pattern: query is called with a null array to learn the count, then again
// with storage of that size.
template <typename T, typename Query>
vk::Result EnumerateAll(std::vector<T>& out, Query&& query) {
    VkResult result;
    // The list can grow between the two calls. If 12 entries are announced and 13 exist by the
    // second call, it returns VK_INCOMPLETE and the loop starts over with a fresh count.
    do {
        u32 count = 0;
        result = query(&count, static_cast<T*>(nullptr));
        if (result != VK_SUCCESS) {
            out.clear();
            return vk::Result(result);
        }
        out.resize(count);
        result = query(&count, out.data());
        // The second call writes back how many entries it filled. If 12 were announced and 11
        // written, the vector shrinks to 11 instead of keeping a zeroed tail entry.
        out.resize(count);
    } while (result == VK_INCOMPLETE);
    return vk::Result(result);
}

// Has to run before any other use of the dispatcher, whose function pointers are unset until then.
void BindLoader() {
    // The loader this library is linked against; referencing it also keeps the link.
    PFN_vkGetInstanceProcAddr get_proc = &::vkGetInstanceProcAddr;
    // A process-wide symbol lookup takes precedence; the address linked above stays in use when
    // the lookup finds nothing.
    if (void* found = dlsym(RTLD_DEFAULT, "vkGetInstanceProcAddr")) {
        get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(found);
    }
    ASSERT_MSG(get_proc != nullptr,
               "Failed to resolve vkGetInstanceProcAddr from linked Vulkan loader");
    // With only this entry point, the dispatcher can load just the functions that work without an
    // instance. CreateInstance fills in the rest later.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_proc);
}

u32 LoaderVersion() {
    // Vulkan 1.0 loaders do not have this function, so a null pointer is itself the answer:
    // version 1.0, which CreateInstance then rejects.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion == nullptr) {
        return VK_API_VERSION_1_0;
    }
    u32 version = 0;
    const vk::Result result =
        vk::Result(VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion(&version));
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}", result);
    return version;
}

} // namespace

bool GetLayerExtensions(const char* layer_name) {
    std::vector<VkExtensionProperties> extensions;
    // Naming a layer asks for the extensions that this layer provides; GetInstanceExtensions
    // passes null to ask the loader and drivers instead.
    const vk::Result result = EnumerateAll<VkExtensionProperties>(
        extensions, [layer_name](u32* count, VkExtensionProperties* props) {
            return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceExtensionProperties(
                layer_name, count, props);
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties of {}: {}", layer_name,
                  result);
    }
    for (const auto& extension : extensions) {
        // 256 is the size of Vulkan's fixed extensionName array, so the comparison cannot run past
        // it.
        if (std::strncmp(extension.extensionName, LayerSettingsExtension, 256) == 0) {
            return true;
        }
    }
    LOG_ERROR(Render_Vulkan, "Settings for layer {} not available.", layer_name);
    return false;
}

bool IsHdrAllowed() {
    // The first caller fixes the answer for the whole process, with false as the default. C++
    // makes other threads wait while the initialiser runs.
    static const bool allowed =
        EmulatorSettingsImpl::Flag("VELMORA_HDR", false);
    return allowed;
}

// Looks in the vulkan folder next to the executable first, then in the executable's own folder.
// Once it has set the variable, a second call returns an empty string, because the environment
// then names a driver.
std::string FindDriverManifest() {
    // Either variable means the user has chosen a driver, and that choice wins. The loader still
    // honours VK_ICD_FILENAMES as the older name.
    if (std::getenv("VK_DRIVER_FILES") != nullptr || std::getenv("VK_ICD_FILENAMES") != nullptr) {
        return {};
    }
    char exe[1024];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe));
    // readlink neither terminates the text nor reports a cut. A result that fills all 1024 bytes
    // may be truncated and leaves no room for the terminator, so 1023 is the longest length
    // accepted.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof(exe))) {
        return {};
    }
    exe[length] = '\0';
    // Cutting at the last slash leaves the folder: /opt/app/emu becomes /opt/app, and the first
    // candidate is then /opt/app/vulkan/kosmickrisp_mesa_icd.json.
    char* slash = std::strrchr(exe, '/');
    if (slash == nullptr) {
        return {};
    }
    *slash = '\0';
    // A path cut short would name another file: such a candidate is skipped.
    char path[1024];
    int written = std::snprintf(path, sizeof(path), "%s/vulkan/%s", exe, ManifestName);
    if (written < 0 || written >= static_cast<int>(sizeof(path)) || !Readable(path)) {
        written = std::snprintf(path, sizeof(path), "%s/%s", exe, ManifestName);
        if (written < 0 || written >= static_cast<int>(sizeof(path)) || !Readable(path)) {
            return {};
        }
    }
    // setenv copies the text, so the local buffer may go out of scope. The 0 means that an
    // existing value is not overwritten.
    setenv("VK_DRIVER_FILES", path, 0);
    return path;
}

// The returned pointers refer to string constants, not to the local list of available layers, so
// they stay valid after the return.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    std::vector<VkLayerProperties> available;
    const vk::Result result = EnumerateAll<VkLayerProperties>(
        available, [](u32* count, VkLayerProperties* props) {
            return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceLayerProperties(count, props);
        });
    // With no layer list to check against, no layers are requested and instance creation goes on
    // without them.
    if (result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties: {}", result);
        return {};
    }
    std::vector<const char*> layers;
    layers.reserve(2);
    if (enable_validation) {
        layers.push_back(ValidationLayerName);
    }
    if (enable_crash_diagnostic) {
        layers.push_back(CRASH_DIAGNOSTIC_LAYER_NAME);
    }
    // Vulkan refuses to create an instance that names an unknown layer. Dropping the missing ones
    // turns that failure into a log line.
    std::erase_if(layers, [&](const char* name) {
        for (const auto& layer : available) {
            if (std::strcmp(layer.layerName, name) == 0) {
                return false;
            }
        }
        LOG_ERROR(Render_Vulkan, "Requested layer {} is not available", name);
        return true;
    });
    return layers;
}

// Collects the wanted extensions first and filters them last, so the result can be shorter than
// what was asked for.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils) {
    std::vector<VkExtensionProperties> available;
    const vk::Result result = EnumerateAll<VkExtensionProperties>(
        available, [](u32* count, VkExtensionProperties* props) {
            return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceExtensionProperties(
                nullptr, count, props);
        });
    if (result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties: {}", result);
        return {};
    }
    std::vector<const char*> extensions;
    extensions.reserve(7);
    using Type = Frontend::WindowSystemType;
    // A headless run presents nothing and needs no surface extension at all.
    if (window_type != Type::Headless) {
        switch (window_type) {
        case Type::Metal:
            extensions.push_back("VK_EXT_metal_surface");
            break;
        case Type::X11:
            extensions.push_back(VK_KHR_XLIB_SURFACE_EXTENSION_NAME);
            break;
        case Type::Wayland:
            extensions.push_back(VK_KHR_WAYLAND_SURFACE_EXTENSION_NAME);
            break;
        default:
            LOG_ERROR(Render_Vulkan, "Presentation not supported on this platform");
            break;
        }
        // The window-system surface extensions depend on this one, so it accompanies whichever was
        // chosen above.
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    }
    // The loader lists portability drivers only when this extension is enabled together with the
    // matching flag that CreateInstance sets.
    extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
    if (IsHdrAllowed()) {
        // Lets surfaces report colour spaces beyond standard sRGB, which HDR output needs.
        extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (enable_debug_utils) {
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    std::erase_if(extensions, [&](const char* name) {
        for (const auto& extension : available) {
            if (std::strcmp(extension.extensionName, name) == 0) {
                return false;
            }
        }
        LOG_INFO(Render_Vulkan, "Candidate instance extension {} is not available", name);
        return true;
    });
    return extensions;
}

// The returned handle owns the instance. Surfaces and messengers created from it must be destroyed
// before it goes away.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic,
                                  const std::vector<const char*>& extra_extensions) {
    LOG_INFO(Render_Vulkan, "Creating vulkan instance");
    // Comes first because the loader reads VK_DRIVER_FILES when it searches for drivers; setting
    // it after the queries below could be too late.
    FindDriverManifest();
    BindLoader();

    const u32 version = LoaderVersion();
    // The version packs major from bit 22 and minor in the ten bits from bit 12. For 1.2.0 the
    // value is 4202496: shifted by 22 it gives 1, and shifted by 12 it gives 1026, which masked
    // with 0x3FF leaves 2.
    ASSERT_MSG(version >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               version >> 22, (version >> 12) & 0x3FF);

    const std::vector<const char*> layers =
        GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    std::vector<const char*> extensions = GetInstanceExtensions(window_type, true);
    // Extras are added only when the list does not hold the same name yet. They skip the
    // availability filter, so an unsupported one makes instance creation fail at the assertion
    // below.
    for (const char* name : extra_extensions) {
        if (std::find_if(extensions.begin(), extensions.end(), [name](const char* known) {
                return std::strcmp(known, name) == 0;
            }) == extensions.end()) {
            extensions.push_back(name);
        }
    }

    // The layer-settings record needs VK_EXT_layer_settings, which these headers predate:
    // layers are configured through their own settings files until then.
    bool layer_settings = false;
    for (const char* layer : layers) {
        layer_settings |= GetLayerExtensions(layer);
    }
    (void)layer_settings;

    LOG_INFO(Render_Vulkan, "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO(Render_Vulkan, "Enabled instance layers: {}", fmt::join(layers, ", "));

    // The instance asks for the version the loader reported, which the check above has put at 1.3
    // or higher.
    const vk::ApplicationInfo app_info{
        .pApplicationName = "Tarnix",
        .applicationVersion = VK_MAKE_VERSION(1, 0, 0),
        .pEngineName = "Tarnix Vulkan",
        .engineVersion = VK_MAKE_VERSION(1, 0, 0),
        .apiVersion = version,
    };
    const vk::InstanceCreateInfo create_info{
        .flags = vk::InstanceCreateFlagBits::eEnumeratePortabilityKHR,
        .pApplicationInfo = &app_info,
        .enabledLayerCount = static_cast<u32>(layers.size()),
        .ppEnabledLayerNames = layers.data(),
        .enabledExtensionCount = static_cast<u32>(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };
    auto [result, instance] = vk::createInstanceUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}", result);
    // Instance-level functions resolve only through a live instance. The one that destroys the
    // returned handle is among them.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied, so the move must be spelled out.
    return std::move(instance);
}

// Needs an instance with VK_EXT_debug_utils enabled, which CreateInstance requests and keeps if it
// is available. The messenger has to be destroyed before that instance.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    const vk::DebugUtilsMessengerCreateInfoEXT create_info{
        .messageSeverity = Severity::eVerbose | Severity::eInfo | Severity::eWarning |
                           Severity::eError,
        .messageType = Type::eGeneral | Type::eValidation | Type::ePerformance,
        .pfnUserCallback = DebugUtilsCallback,
    };
    auto [result, messenger] = instance.createDebugUtilsMessengerEXTUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create debug callback: {}", result);
    return std::move(messenger);
}

// Handles X11 and Wayland windows; other types, Metal and Headless included, end in the default
// branch. The instance must have been created with the surface extension of the same window type.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // Starts as an error so that a missing entry point, which skips the create call, ends in the
    // failure branch below.
    VkResult result = VK_ERROR_INITIALIZATION_FAILED;
    switch (window_info.type) {
    case Frontend::WindowSystemType::X11: {
        // An X11 window is an integer ID carried in the pointer-sized render_surface field, hence
        // the reinterpret_cast; the display is a real pointer.
        const VkXlibSurfaceCreateInfoKHR info{
            .sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR,
            .pNext = nullptr,
            .flags = 0,
            .dpy = static_cast<Display*>(window_info.display_connection),
            .window = reinterpret_cast<Window>(window_info.render_surface),
        };
        // Resolved here: the shared dispatcher is built without window-system entry points.
        const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance,
                                                                "vkCreateXlibSurfaceKHR"));
        if (create != nullptr) {
            result = create(instance, &info, nullptr, &surface);
        }
        break;
    }
    case Frontend::WindowSystemType::Wayland: {
        const VkWaylandSurfaceCreateInfoKHR info{
            .sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR,
            .pNext = nullptr,
            .flags = 0,
            .display = static_cast<wl_display*>(window_info.display_connection),
            .surface = static_cast<wl_surface*>(window_info.render_surface),
        };
        const auto create = reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance,
                                                                "vkCreateWaylandSurfaceKHR"));
        // The lookup yields null when the instance does not offer the function, for example when
        // the Wayland extension was filtered out as unavailable.
        if (create != nullptr) {
            result = create(instance, &info, nullptr, &surface);
        }
        break;
    }
    default:
        LOG_CRITICAL(Render_Vulkan, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    if (result != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan, "Failed to initialize {} surface",
                     window_info.type == Frontend::WindowSystemType::X11 ? "X11" : "Wayland");
        UNREACHABLE();
    }
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL(Render_Vulkan, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR(surface);
}

} // namespace Vulkan
