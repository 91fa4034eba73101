#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

// A ring of objects stamped with the tick of their last use; a slot is free once the GPU has
// reached its stamp.
class ResourcePool {
public:
    ResourcePool(Semaphore* master_semaphore, u64 grow_step);
    virtual ~ResourcePool() = default;
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

protected:
    // A slot free now, stamped with the current tick.
    std::size_t CommitResource();
    // Creates the objects of slots [begin, end).
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

private:
    std::size_t ManageOverflow();
    std::optional<std::size_t> Search(u64 gpu_tick, std::size_t from, std::size_t to) const;

    Semaphore* master_semaphore;
    u64 grow_step;
    std::size_t hint = 0;
    std::vector<u64> ticks;
};

class CommandPool final : public ResourcePool {
public:
    CommandPool(const Instance& instance, Semaphore* master_semaphore);
    ~CommandPool() override;

    vk::CommandBuffer Commit();

    std::size_t Size() const {
        return command_buffers.size();
    }

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    const Instance& instance;
    vk::CommandPool command_pool;
    std::vector<vk::CommandBuffer> command_buffers;
};

void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name);

template <typename T>
void SetObjectName(vk::Device device, T object, std::string_view name) {
    const std::string text{name};
    SetObjectNameRaw(device, T::objectType,
                     reinterpret_cast<u64>(static_cast<typename T::CType>(object)), text.c_str());
}

template <typename T, typename... Args>
    requires(sizeof...(Args) > 0)
void SetObjectName(vk::Device device, T object, fmt::format_string<Args...> format,
                   Args&&... args) {
    SetObjectName(device, object, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace Vulkan
