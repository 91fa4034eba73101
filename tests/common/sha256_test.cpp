/*
 * Runs hmac_sha256 over a table of keys and messages and compares each 32-byte result, spelt as 64
 * lowercase hex digits, with the expected text.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sha256.h"

namespace {

// The HMAC-SHA-256 test vectors of RFC 4231 whose keys fit one block.
TEST(HmacSha256, MatchesTheRfcVectors) {
    struct Case {
        std::vector<u8> key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {std::vector<u8>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<u8>(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    };
    for (const Case& c : cases) {
        u8 mac[32];
        hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
        std::string hex;
        for (const u8 byte : mac) {
            // The width of two keeps leading zeros: byte 0x0b must give "0b", or the text would be
            // shorter than 64 digits.
            hex += fmt::format("{:02x}", byte);
        }
        EXPECT_EQ(hex, c.mac) << c.data;
    }
}

} // namespace
