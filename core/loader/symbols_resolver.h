#pragma once

#include <string_view>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : u32 {
    Function = 0,
};

// Handle passed to every library registration. It holds nothing: all rows go to the one
// process-wide HLE symbol table, which is filled at start-up and read-only afterwards.
class SymbolsResolver {
public:
    void AddSymbol(const char* nid, const char* library, const char* module, SymbolType type,
                   u64 address);
};

// The address registered for the import's NID ("NID#library" or a bare NID; the library part
// is ignored), or 0. The first row of a NID wins.
u64 ResolveImport(std::string_view import_name);

u32 SymbolCount();

} // namespace Core::Loader
