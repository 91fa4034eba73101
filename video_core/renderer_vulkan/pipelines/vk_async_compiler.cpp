/*
 * Runs queued work on worker threads, with one mutex guarding both queues and the stop flag.
 * Submit queues a task and wakes a worker; WorkerLoop takes it out under the lock and runs it
 * after unlocking, so long tasks don't block submitters.
 */
#include "video_core/renderer_vulkan/pipelines/vk_async_compiler.h"

namespace Vulkan {

AsyncCompiler::AsyncCompiler(u32 thread_count, u64 capacity, StartCallback on_start)
    : capacity{capacity} {
    workers.reserve(thread_count);
    try {
        for (u32 i = 0; i < thread_count; ++i) {
            workers.emplace_back([this, i, on_start] { WorkerLoop(i, on_start); });
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, and destroying a joinable
        // std::thread terminates the process, so the threads already started are joined here.
        Shutdown();
        throw;
    }
}

AsyncCompiler::~AsyncCompiler() {
    Shutdown();
}

bool AsyncCompiler::Submit(std::function<void()> work, bool priority) {
    {
        std::scoped_lock lock{mutex};
        if (stop || priority_queue.size() + normal_queue.size() >= capacity) {
            return false;
        }
        Task task{std::move(work), std::chrono::steady_clock::now()};
        (priority ? priority_queue : normal_queue).push_back(std::move(task));
    }
    wake.notify_one();
    return true;
}

bool AsyncCompiler::HasCapacity() {
    std::scoped_lock lock{mutex};
    return !stop && priority_queue.size() + normal_queue.size() < capacity;
}

void AsyncCompiler::Shutdown() {
    {
        std::scoped_lock lock{mutex};
        stop = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers) {
        // Makes a repeated call harmless, such as the destructor's after an explicit Shutdown.
        if (worker.joinable()) {
            worker.join();
        }
    }
}

std::size_t AsyncCompiler::Queued() {
    std::scoped_lock lock{mutex};
    return priority_queue.size() + normal_queue.size();
}

u64 AsyncCompiler::TakeTotalWait() {
    // Reading and resetting in one atomic step loses no time a worker adds meanwhile.
    return total_wait.exchange(0);
}

void AsyncCompiler::WorkerLoop(u32 index, StartCallback on_start) {
    worker_index = index;
    if (on_start) {
        on_start(index);
    }
    while (true) {
        std::unique_lock lock{mutex};
        wake.wait(lock, [this] { return stop || !priority_queue.empty() || !normal_queue.empty(); });
        // Waking with both queues empty means stop is set; until then queued tasks are still
        // served.
        if (priority_queue.empty() && normal_queue.empty()) {
            return;
        }
        std::deque<Task>& queue = priority_queue.empty() ? normal_queue : priority_queue;
        Task task = std::move(queue.front());
        queue.pop_front();
        const auto waited = std::chrono::steady_clock::now() - task.enqueued;
        total_wait.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
        lock.unlock();
        task.work();
    }
}

} // namespace Vulkan
