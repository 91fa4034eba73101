#pragma once

// SHA-256 (FIPS 180-4). Built once into its own library, which the runtime and the launcher link.

#include <cstddef>

#include "common/types.h"

// The compression function over one 64-byte block.
void sha256_block(u32 state[8], const u8 block[64]);
void sha256(const void* data, std::size_t size, u8 digest[32]);
