/*
 * Runs one handed-over task at a time on a second thread and decides which draws may use it.
 * Submit stores the task and raises the submitted number; Run sees the number move, calls the task
 * and stores that number in done; Join waits until done has reached it. Both sides spin briefly
 * and then block on the atomics. The function and argument have a single slot, so the previous
 * task must be joined before the next Submit.
 */
#include "video_core/renderer_vulkan/draw/vk_bind_helper.h"

#include <chrono>

#include <immintrin.h>

#include "common/rdtsc.h"
#include "common/thread.h"
#include "shader_recompiler/info.h"

namespace Vulkan {

namespace {

// runtime_disabled_optimizations bits that keep draws off the helper.
constexpr u64 kHelperOff = (u64{1} << 34) | (u64{1} << 10) | (u64{1} << 30);
constexpr auto kSpinTime = std::chrono::microseconds{100};

} // Anonymous namespace

thread_local bool BindHelper::on_helper = false;

BindHelper::BindHelper(bool wanted)
    // With one core the other side cannot run while this one spins.
    : spin_time{Common::UsableCores() > 1 ? kSpinTime : std::chrono::microseconds{0}} {
    if (wanted) {
        thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
        enabled = true;
    }
}

BindHelper::~BindHelper() {
    if (!thread.joinable()) {
        return;
    }
    // The stop request comes before the number moves, so the thread woken by it leaves instead of
    // calling the stored task again.
    thread.request_stop();
    submitted.fetch_add(1);
    submitted.notify_one();
    thread.join();
}

void BindHelper::Submit(TaskFunction function, void* argument) {
    task_function = function;
    task_argument = argument;
    // The task fields are plain members, published to Run by the increment of submitted, which
    // must therefore follow them. After 4 hand-overs pending becomes 5, then submitted does.
    pending.store(submitted.load(std::memory_order_relaxed) + 1);
    submitted.fetch_add(1);
    if (sleeping.load()) {
        submitted.notify_one();
    }
}

void BindHelper::Join() {
    u64 target = pending.load();
    // A task that reaches a Join itself would otherwise wait for its own end.
    if (on_helper || target == 0) {
        return;
    }
    // A joiner on another thread may get here after the helper already finished later tasks.
    if (done.load() < target) {
        const u64 start = Common::FencedRDTSC();
        // Spins while the helper likely runs on another core, then sleeps: on one core the
        // helper needs the core this thread would spin on.
        const auto deadline = std::chrono::steady_clock::now() + spin_time;
        u32 spins = 0;
        for (u64 seen = done.load(); seen < target; seen = done.load()) {
            // The clock is read on every 256th round; a zero spin time goes straight to the wait.
            if (spin_time.count() != 0 &&
                ((++spins & 255) != 0 || std::chrono::steady_clock::now() < deadline)) {
                _mm_pause();
                continue;
            }
            // The joiner counts itself before it reads done again, while Run stores done before it
            // reads joiners, so a finish in between is either seen here or notified.
            joiners.fetch_add(1);
            seen = done.load();
            if (seen < target) {
                done.wait(seen);
            }
            joiners.fetch_sub(1);
        }
        wait_cycles.fetch_add(Common::FencedRDTSC() - start, std::memory_order_relaxed);
    }
    // Clears only this hand-over: the recording thread may have handed over the next one.
    pending.compare_exchange_strong(target, 0);
}

void BindHelper::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("velmoraport:TexBind");
    on_helper = true;
    u64 last = 0;
    while (true) {
        if (stop.stop_requested()) {
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + spin_time;
        u32 spins = 0;
        u64 current = submitted.load();
        while (current == last) {
            _mm_pause();
            if (spin_time.count() == 0 ||
                ((++spins & 255) == 0 && std::chrono::steady_clock::now() >= deadline)) {
                // The flag goes up before the wait compares submitted with last, and Submit raises
                // submitted before it reads the flag. Either Submit notifies or the wait returns
                // at once, so no hand-over is slept through.
                sleeping.exchange(true);
                submitted.wait(last);
                sleeping.store(false);
                deadline = std::chrono::steady_clock::now() + spin_time;
            }
            current = submitted.load();
        }
        if (stop.stop_requested()) {
            return;
        }
        const u64 start = Common::FencedRDTSC();
        task_function(task_argument);
        task_cycles.fetch_add(Common::FencedRDTSC() - start);
        done.store(current);
        if (joiners.load() != 0) {
            done.notify_all();
        }
        last = current;
    }
}

bool HelperStagesEligible(std::span<const Shader::Info* const> stages, bool compute,
                          bool helper_enabled, u64 disabled) {
    if (compute || !helper_enabled || (disabled & kHelperOff) != 0) {
        return false;
    }
    for (const Shader::Info* info : stages.first(std::min<size_t>(stages.size(), 5))) {
        if (info == nullptr) {
            continue;
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.mip_mode != 0) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (buffer.buffer_kind == Shader::BufferType::Guest && buffer.is_written != 0) {
                return false;
            }
        }
    }
    return true;
}

} // namespace Vulkan
