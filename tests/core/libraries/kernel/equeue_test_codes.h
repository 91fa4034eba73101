#pragma once

// Names and the console's result codes shared by the event-queue tests.

#include <chrono>

#include "core/libraries/kernel/equeue.h"

namespace equeue_test {

using namespace std::chrono_literals;
using Filter = Libraries::Kernel::OmbrelKernelEvent::Filter;
using Clock = std::chrono::steady_clock;

constexpr s32 kNoEntry = static_cast<s32>(0x80020002);
constexpr s32 kBadHandle = static_cast<s32>(0x80020009);
constexpr s32 kFault = static_cast<s32>(0x8002000E);
constexpr s32 kInvalid = static_cast<s32>(0x80020016);
constexpr s32 kTimedOut = static_cast<s32>(0x8002003C);
constexpr s32 kNameTooLong = static_cast<s32>(0x8002003F);

} // namespace equeue_test
