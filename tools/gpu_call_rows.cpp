// Writes the C header through which a guest title calls every entry point of the GPU library
// that takes a pointer: the rows come from the libraries' registration tables, and what each
// argument is (a record read or written and its size, a text, a movie-player handle, a value)
// from the types of the registered functions.
//
// usage: gpu_call_rows <output.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_table.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gnmdriver_table.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/equeue_table.h"
#include "core/libraries/videoout/video_out.h"
#include "core/libraries/videoout/video_out_table.h"

namespace {

// The most arguments an entry point takes; the title passes this many.
constexpr std::size_t MaxArguments = 10;

// Tells whether sizeof(T) is valid: for an incomplete type the specialisation below drops out and
// this false case is left. The answer is fixed at the first use for a type, so the headers above
// must already have defined the records whose size is wanted.
template <typename T, typename = void>
struct Complete : std::false_type {};
template <typename T>
struct Complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

struct Argument {
    // 'i' a value, 'f' a float, 'o' a pointer passed on and never read, 'h' a movie-player
    // handle, 't' a text, 'r' a record read, 'w' a record written (and perhaps read).
    char kind;
    // Bytes of the pointed-to record for 'r' and 'w', and 0 for the other kinds.
    std::size_t size;
};

// va_list's element type carries attributes that a template argument drops.
#pragma GCC diagnostic ignored "-Wattributes"
#pragma GCC diagnostic ignored "-Wignored-attributes"
using VaListArgument = std::decay_t<va_list>;

// Classifies a parameter type at compile time. The order of the tests matters, since a later
// branch relies on the earlier ones having taken the types it cannot handle.
template <typename P>
Argument ArgumentOf() {
    // Comes first because va_list may decay to a pointer to a complete record, which would
    // otherwise be listed as a record written.
    if constexpr (std::is_same_v<P, VaListArgument>) {
        return {'o', 0};
    } else if constexpr (std::is_floating_point_v<P>) {
        return {'f', 0};
    } else if constexpr (std::is_integral_v<P> || std::is_enum_v<P>) {
        return {'i', 0};
    } else {
        // A reference or a record passed by value stops the build here instead of getting a wrong
        // kind.
        static_assert(std::is_pointer_v<P>, "an argument of an unknown kind");
        using T = std::remove_pointer_t<P>;
        // These pointees have no usable size, so they must be taken out before the sizeof below.
        // The player type is looked for among them because its handle points to a type left
        // incomplete.
        if constexpr (std::is_function_v<T> || std::is_void_v<T> || !Complete<T>::value) {
            if constexpr (std::is_same_v<std::remove_cv_t<T>, Libraries::AvPlayer::AvPlayer>) {
                return {'h', 0};
            }
            return {'o', 0};
        } else if constexpr (std::is_same_v<T, const char>) {
            // Matches const char alone. A plain char pointer falls through to the last branch and
            // becomes a written record of 1 byte.
            return {'t', 0};
        } else {
            // Constness of the pointee decides the direction: a pointer to const u32 gives 'r'
            // with size 4, a pointer to u64 gives 'w' with size 8.
            return {std::is_const_v<T> ? 'r' : 'w', sizeof(T)};
        }
    }
}

template <typename R>
char ResultOf() {
    if constexpr (std::is_void_v<R>) {
        return 'v';
    } else if constexpr (std::is_same_v<R, bool>) {
        // Tested before the size, because a one-byte bool would fail the assertion below.
        return 'b';
    } else {
        static_assert(sizeof(R) == 4 || sizeof(R) == 8);
        return sizeof(R) == 4 ? '4' : '8';
    }
}

// What the generated table says about one entry point. Signature fills in the result and
// arguments, and Add the three texts.
struct Row {
    std::string name;
    std::string nid;
    std::string library;
    char result;
    std::vector<Argument> arguments;
};

// Left undefined, so a table row whose type matches neither specialisation below fails to compile.
template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R(A...)> {
    static Row Make() {
        // The pack expands in parameter order, so arguments[n] describes parameter n.
        return Row{{}, {}, {}, ResultOf<R>(), {ArgumentOf<A>()...}};
    }
};
// Drops the ellipsis of a variadic function: its named parameters alone are described.
template <typename R, typename... A>
struct Signature<R(A..., ...)> : Signature<R(A...)> {};

// The position in this vector is the row number in the generated header. It names gpu_call_<i>,
// orders gpu_calls and labels the switch cases, so the order must not change between the loops in
// main.
std::vector<Row> rows;
// Every entry point by name, once: (name, NID, library).
std::vector<std::array<std::string, 3>> imports;

// The first registration of a name wins. A second one would define the same GPU_IMPORT_ macro
// again with another symbol.
void AddImport(const char* name, const char* nid, const char* library) {
    for (const auto& known : imports) {
        if (known[0] == name) {
            return;
        }
    }
    imports.push_back({name, nid, library});
}

// Records the import in any case, but a row only if the function takes a pointer that is read,
// written or a handle. A name registered under two libraries therefore keeps one import and can
// still have two rows.
template <typename F>
void Add(const char* name, const char* nid, const char* library) {
    AddImport(name, nid, library);
    Row row = Signature<F>::Make();
    bool pointer = false;
    for (const Argument& argument : row.arguments) {
        pointer = pointer || argument.kind == 'h' || argument.kind == 't' ||
                  argument.kind == 'r' || argument.kind == 'w';
    }
    // Kind 'o' does not count: a function with nothing but values, floats and unread pointers gets
    // no row.
    if (!pointer) {
        return;
    }
    row.name = name;
    row.nid = nid;
    row.library = library;
    rows.push_back(std::move(row));
}

void AddAll() {
    using namespace Libraries;
// decltype takes the function's type without calling it, and #name turns the same token into the
// text of the row.
#define X(name, nid) Add<decltype(VideoOut::name)>(#name, nid, "libSceVideoOut");
    VIDEOOUT_ROWS(X)
#undef X
#define X(name, nid, library) Add<decltype(Kernel::name)>(#name, nid, library);
    EQUEUE_ROWS(X)
#undef X
#define X(name, nid) Add<decltype(AvPlayer::name)>(#name, nid, "libSceAvPlayer");
    AVPLAYER_ROWS(X)
#undef X
    // Only the driver's own functions take arguments; the others only answer.
#define GNM_ROW_Own(name, nid, library) Add<decltype(GnmDriver::name)>(#name, nid, library);
#define GNM_ROW_FIXED(name, nid, library) AddImport(#name, nid, library);
#define GNM_ROW_A GNM_ROW_FIXED
#define GNM_ROW_B GNM_ROW_FIXED
#define GNM_ROW_C GNM_ROW_FIXED
#define GNM_ROW_D GNM_ROW_FIXED
#define GNM_ROW_E GNM_ROW_FIXED
#define GNM_ROW_F GNM_ROW_FIXED
#define GNM_ROW_G GNM_ROW_FIXED
#define GNM_ROW_H GNM_ROW_FIXED
#define GNM_ROW_I GNM_ROW_FIXED
#define GNM_ROW_J GNM_ROW_FIXED
#define GNM_ROW_K GNM_ROW_FIXED
#define GNM_ROW_L GNM_ROW_FIXED
#define X(name, nid, library, family) GNM_ROW_##family(name, nid, library)
    GNMDRIVER_ROWS(X)
#undef X
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gpu_call_rows <output.h>\n");
        return 1;
    }
    // Fills imports and rows, which the rest of main only reads.
    AddAll();
    std::string text =
        "/* Generated by tools/gpu_call_rows.cpp from the GPU library's registration tables; do "
        "not edit. */\n#pragma once\n\n";
    text += "/* GPU_IMPORT_<name> declares a function as the import of that entry point. */\n";
    for (const auto& [name, nid, library] : imports) {
        text += "#define GPU_IMPORT_" + name + " __asm__(\"\\\"" + nid + "#" + library +
                "\\\"\")\n";
    }
    text += "\n";
    // One parameter list serves all rows, so a single argument array can drive any of them. Its
    // ten longs must stay in step with MaxArguments and with the a[0] to a[9] list written below.
    const std::string parameters =
        "long, long, long, long, long, long, long, long, long, long, float";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Checked before the output file is opened, so this failure leaves an existing header
        // untouched.
        if (rows[i].arguments.size() > MaxArguments) {
            std::fprintf(stderr, "%s takes more than %zu arguments\n", rows[i].name.c_str(),
                         MaxArguments);
            return 1;
        }
        // The escapes leave a pair of quotes inside the symbol name itself, so that the assembler
        // takes the '#' between NID and library as part of the name.
        text += "long gpu_call_" + std::to_string(i) + "(" + parameters + ") __asm__(\"\\\"" +
                rows[i].nid + "#" + rows[i].library + "\\\"\");\n";
    }
    text += "\n#define GPU_CALL_MAX_ARGUMENTS " + std::to_string(MaxArguments) + "\n";
    text += R"(
// One entry point: its result ('v' none, 'b' a bool, '4' or '8' bytes) and, per argument, its
// kind ('i' value, 'f' float, 'o' passed on unread, 'h' movie-player handle, 't' text, 'r' record
// read, 'w' record written) and the record's size.
struct GpuCall {
    const char* name;
    const char* library;
    char result;
    unsigned arguments;
    const char* kinds;
    unsigned sizes[GPU_CALL_MAX_ARGUMENTS];
};

static const struct GpuCall gpu_calls[] = {
)";
    // A value followed by a 16-byte record read becomes kinds "ir" and sizes {0, 16}; C fills the
    // rest of the sizes array with zeros.
    for (const Row& row : rows) {
        std::string kinds;
        std::string sizes;
        for (const Argument& argument : row.arguments) {
            kinds += argument.kind;
            sizes += (sizes.empty() ? "" : ", ") + std::to_string(argument.size);
        }
        text += "    {\"" + row.name + "\", \"" + row.library + "\", '" + row.result + "', " +
                std::to_string(row.arguments.size()) + ", \"" + kinds + "\", {" + sizes + "}},\n";
    }
    text += "};\n\n#define GPU_CALL_COUNT " + std::to_string(rows.size()) + "\n\n";
    text += "// Calls row `row` with the arguments `a` and the float `f`.\n";
    text += "static inline long gpu_call(unsigned row, const long* a, float f) {\n";
    text += "    switch (row) {\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += "    case " + std::to_string(i) + ":\n        return gpu_call_" +
                std::to_string(i) +
                "(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], f);\n";
    }
    text += "    default:\n        return 0;\n    }\n}\n";

    std::FILE* file = std::fopen(argv[1], "w");
    // fclose is checked too, since buffered text may reach the disk only then and a full disk
    // would show up there.
    if (file == nullptr || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
