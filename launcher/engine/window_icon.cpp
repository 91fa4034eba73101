/*
 * Resizes RGBA pixels and writes them out as the bytes of a BMP held in a string. The encoder
 * fills the headers field by field through put16 and put32, then adds the pixels, so the order of
 * the calls is the file layout.
 */
#include "launcher/engine/window_icon.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace Launcher {

namespace {

// Low byte first, the byte order of BMP fields.
void put16(std::string& out, u32 value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, u32 value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

RgbaImage scaleImage(const RgbaImage& image, int width, int height) {
    RgbaImage scaled{width, height, std::vector<u8>(static_cast<std::size_t>(width) * height * 4)};
    // The zero strides mean tightly packed rows; 4 is the channel count and 3 the index of alpha,
    // which is filtered as linear while the colours are treated as sRGB.
    stbir_resize_uint8_srgb(image.pixels.data(), image.width, image.height, 0,
                            scaled.pixels.data(), width, height, 0, 4, 3, 0);
    return scaled;
}

std::string encodeBmp(const RgbaImage& image) {
    constexpr u32 fileHeaderSize = 14;
    constexpr u32 infoHeaderSize = 108;
    // At 4 bytes a pixel each row is already a multiple of 4 bytes, as BMP demands, so no padding
    // is written.
    const u32 pixelBytes = static_cast<u32>(image.width) * static_cast<u32>(image.height) * 4;
    std::string out;
    out.reserve(fileHeaderSize + infoHeaderSize + pixelBytes);
    out += "BM";
    put32(out, fileHeaderSize + infoHeaderSize + pixelBytes);
    put32(out, 0);
    put32(out, fileHeaderSize + infoHeaderSize);
    put32(out, infoHeaderSize);
    put32(out, static_cast<u32>(image.width));
    // A positive height declares the rows bottom-up, which is why the pixel loop starts at the
    // last one.
    put32(out, static_cast<u32>(image.height));
    put16(out, 1);
    put16(out, 32);
    put32(out, 3); // bit fields
    put32(out, pixelBytes);
    put32(out, 2835); // 72 dots per inch
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0x00FF0000);
    put32(out, 0x0000FF00);
    put32(out, 0x000000FF);
    put32(out, 0xFF000000);
    put32(out, 0x73524742); // sRGB
    // The fields before this take 60 bytes of the info header; 60 + 48 = 108.
    out.append(48, '\0');   // end points and gamma, unused for sRGB
    for (int y = image.height - 1; y >= 0; --y) {
        const u8* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
        for (int x = 0; x < image.width; ++x) {
            const u8* p = row + static_cast<std::size_t>(x) * 4;
            // Blue, green, red, alpha: the masks above, stored low byte first.
            out += static_cast<char>(p[2]);
            out += static_cast<char>(p[1]);
            out += static_cast<char>(p[0]);
            out += static_cast<char>(p[3]);
        }
    }
    return out;
}

} // namespace Launcher
