#pragma once

#include <boost/asio/io_context.hpp>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

// Event-queue timers run on this context, on the kernel service thread.
__attribute__((visibility("default"))) extern boost::asio::io_context io_context;

// Starts (or restarts) the kernel service thread "velmoraport:kernel_service".
void StartKernelService();

// Wakes the service thread after a timer was scheduled on io_context.
void KernelSignalRequest();

} // namespace Libraries::Kernel
