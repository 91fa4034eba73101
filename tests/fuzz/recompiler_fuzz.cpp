// The shader recompiler, from GCN words to a SPIR-V module for each stage: a program is refused
// by name, or it becomes a module the SPIR-V validator accepts.
//
// Input: byte 0 picks the stage, byte 1 the fragment stage's interpolant count and flags, the rest
// is the program's words.

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/module_validation.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/refusal.h"

namespace {

// Guest memory as the recompiler sees it: every user-data pair, and every pointer read from
// memory, is this address, which is mapped and holds the same words again.
constexpr std::uintptr_t kGuest = 0x200000002000;
constexpr std::uintptr_t kGuestWindow = 0x100000000000; // offsets reach at most 16 GiB past it
constexpr std::size_t kGuestBytes = 16u << 20;
constexpr u32 kGuestWord = 0x2000;

sigjmp_buf g_guest_fault;
bool g_translating = false;
struct sigaction g_sanitizer_segv {};
struct sigaction g_sanitizer_bus {};

// A read past the mapped guest memory: the real process recovers from it the same way. Any
// other fault goes back to the sanitizer's handler, which reports it when it recurs.
void OnFault(int signal, siginfo_t* fault, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(fault->si_addr);
    if (g_translating && address >= kGuest && address - kGuest < kGuestWindow) {
        siglongjmp(g_guest_fault, 1);
    }
    sigaction(signal, signal == SIGSEGV ? &g_sanitizer_segv : &g_sanitizer_bus, nullptr);
}

// In the product a stop outside a translation ends the process; here it aborts with its text.
void AbortOnStop(std::string_view text) {
    std::fprintf(stderr, "STOP outside a translation: %.*s\n", static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

bool Setup() {
    static const Common::ScopedAssertionHandler stops{&AbortOnStop};
    void* const guest = mmap(reinterpret_cast<void*>(kGuest), kGuestBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (guest != reinterpret_cast<void*>(kGuest)) {
        std::abort();
    }
    auto* const words = static_cast<u32*>(guest);
    std::fill_n(words, kGuestBytes / 4, kGuestWord);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &g_sanitizer_segv);
    sigaction(SIGBUS, &action, &g_sanitizer_bus);
    return true;
}

struct StageKind {
    Shader::HwStage hw;
    Shader::SwStage sw;
};

constexpr StageKind kStages[] = {
    {Shader::HwStage::Compute, Shader::SwStage::Compute},
    {Shader::HwStage::Fragment, Shader::SwStage::Fragment},
    {Shader::HwStage::Vertex, Shader::SwStage::Vertex},
    {Shader::HwStage::Export, Shader::SwStage::Vertex},
    {Shader::HwStage::Local, Shader::SwStage::Vertex},
    {Shader::HwStage::Hull, Shader::SwStage::TessellationControl},
    {Shader::HwStage::Vertex, Shader::SwStage::TessellationEval},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static const bool ready = Setup();
    static_cast<void>(ready);
    constexpr std::size_t kHeader = 4;
    if (size < kHeader + 4) {
        return 0;
    }
    const StageKind stage = kStages[data[0] % std::size(kStages)];
    std::vector<u32> code((size - kHeader) / 4);
    std::memcpy(code.data(), data + kHeader, code.size() * 4);

    static std::array<u32, 16> user_data;
    user_data.fill(kGuestWord);
    Shader::Info info{stage.hw, stage.sw, 0x77, user_data, kGuest};
    Shader::RuntimeInfo runtime{stage.sw, stage.hw};
    runtime.num_user_data = 16;
    runtime.num_allocated_vgprs = 64;
    switch (stage.hw) {
    case Shader::HwStage::Compute:
        // One wave, or four that may take the guest's branches apart.
        runtime.cs_info.workgroup_size = {(data[1] & 0x80) != 0 ? 256u : 64u, 1, 1};
        runtime.cs_info.shared_memory_size = 1024;
        break;
    case Shader::HwStage::Fragment: {
        auto& fs = runtime.fs_info;
        fs.num_inputs = data[1] & 0x1F;
        fs.addr_flags = data[2] & 0x7F;
        fs.en_flags = fs.addr_flags;
        for (u32 i = 0; i < fs.num_inputs; ++i) {
            fs.inputs[i].param_index = static_cast<u8>((i * 7 + data[3]) & 0x1F);
            fs.inputs[i].is_flat = ((data[1] >> 5) & 1) != 0 && (i & 1) != 0;
            fs.inputs[i].is_default = ((data[1] >> 6) & 1) != 0 && (i & 1) == 0;
        }
        for (auto& target : fs.color_buffers) {
            target.format = 9u << 13;
            target.swizzle = {0, 1, 2, 3};
        }
        break;
    }
    case Shader::HwStage::Hull:
        runtime.hs_info.num_input_cps = 3;
        runtime.hs_info.num_output_cps = 3;
        runtime.hs_info.output_cp_stride = 16;
        runtime.hs_info.input_cp_stride = 16;
        runtime.hs_info.tess_type = 1;
        break;
    default:
        runtime.vs_info.num_outputs = 1;
        break;
    }
    Shader::Profile profile;
    profile.supports_float64 = true;
    profile.subgroup_size = 8;
    profile.max_shared_memory_size = 32768;

    static Shader::Pools pools;
    std::vector<u32> module;
    bool refused = false;
    g_translating = true;
    if (sigsetjmp(g_guest_fault, 1) == 0) {
        try {
            Shader::IR::Program program =
                Shader::TranslateProgram(code, pools, info, runtime, profile);
            Shader::Backend::Bindings bindings{};
            module = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        } catch (const Shader::Refused&) {
            refused = true;
        }
    } else {
        refused = true;
    }
    g_translating = false;
    if (!refused) {
        const std::string error = Shader::Backend::SPIRV::ValidateModule(module);
        if (!error.empty()) {
            // A module Vulkan would refuse, produced without a word.
            std::fprintf(stderr, "%s program: %s\n",
                         std::string{Shader::StageName(stage.hw)}.c_str(), error.c_str());
            std::abort();
        }
    }
    return 0;
}
