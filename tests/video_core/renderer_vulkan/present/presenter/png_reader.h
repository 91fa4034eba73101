#pragma once

#include <png.h>

#include <filesystem>
#include <vector>

#include "common/types.h"

namespace PresenterTest {

struct RgbaPicture {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels; // RGBA, rows top to bottom
    bool eight_bit_rgba = false; // the file itself is 8-bit RGBA
};

// Reads a PNG through libpng's simplified interface; false when it is not one.
inline bool ReadPng(const std::filesystem::path& path, RgbaPicture& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    out.eight_bit_rgba = image.format == PNG_FORMAT_RGBA;
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    const bool read = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return read;
}

} // namespace PresenterTest
