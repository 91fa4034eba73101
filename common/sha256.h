#pragma once

// SHA-256 (FIPS 180-4). Built once into its own library, which the runtime and the launcher link.

#include <cstddef>

#include "common/types.h"

// The compression function over one 64-byte block.
void sha256_block(u32 state[8], const u8 block[64]);
void sha256(const void* data, std::size_t size, u8 digest[32]);
// HMAC-SHA-256 (RFC 2104) with a key of at most 64 bytes.
void hmac_sha256(const u8* key, std::size_t key_size, const void* data, std::size_t size,
                 u8 mac[32]);

// The same digest over data fed in pieces.
class Sha256 {
public:
    void update(const void* data, std::size_t size);
    void finish(u8 digest[32]);

private:
    u32 state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    u8 block_[64] = {};
    std::size_t pending_ = 0;
    u64 total_ = 0;
};
