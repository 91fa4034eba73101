/*
 * Checks the driver library's export table by expanding the row macro of the table header,
 * resolving rows to addresses and calling some of what comes back. Rows are counted by library and
 * family, looked up through the process-wide import function, and the fixed-answer entry points
 * are then called through plain function pointers. Resolve enters the rows on its first use, so
 * the tests depend on no particular order. Log output is checked in child processes.
 */
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gnmdriver_table.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::GnmDriver {
namespace {

// One table line as data: the nid is the key an import is looked up by, the name is what repeated
// rows are matched on.
struct Row {
    std::string name;
    std::string nid;
    std::string library;
    Family family;
};

// The X macro turns the name token into a string and the family token into an enumerator. The
// vector is built on the first call and handed out by reference afterwards.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
#define X(name, nid, library, family) {#name, nid, library, Family::family},
        GNMDRIVER_ROWS(X)
#undef X
    };
    return rows;
}

// The rows of this process's HLE table, added once.
u64 Resolve(const std::string& nid) {
    // A static initializer runs once per process however many tests call Resolve. The resolver is
    // local to it; the lookup below goes through ResolveImport, not through that object.
    static const bool added = [] {
        Core::Loader::SymbolsResolver sym;
        AddRows(&sym);
        return true;
    }();
    static_cast<void>(added);
    // The suffix is fixed, so rows of the other libraries are looked up under libSceGnmDriver too.
    return Core::Loader::ResolveImport(nid + "#libSceGnmDriver");
}

TEST(GnmLibraryTable, RowsAndLibraries) {
    std::set<std::string> nids;
    std::map<std::string, int> per_library;
    std::map<Family, int> per_family;
    for (const Row& row : Rows()) {
        nids.insert(row.nid);
        ++per_library[row.library];
        ++per_family[row.family];
    }
    EXPECT_EQ(Rows().size(), 254u);
    // 254 rows with 251 distinct nids means three rows repeat a nid; both maps below add up to
    // 254.
    EXPECT_EQ(nids.size(), 251u);
    const std::map<std::string, int> libraries{
        {"libSceGnmDriver", 238},         {"libSceGnmDriverResourceRegistration", 8},
        {"libSceGnmDriverCompat", 2},     {"libSceGnmWaitFreeSubmit", 2},
        {"libSceGnmDebugReset", 2},       {"libSceGnmDebugModuleReset", 1},
        {"libSceGnmGetGpuCoreClockFrequency", 1},
    };
    EXPECT_EQ(per_library, libraries);
    const std::map<Family, int> families{
        {Family::Own, 70}, {Family::A, 59}, {Family::B, 78}, {Family::C, 18}, {Family::D, 7},
        {Family::E, 9},    {Family::F, 4},  {Family::G, 1},  {Family::H, 1},  {Family::I, 1},
        {Family::J, 3},    {Family::K, 1},  {Family::L, 2},
    };
    EXPECT_EQ(per_family, families);
}

TEST(GnmLibraryTable, EveryRowResolvesAndDuplicatesShareTheirFunction) {
    std::map<std::string, u64> by_name;
    for (const Row& row : Rows()) {
        const u64 address = Resolve(row.nid);
        EXPECT_NE(address, 0u) << row.name;
        // emplace keeps the address stored first, so a repeated name is compared with the address
        // of its earlier row.
        const auto [it, inserted] = by_name.emplace(row.name, address);
        EXPECT_EQ(it->second, address) << row.name;
    }
    EXPECT_EQ(by_name.size(), 251u);
    EXPECT_EQ(Resolve("Fwvh++m9IQI"),
              Core::Loader::ResolveImport("Fwvh++m9IQI#libSceGnmGetGpuCoreClockFrequency"));
    EXPECT_EQ(Resolve("R3TYO7Tdv5o"), by_name.at("Func_4774D83BB4DDBF9A"));
    EXPECT_EQ(Resolve("zwY0YV91TTI"), reinterpret_cast<u64>(&sceGnmSubmitCommandBuffers));
    // Entry points of different families never share a function, even when they answer alike.
    EXPECT_NE(by_name.at("sceGnmSqttInit"), by_name.at("sceGnmSqttFini"));
}

TEST(GnmLibraryTable, FixedAnswers) {
    struct Case {
        const char* nid;
        u32 result;
    };
    const Case cases[] = {
        {"X6yCBYPP7HA", 0x8EEE00FF}, // sceGnmSqttInit
        {"iCO804ZgzdA", 0x80D13FFF}, // sceGnmValidateCommandBuffers
        {"f33OrruQYbM", 0},          // sceRazorIsLoaded
        {"u9YKpRRHe-M", 0x80D1500F}, // sceRazorCaptureImmediate
        {"ODEeJ1GfDtE", 0x80000000}, // sceGnmDriverInternalRetrieveGnmInterface
        {"bSJFzejYrJI", 0xFFFFFFFF}, // sceGnmGetDbgGcHandle
        {"FFVZcCu3zWU", 8388608},    // sceGnmGetOffChipTessellationBufferSize
        {"Fwvh++m9IQI", 800000000},  // sceGnmGetGpuCoreClockFrequency
        {"d88anrgNoKY", 0x80D15001}, // sceGnmDriverTriggerCapture
        {"R3TYO7Tdv5o", 0},          // Func_4774D83BB4DDBF9A
    };
    for (const Case& c : cases) {
        const auto function = reinterpret_cast<s32 (*)()>(Resolve(c.nid));
        ASSERT_NE(function, nullptr) << c.nid;
        // Compared as u32 because codes such as 0x8EEE00FF are negative as s32.
        EXPECT_EQ(static_cast<u32>(function()), c.result) << c.nid;
    }
    // Families J and K return nothing.
    for (const Row& row : Rows()) {
        if (row.family == Family::J || row.family == Family::K) {
            reinterpret_cast<void (*)()>(Resolve(row.nid))();
        }
    }
}

// The log threshold is read once per process, so each level runs in a child.
TEST(GnmLibraryTableDeathTest, OnlyErrorStubsSpeakAtWarning) {
    const auto call_twice = [](const char* nid) {
        setenv("VELMORA_GPU_LOG", "warning", 1);
        const auto function = reinterpret_cast<s32 (*)()>(Resolve(nid));
        function();
        function();
        // _Exit runs no exit handlers and need not flush stdio, so pending log text is pushed out
        // before the parent matches it.
        std::fflush(stderr);
        std::_Exit(0);
    };
    // sceGnmSqttInit (Trace) and sceGnmFlushGarlic (Trace, "(STUBBED) called"): silent.
    EXPECT_EXIT(call_twice("X6yCBYPP7HA"), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(call_twice("iBt3Oe00Kvc"), testing::ExitedWithCode(0), "^$");
    // Func_4774D83BB4DDBF9A (Error): one line per call, named after the entry point.
    EXPECT_EXIT(call_twice("R3TYO7Tdv5o"), testing::ExitedWithCode(0),
                "^GPU \\[Lib.GnmDriver\\] <Error> fixed_answers.cpp:[0-9]+ "
                "Func_4774D83BB4DDBF9A: \\(STUBBED\\) called\n"
                "GPU \\[Lib.GnmDriver\\] <Error> fixed_answers.cpp:[0-9]+ "
                "Func_4774D83BB4DDBF9A: \\(STUBBED\\) called\n$");
}

} // namespace
} // namespace Libraries::GnmDriver
