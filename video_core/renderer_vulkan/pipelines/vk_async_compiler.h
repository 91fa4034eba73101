#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// A bounded pool of worker threads with two first-in-first-out queues; the priority queue is
// always served first. Tasks queued before shutdown still run.
class AsyncCompiler {
public:
    using StartCallback = std::function<void(u32 index)>;

    // Runs `on_start` on each worker, with its index, before the worker takes a task.
    AsyncCompiler(u32 thread_count, u64 capacity, StartCallback on_start = {});
    ~AsyncCompiler();
    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    // False, with `work` dropped unrun, when the pool is stopping or `capacity` tasks wait.
    bool Submit(std::function<void()> work, bool priority);
    bool HasCapacity();

    // Stops taking tasks, lets the workers drain both queues and joins them. Never restarts.
    void Shutdown();

    // Tasks waiting in both queues.
    std::size_t Queued();
    // Nanoseconds tasks waited in the queues since the last call.
    u64 TakeTotalWait();

    u32 NumWorkers() const {
        return static_cast<u32>(workers.size());
    }

    // The calling worker's index within its pool; never written on other threads.
    static inline thread_local u32 worker_index = 0;

private:
    struct Task {
        std::function<void()> work;
        std::chrono::steady_clock::time_point enqueued;
    };

    void WorkerLoop(u32 index, StartCallback on_start);

    u64 capacity;
    std::mutex mutex; // guards both queues and `stop`
    std::condition_variable wake;
    std::deque<Task> normal_queue;
    std::deque<Task> priority_queue;
    std::atomic<u64> total_wait{0};
    bool stop = false;
    std::vector<std::thread> workers;
};

// One task on a pool whose result is collected, without blocking, exactly once. Started and
// polled by one thread.
template <typename T>
class AsyncJob {
public:
    // Refused when already started (`f` is left alone) or when the pool refuses the task.
    template <typename F>
    bool Start(AsyncCompiler& pool, F&& f, bool priority) {
        if (started) {
            return false;
        }
        auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
        std::future<T> future = task->get_future();
        if (!pool.Submit([task] { (*task)(); }, priority)) {
            return false;
        }
        state = std::move(future);
        started = true;
        return true;
    }

    // The result once it is ready; nothing while running, after collection, or when the task
    // threw (then Failed() and Error() tell).
    std::optional<T> Poll() {
        if (!state.valid()) {
            return std::nullopt;
        }
        if (state.wait_until(std::chrono::steady_clock::now()) != std::future_status::ready) {
            return std::nullopt;
        }
        std::future<T> ready = std::move(state);
        try {
            return ready.get();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown compiler error";
        }
        failed = true;
        return std::nullopt;
    }

    // Blocks until the task has run; returns at once when nothing is left to collect.
    void Wait() const {
        if (state.valid()) {
            state.wait();
        }
    }

    bool Started() const {
        return started;
    }
    bool Failed() const {
        return failed;
    }
    const std::string& Error() const {
        return error;
    }

private:
    std::future<T> state;
    bool started = false;
    bool failed = false;
    std::string error;
};

// Keeps up to `max_retained` emptied translation scratch pools for reuse.
template <typename Pools>
class CompilerPool {
public:
    explicit CompilerPool(std::size_t max_retained) : max_retained{max_retained} {}

    // A recycled pool (reused = true) or a new one.
    std::pair<std::unique_ptr<Pools>, bool> Acquire() {
        std::scoped_lock lock{mutex};
        if (!free_list.empty()) {
            std::unique_ptr<Pools> pools = std::move(free_list.back());
            free_list.pop_back();
            return {std::move(pools), true};
        }
        return {std::make_unique<Pools>(), false};
    }

    // Empties the pools and keeps them unless enough are kept already; never throws.
    void Recycle(std::unique_ptr<Pools> pools) noexcept {
        try {
            pools->ReleaseContents();
            std::scoped_lock lock{mutex};
            if (free_list.size() < max_retained) {
                free_list.push_back(std::move(pools));
            }
        } catch (...) {
            // The pools are freed with the pointer.
        }
    }

    std::size_t Retained() {
        std::scoped_lock lock{mutex};
        return free_list.size();
    }

private:
    std::size_t max_retained;
    std::mutex mutex; // guards `free_list`
    std::vector<std::unique_ptr<Pools>> free_list;
};

} // namespace Vulkan
