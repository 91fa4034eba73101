/*
 * Checks that a Vulkan driver can really run work, by having the GPU fill a small buffer and
 * comparing the result on the CPU. The steps run in one straight line: choose a driver manifest,
 * create instance and device, bind a buffer to host-visible memory, record and submit the fill,
 * wait, then map and compare. A failing Vulkan call that goes through the check macro ends the
 * process with status 1, while a missing device or graphics queue returns 1 to the caller. Handles
 * live in local variables, so nothing is kept between calls.
 */
#include "runtime/core/vulkan_smoke/vulkan_smoke.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <vulkan/vulkan.h>

namespace {

// Must stay a multiple of 4, because the fill and the comparison both work in 32-bit words. The
// map call and the verdict text spell out 4096 themselves, so a new size has to be changed there
// too.
constexpr VkDeviceSize smoke_size = 4096;
// A non-zero pattern with four different bytes, so memory that is still zero or filled with one
// repeated byte cannot pass as a successful fill.
constexpr uint32_t smoke_word = 0xB100DB0Eu;

// Evaluates the call once and prints its source text with the numeric result. It exits instead of
// returning, so no cleanup runs after a failure; the do/while form makes it one statement that
// takes a semicolon.
#define SMOKE_CHECK(call)                                                                      \
    do {                                                                                       \
        const VkResult smoke_result = (call);                                                  \
        if (smoke_result != VK_SUCCESS) {                                                      \
            std::fprintf(stderr, "Vulkan: %s returned %d\n", #call,                           \
                         static_cast<int>(smoke_result));                                      \
            std::exit(1);                                                                      \
        }                                                                                      \
    } while (0)

// A driver manifest shipped beside the program names VK_DRIVER_FILES unless the environment
// already names one.
void smoke_find_manifest() {
    // Being set is enough: an empty value of either variable also counts as the user's choice and
    // stops the search.
    if (std::getenv("VK_DRIVER_FILES") != nullptr || std::getenv("VK_ICD_FILENAMES") != nullptr) {
        return;
    }
    char exe[1024];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe));
    // readlink adds no terminator and cuts long paths silently. A result that fills the whole
    // buffer may be cut, so it is refused, which also leaves room for the terminator at
    // exe[length].
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof(exe))) {
        return;
    }
    exe[length] = '\0';
    // Cutting at the last slash leaves the program's directory: /opt/app/probe becomes /opt/app.
    char* slash = std::strrchr(exe, '/');
    if (slash == nullptr) {
        return;
    }
    *slash = '\0';
    const char* const forms[] = {"%s/vulkan/kosmickrisp_mesa_icd.json",
                                 "%s/kosmickrisp_mesa_icd.json"};
    for (const char* form : forms) {
        char path[1024];
        const int written = std::snprintf(path, sizeof(path), form, exe);
        // snprintf returns the length it wanted to write, so a value of sizeof(path) or more means
        // the path was cut and must not be tried.
        if (written > 0 && written < static_cast<int>(sizeof(path)) && access(path, R_OK) == 0) {
            setenv("VK_DRIVER_FILES", path, 0);
            return;
        }
    }
}

} // namespace

int vulkan_smoke() {
    // Has to run before the first Vulkan call, because the loader reads the driver variables when
    // it looks for drivers.
    smoke_find_manifest();

    const char* extensions[] = {VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "VelmoraPort native probe";
    app.apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // The loader leaves portability drivers, which do not fully conform to Vulkan, out of its list
    // unless this flag is set, and the flag is valid only with the extension enabled below.
    ici.flags = VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = extensions;
    VkInstance instance = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateInstance(&ici, NULL, &instance));

    uint32_t count = 0;
    // First half of the usual two-call pattern: a null array asks only for the count, which then
    // sizes the allocation.
    SMOKE_CHECK(vkEnumeratePhysicalDevices(instance, &count, NULL));
    if (count == 0) {
        std::fprintf(stderr, "Vulkan: no physical devices\n");
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    auto* devices = static_cast<VkPhysicalDevice*>(std::calloc(count, sizeof(VkPhysicalDevice)));
    if (devices == nullptr) {
        std::exit(1);
    }
    {
        // Only the first device is used, so a list that grew meanwhile is fine.
        const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, devices);
        if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) {
            std::fprintf(stderr, "Vulkan: %s returned %d\n",
                         "vkEnumeratePhysicalDevices(instance, &count, devices)",
                         static_cast<int>(listed));
            std::exit(1);
        }
    }
    const VkPhysicalDevice physical = devices[0];
    // Physical device handles belong to the instance, so the array that listed them can go while
    // the chosen handle stays valid.
    std::free(devices);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    // At least one element is requested because calloc may return null for zero elements, which
    // would look like running out of memory.
    auto* families = static_cast<VkQueueFamilyProperties*>(
        std::calloc(family_count == 0 ? 1 : family_count, sizeof(VkQueueFamilyProperties)));
    if (families == nullptr) {
        std::exit(1);
    }
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families);
    // UINT32_MAX stands for "none found". A graphics family will do for the fill, since Vulkan
    // gives graphics queues transfer support as well.
    uint32_t family = UINT32_MAX;
    for (uint32_t i = 0; i < family_count; ++i) {
        if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
            family = i;
            break;
        }
    }
    std::free(families);
    if (family == UINT32_MAX) {
        std::fprintf(stderr, "Vulkan: no graphics queue\n");
        vkDestroyInstance(instance, nullptr);
        return 1;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice device = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateDevice(physical, &dci, NULL, &device));
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = smoke_size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateBuffer(device, &bci, NULL, &buffer));
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memory_props{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_props);
    // Coherent memory lets the CPU read the mapping without invalidating it first; without that
    // property a vkInvalidateMappedMemoryRanges call would be needed before the comparison.
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = UINT32_MAX;
    for (uint32_t i = 0; i < memory_props.memoryTypeCount; ++i) {
        // Bit i of memoryTypeBits says whether the buffer may live in type i: a mask of 6 allows
        // types 1 and 2. The type must also have both wanted properties, not just one of them.
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (memory_props.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    }
    if (type == UINT32_MAX) {
        std::fprintf(stderr, "Vulkan: no coherent host memory\n");
        std::exit(1);
    }
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's required size may be larger than the buffer, so the allocation uses that and
    // not smoke_size.
    mai.allocationSize = requirements.size;
    mai.memoryTypeIndex = type;
    VkDeviceMemory allocation = VK_NULL_HANDLE;
    SMOKE_CHECK(vkAllocateMemory(device, &mai, NULL, &allocation));
    SMOKE_CHECK(vkBindBufferMemory(device, buffer, allocation, 0));

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    SMOKE_CHECK(vkCreateCommandPool(device, &pci, NULL, &pool));
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer command = VK_NULL_HANDLE;
    SMOKE_CHECK(vkAllocateCommandBuffers(device, &cai, &command));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    SMOKE_CHECK(vkBeginCommandBuffer(command, &begin));
    vkCmdFillBuffer(command, buffer, 0, smoke_size, smoke_word);
    // Waiting for the queue does not by itself make GPU writes visible to the CPU. This barrier
    // passes the transfer write on to host reads, so the comparison sees the fill.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
    SMOKE_CHECK(vkEndCommandBuffer(command));

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command;
    SMOKE_CHECK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    // The submit carries no fence, so this wait is what guarantees the fill has finished before
    // the memory is mapped.
    SMOKE_CHECK(vkQueueWaitIdle(queue));

    uint32_t* pixels = nullptr;
    SMOKE_CHECK(vkMapMemory(device, allocation, 0, 4096, 0, (void **)&pixels));
    bool pass = true;
    // Compares 4096 / 4 = 1024 words; one wrong word turns the verdict to FAIL for good.
    for (VkDeviceSize i = 0; i < smoke_size / 4; ++i) {
        pass &= pixels[i] == smoke_word;
    }
    vkUnmapMemory(device, allocation);

    std::printf("Vulkan: %s; command submission + 4096-byte readback %s\n", props.deviceName,
                pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    // Children go before their parents: the pool takes its command buffer with it, the buffer goes
    // before its memory, and device and instance come last.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, allocation, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    return pass ? 0 : 1;
}
