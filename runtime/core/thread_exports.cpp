/*
 * Maps the import strings of the thread functions to the host functions that serve them. The table
 * is constant and pairs one string with one function; the resolver compares a requested string
 * with each row in turn and hands back the matching pointer, or null when no row fits. It keeps no
 * mutable state, so lookups need no lock.
 */
#include <cstring>

#include "runtime/core/exports.h"
#include "runtime/core/thread.h"

namespace {

using namespace thread;

// Two strings may share a function, as with thread_self and thread_exit. The posix_ rows must stay
// bound to the posix_ forms, because those return errno values where the others return console
// codes.
const NidExportEntry thread_exports[] = {
    {"aI+OeCz8xrQ#libkernel", export_fn(thread_self)},
    {"EotR8a3ASf4#libkernel", export_fn(thread_self)},
    {"9BcDykPmo1I#libkernel", export_fn(guest_error)},
    {"nsYoNRywwNg#libkernel", export_fn(attr_init)},
    {"62KCwEMmzcM#libkernel", export_fn(attr_destroy)},
    {"x1X76arYMxU#libkernel", export_fn(attr_get)},
    {"8+s5BzZjxSg#libkernel", export_fn(attr_affinity)},
    {"UTXzJbWhhTE#libkernel", export_fn(attr_set_stack)},
    {"-Wreprtu0Qs#libkernel", export_fn(attr_set_detach)},
    {"4+h9EzwKF4I#libkernel", export_fn(attr_set_policy)},
    {"DzES9hQF4f4#libkernel", export_fn(attr_set_param)},
    {"3qxgM4ezETA#libkernel", export_fn(attr_set_affinity)},
    {"eXbUSpEaTsA#libkernel", export_fn(attr_set_inherit)},
    {"JaRMy+QcpeU#libkernel", export_fn(attr_get_detach)},
    {"-fA+7ZlGDQs#libkernel", export_fn(attr_get_stack)},
    {"FXPWHNk8Of0#libkernel", export_fn(attr_get_param)},
    {"El+cQ20DynU#libkernel", export_fn(attr_set_guard)},
    {"6UgtwV+0zb4#libkernel", export_fn(guest_thread_create)},
    {"onNY9Byn-W8#libkernel", export_fn(thread_join)},
    {"4qGrR6eoP9Y#libkernel", export_fn(thread_detach)},
    {"3kg7rT0NQIs#libkernel", export_fn(thread_exit)},
    {"T72hz6ffq08#libkernel", export_fn(thread_yield)},
    {"1tKyG7RlMJo#libkernel", export_fn(thread_get_prio)},
    {"W0Hpm2X0uPE#libkernel", export_fn(thread_set_prio)},
    {"bt3CTBKmGyI#libkernel", export_fn(thread_set_affinity)},
    {"rcrVFJsQWRY#libkernel", export_fn(thread_get_affinity)},
    {"GBUY7ywdULE#libkernel", export_fn(thread_rename)},
    {"3PtV6p3QNX4#libkernel", export_fn(thread_equal)},
    {"wtkt-teR1so#libkernel", export_fn(posix_attr_init)},
    {"zHchY8ft5pk#libkernel", export_fn(posix_attr_destroy)},
    {"E+tyo3lp5Lw#libkernel", export_fn(posix_attr_set_detach)},
    {"2Q0z6rnBrTE#libkernel", export_fn(posix_attr_set_stack)},
    {"euKRgm0Vn2M#libkernel", export_fn(posix_attr_set_param)},
    {"OxhIB8LB-PQ#libkernel", export_fn(posix_create)},
    {"Jmi+9w9u0E4#libkernel", export_fn(posix_create_name)},
    {"h9CcP3J0oVM#libkernel", export_fn(posix_join)},
    {"FJrT5LuUBAU#libkernel", export_fn(thread_exit)},
};
// Adding or dropping a row stops the build until this count is changed too; it does not notice a
// repeated string or a wrong function.
static_assert(sizeof(thread_exports) / sizeof(thread_exports[0]) == 37);

} // namespace

extern "C" void* runtime_thread_resolve(const char* import) {
    for (const NidExportEntry& row : thread_exports) {
        // The whole string must match, case and the part after '#' included:
        // "onNY9Byn-W8#libkernel" gives thread_join, while "onNY9Byn-W8" alone gives null. The
        // argument must not be null.
        if (std::strcmp(row.import, import) == 0) {
            return row.function;
        }
    }
    return nullptr;
}
