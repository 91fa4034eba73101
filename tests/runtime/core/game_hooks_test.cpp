#include <sys/mman.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/game_hooks.h"
#include "runtime/core/memory.h"

namespace {

// A synthetic game image in the low window: one read+write+execute segment over all of it.
class Image {
public:
    explicit Image(u64 size) : size_(size) {
        base_ = static_cast<u8*>(runtime_low_map(size, PROT_READ | PROT_WRITE | PROT_EXEC));
        EXPECT_NE(base_, nullptr);
        std::memset(base_, 0xCC, size);
        segment_ = {0, size, 7};
    }
    Image& put(u64 offset, std::initializer_list<u8> bytes) {
        std::copy(bytes.begin(), bytes.end(), base_ + offset);
        return *this;
    }
    Image& put(u64 offset, const void* data, u64 length) {
        std::memcpy(base_ + offset, data, length);
        return *this;
    }
    // E8/E9 with a displacement to `target`.
    Image& branch(u64 offset, u8 opcode, u64 target) {
        const s32 displacement = static_cast<s32>(target - (offset + 5));
        base_[offset] = opcode;
        std::memcpy(base_ + offset + 1, &displacement, 4);
        return *this;
    }
    HookImage hooks() const {
        return {base_, size_, &segment_, 1};
    }
    u8* at(u64 offset) const {
        return base_ + offset;
    }
    template <typename F>
    F function(u64 offset) const {
        return reinterpret_cast<F>(base_ + offset);
    }
    std::vector<u8> bytes() const {
        return {base_, base_ + size_};
    }

private:
    u8* base_ = nullptr;
    u64 size_;
    BootSegment segment_{};
};

template <typename F>
std::string output_of(F&& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

// ---- Text-parser guard ----

constexpr u64 kParserSize = 0x1400000;

// The parser's three fixed byte runs, a copy loop at its place and a runner that enters it with
// r11 = input, r14 + r13 = input end, rcx = buffer, r8 + rdx = buffer index; returns rdx.
Image parser_image() {
    Image image(kParserSize);
    image.put(0xC328E0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54,
                         0x53, 0x48, 0x81, 0xE4, 0xE0, 0xFF, 0xFF, 0xFF, 0x48, 0x81, 0xEC, 0x40});
    image.put(0xC32CC0, {0x41, 0x8A, 0x1B, 0x48, 0xFF, 0xC2, // mov bl, [r11]; inc rdx
                         0x88, 0x5C, 0x11, 0xFF,             // mov [rcx+rdx-1], bl
                         0x49, 0xFF, 0xC3,                   // inc r11
                         0xEB, 0xF1});                       // jmp back to the copy
    image.put(0xC32F3E, {0x48, 0x8B, 0x05, 0xBB, 0x93, 0x7C, 0x00, 0x48, 0x8B, 0x00, 0x48, 0x3B,
                         0x84, 0x24, 0x20, 0x01, 0x00, 0x00, 0x75, 0x0F, 0x48, 0x8D, 0x65, 0xD8});
    // The epilogue's global load reads a pointer at 0x13FC300: give it a readable one.
    const u8* readable = image.at(0);
    image.put(0x13FC300, &readable, sizeof(readable));
    // Both ways out of the epilogue lead to the runner's return.
    image.put(0xC32F56, {0xEB, 0x09});
    image.put(0xC32F61, {0x4C, 0x89, 0xE4, 0x48, 0x89, 0xD0, 0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D,
                         0x41, 0x5C, 0x5D, 0x5B, 0xC3});
    image.put(0x1000, {0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57, // pushes
                       0x49, 0x89, 0xE4,       // mov r12, rsp
                       0x48, 0x89, 0xE5,       // mov rbp, rsp
                       0x49, 0x89, 0xFB,       // mov r11, rdi
                       0x49, 0x89, 0xFE,       // mov r14, rdi
                       0x49, 0x89, 0xF5,       // mov r13, rsi
                       0x48, 0x89, 0xD1,       // mov rcx, rdx
                       0x4D, 0x31, 0xC0,       // xor r8, r8
                       0x48, 0x31, 0xD2});     // xor rdx, rdx
    image.branch(0x1000 + 34, 0xE9, 0xC32CC0);
    return image;
}

TEST(GameHooks, TextParserGuardStopsTheCopy) {
    Image image = parser_image();
    const std::string out = output_of([&] { install_text_parser_guard(image.hooks()); });
    EXPECT_EQ(out, "Text parser guard: ready (input bounds and 256-byte local-buffer limit)\n");
    using Copy = u64 (*)(const char* input, u64 length, char* buffer);
    const auto copy = image.function<Copy>(0x1000);

    std::string input(400, 'x');
    input[300] = '\0';
    struct Case {
        u64 length;
        u64 nul_at; // 0: none before the limit
        u64 copied;
    };
    const Case cases[] = {{5, 0, 5}, {40, 12, 12}, {0, 0, 0}, {300, 0, 256}, {400, 0, 256}};
    for (const Case& c : cases) {
        std::string text = input;
        if (c.nul_at != 0) {
            text[c.nul_at] = '\0';
        }
        std::vector<char> buffer(512, '-');
        EXPECT_EQ(copy(text.data(), c.length, buffer.data()), c.copied) << c.length;
        EXPECT_EQ(buffer[c.copied], '-');
        EXPECT_EQ(std::string(buffer.data(), c.copied), text.substr(0, c.copied));
    }
}

TEST(GameHooks, TextParserGuardSkipsOtherImages) {
    Image small(0x10000);
    const std::vector<u8> before = small.bytes();
    EXPECT_EQ(output_of([&] { install_text_parser_guard(small.hooks()); }), "");
    EXPECT_EQ(small.bytes(), before);

    Image mismatch = parser_image();
    mismatch.put(0xC32CC5, {0xC3});
    const std::vector<u8> original = mismatch.bytes();
    EXPECT_EQ(output_of([&] { install_text_parser_guard(mismatch.hooks()); }),
              "Text parser guard: skipped (parser signature mismatch)\n");
    EXPECT_TRUE(mismatch.bytes() == original);

    Image unmapped = parser_image();
    HookImage part = unmapped.hooks();
    const BootSegment low{0, 0xC32000, 5};
    part.segments = &low;
    EXPECT_EQ(output_of([&] { install_text_parser_guard(part); }),
              "Text parser guard: skipped (parser code not mapped)\n");
}

} // namespace
