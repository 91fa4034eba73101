#pragma once

// Rotation prompts: the game hooks keep `velmoraport_qte` up to date while the game asks for a
// stick rotation; a short key sequence or mouse gestures answer it and set its done flag.

#include "common/types.h"
#include "runtime/services/pad_read.h"

// Written by the game hooks' generated code without the pad lock: the hook increments the
// counter (locked) each time the game's prompt update runs, stores the prompt object, and
// consumes the done flag.
struct QtePromptState {
    u32 update_counter;
    u32 done;
    void* prompt; // the game's prompt object; its u32 at offset 16 is the prompt kind
};

extern "C" {
extern QtePromptState velmoraport_qte;
QtePromptState* velmoraport_qte_state_address();
}

namespace pad::prompts {

// The prompt step of a user-1 read (configured at the first). True while a prompt is being
// answered from the keyboard: then A, D, W and S leave the left stick alone.
bool step(const ReadContext& context);

void reset_for_test();

} // namespace pad::prompts
