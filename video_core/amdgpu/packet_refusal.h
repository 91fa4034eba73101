#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/assert.h"

namespace AmdGpu {

// An assertion that failed while a packet's refusal scope was open on its thread.
class PacketRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// While one is open on a thread, an assertion that fails there throws PacketRefused with its
// text instead of ending the process: the walk that opened it drops the packet.
class RefusalScope {
public:
    RefusalScope() {
        handler.emplace(&Refuse);
    }

    // Opens the scope again after something in it closed it (the walk resumed inside it).
    void Reopen() {
        handler.reset();
        handler.emplace(&Refuse);
    }

private:
    [[noreturn]] static void Refuse(std::string_view text) {
        throw PacketRefused{std::string{text}};
    }

    std::optional<Common::ScopedAssertionHandler> handler;
};

// Inside a refusal scope, restores the ending path for assertions that guard another
// subsystem's own state.
class StopScope {
    Common::ScopedAssertionHandler none{nullptr};
};

} // namespace AmdGpu
