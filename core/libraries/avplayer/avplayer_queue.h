#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace Libraries::AvPlayer {

// A first-in first-out queue shared between the player's threads.
template <typename T>
class AvPlayerQueue {
public:
    void Push(T value) {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(value));
    }

    std::optional<T> Pop() {
        std::scoped_lock lock{mutex};
        if (queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value{std::move(queue.front())};
        queue.pop_front();
        return value;
    }

    // Reads the oldest element under the queue's lock; empty when there is none.
    template <typename Read>
    auto Front(Read&& read) const -> std::optional<decltype(read(std::declval<const T&>()))> {
        std::scoped_lock lock{mutex};
        if (queue.empty()) {
            return std::nullopt;
        }
        return read(queue.front());
    }

    size_t Size() const {
        std::scoped_lock lock{mutex};
        return queue.size();
    }

    bool Empty() const {
        return Size() == 0;
    }

    // The elements are destroyed after the lock is released: dropping one may call the game.
    void Clear() {
        std::deque<T> dropped;
        {
            std::scoped_lock lock{mutex};
            dropped.swap(queue);
        }
    }

private:
    mutable std::mutex mutex;
    std::deque<T> queue;
};

// Wakes the threads waiting for one queue to change.
class EventCV {
public:
    void Notify() {
        std::scoped_lock lock{mutex};
        {
            // A waiter between its check and its sleep holds this, so the wake-up is not lost.
            std::scoped_lock wait{wait_mutex};
        }
        cv.notify_all();
    }

    // Returns the predicate's value once it holds or a stop was requested.
    template <typename Predicate>
    bool Wait(std::stop_token stop, Predicate predicate) {
        std::unique_lock lock{wait_mutex};
        return cv.wait(lock, stop, std::move(predicate));
    }

private:
    std::mutex mutex;
    std::mutex wait_mutex;
    std::condition_variable_any cv;
};

} // namespace Libraries::AvPlayer
