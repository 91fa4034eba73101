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

// A run of rows of a family's table; a table made of several runs is searched run by run.
struct ExportRows {
    const ExportEntry* rows;
    std::size_t count;
};

template <std::size_t N>
constexpr ExportRows export_rows(const ExportEntry (&rows)[N]) {
    return {rows, N};
}

extern "C" {
// Finds the import's readable name, then the first row of the table with that name.
void* runtime_lookup(const ExportEntry* table, std::size_t count, const char* import);
}

// Casts a host function to a table entry's untyped pointer.
template <typename F>
inline void* export_fn(F* function) {
    return reinterpret_cast<void*>(function);
}

// The first row named by the import across the runs, in order; null when none.
inline void* runtime_lookup_runs(const ExportRows* runs, std::size_t count, const char* import) {
    for (std::size_t i = 0; i < count; ++i) {
        if (void* fn = runtime_lookup(runs[i].rows, runs[i].count, import)) {
            return fn;
        }
    }
    return nullptr;
}
