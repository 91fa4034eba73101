/*
 * Computes SHA-256 digests and the HMAC built on them. Sha256::update runs whole 64-byte blocks
 * through sha256_block and keeps the rest in block_; finish pads that rest, adds the length in
 * bits and writes the digest. Feed all data first and call finish once, since it leaves the
 * padding mixed into state_.
 */
#include "common/sha256.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u32 round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

// n must be 1 to 31; for 0 the left shift would be by the full width, which is undefined.
constexpr u32 rotr(u32 x, int n) {
    return x >> n | x << (32 - n);
}

} // namespace

void sha256_block(u32 state[8], const u8 block[64]) {
    u32 w[64];
    for (int i = 0; i < 16; ++i) {
        // Takes the most significant byte first whatever the host's byte order: 61 62 63 80 gives
        // 0x61626380.
        w[i] = static_cast<u32>(block[i * 4]) << 24 | static_cast<u32>(block[i * 4 + 1]) << 16 |
               static_cast<u32>(block[i * 4 + 2]) << 8 | block[i * 4 + 3];
    }
    // Each word needs four earlier ones, so the order is ascending; the sums wrap modulo 2^32.
    for (int i = 16; i < 64; ++i) {
        const u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const u32 t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                       round_constants[i] + w[i];
        const u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The moves start at h so that each takes its neighbour's old value; a is replaced last.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, rather than replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void sha256(const void* data, std::size_t size, u8 digest[32]) {
    Sha256 hash;
    hash.update(data, size);
    hash.finish(digest);
}

void hmac_sha256(const u8* key, std::size_t key_size, const void* data, std::size_t size,
                 u8 mac[32]) {
    u8 inner_pad[64];
    u8 outer_pad[64];
    for (std::size_t i = 0; i < 64; ++i) {
        // Zeros fill a shorter key up to the 64-byte block.
        const u8 k = i < key_size ? key[i] : 0;
        inner_pad[i] = k ^ 0x36;
        outer_pad[i] = k ^ 0x5c;
    }
    u8 inner[32];
    Sha256 first;
    first.update(inner_pad, sizeof(inner_pad));
    first.update(data, size);
    first.finish(inner);
    // The outer hash covers its pad and the 32-byte inner digest, not the data itself.
    Sha256 second;
    second.update(outer_pad, sizeof(outer_pad));
    second.update(inner, sizeof(inner));
    second.finish(mac);
}

void Sha256::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const u8*>(data);
    total_ += size;
    if (pending_ != 0) {
        // With 60 bytes pending and 10 given, 4 complete the block and the other 6 go on to the
        // code below.
        const std::size_t take = std::min(size, sizeof(block_) - pending_);
        std::memcpy(block_ + pending_, bytes, take);
        pending_ += take;
        bytes += take;
        size -= take;
        // Returning here keeps the copy at the end from overwriting the start of block_.
        if (pending_ < sizeof(block_)) {
            return;
        }
        sha256_block(state_, block_);
        pending_ = 0;
    }
    for (; size >= 64; bytes += 64, size -= 64) {
        sha256_block(state_, bytes);
    }
    // Fewer than 64 bytes are left, so they fit block_ and wait for the next call.
    std::memcpy(block_, bytes, size);
    pending_ = size;
}

void Sha256::finish(u8 digest[32]) {
    u8 tail[128] = {};
    std::memcpy(tail, block_, pending_);
    tail[pending_] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes: 55 pending bytes fit one block, 56 take
    // two.
    const std::size_t tail_size = pending_ < 56 ? 64 : 128;
    const u64 bits = total_ * 8;
    for (int i = 0; i < 8; ++i) {
        // Stores the length big-endian at the very end; 3 bytes of data give 24 in the last byte.
        tail[tail_size - 1 - i] = static_cast<u8>(bits >> (i * 8));
    }
    sha256_block(state_, tail);
    if (tail_size == 128) {
        sha256_block(state_, tail + 64);
    }
    for (int i = 0; i < 8; ++i) {
        digest[i * 4] = static_cast<u8>(state_[i] >> 24);
        digest[i * 4 + 1] = static_cast<u8>(state_[i] >> 16);
        digest[i * 4 + 2] = static_cast<u8>(state_[i] >> 8);
        digest[i * 4 + 3] = static_cast<u8>(state_[i]);
    }
}
