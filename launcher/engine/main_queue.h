#pragma once

// The launcher's main-thread work queue: any thread posts, the owner of the main thread drains
// (the window once a frame, tests by a call). It is the only way work done on another thread
// reaches the engine.

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace Launcher {

class MainQueue {
public:
    using Task = std::function<void()>;

    // False when the queue is closed; the task is then dropped.
    bool post(Task task);

    // Runs, in order, the tasks posted before the call; tasks they post wait for the next drain.
    // Returns how many ran.
    std::size_t drain();

    // Called on the posting thread after every post that was queued, outside the queue's lock:
    // the window wakes its wait for events with it. None: nothing is called.
    void setWake(std::function<void()> wake);

    // Drops the pending tasks and refuses later ones. The engine closes its queue when it goes,
    // so a task that names the engine never outlives it.
    void close();

private:
    std::mutex mutex; // guards tasks, closed and wake
    std::vector<Task> tasks;
    bool closed = false;
    std::function<void()> wake;
};

} // namespace Launcher
