/*
 * Tests how an import written as id#library becomes an address in the loaded image. Names are
 * first turned into readable ones, runtime_resolve then asks its sources for an address, and
 * link_imports writes the answer, a native binding or a trap stub at each relocation. The global
 * capabilities value gates the resolver, so each test that resolves or links sets it first. Linker
 * tests share the global loader state, which LoadAndLink resets, and release the image they loaded
 * when done.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/family_chain.h"
#include "runtime/core/imports.h"
#include "runtime/core/linker.h"
#include "runtime/core/loader.h"
#include "runtime/core/process.h"
#include "tests/equeue_nids.h"
#include "tests/runtime/core/boot_fixture.h"

namespace {

using namespace boot_fixture;

TEST(ImportNames, TableRowsAndDerivedIds) {
    // The count and the first and last rows pin the table's size and both ends, so an added, lost
    // or reordered row at either end is noticed.
    EXPECT_EQ(import_name_count, 938u);
    EXPECT_STREQ(import_names[0].import, "bzQExy189ZI#libc");
    EXPECT_STREQ(import_names[0].name, "_init_env");
    EXPECT_STREQ(import_names[import_name_count - 1].import, "tWoe9IlGAhs#libSceVideoRecording");
    const struct {
        const char* import;
        const char* name;
    } rows[] = {
        {"8zTFvBIAIN8#libc", "memset"},
        {"XKRegsFpEpk#libc", "catchReturnFromMain"},
        {"f7uOxY9mM1U#libkernel", "__stack_chk_guard"},
        {"959qrazPIrg#libkernel", "sceKernelGetProcParam"},
        {"ZT4ODD2Ts9o#libSceLibcInternal", "Need_sceLibcInternal"},
        {"n88vx3C5nW8#libkernel", "gettimeofday"},
        {"ioKMruft1ek#libSceDiscMap", "sceDiscMap_8A828CAEE7EDD5E9"},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(runtime_symbol(row.import), row.name) << row.import;
    }
    // An id without a row gives null, not a placeholder text.
    EXPECT_EQ(runtime_symbol("H2e8t5ScQGc#libc"), nullptr);
}

TEST(ImportNames, PosixNamesReadAsKernelNames) {
    EXPECT_STREQ(runtime_import_name("Ou3iL1abvng#libScePosix"), "__stack_chk_fail");
    // The library name must match as a whole: one extra letter stops the translation to libkernel.
    // The caller then gets a fixed text, where runtime_symbol would return null.
    EXPECT_STREQ(runtime_import_name("Ou3iL1abvng#libScePosixX"),
                 "name not resolved; see analysis.json import_name_hints");
    // runtime_lookup and runtime_symbol take names as they are.
    EXPECT_EQ(runtime_symbol("Ou3iL1abvng#libScePosix"), nullptr);
}

TEST(ImportNames, LookupFindsTheRowByReadableName) {
    int first = 0;
    int second = 0;
    // The import is turned into its readable name, memset, and the first row with that name wins,
    // so the duplicate is not reached. With a count of 1 only strlen is searched and the result is
    // null.
    const ExportEntry table[] = {{"strlen", &first}, {"memset", &second}, {"memset", &first}};
    EXPECT_EQ(runtime_lookup(table, 3, "8zTFvBIAIN8#libc"), &second);
    EXPECT_EQ(runtime_lookup(table, 1, "8zTFvBIAIN8#libc"), nullptr);
    EXPECT_EQ(runtime_lookup(table, 3, "8zTFvBIAIN8#libScePosix"), nullptr);
    EXPECT_EQ(runtime_lookup(table, 3, "AAAAAAAAAAA#libc"), nullptr);
}

TEST(Resolver, CapabilityZeroAnswersNothing) {
    // With this at 0, even imports that the next test resolves give null, both functions and data.
    capabilities = 0;
    EXPECT_EQ(runtime_resolve("uMei1W9uyNo#libc", 0), nullptr);
    EXPECT_EQ(runtime_resolve("f7uOxY9mM1U#libkernel", 1), nullptr);
}

TEST(Resolver, CoreListDataImportsAndPosixRule) {
    capabilities = 1;
    EXPECT_EQ(runtime_resolve("uMei1W9uyNo#libc", 0), reinterpret_cast<void*>(guest_libc_exit));
    EXPECT_EQ(runtime_resolve("Ou3iL1abvng#libScePosix", 0), reinterpret_cast<void*>(stack_fail));
    // The second argument is 1 for a data import, and the result is then the address of the
    // variable, not its value.
    EXPECT_EQ(runtime_resolve("f7uOxY9mM1U#libkernel", 1), &stack_canary);
    EXPECT_EQ(*static_cast<u64*>(runtime_resolve("ZT4ODD2Ts9o#libSceLibcInternal", 1)), 1u);
    EXPECT_STREQ(*static_cast<const char**>(runtime_resolve("djxxOmW6-aw#libkernel", 1)),
                 "eboot.bin");
    // A data import gets only the three variables, even when a function has the name.
    EXPECT_EQ(runtime_resolve("8zTFvBIAIN8#libc", 1), nullptr);
    EXPECT_EQ(runtime_resolve("AAAAAAAAAAA#libSceNoSuchLibrary", 0), nullptr);
}

// No service family answers the event-queue imports: the chain ends at the GPU library's rows,
// with a POSIX import read as its kernel name.
TEST(Resolver, EventQueueImportsReachTheGpuLibrary) {
    capabilities = 1;
    velmoraportgpu_register_kernel();
    struct Row {
        const char* library;
        const char* nid;
    };
// NID_ROWS applies X to each of its rows, and this definition keeps the library and id and drops
// the readable name.
#define X(library, name, nid) Row{library, nid},
    const Row rows[] = {NID_ROWS(X)};
#undef X
    for (const Row& row : rows) {
        const std::string import = std::string{row.nid} + "#" + row.library;
        const std::string as_kernel = std::string{row.nid} + "#libkernel";
        // The list of resolvers ends with a null pointer. Each is asked under the libkernel name,
        // since the resolver reads a POSIX import that way.
        for (const FamilyResolveFn* resolve = family_resolvers; *resolve != nullptr; ++resolve) {
            EXPECT_EQ((*resolve)(as_kernel.c_str()), nullptr) << import;
        }
        void* found = runtime_resolve(import.c_str(), 0);
        EXPECT_NE(found, nullptr) << import;
        EXPECT_EQ(found, velmoraportgpu_resolve(row.nid)) << import;
    }
}

// Loads a fixture into the loader state and links it.
std::string LoadAndLink(const Fixture& f, bool native_bindings) {
    // A full reset keeps stubs, pages and settings of an earlier test out of this one. It also
    // drops the old image pointer, so callers must call boot_release before loading again, even
    // when linking failed. An empty result means success; otherwise it is the load or link error.
    loader = LoaderState{};
    loader.page_size = page;
    const std::string e = Load(f, &loader.boot);
    if (!e.empty()) {
        return e;
    }
    loader.native_bindings = native_bindings;
    const char* linked = link_imports();
    return linked == nullptr ? "" : linked;
}

u64 Word(u64 offset) {
    u64 value = 0;
    // Copying the bytes reads a word at any offset without an alignment requirement.
    std::memcpy(&value, loader.boot.image + offset, 8);
    return value;
}

// Two imports: exit (the runtime serves it) and an unknown one, each with a binding.
Fixture BoundFixture(u64 unknown_kind, u64 binding_kind) {
    Fixture f;
    f.magic = "Q7PROBE5";
    f.modules_words = V5Words(1, 16, 2);
    f.names = {"uMei1W9uyNo#libc", "AAAAAAAAAAA#libSceNoSuchLibrary"};
    // A binding holds the import index, the offset in the image and the kind, 1 for a function and
    // 2 for data. A relocation holds the place to patch, its kind, the import index and an addend;
    // kind 0 has an image offset in place of the index, so 0x1010 receives image + 0x20.
    f.bindings = {{0, 0x40, 1}, {1, binding_kind == 1 ? u64{0x80} : u64{0x1080}, binding_kind}};
    f.relocations = {{0x1000, 1, 0, 0}, {0x1008, unknown_kind, 1, unknown_kind == 2 ? u64{8} : u64{0}},
                     {0x1010, 0, 0x20, 0}};
    return f;
}

TEST(Linker, StoresResolvedStubAndImageAddresses) {
    capabilities = 1;
    Fixture f = BoundFixture(1, 1);
    ASSERT_EQ(LoadAndLink(f, false), "");
    const u64 image = reinterpret_cast<u64>(loader.boot.image);
    EXPECT_EQ(Word(0x1000), reinterpret_cast<u64>(guest_libc_exit));
    // Without native bindings the unknown import keeps its trap stub.
    EXPECT_EQ(Word(0x1008), reinterpret_cast<u64>(loader.stubs) + trap_stub_size);
    EXPECT_EQ(Word(0x1010), image + 0x20);
    const u8* stub = loader.stubs + trap_stub_size;
    // The stub moves the guest's first argument to rsi, loads the import index 1 into edi and the
    // address of unresolved into rax, then jumps there. The address starts at byte 10, after these
    // ten bytes, and the jump through rax takes bytes 18 and 19.
    const u8 head[] = {0x48, 0x89, 0xFE, 0xBF, 1, 0, 0, 0, 0x48, 0xB8};
    EXPECT_EQ(std::memcmp(stub, head, sizeof(head)), 0);
    u64 target = 0;
    std::memcpy(&target, stub + 10, 8);
    EXPECT_EQ(target, reinterpret_cast<u64>(&unresolved));
    EXPECT_EQ(stub[18], 0xFF);
    EXPECT_EQ(stub[19], 0xE0);
    boot_release(&loader.boot);
}

TEST(Linker, NativeBindingOnlyWhenTheChainHasNoAnswer) {
    capabilities = 1;
    ASSERT_EQ(LoadAndLink(BoundFixture(1, 1), true), "");
    const u64 image = reinterpret_cast<u64>(loader.boot.image);
    // exit has a binding to 0x40 as well, but the runtime's own function comes first.
    EXPECT_EQ(Word(0x1000), reinterpret_cast<u64>(guest_libc_exit));
    EXPECT_EQ(Word(0x1008), image + 0x80);
    boot_release(&loader.boot);

    ASSERT_EQ(LoadAndLink(BoundFixture(2, 2), true), "");
    // The addend applies to a bound data import: 0x1080 + 8.
    EXPECT_EQ(Word(0x1008), reinterpret_cast<u64>(loader.boot.image) + 0x1080 + 8);
    boot_release(&loader.boot);
}

TEST(Linker, RefusesABindingOfTheOtherKind) {
    capabilities = 1;
    // The relocation wants data while the binding offers a function; the second case is the
    // reverse. The image is already loaded when linking fails, so it still has to be released.
    EXPECT_EQ(LoadAndLink(BoundFixture(2, 1), true), "native export kind/range mismatch");
    boot_release(&loader.boot);
    EXPECT_EQ(LoadAndLink(BoundFixture(1, 2), true), "native export kind/range mismatch");
    boot_release(&loader.boot);
}

TEST(Linker, UnprovidedDataImportsPointAtTheirOwnInaccessiblePage) {
    capabilities = 1;
    Fixture f;
    f.names = {"uMei1W9uyNo#libc", "8zTFvBIAIN8#libc"};
    f.relocations = {{0x1000, 2, 1, 0x10}};
    ASSERT_EQ(LoadAndLink(f, false), "");
    // Each import has a page of its own, so import 1 gets the second page and the addend 0x10 is
    // kept within it. The address of a faulting access therefore tells which import was used.
    EXPECT_EQ(Word(0x1000), reinterpret_cast<u64>(loader.data_pages) + page + 0x10);
    boot_release(&loader.boot);
}

} // namespace
