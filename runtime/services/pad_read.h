#pragma once

// What the steps of one pad read share: the read's time, whether a keyboard exists, and the
// host behind them. Used only inside the pad family, under the pad lock.

#include "common/types.h"
#include "runtime/services/pad.h"

namespace pad {

struct ReadContext {
    u64 now; // microseconds
    bool keyboard;
    const InputSource* input;
    const Gpu* gpu;

    bool key(int scancode) const { return keyboard && input->key_down(scancode); }
};

// Takes the mouse motion gathered since the last take, in sixteenths of a pixel.
void take_motion(s32* x, s32* y);

} // namespace pad
