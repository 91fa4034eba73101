#include "core/loader/symbols_resolver.h"

#include <string>
#include <vector>

namespace Core::Loader {

namespace {

struct Symbol {
    std::string nid;
    std::string library;
    std::string module;
    u64 address;
};

// Appended to only on the game thread during start-up, before the first lookup; no lock.
std::vector<Symbol> g_symbols;

} // namespace

void SymbolsResolver::AddSymbol(const char* nid, const char* library, const char* module,
                                SymbolType /*type*/, u64 address) {
    g_symbols.push_back(Symbol{nid, library, module, address});
}

u64 ResolveImport(std::string_view import_name) {
    const std::string_view key = import_name.substr(0, import_name.find('#'));
    if (key.empty()) {
        return 0;
    }
    for (const Symbol& symbol : g_symbols) {
        if (symbol.nid == key) {
            return symbol.address;
        }
    }
    return 0;
}

u32 SymbolCount() {
    return static_cast<u32>(g_symbols.size());
}

} // namespace Core::Loader
