#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

// A host thread for HLE work that may call the game's code: it makes itself a guest-capable
// runtime thread before its body runs.
class Thread {
public:
    Thread() = default;
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Replaces a thread started earlier, which is asked to stop and joined first. Throws
    // std::system_error when the thread cannot be created.
    void Run(std::function<void(std::stop_token)> body);

    // Tests: the next `count` calls of Run fail as if the host refused a new thread.
    static void FailStartsForTest(int count);

    // From the thread itself this detaches it instead.
    void Join();

    void RequestStop() {
        thread.request_stop();
    }
    bool Joinable() const {
        return thread.joinable();
    }
    // True on the thread this object runs.
    bool IsCurrent() const {
        return thread.get_id() == std::this_thread::get_id();
    }

private:
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

} // namespace Libraries::Kernel
