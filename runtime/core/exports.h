#pragma once

#include <cstddef>

// Rows of the service families' entry-point tables. A family's resolve function answers an
// import name ("NID#library") with its host function or null.
struct ExportEntry {
    const char* name; // readable name, matched through the import-name table
    void* function;
};

struct NidExportEntry {
    const char* import; // "NID#library"
    void* function;
};

extern "C" {
// Finds the import's readable name, then the first row of the table with that name.
void* runtime_lookup(const ExportEntry* table, std::size_t count, const char* import);
}

// Casts a host function to a table entry's untyped pointer.
template <typename F>
inline void* export_fn(F* function) {
    return reinterpret_cast<void*>(function);
}
