#include "core/libraries/kernel/kernel_service.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

boost::asio::io_context io_context;

namespace {

std::mutex m_asio_req;
std::condition_variable_any cv_asio_req;
std::atomic<u32> asio_requests{0};
// Declared after io_context so that it is stopped and joined before the context goes away.
std::jthread service_thread;

void KernelServiceThread(std::stop_token stop) {
    // Linux keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), "velmoraport:ker");
    // A periodic timer keeps the context busy for ever: a stop has to end the run.
    const std::stop_callback end_run{stop, [] { io_context.stop(); }};
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{m_asio_req};
            if (!cv_asio_req.wait(lock, stop, [] { return asio_requests.load() != 0; })) {
                return;
            }
        }
        // Clearing before the run keeps a request made while the context runs from being lost.
        asio_requests.store(0);
        io_context.run();
        io_context.restart();
    }
}

} // namespace

void StartKernelService() {
    if (service_thread.joinable()) {
        service_thread.request_stop();
        service_thread.join();
        // Work left in the context runs on the new thread.
        io_context.restart();
        asio_requests.store(1);
    }
    service_thread = std::jthread{KernelServiceThread};
}

void KernelSignalRequest() {
    std::scoped_lock lock{m_asio_req};
    ++asio_requests;
    cv_asio_req.notify_one();
}

} // namespace Libraries::Kernel
