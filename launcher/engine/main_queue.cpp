/*
 * Collects tasks under one lock and runs them outside it, so a running task may itself post to the
 * queue without a deadlock.
 */
#include "launcher/engine/main_queue.h"

#include <utility>

namespace Launcher {

bool MainQueue::post(Task task) {
    std::function<void()> wakeOwner;
    {
        std::scoped_lock lock{mutex};
        if (closed) {
            return false;
        }
        tasks.push_back(std::move(task));
        wakeOwner = wake;
    }
    if (wakeOwner) {
        wakeOwner();
    }
    return true;
}

void MainQueue::setWake(std::function<void()> wakeOwner) {
    std::scoped_lock lock{mutex};
    wake = std::move(wakeOwner);
}

std::size_t MainQueue::drain() {
    std::vector<Task> turn;
    {
        std::scoped_lock lock{mutex};
        turn.swap(tasks);
    }
    for (Task& task : turn) {
        task();
    }
    return turn.size();
}

void MainQueue::close() {
    // Declared before the lock, so it is destroyed after the mutex is released and the dropped
    // tasks' destructors run unlocked.
    std::vector<Task> dropped;
    std::scoped_lock lock{mutex};
    closed = true;
    dropped.swap(tasks);
}

} // namespace Launcher
