#include "runtime/core/cpu.h"

#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/loader.h"

#include "common/switches.h"

namespace {

struct SetTest {
    const char* name;
    int word; // 0 leaf 1 ECX, 1 leaf 7 EBX, 2 extended ECX
    int bit;
    u32 mask;
};

constexpr SetTest required_sets[] = {
    {"SSE4.2", 0, 20, 0},
    {"POPCNT", 0, 23, 0},
    {"AVX", 0, 28, 0},
};

constexpr SetTest rewritable_sets[] = {
    {"MOVBE", 0, 22, isa_set_movbe},
    {"F16C", 0, 29, isa_set_f16c},
    {"BMI1", 1, 3, isa_set_bmi1},
    {"LZCNT", 2, 5, isa_set_lzcnt},
};

bool has(const SetTest& t, u64 words, u32 ext) {
    const u64 word = t.word == 0 ? (words & 0xFFFFFFFF) : t.word == 1 ? words >> 32 : ext;
    return (word >> t.bit & 1) != 0;
}

void append(char* text, std::size_t size, const char* name) {
    const std::size_t used = std::strlen(text);
    std::snprintf(text + used, size - used, "%s%s", used == 0 ? "" : ", ", name);
}

} // namespace

CpuFeatureWords cpu_feature_words() {
    CpuFeatureWords f{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    const unsigned highest = a;
    if (highest >= 1) {
        __cpuid(1, a, b, c, d);
        f.words = c;
    }
    if (highest >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.words |= static_cast<u64>(b) << 32;
    }
    __cpuid(0x80000000, a, b, c, d);
    if (a >= 0x80000001) {
        __cpuid(0x80000001, a, b, c, d);
        f.ext = c;
    }
    return f;
}

int cpu_missing_fatal(u64 words, u32 ext, char* text, std::size_t size) {
    text[0] = '\0';
    int missing = 0;
    for (const SetTest& t : required_sets) {
        if (!has(t, words, ext)) {
            append(text, size, t.name);
            ++missing;
        }
    }
    return missing;
}

u32 cpu_missing_rewritable(u64 words, u32 ext, char* text, std::size_t size) {
    text[0] = '\0';
    u32 mask = 0;
    for (const SetTest& t : rewritable_sets) {
        if (!has(t, words, ext)) {
            append(text, size, t.name);
            mask |= t.mask;
        }
    }
    return mask;
}

void cpu_mask_names(u32 mask, char* text, std::size_t size) {
    text[0] = '\0';
    for (const SetTest& t : rewritable_sets) {
        if ((mask & t.mask) != 0) {
            append(text, size, t.name);
        }
    }
}

int cpu_supported(char* text) {
    text[0] = '\0';
    const char* check = Common::Switches::Text("VELMORA_CPU_CHECK");
    if (check != nullptr && std::strcmp(check, "0") == 0) {
        return 1;
    }
    const CpuFeatureWords f = cpu_feature_words();
    char fatal[128];
    if (cpu_missing_fatal(f.words, f.ext, fatal, sizeof(fatal)) != 0) {
        std::fprintf(stderr, "STOP: this CPU lacks instruction sets the game's code uses: %s (Intel Sandy "
                    "Bridge 2011 or newer, or AMD FX or newer, is needed)\n",
                    fatal);
        return 0;
    }
    loader.cpu_missing_sets = cpu_missing_rewritable(f.words, f.ext, text, 128);
    return 1;
}
