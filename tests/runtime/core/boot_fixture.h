#pragma once

// Boot images written field by field, for the loader and linker tests.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/boot_image.h"

namespace boot_fixture {

inline constexpr u64 page = 0x1000;

// The fields of a boot image, written out in file order by Bytes().
struct Fixture {
    std::string magic = "Q7PROBE2";
    u64 image_size = 0x2000;
    u64 entry = 0x10;
    u64 capabilities = 1;
    std::vector<u64> modules_words; // version 3 to 5 words after the header, as written
    std::vector<std::array<u64, 3>> bindings;
    std::vector<std::array<u64, 3>> segments = {{0, 0x1000, 5}, {0x1000, 0x1000, 6}};
    std::vector<std::string> names = {"uMei1W9uyNo#libc"};
    std::vector<std::array<u64, 4>> relocations = {{0x1000, 1, 0, 0}, {0x1008, 0, 0x10, 0}};
    u64 segment_count_override = 0;
    u64 relocation_count_override = ~u64{0};
    u64 import_count_override = ~u64{0};
    s64 image_bytes_delta = 0;
    bool unterminated_name = false;
    std::size_t cut = 0; // file length when not 0

    std::vector<u8> Bytes() const {
        std::vector<u8> out(magic.begin(), magic.end());
        auto word = [&out](u64 v) {
            for (int i = 0; i < 8; ++i) {
                out.push_back(static_cast<u8>(v >> (8 * i)));
            }
        };
        word(image_size);
        word(entry);
        word(segment_count_override != 0 ? segment_count_override : segments.size());
        word(relocation_count_override != ~u64{0} ? relocation_count_override
                                                   : relocations.size());
        word(import_count_override != ~u64{0} ? import_count_override : names.size());
        if (magic != "Q7PROBE1") {
            word(capabilities);
        }
        for (u64 w : modules_words) {
            word(w);
        }
        for (const auto& b : bindings) {
            for (u64 w : b) {
                word(w);
            }
        }
        for (const auto& s : segments) {
            for (u64 w : s) {
                word(w);
            }
        }
        for (const auto& n : names) {
            std::vector<u8> field(boot_import_name_size, unterminated_name ? 'x' : 0);
            std::memcpy(field.data(), n.data(), std::min<std::size_t>(n.size(), 127));
            out.insert(out.end(), field.begin(), field.end());
        }
        for (const auto& r : relocations) {
            for (u64 w : r) {
                word(w);
            }
        }
        out.resize(out.size() + static_cast<std::size_t>(static_cast<s64>(image_size) +
                                                         image_bytes_delta));
        if (cut != 0) {
            out.resize(cut);
        }
        return out;
    }
};

// Version 5 words: procparam, eboot TLS, one module over the whole image, binding count.
inline std::vector<u64> V5Words(u64 module_count = 1, u64 tls_align = 16, u64 binding_count = 0) {
    std::vector<u64> w = {0x1000, 0, 0, 0, tls_align, module_count};
    for (u64 i = 0; i < module_count && i < 17; ++i) {
        w.insert(w.end(), {0, 0x2000, 0x10, 0, 0, 0, 0});
    }
    w.push_back(binding_count);
    return w;
}

// Reads the whole image (without `place`, only header and tables); returns the first failure's
// message or "" on success.
inline std::string Load(const Fixture& f, BootImage* out = nullptr, bool place = true) {
    std::vector<u8> bytes = f.Bytes();
    std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    BootImage b{};
    const char* e = boot_read_header(file, &b);
    if (e == nullptr) {
        e = boot_read_tables(file, &b, page);
    }
    if (e == nullptr && place) {
        e = boot_place(file, &b, page, 0);
    }
    std::fclose(file);
    if (out != nullptr && e == nullptr) {
        *out = b;
    } else {
        boot_release(&b);
    }
    return e == nullptr ? "" : e;
}

} // namespace boot_fixture
