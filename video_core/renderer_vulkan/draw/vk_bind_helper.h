#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <span>
#include <stop_token>
#include <thread>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

struct PreparedStage;

// A second thread that runs one handed-over task at a time: the texture binding of a draw's
// leading stages while the recording thread binds its buffers. Lock-free; every hand-over is
// joined before the next one.
class BindHelper {
public:
    using TaskFunction = void (*)(void* argument);

    explicit BindHelper(bool wanted);
    ~BindHelper();
    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    bool Enabled() const {
        return enabled;
    }
    // The previous task must have been joined.
    void Submit(TaskFunction function, void* argument);
    // Waits for the task handed over last; does nothing on the helper or with nothing pending.
    void Join();

    // Statistics, read and reset by the report.
    u64 TakeTaskCycles() {
        return task_cycles.exchange(0);
    }
    u64 WaitCycles() const {
        return wait_cycles.load(std::memory_order_relaxed);
    }
    void ResetWaitCycles() {
        wait_cycles.store(0, std::memory_order_relaxed);
    }
    // Hand-overs so far and whether the helper is blocked in its wait (tests).
    u64 Submitted() const {
        return submitted.load();
    }
    bool Sleeping() const {
        return sleeping.load();
    }

    static thread_local bool on_helper;

private:
    void Run(std::stop_token stop);

    bool enabled = false;
    // How long either side spins before it sleeps.
    std::chrono::microseconds spin_time;
    std::atomic<u64> wait_cycles{0};
    std::atomic<u64> task_cycles{0};
    TaskFunction task_function = nullptr;
    void* task_argument = nullptr;
    // Number of the hand-over not joined yet; 0 when none is.
    std::atomic<u64> pending{0};
    alignas(64) std::atomic<u64> submitted{0};
    alignas(64) std::atomic<u64> done{0};
    alignas(64) std::atomic<bool> sleeping{false};
    // Joiners that may be blocked in their wait for `done`.
    std::atomic<u32> joiners{0};
    alignas(64) std::jthread thread;
};

// The per-stage texture tasks of one draw and the helper's statistics.
struct HelperTasks {
    struct Task {
        const Shader::Info* info;
        const PreparedStage* stage;
        Shader::Backend::Bindings bindings;
        u32 write_index;
    };

    static constexpr u32 MaxTasks = 6;

    std::array<Task, MaxTasks> tasks{};
    u32 task_count = 0;
    std::atomic<u32> bound_count{0};
    bool barriers = false;
    u64 parallel_draws = 0;
    u64 partly_draws = 0;
    u64 serial_draws = 0;
};

// Whether a draw with these graphics stages may bind textures on the helper: no image resource
// with a mip fallback and no written guest buffer. `disabled` is the disabled-optimisations mask.
bool HelperStagesEligible(std::span<const Shader::Info* const> stages, bool compute,
                          bool helper_enabled, u64 disabled);

} // namespace Vulkan
