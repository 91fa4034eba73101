#include "runtime/core/faults.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/isa_rewrite.h"
#include "runtime/core/loader.h"
#include "runtime/core/text_parser.h"

extern "C" {
__attribute__((visibility("default"), tls_model("initial-exec"))) __thread void*
    runtime_fault_recover = nullptr;
}

namespace {

// Runs copy with the calling thread's recovery slot armed: false when it faulted on memory no
// handler gives back. An outer slot (a nested copy) is put back afterwards.
template <typename Copy>
bool recovering(Copy&& copy) {
    void* const outer = runtime_fault_recover;
    sigjmp_buf target;
    if (sigsetjmp(target, 0) != 0) {
        runtime_fault_recover = outer;
        return false;
    }
    runtime_fault_recover = &target;
    asm volatile("" ::: "memory");
    copy();
    asm volatile("" ::: "memory");
    runtime_fault_recover = outer;
    return true;
}

} // namespace

bool guest_store(void* to, const void* from, u64 size) {
    return size == 0 || recovering([&] { std::memcpy(to, from, size); });
}

bool guest_load(void* to, const void* from, u64 size) {
    return size == 0 || recovering([&] { std::memcpy(to, from, size); });
}

bool guest_touch(void* buffer, u64 size, u64 page) {
    if (size == 0) {
        return true;
    }
    const u64 start = reinterpret_cast<u64>(buffer);
    return recovering([&] {
        __atomic_fetch_add(static_cast<u8*>(buffer), u8{0}, __ATOMIC_RELAXED);
        for (u64 at = (start / page + 1) * page; at - start < size; at += page) {
            __atomic_fetch_add(reinterpret_cast<u8*>(at), u8{0}, __ATOMIC_RELAXED);
        }
    });
}

namespace {

struct KnownFault {
    u64 offset;
    u64 resume;
};

constexpr KnownFault known_faults[] = {
    {0xC33D55, 0xC33D9F},
    {0xC33CF0, 0xC33D9F},
};

bool known_armed = false;

constexpr int greg_of_block[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                   REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                   REG_R12, REG_R13, REG_R14, REG_R15};

void write_all(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(2, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void put_line(const char* line) {
    write_all(line, std::strlen(line));
}

void put_hex(char* at, u64 value) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        at[i] = digits[value & 0xF];
        value >>= 4;
    }
}

u64 image_base() {
    return reinterpret_cast<u64>(loader.boot.image);
}

bool in_game_code(u64 address);

// The executable segments of the host's loaded objects, taken when the handlers are installed
// and again before a fault report: the watchdog's dump runs in a signal handler, where the
// loader's own lists cannot be asked.
struct CodeRange {
    u64 start;
    u64 end;
};
constexpr int kCodeRanges = 256;
CodeRange code_ranges[kCodeRanges];
int code_range_count = 0;

int note_code_ranges(dl_phdr_info* info, std::size_t, void*) {
    for (int i = 0; i < info->dlpi_phnum && code_range_count < kCodeRanges; ++i) {
        const ElfW(Phdr)& h = info->dlpi_phdr[i];
        if (h.p_type == PT_LOAD && (h.p_flags & PF_X) != 0) {
            const u64 start = info->dlpi_addr + h.p_vaddr;
            code_ranges[code_range_count++] = {start, start + h.p_memsz};
        }
    }
    return 0;
}

void refresh_code_ranges() {
    code_range_count = 0;
    dl_iterate_phdr(note_code_ranges, nullptr);
}

// A return address a frame chain may hold: in the game's code or in the host's. A word that is
// neither (guest data such as 0x2525252525252525) ends the chain.
bool code_address(u64 address) {
    if (in_game_code(address)) {
        return true;
    }
    for (int i = 0; i < code_range_count; ++i) {
        if (address >= code_ranges[i].start && address < code_ranges[i].end) {
            return true;
        }
    }
    return false;
}

// The interrupted context's frame chain: its instruction pointer, then the return address of
// each frame found through the saved frame pointers, up to the first that is not code. The
// stack is read with a call that reports a bad address instead of faulting, since game code
// may have destroyed it.
template <typename Visit>
void walk_frames(const ucontext_t* uc, int limit, Visit&& visit) {
    const greg_t* g = uc->uc_mcontext.gregs;
    u64 address = static_cast<u64>(g[REG_RIP]);
    u64 frame = static_cast<u64>(g[REG_RBP]);
    for (int i = 0; i < limit; ++i) {
        visit(i, address);
        if (frame == 0) {
            return;
        }
        u64 words[2];
        iovec local{words, sizeof(words)};
        iovec remote{reinterpret_cast<void*>(frame), sizeof(words)};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != sizeof(words) ||
            words[0] <= frame) {
            return;
        }
        address = words[1];
        frame = words[0];
        if (!code_address(address)) {
            return;
        }
    }
}

// Reads through the kernel, which reports a bad address instead of faulting.
bool read_words(u64 address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool in_game_code(u64 address) {
    const BootImage& b = loader.boot;
    if (b.image == nullptr || address < image_base()) {
        return false;
    }
    const u64 offset = address - image_base();
    for (u64 i = 0; i < b.segment_count; ++i) {
        const BootSegment& s = b.segments[i];
        if ((s.flags & 1) != 0 && offset >= s.offset && offset - s.offset < s.size) {
            return true;
        }
    }
    return false;
}

// Whether the bytes before a return address end in a call: E8 rel32, or FF /2 in any of its
// register and memory forms.
bool follows_call(u64 address) {
    u8 before[7] = {};
    const u64 held = std::min<u64>(sizeof(before), address - image_base());
    if (!read_words(address - held, before + sizeof(before) - held, held)) {
        return false;
    }
    if (before[2] == 0xE8) {
        return true;
    }
    for (const int length : {2, 3, 4, 6, 7}) {
        const u8 opcode = before[7 - length];
        const u8 modrm = before[8 - length];
        if (opcode == 0xFF && (modrm & 0x38) == 0x10) {
            return true;
        }
    }
    return false;
}

// The game's call that led here: the first word on the stack that returns into the game's code
// right after a call. A host function the game called, or a call through a bad pointer, has
// no frame the chain below can follow back into the game.
bool guest_caller(u64 stack, u64* offset) {
    u64 words[64];
    for (int chunk = 0; chunk < 128; ++chunk) {
        const u64 at = stack + static_cast<u64>(chunk) * sizeof(words);
        if (!read_words(at, words, sizeof(words))) {
            return false;
        }
        for (const u64 word : words) {
            if (in_game_code(word) && follows_call(word)) {
                *offset = word - image_base();
                return true;
            }
        }
    }
    return false;
}

constexpr u64 alternate_stack_size = 256 * 1024;

// A signal another process (or this one) sent with kill, sigqueue or tgkill rather than one the
// processor raised: its address and registers say nothing, and nothing may resume it.
bool sent_by_process(const siginfo_t* info) {
    return info->si_code <= 0;
}

[[noreturn]] void report(int signal, siginfo_t* info, ucontext_t* uc) {
    char line[512];
    const u64 rip = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
    auto* table = static_cast<IsaTable*>(loader.isa_table);
    char suffix[128] = "";
    bool guest = loader.boot.image != nullptr && rip - image_base() <= 0x0FFFFFFF;
    const s64 stub_site = isa_rewrite_site_of_stub(table, rip);
    if (stub_site >= 0) {
        const IsaSite& s = table->sites[stub_site];
        std::snprintf(suffix, sizeof(suffix), " While emulating site 0x%llx (%s)",
                      static_cast<unsigned long long>(s.site), isa_kind_name(s.kind));
        guest = true;
    }
    Dl_info where{};
    if (sent_by_process(info)) {
        std::snprintf(line, sizeof(line), "Signal %d sent by process %d (user %d, code %d)\n", signal,
                      static_cast<int>(info->si_pid), static_cast<int>(info->si_uid), info->si_code);
    } else if (guest) {
        std::snprintf(line, sizeof(line), "Guest fault (signal %d) at guest offset 0x%lx, address %p%s\n",
                      signal, static_cast<unsigned long>(rip - image_base()), info->si_addr,
                      suffix);
    } else if (dladdr(reinterpret_cast<void*>(rip), &where) != 0 && where.dli_fname != nullptr) {
        std::snprintf(line, sizeof(line), "Host fault (signal %d) in %s+0x%lx (%s), address %p\n",
                      signal, where.dli_fname,
                      static_cast<unsigned long>(rip - reinterpret_cast<u64>(where.dli_fbase)),
                      where.dli_sname != nullptr ? where.dli_sname : "?", info->si_addr);
    } else {
        std::snprintf(line, sizeof(line), "Fault (signal %d) at RIP %p, address %p\n", signal,
                      reinterpret_cast<void*>(rip), info->si_addr);
    }
    put_line(line);
    u64 caller = 0;
    if (!guest && guest_caller(static_cast<u64>(uc->uc_mcontext.gregs[REG_RSP]), &caller)) {
        std::snprintf(line, sizeof(line), "  called from guest offset 0x%lx\n",
                      static_cast<unsigned long>(caller));
        put_line(line);
    }
    if (loader.gpu_enabled) {
        velmoraportgpu_dump_guest_writes(uc);
    }
    refresh_code_ranges();
    // No unwinder here: it would walk game frames that carry no unwind tables.
    walk_frames(uc, 30, [&line](int i, u64 address) {
        Dl_info f{};
        const int index = i + 2;
        if (dladdr(reinterpret_cast<void*>(address), &f) != 0 && f.dli_fname != nullptr) {
            std::snprintf(line, sizeof(line), "  #%d %s+0x%lx (%s)\n", index, f.dli_fname,
                          static_cast<unsigned long>(address - reinterpret_cast<u64>(f.dli_fbase)),
                          f.dli_sname != nullptr ? f.dli_sname : "?");
        } else {
            std::snprintf(line, sizeof(line), "  #%d %p\n", index, reinterpret_cast<void*>(address));
        }
        put_line(line);
    });
    if (table != nullptr) {
        isa_rewrite_report(table, stderr);
        std::fflush(stderr);
    }
    _exit(128 + signal);
}

void install(int signal, void (*handler)(int, siginfo_t*, void*), int flags) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void sleep_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0) {
    }
}

} // namespace

void faults_install() {
    refresh_code_ranges();
    // On the thread's alternate stack when it has one: game code may have used up or
    // destroyed its own.
    install(SIGSEGV, fault, SA_ONSTACK);
    install(SIGILL, fault, SA_ONSTACK);
    install(SIGBUS, fault, SA_ONSTACK);
    install(SIGTRAP, fault, SA_ONSTACK);
    install(SIGUSR2, thread_dump, SA_RESTART | SA_ONSTACK);
    install(SIGALRM, watchdog, SA_ONSTACK);
}

void* faults_thread_stack_install() {
    const u64 guard = static_cast<u64>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, guard + alternate_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    mprotect(mapping, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<u8*>(mapping) + guard;
    stack.ss_size = alternate_stack_size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, guard + alternate_stack_size);
        return nullptr;
    }
    return mapping;
}

void faults_thread_stack_release(void* mapping) {
    if (mapping == nullptr) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, static_cast<u64>(sysconf(_SC_PAGESIZE)) + alternate_stack_size);
}

void faults_arm_known(const BootImage* b) {
    known_armed = false;
    for (const TextParserRun& code : kTextParserCode) {
        if (boot_segment_holding(b, code.offset, code.length) == nullptr ||
            std::memcmp(b->image + code.offset, code.bytes, code.length) != 0) {
            return;
        }
    }
    for (const KnownFault& k : known_faults) {
        const BootSegment* s = boot_segment_holding(b, k.offset, 1);
        const BootSegment* r = boot_segment_holding(b, k.resume, 1);
        if (s == nullptr || r == nullptr || (s->flags & segment_execute) == 0 ||
            (r->flags & segment_execute) == 0) {
            return;
        }
    }
    known_armed = true;
}

u64 faults_known_resume(u64 offset) {
    if (!known_armed) {
        return 0;
    }
    for (const KnownFault& k : known_faults) {
        if (k.offset == offset) {
            return k.resume;
        }
    }
    return 0;
}

// The handler chain. Steps that resume allocate nothing and print nothing; only the fatal
// report formats text, walks the stack and calls into the GPU library.
void fault(int signal, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* g = uc->uc_mcontext.gregs;
    auto* table = static_cast<IsaTable*>(loader.isa_table);
    if (sent_by_process(info)) {
        report(signal, info, uc);
    }
    if (signal == SIGTRAP && table != nullptr) {
        u64 block[isa_block_words];
        block[0] = static_cast<u64>(g[REG_EFL]);
        for (int r = 0; r < 16; ++r) {
            block[1 + r] = static_cast<u64>(g[greg_of_block[r]]);
        }
        u64 next = 0;
        if (isa_rewrite_trap(table, static_cast<u64>(g[REG_RIP]) - 1, block, &next) != 0) {
            g[REG_EFL] = static_cast<greg_t>(block[0]);
            for (int r = 0; r < 16; ++r) {
                g[greg_of_block[r]] = static_cast<greg_t>(block[1 + r]);
            }
            g[REG_RIP] = static_cast<greg_t>(next);
            return;
        }
        report(signal, info, uc);
    }
    if (signal == SIGSEGV || signal == SIGBUS) {
        if (loader.gpu_enabled && velmoraportgpu_handle_fault(context, info->si_addr)) {
            return;
        }
        if (loader.boot.image != nullptr) {
            const u64 resume = faults_known_resume(static_cast<u64>(g[REG_RIP]) - image_base());
            if (resume != 0) {
                g[REG_RIP] = static_cast<greg_t>(image_base() + resume);
                return;
            }
        }
        if (runtime_fault_recover != nullptr) {
            auto* target = static_cast<sigjmp_buf*>(runtime_fault_recover);
            runtime_fault_recover = nullptr;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            siglongjmp(*target, 1);
        }
    }
    report(signal, info, uc);
}

void dump_frames(const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    const u64 tid = static_cast<u64>(static_cast<s64>(static_cast<s32>(gettid())));
    char head[] = "  tid=0000000000000000 rdi=0000000000000000\n";
    put_hex(head + 6, tid);
    put_hex(head + 27, static_cast<u64>(g[REG_RDI]));
    write_all(head, sizeof(head) - 1);
    walk_frames(uc, 24, [tid](int, u64 address) {
        char line[] = "  tid=0000000000000000 rip=0000000000000000 image-relative=0000000000000000 "
                      "host-relative=0000000000000000\n";
        put_hex(line + 6, tid);
        put_hex(line + 27, address);
        put_hex(line + 59, address - image_base());
        put_hex(line + 90, address - loader.exe_base);
        write_all(line, sizeof(line) - 1);
    });
}

void thread_dump(int, siginfo_t*, void* context) {
    dump_frames(context);
}

void watchdog(int signal, siginfo_t*, void* context) {
    put_line("STOP: watchdog timeout; thread stacks:\n");
    dump_frames(context);
    const pid_t self = gettid();
    const pid_t process = getpid();
    const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const char*>(buffer + at);
                u16 record = 0;
                std::memcpy(&record, entry + 16, 2);
                const char* name = entry + 19;
                pid_t tid = 0;
                bool number = name[0] != '\0';
                for (const char* c = name; *c != '\0'; ++c) {
                    number = number && *c >= '0' && *c <= '9';
                    tid = tid * 10 + (*c - '0');
                }
                if (number && tid != self) {
                    syscall(SYS_tgkill, process, tid, SIGUSR2);
                    sleep_ms(20);
                }
                at += record;
            }
        }
        close(dir);
    }
    sleep_ms(100);
    _exit(128 + signal);
}
