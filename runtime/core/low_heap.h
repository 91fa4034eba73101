#pragma once

#include <cstddef>

// The low heap: a size-class allocator at 0xE00000000..0xFC0000000, so that every runtime
// object the game holds a handle to lies below 64 GiB. Frees and resizes of pointers from the
// host allocator are passed to it.
extern "C" {
void* velmoraport_low_malloc(std::size_t size);
void* velmoraport_low_calloc(std::size_t count, std::size_t size);
void velmoraport_low_free(void* pointer);
void* velmoraport_low_realloc(void* pointer, std::size_t size);
void* velmoraport_low_aligned_alloc(std::size_t alignment, std::size_t size);
int velmoraport_low_posix_memalign(void** out, std::size_t alignment, std::size_t size);
char* velmoraport_low_strdup(const char* string);
char* velmoraport_low_strndup(const char* string, std::size_t max);
}

namespace low_heap {
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow gap covers the usual range: its test programs get one below 2 GiB.
constexpr unsigned long long kBase = 0x4000000ull;
constexpr unsigned long long kEnd = 0x10000000ull;
#else
constexpr unsigned long long kBase = 0xE00000000ull;
constexpr unsigned long long kEnd = 0xFC0000000ull;
#endif
// Size class of a live block handed out by the low heap (for tests and reports), or -1.
int block_class(const void* pointer);
// Whether the address lies in the heap's mapping, which stays readable and writable for the life
// of the process.
bool contains(unsigned long long address);
} // namespace low_heap
