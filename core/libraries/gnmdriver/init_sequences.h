#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

// Register-state sequences of the console's driver that reset the graphics processor.
extern const std::array<u32, 117> InitSequence;
extern const std::array<u32, 117> InitSequence175;
extern const std::array<u32, 120> InitSequence200;
extern const std::array<u32, 126> InitSequence350;
extern const std::array<u32, 15> CtxInitSequence;
extern const std::array<u32, 98> CtxInitSequence400;

// The sequence the submission path sends before the first submission of a frame.
std::span<const u32> InitSequenceFor(u32 sdk_version);

} // namespace Libraries::GnmDriver
