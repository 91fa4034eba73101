#pragma once

#include <cstddef>

#include "runtime/core/exports.h"

// Row of the import-name table: "NID#library" and the entry point's readable name.
struct ImportNameEntry {
    const char* import;
    const char* name;
};

extern const ImportNameEntry import_names[];
extern const std::size_t import_name_count;

extern "C" {
// Host address for an import, or null when nothing in the runtime or the GPU library serves it.
void* runtime_resolve(const char* import, int is_data);
// Readable name of an import, or null.
const char* runtime_symbol(const char* import);
// Readable name of an import for reports (never null).
const char* runtime_import_name(const char* import);
}
