/*
 * Runs copy items, tasks and index loops on a few worker threads, or inline on the caller when
 * pooling is off. Each thread gathers items in its own batch, and a full or flushed batch becomes
 * one queued task. Tasks belong to epochs: attaching a callback closes the open epoch, and queued
 * callbacks run in order once the tasks posted before them are done. Loops skip the queue and
 * publish a job whose indices the caller and the workers share out. One mutex guards the queue,
 * the epochs and the current job.
 */
#include "gpu/shim/base/copy_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/switches.h"
#include "common/thread.h"
#include "gpu/shim/base/runtime_imports.h"

namespace VelmoraCopy {

namespace {

constexpr u64 kPoolOffBit = 0x20000;
constexpr size_t kBatchItems = 256;
constexpr u64 kBatchBytes = 512 * 1024;

std::atomic<u64> yields{0};
// False once the pool has been destroyed at process exit; threads ending after that run what
// is left in their batch themselves.
std::atomic<bool> pool_alive{false};

// Set while this thread runs a task or a loop index, so that a ParallelFor started from inside
// runs inline. It is saved and restored rather than cleared, because ordinary callers also run
// tasks and indices.
thread_local bool in_copy_thread = false;

void RunItems(const std::vector<Item>& items) {
    for (const Item& item : items) {
        item.run(item);
    }
}

struct Batch {
    std::vector<Item> items;
    u64 bytes = 0;

    Batch() {
        items.reserve(kBatchItems);
    }
    // A thread that ends with items queued hands them on rather than dropping them.
    ~Batch();
};

thread_local Batch batch;

class Pool {
public:
    struct Task {
        std::function<void()> function;
        u64 epoch;
    };
    struct Epoch {
        u64 pending = 0;
        std::vector<std::function<void()>> callbacks;
    };
    // The body is borrowed from Loop's caller. Loop returns once done reaches count, and a worker
    // that arrives later draws an index past the end and does not touch function.
    struct Job {
        const std::function<void(u64)>* function;
        u64 count;
        std::atomic<u64> next{0};
        std::atomic<u64> done{0};
    };

    Pool() {
        epochs.emplace_back();
        const u32 count = ThreadCountFor(Common::Switches::Text("VELMORA_COPY_THREADS"),
                                         Common::UsableCores());
        for (u32 i = 0; i < count; ++i) {
            threads.emplace_back([this, i] { WorkerLoop(i); });
        }
        pool_alive.store(true);
    }

    ~Pool() {
        pool_alive.store(false);
        {
            std::scoped_lock lock{mutex};
            stop = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    static void RunJob(Job& job) {
        const bool was_in_copy = in_copy_thread;
        in_copy_thread = true;
        // Each fetch_add claims an index for one thread. With count 3 and two threads, indices 0
        // to 2 are handed out once and next ends at 5, since both threads also draw one past the
        // end.
        for (u64 index = job.next.fetch_add(1); index < job.count; index = job.next.fetch_add(1)) {
            (*job.function)(index);
            job.done.fetch_add(1);
        }
        in_copy_thread = was_in_copy;
    }

    void WorkerLoop(u32 index) {
        Common::SetCurrentThreadName(("velmoraport:Copy" + std::to_string(index)).c_str());
        u64 seen_generation = 0;
        std::unique_lock lock{mutex};
        while (true) {
            if (stop) {
                return;
            }
            if (RunQueuedTask(lock)) {
                lock.lock();
                continue;
            }
            // A finished job can stay published until its Loop clears it; the generation keeps
            // this worker from joining it again and spinning. The number is copied before
            // unlocking, so a job published meanwhile still counts as new.
            if (job_generation != seen_generation && job) {
                std::shared_ptr<Job> share = job;
                const u64 generation = job_generation;
                lock.unlock();
                RunJob(*share);
                lock.lock();
                share.reset();
                seen_generation = generation;
                continue;
            }
            wake.wait(lock);
        }
    }

    // Takes the oldest queued task and runs it with the lock released; false (lock still held)
    // when the queue is empty.
    bool RunQueuedTask(std::unique_lock<std::mutex>& lock) {
        if (tasks.empty()) {
            return false;
        }
        Task task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        Complete(task);
        return true;
    }

    // Runs a task taken from the queue and finishes every epoch that it completes.
    void Complete(Task& task) {
        const bool was_in_copy = in_copy_thread;
        in_copy_thread = true;
        task.function();
        in_copy_thread = was_in_copy;

        std::unique_lock lock{mutex};
        // Epoch numbers keep growing while finished epochs leave the front. With first_epoch 5, a
        // task of epoch 7 is at index 2, and at index 0 after two pops.
        --epochs[task.epoch - first_epoch].pending;
        --outstanding;
        // One thread at a time drains, which keeps callbacks in order. Others can leave here
        // because the drainer looks at the epochs again under the lock before it clears draining.
        if (draining) {
            return;
        }
        draining = true;
        while (true) {
            std::vector<std::function<void()>> callbacks;
            // The last epoch stays even when nothing is pending, as Post and Attach need an open
            // one at the back. An unfinished front epoch holds back finished ones behind it.
            while (epochs.size() >= 2 && epochs.front().pending == 0) {
                for (auto& callback : epochs.front().callbacks) {
                    callbacks.push_back(std::move(callback));
                }
                epochs.pop_front();
                ++first_epoch;
            }
            if (callbacks.empty()) {
                break;
            }
            // Callbacks run unlocked so that they can post tasks or attach further callbacks
            // without deadlocking on the mutex.
            lock.unlock();
            for (auto& callback : callbacks) {
                callback();
            }
            lock.lock();
        }
        draining = false;
        idle.notify_all();
    }

    void Post(std::function<void()> function) {
        {
            std::scoped_lock lock{mutex};
            ++epochs.back().pending;
            ++outstanding;
            tasks.push_back(Task{std::move(function), first_epoch + epochs.size() - 1});
        }
        wake.notify_one();
        // A waiter runs queued tasks too: with no workers it is the only one that can.
        idle.notify_all();
    }

    void Attach(std::function<void()> callback) {
        std::unique_lock lock{mutex};
        // With nothing pending and no callback running, there is nothing to wait for and the
        // callback runs on the calling thread. During a drain it is queued instead, so it cannot
        // overtake earlier callbacks.
        if (epochs.size() == 1 && epochs.back().pending == 0 && !draining) {
            lock.unlock();
            callback();
            return;
        }
        epochs.back().callbacks.push_back(std::move(callback));
        epochs.emplace_back();
    }

    void Wait() {
        std::unique_lock lock{mutex};
        // Zero outstanding tasks is not enough: the last callbacks may still be running. Calling
        // this from a task or callback would wait for itself, since its own task or drain is still
        // counted.
        while (outstanding != 0 || epochs.size() != 1 || draining) {
            if (RunQueuedTask(lock)) {
                lock.lock();
                continue;
            }
            ++yields;
            idle.wait(lock);
        }
    }

    void Loop(u64 count, const std::function<void(u64)>& body) {
        auto own = std::make_shared<Job>();
        own->function = &body;
        own->count = count;
        {
            std::scoped_lock lock{mutex};
            job = own;
            ++job_generation;
        }
        wake.notify_all();
        RunJob(*own);
        // The caller has run out of indices, but workers may still be inside the body, which must
        // outlive them.
        while (own->done.load() < count) {
            ++yields;
            sched_yield();
        }
        std::scoped_lock lock{mutex};
        // Another thread's Loop may have published a newer job, which must stay.
        if (job == own) {
            job.reset();
        }
    }

    // Filled in the constructor and not resized afterwards, so the size is read without the lock.
    std::vector<std::thread> threads;

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle; // Wait's: tasks were queued or an epoch drained
    std::shared_ptr<Job> job;
    u64 job_generation = 0;
    bool stop = false;
    std::deque<Task> tasks;
    std::deque<Epoch> epochs;
    u64 first_epoch = 0;
    u64 outstanding = 0;
    bool draining = false;
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

// Item arrays passed from a thread's batch to the task that runs them and back, so that a flush
// allocates nothing once there are as many arrays as batches in flight. Never destroyed: workers
// may hand arrays back while statics are torn down at exit.
class BatchStore {
public:
    std::vector<Item>* Take() {
        {
            std::scoped_lock lock{mutex};
            if (!spare.empty()) {
                std::vector<Item>* items = spare.back();
                spare.pop_back();
                return items;
            }
        }
        auto items = std::make_unique<std::vector<Item>>();
        items->reserve(kBatchItems);
        std::scoped_lock lock{mutex};
        return made.emplace_back(std::move(items)).get();
    }
    void Give(std::vector<Item>* items) {
        items->clear();
        std::scoped_lock lock{mutex};
        spare.push_back(items);
    }

private:
    std::mutex mutex; // guards made and spare
    std::vector<std::unique_ptr<std::vector<Item>>> made;
    std::vector<std::vector<Item>*> spare;
};

BatchStore& Store() {
    static BatchStore* const store = new BatchStore;
    return *store;
}

// Moves the batch's items out and leaves it empty, with room for a full batch.
std::vector<Item>* TakeBatch(Batch& from) {
    std::vector<Item>* items = Store().Take();
    items->swap(from.items);
    from.bytes = 0;
    return items;
}

void RunAndReturn(std::vector<Item>* items) {
    RunItems(*items);
    Store().Give(items);
}

void FlushItems(std::vector<Item>* items) {
    Async([items] { RunAndReturn(items); });
}

Batch::~Batch() {
    if (items.empty()) {
        return;
    }
    // Once the pool is gone, flushing would reach a destroyed object through GetPool.
    if (pool_alive.load()) {
        FlushItems(TakeBatch(*this));
    } else {
        RunItems(items);
    }
}

} // namespace

// A setting wins and is clamped: "40" gives 16, and text that is no number gives 0, which turns
// pooling off. Otherwise a quarter of the hardware threads is used, from 1 to 4: 6 gives 1, 12
// gives 3, 32 gives 4.
u32 ThreadCountFor(const char* setting, unsigned hardware_threads) {
    if (setting != nullptr) {
        return static_cast<u32>(std::clamp(std::atoi(setting), 0, 16));
    }
    if (hardware_threads < 4) {
        return 1;
    }
    return std::min(hardware_threads / 4, 4u);
}

void Start() {
    GetPool();
}

u32 ThreadCount() {
    return static_cast<u32>(GetPool().threads.size());
}

bool Enabled() {
    return !GetPool().threads.empty() &&
           (VelmoraRuntime::DisabledOptimizations() & kPoolOffBit) == 0;
}

void QueueCopy(const Item& item) {
    if (!Enabled()) {
        item.run(item);
        return;
    }
    batch.items.push_back(item);
    batch.bytes += item.size;
    // Limits are checked after adding, so a batch can exceed the byte limit: two items of 300 KiB
    // flush together at 600 KiB.
    if (batch.bytes >= kBatchBytes || batch.items.size() >= kBatchItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    if (batch.items.empty()) {
        return;
    }
    FlushItems(TakeBatch(batch));
}

void Async(std::function<void()> task) {
    if (!Enabled()) {
        task();
        return;
    }
    GetPool().Post(std::move(task));
}

void AfterCopies(std::function<void()> callback) {
    // The calling thread's batch must be posted first to fall into the epoch that the callback
    // closes. Items still in other threads' batches are not covered.
    FlushBatch();
    GetPool().Attach(std::move(callback));
}

void WaitAsync() {
    if (!batch.items.empty()) {
        // The caller's own batch runs right here instead of going through the queue.
        RunAndReturn(TakeBatch(batch));
    }
    GetPool().Wait();
}

void ParallelFor(u64 count, const std::function<void(u64)>& body) {
    if (count < 2 || in_copy_thread || !Enabled()) {
        for (u64 index = 0; index < count; ++index) {
            body(index);
        }
        return;
    }
    GetPool().Loop(count, body);
}

u64 Yields() {
    return yields.load();
}

} // namespace VelmoraCopy
