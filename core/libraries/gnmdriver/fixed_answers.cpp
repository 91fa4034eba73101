// The entry points that only answer, and the library's rows.

#include <cstddef>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gnmdriver_table.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::GnmDriver {

namespace {

// Fills the loader's symbol table with the graphics driver's entry points, both the working
// functions and those that only log and give a fixed answer. AddRows expands the row list, and the
// family of each row decides the address: the function of that name itself, or a template instance
// made for that family and name. What such an instance logs and returns is looked up through
// AnswerOf.
template <std::size_t N>
struct EntryName {
    char text[N]{};
    // Lets a string literal serve as a template argument. N counts the terminating zero, so `text`
    // can be logged as a C string.
    consteval EntryName(const char (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = name[i];
        }
    }
};

// One function per entry point name, so a NID listed under two libraries resolves to one
// address.
template <Family family, EntryName name>
void LogAnswer() {
    constexpr FixedAnswerOf answer = AnswerOf(family);
    if (Common::Log::ShouldLog(answer.level)) {
        Common::Log::Write("Lib.GnmDriver", answer.level, __FILE__, __LINE__, name.text,
                           answer.text);
    }
}

template <Family family, EntryName name>
s32 Answer() {
    LogAnswer<family, name>();
    return static_cast<s32>(AnswerOf(family).result);
}

template <Family family, EntryName name>
void AnswerNothing() {
    LogAnswer<family, name>();
}

template <Family family, EntryName name>
u64 FixedAnswerAddress() {
    // The two functions differ in return type, so one is picked at compile time.
    if constexpr (AnswerOf(family).returns) {
        return reinterpret_cast<u64>(&Answer<family, name>);
    } else {
        return reinterpret_cast<u64>(&AnswerNothing<family, name>);
    }
}

} // namespace

void AddRows(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const char* library;
        u64 address;
    };
#define GNM_ADDRESS_Own(name) reinterpret_cast<u64>(&name)
#define GNM_ADDRESS_FIXED(name, family) FixedAnswerAddress<Family::family, #name>()
#define GNM_ADDRESS_A(name) GNM_ADDRESS_FIXED(name, A)
#define GNM_ADDRESS_B(name) GNM_ADDRESS_FIXED(name, B)
#define GNM_ADDRESS_C(name) GNM_ADDRESS_FIXED(name, C)
#define GNM_ADDRESS_D(name) GNM_ADDRESS_FIXED(name, D)
#define GNM_ADDRESS_E(name) GNM_ADDRESS_FIXED(name, E)
#define GNM_ADDRESS_F(name) GNM_ADDRESS_FIXED(name, F)
#define GNM_ADDRESS_G(name) GNM_ADDRESS_FIXED(name, G)
#define GNM_ADDRESS_H(name) GNM_ADDRESS_FIXED(name, H)
#define GNM_ADDRESS_I(name) GNM_ADDRESS_FIXED(name, I)
#define GNM_ADDRESS_J(name) GNM_ADDRESS_FIXED(name, J)
#define GNM_ADDRESS_K(name) GNM_ADDRESS_FIXED(name, K)
#define GNM_ADDRESS_L(name) GNM_ADDRESS_FIXED(name, L)
// A row of family A named foo becomes FixedAnswerAddress<Family::A, "foo">(), while family Own
// becomes &foo and needs that function declared.
#define X(name, nid, library, family) {nid, library, GNM_ADDRESS_##family(name)},
    const Row rows[] = {GNMDRIVER_ROWS(X)};
#undef X
    for (const Row& row : rows) {
        sym->AddSymbol(row.nid, row.library, "libSceGnmDriver",
                       Core::Loader::SymbolType::Function, row.address);
    }
}

} // namespace Libraries::GnmDriver
