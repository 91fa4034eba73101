// A rewritten site costs a stub (register save, call, restore) or, as a breakpoint, a signal.
// Measure both against the instruction itself in one run: the stub should stay within a small
// multiple of the native cost, the breakpoint is the slow fallback.
#include <benchmark/benchmark.h>
#include <cstring>

#include <sys/mman.h>

#include "runtime/core/faults.h"
#include "runtime/core/isa_rewrite.h"
#include "runtime/core/loader.h"

namespace {

using Fn = u64 (*)(u64);

// tzcnt rax, rdi; ret (5-byte site: a jump stub) and tzcnt eax, edi; jmp +0; ret (4-byte site
// before a branch: a breakpoint).
struct Rewritten {
    Fn native;
    Fn stub;
    Fn breakpoint;
};

IsaSite make_site(u64 offset, const u8* bytes, u8 length, u8 size, u8 mode) {
    IsaSite s{};
    s.site = offset;
    s.length = length;
    s.kind = 4;
    s.size = size;
    s.mode = mode;
    s.dst = 0;
    s.src1 = 7;
    s.src2 = s.base = s.index = isa_no_register;
    std::memcpy(s.bytes, bytes, length);
    return s;
}

const Rewritten& code() {
    static Rewritten r = [] {
        auto* page = static_cast<u8*>(mmap(nullptr, 0x3000, PROT_READ | PROT_WRITE | PROT_EXEC,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const u8 wide[] = {0xF3, 0x48, 0x0F, 0xBC, 0xC7, 0xC3};
        const u8 narrow[] = {0xF3, 0x0F, 0xBC, 0xC7, 0xEB, 0x00, 0xC3};
        std::memcpy(page, wide, sizeof(wide));
        std::memcpy(page + 0x100, wide, sizeof(wide));
        std::memcpy(page + 0x200, narrow, sizeof(narrow));
        static IsaSite sites[2] = {make_site(0x100, wide, 5, 64, isa_mode_jump),
                                   make_site(0x200, narrow, 4, 32, isa_mode_int3)};
        static u64 counters[2];
        static IsaTable table{sites, counters, 2, 0x1000, {}, nullptr, nullptr};
        IsaRewriteResult result;
        isa_rewrite_apply(&result, &table, page, page + 0x1000, ~0u);
        faults_install();
        loader.boot.image = page;
        loader.isa_table = &table;
        return Rewritten{reinterpret_cast<Fn>(page), reinterpret_cast<Fn>(page + 0x100),
                         reinterpret_cast<Fn>(page + 0x200)};
    }();
    return r;
}

void Site(benchmark::State& state) {
    const Rewritten& r = code();
    const Fn fn = state.range(0) == 0 ? r.native : state.range(0) == 1 ? r.stub : r.breakpoint;
    u64 value = 0x1000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(value));
        value += 0x1000;
    }
}
BENCHMARK(Site)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"native_stub_int3"});

} // namespace
