/*
 * Builds a param.sfo image in memory by growing three byte lists, the index table, the key names
 * and the values, side by side and then joining them behind a 20-byte header.
 */
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace TestSupport {

struct SfoEntry {
    std::string key;
    u16 format; // 0x0204 text, 0x0404 integer
    std::vector<u8> data;
};

// The bytes of a param.sfo holding the entries in order.
inline std::vector<u8> ParamSfo(const std::vector<SfoEntry>& entries) {
    std::vector<u8> keys;
    std::vector<u8> data;
    std::vector<u8> table;
    const auto put16 = [](std::vector<u8>& v, u32 x) {
        v.push_back(static_cast<u8>(x));
        v.push_back(static_cast<u8>(x >> 8));
    };
    const auto put32 = [&](std::vector<u8>& v, u32 x) {
        put16(v, x & 0xFFFF);
        put16(v, x >> 16);
    };
    for (const SfoEntry& e : entries) {
        // Key and value offsets are relative to the start of their own areas, so both are taken
        // before this entry's bytes are appended.
        put16(table, static_cast<u32>(keys.size()));
        put16(table, e.format);
        put32(table, static_cast<u32>(e.data.size()));
        put32(table, static_cast<u32>(e.data.size()));
        put32(table, static_cast<u32>(data.size()));
        keys.insert(keys.end(), e.key.begin(), e.key.end());
        keys.push_back(0);
        data.insert(data.end(), e.data.begin(), e.data.end());
    }
    std::vector<u8> out = {0, 'P', 'S', 'F', 1, 1, 0, 0};
    // The header is 8 bytes plus three 32-bit words, and a table row takes 16: one entry puts the
    // keys at 36, and the key "TITLE" with its terminator then puts the values at 42.
    const u32 key_table = static_cast<u32>(20 + table.size());
    put32(out, key_table);
    put32(out, static_cast<u32>(key_table + keys.size()));
    put32(out, static_cast<u32>(entries.size()));
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), keys.begin(), keys.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace TestSupport
