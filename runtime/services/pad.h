#pragma once

// The `--gamepad` tool: prints the first host gamepad found, or "Gamepad: none".
// Returns 1 when a gamepad was found, else 0.
extern "C" int runtime_pad_describe();
