#include "title.h"

// Game code that the runtime's hooks change: the health store of the health cheat and the red-orb
// setter with its three call sites, written byte for byte as the game has them. The title runs
// each once and exits with 40, plus 1 when the player's health stayed at its maximum (the cheat)
// and plus 2 when every orb gain was doubled; an answer that is neither the hooked nor the game's
// own exits with the number of that check.

struct Actor {
    _Alignas(16) unsigned char bytes[0x300];
};

#define HIDDEN __attribute__((visibility("hidden")))
HIDDEN void health_store(struct Actor* actor, float health);
HIDDEN void orb_gain_direct(struct Actor* object, float amount);
HIDDEN void orb_gain_added(struct Actor* object, float amount, long added);
HIDDEN void orb_gain_moved(struct Actor* object, float amount, long added);

__asm__(
    ".pushsection .rodata\n"
    ".p2align 2\n"
    "orb_limit: .float 1.0e9\n"
    ".popsection\n"
    ".text\n"
    // health_store(actor, health): r13 = actor; the game's store of the health float, then
    // mov rax, [r13]; mov rdi, r13.
    ".globl health_store\n.hidden health_store\n"
    "health_store:\n"
    "  push %r13\n"
    "  mov %rdi, %r13\n"
    "  .byte 0xc4, 0xc1, 0x7a, 0x11, 0x85, 0xcc, 0x01, 0x00, 0x00\n"
    "  .byte 0x49, 0x8b, 0x45, 0x00, 0x4c, 0x89, 0xef\n"
    "  pop %r13\n"
    "  ret\n"
    // The red-orb setter: the amount clamped, then stored at +0x1e8.
    "orb_setter:\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"
    "  vminss orb_limit(%rip), %xmm0, %xmm0\n"
    "  .byte 0xc5, 0xfa, 0x11, 0x87, 0xe8, 0x01, 0x00, 0x00\n"
    "  pop %rbp\n"
    "  ret\n"
    // Call site 0: mov rdi, rbx; call; vcvttss2si rsi, [rbp-0x10]; mov edi, 4.
    ".globl orb_gain_direct\n.hidden orb_gain_direct\n"
    "orb_gain_direct:\n"
    "  push %rbx\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"
    "  sub $0x18, %rsp\n"
    "  mov %rdi, %rbx\n"
    "  .byte 0x48, 0x89, 0xdf\n"
    "  call orb_setter\n"
    "  .byte 0xc4, 0xe1, 0xfa, 0x2c, 0x75, 0xf0, 0xbf, 0x04, 0x00, 0x00, 0x00\n"
    "  leave\n"
    "  pop %rbx\n"
    "  ret\n"
    // Call site 1: amount + added, call, mov esi, [rbx+0x144].
    ".globl orb_gain_added\n.hidden orb_gain_added\n"
    "orb_gain_added:\n"
    "  push %rbx\n"
    "  mov %rdi, %rbx\n"
    "  mov %rsi, %rax\n"
    "  .byte 0xc4, 0xe1, 0xfa, 0x2a, 0xc8, 0xc5, 0xfa, 0x58, 0xc1\n"
    "  call orb_setter\n"
    "  .byte 0x8b, 0xb3, 0x44, 0x01, 0x00, 0x00\n"
    "  pop %rbx\n"
    "  ret\n"
    // Call site 2: amount + added, mov rdi, r14, call.
    ".globl orb_gain_moved\n.hidden orb_gain_moved\n"
    "orb_gain_moved:\n"
    "  push %r14\n"
    "  mov %rdi, %r14\n"
    "  mov %rsi, %rax\n"
    "  .byte 0xc4, 0xe1, 0xfa, 0x2a, 0xc8, 0xc5, 0xfa, 0x58, 0xc1, 0x4c, 0x89, 0xf7\n"
    "  call orb_setter\n"
    "  pop %r14\n"
    "  ret\n");

static struct Actor player, enemy, orbs;

static float get(const struct Actor* actor, unsigned offset) {
    float value;
    memcpy(&value, actor->bytes + offset, 4);
    return value;
}

static void set(struct Actor* actor, unsigned offset, float value) {
    memcpy(actor->bytes + offset, &value, 4);
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    enemy.bytes[0x298] = 1;
    set(&player, 0x1d0, 100.0f);
    set(&enemy, 0x1d0, 100.0f);
    health_store(&player, 25.0f);
    health_store(&enemy, 25.0f);
    const float health = get(&player, 0x1cc);
    expect(health == 100.0f || health == 25.0f);
    expect(get(&enemy, 0x1cc) == 25.0f);
    const int cheat = health == 100.0f;

    // Each gain of 50 is 100 when doubled; a loss passes unchanged either way.
    set(&orbs, 0x1e8, 100.0f);
    orb_gain_direct(&orbs, 150.0f);
    const float first = get(&orbs, 0x1e8);
    expect(first == 200.0f || first == 150.0f);
    const float step = first - 100.0f;
    orb_gain_added(&orbs, first, 50);
    expect(get(&orbs, 0x1e8) == first + step);
    orb_gain_moved(&orbs, first + step, 50);
    expect(get(&orbs, 0x1e8) == first + 2 * step);
    orb_gain_direct(&orbs, 30.0f);
    expect(get(&orbs, 0x1e8) == 30.0f);
    exit(40 + cheat + (step == 100.0f ? 2 : 0));
}
