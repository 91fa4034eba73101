/*
 * Writes RGBA pictures to disk, encodes raw rows of a chosen colour type into memory, and reads
 * files back as RGBA. Both writers use libpng's low-level interface, where an error jumps back to
 * the setjmp point, while the reader uses the simplified png_image interface, which reports errors
 * by return value. Callers see a libpng error as false, an empty vector or nullopt.
 */
#pragma once

// PNG files and bytes through libpng, for test fixtures and golden images.

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

namespace TestSupport {

struct PngImage {
    int width = 0;
    int height = 0;
    // Four bytes per pixel with no gap between rows, so pixel (x, y) starts at (y * width + x) *
    // 4.
    std::vector<std::uint8_t> rgba; // rows top to bottom
};

inline bool writePng(const std::filesystem::path& path, const PngImage& image) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    // An error inside libpng returns here a second time with a nonzero value; `ok` is still false
    // then, because it is set only after the last write call.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                     static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGBA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < image.height; ++y) {
            png_write_row(png, image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4);
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return ok;
}

// A PNG in memory: `rows` hold the raw samples of colour type `type` at `depth` bits, one row
// for all when there is only one.
inline std::vector<std::uint8_t> encodePng(std::uint32_t width, std::uint32_t height, int type,
                                           int depth,
                                           const std::vector<std::vector<std::uint8_t>>& rows,
                                           const std::vector<png_color>& palette = {}) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error lands here, and whatever was already collected in `out` is dropped.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            // libpng hands over its output in pieces; the I/O pointer is `out`, so they are
            // appended in order.
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + size);
        },
        nullptr);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, depth, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) {
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
        // With more than one row, `rows` needs at least `height` of them.
        png_write_row(png, rows[rows.size() == 1 ? 0 : y].data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline std::optional<PngImage> readPng(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return std::nullopt;
    }
    // Whatever the file's own colour type and depth, libpng converts to 8-bit RGBA; the row stride
    // of 0 passed below means tightly packed rows.
    image.format = PNG_FORMAT_RGBA;
    PngImage out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

} // namespace TestSupport
