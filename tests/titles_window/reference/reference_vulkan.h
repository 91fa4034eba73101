// Helpers the reference programs share: plain Vulkan through the loader, nothing of ours.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace Reference {

// Thrown by the helpers and caught by the program. `what` is a bare pointer that is not copied, so
// it has to outlive the throw, as string literals do.
struct Failure {
    const char* what;
    VkResult result;
};

// Anything but VK_SUCCESS throws, including positive codes such as VK_INCOMPLETE.
inline void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw Failure{what, result};
    }
}

// Context: anything with the physical device and device as `physical` and `device`.
template <typename Context>
VkDeviceMemory Allocate(const Context& c, const VkMemoryRequirements& needs,
                        VkMemoryPropertyFlags flags) {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(c.physical, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // Bit i of `memoryTypeBits` permits type i: 0b1010 leaves types 1 and 3. Of those, the
        // first with all the wanted flags is used, and flags of 0 accept any of them.
        if ((needs.memoryTypeBits & (1u << i)) &&
            (memory.memoryTypes[i].propertyFlags & flags) == flags) {
            VkMemoryAllocateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            info.allocationSize = needs.size;
            info.memoryTypeIndex = i;
            VkDeviceMemory result = VK_NULL_HANDLE;
            Check(vkAllocateMemory(c.device, &info, nullptr, &result), "vkAllocateMemory");
            return result;
        }
    }
    throw Failure{"no suitable memory type", VK_ERROR_OUT_OF_DEVICE_MEMORY};
}

template <typename Context>
VkShaderModule CreateModule(const Context& c, const uint32_t* code, size_t bytes) {
    // `bytes` is the size in bytes, not in 32-bit words, and has to be a multiple of 4. The caller
    // destroys the module.
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = bytes;
    info.pCode = code;
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(c.device, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
}

// Writes a B8G8R8A8 frame as a binary PPM (R, G, B).
inline bool WritePpm(const char* path, const uint8_t* frame, uint32_t width, uint32_t height) {
    // size_t keeps the product from wrapping at 32 bits.
    std::vector<uint8_t> rgb(size_t{width} * height * 3);
    for (size_t i = 0; i < size_t{width} * height; ++i) {
        // Swaps blue and red and drops alpha: the bytes 10, 20, 30, 255 become 30, 20, 10.
        rgb[i * 3 + 0] = frame[i * 4 + 2];
        rgb[i * 3 + 1] = frame[i * 4 + 1];
        rgb[i * 3 + 2] = frame[i * 4 + 0];
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fprintf(file, "P6\n%u %u\n255\n", width, height) > 0 &&
                         std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
    // fclose comes first so that the file is closed even after a failed write; its result also
    // reports buffered data that could not be flushed.
    return std::fclose(file) == 0 && written;
}

} // namespace Reference
