/*
 * Answers guest imports of memory functions with the host function to call. Two constant tables
 * pair import strings with functions of the memory namespace, and the resolver tries the NID table
 * first, then leaves the rest to runtime_lookup with the name table. It changes no state.
 */
#include <cstring>

#include "runtime/core/exports.h"
#include "runtime/core/memory.h"

namespace {

using namespace memory;

// Two names may share one function: both munmap spellings reach direct_unmap, so the guest gets
// the same return codes from either.
const ExportEntry memory_exports[] = {
    {"mmap", export_fn(posix_mmap)},
    {"msync", export_fn(posix_msync)},
    {"sceKernelGetDirectMemorySize", export_fn(direct_size)},
    {"sceKernelAllocateDirectMemory", export_fn(direct_allocate)},
    {"sceKernelMapDirectMemory", export_fn(direct_map)},
    {"sceKernelMapNamedDirectMemory", export_fn(direct_map_named)},
    {"sceKernelReleaseDirectMemory", export_fn(direct_release)},
    {"sceKernelMunmap", export_fn(direct_unmap)},
    {"munmap", export_fn(direct_unmap)},
    {"sceKernelMapFlexibleMemory", export_fn(map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", export_fn(map_flexible_named)},
    {"sceKernelReleaseFlexibleMemory", export_fn(release_flexible)},
    {"sceKernelReserveVirtualRange", export_fn(reserve_range)},
    {"sceKernelMprotect", export_fn(kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", export_fn(query_protection)},
    {"sceKernelVirtualQuery", export_fn(virtual_query)},
    {"sceKernelGetDirectMemoryType", export_fn(direct_memory_type)},
    {"sceKernelBatchMap", export_fn(batch_map)},
    {"sceKernelBatchMap2", export_fn(batch_map2)},
};

// These strings include the library suffix, and strcmp has to match them whole. The same NID with
// another suffix falls through to the name table.
const NidExportEntry memory_nids[] = {
    {"pO96TwzOm5E#libkernel", export_fn(direct_size)},
    {"rTXw65xmLIA#libkernel", export_fn(direct_allocate)},
    {"L-Q3LEjIbgA#libkernel", export_fn(direct_map)},
    {"MBuItvba6z8#libkernel", export_fn(direct_release)},
    {"cQke9UuBQOk#libkernel", export_fn(direct_unmap)},
};

} // namespace

extern "C" void* runtime_memory_resolve(const char* import) {
    for (const NidExportEntry& row : memory_nids) {
        if (std::strcmp(row.import, import) == 0) {
            return row.function;
        }
    }
    // The row count comes from the array itself, so a new row needs no other change.
    return runtime_lookup(memory_exports, sizeof(memory_exports) / sizeof(memory_exports[0]), import);
}
