#pragma once

// Test inputs of the user-1 read: recording to a text file (F9 starts and stops it), replay of
// such a file, and the pad file, re-read whenever it changes, whose buttons and stick values
// override the live ones.

#include "runtime/services/pad.h"
#include "runtime/services/pad_read.h"

namespace pad::test_inputs {

// Each step of the read, in this order.
void record(const ReadContext& context, const PadData& data);
void check_pad_file(const ReadContext& context);
void replay(const ReadContext& context, PadData& data);
void apply_overrides(PadData& data);

void reset_for_test();

} // namespace pad::test_inputs
