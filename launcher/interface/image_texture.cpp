/*
 * Uploads RGBA images as OpenGL textures, blurs them on the CPU and works out how to crop them to
 * a frame. `ImageSlot::update` compares a hash of the image with the last one and, when it
 * differs, blurs if asked and replaces its `Texture`, whose assignment deletes the old one.
 * Creating, replacing and destroying a texture that holds a name all need the OpenGL context to be
 * current.
 */
#include "launcher/interface/image_texture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <GL/gl.h>

namespace Launcher::Interface {

namespace {

// One box pass of width 2r+1 along rows (or columns) of premultiplied samples; zero beyond the
// edges.
void boxPass(std::vector<float>& data, int width, int height, int r, bool alongRows) {
    // `stride` is the distance in floats between neighbours on a line: 4 along a row, a whole row
    // down a column. The same loops thus serve both directions.
    const int lines = alongRows ? height : width;
    const int length = alongRows ? width : height;
    const int stride = alongRows ? 4 : width * 4;
    // Results are gathered here first, because the running sum still has to subtract the original
    // samples behind the current one.
    std::vector<float> line(static_cast<std::size_t>(length) * 4);
    // The divisor stays the full width near the edges too, so what lies outside counts as
    // transparent and the border fades.
    const float scale = 1.0f / static_cast<float>(2 * r + 1);
    for (int l = 0; l < lines; ++l) {
        float* base = data.data() + (alongRows ? static_cast<std::size_t>(l) * width * 4
                                               : static_cast<std::size_t>(l) * 4);
        float sum[4] = {0, 0, 0, 0};
        for (int i = 0; i <= std::min(r, length - 1); ++i) {
            for (int c = 0; c < 4; ++c) {
                sum[c] += base[static_cast<std::size_t>(i) * stride + c];
            }
        }
        for (int i = 0; i < length; ++i) {
            for (int c = 0; c < 4; ++c) {
                line[static_cast<std::size_t>(i) * 4 + c] = sum[c] * scale;
            }
            // Moves the window on by one instead of summing it anew, so the cost does not depend
            // on `r`. With `r` 2 and `i` 3 the sum covers 1 to 5; sample 6 is added and 1 dropped.
            const int add = i + r + 1;
            const int drop = i - r;
            for (int c = 0; c < 4; ++c) {
                if (add < length) {
                    sum[c] += base[static_cast<std::size_t>(add) * stride + c];
                }
                if (drop >= 0) {
                    sum[c] -= base[static_cast<std::size_t>(drop) * stride + c];
                }
            }
        }
        for (int i = 0; i < length; ++i) {
            for (int c = 0; c < 4; ++c) {
                base[static_cast<std::size_t>(i) * stride + c] =
                    line[static_cast<std::size_t>(i) * 4 + c];
            }
        }
    }
}

} // namespace

// An empty image leaves `id` at 0, so `valid()` is false. Otherwise `pixels` must hold width *
// height * 4 bytes, which is not checked here.
Texture::Texture(const RgbaImage& image) : width(image.width), height(image.height) {
    if (image.width <= 0 || image.height <= 0) {
        return;
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    id = name;
    glBindTexture(GL_TEXTURE_2D, name);
    // OpenGL's default minifying filter expects mipmaps; with only level 0 uploaded the texture
    // would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image.pixels.data());
}

Texture::~Texture() {
    if (id != 0) {
        const GLuint name = id;
        glDeleteTextures(1, &name);
    }
}

// The source's name becomes 0, so only one object deletes the texture.
Texture::Texture(Texture&& other) noexcept
    : width(other.width), height(other.height), id(std::exchange(other.id, 0)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        // Takes over the current name and deletes it at the end of this block. On self-assignment
        // that would destroy the texture being kept, hence the check above.
        Texture old{std::move(*this)};
        width = other.width;
        height = other.height;
        id = std::exchange(other.id, 0);
    }
    return *this;
}

RgbaImage blurred(const RgbaImage& image, float radius) {
    const int w = image.width;
    const int h = image.height;
    std::vector<float> data(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        const float alpha = image.pixels[i + 3] / 255.0f;
        for (int c = 0; c < 3; ++c) {
            // Colours are weighted by alpha, so that the hidden colour of transparent pixels does
            // not bleed into their neighbours.
            data[i + c] = image.pixels[i + c] * alpha;
        }
        data[i + 3] = alpha * 255.0f;
    }
    // Three box passes of this width give a Gaussian of standard deviation `radius`.
    const int r = std::max(0, static_cast<int>(std::lround(
                                  (std::sqrt(4.0f * radius * radius + 1.0f) - 1.0f) / 2.0f)));
    // Three boxes of width 2r+1 have a variance of r² + r, which is solved for `r` above: radius 6
    // gives 5.52, rounded to 6. Radii below about 0.87 round to 0 and skip the passes.
    if (r > 0) {
        for (int pass = 0; pass < 3; ++pass) {
            boxPass(data, w, h, r, true);
            boxPass(data, w, h, r, false);
        }
    }
    RgbaImage out{w, h, std::vector<u8>(image.pixels.size())};
    for (std::size_t i = 0; i < data.size(); i += 4) {
        const float alpha = data[i + 3];
        for (int c = 0; c < 3; ++c) {
            // Undoes the weighting; a fully transparent pixel has no colour to recover and would
            // divide by zero.
            const float value = alpha > 0 ? data[i + c] * 255.0f / alpha : 0;
            out.pixels[i + c] = static_cast<u8>(std::clamp(std::lround(value), 0L, 255L));
        }
        out.pixels[i + 3] = static_cast<u8>(std::clamp(std::lround(alpha), 0L, 255L));
    }
    return out;
}

// The larger ratio makes the image cover the frame. For 400x200 in 100x100 the scale is 0.5, half
// the width shows, and u runs from 0.25 to 0.75. A size that is not positive gives the whole
// image.
void fillCrop(ImVec2 size, ImVec2 frame, ImVec2& uv0, ImVec2& uv1) {
    uv0 = ImVec2{0, 0};
    uv1 = ImVec2{1, 1};
    if (size.x <= 0 || size.y <= 0 || frame.x <= 0 || frame.y <= 0) {
        return;
    }
    const float scale = std::max(frame.x / size.x, frame.y / size.y);
    const float shownW = frame.x / (size.x * scale);
    const float shownH = frame.y / (size.y * scale);
    uv0 = ImVec2{(1 - shownW) / 2, (1 - shownH) / 2};
    uv1 = ImVec2{uv0.x + shownW, uv0.y + shownH};
}

void ImageSlot::update(const std::optional<RgbaImage>& image, float blurRadius, ImVec2 frame) {
    std::size_t print = 0;
    if (image) {
        const std::string_view bytes{reinterpret_cast<const char*>(image->pixels.data()),
                                     image->pixels.size()};
        print = std::hash<std::string_view>{}(bytes) ^
                (static_cast<std::size_t>(image->width) << 32) ^
                static_cast<std::size_t>(image->height);
    }
    // Presence is compared as well, since no image has print 0 and a real hash could equal it.
    if (image.has_value() == present && print == fingerprint) {
        return;
    }
    // Noted before the checks below, so an unusable image is turned down once and not again on
    // each call.
    present = image.has_value();
    fingerprint = print;
    if (!image || image->width <= 0 || image->height <= 0 ||
        image->pixels.size() != static_cast<std::size_t>(image->width) * image->height * 4) {
        texture_ = Texture{};
        return;
    }
    if (blurRadius <= 0) {
        texture_ = Texture{*image};
        return;
    }
    // The radius is in points of the displayed size; in image pixels it shrinks by the scale
    // the image is shown at.
    float scale = 1;
    // The same scale as in `fillCrop`: 1600x900 in an 800x600 frame shows at 0.667, so a radius of
    // 20 becomes 30 image pixels. Without a frame the radius counts in image pixels.
    if (frame.x > 0 && frame.y > 0) {
        scale = std::max(frame.x / static_cast<float>(image->width),
                         frame.y / static_cast<float>(image->height));
    }
    texture_ = Texture{blurred(*image, blurRadius / scale)};
}

} // namespace Launcher::Interface
