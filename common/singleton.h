#pragma once

#include <atomic>
#include <mutex>

namespace Common {

// Holder of a process-wide object, created on first request. Creation is guarded because a
// fault handler may ask for an instance while another thread does.
template <class T>
class Singleton {
public:
    static T* Instance() {
        T* instance = m_instance.load(std::memory_order_acquire);
        if (instance == nullptr) {
            static std::mutex creation_mutex;
            std::scoped_lock lock{creation_mutex};
            instance = m_instance.load(std::memory_order_relaxed);
            if (instance == nullptr) {
                instance = new T;
                m_instance.store(instance, std::memory_order_release);
            }
        }
        return instance;
    }

private:
    static inline std::atomic<T*> m_instance{nullptr};
};

} // namespace Common
