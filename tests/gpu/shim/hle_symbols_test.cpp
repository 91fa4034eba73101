/*
 * Fills the symbol table through a SymbolsResolver and looks names up through the exported C
 * functions. A lookup compares just the part before the first '#', and the earliest row with that
 * NID wins.
 */
#include <gtest/gtest.h>

#include "core/loader/symbols_resolver.h"
#include "gpu/shim/velmoraportgpu.h"

namespace {

TEST(HleSymbols, LookupByNidOnly) {
    EXPECT_EQ(velmoraportgpu_symbol_count(), 0u);
    EXPECT_EQ(velmoraportgpu_resolve("8zTFvBIAIN8#libkernel"), nullptr);

    // A local object, yet its rows are visible to the exported functions, which are never handed
    // it.
    Core::Loader::SymbolsResolver sym;
    using Core::Loader::SymbolType;
    sym.AddSymbol("8zTFvBIAIN8", "libSceGnmDriver", "libSceGnmDriver", SymbolType::Function,
                  0x1000);
    sym.AddSymbol("uMei1W9uyNo", "libSceVideoOut", "libSceVideoOut", SymbolType::Function, 0x2000);
    // A repeated NID still adds a row, so the count is 3, but lookups keep returning 0x1000 and
    // not this 0x3000.
    sym.AddSymbol("8zTFvBIAIN8", "libkernel", "libkernel", SymbolType::Function, 0x3000);
    EXPECT_EQ(velmoraportgpu_symbol_count(), 3u);

    struct Case {
        const char* name;
        uintptr_t expected;
    };
    const Case cases[] = {
        {"8zTFvBIAIN8#libkernel", 0x1000},       // registered under another library; first row
        {"8zTFvBIAIN8", 0x1000},                 // bare NID
        {"uMei1W9uyNo#libScePosix", 0x2000},     // library part ignored
        {"uMei1W9uyNo#libkernel#extra", 0x2000}, // key ends at the first '#'
        {"#libkernel", 0},                       // empty NID
        {"", 0},
        {"uMei1W9uyN#libkernel", 0},             // prefix of a NID
        {"uMei1W9uyNoX", 0},                     // longer than a NID
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(velmoraportgpu_resolve(c.name)), c.expected)
            << c.name;
    }
    EXPECT_EQ(velmoraportgpu_resolve(nullptr), nullptr);
}

} // namespace
