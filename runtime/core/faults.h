#pragma once

// Signals of the game's code: the fault handler chain (instruction rewrite, the GPU library's
// watched memory, known faulting places of the game, a guarded read) and its report, the
// thread dump and the watchdog.

#include <csignal>

#include "common/types.h"
#include "runtime/core/boot_image.h"

// fault for SIGSEGV, SIGILL, SIGBUS and SIGTRAP; thread_dump for SIGUSR2; watchdog for SIGALRM.
void faults_install();

// Gives the calling thread an alternate signal stack, so that a fault of game code that used up
// or destroyed its stack is still reported; the returned mapping (null on failure) is handed
// to faults_thread_stack_release before the thread ends.
void* faults_thread_stack_install();
void faults_thread_stack_release(void* stack);

// Arms the resume at the game's known faulting places when the image holds the game's text
// parser where the game has it.
void faults_arm_known(const BootImage* boot);
// Resume address for a fault at this image offset, or 0.
u64 faults_known_resume(u64 offset);

void fault(int signal, siginfo_t* info, void* context);
void thread_dump(int signal, siginfo_t* info, void* context);
[[noreturn]] void watchdog(int signal, siginfo_t* info, void* context);
// The interrupted thread's frame chain on descriptor 2; async-signal-safe.
void dump_frames(const void* context);
