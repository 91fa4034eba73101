#pragma once

#include <cstddef>

// Row of the import-name table: "NID#library" and the entry point's readable name.
struct ImportNameEntry {
    const char* import;
    const char* name;
};

// Row of a service family's table keyed by readable name.
struct ExportEntry {
    const char* name;
    void* function;
};

// Row of a service family's table keyed by "NID#library".
struct NidExportEntry {
    const char* import;
    void* function;
};

extern const ImportNameEntry import_names[];
extern const std::size_t import_name_count;

extern "C" {
// Host address for an import, or null when nothing in the runtime or the GPU library serves it.
void* runtime_resolve(const char* import, int is_data);
// Function of the table row whose name is the import's readable name, or 0.
void* runtime_lookup(const ExportEntry* table, std::size_t count, const char* import);
// Readable name of an import, or null.
const char* runtime_symbol(const char* import);
// Readable name of an import for reports (never null).
const char* runtime_import_name(const char* import);
}
