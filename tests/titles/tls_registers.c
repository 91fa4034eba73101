#include "title.h"

// The thread pointer loaded into each of the 16 registers, as compilers do (mov %fs:0, %reg),
// and through movabs: every form must yield the guest thread's pointer, whose first word is its
// own address, and static TLS written through any of them is the thread's own. Exits 0 when
// every form agreed, else with the number of the first that did not.

__thread int slot = 100;

#define TP_VIA(reg)                                                                                \
    __asm__(".globl tp_via_" #reg "\n.hidden tp_via_" #reg "\ntp_via_" #reg ":\n"                  \
            "push %" #reg "\nmov %fs:0, %" #reg "\nmov %" #reg ", %rax\npop %" #reg "\nret\n");  \
    __attribute__((visibility("hidden"))) unsigned long tp_via_##reg(void);

TP_VIA(rbx)
TP_VIA(rcx)
TP_VIA(rdx)
TP_VIA(rsi)
TP_VIA(rdi)
TP_VIA(rbp)
TP_VIA(r8)
TP_VIA(r9)
TP_VIA(r10)
TP_VIA(r11)
TP_VIA(r12)
TP_VIA(r13)
TP_VIA(r14)
TP_VIA(r15)

__asm__(".globl tp_via_rax\n.hidden tp_via_rax\ntp_via_rax:\nmov %fs:0, %rax\nret\n"
        ".globl tp_via_movabs\n.hidden tp_via_movabs\ntp_via_movabs:\nmovabs %fs:0, %rax\nret\n"
        ".globl tp_via_rsp\n.hidden tp_via_rsp\ntp_via_rsp:\n"
        "mov %rsp, %r11\nmov %fs:0, %rsp\nmov %rsp, %rax\nmov %r11, %rsp\nret\n");
__attribute__((visibility("hidden"))) unsigned long tp_via_rax(void);
__attribute__((visibility("hidden"))) unsigned long tp_via_movabs(void);
__attribute__((visibility("hidden"))) unsigned long tp_via_rsp(void);

static unsigned long (*const forms[])(void) = {
    tp_via_rcx, tp_via_rdx, tp_via_rbx, tp_via_rsp, tp_via_rbp, tp_via_rsi, tp_via_rdi, tp_via_r8,
    tp_via_r9,  tp_via_r10, tp_via_r11, tp_via_r12, tp_via_r13, tp_via_r14, tp_via_r15, tp_via_movabs,
};

static long slot_offset(void) {
    long offset;
    __asm__("movq slot@gottpoff(%%rip), %0" : "=r"(offset));
    return offset;
}

int module_start(void) {
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    const unsigned long tp = tp_via_rax();
    expect(*(const unsigned long*)tp == tp);
    for (unsigned i = 0; i < sizeof(forms) / sizeof(forms[0]); ++i) {
        expect(forms[i]() == tp);
    }
    // Static TLS written through a pointer loaded into r12 is the one the rax form reads.
    int* through_r12 = (int*)(tp_via_r12() + slot_offset());
    expect(*through_r12 == 100);
    *through_r12 = 7;
    expect(*(int*)(tp + slot_offset()) == 7);
    exit(0);
}
