#pragma once

#include <array>
#include <new>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// 128 KiB of recorded commands, each a small typed callable placed in the chunk's storage and
// replayed onto a command buffer in order.
struct alignas(64) RecordChunk {
    static constexpr u64 Size = 128 * 1024;

    struct CommandBase {
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;
        CommandBase* next = nullptr;
    };

    template <typename F>
    struct TypedCommand final : CommandBase {
        explicit TypedCommand(F&& func_) : func{std::move(func_)} {}
        void Execute(vk::CommandBuffer cmdbuf) override {
            func(cmdbuf);
        }
        F func;
    };

    // Places func after the last command; false when it does not fit in the rest of the chunk.
    template <typename F>
    bool TryEmplace(F&& func) {
        using Command = TypedCommand<std::decay_t<F>>;
        const u64 offset = AlignUp(used, alignof(Command));
        const u64 end = offset + sizeof(Command);
        if (end > Size) {
            return false;
        }
        auto* command = new (storage.data() + offset) Command{std::forward<F>(func)};
        if (last != nullptr) {
            last->next = command;
        } else {
            first = command;
        }
        last = command;
        used = end;
        return true;
    }

    // Runs every command in order onto cmdbuf, destroying each, and empties the chunk.
    void ExecuteAll(vk::CommandBuffer cmdbuf) {
        CommandBase* command = first;
        while (command != nullptr) {
            CommandBase* const next = command->next;
            command->Execute(cmdbuf);
            command->~CommandBase();
            command = next;
        }
        Reset();
    }

    // Destroys the commands without running them.
    void Discard() {
        CommandBase* command = first;
        while (command != nullptr) {
            CommandBase* const next = command->next;
            command->~CommandBase();
            command = next;
        }
        Reset();
    }

    // Room for length bytes at the next 8-byte boundary; null when they do not fit.
    void* TakeBytes(u64 length) {
        const u64 offset = AlignUp(used, 8);
        if (offset + length > Size) {
            return nullptr;
        }
        used = offset + length;
        return storage.data() + offset;
    }

    bool Empty() const {
        return first == nullptr;
    }

    static constexpr u64 AlignUp(u64 value, u64 alignment) {
        return (value + alignment - 1) / alignment * alignment;
    }

    std::array<u8, Size> storage{};
    u64 used = 0;
    CommandBase* first = nullptr;
    CommandBase* last = nullptr;

private:
    void Reset() {
        used = 0;
        first = nullptr;
        last = nullptr;
    }
};

} // namespace Vulkan
