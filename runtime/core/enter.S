# enter_on_stack(entry, params, exit_callback, stack_top): runs entry(params, exit_callback) on
# the given stack (rounded down to 16 bytes) and returns on the caller's stack.
    .text
    .globl enter_on_stack
    .type enter_on_stack, @function
enter_on_stack:
    push %rbp
    mov %rsp, %rbp
    and $-16, %rcx
    mov %rcx, %rsp
    mov %rdi, %rax
    mov %rsi, %rdi
    mov %rdx, %rsi
    call *%rax
    mov %rbp, %rsp
    pop %rbp
    ret
    .size enter_on_stack, . - enter_on_stack
    .section .note.GNU-stack, "", @progbits
